// A receiver against a sender that claims more than it sends.
#include <gtest/gtest.h>

#include "engine_fixture.h"
#include "support/temp_dir.h"
#include "zmodem_peer.h"

namespace pellix::test {
namespace {

TEST(ZmodemHostile, AnOverstatedLengthIsReportedAsWhatArrived) {
    TempDir dst;
    EnginePair pair;
    // The scripted peer acts as sender on A's port, and the engine receives as B.
    Peer peer{pair.A.Port, pair.Loop};
    pair.B.Rec.DestDir = dst.path();
    peer.A->ReceiverCrc32 = peer.A->UseCrc32 = true;
    pair.Start(pair.B, false);
    ASSERT_EQ(peer.Header(), ZRINIT);

    const uint8_t clobber[4] = {0, 0, zfoWriteClobber, 0};
    peer.Bin(ZFILE, clobber);
    // The offer claims a length far beyond the five bytes sent; the explicit 17 keeps the embedded
    // NUL.
    peer.Data(std::string("f\0" "1099511627776 0", 17), ZCRCW);
    ASSERT_EQ(peer.Header(), ZRPOS);
    const uint8_t at0[4] = {};
    peer.Bin(ZDATA, at0);
    peer.Data("hello", ZCRCE);
    // ZEOF at 5 matches what arrived, so the receiver must finish and report 5 bytes, not the
    // claimed length.
    peer.Hex(ZEOF, 5);
    ASSERT_EQ(peer.Header(), ZRINIT);

    ASSERT_FALSE(pair.B.Log.empty());
    EXPECT_EQ(pair.B.Log.back().first, lfReceiveOk);
    EXPECT_EQ(ReportedBytesTransferred(pair.B.Rec), 5);
    EXPECT_EQ(ReadFile(dst.file("f")), "hello");
}

}  // namespace
}  // namespace pellix::test
