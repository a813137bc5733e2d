// Dialing for pellix-cli: --dial NUMBER, --init STRING and --answer on a
// modem line (serial:, COMn, modem:virtual). A ModemCall dials (or waits for
// a call) on an open line and hangs up when it ends; `send`, `receive` and
// `script` use it around their work.
#pragma once
#include <memory>
#include <string>

#include "comm/winsock_port.h"

namespace pellix {
class TPxModem;
}

namespace pellix::cli {

struct DialOptions {
    std::string Number;       // --dial
    std::string Init;         // --init (the modem component's init string when not given)
    bool InitGiven = false;
    bool Answer = false;      // --answer
    std::string HangupCmd;    // --hangup ("DTR" drops DTR); the component's when empty
    bool Wanted() const { return !Number.empty() || Answer; }
};

// Takes the option at argv[i] when it is one of the above (advancing i past
// its value). Returns false when it is none; sets `bad` (and prints the
// error) when its value is missing.
bool TakeDialOption(int argc, char** argv, int& i, DialOptions& o, bool& bad);

// False (with a message) when dialing was asked for on a LINE that has no modem.
bool CheckDialLine(const std::string& line, const DialOptions& o, std::string& error);

// The help text of the options, one per line, indented two spaces.
const char* DialOptionsHelp();

class ModemCall {
public:
    ModemCall();
    ~ModemCall();   // hangs up when still connected
    ModemCall(const ModemCall&) = delete;
    ModemCall& operator=(const ModemCall&) = delete;

    // Initialises the modem, then dials o.Number or waits for a call. Runs the
    // calling thread's message loop meanwhile. False with `error` set to one
    // line, e.g. "dial 10.0.0.5:23: BUSY".
    bool Connect(TPxWinsockPort& port, const DialOptions& o, std::string& error);
    // Hangs up (skipped when the carrier is already gone); idempotent.
    void HangUp();
    uint32_t Speed() const;

private:
    std::unique_ptr<TPxModem> Modem_;
    TPxWinsockPort* Port_ = nullptr;
    bool Connected_ = false;
};

}  // namespace pellix::cli
