// Zmodem framing: headers and subpackets as bytes on the wire, parsed back
// whole and split at every byte boundary; escaping rules.
#include <gtest/gtest.h>

#include <random>

#include "protocols/framework.h"
#include "protocols/zmodem.h"

namespace pellix::test {
namespace {

// Feeds `wire` to the parser in chunks of `chunk` bytes; calls step() after
// each until it reports something other than "need more".
template <typename Step>
int Feed(ProtocolData& p, const std::vector<uint8_t>& wire, size_t chunk, Step step) {
    // Each chunk is copied to the start of InBuf, so it must hold at least one whole chunk and the
    // engine's input size.
    p.InBuf.assign(std::max<size_t>(kEngineInputSize, chunk), 0);   // room for a whole chunk
    // InPos and InLen are reset for every chunk, so the parser must keep its partial state between
    // calls; 10 bytes fed by 4 arrive as 4, 4 and 2.
    for (size_t at = 0; at < wire.size(); at += chunk) {
        size_t n = std::min(chunk, wire.size() - at);
        std::copy(wire.begin() + at, wire.begin() + at + n, p.InBuf.begin());
        p.InPos = 0;
        p.InLen = static_cast<int>(n);
        int r = step();
        // The first non-zero result stops the feed and leaves later bytes unread; 0 means the wire
        // ran out without a result.
        if (r != 0) return r;
    }
    return 0;
}

// InitZmodem prepares p, and a points at its Zmodem area so tests can set parser fields directly.
struct Framer : ::testing::Test {
    ProtocolData p;
    ZmodemArea* a = nullptr;
    void SetUp() override {
        InitZmodem(p);
        a = &ZArea(p);
    }
};

TEST_F(Framer, HexHeaderTranscript) {
    const uint8_t caps[4] = {0, 0, 0, 0x27};
    // ZRINIT with these capability bytes must encode to exactly this sequence, so any change to
    // the hex encoder or its check shows.
    EXPECT_EQ(ZHexHeader(ZRINIT, caps), std::string("**\x18" "B0100000027fed4\r\x8a\x11"));
    const uint8_t zero[4] = {};
    const std::string fin = ZHexHeader(ZFIN, zero);
    EXPECT_EQ(fin.substr(fin.size() - 2), "\r\x8a");   // no XON after ZFIN
}

TEST_F(Framer, HeadersParseAtEveryChunkSize) {
    // The position patterns include ZDLE, flow-control and high-bit bytes, which the binary forms
    // must escape.
    const uint8_t hdrs[][4] = {{0, 0, 0, 0x27}, {0x18, 0x11, 0x0D, 0x40}, {0x93, 0x91, 0x90, 0x98}, {0xFF, 0x7F, 0x13, 0x10}};
    // Form 0 is a hex header, form 1 binary with the 16-bit check, form 2 binary with CRC-32.
    for (int form = 0; form < 3; ++form) {
        for (auto& h : hdrs) {
            std::vector<uint8_t> wire = {'x', 'y', '*'};   // line noise before the header
            a->ReceiverCrc32 = form == 2;
            if (form == 0) {
                std::string s = ZHexHeader(ZRPOS, h);
                wire.insert(wire.end(), s.begin(), s.end());
            } else {
                auto v = ZBinHeader(*a, ZRPOS, h);
                wire.insert(wire.end(), v.begin(), v.end());
            }
            // Every chunk size from 1 to the whole wire splits the header at each byte boundary;
            // resetting HdrState makes each run start fresh.
            for (size_t chunk = 1; chunk <= wire.size(); ++chunk) {
                a->HdrState = ZHeaderPhase::SeekPad;
                int r = Feed(p, wire, chunk, [&] { return ZReadHeader(p, *a); });
                ASSERT_EQ(r, zrHeader) << "form " << form << " chunk " << chunk;
                EXPECT_EQ(a->RcvType, ZRPOS);
                // The position is little-endian: {0, 0, 0, 0x27} must read as 0x27000000.
                EXPECT_EQ(a->RcvPos, uint32_t(h[0]) | uint32_t(h[1]) << 8 | uint32_t(h[2]) << 16 | uint32_t(h[3]) << 24);
            }
        }
    }
}

TEST_F(Framer, DamagedHeaderIsRejectedAndCansCancel) {
    const uint8_t h[4] = {1, 2, 3, 4};
    std::string s = ZHexHeader(ZDATA, h);
    // Swapping one hex digit between '0' and '1' breaks the check, so the header is refused with
    // psBlockCheckError.
    s[8] = s[8] == '0' ? '1' : '0';
    std::vector<uint8_t> wire(s.begin(), s.end());
    EXPECT_EQ(Feed(p, wire, wire.size(), [&] { return ZReadHeader(p, *a); }), zrBadHeader);
    EXPECT_EQ(p.ProtocolStatus, psBlockCheckError);

    std::vector<uint8_t> cans(5, 0x18);
    // The rejected header left the parser mid-state, so it is reset before five CANs, fed one byte
    // at a time, request a cancel.
    a->HdrState = ZHeaderPhase::SeekPad;
    EXPECT_EQ(Feed(p, cans, 1, [&] { return ZReadHeader(p, *a); }), zrCancel);
    EXPECT_EQ(p.ProtocolStatus, psCancelRequested);
}

TEST_F(Framer, SubpacketsRoundTripWithEveryEndAndCheck) {
    std::vector<uint8_t> data(1024);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + (i >> 8));
    // '@' followed by CR forces the CR-after-'@' escape inside the packet.
    data[100] = '@';
    data[101] = '\r';
    for (bool crc32 : {false, true}) {
        for (bool escAll : {false, true}) {
            for (uint8_t end : {ZCRCE, ZCRCG, ZCRCQ, ZCRCW}) {
                a->UseCrc32 = crc32;
                a->EscapeAll = escAll;
                auto wire = ZSubpacket(*a, data.data(), static_cast<int>(data.size()), end);
                for (size_t chunk : {size_t(1), size_t(3), size_t(64), wire.size()}) {
                    // Resets the collector before each feed, since the previous run left a
                    // finished packet in it.
                    ZStartData(*a);
                    int r = Feed(p, wire, chunk, [&] { return ZCollectData(p, *a); });
                    ASSERT_EQ(r, zdDone) << crc32 << escAll << end << " chunk " << chunk;
                    EXPECT_EQ(a->EndType, end);
                    ASSERT_EQ(a->DataCount, 1024);
                    EXPECT_TRUE(std::equal(data.begin(), data.end(), a->Block.begin()));
                }
            }
        }
    }
}

TEST_F(Framer, DamagedOrOverlongSubpackets) {
    std::vector<uint8_t> data(1025, 'a');
    a->UseCrc32 = true;
    // 1025 bytes is one over the 1024 that the round trip accepts without the 8K option, so
    // collection stops with psLongPacket.
    auto wire = ZSubpacket(*a, data.data(), 1025, ZCRCG);
    ZStartData(*a);
    EXPECT_EQ(Feed(p, wire, wire.size(), [&] { return ZCollectData(p, *a); }), zdTooLong);
    EXPECT_EQ(p.ProtocolStatus, psLongPacket);

    wire = ZSubpacket(*a, data.data(), 1000, ZCRCG);
    // 'a' needs no escape, so this is a data byte; with its low bit flipped it is still plain
    // data, so only the check can catch it.
    wire[500] ^= 0x01;
    ZStartData(*a);
    EXPECT_EQ(Feed(p, wire, wire.size(), [&] { return ZCollectData(p, *a); }), zdBadCrc);
    EXPECT_EQ(p.ProtocolStatus, psBlockCheckError);
}

TEST_F(Framer, EscapingRules) {
    // LastSent = 0 makes each case start without a preceding '@'; 2n + 4 bytes covers every byte
    // being escaped.
    auto escaped = [&](std::vector<uint8_t> in, bool all = false) {
        a->EscapeAll = all;
        a->LastSent = 0;
        std::vector<uint8_t> out(2 * in.size() + 4);
        int len = 0;
        ZEscapeInto(*a, in.data(), static_cast<int>(in.size()), out, len);
        out.resize(len);
        return out;
    };
    using V = std::vector<uint8_t>;
    // Each of these goes out as ZDLE then c ^ 0x40, e.g. 0x11 becomes 0x18 0x51.
    for (uint8_t c : {0x18, 0x10, 0x11, 0x13, 0x90, 0x91, 0x93}) EXPECT_EQ(escaped({c}), (V{0x18, uint8_t(c ^ 0x40)}));
    // 0x98, a bare CR and other control bytes pass unchanged unless every control byte is escaped.
    for (uint8_t c : {0x98, 0x0D, 0x01, 0x7F, 0xFF, 0x41}) EXPECT_EQ(escaped({c}), V{c});
    EXPECT_EQ(escaped({'@', 0x0D}), (V{'@', 0x18, 0x4D}));
    // The high bit is ignored on both bytes: 0xC0 counts as '@', and 0x8D becomes ZDLE 0xCD.
    EXPECT_EQ(escaped({0xC0, 0x8D}), (V{0xC0, 0x18, 0xCD}));
    // With all set, any byte whose 0x60 bits are clear is escaped, so 0x01 and 0x81 are while 'a'
    // (0x61) is not.
    EXPECT_EQ(escaped({0x01, 0x81, 'a'}, true), (V{0x18, 0x41, 0x18, 0xC1, 'a'}));
}


// The escaper moves clean runs in bulk; it must agree byte for byte with the
// plain rules, and the receiver must give back every input, at any chunking.
TEST_F(Framer, EscaperMatchesBytewiseRulesAndRoundTrips) {
    // last follows the byte actually put on the wire: with all set, 0x00 goes out as ZDLE 0x40,
    // and that '@' escapes a following CR.
    auto reference = [](const std::vector<uint8_t>& in, bool all, uint8_t last) {
        std::vector<uint8_t> out;
        for (uint8_t c : in) {
            const bool always = c == 0x18 || c == 0x10 || c == 0x11 || c == 0x13 || c == 0x90 || c == 0x91 ||
                                c == 0x93 || (all && (c & 0x60) == 0);
            const bool cr = (c & 0x7F) == 0x0D && (last & 0x7F) == '@';
            if (always || cr) {
                out.push_back(ZDLE);
                out.push_back(last = static_cast<uint8_t>(c ^ 0x40));
            } else {
                out.push_back(last = c);
            }
        }
        return out;
    };
    std::mt19937 rng(7);
    std::vector<std::vector<uint8_t>> inputs;
    std::vector<uint8_t> every(256);
    for (int c = 0; c < 256; ++c) every[c] = static_cast<uint8_t>(c);
    inputs.push_back(every);
    inputs.push_back(std::vector<uint8_t>(every.rbegin(), every.rend()));
    inputs.push_back(std::vector<uint8_t>(40, ZDLE));
    std::vector<uint8_t> atCr;   // "@" then CR, landing on each offset of an 8-byte group
    for (int k = 0; k < 24; ++k) {
        // k % 9 gives 0 to 8 fillers; the pairs alternate plain and high-bit forms of '@' and CR.
        atCr.insert(atCr.end(), static_cast<size_t>(k % 9), 'x');
        atCr.push_back(k % 2 ? '@' : 0xC0);
        atCr.push_back(k % 3 ? 0x0D : 0x8D);
    }
    inputs.push_back(atCr);
    for (size_t n : {size_t(1), size_t(7), size_t(8), size_t(9), size_t(1023), size_t(8192)}) {
        std::vector<uint8_t> v(n);
        for (auto& b : v) b = static_cast<uint8_t>(rng());
        inputs.push_back(v);
    }
    // Turns on the 8K option so the 8192-byte input fits in one subpacket.
    SetZmodem8K(p, true);
    a->UseCrc32 = true;
    for (const auto& in : inputs) {
        for (bool all : {false, true}) {
            // A starting '@' must escape a CR at the very front of the input.
            for (uint8_t last : {uint8_t(0), uint8_t('@')}) {
                a->EscapeAll = all;
                a->LastSent = last;
                std::vector<uint8_t> out(2 * in.size() + 4);
                int len = 0;
                ZEscapeInto(*a, in.data(), static_cast<int>(in.size()), out, len);
                out.resize(len);
                const auto want = reference(in, all, last);
                ASSERT_EQ(out, want) << "size " << in.size() << " all " << all << " last " << int(last);
                // LastSent must end as the last wire byte, and stay unchanged when the input is
                // empty.
                EXPECT_EQ(a->LastSent, want.empty() ? last : want.back());
            }
            a->EscapeAll = all;
            auto wire = ZSubpacket(*a, in.data(), static_cast<int>(in.size()), ZCRCG);
            for (size_t chunk : {size_t(1), size_t(2), size_t(17), size_t(100), wire.size()}) {
                ZStartData(*a);
                // Runs of ZDLE in an earlier input may have left CANs counted, which would combine
                // with this one's.
                a->CanCount = 0;
                ASSERT_EQ(Feed(p, wire, chunk, [&] { return ZCollectData(p, *a); }), zdDone)
                    << "size " << in.size() << " chunk " << chunk;
                ASSERT_EQ(a->DataCount, static_cast<int>(in.size()));
                EXPECT_TRUE(std::equal(in.begin(), in.end(), a->Block.begin())) << in.size() << " " << chunk;
            }
        }
    }
}

// Four CANs already counted: the next ZDLE is the fifth and cancels, even when
// an ordinary escaped byte follows it in the same read.
TEST_F(Framer, FifthCanCancelsInsideData) {
    a->UseCrc32 = true;
    ZStartData(*a);
    a->CanCount = 4;
    std::vector<uint8_t> wire = {ZDLE, 'A'};
    wire.insert(wire.end(), 40, 'c');   // long enough for the 16-byte scan too
    EXPECT_EQ(Feed(p, wire, wire.size(), [&] { return ZCollectData(p, *a); }), zdCancel);
    ZStartData(*a);
    // With only three counted, the ZDLE is the fourth and simply escapes 'A' to 0x01; the
    // following 'c' bytes make 41, reset the count, and with no frame end the result is
    // zdNeedMore.
    a->CanCount = 3;
    EXPECT_EQ(Feed(p, wire, wire.size(), [&] { return ZCollectData(p, *a); }), zdNeedMore);
    EXPECT_EQ(a->DataCount, 41);
    EXPECT_EQ(a->Block[0], 'A' ^ 0x40);
    EXPECT_EQ(a->CanCount, 0);
}

}  // namespace
}  // namespace pellix::test
