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

}  // namespace
}  // namespace pellix::test
