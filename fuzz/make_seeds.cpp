// Writes the seed corpus: small valid datagrams and partition sequences.
//   vhall_fuzz_seeds <corpus folder>
//   (writes <folder>/vhall_reader_fuzz, <folder>/vhall_joiner_fuzz, <folder>/vhall_ping_fuzz)
#include "vhall_writer/vhall_writer.h"

#include <fstream>
#include <iostream>
#include <string>
#include <vector>

namespace {

void save(const std::string& path, const std::string& bytes)
{
    std::ofstream(path, std::ios::binary) << bytes;
}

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

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::cerr << "usage: vhall_fuzz_seeds <corpus folder>\n";
        return 2;
    }
    const std::string reader = std::string(argv[1]) + "/vhall_reader_fuzz/";
    const std::string joiner = std::string(argv[1]) + "/vhall_joiner_fuzz/";

    const std::string a = vhall_writer::write_mrz(small(0, 3, 0, 2));
    const std::string b = vhall_writer::write_mrz(small(1, 2, 1, 3));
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
    const std::string s = vhall_writer::write_spo(vhall_writer::make_header("#SPO"), spo);

    save(reader + "mrz_v0", a);
    save(reader + "mrz_v1_extra", b);
    save(reader + "mrz_odd_lengths", c);
    save(reader + "spo", s);

    auto pa = vhall_writer::split_into(a, 3);
    auto pb = vhall_writer::split_into(b, 2);
    auto pc = vhall_writer::split_into(c, 2);
    save(joiner + "whole", framed({a, s, b}));
    save(joiner + "three_partitions", framed({pa[0], pa[1], pa[2]}));
    save(joiner + "interleaved", framed({pb[0], s, pb[1], pc[0], pa[0], pc[1]}));
    save(joiner + "out_of_order", framed({pa[1], pa[0], pa[2], pa[1], pa[2]}));

    // Ping conversion: single and dual head, fans in either order, fans left
    // waiting, partitions with a refused datagram between them.
    const std::string ping = std::string(argv[1]) + "/vhall_ping_fuzz/";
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
    save(ping + "fans_waiting", framed({d1[0], d2[0], d3[0], d3[1], d1[1], d2[1]}));
    const auto p30 = vhall_writer::split_into(d3[0], 2), p31 = vhall_writer::split_into(d3[1], 3);
    save(ping + "partitions", framed({p30[0], bad, p30[1], p31[0], s, p31[1], p31[2], a}));
    return 0;
}
