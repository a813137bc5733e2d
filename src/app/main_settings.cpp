/*
 * Reads the main window's settings from a TProfile and writes them back. Read starts from a
 * default TMainSettings and then takes each key that is present: booleans and strings as stored,
 * directories only when they exist on disk, and numbers through TNumbers. TNumbers checks each
 * number against its range and adds a readable line to Notes whenever it replaces a value. Write
 * stores every setting again, skipping optional numbers that hold nothing.
 */
#include "app/main_settings.h"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>

#include "platform/shown_text.h"

namespace pellix {

namespace {

// True only when stat succeeds and the path names a directory; a missing path or a plain file
// gives false.
bool IsDirectory(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A key that is absent or empty leaves `v` as it is.
void Read(TProfile& reg, const char* key, bool& v) {
    if (reg.ValueExists(key)) v = reg.ReadBoolean(key);
}
void Read(TProfile& reg, const char* key, std::string& v) {
    if (reg.ValueExists(key)) v = reg.ReadString(key);
}
// An empty optional writes nothing, so the key keeps whatever the file already holds, or stays
// absent.
void Write(TProfile& reg, const char* key, const std::optional<int>& v) {
    if (v) reg.WriteInteger(key, *v);
}

// The stored path is used, or the fallback when the key is absent; if that is not an existing
// directory, the application directory is used instead. For example, with no "Upload" key and no
// appDir + "Upload" folder, Upload becomes appDir itself.
std::string ReadDirectory(TProfile& reg, const char* key, const std::string& fallback, const std::string& appDir) {
    std::string dir = reg.ValueExists(key) ? reg.ReadString(key) : fallback;
    return IsDirectory(dir) ? dir : appDir;
}

// The whole text as a decimal number; nothing for anything else (words,
// trailing junk, a number beyond int).
std::optional<int> Decimal(const std::string& text) {
    const char* b = text.data();
    const char* e = b + text.size();
    // from_chars takes a minus sign but not a plus, so a leading plus is skipped here: "+12" gives
    // 12, while a lone "+" leaves b == e and gives nothing.
    if (b != e && *b == '+') ++b;
    int v = 0;
    auto [end, ec] = std::from_chars(b, e, v);
    // b == e rejects empty text; ec catches non-digits and values beyond int; end != e rejects
    // trailing text such as "12px".
    if (b == e || ec != std::errc() || end != e) return std::nullopt;
    return v;
}

// The numbers of the file, each held to its range: a value that is not a
// number, or lies outside, is replaced and noted; absent or empty keys leave
// the default (the value already there) without a note.
class TNumbers {
public:
    // Only references are kept, so the profile and the notes vector must outlive this object.
    TNumbers(TProfile& reg, std::vector<std::string>& notes) : Reg_(reg), Notes_(notes) {}

    // Outside lo..hi: the default.
    void Get(const char* key, int& v, int lo, int hi) {
        if (!Present(key)) return;
        // On failure v is left untouched, so the note names the value kept, which is the default.
        if (const auto n = Decimal(Text_); n && *n >= lo && *n <= hi) v = *n;
        else Note(key, lo, hi, std::to_string(v));
    }
    void Get(const char* key, std::optional<int>& v, int lo, int hi) {
        if (!Present(key)) return;
        // When the optional is empty and the text is refused, it stays empty and the note says
        // "the default".
        if (const auto n = Decimal(Text_); n && *n >= lo && *n <= hi) v = *n;
        else Note(key, lo, hi, v ? std::to_string(*v) : "the default");
    }
    // Outside lo..hi: the nearer limit (a number too big still means "many").
    void Clamped(const char* key, int& v, int lo, int hi) {
        if (!Present(key)) return;
        const auto n = Decimal(Text_);
        // A number outside the range is pulled to the nearer limit, e.g. "-5" with lo 0 becomes 0.
        // Text that is not a number leaves v as it was.
        if (n) v = std::clamp(*n, lo, hi);
        // A note is added when the text is not a number, or when clamping changed it; an in-range
        // number passes silently.
        if (!n || v != *n) Note(key, lo, hi, std::to_string(v));
    }

private:
    bool Present(const char* key) {
        if (!Reg_.ValueExists(key)) return false;
        // The raw text of the key just found is kept in Text_, which Line quotes, so each Note
        // belongs to the key of the last Present call.
        Text_ = Reg_.Value();
        return true;
    }
    void Note(const char* key, int lo, int hi, const std::string& used) { Notes_.push_back(Line(key, lo, hi, used)); }
    std::string Line(const char* key, int lo, int hi, const std::string& used) const {
        return std::string(kSettingsFile) + ": \"" + key + "=" + ShownText(Text_) + "\" is not a number from " +
               std::to_string(lo) + " to " + std::to_string(hi) + "; " + used + " is used";
    }

    TProfile& Reg_;
    std::vector<std::string>& Notes_;
    std::string Text_;
};

}  // namespace

void TMainSettings::Read(TProfile& reg, const std::string& appDir) {
    *this = TMainSettings{};
    TNumbers n(reg, Notes);
    // The pellix:: qualifier picks the free helpers above rather than this member Read.
    pellix::Read(reg, "TFontName", FontName);
    n.Get("TFontSize", FontSize, 1, kMaxFontSize);
    n.Get("TFontHeight", FontHeight, -kMaxFontHeight, kMaxFontHeight);
    n.Get("TFontColor", ForeColor, 0, 15);
    n.Get("BColor", BackColor, 0, 15);
    pellix::Read(reg, "TFontBold", FontBold);
    pellix::Read(reg, "TFontItalic", FontItalic);
    pellix::Read(reg, "TFontStyle", FontStyle);
    pellix::Read(reg, "Palette", Palette);
    pellix::Read(reg, "Cursor", Cursor);
    pellix::Read(reg, "IgnoreBC", IgnoreBC);
    Upload = ReadDirectory(reg, "Upload", appDir + "Upload", appDir);
    Download = ReadDirectory(reg, "Download", appDir + "Download", appDir);
    ScriptDir = ReadDirectory(reg, "ScriptDir", appDir + "Scripts", appDir);
    n.Get("SPanel", SPanel, 0, kMaxWindowSide);
    pellix::Read(reg, "Echo", Echo);
    pellix::Read(reg, "ShowMacs", ShowMacs);
    pellix::Read(reg, "MacDocked", MacDocked);
    n.Get("MacroPage", MacroPage, 0, kMacroPages - 1);
    pellix::Read(reg, "MapF", MapF);
    // One string per macro page, under the keys "Mac0", "Mac1" and so on, up to kMacroPages - 1.
    for (int i = 0; i < kMacroPages; ++i) pellix::Read(reg, ("Mac" + std::to_string(i)).c_str(), Mac[i]);
    n.Get("DefaultQType", DefaultQType, 3, 4);   // serial or TCP/IP, by the device layer's numbers
    pellix::Read(reg, "ShowHint", ShowHint);
    n.Get("TermEmu", TermEmu, 1, 4);
    pellix::Read(reg, "KeyEmu", KeyEmu);
    n.Get("Retries", Retries, 1, kMaxDialRetries);
    n.Get("WaitTime", WaitTime, 1, kMaxDialWait);
    pellix::Read(reg, "Addlf", AddLF);
    pellix::Read(reg, "AddCR", AddCR);
    pellix::Read(reg, "Doorway", Doorway);
    pellix::Read(reg, "LogCom", LogCom);
    pellix::Read(reg, "TraceCom", TraceCom);
    n.Get("MainformL", Left, -kMaxWindowSide, kMaxWindowSide);
    n.Get("MainformT", Top, -kMaxWindowSide, kMaxWindowSide);
    n.Get("MainformW", Width, kMinWindowSide, kMaxWindowSide);
    n.Get("MainformH", Height, kMinWindowSide, kMaxWindowSide);
    n.Get("Rows", Rows, 1, kMaxTerminalRows);
    n.Get("Cols", Cols, 1, kMaxTerminalCols);
    // History lines are clamped rather than refused, so an oversized count still means as many
    // lines as allowed.
    n.Clamped("HistoryLines", HistoryLines, 0, kHistoryMaxLines);
    n.Get("Protocol", Protocol, 0, kMaxProtocolNumber);
    pellix::Read(reg, "AllKeys", AllKeys);
    pellix::Read(reg, "Extended", Extended);
    n.Get("MacsLeft", MacsLeft, -kMaxWindowSide, kMaxWindowSide);
    n.Get("MacsTop", MacsTop, -kMaxWindowSide, kMaxWindowSide);
    n.Get("MacsWidth", MacsWidth, 1, kMaxWindowSide);
    n.Get("MacsHeight", MacsHeight, 1, kMaxWindowSide);
    pellix::Read(reg, "MacOnTop", MacOnTop);
    n.Get("FTransL", FTransL, -kMaxWindowSide, kMaxWindowSide);
    n.Get("FTransT", FTransT, -kMaxWindowSide, kMaxWindowSide);
    pellix::Read(reg, "AutoZmodem", AutoZmodem);
}

void TMainSettings::Write(TProfile& reg) const {
    reg.WriteString("TFontName", FontName);
    // Numbers are written as held; Read checks their ranges again on the next start.
    reg.WriteInteger("TFontSize", FontSize);
    // None stored stays none; a value already in the file is replaced, so one not taken goes.
    if (FontHeight != 0 || reg.ValueExists("TFontHeight")) reg.WriteInteger("TFontHeight", FontHeight);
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
    // Empty retry and wait settings are written as 3 and 60 rather than skipped, unlike the window
    // and macro-bar geometry below.
    reg.WriteInteger("Retries", Retries.value_or(3));
    reg.WriteInteger("WaitTime", WaitTime.value_or(60));
    reg.WriteBoolean("Addlf", AddLF);
    reg.WriteBoolean("AddCR", AddCR);
    reg.WriteBoolean("Doorway", Doorway);
    reg.WriteBoolean("LogCom", LogCom);
    reg.WriteBoolean("TraceCom", TraceCom);
    reg.WriteInteger("MainformL", Left);
    reg.WriteInteger("MainformT", Top);
    // Width and height are written only when set, so an unset size leaves the file's entry as it
    // is.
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
