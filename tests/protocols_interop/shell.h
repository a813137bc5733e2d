// Shell helpers of the interop tests: quoting and running a bash script.
#pragma once
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace pellix::test {

inline std::string Quote(const std::string& s) {
    std::string r = "'";
    for (char c : s) r += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return r + "'";
}

// Runs a bash script; its exit status (-1 when it did not exit).
inline int Bash(const std::string& script) {
    const int r = std::system(("bash -c " + Quote(script)).c_str());
    return WIFEXITED(r) ? WEXITSTATUS(r) : -1;
}

}  // namespace pellix::test
