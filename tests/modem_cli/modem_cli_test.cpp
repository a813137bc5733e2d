// End to end through real ptys and sockets: `pellix-cli modem-server` on one
// end of a pty pair, the modem component (in this process) or `pellix-cli
// --dial` on the other, dialing local TCP hosts; a Zmodem transfer against
// sz over the call; busy, no answer, and the host hanging up. Also the
// modem:virtual line: ringing callers, unresolvable hosts, carrier loss.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "comm/com_port.h"
#include "comm/dispatcher.h"
#include "modem/modem.h"
#include "modem/virtual_modem_layer.h"
#include "platform/message_loop.h"
#include "support/temp_dir.h"

namespace pellix::test {
namespace {

// The PELLIX_CLI macro names the program that every shell line below runs.
const std::string kCli = PELLIX_CLI;

// Q wraps a string in single quotes for bash and turns each embedded quote into '\'' (close,
// escaped quote, reopen), so it's becomes 'it'\''s'.
std::string Q(const std::string& s) {
    std::string r = "'";
    for (char c : s) r += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return r + "'";
}

// Runs a bash script; its exit status.
int Sh(const std::string& script) {
    // system returns a wait status. A script ended by a signal gives -1 here rather than an exit
    // code.
    int r = std::system(("bash -c " + Q(script)).c_str());
    return WIFEXITED(r) ? WEXITSTATUS(r) : -1;
}

// A background process started by this test, ended by its id.
struct Child {
    pid_t Pid = -1;
    // setpgid makes the child lead its own process group, so the destructor's kill(-Pid) also
    // reaches whatever bash started, such as socat or the modem server. _exit(127) runs only if
    // execl fails, and it skips the test process's exit handlers in the forked copy.
    explicit Child(const std::string& script) {
        Pid = fork();
        if (Pid == 0) {
            setpgid(0, 0);
            execl("/bin/bash", "bash", "-c", script.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
    }
    // SIGTERM goes to the whole group, then waitpid reaps the child so no zombie is left behind.
    ~Child() {
        if (Pid > 0) {
            kill(-Pid, SIGTERM);
            waitpid(Pid, nullptr, 0);
        }
    }
};

// WaitUntil polls cond about every 10 ms until it holds or limitMs passes. On a thread with a
// MessageLoop it processes that loop while waiting, so component events and triggers can arrive.
bool WaitUntil(const std::function<bool()>& cond, int limitMs = 5000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end) return false;
        if (MessageLoop* l = MessageLoop::ForCurrentThread()) l->WaitAndProcess(10);
        else std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

bool Exists(const std::string& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0;
}

// A listening socket on 127.0.0.1; `backlogFull` fills its queue so that
// further callers hang in the handshake (a host that never answers).
struct TcpHost {
    // Fd is the listening socket. Port is the number the kernel chose, because the socket is bound
    // with port 0.
    int Fd = -1, Port = 0;
    std::vector<int> Fillers;
    explicit TcpHost(bool backlogFull = false) {
        Fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(Fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        // The listener uses backlog 0 and never accepts. The two nonblocking connects below occupy
        // the queue, so a later caller's handshake hangs, like a host that never answers.
        listen(Fd, 0);
        socklen_t len = sizeof a;
        getsockname(Fd, reinterpret_cast<sockaddr*>(&a), &len);
        Port = ntohs(a.sin_port);
        for (int i = 0; backlogFull && i < 2; ++i) {
            int c = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
            Fillers.push_back(c);
        }
    }
    // Accepts one caller, sends `text`, hangs up.
    void AnswerAndHangUp(const std::string& text) {
        int c = accept(Fd, nullptr, nullptr);
        if (c < 0) return;
        // MSG_NOSIGNAL stops a caller that has already gone from raising SIGPIPE. The 200 ms pause
        // gives the text time to leave before close hangs up.
        ssize_t w = send(c, text.data(), text.size(), MSG_NOSIGNAL);
        (void)w;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        close(c);
    }
    ~TcpHost() {
        for (int c : Fillers) close(c);
        close(Fd);
    }
};

// Waits (bounded) until something listens on port (IPv4, or IPv6 with v6);
// its exit status.
int WaitListening(int port, bool v6 = false) {
    // /proc/net/tcp writes the local port as four hex digits, and a listening socket has an
    // all-zero remote address and state 0A. Port 8080, for example, is matched as ":1F90
    // 00000000:0000 0A". The check is tried 100 times, 0.05 s apart.
    char hex[8];
    std::snprintf(hex, sizeof hex, "%04X", port);
    const std::string peer = v6 ? std::string(32, '0') : std::string(8, '0');
    return Sh(std::string("for i in $(seq 100); do grep -qi ':") + hex + " " + peer + ":0000 0A' /proc/net/tcp" +
              (v6 ? "6" : "") + " && exit 0; sleep 0.05; done; exit 1");
}

// ClosedPort returns a port number that was just free and now has no listener. The tests dial it
// to get a refused connection.
int ClosedPort() {
    TcpHost h;
    return h.Port;   // closed again when h goes
}

// A pty pair joined by socat, `modem-server --raw` on end A.
struct ServedPty : ::testing::Test {
    TempDir dir;
    std::string a = dir.file("ptyA"), b = dir.file("ptyB");
    std::unique_ptr<Child> ptys, server;
    void SetUp() override {
        // socat joins two raw ptys without echo and names them by the links a and b. The server
        // runs on end A, and the tests talk on end B.
        ptys = std::make_unique<Child>("exec socat pty,raw,echo=0,link=" + a + " pty,raw,echo=0,link=" + b);
        ASSERT_TRUE(WaitUntil([&] { return Exists(a) && Exists(b); }));
        server = std::make_unique<Child>("exec " + kCli + " modem-server --raw --line serial:" + a + " 2>" +
                                         dir.file("server.err"));
        // Ready when it answers a command.
        ASSERT_EQ(Sh("exec 3<>" + b + "; stty -F " + b + " raw -echo; for i in $(seq 50); do printf 'AT\\r' >&3; "
                     "if timeout 0.2 grep -q -m1 OK <&3; then exit 0; fi; done; exit 1"),
                  0);
    }
    void TearDown() override {
        // The server is ended before the pty pair it runs on.
        server.reset();
        ptys.reset();
    }
};

TEST_F(ServedPty, ZmodemFromTheDialledHost) {
    Sh("head -c 300000 /dev/urandom > " + dir.file("f.bin") + "; mkdir " + dir.file("in"));
    TcpHost port;   // only to find a free port number
    const int p = port.Port;
    // Closing the socket frees the number for socat to bind. Fd = -1 keeps the destructor from
    // closing a descriptor number that may have been reused by then.
    close(port.Fd);
    port.Fd = -1;
    // For each caller, socat runs sz in the temporary directory, which sends f.bin by Zmodem.
    Child host("cd " + dir.path() + " && exec socat TCP-LISTEN:" + std::to_string(p) +
               ",bind=127.0.0.1,reuseaddr EXEC:'sz -q f.bin'");
    ASSERT_EQ(WaitListening(p), 0);
    // The receive command dials through the served modem on end B. On failure, both error logs are
    // printed to help diagnose it.
    EXPECT_EQ(Sh("cd " + dir.path() + " && " + kCli + " receive -p zmodem --line serial:" + b +
                 " --dial 127.0.0.1:" + std::to_string(p) + " -d in 2>err"),
              0)
        << Sh("cat " + dir.file("err") + " " + dir.file("server.err") + " >&2");
    EXPECT_EQ(Sh("cmp " + dir.file("f.bin") + " " + dir.file("in/f.bin")), 0);
}

// A failed dial exits with status 3 and names the modem's result word on stderr. A refused connect
// gives BUSY. The full backlog leaves the connect hanging, and with S7=1 the modem gives up as NO
// CARRIER.
TEST_F(ServedPty, FailedDialExitsThreeNamingTheResult) {
    TcpHost silent(true);
    struct Case {
        std::string number, init, word;
    } cases[] = {
        {"127.0.0.1:" + std::to_string(ClosedPort()), "ATZ^M", "BUSY"},
        {"127.0.0.1:" + std::to_string(silent.Port), "ATS7=1^M", "NO CARRIER"},   // no answer within S7
    };
    for (const Case& c : cases) {
        const std::string err = dir.file("err");
        EXPECT_EQ(Sh(kCli + " receive -p zmodem --line serial:" + b + " --dial " + c.number + " --init " + Q(c.init) +
                     " 2>" + err),
                  3)
            << c.word;
        EXPECT_EQ(Sh("grep -q " + Q("dial " + c.number + ": " + c.word) + " " + err), 0)
            << c.word << Sh("cat " + err + " >&2");
    }
}

// The modem component of this process on end B.
struct ComponentOnPty : ServedPty {
    MessageLoop loop;
    TPxComPort port;
    TPxModem modem;
    std::vector<TModemStatus> events;
    void SetUp() override {
        ServedPty::SetUp();
        port.SetDeviceName(b);
        port.SetAutoOpen(false);
        port.SetOpen(true);
        modem.SetComPort(&port);
        modem.OnModemEvent = [this](TPxCustomModem&, TModemStatus s, int32_t) {
            if (s != msgDialCount) events.push_back(s);
        };
    }
    void TearDown() override {
        // The modem is stopped before its port closes; the base TearDown then ends the server and
        // the ptys.
        modem.StopModem();
        port.SetOpen(false);
        ServedPty::TearDown();
    }
    bool Saw(TModemStatus s) {
        return WaitUntil([&] { return std::find(events.begin(), events.end(), s) != events.end(); }, 8000);
    }
};

TEST_F(ComponentOnPty, HostHangingUpReachesTheDialingSideAsNoCarrier) {
    TcpHost host;
    // AnswerAndHangUp blocks in accept, so it runs on its own thread and is joined at the end. Its
    // hang-up should reach the dialing side as NO CARRIER, which the data trigger on the port
    // catches.
    std::thread t([&] { host.AnswerAndHangUp("welcome\r\n"); });
    const TriggerHandle nc = port.AddDataTrigger("NO CARRIER", false);
    bool lost = false;
    port.OnTriggerData = [&](TPxCustomComPort&, TriggerHandle h) { lost |= h == nc; };
    modem.Dial("127.0.0.1:" + std::to_string(host.Port));
    ASSERT_TRUE(Saw(msgModemIsConnected));
    EXPECT_EQ(modem.Speed(), port.Baud());   // the served line's speed
    EXPECT_TRUE(WaitUntil([&] { return lost; }));
    t.join();
}

TEST_F(ComponentOnPty, BusyAndDialTimeOut) {
    // A refused connect reports msgConnectFailed and then msgModemBusy, with nothing in between.
    modem.Dial("127.0.0.1:" + std::to_string(ClosedPort()));
    ASSERT_TRUE(Saw(msgModemBusy));
    EXPECT_EQ(events, (std::vector<TModemStatus>{msgConnectFailed, msgModemBusy}));

    events.clear();
    TcpHost silent(true);
    // With a two-second dial timeout, a host whose backlog is full ends in msgDialTimedOut after
    // the same msgConnectFailed.
    modem.SetDialTimeout(2);
    modem.StartModem();
    modem.Dial("127.0.0.1:" + std::to_string(silent.Port));
    ASSERT_TRUE(Saw(msgDialTimedOut));
    EXPECT_EQ(events, (std::vector<TModemStatus>{msgConnectFailed, msgDialTimedOut}));
}

// modem:virtual in this process: the device, its DCD and its callers.
struct VirtualLine : ::testing::Test {
    MessageLoop loop;
    TPxComPort port;
    TPxModem modem;
    std::vector<TModemStatus> events;
    // Open puts the port on the virtual modem layer through the activate hook. The device name can
    // carry options such as listen=HOST:PORT and raw.
    void Open(const std::string& name) {
        port.SetDeviceLayer(dlOther);
        port.SetActivateLayerHook([] { return &VirtualModemLayer(); });
        port.SetDeviceName(name);
        port.SetAutoOpen(false);
        port.SetOpen(true);
        modem.SetComPort(&port);
        modem.OnModemEvent = [this](TPxCustomModem&, TModemStatus s, int32_t) {
            if (s != msgDialCount && s != msgAnswerCount) events.push_back(s);
        };
    }
    bool Saw(TModemStatus s) {
        return WaitUntil([&] { return std::find(events.begin(), events.end(), s) != events.end(); });
    }
    void TearDown() override {
        modem.StopModem();
        port.SetOpen(false);
    }
};

TEST_F(VirtualLine, UnresolvableHostFailsQuickly) {
    Open("modem:virtual");
    const auto start = std::chrono::steady_clock::now();
    // Names under .invalid never resolve, so the dial must end in NO CARRIER well within five
    // seconds and leave DCD low.
    modem.Dial("no-such-host.invalid:23");
    ASSERT_TRUE(Saw(msgModemNoCarrier));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_FALSE(port.DCD());
}

TEST_F(VirtualLine, CallerRingsIsAnsweredAndDcdFollowsTheCall) {
    Open("modem:virtual,listen=127.0.0.1:0,raw");
    const int listenPort = VirtualModemListeningPort(GetDeviceHandle(port.Handle()));
    ASSERT_GT(listenPort, 0);
    bool ready = false;
    modem.OnCommandProcessed = [&](TPxCustomModem&, TModemStatus, int32_t) { ready = true; };
    // AutoAnswer(1) answers on the first ring. The next assertion requires the command to be
    // processed before the call returns.
    modem.AutoAnswer(1);
    ASSERT_TRUE(ready);
    EXPECT_FALSE(port.DCD());

    int c = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(listenPort));
    ASSERT_EQ(connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_TRUE(Saw(msgModemIsConnected));
    // find yields events.size() for a missing status. This compares positions, so RING has to come
    // before CONNECT, and a missing RING with CONNECT present fails.
    EXPECT_LT(std::find(events.begin(), events.end(), msgModemRing) - events.begin(),
              std::find(events.begin(), events.end(), msgModemConnect) - events.begin());
    EXPECT_TRUE(WaitUntil([&] { return port.DCD(); }));
    ASSERT_EQ(send(c, "hi", 2, 0), 2);
    // InBuffUsed reaching 2 shows that the caller's bytes arrived in the port's receive buffer.
    EXPECT_TRUE(WaitUntil([&] { return port.InBuffUsed() >= 2; }));
    close(c);   // the caller hangs up: carrier gone
    EXPECT_TRUE(WaitUntil([&] { return !port.DCD(); }));
}

// Misuse exits with status 2 and modem refusals with status 3. stderr must hold exactly
// "pellix-cli: " followed by the message, since $(cat) drops only the final newline.
TEST(VirtualLineCli, MisuseAndModemRefusalsAreOneLine) {
    TempDir dir;
    struct Case {
        std::string args;
        int status;
        std::string error;
    } cases[] = {
        {"receive -p zmodem --line tcp:h --dial 1", 2, "--dial needs a modem line (serial:, COMn, modem:virtual)"},
        {"receive -p zmodem --line modem:virtual --dial h --answer", 2, "--dial and --answer exclude each other"},
        {"receive -p zmodem --line modem:virtual --dial", 2, "option --dial needs a value"},
        {"receive -p zmodem --line modem:virtual --init 'ATJ^M' --dial h", 3, "modem init 'ATJ^M': ERROR"},
        {"receive -p zmodem --line modem:virtual --dial 127.0.0.1:99999", 3, "dial 127.0.0.1:99999: ERROR"},
        {"receive -p zmodem --line modem:virtual --dial '[::1'", 3, "dial [::1: ERROR"},
        {"modem-server", 2, "missing --line LINE"},
        {"modem-server --line tcp:h", 2, "modem-server serves a serial, stdio or exec: line, not 'tcp:h'"},
        {"modem-server --line stdio --listen x", 2, "bad --listen port 'x'"},
    };
    for (const Case& c : cases) {
        // stdin comes from /dev/null, so no case can wait on the terminal.
        EXPECT_EQ(Sh(kCli + " " + c.args + " 2>" + dir.file("err") + " </dev/null"), c.status) << c.args;
        EXPECT_EQ(Sh("test \"$(cat " + dir.file("err") + ")\" = " + Q("pellix-cli: " + c.error)), 0)
            << c.args << Sh("cat " + dir.file("err") + " >&2");
    }
}

TEST(VirtualLineCli, CarrierLossEndsTheTransferAsALostLine) {
    TempDir dir;
    TcpHost host;
    std::thread t([&] { host.AnswerAndHangUp("no transfer here\r\n"); });
    // The host answers with plain text and hangs up mid-receive. The receiver must exit with 3 and
    // report the lost line.
    const int r = Sh("cd " + dir.path() + " && " + kCli + " receive -p zmodem --line modem:virtual --dial 127.0.0.1:" +
                     std::to_string(host.Port) + " 2>err");
    t.join();
    EXPECT_EQ(r, 3);
    EXPECT_EQ(Sh("grep -q 'the line was lost' " + dir.file("err")), 0) << Sh("cat " + dir.file("err") + " >&2");
}

TEST(VirtualLineCli, AnswerTakesACallerAndReceivesFromIt) {
    TempDir dir;
    Sh("head -c 100000 /dev/urandom > " + dir.file("f.bin") + "; mkdir " + dir.file("in"));
    const int p = ClosedPort();
    // The receiver runs in the background with the listen option on a free port. Once it ends, it
    // writes its exit status to the status file, which the test waits up to 20 s for.
    Child receiver("cd " + dir.path() + " && " + kCli + " receive -p zmodem --line modem:virtual,listen=127.0.0.1:" +
                   std::to_string(p) + " --raw --answer -d in 2>err; echo $? > status");
    // The caller: sz on a plain TCP connection, staying on the line a moment
    // after it (as a host does) so the transfer ends before the carrier.
    // Calling once the modem listens and has had a moment to arm its ring
    // answer spares a second ring (a missed first ring only costs time).
    ASSERT_EQ(WaitListening(p), 0);
    EXPECT_EQ(Sh("cd " + dir.path() + " && sleep 0.5 && socat TCP:127.0.0.1:" + std::to_string(p) +
                 " SYSTEM:'sz -q f.bin; sleep 1'"),
              0);
    EXPECT_TRUE(WaitUntil([&] { return Exists(dir.file("status")); }, 20000));
    EXPECT_EQ(Sh("test \"$(cat " + dir.file("status") + ")\" = 0"), 0) << Sh("cat " + dir.file("err") + " >&2");
    EXPECT_EQ(Sh("cmp " + dir.file("f.bin") + " " + dir.file("in/f.bin")), 0);
}

// An IPv6 number in brackets is dialled like any other host.
TEST(VirtualLineCli, DialsAnIpv6AddressInBrackets) {
    TempDir dir;
    Sh("head -c 20000 /dev/urandom > " + dir.file("f.bin") + "; mkdir " + dir.file("in"));
    const int p = ClosedPort();
    // socat listens on ::1 only, so WaitListening reads /proc/net/tcp6, where the remote address
    // is 32 zero digits. timeout 20 bounds the receiver if the dial hangs.
    Child host("cd " + dir.path() + " && exec socat TCP6-LISTEN:" + std::to_string(p) +
               ",bind=[::1],reuseaddr SYSTEM:'sz -q f.bin; sleep 1'");
    ASSERT_EQ(WaitListening(p, true), 0);
    EXPECT_EQ(Sh("cd " + dir.path() + " && timeout 20 " + kCli + " receive -p zmodem --raw --line modem:virtual --dial '[::1]:" +
                 std::to_string(p) + "' -d in 2>err"),
              0)
        << Sh("cat " + dir.file("err") + " >&2");
    EXPECT_EQ(Sh("cmp " + dir.file("f.bin") + " " + dir.file("in/f.bin")), 0);
}

}  // namespace
}  // namespace pellix::test
