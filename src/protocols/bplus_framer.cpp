// B+ framer: quoting, checks, packet building and the byte-by-byte reader.
#include "protocols/bplus_framer.h"

#include <cstddef>

namespace pellix {

namespace {

constexpr uint8_t kQuoteLow = 0x40;    // DLE 0x40+i stands for 0x00+i
constexpr uint8_t kQuoteHigh = 0x60;   // DLE 0x60+i stands for 0x80+i

// A CRC-16 table for polynomial 0x1021, high bit first: entry i is the CRC register after shifting
// byte i through it from the top, so each update in BpCrcUpdate takes one lookup.
struct CrcTable {
    uint16_t T[256];
    CrcTable() {
        for (int i = 0; i < 256; ++i) {
            uint16_t c = static_cast<uint16_t>(i << 8);
            for (int b = 0; b < 8; ++b) c = static_cast<uint16_t>((c & 0x8000) ? (c << 1) ^ 0x1021 : c << 1);
            T[i] = c;
        }
    }
};
const CrcTable kCrc;

bool IsDigit(uint8_t c) { return c >= '0' && c <= '9'; }

}  // namespace

// Mask bytes 0-3 select characters 0x00-0x1F and bytes 4-7 select 0x80-0x9F, eight per byte with
// bit 0x80 first; for example mask[1] bit 0x80 gives index 8, so 0x08 goes out as DLE 0x48.
// Entries are only ever set here, so repeated calls combine masks until Clear.
void BpQuoteTable::Add(const BpQuoteMask& mask) {
    for (int i = 0; i < kBpMaskSize; ++i) {
        for (int bit = 0; bit < 8; ++bit) {
            if (!(mask[i] & (0x80 >> bit))) continue;
            const int index = (i % 4) * 8 + bit;
            const int c = (i < 4 ? 0x00 : 0x80) + index;
            Quote[c] = static_cast<uint8_t>((i < 4 ? kQuoteLow : kQuoteHigh) + index);
        }
    }
}

// Doubles the sum and adds the byte, folding any carry out of eight bits back in as +1; for
// example sum 0x90 and byte 0x80 give 0x120 → 0x21, then 0xA1.
uint8_t BpChecksumUpdate(uint8_t sum, uint8_t c) {
    unsigned s = sum * 2u;
    if (s > 255) s = (s & 0xFF) + 1;
    s += c;
    if (s > 255) s = (s & 0xFF) + 1;
    return static_cast<uint8_t>(s);
}

uint16_t BpCrcUpdate(uint16_t crc, uint8_t c) {
    return static_cast<uint16_t>(kCrc.T[((crc >> 8) ^ c) & 0xFF] ^ (crc << 8));
}

namespace {

void PutQuoted(std::vector<uint8_t>& out, uint8_t c, const BpQuoteTable& q) {
    if (q.Quote[c]) {
        out.push_back(kBpDle);
        out.push_back(q.Quote[c]);
    } else {
        out.push_back(c);
    }
}

}  // namespace

// The check covers the digit, the type, the unquoted data bytes and ETX, but not the leading DLE
// "B". A CRC goes out high byte first and a checksum as one byte, both quoted like data. The
// sequence is reduced modulo ten, so 12 is sent as '2'.
void BpBuildPacket(std::vector<uint8_t>& out, int seq, uint8_t type, const uint8_t* data, int n,
                   const BpQuoteTable& quote, bool crc) {
    BpCheck check;
    check.Start(crc);
    const uint8_t digit = static_cast<uint8_t>('0' + seq % kBpSeqModulo);
    out.push_back(kBpDle);
    out.push_back('B');
    out.push_back(digit);
    check.Add(digit);
    out.push_back(type);
    check.Add(type);
    for (int i = 0; i < n; ++i) {
        PutQuoted(out, data[i], quote);
        check.Add(data[i]);
    }
    out.push_back(kBpEtx);
    check.Add(kBpEtx);
    if (crc) PutQuoted(out, static_cast<uint8_t>(check.Value >> 8), quote);
    PutQuoted(out, static_cast<uint8_t>(check.Value), quote);
}

// Stopping at the first signal lets the caller read Seq, Type and Data before later bytes
// overwrite them; `used` includes the byte that gave the signal.
BpSignal BpReader::Feed(const uint8_t* in, int n, int& used) {
    used = 0;
    while (used < n) {
        const BpSignal s = Take(in[used++]);
        if (s != BpSignal::None) return s;
    }
    return BpSignal::None;
}

BpSignal BpReader::Take(uint8_t c) {
    switch (Ph) {
    case Phase::Idle:
        if (c == kBpDle) Ph = Phase::AfterDle;
        else if (c == kBpEnq) return BpSignal::Enq;
        else if (c == kBpNak) return BpSignal::Nak;
        else if (c == kBpEtx) return BpSignal::Etx;
        return BpSignal::None;
    case Phase::AfterDle:
        Ph = Phase::Idle;
        if (c == 'B') Ph = Phase::Seq;
        else if (c == ';') return BpSignal::Wait;
        else if (c == kBpEnq) return BpSignal::Enq;
        else if (c == kBpDle) Ph = Phase::AfterDle;
        else if (IsDigit(c)) {
            Seq = c - '0';
            return BpSignal::Ack;
        }
        return BpSignal::None;
    case Phase::Seq:
        if (c == kBpEnq) {
            Ph = Phase::Idle;
            return BpSignal::Enq;
        }
        if (c == kBpDle) {
            Ph = Phase::AfterDle;
            return BpSignal::None;
        }
        if (!IsDigit(c)) {
            Ph = Phase::Idle;
            return BpSignal::None;
        }
        Seq = c - '0';
        // The check restarts at each digit, using whichever of CRC or checksum Crc selects at that
        // moment.
        Check.Start(Crc);
        Check.Add(c);
        Ph = Phase::Type;
        return BpSignal::None;
    case Phase::Type:
        Type = c;
        Check.Add(c);
        Len = 0;
        Ph = Phase::Data;
        return BpSignal::None;
    case Phase::Data:
        // Both sides always quote ENQ, so a bare one breaks off the packet.
        if (c == kBpEnq) {
            Ph = Phase::Idle;
            return BpSignal::Enq;
        }
        if (c == kBpDle) {
            Ph = Phase::DataDle;
            return BpSignal::None;
        }
        if (c == kBpEtx) {
            Check.Add(c);
            Got = 0;
            CheckCount = 0;
            Ph = Phase::Check;
            return BpSignal::None;
        }
        // Falls through to the data-byte step below.
        break;
    case Phase::DataDle:
        if (c == kBpEnq) {
            Ph = Phase::Idle;
            return BpSignal::Enq;
        }
        // Any byte after DLE except ENQ is unquoted: DLE 0x45 stands for 0x05, DLE 0x63 for 0x83.
        c = BpUnquote(c);
        Ph = Phase::Data;
        break;
    case Phase::Check:
    case Phase::CheckDle:
        if (c == kBpEnq) {
            Ph = Phase::Idle;
            return BpSignal::Enq;
        }
        if (Ph == Phase::Check && c == kBpDle) {
            Ph = Phase::CheckDle;
            return BpSignal::None;
        }
        if (Ph == Phase::CheckDle) c = BpUnquote(c);
        Ph = Phase::Check;
        // Check bytes arrive high first; a checksum has one byte, so Got is just that byte and is
        // compared with the low byte of Value.
        Got = static_cast<uint16_t>((Got << 8) | c);
        if (++CheckCount < Check.Length()) return BpSignal::None;
        Ph = Phase::Idle;
        return Got == (Check.Crc ? Check.Value : (Check.Value & 0xFF)) ? BpSignal::Packet : BpSignal::BadCheck;
    }
    // A data byte.
    if (Len >= kBpMaxData) {
        Ph = Phase::Idle;
        return BpSignal::TooLong;
    }
    Data[static_cast<size_t>(Len++)] = c;
    Check.Add(c);
    return BpSignal::None;
}

}  // namespace pellix
