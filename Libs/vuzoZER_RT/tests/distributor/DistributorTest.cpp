// The distributor on the feed thread's side: the kept datagrams and their
// ageing, the pairing of dual-head fans, the depth sentences with their
// timing, the XYZ record, and the "#MND" status record built from what is
// kept. Each suite runs in a network namespace of its own (DistributorRuns).

#include "DistributorRig.h"

#include "vuzoZER_RT/distributor/StatusRecord.h"

#include <SurveyDb/StringHelpers.h>
#include <SurveyDbFixture.h>

#include "../depths/TestProjection.h"

#include <netpeers/netpeers.h>

#include <QDateTime>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cmath>
#include <optional>
#include <regex>
#include <thread>

using namespace distributor_test;
using namespace std::chrono_literals;

namespace {

constexpr int64_t kT0 = 1700000000000LL;  // ms

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// ---- kept datagrams

class Buffer : public ::testing::Test {
 protected:
  void SetUp() override { DIST_NETNS_ONLY(); }
};

TEST_F(Buffer, OneDatagramPerTypeAndTheStoreRules) {
  Rig rig;
  rig.d->fakeNowMs = kT0;
  rig.deliver(datagram("#SCL", 100, 'a'));
  rig.d->fakeNowMs = kT0 + 1;
  rig.deliver(datagram("#SCL", 100, 'b'));
  rig.deliver(datagram("#IOP", 50));
  rig.deliver(datagram("#XXX", 50));  // relayed, never kept
  rig.deliver(datagram("#MST", 50));  // not kept
  rig.deliver(svp({{0, 1500}}, kBaseTime));
  rig.deliver(datagram("#SVP", 70000 - 24));  // 70,000 bytes: kept although too big to send
  EXPECT_EQ(sorted(rig.kept()), (std::vector<std::string>{"#IOP", "#SCL", "#SVP"}));
  EXPECT_EQ(rig.keptOf("#SCL")[20], 'b');
  EXPECT_EQ(rig.keptOf("#SVP").size(), 70000u);

  // "#SPO": only a usable fix (bit 0 of byte 24) replaces the kept one.
  const std::string usable = withByte(datagram("#SPO", 60, 'u'), 24, 0x01);
  const std::string unusable = withByte(datagram("#SPO", 60, 'n'), 24, 0x02);
  rig.deliver(usable);
  rig.deliver(unusable);
  EXPECT_EQ(rig.keptOf("#SPO"), usable);

  // "#TVM": one whole copy per set bit of byte 30, when bit 0 of byte 23 is set.
  std::string tvm = withByte(withByte(datagram("#TVM", 40, 't'), 23, 0x01), 30, 0x45);  // bits 0, 2, 6
  rig.deliver(tvm);
  rig.deliver(withByte(withByte(datagram("#TVM", 40, 's'), 23, 0x00), 30, 0x7F));  // not kept at all
  for (const char* t : {"#TV0", "#TV2", "#TV6"}) {
    std::string expected = tvm;
    expected[7] = t[3];
    EXPECT_EQ(rig.keptOf(t), expected) << t;
  }
  for (const char* t : {"#TVM", "#TV1", "#TV3"}) EXPECT_TRUE(rig.keptOf(t).empty()) << t;
}

TEST_F(Buffer, RemoveAndStoreAreOneLockedStep) {
  Rig rig;
  const std::string first = withByte(datagram("#SPO", 60, 'a'), 24, 1);
  rig.deliver(first);
  // The lock is busy for longer than one try but shorter than two, counted
  // from the start of the store (not from whenever this thread runs again on
  // a busy machine): a store that tried remove and store apart would keep a
  // second "#SPO".
  using Clock = std::chrono::steady_clock;
  std::atomic<bool> held{false};
  std::atomic<Clock::rep> storeBegan{0};
  std::thread holder([&] {
    rig.d->bufferMutex.lock();
    held = true;
    while (storeBegan.load() == 0) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_until(Clock::time_point(Clock::duration(storeBegan.load())) + 150ms);
    rig.d->bufferMutex.unlock();
  });
  ASSERT_TRUE(waitUntil([&] { return held.load(); }));
  QtMessages messages;
  const std::string second = withByte(datagram("#SPO", 60, 'b'), 24, 1);
  storeBegan = Clock::now().time_since_epoch().count();
  rig.deliver(second);
  holder.join();
  EXPECT_EQ(rig.kept(), std::vector<std::string>{"#SPO"});
  EXPECT_EQ(rig.keptOf("#SPO"), first);
  EXPECT_EQ(messages.count("CDataDistributor::storeSensorDatagram(): buffer busy, #SPO not kept"), 1);
}

TEST_F(Buffer, AgeingRemovesOneEntryPerTickOldestFirst) {
  Rig rig;
  rig.d->fakeNowMs = kT0;
  rig.deliver(mrz(Ping{}));
  rig.d->fakeNowMs = kT0 + 14000;
  rig.deliver(datagram("#SCL", 100));
  rig.deliver(datagram("#IIP", 100));
  rig.d->fakeNowMs = kT0 + 25000;  // "#MRZ" 25 s, "#SCL" 11 s old
  rig.d->cleanBufferNewFmt();
  EXPECT_EQ(sorted(rig.kept()), (std::vector<std::string>{"#IIP", "#SCL"}));
  rig.d->cleanBufferNewFmt();
  EXPECT_EQ(rig.kept(), (std::vector<std::string>{"#IIP"}));
  rig.d->fakeNowMs = kT0 + 10000000;
  rig.d->cleanBufferNewFmt();
  EXPECT_EQ(rig.kept(), (std::vector<std::string>{"#IIP"}));  // never aged

  // A longer age limit of the "#MRZ" from the status record.
  rig.d->fakeNowMs = kT0;
  rig.deliver(mrz(Ping{}));
  rig.d->mrzMaxAgeMs = 23000;
  for (int64_t age : {20001, 23000}) {
    rig.d->fakeNowMs = kT0 + age;
    rig.d->cleanBufferNewFmt();
    EXPECT_FALSE(rig.keptOf("#MRZ").empty()) << age;
  }
  rig.d->fakeNowMs = kT0 + 23001;
  rig.d->cleanBufferNewFmt();
  EXPECT_TRUE(rig.keptOf("#MRZ").empty());
  // A key in the future (the clock was set back) counts as very old.
  rig.d->fakeNowMs = kT0 + 60000;
  rig.deliver(withByte(datagram("#SPO", 60), 24, 1));
  rig.d->fakeNowMs = kT0;
  rig.d->cleanBufferNewFmt();
  EXPECT_TRUE(rig.keptOf("#SPO").empty());
}

TEST_F(Buffer, SingleHeadFansGoToTheirSlots) {
  Rig rig;
  rig.deliver(mrz(Ping{5, 0}), summaryOf(20.0f, 100));
  rig.deliver(mrz(Ping{6, 1}), summaryOf(30.0f, 200));
  EXPECT_EQ(u16At(rig.d->fanSlot0.datagram.toStdString(), 26), 5);
  EXPECT_EQ(rig.d->fanSlot0.summary.numSoundings, 100);
  EXPECT_EQ(u16At(rig.d->fanSlot1.datagram.toStdString(), 26), 6);
  EXPECT_EQ(rig.d->fanSlot1.summary.numSoundings, 200);
  EXPECT_EQ(u16At(rig.keptOf("#MRZ"), 26), 6);  // the latest replaces the kept one
  EXPECT_FALSE(rig.d->dualHead);
}

TEST_F(Buffer, DualHeadFansArePairedByPingCounter) {
  Rig rig;
  rig.deliver(mrz(Ping{7, 1, 2}), summaryOf(30.0f, 200));  // fan 1 first: it waits
  EXPECT_EQ(rig.d->pendingFans.size(), 1u);
  EXPECT_TRUE(rig.keptOf("#MRZ").empty());
  EXPECT_TRUE(rig.subscribe.records().empty());
  rig.deliver(mrz(Ping{8, 0, 2}), summaryOf(20.0f, 100));  // another ping: waits too
  rig.deliver(mrz(Ping{7, 0, 2}), summaryOf(24.0f, 120));  // completes ping 7
  EXPECT_EQ(rig.d->pendingFans.size(), 1u);
  EXPECT_TRUE(rig.d->dualHead);
  const std::string s0 = rig.d->fanSlot0.datagram.toStdString(), s1 = rig.d->fanSlot1.datagram.toStdString();
  EXPECT_EQ(u16At(s0, 26), 7);
  EXPECT_EQ(s0[24 + 5], 0);
  EXPECT_EQ(u16At(s1, 26), 7);
  EXPECT_EQ(s1[24 + 5], 1);
  EXPECT_EQ(rig.d->fanSlot0.summary.numSoundings, 120);
  EXPECT_EQ(rig.d->fanSlot1.summary.numSoundings, 200);
  EXPECT_EQ(rig.keptOf("#MRZ"), s0);  // only the fan-0 copy is kept
  EXPECT_EQ(rig.subscribe.types(),
            (std::vector<std::string>{"$DPT0", "$DBS0", "$DPT1", "$DBS1", "$VTQEL_31"}));
  EXPECT_NE(rig.subscribe.ofType("$VTQEL_31")[0].find(",60,101,320,318,"), std::string::npos);

  // Nine unmatched fans leave the eight newest.
  for (int i = 0; i < 9; ++i) rig.deliver(mrz(Ping{100 + i, 0, 2}));
  ASSERT_EQ(rig.d->pendingFans.size(), 8u);
  EXPECT_EQ(u16At(rig.d->pendingFans.front().datagram.toStdString(), 26), 108);
  EXPECT_EQ(u16At(rig.d->pendingFans.back().datagram.toStdString(), 26), 101);
}

// A datagram that reaches the entry in a shared array (the feed's joined
// datagrams) is kept, paired and uploaded in that array, not in a copy; the
// main object keeps none of it once the datagram has passed.
TEST_F(Buffer, AnArrayHandedToTheEntryIsSharedNotCopied) {
  Rig rig;
  const QByteArray whole = QByteArray::fromStdString(mrz(Ping{5, 0}));
  rig.main.handleDatagram(whole);
  EXPECT_EQ(rig.d->fanSlot0.datagram.constData(), whole.constData());
  {
    std::lock_guard<std::mutex> lock(rig.d->bufferMutex);
    const QByteArray* kept = rig.d->findDatagram(QStringLiteral("#MRZ"));
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(kept->constData(), whole.constData());
  }
  EXPECT_EQ(rig.main.currentDatagramBytes(), nullptr);
  // Bytes without an array are copied, as ever.
  const std::string bytes = mrz(Ping{6, 1});
  rig.feed(bytes);
  EXPECT_EQ(rig.d->fanSlot1.datagram.toStdString(), bytes);
  EXPECT_NE(rig.d->fanSlot1.datagram.constData(), bytes.data());
}

TEST_F(Buffer, TailResolutionFromTheEnvironmentAndGuiIni) {
  const std::string ini = GetGuiIniPath().toStdString();
  // A value QSettings::IniFormat could not read without ending the process.
  const std::string crafted = surveydb_fixture::SurveyDb::craftedGuiIni();
  const struct {
    const char* env;
    const char* iniText;
    int expected;
  } cases[] = {{nullptr, nullptr, 1}, {"4", nullptr, 4}, {"abc", nullptr, 1},
               {"4", "[PARAMSETUP]\nHiResTail=3\n", 3}, {"4", "[PARAMSETUP]\nHiResTail=x\n", 4},
               {nullptr, "[PARAMSETUP]\nHiResTail=-2\n", 1}, {"5", crafted.c_str(), 5}};
  for (const auto& c : cases) {
    if (c.env != nullptr) ::setenv("HIRESTAIL", c.env, 1); else ::unsetenv("HIRESTAIL");
    std::remove(ini.c_str());
    if (c.iniText != nullptr) surveydb_fixture::SurveyDb::writeFile(ini, c.iniText);
    CPAVR_Main main(QStringLiteral("PAVR_ZQ60_101"));
    CDataDistributor d(&main);
    EXPECT_EQ(d.hiResTail, c.expected) << (c.env ? c.env : "-") << " " << (c.iniText ? c.iniText : "-");
  }
  ::unsetenv("HIRESTAIL");
  std::remove(ini.c_str());
}

// ---- depth sentences and their timing

class Sentences : public ::testing::Test {
 protected:
  void SetUp() override { DIST_NETNS_ONLY(); }
};

TEST_F(Sentences, WorkedExampleThroughTheDepthComputation) {
  Rig rig;
  rig.feed(mrz(Ping{1, 0, 1, 25.0f, 5.0f, 0.5f}));
  EXPECT_EQ(rig.subscribe.ofType("$DPT0"), std::vector<std::string>{"$VADPT,19.50,5.00,12000.0*6e\r\n"});
  EXPECT_EQ(rig.subscribe.ofType("$DBS0"), std::vector<std::string>{"$VADBS,80.3806,f,24.5,M,13.3968,F*31\r\n"});
  const auto q = rig.subscribe.ofType("$VTQEL_31");
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0].substr(0, 30), "$VTQEL,31,60,101,1,1,2450,500,");
  EXPECT_EQ(q[0].substr(q[0].size() - 2), "\n\r");
}

TEST_F(Sentences, AtMostOncePerSecondAndAfterTheClockGoesBack) {
  Rig rig;
  const auto count = [&](const char* t) { return rig.subscribe.ofType(t).size(); };
  rig.d->fakeNowMs = kT0;
  rig.deliver(mrz(Ping{1}), summaryOf(25.0f, 10));
  rig.d->fakeNowMs = kT0 + 400;
  rig.deliver(mrz(Ping{2}), summaryOf(25.0f, 10));
  EXPECT_EQ(count("$DPT0"), 1u);
  EXPECT_EQ(count("$DBS0"), 1u);
  EXPECT_EQ(count("$VTQEL_31"), 1u);
  rig.d->fakeNowMs = kT0 + 1000;  // exactly a second: not yet
  rig.deliver(mrz(Ping{3}), summaryOf(25.0f, 10));
  EXPECT_EQ(count("$DPT0"), 1u);
  rig.d->fakeNowMs = kT0 + 1001;
  rig.deliver(mrz(Ping{4}), summaryOf(25.0f, 10));
  EXPECT_EQ(count("$DPT0"), 2u);
  EXPECT_EQ(count("$VTQEL_31"), 2u);
  // The clock jumps back 10 s: the next ping sends at once.
  rig.d->fakeNowMs = kT0 + 1001 - 10000;
  rig.deliver(mrz(Ping{5}), summaryOf(25.0f, 10));
  EXPECT_EQ(count("$DPT0"), 3u);
  EXPECT_EQ(count("$VTQEL_31"), 3u);
  // Back 500 ms only: nothing now, the times start again from 0, the next ping sends.
  rig.d->fakeNowMs = kT0 + 501 - 10000;
  rig.deliver(mrz(Ping{6}), summaryOf(25.0f, 10));
  EXPECT_EQ(count("$DPT0"), 3u);
  rig.deliver(mrz(Ping{7}), summaryOf(25.0f, 10));
  EXPECT_EQ(count("$DPT0"), 4u);
}

TEST_F(Sentences, DualHeadPairSendsBothHeadsThenOneStatusAndNothingMoreWithinTheSecond) {
  Rig rig;
  rig.d->fakeNowMs = kT0;
  rig.deliver(mrz(Ping{1, 0, 2, 25.0f}), summaryOf(25.0f, 100));
  rig.deliver(mrz(Ping{1, 1, 2, 27.0f}), summaryOf(27.0f, 90));
  rig.d->fakeNowMs = kT0 + 300;
  rig.deliver(mrz(Ping{2, 0, 2}), summaryOf(25.0f, 100));
  rig.deliver(mrz(Ping{2, 1, 2}), summaryOf(27.0f, 90));
  const auto r = rig.subscribe.records();
  ASSERT_EQ(rig.subscribe.types(), (std::vector<std::string>{"$DPT0", "$DBS0", "$DPT1", "$DBS1", "$VTQEL_31"}));
  EXPECT_EQ(r[0].second.substr(0, 13), "$VADPT,19.50,");
  EXPECT_EQ(r[2].second.substr(0, 13), "$VADPT,21.50,");
  EXPECT_EQ(r[4].second.substr(0, 25), "$VTQEL,31,60,101,190,188,");
}

TEST_F(Sentences, XyzTaskWorksOnACopyOfTheResults) {
  Rig rig;
  ASSERT_TRUE(CDataDistributor::binaryXyzEnabled);  // BINARY_XYZ_DIST 1 in this run
  for (int ping = 0; ping < 50; ++ping) {
    rig.main.beamCount = 3;
    for (int i = 0; i < 3; ++i) {
      S_oneDepth_RT& b = rig.main.beams[i];
      b.detectionType = 0;
      b.northing = 100 + i;
      b.easting = 200 + i;
      b.beamLatitude = ping;
      b.beamLongitude = i;
      b.depth = 10.0 + ping;
    }
    EXPECT_EQ(rig.d->depthsReady(), 0);
    // The next ping overwrites the results at once.
    for (int i = 0; i < 3; ++i) rig.main.beams[i].depth = -1.0;
  }
  // The shutdown's wait covers the records on their way.
  ASSERT_TRUE(rig.d->waitPendingRequests(std::chrono::steady_clock::now() + std::chrono::seconds(10)));
  const auto xyz = rig.subscribe.ofType("XYZ");
  ASSERT_EQ(xyz.size(), 50u);
  for (int ping = 0; ping < 50; ++ping) {
    ASSERT_EQ(xyz[ping].size(), 72u);
    EXPECT_EQ(f64At(xyz[ping], 0), ping);       // in ping order
    EXPECT_EQ(f64At(xyz[ping], 16), 10.0 + ping);  // the values of its own ping
  }
  // No results: -1 and no task; no accepted sounding: an empty record.
  rig.main.beamCount = 0;
  EXPECT_EQ(rig.d->depthsReady(), -1);
  rig.main.beamCount = 1;
  rig.main.beams[0].detectionType = 2;
  EXPECT_EQ(rig.d->depthsReady(), 0);
  rig.d->waitForXyzTasks();
  EXPECT_EQ(rig.subscribe.ofType("XYZ").size(), 51u);
  EXPECT_TRUE(rig.subscribe.ofType("XYZ").back().empty());
  CDataDistributor::binaryXyzEnabled = false;
  EXPECT_EQ(rig.d->depthsReady(), 0);
  rig.d->waitForXyzTasks();
  EXPECT_EQ(rig.subscribe.ofType("XYZ").size(), 51u);
  CDataDistributor::binaryXyzEnabled = true;
}

TEST_F(Sentences, XyzRecordPerPingThroughTheDepthComputation) {
  TempFolder tmp;
  auto projection = makeTestProjection(tmp);
  ASSERT_NE(projection, nullptr);
  Rig rig;
  rig.main.setProjection(projection.get());
  for (int i = 0; i < 3; ++i) rig.feed(mrz(Ping{10 + i}));
  rig.d->waitForXyzTasks();
  const auto xyz = rig.subscribe.ofType("XYZ");
  ASSERT_EQ(xyz.size(), 3u);
  for (const auto& x : xyz) {
    ASSERT_EQ(x.size(), 24u);
    EXPECT_NEAR(f64At(x, 0), 59.9, 1e-6);
    EXPECT_NEAR(f64At(x, 8), 10.7, 1e-6);
  }
  rig.main.setProjection(nullptr);
}

// The talker token of this run (DIST_TEST_TALKER=GP) holds for every sounder type.
class Talker : public ::testing::Test {
 protected:
  void SetUp() override { DIST_NETNS_ONLY(); }
};
TEST_F(Talker, TokenNamesTheTalker) {
  Rig rig;
  rig.d->sounderType = 52;
  rig.deliver(mrz(Ping{}), summaryOf(25.0f, 10));
  ASSERT_EQ(rig.subscribe.ofType("$DPT0").size(), 1u);
  EXPECT_EQ(rig.subscribe.ofType("$DPT0")[0].substr(0, 7), "$GPDPT,");
  EXPECT_EQ(rig.subscribe.ofType("$DBS0")[0].substr(0, 7), "$GPDBS,");
}

// ---- the status record, built on the test's thread

class StatusRecord : public ::testing::Test {
 protected:
  void SetUp() override {
    DIST_NETNS_ONLY();
    status = std::make_unique<netpeers::udp_listener>(4810);
    edge = std::make_unique<netpeers::udp_listener>(4002);
  }
  // One record: built now, the same bytes on both ports.
  std::string record(Rig& rig) {
    rig.d->reportTimeoutNewFmt();
    const auto a = status->receive(2s);
    // The edge port also carries the "$VTQEL,31" sentences of the pings.
    std::optional<std::string> b;
    do b = edge->receive(2s);
    while (b && b->compare(0, 6, "$VTQEL") == 0);
    EXPECT_TRUE(a && b);
    if (!a || !b) return std::string(mnd::kLength, '\0');
    EXPECT_TRUE(*a == *b) << "the edge copy differs";
    EXPECT_EQ(a->size(), static_cast<size_t>(mnd::kLength));
    return *a;
  }
  std::unique_ptr<netpeers::udp_listener> status, edge;
};

TEST_F(StatusRecord, DefaultsWithNothingKept) {
  Rig rig;
  const std::string r = record(rig);
  EXPECT_EQ(u32At(r, 0), 5788u);
  EXPECT_EQ(r.substr(4, 4), "#MND");
  EXPECT_EQ(r[8], 0);
  EXPECT_EQ(static_cast<uint8_t>(r[9]), 101);
  EXPECT_EQ(u16At(r, 10), 60);
  EXPECT_EQ(i32At(r, 12), -99999);
  EXPECT_EQ(i32At(r, 16), -99999);
  EXPECT_EQ(i32At(r, 20), 0);
  EXPECT_EQ(i32At(r, 24), 0);
  for (int flag : mnd::kFlags) EXPECT_EQ(r[flag], flag == 1084 ? 1 : 0) << flag;
  // The defaults table.
  EXPECT_EQ(u16At(r, 32), 152);
  for (int off : {36, 48, 52, 56, 60, 64, 68, 76, 80, 84, 88, 104, 108, 112, 120, 128, 132, 136, 140, 144, 148, 172,
                  1368, 1372, 1376, 1380})
    EXPECT_EQ(f32At(r, off), -99999.0f) << off;
  for (int off : {40, 41, 42, 43, 44, 45, 96, 97, 152, 153, 154, 190, 191, 192, 193, 194, 195, 196, 197})
    EXPECT_EQ(static_cast<uint8_t>(r[off]), 0xFF) << off;
  EXPECT_EQ(static_cast<int16_t>(u16At(r, 92)), -9999);
  EXPECT_EQ(static_cast<int16_t>(u16At(r, 94)), -9999);
  EXPECT_EQ(u16At(r, 98), 255);
  EXPECT_EQ(u32At(r, 100), 99999u);
  for (int off : {116, 124, 126, 188, 1362, 1364, 1366, 1384, 1386, 1388, 1390}) EXPECT_EQ(u16At(r, off), 9999) << off;
  EXPECT_EQ(f64At(r, 156), -99999.0);
  EXPECT_EQ(f64At(r, 164), -99999.0);
  EXPECT_EQ(u16At(r, 186), 12);
  EXPECT_EQ(u16At(r, 1360), 32);
  // The depth computation's summary before any ping, with value 10 no value.
  EXPECT_EQ(f32At(r, 1088), 0.0f);
  EXPECT_EQ(f32At(r, 1128), -99999.0f);
  EXPECT_EQ(i32At(r, 1088 + 14 * 4), -99999);
}

TEST_F(StatusRecord, SectionsOfTheKeptDatagrams) {
  Rig rig;
  rig.d->fakeNowMs = kT0;
  // A kept "#SCL" without "#MRZ": no time; with an "#SDE": its time.
  rig.deliver(datagram("#SCL", 100, 'c', kBaseTime + 5 * kSecond));
  std::string r = record(rig);
  EXPECT_EQ(i32At(r, 12), -99999);
  const std::string sde = datagram("#SDE", 90, 'd', kBaseTime + 7 * kSecond + 250);
  rig.d->fakeNowMs = kT0 + 1;
  rig.deliver(sde);
  r = record(rig);
  EXPECT_EQ(u32At(r, 12), 1700000007u);
  EXPECT_EQ(u32At(r, 16), 250u);
  EXPECT_EQ(r[1260], 1);
  EXPECT_EQ(r.substr(1264, 92), sde.substr(0, 92));

  // With a "#MRZ": its parts and the summary of its ping; the time of the
  // "#SCL" stands.
  Ping p;
  p.txDepth = 7.5f;
  p.timeNs = kBaseTime + 9 * kSecond + 99;
  const std::string m = mrz(p);
  rig.feed(m);
  rig.deliver(svp({{0, 1500}, {5, 1510}, {10, 1520}}));
  r = record(rig);
  EXPECT_EQ(u32At(r, 12), 1700000005u);  // the "#SCL" time stands
  for (int flag : {28, 184, 1356, 1084, 1260}) EXPECT_EQ(r[flag], 1) << flag;
  EXPECT_EQ(r.substr(32, 152), m.substr(36, 152));
  EXPECT_EQ(r.substr(186, 12), m.substr(24, 12));
  const char* rx = CVhallUtils::getRxInfo(m.data());
  EXPECT_EQ(r.substr(1360, 32), std::string(rx, 32));
  EXPECT_FLOAT_EQ(f32At(r, 1088), 25.0f);      // nadir depth of the ping
  EXPECT_EQ(i32At(r, 1088 + 3 * 4), 1);        // its soundings
  EXPECT_FLOAT_EQ(f32At(r, 1128), 1515.0f);    // sound speed at 7.5 m

  // Without the "#SCL" the "#MRZ" time is taken.
  rig.d->fakeNowMs = kT0 + 10500;
  rig.d->cleanBufferNewFmt();  // the "#SCL" is the oldest aged entry: it goes
  ASSERT_TRUE(rig.keptOf("#SCL").empty());
  r = record(rig);
  EXPECT_EQ(u32At(r, 12), 1700000009u);
  EXPECT_EQ(u32At(r, 16), 99u);

  // Age limits from the largest travel time.
  for (const auto& c : {std::pair<float, int32_t>{4.0f, 8000}, {14.0f, 23000}, {std::nanf(""), 0},
                        {1e9f, CDataDistributor::kMaxMrzAgeMs}}) {
    SPingSummary s = summaryOf(25.0f, 1);
    s.maxTravelTime = c.first;
    rig.deliver(mrz(p), s);
    record(rig);
    EXPECT_EQ(rig.d->mrzMaxAgeMs.load(), c.second) << c.first;
  }
}

TEST_F(StatusRecord, DualHeadPairAndUnpairedPing) {
  Rig rig;
  Ping p0{3, 0, 2, 20.0f};
  p0.starboardAngle = 10.0f;
  Ping p1{3, 1, 2, 30.0f};
  p1.starboardAngle = 65.0f;
  SPingSummary s0 = summaryOf(20.0f, 100, 60.0f, 5.0f), s1 = summaryOf(30.0f, 80, 4.0f, 70.0f);
  s0.nadirAbsorption = 10.0f;
  s1.nadirAbsorption = 20.0f;
  s0.maxTravelTime = 9.0f;
  s1.maxTravelTime = 14.0f;
  rig.deliver(mrz(p1), s1);
  rig.deliver(mrz(p0), s0);
  std::string r = record(rig);
  EXPECT_EQ(i32At(r, 1088 + 3 * 4), 180);             // soundings summed
  EXPECT_EQ(i32At(r, 1088 + 4 * 4), 178);
  EXPECT_FLOAT_EQ(f32At(r, 1088), 25.0f);            // nadir: mean
  EXPECT_FLOAT_EQ(f32At(r, 1088 + 11 * 4), 15.0f);   // value 11: mean
  EXPECT_FLOAT_EQ(f32At(r, 1088 + 8 * 4), 60.0f);    // port of head 0
  EXPECT_FLOAT_EQ(f32At(r, 1088 + 9 * 4), 70.0f);    // starboard of head 1
  EXPECT_EQ(rig.d->mrzMaxAgeMs.load(), 23000);       // from head 1's 14 s
  EXPECT_FLOAT_EQ(f32At(r, 32 + 56), 65.0f);         // head 1's starboard coverage angle
  EXPECT_FLOAT_EQ(f32At(rig.keptOf("#MRZ"), 36 + 56), 65.0f);  // also in the kept datagram
  EXPECT_FLOAT_EQ(f32At(rig.d->fanSlot0.datagram.toStdString(), 36 + 56), 10.0f);  // the slot's copy stays

  // The kept ping is gone and the next one has no partner yet: nothing of
  // the last pair stays.
  rig.d->fakeNowMs = QDateTime::currentMSecsSinceEpoch() + 60000;
  rig.d->cleanBufferNewFmt();
  rig.d->fakeNowMs = 0;
  rig.deliver(mrz(Ping{4, 0, 2}), summaryOf(1.0f, 1));
  r = record(rig);
  EXPECT_EQ(r[28], 0);
  EXPECT_EQ(r[1084], 1);
  for (int v : {0, 1, 2, 5, 6, 7, 8, 9, 11, 16}) EXPECT_FLOAT_EQ(f32At(r, 1088 + 4 * v), -99999.0f) << v;
  for (int v : {3, 4, 14, 15}) EXPECT_EQ(i32At(r, 1088 + 4 * v), -99999) << v;
  EXPECT_EQ(f64At(r, 1088 + 12 * 4), -99999.0);
}

TEST_F(StatusRecord, ShortDatagramsLeaveTheirSectionsOut) {
  Rig rig;
  QtMessages messages;
  rig.deliver(datagram("#SDE", 20, 'd', kBaseTime + 3 * kSecond));  // 44 bytes: less than 92
  std::string badSvp = svp({{0, 1500}, {10, 1520}});
  vhall::le::put_u16(&badSvp[22], 500);
  rig.deliver(badSvp);
  Ping p;
  std::string cut = mrz(p).substr(0, 100);  // ping info beyond its length
  vhall::le::put_u32(&cut[0], 100);
  rig.deliver(cut);
  for (int i = 0; i < 3; ++i) {
    const std::string r = record(rig);
    EXPECT_EQ(r[1260], 0);
    EXPECT_EQ(i32At(r, 12), -99999);
    for (int flag : {28, 184, 1356}) EXPECT_EQ(r[flag], 0) << flag;
    EXPECT_EQ(u16At(r, 188), 9999);  // the defaults
  }
  EXPECT_EQ(messages.count("kept #SDE shorter than its section"), 1);  // logged once
  EXPECT_EQ(messages.count("kept #MRZ too short for its ping info"), 1);
  // A readable "#MRZ" with the long profile: no sound speed.
  rig.deliver(mrz(p));
  const std::string r = record(rig);
  EXPECT_EQ(r[28], 1);
  EXPECT_FLOAT_EQ(f32At(r, 1128), -99999.0f);
  EXPECT_EQ(messages.count("kept #SVP shorter than its samples"), 1);
}

TEST_F(StatusRecord, ModeOneSensorsPositionAndParameters) {
  Rig rig(0, 1);
  FakeDisplay display;
  display.clients = 2;
  rig.d->pingDisplayClients = &display;
  // "#TV1" with two samples, stored through "#TVM".
  std::string tvm = datagram("#TVM", 32 + 2 * 132 - 20, 's', kBaseTime + 4 * kSecond);
  tvm = withByte(withByte(tvm, 23, 1), 30, 0x02);
  vhall::le::put_u16(&tvm[26], 2);
  for (int i = 0; i < 132; ++i) tvm[32 + 132 + i] = static_cast<char>(i);
  rig.deliver(tvm);
  vhall_writer::spo_fields f;
  f.latitude_deg = 59.5;
  f.longitude_deg = 10.25;
  f.text = "$GPGGA,1*00";
  const std::string spo = vhall_writer::write_spo(header("#SPO"), f);
  rig.deliver(spo);
  rig.deliver(vhall_writer::write_iip(header("#IIP"), std::string(100, 'i')));
  rig.deliver(vhall_writer::write_iop(header("#IOP"), std::string(3000, 'o')));  // longer than its section
  rig.deliver(datagram("#SVT", 60, 'v'));
  const std::string r = record(rig);
  EXPECT_EQ(i32At(r, 20), 1);
  EXPECT_EQ(i32At(r, 24), 2);
  EXPECT_EQ(u32At(r, 12), 1700000004u);  // from the sensor
  EXPECT_EQ(r[344], 1);
  EXPECT_EQ(r.substr(346, 12), tvm.substr(20, 12));
  EXPECT_EQ(r.substr(360, 132), tvm.substr(32 + 132, 132));
  EXPECT_EQ(r[198], 0);
  EXPECT_EQ(r[1392], 1);
  EXPECT_EQ(r.substr(1396, 68), spo.substr(0, 68));
  EXPECT_EQ(r.substr(1464, f.text.size() + 1), f.text + std::string(1, '\0'));
  EXPECT_EQ(i32At(r, 1088 + 14 * 4), 59500);
  EXPECT_EQ(i32At(r, 1088 + 15 * 4), 10250);
  EXPECT_FLOAT_EQ(f32At(r, 1088 + 5 * 4), -9999.0f);
  EXPECT_EQ(r[1084], 1);
  EXPECT_EQ(r[1784], 1);
  const std::string iip = rig.keptOf("#IIP");
  EXPECT_EQ(r.substr(1785, iip.size()), iip);
  EXPECT_EQ(r[3785], 0);
  EXPECT_EQ(r[1716], 1);
  EXPECT_EQ(r[28], 0);  // no "#MRZ" sections in mode 1
  EXPECT_EQ(rig.d->mrzMaxAgeMs.load(), 60000);
}

}  // namespace
