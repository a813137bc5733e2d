// Scratch directories of the transfer benchmarks: src/ with a random payload
// of the given size, an empty dst/, all removed at exit; and the timed run of
// one whole transfer.
#pragma once
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>

#include <unistd.h>

struct BenchDirs {
    std::string root, src, dst, file;
    size_t size;
    explicit BenchDirs(size_t n) : size(n) {
        char tmpl[] = "/tmp/pellix-bench-XXXXXX";
        root = mkdtemp(tmpl);
        src = root + "/src";
        dst = root + "/dst";
        std::system(("mkdir -p " + src + " " + dst).c_str());
        file = src + "/payload.bin";
        std::ofstream out(file, std::ios::binary);
        std::mt19937_64 rng(1);
        std::string block(1 << 20, '\0');
        for (size_t done = 0; done < size; done += block.size()) {
            for (size_t i = 0; i < block.size(); i += 8) {
                uint64_t v = rng();
                std::memcpy(&block[i], &v, 8);
            }
            out.write(block.data(), static_cast<std::streamsize>(block.size()));
        }
    }
    ~BenchDirs() { std::system(("rm -rf " + root).c_str()); }

    // Runs the bash script once per iteration into a fresh dst/payload.bin;
    // with `compare` the copy must equal the payload.
    void Time(benchmark::State& state, const std::string& script, bool compare) const {
        std::string quoted;
        for (char c : script + " >/dev/null 2>&1") quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
        const std::string cmd = "bash -c '" + quoted + "'";
        for (auto _ : state) {
            std::system(("rm -f " + dst + "/payload.bin").c_str());
            auto t0 = std::chrono::steady_clock::now();
            int rc = std::system(cmd.c_str());
            auto t1 = std::chrono::steady_clock::now();
            if (rc != 0 || (compare && std::system(("cmp -s " + file + " " + dst + "/payload.bin").c_str()) != 0))
                state.SkipWithError("transfer failed");
            state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
        }
        state.counters["MB/s"] = benchmark::Counter(static_cast<double>(size) / 1e6,
                                                   benchmark::Counter::kIsIterationInvariantRate);
    }
};
