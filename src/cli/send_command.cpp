// pellix-cli send: sends files over a line with a transfer protocol.
#include "cli/commands.h"
#include "cli/transfer.h"

namespace pellix::cli {
namespace {

// Parses with transmit set, so -d and --existing count as unknown options here and at least one
// FILE is required. A false parse returns its status: 0 after --help, otherwise a usage or failure
// code.
int RunSend(int argc, char** argv) {
    TransferOptions o;
    int status = 0;
    if (!ParseTransferArgs(argc, argv, true, o, status)) return status;
    return RunTransfer(o);
}

// --help finds this entry by comparing argv[0] with "send" and prints the text after its two
// leading spaces. The text is also the usage shown for the command.
CommandRegistrar reg("send", &RunSend,
                     "  send    -p PROTOCOL --line LINE [--raw] [--8k] [--recover] [--timeout SECS]\n"
                     "          [--no-progress SECS] FILE...\n"
                     "          send files; exit 0 when every file went through. ASCII: [--char-delay MS]\n"
                     "          [--line-delay MS] [--cr keep|strip|crlf] [--lf keep|strip|crlf] [--suppress-ctrlz]\n"
                     "          Kermit: [--packet-length 10-1024] [--window 0-27] [--check 1|2|3] [--7bit]\n"
                     "          bplus: the host asks for files by name; only FILEs given here are sent,\n"
                     "          others are refused, as is any file the host offers. [--bp2k] 2048-byte\n"
                     "          packets, [--idle SECS] as receive.");

}  // namespace
}  // namespace pellix::cli
