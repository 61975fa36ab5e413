// Writes the seed corpus of the datagram targets: small valid datagrams,
// partition sequences and datagram streams as a sounder sends them.
//   fuzz_seeds <corpus folder>
//   (writes <folder>/vhall_reader_fuzz, vhall_joiner_fuzz, vhall_ping_fuzz,
//   corridor_fuzz, interpolation_fuzz and sequence_fuzz; the seeds of the text
//   targets are kept as they are in the repository)
#include "vhall_writer/vhall_writer.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

namespace {

void save(const std::string& path, const std::string& bytes)
{
    // The parent folder is created first so that each target's corpus folder exists; an existing
    // seed of the same path is overwritten.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

// Each item is prefixed by its size in two little-endian bytes, e.g. a 300-byte item gets 0x2C
// then 0x01; items must stay under 65536 bytes, since higher bits of the size are lost.
std::string framed(const std::vector<std::string>& items)
{
    std::string out;
    for (const std::string& item : items) {
        out.push_back(static_cast<char>(item.size() & 0xFF));
        out.push_back(static_cast<char>(item.size() >> 8));
        out += item;
    }
    return out;
}

// Builds a synthetic MRZ with the given version and counts, then keeps exactly one transmit sector
// whatever the synthetic ping produced.
vhall_writer::mrz_datagram small(std::uint32_t version, std::size_t soundings, std::size_t extra, std::size_t samples)
{
    vhall_writer::synthetic_ping p;
    p.version = version;
    p.num_soundings = soundings;
    p.num_extra_detections = extra;
    p.samples_per_sounding = samples;
    p.ping_counter = 17;
    vhall_writer::mrz_datagram m = vhall_writer::synthetic_mrz(p);
    m.tx_sectors.resize(1);
    return m;
}

// Times are in nanoseconds, so kBase is a whole-second time on that scale.
constexpr std::int64_t kSecond = 1000000000LL;
constexpr std::int64_t kBase = 1700000000LL * kSecond; // 2023-11-14 22:13:20 UTC

vhall::dgm_header header(const char (&type)[5], std::int64_t t)
{
    return vhall_writer::make_header(type, t, 1, 2, 60);
}

// A fix with usable false is written with sensor status 2 instead of 1, which gives the
// interpolation a fix it must not use.
std::string fix(std::int64_t t, double lat, double lon, bool usable = true)
{
    vhall_writer::spo_fields f;
    f.sensor_status = usable ? 1 : 2;
    f.latitude_deg = lat;
    f.longitude_deg = lon;
    f.text = "$GPGGA,221320.00,5954.000,N,01042.000,E,4,12,0.6,1.2,M,40.1,M,1.0,0001*4B";
    return vhall_writer::write_spo(header("#SPO", t), f);
}

// A single-head ping yields one MRZ; a dual-head ping yields one MRZ per fan, with each fan's
// receiver index set to its fan index so the two heads can be told apart.
std::vector<std::string> pingHeads(std::int64_t t, std::uint16_t counter, bool dual, std::size_t soundings = 8)
{
    vhall_writer::synthetic_ping p;
    p.time_ns = t;
    p.ping_counter = counter;
    p.num_soundings = soundings;
    p.samples_per_sounding = 4;
    p.sounder_id = 60;
    std::vector<std::string> out;
    if (!dual) {
        out.push_back(vhall_writer::write_mrz(vhall_writer::synthetic_mrz(p)));
        return out;
    }
    p.num_rx_transducers = 2;
    for (auto head : vhall_writer::synthetic_dual_head(p)) {
        head.rx_transducer_index = head.fan_index;
        out.push_back(vhall_writer::write_mrz(head));
    }
    return out;
}

// Streams for the interpolation and the main object: a flags byte, then the
// framed datagrams.
void streams(const std::string& root)
{
    const std::string iip = vhall_writer::write_iip(header("#IIP", kBase),
                                                    "OSCV:Empty,ZQXV:Seaworthy-2.1,TRAI_HD2:X=1;Y=2,SERIALno:101,");
    vhall_writer::svp_fields svp;
    svp.samples = {{0.0f, 1480.0f, 8.0f, 34.0f}, {50.0f, 1478.5f, 7.0f, 34.5f}};
    const std::string svpDgm = vhall_writer::write_svp(header("#SVP", kBase), svp);
    const std::string iop = vhall_writer::write_iop(header("#IOP", kBase), "RUNTIME:x,");

    const std::string p1 = pingHeads(kBase + kSecond / 4, 1, false)[0];
    const std::string p2 = pingHeads(kBase + kSecond / 2, 2, false)[0];
    const auto dual = pingHeads(kBase + 3 * kSecond / 2, 3, true);
    const std::string big = pingHeads(kBase + 2 * kSecond + kSecond / 2, 4, false, 30)[0];

    // The plain stream: setup datagrams, a fix, two pings to place after it, an IOP in between,
    // and a later fix that releases them.
    const std::string single = framed({iip, svpDgm, fix(kBase, 59.90, 10.70), p1, p2, iop,
                                       fix(kBase + kSecond, 59.91, 10.71)});
    // The dual-head fans are split by an unusable fix, so both must wait for the usable fix one
    // second later.
    const std::string heads = framed({fix(kBase + kSecond, 59.91, 10.71), dual[0], fix(kBase + kSecond + kSecond / 4, 59.92, 10.72, false),
                                      dual[1], fix(kBase + 2 * kSecond, 59.93, 10.73)});
    // Longitude crosses from 179.99 to -179.99 between the fixes and p1 arrives twice, which
    // exercises the ±180° wrap and a repeated ping.
    const std::string wrap = framed({fix(kBase, 0.1, 179.99), p1, p1, p2, fix(kBase + kSecond, 0.2, -179.99)});
    // The later fixes come 20 and 21 seconds after the first, far past the queued pings.
    const std::string stale = framed({fix(kBase, 59.9, 10.7), p1, dual[0], fix(kBase + 20 * kSecond, 59.9, 10.7),
                                      fix(kBase + 21 * kSecond, 59.9, 10.7)});
    // Both targets take the same stream shape; the first byte is the flags byte, and each of these
    // four has bit 0 clear, so interpolation_fuzz leaves the datagrams' length fields as written.
    for (const char* target : {"interpolation_fuzz", "sequence_fuzz"}) {
        const std::string dir = root + "/" + target + "/";
        save(dir + "single_head", std::string(1, '\0') + single);
        save(dir + "dual_head", std::string(1, '\0') + heads);
        save(dir + "repeat_and_wrap", std::string(1, '\2') + wrap);
        save(dir + "stale", std::string(1, '\0') + stale);
    }
    // Through the joiner: a ping in partitions, stray and repeated ones, and
    // the same stream passed on directly.
    const auto parts = vhall_writer::split_partitions(big, 1500);
    // The partitions sit between two fixes, and parts[1] is sent again after the rest; this needs
    // the 1500-byte split to give at least two partitions.
    std::vector<std::string> joined = {fix(kBase + 2 * kSecond, 59.9, 10.7)};
    for (const std::string& part : parts) joined.push_back(part);
    joined.push_back(parts[1]);
    joined.push_back(fix(kBase + 3 * kSecond, 59.95, 10.75));
    save(root + "/sequence_fuzz/partitions", std::string(1, '\0') + framed(joined));
    save(root + "/sequence_fuzz/direct", std::string(1, '\1') + single);
}

// Items of the corridor target: a kind byte, then its bytes.
std::string item(char kind, const std::string& bytes)
{
    return std::string(1, kind) + bytes;
}

std::string settings(std::vector<std::int32_t> values)
{
    // Values are copied in host byte order, four bytes each, e.g. {0} becomes four zero bytes
    // after the kind byte 3.
    std::string out(values.size() * 4, '\0');
    std::memcpy(out.data(), values.data(), out.size());
    return item(3, out);
}

std::string clock(std::uint16_t seconds)
{
    // The two bytes of the seconds are copied in host byte order, e.g. 61 on a little-endian host
    // gives 0x3D 0x00.
    return item(6, std::string(reinterpret_cast<const char*>(&seconds), 2));
}

void corridor(const std::string& dir)
{
    // This IIP text lacks the SERIALno entry that the streams' IIP carries.
    const std::string iip = vhall_writer::write_iip(header("#IIP", kBase), "OSCV:Empty,ZQXV:Seaworthy-2.1,TRAI_HD2:X=1;Y=2,");
    save(dir + "xte_and_apb", framed({item(0, "$GPXTE,A,A,0.01,L,N*6F"), clock(6), item(1, iip),
                                      item(4, "$GPAPB,A,A,0.01,R,N,V,V,011,M,DEST,011,M,011,M"), clock(6),
                                      item(4, "$GPAPB,V,A,0.01,R,N,V,V,011,M,DEST,011,M,011,M")}));
    // The first settings item carries eleven values and the later one a single zero, with clock
    // steps of 61 seconds around each.
    save(dir + "settings_change", framed({settings({1, 2000, 1, 50, 80, 120, 65, 60, 0, 5, 4000}), clock(61),
                                          item(4, "$IIXTE,A,A,0.2,R,N"), clock(3), item(4, "$IIXTE,A,A,0.02,L,N"),
                                          settings({0}), clock(61), item(4, "$IIXTE,A,A,0.02,L,N")}));
    // Each item is a variant of the first seed's XTE sentence: a checksum of *00 in place of *6F,
    // no checksum, a non-numeric distance, an unexpected unit, no leading '$', and an IIP cut to
    // its first 30 bytes.
    save(dir + "bad_sentences", framed({item(0, "$GPXTE,A,A,0.01,L,N*00"), item(0, "$GPXTE,A,A,0.01,L,N"),
                                        item(4, "$GPXTE,A,A,x,L,N"), item(4, "$GPXTE,A,A,0.5,L,K"),
                                        item(0, "GPXTE,A,A,0.01,L,N*6F"), item(1, iip.substr(0, 30))}));
}

} // namespace

int main(int argc, char** argv)
{
    // Exactly one argument, the corpus root, is accepted; anything else exits with status 2 and
    // writes nothing.
    if (argc != 2) {
        std::cerr << "usage: fuzz_seeds <corpus folder>\n";
        return 2;
    }
    const std::string reader = std::string(argv[1]) + "/vhall_reader_fuzz/";
    const std::string joiner = std::string(argv[1]) + "/vhall_joiner_fuzz/";

    const std::string a = vhall_writer::write_mrz(small(0, 3, 0, 2));
    const std::string b = vhall_writer::write_mrz(small(1, 2, 1, 3));
    // The length fields are overridden with fixed values, the common part's with zero, so the
    // reader meets sizes the writer did not derive.
    vhall_writer::mrz_datagram odd = small(1, 2, 1, 1);
    odd.common_part_length = 0;
    odd.ping_info_length = 156;
    odd.tx_sector_length = 52;
    odd.rx_info_length = 34;
    odd.extra_detection_class_length = 6;
    odd.sounding_length = 122;
    const std::string c = vhall_writer::write_mrz(odd);
    vhall_writer::spo_fields spo;
    spo.latitude_deg = 59.9;
    spo.text = "$GPGGA,1";
    // The SPO keeps the default header and a short text, with only the latitude set.
    const std::string s = vhall_writer::write_spo(vhall_writer::make_header("#SPO"), spo);

    save(reader + "mrz_v0", a);
    save(reader + "mrz_v1_extra", b);
    save(reader + "mrz_odd_lengths", c);
    save(reader + "spo", s);

    // The pieces are cut from the whole datagrams above, into three and two partitions.
    auto pa = vhall_writer::split_into(a, 3);
    auto pb = vhall_writer::split_into(b, 2);
    auto pc = vhall_writer::split_into(c, 2);
    save(joiner + "whole", framed({a, s, b}));
    save(joiner + "three_partitions", framed({pa[0], pa[1], pa[2]}));
    save(joiner + "interleaved", framed({pb[0], s, pb[1], pc[0], pa[0], pc[1]}));
    // Partitions arrive out of order, and the second and third arrive twice.
    save(joiner + "out_of_order", framed({pa[1], pa[0], pa[2], pa[1], pa[2]}));

    // Ping conversion: single and dual head, fans in either order, fans left
    // waiting, partitions with a refused datagram between them.
    const std::string ping = std::string(argv[1]) + "/vhall_ping_fuzz/";
    // Each call builds one dual-head ping, so each counter gives a pair of fans.
    auto fans = [](std::uint16_t counter, std::size_t soundings) {
        vhall_writer::synthetic_ping p;
        p.ping_counter = counter;
        p.num_soundings = soundings;
        p.num_extra_detections = 1;
        p.samples_per_sounding = 2;
        std::vector<std::string> out;
        for (const auto& head : vhall_writer::synthetic_dual_head(p))
            out.push_back(vhall_writer::write_mrz(head));
        return out;
    };
    const auto d1 = fans(1, 4), d2 = fans(2, 2), d3 = fans(3, 6);
    std::string bad = pb[1];
    bad[22] = 0; // partition index 0
    save(ping + "single_head", framed({a, b, c, s}));
    save(ping + "dual_head", framed({d1[0], d1[1], d2[1], d2[0]}));
    // The second fans of pings 1 and 2 arrive only after all of ping 3, leaving two pings waiting
    // for their other fan.
    save(ping + "fans_waiting", framed({d1[0], d2[0], d3[0], d3[1], d1[1], d2[1]}));
    const auto p30 = vhall_writer::split_into(d3[0], 2), p31 = vhall_writer::split_into(d3[1], 3);
    // The altered partition lies between the two partitions of the first fan, and an SPO lies
    // between those of the second.
    save(ping + "partitions", framed({p30[0], bad, p30[1], p31[0], s, p31[1], p31[2], a}));

    // The stream seeds and the corridor seeds go to folders of their own under the same root.
    streams(argv[1]);
    corridor(std::string(argv[1]) + "/corridor_fuzz/");
    return 0;
}
