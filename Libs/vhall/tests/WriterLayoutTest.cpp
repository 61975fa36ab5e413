// The datagram writer is a test tool for the whole system: check the fixed
// offsets other modules read from its sensor datagrams, and its partitions.
#include "vhall_writer/vhall_writer.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// Reads a T from raw bytes at any offset in host byte order; memcpy avoids an unaligned access
// into the string.
template <typename T>
T at(const std::string& s, std::size_t offset)
{
    T v;
    std::memcpy(&v, s.data() + offset, sizeof v);
    return v;
}

// A datagram starts and ends with its total length as four bytes, with the four-character type
// right after the leading length.
void expectFraming(const std::string& dgm, const char* type)
{
    // The minimum of 24 is a 20-byte header plus the trailing length; the ASSERT stops the
    // function before the reads below.
    ASSERT_GE(dgm.size(), 24u);
    EXPECT_EQ(at<std::uint32_t>(dgm, 0), dgm.size());
    EXPECT_EQ(at<std::uint32_t>(dgm, dgm.size() - 4), dgm.size());
    EXPECT_EQ(dgm.substr(4, 4), type);
}

TEST(WriterLayout, SensorDatagrams)
{
    // The time splits into 1700000000 seconds at offset 12 and 5 nanoseconds at offset 16.
    const auto header = vhall_writer::make_header("#XXX", 1700000000LL * 1000000000LL + 5, 1, 40, 101);

    vhall_writer::spo_fields spo;
    spo.sensor_status = 0x0003;
    spo.latitude_deg = 59.25;
    spo.longitude_deg = -10.5;
    spo.text = "$GPGGA";
    const std::string s = vhall_writer::write_spo(header, spo);
    expectFraming(s, "#SPO");
    EXPECT_EQ(at<std::uint32_t>(s, 12), 1700000000u);
    EXPECT_EQ(at<std::uint32_t>(s, 16), 5u);
    EXPECT_EQ(at<std::uint16_t>(s, 24), 0x0003);
    EXPECT_EQ(at<double>(s, 40), 59.25);
    EXPECT_EQ(at<double>(s, 48), -10.5);
    // 68 fixed bytes, the 6-character text, then the 4-byte trailing length.
    EXPECT_EQ(s.size(), 68u + 6u + 4u);
    EXPECT_EQ(s.substr(68, 6), "$GPGGA");

    vhall_writer::svp_fields svp;
    svp.samples = {{1.0f, 1490.0f, 0, 0}, {2.0f, 1491.5f, 0, 0}};
    const std::string v = vhall_writer::write_svp(header, svp);
    expectFraming(v, "#SVP");
    EXPECT_EQ(at<std::uint16_t>(v, 22), 2);
    EXPECT_EQ(at<float>(v, 48 + 20 + 0), 2.0f);
    EXPECT_EQ(at<float>(v, 48 + 20 + 4), 1491.5f);
    // A 48-byte start, then 20 bytes per sample, so the second sample begins at 48 + 20.
    EXPECT_EQ(v.size(), 48u + 2 * 20u + 4u);

    for (const auto& [dgm, type] : {std::pair{vhall_writer::write_iip(header, "ABC:1,"), "#IIP"},
                                    std::pair{vhall_writer::write_iop(header, "ABC:1,"), "#IOP"}}) {
        expectFraming(dgm, type);
        // The text runs from offset 26 up to the trailing length: size minus 26 minus 4.
        EXPECT_EQ(dgm.substr(26, dgm.size() - 30), "ABC:1,");
    }

    const std::string x = vhall_writer::write_datagram(header, "body");
    expectFraming(x, "#XXX");
    EXPECT_EQ(x.substr(20, 4), "body");
}

TEST(WriterLayout, PartitionsStayWithinTheLimit)
{
    vhall_writer::synthetic_ping p;
    p.num_soundings = 600;
    p.samples_per_sounding = 60;
    const std::string whole = vhall_writer::write_mrz(vhall_writer::synthetic_mrz(p));
    const auto parts = vhall_writer::split_partitions(whole);
    // Each partition repeats 40 bytes (20 header, 4 partition, 12 common, 4 trailing), leaving
    // 63960 of body under 64000; for example, a body of 130000 needs (130000 + 63959) / 63960 = 3
    // partitions.
    ASSERT_EQ(parts.size(), (whole.size() - 40 + 63960 - 1) / 63960);
    std::size_t body = 0;
    for (std::size_t k = 0; k < parts.size(); ++k) {
        expectFraming(parts[k], "#MRZ");
        EXPECT_LE(parts[k].size(), 64000u);
        // The partition count sits at 20 and the 1-based index at 22.
        EXPECT_EQ(at<std::uint16_t>(parts[k], 20), parts.size());
        EXPECT_EQ(at<std::uint16_t>(parts[k], 22), k + 1);
        EXPECT_EQ(parts[k].substr(24, 12), whole.substr(24, 12)); // copy of the common part
        body += parts[k].size() - 40;
    }
    EXPECT_EQ(body, whole.size() - 40);
}

} // namespace
