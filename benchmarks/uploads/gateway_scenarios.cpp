// gateway_scenarios: the whole process's depth-data uploads against small or
// slow grid-engine gateways, as a new user would meet them. The built PAVRv2
// runs with its survey set-up, a line started, and a synthetic sounder on
// its port; a stand-in gateway on 127.0.0.1:9091 (netpeers::http_capture, a
// thread for each connection, in this program) counts every "#MRZ" it
// receives, by ping counter and head, and those that come again.
//
//   gateway_scenarios [--scenario burst|nofile|plainclose|varyidle|restart|closeall|slowaccept|oneconnection|all]
//                     [--exe PATH]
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
//   plainclose: a gateway that answers at once, stops reading a connection
//           left idle 140 ms after its reply and ends its side (FIN) 30 ms
//           later; 30 pings 150 to 160 ms apart: uploads lost of 30
//           (received once, not at all, or twice); then 20 pings 80 ms
//           apart: the connections opened for them.
//   varyidle: a gateway that answers at once and, like plainclose, stops
//           reading a connection left idle and ends its side 30 ms later,
//           after an idle time drawn for each connection from 100 to
//           1,000 ms (behind a balancer, or sweeping idle connections);
//           150 pings at gaps drawn from 20 to 800 ms: uploads lost and
//           repeated, connections opened and the most open at once. The
//           draws come from GATEWAY_SCENARIO_SEED (default: the time), told.
//   restart: a gateway answering in 20 ms, 50 pings a second; after 5 s it
//           is killed (every connection closed at once, its port refusing
//           connects) and started again 1 s later: the connections opened
//           for the 500 uploads from 5 s after it was back, and those
//           received of them.
//   closeall: a gateway answering in 20 ms, 200 pings a second; after 5 s
//           it closes all its connections at once and goes on: connects a
//           second over the 60 s after, and the most sockets in TIME_WAIT.
//   slowaccept: a gateway with an accept queue of 5 that takes about 10
//           connections a second and answers at once, the process allowed
//           4 upload connections (PAVR_UPLOAD_CONNECTIONS), 200 pings a
//           second for 60 s; after 10 s it closes all its connections at
//           once: uploads received and dropped of those sent, and the
//           process's resident memory at the close and at most after it.
//   oneconnection: one upload connection (PAVR_UPLOAD_CONNECTIONS=1), a
//           gateway that answers at once and closes a connection left idle
//           200 ms (its FIN at once); a ping, then after 400 ms 12 pings
//           170 ms apart; then the gateway takes no new connection (its
//           port refuses connects) for 12 more, and takes them again for
//           3: uploads received of each part, connections opened for the
//           first 12, the most open at once, and the log's failures with
//           "Connection refused".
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
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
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
// repeats apart. It can be killed (every connection closed at once, its port
// refusing connects) and started again on the same port.
class Gateway {
 public:
  Gateway(int backlog, std::chrono::milliseconds delay) : m_backlog(backlog) {
    m_answer.delay = delay;
    start();
  }
  // What it answers from now on (for connections already open, from their next request).
  void answer(const netpeers::http_answer& a) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_answer = a;
  }
  void acceptPause(std::chrono::milliseconds pause) {
    m_acceptPause = pause;
    m_stub->set_accept_pause(pause);
  }
  // The idle close of each answer, by the connection it goes on (replaces answer()'s while set).
  void idleCloseBy(std::function<std::chrono::milliseconds(std::size_t connection)> f) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_idleCloseBy = std::move(f);
  }
  void dropConnections() { m_stub->drop_connections(false); }
  void stopAccepting() { m_stub->stop_accepting(); }
  void acceptAgain() { m_stub->accept_again(); }
  // The most connections open at once that carried uploads (those of the
  // process's other requests apart), since the last start.
  std::size_t mostOpen() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_mostUploadConnections;
  }
  void kill() {
    m_stub->drop_connections(false);
    m_stub->stop();
    m_connectionsBefore += m_stub->connection_count();
    m_stub.reset();
  }
  void start() {
    m_stub = std::make_unique<netpeers::http_capture>(kGatewayPort, m_backlog);
    m_stub->keep_requests(false);
    m_stub->set_accept_pause(m_acceptPause);
    m_stub->set_policy([this](const netpeers::http_request& r, std::size_t) {
      std::lock_guard<std::mutex> lock(m_mutex);
      netpeers::http_answer a = m_answer;
      if (m_idleCloseBy) a.idle_close = m_idleCloseBy(r.connection);
      return a;
    });
    m_uploadConnections.clear();
    m_mostUploadConnections = 0;
    m_stub->set_connection_observer([this](std::size_t connection, bool open) {
      std::lock_guard<std::mutex> lock(m_mutex);
      if (!open) m_uploadConnections.erase(connection);
    });
    m_stub->set_observer([this](const netpeers::http_request& r) {
      if (r.target.find("depthdata") == std::string::npos || r.body.size() < kKeyEnd) return;
      const auto* b = reinterpret_cast<const unsigned char*>(r.body.data());
      std::lock_guard<std::mutex> lock(m_mutex);
      m_uploadConnections.insert(r.connection);
      m_mostUploadConnections = std::max(m_mostUploadConnections, m_uploadConnections.size());
      if (!m_keys.insert(keyOf(b)).second) ++m_repeated;
      m_last = Clock::now();
    });
  }
  static unsigned keyOf(const unsigned char* b) { return (b[26] | (b[27] << 8)) * 256u + b[29]; }
  std::size_t received() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_keys.size();
  }
  bool receivedKey(unsigned key) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_keys.count(key) != 0;
  }
  std::size_t repeated() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_repeated;
  }
  Clock::time_point last() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_last;
  }
  // Connections accepted, by every start.
  std::size_t connections() const { return m_connectionsBefore + (m_stub ? m_stub->connection_count() : 0); }

 private:
  const int m_backlog;
  std::chrono::milliseconds m_acceptPause{0};
  mutable std::mutex m_mutex;
  netpeers::http_answer m_answer;
  std::function<std::chrono::milliseconds(std::size_t)> m_idleCloseBy;
  std::set<std::size_t> m_uploadConnections;  // open, of those that carried an upload
  std::size_t m_mostUploadConnections = 0;
  std::set<unsigned> m_keys;
  std::size_t m_repeated = 0;
  Clock::time_point m_last{};
  std::size_t m_connectionsBefore = 0;
  std::unique_ptr<netpeers::http_capture> m_stub;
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
  bool start(std::vector<std::string> env = {}) {
    process = StartLine(scene, mainApp, source, sounder, std::move(env));
    return process != nullptr;
  }
  // Stop and shutdown; the exit code.
  int stop() { return StopLine(*process); }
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


// Sends pings first..last (1-based) of the stream, each when `due` says;
// `before` runs before each. False when a send fails.
bool sendPings(netpeers::tcp_stream& sounder, const vhall_source::source_config& cfg, std::size_t first,
               std::size_t last, const std::function<Clock::time_point(std::size_t)>& due,
               const std::function<void(std::size_t)>& before = nullptr) {
  for (std::size_t p = first; p <= last; ++p) {
    std::this_thread::sleep_until(due(p));
    if (before) before(p);
    for (const auto& d : vhall_source::ping_datagrams(cfg, p))
      if (!sounder.send_all(d)) return false;
  }
  return true;
}

bool sendAll(netpeers::tcp_stream& sounder, const std::vector<std::string>& datagrams) {
  for (const auto& d : datagrams)
    if (!sounder.send_all(d)) return false;
  return true;
}

// Due times `rate` a second from `start`, ping `first` at it.
std::function<Clock::time_point(std::size_t)> paced(Clock::time_point start, std::size_t first, double rate) {
  return [=](std::size_t p) {
    return start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(double(p - first) / rate));
  };
}

// The key of ping p's (single-head) "#MRZ".
unsigned keyOfPing(const vhall_source::source_config& cfg, std::size_t p) {
  return vhall_source::ping_counter_of(cfg, p) * 256u;
}

// Sockets of this network namespace in TIME_WAIT.
std::size_t timeWaitSockets() {
  std::size_t n = 0;
  for (const char* file : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream tcp(file);
    std::string line;
    std::getline(tcp, line);
    while (std::getline(tcp, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      n += state == "06";
    }
  }
  return n;
}

bool plainClose() {
  constexpr std::size_t kApart = 30, kCloser = 20;
  const vhall_source::source_config cfg = pings(kApart + kCloser, 0, vhall_source::head_mode::single);
  Site site(4096, 0ms, cfg);
  netpeers::http_answer a;
  a.idle_close = 140ms;
  a.close_lag = 30ms;
  a.plain_close = true;
  site.gateway.answer(a);
  if (!site.start()) {
    std::printf("plainclose: the process did not start a line\n");
    return false;
  }
  Gateway& gateway = site.gateway;
  const std::vector<int> gaps = {150, 157, 152, 158, 155, 156, 151, 159, 150, 153};
  bool sent = sendAll(site.sounder, vhall_source::preamble(cfg));
  Clock::time_point at = Clock::now();
  sent = sent && sendPings(site.sounder, cfg, 1, kApart, [&](std::size_t p) {
           if (p > 1) at += std::chrono::milliseconds(gaps[(p - 2) % gaps.size()]);
           return at;
         });
  std::this_thread::sleep_for(1s);
  std::size_t received = 0;
  for (std::size_t p = 1; p <= kApart; ++p) received += gateway.receivedKey(keyOfPing(cfg, p));
  const std::size_t repeatedApart = gateway.repeated();
  const std::size_t before = gateway.connections();
  sent = sent && sendPings(site.sounder, cfg, kApart + 1, kApart + kCloser, paced(Clock::now(), kApart + 1, 12.5));
  std::this_thread::sleep_for(1s);
  std::size_t closer = 0;
  for (std::size_t p = kApart + 1; p <= kApart + kCloser; ++p) closer += gateway.receivedKey(keyOfPing(cfg, p));
  const std::size_t opened = gateway.connections() - before;
  sent = sent && sendAll(site.sounder, vhall_source::epilogue(cfg));
  const int exitCode = site.stop();
  std::printf("a gateway that stops reading a connection idle 140 ms after its reply, its FIN 30 ms later%s: of %zu "
              "uploads 150-160 ms apart %zu received, %zu lost, %zu repeated; then %zu uploads 80 ms apart: %zu "
              "received, %zu connections opened for them; exit code %d\n",
              sent ? "" : " (the stream was cut)", kApart, received, kApart - received, repeatedApart, kCloser, closer,
              opened, exitCode);
  return gateway.repeated() == 0;
}

// Draws of a scenario: GATEWAY_SCENARIO_SEED, or the time (told either way).
std::uint64_t scenarioSeed(const char* scenario) {
  const char* set = std::getenv("GATEWAY_SCENARIO_SEED");
  const std::uint64_t seed = set != nullptr ? std::strtoull(set, nullptr, 10)
                                            : static_cast<std::uint64_t>(Clock::now().time_since_epoch().count()) % 1000000;
  std::printf("%s: GATEWAY_SCENARIO_SEED=%llu\n", scenario, static_cast<unsigned long long>(seed));
  return seed;
}

// A number from `low` to `high` drawn from `seed` and `index` (splitmix64).
int drawn(std::uint64_t seed, std::uint64_t index, int low, int high) {
  std::uint64_t z = seed * 0x9E3779B97F4A7C15ull + (index + 1) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  z ^= z >> 31;
  return low + static_cast<int>(z % static_cast<std::uint64_t>(high - low + 1));
}

bool varyIdle() {
  constexpr std::size_t kPings = 150;
  const std::uint64_t seed = scenarioSeed("varyidle");
  const vhall_source::source_config cfg = pings(kPings, 0, vhall_source::head_mode::single);
  Site site(4096, 0ms, cfg);
  netpeers::http_answer a;
  a.close_lag = 30ms;
  a.plain_close = true;
  site.gateway.answer(a);
  site.gateway.idleCloseBy(
      [seed](std::size_t connection) { return std::chrono::milliseconds(drawn(seed, 2 * connection, 100, 1000)); });
  if (!site.start()) {
    std::printf("varyidle: the process did not start a line\n");
    return false;
  }
  Gateway& gateway = site.gateway;
  bool sent = sendAll(site.sounder, vhall_source::preamble(cfg));
  Clock::time_point at = Clock::now();
  sent = sent && sendPings(site.sounder, cfg, 1, kPings, [&](std::size_t p) {
           if (p > 1) at += std::chrono::milliseconds(drawn(seed, 2 * p + 1, 20, 800));
           return at;
         });
  std::this_thread::sleep_for(2s);
  std::size_t received = 0;
  for (std::size_t p = 1; p <= kPings; ++p) received += gateway.receivedKey(keyOfPing(cfg, p));
  sent = sent && sendAll(site.sounder, vhall_source::epilogue(cfg));
  const int exitCode = site.stop();
  std::printf("a gateway that stops reading a connection after an idle time drawn for each from 100 to 1,000 ms, its "
              "FIN 30 ms later%s: of %zu uploads at gaps of 20 to 800 ms %zu received, %zu lost, %zu repeated; %zu "
              "connections opened, at most %zu open at once; exit code %d\n",
              sent ? "" : " (the stream was cut)", kPings, received, kPings - received, gateway.repeated(),
              gateway.connections(), gateway.mostOpen(), exitCode);
  return gateway.repeated() == 0;
}

bool oneConnection() {
  constexpr std::size_t kApart = 12, kRefused = 12, kAgain = 3;
  constexpr std::size_t kPings = 1 + kApart + kRefused + kAgain;
  const vhall_source::source_config cfg = pings(kPings, 0, vhall_source::head_mode::single);
  Site site(4096, 0ms, cfg);
  netpeers::http_answer a;
  a.idle_close = 200ms;
  a.plain_close = true;
  site.gateway.answer(a);
  if (!site.start({"PAVR_UPLOAD_CONNECTIONS=1"})) {
    std::printf("oneconnection: the process did not start a line\n");
    return false;
  }
  Gateway& gateway = site.gateway;
  const auto receivedOf = [&](std::size_t first, std::size_t last) {
    std::size_t n = 0;
    for (std::size_t p = first; p <= last; ++p) n += gateway.receivedKey(keyOfPing(cfg, p));
    return n;
  };
  bool sent = sendAll(site.sounder, vhall_source::preamble(cfg));
  sent = sent && sendPings(site.sounder, cfg, 1, 1, [](std::size_t) { return Clock::now(); });
  std::this_thread::sleep_for(400ms);  // its idle close is seen
  const std::size_t before = gateway.connections();
  const std::size_t refusedFrom = 2 + kApart, againFrom = refusedFrom + kRefused;
  std::size_t opened = 0;
  // The gateway stops and starts taking connections between two pings, off
  // the sounder's pace (stopping takes a moment).
  std::vector<std::thread> switches;
  sent = sent && sendPings(site.sounder, cfg, 2, kPings, paced(Clock::now(), 2, 1000.0 / 170), [&](std::size_t p) {
           if (p == refusedFrom) opened = gateway.connections() - before;
           if (p == refusedFrom - 1 || p == againFrom - 1)
             switches.emplace_back([&gateway, stop = p == refusedFrom - 1] {
               std::this_thread::sleep_for(50ms);  // after this ping has gone
               if (stop) gateway.stopAccepting();
               else gateway.acceptAgain();
             });
         });
  for (auto& t : switches) t.join();
  std::this_thread::sleep_for(1s);
  const std::size_t apartReceived = receivedOf(2, 1 + kApart), refusedReceived = receivedOf(refusedFrom, againFrom - 1),
                    againReceived = receivedOf(againFrom, kPings), all = receivedOf(1, kPings);
  sent = sent && sendAll(site.sounder, vhall_source::epilogue(cfg));
  const int exitCode = site.stop();
  const std::string log = site.scene.log();
  long refusedLines = 0;
  long long refusedUploads = 0;
  for (std::size_t at = log.find("Connection refused"); at != std::string::npos;
       at = log.find("Connection refused", at + 1)) {
    ++refusedLines;
    const std::size_t line = log.find('\n', at);
    refusedUploads += countedInLog(log.substr(at, line == std::string::npos ? std::string::npos : line - at),
                                   "upload(s) without a reply");
  }
  std::printf("one upload connection, a gateway closing connections idle 200 ms%s: %zu uploads 170 ms apart: %zu "
              "received, %zu connections opened for them; while it took no new connection %zu of %zu received; then "
              "%zu of %zu; %zu of %zu in all, %zu repeated; at most %zu connections open at once; %ld log lines with "
              "\"Connection refused\" (%lld uploads failed by their count); exit code %d\n",
              sent ? "" : " (the stream was cut)", kApart, apartReceived, opened, refusedReceived, kRefused,
              againReceived, kAgain, all, kPings, gateway.repeated(), gateway.mostOpen(), refusedLines, refusedUploads,
              exitCode);
  return gateway.repeated() == 0;
}

bool restart() {
  constexpr double kRate = 50;
  constexpr std::size_t kBefore = 250, kDown = 50, kSettle = 250, kCounted = 500;
  const std::size_t total = kBefore + kDown + kSettle + kCounted;
  const vhall_source::source_config cfg = pings(total, 0, vhall_source::head_mode::single);
  Site site(4096, 20ms, cfg);
  if (!site.start()) {
    std::printf("restart: the process did not start a line\n");
    return false;
  }
  Gateway& gateway = site.gateway;
  std::size_t atCount = 0;
  bool sent = sendAll(site.sounder, vhall_source::preamble(cfg));
  sent = sent && sendPings(site.sounder, cfg, 1, total, paced(Clock::now(), 1, kRate), [&](std::size_t p) {
           if (p == kBefore + 1) gateway.kill();
           if (p == kBefore + kDown + 1) gateway.start();
           if (p == kBefore + kDown + kSettle + 1) atCount = gateway.connections();
         });
  std::this_thread::sleep_for(1s);
  const std::size_t opened = gateway.connections() - atCount;
  std::size_t received = 0;
  for (std::size_t p = total - kCounted + 1; p <= total; ++p) received += gateway.receivedKey(keyOfPing(cfg, p));
  sent = sent && sendAll(site.sounder, vhall_source::epilogue(cfg));
  const int exitCode = site.stop();
  std::printf("a gateway answering in 20 ms, %.0f \"#MRZ\" a second, killed after %.0f s and started again %.0f s "
              "later%s: from %.0f s after it was back, %zu connections opened for %zu uploads, %zu of them received; "
              "%zu repeated in all; exit code %d\n",
              kRate, kBefore / kRate, kDown / kRate, sent ? "" : " (the stream was cut)", kSettle / kRate, opened,
              kCounted, received, gateway.repeated(), exitCode);
  return gateway.repeated() == 0;
}

bool closeAll() {
  constexpr double kRate = 200;
  constexpr std::size_t kBefore = 1000, kAfter = 12000;  // a minute after: a socket's time in TIME_WAIT
  const vhall_source::source_config cfg = pings(kBefore + kAfter, 0, vhall_source::head_mode::single);
  Site site(4096, 20ms, cfg);
  if (!site.start()) {
    std::printf("closeall: the process did not start a line\n");
    return false;
  }
  Gateway& gateway = site.gateway;
  std::size_t atClose = 0, mostTimeWait = 0, timeWaitBefore = 0;
  Clock::time_point closedAt{}, nextSample{};
  bool sent = sendAll(site.sounder, vhall_source::preamble(cfg));
  sent = sent && sendPings(site.sounder, cfg, 1, kBefore + kAfter, paced(Clock::now(), 1, kRate), [&](std::size_t p) {
           if (p == kBefore + 1) {
             timeWaitBefore = timeWaitSockets();
             atClose = gateway.connections();
             gateway.dropConnections();
             closedAt = nextSample = Clock::now();
           }
           if (p > kBefore && Clock::now() >= nextSample) {
             mostTimeWait = std::max(mostTimeWait, timeWaitSockets());
             nextSample += 250ms;
           }
         });
  const double seconds = std::chrono::duration<double>(Clock::now() - closedAt).count();
  const std::size_t opened = gateway.connections() - atClose;
  std::this_thread::sleep_for(1s);
  sent = sent && sendAll(site.sounder, vhall_source::epilogue(cfg));
  const int exitCode = site.stop();
  std::printf("a gateway answering in 20 ms, %.0f \"#MRZ\" a second, closing all its connections at once after %.0f "
              "s%s: over the %.1f s after, %zu connects (%.1f a second), at most %zu sockets in TIME_WAIT (%zu before); "
              "%zu of %zu uploads received, %zu repeated; exit code %d\n",
              kRate, kBefore / kRate, sent ? "" : " (the stream was cut)", seconds, opened, double(opened) / seconds,
              mostTimeWait, timeWaitBefore, gateway.received(), kBefore + kAfter, gateway.repeated(), exitCode);
  return gateway.repeated() == 0;
}

bool slowAccept() {
  constexpr double kRate = 200;
  constexpr std::size_t kBefore = 2000, kAfter = 10000;
  const vhall_source::source_config cfg = pings(kBefore + kAfter, 0, vhall_source::head_mode::single);
  Site site(5, 0ms, cfg);
  site.gateway.acceptPause(100ms);
  if (!site.start({"PAVR_UPLOAD_CONNECTIONS=4"})) {
    std::printf("slowaccept: the process did not start a line\n");
    return false;
  }
  Gateway& gateway = site.gateway;
  const pid_t pid = site.process->pid();
  long rssAtClose = 0, rssMost = 0;
  std::size_t receivedAtClose = 0;
  Clock::time_point nextSample{};
  bool sent = sendAll(site.sounder, vhall_source::preamble(cfg));
  sent = sent && sendPings(site.sounder, cfg, 1, kBefore + kAfter, paced(Clock::now(), 1, kRate), [&](std::size_t p) {
           if (p == kBefore + 1) {
             rssAtClose = ResidentKb(pid);
             receivedAtClose = gateway.received();
             gateway.dropConnections();
             nextSample = Clock::now();
           }
           if (p > kBefore && Clock::now() >= nextSample) {
             rssMost = std::max(rssMost, ResidentKb(pid));
             nextSample += 250ms;
           }
         });
  std::this_thread::sleep_for(2s);
  rssMost = std::max(rssMost, ResidentKb(pid));
  sent = sent && sendAll(site.sounder, vhall_source::epilogue(cfg));
  const int exitCode = site.stop();
  const std::string log = site.scene.log();
  std::printf("a gateway with an accept queue of 5 taking about 10 connections a second, 4 upload connections, %.0f "
              "\"#MRZ\" a second for %.0f s, all its connections closed at once after %.0f s%s: %zu of %zu before the "
              "close received; in all %zu received, %lld dropped, %lld given up, %zu repeated; resident memory %.0f MB "
              "at the close, %.0f MB at most after it; %zu connections; exit code %d\n",
              kRate, (kBefore + kAfter) / kRate, kBefore / kRate, sent ? "" : " (the stream was cut)", receivedAtClose,
              kBefore, gateway.received(), countedInLog(log, "depth-data upload(s) dropped"),
              countedInLog(log, "depth-data upload(s) given up"), gateway.repeated(), rssAtClose / 1024.0,
              rssMost / 1024.0, gateway.connections(), exitCode);
  return gateway.repeated() == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (!netpeers::in_private_netns()) return netpeers::exec_in_private_netns(argc, argv);
  std::string scenario;
  if (!ReadScenarioOptions(argc, argv, "gateway_scenarios", scenario)) return 2;
  bool ok = true;
  if (scenario == "burst" || scenario == "all") ok = burst() && ok;
  if (scenario == "nofile" || scenario == "all") ok = nofile() && ok;
  if (scenario == "plainclose" || scenario == "all") ok = plainClose() && ok;
  if (scenario == "varyidle" || scenario == "all") ok = varyIdle() && ok;
  if (scenario == "restart" || scenario == "all") ok = restart() && ok;
  if (scenario == "closeall" || scenario == "all") ok = closeAll() && ok;
  if (scenario == "slowaccept" || scenario == "all") ok = slowAccept() && ok;
  if (scenario == "oneconnection" || scenario == "all") ok = oneConnection() && ok;
  return ok ? 0 : 1;
}
