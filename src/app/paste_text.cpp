/*
 * Turns Unicode text into the bytes a paste types, counts the lines a paste holds, and reshapes
 * marked buffer rows for the clipboard. PasteBytes and PasteLines read breaks alike: CR LF, a lone
 * CR and a lone LF each count as one.
 */
#include "app/paste_text.h"

#include "app/key_translate.h"

namespace pellix {

std::string PasteBytes(const std::u32string& text, const std::string& enter, size_t max) {
    std::string out;
    for (size_t i = 0; i < text.size() && out.size() < max; ++i) {
        const char32_t ch = text[i];
        if (ch == U'\r' || ch == U'\n') {
            // CR followed by LF is one break, and skipping the LF keeps it from sending Enter
            // twice.
            if (ch == U'\r' && i + 1 < text.size() && text[i + 1] == U'\n') ++i;
            out += enter;
        } else {
            out += CharToCp437(ch);
        }
    }
    // The size is checked only before each step, so a multi-byte Enter can overshoot. With max 4,
    // enter "\r\n" and text "abc\n", out becomes "abc\r\n" and is cut to "abc\r".
    if (out.size() > max) out.resize(max);
    return out;
}

int PasteLines(const std::u32string& text) {
    int lines = 0;
    bool open = false;  // a line has started and not ended
    for (size_t i = 0; i < text.size(); ++i) {
        const char32_t ch = text[i];
        if (ch == U'\r' || ch == U'\n') {
            if (ch == U'\r' && i + 1 < text.size() && text[i + 1] == U'\n') ++i;
            ++lines;
            open = false;
        } else {
            open = true;
        }
    }
    // "a\r\nb" counts one break plus the open "b", giving 2; "a\n" gives 1.
    return lines + (open ? 1 : 0);
}

std::string ClipboardRows(const std::string& marked, bool lastRowComplete) {
    std::string out;
    size_t start = 0;
    while (start < marked.size()) {
        size_t end = marked.find("\r\n", start);
        // A row is last when no CR LF follows it or its CR LF ends the text: in "ab\r\ncd\r\n",
        // "ab" is not last and "cd" is.
        const bool last = end == std::string::npos || end + 2 >= marked.size();
        if (end == std::string::npos) end = marked.size();
        std::string row = marked.substr(start, end - start);
        // Blanks and NUL bytes both count as trailing fill and are cut.
        const size_t keep = row.find_last_not_of(std::string(" \0", 2));
        row.resize(keep == std::string::npos ? 0 : keep + 1);
        out += row;
        if (!last || lastRowComplete) out += '\n';
        start = end + 2;
    }
    return out;
}

}  // namespace pellix
