// The dialer's attempt cycle against a simulated modem in virtual time:
// retries with their wait, abort options, Cycle, Extend, Abort, the limit of
// tries, and the handlers it borrows.
#include "modem/dialer.h"

#include <gtest/gtest.h>

#include "comm/error_codes.h"
#include "comm/exceptions.h"
#include "modem_fixture.h"

namespace pellix::test {
namespace {

// Records each notification as a text note in call order, so a test can compare the whole sequence
// at once; "waiting" includes RetrySecs as read at that moment.
struct RecordingDialer : TPxModemDialer {
    std::vector<std::string> notes;
    void NotifyWaiting() override { notes.push_back("waiting " + std::to_string(RetrySecs())); }
    void NotifyWaitTick(int s) override { notes.push_back("wait " + std::to_string(s)); }
    void NotifyWaitComplete() override { notes.push_back("wait complete"); }
    void NotifyCycling() override { notes.push_back("cycling"); }
    void NotifyDialing() override { notes.push_back("dialing"); }
    void NotifyModemConnected() override { notes.push_back("modem connected"); }
    void NotifyDialCount(int s) override { notes.push_back("count " + std::to_string(s)); }
    void NotifyLineSpeed(uint32_t s) override { notes.push_back("speed " + std::to_string(s)); }
    void NotifyBusy() override { notes.push_back("busy"); }
    void NotifyVoice() override { notes.push_back("voice"); }
    void NotifyError() override { notes.push_back("error"); }
    void NotifyNoCarrier() override { notes.push_back("no carrier"); }
    void NotifyNoDialTone() override { notes.push_back("no dial tone"); }
    void NotifyDialTimedOut() override { notes.push_back("timed out"); }
    void NotifyConnected() override { notes.push_back("connected"); }
    void NotifyFailed() override { notes.push_back("failed"); }
    // Counts exact matches of a note; for example, the number of "dialing" notes is the number of
    // dial attempts.
    int Count(const std::string& n) const { return static_cast<int>(std::count(notes.begin(), notes.end(), n)); }
};

struct DialerTest : ModemFixture {
    RecordingDialer dialer;
    void SetUp() override {
        ModemFixture::SetUp();
        dialer.SetModem(&modem);
        dialer.SetPhoneNumber("5551212");
        // Each delay the dialer asks for advances the virtual clock by ticks × 55 ms instead of
        // sleeping, so retry waits finish without real time passing.
        dialer.SetDelayHook([this](int32_t ticks, bool) { clock.Advance(ticks * kTickMs); });
    }
    // Runs virtual time a tick a round until the dialer has dialled `n` times.
    bool Dialled(int n) {
        return PumpUntil([&] { return dialer.Count("dialing") >= n; }, kTickMs);
    }
    // The answer is fed only after the dial command has been seen, so it belongs to the current
    // attempt; the CRLF ends the modem's line.
    void Answer(const std::string& text) {
        ASSERT_TRUE(Sent("ATDT5551212\r"));
        sim->Feed(text + "\r\n");
    }
};

TEST_F(DialerTest, BusyWaitsCountsDownAndRedials) {
    dialer.SetRetrySecs(3);
    bool previous = false;
    // The handler is installed before Dial so that the dialer finds it and chains it.
    modem.OnModemBusy = [&](TPxCustomModem&) { previous = true; };
    dialer.Dial();
    ASSERT_TRUE(Dialled(1));
    Answer("BUSY");
    // Each round advances 6 ticks (330 ms), with up to 400 rounds. With RetrySecs 3 the wait notes
    // count down 2 and 1 before "wait complete".
    ASSERT_TRUE(PumpUntil([&] { return dialer.Count("dialing") == 2; }, kTickMs * 6, 400));
    EXPECT_TRUE(previous);   // the handler it took over ran first
    const std::vector<std::string> want = {"dialing", "busy",          "waiting 3", "wait 2",
                                           "wait 1",  "wait complete", "dialing"};
    EXPECT_EQ(dialer.notes, want);
    Answer("CONNECT 2400");
    ASSERT_TRUE(PumpUntil([&] { return !dialer.IsDialing(); }, kTickMs));
    EXPECT_EQ(dialer.Result(), DialResult::Connected);
    EXPECT_EQ(dialer.notes.back(), "connected");
    EXPECT_EQ(dialer.Count("speed 2400"), 1);
    previous = false;
    // Calling the modem's handler after the cycle has ended shows that the original was restored;
    // the port's trigger-timer handler is back to null too.
    modem.OnModemBusy(modem);   // put back
    EXPECT_TRUE(previous);
    EXPECT_EQ(port.OnTriggerTimer, nullptr);
}

TEST_F(DialerTest, AbortOptionEndsTheCycleWithoutRetry) {
    // Voice is one of the abort options, so a VOICE answer ends the cycle at once, with no wait
    // and no redial.
    dialer.SetDialerOptions(mdAbortOnVoice | mdAbortOnNoDialtone);
    dialer.Dial();
    ASSERT_TRUE(Dialled(1));
    Answer("VOICE");
    ASSERT_TRUE(PumpUntil([&] { return !dialer.IsDialing(); }, kTickMs));
    EXPECT_EQ(dialer.Result(), DialResult::Failed);
    EXPECT_EQ(dialer.notes, (std::vector<std::string>{"dialing", "voice"}));
}

TEST_F(DialerTest, GivesUpAfterMaxTries) {
    // Two tries with one-second waits: after the second NO CARRIER no third dial follows, and the
    // last note is "failed".
    dialer.SetMaxDialTries(2);
    dialer.SetRetrySecs(1);
    dialer.Dial();
    ASSERT_TRUE(Dialled(1));
    Answer("NO CARRIER");
    ASSERT_TRUE(Dialled(2));
    Answer("NO CARRIER");
    ASSERT_TRUE(PumpUntil([&] { return !dialer.IsDialing(); }, kTickMs));
    EXPECT_EQ(dialer.Result(), DialResult::Failed);
    EXPECT_EQ(dialer.notes.back(), "failed");
    EXPECT_EQ(dialer.Count("dialing"), 2);
}

TEST_F(DialerTest, CycleSkipsTheWaitExtendAddsAbortStops) {
    // A 60-second retry wait cannot end by itself within the pump limits, so only Cycle can end
    // it.
    dialer.SetRetrySecs(60);
    dialer.Dial();
    ASSERT_TRUE(Dialled(1));
    // The dial countdown starts at 59; Extend(5) makes the next count 63 (59 + 5 - 1).
    ASSERT_TRUE(PumpUntil([&] { return dialer.Count("count 59") == 1; }, kTickMs));
    dialer.Extend(5);
    ASSERT_TRUE(PumpUntil([&] { return dialer.Count("count 63") == 1; }, kTickMs));
    // Fed directly, because the dial command was already seen when Dialled(1) returned.
    sim->Feed("BUSY\r\n");
    ASSERT_TRUE(PumpUntil([&] { return dialer.IsWaiting(); }));
    dialer.Cycle();   // the wait ends at once
    EXPECT_EQ(dialer.notes.back(), "wait complete");
    ASSERT_TRUE(Dialled(2));

    // Cycle while dialing cancels the modem's call and dials again without any wait.
    dialer.Cycle();   // while dialing: cancel and start over
    EXPECT_EQ(dialer.notes.back(), "cycling");
    EXPECT_FALSE(modem.Dialing());
    ASSERT_TRUE(Dialled(3));
    EXPECT_EQ(dialer.Tries(), 2);

    dialer.Abort();
    EXPECT_FALSE(dialer.IsDialing());
    EXPECT_FALSE(modem.Dialing());
    EXPECT_EQ(dialer.Result(), DialResult::InProgress);   // unchanged by Abort
}

TEST_F(DialerTest, MisuseRaisesItsCode) {
    RecordingDialer noModem;
    TPxModem portless;
    RecordingDialer noPort;
    noPort.SetModem(&portless);
    // The "dial twice" case uses the comma operator, so the first Dial succeeds and only the
    // second raises; this leaves the fixture's dialer dialing.
    ExpectCodes({
        {"no modem", [&] { noModem.Dial(); }, ecModemNotAssigned},
        {"no port", [&] { noPort.Dial(); }, ecPortNotAssigned},
        {"cycle idle", [&] { dialer.Cycle(); }, ecNotDialing},
        {"extend idle", [&] { dialer.Extend(5); }, ecNotDialing},
        {"abort idle", [&] { dialer.Abort(); }, ecNotDialing},
        {"dial twice", [&] { dialer.Dial(), dialer.Dial(); }, ecAlreadyDialing},
    });
    // Ends that leftover dial so that TearDown finds the modem idle.
    dialer.Abort();
}

}  // namespace
}  // namespace pellix::test
