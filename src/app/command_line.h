// What the command line asks for: a telnet URL ("telnet://[user@]host[:port][/]")
// or "telnet host [port]". Qt-free so it can be tested on its own.
#pragma once
#include <string>
#include <vector>

namespace pellix {

struct TCommandLine {
    bool Connect = false;     // a host was named
    std::string User;         // the user part of a URL, if any
    std::string Host;
    std::string Port = "telnet";
};

// `args` are the arguments after the program name.
TCommandLine ParseCommandLine(const std::vector<std::string>& args);

// A host given as a dotted IPv4 address is used as it stands; anything else is
// a name for the look-up window.
bool IsNumericAddress(const std::string& host);

// What `pellix --help` prints; the manual page pellix(1) is made from it too.
const char* WindowUsage();

}  // namespace pellix
