// Emulator and buffer together: bytes in -> page text, cursor and replies out.
// Every case runs again with its input split in two at each byte boundary.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "term_fixture.h"

namespace pellix {
namespace {

using test::Term;

// The escape byte that opens every sequence in the inputs below. It is a std::string so that
// expressions like ESC + "[1;2H" and "abc" + ESC concatenate; two raw char literals could not be
// joined with +.
const std::string ESC = "\x1b";

// One case: which emulator runs, the bytes fed in, and what should come out. Fields left at -1 are
// skipped by Check. The reply field defaults to empty and is always compared, so a case with no
// reply also asserts that nothing was sent back.
struct Transcript {
    const char* name;
    TEmulatorType type;
    std::string in;
    // Compared whole against Term::Page, so an empty vector means every page row is blank. Text
    // lower down needs "" placeholders for the rows above it, as in H_row_below_page with nine
    // empty rows before "    X".
    std::vector<std::string> page;  // page rows, trailing blanks and empty rows at the end cut
    // The row is compared with PageRow (cursor row minus PageTop) and the column with the buffer's
    // CursorCol. For example, in wrap_exactly_at_end twenty characters fill row 0, and the cursor
    // is expected at row 1, column 0.
    int row = -1, col = -1;         // cursor on the page (0-based); -1 unchecked
    std::string reply = "";
    // Read from the cell one column left of the cursor, that is, the cell most recently written.
    // Every case that sets it leaves the cursor past column 0.
    int color = -1;                 // colour byte shown left of the cursor; -1 unchecked
    int cursorShown = -1;           // 0 hidden, 1 shown; -1 unchecked
};

// gtest prints a parameter through this operator, so failure messages name the case instead of
// dumping its raw bytes.
std::ostream& operator<<(std::ostream& os, const Transcript& t) { return os << t.name; }

// 50 rows, 20 columns, a 10-row page.
const Transcript kTranscripts[] = {
    {"wrap_at_last_column", etANSI, "12345678901234567890X", {"12345678901234567890", "X"}, 1, 1},
    {"wrap_exactly_at_end_moves_at_once", etANSI, "12345678901234567890", {"12345678901234567890"}, 1, 0},
    {"backspace", etANSI, "\bab\b\bc", {"c"}, 0, 1},
    {"cr_lf", etANSI, "ab\r\ncd", {"ab", "cd"}, 1, 2},
    {"bell_is_a_glyph", etANSI, "a\x07" "b", {"a\x07" "b"}, 0, 3},
    {"nul_dropped", etANSI, std::string("a\0b", 3), {"ab"}, 0, 2},
    {"control_codes_stored", etANSIBBS, "\x01\x1a\x7f", {"\x01\x1a\x7f"}, 0, 3},
    {"erase_J_from_cursor", etANSI, "abc\r\ndef" + ESC + "[1;2H" + ESC + "[J", {"a"}, 0, 1},
    {"erase_1J_to_cursor", etANSI, "abc\r\ndef" + ESC + "[2;2H" + ESC + "[1J", {"", "  f"}, 1, 1},
    {"erase_K_from_cursor", etANSI, "abcdef" + ESC + "[1;3H" + ESC + "[K", {"ab"}, 0, 2},
    {"erase_1K", etANSI, "abcdef" + ESC + "[1;3H" + ESC + "[1K", {"   def"}, 0, 2},
    {"erase_2K", etVT100, "abcdef" + ESC + "[1;3H" + ESC + "[2K", {}, 0, 2},
    {"vt52_erase_to_end_of_line", etVT52, "abcdef" + ESC + "D" + ESC + "D" + ESC + "K", {"abcd"}, 0, 4},
    {"H_homes", etANSI, "abc\r\ndef" + ESC + "[HX", {"Xbc", "def"}, 0, 1},
    {"zero_zero_H_stays", etANSI, "abc\r\nde" + ESC + "[0;0HX", {"abc", "deX"}, 1, 3},
    // Every move stays on the page, whatever the parameter and wherever the page is.
    {"H_clamps_to_page", etANSI, ESC + "[99;99H", {}, 9, 19},
    {"H_row_below_page", etANSI, ESC + "[30;5HX", {"", "", "", "", "", "", "", "", "", "    X"}, 9, 5},
    {"H_256_not_wrapped", etANSI, ESC + "[256;3HX", {"", "", "", "", "", "", "", "", "", "  X"}, 9, 3},
    {"H_9999_not_wrapped", etVT100, ESC + "[9999;9999H", {}, 9, 19},
    {"screen_size_probe", etANSI, ESC + "[255B" + ESC + "[255C" + ESC + "[6n", {}, 9, 19, ESC + "[10;20R"},
    {"screen_size_probe_at_buffer_end", etANSIBBS, std::string(60, '\n') + ESC + "[H" + ESC + "[255B" + ESC + "[255C" + ESC + "[6n",
     {}, 9, 19, ESC + "[10;20R"},
    {"down_stops_at_page_end_after_scrolling", etANSI, std::string(60, '\n') + ESC + "[5A" + ESC + "[99BX",
     {"", "", "", "", "", "", "", "", "", "X"}, 9, 1},
    {"left_stops_at_column_0", etANSI, ESC + "[1;5H" + ESC + "[999DX", {"X"}, 0, 1},
    {"column_clamps", etANSI, ESC + "[999G" + ESC + "[6n", {}, 0, 19, ESC + "[1;20R"},
    {"row_clamps", etANSI, ESC + "[999dX", {"", "", "", "", "", "", "", "", "", "X"}, 9, 1},
    // Index and next line scroll at the page's bottom, as a line feed does.
    {"index_scrolls_at_bottom", etVT100, "top" + ESC + "[10;1Hb" + ESC + "D" + "X", {"", "", "", "", "", "", "", "", "b", " X"}, 9, 2},
    {"next_line_scrolls_at_bottom", etANSI, "top" + ESC + "[10;3Hb" + ESC + "E" + "X", {"", "", "", "", "", "", "", "", "  b", "X"}, 9, 1},
    {"next_line_clamps", etANSI, ESC + "[99EX", {"", "", "", "", "", "", "", "", "", "X"}, 9, 1},
    {"previous_line_clamps", etANSI, ESC + "[5;5H" + ESC + "[99FX", {"X"}, 0, 1},
    {"vt100_nel_stays_on_page", etVT100, ESC + "[10;5H" + ESC + "EX", {"", "", "", "", "", "", "", "", "", "X"}, 9, 1},
    {"cursor_moves", etANSI, ESC + "[5;5H" + ESC + "[2A" + ESC + "[3C" + ESC + "[1D" + ESC + "[1B*",
     {"", "", "", "      *"}, 3, 7},
    {"right_stops_at_last_column", etANSI, ESC + "[1;10H" + ESC + "[41CX", {"                   X"}, 1, 0},
    {"up_stops_at_page_top", etANSI, "a\r\nb" + ESC + "[9AX", {"aX", "b"}, 0, 2},
    {"column_and_row_absolute", etANSI, ESC + "[4GX" + ESC + "[3dY", {"   X", "", "    Y"}, 2, 5},
    {"rejected_sequence_shows_nothing", etANSI, "a" + ESC + "[3;;4Hb", {"ab"}, 0, 2},
    {"unknown_final_shown", etANSI, "a" + ESC + "[5zb", {"azb"}, 0, 3},
    {"tab", etANSI, "a\tb", {"a       b"}, 0, 9},
    {"tab_stops_before_last_column", etANSI, ESC + "[1;17H\t\tX", {"                X"}, 0, 17},
    {"form_feed_clears_page", etANSI, "abc\fX", {"X"}, 0, 1},
    {"ansi_save_restore", etANSI, "ab" + ESC + "[s\r\ncd" + ESC + "[uX", {"abX", "cd"}, 0, 3},
    {"ansi_esc7_is_text", etANSI, "ab" + ESC + "7", {"ab7"}, 0, 3},
    {"vt100_esc7_esc8", etVT100, "ab" + ESC + "7\r\ncd" + ESC + "8X", {"abX", "cd"}, 0, 3},
    {"ansi_restore_without_save_homes", etANSI, "ab\r\ncd" + ESC + "[uX", {"Xb", "cd"}, 0, 1},
    {"vt100_restore_without_save_stays", etVT100, "ab\r\ncd" + ESC + "8X", {"ab", "cdX"}, 1, 3},
    // Save and restore carry the colours and attributes, and the next attribute
    // sequence builds on the restored ones (bold brightens the restored red).
    {"bbs_esc7_esc8_with_attributes", etANSIBBS,
     ESC + "[31mab" + ESC + "7" + ESC + "[34m\r\ncd" + ESC + "8" + ESC + "[1mX", {"abX", "cd"}, 0, 3, "", 0x09},
    {"bbs_csi_s_u_with_attributes", etANSIBBS, ESC + "[44ma" + ESC + "[s" + ESC + "[0m\r\nb" + ESC + "[uX", {"aX", "b"}, 0, 2,
     "", 0x47},
    // The saved place is on the screen: a page that moved on since gets it back there.
    {"vt100_restore_after_page_moved", etVT100, "ab" + ESC + "7" + std::string(15, '\n') + ESC + "8X", {"  X"}, 0, 3},
    {"hide_cursor", etVT100, ESC + "[?25l", {}, 0, 0, "", -1, 0},
    {"hide_then_show_cursor", etANSIBBS, ESC + "[?25l" + ESC + "[?1;25h", {}, 0, 0, "", -1, 1},
    {"private_mode_with_empty_parameter_rejected", etVT100, "a" + ESC + "[?25;;1lb", {"ab"}, 0, 2, "", -1, 1},
    {"concealed_not_shown", etANSI, ESC + "[37;44;8mab", {"ab"}, 0, 2, "", 0x44},
    {"concealed_ends", etANSI, ESC + "[8ma" + ESC + "[28mb", {"ab"}, 0, 2, "", 0x07},
    {"insert_chars", etANSI, "abcdef" + ESC + "[1;2H" + ESC + "[2@", {"a  bcdef"}, 0, 1},
    {"delete_chars", etANSI, "abcdef" + ESC + "[1;2H" + ESC + "[2P", {"adef"}, 0, 1},
    {"erase_chars", etANSI, "abcdef" + ESC + "[1;2H" + ESC + "[2X", {"a  def"}, 0, 1},
    {"erase_chars_run_into_next_row", etANSI, "abcdefghijklmnopqrst" "uvw" + ESC + "[1;19H" + ESC + "[4X",
     {"abcdefghijklmnopqr", "  w"}, 0, 18},
    {"insert_line", etANSI, "1\r\n2\r\n3\r\n4" + ESC + "[2;1H" + ESC + "[L", {"1", "", "2", "3", "4"}, 1, 0},
    {"delete_line", etANSI, "1\r\n2\r\n3\r\n4" + ESC + "[2;1H" + ESC + "[M", {"1", "3", "4"}, 1, 0},
    {"delete_more_lines_than_page", etANSI, "1\r\n2\r\n3" + ESC + "[2;1H" + ESC + "[99M", {"1"}, 1, 0},
    {"insert_line_inside_region", etVT100, "1\r\n2\r\n3\r\n4\r\n5" + ESC + "[2;4r" + ESC + "[3;1H" + ESC + "[L",
     {"1", "2", "", "3", "5"}, 2, 0},
    {"delete_lines_inside_region", etVT100, "1\r\n2\r\n3\r\n4\r\n5" + ESC + "[2;4r" + ESC + "[2;1H" + ESC + "[2M",
     {"1", "4", "", "", "5"}, 1, 0},
    // ESC [ r: both parameters default to 1, a region of the first row only.
    {"region_of_first_row", etVT100, "a\r\nb\r\nc" + ESC + "[rX\nY", {" Y", "b", "c"}, 0, 2},
    {"vt52_esc_Y_shown", etVT52, ESC + "Y", {"Y"}, 0, 1},
    {"vt52_motion", etVT52, "ab" + ESC + "D" + ESC + "DX" + ESC + "B" + ESC + "CY", {"Xb", "  Y"}, 1, 3},
    {"vt100_charset_swallowed", etVT100, "a" + ESC + "(0b", {"ab"}, 0, 2},
    {"vt100_private_mode_swallowed", etVT100, "a" + ESC + "[?1049hb", {"ab"}, 0, 2},
    {"bbs_private_mode_swallowed", etANSIBBS, "a" + ESC + "[?7hb", {"ab"}, 0, 2},
    // Below a region the cursor still walks down to the page's last row.
    {"lf_below_region", etVT100, ESC + "[1;3r" + ESC + "[5;1Ha\r\nb", {"", "", "", "", "a", "b"}, 5, 1},
    {"lf_below_region_stops_at_page_end", etVT100, ESC + "[1;3r" + ESC + "[10;1Ha\nb", {"", "", "", "", "", "", "", "", "", "ab"}, 9, 2},
    {"cpr", etANSI, ESC + "[3;5H" + ESC + "[6n", {}, 2, 4, ESC + "[3;5R"},
    {"dsr_5_ignored", etANSI, ESC + "[5n", {}, 0, 0, ""},
    {"vt100_identify", etVT100, ESC + "Z" + ESC + "[c", {}, 0, 0, ESC + "[?1;0c" + ESC + "[?1;0c"},
    {"vt52_identify", etVT52, ESC + "Z", {}, 0, 0, ESC + "/Z"},
    {"ansi_da", etANSI, ESC + "[c" + ESC + "[0c", {}, 0, 0, ESC + "[?1;0c"},
};

// Parameterised fixture; each test body reads its Transcript through GetParam.
class Transcripts : public ::testing::TestWithParam<Transcript> {};

// Compares a finished Term with a case: the page and the reply always, the cursor, colour and
// visibility only when set. Both tests call it, so a split feed must end in exactly the same state
// as a whole one.
void Check(const Term& t, const Transcript& c) {
    EXPECT_EQ(t.Page(), c.page);
    if (c.row >= 0) { EXPECT_EQ(t.PageRow(), c.row); }
    if (c.col >= 0) { EXPECT_EQ(t.buf.CursorCol(), c.col); }
    EXPECT_EQ(t.port.sent, c.reply);
    // In concealed_not_shown, "ab" is written under 37;44 and the cursor ends at column 2. Column
    // 1, holding 'b', is therefore checked for 0x44.
    if (c.color >= 0) { EXPECT_EQ(t.buf.ColorAt(t.buf.CursorRow(), t.buf.CursorCol() - 1), c.color); }
    // The expected visibility is given as 0 or 1 and turned into a bool before it is compared.
    if (c.cursorShown >= 0) { EXPECT_EQ(t.buf.CursorVisible(), c.cursorShown == 1); }
}

// Builds a fresh Term for the case's emulator with the default geometry of 50 rows, 20 columns and
// a 10-row page, then feeds the whole input as one block.
TEST_P(Transcripts, Whole) {
    Term t(GetParam().type);
    // A single ProcessBlock call, so no sequence is cut between blocks here.
    t << GetParam().in;
    Check(t, GetParam());
}

// Feeds the input as two blocks split at each inner position k. This checks that parser state
// survives across ProcessBlock calls, for example ESC ending the first block and "[" starting the
// second. k runs from 1 to size-1, so both parts are non-empty; an input of one byte runs no
// iteration and passes without a check.
TEST_P(Transcripts, SplitAtEveryByte) {
    const Transcript& c = GetParam();
    for (size_t k = 1; k < c.in.size(); ++k) {
        // Adds the split position to every failure reported in this iteration.
        SCOPED_TRACE("split at " + std::to_string(k));
        // A new Term for each split, so output and state from one split cannot leak into the next.
        Term t(c.type);
        // For "a" + ESC + "[5zb" with k = 2, the first block is "a" plus ESC and the second is
        // "[5zb".
        t << c.in.substr(0, k);
        t << c.in.substr(k);
        Check(t, c);
    }
}

// Creates one test per kTranscripts entry, named by its name field. gtest accepts only letters,
// digits and underscores in these names and needs them to be unique, which every name in the table
// meets.
INSTANTIATE_TEST_SUITE_P(Terminal, Transcripts, ::testing::ValuesIn(kTranscripts),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pellix
