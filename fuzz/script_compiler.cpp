// Random script files through the compiler. Whatever compiles must hold
// nodes the engine can run: known commands, texts within their limits, every
// IF and GOTO label defined.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "script/script_language.h"

namespace {

void Check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace pellix;
    std::vector<std::string> lines(1);
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == '\n') lines.emplace_back();
        else lines.back() += static_cast<char>(data[i]);
    }
    TCompiledScript s;
    TScriptError e;
    const int code = CompileScript(lines, s, e);
    if (code != 0) {
        Check(e.Code == code && e.Line >= 1 && e.Line <= lines.size() && !e.Desc.empty());
        return 0;
    }
    for (const auto& n : s.Nodes) {
        Check(n.Line >= 1 && n.Line <= lines.size());
        Check(static_cast<int>(n.Command) >= 2 && static_cast<int>(n.Command) <= 17);
        switch (n.Command) {
        case TScriptCommand::Send:
        case TScriptCommand::Wait:
        case TScriptCommand::Display: Check(n.Data.size() <= kMaxScriptToken); break;
        case TScriptCommand::If:
        case TScriptCommand::Goto: Check(s.Labels.count(n.Data) == 1); break;
        case TScriptCommand::Upload:
        case TScriptCommand::Download: Check(ScriptProtocolType(n.Data) != ptNoProtocol); break;
        default: break;
        }
    }
    return 0;
}
