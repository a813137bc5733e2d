// Triggers, their delivery and the input buffer, on the simulated device.
#include <gmock/gmock.h>

#include <random>

#include "comm/error_codes.h"
#include "comm/port_record.h"
#include "dispatch_fixture.h"
#include "platform/clock.h"

namespace pellix::test {
namespace {

using ::testing::ElementsAre;

// Sets up an avail trigger and a data trigger on the same stream. The expected events show that
// avail announces only the bytes ahead of a match: "xyOK" gives Avail(2) for "xy", not Avail(4). A
// later "OK" on its own raises only the data event.
TEST_F(SimPortTest, AvailBeforeDataThenDataAlone) {
    ASSERT_EQ(SetTriggerLength(port_, 1), 0);
    int ok = AddDataTrigger(port_, "OK", false);
    // Handle 1 is taken by the avail trigger, so the first data trigger is expected to get handle
    // 2, which the expected events below reuse as W.
    ASSERT_EQ(ok, 2);
    // The data receiver must find the string at the front of the unread data.
    std::string front;
    // PeekChar is indexed from 1 here, so positions 1 and 2 are the two front bytes. They are read
    // before this receiver takes anything. Returning W for avail makes the avail receiver consume
    // "xy", which leaves the matched "OK" at the front for the data event.
    rec_.TakeCount = [&](const TriggerEvent& e) {
        if (e.Msg == TriggerDataMsg) front = {char(PeekChar(port_, 1)), char(PeekChar(port_, 2))};
        return e.Msg == TriggerAvailMsg ? e.W : e.Value;
    };
    Feed("xyOK");
    ASSERT_TRUE(rec_.WaitCount(2));
    EXPECT_EQ(front, "OK");
    Feed("OK");
    ASSERT_TRUE(rec_.WaitCount(3));
    Settle();
    EXPECT_THAT(rec_.Events(), ElementsAre(Avail(2, "xy"), Data(2, 2, "OK"), Data(2, 2, "OK")));
    // Every byte was taken inside some delivery, so nothing may be left unread.
    EXPECT_EQ(InBuffUsed(port_), 0);
}

// Input counts as settled only once its data trigger has been delivered: a
// receiver still busy with the text the far side sent before it hung up keeps
// it unsettled, however long that takes.
TEST_F(SimPortTest, InputSettlesOnlyAfterItsDeliveries) {
    // No trigger length is set here; only the data trigger on "bye" matters for the check at the
    // end.
    ASSERT_GT(AddDataTrigger(port_, "bye", false), 0);
    std::mutex m;
    std::condition_variable cv;
    bool entered = false, release = false;
    // Holds the dispatcher's delivery thread inside the data event until the test sets release.
    // This keeps the delivery unfinished while the device side has already been drained.
    rec_.During = [&](const TriggerEvent& e) {
        if (e.Msg != TriggerDataMsg) return;
        std::unique_lock<std::mutex> lk(m);
        entered = true;
        cv.notify_all();
        cv.wait(lk, [&] { return release; });
    };
    // Before any input, the port must already report settled; otherwise the later false result
    // would prove nothing.
    EXPECT_TRUE(Eventually([&] { return InputSettled(port_); }));
    dev_->Feed("good bye");
    {
        std::unique_lock<std::mutex> lk(m);
        // Bounded wait so that a data trigger that never fires fails the test instead of hanging
        // it.
        ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(5), [&] { return entered; }));
    }
    // The device has handed over every byte, so only the blocked delivery can keep the input
    // unsettled.
    EXPECT_EQ(dev_->PendingInput(), 0u);
    EXPECT_FALSE(InputSettled(port_));
    {
        std::lock_guard<std::mutex> lk(m);
        // The flag is set under the same mutex the waiting receiver uses, so its predicate cannot
        // miss the change before notify_all.
        release = true;
    }
    cv.notify_all();
    EXPECT_TRUE(Eventually([&] { return InputSettled(port_); }));
    EXPECT_EQ(rec_.Events().back().Msg, TriggerDataMsg);
}

TEST_F(SimPortTest, AvailAnnouncesEveryArrivalOnceAndWaitsWhenNotAllTaken) {
    ASSERT_EQ(SetTriggerLength(port_, 1), 0);
    // Each event takes just one byte, so two of "abc" stay unread after the first avail.
    rec_.TakeCount = [](const TriggerEvent&) { return 1; };   // a slow reader
    Feed("abc");
    ASSERT_TRUE(rec_.WaitCount(1));
    Settle();
    EXPECT_THAT(rec_.Events(), ElementsAre(Avail(3, "a")));   // no re-raise for the two left
    Feed("d");
    ASSERT_TRUE(rec_.WaitCount(2));
    // W counts all unread bytes, not only the new one: two left over plus "d" gives 3. The
    // receiver takes the front byte "b".
    EXPECT_EQ(rec_.Events()[1], Avail(3, "b"));   // "bc" left over plus "d"
}

// One row of the match table: trigger text, whether case is folded, the input stream and the
// number of data events expected.
struct MatchCase {
    const char* Trigger;
    bool IgnoreCase;
    const char* Input;
    size_t Hits;
};

class DataTriggerMatch : public SimPortTest, public ::testing::WithParamInterface<MatchCase> {};

// Every hit fires, partial matches are dropped at a hit; the count must not
// depend on how the input is split across reads.
TEST_P(DataTriggerMatch, FiresOncePerCompleteOccurrence) {
    const MatchCase& c = GetParam();
    const std::string input = c.Input;
    // Each split point feeds the input in two reads; split 0 feeds it whole. A match must not
    // depend on where a read boundary falls, including one inside a partial match.
    for (size_t split = 0; split < input.size(); ++split) {
        rec_.Clear();
        // Triggers are rebuilt every round, so a partial match left by the previous split cannot
        // carry over.
        ClearTriggers(port_);
        ASSERT_GT(AddDataTrigger(port_, c.Trigger, c.IgnoreCase), 0);
        if (split) Feed(input.substr(0, split));
        Feed(input.substr(split));
        // The wait applies only to cases with hits; a zero-hit case relies on Settle alone.
        if (c.Hits) {
            ASSERT_TRUE(rec_.WaitCount(c.Hits)) << "split " << split;
        }
        // Settling before the count catches surplus events that arrive after the expected ones.
        Settle();
        EXPECT_EQ(rec_.Events().size(), c.Hits) << c.Trigger << " in " << input << " split " << split;
        // Drops bytes the data receiver did not take, so the next split starts with an empty
        // buffer.
        FlushInBuffer(port_);
    }
}

// After a hit, matching starts afresh. "aa" in "aaaa" hits at bytes 2 and 4, not 3. In "ababa" the
// hit at byte 3 uses up the shared "a". In "aaab" the third "a" must keep "aa" as a live partial.
// In the last row the failed partial "rz\r*" must restart at the "r" that broke it.
INSTANTIATE_TEST_SUITE_P(Cases, DataTriggerMatch,
                         ::testing::Values(MatchCase{"aa", false, "aaaa", 2},     // not 3
                                           MatchCase{"aba", false, "ababa", 1},   // overlap dropped
                                           MatchCase{"aab", false, "aaab", 1},    // restart inside a partial
                                           MatchCase{"ok", true, "Ok oK OK ok", 4},
                                           MatchCase{"ok", false, "Ok oK OK ok", 1},
                                           MatchCase{"rz\r**", false, "xxrz\r*rz\r**y", 1}));

TEST_F(SimPortTest, TriggerLimits) {
    // 22 bytes is refused while 21 is accepted on the next line, so 21 is the longest trigger.
    EXPECT_EQ(AddDataTrigger(port_, std::string(22, 'x'), false), ecTriggerTooLong);
    // Each trigger is 21 copies of a different letter, so all of them are distinct.
    for (int i = 0; i < kMaxDataTriggers; ++i) ASSERT_GT(AddDataTrigger(port_, std::string(21, 'a' + i), false), 0);
    EXPECT_EQ(AddDataTrigger(port_, "z", false), ecNoMoreTriggers);
    for (int i = 0; i < kMaxTimerTriggers; ++i) ASSERT_GT(AddTimerTrigger(port_), 0);
    EXPECT_EQ(AddTimerTrigger(port_), ecNoMoreTriggers);
    for (int i = 0; i < kMaxStatusTriggers; ++i) ASSERT_GT(AddStatusTrigger(port_, stOutSent), 0);
    EXPECT_EQ(AddStatusTrigger(port_, stModem), ecNoMoreTriggers);
    // 6 is not accepted as a status trigger type.
    EXPECT_EQ(AddStatusTrigger(port_, 6), ecBadArgument);
    // Handles: 20 data from 2, then timers, then status; all 40 are used.
    EXPECT_EQ(SetTimerTrigger(port_, 2, 1, true), ecBadTriggerHandle);   // a data trigger
    EXPECT_EQ(SetTimerTrigger(port_, 22, 1, true), 0);
    EXPECT_EQ(SetStatusTrigger(port_, 22, 0, true), ecBadTriggerHandle);
    // 41 is the last handle of the 40 that start at 2.
    EXPECT_EQ(GetStatusTriggerType(port_, 41), stOutSent);
    // Asking a timer handle for its status type answers 0 rather than an error code.
    EXPECT_EQ(GetStatusTriggerType(port_, 22), 0);
    // Freed handles are reused lowest first.
    EXPECT_EQ(RemoveTrigger(port_, 5), 0);
    // With every other handle still in use, the freed 5 is the only one open to the new trigger.
    EXPECT_EQ(AddDataTrigger(port_, "q", false), 5);
}

TEST_F(SimPortTest, RemovingHandleOneStopsAvailAndUnknownHandlesAreIgnored) {
    SetTriggerLength(port_, 1);
    int h = AddDataTrigger(port_, "!", false);
    // Removing handle 1, the avail trigger, should silence avail even with a trigger length of 1.
    EXPECT_EQ(RemoveTrigger(port_, 1), 0);
    // Removing a handle that was never allocated, or one far out of range, still returns 0.
    EXPECT_EQ(RemoveTrigger(port_, 30), 0);    // never allocated
    EXPECT_EQ(RemoveTrigger(port_, 999), 0);
    Feed("hi!");
    ASSERT_TRUE(rec_.WaitCount(1));
    Settle();
    // With no avail receiver to take "hi", the data event's one-byte take gets the front byte "h".
    // The matched byte is not moved to the front.
    EXPECT_THAT(rec_.Events(), ElementsAre(Data(h, 1, "h")));   // took 1 byte: the front, not the "!"
}

TEST_F(SimPortTest, BadHandlesAndArguments) {
    EXPECT_EQ(GetChar(0), ecBadHandle);
    EXPECT_EQ(GetChar(51), ecBadHandle);
    EXPECT_EQ(PutString(49, "x"), ecBadHandle);
    // Operations that return a value, rather than a status, answer 0 or false for a bad handle
    // instead of an error code.
    EXPECT_EQ(InBuffUsed(49), 0);   // value operations answer 0
    EXPECT_FALSE(CharReady(49));
    EXPECT_EQ(GetChar(port_), ecBufferIsEmpty);
    EXPECT_EQ(PeekChar(port_, 1), ecBufferIsEmpty);
    // Index 11 is refused and 1 accepted. Reading index 0, which was never set, gives nullptr.
    EXPECT_EQ(SetUserData(port_, this, 11), ecBadArgument);
    EXPECT_EQ(SetUserData(port_, this, 1), 0);
    EXPECT_EQ(GetUserData(port_, 1), this);
    EXPECT_EQ(GetUserData(port_, 0), nullptr);
}

TEST_F(SimPortTest, StatusTriggersAreOneShotAndFireInSlotOrder) {
    int dcd = AddStatusTrigger(port_, stModem);
    int cts = AddStatusTrigger(port_, stModem);
    ASSERT_EQ(SetStatusTrigger(port_, dcd, msDcd, true), 0);
    ASSERT_EQ(SetStatusTrigger(port_, cts, msCts, true), 0);
    // Both watched lines drop in one change. Both triggers fire, in the order their slots were
    // added.
    dev_->SetLines(msDsr);   // DCD and CTS drop together
    ASSERT_TRUE(rec_.WaitCount(2));
    // Raising the lines again must add nothing, because each status trigger fires once and then
    // stays inactive until re-armed.
    dev_->SetLines(msDsr | msDcd | msCts);
    Settle();
    auto ev = rec_.Events();
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[0], (TriggerEvent{TriggerStatusMsg, uint16_t(dcd), 0, ""}));
    EXPECT_EQ(ev[1], (TriggerEvent{TriggerStatusMsg, uint16_t(cts), 0, ""}));
    // Re-armed, it fires on the next change from the state at arming.
    ASSERT_EQ(SetStatusTrigger(port_, dcd, msDcd, true), 0);
    // Only DCD changes from the state at re-arming, so only the DCD trigger fires.
    dev_->SetLines(msDsr | msCts);
    ASSERT_TRUE(rec_.WaitCount(3));
    EXPECT_EQ(rec_.Events()[2].W, dcd);
}

TEST_F(SimPortTest, LineErrorsAndBreaks) {
    int t = AddStatusTrigger(port_, stLine);
    ASSERT_EQ(SetStatusTrigger(port_, t, lsParity | lsBreak, true), 0);
    // A framing error is not in the parity|break mask, so it must not raise an event.
    dev_->LineError(ceFrame);   // not in the mask
    Settle();
    EXPECT_TRUE(rec_.Events().empty());
    dev_->LineError(ceRxParity);
    ASSERT_TRUE(rec_.WaitCount(1));
    // Highest priority first; the non-break flags go together.
    EXPECT_EQ(GetLineError(port_), leParity);
    // Reading the line error clears it: a second read finds none.
    EXPECT_EQ(GetLineError(port_), leNoError);
    dev_->LineError(ceBreak);
    // GetLineError reports the break too, but leaves the break flag for GetLineBreak, which reads
    // it once and clears it.
    EXPECT_TRUE(Eventually([&] { return GetLineError(port_) == leBreak; }));
    EXPECT_TRUE(GetLineBreak(port_));
    EXPECT_FALSE(GetLineBreak(port_));
    EXPECT_EQ(GetLineError(port_), leNoError);
}

TEST_F(SimPortTest, ModemStatusDeltasAndRingTrailingEdge) {
    // Right after open, the deltas in the low nibble are clear and the current lines in the high
    // nibble show CTS, DSR and DCD.
    EXPECT_EQ(GetModemStatus(port_, 0), msCts | msDsr | msDcd);   // deltas cleared at open
    dev_->SetLines(msCts | msDsr | msDcd | msRing);
    dev_->SetLines(msDsr | msDcd);   // ring ends, CTS drops
    // Polling with 0xFF leaves the delta bits in place, so the read with 0 below still sees them.
    EXPECT_TRUE(Eventually([&] { return (GetModemStatus(port_, 0xFF) & msTrailingRing) != 0; }));
    int s = GetModemStatus(port_, 0);   // read and clear
    // DCD ends as it started, so it shows no delta, while CTS dropped and shows one.
    EXPECT_EQ(s & 0xF0, msDsr | msDcd);
    EXPECT_TRUE(s & msDeltaCts);
    EXPECT_FALSE(s & msDeltaDcd);
    EXPECT_EQ(GetModemStatus(port_, 0xFF) & 0x0F, 0);
    EXPECT_FALSE(CheckCTS(port_));
    EXPECT_TRUE(CheckDCD(port_));
}

TEST_F(SimPortTest, TimerTriggerZeroTicksReusesTheDuration) {
    // The clock advances in steps of 55, which the test treats as one tick.
    ManualClock clock(1000 * 55);
    ScopedClock scoped(clock);
    int t = AddTimerTrigger(port_);
    ASSERT_EQ(SetTimerTrigger(port_, t, 10, true), 0);
    EXPECT_EQ(GetTimerTicksLeft(port_, t), 10);
    // Exactly ten ticks reaches the expiry tick without passing it.
    clock.Advance(10 * 55);
    Settle();
    EXPECT_TRUE(rec_.Events().empty());   // expires only past the expiry tick
    clock.Advance(55);
    ASSERT_TRUE(rec_.WaitCount(1));
    EXPECT_EQ(rec_.Events()[0], (TriggerEvent{TriggerTimerMsg, uint16_t(t), 0, ""}));
    // An argument of 0 re-arms the timer with the previous 10 ticks.
    ASSERT_EQ(SetTimerTrigger(port_, t, 0, true), 0);
    EXPECT_EQ(GetTimerTicksLeft(port_, t), 10);
    clock.Advance(11 * 55);
    ASSERT_TRUE(rec_.WaitCount(2));
    Settle();
    EXPECT_EQ(rec_.Events().size(), 2u);   // fired once, then inactive
}

// Timers still fire while input never stops.
TEST_F(SimPortTest, TimerFiresOnABusyLine) {
    ManualClock clock(0);
    ScopedClock scoped(clock);
    int t = AddTimerTrigger(port_);
    SetTimerTrigger(port_, t, 2, true);
    // The clock is already past expiry before any noise starts. The timer can only fire if the
    // dispatcher checks timers between input rounds.
    clock.Advance(3 * 55);
    std::atomic<bool> stop{false};
    std::thread noise([&] {
        while (!stop) {
            dev_->Feed("x");
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    bool fired = rec_.WaitCount(1);
    stop = true;
    noise.join();
    EXPECT_TRUE(fired);
}

TEST_F(SimPortTest, DeferredGetCountAcrossReceivers) {
    // An older receiver that takes 3 bytes; the newest (fixture) takes 1.
    Recorder older;
    older.TakeCount = [](const TriggerEvent&) { return 3; };
    // Deregistering and registering again makes the fixture's recorder the newest, so it is
    // delivered to first.
    ASSERT_EQ(DeregisterTriggerHandler(port_, &rec_), 0);
    ASSERT_EQ(RegisterTriggerHandler(
                  port_, [&](MessageTarget*, MsgId m, WParam w, LParam l) { older.Handle(port_, m, w, l); }, &older, true),
              0);
    ASSERT_EQ(RegisterTriggerHandler(
                  port_, [&](MessageTarget*, MsgId m, WParam w, LParam l) { rec_.Handle(port_, m, w, l); }, &rec_, true),
              0);
    int usedInside = -1;
    rec_.TakeCount = [](const TriggerEvent&) { return 1; };
    // Inside the newest receiver, the count shows its own take deducted: 4 fed minus 1 taken gives
    // 3.
    rec_.During = [&](const TriggerEvent&) { usedInside = InBuffUsed(port_); };
    SetTriggerLength(port_, 1);
    Feed("abcd");
    ASSERT_TRUE(older.WaitCount(1));
    // Each receiver reads from the front; the buffer advances by the most taken.
    EXPECT_EQ(rec_.Events()[0].Taken, "a");
    EXPECT_EQ(older.Events()[0].Taken, "abc");
    EXPECT_EQ(usedInside, 3);
    // After both receivers, the buffer advances by the larger take, 3 rather than 1 + 3, which
    // leaves "d".
    EXPECT_TRUE(Eventually([&] { return InBuffUsed(port_) == 1; }));
    EXPECT_EQ(GetChar(port_), 'd');
}

TEST_F(SimPortTest, ImmediateGetTakesAtOnce) {
    // With immediate get, each GetChar consumes at once: 3 fed minus 2 taken leaves 1, both inside
    // the event and after it.
    ASSERT_EQ(SetPortOptions(port_, poImmediateGet), 0);
    SetTriggerLength(port_, 1);
    int usedInside = -1;
    rec_.TakeCount = [](const TriggerEvent&) { return 2; };
    rec_.During = [&](const TriggerEvent&) { usedInside = InBuffUsed(port_); };
    Feed("abc");
    ASSERT_TRUE(rec_.WaitCount(1));
    EXPECT_EQ(usedInside, 1);
    Settle();
    EXPECT_EQ(InBuffUsed(port_), 1);
}

TEST_F(SimPortTest, ReceiverOrderChainAndDeregistration) {
    std::vector<std::string> order;
    std::mutex m;
    auto named = [&](const char* name) {
        // The name is captured by value because it is a parameter of the outer lambda and would
        // dangle once that lambda returns.
        return [&, name](MessageTarget*, MsgId msg, WParam, LParam) {
            if (msg != TriggerDataMsg) return;
            std::lock_guard<std::mutex> lk(m);
            order.push_back(name);
        };
    };
    ASSERT_EQ(DeregisterTriggerHandler(port_, &rec_), 0);
    // Only the addresses of these ints are used, as the keys for registration and deregistration.
    int keyA, keyB, keyC;
    RegisterTriggerHandler(port_, named("A"), &keyA, false);   // oldest, last
    RegisterTriggerHandler(port_, named("B"), &keyB, false);   // stops the walk
    RegisterTriggerHandler(port_, named("C"), &keyC, true);    // newest, first
    AddDataTrigger(port_, "!", false);
    auto fire = [&] {
        {
            std::lock_guard<std::mutex> lk(m);
            order.clear();
        }
        Feed("!");
        Settle();
        std::lock_guard<std::mutex> lk(m);
        return order;
    };
    // Delivery runs from newest to oldest. B was registered with false, so the walk stops at B and
    // A never sees the event.
    EXPECT_THAT(fire(), ElementsAre("C", "B"));
    // A deregistered receiver no longer stops the walk.
    DeregisterTriggerHandler(port_, &keyB);
    EXPECT_THAT(fire(), ElementsAre("C", "A"));
}

TEST_F(SimPortTest, WalkEndsWhenTheDeliveredHandleIsReallocated) {
    ASSERT_EQ(DeregisterTriggerHandler(port_, &rec_), 0);
    std::atomic<int> olderCalls{0};
    int key1, key2;
    // The older receiver would count the data event if the walk reached it.
    RegisterTriggerHandler(port_, [&](MessageTarget*, MsgId m, WParam, LParam) { if (m == TriggerDataMsg) ++olderCalls; }, &key1, true);
    int h = AddDataTrigger(port_, "go", false);
    std::atomic<int> newHandle{0};
    RegisterTriggerHandler(
        port_,
        [&](MessageTarget*, MsgId m, WParam w, LParam) {
            if (m != TriggerDataMsg) return;
            // Removing the delivered trigger and adding another one inside the delivery gives the
            // freed handle back, since it is the lowest free one.
            RemoveTrigger(port_, static_cast<TriggerHandle>(w));
            newHandle = AddDataTrigger(port_, "stop", false);
        },
        &key2, true);
    Feed("go");
    ASSERT_TRUE(Eventually([&] { return newHandle != 0; }));
    Settle();
    EXPECT_EQ(newHandle, h);         // same handle again...
    EXPECT_EQ(olderCalls, 0);        // ...so the old event is not passed on
}

TEST_F(SimPortTest, CloseFromInsideADelivery) {
    SetTriggerLength(port_, 1);
    std::atomic<int> closeResult{1};
    // Closing from inside the receiver must return 0. The close finishes only after the delivery
    // unwinds, which the Eventually below waits for.
    rec_.During = [&](const TriggerEvent&) { closeResult = ClosePort(port_); };
    Feed("x");
    ASSERT_TRUE(rec_.WaitCount(1));
    EXPECT_EQ(closeResult, 0);
    ASSERT_TRUE(Eventually([&] { return GetDeviceHandle(port_) == ecBadHandle; }));
    EXPECT_FALSE(dev_->IsOpen());
    // The slot and the device can be used again.
    PortHandle again = Open("SIM1");
    // The closed port's slot is free again, so reopening the same device gets the same handle.
    EXPECT_EQ(again, port_);
    EXPECT_EQ(ClosePort(again), 0);
}

TEST_F(SimPortTest, TriggersSurviveCloseAndReopenThroughTheSaveArea) {
    // A case-insensitive trigger and a trigger length of 5 are both meant to come back through the
    // save area.
    int h = AddDataTrigger(port_, "ready", true);
    SetTriggerLength(port_, 5);
    TriggerSaveArea save;
    ASSERT_EQ(GetTriggers(port_, save), 0);
    ASSERT_EQ(ClosePort(port_), 0);
    port_ = Open("SIM1");
    ASSERT_GT(port_, 0);
    // The reopened port starts with its own options, so deferred GetChar and the receiver are set
    // up again as in SetUp.
    SetPortOptions(port_, 0);
    RegisterTriggerHandler(port_, [this](MessageTarget*, MsgId m, WParam w, LParam l) { rec_.Handle(port_, m, w, l); }, &rec_, true);
    ASSERT_EQ(SetTriggers(port_, save), 0);
    Feed("READY");
    ASSERT_TRUE(rec_.WaitCount(1));
    // The restored trigger keeps its handle and its case folding: "READY" matches "ready".
    EXPECT_EQ(rec_.Events()[0], Data(h, 5, "READY"));
}

TEST_F(SimPortTest, FlushInBufferInsideAvailConsumesAtUnwind) {
    SetTriggerLength(port_, 1);
    // The receiver takes nothing and flushes instead. The flush is applied once the delivery
    // returns, so the buffer empties and the device input is purged.
    rec_.TakeCount = [](const TriggerEvent&) { return 0; };
    rec_.During = [&](const TriggerEvent&) { FlushInBuffer(port_); };
    Feed("abc");
    ASSERT_TRUE(rec_.WaitCount(1));
    EXPECT_TRUE(Eventually([&] { return InBuffUsed(port_) == 0; }));
    EXPECT_GE(dev_->InputPurges(), 1);
}

// A buffer refilled to the byte at the position of the last announcement
// must still be announced, and bytes left in the device come in once there is
// room, without waiting for another arrival.
TEST_F(SimPortTest, FullBufferStillAnnouncedAndRefilled) {
    SetTriggerLength(port_, 1);
    int calls = 0;
    // Only the first event takes its bytes. Later events take nothing, so the buffer is left to
    // fill up.
    rec_.TakeCount = [&](const TriggerEvent& e) { return calls++ == 0 ? e.W : 0; };
    Feed(std::string(100, 'a'));
    ASSERT_TRUE(rec_.WaitCount(1));
    dev_->Feed(std::string(kDispatchBufferSize + 100, 'b'));
    ASSERT_TRUE(rec_.WaitCount(2));
    // The second announcement covers a completely full buffer, and the device still holds the 100
    // bytes that did not fit.
    EXPECT_EQ(rec_.Events()[1].W, kDispatchBufferSize);
    EXPECT_EQ(dev_->PendingInput(), 100u);
    for (int i = 0; i < 200; ++i) ASSERT_EQ(GetChar(port_), 'b');
    EXPECT_TRUE(Eventually([&] { return dev_->PendingInput() == 0; }));
    // Taking 200 frees room, and the 100 waiting bytes come in: kDispatchBufferSize - 200 + 100 =
    // kDispatchBufferSize - 100.
    EXPECT_TRUE(Eventually([&] { return InBuffUsed(port_) == kDispatchBufferSize - 100; }));
}

TEST_F(SimPortTest, FiftyFirstPortIsRefused) {
    std::vector<PortHandle> opened;
    // One slot fewer than kMaxPorts, since the fixture's port already holds one.
    for (int i = 0; i < kMaxPorts - 1; ++i) {
        std::string name = "P" + std::to_string(i);
        SimDeviceNamed(name);
        PortHandle h = Open(name, 64, 64);
        ASSERT_GT(h, 0);
        opened.push_back(h);
    }
    SimDeviceNamed("LAST");
    EXPECT_EQ(OpenPort("LAST", dkThreaded, 9600, 0, 8, 1, 64, 64), ecNoHandles);
    for (PortHandle h : opened) ClosePort(h);
    // A device that does not exist, and one already open.
    EXPECT_EQ(OpenPort("NONE", dkThreaded, 9600, 0, 8, 1, 64, 64), ecFileNotFound);
    // SIM1 is still held by the fixture's port, so a second open is refused.
    EXPECT_EQ(OpenPort("SIM1", dkThreaded, 9600, 0, 8, 1, 64, 64), ecAccessDenied);
}

TEST_F(SimPortTest, LineSettingsAndFlowControlReachTheDevice) {
    // Baud 0 keeps the 19200 set at open. The device is expected to get stop code 1, while GetLine
    // reports the 2 that was asked for.
    EXPECT_EQ(SetLine(port_, 0, kKeepParity, 5, 2), 0);   // 5 data bits + 2 stop = 1.5
    EXPECT_EQ(dev_->State().StopBits, 1);
    EXPECT_EQ(dev_->State().BaudRate, 19200u);
    uint32_t baud;
    int parity, data, stop;
    ASSERT_EQ(GetLine(port_, baud, parity, data, stop), 0);
    EXPECT_EQ(stop, 2);
    EXPECT_EQ(data, 5);
    // Parity 2 and a stop-bit count of 0 are passed on to the device as they are.
    EXPECT_EQ(SetLine(port_, 115200, 2, 8, 0), 0);   // 0 stop bits is one
    EXPECT_EQ(dev_->State().StopBits, 0);
    EXPECT_EQ(dev_->State().Parity, 2);
    EXPECT_EQ(SetLine(port_, 0, kKeepParity, 4, kKeepStopBits), ecNotSupported);   // refused by the device

    EXPECT_EQ(HWFlowOn(port_, 100, 200, hfUseRts), ecBadArgument);
    EXPECT_EQ(HWFlowOn(port_, 5000, 10, hfUseRts), ecBadArgument);   // above InSize
    // The first limit is turned into the device's XoffLim as InSize minus it: 4096 - 3686 = 410.
    // The second limit is the XonLim as given.
    ASSERT_EQ(HWFlowOn(port_, 3686, 1638, hfUseRts | hfRequireCts), 0);
    LineSettings s = dev_->State();
    EXPECT_EQ(s.Flags & lfRtsControlMask, lfRtsControlHandshake);
    EXPECT_TRUE(s.Flags & lfOutxCtsFlow);
    EXPECT_EQ(s.XoffLim, 4096 - 3686);
    EXPECT_EQ(s.XonLim, 1638);
    // Handshaking on a line held low is not applied.
    ASSERT_EQ(SetDtr(port_, false), 0);
    EXPECT_FALSE(dev_->Dtr());
    // DTR was dropped just before, so DTR handshaking must not reach the device flags.
    ASSERT_EQ(HWFlowOn(port_, 3686, 1638, hfUseDtr), 0);
    EXPECT_EQ(dev_->State().Flags & lfDtrControlHandshake, 0u);
    ASSERT_EQ(HWFlowOff(port_), 0);
    EXPECT_EQ(dev_->State().Flags & (lfOutxCtsFlow | lfRtsControlHandshake), 0u);

    ASSERT_EQ(SetFlowChars(port_, 1, 2), 0);
    ASSERT_EQ(SWFlowOn(port_, 4000, 100, sfTransmit | sfReceive), 0);
    s = dev_->State();
    EXPECT_EQ(s.Flags & (lfInX | lfOutX), lfInX | lfOutX);
    EXPECT_EQ(s.XonChar, 17);
    EXPECT_EQ(s.XoffChar, 19);
    ASSERT_EQ(SWFlowOff(port_), 0);
    EXPECT_EQ(dev_->State().Flags & (lfInX | lfOutX), 0u);
}

TEST_F(SimPortTest, SendBreakRaisesAndClears) {
    ASSERT_EQ(SendBreak(port_, 1, false), 0);
    // One break is sent, and the line ends with no break on.
    EXPECT_EQ(dev_->BreakCount(), 1);
    EXPECT_FALSE(dev_->BreakOn());
}

TEST(Dispatcher, NoDeviceLayerAndErrorTexts) {
    InstallDeviceLayer(StubDeviceLayer());
    // With the stub layer installed, opening a port fails with ecNullApi.
    EXPECT_EQ(OpenPort("COM1", dkThreaded, 9600, 0, 8, 1, 64, 64), ecNullApi);
    EXPECT_EQ(ErrorMsg(ecBadHandle), "Bad handle passed to com function");
    EXPECT_EQ(ErrorMsg(ecNoHandles), "No more handles, can't open port");
    // An unknown error code maps to an empty text rather than an error.
    EXPECT_EQ(ErrorMsg(-999), "");
}

}  // namespace
}  // namespace pellix::test

namespace pellix::test {
namespace {

// The matcher against its definition: a hit whenever the stream since the
// previous hit ends with the trigger. Random triggers and input over a tiny
// alphabet reach the overlapping cases quickly.
TEST(DataTriggerMatcher, AgreesWithTheDefinition) {
    // A fixed seed makes any failing trigger and input pair repeat on every run.
    std::mt19937 rng(20240607);
    for (int round = 0; round < 3000; ++round) {
        const int n = 1 + static_cast<int>(rng() % 7);
        std::string trigger, input;
        for (int i = 0; i < n; ++i) trigger += "ab"[rng() % 2];
        // Input bytes can also be 'c', which never occurs in a trigger and so breaks any partial
        // match.
        for (int i = 0; i < 40; ++i) input += "abc"[rng() % 3];
        DataTriggerRec d;
        d.Length = static_cast<uint16_t>(n);
        std::copy(trigger.begin(), trigger.end(), d.Data.begin());
        std::vector<int> got, want;
        size_t last = 0;
        for (size_t i = 0; i < input.size(); ++i) {
            // MatchDataByte is fed one byte at a time and keeps its partial-match state in d
            // between calls.
            if (detail::MatchDataByte(d, static_cast<uint8_t>(input[i]))) got.push_back(static_cast<int>(i));
            // The reference hits when the text since the last hit is at least n long and ends with
            // the trigger. For "aa" over "aaa", it hits at i=1 and sets last to 2; at i=2 only one
            // byte follows, so there is no hit.
            if (i + 1 - last >= trigger.size() && input.compare(i + 1 - n, n, trigger) == 0) {
                want.push_back(static_cast<int>(i));
                last = i + 1;
            }
        }
        ASSERT_EQ(got, want) << "trigger " << trigger << " input " << input;
    }
}

}  // namespace
}  // namespace pellix::test
