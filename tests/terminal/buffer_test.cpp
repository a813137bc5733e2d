// The screen buffer: geometry, scrolling, clearing, colours, blink, tabs,
// selection and capture.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "comm/error_codes.h"
#include "comm/exceptions.h"
#include "support/temp_dir.h"
#include "term_fixture.h"

namespace pellix {
namespace {

using test::Term;

const std::string ESC = "\x1b";

std::string Lines(int from, int to) {  // "L<from>\r\n" ... "L<to>" without the last CR LF
    std::string s;
    for (int i = from; i <= to; ++i) s += "L" + std::to_string(i) + (i < to ? "\r\n" : "");
    return s;
}

// ---- geometry ---------------------------------------------------------------

struct GeoCase {
    int rows, cols, page, result;
};

TEST(BufferGeometry, LimitsAndErrors) {
    const GeoCase cases[] = {
        {200, 133, 25, 0},    {200, 134, 25, ecBadArgument},  {511, 128, 25, 0},
        {512, 128, 25, ecBadArgument} /* 65536 cells */,      {24, 80, 25, ecBadArgument},
        {25, 80, 25, 0},      {0, 80, 0, ecBadArgument},      {25, 0, 25, ecBadArgument},
        {65535, 1, 25, 0},
    };
    for (const GeoCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.rows) + "x" + std::to_string(c.cols) + " page " + std::to_string(c.page));
        Term t;
        t << "keep";
        EXPECT_EQ(t.buf.SetGeometry(c.rows, c.cols, c.page), c.result);
        if (c.result == 0) {
            EXPECT_EQ(t.buf.Rows(), c.rows);
            EXPECT_EQ(t.buf.BufSize(), c.rows * c.cols);
            EXPECT_EQ(t.buf.LastRowStart(), (c.rows - 1) * c.cols);
            EXPECT_EQ(t.Row(0), "");
        } else {  // refused: nothing changed
            EXPECT_EQ(t.buf.Rows(), 50);
            EXPECT_EQ(t.Row(0), "keep");
            EXPECT_EQ(t.buf.CursorCol(), 4);
        }
    }
}

TEST(BufferGeometry, CreationRefusesBadGeometry) {
    EXPECT_THROW(TBuffer(nullptr, 200, 134), EPxException);
    TBuffer b(nullptr, 200, 80);
    EXPECT_EQ(b.PageHeight(), 25);
}

TEST(BufferGeometry, FreshStateAfterSet) {
    Term t;
    t.buf.SetColors(7, 1);
    t << ESC + "[5;6H" + ESC + "[s";
    ASSERT_EQ(t.buf.SetGeometry(30, 40, 12), 0);
    EXPECT_EQ(t.buf.CursorRow(), 0);
    EXPECT_EQ(t.buf.CursorCol(), 0);
    EXPECT_EQ(t.buf.PageTop(), 0);
    EXPECT_EQ(t.buf.MaxRowUsed(), 11);
    EXPECT_EQ(t.buf.RegionTop(), 1);
    EXPECT_EQ(t.buf.RegionBottom(), 12);
    EXPECT_FALSE(t.buf.SavedValid());
    // The page takes the background colour in both nibbles, the rest is 0.
    EXPECT_EQ(t.buf.ColorAt(11, 39), 0x11);
    EXPECT_EQ(t.buf.TrueColorAt(0, 0), 0x11);
    EXPECT_EQ(t.buf.ColorAt(12, 0), 0);
    EXPECT_EQ(t.buf.CharAt(29, 39), ' ');
    std::array<uint8_t, kTabSlots> tabs{};  // 40 columns: five stops, empty slots first
    for (int i = 0; i < 5; ++i) tabs[kTabSlots - 5 + i] = static_cast<uint8_t>(8 * (i + 1));
    EXPECT_EQ(t.buf.Tabs().Slots(), tabs);
}

TEST(BufferTabs, ListKeepsSortedUniqueWhileRoomLasts) {
    TTabList<3> l;
    l.Add(5);
    l.Add(3);
    l.Add(5);  // duplicate
    l.Add(0);  // 0 marks an empty slot, never a stop
    EXPECT_EQ(l.Slots(), (std::array<uint8_t, 3>{0, 3, 5}));
    l.Add(9);
    l.Add(1);  // full
    EXPECT_EQ(l.Slots(), (std::array<uint8_t, 3>{3, 5, 9}));
    l.Clear(5);
    EXPECT_EQ(l.Slots(), (std::array<uint8_t, 3>{0, 3, 9}));
}

TEST(BufferTabs, SetAndClearByCommand) {
    Term t(etANSI, 50, 40, 10);
    t << ESC + "[1;13H" + ESC + "H";  // stop at 1-based column 13
    EXPECT_TRUE(t.buf.Tabs().Contains(13));
    t << ESC + "[1;6H" + ESC + "[2I";  // forward two stops counted as 1-based columns: 8, 13
    EXPECT_EQ(t.buf.CursorCol(), 12);
    t << ESC + "[1Z";
    EXPECT_EQ(t.buf.CursorCol(), 7);
    t << ESC + "[3g";  // all cleared, defaults back
    EXPECT_FALSE(t.buf.Tabs().Contains(13));
    EXPECT_TRUE(t.buf.Tabs().Contains(32));
    t << ESC + "[4;1H" + ESC + "J" + ESC + "[1;1H" + ESC + "[1Y";  // vertical stop at row 4
    EXPECT_TRUE(t.buf.VTabs().Contains(4));
    EXPECT_EQ(t.buf.CursorRow(), 3);
}

// ---- scrolling --------------------------------------------------------------

TEST(BufferScroll, LastRowScrollsWholeBufferWithBlankNewRow) {
    Term t(etANSI, 12, 20, 10);
    t << Lines(0, 11);
    ASSERT_EQ(t.buf.CursorRow(), 11);
    ASSERT_EQ(t.buf.PageTop(), 2);
    t << ESC + "[44m\r\nX";
    EXPECT_EQ(t.Row(0), "L1");  // L0 discarded
    EXPECT_EQ(t.Row(10), "L11");
    EXPECT_EQ(t.Row(11), "X");
    EXPECT_EQ(t.buf.CursorRow(), 11);
    EXPECT_EQ(t.buf.PageTop(), 2);
    for (int c = 1; c < 20; ++c) EXPECT_EQ(t.buf.ColorAt(11, c), 0x47) << c;
    EXPECT_GT(t.buf.PendingScroll(), 0);
    t.buf.Update();
    EXPECT_EQ(t.buf.PendingScroll(), 0);
    EXPECT_GT(t.win.scrolled, 0);
}

TEST(BufferScroll, ScrollBackGrowsPageMoves) {
    Term t(etANSI, 50, 20, 10);
    t << Lines(0, 14);
    EXPECT_EQ(t.buf.PageTop(), 5);
    EXPECT_EQ(t.buf.MaxRowUsed(), 14);
    EXPECT_EQ(t.Row(0), "L0");
    EXPECT_EQ(t.Page().front(), "L5");
    EXPECT_FALSE(t.win.scrollRanges.empty());
}

// A region inside the page scrolls alone; the line leaving its top goes to the
// scroll-back. Checked with the page mid-buffer and at the buffer's end.
class RegionScroll : public ::testing::TestWithParam<int> {};

TEST_P(RegionScroll, OnlyRegionMovesLeavingLineToScrollBack) {
    const int before = GetParam();  // lines written before the page is laid out
    Term t(etVT100, 30, 20, 10);
    if (before > 0) t << Lines(100, 100 + before - 1) + "\r\n";
    const int top = t.buf.PageTop();
    t << ESC + "[3;6r";
    for (int r = 1; r <= 10; ++r) t << ESC + "[" + std::to_string(r) + ";1HP" + std::to_string(r) + ESC + "[K";
    t << ESC + "[6;1H\nA\r\nB";  // two line feeds at the region bottom
    const std::vector<std::string> page = {"P1", "P2", "P5", "P6", "A", "B", "P7", "P8", "P9", "P10"};
    EXPECT_EQ(t.Page(), page);
    EXPECT_EQ(t.buf.PageTop(), std::min(top + 2, 20));
    EXPECT_EQ(t.Row(t.buf.PageTop() - 1), "P4");
    EXPECT_EQ(t.Row(t.buf.PageTop() - 2), "P3");
    EXPECT_EQ(t.PageRow(), 5);
}

INSTANTIATE_TEST_SUITE_P(BufferScroll, RegionScroll, ::testing::Values(0, 5, 25, 40));

TEST(BufferScroll, RegionWithoutScrollBackDropsLeavingLine) {
    Term t(etVT100, 10, 20, 10);
    t << ESC + "[3;6r";
    for (int r = 1; r <= 10; ++r) t << ESC + "[" + std::to_string(r) + ";1HP" + std::to_string(r);
    t << ESC + "[6;1H\nA";
    const std::vector<std::string> page = {"P1", "P2", "P4", "P5", "P6", "A", "P7", "P8", "P9", "P10"};
    EXPECT_EQ(t.Page(), page);
}

TEST(BufferClear, AdvancesPageThenScrollsNearEnd) {
    Term t(etANSI, 30, 20, 10);
    t << "first" + ESC + "[2J";
    EXPECT_EQ(t.buf.PageTop(), 10);
    EXPECT_EQ(t.Row(0), "first");
    t << "second" + ESC + "[2J";  // 10 + 2 x 10 is not below 30: scroll instead
    EXPECT_EQ(t.buf.PageTop(), 20);
    EXPECT_EQ(t.buf.CursorRow(), 20);
    EXPECT_EQ(t.Row(0), "second");  // old page kept in the scroll-back
    EXPECT_EQ(t.Page(), std::vector<std::string>{});
    // A scroll region does not stop the old page from reaching the scroll-back.
    Term v(etVT100, 30, 20, 10);
    v << ESC + "[2J" + "third" + ESC + "[2;5r" + ESC + "[2J";
    EXPECT_EQ(v.Row(0), "third");
    EXPECT_EQ(v.buf.RegionTop(), 2);
}

TEST(BufferClear, ClearedCellsTakeCurrentColours) {
    Term t;
    t << "abc" + ESC + "[1;33;41m" + ESC + "[2J";
    EXPECT_EQ(t.buf.ColorAt(t.buf.PageTop(), 5), 0x1B);
    EXPECT_EQ(t.buf.AttrAt(t.buf.PageTop(), 5), 4);
    // Erase in line with reverse on: the foreground becomes the background.
    t << ESC + "[0;7;31;44m" + "x" + ESC + "[K";
    EXPECT_EQ(t.buf.ColorAt(t.buf.PageTop(), 0), 0x14);  // reverse: blue text on red
    EXPECT_EQ(t.buf.ColorAt(t.buf.PageTop(), 1), 0x41);
    EXPECT_EQ(t.buf.AttrAt(t.buf.PageTop(), 1), 0);
}

// Clears of a page as tall as the buffer, each in new colours: every cell reads
// back as the last clear left it, and what is written afterwards sits on it.
TEST(BufferClear, RepeatedClearsInChangingColours) {
    Term t(etANSI, 10, 20, 10);
    const struct {
        std::string in;
        uint8_t color, attr;
    } steps[] = {
        {"ab\r\ncd\f", 0x07, 0},
        {ESC + "[44m\f", 0x47, 0},
        {ESC + "[44m\f", 0x47, 0},
        {"x" + ESC + "[5;32;41m" + ESC + "[2J", 0x12, 1},
        {ESC + "[0m\f\f", 0x07, 0},
    };
    for (const auto& step : steps) {
        t << step.in;
        SCOPED_TRACE(step.in);
        const std::vector<uint8_t> chars = t.buf.Chars(), colors = t.buf.Colors(), attrs = t.buf.Attrs();
        EXPECT_EQ(chars, std::vector<uint8_t>(chars.size(), ' '));
        EXPECT_EQ(colors, std::vector<uint8_t>(colors.size(), step.color));
        EXPECT_EQ(attrs, std::vector<uint8_t>(attrs.size(), step.attr));
    }
    t << "hi";
    EXPECT_EQ(t.Row(0), "hi");
    EXPECT_EQ(t.buf.ColorAt(0, 5), 0x07);
}

// ---- colours, blink ---------------------------------------------------------

TEST(BufferColours, BoldAndColourBytesInCells) {
    Term t(etANSIBBS);
    t << ESC + "[1;31;44mA" + ESC + "[32mB" + ESC + "[0mC" + ESC + "[5;36mD";
    EXPECT_EQ(t.buf.ColorAt(0, 0), 0x49);
    EXPECT_EQ(t.buf.AttrAt(0, 0), 4);
    EXPECT_EQ(t.buf.ColorAt(0, 1), 0x4A);
    EXPECT_EQ(t.buf.ColorAt(0, 2), 0x07);
    EXPECT_EQ(t.buf.ColorAt(0, 3), 0x06);
    EXPECT_EQ(t.buf.AttrAt(0, 3), 1);
}

TEST(BufferColours, BlinkHidesAndRestores) {
    Term t;
    t << ESC + "[5;31;42mB" + ESC + "[0mn";
    t.buf.Blink();
    EXPECT_TRUE(t.buf.BlinkHidden());
    EXPECT_EQ(t.buf.ColorAt(0, 0), 0x22);
    EXPECT_EQ(t.buf.TrueColorAt(0, 0), 0x21);
    EXPECT_EQ(t.buf.ColorAt(0, 1), 0x07);
    t << ESC + "[5;33mC";  // written while hidden: hidden too
    EXPECT_EQ(t.buf.ColorAt(0, 2), 0x00);
    EXPECT_EQ(t.buf.TrueColorAt(0, 2), 0x03);
    t.buf.Blink();
    EXPECT_FALSE(t.buf.BlinkHidden());
    EXPECT_EQ(t.buf.ColorAt(0, 0), 0x21);
    EXPECT_EQ(t.buf.ColorAt(0, 2), 0x03);
}

// ---- notifications, selection -------------------------------------------------

TEST(BufferWindowSide, StatusCaretAndRemoteReport) {
    Term t;
    t << Lines(0, 11) + ESC + "[12;34R";
    t.buf.Update();
    EXPECT_EQ(t.win.caret, (TCell{t.buf.CursorCol(), t.buf.CursorRow()})) << "the caret in buffer cells";
    EXPECT_EQ(t.win.status.row, 10);
    EXPECT_EQ(t.win.status.col, 4);
    EXPECT_EQ(t.win.status.bufRow, 3);
    EXPECT_EQ(t.win.status.bufCol, 1);
    ASSERT_EQ(t.win.cursorReports.size(), 1u);
    EXPECT_EQ(t.win.cursorReports[0], std::make_pair(34, 12));
    t.buf.SetScrollBack(true);
    t.buf.Update();
    EXPECT_EQ(t.win.status.row, 0);
    EXPECT_EQ(t.win.status.col, 0);
}

TEST(BufferMark, CellsAndCopy) {
    Term t;
    t << "abc\r\ndefgh";
    t.buf.StartMark({1, 0});
    EXPECT_FALSE(t.buf.HasMark()) << "a press alone marks nothing";
    t.buf.ExtendMark({2, 1});
    t.buf.EndMark();
    EXPECT_EQ(t.buf.MarkStart(), (TCell{1, 0}));
    EXPECT_EQ(t.buf.MarkEnd(), (TCell{2, 1}));
    EXPECT_TRUE(t.buf.IsMarked(0, 19));
    EXPECT_FALSE(t.buf.IsMarked(1, 3));
    EXPECT_EQ(t.buf.CopyMarked(), "bc" + std::string(17, ' ') + "\r\ndef\r\n");
    t.buf.ResumeMark();
    t.buf.ExtendMark({-5, -5});  // before the anchor, clamped to the buffer
    EXPECT_EQ(t.buf.MarkStart(), (TCell{0, 0}));
    EXPECT_EQ(t.buf.MarkEnd(), (TCell{1, 0}));
    t.buf.ClearMark();
    EXPECT_EQ(t.buf.CopyMarked(), "");
}

// The mark stays on its text when rows move under it, and goes with its text.
TEST(BufferMark, FollowsTheTextWhenRowsMove) {
    struct Case {
        const char* name;
        std::string after;  // bytes received once "target" is marked
        std::string copied; // "" = the mark is gone
        int history = kHistoryDefaultLines;
    };
    const Case cases[] = {
        {"buffer_scrolls_at_its_end", Lines(10, 12), "target\r\n"},
        {"page_clear_near_the_end", "\f", "target\r\n"},
        {"line_inserted_above", ESC + "[1;1H" + ESC + "[L", "target\r\n"},
        {"line_deleted_above", ESC + "[1;1H" + ESC + "[M", "target\r\n"},
        {"scrolled_into_the_history", Lines(10, 40), "target\r\n"},
        {"scrolled_out_without_history", Lines(10, 40), "", 0},
    };
    for (const Case& c : cases) {
        Term t(etVT100, 20, 20, 10);  // page 10 rows, scroll-back 10
        t.buf.SetHistoryLines(c.history);
        t << Lines(0, 16) + "\r\ntarget\r\n" + Lines(18, 19);  // the buffer full, no row moved yet
        const int row = 17;
        ASSERT_EQ(t.Row(row), "target") << c.name;
        t.buf.StartMark({0, row});
        t.buf.ExtendMark({5, row});
        t.buf.EndMark();
        t << c.after;
        EXPECT_EQ(t.buf.CopyMarked(), c.copied) << c.name;
    }
}

TEST(BufferLine, LengthUpToLastNonBlank) {
    Term t;
    EXPECT_EQ(t.buf.LineLength(), 0);
    t << "ab  c  ";
    EXPECT_EQ(t.buf.LineLength(), 5);
}

TEST(BufferCommands, ApplicationParserDrivesBuffer) {
    Term t;
    TEmuCommand cmd;
    cmd.Cmd = TEmuCmd::WriteString;
    cmd.Other[0] = 3;
    cmd.Other[1] = 'h';
    cmd.Other[2] = 0;  // NUL dropped
    cmd.Other[3] = 'i';
    t.buf.Execute(cmd);
    EXPECT_EQ(t.Row(0), "hi");
    cmd = {};
    cmd.Cmd = TEmuCmd::Rejected;
    t.buf.Execute(cmd);
    cmd.Cmd = static_cast<TEmuCmd>(200);  // unknown codes are accepted and ignored
    t.buf.Execute(cmd);
    EXPECT_EQ(t.Row(0), "hi");
}

// The codes only an application parser sends: the erase aliases, and
// recognised sequences that leave the screen alone.
TEST(BufferCommands, AliasesAndRecognisedNoOps) {
    struct Case {
        TEmuCmd cmd;
        uint8_t x;
        std::vector<std::string> page;  // "abcdef" / "ghij", cursor on the "i"
    };
    const Case cases[] = {
        {TEmuCmd::EraseDisplayAlt7, 0, {"abcdef", "gh"}},
        {TEmuCmd::EraseDisplayAlt8, 1, {"", "   j"}},
        {TEmuCmd::EraseLineAlt10, 0, {"abcdef", "gh"}},
        {TEmuCmd::EraseLineAlt11, 1, {"abcdef", "   j"}},
        {TEmuCmd::EraseLineAlt12, 2, {"abcdef"}},
        {TEmuCmd::ScrollUp, 1, {"abcdef", "ghij"}},
        {TEmuCmd::ReverseIndex, 0, {"abcdef", "ghij"}},
        {TEmuCmd::Reset, 0, {"abcdef", "ghij"}},
    };
    for (const Case& c : cases) {
        Term t;
        t << "abcdef\r\nghij" + ESC + "[2;3H";
        TEmuCommand cmd;
        cmd.Cmd = c.cmd;
        cmd.X = c.x;
        t.buf.Execute(cmd);
        EXPECT_EQ(t.Page(), c.page) << Mnemonic(c.cmd) << " " << int(c.cmd);
    }
}

// ---- capture ----------------------------------------------------------------

TEST(BufferCapture, BytesGoOutByteForByte) {
    test::TempDir dir;
    const std::string file = dir.file("cap.txt");
    Term t(etANSI);
    ASSERT_EQ(t.buf.Capture(true, false, file), 0);
    EXPECT_TRUE(t.buf.Capturing());
    t << "ab\bc\r\n\x07" + ESC + "[1mz";  // escape sequences are not characters
    ASSERT_EQ(t.buf.Capture(false, false, ""), 0);
    EXPECT_EQ(test::ReadFile(file), "ab\bc\r\n\x07z");

    // Append keeps what is there; a fresh capture truncates.
    ASSERT_EQ(t.buf.Capture(true, true, file), 0);
    t << "more";
    t.buf.Capture(false, false, "");
    EXPECT_EQ(test::ReadFile(file), "ab\bc\r\n\x07zmore");
    ASSERT_EQ(t.buf.Capture(true, false, file), 0);
    t << "x";  // exactly one pending byte still reaches the file
    t.buf.Capture(false, false, "");
    EXPECT_EQ(test::ReadFile(file), "x");
}

TEST(BufferCapture, WritesWholeBlocks) {
    test::TempDir dir;
    const std::string file = dir.file("blocks.cap");
    Term t(etNone);
    ASSERT_EQ(t.buf.Capture(true, false, file), 0);
    std::string data;
    for (int i = 0; i < kCaptureBlockSize + 1; ++i) data += static_cast<char>('a' + i % 26);
    t << data.substr(0, kCaptureBlockSize - 1);
    EXPECT_EQ(test::ReadFile(file).size(), 0u);
    t << data.substr(kCaptureBlockSize - 1);
    EXPECT_EQ(test::ReadFile(file), data.substr(0, kCaptureBlockSize));
    t.buf.Capture(false, false, "");
    EXPECT_EQ(test::ReadFile(file), data);
}

TEST(BufferCapture, ClearScreenLineFeedsAreCaptured) {
    test::TempDir dir;
    const std::string file = dir.file("cls.cap");
    Term t(etANSI, 20, 20, 10);
    ASSERT_EQ(t.buf.Capture(true, false, file), 0);
    t << "a\f";  // 0 + 2 x 10 is not below 20: the page scrolls out through 10 line feeds
    t.buf.Capture(false, false, "");
    EXPECT_EQ(test::ReadFile(file), "a" + std::string(10, '\n'));
}

TEST(BufferCapture, DefaultNameAndErrors) {
    test::TempDir dir;
    char old[4096];
    ASSERT_NE(getcwd(old, sizeof old), nullptr);
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    {
        Term t;
        ASSERT_EQ(t.buf.Capture(true, false, ""), 0);
        t << "d";
    }  // destroying the buffer closes the capture
    EXPECT_EQ(test::ReadFile(dir.file("CAPTURE.CAP")), "d");
    ASSERT_EQ(chdir(old), 0);

    Term t;
    EXPECT_LT(t.buf.Capture(true, false, dir.file("no/such/dir.cap")), 0);
    EXPECT_FALSE(t.buf.Capturing());

    // A full disk: the write fails, capture closes, the window hears of it once.
    ASSERT_EQ(t.buf.Capture(true, true, "/dev/full"), 0);
    t << std::string(kCaptureBlockSize + 10, 'f');
    EXPECT_FALSE(t.buf.Capturing());
    EXPECT_EQ(t.win.captureErrors, std::vector<uint16_t>{101});
}

// A capture file nobody named is never reached through a symlink (someone
// could have planted one where the default name lands); a name the user chose
// is taken as given.
TEST(BufferCapture, DefaultNameRefusesASymlink) {
    test::TempDir dir;
    const std::string target = dir.file("elsewhere.txt");
    test::WriteFile(target, "keep");
    ASSERT_EQ(symlink(target.c_str(), dir.file("CAPTURE.CAP").c_str()), 0);
    ASSERT_EQ(symlink(dir.file("missing").c_str(), dir.file("dangling").c_str()), 0);
    char old[4096];
    ASSERT_NE(getcwd(old, sizeof old), nullptr);
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    Term t;
    EXPECT_LT(t.buf.Capture(true, false, ""), 0);
    EXPECT_NE(t.buf.CaptureOpenError().find("CAPTURE.CAP\" is a symbolic link"), std::string::npos)
        << t.buf.CaptureOpenError();
    EXPECT_LT(t.buf.Capture(true, true, "dangling", false), 0) << "a dangling link creates nothing either";
    EXPECT_FALSE(t.buf.Capturing());
    ASSERT_EQ(chdir(old), 0);
    EXPECT_EQ(test::ReadFile(target), "keep");
    EXPECT_NE(access(dir.file("missing").c_str(), F_OK), 0);

    ASSERT_EQ(t.buf.Capture(true, true, dir.file("CAPTURE.CAP")), 0) << "named by the user: followed";
    t << "!";
    t.buf.Capture(false, false, "");
    EXPECT_EQ(test::ReadFile(target), "keep!");
}

}  // namespace
}  // namespace pellix
