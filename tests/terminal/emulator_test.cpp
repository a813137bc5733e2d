// The parser alone: bytes in, command records out.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "term_fixture.h"
#include "terminal/emulator.h"

namespace pellix {
namespace {

using C = TEmuCmd;

// Collects one command record per fed byte, so cmds[i] is the record as it stood right after byte
// i.
struct Fed {
    std::vector<TEmuCommand> cmds;  // one per byte
    const TEmuCommand& last() const { return cmds.back(); }
    // Bytes before the last that asked for anything but "nothing to do".
    int busy_before_last() const {
        int n = 0;
        // The `i + 1 < size` form skips the last record and stays correct on an empty vector,
        // where `size() - 1` would wrap to a huge unsigned value; zero or one record gives 0.
        for (size_t i = 0; i + 1 < cmds.size(); ++i) n += cmds[i].Cmd != TEmuCmd::None;
        return n;
    }
};

// The same record object is handed to Process for every byte and a copy is pushed after each call,
// so fields one byte sets are still there for the next unless Process changes them. The default
// argument starts from a value-initialised record.
Fed Feed(TPxEmulator& emu, const std::string& bytes, TEmuCommand cmd = {}) {
    Fed f;
    // Iterating as unsigned char keeps bytes above 0x7F, such as 0xDB, as 128 to 255 instead of
    // negative values.
    for (unsigned char c : bytes) {
        emu.Process(c, cmd);
        f.cmds.push_back(cmd);
    }
    return f;
}

// One table row: the emulator type, the byte string fed from a fresh emulator, and the command and
// X, Y, Ch expected on the record for the final byte.
struct SeqCase {
    const char* name;
    TEmulatorType type;
    std::string in;
    TEmuCmd cmd;
    int x, y, ch;  // -1: not checked
};

// Lets gtest print a failing parameter by its name rather than dumping the raw bytes.
std::ostream& operator<<(std::ostream& os, const SeqCase& c) { return os << c.name; }

class SequenceTable : public ::testing::TestWithParam<SeqCase> {};

// Three checks per row: every byte before the final yields None, the final byte yields the
// expected command and fields, and afterwards the parser is back in plain-text state.
TEST_P(SequenceTable, LastByteGivesCommandAndNothingBefore) {
    const SeqCase& c = GetParam();
    TPxEmulator emu(c.type);
    const Fed f = Feed(emu, c.in);
    EXPECT_EQ(f.busy_before_last(), 0);
    EXPECT_EQ(f.last().Cmd, c.cmd);
    if (c.x >= 0) { EXPECT_EQ(f.last().X, c.x); }
    if (c.y >= 0) { EXPECT_EQ(f.last().Y, c.y); }
    if (c.ch >= 0) { EXPECT_EQ(f.last().Ch, c.ch); }
    // The record also carries the type of the emulator that produced it.
    EXPECT_EQ(f.last().EmuType, c.type);
    // The sequence is over: the next byte is plain text again.
    EXPECT_EQ(Feed(emu, "a").last().Cmd, C::Char);
}

// A std::string rather than a char literal, so `ESC + "[J"` is string concatenation rather than
// pointer arithmetic.
const std::string ESC = "\x1b";

// Worked rows: ESC[12;40H gives X 40 and Y 12, so the first parameter is the row and the second
// the column. ESC[99999B holds at 65535. ESC[123456A keeps 12345, dropping the sixth digit.
// ESC[;5H gives an empty first parameter the default 1. An ESC inside a CSI comes out as Char 27.
// The name lambda turns each case name into the test name, so names must be unique and use only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Parser, SequenceTable,
    ::testing::Values(
        SeqCase{"ansi_J_defaults_to_0", etANSI, ESC + "[J", C::EraseDisplay, 0, 0, 'J'},
        SeqCase{"ansi_K_defaults_to_0", etANSI, ESC + "[K", C::EraseLine, 0, 1, 'K'},
        SeqCase{"ansi_2J", etANSI, ESC + "[2J", C::EraseDisplay, 2, 0, -1},
        SeqCase{"vt100_J_reverse_flag", etVT100, ESC + "[J", C::EraseDisplay, 0, 1, -1},
        SeqCase{"vt100_K", etVT100, ESC + "[1K", C::EraseLine, 1, 0, -1},
        SeqCase{"ansi_H_homes", etANSI, ESC + "[H", C::GotoXY, 1, 1, -1},
        SeqCase{"ansi_H_row_col", etANSIBBS, ESC + "[12;40H", C::GotoXY, 40, 12, -1},
        SeqCase{"ansi_f", etANSI, ESC + "[3;4f", C::GotoXY, 4, 3, -1},
        SeqCase{"zero_zero_H", etANSI, ESC + "[0;0H", C::GotoXY, 0, 0, -1},
        SeqCase{"param_300_whole", etANSI, ESC + "[300C", C::CursorRight, 300, -1, -1},
        SeqCase{"param_9999_whole", etVT100, ESC + "[9999;999H", C::GotoXY, 999, 9999, -1},
        SeqCase{"param_above_16_bits_held", etANSI, ESC + "[99999B", C::CursorDown, -1, 65535, -1},
        SeqCase{"sixth_digit_dropped", etANSI, ESC + "[123456A", C::CursorUp, -1, 12345, -1},
        SeqCase{"leading_semicolon", etANSI, ESC + "[;5H", C::GotoXY, 5, 1, -1},
        SeqCase{"equals_ignored", etANSI, ESC + "[=5B", C::CursorDown, -1, 5, -1},
        SeqCase{"unknown_final_shown", etANSI, ESC + "[5z", C::Char, -1, -1, 'z'},
        SeqCase{"dsr_6", etANSI, ESC + "[6n", C::DeviceStatus, 6, -1, -1},
        SeqCase{"dsr_5", etANSI, ESC + "[5n", C::DeviceStatus, 5, -1, -1},
        SeqCase{"ansi_save", etANSI, ESC + "[s", C::SaveCursor, -1, -1, -1},
        SeqCase{"ansi_restore", etANSI, ESC + "[u", C::RestoreCursor, -1, -1, -1},
        SeqCase{"ansi_esc7_displays_7", etANSI, ESC + "7", C::Char, -1, -1, '7'},
        SeqCase{"vt100_esc7_saves", etVT100, ESC + "7", C::SaveCursor, -1, -1, -1},
        SeqCase{"vt100_esc8_restores", etVT100, ESC + "8", C::RestoreCursor, -1, -1, -1},
        SeqCase{"ansi_esc_D_index", etANSI, ESC + "D", C::Char, -1, -1, 10},   // a line feed
        SeqCase{"ansi_esc_H_tab_set", etANSI, ESC + "H", C::SetTabHere, -1, -1, -1},
        SeqCase{"ansi_esc_c_reset", etANSIBBS, ESC + "c", C::Reset, -1, -1, -1},
        SeqCase{"ansi_esc_unknown_shown", etANSI, ESC + "x", C::Char, -1, -1, 'x'},
        SeqCase{"vt52_esc_Y_shown", etVT52, ESC + "Y", C::Char, -1, -1, 'Y'},
        SeqCase{"vt52_no_csi", etVT52, ESC + "[", C::Char, -1, -1, '['},
        SeqCase{"vt52_up", etVT52, ESC + "A", C::CursorUp, -1, 1, -1},
        SeqCase{"vt52_right", etVT52, ESC + "C", C::CursorRight, 1, -1, -1},
        SeqCase{"vt52_home", etVT52, ESC + "H", C::GotoXY, 1, 1, -1},
        SeqCase{"vt52_erase_to_end_of_screen", etVT52, ESC + "J", C::EraseDisplay, 0, 0, -1},
        SeqCase{"vt52_erase_to_end_of_line", etVT52, ESC + "K", C::EraseLine, 0, 0, -1},
        SeqCase{"vt52_identify", etVT52, ESC + "Z", C::Identify, 0, 0, -1},
        SeqCase{"vt52_F_shown", etVT52, ESC + "F", C::Char, -1, -1, 'F'},
        SeqCase{"vt100_identify_esc_Z", etVT100, ESC + "Z", C::Identify, 0, 1, -1},
        SeqCase{"vt100_da_bare", etVT100, ESC + "[c", C::Identify, 0, 1, -1},
        SeqCase{"vt100_da_0", etVT100, ESC + "[0c", C::Identify, 0, 1, -1},
        SeqCase{"vt100_da_1_shown", etVT100, ESC + "[1c", C::Char, -1, -1, 'c'},
        SeqCase{"ansi_da_bare_ignored_by_buffer", etANSI, ESC + "[c", C::Identify, 1, -1, -1},
        SeqCase{"ansi_da_0_answers_vt100", etANSI, ESC + "[0c", C::Identify, 0, 1, -1},
        SeqCase{"vt100_region_defaults_1_1", etVT100, ESC + "[r", C::ScrollRegion, 1, 1, -1},
        SeqCase{"vt100_region", etVT100, ESC + "[5;20r", C::ScrollRegion, 5, 20, -1},
        SeqCase{"vt100_mode_4_insert", etVT100, ESC + "[4h", C::InsertMode, 1, -1, -1},
        SeqCase{"vt100_mode_20_reset", etVT100, ESC + "[20l", C::LineFeedMode, 0, -1, -1},
        SeqCase{"vt100_mode_unknown_shown", etVT100, ESC + "[7h", C::Char, -1, -1, 'h'},
        SeqCase{"vt100_private_mode", etVT100, ESC + "[?25l", C::PrivateMode, 0, -1, -1},
        SeqCase{"vt100_private_mode_with_0", etVT100, ESC + "[?1049h", C::PrivateMode, 1, -1, -1},
        SeqCase{"bbs_private_wrap_mode", etANSIBBS, ESC + "[?7h", C::PrivateMode, 1, -1, -1},
        SeqCase{"private_mode_other_final_shown", etANSI, ESC + "[?25x", C::Char, -1, -1, 'x'},
        SeqCase{"bbs_esc7_saves", etANSIBBS, ESC + "7", C::SaveCursor, -1, -1, -1},
        SeqCase{"bbs_esc8_restores", etANSIBBS, ESC + "8", C::RestoreCursor, -1, -1, -1},
        SeqCase{"vt100_charset_B", etVT100, ESC + "(B", C::None, -1, -1, -1},
        SeqCase{"vt100_charset_0", etVT100, ESC + ")0", C::None, -1, -1, -1},
        SeqCase{"vt100_charset_unknown", etVT100, ESC + "(x", C::Char, -1, -1, 'x'},
        SeqCase{"ansi_no_charset", etANSI, ESC + "(", C::Char, -1, -1, '('},
        SeqCase{"tab", etANSI, "\t", C::Tab, -1, -1, -1},
        SeqCase{"form_feed_clears", etANSI, "\f", C::FormFeed, 2, -1, -1},
        SeqCase{"shift_out_ignored", etANSI, "\x0e", C::None, -1, -1, -1},
        SeqCase{"nul_passed_as_char", etANSI, std::string(1, '\0'), C::Char, -1, -1, 0},
        SeqCase{"high_byte_char", etANSIBBS, "\xdb", C::Char, -1, -1, 0xdb},
        SeqCase{"none_passes_esc", etNone, ESC, C::Char, -1, -1, 27},
        SeqCase{"ansi_cha", etANSI, ESC + "[10G", C::Column, 10, -1, -1},
        SeqCase{"ansi_vpa", etANSI, ESC + "[7d", C::Row, -1, 7, -1},
        SeqCase{"ansi_ech", etANSI, ESC + "[4X", C::EraseChars, 4, -1, -1},
        SeqCase{"ansi_cpr_from_remote", etANSI, ESC + "[12;34R", C::CursorReport, 34, 12, -1},
        SeqCase{"esc_in_csi_is_final", etANSI, ESC + "[1" + ESC, C::Char, -1, -1, 27}),
    [](const auto& info) { return std::string(info.param.name); });

// A rejected sequence disappears whole: its remaining bytes up to the final are
// swallowed, its start is kept in Other.
TEST(Parser, RejectedSequenceLeavesNothing) {
    // Eight bytes: indices 0 to 6 are ESC [ 3 ; ; 4 H and index 7 is x. The second ';' at index 4
    // is where the sequence is rejected.
    TPxEmulator emu(etANSI);
    const Fed f = Feed(emu, ESC + "[3;;4H" + "x");
    ASSERT_EQ(f.cmds.size(), 8u);
    EXPECT_EQ(f.cmds[4].Cmd, C::Rejected);
    // Other is length-prefixed: Other[0] is the byte count and the copied bytes follow it. Here it
    // holds the five bytes ESC [ 3 ; ; that were consumed up to and including the rejecting byte.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(f.cmds[4].Other + 1), f.cmds[4].Other[0]), ESC + "[3;;");
    // The rest of the sequence, '4' and the final 'H', is swallowed as None rather than shown.
    EXPECT_EQ(f.cmds[5].Cmd, C::None);
    EXPECT_EQ(f.cmds[6].Cmd, C::None);
    EXPECT_EQ(f.cmds[7].Cmd, C::Char);
    EXPECT_EQ(f.cmds[7].Ch, 'x');

    // A control byte inside the rejected remainder still counts as itself.
    const Fed g = Feed(emu, ESC + "[1;2;3;4;5;6\tz");
    EXPECT_EQ(g.cmds[g.cmds.size() - 2].Cmd, C::Tab);
    EXPECT_EQ(g.last().Cmd, C::Char);
}

// Every mode of a private sequence reaches the buffer.
TEST(Parser, PrivateModesListed) {
    TPxEmulator emu(etVT100);
    // Three private modes in one sequence.
    const Fed f = Feed(emu, ESC + "[?1;1049;25h");
    ASSERT_EQ(f.last().Cmd, C::PrivateMode);
    // Other starts with a count byte, then holds each mode as a little-endian 16-bit pair.
    const uint8_t* o = f.last().Other;
    ASSERT_EQ(o[0], 3);
    // `<<` binds tighter than `|`, so this is o[1] | (o[2] << 8). For 1049 (0x0419), o[3] is 0x19
    // and o[4] is 0x04.
    EXPECT_EQ(o[1] | o[2] << 8, 1);
    EXPECT_EQ(o[3] | o[4] << 8, 1049);
    EXPECT_EQ(o[5] | o[6] << 8, 25);
}

TEST(Parser, RejectionCopiesAtMostElevenBytes) {
    TPxEmulator emu(etANSI);
    // Fifteen bytes, ending in a doubled ';' that rejects the sequence.
    const Fed f = Feed(emu, ESC + "[11111;22222;;");
    EXPECT_EQ(f.last().Cmd, C::Rejected);
    // Only the first 11 of the consumed bytes are copied, so the count byte is 11 and the copy
    // stops inside "22222".
    EXPECT_EQ(f.last().Other[0], 11);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(f.last().Other + 1), 11), ESC + "[11111;222");
}

// The colours and extended attributes expected on the record after one sequence.
struct AttrStep {
    std::string in;
    int fcolor, bcolor, extattr;
};

struct AttrCase {
    const char* name;
    TEmulatorType type;
    std::vector<AttrStep> steps;
};

std::ostream& operator<<(std::ostream& os, const AttrCase& c) { return os << c.name; }

class AttributeTable : public ::testing::TestWithParam<AttrCase> {};

// A case's steps share one emulator and one record, so attribute state carries from step to step.
// This is what the ANSI and VT100 rows compare.
TEST_P(AttributeTable, ColoursAndAttributesAfterEachSequence) {
    TPxEmulator emu(GetParam().type);
    TEmuCommand cmd;
    for (const AttrStep& s : GetParam().steps) {
        for (unsigned char c : s.in) emu.Process(c, cmd);
        // substr(1) drops the leading ESC so the trace prints readable text.
        SCOPED_TRACE(s.in.substr(1));
        EXPECT_EQ(cmd.Cmd, C::SetAttr);
        EXPECT_EQ(cmd.FColor, s.fcolor);
        EXPECT_EQ(cmd.BColor, s.bcolor);
        EXPECT_EQ(cmd.ExtAttr, s.extattr);
    }
}

// Traced from the rows: 31 alone gives FColor 1, and with bold it gives 9, so bold adds 8. In
// ANSI, a later 32 still gives 10. After 22 clears bold, ExtAttr is 0 but the colour stays 10
// until 33 gives 3, and a bare `m` returns to 7 on 0. In VT100 the same 32 gives plain 2.
INSTANTIATE_TEST_SUITE_P(
    Parser, AttributeTable,
    ::testing::Values(
        // Bold brightens; in ANSI bold stays on for later colours; clearing bold
        // leaves the colour bright.
        AttrCase{"ansi_bold_accumulates", etANSI,
                 {{ESC + "[1;31m", 9, 0, 4}, {ESC + "[32m", 10, 0, 4}, {ESC + "[22m", 10, 0, 0},
                  {ESC + "[33m", 3, 0, 0}, {ESC + "[m", 7, 0, 0}}},
        AttrCase{"bbs_same_as_ansi", etANSIBBS,
                 {{ESC + "[1m", 15, 0, 4}, {ESC + "[34;45m", 12, 5, 4}, {ESC + "[0;5;7m", 7, 0, 3}}},
        // VT100 clears the attributes at every sequence.
        AttrCase{"vt100_per_sequence", etVT100,
                 {{ESC + "[1;31m", 9, 0, 4}, {ESC + "[32m", 2, 0, 0}, {ESC + "[4;7m", 2, 0, 18}}},
        AttrCase{"defaults_and_ignored", etANSI,
                 {{ESC + "[31;42m", 1, 2, 0}, {ESC + "[39;49m", 7, 0, 0}, {ESC + "[8;50;99m", 7, 0, 8},
                  {ESC + "[28;24;25;27m", 7, 0, 0}}}),
    [](const auto& info) { return std::string(info.param.name); });

// Once OnProcessChar is set, it decides the record for every byte. ESC (27) comes back as Ch 28
// because the callback adds one.
TEST(Emulator, OnProcessCharReplacesTheParser) {
    TPxEmulator emu(etANSI);
    int calls = 0;
    emu.OnProcessChar = [&](TPxEmulator& sender, uint8_t ch, TEmuCommand& cmd) {
        EXPECT_EQ(&sender, &emu);
        ++calls;
        cmd.Ch = static_cast<uint8_t>(ch + 1);
        cmd.Cmd = C::Char;
    };
    const Fed f = Feed(emu, ESC + "[2J");
    EXPECT_EQ(calls, 4);
    EXPECT_EQ(f.cmds[0].Ch, 28);
    EXPECT_EQ(f.last().Cmd, C::Char);
    // The built-in state never saw the bytes.
    emu.OnProcessChar = nullptr;
    EXPECT_EQ(Feed(emu, "J").last().Cmd, C::Char);
}

// Switching type mid-sequence abandons the partial CSI, so the '5' after it is plain text.
TEST(Emulator, TypeChangeDropsSequenceAndNoneHasNoState) {
    TPxEmulator emu(etANSI);
    Feed(emu, ESC + "[");
    emu.SetEmulatorType(etVT100);
    EXPECT_EQ(Feed(emu, "5").last().Cmd, C::Char);
    emu.SetEmulatorType(etNone);
    // With etNone there is no parser state at all, and ESC passes through as Char 27.
    EXPECT_EQ(emu.State(), nullptr);
    const Fed f = Feed(emu, ESC + "[m");
    EXPECT_EQ(f.cmds[0].Cmd, C::Char);
    EXPECT_EQ(f.cmds[0].Ch, 27);
    // A value outside the known types ends up as etNone.
    emu.SetEmulatorType(static_cast<TEmulatorType>(9));
    EXPECT_EQ(emu.EmulatorType(), etNone);
}

}  // namespace
}  // namespace pellix
