// The main window's settings in "PELLIX66.INI", section "MAIN": read at
// start-up, written at exit. Qt-free; the window applies them.
#pragma once
#include <string>

#include "platform/profile.h"

namespace pellix {

constexpr char kSettingsFile[] = "PELLIX66.INI";
constexpr char kSettingsSection[] = "MAIN";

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
    bool Echo = false;
    bool ShowHint = true;
    int TermEmu = 1;
    std::string KeyEmu = "ANSI";
    bool AddLF = false;
    bool AddCR = false;
    bool Doorway = false;
    int Left = 10, Top = 10, Width = 652, Height = 476;
    int Rows = 24;
    int Cols = 80;
    bool AllKeys = false;
    bool Extended = true;

    // `appDir` ends in "/"; directories that do not exist fall back to it.
    void Read(TProfile& reg, const std::string& appDir);
    void Write(TProfile& reg) const;
};

}  // namespace pellix
