// The Zmodem engine's own cost per byte, without any line: building escaped
// subpackets (sender) and collecting them back (receiver), CRC-32 alone.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "protocols/framework.h"
#include "protocols/zmodem.h"

namespace {

// Seed 3 is fixed, so every run and every benchmark gets the same bytes.
std::vector<uint8_t> RandomBlock(size_t n) {
    std::mt19937 rng(3);
    std::vector<uint8_t> v(n);
    for (auto& b : v) b = static_cast<uint8_t>(rng());
    return v;
}

void BM_Crc32(benchmark::State& state) {
    auto data = RandomBlock(8192);
    uint32_t crc = 0xFFFFFFFFu;
    // Each result is fed back as the next starting value, so the calls chain as over one long
    // stream.
    for (auto _ : state) benchmark::DoNotOptimize(crc = pellix::Crc32Block(data.data(), data.size(), crc));
    state.SetBytesProcessed(int64_t(state.iterations()) * 8192);
}
BENCHMARK(BM_Crc32);

// 8K mode and CRC-32 are set before building, so the timed subpacket carries 8192 data bytes with
// a 32-bit check.
void BM_BuildSubpacket(benchmark::State& state) {
    pellix::ProtocolData p;
    pellix::InitZmodem(p);
    pellix::SetZmodem8K(p, true);
    auto& a = pellix::ZArea(p);
    a.UseCrc32 = true;
    auto data = RandomBlock(8192);
    for (auto _ : state) benchmark::DoNotOptimize(pellix::ZSubpacket(a, data.data(), 8192, pellix::ZCRCG));
    state.SetBytesProcessed(int64_t(state.iterations()) * 8192);
}
BENCHMARK(BM_BuildSubpacket);

void BM_CollectSubpacket(benchmark::State& state) {
    pellix::ProtocolData p;
    pellix::InitZmodem(p);
    pellix::SetZmodem8K(p, true);
    auto& a = pellix::ZArea(p);
    a.UseCrc32 = true;
    auto data = RandomBlock(8192);
    // The wire form is built once; each iteration copies it back into InBuf, rewinds InPos and
    // InLen and calls ZStartData so the collector starts clean, and that copy is part of the
    // measured time.
    auto wire = pellix::ZSubpacket(a, data.data(), 8192, pellix::ZCRCG);
    p.InBuf.resize(wire.size());
    for (auto _ : state) {
        std::copy(wire.begin(), wire.end(), p.InBuf.begin());
        p.InPos = 0;
        p.InLen = static_cast<int>(wire.size());
        pellix::ZStartData(a);
        // Anything but zdDone means the built subpacket did not read back whole, so the benchmark
        // is marked failed.
        if (pellix::ZCollectData(p, a) != pellix::zdDone) state.SkipWithError("bad subpacket");
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * 8192);
}
BENCHMARK(BM_CollectSubpacket);

}  // namespace

BENCHMARK_MAIN();
