// Keyboard emulation engine and the TPxKeyboardEmulator component.
#include "terminal/keyboard_emulator.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <strings.h>

#include "comm/error_codes.h"
#include "comm/exceptions.h"
#include "modem/ini_database.h"
#include "platform/paths.h"

namespace pellix {

namespace {

// Field 0 of every record is the keyboard type's name. Entry i is stored in field i + 1.
constexpr char kTypeField[] = "EMULATOR";

// The lengths are compared first, so strncasecmp sees two strings of equal length.
bool EqualsNoCase(const std::string& a, const std::string& b) {
    return a.size() == b.size() && strncasecmp(a.c_str(), b.c_str(), a.size()) == 0;
}

// A decimal field of a mapping; anything else is 0.
uint16_t ParseNumber(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    // Blanks and tabs at both ends are allowed. Any other text, a sign, or a value above 65535
    // gives 0. For example, " 38 " gives 38, while "38x" and "70000" both give 0.
    unsigned v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size() || v > 0xFFFF) return 0;
    return static_cast<uint16_t>(v);
}

// Zero-fills the field and copies at most Size - 1 bytes, so a terminating zero always remains.
void PutString(const IniDatabase& db, std::vector<uint8_t>& rec, size_t field, const std::string& s) {
    size_t size = static_cast<size_t>(db.Fields[field].Size);
    uint8_t* p = rec.data() + IniFieldOffset(db, field);
    std::memset(p, 0, size);
    std::memcpy(p, s.data(), std::min(s.size(), size - 1));
}

// Stops at the first zero byte, or after Size - 1 bytes.
std::string GetString(const IniDatabase& db, const std::vector<uint8_t>& rec, size_t field) {
    const char* p = reinterpret_cast<const char*>(rec.data() + IniFieldOffset(db, field));
    return std::string(p, strnlen(p, static_cast<size_t>(db.Fields[field].Size - 1)));
}

}  // namespace

// ---- Engine ---------------------------------------------------------------

TKeyEmulator::TKeyEmulator() = default;
TKeyEmulator::~TKeyEmulator() { Close(); }

// The schema has to be complete before iPrepareIniDatabase: the type field first, then Key1 to
// Key100. Any earlier file is closed first, so a failure leaves nothing open.
int TKeyEmulator::Open(const std::string& fileName) {
    Close();
    std::unique_ptr<IniDatabase> db;
    int rc = iCreateIniDatabase(db, fileName);
    if (rc < 0) return rc;
    rc = iAddIniDBStringField(*db, kTypeField, static_cast<int>(kKeyEmuTypeLen), true);
    for (int i = 1; rc >= 0 && i <= kKeyEmuEntries; ++i)
        rc = iAddIniDBStringField(*db, "Key" + std::to_string(i), static_cast<int>(kKeyMapValueLen), false);
    if (rc >= 0) rc = iPrepareIniDatabase(*db, nullptr);
    if (rc < 0) return rc;  // db goes with everything it holds
    Db_ = std::move(db);
    return ecOK;
}

void TKeyEmulator::Close() {
    iDestroyIniDatabase(Db_);
    Type_.clear();
    Entries_ = {};
    Raw_ = {};
    Modified_ = false;
}

std::vector<std::string> TKeyEmulator::TypeNames() const {
    std::vector<std::string> names;
    if (Db_ && iGetIniRecordCount(*Db_) > 0) iGetIniIndexValues(*Db_, names);
    return names;
}

int TKeyEmulator::TypeCount() const { return Db_ ? iGetIniRecordCount(*Db_) : 0; }

// Only the name is stored, cut to 30 characters. Whether that type exists is found out by Load.
int TKeyEmulator::SelectType(const std::string& name) {
    if (!Db_) return ecDatabaseNotPrepared;
    Type_ = name.substr(0, kKeyEmuTypeLen);
    return ecOK;
}

// Entries are replaced only after the record is read, so a failed read leaves the loaded type
// intact.
int TKeyEmulator::Load() {
    if (!Db_) return ecDatabaseNotPrepared;
    std::vector<uint8_t> rec(static_cast<size_t>(Db_->RecordSize));
    int rc = iGetIniRecord(*Db_, Type_, rec.data());
    if (rc < 0) return rc;
    for (int i = 0; i < kKeyEmuEntries; ++i) {
        std::string value = GetString(*Db_, rec, static_cast<size_t>(i) + 1);
        Entries_[i] = ParseMapping(value);
        // A value that parses to no text is kept verbatim, so that Save writes it back unchanged.
        Raw_[i] = Entries_[i].Text.empty() ? value : std::string();
    }
    Modified_ = false;
    return ecOK;
}

// Free entries write their raw text, which is empty for entries cleared or stored since the load.
int TKeyEmulator::Save() {
    if (!Db_) return ecDatabaseNotPrepared;
    std::vector<uint8_t> rec(static_cast<size_t>(Db_->RecordSize));
    PutString(*Db_, rec, 0, Type_);
    for (int i = 0; i < kKeyEmuEntries; ++i)
        PutString(*Db_, rec, static_cast<size_t>(i) + 1,
                  Entries_[i].Text.empty() ? Raw_[i] : FormatMapping(Entries_[i]));
    int rc = iUpdateIniRecord(*Db_, Type_, rec.data());
    if (rc >= 0) Modified_ = false;
    return rc;
}

// Every key field of the new record is zero, so loading it gives 100 free entries.
int TKeyEmulator::AddType(const std::string& name) {
    if (!Db_) return ecDatabaseNotPrepared;
    std::vector<uint8_t> rec(static_cast<size_t>(Db_->RecordSize));
    PutString(*Db_, rec, 0, name);
    return iAddIniRecord(*Db_, rec.data());
}

// Weights are added for keys that are up. With none held the result is 2 + 4 + 8 = 14 (kModNone).
// Shift held gives 6, and Ctrl held gives 12.
uint16_t KeyEmuShiftMap(const std::array<uint8_t, 256>& kbdState) {
    auto up = [&](uint16_t key) { return (kbdState[key] & 0x80) == 0; };
    return static_cast<uint16_t>((up(vk::Control) ? 2 : 0) + (up(vk::Menu) ? 4 : 0) + (up(vk::Shift) ? 8 : 0));
}

bool TKeyEmulator::ProcessKey(uint16_t virtualKey, TKeyEmuRecord& rec) const {
    rec.KeyMapped = false;
    rec.Extended = false;
    switch (virtualKey) {
        case vk::Shift: case vk::Control: case vk::Menu: case vk::Capital: case vk::NumLock:
            return false;  // a modifier or lock key alone
        default: break;
    }
    rec.KeyCode = virtualKey;
    rec.ShiftMap = KeyEmuShiftMap(rec.KbdState);
    // Page keys through the arrows (33–40) and F1–F12 count as extended. Insert (45) and Delete
    // (46) do not.
    rec.Extended = (virtualKey >= vk::Prior && virtualKey <= vk::Down) ||
                   (virtualKey >= vk::F1 && virtualKey <= vk::F12);
    if (rec.Extended && !ProcessExtended) return false;
    // Digits and letters are looked up only with ProcessAllKeys. Keys such as Tab, Return, Insert
    // and Delete are always looked up.
    bool plain = (virtualKey >= '0' && virtualKey <= '9') || (virtualKey >= 'A' && virtualKey <= 'Z');
    if (plain && !ProcessAllKeys) return false;
    // Every entry is scanned and the last match wins.
    for (const auto& e : Entries_) {
        if (!e.Text.empty() && e.Key == virtualKey && e.Shift == rec.ShiftMap) {
            rec.KeyMapped = true;
            rec.Value = e.Text;  // a later entry overrides
        }
    }
    return rec.KeyMapped;
}

// Empty text on an existing entry frees it. Empty text with no match succeeds without changing
// anything. Text is cut to 20 characters, and the slot's raw text is dropped.
bool TKeyEmulator::StoreMapping(uint16_t key, uint16_t shift, const std::string& text) {
    auto it = std::find_if(Entries_.begin(), Entries_.end(),
                           [&](const TKeyEmuEntry& e) { return !e.Text.empty() && e.Key == key && e.Shift == shift; });
    if (it == Entries_.end()) {
        if (text.empty()) return true;
        it = std::find_if(Entries_.begin(), Entries_.end(), [](const TKeyEmuEntry& e) { return e.Text.empty(); });
        if (it == Entries_.end()) return false;
    }
    *it = {key, shift, text.substr(0, kKeyEmuTextLen)};
    Raw_[static_cast<size_t>(it - Entries_.begin())].clear();
    Modified_ = true;
    return true;
}

// For example, "38,14," followed by 0x97 '[' and "[A" gives key 38, modifiers 14 and ESC [ A,
// because '[' (91) minus 64 is 27. Without a comma the entry stays free. With only one comma the
// modifiers stay 0. A marker in the last position is kept as it is.
TKeyEmuEntry TKeyEmulator::ParseMapping(std::string_view value) {
    TKeyEmuEntry e;
    size_t c1 = value.find(',');
    if (c1 == std::string_view::npos) return e;
    e.Key = ParseNumber(value.substr(0, c1));
    std::string_view rest = value.substr(c1 + 1);
    size_t c2 = rest.find(',');
    if (c2 != std::string_view::npos) {
        if (c2 >= 1) e.Shift = ParseNumber(rest.substr(0, c2));
        rest.remove_prefix(c2 + 1);
    }
    std::string text;
    for (size_t i = 0; i < rest.size(); ++i) {
        uint8_t b = static_cast<uint8_t>(rest[i]);
        if (b == kKeyMapCtrlMarker && i + 1 < rest.size())
            text += static_cast<char>(static_cast<uint8_t>(rest[++i]) - 64);
        else
            text += rest[i];
    }
    if (text.size() > kKeyEmuTextLen) text.resize(kKeyEmuTextLen);
    e.Text = std::move(text);
    return e;
}

// The 0x97 marker itself becomes 0x97 followed by 0xD7, since adding 64 wraps in a byte;
// ParseMapping subtracts the 64 again. For example, key 38, modifiers 14 and ESC [ A become
// "38,14," plus 0x97 '[' plus "[A", which is 10 characters.
std::string TKeyEmulator::FormatMapping(const TKeyEmuEntry& entry) {
    std::string out = std::to_string(entry.Key) + "," + std::to_string(entry.Shift) + ",";
    for (size_t i = 0; i < entry.Text.size(); ++i) {
        uint8_t b = static_cast<uint8_t>(entry.Text[i]);
        // Control characters would break the line, a final blank would be
        // trimmed and a bare marker would be taken as one: all go as the pair.
        bool escape = b < 32 || b == kKeyMapCtrlMarker || (b == ' ' && i + 1 == entry.Text.size());
        std::string unit = escape ? std::string{char(kKeyMapCtrlMarker), char(uint8_t(b + 64))} : std::string(1, char(b));
        if (out.size() + unit.size() > kKeyMapValueLen) break;  // never split a pair
        out += unit;
    }
    return out.substr(0, kKeyMapValueLen);
}

// ---- Files ------------------------------------------------------------------

std::string KeyMapPath(const std::string& mapFileName) {
    // A name containing '/' is taken as a path and used as it is.
    if (mapFileName.find('/') != std::string::npos) return mapFileName;
    std::string dir = ApplicationDir();
    std::error_code ec;
    // An empty name, or a file whose name matches exactly, needs no directory scan.
    if (mapFileName.empty() || std::filesystem::is_regular_file(dir + mapFileName, ec)) return dir + mapFileName;
    // Any error from the iterator is reported through ec and ends the scan, falling through to the
    // default below.
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
        std::string name = entry.path().filename().string();
        if (EqualsNoCase(name, mapFileName) && entry.is_regular_file(ec)) return dir + name;
    }
    // With no file found, the default name maps to the spelling that WriteDefaultKeyMap creates.
    // Any other name keeps its own spelling.
    return dir + (EqualsNoCase(mapFileName, kKeyMapFileName) ? std::string(kDefaultKeyMapFile) : mapFileName);
}

namespace {

struct DefaultMapping {
    uint16_t Key;
    const char* Text;
};

// Cursor and editing keys, then F1 upwards.
// ANSI: the SCO console's ANSI key codes.
const DefaultMapping kAnsiKeys[] = {
    {vk::Up, "\x1b[A"}, {vk::Down, "\x1b[B"}, {vk::Right, "\x1b[C"}, {vk::Left, "\x1b[D"},
    {vk::Home, "\x1b[H"}, {vk::End, "\x1b[F"}, {vk::Prior, "\x1b[I"}, {vk::Next, "\x1b[G"},
    {vk::Insert, "\x1b[L"}, {vk::Delete, "\x7f"},
    {112, "\x1b[M"}, {113, "\x1b[N"}, {114, "\x1b[O"}, {115, "\x1b[P"}, {116, "\x1b[Q"}, {117, "\x1b[R"},
    {118, "\x1b[S"}, {119, "\x1b[T"}, {120, "\x1b[U"}, {121, "\x1b[V"}, {122, "\x1b[W"}, {123, "\x1b[X"},
};
// VT52: cursor keys and the PF keys of the VT52 keypad. It has no editing
// keys; ours use the ANSI letters after a bare ESC.
const DefaultMapping kVt52Keys[] = {
    {vk::Up, "\x1b" "A"}, {vk::Down, "\x1b" "B"}, {vk::Right, "\x1b" "C"}, {vk::Left, "\x1b" "D"},
    {vk::Home, "\x1b" "H"}, {vk::End, "\x1b" "F"}, {vk::Prior, "\x1b" "I"}, {vk::Next, "\x1b" "G"},
    {vk::Insert, "\x1b" "L"}, {vk::Delete, "\x7f"},
    {112, "\x1b" "P"}, {113, "\x1b" "Q"}, {114, "\x1b" "R"}, {115, "\x1b" "S"},
};
// VT100: cursor keys in cursor-key mode, PF1-PF4 on F1-F4; the editing keys
// and F5-F12 as the VT220 keyboard sends them.
const DefaultMapping kVt100Keys[] = {
    {vk::Up, "\x1b[A"}, {vk::Down, "\x1b[B"}, {vk::Right, "\x1b[C"}, {vk::Left, "\x1b[D"},
    {vk::Home, "\x1b[1~"}, {vk::End, "\x1b[4~"}, {vk::Prior, "\x1b[5~"}, {vk::Next, "\x1b[6~"},
    {vk::Insert, "\x1b[2~"}, {vk::Delete, "\x1b[3~"},
    {112, "\x1bOP"}, {113, "\x1bOQ"}, {114, "\x1bOR"}, {115, "\x1bOS"}, {116, "\x1b[15~"}, {117, "\x1b[17~"},
    {118, "\x1b[18~"}, {119, "\x1b[19~"}, {120, "\x1b[20~"}, {121, "\x1b[21~"}, {122, "\x1b[23~"},
    {123, "\x1b[24~"},
};
// TN3270 through an ASCII protocol converter: PF1-PF12 as ESC and a key of
// the top row; Page Up/Down are PF7/PF8 (back/forward on most 3270 panels).
const DefaultMapping kTn3270Keys[] = {
    {vk::Up, "\x1b[A"}, {vk::Down, "\x1b[B"}, {vk::Right, "\x1b[C"}, {vk::Left, "\x1b[D"},
    {vk::Home, "\x1b[H"}, {vk::End, "\x1b[F"}, {vk::Prior, "\x1b" "7"}, {vk::Next, "\x1b" "8"},
    {vk::Insert, "\x1b[2~"}, {vk::Delete, "\x7f"},
    {112, "\x1b" "1"}, {113, "\x1b" "2"}, {114, "\x1b" "3"}, {115, "\x1b" "4"}, {116, "\x1b" "5"},
    {117, "\x1b" "6"}, {118, "\x1b" "7"}, {119, "\x1b" "8"}, {120, "\x1b" "9"}, {121, "\x1b" "0"},
    {122, "\x1b-"}, {123, "\x1b="},
};

// The record is added, then selected and loaded, which frees all its entries. Each key is then
// stored with every modifier up (kModNone) and the record saved. The results of SelectType and
// Load are not checked.
template <size_t N>
int WriteType(TKeyEmulator& emu, const char* name, const DefaultMapping (&keys)[N]) {
    int rc = emu.AddType(name);
    if (rc < 0) return rc;
    emu.SelectType(name);
    emu.Load();
    for (const auto& k : keys) emu.StoreMapping(k.Key, kModNone, k.Text);
    return emu.Save();
}

}  // namespace

// The default map is written only for a missing file, with a bare name equal to PXKEYBRD.INI in
// any letter case.
std::string KeyMapFile(const std::string& mapFileName) {
    std::string path = KeyMapPath(mapFileName);
    std::error_code ec;
    if (!std::filesystem::exists(path, ec) && mapFileName.find('/') == std::string::npos &&
        EqualsNoCase(mapFileName, kKeyMapFileName))
        WriteDefaultKeyMap(path);  // a failure shows when the file is opened
    return path;
}

// The four types are written in order. The first negative code ends the writing and is returned.
int WriteDefaultKeyMap(const std::string& path) {
    TKeyEmulator emu;
    int rc = emu.Open(path);
    if (rc >= 0) rc = WriteType(emu, "ANSI", kAnsiKeys);
    if (rc >= 0) rc = WriteType(emu, "VT52", kVt52Keys);
    if (rc >= 0) rc = WriteType(emu, "VT100", kVt100Keys);
    if (rc >= 0) rc = WriteType(emu, "TN3270", kTn3270Keys);
    return rc < 0 ? rc : ecOK;
}

// ---- Component ----------------------------------------------------------------

TPxKeyboardEmulator::TPxKeyboardEmulator() = default;

// Enabling always reopens the file. Enabled_ becomes true only after the open succeeds, and the
// open's result goes to CheckException. After that, the first type in the file is selected,
// replacing any name set while disabled.
void TPxKeyboardEmulator::SetEnabled(bool enabled) {
    if (!enabled) {
        Engine_.Close();
        Enabled_ = false;
        EmulatorType_.clear();
        TypeList_.clear();
        return;
    }
    Engine_.Close();
    Enabled_ = false;
    CheckException(Engine_.Open(KeyMapFile(MapFileName_)));
    Enabled_ = true;
    TypeList_ = Engine_.TypeNames();
    EmulatorType_.clear();
    if (!TypeList_.empty()) SetEmulatorType(TypeList_.front());
}

// While enabled, the new file is opened at once.
void TPxKeyboardEmulator::SetMapFileName(const std::string& name) {
    MapFileName_ = name;
    if (Enabled_) SetEnabled(true);
}

// While disabled, the name is only remembered. On a failed Load the previous name is restored
// first, so CurrentType keeps matching the entries still loaded.
void TPxKeyboardEmulator::SetEmulatorType(const std::string& name) {
    if (!Enabled_) {
        EmulatorType_ = name;
        return;
    }
    std::string previous = Engine_.CurrentType();
    CheckException(Engine_.SelectType(name));
    int rc = Engine_.Load();
    if (rc < 0) {
        Engine_.SelectType(previous);  // keep the type that is loaded
        CheckException(rc);
    }
    EmulatorType_ = Engine_.CurrentType();
}

// When disabled, only KeyMapped is reset. The rest of rec keeps what the caller put there.
bool TPxKeyboardEmulator::ProcessKey(uint16_t virtualKey, TKeyEmuRecord& rec) const {
    if (!Enabled_) {
        rec.KeyMapped = false;
        return false;
    }
    return Engine_.ProcessKey(virtualKey, rec);
}

}  // namespace pellix
