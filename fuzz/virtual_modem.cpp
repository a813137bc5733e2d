// Virtual modem command interpreter: any bytes from the DTE, in chunks, with
// time moving and the call coming and going, must never crash, and every
// answer stays bounded by what a command line can produce.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "modem/at_command.h"
#include "modem/virtual_modem.h"

namespace {

void Check(bool ok) {
    if (!ok) std::abort();
}

// The most one command line can answer: an identity line for every letter of
// the longest line, with the echo and a result.
constexpr size_t kIdentityLineMax = 80;
constexpr size_t kLineAnswerMax = (pellix::kMaxAtLine + 1) * kIdentityLineMax;
constexpr size_t kEventAnswerMax = 200;   // a result from the call coming or going

struct Io : pellix::VirtualModemIo {
    size_t dte = 0;
    void ToDte(const uint8_t*, size_t n) override { dte += n; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<pellix::AtCommand> cmds;
    pellix::ParseAtBody(std::string(reinterpret_cast<const char*>(data), size), cmds);

    Io io;
    pellix::VirtualModem vm(io);
    uint32_t now = 0;
    size_t i = 0;
    while (i < size) {
        // A control byte steers the run, then a chunk of DTE input follows.
        const uint8_t op = data[i++];
        const size_t n = std::min<size_t>(op & 0x3F, size - i);
        switch (op >> 6) {
        case 0: vm.LineConnected(now); break;
        case 1: vm.LineClosed(); break;
        case 2: vm.IncomingCall(now); break;
        default: now += 20u * (op & 0x3F); break;
        }
        const size_t before = io.dte;
        vm.FromDte(data + i, n, now);
        vm.Tick(now);
        // Each byte can end at most one line (its S3 or the "/" of "A/"), and
        // no line answers more than its longest form can produce.
        Check(io.dte - before <= n * kLineAnswerMax + kEventAnswerMax);
        i += n;
    }
    return 0;
}
