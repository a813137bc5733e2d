// B+ packets on the line: DLE quoting from an 8-byte quote mask, the B+
// checksum and the CRC-16 from 0xFFFF, building packets and reading them (and
// the short signals between them) byte by byte.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace pellix {

constexpr uint8_t kBpEnq = 0x05, kBpDle = 0x10, kBpEtx = 0x03, kBpNak = 0x15;
constexpr int kBpSeqModulo = 10;
constexpr int kBpMaxBlock = 2048;
// Largest data field taken in: a block, or a "T" packet with a name.
constexpr int kBpMaxData = kBpMaxBlock + 64;
constexpr int kBpMaskSize = 8;
using BpQuoteMask = std::array<uint8_t, kBpMaskSize>;
constexpr BpQuoteMask kBpDefaultMask = {0x14, 0x00, 0xD4, 0x00, 0x00, 0x00, 0x00, 0x00};
// Quotes every character 0x00-0x1F and 0x80-0x9F.
constexpr BpQuoteMask kBpQuoteAllMask = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// For each byte: 0 when it goes out as is, else the character that follows DLE.
struct BpQuoteTable {
    std::array<uint8_t, 256> Quote{};
    void Clear() { Quote.fill(0); }
    // Adds the characters the mask quotes.
    void Add(const BpQuoteMask& mask);
};
// The byte that DLE x stands for.
inline uint8_t BpUnquote(uint8_t x) {
    return static_cast<uint8_t>(x < 0x60 ? (x & 0x1F) : ((x & 0x1F) | 0x80));
}

uint8_t BpChecksumUpdate(uint8_t sum, uint8_t c);
uint16_t BpCrcUpdate(uint16_t crc, uint8_t c);

// The check of a packet: over the sequence digit, the type, the data and ETX.
struct BpCheck {
    bool Crc = false;
    uint16_t Value = 0;
    void Start(bool crc) {
        Crc = crc;
        Value = crc ? 0xFFFF : 0;
    }
    void Add(uint8_t c) {
        Value = Crc ? BpCrcUpdate(Value, c) : BpChecksumUpdate(static_cast<uint8_t>(Value), c);
    }
    int Length() const { return Crc ? 2 : 1; }
};

// Appends a whole packet (DLE "B", sequence digit, type, quoted data, ETX,
// quoted check) to out.
void BpBuildPacket(std::vector<uint8_t>& out, int seq, uint8_t type, const uint8_t* data, int n,
                   const BpQuoteTable& quote, bool crc);

// What the reader found.
enum class BpSignal : uint8_t {
    None,      // needs more input
    Packet,    // a packet with a good check (Seq, Type, Data)
    BadCheck,  // a packet whose check failed
    TooLong,   // a packet with more data than kBpMaxData
    Enq,       // ENQ before or after DLE, in place of the digit or inside a packet
    Nak,       // NAK outside a packet
    Ack,       // DLE and a digit (Seq)
    Wait,      // DLE ";"
    Etx,       // an ETX outside a packet
};

class BpReader {
public:
    bool Crc = false;
    // Takes bytes from in[0..n); stops after the first signal. `used` says
    // how many were taken.
    BpSignal Feed(const uint8_t* in, int n, int& used);
    void Reset() { Ph = Phase::Idle; }
    // Between packets, with no DLE pending.
    bool Idle() const { return Ph == Phase::Idle; }

    int Seq = 0;
    uint8_t Type = 0;
    std::vector<uint8_t> Data = std::vector<uint8_t>(kBpMaxData);
    int Len = 0;

private:
    enum class Phase : uint8_t { Idle, AfterDle, Seq, Type, Data, DataDle, Check, CheckDle };
    BpSignal Take(uint8_t c);
    Phase Ph = Phase::Idle;
    BpCheck Check;
    uint16_t Got = 0;
    int CheckCount = 0;
};

}  // namespace pellix
