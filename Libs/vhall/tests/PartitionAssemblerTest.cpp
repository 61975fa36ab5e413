#include "vhall/memstream.h"
#include "vhall/mrz.h"
#include "vhall/partition_assembler.h"

#include "test_bytes.h"
#include "vhall_writer/vhall_writer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <chrono>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using vhall_test::Bytes;

// Feeds one received datagram to the assembler as the ping conversion does:
// header read first, the stream over the rest of the datagram.
bool feed(vhall::partition_assembler& a, const std::string& dgm)
{
    morvik::imemstream in(dgm.data(), dgm.size());
    const vhall::dgm_header h = vhall::read_dgm_header(in);
    return a.add(in, h);
}

std::string joined(const vhall::partition_assembler& a)
{
    return std::string(a.datagram().begin(), a.datagram().end());
}

std::string ping(std::uint16_t counter, std::size_t soundings = 40, std::uint8_t fan = 0)
{
    vhall_writer::synthetic_ping p;
    p.ping_counter = counter;
    p.num_soundings = soundings;
    p.num_extra_detections = 3;
    p.fan_index = fan;
    p.time_ns += counter * 1000000LL;
    return vhall_writer::write_mrz(vhall_writer::synthetic_mrz(p));
}

class PartitionAssembler : public ::testing::Test {
protected:
    PartitionAssembler()
    {
        assembler.set_log([this](const std::string& line) { log.push_back(line); });
    }
    vhall::partition_assembler assembler;
    std::vector<std::string> log;
};

TEST_F(PartitionAssembler, SinglePartitionCompletesByteForByte)
{
    const std::string whole = ping(1);
    EXPECT_TRUE(feed(assembler, whole));
    EXPECT_EQ(joined(assembler), whole);
    EXPECT_TRUE(log.empty());
}

// Three partitions laid by hand: each carries its own header, {3, k}, the
// same 12-byte common part and its slice of the body.
TEST_F(PartitionAssembler, ThreeHandLaidPartitionsJoin)
{
    const std::size_t slices[3] = {5, 7, 2};
    std::vector<std::string> parts;
    char fill = 'a';
    for (std::uint16_t k = 1; k <= 3; ++k) {
        const std::uint32_t length = std::uint32_t(20 + 4 + 12 + slices[k - 1] + 4);
        Bytes b(length);
        b.put<std::uint32_t>(0, length).text(4, "#MRZ").put<std::uint8_t>(8, k).put<std::uint16_t>(10, 7)
            .put<std::uint32_t>(12, 1000u + k).put<std::uint32_t>(16, k)
            .put<std::uint16_t>(20, 3).put<std::uint16_t>(22, k)
            .put<std::uint16_t>(24, 12).put<std::uint16_t>(26, 99).put<std::uint8_t>(35, 5);
        for (std::size_t i = 0; i < slices[k - 1]; ++i)
            b.put<char>(36 + i, fill++);
        b.put<std::uint32_t>(length - 4, length);
        parts.push_back(b.str());
    }
    EXPECT_FALSE(feed(assembler, parts[0]));
    EXPECT_FALSE(feed(assembler, parts[1]));
    ASSERT_TRUE(feed(assembler, parts[2]));

    const std::uint32_t length = 20 + 4 + 12 + 14 + 4;
    Bytes expected(length);
    // Header of the last partition with the joined length; partition {1, 1};
    // the common part; the slices in order; the trailer.
    expected.put<std::uint32_t>(0, length).text(4, "#MRZ").put<std::uint8_t>(8, 3).put<std::uint16_t>(10, 7)
        .put<std::uint32_t>(12, 1003u).put<std::uint32_t>(16, 3)
        .put<std::uint16_t>(20, 1).put<std::uint16_t>(22, 1)
        .put<std::uint16_t>(24, 12).put<std::uint16_t>(26, 99).put<std::uint8_t>(35, 5)
        .text(36, "abcdefghijklmn").put<std::uint32_t>(length - 4, length);
    EXPECT_EQ(joined(assembler), expected.str());
}

// A joined datagram that is taken stays as it was while the next datagrams
// of its source are joined (in storage of their own); one left in place is
// the storage the next one reuses.
TEST_F(PartitionAssembler, ATakenDatagramKeepsItsBytes)
{
    const std::string first = ping(1, 600), second = ping(2, 600);
    for (const std::string& part : vhall_writer::split_into(first, 3))
        feed(assembler, part);
    const QByteArray taken = assembler.take_datagram();
    EXPECT_EQ(std::string(taken.constData(), static_cast<std::size_t>(taken.size())), first);
    EXPECT_TRUE(assembler.datagram().isEmpty());
    EXPECT_TRUE(assembler.take_datagram().isEmpty()); // nothing joined since

    const auto parts = vhall_writer::split_into(second, 3);
    EXPECT_FALSE(feed(assembler, parts[0]));
    EXPECT_TRUE(assembler.take_datagram().isEmpty()); // not complete
    feed(assembler, parts[1]);
    ASSERT_TRUE(feed(assembler, parts[2]));
    EXPECT_EQ(joined(assembler), second);
    EXPECT_EQ(std::string(taken.constData(), static_cast<std::size_t>(taken.size())), first);
    EXPECT_NE(assembler.datagram().constData(), taken.constData());

    // Not taken: the third datagram is joined where the second was.
    const char* storage = assembler.datagram().constData();
    ASSERT_TRUE(feed(assembler, ping(3, 600)));
    EXPECT_EQ(assembler.datagram().constData(), storage);
    EXPECT_EQ(joined(assembler), ping(3, 600));
}

TEST_F(PartitionAssembler, SplitPingsJoinToTheWholeDatagram)
{
    struct Case {
        const char* what;
        std::size_t soundings;
        std::uint16_t common_part_length;
        std::size_t partitions; // 0: by the 64000-byte limit
    } const cases[] = {
        {"dual-head size, 64000-byte partitions", 600, 12, 0},
        {"two partitions", 40, 12, 2},
        {"longer common part", 40, 20, 3},
        {"common part length 0", 40, 0, 4},
        {"empty slices", 0, 12, 5},
        {"slices of odd lengths", 1201, 12, 7},
    };
    // Copied through the caches and around them alike.
    for (const bool streaming : {false, true})
    for (const Case& c : cases) {
        assembler.set_streaming_copy(streaming);
        vhall_writer::synthetic_ping p;
        p.num_soundings = c.soundings;
        p.samples_per_sounding = 40;
        vhall_writer::mrz_datagram w = vhall_writer::synthetic_mrz(p);
        w.common_part_length = c.common_part_length;
        const std::string whole = vhall_writer::write_mrz(w);
        const auto parts = c.partitions ? vhall_writer::split_into(whole, c.partitions)
                                        : vhall_writer::split_partitions(whole);
        if (!c.partitions) {
            EXPECT_GT(parts.size(), 1u) << c.what;
        }
        for (std::size_t k = 0; k < parts.size(); ++k)
            ASSERT_EQ(feed(assembler, parts[k]), k + 1 == parts.size()) << c.what << " partition " << k + 1;
        EXPECT_EQ(joined(assembler), whole) << c.what << (streaming ? ", around the caches" : "");
        EXPECT_EQ(vhall::check_mrz(assembler.datagram().data(), assembler.datagram().size()), nullptr);
    }
    EXPECT_TRUE(log.empty());
}

// Index 0 raises "Invalid multibeam partition"; an index above the partition
// count (a count of 0 included) is out of sequence: dropped with a log line,
// no error. Neither touches the buffer.
TEST_F(PartitionAssembler, InvalidPartitionIndexes)
{
    ASSERT_TRUE(feed(assembler, ping(1)));
    const std::string before = joined(assembler);
    struct Case {
        int num, index;
        bool raises;
    } const cases[] = {{2, 0, true}, {0, 0, true}, {2, 3, false}, {0, 1, false}};
    for (const Case& c : cases) {
        log.clear();
        std::string dgm = vhall_writer::split_into(ping(2), 2)[0];
        dgm[20] = char(c.num);
        dgm[22] = char(c.index);
        const std::string what = std::to_string(c.index) + " of " + std::to_string(c.num);
        if (c.raises) {
            try {
                feed(assembler, dgm);
                ADD_FAILURE() << what << " accepted";
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "Invalid multibeam partition") << what;
            }
            EXPECT_TRUE(log.empty()) << what;
        } else {
            EXPECT_FALSE(feed(assembler, dgm)) << what;
            ASSERT_EQ(log.size(), 1u) << what;
            EXPECT_EQ(log[0], "partition_assembler::add - WARNING : Dropped partition " + what +
                                  " of #MRZ ping 2: index above the partition count");
        }
        EXPECT_EQ(joined(assembler), before) << what;
    }
}

TEST_F(PartitionAssembler, OtherTypesAreNotJoined)
{
    ASSERT_TRUE(feed(assembler, ping(1)));
    const std::string before = joined(assembler);
    vhall_writer::spo_fields spo;
    EXPECT_FALSE(feed(assembler, vhall_writer::write_spo(vhall_writer::make_header("#SPO"), spo)));
    EXPECT_FALSE(feed(assembler, vhall_writer::write_datagram(vhall_writer::make_header("#XYZ"), "")));
    EXPECT_EQ(joined(assembler), before);
}

// A partition is taken only when it continues the datagram in hand; a stray
// one is dropped alone and the datagram in hand still completes.
TEST_F(PartitionAssembler, StrayPartitionsAreDroppedAloneAndTheJoinGoesOn)
{
    const std::string whole = ping(5);
    const auto a = vhall_writer::split_into(whole, 3);
    const auto b = vhall_writer::split_into(ping(6), 3);
    const auto two = vhall_writer::split_into(ping(5), 2);
    const auto mwc = [&] {
        auto parts = vhall_writer::split_into(ping(5), 3);
        for (auto& p : parts)
            p[6] = 'W', p[7] = 'C';
        return parts;
    }();
    std::string beyond = a[1];
    beyond[22] = 4;

    struct Case {
        const char* what;
        std::vector<std::string> sequence; // ends with the partition that completes ping 5
        std::string line;                  // the one warning
    } const cases[] = {
        {"another ping's partition in the middle", {a[0], a[1], b[1], a[2]},
         "Dropped partition 2 of 3 of #MRZ ping 6: partition 3 of 3 of #MRZ ping 5 expected"},
        {"a partition repeated", {a[0], a[1], a[1], a[2]},
         "Dropped partition 2 of 3 of #MRZ ping 5: partition 3 of 3 of #MRZ ping 5 expected"},
        {"another ping's last partition early", {a[0], b[2], a[1], a[2]},
         "Dropped partition 3 of 3 of #MRZ ping 6: partition 2 of 3 of #MRZ ping 5 expected"},
        {"own last partition early", {a[0], a[2], a[1], a[2]},
         "Dropped partition 3 of 3 of #MRZ ping 5: partition 2 of 3 of #MRZ ping 5 expected"},
        {"another partition count", {a[0], two[1], a[1], a[2]},
         "Dropped partition 2 of 2 of #MRZ ping 5: partition 2 of 3 of #MRZ ping 5 expected"},
        {"another type", {a[0], mwc[1], a[1], a[2]},
         "Dropped partition 2 of 3 of #MWC ping 5: no partition 1 before it"},
        {"an index above the partition count", {a[0], beyond, a[1], a[2]},
         "Dropped partition 4 of 3 of #MRZ ping 5: index above the partition count"},
        {"partition 2 without partition 1", {b[1], a[0], a[1], a[2]},
         "Dropped partition 2 of 3 of #MRZ ping 6: no partition 1 before it"},
    };
    for (const Case& c : cases) {
        vhall::partition_assembler fresh;
        std::vector<std::string> lines;
        fresh.set_log([&](const std::string& line) { lines.push_back(line); });
        for (std::size_t k = 0; k < c.sequence.size(); ++k)
            ASSERT_EQ(feed(fresh, c.sequence[k]), k + 1 == c.sequence.size()) << c.what << " step " << k;
        EXPECT_EQ(joined(fresh), whole) << c.what;
        EXPECT_EQ(lines, std::vector<std::string>{"partition_assembler::add - WARNING : " + c.line}) << c.what;
    }
}

// At most max_joins sources are joined at a time: a further one makes the
// oldest incomplete datagram give way, with a warning; the others complete.
TEST_F(PartitionAssembler, OldestJoinGivesWayBeyondTheSourceLimit)
{
    std::vector<std::string> whole;
    std::vector<std::vector<std::string>> parts;
    for (std::uint8_t fan = 0; fan <= vhall::partition_assembler::max_joins; ++fan) {
        whole.push_back(ping(9, 20, fan));
        parts.push_back(vhall_writer::split_into(whole.back(), 2));
    }
    for (const auto& p : parts)
        EXPECT_FALSE(feed(assembler, p[0]));
    EXPECT_EQ(log, std::vector<std::string>{"partition_assembler::add - WARNING : Dropped incomplete datagram #MRZ "
                                            "ping 9: 1 of 2 partitions received"});
    EXPECT_FALSE(feed(assembler, parts[0][1]));
    for (std::size_t k = 1; k < parts.size(); ++k) {
        ASSERT_TRUE(feed(assembler, parts[k][1])) << k;
        EXPECT_EQ(joined(assembler), whole[k]) << k;
    }
}

// A new partition 1 abandons an incomplete datagram: the sounder has gone on.
TEST_F(PartitionAssembler, NewDatagramAbandonsTheIncompleteOne)
{
    const auto a = vhall_writer::split_into(ping(5), 3);
    const std::string whole = ping(6);
    const auto b = vhall_writer::split_into(whole, 2);
    EXPECT_FALSE(feed(assembler, a[0]));
    EXPECT_FALSE(feed(assembler, a[1]));
    EXPECT_FALSE(feed(assembler, b[0]));
    EXPECT_TRUE(feed(assembler, b[1]));
    EXPECT_EQ(joined(assembler), whole);
    EXPECT_EQ(log, std::vector<std::string>{"partition_assembler::add - WARNING : Dropped incomplete datagram #MRZ "
                                            "ping 5: 2 of 3 partitions received"});
    // The rest of the abandoned datagram is stray.
    EXPECT_FALSE(feed(assembler, a[2]));
    EXPECT_EQ(log.size(), 2u);
}

// A source that floods stray partitions costs a few lines per window, and the
// datagram in hand still completes; the lines held back are counted later.
TEST_F(PartitionAssembler, WarningsAreRateLimited)
{
    assembler.set_log_limit(3, std::chrono::milliseconds(200));
    const std::string whole = ping(5);
    const auto a = vhall_writer::split_into(whole, 2);
    const std::string stray = vhall_writer::split_into(ping(6), 2)[1];
    EXPECT_FALSE(feed(assembler, a[0]));
    for (int i = 0; i < 1000; ++i)
        EXPECT_FALSE(feed(assembler, stray));
    EXPECT_EQ(log.size(), 3u);
    EXPECT_TRUE(feed(assembler, a[1]));
    EXPECT_EQ(joined(assembler), whole);

    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    EXPECT_FALSE(feed(assembler, stray));
    ASSERT_EQ(log.size(), 5u);
    EXPECT_EQ(log[3], "partition_assembler::add - WARNING : 997 further warnings not logged");
    EXPECT_EQ(log[4], "partition_assembler::add - WARNING : Dropped partition 2 of 2 of #MRZ ping 6: no partition 1 "
                      "before it");
}

TEST_F(PartitionAssembler, LengthsThatDoNotFitAreRefused)
{
    const auto parts = vhall_writer::split_into(ping(5), 2);
    EXPECT_FALSE(feed(assembler, parts[0]));

    struct Case {
        const char* what;
        std::string dgm;
    };
    std::string longer = parts[1];
    longer[0] = char(longer[0] + 1);
    std::string shorter = parts[1].substr(0, parts[1].size() - 1);
    std::string tiny = Bytes(30).put<std::uint32_t>(0, 30).text(4, "#MRZ").put<std::uint16_t>(20, 2)
                           .put<std::uint16_t>(22, 2).str();
    std::string wide_common = parts[1];
    wide_common[24] = char(0xFF), wide_common[25] = char(0xFF);
    const Case cases[] = {
        {"length above the bytes held", longer},
        {"bytes cut short", shorter},
        {"no room for the common part", tiny},
        {"common part beyond the datagram", wide_common},
    };
    for (const Case& c : cases)
        EXPECT_THROW(feed(assembler, c.dgm), std::runtime_error) << c.what;

    // Refused before the buffer changed: the datagram in progress completes.
    EXPECT_TRUE(feed(assembler, parts[1]));
    EXPECT_EQ(joined(assembler), ping(5));
    EXPECT_TRUE(log.empty());
}

// A bad "#MRZ" that the joiner refuses, arriving between the partitions of a
// good datagram, loses nothing of the good one.
TEST_F(PartitionAssembler, RefusedDatagramBetweenPartitionsKeepsTheJoin)
{
    const std::string whole = ping(7);
    const auto good = vhall_writer::split_into(whole, 3);
    const std::string other = vhall_writer::split_into(ping(8), 2)[1];

    std::string index_zero = other;
    index_zero[22] = 0;
    std::string cut = other.substr(0, other.size() - 3);
    std::string wide_common = other;
    wide_common[24] = char(0xFF), wide_common[25] = char(0xFF);
    struct Case {
        const char* what;
        std::string bad;
    } const cases[] = {
        {"partition index 0", index_zero},
        {"bytes cut short", cut},
        {"common part beyond the datagram", wide_common},
    };
    for (const Case& c : cases) {
        vhall::partition_assembler fresh;
        std::vector<std::string> lines;
        fresh.set_log([&](const std::string& line) { lines.push_back(line); });
        EXPECT_FALSE(feed(fresh, good[0])) << c.what;
        EXPECT_THROW(feed(fresh, c.bad), std::runtime_error) << c.what;
        EXPECT_FALSE(feed(fresh, good[1])) << c.what;
        EXPECT_THROW(feed(fresh, c.bad), std::runtime_error) << c.what;
        ASSERT_TRUE(feed(fresh, good[2])) << c.what;
        EXPECT_EQ(joined(fresh), whole) << c.what;
        EXPECT_TRUE(lines.empty()) << c.what;
    }
}

TEST_F(PartitionAssembler, ReservesOnlyWhatThePartitionsCanHold)
{
    // A small first partition that claims 65535 partitions.
    std::string first = vhall_writer::split_into(ping(5, 4), 1)[0];
    first[20] = char(0xFF), first[21] = char(0xFF);
    EXPECT_FALSE(feed(assembler, first));
    EXPECT_LE(static_cast<std::size_t>(assembler.datagram().capacity()), 65535u * first.size());
    EXPECT_LE(static_cast<std::size_t>(assembler.datagram().capacity()), 16u * 1024u * 1024u);
}

// A partition of `length` bytes, index/count as given, of ping 42 with a
// 12-byte common part.
std::string big_partition(std::uint16_t count, std::uint16_t index, std::uint32_t length)
{
    std::string dgm(length, '\0');
    std::memcpy(&dgm[0], &length, 4);
    std::memcpy(&dgm[4], "#MRZ", 4);
    const std::uint16_t fields[] = {count, index, 12, 42}; // {count, index}, common part length 12, ping 42
    std::memcpy(&dgm[20], fields, sizeof fields);
    std::memcpy(&dgm[length - 4], &length, 4);
    return dgm;
}

// A joined datagram far above any normal ping's size (here 2 x 9 MB) does not
// leave its storage behind: the next datagram starts in a buffer of its own size.
TEST_F(PartitionAssembler, StorageOfAnUnusuallyLargeDatagramIsGivenBack)
{
    EXPECT_FALSE(feed(assembler, big_partition(2, 1, 9000000)));
    ASSERT_TRUE(feed(assembler, big_partition(2, 2, 9000000)));
    ASSERT_GT(static_cast<std::size_t>(assembler.datagram().capacity()), 16u * 1024u * 1024u);

    const std::string whole = ping(5);
    ASSERT_TRUE(feed(assembler, whole));
    EXPECT_EQ(joined(assembler), whole);
    EXPECT_LE(static_cast<std::size_t>(assembler.datagram().capacity()), 16u * 1024u * 1024u);
}

// No joined datagram grows beyond the largest the processing takes in.
TEST_F(PartitionAssembler, JoinedDatagramsAreCapped)
{
    constexpr std::uint32_t nine_mb = 9000000;
    ASSERT_GT(4u * nine_mb, vhall::max_joined_length);
    for (std::uint16_t k = 1; k <= 3; ++k)
        EXPECT_FALSE(feed(assembler, big_partition(4, k, nine_mb)));
    EXPECT_THROW(feed(assembler, big_partition(4, 4, nine_mb)), std::runtime_error);
    EXPECT_LE(static_cast<std::uint64_t>(assembler.datagram().size()), vhall::max_joined_length);

    // The next datagram joins; one whole partition above the cap is refused
    // without touching the datagram in hand.
    const std::string whole = ping(5);
    const auto parts = vhall_writer::split_into(whole, 2);
    EXPECT_FALSE(feed(assembler, parts[0]));
    EXPECT_THROW(feed(assembler, big_partition(1, 1, vhall::max_joined_length + 1)), std::runtime_error);
    EXPECT_TRUE(feed(assembler, parts[1]));
    EXPECT_EQ(joined(assembler), whole);
    EXPECT_TRUE(log.empty());
}

TEST_F(PartitionAssembler, WorksOnAnySeekableStream)
{
    const std::string whole = ping(3);
    for (const std::string& part : vhall_writer::split_into(whole, 3)) {
        std::istringstream in(part);
        const vhall::dgm_header h = vhall::read_dgm_header(in);
        assembler.add(in, h);
    }
    EXPECT_EQ(joined(assembler), whole);
}

// Both heads of a dual-head ping, partitioned and interleaved per head as a
// sounder sends them, join and parse like the whole datagrams.
TEST_F(PartitionAssembler, DualHeadPingJoinsAndParses)
{
    vhall_writer::synthetic_ping p;
    p.num_soundings = 600;
    p.samples_per_sounding = 30;
    p.ping_counter = 321;
    for (const auto& head : vhall_writer::synthetic_dual_head(p)) {
        const std::string whole = vhall_writer::write_mrz(head);
        const auto parts = vhall_writer::split_partitions(whole);
        bool done = false;
        for (const auto& part : parts)
            done = feed(assembler, part);
        ASSERT_TRUE(done);
        morvik::imemstream in(assembler.datagram().data(), assembler.datagram().size());
        const auto h = vhall::read_dgm_header(in);
        const auto m = vhall::read_mrz(in, h);
        EXPECT_EQ(m.common_part.ping_counter, 321);
        EXPECT_EQ(m.common_part.fan_index, head.fan_index);
        EXPECT_EQ(m.common_part.num_rx_transducers, 2);
        EXPECT_EQ(m.soundings.size(), 600u);
        EXPECT_EQ(m.seabed_image_samples.size(), 600u * 30u);
    }
}


// The two heads of one ping share type, partition count and ping counter;
// interleaved partition by partition (head 1 p1, head 0 p1, head 1 p2,
// head 0 p2) each head joins on its own, byte for byte its whole datagram.
// Repeats and strays still drop alone, and a new partition 1 of one head
// abandons only that head's join.
TEST_F(PartitionAssembler, InterleavedHeadsJoinApart)
{
    vhall_writer::synthetic_ping p;
    p.ping_counter = 77;
    p.num_soundings = 40;
    const auto heads = vhall_writer::synthetic_dual_head(p);
    const std::string whole0 = vhall_writer::write_mrz(heads[0]);
    const std::string whole1 = vhall_writer::write_mrz(heads[1]);
    const auto h0 = vhall_writer::split_into(whole0, 2);
    const auto h1 = vhall_writer::split_into(whole1, 2);
    p.ping_counter = 78;
    const std::string whole_later0 = vhall_writer::write_mrz(vhall_writer::synthetic_dual_head(p)[0]);
    const auto later0 = vhall_writer::split_into(whole_later0, 2);

    struct Case {
        const char* what;
        std::vector<std::string> sequence;
        std::vector<std::string> completed; // in completion order
        std::size_t warnings;
    } const cases[] = {
        {"head 1 first", {h1[0], h0[0], h1[1], h0[1]}, {whole1, whole0}, 0},
        {"head 0 first", {h0[0], h1[0], h0[1], h1[1]}, {whole0, whole1}, 0},
        {"a repeated partition of the other head", {h1[0], h0[0], h0[0], h1[1], h1[1], h0[1]}, {whole1, whole0}, 2},
        {"a stray of another ping between", {h1[0], h0[0], later0[1], h1[1], h0[1]}, {whole1, whole0}, 1},
    };
    for (const Case& c : cases) {
        vhall::partition_assembler fresh;
        std::vector<std::string> lines;
        fresh.set_log([&](const std::string& line) { lines.push_back(line); });
        std::vector<std::string> completed;
        for (const std::string& part : c.sequence)
            if (feed(fresh, part))
                completed.push_back(joined(fresh));
        EXPECT_TRUE(completed == c.completed) << c.what;
        EXPECT_EQ(lines.size(), c.warnings) << c.what;
    }

    // The next ping of head 0 abandons head 0's incomplete join only.
    std::vector<std::string> lines;
    assembler.set_log([&](const std::string& line) { lines.push_back(line); });
    EXPECT_FALSE(feed(assembler, h1[0]));
    EXPECT_FALSE(feed(assembler, h0[0]));
    EXPECT_FALSE(feed(assembler, later0[0]));
    EXPECT_EQ(lines, std::vector<std::string>{"partition_assembler::add - WARNING : Dropped incomplete datagram #MRZ "
                                              "ping 77: 1 of 2 partitions received"});
    ASSERT_TRUE(feed(assembler, h1[1]));
    EXPECT_EQ(joined(assembler), whole1);
    ASSERT_TRUE(feed(assembler, later0[1]));
    EXPECT_EQ(joined(assembler), whole_later0);
}

} // namespace
