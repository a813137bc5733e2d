// Xmodem-1K, Ymodem and Ymodem-G speed over pipes, all pairings in one run:
// lrzsz->lrzsz, pellix->lrzsz, lrzsz->pellix, pellix->pellix; a 4 MiB file,
// a batch of 20 small files, and one byte (the fixed cost of a transfer).
// Then ASCII pacing: the gaps a plain reader sees against the set delays.
//   build/bench/bench_xymodem [--ascii-only]
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace {

const std::string kCli = PELLIX_CLI;
using Clock = std::chrono::steady_clock;

// Set by main to a fresh directory under /tmp before any script is built.
std::string g_root;

// The script sits inside single quotes for bash, so the scripts built here quote with double
// quotes only; the result is the exit status, or -1 if the shell did not exit normally.
int Sh(const std::string& s) {
    const int r = std::system(("bash -c '" + s + "'").c_str());
    return WIFEXITED(r) ? WEXITSTATUS(r) : -1;
}

void WriteRandom(const std::string& path, size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    std::ofstream(path, std::ios::binary).write(s.data(), static_cast<std::streamsize>(s.size()));
}

struct Protocol {
    const char* name;     // pellix-cli -p
    std::string sx, rx;   // lrzsz sender / receiver commands (files appended to sx)
    bool named;           // batch: the receiver needs no FILE
};

// One transfer; seconds, or -1 on failure.
double Time(const std::string& script) {
    // dst is emptied before the clock starts, so cleanup is not counted and no file from the last
    // run is left to clash.
    Sh("rm -rf " + g_root + "/dst && mkdir -p " + g_root + "/dst");
    const auto t0 = Clock::now();
    const int rc = Sh(script);
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    return rc == 0 ? s : -1;
}

// Bare names serve lrzsz senders, which run inside src; absolute paths serve pellix-cli send, and
// an unnamed protocol (Xmodem) gets an explicit "out" target on both kinds of receiver.
std::string Script(const Protocol& p, const std::string& pair, const std::vector<std::string>& files) {
    std::string names, paths;
    for (const auto& f : files) {
        names += " " + f;
        paths += " " + g_root + "/src/" + f;
    }
    const std::string dst = g_root + "/dst";
    const std::string out = p.named ? "" : " " + dst + "/out";
    const std::string rxCmd = "cd " + dst + " && " + p.rx + (p.named ? "" : " out");
    const std::string sxCmd = "cd " + g_root + "/src && " + p.sx + names;
    if (pair == "lrzsz->lrzsz")
        return "cd " + g_root + "; rm -f a b; mkfifo a b; (" + sxCmd + " <" + g_root + "/a >" + g_root +
               "/b 2>/dev/null) & (" + rxCmd + " >" + g_root + "/a <" + g_root + "/b 2>/dev/null); wait";
    if (pair == "pellix->lrzsz")
        return kCli + " send -p " + p.name + " --line \"exec:" + rxCmd + " 2>/dev/null\"" + paths + " 2>/dev/null";
    if (pair == "lrzsz->pellix")
        return kCli + " receive -p " + p.name + " -d " + dst + out + " --line \"exec:" + sxCmd + " 2>/dev/null\" 2>/dev/null";
    // pellix-cli receive runs its own sender over stdio; any unnamed pair lands here too.
    return kCli + " receive -p " + p.name + " -d " + dst + out + " --line \"exec:" + kCli + " send -p " + p.name +
           " --line stdio" + paths + " 2>/dev/null\" 2>/dev/null";
}

void Transfers() {
    // 4 MiB is 4,194,304 bytes.
    const size_t big = 4u << 20;
    WriteRandom(g_root + "/src/big", big, 1);
    std::vector<std::string> small;
    for (int i = 0; i < 20; ++i) {
        small.push_back("s" + std::to_string(i));
        // Sizes run 1000 + 97 * i, from 1000 to 2843 bytes, each with its own seed 10 + i.
        WriteRandom(g_root + "/src/" + small.back(), 1000 + 97 * i, 10 + i);
    }
    WriteRandom(g_root + "/src/one", 1, 2);
    const Protocol protocols[] = {
        {"xmodem1k", "sx -q -k", "rx -q -c", false},
        {"ymodem", "sb -q", "rb -q", true},
        {"ymodemg", "sb -q", "rb -q", true},   // rb asks for plain Ymodem
    };
    const char* pairs[] = {"lrzsz->lrzsz", "pellix->lrzsz", "lrzsz->pellix", "pellix->pellix"};
    std::printf("%-9s %-15s %12s %14s %14s\n", "protocol", "pairing", "4 MiB MB/s", "1 byte s", "20 files s");
    for (const Protocol& p : protocols) {
        for (const char* pair : pairs) {
            const double tb = Time(Script(p, pair, {"big"}));
            const double t1 = Time(Script(p, pair, {"one"}));
            // The batch runs only for protocols that carry names; -2 marks "not run" and prints as
            // "-", while a failed run shows as -1.
            const double ts = p.named ? Time(Script(p, pair, small)) : -2;
            char batch[32];
            if (ts == -2) std::snprintf(batch, sizeof batch, "-");
            else std::snprintf(batch, sizeof batch, "%.3f", ts);
            // MB/s is bytes / seconds / 1e6, so 4,194,304 bytes in 2 s prints 2.10; a failed big
            // run prints -1.00.
            std::printf("%-9s %-15s %12.2f %14.3f %14s\n", p.name, pair, tb > 0 ? big / tb / 1e6 : -1.0, t1, batch);
            // Flushed per row so results show while the slower transfers are still running.
            std::fflush(stdout);
        }
    }
}

// --- ASCII pacing: a reader that stamps each byte it gets ---

int Reader(const char* out) {
    // One byte per read, so each stamp is that byte's arrival time in ms since start; it stops at
    // end of input.
    std::FILE* f = std::fopen(out, "w");
    unsigned char c;
    const auto t0 = Clock::now();
    while (read(0, &c, 1) == 1)
        std::fprintf(f, "%d %.3f\n", c, std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    std::fclose(f);
    return 0;
}

void Pacing(const char* self) {
    struct Case {
        int charDelay, lineDelay;
    };
    const std::string text = [] {
        std::string s;
        // Six lines of 30 letters, 'a' through 'f', each ended by '\r': 186 characters.
        for (int line = 0; line < 6; ++line) s += std::string(30, 'a' + line) + "\r";
        return s;
    }();
    std::ofstream(g_root + "/src/t.txt", std::ios::binary) << text;
    std::printf("\nASCII pacing (%zu characters, %d lines): measured gap - set delay, in ms\n", text.size(), 6);
    std::printf("%-24s %10s %10s %10s %10s\n", "delays", "char mean", "char max", "line mean", "line max");
    for (const Case c : {Case{5, 0}, Case{10, 0}, Case{20, 100}, Case{0, 300}, Case{60, 0}}) {
        const std::string stamps = g_root + "/stamps";
        // pellix-cli sends the text in ASCII mode to this same program run as --reader, which
        // writes one "byte ms" line per byte to stamps.
        Sh(kCli + " send -p ascii --char-delay " + std::to_string(c.charDelay) + " --line-delay " +
           std::to_string(c.lineDelay) + " --line \"exec:" + self + " --reader " + stamps + "\" " + g_root +
           "/src/t.txt 2>/dev/null");
        std::ifstream in(stamps);
        std::vector<std::pair<int, double>> got;
        int b;
        double t;
        while (in >> b >> t) got.emplace_back(b, t);
        double cs = 0, cm = 0, ls = 0, lm = 0;
        int cn = 0, ln = 0;
        // Each gap between neighbouring stamps is set against the expected delay: the character
        // delay, plus the line delay after a '\r'; with 20 and 100, a 123 ms gap after '\r' counts
        // 3 ms toward the line figures.
        for (size_t i = 1; i < got.size(); ++i) {
            const bool afterLine = got[i - 1].first == '\r';
            const double want = c.charDelay + (afterLine ? c.lineDelay : 0);
            const double err = got[i].second - got[i - 1].second - want;
            if (afterLine) {
                ls += err;
                lm = std::max(lm, std::fabs(err));
                ++ln;
            } else {
                cs += err;
                cm = std::max(cm, std::fabs(err));
                ++cn;
            }
        }
        char label[48];
        std::snprintf(label, sizeof label, "char %d, line %d", c.charDelay, c.lineDelay);
        // Means are signed and maxima absolute; with no gaps of a kind the mean prints 0.
        std::printf("%-24s %10.2f %10.2f %10.2f %10.2f   (%zu bytes)\n", label, cn ? cs / cn : 0, cm, ln ? ls / ln : 0,
                    lm, got.size());
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Reader mode is checked first, so the child reader makes no temporary directory of its own.
    if (argc == 3 && std::strcmp(argv[1], "--reader") == 0) return Reader(argv[2]);
    char tmpl[] = "/tmp/pellix-xybench-XXXXXX";
    g_root = mkdtemp(tmpl);
    Sh("mkdir -p " + g_root + "/src " + g_root + "/dst");
    char self[4096];
    // readlink adds no terminator, so one is written at n, or at 0 on failure, giving an empty
    // path.
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    self[n > 0 ? n : 0] = 0;
    // --ascii-only skips the timed transfers and runs only the pacing table.
    if (!(argc == 2 && std::strcmp(argv[1], "--ascii-only") == 0)) Transfers();
    Pacing(self);
    Sh("rm -rf " + g_root);
    return 0;
}
