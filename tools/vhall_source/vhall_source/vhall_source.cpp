/*
 * Builds a synthetic vhall datagram stream: "#IIP", "#IOP" and "#SVP" first, then for each ping a
 * "#SPO" fix and one or two "#MRZ" heads whose beams are traced as straight rays onto a plane
 * seabed along a straight survey line, whole or split into partitions, then a closing "#SPO". The
 * same pure functions feed summarize, which predicts counts and bytes, and send_stream, which
 * paces them to one TCP connection. tcp_source's impl runs an accept thread that starts one thread
 * per client; all share the stopping flag, the mutex-guarded client list and the served counter,
 * and stop joins the accept thread before the clients.
 */
#include "vhall_source/vhall_source.h"

#include "netpeers/netpeers.h"
#include "vhall_writer/vhall_writer.h"

#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <map>
#include <stdexcept>
#include <utility>

namespace vhall_source {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kEarthRadius = 6371000.0;
constexpr double kSoundSpeed = 1500.0;
// Degrees to radians; kEarthRadius gives a flat local approximation with about 111195 m per degree
// of latitude.
constexpr double kRad = kPi / 180.0;

// Soundings per head and seabed-image samples per sounding: a whole ping stays
// below 64000 bytes, a partitioned one is about twice that.
constexpr std::size_t kWholeSoundings = 256;
constexpr std::size_t kWholeSamples = 16;
constexpr std::size_t kPartitionedSoundings = 512;
constexpr std::size_t kPartitionedSamples = 48;

// Pings count from 1, so ping 1 is at 0 s; e.g. at 4 Hz ping 3 is at 0.5 s. With rate_hz 0 the
// wire times keep a 0.2 s spacing even though sending is unpaced.
double seconds_after_start(const source_config& cfg, std::size_t ping)
{
    const double interval = cfg.rate_hz > 0 ? 1.0 / cfg.rate_hz : 0.2;
    return static_cast<double>(ping - 1) * interval;
}

// Rounds to the nearest nanosecond, so 0.2 * 3 (0.6000000000000001) becomes exactly 600000000.
std::int64_t to_ns(double seconds) { return static_cast<std::int64_t>(std::llround(seconds * 1e9)); }

// "$GPGGA" of a position, with its checksum.
std::string gga(std::int64_t time_ns, double latitude, double longitude)
{
    // Time of day in UTC, with hundredths taken from the nanosecond remainder, e.g. 250000000 ns
    // gives 25.
    const std::time_t t = static_cast<std::time_t>(time_ns / 1000000000LL);
    std::tm tm{};
    gmtime_r(&t, &tm);
    const double alat = std::fabs(latitude), alon = std::fabs(longitude);
    // Whole degrees, then minutes with seven decimals, e.g. 59.5 degrees prints as "5930.0000000";
    // the hemisphere letter carries the sign.
    const int dlat = static_cast<int>(alat), dlon = static_cast<int>(alon);
    char body[160];
    std::snprintf(body, sizeof body, "GPGGA,%02d%02d%02d.%02d,%02d%010.7f,%c,%03d%010.7f,%c,1,12,0.8,1.2,M,40.1,M,,",
                  tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>((time_ns % 1000000000LL) / 10000000LL), dlat,
                  (alat - dlat) * 60.0, latitude < 0 ? 'S' : 'N', dlon, (alon - dlon) * 60.0,
                  longitude < 0 ? 'W' : 'E');
    // The NMEA checksum is the XOR of every character between '$' and '*', printed as two
    // uppercase hex digits.
    unsigned char sum = 0;
    for (const char* p = body; *p; ++p)
        sum ^= static_cast<unsigned char>(*p);
    char sentence[200];
    std::snprintf(sentence, sizeof sentence, "$%s*%02X", body, sum);
    return sentence;
}

std::string spo_at(const source_config& cfg, double seconds)
{
    const survey_line& line = cfg.line;
    // seconds may be negative (the fix before ping 1), giving a time before start_time_ns.
    const std::int64_t t = cfg.start_time_ns + to_ns(seconds);
    vhall_writer::spo_fields spo;
    spo.sensor_system = 0;
    spo.sensor_status = 1;
    spo.time_from_sensor_sec = static_cast<std::uint32_t>(t / 1000000000LL);
    spo.time_from_sensor_nanosec = static_cast<std::uint32_t>(t % 1000000000LL);
    spo.pos_fix_quality_m = 0.5f;
    line.position(seconds, spo.latitude_deg, spo.longitude_deg);
    spo.speed_over_ground_m_per_sec = static_cast<float>(line.speed_m_per_s);
    spo.course_over_ground_deg = static_cast<float>(line.heading_deg);
    spo.ellipsoid_height_re_ref_point_m = static_cast<float>(line.ellipsoid_height_m);
    spo.text = gga(t, spo.latitude_deg, spo.longitude_deg);
    return vhall_writer::write_spo(vhall_writer::make_header("#SPO", t, 0, cfg.system_id, cfg.sounder_id), spo);
}

// Lays the soundings of one head onto the seabed of the scene: each beam is a
// straight ray from the head at its angle, ending where it meets the seabed.
void lay_soundings(const survey_line& line, double along, double head_offset, double first_angle,
                   double last_angle, vhall_writer::mrz_datagram& m)
{
    const double h = line.heading_deg * kRad;
    const double ref_depth = -line.water_level_m;  // reference point below the water line
    const double k = line.across_slope;
    // Seabed depth under the head, measured from the reference point; at angle 0 it is the
    // sounding's z.
    const double under_head = line.seabed_depth(along, 0.0) + k * head_offset - ref_depth;
    const double metres_per_deg_lat = kEarthRadius * kRad;
    const double metres_per_deg_lon = metres_per_deg_lat * std::cos(line.start_latitude_deg * kRad);
    const std::size_t n = m.soundings.size();
    for (std::size_t i = 0; i < n; ++i) {
        vhall_writer::mrz_sounding& s = m.soundings[i];
        // Angles are spread evenly over the fan with both ends included, e.g. 256 beams from -65
        // to 65 put beam 0 at -65 and beam 255 at 65; a single beam takes the middle.
        const double frac = n > 1 ? static_cast<double>(i) / static_cast<double>(n - 1) : 0.5;
        const double angle = first_angle + (last_angle - first_angle) * frac;
        const double a = angle * kRad;
        // The ray r(sin a, cos a) from the head meets the seabed z = under_head + k * (y -
        // head_offset) where r cos a = under_head + k r sin a, which solves to this range.
        const double range = under_head / (std::cos(a) - k * std::sin(a));
        const double z = range * std::cos(a);
        const double y = head_offset + range * std::sin(a);
        s.beam_angle_re_rx = static_cast<float>(angle);
        s.two_way_travel_time = static_cast<float>(2.0 * range / kSoundSpeed);
        s.z_re_ref_point_m = static_cast<float>(z);
        s.y_re_ref_point_m = static_cast<float>(y);
        s.x_re_ref_point_m = 0.0f;
        // Starboard is the heading plus 90 degrees.
        s.delta_latitude = static_cast<float>(y * std::cos(h + kPi / 2) / metres_per_deg_lat);
        s.delta_longitude = static_cast<float>(y * std::sin(h + kPi / 2) / metres_per_deg_lon);
    }
    m.z_water_level_re_ref_point = static_cast<float>(line.water_level_m);
    m.ellipsoid_height_re_ref_point = static_cast<float>(line.ellipsoid_height_m);
    m.heading_vessel = static_cast<float>(line.heading_deg);
    m.tx_transducer_depth = static_cast<float>(ref_depth + 0.3);
}

} // namespace

// Flat local approximation: along-track metres go along the heading, across-track metres to
// starboard (heading plus 90 degrees); e.g. heading 0, along 100 m, across 10 m gives 100 m north
// and 10 m east, about 0.000899 degrees of latitude.
void survey_line::offset(double along, double across, double& latitude_deg, double& longitude_deg) const
{
    const double h = heading_deg * kRad;
    const double north = along * std::cos(h) + across * std::cos(h + kPi / 2);
    const double east = along * std::sin(h) + across * std::sin(h + kPi / 2);
    const double metres_per_deg_lat = kEarthRadius * kRad;
    const double metres_per_deg_lon = metres_per_deg_lat * std::cos(start_latitude_deg * kRad);
    latitude_deg = start_latitude_deg + north / metres_per_deg_lat;
    longitude_deg = start_longitude_deg + east / metres_per_deg_lon;
}

// Inverse of offset: projects the north and east metres from the start onto the along- and
// across-track axes.
void survey_line::track_position(double latitude_deg, double longitude_deg, double& along, double& across) const
{
    const double h = heading_deg * kRad;
    const double metres_per_deg_lat = kEarthRadius * kRad;
    const double metres_per_deg_lon = metres_per_deg_lat * std::cos(start_latitude_deg * kRad);
    const double north = (latitude_deg - start_latitude_deg) * metres_per_deg_lat;
    const double east = (longitude_deg - start_longitude_deg) * metres_per_deg_lon;
    along = north * std::cos(h) + east * std::sin(h);
    across = north * std::cos(h + kPi / 2) + east * std::sin(h + kPi / 2);
}

void survey_line::position(double seconds, double& latitude_deg, double& longitude_deg) const
{
    // The vessel runs along the track centreline at constant speed.
    offset(speed_m_per_s * seconds, 0.0, latitude_deg, longitude_deg);
}

double survey_line::seabed_depth(double along, double across) const
{
    // A plane: depth_m at the start, changing linearly along and across the track.
    return depth_m + along_slope * along + across_slope * across;
}

// Leaves mode unchanged when the text matches none of the three names.
bool parse_head_mode(const std::string& text, head_mode& mode)
{
    if (text == "single")
        mode = head_mode::single;
    else if (text == "dual")
        mode = head_mode::dual;
    else if (text == "mixed")
        mode = head_mode::mixed;
    else
        return false;
    return true;
}

// In mixed mode the head count alternates every two pings and partitioning every ping: pings 1 and
// 2 single, 3 and 4 dual, with odd pings whole and even ones partitioned; e.g. ping 4 (k = 3) is
// dual, partitioned, with 512 soundings. A nonzero cfg.soundings makes every ping partitioned with
// that count.
ping_shape shape_of(const source_config& cfg, std::size_t ping)
{
    ping_shape s;
    const std::size_t k = ping - 1;
    switch (cfg.heads) {
    case head_mode::single: s.dual = false; break;
    case head_mode::dual: s.dual = true; break;
    case head_mode::mixed: s.dual = (k / 2) % 2 == 1; break;
    }
    s.partitioned = cfg.soundings > 0 || k % 2 == 1;
    s.soundings = cfg.soundings > 0 ? cfg.soundings : s.partitioned ? kPartitionedSoundings : kWholeSoundings;
    return s;
}

std::int64_t ping_time_ns(const source_config& cfg, std::size_t ping)
{
    return cfg.start_time_ns + to_ns(seconds_after_start(cfg, ping));
}

// Uses the restart with the largest ping index not above ping, whatever the list order (on ties
// the later entry), and counts up from it, wrapping at 65536; e.g. first counter 100 and restart
// {5, 0} give ping 3 counter 102 and ping 7 counter 2.
std::uint16_t ping_counter_of(const source_config& cfg, std::size_t ping)
{
    std::size_t from = 1;
    std::uint16_t counter = cfg.first_ping_counter;
    for (const auto& restart : cfg.counter_restarts) {
        if (restart.first <= ping && restart.first >= from) {
            from = restart.first;
            counter = restart.second;
        }
    }
    return static_cast<std::uint16_t>(counter + (ping - from));
}

std::vector<std::string> preamble(const source_config& cfg)
{
    using namespace vhall_writer;
    // The preamble is stamped one second before the first ping, with "#IOP" 1 ms and "#SVP" 2 ms
    // later, so wire times rise through the stream.
    const std::int64_t t = cfg.start_time_ns - 1000000000LL;
    std::vector<std::string> out;
    out.push_back(write_iip(make_header("#IIP", t, 1, cfg.system_id, cfg.sounder_id),
                            "OSCV:Sounder ZQ60,SN=" + std::to_string(cfg.sounder_id) +
                                ",RX=2,TX=1,VERSION=1.0,\nATTI_1:X=0.00;Y=0.00;Z=0.00,\n"));
    out.push_back(write_iop(make_header("#IOP", t + 1000000, 1, cfg.system_id, cfg.sounder_id),
                            "Depth mode: Auto,Ping mode: Normal,Sector coverage: 65/65,"));
    svp_fields svp;
    svp.time_sec = static_cast<std::uint32_t>(t / 1000000000LL);
    svp.latitude_deg = cfg.line.start_latitude_deg;
    svp.longitude_deg = cfg.line.start_longitude_deg;
    // Eleven samples whose first field runs from 0 to 100 in steps of 10.
    for (int i = 0; i <= 10; ++i)
        svp.samples.push_back({float(i * 10), 1495.0f - 1.5f * float(i), 8.0f - 0.3f * float(i), 35.0f});
    out.push_back(write_svp(make_header("#SVP", t + 2000000, 0, cfg.system_id, cfg.sounder_id), svp));
    return out;
}

// Emits in order the fix half an interval before the ping, the port head then the starboard head
// (or the single head), each whole or split, and, after ping 1 only, the junk datagrams.
std::vector<std::string> ping_datagrams(const source_config& cfg, std::size_t ping)
{
    using namespace vhall_writer;
    const double interval = cfg.rate_hz > 0 ? 1.0 / cfg.rate_hz : 0.2;
    const double seconds = seconds_after_start(cfg, ping);
    const ping_shape shape = shape_of(cfg, ping);
    std::vector<std::string> out;
    // The position fix half a ping interval before the ping.
    out.push_back(spo_at(cfg, seconds - interval / 2));

    synthetic_ping p;
    p.time_ns = ping_time_ns(cfg, ping);
    p.ping_counter = ping_counter_of(cfg, ping);
    p.num_soundings = shape.soundings;
    p.samples_per_sounding = shape.partitioned ? kPartitionedSamples : kWholeSamples;
    if (cfg.soundings > 0)
        p.samples_per_sounding = cfg.samples_per_sounding;
    cfg.line.position(seconds, p.latitude_deg, p.longitude_deg);
    p.heading_deg = static_cast<float>(cfg.line.heading_deg);
    p.sounder_id = cfg.sounder_id;
    std::vector<mrz_datagram> heads = shape.dual ? synthetic_dual_head(p) : std::vector<mrz_datagram>{synthetic_mrz(p)};
    const double along = cfg.line.speed_m_per_s * seconds;
    for (std::size_t fan = 0; fan < heads.size(); ++fan) {
        mrz_datagram& m = heads[fan];
        m.header.system_id = cfg.system_id;
        // With rate_hz 0 the datagram still reports 5 Hz, matching the 0.2 s wire spacing.
        m.ping_rate_hz = static_cast<float>(1.0 / interval);
        if (!shape.dual)
            lay_soundings(cfg.line, along, 0.0, -65.0, 65.0, m);
        else if (fan == 0)
            lay_soundings(cfg.line, along, -0.5, -65.0, 5.0, m);  // port head
        else
            lay_soundings(cfg.line, along, 0.5, -5.0, 65.0, m);   // starboard head
        const std::string whole = write_mrz(m);
        if (shape.partitioned) {
            for (std::string& part : split_partitions(whole, cfg.max_partition_length))
                out.push_back(std::move(part));
        } else {
            out.push_back(whole);
        }
    }
    if (ping == 1) {
        for (std::size_t j = 0; j < cfg.junk; ++j)
            out.push_back(write_datagram(make_header("JUNK", p.time_ns, 0, cfg.system_id, cfg.sounder_id), "junk"));
    }
    return out;
}

std::vector<std::string> epilogue(const source_config& cfg)
{
    const double interval = cfg.rate_hz > 0 ? 1.0 / cfg.rate_hz : 0.2;
    // With count 0 the closing fix falls at half an interval after the start.
    const double last = cfg.count > 0 ? seconds_after_start(cfg, cfg.count) : 0.0;
    return {spo_at(cfg, last + interval / 2)};
}

// Builds ping 1 (the one carrying junk) and the first ping of each (dual, partitioned) shape, then
// adds that shape's counts for every later ping, so the totals rely on pings of one shape having
// equal datagram counts and sizes. Every "#MRZ" datagram counts as a partition, whole or split.
stream_summary summarize(const source_config& cfg)
{
    stream_summary s;
    auto add = [](stream_summary& to, const std::vector<std::string>& dgms) {
        for (const std::string& d : dgms) {
            ++to.datagrams;
            to.bytes += d.size();
            if (d.compare(4, 4, "#MRZ") == 0)
                ++to.partitions;
            else if (d[4] != '#')
                ++to.junk;
        }
    };
    add(s, preamble(cfg));
    // The first ping carries the junk; every later one is counted from the
    // first ping of its shape.
    std::map<std::pair<bool, bool>, stream_summary> shapes;
    for (std::size_t i = 1; i <= cfg.count; ++i) {
        const ping_shape shape = shape_of(cfg, i);
        if (i == 1) {
            add(s, ping_datagrams(cfg, i));
        } else {
            auto it = shapes.find({shape.dual, shape.partitioned});
            if (it == shapes.end()) {
                stream_summary one;
                add(one, ping_datagrams(cfg, i));
                it = shapes.emplace(std::make_pair(shape.dual, shape.partitioned), one).first;
            }
            s.datagrams += it->second.datagrams;
            s.bytes += it->second.bytes;
            s.partitions += it->second.partitions;
        }
        ++s.pings;
        s.heads += shape.dual ? 2 : 1;
    }
    add(s, epilogue(cfg));
    return s;
}

// Returns false as soon as stopping is set before a datagram or a send fails; the closing fix goes
// out only after every ping.
bool send_stream(netpeers::tcp_stream& client, const source_config& cfg, const std::atomic<bool>& stopping)
{
    using clock = std::chrono::steady_clock;
    auto send = [&](const std::vector<std::string>& dgms) {
        for (const std::string& d : dgms) {
            if (stopping || !client.send_all(d))
                return false;
        }
        return true;
    };
    const auto t0 = clock::now();
    bool ok = send(preamble(cfg));
    for (std::size_t i = 1; ok && i <= cfg.count; ++i) {
        if (cfg.rate_hz > 0) {
            // Ping i is due (i - 1) / rate_hz seconds after the stream began, so delays do not
            // accumulate; sleeping in slices of at most 20 ms lets stopping cut the wait short.
            const auto due = t0 + std::chrono::duration_cast<clock::duration>(
                                      std::chrono::duration<double>(static_cast<double>(i - 1) / cfg.rate_hz));
            while (!stopping && clock::now() < due)
                std::this_thread::sleep_for(std::min<clock::duration>(due - clock::now(), std::chrono::milliseconds(20)));
        }
        ok = send(ping_datagrams(cfg, i));
    }
    return ok && send(epilogue(cfg));
}

// ---------------------------------------------------------------------------

struct tcp_source::impl {
    // closed is set under the mutex after the stream closes, so stop never shuts down a descriptor
    // that serve has already closed.
    struct client {
        netpeers::tcp_stream stream;
        bool closed = false;
        std::thread thread;
    };

    // Every member is initialised before the body runs, so the accept thread sees a complete
    // object.
    impl(source_config c, std::uint16_t port, std::atomic<std::size_t>& served)
        : cfg(std::move(c)), listener(port), served(served)
    {
        accept_thread = std::thread([this] { accept_loop(); });
    }

    void accept_loop()
    {
        // The 100 ms accept timeout lets the loop notice stopping.
        while (!stopping) {
            netpeers::tcp_stream s = listener.accept(std::chrono::milliseconds(100));
            if (!s.valid())
                continue;
            std::lock_guard<std::mutex> lock(mutex);
            // A connection accepted after stop began is dropped instead of served, so no client
            // thread starts after stop takes its snapshot.
            if (stopping)
                break;
            // unique_ptr keeps each client's address fixed as the vector grows, since its thread
            // holds a raw pointer.
            clients.push_back(std::make_unique<client>());
            client* c = clients.back().get();
            c->stream = std::move(s);
            c->thread = std::thread([this, c] { serve(*c); });
        }
    }

    void serve(client& c)
    {
        bool ok = send_stream(c.stream, cfg, stopping);
        // A client counts as served once the whole stream is sent, even while the connection is
        // still held.
        if (ok)
            ++served;
        // Hold the connection until the client leaves or the source stops.
        while (ok && !stopping && !c.stream.wait_closed(std::chrono::milliseconds(100))) {
        }
        // Closing and flagging under the mutex pairs with the closed check in stop.
        std::lock_guard<std::mutex> lock(mutex);
        c.stream.close();
        c.closed = true;
    }

    void stop()
    {
        // Order matters: joining the accept thread first means no client can be added after the
        // snapshot below.
        stopping = true;
        if (accept_thread.joinable())
            accept_thread.join();
        std::vector<client*> all;
        {
            std::lock_guard<std::mutex> lock(mutex);
            for (auto& c : clients) {
                // Wakes a send that waits for a client that does not read.
                if (!c->closed)
                    ::shutdown(c->stream.fd(), SHUT_RDWR);
                all.push_back(c.get());
            }
        }
        // Joining outside the lock is required, since each serve takes the mutex before it
        // returns.
        for (client* c : all)
            if (c->thread.joinable())
                c->thread.join();
        listener.close();
    }

    source_config cfg;
    netpeers::tcp_listener listener;
    // Refers to the counter owned by tcp_source, which passes it in.
    std::atomic<std::size_t>& served;
    std::atomic<bool> stopping{false};
    std::mutex mutex;
    std::vector<std::unique_ptr<client>> clients;
    std::thread accept_thread;
};

// Listening and accepting start during construction, so port() is usable at once.
tcp_source::tcp_source(source_config cfg, std::uint16_t port)
    : m_impl(std::make_unique<impl>(std::move(cfg), port, m_served))
{
}

// Stopping here joins every thread before impl's members are destroyed.
tcp_source::~tcp_source() { stop(); }

std::uint16_t tcp_source::port() const { return m_impl->listener.port(); }

void tcp_source::stop() { m_impl->stop(); }

} // namespace vhall_source
