// Keyboard emulation: mapping values, key processing, map files and the default map.
#include <gtest/gtest.h>

#include <filesystem>

#include "comm/error_codes.h"
#include "comm/exceptions.h"
#include "platform/paths.h"
#include "platform/private_profile.h"
#include "support/temp_dir.h"
#include "terminal/keyboard_emulator.h"

namespace pellix {
namespace {

using test::ReadFile;
using test::TempDir;
using test::WriteFile;

TEST(KeyMapValue, Parse) {
    struct Case {
        const char* value;
        uint16_t key, shift;
        std::string text;
    } cases[] = {
        {"112,14,abc", 112, 14, "abc"},
        {"abc", 0, 0, ""},                       // no comma: empty entry
        {"", 0, 0, ""},
        {"112,abc", 112, 0, "abc"},              // no second comma: no modifiers
        {"65,,x", 65, 0, "x"},                   // empty modifier field
        {"x,y,z", 0, 0, "z"},                    // not numbers: 0
        {"99999,14,a", 0, 14, "a"},              // out of range: 0
        {" 38 , 12 ,t,u", 38, 12, "t,u"},        // only two commas count
        {"13,14,\x97M", 13, 14, "\r"},
        {"38,14,a\x97[[A", 38, 14, "a\x1b[A"},   // what stands before the marker stays
        {"1,14,\x97[x\x97M", 1, 14, "\x1bx\r"},  // every pair
        {"1,14,a\x97", 1, 14, "a\x97"},          // a marker with nothing after it
        {"1,14,\xC3\xA9\xFF", 1, 14, "\xC3\xA9\xFF"},
        {"1,14,123456789012345678901234", 1, 14, "12345678901234567890"},
    };
    // Each case splits one stored value into the key before the first comma, the modifier code
    // between the first two commas and the text after the second comma. A missing, non-numeric or
    // out-of-range number reads as 0. A marker byte \x97 followed by a character becomes one
    // control byte, so "\x97M" gives "\r". A marker with nothing after it, and bytes that are not
    // markers, pass through unchanged.
    for (const auto& c : cases) {
        // ParseMapping is static, so these cases need no open file. The last case shows the text
        // is cut to 20 characters: 24 digits go in and 20 come back.
        TKeyEmuEntry e = TKeyEmulator::ParseMapping(c.value);
        EXPECT_EQ(e.Key, c.key) << c.value;
        EXPECT_EQ(e.Shift, c.shift) << c.value;
        EXPECT_EQ(e.Text, c.text) << c.value;
    }
}

TEST(KeyMapValue, FormatCutsTo21AndRoundTrips) {
    struct Case {
        TKeyEmuEntry entry;
        std::string stored;
    } cases[] = {
        {{112, 14, "abc"}, "112,14,abc"},
        {{112, 14, "abcdefghijklmnopqrst"}, "112,14,abcdefghijklmn"},
        {{38, 14, "\x1b[A"}, "38,14,\x97[[A"},
        {{13, 0, "ok\r"}, "13,0,ok\x97M"},
        {{32, 14, "a "}, "32,14,a\x97`"},                     // a final blank survives trimming
        {{1, 14, "\x97x"}, "1,14,\x97\xD7x"},                  // the marker byte itself
        {{112, 14, "abcdefghijklm\x1b"}, "112,14,abcdefghijklm"},  // a pair is never split
    };
    // FormatMapping writes "key,shift,text" and turns control bytes into marker pairs. It cuts the
    // result to kKeyMapValueLen characters without splitting a pair. "112,14," takes 7 of 21
    // characters, so 20 letters shrink to 14. In the last case the escape would need a 2-character
    // pair at positions 21 and 22, so it is dropped and the value stays at 20.
    for (const auto& c : cases) {
        std::string stored = TKeyEmulator::FormatMapping(c.entry);
        EXPECT_EQ(stored, c.stored);
        // Every stored value must fit the field that Load reads back.
        EXPECT_LE(stored.size(), kKeyMapValueLen);
        TKeyEmuEntry back = TKeyEmulator::ParseMapping(stored);
        EXPECT_EQ(back.Key, c.entry.Key);
        EXPECT_EQ(back.Shift, c.entry.Shift);
        // Cutting can drop the tail, so only a prefix is required. rfind starting at 0 can only
        // match at position 0, so this asserts that the original text begins with what was read
        // back.
        EXPECT_EQ(c.entry.Text.rfind(back.Text, 0), 0u) << "read back as a prefix: " << stored;
    }
}

// KeyEmuShiftMap turns a 256-entry key-state table into one of eight modifier codes. A key counts
// as down only when its 0x80 bit is set.
TEST(KeyMapValue, ModifierCodes) {
    struct Case {
        bool ctrl, alt, shift;
        uint16_t code;
    } cases[] = {
        {false, false, false, kModNone}, {false, false, true, kModShift},  {true, false, false, kModCtrl},
        {true, false, true, kModCtrlShift}, {true, true, false, kModCtrlAlt}, {true, true, true, kModCtrlAltShift},
        {false, true, false, kModAlt},   {false, true, true, kModAltShift},
    };
    for (const auto& c : cases) {
        // The table is value-initialised, so every key not set below reads as up.
        std::array<uint8_t, 256> state{};
        state[vk::Control] = c.ctrl ? 0x80 : 0x01;  // low bit is the toggle, not "down"
        state[vk::Menu] = c.alt ? 0x81 : 0;
        state[vk::Shift] = c.shift ? 0x80 : 0;
        EXPECT_EQ(KeyEmuShiftMap(state), c.code);
    }
}

// The fixture writes a map with one type, "Test", holding seven entries, then opens it, selects
// the type and loads it. SelectType finds "Test" from "test", so type names match without regard
// to case.
struct KeyEmulatorTest : ::testing::Test {
    TempDir dir;
    // dir is declared before file, so the temporary directory exists when this path is built.
    std::string file = dir.file("keys.ini");
    TKeyEmulator emu;

    void SetUp() override {
        // Key4 and Key6 both hold key 45 with code 14, so the order of lookup decides which text a
        // press of 45 sends.
        WriteFile(file,
                  "[Index]\nTest=#\n[Defaults]\n_Entries=1\n"
                  "[Test]\nKey1=112,14,abc\nKey2=65,12,x\nKey3=16,14,shift\nKey4=45,14,ins\n"
                  "Key5=20,14,caps\nKey6=45,14,later\nKey7=49,6,bang\n");
        ASSERT_EQ(emu.Open(file), ecOK);
        ASSERT_EQ(emu.SelectType("test"), ecOK);
        ASSERT_EQ(emu.Load(), ecOK);
    }

    // A clear bit in mods marks a key as down: 2 for Control, 4 for Alt, 8 for Shift. Key1's code
    // 14 sets all three bits, so it matches a press with no modifier down.
    std::string Press(uint16_t key, uint16_t mods) {
        TKeyEmuRecord rec;
        if (!(mods & 2)) rec.KbdState[vk::Control] = 0x80;
        if (!(mods & 4)) rec.KbdState[vk::Menu] = 0x80;
        if (!(mods & 8)) rec.KbdState[vk::Shift] = 0x80;
        bool mapped = emu.ProcessKey(key, rec);
        // ProcessKey's return value must agree with the record's KeyMapped flag. "-" stands for an
        // unmapped key so it can sit among the expected strings.
        EXPECT_EQ(mapped, rec.KeyMapped);
        return mapped ? rec.Value : "-";
    }
};

TEST_F(KeyEmulatorTest, ProcessKey) {
    struct Case {
        uint16_t key, mods;
        bool extended, allKeys;
        const char* sent;
    } cases[] = {
        {112, kModNone, true, false, "abc"},
        {112, kModNone, false, true, "-"},    // F1 only with ProcessExtended
        {112, kModShift, true, true, "-"},    // other modifiers
        {65, kModCtrl, false, false, "-"},    // letters only with ProcessAllKeys
        {65, kModCtrl, false, true, "x"},
        {65, kModNone, true, true, "-"},
        {49, kModShift, false, true, "bang"},
        {49, kModShift, true, false, "-"},     // digits too
        {vk::Shift, kModNone, true, true, "-"},  // Shift alone, even when mapped
        {vk::Capital, kModNone, true, true, "-"},
        {45, kModNone, false, false, "later"},   // Insert is always looked up; the later entry wins
    };
    // Each case sets both switches, because they stay on the emulator from one case to the next.
    for (const auto& c : cases) {
        emu.ProcessExtended = c.extended;
        emu.ProcessAllKeys = c.allKeys;
        EXPECT_EQ(Press(c.key, c.mods), c.sent) << c.key << "/" << c.mods;
    }
    // The record describes the key even when only the switches are set. A default key state has no
    // modifier down, so ShiftMap comes back as kModNone.
    TKeyEmuRecord rec;
    emu.ProcessExtended = true;
    emu.ProcessKey(vk::Down, rec);
    EXPECT_TRUE(rec.Extended);
    EXPECT_EQ(rec.KeyCode, vk::Down);
    EXPECT_EQ(rec.ShiftMap, kModNone);
}

// StoreMapping replaces the entry that already holds the same key and modifier code; otherwise it
// takes the first free entry. Key8 is taken here because seven entries were loaded. Either way the
// emulator counts as modified until Save.
TEST_F(KeyEmulatorTest, SaveCutsTo21AndStoresByKeyThenFirstFree) {
    EXPECT_TRUE(emu.StoreMapping(112, kModNone, "abcdefghijklmnopqrst"));  // replaces Key1
    EXPECT_TRUE(emu.StoreMapping(113, kModCtrl, "\x1bOQ"));                  // first free: Key8
    EXPECT_TRUE(emu.Modified());
    ASSERT_EQ(emu.Save(), ecOK);
    EXPECT_FALSE(emu.Modified());
    // Save stores values through FormatMapping. The 20-letter text is cut to 14 on disk, and the
    // escape is written as a marker pair.
    EXPECT_EQ(GetPrivateProfileString("Test", "Key1", "", file), "112,14,abcdefghijklmn");
    EXPECT_EQ(GetPrivateProfileString("Test", "Key8", "", file), "113,12,\x97[OQ");

    // Loading again shows that the cut text is what the next session sees.
    ASSERT_EQ(emu.Load(), ecOK);
    emu.ProcessExtended = true;
    EXPECT_EQ(Press(112, kModNone), "abcdefghijklmn");
    EXPECT_EQ(Press(113, kModCtrl), "\x1bOQ");

    // With every entry taken the text is dropped.
    for (uint16_t k = 200; k < 300; ++k) emu.StoreMapping(k, kModNone, "t");
    // The false return is the only sign that this mapping was not stored.
    EXPECT_FALSE(emu.StoreMapping(300, kModNone, "t"));
}

// This map is written by hand with CRLF line ends and values that FormatMapping would never
// produce. Load reads each one leniently. Save leaves the untouched values as they were instead of
// rewriting them in formatted form.
TEST_F(KeyEmulatorTest, HandEditedValuesAreReadAndKeptOnSave) {
    WriteFile(file,
              "[Index]\r\nOdd=#\r\n[Defaults]\r\n_Entries=1\r\n"
              "[Odd]\r\nKey1=no commas here\r\nKey2=112,14,\xE9\xFF\r\nKey3=65,12,\r\n"
              "Key4=38,14,this value is much longer than twenty\r\n");
    ASSERT_EQ(emu.Open(file), ecOK);
    ASSERT_EQ(emu.SelectType("Odd"), ecOK);
    ASSERT_EQ(emu.Load(), ecOK);
    // A value with no comma yields empty text, as in the Parse cases.
    EXPECT_EQ(emu.Entries()[0].Text, "");
    EXPECT_EQ(emu.Entries()[1].Text, "\xE9\xFF");
    // Of the 21 characters Load reads, "38,14," takes 6, which leaves these 15.
    EXPECT_EQ(emu.Entries()[3].Text, "this value is m");  // the field holds 21 characters
    ASSERT_EQ(emu.Save(), ecOK);
    std::string after = ReadFile(file);
    // The raw file still holds Key1 to Key3 byte for byte, CRLF included, even though Key1 was
    // read back as empty.
    EXPECT_NE(after.find("Key1=no commas here\r\nKey2=112,14,\xE9\xFF\r\nKey3=65,12,\r\n"), std::string::npos);
}

// AddType rejects a name that differs only in case and keeps the order of insertion. A new type
// has no text in its entries. Selecting an unknown name succeeds; only the following Load reports
// ecRecordNotFound.
TEST_F(KeyEmulatorTest, TypesAndErrors) {
    EXPECT_EQ(emu.TypeNames(), std::vector<std::string>{"Test"});
    EXPECT_EQ(emu.AddType("Second"), ecOK);
    EXPECT_EQ(emu.AddType("second"), ecRecordExists);
    EXPECT_EQ(emu.TypeNames(), (std::vector<std::string>{"Test", "Second"}));
    EXPECT_EQ(emu.TypeCount(), 2);
    ASSERT_EQ(emu.SelectType("Second"), ecOK);
    ASSERT_EQ(emu.Load(), ecOK);
    EXPECT_TRUE(emu.Entries()[0].Text.empty());
    ASSERT_EQ(emu.SelectType("Nope"), ecOK);
    EXPECT_EQ(emu.Load(), ecRecordNotFound);
    // Opening a path under a directory that does not exist fails with ecIniWrite and leaves the
    // emulator closed.
    EXPECT_EQ(emu.Open(dir.file("missing/dir/keys.ini")), ecIniWrite);
    EXPECT_FALSE(emu.IsOpen());
}

// While disabled, the keyboard emulator maps nothing. Enabling it writes a default map into the
// application directory with four built-in types and selects ANSI. MapFileName is upper case, yet
// the file checked on disk is pxKeybrd.ini; the last block shows that any letter case of that name
// is picked up.
TEST(KeyboardEmulator, DefaultMapIsWrittenAndUsed) {
    TPxKeyboardEmulator kb;
    EXPECT_EQ(kb.MapFileName(), "PXKEYBRD.INI");
    TKeyEmuRecord rec;
    EXPECT_FALSE(kb.ProcessKey(vk::Up, rec));  // disabled

    kb.SetProcessExtended(true);
    kb.SetEnabled(true);
    EXPECT_TRUE(std::filesystem::exists(ApplicationDir() + "pxKeybrd.ini"));
    EXPECT_EQ(kb.TypeList(), (std::vector<std::string>{"ANSI", "VT52", "VT100", "TN3270"}));
    EXPECT_EQ(kb.EmulatorType(), "ANSI");

    struct Case {
        const char* type;
        uint16_t key;
        const char* sent;
    } cases[] = {
        {"ANSI", vk::Up, "\x1b[A"},     {"ANSI", vk::Home, "\x1b[H"},   {"ANSI", vk::F1, "\x1b[M"},
        {"VT52", vk::Left, "\x1b" "D"}, {"VT52", 115, "\x1b" "S"},      {"VT52", vk::Delete, "\x7f"},
        {"VT100", vk::Down, "\x1b[B"},  {"VT100", vk::F1, "\x1bOP"},    {"VT100", 115, "\x1bOS"},
        {"VT100", vk::Next, "\x1b[6~"}, {"VT100", vk::Insert, "\x1b[2~"}, {"VT100", vk::F12, "\x1b[24~"},
        {"TN3270", vk::F1, "\x1b" "1"}, {"TN3270", vk::Prior, "\x1b" "7"}, {"TN3270", vk::Right, "\x1b[C"},
    };
    for (const auto& c : cases) {
        kb.SetEmulatorType(c.type);
        TKeyEmuRecord r;
        ASSERT_TRUE(kb.ProcessKey(c.key, r)) << c.type << " " << c.key;
        EXPECT_EQ(r.Value, c.sent) << c.type << " " << c.key;
    }
    // An unknown type raises EPxException and keeps the previous selection, TN3270 from the last
    // case.
    EXPECT_THROW(kb.SetEmulatorType("Nope"), EPxException);
    EXPECT_EQ(kb.EmulatorType(), "TN3270");

    kb.SetEnabled(false);
    // Disabling clears the reported type name.
    EXPECT_EQ(kb.EmulatorType(), "");
    EXPECT_FALSE(kb.ProcessKey(vk::F1, rec));

    // An existing file of any letter case is used as it is.
    std::filesystem::remove(ApplicationDir() + "pxKeybrd.ini");
    WriteFile(ApplicationDir() + "PxKeyBrd.Ini", "[Index]\nMine=#\n[Defaults]\n_Entries=1\n[Mine]\nKey1=112,14,me\n");
    kb.SetEnabled(true);
    EXPECT_EQ(kb.TypeList(), std::vector<std::string>{"Mine"});
    EXPECT_TRUE(kb.ProcessKey(vk::F1, rec));
    EXPECT_EQ(rec.Value, "me");
}

// With the map in a missing directory, SetEnabled(true) throws the ecIniWrite that Open reports
// and leaves Enabled false.
TEST(KeyboardEmulator, UnopenableMapLeavesItDisabled) {
    TPxKeyboardEmulator kb;
    kb.SetMapFileName("/nonexistent-dir/keys.ini");
    try {
        kb.SetEnabled(true);
        // FAIL returns from the test, so reaching it means nothing was thrown.
        FAIL() << "no exception";
    } catch (const EPxException& e) {
        EXPECT_EQ(e.ErrorCode(), ecIniWrite);
    }
    EXPECT_FALSE(kb.Enabled());
}

}  // namespace
}  // namespace pellix
