// A failure while a ping is being built (memory exhausted) sends nothing for
// that ping and is logged at ERROR; the conversion carries on with the next.
// Also: a burst of unusually large pings leaves no storage behind.
// Its own executable: it replaces the global allocation functions to make one
// chosen allocation fail and to count the bytes allocated and not yet freed.
#include <gtest/gtest.h>

#include <log_capture/log_capture.h>

#include <log4cplus/initializer.h>

#include <atomic>
#include <cstdlib>
#include <malloc.h>
#include <new>
#include <string>
#include <vector>

#include "ping_test_util.h"
#include "vhall/ping_frame.h"
#include "vhall_writer/vhall_writer.h"

namespace {
// The next allocation of exactly this many bytes fails; 0 for none.
std::size_t g_fail_size = 0;
// Bytes allocated through operator new and not yet freed.
std::atomic<std::size_t> g_live_bytes{0};
}

void* operator new(std::size_t n)
{
    if (g_fail_size != 0 && n == g_fail_size) {
        g_fail_size = 0;
        throw std::bad_alloc();
    }
    if (void* p = std::malloc(n ? n : 1)) {
        g_live_bytes += malloc_usable_size(p);
        return p;
    }
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept
{
    if (p)
        g_live_bytes -= malloc_usable_size(p);
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace {

TEST(PingFault, FailureWhileBuildingAPingSendsNothingAndIsLogged)
{
    log4cplus::Initializer init;
    log_capture::LogCapture log("PAVR");

    vhall_writer::synthetic_ping p;
    p.num_soundings = 33;
    p.num_rx_transducers = 2;
    const auto heads = vhall_writer::synthetic_dual_head(p);
    p.ping_counter = 1;
    const auto next = vhall_writer::synthetic_dual_head(p);

    vhall2protobuf::vhall_input_buffer buffer;
    vhall2protobuf::ping_record out;
    out.ping_cnt = 999;
    ASSERT_FALSE(ping_test::feed(buffer, vhall_writer::write_mrz(heads[0])));

    // The beam list of the pair is the allocation that fails.
    g_fail_size = 66 * sizeof(vhall2protobuf::beam_record);
    const std::string fan1 = vhall_writer::write_mrz(heads[1]);
    const vhall::dgm_header h = ping_test::header_of(fan1);
    EXPECT_FALSE(buffer.process(fan1.data() + 20, fan1.size() - 20, h, out));
    EXPECT_EQ(g_fail_size, 0u) << "the allocation to fail never happened";
    EXPECT_EQ(out.ping_cnt, 999u);  // untouched
    EXPECT_TRUE(out.beams.empty());

    const auto events = log.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, log4cplus::ERROR_LOG_LEVEL);
    EXPECT_EQ(events[0].text, "vhall_input_buffer::process(): ERROR::exception: std::bad_alloc");

    // The next ping converts as usual.
    EXPECT_FALSE(ping_test::feed(buffer, vhall_writer::write_mrz(next[0])));
    const auto ping = ping_test::feed(buffer, vhall_writer::write_mrz(next[1]));
    ASSERT_TRUE(ping);
    EXPECT_EQ(ping->ping_cnt, 1u);
    EXPECT_EQ(ping->beams.size(), 66u);
    EXPECT_TRUE(buffer.pending_fans().empty());
}

// Storage that a burst of unusually large pings grew (parsed records kept for
// reuse, beam lists, the frame writer's message and frame) is not kept once
// normal pings follow: the bytes held come back to those of normal traffic.
TEST(PingMemory, BurstOfLargePingsLeavesNothingBehind)
{
    vhall2protobuf::vhall_input_buffer buffer;
    vhall2protobuf::ping_frame_writer writer;
    vhall2protobuf::ping_record out;  // kept from ping to ping, as the datagram callback does
    const auto send = [&](std::uint16_t counter, std::uint8_t fan, std::size_t soundings) {
        vhall_writer::synthetic_ping p;
        p.ping_counter = counter;
        p.fan_index = fan;
        p.num_rx_transducers = 2;
        p.num_soundings = soundings;
        p.samples_per_sounding = 2;
        const std::string dgm = vhall_writer::write_mrz(vhall_writer::synthetic_mrz(p));
        if (buffer.process(dgm.data() + 20, dgm.size() - 20, ping_test::header_of(dgm), out))
            writer.write(out);
    };
    // Unmatched fans that push every earlier fan out of the pending list,
    // then complete pairs.
    const auto normal_traffic = [&](std::uint16_t first) {
        for (std::uint16_t k = 0; k < 8; ++k)
            send(std::uint16_t(first + k), 0, 100);
        for (std::uint16_t k = 0; k < 4; ++k) {
            send(std::uint16_t(first + 100 + k), 0, 100);
            send(std::uint16_t(first + 100 + k), 1, 100);
        }
    };

    normal_traffic(1);
    const std::size_t steady = g_live_bytes;
    // Large fans left waiting for a partner, then large pairs of the next
    // pings (close enough for the waiting fans to stay).
    for (std::uint16_t k = 0; k < 10; ++k)
        send(std::uint16_t(1000 + k), 0, 6000);
    for (std::uint16_t k = 0; k < 2; ++k) {
        send(std::uint16_t(1010 + k), 0, 6000);
        send(std::uint16_t(1010 + k), 1, 6000);
    }
    const std::size_t burst = g_live_bytes;
    normal_traffic(3000);
    const std::size_t after = g_live_bytes;

    EXPECT_GT(burst, steady + 5 * 1000 * 1000) << "the burst held little";
    // What may stay: the joiner's buffer, sized for the largest datagram
    // (about 730 kB here).
    EXPECT_LT(after, steady + 1500 * 1000) << "steady " << steady << ", burst " << burst << ", after " << after;
}

}  // namespace
