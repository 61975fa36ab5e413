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
  ASSERT_TRUE(MakeRawFolder(scene));
  ASSERT_TRUE(SendTelegram(RawFileTelegram(1)));
  ASSERT_TRUE(mainApp.received().wait_for(kTrackTrig, 5s));
  netpeers::tcp_stream sounder = source.accept(10s);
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
  ASSERT_TRUE(WaitUntil([&] { return tails.lines().size() >= cfg.count; }, 10s)) << tails.lines().size();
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
  ASSERT_TRUE(MakeRawFolder(scene));
  ASSERT_TRUE(SendTelegram(RawFileTelegram(1)));
  ASSERT_TRUE(mainApp.received().wait_for(kTrackTrig, 5s));
  netpeers::tcp_stream sounder = source.accept(10s);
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
