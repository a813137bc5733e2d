// Kermit throughput: a 16 MiB random file, one whole transfer per run, for
// each pairing of pellix-cli, gkermit and C-Kermit (kermit). gkermit and
// C-Kermit with themselves are the references; pellix's pairings with them
// use exec: pipes (C-Kermit on a pty, as its remote mode needs), pellix to
// pellix uses 1024-byte packets and 27 window slots. Compare the MB/s counter.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>

#include "bench_dirs.h"

namespace {

const std::string kCli = PELLIX_CLI;
constexpr size_t kSize = 16u << 20;

struct Dirs : BenchDirs {
    Dirs() : BenchDirs(kSize) {
        const std::string common = "set file names literal\nset file type binary\nset file collision overwrite\n"
                                   "set window 27\nset receive packet-length 1024\nset send packet-length 1024\n";
        std::ofstream(root + "/r.ksc") << common << "cd " << dst << "\nreceive\nexit\n";
        std::ofstream(root + "/s.ksc") << common << "send " << file << "\nexit\n";
    }
};

Dirs& D() {
    static Dirs d;
    return d;
}

std::string Script(const std::string& pair) {
    const Dirs& d = D();
    const std::string pty = ",pty,setsid,ctty,raw,echo=0";
    const std::string ckr = "EXEC:'kermit " + d.root + "/r.ksc'" + pty;
    const std::string cks = "EXEC:'kermit " + d.root + "/s.ksc'" + pty;
    const std::string gks = "cd " + d.src + " && gkermit -q -P -i -s payload.bin";
    const std::string gkr = "cd " + d.dst + " && gkermit -q -P -i -w -r";
    // gkermit offers 4000-byte packets, which the engine takes as 500 (offers
    // above 1024 do); told to take 1024 it gets our longest packets.
    const std::string gkr1k = "cd " + d.dst + " && gkermit -q -P -i -w -e 1024 -r";
    const std::string opts = " -p kermit --packet-length 1024 --window 27 ";
    const std::string recv = kCli + " receive" + opts + "-d " + d.dst;
    const std::string send = kCli + " send" + opts;
    // socat reports the pipe the finished sender closed; the copy is checked below.
    if (pair == "gkermit-gkermit") return "socat SYSTEM:'" + gks + "' SYSTEM:'" + gkr + "'; true";
    if (pair == "ckermit-ckermit") return "socat " + cks + " " + ckr;
    if (pair == "gkermit-pellix") return recv + " --line 'exec:" + gks + "'";
    if (pair == "pellix-gkermit") return send + "--line 'exec:" + gkr1k + "' " + d.file;
    if (pair == "ckermit-pellix") return recv + " --line \"exec:socat - " + cks + "\"";
    if (pair == "pellix-ckermit") return send + "--line \"exec:socat - " + ckr + "\" " + d.file;
    return recv + " --line 'exec:" + send + "--line stdio " + d.file + "'";
}

void Transfer(benchmark::State& state, const std::string& pair) {
    D().Time(state, Script(pair), true);
}

const bool registered = [] {
    for (const char* pair : {"gkermit-gkermit", "ckermit-ckermit", "gkermit-pellix", "pellix-gkermit",
                             "ckermit-pellix", "pellix-ckermit", "pellix-pellix"})
        benchmark::RegisterBenchmark((std::string("Kermit16MiB/") + pair).c_str(),
                                     [=](benchmark::State& s) { Transfer(s, pair); })
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond)
            ->Iterations(2);
    return true;
}();

}  // namespace

BENCHMARK_MAIN();
