// Black-box tests of the whole process: the built PAVRv2 runs as a child with
// its own data folder and survey database, a synthetic sounder on the
// sounder's datagram port, UDP listeners for MainApp, the message notice and
// the watchdog, and an HTTP stub on the grid engine's port. Each test runs in
// a network namespace of its own (ctest starts it under `unshare -n`), so the
// system's fixed ports are free.

#include "SurveyDbFixture.h"
#include "netpeers/netpeers.h"
#include "netpeers/test_support.h"
#include "vhall_source/vhall_source.h"
#include "vuzoZER_RT/Projection.h"
#include "Platform/Paths.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using netpeers::milliseconds;

const char* const kProcessName = "PAVR_ZQ60_101";
// Ports of sounder model 60, serial 101: 10 x (60 + 1000) + 101 + kind.
constexpr std::uint16_t kCommandPort = 10703;
constexpr std::uint16_t kSourcePort = 10707;
constexpr std::uint16_t kMainAppPort = 25035;
constexpr std::uint16_t kNoticePort = 4002;
constexpr std::uint16_t kWatchdogPort = 33455;
constexpr std::uint16_t kFramePort = 25123;
constexpr std::uint16_t kGatewayPort = 9091;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::size_t Count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + 1)) ++n;
  return n;
}

bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return done();
}

// Every datagram that arrives on one local UDP port, in order.
class UdpCollector {
 public:
  explicit UdpCollector(std::uint16_t port) : m_listener(port), m_thread([this] { run(); }) {}
  ~UdpCollector() {
    m_stop = true;
    m_thread.join();
  }
  const netpeers::recorder& received() const { return m_recorder; }
  std::vector<std::string> lines() const { return m_recorder.lines(); }

 private:
  void run() {
    while (!m_stop) {
      if (auto d = m_listener.receive(100ms)) m_recorder.add(*d);
    }
  }
  netpeers::udp_listener m_listener;
  netpeers::recorder m_recorder;
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
};

// The survey as the survey system leaves it, and the process's settings.
struct Scene {
  explicit Scene(const std::string& surveyName = "DemoSurvey") {
    fx.exec("INSERT INTO qel_version(current_version, current_versionname) VALUES(?, ?)", {4, "4.2 system test"});
    fx.addProcess(101, kProcessName, 7, 60, 101);
    fx.addProcessParameters(101, "C:/qel/PAVR", "sensor-101", {512, 512, 500, 500, 2, 20, 1000, 3}, "NONE",
                            "system test");
    fx.addToken("TAIL_ID", 0, "Tail number of this vessel");
    fx.addToken("MRZ_INTERPOLATE", 1, "1: multibeam datagrams are processed at once");
    const std::string data = fx.dataFolder();
    logFile = fx.root() + "/pavr.log";
    surveydb_fixture::SurveyDb::writeFile(data + "log4cplus_configurePAVR.ini",
                                          "log4cplus.rootLogger=DEBUG, FILE\n"
                                          "log4cplus.appender.FILE=log4cplus::FileAppender\n"
                                          "log4cplus.appender.FILE.File=" +
                                              logFile +
                                              "\n"
                                              "log4cplus.appender.FILE.ImmediateFlush=true\n"
                                              "log4cplus.appender.FILE.layout=log4cplus::PatternLayout\n"
                                              "log4cplus.appender.FILE.layout.ConversionPattern=%-5p %c - %m%n\n");
    surveydb_fixture::SurveyDb::writeFile(data + "SurveyInfo.ini",
                                          "[Common]\nRawDataRoot=C:/qeldata/raw/\nGridDataRoot=C:/qeldata/grids\n"
                                          "CommonDataPath=C:/qeldata/common/\nNumGridCells=512\n\n[ZQ60_101]\n"
                                          "CurrentSurvey=" +
                                              surveyName + "\nProjection=Mercator\nGridSize=210\n");
    surveydb_fixture::SurveyDb::writeFile(data + "gui.ini", "[RUNTIME]\nGRIDENGINE=1\n");
    CProjection::getInstance();
    platform::makePath(data + "proj4");
    surveydb_fixture::SurveyDb::writeFile(data + "proj4/Mercator.projsetup",
                                          surveydb_fixture::SurveyDb::readFile(data + CProjection::kProjectionFileName));
  }
  std::string log() const { return ReadAll(logFile); }

  surveydb_fixture::SurveyDb fx;
  std::string logFile;
};

// PAVRv2 as a child process.
class Process {
 public:
  explicit Process(const Scene& scene, std::vector<std::string> args = {"-name", kProcessName},
                   std::vector<std::string> env = {}) {
    m_out = scene.fx.root() + "/stdout.txt";
    m_err = scene.fx.root() + "/stderr.txt";
    const std::string cwd = scene.fx.root();
    std::vector<std::string> argv{PAVRV2_EXE};
    argv.insert(argv.end(), args.begin(), args.end());
    m_pid = ::fork();
    if (m_pid == 0) {
      const int out = ::open(m_out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int err = ::open(m_err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(out, 1);
      ::dup2(err, 2);
      if (::chdir(cwd.c_str()) != 0) ::_exit(126);
      for (const auto& e : env) ::putenv(const_cast<char*>(e.c_str()));
      std::vector<char*> p;
      for (auto& a : argv) p.push_back(const_cast<char*>(a.c_str()));
      p.push_back(nullptr);
      ::execv(p[0], p.data());
      ::_exit(127);
    }
  }
  ~Process() {
    if (m_pid > 0 && m_status < 0) {
      ::kill(m_pid, SIGKILL);
      ::waitpid(m_pid, nullptr, 0);
    }
  }
  // The exit code, or -1 when the process did not end in time (then killed).
  int wait(std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (m_status < 0 && std::chrono::steady_clock::now() < end) {
      int status = 0;
      if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
        m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        break;
      }
      std::this_thread::sleep_for(20ms);
    }
    return m_status;
  }
  bool running() {
    int status = 0;
    return m_status < 0 && ::waitpid(m_pid, &status, WNOHANG) == 0;
  }
  pid_t pid() const { return m_pid; }
  std::string out() const { return ReadAll(m_out); }
  std::string err() const { return ReadAll(m_err); }

 private:
  pid_t m_pid = -1;
  int m_status = -1;
  std::string m_out, m_err;
};

// Sends one telegram to the command socket from a local address.
bool SendTelegram(const std::string& text, const char* from = "127.0.0.1") {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return false;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, from, &local.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(kCommandPort);
  ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
                  ::sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
                      ssize_t(text.size());
  ::close(fd);
  return ok;
}

// The HTTP stub on the grid engine's port; every request as one JSON line.
class GatewayStub {
 public:
  explicit GatewayStub(const Scene& scene) : m_record(scene.fx.root() + "/http.jsonl") {
    m_pid = ::fork();
    if (m_pid == 0) {
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      const std::string port = std::to_string(kGatewayPort);
      ::execl(PAVR_PYTHON3_EXE, PAVR_PYTHON3_EXE, HTTP_STUB_SCRIPT, "--port", port.c_str(), "--record",
              m_record.c_str(), "--respond", "client/signup 200 application/json {}", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    WaitUntil([] { return netpeers::tcp_connect(kGatewayPort).valid(); }, 10s);
  }
  ~GatewayStub() {
    ::kill(m_pid, SIGTERM);
    ::waitpid(m_pid, nullptr, 0);
  }
  std::string requests() const { return ReadAll(m_record); }
  // method + " " + path of every request, in order.
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    std::istringstream in(requests());
    std::string line;
    while (std::getline(in, line)) {
      const std::string method = field(line, "method");
      out.push_back(method + " " + field(line, "path"));
    }
    return out;
  }
  static std::string field(const std::string& jsonLine, const std::string& key) {
    const std::string tag = "\"" + key + "\": \"";
    const std::size_t pos = jsonLine.find(tag);
    if (pos == std::string::npos) return std::string();
    std::string out;
    for (std::size_t i = pos + tag.size(); i < jsonLine.size() && jsonLine[i] != '"'; ++i) {
      if (jsonLine[i] == '\\' && i + 1 < jsonLine.size()) ++i;
      out += jsonLine[i];
    }
    return out;
  }

 private:
  pid_t m_pid = -1;
  std::string m_record;
};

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

// Reads n frames (byte count, then the message) from the server.
std::string ReadFrames(netpeers::tcp_stream& s, std::size_t n, std::chrono::milliseconds timeout) {
  std::string all;
  for (std::size_t i = 0; i < n; ++i) {
    const std::string head = s.read_exact(4, timeout);
    if (head.size() < 4) break;
    std::uint32_t size = 0;
    std::memcpy(&size, head.data(), 4);
    const std::string body = s.read_exact(size, timeout);
    if (body.size() < size) break;
    all += head + body;
  }
  return all;
}

// A frame client that the server has taken on (it says so on standard error).
template <class P>
netpeers::tcp_stream ConnectFrames(P& process) {
  netpeers::tcp_stream s;
  WaitUntil(
      [&] {
        s = netpeers::tcp_connect(kFramePort);
        return s.valid();
      },
      10s);
  WaitUntil([&] { return process.err().find("New subscribers for Protobuf data") != std::string::npos; }, 10s);
  return s;
}

// The whole stream of the synthetic sounder, with extra datagrams after the first ping.
std::string Stream(const vhall_source::source_config& cfg, const std::string& afterFirstPing = std::string()) {
  std::string all;
  for (const auto& d : vhall_source::preamble(cfg)) all += d;
  for (std::size_t i = 1; i <= cfg.count; ++i) {
    for (const auto& d : vhall_source::ping_datagrams(cfg, i)) all += d;
    if (i == 1) all += afterFirstPing;
  }
  for (const auto& d : vhall_source::epilogue(cfg)) all += d;
  return all;
}

const std::string kReady = std::string("$VTQEL,86,") + kProcessName + ",READY,\n\r";
const std::string kTrackTrig("$VTQEL,33,\n\r", 12);

bool InNamespace() { return netpeers::in_private_netns(); }

#define REQUIRE_NETNS() \
  if (!InNamespace()) GTEST_SKIP() << "runs in its own network namespace (ctest)"

}  // namespace

// ---------------------------------------------------------------------------

TEST(System, HelpAndBanner) {
  REQUIRE_NETNS();
  Scene scene;
  {
    Process p(scene, {"-x", "-help"});
    EXPECT_EQ(0, p.wait(20s));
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
  ASSERT_TRUE(sounder.send_all(Stream(cfg)));

  // A data file, then stop: each answered by "$VTQEL,33" exactly.
  ASSERT_TRUE(SendTelegram("$VTQEL,1,QEL,C:\\raw\\line_0001.all\n\r"));
  EXPECT_TRUE(mainApp.received().wait_for(kTrackTrig, 5s, 1));
  ASSERT_TRUE(SendTelegram("$VTQEL,7,\n\r"));
  // stop: its own 33, then one per answered coverage and ship-track request
  EXPECT_TRUE(mainApp.received().wait_for(kTrackTrig, 10s, 4)) << mainApp.lines().size();
  EXPECT_EQ(1u, mainApp.received().count(kReady));

  ASSERT_TRUE(SendTelegram("$VTQEL,24,\n\r"));
  EXPECT_EQ(0, p.wait(20s)) << p.err();

  // Watchdog: join (after 500 ms), leave at the end.
  const auto wd = watchdog.lines();
  ASSERT_GE(wd.size(), 2u);
  EXPECT_EQ(0u, wd.front().find("$VHWDG,1,"));
  EXPECT_NE(std::string::npos, wd.front().find(",20,PAVR,"));
  EXPECT_NE(std::string::npos, wd.front().find("~-name~PAVR_ZQ60_101,1,Running*aa\n"));
  const std::string runId = wd.front().substr(9, wd.front().find(',', 9) - 9);
  EXPECT_EQ("$VHWDG,2," + runId + "\n", wd.back());

  // The grid engine: sign-up at the first read, logging on for the file,
  // coverage and ship track at the stop, sign-off at shutdown.
  const auto calls = gateway.calls();
  const std::string base = "/v1/qelgridengine/api/";
  const std::vector<std::string> expected{
      "DELETE " + base + "client/signoff?misson_id=DemoSurvey",
      "PUT " + base + "client/signup",
      "POST " + base + "gridbuilder/misson_logging?misson_id=DemoSurvey&logging_status=true&filename=C:%5Craw%5Cline_0001.all",
      "POST " + base + "gridbuilder/writecoverage?misson_id=DemoSurvey&writecoverage=true",
      "POST " + base + "gridbuilder/writeshiptrack?misson_id=DemoSurvey&writeshiptrack=true",
      "DELETE " + base + "client/signoff?misson_id=DemoSurvey",
  };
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

  // Frames: one per ping, as the source made them.
  const std::string bytes = ReadFrames(frames, cfg.count, 3s);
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
  ASSERT_TRUE(WaitUntil([&] { return Count(scene.log(), "dropped: sender not allowed") >= 2; }, 5s)) << scene.log();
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

TEST(System, MissionEncodingReReadAndHeartbeat) {
  REQUIRE_NETNS();
  Scene scene("A B&C");
  UdpCollector mainApp(kMainAppPort);
  UdpCollector watchdog(kWatchdogPort);
  GatewayStub gateway(scene);
  Process p(scene);
  ASSERT_TRUE(mainApp.received().wait_for(kReady, 15s)) << p.err();
  ASSERT_TRUE(WaitUntil([&] { return gateway.calls().size() >= 2; }, 10s));

  // A re-read with a new survey signs the old mission off and the new one on.
  surveydb_fixture::SurveyDb::writeFile(
      scene.fx.dataFolder() + "SurveyInfo.ini",
      "[Common]\nRawDataRoot=C:/qeldata/raw/\nGridDataRoot=C:/qeldata/grids\nCommonDataPath=C:/qeldata/common/\n"
      "NumGridCells=512\n\n[ZQ60_101]\nCurrentSurvey=Second\nProjection=Mercator\nGridSize=105\n");
  ASSERT_TRUE(SendTelegram("$VTQEL,6,\n\r"));
  ASSERT_TRUE(WaitUntil([&] { return gateway.calls().size() >= 4; }, 10s)) << gateway.requests();
  // A re-read sends no READY of its own.
  EXPECT_EQ(1u, mainApp.received().count(kReady));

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
  EXPECT_EQ(expected, gateway.calls()) << gateway.requests();
  const std::string requests = gateway.requests();
  EXPECT_NE(std::string::npos, requests.find("\\\"misson_id\\\":\\\"A B&C\\\"")) << requests;
  EXPECT_NE(std::string::npos, requests.find("\\\"misson_id\\\":\\\"Second\\\"")) << requests;
  EXPECT_NE(std::string::npos, requests.find("\\\"grid_cell_size\\\":105")) << requests;  // "1.05" rounded
}

TEST(System, GridEngineDownForTheWholeRun) {
  REQUIRE_NETNS();
  Scene scene;
  UdpCollector mainApp(kMainAppPort);
  vhall_source::source_config cfg;
  cfg.count = 4;
  cfg.rate_hz = 0;
  netpeers::tcp_listener source(kSourcePort);
  Process p(scene, {"-name", kProcessName}, {"PAVR_GRIDENGINE_TIMEOUT_MS=2000"});
  ASSERT_TRUE(mainApp.received().wait_for(kReady, 20s)) << p.err();
  netpeers::tcp_stream frames = ConnectFrames(p);
  netpeers::tcp_stream sounder = source.accept(10s);
  ASSERT_TRUE(sounder.valid());
  ASSERT_TRUE(sounder.send_all(Stream(cfg)));
  EXPECT_EQ(cfg.count, DecodeFrames(scene.fx.root(), ReadFrames(frames, cfg.count, 5s)).size());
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
