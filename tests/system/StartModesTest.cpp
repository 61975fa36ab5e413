// Black-box checks of the ways the process can be started and of what its
// start wait does with the survey's files: debug mode on a machine without a
// display, a projection that cannot be built, the NMEA options that keep the
// side scan's own image parameters, and the copy of the geoid model and the
// predicted tide into the survey's work folder.

#include "SystemTest.h"

#include "Platform/Paths.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <thread>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using namespace process_harness;

namespace {

constexpr auto npos = std::string::npos;

bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

std::uint16_t U16(const std::string& bytes, std::size_t offset) {
  std::uint16_t v = 0;
  std::memcpy(&v, bytes.data() + offset, 2);
  return v;
}

// No display at all: the process chooses Qt's offscreen platform itself.
const std::vector<std::string> kNoDisplay = {"QT_QPA_PLATFORM=", "DISPLAY=", "WAYLAND_DISPLAY="};

}  // namespace

TEST(System, DebugModeWithoutADisplay) {
  REQUIRE_NETNS();
  struct Case {
    std::vector<std::string> options;
    const char* banner;  // the banner's debug and replay lines
    bool statesAndSignals;
  };
  // 31: every trace column. 300 keeps its low 8 bits, 0x2c: jobs and data only.
  const Case cases[] = {
      {{"-debug", "31"}, "- Debug                      : 0x1f\n- Replay                     : Delay = 0ms\n", true},
      {{"-debug", "300", "-replay", "5"},
       "- Debug                      : 0x2c\n- Replay                     : Delay = 5000ms\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options[1]);
    Scene scene;
    UdpCollector mainApp(kMainAppPort);
    netpeers::tcp_listener source(kSourcePort);
    std::vector<std::string> args = {"-name", kProcessName};
    args.insert(args.end(), c.options.begin(), c.options.end());
    Process p(scene, args, kNoDisplay);
    ASSERT_TRUE(mainApp.received().wait_for(kReady, 15s)) << p.err();
    ASSERT_TRUE(SendTelegram("$VTQEL,1,QEL,C:\\raw\\line_0001.all\n\r"));
    EXPECT_TRUE(mainApp.received().wait_for(kTrackTrig, 5s));
    ASSERT_TRUE(SendTelegram("$VTQEL,24,\n\r"));
    EXPECT_EQ(0, p.wait(20s)) << p.err();

    const std::string err = p.err();
    const std::string log = scene.log();
    EXPECT_NE(npos, err.find(c.banner)) << err;
    // The trace, through the trace sink's logger.
    EXPECT_NE(npos, log.find("DEBUG LogTrace - DATABASE INFO: ver. 4, proc. 4.2 survey set-up - Release \n")) << log;
    EXPECT_NE(npos, log.find("DEBUG LogTrace - argv = [" + std::string(Executable()) + " -name PAVR_ZQ60_101 " +
                             c.options[0] + " " + c.options[1]))
        << log;
    EXPECT_NE(npos, log.find("*F: PAVR_ZQ60_10                      Job: JobReadDB\n")) << log;
    EXPECT_NE(npos, log.find("*F: PAVR_ZQ60_10                      Data: \n\tDatabase successfully read!")) << log;
    EXPECT_NE(npos, log.find("*F: PAVR_ZQ60_10                      Job: JobDataFileRecvd\n")) << log;
    EXPECT_NE(npos, log.find("*F: PAVR_ZQ60_10                      Job: JobShutdown")) << log;
    EXPECT_EQ(c.statesAndSignals,
              log.find("\n\n*F: PAVR_ZQ60_10 S: VTQEL_6           St:  Idle            --> DBRead         ") != npos)
        << log;
    EXPECT_EQ(c.statesAndSignals, log.find(" St:  ") != npos);
    EXPECT_EQ(c.statesAndSignals, log.find(" S: ") != npos);
    // The debug console holds standard output and error after the banner:
    // Qt's messages reach the log through its handler, not standard error.
    EXPECT_NE(npos, log.find("DEBUG PAVR - PAVR running, Connecting to Database and Starting FSM Framework...")) << log;
    EXPECT_EQ(npos, err.find("PAVR running, Connecting to Database")) << err;
    EXPECT_EQ(npos, err.find("Job: ")) << err;
  }
}

TEST(System, ProjectionThatCannotBeBuilt) {
  REQUIRE_NETNS();
  Scene scene;
  // The survey's projection set-up holds no coordinate system.
  surveydb_fixture::SurveyDb::writeFile(scene.fx.dataFolder() + "proj4/Mercator.projsetup",
                                        "Mercator\nnot a coordinate system\nnor is this\n");
  UdpCollector mainApp(kMainAppPort), notice(kNoticePort);
  netpeers::tcp_listener source(kSourcePort);
  Process p(scene, {"-name", kProcessName, "-debug", "8"}, kNoDisplay);
  ASSERT_TRUE(mainApp.received().wait_for(kReady, 15s)) << p.err();
  // Operator message 2202, announced to the survey system (once the start
  // wait has tried the survey's projection: under the thread sanitizer on a
  // busy machine that took more than 10 s after READY).
  EXPECT_TRUE(notice.received().wait_for("$VTQEL,32\n\r", 60s));
  EXPECT_TRUE(WaitUntil([&] { return !scene.fx.query("SELECT number FROM arrivedMessages WHERE number = 2202").empty(); },
                        5s));
  const std::string projectionFile = platform::mapWindowsPath("C:/qeldata/grids/DemoSurvey/qel_projv6.txt");
  EXPECT_TRUE(WaitUntil([&] { return Count(scene.log(), "Error: Invalid projection <QEL_Projection> from the file \"") == 1; },
                        5s))
      << scene.log();
  EXPECT_EQ(0u, Count(scene.log(), "*****Survived***"));
  // The process goes on.
  ASSERT_TRUE(SendTelegram("$VTQEL,24,\n\r"));
  EXPECT_EQ(0, p.wait(20s)) << p.err();
  EXPECT_EQ(1u, scene.fx.query("SELECT number FROM arrivedMessages WHERE number = 2202").size());
  EXPECT_EQ("Mercator\nnot a coordinate system\nnor is this\n", ReadAll(projectionFile));
}

// With either NMEA option the start wait leaves the side scan without image
// parameters: no side-scan lines until a sonar-image telegram gives some
// (without the option the same pings give one line each).
TEST(System, NmeaOptionsKeepTheSideScanParameters) {
  REQUIRE_NETNS();
  for (const char* option : {"-Nmea_Gps", "-Nmea_Dpt"}) {
    SCOPED_TRACE(option);
    Scene scene;
    vhall_source::source_config cfg;
    cfg.count = 3;
    cfg.rate_hz = 0;
    cfg.sounder_id = 60;
    cfg.system_id = 2;
    scene.writeVerticalModels(cfg);
    UdpCollector mainApp(kMainAppPort), mainAppData(kMainAppDataPort), record(kStatusPort2);
    netpeers::tcp_listener source(kSourcePort);
    Process p(scene, {"-name", kProcessName, option});
    ASSERT_TRUE(mainApp.received().wait_for(kReady, 15s)) << p.err();
    // The start wait is over once it has copied the predicted tide (its last step).
    const std::string tide = platform::mapWindowsPath("C:/qeldata/raw/DemoSurvey/predictedtide.tide");
    const std::string commonTide = ReadAll(platform::mapWindowsPath("C:/qeldata/common/predictedtide.tide"));
    ASSERT_TRUE(WaitUntil([&] { return ReadAll(tide) == commonTide; }, 10s));
    const auto sideScanLines = [&] {
      std::size_t n = 0;
      for (const auto& line : mainAppData.lines()) n += line.size() == 3036 && line[0] == '\x02' && line[1] == '\x7f';
      return n;
    };
    // The status record shows the last ping once the feed has processed it.
    const auto lastPing = [&] {
      const auto lines = record.lines();
      return !lines.empty() && lines.back().size() == 5788 && lines.back()[28] == 1 ? std::size_t(U16(lines.back(), 188))
                                                                                     : std::size_t(0);
    };
    netpeers::tcp_stream sounder = source.accept(10s);
    ASSERT_TRUE(sounder.valid());
    ASSERT_TRUE(sounder.send_all(Stream(cfg)));
    ASSERT_TRUE(WaitUntil([&] { return lastPing() == cfg.count; }, 10s)) << lastPing();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(0u, sideScanLines());

    ASSERT_TRUE(SendTelegram("$VTQEL,27,1,1,800,-5000,5000,0,-5,-70,0,\n\r"));
    for (std::size_t ping = cfg.count + 1; ping <= cfg.count + 10 && sideScanLines() == 0; ++ping) {
      ASSERT_TRUE(sounder.send_all(Pings(cfg, ping, ping)));
      WaitUntil([&] { return sideScanLines() > 0; }, 500ms);
    }
    EXPECT_GT(sideScanLines(), 0u);
    ASSERT_TRUE(SendTelegram("$VTQEL,24,\n\r"));
    EXPECT_EQ(0, p.wait(20s)) << p.err();
    EXPECT_NE(npos, p.err().find(std::string(option == std::string("-Nmea_Gps") ? "- NmeaGps" : "- NmeaDpt") +
                                 "                    : 1\n"));
  }
}

// The start wait copies the survey's geoid model and predicted tide into the
// work folder (raw-data root and survey name); without a readable geoid
// model the folder is not made, so the tide is not copied either.
TEST(System, GeoidModelAndTideCopiedIntoTheWorkFolder) {
  REQUIRE_NETNS();
  for (const bool withGeoid : {true, false}) {
    SCOPED_TRACE(withGeoid ? "geoid model and tide" : "tide only");
    Scene scene;
    vhall_source::source_config cfg;
    scene.writeVerticalModels(cfg);
    const std::string common = platform::mapWindowsPath("C:/qeldata/common/");
    if (!withGeoid) {
      ASSERT_EQ(0, ::remove((common + "geoidmodel.geoid").c_str()));
    }
    const std::string work = platform::mapWindowsPath("C:/qeldata/raw/DemoSurvey");
    UdpCollector mainApp(kMainAppPort);
    netpeers::tcp_listener source(kSourcePort);
    Process p(scene);
    ASSERT_TRUE(mainApp.received().wait_for(kReady, 15s)) << p.err();
    if (withGeoid) {
      EXPECT_TRUE(WaitUntil([&] { return ReadAll(work + "/predictedtide.tide") == ReadAll(common + "predictedtide.tide"); },
                            10s));
      EXPECT_EQ(ReadAll(common + "geoidmodel.geoid"), ReadAll(work + "/geoidmodel.geoid"));
      EXPECT_FALSE(ReadAll(work + "/geoidmodel.geoid").empty());
    } else {
      EXPECT_TRUE(WaitUntil([&] { return Count(scene.log(), "predicted tide not copied: ") == 1; }, 10s)) << scene.log();
      EXPECT_FALSE(Exists(work));
    }
    ASSERT_TRUE(SendTelegram("$VTQEL,24,\n\r"));
    EXPECT_EQ(0, p.wait(20s)) << p.err();
  }
}
