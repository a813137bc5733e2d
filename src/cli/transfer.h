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
    std::string Existing;            // receive: what an existing file means ("" = keep it, new name)
    int TimeoutSecs = 0;             // 0 = protocol defaults
    int NoProgressSecs = 60;         // end a transfer that moves nothing this long; 0 = never
    // ASCII: pacing in ms, CR/LF translations (TAsciiEOLTranslation), Ctrl-Z.
    int CharDelay = 0, LineDelay = 0;
    int CrTrans = 0, LfTrans = 0;
    bool SuppressCtrlZ = false;
    int KermitLength = -1;           // Kermit: packet length (-1 = default)
    int KermitWindows = -1;          // Kermit: window slots (-1 = default)
    int KermitCheck = 0;             // Kermit: check type 1..3 (0 = default)
    bool SevenBit = false;           // Kermit: ask for eighth-bit prefixing
    bool BP2K = false;               // B+: uploads in 2048-byte packets when negotiated
    int IdleSecs = 60;               // B+: end the session after this long without a transfer
    DialOptions Dial;                // --dial/--init/--answer/--hangup
};

// Parses the arguments after the subcommand name; on failure prints a
// message and returns false with `status` set.
bool ParseTransferArgs(int argc, char** argv, bool transmit, TransferOptions& o, int& status);
int RunTransfer(const TransferOptions& o);

}  // namespace pellix::cli
