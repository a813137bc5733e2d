// Fuzz target: the Kermit packet reader fed with remote input, each good
// packet's data field decoded and read as a send-init, as the engine would.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "protocols/kermit.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace pellix;
    if (size < 1) return 0;
    // First byte picks the check type, the prefixing and the reader's limit.
    static const char checks[] = {'1', '2', '3', '1'};
    KPacketReader r;
    r.Check = checks[data[0] & 3];
    r.MaxData = (data[0] & 4) ? kKermitMaxShortLen : kKermitMaxLongLen;
    KPrefixing pf;
    pf.Hibit = (data[0] & 8) ? '&' : 0;
    pf.Repeat = (data[0] & 16) ? '~' : 0;
    pf.Prepare();
    static std::vector<uint8_t> out(kKermitDecodeRoom);
    const uint8_t* in = data + 1;
    int left = static_cast<int>(size - 1);
    while (left > 0) {
        int used = 0;
        const KRead res = r.Feed(in, left, used);
        if (used <= 0 || used > left) __builtin_trap();
        in += used;
        left -= used;
        if (res != KRead::Good) continue;
        if (r.Len > r.MaxData) __builtin_trap();
        const int n = KDecode(pf, r.Data.data(), r.Len, out.data(), kKermitDecodeRoom);
        if (n > kKermitDecodeRoom) __builtin_trap();
        KermitParseSendInit(r.Data.data(), r.Len);
    }
    return 0;
}
