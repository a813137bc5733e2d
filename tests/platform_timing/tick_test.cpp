// Tick arithmetic on a manual clock, including the wrap of the masked counter.
#include <gtest/gtest.h>

#include <climits>
#include <vector>

#include "platform/clock.h"
#include "platform/message_loop.h"
#include "platform/tick.h"

namespace pellix {
namespace {

// Clock milliseconds at which CurrentTicks() reads `ticks`; `wrapped` places it
// after the 31-bit counter has wrapped once.
uint32_t MsAt(Tick ticks, bool wrapped = false) {
    return (wrapped ? 0x80000000u : 0u) + static_cast<uint32_t>(ticks) * kMillisecondsPerTick;
}

TEST(Tick, MillisecondsToTicksMasksTo31Bits) {
    struct Row { uint32_t ms; Tick ticks; };
    const Row rows[] = {
        {0, 0}, {54, 0}, {55, 1}, {110, 2},
        {0x7FFFFFFFu, kMaxTicks},  // the largest count before the wrap
        {0x80000000u, 0}, {0x80000000u + 110, 2},
        {0xFFFFFFFFu, kMaxTicks},
    };
    ManualClock clock;
    ScopedClock scoped(clock);
    for (const Row& r : rows) {
        clock.Set(r.ms);
        EXPECT_EQ(CurrentTicks(), r.ticks) << "ms=" << r.ms;
        EXPECT_EQ(TicksFromMilliseconds(r.ms), r.ticks) << "ms=" << r.ms;
    }
    // The host counter itself wraps at 2^32: one more millisecond is tick 0.
    clock.Set(0xFFFFFFFFu);
    clock.Advance(1);
    EXPECT_EQ(CurrentTicks(), 0);
}

TEST(Tick, SecondsAndTicksConvertWithIntegerFormulas) {
    struct Row { int32_t secs; int32_t ticks; };
    // seconds * 1675 / 92
    const Row toTicks[] = {{0, 0}, {1, 18}, {5, 91}, {10, 182}, {60, 1092}, {3600, 65543}};
    for (const Row& r : toTicks) EXPECT_EQ(Secs2Ticks(r.secs), r.ticks) << r.secs << " s";
    // (ticks + 9) * 92 / 1675: rounds, so 10 ticks are already a second
    const Row toSecs[] = {{0, 0}, {0, 9}, {1, 10}, {1, 18}, {10, 182}, {60, 1092}, {3600, 65543}};
    for (const Row& r : toSecs) EXPECT_EQ(Ticks2Secs(r.ticks), r.secs) << r.ticks << " ticks";
    // Large values must not overflow the intermediate product.
    EXPECT_EQ(Secs2Ticks(2000000), 36413043);
    EXPECT_EQ(Ticks2Secs(kMaxTicks), 2144570);
}

struct TimerRow {
    Tick now;
    bool wrapped;
    bool expired;
    int32_t elapsed;
    int32_t left;
};

void CheckTimer(const EventTimer& et, ManualClock& clock, const std::vector<TimerRow>& rows) {
    for (const TimerRow& r : rows) {
        clock.Set(MsAt(r.now, r.wrapped));
        SCOPED_TRACE(testing::Message() << "now=" << r.now << (r.wrapped ? " (wrapped)" : ""));
        EXPECT_EQ(TimerExpired(et), r.expired);
        EXPECT_EQ(ElapsedTime(et), r.elapsed);
        EXPECT_EQ(RemainingTime(et), r.left);
    }
}

TEST(EventTimer, CountsUpToAndPastExpiry) {
    ManualClock clock(MsAt(100));
    ScopedClock scoped(clock);
    EventTimer et;
    NewTimer(et, 10);
    EXPECT_EQ(et.StartTicks, 100);
    EXPECT_EQ(et.ExpireTicks, 110);
    CheckTimer(et, clock, {
        {100, false, false, 0, 10},
        {110, false, false, 10, 0},  // expiry is strictly after the expire tick
        {111, false, true, 11, 0},
    });
}

TEST(EventTimer, WrapOfTheTickCounter) {
    // Started 7 ticks before the wrap for 20 ticks: expires at 39045170,
    // which the counter reads as 13 after the wrap.
    ManualClock clock(MsAt(kMaxTicks - 7));
    ScopedClock scoped(clock);
    EventTimer et;
    NewTimer(et, 20);
    CheckTimer(et, clock, {
        {kMaxTicks - 7, false, false, 0, 20},
        {kMaxTicks, false, false, 7, 13},
        {0, true, false, 7, 13},
        {12, true, false, 19, 1},
        {13, true, false, 20, 0},
        {14, true, true, 21, 0},
        {1000, true, true, 1007, 0},
    });
}

// Runs until just before the counter comes round to its start again; the wrap
// rules cannot see further than that.
TEST(EventTimer, DurationIsCappedAtOneWrap) {
    ManualClock clock(MsAt(100));
    ScopedClock scoped(clock);
    EventTimer et;
    NewTimer(et, INT32_MAX);
    EXPECT_EQ(et.ExpireTicks, 100 + kMaxTicks);
    CheckTimer(et, clock, {
        {kMaxTicks, false, false, kMaxTicks - 100, 100},
        {99, true, false, kMaxTicks - 1, 1},
    });
}

TEST(DelayTicks, DispatchesMessagesUntilTheTimerExpires) {
    ManualClock clock(MsAt(500));
    ScopedClock scoped(clock);
    MessageLoop loop;
    std::vector<WParam> seen;
    // Each message moves virtual time by 3 ticks, so the delay needs several.
    MessageTarget target(loop, [&](const Message& m) {
        seen.push_back(m.wParam);
        clock.Advance(3 * kMillisecondsPerTick);
        return LResult{0};
    });
    for (WParam i = 1; i <= 5; ++i) target.Post(kUserMessage, i);
    DelayTicks(5, true);
    // Expired once now > start + 5: after the second message (6 ticks).
    EXPECT_EQ(seen, (std::vector<WParam>{1, 2}));
    EXPECT_TRUE(loop.ProcessPending());
    EXPECT_EQ(seen.size(), 5u);
}

TEST(DelayTicks, QuitEndsTheDelayAndStaysQueued) {
    ManualClock clock(MsAt(500));  // never advances: only the quit can end the delay
    ScopedClock scoped(clock);
    MessageLoop loop;
    int ran = 0;
    MessageTarget target(loop, [&](const Message&) { return LResult{++ran}; });
    target.Post(kUserMessage);
    loop.PostQuit(7);
    target.Post(kUserMessage);
    DelayTicks(1000, true);
    EXPECT_EQ(ran, 1);             // the message in front of the quit ran
    EXPECT_EQ(loop.Run(), 7);      // the quit is still there for the outer loop
}

}  // namespace
}  // namespace pellix
