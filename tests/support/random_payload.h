// Repeatable random file contents for transfer tests.
#pragma once
#include <cstdint>
#include <random>
#include <string>

namespace pellix::test {

inline std::string RandomPayload(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
}

}  // namespace pellix::test
