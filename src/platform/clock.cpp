/*
 * Gives the process one millisecond clock: the host's steady clock cut to 32 bits unless
 * SetCurrentClock installed another, which is held in an atomic pointer.
 */
#include "platform/clock.h"

#include <chrono>

namespace pellix {

namespace {
class SteadyClock : public Clock {
public:
    uint32_t Milliseconds() override {
        using namespace std::chrono;
        return static_cast<uint32_t>(
            duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
    }
};
std::atomic<Clock*> g_clock{nullptr};
}  // namespace

Clock& SystemClock() {
    static SteadyClock clock;
    return clock;
}

Clock& CurrentClock() {
    Clock* c = g_clock.load(std::memory_order_acquire);
    // A null pointer falls back to the system clock.
    return c ? *c : SystemClock();
}

void SetCurrentClock(Clock* clock) { g_clock.store(clock, std::memory_order_release); }

}  // namespace pellix
