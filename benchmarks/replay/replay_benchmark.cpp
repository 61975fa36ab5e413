// pavr_replay_bench: the whole process under load. The built PAVRv2 runs with
// its survey set-up and its peers, a line started; a recorded-like sequence of
// dual-head pings, each head's "#MRZ" in partitions, is streamed into it from
// the TCP source on the sounder's port. The benchmark counts what the peers
// received and fails the run when anything is missing: a figure taken while
// work was dropped is not a figure.
//
//   pavr_replay_bench [--soundings N] [--seconds S | --pings N] [--rate HZ]
//                     [--latency-pings N] [--latency-rate HZ] [--loop N]
//                     [--max-rss-mb MB] [--process-cpus LIST] [--bench-cpus LIST]
//                     [--stub-threads N] [--runs N] [--exe PATH] [--before PATH]
//                     [--interpolate]
//
// Per run:
//   latency and CPU: --latency-pings pings (default 1000) at --latency-rate
//       (default 100 Hz): the last datagram of a ping sent -> its frame
//       received, and -> its side-scan line (the feed's output) received,
//       p50/p90/p99/max; the process's CPU time (all threads) per ping;
//   throughput: --seconds (default 60) of pings at full speed (or at --rate;
//       --pings N sends N instead): "#MRZ" per second from the first byte sent
//       to the last output received, once every output has arrived; CPU of the
//       process and of its threads; resident memory every 100 ms (flat or
//       growing over the second half; the phase stops early beyond
//       --max-rss-mb, default 2000);
//   outputs, counted over the whole run: one ping frame per ping (in order),
//       one depth-data upload per "#MRZ" (each ping counter and head exactly
//       once, the body one whole "#MRZ"), one side-scan line and one status
//       line per head, one depth tail per ping (to a subscriber of
//       "$VTQEL_30"); datagrams the kernel dropped at the benchmark's own
//       sockets are reported apart;
//   then the shutdown telegram, the exit code and what the feed took.
// The peers are the benchmark's own: a grid-engine stub in C++ that answers
// at once and counts (--stub-threads, default 2), UDP sinks that count.
//
// The process and the benchmark run on separate processors: --process-cpus
// and --bench-cpus (lists like "0-5" or "0,2"); by default the benchmark
// takes the last quarter of the processors this program may use (at least
// two) and the process the rest.
//
// The process passes pings on at once (MRZ_INTERPOLATE 1); --interpolate runs
// it in its default position mode, each ping waiting for the fix after it
// (the next ping's fix follows each phase, so that its last ping goes too).
//
// Side by side: --before PATH runs that PAVRv2 and the built one (or --exe)
// in turn, --runs times each (default 3 with --before, else 1), and prints
// min/median/max of each figure and the ratios of the medians.
//
// Soundings per head default to 1200. The recording (--loop pings, default
// 250) is replayed in a loop; each loop moves the wire times and ping counters
// on, so the stream stays continuous in time (the positions start over).
// Runs itself in a private network namespace. Build in Release
// (-DPAVR_BUILD_BENCHMARKS=ON).

#include "grid_engine_stub.h"
#include "process_harness/process_harness.h"
#include "udp_sinks.h"

#include "../common/recording_loop.h"

#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using namespace process_harness;
using Clock = std::chrono::steady_clock;

struct Options {
  std::size_t soundings = 1200;
  std::size_t pings = 0;  // of the throughput phase; 0: by seconds
  double seconds = 60;
  std::size_t latencyPings = 1000;
  double latencyRate = 100;
  std::size_t loop = 250;
  double rate = 0;  // of the throughput phase; 0: full speed
  std::size_t maxRssMb = 2000;
  std::string processCpus, benchCpus;
  int stubThreads = 2;
  int runs = 0;
  bool interpolate = false;  // the process's default position mode (MRZ_INTERPOLATE left out)
  std::string exe, before;
};

// Depth tails go to this subscriber row of the survey database.
constexpr int kTailSubscription = 1;

// ---------------------------------------------------------------------------
// Processors.

std::vector<int> AllowedCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> out;
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return out;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &set)) out.push_back(c);
  return out;
}

std::optional<std::vector<int>> ParseCpus(const std::string& text) {
  std::vector<int> out;
  std::istringstream in(text);
  std::string part;
  while (std::getline(in, part, ',')) {
    const std::size_t dash = part.find('-');
    char* end = nullptr;
    const long a = std::strtol(part.c_str(), &end, 10);
    if (end == part.c_str() || a < 0 || a >= CPU_SETSIZE) return std::nullopt;
    long b = a;
    if (dash != std::string::npos) {
      b = std::strtol(part.c_str() + dash + 1, &end, 10);
      if (b < a || b >= CPU_SETSIZE) return std::nullopt;
    } else if (*end != '\0') {
      return std::nullopt;
    }
    for (long c = a; c <= b; ++c) out.push_back(int(c));
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::string CpuText(const std::vector<int>& cpus) {
  std::string s;
  for (int c : cpus) s += (s.empty() ? "" : ",") + std::to_string(c);
  return s;
}

// The calling thread (and every thread or process it starts from now on) on these processors.
bool PinTo(const std::vector<int>& cpus) {
  if (cpus.empty()) return true;
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int c : cpus) CPU_SET(c, &set);
  return ::sched_setaffinity(0, sizeof set, &set) == 0;
}

std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

// ---------------------------------------------------------------------------
// The recording: every ping's datagrams in one buffer, with the places where
// its datagrams start (their fields move on from one loop to the next).

struct RecordedPing {
  std::string bytes;
  std::vector<std::size_t> starts;
  std::size_t datagrams = 0, partitions = 0;
};

class Recording {
 public:
  explicit Recording(const vhall_source::source_config& cfg) : m_cfg(cfg) {
    for (const auto& d : vhall_source::preamble(cfg)) preamble += d;
    for (std::size_t i = 1; i <= cfg.count; ++i) {
      RecordedPing p;
      for (const auto& d : vhall_source::ping_datagrams(cfg, i)) {
        p.starts.push_back(p.bytes.size());
        if (d.compare(4, 4, "#MRZ") == 0) ++p.partitions;
        ++p.datagrams;
        p.bytes += d;
      }
      pings.push_back(std::move(p));
    }
    m_original = pings;
  }
  // Back to the first loop (a new run starts the stream again).
  void rewind() { pings = m_original; }
  // Moves every ping one loop on: wire times by the loop's duration, ping counters by its length.
  void nextLoop() {
    for (RecordedPing& p : pings) {
      for (std::size_t at : p.starts) moveOneLoopOn(&p.bytes[at], loopNs(), std::uint16_t(m_cfg.count));
    }
  }
  // The position fix that ping `next` (counted from 0 over all loops) starts
  // with, as it will be sent; empty when it starts with none. In the default
  // position mode it lets the ping sent before it go.
  std::string fixBefore(std::size_t next) const {
    const RecordedPing& p = pings[next % pings.size()];
    std::string fix = p.bytes.substr(0, p.starts.size() > 1 ? p.starts[1] : p.bytes.size());
    if (fix.size() < 8 || fix.compare(4, 4, "#SPO") != 0) return std::string();
    if (next > 0 && next % pings.size() == 0) moveOneLoopOn(&fix[0], loopNs(), std::uint16_t(m_cfg.count));
    return fix;
  }
  std::string preamble;
  std::vector<RecordedPing> pings;

 private:
  std::int64_t loopNs() const { return std::int64_t(double(m_cfg.count) / m_cfg.rate_hz * 1e9); }
  vhall_source::source_config m_cfg;
  std::vector<RecordedPing> m_original;
};

// ---------------------------------------------------------------------------

// User and system CPU seconds of a /proc stat file (a process's or a
// thread's), and the name it gives; 0 when it cannot be read.
double StatCpuSeconds(const std::string& path, std::string* name = nullptr) {
  std::ifstream in(path);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::size_t open = text.find('('), close = text.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close + 2 > text.size()) return 0;
  if (name != nullptr) *name = text.substr(open + 1, close - open - 1);
  // Fields after the name: state is 3, utime 14, stime 15.
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int n = 3; n <= 15 && rest >> field; ++n)
    if (n == 14 || n == 15) ticks += std::atof(field.c_str());
  return ticks / double(::sysconf(_SC_CLK_TCK));
}

// All threads of the process, those that ended included.
double ProcessCpuSeconds(pid_t pid) { return StatCpuSeconds("/proc/" + std::to_string(pid) + "/stat"); }

// CPU seconds of the process's threads by name (the I/O thread "PAVR io",
// the processing feed "PAVR feed", ...).
std::map<std::string, double> ThreadCpuSeconds(pid_t pid) {
  std::map<std::string, double> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task/", ec)) {
    std::string name;
    const double seconds = StatCpuSeconds(entry.path() / "stat", &name);
    out[name] += seconds;
  }
  return out;
}

std::string ThreadShares(const std::map<std::string, double>& before, const std::map<std::string, double>& after,
                         double seconds, double units, const char* unitName) {
  std::vector<std::pair<double, std::string>> used;
  for (const auto& [name, s] : after) {
    const auto b = before.find(name);
    const double d = s - (b == before.end() ? 0.0 : b->second);
    if (d > 0.005 * seconds) used.emplace_back(d, name);
  }
  std::sort(used.rbegin(), used.rend());
  std::string out;
  char item[160];
  for (const auto& [d, name] : used) {
    std::snprintf(item, sizeof item, "%s%s %.0f%% (%.0f us/%s)", out.empty() ? "" : "; ", name.c_str(),
                  100 * d / seconds, 1e6 * d / units, unitName);
    out += item;
  }
  return out;
}

double BenchCpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Resident memory of the process every 100 ms while a phase runs.
class RssSampler {
 public:
  explicit RssSampler(pid_t pid) : m_pid(pid), m_thread([this] { run(); }) {}
  ~RssSampler() { stop(); }
  void stop() {
    m_stop = true;
    if (m_thread.joinable()) m_thread.join();
  }
  long latestKb() const { return m_latest.load(); }
  std::vector<long> samples() const { return m_samples; }  // after stop()

 private:
  void run() {
    while (!m_stop) {
      m_samples.push_back(ResidentKb(m_pid));
      m_latest = m_samples.back();
      std::this_thread::sleep_for(100ms);
    }
  }
  pid_t m_pid;
  std::atomic<bool> m_stop{false};
  std::atomic<long> m_latest{0};
  std::vector<long> m_samples;
  std::thread m_thread;
};

// Reads ping frames (byte count, then the message) as they come, checks
// their ping counters against the order sent and stamps their arrival.
class FrameReader {
 public:
  explicit FrameReader(netpeers::tcp_stream& s) : m_fd(s.fd()) {
    const int one = 1;
    ::setsockopt(m_fd, SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof one);
    m_thread = std::thread([this] { run(); });
  }
  ~FrameReader() { stop(); }
  void stop() {
    m_stop = true;
    if (m_thread.joinable()) m_thread.join();
  }
  // Frames from now on are those of pings with these counters (1-based
  // numbering of the run: ping n has the counter n & 0xFFFF).
  void expect(std::size_t firstPing, std::size_t maxPings) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_firstPing = firstPing;
    m_phaseFrames = 0;
    m_times.assign(maxPings, Clock::time_point{});
    m_readTimes.assign(maxPings, Clock::time_point{});
  }
  std::size_t frames() const { return m_total.load(); }
  std::size_t phaseFrames() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_phaseFrames;
  }
  std::size_t wrongCounters() const { return m_wrong.load(); }
  Clock::time_point last() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_last;
  }
  std::vector<Clock::time_point> times() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_times;
  }
  // When this client's thread read each frame (its own wake-up included).
  std::vector<Clock::time_point> readTimes() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_readTimes;
  }

 private:
  void run() {
    pthread_setname_np(pthread_self(), "frames client");
    std::vector<char> buf(4 << 20);
    std::size_t have = 0;
    while (!m_stop) {
      pollfd p{m_fd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      if (have == buf.size()) buf.resize(buf.size() * 2);
      iovec iov{buf.data() + have, buf.size() - have};
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
      msghdr msg{};
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      const ssize_t r = ::recvmsg(m_fd, &msg, 0);
      if (r <= 0) {
        if (r < 0 && errno == EINTR) continue;
        return;
      }
      have += std::size_t(r);
      const auto readAt = Clock::now();
      // A frame is out when it reached this socket (the kernel's stamp of
      // the last segment read), not when this thread woke to read it.
      auto now = readAt;
      for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c))
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
          timespec ts{};
          std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
          now = Clock::time_point(std::chrono::nanoseconds(std::int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec +
                                                           replay::SteadyMinusRealNs()));
        }
      std::size_t at = 0;
      std::lock_guard<std::mutex> lock(m_mutex);
      while (have - at >= 4) {
        std::uint32_t size = 0;
        std::memcpy(&size, buf.data() + at, 4);
        if (have - at - 4 < size) {
          if (size + 4 > buf.size()) buf.resize(size + 4);
          break;
        }
        std::uint32_t counter = 0;
        const std::size_t ping = m_firstPing + m_phaseFrames;
        if (!FramePingCounter(buf.data() + at + 4, size, counter) || counter != std::uint32_t(ping & 0xFFFF)) ++m_wrong;
        if (m_phaseFrames < m_times.size()) {
          m_times[m_phaseFrames] = now;
          m_readTimes[m_phaseFrames] = readAt;
        }
        ++m_phaseFrames;
        ++m_total;
        m_last = now;
        at += 4 + size;
      }
      std::memmove(buf.data(), buf.data() + at, have - at);
      have -= at;
    }
  }
  int m_fd;
  std::atomic<bool> m_stop{false};
  mutable std::mutex m_mutex;
  std::size_t m_firstPing = 1;
  std::size_t m_phaseFrames = 0;
  std::vector<Clock::time_point> m_times;
  std::vector<Clock::time_point> m_readTimes;
  Clock::time_point m_last{};
  std::atomic<std::size_t> m_total{0};
  std::atomic<std::size_t> m_wrong{0};
  std::thread m_thread;
};

double Percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, std::size_t(q * double(v.size() - 1) + 0.5))];
}

std::string LatencyText(const std::vector<double>& ms, double targetMs) {
  char text[200];
  std::snprintf(text, sizeof text, "p50 %.3f ms, p90 %.3f ms, p99 %.3f ms, max %.3f ms; %zu over %g ms",
                Percentile(ms, 0.5), Percentile(ms, 0.9), Percentile(ms, 0.99), Percentile(ms, 1.0),
                std::size_t(std::count_if(ms.begin(), ms.end(), [&](double v) { return v > targetMs; })), targetMs);
  return text;
}

// ---------------------------------------------------------------------------

struct RunResult {
  bool started = false;
  bool complete = false;  // every output arrived, nothing extra lost, clean exit
  double mrzPerS = 0;
  double cpuPerPingUs = 0;  // at the latency rate, all threads
  double frameP99 = 0, lineP99 = 0, frameP50 = 0, lineP50 = 0;
  double processCores = 0, feedShare = 0;
  bool memoryFlat = true;
  double peakRssMb = 0;
};

// The peers of one run, the process among them, on their processors.
struct Site {
  Site(const Options& o, const vhall_source::source_config& cfg, const std::vector<int>& processCpus,
       const std::vector<int>& benchCpus)
      : scene("BenchSurvey", "INFO"), mainApp(kMainAppPort), stub(kGatewayPort, o.stubThreads), source(kSourcePort) {
    scene.writeVerticalModels(cfg);
    if (o.interpolate) scene.interpolatePositions();
    sinks.add(kMainAppDataPort, replay::UdpSinks::Kind::SideScan);
    sinks.add(kStatusPort, replay::UdpSinks::Kind::Status);
    for (std::uint16_t port : {kNoticePort, kStatusPort2, kWatchdogPort, kAlertPort, kCorridorPort,
                               std::uint16_t(4310), std::uint16_t(4410)})
      sinks.add(port, replay::UdpSinks::Kind::Any);
    tailPort = sinks.add(0, replay::UdpSinks::Kind::Tail);
    scene.fx.addDatagramDist(kTailSubscription, 60, 101, "$VTQEL_30", "127.0.0.1", tailPort, 0, 1, 0, 0);
    sinks.start();
    // The process inherits the processors of the thread that starts it.
    PinTo(processCpus);
    process = std::make_unique<Process>(scene);
    PinTo(benchCpus);
  }
  Scene scene;
  UdpCollector mainApp;
  replay::GridEngineStub stub;
  replay::UdpSinks sinks;
  netpeers::tcp_listener source;
  std::uint16_t tailPort = 0;
  std::unique_ptr<Process> process;
};

struct Phase {
  std::size_t first = 0;  // number (1-based) of its first ping
  std::size_t sent = 0, datagrams = 0, bytes = 0;
  Clock::time_point start, sendEnd;
  std::vector<Clock::time_point> sentAt;
};

// Sends pings from the recording: `n` of them, or for `seconds` when n is
// 0, at `rate` (0: full speed); stops early when `stop` says so.
Phase Send(netpeers::tcp_stream& sounder, Recording& rec, std::size_t& next, std::size_t n, double seconds,
           double rate, FrameReader& frames, const std::function<bool()>& stop = [] { return false; }) {
  Phase ph;
  ph.first = next + 1;
  const std::size_t room = n > 0 ? n : std::size_t(seconds * 20000) + 1;
  ph.sentAt.assign(room, Clock::time_point{});
  frames.expect(ph.first, room);
  ph.start = Clock::now();
  const auto until = ph.start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  for (std::size_t i = 0; i < room && !stop(); ++i) {
    if (n == 0 && Clock::now() >= until) break;
    if (next > 0 && next % rec.pings.size() == 0) rec.nextLoop();
    if (rate > 0)
      std::this_thread::sleep_until(ph.start + std::chrono::duration_cast<Clock::duration>(
                                                   std::chrono::duration<double>(double(i) / rate)));
    const RecordedPing& p = rec.pings[next % rec.pings.size()];
    if (!sounder.send_all(p.bytes)) break;
    ph.sentAt[i] = Clock::now();
    ++next;
    ++ph.sent;
    ph.datagrams += p.datagrams;
    ph.bytes += p.bytes.size();
  }
  ph.sendEnd = Clock::now();
  return ph;
}

// Every output expected so far, and what has arrived.
struct Ledger {
  std::vector<std::uint32_t> pingsOfCounter = std::vector<std::uint32_t>(65536, 0);
  std::size_t pings = 0;

  void add(const Phase& ph) {
    for (std::size_t i = 0; i < ph.sent; ++i) ++pingsOfCounter[(ph.first + i) & 0xFFFF];
    pings += ph.sent;
  }
  struct Missing {
    std::size_t frames = 0, uploads = 0, lines = 0, status = 0, tails = 0;
    std::size_t extraUploads = 0, extraLines = 0, extraStatus = 0, extraTails = 0;
    std::size_t total() const { return frames + uploads + lines + status + tails; }
  };
  Missing missing(const Site& site, const FrameReader& frames) const {
    Missing m;
    m.frames = pings > frames.frames() ? pings - frames.frames() : 0;
    for (std::size_t c = 0; c < 65536; ++c) {
      const std::uint32_t want = pingsOfCounter[c];
      for (int fan = 0; fan < 2; ++fan) {
        const std::uint32_t got = site.stub.uploadsOf(std::uint16_t(c), fan);
        if (got < want) m.uploads += want - got;
        if (got > want) m.extraUploads += got - want;
      }
      const std::uint32_t lines = site.sinks.linesOf(std::uint16_t(c));
      if (lines < 2 * want) m.lines += 2 * want - lines;
      if (lines > 2 * want) m.extraLines += lines - 2 * want;
    }
    const auto status = site.sinks.counts(kStatusPort).matching;
    if (status < 2 * pings) m.status = 2 * pings - status;
    if (status > 2 * pings) m.extraStatus = status - 2 * pings;
    const auto tails = site.sinks.counts(site.tailPort).matching;
    if (tails < pings) m.tails = pings - tails;
    if (tails > pings) m.extraTails = tails - pings;
    return m;
  }
};

// Waits until every expected output has arrived, or nothing more came for
// `stall`; true when complete.
bool Drain(const Ledger& ledger, const Site& site, const FrameReader& frames, std::chrono::seconds stall) {
  std::size_t lastTotal = SIZE_MAX;
  auto lastChange = Clock::now();
  for (;;) {
    const auto m = ledger.missing(site, frames);
    if (m.total() == 0) return true;
    if (m.total() != lastTotal) {
      lastTotal = m.total();
      lastChange = Clock::now();
    } else if (Clock::now() - lastChange > stall) {
      return false;
    }
    std::this_thread::sleep_for(5ms);
  }
}

Clock::time_point LastOutput(const Site& site, const FrameReader& frames) {
  Clock::time_point t = frames.last();
  t = std::max(t, site.stub.counts().lastUpload);
  t = std::max(t, site.sinks.counts(kMainAppDataPort).lastMatching);
  t = std::max(t, site.sinks.counts(kStatusPort).lastMatching);
  t = std::max(t, site.sinks.counts(site.tailPort).lastMatching);
  return t;
}

void PrintMissing(const Ledger::Missing& m, const Ledger& ledger, const Site& site) {
  const auto c = site.stub.counts();
  std::printf("  outputs for %zu pings: frames missing %zu; uploads received %llu, missing %zu, extra %zu, "
              "bad %llu (over %llu connections, %llu other requests, %llu unreadable)\n",
              ledger.pings, m.frames, (unsigned long long)c.uploads, m.uploads, m.extraUploads,
              (unsigned long long)c.badUploads, (unsigned long long)c.connections,
              (unsigned long long)c.otherRequests, (unsigned long long)c.protocolErrors);
  const auto lines = site.sinks.counts(kMainAppDataPort), status = site.sinks.counts(kStatusPort),
             tails = site.sinks.counts(site.tailPort);
  std::printf("  side-scan lines missing %zu, extra %zu; status lines missing %zu, extra %zu; tails received %llu, "
              "missing %zu, extra %zu\n",
              m.lines, m.extraLines, m.status, m.extraStatus, (unsigned long long)tails.matching, m.tails,
              m.extraTails);
  const auto dropped = lines.dropped + status.dropped + tails.dropped;
  if (dropped > 0)
    std::printf("  the benchmark's own sockets dropped %llu datagrams (buffers full): its figures are not valid\n",
                (unsigned long long)dropped);
}

RunResult RunOnce(const Options& o, Recording& rec, const vhall_source::source_config& cfg,
                  const std::vector<int>& processCpus, const std::vector<int>& benchCpus, const std::string& label) {
  RunResult res;
  rec.rewind();
  std::printf("\n=== %s: %s; load average %s\n", label.c_str(), Executable(), LoadAverage().c_str());
  std::fflush(stdout);
  Site site(o, cfg, processCpus, benchCpus);
  Process& process = *site.process;
  if (!site.mainApp.received().wait_for(kReady, 20s)) {
    std::fprintf(stderr, "no READY from the process\n%s\n", process.err().c_str());
    return res;
  }
  netpeers::tcp_stream frameStream = ConnectFrames(process);
  netpeers::tcp_stream sounder = site.source.accept(10s);
  if (!frameStream.valid() || !sounder.valid()) {
    std::fprintf(stderr, "no frame client or no sounder connection\n");
    return res;
  }
  res.started = true;
  const pid_t pid = process.pid();
  SendTelegram("$VTQEL,1,QEL,C:\\qeldata\\raw\\BenchSurvey\\line_0001.all\n\r");
  site.mainApp.received().wait_for(kTrackTrig, 5s);
  if (!sounder.send_all(rec.preamble)) return res;
  FrameReader frames(frameStream);
  Ledger ledger;
  std::size_t next = 0;

  // Latency and CPU at the sounder's rate first.
  const double cpu0 = ProcessCpuSeconds(pid);
  const auto threads0 = ThreadCpuSeconds(pid);
  // In the default position mode the last ping of a phase waits for the fix
  // after it: the next ping's fix follows the phase (sent again with that
  // ping, a repeated fix changes nothing).
  auto releaseLast = [&] {
    if (o.interpolate) sounder.send_all(rec.fixBefore(next));
  };
  const Phase lat = Send(sounder, rec, next, o.latencyPings, 0, o.latencyRate, frames);
  releaseLast();
  ledger.add(lat);
  const bool latComplete = Drain(ledger, site, frames, 5s);
  const double cpu1 = ProcessCpuSeconds(pid);
  const auto threads1 = ThreadCpuSeconds(pid);
  const double latSeconds = std::chrono::duration<double>(Clock::now() - lat.start).count();
  std::vector<double> frameMs, frameReadMs, lineMs;
  const auto frameTimes = frames.times();
  const auto frameReadTimes = frames.readTimes();
  for (std::size_t i = 0; i < lat.sent; ++i) {
    if (i < frameTimes.size() && frameTimes[i] != Clock::time_point{}) {
      frameMs.push_back(std::chrono::duration<double, std::milli>(frameTimes[i] - lat.sentAt[i]).count());
      frameReadMs.push_back(std::chrono::duration<double, std::milli>(frameReadTimes[i] - lat.sentAt[i]).count());
    }
    const std::uint16_t counter = std::uint16_t((lat.first + i) & 0xFFFF);
    if (site.sinks.linesOf(counter) >= 2)
      lineMs.push_back(std::chrono::duration<double, std::milli>(site.sinks.lastLineOf(counter) - lat.sentAt[i]).count());
  }
  res.cpuPerPingUs = 1e6 * (cpu1 - cpu0) / double(std::max<std::size_t>(lat.sent, 1));
  res.frameP50 = Percentile(frameMs, 0.5);
  res.frameP99 = Percentile(frameMs, 0.99);
  res.lineP50 = Percentile(lineMs, 0.5);
  res.lineP99 = Percentile(lineMs, 0.99);
  std::printf("Latency at %g pings/s: %zu pings sent%s\n", o.latencyRate, lat.sent,
              latComplete ? "" : " (outputs MISSING, see below)");
  std::printf("  datagram in -> ping frame out:     %s   [target p99 < 2 ms: %s]\n", LatencyText(frameMs, 2).c_str(),
              res.frameP99 < 2.0 ? "met" : "MISSED");
  std::printf("  (the same, read by the client:      %s)\n", LatencyText(frameReadMs, 2).c_str());
  std::printf("  datagram in -> side-scan line out: %s   [target p99 < 5 ms: %s]\n", LatencyText(lineMs, 5).c_str(),
              res.lineP99 < 5.0 ? "met" : "MISSED");
  std::printf("  process CPU (all threads) %.0f us per ping: %s\n", res.cpuPerPingUs,
              ThreadShares(threads0, threads1, latSeconds, double(lat.sent), "ping").c_str());
  std::fflush(stdout);

  // Then throughput, stopped early when the process's memory passes the limit.
  const long rssBefore = ResidentKb(pid);
  const double cpuBefore = ProcessCpuSeconds(pid);
  const auto threadsBefore = ThreadCpuSeconds(pid);
  const double benchBefore = BenchCpuSeconds();
  RssSampler rss(pid);
  const Phase th = Send(sounder, rec, next, o.pings, o.seconds, o.rate, frames,
                        [&] { return rss.latestKb() > long(o.maxRssMb) * 1024; });
  releaseLast();
  ledger.add(th);
  const bool thComplete = Drain(ledger, site, frames, 10s);
  const auto end = LastOutput(site, frames);
  const double cpuAfter = ProcessCpuSeconds(pid);
  const auto threadsAfter = ThreadCpuSeconds(pid);
  const double benchAfter = BenchCpuSeconds();
  rss.stop();
  const std::vector<long> samples = rss.samples();
  const double seconds = std::chrono::duration<double>(end - th.start).count();
  const double sendSeconds = std::chrono::duration<double>(th.sendEnd - th.start).count();
  res.mrzPerS = double(th.sent * 2) / seconds;
  res.processCores = (cpuAfter - cpuBefore) / seconds;
  std::printf("\nThroughput at %s: %zu pings sent in %.2f s, every output in %.2f s%s\n",
              o.rate > 0 ? (std::to_string(int(o.rate)) + " pings/s").c_str() : "full speed", th.sent, sendSeconds,
              seconds, o.pings > 0 && th.sent < o.pings ? " (stopped at the memory limit)" : "");
  std::printf("  %.0f \"#MRZ\"/s of %zu soundings, %.0f pings/s, %.0f datagrams/s, %.0f MB/s in   [target 5000 "
              "\"#MRZ\"/s: %s]\n",
              res.mrzPerS, o.soundings, double(th.sent) / seconds, double(th.datagrams) / seconds,
              double(th.bytes) / seconds / 1e6, thComplete && res.mrzPerS >= 5000 ? "met" : "MISSED");
  std::printf("  process CPU %.2f cores: %s\n", res.processCores,
              ThreadShares(threadsBefore, threadsAfter, seconds, double(th.sent), "ping").c_str());
  const double benchCores = (benchAfter - benchBefore) / seconds;
  std::printf("  benchmark CPU %.2f cores of the %zu it runs on (stub %.1f s, UDP sinks %.1f s in all)%s\n",
              benchCores, benchCpus.size(), site.stub.cpuSeconds(), site.sinks.cpuSeconds(),
              !benchCpus.empty() && benchCores > 0.8 * double(benchCpus.size())
                  ? ": BUSY, the figure may be the benchmark's limit"
                  : "");
  {
    const auto before = threadsBefore.find("PAVR feed");
    const auto after = threadsAfter.find("PAVR feed");
    if (after != threadsAfter.end())
      res.feedShare = (after->second - (before == threadsBefore.end() ? 0 : before->second)) / seconds;
  }
  if (samples.size() >= 2) {
    const std::size_t half = samples.size() / 2;
    const double growth = double(samples.back() - samples[half]) / 1024.0;
    const double span = double(samples.size() - 1 - half) * 0.1;
    res.memoryFlat = growth / span < 1.0;
    std::printf("  resident memory: before %.1f MB, at half %.1f MB, end %.1f MB, peak %.1f MB; second half "
                "%+.1f MB (%+.1f MB/s): %s\n",
                double(rssBefore) / 1024, double(samples[half]) / 1024, double(samples.back()) / 1024,
                double(*std::max_element(samples.begin(), samples.end())) / 1024, growth, growth / span,
                res.memoryFlat ? "flat" : "GROWING");
  }
  res.peakRssMb = double(PeakResidentKb(pid)) / 1024;
  std::printf("  peak resident memory of the process (VmHWM): %.1f MB\n", res.peakRssMb);

  const auto missing = ledger.missing(site, frames);
  PrintMissing(missing, ledger, site);
  const auto droppedHere = site.sinks.counts(kMainAppDataPort).dropped + site.sinks.counts(kStatusPort).dropped +
                           site.sinks.counts(site.tailPort).dropped;

  // The shutdown waits for the feed (PAVR_SHUTDOWN_WAIT_MS, 5 s by default).
  const auto t0 = Clock::now();
  SendTelegram("$VTQEL,24,\n\r");
  const int exitCode = process.wait(60s);
  frames.stop();
  const std::string log = site.scene.log();
  const std::string prefix = "processing feed ended after ";
  const std::size_t at = log.find(prefix);
  const std::string fed =
      at == std::string::npos ? "?" : log.substr(at + prefix.size(), log.find(' ', at + prefix.size()) - at - prefix.size());
  const std::size_t sentDatagrams = 3 + lat.datagrams + th.datagrams;
  std::printf("Shutdown: exit code %d after %.2f s; the processing feed took %s of %zu datagrams sent; log: %zu "
              "warnings, %zu errors\n",
              exitCode, std::chrono::duration<double>(Clock::now() - t0).count(), fed.c_str(), sentDatagrams,
              Count(log, "WARN "), Count(log, "ERROR "));
  const std::string aheadPrefix = "positions projected ahead for ";
  const std::size_t ahead = log.find(aheadPrefix);
  if (ahead != std::string::npos) {
    const std::size_t from = ahead + aheadPrefix.size();
    std::printf("  %s\n", log.substr(ahead, log.find('\n', from) - ahead).c_str());
  }
  res.complete = latComplete && thComplete && missing.total() == 0 && frames.wrongCounters() == 0 &&
                 droppedHere == 0 && exitCode == 0;
  if (frames.wrongCounters() > 0) std::printf("  %zu frames with an unexpected ping counter\n", frames.wrongCounters());
  std::printf("Run %s: %s\n", label.c_str(),
              res.complete ? "every output delivered"
                           : "INCOMPLETE: outputs were missing or the process did not end cleanly; not a figure");
  std::fflush(stdout);
  return res;
}

struct Spread {
  double min = 0, median = 0, max = 0;
};
Spread SpreadOf(std::vector<double> v) {
  if (v.empty()) return {};
  std::sort(v.begin(), v.end());
  return {v.front(), v[v.size() / 2], v.back()};
}

// The figures of a set of runs come from those that delivered every output
// alone: a run that dropped work has no figure.
Spread SpreadOfComplete(const std::vector<RunResult>& runs, double RunResult::*field) {
  std::vector<double> v;
  for (const auto& r : runs)
    if (r.complete) v.push_back(r.*field);
  return SpreadOf(std::move(v));
}

void PrintSummary(const std::string& name, const std::vector<RunResult>& runs) {
  auto figure = [&](const char* what, double RunResult::*field, const char* unit) {
    const Spread s = SpreadOfComplete(runs, field);
    std::printf("  %-34s min %9.1f  median %9.1f  max %9.1f %s\n", what, s.min, s.median, s.max, unit);
  };
  std::size_t complete = 0;
  for (const auto& r : runs) complete += r.complete;
  std::printf("%s (%zu runs, %zu with every output delivered):\n", name.c_str(), runs.size(), complete);
  figure("\"#MRZ\"/s at full speed", &RunResult::mrzPerS, "");
  figure("CPU per ping at the latency rate", &RunResult::cpuPerPingUs, "us");
  figure("frame latency p99", &RunResult::frameP99, "ms");
  figure("side-scan line latency p99", &RunResult::lineP99, "ms");
  figure("process cores at full speed", &RunResult::processCores, "");
}

// One run in a child process of its own: each run starts from a fresh
// process-wide state (the projection instance, the survey fixture's
// settings), as the process under test does. The parent has no other thread
// when it forks.
RunResult RunInChild(const Options& o, Recording& rec, const vhall_source::source_config& cfg,
                     const std::vector<int>& processCpus, const std::vector<int>& benchCpus, const std::string& label) {
  RunResult res;
  int fds[2];
  if (::pipe(fds) != 0) return res;
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    RunResult r;
    try {
      r = RunOnce(o, rec, cfg, processCpus, benchCpus, label);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "pavr_replay_bench: %s\n", e.what());
    }
    std::fflush(stdout);
    std::fflush(stderr);
    const bool written = ::write(fds[1], &r, sizeof r) == ssize_t(sizeof r);
    ::_exit(written ? 0 : 1);
  }
  ::close(fds[1]);
  if (child < 0) {
    ::close(fds[0]);
    return res;
  }
  RunResult got;
  if (::read(fds[0], &got, sizeof got) == ssize_t(sizeof got)) res = got;
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  return res;
}

double MedianOf(const std::vector<RunResult>& runs, double RunResult::*field) {
  return SpreadOfComplete(runs, field).median;
}

int Usage() {
  std::fprintf(stderr,
               "usage: pavr_replay_bench [--soundings N] [--seconds S | --pings N] [--rate HZ]\n"
               "                         [--latency-pings N] [--latency-rate HZ] [--loop N] [--max-rss-mb MB]\n"
               "                         [--process-cpus LIST] [--bench-cpus LIST] [--stub-threads N]\n"
               "                         [--runs N] [--exe PATH] [--before PATH] [--interpolate]\n");
  return 2;
}

int Run(const Options& o) {
  // Processors: the benchmark's own and the process's, apart.
  std::vector<int> processCpus, benchCpus;
  const std::vector<int> allowed = AllowedCpus();
  if (!o.processCpus.empty() || !o.benchCpus.empty()) {
    const auto p = ParseCpus(o.processCpus.empty() ? CpuText(allowed) : o.processCpus);
    const auto b = ParseCpus(o.benchCpus.empty() ? CpuText(allowed) : o.benchCpus);
    if (!p || !b) return Usage();
    processCpus = *p;
    benchCpus = *b;
  } else if (allowed.size() >= 4) {
    const std::size_t bench = std::max<std::size_t>(2, allowed.size() / 4);
    processCpus.assign(allowed.begin(), allowed.end() - std::ptrdiff_t(bench));
    benchCpus.assign(allowed.end() - std::ptrdiff_t(bench), allowed.end());
  }
  for (int c : processCpus)
    if (std::find(benchCpus.begin(), benchCpus.end(), c) != benchCpus.end())
      std::printf("warning: processor %d is shared by the process and the benchmark\n", c);
  if (!PinTo(benchCpus)) std::printf("warning: the benchmark could not be kept to processors %s\n", CpuText(benchCpus).c_str());
  std::printf("Processors: the process on %s, the benchmark on %s\n",
              processCpus.empty() ? "any" : CpuText(processCpus).c_str(),
              benchCpus.empty() ? "any" : CpuText(benchCpus).c_str());

  vhall_source::source_config cfg;
  cfg.heads = vhall_source::head_mode::dual;
  cfg.soundings = o.soundings;
  cfg.rate_hz = 100;  // wire times of a sounder pinging at 100 Hz
  cfg.count = o.loop;
  std::printf("Recording %zu dual-head pings of %zu soundings per head ...\n", cfg.count, cfg.soundings);
  Recording rec(cfg);
  const RecordedPing& one = rec.pings.front();
  std::printf("  %zu datagrams per ping (%zu \"#MRZ\" partitions), %.0f kB per ping\n", one.datagrams,
              one.partitions, double(one.bytes.size()) / 1e3);

  const std::string after = o.exe.empty() ? Executable() : o.exe;
  const int runs = o.runs > 0 ? o.runs : (o.before.empty() ? 1 : 3);
  std::vector<RunResult> afterRuns, beforeRuns;
  for (int r = 1; r <= runs; ++r) {
    if (!o.before.empty()) {
      ::setenv("PAVRV2_EXE", o.before.c_str(), 1);
      beforeRuns.push_back(RunInChild(o, rec, cfg, processCpus, benchCpus, "before, run " + std::to_string(r)));
    }
    ::setenv("PAVRV2_EXE", after.c_str(), 1);
    afterRuns.push_back(RunInChild(o, rec, cfg, processCpus, benchCpus,
                                   (o.before.empty() ? "run " : "after, run ") + std::to_string(r)));
  }

  std::printf("\n=== Summary (load average now %s)\n", LoadAverage().c_str());
  if (!beforeRuns.empty()) {
    PrintSummary("before: " + o.before, beforeRuns);
    PrintSummary("after: " + after, afterRuns);
    const double thrBefore = MedianOf(beforeRuns, &RunResult::mrzPerS);
    const double cpuBefore = MedianOf(beforeRuns, &RunResult::cpuPerPingUs);
    if (thrBefore > 0 && cpuBefore > 0 && MedianOf(afterRuns, &RunResult::mrzPerS) > 0) {
      std::printf("Ratios of the medians, after / before: \"#MRZ\"/s %.2f, CPU per ping %.2f\n",
                  MedianOf(afterRuns, &RunResult::mrzPerS) / thrBefore,
                  MedianOf(afterRuns, &RunResult::cpuPerPingUs) / cpuBefore);
    } else {
      std::printf("Ratios of the medians: none (a side has no run with every output delivered)\n");
    }
  } else {
    PrintSummary("runs", afterRuns);
  }
  bool ok = true;
  for (const auto* set : {&beforeRuns, &afterRuns})
    for (const auto& r : *set) ok = ok && r.complete;
  if (!ok) std::printf("Some runs did not deliver every output: their figures are not figures.\n");
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string opt = argv[i];
    if (opt == "--interpolate") {
      o.interpolate = true;
      continue;
    }
    if (i + 1 >= argc) return Usage();
    const std::string text = argv[++i];
    if (opt == "--process-cpus") {
      o.processCpus = text;
      continue;
    }
    if (opt == "--bench-cpus") {
      o.benchCpus = text;
      continue;
    }
    // The process runs in a folder of its own: a path is made absolute here.
    if (opt == "--exe") {
      o.exe = std::filesystem::absolute(text).string();
      continue;
    }
    if (opt == "--before") {
      o.before = std::filesystem::absolute(text).string();
      continue;
    }
    const double v = std::atof(text.c_str());
    if (!(v > 0)) return Usage();
    if (opt == "--soundings" && v <= 1600)
      o.soundings = std::size_t(v);
    else if (opt == "--pings")
      o.pings = std::size_t(v);
    else if (opt == "--seconds")
      o.seconds = v;
    else if (opt == "--latency-pings")
      o.latencyPings = std::size_t(v);
    else if (opt == "--latency-rate")
      o.latencyRate = v;
    else if (opt == "--loop")
      o.loop = std::size_t(v);
    else if (opt == "--rate")
      o.rate = v;
    else if (opt == "--max-rss-mb")
      o.maxRssMb = std::size_t(v);
    else if (opt == "--stub-threads" && v <= 64)
      o.stubThreads = int(v);
    else if (opt == "--runs" && v <= 100)
      o.runs = int(v);
    else
      return Usage();
  }
  // The process uses the system's fixed ports: a network namespace of our own.
  if (!netpeers::in_private_netns()) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    return netpeers::exec_in_private_netns(argc, argv);
  }
  try {
    return Run(o);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "pavr_replay_bench: %s\n", e.what());
    return 1;
  }
}
