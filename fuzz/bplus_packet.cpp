// Fuzz target: the B+ packet reader fed with remote input; each good packet
// is read as the host's "+" parameters and built again, and the rebuilt
// packet must read back the same.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "protocols/bplus.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace pellix;
    if (size < 1) return 0;
    // First byte: the check method and the quote mask of the rebuild.
    const bool crc = data[0] & 1;
    BpQuoteTable quote;
    quote.Add((data[0] & 2) ? kBpQuoteAllMask : kBpDefaultMask);
    static ProtocolData p;
    static const int init = InitBPlus(p);
    (void)init;
    BpReader r;
    r.Crc = crc;
    const uint8_t* in = data + 1;
    int left = static_cast<int>(size - 1);
    while (left > 0) {
        int used = 0;
        const BpSignal s = r.Feed(in, left, used);
        if (used <= 0 || used > left) __builtin_trap();
        in += used;
        left -= used;
        if (s != BpSignal::Packet) continue;
        if (r.Len < 0 || r.Len > kBpMaxData || r.Seq < 0 || r.Seq > 9) __builtin_trap();
        BPlusNegotiate(p, BArea(p), r.Data.data(), r.Len);
        if (p.BlockLen < 128 || p.BlockLen > kBpMaxBlock) __builtin_trap();
        std::vector<uint8_t> wire;
        BpBuildPacket(wire, r.Seq, r.Type, r.Data.data(), r.Len, quote, crc);
        BpReader again;
        again.Crc = crc;
        int n = 0;
        const BpSignal t = again.Feed(wire.data(), static_cast<int>(wire.size()), n);
        if (t != BpSignal::Packet || again.Len != r.Len || again.Type != r.Type) __builtin_trap();
    }
    return 0;
}
