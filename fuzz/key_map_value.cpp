// Key map values: any bytes parse without harm, and what is saved reads back
// as the same key and modifiers with a prefix of the text.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "terminal/keyboard_emulator.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using pellix::TKeyEmulator;
    std::string_view value(reinterpret_cast<const char*>(data), size);
    pellix::TKeyEmuEntry e = TKeyEmulator::ParseMapping(value);
    if (e.Text.size() > pellix::kKeyEmuTextLen) std::abort();
    std::string saved = TKeyEmulator::FormatMapping(e);
    if (saved.size() > pellix::kKeyMapValueLen) std::abort();
    if (saved.find_first_of("\r\n") != std::string::npos) std::abort();
    pellix::TKeyEmuEntry back = TKeyEmulator::ParseMapping(saved);
    if (back.Key != e.Key || back.Shift != e.Shift || e.Text.rfind(back.Text, 0) != 0) std::abort();
    return 0;
}
