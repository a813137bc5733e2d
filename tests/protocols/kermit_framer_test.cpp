// Kermit packets, checks, prefixing, send-init negotiation and the setting
// routines, without a line.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "comm/error_codes.h"
#include "protocols/framework.h"
#include "protocols/kermit.h"

namespace pellix::test {
namespace {

// Str and U convert between byte buffers and strings for the framer calls.
std::string Str(const uint8_t* d, int n) { return std::string(reinterpret_cast<const char*>(d), n); }
const uint8_t* U(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// Builds one packet with the given check and a default style otherwise, and returns its bytes as a
// string.
std::string Build(char check, char type, int seq, const std::string& data) {
    uint8_t out[kKermitPacketRoom];
    KPacketStyle style;
    style.Check = check;
    return Str(out, KBuildPacket(out, style, type, seq, U(data), static_cast<int>(data.size())));
}

// Feeds `wire` split at `split` (0: in one piece); the results in order.
std::vector<std::string> ReadAll(const std::string& wire, char check, size_t split = 0) {
    KPacketReader r;
    r.Check = check;
    std::vector<std::string> got;
    // The reader persists across both parts, so a packet split over two feeds must still come out
    // whole. Good and bad results are recorded, and everything else only consumes input.
    auto feed = [&](const std::string& part) {
        int pos = 0;
        while (pos < static_cast<int>(part.size())) {
            int used = 0;
            KRead res = r.Feed(U(part) + pos, static_cast<int>(part.size()) - pos, used);
            pos += used;
            if (res == KRead::Good)
                got.push_back(std::string(1, r.Type) + std::to_string(r.Seq) + ":" + Str(r.Data.data(), r.Len));
            else if (res == KRead::Bad)
                got.push_back(r.BadHeader ? "<bad header>" : "<bad>");
        }
    };
    if (split == 0 || split >= wire.size()) feed(wire);
    else {
        feed(wire.substr(0, split));
        feed(wire.substr(split));
    }
    return got;
}

// For the NAK, LEN '#' is 35 - 32 = 3 (SEQ, TYPE and one check character), SEQ ' ' is 0, and the
// type 1 check over "# N" is s = 35 + 32 + 78 = 145, (145 + ((145 >> 6) & 3)) & 63 = 147 & 63 =
// 19, and 19 + 32 = '3'.
TEST(KermitFramer, KnownPacketsOnTheWire) {
    // The classic NAK of sequence 0 with a type 1 check.
    EXPECT_EQ(Build('1', 'N', 0, ""), "\x01# N3\r");
    // 12-bit sum: '$' + '!' + 'Y' = 158 = 2 * 64 + 30.
    EXPECT_EQ(Build('2', 'Y', 1, ""), "\x01$!Y\">\r");
    // A three-character check makes the packet mark, LEN, SEQ and TYPE, then three check
    // characters and the CR: 8 bytes.
    const std::string crc = Build('3', 'Y', 1, "");
    ASSERT_EQ(crc.size(), 8u);
    uint16_t c = 0;
    // The CRC covers the characters after the mark: LEN '%' (5: SEQ, TYPE and three check
    // characters), SEQ '!' and TYPE 'Y'.
    for (char ch : std::string("%!Y")) c = UpdateCrcKermit(static_cast<uint8_t>(ch), c);
    // The 16-bit CRC is sent as 4, 6 and 6 bits, each made printable by adding 32.
    EXPECT_EQ(crc.substr(4, 3), std::string({char(32 + ((c >> 12) & 15)), char(32 + ((c >> 6) & 63)), char(32 + (c & 63))}));
    // S goes with check 1 whatever is in force.
    EXPECT_EQ(Build('3', 'S', 0, "").size(), Build('1', 'S', 0, "").size());
}

// Payload bytes run through the printable range 33 to 122 so that no prefixing changes the length.
TEST(KermitFramer, PacketsRoundTripSplitAtEveryByte) {
    std::string big(1000, 'x');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(33 + i % 90);
    struct Row {
        char check;
        std::string data;
    };
    const Row rows[] = {{'1', ""}, {'2', "hello"}, {'3', "hello"}, {'1', std::string(89, 'a')},
                        {'2', std::string(90, 'b')},   // LEN would be 94: still short
                        {'2', std::string(91, 'c')},   // long form
                        {'3', big}};
    for (const auto& row : rows) {
        // Junk before the first mark must be skipped. Sequence 63 is the highest value a packet
        // carries.
        const std::string wire = "noise" + Build(row.check, 'D', 63, row.data) + Build(row.check, 'Y', 5, "");
        const std::vector<std::string> want = {"D63:" + row.data, "Y5:"};
        // Every split point is tried, with a stride of 7 for the 1000-byte payload so that the row
        // stays short; split 0 feeds the whole wire at once.
        for (size_t split = 0; split < wire.size(); split += row.data.size() > 100 ? 7 : 1) {
            SCOPED_TRACE(std::string("check ") + row.check + " len " + std::to_string(row.data.size()) + " split " +
                         std::to_string(split));
            ASSERT_EQ(ReadAll(wire, row.check, split), want);
        }
    }
}

TEST(KermitFramer, DamagedPacketsAreRefused) {
    // Only a long packet has a header check, and at index 6 it sits in front of the data.
    std::string good = Build('2', 'D', 3, std::string(200, 'q'));   // long
    std::string hcheck = good;
    hcheck[6] ^= 1;   // mark, LEN, SEQ, TYPE, LENX1, LENX2, HCHECK
    EXPECT_EQ(ReadAll(hcheck, '2'), std::vector<std::string>{"<bad header>"});
    std::string body = good;
    // A flipped data byte fails the packet check without flagging the header.
    body[50] ^= 2;
    EXPECT_EQ(ReadAll(body, '2'), std::vector<std::string>{"<bad>"});
    // A packet cut short by a new mark gives way to the new one.
    std::string cut = good.substr(0, 60) + Build('2', 'Y', 4, "");
    EXPECT_EQ(ReadAll(cut, '2'), std::vector<std::string>{"Y4:"});
    // Longer than the reader takes.
    KPacketReader r;
    r.MaxData = 100;
    int used = 0;
    EXPECT_EQ(r.Feed(U(good), static_cast<int>(good.size()), used), KRead::Bad);
}

// Sets both prefixes and then calls Prepare before the result is used for encoding or decoding.
KPrefixing Pf(uint8_t hibit, uint8_t repeat) {
    KPrefixing pf;
    pf.Hibit = hibit;
    pf.Repeat = repeat;
    pf.Prepare();
    return pf;
}

// Encodes into at most limit bytes; the count of input bytes taken is ignored here.
std::string Encode(const KPrefixing& pf, const std::string& in, int limit = 1000) {
    uint8_t out[2000];
    int len = 0;
    KEncode(pf, U(in), static_cast<int>(in.size()), out, limit, len);
    return Str(out, len);
}

TEST(KermitFramer, PrefixingOfEachKindOfByte) {
    struct Row {
        uint8_t hibit, repeat;
        std::string in, out;
    };
    // 10 A's become "~*A", with the count 10 + 32 = '*', while 4 A's stay as they are. With
    // control prefixing, 1, 127 and 13 XOR 64 give "#A#?#M". Prefix characters in the data are
    // quoted with '#'. With hibit '&', 0xA6 becomes "&#&" and 0xA3 becomes "&##". Ten NULs become
    // "~*#@".
    const Row rows[] = {
        {0, '~', std::string(10, 'A'), "~*A"},
        {0, '~', "AAAA", "AAAA"},
        {'Y', 0, "\x8D", "Y#M"},
        {0, 0, "\x8D", "\x8D"},
        {0, 0, std::string("\x01\x7F\r", 3), "#A#?#M"},
        {0, '~', "#~", "###~"},
        {0, 0, "~", "~"},
        {'&', '~', "&\xA6\xA3", "#&&#&&##"},
        {0, 0, "\xA3", "#\xA3"},
        {0, '~', std::string(10, '\0'), "~*#@"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.in);
        EXPECT_EQ(Encode(Pf(r.hibit, r.repeat), r.in), r.out);
    }
}

TEST(KermitFramer, EncodeDecodeRoundTripAndLimit) {
    std::string all;
    for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
    all += std::string(200, '\xFF') + std::string(3, 'z');
    // All four combinations of high-bit and repeat prefixing are run over all 256 byte values plus
    // a run of 200 0xFF bytes.
    for (auto [hibit, repeat] : {std::pair<uint8_t, uint8_t>{0, 0}, {'&', 0}, {0, '~'}, {'&', '~'}}) {
        const KPrefixing pf = Pf(hibit, repeat);
        std::string back;
        size_t at = 0;
        while (at < all.size()) {
            uint8_t field[64];
            int len = 0;
            // Each field may hold at most 40 characters. took is the number of input bytes
            // consumed, and it must be positive or the loop would never advance.
            int took = KEncode(pf, U(all) + at, static_cast<int>(all.size() - at), field, 40, len);
            ASSERT_GT(took, 0);
            ASSERT_LE(len, 40);
            if (hibit) {
                for (int i = 0; i < len; ++i) ASSERT_LT(field[i], 0x80);
            }
            // Encoded output must be printable: no control characters and no DEL.
            for (int i = 0; i < len; ++i) ASSERT_TRUE(field[i] >= 32 && field[i] != 127) << int(field[i]);
            std::vector<uint8_t> dec(kKermitDecodeRoom);
            int n = KDecode(pf, field, len, dec.data(), kKermitDecodeRoom);
            // Decoding a field must give back exactly the bytes it consumed, so fields can be
            // joined in sequence.
            ASSERT_EQ(n, took);
            back += Str(dec.data(), n);
            at += static_cast<size_t>(took);
        }
        EXPECT_TRUE(back == all) << "hibit " << int(hibit) << " repeat " << int(repeat);
    }
    // A repeat count that would overrun the room is refused.
    const KPrefixing pf = Pf(0, '~');
    uint8_t small[10];
    // "~~A" asks for 94 ('~' - 32) copies of 'A', more than the 10 bytes of room, so KDecode
    // returns -1.
    EXPECT_EQ(KDecode(pf, U("~~A"), 3, small, sizeof small), -1);
}

// Each case negotiates from a clean state against a default send-init that has some fields
// replaced.
struct Negotiation : ::testing::Test {
    ProtocolData p;
    void SetUp() override { ASSERT_EQ(InitKermit(p), 0); }
    KermitArea& a() { return KArea(p); }
    // The peer's send-init with fields replaced by `over` (index -> char).
    void Peer(std::map<int, uint8_t> over, bool receiver = true) {
        KermitOptions o;
        uint8_t d[13];
        KermitSendInit(o, d);
        for (auto [i, c] : over) d[i] = c;
        // Resetting first keeps one case's result from leaking into the next call.
        KermitResetNegotiation(p, a());
        a().Remote = KermitParseSendInit(d, 13);
        ASSERT_EQ(KermitNegotiate(p, a(), receiver), 0);
    }
};

TEST_F(Negotiation, LongPacketLength) {
    ASSERT_EQ(SetKermitLongPackets(p, 500), 0);
    // The peer offers 95 * 95 + 0 = 9025, and the smaller local 500 wins.
    Peer({{9, KToChar(kKermitCapLong)}, {11, KToChar(95)}, {12, KToChar(0)}});   // 9025
    EXPECT_TRUE(a().UseLong);
    EXPECT_EQ(a().SendMax, 500);
    Peer({{9, KToChar(kKermitCapLong)}, {11, KToChar(0)}, {12, KToChar(0)}});    // no length: the short one
    EXPECT_EQ(a().SendMax, kKermitDefaultMaxLen);
    // 3 * 95 + 15 = 300, below the local 500, so the peer's length is used.
    Peer({{9, KToChar(kKermitCapLong)}, {11, KToChar(3)}, {12, KToChar(15)}});   // 300
    EXPECT_EQ(a().SendMax, 300);
    Peer({{9, KToChar(0)}});                                                     // peer without long packets
    EXPECT_FALSE(a().UseLong);
    EXPECT_EQ(a().SendMax, kKermitDefaultMaxLen);
}

// The 16-bit CRC is offered unless told otherwise; a sender settles on what
// the receiver answers, which is "1" from one that does not take it.
TEST_F(Negotiation, DefaultOffersTheCrcAndTakesThePeersAnswer) {
    KermitResetNegotiation(p, a());
    // After a reset, the offered check is '3' when none has been configured.
    EXPECT_EQ(a().Local.Check, '3');
    for (char answer : {'1', '2', '3'}) {
        Peer({{7, static_cast<uint8_t>(answer)}}, false);
        EXPECT_EQ(a().Style.Check, answer == '3' ? '3' : '1') << answer;
    }
}

TEST_F(Negotiation, CheckWindowsAndPrefixes) {
    // Long packets raise a configured check 1 to 2.
    p.CheckType = bcmChecksum;
    ASSERT_EQ(SetKermitLongPackets(p, 1000), 0);
    EXPECT_EQ(p.CheckType, bcmChecksum2);
    ASSERT_EQ(SetKermitWindows(p, 20), 0);
    // The peer names '&' for high-bit prefixing and ' ' for no repeat prefix, and offers 8 windows
    // against the local 20, so 8 is used.
    Peer({{7, '3'}, {9, KToChar(kKermitCapLong | kKermitCapWindows)}, {10, KToChar(8)}, {6, '&'}, {8, ' '}});
    EXPECT_EQ(a().Style.Check, '3');   // the receiver takes the sender's
    EXPECT_EQ(p.CheckType, bcmCrcK);
    EXPECT_EQ(a().WindowSize, 8);
    EXPECT_EQ(a().Window.Size(), 8);
    EXPECT_EQ(a().TxPf.Hibit, '&');
    EXPECT_FALSE(a().UseRepeat);
    // As sender, a different answer falls back to check 1; no window bit, no windows.
    p.CheckType = bcmChecksum2;
    Peer({{7, '3'}, {9, KToChar(0)}, {10, KToChar(8)}, {6, 'Y'}}, false);
    EXPECT_EQ(a().Style.Check, '1');
    EXPECT_EQ(a().WindowSize, 1);
    EXPECT_EQ(a().TxPf.Hibit, 0);   // "Y" from both: nobody named a prefix
    EXPECT_TRUE(a().UseRepeat);
    // The next transfer offers the configured check again, not the fallback.
    KermitResetNegotiation(p, a());
    EXPECT_EQ(p.CheckType, bcmChecksum2);
    // Further CAPAS bytes are skipped before WINDO.
    const uint8_t d[] = {'~', '%', ' ', '@', '-', '#', 'Y', '1', '~',
                         KToChar(kKermitCapWindows | kKermitCapMore), KToChar(0x10), KToChar(5), KToChar(2), KToChar(0)};
    // The capabilities byte has the continuation bit, so the extra byte 0x10 is skipped. WINDO is
    // then 5 and the long length is 2 * 95 + 0 = 190.
    KermitOptions o = KermitParseSendInit(d, sizeof d);
    EXPECT_EQ(o.Windows, 5);
    EXPECT_EQ(o.LongLen, 190);
}

// Setters fail with ecBadProtocolFunction until InitKermit has run. Ranges are 1 to 94 for short
// packets, up to 1024 for long ones and 0 to 27 for windows.
TEST(KermitSettings, RangesAndProtocolType) {
    ProtocolData p;
    EXPECT_EQ(SetKermitMaxLen(p, 80), ecBadProtocolFunction);
    ASSERT_EQ(InitKermit(p), 0);
    EXPECT_EQ(SetKermitMaxLen(p, 95), ecBadArgument);
    EXPECT_EQ(SetKermitMaxLen(p, 0), ecBadArgument);
    EXPECT_EQ(SetKermitLongPackets(p, 1025), ecBadArgument);
    EXPECT_EQ(SetKermitWindows(p, 28), ecBadArgument);
    EXPECT_EQ(SetKermitMaxLen(p, 94), 0);
    EXPECT_EQ(SetKermitWindows(p, 27), 0);
    EXPECT_EQ(KArea(p).Window.Size(), 27);
    // Zero windows leaves a single slot and clears the window capability, so nothing is offered.
    EXPECT_EQ(SetKermitWindows(p, 0), 0);
    EXPECT_EQ(KArea(p).Window.Size(), 1);
    EXPECT_EQ(KArea(p).Local.Capabilities & kKermitCapWindows, 0);
}

}  // namespace
}  // namespace pellix::test
