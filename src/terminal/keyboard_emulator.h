// Keyboard emulation: a key map file (an INI database with one record per
// keyboard type) maps key-and-modifier combinations to strings to send.
// Key codes are Windows virtual-key numbers, as the file stores them.
#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace pellix {

struct IniDatabase;

constexpr int kKeyEmuEntries = 100;
constexpr size_t kKeyEmuTextLen = 20;
constexpr size_t kKeyEmuTypeLen = 30;
constexpr size_t kKeyMapValueLen = 21;  // a saved mapping, code and modifiers included
constexpr uint8_t kKeyMapCtrlMarker = 0x97;
constexpr char kKeyMapFileName[] = "PXKEYBRD.INI";
constexpr char kDefaultKeyMapFile[] = "pxKeybrd.ini";  // written into ApplicationDir()

// Modifier codes: a modifier that is up adds its weight (Ctrl 2, Alt 4, Shift 8).
constexpr uint16_t kModNone = 14;
constexpr uint16_t kModShift = 6;
constexpr uint16_t kModCtrl = 12;
constexpr uint16_t kModCtrlShift = 4;
constexpr uint16_t kModCtrlAlt = 8;
constexpr uint16_t kModCtrlAltShift = 0;
constexpr uint16_t kModAlt = 10;
constexpr uint16_t kModAltShift = 2;

namespace vk {
constexpr uint16_t Back = 8, Tab = 9, Return = 13, Shift = 16, Control = 17, Menu = 18, Capital = 20,
                   Escape = 27, Prior = 33, Next = 34, End = 35, Home = 36, Left = 37, Up = 38, Right = 39,
                   Down = 40, Insert = 45, Delete = 46, F1 = 112, F12 = 123, NumLock = 144;
}

struct TKeyEmuEntry {
    uint16_t Key = 0;
    uint16_t Shift = 0;
    std::string Text;  // empty: the entry is free
};

// Filled per key-down: KbdState by the caller, the rest by ProcessKey.
struct TKeyEmuRecord {
    uint16_t KeyCode = 0;
    uint16_t ShiftMap = 0;
    uint16_t ToggleMap = 0;  // lock keys, informational
    bool Extended = false;
    bool KeyMapped = false;
    std::array<uint8_t, 256> KbdState{};  // high bit set: key down
    std::string Value;
};

// The engine: one loaded keyboard type of an open key map file. Operations
// return 0 or a negative error code.
class TKeyEmulator {
public:
    TKeyEmulator();
    ~TKeyEmulator();
    TKeyEmulator(const TKeyEmulator&) = delete;
    TKeyEmulator& operator=(const TKeyEmulator&) = delete;

    int Open(const std::string& fileName);
    void Close();
    bool IsOpen() const { return Db_ != nullptr; }

    std::vector<std::string> TypeNames() const;
    int TypeCount() const;
    int SelectType(const std::string& name);  // remembers the name; Load reads it
    const std::string& CurrentType() const { return Type_; }
    int Load();
    int Save();
    int AddType(const std::string& name);

    // True when the key is mapped; the text is then in rec.Value.
    bool ProcessKey(uint16_t virtualKey, TKeyEmuRecord& rec) const;

    // The entry for key and modifiers gets the text, else the first free
    // entry; false when all are taken.
    bool StoreMapping(uint16_t key, uint16_t shift, const std::string& text);
    const std::array<TKeyEmuEntry, kKeyEmuEntries>& Entries() const { return Entries_; }
    bool Modified() const { return Modified_; }

    bool ProcessAllKeys = false;
    bool ProcessExtended = false;

    // "code,modifiers,text" with 0x97 c standing for the control character c - 64.
    static TKeyEmuEntry ParseMapping(std::string_view value);
    // The stored form, cut to 21 characters.
    static std::string FormatMapping(const TKeyEmuEntry& entry);

private:
    std::unique_ptr<IniDatabase> Db_;
    std::string Type_;
    std::array<TKeyEmuEntry, kKeyEmuEntries> Entries_;
    // What the file held for entries that did not parse; saved back untouched.
    std::array<std::string, kKeyEmuEntries> Raw_;
    bool Modified_ = false;
};

// The modifier code for a keyboard state.
uint16_t KeyEmuShiftMap(const std::array<uint8_t, 256>& kbdState);

// The map file for MapFileName: a bare name lives in ApplicationDir() (any
// letter case); the default file is written there when missing.
std::string KeyMapPath(const std::string& mapFileName);
// KeyMapPath, with the default key map written there first when the default
// name is missing.
std::string KeyMapFile(const std::string& mapFileName);
// Writes the default key map ("ANSI", "VT52", "VT100", "TN3270") to `path`.
int WriteDefaultKeyMap(const std::string& path);

class TPxKeyboardEmulator {
public:
    TPxKeyboardEmulator();

    bool Enabled() const { return Enabled_; }
    void SetEnabled(bool enabled);
    const std::string& MapFileName() const { return MapFileName_; }
    void SetMapFileName(const std::string& name);
    const std::string& EmulatorType() const { return EmulatorType_; }
    void SetEmulatorType(const std::string& name);
    bool ProcessAllKeys() const { return Engine_.ProcessAllKeys; }
    void SetProcessAllKeys(bool on) { Engine_.ProcessAllKeys = on; }
    bool ProcessExtended() const { return Engine_.ProcessExtended; }
    void SetProcessExtended(bool on) { Engine_.ProcessExtended = on; }
    const std::vector<std::string>& TypeList() const { return TypeList_; }

    // What the terminal calls on every key-down; false when disabled or unmapped.
    bool ProcessKey(uint16_t virtualKey, TKeyEmuRecord& rec) const;

    TKeyEmulator& Engine() { return Engine_; }

private:
    TKeyEmulator Engine_;
    bool Enabled_ = false;
    std::string MapFileName_ = kKeyMapFileName;
    std::string EmulatorType_;
    std::vector<std::string> TypeList_;
};

}  // namespace pellix
