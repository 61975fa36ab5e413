/*
 * Checks the CVhallUtils accessors against datagrams built by vhall_writer, with every part length
 * and stride moved off its default so that a fixed offset would miss. Offsets are compared with
 * sums worked out by hand and with the fields vhall's reader decodes from the same bytes. Further
 * tests cover null and out-of-range input, every truncated prefix under ASan, time in double
 * precision, the type and length checks, and the single instance seen from several threads.
 */
#include "VHUtils/CVhallUtils.h"

#include "vhall/memstream.h"
#include "vhall/mrz.h"
#include "vhall_writer/vhall_writer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

namespace {

std::uint16_t u16(const char* p)
{
    // memcpy reads the two bytes at any alignment, in host byte order.
    std::uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
}

// A datagram with every part longer than its fields and non-default strides.
vhall_writer::mrz_datagram oddLengths()
{
    vhall_writer::synthetic_ping p;
    p.num_soundings = 5;
    p.num_extra_detections = 2;
    vhall_writer::mrz_datagram w = vhall_writer::synthetic_mrz(p);
    w.common_part_length = 16;
    w.ping_info_length = 160;
    w.tx_sector_length = 52;
    w.rx_info_length = 36;
    w.extra_detection_class_length = 8;
    // Adding this class to the one already present makes two classes, which adds 2 x 8 = 16 bytes
    // before the soundings.
    w.extra_detection_classes.push_back({9, 1}); // two classes
    w.sounding_length = 124;
    return w;
}

TEST(CVhallUtils, PartPointersFollowTheDatagramLengths)
{
    struct Case {
        const char* what;
        std::uint16_t common_part_length;
        std::size_t ping_info;   // expected offsets
        std::size_t tx_sectors;
        std::size_t rx_info;
        std::size_t soundings;
    } const cases[] = {
        // 24 + 16 = 40; + 160 = 200; + 3 x 52 = 356; + 36 + 2 x 8 = 408
        {"odd lengths", 16, 40, 200, 356, 408},
        // a common part of length 0 is the 12 bytes of its fields
        {"common part length 0", 0, 36, 196, 352, 404},
    };
    for (const Case& c : cases) {
        vhall_writer::mrz_datagram w = oddLengths();
        // Only the common part length differs between the cases; 0 counts as 12 instead of 16, so
        // every later offset moves back by 4.
        w.common_part_length = c.common_part_length;
        const std::string dgm = vhall_writer::write_mrz(w);
        const char* d = dgm.data();
        // Validity is asserted first, so the accessors only ever read counts from a datagram whose
        // layout is whole.
        ASSERT_TRUE(CVhallUtils::isMrzValid(d, dgm.size())) << c.what;
        EXPECT_EQ(CVhallUtils::getCommonPart(d), d + 24) << c.what;
        EXPECT_EQ(CVhallUtils::getPingInfo(d), d + c.ping_info) << c.what;
        EXPECT_EQ(CVhallUtils::getTxSectors(d), d + c.tx_sectors) << c.what;
        EXPECT_EQ(CVhallUtils::getRxInfo(d), d + c.rx_info) << c.what;
        EXPECT_EQ(CVhallUtils::getSoundings(d), d + c.soundings) << c.what;

        // The accessors land where the reader reads.
        morvik::imemstream in(d, dgm.size());
        const auto h = vhall::read_dgm_header(in);
        const auto m = vhall::read_mrz(in, h);
        const char* s = CVhallUtils::getSoundings(d);
        for (std::size_t i = 0; i < m.soundings.size(); ++i)
            EXPECT_EQ(u16(s + i * 124 + 118), m.soundings[i].si_num_samples);
        EXPECT_EQ(u16(CVhallUtils::getRxInfo(d) + 2), m.rx_info.num_soundings);
        EXPECT_EQ(u16(CVhallUtils::getCommonPart(d) + 2), m.common_part.ping_counter);
    }
}

TEST(CVhallUtils, NullAndOutOfRangeGiveNull)
{
    EXPECT_EQ(CVhallUtils::getCommonPart(nullptr), nullptr);
    EXPECT_EQ(CVhallUtils::getPingInfo(nullptr), nullptr);
    EXPECT_EQ(CVhallUtils::getTxSectors(nullptr), nullptr);
    EXPECT_EQ(CVhallUtils::getRxInfo(nullptr), nullptr);
    EXPECT_EQ(CVhallUtils::getSoundings(nullptr), nullptr);
    EXPECT_EQ(CVhallUtils::getDgmTimeNs(nullptr), 0);
    EXPECT_EQ(CVhallUtils::getDgmType(nullptr), "");

    // tx sectors that reach the length: no rx info, no soundings.
    vhall_writer::mrz_datagram w = oddLengths();
    std::string dgm = vhall_writer::write_mrz(w);
    const std::size_t ping_info = 40;
    // The count is chosen so that the sectors, starting at 200, run past the end; for a 500-byte
    // datagram it is 300 / 52 + 1 = 6, which would put rx info at 40 + 160 + 312 = 512.
    const std::uint16_t count = static_cast<std::uint16_t>((dgm.size() - 200) / 52 + 1);
    std::memcpy(&dgm[ping_info + 92], &count, 2);
    // The tx sectors still start before the length, so only the parts after them vanish.
    EXPECT_NE(CVhallUtils::getTxSectors(dgm.data()), nullptr);
    EXPECT_EQ(CVhallUtils::getRxInfo(dgm.data()), nullptr);
    EXPECT_EQ(CVhallUtils::getSoundings(dgm.data()), nullptr);
    EXPECT_FALSE(CVhallUtils::isMrzValid(dgm.data(), dgm.size()));
}

// Every prefix of a datagram, with its length field set to the bytes kept and
// held in a buffer of exactly that size: the accessors never read outside it
// (ASan watches) and never point at or beyond the length. The layout holds
// while the cut leaves the soundings whole (the seabed image is then read as
// far as it goes).
TEST(CVhallUtils, AccessorsStayWithinTheLength)
{
    const vhall_writer::mrz_datagram w = oddLengths();
    const std::string full = vhall_writer::write_mrz(w);
    std::size_t sampleBytes = 0;
    // Two bytes per sample, summed over the soundings and the extra detections.
    for (const auto* records : {&w.soundings, &w.extra_detections})
        for (const auto& s : *records)
            sampleBytes += 2 * s.samples.size();
    ASSERT_GT(sampleBytes, 0u);
    // Each prefix is copied into a vector of exactly n bytes with its length field set to n, so
    // any read past the end is an out-of-bounds access ASan reports.
    for (std::size_t n = 20; n <= full.size(); ++n) {
        std::vector<char> held(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(n));
        const std::uint32_t length = static_cast<std::uint32_t>(n);
        std::memcpy(held.data(), &length, 4);
        const char* d = held.data();
        for (const char* part : {CVhallUtils::getCommonPart(d), CVhallUtils::getPingInfo(d),
                                 CVhallUtils::getTxSectors(d), CVhallUtils::getRxInfo(d),
                                 CVhallUtils::getSoundings(d)})
            if (part) {
                EXPECT_LT(part, d + n);
            }
        // A prefix is valid exactly when no more than the sample bytes have been cut off, since
        // sample counts may reach past the trailing length.
        EXPECT_EQ(CVhallUtils::isMrzValid(d, n), n >= full.size() - sampleBytes) << n;
    }
}

TEST(CVhallUtils, TimeInDoublePrecision)
{
    struct Case {
        std::uint32_t seconds, nanoseconds;
        std::int64_t utils_ns, header_ns;
    } const cases[] = {
        {1600000000u, 123u, 1600000000000000000LL, 1600000000000000123LL},
        {1700000000u, 999999999u, 1700000001000000000LL, 1700000000999999999LL},
        {1u, 5u, 1000000005LL, 1000000005LL},
    };
    for (const Case& c : cases) {
        const std::string dgm = vhall_writer::write_datagram(
            vhall_writer::make_header("#SPO", std::int64_t(c.seconds) * 1000000000LL + c.nanoseconds), "");
        EXPECT_EQ(CVhallUtils::getDgmTimeNs(dgm.data()), c.utils_ns);
        morvik::imemstream in(dgm.data(), dgm.size());
        EXPECT_EQ(vhall::read_dgm_header(in).time_ns, c.header_ns);
    }
}

TEST(CVhallUtils, TypeAndLengthChecks)
{
    const std::string mrz = vhall_writer::write_mrz(oddLengths());
    EXPECT_EQ(CVhallUtils::getDgmType(mrz.data()), "#MRZ");
    struct TypeCase {
        std::string datagram, type;
        bool expected;
    } const types[] = {
        {mrz, "#MRZ", true},  {mrz, "#MR", false}, {mrz, "#MRZZ", false},
        {mrz, "#SPO", false}, {mrz.substr(0, 7), "#MRZ", false}, {mrz.substr(0, 8), "#MRZ", true},
    };
    for (const TypeCase& c : types)
        EXPECT_EQ(CVhallUtils::isDgmType(c.datagram, c.type), c.expected) << c.type << " " << c.datagram.size();

    EXPECT_TRUE(CVhallUtils::isDgmLengthValid(mrz.data(), mrz.size()));
    // One byte short moves the trailing read one byte earlier, so it no longer matches the leading
    // length.
    EXPECT_FALSE(CVhallUtils::isDgmLengthValid(mrz.data(), mrz.size() - 1));
    EXPECT_FALSE(CVhallUtils::isDgmLengthValid(mrz.data(), 0));
    EXPECT_FALSE(CVhallUtils::isDgmLengthValid(mrz.data(), 3)); // never a length from fewer than 4 bytes
    EXPECT_FALSE(CVhallUtils::isDgmLengthValid(nullptr, 8));
    const char four[4] = {4, 0, 0, 0};
    // In a 4-byte buffer the leading and trailing length fields are the same four bytes.
    EXPECT_TRUE(CVhallUtils::isDgmLengthValid(four, 4));
}

TEST(CVhallUtils, OneInstanceForAllThreads)
{
    std::vector<CVhallUtils*> seen(8);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < seen.size(); ++i)
        threads.emplace_back([&seen, i] { seen[i] = CVhallUtils::getInstance().get(); });
    for (auto& t : threads)
        t.join();
    for (CVhallUtils* p : seen)
        EXPECT_EQ(p, CVhallUtils::getInstance().get());
}

} // namespace
