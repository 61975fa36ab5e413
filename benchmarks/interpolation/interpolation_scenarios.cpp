// interpolation_scenarios: the whole process in its default position mode (the
// ping position interpolation) against a sounder whose clock steps back and
// whose fixes stop for a while. The built PAVRv2 runs with its survey set-up,
// a line started, and a synthetic sounder on its port; a stand-in gateway on
// 127.0.0.1:9091 records, for every "#MRZ" uploaded, when it arrived, its
// ping counter and head, lat_long_info and latitude. The pings carry
// positions on a line of their own, the fixes lie on lines 0.04 (before a
// step) and 0.06 degree (after it) further north, so that the latitude an
// upload carries shows where its position came from.
//
//   interpolation_scenarios [--scenario step|shortstep|strays|gap|gaps|all] [--exe PATH]
//
//   step: single-head pings 3001 to 3021 at 10 a second, each after its fix
//         but for the fix after ping 3019, so that pings 3020 and 3021 wait;
//         then the sounder starts again 60 s (or 3 h) back, 750 pings at 10
//         a second (counters 5000 on), each after its fix. For pings 3020 and 3021:
//         when their uploads arrived, counted from the first datagram of the
//         new timeline, and where their positions came from.
//   shortstep: 12 s of single-head pings at 10 a second, each 50 ms after its
//         fix, then the clock 12, 15, 18 or 25 s back (and 18 s forward) on
//         another track, 250 pings the same way: the new timeline's pings
//         uploaded with a latitude that is not the one interpolated between
//         its own fixes (of the old track, or between the two).
//   strays: 300 dual-head pings at 10 a second, a fix before every second
//         one, and at pings 60, 120 and 180, while a ping waits for its fix,
//         datagrams more than 10 s off the clock that do not go on: two fixes
//         20 s late, two pings from the past, a late fix and then a late
//         ping, or a ping and a fix a day ahead (a corrupt clock). The pings
//         of the stream uploaded without the position interpolated between
//         their fixes, the pings whose two heads left with different
//         positions, the strays uploaded, and the steps the process logged.
//   gap:  small single-head pings at 200 "#MRZ" a second for 12 s, a fix
//         every 20 pings but none for the 1,600 pings from 2 s to 10 s (a
//         fix gap of 8 s): the gap's pings uploaded without an interpolated
//         position (lat_long_info other than 2).
//   gaps: the same pings with three fix gaps of 5.3, 5.5 and 5.6 s, 10 s
//         apart, at 200 and at 1,000 "#MRZ" a second: pings uploaded without
//         an interpolated position, and the process's "ping queue full"
//         warnings (each printed).
// Every upload is waited for (the shutdown passes on what still waits).
// Runs itself in a private network namespace. Build in Release
// (-DPAVR_BUILD_BENCHMARKS=ON); --exe PATH runs another PAVRv2 (to compare
// two builds).

#include "process_harness/process_harness.h"

#include <netpeers/http_capture.h>
#include <netpeers/test_support.h>
#include <vhall_source/vhall_source.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using namespace process_harness;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::uint32_t U32(const std::string& b, std::size_t at) {
  std::uint32_t v = 0;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}

// One upload as the gateway saw it.
struct Upload {
  Clock::time_point at;
  int latLongInfo = 0;
  double latitude = 0;
};

// The stand-in gateway: every "#MRZ" by (ping counter, head), the first of each.
class Gateway {
 public:
  Gateway() : m_stub(kGatewayPort, 4096) {
    m_stub.keep_requests(false);
    m_stub.set_observer([this](const netpeers::http_request& r) {
      const std::string& b = r.body;
      if (r.target.find("depthdata") == std::string::npos || b.size() < 30) return;
      const std::size_t pingInfo = 24 + (U32(b, 24) & 0xffff);
      if (b.size() < pingInfo + 132) return;
      Upload u;
      u.at = Clock::now();
      u.latLongInfo = static_cast<unsigned char>(b[pingInfo + 120]);
      std::memcpy(&u.latitude, b.data() + pingInfo + 124, 8);
      const int counter = static_cast<unsigned char>(b[26]) | static_cast<unsigned char>(b[27]) << 8;
      std::lock_guard<std::mutex> lock(m_mutex);
      m_uploads.emplace(std::make_pair(counter, static_cast<int>(static_cast<unsigned char>(b[29]))), u);
    });
  }
  std::map<std::pair<int, int>, Upload> uploads() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_uploads;
  }
  std::size_t count() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_uploads.size();
  }

 private:
  mutable std::mutex m_mutex;
  std::map<std::pair<int, int>, Upload> m_uploads;
  netpeers::http_capture m_stub;
};

// The process in its default position mode, its survey and peers.
struct Site {
  explicit Site(const vhall_source::source_config& cfg)
      : scene("DemoSurvey", "INFO"), mainApp(kMainAppPort), source(kSourcePort) {
    scene.interpolatePositions();
    scene.writeVerticalModels(cfg);
  }
  bool start() {
    process = StartLine(scene, mainApp, source, sounder);
    return process != nullptr;
  }
  int stop() { return StopLine(*process); }
  Scene scene;
  UdpCollector mainApp;
  netpeers::tcp_listener source;
  Gateway gateway;
  std::unique_ptr<Process> process;
  netpeers::tcp_stream sounder;
};

// Single-head pings at `rate` a second on a line 0.04 degree south of the fixes'.
vhall_source::source_config pings(std::size_t count, double rate, std::uint16_t firstCounter, std::size_t soundings) {
  vhall_source::source_config cfg;
  cfg.count = count;
  cfg.rate_hz = rate;
  cfg.heads = vhall_source::head_mode::single;
  cfg.sounder_id = 60;
  cfg.system_id = 2;
  cfg.first_ping_counter = firstCounter;
  cfg.soundings = soundings;
  cfg.samples_per_sounding = 4;
  cfg.line.start_latitude_deg = 59.86;
  return cfg;
}

// The datagrams of ping i of `cfg` with the fix of `fixes` before it, or none.
std::string pingWithFix(const vhall_source::source_config& cfg, const vhall_source::source_config& fixes,
                        std::size_t i, bool fix) {
  std::vector<std::string> datagrams = vhall_source::ping_datagrams(cfg, i);
  if (fix) {
    datagrams.front() = vhall_source::ping_datagrams(fixes, i).front();
  } else {
    datagrams.erase(datagrams.begin());
  }
  std::string out;
  for (const auto& d : datagrams) out += d;
  return out;
}

std::string concat(const std::vector<std::string>& datagrams) {
  std::string out;
  for (const auto& d : datagrams) out += d;
  return out;
}

// Sends the items, `perSecond` a second (0: at once); false when a send failed.
bool sendPaced(netpeers::tcp_stream& s, const std::vector<std::string>& items, double perSecond) {
  const auto began = Clock::now();
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (perSecond > 0) std::this_thread::sleep_until(began + std::chrono::duration<double>(double(i) / perSecond));
    if (!s.send_all(items[i])) return false;
  }
  return true;
}

const char* origin(double latitude, double cameWith, double before, double after) {
  if (std::abs(latitude - cameWith) < 0.005) return "as it came";
  if (std::abs(latitude - before) < 0.005) return "from the fixes before the step";
  if (std::abs(latitude - after) < 0.005) return "from the fixes after the step";
  return "between the two timelines";
}

bool step(long long stepSeconds) {
  vhall_source::source_config before = pings(21, 10, 3001, 0);
  vhall_source::source_config fixesBefore = before;
  fixesBefore.line.start_latitude_deg += 0.04;
  vhall_source::source_config after = pings(750, 10, 5000, 0);
  after.start_time_ns = vhall_source::ping_time_ns(before, 21) - stepSeconds * 1000000000LL + 100000000LL;
  after.line.start_latitude_deg += 0.02;
  vhall_source::source_config fixesAfter = after;
  fixesAfter.line.start_latitude_deg = before.line.start_latitude_deg + 0.06;
  Site site(before);
  if (!site.start()) {
    std::printf("step: the process did not start a line\n");
    return false;
  }
  std::vector<std::string> first{concat(vhall_source::preamble(before))};
  for (std::size_t i = 1; i <= before.count; ++i) first.push_back(pingWithFix(before, fixesBefore, i, i != 21));
  std::vector<std::string> second{concat(vhall_source::preamble(after))};
  for (std::size_t i = 1; i <= after.count; ++i) second.push_back(pingWithFix(after, fixesAfter, i, true));
  second.back() += concat(vhall_source::epilogue(fixesAfter));
  bool sent = sendPaced(site.sounder, first, 10);
  std::this_thread::sleep_for(100ms);
  const auto stepAt = Clock::now();
  sent = sendPaced(site.sounder, second, 10) && sent;
  netpeers::wait_until([&] { return site.gateway.count() >= before.count + after.count; }, 10s);
  const auto whileRunning = site.gateway.uploads();
  const auto stoppedAt = Clock::now();
  const int exitCode = site.stop();
  const auto all = site.gateway.uploads();
  std::printf("step back of %lld s at 10 pings a second%s: %zu of %zu uploaded while the process ran, %zu in all; "
              "exit code %d\n",
              stepSeconds, sent ? "" : " (the stream was cut)", whileRunning.size(), before.count + after.count, all.size(),
              exitCode);
  for (int counter : {3020, 3021}) {
    const std::size_t i = std::size_t(counter - 3000);
    double cameWith = 0, oldFix = 0, newFix = 0, lon = 0;
    const double t = double(vhall_source::ping_time_ns(before, i) - before.start_time_ns) / 1e9;
    before.line.position(t, cameWith, lon);
    fixesBefore.line.position(t, oldFix, lon);
    fixesAfter.line.position(double(vhall_source::ping_time_ns(before, i) - after.start_time_ns) / 1e9, newFix, lon);
    const auto found = all.find({counter, 0});
    if (found == all.end()) {
      std::printf("  ping %d: not uploaded\n", counter);
      continue;
    }
    const Upload& u = found->second;
    const double delay = std::chrono::duration<double>(u.at - stepAt).count();
    const bool running = whileRunning.count({counter, 0}) != 0;
    std::printf("  ping %d: uploaded %.3f s after the step%s; latitude %.6f, lat_long_info %d: %s (came with %.6f)\n",
                counter, delay,
                running ? "" : (" (at the shutdown, " +
                                std::to_string(std::chrono::duration<double>(stoppedAt - stepAt).count()) +
                                " s after it)").c_str(),
                u.latitude, u.latLongInfo, origin(u.latitude, cameWith, oldFix, newFix), cameWith);
  }
  const auto firstNew = all.find({5000, 0});
  if (firstNew != all.end())
    std::printf("  ping 5000 (the first after the step): uploaded %.3f s after the step, lat_long_info %d\n",
                std::chrono::duration<double>(firstNew->second.at - stepAt).count(), firstNew->second.latLongInfo);
  return true;
}

// The latitude of `line` at the time of ping i of `cfg`.
double latitudeAt(const vhall_source::source_config& line, const vhall_source::source_config& cfg, std::size_t i) {
  double lat = 0, lon = 0;
  line.line.position(double(vhall_source::ping_time_ns(cfg, i) - line.start_time_ns) / 1e9, lat, lon);
  return lat;
}

bool shortStep(int stepSeconds) {
  vhall_source::source_config before = pings(120, 10, 3001, 0);
  vhall_source::source_config fixesBefore = before;
  fixesBefore.line.start_latitude_deg += 0.04;
  vhall_source::source_config after = pings(250, 10, 5000, 0);
  after.start_time_ns = vhall_source::ping_time_ns(before, 120) + 100000000LL - stepSeconds * 1000000000LL;
  after.line.start_latitude_deg += 0.02;
  vhall_source::source_config fixesAfter = after;
  fixesAfter.line.start_latitude_deg = before.line.start_latitude_deg + 0.06;
  Site site(before);
  if (!site.start()) {
    std::printf("shortstep: the process did not start a line\n");
    return false;
  }
  std::vector<std::string> items{concat(vhall_source::preamble(before))};
  for (std::size_t i = 1; i <= before.count; ++i) items.push_back(pingWithFix(before, fixesBefore, i, true));
  for (std::size_t i = 1; i <= after.count; ++i) items.push_back(pingWithFix(after, fixesAfter, i, true));
  items.back() += concat(vhall_source::epilogue(fixesAfter));
  const bool sent = sendPaced(site.sounder, items, 50);
  netpeers::wait_until([&] { return site.gateway.count() >= before.count + after.count; }, 10s);
  const int exitCode = site.stop();
  const auto all = site.gateway.uploads();
  std::size_t oldTrack = 0, between = 0, asTheyCame = 0, missing = 0;
  for (std::size_t i = 1; i <= after.count; ++i) {
    const auto found = all.find({vhall_source::ping_counter_of(after, i), 0});
    if (found == all.end()) {
      ++missing;
      continue;
    }
    const double own = latitudeAt(fixesAfter, after, i), old = latitudeAt(fixesBefore, after, i);
    const double lat = found->second.latitude;
    if (found->second.latLongInfo == 2 && std::abs(lat - own) < 1e-7) continue;
    if (std::abs(lat - latitudeAt(after, after, i)) < 1e-7)
      ++asTheyCame;
    else if (std::abs(lat - old) < 0.005)
      ++oldTrack;
    else
      ++between;
  }
  const std::string log = site.scene.log();
  std::printf("step %s of %d s%s: of the %zu pings after it, %zu with a latitude of the old track, %zu between the "
              "two, %zu as they came, %zu not uploaded; %zu uploads in all of %zu; \"clock went\" logged %zu time(s); "
              "exit code %d\n",
              stepSeconds < 0 ? "forward" : "back", std::abs(stepSeconds), sent ? "" : " (the stream was cut)",
              after.count, oldTrack, between, asTheyCame, missing, all.size(), before.count + after.count,
              Count(log, "clock went"), exitCode);
  return true;
}

bool strays(const char* what, const std::vector<std::pair<bool, std::int64_t>>& offsets) {
  vhall_source::source_config cfg = pings(300, 10, 1, 0);
  cfg.heads = vhall_source::head_mode::dual;
  vhall_source::source_config fixes = cfg;
  fixes.line.start_latitude_deg += 0.04;
  Site site(cfg);
  if (!site.start()) {
    std::printf("strays: the process did not start a line\n");
    return false;
  }
  std::vector<std::string> items{concat(vhall_source::preamble(cfg))};
  std::set<int> strayCounters;
  int nextStray = 40000;
  for (std::size_t i = 1; i <= cfg.count; ++i) {
    items.push_back(pingWithFix(cfg, fixes, i, i % 2 == 1));
    if (i % 60 != 0 || i > 180) continue;
    // While ping i waits for its fix: the strays, each a fix or a ping at
    // the offset from ping i's time.
    for (const auto& stray : offsets) {
      vhall_source::source_config off = cfg;
      off.start_time_ns = cfg.start_time_ns + stray.second;
      off.first_ping_counter = std::uint16_t(nextStray - int(i) + 1);
      off.line.start_latitude_deg += 1.0;
      std::vector<std::string> d = vhall_source::ping_datagrams(off, i);
      if (stray.first) {
        items.back() += d.front();
      } else {
        ++nextStray;
        strayCounters.insert(vhall_source::ping_counter_of(off, i));
        d.erase(d.begin());
        items.back() += concat(d);
      }
    }
  }
  items.back() += concat(vhall_source::epilogue(fixes));
  const bool sent = sendPaced(site.sounder, items, 50);
  const std::size_t heads = 2 * (cfg.count + strayCounters.size());
  netpeers::wait_until([&] { return site.gateway.count() >= heads; }, 10s);
  const int exitCode = site.stop();
  const auto all = site.gateway.uploads();
  std::size_t notInterpolated = 0, split = 0, missing = 0, straysUploaded = 0;
  for (std::size_t i = 1; i <= cfg.count; ++i) {
    const int counter = vhall_source::ping_counter_of(cfg, i);
    const auto head0 = all.find({counter, 0}), head1 = all.find({counter, 1});
    if (head0 == all.end() || head1 == all.end()) {
      ++missing;
      continue;
    }
    const double own = latitudeAt(fixes, cfg, i);
    bool off = false;
    for (const auto& h : {head0->second, head1->second})
      off = off || h.latLongInfo != 2 || std::abs(h.latitude - own) > 1e-7;
    notInterpolated += off;
    split += head0->second.latLongInfo != head1->second.latLongInfo || head0->second.latitude != head1->second.latitude;
  }
  for (int counter : strayCounters) straysUploaded += all.count({counter, 0}) + all.count({counter, 1});
  std::printf("strays, %s%s: of %zu pings, %zu without their interpolated position, %zu with their heads apart, %zu "
              "not uploaded; %zu of %zu stray heads uploaded; \"clock went\" logged %zu time(s); exit code %d\n",
              what, sent ? "" : " (the stream was cut)", cfg.count, notInterpolated, split, missing, straysUploaded,
              2 * strayCounters.size(), Count(site.scene.log(), "clock went"), exitCode);
  return true;
}

// Pings at `rate` a second for `seconds`, a fix every `rate / 10` pings but
// within the gaps (start, length in seconds); the pings of the gaps uploaded
// without an interpolated position, and the process's warnings of its bound.
bool gaps(const char* what, double rate, double seconds, const std::vector<std::pair<double, double>>& gapList,
          bool paced) {
  const std::size_t count = std::size_t(rate * seconds);
  vhall_source::source_config cfg = pings(count, rate, 1, 16);
  vhall_source::source_config fixes = cfg;
  fixes.line.start_latitude_deg += 0.04;
  Site site(cfg);
  if (!site.start()) {
    std::printf("%s: the process did not start a line\n", what);
    return false;
  }
  const std::size_t every = std::size_t(rate / 10);
  const auto inGap = [&](std::size_t i) {
    const double t = double(i - 1) / rate;
    for (const auto& g : gapList)
      if (t >= g.first && t < g.first + g.second) return true;
    return false;
  };
  std::vector<std::string> items{concat(vhall_source::preamble(cfg))};
  std::string tick;
  std::size_t inGaps = 0;
  for (std::size_t i = 1; i <= count; ++i) {
    const bool gap = inGap(i);
    inGaps += gap;
    tick += pingWithFix(cfg, fixes, i, !gap && (i - 1) % every == 0);
    if (i % every == 0) {
      items.push_back(std::move(tick));
      tick.clear();
    }
  }
  tick += concat(vhall_source::epilogue(fixes));
  items.push_back(std::move(tick));
  const bool sent = sendPaced(site.sounder, items, paced ? 10 : 0);
  netpeers::wait_until([&] { return site.gateway.count() >= count; }, 30s);
  const std::size_t whileRunning = site.gateway.count();
  const int exitCode = site.stop();
  const auto all = site.gateway.uploads();
  std::size_t notInterpolated = 0, gapNotInterpolated = 0;
  for (std::size_t i = 1; i <= count; ++i) {
    const auto found = all.find({vhall_source::ping_counter_of(cfg, i), 0});
    if (found == all.end() || found->second.latLongInfo == 2) continue;
    ++notInterpolated;
    gapNotInterpolated += inGap(i);
  }
  const std::string log = site.scene.log();
  std::size_t warnings = 0;
  std::string lines;
  for (std::size_t at = log.find("ping queue full"); at != std::string::npos; at = log.find("ping queue full", at + 1)) {
    ++warnings;
    const std::size_t begin = log.rfind('\n', at) + 1;
    lines += "    " + log.substr(begin, log.find('\n', at) - begin) + "\n";
  }
  std::printf("%s%s: %zu of %zu \"#MRZ\" uploaded while the process ran, %zu in all; %zu of the %zu in the gaps and "
              "%zu in all without an interpolated position; %zu \"ping queue full\" warning(s); exit code %d\n%s",
              what, sent ? "" : " (the stream was cut)", whileRunning, count, all.size(), gapNotInterpolated, inGaps,
              notInterpolated, warnings, exitCode, lines.c_str());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (!netpeers::in_private_netns()) return netpeers::exec_in_private_netns(argc, argv);
  std::string scenario;
  if (!ReadScenarioOptions(argc, argv, "interpolation_scenarios", scenario)) return 2;
  bool ok = true;
  if (scenario == "step" || scenario == "all")
    for (long long seconds : {60LL, 3 * 3600LL}) ok = step(seconds) && ok;
  if (scenario == "shortstep" || scenario == "all")
    for (int seconds : {12, 15, 18, 25, -18}) ok = shortStep(seconds) && ok;
  if (scenario == "strays" || scenario == "all") {
    const std::int64_t s = 1000000000LL, day = 86400 * s;
    ok = strays("two fixes 20 s late", {{true, -20 * s}, {true, -20 * s + s / 10}}) && ok;
    ok = strays("two pings from the past", {{false, -30 * s}, {false, -30 * s + s / 10}}) && ok;
    ok = strays("a late fix, then a late ping", {{true, -20 * s}, {false, -20 * s + s / 20}}) && ok;
    ok = strays("a ping and a fix a day ahead", {{false, day}, {true, day + s / 20}}) && ok;
  }
  if (scenario == "gap" || scenario == "all")
    ok = gaps("a fix gap of 8 s at 200 \"#MRZ\" a second", 200, 12, {{2.0, 8.0}}, true) && ok;
  if (scenario == "gaps" || scenario == "all") {
    const std::vector<std::pair<double, double>> three{{5.0, 5.3}, {20.3, 5.5}, {35.8, 5.6}};
    ok = gaps("three fix gaps of 5.3, 5.5 and 5.6 s at 200 \"#MRZ\" a second", 200, 46, three, true) && ok;
    ok = gaps("three fix gaps of 5.3, 5.5 and 5.6 s at 1,000 \"#MRZ\" a second", 1000, 46, three, false) && ok;
  }
  return ok ? 0 : 1;
}
