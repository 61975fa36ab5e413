// Conversion of "#MRZ" datagrams into pings: single and dual head, pairing
// order, partitions, bad datagrams, and the frame the pings travel in.
#include <gtest/gtest.h>

#include <zq-ping-message.pb.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "ping_test_util.h"
#include "vhall/memstream.h"
#include "vhall/partition_assembler.h"
#include "vhall/ping_dispatcher.h"
#include "vhall/ping_frame.h"
#include "vhall_writer/vhall_writer.h"

namespace {

using vhall2protobuf::ping_frame_writer;
using vhall2protobuf::ping_record;
using vhall2protobuf::vhall_input_buffer;
using vhall_writer::mrz_datagram;
using vhall_writer::mrz_sounding;
using ping_test::feed;

constexpr std::int64_t t0 = 1700000000LL * 1000000000LL + 250000000;

mrz_sounding sounding(std::uint8_t detection_type, float x)
{
    mrz_sounding s;
    s.detection_type = detection_type;
    s.detection_method = 1;
    s.detection_class = 3;
    s.quality_factor = 0.25f;
    s.reflectivity1_db = -20.5f;
    s.reflectivity2_db = -21.5f;
    s.beam_angle_re_rx = -45.0f;
    s.two_way_travel_time = 0.123456f;
    s.delta_latitude = 0.001f;
    s.delta_longitude = -0.002f;
    s.z_re_ref_point_m = 50.5f;
    s.y_re_ref_point_m = -12.0f;
    s.x_re_ref_point_m = x;  // identifies the sounding
    return s;
}

// One head of ping `counter`; its soundings carry x = 100 * fan + index.
mrz_datagram head(std::uint16_t counter, std::uint8_t fan, std::uint8_t num_rx, int soundings)
{
    mrz_datagram m;
    m.header = vhall_writer::make_header("#MRZ", t0 + counter * 1000 + fan, 1, 0, 101);
    m.ping_counter = counter;
    m.fans_per_ping = num_rx;
    m.fan_index = fan;
    m.num_rx_transducers = num_rx;
    m.rx_transducer_index = fan;
    m.heading_vessel = 90.0f + fan;
    m.sound_speed_at_tx_depth = 1500.5f;
    m.tx_transducer_depth = 4.25f;
    m.z_water_level_re_ref_point = -1.5f;
    m.lat_long_info = 1;
    m.latitude = 59.5 + fan;
    m.longitude = 10.25;
    m.ellipsoid_height_re_ref_point = 42.5f;
    for (int i = 0; i < soundings; ++i)
        m.soundings.push_back(sounding(0, static_cast<float>(100 * fan + i)));
    return m;
}

std::string dual(std::uint16_t counter, std::uint8_t fan)
{
    return vhall_writer::write_mrz(head(counter, fan, 2, fan == 0 ? 3 : 2));
}

std::vector<float> beam_ids(const ping_record& r)
{
    std::vector<float> ids;
    for (const auto& b : r.beams)
        ids.push_back(b.x_reRefPoint_m);
    return ids;
}

TEST(PingConversion, SingleHeadSkipsRejectedAndKeepsExtraDetections)
{
    mrz_datagram m = head(77, 0, 1, 0);
    m.soundings = {sounding(0, 0), sounding(2, 1), sounding(1, 2), sounding(0, 3)};
    m.soundings[3].beam_angle_re_rx = 30.0f;
    m.extra_detections = {sounding(1, 10), sounding(2, 11), sounding(0, 12)};
    m.extra_detections[0].detection_method = 2;
    m.extra_detections[0].detection_class = 7;

    vhall_input_buffer buffer;
    const auto ping = feed(buffer, vhall_writer::write_mrz(m));
    ASSERT_TRUE(ping);
    EXPECT_FALSE(buffer.dual_head());
    EXPECT_TRUE(buffer.pending_fans().empty());

    EXPECT_EQ(ping->time_ns, t0 + 77000);
    EXPECT_EQ(ping->ping_cnt, 77u);
    EXPECT_EQ(ping->num_head, 1u);
    EXPECT_EQ(ping->heading_vessel_deg, 90.0f);
    EXPECT_EQ(ping->sound_speed_at_txdepth_m_per_sec, 1500.5f);
    EXPECT_EQ(ping->tx_transducer_depth_m, 4.25f);
    EXPECT_EQ(ping->z_water_level_ref_point_m, -1.5f);
    EXPECT_EQ(ping->lat_long_info, 1);
    EXPECT_DOUBLE_EQ(ping->latitude_deg, 59.5);
    EXPECT_DOUBLE_EQ(ping->longitude_deg, 10.25);
    EXPECT_EQ(ping->ellipsoid_height_ref_point_m, 42.5f);

    // Rejected detections (type 2) give no beam, main or extra; the count
    // is the number of beams sent.
    EXPECT_EQ(beam_ids(*ping), (std::vector<float>{0, 2, 3, 10, 12}));
    EXPECT_EQ(ping->num_beams, 5u);

    const auto& b = ping->beams[0];
    EXPECT_EQ(b.detection_type, 0);
    EXPECT_EQ(b.detection_method, 1);
    EXPECT_EQ(b.detection_class, 3);
    EXPECT_EQ(b.quality_factor, 0.25f);
    EXPECT_EQ(b.reflectivity1_db, -20.5f);
    EXPECT_EQ(b.reflectivity2_db, -21.5f);
    EXPECT_FLOAT_EQ(b.beam_angle_re_rx, -0.785398163f);     // radians
    EXPECT_EQ(b.two_way_travel_time_sec, 123456000.0f);      // nanoseconds
    EXPECT_FLOAT_EQ(b.delta_latitude_deg, 0.001f);
    EXPECT_FLOAT_EQ(b.delta_longitude_deg, -0.002f);
    EXPECT_EQ(b.z_reRefPoint_m, 50.5f);
    EXPECT_EQ(b.y_reRefPoint_m, -12.0f);
    EXPECT_FLOAT_EQ(ping->beams[2].beam_angle_re_rx, 0.523598776f);
    EXPECT_EQ(ping->beams[3].detection_type, 1);
    EXPECT_EQ(ping->beams[3].detection_method, 2);
    EXPECT_EQ(ping->beams[3].detection_class, 7);
}

struct step {
    std::uint16_t counter;
    std::uint8_t fan;
    int ping;  // ping counter of the ping this datagram completes, -1 for none
};

struct pairing_case {
    const char* name;
    std::vector<step> steps;
    std::vector<std::pair<std::uint16_t, std::uint8_t>> pending_after;  // oldest first
};

void PrintTo(const pairing_case& c, std::ostream* os) { *os << c.name; }

class DualHeadPairing : public testing::TestWithParam<pairing_case> {};

TEST_P(DualHeadPairing, EmitsEachPairOnceWithFanZeroLeading)
{
    const pairing_case& c = GetParam();
    vhall_input_buffer buffer;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
        const step& s = c.steps[i];
        SCOPED_TRACE("step " + std::to_string(i) + ": ping " + std::to_string(s.counter) + " fan " +
                     std::to_string(s.fan));
        const auto ping = feed(buffer, dual(s.counter, s.fan));
        EXPECT_TRUE(buffer.dual_head());
        if (s.ping < 0) {
            EXPECT_FALSE(ping);
            continue;
        }
        ASSERT_TRUE(ping);
        EXPECT_EQ(ping->ping_cnt, static_cast<std::uint32_t>(s.ping));
        EXPECT_EQ(ping->num_head, 2u);
        // Time and navigation of fan 0, its beams first, whatever the order of arrival.
        EXPECT_EQ(ping->time_ns, t0 + s.ping * 1000);
        EXPECT_EQ(ping->heading_vessel_deg, 90.0f);
        EXPECT_DOUBLE_EQ(ping->latitude_deg, 59.5);
        EXPECT_EQ(beam_ids(*ping), (std::vector<float>{0, 1, 2, 100, 101}));
        EXPECT_EQ(ping->num_beams, 5u);
        EXPECT_EQ(buffer.fan0().mrz->common_part.fan_index, 0);
        EXPECT_EQ(buffer.fan1().mrz->common_part.fan_index, 1);
    }
    std::vector<std::pair<std::uint16_t, std::uint8_t>> pending;
    for (const auto& f : buffer.pending_fans())
        pending.emplace_back(f.mrz->common_part.ping_counter, f.mrz->common_part.fan_index);
    EXPECT_EQ(pending, c.pending_after);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DualHeadPairing,
    testing::Values(
        pairing_case{"InOrder", {{5, 0, -1}, {5, 1, 5}}, {}},
        pairing_case{"FanOneFirst", {{5, 1, -1}, {5, 0, 5}}, {}},
        pairing_case{"Interleaved", {{5, 0, -1}, {6, 0, -1}, {5, 1, 5}}, {{6, 0}}},
        pairing_case{"InterleavedCrossed", {{5, 0, -1}, {6, 1, -1}, {6, 0, 6}, {5, 1, 5}}, {}},
        pairing_case{"SameFanTwiceDoesNotPair", {{5, 0, -1}, {5, 0, -1}, {5, 1, 5}}, {{5, 0}}},
        // Nine fans without partners: the oldest gives way, so fan 1 of ping 1
        // finds nothing (and pushes out ping 2), while ping 3 still pairs.
        pairing_case{"FullListEvictsOldest",
                     {{1, 0, -1}, {2, 0, -1}, {3, 0, -1}, {4, 0, -1}, {5, 0, -1}, {6, 0, -1}, {7, 0, -1},
                      {8, 0, -1}, {9, 0, -1}, {1, 1, -1}, {3, 1, 3}},
                     {{4, 0}, {5, 0}, {6, 0}, {7, 0}, {8, 0}, {9, 0}, {1, 1}}}),
    [](const testing::TestParamInfo<pairing_case>& info) { return info.param.name; });

// A fan whose partner was lost never pairs with a later ping whose counter
// has come round to the same value: after 65,535 normal pairs, ping 100
// again gives a frame of its own time and position.
TEST(PingConversion, LostPartnerDoesNotPairAfterTheCounterWraps)
{
    // Two written heads, patched per ping: time, counter and latitude.
    const std::string heads[2] = {dual(0, 0), dual(0, 1)};
    const auto patch = [](std::string d, std::uint16_t counter, std::int64_t time_ns, double latitude_deg) {
        const std::uint32_t sec = static_cast<std::uint32_t>(time_ns / 1000000000LL);
        const std::uint32_t ns = static_cast<std::uint32_t>(time_ns % 1000000000LL);
        std::memcpy(&d[12], &sec, 4);
        std::memcpy(&d[16], &ns, 4);
        std::memcpy(&d[26], &counter, 2);
        std::uint16_t common_length = 0;
        std::memcpy(&common_length, &d[24], 2);
        std::memcpy(&d[24 + common_length + 124], &latitude_deg, 8);  // degrees on the wire
        return d;
    };
    constexpr std::int64_t interval = 50000000;  // 20 pings a second

    vhall_input_buffer buffer;
    std::int64_t t = t0;
    ASSERT_FALSE(feed(buffer, patch(heads[0], 100, t, 10.0)));  // its fan 1 is lost
    for (std::uint32_t i = 1; i <= 65535; ++i) {
        t += interval;
        const auto counter = static_cast<std::uint16_t>(100 + i);
        const double latitude = 10.0 + i * 1e-5;
        ASSERT_FALSE(feed(buffer, patch(heads[0], counter, t, latitude))) << i;
        const auto ping = feed(buffer, patch(heads[1], counter, t, latitude));
        ASSERT_TRUE(ping) << i;
        ASSERT_EQ(ping->time_ns, t) << i;
    }
    t += interval;
    ASSERT_FALSE(feed(buffer, patch(heads[0], 100, t, 20.0)));
    const auto ping = feed(buffer, patch(heads[1], 100, t, 20.0));
    ASSERT_TRUE(ping);
    EXPECT_EQ(ping->ping_cnt, 100u);
    EXPECT_EQ(ping->time_ns, t);
    EXPECT_DOUBLE_EQ(ping->latitude_deg, 20.0);
    EXPECT_TRUE(buffer.pending_fans().empty());
}

// A waiting fan is dropped once the current fan is far from it in counter or
// in time; a fan of the same ping close by still pairs.
TEST(PingConversion, StaleFansAreDroppedBeforePairing)
{
    const auto at = [](std::uint16_t counter, std::uint8_t fan, std::int64_t time_ns) {
        mrz_datagram m = head(counter, fan, 2, fan == 0 ? 3 : 2);
        m.header.time_ns = time_ns;
        return vhall_writer::write_mrz(m);
    };
    constexpr std::int64_t second = 1000000000LL;
    struct Case {
        const char* what;
        std::uint16_t counter;       // of the second fan 0 (the first is ping 5)
        std::int64_t later_ns;       // its time after the first
        bool first_still_pending;
    } const cases[] = {
        {"next ping", 6, second / 10, true},
        {"64 pings on", 69, 5 * second, true},
        {"65 pings on", 70, 5 * second, false},
        {"counter restarted", 1, second, true},
        {"counter far back", 60000, second, false},
        {"ten seconds on", 6, 10 * second, true},
        {"eleven seconds on", 6, 11 * second, false},
        {"eleven seconds back", 6, -11 * second, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        vhall_input_buffer buffer;
        ASSERT_FALSE(feed(buffer, at(5, 0, t0)));
        ASSERT_FALSE(feed(buffer, at(c.counter, 0, t0 + c.later_ns)));
        ASSERT_EQ(buffer.pending_fans().size(), c.first_still_pending ? 2u : 1u);
        // The partner of the first fan pairs only while that fan still waits.
        const auto ping = feed(buffer, at(5, 1, t0 + c.later_ns));
        EXPECT_EQ(static_cast<bool>(ping), c.first_still_pending);
    }
}

// Partitions joined by the conversion itself, or by the caller's joiner and
// then handed over whole, give the frame of the whole datagrams.
TEST(PingConversion, PartitionedDatagramsGiveTheSameFrameAsWholeOnes)
{
    vhall_input_buffer whole_buffer;
    vhall_input_buffer split_buffer;
    vhall_input_buffer joined_buffer;
    vhall::partition_assembler joiner;
    ping_frame_writer writer;

    for (std::uint16_t counter : {40, 41}) {
        std::string whole_frame;
        for (std::uint8_t fan : {0, 1}) {
            mrz_datagram m = head(counter, fan, 2, 0);
            for (int i = 0; i < 300; ++i) {
                m.soundings.push_back(sounding(i % 7 == 3 ? 2 : 0, static_cast<float>(100 * fan + i)));
                m.soundings.back().samples.assign(5, static_cast<std::int16_t>(i));
            }
            const std::string dgm = vhall_writer::write_mrz(m);
            if (const auto ping = feed(whole_buffer, dgm))
                whole_frame = writer.write(*ping);

            const auto parts = vhall_writer::split_into(dgm, 3);
            ASSERT_EQ(parts.size(), 3u);
            const auto before = split_buffer.latest_mrz();
            for (std::size_t k = 0; k + 1 < parts.size(); ++k) {
                EXPECT_FALSE(feed(split_buffer, parts[k]));
                EXPECT_EQ(split_buffer.latest_mrz(), before);  // nothing parsed yet
            }
            const auto ping = feed(split_buffer, parts.back());
            EXPECT_NE(split_buffer.latest_mrz(), before);
            ASSERT_EQ(static_cast<bool>(ping), fan == 1);
            if (ping) {
                EXPECT_EQ(ping->num_beams, 600u - 2 * 43);
                EXPECT_EQ(writer.write(*ping), whole_frame) << "ping " << counter;
            }

            QByteArray joined;
            for (const std::string& part : parts) {
                morvik::imemstream in(part.data(), part.size());
                const vhall::dgm_header h = vhall::read_dgm_header(in);
                if (joiner.add(in, h))
                    joined = joiner.take_datagram();
            }
            ASSERT_FALSE(joined.isEmpty());
            ping_record out;
            ASSERT_EQ(joined_buffer.process_joined(joined.constData(), static_cast<std::size_t>(joined.size()), out),
                      fan == 1);
            if (fan == 1) {
                EXPECT_EQ(writer.write(out), whole_frame) << "ping " << counter;
            }
        }
        EXPECT_FALSE(whole_frame.empty());
    }
}

// The two heads of one ping, partitioned and interleaved partition by
// partition (head 1 p1, head 0 p1, head 1 p2, head 0 p2), give the ping of
// the whole datagrams: each head's beams, none of the other's.
TEST(PingConversion, InterleavedPartitionsOfBothHeadsGiveTheWholePing)
{
    std::string whole[2];
    std::vector<std::string> parts[2];
    for (std::uint8_t fan : {0, 1}) {
        mrz_datagram m = head(12, fan, 2, 0);
        for (int i = 0; i < 40; ++i)
            m.soundings.push_back(sounding(0, static_cast<float>(100 * fan + i)));
        whole[fan] = vhall_writer::write_mrz(m);
        parts[fan] = vhall_writer::split_into(whole[fan], 2);
    }
    vhall_input_buffer reference;
    EXPECT_FALSE(feed(reference, whole[1]));
    const auto expected = feed(reference, whole[0]);
    ASSERT_TRUE(expected);

    vhall_input_buffer buffer;
    EXPECT_FALSE(feed(buffer, parts[1][0]));
    EXPECT_FALSE(feed(buffer, parts[0][0]));
    EXPECT_FALSE(feed(buffer, parts[1][1]));
    const auto ping = feed(buffer, parts[0][1]);
    ASSERT_TRUE(ping);
    EXPECT_EQ(beam_ids(*ping), beam_ids(*expected));
    EXPECT_EQ(ping->num_beams, 80u);
    ping_frame_writer writer;
    const std::string frame = writer.write(*ping);
    EXPECT_EQ(frame, writer.write(*expected));
}

// A bad datagram raises an error for the caller to log, yields no ping and
// leaves the conversion as it was: a fan waiting for its partner still pairs.
TEST(PingConversion, BadDatagramRaisesAndLeavesStateIntact)
{
    struct bad_case {
        const char* name;
        std::string (*make)();
        const char* text;  // expected in the error, "" for any
    };
    const bad_case cases[] = {
        {"partition index 0",
         [] {
             std::string d = dual(9, 1);
             d[22] = d[23] = 0;
             return d;
         },
         "Invalid multibeam partition"},
        {"soundings beyond the datagram",
         [] {
             std::string d = dual(9, 1);
             // rx_info follows header, partition, common part and ping info (no tx sectors)
             const std::size_t num_soundings = 20 + 4 + 12 + 152 + 2;
             d[num_soundings] = d[num_soundings + 1] = static_cast<char>(0xff);
             return d;
         },
         ""},
        {"truncated datagram", [] { return dual(9, 1).substr(0, 300); }, ""},
    };

    for (const bad_case& c : cases) {
        SCOPED_TRACE(c.name);
        vhall_input_buffer buffer;
        ASSERT_FALSE(feed(buffer, dual(3, 0)));
        const auto latest = buffer.latest_mrz();
        try {
            feed(buffer, c.make());
            ADD_FAILURE() << "no error raised";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << e.what();
        }
        EXPECT_EQ(buffer.latest_mrz(), latest);
        ASSERT_EQ(buffer.pending_fans().size(), 1u);

        const auto ping = feed(buffer, dual(3, 1));
        ASSERT_TRUE(ping);
        EXPECT_EQ(ping->ping_cnt, 3u);
        EXPECT_TRUE(buffer.pending_fans().empty());
    }
}

// A head whose soundings are whole but whose seabed-image sample counts run
// beyond the datagram is read with the samples it holds: its ping comes out,
// whole or partitioned, alone or paired, and since a frame carries no
// samples it is the frame of the same head with its true counts.
TEST(PingConversion, AHeadWhoseSeabedImageRunsBeyondGivesTheFrameOfItsTrueCounts)
{
    const auto written = [](std::uint16_t counter, std::uint8_t fan, std::uint8_t num_rx, bool beyond) {
        mrz_datagram m = head(counter, fan, num_rx, 6);
        for (auto& s : m.soundings)
            s.samples.assign(4, static_cast<std::int16_t>(s.x_re_ref_point_m));
        std::string dgm = vhall_writer::write_mrz(m);
        if (beyond) {
            // The fifth sounding counts 600 samples where 4 are.
            const std::size_t at = vhall_writer::mrz_sample_count_offset(dgm, 4);
            dgm[at] = static_cast<char>(600 & 0xff);
            dgm[at + 1] = static_cast<char>(600 >> 8);
        }
        return dgm;
    };
    struct Case {
        const char* what;
        std::uint8_t num_rx;
        std::uint8_t beyond_fan;  // the head counted beyond (single head: 0)
        std::size_t partitions;   // 0: whole
    } const cases[] = {
        {"single head", 1, 0, 0},
        {"single head in partitions", 1, 0, 3},
        {"dual head, the first head", 2, 0, 0},
        {"dual head, the second head, in partitions", 2, 1, 2},
    };
    ping_frame_writer writer;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string frames[2];  // true counts, counted beyond
        for (bool beyond : {false, true}) {
            vhall_input_buffer buffer;
            vhall_input_buffer joined_buffer;
            for (std::uint8_t fan = 0; fan < c.num_rx; ++fan) {
                const std::string dgm = written(21, fan, c.num_rx, beyond && fan == c.beyond_fan);
                std::vector<std::string> parts{dgm};
                if (c.partitions > 0)
                    parts = vhall_writer::split_into(dgm, c.partitions);
                std::optional<ping_record> ping;
                for (const std::string& part : parts)
                    ASSERT_NO_THROW(ping = feed(buffer, part));
                ping_record joined;
                bool complete = false;
                ASSERT_NO_THROW(complete = joined_buffer.process_joined(dgm.data(), dgm.size(), joined));
                ASSERT_EQ(static_cast<bool>(ping), fan + 1 == c.num_rx);
                ASSERT_EQ(complete, fan + 1 == c.num_rx);
                if (ping) {
                    EXPECT_EQ(ping->ping_cnt, 21u);
                    EXPECT_EQ(ping->num_head, c.num_rx);
                    frames[beyond] = writer.write(*ping);
                    EXPECT_EQ(writer.write(joined), frames[beyond]);
                }
            }
        }
        EXPECT_FALSE(frames[0].empty());
        EXPECT_EQ(frames[1], frames[0]);
    }
}

TEST(PingConversion, OtherTypesAreReportedAsUnhandled)
{
    vhall_input_buffer buffer;
    const std::string spo = vhall_writer::write_spo(vhall_writer::make_header("#SPO", t0), {});
    testing::internal::CaptureStdout();
    EXPECT_FALSE(feed(buffer, spo));
    const std::string line = testing::internal::GetCapturedStdout();
    EXPECT_EQ(line, "#SPO Unhandled datagram " + std::to_string(spo.size()) + " B\n");
    EXPECT_FALSE(buffer.latest_mrz());
    ping_record out;
    EXPECT_FALSE(buffer.process_joined(spo.data(), spo.size(), out));
    EXPECT_FALSE(buffer.latest_mrz());
}

TEST(PingDispatcher, HandlersDefaultAndUnhandledTypes)
{
    vhall2protobuf::dgm_dispatcher d;
    vhall::dgm_header h;
    h.type = vhall::dgm_type_code("#SVP");
    EXPECT_FALSE(d.dispatch(h));
    EXPECT_EQ(d.unhandled_types().count(vhall::dgm_type_code("#SVP")), 1u);

    d.set_handler(vhall::dgm_type_code("#MRZ"), {});
    h.type = vhall::dgm_type_code("#MRZ");
    EXPECT_THROW(d.dispatch(h), std::bad_function_call);

    d.set_handler(vhall::dgm_type_code("#MRZ"), [](const vhall::dgm_header&) { return true; });
    d.set_default_handler([](const vhall::dgm_header&) { return true; });
    EXPECT_TRUE(d.dispatch(h));
    h.type = vhall::dgm_type_code("#IIP");
    EXPECT_TRUE(d.dispatch(h));
    EXPECT_EQ(d.unhandled_types().size(), 1u);
}

TEST(PingDispatcher, FormatByteCount)
{
    const struct {
        double count;
        int decimals;
        const char* text;
    } cases[] = {
        {0, 0, "0 B"},
        {1000, 0, "1000 B"},  // exactly 1000 stays in the lower unit
        {1001, 1, "1.0 KB"},
        {1500000, 1, "1.5 MB"},
        {2500000000.0, 2, "2.50 GB"},
        {-1500, 1, "-1.5 KB"},
        {1e30, 0, "1000000000000 EB"},  // no unit beyond EB
    };
    for (const auto& c : cases)
        EXPECT_EQ(vhall2protobuf::format_byte_count(c.count, c.decimals), c.text) << c.count;
}

// Both writers give the same bytes; frames follow each other with nothing
// between them; the count covers the message only.
TEST(PingFrame, StreamAndReusedWriterAgree)
{
    vhall_input_buffer buffer;
    mrz_datagram big = head(1, 0, 1, 50);
    big.extra_detections = {sounding(1, 60)};
    const ping_record pings[] = {*feed(buffer, vhall_writer::write_mrz(big)),
                                 *feed(buffer, vhall_writer::write_mrz(head(2, 0, 1, 0))),
                                 *feed(buffer, vhall_writer::write_mrz(head(3, 0, 1, 7)))};

    std::ostringstream stream;
    ping_frame_writer writer;
    std::string expected;
    for (const ping_record& p : pings) {
        vhall2protobuf::write_ping_frame(stream, p);
        expected += writer.write(p);  // after a larger ping
    }
    EXPECT_EQ(stream.str(), expected);

    // Frames whose storage comes back: each frame let go of is written over
    // by the next, a shorter one too, while one still held stays as it was.
    const std::shared_ptr<const std::string> held = writer.write_shared(pings[1]);
    std::string shared;
    for (int round = 0; round < 3; ++round) {
        for (const ping_record& p : pings)
            shared += *writer.write_shared(p);
    }
    EXPECT_EQ(shared, expected + expected + expected);
    EXPECT_EQ(*held, writer.write(pings[1]));

    const std::string bytes = stream.str();
    std::size_t at = 0;
    for (const ping_record& p : pings) {
        ASSERT_LE(at + 4, bytes.size());
        const auto* c = reinterpret_cast<const unsigned char*>(bytes.data() + at);
        const std::uint32_t n = c[0] | c[1] << 8 | c[2] << 16 | static_cast<std::uint32_t>(c[3]) << 24;
        ASSERT_LE(at + 4 + n, bytes.size());
        ZqPingMessage::Serialization::Zq_ping_message msg;
        ASSERT_TRUE(msg.ParseFromArray(bytes.data() + at + 4, static_cast<int>(n)));
        EXPECT_EQ(msg.ping_cnt(), p.ping_cnt);
        EXPECT_EQ(msg.num_beams(), p.num_beams);
        EXPECT_EQ(msg.zq_beam_data_size(), static_cast<int>(p.beams.size()));
        at += 4 + n;
    }
    EXPECT_EQ(at, bytes.size());
}

// The writer encodes the message itself: its bytes are the serializer's for
// any values, zeros of both signs, not-a-number, infinities, subnormals,
// times before 1970 and the widest numbers included.
TEST(PingFrame, WriterGivesTheSerializersBytesForAnyValues)
{
    std::mt19937_64 rng(20261213);
    const float special_floats[] = {0.0f,
                                    -0.0f,
                                    std::numeric_limits<float>::quiet_NaN(),
                                    std::numeric_limits<float>::infinity(),
                                    -std::numeric_limits<float>::infinity(),
                                    std::numeric_limits<float>::denorm_min(),
                                    std::numeric_limits<float>::max(),
                                    1.5f,
                                    -1234.25f};
    const double special_doubles[] = {0.0, -0.0, std::numeric_limits<double>::quiet_NaN(), 1e-310, 59.5, -179.25};
    const std::int64_t times[] = {0, 1, 999999999, 1000000000, -1, -1000000001, t0,
                                  std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::min()};
    const std::uint32_t counts[] = {0, 1, 127, 128, 16384, std::numeric_limits<std::uint32_t>::max()};
    std::uniform_int_distribution<int> pick(0, 99);
    auto any_float = [&] {
        std::uint32_t bits = static_cast<std::uint32_t>(rng());
        float f;
        std::memcpy(&f, &bits, sizeof f);
        return pick(rng) < 50 ? special_floats[pick(rng) % 9] : f;
    };
    ping_frame_writer writer;
    for (int round = 0; round < 400; ++round) {
        ping_record r;
        r.time_ns = pick(rng) < 50 ? times[pick(rng) % 9] : static_cast<std::int64_t>(rng());
        r.ping_cnt = pick(rng) < 50 ? counts[pick(rng) % 6] : static_cast<std::uint32_t>(rng());
        r.num_beams = counts[pick(rng) % 6];
        r.num_head = counts[pick(rng) % 6];
        r.heading_vessel_deg = any_float();
        r.sound_speed_at_txdepth_m_per_sec = any_float();
        r.tx_transducer_depth_m = any_float();
        r.z_water_level_ref_point_m = any_float();
        r.lat_long_info = static_cast<std::uint8_t>(pick(rng) < 50 ? 0 : rng());
        r.latitude_deg = special_doubles[pick(rng) % 6];
        r.longitude_deg = pick(rng) < 50 ? special_doubles[pick(rng) % 6] : static_cast<double>(rng()) * 1e-15;
        r.ellipsoid_height_ref_point_m = any_float();
        r.beams.resize(static_cast<std::size_t>(round % 7 == 0 ? 0 : pick(rng) * 3));
        for (auto& b : r.beams) {
            b.detection_type = static_cast<std::uint8_t>(pick(rng) < 30 ? 0 : rng());
            b.detection_method = static_cast<std::uint8_t>(pick(rng) < 30 ? 0 : rng());
            b.detection_class = static_cast<std::uint8_t>(pick(rng) < 30 ? 0 : rng());
            for (float* f : {&b.quality_factor, &b.reflectivity1_db, &b.reflectivity2_db, &b.beam_angle_re_rx,
                             &b.two_way_travel_time_sec, &b.delta_latitude_deg, &b.delta_longitude_deg,
                             &b.z_reRefPoint_m, &b.y_reRefPoint_m, &b.x_reRefPoint_m})
                *f = any_float();
        }
        std::ostringstream expected;
        vhall2protobuf::write_ping_frame(expected, r);
        ASSERT_EQ(writer.write(r), expected.str()) << "round " << round;
        // In the storage of the frames let go of before, of every size.
        ASSERT_EQ(*writer.write_shared(r), expected.str()) << "round " << round;
    }
}

}  // namespace
