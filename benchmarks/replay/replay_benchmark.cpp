// pavr_replay_bench: the whole process under load. The built PAVRv2 runs with
// its survey set-up and peers (as in the demo), a line started; a recorded-like
// sequence of dual-head pings, each head's "#MRZ" in partitions, is streamed
// into it from the TCP source on the sounder's port, and the ping frames are
// read back on 127.0.0.1:25123.
//
//   pavr_replay_bench [--soundings N] [--pings N] [--rate HZ] [--max-rss-mb MB]
//                     [--latency-pings N] [--latency-rate HZ] [--loop N]
//
//   latency:    --latency-pings pings (default 1000) at --latency-rate
//               (default 100 Hz): time from the last datagram of a ping sent
//               to its frame received, p50/p90/p99/max;
//   throughput: --pings pings (default 20000) at full speed (or at --rate):
//               datagrams, "#MRZ" and pings per second from the first byte
//               sent to the last frame received; CPU of the process and of
//               its I/O and feed threads; resident memory every 100 ms (the
//               phase stops early when it passes --max-rss-mb, default 2000),
//               flat or growing over the second half; peak resident memory.
// Then the shutdown telegram, and how many datagrams the processing feed took.
// Soundings per head default to 1200. The recording (--loop pings, default
// 250) is replayed in a loop; each loop moves the wire times and ping counters
// on, so the stream stays continuous in time (the positions start over).
// Runs itself in a private network namespace. Build in Release
// (-DPAVR_BUILD_BENCHMARKS=ON).

#include "process_harness/process_harness.h"

#include "../common/recording_loop.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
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
  std::size_t pings = 20000;
  std::size_t latencyPings = 1000;
  double latencyRate = 100;
  std::size_t loop = 250;
  double rate = 0;  // of the throughput phase; 0: full speed
  std::size_t maxRssMb = 2000;
};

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
  }
  // Moves every ping one loop on: wire times by the loop's duration, ping counters by its length.
  void nextLoop() {
    const std::int64_t ns = std::int64_t(double(m_cfg.count) / m_cfg.rate_hz * 1e9);
    for (RecordedPing& p : pings) {
      for (std::size_t at : p.starts) moveOneLoopOn(&p.bytes[at], ns, std::uint16_t(m_cfg.count));
    }
  }
  std::string preamble;
  std::vector<RecordedPing> pings;

 private:
  vhall_source::source_config m_cfg;
};

// ---------------------------------------------------------------------------

// The ping counter of a frame: field 2 (varint) of the ping message.
bool FramePingCounter(const std::string& frame, std::uint32_t& counter) {
  std::size_t i = 0;
  auto varint = [&](std::uint64_t& v) {
    v = 0;
    for (int shift = 0; i < frame.size() && shift < 64; shift += 7) {
      const unsigned char b = static_cast<unsigned char>(frame[i++]);
      v |= std::uint64_t(b & 0x7F) << shift;
      if ((b & 0x80) == 0) return true;
    }
    return false;
  };
  while (i < frame.size()) {
    std::uint64_t key = 0, v = 0;
    if (!varint(key)) return false;
    const unsigned wire = unsigned(key & 7);
    if (key >> 3 == 2 && wire == 0) {
      if (!varint(v)) return false;
      counter = std::uint32_t(v);
      return true;
    }
    if (wire == 0) {
      if (!varint(v)) return false;
    } else if (wire == 2) {
      if (!varint(v) || v > frame.size() - i) return false;
      i += std::size_t(v);
    } else if (wire == 1) {
      i += 8;
    } else if (wire == 5) {
      i += 4;
    } else {
      return false;
    }
  }
  return false;
}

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

double ProcessCpuSeconds(pid_t pid) { return StatCpuSeconds("/proc/" + std::to_string(pid) + "/stat"); }

// CPU seconds of the process's threads by name (the I/O thread "PAVR io",
// the processing feed "PAVR feed"; the rest under their own names).
std::map<std::string, double> ThreadCpuSeconds(pid_t pid) {
  std::map<std::string, double> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task/")) {
    std::string name;
    const double seconds = StatCpuSeconds(entry.path() / "stat", &name);
    out[name] += seconds;
  }
  return out;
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

struct PhaseResult {
  std::size_t sent = 0, received = 0, wrongCounter = 0;
  std::size_t datagrams = 0, partitions = 0, bytes = 0;
  Clock::time_point start, end;  // first send, last frame
  std::vector<double> latencyMs;
};

// Sends `n` pings from the recording (at `rate`, 0: full speed) and reads
// their frames; stops sending early when `stop` says so.
PhaseResult RunPhase(netpeers::tcp_stream& sounder, netpeers::tcp_stream& frames, Recording& rec,
                     std::size_t& next, std::size_t n, double rate,
                     const std::function<bool()>& stop = [] { return false; }) {
  PhaseResult r;
  std::vector<Clock::time_point> sentAt(n), receivedAt(n);
  const std::size_t first = next;
  std::atomic<std::size_t> sent{n};
  std::thread reader([&] {
    for (std::size_t i = 0; i < sent.load(); ++i) {
      const std::string head = frames.read_exact(4, 10s);
      if (head.size() < 4) return;
      std::uint32_t size = 0;
      std::memcpy(&size, head.data(), 4);
      const std::string body = frames.read_exact(size, 10s);
      if (body.size() < size) return;
      receivedAt[i] = Clock::now();
      std::uint32_t counter = 0;
      if (!FramePingCounter(body, counter) || counter != std::uint32_t((first + i + 1) & 0xFFFF)) ++r.wrongCounter;
      ++r.received;
    }
  });
  r.start = Clock::now();
  for (std::size_t i = 0; i < n && !stop(); ++i, ++next) {
    if (next > 0 && next % rec.pings.size() == 0) rec.nextLoop();
    if (rate > 0) std::this_thread::sleep_until(r.start + std::chrono::duration_cast<Clock::duration>(
                                                              std::chrono::duration<double>(double(i) / rate)));
    const RecordedPing& p = rec.pings[next % rec.pings.size()];
    if (!sounder.send_all(p.bytes)) break;
    sentAt[i] = Clock::now();
    ++r.sent;
    r.datagrams += p.datagrams;
    r.partitions += p.partitions;
    r.bytes += p.bytes.size();
  }
  sent = r.sent;
  reader.join();
  r.end = r.received > 0 ? receivedAt[r.received - 1] : Clock::now();
  for (std::size_t i = 0; i < r.received; ++i)
    r.latencyMs.push_back(std::chrono::duration<double, std::milli>(receivedAt[i] - sentAt[i]).count());
  return r;
}

double Percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, std::size_t(q * double(v.size() - 1) + 0.5))];
}

int Usage() {
  std::fprintf(stderr, "usage: pavr_replay_bench [--soundings N] [--pings N] [--rate HZ] [--max-rss-mb MB]\n"
                       "                         [--latency-pings N] [--latency-rate HZ] [--loop N]\n");
  return 2;
}

int Run(const Options& o) {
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

  Installation site("BenchSurvey", "INFO", cfg);
  Scene& scene = site.scene;
  const netpeers::recorder& mainApp = site.mainApp.received();
  Process process(scene);
  if (!mainApp.wait_for(kReady, 20s)) {
    std::fprintf(stderr, "no READY from the process\n%s\n", process.err().c_str());
    return 1;
  }
  netpeers::tcp_stream frames = ConnectFrames(process);
  netpeers::tcp_stream sounder = site.source.accept(10s);
  if (!frames.valid() || !sounder.valid()) {
    std::fprintf(stderr, "no frame client or no sounder connection\n");
    return 1;
  }
  const pid_t pid = process.pid();
  std::printf("  PAVRv2 running, pid %d; start of line\n", int(pid));
  std::fflush(stdout);
  SendTelegram("$VTQEL,1,QEL,C:\\qeldata\\raw\\BenchSurvey\\line_0001.all\n\r");
  mainApp.wait_for(kTrackTrig, 5s);
  if (!sounder.send_all(rec.preamble)) return 1;
  std::size_t next = 0;
  bool ok = true;

  // Latency at the sounder's rate first.
  const PhaseResult lat = RunPhase(sounder, frames, rec, next, o.latencyPings, o.latencyRate);
  const double p99 = Percentile(lat.latencyMs, 0.99);
  std::printf("\nLatency at %g pings/s: %zu pings sent, %zu frames (%zu with an unexpected counter)\n",
              o.latencyRate, lat.sent, lat.received, lat.wrongCounter);
  std::printf("  last datagram sent -> frame received: p50 %.3f ms, p90 %.3f ms, p99 %.3f ms, max %.3f ms; "
              "%zu over 2 ms   [target p99 < 2 ms: %s]\n",
              Percentile(lat.latencyMs, 0.5), Percentile(lat.latencyMs, 0.9), p99, Percentile(lat.latencyMs, 1.0),
              std::size_t(std::count_if(lat.latencyMs.begin(), lat.latencyMs.end(), [](double v) { return v > 2; })),
              p99 < 2.0 ? "met" : "MISSED");
  ok = ok && lat.received == lat.sent && lat.wrongCounter == 0;

  // Then throughput, stopped early when the process's memory passes the limit.
  const long rssBefore = ResidentKb(pid);
  const double cpuBefore = ProcessCpuSeconds(pid);
  const auto threadsBefore = ThreadCpuSeconds(pid);
  RssSampler rss(pid);
  const PhaseResult th = RunPhase(sounder, frames, rec, next, o.pings, o.rate,
                                  [&] { return rss.latestKb() > long(o.maxRssMb) * 1024; });
  const double cpuAfter = ProcessCpuSeconds(pid);
  auto threadsAfter = ThreadCpuSeconds(pid);
  std::this_thread::sleep_for(1s);  // the last samples, while the feed works on
  rss.stop();
  const std::vector<long> samples = rss.samples();
  const double seconds = std::chrono::duration<double>(th.end - th.start).count();
  const double mrzPerS = double(th.sent * 2) / seconds;
  std::printf("\nThroughput at %s: %zu pings sent, %zu frames (%zu with an unexpected counter) in %.2f s%s\n",
              o.rate > 0 ? (std::to_string(int(o.rate)) + " pings/s").c_str() : "full speed", th.sent, th.received,
              th.wrongCounter, seconds, th.sent < o.pings ? " (stopped at the memory limit)" : "");
  std::printf("  %.0f datagrams/s (%.0f partitions/s), %.0f \"#MRZ\"/s, %.0f pings/s, %.0f MB/s in, frames %.0f/s"
              "   [target 5000 \"#MRZ\"/s: %s]\n",
              double(th.datagrams) / seconds, double(th.partitions) / seconds, mrzPerS, double(th.sent) / seconds,
              double(th.bytes) / seconds / 1e6, double(th.received) / seconds, mrzPerS >= 5000 ? "met" : "MISSED");
  std::printf("  process CPU %.2f cores", (cpuAfter - cpuBefore) / seconds);
  for (const char* name : {"PAVR io", "PAVR feed"}) {
    const auto before = threadsBefore.find(name);
    const double used = threadsAfter[name] - (before == threadsBefore.end() ? 0.0 : before->second);
    std::printf("; %s %.0f%% (%.0f us CPU per ping)", name, 100 * used / seconds, 1e6 * used / double(th.sent));
  }
  std::printf("\n");
  ok = ok && th.received == th.sent && th.wrongCounter == 0;
  if (samples.size() >= 2) {
    const std::size_t half = samples.size() / 2;
    const double growth = double(samples.back() - samples[half]) / 1024.0;
    const double span = double(samples.size() - 1 - half) * 0.1;
    std::printf("  resident memory: before %.1f MB, at half %.1f MB, end %.1f MB, peak %.1f MB; second half "
                "%+.1f MB (%+.1f MB/s): %s\n",
                double(rssBefore) / 1024, double(samples[half]) / 1024, double(samples.back()) / 1024,
                double(*std::max_element(samples.begin(), samples.end())) / 1024, growth, growth / span,
                growth / span < 1.0 ? "flat" : "GROWING");
  }
  std::printf("  peak resident memory of the process (VmHWM): %.1f MB\n", double(PeakResidentKb(pid)) / 1024);

  // The shutdown waits for the feed (PAVR_SHUTDOWN_WAIT_MS, 5 s by default).
  const auto t0 = Clock::now();
  SendTelegram("$VTQEL,24,\n\r");
  const int exitCode = process.wait(60s);
  const std::string log = scene.log();
  const std::string prefix = "processing feed ended after ";
  const std::size_t at = log.find(prefix);
  const std::string fed =
      at == std::string::npos ? "?" : log.substr(at + prefix.size(), log.find(' ', at + prefix.size()) - at - prefix.size());
  const std::size_t sentDatagrams = 3 + lat.datagrams + th.datagrams;
  std::printf("\nShutdown: exit code %d after %.2f s; the processing feed took %s of %zu datagrams sent\n", exitCode,
              std::chrono::duration<double>(Clock::now() - t0).count(), fed.c_str(), sentDatagrams);
  std::printf("  log: %zu warnings, %zu errors\n", Count(log, "WARN "), Count(log, "ERROR "));
  return ok && exitCode == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string opt = argv[i];
    if (i + 1 >= argc) return Usage();
    const double v = std::atof(argv[++i]);
    if (!(v > 0)) return Usage();
    if (opt == "--soundings" && v <= 1600)
      o.soundings = std::size_t(v);
    else if (opt == "--pings")
      o.pings = std::size_t(v);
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
