// A loopback TCP port that was free a moment ago, for a test's own server.
#pragma once
#include <cstdint>

namespace pellix::test {

uint16_t FreePort();

}  // namespace pellix::test
