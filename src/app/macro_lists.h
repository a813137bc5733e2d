// The macro bar's two lists (captions and commands, 51 entries each, entry
// page * 10 + n for button n of a page; entry 0 unused), their files and the
// "^" translation of a macro text. Qt-free.
#pragma once
#include <array>
#include <string>
#include <string_view>

namespace pellix {

constexpr int kMacroButtons = 10;
constexpr int kMacroEntries = 51;
constexpr char kMacroCaptionFile[] = "MacCaps.Dat";
constexpr char kMacroCommandFile[] = "MacCmds.Dat";

using TMacroList = std::array<std::string, kMacroEntries>;

enum class TMacroLoad { Loaded, Missing, Corrupted };

// Loads `path` into `list`: a file of exactly 51 lines (CR LF, or LF) is
// taken; a missing one gives empty entries; any other line count is
// corrupted: the file is deleted and the entries emptied.
TMacroLoad LoadMacroList(const std::string& path, TMacroList& list);
// 51 lines, each ended by CR LF. False when the file cannot be written.
bool SaveMacroList(const std::string& path, const TMacroList& list);

// "^" followed by "A".."_" (not as the last character) is that control
// character; everything else stays as it is.
std::string TranslateMacro(std::string_view text);

// The list index of button `n` (1..10) on `page` (0..4).
constexpr int MacroIndex(int page, int n) { return page * kMacroButtons + n; }

}  // namespace pellix
