/*
 * Tests the 20-byte datagram header reader and writer, the partition pair that follows the header,
 * the four-byte type code, and DatagramType on a QByteArray. Each test lays out its bytes with the
 * Bytes helper at fixed offsets. It then reads them back through morvik::imemstream, or writes
 * through an std::ostringstream or omemstream and compares byte for byte. The header carries its
 * time as one signed nanosecond count, which the wire splits into unsigned seconds and
 * nanoseconds. Both directions of that split are checked, as is the truncation of fields wider
 * than their wire slots.
 */
#include "vhall/DatagramType.h"
#include "vhall/dgm_header.h"
#include "vhall/memstream.h"

#include "test_bytes.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>

namespace {

using vhall_test::Bytes;

TEST(DgmHeader, ReadsTheWireLayout)
{
    // Offsets 0, 4, 8, 9, 10, 12 and 16 hold length, type, version, system id, sounder id, seconds
    // and nanoseconds, and together they fill the 20 bytes.
    Bytes b(20);
    b.put<std::uint32_t>(0, 0x01020304u)
        .text(4, "#MRZ")
        .put<std::uint8_t>(8, 1)
        .put<std::uint8_t>(9, 40)
        .put<std::uint16_t>(10, 0xABCD)
        .put<std::uint32_t>(12, 4000000000u)
        .put<std::uint32_t>(16, 999999999u);
    morvik::imemstream in(b.str().data(), b.size());
    const vhall::dgm_header h = vhall::read_dgm_header(in);

    EXPECT_EQ(h.length, 0x01020304u);
    EXPECT_EQ(h.type, vhall::dgm_type_code("#MRZ"));
    EXPECT_EQ(h.version, 1u);
    EXPECT_EQ(h.system_id, 40u);
    EXPECT_EQ(h.sounder_id, 0xABCDu);
    // Both wire values are unsigned: seconds beyond INT32_MAX stay positive.
    EXPECT_EQ(h.time_ns, 4000000000LL * 1000000000LL + 999999999LL);
    // The reader takes exactly the 20 header bytes and leaves the partition that would follow
    // unread.
    EXPECT_EQ(in.tellg(), 20);

    // Written back byte for byte.
    std::string out(20, '\0');
    // omemstream writes into out's own bytes, so out holds the result as soon as write_dgm_header
    // returns.
    morvik::omemstream os(out.data(), out.size());
    vhall::write_dgm_header(os, h);
    EXPECT_EQ(out, b.str());
}

TEST(DgmHeader, WriterKeepsLowBitsAndTruncatesTime)
{
    // Worked negative case: -1500000000 ns divides to -1 s, stored as 0xFFFFFFFF, with remainder
    // -500000000 stored as its uint32 bit pattern.
    struct Case {
        std::int64_t time_ns;
        std::uint32_t seconds;
        std::uint32_t nanoseconds;
    } const cases[] = {
        {1600000000LL * 1000000000LL + 123, 1600000000u, 123u},
        {0, 0, 0},
        // Truncating division: the remainder keeps the sign of time_ns.
        {-1500000000LL, static_cast<std::uint32_t>(-1), static_cast<std::uint32_t>(-500000000)},
    };
    for (const Case& c : cases) {
        vhall::dgm_header h;
        h.length = 0x1'0000'0028ull; // only the low 32 bits are written
        h.type = vhall::dgm_type_code("#SPO");
        // 0x102, 0x1FF and 0x12345 overflow their one-byte, one-byte and two-byte wire fields, so
        // the expected bytes keep only 0x02, 0xFF and 0x2345.
        h.version = 0x102;
        h.system_id = 0x1FF;
        h.sounder_id = 0x12345;
        h.time_ns = c.time_ns;
        std::ostringstream os;
        vhall::write_dgm_header(os, h);
        const Bytes expected = Bytes(20)
                                   .put<std::uint32_t>(0, 0x28)
                                   .text(4, "#SPO")
                                   .put<std::uint8_t>(8, 0x02)
                                   .put<std::uint8_t>(9, 0xFF)
                                   .put<std::uint16_t>(10, 0x2345)
                                   .put<std::uint32_t>(12, c.seconds)
                                   .put<std::uint32_t>(16, c.nanoseconds);
        // Streaming c.time_ns names the failing case in the test output.
        EXPECT_EQ(os.str(), expected.str()) << c.time_ns;
    }
}

TEST(DgmHeader, ShortStreamFailsLikeEndOfFile)
{
    // Six bytes cover the length and half the type; the read fails, but the length and the two
    // type bytes present are kept, and the time stays 0.
    const Bytes b = Bytes(6).put<std::uint32_t>(0, 99).text(4, "#S");
    morvik::imemstream in(b.str().data(), b.size());
    const vhall::dgm_header h = vhall::read_dgm_header(in);
    EXPECT_TRUE(in.fail());
    EXPECT_EQ(h.length, 99u);
    EXPECT_EQ(h.type, vhall::dgm_type_code('#', 'S', 0, 0));
    EXPECT_EQ(h.time_ns, 0);
}

TEST(DgmHeader, TypeCodeComparesFourBytesAndOrdersAsKey)
{
    // from() takes a string of any length: three characters give a different code, and five keep
    // only the first four.
    EXPECT_EQ(vhall::dgm_type_code("#MRZ"), vhall::dgm_type_code::from("#MRZ"));
    EXPECT_NE(vhall::dgm_type_code("#MRZ"), vhall::dgm_type_code::from("#MR"));
    EXPECT_EQ(vhall::dgm_type_code::from("#MRZX"), vhall::dgm_type_code("#MRZ"));
    // The map iterates in key order, and the expected order matches comparing the four bytes as
    // text.
    std::map<vhall::dgm_type_code, int> m{{"#SPO", 1}, {"#MRZ", 2}, {"#IIP", 3}};
    std::string order;
    for (const auto& [k, v] : m)
        order += k.str();
    EXPECT_EQ(order, "#IIP#MRZ#SPO");

    EXPECT_TRUE(vhall::is_partitioned_type("#MRZ"));
    EXPECT_TRUE(vhall::is_partitioned_type("#MWC"));
    EXPECT_FALSE(vhall::is_partitioned_type("#SPO"));
    // The check is case sensitive: lower-case letters are not a partitioned type.
    EXPECT_FALSE(vhall::is_partitioned_type("#mrz"));
}

TEST(DgmHeader, PartitionRoundTrip)
{
    // Two uint16 values, partition count then index; the writer emits exactly the four bytes read.
    std::string raw = Bytes(4).put<std::uint16_t>(0, 3).put<std::uint16_t>(2, 2).str();
    morvik::imemstream in(raw.data(), raw.size());
    const vhall::partition p = vhall::read_partition(in);
    EXPECT_EQ(p.num_partitions, 3);
    EXPECT_EQ(p.partition_index, 2);
    std::ostringstream os;
    vhall::write_partition(os, p);
    EXPECT_EQ(os.str(), raw);
}

TEST(DgmHeader, DatagramTypeOfByteArray)
{
    const Bytes b = Bytes(24).put<std::uint32_t>(0, 24).text(4, "#SVP");
    // DatagramType takes the type from bytes 4..7, so 8 bytes suffice, while 7 bytes or none give
    // an empty QString.
    EXPECT_EQ(DatagramType(QByteArray(b.str().data(), int(b.size()))), QString("#SVP"));
    EXPECT_EQ(DatagramType(QByteArray(b.str().data(), 8)), QString("#SVP"));
    EXPECT_TRUE(DatagramType(QByteArray(b.str().data(), 7)).isEmpty());
    EXPECT_TRUE(DatagramType(QByteArray()).isEmpty());
}

} // namespace
