// gateway_scenarios: the whole process's depth-data uploads against small or
// slow grid-engine gateways, as a new user would meet them. The built PAVRv2
// runs with its survey set-up, a line started, and a synthetic sounder on
// its port; a stand-in gateway on 127.0.0.1:9091 (netpeers::http_capture, a
// thread for each connection, in this program) counts every "#MRZ" it
// receives, by ping counter and head, and those that come again.
//
//   gateway_scenarios [--scenario burst|nofile|all] [--exe PATH]
//
//   burst:  a gateway with an accept queue of 5 (a small threaded server's
//           default) that answers at once; 240 single-head pings, then 60
//           dual-head pings, back to back (360 "#MRZ"). Uploads received
//           within 5 s and the time of the last; then the stop and the
//           shutdown telegrams: uploads received in all, and those the
//           process gave up (its log).
//   nofile: a gateway that answers each upload after 1 s; once the process
//           has read the survey database its descriptor limit is set to what
//           it has open plus 30; 600 single-head pings at 40 a second, then
//           the stop and the shutdown telegrams: uploads received of 600,
//           given up, and the log lines that tell of "Too many open files".
// Exit code 1 when an upload arrived twice. Runs itself in a private network
// namespace. Build in Release (-DPAVR_BUILD_BENCHMARKS=ON); --exe PATH runs
// another PAVRv2 (to compare two builds).

#include "process_harness/process_harness.h"

#include <netpeers/http_capture.h>
#include <netpeers/test_support.h>
#include <vhall_source/vhall_source.h>

#include <sys/resource.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace process_harness;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Ping counter (u16 at 26) and head (fan index, u8 at 29) of an "#MRZ".
constexpr std::size_t kKeyEnd = 30;

// The stand-in gateway, a small threaded server (a thread for each
// connection, netpeers::http_capture): every "#MRZ" counted once by its key,
// repeats apart.
class Gateway {
 public:
  Gateway(int backlog, std::chrono::milliseconds delay) : m_stub(kGatewayPort, backlog) {
    m_stub.keep_requests(false);
    m_stub.set_policy([delay](const netpeers::http_request&, std::size_t) {
      netpeers::http_answer a;
      a.delay = delay;
      return a;
    });
    m_stub.set_observer([this](const netpeers::http_request& r) {
      if (r.target.find("depthdata") == std::string::npos || r.body.size() < kKeyEnd) return;
      const auto* b = reinterpret_cast<const unsigned char*>(r.body.data());
      const unsigned key = (b[26] | (b[27] << 8)) * 256u + b[29];
      std::lock_guard<std::mutex> lock(m_mutex);
      if (!m_keys.insert(key).second) ++m_repeated;
      m_last = Clock::now();
    });
  }
  std::size_t received() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_keys.size();
  }
  std::size_t repeated() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_repeated;
  }
  Clock::time_point last() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_last;
  }
  std::size_t connections() const { return m_stub.connection_count(); }

 private:
  mutable std::mutex m_mutex;
  std::set<unsigned> m_keys;
  std::size_t m_repeated = 0;
  Clock::time_point m_last{};
  netpeers::http_capture m_stub;
};

// The number before `text` on each log line that holds it, summed.
long long countedInLog(const std::string& log, const std::string& text) {
  long long total = 0;
  for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) {
    std::size_t b = at;
    while (b > 0 && log[b - 1] == ' ') --b;
    std::size_t a = b;
    while (a > 0 && std::isdigit(static_cast<unsigned char>(log[a - 1]))) --a;
    total += std::atoll(log.substr(a, b - a).c_str());
  }
  return total;
}

// The process, its survey and peers, and a stand-in gateway; the vertical
// models cover the stream of `cfg`.
struct Site {
  Site(int backlog, std::chrono::milliseconds delay, const vhall_source::source_config& cfg)
      : scene("DemoSurvey", "INFO"), mainApp(kMainAppPort), source(kSourcePort), gateway(backlog, delay) {
    scene.writeVerticalModels(cfg);
  }
  // Starts the process and a line; the sounder connected.
  bool start() {
    process = std::make_unique<Process>(scene);
    if (!mainApp.received().wait_for(kReady, 20s)) return false;
    SendTelegram("$VTQEL,6,\n\r");
    sounder = source.accept(10s);
    if (!sounder.valid()) return false;
    SendTelegram("$VTQEL,1,QEL,C:\\qeldata\\raw\\DemoSurvey\\line_0001.all\n\r");
    return mainApp.received().wait_for(kTrackTrig, 5s);
  }
  // Stop and shutdown; the exit code.
  int stop() {
    SendTelegram("$VTQEL,7,\n\r");
    std::this_thread::sleep_for(200ms);
    SendTelegram("$VTQEL,24,\n\r");
    return process->wait(60s);
  }
  Scene scene;
  UdpCollector mainApp;
  netpeers::tcp_listener source;
  Gateway gateway;
  std::unique_ptr<Process> process;
  netpeers::tcp_stream sounder;
};

// Pings of 1200 soundings a head.
vhall_source::source_config pings(std::size_t count, double rate, vhall_source::head_mode heads) {
  vhall_source::source_config cfg;
  cfg.count = count;
  cfg.rate_hz = rate;
  cfg.heads = heads;
  cfg.soundings = 1200;
  return cfg;
}

bool burst() {
  const vhall_source::source_config single = pings(240, 0, vhall_source::head_mode::single);
  vhall_source::source_config dual = pings(60, 0, vhall_source::head_mode::dual);
  dual.first_ping_counter = 241;
  dual.start_time_ns = vhall_source::ping_time_ns(single, 241);
  Site site(5, 0ms, single);
  if (!site.start()) {
    std::printf("burst: the process did not start a line\n");
    return false;
  }
  std::string stream;
  for (const auto& d : vhall_source::preamble(single)) stream += d;
  for (std::size_t p = 1; p <= single.count; ++p)
    for (const auto& d : vhall_source::ping_datagrams(single, p)) stream += d;
  for (std::size_t p = 1; p <= dual.count; ++p)
    for (const auto& d : vhall_source::ping_datagrams(dual, p)) stream += d;
  for (const auto& d : vhall_source::epilogue(dual)) stream += d;
  const std::size_t expected = single.count + 2 * dual.count;
  Gateway& gateway = site.gateway;
  const auto began = Clock::now();
  const bool sent = site.sounder.send_all(stream);
  netpeers::wait_until([&] { return gateway.received() >= expected; }, 5s);
  const std::size_t within = gateway.received();
  const double lastAt = std::chrono::duration<double>(gateway.last() - began).count();
  const int exitCode = site.stop();
  const std::string log = site.scene.log();
  std::printf("burst of %zu \"#MRZ\" (%zu single-head pings, %zu dual-head) to a gateway with an accept queue of 5%s: "
              "%zu received within 5 s, the last %.2f s after the first byte; after the shutdown %zu received, %lld "
              "given up, %zu repeated; %zu connections; exit code %d\n",
              expected, single.count, dual.count, sent ? "" : " (the stream was cut)", within, lastAt,
              gateway.received(), countedInLog(log, "depth-data upload(s) given up"), gateway.repeated(),
              gateway.connections(), exitCode);
  return gateway.repeated() == 0;
}

bool nofile() {
  const vhall_source::source_config cfg = pings(600, 40, vhall_source::head_mode::single);
  Site site(4096, 1000ms, cfg);
  if (!site.start()) {
    std::printf("nofile: the process did not start a line\n");
    return false;
  }
  const pid_t pid = site.process->pid();
  const int open = netpeers::open_descriptors(pid);
  rlimit limit{};
  ::prlimit(pid, RLIMIT_NOFILE, nullptr, &limit);
  limit.rlim_cur = static_cast<rlim_t>(open + 30);
  const bool limited = ::prlimit(pid, RLIMIT_NOFILE, &limit, nullptr) == 0;
  std::atomic<bool> stopping{false};
  const bool sent = vhall_source::send_stream(site.sounder, cfg, stopping);
  std::this_thread::sleep_for(500ms);
  const int exitCode = site.stop();
  const std::string log = site.scene.log() + site.process->err() + site.process->out();
  long tooMany = 0;
  for (std::size_t at = log.find("Too many open files"); at != std::string::npos;
       at = log.find("Too many open files", at + 1))
    ++tooMany;
  Gateway& gateway = site.gateway;
  std::printf("descriptor limit %d%s (%d open + 30), a gateway answering in 1 s, %zu \"#MRZ\" at 40 a second%s: %zu "
              "received, %lld given up, %zu repeated; %ld log lines with \"Too many open files\"; %zu connections; "
              "exit code %d\n",
              open + 30, limited ? "" : " (not set)", open, cfg.count, sent ? "" : " (the stream was cut)",
              gateway.received(), countedInLog(log, "depth-data upload(s) given up"), gateway.repeated(), tooMany,
              gateway.connections(), exitCode);
  return gateway.repeated() == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (!netpeers::in_private_netns()) return netpeers::exec_in_private_netns(argc, argv);
  std::string scenario = "all";
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i], v = argv[i + 1];
    if (k == "--scenario") {
      scenario = v;
    } else if (k == "--exe") {
      ::setenv("PAVRV2_EXE", v.c_str(), 1);
    } else {
      std::fprintf(stderr, "gateway_scenarios: unknown option %s\n", k.c_str());
      return 2;
    }
  }
  bool ok = true;
  if (scenario == "burst" || scenario == "all") ok = burst() && ok;
  if (scenario == "nofile" || scenario == "all") ok = nofile() && ok;
  return ok ? 0 : 1;
}
