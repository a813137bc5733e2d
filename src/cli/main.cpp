// pellix-cli: the headless front end over the same core as the window.
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

#include "cli/commands.h"
#include "cli/dial.h"
#include "cli/line.h"

namespace pellix::cli {

namespace {
// A function-local static is built on first use, so registrars running during static
// initialisation in other files can push into it before main regardless of file order.
std::vector<Command>& Registry() {
    static std::vector<Command> commands;
    return commands;
}
}  // namespace

const std::vector<Command>& Commands() { return Registry(); }

CommandRegistrar::CommandRegistrar(const char* name, CommandFn run, const char* usage) {
    // Commands are appended in registration order, which is the order --help lists them. A
    // duplicate name is kept, but main runs only the first match.
    Registry().push_back({name, run, usage});
}

void Error(const std::string& text) { std::fprintf(stderr, "pellix-cli: %s\n", text.c_str()); }

namespace {
// Atomic because the signal handler sets it while the main code polls it.
std::atomic<bool> g_interrupted{false};
void OnSignal(int) { g_interrupted = true; }
}  // namespace

void CatchInterrupts() {
    // sa_flags stays 0 (no SA_RESTART), so blocking calls may return EINTR after a signal. SIGPIPE
    // is ignored so writes to a closed pipe fail with an error instead of killing the process.
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
}

bool Interrupted() { return g_interrupted; }

}  // namespace pellix::cli

namespace {

void Usage(std::FILE* out) {
    std::fputs("Usage: pellix-cli COMMAND [OPTIONS]\n\nCommands:\n", out);
    for (const auto& c : pellix::cli::Commands()) std::fprintf(out, "%s\n", c.usage);
    std::fputs("\nLINE is one of:\n", out);
    std::fputs(pellix::cli::LineFormsHelp(), out);
    std::fputs("\nModem options of send and receive:\n", out);
    std::fputs(pellix::cli::DialOptionsHelp(), out);
    std::fputs("\nOptions:\n"
               "  -h, --help     show this help and exit\n"
               "  --version      show the version and exit\n",
               out);
}

}  // namespace

int main(int argc, char** argv) {
    using namespace pellix::cli;
    if (argc < 2) {
        Usage(stderr);
        return kExitUsage;
    }
    std::string cmd = argv[1];
    if (cmd == "-h" || cmd == "--help" || cmd == "help") {
        Usage(stdout);
        return kExitOk;
    }
    if (cmd == "--version") {
        std::puts("pellix-cli " PELLIX_VERSION);
        return kExitOk;
    }
    for (const auto& c : Commands())
        if (cmd == c.name) return c.run(argc - 1, argv + 1);
    Error("unknown command '" + cmd + "' (try --help)");
    return kExitUsage;
}
