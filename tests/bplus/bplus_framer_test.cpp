// The B+ framer on its own: quoting from masks, the two checks, packets read
// back split at every byte, the signals between packets; and the start's
// pieces that need no line: identification, offered block size, negotiation.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocols/bplus.h"
#include "protocols/bplus_framer.h"

namespace pellix {
namespace {

// The quote letter is the control byte plus 0x40 (0x03 gives 'C', 0x10 gives 'P'). Counting the
// nonzero Quote entries over all 256 bytes shows that nothing else is quoted, and BpUnquote must
// map each letter back to its control.
TEST(BPlusFramer, DefaultMaskQuotesTheSixControlsWithTheirLetters) {
    BpQuoteTable q;
    q.Add(kBpDefaultMask);
    const std::string expected[][2] = {{"\x03", "C"}, {"\x05", "E"}, {"\x10", "P"},
                                       {"\x11", "Q"}, {"\x13", "S"}, {"\x15", "U"}};
    int quoted = 0;
    for (int c = 0; c < 256; ++c) quoted += q.Quote[c] != 0;
    EXPECT_EQ(quoted, 6);
    for (const auto& e : expected) {
        const uint8_t c = static_cast<uint8_t>(e[0][0]);
        EXPECT_EQ(q.Quote[c], static_cast<uint8_t>(e[1][0])) << int(c);
        EXPECT_EQ(BpUnquote(q.Quote[c]), c);
    }
}

// With every control quoted, both ranges must still unquote unambiguously: 0x00..0x1F take letters
// below 0x60, and 0x80..0x9F take letters from 0x60 up.
TEST(BPlusFramer, QuoteAllMaskCoversBothControlRangesAndRoundTrips) {
    BpQuoteTable q;
    q.Add(kBpQuoteAllMask);
    for (int c = 0; c < 256; ++c) {
        const bool control = c < 0x20 || (c >= 0x80 && c < 0xA0);
        EXPECT_EQ(q.Quote[c] != 0, control) << c;
        if (control) {
            EXPECT_EQ(BpUnquote(q.Quote[c]), c) << c;
        }
    }
    // The high range is shifted down by 0x20, so 0x80 becomes 0x60 and 0x9F becomes 0x7F.
    EXPECT_EQ(q.Quote[0x80], 0x60);
    EXPECT_EQ(q.Quote[0x9F], 0x7F);
}

// Each step doubles the sum, folds bit 8 back into bit 0, adds the byte and folds again. For
// example, 0x01 doubled is 0x02; adding 0xFF gives 0x101, which folds to 0x02.
TEST(BPlusFramer, ChecksumFoldsTheCarryBackIn) {
    EXPECT_EQ(BpChecksumUpdate(0x80, 0x00), 0x01);   // doubling overflows
    EXPECT_EQ(BpChecksumUpdate(0x01, 0xFF), 0x02);   // adding overflows
    EXPECT_EQ(BpChecksumUpdate(0xFF, 0xFF), 0xFF);   // both
    EXPECT_EQ(BpChecksumUpdate(0x10, 0x20), 0x40);
}

// 0x29B1 over "123456789" is the standard check value for CRC-16 with polynomial 0x1021 and
// initial value 0xFFFF.
TEST(BPlusFramer, CrcIsCcittFromFFFF) {
    uint16_t crc = 0xFFFF;
    for (char c : std::string("123456789")) crc = BpCrcUpdate(crc, static_cast<uint8_t>(c));
    EXPECT_EQ(crc, 0x29B1);
}

// Every byte value appears once, so the packet exercises both quoted and plain bytes under any
// mask.
std::vector<uint8_t> AllBytes() {
    std::vector<uint8_t> d;
    for (int i = 0; i < 256; ++i) d.push_back(static_cast<uint8_t>(i));
    return d;
}

// Every packet read back intact whatever the split, with both checks and
// both masks.
TEST(BPlusFramer, PacketsReadBackSplitAtEveryByte) {
    // The split runs from 0 (an empty first feed) to size-1, so the second feed always holds at
    // least the final check byte. The first feed must therefore report None, because the packet is
    // still incomplete.
    for (bool crc : {false, true}) {
        for (const BpQuoteMask& mask : {kBpDefaultMask, kBpQuoteAllMask}) {
            BpQuoteTable q;
            q.Add(mask);
            const std::vector<uint8_t> data = AllBytes();
            std::vector<uint8_t> wire;
            BpBuildPacket(wire, 7, 'N', data.data(), static_cast<int>(data.size()), q, crc);
            for (size_t split = 0; split < wire.size(); ++split) {
                BpReader r;
                r.Crc = crc;
                int used = 0;
                BpSignal s = r.Feed(wire.data(), static_cast<int>(split), used);
                ASSERT_EQ(s, BpSignal::None) << split;
                s = r.Feed(wire.data() + split, static_cast<int>(wire.size() - split), used);
                ASSERT_EQ(s, BpSignal::Packet) << "crc " << crc << " split " << split;
                EXPECT_EQ(r.Seq, 7);
                EXPECT_EQ(r.Type, 'N');
                // Len counts unquoted data bytes, so the 256 input bytes come back as exactly 256
                // whatever the quoting.
                ASSERT_EQ(r.Len, 256);
                EXPECT_TRUE(std::equal(data.begin(), data.end(), r.Data.begin()));
            }
        }
    }
}

// Feed reports the bytes it consumed in used. The loop advances by that amount and stops at the
// first signal other than None, so bytes after a signal are left unread.
BpSignal FeedAll(BpReader& r, const std::vector<uint8_t>& in) {
    int used = 0, at = 0;
    BpSignal s = BpSignal::None;
    while (at < static_cast<int>(in.size()) && s == BpSignal::None) {
        s = r.Feed(in.data() + at, static_cast<int>(in.size()) - at, used);
        at += used;
    }
    return s;
}

TEST(BPlusFramer, ADamagedByteAnywhereFailsTheCheck) {
    for (bool crc : {false, true}) {
        BpQuoteTable q;
        q.Add(kBpDefaultMask);
        const std::vector<uint8_t> data = {'h', 'e', 'l', 'l', 'o', 0x00, 0xFF};
        std::vector<uint8_t> wire;
        BpBuildPacket(wire, 3, 'N', data.data(), static_cast<int>(data.size()), q, crc);
        // After DLE B: the digit, type and data bytes, flipped one bit.
        for (size_t i = 2; i + 1 + (crc ? 2 : 1) < wire.size(); ++i) {
            // Flipping a DLE or ETX would change the framing rather than the content. The loop
            // bound also leaves the ETX and the one or two check bytes alone.
            if (wire[i] == kBpDle || wire[i] == kBpEtx) continue;
            std::vector<uint8_t> bad = wire;
            bad[i] ^= 0x04;
            BpReader r;
            r.Crc = crc;
            const BpSignal s = FeedAll(r, bad);
            // A flipped byte may turn into a control the reader acts on, or may leave the packet
            // unfinished. The rule kept here is only that a damaged packet is never delivered as
            // Packet.
            EXPECT_TRUE(s == BpSignal::BadCheck || s == BpSignal::None || s == BpSignal::Enq) << i;
            EXPECT_NE(s, BpSignal::Packet) << i;
        }
    }
}

TEST(BPlusFramer, SignalsBetweenPackets) {
    struct Row {
        std::vector<uint8_t> in;
        BpSignal expected;
        int seq;
    };
    // ENQ aborts wherever it comes, even inside a packet. In the last row, plain bytes before a
    // DLE and a doubled DLE are skipped before the acknowledgement.
    const Row rows[] = {
        {{kBpDle, '4'}, BpSignal::Ack, 4},
        {{kBpDle, ';'}, BpSignal::Wait, 0},
        {{kBpNak}, BpSignal::Nak, 0},
        {{kBpEnq}, BpSignal::Enq, 0},
        {{kBpDle, kBpEnq}, BpSignal::Enq, 0},
        {{kBpDle, 'B', kBpEnq}, BpSignal::Enq, 0},            // in place of the digit
        {{kBpDle, 'B', '1', 'N', 'a', 'b', kBpEnq}, BpSignal::Enq, 0},   // inside a packet
        {{kBpEtx}, BpSignal::Etx, 0},
        {{'x', 'y', kBpDle, kBpDle, '2'}, BpSignal::Ack, 2},
    };
    for (const auto& row : rows) {
        BpReader r;
        EXPECT_EQ(FeedAll(r, row.in), row.expected);
        if (row.expected == BpSignal::Ack) {
            EXPECT_EQ(r.Seq, row.seq);
        }
        // After every signal the reader must be back at rest, ready for the next packet.
        EXPECT_TRUE(r.Idle());
    }
}

TEST(BPlusFramer, AnOverlongPacketIsCutOff) {
    BpReader r;
    std::vector<uint8_t> in = {kBpDle, 'B', '1', 'N'};
    // kBpMaxData+1 data bytes with no ETX must be rejected rather than buffered without bound.
    in.insert(in.end(), kBpMaxData + 1, 'x');
    EXPECT_EQ(FeedAll(r, in), BpSignal::TooLong);
}

TEST(BPlusStart, IdentificationCarriesScreenSizeAndChecksum) {
    const std::string id = BPlusIdentification(80, 25);
    ASSERT_EQ(id.rfind("#IB1,SS8o,GF,PB,DT,+", 0), 0u) << id;
    ASSERT_EQ(id.back(), '\r');
    const std::string text = "#IB1,SS8o,GF,PB,DT,+";
    unsigned sum = 0;
    for (unsigned char c : text) sum += c;
    // The checksum is the byte sum modulo 256, written in decimal: these bytes add to 1258, and
    // 1258 mod 256 is 234.
    EXPECT_EQ(id, text + std::to_string(sum % 256) + "\r");
}

TEST(BPlusStart, OfferedBlockFollowsLineSpeed) {
    // The rows fix the boundaries: 0 cps offers code 8, up to 30 offers 1, up to 120 offers 4, and
    // above that 16.
    const std::pair<uint16_t, uint8_t> rows[] = {{0, 8}, {30, 1}, {31, 4}, {120, 4}, {121, 16}, {240, 16}};
    for (auto [cps, code] : rows) EXPECT_EQ(BPlusBlockCode(cps), code) << cps;
}

TEST(BPlusStart, NegotiationTakesTheSmallerOfferAndAddsTheHostMask) {
    ProtocolData p;
    ASSERT_EQ(InitBPlus(p), 0);
    BPlusArea& a = BArea(p);
    a.OwnBlockCode = 8;
    // A full packet: window 2, block 16 (we offer 8), CRC, a mask quoting 0x01 and 0x81.
    const uint8_t full[kBpParamSize] = {2, 1, 16, 1, 1, 0, 0x40, 0, 0, 0, 0x40, 0, 0, 0, 1, 0, 1};
    BPlusNegotiate(p, a, full, kBpParamSize);
    EXPECT_TRUE(a.Neg.Active);
    EXPECT_EQ(a.Neg.SendAhead, 2);
    EXPECT_EQ(p.BlockLen, 1024);
    EXPECT_TRUE(a.Neg.Crc);
    EXPECT_EQ(p.CheckType, bcmCrc16);
    EXPECT_EQ(a.Neg.DownloadResume, 1);
    EXPECT_TRUE(a.Neg.FileInfo);
    EXPECT_NE(a.Quote.Quote[0x01], 0);
    EXPECT_NE(a.Quote.Quote[0x81], 0);
    EXPECT_NE(a.Quote.Quote[0x10], 0);   // our own mask stays
    // A short packet: the missing bytes are 0, block 0 means 512, no host mask.
    const uint8_t shortOne[3] = {1, 0, 0};
    // Negotiating again must rebuild the quote table, since 0x01 is unquoted afterwards.
    BPlusNegotiate(p, a, shortOne, 3);
    EXPECT_EQ(p.BlockLen, 512);
    EXPECT_FALSE(a.Neg.Crc);
    EXPECT_EQ(a.Neg.DownloadResume, 0);
    EXPECT_EQ(a.Quote.Quote[0x01], 0);
}

}  // namespace
}  // namespace pellix
