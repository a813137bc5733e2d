// LINE parsing and opening, and the pellix-cli front door.
#include "cli/line.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <stdlib.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>

#include "cli/commands.h"
#include "platform/message_loop.h"
#include "support/wait.h"

namespace pellix::cli {
namespace {

// Table-driven: each case gives a LINE and the value expected in every LineSpec field, so fields a
// form leaves unset must keep their defaults (8 data bits, 1 stop bit, no parity, baud 0). Two
// cases show rules that are easy to miss: "tcp:bbs.example.org" has no port and gets "telnet", and
// "serial:COM3,9600" parses as Com with number 3, not as a Serial device.
TEST(ParseLine, Forms) {
    struct Case {
        std::string line;
        LineKind kind;
        std::string host, port, device, command;
        int com;
        uint32_t baud;
        TParity parity;
        int dataBits, stopBits;
    } cases[] = {
        {"tcp:bbs.example.org", LineKind::Tcp, "bbs.example.org", "telnet", "", "", 0, 0, pNone, 8, 1},
        {"tcp:10.0.0.1:2323", LineKind::Tcp, "10.0.0.1", "2323", "", "", 0, 0, pNone, 8, 1},
        {"listen:2323", LineKind::Listen, "", "2323", "", "", 0, 0, pNone, 8, 1},
        {"listen:127.0.0.1:telnet", LineKind::Listen, "127.0.0.1", "telnet", "", "", 0, 0, pNone, 8, 1},
        {"serial:/dev/ttyUSB0", LineKind::Serial, "", "", "/dev/ttyUSB0", "", 0, 0, pNone, 8, 1},
        {"serial:/dev/ttyS1,115200,7E2", LineKind::Serial, "", "", "/dev/ttyS1", "", 0, 115200, pEven, 7, 2},
        {"serial:COM3,9600", LineKind::Com, "", "", "", "", 3, 9600, pNone, 8, 1},
        {"com2", LineKind::Com, "", "", "", "", 2, 0, pNone, 8, 1},
        {"stdio", LineKind::Stdio, "", "", "", "", 0, 0, pNone, 8, 1},
        {"exec:sz -b file", LineKind::Exec, "", "", "", "sz -b file", 0, 0, pNone, 8, 1},
    };
    for (const Case& c : cases) {
        LineSpec s;
        std::string error;
        // ASSERT returns from the whole test on the first LINE that fails to parse, with the
        // parser's message, so no fields of an unfilled spec are compared.
        ASSERT_TRUE(ParseLine(c.line, s, error)) << c.line << ": " << error;
        EXPECT_EQ(s.Kind, c.kind) << c.line;
        EXPECT_EQ(s.Host, c.host) << c.line;
        EXPECT_EQ(s.Port, c.port) << c.line;
        EXPECT_EQ(s.Device, c.device) << c.line;
        EXPECT_EQ(s.Command, c.command) << c.line;
        EXPECT_EQ(s.ComNumber, c.com) << c.line;
        EXPECT_EQ(s.Baud, c.baud) << c.line;
        EXPECT_EQ(s.Parity, c.parity) << c.line;
        EXPECT_EQ(s.DataBits, c.dataBits) << c.line;
        EXPECT_EQ(s.StopBits, c.stopBits) << c.line;
    }
}

// Each bad LINE must be rejected with one exact message that quotes the whole LINE and names the
// faulty part, e.g. the framing "9N1" or the parity letter 'X'. A text that is not a known form at
// all gets the list of forms instead.
TEST(ParseLine, ErrorsAreOneClearLine) {
    struct Case {
        std::string line, error;
    } cases[] = {
        {"tcp:", "bad LINE 'tcp:': host missing"},
        {"tcp:host:", "bad LINE 'tcp:host:': port missing after ':'"},
        {"listen:", "bad LINE 'listen:': port missing"},
        {"serial:", "bad LINE 'serial:': device missing"},
        {"serial:/dev/ttyS0,fast", "bad LINE 'serial:/dev/ttyS0,fast': baud rate 'fast' is not a number"},
        {"serial:/dev/ttyS0,9600,8X1", "bad LINE 'serial:/dev/ttyS0,9600,8X1': parity 'X' is not one of N, O, E, M, S"},
        {"serial:/dev/ttyS0,9600,9N1", "bad LINE 'serial:/dev/ttyS0,9600,9N1': framing '9N1' is not like 8N1"},
        {"exec:", "bad LINE 'exec:': command missing"},
        {"COM0", "unknown LINE 'COM0' (tcp:HOST[:PORT], listen:[ADDR:]PORT, serial:DEVICE[,BAUD[,8N1]], COMn, stdio, "
                 "exec:COMMAND, modem:virtual)"},
        {"modem:virtual,listen=telnet", "bad LINE 'modem:virtual,listen=telnet': expected "
                                        "modem:virtual[,listen=[ADDR:]PORT]"},
    };
    for (const Case& c : cases) {
        LineSpec s;
        std::string error;
        EXPECT_FALSE(ParseLine(c.line, s, error)) << c.line;
        EXPECT_EQ(error, c.error);
        // The CLI prints this text as a single stderr line (see CliLineFailuresExitWithOneLine),
        // so an embedded newline would break that output.
        EXPECT_EQ(error.find('\n'), std::string::npos);
    }
}

// Declared here so the fixture tests can share it; the definition is placed just before the
// PellixCli tests.
int RunCli(const std::string& args, std::string& out, std::string& err);

// Gives each test its own MessageLoop to pump while waiting for line events, and an optional
// loopback listener that TearDown closes if a test still holds it.
class OpenLineTest : public ::testing::Test {
protected:
    // Runs the loop until cond is true or limitMs passes (5 s by default), and returns the
    // helper's result so callers can assert on it.
    bool PumpUntil(const std::function<bool()>& cond, int limitMs = 5000) {
        return test::PumpUntil(loop, cond, limitMs);
    }
    // A loopback listener; returns its port.
    uint16_t Listen() {
        listener = socket(AF_INET, SOCK_STREAM, 0);
        // The zeroed sockaddr leaves port 0, so bind takes any free port and getsockname reads
        // back the one chosen. The backlog of 1 is enough for the single peer these tests use.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
        listen(listener, 1);
        return ntohs(a.sin_port);
    }
    void TearDown() override {
        // Tests that close the listener early set it to -1, which keeps this from closing the
        // descriptor twice.
        if (listener >= 0) close(listener);
    }
    MessageLoop loop;
    int listener = -1;
};

// OpenLine must return a TCP line that is already up, with no pumping. Without LineOptions::Raw it
// is in telnet mode. When the peer accepts and then closes, pumping the loop must show the line
// going down.
TEST_F(OpenLineTest, TcpLineIsConnectedWhenReturned) {
    const uint16_t p = Listen();
    std::string error;
    auto port = OpenLine("tcp:127.0.0.1:" + std::to_string(p), LineOptions{}, error);
    ASSERT_TRUE(port) << error;
    EXPECT_TRUE(LineUp(*port));
    EXPECT_TRUE(port->WsTelnet());
    int peer = accept(listener, nullptr, nullptr);
    close(peer);
    ASSERT_TRUE(PumpUntil([&] { return !LineUp(*port); }));
}

TEST_F(OpenLineTest, ListenLineWaitsForItsPeer) {
    uint16_t p = Listen();
    // Binding and closing only finds a free port. The dialer below retries because the line may
    // not be listening yet when its first attempts run.
    close(listener);   // free again, for the line to take
    listener = -1;
    std::thread dialer([p] {
        // Up to 200 attempts 20 ms apart, about 4 s, which stays under the 10 s ListenTimeoutMs
        // set below.
        for (int attempt = 0; attempt < 200; ++attempt) {
            int fd = socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(p);
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
                send(fd, "hi", 2, 0);
                char c;
                // Blocking here keeps the connection open until the line itself closes. That is
                // why port.reset() must come before join().
                recv(fd, &c, 1, 0);   // until the line closes
                close(fd);
                return;
            }
            close(fd);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    LineOptions o;
    // Raw turns telnet handling off, so WsTelnet() is false and "hi" arrives byte for byte.
    o.Raw = true;
    o.ListenTimeoutMs = 10000;
    std::string error;
    auto port = OpenLine("listen:127.0.0.1:" + std::to_string(p), o, error);
    ASSERT_TRUE(port) << error;
    EXPECT_TRUE(LineUp(*port));
    EXPECT_FALSE(port->WsTelnet());
    std::string got;
    // n is the count of bytes available, and the handler drains exactly that many with GetChar.
    port->OnTriggerAvail = [&](TPxCustomComPort& cp, uint16_t n) {
        for (int i = 0; i < n; ++i) got += static_cast<char>(cp.GetChar());
    };
    EXPECT_TRUE(PumpUntil([&] { return got == "hi"; }));
    // Closing the line ends the dialer's recv. Joining first would block, because the dialer would
    // still be waiting.
    port.reset();
    dialer.join();
}

// Every failure gives a null port and an error that begins with the LINE itself and then the
// cause. A parse error ("exec:") comes back in the parser's own wording. Only a prefix is
// compared, so the text after the cause may vary.
TEST_F(OpenLineTest, FailuresNameTheLineAndTheCause) {
    const uint16_t p = Listen();
    close(listener);
    listener = -1;
    struct Case {
        std::string line, wantPrefix;
    } cases[] = {
        {"tcp:127.0.0.1:" + std::to_string(p),
         "tcp:127.0.0.1:" + std::to_string(p) + ": The attempt to connect was forcibly refused (10061)"},
        {"tcp:no-such-host.invalid", "tcp:no-such-host.invalid: Host not found"},
        {"tcp:127.0.0.1:no-such-service", "tcp:127.0.0.1:no-such-service: Specified port is not valid (9005)"},
        {"serial:/dev/pellix-no-such-device", "serial:/dev/pellix-no-such-device: serial device /dev/pellix-no-such-device does not exist"},
        {"serial:COM99999999999", "serial:COM99999999999: serial device COM99999999999 does not exist"},   // beyond int
        {"exec:", "bad LINE 'exec:': command missing"},
    };
    for (const Case& c : cases) {
        std::string error;
        auto port = OpenLine(c.line, LineOptions{}, error);
        EXPECT_FALSE(port) << c.line;
        // Where host lookup itself fails, the message carries that code instead of "Host not
        // found", so this case skips both checks through continue.
        if (c.line == "tcp:no-such-host.invalid" && error.find("(11002)") != std::string::npos) continue;   // no resolver here
        EXPECT_EQ(error.substr(0, c.wantPrefix.size()), c.wantPrefix) << error;
        EXPECT_EQ(error.find('\n'), std::string::npos);
    }
}

TEST_F(OpenLineTest, ExecLineRunsTheCommand) {
    std::string error;
    // cat echoes its input, so what is written comes back. The 0xFF byte must return unchanged and
    // alone, which shows an exec line applies no telnet escaping by default.
    auto port = OpenLine("exec:cat", LineOptions{}, error);
    ASSERT_TRUE(port) << error;
    std::string got;
    port->OnTriggerAvail = [&](TPxCustomComPort& cp, uint16_t n) {
        for (int i = 0; i < n; ++i) got += static_cast<char>(cp.GetChar());
    };
    port->PutString("echo\xff");
    EXPECT_TRUE(PumpUntil([&] { return got == "echo\xff"; }));
    EXPECT_TRUE(LineUp(*port));
}

// Runs pellix-cli; returns the exit status, stdout and stderr.
int RunCli(const std::string& args, std::string& out, std::string& err) {
    // PELLIX_HOME is private to this test process; /tmp is shared with parallel tests.
    const std::string errFile = std::string(std::getenv("PELLIX_HOME")) + "/cli_stderr.txt";
    // args goes into a shell command unquoted, so callers quote LINE values themselves. stderr
    // goes to a file, and stdout is read through the popen pipe.
    const std::string cmd = std::string(PELLIX_BINARY_DIR) + "/src/cli/pellix-cli " + args + " 2>" + errFile;
    FILE* f = popen(cmd.c_str(), "r");
    out.clear();
    std::array<char, 4096> buf;
    size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), f)) > 0) out.append(buf.data(), n);
    int status = pclose(f);
    FILE* e = fopen(errFile.c_str(), "r");
    err.clear();
    while (e && (n = fread(buf.data(), 1, buf.size(), e)) > 0) err.append(buf.data(), n);
    if (e) fclose(e);
    // pclose gives a wait status: the exit code is returned for a normal exit, and -1 for a
    // process ended by a signal.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// --help must name every LINE form and --raw. --version must print one exact line. An unknown
// command must exit with status 2 and one stderr line.
TEST(PellixCli, HelpDocumentsTheLineForms) {
    std::string out, err;
    EXPECT_EQ(RunCli("--help", out, err), 0);
    for (const char* form : {"tcp:HOST[:PORT]", "listen:[ADDR:]PORT", "serial:DEVICE[,BAUD[,8N1]]", "COMn", "stdio",
                             "exec:COMMAND", "--raw"})
        EXPECT_NE(out.find(form), std::string::npos) << form;
    EXPECT_EQ(RunCli("--version", out, err), 0);
    EXPECT_EQ(out, "pellix-cli 6.6\n");
    EXPECT_EQ(RunCli("frobnicate", out, err), 2);
    EXPECT_EQ(err, "pellix-cli: unknown command 'frobnicate' (try --help)\n");
}

// Every way a line can fail ends pellix-cli with one line on stderr and the
// line's exit status.
TEST_F(OpenLineTest, CliLineFailuresExitWithOneLine) {
    // A port known to be free and now closed, so connecting to it is refused.
    const uint16_t closed = Listen();
    close(listener);
    listener = -1;
    // A serial line this process holds open, for the busy case.
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    // grantpt and unlockpt must run before the slave side can be opened. ptsname gives the slave's
    // path, which this process then opens as a serial line.
    grantpt(master);
    unlockpt(master);
    const std::string pty = ptsname(master);
    std::string error;
    auto held = OpenLine("serial:" + pty, LineOptions{}, error);
    ASSERT_TRUE(held) << error;

    struct Case {
        std::string line, err;
    } cases[] = {
        {"tcp:127.0.0.1:" + std::to_string(closed),
         "tcp:127.0.0.1:" + std::to_string(closed) + ": The attempt to connect was forcibly refused (10061)"},
        {"serial:/dev/pellix-no-such-device", "serial:/dev/pellix-no-such-device: serial device /dev/pellix-no-such-device does not exist"},
        {"serial:" + pty, "serial:" + pty + ": serial device " + pty + " is in use by another program"},
        {"serial:/dev/null", "serial:/dev/null: not a serial device"},
        {"serial:/", "serial:/: not a serial device"},
        {"serial:" + std::string(PELLIX_BINARY_DIR) + "/CMakeCache.txt",
         "serial:" + std::string(PELLIX_BINARY_DIR) + "/CMakeCache.txt: not a serial device"},
    };
    for (const Case& c : cases) {
        std::string out, err;
        // The LINE is single-quoted for the shell. Each case must exit with kExitLine and write
        // exactly one prefixed stderr line.
        EXPECT_EQ(RunCli("receive -p zmodem --line '" + c.line + "'", out, err), kExitLine) << c.line;
        EXPECT_EQ(err, "pellix-cli: " + c.err + "\n");
    }
    // Releasing the held line and the master ends the busy case's setup.
    held.reset();
    close(master);
    // A malformed LINE is a usage error, not a failed line.
    std::string out, err;
    // A parse error exits with kExitUsage, a different status from a line that was valid but
    // failed to open.
    EXPECT_EQ(RunCli("receive -p zmodem --line 'tcp:'", out, err), kExitUsage);
    EXPECT_EQ(err, "pellix-cli: bad LINE 'tcp:': host missing\n");
}

}  // namespace
}  // namespace pellix::cli
