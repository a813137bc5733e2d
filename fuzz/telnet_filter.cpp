// Telnet receive filter: any byte stream, fed whole and split at a point taken
// from the input, must give the same data and answers; data never grows past
// the input and every answer is a well-formed option reply or the
// terminal-type answer.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "comm/socket_layer.h"

namespace {

void Check(bool ok) {
    if (!ok) std::abort();
}

void CheckReplies(const std::vector<uint8_t>& r, const std::string& ttype) {
    std::string ttypeAnswer = std::string("\xff\xfa\x18\x00", 4) + ttype + "\xff\xf0";
    size_t i = 0;
    while (i < r.size()) {
        Check(r[i] == 255 && i + 2 < r.size());
        if (r[i + 1] >= 251) {
            i += 3;
        } else {
            Check(std::string(r.begin() + static_cast<long>(i), r.end()).compare(0, ttypeAnswer.size(), ttypeAnswer) == 0);
            i += ttypeAnswer.size();
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const size_t cut = data[0] % size;
    pellix::TTelnetFilter whole, split;
    std::vector<uint8_t> d1, r1, d2, r2;
    whole.Feed(data, size, d1, r1);
    split.Feed(data, cut, d2, r2);
    split.Feed(data + cut, size - cut, d2, r2);
    Check(d1 == d2 && r1 == r2);
    Check(whole.Binary == split.Binary && whole.SuppressGoAhead == split.SuppressGoAhead && whole.Echo == split.Echo);
    Check(d1.size() <= size);
    CheckReplies(r1, whole.TerminalType);
    return 0;
}
