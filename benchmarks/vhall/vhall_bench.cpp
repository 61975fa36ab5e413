// Dual-head ping of 2 x 600 soundings with seabed samples: read_mrz, the
// partition joiner and the in-place accessors, each next to a memcpy of the
// same bytes. Counters: bytes per second, heap allocations per iteration.
// read_mrz is timed twice: into a new record per call, and into records kept
// from ping to ping (as the ping conversion does).
#include "VHUtils/CVhallUtils.h"
#include "vhall/memstream.h"
#include "vhall/mrz.h"
#include "vhall/partition_assembler.h"
#include "vhall_writer/vhall_writer.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <new>
#include <string>
#include <vector>

// Counts heap allocations, to show which paths allocate.
static std::atomic<long> g_allocations{0};
void* operator new(std::size_t size)
{
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size ? size : 1))
        return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

struct DualHead {
    std::vector<std::string> heads;                   // whole datagrams
    std::vector<std::vector<std::string>> partitions; // per head, 64000-byte partitions
    std::size_t bytes = 0;
    std::size_t partition_bytes = 0;
};

const DualHead& ping(std::size_t soundings = 600)
{
    static std::vector<DualHead*> cache(1201, nullptr);
    if (!cache[soundings]) {
        auto* d = new DualHead;
        vhall_writer::synthetic_ping p;
        p.num_soundings = soundings;
        p.samples_per_sounding = 40;
        p.ping_counter = 1234;
        for (const auto& head : vhall_writer::synthetic_dual_head(p)) {
            d->heads.push_back(vhall_writer::write_mrz(head));
            d->bytes += d->heads.back().size();
            d->partitions.push_back(vhall_writer::split_partitions(d->heads.back()));
            for (const auto& part : d->partitions.back())
                d->partition_bytes += part.size();
        }
        cache[soundings] = d;
    }
    return *cache[soundings];
}

void report(benchmark::State& state, std::size_t bytes, long allocations)
{
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
    state.counters["allocs/iter"] = benchmark::Counter(double(allocations) / double(state.iterations()));
}

void BM_memcpy_whole(benchmark::State& state)
{
    const DualHead& d = ping();
    std::vector<char> target(d.bytes);
    const long before = g_allocations;
    for (auto _ : state) {
        char* out = target.data();
        for (const auto& h : d.heads) {
            std::memcpy(out, h.data(), h.size());
            out += h.size();
        }
        benchmark::DoNotOptimize(target.data());
        benchmark::ClobberMemory();
    }
    report(state, d.bytes, g_allocations - before);
}

void BM_read_mrz(benchmark::State& state)
{
    const DualHead& d = ping();
    const long before = g_allocations;
    for (auto _ : state) {
        for (const auto& h : d.heads) {
            morvik::imemstream in(h.data(), h.size());
            const vhall::dgm_header header = vhall::read_dgm_header(in);
            auto mrz = vhall::read_mrz(in, header);
            benchmark::DoNotOptimize(mrz.soundings.data());
        }
    }
    report(state, d.bytes, g_allocations - before);
}

// read_mrz into one record per head kept from ping to ping, as the ping
// conversion does: the vectors' storage is reused, nothing is allocated.
void BM_read_mrz_reused_record(benchmark::State& state)
{
    const DualHead& d = ping();
    std::vector<vhall::dgm_multibeam_range_depth> records(d.heads.size());
    const long before = g_allocations;
    for (auto _ : state) {
        for (std::size_t i = 0; i < d.heads.size(); ++i) {
            const auto& h = d.heads[i];
            morvik::imemstream in(h.data(), h.size());
            const vhall::dgm_header header = vhall::read_dgm_header(in);
            vhall::read_mrz(in, header, records[i]);
            benchmark::DoNotOptimize(records[i].soundings.data());
            benchmark::ClobberMemory();
        }
    }
    report(state, d.bytes, g_allocations - before);
}

void BM_memcpy_partitions(benchmark::State& state)
{
    const DualHead& d = ping();
    std::vector<char> target(d.partition_bytes);
    const long before = g_allocations;
    for (auto _ : state) {
        char* out = target.data();
        for (const auto& head : d.partitions)
            for (const auto& part : head) {
                std::memcpy(out, part.data(), part.size());
                out += part.size();
            }
        benchmark::DoNotOptimize(target.data());
        benchmark::ClobberMemory();
    }
    report(state, d.partition_bytes, g_allocations - before);
}

void BM_joiner(benchmark::State& state)
{
    const DualHead& d = ping();
    vhall::partition_assembler assembler;
    const long before = g_allocations;
    for (auto _ : state) {
        for (const auto& head : d.partitions)
            for (const auto& part : head) {
                morvik::imemstream in(part.data(), part.size());
                const vhall::dgm_header header = vhall::read_dgm_header(in);
                benchmark::DoNotOptimize(assembler.add(in, header));
            }
    }
    report(state, d.partition_bytes, g_allocations - before);
}

// All accessors of both heads; the ping size is the argument, to show that
// the time does not depend on it.
void BM_accessors(benchmark::State& state)
{
    const DualHead& d = ping(static_cast<std::size_t>(state.range(0)));
    const long before = g_allocations;
    for (auto _ : state) {
        for (const auto& h : d.heads) {
            const char* p = h.data();
            benchmark::DoNotOptimize(CVhallUtils::getCommonPart(p));
            benchmark::DoNotOptimize(CVhallUtils::getPingInfo(p));
            benchmark::DoNotOptimize(CVhallUtils::getTxSectors(p));
            benchmark::DoNotOptimize(CVhallUtils::getRxInfo(p));
            benchmark::DoNotOptimize(CVhallUtils::getSoundings(p));
            benchmark::DoNotOptimize(CVhallUtils::getDgmTimeNs(p));
            benchmark::DoNotOptimize(CVhallUtils::isDgmLengthValid(p, h.size()));
        }
    }
    report(state, d.bytes, g_allocations - before);
}

void BM_memcpy_for_accessors(benchmark::State& state)
{
    const DualHead& d = ping(static_cast<std::size_t>(state.range(0)));
    std::vector<char> target(d.bytes);
    for (auto _ : state) {
        char* out = target.data();
        for (const auto& h : d.heads) {
            std::memcpy(out, h.data(), h.size());
            out += h.size();
        }
        benchmark::DoNotOptimize(target.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * d.bytes));
}

// The one-off layout check a caller runs before reading fields in place.
void BM_isMrzValid(benchmark::State& state)
{
    const DualHead& d = ping();
    const long before = g_allocations;
    for (auto _ : state)
        for (const auto& h : d.heads)
            benchmark::DoNotOptimize(CVhallUtils::isMrzValid(h.data(), h.size()));
    report(state, d.bytes, g_allocations - before);
}

// read_mrz again with glibc told to keep freed memory (no trimming of the
// heap top): the page faults of re-touching returned memory drop out, which
// shows how much of BM_read_mrz is the allocator rather than the parsing.
// Runs last, since the setting stays for the rest of the process.
void BM_read_mrz_untrimmed_heap(benchmark::State& state)
{
    mallopt(M_TRIM_THRESHOLD, 256 * 1024 * 1024);
    mallopt(M_MMAP_THRESHOLD, 64 * 1024 * 1024);
    BM_read_mrz(state);
}

} // namespace

BENCHMARK(BM_memcpy_whole);
BENCHMARK(BM_read_mrz);
BENCHMARK(BM_read_mrz_reused_record);
BENCHMARK(BM_memcpy_partitions);
BENCHMARK(BM_joiner);
BENCHMARK(BM_memcpy_for_accessors)->Arg(64)->Arg(600)->Arg(1200);
BENCHMARK(BM_accessors)->Arg(64)->Arg(600)->Arg(1200);
BENCHMARK(BM_isMrzValid);
BENCHMARK(BM_read_mrz_untrimmed_heap);

BENCHMARK_MAIN();
