// Kermit packets on the line (the published Kermit protocol description):
// building and reading short and long packets with check types 1, 2 and 3,
// and the control, eighth-bit and repeat prefixing of the data field.
#pragma once
#include <cstdint>
#include <vector>

namespace pellix {

constexpr uint8_t kKermitMark = 0x01;          // SOH starts every packet
constexpr int kKermitSeqModulo = 64;
constexpr int kKermitMaxShortLen = 94;         // largest LEN value
constexpr int kKermitMaxLongLen = 1024;        // largest long packet we offer or take
constexpr int kKermitLongFallback = 500;       // used when a peer offers more than we take
constexpr int kKermitMaxWindows = 27;
constexpr int kKermitWindowReach = 31;         // farthest a new packet may lie ahead
constexpr int kKermitFieldSlack = 5;           // data field stays this far below the length
constexpr int kKermitRepeatThreshold = 4;      // runs longer than this are compressed
constexpr int kKermitMaxRepeat = 94;
constexpr int kKermitMaxUnit = 5;              // repeat prefix, count, 8th-bit prefix, ctl prefix, char
// Room for a whole built packet: padding, header, data, check, terminator.
constexpr int kKermitPacketRoom = kKermitMaxLongLen + 128;
// A decoded data field can grow by repeat counts: up to 94 bytes per 3 chars.
constexpr int kKermitDecodeRoom = kKermitMaxLongLen / 3 * kKermitMaxRepeat + kKermitMaxLongLen;

inline uint8_t KToChar(int x) { return static_cast<uint8_t>(x + 32); }
inline int KUnChar(uint8_t c) { return c - 32; }
inline uint8_t KCtl(uint8_t c) { return static_cast<uint8_t>(c ^ 64); }
// Prefix characters a peer may name: 33..62 and 96..126.
inline bool KValidPrefix(uint8_t c) { return (c >= 33 && c <= 62) || (c >= 96 && c <= 126); }
inline int KCheckLength(char check) { return check == '2' ? 2 : check == '3' ? 3 : 1; }

// Running check state over the characters from LEN to the end of the data.
struct KCheckSum {
    char Type = '1';
    uint32_t Sum = 0;
    uint16_t Crc = 0;
    void Add(const uint8_t* d, int n);
    void Add(uint8_t c) { Add(&c, 1); }
    // The check characters (KCheckLength of them) into out.
    void Put(uint8_t* out) const;
};
// Packet header check of a long packet and check type 1.
inline uint8_t KFold6(uint32_t s) { return KToChar(static_cast<int>((s + ((s & 192) >> 6)) & 63)); }

// How packets we send look to the peer.
struct KPacketStyle {
    int PadCount = 0;
    uint8_t PadChar = 0;
    uint8_t Eol = '\r';
    char Check = '1';
};

// Builds one packet into out (room: kKermitPacketRoom); returns its length.
// Long form when LEN would pass 94. S, I and their answers use check 1.
int KBuildPacket(uint8_t* out, const KPacketStyle& style, char type, int seq, const uint8_t* data, int n);

enum class KRead : uint8_t { NeedMore, Good, Bad };

// Reads packets byte by byte; one in progress at a time.
struct KPacketReader {
    char Check = '1';              // check of packets other than S and I
    int MaxData = kKermitMaxLongLen;
    // The packet read.
    char Type = 0;
    int Seq = 0;
    std::vector<uint8_t> Data = std::vector<uint8_t>(kKermitMaxLongLen);
    int Len = 0;
    bool BadHeader = false;        // the last bad packet failed its HCHECK

    void Reset() { Step_ = Step::Mark; }
    // Takes bytes from in[0..n) until a packet is complete or the bytes run
    // out; `used` is what it took.
    KRead Feed(const uint8_t* in, int n, int& used);

private:
    enum class Step : uint8_t { Mark, Len, Seq, Type, LenX1, LenX2, HCheck, Data, Check };
    Step Step_ = Step::Mark;
    int LenField = 0, LenX = 0, Want = 0, CheckLen = 1, CheckGot = 0;
    uint32_t HeadSum = 0;
    KCheckSum Sum;
    uint8_t CheckIn[3] = {};
    bool Long = false;
    KRead Fail();
    bool BeginData();
};

// Prefixing in force for one direction.
struct KPrefixing {
    uint8_t Ctl = '#';
    uint8_t Hibit = 0;    // 0: off
    uint8_t Repeat = 0;   // 0: off
    // Sets up the encode table for the prefixes above.
    void Prepare();
    uint8_t Kind[256] = {};   // 0 plain, 1 control, 2 a prefix character
};

// Encodes src[0..n) into out while the field stays within `limit`
// characters; returns the source bytes taken.
int KEncode(const KPrefixing& pf, const uint8_t* src, int n, uint8_t* out, int limit, int& outLen);
// Decodes a data field into out (room kKermitDecodeRoom); returns the
// decoded length, or -1 when the field would not fit.
int KDecode(const KPrefixing& pf, const uint8_t* in, int n, uint8_t* out, int room);

}  // namespace pellix
