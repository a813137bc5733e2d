// A Zmodem sender on stdin/stdout that announces 2^40 bytes and sends five:
// the receiver must report what arrived, not what was claimed.
#include <poll.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "protocols/framework.h"
#include "protocols/zmodem.h"

namespace {

// Waits until the receiver has said something (its answers are not parsed:
// each step only needs to follow the one before it).
bool Heard(int ms = 5000) {
    pollfd p{0, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return false;
    char buf[4096];
    if (read(0, buf, sizeof buf) <= 0) return false;
    // Let the rest of the answer arrive and drop it.
    while (poll(&p, 1, 100) > 0 && read(0, buf, sizeof buf) > 0) {
    }
    return true;
}

void Put(const std::string& s) { (void)!write(1, s.data(), s.size()); }
void Put(const std::vector<uint8_t>& v) { (void)!write(1, v.data(), v.size()); }

}  // namespace

int main() {
    using namespace pellix;
    ProtocolData rec;
    InitZmodem(rec);
    ZmodemArea& a = ZArea(rec);
    a.UseCrc32 = true;
    const uint8_t none[4] = {};
    if (!Heard()) return 1;   // ZRINIT
    const uint8_t clobber[4] = {0, 0, zfoWriteClobber, 0};
    const std::string info("f\0" "1099511627776 0", 17);
    Put(ZBinHeader(a, ZFILE, clobber));
    Put(ZSubpacket(a, reinterpret_cast<const uint8_t*>(info.data()), int(info.size()), ZCRCW));
    if (!Heard()) return 1;   // ZRPOS 0
    Put(ZBinHeader(a, ZDATA, none));
    Put(ZSubpacket(a, reinterpret_cast<const uint8_t*>("hello"), 5, ZCRCE));
    const uint8_t at5[4] = {5, 0, 0, 0};
    Put(ZHexHeader(ZEOF, at5));
    if (!Heard()) return 1;   // ZRINIT
    Put(ZHexHeader(ZFIN, none));
    if (!Heard()) return 1;   // ZFIN
    Put("OO");
    return 0;
}
