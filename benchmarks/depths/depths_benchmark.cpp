// Whole depth computation of a 1200-sounding ping (geoid model and tide list
// loaded) next to the batch projection of the same 1200 positions alone.
// "allocs_per_ping" counts heap allocations inside the timed loop.

#include "vuzoZER_RT/depths/Geoid.h"
#include "vuzoZER_RT/geodesy/Projection.h"
#include "vuzoZER_RT/depths/Tide.h"
#include "vuzoZER_RT/depths/makeDepths.h"

#include <vhall_writer/vhall_writer.h>

#include <benchmark/benchmark.h>

#include "../common/allocation_counter.h"
#include "../common/mercator_projection.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>


namespace {

// Sounding i lies across track at i - 600 metres, so index 600 is at 0 and the indices span -600
// to 599.
constexpr int kSoundings = 1200;
constexpr double kLat = 59.9;
constexpr double kLon = 10.7;

// Built once through fixture() and shared by both benchmarks, so the model, tides and ping are set
// up only once per run.
struct Fixture {
  Fixture() {
    char pattern[] = "/tmp/pavr_depths_bench_XXXXXX";
    folder = mkdtemp(pattern);
    projection = mercatorProjection(folder);

    // East-west cross lines of three stations every 0.0025 degrees of latitude.
    std::ostringstream model;
    // Ten significant digits keep the 0.0025-degree steps exact in the written model.
    model.precision(10);
    // 9 lines of 3 stations. The load aborts unless the model yields 8 enabled areas, one fewer
    // than the lines.
    for (int line = 0; line < 9; ++line) {
      for (int k = 0; k < 3; ++k) {
        model << (k + 1) << " " << kLat - 0.01 + 0.0025 * line << " " << kLon - 0.01 + 0.01 * k << " "
              << 35.0 + 0.1 * line + 0.05 * k << " " << 0.4 + 0.01 * line << "\n";
      }
    }
    const std::string geoidFile = folder + "/geoidmodel.geoid";
    std::ofstream(geoidFile) << model.str();
    if (readGeoidModel(geoidFile.c_str(), projection.get()) != 0 || areasEnabled() != 8) std::abort();

    // Real-time tide every 10 minutes around the ping.
    realtimeTides.clear();
    for (int m = 0; m < 60; m += 10) {
      char line[64];
      // Each minute m gives the value 1.0 + m / 100, so m = 20 writes 1.20.
      std::snprintf(line, sizeof line, "$GPTIDE,2023111422%02d,%.2f*00", m, 1.0 + m / 100.0);
      parseTideSentence(line, nullptr);
    }

    // The ping: soundings across track (north-south here) through several areas.
    vhall_writer::mrz_datagram m;
    m.header = vhall_writer::make_header("#MRZ", 1700000000LL * 1000000000LL + 5000000, 1, 7, 2040);
    m.latitude = kLat;
    m.longitude = kLon;
    m.ellipsoid_height_re_ref_point = 40.0f;
    for (int i = 0; i < kSoundings; ++i) {
      vhall_writer::mrz_sounding s;
      s.sounding_index = static_cast<uint16_t>(i);
      s.detection_type = 0;
      s.detection_method = 1;
      const float across = -600.0f + i;  // metres
      s.y_re_ref_point_m = across;
      s.z_re_ref_point_m = 50.0f + 0.01f * i;
      // Metres converted to degrees at 111000 per degree, so sounding 0 lies about 0.0054 degrees
      // south.
      s.delta_latitude = across / 111000.0f;
      s.delta_longitude = 1e-6f * i;
      // Travel time grows away from the centre, so sounding 0 gets 0.07 + 0.006 = 0.076.
      s.two_way_travel_time = 0.07f + 0.00001f * std::abs(i - kSoundings / 2);
      s.si_centre_sample = 8;
      s.samples.assign(16, static_cast<int16_t>(i));
      m.soundings.push_back(s);
      // The same 1200 positions are kept apart for the batch projection benchmark.
      lat.push_back(kLat + static_cast<double>(s.delta_latitude));
      lon.push_back(kLon + static_cast<double>(s.delta_longitude));
    }
    m.num_valid_soundings = kSoundings;
    datagram = vhall_writer::write_mrz(m);
    // The outputs are sized once here, so the timed loop of transformMany allocates nothing for
    // them.
    north.resize(kSoundings);
    east.resize(kSoundings);
  }
  ~Fixture() {
    const std::string cmd = "rm -rf '" + folder + "'";
    if (std::system(cmd.c_str()) != 0) {
    }
  }
  std::string folder;
  std::unique_ptr<CProjection> projection;
  std::string datagram;
  std::vector<double> lat, lon, north, east;
};

// Function-local static, built on the first call and reused after that.
Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_BatchProjection1200(benchmark::State& state) {
  Fixture& f = fixture();
  const long before = allocationCount();
  for (auto _ : state) {
    f.projection->transformMany(f.lat.data(), f.lon.data(), kSoundings, f.north.data(), f.east.data());
    // Keeps the compiler from dropping the transform whose result is never read.
    benchmark::DoNotOptimize(f.north.data());
  }
  state.counters["allocs_per_ping"] =
      static_cast<double>(allocationCount() - before) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_BatchProjection1200)->Unit(benchmark::kMicrosecond);

void BM_DepthComputation1200(benchmark::State& state) {
  Fixture& f = fixture();
  auto depths = std::make_unique<CmakeDepths>();
  depths->setProjection(f.projection.get());
  std::memcpy(depths->datagram, f.datagram.data(), f.datagram.size());
  depths->datagramLength = static_cast<int32_t>(f.datagram.size());
  // This untimed call both warms up and lets the result be checked before timing starts.
  depths->datagramArrived();  // warm-up: first-use statics
  // Expects every sounding computed, exactly one area active and a non-zero depth at the centre
  // beam; otherwise the benchmark is skipped.
  if (depths->beamCount != kSoundings || depths->areasActive != 1 || depths->beams[600].depthBelowVref == 0.0) {
    state.SkipWithError("ping not computed as expected");
    return;
  }
  const long before = allocationCount();
  for (auto _ : state) {
    // The same datagram is recomputed on every iteration, so each one does the full computation.
    depths->datagramArrived();
    benchmark::DoNotOptimize(depths->beams[0].depth);
  }
  state.counters["allocs_per_ping"] =
      static_cast<double>(allocationCount() - before) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_DepthComputation1200)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
