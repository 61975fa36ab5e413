// Black-box tests of the whole process: the built PAVRv2 runs as a child with
// its own data folder and survey database, a synthetic sounder on the
// sounder's datagram port, UDP listeners for MainApp, the message notice and
// the watchdog, and an HTTP stub on the grid engine's port. Each test runs in
// a network namespace of its own (ctest starts it under `unshare -n`), so the
// system's fixed ports are free.

#include "SystemTest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using namespace process_harness;

// Frames from the ping-frame server, decoded by python3-protobuf.
struct DecodedPing {
  std::uint32_t ping_cnt = 0, num_beams = 0, num_head = 0;
  std::int64_t time_ns = 0;
  double latitude = 0, longitude = 0;
};

std::vector<DecodedPing> DecodeFrames(const std::string& folder, const std::string& frames) {
  const std::string in = folder + "/frames.bin";
  std::ofstream(in, std::ios::binary) << frames;
  const std::string out = folder + "/frames.txt";
  const std::string command = std::string(PAVR_PYTHON3_EXE) + " " + FRAME_DECODER_SCRIPT + " " +
                              TARNWELL_PYTHON_DIR + " " + in + " > " + out;
  EXPECT_EQ(0, std::system(command.c_str()));
  std::vector<DecodedPing> pings;
  std::istringstream lines(ReadAll(out));
  DecodedPing p;
  while (lines >> p.ping_cnt >> p.num_head >> p.num_beams >> p.time_ns >> p.latitude >> p.longitude)
    pings.push_back(p);
  return pings;
}

// The log lines at WARN or ERROR, each without its level and logger.
std::vector<std::string> WarningsAndErrors(const std::string& log) {
  std::vector<std::string> lines;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    if (line.compare(0, 5, "WARN ") != 0 && line.compare(0, 5, "ERROR") != 0) continue;
    const std::size_t text = line.find(" - ");
    lines.push_back(text == std::string::npos ? line : line.substr(text + 3));
  }
  return lines;
}

}  // namespace

// ---------------------------------------------------------------------------

TEST(System, HelpAndBanner) {
  REQUIRE_NETNS();
  Scene scene;
  {
    Process p(scene, {"-x", "-help"});
    EXPECT_EQ(0, p.wait(20s)) << p.err();
    const std::string err = p.err();
    EXPECT_NE(std::string::npos,
              err.find("Usage for debug:\n\t-name \"process name\"           - Name of the HandleBRQ process."));
    EXPECT_EQ(std::string::npos, err.find("HandleBRQ  --  Release"));  // help comes before the banner
    EXPECT_EQ("\n\n\n", err.substr(err.size() - 3));
  }
  // The banner comes with every start; a start whose database read fails ends with 0.
  scene.fx.exec("DELETE FROM pavr_parameters");
  UdpCollector mainApp(kMainAppPort);
  Process p(scene, {"-name", kProcessName, "-replay", "5"});
  EXPECT_EQ(0, p.wait(25s));
  const std::string err = p.err();
  EXPECT_NE(std::string::npos, err.find("-----------------  HandleBRQ  --  Release  -----------------\n"));
  EXPECT_NE(std::string::npos, err.find("- ProcessName                : PAVR_ZQ60_101\n"));
  EXPECT_NE(std::string::npos, err.find("- Replay                     : Delay = 5000ms\n"));
  // READY is sent whatever the read gave, then the process shuts down.
  EXPECT_TRUE(mainApp.received().wait_for(kReady, 5s));
}

TEST(System, RunReadyFramesTelegramsAndShutdown) {
  REQUIRE_NETNS();
  Scene scene;
  UdpCollector mainApp(kMainAppPort);
  UdpCollector notice(kNoticePort);
  UdpCollector watchdog(kWatchdogPort);
  GatewayStub gateway(scene);
  vhall_source::source_config cfg;
  cfg.count = 12;
  cfg.rate_hz = 20;
  cfg.junk = 1;  // one datagram without '#'
  scene.writeVerticalModels(cfg);
  netpeers::tcp_listener source(kSourcePort);

  Process p(scene);
  ASSERT_TRUE(mainApp.received().wait_for(kReady, 15s)) << p.err();
  // The registered process.
  const auto rows = scene.fx.query("SELECT pid, proc_name FROM pid_list");
  ASSERT_EQ(1u, rows.size());
  EXPECT_EQ(std::to_string(p.pid()), rows[0][0]);
  EXPECT_EQ(kProcessName, rows[0][1]);

  // The stream starts once a frame client listens.
  netpeers::tcp_stream frames = ConnectFrames(p);
  ASSERT_TRUE(frames.valid());
  netpeers::tcp_stream sounder = source.accept(10s);
  ASSERT_TRUE(sounder.valid());

  // A data file, the stream, then stop: the file and the stop each answered
  // by "$VTQEL,33" exactly. The stop comes once every "#MRZ" was processed
  // (its depth data uploaded), so the file holds the whole stream.
  ASSERT_TRUE(SendTelegram("$VTQEL,1,QEL,C:\\raw\\line_0001.all\n\r"));
  EXPECT_TRUE(mainApp.received().wait_for(kTrackTrig, 5s, 1));
  ASSERT_TRUE(sounder.send_all(Stream(cfg)));
  const std::string base = "/v1/qelgridengine/api/";
  const std::string depthData = "POST " + base + "gridbuilder/depthdata?misson_id=DemoSurvey";
  const auto depthPostsSoFar = [&] {
    const auto calls = gateway.calls();
    return std::size_t(std::count(calls.begin(), calls.end(), depthData));
  };
  EXPECT_TRUE(WaitUntil([&] { return depthPostsSoFar() >= vhall_source::summarize(cfg).heads; }, 20s))
      << depthPostsSoFar();
  ASSERT_TRUE(SendTelegram("$VTQEL,7,\n\r"));
  // stop: its own 33, then one per answered coverage and ship-track request
  EXPECT_TRUE(mainApp.received().wait_for(kTrackTrig, 10s, 4)) << mainApp.lines().size();
  EXPECT_EQ(1u, mainApp.received().count(kReady));

  ASSERT_TRUE(SendTelegram("$VTQEL,24,\n\r"));
  EXPECT_EQ(0, p.wait(20s)) << p.err();
  // The gateway's empty replies to the depth data raise no alert.
  EXPECT_TRUE(mainApp.starting("$VTQEL,470,").empty());

  // Watchdog: join (after 500 ms), leave at the end.
  const auto wd = watchdog.lines();
  ASSERT_GE(wd.size(), 2u);
  EXPECT_EQ(0u, wd.front().find("$VHWDG,1,"));
  // The program as started (an absolute path), then its arguments.
  EXPECT_NE(std::string::npos,
            wd.front().find(std::string(",20,PAVR,") + Executable() + "~-name~PAVR_ZQ60_101,1,Running*aa\n"))
      << wd.front();
  const std::string runId = wd.front().substr(9, wd.front().find(',', 9) - 9);
  EXPECT_EQ("$VHWDG,2," + runId + "\n", wd.back());

  // The grid engine: sign-up at the first read, logging on for the file,
  // coverage and ship track at the stop, sign-off at shutdown; between them
  // the depth data of every "#MRZ". The two switches of the stop are not
  // waited for: on the HTTP client's connections the second may overtake the
  // first, so they are compared in sorted order.
  std::vector<std::string> calls;
  std::size_t depthPosts = 0;
  for (const auto& call : gateway.calls()) {
    if (call == depthData) {
      ++depthPosts;
    } else {
      calls.push_back(call);
    }
  }
  EXPECT_GT(depthPosts, 0u);
  const std::vector<std::string> expected{
      "DELETE " + base + "client/signoff?misson_id=DemoSurvey",
      "PUT " + base + "client/signup",
      "POST " + base + "gridbuilder/misson_logging?misson_id=DemoSurvey&logging_status=true&filename=C:%5Craw%5Cline_0001.all",
      "POST " + base + "gridbuilder/writecoverage?misson_id=DemoSurvey&writecoverage=true",
      "POST " + base + "gridbuilder/writeshiptrack?misson_id=DemoSurvey&writeshiptrack=true",
      "DELETE " + base + "client/signoff?misson_id=DemoSurvey",
  };
  ASSERT_EQ(expected.size(), calls.size()) << gateway.requests();
  std::sort(calls.begin() + 3, calls.begin() + 5);
  EXPECT_EQ(expected, calls) << gateway.requests();
  const std::string requests = gateway.requests();
  const std::string body = GatewayStub::field(requests.substr(requests.find("\"PUT\"")), "body");
  const char* keys[] = {"desc", "goidfile", "grid_cell_size", "grid_size", "gridpath",
                        "misson_id", "projection", "sensor_id", "tidefile", "vessel_name"};
  std::size_t last = 0;
  for (const char* key : keys) {
    const std::size_t pos = body.find(std::string("\"") + key + "\":");
    ASSERT_NE(std::string::npos, pos) << key << " in " << body;
    EXPECT_GT(pos, last) << key << " out of order in " << body;
    last = pos;
  }
  EXPECT_NE(std::string::npos, body.find("\"grid_cell_size\":210")) << body;  // "2.10" metres, rounded
  EXPECT_NE(std::string::npos, body.find("\"sensor_id\":\"sensor-101\"")) << body;

  // Frames: one per ping, as the source made them, and nothing after the last.
  const std::string bytes = ReadFrames(frames, cfg.count, 3s);
  EXPECT_EQ("", frames.read_exact(1, 1s));
  const auto pings = DecodeFrames(scene.fx.root(), bytes);
  ASSERT_EQ(cfg.count, pings.size());
  for (std::size_t i = 0; i < pings.size(); ++i) {
    const auto shape = vhall_source::shape_of(cfg, i + 1);
    EXPECT_EQ(i + 1, pings[i].ping_cnt);
    EXPECT_EQ(shape.dual ? 2u : 1u, pings[i].num_head);
    EXPECT_EQ(shape.soundings * pings[i].num_head, pings[i].num_beams);
    EXPECT_EQ(vhall_source::ping_time_ns(cfg, i + 1), pings[i].time_ns);
    double lat = 0, lon = 0;
    cfg.line.position(double(vhall_source::ping_time_ns(cfg, i + 1) - cfg.start_time_ns) / 1e9, lat, lon);
    EXPECT_NEAR(lat, pings[i].latitude, 1e-9);
    EXPECT_NEAR(lon, pings[i].longitude, 1e-9);
  }

  const std::string log = scene.log();
  EXPECT_EQ(1u, Count(log, "Invalid datagram: # not found")) << log;
  const auto summary = vhall_source::summarize(cfg);
  EXPECT_NE(std::string::npos, log.find("processing feed ended after " +
                                        std::to_string(summary.datagrams - summary.junk) + " datagrams"))
      << log;
  EXPECT_NE(std::string::npos, log.find("companion program ../ZQApi/VH.Wexa.ZQSBP.Api.exe not started")) << log;
  // Whatever datagram, partition, file or request the process could not
  // handle says so at WARN or ERROR: besides what this run provokes (no
  // companion program here, the datagram without '#', a data file outside
  // the survey's folders, which gets no index) there is nothing.
  const std::vector<std::string> expectedWarnings{
      "CDepthTail::writeGeoJsonIndex(): raw file name \"C:/raw/line_0001.all\" is not an absolute normalised path: "
      "no index written",
      "CPAVRControl: companion program ../ZQApi/VH.Wexa.ZQSBP.Api.exe not started", "Invalid datagram: # not found"};
  std::vector<std::string> warnings = WarningsAndErrors(log);
  std::sort(warnings.begin(), warnings.end());
  EXPECT_EQ(expectedWarnings, warnings) << log;
}

TEST(System, SendersBadDatagramsAndSourceComingBack) {
  REQUIRE_NETNS();
  Scene scene;
  UdpCollector mainApp(kMainAppPort);
  vhall_source::source_config cfg;
  cfg.count = 6;
  cfg.rate_hz = 0;
  cfg.junk = 1;
  std::unique_ptr<netpeers::tcp_listener> source(new netpeers::tcp_listener(kSourcePort));
  Process p(scene);
  ASSERT_TRUE(mainApp.received().wait_for(kReady, 15s)) << p.err();

  // A sender that is not allowed cannot stop the process, nor forge an internal signal.
  ASSERT_TRUE(SendTelegram("$VTQEL,3002,\n\r", "127.0.0.2"));
  ASSERT_TRUE(SendTelegram("$VTQEL,24,\n\r", "127.0.0.2"));
  // The first is logged at once, the second counted in the report after 5 s.
  ASSERT_TRUE(WaitUntil([&] { return Count(scene.log(), "dropped: sender not allowed") >= 2; }, 10s)) << scene.log();
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(p.running());

  // A 9-byte datagram and one without '#' are dropped; processing goes on.
  netpeers::tcp_stream frames = ConnectFrames(p);
  ASSERT_TRUE(frames.valid());
  {
    netpeers::tcp_stream sounder = source->accept(10s);
    ASSERT_TRUE(sounder.valid());
    ASSERT_TRUE(sounder.send_all(Stream(cfg, std::string("\x09\0\0\0#####", 9))));
    EXPECT_EQ(cfg.count, DecodeFrames(scene.fx.root(), ReadFrames(frames, cfg.count, 5s)).size());
    // The source goes away ...
    sounder.close();
    source.reset();
  }
  std::this_thread::sleep_for(500ms);
  // ... and comes back on its port: the client reconnects (every 5 s).
  source.reset(new netpeers::tcp_listener(kSourcePort));
  vhall_source::source_config again = cfg;
  again.junk = 0;
  again.count = 4;
  again.start_time_ns = cfg.start_time_ns + 3600LL * 1000000000LL;
  netpeers::tcp_stream sounder = source->accept(12s);
  ASSERT_TRUE(sounder.valid());
  ASSERT_TRUE(sounder.send_all(Stream(again)));
  const auto pings = DecodeFrames(scene.fx.root(), ReadFrames(frames, again.count, 5s));
  ASSERT_EQ(again.count, pings.size());
  EXPECT_EQ(vhall_source::ping_time_ns(again, 1), pings[0].time_ns);

  ASSERT_TRUE(SendTelegram("$VTQEL,24,\n\r"));
  EXPECT_EQ(0, p.wait(20s)) << p.err();
  const std::string log = scene.log();
  EXPECT_EQ(1u, Count(log, "Invalid datagram: # not found")) << log;
  EXPECT_EQ(1u, Count(log, "Invalid datagram: 9 bytes, shorter than header and length (24)")) << log;
  const auto first = vhall_source::summarize(cfg);
  const auto second = vhall_source::summarize(again);
  EXPECT_NE(std::string::npos,
            log.find("processing feed ended after " +
                     std::to_string(first.datagrams - first.junk + second.datagrams) + " datagrams"))
      << log;
}

namespace {

// What left the process for the pings of one stream, in order.
struct PingOutputs {
  std::vector<std::string> frames, uploads, xyz, tails, sideScan, warnings;
  std::vector<std::uint32_t> frameCounters;  // the ping counters the frames decode to
};

// The process on a line of the demo survey with subscribers of the XYZ
// records and the depth tails, the side scan on MainAppPort, the
// grid engine's stub and a frame client: `stream` from the sounder, then the
// shutdown once every output of `pings` pings has come.
void RunPings(const std::string& stream, std::size_t pings, PingOutputs& out) {
  Scene scene;
  scene.fx.addToken("BINARY_XYZ_DIST", 1);
  UdpCollector mainApp(kMainAppPort), mainAppData(kMainAppDataPort), xyz, tails;
  scene.fx.addDatagramDist(1, 60, 101, "XYZ", "127.0.0.1", xyz.port(), 0, 1, 0, 0);
  scene.fx.addDatagramDist(2, 60, 101, "$VTQEL_30", "127.0.0.1", tails.port(), 0, 1, 0, 0);
  GatewayStub gateway(scene);
  netpeers::tcp_listener source(kSourcePort);
  // One upload connection: the stub sees the uploads in the order they were sent.
  Process p(scene, {"-name", kProcessName}, {"PAVR_UPLOAD_CONNECTIONS=1"});
  ASSERT_TRUE(mainApp.received().wait_for(kReady, 15s)) << p.err();
  netpeers::tcp_stream frames = ConnectFrames(p);
  ASSERT_TRUE(frames.valid());
  netpeers::tcp_stream sounder = StartFileAndAcceptSounder(scene, mainApp, source);
  ASSERT_TRUE(sounder.valid());
  ASSERT_TRUE(sounder.send_all(stream));

  const std::string depthData = "/v1/qelgridengine/api/gridbuilder/depthdata";
  const auto sideScan = [&] {
    std::vector<std::string> lines;
    for (const auto& line : mainAppData.lines())
      if (line.size() >= 14 && line[0] == '\x02' && line[1] == '\x7f') lines.push_back(line);
    return lines;
  };
  const std::string framed = ReadFrames(frames, pings, 10s);
  out.frames = SplitFrames(framed);
  for (const auto& ping : DecodeFrames(scene.fx.root(), framed)) out.frameCounters.push_back(ping.ping_cnt);
  EXPECT_TRUE(WaitUntil(
      [&] {
        return gateway.requestsTo(depthData).size() >= pings && xyz.lines().size() >= pings &&
               tails.lines().size() >= pings && sideScan().size() >= pings;
      },
      20s))
      << gateway.requestsTo(depthData).size() << " " << xyz.lines().size() << " " << tails.lines().size() << " "
      << sideScan().size();
  ASSERT_TRUE(SendTelegram("$VTQEL,24,\n\r"));
  EXPECT_EQ(0, p.wait(20s)) << p.err();
  // Nothing more frames than pings either.
  EXPECT_EQ("", frames.read_exact(1, 200ms));
  for (const auto& request : gateway.requestsTo(depthData)) out.uploads.push_back(GatewayStub::body(request));
  out.xyz = xyz.lines();
  out.tails = tails.lines();
  out.sideScan = sideScan();
  out.warnings = WarningsAndErrors(scene.log());
}

}  // namespace

// The reader decides for every output of a "#MRZ": one whose soundings
// cannot be read (here 5000 claimed in the room of 4) goes nowhere, and the
// reader's ERROR is its only trace; one whose soundings are whole and only
// its seabed-image sample counts run beyond it (here a sounding's count of
// 600 where 16 are) is read with the samples it holds and reaches every
// output as the same ping with true counts does: the same frame, depths (its
// XYZ record) and depth tail; its upload is the datagram as it came
// and its side-scan line has the beams whose samples are there. It is told
// once. The pings around it go on as always.
TEST(System, APingReachesEveryOutputUnlessItsSoundingsCannotBeRead) {
  REQUIRE_NETNS();
  vhall_source::source_config cfg = SounderConfig(3);
  cfg.heads = vhall_source::head_mode::single;
  cfg.soundings = 4;
  cfg.first_ping_counter = 7001;
  // The stream of pings 7001 to 7003, ping 7002's "#MRZ" as `change` leaves it.
  const auto streamWith = [&](const std::function<void(std::string&)>& change, std::string& middle) {
    std::string stream;
    for (const auto& d : vhall_source::preamble(cfg)) stream += d;
    for (std::size_t ping = 1; ping <= cfg.count; ++ping) {
      for (std::string d : vhall_source::ping_datagrams(cfg, ping)) {
        if (d.compare(4, 4, "#MRZ") == 0 && ping == 2) {
          EXPECT_EQ(1u, Le16(d, 20));  // one partition
          EXPECT_EQ(4u, Le16(d, vhall_writer::mrz_rx_info_offset(d) + 2));
          EXPECT_EQ(16u, Le16(d, vhall_writer::mrz_sample_count_offset(d, 3)));
          change(d);
          middle = d;
        }
        stream += d;
      }
    }
    for (const auto& d : vhall_source::epilogue(cfg)) stream += d;
    return stream;
  };

  std::string trueMrz;
  PingOutputs withTrueCounts;
  ASSERT_NO_FATAL_FAILURE(RunPings(streamWith([](std::string&) {}, trueMrz), 3, withTrueCounts));
  ASSERT_EQ(3u, withTrueCounts.frames.size());
  EXPECT_EQ((std::vector<std::uint32_t>{7001, 7002, 7003}), withTrueCounts.frameCounters);
  for (const auto* output :
       {&withTrueCounts.uploads, &withTrueCounts.xyz, &withTrueCounts.tails, &withTrueCounts.sideScan})
    ASSERT_EQ(3u, output->size());
  EXPECT_EQ(trueMrz, withTrueCounts.uploads[1]);

  struct Case {
    const char* what;
    std::function<void(std::string&)> change;
    bool reachesOutputs;
    std::string told;  // its one log line; the true ping's lines besides
  };
  const Case cases[] = {
      {"seabed image beyond the datagram", [](std::string& d) { PutLe16(d, vhall_writer::mrz_sample_count_offset(d, 3), 600); }, true,
       "CmakeDepths::makeInput(): Invalid datagram: seabed-image samples of ping 7002 reach beyond the datagram "
       "length " + std::to_string(trueMrz.size()) + " (648 counted, 64 held): the ping goes on with the samples "
       "it holds"},
      {"soundings beyond the datagram", [](std::string& d) { PutLe16(d, vhall_writer::mrz_rx_info_offset(d) + 2, 5000); }, false,
       "Invalid multibeam datagram: soundings beyond the datagram"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string sent;
    PingOutputs run;
    const std::size_t expected = c.reachesOutputs ? 3 : 2;
    ASSERT_NO_FATAL_FAILURE(RunPings(streamWith(c.change, sent), expected, run));
    const auto asTrue = [&](const std::vector<std::string>& output) {
      if (c.reachesOutputs) return output;
      return std::vector<std::string>{output[0], output[2]};
    };
    EXPECT_EQ(asTrue(withTrueCounts.frames), run.frames);
    const std::vector<std::uint32_t> counters =
        c.reachesOutputs ? withTrueCounts.frameCounters : std::vector<std::uint32_t>{7001, 7003};
    EXPECT_EQ(counters, run.frameCounters);
    EXPECT_EQ(asTrue(withTrueCounts.xyz), run.xyz);
    EXPECT_EQ(asTrue(withTrueCounts.tails), run.tails);
    std::vector<std::string> uploads = withTrueCounts.uploads;
    uploads[1] = sent;  // as it came
    EXPECT_EQ(asTrue(uploads), run.uploads);
    // The side scan: the lines of the pings around it as with true counts,
    // its own from the samples there.
    ASSERT_EQ(expected, run.sideScan.size());
    EXPECT_EQ(withTrueCounts.sideScan.front(), run.sideScan.front());
    EXPECT_EQ(withTrueCounts.sideScan.back(), run.sideScan.back());
    if (c.reachesOutputs) {
      EXPECT_EQ(7002u, U32(run.sideScan[1], 12) & 0xffff);
    }
    std::vector<std::string> warnings = withTrueCounts.warnings;
    warnings.push_back(c.told);
    EXPECT_EQ(warnings, run.warnings);
  }
}

TEST(System, MissionEncodingReReadAndHeartbeat) {
  REQUIRE_NETNS();
  Scene scene("A B&C");
  UdpCollector mainApp(kMainAppPort);
  UdpCollector watchdog(kWatchdogPort);
  GatewayStub gateway(scene);
  netpeers::tcp_listener source(kSourcePort);
  Process p(scene);
  ASSERT_TRUE(mainApp.received().wait_for(kReady, 15s)) << p.err();
  ASSERT_TRUE(WaitUntil([&] { return gateway.calls().size() >= 2; }, 10s));

  // A re-read with a new survey signs the old mission off and the new one on.
  scene.writeSurveyInfo("Second", "105");
  ASSERT_TRUE(SendTelegram("$VTQEL,6,\n\r"));
  ASSERT_TRUE(WaitUntil([&] { return gateway.calls().size() >= 4; }, 10s)) << gateway.requests();
  // A re-read sends no READY of its own.
  EXPECT_EQ(1u, mainApp.received().count(kReady));
  // The depth data of the next ping goes to the new mission.
  vhall_source::source_config cfg;
  cfg.count = 1;
  netpeers::tcp_stream sounder = source.accept(10s);
  ASSERT_TRUE(sounder.valid());
  ASSERT_TRUE(sounder.send_all(Stream(cfg)));
  const std::string depthData = "/v1/qelgridengine/api/gridbuilder/depthdata?misson_id=";
  ASSERT_TRUE(WaitUntil([&] { return !gateway.requestsTo(depthData).empty(); }, 10s));
  for (const auto& request : gateway.requestsTo(depthData))
    EXPECT_EQ(depthData + "Second", GatewayStub::field(request, "path"));

  // The heartbeat repeats the join line every 10 s.
  ASSERT_TRUE(WaitUntil([&] { return watchdog.lines().size() >= 2; }, 13s));
  const auto wd = watchdog.lines();
  EXPECT_EQ(wd[0], wd[1]);

  ASSERT_TRUE(SendTelegram("$VTQEL,24,\n\r"));
  EXPECT_EQ(0, p.wait(20s)) << p.err();
  const std::string base = "/v1/qelgridengine/api/";
  const std::vector<std::string> expected{
      "DELETE " + base + "client/signoff?misson_id=A%20B%26C", "PUT " + base + "client/signup",
      "DELETE " + base + "client/signoff?misson_id=A%20B%26C", "PUT " + base + "client/signup",
      "DELETE " + base + "client/signoff?misson_id=Second"};
  std::vector<std::string> calls = gateway.calls();
  calls.erase(std::remove_if(calls.begin(), calls.end(),
                             [](const std::string& c) { return c.find("gridbuilder/depthdata") != std::string::npos; }),
              calls.end());
  EXPECT_EQ(expected, calls) << gateway.requests();
  const std::string requests = gateway.requests();
  EXPECT_NE(std::string::npos, requests.find("\\\"misson_id\\\":\\\"A B&C\\\"")) << requests;
  EXPECT_NE(std::string::npos, requests.find("\\\"misson_id\\\":\\\"Second\\\"")) << requests;
  EXPECT_NE(std::string::npos, requests.find("\\\"grid_cell_size\\\":105")) << requests;  // "1.05" rounded
}

TEST(System, GridEngineDownForTheWholeRun) {
  REQUIRE_NETNS();
  Scene scene;
  UdpCollector mainApp(kMainAppPort), record(kStatusPort2);
  vhall_source::source_config cfg;
  cfg.count = 40;
  cfg.rate_hz = 0;
  netpeers::tcp_listener source(kSourcePort);
  Process p(scene, {"-name", kProcessName}, {"PAVR_GRIDENGINE_TIMEOUT_MS=2000"});
  ASSERT_TRUE(mainApp.received().wait_for(kReady, 20s)) << p.err();
  netpeers::tcp_stream frames = ConnectFrames(p);
  netpeers::tcp_stream sounder = source.accept(10s);
  ASSERT_TRUE(sounder.valid());
  ASSERT_TRUE(sounder.send_all(Stream(cfg)));
  EXPECT_EQ(cfg.count, DecodeFrames(scene.fx.root(), ReadFrames(frames, cfg.count, 5s)).size());
  // Every "#MRZ" costs an upload that fails at once; the status record
  // reaches the last ping (its ping counter in the kept "#MRZ"'s common
  // part) and keeps coming.
  const auto lastPingCounter = [&] {
    const auto lines = record.lines();
    std::uint16_t counter = 0;
    if (!lines.empty() && lines.back().size() == 5788 && lines.back()[28] == 1)
      std::memcpy(&counter, lines.back().data() + 188, 2);
    return counter;
  };
  ASSERT_TRUE(WaitUntil([&] { return lastPingCounter() == cfg.count; }, 10s)) << lastPingCounter();
  const std::size_t records = record.lines().size();
  EXPECT_TRUE(WaitUntil([&] { return record.lines().size() >= records + 3; }, 5s));
  EXPECT_TRUE(p.running());
  ASSERT_TRUE(SendTelegram("$VTQEL,1,QEL,C:\\raw\\line_0002.all\n\r"));
  ASSERT_TRUE(SendTelegram("$VTQEL,7,\n\r"));
  // The stop's own "$VTQEL,33" and the data file's timer; nothing from the gateway.
  EXPECT_TRUE(mainApp.received().wait_for(kTrackTrig, 10s, 2));
  ASSERT_TRUE(SendTelegram("$VTQEL,24,\n\r"));
  EXPECT_EQ(0, p.wait(25s)) << p.err();
  // ... and the stop that the shutdown runs.
  EXPECT_TRUE(mainApp.received().wait_for(kTrackTrig, 2s, 3));
  EXPECT_EQ(3u, mainApp.received().count(kTrackTrig));
  EXPECT_NE(std::string::npos, p.err().find("gateway_signup(): ERROR::exception: ")) << p.err();
}
