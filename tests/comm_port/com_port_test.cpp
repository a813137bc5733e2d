// The port component over the simulated device: properties kept while closed
// and applied at open, open errors, trace at close, triggers kept across a
// close, and trigger messages turned into events on the owning thread.
#include "comm/com_port.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "comm/error_codes.h"
#include "comm/exceptions.h"
#include "comm/sim_layer.h"
#include "platform/clock.h"
#include "platform/message_loop.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace pellix {
namespace {

// Port number n opens the simulated device with these names: ComNumber 1 opens COM1 and 2 opens
// COM2.
const std::string kCom1 = "COM1";
const std::string kCom2 = "COM2";

class ComPortTest : public ::testing::Test {
protected:
    // Clears devices from earlier tests before creating the two named ones; Configure leaves the
    // port closed.
    void SetUp() override {
        ResetSimDevices();
        com1 = std::make_unique<SimDevice>(SimDeviceNamed(kCom1));
        com2 = std::make_unique<SimDevice>(SimDeviceNamed(kCom2));
        Configure(port);
    }
    // Closes the port before the reset, so no open line is left on the devices being cleared.
    void TearDown() override {
        port.SetOpen(false);
        ResetSimDevices();
    }

    // dlOther routes opening through the activate hook, which supplies the simulated layer; with
    // AutoOpen off the port opens only through SetOpen(true).
    static void Configure(TPxCustomComPort& p) {
        p.SetDeviceLayer(dlOther);
        p.SetActivateLayerHook([] { return &SimDeviceLayer(); });
        p.SetComNumber(1);
        p.SetAutoOpen(false);
    }

    // Runs this thread's loop (where the events arrive) until `cond` holds.
    bool PumpUntil(const std::function<bool()>& cond, int limitMs = 5000) {
        return test::PumpUntil(loop, cond, limitMs);
    }

    // Members are destroyed in reverse order, so the port goes before the temp directory and the
    // loop it posts events to.
    MessageLoop loop;
    test::TempDir dir;
    std::unique_ptr<SimDevice> com1, com2;
    TPxComPort port;
};

// Settings made while closed are only stored; the device shows them once SetOpen(true) applies
// them.
TEST_F(ComPortTest, LineSettingsSetWhileClosedReachTheDeviceAtOpen) {
    port.SetBaud(9600);
    port.SetParity(pEven);
    port.SetDataBits(7);
    EXPECT_FALSE(com1->IsOpen());

    port.SetOpen(true);
    EXPECT_EQ(com1->State().BaudRate, 9600u);
    // pEven reaches the device as parity value 2.
    EXPECT_EQ(com1->State().Parity, 2);
    EXPECT_EQ(com1->State().ByteSize, 7);

    port.SetBaud(38400);   // while open: applied at once
    EXPECT_EQ(com1->State().BaudRate, 38400u);
}

// Turning on RTS and CTS flow fills BufferFull and BufferResume at once, already before open, and
// the device limits are derived from them at open.
TEST_F(ComPortTest, HardwareFlowFillsThresholdsFromInSize) {
    struct Case {
        uint16_t full, resume, wantFull, wantResume;
    } cases[] = {
        {0, 0, 14745, 1638},       // defaults from 90% / 10% of InSize
        {3686, 1638, 3686, 1638},  // stored values are kept
        {20000, 0, 14745, 1638},   // above InSize
    };
    for (const Case& c : cases) {
        TPxComPort p;
        Configure(p);
        p.SetInSize(16384);
        p.SetBufferFull(c.full);
        p.SetBufferResume(c.resume);
        p.SetHWFlowOptions(HWFlow(hwfUseRTS) | HWFlow(hwfRequireCTS));
        EXPECT_EQ(p.BufferFull(), c.wantFull) << c.full;
        EXPECT_EQ(p.BufferResume(), c.wantResume) << c.resume;
        p.SetOpen(true);
        const LineSettings s = com1->State();
        EXPECT_TRUE(s.Flags & lfRtsControlHandshake);
        EXPECT_TRUE(s.Flags & lfOutxCtsFlow);
        // The device gets the free space left at the full mark: 16384 - 14745 = 1639, or 12698 for
        // a stored 3686.
        EXPECT_EQ(s.XoffLim, 16384 - c.wantFull);
        EXPECT_EQ(s.XonLim, c.wantResume);
        p.SetOpen(false);
    }
}

// Each open failure raises its own class, and no port opens from a failed attempt.
TEST_F(ComPortTest, OpenFailuresRaiseTheirClasses) {
    // Without SetComNumber, opening raises ENoPortSelected carrying ecNoPortSelected.
    TPxComPort none;
    none.SetDeviceLayer(dlOther);
    none.SetActivateLayerHook([] { return &SimDeviceLayer(); });
    try {
        none.SetOpen(true);
        FAIL() << "opened without a port number";
    } catch (const ENoPortSelected& e) {
        EXPECT_EQ(e.ErrorCode(), ecNoPortSelected);
    }

    // dlOther with no activate hook has no layer to open through and raises ENullApi.
    TPxComPort noHook;
    noHook.SetDeviceLayer(dlOther);
    noHook.SetComNumber(1);
    EXPECT_THROW(noHook.SetOpen(true), ENullApi);

    TPxComPort missing;
    Configure(missing);
    // No simulated device exists for number 9, so open raises EBadId.
    missing.SetComNumber(9);
    try {
        missing.SetOpen(true);
        FAIL() << "opened a device that does not exist";
    } catch (const EBadId& e) {
        EXPECT_STREQ(e.what(), "ie_BadId - Specified comport doesn't exist");
    }

    // With COM1 held by port, a second component on COM1 raises EAlreadyOpen and stays closed.
    port.SetOpen(true);
    TPxComPort second;
    Configure(second);
    EXPECT_THROW(second.SetOpen(true), EAlreadyOpen);
    EXPECT_FALSE(second.Open());
}

// Closing writes the trace and log files and then turns both off, so the second open at the end
// runs without tracing and writes nothing.
TEST_F(ComPortTest, TraceFileIsWrittenAtCloseOnlyWhenTracing) {
    port.SetTraceName(dir.file("on.trc"));
    port.SetLogName(dir.file("on.log"));
    port.SetTracing(tlOn);
    port.SetLogging(tlPause);   // stored as off while closed
    EXPECT_EQ(port.Logging(), tlOff);
    port.SetLogging(tlOn);
    port.SetOpen(true);
    port.PutString("hi");
    port.SetOpen(false);
    EXPECT_EQ(port.Tracing(), tlOff);
    EXPECT_EQ(port.Logging(), tlOff);
    // The trace holds a direction header followed by the data sent.
    EXPECT_EQ(test::ReadFile(dir.file("on.trc")), "Transmit: \r\nhi");
    EXPECT_NE(test::ReadFile(dir.file("on.log")).find("writecom"), std::string::npos);

    port.SetTraceName(dir.file("off.trc"));
    port.SetOpen(true);
    port.PutString("hi");
    port.SetOpen(false);
    EXPECT_FALSE(std::filesystem::exists(dir.file("off.trc")));
}

// A data trigger added while open is kept across the close and fires after the reopen.
TEST_F(ComPortTest, DataTriggerAddedBeforeCloseFiresAfterReopen) {
    std::vector<TriggerHandle> fired;
    port.OnTriggerData = [&](TPxCustomComPort&, TriggerHandle t) { fired.push_back(t); };
    port.SetOpen(true);
    const TriggerHandle t = port.AddDataTrigger("OK", false);
    port.SetOpen(false);
    port.SetOpen(true);
    // The trigger text lies at the end of the fed data, after two other bytes.
    com1->Feed("xxOK");
    ASSERT_TRUE(PumpUntil([&] { return !fired.empty(); }));
    EXPECT_EQ(fired, std::vector<TriggerHandle>{t});
}

// Changing ComNumber while open closes COM1, writing its trace, and reopens on COM2 with tracing
// and the trigger kept.
TEST_F(ComPortTest, ComNumberChangeReopensWithTriggersAndTracing) {
    std::vector<TriggerHandle> fired;
    port.OnTriggerData = [&](TPxCustomComPort&, TriggerHandle t) { fired.push_back(t); };
    port.SetTraceName(dir.file("com1.trc"));
    port.SetTracing(tlOn);
    port.SetOpen(true);
    const TriggerHandle t = port.AddDataTrigger("OK", false);
    port.PutString("to 1");

    port.SetComNumber(2);
    EXPECT_TRUE(port.Open());
    EXPECT_FALSE(com1->IsOpen());
    EXPECT_TRUE(com2->IsOpen());
    EXPECT_EQ(port.Tracing(), tlOn);
    EXPECT_TRUE(std::filesystem::exists(dir.file("com1.trc")));   // the close wrote it

    com2->Feed("OK");
    ASSERT_TRUE(PumpUntil([&] { return !fired.empty(); }));
    EXPECT_EQ(fired.front(), t);
    // A new trace name set while open takes effect for the file written at the next close.
    port.SetTraceName(dir.file("com2.trc"));
    port.PutString("to 2");
    port.SetOpen(false);
    EXPECT_TRUE(std::filesystem::exists(dir.file("com2.trc")));
}

// Every event must run on the thread that pumps loop; OnTriggerStatus is the only handler here
// that does not check this.
TEST_F(ComPortTest, TriggerMessagesBecomeEventsOnTheOwningThread) {
    const auto owner = std::this_thread::get_id();
    std::vector<std::string> log;
    auto onOwner = [&] { EXPECT_EQ(std::this_thread::get_id(), owner); };
    // msg - TriggerAvailMsg + 1 numbers the message from 1, so 1 is the avail message and 4 the
    // status one.
    port.OnTrigger = [&](TPxCustomComPort&, MsgId msg, uint16_t w, uint16_t d) {
        onOwner();
        log.push_back("trigger " + std::to_string(msg - TriggerAvailMsg + 1) + " " + std::to_string(w) + " " +
                      std::to_string(d));
    };
    port.OnTriggerAvail = [&](TPxCustomComPort& p, uint16_t n) {
        onOwner();
        std::string got;
        for (int i = 0; i < n; ++i) got += static_cast<char>(p.GetChar());
        log.push_back("avail " + got);
    };
    port.OnTriggerStatus = [&](TPxCustomComPort&, TriggerHandle) { log.push_back("status"); };
    port.OnTriggerModemStatus = [&](TPxCustomComPort&) {
        onOwner();
        log.push_back("modem");
    };
    port.SetOpen(true);
    const TriggerHandle st = port.AddStatusTrigger(stModem);

    com1->Feed("abc");
    ASSERT_TRUE(PumpUntil([&] { return log.size() >= 2; }));
    // Three fed bytes give one trigger message with 3 in both values, then one avail event that
    // reads all three.
    EXPECT_EQ(log, (std::vector<std::string>{"trigger 1 3 3", "avail abc"}));
    // The avail handler's GetChar calls leave the input buffer empty.
    EXPECT_EQ(port.InBuffUsed(), 0);

    log.clear();
    port.SetStatusTrigger(st, msDcd, true);
    // Leaving msDcd out of the new line state drops DCD, which fires the status trigger st, then
    // its status event, then the modem event.
    com1->SetLines(msCts | msDsr);   // DCD drops
    ASSERT_TRUE(PumpUntil([&] { return log.size() >= 3; }));
    EXPECT_EQ(log, (std::vector<std::string>{"trigger 4 " + std::to_string(st) + " 0", "status", "modem"}));
    EXPECT_FALSE(port.DCD());
}

// ManualClock freezes time at 1000 so that only Advance moves it and the timer fires when the test
// says.
TEST_F(ComPortTest, TimerAndLineErrorTriggersRaiseTheirEvents) {
    ManualClock clock(1000);
    ScopedClock use(clock);
    std::vector<std::string> log;
    port.OnTriggerTimer = [&](TPxCustomComPort&, TriggerHandle) { log.push_back("timer"); };
    port.OnTriggerLineError = [&](TPxCustomComPort&, uint16_t error, bool brk) {
        log.push_back("line " + std::to_string(error) + (brk ? " break" : ""));
    };
    port.SetOpen(true);
    const TriggerHandle timer = port.AddTimerTrigger();
    port.SetTimerTrigger(timer, 2, true);
    // 3 * 55 + 1 = 166 ms, which the test expects to exceed the span of 2 set on the timer.
    clock.Advance(3 * 55 + 1);
    ASSERT_TRUE(PumpUntil([&] { return !log.empty(); }));
    EXPECT_EQ(log, std::vector<std::string>{"timer"});

    log.clear();
    const TriggerHandle line = port.AddStatusTrigger(stLine);
    port.SetStatusTrigger(line, lsFraming | lsBreak, true);
    // A framing error with a break reaches the handler as error 4 with the break flag set.
    com1->LineError(ceFrame | ceBreak);
    ASSERT_TRUE(PumpUntil([&] { return !log.empty(); }));
    EXPECT_EQ(log, std::vector<std::string>{"line 4 break"});
}

// Values outside the allowed range are rejected or clamped, and some settings cannot change while
// the port is open.
TEST_F(ComPortTest, PropertyLimits) {
    TPxComPort p;
    // The rejected layer leaves the component on dlWin32.
    p.SetDeviceLayer(dlWinsock);   // not a layer of the plain component
    EXPECT_EQ(p.DeviceLayer(), dlWin32);
    p.SetDeviceLayer(dlOther);
    EXPECT_EQ(p.DeviceLayer(), dlOther);
    p.SetDispatcherMode(dTimer);
    EXPECT_EQ(p.DispatcherMode(), dWin32);
    // Sizes past the limits are clamped: 40000 becomes 32760 and 65535 becomes 65520.
    p.SetTraceSize(40000);
    EXPECT_EQ(p.TraceSize(), 32760);
    p.SetLogSize(65535);
    EXPECT_EQ(p.LogSize(), 65520);

    port.SetOpen(true);
    port.SetDeviceLayer(dlWin32);   // not while open
    EXPECT_EQ(port.DeviceLayer(), dlOther);
}

namespace {
// A plain function pointer cannot capture, so UserProc reaches the test's log through this global.
std::vector<std::string>* g_userLog;
// value is the pointer given at registration, here a C string naming the caller.
void UserProc(void* value, TPxCustomComPort*, bool opening) {
    g_userLog->push_back(std::string(static_cast<const char*>(value)) + (opening ? " open" : " close"));
}
}  // namespace

// Registered users hear of open and close newest first, and the OnPortOpen event comes after all
// of them.
TEST_F(ComPortTest, PortUsersHearOfOpenAndCloseNewestFirst) {
    std::vector<std::string> log;
    g_userLog = &log;
    MessageTarget window(loop, [&](const Message& m) -> LResult {
        if (m.Msg == PortOpenMsg) log.push_back("window open");
        if (m.Msg == PortCloseMsg) log.push_back("window close");
        return 0;
    });
    port.RegisterUserCallback(UserProc, const_cast<char*>("first"));
    port.RegisterUserWindow(&window);
    port.RegisterUserCallback(UserProc, const_cast<char*>("last"));
    port.OnPortOpen = [&](TPxCustomComPort&) { log.push_back("event open"); };

    port.SetOpen(true);
    EXPECT_EQ(log, (std::vector<std::string>{"last open", "window open", "first open", "event open"}));

    log.clear();
    // After deregistering, the window hears nothing of the close; only the two callbacks remain,
    // still newest first.
    port.DeregisterUserWindow(&window);
    port.SetOpen(false);
    EXPECT_EQ(log, (std::vector<std::string>{"last close", "first close"}));
}

// Assign copies settings and the source's triggers, but not its open state.
TEST_F(ComPortTest, AssignCopiesSettingsAndTheOpenPortsTriggers) {
    port.SetBaud(2400);
    port.SetTraceSize(500);
    port.SetOpen(true);
    const TriggerHandle t = port.AddDataTrigger("GO", true);

    TPxComPort copy;
    copy.Assign(port);
    EXPECT_FALSE(copy.Open());
    EXPECT_EQ(copy.Baud(), 2400u);
    EXPECT_EQ(copy.TraceSize(), 500);
    EXPECT_EQ(copy.ComNumber(), 1);

    std::vector<TriggerHandle> fired;
    copy.OnTriggerData = [&](TPxCustomComPort&, TriggerHandle h) { fired.push_back(h); };
    // COM1 can be open once only, so the source closes before the copy opens it.
    port.SetOpen(false);
    copy.SetOpen(true);
    // The trigger added as GO with true fires on lower-case input here.
    com1->Feed("go");
    ASSERT_TRUE(PumpUntil([&] { return !fired.empty(); }));
    EXPECT_EQ(fired.front(), t);
    copy.SetOpen(false);
}

// Between BeginLoad and EndLoad, opening is deferred and Check returns error codes instead of
// raising.
TEST_F(ComPortTest, LoadingDefersOpenAndRaisesNothing) {
    port.BeginLoad();
    port.SetOpen(true);
    EXPECT_FALSE(port.Open());
    EXPECT_EQ(port.Check(ecTriggerTooLong), ecTriggerTooLong);
    // EndLoad performs the open deferred during loading, and errors raise again afterwards.
    port.EndLoad();
    EXPECT_TRUE(port.Open());
    // A 22-character trigger text is too long and raises ETriggerTooLong.
    EXPECT_THROW(port.AddDataTrigger(std::string(22, 'x'), false), ETriggerTooLong);
}

// A telephony call hands over a line that is already open: the component
// adopts it and takes its line settings from it.
TEST(ComPortKeep, OpenWithDeviceAdoptsTheLineAndReadsItsSettings) {
    MessageLoop loop;
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    grantpt(master);
    unlockpt(master);
    int line = open(ptsname(master), O_RDWR | O_NOCTTY);
    ASSERT_GE(line, 0);
    termios t{};
    tcgetattr(line, &t);
    cfmakeraw(&t);
    cfsetspeed(&t, B2400);
    tcsetattr(line, TCSANOW, &t);

    TPxComPort port;
    port.SetAutoOpen(false);
    // The line's descriptor is adopted as it is, and Baud then reports the speed it already had.
    port.OpenWithDevice(line);   // the serial layer, no port number needed
    ASSERT_TRUE(port.Open());
    EXPECT_EQ(port.Baud(), 2400u);
    std::string got;
    port.OnTriggerAvail = [&](TPxCustomComPort& p, uint16_t n) {
        for (int i = 0; i < n; ++i) got += static_cast<char>(p.GetChar());
    };
    // Bytes written to the master side arrive as input on the adopted line.
    ASSERT_EQ(write(master, "ring", 4), 4);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (got != "ring" && std::chrono::steady_clock::now() < end) loop.WaitAndProcess(10);
    EXPECT_EQ(got, "ring");
    port.SetOpen(false);
    close(master);
}

// With AutoOpen on, asking for Handle() opens the port through the simulated layer first.
TEST_F(ComPortTest, AutoOpenOpensOnFirstUse) {
    port.SetAutoOpen(true);
    EXPECT_NE(port.Handle(), 0);
    EXPECT_TRUE(port.Open());
    EXPECT_TRUE(com1->IsOpen());
}

}  // namespace
}  // namespace pellix
