/*
 * Reads and writes the macro bar's caption and command lists as line files, and expands "^"
 * control-key notation in a macro's text before it is sent. A list holds a fixed number of
 * entries, one per line. A load either fills every entry or leaves them all empty. A save always
 * writes every entry, so a saved file loads back with the same line count.
 */
#include "app/macro_lists.h"

#include <cstdio>
#include <fstream>
#include <sstream>
#include <vector>

namespace pellix {

// Empties every entry before anything else, so a missing or rejected file leaves blank entries.
// Splitting on LF keeps a last line that has no LF and adds no empty line after a final LF. For
// example, "a\r\nb\r\n" gives "a" and "b". An empty file gives no lines, so it counts as corrupted
// and is deleted. The stream is closed before the file is removed.
TMacroLoad LoadMacroList(const std::string& path, TMacroList& list) {
    list.fill({});
    std::ifstream in(path, std::ios::binary);
    if (!in) return TMacroLoad::Missing;
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string text = ss.str();
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        const bool last = end == std::string::npos;
        if (last) end = text.size();
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(std::move(line));
        start = end + 1;
    }
    if (lines.size() != kMacroEntries) {
        in.close();
        std::remove(path.c_str());
        return TMacroLoad::Corrupted;
    }
    for (int i = 0; i < kMacroEntries; ++i) list[i] = std::move(lines[i]);
    return TMacroLoad::Loaded;
}

bool SaveMacroList(const std::string& path, const TMacroList& list) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    for (const std::string& entry : list) out << entry << "\r\n";
    // The flushed stream's state reports whether every entry was written.
    return static_cast<bool>(out.flush());
}

// Works in ASCII, where the control character is the following character minus 64. "^M" gives 77 -
// 64 = 13 and "^[" gives 91 - 64 = 27. "^a", "^1" and a trailing "^" are copied unchanged.
std::string TranslateMacro(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '^' && i + 1 < text.size() && text[i + 1] >= 'A' && text[i + 1] <= '_') {
            out += static_cast<char>(text[i + 1] - 64);
            ++i;
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace pellix
