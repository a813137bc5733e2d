// The script language: the tokenizer and the compiler that turns script lines
// into nodes. Knows nothing of ports or running; the engine (script_engine.h)
// executes what this produces.
#pragma once
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "protocols/protocol_data.h"

namespace pellix {

// Command codes, the Command values of the nodes.
enum class TScriptCommand : uint8_t {
    Label = 2,
    InitPort = 3,
    DonePort = 4,
    Send = 5,
    Wait = 6,
    WaitMulti = 7,
    If = 8,
    Display = 9,
    Goto = 10,
    SendBreak = 11,
    Delay = 12,
    Set = 13,
    Upload = 14,
    Download = 15,
    ChDir = 16,
    Delete = 17,
};

// Options of SET, the Option values of its nodes.
enum class TScriptOption : uint8_t {
    Retry,
    Directory,
    FileMask,
    FileName,
    WriteFail,
    WriteRename,
    WriteAnyway,
    ZWriteClobber,
    ZWriteProtect,
    ZWriteNewer,
    ZSkipNoFile,
};

// Script conditions: 1 success (or the first awaited text), 2..20 the n-th
// text of WAITMULTI, then time-out and failure.
constexpr uint16_t kCondSuccess = 1;
constexpr uint16_t kCondTimeout = 1001;
constexpr uint16_t kCondFail = 1002;

// Compile error codes.
constexpr int kScrBadCommand = 9901;
constexpr int kScrBadParam1 = 9902;
constexpr int kScrBadParam2 = 9903;
constexpr int kScrNoLabel = 9904;
constexpr int kScrBadOption = 9905;
constexpr int kScrTooManyStrings = 9906;
constexpr int kScrTooLong = 9908;

constexpr size_t kMaxScriptToken = 128;      // bytes of a token, and of a text after escapes
constexpr size_t kMaxWaitMultiTexts = 20;
constexpr char kWaitMultiSeparator = '|';
constexpr uint32_t kMaxScriptTicks = 0xFFFF;  // time-outs, delays, break lengths, retry limit

// One compiled command. Value holds a time-out, delay, break length, option
// value or baud; it is 32 bits wide so baud rates above 65535 survive.
struct TPxScriptNode {
    TScriptCommand Command = TScriptCommand::Label;
    std::string Data;
    uint8_t Option = 0;
    uint32_t Value = 0;
    uint16_t Condition = 0;
    uint32_t Line = 0;   // script line it came from
};

struct TCompiledScript {
    std::vector<TPxScriptNode> Nodes;
    // Upper-cased label name -> index of its node (the first definition wins).
    std::unordered_map<std::string, size_t> Labels;
};

struct TScriptError {
    int Code = 0;
    uint32_t Line = 0;   // 1-based; 0 when no line is to blame
    std::string Desc;
};

// ErrDesc of a compile error code ("DOS error N while processing script" for
// codes outside the list, e.g. a file that cannot be read).
std::string ScriptErrorText(int code);

// Compiles the lines (line i is numbered i + 1). Returns 0, or the error code
// with `error` filled; on error `out` holds what compiled before it.
int CompileScript(const std::vector<std::string>& lines, TCompiledScript& out, TScriptError& error);

// Splits one line into at most `maxTokens` tokens (quotes removed). Returns 0
// or kScrTooLong for a token longer than kMaxScriptToken.
int TokenizeScriptLine(const std::string& line, std::vector<std::string>& tokens, size_t maxTokens);

// "^" escapes of SEND, WAIT and DISPLAY texts; 0 or kScrTooLong.
int UnescapeScriptText(const std::string& text, std::string& out);

// The protocol a script name selects, any case; ptNoProtocol when none.
TProtocolType ScriptProtocolType(const std::string& name);

std::string ScriptUpper(std::string s);
// The keyword of a command as a script writes it ("SEND"); "" for a label.
std::string ScriptCommandName(TScriptCommand command);

}  // namespace pellix
