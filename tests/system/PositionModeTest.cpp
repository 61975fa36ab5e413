// The process in its default position mode (MRZ_INTERPOLATE not set): each
// ping is positioned between the fixes around it before the depth
// computation, and the fixes still make the line's ship track. The stream's
// fixes run on a line 0.02 degree north of the positions the pings carry,
// so that what leaves the process shows which of the two it used.

#include "SystemTest.h"

#include "Platform/Paths.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <numeric>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using namespace std::chrono_literals;
using namespace process_harness;

namespace {


std::size_t FileSize(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? std::size_t(st.st_size) : 0;
}

// cs2cs, the oracle of the survey's default projection (Mercator in
// centimetres): easting and northing of a geographic position.
std::pair<double, double> Projected(const std::string& folder, double latitude, double longitude) {
  const std::string input = folder + "/position.txt";
  char line[80];
  std::snprintf(line, sizeof line, "%.12f %.12f\n", latitude, longitude);
  surveydb_fixture::SurveyDb::writeFile(input, line);
  std::istringstream out(
      CommandOutput("cs2cs -f %.3f EPSG:4326 +to +proj=merc +units=cm +ellps=WGS84 < '" + input + "'"));
  double easting = 0, northing = 0;
  out >> easting >> northing;
  return {easting, northing};
}

// The stream of the synthetic sounder with the "#SPO" of `fixes` in place
// of those of `pings`.
std::string StreamWithFixesOf(const vhall_source::source_config& pings, const vhall_source::source_config& fixes) {
  std::string stream;
  for (const auto& d : vhall_source::preamble(pings)) stream += d;
  for (std::size_t i = 1; i <= pings.count; ++i) {
    std::vector<std::string> datagrams = vhall_source::ping_datagrams(pings, i);
    datagrams.front() = vhall_source::ping_datagrams(fixes, i).front();
    for (const auto& d : datagrams) stream += d;
  }
  for (const auto& d : vhall_source::epilogue(fixes)) stream += d;
  return stream;
}

}  // namespace

TEST(System, DefaultPositionModeInterpolatesAndWritesShipTracks) {
  REQUIRE_NETNS();
  Scene scene;
  scene.interpolatePositions();
  vhall_source::source_config cfg = SounderConfig(8);
  vhall_source::source_config fixes = cfg;
  fixes.line.start_latitude_deg += 0.02;
  UdpCollector mainApp(kMainAppPort), tails;
  scene.fx.addDatagramDist(1, 60, 101, "$VTQEL_30", "127.0.0.1", tails.port(), 0, 1, 0, 0);
  GatewayStub gateway(scene);
  netpeers::tcp_listener source(kSourcePort);
  Process p(scene);
  ASSERT_TRUE(mainApp.received().wait_for(kReady, 15s)) << p.err();

  const std::string data = scene.fx.dataFolder();
  netpeers::tcp_stream sounder = StartFileAndAcceptSounder(scene, mainApp, source);
  ASSERT_TRUE(sounder.valid());
  ASSERT_TRUE(sounder.send_all(StreamWithFixesOf(cfg, fixes)));

  // Every ping reaches the grid engine with the position between its fixes
  // ("lat_long_info" 2), not the one it came with.
  const auto summary = vhall_source::summarize(cfg);
  const std::string depthData = "/v1/qelgridengine/api/gridbuilder/depthdata?misson_id=DemoSurvey";
  ASSERT_TRUE(WaitUntil([&] { return gateway.requestsTo(depthData).size() >= summary.heads; }, 15s))
      << gateway.calls().size() << "\n" << scene.log();
  for (const auto& request : gateway.requestsTo(depthData)) {
    const std::string mrz = GatewayStub::body(request);
    ASSERT_GE(mrz.size(), 200u);
    const std::size_t pingInfo = 24 + (U32(mrz, 24) & 0xffff);
    const std::int64_t timeNs = std::int64_t(U32(mrz, 12)) * 1000000000LL + U32(mrz, 16);
    double lat = 0, lon = 0;
    fixes.line.position(double(timeNs - cfg.start_time_ns) / 1e9, lat, lon);
    EXPECT_EQ(2, mrz[pingInfo + 120]);
    EXPECT_NEAR(lat, F64(mrz, pingInfo + 124), 1e-9);
    EXPECT_NEAR(lon, F64(mrz, pingInfo + 132), 1e-9);
  }

  // The depth tails: every sounding lies across the fixes' line, none near
  // the line the pings came with (0.02 degree is about 4.4 km in projected
  // centimetres here, the swath some 250 m).
  ASSERT_TRUE(WaitUntil([&] { return tails.lines().size() >= cfg.count; }, 10s)) << tails.lines().size() << "\n"
                                                                                << scene.log() << p.err();
  double lat = 0, lon = 0;
  fixes.line.position(0.0, lat, lon);
  const auto onFixLine = Projected(scene.fx.root(), lat, lon);
  cfg.line.position(0.0, lat, lon);
  const auto onPingLine = Projected(scene.fx.root(), lat, lon);
  ASSERT_GT(std::hypot(onFixLine.first - onPingLine.first, onFixLine.second - onPingLine.second), 400000.0);
  const std::regex head("^\\$VTQEL,30,60,101,0,(\\d+),");
  std::size_t soundings = 0;
  for (const auto& tail : tails.lines()) {
    std::smatch m;
    ASSERT_TRUE(std::regex_search(tail, m, head)) << tail.substr(0, 40);
    const std::size_t n = std::stoul(m[1]);
    ASSERT_EQ(m[0].length() + 28 * n + 4, tail.size());
    for (std::size_t k = 0; k < n; ++k) {
      const std::size_t at = m[0].length() + 28 * k;
      const double e = std::int32_t(U32(tail, at)), north = std::int32_t(U32(tail, at + 4));
      EXPECT_LT(std::hypot(e - onFixLine.first, north - onFixLine.second), 60000.0) << k;
      ++soundings;
    }
  }
  EXPECT_GT(soundings, 0u);

  // Stop: the ship track holds the line's fixes (the straight line's first
  // and last), the index the coverage edge along the fixes' line.
  ASSERT_TRUE(SendTelegram("$VTQEL,7,\n\r"));
  const std::string track = data + "qeldata/grids/DemoSurvey/tracks/line_0001.shipstrack";
  const std::string index = data + "qeldata/raw/DemoSurvey/index/line_0001.json";
  ASSERT_TRUE(WaitUntil([&] { return FileSize(track) > 0 && FileSize(index) > 0; }, 10s)) << scene.log();
  const double interval = 0.2;  // rate 0: pings 0.2 s apart, each fix half an interval before its ping
  const double firstFix = (vhall_source::ping_time_ns(cfg, 1) - cfg.start_time_ns) / 1e9 - interval / 2;
  const double lastFix = (vhall_source::ping_time_ns(cfg, cfg.count) - cfg.start_time_ns) / 1e9 + interval / 2;
  double firstLat = 0, firstLon = 0, lastLat = 0, lastLon = 0;
  fixes.line.position(firstFix, firstLat, firstLon);
  fixes.line.position(lastFix, lastLat, lastLon);
  ExpectStraightLineTrack(ReadAll(track), firstLat, firstLon, lastLat, lastLon);
  surveydb_fixture::SurveyDb::writeFile(index + ".py",
                                        "import json,sys\n"
                                        "c = json.load(open(sys.argv[1]))['features'][0]['geometry']['coordinates']\n"
                                        "print(len(c) > 0 and all(abs(p[0] - 10.7) < 0.01 and abs(p[1] - 59.92) < 0.01"
                                        " for p in c))\n");
  EXPECT_EQ("True\n", CommandOutput(std::string(PAVR_PYTHON3_EXE) + " '" + index + ".py' '" + index + "'"))
      << ReadAll(index);

  ASSERT_TRUE(SendTelegram("$VTQEL,24,\n\r"));
  EXPECT_EQ(0, p.wait(20s)) << p.err();
}

// A stream that ends without the fix after its last ping: at the shutdown
// that ping is not lost but goes on with the position it came with, into the
// line still open, before the process ends.
TEST(System, DefaultPositionModePassesTheLastPingsOnAtShutdown) {
  REQUIRE_NETNS();
  Scene scene;
  scene.interpolatePositions();
  vhall_source::source_config cfg = SounderConfig(4);
  UdpCollector mainApp(kMainAppPort);
  GatewayStub gateway(scene);
  netpeers::tcp_listener source(kSourcePort);
  Process p(scene);
  ASSERT_TRUE(mainApp.received().wait_for(kReady, 15s)) << p.err();
  netpeers::tcp_stream sounder = StartFileAndAcceptSounder(scene, mainApp, source);
  ASSERT_TRUE(sounder.valid());
  std::string stream;  // each ping after its fix; no fix after the last one
  for (const auto& d : vhall_source::preamble(cfg)) stream += d;
  for (std::size_t i = 1; i <= cfg.count; ++i)
    for (const auto& d : vhall_source::ping_datagrams(cfg, i)) stream += d;
  ASSERT_TRUE(sounder.send_all(stream));

  const auto summary = vhall_source::summarize(cfg);
  vhall_source::source_config allButLast = cfg;
  allButLast.count = cfg.count - 1;
  const std::size_t lastHeads = summary.heads - vhall_source::summarize(allButLast).heads;
  ASSERT_GT(lastHeads, 0u);
  const std::string depthData = "/v1/qelgridengine/api/gridbuilder/depthdata?misson_id=DemoSurvey";
  ASSERT_TRUE(WaitUntil([&] { return gateway.requestsTo(depthData).size() >= summary.heads - lastHeads; }, 15s))
      << gateway.requestsTo(depthData).size() << "\n" << scene.log();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(gateway.requestsTo(depthData).size(), summary.heads - lastHeads);  // the last ping waits

  ASSERT_TRUE(SendTelegram("$VTQEL,24,\n\r"));
  EXPECT_EQ(0, p.wait(20s)) << p.err();
  const auto requests = gateway.requestsTo(depthData);
  ASSERT_EQ(requests.size(), summary.heads) << scene.log();
  std::size_t asTheyCame = 0;
  for (const auto& request : requests) {
    const std::string mrz = GatewayStub::body(request);
    ASSERT_GE(mrz.size(), 200u);
    const std::size_t pingInfo = 24 + (U32(mrz, 24) & 0xffff);
    if (mrz[pingInfo + 120] != 2) ++asTheyCame;
  }
  EXPECT_EQ(asTheyCame, lastHeads);
  EXPECT_NE(scene.log().find("pings without a later position fix passed on"), std::string::npos);
}

// The sounder's clock steps back a minute (a replay that starts again, on a
// line 0.02 degree further north) while its last two pings wait for their
// later fix: they are uploaded as the step shows, before the new timeline's
// pings, with the positions they came with; the new timeline's pings are
// interpolated between its own fixes.
TEST(System, DefaultPositionModePassesThePingsWaitingAtAStepBackOn) {
  REQUIRE_NETNS();
  Scene scene;
  scene.interpolatePositions();
  vhall_source::source_config cfg = SounderConfig(8);
  vhall_source::source_config again = cfg;
  again.count = 4;
  again.start_time_ns -= 60LL * 1000000000LL;
  again.first_ping_counter = 5000;
  again.line.start_latitude_deg += 0.02;
  UdpCollector mainApp(kMainAppPort);
  GatewayStub gateway(scene);
  netpeers::tcp_listener source(kSourcePort);
  // One upload connection: the stub sees the uploads in the order they were sent.
  Process p(scene, {"-name", kProcessName}, {"PAVR_UPLOAD_CONNECTIONS=1"});
  ASSERT_TRUE(mainApp.received().wait_for(kReady, 15s)) << p.err();
  netpeers::tcp_stream sounder = StartFileAndAcceptSounder(scene, mainApp, source);
  ASSERT_TRUE(sounder.valid());
  std::string stream;
  for (const auto& d : vhall_source::preamble(cfg)) stream += d;
  std::vector<std::pair<std::uint16_t, bool>> heads;  // ping counter, and whether it waits at the step
  for (std::size_t i = 1; i <= cfg.count; ++i) {
    std::vector<std::string> datagrams = vhall_source::ping_datagrams(cfg, i);
    if (i == cfg.count) datagrams.erase(datagrams.begin());  // its fix: pings 7 and 8 wait
    for (const auto& d : datagrams) stream += d;
    heads.insert(heads.end(), vhall_source::shape_of(cfg, i).dual ? 2 : 1,
                 {vhall_source::ping_counter_of(cfg, i), i + 1 >= cfg.count});
  }
  for (std::size_t i = 1; i <= again.count; ++i) {
    for (const auto& d : vhall_source::ping_datagrams(again, i)) stream += d;
    heads.insert(heads.end(), vhall_source::shape_of(again, i).dual ? 2 : 1,
                 {vhall_source::ping_counter_of(again, i), false});
  }
  for (const auto& d : vhall_source::epilogue(again)) stream += d;
  ASSERT_TRUE(sounder.send_all(stream));

  // Every head is uploaded while the process runs, in the order above.
  const std::string depthData = "/v1/qelgridengine/api/gridbuilder/depthdata?misson_id=DemoSurvey";
  ASSERT_TRUE(WaitUntil([&] { return gateway.requestsTo(depthData).size() >= heads.size(); }, 15s))
      << gateway.requestsTo(depthData).size() << " of " << heads.size() << "\n" << scene.log();
  const auto requests = gateway.requestsTo(depthData);
  ASSERT_EQ(requests.size(), heads.size());
  for (std::size_t k = 0; k < heads.size(); ++k) {
    const std::string mrz = GatewayStub::body(requests[k]);
    ASSERT_GE(mrz.size(), 200u);
    const std::uint16_t counter = std::uint16_t(U32(mrz, 26) & 0xffff);
    EXPECT_EQ(heads[k].first, counter) << k;
    const std::size_t pingInfo = 24 + (U32(mrz, 24) & 0xffff);
    const std::int64_t timeNs = std::int64_t(U32(mrz, 12)) * 1000000000LL + U32(mrz, 16);
    const vhall_source::source_config& timeline = counter >= 5000 ? again : cfg;
    double lat = 0, lon = 0;
    timeline.line.position(double(timeNs - timeline.start_time_ns) / 1e9, lat, lon);
    EXPECT_EQ(heads[k].second, mrz[pingInfo + 120] != 2) << counter;
    EXPECT_NEAR(lat, F64(mrz, pingInfo + 124), 1e-9) << counter;
    EXPECT_NEAR(lon, F64(mrz, pingInfo + 132), 1e-9) << counter;
  }
  EXPECT_NE(scene.log().find("the sounder's clock went back"), std::string::npos) << scene.log();

  ASSERT_TRUE(SendTelegram("$VTQEL,24,\n\r"));
  EXPECT_EQ(0, p.wait(20s)) << p.err();
}

namespace {

// The stream of `cfg` with a fix before every second ping only, so that one
// fix releases two pings together (pings 15 and 16, both dual-head, among
// them): every output of the pings leaves in the order of the pings all the
// same, the side-scan lines and the uploads (which carry the ping counter)
// as well as the depth tails and the XYZ records (whose soundings show the
// ping by where they lie along the line).
void ExpectOutputsInPingOrder(const vhall_source::source_config& cfg) {
  Scene scene;
  scene.interpolatePositions();
  scene.fx.addToken("BINARY_XYZ_DIST", 1);
  UdpCollector mainApp(kMainAppPort), mainAppData(kMainAppDataPort), tails, xyz;
  scene.fx.addDatagramDist(1, 60, 101, "$VTQEL_30", "127.0.0.1", tails.port(), 0, 1, 0, 0);
  scene.fx.addDatagramDist(2, 60, 101, "XYZ", "127.0.0.1", xyz.port(), 0, 1, 0, 0);
  GatewayStub gateway(scene);
  netpeers::tcp_listener source(kSourcePort);
  // One upload connection: the stub sees the uploads in the order they were sent.
  Process p(scene, {"-name", kProcessName}, {"PAVR_UPLOAD_CONNECTIONS=1"});
  ASSERT_TRUE(mainApp.received().wait_for(kReady, 15s)) << p.err();
  // A raw-data file: its track trigger comes once the process has its
  // side-scan set-up.
  netpeers::tcp_stream sounder = StartFileAndAcceptSounder(scene, mainApp, source);
  ASSERT_TRUE(sounder.valid());
  std::string stream;
  for (const auto& d : vhall_source::preamble(cfg)) stream += d;
  std::vector<std::size_t> headPings;  // the ping of every head, in the order sent
  for (std::size_t i = 1; i <= cfg.count; ++i) {
    std::vector<std::string> datagrams = vhall_source::ping_datagrams(cfg, i);
    if (i % 2 == 0) datagrams.erase(datagrams.begin());  // its fix
    for (const auto& d : datagrams) stream += d;
    headPings.insert(headPings.end(), vhall_source::shape_of(cfg, i).dual ? 2 : 1, i);
  }
  ASSERT_TRUE(vhall_source::shape_of(cfg, 15).dual && vhall_source::shape_of(cfg, 16).dual);
  for (const auto& d : vhall_source::epilogue(cfg)) stream += d;
  ASSERT_TRUE(sounder.send_all(stream));
  std::vector<std::uint16_t> headCounters;
  for (std::size_t ping : headPings) headCounters.push_back(vhall_source::ping_counter_of(cfg, ping));

  // Side-scan lines and uploads, one per head: their ping counters.
  const auto sideScanLines = [&] {
    std::vector<std::string> lines;
    for (const auto& line : mainAppData.lines())
      if (line.size() >= 14 && line[0] == '\x02' && line[1] == '\x7f') lines.push_back(line);
    return lines;
  };
  ASSERT_TRUE(WaitUntil([&] { return sideScanLines().size() >= headPings.size(); }, 15s)) << scene.log();
  std::vector<std::uint16_t> lineCounters;
  for (const auto& line : sideScanLines()) lineCounters.push_back(std::uint16_t(U32(line, 12) & 0xffff));
  EXPECT_EQ(headCounters, lineCounters);
  const std::string depthData = "/v1/qelgridengine/api/gridbuilder/depthdata?misson_id=DemoSurvey";
  ASSERT_TRUE(WaitUntil([&] { return gateway.requestsTo(depthData).size() >= headPings.size(); }, 15s))
      << gateway.requestsTo(depthData).size();
  std::vector<std::uint16_t> uploadCounters;
  for (const auto& request : gateway.requestsTo(depthData)) {
    const std::string mrz = GatewayStub::body(request);
    ASSERT_GE(mrz.size(), 36u);
    uploadCounters.push_back(std::uint16_t(U32(mrz, 26) & 0xffff));
  }
  EXPECT_EQ(headCounters, uploadCounters);

  // The XYZ records, one per head: the ping whose place along the line their
  // soundings have on average.
  const double interval = 0.2;  // rate 0: pings 0.2 s apart
  const double metresPerPing = cfg.line.speed_m_per_s * interval;
  ASSERT_TRUE(WaitUntil([&] { return xyz.lines().size() >= headPings.size(); }, 10s)) << xyz.lines().size() << "\n"
                                                                                      << scene.log() << p.err();
  std::vector<std::size_t> xyzPings;
  for (const auto& record : xyz.lines()) {
    ASSERT_TRUE(record.size() >= 24 && record.size() % 24 == 0) << record.size();
    double sum = 0;
    for (std::size_t at = 0; at < record.size(); at += 24) {
      double along = 0, across = 0;
      cfg.line.track_position(F64(record, at), F64(record, at + 8), along, across);
      sum += along;
    }
    xyzPings.push_back(std::size_t(std::lround(sum / double(record.size() / 24) / metresPerPing)) + 1);
  }
  EXPECT_EQ(headPings, xyzPings);

  // The depth tails (projected centimetres): the same, along the line from
  // the first ping to the last.
  double lat = 0, lon = 0;
  cfg.line.position(0.0, lat, lon);
  const auto first = Projected(scene.fx.root(), lat, lon);
  cfg.line.position(double(cfg.count - 1) * interval, lat, lon);
  const auto last = Projected(scene.fx.root(), lat, lon);
  const double de = last.first - first.first, dn = last.second - first.second;
  ASSERT_TRUE(WaitUntil([&] { return tails.lines().size() >= cfg.count; }, 10s)) << tails.lines().size() << "\n"
                                                                                << scene.log() << p.err();
  const std::regex head("^\\$VTQEL,30,60,101,0,(\\d+),");
  std::vector<std::size_t> tailPings;
  for (const auto& tail : tails.lines()) {
    std::smatch m;
    ASSERT_TRUE(std::regex_search(tail, m, head)) << tail.substr(0, 40);
    const std::size_t n = std::stoul(m[1]);
    ASSERT_GT(n, 0u);
    ASSERT_EQ(m[0].length() + 28 * n + 4, tail.size());
    double sum = 0;
    for (std::size_t k = 0; k < n; ++k) {
      const std::size_t at = m[0].length() + 28 * k;
      const double e = I32(tail, at) - first.first, north = I32(tail, at + 4) - first.second;
      sum += (e * de + north * dn) / (de * de + dn * dn);
    }
    tailPings.push_back(std::size_t(std::lround(sum / double(n) * double(cfg.count - 1))) + 1);
  }
  std::vector<std::size_t> pings(cfg.count);
  std::iota(pings.begin(), pings.end(), std::size_t(1));
  EXPECT_EQ(pings, tailPings);  // one a ping: the heads of a pair have one time

  ASSERT_TRUE(SendTelegram("$VTQEL,24,\n\r"));
  EXPECT_EQ(0, p.wait(20s)) << p.err();
}

}  // namespace

// The counters of the pings released together wrap from 65535 to 0, or the
// sounder starts again at another counter, upwards by more than half the
// counter's range and then downwards: the outputs keep the order of the pings.
TEST(System, DefaultPositionModeKeepsPingOrderWhateverTheCountersDo) {
  REQUIRE_NETNS();
  const struct {
    const char* what;
    std::uint16_t first;
    std::vector<std::pair<std::size_t, std::uint16_t>> restarts;
  } cases[] = {
      {"pings 15 and 16 are 65535 and 0", 65521, {}},
      {"pings 15 and 16 are 1014 and 40000, pings 17 and 18 are 40001 and 20000", 1000, {{16, 40000}, {18, 20000}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    vhall_source::source_config cfg = SounderConfig(18);
    cfg.first_ping_counter = c.first;
    cfg.counter_restarts = c.restarts;
    ExpectOutputsInPingOrder(cfg);
  }
}
