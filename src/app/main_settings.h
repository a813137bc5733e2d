// The main window's settings in "PELLIX66.INI", section "MAIN": read at
// start-up, written at exit. Qt-free; the window and its bars apply them.
#pragma once
#include <array>
#include <optional>
#include <string>

#include "platform/profile.h"
#include "terminal/history.h"

namespace pellix {

constexpr char kSettingsFile[] = "PELLIX66.INI";
constexpr char kSettingsSection[] = "MAIN";
constexpr int kMacroPages = 5;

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

    // `appDir` ends in "/"; directories that do not exist fall back to it.
    void Read(TProfile& reg, const std::string& appDir);
    void Write(TProfile& reg) const;
};

}  // namespace pellix
