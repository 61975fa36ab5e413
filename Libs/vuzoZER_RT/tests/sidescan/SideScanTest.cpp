// The side scan behind the real depth computation: pings from the datagram
// writer go through the main object, the line arrives on UDP listeners.
// Header fields on the main application's fixed port (own network
// namespace), the cell count from the parameters and "gui.ini" with its
// limits, the second destination, the automatic range, nothing sent without
// an image, dual heads, the cell values and gaps, and the "gui.ini" cache.

#include "../chain/ChainTestSupport.h"
#include "../depths/TestProjection.h"

#include "vuzoZER_RT/chain/PAVR_Main.h"
#include "vuzoZER_RT/sidescan/SideScan.h"

#include <SurveyDb/GetToken.h>
#include <SurveyDbFixture.h>
#include <netpeers/netpeers.h>
#include <netpeers/test_support.h>
#include <vhall/le_bytes.h>
#include <vhall/udp_ports.h>
#include <vhall_writer/vhall_writer.h>

#include <log4cplus/initializer.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

using namespace std::chrono_literals;

namespace {

log4cplus::Initializer gLogInit;

constexpr int64_t kSecond = 1000000000LL;
constexpr int64_t kPingTime = 1700000000LL * kSecond + 250 * 1000000LL;  // 2023-11-14 22:13:20.250 UTC

// One sounding: across-track position, seabed-image samples and centre sample.
struct Beam {
  float y = 0;
  std::vector<int16_t> samples;
  uint16_t centre = 0;
};

struct PingOptions {
  uint32_t sounderId = 60;
  uint32_t systemId = 7;
  int numRx = 1;
  int fan = 0;
  int swath = 0;
  int64_t timeNs = kPingTime;
};

// A "#MRZ" with the given soundings; travel times rise across the swath, so
// no beam's samples are reversed.
std::string ping(int counter, const std::vector<Beam>& beams, const PingOptions& o = {}) {
  vhall_writer::synthetic_ping p;
  p.time_ns = o.timeNs;
  p.ping_counter = static_cast<uint16_t>(counter);
  p.fan_index = static_cast<uint8_t>(o.fan);
  p.num_rx_transducers = static_cast<uint8_t>(o.numRx);
  p.num_soundings = beams.size();
  p.latitude_deg = 1.5;
  p.longitude_deg = 2.5;
  p.sounder_id = o.sounderId;
  vhall_writer::mrz_datagram m = vhall_writer::synthetic_mrz(p);
  m.header = vhall_writer::make_header("#MRZ", o.timeNs, 1, o.systemId, o.sounderId);
  m.swath_position = static_cast<uint8_t>(o.swath);
  for (size_t i = 0; i < beams.size(); ++i) {
    vhall_writer::mrz_sounding& s = m.soundings[i];
    s.y_re_ref_point_m = beams[i].y;
    s.samples = beams[i].samples;
    s.si_centre_sample = beams[i].centre;
    s.two_way_travel_time = 0.01f * static_cast<float>(i + 1);
  }
  return vhall_writer::write_mrz(m);
}

// Beams from y0 every dy metres, each with five samples around its centre;
// sample j of beam b is value(b, j).
std::vector<Beam> row(float y0, float dy, int count, const std::function<int16_t(int, int)>& value) {
  std::vector<Beam> beams;
  for (int b = 0; b < count; ++b) {
    Beam beam;
    beam.y = y0 + dy * static_cast<float>(b);
    beam.centre = 2;
    for (int j = 0; j < 5; ++j) beam.samples.push_back(value(b, j));
    beams.push_back(beam);
  }
  return beams;
}
int16_t flat(int, int) { return -300; }

struct Line {
  std::string raw;
  uint16_t sounderId = 0, pingCounter = 0, systemId = 0, cells = 0;
  uint32_t date = 0, timeMs = 0;
  int32_t port = 0, starboard = 0;
  std::vector<int8_t> cell;
};

Line decode(const std::string& d) {
  Line l;
  l.raw = d;
  if (d.size() != 3036) return l;
  const char* p = d.data();
  using namespace vhall::le;
  l.sounderId = u16(p + 2);
  l.date = u32(p + 4);
  l.timeMs = u32(p + 8);
  l.pingCounter = u16(p + 12);
  l.systemId = u16(p + 14);
  l.cells = u16(p + 18);
  l.port = static_cast<int32_t>(u32(p + 20));
  l.starboard = static_cast<int32_t>(u32(p + 24));
  for (int i = 0; i < l.cells && 32 + i < 3036; ++i) l.cell.push_back(static_cast<int8_t>(p[32 + i]));
  return l;
}

// The main object with the side scan as its only module, a projection, and
// a listener on the side scan's output port.
struct Rig {
  explicit Rig(bool withDatabase = false, uint16_t displayPort = 0)
      : fx(withDatabase), projection(makeTestProjection(tmp)), display(displayPort) {
    main.mrzDirect = true;
    main.setProjection(projection.get());
    side = new CSideScan();
    main.sideScan = side;
    main.addProcessing(side);
    side->outputPort = display.port();
  }

  void params(bool enabled, int cells = 800, int port = -5000, int starboard = 5000) {
    CSonarImageParams p;
    p.imageEnabled = enabled;
    p.value1 = 1;
    p.numCells = cells;
    p.portLimit = port;
    p.starboardLimit = starboard;
    side->setSonarImageParams(p);
  }
  std::string guiIniPath() const { return fx.dataFolder() + "gui.ini"; }
  void guiIni(const std::string& runtime) {
    surveydb_fixture::SurveyDb::writeFile(guiIniPath(), "[GENERAL]\nSONAR_CELLS=7\n[RUNTIME]\n" + runtime);
  }
  void feed(const std::string& d) { main.handleDatagram(d.data(), static_cast<int>(d.size())); }
  std::optional<Line> next(std::chrono::milliseconds timeout = 2000ms) {
    auto d = display.receive(timeout);
    if (!d) return std::nullopt;
    return decode(*d);
  }
  bool silent() { return !display.receive(150ms).has_value(); }

  surveydb_fixture::SurveyDb fx;
  TempFolder tmp;
  std::unique_ptr<CProjection> projection;
  CPAVR_Main main{QStringLiteral("PAVR_ZQ60_101")};
  netpeers::udp_listener display;
  CSideScan* side = nullptr;  // owned by the chain
};

// --- Header fields on the main application's port --------------------------

TEST(SideScanFixedPort, RunInOwnNetworkNamespace) {
  if (netpeers::in_private_netns()) GTEST_SKIP();
  EXPECT_EQ(netpeers::run_in_private_netns("SideScanOnMainAppPort.*"), 0);
}

TEST(SideScanOnMainAppPort, HeaderFieldsAndCells) {
  if (!netpeers::in_private_netns()) GTEST_SKIP() << "runs in its own network namespace";
  // The port the control object gives the side scan: kind 4 + 100 x TAIL_ID.
  uint16_t port = 0;
  {
    surveydb_fixture::SurveyDb tokens;
    tokens.addToken("TAIL_ID", 2);
    CGetToken store;
    port = static_cast<uint16_t>(vhall::port_for_model(60, 101, vhall::kPortKindMainAppBase) +
                                 100 * store.getTokValueInt("TAIL_ID"));
  }
  ASSERT_GT(port, 200);
  Rig rig(false, port);
  ASSERT_EQ(rig.side->outputPort, port);
  rig.params(true);  // the start-wait defaults: 800 cells, -5000..5000

  // Beams at -10, 0, +10 m with five samples each: the samples lie 200 cm
  // apart from -1400 to 1400 cm, in cells 288, 304, ... 512 (12.5 cm wide,
  // x = 0 in cell 400).
  auto value = [](int b, int j) { return static_cast<int16_t>(-100 - 50 * (5 * b + j) - 7); };
  PingOptions o;
  o.sounderId = 60;
  o.systemId = 7;
  rig.feed(ping(4242, row(-10.0f, 10.0f, 3, value), o));

  auto line = rig.next();
  ASSERT_TRUE(line);
  ASSERT_EQ(line->raw.size(), 3036u);
  EXPECT_EQ(static_cast<unsigned char>(line->raw[0]), 0x02);
  EXPECT_EQ(static_cast<unsigned char>(line->raw[1]), 0x7F);
  EXPECT_EQ(line->sounderId, 60);
  EXPECT_EQ(line->date, 20231114u);
  EXPECT_EQ(line->timeMs, ((22u * 60 + 13) * 60 + 20) * 1000 + 250);
  EXPECT_EQ(line->pingCounter, 4242);
  EXPECT_EQ(line->systemId, 7);
  EXPECT_EQ(line->cells, 800);
  EXPECT_EQ(line->port, -5000);
  EXPECT_EQ(line->starboard, 5000);
  std::vector<int8_t> expected(800, 127);
  for (int m = 0; m < 15; ++m) expected[288 + 16 * m] = static_cast<int8_t>(value(m / 5, m % 5) / 10);
  EXPECT_EQ(line->cell, expected);
  EXPECT_EQ(line->cell[400], value(1, 2) / 10);  // the centre sample of the beam at 0 m
  // Bytes not set are 0.
  EXPECT_EQ(line->raw.substr(16, 2), std::string(2, '\0'));
  EXPECT_EQ(line->raw.substr(28, 4), std::string(4, '\0'));
  EXPECT_EQ(line->raw.substr(32 + 800), std::string(3036 - 32 - 800, '\0'));
  EXPECT_TRUE(rig.silent());  // one line per ping
}

// A destination that keeps failing holds only the side scan's thread: the
// feed hands over the next pings meanwhile, the line is tried again and
// sent once the network is back, the lines after it follow in order, and
// flushLines returns once all of them are out. (Sends to 127.0.0.1 are made
// unreachable by a routing rule in this test's own network namespace.)
TEST(SideScanOnMainAppPort, FailingSendsAreRetriedOffTheFeedThread) {
  if (!netpeers::in_private_netns()) GTEST_SKIP() << "runs in its own network namespace";
  // Lines built on the feed thread (far apart) and handed over (close together).
  for (const bool handedOver : {false, true}) {
    SCOPED_TRACE(handedOver ? "handed over" : "built on the feed thread");
    Rig rig;
    rig.params(true);
    rig.side->handOverEveryLine(handedOver);
    rig.side->sendAttempts = 40;
    rig.side->retryDelayMs = 50;  // two seconds of tries for a line
    // The rule for local addresses goes after one that makes 127.0.0.1 unreachable.
    ASSERT_EQ(std::system("ip rule add pref 2 lookup local && ip rule del pref 0 && "
                          "ip rule add pref 1 to 127.0.0.1 unreachable"),
              0);
    for (int k = 1; k <= 3; ++k) rig.feed(ping(k, row(-10.0f, 10.0f, 3, flat)));
    // The feed is through its three pings while the first line is still being
    // tried; a flush with a time limit (as at shutdown) says so.
    EXPECT_FALSE(rig.side->flushLines(100ms));
    ASSERT_EQ(std::system("ip rule del pref 1 && ip rule add pref 0 lookup local && ip rule del pref 2"), 0);
    EXPECT_TRUE(rig.side->flushLines(10s));
    for (int k = 1; k <= 3; ++k) {
      auto line = rig.next(50ms);
      ASSERT_TRUE(line) << "ping " << k;
      EXPECT_EQ(line->pingCounter, k);
    }
    EXPECT_TRUE(rig.silent());
  }
}

// --- Cell count ---------------------------------------------------------------

struct CellCase {
  const char* guiIni;  // [RUNTIME] lines
  int paramCells;
  int expected;
};

TEST(SideScanCells, CountFromParametersAndGuiIniLimitedTo3000) {
  const CellCase cases[] = {
      {"", 800, 800},
      {"SONAR_CELLS=1000\n", 800, 1000},
      {"sonar_cells = 1000\n", 2500, 1000},
      {"SONAR_CELLS=5000\n", 800, 3000},
      {"SONAR_CELLS=0\n", 800, 1},
      {"SONAR_CELLS=abc\n", 1200, 1200},
      {"SONAR_CELLS=\n", 1200, 1200},
      {"", 5000, 3000},
      {"", 0, 1},
      {"", -7, 1},
  };
  for (const CellCase& c : cases) {
    SCOPED_TRACE(std::string(c.guiIni) + " / " + std::to_string(c.paramCells));
    Rig rig;
    rig.params(true, c.paramCells);
    if (*c.guiIni != '\0') rig.guiIni(c.guiIni);
    // One sample at 0 m lands in the middle cell.
    rig.feed(ping(1, {Beam{0.0f, {-420}, 0}}));
    auto line = rig.next();
    ASSERT_TRUE(line);
    EXPECT_EQ(line->cells, c.expected);
    ASSERT_EQ(static_cast<int>(line->cell.size()), c.expected);
    EXPECT_EQ(line->cell[c.expected / 2], -42);
  }
}

TEST(SideScanCells, GuiIniCountAppliesOnTheNextPingAndTheClampIsLoggedOnce) {
  Rig rig;
  rig.params(true);
  rig.feed(ping(1, row(-10.0f, 10.0f, 3, flat)));
  auto line = rig.next();
  ASSERT_TRUE(line);
  EXPECT_EQ(line->cells, 800);

  rig.guiIni("SONAR_CELLS=1000\n");
  rig.feed(ping(2, row(-10.0f, 10.0f, 3, flat)));
  line = rig.next();
  ASSERT_TRUE(line);
  EXPECT_EQ(line->cells, 1000);
  EXPECT_EQ(line->cell[500], -30);  // cells of 10 cm: x = 0 in cell 500

  chain_test::LogCapture log("SideScan");
  rig.guiIni("SONAR_CELLS=5000\n");
  for (int k = 3; k < 6; ++k) {
    rig.feed(ping(k, row(-10.0f, 10.0f, 3, flat)));
    line = rig.next();
    ASSERT_TRUE(line);
    EXPECT_EQ(line->cells, 3000);
  }
  EXPECT_EQ(log.count(log4cplus::WARN_LOG_LEVEL, "CSideScan: cell count 5000 outside 1..3000, using 3000"), 1);

  ASSERT_EQ(::unlink(rig.guiIniPath().c_str()), 0);  // back to the parameters
  rig.feed(ping(6, row(-10.0f, 10.0f, 3, flat)));
  line = rig.next();
  ASSERT_TRUE(line);
  EXPECT_EQ(line->cells, 800);
}

TEST(SideScanCells, GuiIniIsReadAgainOnlyWhenItChanges) {
  Rig rig;
  rig.params(true);
  auto setMtime = [&](time_t seconds) {
    const timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, rig.guiIniPath().c_str(), times, 0), 0);
  };
  const time_t old = ::time(nullptr) - 10;
  rig.guiIni("SONAR_CELLS=1000\n");
  setMtime(old);
  auto cells = [&](int counter) {
    rig.feed(ping(counter, row(-10.0f, 10.0f, 3, flat)));
    auto line = rig.next();
    return line ? line->cells : -1;
  };
  EXPECT_EQ(cells(1), 1000);
  // The same file, size and time: not parsed again.
  rig.guiIni("SONAR_CELLS=1200\n");
  setMtime(old);
  EXPECT_EQ(cells(2), 1000);
  EXPECT_EQ(cells(3), 1000);
  // A new time: parsed again.
  setMtime(old + 5);
  EXPECT_EQ(cells(4), 1200);
}

// --- Second destination ---------------------------------------------------------

TEST(SideScanSecondDestination, SideIpPortGetsACopyOfEveryLine) {
  for (const char* form : {"SideIPPort=127.0.0.1:%1\n", "sideipport = 127.0.0.1:%1\n"}) {
    SCOPED_TRACE(form);
    Rig rig;
    netpeers::udp_listener copy;
    // Ephemeral ports lie above 32767, where a port read as int16 was lost.
    EXPECT_GT(copy.port(), 32767);
    rig.guiIni(QString::fromLatin1(form).arg(copy.port()).toStdString());
    rig.params(true);
    for (int k = 1; k <= 3; ++k) {
      rig.feed(ping(k, row(-10.0f, 10.0f, 3, flat)));
      auto first = rig.display.receive(2000ms);
      auto second = copy.receive(2000ms);
      ASSERT_TRUE(first);
      ASSERT_TRUE(second);
      EXPECT_EQ(*first, *second);
      EXPECT_EQ(decode(*second).pingCounter, k);
    }
  }
}

TEST(SideScanSecondDestination, UnusableSideIpPortLeavesOnlyTheFirst) {
  netpeers::udp_listener copy;
  const std::string p = std::to_string(copy.port());
  for (const std::string& value : {std::string("127.0.0.1"), "127.0.0.1:" + p + ":1", std::string("127.0.0.1:65536"),
                                   std::string("127.0.0.1:x"), std::string("127.0.0.1:0"), "localhost:" + p,
                                   std::string("127.0.0.1:-1")}) {
    SCOPED_TRACE(value);
    Rig rig;
    rig.guiIni("SideIPPort=" + value + "\n");
    rig.params(true);
    rig.feed(ping(1, row(-10.0f, 10.0f, 3, flat)));
    EXPECT_TRUE(rig.next());
    EXPECT_FALSE(copy.receive(150ms));
  }
  // Without an output port nothing goes anywhere.
  Rig rig;
  rig.guiIni("SideIPPort=127.0.0.1:" + p + "\n");
  rig.params(true);
  rig.side->outputPort = 0;
  rig.feed(ping(1, row(-10.0f, 10.0f, 3, flat)));
  EXPECT_TRUE(rig.silent());
  EXPECT_FALSE(copy.receive(150ms));
}

// --- Automatic range --------------------------------------------------------------

struct RangeStep {
  float extent;  // beams at -extent, 0, +extent metres; 0: beams without samples
  int range;     // expected range of the line; 0: no line
};

TEST(SideScanRange, AutomaticRangeGrowsAndShrinksAsTheSwathDoes) {
  const std::vector<std::vector<RangeStep>> sequences = {
      // Within a quarter: narrows by a third at once (counters start at 4).
      {{20, 6000},
       // Beyond half the range: widens by half after five pings in a row...
       {40, 6000}, {20, 6000},  // ...and a ping within the range starts the count again.
       {40, 6000}, {40, 6000}, {40, 6000}, {40, 6000}, {40, 9000},
       // Within a quarter of 9000 (2250 cm) five times: 9000 - 3000.
       {10, 9000}, {10, 9000}, {10, 9000}, {10, 9000}, {10, 6000},
       // No usable beam: no line, and the range stays.
       {0, 0}, {20, 6000}},
      // Beyond half the range at once: 10000 + 5000.
      {{60, 15000}, {60, 15000}, {0, 0}},
  };
  for (const auto& sequence : sequences) {
    Rig rig;
    rig.params(true, 800, -100, 100);
    int counter = 0;
    for (const RangeStep& s : sequence) {
      SCOPED_TRACE("ping " + std::to_string(counter + 1) + " extent " + std::to_string(s.extent));
      std::vector<Beam> beams;
      if (s.extent > 0) {
        beams = row(-s.extent, s.extent, 3, flat);
      } else {
        beams = {Beam{-5.0f, {}, 0}, Beam{5.0f, {}, 0}};
      }
      rig.feed(ping(++counter, beams));
      if (s.range == 0) {
        EXPECT_TRUE(rig.silent());
        continue;
      }
      auto line = rig.next();
      ASSERT_TRUE(line);
      EXPECT_EQ(line->port, -s.range / 2);
      EXPECT_EQ(line->starboard, s.range / 2);
      EXPECT_EQ(line->cell[400], -30);  // x = 0 in the middle cell
    }
  }
}

TEST(SideScanRange, AutoScaleRangeRoundsTheNewRange) {
  struct Case {
    int32_t a, b;
    int64_t c, expected;
  };
  // Counters at 4: the first step acts at once; each case on a fresh object.
  const Case cases[] = {
      // Narrowing by a third, rounded down.
      {-100, 100, 10000, 6000},
      {-100, 100, 30000, 20000},
      {-100, 100, 600000, 400000},
      {-100, 100, 1800000, 1200000},
      {-100, 100, 900, 600},
      {0, 0, 2, 2},
      // The quarter mark (2501 of 10000) and half the range (5000) keep it.
      {-2501, 0, 10000, 10000},
      {-2500, 0, 10000, 6000},
      {-4999, 4999, 10000, 10000},
      // Widening by half, rounded to nearest.
      {-5000, 0, 10000, 15000},
      {0, 5000, 10000, 15000},
      {-6000, 100, 11000, 17000},
      {-1, 200000, 300000, 500000},
      {-1, 2000000, 1200000, 1800000},
      {-100, 100, 2, 3},
  };
  for (const Case& c : cases) {
    CSideScan fresh;
    EXPECT_EQ(fresh.autoScaleRange(c.a, c.b, c.c), c.expected) << c.a << " " << c.b << " " << c.c;
  }
}

// --- Nothing without an image ------------------------------------------------------

TEST(SideScanImageOff, NothingIsSentOverTenPings) {
  struct Case {
    const char* what;
    bool params, enabled, seabed;
    int port, starboard;
  };
  const Case cases[] = {
      {"no parameters", false, false, false, -5000, 5000},
      {"image off", true, false, false, -5000, 5000},
      {"limits not around 0", true, true, false, 100, 5000},
      {"seabed flag, no line built yet", true, false, true, -5000, 5000},
      {"no parameters, seabed flag", false, false, true, -5000, 5000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig;
    if (c.params) rig.params(c.enabled, 800, c.port, c.starboard);
    rig.side->seabedImageProcessing = c.seabed;
    for (int k = 1; k <= 10; ++k) rig.feed(ping(k, row(-10.0f, 10.0f, 3, flat)));
    EXPECT_TRUE(rig.silent());
  }
}

TEST(SideScanImageOff, SeabedFlagResendsTheLastLineWhileTheRangeIsUsable) {
  Rig rig;
  rig.side->seabedImageProcessing = true;
  rig.params(true);
  rig.feed(ping(1, row(-10.0f, 10.0f, 3, flat)));
  auto built = rig.display.receive(2000ms);
  ASSERT_TRUE(built);
  rig.params(false);
  for (int k = 2; k <= 4; ++k) {
    rig.feed(ping(k, row(-5.0f, 5.0f, 3, flat)));
    auto line = rig.display.receive(2000ms);
    ASSERT_TRUE(line);
    EXPECT_EQ(*line, *built);  // unchanged: nothing is built without the image
  }
  // Limits that give no range: no line at all.
  rig.params(false, 800, -200, -300);
  for (int k = 5; k <= 8; ++k) rig.feed(ping(k, row(-5.0f, 5.0f, 3, flat)));
  EXPECT_TRUE(rig.silent());
}

// --- Dual heads -------------------------------------------------------------------

TEST(SideScanDualHead, Model50SendsBothHeadsOfAPingAsOneLine) {
  struct Case {
    uint32_t sounderId;
    int numRx;
    int lines;  // per ping of two heads
  };
  for (const Case& c : {Case{50, 2, 1}, Case{55, 2, 1}, Case{60, 2, 2}, Case{50, 1, 2}}) {
    SCOPED_TRACE(std::to_string(c.sounderId) + "/" + std::to_string(c.numRx));
    Rig rig;
    rig.params(true);
    for (int counter = 7; counter <= 8; ++counter) {
      PingOptions o;
      o.sounderId = c.sounderId;
      o.numRx = c.numRx;
      o.fan = 0;
      rig.feed(ping(counter, row(-30.0f, 10.0f, 3, flat), o));  // port head: -30..-10 m
      if (c.lines == 1) {
        EXPECT_TRUE(rig.silent());
      }
      o.fan = 1;
      o.timeNs += 1000000;
      rig.feed(ping(counter, row(10.0f, 10.0f, 3, flat), o));  // starboard head: 10..30 m
      std::vector<Line> lines;
      while (auto line = rig.display.receive(300ms)) lines.push_back(decode(*line));
      ASSERT_EQ(static_cast<int>(lines.size()), c.lines);
      const Line& last = lines.back();
      EXPECT_EQ(last.pingCounter, counter);
      // x = -2000 cm in cell 240, +2000 cm in cell 560.
      EXPECT_EQ(last.cell[560], -30);
      EXPECT_EQ(last.cell[240], c.lines == 1 ? -30 : 127);
    }
  }
}

// --- Cell values and gaps ---------------------------------------------------------------

TEST(SideScanCellValues, MeanOfTheSamplesInTenthsOfADecibelLimitedToInt8) {
  struct Case {
    std::vector<int16_t> samples;
    int expected;
  };
  // One beam: all its samples lie at its own position, x = 0, cell 400.
  const Case cases[] = {
      {{-200, -310}, -25},   // (-20 - 31) / 2, truncated toward zero
      {{-5}, 0},             // a mean of 0 is data, not a gap
      {{-2000}, -128},       // -200 dB: clamped, not wrapped to 56
      {{2000}, 126},         // +200 dB: clamped below the no-data value
      {{1270}, 126},
      {{-1280, -1280}, -128},
      {{-300, -300, -300, -300, 300}, -18},  // running mean: -30, -30, -30, -30, then (-120 + 30) / 5
  };
  for (const Case& c : cases) {
    Rig rig;
    rig.params(true);
    rig.feed(ping(1, {Beam{0.0f, c.samples, 0}}));
    auto line = rig.next();
    ASSERT_TRUE(line);
    EXPECT_EQ(line->cell[400], c.expected) << c.samples.front();
    EXPECT_EQ(line->cell[399], 127);
  }
}

TEST(SideScanCellValues, RunningMeanIsTheTruncatedIntegerMean) {
  // Every mean and value with counts below and above the 32-bit limit of the
  // sum and up to the largest, against the 64-bit integer division.
  auto integerMean = [](int mean, int32_t count, int v) {
    return static_cast<int8_t>((static_cast<int64_t>(mean) * count + v) / (static_cast<int64_t>(count) + 1));
  };
  std::vector<int32_t> counts;
  for (int32_t c = 0; c < 64; ++c) counts.push_back(c);
  for (int32_t c = (1 << 23) - 40; c < (1 << 23) + 40; ++c) counts.push_back(c);
  for (int32_t c = INT32_MAX - 40; c < INT32_MAX; ++c) counts.push_back(c);
  for (int32_t c = 1000; c > 0 && c < INT32_MAX / 3; c = c * 3 + 1) counts.push_back(c);
  for (int mean = -128; mean <= 127; ++mean) {
    for (int v = -128; v <= 126; ++v) {
      for (const int32_t c : counts) {
        ASSERT_EQ(CSideScan::runningMean(mean, c, v), integerMean(mean, c, v)) << mean << " " << c << " " << v;
      }
    }
  }
}

TEST(SideScanCellValues, AGapBetweenTwoFilledCellsTakesItsRightNeighbour) {
  // 1000 cells of 10 cm. Beams 1 m apart: samples every 20 cm (one empty
  // cell between two filled ones); 1.5 m apart: every 30 cm (two empty cells).
  auto value = [](int b, int j) { return static_cast<int16_t>(-100 - 10 * (5 * b + j)); };
  {
    Rig rig;
    rig.params(true, 1000);
    rig.feed(ping(1, row(-1.0f, 1.0f, 3, value)));
    auto line = rig.next();
    ASSERT_TRUE(line);
    for (int m = 0; m < 15; ++m) EXPECT_EQ(line->cell[486 + 2 * m], value(m / 5, m % 5) / 10) << m;
    for (int m = 0; m < 14; ++m) EXPECT_EQ(line->cell[487 + 2 * m], line->cell[488 + 2 * m]) << m;
    EXPECT_EQ(line->cell[485], 127);
    EXPECT_EQ(line->cell[515], 127);
  }
  {
    Rig rig;
    rig.params(true, 1000);
    rig.feed(ping(1, row(-1.5f, 1.5f, 3, value)));
    auto line = rig.next();
    ASSERT_TRUE(line);
    for (int m = 0; m < 15; ++m) {
      EXPECT_EQ(line->cell[479 + 3 * m], value(m / 5, m % 5) / 10) << m;
      if (m < 14) {
        EXPECT_EQ(line->cell[480 + 3 * m], 127) << m;
        EXPECT_EQ(line->cell[481 + 3 * m], 127) << m;
      }
    }
  }
}

TEST(SideScanCellValues, SyntheticSwathFillsTheMiddleOfTheImage) {
  Rig rig;
  rig.params(true);
  vhall_writer::synthetic_ping p;
  p.time_ns = kPingTime;
  p.ping_counter = 9;
  rig.feed(vhall_writer::write_mrz(vhall_writer::synthetic_mrz(p)));
  auto line = rig.next();
  ASSERT_TRUE(line);
  EXPECT_EQ(line->pingCounter, 9);
  // A 65-degree swath at 50 m reaches about 107 m each side: the samples
  // cover -5000..5000 cm without a gap.
  int filled = 0;
  for (int i = 0; i < 800; ++i) filled += line->cell[i] != 127;
  EXPECT_EQ(filled, 800);
}

// The feed thread moves on while the side scan's thread builds and sends the
// line: every line keeps the samples of its own ping, even while the depth
// computation already holds those of the pings after it, and the lines leave
// in ping order.
TEST(SideScanCellValues, LinesInFlightKeepTheirOwnPingsSamples) {
  Rig rig;
  rig.params(true);
  rig.side->handOverEveryLine(true);
  constexpr int kPings = 40;  // all lines fit the listener's receive buffer
  for (int k = 1; k <= kPings; ++k) {
    const int16_t value = static_cast<int16_t>(-10 * (k % 12 + 1));
    rig.feed(ping(k, row(-30.0f, 10.0f, 7, [value](int, int) { return value; })));
  }
  for (int k = 1; k <= kPings; ++k) {
    auto line = rig.next();
    ASSERT_TRUE(line) << "ping " << k;
    ASSERT_EQ(line->pingCounter, k);
    EXPECT_EQ(line->cell[400], -(k % 12 + 1)) << "ping " << k;  // x = 0
    EXPECT_EQ(line->cell[160], -(k % 12 + 1)) << "ping " << k;  // x = -3000 cm
  }
  rig.side->flushLines();
  EXPECT_EQ(rig.side->sideScanCells[400], -(kPings % 12 + 1));
}

TEST(SideScanCellValues, HostileRecordsStayWithinTheSamplesAndTheCells) {
  // Records whose counts, offsets, steps and positions disagree with the
  // samples held: every read stays within them, every cell index within the
  // line (the sanitizers watch), and every value is a dB value or 127.
  std::vector<int16_t> held(500);
  uint32_t seed = 12345;
  auto next = [&seed] {
    seed = seed * 1103515245u + 12345u;
    return seed >> 8;
  };
  for (int16_t& v : held) v = static_cast<int16_t>(next());
  const int32_t positions[] = {0, -1, 1, 5000, -5000, INT32_MAX, INT32_MIN, 123456789};
  const int32_t cellCounts[] = {800, 1, 3000, 5000, 0, -4};
  long long accumulated = 0;
  for (int round = 0; round < 300; ++round) {
    CSideScan side;
    side.imageEnabled = true;
    side.cellCount = cellCounts[round % 6];
    side.portLimit = round % 3 == 0 ? -100 : round % 3 == 1 ? INT32_MIN : -1;
    side.starboardLimit = round % 3 == 0 ? 100 : round % 3 == 1 ? INT32_MAX : 1;
    if (round % 3 == 0 && round % 2 == 0) side.imageRange = 4000000000LL;  // grows beyond int32 limits
    side.samples = held.data();
    side.sampleCount = static_cast<int32_t>(held.size());
    std::vector<SideScanBeam> records(1 + next() % 40);
    for (SideScanBeam& r : records) {
      r = SideScanBeam{};
      r.noSamples = next() % 4 == 0;
      r.numSamples = static_cast<uint16_t>(next());
      r.sampleOffset = static_cast<uint16_t>(next() % 600);
      r.centreSample = static_cast<uint16_t>(next());
      r.centreSample2 = static_cast<uint16_t>(next() % 3 == 0 ? next() : r.centreSample);
      r.samplesAfterCentre = static_cast<uint16_t>(next());
      r.acrossStepFromPrev = static_cast<int16_t>(next());
      r.acrossStepToNext = static_cast<int16_t>(next());
      r.acrossTrackCm = next() % 2 ? positions[next() % 8] : static_cast<int32_t>(next());
    }
    for (int call = 0; call < 3; ++call) {
      if (!side.accumulateSideScanCells(records.data(), static_cast<int>(records.size()), round + call, 0)) continue;
      const Line line = decode(std::string(reinterpret_cast<const char*>(side.sideScanDatagram), 3036));
      ASSERT_GE(line.cells, 1);
      ASSERT_LE(line.cells, 3000);
      if (round % 3 == 0) {  // automatic range: half of it each side
        EXPECT_GT(line.starboard, 0);
        EXPECT_EQ(line.port, -line.starboard);
      }
      for (int i = 0; i < line.cells; ++i) {
        if (side.sideScanCellCounts[i] > 0) {
          ASSERT_NE(line.cell[i], 127) << i;
        }
        accumulated += side.sideScanCellCounts[i];
      }
    }
  }
  EXPECT_GT(accumulated, 1000);
}

}  // namespace
