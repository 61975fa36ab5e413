// Points per second of CProjection's single and batch transforms, next to bare
// proj_trans_generic on the same 1200 positions (one ping of one head).

#include "vuzoZER_RT/geodesy/Projection.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kBeams = 1200;

struct Ping {
  std::vector<double> lat, lon, north, east;
  Ping() : lat(kBeams), lon(kBeams), north(kBeams), east(kBeams) {
    for (int i = 0; i < kBeams; ++i) {
      lat[i] = 54.1 + i * 1e-6;
      lon[i] = 7.9 + (i - kBeams / 2) * 3e-5;
    }
  }
};

const char* targetFor(int which) {
  return which == 0 ? "+proj=merc +units=cm +ellps=WGS84" : "EPSG:32632";
}

// A projection of its own, built from a file in a temporary folder.
CProjection& projection(int which) {
  static CProjection* made[2] = {nullptr, nullptr};
  if (!made[which]) {
    char dir[] = "/tmp/bench_projXXXXXX";
    if (!::mkdtemp(dir)) std::abort();
    const std::string path = std::string(dir) + "/qel_projv6.txt";
    FILE* f = std::fopen(path.c_str(), "w");
    std::fprintf(f, "<QEL_Projection>\nEPSG:4326\n%s\n", targetFor(which));
    std::fclose(f);
    made[which] = new CProjection();
    made[which]->readProjectionFile(path);
    if (made[which]->createTransform() != 0) std::abort();
    std::remove(path.c_str());
    ::rmdir(dir);
  }
  return *made[which];
}

void BM_Single(benchmark::State& state) {
  CProjection& proj = projection(static_cast<int>(state.range(0)));
  Ping ping;
  for (auto _ : state) {
    for (int i = 0; i < kBeams; ++i) proj.transform(ping.lat[i], ping.lon[i], ping.north[i], ping.east[i]);
    benchmark::DoNotOptimize(ping.north.data());
  }
  state.SetItemsProcessed(state.iterations() * kBeams);
}

void BM_Batch(benchmark::State& state) {
  CProjection& proj = projection(static_cast<int>(state.range(0)));
  Ping ping;
  for (auto _ : state) {
    proj.transformMany(ping.lat.data(), ping.lon.data(), kBeams, ping.north.data(), ping.east.data());
    benchmark::DoNotOptimize(ping.north.data());
  }
  state.SetItemsProcessed(state.iterations() * kBeams);
}

void BM_BareProj(benchmark::State& state) {
  PJ_CONTEXT* ctx = proj_context_create();
  PJ* raw = proj_create_crs_to_crs(ctx, "EPSG:4326", targetFor(static_cast<int>(state.range(0))), nullptr);
  PJ* pj = proj_normalize_for_visualization(ctx, raw);
  proj_destroy(raw);
  Ping ping;
  for (auto _ : state) {
    // The same work as the batch: the positions go into the output arrays, then one call.
    for (int i = 0; i < kBeams; ++i) {
      ping.east[i] = ping.lon[i];
      ping.north[i] = ping.lat[i];
    }
    proj_trans_generic(pj, PJ_FWD, ping.east.data(), sizeof(double), kBeams, ping.north.data(),
                       sizeof(double), kBeams, nullptr, 0, 0, nullptr, 0, 0);
    benchmark::DoNotOptimize(ping.north.data());
  }
  state.SetItemsProcessed(state.iterations() * kBeams);
  proj_destroy(pj);
  proj_context_destroy(ctx);
}

}  // namespace

// Argument 0: Mercator in centimetres (the default file); 1: UTM 32N.
BENCHMARK(BM_Single)->Arg(0)->Arg(1);
BENCHMARK(BM_Batch)->Arg(0)->Arg(1);
BENCHMARK(BM_BareProj)->Arg(0)->Arg(1);

BENCHMARK_MAIN();
