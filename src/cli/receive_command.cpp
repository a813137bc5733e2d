// pellix-cli receive: receives files over a line with a transfer protocol.
#include "cli/commands.h"
#include "cli/transfer.h"

namespace pellix::cli {
namespace {

int RunReceive(int argc, char** argv) {
    TransferOptions o;
    int status = 0;
    // When argument parsing stops the command, the exit status is whatever ParseTransferArgs set
    // in status. Otherwise RunTransfer does the receiving and its result is the exit code.
    if (!ParseTransferArgs(argc, argv, false, o, status)) return status;
    return RunTransfer(o);
}

// The registrar runs during static initialisation. Its usage text appears in main's --help
// listing, with each line already indented.
CommandRegistrar reg("receive", &RunReceive,
                     "  receive -p PROTOCOL --line LINE [-d DIR] [--raw] [--8k] [--recover]\n"
                     "          [--existing OPTION] [--timeout SECS] [--no-progress SECS] [FILE]\n"
                     "          receive files into DIR (default: the current directory). A file that\n"
                     "          is already there is kept and the incoming one takes a free name\n"
                     "          (name(1).ext); OPTION: rename (that), protect (refuse the file), clobber\n"
                     "          (replace it); zmodem also: newer, newerlonger, different, append, and\n"
                     "          sender (the sender's wish decides). Names that do not fit are refused.\n"
                     "          FILE is needed by xmodem* and ascii (they send no name); ASCII: [--cr ...]\n"
                     "          [--lf ...] [--suppress-ctrlz], --timeout SECS of quiet ends the file.\n"
                     "          Kermit: [--packet-length 10-1024] [--window 0-27] [--check 1|2|3] [--7bit]\n"
                     "          bplus: the host starts each download; an existing file is resumed (a\n"
                     "          refused resume starts over under a free name; --existing rename, protect\n"
                     "          or clobber decide instead), a file the host asks for is refused; --idle\n"
                     "          SECS without a transfer ends the session (default 60, 0 = never; the\n"
                     "          host's text or noise does not count), as does the host leaving.");

}  // namespace
}  // namespace pellix::cli
