// Black-box checks that every processing module is wired into the running
// process where it is used: each scenario runs the built PAVRv2 with a
// synthetic sounder and watches only what leaves the process (UDP datagrams
// on the system's ports, HTTP requests to the grid engine's stub, files,
// listening sockets, standard error).

#include "SystemTest.h"

#include "Platform/Paths.h"

#include <QCryptographicHash>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <regex>
#include <set>

using namespace std::chrono_literals;
using namespace process_harness;

namespace {

std::uint16_t U16(const std::string& bytes, std::size_t offset) {
  std::uint16_t v = 0;
  std::memcpy(&v, bytes.data() + offset, 2);
  return v;
}

// A whole vhall datagram of the type: its leading length is its size.
bool IsDatagram(const std::string& bytes, const char* type) {
  return bytes.size() >= 24 && U32(bytes, 0) == bytes.size() && bytes.compare(4, 4, type) == 0;
}

std::vector<std::string> Datagrams(const std::vector<std::string>& all, const char* type) {
  std::vector<std::string> out;
  for (const auto& d : all)
    if (IsDatagram(d, type)) out.push_back(d);
  return out;
}

// The stream's datagrams of one type, in the order sent.
std::vector<std::string> SourceDatagrams(const vhall_source::source_config& cfg, const char* type) {
  std::vector<std::string> all = vhall_source::preamble(cfg);
  for (std::size_t i = 1; i <= cfg.count; ++i)
    for (auto& d : vhall_source::ping_datagrams(cfg, i)) all.push_back(std::move(d));
  return Datagrams(all, type);
}

std::size_t FileSize(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? std::size_t(st.st_size) : 0;
}

// The survey database connections the process opened, by the name of the
// database object (each opening says so on standard error).
std::vector<std::string> DatabaseConnections(const std::string& err) {
  std::vector<std::string> names;
  const std::regex opened("SQLite specific, (\\w+): Opened database .*vqel\\.db successfully");
  for (auto it = std::sregex_iterator(err.begin(), err.end(), opened); it != std::sregex_iterator(); ++it)
    names.push_back((*it)[1]);
  return names;
}

// Runs a python3 script on one argument; its standard output.
std::string Python(const std::string& script, const std::string& argument) {
  const std::string file = argument + ".py";
  surveydb_fixture::SurveyDb::writeFile(file, script);
  return CommandOutput(std::string(PAVR_PYTHON3_EXE) + " '" + file + "' '" + argument + "'");
}

}  // namespace

// The data distributor (grid-engine upload and its alerts, relays to the main
// application, "#MND"), the side scan and the per-ping status lines, all from
// one run.
TEST(System, DistributorSideScanAndStatusLines) {
  REQUIRE_NETNS();
  Scene scene;
  const vhall_source::source_config cfg = SounderConfig(6);
  scene.writeVerticalModels(cfg);
  UdpCollector mainApp(kMainAppPort), mainAppData(kMainAppDataPort), notice(kNoticePort), alerts(kAlertPort),
      record(kStatusPort2), status(kStatusPort);
  GatewayStub gateway(scene, {"gridbuilder/depthdata 200 application/json {\"code\":1}"});
  // The operator's disabled pop-ups, which the alert service clears when it starts.
  scene.fx.exec("INSERT INTO users VALUES (1, 'VT user'), (2, 'other')");
  scene.fx.exec("INSERT INTO disabled_popup_mess VALUES (1, 5, 1234, 'x'), (2, 5, 99, 'y')");
  // Alerts are copied to the cloud edge gateway when that is configured.
  constexpr std::uint16_t kEdgePort = 9092;
  GatewayStub edge(scene, {}, kEdgePort, "edge");
  surveydb_fixture::SurveyDb::writeFile(scene.fx.dataFolder() + "gui.ini",
                                        "[RUNTIME]\nGRIDENGINE=1\nActiveSounder=ZQ60_101\n");
  netpeers::tcp_listener source(kSourcePort);
  Process p(scene, {"-name", kProcessName},
            {"PAVR_EDGE_ENABLED=1", "PAVR_EDGE_PORT=" + std::to_string(kEdgePort), "PAVR_EDGE_VESSEL=V1"});
  ASSERT_TRUE(mainApp.received().wait_for(kReady, 15s)) << p.err();

  // "#MND" with nothing fed: the defaults, no "#MRZ" section.
  ASSERT_TRUE(WaitUntil([&] { return record.lines().size() >= 2; }, 5s));
  {
    const std::string first = record.lines().front();
    ASSERT_TRUE(IsDatagram(first, "#MND")) << first.size();
    EXPECT_EQ(5788u, first.size());
    EXPECT_EQ(101, first[9]);
    EXPECT_EQ(60, U16(first, 10));
    EXPECT_EQ(0, first[28]);  // ping info
    EXPECT_EQ(152, U16(first, 32));
  }

  netpeers::tcp_stream sounder = source.accept(10s);
  ASSERT_TRUE(sounder.valid());
  ASSERT_TRUE(sounder.send_all(Stream(cfg)));
  const auto summary = vhall_source::summarize(cfg);

  // Depth computation: one status line per computed "#MRZ", with the
  // predicted tide and the geoid model that the start wait loaded (the
  // pings lie within 5 m of the start of the line; the vertical reference
  // may round either way there).
  const auto decimal = [](double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", value);
    return std::string(text);
  };
  const std::string tide = decimal(std::floor(Scene::modelTide(cfg, cfg.start_time_ns) * 100) / 100);
  const std::regex statusLine("60_2,TIDE," + tide + ",0\\$60_2,GEOUNDULATION," + decimal(Scene::modelGeoid(0)) +
                              ",0\\$60_2,GEOVREF,(" + decimal(Scene::modelVerticalReference(-5)) + "|" +
                              decimal(Scene::modelVerticalReference(5)) + "),0\\$");
  const auto statusLines = [&] {
    std::size_t n = 0;
    for (const auto& line : status.lines()) n += std::regex_match(line, statusLine);
    return n;
  };
  EXPECT_TRUE(WaitUntil([&] { return statusLines() >= summary.heads; }, 15s)) << status.lines().size();

  // Every joined "#MRZ" is posted to the grid engine as it came.
  const std::string depthData = "/v1/qelgridengine/api/gridbuilder/depthdata?misson_id=DemoSurvey";
  ASSERT_TRUE(WaitUntil([&] { return gateway.requestsTo(depthData).size() >= summary.heads; }, 15s))
      << gateway.calls().size();
  std::vector<std::string> bodies;
  for (const auto& request : gateway.requestsTo(depthData)) {
    EXPECT_EQ("POST", GatewayStub::field(request, "method"));
    EXPECT_NE(std::string::npos, request.find("\"content-type\": \"application/octet-stream\""));
    bodies.push_back(GatewayStub::body(request));
    EXPECT_TRUE(IsDatagram(bodies.back(), "#MRZ")) << bodies.back().size();
  }
  EXPECT_EQ(summary.heads, bodies.size());
  std::size_t whole = 0;
  for (const auto& mrz : SourceDatagrams(cfg, "#MRZ")) {
    if (U16(mrz, 20) != 1) continue;  // partitions are posted joined
    ++whole;
    EXPECT_NE(bodies.end(), std::find(bodies.begin(), bodies.end(), mrz)) << "ping " << U16(mrz, 24 + 4);
  }
  EXPECT_GT(whole, 0u);

  // Its JSON replies become operator alerts on both alert ports.
  const std::regex alert("^\\$VTQEL,470,([0-9a-f]{32}),(\\d{13}),3,QEL Message,(.*)\\n\\r$");
  const std::string text = "PAVR(DemoSurvey) error response from Gateway: gridbuilder/depthdata({\"code\":1})";
  ASSERT_TRUE(WaitUntil([&] { return !alerts.lines().empty() && !mainApp.starting("$VTQEL,470,").empty(); }, 10s));
  for (const auto& line : alerts.lines()) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, alert)) << line;
    EXPECT_EQ(text, m[3].str());
    EXPECT_EQ(QCryptographicHash::hash(QByteArray::fromStdString(text), QCryptographicHash::Md5).toHex().toStdString(),
              m[1].str());
  }
  EXPECT_EQ(alerts.lines().front(), mainApp.starting("$VTQEL,470,").front());
  const std::vector<surveydb_fixture::Row> otherUsersPopup{{"2", "5", "99", "y"}};
  EXPECT_TRUE(WaitUntil([&] { return scene.fx.query("SELECT * FROM disabled_popup_mess") == otherUsersPopup; }, 5s));
  // The edge copy, read by python3's json and cbor2: the status topic, the
  // sounder's main-application name, and the sentence itself (Base64 in the record).
  ASSERT_TRUE(WaitUntil([&] { return !edge.calls().empty(); }, 10s)) << p.err();
  const std::string edgeCopy = Python("import base64,cbor2,json,sys\n"
                                      "r = json.loads(open(sys.argv[1]).readline())\n"
                                      "b = json.loads(r['body'])\n"
                                      "c = cbor2.loads(base64.b64decode(b['data']))\n"
                                      "open(sys.argv[1] + '.data', 'wb').write(base64.b64decode(c['Data']))\n"
                                      "print(r['method'], r['headers']['content-type'], b['properties']['Topic'],\n"
                                      "      c['MessageType'], c['VesselID'])\n",
                                      edge.recordFile());
  EXPECT_EQ("POST application/json /QELBinary/QEL_Status edgeMainApp_ZQ60_101.dat V1\n", edgeCopy);
  // Several alerts may be on their way at once: the first edge copy is one of them.
  const std::vector<std::string> sentAlerts = alerts.lines();
  EXPECT_NE(std::find(sentAlerts.begin(), sentAlerts.end(), ReadAll(edge.recordFile() + ".data")), sentAlerts.end());

  // "#SVP" and "#IIP" go to MainAppPort as received, with a copy to 4002.
  for (const char* type : {"#SVP", "#IIP"}) {
    const std::string sent = SourceDatagrams(cfg, type).front();
    EXPECT_EQ(1u, mainAppData.received().count(sent)) << type;
    EXPECT_TRUE(notice.received().wait_for(sent, 2s)) << type;
  }

  // Side scan: one 3036-byte line per head on MainAppPort, in the image
  // defaults of the start wait (800 cells, -5000..5000).
  const auto sideScanLines = [&] {
    std::vector<std::string> lines;
    for (const auto& line : mainAppData.lines())
      if (line.size() >= 2 && line[0] == '\x02' && line[1] == '\x7f') lines.push_back(line);
    return lines;
  };
  EXPECT_TRUE(WaitUntil([&] { return sideScanLines().size() >= summary.heads; }, 5s));
  std::set<std::uint16_t> pingsSeen;
  for (const auto& line : sideScanLines()) {
    ASSERT_EQ(3036u, line.size());
    EXPECT_EQ(60, U16(line, 2));
    const std::uint16_t ping = U16(line, 12);
    ASSERT_GE(ping, 1);
    ASSERT_LE(ping, cfg.count);
    pingsSeen.insert(ping);
    const std::int64_t ns = vhall_source::ping_time_ns(cfg, ping);
    EXPECT_EQ(20231114u, U32(line, 4));
    EXPECT_EQ(std::uint32_t(ns / 1000000 % 86400000), U32(line, 8)) << ping;
    EXPECT_EQ(2, U16(line, 14));
    EXPECT_EQ(800, U16(line, 18));
    EXPECT_EQ(-5000, I32(line, 20));
    EXPECT_EQ(5000, I32(line, 24));
  }
  EXPECT_EQ(summary.heads, sideScanLines().size());
  EXPECT_EQ(cfg.count, pingsSeen.size());

  // "#MND" every 500 ms to 4810 and 4002; after the pings with the kept
  // "#MRZ" (the last one's common part).
  const std::string lastCommonPart = SourceDatagrams(cfg, "#MRZ").back().substr(24, 12);
  ASSERT_TRUE(WaitUntil([&] { return record.lines().back().substr(186, 12) == lastCommonPart; }, 3s));
  const std::string last = record.lines().back();
  EXPECT_EQ(1, last[28]);    // ping info
  EXPECT_EQ(1, last[184]);   // common part
  EXPECT_EQ(1, last[1356]);  // receiver info
  ASSERT_TRUE(WaitUntil([&] { return record.lines().size() >= 8; }, 5s));
  const auto records = record.lines();
  const auto times = record.times();
  const double meanMs =
      std::chrono::duration<double, std::milli>(times.back() - times.front()).count() / double(times.size() - 1);
  // Never sooner than every 500 ms (less a coarse timer's 5 %); later only by
  // the stalls of a busy machine, far short of every 750 ms.
  EXPECT_GE(meanMs, 450.0) << records.size() << " records";
  EXPECT_LT(meanMs, 750.0) << records.size() << " records";
  EXPECT_TRUE(notice.received().wait_for(records.back(), 2s));

  EXPECT_EQ(std::vector<std::string>{"127.0.0.1:25123"}, TcpListenersOf(p.pid()));

  // Telegram 27 gives the side scan new image parameters for the next ping.
  ASSERT_TRUE(SendTelegram("$VTQEL,27,1,1,400,-3000,3000,0,-5,-70,0,\n\r"));
  const auto narrowLine = [&] {
    for (const auto& line : sideScanLines())
      if (line.size() == 3036 && U16(line, 18) == 400) return line;
    return std::string();
  };
  // The telegram and the pings take different threads: ping until it shows.
  for (std::size_t ping = cfg.count + 1; ping <= cfg.count + 10 && narrowLine().empty(); ++ping) {
    ASSERT_TRUE(sounder.send_all(Pings(cfg, ping, ping)));
    WaitUntil([&] { return !narrowLine().empty(); }, 500ms);
  }
  ASSERT_FALSE(narrowLine().empty());
  EXPECT_EQ(-3000, I32(narrowLine(), 20));
  EXPECT_EQ(3000, I32(narrowLine(), 24));

  ASSERT_TRUE(SendTelegram("$VTQEL,24,\n\r"));
  EXPECT_EQ(0, p.wait(20s)) << p.err();
}

// The subscription sender serves the survey database's rows with the derived
// records and re-reads them on "$VTQEL,471"; the depth tail writes the ship
// track and the index of a raw-data file; the corridor answers a route
// sentence.
TEST(System, SubscriptionsCorridorAndShipTracks) {
  REQUIRE_NETNS();
  Scene scene;
  const vhall_source::source_config cfg = SounderConfig(8);
  scene.fx.addToken("BINARY_XYZ_DIST", 1);
  scene.fx.addToken("CORRIDOR_ENABLE", 1);
  scene.fx.addToken("CORRIDOR_WIDTH_PORT", 100);
  scene.fx.addToken("CORRIDOR_WIDTH_STARB", 100);
  scene.fx.addToken("CORRIDOR_MAX_ANGLE_PORT", 70);
  scene.fx.addToken("CORRIDOR_MAX_ANGLE_STARB", 70);
  const char* tags[] = {"$VTQEL_30", "$TVRDS", "#SRV", "$DPT0", "$VTQEL_31", "XYZ"};
  std::vector<std::unique_ptr<UdpCollector>> subscribers;
  int row = 1;
  for (const char* tag : tags) {
    subscribers.emplace_back(new UdpCollector());
    scene.fx.addDatagramDist(row++, 60, 101, tag, "127.0.0.1", subscribers.back()->port(), 0, 1, 0, 0);
  }
  UdpCollector mainApp(kMainAppPort), status(kStatusPort), corridor(kCorridorPort), late, sounding(4310),
      depth(4410);
  GatewayStub gateway(scene);
  netpeers::tcp_listener source(kSourcePort);
  Process p(scene);
  ASSERT_TRUE(mainApp.received().wait_for(kReady, 15s)) << p.err();

  // The subscription rows as read at the start; a second receiver of the
  // tails, added now, gets nothing until "$VTQEL,471".
  const auto subscriptionsRead = [&](int n) {
    const std::string line = "number of subscriptions are " + std::to_string(n);
    return WaitUntil([&] { return Count(p.err() + scene.log(), line) > 0; }, 5s);
  };
  ASSERT_TRUE(subscriptionsRead(row - 1)) << scene.log();
  scene.fx.addDatagramDist(row, 60, 101, "$VTQEL_30", "127.0.0.1", late.port(), 0, 1, 0, 0);

  // A raw-data file (its folder made by the survey system's logger), then
  // the first half of the pings.
  const std::string data = scene.fx.dataFolder();
  netpeers::tcp_stream sounder = StartFileAndAcceptSounder(scene, mainApp, source);
  ASSERT_TRUE(sounder.valid());
  std::string firstHalf;
  for (const auto& d : vhall_source::preamble(cfg)) firstHalf += d;
  ASSERT_TRUE(sounder.send_all(firstHalf + Pings(cfg, 1, cfg.count / 2)));

  for (std::size_t i = 0; i < subscribers.size(); ++i)
    ASSERT_TRUE(WaitUntil([&] { return !subscribers[i]->lines().empty(); }, 10s)) << tags[i];
  // The depth tail: a count, 28 bytes a sounding, ",\n\r\0".
  const std::regex tailHead("^\\$VTQEL,30,60,101,0,(\\d+),");
  ASSERT_TRUE(WaitUntil([&] { return subscribers[0]->lines().size() >= cfg.count / 2; }, 5s));
  for (const auto& t : subscribers[0]->lines()) {
    std::smatch m;
    ASSERT_TRUE(std::regex_search(t, m, tailHead)) << t.substr(0, 40);
    EXPECT_GT(std::stoul(m[1]), 0u);
    EXPECT_EQ(m[0].length() + 28 * std::stoul(m[1]) + 4, t.size());
    EXPECT_EQ(std::string(",\n\r\0", 4), t.substr(t.size() - 4));
  }
  EXPECT_EQ(0u, subscribers[1]->lines().front().find("$TVRDS,"));
  EXPECT_EQ(0u, subscribers[2]->lines().front().find("$VTSRV,BSX="));
  // The depth sentences also go to the sounding displays: DPT then DBS to
  // 4310, DPT to 4410.
  const std::string dpt = subscribers[3]->lines().front();
  EXPECT_EQ(0u, dpt.find("$VADPT,")) << dpt;
  ASSERT_TRUE(WaitUntil([&] { return sounding.lines().size() >= 2 && !depth.lines().empty(); }, 5s));
  EXPECT_EQ(dpt, sounding.lines()[0]);
  EXPECT_EQ(0u, sounding.lines()[1].find("$VADBS,")) << sounding.lines()[1];
  EXPECT_EQ(dpt, depth.lines()[0]);
  EXPECT_EQ(0u, subscribers[4]->lines().front().find("$VTQEL,31,"));
  EXPECT_FALSE(subscribers[5]->lines().front().empty());
  EXPECT_TRUE(late.lines().empty());
  ASSERT_TRUE(SendTelegram("$VTQEL,471,\n\r"));
  ASSERT_TRUE(subscriptionsRead(row)) << scene.log();

  // Corridor: a route sentence from an allowed sender after the first "#MRZ"
  // and "#IIP" (model 60, system 2, no name in the installation text).
  ASSERT_TRUE(SendTelegram("$GPXTE,A,A,0.01,L,N*6F\r\n"));
  ASSERT_TRUE(corridor.received().wait_for(
      "$VTQEL,262,ZQ60_2,RUNT_PARAM_PU_COVERAGE_PORT=118.5,RUNT_PARAM_PU_COVERAGE_STARB=81.5,"
      "RUNT_PARAM_PU_ANGLE_PORT_RX1=70,RUNT_PARAM_PU_ANGLE_STARB_RX1=70\n\r",
      5s));
  // Within the adjust interval a second one only reports the settings.
  ASSERT_TRUE(SendTelegram("$GPXTE,A,A,0.01,L,N*6F\r\n"));

  // The second half; its last tail (one a ping) shows that the last fix
  // before it has been taken too.
  ASSERT_TRUE(sounder.send_all(Pings(cfg, cfg.count / 2 + 1, cfg.count)));
  const std::size_t secondHalf = cfg.count - cfg.count / 2;
  ASSERT_TRUE(WaitUntil([&] { return late.lines().size() >= secondHalf; }, 10s));

  // The XYZ records: one per computed head with every one of its soundings
  // (latitude, longitude, depth below the water line), each on the seabed of
  // the scene where it lies (the seabed slopes along and across the track).
  const std::size_t heads = vhall_source::summarize(cfg).heads;
  ASSERT_TRUE(WaitUntil([&] { return subscribers[5]->lines().size() >= heads; }, 10s))
      << subscribers[5]->lines().size();
  std::vector<std::size_t> soundingsSent, soundingsComputed;
  for (std::size_t ping = 1; ping <= cfg.count; ++ping) {
    const auto shape = vhall_source::shape_of(cfg, ping);
    soundingsSent.insert(soundingsSent.end(), shape.dual ? 2 : 1, shape.soundings);
  }
  double worst = 0;
  for (const auto& xyz : subscribers[5]->lines()) {
    ASSERT_EQ(0u, xyz.size() % 24);
    soundingsComputed.push_back(xyz.size() / 24);
    for (std::size_t at = 0; at < xyz.size(); at += 24) {
      double lat = 0, lon = 0, depth = 0, along = 0, across = 0;
      std::memcpy(&lat, xyz.data() + at, 8);
      std::memcpy(&lon, xyz.data() + at + 8, 8);
      std::memcpy(&depth, xyz.data() + at + 16, 8);
      cfg.line.track_position(lat, lon, along, across);
      worst = std::max(worst, std::fabs(depth - cfg.line.seabed_depth(along, across)));
    }
  }
  std::sort(soundingsSent.begin(), soundingsSent.end());
  std::sort(soundingsComputed.begin(), soundingsComputed.end());
  EXPECT_EQ(soundingsSent, soundingsComputed);
  EXPECT_LT(worst, 0.01);

  // Stop: the ship track below the survey's grid folder and the index beside the raw file.
  ASSERT_TRUE(SendTelegram("$VTQEL,7,\n\r"));
  const std::string track = data + "qeldata/grids/DemoSurvey/tracks/line_0001.shipstrack";
  const std::string index = data + "qeldata/raw/DemoSurvey/index/line_0001.json";
  EXPECT_TRUE(WaitUntil([&] { return FileSize(track) > 0 && FileSize(index) > 0; }, 10s)) << scene.log();
  // The track: header (1, 1, course, speed in cm/s), then the thinned fixes
  // of the file, the straight line's first and last, in 2e7 and 1e7 units.
  const auto fixes = SourceDatagrams(cfg, "#SPO");
  ExpectStraightLineTrack(ReadAll(track), fixes.front(), fixes.back());
  // The index, read by python3's json: the coverage edge of the file's
  // pings, longitude and latitude pairs close to the line.
  const std::string summary = Python("import json,sys\n"
                                     "d = json.load(open(sys.argv[1]))\n"
                                     "g = d['features'][0]['geometry']\n"
                                     "c = g['coordinates']\n"
                                     "ok = all(abs(p[0] - 10.7) < 0.01 and abs(p[1] - 59.9) < 0.01 for p in c)\n"
                                     "print(d['type'], len(d['features']), g['type'], len(c) > 0 and ok)\n",
                                     index);
  EXPECT_EQ("FeatureCollection 1 MultiPoint True\n", summary) << ReadAll(index);

  // The second receiver got the tails of the second half, as the first did.
  const auto tails = subscribers[0]->lines();
  ASSERT_LE(late.lines().size(), tails.size());
  EXPECT_EQ(std::vector<std::string>(tails.end() - late.lines().size(), tails.end()), late.lines());

  ASSERT_TRUE(WaitUntil([&] { return status.starting("60_2,CORR_").size() >= 4; }, 5s));
  const auto statusLines = status.starting("60_2,CORR_");
  const std::vector<std::string> expected{"60_2,CORR_ENAB,On,0$60_2,CORR_INT_SEC,5,0", "60_2,CORR_ADJ,-118.5/81.5,0",
                                          "60_2,CORR_DEV,18.5L/0,0", "60_2,CORR_ENAB,On,0$60_2,CORR_INT_SEC,5,0"};
  EXPECT_EQ(expected, statusLines);
  EXPECT_EQ(1u, corridor.lines().size());

  // An over-long route sentence is taken safely (cut to what the corridor holds).
  ASSERT_TRUE(SendTelegram("$GPAPB,A,A,0.01,L,N," + std::string(2000, '9') + "*00\r\n"));
  ASSERT_TRUE(SendTelegram("$VTQEL,24,\n\r"));
  EXPECT_EQ(0, p.wait(20s)) << p.err();
}

// TCP grid-engine mode ("gui.ini" GRIDENGINE=0): no gateway requests of the
// control object, the ping-frame server the only TCP listener, the disk
// monitor built (its database connection) but silent, and a clean exit; and
// the tide job on the way.
TEST(System, TcpGridEngineModeListenersAndDiskMonitor) {
  REQUIRE_NETNS();
  Scene scene;
  surveydb_fixture::SurveyDb::writeFile(scene.fx.dataFolder() + "gui.ini", "[RUNTIME]\nGRIDENGINE=0\n");
  const vhall_source::source_config cfg = SounderConfig(4);
  UdpCollector mainApp(kMainAppPort), mainAppData(kMainAppDataPort), notice(kNoticePort), status(kStatusPort);
  GatewayStub gateway(scene);
  netpeers::tcp_listener source(kSourcePort);
  Process p(scene);
  ASSERT_TRUE(mainApp.received().wait_for(kReady, 15s)) << p.err();

  // A real-time tide line (no predicted tide here) is logged in the survey's
  // raw folder and corrects the pings after it.
  const std::string raw = scene.fx.dataFolder() + "qeldata/raw/DemoSurvey/";
  ASSERT_TRUE(platform::makePath(raw));
  ASSERT_TRUE(SendTelegram("$VTIDE,202311142200,2.50*00\r\n"));
  ASSERT_TRUE(WaitUntil([&] { return !ReadAll(raw + "realtimetide.tide").empty(); }, 5s));
  EXPECT_EQ("( Tide )\n20231114220000 2.50\n", ReadAll(raw + "realtimetide.tide"));
  netpeers::tcp_stream sounder = source.accept(10s);
  ASSERT_TRUE(sounder.valid());
  ASSERT_TRUE(sounder.send_all(Stream(cfg)));
  EXPECT_TRUE(status.received().wait_for("60_2,TIDE,2.5,0$60_2,GEOUNDULATION,0.0,0$60_2,GEOVREF,0.0,0$", 10s,
                                         vhall_source::summarize(cfg).heads))
      << status.lines().size();
  ASSERT_TRUE(WaitUntil([&] { return !Datagrams(mainAppData.lines(), "#SVP").empty(); }, 10s));

  EXPECT_EQ(std::vector<std::string>{"127.0.0.1:25123"}, TcpListenersOf(p.pid()));
  // The process-wide connection and the disk monitor's (made with the
  // control object), then those of the thinned depth sentence and the
  // subscription sender.
  const std::vector<std::string> connections{"PAVR", "Unknown", "Unknown", "Unknown"};
  EXPECT_EQ(connections, DatabaseConnections(p.err())) << p.err();

  ASSERT_TRUE(SendTelegram("$VTQEL,24,\n\r"));
  EXPECT_EQ(0, p.wait(20s)) << p.err();
  for (const auto* peer : {&mainApp, &mainAppData, &notice}) EXPECT_TRUE(peer->starting("$VTQEL,754").empty());
  for (const auto& call : gateway.calls()) EXPECT_NE(std::string::npos, call.find("gridbuilder/depthdata")) << call;
}
