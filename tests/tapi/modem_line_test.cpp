// The telephony device on the modem-line service end to end: the virtual
// modem dials (and takes calls from) local TCP hosts.
#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <mutex>
#include <memory>
#include <string>
#include <thread>

#include "comm/com_port.h"
#include "modem/virtual_modem.h"
#include "platform/clock.h"
#include "platform/message_loop.h"
#include "platform/private_profile.h"
#include "protocols/protocol_component.h"
#include "support/free_port.h"
#include "support/shell.h"
#include "support/temp_dir.h"
#include "tapi/modem_line_service.h"
#include "tapi/tapi_device.h"

namespace pellix {
namespace {

using test::FreePort;
using test::Q;
using test::ReadFile;
using test::Sh;
using test::TempDir;


// Bounded wait until something listens on 127.0.0.1:port, without
// connecting (a probe would be the one peer served).
void WaitListen(int port) {
    // /proc/net/tcp lists each local address as hex IP:port, and state 0A means listening. A port
    // is printed as four uppercase hex digits, so 5000 becomes ":1388" at the end of that field.
    // The 100 tries of 50 ms give up after about 5 s, and nothing reports that they did.
    char hex[8];
    std::snprintf(hex, sizeof hex, "%04X", port);
    Sh(std::string("for i in $(seq 100); do awk '$4==\"0A\"{print $2}' /proc/net/tcp | grep -q ':") + hex +
       "$' && break; sleep 0.05; done");
}

class ModemLineFixture : public ::testing::Test {
protected:
    // Builds one line config named "Virtual", which is the name SetSelectedDevice picks. `service`
    // keeps a raw pointer to the service that the device then owns, so it stays valid only while
    // `tapi` lives.
    void Make(const std::string& device, const std::string& init = "") {
        auto s = std::make_unique<ModemLineService>(std::vector<ModemLineConfig>{{"Virtual", device, init}});
        service = s.get();
        tapi = std::make_unique<TPxTapiDevice>(std::move(s));
        tapi->SetComPort(&port);
        tapi->SetSelectedDevice("Virtual");
        log.SetTapiHistoryName(dir.file("PXTAPI.HIS"));
        tapi->SetTapiLog(&log);
        // Tests count failures here and poll `fails` to see that a dial gave up.
        tapi->OnTapiFail = [this](TPxCustomTapiDevice&) { ++fails; };
        port.SetAutoOpen(false);
    }
    void TearDown() override {
        // Destroys the device, and the service it owns, before closing the port it was given.
        tapi.reset();
        port.SetOpen(false);
    }
    // Runs the loop until `cond` or `limitMs` of real time; `step` moves time on.
    bool PumpUntil(const std::function<bool()>& cond, int limitMs = 10000, const std::function<void()>& step = {}) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
        while (!cond()) {
            if (std::chrono::steady_clock::now() > end) return false;
            loop.WaitAndProcess(5);
            if (step) step();
        }
        return true;
    }
    std::string History() { return ReadFile(dir.file("PXTAPI.HIS")); }

    TempDir dir;
    MessageLoop loop;
    TPxComPort port;
    TPxTapiLog log;
    ModemLineService* service = nullptr;
    std::unique_ptr<TPxTapiDevice> tapi;
    int fails = 0;
};

TEST_F(ModemLineFixture, CallCarriesAZmodemTransferUntilTheHostHangsUp) {
    TempDir out;
    const std::string data = test::Random(200000, 17);
    test::WriteFile(dir.file("payload.bin"), data);
    const int tcp = FreePort();
    int hostRc = -1;
    // socat serves one connection, with rz -q run in `out`, so the received file lands there. Sh
    // blocks until socat ends, which happens when the call closes; the thread is joined before
    // hostRc is read.
    std::thread host([&] {
        hostRc = Sh("cd " + Q(out.path()) + " && socat TCP-LISTEN:" + std::to_string(tcp) +
                    ",bind=127.0.0.1,reuseaddr SYSTEM:'rz -q'");
    });
    // Dialing before socat listens would be refused.
    WaitListen(tcp);
    Make("modem:virtual,raw");
    tapi->Dial("127.0.0.1:" + std::to_string(tcp));
    ASSERT_TRUE(PumpUntil([&] { return tapi->State() == TapiState::Connected; })) << History();
    ASSERT_TRUE(port.Open());

    TPxProtocol zmodem;
    zmodem.SetComPort(&port);
    zmodem.SetProtocolType(ptZmodem);
    zmodem.SetFileMask(dir.file("payload.bin"));
    // Starts at 1, so a transfer that never reports its finish does not pass as error 0.
    int result = 1;
    bool finished = false;
    zmodem.OnProtocolFinish = [&](TPxCustomProtocol&, int error) {
        result = error;
        finished = true;
    };
    zmodem.BeginTransmit();
    EXPECT_TRUE(PumpUntil([&] { return finished; }, 20000));
    EXPECT_EQ(result, 0);

    // rz is done, socat closes: the carrier drops and the call ends.
    EXPECT_TRUE(PumpUntil([&] { return tapi->Idle(); }));
    host.join();
    EXPECT_EQ(hostRc, 0);
    EXPECT_FALSE(port.Open());
    EXPECT_EQ(ReadFile(out.file("payload.bin")), data);
    EXPECT_EQ(fails, 0);
    const std::string his = History();
    size_t at = 0;
    // Each search starts at the previous hit, so these entries must appear in this order. After a
    // miss, `at` is npos and every later search also fails.
    for (const char* text : {" : call started\n", " :   dialing 127.0.0.1:", " :   connected\n", " :   dropped\n",
                             " : call finished\n\n"}) {
        at = his.find(text, at);
        EXPECT_NE(at, std::string::npos) << text << " in\n" << his;
    }
}

// A Hayes modem played by the test on the master side of a pty.
class PtyModem {
public:
    // The line opens the slave side at `path_` as its serial device. The thread answers Hayes
    // commands on the master side until `stop_` is set.
    PtyModem() {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
        ::grantpt(master_);
        ::unlockpt(master_);
        path_ = ::ptsname(master_);
        thread_ = std::thread([this] { Run(); });
    }
    ~PtyModem() {
        // The thread is stopped and joined before the master closes, so it never polls a closed
        // descriptor.
        stop_ = true;
        thread_.join();
        ::close(master_);
    }
    const std::string& Path() const { return path_; }
    std::string Heard() {
        std::lock_guard<std::mutex> lk(mu_);
        return heard_;
    }
    // True once the line's side of the pty is closed.
    bool Hungup() const { return hungup_; }

private:
    void Say(const std::string& s) { (void)!::write(master_, s.data(), s.size()); }
    void Run() {
        while (!stop_) {
            pollfd p{master_, POLLIN, 0};
            // The 10 ms poll bounds how long `stop_` goes unseen.
            if (::poll(&p, 1, 10) <= 0) continue;
            char buf[256];
            const ssize_t n = ::read(master_, buf, sizeof buf);
            if (n <= 0) {
                hungup_ = true;   // EIO: no slave left open
                // The short sleep keeps the loop from spinning while reads keep failing.
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                continue;
            }
            // heard_ and done_ are shared with Heard() on the test's thread.
            std::lock_guard<std::mutex> lk(mu_);
            heard_.append(buf, static_cast<size_t>(n));
            if (Take("ATZ\r")) Say("ATZ\r\r\nOK\r\n");
            // The host's first bytes come in the same write as the result.
            if (Take("ATDT5551212\r")) Say("ATDT5551212\r\r\nCONNECT 19200\r\nhello");
        }
    }
    // Searches only past `done_` and moves it beyond the match, so each command is answered once.
    // For example, "ATZ\rATDT5551212\r" matches ATZ at 0 (done_ = 4), then ATDT at 4 (done_ = 16).
    bool Take(const std::string& cmd) {
        const size_t at = heard_.find(cmd, done_);
        if (at == std::string::npos) return false;
        done_ = at + cmd.size();
        return true;
    }

    int master_ = -1;
    std::string path_;
    std::thread thread_;
    std::atomic<bool> stop_{false}, hungup_{false};
    std::mutex mu_;
    std::string heard_;
    // End of the last command answered, within heard_; guarded by mu_.
    size_t done_ = 0;
};

TEST_F(ModemLineFixture, SerialModemHandsTheCallToThePortWithNothingLost) {
    PtyModem modem;
    // The init string makes the modem hear ATZ before the dial command.
    Make(modem.Path(), "ATZ^M");
    tapi->Dial("5551212");
    ASSERT_TRUE(PumpUntil([&] { return tapi->State() == TapiState::Connected; })) << modem.Heard();
    // 5 is the length of "hello". Those bytes came in the same write as CONNECT, so they reach the
    // port only if the engine passes on what follows the result line.
    ASSERT_TRUE(PumpUntil([&] { return port.InBuffUsed() >= 5; }, 5000));
    std::string got;
    while (port.CharReady()) got.push_back(static_cast<char>(port.GetChar()));
    EXPECT_EQ(got, "hello");   // sent with CONNECT, read by the modem engine, handed on
    port.PutString("bye");
    EXPECT_TRUE(PumpUntil([&] { return modem.Heard().find("bye") != std::string::npos; }, 5000));

    EXPECT_FALSE(tapi->CancelCall());
    ASSERT_TRUE(PumpUntil([&] { return tapi->Idle(); }));
    EXPECT_FALSE(port.Open());
    EXPECT_TRUE(PumpUntil([&] { return modem.Hungup(); }, 5000));   // the device is closed once the port let go
    EXPECT_NE(History().find("  dropped"), std::string::npos);
}

TEST_F(ModemLineFixture, ASerialLineHeldElsewhereIsInUseAndCountsAsAnAttempt) {
    PtyModem modem;
    const int other = ::open(modem.Path().c_str(), O_RDWR | O_NOCTTY);   // another program's lock
    // An exclusive lock taken through a second descriptor of the same device.
    ASSERT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
    Make(modem.Path());
    tapi->SetMaxAttempts(1);
    std::vector<uint32_t> own;
    tapi->OnTapiStatus = [&](TPxCustomTapiDevice&, bool, bool, uint32_t, uint32_t m, uint32_t p1, uint32_t, uint32_t) {
        if (m == kTapiOwnStatus) own.push_back(p1);
    };
    tapi->Dial("5551212");
    ASSERT_TRUE(PumpUntil([&] { return fails > 0; }));
    // With one attempt allowed, the lock yields exactly one own status, tsInUse.
    EXPECT_EQ(own, (std::vector<uint32_t>{tsInUse}));
    EXPECT_NE(History().find("  dial failed"), std::string::npos);
    ::close(other);
}

TEST_F(ModemLineFixture, RefusedCallsAreBusyAndRetried) {
    Make("modem:virtual,raw");
    // Two attempts one retry-wait apart. After both report busy, Attempt() reads 3 and tsBusy was
    // sent twice.
    tapi->SetMaxAttempts(2);
    tapi->SetRetryWait(1);
    std::vector<uint32_t> own;
    tapi->OnTapiStatus = [&](TPxCustomTapiDevice&, bool, bool, uint32_t, uint32_t m, uint32_t p1, uint32_t, uint32_t) {
        if (m == kTapiOwnStatus) own.push_back(p1);
    };
    tapi->Dial("127.0.0.1:" + std::to_string(FreePort()));   // nobody listens: refused, the modem says BUSY
    ASSERT_TRUE(PumpUntil([&] { return fails > 0; }));
    EXPECT_EQ(tapi->Attempt(), 3);
    EXPECT_EQ(std::count(own.begin(), own.end(), tsBusy), 2);
    const std::string his = History();
    int busy = 0;
    // Starts each search one past the last hit, so every "  busy" in the history is counted.
    for (size_t at = his.find("  busy"); at != std::string::npos; at = his.find("  busy", at + 1)) ++busy;
    EXPECT_EQ(busy, 2) << his;
}

TEST_F(ModemLineFixture, AnswersAnIncomingCallAfterTheRings) {
    // The virtual modem rings every few seconds: run time virtually.
    ManualClock clock(1000000);
    ScopedClock scoped(clock);
    Make("modem:virtual,listen=127.0.0.1:0,raw");
    service->SetDelayHook([&](int32_t ticks, bool) {
        // Each delay tick counts as 55 ms of virtual time, so 18 ticks move the clock 990 ms. The
        // 1 ms sleep gives the other threads real time to run.
        clock.Advance(static_cast<uint32_t>(ticks) * 55);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    int rings = 0;
    tapi->OnTapiStatus = [&](TPxCustomTapiDevice&, bool, bool, uint32_t, uint32_t m, uint32_t p1, uint32_t, uint32_t) {
        rings += m == kLineLineDevState && p1 == ldsRinging;
    };
    // Answer on the second ring; the test expects exactly two ringing states.
    tapi->SetAnswerOnRing(2);
    tapi->AutoAnswer();
    const int listen = service->ListeningPort();
    ASSERT_GT(listen, 0);

    int caller = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(listen));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(caller, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // Time moves on in small steps, except between the rings: there it jumps
    // one ring interval and waits for the modem's thread to see it.
    bool jumped = false;
    auto tick = [&] {
        // While one ring has been seen, the clock jumps once and then holds still until the
        // modem's thread reports the second ring. Otherwise it moves on 50 ms per slice.
        if (rings == 1) {
            if (!jumped) clock.Advance(VirtualModem::kRingIntervalMs);
            jumped = true;
            return;
        }
        clock.Advance(50);
    };
    ASSERT_TRUE(PumpUntil([&] { return tapi->State() == TapiState::Connected; }, 15000, tick)) << History();
    EXPECT_EQ(rings, 2);
    ASSERT_TRUE(port.Open());
    ASSERT_EQ(::write(caller, "hello", 5), 5);
    EXPECT_TRUE(PumpUntil([&] { return port.InBuffUsed() >= 5; }, 5000, tick));
    ::close(caller);
    EXPECT_TRUE(PumpUntil([&] { return tapi->Idle(); }, 5000, tick));
    EXPECT_FALSE(port.Open());
    const std::string his = History();
    for (const char* text : {"  accepting", "  answering", "  connected", "  dropped", "call finished"})
        EXPECT_NE(his.find(text), std::string::npos) << text << " in\n" << his;
}

}  // namespace
}  // namespace pellix
