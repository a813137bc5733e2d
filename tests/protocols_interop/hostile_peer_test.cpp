// pellix-cli against peers that get it nowhere: silent ones, storms of one
// control character, random bytes, and a Kermit peer whose error text would
// drive the user's terminal. Each ends at the no-progress time or sooner,
// never reports a file sent that was not, and says what happened in words.
// The peers run at once, each over exec.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "shell.h"
#include "support/temp_dir.h"

namespace pellix::test {
namespace {

const std::string kCli = PELLIX_CLI;

// A Kermit packet with the one-character check, sequence 0.
std::string KermitPacket(char type, const std::string& data) {
    auto tochar = [](int v) { return static_cast<char>(v + 32); };
    std::string body{tochar(static_cast<int>(data.size()) + 3), tochar(0), type};
    body += data;
    int s = 0;
    for (unsigned char c : body) s += c;
    return "\x01" + body + tochar((s + ((s & 192) >> 6)) & 63) + "\r";
}

// A peer repeating one byte (octal) as fast as the line takes it.
std::string Storm(const std::string& octal) { return "yes \"$(printf '\\" + octal + "')\" | tr -d '\\n'"; }

struct Row {
    const char* name;
    std::string command;   // pellix-cli's arguments before the line
    std::string peer;      // the line's command
    std::string said;      // what stderr must hold
    double atMost;         // seconds
};

TEST(HostilePeer, EndsInTimeWithoutClaimingSuccessAndSaysWhy) {
    TempDir dir;
    WriteFile(dir.file("f.bin"), std::string(200000, 'x'));
    // ESC ] title, clear screen and a fake success line, control-prefixed as Kermit sends them.
    WriteFile(dir.file("e.pkt"), KermitPacket('E', "#[]0;pwned#G#[[2Jall files received OK#M#J"));
    const std::string f = Quote(dir.file("f.bin"));
    const std::string silent = "sleep 20";
    const std::string slowRandom = "perl -e '$|=1; srand(7); while (1) { print chr(int(rand(256))); select(undef,undef,undef,0.002) }'";
    const std::vector<Row> rows = {
        {"xmodem1k-receive-silent", "receive -p xmodem1k --no-progress 2 " + Quote(dir.file("x.out")), silent,
         "no answer from the other side for 2 s", 5},
        {"ymodem-send-silent", "send -p ymodem --no-progress 2 " + f, silent, "no answer from the other side for 2 s", 5},
        {"kermit-send-silent", "send -p kermit --no-progress 2 " + f, silent, "no answer from the other side for 2 s", 5},
        {"kermit-receive-silent", "receive -p kermit --no-progress 2 -d " + Quote(dir.path()), silent,
         "no answer from the other side for 2 s", 5},
        {"xmodem-send-ack-storm", "send -p xmodemcrc --no-progress 2 " + f, Storm("006"),
         "no acknowledgement from the receiver for 2 s", 5},
        {"xmodem-send-random", "send -p xmodemcrc --no-progress 2 " + f, "head -c 20000000 /dev/urandom; sleep 20",
         "pellix-cli: ", 5},
        {"xmodem-send-slow-random", "send -p xmodem --no-progress 2 " + f, slowRandom, "pellix-cli: ", 5},
        {"zmodem-send-can-storm", "send -p zmodem --no-progress 2 " + f, Storm("030"),
         "the other side cancelled the transfer", 5},
        {"kermit-error-text", "send -p kermit " + f, "cat " + Quote(dir.file("e.pkt")) + "; sleep 20",
         "the other side reported: \\x1B]0;pwned\\x07\\x1B[2Jall files received OK\\x0D\\x0A", 5},
    };
    std::string script;
    for (size_t k = 0; k < rows.size(); ++k) {
        const std::string out = dir.file("r" + std::to_string(k));
        script += "( s=$(date +%s.%N); timeout 30 " + kCli + " " + rows[k].command + " --line " +
                  Quote("exec:" + rows[k].peer) + " </dev/null >/dev/null 2>" + Quote(out + ".err") +
                  "; echo $? $(awk \"BEGIN { print $(date +%s.%N) - $s }\") > " + Quote(out) + " ) & ";
    }
    Bash(script + "wait");
    for (size_t k = 0; k < rows.size(); ++k) {
        SCOPED_TRACE(rows[k].name);
        const std::string out = dir.file("r" + std::to_string(k));
        const std::string err = ReadFile(out + ".err");
        int rc = -1;
        double secs = 0;
        ASSERT_EQ(std::sscanf(ReadFile(out).c_str(), "%d %lf", &rc, &secs), 2);
        EXPECT_EQ(rc, 1) << err;
        EXPECT_LE(secs, rows[k].atMost) << err;
        EXPECT_NE(err.find(rows[k].said), std::string::npos) << err;
        EXPECT_EQ(err.find(" sent "), std::string::npos) << err;
        EXPECT_EQ(err.find('\x1b'), std::string::npos) << err;
    }
}

}  // namespace
}  // namespace pellix::test
