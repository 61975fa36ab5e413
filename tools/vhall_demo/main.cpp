// Writes a synthetic vhall datagram stream (single- and dual-head pings, whole
// and partitioned, with position, sound-velocity, installation and runtime
// datagrams between them), then reads it back through the datagram library
// and prints one summary line per datagram.
#include "VHUtils/CVhallUtils.h"
#include "vhall/dgm_header.h"
#include "vhall/memstream.h"
#include "vhall/mrz.h"
#include "vhall/partition_assembler.h"
#include "vhall_writer/vhall_writer.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// All datagram times in the stream are offsets in nanoseconds from this start.
constexpr std::int64_t kStart = 1700000000LL * 1000000000LL; // 2023-11-14 22:13:20 UTC

// The stream order is: #IIP, #IOP, #SVP, then four pings, each preceded by a #SPO fix 100 ms
// before the ping time.
std::string write_stream()
{
    using namespace vhall_writer;
    std::string stream;
    auto append = [&stream](const std::string& dgm) { stream += dgm; };
    auto append_all = [&stream](const std::vector<std::string>& dgms) {
        for (const auto& d : dgms)
            stream += d;
    };

    append(write_iip(make_header("#IIP", kStart, 1, 40, 101),
                     "OSCV:Sounder ZQ60,SN=101,RX=2,TX=1,VERSION=1.0,"));
    append(write_iop(make_header("#IOP", kStart + 1000000, 1, 40, 101), "Depth mode: Auto,Ping mode: Normal,"));
    svp_fields svp;
    svp.latitude_deg = 59.9;
    svp.longitude_deg = 10.7;
    // Five profile samples, with depths 0 to 40 in steps of 10 and sound speeds 1480 to 1484.
    for (int i = 0; i < 5; ++i)
        svp.samples.push_back({float(i * 10), 1480.0f + i, 8.0f, 35.0f});
    append(write_svp(make_header("#SVP", kStart + 2000000, 0, 40, 101), svp));

    // Pings are 0.5 s apart. Ping 1 is single-head and whole; ping 2 is single-head, partitioned
    // and has 4 extra detections; ping 3 is dual-head and whole; ping 4 is dual-head, partitioned
    // and has extras.
    for (std::uint16_t ping = 1; ping <= 4; ++ping) {
        const std::int64_t t = kStart + std::int64_t(ping) * 500000000LL;
        spo_fields spo;
        spo.latitude_deg = 59.9 + ping * 1e-5;
        spo.longitude_deg = 10.7 + ping * 2e-5;
        // The same NMEA text is used for every fix; only the binary position changes from ping to
        // ping.
        spo.text = "$GPGGA,221320.00,5954.000,N,01042.000,E,1,12,0.8,1.2,M,40.1,M,,*4A";
        append(write_spo(make_header("#SPO", t - 100000000, 0, 40, 101), spo));

        synthetic_ping p;
        p.time_ns = t;
        p.ping_counter = ping;
        p.latitude_deg = spo.latitude_deg;
        p.longitude_deg = spo.longitude_deg;
        p.num_soundings = 400;
        p.num_extra_detections = ping % 2 ? 0 : 4;
        p.samples_per_sounding = 40;
        const bool dual = ping >= 3;
        const bool partitioned = ping % 2 == 0;
        // A dual-head ping gives one MRZ per head, and each head is written and, when needed,
        // split on its own.
        std::vector<mrz_datagram> heads = dual ? synthetic_dual_head(p) : std::vector<mrz_datagram>{synthetic_mrz(p)};
        for (const mrz_datagram& head : heads) {
            const std::string whole = write_mrz(head);
            if (partitioned)
                append_all(split_partitions(whole, 30000));
            else
                append(whole);
        }
    }
    return stream;
}

std::string utc(std::int64_t time_ns)
{
    const std::time_t seconds = static_cast<std::time_t>(time_ns / 1000000000LL);
    std::tm tm{};
    gmtime_r(&seconds, &tm);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d.%03d", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, int((time_ns % 1000000000LL) / 1000000));
    return text;
}

// Reads a field through memcpy, so unaligned offsets are allowed; the bytes are taken in host byte
// order.
template <typename T>
T field(const char* p)
{
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Radians-to-degrees factor, applied to the latitude, longitude and heading of the ping info.
constexpr double kDeg = 180.0 / 3.14159265358979323846;

void summarize_mrz(const vhall::dgm_multibeam_range_depth& m)
{
    const auto& pi = m.ping_info;
    // The head number is printed 1-based (fan_index + 1).
    std::printf("%s  %s  ping %5u  head %u of %u  soundings %4zu (%zu extra)  samples %6zu  "
                "lat %.7f lon %.7f  heading %.1f\n",
                m.header.type.str().c_str(), utc(m.header.time_ns).c_str(), unsigned(m.common_part.ping_counter),
                unsigned(m.common_part.fan_index + 1), unsigned(m.common_part.num_rx_transducers),
                std::size_t(m.rx_info.num_soundings), std::size_t(m.rx_info.num_extra_detections),
                m.seabed_image_samples.size(), pi.latitude * kDeg, pi.longitude * kDeg, pi.heading_vessel * kDeg);
}

} // namespace

int main()
{
    const std::string stream = write_stream();
    std::printf("Synthetic vhall stream: %zu bytes\n\n", stream.size());

    vhall::partition_assembler assembler;
    assembler.set_log([](const std::string& line) { std::printf("%s\n", line.c_str()); });
    std::size_t pos = 0, datagrams = 0, pings = 0, errors = 0;
    // Walks the stream by each datagram's leading 32-bit length. Fewer than four bytes left ends
    // the loop without counting an error.
    while (pos + 4 <= stream.size()) {
        const char* d = stream.data() + pos;
        const std::size_t length = field<std::uint32_t>(d);
        // The bounds are checked before isDgmLengthValid reads the datagram, so nothing past the
        // stream is read. pos never exceeds the size, so the subtraction cannot wrap.
        if (length < vhall::dgm_header_size || length > stream.size() - pos ||
            !CVhallUtils::isDgmLengthValid(d, length)) {
            std::printf("Invalid datagram at byte %zu\n", pos);
            ++errors;
            break;
        }
        ++datagrams;
        // pos moves on before parsing, so a caught exception still lets the loop continue with the
        // next datagram.
        pos += length;
        morvik::imemstream in(d, length);
        const vhall::dgm_header h = vhall::read_dgm_header(in);
        const std::string type = h.type.str();
        try {
            if (vhall::is_partitioned_type(h.type)) {
                const std::uint16_t num = field<std::uint16_t>(d + 20), index = field<std::uint16_t>(d + 22);
                // add returns false while it holds an incomplete set of partitions; true means the
                // whole datagram is ready in datagram(), a single-partition one included.
                if (!assembler.add(in, h)) {
                    std::printf("%s  %s  ping %5u  partition %u of %u held (%zu bytes)\n", type.c_str(),
                                utc(h.time_ns).c_str(), unsigned(field<std::uint16_t>(d + 26)), unsigned(index),
                                unsigned(num), length);
                    continue;
                }
                const std::vector<char>& joined = assembler.datagram();
                // The join is reported only when there was more than one partition.
                if (num > 1)
                    std::printf("%s  joined %u partitions into %zu bytes\n", type.c_str(), unsigned(num), joined.size());
                morvik::imemstream jin(joined.data(), joined.size());
                const vhall::dgm_header jh = vhall::read_dgm_header(jin);
                summarize_mrz(vhall::read_mrz(jin, jh));
                ++pings;
            } else if (type == "#SPO") {
                // Bit 0 of the field at offset 24 decides "usable"; the latitude and longitude are
                // doubles at offsets 40 and 48.
                std::printf("%s  %s  fix %s  lat %.7f lon %.7f\n", type.c_str(), utc(h.time_ns).c_str(),
                            (field<std::uint16_t>(d + 24) & 1) ? "usable" : "not usable", field<double>(d + 40),
                            field<double>(d + 48));
            } else if (type == "#SVP") {
                std::printf("%s  %s  profile of %u samples at lat %.7f lon %.7f\n", type.c_str(),
                            utc(h.time_ns).c_str(), unsigned(field<std::uint16_t>(d + 22)), field<double>(d + 32),
                            field<double>(d + 40));
            } else if (type == "#IIP" || type == "#IOP") {
                // The text starts after 26 bytes and leaves out the datagram's last 4 bytes.
                std::printf("%s  %s  \"%s\"\n", type.c_str(), utc(h.time_ns).c_str(),
                            std::string(d + 26, length - 30).c_str());
            } else {
                std::printf("%s  %s  %zu bytes\n", type.c_str(), utc(h.time_ns).c_str(), length);
            }
        } catch (const std::exception& e) {
            std::printf("%s  error: %s\n", type.c_str(), e.what());
            ++errors;
        }
    }
    std::printf("\n%zu datagrams, %zu multibeam datagrams complete, %zu errors\n", datagrams, pings, errors);
    // The exit code is 1 as soon as any datagram was invalid or failed to parse.
    return errors == 0 ? 0 : 1;
}
