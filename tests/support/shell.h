// Running shell commands from tests that drive the programs as a user would.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace pellix::test {

// `s` as one single-quoted shell word.
std::string Q(const std::string& s);
// Runs `script` with bash; its exit status (-1 when it did not exit).
int Sh(const std::string& script);
// `n` bytes from a seeded generator: the same seed, the same bytes.
std::string Random(size_t n, uint32_t seed);

}  // namespace pellix::test
