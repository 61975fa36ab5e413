#pragma once
// Test tool: the built PAVRv2 as a child process with everything around it
// that a survey installation gives it, for the system tests, the demo and the
// replay benchmark:
//   - a survey set-up (`Scene`): data folder, survey database with the
//     process "PAVR_ZQ60_101" and its sounder (model 60, serial 101),
//     "SurveyInfo.ini", "gui.ini", the log4cplus file, the projection and,
//     on request, a geoid model and a predicted tide;
//   - the process itself (`Process`), its telegrams (`SendTelegram`);
//   - its peers: UDP listeners (`UdpCollector`), the grid engine's HTTP stub
//     (`GatewayStub`), the ping-frame client (`ConnectFrames`, `ReadFrames`);
//     all of them around one process at once (`Installation`).
// The system's ports are fixed: everything runs in a network namespace of its
// own (`unshare -n`, loopback up).
//
//   process_harness::Scene scene;
//   process_harness::UdpCollector mainApp(process_harness::kMainAppPort);
//   netpeers::tcp_listener source(process_harness::kSourcePort);
//   process_harness::Process p(scene);
//   mainApp.received().wait_for(process_harness::kReady, 15s);

#include "SurveyDbFixture.h"
#include "netpeers/netpeers.h"
#include "netpeers/test_support.h"
#include "vhall_source/vhall_source.h"

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace process_harness {

extern const char* const kProcessName;  // "PAVR_ZQ60_101"
// Ports of sounder model 60, serial 101: 10 x (60 + 1000) + 101 + kind.
constexpr std::uint16_t kCommandPort = 10703;
constexpr std::uint16_t kSourcePort = 10707;
// MainAppPort of this sounder (port kind 4 + 100 x TAIL_ID, which is 0
// here): the data distributor's relays and the side-scan lines.
constexpr std::uint16_t kMainAppDataPort = 10705;
// The survey system's and the process's fixed ports; 25035 takes the
// telegrams to the main application and the operator alerts.
constexpr std::uint16_t kMainAppPort = 25035;
constexpr std::uint16_t kNoticePort = 4002;
constexpr std::uint16_t kStatusPort = 4811;   // status lines
constexpr std::uint16_t kStatusPort2 = 4810;  // the "#MND" status record
constexpr std::uint16_t kAlertPort = 4817;
constexpr std::uint16_t kCorridorPort = 14002;
constexpr std::uint16_t kWatchdogPort = 33455;
constexpr std::uint16_t kFramePort = 25123;
constexpr std::uint16_t kGatewayPort = 9091;

// "$VTQEL,86,PAVR_ZQ60_101,READY,\n\r" and "$VTQEL,33,\n\r".
extern const std::string kReady;
extern const std::string kTrackTrig;

std::string ReadAll(const std::string& path);
std::size_t Count(const std::string& text, const std::string& part);
bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout);

// Little-endian 16-bit field of a datagram held in a string.
std::size_t Le16(const std::string& d, std::size_t at);
void PutLe16(std::string& d, std::size_t at, std::size_t value);

// Every datagram that arrives on one local UDP port (0: an ephemeral one),
// in order, with the time it arrived.
class UdpCollector {
 public:
  explicit UdpCollector(std::uint16_t port = 0);
  ~UdpCollector();
  std::uint16_t port() const { return m_listener.port(); }
  const netpeers::recorder& received() const { return m_recorder; }
  std::vector<std::string> lines() const { return m_recorder.lines(); }
  // The datagrams that begin with the prefix.
  std::vector<std::string> starting(const std::string& prefix) const;
  // Arrival times, in the order of lines() (read lines() first).
  std::vector<std::chrono::steady_clock::time_point> times() const;

 private:
  void run();
  netpeers::udp_listener m_listener;
  netpeers::recorder m_recorder;
  mutable std::mutex m_timeMutex;
  std::vector<std::chrono::steady_clock::time_point> m_times;
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
};

// The survey as the survey system leaves it, and the process's settings.
// The log goes to <root>/pavr.log from `logLevel` on.
class Scene {
 public:
  explicit Scene(const std::string& surveyName = "DemoSurvey", const std::string& logLevel = "DEBUG");
  // Writes "SurveyInfo.ini" for the survey and the grid size (centimetres text as the survey system keeps it).
  void writeSurveyInfo(const std::string& surveyName, const std::string& gridSize);
  // A geoid model and a predicted tide in the common data folder, covering
  // the line and the time of the source's stream: the tide rises 0.15 m an
  // hour, the geoid undulation and the vertical reference change linearly
  // along the line (the values below).
  void writeVerticalModels(const vhall_source::source_config& cfg);
  static double modelTide(const vhall_source::source_config& cfg, std::int64_t time_ns);
  // The process's default position mode: MRZ_INTERPOLATE left out of the
  // survey's tokens (the scene sets it to 1, pings positioned as they come),
  // so that each ping is positioned between the fixes around it. Call it
  // before the process starts.
  void interpolatePositions();
  static double modelGeoid(double along);
  static double modelVerticalReference(double along);
  std::string log() const { return ReadAll(logFile); }

  surveydb_fixture::SurveyDb fx;
  std::string logFile;
};

// Absolute path of the built PAVRv2 ($PAVRV2_EXE instead, when set: to
// compare two builds).
const char* Executable();

// PAVRv2 as a child process, working directory the scene's root, standard
// output and error to files there. Killed by the destructor if still running.
class Process {
 public:
  explicit Process(const Scene& scene, std::vector<std::string> args = {"-name", kProcessName},
                   std::vector<std::string> env = {});
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  // The exit code, or -1 when the process did not end in time (then killed).
  int wait(std::chrono::milliseconds timeout);
  bool running();
  pid_t pid() const { return m_pid; }
  std::string out() const { return ReadAll(m_out); }
  std::string err() const { return ReadAll(m_err); }

 private:
  pid_t m_pid = -1;
  int m_status = -1;
  std::string m_out, m_err;
};

// Sends one telegram to the command socket from a local address.
bool SendTelegram(const std::string& text, const char* from = "127.0.0.1");

// Starts the process on a line of the demo survey: READY, the database
// read, the sounder connected, then the raw-data file "line_0001.all"
// answered by "$VTQEL,33". Null when one of them did not come.
std::unique_ptr<Process> StartLine(Scene& scene, UdpCollector& mainApp, netpeers::tcp_listener& source,
                                   netpeers::tcp_stream& sounder, std::vector<std::string> env = {});
// Ends the line and shuts the process down; its exit code.
int StopLine(Process& process);

// The options of a scenario program: "--scenario NAME" (default "all") and
// "--exe PATH" (another PAVRv2 to run). False, said on standard error, for
// any other option.
bool ReadScenarioOptions(int argc, char** argv, const char* program, std::string& scenario);

// The HTTP stub on the grid engine's port (or another); every request as one
// JSON line in <root>/<name>.jsonl. Responses: "PATHPART STATUS CONTENT-TYPE
// BODY" (tools/http_stub), tried in order before the sign-up's; anything
// else gets 200 and an empty body.
class GatewayStub {
 public:
  explicit GatewayStub(const Scene& scene, const std::vector<std::string>& responses = {},
                       std::uint16_t port = kGatewayPort, const std::string& name = "http");
  ~GatewayStub();
  GatewayStub(const GatewayStub&) = delete;
  GatewayStub& operator=(const GatewayStub&) = delete;
  const std::string& recordFile() const { return m_record; }
  std::string requests() const { return ReadAll(m_record); }
  // method + " " + path of every request, in order.
  std::vector<std::string> calls() const;
  // The recorded JSON lines of the requests whose path begins with the text.
  std::vector<std::string> requestsTo(const std::string& pathPrefix) const;
  // The string value of a key of one recorded JSON line.
  static std::string field(const std::string& jsonLine, const std::string& key);
  // The body of one recorded request, byte for byte.
  static std::string body(const std::string& jsonLine);

 private:
  pid_t m_pid = -1;
  std::string m_record;
};

// Everything around the process on a survey vessel: the survey set-up with a
// geoid model and predicted tide for the stream, listeners on the survey
// system's UDP ports, the grid engine's stub and the sounder's port (the
// process connects to it once started).
struct Installation {
  Installation(const std::string& surveyName, const std::string& logLevel, const vhall_source::source_config& cfg);
  Scene scene;
  UdpCollector mainApp, notice, status, status2, watchdog;
  GatewayStub gateway;
  netpeers::tcp_listener source;
};

// Reads n frames (byte count, then the message) from the ping-frame server.
std::string ReadFrames(netpeers::tcp_stream& s, std::size_t n, std::chrono::milliseconds timeout);

// The frames of what the ping-frame server sent, one string each (byte
// count and message; the last one as far as it came).
std::vector<std::string> SplitFrames(const std::string& all);
// The ping counter of a frame's message (the bytes after its byte count):
// field 2 (varint) of the ping message; a frame without it has counter 0 (a
// field at its default value is not written), as every 65536th ping has once
// the counter has come round. False when the message cannot be read so.
bool FramePingCounter(const char* frame, std::size_t size, std::uint32_t& counter);

// A frame client that the server has taken on (the process says so on
// standard error); invalid when none could connect within 10 s.
netpeers::tcp_stream ConnectFrames(Process& process);

// The whole stream of the synthetic sounder, with extra bytes after the first ping.
std::string Stream(const vhall_source::source_config& cfg, const std::string& afterFirstPing = std::string());
// The datagrams of pings first..last (1-based), without preamble or epilogue.
std::string Pings(const vhall_source::source_config& cfg, std::size_t first, std::size_t last);

// "address:port" of every TCP socket that the process listens on (ss, in
// this network namespace).
std::vector<std::string> TcpListenersOf(pid_t pid);

// Resident set of a process from /proc: now, and its peak (kB; 0 when unknown).
long ResidentKb(pid_t pid);
long PeakResidentKb(pid_t pid);

}  // namespace process_harness
