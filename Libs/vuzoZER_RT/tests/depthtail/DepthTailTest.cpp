// The depth tail in the processing chain: the tail of each ping as relayed to
// the subscribers (records against cs2cs, rejections, TAILDELAY, extra
// detections, order and snapshots under load, draining), the vessel track
// and coverage edge collected while a raw-data file is logged, and the ship
// track and GeoJSON index written when the file ends. The edge copy to the
// fixed port 4002 runs in a network namespace of its own.

#include "DepthTailTestSupport.h"

#include "vuzoZER_RT/common/HelperThread.h"

#include <SurveyDb/GetToken.h>
#include <SurveyDbFixture.h>
#include <netpeers/netpeers.h>
#include <netpeers/test_support.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <log4cplus/initializer.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <utility>

using namespace depthtail_test;
using chain_test::LogCapture;

namespace {

log4cplus::Initializer gLogInit;

class DepthTailTest : public ::testing::Test {
 protected:
  // A fresh main object with the depth tail in its chain. extDet < 0: no
  // RUNT_PARAM_PU_EXT_DET_DISPLAY_ENABLE token.
  void build(bool subscribersOnly = true, int extDet = -1) {
    main.reset();
    if (!tokens) {
      if (extDet >= 0) fx.addToken("RUNT_PARAM_PU_EXT_DET_DISPLAY_ENABLE", extDet);
      tokens = std::make_unique<CGetToken>();
    }
    {
      CGetToken* store = tokens.get();
      CmakeDepths::setTokenReader([store](const char* name) { return store->getTokValueInt(name); });
      CDepthTail::rereadTokens();
    }
    if (!proj) proj = makeTestProjection(tmp);
    ASSERT_NE(proj, nullptr);
    main = std::make_unique<RelayMain>();
    main->setProjection(proj.get());
    tail = new CDepthTail(main->modelId, main->serialNumber, subscribersOnly);
    main->addProcessing(tail);
    tail->mainObject = main.get();
    main->depthTail = tail;
    tail->setGridDataRoot(tmp.file("grid"));
    base = nextBaseTime();
  }
  void TearDown() override {
    main.reset();
    CmakeDepths::setTokenReader(nullptr);
    CDepthTail::rereadTokens();
  }

  // Starts logging a raw-data file in tmp/raw.
  std::string startFile(const std::string& name) {
    QDir().mkpath(QString::fromStdString(tmp.file("raw")));
    const std::string path = tmp.file("raw/" + name);
    main->rawFileActive = true;
    main->fileStarted(path.c_str());
    return path;
  }
  void endFile() {
    main->fileFinished();
    tail->waitForTasks();
  }

  surveydb_fixture::SurveyDb fx;
  TempFolder tmp;
  std::unique_ptr<CGetToken> tokens;
  std::unique_ptr<CProjection> proj;
  std::unique_ptr<RelayMain> main;
  CDepthTail* tail = nullptr;
  int64_t base = 0;
};

// ---- the tail of a ping ----

TEST_F(DepthTailTest, TailCarriesTheUsableSoundingsOfThePing) {
  build();
  // At the origin the first sounding projects to easting 0 and northing 0.
  const std::vector<Snd> s{{0, 1, 21.37f, 0.0f, 0.0f},     {0, 1, 22.45f, 1e-3f, 2e-3f}, {2, 1, 23.0f, 1e-3f, 1e-3f},
                           {0, 1, 0.0f, 2e-3f, 1e-3f},     {1, 1, 24.99f, -3e-3f, 4e-3f},
                           {0, 1, 25.5f, 5e-3f, -1e-3f}};
  main->feed(ping(base, 1, 0.0, 0.0, s));
  const auto relayed = main->tails();
  ASSERT_EQ(relayed.size(), 1u);
  ASSERT_EQ(main->relayed().at(0).first, QStringLiteral("$VTQEL_30"));
  const Tail t = decodeTail(relayed[0]);
  ASSERT_EQ(t.n, 3) << relayed[0].toStdString();

  const size_t kept[] = {1, 4, 5};
  std::vector<std::pair<double, double>> latLon;
  for (size_t i : kept) latLon.emplace_back(static_cast<double>(s[i].dlat), static_cast<double>(s[i].dlon));
  const auto oracle = cs2cs(latLon);
  ASSERT_EQ(oracle.size(), 3u) << "cs2cs (proj-bin) must be installed";
  for (size_t k = 0; k < 3; ++k) {
    SCOPED_TRACE(k);
    const auto& r = t.records[k];
    const double z = s[kept[k]].z;
    EXPECT_NEAR(r[0], oracle[k].first, 1.0);
    EXPECT_NEAR(r[1], oracle[k].second, 1.0);
    EXPECT_EQ(r[2], static_cast<int32_t>(z * 100.0));
    EXPECT_EQ(r[3], r[2]);  // no tide
    EXPECT_EQ(r[4], 0);     // no geoid or vertical-reference areas
    EXPECT_EQ(r[5], 0);
    EXPECT_NEAR(r[6], (40.0 - z) * 100.0, 1.0);
  }
}

TEST_F(DepthTailTest, PingWithEverySoundingRejectedStillSendsAnEmptyTail) {
  build();
  ASSERT_FALSE(main->rawFileActive.load());  // tails do not depend on a raw file
  main->feed(ping(base, 1, 59.9, 10.7, std::vector<Snd>(5, Snd{2, 1, 20.0f, 0, 0})));
  const auto relayed = main->tails();
  ASSERT_EQ(relayed.size(), 1u);
  EXPECT_EQ(relayed[0], QByteArray("$VTQEL,30,60,101,0,0,,\n\r\x00", 25));
}

TEST_F(DepthTailTest, TailDelayLeavesOutPingsTooCloseInTime) {
  struct Case {
    const char* env;
    std::vector<int> offsetsMs;
    std::vector<int> tailed;  // ping numbers, from 1
  };
  const Case cases[] = {
      {nullptr, {0, 0, 400}, {1, 3}},  // both heads stamped alike: one tail
      {"1000", {0, 400, 800, 1200, 1600, 2000, 2400, 2800, 3200, 3600}, {1, 4, 7, 10}},
      {"abc", {0, 0, 400}, {1, 3}},  // not a number: 0
      {"0", {0, 0, 400}, {1, 3}},
      {"-1", {0, 0, 400}, {1, 2, 3}},  // no gap is within a negative delay: a tail for every ping
      {"-2147483648", {0, 0, 400}, {1, 2, 3}},
      // A long delay: the first ping only (the last tail was at time 0).
      {"3600001", {0, 400, 3600000, 3600400}, {1, 4}},
      {"2147483647", {0, 400, 3600000}, {1}},
      {"99999999999", {0, 400, 3600000}, {1}},  // held to the largest int: still the longest delay
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.env != nullptr ? c.env : "unset");
    if (c.env != nullptr) setenv("TAILDELAY", c.env, 1);
    build();
    CDepthTail::resetProcessTimes();
    unsetenv("TAILDELAY");
    for (size_t k = 0; k < c.offsetsMs.size(); ++k) {
      const float z = 10.0f + static_cast<float>(k + 1);
      main->feed(ping(base + c.offsetsMs[k] * kMillisecond, static_cast<int>(k + 1), 59.9, 10.7, goodSoundings(3, z)));
    }
    std::vector<int> tailed;
    for (const QByteArray& b : main->tails()) {
      const Tail t = decodeTail(b);
      ASSERT_EQ(t.n, 3);
      tailed.push_back(t.records[0][2] / 100 - 10);
    }
    EXPECT_EQ(tailed, c.tailed);
  }
}

class ExtraDetectionTest : public DepthTailTest, public ::testing::WithParamInterface<std::pair<int, int>> {};

TEST_P(ExtraDetectionTest, TokenAddsTheExtraDetectionsToTheTail) {
  build(true, GetParam().first);
  main->feed(ping(base, 1, 59.9, 10.7, goodSoundings(400, 30.0f), goodSoundings(12, 31.0f)));
  const auto relayed = main->tails();
  ASSERT_EQ(relayed.size(), 1u);
  const Tail t = decodeTail(relayed[0]);
  EXPECT_EQ(t.n, GetParam().second);
  EXPECT_LE(t.n, 412);
}

INSTANTIATE_TEST_SUITE_P(Token, ExtraDetectionTest,
                         ::testing::Values(std::make_pair(-1, 400), std::make_pair(0, 400), std::make_pair(1, 412)));

TEST_F(DepthTailTest, TailsKeepPingOrderAndEachItsOwnResults) {
  build();
  // The feed computes the next pings into the same results while the tasks run.
  constexpr int kPings = 200;
  for (int k = 0; k < kPings; ++k) {
    main->feed(ping(base + k * kMillisecond, k, 59.9, 10.7, goodSoundings(50, static_cast<float>(k + 1))));
  }
  const auto relayed = main->tails();
  ASSERT_EQ(relayed.size(), static_cast<size_t>(kPings));
  for (int k = 0; k < kPings; ++k) {
    const Tail t = decodeTail(relayed[static_cast<size_t>(k)]);
    ASSERT_EQ(t.n, 50) << k;
    for (const auto& r : t.records) ASSERT_EQ(r[2], (k + 1) * 100) << "tail " << k;
  }
}

// When the tails' thread cannot be started, the feed makes each tail itself,
// in order, and says so once; the thread starts with a later ping once it can.
TEST_F(DepthTailTest, TailsAreMadeByTheFeedWhileTheirThreadCannotStart) {
  build();
  LogCapture log("CDepthTail");
  const auto depthOfTail = [](const QByteArray& b) { return decodeTail(b).records.at(0)[2]; };
  failHelperThreadStarts(true);
  for (int k = 0; k < 3; ++k) main->feed(ping(base + k * kMillisecond, k, 59.9, 10.7, goodSoundings(3, k + 1.0f)));
  failHelperThreadStarts(false);
  // Made before the feed went on: nothing waits on a thread.
  ASSERT_EQ(main->relayed().size(), 3u);
  EXPECT_EQ(log.count(log4cplus::WARN_LOG_LEVEL, "CDepthTail tails: thread cannot be started"), 1);
  for (int k = 3; k < 5; ++k) main->feed(ping(base + k * kMillisecond, k, 59.9, 10.7, goodSoundings(3, k + 1.0f)));
  std::vector<int32_t> depths;
  for (const QByteArray& b : main->tails()) depths.push_back(depthOfTail(b));
  EXPECT_EQ(depths, (std::vector<int32_t>{100, 200, 300, 400, 500}));
}

TEST_F(DepthTailTest, DestructionWaitsForTheTailsAndStopsTheSettingsThreadAtOnce) {
  build();
  constexpr int kPings = 100;
  for (int k = 0; k < kPings; ++k) {
    main->feed(ping(base + k * kMillisecond, k, 59.9, 10.7, goodSoundings(20, 10.0f)));
  }
  main->removeProcessing(tail);
  main->depthTail = nullptr;
  const auto start = std::chrono::steady_clock::now();
  delete tail;
  tail = nullptr;
  // The settings thread sleeps 10 s between reads; stopping does not wait for that.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(main->relayed().size(), static_cast<size_t>(kPings));
}

TEST(IntervalTimer, CallsAtOnceAndStopsWithoutWaitingForTheInterval) {
  IntervalTimer timer;
  std::atomic<int> calls{0};
  for (int round = 1; round <= 2; ++round) {  // a second start restarts the timer
    timer.start(10000, [&] { ++calls; });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (calls.load() < round && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(calls.load(), round);
    EXPECT_TRUE(timer.running());
  }
  const auto start = std::chrono::steady_clock::now();
  timer.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_FALSE(timer.running());
  EXPECT_EQ(calls.load(), 2);

  timer.start(10000, [&] { ++calls; }, false);  // first call after one interval
  timer.stop();
  EXPECT_EQ(calls.load(), 2);
}

// "gui.ini" [DECIMATIONS]: any whole number is taken as it is (the edge copy
// takes every interval in 64 bits and chooses a step of at least 1), one
// beyond int is held to its limits, and a text that is not a number reads as
// 0, its integer value; an absent key gives the default.
TEST_F(DepthTailTest, SettingsComeFromGuiIni) {
  const std::string crafted = surveydb_fixture::kCraftedIniValue;
  const struct {
    std::string along, across;  // "-": the key is absent
    int32_t alongSec, acrossPct;
  } cases[] = {
      {"5", "25", 5, 25},
      {"-", "-", 0, 100},
      {"0", "0", 0, 0},
      {"86401", "101", 86401, 101},
      {"2147483647", "-2147483648", INT32_MAX, INT32_MIN},
      {"-1", "250", -1, 250},
      {"99999999999", "-99999999999", INT32_MAX, INT32_MIN},
      {"abc", "1e3", 0, 0},
      {crafted, crafted, 0, 0},  // a value QSettings::IniFormat could not read without ending the process
  };
  build();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.along + " " + c.across);
    std::string ini = "[DECIMATIONS]\n";
    if (c.along != "-") ini += "RT_DEPTH_ALONG=" + c.along + "\n";
    if (c.across != "-") ini += "RT_DEPTH_ACROSS=" + c.across + "\n";
    fx.writeFile(fx.dataFolder() + "gui.ini", ini);
    tail->readTailSettings();
    EXPECT_EQ(tail->depthAlongSec(), c.alongSec);
    EXPECT_EQ(tail->depthAcrossPct(), c.acrossPct);
  }
  fx.writeFile(fx.dataFolder() + "gui.ini", "[DECIMATIONS]\nRT_DEPTH_ALONG=5\nRT_DEPTH_ACROSS=25\n");
  build();  // read at construction
  EXPECT_EQ(tail->depthAlongSec(), 5);
  EXPECT_EQ(tail->depthAcrossPct(), 25);
}

// The step of the edge copy: count ÷ the whole part of across % of count;
// 0 % reads as 100 %, a negative share picks what its size picks, and where
// that is no whole step (below one result, above all of them) the step is 1.
TEST(EdgeCopyStep, EveryPercentageGivesAStepOfAtLeastOne) {
  const struct {
    int32_t across;
    int count;
    int step;
  } cases[] = {
      {25, 400, 4},     {0, 400, 1},      {100, 400, 1},   {50, 3, 3},          {1, 50, 1},
      {101, 400, 1},    {250, 400, 1},    {-25, 400, 4},   {-150, 400, 1},      {-1, 50, 1},
      {INT32_MAX, 1200, 1}, {INT32_MIN, 1200, 1}, {25, 1, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CDepthTail::edgeCopyStep(c.across, c.count), c.step) << c.across << " % of " << c.count;
  }
}

// ---- collection while a raw-data file is logged ----

TEST_F(DepthTailTest, EdgeIsSampledOnlyWhileARawFileIsLogged) {
  build();
  // Sounding 0 is not of type 0: no port point; the starboard point is sounding 0.
  const std::vector<Snd> noGood{{1, 1, 20.0f, 1e-4f, 2e-4f}, {1, 1, 20.0f, 3e-4f, 4e-4f}};
  main->feed(ping(base, 1, 59.9, 10.7, noGood));
  EXPECT_TRUE(tail->edgePoints.empty());
  main->rawFileActive = true;
  main->feed(ping(base + kSecond, 2, 59.9, 10.7, noGood));
  const std::vector<float> expected{static_cast<float>(10.7 + static_cast<double>(2e-4f)),
                                    static_cast<float>(59.9 + static_cast<double>(1e-4f))};
  EXPECT_EQ(tail->edgePoints, expected);
  EXPECT_EQ(main->tails().size(), 2u);  // both pings have their tail
}

TEST_F(DepthTailTest, DualHeadFansArePairedAndAtMostEightWait) {
  build();
  main->rawFileActive = true;
  auto fan = [&](int counter, int fanIndex, double lat) {
    vhall_writer::mrz_datagram m =
        pingOf(base, counter, lat, 10.7, {{0, 1, 20.0f, 0.0f, 0.0f}, {0, 1, 20.0f, 1e-4f, 1e-4f}});
    m.num_rx_transducers = 2;
    m.fan_index = static_cast<uint8_t>(fanIndex);
    m.rx_transducer_index = static_cast<uint8_t>(fanIndex);
    return vhall_writer::write_mrz(m);
  };
  main->feed(fan(7, 1, 61.0));
  main->feed(fan(7, 0, 60.0));
  EXPECT_TRUE(tail->pendingFans.empty());
  // The pair: fan 0 is the second arrival (its port point on latitude 60).
  EXPECT_TRUE(tail->fan0.held && tail->fan1.held);
  EXPECT_EQ(tail->fan0.pingCounter, 7);
  EXPECT_EQ(tail->fan0.fanIndex, 0);
  EXPECT_EQ(tail->fan0.edgeLatitude, 60.0);
  EXPECT_EQ(tail->fan1.fanIndex, 1);
  // Port point of fan 0 (its sounding 0), starboard point of fan 1 (its last good sounding).
  const std::vector<float> expected{10.7f, 60.0f, static_cast<float>(10.7 + static_cast<double>(1e-4f)),
                                    static_cast<float>(61.0 + static_cast<double>(1e-4f))};
  EXPECT_EQ(tail->edgePoints, expected);

  for (int counter = 100; counter <= 108; ++counter) main->feed(fan(counter, 0, 60.0));
  std::vector<int> waiting;
  for (const auto& f : tail->pendingFans) waiting.push_back(f.pingCounter);
  EXPECT_EQ(waiting, (std::vector<int>{100, 101, 102, 103, 104, 105, 106, 108}));
}

TEST_F(DepthTailTest, StaleFanNeverPairsAfterTheCounterWraps) {
  build();
  main->rawFileActive = true;
  auto fan = [&](int64_t t, int counter, int fanIndex, double lat) {
    vhall_writer::mrz_datagram m =
        pingOf(t, counter, lat, 10.7, {{0, 1, 20.0f, 0.0f, 0.0f}, {0, 1, 20.0f, 1e-4f, 1e-4f}});
    m.num_rx_transducers = 2;
    m.fan_index = static_cast<uint8_t>(fanIndex);
    m.rx_transducer_index = static_cast<uint8_t>(fanIndex);
    return vhall_writer::write_mrz(m);
  };
  // Head 0 of ping 7 whose partner was lost; two hours later (65536 pings
  // on) the counter is 7 again.
  main->feed(fan(base, 7, 0, 10.0));
  const int64_t later = base + 7200 * kSecond;
  main->feed(fan(later, 7, 1, 59.95));
  EXPECT_TRUE(tail->edgePoints.empty());
  ASSERT_EQ(tail->pendingFans.size(), 1u);
  main->feed(fan(later, 7, 0, 59.95));
  ASSERT_EQ(tail->edgePoints.size(), 4u);
  for (size_t i = 1; i < 4; i += 2) EXPECT_NEAR(tail->edgePoints[i], 59.95, 1e-3) << i;
  // The same rule by ping counter: more than 64 pings apart never pair.
  main->feed(fan(later + kSecond, 200, 0, 59.95));
  main->feed(fan(later + kSecond, 265, 0, 59.95));
  ASSERT_EQ(tail->pendingFans.size(), 1u);
  EXPECT_EQ(tail->pendingFans.front().pingCounter, 265);
}

TEST_F(DepthTailTest, BadPingPositionsNeverReachTheIndex) {
  build();
  LogCapture log("CDepthTail");
  const std::string raw = startFile("bad.vhall");
  const double nan = std::nan("");
  const std::pair<double, double> positions[] = {{59.9, 10.7},  {400.0, -500.0}, {nan, 10.7},
                                                 {59.9, 1e300}, {89.99999, 10.7}, {59.91, 10.71}};
  int k = 0;
  for (const auto& p : positions) {
    // Edge samples are 11 s apart; soundings 1e-4 degree off the ping position.
    main->feed(ping(base + 11 * k * kSecond, k, p.first, p.second,
                    {{0, 1, 20.0f, -1e-4f, -1e-4f}, {0, 1, 20.0f, 1e-4f, 1e-4f}}));
    ++k;
  }
  endFile();
  // python3's json reads the index: every coordinate a number, within ±180 and ±90.
  const char* python = std::getenv("PAVR_PYTHON3");
  const std::string script = tmp.write("check.py",
                                       "import json, math, sys\n"
                                       "c = json.load(open(sys.argv[1]))['features'][0]['geometry']['coordinates']\n"
                                       "ok = all(isinstance(v, float) and math.isfinite(v) for p in c for v in p)\n"
                                       "ok = ok and all(abs(p[0]) <= 180 and abs(p[1]) <= 90 for p in c)\n"
                                       "print(len(c), ok)\n");
  const std::string command = std::string(python != nullptr && *python != '\0' ? python : "python3") + " '" +
                              script + "' '" + tmp.file("raw/index/bad.json") + "'";
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
    ::pclose(pipe);
  }
  // Both points of the first and the last ping; the port point of the ping
  // at 89.99999 (its starboard point lies beyond 90).
  EXPECT_EQ(out, "5 True\n");
  EXPECT_EQ(log.count(log4cplus::WARN_LOG_LEVEL, "edge position"), 7);
}

TEST_F(DepthTailTest, ShortOrInconsistentDatagramsAreSkippedWithAWarning) {
  build();
  LogCapture log("CDepthTail");
  main->rawFileActive = true;
  // A fix cut after the latitude: its own length says 48 bytes.
  std::string cut = fix(base, 59.9, 10.7, 5.0f, 45.0f).substr(0, 48);
  vhall::le::put_u32(&cut[0], 48);
  main->feed(cut);
  main->feed(fix(base + kSecond, std::nan(""), 10.7, 5.0f, 45.0f));
  main->feed(fix(base + 2 * kSecond, 59.9, 10.7, std::nanf(""), std::nanf("")));  // speed and course unknown
  main->feed(fix(base + 3 * kSecond, 59.9, 10.7, 5.0f, 45.0f, false));              // not a usable fix
  // A ping held with 8 bytes more than its length field, and a ping of 30 bytes.
  const std::string p = ping(base, 1, 59.9, 10.7, goodSoundings(4, 20.0f));
  main->feed(p + std::string(8, '\0'));
  std::string tiny = p.substr(0, 30);
  vhall::le::put_u32(&tiny[0], 30);
  main->feed(tiny);

  ASSERT_EQ(tail->trackPoints.size(), 1u);
  EXPECT_EQ(tail->trackPoints[0].speedCms, 65535);
  EXPECT_EQ(tail->trackPoints[0].courseCentideg, 65535);
  EXPECT_EQ(tail->trackPoints[0].timeMs, (base + 2 * kSecond) / kMillisecond);
  EXPECT_TRUE(tail->edgePoints.empty());
  EXPECT_EQ(log.count(log4cplus::WARN_LOG_LEVEL, "#SPO of length 48 (48 bytes held) has no whole fix"), 1);
  EXPECT_EQ(log.count(log4cplus::WARN_LOG_LEVEL, "#SPO with position"), 1);
  EXPECT_EQ(log.count(log4cplus::WARN_LOG_LEVEL, "#MRZ of length"), 2);
}

// ---- files at the end of a raw-data file ----

TEST_F(DepthTailTest, EdgeIndexOfTwentyFiveSecondsSamplesEveryElevenSeconds) {
  build();
  const std::string raw = startFile("a.b.c");
  const std::vector<Snd> s{{1, 1, 20.0f, 0, 0},
                           {0, 1, 20.0f, 1e-4f, -2e-4f},
                           {0, 1, 20.0f, 0, 0},
                           {0, 1, 20.0f, 2e-4f, 3e-4f},
                           {1, 1, 20.0f, 0, 0}};
  for (int k = 0; k < 25; ++k) main->feed(ping(base + k * kSecond, k, 59.9 + k * 1e-3, 10.7, s));
  endFile();

  QFile file(QString::fromStdString(tmp.file("raw/index/a.json")));
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  const QJsonObject root = QJsonDocument::fromJson(file.readAll()).object();
  EXPECT_EQ(root.keys(), (QStringList{"features", "type"}));
  EXPECT_EQ(root.value("type").toString(), "FeatureCollection");
  const QJsonArray features = root.value("features").toArray();
  ASSERT_EQ(features.size(), 1);
  const QJsonObject feature = features[0].toObject();
  EXPECT_EQ(feature.keys(), (QStringList{"geometry", "properties", "type"}));
  EXPECT_EQ(feature.value("type").toString(), "Feature");
  EXPECT_EQ(feature.value("properties").toObject(),
            (QJsonObject{{"COGS_ID", "0"}, {"marker-color", "#800080"}}));
  const QJsonObject geometry = feature.value("geometry").toObject();
  EXPECT_EQ(geometry.keys(), (QStringList{"coordinates", "type"}));
  EXPECT_EQ(geometry.value("type").toString(), "MultiPoint");

  QJsonArray expected;
  auto point = [](double lon, double lat) {
    return QJsonArray{static_cast<double>(static_cast<float>(lon)), static_cast<double>(static_cast<float>(lat))};
  };
  for (int k : {0, 11, 22}) {
    const double lat = 59.9 + k * 1e-3;
    expected.append(point(10.7 + static_cast<double>(-2e-4f), lat + static_cast<double>(1e-4f)));
    expected.append(point(10.7 + static_cast<double>(3e-4f), lat + static_cast<double>(2e-4f)));
  }
  EXPECT_EQ(geometry.value("coordinates").toArray(), expected);
  EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(tmp.file("grid/tracks")))) << "no fixes, no track";
  EXPECT_TRUE(tail->edgePoints.empty());
}

TEST_F(DepthTailTest, TrackOfThreeCollinearFixesKeepsTheEnds) {
  build();
  startFile("a.b.c");
  const double lat[] = {59.9, 59.9005, 59.901};
  const double lon[] = {10.7, 10.7005, 10.701};
  for (int k = 0; k < 3; ++k) main->feed(fix(base + k * kSecond, lat[k], lon[k], 5.0f, 45.0f));
  main->feed(fix(base + 3 * kSecond, 61.0, 11.0, 5.0f, 45.0f, false));  // not usable
  endFile();

  const std::string track = readText(tmp.file("grid/tracks/a.shipstrack"));
  ASSERT_EQ(track.size(), 48u);
  const std::vector<int32_t> v = int32sOf(track);
  EXPECT_EQ(std::vector<int32_t>(v.begin(), v.begin() + 4), (std::vector<int32_t>{1, 1, 45, 500}));
  const auto oracle = cs2cs({{lat[0], lon[0]}, {lat[2], lon[2]}});
  ASSERT_EQ(oracle.size(), 2u) << "cs2cs (proj-bin) must be installed";
  for (int p = 0; p < 2; ++p) {
    SCOPED_TRACE(p);
    const int k = p == 0 ? 0 : 2;
    const int32_t* f = v.data() + 4 + 4 * p;
    EXPECT_NEAR(f[0], std::trunc(lat[k] * 2e7), 1.0);
    EXPECT_NEAR(f[1], std::trunc(lon[k] * 1e7), 1.0);
    EXPECT_NEAR(f[2], std::floor(oracle[static_cast<size_t>(p)].second), 1.0);
    EXPECT_NEAR(f[3], std::floor(oracle[static_cast<size_t>(p)].first), 1.0);
  }
  EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(tmp.file("grid/tracks/a.shipstrack.locked"))));
  EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(tmp.file("raw/index")))) << "no #MRZ, no index";
  EXPECT_TRUE(tail->trackPoints.empty());
}

// A raw file of a base name already used (a restart, 0001_line.raw after
// 0001_line.vhall): the ship track of the name is kept, the index of the
// name is rewritten with the new line's edge points.
TEST_F(DepthTailTest, TheSameNameAgainKeepsTheTrackAndRewritesTheIndex) {
  build();
  LogCapture log("CDepthTail");
  const auto edgeLongitudes = [&] {
    // The longitudes, to 0.01 degree: the line's.
    std::vector<double> lons;
    for (const auto& p : indexPoints(tmp.file("raw/index/0001_line.json")))
      lons.push_back(std::round(p.toArray()[0].toDouble() * 100) / 100);
    return lons;
  };
  const double firstLon = 10.7, secondLon = 11.0;
  startFile("0001_line.vhall");
  for (int k = 0; k < 3; ++k) main->feed(fix(base + k * kSecond, 59.9 + k * 1e-3, 10.7, 5.0f, 45.0f));
  main->feed(ping(base + 3 * kSecond, 1, 59.9, 10.7, goodSoundings(4, 20.0f)));
  endFile();
  const std::string first = readText(tmp.file("grid/tracks/0001_line.shipstrack"));
  ASSERT_EQ(first.size(), 48u);
  EXPECT_EQ(edgeLongitudes(), std::vector<double>(2, firstLon));

  startFile("0001_line.raw");
  for (int k = 0; k < 3; ++k) main->feed(fix(base + (20 + k) * kSecond, 58.0 + k * 1e-3, 11.0, 2.0f, 90.0f));
  main->feed(ping(base + 23 * kSecond, 2, 58.0, 11.0, goodSoundings(4, 20.0f)));
  main->feed(ping(base + 34 * kSecond, 3, 58.0, 11.0, goodSoundings(4, 20.0f)));
  endFile();
  EXPECT_EQ(readText(tmp.file("grid/tracks/0001_line.shipstrack")), first);
  EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(tmp.file("grid/tracks/0001_line.shipstrack.locked"))));
  EXPECT_EQ(log.count(log4cplus::WARN_LOG_LEVEL, "the ship track " + tmp.file("grid/tracks/0001_line.shipstrack") +
                                                     " exists and is kept"),
            1);
  EXPECT_EQ(edgeLongitudes(), std::vector<double>(4, secondLon)) << "the second line's points";
  EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(tmp.file("raw/index/0001_line.json.locked"))));
  EXPECT_EQ(log.count(log4cplus::WARN_LOG_LEVEL, "exists and is kept"), 1);
}

TEST_F(DepthTailTest, FailedTrackWriteDropsItsPointsWithAnError) {
  build();
  LogCapture log("CDepthTail");
  const std::string notAFolder = tmp.write("plainfile", "x");
  tail->setGridDataRoot(notAFolder);
  startFile("0001.vhall");
  for (int k = 0; k < 3; ++k) main->feed(fix(base + k * kSecond, 50.0 + k * 1e-3, 5.0, 5.0f, 45.0f));
  endFile();
  EXPECT_EQ(log.count(log4cplus::ERROR_LOG_LEVEL, "3 track points dropped"), 1);

  tail->setGridDataRoot(tmp.file("grid"));
  startFile("0002.vhall");
  for (int k = 0; k < 2; ++k) main->feed(fix(base + (10 + k) * kSecond, 59.9 + k * 1e-3, 10.7, 5.0f, 45.0f));
  endFile();
  const std::vector<int32_t> v = int32sOf(readText(tmp.file("grid/tracks/0002.shipstrack")));
  ASSERT_EQ(v.size(), 12u) << "only the fixes of the second file";
  EXPECT_NEAR(v[4], std::trunc(59.9 * 2e7), 1.0);
}

TEST_F(DepthTailTest, ALineTakesOnlyTheDatagramsOfThatLine) {
  build();
  LogCapture log("CDepthTail");
  startFile("0001.vhall");
  for (int k = 0; k < 3; ++k) main->feed(fix(base + k * kSecond, 59.9 + k * 1e-3, 10.7, 5.0f, 45.0f));
  endFile();  // stop: the raw-file flag stays set until the next file
  const std::string first = readText(tmp.file("grid/tracks/0001.shipstrack"));
  ASSERT_EQ(first.size(), 48u);
  // Between the stop and the next line: neither fixes nor edge points are kept.
  for (int k = 0; k < 3; ++k) main->feed(fix(base + (10 + k) * kSecond, 58.0 + k * 1e-3, 11.0, 2.0f, 90.0f));
  main->feed(ping(base + 20 * kSecond, 1, 58.0, 11.0, goodSoundings(4, 20.0f)));
  EXPECT_TRUE(tail->trackPoints.empty());
  EXPECT_TRUE(tail->edgePoints.empty());
  // The next line's announcement ends the previous file first.
  main->fileFinished();
  startFile("0002.vhall");
  for (int k = 0; k < 2; ++k) main->feed(fix(base + (30 + k) * kSecond, 57.0 + k * 1e-3, 12.0, 5.0f, 45.0f));
  endFile();
  EXPECT_EQ(readText(tmp.file("grid/tracks/0001.shipstrack")), first);
  const std::vector<int32_t> second = int32sOf(readText(tmp.file("grid/tracks/0002.shipstrack")));
  ASSERT_EQ(second.size(), 12u) << "the two fixes of the second line";
  EXPECT_NEAR(second[4], std::trunc(57.0 * 2e7), 1.0);
  EXPECT_EQ(log.count(log4cplus::WARN_LOG_LEVEL, "exists and is kept"), 0);
  EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(tmp.file("raw/index/0001.json"))));
}

TEST_F(DepthTailTest, RawFileNameWithBackslashesIsMappedAtEntry) {
  build();
  QDir().mkpath(QString::fromStdString(fx.tempFolder() + "raw"));
  main->rawFileActive = true;
  main->fileStarted("C:\\Temp\\raw\\0002_line.vhall");
  EXPECT_EQ(tail->strRawFileName.toStdString(), fx.tempFolder() + "raw/0002_line.vhall");
  main->feed(ping(base, 1, 59.9, 10.7, goodSoundings(4, 20.0f)));
  endFile();
  EXPECT_TRUE(QFileInfo::exists(QString::fromStdString(fx.tempFolder() + "raw/index/0002_line.json")));
}

// ---- the edge copy to the fixed port 4002 ----

TEST(EdgeCopy, RunsInItsOwnNetworkNamespace) {
  if (netpeers::in_private_netns()) GTEST_SKIP();
  // One process each: the time of the last edge copy is process-wide.
  EXPECT_EQ(netpeers::run_in_private_netns("EdgeCopyInNetns.EveryFourthResultOfAQuarter"), 0);
  EXPECT_EQ(netpeers::run_in_private_netns("EdgeCopyInNetns.ShareBelowOneResultKeepsEveryResult"), 0);
  EXPECT_EQ(netpeers::run_in_private_netns("EdgeCopyInNetns.IntervalAsTheSettingGivesIt"), 0);
}

class EdgeCopyInNetns : public DepthTailTest {
 protected:
  // The indices of the results in the copy of a ping of `count` results whose
  // every third result has no detection; z encodes the index.
  std::vector<int> copiedIndices(int acrossPct, int count) {
    fx.writeFile(fx.dataFolder() + "gui.ini",
                 "[DECIMATIONS]\nRT_DEPTH_ALONG=5\nRT_DEPTH_ACROSS=" + std::to_string(acrossPct) + "\n");
    netpeers::udp_listener edge(CDepthTail::kEdgeCopyPort);
    build(false);
    std::vector<Snd> s(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
      s[static_cast<size_t>(i)] = Snd{0, static_cast<uint8_t>(i % 3 == 0 ? 0 : 1), 10.0f + i, 1e-6f * i, 0.0f};
    }
    main->feed(ping(base, 1, 59.9, 10.7, s));
    std::vector<int> indices;
    const auto bytes = edge.receive(std::chrono::seconds(5));
    if (!bytes) return {-1};
    const Tail t = decodeTail(QByteArray(bytes->data(), static_cast<int>(bytes->size())));
    for (const auto& r : t.records) indices.push_back(r[2] / 100 - 10);
    EXPECT_EQ(main->tails().size(), 1u);  // the subscribers' tail goes out as well
    return indices;
  }
};

TEST_F(EdgeCopyInNetns, EveryFourthResultOfAQuarter) {
  if (!netpeers::in_private_netns()) GTEST_SKIP() << "runs in its own network namespace";
  std::vector<int> expected;
  for (int i = 0; i < 400; i += 4) {
    if (i % 3 != 0) expected.push_back(i);
  }
  EXPECT_EQ(copiedIndices(25, 400), expected);
}

// RT_DEPTH_ALONG as the setting gives it: 0 sends no copy, a negative
// interval a copy of every ping, a long one the first copy and then none for
// that long.
TEST_F(EdgeCopyInNetns, IntervalAsTheSettingGivesIt) {
  if (!netpeers::in_private_netns()) GTEST_SKIP() << "runs in its own network namespace";
  const struct {
    const char* along;
    size_t copies;  // of three pings fed at once
  } cases[] = {{"0", 0}, {"-1", 3}, {"86401", 1}, {"2147483647", 1}, {"99999999999", 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.along);
    fx.writeFile(fx.dataFolder() + "gui.ini", std::string("[DECIMATIONS]\nRT_DEPTH_ALONG=") + c.along + "\n");
    netpeers::udp_listener edge(CDepthTail::kEdgeCopyPort);
    build(false);
    CDepthTail::resetProcessTimes();
    for (int k = 0; k < 3; ++k) main->feed(ping(base + k * kSecond, k, 59.9, 10.7, goodSoundings(4, 20.0f)));
    EXPECT_EQ(main->tails().size(), 3u);  // every copy is sent once the tails are done
    size_t copies = 0;
    while (edge.receive(std::chrono::milliseconds(copies < c.copies ? 5000 : 200))) ++copies;
    EXPECT_EQ(copies, c.copies);
  }
}

TEST_F(EdgeCopyInNetns, ShareBelowOneResultKeepsEveryResult) {
  if (!netpeers::in_private_netns()) GTEST_SKIP() << "runs in its own network namespace";
  std::vector<int> expected;
  for (int i = 0; i < 50; ++i) {
    if (i % 3 != 0) expected.push_back(i);
  }
  EXPECT_EQ(copiedIndices(1, 50), expected);  // 1 % of 50 results: step 1, not a division by zero
}

}  // namespace
