// A receiver against senders that would keep it busy: an attention string of
// many pauses, an offer repeated for ever. Time runs on a manual clock.
#include <gtest/gtest.h>

#include "comm/error_codes.h"
#include "engine_fixture.h"
#include "platform/clock.h"
#include "support/temp_dir.h"
#include "zmodem_peer.h"

namespace pellix::test {
namespace {

constexpr uint8_t kPause = 0xDE;

struct ZmodemStall : ::testing::Test {
    ManualClock clock{1000};
    ScopedClock scoped{clock};
    TempDir dst;
    EnginePair pair;
    Peer peer{pair.A.Port, pair.Loop};

    void SetUp() override {
        pair.B.Rec.DestDir = dst.path();
        peer.A->ReceiverCrc32 = true;
        peer.A->UseCrc32 = true;
        pair.Start(pair.B, false);
        ASSERT_EQ(peer.Header(), ZRINIT);
    }
    void Offer() {
        const uint8_t clobber[4] = {0, 0, zfoWriteClobber, 0};
        peer.Bin(ZFILE, clobber);
        peer.Data(std::string("f\0" "5000 0", 8), ZCRCW);
    }
    // Waits (bounded) until the receiver sits in an attention pause.
    bool Pausing() {
        return peer.Wait([&] {
            std::lock_guard<std::recursive_mutex> lk(*pair.B.Rec.Lock);
            return int(ZArea(pair.B.Rec).Rx == ZRxState::AttentionPause);
        });
    }
    void BadBlockAt0() {
        const uint8_t at0[4] = {};
        peer.Bin(ZDATA, at0);
        const std::string data = "hello, world";
        auto wire = ZSubpacket(*peer.A, reinterpret_cast<const uint8_t*>(data.data()), int(data.size()), ZCRCG);
        wire[0] ^= 1;
        peer.Send(wire);
    }
};

TEST_F(ZmodemStall, AttentionPausesAreBoundedAndACancelGetsThrough) {
    const uint8_t none[4] = {};
    peer.Bin(ZSINIT, none);
    peer.Data(std::string(31, char(kPause)) + '\0', ZCRCW);
    ASSERT_EQ(peer.Header(), ZACK);
    Offer();
    ASSERT_EQ(peer.Header(), ZRPOS);

    // A damaged block: the receiver pauses once, about a second in all (not 31), then asks again.
    BadBlockAt0();
    ASSERT_TRUE(Pausing());
    clock.Advance(1100);
    ASSERT_EQ(peer.Header(), ZRPOS);
    EXPECT_EQ(peer.A->RcvPos, 0u);

    // Pausing again, with the clock standing still: a cancel ends it at once.
    BadBlockAt0();
    ASSERT_TRUE(Pausing());
    pair.B.Rec.StateFn(nullptr, apx_Cancel, 0, static_cast<LParam>(uint32_t(pair.B.Port) << 16));
    ASSERT_TRUE(pair.Wait(pair.B, 10));
    EXPECT_EQ(pair.B.Error, ecCancelRequested);
}

// A subpacket whose end never comes: the receiver asks again after three
// seconds, though the status display calls it every half second meanwhile.
TEST_F(ZmodemStall, ASubpacketCutShortIsAskedForAgain) {
    Offer();
    ASSERT_EQ(peer.Header(), ZRPOS);
    const uint8_t at0[4] = {};
    peer.Bin(ZDATA, at0);
    const std::string data(600, 'x');
    auto wire = ZSubpacket(*peer.A, reinterpret_cast<const uint8_t*>(data.data()), int(data.size()), ZCRCW);
    wire.resize(300);
    peer.Send(wire);
    for (int ms = 0; ms < 3500; ms += 250) {
        clock.Advance(250);
        peer.Wait([] { return 0; }, 20);
    }
    ASSERT_EQ(peer.Header(), ZRPOS);
    EXPECT_EQ(peer.A->RcvPos, 0u);
}

TEST_F(ZmodemStall, AnOfferRepeatedForEverEndsAfterTheNoProgressTime) {
    pair.B.Rec.NoProgressSecs = 60;
    int rounds = 0;
    for (; rounds < 20 && !pair.B.Finished; ++rounds) {
        Offer();
        if (peer.Header() != ZRPOS) break;
        clock.Advance(10000);
    }
    ASSERT_TRUE(pair.Wait(pair.B, 10));
    EXPECT_EQ(pair.B.Error, ecTimeout);
    EXPECT_GE(rounds, 6);   // not before a minute without progress
    EXPECT_LE(rounds, 8);
}

// A sender of one file with the test as its receiver; time on a manual clock.
struct ZmodemSender : ::testing::Test {
    ManualClock clock{1000};
    ScopedClock scoped{clock};
    TempDir src;
    EnginePair pair;
    Peer peer{pair.B.Port, pair.Loop};

    // Starts the sender and takes its offer (CRC-32, full streaming).
    void Offer(const std::string& data) {
        WriteFile(src.file("f.bin"), data);
        pair.A.Files.push_back(src.file("f.bin"));
        pair.Start(pair.A, true);
        ASSERT_EQ(peer.Header(), ZRQINIT);
        const uint8_t caps[4] = {0, 0, 0, CANFDX | CANOVIO | CANFC32};
        peer.Send(ZHexHeader(ZRINIT, caps));
        ASSERT_EQ(peer.Header(), ZFILE);
        peer.A->UseCrc32 = true;
        ASSERT_NE(peer.Subpacket(), "<bad>");
    }
};

// The sender keeps at most its window unconfirmed: with no ZACK it stops,
// and once it has waited for a lost one it starts again where the receiver
// last stood.
TEST_F(ZmodemSender, UnconfirmedDataStaysWithinTheWindow) {
    std::string file(300000, '\0');
    for (size_t i = 0; i < file.size(); ++i) file[i] = static_cast<char>(i * 7 + (i >> 9));
    ASSERT_NO_FATAL_FAILURE(Offer(file));
    peer.Hex(ZRPOS, 0);
    ASSERT_EQ(peer.Header(), ZDATA);

    // Once the sender waits on a full window, what it sent is on the way:
    // collect it all, confirming nothing.
    auto windowFull = [&] {
        return peer.Wait([&] {
            std::lock_guard<std::recursive_mutex> lk(*pair.A.Rec.Lock);
            return int(ZArea(pair.A.Rec).WindowFull);
        });
    };
    auto collect = [&](size_t& got, int& asked) {
        ASSERT_TRUE(windowFull());
        for (;;) {
            const std::string block = peer.Subpacket(500);
            if (block == "<bad>") return;
            got += block.size();
            asked += peer.A->EndType == ZCRCQ;
        }
    };
    size_t got = 0;
    int asked = 0;
    collect(got, asked);
    EXPECT_GE(got, 60000u);
    EXPECT_LE(got, 65536u + 1024u);
    EXPECT_GE(asked, 2);   // a ZACK asked for every half window

    // The confirmation never comes: after its wait the sender goes back to 0.
    clock.Advance(2100);
    int type;
    while ((type = peer.Header()) >= 0 && type != ZDATA) {
    }
    ASSERT_EQ(type, ZDATA);
    EXPECT_EQ(peer.A->RcvPos, 0u);
    // Its first block waits for the receiver before the stream goes on.
    got = peer.Subpacket().size();
    EXPECT_EQ(peer.A->EndType, ZCRCW);
    peer.Hex(ZACK, static_cast<uint32_t>(got));
    ASSERT_EQ(peer.Header(), ZDATA);
    collect(got, asked);
    // Confirmed, it carries on past the window.
    peer.Hex(ZACK, static_cast<uint32_t>(got));
    size_t more = 0;
    collect(more, asked);
    EXPECT_GT(more, 0u);
}

// After a ZRPOS the sender goes on with shorter blocks and grows them back
// only once the receiver has confirmed some: blocks merely queued prove
// nothing on a noisy line.
TEST_F(ZmodemSender, BlocksGrowBackOnlyWhenConfirmed) {
    ASSERT_NO_FATAL_FAILURE(Offer(std::string(200000, 'r')));
    peer.Hex(ZRPOS, 0);
    ASSERT_EQ(peer.Header(), ZDATA);
    ASSERT_EQ(peer.Subpacket().size(), 1024u);

    auto resync = [&](uint32_t pos) {
        peer.Hex(ZRPOS, pos);
        int type;
        while ((type = peer.Header()) >= 0 && type != ZDATA) {
        }
        ASSERT_EQ(type, ZDATA);
        ASSERT_EQ(peer.A->RcvPos, pos);
    };
    resync(0);
    resync(0);   // halved twice: 256
    // One block that waits for its ZACK, then the stream.
    ASSERT_EQ(peer.Subpacket().size(), 256u);
    ASSERT_EQ(peer.A->EndType, ZCRCW);
    peer.Hex(ZACK, 256);
    ASSERT_EQ(peer.Header(), ZDATA);
    // Unconfirmed beyond that, the sender fills its window with short blocks;
    // the one that ends the first four asks for a confirmation.
    size_t got = 256, longest = 256;
    bool askedAtFour = false;
    for (std::string b; (b = peer.Subpacket(500)) != "<bad>";) {
        got += b.size();
        longest = std::max(longest, b.size());
        if (got == 4 * 256) askedAtFour = peer.A->EndType == ZCRCQ;
    }
    EXPECT_GE(got, 60000u);
    EXPECT_EQ(longest, 256u);
    EXPECT_TRUE(askedAtFour);
    // Confirmed, the blocks double (after the one already built).
    peer.Hex(ZACK, static_cast<uint32_t>(got));
    EXPECT_EQ(peer.Subpacket(500).size(), 256u);
    EXPECT_EQ(peer.Subpacket(500).size(), 512u);
}

// The receiver's ZRPOS was lost while the sender waited at the end: the
// sender does not just repeat ZEOF (a receiver ignores a ZEOF from the wrong
// place) but starts again where the receiver last confirmed it stood.
TEST_F(ZmodemSender, AnUnansweredEofGoesBackToTheLastConfirmedPosition) {
    ASSERT_NO_FATAL_FAILURE(Offer(std::string(3000, 'e')));
    peer.Hex(ZRPOS, 0);
    int type;
    while ((type = peer.Header()) >= 0 && type != ZEOF) {
    }
    ASSERT_EQ(type, ZEOF);
    // Time passes in steps, whenever the sender armed its wait.
    for (int s = 0; s < 30 && type != ZDATA; ++s) {
        clock.Advance(1000);
        type = peer.Header(50);
    }
    ASSERT_EQ(type, ZDATA);
    EXPECT_EQ(peer.A->RcvPos, 0u);
    // The receiver says where it is, and the sender carries on from there.
    peer.Hex(ZRPOS, 1024);
    while ((type = peer.Header()) >= 0 && !(type == ZDATA && peer.A->RcvPos == 1024)) {
    }
    ASSERT_EQ(type, ZDATA);
    EXPECT_EQ(peer.Subpacket(), std::string(512, 'e'));   // at half length after the error
}

// A header the sender cannot read while it streams is most likely a damaged
// ZRPOS: it goes back to where the receiver last confirmed it stood.
TEST_F(ZmodemSender, ADamagedHeaderWhileStreamingGoesBackToTheConfirmedPosition) {
    ASSERT_NO_FATAL_FAILURE(Offer(std::string(200000, 'd')));
    peer.Hex(ZRPOS, 0);
    ASSERT_EQ(peer.Header(), ZDATA);
    peer.Hex(ZACK, 2048);
    uint8_t at[4] = {0, 0x30, 0, 0};
    std::string damaged = ZHexHeader(ZRPOS, at);
    damaged[14] = damaged[14] == '0' ? '1' : '0';   // "**", ZDLE, 'B', type and position, then the check
    peer.Send(damaged);
    int type;
    while ((type = peer.Header()) >= 0 && type != ZDATA) {
    }
    ASSERT_EQ(type, ZDATA);
    EXPECT_EQ(peer.A->RcvPos, 2048u);
}

// The receiver asks for a file again instead of answering the offer: the
// offer was lost, and goes out again after a few seconds (not the minute of
// the handshake wait).
TEST_F(ZmodemSender, AZrinitInsteadOfAnAnswerBringsTheOfferAgain) {
    ASSERT_NO_FATAL_FAILURE(Offer("x"));
    const uint8_t caps[4] = {0, 0, 0, CANFDX | CANOVIO | CANFC32};
    peer.Send(ZHexHeader(ZRINIT, caps));
    int type = -1;
    for (int s = 0; s < 10 && type != ZFILE; ++s) {
        clock.Advance(1000);
        type = peer.Header(50);
    }
    ASSERT_EQ(type, ZFILE);
    EXPECT_NE(peer.Subpacket(), "<bad>");
}

}  // namespace
}  // namespace pellix::test
