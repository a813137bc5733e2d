// Expanding and sending modem command strings.
#include "modem/command_string.h"

#include <cctype>

namespace pellix {

namespace {
// Values of "^" plus a character from '@' (64) to '_' (95) map to control codes 0..31; other
// characters fall outside kControlLimit.
constexpr int kControlBase = 64;   // "^M" = 'M' - 64 = 13
constexpr int kControlLimit = 32;
}  // namespace

std::vector<CommandStep> ExpandCommandString(const std::string& text) {
    std::vector<CommandStep> steps;
    for (size_t i = 0; i < text.size(); ++i) {
        const uint8_t c = static_cast<uint8_t>(text[i]);
        if (c == '~') {
            steps.push_back({true, 0});
            continue;
        }
        // A "^" as the last character, or followed by something outside '@'..'_' such as "^1", is
        // sent as a plain byte, and the next character is handled on its own pass.
        if (c == '^' && i + 1 < text.size()) {
            // toupper makes "^m" the same as "^M".
            const int code = std::toupper(static_cast<unsigned char>(text[i + 1])) - kControlBase;
            if (code >= 0 && code < kControlLimit) {
                steps.push_back({false, static_cast<uint8_t>(code)});
                ++i;
                continue;
            }
        }
        steps.push_back({false, c});
    }
    return steps;
}

int SendCommandString(PortHandle port, const std::string& text, int32_t tildeDelay, int32_t charDelay,
                      const ModemDelayFn& delay) {
    const std::vector<CommandStep> steps = ExpandCommandString(text);
    for (size_t i = 0; i < steps.size(); ++i) {
        if (steps[i].Pause) {
            delay(tildeDelay, true);
            continue;
        }
        const int r = PutChar(port, steps[i].Byte);
        if (r < 0) return r;
        // No pause follows the last byte, so "AT^M" with charDelay 2 waits twice (after 'A' and
        // 'T'), not three times.
        if (charDelay > 0 && i + 1 < steps.size()) delay(charDelay, true);
    }
    return 0;
}

}  // namespace pellix
