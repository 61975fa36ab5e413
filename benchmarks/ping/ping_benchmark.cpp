// Conversion of a dual-head ping (2 x 600 soundings) from datagram bytes to
// frame bytes, beside the bare protobuf serialization of the same message.
// Allocations are counted per ping to show that none happen per beam.
#include <benchmark/benchmark.h>

#include <zq-ping-message.pb.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "vhall/dgm_header.h"
#include "vhall/memstream.h"
#include "vhall/ping_frame.h"
#include "vhall/ping_input_buffer.h"
#include "vhall_writer/vhall_writer.h"

namespace {
// Counts every call to the replaced global operator new across all threads. Relaxed ordering is
// enough because only totals read before and after a timed loop are used.
std::atomic<std::size_t> g_allocations{0};
}

// Replaces global allocation so that every allocation in the process, including those inside the
// conversion, bumps the counter. A zero-byte request asks malloc for one byte, so a usable pointer
// still comes back, and a failed malloc throws bad_alloc as operator new must.
void* operator new(std::size_t n)
{
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n ? n : 1))
        return p;
    throw std::bad_alloc();
}
// Both the unsized and sized deletes free with free(), matching the malloc in operator new above.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

// One head's datagram as received: its full bytes, header included, and the header parsed from
// them.
struct received {
    vhall::dgm_header header;
    std::string bytes;
};

// Builds a synthetic ping with two receive transducers of 600 soundings each. It then writes each
// head as an MRZ datagram and parses its header from the front of those bytes.
std::vector<received> dual_head_ping(std::size_t samples_per_sounding)
{
    vhall_writer::synthetic_ping ping;
    ping.num_rx_transducers = 2;
    ping.num_soundings = 600;
    ping.samples_per_sounding = samples_per_sounding;
    ping.ping_counter = 1234;
    std::vector<received> out;
    for (const auto& head : vhall_writer::synthetic_dual_head(ping)) {
        received r;
        r.bytes = vhall_writer::write_mrz(head);
        // The stream reads from r.bytes, so the bytes must be stored before the header is read.
        morvik::imemstream in(r.bytes.data(), r.bytes.size());
        r.header = vhall::read_dgm_header(in);
        out.push_back(std::move(r));
    }
    return out;
}

// Hands the buffer only the body after the datagram header, together with the already parsed
// header. The conversion benchmark writes a frame only when this returns true.
bool convert(vhall2protobuf::vhall_input_buffer& buffer, const received& dgm, vhall2protobuf::ping_record& rec)
{
    return buffer.process(dgm.bytes.data() + vhall::dgm_header_size, dgm.bytes.size() - vhall::dgm_header_size,
                          dgm.header, rec);
}

// Datagram bytes of both heads in, frame bytes out.
void BM_ConvertDualHeadPing(benchmark::State& state)
{
    // range(0) is the seabed samples per sounding, 0 or 8 as registered below.
    const auto heads = dual_head_ping(static_cast<std::size_t>(state.range(0)));
    vhall2protobuf::vhall_input_buffer buffer;
    vhall2protobuf::ping_record rec;
    vhall2protobuf::ping_frame_writer writer;
    std::size_t frame_bytes = 0;
    std::size_t allocations = 0;
    // The buffer, record and writer are reused across iterations. The counter difference therefore
    // covers both heads of one ping, and allocs_per_ping is the total divided by the iteration
    // count.
    for (auto _ : state) {
        const std::size_t before = g_allocations.load(std::memory_order_relaxed);
        for (const auto& h : heads) {
            if (convert(buffer, h, rec)) {
                const std::string& frame = writer.write(rec);
                benchmark::DoNotOptimize(frame.data());
                // Keeps the size of the last frame written, which becomes the frame_bytes counter.
                frame_bytes = frame.size();
            }
        }
        allocations += g_allocations.load(std::memory_order_relaxed) - before;
    }
    // The beam count comes from the last record filled.
    state.counters["beams"] = static_cast<double>(rec.num_beams);
    state.counters["frame_bytes"] = static_cast<double>(frame_bytes);
    state.counters["allocs_per_ping"] = static_cast<double>(allocations) / static_cast<double>(state.iterations());
    // Each iteration counts the full datagram bytes of both heads, headers included.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(heads[0].bytes.size() + heads[1].bytes.size()));
}
BENCHMARK(BM_ConvertDualHeadPing)->Arg(0)->Arg(8)->ArgName("samples");

// The same message serialized alone (size computation included).
void BM_SerializeSameMessage(benchmark::State& state)
{
    const auto heads = dual_head_ping(0);
    vhall2protobuf::vhall_input_buffer buffer;
    vhall2protobuf::ping_record rec;
    for (const auto& h : heads)
        convert(buffer, h, rec);
    ZqPingMessage::Serialization::Zq_ping_message msg;
    vhall2protobuf::fill_ping_message(rec, msg);
    // The output buffer is sized once before the loop, so the timed loop serializes into the same
    // storage.
    std::string out(msg.ByteSizeLong(), '\0');
    for (auto _ : state) {
        msg.SerializeToArray(&out[0], static_cast<int>(out.size()));
        benchmark::DoNotOptimize(out.data());
    }
    // Four bytes are added so this counter can be compared with the conversion's frame_bytes,
    // whose frames carry four bytes ahead of the message.
    state.counters["frame_bytes"] = static_cast<double>(out.size() + 4);
}
BENCHMARK(BM_SerializeSameMessage);

// The parts of the conversion: joining and parsing both heads and pairing
// them into a record; filling the reused message from the record.
void BM_ParseAndPair(benchmark::State& state)
{
    const auto heads = dual_head_ping(0);
    vhall2protobuf::vhall_input_buffer buffer;
    vhall2protobuf::ping_record rec;
    for (auto _ : state) {
        // Each iteration feeds both heads into the same buffer and record. DoNotOptimize keeps the
        // result of each call.
        for (const auto& h : heads)
            benchmark::DoNotOptimize(convert(buffer, h, rec));
    }
}
BENCHMARK(BM_ParseAndPair);

void BM_FillMessage(benchmark::State& state)
{
    const auto heads = dual_head_ping(0);
    vhall2protobuf::vhall_input_buffer buffer;
    vhall2protobuf::ping_record rec;
    // The record is built once before timing, so only the filling of the reused message is
    // measured.
    for (const auto& h : heads)
        convert(buffer, h, rec);
    ZqPingMessage::Serialization::Zq_ping_message msg;
    for (auto _ : state) {
        vhall2protobuf::fill_ping_message(rec, msg);
        benchmark::DoNotOptimize(&msg);
    }
}
BENCHMARK(BM_FillMessage);

}  // namespace

BENCHMARK_MAIN();
