// pellix-cli dialing through the modem component.
#include "cli/dial.h"

#include <cctype>
#include <chrono>

#include "cli/commands.h"
#include "cli/line.h"
#include "comm/exceptions.h"
#include "modem/modem.h"
#include "platform/message_loop.h"
#include "platform/tick.h"

namespace pellix::cli {

namespace {

// HangUp multiplies this by the modem's tilde delay to get the quiet time it waits before sending
// the hang-up string.
constexpr int kTildesInGuard = 3;   // quiet before "+++", as the hang-up string's own pause after it
constexpr int kHangupLimitMs = 15000;
// The longest single wait on the message loop, so done() is checked at least this often.
constexpr int kLoopRoundMs = 50;

// Pumps this thread's message loop until done() holds. A timeout of 0 waits without limit, and
// false comes back only when a positive timeout runs out first. With no loop on the thread, it
// only polls done() again and again.
template <typename Done>
bool RunUntil(int timeoutMs, Done done) {
    MessageLoop* loop = MessageLoop::ForCurrentThread();
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done()) {
        if (timeoutMs > 0 && std::chrono::steady_clock::now() >= end) return false;
        if (loop) loop->WaitAndProcess(kLoopRoundMs);
    }
    return true;
}

}  // namespace

// True when argv[i] is one of the dial options, with i left on its value; false means the option
// belongs to another parser. A missing value reports an error, sets bad and leaves the field as it
// was.
bool TakeDialOption(int argc, char** argv, int& i, DialOptions& o, bool& bad) {
    const std::string a = argv[i];
    auto value = [&](std::string& out) {
        if (i + 1 >= argc) {
            Error("option " + a + " needs a value");
            bad = true;
            return;
        }
        out = argv[++i];
    };
    if (a == "--dial") {
        value(o.Number);
        if (!bad && o.Number.empty()) {
            Error("option --dial needs a number");
            bad = true;
        }
    } else if (a == "--init") {
        // An empty --init still counts as given, so Connect then sends no init command at all.
        value(o.Init);
        o.InitGiven = true;
    } else if (a == "--hangup") {
        value(o.HangupCmd);
    } else if (a == "--answer") {
        o.Answer = true;
    } else {
        return false;
    }
    return true;
}

// When no dial option was asked for, the line is not even parsed.
bool CheckDialLine(const std::string& line, const DialOptions& o, std::string& error) {
    if (!o.Wanted()) return true;
    if (!o.Number.empty() && o.Answer) {
        error = "--dial and --answer exclude each other";
        return false;
    }
    LineSpec spec;
    if (!ParseLine(line, spec, error)) return false;
    if (spec.Kind != LineKind::Serial && spec.Kind != LineKind::Com && spec.Kind != LineKind::Modem) {
        error = std::string(o.Answer ? "--answer" : "--dial") + " needs a modem line (serial:, COMn, modem:virtual)";
        return false;
    }
    return true;
}

const char* DialOptionsHelp() {
    return "  --dial NUMBER    on a modem line: dial first, hang up at the end\n"
           "                  (modem:virtual dials HOST[:PORT])\n"
           "  --init STRING    modem init string (default ATZ^M; ^M is a carriage return)\n"
           "  --answer         on a modem line: wait for a call first\n"
           "  --hangup STRING  hang-up string (default +++~~~ATH0^M; DTR drops DTR)\n";
}

ModemCall::ModemCall() = default;

ModemCall::~ModemCall() {
    // HangUp can throw, and the destructor swallows it.
    try {
        HangUp();
    } catch (...) {
    }
}

uint32_t ModemCall::Speed() const { return Modem_ ? Modem_->Speed() : 0; }

// Keeps the port for HangUp and owns the modem. It sends the init string first, then dials or
// answers, each time waiting on the message loop without a time limit until the modem reports.
// Connected_ is set only on success, so after a failure HangUp does nothing.
bool ModemCall::Connect(TPxWinsockPort& port, const DialOptions& o, std::string& error) {
    Port_ = &port;
    Modem_ = std::make_unique<TPxModem>();
    TPxModem& m = *Modem_;
    m.SetComPort(&port);
    // An empty --hangup keeps the modem's own hang-up string.
    if (!o.HangupCmd.empty()) m.SetHangupCmd(o.HangupCmd);
    const std::string init = o.InitGiven ? o.Init : m.InitCmd();
    try {
        m.StartModem();
        if (!init.empty()) {
            // -1 means no reply yet. Any processed status ends the wait, but only msgModemOk
            // counts as success.
            int how = -1;
            m.OnCommandProcessed = [&how](TPxCustomModem&, TModemStatus what, int32_t) { how = what; };
            m.SendCommand(init);
            RunUntil(0, [&] { return how >= 0; });
            // The handlers capture locals by reference, so they are cleared before those locals go
            // away.
            m.OnCommandProcessed = nullptr;
            if (how != msgModemOk) {
                error = "modem init '" + init + "': " + (how == msgModemError ? m.ErrorMsg() : "the modem did not answer");
                return false;
            }
        }
        bool done = false;
        std::string cause;
        m.OnModemIsConnected = [&](TPxCustomModem&) { done = true; };
        m.OnModemEvent = [&](TPxCustomModem& mm, TModemStatus what, int32_t) {
            switch (what) {
            case msgModemBusy: cause = mm.BusyMsg(); break;
            case msgModemVoice: cause = mm.VoiceMsg(); break;
            case msgModemNoCarrier: cause = mm.NoCarrierMsg(); break;
            case msgModemNoDialTone: cause = mm.NoDialToneMsg(); break;
            case msgModemError: cause = mm.ErrorMsg(); break;
            case msgDialTimedOut:
            case msgAnswerTimedOut: cause = "no answer (time-out)"; break;
            case msgConnectFailed:
                // A connect failure with no cause yet keeps waiting for the event that names it;
                // statuses not listed here are ignored.
                if (cause.empty()) return;   // the cause follows
                break;
            default: return;
            }
            done = true;
        };
        if (o.Answer) m.AutoAnswer(1);
        else m.Dial(o.Number);
        RunUntil(0, [&] { return done; });
        m.OnModemIsConnected = nullptr;
        m.OnModemEvent = nullptr;
        // A cause is set only on failure; OnModemIsConnected ends the wait with none.
        if (!cause.empty()) {
            error = (o.Answer ? std::string("answer: ") : "dial " + o.Number + ": ") + cause;
            return false;
        }
    } catch (const std::exception& e) {
        error = std::string(o.Answer ? "answer" : "dial " + o.Number) + ": " + e.what();
        return false;
    }
    Connected_ = true;
    return true;
}

void ModemCall::HangUp() {
    // Connected_ is cleared first, so a second call, such as the destructor's after an explicit
    // one, returns at once.
    if (!Connected_ || !Modem_) return;
    Connected_ = false;
    TPxModem& m = *Modem_;
    // The hang-up string is sent only while the port is open and the line is up; otherwise only
    // StopModem runs.
    if (Port_ && Port_->Open() && LineUp(*Port_)) {
        // The escape needs a quiet line before it.
        DelayTicks(kTildesInGuard * m.TildeDelay(), true);
        bool done = false;
        m.OnCommandProcessed = [&done](TPxCustomModem&, TModemStatus, int32_t) { done = true; };
        try {
            m.Hangup();
            std::string cmd = m.HangupCmd();
            for (char& c : cmd) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            // The comparison ignores case. With no string, or with DTR, there is no command reply
            // to wait for, so the wait ends at once.
            if (cmd.empty() || cmd == "DTR") done = true;   // DTR was dropped and raised again
            // Waits up to 15 s for the reply or for the modem to stop; exceptions are ignored, so
            // StopModem still runs.
            RunUntil(kHangupLimitMs, [&] { return done || !m.Started(); });
        } catch (const std::exception&) {
        }
        m.OnCommandProcessed = nullptr;
    }
    m.StopModem();
}

}  // namespace pellix::cli
