// 55 ms ticks and event timers: every time-out of the dispatcher, modem,
// dialer, scripts and protocol engines counts these.
#pragma once
#include <cstdint>

namespace pellix {

using Tick = int32_t;

constexpr uint32_t kMillisecondsPerTick = 55;
// Largest tick count before the masked millisecond counter wraps.
constexpr int32_t kMaxTicks = 39045157;

// (milliseconds AND 0x7FFFFFFF) / 55 of the current clock.
Tick CurrentTicks();
Tick TicksFromMilliseconds(uint32_t ms);

// Integer conversions: seconds = (ticks + 9) * 92 / 1675; ticks = seconds * 1675 / 92.
int32_t Secs2Ticks(int32_t seconds);
int32_t Ticks2Secs(int32_t ticks);

struct EventTimer {
    Tick StartTicks = 0;
    Tick ExpireTicks = 0;
};

// Starts ET for `ticks` ticks (capped at kMaxTicks).
void NewTimer(EventTimer& et, int32_t ticks);
bool TimerExpired(const EventTimer& et);
int32_t ElapsedTime(const EventTimer& et);
int32_t RemainingTime(const EventTimer& et);

// The same rules evaluated at an explicit `now` (used by the above and by tests).
bool TimerExpiredAt(const EventTimer& et, Tick now);
int32_t ElapsedTimeAt(const EventTimer& et, Tick now);
int32_t RemainingTimeAt(const EventTimer& et, Tick now);

// Waits `ticks` ticks. With `yield`, each round dispatches one pending message of
// the calling thread's message loop; a quit message is re-posted and ends the
// delay early. Without a loop on this thread it just sleeps.
void DelayTicks(int32_t ticks, bool yield);

}  // namespace pellix
