// The window's Qt-free helpers: command line, doorway codes, key translation,
// terminal geometry, the settings file and the console font loader.
#include <gtest/gtest.h>

#include "app/command_line.h"
#include "app/doorway.h"
#include "app/key_translate.h"
#include "app/main_settings.h"
#include "app/quick_connect_dialog.h"
#include "app/terminal_geometry.h"
#include "app/vga_font.h"
#include "comm/error_codes.h"
#include "platform/paths.h"
#include "support/temp_dir.h"
#include "terminal/keyboard_emulator.h"

namespace pellix {
namespace {

// One row of the command-line table: the arguments after the program name, and the connect flag,
// user, host and port ParseCommandLine must produce.
struct CommandLineCase {
    std::vector<std::string> Args;
    bool Connect;
    std::string User, Host, Port;
};

// Without a port, or with an empty one after the colon, the port stays the service name "telnet".
// A URL's path is dropped, and a third argument replaces the URL's port, as in the "host",
// "ignored", "2424" row. Bare "telnet", "--help" and no arguments leave Connect false with no
// host.
TEST(CommandLine, UrlAndTelnetForms) {
    const CommandLineCase cases[] = {
        {{"telnet://bbs.example.org:2323/"}, true, "", "bbs.example.org", "2323"},
        {{"telnet://bbs.example.org:2323"}, true, "", "bbs.example.org", "2323"},
        {{"telnet://bbs.example.org"}, true, "", "bbs.example.org", "telnet"},
        {{"telnet://bbs.example.org/"}, true, "", "bbs.example.org", "telnet"},
        {{"telnet://bbs.example.org:/"}, true, "", "bbs.example.org", "telnet"},
        {{"telnet://sysop@bbs.example.org:2323/"}, true, "sysop", "bbs.example.org", "2323"},
        {{"telnet://10.1.2.3:23/extra/path"}, true, "", "10.1.2.3", "23"},
        {{"telnet://host", "ignored", "2424"}, true, "", "host", "2424"},
        {{"telnet", "10.0.0.5", "2323"}, true, "", "10.0.0.5", "2323"},
        {{"telnet", "guest@bbs.example.org"}, true, "guest", "bbs.example.org", "telnet"},
        {{"telnet"}, false, "", "", "telnet"},
        {{"--help", "x"}, false, "", "", "telnet"},
        {{}, false, "", "", "telnet"},
    };
    for (const auto& c : cases) {
        const TCommandLine cl = ParseCommandLine(c.Args);
        const std::string what = c.Args.empty() ? "(none)" : c.Args[0];
        EXPECT_EQ(cl.Connect, c.Connect) << what;
        EXPECT_EQ(cl.User, c.User) << what;
        EXPECT_EQ(cl.Host, c.Host) << what;
        EXPECT_EQ(cl.Port, c.Port) << what;
    }
}

// Only dotted digit strings count; a name that merely begins with a digit and the empty string are
// both rejected.
TEST(CommandLine, OnlyDottedAddressesSkipTheLookUp) {
    EXPECT_TRUE(IsNumericAddress("10.0.0.5"));
    EXPECT_TRUE(IsNumericAddress("127.0.0.1"));
    EXPECT_FALSE(IsNumericAddress("1and1.example"));  // starts with a digit, still a name
    EXPECT_FALSE(IsNumericAddress("bbs"));
    EXPECT_FALSE(IsNumericAddress(""));
}

// F1 to F10 give consecutive codes (F1 + 9 gives 0x44), and F11 and F12 go on at 0x55 and 0x56.
// The navigation keys give fixed codes whatever the modifiers. Letters and digits give a code only
// with Alt alone. Arrows, Return and plain letters give 0 on key down.
TEST(Doorway, KeyDownCodes) {
    struct Case { uint16_t Key; bool Shift, Ctrl, Alt; uint8_t Code; };
    const Case cases[] = {
        {vk::F1, false, false, false, 0x3B}, {vk::F1 + 9, false, false, false, 0x44},
        {vk::F1 + 10, false, false, false, 0x55}, {vk::F12, false, false, false, 0x56},
        {vk::F1, true, true, true, 0x3B},  // function keys ignore the modifiers
        {vk::Prior, false, false, false, 0x49}, {vk::Next, false, false, false, 0x51},
        {vk::End, false, false, false, 0x4F}, {vk::Home, true, false, false, 0x47},
        {vk::Insert, false, false, false, 0x52}, {vk::Delete, false, false, false, 0x53},
        {'A', false, false, true, 0x1E}, {'M', false, false, true, 0x32}, {'Z', false, false, true, 0x2C},
        {'1', false, false, true, 0x78}, {'9', false, false, true, 0x80}, {'0', false, false, true, 0x81},
        {'A', true, false, true, 0}, {'A', false, true, true, 0},  // Alt rows need Alt alone
        {'A', false, false, false, 0}, {vk::Up, false, false, false, 0}, {vk::Return, false, false, false, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(DoorwayKeyDownCode(c.Key, c.Shift, c.Ctrl, c.Alt), c.Code) << "key " << c.Key << " alt " << c.Alt;
}

// Arrows give their code on release, not on press; F1, which belongs to key down, gives 0 here.
TEST(Doorway, ArrowsOnRelease) {
    EXPECT_EQ(DoorwayKeyUpCode(vk::Up), 0x48);
    EXPECT_EQ(DoorwayKeyUpCode(vk::Down), 0x50);
    EXPECT_EQ(DoorwayKeyUpCode(vk::Left), 0x4B);
    EXPECT_EQ(DoorwayKeyUpCode(vk::Right), 0x4D);
    EXPECT_EQ(DoorwayKeyUpCode(vk::F1), 0);
}

// Letters and digits map to their own character codes and named keys to the vk constants. The
// second argument selects the numeric-pad codes, and an unknown key gives 0.
TEST(KeyTranslate, QtKeysToVirtualKeys) {
    EXPECT_EQ(QtKeyToVirtualKey(Qt::Key_A), 'A');
    EXPECT_EQ(QtKeyToVirtualKey(Qt::Key_7), '7');
    EXPECT_EQ(QtKeyToVirtualKey(Qt::Key_F1), vk::F1);
    EXPECT_EQ(QtKeyToVirtualKey(Qt::Key_F12), vk::F12);
    EXPECT_EQ(QtKeyToVirtualKey(Qt::Key_Up), vk::Up);
    EXPECT_EQ(QtKeyToVirtualKey(Qt::Key_PageDown), vk::Next);
    EXPECT_EQ(QtKeyToVirtualKey(Qt::Key_Colon), 186);  // shifted punctuation: the key it sits on
    EXPECT_EQ(QtKeyToVirtualKey(Qt::Key_Semicolon), 186);
    EXPECT_EQ(QtKeyToVirtualKey(Qt::Key_Exclam), '1');
    EXPECT_EQ(QtKeyToVirtualKey(Qt::Key_5, true), 101);  // the numeric pad
    EXPECT_EQ(QtKeyToVirtualKey(Qt::Key_Plus, true), 107);
    EXPECT_EQ(QtKeyToVirtualKey(Qt::Key_unknown), 0);
}

// The state array marks the key itself with 0x80, and KeyEmuShiftMap reduces the Qt modifiers to
// the key map's kMod values, with Ctrl and Alt together giving kModCtrlAlt.
TEST(KeyTranslate, KeyboardStateGivesTheKeyMapModifiers) {
    EXPECT_EQ(KeyEmuShiftMap(KeyboardState(vk::Up, Qt::NoModifier)), kModNone);
    EXPECT_EQ(KeyEmuShiftMap(KeyboardState(vk::Up, Qt::ShiftModifier)), kModShift);
    EXPECT_EQ(KeyEmuShiftMap(KeyboardState(vk::Up, Qt::ControlModifier | Qt::AltModifier)), kModCtrlAlt);
    EXPECT_EQ(KeyboardState(vk::Up, Qt::NoModifier)[vk::Up], 0x80);
}

TEST(KeyTranslate, TypedCharactersAsCodePage437) {
    EXPECT_EQ(CharToCp437(U'a'), "a");
    EXPECT_EQ(CharToCp437(U'\u00e9'), "\x82");  // é
    EXPECT_EQ(CharToCp437(U'\u2500'), "\xc4");  // box line
    EXPECT_EQ(CharToCp437(U'\u4e2d'), "");      // nothing to send for what 437 lacks
    // ControlCharFor gives a letter's control code (C gives 3), also covers the left bracket (27),
    // and returns -1 for a key with no control character.
    EXPECT_EQ(ControlCharFor(Qt::Key_C), 3);
    EXPECT_EQ(ControlCharFor(Qt::Key_BracketLeft), 27);
    EXPECT_EQ(ControlCharFor(Qt::Key_1), -1);
}

// Text that Qt reports is converted to code page 437. Return, keypad Enter, Backspace, Tab and
// Escape give fixed bytes even with empty text, and F5 gives nothing here.
TEST(KeyTranslate, TypedBytesWithoutAKeyMap) {
    const struct {
        int key;
        Qt::KeyboardModifiers mods;
        std::u32string text;
        std::string bytes;
    } cases[] = {
        {Qt::Key_C, Qt::ControlModifier, U"\x03", "\x03"},
        {Qt::Key_C, Qt::ControlModifier | Qt::AltModifier, U"", ""},  // Ctrl+Alt is no control character
        {Qt::Key_A, Qt::NoModifier, U"a", "a"},
        {Qt::Key_E, Qt::NoModifier, U"\u00e9", "\x82"},
        {Qt::Key_Return, Qt::NoModifier, U"", "\r"},
        {Qt::Key_Enter, Qt::KeypadModifier, U"", "\r"},
        {Qt::Key_Backspace, Qt::NoModifier, U"", "\b"},
        {Qt::Key_Tab, Qt::NoModifier, U"", "\t"},
        {Qt::Key_Escape, Qt::NoModifier, U"", "\x1b"},
        {Qt::Key_F5, Qt::NoModifier, U"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(TypedBytes(c.key, c.mods, c.text), c.bytes) << c.key;
}

// Rows times Columns stays within 65535, and Rows never drops below PageHeight. For example, 1000
// rows trims the columns to 65, a page height of 600 is capped at the 500 rows, and 132 columns
// trims the rows to 496.
TEST(TerminalGeometry, RowsColumnsAndPageHeightRules) {
    TTermGeometry g{500, 80, 24};
    ASSERT_EQ(GeometrySetRows(g, 1000), 0);
    EXPECT_EQ(g.Rows, 1000);
    EXPECT_EQ(g.Columns, 65);  // 65535 div 1000

    g = {500, 80, 24};
    ASSERT_EQ(GeometrySetPageHeight(g, 600), 0);
    EXPECT_EQ(g.PageHeight, 500);

    g = {500, 80, 24};
    ASSERT_EQ(GeometrySetRows(g, 10), 0);
    EXPECT_EQ(g.Rows, 24);  // never below the page

    g = {500, 80, 24};
    ASSERT_EQ(GeometrySetColumns(g, 132), 0);
    EXPECT_EQ(g.Rows, 496);  // 65535 div 132
    EXPECT_EQ(GeometrySetColumns(g, 0), ecBufferTooBig);
    EXPECT_EQ(g.Columns, 132);  // a refused change leaves the geometry alone
}

// The view shows 20 columns of 8 pixels and 10 rows of 10 pixels, scrolled to column 2 and row 30,
// so a point's cell is its offset divided by the cell size plus that scroll. For (9, 1), 9 / 8 = 1
// gives column 3 and row 30. Points off the client area are held to its edge, so (500, 500) gives
// column 2 + 19 and row 30 + 9.
TEST(TerminalGeometry, PointToCell) {
    TCellGrid g;
    g.CellWidth = 8;
    g.CellHeight = 10;
    g.ClientWidth = 160;
    g.ClientHeight = 100;
    g.TopRow = 30;
    g.LeftCol = 2;
    g.Rows = 500;
    g.Cols = 80;
    struct Case { int x, y; TCell cell; } cases[] = {
        {9, 1, {3, 30}},      // inside the second shown column
        {24, 20, {4, 31}},    // on a boundary: the cell before it
        {0, 0, {2, 30}},
        {-50, -50, {2, 30}},  // outside: the client area's edge
        {500, 500, {21, 39}},
    };
    for (const Case& c : cases) EXPECT_EQ(PointToCell(g, c.x, c.y), c.cell) << c.x << "," << c.y;
    // Height 105 holds ten whole rows and half of another. y = 104 lies in that half row, yet the
    // result stays on the last whole row, 30 + 9 = 39.
    g.ClientHeight = 105;  // a half row at the bottom is not picked
    EXPECT_EQ(PointToCell(g, 1, 104).Row, 39);
}

// Deleting the settings file before each test leaves only the keys that test writes.
class SettingsTest : public ::testing::Test {
protected:
    std::string Ini() { return ProfileDir() + kSettingsFile; }
    void SetUp() override { std::remove(Ini().c_str()); }
};

TEST_F(SettingsTest, AbsentKeysTakeTheirDefaults) {
    // Upload names a missing directory, Rows is 0 and Cols is empty, so all three must come back
    // as defaults, while the valid TFontSize of 14 is kept.
    test::WriteFile(Ini(), "[MAIN]\nUpload=/no/such/dir\nRows=0\nCols=\nTFontSize=14\n");
    TProfile reg(kSettingsFile, kSettingsSection);
    TMainSettings s;
    s.Read(reg, "/app/");
    EXPECT_EQ(s.ForeColor, 15);
    EXPECT_EQ(s.BackColor, 0);
    EXPECT_EQ(s.Upload, "/app/");  // a missing directory falls back to the program's own
    EXPECT_EQ(s.Rows, 24);
    EXPECT_EQ(s.Cols, 80);
    EXPECT_EQ(s.FontSize, 14);
    EXPECT_EQ(s.KeyEmu, "ANSI");
    EXPECT_TRUE(s.Extended);
    EXPECT_FALSE(s.AllKeys);
    EXPECT_FALSE(s.Doorway);
    EXPECT_FALSE(s.Width) << "absent: the window fits the terminal";
    EXPECT_EQ(s.HistoryLines, 10000);
}

// HistoryLines is clamped to 0 through 1000000, so 2500000 becomes the upper bound, -3 becomes 0
// and 250000 is kept.
TEST_F(SettingsTest, HistoryLinesHeldToTheirRange) {
    for (const auto& [text, want] : {std::pair{"2500000", 1000000}, {"-3", 0}, {"250000", 250000}}) {
        test::WriteFile(Ini(), std::string("[MAIN]\nHistoryLines=") + text + "\n");
        TProfile reg(kSettingsFile, kSettingsSection);
        TMainSettings s;
        s.Read(reg, "/app/");
        EXPECT_EQ(s.HistoryLines, want) << text;
    }
}

// The quick-connect line's flow characters are bytes; anything else in the file is the default.
TEST_F(SettingsTest, QuickConnectCharactersAreBytes) {
    // The same text goes into both DXon and DXoff. 0 and 255 are kept, while out-of-range,
    // overflowing, non-numeric and empty text gives the defaults, 17 for Xon and 19 for Xoff.
    for (const auto& [text, want] : {std::pair{"0", 0}, {"255", 255}, {"256", 17}, {"99999", 17}, {"-1", 17},
                                     {"99999999999", 17}, {"x", 17}, {"", 17}}) {
        test::WriteFile(Ini(), std::string("[MAIN]\nDXon=") + text + "\nDXoff=" + text + "\n");
        TProfile reg(kSettingsFile, kSettingsSection);
        TQuickSettings q;
        q.Read(reg);
        EXPECT_EQ(q.Line.Xon, want) << text;
        EXPECT_EQ(q.Line.Xoff, want == 17 ? 19 : want) << text;
    }
}

TEST_F(SettingsTest, WrittenValuesReadBackAndOtherKeysSurvive) {
    // DefIP is a key TMainSettings does not manage, and keyemu is in lower case. Writing must keep
    // DefIP and store booleans as the word True.
    test::WriteFile(Ini(), "[MAIN]\nDefIP=10.9.8.7\nkeyemu=VT100\n");
    TProfile reg(kSettingsFile, kSettingsSection);
    TMainSettings s;
    s.Read(reg, "/app/");
    EXPECT_EQ(s.KeyEmu, "VT100");  // key names in any case
    s.Doorway = true;
    s.ForeColor = 14;
    s.BackColor = 1;
    s.Rows = 30;
    s.Write(reg);

    TProfile again(kSettingsFile, kSettingsSection);
    TMainSettings t;
    t.Read(again, "/app/");
    EXPECT_TRUE(t.Doorway);
    EXPECT_EQ(t.ForeColor, 14);
    EXPECT_EQ(t.BackColor, 1);
    EXPECT_EQ(t.Rows, 30);
    EXPECT_EQ(again.ReadString("DefIP"), "10.9.8.7");
    EXPECT_NE(test::ReadFile(Ini()).find("Doorway=True"), std::string::npos);
}

// The font file comes from disk: compressed or plain, and a missing, oversized
// or cut file is refused with a reason instead of being read blindly.
TEST(VgaFontFile, LoadsCompressedOrPlainAndRefusesBadFiles) {
    // The installed console font must load with 16-pixel glyphs and none missing, and then a plain
    // font file and two damaged copies are built from scratch.
    TPsfFont f;
    std::string why;
    ASSERT_TRUE(LoadPsfFile(kVgaFontFiles[0], f, &why)) << why << " (the console font package is a dependency)";
    EXPECT_EQ(f.Height, 16);
    EXPECT_EQ(f.Missing, 0);

    test::TempDir dir;
    // A PSF1 header and 256 glyphs of 16 rows, every row of glyph g being g.
    std::string plain = {0x36, 0x04, 0x00, 0x10};
    for (int g = 0; g < 256; ++g) plain += std::string(16, static_cast<char>(g));
    test::WriteFile(dir.file("plain.psf"), plain);
    ASSERT_TRUE(LoadPsfFile(dir.file("plain.psf"), f, &why)) << why;
    // Each glyph takes 16 bytes, so glyph 0x41 starts at 0x41 * 16, and finding 0x41 there shows
    // the glyph table was read after the four-byte header.
    EXPECT_EQ(f.Bits[0x41 * 16], 0x41);

    // The first file is one byte short of the full glyph table, and the second carries 2 << 20
    // (2097152) extra bytes. Together with a file that does not exist, each must fail and leave a
    // reason.
    test::WriteFile(dir.file("cut.psf"), plain.substr(0, plain.size() - 1));
    test::WriteFile(dir.file("huge.psf"), plain + std::string(2 << 20, '\0'));
    for (const char* name : {"missing.psf", "cut.psf", "huge.psf"}) {
        why.clear();
        EXPECT_FALSE(LoadPsfFile(dir.file(name), f, &why)) << name;
        EXPECT_FALSE(why.empty()) << name;
    }
}

}  // namespace
}  // namespace pellix
