/*
 * Tests morvik::imemstream and omemstream, stream classes laid over a caller's byte range without
 * copying it. The read tests cover positions after seeks from each origin, short reads at the end
 * and a null range. The write tests check that bytes land in the caller's buffer and that a write
 * past the end sets badbit instead of growing the range.
 */
#include "vhall/memstream.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(MemStream, ReadsInPlaceAndSeeksFromEachOrigin)
{
    const std::string bytes = "0123456789";
    morvik::imemstream in(bytes.data(), bytes.size());

    char buf[4] = {};
    in.read(buf, 3);
    EXPECT_EQ(std::string(buf, 3), "012");
    EXPECT_EQ(in.tellg(), 3);

    in.seekg(2, std::ios_base::cur);
    EXPECT_EQ(in.tellg(), 5);
    EXPECT_EQ(in.get(), '5');

    // Minus 2 from the end of 10 bytes is offset 8.
    in.seekg(-2, std::ios_base::end);
    EXPECT_EQ(in.tellg(), 8);
    EXPECT_EQ(in.get(), '8');

    in.seekg(1);
    EXPECT_EQ(in.tellg(), 1);
    EXPECT_EQ(in.membuf()->position(), bytes.data() + 1); // no copy

    // Outside the range: the seek fails and the stream reports it.
    in.seekg(11);
    EXPECT_TRUE(in.fail());
}

TEST(MemStream, ReadPastEndYieldsFewerBytesAndStaysAtEnd)
{
    const std::string bytes = "abcde";
    morvik::imemstream in(bytes.data(), bytes.size());
    in.seekg(3);
    char buf[8] = {};
    in.read(buf, 8);
    EXPECT_EQ(in.gcount(), 2);
    EXPECT_EQ(std::string(buf, 2), "de");
    EXPECT_TRUE(in.eof());
    in.clear();
    EXPECT_EQ(in.tellg(), 5);
}

TEST(MemStream, EmptyAndNullRanges)
{
    // A null pointer with a nonzero size is expected to yield nothing to read.
    morvik::imemstream in(static_cast<const char*>(nullptr), 10);
    char c;
    EXPECT_FALSE(in.read(&c, 1));
    EXPECT_EQ(in.gcount(), 0);
}

TEST(MemStream, WritesIntoCallerBytesAndNeverGrows)
{
    std::string target(6, '.');
    morvik::omemstream out(target.data(), target.size());
    out.write("ab", 2);
    EXPECT_EQ(out.tellp(), 2);
    out.seekp(4);
    out.write("XY", 2);
    EXPECT_EQ(target, "ab..XY");
    // Six bytes minus 5 puts the write position at 1, over the 'b'.
    out.seekp(-5, std::ios_base::end);
    out.write("1", 1);
    EXPECT_EQ(target, "a1..XY");
    out.seekp(5);
    out.write("QRS", 3); // only one byte left
    EXPECT_TRUE(out.bad());
    EXPECT_EQ(target, "a1..XQ");
}

} // namespace
