// Test tool: a synthetic sounder that serves a vhall datagram stream on TCP.
//
// Every client of the source gets the whole stream from its start: "#IIP",
// "#IOP", "#SVP", then one "#SPO" before each ping and the pings themselves,
// single-head and dual-head, whole and split into partitions, paced at the
// configured ping rate, and a last "#SPO" after the last ping. The stream
// shows a vessel running along a straight line over a sloping seabed, so the
// positions and depths computed from it can be checked against the model
// below (`survey_line`).
//
//   vhall_source::source_config cfg;
//   cfg.count = 40;
//   vhall_source::tcp_source source(cfg, 0);   // 127.0.0.1, ephemeral port
//   ... connect to source.port() ...
//   source.stop();
#pragma once

#include "netpeers/netpeers.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vhall_source {

// The scene: where the vessel is and how deep the water is.
struct survey_line {
    double start_latitude_deg = 59.9;
    double start_longitude_deg = 10.7;
    double heading_deg = 45.0;         // course over ground, clockwise from north
    double speed_m_per_s = 5.0;
    double depth_m = 50.0;             // below the water line at the start, under the track
    double along_slope = 0.05;         // metres deeper per metre run along the track
    double across_slope = 0.02;        // metres deeper per metre to starboard
    double water_level_m = -1.2;       // z of the water line re the reference point (z down)
    double ellipsoid_height_m = 42.0;  // of the reference point

    // Vessel position after `seconds` on the line.
    void position(double seconds, double& latitude_deg, double& longitude_deg) const;
    // Position of a point `along` metres ahead and `across` metres to starboard
    // of the start of the line.
    void offset(double along, double across, double& latitude_deg, double& longitude_deg) const;
    // The inverse of offset: where a position lies in the track frame.
    void track_position(double latitude_deg, double longitude_deg, double& along, double& across) const;
    // Seabed depth below the water line at a point of the track frame.
    double seabed_depth(double along, double across) const;
};

enum class head_mode { single, dual, mixed };
// "single", "dual" or "mixed"; false (mode unchanged) for anything else.
bool parse_head_mode(const std::string& text, head_mode& mode);

struct source_config {
    std::size_t count = 20;        // pings
    double rate_hz = 5.0;          // pings per second; 0: as fast as the socket takes them
    head_mode heads = head_mode::mixed;
    // Time of the first ping (wire time; the stream does not follow the clock).
    std::int64_t start_time_ns = 1700000000LL * 1000000000LL;  // 2023-11-14 22:13:20 UTC
    std::size_t max_partition_length = 64000;
    // Soundings per head of every ping, each "#MRZ" in partitions (0: the
    // alternating whole and partitioned shapes, 256 and 512 soundings).
    std::size_t soundings = 0;
    std::size_t samples_per_sounding = 16;  // seabed-image samples, with `soundings`
    // Datagrams without '#' at byte 4 sent after the first ping (the receiver
    // must drop them and go on).
    std::size_t junk = 0;
    std::uint32_t sounder_id = 101;
    std::uint32_t system_id = 40;
    // Ping counter of the first ping; the next pings count on from it, with
    // the wrap of the 16-bit counter.
    std::uint16_t first_ping_counter = 1;
    // Where the counter starts again elsewhere (a sounder that restarted):
    // from the ping with that 1-based number on, it counts on from the value.
    std::vector<std::pair<std::size_t, std::uint16_t>> counter_restarts;
    survey_line line;
};

// Shape of the ping with 1-based number `ping`.
struct ping_shape {
    bool dual = false;         // two heads, one "#MRZ" each
    bool partitioned = false;  // large enough to travel in partitions
    std::size_t soundings = 0; // per head
};
ping_shape shape_of(const source_config& cfg, std::size_t ping);

// Wire time of ping `ping` (1-based).
std::int64_t ping_time_ns(const source_config& cfg, std::size_t ping);

// Ping counter of ping `ping` (1-based).
std::uint16_t ping_counter_of(const source_config& cfg, std::size_t ping);

// Datagrams of the stream, in the order they are sent.
std::vector<std::string> preamble(const source_config& cfg);                 // #IIP, #IOP, #SVP
std::vector<std::string> ping_datagrams(const source_config& cfg, std::size_t ping);  // #SPO, #MRZ (+ junk)
std::vector<std::string> epilogue(const source_config& cfg);                 // the last #SPO

// What one client receives in all. Pings of one shape have the same
// datagrams in number and size, so each shape is built once whatever the count.
struct stream_summary {
    std::size_t datagrams = 0;  // every datagram, junk included
    std::size_t junk = 0;
    std::size_t pings = 0;
    std::size_t heads = 0;      // "#MRZ" after joining (one per head and ping)
    std::size_t partitions = 0; // "#MRZ" datagrams on the wire
    std::size_t bytes = 0;
};
stream_summary summarize(const source_config& cfg);

// Sends the whole stream to one client, paced at the ping rate; false when a
// send fails or `stopping` is set.
bool send_stream(netpeers::tcp_stream& client, const source_config& cfg, const std::atomic<bool>& stopping);

// Serves the stream on 127.0.0.1. Each client has its own sending thread;
// after the stream it keeps the connection open until the client leaves or
// the source stops.
class tcp_source {
public:
    // Listens at once; port 0 takes an ephemeral one. Throws std::runtime_error.
    tcp_source(source_config cfg, std::uint16_t port);
    ~tcp_source();
    tcp_source(const tcp_source&) = delete;
    tcp_source& operator=(const tcp_source&) = delete;

    std::uint16_t port() const;
    // Clients that received the whole stream.
    std::size_t clients_served() const { return m_served.load(); }
    // Closes the listener and every client; joins all threads (idempotent).
    void stop();

private:
    std::atomic<std::size_t> m_served{0};  // before m_impl, whose threads count into it
    struct impl;
    std::unique_ptr<impl> m_impl;
};

} // namespace vhall_source
