// Joining on the feed side: a partitioned dual-head ping reaches the depth
// computation whole, directly and through the interpolation; stray, repeated
// and damaged partitions; other types pass untouched.

#include "ChainTestSupport.h"

#include "../depths/TestProjection.h"

#include "vuzoZER_RT/chain/DatagramJoiner.h"

#include <gtest/gtest.h>

using namespace chain_test;

namespace {

// The main object with a look at every computed ping.
class CountingMain : public CPAVR_Main {
 public:
  CountingMain() : CPAVR_Main(QStringLiteral("PAVR_ZQ60_101")) {}
  int depthsReady() override {
    computed.push_back(beamCount);
    return CPAVR_Main::depthsReady();
  }
  std::vector<int> computed;  // beamCount of each computed ping
};

class JoinerTest : public ::testing::Test {
 protected:
  JoinerTest() {
    projection = makeTestProjection(tmp);
    main.setProjection(projection.get());
    module = new RecordingModule("m", journal);
    main.addProcessing(module);
    vhall_writer::synthetic_ping p;
    p.time_ns = 5 * kSecond;
    p.ping_counter = 31;
    p.num_soundings = 600;
    for (const auto& head : vhall_writer::synthetic_dual_head(p)) heads.push_back(vhall_writer::write_mrz(head));
  }
  // Offers one datagram; hands on what the joiner lets through.
  void offer(const std::string& dgm) {
    const char* whole = nullptr;
    size_t length = 0;
    if (joiner.join(dgm.data(), dgm.size(), whole, length)) {
      passed.emplace_back(whole, length);
      main.handleDatagram(whole, static_cast<int>(length));
    }
  }
  void offerPartitions(const std::string& whole) {
    for (const std::string& part : vhall_writer::split_partitions(whole)) offer(part);
  }

  TempFolder tmp;
  std::unique_ptr<CProjection> projection;
  Journal journal;
  CountingMain main;
  RecordingModule* module;
  CDatagramJoiner joiner;
  std::vector<std::string> heads;
  std::vector<std::string> passed;
};

TEST_F(JoinerTest, PartitionedDualHeadPingIsComputedWhole) {
  main.mrzDirect = true;
  ASSERT_GT(heads[0].size(), 64000u);  // more than one partition per head
  ASSERT_GE(vhall_writer::split_partitions(heads[0]).size(), 2u);
  offerPartitions(heads[0]);
  offerPartitions(heads[1]);
  ASSERT_EQ(passed.size(), 2u);
  EXPECT_EQ(passed[0], heads[0]);  // byte for byte the whole datagram
  EXPECT_EQ(passed[1], heads[1]);
  EXPECT_EQ(main.computed, (std::vector<int>{600, 600}));
  ASSERT_EQ(module->pings.size(), 2u);
  EXPECT_EQ(module->pings[0].length, static_cast<int>(heads[0].size()));
  EXPECT_EQ(main.lastPingCounter, 31);
  EXPECT_EQ(main.dualHeadPing, 1);
}

// The two heads interleaved partition by partition (head 1 p1, head 0 p1,
// head 1 p2, head 0 p2): each reaches the depth computation whole.
TEST_F(JoinerTest, InterleavedHeadsAreJoinedApart) {
  main.mrzDirect = true;
  const auto parts0 = vhall_writer::split_into(heads[0], 2);
  const auto parts1 = vhall_writer::split_into(heads[1], 2);
  offer(parts1[0]);
  offer(parts0[0]);
  offer(parts1[1]);
  offer(parts0[1]);
  ASSERT_EQ(passed.size(), 2u);
  EXPECT_EQ(passed[0], heads[1]);
  EXPECT_EQ(passed[1], heads[0]);
  EXPECT_EQ(main.computed, (std::vector<int>{600, 600}));
}

TEST_F(JoinerTest, PartitionedDualHeadPingIsInterpolatedWhole) {
  offer(spo(4 * kSecond, 10.0, 20.0));
  offerPartitions(heads[0]);
  offerPartitions(heads[1]);
  EXPECT_TRUE(main.computed.empty());
  offer(spo(6 * kSecond, 11.0, 22.0));
  EXPECT_EQ(main.computed, (std::vector<int>{600, 600}));
  ASSERT_EQ(module->pings.size(), 2u);
  for (const auto& p : module->pings) {
    EXPECT_DOUBLE_EQ(p.latitude, 10.5);
    EXPECT_DOUBLE_EQ(p.longitude, 21.0);
    EXPECT_EQ(p.latLongInfo, 2);
  }
  EXPECT_DOUBLE_EQ(main.pingLatitude, 10.5);  // the depth computation used it
}

TEST_F(JoinerTest, StrayRepeatedAndDamagedPartitions) {
  main.mrzDirect = true;
  LogCapture log("CDatagramJoiner");
  const auto parts = vhall_writer::split_into(heads[0], 3);
  ASSERT_EQ(parts.size(), 3u);
  offer(parts[1]);  // no partition 1 before it: dropped
  EXPECT_TRUE(passed.empty());
  // A damaged partition between two good ones is refused; the join goes on.
  offer(parts[0]);
  std::string damaged = parts[1];
  vhall::le::put_u32(&damaged[0], static_cast<uint32_t>(damaged.size() + 8));
  offer(damaged);
  for (size_t i = 1; i < parts.size(); ++i) offer(parts[i]);
  ASSERT_EQ(passed.size(), 1u);
  EXPECT_EQ(passed[0], heads[0]);
  EXPECT_EQ(joiner.refused(), 1u);
  // A repeated partition is dropped alone: the datagram in hand still joins whole.
  offer(parts[0]);
  offer(parts[1]);
  offer(parts[1]);
  for (size_t i = 2; i < parts.size(); ++i) offer(parts[i]);
  ASSERT_EQ(passed.size(), 2u);
  EXPECT_EQ(passed[1], heads[0]);
  EXPECT_EQ(main.computed, (std::vector<int>{600, 600}));
  EXPECT_GE(log.count(log4cplus::WARN_LOG_LEVEL, "Dropped partition"), 2);
  EXPECT_EQ(log.count(log4cplus::WARN_LOG_LEVEL, "refused"), 1);
}

TEST_F(JoinerTest, OtherTypesPassUntouchedAndWaterColumnJoinsApart) {
  main.mrzDirect = true;
  const std::string fix = spo(4 * kSecond, 10.0, 20.0);
  const char* whole = nullptr;
  size_t length = 0;
  ASSERT_TRUE(joiner.join(fix.data(), fix.size(), whole, length));
  EXPECT_EQ(whole, fix.data());
  EXPECT_EQ(length, fix.size());

  // "#MWC" partitions interleaved with those of a ping: both join.
  std::string mwc = vhall_writer::write_datagram(header("#MWC", 5 * kSecond), std::string(120000, '\x05'));
  vhall::le::put_u16(&mwc[20], 1);  // partition {1, 1}
  vhall::le::put_u16(&mwc[22], 1);
  vhall::le::put_u16(&mwc[24], 12);  // common part
  const auto waterColumn = vhall_writer::split_partitions(mwc);
  const auto ping = vhall_writer::split_partitions(heads[0]);
  ASSERT_GE(waterColumn.size(), 2u);
  for (size_t i = 0; i < std::max(waterColumn.size(), ping.size()); ++i) {
    if (i < waterColumn.size()) offer(waterColumn[i]);
    if (i < ping.size()) offer(ping[i]);
  }
  ASSERT_EQ(passed.size(), 2u);
  EXPECT_EQ(module->types.size(), 2u);
  EXPECT_TRUE((passed[0] == mwc && passed[1] == heads[0]) || (passed[1] == mwc && passed[0] == heads[0]));
}

}  // namespace
