// Modem command strings: "^" followed by a letter (or @ [ \ ] ^ _) sends that
// control character, "~" pauses, everything else is sent as it is.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "comm/dispatcher.h"

namespace pellix {

struct CommandStep {
    bool Pause = false;   // a "~"
    uint8_t Byte = 0;
};

std::vector<CommandStep> ExpandCommandString(const std::string& text);

// Waits `ticks` ticks; `yield` lets the calling thread's messages run meanwhile.
using ModemDelayFn = std::function<void(int32_t ticks, bool yield)>;

// Sends `text` through PutChar: each "~" waits tildeDelay ticks, and between
// characters (not after a "~") charDelay ticks pass when nonzero. 0, or the
// error of the first PutChar that failed.
int SendCommandString(PortHandle port, const std::string& text, int32_t tildeDelay, int32_t charDelay,
                      const ModemDelayFn& delay);

}  // namespace pellix
