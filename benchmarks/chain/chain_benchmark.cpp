// The whole road of a partitioned dual-head ping of 2 × 600 soundings from the
// feed side (joining its partitions) through the datagram entry, the depth
// computation and a chain module, with one position fix per ping: passed at
// once (MRZ_INTERPOLATE = 1) and through the position interpolation.
// "allocs_per_ping" counts heap allocations inside the timed loop.

#include "vuzoZER_RT/chain/BaseProcessing.h"
#include "vuzoZER_RT/chain/DatagramJoiner.h"
#include "vuzoZER_RT/chain/PAVR_Main.h"
#include "vuzoZER_RT/geodesy/Projection.h"

#include <vhall/le_bytes.h>
#include <vhall_writer/vhall_writer.h>

#include <benchmark/benchmark.h>

#include "../common/allocation_counter.h"
#include "../common/mercator_projection.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>


namespace {

// Times are kept in nanoseconds, so one second is 10^9 of them and kStart is that many seconds
// expressed in nanoseconds.
constexpr int64_t kSecond = 1000000000LL;
constexpr int64_t kStart = 1700000000LL * kSecond;
constexpr int64_t kPingInterval = 100000000LL;  // 10 pings a second

// Chain module that only counts calls. depthsReady runs once per computed head, so a dual-head
// ping adds two to pings, which run checks against the iteration count.
class CountingModule : public CBaseProcessing {
 public:
  int datagramArrived() override {
    ++datagrams;
    return 0;
  }
  int depthsReady() override {
    ++pings;
    return 0;
  }
  long datagrams = 0;
  long pings = 0;
};

// Builds one synthetic dual-head ping and one fix a single time. Every ping then re-stamps these
// same buffers in place, so the timed loop reuses them instead of writing new datagrams.
struct Road {
  Road() {
    char pattern[] = "/tmp/pavr_chain_bench_XXXXXX";
    folder = mkdtemp(pattern);
    projection = mercatorProjection(folder);

    vhall_writer::synthetic_ping p;
    p.time_ns = kStart;
    p.num_soundings = 600;
    // The partitions of both heads go into one list in head order, and each ping feeds the whole
    // list in that order.
    for (const auto& head : vhall_writer::synthetic_dual_head(p)) {
      for (const std::string& part : vhall_writer::split_partitions(vhall_writer::write_mrz(head))) {
        partitions.push_back(part);
      }
    }
    vhall_writer::spo_fields f;
    f.latitude_deg = 59.9;
    f.longitude_deg = 10.7;
    f.text = "$GPGGA";
    fix = vhall_writer::write_spo(vhall_writer::make_header("#SPO", kStart), f);

    main = std::make_unique<CPAVR_Main>(QStringLiteral("PAVR_ZQ60_101"));
    main->setProjection(projection.get());
    module = new CountingModule();
    main->addProcessing(module);
  }
  ~Road() {
    // main is released before the folder holding the projection file is removed.
    main.reset();
    const std::string cmd = "rm -rf '" + folder + "'";
    // The result of removing the folder is ignored; the empty branch only consumes it.
    if (std::system(cmd.c_str()) != 0) {
    }
  }

  // Writes the seconds and the nanosecond remainder little-endian at offsets 12 and 16, where
  // moveOneLoopOn also reads the wire time. For example, kStart + 3 * kPingInterval gives seconds
  // 1700000000 and nanoseconds 300000000.
  static void setTime(std::string& dgm, int64_t t) {
    vhall::le::put_u32(&dgm[12], static_cast<uint32_t>(t / kSecond));
    vhall::le::put_u32(&dgm[16], static_cast<uint32_t>(t % kSecond));
  }

  // Ping n: both heads in partitions, then the fix half an interval later.
  void feedPing(long n) {
    const int64_t t = kStart + n * kPingInterval;
    for (std::string& part : partitions) {
      setTime(part, t);
      // The 16-bit ping counter at offset 26 takes n truncated, so it wraps after 65535.
      vhall::le::put_u16(&part[24 + 2], static_cast<uint16_t>(n));
      const char* whole = nullptr;
      size_t length = 0;
      // join returns true only once a datagram is complete, so only the last partition of each
      // head reaches handleDatagram, through whole and length.
      if (joiner.join(part.data(), part.size(), whole, length)) main->handleDatagram(whole, static_cast<int>(length));
    }
    // For ping 3 the fix is stamped kStart + 350 ms, 50 ms after the ping itself.
    setTime(fix, t + kPingInterval / 2);
    main->handleDatagram(fix.data(), static_cast<int>(fix.size()));
  }

  void run(benchmark::State& state, bool direct) {
    // true passes pings on at once, and false sends them through the position interpolation.
    main->mrzDirect = direct;
    long n = 0;
    // These two untimed pings also advance n, so every timed ping carries a later time and
    // counter.
    feedPing(n++);  // warm-up: first-use statics, buffers
    feedPing(n++);
    const long pingsBefore = module->pings;
    const long before = allocationCount();
    for (auto _ : state) feedPing(n++);
    const long pings = module->pings - pingsBefore;
    // Unless exactly two heads were computed per timed ping, the run is marked failed and no
    // counters are reported.
    if (pings != 2 * static_cast<long>(state.iterations())) {
      state.SkipWithError("not every head was computed");
      return;
    }
    // The global count covers allocations from every thread during the loop, divided per ping.
    state.counters["allocs_per_ping"] =
        static_cast<double>(allocationCount() - before) / static_cast<double>(state.iterations());
    state.counters["partitions"] = static_cast<double>(partitions.size());
  }

  std::string folder;
  std::unique_ptr<CProjection> projection;
  std::vector<std::string> partitions;
  std::string fix;
  // The joiner persists across pings, so its partial-join state carries from one partition to the
  // next.
  CDatagramJoiner joiner;
  std::unique_ptr<CPAVR_Main> main;
  CountingModule* module = nullptr;
};

// Each benchmark builds its own Road, so the direct and interpolating runs share no state.
void BM_PartitionedDualHeadDirect(benchmark::State& state) {
  Road road;
  road.run(state, true);
}
BENCHMARK(BM_PartitionedDualHeadDirect)->Unit(benchmark::kMicrosecond);

void BM_PartitionedDualHeadInterpolating(benchmark::State& state) {
  Road road;
  road.run(state, false);
}
BENCHMARK(BM_PartitionedDualHeadInterpolating)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
