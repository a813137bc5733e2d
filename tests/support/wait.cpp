/*
 * Bounded waits for tests: Eventually sleeps 2 ms between checks of a condition, while PumpUntil
 * and PumpFor run a message loop in 5 ms slices so its events keep arriving meanwhile. Each sets
 * its deadline once on the steady clock and checks it only after the condition has failed.
 */
#include "support/wait.h"

#include <chrono>
#include <thread>

#include "platform/message_loop.h"

namespace pellix::test {

namespace {
using Clock = std::chrono::steady_clock;
constexpr int kPollMs = 2;
constexpr int kPumpSliceMs = 5;
}  // namespace

bool Eventually(const std::function<bool()>& cond, int limitMs) {
    const auto end = Clock::now() + std::chrono::milliseconds(limitMs);
    while (!cond()) {
        if (Clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
    }
    return true;
}

bool PumpUntil(MessageLoop& loop, const std::function<bool()>& cond, int limitMs) {
    const auto end = Clock::now() + std::chrono::milliseconds(limitMs);
    while (!cond()) {
        if (Clock::now() > end) return false;
        loop.WaitAndProcess(kPumpSliceMs);
    }
    return true;
}

void PumpFor(MessageLoop& loop, int ms) {
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (Clock::now() < end) loop.WaitAndProcess(kPumpSliceMs);
}

}  // namespace pellix::test
