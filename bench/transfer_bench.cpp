// Zmodem throughput: a 64 MiB random file over exec: pipes and TCP loopback,
// sz->rz (the reference), sz->pellix-cli, pellix-cli->rz, pellix-cli->pellix-cli.
// Each run is one whole transfer; the counter MB/s is what to compare.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>

namespace {

const std::string kCli = PELLIX_CLI;
constexpr size_t kSize = 64u << 20;

struct Dirs {
    std::string root, src, dst, file;
    Dirs() {
        char tmpl[] = "/tmp/pellix-bench-XXXXXX";
        root = mkdtemp(tmpl);
        src = root + "/src";
        dst = root + "/dst";
        std::system(("mkdir -p " + src + " " + dst).c_str());
        file = src + "/payload.bin";
        std::ofstream out(file, std::ios::binary);
        std::mt19937_64 rng(1);
        std::string block(1 << 20, '\0');
        for (size_t done = 0; done < kSize; done += block.size()) {
            for (size_t i = 0; i < block.size(); i += 8) {
                uint64_t v = rng();
                std::memcpy(&block[i], &v, 8);
            }
            out.write(block.data(), static_cast<std::streamsize>(block.size()));
        }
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

std::string Script(const std::string& wiring, const std::string& pair) {
    const Dirs& d = D();
    const std::string rzDst = "cd " + d.dst + " && rz -q -y";
    const std::string sz = "cd " + d.src + " && sz -q payload.bin";
    const std::string recv = kCli + " receive -p zmodem --existing clobber -d " + d.dst;
    const std::string send = kCli + " send -p zmodem " + d.file;
    if (wiring == "pipe") {
        if (pair == "sz-rz")
            return "cd " + d.root + "; rm -f a b; mkfifo a b; (cd src && sz -q payload.bin <../a >../b) & (cd " +
                   d.dst + " && rz -q -y >../a <../b); wait";
        if (pair == "sz-pellix") return recv + " --line 'exec:" + sz + "'";
        if (pair == "pellix-rz") return send + " --line 'exec:" + rzDst + "'";
        return recv + " --8k --line 'exec:" + kCli + " send --8k -p zmodem --line stdio " + d.file + "'";
    }
    const int port = Port();
    const std::string p = std::to_string(port);
    if (pair == "sz-rz")
        return "socat TCP-LISTEN:" + p + ",bind=127.0.0.1,reuseaddr SYSTEM:'" + sz + "' & " + WaitListen(port) +
               "socat TCP:127.0.0.1:" + p + " SYSTEM:'" + rzDst + "'; wait";
    if (pair == "sz-pellix")
        return "socat TCP-LISTEN:" + p + ",bind=127.0.0.1,reuseaddr SYSTEM:'" + sz + "' & " + WaitListen(port) +
               recv + " --raw --line tcp:127.0.0.1:" + p + "; wait";
    if (pair == "pellix-rz")
        return send + " --raw --line listen:127.0.0.1:" + p + " & " + WaitListen(port) + "socat TCP:127.0.0.1:" + p +
               " SYSTEM:'" + rzDst + "'; wait";
    return send + " --8k --raw --line listen:127.0.0.1:" + p + " & " + WaitListen(port) + recv +
           " --8k --raw --line tcp:127.0.0.1:" + p + "; wait";
}

void Transfer(benchmark::State& state, const std::string& wiring, const std::string& pair) {
    const std::string script = Script(wiring, pair) + " >/dev/null 2>&1";
    std::string quoted;
    for (char c : script) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    const std::string cmd = "bash -c '" + quoted + "'";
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
    for (const char* wiring : {"pipe", "tcp"})
        for (const char* pair : {"sz-rz", "sz-pellix", "pellix-rz", "pellix-pellix"})
            benchmark::RegisterBenchmark((std::string("Zmodem64MiB/") + wiring + "/" + pair).c_str(),
                                         [=](benchmark::State& s) { Transfer(s, wiring, pair); })
                ->UseManualTime()
                ->Unit(benchmark::kMillisecond)
                ->Iterations(3);
}

}  // namespace

int main(int argc, char** argv) {
    Register();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
