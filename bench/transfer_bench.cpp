// Zmodem throughput: a 64 MiB random file over exec: pipes, stdio under
// socat, and TCP loopback: sz->rz (the reference), sz->pellix-cli,
// pellix-cli->rz, pellix-cli->pellix-cli. Each run is one whole transfer; the
// counter MB/s is what to compare.
// The noise table's slow rows: a 1 MiB file through a relay that damages
// bytes both ways at 1e-5, 1e-4, 1e-3 and 1 in 300, three seeds each; the
// counter ok is how many arrived intact, worst_s the longest run.
// PELLIX_BENCH_CLI runs another pellix-cli build (a copy stays steady while
// the tree rebuilds).
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

namespace {

const std::string kCli = std::getenv("PELLIX_BENCH_CLI") ? std::getenv("PELLIX_BENCH_CLI") : PELLIX_CLI;
const std::string kRelay = NOISY_RELAY;
constexpr size_t kSize = 64u << 20;
constexpr size_t kNoiseSize = 1u << 20;

void WriteRandom(const std::string& path, size_t size, uint64_t seed) {
    std::ofstream out(path, std::ios::binary);
    std::mt19937_64 rng(seed);
    std::string block(1 << 20, '\0');
    for (size_t done = 0; done < size; done += block.size()) {
        for (size_t i = 0; i < block.size(); i += 8) {
            uint64_t v = rng();
            std::memcpy(&block[i], &v, 8);
        }
        out.write(block.data(), static_cast<std::streamsize>(std::min(block.size(), size - done)));
    }
}

struct Dirs {
    std::string root, src, dst, file;
    Dirs() {
        char tmpl[] = "/tmp/pellix-bench-XXXXXX";
        root = mkdtemp(tmpl);
        src = root + "/src";
        dst = root + "/dst";
        std::system(("mkdir -p " + src + " " + dst).c_str());
        file = src + "/payload.bin";
        WriteRandom(file, kSize, 1);
        WriteRandom(src + "/noise.bin", kNoiseSize, 2);
    }
    ~Dirs() { std::system(("rm -rf " + root).c_str()); }
};

Dirs& D() {
    static Dirs d;
    return d;
}

int Port() {
    static int next = 41000 + getpid() % 5000;
    return next++;
}

std::string WaitListen(int port) {
    char hex[8];
    std::snprintf(hex, sizeof hex, "%04X", port);
    // Local address column of a socket in state 0A (listening).
    return std::string("for i in $(seq 100); do awk '$4==\"0A\"{print $2}' /proc/net/tcp | grep -q ':") + hex +
           "$' && break; sleep 0.05; done; ";
}

// One transfer of `name` from src to dst; `relay` (a noisy_relay command
// prefix, or empty) sits on the far side of the line.
std::string Script(const std::string& wiring, const std::string& pair, const std::string& name = "payload.bin",
                   const std::string& relay = "") {
    const Dirs& d = D();
    const std::string file = d.src + "/" + name;
    const std::string rzDst = "cd " + d.dst + " && " + relay + "rz -q -y";
    const std::string sz = "cd " + d.src + " && " + relay + "sz -q " + name;
    const std::string recv = kCli + " receive -p zmodem --existing clobber -d " + d.dst;
    const std::string send = kCli + " send -p zmodem " + file;
    const std::string send8k = kCli + " send --8k -p zmodem --line stdio " + file;
    if (wiring == "pipe") {
        if (pair == "sz-rz")
            return "cd " + d.root + "; rm -f a b; mkfifo a b; (cd src && sz -q " + name + " <../a >../b) & (cd " +
                   d.dst + " && " + relay + "rz -q -y >../a <../b); wait";
        if (pair == "sz-pellix") return recv + " --line 'exec:" + sz + "'";
        if (pair == "pellix-rz") return send + " --line 'exec:" + rzDst + "'";
        return recv + " --8k --line 'exec:" + relay + send8k + "'";
    }
    if (wiring == "stdio") {
        if (pair == "sz-rz") return "socat SYSTEM:'cd " + d.src + " && sz -q " + name + "' SYSTEM:'" + rzDst + "'";
        if (pair == "sz-pellix") return "socat SYSTEM:'" + sz + "' SYSTEM:'" + recv + " --line stdio'";
        if (pair == "pellix-rz") return "socat SYSTEM:'" + send + " --line stdio' SYSTEM:'" + rzDst + "'";
        return "socat SYSTEM:'" + send8k + "' SYSTEM:'" + relay + recv + " --8k --line stdio'";
    }
    const int port = Port();
    const std::string p = std::to_string(port);
    if (pair == "sz-rz")
        return "socat TCP-LISTEN:" + p + ",bind=127.0.0.1,reuseaddr SYSTEM:'cd " + d.src + " && sz -q " + name +
               "' & " + WaitListen(port) + "socat TCP:127.0.0.1:" + p + " SYSTEM:'" + rzDst + "'; wait";
    if (pair == "sz-pellix")
        return "socat TCP-LISTEN:" + p + ",bind=127.0.0.1,reuseaddr SYSTEM:'" + sz + "' & " + WaitListen(port) +
               recv + " --raw --line tcp:127.0.0.1:" + p + "; r=$?; wait; exit $r";
    if (pair == "pellix-rz")
        return send + " --raw --line listen:127.0.0.1:" + p + " & " + WaitListen(port) + "socat TCP:127.0.0.1:" + p +
               " SYSTEM:'" + rzDst + "'; wait";
    if (!relay.empty())
        return send + " --8k --raw --line listen:127.0.0.1:" + p + " & " + WaitListen(port) +
               "socat TCP:127.0.0.1:" + p + " SYSTEM:'" + relay + recv + " --8k --line stdio'; wait";
    return send + " --8k --raw --line listen:127.0.0.1:" + p + " & " + WaitListen(port) + recv +
           " --8k --raw --line tcp:127.0.0.1:" + p + "; wait";
}

std::string Bash(const std::string& script) {
    std::string quoted;
    for (char c : script) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return "bash -c '" + quoted + "'";
}

bool SameFile(const std::string& a, const std::string& b) {
    std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
    if (!x || !y) return false;
    return std::equal(std::istreambuf_iterator<char>(x), std::istreambuf_iterator<char>(),
                      std::istreambuf_iterator<char>(y), std::istreambuf_iterator<char>());
}

void Noise(benchmark::State& state, double rate, const std::string& wiring, const std::string& pair) {
    constexpr int kSeeds = 3;
    int ok = 0;
    double worst = 0, total = 0;
    for (auto _ : state) {
        for (int seed = 1; seed <= kSeeds; ++seed) {
            std::system(("rm -f " + D().dst + "/noise.bin").c_str());
            char relay[256];
            std::snprintf(relay, sizeof relay, "%s %g %d c -- ", kRelay.c_str(), rate, seed);
            // A clean failure must come within two minutes; hanging on is a failure too.
            const std::string cmd = "timeout 150 " + Bash(Script(wiring, pair, "noise.bin", relay) + " >/dev/null 2>&1");
            auto t0 = std::chrono::steady_clock::now();
            std::system(cmd.c_str());
            const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            ok += SameFile(D().src + "/noise.bin", D().dst + "/noise.bin");
            worst = std::max(worst, secs);
            total += secs;
        }
        state.SetIterationTime(total);
    }
    state.counters["ok"] = ok;
    state.counters["worst_s"] = worst;
}

void Transfer(benchmark::State& state, const std::string& wiring, const std::string& pair) {
    const std::string cmd = Bash(Script(wiring, pair) + " >/dev/null 2>&1");
    for (auto _ : state) {
        std::system(("rm -f " + D().dst + "/payload.bin").c_str());
        auto t0 = std::chrono::steady_clock::now();
        int rc = std::system(cmd.c_str());
        auto t1 = std::chrono::steady_clock::now();
        if (rc != 0) state.SkipWithError("transfer failed");
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    }
    state.counters["MB/s"] = benchmark::Counter(static_cast<double>(kSize) / 1e6,
                                               benchmark::Counter::kIsIterationInvariantRate);
}

void Register() {
    for (const char* wiring : {"pipe", "stdio", "tcp"})
        for (const char* pair : {"sz-rz", "sz-pellix", "pellix-rz", "pellix-pellix"})
            benchmark::RegisterBenchmark((std::string("Zmodem64MiB/") + wiring + "/" + pair).c_str(),
                                         [=](benchmark::State& s) { Transfer(s, wiring, pair); })
                ->UseManualTime()
                ->Unit(benchmark::kMillisecond)
                ->Iterations(3);
    const std::pair<const char*, double> rates[] = {{"1e-5", 1e-5}, {"1e-4", 1e-4}, {"1e-3", 1e-3}, {"1in300", 1.0 / 300}};
    for (const auto& [label, rate] : rates)
        for (const char* wiring : {"pipe", "stdio", "tcp"})
            for (const char* pair : {"sz-rz", "sz-pellix", "pellix-rz", "pellix-pellix"})
                benchmark::RegisterBenchmark((std::string("Noise1MiB/") + label + "/" + wiring + "/" + pair).c_str(),
                                             [=](benchmark::State& s) { Noise(s, rate, wiring, pair); })
                    ->UseManualTime()
                    ->Unit(benchmark::kSecond)
                    ->Iterations(1);
}

}  // namespace

int main(int argc, char** argv) {
    Register();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
