// Waiting in the protocol tests: pumps the test's message loop (so that
// engines blocked in a notification get their answer) until a condition
// holds or the bound passes.
#pragma once
#include <chrono>
#include <random>
#include <string>

#include "platform/message_loop.h"

namespace pellix::test {

template <class F>
bool PumpUntil(MessageLoop& loop, F done, int ms = 5000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        loop.WaitAndProcess(2);
    }
    return true;
}

inline std::string RandomBytes(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
}

}  // namespace pellix::test
