// Text from outside made safe to show.
#include "platform/shown_text.h"

namespace pellix {

std::string ShownText(const std::string& text) {
    static const char kHex[] = "0123456789ABCDEF";
    auto escape = [](std::string& out, unsigned char u) {
        out += "\\x";
        out += kHex[u >> 4];
        out += kHex[u & 15];
    };
    auto byteAt = [&](size_t k) { return k < text.size() ? static_cast<unsigned char>(text[k]) : 0; };
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const unsigned char u = byteAt(i);
        if (u < 0x20 || u == 0x7F) {
            escape(out, u);
            continue;
        }
        if (u < 0x80) {
            out += text[i];
            continue;
        }
        // A whole UTF-8 sequence passes, except the C1 controls (U+0080..U+009F),
        // which act on some terminals.
        const size_t len = u >= 0xC2 && u <= 0xDF ? 2 : u >= 0xE0 && u <= 0xEF ? 3 : u >= 0xF0 && u <= 0xF4 ? 4 : 0;
        size_t k = 1;
        while (len && k < len && (byteAt(i + k) & 0xC0) == 0x80) ++k;
        if (len && k == len) {
            if (u == 0xC2 && byteAt(i + 1) <= 0x9F) {
                escape(out, u);
                escape(out, byteAt(i + 1));
            } else {
                out.append(text, i, len);
            }
            i += len - 1;
        } else if (u <= 0x9F) {
            // A stray byte in the C1 range is CSI, OSC and the like on an 8-bit terminal.
            escape(out, u);
        } else {
            out += text[i];
        }
    }
    return out;
}

}  // namespace pellix
