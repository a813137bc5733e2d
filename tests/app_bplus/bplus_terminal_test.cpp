// The terminal window's B+ host detection: ENQ, DLE and ESC I with detection
// on and off, and transfers the host simulator starts in the window.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <string>

#include "app/terminal_widget.h"
#include "comm/winsock_port.h"
#include "protocols/protocol_component.h"
#include "qt_env.h"
#include "support/random_payload.h"
#include "support/temp_dir.h"
#include "terminal/emulator.h"

namespace pellix {
namespace {

using test::WaitFor;

const std::string kAnswer = "\x10++\x10" "0";

size_t Count(const std::string& hay, const std::string& needle) {
    size_t n = 0;
    for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
    return n;
}

class BPlusTerminal : public ::testing::Test {
protected:
    void SetUp() override {
        term.SetEmulator(&emu);
        term.resize(term.SizeForCells(25, 80));
        term.show();
        port.SetDeviceLayer(dlWinsock);
        port.SetWsMode(wsClient);
        port.SetWsAddress("127.0.0.1");
        port.SetWsTelnet(false);
        proto.SetComPort(&port);
        proto.SetDestinationDirectory(dir.path());
        proto.SetUpcaseFileNames(false);
        proto.OnProtocolFinish = [this](TPxCustomProtocol&, int error) {
            ++finished;
            lastError = error;
            // As the window does, at once: the host's next transfer may follow right away.
            if (rearm) term.SetBPlusDetection(true);
        };
        term.SetProtocol(&proto);
        term.OnBPlusStart = [this] { ++starts; };
    }
    void TearDown() override {
        term.SetBPlusDetection(false);
        term.SetActive(false);
        term.SetComPort(nullptr);
        if (port.Open()) port.SetOpen(false);
    }
    void Open(const std::string& portText) {
        port.SetWsPort(portText);
        port.SetOpen(true);
        term.SetComPort(&port);
        term.SetActive(true);
    }
    void ConnectToServer() {
        Open(server.PortText());
        ASSERT_TRUE(server.Accept());
        ASSERT_TRUE(WaitFor([&] { return port.WsConnected(); }));
    }
    bool OnScreen(const std::string& text) {
        const TBuffer& b = term.Buffer();
        for (int r = 0; r < b.Rows(); ++r)
            if (b.RowText(r).find(text) != std::string::npos) return true;
        return false;
    }
    void Settle(int ms = 300) { WaitFor([] { return false; }, ms); }

    TPxEmulator emu{etANSI};
    TPxBPTerminal term;
    TPxWinsockPort port;
    TPxProtocol proto;
    test::LoopServer server;
    test::TempDir dir;
    int starts = 0, finished = 0, lastError = 1;
    bool rearm = false;
};

TEST_F(BPlusTerminal, DetectionOffLeavesEverythingToTheScreen) {
    ConnectToServer();
    server.Send("one\x05two\x1bIthree\x10" "four\r\n");
    ASSERT_TRUE(WaitFor([&] { return OnScreen("four"); }));
    EXPECT_TRUE(OnScreen("one"));
    Settle();
    EXPECT_EQ(server.Received(), "");
    EXPECT_FALSE(term.BPlusMode());
}

TEST_F(BPlusTerminal, EnqAloneIsAnsweredAndWaitsForTheDle) {
    ConnectToServer();
    term.SetBPlusDetection(true);
    server.Send("hello\x05");
    ASSERT_TRUE(server.WaitReceived(kAnswer));
    ASSERT_TRUE(WaitFor([&] { return OnScreen("hello"); }));
    EXPECT_FALSE(term.BPlusMode());
    // The DLE starts B+ mode; what follows is the engine's, not the screen's.
    server.Send("\x10");
    ASSERT_TRUE(WaitFor([&] { return term.BPlusMode(); }));
    server.Send("B");
    Settle();
    EXPECT_TRUE(term.BPlusMode());
    EXPECT_EQ(Count(server.Received(), kAnswer), 1u);
}

TEST_F(BPlusTerminal, EnqWithItsDleWaitingStartsBPlusModeAtOnce) {
    ConnectToServer();
    term.SetBPlusDetection(true);
    server.Send("\x05\x10" "B");
    ASSERT_TRUE(WaitFor([&] { return term.BPlusMode(); }));
    ASSERT_TRUE(server.WaitReceived(kAnswer));
    Settle();
    EXPECT_EQ(Count(server.Received(), kAnswer), 1u) << "the ENQ is answered once";
}

// A flood of ENQs gets an answer now and then, not one each, and none of
// them reaches the screen; once other bytes come, an ENQ is answered again.
TEST_F(BPlusTerminal, AStormOfEnqsGetsFewAnswersAndStaysOffTheScreen) {
    ConnectToServer();
    term.SetBPlusDetection(true);
    for (int i = 0; i < 20; ++i) server.Send(std::string(500, '\x05'));
    ASSERT_TRUE(server.WaitReceived(kAnswer));
    Settle();
    const size_t answers = Count(server.Received(), kAnswer);
    EXPECT_LT(answers, 100u);
    server.Send("after\r\n");
    ASSERT_TRUE(WaitFor([&] { return OnScreen("after"); }));
    for (int r = 0; r < term.Buffer().Rows(); ++r) EXPECT_EQ(term.Buffer().RowText(r).find('\x05'), std::string::npos);
    server.Send("\x05");
    EXPECT_TRUE(WaitFor([&] { return Count(server.Received(), kAnswer) > answers; }));
}

TEST_F(BPlusTerminal, ADleWithoutBIsTheHostsTextAfterAll) {
    ConnectToServer();
    term.SetBPlusDetection(true);
    server.Send("\x10x");
    Settle();
    EXPECT_FALSE(term.BPlusMode());
    server.Send("later\r\n");
    EXPECT_TRUE(WaitFor([&] { return OnScreen("later"); }));
}

TEST_F(BPlusTerminal, EscIAloneSendsTheIdentificationAndTheScreenGoesOn) {
    ConnectToServer();
    term.SetBPlusDetection(true);
    server.Send("abc\x1bIdef\r\n");
    ASSERT_TRUE(server.WaitReceived("#IB1,SS8o,GF,PB,DT,+"));
    EXPECT_TRUE(WaitFor([&] { return OnScreen("def"); }));
    EXPECT_FALSE(term.BPlusMode());
    EXPECT_NE(server.Received().find('\r'), std::string::npos);
}

// The host simulator on the other end of the window's TCP line.
class HostProcess {
public:
    ~HostProcess() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    std::string PortText() const { return server_.PortText(); }
    // Accepts the window's connection and runs the host on it.
    bool Start(const std::string& args) {
        if (!server_.Accept()) return false;
        const int fd = server_.ReleasePeer();
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(fd, 0);
            ::dup2(fd, 1);
            ::execl("/bin/sh", "sh", "-c", (std::string(BPLUS_HOST) + " " + args).c_str(), nullptr);
            ::_exit(127);
        }
        ::close(fd);
        return pid_ > 0;
    }
    // The host's exit status once it ended (-1 while it runs).
    int Status() {
        if (pid_ <= 0) return status_;
        int st = 0;
        if (::waitpid(pid_, &st, WNOHANG) != pid_) return -1;
        pid_ = -1;
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 99;
        return status_;
    }

private:
    test::LoopServer server_;
    pid_t pid_ = -1;
    int status_ = -1;
};

TEST_F(BPlusTerminal, TheHostsDownloadAndUploadRunInTheWindow) {
    const std::string down = test::RandomPayload(200000, 21), up = test::RandomPayload(70000, 22);
    test::WriteFile(dir.file("src.bin"), down);
    test::WriteFile(dir.file("up.bin"), up);
    proto.OnProtocolAccept = [](TPxCustomProtocol&, bool& accept, std::string&) { accept = true; };
    HostProcess host;
    Open(host.PortText());
    // On before the host's first ENQ can come, as the window arms it going online.
    term.SetBPlusDetection(true);
    rearm = true;
    const std::string report = dir.file("report");
    ASSERT_TRUE(host.Start("--report " + report + " --text 'Welcome to the host\r\n' down:" + dir.file("src.bin") +
                           ":payload.bin up:up.bin:" + dir.file("got.bin")));
    int seen = 0;
    ASSERT_TRUE(WaitFor([&] {
        if (finished > seen) {
            seen = finished;
            EXPECT_EQ(lastError, 0);
        }
        return host.Status() >= 0;
    }, 30000));
    EXPECT_EQ(host.Status(), 0) << test::ReadFile(report);
    EXPECT_EQ(starts, 2);
    EXPECT_TRUE(test::ReadFile(dir.file("payload.bin")) == down);
    EXPECT_TRUE(test::ReadFile(dir.file("got.bin")) == up);
    // The host's text reached the screen, its packets (nor its ENQ) did not.
    QApplication::processEvents();
    std::string shown;
    for (int r = 0; r < term.Buffer().Rows(); ++r) {
        std::string row = term.Buffer().RowText(r);
        row.erase(row.find_last_not_of(' ') + 1);
        if (!row.empty()) shown += row + "|";
    }
    EXPECT_EQ(shown, "Welcome to the host|");
}

// Nobody answering for the application: a file the host asks for is
// refused with the failure packet, not taken from the folder.
TEST_F(BPlusTerminal, AFileTheHostAsksForGoesOnlyWhenTheApplicationSaysSo) {
    test::WriteFile(dir.file("up.bin"), "the user's own");
    HostProcess host;
    Open(host.PortText());
    term.SetBPlusDetection(true);
    const std::string report = dir.file("report");
    ASSERT_TRUE(host.Start("--report " + report + " up:up.bin:" + dir.file("got.bin")));
    ASSERT_TRUE(WaitFor([&] { return host.Status() >= 0; }, 10000));
    EXPECT_EQ(host.Status(), 1);
    EXPECT_NE(test::ReadFile(report).find("terminal failed: AFile rejected"), std::string::npos) << test::ReadFile(report);
    EXPECT_EQ(test::ReadFile(dir.file("got.bin")), "");
}

TEST_F(BPlusTerminal, WithDetectionOffTheHostGetsNoAnswer) {
    HostProcess host;
    Open(host.PortText());
    ASSERT_TRUE(host.Start("--timeout 100 --text 'Welcome\r\n' down:/dev/null"));
    ASSERT_TRUE(WaitFor([&] { return host.Status() >= 0; }, 10000));
    EXPECT_EQ(host.Status(), 1);
    EXPECT_EQ(starts, 0);
    EXPECT_TRUE(OnScreen("Welcome"));
}

}  // namespace
}  // namespace pellix
