// upload_bench: the data distributor's depth-data uploads alone, against
// stand-in grid-engine gateways on 127.0.0.1:9091 (`netpeers http-stub`, a
// process of its own, so its CPU is not counted here). The bench thread plays
// the processing feed: it makes each ping's copy of a "#MRZ" of 1200
// soundings (as the distributor does for every datagram) and hands it to
// sendMessageMainApp(…, PROTOCOL_HTTP_POST), the feed's call. Every body
// carries its own number (in the header time), and the gateway counts each
// number it receives and those that come again.
//
//   upload_bench [--phase fast|slow|silent|burst|nofile|bigreply|idleclose|all] [--seconds S]
//                [--soundings N] [--fast-rate HZ] [--slow-rate HZ] [--slow-delay-ms MS]
//                [--silent-rate HZ]
//
//   fast:   a gateway that answers at once, --fast-rate uploads a second
//           (default 5000; 0: as fast as they go while what waits stays
//           below half its bound, 20000 uploads) for S seconds (default 60):
//           uploads delivered, repeats, uploads a second, CPU of the process
//           and of its gateway thread per upload, the feed's time per call,
//           resident memory at the start, the end and the most.
//   slow:   a gateway that answers each upload after --slow-delay-ms (500)
//           at --slow-rate (200, the "#MRZ" of the hardest sounder) for S
//           seconds: uploads delivered of those sent, repeats, connections,
//           resident memory.
//   silent: a gateway that reads and never answers, at --silent-rate (100)
//           for S seconds (at most 30): resident memory against the bound
//           on what waits (PAVR_UPLOAD_QUEUE_MB), uploads dropped.
//   burst:  a gateway with an accept queue of 5 (a small threaded server's
//           default) that answers at once; 240 single-head "#MRZ", then the
//           two heads of 60 dual-head pings, back to back: uploads received,
//           the time until the last was answered, and those still waiting
//           after the 5 s that a shutdown waits for them (given up).
//   nofile: a descriptor limit of what the process has open plus 30, a
//           gateway answering in 1 s, 40 uploads a second for 15 s, then
//           the 5 s a shutdown waits: uploads received of 600, and the log
//           lines that tell of "Too many open files".
//   bigreply: a gateway that answers every upload with a body of 3.9 MB
//           after 0.3 s, at 200 uploads a second for S seconds (at most
//           30): the most resident memory above the start.
//   idleclose: a gateway that closes connections idle for 150 ms after its
//           reply; uploads in bursts of 20 every 100 ms (200 a second) for
//           S seconds: connections opened a second, uploads received once.
// A phase fails (exit 1) when an upload that was not dropped (or given up)
// is missing or any arrives twice. Runs itself in a private network namespace. Build in
// Release (-DPAVR_BUILD_BENCHMARKS=ON).

#include "vuzoZER_RT/distributor/DataDistributor.h"

#include <SurveyDb/GetToken.h>
#include <SurveyDbFixture.h>
#include <netpeers/test_support.h>
#include <vhall/le_bytes.h>
#include <vhall_writer/vhall_writer.h>

#include <QCoreApplication>

#include <log4cplus/appender.h>
#include <log4cplus/initializer.h>
#include <log4cplus/logger.h>
#include <log4cplus/spi/loggingevent.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::uint16_t kMainAppPort = 26035;
constexpr int kSeqOffset = 12;  // the header's time seconds: the body's number

struct Options {
  std::string phase = "all";
  double seconds = 60;
  std::size_t soundings = 1200;
  double fastRate = 5000;
  double slowRate = 200;
  int slowDelayMs = 500;
  double silentRate = 100;
};

// A `netpeers http-stub` on the gateway's port.
class Gateway {
 public:
  explicit Gateway(const std::vector<std::string>& options) {
    std::vector<std::string> args = {NETPEERS_TOOL, "http-stub", "--port", "9091",
                                     "--seq-offset", std::to_string(kSeqOffset)};
    args.insert(args.end(), options.begin(), options.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    m_pid = ::fork();
    if (m_pid == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    m_in = in[1];
    m_out = out[0];
    if (readLine(10000).rfind("port ", 0) != 0) throw std::runtime_error("the gateway stand-in did not start");
  }
  ~Gateway() {
    if (m_in >= 0) ::close(m_in);
    if (m_pid > 0) {
      ::kill(m_pid, SIGTERM);
      ::waitpid(m_pid, nullptr, 0);
    }
    ::close(m_out);
  }
  // Ends the stand-in and reads its counts.
  std::map<std::string, long long> finish() {
    ::close(m_in);
    m_in = -1;
    std::istringstream line(readLine(20000));
    std::map<std::string, long long> counts;
    std::string key;
    long long value;
    while (line >> key >> value) counts[key] = value;
    ::waitpid(m_pid, nullptr, 0);
    m_pid = -1;
    return counts;
  }

 private:
  std::string readLine(int timeoutMs) {
    std::string line;
    const auto until = Clock::now() + std::chrono::milliseconds(timeoutMs);
    char c;
    while (Clock::now() < until) {
      pollfd p{m_out, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      if (::read(m_out, &c, 1) != 1) break;
      if (c == '\n') return line;
      line += c;
    }
    return line;
  }
  pid_t m_pid = -1;
  int m_in = -1;
  int m_out = -1;
};

double cpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// CPU seconds of this process's threads whose name begins with the text.
double threadCpuSeconds(const std::string& name) {
  double total = 0;
  DIR* dir = ::opendir("/proc/self/task");
  if (dir == nullptr) return 0;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream stat(std::string("/proc/self/task/") + e->d_name + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto open = text.find('('), close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    if (text.compare(open + 1, name.size(), name) != 0) continue;
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
      if (i == 14) utime = std::atoll(field.c_str());
      if (i == 15) stime = std::atoll(field.c_str());
    }
    total += static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }
  ::closedir(dir);
  return total;
}

double rssMb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
  return 0;
}

struct Run {
  std::size_t sent = 0;
  double seconds = 0;      // from the first call to the last upload ended
  double feedSeconds = 0;  // inside the feed's calls
  double cpu = 0;
  double gatewayCpu = 0;
  double rssStart = 0, rssEnd = 0, rssMax = 0;
  bool ended = false;  // nothing left waiting at the end
};

// Waits up to `drain` for the uploads to end, keeping the most resident
// memory; the run's time from `start`.
void waitForUploads(const CDataDistributor& d, Run& run, Clock::time_point start, std::chrono::seconds drain) {
  const auto until = Clock::now() + drain;
  while (d.uploadsInFlight() > 0 && Clock::now() < until) {
    run.rssMax = std::max(run.rssMax, rssMb());
    std::this_thread::sleep_for(1ms);
  }
  run.ended = d.uploadsInFlight() == 0;
  run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
}

// Feeds `count` uploads at `rate` a second (0: as fast as they go), then
// waits up to `drain` for the last to end.
Run feed(CDataDistributor& d, const std::string& mrz, std::size_t count, double rate, std::chrono::seconds drain) {
  Run run;
  run.rssStart = run.rssMax = rssMb();
  const double cpu0 = cpuSeconds();
  const double gw0 = threadCpuSeconds("pavr-gateway");
  const auto start = Clock::now();
  auto nextSample = start;
  for (std::size_t i = 0; i < count; ++i) {
    if (rate > 0) {
      std::this_thread::sleep_until(
          start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(double(i) / rate)));
    } else {
      // As fast as they go, but never past half the bound: what is measured
      // is what the gateway thread delivers, not what the bound drops.
      while (d.uploadBytesWaiting() > d.uploadByteBound() / 2) std::this_thread::sleep_for(100us);
    }
    // The ping's own copy, as the distributor makes it of every datagram.
    QByteArray ping(mrz.data(), static_cast<int>(mrz.size()));
    vhall::le::put_u32(ping.data() + kSeqOffset, static_cast<std::uint32_t>(i));
    const auto t0 = Clock::now();
    d.sendMessageMainApp(std::move(ping), CDataDistributor::PROTOCOL_HTTP_POST);
    run.feedSeconds += std::chrono::duration<double>(Clock::now() - t0).count();
    ++run.sent;
    if (Clock::now() >= nextSample) {
      run.rssMax = std::max(run.rssMax, rssMb());
      nextSample += 100ms;
    }
  }
  waitForUploads(d, run, start, drain);
  run.cpu = cpuSeconds() - cpu0;
  run.gatewayCpu = threadCpuSeconds("pavr-gateway") - gw0;
  run.rssEnd = rssMb();
  run.rssMax = std::max(run.rssMax, run.rssEnd);
  return run;
}

// Counts the log lines (log4cplus, and Qt messages) that hold a text.
class LinesWith : public log4cplus::Appender {
 public:
  explicit LinesWith(std::string text) : m_text(std::move(text)) {}
  ~LinesWith() override { destructorImpl(); }
  void close() override {}
  long count() const { return m_count.load() + s_qt.load(); }
  static void watchQt(const std::string& text) {
    s_qtText = text;
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString& m) {
      if (m.toStdString().find(s_qtText) != std::string::npos) ++s_qt;
    });
  }

 protected:
  void append(const log4cplus::spi::InternalLoggingEvent& event) override {
    if (event.getMessage().find(m_text) != std::string::npos) ++m_count;
  }

 private:
  const std::string m_text;
  std::atomic<long> m_count{0};
  static inline std::string s_qtText;
  static inline std::atomic<long> s_qt{0};
};

std::unique_ptr<CDataDistributor> distributor() {
  auto d = std::make_unique<CDataDistributor>(nullptr);
  d->init(0, QStringLiteral("127.0.0.1"), kMainAppPort, QStringLiteral("127.0.0.1"), 4811, 4810,
          QStringLiteral("BenchMission"));
  return d;
}

bool fastPhase(const Options& o, const std::string& mrz) {
  Gateway gateway({});
  auto d = distributor();
  const std::size_t count = static_cast<std::size_t>(o.fastRate > 0 ? o.fastRate * o.seconds : 20000);
  const Run r = feed(*d, mrz, count, o.fastRate, 30s);
  d.reset();
  auto got = gateway.finish();
  std::printf("fast gateway, %s: %zu uploads of %zu bytes sent, %lld delivered, %lld repeated, all ended: %s\n",
              o.fastRate > 0 ? (std::to_string(static_cast<int>(o.fastRate)) + " a second").c_str() : "full speed",
              r.sent, mrz.size(), got["unique"], got["repeated"], r.ended ? "yes" : "no");
  std::printf("  %.0f uploads/s (%.0f MB/s) over %.1f s\n", double(r.sent) / r.seconds,
              double(r.sent) * double(mrz.size()) / r.seconds / 1e6, r.seconds);
  std::printf("  CPU per upload: process %.1f us (gateway thread %.1f us); feed call %.2f us\n",
              r.cpu / double(r.sent) * 1e6, r.gatewayCpu / double(r.sent) * 1e6, r.feedSeconds / double(r.sent) * 1e6);
  std::printf("  CPU of the process: %.0f %% of one core (gateway thread %.0f %%)\n", 100.0 * r.cpu / r.seconds,
              100.0 * r.gatewayCpu / r.seconds);
  std::printf("  resident memory: %.0f MB at the start, %.0f MB at the end, %.0f MB at most\n", r.rssStart, r.rssEnd,
              r.rssMax);
  std::printf("  the gateway stand-in: %lld connections, %.0f %% of one core\n", got["connections"],
              0.1 * double(got["cpu_ms"]) / r.seconds);
  return r.ended && got["unique"] == static_cast<long long>(r.sent) && got["repeated"] == 0;
}

bool slowPhase(const Options& o, const std::string& mrz) {
  Gateway gateway({"--delay-ms", std::to_string(o.slowDelayMs)});
  auto d = distributor();
  const std::size_t count = static_cast<std::size_t>(o.slowRate * o.seconds);
  const Run r = feed(*d, mrz, count, o.slowRate, 30s);
  d.reset();
  auto got = gateway.finish();
  std::printf("gateway answering after %d ms, %.0f uploads a second for %.0f s: %lld of %zu delivered, %lld repeated\n",
              o.slowDelayMs, o.slowRate, o.seconds, got["unique"], r.sent, got["repeated"]);
  std::printf("  resident memory: %.0f MB at the start, %.0f MB at the end, %.0f MB at most; the gateway stand-in: %lld "
              "connections\n",
              r.rssStart, r.rssEnd, r.rssMax, got["connections"]);
  return r.ended && got["unique"] == static_cast<long long>(r.sent) && got["repeated"] == 0;
}

bool silentPhase(const Options& o, const std::string& mrz) {
  Gateway gateway({"--mode", "hold"});
  auto d = distributor();
  const double seconds = std::min(o.seconds, 30.0);
  const std::size_t count = static_cast<std::size_t>(o.silentRate * seconds);
  const Run r = feed(*d, mrz, count, o.silentRate, 0s);
  const std::size_t bound = d->uploadByteBound();
  const std::size_t waiting = d->uploadBytesWaiting();
  const int held = d->uploadsInFlight();
  d.reset();
  auto got = gateway.finish();
  std::printf("silent gateway, %.0f uploads a second for %.0f s: %d held (%.0f MB, bound %.0f MB), %zu dropped, "
              "%lld received, %lld repeated\n",
              o.silentRate, seconds, held, double(waiting) / (1 << 20), double(bound) / (1 << 20),
              r.sent - static_cast<std::size_t>(held), got["unique"], got["repeated"]);
  std::printf("  resident memory: %.0f MB at the start, %.0f MB at most (%.0f MB above the start)\n", r.rssStart,
              r.rssMax, r.rssMax - r.rssStart);
  return waiting <= bound && r.rssMax - r.rssStart <= double(bound) / (1 << 20) + 64 && got["repeated"] == 0;
}

// Hands the uploads over back to back, then waits up to `drain`.
Run feedAll(CDataDistributor& d, const std::vector<std::string>& datagrams, std::chrono::seconds drain) {
  Run run;
  run.rssStart = run.rssMax = rssMb();
  const auto start = Clock::now();
  for (std::size_t i = 0; i < datagrams.size(); ++i) {
    QByteArray ping(datagrams[i].data(), static_cast<int>(datagrams[i].size()));
    vhall::le::put_u32(ping.data() + kSeqOffset, static_cast<std::uint32_t>(i));
    d.sendMessageMainApp(std::move(ping), CDataDistributor::PROTOCOL_HTTP_POST);
    ++run.sent;
  }
  waitForUploads(d, run, start, drain);
  run.rssEnd = rssMb();
  return run;
}

bool burstPhase(const Options& o) {
  std::vector<std::string> datagrams;
  vhall_writer::synthetic_ping ping;
  ping.num_soundings = o.soundings;
  for (int i = 0; i < 240; ++i) {
    ping.ping_counter = static_cast<std::uint16_t>(i);
    datagrams.push_back(vhall_writer::write_mrz(vhall_writer::synthetic_mrz(ping)));
  }
  ping.num_rx_transducers = 2;
  for (int i = 240; i < 300; ++i) {
    ping.ping_counter = static_cast<std::uint16_t>(i);
    for (const auto& head : vhall_writer::synthetic_dual_head(ping)) datagrams.push_back(vhall_writer::write_mrz(head));
  }
  Gateway gateway({"--backlog", "5"});
  auto d = distributor();
  const Run r = feedAll(*d, datagrams, 5s);
  const int givenUp = d->uploadsInFlight();
  d.reset();
  auto got = gateway.finish();
  std::printf("burst of %zu uploads to a gateway with an accept queue of 5: %lld received, %lld repeated, %s after "
              "%.2f s, %d given up after 5 s; the gateway stand-in: %lld connections\n",
              r.sent, got["unique"], got["repeated"], r.ended ? "the last answered" : "still waiting", r.seconds,
              givenUp, got["connections"]);
  return r.ended && got["unique"] == static_cast<long long>(r.sent) && got["repeated"] == 0;
}

bool nofilePhase(const std::string& mrz) {
  Gateway gateway({"--delay-ms", "1000"});
  rlimit before{};
  ::getrlimit(RLIMIT_NOFILE, &before);
  rlimit limit = before;
  const int open = netpeers::open_descriptors();
  limit.rlim_cur = static_cast<rlim_t>(open + 30);
  ::setrlimit(RLIMIT_NOFILE, &limit);
  LinesWith::watchQt("Too many open files");
  log4cplus::SharedAppenderPtr lines(new LinesWith("Too many open files"));
  log4cplus::Logger::getRoot().addAppender(lines);
  auto d = distributor();
  const Run r = feed(*d, mrz, 600, 40, 5s);
  const int givenUp = d->uploadsInFlight();
  d.reset();
  log4cplus::Logger::getRoot().removeAppender(lines);
  qInstallMessageHandler(nullptr);
  ::setrlimit(RLIMIT_NOFILE, &before);
  auto got = gateway.finish();
  const long tooMany = static_cast<LinesWith&>(*lines).count();
  std::printf("descriptor limit %d (%d open + 30), a gateway answering in 1 s, 40 uploads a second for 15 s, then "
              "5 s: %lld of %zu received, %lld repeated, %d given up; log lines with \"Too many open files\": %ld; "
              "the gateway stand-in: %lld connections\n",
              open + 30, open, got["unique"], r.sent, got["repeated"], givenUp, tooMany, got["connections"]);
  return got["repeated"] == 0 && got["unique"] + givenUp >= static_cast<long long>(r.sent) && tooMany == 0;
}

bool bigReplyPhase(const Options& o, const std::string& mrz) {
  Gateway gateway({"--delay-ms", "300", "--body-bytes", "3900000"});
  auto d = distributor();
  const double seconds = std::min(o.seconds, 30.0);
  const Run r = feed(*d, mrz, static_cast<std::size_t>(200 * seconds), 200, 30s);
  d.reset();
  auto got = gateway.finish();
  std::printf("a gateway answering every upload with 3.9 MB after 0.3 s, 200 uploads a second for %.0f s: %lld of "
              "%zu received, %lld repeated\n",
              seconds, got["unique"], r.sent, got["repeated"]);
  std::printf("  resident memory: %.0f MB at the start, %.0f MB at most (%.0f MB above the start), %.0f MB at the "
              "end\n",
              r.rssStart, r.rssMax, r.rssMax - r.rssStart, r.rssEnd);
  return r.ended && got["unique"] == static_cast<long long>(r.sent) && got["repeated"] == 0;
}

bool idleClosePhase(const Options& o, const std::string& mrz) {
  Gateway gateway({"--idle-close-ms", "150"});
  auto d = distributor();
  const std::size_t bursts = static_cast<std::size_t>(o.seconds * 10);
  const auto start = Clock::now();
  std::size_t sent = 0;
  for (std::size_t b = 0; b < bursts; ++b) {
    std::this_thread::sleep_until(start + b * 100ms);
    for (int i = 0; i < 20; ++i, ++sent) {
      QByteArray ping(mrz.data(), static_cast<int>(mrz.size()));
      vhall::le::put_u32(ping.data() + kSeqOffset, static_cast<std::uint32_t>(sent));
      d->sendMessageMainApp(std::move(ping), CDataDistributor::PROTOCOL_HTTP_POST);
    }
  }
  const auto until = Clock::now() + 30s;
  while (d->uploadsInFlight() > 0 && Clock::now() < until) std::this_thread::sleep_for(1ms);
  const bool ended = d->uploadsInFlight() == 0;
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  d.reset();
  auto got = gateway.finish();
  std::printf("a gateway closing connections idle for 150 ms, bursts of 20 uploads every 100 ms for %.0f s: %lld of "
              "%zu received, %lld repeated; %lld connections, %.1f a second\n",
              o.seconds, got["unique"], sent, got["repeated"], got["connections"],
              double(got["connections"]) / elapsed);
  return ended && got["unique"] == static_cast<long long>(sent) && got["repeated"] == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (!netpeers::in_private_netns()) return netpeers::exec_in_private_netns(argc, argv);
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i], v = argv[i + 1];
    if (k == "--phase") o.phase = v;
    else if (k == "--seconds") o.seconds = std::atof(v.c_str());
    else if (k == "--soundings") o.soundings = std::strtoul(v.c_str(), nullptr, 10);
    else if (k == "--fast-rate") o.fastRate = std::atof(v.c_str());
    else if (k == "--slow-rate") o.slowRate = std::atof(v.c_str());
    else if (k == "--slow-delay-ms") o.slowDelayMs = std::atoi(v.c_str());
    else if (k == "--silent-rate") o.silentRate = std::atof(v.c_str());
    else {
      std::fprintf(stderr, "upload_bench: unknown option %s\n", k.c_str());
      return 2;
    }
  }
  log4cplus::Initializer logging;
  QCoreApplication app(argc, argv);
  surveydb_fixture::SurveyDb survey;
  survey.addToken("BINARY_XYZ_DIST", 0);
  CGetToken tokens;
  CDataDistributor::setTokenStore(&tokens);
  // Alerts would go to the survey system's ports: none are raised (the stand-ins answer nothing).

  vhall_writer::synthetic_ping ping;
  ping.num_soundings = o.soundings;
  const std::string mrz = vhall_writer::write_mrz(vhall_writer::synthetic_mrz(ping));

  bool ok = true;
  if (o.phase == "fast" || o.phase == "all") ok = fastPhase(o, mrz) && ok;
  if (o.phase == "slow" || o.phase == "all") ok = slowPhase(o, mrz) && ok;
  if (o.phase == "silent" || o.phase == "all") ok = silentPhase(o, mrz) && ok;
  if (o.phase == "burst" || o.phase == "all") ok = burstPhase(o) && ok;
  if (o.phase == "nofile" || o.phase == "all") ok = nofilePhase(mrz) && ok;
  if (o.phase == "bigreply" || o.phase == "all") ok = bigReplyPhase(o, mrz) && ok;
  if (o.phase == "idleclose" || o.phase == "all") ok = idleClosePhase(o, mrz) && ok;
  CDataDistributor::setTokenStore(nullptr);
  std::printf("%s\n", ok ? "every upload delivered once" : "FAILED: uploads missing or repeated");
  return ok ? 0 : 1;
}
