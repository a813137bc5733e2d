// Kermit packet building, reading, checks and prefixing.
#include "protocols/kermit_framer.h"

#include <algorithm>
#include <cstring>

#include "protocols/framework.h"

namespace pellix {

namespace {

// The Kermit CRC in table form: the same values as the bitwise update.
struct CrcTable {
    uint16_t t[256];
    CrcTable() {
        // Each entry is the Kermit CRC of one byte value starting from 0, so Add can process a
        // byte with one shift, one xor and one lookup.
        for (int i = 0; i < 256; ++i) t[i] = UpdateCrcKermit(static_cast<uint8_t>(i), 0);
    }
};

// The table is built once, on the first call, and is shared after that.
const uint16_t* CrcTab() {
    static const CrcTable table;
    return table.t;
}

bool InitType(char type) { return type == 'S' || type == 'I'; }

}  // namespace

// Check type 3 updates the CRC through the table. Types 1 and 2 only add the bytes into a 32-bit
// sum, which Put reduces later.
void KCheckSum::Add(const uint8_t* d, int n) {
    if (Type == '3') {
        const uint16_t* t = CrcTab();
        uint16_t c = Crc;
        for (int i = 0; i < n; ++i) c = static_cast<uint16_t>((c >> 8) ^ t[(c ^ d[i]) & 0xFF]);
        Crc = c;
        return;
    }
    uint32_t s = Sum;
    for (int i = 0; i < n; ++i) s += d[i];
    Sum = s;
}

// Type 2 sends the low 12 bits of the sum as two 6-bit characters. Type 3 sends the 16-bit CRC as
// 4+6+6 bits. Type 1 folds the sum into 6 bits. For example, a sum of 451 gives "'#" for type 2 (7
// and 3) and "&" for type 1 (451+3 = 454, and 454 & 63 = 6).
void KCheckSum::Put(uint8_t* out) const {
    switch (Type) {
    case '2': {
        const uint32_t s = Sum & 07777;
        out[0] = KToChar(static_cast<int>((s >> 6) & 077));
        out[1] = KToChar(static_cast<int>(s & 077));
        break;
    }
    case '3':
        out[0] = KToChar((Crc >> 12) & 017);
        out[1] = KToChar((Crc >> 6) & 077);
        out[2] = KToChar(Crc & 077);
        break;
    default: out[0] = KFold6(Sum); break;
    }
}

// data must already be encoded. In short form LEN counts SEQ, TYPE, the data and the check, so 10
// data bytes with check 1 give LEN 13. Otherwise LEN is 0 and LENX1/LENX2 hold data plus check in
// base 95: 300 bytes with check 3 give 303, which is sent as 3 and 18.
int KBuildPacket(uint8_t* out, const KPacketStyle& style, char type, int seq, const uint8_t* data, int n) {
    int k = 0;
    for (int i = 0; i < style.PadCount; ++i) out[k++] = style.PadChar;
    out[k++] = kKermitMark;
    const char check = InitType(type) ? '1' : style.Check;
    const int cl = KCheckLength(check);
    // start marks LEN, so padding and the mark are left out of both checks.
    const int start = k;
    if (n + 2 + cl <= kKermitMaxShortLen) {
        out[k++] = KToChar(n + 2 + cl);
        out[k++] = KToChar(seq & 63);
        out[k++] = static_cast<uint8_t>(type);
    } else {
        const int lx = n + cl;
        out[k++] = KToChar(0);
        out[k++] = KToChar(seq & 63);
        out[k++] = static_cast<uint8_t>(type);
        out[k++] = KToChar(lx / 95);
        out[k++] = KToChar(lx % 95);
        uint32_t h = 0;
        // The header check covers LEN, SEQ, TYPE, LENX1 and LENX2.
        for (int i = start; i < k; ++i) h += out[i];
        out[k++] = KFold6(h);
    }
    if (n > 0) std::memcpy(out + k, data, static_cast<size_t>(n));
    k += n;
    KCheckSum cs;
    cs.Type = check;
    cs.Add(out + start, k - start);
    cs.Put(out + k);
    k += cl;
    out[k++] = style.Eol;
    return k;
}

// Returns after at most one packet. Bytes after it stay in `in` for the next call. Every result
// other than NeedMore sends the reader back to waiting for a mark.
KRead KPacketReader::Feed(const uint8_t* in, int n, int& used) {
    int i = 0;
    auto done = [&](KRead r) {
        used = i;
        Step_ = Step::Mark;
        return r;
    };
    while (i < n) {
        if (Step_ == Step::Data) {
            // Data bytes are copied in bulk, up to the end of the field or of the input.
            const int m = std::min(Want - Len, n - i);
            // Control characters never appear raw inside a packet: a mark
            // here means the packet was cut short and a new one starts.
            if (const void* soh = std::memchr(in + i, kKermitMark, static_cast<size_t>(m))) {
                // Reading restarts at LEN just after the mark. The partial field is dropped,
                // because BeginData resets Len.
                i = static_cast<int>(static_cast<const uint8_t*>(soh) - in) + 1;
                Step_ = Step::Len;
                continue;
            }
            std::memcpy(Data.data() + Len, in + i, static_cast<size_t>(m));
            Sum.Add(in + i, m);
            Len += m;
            i += m;
            if (Len == Want) {
                Step_ = Step::Check;
                CheckGot = 0;
            }
            continue;
        }
        const uint8_t c = in[i++];
        // A mark in any header or check step also starts a new packet.
        if (c == kKermitMark) {
            Step_ = Step::Len;
            continue;
        }
        switch (Step_) {
        case Step::Mark: break;
        case Step::Len:
            // LEN characters cover 32..126, which is the values 0..94.
            if (c < 32 || c > 126) return done(KRead::Bad);
            LenField = KUnChar(c);
            HeadSum = c;
            BadHeader = false;
            Step_ = Step::Seq;
            break;
        case Step::Seq:
            // SEQ is limited to 0..63, the sequence modulo.
            if (c < 32 || c > 95) return done(KRead::Bad);
            Seq = KUnChar(c);
            HeadSum += c;
            Step_ = Step::Type;
            break;
        case Step::Type: {
            if (c < 33 || c > 126) return done(KRead::Bad);
            Type = static_cast<char>(c);
            HeadSum += c;
            Sum = KCheckSum{};
            // The caller must set Check to the negotiated type before other packets arrive.
            Sum.Type = InitType(Type) ? '1' : Check;
            CheckLen = KCheckLength(Sum.Type);
            // These equal the raw characters, because KToChar undoes KUnChar.
            const uint8_t head[3] = {KToChar(LenField), KToChar(Seq), c};
            Sum.Add(head, 3);
            Long = LenField == 0;
            if (Long) {
                Step_ = Step::LenX1;
                break;
            }
            // With LEN 13 and check 1 this leaves 10 data characters. A LEN too small to hold the
            // check is rejected.
            Want = LenField - 2 - CheckLen;
            if (Want < 0) return done(KRead::Bad);
            if (!BeginData()) return done(KRead::Bad);
            break;
        }
        case Step::LenX1:
            if (c < 32 || c > 126) return done(KRead::Bad);
            LenX = KUnChar(c) * 95;
            HeadSum += c;
            Sum.Add(c);
            Step_ = Step::LenX2;
            break;
        case Step::LenX2:
            if (c < 32 || c > 126) return done(KRead::Bad);
            LenX += KUnChar(c);
            HeadSum += c;
            Sum.Add(c);
            Step_ = Step::HCheck;
            break;
        case Step::HCheck:
            // The check is compared against the sum of LEN through LENX2. BadHeader lets the
            // caller tell a damaged header from damaged data.
            if (c != KFold6(HeadSum)) {
                BadHeader = true;
                return done(KRead::Bad);
            }
            Sum.Add(c);
            // LENX counts the data and the check together, so the check length is removed here.
            Want = LenX - CheckLen;
            if (Want < 0 || !BeginData()) return done(KRead::Bad);
            break;
        // Good is returned only when every check character matches the value recomputed over LEN
        // through the data.
        case Step::Check: {
            CheckIn[CheckGot++] = c;
            if (CheckGot < CheckLen) break;
            uint8_t expect[3];
            Sum.Put(expect);
            return done(std::memcmp(expect, CheckIn, static_cast<size_t>(CheckLen)) == 0 ? KRead::Good
                                                                                          : KRead::Bad);
        }
        case Step::Data: break;
        }
    }
    // The whole input was used with the packet still open. The step and the counts carry over to
    // the next call.
    used = n;
    return KRead::NeedMore;
}

bool KPacketReader::BeginData() {
    // A field longer than MaxData or the Data buffer is rejected before any byte is stored. An
    // empty field goes straight to the check.
    if (Want > MaxData || Want > static_cast<int>(Data.size())) return false;
    Len = 0;
    CheckGot = 0;
    Step_ = Want == 0 ? Step::Check : Step::Data;
    return true;
}

// The table is indexed by raw byte and must be rebuilt after any prefix changes. Bytes 0..31 and
// 127 count as controls. A byte whose low seven bits equal an active prefix is marked for quoting.
void KPrefixing::Prepare() {
    for (int c = 0; c < 256; ++c) {
        const uint8_t a = static_cast<uint8_t>(c & 0x7F);
        uint8_t k = 0;
        if (c < 32 || c == 127) k = 1;
        else if (a == Ctl || (Hibit && a == Hibit) || (Repeat && a == Repeat)) k = 2;
        Kind[c] = k;
    }
}

int KEncode(const KPrefixing& pf, const uint8_t* src, int n, uint8_t* out, int limit, int& outLen) {
    int i = 0, o = 0;
    while (i < n) {
        const uint8_t b = src[i];
        int take = 1;
        uint8_t unit[kKermitMaxUnit];
        int u = 0;
        // A repeat needs at least five bytes left, since i + 4 < n. Runs are capped at 94 so the
        // count stays one printable character.
        if (pf.Repeat && i + kKermitRepeatThreshold < n && src[i + 1] == b) {
            int run = 1;
            const int most = std::min(n - i, kKermitMaxRepeat);
            while (run < most && src[i + run] == b) ++run;
            // Six 'A's with '~' as the repeat prefix become "~&A": three characters for six bytes.
            if (run > kKermitRepeatThreshold) {
                unit[u++] = pf.Repeat;
                unit[u++] = KToChar(run);
                take = run;
            }
        }
        uint8_t c = b;
        if (pf.Hibit && (c & 0x80)) {
            unit[u++] = pf.Hibit;
            c &= 0x7F;
        }
        switch (pf.Kind[c]) {
        case 1:
            unit[u++] = pf.Ctl;
            // KCtl flips bit 6, so 0x0D is sent as "#M" and 127 as "#?".
            unit[u++] = KCtl(c);
            break;
        case 2:
            unit[u++] = pf.Ctl;
            unit[u++] = c;
            break;
        default: unit[u++] = c; break;
        }
        // A unit that would pass the limit is never split. Encoding stops before it, and the
        // return value tells the caller where to resume.
        if (o + u > limit) break;
        if (u == 1) out[o++] = unit[0];
        else {
            std::memcpy(out + o, unit, static_cast<size_t>(u));
            o += u;
        }
        i += take;
    }
    outLen = o;
    return i;
}

// A prefix sequence is read in this order: repeat and count, then eighth-bit, then control quote.
// "#M" decodes to 0x0D and "##" to '#'. A sequence cut off at the end of the field ends decoding,
// and the bytes decoded so far are kept.
int KDecode(const KPrefixing& pf, const uint8_t* in, int n, uint8_t* out, int room) {
    int i = 0, o = 0;
    while (i < n) {
        uint8_t c = in[i++];
        // Kind 2 also matches bytes that equal a prefix only in their low seven bits. The exact
        // comparison keeps those bytes literal.
        if (pf.Kind[c] != 2 || (c != pf.Ctl && c != pf.Hibit && c != pf.Repeat)) {
            if (o >= room) return -1;
            out[o++] = c;
            continue;
        }
        int count = 1;
        if (pf.Repeat && c == pf.Repeat) {
            if (i + 1 >= n) break;
            // A count character below 32 is clamped to zero, so it writes nothing.
            count = std::max(0, KUnChar(in[i++]));
            c = in[i++];
        }
        uint8_t high = 0;
        if (pf.Hibit && c == pf.Hibit) {
            if (i >= n) break;
            high = 0x80;
            c = in[i++];
        }
        if (c == pf.Ctl) {
            if (i >= n) break;
            c = in[i++];
            const uint8_t a = c & 0x7F;
            // A quoted prefix character stands for itself. Any other quoted character is turned
            // back into its control code.
            if (!(a == pf.Ctl || (pf.Hibit && a == pf.Hibit) || (pf.Repeat && a == pf.Repeat))) c = KCtl(c);
        }
        c |= high;
        if (o + count > room) return -1;
        std::memset(out + o, c, static_cast<size_t>(count));
        o += count;
    }
    return o;
}

}  // namespace pellix
