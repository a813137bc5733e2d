// The script tokenizer and compiler.
#include "script/script_language.h"

#include <cctype>

namespace pellix {
namespace {

constexpr char kQuote = '\'';
// In SEND, DISPLAY and WAIT text, "^^" gives a literal '^' and "^x" gives the upper-cased x minus
// kControlOffset, so "^M" is 77 - 64 = 13; a '^' that ends the text is kept as is.
constexpr char kEscape = '^';
// Only a first token that starts with ';' makes the line a comment; a ';' in a later token is
// ordinary text.
constexpr char kCommentStart = ';';
constexpr char kLabelStart = ':';
constexpr uint8_t kControlOffset = 64;
// ComNumber reports failure as 0, so a COM port must be numbered 1 to 255.
constexpr uint32_t kMaxComNumber = 255;
// The tokenizer stops after three tokens, so anything after the second parameter is never read or
// length-checked.
constexpr size_t kTokensNeeded = 3;   // command and two parameters
// Ten digits accumulate to at most 9,999,999,999, which fits in uint64_t, so the later comparison
// with `max` cannot be fooled by wraparound.
constexpr size_t kMaxNumberDigits = 10;
constexpr uint32_t kMaxCondition = 0xFFFF;

// Bytes below 33 (space and control bytes), bytes above 127, and ',' split tokens; DEL (127) does
// not.
bool IsSeparator(unsigned char c) { return c < 33 || c > 127 || c == ','; }

struct NamedProtocol {
    const char* Name;
    TProtocolType Type;
};
// Matching is by whole name after upper-casing, so "XMODEM1K" never resolves to "XMODEM".
constexpr NamedProtocol kProtocolNames[] = {
    {"XMODEM", ptXmodem}, {"XMODEMCRC", ptXmodemCRC}, {"XMODEM1K", ptXmodem1K}, {"XMODEM1KG", ptXmodem1KG},
    {"YMODEM", ptYmodem}, {"YMODEMG", ptYmodemG},     {"ZMODEM", ptZmodem},     {"KERMIT", ptKermit},
    {"ASCII", ptAscii},
};

struct NamedCommand {
    const char* Name;
    TScriptCommand Command;
};
// Compile uses this table to turn a name into a command, and ScriptCommandName uses it to turn a
// command into a name; Label has no entry.
constexpr NamedCommand kCommandNames[] = {
    {"INITPORT", TScriptCommand::InitPort}, {"DONEPORT", TScriptCommand::DonePort},
    {"SEND", TScriptCommand::Send},         {"WAIT", TScriptCommand::Wait},
    {"WAITMULTI", TScriptCommand::WaitMulti}, {"IF", TScriptCommand::If},
    {"DISPLAY", TScriptCommand::Display},   {"GOTO", TScriptCommand::Goto},
    {"SENDBREAK", TScriptCommand::SendBreak}, {"DELAY", TScriptCommand::Delay},
    {"SET", TScriptCommand::Set},           {"UPLOAD", TScriptCommand::Upload},
    {"DOWNLOAD", TScriptCommand::Download}, {"CHDIR", TScriptCommand::ChDir},
    {"DELETE", TScriptCommand::Delete},
};

}  // namespace

// Label and any other command without a table entry reach the final return.
std::string ScriptCommandName(TScriptCommand command) {
    for (const auto& c : kCommandNames)
        if (c.Command == command) return c.Name;
    return "";
}

namespace {

struct NamedOption {
    const char* Name;
    TScriptOption Option;
};
// The Write* and Z* options other than ZSKIPNOFILE take no parameter; Set() accepts them through
// its default case.
constexpr NamedOption kOptionNames[] = {
    {"RETRY", TScriptOption::Retry},
    {"DIRECTORY", TScriptOption::Directory},
    {"FILEMASK", TScriptOption::FileMask},
    {"FILENAME", TScriptOption::FileName},
    {"WRITEFAIL", TScriptOption::WriteFail},
    {"WRITERENAME", TScriptOption::WriteRename},
    {"WRITEANYWAY", TScriptOption::WriteAnyway},
    {"ZWRITECLOBBER", TScriptOption::ZWriteClobber},
    {"ZWRITEPROTECT", TScriptOption::ZWriteProtect},
    {"ZWRITENEWER", TScriptOption::ZWriteNewer},
    {"ZSKIPNOFILE", TScriptOption::ZSkipNoFile},
};

struct NamedCondition {
    const char* Name;
    uint16_t Condition;
};
// IF tries these names first and falls back to a number only when none matches.
constexpr NamedCondition kConditionNames[] = {
    {"SUCCESS", kCondSuccess}, {"TIMEOUT", kCondTimeout}, {"FAIL", kCondFail}};

// Decimal digits only, no larger than `max`.
bool ParseNumber(const std::string& s, uint32_t max, uint32_t& out) {
    if (s.empty() || s.size() > kMaxNumberDigits) return false;
    uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    if (v > max) return false;
    out = static_cast<uint32_t>(v);
    return true;
}

// "COMn" in any case -> n, else 0.
uint32_t ComNumber(const std::string& s) {
    // "com3" passes the upper-cased prefix test and yields 3. "COM" is shorter than four
    // characters, and "COM0" parses to 0, so both read as failure.
    if (s.size() < 4 || ScriptUpper(s.substr(0, 3)) != "COM") return 0;
    uint32_t n = 0;
    return ParseNumber(s.substr(3), kMaxComNumber, n) ? n : 0;
}

// A connection in the form the command-line front end takes ("tcp:HOST:PORT",
// "serial:/dev/ttyUSB0,115200", "stdio", ...): checked when it is opened.
bool IsLineForm(const std::string& s) { return s == "stdio" || s.find(':') != std::string::npos; }

// Fills one node from the tokens of one line; each helper returns 0 or a kScr error code. The
// caller guarantees that T[0] exists and is not empty.
class LineCompiler {
public:
    LineCompiler(const std::vector<std::string>& tokens, TPxScriptNode& node) : T(tokens), N(node) {}
    // 0 or an error code.
    int Compile();

private:
    bool Has(size_t i) const { return T.size() > i; }
    const std::string& P1() const { return T[1]; }
    const std::string& P2() const { return T[2]; }
    int Text(const std::string& param);
    int Ticks(size_t index, int error);
    int WaitMulti();
    int Condition();
    int Set();
    int Protocol();
    int InitPort();

    const std::vector<std::string>& T;
    TPxScriptNode& N;
};

// The text keeps its case and has its '^' escapes resolved; WAITMULTI, unlike this, upper-cases
// its raw parameter.
int LineCompiler::Text(const std::string& param) { return UnescapeScriptText(param, N.Data); }

// Stores the parsed count in N.Value, capped at kMaxScriptTicks; a missing or non-decimal
// parameter returns the caller's error code.
int LineCompiler::Ticks(size_t index, int error) {
    if (!Has(index) || !ParseNumber(T[index], kMaxScriptTicks, N.Value)) return error;
    return 0;
}

// The loop runs one past the end so that the last segment is checked too. Each separator adds one
// text, so two separators give a count of 3. A leading, doubled or trailing separator leaves an
// empty segment and is rejected.
int LineCompiler::WaitMulti() {
    if (!Has(1) || P1().empty()) return kScrBadParam1;
    size_t count = 1;
    size_t start = 0;
    for (size_t i = 0; i <= P1().size(); ++i) {
        if (i < P1().size() && P1()[i] != kWaitMultiSeparator) continue;
        if (i == start) return kScrBadParam1;   // an empty text would match nothing
        if (i < P1().size() && ++count > kMaxWaitMultiTexts) return kScrTooManyStrings;
        start = i + 1;
    }
    N.Data = ScriptUpper(P1());
    return Ticks(2, kScrBadParam2);
}

// 0 marks "not found" here, so neither a name nor the number 0 can produce condition 0.
int LineCompiler::Condition() {
    if (!Has(1)) return kScrBadParam1;
    const std::string c = ScriptUpper(P1());
    N.Condition = 0;
    for (const auto& n : kConditionNames)
        if (c == n.Name) N.Condition = n.Condition;
    uint32_t v = 0;
    if (N.Condition == 0 && ParseNumber(c, kMaxCondition, v)) N.Condition = static_cast<uint16_t>(v);
    if (N.Condition == 0) return kScrBadParam1;
    if (!Has(2) || P2().empty()) return kScrBadParam2;
    N.Data = ScriptUpper(P2());
    return 0;
}

int LineCompiler::Set() {
    if (!Has(1)) return kScrBadOption;
    const std::string o = ScriptUpper(P1());
    const NamedOption* found = nullptr;
    for (const auto& n : kOptionNames)
        if (o == n.Name) found = &n;
    if (!found) return kScrBadOption;
    N.Option = static_cast<uint8_t>(found->Option);
    switch (found->Option) {
    // The retry count uses the same decimal limit as tick counts.
    case TScriptOption::Retry: return Ticks(2, kScrBadParam2);
    case TScriptOption::Directory:
    case TScriptOption::FileMask:
    case TScriptOption::FileName:
        // Paths keep their case: on this host another case is another file.
        if (!Has(2) || P2().empty()) return kScrBadParam2;
        N.Data = P2();
        return 0;
    case TScriptOption::ZSkipNoFile: {
        if (!Has(2)) return kScrBadParam2;
        const std::string v = ScriptUpper(P2());
        // The accepted words are compared after upper-casing, so "on" and "Off" are accepted as
        // well.
        if (v == "TRUE" || v == "ON") N.Value = 1;
        else if (v == "FALSE" || v == "OFF") N.Value = 0;
        else return kScrBadParam2;
        return 0;
    }
    default: return 0;
    }
}

// A protocol name is the first parameter, yet a bad or missing one reports the second-parameter
// code.
int LineCompiler::Protocol() {
    // Protocol names report the second-parameter code.
    if (!Has(1) || ScriptProtocolType(P1()) == ptNoProtocol) return kScrBadParam2;
    N.Data = ScriptUpper(P1());
    return 0;
}

// "com02,9600" gives Data "COM2" and Value 9600, because std::to_string drops the leading zero.
// "tcp:host:23" with no second token leaves Value untouched, but if a second token is given it
// must be a non-zero number.
int LineCompiler::InitPort() {
    if (!Has(1)) return kScrBadParam1;
    const bool line = IsLineForm(P1());
    if (!line && ComNumber(P1()) == 0) return kScrBadParam1;
    N.Data = line ? P1() : "COM" + std::to_string(ComNumber(P1()));
    // A LINE carries its own settings; a COM port needs its speed.
    if (line && !Has(2)) return 0;
    if (!Has(2) || !ParseNumber(P2(), UINT32_MAX, N.Value) || N.Value == 0) return kScrBadParam2;
    return 0;
}

int LineCompiler::Compile() {
    const std::string word = ScriptUpper(T[0]);
    // ":" alone leaves an empty name and is rejected; "::x" is accepted with the name ":X".
    if (word[0] == kLabelStart) {
        N.Command = TScriptCommand::Label;
        N.Data = word.substr(1);
        return N.Data.empty() ? kScrBadParam1 : 0;
    }
    const NamedCommand* found = nullptr;
    for (const auto& c : kCommandNames)
        if (word == c.Name) found = &c;
    if (!found) return kScrBadCommand;
    N.Command = found->Command;
    switch (N.Command) {
    case TScriptCommand::InitPort: return InitPort();
    case TScriptCommand::DonePort: return 0;
    case TScriptCommand::Send:
    // An empty quoted '' passes here, so SEND and DISPLAY may carry empty text.
    case TScriptCommand::Display: return Has(1) ? Text(P1()) : kScrBadParam1;
    case TScriptCommand::Wait: {
        if (!Has(1) || P1().empty()) return kScrBadParam1;
        if (int e = Text(P1())) return e;
        if (N.Data.empty()) return kScrBadParam1;
        return Ticks(2, kScrBadParam2);
    }
    case TScriptCommand::WaitMulti: return WaitMulti();
    case TScriptCommand::If: return Condition();
    case TScriptCommand::Goto:
        if (!Has(1) || P1().empty()) return kScrBadParam1;
        N.Data = ScriptUpper(P1());
        return 0;
    case TScriptCommand::SendBreak:
    // The tick count is the first token, but a bad or missing count reports the second-parameter
    // code.
    case TScriptCommand::Delay: return Ticks(1, kScrBadParam2);
    case TScriptCommand::Set: return Set();
    case TScriptCommand::Upload:
    case TScriptCommand::Download: return Protocol();
    case TScriptCommand::ChDir:
    case TScriptCommand::Delete:
        if (!Has(1) || P1().empty()) return kScrBadParam1;
        N.Data = P1();   // keeps its case, see Set()
        return 0;
    // The table lookup never yields Label, so this case falls through to the rejection below.
    case TScriptCommand::Label: break;
    }
    return kScrBadCommand;
}

}  // namespace

std::string ScriptUpper(std::string s) {
    // The cast to unsigned char keeps std::toupper defined for bytes above 127.
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

TProtocolType ScriptProtocolType(const std::string& name) {
    const std::string n = ScriptUpper(name);
    for (const auto& p : kProtocolNames)
        if (n == p.Name) return p.Type;
    return ptNoProtocol;
}

std::string ScriptErrorText(int code) {
    switch (code) {
    case kScrBadCommand: return "Not a valid script command";
    // The '\r' splits the message over two lines.
    case kScrBadParam1: return "Bad format for first parameter\ror first parameter missing";
    case kScrBadParam2: return "Bad format for second parameter\ror second parameter missing";
    case kScrNoLabel: return "Label is referenced but never defined";
    case kScrBadOption: return "Bad option in SET command";
    case kScrTooManyStrings: return "Too many strings in WaitMulti command";
    case kScrTooLong: return "Command string too long";
    // Any code not listed is shown as a file-system error code.
    default: return "DOS error " + std::to_string(code) + " while processing script";
    }
}

// Separators are skipped first, then a token is read: either quoted, up to the closing quote or
// the end of the line, or bare, up to the next separator. Each token is length-checked before it
// is stored, and the loop ends at `maxTokens` or at the end of the line.
int TokenizeScriptLine(const std::string& line, std::vector<std::string>& tokens, size_t maxTokens) {
    tokens.clear();
    size_t i = 0;
    const size_t n = line.size();
    while (tokens.size() < maxTokens) {
        while (i < n && IsSeparator(static_cast<unsigned char>(line[i]))) ++i;
        if (i >= n) break;
        size_t start = i, end;
        if (line[i] == kQuote) {
            start = ++i;
            while (i < n && line[i] != kQuote) ++i;
            end = i;
            // The character after a closing quote begins the next token at once, so "'ab'cd" gives
            // "ab" and "cd".
            if (i < n) ++i;   // past the closing quote
        } else {
            while (i < n && !IsSeparator(static_cast<unsigned char>(line[i]))) ++i;
            end = i;
        }
        if (end - start > kMaxScriptToken) return kScrTooLong;
        tokens.emplace_back(line, start, end - start);
    }
    return 0;
}

int UnescapeScriptText(const std::string& text, std::string& out) {
    out.clear();
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == kEscape && i + 1 < text.size()) {
            const char next = text[++i];
            c = next == kEscape ? kEscape
                                : static_cast<char>(std::toupper(static_cast<unsigned char>(next)) - kControlOffset);
        }
        out += c;
    }
    // The length limit applies to the unescaped result, so an escaped text may be longer in the
    // source than in the output.
    return out.size() > kMaxScriptToken ? kScrTooLong : 0;
}

// Compiles every line into nodes and stops at the first error, with a 1-based line number that
// counts blank and comment lines. After a failure, `out` holds the nodes compiled before the
// failing line.
int CompileScript(const std::vector<std::string>& lines, TCompiledScript& out, TScriptError& error) {
    out = TCompiledScript{};
    error = TScriptError{};
    std::vector<std::string> tokens;
    auto fail = [&](int code, uint32_t line) {
        error.Code = code;
        error.Line = line;
        error.Desc = ScriptErrorText(code);
        return code;
    };
    for (size_t i = 0; i < lines.size(); ++i) {
        const auto lineNo = static_cast<uint32_t>(i + 1);
        if (int e = TokenizeScriptLine(lines[i], tokens, kTokensNeeded)) return fail(e, lineNo);
        if (tokens.empty() || (!tokens[0].empty() && tokens[0][0] == kCommentStart)) continue;
        if (tokens[0].empty()) return fail(kScrBadCommand, lineNo);   // a quoted '' as command
        TPxScriptNode node;
        node.Line = lineNo;
        if (int e = LineCompiler(tokens, node).Compile()) return fail(e, lineNo);
        // try_emplace keeps the first of two labels with the same name; the label node itself
        // stays in Nodes at the index the label maps to.
        if (node.Command == TScriptCommand::Label) out.Labels.try_emplace(node.Data, out.Nodes.size());
        out.Nodes.push_back(std::move(node));
    }
    // References are checked only after all lines are compiled, so a GOTO or IF may name a label
    // defined further down; the reported line is that of the reference.
    for (const auto& node : out.Nodes)
        if ((node.Command == TScriptCommand::If || node.Command == TScriptCommand::Goto) &&
            !out.Labels.count(node.Data))
            return fail(kScrNoLabel, node.Line);
    return 0;
}

}  // namespace pellix
