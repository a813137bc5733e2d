// Waiting in tests: for a condition, with a generous bound (loaded machines,
// sanitizer builds), either polling or running a message loop meanwhile.
#pragma once
#include <functional>

namespace pellix {
class MessageLoop;
}

namespace pellix::test {

// Polls `cond` until it holds; false when `limitMs` passed first.
bool Eventually(const std::function<bool()>& cond, int limitMs = 5000);
// Runs `loop` (where the events arrive) until `cond` holds; false on time-out.
bool PumpUntil(MessageLoop& loop, const std::function<bool()>& cond, int limitMs = 5000);
// Runs `loop` for `ms`, for what must keep running while nothing is awaited.
void PumpFor(MessageLoop& loop, int ms);

}  // namespace pellix::test
