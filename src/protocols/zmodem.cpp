// Zmodem engine (the published ZMODEM protocol description, "ZMODEM - An
// Error Free File Transfer Protocol").
//
//   sender                         receiver
//   "rz\r" ZRQINIT        ->
//                         <-       ZRINIT (capabilities, buffer size)
//   ZFILE + file info     ->
//                         <-       ZRPOS n  (or ZSKIP)
//   ZDATA n, subpackets   ->       (ZRPOS on a bad block; ZACK for ZCRCW/Q)
//   ZEOF n                ->
//                         <-       ZRINIT   (next file ...)
//   ZFIN                  ->
//                         <-       ZFIN
//   "OO"                  ->
#include "protocols/zmodem.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "comm/error_codes.h"
#include "platform/clock.h"
#include "protocols/framework.h"

namespace pellix {

namespace {

constexpr uint8_t kXon = 0x11, kXoff = 0x13, kCan = 0x18, kBs = 0x08;
constexpr int kCansToCancel = 5;
constexpr int kFileInfoSize = 1024;

// Transmit states.
enum : int {
    tzStart, tzWaitInit, tzNextFile, tzSendFile, tzWaitFileReply, tzSendDataHeader, tzReadBlock, tzWaitRoom,
    tzWaitAck, tzSendEof, tzWaitEofReply, tzWaitEofReplyDrained, tzSendFinish, tzWaitFinish, tzError, tzDone,
    tzFinal
};
// Receive states.
enum : int {
    rzRequestFile, rzSendInit, rzWaitFile, rzCollectInit, rzCollectFile, rzStartFile, rzSync, rzWaitData,
    rzCollectData, rzWaitEof, rzCheckEnd, rzSendFinish, rzWaitOO, rzError, rzWaitDrain, rzDone, rzFinal
};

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
            dataSpecial[c] = c == ZDLE || c == kXon || c == kXoff || c == 0x91 || c == 0x93;
            plainEscape[c] = !(c == kCan || (c >= ZCRCE && c <= ZRUB1) || c == kXon || c == kXoff || c == 0x91 ||
                               c == 0x93);
        }
    }
};

const EscTables& Esc() {
    static const EscTables t;
    return t;
}

int MaxBlock(const ZmodemArea& a) { return a.Use8K ? kZmodem8KBlock : kZmodemBlock; }

void PosToHdr(uint32_t pos, uint8_t hdr[4]) {
    hdr[0] = pos & 0xFF;
    hdr[1] = (pos >> 8) & 0xFF;
    hdr[2] = (pos >> 16) & 0xFF;
    hdr[3] = (pos >> 24) & 0xFF;
}

void AllocBuffers(ZmodemArea& a) {
    const int max = MaxBlock(a);
    a.Block.assign(max + 16, 0);
    a.Out.assign(2 * max + 64, 0);
}

void Put(ProtocolData& p, const void* data, size_t n) {
    if (n) PutBlock(p.Port, data, static_cast<int>(n));
}

void PutHex(ProtocolData& p, uint8_t type, const uint8_t hdr[4]) {
    std::string s = ZHexHeader(type, hdr);
    Put(p, s.data(), s.size());
}

void PutHexPos(ProtocolData& p, uint8_t type, uint32_t pos) {
    uint8_t hdr[4];
    PosToHdr(pos, hdr);
    PutHex(p, type, hdr);
}

void PutBin(ProtocolData& p, ZmodemArea& a, uint8_t type, const uint8_t hdr[4]) {
    auto v = ZBinHeader(a, type, hdr);
    Put(p, v.data(), v.size());
}

// Sends the attention string: 0xDD is a break, 0xDE a pause of one second.
void SendAttention(ProtocolData& p, const std::string& s) {
    for (unsigned char c : s) {
        if (c == 0xDD) SendBreak(p.Port, 5, false);
        else if (c == 0xDE) DelayTicks(18, false);
        else PutChar(p.Port, c);
    }
}

void CancelZ(ProtocolData& p) {
    p.BytesTransferred = ReportedBytesTransferred(p);
    FlushOutBuffer(p.Port);
    static const uint8_t seq[16] = {kCan, kCan, kCan, kCan, kCan, kCan, kCan, kCan,
                                    kBs,  kBs,  kBs,  kBs,  kBs,  kBs,  kBs,  kBs};
    Put(p, seq, sizeof seq);
    p.ProtocolStatus = psCancelRequested;
    p.ForceStatus = true;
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

// One escaped character: a byte (0..255), 0x100 | end type, -1 no input, -2 cancel.
int GetEscaped(ProtocolData& p, ZmodemArea& a) {
    for (;;) {
        int c;
        if (a.ZdlePending) {
            c = EngineGetChar(p);
            if (c < 0) return -1;
            a.ZdlePending = false;
            if (CountCan(p, a, c)) return -2;
            if (c == kCan) {
                a.ZdlePending = true;   // another ZDLE of a cancel run
                continue;
            }
            switch (c) {
            case ZCRCE: case ZCRCG: case ZCRCQ: case ZCRCW: return 0x100 | c;
            case ZRUB0: return 0x7F;
            case ZRUB1: return 0xFF;
            default:
                if (c == kXon || c == kXoff || c == 0x91 || c == 0x93) {
                    a.ZdlePending = true;
                    continue;
                }
                return c ^ 0x40;
            }
        }
        c = EngineGetChar(p);
        if (c < 0) return -1;
        if (c == kXon || c == kXoff || c == 0x91 || c == 0x93) continue;
        if (c == ZDLE) {
            if (CountCan(p, a, c)) return -2;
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

int64_t FreeSpace(const std::string& dir) {
    struct statvfs sv;
    if (statvfs(dir.empty() ? "." : dir.c_str(), &sv) != 0) return 0;
    return static_cast<int64_t>(sv.f_bavail) * static_cast<int64_t>(sv.f_frsize);
}

}  // namespace

std::unique_ptr<EngineArea> ZmodemArea::Clone() const { return std::make_unique<ZmodemArea>(*this); }

ZmodemArea& ZArea(ProtocolData& p) { return static_cast<ZmodemArea&>(*p.Engine); }

// ---------------------------------------------------------------- framer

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
            last = static_cast<uint8_t>(c ^ 0x40);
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

namespace {

// Builds the escaped subpacket into a.Out.
void BuildSubpacket(ZmodemArea& a, const uint8_t* data, int n, uint8_t end) {
    int len = 0;
    if (a.Out.size() < size_t(2 * n + 64)) a.Out.resize(2 * n + 64);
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

}  // namespace

std::vector<uint8_t> ZSubpacket(ZmodemArea& a, const uint8_t* data, int n, uint8_t end) {
    BuildSubpacket(a, data, n, end);
    return std::vector<uint8_t>(a.Out.begin(), a.Out.begin() + a.OutLen);
}

int ZReadHeader(ProtocolData& p, ZmodemArea& a) {
    for (;;) {
        if (a.HdrState == 3 || a.HdrState == 4) {
            const int need = a.HdrState == 3 ? 7 : 9;
            while (a.HdrIdx < need) {
                int c = GetEscaped(p, a);
                if (c == -1) return zrNeedMore;
                if (c == -2) {
                    a.HdrState = 0;
                    return zrCancel;
                }
                if (c & 0x100) {   // a subpacket end inside a header
                    a.HdrState = 0;
                    p.ProtocolStatus = psBlockCheckError;
                    ++p.TotalErrors;
                    return zrBadHeader;
                }
                a.HdrRaw[a.HdrIdx++] = static_cast<uint8_t>(c);
            }
            a.HdrState = 0;
            bool ok;
            if (need == 7) {
                ok = Crc16Block(a.HdrRaw, 7, 0) == 0;
            } else {
                uint32_t crc = ~Crc32Block(a.HdrRaw, 5, 0xFFFFFFFFu);
                uint32_t got = uint32_t(a.HdrRaw[5]) | uint32_t(a.HdrRaw[6]) << 8 | uint32_t(a.HdrRaw[7]) << 16 |
                               uint32_t(a.HdrRaw[8]) << 24;
                ok = crc == got;
            }
            if (!ok) {
                p.ProtocolStatus = psBlockCheckError;
                ++p.TotalErrors;
                return zrBadHeader;
            }
            a.HexTrail = false;
            SetHeaderFromRaw(a, a.HdrRaw);
            p.ProtocolStatus = psGotHeader;
            return zrHeader;
        }
        int c = EngineGetChar(p);
        if (c < 0) return zrNeedMore;
        if (c == kXon || c == kXoff || c == 0x91 || c == 0x93) continue;
        if (CountCan(p, a, c)) {
            a.HdrState = 0;
            return zrCancel;
        }
        c &= 0x7F;
        switch (a.HdrState) {
        case 0:
            if (c == ZPAD) a.HdrState = 1;
            break;
        case 1:
            if (c == ZDLE) a.HdrState = 2;
            else if (c != ZPAD) a.HdrState = 0;
            break;
        case 2:
            a.HdrIdx = 0;
            a.ZdlePending = false;
            a.RcvFormat = static_cast<uint8_t>(c);
            if (c == ZBIN) a.HdrState = 3;
            else if (c == ZBIN32) a.HdrState = 4;
            else if (c == ZHEX) {
                a.HdrState = 5;
                a.HexNibble = -1;
            } else {
                a.HdrState = 0;
            }
            break;
        case 5: {
            int v = HexVal(c);
            if (v < 0) {
                a.HdrState = 0;
                p.ProtocolStatus = psBlockCheckError;
                ++p.TotalErrors;
                return zrBadHeader;
            }
            if (a.HexNibble < 0) {
                a.HexNibble = v;
                break;
            }
            a.HdrRaw[a.HdrIdx++] = static_cast<uint8_t>(a.HexNibble << 4 | v);
            a.HexNibble = -1;
            if (a.HdrIdx < 7) break;
            a.HdrState = 0;
            if (Crc16Block(a.HdrRaw, 7, 0) != 0) {
                p.ProtocolStatus = psBlockCheckError;
                ++p.TotalErrors;
                return zrBadHeader;
            }
            a.HexTrail = true;
            SetHeaderFromRaw(a, a.HdrRaw);
            p.ProtocolStatus = psGotHeader;
            return zrHeader;
        }
        default:
            a.HdrState = 0;
            break;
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
                                out[count++] = static_cast<uint8_t>(blk[k + 1] ^ 0x40);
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
                        a.Block[a.DataCount++] = static_cast<uint8_t>(in[i + 1] ^ 0x40);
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
            if (c == -1) return zdNeedMore;
            if (c == -2) return zdCancel;
            if (c & 0x100) {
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
            if (c == -1) return zdNeedMore;
            if (c == -2) return zdCancel;
            if (c & 0x100) {   // an end where a check byte belongs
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

// ---------------------------------------------------------------- file hooks

namespace {

int ZPrepareWriting(ProtocolData& p) {
    ZmodemArea& a = ZArea(p);
    try {
        p.FileBuffer.assign(kFileBufferSize, 0);
    } catch (const std::bad_alloc&) {
        p.ShowStatus(p, 0);
        ReportError(p, ecOutOfMemory);
        return ecOutOfMemory;
    }
    if (a.Recover) a.ConvOpt = ZCRESUM;
    const int mgmt = a.FileMgmt & 7;
    const bool skipNoFile = (a.FileMgmt & ZMSKNOLOC) != 0;
    struct stat st;
    const bool exists = ::stat(p.PathName.c_str(), &st) == 0;
    if (!exists && errno != ENOENT) {
        int code = ErrnoToErrorCode(errno);
        CloseProtocolFile(p);
        ReportError(p, code);
        return code;
    }
    if (exists && !S_ISREG(st.st_mode)) {
        CloseProtocolFile(p);
        p.ProtocolStatus = psCantWriteFile;
        p.ForceStatus = true;
        return 0;
    }
    const int64_t localSize = exists ? st.st_size : 0;
    const int64_t localDate = exists ? st.st_mtime : 0;
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC;
    p.InitFilePos = 0;
    p.WriteBase = 0;
    int64_t startOfs = 0;
    auto skip = [&](uint16_t status) {
        CloseProtocolFile(p);
        p.ProtocolStatus = status;
        p.ForceStatus = true;
        return 0;
    };
    if (exists && p.SrcFileLen > localSize && a.ConvOpt == ZCRESUM) {
        startOfs = localSize;
        p.InitFilePos = localSize;
    } else {
        if (skipNoFile && !exists) return skip(psFileDoesntExist);
        if (exists) {
            const bool newer = p.SrcFileDate > localDate;
            switch (mgmt) {
            case zfoWriteNewerLonger:
                if (!(newer || p.SrcFileLen > localSize)) return skip(psCantWriteFile);
                flags |= O_TRUNC;
                break;
            case zfoWriteCrc:
            case zfoWriteNewer:
                if (!newer) return skip(psCantWriteFile);
                flags |= O_TRUNC;
                break;
            case zfoWriteAppend:
                p.WriteBase = localSize;
                break;
            case zfoWriteDifferent:
                if (p.SrcFileDate == localDate && p.SrcFileLen == localSize) return skip(psCantWriteFile);
                flags |= O_TRUNC;
                break;
            case zfoWriteProtect:
                return skip(psCantWriteFile);
            default:
                flags |= O_TRUNC;
                break;
            }
        }
    }
    int fd = ::open(p.PathName.c_str(), flags, 0666);
    if (fd < 0) {
        int code = ErrnoToErrorCode(errno);
        CloseProtocolFile(p);
        ReportError(p, code);
        return code;
    }
    p.Fd = fd;
    p.FileOpen = true;
    p.FileOfs = p.StartOfs = p.LastOfs = startOfs;
    p.EndOfs = startOfs + kFileBufferSize;
    return 0;
}

int ZFinishWriting(ProtocolData& p) {
    int r = 0;
    if (p.FileOpen && p.Fd >= 0) {
        r = FlushFileBuffer(p, false);
        if (p.ProtocolError == 0 && r == 0 && p.SrcFileDate > 0) {
            struct timespec ts[2];
            ts[0].tv_sec = ts[1].tv_sec = static_cast<time_t>(p.SrcFileDate);
            ts[0].tv_nsec = ts[1].tv_nsec = 0;
            futimens(p.Fd, ts);
        }
        if (::close(p.Fd) != 0 && r == 0) r = ErrnoToErrorCode(errno);
        p.Fd = -1;
    }
    CloseProtocolFile(p);
    if (r < 0) ReportError(p, r);
    return r;
}

}  // namespace

// ---------------------------------------------------------------- setup

int InitZmodem(ProtocolData& p) {
    std::unique_ptr<ZmodemArea> a;
    try {
        a = std::make_unique<ZmodemArea>();
        a->Use8K = p.Flag(afZmodem8K);
        AllocBuffers(*a);
    } catch (const std::bad_alloc&) {
        return ecOutOfMemory;
    }
    p.Engine = std::move(a);
    p.ProtocolType = ptZmodem;
    p.Batch = true;
    p.CheckType = bcmCrc32;
    p.BlockLen = static_cast<uint16_t>(ZArea(p).Use8K ? kZmodem8KBlock : kZmodemBlock);
    p.Overhead = 20;
    p.TurnDelay = 0;
    p.FinishWait = 364;
    p.HandshakeWait = 1092;
    ResetFileHooks(p);
    p.PrepareWriting = ZPrepareWriting;
    p.FinishWriting = ZFinishWriting;
    return 0;
}

void DoneZmodem(ProtocolData& p) {
    if (p.ProtocolType == ptZmodem) p.Engine.reset();
}

int SetZmodem8K(ProtocolData& p, bool on) {
    if (p.ProtocolType != ptZmodem || !p.Engine) return ecBadProtocolFunction;
    ZmodemArea& a = ZArea(p);
    if (a.Use8K == on) return 0;
    a.Use8K = on;
    if (on) p.Flags |= afZmodem8K;
    else p.Flags &= ~afZmodem8K;
    try {
        AllocBuffers(a);
    } catch (const std::bad_alloc&) {
        return ecOutOfMemory;
    }
    p.BlockLen = static_cast<uint16_t>(on ? kZmodem8KBlock : kZmodemBlock);
    return 0;
}

int SetZmodemFinishRetry(ProtocolData& p, uint16_t retries) {
    if (p.ProtocolType != ptZmodem || !p.Engine) return ecBadProtocolFunction;
    ZArea(p).FinishRetry = retries;
    return 0;
}

// ---------------------------------------------------------------- transmit

void PrepareTransmitPartZM(ProtocolData& p) {
    ZmodemArea& a = ZArea(p);
    uint16_t inSize = 0, outSize = 0;
    GetBufferSizes(p.Port, inSize, outSize);
    const int need = 2 * MaxBlock(a) + 30;
    if (outSize < need) {
        p.ProtocolError = ecOutputBufferTooSmall;
        return;
    }
    ResetStatus(p);
    ShowFirstStatus(p);
    NewTimer(p.Timer, 1);
    p.InProgress = false;
    a.State = tzStart;
    a.HdrState = 0;
    a.CanCount = 0;
}

namespace {

void TxCancelTo(ProtocolData& p, ZmodemArea& a, int code) {
    CancelZ(p);
    if (code) ReportError(p, code);
    a.State = tzError;
}

// The file information subpacket of ZFILE.
int BuildFileInfo(ProtocolData& p, uint8_t* buf) {
    std::memset(buf, 0, kFileInfoSize);
    std::string name = p.Flag(afIncludeDirectory) ? p.PathName : NamePart(p.PathName);
    for (char& c : name) {
        if (c == '\\') c = '/';
        // Upper-case names are a case-insensitive host's habit; sent lower-case then.
        if (p.UpcaseFileNames) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    if (name.size() > 255) name.resize(255);
    int n = static_cast<int>(name.size());
    std::memcpy(buf, name.data(), name.size());
    buf[n++] = 0;
    std::string len = std::to_string(p.SrcFileLen);
    std::memcpy(buf + n, len.data(), len.size());
    n += static_cast<int>(len.size());
    if (p.SrcFileDate > 0) {
        std::string date = " " + Long2OctalStr(p.SrcFileDate);
        std::memcpy(buf + n, date.data(), date.size());
        n += static_cast<int>(date.size());
        buf[n++] = 0;
    }
    return n;
}

void SendFileHeader(ProtocolData& p, ZmodemArea& a) {
    PutBin(p, a, ZFILE, a.HdrOut);
    std::vector<uint8_t> info(kFileInfoSize);
    int n = BuildFileInfo(p, info.data());
    BuildSubpacket(a, info.data(), n, ZCRCW);
    Put(p, a.Out.data(), a.OutLen);
    a.OutLen = 0;
}

void Reposition(ProtocolData& p, ZmodemArea& a, uint32_t pos) {
    ++p.BlockErrors;
    ++p.TotalErrors;
    if (pos == a.LastRpos) {
        if (++a.RposSame >= kZmodemDataLimit) {
            TxCancelTo(p, a, ecTooManyErrors);
            return;
        }
    } else {
        a.RposSame = 0;
    }
    a.LastRpos = pos;
    p.FileOfs = std::min<int64_t>(pos, p.SrcFileLen);
    p.BytesTransferred = p.FileOfs;
    p.BytesRemaining = p.SrcFileLen - p.FileOfs;
    if (p.BlockLen > 256) p.BlockLen = static_cast<uint16_t>(p.BlockLen / 2);
    a.Recovering = true;
    a.RecoverCount = 0;
    FlushOutBuffer(p.Port);
    a.OutLen = 0;
    a.State = tzSendDataHeader;
}

// A header while streaming (wait room, wait ack).
void TxInterruption(ProtocolData& p, ZmodemArea& a, int r) {
    if (r == zrCancel) {
        a.State = tzError;
        return;
    }
    if (r == zrBadHeader) {
        if (++p.BlockErrors > kZmodemDataLimit) TxCancelTo(p, a, ecTooManyErrors);
        else a.State = tzSendDataHeader;
        return;
    }
    switch (a.RcvType) {
    case ZACK: a.State = tzSendDataHeader; break;
    case ZABORT:
    case ZCAN:
    case ZFIN:
        p.ProtocolStatus = psCancelRequested;
        a.State = tzError;
        break;
    case ZRPOS: Reposition(p, a, a.RcvPos); break;
    default: {
        uint8_t z[4] = {};
        PutBin(p, a, ZNAK, z);
        break;
    }
    }
}

bool TxReadBlock(ProtocolData& p, ZmodemArea& a) {
    const int max = MaxBlock(a);
    if (a.Recovering && ++a.RecoverCount > 4) {
        a.Recovering = false;
        if (p.BlockLen < max) p.BlockLen = static_cast<uint16_t>(max);
    }
    int size = p.BlockLen;
    int r = p.ReadProtocolBlock(p, a.Block.data(), size);
    if (r < 0) {
        TxCancelTo(p, a, 0);
        if (p.ProtocolError == 0) ReportError(p, r);
        return false;
    }
    a.OutEof = r == 1;
    a.OutSize = size;
    if (a.RcvBuffLen) a.SinceCrcw += size;
    uint8_t end;
    if (a.OutEof) end = ZCRCE;
    else if (a.RcvBuffLen && a.SinceCrcw >= a.RcvBuffLen) end = ZCRCW;
    else end = ZCRCG;
    BuildSubpacket(a, a.Block.data(), size, end);
    ArmTimeout(p, p.TransmitTimeout);
    p.BlockErrors = 0;
    a.State = tzWaitRoom;
    return true;
}

void TxSendEof(ProtocolData& p, ZmodemArea& a) {
    uint8_t hdr[4];
    PosToHdr(static_cast<uint32_t>(p.FileOfs), hdr);
    PutBin(p, a, ZEOF, hdr);
    SetStatusTrigger(p.Port, static_cast<TriggerHandle>(p.OutBuffUsedTrigger), 0, true);
    ArmStatus(p, 18);
    if (p.ActCPS > 0) {
        int32_t secs = std::max<int32_t>(10, 2 * OutBuffUsed(p.Port) / p.ActCPS);
        ArmTimeout(p, TicksFromSecs(secs));
    } else {
        ArmTimeout(p, p.TransmitTimeout);
    }
    a.State = tzWaitEofReply;
}

// Runs the current transmit state once.
void TxStep(ProtocolData& p, ZmodemArea& a, WParam trig) {
    const bool timeout = trig == static_cast<WParam>(p.TimeoutTrigger);
    switch (a.State) {
    case tzStart: {
        a.CanCount = 0;
        SendAttention(p, "rz\r");
        PutHexPos(p, ZRQINIT, 0);
        p.BlockErrors = p.TotalErrors = 0;
        p.HandshakeAttempt = 0;
        ArmTimeout(p, p.HandshakeWait);
        a.State = tzWaitInit;
        break;
    }
    case tzWaitInit: {
        int r = ZReadHeader(p, a);
        if (r == zrCancel) {
            a.State = tzError;
            break;
        }
        if (r == zrHeader) {
            if (a.RcvType == ZRINIT) {
                a.RcvBuffLen = static_cast<uint16_t>(a.RcvHdr[0] | a.RcvHdr[1] << 8);
                a.ReceiverCrc32 = (a.RcvHdr[3] & CANFC32) != 0;
                a.UseCrc32 = a.ReceiverCrc32;
                p.CheckType = a.UseCrc32 ? bcmCrc32 : bcmCrc16;
                a.EscapeAll = (a.RcvHdr[3] & ESCCTL) != 0;
                a.State = tzNextFile;
            } else if (a.RcvType == ZCHALLENGE) {
                PutHex(p, ZACK, a.RcvHdr);
            } else if (a.RcvType != ZRQINIT) {
                PutHexPos(p, ZNAK, 0);
            }
            break;
        }
        if (r == zrBadHeader || (r == zrNeedMore && timeout)) {
            if (++p.HandshakeAttempt > p.HandshakeRetry) {
                TxCancelTo(p, a, ecTooManyErrors);
            } else {
                PutHexPos(p, ZRQINIT, 0);
                ArmTimeout(p, p.HandshakeWait);
            }
        }
        break;
    }
    case tzNextFile: {
        p.PathName.clear();
        if (!p.NextFile(p)) {
            a.State = tzSendFinish;
            break;
        }
        p.FileOffered = true;
        p.BytesTransferred = 0;
        p.BlockErrors = 0;
        p.TotalErrors = 0;
        p.ProtocolStatus = psOK;
        p.BlockLen = static_cast<uint16_t>(MaxBlock(a));
        a.Recovering = false;
        a.LastRpos = 0xFFFFFFFF;
        a.RposSame = 0;
        p.LogFile(p, lfTransmitStart);
        if (p.PrepareReading(p) < 0) {
            TxCancelTo(p, a, 0);
            break;
        }
        NewTimer(p.Timer, 1);
        p.InProgress = true;
        a.HdrOut[0] = 0;
        a.HdrOut[1] = 0;
        a.HdrOut[2] = static_cast<uint8_t>(a.FileMgmt);
        a.HdrOut[3] = a.Recover ? ZCRESUM : 0;
        a.State = tzSendFile;
        break;
    }
    case tzSendFile:
        SendFileHeader(p, a);
        p.BytesTransferred = 0;
        p.BytesRemaining = p.SrcFileLen;
        p.BlockErrors = 0;
        ArmTimeout(p, p.HandshakeWait);
        a.State = tzWaitFileReply;
        break;
    case tzWaitFileReply: {
        int r = ZReadHeader(p, a);
        if (r == zrCancel) {
            a.State = tzError;
            break;
        }
        if (r == zrHeader) {
            switch (a.RcvType) {
            case ZSKIP:
                p.ProtocolStatus = psSkipFile;
                p.ShowStatus(p, 0);
                p.FinishReading(p);
                p.LogFile(p, lfTransmitSkip);
                a.State = tzNextFile;
                break;
            case ZRPOS:
                p.FileOfs = std::min<int64_t>(a.RcvPos, p.SrcFileLen);
                p.BytesTransferred = p.FileOfs;
                p.InitFilePos = p.FileOfs;
                p.BytesRemaining = p.SrcFileLen - p.FileOfs;
                a.State = tzSendDataHeader;
                break;
            case ZCRC: {
                uint32_t crc = FileCrc32(p, p.PathName, 0);
                if (p.ProtocolError != 0) {
                    TxCancelTo(p, a, 0);
                    break;
                }
                PutHexPos(p, ZCRC, crc);
                break;
            }
            case ZABORT:
            case ZCAN:
            case ZFIN:
                p.ProtocolStatus = psCancelRequested;
                a.State = tzError;
                break;
            case ZNAK:
                // The receiver missed the offer.
                if (++p.BlockErrors > p.HandshakeRetry) TxCancelTo(p, a, ecTooManyErrors);
                else a.State = tzSendFile;
                break;
            default: break;
            }
            break;
        }
        if (r == zrBadHeader || (r == zrNeedMore && timeout)) {
            if (++p.BlockErrors > p.HandshakeRetry) TxCancelTo(p, a, ecTooManyErrors);
            else a.State = tzSendFile;
        }
        break;
    }
    case tzSendDataHeader: {
        EngineFlushInput(p);
        FlushOutBuffer(p.Port);
        a.HdrState = 0;
        a.SinceCrcw = 0;
        p.BlockErrors = 0;
        uint8_t hdr[4];
        PosToHdr(static_cast<uint32_t>(p.FileOfs), hdr);
        PutBin(p, a, ZDATA, hdr);
        a.State = tzReadBlock;
        break;
    }
    case tzReadBlock:
        TxReadBlock(p, a);
        break;
    case tzWaitRoom: {
        const uint32_t began = NowMilliseconds();
        for (;;) {
            if (EngineCharReady(p)) {
                int r = ZReadHeader(p, a);
                if (r != zrNeedMore) {
                    TxInterruption(p, a, r);
                    return;
                }
            }
            if (timeout && OutBuffFree(p.Port) < a.OutLen + 30) {
                TxCancelTo(p, a, ecTimeout);
                return;
            }
            if (OutBuffFree(p.Port) < a.OutLen + 30 || PutBlock(p.Port, a.Out.data(), a.OutLen) < 0) {
                SetStatusTrigger(p.Port, static_cast<TriggerHandle>(p.OutBuffFreeTrigger),
                                 static_cast<uint16_t>(std::min(a.OutLen + 30, 0xFFFF)), true);
                return;
            }
            p.FileOfs += a.OutSize;
            p.BytesTransferred += a.OutSize;
            p.BytesRemaining = std::max<int64_t>(0, p.SrcFileLen - p.FileOfs);
            p.ForceStatus = true;
            a.OutLen = 0;
            if (a.OutEof) {
                a.State = tzSendEof;
                return;
            }
            if (a.OutEnd == ZCRCW) {
                ArmTimeout(p, p.TransmitTimeout);
                a.State = tzWaitAck;
                return;
            }
            if (!TxReadBlock(p, a)) return;
            // Keep streaming while there is room, nothing to read, and the
            // call has not used up its time slice.
            if (OutBuffFree(p.Port) < a.OutLen + 30 || EngineCharReady(p) ||
                NowMilliseconds() - began >= kMillisecondsPerTick) {
                SetStatusTrigger(p.Port, static_cast<TriggerHandle>(p.OutBuffFreeTrigger),
                                 static_cast<uint16_t>(std::min(a.OutLen + 30, 0xFFFF)), true);
                return;
            }
        }
    }
    case tzWaitAck: {
        int r = ZReadHeader(p, a);
        if (r != zrNeedMore) TxInterruption(p, a, r);
        else if (timeout) TxInterruption(p, a, zrBadHeader);
        break;
    }
    case tzSendEof:
        TxSendEof(p, a);
        break;
    case tzWaitEofReply:
    case tzWaitEofReplyDrained: {
        int r = ZReadHeader(p, a);
        if (r == zrCancel) {
            a.State = tzError;
            break;
        }
        if (r == zrHeader) {
            switch (a.RcvType) {
            case ZRINIT:
            case ZSKIP:
                p.FinishReading(p);
                p.LogFile(p, lfTransmitOk);
                a.State = tzNextFile;
                break;
            case ZACK: break;
            case ZABORT:
            case ZCAN:
                p.ProtocolStatus = psCancelRequested;
                a.State = tzError;
                break;
            case ZRPOS: Reposition(p, a, a.RcvPos); break;
            default: {
                PutHexPos(p, ZNAK, 0);
                break;
            }
            }
            break;
        }
        if (r == zrBadHeader) {
            if (++p.BlockErrors > kZmodemDataLimit) TxCancelTo(p, a, ecTooManyErrors);
            break;
        }
        if (trig == static_cast<WParam>(p.OutBuffUsedTrigger) && a.State == tzWaitEofReply) {
            ArmTimeout(p, p.FinishWait ? p.FinishWait : p.TransmitTimeout);
            a.State = tzWaitEofReplyDrained;
        } else if (timeout) {
            // A lost ZEOF (or its answer) is sent again before giving up.
            if (++p.BlockErrors <= p.HandshakeRetry) {
                a.State = tzSendEof;
            } else {
                p.ProtocolStatus = psTimeout;
                TxCancelTo(p, a, ecTimeout);
            }
        }
        break;
    }
    case tzSendFinish: {
        uint8_t hdr[4];
        PosToHdr(static_cast<uint32_t>(p.FileOfs), hdr);
        PutHex(p, ZFIN, hdr);
        ArmTimeout(p, p.FinishWait ? p.FinishWait : 364);
        a.State = tzWaitFinish;
        break;
    }
    case tzWaitFinish: {
        int r = ZReadHeader(p, a);
        if (r == zrHeader && a.RcvType == ZFIN) {
            Put(p, "OO", 2);
            a.State = tzDone;
        } else if (r == zrHeader && a.RcvType == ZRINIT) {
            // A late answer to our ZRQINIT; the receiver's ZFIN follows.
        } else if (r != zrNeedMore || timeout) {
            if (p.ProtocolError == ecNoMatchingFiles || p.ProtocolError == 0) p.ProtocolError = 0;
            a.State = tzDone;
        }
        break;
    }
    case tzError:
        if (p.FileOpen) {
            p.FinishReading(p);
            p.LogFile(p, lfTransmitFail);
        }
        if (p.ProtocolStatus != psCancelRequested) FlushOutBuffer(p.Port);
        a.State = tzDone;
        break;
    case tzDone:
        EngineFlushInput(p);
        if (p.ProtocolError == 0 && !p.FileOffered) p.ProtocolError = ecNoMatchingFiles;
        if (p.ProtocolError == 0 && p.ProtocolStatus == psGotHeader) p.ProtocolStatus = psOK;
        ShowLastStatus(p);
        a.State = tzFinal;
        p.InProgress = false;
        break;
    default: break;
    }
}

bool TxWaitsForData(int s) {
    return s == tzWaitInit || s == tzWaitFileReply || s == tzWaitAck || s == tzWaitEofReply ||
           s == tzWaitEofReplyDrained || s == tzWaitFinish;
}

void ClearInternalStatus(ProtocolData& p) {
    if (p.ProtocolStatus >= psNoHeader && p.ProtocolStatus <= psNoData) p.ProtocolStatus = psOK;
}

// Runs one engine (transmit or receive) for a dispatcher call: as many steps
// as it can take without waiting, then returns to the dispatcher.
struct EngineShape {
    int ErrorState;
    int FinalState;
    void (*Step)(ProtocolData&, ZmodemArea&, WParam);
    bool (*WaitsForData)(int);
};

void DriveEngine(const EngineShape& e, MsgId msg, WParam wParam, LParam lParam) {
    auto* pp = static_cast<ProtocolData*>(GetUserData(PortOfLParam(lParam), 1));
    if (!pp || !pp->Engine) return;
    ProtocolData& p = *pp;
    std::unique_lock<std::recursive_mutex> lk(*p.Lock);
    ZmodemArea& a = ZArea(p);
    if (a.State == e.FinalState) return;
    WParam trig = TriggerOfCall(msg, wParam);
    for (int guard = 0; guard < 100000; ++guard) {
        if (a.State < e.ErrorState) {
            if (CarrierLost(p, trig)) {
                a.State = e.ErrorState;
            } else if (msg == apx_Cancel && guard == 0) {
                CancelZ(p);
                a.State = e.ErrorState;
            }
        }
        StatusStep(p, trig);
        const int before = a.State;
        e.Step(p, a, trig);
        ClearInternalStatus(p);
        if (a.State == e.FinalState) {
            // Finishing posts to the component, which may free the record
            // at once: nothing touches it after this.
            lk.unlock();
            ProtocolFinish(p);
            return;
        }
        trig = kAvailPseudo;
        if (a.State != before) continue;
        if (e.WaitsForData(a.State) && EngineCharReady(p)) continue;
        break;
    }
}

}  // namespace

void ZmodemTransmit(MessageTarget*, MsgId msg, WParam wParam, LParam lParam) {
    DriveEngine({tzError, tzFinal, &TxStep, &TxWaitsForData}, msg, wParam, lParam);
}

// ---------------------------------------------------------------- receive

void PrepareReceivePartZM(ProtocolData& p) {
    ZmodemArea& a = ZArea(p);
    ResetStatus(p);
    ShowFirstStatus(p);
    NewTimer(p.Timer, 1);
    p.InProgress = false;
    EngineFlushInput(p);
    a.AnswerType = ZRINIT;
    a.State = rzRequestFile;
    a.HdrState = 0;
    a.UseCrc32 = true;
    a.LastSyncOfs = -1;
    p.ProtocolError = 0;
}

namespace {

void RxCancelTo(ProtocolData& p, ZmodemArea& a, int code) {
    CancelZ(p);
    if (code) ReportError(p, code);
    a.State = rzError;
}

// Parses the ZFILE information into the record; false when no usable name.
bool ParseFileInfo(ProtocolData& p, ZmodemArea& a) {
    const uint8_t* d = a.Block.data();
    const int n = a.DataCount;
    int i = 0;
    std::string name;
    while (i < n && d[i] != 0) {
        if (name.size() < kMaxPassString) name += static_cast<char>(d[i]);
        ++i;
    }
    ++i;
    if (p.UpcaseFileNames)
        for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const bool honor = p.Flag(afHonorDirectory);
    std::string safe = SafeReceivedName(name, honor);
    if (safe.empty()) return false;
    p.PathName = JoinPath(p.DestDir, safe);
    if (p.PathName.size() > kMaxPassString) p.PathName.resize(kMaxPassString);
    std::string len;
    while (i < n && d[i] != ' ' && d[i] != 0) len += static_cast<char>(d[i++]);
    int64_t length = 0;
    bool valid = !len.empty();
    for (char c : len)
        if (c < '0' || c > '9') valid = false;
    if (valid && len.size() < 18) length = std::stoll(len);
    p.SrcFileLen = length;
    p.BytesRemaining = length;
    p.BytesTransferred = 0;
    std::string date;
    if (i < n && d[i] == ' ') {
        ++i;
        while (i < n && d[i] != ' ' && d[i] != 0) date += static_cast<char>(d[i++]);
    }
    p.SrcFileDate = date.empty() ? static_cast<int64_t>(std::time(nullptr)) : OctalStr2Long(date);
    return true;
}

void RxFinishFile(ProtocolData& p, ZmodemArea& a) {
    p.ProtocolStatus = psEndFile;
    p.ShowStatus(p, 0);
    int r = p.FinishWriting(p);
    p.LogFile(p, r == 0 ? lfReceiveOk : lfReceiveFail);
    a.State = rzRequestFile;
}

// Data phase error: below the limit resynchronise, else give up.
void RxDataError(ProtocolData& p, ZmodemArea& a) {
    if (p.BlockErrors >= kZmodemDataLimit) {
        RxCancelTo(p, a, ecTooManyErrors);
        return;
    }
    SendAttention(p, a.Attention);
    a.State = rzSync;
}

bool RxWriteBlock(ProtocolData& p, ZmodemArea& a) {
    if (a.DataCount == 0) return true;
    int r = p.WriteProtocolBlock(p, a.Block.data(), a.DataCount);
    if (r < 0) {
        if (p.ProtocolError == 0) ReportError(p, r);
        RxCancelTo(p, a, 0);
        return false;
    }
    p.FileOfs += a.DataCount;
    p.BytesTransferred += a.DataCount;
    p.BytesRemaining = std::max<int64_t>(0, p.BytesRemaining - a.DataCount);
    return true;
}

void RxStep(ProtocolData& p, ZmodemArea& a, WParam trig) {
    const bool timeout = trig == static_cast<WParam>(p.TimeoutTrigger);
    switch (a.State) {
    case rzRequestFile:
        a.CanCount = 0;
        a.HdrOut[0] = a.HdrOut[1] = a.HdrOut[2] = 0;
        a.HdrOut[3] = CANFDX | CANOVIO | CANBRK | CANFC32;
        ArmTimeout(p, 9);
        a.State = rzSendInit;
        break;
    case rzSendInit:
        PutHex(p, a.AnswerType, a.HdrOut);
        a.AnswerType = ZRINIT;
        a.HdrState = 0;
        ArmTimeout(p, p.HandshakeWait);
        a.State = rzWaitFile;
        break;
    case rzWaitFile: {
        int r = ZReadHeader(p, a);
        if (r == zrCancel) {
            a.State = rzError;
            break;
        }
        if (r == zrHeader) {
            // A data subpacket carries the check of the header before it.
            a.UseCrc32 = a.RcvFormat == ZBIN32;
            switch (a.RcvType) {
            case ZRQINIT: a.State = rzRequestFile; break;
            case ZSINIT:
                ZStartData(a);
                a.EscapeAll = (a.RcvHdr[3] & ESCCTL) != 0;
                a.State = rzCollectInit;
                break;
            case ZFILE:
                a.ConvOpt = a.RcvHdr[3];
                a.TransOpt = a.RcvHdr[1];
                if (!a.OptionOverride) a.FileMgmt = a.RcvHdr[2];
                if ((a.FileMgmt & 7) == 0) a.FileMgmt = static_cast<uint16_t>((a.FileMgmt & ZMSKNOLOC) | zfoWriteProtect);
                p.BlockErrors = p.TotalErrors = 0;
                ZStartData(a);
                a.State = rzCollectFile;
                break;
            case ZFIN:
            case ZCOMPL: a.State = rzSendFinish; break;
            case ZFREECNT: {
                int64_t free = FreeSpace(p.DestDir);
                PutHexPos(p, ZACK, static_cast<uint32_t>(std::min<int64_t>(free, 0xFFFFFFFF)));
                break;
            }
            case ZCOMMAND: {
                PutHexPos(p, ZNAK, 0);
                break;
            }
            default: break;
            }
            ArmTimeout(p, p.HandshakeWait);
            break;
        }
        if (r == zrBadHeader || (r == zrNeedMore && timeout)) {
            if (++p.HandshakeAttempt > p.HandshakeRetry) RxCancelTo(p, a, ecTooManyErrors);
            else if (timeout) a.State = rzSendInit;
        }
        break;
    }
    case rzCollectInit:
    case rzCollectFile: {
        int r = ZCollectData(p, a);
        if (r == zdCancel) {
            a.State = rzError;
            break;
        }
        if (r == zdBadCrc || r == zdTooLong) {
            a.State = rzRequestFile;
            break;
        }
        if (r == zdDone) {
            if (a.State == rzCollectInit) {
                int n = std::min(a.DataCount, 32);
                a.Attention.assign(reinterpret_cast<const char*>(a.Block.data()), n);
                size_t z = a.Attention.find('\0');
                if (z != std::string::npos) a.Attention.resize(z);
                uint8_t one[4] = {1, 0, 0, 0};
                PutHex(p, ZACK, one);
                a.State = rzWaitFile;
            } else {
                a.State = rzStartFile;
            }
            break;
        }
        if (timeout) {
            if (++p.HandshakeAttempt > p.HandshakeRetry) {
                RxCancelTo(p, a, ecTooManyErrors);
            } else {
                PutHexPos(p, ZNAK, 0);
                ArmTimeout(p, p.HandshakeWait);
                if (a.State == rzCollectInit) a.State = rzWaitFile;
            }
        }
        break;
    }
    case rzStartFile: {
        if (!ParseFileInfo(p, a)) {
            a.AnswerType = ZSKIP;
            p.ProtocolStatus = psSkipFile;
            a.State = rzRequestFile;
            break;
        }
        p.LogFile(p, lfReceiveStart);
        if (!p.AcceptFile(p)) {
            a.AnswerType = ZSKIP;
            p.ProtocolStatus = psSkipFile;
            p.LogFile(p, lfReceiveSkip);
            a.State = rzRequestFile;
            break;
        }
        // The accepted name may have come back changed: keep it inside the
        // destination directory all the same.
        if (p.Flag(afHonorDirectory) && !p.DestDir.empty()) {
            if (int r = MakeParentDirs(p.DestDir, p.PathName); r < 0) {
                ReportError(p, r);
                RxCancelTo(p, a, 0);
                break;
            }
        }
        p.ProtocolStatus = psOK;
        if (p.PrepareWriting(p) < 0) {
            RxCancelTo(p, a, 0);
            break;
        }
        if (p.ProtocolStatus == psFileDoesntExist || p.ProtocolStatus == psCantWriteFile) {
            a.AnswerType = ZSKIP;
            p.LogFile(p, lfReceiveSkip);
            a.State = rzRequestFile;
            break;
        }
        NewTimer(p.Timer, 1);
        p.InProgress = true;
        a.LastSyncOfs = -1;
        a.State = rzSync;
        break;
    }
    case rzSync:
        EngineFlushInput(p);
        a.HdrState = 0;
        PutHexPos(p, ZRPOS, static_cast<uint32_t>(p.FileOfs));
        p.BytesRemaining = std::max<int64_t>(0, p.SrcFileLen - p.FileOfs);
        p.BytesTransferred = p.FileOfs;
        // Errors at one position add up; progress starts a fresh count.
        if (p.FileOfs != a.LastSyncOfs) p.BlockErrors = 0;
        a.LastSyncOfs = p.FileOfs;
        ArmTimeout(p, p.HandshakeWait);
        a.State = rzWaitData;
        break;
    case rzWaitData: {
        int r = ZReadHeader(p, a);
        if (r == zrCancel) {
            a.State = rzError;
            break;
        }
        if (r == zrHeader) {
            switch (a.RcvType) {
            case ZDATA:
                if (a.RcvPos == static_cast<uint32_t>(p.FileOfs)) {
                    a.UseCrc32 = a.RcvFormat == ZBIN32;
                    ZStartData(a);
                    ArmTimeout(p, p.TransmitTimeout);
                    a.State = rzCollectData;
                } else {
                    ++p.BlockErrors;
                    ++p.TotalErrors;
                    RxDataError(p, a);
                }
                break;
            case ZFILE: a.State = rzSync; break;
            case ZEOF:
                p.ProtocolStatus = psEndFile;
                a.State = rzCheckEnd;
                break;
            case ZNAK:
            default:
                ++p.BlockErrors;
                ++p.TotalErrors;
                RxDataError(p, a);
                break;
            }
            break;
        }
        if (r == zrBadHeader || (r == zrNeedMore && timeout)) {
            if (++p.BlockErrors > std::max<int>(p.HandshakeRetry, 1)) RxCancelTo(p, a, ecTooManyErrors);
            else if (timeout) a.State = rzSync;
        }
        break;
    }
    case rzCollectData: {
        int r = ZCollectData(p, a);
        if (r == zdCancel) {
            a.State = rzError;
            break;
        }
        if (r == zdBadCrc || r == zdTooLong) {
            RxDataError(p, a);
            break;
        }
        if (r == zdNeedMore) {
            if (timeout) {
                ++p.BlockErrors;
                ++p.TotalErrors;
                p.ProtocolStatus = psTimeout;
                RxDataError(p, a);
            }
            break;
        }
        if (!RxWriteBlock(p, a)) break;
        const uint8_t end = a.EndType;
        ZStartData(a);
        ArmTimeout(p, p.TransmitTimeout);
        p.ForceStatus = true;
        if (end == ZCRCE) {
            a.State = rzWaitEof;
        } else if (end == ZCRCW) {
            PutHexPos(p, ZACK, static_cast<uint32_t>(p.FileOfs));
            a.State = rzWaitData;
        } else if (end == ZCRCQ) {
            PutHexPos(p, ZACK, static_cast<uint32_t>(p.FileOfs));
        }
        break;
    }
    case rzWaitEof: {
        int r = ZReadHeader(p, a);
        if (r == zrCancel) {
            a.State = rzError;
            break;
        }
        if (r == zrHeader && a.RcvType == ZEOF && a.RcvPos == static_cast<uint32_t>(p.FileOfs)) {
            RxFinishFile(p, a);
        } else if (r == zrHeader && a.RcvType == ZDATA && a.RcvPos == static_cast<uint32_t>(p.FileOfs)) {
            a.UseCrc32 = a.RcvFormat == ZBIN32;
            ZStartData(a);
            a.State = rzCollectData;
        } else if (r != zrNeedMore || timeout) {
            ++p.BlockErrors;
            ++p.TotalErrors;
            if (p.BlockErrors > kZmodemDataLimit) RxCancelTo(p, a, ecTooManyErrors);
            else RxDataError(p, a);
        }
        break;
    }
    case rzCheckEnd:
        if (a.RcvPos == static_cast<uint32_t>(p.FileOfs)) RxFinishFile(p, a);
        else a.State = rzSync;
        break;
    case rzSendFinish: {
        uint8_t hdr[4];
        PosToHdr(static_cast<uint32_t>(p.FileOfs), hdr);
        PutHex(p, ZFIN, hdr);
        ArmTimeout(p, p.FinishWait ? p.FinishWait : 364);
        a.OCount = 0;
        p.BlockErrors = 0;
        a.State = rzWaitOO;
        break;
    }
    case rzWaitOO:
        for (int c; (c = EngineGetChar(p)) >= 0;) {
            if (c == 'O' && ++a.OCount >= 2) {
                a.State = rzDone;
                return;
            }
        }
        if (timeout) {
            ++p.BlockErrors;
            if (p.BlockErrors < a.FinishRetry) {
                uint8_t hdr[4];
                PosToHdr(static_cast<uint32_t>(p.FileOfs), hdr);
                PutHex(p, ZFIN, hdr);
                ArmTimeout(p, p.FinishWait ? p.FinishWait : 364);
            } else {
                a.State = rzDone;
            }
        }
        break;
    case rzError:
        if (p.FileOpen) {
            if (p.ProtocolError == 0 && p.ProtocolStatus == psCancelRequested) p.ProtocolError = ecCancelRequested;
            p.FinishWriting(p);
            p.LogFile(p, lfReceiveFail);
        }
        if (OutBuffUsed(p.Port) == 0) {
            a.State = rzDone;
        } else {
            ArmTimeout(p, p.TransmitTimeout);
            SetStatusTrigger(p.Port, static_cast<TriggerHandle>(p.OutBuffUsedTrigger), 0, true);
            a.State = rzWaitDrain;
        }
        break;
    case rzWaitDrain:
        if (timeout || trig == static_cast<WParam>(p.OutBuffUsedTrigger)) a.State = rzDone;
        else EngineFlushInput(p);
        break;
    case rzDone:
        ShowLastStatus(p);
        EngineFlushInput(p);
        a.State = rzFinal;
        p.InProgress = false;
        break;
    default: break;
    }
}

bool RxWaitsForData(int s) {
    return s == rzWaitFile || s == rzCollectInit || s == rzCollectFile || s == rzWaitData || s == rzCollectData ||
           s == rzWaitEof || s == rzWaitOO;
}

}  // namespace

void ZmodemReceive(MessageTarget*, MsgId msg, WParam wParam, LParam lParam) {
    DriveEngine({rzError, rzFinal, &RxStep, &RxWaitsForData}, msg, wParam, lParam);
}

}  // namespace pellix
