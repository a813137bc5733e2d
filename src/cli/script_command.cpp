// pellix-cli script: runs a script over a line. What the remote side sends goes
// to stdout as it arrives (or, with --render, through the emulator into a
// screen printed at the end); DISPLAY text goes to stderr.
#include <cstdio>
#include <string>

#include "cli/commands.h"
#include "cli/dial.h"
#include "cli/line.h"
#include "comm/exceptions.h"
#include "platform/message_loop.h"
#include "platform/tick.h"
#include "protocols/framework.h"
#include "protocols/protocol_component.h"
#include "script/script_engine.h"
#include "terminal/render.h"

namespace pellix::cli {
namespace {

constexpr int kLoopSliceMs = 100;
constexpr int kDrainRounds = 40;   // x 50 ms for the last bytes to leave
constexpr int kDrainSliceMs = 50;
constexpr int kReadChunk = 4096;
constexpr uint16_t kLineInSize = 16384;
constexpr uint16_t kLineOutSize = 49152;   // room for a transfer's bursts

struct ScriptOptions {
    std::string Line;
    std::string File;
    bool Raw = false;
    bool Render = false;
    DialOptions Dial;   // --dial/--answer on a modem --line
};

// The terminal the script talks to: received bytes to stdout, or into the
// screen for --render, and to the script's waits. Paused (inactive) while a
// transfer owns the line.
class CliTerminal : public TPxScriptTerminal {
public:
    CliTerminal(TPxWinsockPort& port, TPxCustomScript& script, bool render)
        : Port(port), Script(script), Render(render) {
        if (Render) Screen.Start(TRenderOptions{});
    }
    bool Active() const override { return On; }
    void SetActive(bool v) override {
        On = v;
        if (On) Drain();
    }
    void WriteString(const std::string& s) override {
        if (Render) Screen.Feed(s);
    }
    void Drain() {
        if (!On || !Port.Open()) return;
        char buf[kReadChunk];
        int n;
        while ((n = GetBlock(Port.Handle(), buf, sizeof buf)) > 0) {
            Script.NoteReceived(buf, static_cast<size_t>(n));
            if (Render) Screen.Feed(reinterpret_cast<const uint8_t*>(buf), static_cast<size_t>(n));
            else std::fwrite(buf, 1, static_cast<size_t>(n), stdout);
        }
        if (!Render) std::fflush(stdout);
    }
    TRenderer Screen;   // fed as data arrives: a flooding host costs no memory

private:
    TPxWinsockPort& Port;
    TPxCustomScript& Script;
    bool Render;
    bool On = true;
};

bool NeedsLine(TScriptCommand c) {
    switch (c) {
    case TScriptCommand::Send:
    case TScriptCommand::Wait:
    case TScriptCommand::WaitMulti:
    case TScriptCommand::SendBreak:
    case TScriptCommand::Upload:
    case TScriptCommand::Download: return true;
    default: return false;
    }
}

std::string OneLine(std::string s) {
    for (char& c : s)
        if (c == '\r' || c == '\n') c = ' ';
    return s;
}

// LINE for INITPORT: "COMn" with its baud, or a LINE form (a serial one
// without a speed takes INITPORT's).
std::string InitPortLine(const std::string& name, uint32_t baud) {
    std::string line = name.rfind("COM", 0) == 0 ? "serial:" + name : name;
    if (baud && line.rfind("serial:", 0) == 0 && line.find(',') == std::string::npos)
        line += "," + std::to_string(baud);
    return line;
}

LineOptions ScriptLineOptions(const ScriptOptions& o) {
    LineOptions lo;
    lo.Raw = o.Raw;
    lo.InSize = kLineInSize;
    lo.OutSize = kLineOutSize;
    return lo;
}

// Every line this command opens goes through here (--line, INITPORT).
bool OpenScriptLine(TPxWinsockPort& port, const std::string& line, const ScriptOptions& o, std::string& error) {
    return OpenLineOn(port, line, ScriptLineOptions(o), error);
}

void ReportFile(TPxCustomProtocol& p, uint16_t log) {
    const std::string name = ShownText(p.FileName());
    switch (log) {
    case lfReceiveOk:
    case lfTransmitOk:
        std::fprintf(stderr, "%s: %s %lld bytes\n", name.c_str(), log == lfReceiveOk ? "received" : "sent",
                     static_cast<long long>(p.BytesTransferred()));
        return;
    case lfReceiveFail:
    case lfTransmitFail:
        std::fprintf(stderr, "%s: failed: %s\n", name.c_str(), StatusText(p.ProtocolStatus()).c_str());
        return;
    case lfReceiveSkip:
    case lfTransmitSkip: std::fprintf(stderr, "%s: skipped\n", name.c_str()); return;
    default: return;
    }
}

bool ParseArgs(int argc, char** argv, ScriptOptions& o, int& status) {
    status = kExitUsage;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--line" || a == "-l") {
            if (i + 1 >= argc) {
                Error("option " + a + " needs a value");
                return false;
            }
            o.Line = argv[++i];
        } else if (a == "--raw") {
            o.Raw = true;
        } else if (a == "--render") {
            o.Render = true;
        } else if (bool bad = false; TakeDialOption(argc, argv, i, o.Dial, bad)) {
            if (bad) return false;
        } else if (a == "-h" || a == "--help") {
            for (const auto& c : Commands())
                if (std::string(c.name) == "script") std::printf("Usage: pellix-cli %s\n", c.usage + 2);
            status = kExitOk;
            return false;
        } else if (a.size() > 1 && a[0] == '-') {
            Error("unknown option '" + a + "'");
            return false;
        } else if (!o.File.empty()) {
            Error("only one SCRIPT");
            return false;
        } else {
            o.File = a;
        }
    }
    if (o.File.empty()) {
        Error("missing SCRIPT");
        return false;
    }
    if (o.Dial.Wanted() && o.Line.empty()) {
        Error("--dial and --answer need --line");
        return false;
    }
    if (!o.Line.empty()) {
        LineSpec spec;
        std::string error;
        if (!ParseLine(o.Line, spec, error) || !CheckDialLine(o.Line, o.Dial, error)) {
            Error(error);
            return false;
        }
    }
    status = kExitOk;
    return true;
}

int RunScript(int argc, char** argv) {
    ScriptOptions o;
    int status = kExitOk;
    if (!ParseArgs(argc, argv, o, status)) return status;

    MessageLoop loop;
    TPxWinsockPort port;
    port.SetAutoOpen(false);
    TPxScript script;
    script.SetScriptFile(o.File);
    try {
        script.PrepareScript();
    } catch (const Eerror&) {
        if (script.ErrLineNum() == 0) {
            Error(o.File + ": cannot be read");
            return kExitUsage;
        }
        std::fprintf(stderr, "%s:%u: %s\n", o.File.c_str(), script.ErrLineNum(), OneLine(script.ErrDesc()).c_str());
        return kExitUsage;
    }

    ModemCall call;   // hangs up when the script ends
    if (!o.Line.empty()) {
        std::string error;
        if (!OpenScriptLine(port, o.Line, o, error)) {
            Error(error);
            return kExitLine;
        }
        if (o.Dial.Wanted() && !call.Connect(port, o.Dial, error)) {
            Error(error);
            return kExitLine;
        }
    }

    CatchInterrupts();

    CliTerminal terminal(port, script, o.Render);
    port.OnTriggerAvail = [&terminal](TPxCustomComPort&, uint16_t) { terminal.Drain(); };
    struct Unhook {
        TPxWinsockPort& Port;
        ~Unhook() { Port.OnTriggerAvail = nullptr; }   // the terminal goes first
    } unhook{port};
    // What came as the line came up (a banner after CONNECT) is the script's
    // to wait for too.
    terminal.Drain();
    TPxProtocol protocol;
    protocol.SetComPort(&port);
    protocol.SetUpcaseFileNames(false);   // names keep their case on this host
    protocol.SetDestinationDirectory(".");
    protocol.SetZmodemFinishRetry(2);
    // An existing file is kept and a download takes a free name, whatever a
    // Zmodem sender asks, until the script says otherwise (SET WRITE..., SET ZWRITE...).
    protocol.SetZmodemOptionOverride(true);
    protocol.SetZmodemFileOption(zfoNoOption);
    protocol.OnProtocolLog = [](TPxCustomProtocol& p, uint16_t log) { ReportFile(p, log); };

    std::string lineError;
    script.SetComPort(&port);
    script.SetProtocol(&protocol);
    script.SetTerminal(&terminal);
    script.SetLineOpener([&](TPxCustomComPort&, const std::string& name, uint32_t baud) {
        if (!OpenScriptLine(port, InitPortLine(name, baud), o, lineError)) {
            Error(lineError);
            throw EPxException(lineError);
        }
    });
    script.OnScriptDisplay = [](TPxCustomScript&, const std::string& text) {
        std::fwrite(text.data(), 1, text.size(), stderr);
        std::fflush(stderr);
    };
    // The last command started: a failure without a line names it.
    TScriptCommand lastCommand = TScriptCommand::Label;
    uint32_t lastLine = 0;
    bool anyCommand = false;
    script.OnScriptCommandStart = [&](TPxCustomScript&, const TPxScriptNode& node, int) {
        lastCommand = node.Command;
        lastLine = node.Line;
        anyCommand = true;
    };
    bool finished = false;
    int condition = 0;
    script.OnScriptFinish = [&](TPxCustomScript&, int c) {
        finished = true;
        condition = c;
    };

    bool cancelled = false, lost = false;
    try {
        script.StartScript();
    } catch (const std::exception& e) {
        Error(e.what());
        return kExitFailed;
    }
    while (!finished) {
        loop.WaitAndProcess(kLoopSliceMs);
        if (finished) break;
        if (Interrupted()) {
            cancelled = true;
            script.CancelScript();
        } else if (port.Open() && !LineUp(port) && script.RunState() == TScriptRunState::Waiting &&
                   script.WaitingFor() != TScriptWait::Transfer && InputSettled(port.Handle())) {
            // (A transfer ends by itself when the line goes, with its own result.)
            // The carrier is read as it is now, the data as the dispatcher
            // hands it over: only once everything that came before the drop
            // has reached the script (a delivery handed over just now is taken
            // here) is a script still waiting on the line known to have lost it.
            loop.ProcessPending();
            if (!finished && script.RunState() == TScriptRunState::Waiting &&
                script.WaitingFor() != TScriptWait::Transfer && InputSettled(port.Handle())) {
                lost = true;
                script.CancelScript();
            }
        }
    }
    // A command that failed on a dead line failed because the line was lost.
    if (condition != kCondSuccess && port.Open() && !LineUp(port)) lost = true;
    if (port.Open()) {
        terminal.Drain();
        for (int i = 0; i < kDrainRounds && OutBuffUsed(port.Handle()) > 0; ++i) loop.WaitAndProcess(kDrainSliceMs);
    }
    if (o.Render) {
        const std::string out = terminal.Screen.Result();
        std::fwrite(out.data(), 1, out.size(), stdout);
        std::fflush(stdout);
    }
    if (cancelled) {
        Error("script cancelled");
        return kExitCancelled;
    }
    if (lost) {
        Error("the line was lost");
        return kExitLine;
    }
    if (!lineError.empty()) return kExitLine;
    if (condition != kCondSuccess && !anyCommand) {
        Error(o.File + ": no commands to run");
    } else if (condition != kCondSuccess && !port.Open() && NeedsLine(lastCommand)) {
        std::fprintf(stderr, "pellix-cli: %s:%u: %s needs a line: give --line LINE or open one with INITPORT\n",
                     o.File.c_str(), lastLine, ScriptCommandName(lastCommand).c_str());
    }
    return condition == kCondSuccess ? kExitOk : kExitFailed;
}

CommandRegistrar reg("script", &RunScript,
                     "  script  [--line LINE [--dial NUMBER | --answer]] [--raw] [--render] SCRIPT\n"
                     "          run SCRIPT over LINE (or the line its INITPORT opens); what arrives goes\n"
                     "          to stdout, or with --render the final screen is printed as text; DISPLAY\n"
                     "          text goes to stderr. --raw: no telnet on tcp:/listen: lines. Exit 0 when\n"
                     "          the script ran to its end, 1 when it ended by a failure, 2 for a compile\n"
                     "          error (SCRIPT:LINE: text), 3 when the line could not be opened or was\n"
                     "          lost, 130 Ctrl-C. --dial/--answer (with --init, --hangup) make the call\n"
                     "          first on a modem LINE, as for send and receive");

}  // namespace
}  // namespace pellix::cli
