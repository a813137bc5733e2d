// The recorder fed a screen line (the host's output) and typed keys: what it
// writes must always compile, send what was typed (apostrophes aside, which
// and Ctrl-^ cannot always be written) and wait for text taken from the screen line.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "script/script_language.h"
#include "script/script_recorder.h"

namespace {

void Check(bool ok) {
    if (!ok) std::abort();
}

// Apostrophes and Ctrl-^ cannot always be written down.
std::string WithoutQuotes(std::string s) {
    std::string out;
    for (char c : s)
        if (c != '\'' && c != 0x1E) out += c;
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace pellix;
    // The first 0 byte ends the screen line; the rest is typed (13 = Enter).
    const std::string in(reinterpret_cast<const char*>(data), size);
    const size_t split = in.find('\0');
    const std::string screen = split == std::string::npos ? in : in.substr(0, split);
    const std::string typed = split == std::string::npos ? std::string() : in.substr(split + 1) + "\r";
    TScriptRecorder r;
    r.Start();
    for (char k : typed) r.Key(k, [&] { return screen; });
    TCompiledScript s;
    TScriptError e;
    Check(CompileScript(r.Script(), s, e) == 0);
    std::string sent;
    for (const auto& n : s.Nodes) {
        if (n.Command == TScriptCommand::Send) sent += n.Data;
        if (n.Command == TScriptCommand::Wait) Check(!n.Data.empty() && screen.find(n.Data) != std::string::npos);
    }
    Check(WithoutQuotes(sent) == WithoutQuotes(typed));
    return 0;
}
