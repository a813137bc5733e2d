// The main window's settings in "PELLIX66.INI", section "MAIN": read at
// start-up, written at exit. Qt-free; the window and its bars apply them.
#pragma once
#include <array>
#include <optional>
#include <string>
#include <vector>

#include "platform/profile.h"
#include "terminal/buffer.h"
#include "terminal/history.h"

namespace pellix {

constexpr char kSettingsFile[] = "PELLIX66.INI";
constexpr char kSettingsSection[] = "MAIN";
constexpr int kMacroPages = 5;

// What the file may ask of the window; a number outside is not taken.
constexpr int kMaxTerminalRows = 200;           // the page, within the 500-row buffer
constexpr int kMaxTerminalCols = kBufferMaxCols;
constexpr int kMinWindowSide = 100;
constexpr int kMaxWindowSide = 16384;           // beyond any desktop of a few screens
constexpr int kMaxFontSize = 72;                // points
constexpr int kMaxFontHeight = 128;             // pixels
constexpr int kMaxDialRetries = 50;
constexpr int kMaxDialWait = 60;                // seconds
constexpr int kMaxProtocolNumber = 10;          // B+

struct TMainSettings {
    // Defaults are the window's design-time values: a key that is absent or
    // empty leaves them in place.
    std::string FontName = "PellixFont";
    int FontSize = 11;
    int FontHeight = 0;        // 0 = none stored: the size decides
    int ForeColor = 15;
    int BackColor = 0;
    bool FontBold = false;
    bool FontItalic = false;
    std::string FontStyle;     // the face's own style name; empty: by bold and italic
    std::string Palette;       // "Standard" or "VGA"; empty: VGA for ANSI-BBS, else standard
    std::string Cursor = "Block";  // or "Underline"
    bool IgnoreBC = false;
    std::string Upload, Download, ScriptDir;
    int SPanel = 115;          // width of the lamps' pane
    bool Echo = false;
    bool ShowMacs = true;
    bool MacDocked = true;
    int MacroPage = 0;
    bool MapF = true;
    // Page captions as stored; empty when absent (each view has its own default).
    std::array<std::string, kMacroPages> Mac;
    int DefaultQType = 3;
    bool ShowHint = true;
    int TermEmu = 1;
    std::string KeyEmu = "ANSI";
    // Absent: the telephony device keeps 3 tries, the dialer 10; both wait 60 s.
    std::optional<int> Retries, WaitTime;
    bool AddLF = false;
    bool AddCR = false;
    bool Doorway = false;
    bool LogCom = false;
    bool TraceCom = false;
    int Left = 10, Top = 10;
    std::optional<int> Width, Height;  // absent: the window fits the terminal
    int Rows = 24;
    int Cols = 80;
    int Protocol = 7;
    bool AllKeys = false;
    bool Extended = true;
    int HistoryLines = kHistoryDefaultLines;  // lines kept once they leave the terminal's buffer
    // The floating macro window and the transfer window; absent until first saved.
    std::optional<int> MacsLeft, MacsTop, MacsWidth, MacsHeight;
    bool MacOnTop = false;
    std::optional<int> FTransL, FTransT;
    bool AutoZmodem = true;

    // One line per value of the file that was not taken (not a number, or
    // outside its range), saying what was used instead; for the session log.
    std::vector<std::string> Notes;

    // `appDir` ends in "/"; directories that do not exist fall back to it.
    // Never throws on the file's contents: a bad number takes its default.
    void Read(TProfile& reg, const std::string& appDir);
    void Write(TProfile& reg) const;
};

}  // namespace pellix
