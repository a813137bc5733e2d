// pellix-cli script against a BBS-like host: log in, branch on what the host
// says, time-outs and retries in real time (kept short), a delayed prompt,
// Zmodem both ways through lrzsz behind the host, --render, and the exit
// statuses of compile errors, failures and lost or missing lines.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>

#include "support/shell.h"
#include "support/temp_dir.h"

namespace pellix::test {
namespace {

const std::string kCli = PELLIX_CLI;
const std::string kHost = BBS_HOST;

// The README's example, as a user would save it.
std::string ReadmeScript() {
    const std::string readme = ReadFile(README_FILE);
    const std::string start = "```\n; log in to the test BBS";
    const size_t a = readme.find(start);
    if (a == std::string::npos) return "";
    const size_t b = readme.find("```", a + 4);
    return readme.substr(a + 4, b - a - 4);
}

struct Result {
    int status = -1;
    std::string out, err;
};

class ScriptCli : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(host.file("files"));
        std::filesystem::create_directories(host.file("up"));
    }
    // Starts the host (it ends with its one call, or after 30 s); the LINE to it.
    // The host is plain TCP, not telnet: the runs use --raw.
    std::string StartHost(const std::string& options = "") {
        const std::string portFile = host.file("port");
        std::filesystem::remove(portFile);   // a former host's number must not be read
        Sh("timeout 30 " + Q(kHost) + " " + Q(portFile) + " " + Q(host.path()) + " " + options +
           " </dev/null >/dev/null 2>&1 &");
        for (int i = 0; i < 400 && !std::filesystem::exists(portFile); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::string port = ReadFile(portFile);
        while (!port.empty() && port.back() == '\n') port.pop_back();
        return "tcp:127.0.0.1:" + port;
    }
    Result Run(const std::string& script, const std::string& args) {
        WriteFile(work.file("t.scr"), script);
        Result r;
        r.status = Sh("cd " + Q(work.path()) + " && timeout 30 " + Q(kCli) + " script " + args +
                      " t.scr </dev/null >out 2>err");
        r.out = ReadFile(work.file("out"));
        r.err = ReadFile(work.file("err"));
        return r;
    }

    TempDir host, work;
};

const std::string kLogin =
    "SEND '^M'\n"
    "WAIT 'Name:' 182\n"
    "SEND 'guest^M'\n"
    "WAIT 'Password:' 182\n"
    "SEND '%s^M'\n"
    "WAITMULTI 'command:|bad password' 182\n"
    "IF 2 refused\n"
    "IF 1 in\n"
    "DISPLAY 'no answer'\n"
    "GOTO end\n"
    ":refused\n"
    "DISPLAY 'refused'\n"
    "GOTO end\n"
    ":in\n"
    "DISPLAY 'in'\n"
    "%body"
    ":end\n";

// Logs in with `password`; once in, runs `body` (by default: log off).
std::string Login(const std::string& password, const std::string& body = "SEND 'G^M'\nWAIT 'Goodbye' 182\n") {
    std::string s = kLogin;
    s.replace(s.find("%s"), 2, password);
    s.replace(s.find("%body"), 5, body);
    return s;
}

TEST_F(ScriptCli, LogsInAndBranchesOnTheHostsAnswer) {
    for (const auto& [password, branch] : {std::pair<std::string, std::string>{"secret", "in"}, {"wrong", "refused"}}) {
        SCOPED_TRACE(password);
        Result r = Run(Login(password), "--raw --line " + StartHost());
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, branch);
        EXPECT_NE(r.out.find("Welcome to the Pellix Test BBS\r\nName: guest\r\nPassword: "), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("Goodbye") != std::string::npos, branch == "in");
    }
}

TEST_F(ScriptCli, RenderPrintsTheFinalScreenWithDisplayedText) {
    Result r = Run(Login("secret"), "--raw --render --line " + StartHost());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Main Menu\n [D]ownload  [U]pload"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Command: inG"), std::string::npos) << r.out;   // DISPLAY text lands on the screen
    EXPECT_EQ(r.out.find('\r'), std::string::npos);
    EXPECT_EQ(r.err, "in");
}

// --render feeds the screen as data arrives: while a host floods, the process
// grows by far less than what came, and the screen shows the end.
#ifdef __SANITIZE_ADDRESS__
// The sanitizer's allocator holds on to what is freed: the size says nothing.
constexpr long kFloodKiB = 1024;
constexpr bool kSizeTells = false;
#else
constexpr long kFloodKiB = 8 * 1024;
constexpr bool kSizeTells = true;
#endif

TEST_F(ScriptCli, RenderKeepsOnlyTheScreenWhileAHostFloods) {
    WriteFile(work.file("t.scr"), "SEND 'x'\nWAIT 'START' 1820\nDISPLAY 's'\nWAIT 'END' 1820\nDISPLAY 'done'\n"
                                  "WAIT 'never' 1820\n");
    // The host answers the script, then floods once the test has taken the
    // process's size before it.
    const std::string host = "exec:head -c1 >/dev/null; printf START; while [ ! -e " + Q(work.file("go")) +
                             " ]; do sleep 0.01; done; yes 'flood line' | head -c " +
                             std::to_string(kFloodKiB * 1024) + "; printf 'last line\\r\\nEND'; sleep 60";
    const std::string peak = "awk '/VmHWM/ {print $2}' /proc/$pid/status";
    const int status = Sh("cd " + Q(work.path()) + " && { " + Q(kCli) + " script --render --line " + Q(host) +
                          " t.scr </dev/null >out 2>err & pid=$!; " +
                          "for i in $(seq 600); do grep -q s err && break; sleep 0.05; done; " + peak + " >before; " +
                          "touch go; for i in $(seq 1200); do grep -q done err && break; sleep 0.05; done; " + peak +
                          " >after; kill -INT $pid; wait $pid; }");
    EXPECT_EQ(status, 130) << ReadFile(work.file("err"));
    const long grown = std::atol(ReadFile(work.file("after")).c_str()) - std::atol(ReadFile(work.file("before")).c_str());
    if (kSizeTells) {
        EXPECT_LT(grown, kFloodKiB / 4) << grown << " KiB";
    }
    const std::string screen = ReadFile(work.file("out"));
    EXPECT_NE(screen.find("flood line\n"), std::string::npos);
    EXPECT_NE(screen.find("last line\nENDdone\n"), std::string::npos) << screen;
}

// The host never answers: each wait times out, the third one fails.
TEST_F(ScriptCli, TimeOutsRetryThenFail) {
    Result r = Run("SEND '^M'\n:again\nWAIT 'Name:' 3\nIF TIMEOUT late\nIF FAIL gaveup\n:late\nDISPLAY 'T'\n"
                   "GOTO again\n:gaveup\nDISPLAY 'F'\n",
                   "--raw --line " + StartHost("--silent"));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "TTF");
}

TEST_F(ScriptCli, DelayedPromptIsCaughtByALongerWait) {
    Result r = Run(Login("secret", "DELAY 2\nSEND 'S^M'\nWAIT 'Ready>' 4\nIF TIMEOUT again\nGOTO bye\n:again\n"
                                   "DISPLAY ' late'\nWAIT 'ready>' 36\nIF SUCCESS ok\nGOTO bye\n:ok\n"
                                   "DISPLAY ' ready'\n:bye\nSEND 'G^M'\nWAIT 'Goodbye' 182\n"),
                   "--raw --line " + StartHost("--delay 600"));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "in late ready");
}

TEST_F(ScriptCli, ReadmeExampleDownloadsAndUploadsWithZmodem) {
    const std::string script = ReadmeScript();
    ASSERT_FALSE(script.empty());
    const std::string a = Random(100000, 1), b = Random(3000, 2), up = Random(50000, 3);
    WriteFile(host.file("files/Report.TXT"), a);
    WriteFile(host.file("files/notes.bin"), b);
    std::filesystem::create_directories(work.file("outbox"));
    WriteFile(work.file("outbox/Reply.txt"), up);
    std::filesystem::create_directories(work.file("Downloads"));
    Result r = Run(script, "--raw --line " + StartHost());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(ReadFile(work.file("Downloads/Report.TXT")) == a);
    EXPECT_TRUE(ReadFile(work.file("Downloads/notes.bin")) == b);
    EXPECT_TRUE(ReadFile(host.file("up/Reply.txt")) == up);
    EXPECT_NE(r.err.find("Report.TXT: received 100000 bytes"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("All done."), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("Goodbye"), std::string::npos);
}

// A failed transfer sets FAIL and the script goes on; the protocol's own
// result line still shows.
TEST_F(ScriptCli, FailedUploadBranchesOnFail) {
    Result r = Run(Login("secret", "SET FILEMASK 'nothing/*'\nSEND 'U^M'\nUPLOAD ZMODEM\nIF FAIL failed\n"
                                   "DISPLAY ' sent'\nGOTO bye\n:failed\nDISPLAY ' failed'\n:bye\nSEND '^MG^M'\n"
                                   "WAIT 'Goodbye' 182\n"),
                   "--raw --line " + StartHost());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "in failed");
}

// Ctrl-C ends a script at once, in a wait or in a transfer nobody answers.
TEST_F(ScriptCli, InterruptCancelsAWaitOrATransferAtOnce) {
    for (const char* script : {"WAIT 'never' 1000\n", "DOWNLOAD ZMODEM\n"}) {
        SCOPED_TRACE(script);
        WriteFile(work.file("t.scr"), script);
        const auto start = std::chrono::steady_clock::now();
        const int status = Sh("cd " + Q(work.path()) + " && { timeout 30 " + Q(kCli) + " script --raw --line " +
                              StartHost("--silent") + " t.scr </dev/null >out 2>err & pid=$!; sleep 0.3; " +
                              "kill -INT $pid; wait $pid; }");
        EXPECT_EQ(status, 130);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
        EXPECT_EQ(ReadFile(work.file("err")), "pellix-cli: script cancelled\n");
    }
}

// A script looping on GOTO alone idles (CPU time well under the wall time)
// and still ends at once on Ctrl-C.
TEST_F(ScriptCli, JumpLoopIdlesUntilInterrupted) {
    WriteFile(work.file("t.scr"), ":a\nGOTO a\n");
    const int status = Sh("cd " + Q(work.path()) + " && { " + Q(kCli) +
                          " script t.scr </dev/null >out 2>err & pid=$!; sleep 1; " +
                          "awk '{print $14 + $15}' /proc/$pid/stat >ticks; kill -INT $pid; wait $pid; }");
    EXPECT_EQ(status, 130);
    const long ticks = std::atol(ReadFile(work.file("ticks")).c_str());   // 1/100 s each
    EXPECT_LT(ticks, 10);
}

TEST_F(ScriptCli, InitPortOpensTheLineWithoutLineOption) {
    const std::string line = StartHost();
    Result r = Run("INITPORT " + line + "\n" + Login("secret"), "--raw");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "in");
}

TEST_F(ScriptCli, DialsThroughTheVirtualModemFirst) {
    const std::string number = StartHost().substr(4);   // HOST:PORT
    Result r = Run(Login("secret"), "--raw --line modem:virtual --dial " + number);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "in");
    r = Run("SEND 'a'\n", "--line tcp:127.0.0.1:1 --dial 1");
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("--dial needs a modem line"), std::string::npos) << r.err;
}

// A script that cannot run says why in one line.
TEST_F(ScriptCli, ScriptsThatCannotRunSayWhy) {
    struct Case {
        std::string script, err;
    } cases[] = {
        {"", "pellix-cli: t.scr: no commands to run\n"},
        {"; only a comment\n", "pellix-cli: t.scr: no commands to run\n"},
        {"DISPLAY 'a'\nSEND 'x^M'\n", "apellix-cli: t.scr:2: SEND needs a line: give --line LINE or open one with INITPORT\n"},
        {"WAIT 'x' 18\n", "pellix-cli: t.scr:1: WAIT needs a line: give --line LINE or open one with INITPORT\n"},
        {"DOWNLOAD ZMODEM\n", "pellix-cli: t.scr:1: DOWNLOAD needs a line: give --line LINE or open one with INITPORT\n"},
    };
    for (const Case& c : cases) {
        Result r = Run(c.script, "");
        EXPECT_EQ(r.status, 1) << c.script;
        EXPECT_EQ(r.err, c.err) << c.script;
    }
}

TEST_F(ScriptCli, ExitStatuses) {
    // A compile error names the file and line and runs nothing.
    Result r = Run("; x\nSEND 'a'\nGOTO nowhere\n", "--line tcp:127.0.0.1:1");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "t.scr:3: Label is referenced but never defined\n");
    r = Run("WAIT 'x'\n", "--line tcp:127.0.0.1:1");
    EXPECT_EQ(r.err, "t.scr:1: Bad format for second parameter or second parameter missing\n");
    r = Run(Random(5000, 9), "--line tcp:127.0.0.1:1");   // a binary file
    EXPECT_EQ(r.status, 2);
    r.status = Sh("cd " + Q(work.path()) + " && " + Q(kCli) + " script missing.scr 2>err");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(ReadFile(work.file("err")), "pellix-cli: missing.scr: cannot be read\n");
    r = Run("UPLOAD zmodem90\n", "");
    EXPECT_EQ(r.status, 2);
    r = Run("SEND 'a'\n", "--line nowhere:1");
    EXPECT_EQ(r.status, 2);
    // A line that cannot be opened, from --line or INITPORT.
    r = Run("SEND 'a'\n", "--line tcp:127.0.0.1:1");
    EXPECT_EQ(r.status, 3);
    r = Run("INITPORT tcp:127.0.0.1:1\nDISPLAY 'no'\n", "");
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err.find("no"), std::string::npos);
    // A failure ends the script: a text too long to wait for.
    r = Run("WAIT 'abcdefghijklmnopqrstuvwxyz' 18\n", "--raw --line " + StartHost("--silent"));
    EXPECT_EQ(r.status, 1);
    // The host hangs up while the script waits.
    r = Run(Login("secret", "SEND 'G^M'\nWAIT 'never' 546\n"),
            "--raw --line " + StartHost());
    EXPECT_EQ(r.status, 3) << r.err;
}

}  // namespace
}  // namespace pellix::test
