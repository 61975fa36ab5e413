// reading_scenarios: the whole process against a sounder some of whose "#MRZ"
// are damaged. The built PAVRv2 runs with its survey set-up, a line started,
// the XYZ records subscribed, a frame client and a stand-in gateway on
// 127.0.0.1:9091, and a synthetic sounder on its port.
//
//   reading_scenarios [--scenario damaged|all] [--exe PATH]
//
//   damaged: 60 single-head pings of 32 soundings with 16 seabed-image
//            samples each; in 12 of them a sounding counts 600 samples (its
//            seabed image runs beyond the datagram, its soundings whole), in
//            12 others the soundings are counted 5000 (beyond the datagram:
//            the control). For each kind: how many pings got a ping frame,
//            depths (an XYZ record) and a depth-data upload, and the log
//            lines (warnings and errors) that tell of them.
// Every output is counted after the process has ended (the stop and the
// shutdown telegrams). Runs itself in a private network namespace. Build in
// Release (-DPAVR_BUILD_BENCHMARKS=ON); --exe PATH runs another PAVRv2 (to
// compare two builds).

#include "process_harness/process_harness.h"

#include <netpeers/test_support.h>
#include <vhall_source/vhall_source.h>
#include <vhall_writer/vhall_writer.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace process_harness;
using namespace std::chrono_literals;

enum Kind { kWhole, kSeabedBeyond, kSoundingsBeyond };
const char* const kKindNames[] = {"whole", "seabed image beyond the datagram", "soundings beyond the datagram"};
Kind kindOf(std::size_t ping) { return ping % 5 == 2 ? kSeabedBeyond : ping % 5 == 4 ? kSoundingsBeyond : kWhole; }

bool damaged() {
  vhall_source::source_config cfg;
  cfg.count = 60;
  cfg.rate_hz = 0;  // pings 0.2 s apart on the wire, sent at once
  cfg.heads = vhall_source::head_mode::single;
  cfg.sounder_id = 60;
  cfg.system_id = 2;
  cfg.soundings = 32;
  cfg.samples_per_sounding = 16;
  cfg.first_ping_counter = 1;

  Scene scene("DemoSurvey", "INFO");
  scene.fx.addToken("BINARY_XYZ_DIST", 1);
  UdpCollector mainApp(kMainAppPort), xyz;
  scene.fx.addDatagramDist(1, 60, 101, "XYZ", "127.0.0.1", xyz.port(), 0, 1, 0, 0);
  GatewayStub gateway(scene);
  netpeers::tcp_listener source(kSourcePort);
  netpeers::tcp_stream sounder;
  std::unique_ptr<Process> process = StartLine(scene, mainApp, source, sounder);
  if (!process) {
    std::printf("damaged: the process did not start a line\n");
    return false;
  }
  netpeers::tcp_stream frames = ConnectFrames(*process);

  std::string stream;
  std::size_t sent[3] = {};
  for (const auto& d : vhall_source::preamble(cfg)) stream += d;
  for (std::size_t i = 1; i <= cfg.count; ++i) {
    ++sent[kindOf(i)];
    for (std::string d : vhall_source::ping_datagrams(cfg, i)) {
      if (d.compare(4, 4, "#MRZ") == 0 && Le16(d, 20) == 1) {
        if (kindOf(i) == kSeabedBeyond) PutLe16(d, vhall_writer::mrz_sample_count_offset(d, 10), 600);
        if (kindOf(i) == kSoundingsBeyond) PutLe16(d, vhall_writer::mrz_rx_info_offset(d) + 2, 5000);
      }
      stream += d;
    }
  }
  for (const auto& d : vhall_source::epilogue(cfg)) stream += d;
  const bool streamed = frames.valid() && sounder.send_all(stream);

  // Frames until none has come for 3 s.
  std::map<long, int> framed;
  const std::string all = frames.valid() ? ReadFrames(frames, cfg.count, 3s) : std::string();
  for (const std::string& frame : SplitFrames(all)) {
    std::uint32_t counter = 0;
    if (FramePingCounter(frame.data() + 4, frame.size() - 4, counter)) ++framed[long(counter)];
  }
  const int exitCode = StopLine(*process);

  std::map<long, int> uploaded;
  for (const auto& request : gateway.requestsTo("/v1/qelgridengine/api/gridbuilder/depthdata")) {
    const std::string body = GatewayStub::body(request);
    if (body.size() >= 28) ++uploaded[long(Le16(body, 26))];
  }
  // An XYZ record's ping: where its soundings lie along the line on average
  // (1 m a ping: 5 m/s, 0.2 s apart).
  std::map<long, int> computed;
  for (const auto& record : xyz.lines()) {
    if (record.empty() || record.size() % 24 != 0) continue;
    double sum = 0;
    for (std::size_t at = 0; at < record.size(); at += 24) {
      double lat = 0, lon = 0, along = 0, across = 0;
      std::memcpy(&lat, record.data() + at, 8);
      std::memcpy(&lon, record.data() + at + 8, 8);
      cfg.line.track_position(lat, lon, along, across);
      sum += along;
    }
    ++computed[std::lround(sum / double(record.size() / 24) / (cfg.line.speed_m_per_s * 0.2)) + 1];
  }
  std::size_t frameCount[3] = {}, depthCount[3] = {}, uploadCount[3] = {}, again = 0;
  for (std::size_t i = 1; i <= cfg.count; ++i) {
    const long counter = long(vhall_source::ping_counter_of(cfg, i));
    frameCount[kindOf(i)] += framed.count(counter) != 0;
    depthCount[kindOf(i)] += computed.count(long(i)) != 0;
    uploadCount[kindOf(i)] += uploaded.count(counter) != 0;
    again += std::size_t(std::max(0, framed[counter] - 1) + std::max(0, uploaded[counter] - 1) +
                         std::max(0, computed[long(i)] - 1));
  }
  // The log lines that tell of the damaged pings, by kind.
  std::size_t told[3] = {};
  std::string toldLines;
  std::istringstream log(scene.log());
  for (std::string line; std::getline(log, line);) {
    if (line.compare(0, 4, "WARN") != 0 && line.compare(0, 5, "ERROR") != 0) continue;
    const bool seabed = line.find("seabed") != std::string::npos && line.find("beyond") != std::string::npos;
    const bool soundings = line.find("soundings beyond") != std::string::npos ||
                           line.find("soundings of") != std::string::npos;
    if (!seabed && !soundings) continue;
    ++told[seabed ? kSeabedBeyond : kSoundingsBeyond];
    const std::size_t text = line.find(" - ");
    const std::string shown = text == std::string::npos ? line : line.substr(text + 3);
    if (toldLines.find(shown.substr(0, 60)) == std::string::npos) toldLines += "    " + shown + "\n";
  }
  std::printf("damaged: %zu single-head pings sent%s; exit code %d\n", std::size_t(cfg.count),
              streamed ? "" : " (the stream was cut)", exitCode);
  std::printf("  %-34s %8s %8s %8s %10s\n", "pings", "frame", "depths", "upload", "log lines");
  for (int k : {kSeabedBeyond, kSoundingsBeyond, kWhole}) {
    std::printf("  %-34s %3zu / %-2zu %3zu / %-2zu %3zu / %-2zu %10s\n", kKindNames[k], frameCount[k], sent[k],
                depthCount[k], sent[k], uploadCount[k], sent[k],
                k == kWhole ? "-" : std::to_string(told[k]).c_str());
  }
  if (again > 0) std::printf("  outputs that came more than once for one ping: %zu\n", again);
  std::printf("  lines, each kind once:\n%s", toldLines.c_str());
  return again == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (!netpeers::in_private_netns()) return netpeers::exec_in_private_netns(argc, argv);
  std::string scenario;
  if (!ReadScenarioOptions(argc, argv, "reading_scenarios", scenario)) return 2;
  bool ok = true;
  if (scenario == "damaged" || scenario == "all") ok = damaged() && ok;
  return ok ? 0 : 1;
}
