#include "app/main_settings.h"

#include <sys/stat.h>

namespace pellix {

namespace {

bool IsDirectory(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void ReadInt(TProfile& reg, const char* key, int& v) {
    if (reg.ValueExists(key)) v = reg.ReadInteger(key);
}
void ReadBool(TProfile& reg, const char* key, bool& v) {
    if (reg.ValueExists(key)) v = reg.ReadBoolean(key);
}
int ColorIndex(int v) { return v & 15; }

std::string ReadDirectory(TProfile& reg, const char* key, const std::string& fallback, const std::string& appDir) {
    std::string dir = reg.ValueExists(key) ? reg.ReadString(key) : fallback;
    return IsDirectory(dir) ? dir : appDir;
}

}  // namespace

void TMainSettings::Read(TProfile& reg, const std::string& appDir) {
    FontName = reg.ValueExists("TFontName") ? reg.ReadString("TFontName") : "PellixFont";
    FontSize = reg.ValueExists("TFontSize") ? reg.ReadInteger("TFontSize") : 11;
    ReadInt(reg, "TFontHeight", FontHeight);
    ForeColor = reg.ValueExists("TFontColor") ? ColorIndex(reg.ReadInteger("TFontColor")) : 15;
    BackColor = reg.ValueExists("BColor") ? ColorIndex(reg.ReadInteger("BColor")) : 0;
    FontBold = reg.ValueExists("TFontBold") && reg.ReadBoolean("TFontBold");
    FontItalic = reg.ValueExists("TFontItalic") && reg.ReadBoolean("TFontItalic");
    FontStyle = reg.ValueExists("TFontStyle") ? reg.ReadString("TFontStyle") : "";
    Palette = reg.ValueExists("Palette") ? reg.ReadString("Palette") : "";
    Cursor = reg.ValueExists("Cursor") ? reg.ReadString("Cursor") : "Block";
    ReadBool(reg, "IgnoreBC", IgnoreBC);
    Upload = ReadDirectory(reg, "Upload", appDir + "Upload", appDir);
    Download = ReadDirectory(reg, "Download", appDir + "Download", appDir);
    ScriptDir = ReadDirectory(reg, "ScriptDir", appDir + "Scripts", appDir);
    ReadBool(reg, "Echo", Echo);
    ShowHint = !reg.ValueExists("ShowHint") || reg.ReadBoolean("ShowHint");
    TermEmu = reg.ValueExists("TermEmu") ? reg.ReadInteger("TermEmu") : 1;
    if (TermEmu < 1 || TermEmu > 4) TermEmu = 1;
    KeyEmu = reg.ValueExists("KeyEmu") ? reg.ReadString("KeyEmu") : "ANSI";
    ReadBool(reg, "Addlf", AddLF);
    ReadBool(reg, "AddCR", AddCR);
    ReadBool(reg, "Doorway", Doorway);
    Left = reg.ValueExists("MainformL") ? reg.ReadInteger("MainformL") : 10;
    Top = reg.ValueExists("MainformT") ? reg.ReadInteger("MainformT") : 10;
    ReadInt(reg, "MainformW", Width);
    ReadInt(reg, "MainformH", Height);
    Rows = reg.ValueExists("Rows") ? reg.ReadInteger("Rows") : 24;
    if (Rows <= 0) Rows = 24;
    Cols = reg.ValueExists("Cols") ? reg.ReadInteger("Cols") : 80;
    if (Cols <= 0) Cols = 80;
    ReadBool(reg, "AllKeys", AllKeys);
    Extended = !reg.ValueExists("Extended") || reg.ReadBoolean("Extended");
}

void TMainSettings::Write(TProfile& reg) const {
    reg.WriteString("TFontName", FontName);
    reg.WriteInteger("TFontSize", FontSize);
    if (FontHeight > 0) reg.WriteInteger("TFontHeight", FontHeight);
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
    reg.WriteBoolean("Echo", Echo);
    reg.WriteBoolean("ShowHint", ShowHint);
    reg.WriteInteger("TermEmu", TermEmu);
    reg.WriteString("KeyEmu", KeyEmu);
    reg.WriteBoolean("Addlf", AddLF);
    reg.WriteBoolean("AddCR", AddCR);
    reg.WriteBoolean("Doorway", Doorway);
    reg.WriteInteger("MainformL", Left);
    reg.WriteInteger("MainformT", Top);
    reg.WriteInteger("MainformW", Width);
    reg.WriteInteger("MainformH", Height);
    reg.WriteInteger("Rows", Rows);
    reg.WriteInteger("Cols", Cols);
    reg.WriteBoolean("AllKeys", AllKeys);
    reg.WriteBoolean("Extended", Extended);
}

}  // namespace pellix
