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

#include "bench_dirs.h"

namespace {

const std::string kCli = PELLIX_CLI;
// 64 MiB, that is 64 << 20 = 67,108,864 bytes, the size handed to BenchDirs for the payload.
constexpr size_t kSize = 64u << 20;

struct Dirs : BenchDirs {
    Dirs() : BenchDirs(kSize) {}
};

// A function-local static, built on first call, so every registered benchmark shares the same
// directories and file.
Dirs& D() {
    static Dirs d;
    return d;
}

// Ports start at 41000 plus pid % 5000 (41000 to 45999), and each call hands out the next one, so
// no two TCP runs in one process listen on the same port; pid 12345 gives 43345, then 43346.
int Port() {
    static int next = 41000 + getpid() % 5000;
    return next++;
}

// Builds a shell loop that polls /proc/net/tcp up to 100 times, 0.05 s apart, until a listening
// socket's local address ends in the port as four hex digits (41000 is A028); after the last try
// it goes on anyway.
std::string WaitListen(int port) {
    char hex[8];
    std::snprintf(hex, sizeof hex, "%04X", port);
    // Local address column of a socket in state 0A (listening).
    return std::string("for i in $(seq 100); do awk '$4==\"0A\"{print $2}' /proc/net/tcp | grep -q ':") + hex +
           "$' && break; sleep 0.05; done; ";
}

// Returns one shell script for a wiring ("pipe" or anything else, taken as TCP) and a pair; a pair
// matching none of the named ones gets the pellix-cli to pellix-cli script.
std::string Script(const std::string& wiring, const std::string& pair) {
    const Dirs& d = D();
    const std::string rzDst = "cd " + d.dst + " && rz -q -y";
    const std::string sz = "cd " + d.src + " && sz -q payload.bin";
    const std::string recv = kCli + " receive -p zmodem --existing clobber -d " + d.dst;
    const std::string send = kCli + " send -p zmodem " + d.file;
    if (wiring == "pipe") {
        // Two fifos cross the streams: sz reads a and writes b, rz writes a and reads b.
        if (pair == "sz-rz")
            return "cd " + d.root + "; rm -f a b; mkfifo a b; (cd src && sz -q payload.bin <../a >../b) & (cd " +
                   d.dst + " && rz -q -y >../a <../b); wait";
        if (pair == "sz-pellix") return recv + " --line 'exec:" + sz + "'";
        if (pair == "pellix-rz") return send + " --line 'exec:" + rzDst + "'";
        // Both pellix-cli ends run with --8k here and in the TCP case.
        return recv + " --8k --line 'exec:" + kCli + " send --8k -p zmodem --line stdio " + d.file + "'";
    }
    // A fresh port is drawn for every TCP script, for each pair.
    const int port = Port();
    const std::string p = std::to_string(port);
    // socat listens and runs sz for the connection; WaitListen keeps the connecting socat from
    // starting before the listener exists.
    if (pair == "sz-rz")
        return "socat TCP-LISTEN:" + p + ",bind=127.0.0.1,reuseaddr SYSTEM:'" + sz + "' & " + WaitListen(port) +
               "socat TCP:127.0.0.1:" + p + " SYSTEM:'" + rzDst + "'; wait";
    if (pair == "sz-pellix")
        return "socat TCP-LISTEN:" + p + ",bind=127.0.0.1,reuseaddr SYSTEM:'" + sz + "' & " + WaitListen(port) +
               recv + " --raw --line tcp:127.0.0.1:" + p + "; wait";
    if (pair == "pellix-rz")
        return send + " --raw --line listen:127.0.0.1:" + p + " & " + WaitListen(port) + "socat TCP:127.0.0.1:" + p +
               " SYSTEM:'" + rzDst + "'; wait";
    // The pellix-cli sender listens itself and the receiver connects once the port shows as
    // listening.
    return send + " --8k --raw --line listen:127.0.0.1:" + p + " & " + WaitListen(port) + recv +
           " --8k --raw --line tcp:127.0.0.1:" + p + "; wait";
}

// One benchmark iteration is one whole transfer script.
void Transfer(benchmark::State& state, const std::string& wiring, const std::string& pair) {
    D().Time(state, Script(wiring, pair), false);
}

// Registers eight benchmarks such as "Zmodem64MiB/tcp/sz-pellix"; with UseManualTime the reported
// time is what SetIterationTime is given, not the loop's wall clock, and each runs exactly three
// times.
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
