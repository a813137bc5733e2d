// Shell helpers for tests.
#include "support/shell.h"

#include <sys/wait.h>

#include <cstdlib>
#include <random>

namespace pellix::test {

// Each quote inside becomes '\'' (close, escaped quote, reopen), so it's turns into 'it'\''s' and
// bash reads it as one word.
std::string Q(const std::string& s) {
    std::string r = "'";
    for (char c : s) r += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return r + "'";
}

int Sh(const std::string& script) {
    int r = std::system(("bash -c " + Q(script)).c_str());
    // A shell ended by a signal gives -1.
    return WIFEXITED(r) ? WEXITSTATUS(r) : -1;
}

std::string Random(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
}

}  // namespace pellix::test
