// Subcommands of pellix-cli. Each lives in its own <name>_command.cpp and
// registers itself with a static CommandRegistrar; main.cpp dispatches.
#pragma once
#include <string>
#include <vector>

namespace pellix::cli {

// argv[0] is the subcommand name. Returns the process exit status.
using CommandFn = int (*)(int argc, char** argv);

struct Command {
    const char* name;
    CommandFn run;
    const char* usage;  // one or more lines for --help
};

const std::vector<Command>& Commands();

struct CommandRegistrar {
    CommandRegistrar(const char* name, CommandFn run, const char* usage);
};

// Exit statuses shared by the subcommands.
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;    // the work was done but failed (transfer refused, ...)
constexpr int kExitUsage = 2;     // bad option or argument
constexpr int kExitLine = 3;      // the line could not be opened or was lost
constexpr int kExitCancelled = 130;

// "pellix-cli: TEXT" on stderr.
void Error(const std::string& text);

// Ctrl-C and SIGTERM set a flag instead of ending the process (the command
// cancels its work and exits 130); a closed pipe is an error, not a signal.
void CatchInterrupts();
bool Interrupted();

}  // namespace pellix::cli
