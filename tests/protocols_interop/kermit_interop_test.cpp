// pellix-cli -p kermit against gkermit and C-Kermit in both directions, with
// long packets, windows, each check type, a 7-bit line and a noisy line.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "shell.h"
#include "support/random_payload.h"
#include "support/temp_dir.h"

namespace pellix::test {
namespace {

const std::string kCli = PELLIX_CLI;
const std::string kRelay = NOISY_RELAY;

struct Row {
    const char* options;   // pellix-cli's Kermit options
    const char* name;
};
const Row kSettings[] = {
    {"", "defaults"},
    {"--packet-length 80 --check 1", "short, check 1"},
    {"--packet-length 94 --check 2", "short, check 2"},
    {"--packet-length 1024 --check 3", "long, check 3"},
    {"--packet-length 1024 --check 2", "long, check 2"},
};

struct KermitInterop : ::testing::Test {
    TempDir src;
    std::vector<std::string> names;
    std::vector<std::string> contents;

    void Add(const std::string& name, const std::string& bytes) {
        names.push_back(name);
        contents.push_back(bytes);
        WriteFile(src.file(name), bytes);
    }
    void MakeSet(size_t big = 1 << 20) {
        std::string all;
        for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
        Add("all256", all);
        uint32_t seed = 1;
        for (size_t n : {0, 1, 93, 94, 95}) Add("f" + std::to_string(n), RandomPayload(n, seed++));
        Add("big", RandomPayload(big, seed));
    }
    std::string Names() const {
        std::string s;
        for (auto& n : names) s += " " + n;
        return s;
    }
    std::string Paths() const {
        std::string s;
        for (auto& n : names) s += " " + Quote(src.file(n));
        return s;
    }
    void ExpectIn(const TempDir& dir) {
        for (size_t i = 0; i < names.size(); ++i)
            EXPECT_TRUE(ReadFile(dir.file(names[i])) == contents[i]) << names[i];
    }
    // A C-Kermit command file in the source directory; its path.
    std::string Script(const std::string& name, const std::string& commands) {
        WriteFile(src.file(name), "set file names literal\nset file type binary\nset file collision overwrite\n" +
                                      commands + "\nif fail exit 1\nexit 0\n");
        return src.file(name);
    }
    // C-Kermit in remote mode needs a controlling terminal: a pty with a session.
    static std::string OnPty(const std::string& script) {
        return "exec:socat - EXEC:'kermit " + script + "',pty,setsid,ctty,raw,echo=0";
    }
};

TEST_F(KermitInterop, GkermitSendsToPellix) {
    MakeSet();
    for (const auto& r : kSettings) {
        SCOPED_TRACE(r.name);
        TempDir dst;
        EXPECT_EQ(Bash(kCli + " receive -p kermit " + r.options + " -d " + Quote(dst.path()) + " --line " +
                       Quote("exec:cd " + Quote(src.path()) + " && gkermit -q -P -i -s" + Names() + " 2>/dev/null")),
                  0);
        ExpectIn(dst);
    }
}

TEST_F(KermitInterop, PellixSendsToGkermit) {
    MakeSet();
    for (const auto& r : kSettings) {
        SCOPED_TRACE(r.name);
        TempDir dst;
        EXPECT_EQ(Bash(kCli + " send -p kermit " + r.options + " --line " +
                       Quote("exec:cd " + Quote(dst.path()) + " && gkermit -q -P -i -w -r 2>/dev/null") + Paths()),
                  0);
        ExpectIn(dst);
    }
}

// Over a serial line (a pty pair) the last acknowledgement still reaches the
// sender when pellix-cli closes the line right after it: gkermit ends well
// instead of waiting for it until it gives up.
TEST_F(KermitInterop, GkermitSendsToPellixOverASerialLine) {
    MakeSet(20000);
    for (int run = 0; run < 3; ++run) {
        SCOPED_TRACE(run);
        TempDir dst;
        const std::string a = dst.file("ptyA"), b = dst.file("ptyB"), gk = dst.file("gkermit.status");
        EXPECT_EQ(Bash("socat pty,raw,echo=0,link=" + Quote(a) + " pty,raw,echo=0,link=" + Quote(b) +
                       " & relay=$!; for i in $(seq 200); do [ -e " + Quote(a) + " ] && [ -e " + Quote(b) +
                       " ] && break; sleep 0.02; done; (cd " + Quote(src.path()) + " && timeout 20 gkermit -q -P -i -s" +
                       Names() + " <" + Quote(b) + " >" + Quote(b) + " 2>/dev/null; echo $? >" + Quote(gk) +
                       ") & sender=$!; timeout 20 " + kCli + " receive -p kermit -d " + Quote(dst.path()) +
                       " --line serial:" + Quote(a) + " 2>/dev/null; status=$?; wait $sender; kill $relay; exit $status"),
                  0);
        EXPECT_EQ(ReadFile(gk), "0\n");
        ExpectIn(dst);
    }
}

// gkermit with space parity has a 7-bit line and asks for eighth-bit
// prefixing; every byte value must still come through.
TEST_F(KermitInterop, SevenBitLineBothWays) {
    MakeSet(100000);
    TempDir in, out;
    EXPECT_EQ(Bash(kCli + " receive -p kermit -d " + Quote(in.path()) + " --line " +
                   Quote("exec:cd " + Quote(src.path()) + " && gkermit -q -P -i -p s -s" + Names() + " 2>/dev/null")),
              0);
    ExpectIn(in);
    EXPECT_EQ(Bash(kCli + " send -p kermit --7bit --packet-length 1024 --line " +
                   Quote("exec:cd " + Quote(out.path()) + " && gkermit -q -P -i -p s -r 2>/dev/null") + Paths()),
              0);
    ExpectIn(out);
}

TEST_F(KermitInterop, CKermitReceivesWithWindowsAndLongPackets) {
    MakeSet(300000);
    TempDir dst;
    const std::string log = dst.file("debug.log");
    const std::string script =
        Script("r.ksc", "cd " + dst.path() + "\nset receive packet-length 1024\nset window 27\nlog debug " + log +
                            "\nreceive");
    EXPECT_EQ(Bash(kCli + " send -p kermit --packet-length 1024 --window 27 --line " + Quote(OnPty(script)) +
                   Paths() + " 2>/dev/null"),
              0);
    ExpectIn(dst);
    // C-Kermit's own account: 27 window slots, packets longer than 94.
    const std::string debug = ReadFile(log);
    EXPECT_NE(debug.find("spar window=27"), std::string::npos);
    EXPECT_NE(debug.find("rpsiz(extended)=1023"), std::string::npos);
}

TEST_F(KermitInterop, CKermitSendsWithWindowsAndLongPackets) {
    MakeSet(300000);
    TempDir dst;
    const std::string log = dst.file("debug.log");
    std::string files;
    for (auto& n : names) files += " " + src.file(n);
    const std::string script =
        Script("s.ksc", "set window 27\nset send packet-length 1024\nlog debug " + log + "\nmsend" + files);
    EXPECT_EQ(Bash(kCli + " receive -p kermit --packet-length 1024 --window 27 -d " + Quote(dst.path()) +
                   " --line " + Quote(OnPty(script)) + " 2>/dev/null"),
              0);
    ExpectIn(dst);
    const std::string debug = ReadFile(log);
    EXPECT_NE(debug.find("spar window=27"), std::string::npos);
    EXPECT_NE(debug.find("SPACK longpkt=1"), std::string::npos);
}

// A noisy line: RATE damaged bytes (flipped, dropped, inserted) per byte both
// ways. `peer` is the command run behind the relay; the exit status of the
// transfer, or 124 when it hung.
struct KermitNoise : KermitInterop {
    TempDir dst;
    int Run(bool receive, const std::string& rate, const std::string& cliOptions, const std::string& peer) {
        return RunInto(dst, receive, rate, cliOptions, peer);
    }
    int RunInto(const TempDir& dst, bool receive, const std::string& rate, const std::string& cliOptions,
                const std::string& peer) {
        const std::string relay = kRelay + " " + rate + " 11 cdi -- ";
        const std::string opts = " -p kermit --check 3 --timeout 1 " + cliOptions;
        if (receive)
            return Bash("timeout 120 " + kCli + " receive" + opts + " -d " + Quote(dst.path()) + " --line " +
                        Quote("exec:cd " + Quote(src.path()) + " && " + relay + peer) + " 2>/dev/null");
        return Bash("timeout 120 " + kCli + " send" + opts + " --line " +
                    Quote("exec:cd " + Quote(dst.path()) + " && " + relay + peer) + Paths() + " 2>/dev/null");
    }
};

// One in 10,000: the file arrives identical, with windows (pellix to pellix)
// and without (gkermit, not streaming: its streaming does not survive noise).
TEST_F(KermitNoise, OneInTenThousandFromGkermit) {
    Add("n.bin", RandomPayload(300000, 77));
    EXPECT_EQ(Run(true, "0.0001", "--packet-length 1024", "gkermit -q -S -b 1 -P -i -s n.bin"), 0);
    ExpectIn(dst);
}

TEST_F(KermitNoise, OneInTenThousandToGkermit) {
    Add("n.bin", RandomPayload(300000, 78));
    EXPECT_EQ(Run(false, "0.0001", "--packet-length 1024", "gkermit -q -S -b 1 -P -i -r"), 0);
    ExpectIn(dst);
}

TEST_F(KermitNoise, OneInTenThousandPellixWithWindows) {
    Add("n.bin", RandomPayload(300000, 79));
    EXPECT_EQ(Run(true, "0.0001", "--packet-length 1024 --window 27",
                  kCli + " send -p kermit --check 3 --timeout 1 --packet-length 1024 --window 27 --line stdio " +
                      Quote(src.file("n.bin"))),
              0);
    ExpectIn(dst);
}

// One in 1,000 with short packets: through, or a clear failure; never a
// damaged file reported as received.
TEST_F(KermitNoise, OneInAThousandShortPackets) {
    Add("m.bin", RandomPayload(40000, 80));
    for (bool receive : {true, false}) {
        SCOPED_TRACE(receive ? "gkermit->pellix" : "pellix->gkermit");
        TempDir into;
        const int rc = RunInto(into, receive, "0.001", "",
                               receive ? "gkermit -q -S -b 1 -P -i -s m.bin" : "gkermit -q -S -b 1 -P -i -r");
        EXPECT_NE(rc, 124) << "hung";
        if (rc == 0) ExpectIn(into);
    }
}

// The default check over two damaged bytes in a thousand, both ways, a few
// seeds at once: through, or a clear failure; never a damaged file reported
// as sent or received.
TEST_F(KermitInterop, DefaultCheckNeverPassesDamage) {
    Add("d.bin", RandomPayload(20000, 81));
    std::vector<std::unique_ptr<TempDir>> dirs;
    std::string script;
    for (int seed : {1, 2, 3}) {
        for (bool receive : {true, false}) {
            dirs.push_back(std::make_unique<TempDir>());
            const TempDir& into = *dirs.back();
            const std::string relay = kRelay + " 0.002 " + std::to_string(seed) + " cdi -- ";
            const std::string cli = "timeout 100 " + kCli + (receive ? " receive" : " send") + " -p kermit --timeout 1 ";
            script += "( " +
                      (receive ? cli + "-d " + Quote(into.path()) + " --line " +
                                     Quote("exec:cd " + Quote(src.path()) + " && " + relay + "gkermit -q -S -b 1 -P -i -s d.bin")
                               : cli + "--line " + Quote("exec:cd " + Quote(into.path()) + " && " + relay + "gkermit -q -S -b 1 -P -i -r") +
                                     Paths()) +
                      " >/dev/null 2>&1; echo $? > " + Quote(into.file("rc")) + " ) & ";
        }
    }
    Bash(script + "wait");
    for (const auto& d : dirs) {
        const int rc = std::atoi(ReadFile(d->file("rc")).c_str());
        EXPECT_NE(rc, 124) << "hung";
        if (rc == 0) {
            EXPECT_TRUE(ReadFile(d->file("d.bin")) == contents[0]);
        }
    }
}

TEST_F(KermitInterop, PeersErrorTextReachesTheUser) {
    Add("x", "data");
    TempDir dst;
    // The name is taken and the receiver protects it: it refuses the file.
    WriteFile(dst.file("x"), "mine");
    const std::string err = dst.file("err");
    EXPECT_EQ(Bash(kCli + " send -p kermit --line " +
                   Quote("exec:" + kCli + " receive -p kermit --existing protect -d " + Quote(dst.path()) +
                         " --line stdio 2>/dev/null") +
                   Paths() + " 2>" + Quote(err)),
              1);
    EXPECT_NE(ReadFile(err).find("the other side reported: Error opening or writing file"), std::string::npos)
        << ReadFile(err);
}

TEST_F(KermitInterop, HostileNameStaysInTheDestination) {
    Add("h", "hostile");
    TempDir dst;
    Bash("mkdir -p " + Quote(dst.file("a/b")));
    EXPECT_EQ(Bash(kCli + " receive -p kermit -d " + Quote(dst.file("a/b")) + " --line " +
                   Quote("exec:cd " + Quote(src.path()) + " && gkermit -q -P -i -s h -a ../../evil 2>/dev/null")),
              0);
    EXPECT_EQ(ReadFile(dst.file("a/b/evil")), "hostile");
    struct stat st;
    EXPECT_NE(::stat(dst.file("evil").c_str(), &st), 0);
}

}  // namespace
}  // namespace pellix::test
