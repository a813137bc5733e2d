#include "app/main_settings.h"

#include <sys/stat.h>

#include <algorithm>

namespace pellix {

namespace {

bool IsDirectory(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A key that is absent or empty leaves `v` as it is.
void Read(TProfile& reg, const char* key, int& v) {
    if (reg.ValueExists(key)) v = reg.ReadInteger(key);
}
void Read(TProfile& reg, const char* key, bool& v) {
    if (reg.ValueExists(key)) v = reg.ReadBoolean(key);
}
void Read(TProfile& reg, const char* key, std::string& v) {
    if (reg.ValueExists(key)) v = reg.ReadString(key);
}
void Read(TProfile& reg, const char* key, std::optional<int>& v) {
    if (reg.ValueExists(key)) v = reg.ReadInteger(key);
}
void Write(TProfile& reg, const char* key, const std::optional<int>& v) {
    if (v) reg.WriteInteger(key, *v);
}

std::string ReadDirectory(TProfile& reg, const char* key, const std::string& fallback, const std::string& appDir) {
    std::string dir = reg.ValueExists(key) ? reg.ReadString(key) : fallback;
    return IsDirectory(dir) ? dir : appDir;
}

int InRange(int v, int lo, int hi, int def) { return v < lo || v > hi ? def : v; }

}  // namespace

void TMainSettings::Read(TProfile& reg, const std::string& appDir) {
    *this = TMainSettings{};
    pellix::Read(reg, "TFontName", FontName);
    pellix::Read(reg, "TFontSize", FontSize);
    pellix::Read(reg, "TFontHeight", FontHeight);
    pellix::Read(reg, "TFontColor", ForeColor);
    ForeColor &= 15;
    pellix::Read(reg, "BColor", BackColor);
    BackColor &= 15;
    pellix::Read(reg, "TFontBold", FontBold);
    pellix::Read(reg, "TFontItalic", FontItalic);
    pellix::Read(reg, "TFontStyle", FontStyle);
    pellix::Read(reg, "Palette", Palette);
    pellix::Read(reg, "Cursor", Cursor);
    pellix::Read(reg, "IgnoreBC", IgnoreBC);
    Upload = ReadDirectory(reg, "Upload", appDir + "Upload", appDir);
    Download = ReadDirectory(reg, "Download", appDir + "Download", appDir);
    ScriptDir = ReadDirectory(reg, "ScriptDir", appDir + "Scripts", appDir);
    pellix::Read(reg, "SPanel", SPanel);
    pellix::Read(reg, "Echo", Echo);
    pellix::Read(reg, "ShowMacs", ShowMacs);
    pellix::Read(reg, "MacDocked", MacDocked);
    pellix::Read(reg, "MacroPage", MacroPage);
    MacroPage = InRange(MacroPage, 0, kMacroPages - 1, 0);
    pellix::Read(reg, "MapF", MapF);
    for (int i = 0; i < kMacroPages; ++i) pellix::Read(reg, ("Mac" + std::to_string(i)).c_str(), Mac[i]);
    pellix::Read(reg, "DefaultQType", DefaultQType);
    pellix::Read(reg, "ShowHint", ShowHint);
    pellix::Read(reg, "TermEmu", TermEmu);
    TermEmu = InRange(TermEmu, 1, 4, 1);
    pellix::Read(reg, "KeyEmu", KeyEmu);
    pellix::Read(reg, "Retries", Retries);
    pellix::Read(reg, "WaitTime", WaitTime);
    pellix::Read(reg, "Addlf", AddLF);
    pellix::Read(reg, "AddCR", AddCR);
    pellix::Read(reg, "Doorway", Doorway);
    pellix::Read(reg, "LogCom", LogCom);
    pellix::Read(reg, "TraceCom", TraceCom);
    pellix::Read(reg, "MainformL", Left);
    pellix::Read(reg, "MainformT", Top);
    pellix::Read(reg, "MainformW", Width);
    pellix::Read(reg, "MainformH", Height);
    pellix::Read(reg, "Rows", Rows);
    if (Rows <= 0) Rows = 24;
    pellix::Read(reg, "Cols", Cols);
    if (Cols <= 0) Cols = 80;
    pellix::Read(reg, "HistoryLines", HistoryLines);
    HistoryLines = std::clamp(HistoryLines, 0, kHistoryMaxLines);
    pellix::Read(reg, "Protocol", Protocol);
    pellix::Read(reg, "AllKeys", AllKeys);
    pellix::Read(reg, "Extended", Extended);
    pellix::Read(reg, "MacsLeft", MacsLeft);
    pellix::Read(reg, "MacsTop", MacsTop);
    pellix::Read(reg, "MacsWidth", MacsWidth);
    pellix::Read(reg, "MacsHeight", MacsHeight);
    pellix::Read(reg, "MacOnTop", MacOnTop);
    pellix::Read(reg, "FTransL", FTransL);
    pellix::Read(reg, "FTransT", FTransT);
    pellix::Read(reg, "AutoZmodem", AutoZmodem);
}

void TMainSettings::Write(TProfile& reg) const {
    reg.WriteString("TFontName", FontName);
    reg.WriteInteger("TFontSize", FontSize);
    if (FontHeight != 0) reg.WriteInteger("TFontHeight", FontHeight);
    reg.WriteInteger("TFontColor", ForeColor);
    reg.WriteInteger("BColor", BackColor);
    reg.WriteBoolean("TFontBold", FontBold);
    reg.WriteBoolean("TFontItalic", FontItalic);
    reg.WriteString("TFontStyle", FontStyle);
    reg.WriteString("Palette", Palette);
    reg.WriteString("Cursor", Cursor);
    reg.WriteBoolean("IgnoreBC", IgnoreBC);
    reg.WriteString("Upload", Upload);
    reg.WriteString("Download", Download);
    reg.WriteString("ScriptDir", ScriptDir);
    reg.WriteInteger("SPanel", SPanel);
    reg.WriteBoolean("Echo", Echo);
    reg.WriteBoolean("ShowMacs", ShowMacs);
    reg.WriteBoolean("MacDocked", MacDocked);
    reg.WriteInteger("MacroPage", MacroPage);
    reg.WriteBoolean("MapF", MapF);
    for (int i = 0; i < kMacroPages; ++i) reg.WriteString("Mac" + std::to_string(i), Mac[i]);
    reg.WriteInteger("DefaultQType", DefaultQType);
    reg.WriteBoolean("ShowHint", ShowHint);
    reg.WriteInteger("TermEmu", TermEmu);
    reg.WriteString("KeyEmu", KeyEmu);
    reg.WriteInteger("Retries", Retries.value_or(3));
    reg.WriteInteger("WaitTime", WaitTime.value_or(60));
    reg.WriteBoolean("Addlf", AddLF);
    reg.WriteBoolean("AddCR", AddCR);
    reg.WriteBoolean("Doorway", Doorway);
    reg.WriteBoolean("LogCom", LogCom);
    reg.WriteBoolean("TraceCom", TraceCom);
    reg.WriteInteger("MainformL", Left);
    reg.WriteInteger("MainformT", Top);
    pellix::Write(reg, "MainformW", Width);
    pellix::Write(reg, "MainformH", Height);
    reg.WriteInteger("Rows", Rows);
    reg.WriteInteger("Cols", Cols);
    reg.WriteInteger("Protocol", Protocol);
    reg.WriteBoolean("AllKeys", AllKeys);
    reg.WriteBoolean("Extended", Extended);
    reg.WriteInteger("HistoryLines", HistoryLines);
    pellix::Write(reg, "MacsLeft", MacsLeft);
    pellix::Write(reg, "MacsTop", MacsTop);
    pellix::Write(reg, "MacsWidth", MacsWidth);
    pellix::Write(reg, "MacsHeight", MacsHeight);
    reg.WriteBoolean("MacOnTop", MacOnTop);
    pellix::Write(reg, "FTransL", FTransL);
    pellix::Write(reg, "FTransT", FTransT);
    reg.WriteBoolean("AutoZmodem", AutoZmodem);
}

}  // namespace pellix
