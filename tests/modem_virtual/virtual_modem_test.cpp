// The virtual modem's interpreter in-process: commands and result codes, the
// call cycle, the "+++" guard times, rings and auto-answer, and bad input.
#include "modem/virtual_modem.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pellix {
namespace {

// Records every side effect the modem makes through its IO interface as comparable strings: bytes
// for the terminal and for the line are appended, call control is logged in order, and the two
// signal lines keep only their latest state.
struct RecordingIo : VirtualModemIo {
    std::string dte, line;
    std::vector<std::string> calls;   // "dial host port", "hangup", "answer"
    // Both start false, so a test sees carrier or ring only after the modem has raised it.
    bool dcd = false, ring = false;
    void ToDte(const uint8_t* b, size_t n) override { dte.append(reinterpret_cast<const char*>(b), n); }
    void ToLine(const uint8_t* b, size_t n) override { line.append(reinterpret_cast<const char*>(b), n); }
    void Dial(const std::string& h, const std::string& p) override { calls.push_back("dial " + h + " " + p); }
    void HangUpLine() override { calls.push_back("hangup"); }
    void AnswerLine() override { calls.push_back("answer"); }
    void CarrierChanged(bool on) override { dcd = on; }
    void RingChanged(bool on) override { ring = on; }
};

// Each test gets a fresh modem bound to its own recorder. The clock moves only when a test calls
// Later, so every timing check is exact to the millisecond.
class VirtualModemTest : public ::testing::Test {
protected:
    // Keystrokes are stamped with the current fake time; the guard-time and carrier-wait checks
    // depend on that stamp.
    void Type(const std::string& s) { vm.FromDte(reinterpret_cast<const uint8_t*>(s.data()), s.size(), now); }
    // Returns and clears what the terminal has received, so each check sees only the output since
    // the previous Take.
    std::string Take() {
        std::string d = io.dte;
        io.dte.clear();
        return d;
    }
    // Dials and reports the line connected at once, then drops the echo and CONNECT text, leaving
    // the test in data mode with an empty terminal buffer.
    void Connect() {
        Type("ATDT bbs.example.org:2323\r");
        vm.LineConnected(now);
        Take();
    }
    // Timers such as ring cadence, the carrier wait and the escape guard fire only from Tick, so
    // time passes for the modem only here.
    void Later(uint32_t ms) {
        now += ms;
        vm.Tick(now);
    }
    RecordingIo io;
    VirtualModem vm{io};
    uint32_t now = 5000;
};

// The cases run in order on one modem, so settings carry over: after ATE0 nothing is echoed, after
// ATV0 results are a digit and a bare CR, ATQ1 silences even its own OK, and ATZ restores echo and
// verbose codes for the last two cases.
TEST_F(VirtualModemTest, CommandsAnswerWithTheirResultCodes) {
    // "A/" has no CR and answers with the ATI text, so it repeats the previous command line rather
    // than parsing a new one.
    struct Case {
        const char* typed;
        const char* answer;
    } cases[] = {
        {"AT\r", "AT\r\r\nOK\r\n"},
        {"ATE0\r", "ATE0\r\r\nOK\r\n"},
        {"at\r", "\r\nOK\r\n"},                       // echo off from here on, any case
        {"ATV0\r", "0\r"},
        {"ATJ\r", "4\r"},                            // unknown: ERROR
        {"ATV1 X4 Q0 &C1 &D2 L2 M1\r", "\r\nOK\r\n"},
        {"ATS0=3S0?\r", "\r\n003\r\n\r\nOK\r\n"},
        {"ATS0=\r", "\r\nOK\r\n"},
        {"ATS0\r", "\r\nERROR\r\n"},
        {"ATE9\r", "\r\nERROR\r\n"},
        {"ATS300=1\r", "\r\nERROR\r\n"},
        {"AT&Z\r", "\r\nERROR\r\n"},
        {"ATI\r", "\r\nPellix virtual modem 6.6 (dials HOST[:PORT] over TCP)\r\n\r\nOK\r\n"},
        {"A/", "\r\nPellix virtual modem 6.6 (dials HOST[:PORT] over TCP)\r\n\r\nOK\r\n"},
        {"ATQ1\r", ""},
        {"ATZ\r", "\r\nOK\r\n"},                     // quiet and echo back to defaults
        {"ATXYZ\bK\r", "ATXYZ\bK\r\r\nERROR\r\n"},       // backspace takes the Z; K is unknown
        {"ATDT\r", "ATDT\r\r\nERROR\r\n"},            // nothing to dial
    };
    // Taking after each case keeps one answer from leaking into the next, and the typed text is
    // printed to name a failing case.
    for (const Case& c : cases) {
        Type(c.typed);
        EXPECT_EQ(Take(), c.answer) << c.typed;
    }
}

// A command far longer than any real one still gets a single ERROR, and after a flood of arbitrary
// bytes a plain AT must work again.
TEST_F(VirtualModemTest, BadInputNeverCrashesAndLeavesTheModemUsable) {
    Type("ATE0\r");
    Take();
    Type("AT" + std::string(10000, 'X') + "\r");
    EXPECT_EQ(Take(), "\r\nERROR\r\n");
    std::string garbage;
    // Because 131 is odd, i*131+7 modulo 256 runs through all 256 byte values every 256 steps, so
    // the 4096 bytes hold each value 16 times, CR, backspace and '+' included.
    for (int i = 0; i < 4096; ++i) garbage.push_back(static_cast<char>((i * 131 + 7) & 0xFF));
    Type(garbage);
    // The garbage may itself form commands, so its output is discarded and only the modem's later
    // behaviour is checked.
    Take();
    // The leading CR ends any partial command the garbage left behind, so the AT that follows
    // starts on an empty line.
    Type("\rAT\r");
    EXPECT_EQ(Take(), "\r\nOK\r\n");
    // The garbage may have dialled or hung up; the check is only that the last call action is not
    // an answer.
    EXPECT_TRUE(io.calls.empty() || io.calls.back() != "answer");
}

TEST_F(VirtualModemTest, DialConnectDataAndCarrierLoss) {
    Type("ATE0\r");
    Take();
    Type("ATDT bbs.example.org:2323\r\n");   // the LF of a CR LF does not cancel
    EXPECT_EQ(io.calls, std::vector<std::string>{"dial bbs.example.org 2323"});
    // Dialling alone raises no carrier; DCD waits until the IO side reports the connection.
    EXPECT_FALSE(io.dcd);
    vm.LineConnected(now);
    EXPECT_EQ(Take(), "\r\nCONNECT 19200\r\n");
    EXPECT_TRUE(io.dcd);
    // In data mode keystrokes go to the line unchanged and are not echoed, which the Take below
    // confirms by returning only the line's text.
    Type("hello");
    EXPECT_EQ(io.line, "hello");
    const std::string in = "welcome\r\n";
    vm.FromLine(reinterpret_cast<const uint8_t*>(in.data()), in.size());
    EXPECT_EQ(Take(), in);
    // A remote close ends data mode: NO CARRIER is shown, DCD drops, and the next AT is read as a
    // command again.
    vm.LineClosed();
    EXPECT_EQ(Take(), "\r\nNO CARRIER\r\n");
    EXPECT_FALSE(io.dcd);
    Type("AT\r");
    EXPECT_EQ(Take(), "\r\nOK\r\n");
}

// What a dial string names: a port out of range or a malformed address is the
// command's error, never a call attempt that fails later as BUSY.
TEST_F(VirtualModemTest, DialStringsNameHostAndPortOrAreAnError) {
    // Without a port the telnet service name is passed on; brackets are stripped from an IPv6
    // address and its zone is kept; port 0, a port above 65535 and a port too long to fit any
    // integer are all refused at parse time.
    struct Case {
        const char* dial;
        const char* call;   // nullptr: ERROR, no call
    } cases[] = {
        {"host", "dial host telnet"},
        {"10.0.0.1:2323", "dial 10.0.0.1 2323"},
        {"bbs.example.org:telnet", "dial bbs.example.org telnet"},
        {"[::1]:1", "dial ::1 1"},
        {"[fe80::1%eth0]", "dial fe80::1%eth0 telnet"},
        {"::1", "dial ::1 telnet"},   // a bare IPv6 address: no port
        {"127.0.0.1:65535", "dial 127.0.0.1 65535"},
        {"127.0.0.1:99999", nullptr},
        {"127.0.0.1:0", nullptr},
        {"127.0.0.1:123456789012345678901", nullptr},
        {"127.0.0.1:", nullptr},
        {":23", nullptr},
        {"[::1", nullptr},
        {"[::1]x", nullptr},
        {"[]:23", nullptr},
        {"host:te lnet", nullptr},
    };
    Type("ATE0\r");
    Take();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dial);
        // Cleared per case, so a failure shows only the call this dial string made.
        io.calls.clear();
        Type(std::string("ATDT ") + c.dial + "\r");
        if (c.call) {
            EXPECT_EQ(io.calls, std::vector<std::string>{c.call});
            // Failing the call returns the modem to command mode before the next case, and Take
            // discards the result text.
            vm.LineFailed(VmFailure::Unreachable);
            Take();
        } else {
            EXPECT_TRUE(io.calls.empty());
            EXPECT_EQ(Take(), "\r\nERROR\r\n");
        }
    }
}

TEST_F(VirtualModemTest, CallProgressResults) {
    Type("ATE0\r");
    Take();
    // A bare host dials the telnet service.
    Type("ATDT host\r");
    EXPECT_EQ(io.calls.back(), "dial host telnet");
    vm.LineFailed(VmFailure::Busy);
    // ATDP dials the same way; an unreachable line ends as NO CARRIER, the second result in the
    // string below.
    Type("ATDP host\r");
    vm.LineFailed(VmFailure::Unreachable);
    // S7=2 makes the carrier wait two seconds: after 1999 ms nothing happens, at exactly 2000 ms
    // the attempt ends with the third result, NO CARRIER.
    Type("ATS7=2DT host\r");
    Later(1999);
    Later(1);   // the carrier wait is over
    Type("ATD host\r");
    Type("x");   // a key abandons the attempt
    // Under X0 a busy line is reported as NO CARRIER instead of BUSY, the fifth result below.
    Type("ATX0D host\r");
    vm.LineFailed(VmFailure::Busy);
    // All five results arrive in order and no command is echoed, since echo was turned off first.
    EXPECT_EQ(Take(), "\r\nBUSY\r\n\r\nNO CARRIER\r\n\r\nNO CARRIER\r\n\r\nNO CARRIER\r\n\r\nNO CARRIER\r\n");
    EXPECT_EQ(io.calls.back(), "dial host telnet");
    vm.LineConnected(now);   // too late: hung up at once
    EXPECT_EQ(io.calls.back(), "hangup");
    EXPECT_FALSE(vm.Carrier());
}

TEST_F(VirtualModemTest, EscapeNeedsTheGuardTimeOnBothSides) {
    Connect();
    // Inside data, or without the second guard time, "+++" is data.
    Later(100);
    Type("a+++b");
    Later(2000);
    Type("+++");
    // Only 500 ms pass after the second "+++" before the x, under the guard, so the pluses and the
    // x all reach the line.
    Later(500);
    Type("x");
    Later(2000);
    EXPECT_EQ(Take(), "");
    EXPECT_EQ(io.line, "a+++b+++x");
    // Pluses too far apart count as data too.
    Later(1000);
    // The 1500 ms gap between the second and third plus breaks the sequence, so no escape follows.
    Type("++");
    Later(1500);
    Type("+");
    Later(1500);
    EXPECT_EQ(Take(), "");
    // Silence, "+++", silence: command mode, the call stays up.
    Later(1000);
    Type("+++");
    // At 999 ms after the last plus nothing has happened; the OK comes exactly when the trailing
    // guard reaches 1000 ms.
    Later(999);
    EXPECT_EQ(Take(), "");
    Later(1);
    EXPECT_EQ(Take(), "\r\nOK\r\n");
    // Command mode keeps the call: the carrier stays up.
    EXPECT_TRUE(io.dcd);
    const std::string drop = "dropped";
    // Data from the line while in command mode is not shown: ATO's answer holds only its echo and
    // CONNECT.
    vm.FromLine(reinterpret_cast<const uint8_t*>(drop.data()), drop.size());
    Type("ATO\r");
    EXPECT_EQ(Take(), "ATO\r\r\nCONNECT 19200\r\n");
    Later(1000);
    Type("+++");
    Later(1000);
    Type("ATH\r");
    // The escape's OK and the echoed ATH with its own OK arrive together because nothing was taken
    // between them.
    EXPECT_EQ(Take(), "\r\nOK\r\nATH\r\r\nOK\r\n");
    EXPECT_EQ(io.calls.back(), "hangup");
    EXPECT_FALSE(io.dcd);
}

TEST_F(VirtualModemTest, ShorterGuardAndOtherEscapeCharacter) {
    Type("ATS12=5S2=45\r");   // 100 ms, "-"
    Connect();
    Later(100);
    // With a 100 ms guard, 100 ms of silence on each side is enough, and S2 makes "-" the escape
    // character.
    Type("---");
    Later(100);
    EXPECT_EQ(Take(), "\r\nOK\r\n");
}

TEST_F(VirtualModemTest, RingsAndAutoAnswer) {
    Type("ATE0\r");
    Take();
    // An idle modem accepts the call, shows RING and raises the ring indicator.
    EXPECT_TRUE(vm.IncomingCall(now));
    EXPECT_TRUE(io.ring);
    EXPECT_EQ(Take(), "\r\nRING\r\n");
    // The indicator drops after kRingOnMs while the call keeps ringing; the next RING comes a full
    // kRingIntervalMs after the first.
    Later(VirtualModem::kRingOnMs);
    EXPECT_FALSE(io.ring);
    Later(VirtualModem::kRingIntervalMs - VirtualModem::kRingOnMs);
    EXPECT_EQ(Take(), "\r\nRING\r\n");
    // The ring count register holds the RINGs so far, two here.
    EXPECT_EQ(vm.Register(kSRingCount), 2);
    Type("ATA\r");
    EXPECT_EQ(io.calls.back(), "answer");
    vm.LineConnected(now);
    EXPECT_EQ(Take(), "\r\nCONNECT 19200\r\n");
    EXPECT_FALSE(vm.IncomingCall(now));   // busy: one call at a time
    vm.LineClosed();
    Take();

    // S0=2 answers by itself on the second ring, one interval after the call arrives, with no ATA
    // typed.
    Type("ATS0=2\r");
    Take();
    vm.IncomingCall(now);
    Later(VirtualModem::kRingIntervalMs);
    EXPECT_EQ(io.calls.back(), "answer");
    vm.LineConnected(now);
    EXPECT_EQ(Take(), "\r\nRING\r\n\r\nRING\r\n\r\nCONNECT 19200\r\n");
}

TEST_F(VirtualModemTest, CallerWhoHangsUpStopsTheRinging) {
    // Once the caller hangs up, no RING text or indicator follows, even three full intervals
    // later.
    vm.IncomingCall(now);
    vm.CallerGone();
    // Discards the first RING, shown before the caller left.
    Take();
    Later(VirtualModem::kRingIntervalMs * 3);
    EXPECT_EQ(Take(), "");
    EXPECT_FALSE(io.ring);
}

TEST_F(VirtualModemTest, DtrDropHangsUpUnderAmpersandD2) {
    Connect();
    // Under the default &D2, dropping DTR hangs up; after &D0 the same drop leaves the call up.
    vm.SetDtr(false, now);
    EXPECT_FALSE(vm.Carrier());
    EXPECT_EQ(io.calls.back(), "hangup");
    Type("AT&D0\r");
    Connect();
    vm.SetDtr(false, now);
    EXPECT_TRUE(vm.Carrier());
    Type("AT&C0\r");   // data: no effect online
    EXPECT_TRUE(io.dcd);
}

}  // namespace
}  // namespace pellix
