// The processing feed of the running process in one thread, without the
// sockets: partitions joined, the main object's datagram entry, the depth
// computation with projection, geoid model and predicted tide, the side scan
// with its line sent, the status lines and the relayed records, as the
// process sets them up. Runs itself in a private network namespace (the
// status lines and side-scan lines go to the system's fixed local ports).
//
//   feed_benchmark [google benchmark flags]
//       BM_FeedReplayPing: the replay benchmark's pings (dual head, 2 x 1200
//       soundings of 16 samples, 3 partitions each), a geoid model of one
//       area as the process's scene has it; BM_FeedReplayPingManyAreas: the
//       same over a model of 300 areas; "allocs_per_ping" counts heap
//       allocations inside the timed loop. BM_SideScanLine: the side-scan
//       line of one head of those pings alone.
//   feed_benchmark --pings N [--many-areas]
//       feeds N of those pings after a warm-up of 20 and exits (for
//       valgrind --tool=callgrind --toggle-collect='*feedPings*').
//   feed_benchmark --record FILE [--pings N]
//       feeds N (default 4000) varied pings (single and dual head, 0 to 1250
//       soundings, rejected and missing detections, reversed samples, missing
//       ellipsoid heights, the vessel moving across, between and out of 300
//       overlapping geoid areas, direct and interpolated) and writes every
//       output of every ping to FILE: the beam results, side-scan records and
//       samples, ping summary and results, the side-scan line, every relayed
//       record and every UDP datagram on the status and side-scan ports.
//       Two builds compared with cmp give the same file byte for byte.

#include "vuzoZER_RT/chain/DatagramJoiner.h"
#include "vuzoZER_RT/common/FeedLoad.h"
#include "vuzoZER_RT/depths/Geoid.h"
#include "vuzoZER_RT/chain/PAVR_Main.h"
#include "vuzoZER_RT/geodesy/Projection.h"
#include "vuzoZER_RT/geodesy/ProjectionAhead.h"
#include "vuzoZER_RT/sidescan/SideScan.h"
#include "vuzoZER_RT/sidescan/SonarImageParams.h"
#include "vuzoZER_RT/depths/Tide.h"

#include <vhall/udp_ports.h>
#include <vhall_source/vhall_source.h>
#include <vhall_writer/vhall_writer.h>
#include <netpeers/netpeers.h>
#include <netpeers/test_support.h>

#include "../common/allocation_counter.h"
#include "../common/mercator_projection.h"
#include "../common/recording_loop.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr uint16_t kStatusPort = 4811;
constexpr double kMetresPerDegree = 111320.0;

// The sounder's stream as the replay benchmark sends it.
vhall_source::source_config ReplayConfig() {
  vhall_source::source_config cfg;
  cfg.heads = vhall_source::head_mode::dual;
  cfg.soundings = 1200;
  cfg.rate_hz = 100;
  cfg.count = 250;
  return cfg;
}

// Every datagram that reaches one local UDP port.
class UdpSink {
 public:
  explicit UdpSink(uint16_t port) : m_listener(port) { m_listener.set_receive_buffer(64 << 20); }
  // What arrived since the last call, each datagram as "<port> <size>\n<bytes>".
  void drain(std::string& out) {
    for (const std::string& d : m_listener.drain()) {
      out += "udp " + std::to_string(m_listener.port()) + " " + std::to_string(d.size()) + "\n";
      out += d;
    }
  }

 private:
  netpeers::udp_listener m_listener;
};

// The main object with its relays written down.
class RecordingMain : public CPAVR_Main {
 public:
  using CPAVR_Main::CPAVR_Main;
  std::string* relays = nullptr;
  void datagramSubscrArrived(QString type, QByteArray bytes) override {
    if (relays == nullptr) return;
    *relays += "relay " + type.toStdString() + " " + std::to_string(bytes.size()) + "\n";
    relays->append(bytes.constData(), static_cast<size_t>(bytes.size()));
  }
};

// Writes every result of each ping of the owner (the last module of the chain).
class ResultRecorder : public CBaseProcessing {
 public:
  RecordingMain* main = nullptr;
  CSideScan* sideScan = nullptr;
  std::string* out = nullptr;
  long pings = 0;
  int datagramArrived() override { return 0; }
  int depthsReady() override {
    ++pings;
    if (out == nullptr) return 0;
    const CmakeDepths& d = *main;
    auto bytes = [this](const char* what, const void* p, size_t n) {
      *out += std::string(what) + " " + std::to_string(n) + "\n";
      out->append(static_cast<const char*>(p), n);
    };
    const int records = std::clamp(d.beamCount + d.extraDetectionCount, 0, kMaxBeams);
    bytes("beams", d.beams, sizeof(S_oneDepth_RT) * static_cast<size_t>(records));
    const int sideBeams = std::clamp(d.sideScanBeamCount, 0, kMaxBeams);
    bytes("sidescan", d.sideScanBeams, sizeof(SideScanBeam) * static_cast<size_t>(sideBeams));
    const int samples = std::clamp(d.sideScanSampleTotal, 0, kMaxSideScanSamples);
    bytes("samples", d.sideScanSamples, sizeof(int16_t) * static_cast<size_t>(samples));
    bytes("summary", &d.pingSummary, sizeof d.pingSummary);
    std::ostringstream s;
    s.precision(17);
    s << "ping " << d.pingLatitude << " " << d.pingLongitude << " " << d.headingCentideg << " " << d.speedValue << " "
      << d.soundSpeedCms << " " << d.nadirIndex << " " << d.transducerDepthCm << " " << d.beamCount << " "
      << d.extraDetectionCount << " " << d.lastTide << " " << d.lastGeoid << " " << d.lastVref << " "
      << d.areasActive << " " << d.sideScanReady << " " << d.lastPingCounter << " " << d.dualHeadPing << "\n";
    *out += s.str();
    sideScan->flushLines();  // the line is built and sent by the side scan's thread
    bytes("line", sideScan->sideScanDatagram, sizeof sideScan->sideScanDatagram);
    return 0;
  }
};

// The survey set-up of the process: data folder with "gui.ini", the
// projection, a geoid model and the predicted tide.
struct Scene {
  Scene() {
    char pattern[] = "/tmp/pavr_feed_bench_XXXXXX";
    folder = mkdtemp(pattern);
    ::setenv("ProgramData", folder.c_str(), 1);
    const std::string data = folder + "/Varnholt/vqel/";
    const std::string cmd = "mkdir -p '" + data + "'";
    if (std::system(cmd.c_str()) != 0) std::abort();
    std::ofstream(data + "gui.ini") << "[RUNTIME]\nActiveSounder=ZQ60\n";
    projection = mercatorProjection(folder);
  }
  ~Scene() {
    const std::string cmd = "rm -rf '" + folder + "'";
    if (std::system(cmd.c_str()) != 0) {
    }
  }

  // The process's scene: two cross lines of three stations across the line
  // at 200 m and 5 km, 1 km either side.
  void oneAreaModel(const vhall_source::source_config& cfg) {
    std::ostringstream m;
    m.precision(10);
    const double along[2] = {-200.0, 5000.0};
    for (int line = 0; line < 2; ++line) {
      int type = 1;
      for (const double across : {-1000.0, 0.0, 1000.0}) {
        double lat = 0, lon = 0;
        cfg.line.offset(along[line], across, lat, lon);
        m << type++ << " " << lat << " " << lon << " " << 35.0 + line << " " << 0.4 + 0.1 * line << "\n";
      }
    }
    loadGeoid(m.str(), 1);
  }

  // 301 cross lines 100 m apart along a line heading north-east from the
  // start, 2 to 4 stations each, tilted against each other (neighbouring
  // areas overlap), with a gap (a short separator line) after line 150.
  void manyAreaModel(const vhall_source::source_config& cfg, int expectedAreas) {
    std::ostringstream m;
    m.precision(10);
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> tilt(-60.0, 60.0);
    for (int line = 0; line <= 300; ++line) {
      if (line == 151) m << "9\n";
      const int stations = line % 37 == 5 ? 4 : (line % 2 == 0 ? 3 : 2);
      const double t = tilt(rng);
      for (int k = 0; k < stations; ++k) {
        const double across = -1500.0 + 3000.0 * k / (stations - 1);
        double lat = 0, lon = 0;
        cfg.line.offset(-500.0 + 100.0 * line + t * across / 1500.0, across, lat, lon);
        m << k + 1 << " " << lat << " " << lon << " " << 30.0 + 0.01 * line + 0.1 * k << " "
          << 0.3 + 0.002 * line - 0.05 * k << "\n";
      }
    }
    loadGeoid(m.str(), expectedAreas);
  }

  void loadGeoid(const std::string& text, int expectedAreas) {
    const std::string file = folder + "/geoidmodel.geoid";
    std::ofstream(file) << text;
    if (readGeoidModel(file.c_str(), projection.get()) != 0 || areasEnabled() != expectedAreas) {
      std::fprintf(stderr, "geoid model: %d areas, %d expected\n", areasEnabled(), expectedAreas);
      std::abort();
    }
  }

  // Hourly predicted tide around the stream's time.
  void tide(int64_t startNs) {
    std::string text = "( Predicted tide )\n";
    const time_t start = static_cast<time_t>(startNs / 1000000000LL) / 3600 * 3600;
    for (int h = -6; h <= 30; ++h) {
      const time_t t = start + h * 3600;
      std::tm tm{};
      gmtime_r(&t, &tm);
      char line[64];
      std::snprintf(line, sizeof line, "%04d%02d%02d%02d%02d%02d %.2f\n", tm.tm_year + 1900, tm.tm_mon + 1,
                    tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, 1.0 + 0.15 * h);
      text += line;
    }
    const std::string file = folder + "/predictedtide.tide";
    std::ofstream(file) << text;
    if (readPredictedTide(file.c_str()) != 0) std::abort();
  }

  std::string folder;
  std::unique_ptr<CProjection> projection;
};

// The processing objects as the control object makes them: the main object
// with the side scan first in its chain (parameters of the start wait, its
// output port), then the recorder.
struct Feed {
  explicit Feed(Scene& scene) {
    CmakeDepths::setTokenReader([](const char* name) {
      static const std::map<std::string, int> tokens{{"MRZ_INTERPOLATE", 1}, {"MDM_NMEA_TIMEINTERVAL_MS", 2000}};
      const auto t = tokens.find(name);
      return t == tokens.end() ? 0 : t->second;
    });
    main = std::make_unique<RecordingMain>(QStringLiteral("PAVR_ZQ60_101"));
    main->setDbOperations(nullptr);
    main->setProjection(scene.projection.get());
    sideScan = new CSideScan();
    main->sideScan = sideScan;
    main->addProcessing(sideScan);
    CSonarImageParams params;
    params.imageEnabled = true;
    params.value1 = 1;
    params.numCells = 800;
    params.portLimit = -5000;
    params.starboardLimit = 5000;
    params.value5 = 0;
    params.value6 = static_cast<int8_t>(0xFB);
    params.value7 = static_cast<int8_t>(0xBA);
    params.flag8 = false;
    sideScan->setSonarImageParams(params);
    sideScanPort = vhall::port_for_model(60, 101, vhall::kPortKindMainAppBase);
    sideScan->outputPort = sideScanPort;
    recorder = new ResultRecorder();
    recorder->main = main.get();
    recorder->sideScan = sideScan;
    main->addProcessing(recorder);
  }

  // One datagram off the queue, as the feed thread takes it. With lookAhead,
  // a whole datagram waits until the next one is known (or flush), which the
  // main object is told of first, as the process's feed does while behind.
  void feed(const char* bytes, size_t size) {
    const char* whole = nullptr;
    size_t length = 0;
    if (joiner.join(bytes, size, whole, length)) {
      // As the process's feed: a joined datagram goes on in its own array.
      QByteArray joined = joiner.takeJoined();
      if (!lookAhead) {
        if (!joined.isEmpty()) {
          main->handleDatagram(joined);
        } else {
          main->handleDatagram(whole, static_cast<int>(length));
        }
        return;
      }
      if (joined.isEmpty()) joined = QByteArray(whole, static_cast<int>(length));
      // Announced as soon as it is known; handled once two more are.
      main->expectNext(joined.constData(), joined.size());
      held.push_back(std::move(joined));
      if (held.size() > kHeldAhead) {
        main->handleDatagram(held.front());
        held.pop_front();
      }
    }
  }
  void flush() {
    for (const QByteArray& d : held) main->handleDatagram(d);
    held.clear();
  }
  void feed(const std::string& d) { feed(d.data(), d.size()); }

  // With the position interpolation, as the process's feed does while behind:
  // the pings of one ping's datagrams announced, before they are fed, with
  // the fixes among them and the first fix of the datagrams after them (the
  // fix that will release them).
  void announceReleases(const std::vector<std::string>& current, const std::vector<std::string>& after) {
    if (!lookAhead || main->mrzDirect) return;
    std::vector<QByteArray> pings;
    std::vector<std::string> fixes;
    for (const std::string& d : current) {
      if (d.size() > 8 && d.compare(4, 4, "#SPO") == 0) {
        fixes.push_back(d);
        continue;
      }
      const char* whole = nullptr;
      size_t length = 0;
      if (!announceJoiner.join(d.data(), d.size(), whole, length)) continue;
      QByteArray joined = announceJoiner.takeJoined();
      if (joined.isEmpty()) joined = QByteArray(whole, static_cast<int>(length));
      if (joined.size() > 8 && std::memcmp(joined.constData() + 4, "#MRZ", 4) == 0) pings.push_back(joined);
    }
    const auto next = std::find_if(after.begin(), after.end(),
                                   [](const std::string& d) { return d.size() > 8 && d.compare(4, 4, "#SPO") == 0; });
    if (next == after.end()) return;
    fixes.push_back(*next);
    std::vector<CPingInterpolation::ComingFix> coming;
    for (const std::string& f : fixes) coming.push_back({f.data(), static_cast<int32_t>(f.size())});
    for (size_t k = 0; k < pings.size(); ++k) {
      const QByteArray* following = k + 1 < pings.size() ? &pings[k + 1] : nullptr;
      main->expectRelease(pings[k].constData(), pings[k].size(), following ? following->constData() : nullptr,
                          following ? following->size() : 0, coming.data(), coming.size());
    }
  }

  std::unique_ptr<RecordingMain> main;
  CSideScan* sideScan = nullptr;
  ResultRecorder* recorder = nullptr;
  uint16_t sideScanPort = 0;
  CDatagramJoiner joiner;
  CDatagramJoiner announceJoiner;  // the pings announced, joined apart
  bool lookAhead = false;
  static constexpr size_t kHeldAhead = 2;  // as the process's feed looks ahead
  std::deque<QByteArray> held;
};

// The replay benchmark's recording: every ping's datagrams, with wire times
// and ping counters moved on for each loop, as the replay does.
class ReplayStream {
 public:
  explicit ReplayStream(const vhall_source::source_config& cfg) : m_cfg(cfg) {
    preamble = vhall_source::preamble(cfg);
    for (size_t i = 1; i <= cfg.count; ++i) m_pings.push_back(vhall_source::ping_datagrams(cfg, i));
  }
  const std::vector<std::string>& ping(size_t n) {
    if (n > 0 && n % m_pings.size() == 0) nextLoop();
    return m_pings[n % m_pings.size()];
  }

 private:
  void nextLoop() {
    const int64_t ns = static_cast<int64_t>(double(m_cfg.count) / m_cfg.rate_hz * 1e9);
    for (auto& ping : m_pings) {
      for (std::string& d : ping) moveOneLoopOn(d.data(), ns, static_cast<uint16_t>(m_cfg.count));
    }
  }
  vhall_source::source_config m_cfg;
  std::vector<std::vector<std::string>> m_pings;

 public:
  std::vector<std::string> preamble;
};

// The replay's pings through the feed.
struct ReplayRoad {
  explicit ReplayRoad(bool manyAreas) : cfg(ReplayConfig()), stream(cfg), feed(scene) {
    if (manyAreas) {
      scene.manyAreaModel(cfg, 299);
    } else {
      scene.oneAreaModel(cfg);
    }
    scene.tide(cfg.start_time_ns);
    feed.main->rawFileActive = true;
    for (const std::string& d : stream.preamble) feed.feed(d);
  }
  void feedPing() {
    for (const std::string& d : stream.ping(next++)) feed.feed(d);
  }
  Scene scene;
  vhall_source::source_config cfg;
  ReplayStream stream;
  Feed feed;
  size_t next = 0;
};

void RunReplay(benchmark::State& state, bool manyAreas) {
  ReplayRoad road(manyAreas);
  // Warm-up: first-use statics, buffers, the projection worker threads' lanes.
  for (int i = 0; i < 200; ++i) road.feedPing();
  const long pingsBefore = road.feed.recorder->pings;
  const long before = allocationCount();
  for (auto _ : state) road.feedPing();
  const long heads = road.feed.recorder->pings - pingsBefore;
  if (heads != 2 * static_cast<long>(state.iterations())) {
    state.SkipWithError("not every head was computed");
    return;
  }
  state.counters["allocs_per_ping"] =
      static_cast<double>(allocationCount() - before) / static_cast<double>(state.iterations());
  state.counters["geoid_areas"] = areasEnabled();
}

void BM_FeedReplayPing(benchmark::State& state) { RunReplay(state, false); }
BENCHMARK(BM_FeedReplayPing)->Unit(benchmark::kMicrosecond);

void BM_FeedReplayPingManyAreas(benchmark::State& state) { RunReplay(state, true); }
BENCHMARK(BM_FeedReplayPingManyAreas)->Unit(benchmark::kMicrosecond);

// The side-scan line of the last head of a replay ping, built again and again.
void BM_SideScanLine(benchmark::State& state) {
  ReplayRoad road(false);
  for (int i = 0; i < 3; ++i) road.feedPing();
  RecordingMain& m = *road.feed.main;
  CSideScan& s = *road.feed.sideScan;
  long samples = 0;
  for (auto _ : state) {
    s.accumulateSideScanCells(m.sideScanBeams, m.sideScanBeamCount, m.lastPingCounter, m.lastSwathPosition);
    benchmark::DoNotOptimize(s.sideScanDatagram);
    samples += s.sampleCount;
  }
  state.counters["samples"] = static_cast<double>(samples) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_SideScanLine)->Unit(benchmark::kMicrosecond);

// Kept out of line: callgrind collects inside it only.
__attribute__((noinline)) void feedPings(ReplayRoad& road, long n) {
  for (long i = 0; i < n; ++i) road.feedPing();
}

int Profile(long pings, bool manyAreas) {
  ReplayRoad road(manyAreas);
  for (int i = 0; i < 20; ++i) road.feedPing();
  feedPings(road, pings);
  std::printf("%ld pings fed, %ld heads computed, %d geoid areas\n", pings, road.feed.recorder->pings - 40,
              areasEnabled());
  return 0;
}

// ---------------------------------------------------------------------------
// Varied pings for the record.

class VariedStream {
 public:
  explicit VariedStream(const vhall_source::source_config& cfg) : m_cfg(cfg), m_rng(20240611) {}

  // The datagrams of ping n (1-based): a "#SPO" (mostly), then one or two "#MRZ" in partitions.
  std::vector<std::string> ping(long n) {
    std::vector<std::string> out;
    auto chance = [this](double p) { return std::uniform_real_distribution<double>(0, 1)(m_rng) < p; };
    auto uniform = [this](double a, double b) { return std::uniform_real_distribution<double>(a, b)(m_rng); };
    auto integer = [this](int a, int b) { return std::uniform_int_distribution<int>(a, b)(m_rng); };

    // Along the line with the model's cross lines, now and then a jump
    // across it, back or out of the model.
    m_along += uniform(0.5, 12.0);
    m_across += uniform(-3.0, 3.0);
    if (chance(0.01)) m_along = uniform(-2000.0, 32000.0);
    if (chance(0.01)) m_across = uniform(-2500.0, 2500.0);
    if (chance(0.005)) m_along = 15050.0;  // in the gap
    const int64_t t = m_cfg.start_time_ns + n * 10000000LL + (chance(0.02) ? -integer(0, 50) * 1000000LL : 0);
    double lat = 0, lon = 0;
    m_cfg.line.offset(m_along, m_across, lat, lon);
    const double heading = m_cfg.line.heading_deg + uniform(-20.0, 20.0);

    if (!chance(0.03)) {
      vhall_writer::spo_fields f;
      f.latitude_deg = lat;
      f.longitude_deg = lon;
      f.speed_over_ground_m_per_sec = static_cast<float>(uniform(0, 8));
      f.course_over_ground_deg = static_cast<float>(heading);
      f.time_from_sensor_sec = static_cast<uint32_t>((t - 5000000) / 1000000000LL);
      f.time_from_sensor_nanosec = static_cast<uint32_t>((t - 5000000) % 1000000000LL);
      f.text = "$GPGGA,fix";
      out.push_back(vhall_writer::write_spo(vhall_writer::make_header("#SPO", t - 5000000, 0, 40, 101), f));
    }

    const bool dual = chance(0.75);
    const int heads = dual ? (chance(0.03) ? 1 : 2) : 1;
    const uint32_t sounder = chance(0.3) ? 50 : 101;
    const uint16_t counter = static_cast<uint16_t>(chance(0.02) ? m_counter : ++m_counter);
    for (int h = 0; h < heads; ++h) {
      vhall_writer::mrz_datagram m;
      m.header = vhall_writer::make_header("#MRZ", t, 1, 40, sounder);
      m.ping_counter = counter;
      m.fan_index = static_cast<uint8_t>(dual ? h : (chance(0.1) ? 2 : 0));
      m.fans_per_ping = static_cast<uint8_t>(dual ? 2 : 1);
      m.num_rx_transducers = static_cast<uint8_t>(dual ? 2 : 1);
      m.rx_transducer_index = m.fan_index;
      m.swath_position = static_cast<uint8_t>(chance(0.1) ? 1 : 0);
      m.swaths_per_ping = static_cast<uint8_t>(m.swath_position + 1);
      m.latitude = lat;
      m.longitude = lon;
      m.heading_vessel = static_cast<float>(heading);
      m.sound_speed_at_tx_depth = static_cast<float>(uniform(1450, 1550));
      m.tx_transducer_depth = static_cast<float>(uniform(2, 8));
      m.z_water_level_re_ref_point = static_cast<float>(uniform(-2, 1));
      m.ellipsoid_height_re_ref_point = chance(0.05) ? std::nanf("") : static_cast<float>(uniform(30, 50));
      m.absorption_coefficient = static_cast<float>(uniform(0, 60));

      const int soundings = chance(0.6) ? 1200 : (chance(0.05) ? 0 : integer(1, 1250));
      const int extra = chance(0.1) ? integer(0, 40) : 0;
      const double halfWidth = uniform(20.0, 1200.0);
      const double side = dual ? (h == 0 ? -1.0 : 1.0) : 0.0;
      const double depth = uniform(10.0, 300.0);
      const double cosH = std::cos(heading * M_PI / 180.0), sinH = std::sin(heading * M_PI / 180.0);
      int valid = 0;
      for (int i = 0; i < soundings + extra; ++i) {
        vhall_writer::mrz_sounding s;
        s.sounding_index = static_cast<uint16_t>(i);
        const double f = soundings > 1 ? double(i) / (soundings - 1) : 0.5;
        double y = dual ? side * halfWidth * (h == 0 ? 1.0 - f : f) : -halfWidth + 2 * halfWidth * f;
        y += uniform(-1.0, 1.0);
        if (chance(0.002)) y = 0.0;
        s.y_re_ref_point_m = static_cast<float>(y);
        s.x_re_ref_point_m = static_cast<float>(uniform(-2, 2));
        s.z_re_ref_point_m = static_cast<float>(chance(0.01) ? 0.0 : depth + 0.05 * y + uniform(-1, 1));
        s.detection_type = static_cast<uint8_t>(chance(0.9) ? 0 : (chance(0.5) ? 1 : 2));
        s.detection_method = static_cast<uint8_t>(chance(0.05) ? 0 : 1);
        if (s.detection_type == 0) ++valid;
        s.detection_class = static_cast<uint8_t>(integer(0, 3));
        s.quality_factor = static_cast<float>(uniform(-10, 300));
        s.reflectivity1_db = static_cast<float>(uniform(-50, 0));
        s.detection_window_length = static_cast<float>(uniform(0, 70000));
        s.mean_absorption_coefficient = static_cast<float>(uniform(0, 60));
        s.beam_angle_re_rx = static_cast<float>(uniform(-75, 75));
        const double range = std::sqrt(depth * depth + y * y);
        s.two_way_travel_time = static_cast<float>(chance(0.02) ? uniform(0, 1) : 2.0 * range / 1500.0);
        // The sounding's position: across track, perpendicular to the heading.
        const double dn = -sinH * y, de = cosH * y;
        s.delta_latitude = static_cast<float>(dn / kMetresPerDegree);
        s.delta_longitude = static_cast<float>(de / (kMetresPerDegree * std::cos(lat * M_PI / 180.0)));
        const int samples = chance(0.1) ? 0 : integer(1, 40);
        s.si_centre_sample = static_cast<uint16_t>(chance(0.1) ? integer(0, 2) : integer(0, samples + 1));
        for (int k = 0; k < samples; ++k) s.samples.push_back(static_cast<int16_t>(integer(-1400, 400)));
        (i < soundings ? m.soundings : m.extra_detections).push_back(s);
      }
      m.num_valid_soundings = static_cast<uint16_t>(valid);
      const std::string whole = vhall_writer::write_mrz(m);
      const size_t partition = chance(0.3) ? 64000 : static_cast<size_t>(integer(20000, 70000));
      for (std::string& p : vhall_writer::split_partitions(whole, partition)) out.push_back(std::move(p));
    }
    return out;
  }

 private:
  vhall_source::source_config m_cfg;
  std::mt19937 m_rng;
  double m_along = -800.0;
  double m_across = 0.0;
  uint16_t m_counter = 0;
};

int Record(const std::string& path, long pings) {
  Scene scene;
  // The record is written between the pings: the batches come too far apart
  // for the projection to share them by itself, and the lines for the side
  // scan to hand them to its thread.
  scene.projection->shareEveryBatch(true);
  vhall_source::source_config cfg = ReplayConfig();
  scene.manyAreaModel(cfg, 299);
  scene.tide(cfg.start_time_ns);
  Feed feed(scene);
  feed.sideScan->handOverEveryLine(true);  // likewise the side-scan lines
  feed.lookAhead = true;                    // and the positions projected ahead,
  feedload::noteWaiting(feedload::kBehindBytes + 1);  // also the interpolated second heads
  UdpSink status(kStatusPort), line(feed.sideScanPort);
  std::string out;
  feed.main->relays = &out;
  feed.recorder->out = &out;
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  for (const std::string& d : vhall_source::preamble(cfg)) feed.feed(d);
  VariedStream stream(cfg);
  std::vector<std::string> next = stream.ping(1);
  for (long n = 1; n <= pings; ++n) {
    // The first half interpolated, the second half passed at once.
    feed.main->mrzDirect = n > pings / 2;
    out += "ping " + std::to_string(n) + "\n";
    const std::vector<std::string> current = std::move(next);
    next = n < pings ? stream.ping(n + 1) : std::vector<std::string>();
    feed.announceReleases(current, next);
    for (const std::string& d : current) feed.feed(d);
    feed.flush();
    feed.main->flushStatusLines(std::chrono::seconds(10));  // sent by their own thread while behind
    status.drain(out);
    line.drain(out);
    file.write(out.data(), static_cast<std::streamsize>(out.size()));
    out.clear();
  }
  std::printf("%ld pings, %ld heads computed, %d geoid areas, %ld projection batches shared with worker threads, "
              "%ld projected ahead and taken (%ld in vain), %ld searched ahead in the geoid model; written to %s\n",
              pings, feed.recorder->pings, areasEnabled(), scene.projection->sharedBatches(),
              feed.main->projectionAhead() ? feed.main->projectionAhead()->taken() : 0L,
              feed.main->projectionAhead() ? feed.main->projectionAhead()->missed() : 0L,
              feed.main->geoidSearchedAhead(), path.c_str());
  return file ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  // The status and side-scan lines go to fixed local ports: a network namespace of our own.
  if (!netpeers::in_private_netns()) return netpeers::exec_in_private_netns(argc, argv);
  QCoreApplication app(argc, argv);
  std::string record;
  long pings = -1;
  bool manyAreas = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--record" && i + 1 < argc) {
      record = argv[++i];
    } else if (a == "--pings" && i + 1 < argc) {
      pings = std::atol(argv[++i]);
    } else if (a == "--many-areas") {
      manyAreas = true;
    }
  }
  if (!record.empty()) return Record(record, pings > 0 ? pings : 4000);
  if (pings > 0) return Profile(pings, manyAreas);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
