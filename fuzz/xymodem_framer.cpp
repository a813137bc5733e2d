// Fuzz target: Xmodem/Ymodem block collection and checking, and the Ymodem
// block 0 parser, fed with remote input as a receiver meets it.
#include <cstddef>
#include <algorithm>
#include <cstdint>

#include "protocols/framework.h"
#include "protocols/xmodem_framer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace pellix;
    if (size < 1) return 0;
    static ProtocolData* p = new ProtocolData;
    // The header parser on the raw bytes, as a block of any length.
    const int raw = static_cast<int>(size - 1 < static_cast<size_t>(kXLongBlock) ? size - 1 : kXLongBlock);
    YFileHeader h = YParseBlock0(data + 1, raw);
    if (h.Name.size() > kYMaxName) __builtin_trap();
    const bool crc = data[0] & 1;
    p->InBuf.assign(data + 1, data + size);
    p->InBuf.resize(std::max<size_t>(p->InBuf.size(), 1));
    p->InPos = 0;
    p->InLen = static_cast<int>(size - 1);
    XCollector col;
    for (int guard = 0; guard < 100000 && p->InPos < p->InLen; ++guard) {
        const int c = EngineGetChar(*p);
        if (c != kSoh && c != kStx) continue;
        const int len = c == kStx ? kXLongBlock : kXShortBlock;
        col.Start(len, crc);
        if (!col.Feed(*p)) break;
        if (col.Have != col.Need) __builtin_trap();
        if (XCheckBody(col.Body, len, crc) == XBodyCheck::Ok && col.Body[0] == 0) {
            h = YParseBlock0(col.Body + 2, len);
            if (h.Name.size() > kYMaxName || h.Length < 0) __builtin_trap();
        }
    }
    return 0;
}
