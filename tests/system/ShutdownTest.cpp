// Black-box checks of the process's ends: the ordered shutdown (telegram 24,
// SIGTERM, SIGINT) with a backlog in the feed, the track trigger that follows
// the files it announces, and the warnings about telegrams from senders that
// are not allowed (escaped, and counted rather than repeated).

#include "SystemTest.h"

#include "Platform/Paths.h"

#include "netpeers/http_capture.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <regex>
#include <sstream>
#include <set>
#include <thread>

using namespace std::chrono_literals;
using namespace process_harness;

namespace {

const std::string kApi = "/v1/qelgridengine/api/";
const std::string kDepthData = "POST " + kApi + "gridbuilder/depthdata?misson_id=DemoSurvey";
const std::string kSignoff = "DELETE " + kApi + "client/signoff?misson_id=DemoSurvey";

bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Holds one thread of another process still while the rest of the process
// runs on (ptrace: seized, then stopped; released by detaching). The thread
// is taken only while it sleeps in a futex wait, that is waiting for work,
// not in the middle of it. Hold and release from the same thread.
class ThreadHold {
 public:
  ThreadHold() = default;
  ThreadHold(const ThreadHold&) = delete;
  ThreadHold& operator=(const ThreadHold&) = delete;
  ~ThreadHold() { release(); }

  bool hold(pid_t pid, const std::string& name, std::chrono::milliseconds timeout, std::string& why) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task/";
    const pid_t tid = taskNamed(tasks, name);
    if (tid < 0) {
      why = "no thread named \"" + name + "\"";
      return false;
    }
    const std::string task = tasks + std::to_string(tid) + "/";
    while (!idle(task)) {
      if (std::chrono::steady_clock::now() > until) {
        why = "thread " + std::to_string(tid) + " never waited for work";
        return false;
      }
      std::this_thread::sleep_for(20ms);
    }
    if (::ptrace(PTRACE_SEIZE, tid, nullptr, nullptr) != 0) {
      why = std::string("ptrace seize: ") + std::strerror(errno);
      return false;
    }
    m_tid = tid;
    int st = 0;
    if (::ptrace(PTRACE_INTERRUPT, tid, nullptr, nullptr) != 0 || ::waitpid(tid, &st, __WALL) != tid ||
        !WIFSTOPPED(st)) {
      why = std::string("ptrace interrupt: ") + std::strerror(errno);
      return false;
    }
    return true;
  }

  void release() {
    if (m_tid < 0) return;
    ::ptrace(PTRACE_DETACH, m_tid, nullptr, nullptr);
    m_tid = -1;
  }

 private:
  // The thread of that name that started first: threads that it starts
  // itself (task pools, workers) inherit its name.
  static pid_t taskNamed(const std::string& tasks, const std::string& name) {
    DIR* dir = ::opendir(tasks.c_str());
    if (dir == nullptr) return -1;
    pid_t found = -1;
    unsigned long long foundStart = 0;
    while (const dirent* e = ::readdir(dir)) {
      if (e->d_name[0] == '.') continue;
      std::string comm = ReadAll(tasks + e->d_name + "/comm");
      if (!comm.empty() && comm.back() == '\n') comm.pop_back();
      if (comm != name) continue;
      const pid_t tid = pid_t(std::atoi(e->d_name));
      const unsigned long long start = startTime(tasks + e->d_name + "/stat");
      if (found < 0 || start < foundStart || (start == foundStart && tid < found)) {
        found = tid;
        foundStart = start;
      }
    }
    ::closedir(dir);
    return found;
  }

  // Field 22 of a task's stat: its start time in clock ticks after boot.
  static unsigned long long startTime(const std::string& statPath) {
    const std::string stat = ReadAll(statPath);
    const std::size_t paren = stat.rfind(')');
    if (paren == std::string::npos) return ~0ULL;
    std::istringstream fields(stat.substr(paren + 2));
    std::string field;
    for (int i = 3; i <= 22 && (fields >> field); ++i) {
      if (i == 22) return std::strtoull(field.c_str(), nullptr, 10);
    }
    return ~0ULL;
  }

  // Asleep in a futex wait.
  static bool idle(const std::string& task) {
    const std::string stat = ReadAll(task + "stat");
    const std::size_t paren = stat.rfind(')');
    if (paren == std::string::npos || paren + 2 >= stat.size() || stat[paren + 2] != 'S') return false;
    const std::string call = ReadAll(task + "syscall");
    return !call.empty() && std::isdigit(static_cast<unsigned char>(call[0])) && std::atol(call.c_str()) == SYS_futex;
  }

  pid_t m_tid = -1;
};

}  // namespace

// A backlog in the feed when telegram 24 comes: it is processed first, into
// the file, and every depth-data upload reaches the gateway before the
// sign-off. The backlog is made, not hoped for: the feed thread is held while
// the process takes the rest of the stream, so it holds the whole rest when
// the telegram comes, however fast the feed is.
TEST(System, ShutdownDrainsTheFeedBeforeTheFileEndAndTheSignOff) {
  REQUIRE_NETNS();
  Scene scene;
  vhall_source::source_config cfg = SounderConfig(120);
  constexpr std::size_t kBeforeHold = 20;  // pings processed before the feed is held
  // The process counts the datagrams it takes in hundreds: datagrams
  // without '#' (taken, then dropped) round the stream up to a whole hundred.
  const std::size_t datagrams = vhall_source::summarize(cfg).datagrams - vhall_source::epilogue(cfg).size();
  cfg.junk = (100 - datagrams % 100) % 100;
  // The stream in two, and its "#SPO" fixes in the order sent.
  std::string beforeHold, afterHold;
  std::vector<std::string> fixes;
  for (const auto& d : vhall_source::preamble(cfg)) beforeHold += d;
  for (std::size_t i = 1; i <= cfg.count; ++i)
    for (auto& d : vhall_source::ping_datagrams(cfg, i)) {
      if (d.size() > 8 && d.compare(4, 4, "#SPO") == 0) fixes.push_back(d);
      (i <= kBeforeHold ? beforeHold : afterHold) += d;
    }
  UdpCollector mainApp(kMainAppPort), status(kStatusPort);
  GatewayStub gateway(scene);
  netpeers::tcp_listener source(kSourcePort);
  // The source is read at once however far the feed is behind.
  Process p(scene, {"-name", kProcessName}, {"PAVR_SHUTDOWN_WAIT_MS=30000", "PAVR_QUEUE_HIGH_WATER_KB=0"});
  ThreadHold feed;  // released before the process is waited for or killed
  ASSERT_TRUE(mainApp.received().wait_for(kReady, 20s)) << p.err();
  const std::string data = scene.fx.dataFolder();

  netpeers::tcp_stream sounder = StartFileAndAcceptSounder(scene, mainApp, source);
  ASSERT_TRUE(sounder.valid());
  ASSERT_TRUE(sounder.send_all(beforeHold));
  // Processed (a status line per head), then the feed waits for more.
  vhall_source::source_config first = cfg;
  first.count = kBeforeHold;
  const std::size_t heads = vhall_source::summarize(first).heads;
  ASSERT_TRUE(WaitUntil([&] { return status.lines().size() >= heads; }, 30s));
  std::string why;
  ASSERT_TRUE(feed.hold(p.pid(), "PAVR feed", 20s, why)) << why;

  ASSERT_TRUE(sounder.send_all(afterHold));
  const std::string taken = "Received " + std::to_string(datagrams + cfg.junk) + " MRZ datagrams on TCP";
  ASSERT_TRUE(WaitUntil([&] { return scene.log().find(taken) != std::string::npos; }, 60s));

  const std::size_t uploadsBefore = gateway.requestsTo(kApi + "gridbuilder/depthdata").size();
  ASSERT_TRUE(SendTelegram("$VTQEL,24,\n\r"));
  // Taking datagrams stops first: the process leaves the source while the
  // feed still holds the backlog. A shutdown that waits for the feed before
  // that is let go after a while, and shows below what it does.
  EXPECT_TRUE(sounder.wait_closed(10s)) << "the source is still read after telegram 24";
  feed.release();
  ASSERT_EQ(0, p.wait(60s)) << p.err();

  // Everything taken was processed.
  const std::string log = scene.log();
  EXPECT_NE(std::string::npos, log.find("processing feed ended after " + std::to_string(datagrams) + " datagrams"))
      << log.substr(log.size() > 4000 ? log.size() - 4000 : 0);

  // The feed, behind with the backlog, looked at the next ping ahead while it
  // worked through it (holding the items before that ping); still every
  // ping's depth data went up exactly once.
  EXPECT_NE(std::string::npos, log.find("positions projected ahead for")) << "the feed never looked ahead";
  const auto depthData = gateway.requestsTo(kApi + "gridbuilder/depthdata");
  std::set<std::string> bodies;
  for (const auto& request : depthData) bodies.insert(GatewayStub::body(request));
  EXPECT_EQ(depthData.size(), vhall_source::summarize(cfg).heads);
  EXPECT_EQ(bodies.size(), vhall_source::summarize(cfg).heads);
  // So did every head's status line, those sent by their own thread while
  // the feed was behind included.
  const auto verticalLines = [&] {
    const auto lines = status.lines();
    return std::size_t(std::count_if(lines.begin(), lines.end(),
                                     [](const std::string& l) { return l.find(",TIDE,") != std::string::npos; }));
  };
  WaitUntil([&] { return verticalLines() >= vhall_source::summarize(cfg).heads; }, 5s);
  EXPECT_EQ(verticalLines(), vhall_source::summarize(cfg).heads);

  // No upload after the sign-off; the file's requests before it.
  const std::vector<std::string> calls = gateway.calls();
  const auto signoff = std::find(calls.rbegin(), calls.rend(), kSignoff);
  ASSERT_NE(calls.rend(), signoff);
  const std::size_t signoffAt = std::size_t(calls.rend() - signoff) - 1;
  const std::size_t uploads = std::size_t(std::count(calls.begin(), calls.end(), kDepthData));
  const std::size_t uploadsAfterSignoff = std::size_t(std::count(calls.begin() + signoffAt, calls.end(), kDepthData));
  std::cout << "depth-data uploads: " << uploads << " in all, " << uploads - uploadsBefore
            << " after telegram 24 was sent, " << uploadsAfterSignoff << " after the sign-off\n";
  RecordProperty("uploads", int(uploads));
  RecordProperty("uploadsAfterTelegram24", int(uploads - uploadsBefore));
  RecordProperty("uploadsAfterSignoff", int(uploadsAfterSignoff));
  EXPECT_GT(uploads, uploadsBefore) << "no backlog when telegram 24 came";
  EXPECT_EQ(0u, uploadsAfterSignoff);
  for (const char* request : {"gridbuilder/writecoverage", "gridbuilder/writeshiptrack"}) {
    const auto at = std::find_if(calls.begin(), calls.end(),
                                 [&](const std::string& c) { return c.find(request) != std::string::npos; });
    ASSERT_NE(calls.end(), at) << request;
    EXPECT_LT(std::size_t(at - calls.begin()), signoffAt) << request;
  }

  // The ship track holds the fixes of the whole backlog: the straight
  // line's first and last.
  const std::string track = ReadAll(data + "qeldata/grids/DemoSurvey/tracks/line_0001.shipstrack");
  ExpectStraightLineTrack(track, fixes.front(), fixes.back());
}

// A gateway slower than the pings (each request answered after half a
// second, the uploads on a few connections, while 50 pings a second of 1200
// soundings come in) and a short shutdown wait: the uploads still waiting
// when the wait runs out are given up and counted in the log file, and no
// upload reaches the gateway after the sign-off, whatever the wait. (The
// stub's threads may read the grid engine's other requests, sent just before
// the sign-off on new connections, after it: the client's own test checks
// those.)
TEST(System, SlowGatewaySeesNoUploadAfterTheSignOff) {
  REQUIRE_NETNS();
  for (const char* waitMs : {"200", "0"}) {
    SCOPED_TRACE(std::string("PAVR_SHUTDOWN_WAIT_MS=") + waitMs);
    Scene scene;
    UdpCollector mainApp(kMainAppPort);
    netpeers::http_capture gateway(kGatewayPort);
    gateway.keep_requests(false);
    std::mutex mutex;
    std::vector<std::string> calls;  // method and target, in the order they arrived
    gateway.set_observer([&](const netpeers::http_request& r) {
      std::lock_guard<std::mutex> lock(mutex);
      calls.push_back(r.method + " " + r.target);
    });
    gateway.set_policy([](const netpeers::http_request& r, std::size_t) {
      netpeers::http_answer a;
      if (r.target.find("client/signup") != std::string::npos) a.body = "{}";
      a.delay = 500ms;
      return a;
    });
    const auto uploadsReceived = [&] {
      std::lock_guard<std::mutex> lock(mutex);
      return std::size_t(std::count(calls.begin(), calls.end(), kDepthData));
    };
    netpeers::tcp_listener source(kSourcePort);
    Process p(scene, {"-name", kProcessName},
              {std::string("PAVR_SHUTDOWN_WAIT_MS=") + waitMs, "PAVR_UPLOAD_CONNECTIONS=4"});
    ASSERT_TRUE(mainApp.received().wait_for(kReady, 20s)) << p.err();
    ASSERT_TRUE(MakeRawFolder(scene));
    ASSERT_TRUE(SendTelegram(RawFileTelegram(1)));
    netpeers::tcp_stream sounder = source.accept(10s);
    ASSERT_TRUE(sounder.valid());

    // The sounder goes on until the process leaves it.
    vhall_source::source_config cfg = SounderConfig(1000);
    cfg.soundings = 1200;
    std::atomic<bool> stop{false};
    std::thread pings([&] {
      std::string preamble;
      for (const auto& d : vhall_source::preamble(cfg)) preamble += d;
      if (!sounder.send_all(preamble)) return;
      const auto start = std::chrono::steady_clock::now();
      for (std::size_t i = 1; i <= cfg.count && !stop; ++i) {
        std::this_thread::sleep_until(start + (i - 1) * 20ms);
        if (!sounder.send_all(Pings(cfg, i, i))) return;
      }
    });
    const bool backlog = WaitUntil([&] { return uploadsReceived() >= 12; }, 30s);
    if (backlog) {
      EXPECT_TRUE(SendTelegram("$VTQEL,24,\n\r"));
    }
    const int exitCode = p.wait(60s);
    stop = true;
    pings.join();
    ASSERT_TRUE(backlog) << "the uploads never reached the gateway";
    ASSERT_EQ(0, exitCode) << p.err();

    std::vector<std::string> seen;
    {
      std::lock_guard<std::mutex> lock(mutex);
      seen = calls;
    }
    const auto signoff = std::find(seen.rbegin(), seen.rend(), kSignoff);
    ASSERT_NE(seen.rend(), signoff);
    const std::size_t signoffAt = std::size_t(seen.rend() - signoff) - 1;
    const std::size_t uploadsAfter = std::size_t(std::count(seen.begin() + signoffAt, seen.end(), kDepthData));
    // The uploads that waited for the gateway were given up, and the log
    // file says how many.
    const std::string log = scene.log();
    const std::regex givenUp("WARN  DATADISTRIBUTOR - .*: (\\d+) depth-data upload\\(s\\) given up");
    std::size_t given = 0;
    for (auto it = std::sregex_iterator(log.begin(), log.end(), givenUp); it != std::sregex_iterator(); ++it)
      given += std::stoul((*it)[1]);
    std::cout << "PAVR_SHUTDOWN_WAIT_MS=" << waitMs << ": " << uploadsReceived() << " depth-data uploads received, "
              << uploadsAfter << " of them after the sign-off; " << given << " given up\n";
    EXPECT_EQ(0u, uploadsAfter);
    EXPECT_GT(given, 0u) << log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
  }
}

// SIGTERM and SIGINT run the same ordered shutdown as telegram 24 and end
// with exit code 0; a second signal during the shutdown changes nothing, and
// one during the start-up is kept until the process can shut down.
TEST(System, StopSignalsRunTheOrderedShutdown) {
  REQUIRE_NETNS();
  const struct {
    int signal;
    bool twice;
    bool early;  // as soon as the process has written its banner
  } cases[] = {{SIGTERM, false, false}, {SIGINT, false, false}, {SIGTERM, true, false}, {SIGTERM, false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.signal == SIGTERM ? "SIGTERM" : "SIGINT") + (c.twice ? " twice" : "") +
                 (c.early ? " during the start-up" : ""));
    Scene scene;
    UdpCollector mainApp(kMainAppPort), watchdog(kWatchdogPort);
    netpeers::tcp_listener source(kSourcePort);
    // A gateway that answers, or (for the second signal) one that takes the
    // requests and never answers: the sign-off then waits for its time-out,
    // and the second signal comes while it waits.
    std::unique_ptr<GatewayStub> gateway;
    std::unique_ptr<netpeers::tcp_listener> silent;
    std::atomic<bool> stopSilent{false};
    std::atomic<int> signoffs{0};
    std::thread silentThread;
    if (c.twice) {
      silent.reset(new netpeers::tcp_listener(kGatewayPort));
      silentThread = std::thread([&] {
        std::vector<netpeers::tcp_stream> held;
        while (!stopSilent) {
          netpeers::tcp_stream s = silent->accept(50ms);
          if (s.valid()) held.push_back(std::move(s));
          for (auto& h : held)
            if (h.read_exact(4096, 10ms).find("client/signoff") != std::string::npos) ++signoffs;
        }
      });
    } else {
      gateway.reset(new GatewayStub(scene));
    }
    Process p(scene, {"-name", kProcessName}, {"PAVR_GRIDENGINE_TIMEOUT_MS=3000"});
    if (c.early) {
      // Right after the banner: the database connection and the control
      // object are still to come.
      const auto until = std::chrono::steady_clock::now() + 20s;
      while (p.err().find("HandleBRQ  --  Release") == std::string::npos && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(1ms);
      ASSERT_EQ(0, ::kill(p.pid(), c.signal));
      // The start-up runs to its end (the first database read, READY), then the shutdown.
      EXPECT_TRUE(mainApp.received().wait_for(kReady, 20s)) << p.err();
      EXPECT_EQ(0, p.wait(20s)) << p.err();
      EXPECT_EQ(1u, Count(scene.log(), "SIGTERM received: shutting down")) << scene.log();
      const auto calls = gateway->calls();
      ASSERT_FALSE(calls.empty());
      EXPECT_EQ(kSignoff, calls.back());
      continue;
    }
    ASSERT_TRUE(mainApp.received().wait_for(kReady, 20s)) << p.err();
    // Joined the watchdog (after 500 ms).
    ASSERT_TRUE(WaitUntil([&] { return !watchdog.starting("$VHWDG,1,").empty(); }, 5s));

    const int signoffsBefore = signoffs.load();  // the start's (of the mission before)
    ASSERT_EQ(0, ::kill(p.pid(), c.signal));
    if (c.twice) {
      ASSERT_TRUE(WaitUntil([&] { return signoffs.load() > signoffsBefore; }, 10s)) << scene.log();
      ASSERT_EQ(0, ::kill(p.pid(), c.signal));
    }
    EXPECT_EQ(0, p.wait(20s)) << p.err();
    stopSilent = true;
    if (silentThread.joinable()) silentThread.join();

    const std::string name = c.signal == SIGTERM ? "SIGTERM" : "SIGINT";
    const std::string log = scene.log();
    EXPECT_EQ(1u, Count(log, name + " received: shutting down")) << log;
    EXPECT_EQ(c.twice ? 1u : 0u, Count(log, name + " received while shutting down")) << log;
    EXPECT_NE(std::string::npos, log.find("PAVR shuts down")) << log;
    if (gateway) {
      const auto calls = gateway->calls();
      ASSERT_FALSE(calls.empty());
      EXPECT_EQ(kSignoff, calls.back());
      EXPECT_EQ(2, std::count(calls.begin(), calls.end(), kSignoff));  // the start's and the end's
    }
    const auto wd = watchdog.lines();
    ASSERT_FALSE(wd.empty());
    EXPECT_EQ(0u, wd.back().find("$VHWDG,2,")) << wd.back();
  }
}

// "$VTQEL,33" tells the survey system to read the ship track of the file
// that ended: whether the file ends by telegram 7 or by the next raw file
// (the trigger then follows on a timer), the track is there when the
// trigger arrives.
TEST(System, TrackTriggerFollowsTheTrackFile) {
  REQUIRE_NETNS();
  Scene scene;
  const std::string tracks = scene.fx.dataFolder() + "qeldata/grids/DemoSurvey/tracks/";
  const auto trackOf = [&](int line) { return tracks + "line_000" + std::to_string(line) + ".shipstrack"; };

  // MainApp: on every trigger, whether the track it stands for exists.
  netpeers::udp_listener mainApp(kMainAppPort);
  std::mutex mutex;
  std::string expected;  // the track a trigger from now on announces
  std::vector<std::pair<std::string, bool>> triggers;
  std::atomic<bool> ready{false}, stop{false};
  std::thread listener([&] {
    while (!stop) {
      const auto d = mainApp.receive(50ms);
      if (!d) continue;
      if (*d == kReady) ready = true;
      if (*d != kTrackTrig) continue;
      std::lock_guard<std::mutex> lock(mutex);
      triggers.emplace_back(expected, expected.empty() || Exists(expected));
    }
  });
  const auto triggerCount = [&] {
    std::lock_guard<std::mutex> lock(mutex);
    return triggers.size();
  };
  const auto expect = [&](const std::string& track) {
    std::lock_guard<std::mutex> lock(mutex);
    expected = track;
  };

  UdpCollector status(kStatusPort);
  GatewayStub gateway(scene);
  netpeers::tcp_listener source(kSourcePort);
  Process p(scene);
  ASSERT_TRUE(WaitUntil([&] { return ready.load(); }, 20s)) << p.err();
  ASSERT_TRUE(MakeRawFolder(scene));
  netpeers::tcp_stream sounder;
  const auto statusLines = [&] { return status.lines().size(); };

  // Lines 1 to 6; the odd ones end by telegram 7, the even ones by the next raw file.
  ASSERT_TRUE(SendTelegram(RawFileTelegram(1)));
  ASSERT_TRUE(WaitUntil([&] { return triggerCount() >= 1; }, 5s));
  for (int line = 1; line <= 6; ++line) {
    vhall_source::source_config cfg = SounderConfig(6);
    cfg.start_time_ns += line * 3600LL * 1000000000LL;
    std::string pings = Pings(cfg, 1, cfg.count);
    if (!sounder.valid()) {
      sounder = source.accept(10s);
      ASSERT_TRUE(sounder.valid());
      std::string preamble;
      for (const auto& d : vhall_source::preamble(cfg)) preamble += d;
      pings = preamble + pings;
    }
    const std::size_t before = statusLines();
    ASSERT_TRUE(sounder.send_all(pings));
    // Processed: a status line per head.
    ASSERT_TRUE(WaitUntil([&] { return statusLines() >= before + vhall_source::summarize(cfg).heads; }, 15s));

    // Every trigger of the step has come before the next line is expected:
    // the stop's own, one for each answered coverage and ship-track
    // request, and the next raw file's (after 500 ms).
    const std::size_t triggersBefore = triggerCount();
    expect(trackOf(line));
    if (line % 2 == 1) {
      ASSERT_TRUE(SendTelegram("$VTQEL,7,\n\r"));
    }
    ASSERT_TRUE(SendTelegram(RawFileTelegram(line + 1)));
    const std::size_t step = line % 2 == 1 ? 4 : 1;
    ASSERT_TRUE(WaitUntil([&] { return triggerCount() >= triggersBefore + step; }, 10s)) << "line " << line;
    std::this_thread::sleep_for(200ms);
    ASSERT_EQ(triggersBefore + step, triggerCount()) << "line " << line;
  }
  ASSERT_TRUE(SendTelegram("$VTQEL,24,\n\r"));
  EXPECT_EQ(0, p.wait(30s)) << p.err();
  stop = true;
  listener.join();

  std::size_t checked = 0;
  for (const auto& [track, existed] : triggers) {
    if (track.empty()) continue;
    ++checked;
    EXPECT_TRUE(existed) << track;
  }
  EXPECT_GE(checked, 6u);
  for (int line = 1; line <= 6; ++line) EXPECT_TRUE(Exists(trackOf(line))) << line;
}

// Bytes from a sender that is not allowed cannot forge a log line, and a
// flood of them costs a few lines, not one line each.
TEST(System, ForgedAndFloodedSenderWarnings) {
  REQUIRE_NETNS();
  Scene scene;
  UdpCollector mainApp(kMainAppPort);
  netpeers::tcp_listener source(kSourcePort);
  Process p(scene);
  ASSERT_TRUE(mainApp.received().wait_for(kReady, 20s)) << p.err();

  const std::string forged = "x\nERROR CPAVRControl forged by 127.0.0.2\n";
  ASSERT_TRUE(SendTelegram(forged, "127.0.0.2"));
  constexpr std::size_t kFlood = 3000;
  for (std::size_t i = 0; i < kFlood; ++i) SendTelegram("$VTQEL,24,\n\r", "127.0.0.2");
  const std::regex held(
      "(\\d+) more telegrams dropped: sender not allowed \\(within 5 s, the last from 127\\.0\\.0\\.2\\)");
  const auto heldCount = [&] {
    std::size_t n = 0;
    const std::string log = scene.log();
    for (auto it = std::sregex_iterator(log.begin(), log.end(), held); it != std::sregex_iterator(); ++it)
      n += std::stoul((*it)[1]);
    return n;
  };
  // Counted up to the last one (a datagram the kernel dropped is not counted).
  ASSERT_TRUE(WaitUntil([&] { return heldCount() > 0; }, 15s)) << scene.log();
  std::this_thread::sleep_for(6s);
  EXPECT_TRUE(p.running());

  const std::string log = scene.log();
  std::istringstream lines(log);
  std::string line;
  std::size_t warnings = 0;
  while (std::getline(lines, line)) {
    EXPECT_NE(0u, line.find("ERROR CPAVRControl forged")) << "forged line: " << line;
    warnings += line.find("sender not allowed") != std::string::npos;
  }
  EXPECT_NE(std::string::npos, log.find("telegram from 127.0.0.2 dropped: sender not allowed (40 of " +
                                        std::to_string(forged.size()) +
                                        " bytes shown: \"x\\nERROR CPAVRControl forged by 127.0.0.2\")"))
      << log;
  EXPECT_LE(warnings, 5u);
  EXPECT_LE(heldCount(), kFlood);
  EXPECT_GE(heldCount(), kFlood / 2);

  ASSERT_TRUE(SendTelegram("$VTQEL,24,\n\r"));
  EXPECT_EQ(0, p.wait(20s)) << p.err();
}
