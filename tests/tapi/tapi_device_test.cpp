// The telephony device against the scripted line service, in virtual time.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "comm/com_port.h"
#include "comm/exceptions.h"
#include "comm/sim_layer.h"
#include "platform/clock.h"
#include "platform/message_loop.h"
#include "support/temp_dir.h"
#include "platform/private_profile.h"
#include "tapi/modem_line_service.h"
#include "tapi/sim_line_service.h"
#include "tapi/tapi_device.h"

namespace pellix {
namespace {

using test::ReadFile;

struct StatusRec {
    bool First, Last;
    uint32_t Message, P1;
};

// Each test gets a device built on a scripted line service with three lines, the second of them
// unnamed, with "Modem B" selected. The device owns the service, and the fixture keeps a raw
// pointer to it so it can drive call events.
class TapiFixture : public ::testing::Test {
protected:
    void SetUp() override {
        // Starts every test from a reset set of simulated devices; TearDown resets them again.
        ResetSimDevices();
        auto s = std::make_unique<SimLineService>(std::vector<std::string>{"Line A", "", "Modem B"});
        // The pointer has to be taken before the move, since s is empty afterwards; it stays valid
        // for as long as tapi owns the service.
        sim = s.get();
        tapi = std::make_unique<TPxTapiDevice>(std::move(s));
        tapi->SetComPort(&port);
        tapi->SetSelectedDevice("Modem B");
        // A five-second retry wait keeps redial tests short; the tests advance exactly RetryWait()
        // seconds to reach the redial.
        tapi->SetRetryWait(5);
        log.SetTapiHistoryName(dir.file("PXTAPI.HIS"));
        tapi->SetTapiLog(&log);
        // Each callback only records what it saw, and the tests compare these recorded sequences
        // afterwards.
        tapi->OnTapiStatus = [this](TPxCustomTapiDevice&, bool f, bool l, uint32_t, uint32_t m, uint32_t p1, uint32_t,
                                    uint32_t) { status.push_back({f, l, m, p1}); };
        tapi->OnTapiLog = [this](TPxCustomTapiDevice&, TTapiLogCode c) { logs.push_back(static_cast<int>(c)); };
        tapi->OnTapiFail = [this](TPxCustomTapiDevice&) { ++fails; };
        tapi->OnTapiConnect = [this](TPxCustomTapiDevice&) { ++connects; };
        tapi->OnTapiPortClose = [this](TPxCustomTapiDevice&) { ++portCloses; };
        port.SetAutoOpen(false);
    }
    // The device is destroyed before the port is closed and the simulated devices are reset.
    void TearDown() override {
        tapi.reset();
        port.SetOpen(false);
        ResetSimDevices();
    }
    // Only runs what is already queued and never waits, so each step that posts further work needs
    // another Pump.
    void Pump() { loop.ProcessPending(); }
    // Moves virtual time on by whole seconds, one timer round each.
    void Seconds(int n) {
        for (int i = 0; i < n; ++i) {
            clock.Advance(1000);
            Pump();
        }
    }
    // Matches on both message and first parameter, so three busy statuses under kTapiOwnStatus
    // count as 3 while other own statuses are ignored.
    int CountStatus(uint32_t message, uint32_t p1) const {
        int n = 0;
        for (const auto& s : status) n += s.Message == message && s.P1 == p1;
        return n;
    }
    // The first Pump delivers the scripted reply to the dial, which moves the device to
    // InProgress; the simulated connected state then moves it to Connected.
    void DialToConnected() {
        tapi->Dial("555");
        Pump();   // the reply
        ASSERT_EQ(tapi->State(), TapiState::InProgress);
        sim->CallState(csConnected);
        Pump();
        ASSERT_EQ(tapi->State(), TapiState::Connected);
    }

    test::TempDir dir;
    ManualClock clock{5000000};
    ScopedClock scoped{clock};
    MessageLoop loop;
    TPxComPort port;
    TPxTapiLog log;
    SimLineService* sim = nullptr;
    std::unique_ptr<TPxTapiDevice> tapi;
    std::vector<StatusRec> status;
    std::vector<int> logs;
    int fails = 0, connects = 0, portCloses = 0;
};

TEST_F(TapiFixture, CallConnectsOpensThePortAndRemoteHangUpEndsIt) {
    DialToConnected();
    EXPECT_EQ(port.TapiMode(), tmOn);   // tmAuto is taken over by the call
    ASSERT_TRUE(port.Open());
    SimDeviceNamed("SIMTAPI").Feed("hello");
    // Incoming bytes are not delivered by Pump, so this waits in 5-unit steps, up to 100 rounds,
    // until all five bytes of "hello" are buffered.
    for (int i = 0; i < 100 && port.InBuffUsed() < 5; ++i) loop.WaitAndProcess(5);
    EXPECT_EQ(port.InBuffUsed(), 5);
    EXPECT_TRUE(status.front().First);
    EXPECT_TRUE(status.back().Last);   // the connect

    // The remote hang-up is given two message rounds before the state, the port and the history
    // are checked.
    sim->CallState(csDisconnected, dmNormal);
    Pump();
    Pump();
    EXPECT_EQ(tapi->State(), TapiState::Idle);
    EXPECT_FALSE(port.Open());
    EXPECT_EQ(port.DeviceLayer(), dlWin32);   // the port's own layer is back
    EXPECT_EQ(portCloses, 1);
    EXPECT_EQ(fails, 0);
    EXPECT_EQ(logs, (std::vector<int>{1, 3, 6, 8, 2}));
    const std::string his = ReadFile(dir.file("PXTAPI.HIS"));
    for (const char* text : {" : call started\n", " :   dialing 555\n", " :   connected\n", " : call finished\n\n"})
        EXPECT_NE(his.find(text), std::string::npos) << text << " in\n" << his;
    EXPECT_FALSE(sim->LineOpen());
}

// With three attempts allowed, each busy leads to WaitRedial except the third, which ends Idle
// with exactly one failure.
TEST_F(TapiFixture, BusyIsRetriedUntilMaxAttemptsThenFails) {
    tapi->SetMaxAttempts(3);
    tapi->Dial("555");
    for (int attempt = 1; attempt <= 3; ++attempt) {
        Pump();
        ASSERT_EQ(tapi->State(), TapiState::InProgress) << attempt;
        EXPECT_EQ(tapi->Attempt(), attempt);
        sim->CallState(csDisconnected, dmBusy);
        Pump();
        Pump();
        if (attempt < 3) {
            ASSERT_EQ(tapi->State(), TapiState::WaitRedial);
            // Advancing exactly the retry wait triggers the redial, and the next loop iteration's
            // Pump then delivers its reply.
            Seconds(tapi->RetryWait());
        }
    }
    EXPECT_EQ(tapi->State(), TapiState::Idle);
    EXPECT_EQ(fails, 1);
    EXPECT_EQ(CountStatus(kTapiOwnStatus, tsBusy), 3);
    // One wait status on entering, then one each second until the redial.
    EXPECT_EQ(CountStatus(kTapiOwnStatus, tsWaitRetry), 2 * tapi->RetryWait());
    EXPECT_EQ(logs.back(), 2);
    // The count of code 9 matches the three busy attempts.
    EXPECT_EQ(std::count(logs.begin(), logs.end(), 9), 3);
    EXPECT_EQ(std::count(logs.begin(), logs.end(), 1), 1);   // one call, three attempts
    EXPECT_TRUE(status.back().Last);
    Seconds(3);   // the timer is gone: nothing more happens
    EXPECT_EQ(fails, 1);
}

TEST_F(TapiFixture, RefusalsCountAsFailedAttempts) {
    struct Case {
        const char* What;
        uint32_t Result;
        uint32_t OwnStatus;
    } cases[] = {
        {"in use by another application", leCallUnavail, tsInUse},
        {"other refusal of the call", leOperationFailed, tsDialFailed},
    };
    // Both refusals end the call at once because only one attempt is allowed; each case reuses the
    // same fixture, so its counters are cleared first.
    for (const Case& c : cases) {
        status.clear();
        fails = 0;
        tapi->SetMaxAttempts(1);
        // With auto-reply off, the test answers the dial request itself with the chosen result;
        // auto-reply is turned back on so requests made afterwards are answered again.
        sim->AutoReply = false;
        tapi->Dial("555");
        sim->Reply(sim->LastRequest(), c.Result);
        sim->AutoReply = true;
        Pump();
        EXPECT_TRUE(tapi->Idle()) << c.What;
        EXPECT_EQ(fails, 1) << c.What;
        EXPECT_EQ(CountStatus(kTapiOwnStatus, c.OwnStatus), 1) << c.What;
        EXPECT_FALSE(sim->LineOpen()) << c.What;
        // Drains whatever the refusal queued before the next case reuses the device.
        Pump();
    }
}

// A data-modem call is accepted as soon as it is offered; ring 1 leaves it Accepted, and ring 2
// reaches the answer count and starts answering.
TEST_F(TapiFixture, AutoAnswerTakesADataCallAtTheRingCount) {
    tapi->SetAnswerOnRing(2);
    tapi->AutoAnswer();
    EXPECT_EQ(tapi->State(), TapiState::WaitIncoming);
    // Index 2 is "Modem B", the third name in the service's list.
    EXPECT_EQ(sim->Calls.back(), "open 2 answer");
    sim->Offer(mmDataModem);
    Pump();
    EXPECT_EQ(tapi->State(), TapiState::Accepted);
    EXPECT_TRUE(status.back().First);
    sim->Ringing(1);
    Pump();
    EXPECT_EQ(tapi->State(), TapiState::Accepted);
    sim->Ringing(2);
    Pump();
    EXPECT_EQ(tapi->State(), TapiState::Answering);
    sim->CallState(csConnected);
    Pump();
    EXPECT_EQ(tapi->State(), TapiState::Connected);
    EXPECT_TRUE(port.Open());
    EXPECT_EQ(logs, (std::vector<int>{4, 5, 6}));
}

// A voice offer is not accepted: the state stays WaitIncoming, and the last call to the service is
// still the opening for answering.
TEST_F(TapiFixture, VoiceCallIsNotAccepted) {
    tapi->AutoAnswer();
    sim->Offer(mmInteractiveVoice);
    Pump();
    EXPECT_EQ(tapi->State(), TapiState::WaitIncoming);
    EXPECT_EQ(sim->Calls.back(), "open 2 answer");
}

// CancelCall returns true only when the device is idle at once; otherwise it becomes idle after
// the pumps below. Only the tail of the log is compared, since each setup logs different steps
// first.
TEST_F(TapiFixture, CancelInEveryState) {
    struct Case {
        const char* What;
        std::function<void()> Setup;
        bool IdleAtOnce;
        std::vector<int> LogTail;   // the history steps the cancel leaves
        int Fails;
    };
    const std::vector<Case> cases = {
        {"idle", [] {}, true, {}, 0},
        {"dial requested", [&] { sim->AutoReply = false; tapi->Dial("1"); sim->AutoReply = true; }, false,
         {8, 7, 2}, 1},
        {"in progress", [&] { tapi->Dial("1"); Pump(); }, false, {8, 7, 2}, 1},
        {"waiting to redial",
         [&] { tapi->Dial("1"); Pump(); sim->CallState(csDisconnected, dmBusy); Pump(); Pump(); }, true, {9, 8}, 0},
        {"waiting for a call", [&] { tapi->AutoAnswer(); }, true, {7, 2}, 1},
        {"answering", [&] { tapi->AutoAnswer(); sim->Offer(mmUnknown); Pump(); sim->Ringing(9); Pump(); }, false,
         {8, 7, 2}, 1},
        {"connected", [&] { DialToConnected(); }, false, {8, 2}, 0},
    };
    for (const Case& c : cases) {
        logs.clear();
        fails = 0;
        c.Setup();
        EXPECT_EQ(tapi->CancelCall(), c.IdleAtOnce) << c.What;
        Pump();
        Pump();
        EXPECT_TRUE(tapi->Idle()) << c.What;
        EXPECT_FALSE(sim->LineOpen()) << c.What;
        EXPECT_FALSE(port.Open()) << c.What;
        EXPECT_EQ(fails, c.Fails) << c.What;
        ASSERT_GE(logs.size(), c.LogTail.size()) << c.What;
        // For the "idle" case the tail is empty, so two empty vectors are compared.
        EXPECT_EQ(std::vector<int>(logs.end() - static_cast<long>(c.LogTail.size()), logs.end()), c.LogTail)
            << c.What;
        // Two virtual seconds with no state change show that no timer was left running.
        Seconds(2);   // no timer left behind
        EXPECT_TRUE(tapi->Idle()) << c.What;
    }
}

// The code is read from the thrown EPxException, or is 0 when nothing was thrown. The cases are a
// device without a port, an unknown device name, a second call while one is under way, and
// answering on a port whose TAPI mode is off.
TEST_F(TapiFixture, MisuseRaisesTheDevicesErrors) {
    // No port is ever set on this device before its first Dial.
    TPxTapiDevice bare(std::make_unique<SimLineService>(std::vector<std::string>{"X"}));
    auto code = [](const std::function<void()>& f) {
        try {
            f();
        } catch (const EPxException& e) {
            return e.ErrorCode();
        }
        return 0;
    };
    EXPECT_EQ(code([&] { bare.Dial("1"); }), -1005);
    tapi->SetSelectedDevice("nothing of that name");
    EXPECT_EQ(code([&] { tapi->Dial("1"); }), -13930);
    tapi->SetSelectedDevice("Line A");
    tapi->Dial("1");
    EXPECT_EQ(code([&] { tapi->Dial("2"); }), -13928);
    EXPECT_EQ(code([&] { tapi->AutoAnswer(); }), -13928);
    TPxComPort plain;
    plain.SetTapiMode(tmOff);
    bare.SetComPort(&plain);
    EXPECT_EQ(code([&] { bare.AutoAnswer(); }), -13929);
}

// Lines come first, with an unnamed line shown as "<noname>", followed by one "Direct to COMn"
// entry for each n the predicate accepts, here 1 and 16 only.
TEST(TapiDeviceList, LinesThenExistingSerialPorts) {
    MessageLoop loop;
    TPxTapiDevice tapi(std::make_unique<SimLineService>(std::vector<std::string>{"Line A", ""}));
    auto exists = [](int n) { return n == 1 || n == 16; };
    EXPECT_EQ(tapi.DeviceList(exists),
              (std::vector<std::string>{"Line A", "<noname>", "Direct to COM1", "Direct to COM16"}));
    tapi.SetShowTapiDevices(false);
    EXPECT_EQ(tapi.DeviceList(exists), (std::vector<std::string>{"Direct to COM1", "Direct to COM16"}));
    // The number is taken from a direct-port name; any other name gives 0.
    EXPECT_EQ(DirectComNumber("Direct to COM12"), 12);
    EXPECT_EQ(DirectComNumber("Line A"), 0);
}

// A combined call state gives the text of its lowest set bit, so csProceeding | csIdle reads as
// idle. An unknown message such as 99 falls back to a generic text.
TEST(TapiStatusText, ByMessageAndLowestBit) {
    EXPECT_EQ(TapiStatusText(kLineCallState, csConnected), "Connected");
    EXPECT_EQ(TapiStatusText(kLineCallState, csProceeding | csIdle), "Line is idle");
    EXPECT_EQ(TapiStatusText(kLineLineDevState, ldsRinging), "Ringing");
    EXPECT_EQ(TapiStatusText(kLineReply, 7), "TAPI line reply");
    EXPECT_EQ(TapiStatusText(kTapiOwnStatus, tsWaitRetry), "Waiting for next retry...");
    EXPECT_EQ(TapiStatusText(99, 1), "TAPI state change");
}

}  // namespace
}  // namespace pellix

namespace pellix {
namespace {

// Numbered entries are read in order. Name2 has no device and is skipped, Device3 has no name and
// becomes "Modem 3", and VirtualListen appends a virtual modem whose device string carries the
// port.
TEST(ModemLinesSettings, NumberedModemsThenTheVirtualModem) {
    test::TempDir dir;
    const std::string ini = dir.file("PELLIX66.INI");
    test::WriteFile(ini,
                    "[Modems]\nName1=Office\nDevice1=/dev/ttyUSB0\nInit1=AT&F^M\n"
                    "Name2=No device, skipped\nDevice3=COM2\nVirtualListen=2323\n");
    const auto lines = ModemLinesFromProfile(ini);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].Name, "Office");
    EXPECT_EQ(lines[0].Device, "/dev/ttyUSB0");
    EXPECT_EQ(lines[0].Init, "AT&F^M");
    EXPECT_EQ(lines[1].Name, "Modem 3");
    EXPECT_EQ(lines[1].Device, "COM2");
    EXPECT_EQ(lines[2].Name, "Virtual modem");
    EXPECT_EQ(lines[2].Device, "modem:virtual,listen=2323");

    test::WriteFile(ini, "[Modems]\nVirtual=0\n");
    // The cache is cleared so that the rewritten file is read again; Virtual=0 with no numbered
    // entries gives an empty list.
    ClearPrivateProfileCache();
    EXPECT_TRUE(ModemLinesFromProfile(ini).empty());
}

}  // namespace
}  // namespace pellix
