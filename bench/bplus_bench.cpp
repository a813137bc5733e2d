// B+ throughput against the host simulator over exec: pipes: a 16 MiB random
// file down and up with 2048-byte blocks (uploads with --bp2k), for each
// check method. Compare the MB/s counter.
#include <benchmark/benchmark.h>

#include <string>

#include "bench_dirs.h"

namespace {

const std::string kCli = PELLIX_CLI;
const std::string kHost = BPLUS_HOST;
// 16 << 20 is 16,777,216 bytes.
constexpr size_t kSize = 16u << 20;

// A function-local static, so one payload serves all four cases; it is made on first use and its
// directory removed at exit.
BenchDirs& D() {
    static BenchDirs d(kSize);
    return d;
}

void Download(benchmark::State& state, int crc) {
    const BenchDirs& d = D();
    // The host sends the payload and the client receives into dst; Time removes the old copy first
    // and compares afterwards.
    const std::string host = kHost + " --block 16 --crc " + std::to_string(crc) + " down:" + d.file;
    D().Time(state, kCli + " receive -p bplus -d " + d.dst + " --line '" + "exec:" + host + "'", true);
}

void Upload(benchmark::State& state, int crc) {
    const BenchDirs& d = D();
    // The host stores the upload at dst/payload.bin, the very file Time compares with the payload.
    const std::string host = kHost + " --block 16 --crc " + std::to_string(crc) + " up:payload.bin:" + d.dst +
                             "/payload.bin";
    D().Time(state, kCli + " send -p bplus --bp2k --line '" + "exec:" + host + "' " + d.file, true);
}

// Registration runs during static initialization, before main; crc 0 is named checksum and 1
// crc16, each tried down and up three times.
const bool registered = [] {
    for (int crc : {0, 1}) {
        const std::string check = crc ? "crc16" : "checksum";
        benchmark::RegisterBenchmark(("BPlus16MiB/download/2048/" + check).c_str(),
                                     [=](benchmark::State& s) { Download(s, crc); })
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond)
            ->Iterations(3);
        benchmark::RegisterBenchmark(("BPlus16MiB/upload/2048/" + check).c_str(),
                                     [=](benchmark::State& s) { Upload(s, crc); })
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond)
            ->Iterations(3);
    }
    return true;
}();

}  // namespace

BENCHMARK_MAIN();
