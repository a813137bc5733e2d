// pellix-cli send/receive against lrzsz (sz/rz) and against itself, over exec:
// pipes and TCP, with the management options lrzsz can ask for, crash
// recovery, hostile names and a noisy line.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "support/shell.h"
#include "support/temp_dir.h"

namespace pellix::test {
namespace {

const std::string kCli = PELLIX_CLI;
const std::string kRelay = NOISY_RELAY;
const std::string kLiar = ZMODEM_LIAR;

bool Exists(const std::string& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0;
}

int FreePort() {
    static int next = 20000 + (getpid() * 7) % 30000;
    return next++;
}

// Waits (bounded) until something listens on 127.0.0.1:port.
std::string WaitListen(int port) {
    // Looks at the listening sockets: a probe connection would be the one peer served.
    char hex[8];
    std::snprintf(hex, sizeof hex, "%04X", port);
    // Local address column of a socket in state 0A (listening).
    return std::string("for i in $(seq 100); do awk '$4==\"0A\"{print $2}' /proc/net/tcp | grep -q ':") + hex +
           "$' && break; sleep 0.05; done; ";
}

struct Interop : ::testing::Test {
    TempDir src, dst;
    std::vector<std::string> names;
    std::vector<std::string> contents;

    void MakeBatch() {
        const std::vector<std::pair<std::string, size_t>> files = {
            {"empty", 0}, {"one", 1}, {"k-1", 1023}, {"k", 1024}, {"k+1", 1025}, {"with space.bin", 5000},
            {"big", 10 << 20}};
        uint32_t seed = 1;
        for (auto& [name, size] : files) {
            names.push_back(name);
            contents.push_back(Random(size, seed++));
            WriteFile(src.file(name), contents.back());
        }
    }
    std::string QuotedNames() const {
        std::string s;
        for (auto& n : names) s += " " + Q(n);
        return s;
    }
    void ExpectBatchIn(const std::string& dir) {
        for (size_t i = 0; i < names.size(); ++i)
            EXPECT_TRUE(ReadFile(dir + "/" + names[i]) == contents[i]) << names[i];
    }
};

TEST_F(Interop, ReceivesBatchFromSzOverExec) {
    MakeBatch();
    int rc = Sh(kCli + " receive -p zmodem -d " + Q(dst.path()) + " --line " +
                Q("exec:cd " + Q(src.path()) + " && sz -q" + QuotedNames()));
    EXPECT_EQ(rc, 0);
    ExpectBatchIn(dst.path());
}

TEST_F(Interop, SendsBatchToRzOverExec) {
    MakeBatch();
    std::string files;
    for (auto& n : names) files += " " + Q(src.file(n));
    int rc = Sh(kCli + " send -p ZMODEM --line " + Q("exec:cd " + Q(dst.path()) + " && rz -q") + files);
    EXPECT_EQ(rc, 0);
    ExpectBatchIn(dst.path());
}

TEST_F(Interop, PellixToPellixWithEightKBlocks) {
    MakeBatch();
    std::string files;
    for (auto& n : names) files += " " + Q(src.file(n));
    int rc = Sh(kCli + " receive --8k -p zmodem -d " + Q(dst.path()) + " --line " +
                Q("exec:" + kCli + " send --8k -p zmodem --line stdio" + files));
    EXPECT_EQ(rc, 0);
    ExpectBatchIn(dst.path());
}

TEST_F(Interop, BothDirectionsOverTcp) {
    MakeBatch();
    int port = FreePort();
    // socat's address syntax has no quoting: the names go through a script.
    WriteFile(src.file("send.sh"), "exec sz -q" + QuotedNames() + "\n");
    int rc = Sh("cd " + Q(src.path()) + " && socat TCP-LISTEN:" + std::to_string(port) +
                ",bind=127.0.0.1,reuseaddr SYSTEM:'sh send.sh' & " + WaitListen(port) + kCli +
                " receive -p zmodem --raw -d " + Q(dst.path()) + " --line tcp:127.0.0.1:" + std::to_string(port) +
                "; r=$?; wait; exit $r");
    EXPECT_EQ(rc, 0);
    ExpectBatchIn(dst.path());

    TempDir back;
    port = FreePort();
    std::string files;
    for (auto& n : names) files += " " + Q(src.file(n));
    rc = Sh(kCli + " send -p zmodem --raw --line listen:127.0.0.1:" + std::to_string(port) + files +
            " & pid=$!; " + WaitListen(port) + "cd " + Q(back.path()) + " && socat TCP:127.0.0.1:" +
            std::to_string(port) + " EXEC:" + Q("rz -q") + "; wait $pid");
    EXPECT_EQ(rc, 0);
    ExpectBatchIn(back.path());
}

TEST_F(Interop, EscapedControlCharactersBothWays) {
    const std::string data = Random(300000, 12);
    WriteFile(src.file("e.bin"), data);
    // sz -e announces it with ZSINIT; rz -e asks for it in ZRINIT.
    EXPECT_EQ(Sh(kCli + " receive -p zmodem -d " + Q(dst.path()) + " --line " +
                 Q("exec:cd " + Q(src.path()) + " && sz -q -e e.bin")),
              0);
    EXPECT_TRUE(ReadFile(dst.file("e.bin")) == data);
    TempDir other;
    EXPECT_EQ(Sh(kCli + " send -p zmodem --line " + Q("exec:cd " + Q(other.path()) + " && rz -q -e") + " " +
                 Q(src.file("e.bin"))),
              0);
    EXPECT_TRUE(ReadFile(other.file("e.bin")) == data);
}

// An existing file under each management option lrzsz can ask for, when
// the sender's wish is allowed to count.
TEST_F(Interop, ExistingFileByManagementOption) {
    struct Row {
        const char* szFlag;
        int localAge;            // seconds the local file is older (negative: newer)
        const char* local;
        const char* expect;      // "" = the incoming file
        bool ok;
    };
    const Row rows[] = {
        {"", 3600, "old", "old", false},          // no option: protected
        {"-y", -3600, "old", "", true},           // clobber
        {"-+", 0, "old", "old+", true},           // append: old then the whole new file
        {"-p", 3600, "old", "old", false},        // protect
        {"-n", 3600, "old", "", true},            // newer: ours is older
        {"-n", -3600, "old", "old", false},       // newer: ours is newer
        {"-N", -3600, "old", "", true},           // newer or longer: incoming is longer
    };
    const std::string incoming = "incoming file, longer than the local one";
    WriteFile(src.file("f"), incoming);
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string("sz ") + r.szFlag + " age " + std::to_string(r.localAge));
        WriteFile(dst.file("f"), r.local);
        Sh("touch -d @$(( $(date +%s) - " + std::to_string(r.localAge) + " )) " + Q(dst.file("f")));
        int rc = Sh(kCli + " receive -p zmodem --existing sender -d " + Q(dst.path()) + " --line " +
                    Q(std::string("exec:cd ") + Q(src.path()) + " && sz -q " + r.szFlag + " f") + " 2>/dev/null");
        std::string want = r.expect;
        if (want.empty()) want = incoming;
        else if (want == "old+") want = std::string(r.local) + incoming;
        EXPECT_EQ(ReadFile(dst.file("f")), want);
        EXPECT_EQ(rc == 0, r.ok);
    }
}

TEST_F(Interop, ResumesAPartialFile) {
    const std::string whole = Random(3 << 20, 42);
    WriteFile(src.file("r.bin"), whole);
    // What a transfer stopped midway leaves behind; the receiving side asks
    // for recovery (a sender's request alone does not touch a file here).
    WriteFile(dst.file("r.bin"), whole.substr(0, 1234567));
    int rc = Sh(kCli + " receive --recover -p zmodem -d " + Q(dst.path()) + " --line " +
                Q("exec:cd " + Q(src.path()) + " && sz -q -r r.bin") + " 2>" + Q(dst.file("log")));
    EXPECT_EQ(rc, 0);
    EXPECT_TRUE(ReadFile(dst.file("r.bin")) == whole);
    EXPECT_NE(ReadFile(dst.file("log")).find("resumed at 1234567"), std::string::npos);

    // Our sender asking for recovery from rz.
    TempDir other;
    WriteFile(other.file("r.bin"), whole.substr(0, 777777));
    rc = Sh(kCli + " send --recover -p zmodem --line " + Q("exec:cd " + Q(other.path()) + " && rz -q -r") + " " +
            Q(src.file("r.bin")));
    EXPECT_EQ(rc, 0);
    EXPECT_TRUE(ReadFile(other.file("r.bin")) == whole);
}

TEST_F(Interop, StopsMidwayThenResumesToAnIdenticalFile) {
    const std::string whole = Random(8 << 20, 9);
    WriteFile(src.file("s.bin"), whole);
    // The line goes dead after 2 MB: the transfer fails, the partial file stays.
    int rc = Sh(kCli + " receive -p zmodem --timeout 1 -d " + Q(dst.path()) + " --line " +
                Q("exec:cd " + Q(src.path()) + " && NOISY_CUT_AFTER=2000000 " + kRelay + " 0 1 c -- sz -q s.bin") +
                " 2>/dev/null");
    EXPECT_NE(rc, 0);
    ASSERT_TRUE(Exists(dst.file("s.bin")));
    ASSERT_LT(ReadFile(dst.file("s.bin")).size(), whole.size());
    rc = Sh(kCli + " receive --recover -p zmodem -d " + Q(dst.path()) + " --line " +
            Q("exec:cd " + Q(src.path()) + " && sz -q s.bin"));
    EXPECT_EQ(rc, 0);
    EXPECT_TRUE(ReadFile(dst.file("s.bin")) == whole);
}

TEST_F(Interop, HostileNamesStayInTheDestination) {
    // sz -f sends the names as given: "../../evil" and an absolute path.
    Sh("mkdir -p " + Q(src.file("a/b")));
    WriteFile(src.file("evil"), "up two");
    WriteFile(src.file("abs"), "rooted");
    int rc = Sh("cd " + Q(src.file("a/b")) + " && " + kCli + " receive -p zmodem -d " + Q(dst.path()) +
                " --line " + Q("exec:sz -q -f ../../evil " + Q(src.file("abs"))));
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(ReadFile(dst.file("evil")), "up two");
    EXPECT_EQ(ReadFile(dst.file("abs")), "rooted");
    EXPECT_FALSE(Exists(src.path() + "/../evil"));
}

// Links in the destination lead nowhere: not when dangling, not with clobber.
TEST_F(Interop, SymlinksInTheDestinationAreNeverWrittenThrough) {
    TempDir outside;
    WriteFile(outside.file("victim"), "keep");
    WriteFile(src.file("new.txt"), "n");
    WriteFile(src.file("old.txt"), "o");
    ::symlink(outside.file("made").c_str(), dst.file("new.txt").c_str());
    ::symlink(outside.file("victim").c_str(), dst.file("old.txt").c_str());
    for (const char* existing : {"clobber", "append"}) {
        Sh("cd " + Q(src.path()) + " && " + kCli + " receive -p zmodem --existing " +
           existing + " -d " + Q(dst.path()) + " --line " + Q("exec:sz -q new.txt old.txt") + " 2>/dev/null");
    }
    EXPECT_EQ(ReadFile(outside.file("victim")), "keep");
    EXPECT_FALSE(Exists(outside.file("made")));
}

// Names are never cut: long ones stay apart, a long destination is honoured,
// and control codes neither reach the disk nor the user's terminal.
TEST_F(Interop, LongAndControlNamesArriveWhole) {
    std::string deep = dst.path();
    while (deep.size() < 268) deep += "/dddddddddddddddddddddddddddddd";
    Sh("mkdir -p " + Q(deep));
    const std::string a = std::string(240, 'n') + "-a", b = std::string(240, 'n') + "-b";
    const std::string esc = "t\x1B]0;owned\x07\x1B[2J.txt";
    WriteFile(src.file(a), "A");
    WriteFile(src.file(b), "B");
    WriteFile(src.file(esc), "E");
    int rc = Sh("cd " + Q(src.path()) + " && " + kCli + " receive -p zmodem -d " + Q(deep) + " --line " +
                Q("exec:sz -q " + Q(a) + " " + Q(b) + " " + Q(esc)) + " 2>" + Q(dst.file("err")));
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(ReadFile(deep + "/" + a), "A");
    EXPECT_EQ(ReadFile(deep + "/" + b), "B");
    EXPECT_EQ(ReadFile(deep + "/t_]0;owned__[2J.txt"), "E");
    const std::string err = ReadFile(dst.file("err"));
    EXPECT_EQ(err.find('\x1B'), std::string::npos);
    EXPECT_NE(err.find("t_]0;owned__[2J.txt"), std::string::npos) << err;
}

TEST_F(Interop, TheResultLineCountsWhatArrivedNotWhatWasClaimed) {
    int rc = Sh(kCli + " receive -p zmodem -d " + Q(dst.path()) + " --line " + Q("exec:" + kLiar) + " 2>" +
                Q(dst.file("err")));
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(ReadFile(dst.file("f")), "hello");
    const std::string err = ReadFile(dst.file("err"));
    EXPECT_NE(err.find("received 5 bytes"), std::string::npos) << err;
}

TEST_F(Interop, RemoteCommandIsRefusedAndNeverRun) {
    const std::string mark = dst.file("ran");
    int rc = Sh(kCli + " receive -p zmodem --timeout 3 -d " + Q(dst.path()) + " --line " +
                Q("exec:sz -q -c " + Q("touch " + mark)) + " 2>/dev/null");
    EXPECT_NE(rc, 0);
    EXPECT_FALSE(Exists(mark));
}

TEST_F(Interop, InterruptCancelsCleanly) {
    WriteFile(src.file("c.bin"), Random(1 << 20, 8));
    // rz never gets a word through: the sender waits until Ctrl-C.
    auto t0 = std::chrono::steady_clock::now();
    int rc = Sh("timeout --preserve-status -s INT 1 " + kCli + " send -p zmodem --line " +
                Q("exec:cd " + Q(dst.path()) + " && NOISY_CUT_AFTER=0 " + kRelay + " 0 1 c -- rz -q") + " " +
                Q(src.file("c.bin")) + " 2>" + Q(dst.file("err")));
    EXPECT_EQ(rc, 130);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));
    EXPECT_NE(ReadFile(dst.file("err")).find("transfer cancelled"), std::string::npos);
}

TEST_F(Interop, LostLineEndsAtOnceWithThePartialFileKept) {
    WriteFile(src.file("l.bin"), Random(6 << 20, 10));
    // The peer dies after 3 MB: the pipe line's carrier drops.
    auto t0 = std::chrono::steady_clock::now();
    int rc = Sh(kCli + " receive -p zmodem -d " + Q(dst.path()) + " --line " +
                Q("exec:cd " + Q(src.path()) + " && NOISY_CUT_AFTER=3000000 timeout -s KILL 1 " + kRelay +
                  " 0 1 c -- sz -q l.bin") +
                " 2>" + Q(dst.file("err")));
    EXPECT_EQ(rc, 3);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(15));
    EXPECT_NE(ReadFile(dst.file("err")).find("the line was lost"), std::string::npos);
    EXPECT_TRUE(Exists(dst.file("l.bin")));   // a Zmodem partial file can be resumed
}

// A peer that talks for ever without a word of Zmodem keeps neither side busy
// beyond the no-progress time.
TEST_F(Interop, NoProgressEndsATransferThatGetsNowhere) {
    WriteFile(src.file("g"), "going nowhere");
    for (const std::string& cmd : {kCli + " receive -d " + Q(dst.path()), kCli + " send " + Q(src.file("g"))}) {
        SCOPED_TRACE(cmd);
        int rc = Sh("timeout 60 " + cmd + " -p zmodem --no-progress 1 --line exec:yes 2>" + Q(dst.file("err")));
        EXPECT_EQ(rc, 1);
        EXPECT_NE(ReadFile(dst.file("err")).find("for 1 s (only noise came"), std::string::npos) << ReadFile(dst.file("err"));
    }
}

TEST_F(Interop, NoisyLineNeverLeavesACorruptFileClaimingSuccess) {
    const std::string data = Random(200000, 5);
    WriteFile(src.file("n.bin"), data);
    for (const char* rate : {"0.00002", "0.0005"}) {
        for (int dir = 0; dir < 2; ++dir) {
            SCOPED_TRACE(std::string("rate ") + rate + (dir ? " pellix->rz" : " sz->pellix"));
            TempDir out;
            std::string relay = kRelay + " " + rate + " 7 cdi -- ";
            int rc;
            if (dir == 0) {
                rc = Sh("timeout 120 " + kCli + " receive -p zmodem --timeout 2 -d " + Q(out.path()) + " --line " +
                        Q("exec:cd " + Q(src.path()) + " && " + relay + "sz -q n.bin") + " 2>/dev/null");
            } else {
                rc = Sh("timeout 120 " + kCli + " send -p zmodem --timeout 2 --line " +
                        Q("exec:cd " + Q(out.path()) + " && " + relay + "rz -q") + " " + Q(src.file("n.bin")) +
                        " 2>/dev/null");
            }
            if (rc == 0) EXPECT_TRUE(ReadFile(out.file("n.bin")) == data);
            else EXPECT_NE(rc, 124) << "hung";
        }
    }
}

// The noise table's fast rows: a relay damaging 1 byte in 10,000 both ways,
// each wiring, each pairing, several seeds, all at once. Pellix with Pellix
// always delivers; Pellix with lrzsz does at least as well as lrzsz with
// itself on the same wiring; nothing ever reports success for a bad file.
// The slow rows (1e-3, 1 in 300) are in bench_transfer.
// One transfer per row through a relay that damages bytes both ways at
// `rate`, all rows at once; the rows' results by "wiring pair".
struct NoiseRow {
    std::string wiring, pair;
    int seed;
    std::unique_ptr<TempDir> out;
};

std::map<std::string, int> RunNoiseRows(std::vector<NoiseRow>& rows, const std::string& rate, const TempDir& src,
                                        const std::string& data, const std::string& opts) {
    WriteFile(src.file("n.bin"), data);
    const std::string file = src.file("n.bin");
    std::string script;
    for (const NoiseRow& r : rows) {
        const std::string dst = r.out->path();
        const std::string relay = kRelay + " " + rate + " " + std::to_string(r.seed) + " c -- ";
        const std::string send = kCli + " send -p zmodem --timeout 5 " + opts;
        const std::string recv = kCli + " receive -p zmodem --timeout 5 " + opts + "-d " + Q(dst) + " ";
        const std::string sz = "cd " + Q(src.path()) + " && " + relay + "sz -q n.bin";
        const std::string rz = "cd " + Q(dst) + " && " + relay + "rz -q";
        std::string cmd;
        if (r.wiring == "exec") {
            if (r.pair == "pellix-rz") cmd = send + "--line " + Q("exec:" + rz) + " " + Q(file);
            else if (r.pair == "sz-pellix") cmd = recv + "--line " + Q("exec:" + sz);
            else if (r.pair == "pellix-pellix") cmd = recv + "--line " + Q("exec:" + relay + send + "--line stdio " + Q(file));
            else cmd = "socat EXEC:" + Q("sz -q " + file) + " SYSTEM:" + Q(rz);
        } else if (r.wiring == "stdio") {
            if (r.pair == "pellix-rz") cmd = "socat EXEC:" + Q(send + "--line stdio " + file) + " SYSTEM:" + Q(rz);
            else if (r.pair == "sz-pellix") cmd = "socat SYSTEM:" + Q(sz) + " EXEC:" + Q(recv + "--line stdio");
            else if (r.pair == "pellix-pellix")
                cmd = "socat EXEC:" + Q(send + "--line stdio " + file) + " SYSTEM:" + Q(relay + recv + "--line stdio");
            else cmd = "socat SYSTEM:" + Q("cd " + src.path() + " && sz -q n.bin") + " SYSTEM:" + Q(rz);
        } else {
            const std::string port = std::to_string(FreePort());
            const std::string listen = "socat TCP-LISTEN:" + port + ",bind=127.0.0.1,reuseaddr SYSTEM:";
            const std::string connect = "socat TCP:127.0.0.1:" + port + " SYSTEM:";
            const std::string wait = WaitListen(std::stoi(port));
            if (r.pair == "pellix-rz")
                cmd = send + "--raw --line listen:127.0.0.1:" + port + " " + Q(file) + " & " + wait + connect + Q(rz) + "; wait";
            else if (r.pair == "sz-pellix")
                cmd = listen + Q(sz) + " & " + wait + recv + "--raw --line tcp:127.0.0.1:" + port + "; r=$?; wait; exit $r";
            else if (r.pair == "pellix-pellix")
                cmd = send + "--raw --line listen:127.0.0.1:" + port + " " + Q(file) + " & " + wait + connect +
                      Q(relay + recv + "--line stdio") + "; wait";
            else
                cmd = listen + Q("cd " + src.path() + " && sz -q n.bin") + " & " + wait + connect + Q(rz) + "; wait";
        }
        script += "(timeout 100 bash -c " + Q(cmd) + " >/dev/null 2>&1; echo $? > " + Q(dst + "/rc") + ") &\n";
    }
    Sh(script + "wait");
    std::map<std::string, int> ok;
    for (const NoiseRow& r : rows) {
        const std::string key = r.wiring + " " + r.pair;
        const bool intact = ReadFile(r.out->file("n.bin")) == data;
        const int rc = std::atoi(ReadFile(r.out->file("rc")).c_str());
        ok[key] += intact;
        // A Pellix receiver that says yes has the whole file.
        if (r.pair == "sz-pellix" || r.pair == "pellix-pellix") {
            EXPECT_TRUE(rc != 0 || intact) << key << " seed " << r.seed;
        }
        EXPECT_NE(rc, 124) << key << " seed " << r.seed << " hung";
    }
    return ok;
}

// Every wiring and pair at one rate, `seeds` runs each: Pellix to Pellix
// delivers every time, and with lrzsz on one side Pellix does at least as
// well as lrzsz on both.
void NoiseTable(const std::string& rate, int seeds, const TempDir& src, const std::string& data,
                const std::string& opts) {
    std::vector<NoiseRow> rows;
    for (const char* wiring : {"exec", "stdio", "tcp"})
        for (const char* pair : {"pellix-rz", "sz-pellix", "pellix-pellix", "sz-rz"})
            for (int seed = 1; seed <= seeds; ++seed) rows.push_back({wiring, pair, seed, std::make_unique<TempDir>()});
    std::map<std::string, int> ok = RunNoiseRows(rows, rate, src, data, opts);
    for (const char* wiring : {"exec", "stdio", "tcp"}) {
        const std::string w = wiring;
        EXPECT_EQ(ok[w + " pellix-pellix"], seeds) << w;
        EXPECT_GE(ok[w + " pellix-rz"], ok[w + " sz-rz"]) << w;
        EXPECT_GE(ok[w + " sz-pellix"], ok[w + " sz-rz"]) << w;
        std::printf("noise %s %-6s pellix-rz %d/%d sz-pellix %d/%d pellix-pellix %d/%d sz-rz %d/%d\n", rate.c_str(),
                    wiring, ok[w + " pellix-rz"], seeds, ok[w + " sz-pellix"], seeds, ok[w + " pellix-pellix"], seeds,
                    ok[w + " sz-rz"], seeds);
    }
}

TEST_F(Interop, NoiseTableFastRows) { NoiseTable("0.0001", 3, src, Random(150000, 77), ""); }

// One damaged byte in a thousand both ways, 8K blocks asked for: the blocks
// shrink until they get through.
TEST_F(Interop, NoiseOneInAThousand) { NoiseTable("0.001", 2, src, Random(100000, 78), "--8k "); }

}  // namespace
}  // namespace pellix::test
