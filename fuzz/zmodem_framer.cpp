// Fuzz target: the Zmodem header recogniser and subpacket collector fed
// with remote input, alternating as a receiver would (header, then data).
#include <cstddef>
#include <cstdint>

#include "protocols/framework.h"
#include "protocols/zmodem.h"

// The record and its Zmodem area are created once and reused by every input, so each run first
// resets the header phase, the cancel count and the data collection before reading anything.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace pellix;
    static ProtocolData* p = [] {
        auto* rec = new ProtocolData;
        InitZmodem(*rec);
        return rec;
    }();
    ZmodemArea& a = ZArea(*p);
    if (size < 1) return 0;
    // First byte picks the framing options.
    a.UseCrc32 = data[0] & 1;
    a.Use8K = data[0] & 2;
    a.EscapeAll = data[0] & 4;
    a.HdrState = ZHeaderPhase::SeekPad;
    a.CanCount = 0;
    ZStartData(a);
    // InBuf is padded to at least one byte so an empty remainder still has storage; InLen keeps
    // the true count, so the padding byte is never read.
    p->InBuf.assign(data + 1, data + size);
    p->InBuf.resize(std::max<size_t>(p->InBuf.size(), 1));
    p->InPos = 0;
    p->InLen = static_cast<int>(size - 1);
    bool inData = false;
    for (int guard = 0; guard < 100000 && p->InPos < p->InLen; ++guard) {
        if (!inData) {
            int r = ZReadHeader(*p, a);
            // Only headers that announce a subpacket switch to data collection; any other header
            // keeps the loop looking for headers.
            if (r == zrHeader && (a.RcvType == ZDATA || a.RcvType == ZFILE || a.RcvType == ZSINIT)) {
                ZStartData(a);
                inData = true;
            }
        } else {
            int r = ZCollectData(*p, a);
            // After a ZCRCG or ZCRCQ end, more subpackets follow in the same frame, so collection
            // restarts; any other result returns to header search.
            if (r == zdDone && (a.EndType == ZCRCG || a.EndType == ZCRCQ)) ZStartData(a);
            else if (r != zdNeedMore) inData = false;
            // The collected count must never pass the block size that Use8K selects.
            if (a.DataCount > (a.Use8K ? kZmodem8KBlock : kZmodemBlock)) __builtin_trap();
        }
    }
    return 0;
}
