// The shared engine of `pellix-cli send` and `receive`: options, the line, the
// protocol component, progress and result lines, Ctrl-C and the exit status.
#pragma once
#include <string>
#include <vector>

#include "cli/dial.h"

namespace pellix::cli {

struct TransferOptions {
    bool Transmit = false;
    std::string Protocol;
    std::string Line;
    bool Raw = false;
    std::string Directory;           // receive: destination
    std::vector<std::string> Files;  // send: files; receive: optional name
    bool Use8K = false;
    bool Recover = false;
    int FileOption = -1;             // receive: forced management option
    int TimeoutSecs = 0;             // 0 = protocol defaults
    DialOptions Dial;                // --dial/--init/--answer/--hangup
};

// Parses the arguments after the subcommand name; on failure prints a
// message and returns false with `status` set.
bool ParseTransferArgs(int argc, char** argv, bool transmit, TransferOptions& o, int& status);
int RunTransfer(const TransferOptions& o);

}  // namespace pellix::cli
