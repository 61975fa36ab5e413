#pragma once
// The built PAVRv2 as a child process and the peers around it, for the
// black-box tests: a survey set-up (data folder, survey database, settings
// files), UDP listeners, the grid engine's HTTP stub, telegrams to the command
// socket, the ping-frame client and the synthetic sounder's stream. Every
// test runs in a network namespace of its own (ctest starts it under
// `unshare -n`), so the system's fixed ports are free.

#include "SurveyDbFixture.h"
#include "netpeers/netpeers.h"
#include "netpeers/test_support.h"
#include "vhall_source/vhall_source.h"

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace system_test {

using namespace std::chrono_literals;

extern const char* const kProcessName;  // "PAVR_ZQ60_101"
// Ports of sounder model 60, serial 101: 10 x (60 + 1000) + 101 + kind.
constexpr std::uint16_t kCommandPort = 10703;
constexpr std::uint16_t kSourcePort = 10707;
// MainAppPort of this sounder (port kind 4 + 100 x TAIL_ID, which is 0 here):
// the data distributor's relays and the side scan.
constexpr std::uint16_t kMainAppDataPort = 10705;
// The survey system's and the process's fixed ports; 25035 takes the
// telegrams to the main application and the operator alerts.
constexpr std::uint16_t kMainAppPort = 25035;
constexpr std::uint16_t kNoticePort = 4002;
constexpr std::uint16_t kStatusRecordPort = 4810;
constexpr std::uint16_t kStatusLinePort = 4811;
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

// Every datagram that arrives on one local UDP port (0: an ephemeral one), in
// order, with the time it arrived.
class UdpCollector {
 public:
  explicit UdpCollector(std::uint16_t port = 0);
  ~UdpCollector();
  std::uint16_t port() const { return m_listener.port(); }
  const netpeers::recorder& received() const { return m_recorder; }
  std::vector<std::string> lines() const { return m_recorder.lines(); }
  // Arrival times, in the order of lines() (read lines() first).
  std::vector<std::chrono::steady_clock::time_point> times() const;
  // The datagrams that begin with the prefix.
  std::vector<std::string> starting(const std::string& prefix) const;

 private:
  void run();
  netpeers::udp_listener m_listener;
  netpeers::recorder m_recorder;
  mutable std::mutex m_timeMutex;
  std::vector<std::chrono::steady_clock::time_point> m_times;
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
};

// The survey as the survey system leaves it, and the process's settings:
// process PAVR_ZQ60_101 of sounder model 60, serial 101, TAIL_ID 0, pings
// processed as they come (MRZ_INTERPOLATE 1), the HTTP grid engine
// ("gui.ini" GRIDENGINE=1), log to <root>/pavr.log.
struct Scene {
  explicit Scene(const std::string& surveyName = "DemoSurvey");
  std::string log() const { return ReadAll(logFile); }
  // A geoid model of one undulation and vertical reference everywhere near
  // the line, and one predicted tide for the day of the stream, in the
  // survey's common data folder (read by the start wait).
  void writeVerticalModels(const vhall_source::source_config& cfg, double geoid, double vref, double tide) const;

  surveydb_fixture::SurveyDb fx;
  std::string logFile;
};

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

// The HTTP stub on the grid engine's port (or another); every request as one
// JSON line in <root>/<name>.jsonl. Responses: "PATHPART STATUS CONTENT-TYPE
// BODY" (tools/http_stub), tried in order before the sign-up's; anything else
// gets 200 and an empty body.
class GatewayStub {
 public:
  explicit GatewayStub(const Scene& scene, const std::vector<std::string>& responses = {},
                       std::uint16_t port = kGatewayPort, const std::string& name = "http");
  const std::string& recordFile() const { return m_record; }
  ~GatewayStub();
  GatewayStub(const GatewayStub&) = delete;
  GatewayStub& operator=(const GatewayStub&) = delete;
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

// Frames from the ping-frame server, decoded by python3-protobuf.
struct DecodedPing {
  std::uint32_t ping_cnt = 0, num_beams = 0, num_head = 0;
  std::int64_t time_ns = 0;
  double latitude = 0, longitude = 0;
};
std::vector<DecodedPing> DecodeFrames(const std::string& folder, const std::string& frames);

// Reads n frames (byte count, then the message) from the ping-frame server.
std::string ReadFrames(netpeers::tcp_stream& s, std::size_t n, std::chrono::milliseconds timeout);

// A frame client that the server has taken on (the process says so on
// standard error); invalid when none could connect within 10 s.
netpeers::tcp_stream ConnectFrames(Process& process);

// The whole stream of the synthetic sounder, with extra bytes after the first ping.
std::string Stream(const vhall_source::source_config& cfg, const std::string& afterFirstPing = std::string());
// The datagrams of pings first..last (1-based), without preamble or epilogue.
std::string Pings(const vhall_source::source_config& cfg, std::size_t first, std::size_t last);

// "address:port" of every TCP socket that the process listens on (ss in
// this network namespace).
std::vector<std::string> TcpListenersOf(pid_t pid);

inline bool InNamespace() { return netpeers::in_private_netns(); }

}  // namespace system_test

#define REQUIRE_NETNS() \
  if (!system_test::InNamespace()) GTEST_SKIP() << "runs in its own network namespace (ctest)"
