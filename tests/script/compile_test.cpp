// Script lines -> nodes or compile errors, one table: every command, every
// error code with the line it is reported on, the recorder's output.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "script/script_language.h"

namespace pellix {
namespace {

using C = TScriptCommand;

// One expected node per script line. The numeric fields default to zero, so a case lists only the
// fields its command sets. As the table shows, `data` is what the compiler stores: labels,
// protocols and WAITMULTI texts come out uppercased, while SEND and DISPLAY text keeps its case
// and has caret pairs decoded (`^M` becomes CR, `^[` becomes ESC, `^^` becomes a single caret).
struct NodeCase {
    const char* line;
    TScriptCommand command;
    std::string data;
    // The number parameter: a baud rate, WAIT ticks, a SENDBREAK or DELAY length, a retry count,
    // or 1/0 for an on/off SET option.
    uint32_t value = 0;
    uint16_t condition = 0;
    uint8_t option = 0;
};

// Each line compiles alone (with the labels the IF/GOTO lines name).
const NodeCase kNodes[] = {
    {":Start", C::Label, "START"},
    {"  :end  ; trailing text ignored", C::Label, "END"},
    {"INITPORT COM2 19200", C::InitPort, "COM2", 19200},
    {"initport com3,115200", C::InitPort, "COM3", 115200},          // not cut to 16 bits
    {"InitPort tcp:bbs.example:2323", C::InitPort, "tcp:bbs.example:2323", 0},
    {"INITPORT 'serial:/dev/ttyUSB0,57600' 57600", C::InitPort, "serial:/dev/ttyUSB0,57600", 57600},
    {"DONEPORT", C::DonePort, ""},
    {"SEND 'atdt 555,1212^M'", C::Send, "atdt 555,1212\r"},
    {"send hello,world", C::Send, "hello"},
    {"SEND '^[[2J^^x'", C::Send, "\x1b[2J^x"},
    {"SEND 'ok^'", C::Send, "ok^"},                                  // a lone caret at the end stays
    {"SEND ''", C::Send, ""},
    {"WAIT 'login:' 300", C::Wait, "login:", 300},
    {"wait Name: 0", C::Wait, "Name:", 0},
    {"WAITMULTI 'more?|continue|Main Menu' 182", C::WaitMulti, "MORE?|CONTINUE|MAIN MENU", 182},
    {"IF success START", C::If, "START", 0, kCondSuccess},
    {"If Timeout End", C::If, "END", 0, kCondTimeout},
    {"IF FAIL start", C::If, "START", 0, kCondFail},
    {"IF 3 START", C::If, "START", 0, 3},
    {"DISPLAY 'Logged in^M^J'", C::Display, "Logged in\r\n"},
    {"GOTO start", C::Goto, "START"},
    {"SENDBREAK 10", C::SendBreak, "", 10},
    {"DELAY 18", C::Delay, "", 18},
    {"SET RETRY 5", C::Set, "", 5, 0, uint8_t(TScriptOption::Retry)},
    {"SET DIRECTORY /home/Me/Down", C::Set, "/home/Me/Down", 0, 0, uint8_t(TScriptOption::Directory)},
    {"set filemask *.Zip", C::Set, "*.Zip", 0, 0, uint8_t(TScriptOption::FileMask)},
    {"SET FILENAME Read.Me", C::Set, "Read.Me", 0, 0, uint8_t(TScriptOption::FileName)},
    {"SET WRITERENAME", C::Set, "", 0, 0, uint8_t(TScriptOption::WriteRename)},
    {"SET ZWRITECLOBBER", C::Set, "", 0, 0, uint8_t(TScriptOption::ZWriteClobber)},
    {"SET ZSKIPNOFILE on", C::Set, "", 1, 0, uint8_t(TScriptOption::ZSkipNoFile)},
    {"SET ZSKIPNOFILE FALSE", C::Set, "", 0, 0, uint8_t(TScriptOption::ZSkipNoFile)},
    {"UPLOAD zmodem", C::Upload, "ZMODEM"},
    {"DOWNLOAD Kermit", C::Download, "KERMIT"},
    {"DOWNLOAD xmodem1kg", C::Download, "XMODEM1KG"},
    {"CHDIR /tmp/Mixed Case", C::ChDir, "/tmp/Mixed"},
    {"CHDIR '/tmp/Mixed Case'", C::ChDir, "/tmp/Mixed Case"},
    {"DELETE Down/*.Tmp", C::Delete, "Down/*.Tmp"},
    // The recorder's lines.
    {"Wait 'ogin' 300", C::Wait, "ogin", 300},
    {"Send 'guest^M'", C::Send, "guest\r"},
    {"Send '^M'", C::Send, "\r"},
};

// Each line is compiled together with ":start" and ":end", so IF and GOTO targets resolve. Labels
// become nodes too, which is why three nodes are expected. The node under test is always first, so
// its Line is 1.
TEST(ScriptCompile, EachCommandCompilesIntoItsNode) {
    for (const auto& c : kNodes) {
        SCOPED_TRACE(c.line);
        TCompiledScript s;
        TScriptError e;
        // CompileScript returns 0 on success; on failure it returns the error code and fills `e`,
        // whose text is printed here.
        ASSERT_EQ(CompileScript({c.line, ":start", ":end"}, s, e), 0) << e.Desc;
        ASSERT_EQ(s.Nodes.size(), 3u);
        const TPxScriptNode& n = s.Nodes[0];
        EXPECT_EQ(n.Command, c.command);
        EXPECT_EQ(n.Data, c.data);
        EXPECT_EQ(n.Value, c.value);
        EXPECT_EQ(n.Condition, c.condition);
        EXPECT_EQ(n.Option, c.option);
        EXPECT_EQ(n.Line, 1u);
    }
}

// Lines compiled together, the code CompileScript must return, and the 1-based line it is reported
// on. Blank and comment lines are counted in that line number.
struct ErrorCase {
    std::vector<std::string> lines;
    int code;
    uint32_t line;
};

// One character over the length limit: the limits test below compiles a 128-character SEND.
const std::string k129(129, 'x');

// The WAITMULTI case with 21 strings fails, while the limits test accepts 20. The last case has
// 120 characters plus nine `^M` pairs, which is 129 bytes once decoded.
const ErrorCase kErrors[] = {
    {{"", "; comment", "JUMP start"}, kScrBadCommand, 3},   // blank and comment lines count
    {{"'' x"}, kScrBadCommand, 1},
    {{"INITPORT"}, kScrBadParam1, 1},
    {{"INITPORT LPT1 9600"}, kScrBadParam1, 1},
    {{"INITPORT COM0 9600"}, kScrBadParam1, 1},
    {{"INITPORT COM1"}, kScrBadParam2, 1},
    {{"INITPORT COM1 fast"}, kScrBadParam2, 1},
    {{"SEND"}, kScrBadParam1, 1},
    {{"WAIT"}, kScrBadParam1, 1},
    {{"WAIT ''"}, kScrBadParam1, 1},
    {{"WAIT 'x'"}, kScrBadParam2, 1},
    {{"WAIT 'x' -1"}, kScrBadParam2, 1},
    {{"WAIT 'x' 65536"}, kScrBadParam2, 1},
    {{"WAITMULTI 'a||b' 9"}, kScrBadParam1, 1},
    {{"WAITMULTI 'a|b'"}, kScrBadParam2, 1},
    {{"WAITMULTI 1|2|3|4|5|6|7|8|9|10|11|12|13|14|15|16|17|18|19|20|21 9"}, kScrTooManyStrings, 1},
    {{"IF"}, kScrBadParam1, 1},
    {{"IF 0 x", ":x"}, kScrBadParam1, 1},
    {{"IF MAYBE x", ":x"}, kScrBadParam1, 1},
    {{"IF SUCCESS"}, kScrBadParam2, 1},
    {{"GOTO"}, kScrBadParam1, 1},
    {{"SENDBREAK"}, kScrBadParam2, 1},
    {{"DELAY soon"}, kScrBadParam2, 1},
    {{"SET"}, kScrBadOption, 1},
    {{"SET SPEED 5"}, kScrBadOption, 1},
    {{"SET RETRY"}, kScrBadParam2, 1},
    {{"SET DIRECTORY"}, kScrBadParam2, 1},
    {{"SET ZSKIPNOFILE maybe"}, kScrBadParam2, 1},
    {{"UPLOAD"}, kScrBadParam2, 1},
    {{"DOWNLOAD zmodem8k"}, kScrBadParam2, 1},
    {{"DOWNLOAD bplus"}, kScrBadParam2, 1},
    {{"CHDIR"}, kScrBadParam1, 1},
    {{"DELETE"}, kScrBadParam1, 1},
    {{":a", "GOTO a", "IF 2 nowhere"}, kScrNoLabel, 3},
    {{"SEND " + k129}, kScrTooLong, 1},
    {{"SEND '" + k129}, kScrTooLong, 1},   // an open quote runs to the end
    {{"SEND '" + std::string(120, 'x') + "^M^M^M^M^M^M^M^M^M'"}, kScrTooLong, 1},
};

// For each case, the return value, `e.Code` and `e.Line` must agree. The description must come
// from ScriptErrorText for the same code, so all error text comes from that one function.
TEST(ScriptCompile, ErrorsCarryTheirCodeTextAndLine) {
    for (const auto& c : kErrors) {
        SCOPED_TRACE(c.lines.back());
        TCompiledScript s;
        TScriptError e;
        EXPECT_EQ(CompileScript(c.lines, s, e), c.code);
        EXPECT_EQ(e.Code, c.code);
        EXPECT_EQ(e.Line, c.line);
        EXPECT_EQ(e.Desc, ScriptErrorText(c.code));
    }
}

// Codes in the 99xx range have fixed texts, and `\r` splits a two-line text. Any other number is
// reported as an OS error with its number filled in, as 2 shows.
TEST(ScriptCompile, ErrorTexts) {
    EXPECT_EQ(ScriptErrorText(9901), "Not a valid script command");
    EXPECT_EQ(ScriptErrorText(9902), "Bad format for first parameter\ror first parameter missing");
    EXPECT_EQ(ScriptErrorText(9903), "Bad format for second parameter\ror second parameter missing");
    EXPECT_EQ(ScriptErrorText(9904), "Label is referenced but never defined");
    EXPECT_EQ(ScriptErrorText(9905), "Bad option in SET command");
    EXPECT_EQ(ScriptErrorText(9906), "Too many strings in WaitMulti command");
    EXPECT_EQ(ScriptErrorText(9908), "Command string too long");
    EXPECT_EQ(ScriptErrorText(2), "DOS error 2 while processing script");
}

// The first two lines sit exactly at the limits: 128 characters and 20 WAITMULTI strings. The
// third line is separated from its command by a tab. The `\x01` and `\xff` after the closing quote
// end the parameter, so "ignored" is never read.
TEST(ScriptCompile, LimitsAreExactAndSeparatorsAreAnyControlOrHighByte) {
    TCompiledScript s;
    TScriptError e;
    const std::string twenty = "1|2|3|4|5|6|7|8|9|10|11|12|13|14|15|16|17|18|19|20";
    ASSERT_EQ(CompileScript({"SEND " + std::string(128, 'x'), "WAITMULTI " + twenty + " 1",
                             "SEND\t'a b'\x01\xff" "ignored"},
                            s, e),
              0)
        << e.Desc;
    EXPECT_EQ(s.Nodes[0].Data.size(), 128u);
    EXPECT_EQ(s.Nodes[2].Data, "a b");
}

// The recorder writes a wait, a branch and a send per typed line, and ":End".
TEST(ScriptCompile, RecordedScriptCompiles) {
    // The recorder's pattern is a wait, an "If Timeout End" and a send for each typed line,
    // followed by the one label all the branches jump to.
    TCompiledScript s;
    TScriptError e;
    ASSERT_EQ(CompileScript({"Wait 'login' 300", "If Timeout End", "Send 'guest^M'", "Wait 'word:' 300",
                             "If Timeout End", "Send '^M'", ":End"},
                            s, e),
              0)
        << e.Desc;
    // ":End" is the seventh line, and Labels maps the uppercased name to its 0-based node index,
    // 6.
    ASSERT_EQ(s.Nodes.size(), 7u);
    EXPECT_EQ(s.Labels.at("END"), 6u);
}

// Untrusted input: a binary file, a 1 MiB line, 100,000 labels.
TEST(ScriptCompile, HostileInputFailsOrCompilesWithoutBlowingUp) {
    // Every line here is run through CompileScript; each must either compile or return an error
    // code.
    TCompiledScript s;
    TScriptError e;
    std::string binary;
    // Multiplying by 131 and keeping the low byte steps through every byte value, so control and
    // high bytes appear in a single line.
    for (int i = 0; i < 4096; ++i) binary += static_cast<char>((i * 131) & 0xFF);
    EXPECT_NE(CompileScript({binary}, s, e), 0);

    // A megabyte of text gives kScrTooLong rather than being stored.
    EXPECT_EQ(CompileScript({"SEND " + std::string(1 << 20, 'a')}, s, e), kScrTooLong);
    // The megabyte of spaces is taken as separators, so the stored text is just "x".
    EXPECT_EQ(CompileScript({"DISPLAY " + std::string(1 << 20, ' ') + "x"}, s, e), 0);
    // Commas are separators (compare "send hello,world"), so a line made only of commas compiles
    // as if it were empty.
    EXPECT_EQ(CompileScript({std::string(1 << 20, ',')}, s, e), 0);

    std::vector<std::string> lines;
    // Label lookup ignores case: the lowercase "GOTO l…" lines resolve against the ":L…" labels.
    for (int i = 0; i < 100000; ++i) lines.push_back(":L" + std::to_string(i));
    for (int i = 0; i < 100000; i += 7) lines.push_back("GOTO l" + std::to_string(i));
    EXPECT_EQ(CompileScript(lines, s, e), 0);
    // GOTO lines add no labels: there is exactly one entry per ":L" line, indexed by its position.
    EXPECT_EQ(s.Labels.size(), 100000u);
    EXPECT_EQ(s.Labels.at("L99999"), 99999u);
}

}  // namespace
}  // namespace pellix
