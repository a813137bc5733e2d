// Text pasted into the terminal, as the bytes typing it would send.
#pragma once
#include <cstddef>
#include <string>

namespace pellix {

constexpr size_t kPasteMax = 4095;   // bytes of one paste
constexpr int kPasteAskLines = 5;    // a longer paste is confirmed first

// Code page 437; every line break (CR LF, LF or CR) as the Enter key's bytes
// `enter`, so a host sees separate lines. At most `max` bytes.
std::string PasteBytes(const std::u32string& text, const std::string& enter, size_t max = kPasteMax);
// The lines a paste holds; a break at its very end starts none.
int PasteLines(const std::u32string& text);

// Marked rows for the clipboard as desktop programs want them: the CR LF the
// buffer ends each row with becomes LF, blanks at row ends go. The last row
// keeps its LF only when `lastRowComplete` (the mark reaches its text's end).
std::string ClipboardRows(const std::string& marked, bool lastRowComplete);

}  // namespace pellix
