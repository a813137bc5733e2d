// Zmodem framer: ZDLE escaping (with the vectorised paths for bulk data),
// hex and binary headers, data subpackets with their checks, and the header
// reader and subpacket collector that turn engine input back into them.
#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "protocols/framework.h"
#include "protocols/zmodem.h"
#include "protocols/zmodem_engine.h"

namespace pellix {

using namespace zm;

namespace {

// XON and XOFF with either parity: dropped wherever they appear.
constexpr bool IsFlowControl(int c) { return (c & 0x7F) == kXon || (c & 0x7F) == kXoff; }

// Escape classes of outgoing bytes: 0 as is, 1 always escaped, 2 CR (escaped after "@").
struct EscTables {
    uint8_t normal[256];
    uint8_t all[256];
    bool dataSpecial[256];   // bytes the receive fast path must look at
    bool plainEscape[256];   // after ZDLE: a byte that just stands for itself ^ 0x40
    EscTables() {
        for (int c = 0; c < 256; ++c) {
            uint8_t e = 0;
            if ((c & 0x11) != 0) {
                switch (c) {
                case 0x18: case 0x10: case 0x11: case 0x13: case 0x90: case 0x91: case 0x93: e = 1; break;
                default: break;
                }
            }
            if ((c & 0x7F) == 0x0D && e == 0) e = 2;
            normal[c] = e;
            all[c] = (c & 0x60) == 0 ? 1 : e;
            dataSpecial[c] = c == ZDLE || IsFlowControl(c);
            plainEscape[c] = !(c == kCan || (c >= ZCRCE && c <= ZRUB1) || IsFlowControl(c));
        }
    }
};

const EscTables& Esc() {
    static const EscTables t;
    return t;
}

// Counts toward cancel; true when five CANs came in a row.
bool CountCan(ProtocolData& p, ZmodemArea& a, int c) {
    if (c == kCan) {
        if (++a.CanCount >= kCansToCancel) {
            p.ProtocolStatus = psCancelRequested;
            p.ForceStatus = true;
            return true;
        }
    } else {
        a.CanCount = 0;
    }
    return false;
}

int HexVal(int c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// One escaped character: a byte (0..255), kEscEndFlag | end type, kEscNoInput or kEscCancel.
int GetEscaped(ProtocolData& p, ZmodemArea& a) {
    for (;;) {
        int c;
        if (a.ZdlePending) {
            c = EngineGetChar(p);
            if (c < 0) return kEscNoInput;
            a.ZdlePending = false;
            if (CountCan(p, a, c)) return kEscCancel;
            if (c == kCan) {
                a.ZdlePending = true;   // another ZDLE of a cancel run
                continue;
            }
            switch (c) {
            case ZCRCE: case ZCRCG: case ZCRCQ: case ZCRCW: return kEscEndFlag | c;
            case ZRUB0: return 0x7F;
            case ZRUB1: return 0xFF;
            default:
                if (IsFlowControl(c)) {
                    a.ZdlePending = true;
                    continue;
                }
                return c ^ kEscapeFlip;
            }
        }
        c = EngineGetChar(p);
        if (c < 0) return kEscNoInput;
        if (IsFlowControl(c)) continue;
        if (c == ZDLE) {
            if (CountCan(p, a, c)) return kEscCancel;
            a.ZdlePending = true;
            continue;
        }
        a.CanCount = 0;
        return c;
    }
}

void SetHeaderFromRaw(ZmodemArea& a, const uint8_t* raw) {
    a.RcvType = raw[0];
    std::memcpy(a.RcvHdr, raw + 1, 4);
    a.RcvPos = uint32_t(raw[1]) | uint32_t(raw[2]) << 8 | uint32_t(raw[3]) << 16 | uint32_t(raw[4]) << 24;
}

}  // namespace

std::string ZHexHeader(uint8_t type, const uint8_t hdr[4]) {
    static const char* digits = "0123456789abcdef";
    uint8_t raw[5] = {type, hdr[0], hdr[1], hdr[2], hdr[3]};
    uint16_t crc = Crc16Block(raw, 5, 0);
    std::string s = {ZPAD, ZPAD, static_cast<char>(ZDLE), ZHEX};
    auto hex = [&](uint8_t b) {
        s += digits[b >> 4];
        s += digits[b & 15];
    };
    for (uint8_t b : raw) hex(b);
    hex(static_cast<uint8_t>(crc >> 8));
    hex(static_cast<uint8_t>(crc & 0xFF));
    s += '\r';
    s += static_cast<char>(0x8A);
    if (type != ZFIN && type != ZACK) s += static_cast<char>(kXon);
    return s;
}

void ZEscapeInto(ZmodemArea& a, const uint8_t* data, int n, std::vector<uint8_t>& out, int& len) {
    const uint8_t* table = a.EscapeAll ? Esc().all : Esc().normal;
    uint8_t* o = out.data() + len;
    uint8_t last = a.LastSent;
    int i = 0;
    auto one = [&](uint8_t c) {
        const uint8_t e = table[c];
        if (e == 0 || (e == 2 && (last & 0x7F) != '@')) {
            *o++ = c;
            last = c;
        } else {
            *o++ = ZDLE;
            last = static_cast<uint8_t>(c ^ kEscapeFlip);
            *o++ = last;
        }
    };
#if defined(__SSE2__)
    // The usual mode, sixteen bytes per step: compare against the escaped set
    // (0x10, 0x11, 0x13 with or without bit 7, 0x18) and CR either way; copy
    // the clean stretches between hits with 16-byte moves and put each hit
    // through the rules above. Stopping 32 bytes short of the end keeps every
    // 16-byte load inside the input; out has room for 2n, so the stores fit.
    if (!a.EscapeAll) {
        const __m128i low7 = _mm_set1_epi8(0x7F), dle = _mm_set1_epi8(0x10), xon = _mm_set1_epi8(0x11),
                      xoff = _mm_set1_epi8(0x13), can = _mm_set1_epi8(0x18), cr = _mm_set1_epi8(0x0D);
        auto load = [](const uint8_t* q) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(q)); };
        while (i + 32 <= n) {
            const uint8_t* blk = data + i;
            const __m128i x = load(blk);
            const __m128i l = _mm_and_si128(x, low7);
            const __m128i hit =
                _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(l, dle), _mm_cmpeq_epi8(l, xon)),
                             _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(l, xoff), _mm_cmpeq_epi8(l, cr)),
                                          _mm_cmpeq_epi8(x, can)));
            unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(hit));
            int start = 0;
            while (mask) {
                const int k = __builtin_ctz(mask);
                mask &= mask - 1;
                _mm_storeu_si128(reinterpret_cast<__m128i*>(o), load(blk + start));
                o += k - start;
                if (k > start) last = blk[k - 1];
                one(blk[k]);
                start = k + 1;
            }
            _mm_storeu_si128(reinterpret_cast<__m128i*>(o), load(blk + start));
            o += 16 - start;
            if (start < 16) last = blk[15];
            i += 16;
        }
    }
#endif
    // Most bytes of file data need no escape: test eight at a time against
    // the table and move a clean group in one 8-byte copy; only a group that
    // holds a byte to escape goes byte by byte.
    while (i < n) {
        if (i + 8 <= n && !(table[data[i]] | table[data[i + 1]] | table[data[i + 2]] | table[data[i + 3]] |
                            table[data[i + 4]] | table[data[i + 5]] | table[data[i + 6]] | table[data[i + 7]])) {
            std::memcpy(o, data + i, 8);
            o += 8;
            i += 8;
            last = data[i - 1];
            continue;
        }
        const int stop = std::min(n, i + 8);
        for (; i < stop; ++i) one(data[i]);
    }
    a.LastSent = last;
    len = static_cast<int>(o - out.data());
}

std::vector<uint8_t> ZBinHeader(ZmodemArea& a, uint8_t type, const uint8_t hdr[4]) {
    std::vector<uint8_t> v(64);
    v[0] = ZPAD;
    v[1] = ZDLE;
    v[2] = a.ReceiverCrc32 ? ZBIN32 : ZBIN;
    int len = 3;
    a.LastSent = v[2];
    uint8_t raw[9] = {type, hdr[0], hdr[1], hdr[2], hdr[3]};
    int n = 5;
    if (a.ReceiverCrc32) {
        uint32_t crc = ~Crc32Block(raw, 5, 0xFFFFFFFFu);
        for (int i = 0; i < 4; ++i) raw[n++] = static_cast<uint8_t>(crc >> (8 * i));
    } else {
        uint16_t crc = Crc16Block(raw, 5, 0);
        raw[n++] = static_cast<uint8_t>(crc >> 8);
        raw[n++] = static_cast<uint8_t>(crc & 0xFF);
    }
    ZEscapeInto(a, raw, n, v, len);
    v.resize(len);
    return v;
}

namespace zm {

// Appends the escaped subpacket to a.Out.
void BuildSubpacket(ZmodemArea& a, const uint8_t* data, int n, uint8_t end) {
    int len = a.OutLen;
    if (a.Out.size() < size_t(len + 2 * n + 64)) a.Out.resize(len + 2 * n + 64);
    ZEscapeInto(a, data, n, a.Out, len);
    a.Out[len++] = ZDLE;
    a.Out[len++] = end;
    a.LastSent = end;
    uint8_t check[4];
    int cn;
    if (a.UseCrc32) {
        uint32_t crc = Crc32Block(data, n, 0xFFFFFFFFu);
        crc = ~UpdateCrc32(end, crc);
        for (int i = 0; i < 4; ++i) check[i] = static_cast<uint8_t>(crc >> (8 * i));
        cn = 4;
    } else {
        uint16_t crc = Crc16Block(data, n, 0);
        crc = Crc16Block(&end, 1, crc);
        check[0] = static_cast<uint8_t>(crc >> 8);
        check[1] = static_cast<uint8_t>(crc & 0xFF);
        cn = 2;
    }
    ZEscapeInto(a, check, cn, a.Out, len);
    if (end == ZCRCW) a.Out[len++] = kXon;
    a.OutLen = len;
    a.OutEnd = end;
}

}  // namespace zm

std::vector<uint8_t> ZSubpacket(ZmodemArea& a, const uint8_t* data, int n, uint8_t end) {
    a.OutLen = 0;
    BuildSubpacket(a, data, n, end);
    return std::vector<uint8_t>(a.Out.begin(), a.Out.begin() + a.OutLen);
}

namespace {

constexpr int kHdrLen = 5;                    // frame type and four header bytes
constexpr int kBin16Len = kHdrLen + 2;        // with its CRC-16
constexpr int kBin32Len = kHdrLen + 4;        // with its CRC-32
constexpr int kHex16Len = kBin16Len;          // hex digit pairs of a hex header

int BadHeader(ProtocolData& p, ZmodemArea& a) {
    a.HdrState = ZHeaderPhase::SeekPad;
    p.ProtocolStatus = psBlockCheckError;
    ++p.TotalErrors;
    return zrBadHeader;
}

int GoodHeader(ProtocolData& p, ZmodemArea& a, bool hexTrail) {
    a.HdrState = ZHeaderPhase::SeekPad;
    a.Garbage = 0;
    a.HexTrail = hexTrail;
    SetHeaderFromRaw(a, a.HdrRaw);
    p.ProtocolStatus = psGotHeader;
    return zrHeader;
}

// The escaped bytes and check of a binary header.
int ReadBinaryHeader(ProtocolData& p, ZmodemArea& a) {
    const bool crc32 = a.HdrState == ZHeaderPhase::Binary32;
    const int need = crc32 ? kBin32Len : kBin16Len;
    while (a.HdrIdx < need) {
        int c = GetEscaped(p, a);
        if (c == kEscNoInput) return zrNeedMore;
        if (c == kEscCancel) {
            a.HdrState = ZHeaderPhase::SeekPad;
            return zrCancel;
        }
        if (c & kEscEndFlag) return BadHeader(p, a);   // a subpacket end inside a header
        a.HdrRaw[a.HdrIdx++] = static_cast<uint8_t>(c);
    }
    bool ok;
    if (crc32) {
        uint32_t crc = ~Crc32Block(a.HdrRaw, kHdrLen, 0xFFFFFFFFu);
        uint32_t got = uint32_t(a.HdrRaw[5]) | uint32_t(a.HdrRaw[6]) << 8 | uint32_t(a.HdrRaw[7]) << 16 |
                       uint32_t(a.HdrRaw[8]) << 24;
        ok = crc == got;
    } else {
        ok = Crc16Block(a.HdrRaw, kBin16Len, 0) == 0;
    }
    if (!ok) return BadHeader(p, a);
    return GoodHeader(p, a, false);
}

// One digit of a hex header.
int HexDigit(ProtocolData& p, ZmodemArea& a, int c) {
    int v = HexVal(c);
    if (v < 0) return BadHeader(p, a);
    if (a.HexNibble < 0) {
        a.HexNibble = v;
        return zrNeedMore;
    }
    a.HdrRaw[a.HdrIdx++] = static_cast<uint8_t>(a.HexNibble << 4 | v);
    a.HexNibble = -1;
    if (a.HdrIdx < kHex16Len) return zrNeedMore;
    if (Crc16Block(a.HdrRaw, kHex16Len, 0) != 0) return BadHeader(p, a);
    return GoodHeader(p, a, true);   // its CR/LF may still come
}

}  // namespace

int ZReadHeader(ProtocolData& p, ZmodemArea& a) {
    for (;;) {
        if (a.HdrState == ZHeaderPhase::Binary16 || a.HdrState == ZHeaderPhase::Binary32)
            return ReadBinaryHeader(p, a);
        int c = EngineGetChar(p);
        if (c < 0) return zrNeedMore;
        if (IsFlowControl(c)) continue;
        if (CountCan(p, a, c)) {
            a.HdrState = ZHeaderPhase::SeekPad;
            return zrCancel;
        }
        c &= 0x7F;
        switch (a.HdrState) {
        case ZHeaderPhase::SeekPad:
            if (c == ZPAD) a.HdrState = ZHeaderPhase::SeekZdle;
            else ++a.Garbage;
            break;
        case ZHeaderPhase::SeekZdle:
            if (c == ZDLE) a.HdrState = ZHeaderPhase::Format;
            else if (c != ZPAD) a.HdrState = ZHeaderPhase::SeekPad;
            break;
        case ZHeaderPhase::Format:
            a.HdrIdx = 0;
            a.ZdlePending = false;
            a.RcvFormat = static_cast<uint8_t>(c);
            if (c == ZBIN) {
                a.HdrState = ZHeaderPhase::Binary16;
            } else if (c == ZBIN32) {
                a.HdrState = ZHeaderPhase::Binary32;
            } else if (c == ZHEX) {
                a.HdrState = ZHeaderPhase::Hex;
                a.HexNibble = -1;
            } else {
                a.HdrState = ZHeaderPhase::SeekPad;
            }
            break;
        case ZHeaderPhase::Hex:
            if (int r = HexDigit(p, a, c); r != zrNeedMore) return r;
            break;
        case ZHeaderPhase::Binary16:
        case ZHeaderPhase::Binary32: break;   // taken above
        }
    }
}

void ZStartData(ZmodemArea& a) {
    a.DataCount = 0;
    a.CrcPhase = false;
    a.CrcCount = 0;
    a.EndType = 0;
    a.ZdlePending = false;
}

int ZCollectData(ProtocolData& p, ZmodemArea& a) {
    const int max = MaxBlock(a);
    if (a.Block.size() < size_t(max + 16)) a.Block.assign(max + 16, 0);
    const bool* special = Esc().dataSpecial;
    const bool* plainEscape = Esc().plainEscape;
    for (;;) {
        if (!a.CrcPhase) {
            // Fast path: plain bytes straight out of the input cache.
            if (!a.ZdlePending) {
                if (p.InPos >= p.InLen) {
                    int c = EngineGetChar(p);
                    if (c < 0) return zdNeedMore;
                    --p.InPos;   // put it back for the loop below
                }
                if (a.HexTrail) {
                    int c0 = p.InBuf[p.InPos];
                    if ((c0 & 0x7F) == '\r' || (c0 & 0x7F) == '\n') {
                        ++p.InPos;
                        continue;
                    }
                    a.HexTrail = false;
                }
                const uint8_t* in = p.InBuf.data();
                int i = p.InPos;
                const int end = p.InLen;
#if defined(__SSE2__)
                // Bulk of a block, sixteen bytes per step: find ZDLE and
                // XON/XOFF (either parity) by comparison, move the clean
                // stretches with 16-byte copies and decode ordinary ZDLE pairs
                // in place; anything else stops here for the byte-wise path.
                // The 32-byte margins keep loads inside the input and stores
                // inside the block.
                {
                    const __m128i low7 = _mm_set1_epi8(0x7F), can = _mm_set1_epi8(static_cast<char>(ZDLE)),
                                  xon = _mm_set1_epi8(kXon), xoff = _mm_set1_epi8(kXoff);
                    auto load = [](const uint8_t* q) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(q)); };
                    // Counts kept in locals: byte stores may alias the area, which
                    // would otherwise force a reload after every store.
                    uint8_t* out = a.Block.data();
                    int count = a.DataCount, cans = a.CanCount;
                    while (i + 32 <= end && max - count >= 32) {
                        const uint8_t* blk = in + i;
                        const __m128i x = load(blk);
                        const __m128i l = _mm_and_si128(x, low7);
                        unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(
                            _mm_cmpeq_epi8(x, can), _mm_or_si128(_mm_cmpeq_epi8(l, xon), _mm_cmpeq_epi8(l, xoff)))));
                        int start = 0;
                        bool stop = false;
                        for (; mask; mask &= mask - 1) {
                            const int k = __builtin_ctz(mask);
                            if (k < start) continue;
                            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + count), load(blk + start));
                            count += k - start;
                            if (k > start) cans = 0;
                            if (blk[k] == ZDLE && plainEscape[blk[k + 1]] && cans < kCansToCancel - 1) {
                                out[count++] = static_cast<uint8_t>(blk[k + 1] ^ kEscapeFlip);
                                cans = 0;
                                start = k + 2;
                            } else {
                                start = k;
                                stop = true;
                                break;
                            }
                        }
                        if (!stop && start < 16) {
                            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + count), load(blk + start));
                            count += 16 - start;
                            cans = 0;
                            start = 16;
                        }
                        i += start;
                        if (stop) break;
                    }
                    a.DataCount = count;
                    a.CanCount = cans;
                }
#endif
                for (;;) {
                    // Find the plain run first, then move it in one copy.
                    const int limit = i + std::min(end - i, max - a.DataCount);
                    int k = i;
                    while (k + 4 <= limit &&
                           !(special[in[k]] | special[in[k + 1]] | special[in[k + 2]] | special[in[k + 3]]))
                        k += 4;
                    while (k < limit && !special[in[k]]) ++k;
                    std::memcpy(a.Block.data() + a.DataCount, in + i, static_cast<size_t>(k - i));
                    a.DataCount += k - i;
                    if (k > i) a.CanCount = 0;
                    i = k;
                    // A whole ZDLE pair for an ordinary escaped byte is decoded
                    // here too, saving two calls per escape (about one byte in
                    // thirty of random data); it leaves the CAN count as
                    // GetEscaped would (the ZDLE counts, the next byte clears).
                    if (i + 1 < end && in[i] == ZDLE && plainEscape[in[i + 1]] && a.DataCount < max &&
                        a.CanCount < kCansToCancel - 1) {
                        a.Block[a.DataCount++] = static_cast<uint8_t>(in[i + 1] ^ kEscapeFlip);
                        a.CanCount = 0;
                        i += 2;
                        continue;
                    }
                    break;
                }
                p.InPos = i;
                if (i < end && !special[in[i]] && a.DataCount == max) {
                    p.ProtocolStatus = psLongPacket;
                    ++p.BlockErrors;
                    ++p.TotalErrors;
                    return zdTooLong;
                }
                if (i >= end) continue;
            }
            int c = GetEscaped(p, a);
            if (c == kEscNoInput) return zdNeedMore;
            if (c == kEscCancel) return zdCancel;
            if (c & kEscEndFlag) {
                a.EndType = static_cast<uint8_t>(c & 0xFF);
                a.CrcPhase = true;
                a.CrcCount = 0;
                continue;
            }
            if (a.DataCount >= max) {
                p.ProtocolStatus = psLongPacket;
                ++p.BlockErrors;
                ++p.TotalErrors;
                return zdTooLong;
            }
            a.Block[a.DataCount++] = static_cast<uint8_t>(c);
            continue;
        }
        const int need = a.UseCrc32 ? 4 : 2;
        while (a.CrcCount < need) {
            int c = GetEscaped(p, a);
            if (c == kEscNoInput) return zdNeedMore;
            if (c == kEscCancel) return zdCancel;
            if (c & kEscEndFlag) {   // an end where a check byte belongs
                p.ProtocolStatus = psBlockCheckError;
                ++p.BlockErrors;
                ++p.TotalErrors;
                return zdBadCrc;
            }
            a.CrcBytes[a.CrcCount++] = static_cast<uint8_t>(c);
        }
        bool ok;
        if (a.UseCrc32) {
            uint32_t crc = Crc32Block(a.Block.data(), a.DataCount, 0xFFFFFFFFu);
            crc = ~UpdateCrc32(a.EndType, crc);
            uint32_t got = uint32_t(a.CrcBytes[0]) | uint32_t(a.CrcBytes[1]) << 8 | uint32_t(a.CrcBytes[2]) << 16 |
                           uint32_t(a.CrcBytes[3]) << 24;
            ok = crc == got;
        } else {
            uint16_t crc = Crc16Block(a.Block.data(), a.DataCount, 0);
            crc = Crc16Block(&a.EndType, 1, crc);
            ok = crc == (uint16_t(a.CrcBytes[0]) << 8 | a.CrcBytes[1]);
        }
        if (!ok) {
            p.ProtocolStatus = psBlockCheckError;
            ++p.BlockErrors;
            ++p.TotalErrors;
            return zdBadCrc;
        }
        switch (a.EndType) {
        case ZCRCE: p.ProtocolStatus = psGotCrcE; break;
        case ZCRCG: p.ProtocolStatus = psGotCrcG; break;
        case ZCRCQ: p.ProtocolStatus = psGotCrcQ; break;
        default: p.ProtocolStatus = psGotCrcW; break;
        }
        return zdDone;
    }
}

}  // namespace pellix
