// The partition split of the subscription sender: the worked sizes, every
// partition well formed (also at the sizes where cutting the record's own
// trailing length would break it), and the same bytes as the plain cut
// (every slice taken from the whole record, the trailing length included)
// wherever that cut is well formed.

#include "vuzoZER_RT/subscribe/DatagramSubscribe.h"

#include "vhall/le_bytes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <set>
#include <vector>

namespace {

constexpr int kSlice = CDatagramSubscribe::kPartitionBytes;

// A "#MRZ" of size bytes: header, partition {1, 1}, a byte pattern, trailer.
QByteArray record(int size) {
  QByteArray r(size, '\0');
  char* b = r.data();
  for (int i = 0; i < size; ++i) b[i] = static_cast<char>((i * 7 + 3) & 0xFF);
  vhall::le::put_u32(r.data(), static_cast<uint32_t>(size));
  std::memcpy(r.data() + 4, "#MRZ", 4);
  r[8] = 1;
  r[9] = 2;
  vhall::le::put_u16(r.data() + 10, 60);
  vhall::le::put_u32(r.data() + 12, 1700000000u);
  vhall::le::put_u32(r.data() + 16, 123456789u);
  vhall::le::put_u16(r.data() + 20, 1);
  vhall::le::put_u16(r.data() + 22, 1);
  vhall::le::put_u32(r.data() + size - 4, static_cast<uint32_t>(size));
  return r;
}

uint32_t u32At(const QByteArray& b, int offset) { return vhall::le::u32(b.constData() + offset); }
uint16_t u16At(const QByteArray& b, int offset) { return vhall::le::u16(b.constData() + offset); }

// The plain cut: n = size / 64020 rounded up, slices of the whole record; the
// last partition's last 4 bytes (the record's trailer) overwritten with its
// length; a first partition gets a trailing length appended.
QList<QByteArray> plainCut(const QByteArray& rec) {
  if (u32At(rec, 0) < static_cast<uint32_t>(kSlice)) return {rec};
  const int size = rec.size();
  const int n = (size + kSlice - 1) / kSlice;
  QList<QByteArray> parts;
  for (int k = 1; k <= n; ++k) {
    const QByteArray slice = rec.mid((k - 1) * kSlice, kSlice);
    QByteArray p = k == 1 ? slice : rec.left(20) + QByteArray(4, '\0') + slice;
    vhall::le::put_u16(p.data() + 20, static_cast<uint16_t>(n));
    vhall::le::put_u16(p.data() + 22, static_cast<uint16_t>(k));
    if (k == 1 || k < n) {
      const int len = p.size() + 4;
      vhall::le::put_u32(p.data(), static_cast<uint32_t>(len));
      char t[4];
      vhall::le::put_u32(t, static_cast<uint32_t>(len));
      p.append(t, 4);
    } else {
      vhall::le::put_u32(p.data(), static_cast<uint32_t>(p.size()));
      vhall::le::put_u32(p.data() + p.size() - 4, static_cast<uint32_t>(p.size()));
    }
    parts.append(p);
  }
  return parts;
}

// Every partition: length field and trailer equal its size, the header after
// the length unchanged, partition {n, k}, at most 64048 bytes; the record's
// bytes before its trailer come back when the partitions are joined.
void expectWellFormed(const QByteArray& rec, const QList<QByteArray>& parts) {
  const int n = parts.size();
  ASSERT_GE(n, 1);
  if (n == 1) {
    EXPECT_EQ(parts[0], rec);
    return;
  }
  QByteArray joined;
  for (int k = 1; k <= n; ++k) {
    const QByteArray& p = parts[k - 1];
    SCOPED_TRACE("partition " + std::to_string(k) + " of " + std::to_string(n));
    ASSERT_GE(p.size(), 28);
    EXPECT_LE(p.size(), 24 + kSlice + 4);
    EXPECT_EQ(u32At(p, 0), static_cast<uint32_t>(p.size()));
    EXPECT_EQ(u32At(p, p.size() - 4), static_cast<uint32_t>(p.size()));
    EXPECT_EQ(p.mid(4, 16), rec.mid(4, 16));
    EXPECT_EQ(u16At(p, 20), n);
    EXPECT_EQ(u16At(p, 22), k);
    joined += k == 1 ? p.left(p.size() - 4) : p.mid(24, p.size() - 28);
  }
  ASSERT_EQ(joined.size(), rec.size() - 4);
  // Length and partition fields of the first slice are the partition's own.
  EXPECT_EQ(joined.mid(4, 16), rec.mid(4, 16));
  EXPECT_EQ(joined.mid(24), rec.mid(24, rec.size() - 28));
}

TEST(SplitIntoPartitions, WorkedRecordOf150000Bytes) {
  const QByteArray rec = record(150000);
  const QList<QByteArray> parts = CDatagramSubscribe::splitIntoPartitions(rec);
  ASSERT_EQ(parts.size(), 3);
  EXPECT_EQ(parts[0].size(), 64024);
  EXPECT_EQ(parts[1].size(), 64048);
  EXPECT_EQ(parts[2].size(), 21984);
  for (int k = 0; k < 3; ++k) {
    EXPECT_EQ(u16At(parts[k], 20), 3);
    EXPECT_EQ(u16At(parts[k], 22), k + 1);
  }
  // Partition 2 starts with the record's first 20 bytes, length replaced.
  QByteArray head = rec.left(20);
  vhall::le::put_u32(head.data(), 64048);
  EXPECT_EQ(parts[1].left(20), head);
  // Raw slices: partition 2 carries record bytes 64020..128039.
  EXPECT_EQ(parts[1].mid(24, kSlice), rec.mid(kSlice, kSlice));
  EXPECT_EQ(parts[2].mid(24, 21956), rec.mid(2 * kSlice, 21956));
  expectWellFormed(rec, parts);
}

TEST(SplitIntoPartitions, EdgeSizesGiveWellFormedPartitions) {
  struct Case {
    int size;
    int partitions;
  };
  const Case cases[] = {
      {100, 1},           {64019, 1},         {64020, 1},         {64021, 1},
      {64022, 1},         {64023, 1},         {64024, 1},         {64025, 2},
      {2 * kSlice, 2},    {2 * kSlice + 1, 2}, {2 * kSlice + 2, 2}, {2 * kSlice + 3, 2},
      {2 * kSlice + 4, 2}, {2 * kSlice + 5, 3}, {3 * kSlice + 2, 3}, {1000000, 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("record of " + std::to_string(c.size) + " bytes");
    const QByteArray rec = record(c.size);
    const QList<QByteArray> parts = CDatagramSubscribe::splitIntoPartitions(rec);
    EXPECT_EQ(parts.size(), c.partitions);
    expectWellFormed(rec, parts);
  }
}

// The plain cut breaks where the record's trailing length would fall into
// the last slice only in part (size 1 to 3 bytes over a multiple of 64020),
// doubles it (exactly 64020) or leaves an empty last partition (4 bytes over).
// At every other size the split gives the same bytes.
TEST(SplitIntoPartitions, SameBytesAsThePlainCutWhereThatIsWellFormed) {
  std::set<int> sizes;
  for (int k = 1; k <= 6; ++k)
    for (int d = -8; d <= 8; ++d) sizes.insert(k * kSlice + d);
  std::mt19937 rng(4112);
  std::uniform_int_distribution<int> anySize(kSlice, 700000);
  for (int i = 0; i < 200; ++i) sizes.insert(anySize(rng));

  int same = 0, differing = 0;
  for (int size : sizes) {
    SCOPED_TRACE("record of " + std::to_string(size) + " bytes");
    const QByteArray rec = record(size);
    const QList<QByteArray> parts = CDatagramSubscribe::splitIntoPartitions(rec);
    expectWellFormed(rec, parts);
    const int over = size % kSlice;
    const bool plainIsBroken = size == kSlice || (over >= 1 && over <= 4);
    if (plainIsBroken) {
      ++differing;
      EXPECT_NE(parts, plainCut(rec));
    } else {
      ++same;
      EXPECT_EQ(parts, plainCut(rec));
    }
  }
  EXPECT_GT(same, 200);
  EXPECT_GE(differing, 5 + 5 * 4);  // 64020..64024, then 1..4 over each further multiple
}

}  // namespace
