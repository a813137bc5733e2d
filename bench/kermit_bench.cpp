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

namespace {

const std::string kCli = PELLIX_CLI;
constexpr size_t kSize = 16u << 20;

struct Dirs {
    std::string root, src, dst, file;
    Dirs() {
        char tmpl[] = "/tmp/pellix-kbench-XXXXXX";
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
        const std::string common = "set file names literal\nset file type binary\nset file collision overwrite\n"
                                   "set window 27\nset receive packet-length 1024\nset send packet-length 1024\n";
        std::ofstream(root + "/r.ksc") << common << "cd " << dst << "\nreceive\nexit\n";
        std::ofstream(root + "/s.ksc") << common << "send " << file << "\nexit\n";
    }
    ~Dirs() { std::system(("rm -rf " + root).c_str()); }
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
    const std::string script = Script(pair) + " >/dev/null 2>&1";
    std::string quoted;
    for (char c : script) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    const std::string cmd = "bash -c '" + quoted + "'";
    for (auto _ : state) {
        std::system(("rm -f " + D().dst + "/payload.bin").c_str());
        auto t0 = std::chrono::steady_clock::now();
        int rc = std::system(cmd.c_str());
        auto t1 = std::chrono::steady_clock::now();
        if (rc != 0 || std::system(("cmp -s " + D().file + " " + D().dst + "/payload.bin").c_str()) != 0)
            state.SkipWithError("transfer failed");
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    }
    state.counters["MB/s"] = benchmark::Counter(static_cast<double>(kSize) / 1e6,
                                               benchmark::Counter::kIsIterationInvariantRate);
}

void Register() {
    for (const char* pair : {"gkermit-gkermit", "ckermit-ckermit", "gkermit-pellix", "pellix-gkermit",
                             "ckermit-pellix", "pellix-ckermit", "pellix-pellix"})
        benchmark::RegisterBenchmark((std::string("Kermit16MiB/") + pair).c_str(),
                                     [=](benchmark::State& s) { Transfer(s, pair); })
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond)
            ->Iterations(2);
}

}  // namespace

int main(int argc, char** argv) {
    Register();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
