/*
 * Turns the millisecond clock into 55 ms ticks and keeps each timer as a start and an expiry tick.
 * The ...At queries read a now below StartTicks as a wrap of the tick counter, and DelayTicks
 * polls TimerExpired until expiry.
 */
#include "platform/tick.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "platform/clock.h"
#include "platform/message_loop.h"

namespace pellix {

Tick TicksFromMilliseconds(uint32_t ms) { return static_cast<Tick>((ms & 0x7FFFFFFFu) / kMillisecondsPerTick); }

Tick CurrentTicks() { return TicksFromMilliseconds(NowMilliseconds()); }

// About 18.2 ticks a second: 10 s gives 16750 / 92 = 182 ticks, and back, (182 + 9) * 92 / 1675 =
// 10 s.
int32_t Secs2Ticks(int32_t seconds) { return static_cast<int32_t>(int64_t(seconds) * 1675 / 92); }

int32_t Ticks2Secs(int32_t ticks) { return static_cast<int32_t>((int64_t(ticks) + 9) * 92 / 1675); }

void NewTimer(EventTimer& et, int32_t ticks) {
    Tick now = CurrentTicks();
    et.StartTicks = now;
    // A count of 0 expires only once the counter moves past now, so DelayTicks(0) can wait up to
    // one tick.
    et.ExpireTicks = now + std::min(ticks, kMaxTicks);
}

bool TimerExpiredAt(const EventTimer& et, Tick now) {
    // Expiry may lie beyond kMaxTicks, so the wrapped now is lifted by kMaxTicks before the
    // comparison.
    if (now < et.StartTicks)  // the counter wrapped since the start
        return now + kMaxTicks > et.ExpireTicks;
    return now > et.ExpireTicks;
}

int32_t ElapsedTimeAt(const EventTimer& et, Tick now) {
    if (now >= et.StartTicks) return now - et.StartTicks;
    // After a wrap, the ticks run to kMaxTicks are added to those counted since zero.
    return now + (kMaxTicks - et.StartTicks);
}

int32_t RemainingTimeAt(const EventTimer& et, Tick now) {
    int32_t expire = et.ExpireTicks;
    if (now < et.StartTicks) expire -= kMaxTicks;
    return std::max(expire - now, 0);
}

bool TimerExpired(const EventTimer& et) { return TimerExpiredAt(et, CurrentTicks()); }
int32_t ElapsedTime(const EventTimer& et) { return ElapsedTimeAt(et, CurrentTicks()); }
int32_t RemainingTime(const EventTimer& et) { return RemainingTimeAt(et, CurrentTicks()); }

void DelayTicks(int32_t ticks, bool yield) {
    EventTimer et;
    NewTimer(et, ticks);
    MessageLoop* loop = yield ? MessageLoop::ForCurrentThread() : nullptr;
    while (!TimerExpired(et)) {
        if (loop && !loop->ProcessOne()) return;  // quit seen: it was re-queued
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

}  // namespace pellix
