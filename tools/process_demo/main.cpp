// pavr_process_demo: the data handler as it runs on a survey vessel, on one
// machine: the built PAVRv2 with its own survey set-up and every peer it
// talks to, driven through a survey line by the survey system's telegrams.
//
//   pavr_process_demo [--count N] [--rate HZ] [--heads single|dual|mixed] [--soundings N] [--timeout S]
//
// Runs itself in a network namespace of its own (`unshare -n`), because the
// process uses the system's fixed ports:
//   - data folder, survey database (process "PAVR_ZQ60_101", sounder model 60
//     serial 101, processing parameters, tokens), "SurveyInfo.ini",
//     "gui.ini", the log4cplus file, projection, geoid model, predicted tide;
//   - the synthetic sounder on 127.0.0.1:10707: "#IIP", "#IOP", "#SVP", then
//     N pings at HZ with their "#SPO", each head's "#MRZ" in partitions;
//   - UDP listeners for MainApp (25035), the status ports (4811, 4810), the
//     message notice (4002) and the watchdog (33455); the grid engine's HTTP
//     stub on 9091; a ping-frame client on 25123;
//   - the telegrams: database read, start of line (data file), stop, shutdown.
// Prints what the process did and exits 0 only when all of it happened.

#include "process_harness/process_harness.h"
#include "zq-ping-message.pb.h"

#include <google/protobuf/stubs/common.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using namespace process_harness;
using ZqPingMessage::Serialization::Zq_ping_message;

struct Options {
  vhall_source::source_config source;
  double timeoutS = 0;  // 0: from count and rate
};

int Usage() {
  std::fprintf(stderr,
               "usage: pavr_process_demo [--count N] [--rate HZ] [--heads single|dual|mixed] [--soundings N]"
               " [--timeout S]\n");
  return 2;
}

bool Parse(int argc, char** argv, Options& o) {
  vhall_source::source_config& cfg = o.source;
  cfg.count = 30;
  cfg.rate_hz = 10;
  cfg.heads = vhall_source::head_mode::dual;
  cfg.soundings = 512;
  for (int i = 1; i < argc; ++i) {
    const std::string opt = argv[i];
    if (i + 1 >= argc) return false;
    const std::string arg = argv[++i];
    if (opt == "--heads") {
      if (!vhall_source::parse_head_mode(arg, cfg.heads)) return false;
      continue;
    }
    char* end = nullptr;
    const double v = std::strtod(arg.c_str(), &end);
    if (end == arg.c_str() || *end != '\0' || !(v >= 0)) return false;
    if (opt == "--count" && v >= 1 && v <= 65535)
      cfg.count = std::size_t(v);
    else if (opt == "--rate" && v > 0 && v <= 1000)
      cfg.rate_hz = v;
    else if (opt == "--soundings" && v <= 1600)
      cfg.soundings = std::size_t(v);
    else if (opt == "--timeout" && v <= 3600)
      o.timeoutS = v;
    else
      return false;
  }
  return true;
}

// One check of the summary.
struct Checks {
  std::vector<std::string> failed;
  bool operator()(bool ok, const std::string& what) {
    if (!ok) failed.push_back(what);
    return ok;
  }
};

std::string UtcText(std::int64_t ns) {
  const std::time_t t = std::time_t(ns / 1000000000LL);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d.%03d UTC", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, int(ns % 1000000000LL / 1000000));
  return text;
}

// Control bytes as \n, \r; the rest as it is.
std::string Printable(const std::string& bytes) {
  std::string out;
  for (const char c : bytes) {
    if (c == '\n')
      out += "\\n";
    else if (c == '\r')
      out += "\\r";
    else if (static_cast<unsigned char>(c) < 0x20)
      out += '.';
    else
      out += c;
  }
  return out;
}

// The number after `prefix` in the log ("" when the line is not there).
std::string LogNumber(const std::string& log, const std::string& prefix) {
  const std::size_t pos = log.find(prefix);
  if (pos == std::string::npos) return std::string();
  const std::size_t from = pos + prefix.size();
  return log.substr(from, log.find_first_not_of("0123456789", from) - from);
}

// The frames of one run, decoded one by one as they arrive.
struct Frames {
  std::vector<Zq_ping_message> pings;
  std::size_t bytes = 0;
};

Frames ReadAndDecode(netpeers::tcp_stream& s, std::size_t n, std::chrono::milliseconds timeout) {
  Frames out;
  for (std::size_t i = 0; i < n; ++i) {
    const std::string frame = ReadFrames(s, 1, timeout);
    if (frame.size() < 4) break;
    Zq_ping_message m;
    if (!m.ParseFromArray(frame.data() + 4, int(frame.size() - 4))) break;
    out.bytes += frame.size();
    std::printf("  frame %3zu: ping %5u  %u head(s)  %4u beams  %s\n", i + 1, m.ping_cnt(), m.num_head(),
                m.num_beams(), UtcText(m.timestamp().seconds() * 1000000000LL + m.timestamp().nanos()).c_str());
    std::fflush(stdout);
    out.pings.push_back(std::move(m));
  }
  return out;
}

// A datagram in a few words: a text line as it is, a vhall record by its type and length.
std::string Describe(const std::string& bytes) {
  if (bytes.size() >= 8 && bytes[4] == '#') return "\"" + bytes.substr(4, 4) + "\" record of " + std::to_string(bytes.size()) + " bytes";
  const std::string text = Printable(bytes);
  return "\"" + (text.size() > 60 ? text.substr(0, 60) + "..." : text) + "\"";
}

// The process's own depth status of a ping, "$VTQEL,31" on the notice port (at
// most one a second): soundings, nadir depth, swath, tide, geoid and vertical
// reference, checked against the scene over the span of the stream.
void DepthStatus(const vhall_source::source_config& cfg, const std::vector<std::string>& notices, Checks& check) {
  std::vector<std::string> f;
  std::size_t n = 0;
  for (const auto& line : notices) {
    if (line.compare(0, 10, "$VTQEL,31,") != 0) continue;
    ++n;
    f.clear();
    std::size_t from = 0;
    for (std::size_t comma; (comma = line.find(',', from)) != std::string::npos; from = comma + 1)
      f.push_back(line.substr(from, comma - from));
  }
  if (!check(n > 0 && f.size() >= 16, "\"$VTQEL,31\" depth status from the process")) return;
  const auto metres = [&](int i) { return std::atof(f[i].c_str()) / 100.0; };
  const auto value = [&](int i) { return std::atof(f[i].c_str()); };
  std::printf("  depth status   %zu x \"$VTQEL,31\" on 4002; the last: %s of %s soundings valid, nadir %.2f m, "
              "transducer %.2f m, swath %.2f m (%.2f to port, %.2f to starboard), depths %.2f .. %.2f m, tide %.2f m, "
              "geoid %.2f m, vertical reference %.2f m\n",
              n, f[5].c_str(), f[4].c_str(), metres(6), metres(7), metres(8), metres(9), metres(10), metres(14),
              metres(15), value(11), value(12), value(13));
  // What the scene gives from the first ping to the last.
  const auto span = [&](const std::function<double(std::size_t)>& at, double v, double slack) {
    const double a = at(1), b = at(cfg.count);
    return v >= std::min(a, b) - slack && v <= std::max(a, b) + slack;
  };
  const auto along = [&](std::size_t ping) {
    return cfg.line.speed_m_per_s * double(vhall_source::ping_time_ns(cfg, ping) - cfg.start_time_ns) / 1e9;
  };
  // Shapes repeat every four pings at most (mixed heads).
  bool known = false;
  for (std::size_t p = 1; p <= std::min<std::size_t>(cfg.count, 4); ++p) {
    const auto shape = vhall_source::shape_of(cfg, p);
    known = known || std::atoi(f[4].c_str()) == int(shape.soundings * (shape.dual ? 2 : 1));
  }
  check(known && f[4] == f[5], "every sounding of a ping valid in the depth status");
  check(span([&](std::size_t p) { return cfg.line.seabed_depth(along(p), 0.0); }, metres(6), 0.5),
        "nadir depth of the depth status on the seabed of the scene");
  check(span([&](std::size_t p) { return Scene::modelTide(cfg, vhall_source::ping_time_ns(cfg, p)); }, value(11), 0.01),
        "tide of the depth status from the predicted tide");
  check(span([&](std::size_t p) { return Scene::modelGeoid(along(p)); }, value(12), 0.01) &&
            span([&](std::size_t p) { return Scene::modelVerticalReference(along(p)); }, value(13), 0.01),
        "geoid and vertical reference of the depth status from the geoid model");
}

int Run(const Options& o) {
  const vhall_source::source_config& cfg = o.source;
  const auto summary = vhall_source::summarize(cfg);
  const auto timeout = std::chrono::milliseconds(
      std::int64_t(1000 * (o.timeoutS > 0 ? o.timeoutS : 30 + double(cfg.count) / cfg.rate_hz)));
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto left = [&] {
    return std::max(1ms, std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                std::chrono::steady_clock::now()));
  };

  std::printf("Survey set-up, peers and sounder ...\n");
  Installation site("DemoSurvey", "INFO", cfg);
  Scene& scene = site.scene;
  std::printf("  data folder %s\n", scene.fx.dataFolder().c_str());

  std::printf("Starting PAVRv2 -name %s ...\n", kProcessName);
  Process process(scene);
  Checks check;
  const bool ready = check(site.mainApp.received().wait_for(kReady, 20s), "READY from the process");
  netpeers::tcp_stream sounder, frameClient;
  Frames frames;
  std::string feedCount;
  int exitCode = -1;
  if (ready) {
    std::printf("  READY; database read (\"$VTQEL,6\") ...\n");
    SendTelegram("$VTQEL,6,\n\r");
    frameClient = ConnectFrames(process);
    check(frameClient.valid(), "a ping-frame client on 127.0.0.1:25123");
    sounder = site.source.accept(10s);
    check(sounder.valid(), "the process connected to the sounder on 127.0.0.1:10707");
    std::printf("  start of line (\"$VTQEL,1\"), then %zu pings at %g Hz ...\n", cfg.count, cfg.rate_hz);
    SendTelegram("$VTQEL,1,QEL,C:\\qeldata\\raw\\DemoSurvey\\line_0001.all\n\r");
    check(site.mainApp.received().wait_for(kTrackTrig, 5s), "\"$VTQEL,33\" after the start of line");

    std::atomic<bool> stopping{false};
    bool sent = false;
    std::thread stream([&] { sent = sounder.valid() && vhall_source::send_stream(sounder, cfg, stopping); });
    // Each frame within a few ping intervals (5 s at least), all within the time left.
    const auto frameWait = std::chrono::milliseconds(std::int64_t(5000 + 3000 / cfg.rate_hz));
    if (frameClient.valid()) frames = ReadAndDecode(frameClient, cfg.count, std::min(left(), frameWait));
    stopping = frames.pings.size() < cfg.count;
    stream.join();
    check(sent, "the whole stream sent to the process");

    std::printf("  stop (\"$VTQEL,7\") ...\n");
    const std::size_t before = site.mainApp.received().count(kTrackTrig);
    SendTelegram("$VTQEL,7,\n\r");
    check(site.mainApp.received().wait_for(kTrackTrig, std::min(left(), 10000ms), before + 1),
          "\"$VTQEL,33\" after the stop");
    WaitUntil([&] { return site.gateway.calls().size() >= 5; }, std::min(left(), 5000ms));
    std::printf("  shutdown (\"$VTQEL,24\") ...\n");
    SendTelegram("$VTQEL,24,\n\r");
    exitCode = process.wait(std::min(left(), 30000ms));
    feedCount = LogNumber(scene.log(), "processing feed ended after ");
  }

  // ---- summary ----
  std::printf("\nSummary\n");
  std::printf("  process        PAVRv2 -name %s (pid %d), exit code %d\n", kProcessName, int(process.pid()), exitCode);
  check(exitCode == 0, "exit code 0 after the shutdown telegram");
  std::printf("  sounder        %zu pings, %zu \"#MRZ\" heads in %zu partitions, %zu datagrams, %.1f MB\n",
              summary.pings, summary.heads, summary.partitions, summary.datagrams, double(summary.bytes) / 1e6);
  std::printf("  pings received the processing feed took %s datagrams\n", feedCount.empty() ? "?" : feedCount.c_str());
  check(feedCount == std::to_string(summary.datagrams), "every datagram taken by the processing feed");
  std::printf("  frames served  %zu of %zu pings, %.1f MB on 127.0.0.1:25123\n", frames.pings.size(), cfg.count,
              double(frames.bytes) / 1e6);
  check(frames.pings.size() == cfg.count, "one frame per ping");
  for (std::size_t i = 0; i < frames.pings.size(); ++i) {
    const auto shape = vhall_source::shape_of(cfg, i + 1);
    const Zq_ping_message& m = frames.pings[i];
    check(m.ping_cnt() == i + 1 && m.num_head() == (shape.dual ? 2u : 1u) &&
              m.num_beams() == shape.soundings * m.num_head() && int(m.zq_beam_data_size()) == int(m.num_beams()),
          "frame " + std::to_string(i + 1) + " as the ping sent");
  }

  if (!frames.pings.empty()) {
    // The ping in the middle: where it is and how deep the water is under each beam.
    const std::size_t k = frames.pings.size() / 2;
    const Zq_ping_message& m = frames.pings[k];
    const std::int64_t t = m.timestamp().seconds() * 1000000000LL + m.timestamp().nanos();
    const double seconds = double(t - cfg.start_time_ns) / 1e9;
    double lat = 0, lon = 0;
    cfg.line.position(seconds, lat, lon);
    std::printf("  frame decoded  ping %u: %u head(s), %u beams, %s, %.7f N %.7f E, heading %.1f deg\n",
                m.ping_cnt(), m.num_head(), m.num_beams(), UtcText(t).c_str(), m.latitude_deg(), m.longitude_deg(),
                m.heading_vessel_deg());
    check(t == vhall_source::ping_time_ns(cfg, k + 1) && std::fabs(lat - m.latitude_deg()) < 1e-9 &&
              std::fabs(lon - m.longitude_deg()) < 1e-9,
          "time and position of the decoded frame");
    // Depth below the water line: z of the beam re the reference point minus z of the water line.
    double worst = 0, nadirAcross = 1e9, nadirDepth = 0, shallow = 1e9, deep = -1e9;
    const double along = cfg.line.speed_m_per_s * seconds;
    for (const auto& b : m.zq_beam_data()) {
      const double depth = double(b.z_rerefpoint_m()) - double(m.z_water_level_ref_point_m());
      const double model = cfg.line.seabed_depth(along, b.y_rerefpoint_m());
      worst = std::max(worst, std::fabs(depth - model));
      shallow = std::min(shallow, depth);
      deep = std::max(deep, depth);
      if (std::fabs(b.y_rerefpoint_m()) < std::fabs(nadirAcross)) {
        nadirAcross = b.y_rerefpoint_m();
        nadirDepth = depth;
      }
    }
    const auto& first = m.zq_beam_data(0);
    const auto& last = m.zq_beam_data(m.zq_beam_data_size() - 1);
    std::printf("  depths         ping %u below the water line: nadir %.2f m, %.1f m to port %.2f m, %.1f m to "
                "starboard %.2f m (%.2f .. %.2f m); largest difference from the seabed of the scene %.3f m\n",
                m.ping_cnt(), nadirDepth, -first.y_rerefpoint_m(),
                double(first.z_rerefpoint_m()) - double(m.z_water_level_ref_point_m()), last.y_rerefpoint_m(),
                double(last.z_rerefpoint_m()) - double(m.z_water_level_ref_point_m()), shallow, deep, worst);
    check(worst < 0.01, "depths of the decoded ping on the seabed of the scene");
  }

  DepthStatus(cfg, site.notice.lines(), check);

  const auto toMainApp = site.mainApp.lines();
  const std::size_t readies = site.mainApp.received().count(kReady);
  const std::size_t trigs = site.mainApp.received().count(kTrackTrig);
  std::printf("  MainApp        %zu telegrams: READY %zu x, \"$VTQEL,33\" %zu x\n", toMainApp.size(), readies, trigs);
  check(readies == 1, "READY once");
  check(trigs >= 2, "\"$VTQEL,33\" for the start of line and the stop");

  const auto wd = site.watchdog.lines();
  std::printf("  watchdog       %zu lines\n", wd.size());
  for (const auto& line : wd) std::printf("                 %s\n", Printable(line).c_str());
  check(!wd.empty() && wd.front().compare(0, 9, "$VHWDG,1,") == 0, "watchdog join");
  check(!wd.empty() && wd.back().compare(0, 9, "$VHWDG,2,") == 0, "watchdog leave");

  // The requests in order, a run of the same request once with its count.
  const auto calls = site.gateway.calls();
  std::vector<std::pair<std::string, std::size_t>> runs;
  for (const auto& c : calls) {
    if (!runs.empty() && runs.back().first == c)
      ++runs.back().second;
    else
      runs.emplace_back(c, 1);
  }
  std::printf("  grid engine    %zu HTTP requests\n", calls.size());
  for (const auto& [call, n] : runs)
    std::printf("                 %s%s\n", call.c_str(), n > 1 ? (" (" + std::to_string(n) + " x)").c_str() : "");
  const auto made = [&](const std::string& part) {
    return std::size_t(std::count_if(calls.begin(), calls.end(),
                                     [&](const std::string& c) { return c.find(part) != c.npos; }));
  };
  check(made("PUT /v1/qelgridengine/api/client/signup") > 0, "grid-engine sign-up");
  check(made("gridbuilder/misson_logging?") > 0, "grid-engine logging status for the line");
  check(made("POST /v1/qelgridengine/api/gridbuilder/depthdata?") == summary.heads,
        "grid-engine depth data of every \"#MRZ\"");
  check(made("gridbuilder/writecoverage?") > 0 && made("gridbuilder/writeshiptrack?") > 0,
        "grid-engine coverage and ship track at the stop");
  check(made("DELETE /v1/qelgridengine/api/client/signoff") > 0, "grid-engine sign-off");

  std::printf("  local ports\n");
  for (const auto& [port, c] : {std::make_pair(kStatusPort, &site.status), std::make_pair(kStatusPort2, &site.status2),
                                std::make_pair(kNoticePort, &site.notice)}) {
    const auto lines = c->lines();
    std::printf("                 %u: %zu datagrams%s%s\n", unsigned(port), lines.size(), lines.empty() ? "" : ", the first ",
                lines.empty() ? "" : Describe(lines.front()).c_str());
  }

  // Only a read after the first says so on standard error.
  const bool reread = process.err().find("dbReadSurveyName") != std::string::npos;
  std::printf("  database read  %s\n", reread ? "survey name and processing parameters read again" : "not seen");
  check(reread, "the database read telegram handled");

  // A clean run warns only that the companion program is not installed here.
  std::vector<std::string> warnings;
  std::istringstream log(scene.log());
  for (std::string line; std::getline(log, line);)
    if (line.compare(0, 5, "WARN ") == 0 || line.compare(0, 5, "ERROR") == 0) warnings.push_back(line);
  const auto errors = std::size_t(std::count_if(warnings.begin(), warnings.end(),
                                                [](const std::string& w) { return w[0] == 'E'; }));
  std::printf("  log            %zu warnings, %zu errors in %s\n", warnings.size() - errors, errors,
              scene.logFile.c_str());
  for (const auto& line : warnings) std::printf("                 %s\n", line.c_str());
  check(std::all_of(warnings.begin(), warnings.end(),
                    [](const std::string& w) { return w.find("companion program") != std::string::npos; }),
        "a log without warnings or errors but the companion program's");

  if (check.failed.empty()) {
    std::printf("\nDemo OK: every step happened.\n");
    return 0;
  }
  std::printf("\nDemo FAILED:\n");
  for (const auto& f : check.failed) std::printf("  - missing: %s\n", f.c_str());
  std::printf("process standard error (last 3000 bytes):\n%s\n",
              process.err().substr(process.err().size() > 3000 ? process.err().size() - 3000 : 0).c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!Parse(argc, argv, o)) return Usage();
  if (!netpeers::in_private_netns()) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    return netpeers::exec_in_private_netns(argc, argv);
  }
  int result = 1;
  try {
    result = Run(o);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "pavr_process_demo: %s (run it through scripts/demo, which gives it a network namespace)\n",
                 e.what());
  }
  google::protobuf::ShutdownProtobufLibrary();
  return result;
}
