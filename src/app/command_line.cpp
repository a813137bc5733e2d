/*
 * Turns the program's arguments into a connection request. The first argument is either a URL,
 * recognised by "//", or a word containing "telnet" followed by the host and an optional port. The
 * same code also provides the help text and a test for a dotted IPv4 host.
 */
#include "app/command_line.h"

#include <arpa/inet.h>

namespace pellix {

namespace {

// "[user@]host" -> user and host. Only the last at sign separates them, so a
// user name that itself holds one stays whole.
void SplitUser(const std::string& text, std::string& user, std::string& host) {
    // Example: "a@b@host" gives user "a@b" and host "host"; text without an at sign leaves User
    // empty.
    const size_t at = text.rfind('@');
    if (at == std::string::npos) {
        host = text;
        return;
    }
    user = text.substr(0, at);
    host = text.substr(at + 1);
}

}  // namespace

TCommandLine ParseCommandLine(const std::vector<std::string>& args) {
    TCommandLine out;
    if (args.empty()) return out;
    const std::string& first = args[0];
    // Any first argument that contains "//" is read as a URL; the scheme before it is not checked.
    const size_t slashes = first.find("//");
    if (slashes != std::string::npos) {
        // host[:port][/...]: the host ends at ':' or '/', the port at '/'.
        std::string rest;
        SplitUser(first.substr(slashes + 2), out.User, rest);
        const size_t hostEnd = rest.find_first_of(":/");
        out.Host = rest.substr(0, hostEnd);
        if (hostEnd != std::string::npos && rest[hostEnd] == ':') {
            std::string port = rest.substr(hostEnd + 1);
            port = port.substr(0, port.find('/'));
            if (!port.empty()) out.Port = port;
        }
        // A third argument overrides the URL's port, but only when there are exactly three
        // arguments.
        if (args.size() == 3 && !args[2].empty()) out.Port = args[2];
    } else if (args.size() >= 2 && first.find("telnet") != std::string::npos) {
        SplitUser(args[1], out.User, out.Host);
        if (args.size() == 3 && !args[2].empty()) out.Port = args[2];
    }
    out.Connect = !out.Host.empty();
    return out;
}

const char* WindowUsage() {
    return "Usage: pellix [telnet://[USER@]HOST[:PORT][/]]\n"
           "       pellix telnet [USER@]HOST [PORT]\n"
           "\n"
           "Opens the Pellix window. With a host it connects to it over telnet at once\n"
           "(PORT defaults to telnet, 23); without one the window opens offline.\n"
           "\n"
           "Options:\n"
           "  -h, --help     show this help and exit\n"
           "  --version      show the version and exit\n";
}

bool IsNumericAddress(const std::string& host) {
    in_addr a{};
    // inet_pton with AF_INET accepts only the full four-part dotted decimal form, so "127.1" or an
    // IPv6 literal is treated as a name.
    return inet_pton(AF_INET, host.c_str(), &a) == 1;
}

}  // namespace pellix
