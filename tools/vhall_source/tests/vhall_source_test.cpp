// The synthetic source as a client sees it: the stream cut into datagrams by
// their length fields, joined and paired by the ping conversion, checked
// against the scene it claims to show.

#include "vhall_source/vhall_source.h"

#include "netpeers/netpeers.h"
#include "vhall/dgm_header.h"
#include "vhall/memstream.h"
#include "vhall/ping_input_buffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

std::uint32_t u32(const std::string& s, std::size_t at)
{
    std::uint32_t v;
    std::memcpy(&v, s.data() + at, 4);
    return v;
}

std::uint16_t u16(const std::string& s, std::size_t at)
{
    std::uint16_t v;
    std::memcpy(&v, s.data() + at, 2);
    return v;
}

// Combines the header's whole seconds at byte 12 with its nanoseconds at byte 16, e.g. 1700000000
// s and 200000000 ns give 1700000000200000000 ns.
std::int64_t time_of(const std::string& d)
{
    return std::int64_t(u32(d, 12)) * 1000000000LL + u32(d, 16);
}

// Reads what one client receives and cuts it into datagrams.
std::vector<std::string> receive_stream(std::uint16_t port, std::size_t bytes)
{
    netpeers::tcp_stream s = netpeers::tcp_connect(port);
    EXPECT_TRUE(s.valid());
    const std::string all = s.read_exact(bytes, 20000ms);
    EXPECT_EQ(all.size(), bytes);
    std::vector<std::string> out;
    std::size_t pos = 0;
    // Each datagram begins with its total length, so the stream is walked length by length; at
    // least 4 bytes must remain to read the next length.
    while (pos + 4 <= all.size()) {
        const std::uint32_t length = u32(all, pos);
        // A length under 24 cannot hold what convert reads (the 20 bytes before the payload and
        // the trailing length), and one past the end would read beyond the stream; either stops
        // the cut.
        if (length < 24 || length > all.size() - pos) {
            ADD_FAILURE() << "bad length " << length << " at byte " << pos;
            break;
        }
        out.push_back(all.substr(pos, length));
        pos += length;
    }
    // The cut must consume every received byte, so a trailing fragment of a datagram also fails.
    EXPECT_EQ(pos, all.size());
    return out;
}

// The record types, in arrival order, of every datagram; the pings the conversion completed; and
// the wire time of each "#SPO", in order.
struct Converted {
    std::vector<vhall2protobuf::ping_record> pings;
    std::vector<std::string> types;
    std::vector<std::int64_t> spo_times;
};

// One input buffer is shared by all "#MRZ" datagrams so partitions and heads of a ping can meet; a
// ping is recorded only when process reports it complete, so a half-delivered ping yields nothing.
Converted convert(const std::vector<std::string>& dgms, std::size_t max_partition)
{
    Converted c;
    vhall2protobuf::vhall_input_buffer buffer;
    for (const std::string& d : dgms) {
        c.types.push_back(d.substr(4, 4));
        // Every datagram repeats its length in its last 4 bytes.
        EXPECT_EQ(u32(d, d.size() - 4), d.size()) << "trailing length of " << d.substr(4, 4);
        if (d.compare(4, 4, "#SPO") == 0)
            c.spo_times.push_back(time_of(d));
        if (d.compare(4, 4, "#MRZ") != 0)
            continue;
        // No single "#MRZ" datagram, whole or partition, may exceed the configured maximum.
        EXPECT_LE(d.size(), max_partition);
        morvik::imemstream in(d.data(), d.size());
        const vhall::dgm_header h = vhall::read_dgm_header(in);
        vhall2protobuf::ping_record ping;
        // The payload handed to the buffer starts after the first 20 bytes; the header is passed
        // separately.
        if (buffer.process(d.data() + 20, d.size() - 20, h, ping))
            c.pings.push_back(ping);
    }
    return c;
}

TEST(VhallSource, EveryClientGetsTheWholeStreamInOrder)
{
    vhall_source::source_config cfg;
    cfg.count = 8;
    cfg.rate_hz = 0;
    cfg.junk = 2;
    // The summary is computed from the configuration alone, with no network, and fixes the exact
    // byte count each client must receive.
    const vhall_source::stream_summary expected = vhall_source::summarize(cfg);
    EXPECT_EQ(expected.pings, 8u);
    EXPECT_EQ(expected.heads, 12u);  // two rounds of single, single, dual, dual
    EXPECT_EQ(expected.junk, 2u);

    vhall_source::tcp_source source(cfg, 0);
    // Two clients connect one after the other to the same source; each must get the identical
    // stream.
    for (int client = 0; client < 2; ++client) {
        SCOPED_TRACE(client);
        const std::vector<std::string> dgms = receive_stream(source.port(), expected.bytes);
        ASSERT_EQ(dgms.size(), expected.datagrams);
        const Converted c = convert(dgms, cfg.max_partition_length);
        EXPECT_EQ(std::vector<std::string>(c.types.begin(), c.types.begin() + 4),
                  (std::vector<std::string>{"#IIP", "#IOP", "#SVP", "#SPO"}));
        EXPECT_EQ(c.types.back(), "#SPO");
        std::size_t junk = 0, partitions = 0;
        for (const std::string& d : dgms) {
            junk += d[4] != '#';
            // The 16-bit field at byte 20 above 1 marks a datagram of a ping split into more than
            // one partition.
            partitions += d.compare(4, 4, "#MRZ") == 0 && u16(d, 20) > 1;
        }
        EXPECT_EQ(junk, 2u);
        EXPECT_EQ(partitions, 12u);  // the partitioned pings: 2 single and 2 dual, each head in 2

        ASSERT_EQ(c.pings.size(), cfg.count);
        for (std::size_t i = 0; i < c.pings.size(); ++i) {
            // Pings are numbered from 1, so record i corresponds to ping i + 1.
            const vhall_source::ping_shape shape = vhall_source::shape_of(cfg, i + 1);
            const vhall2protobuf::ping_record& p = c.pings[i];
            SCOPED_TRACE(i);
            EXPECT_EQ(p.ping_cnt, i + 1);
            EXPECT_EQ(p.num_head, shape.dual ? 2u : 1u);
            EXPECT_EQ(p.num_beams, shape.soundings * p.num_head);
            EXPECT_EQ(p.time_ns, vhall_source::ping_time_ns(cfg, i + 1));
        }
        // A position fix on both sides of every ping.
        for (std::size_t i = 1; i <= cfg.count; ++i) {
            const std::int64_t t = vhall_source::ping_time_ns(cfg, i);
            EXPECT_LT(c.spo_times[i - 1], t);
            EXPECT_GT(c.spo_times[i], t);
        }
    }
    source.stop();
    EXPECT_EQ(source.clients_served(), 2u);
}

TEST(VhallSource, SoundingsLieOnTheSeabedOfTheScene)
{
    vhall_source::source_config cfg;
    cfg.count = 4;
    cfg.rate_hz = 0;
    const vhall_source::survey_line& line = cfg.line;
    // Builds the stream in memory, without TCP.
    std::vector<std::string> dgms = vhall_source::preamble(cfg);
    for (std::size_t i = 1; i <= cfg.count; ++i)
        for (std::string& d : vhall_source::ping_datagrams(cfg, i))
            dgms.push_back(std::move(d));
    const Converted c = convert(dgms, cfg.max_partition_length);
    ASSERT_EQ(c.pings.size(), 4u);
    for (std::size_t i = 0; i < c.pings.size(); ++i) {
        const vhall2protobuf::ping_record& p = c.pings[i];
        SCOPED_TRACE(i);
        // With rate_hz 0 the wire times are still spaced 0.2 s apart, so ping i lies 0.2 * i
        // seconds along the line.
        const double seconds = 0.2 * double(i);
        const double along = line.speed_m_per_s * seconds;
        double lat = 0, lon = 0;
        line.position(seconds, lat, lon);
        EXPECT_NEAR(p.latitude_deg, lat, 1e-9);
        EXPECT_NEAR(p.longitude_deg, lon, 1e-9);
        EXPECT_FLOAT_EQ(p.z_water_level_ref_point_m, float(line.water_level_m));
        double lowest = 1e9, nearest = 1e9;
        for (const vhall2protobuf::beam_record& b : p.beams) {
            // z is measured from the reference point, which lies water_level_m above the water
            // line, so subtracting it leaves the seabed depth.
            const double depth = double(b.z_reRefPoint_m) - line.water_level_m;
            EXPECT_NEAR(depth, line.seabed_depth(along, b.y_reRefPoint_m), 2e-3);
            // The beam's position is its across-track offset from the ping.
            double blat = 0, blon = 0;
            line.offset(along, b.y_reRefPoint_m, blat, blon);
            EXPECT_NEAR(lat + b.delta_latitude_deg, blat, 2e-7);
            EXPECT_NEAR(lon + b.delta_longitude_deg, blon, 2e-7);
            lowest = std::min(lowest, depth);
            nearest = std::min(nearest, std::fabs(double(b.y_reRefPoint_m)));
        }
        // The seabed rises to port: the shallowest sounding is at the port edge.
        EXPECT_LT(lowest, line.seabed_depth(along, 0) - 1.0);
        // Even the dual-head pings, whose heads sit 0.5 m either side, have a sounding within 0.6
        // m of the track.
        EXPECT_LT(nearest, 0.6);
    }
    // The seabed deepens along the track.
    EXPECT_GT(line.seabed_depth(100, 0), line.seabed_depth(0, 0));
}

TEST(VhallSource, StopEndsAClientThatDoesNotRead)
{
    vhall_source::source_config cfg;
    // 2000 unpaced pings against a 4096-byte receive buffer leave the server blocked in a send;
    // stop must break that send within 5 s, and since the stream never completed no client counts
    // as served.
    cfg.count = 2000;
    cfg.rate_hz = 0;
    vhall_source::tcp_source source(cfg, 0);
    netpeers::tcp_stream s = netpeers::tcp_connect(source.port());
    ASSERT_TRUE(s.valid());
    s.set_receive_buffer(4096);
    std::this_thread::sleep_for(300ms);
    const auto t0 = std::chrono::steady_clock::now();
    source.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    EXPECT_EQ(source.clients_served(), 0u);
}

} // namespace
