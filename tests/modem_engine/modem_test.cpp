// The modem component and engine against a simulated modem: command strings,
// responses, the CONNECT speed and tags, countdowns in virtual time, busy,
// hang-up by DTR, automatic answer, and misuse.
#include <gtest/gtest.h>

#include "comm/error_codes.h"
#include "comm/exceptions.h"
#include "comm/winsock_port.h"
#include "modem/command_string.h"
#include "modem_fixture.h"

namespace pellix::test {
namespace {

// The cases cover upper- and lower-case letters, '@' and '_' at the ends of the control range, a
// trailing '^', a non-letter after '^', and '^^' followed by a letter.
TEST(CommandString, ControlCharactersAndPauses) {
    struct Case {
        const char* text;
        const char* bytes;   // '~' stands for a pause
    } cases[] = {
        {"ATZ^M", "ATZ\r"},
        {"+++~~~ATH0^M", "+++~~~ATH0\r"},
        {"^m^j", "\r\n"},        // lower-case letters too
        {"^@^_", "\x00\x1f"},
        {"a^", "a^"},            // last: sent as itself
        {"^1^", "^1^"},          // not a control letter
        {"^^M", "\x1eM"},
    };
    for (const Case& c : cases) {
        std::string got;
        // Each expanded step is either a pause or a byte; pauses are drawn as '~' so that a whole
        // expansion compares as one string.
        for (const CommandStep& s : ExpandCommandString(c.text)) got.push_back(s.Pause ? '~' : static_cast<char>(s.Byte));
        // "^@^_" expands to a NUL first, so the string length of its expected bytes would be 0;
        // that case is given a length of 2 explicitly.
        const std::string want(c.bytes, c.text == std::string("^@^_") ? 2 : std::char_traits<char>::length(c.bytes));
        EXPECT_EQ(got, want) << c.text;
    }
}

using ModemCommand = ModemFixture;

TEST_F(ModemCommand, OkInAnyCaseEndsTheCommand) {
    std::vector<std::pair<TModemStatus, int32_t>> processed;
    modem.OnCommandProcessed = [&](TPxCustomModem&, TModemStatus w, int32_t d) { processed.push_back({w, d}); };
    modem.SendCommand("ATZ^M");
    ASSERT_TRUE(Sent("ATZ\r"));
    // While a command waits for its answer, a dial is refused with EModem.
    EXPECT_THROW(modem.Dial("5551212"), EModem);   // busy elsewhere
    // The echoed command comes before the lower-case "ok", which still counts as OK.
    sim->Feed("ATZ\r\r\nok\r\n");
    ASSERT_TRUE(WaitFor(msgCommandProcessed));
    ASSERT_EQ(processed.size(), 1u);
    EXPECT_EQ(processed[0].first, msgModemOk);
    // The command-processed event carries the result status as its data.
    EXPECT_EQ(events, (std::vector<ModemEventRec>{{msgModemOk, 0}, {msgCommandProcessed, msgModemOk}}));
}

TEST_F(ModemCommand, ErrorAndTimeOutEndTheCommandToo) {
    modem.SendCommand("ATQ9^M");
    sim->Feed("ERROR\r\n");
    ASSERT_TRUE(WaitFor(msgCommandProcessed));
    EXPECT_EQ(events.back(), (ModemEventRec{msgCommandProcessed, msgModemError}));

    events.clear();
    // The timeout is read only when the modem starts, so StartModem follows the setter; each pump
    // round then advances 8 ticks until the command times out.
    modem.SetCmdTimeout(76);
    modem.StartModem();   // properties are taken at start
    modem.SendCommand("AT^M");
    ASSERT_TRUE(WaitFor(msgCommandProcessed, kTickMs * 8));
    EXPECT_EQ(Kinds(), (std::vector<TModemStatus>{msgCmdTimedOut, msgCommandProcessed}));
    EXPECT_EQ(events.back().Data, msgCmdTimedOut);
}

using ModemDial = ModemFixture;

TEST_F(ModemDial, ConnectLineGivesSpeedAndBothTagsWithoutWaiting) {
    modem.Dial("5551212");
    ASSERT_TRUE(Sent("ATDT5551212\r"));
    // One CONNECT line, with a leading blank line, holds the speed and both tags after it.
    sim->Feed("\r\nCONNECT 28800/ARQ/V42BIS\r\n");
    // No virtual time passes: the tags end the wait, not the 9-tick timer.
    ASSERT_TRUE(WaitFor(msgModemIsConnected)) << ::testing::PrintToString(Kinds());
    EXPECT_EQ(modem.Speed(), 28800u);
    const auto k = Kinds();
    ASSERT_EQ(k.front(), msgModemConnect);
    EXPECT_EQ(k.back(), msgModemIsConnected);
    // The speed, the error correction and the data compression each raise their own event.
    for (TModemStatus s : {msgGotLineSpeed, msgGotErrCorrection, msgGotDataCompression}) EXPECT_TRUE(Saw(s)) << s;
    for (const auto& e : events)
        if (e.What == msgGotLineSpeed) {
            EXPECT_EQ(e.Data, 28800);
        }
    EXPECT_FALSE(modem.Dialing());
}

TEST_F(ModemDial, ConnectWithoutDigitsIs300AndTheTagWaitEnds) {
    // With LockDTE off, the port's baud rate follows the connect speed; StartModem makes the modem
    // take the new setting.
    modem.SetLockDTE(false);
    modem.StartModem();
    modem.Dial("1");
    sim->Feed("CONNECT\r\n");
    ASSERT_TRUE(WaitFor(msgModemIsConnected, kTickMs));
    EXPECT_EQ(Kinds(), (std::vector<TModemStatus>{msgModemConnect, msgGotLineSpeed, msgModemIsConnected}));
    // events[1] is the line-speed event; a CONNECT with no digits gives 300.
    EXPECT_EQ(events[1].Data, 300);
    EXPECT_EQ(sim->State().BaudRate, 300u);   // LockDTE off: the port follows the line
}

TEST_F(ModemDial, NoAnswerCountsDownThenFails) {
    modem.Dial("5551212");
    ASSERT_TRUE(Sent("ATDT5551212\r"));
    // Each round moves virtual time by 18 ticks (990 ms), about a second, and up to 400 rounds let
    // the whole countdown run out.
    ASSERT_TRUE(WaitFor(msgDialTimedOut, 18 * kTickMs, 400));
    std::vector<int32_t> counts;
    for (const auto& e : events)
        if (e.What == msgDialCount) counts.push_back(e.Data);
    // The countdown reports 59 down to 1, one event each, before the dial times out.
    ASSERT_EQ(counts.size(), 59u);
    EXPECT_EQ(counts.front(), 59);
    EXPECT_EQ(counts.back(), 1);
    EXPECT_EQ(Kinds(), (std::vector<TModemStatus>{msgConnectFailed, msgDialTimedOut}));
    EXPECT_TRUE(Sent("\r"));   // the dial cancel
}

TEST_F(ModemDial, BusyCancelsTheCallFirst) {
    modem.Dial("5551212");
    ASSERT_TRUE(Sent("ATDT5551212\r"));
    sim->Feed("BUSY\r\n");
    ASSERT_TRUE(WaitFor(msgModemBusy));
    // Busy reports the failed connection first, then the busy status.
    EXPECT_EQ(Kinds(), (std::vector<TModemStatus>{msgConnectFailed, msgModemBusy}));
    EXPECT_TRUE(Sent("\r"));
    // Two delay factors before the cancel, one after it.
    EXPECT_EQ(delays, (std::vector<std::pair<int32_t, bool>>{{4, false}, {2, false}}));
    // A second Dial is accepted, which shows the busy path left the modem idle.
    modem.Dial("5551212");   // idle again
}

TEST_F(ModemDial, OtherResultsFailWithoutHangingUp) {
    const std::pair<const char*, TModemStatus> cases[] = {
        {"NO CARRIER", msgModemNoCarrier}, {"no dialtone", msgModemNoDialTone},
        {"VOICE", msgModemVoice},          {"ERROR", msgModemError},
    };
    // Unlike busy, these answers send nothing back to the modem, so the output stays empty; "no
    // dialtone" also shows that case does not matter.
    for (const auto& [text, cause] : cases) {
        events.clear();
        modem.Dial("1");
        ASSERT_TRUE(Sent("ATDT1\r"));
        sim->Feed(std::string(text) + "\r\n");
        ASSERT_TRUE(WaitFor(cause)) << text;
        EXPECT_EQ(Kinds(), (std::vector<TModemStatus>{msgConnectFailed, cause})) << text;
        EXPECT_EQ(sim->TakeOutput(), "") << text;
    }
}

TEST_F(ModemDial, ExtendTimeAddsToTheCountdown) {
    modem.Dial("1");
    ASSERT_TRUE(WaitFor(msgDialCount, 18 * kTickMs));
    modem.ExtendTime(5);
    events.clear();
    ASSERT_TRUE(WaitFor(msgDialCount, 18 * kTickMs));
    EXPECT_EQ(events[0].Data, 63);   // 59 + 5 - 1
    modem.CancelCall();
    EXPECT_FALSE(modem.Dialing());
    // After CancelCall the modem is no longer dialing, so ExtendTime raises.
    EXPECT_THROW(modem.ExtendTime(5), EModem);
}

TEST_F(ModemDial, HangupByDtrDropsItForTheHoldTime) {
    // The "dtr" hang-up string lowers DTR instead of sending a command.
    modem.SetHangupCmd("dtr");
    modem.StartModem();
    std::vector<bool> dtrDuringDelay;
    onDelay = [&](int32_t) { dtrDuringDelay.push_back(sim->Dtr()); };
    modem.Hangup();
    // There is one 8-tick yielding delay; onDelay samples DTR during it, which shows DTR is low
    // for the hold and raised afterwards.
    EXPECT_EQ(delays, (std::vector<std::pair<int32_t, bool>>{{8, true}}));
    EXPECT_EQ(dtrDuringDelay, std::vector<bool>{false});
    EXPECT_TRUE(sim->Dtr());
    EXPECT_EQ(sim->TakeOutput(), "");
}

TEST_F(ModemDial, HangupCommandWaitsThreeTildes) {
    // The hang-up sends "+++ATH0\r", and three 9-tick yielding delays are recorded.
    modem.Hangup();
    ASSERT_TRUE(Sent("+++ATH0\r"));
    EXPECT_EQ(delays, (std::vector<std::pair<int32_t, bool>>{{9, true}, {9, true}, {9, true}}));
    sim->Feed("OK\r\n");
    ASSERT_TRUE(WaitFor(msgCommandProcessed));
}

TEST_F(ModemDial, AutoAnswerAfterRingsAndTheRingWaitStartsOver) {
    modem.SetRingWaitTimeout(50);
    modem.StartModem();
    onDelay = [&](int32_t) {   // AutoAnswer waits for its "AT" here
        // OK is fed only when AT has been sent and no input is pending, so repeated delay calls do
        // not queue extra answers.
        if (sim->Output().find("AT\r") != std::string::npos && sim->PendingInput() == 0) sim->Feed("OK\r\n");
    };
    modem.AutoAnswer(2);
    // AutoAnswer itself sends only AT before the rings.
    EXPECT_EQ(sim->TakeOutput(), "AT\r");
    sim->Feed("RING\r\n");
    ASSERT_TRUE(WaitFor(msgModemRing));
    clock.Advance(60 * kTickMs);   // longer than the ring wait: the count starts over
    // The dispatcher thread has to see the timer run out first; a loaded machine takes its time.
    ASSERT_TRUE(PumpUntil([] { return false; }, 0, 300) == false);
    sim->Feed("RING\r\n");
    // After the reset this is the first ring of a new count, so with 2 rings required nothing is
    // answered yet.
    ASSERT_TRUE(PumpUntil([&] { return std::count_if(events.begin(), events.end(), [](auto& e) { return e.What == msgModemRing; }) == 2; }));
    EXPECT_EQ(sim->TakeOutput(), "");   // not answered yet
    sim->Feed("RING\r\n");
    // The second ring of the new count reaches 2, and ATA is sent.
    ASSERT_TRUE(Sent("ATA\r"));
    sim->Feed("CONNECT 9600\r\n");
    ASSERT_TRUE(WaitFor(msgModemIsConnected, kTickMs));
}

TEST_F(ModemDial, MisuseRaisesItsCode) {
    TPxModem none;
    TPxModem manual;
    manual.SetComPort(&port);
    manual.SetAutoStart(false);
    TPxWinsockPort socketPort;
    socketPort.SetDeviceLayer(dlWinsock);
    TPxModem onSocket;
    onSocket.SetComPort(&socketPort);
    ExpectCodes({
        {"no port", [&] { none.Dial("1"); }, ecPortNotAssigned},
        {"not started", [&] { manual.Dial("1"); }, ecModemNotStarted},
        {"socket port", [&] { onSocket.StartModem(); }, ecCannotUseWithWinSock},
        {"cancel while idle", [&] { modem.CancelCall(); }, ecModemNotDialing},
        {"no rings", [&] { modem.AutoAnswer(0); }, ecBadArgument},
        {"dial twice", [&] { modem.Dial("1"), modem.Dial("2"); }, ecModemBusy},
    });
}

TEST_F(ModemDial, CancelledCallLeavesEveryTriggerSlotFree) {
    modem.Dial("1");
    modem.CancelCall();
    // Each slot up to kMaxDataTriggers gives a positive handle, so the cancelled dial left no data
    // trigger behind.
    for (int i = 0; i < kMaxDataTriggers; ++i)
        EXPECT_GT(AddDataTrigger(port.Handle(), "x" + std::to_string(i), false), 0) << i;
}

TEST_F(ModemDial, ClosingThePortStopsTheModem) {
    // Dial works on the fixture's modem without StartModem, and afterwards the modem reports
    // itself started.
    modem.Dial("1");
    EXPECT_TRUE(modem.Started());
    port.SetOpen(false);
    EXPECT_FALSE(modem.Started());
}

}  // namespace
}  // namespace pellix::test
