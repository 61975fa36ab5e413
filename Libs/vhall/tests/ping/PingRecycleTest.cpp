// The conversion parses each "#MRZ" into a record it keeps for reuse. A
// record still held (latest, pending, paired, or copied by a caller) is never
// parsed into, and a reused record never carries anything of an earlier ping.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "ping_test_util.h"
#include "vhall/mrz.h"
#include "vhall/ping_frame.h"
#include "vhall_writer/vhall_writer.h"

namespace {

using vhall2protobuf::mrz_ptr;
using vhall2protobuf::ping_frame_writer;
using vhall2protobuf::vhall_input_buffer;

std::string mrz(std::uint16_t counter, std::uint8_t fan, std::uint8_t heads, std::size_t soundings)
{
    vhall_writer::synthetic_ping p;
    p.ping_counter = counter;
    p.fan_index = fan;
    p.num_rx_transducers = heads;
    p.num_soundings = soundings;
    p.num_extra_detections = soundings / 10;
    p.samples_per_sounding = 3;
    p.depth_m = 20.0f + counter;  // every ping's soundings differ
    p.time_ns += counter * 1000 + fan;
    return vhall_writer::write_mrz(vhall_writer::synthetic_mrz(p));
}

// The frame of a fresh buffer that is fed only the datagrams of this one ping.
std::string reference_frame(const std::vector<std::string>& ping)
{
    vhall_input_buffer fresh;
    ping_frame_writer writer;
    std::optional<vhall2protobuf::ping_record> rec;
    for (const auto& dgm : ping)
        rec = ping_test::feed(fresh, dgm);
    EXPECT_TRUE(rec.has_value());
    return rec ? writer.write(*rec) : std::string();
}

// One long-lived buffer, pings of changing size (single and dual head, fans
// in either order, unmatched fans left pending): every frame it emits equals
// that of a fresh buffer fed only that ping's datagrams.
TEST(PingRecycle, ReusedRecordsGiveTheFramesOfFreshOnes)
{
    using datagrams = std::vector<std::string>;
    struct Step {
        const char* what;
        datagrams sent;
        std::vector<datagrams> pings;  // the pings emitted, each by the datagrams that make it
    };
    const std::vector<Step> steps = {
        {"single head, large", {mrz(1, 0, 1, 500)}, {{mrz(1, 0, 1, 500)}}},
        {"single head, small", {mrz(2, 0, 1, 20)}, {{mrz(2, 0, 1, 20)}}},
        {"single head, empty", {mrz(3, 0, 1, 0)}, {{mrz(3, 0, 1, 0)}}},
        {"dual head, large", {mrz(4, 0, 2, 400), mrz(4, 1, 2, 380)}, {{mrz(4, 0, 2, 400), mrz(4, 1, 2, 380)}}},
        {"dual head, small", {mrz(5, 0, 2, 30), mrz(5, 1, 2, 25)}, {{mrz(5, 0, 2, 30), mrz(5, 1, 2, 25)}}},
        {"dual head, fans left pending",
         {mrz(90, 0, 2, 300), mrz(91, 0, 2, 200), mrz(6, 0, 2, 10), mrz(6, 1, 2, 12)},
         {{mrz(6, 0, 2, 10), mrz(6, 1, 2, 12)}}},
        {"dual head, fan 1 first then fan 0: both pings sent, fan 0 leading",
         {mrz(7, 1, 2, 50), mrz(7, 0, 2, 60), mrz(8, 0, 2, 5), mrz(8, 1, 2, 6)},
         {{mrz(7, 0, 2, 60), mrz(7, 1, 2, 50)}, {mrz(8, 0, 2, 5), mrz(8, 1, 2, 6)}}},
        {"single head again", {mrz(9, 0, 1, 100)}, {{mrz(9, 0, 1, 100)}}},
    };

    // One output record too, as the datagram callback keeps it: its beam
    // storage is reused from ping to ping as well.
    vhall_input_buffer buffer;
    ping_frame_writer writer;
    vhall2protobuf::ping_record rec;
    for (const Step& step : steps) {
        std::size_t emitted = 0;
        for (const auto& dgm : step.sent) {
            if (!buffer.process(dgm.data() + vhall::dgm_header_size, dgm.size() - vhall::dgm_header_size,
                                ping_test::header_of(dgm), rec))
                continue;
            ASSERT_LT(emitted, step.pings.size()) << step.what << ": a ping too many";
            EXPECT_EQ(writer.write(rec), reference_frame(step.pings[emitted])) << step.what << ", ping " << emitted;
            ++emitted;
        }
        EXPECT_EQ(emitted, step.pings.size()) << step.what;
    }
}

// Records still held are left alone: a caller's copy of latest_mrz(), and a
// fan pending through a long stream of other pings, keep their values.
TEST(PingRecycle, HeldRecordsAreNeverParsedInto)
{
    vhall_input_buffer buffer;
    ASSERT_FALSE(ping_test::feed(buffer, mrz(500, 0, 2, 40)).has_value());  // pending fan 0 of ping 500
    ASSERT_TRUE(ping_test::feed(buffer, mrz(1, 0, 1, 300)).has_value());
    const mrz_ptr kept = buffer.latest_mrz();
    const std::size_t kept_soundings = kept->soundings.size();
    const float kept_z = kept->soundings[7].z_re_ref_point_m;
    const std::int64_t kept_time = kept->header.time_ns;

    for (std::uint16_t c = 2; c < 40; ++c)
        ASSERT_TRUE(ping_test::feed(buffer, mrz(c, 0, 1, 10 + c)).has_value());

    EXPECT_EQ(kept->header.time_ns, kept_time);
    EXPECT_EQ(kept->common_part.ping_counter, 1);
    ASSERT_EQ(kept->soundings.size(), kept_soundings);
    EXPECT_EQ(kept->soundings[7].z_re_ref_point_m, kept_z);

    // The fan that waited all along still pairs into the ping it belongs to.
    const std::string fan0 = mrz(500, 0, 2, 40);
    const std::string fan1 = mrz(500, 1, 2, 35);
    const auto rec = ping_test::feed(buffer, fan1);
    ASSERT_TRUE(rec.has_value());
    ping_frame_writer writer;
    EXPECT_EQ(writer.write(*rec), reference_frame({fan0, fan1}));
}

}  // namespace
