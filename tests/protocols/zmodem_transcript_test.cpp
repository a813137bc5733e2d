// One engine against a scripted peer: the test plays the other side header by
// header over the line pair, so each exchange can be checked as it happens.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include <unistd.h>

#include "comm/error_codes.h"
#include "engine_fixture.h"
#include "zmodem_peer.h"
#include "support/temp_dir.h"

namespace pellix::test {
namespace {

// Byte i is the low byte of (i * 31) ^ (i >> 7), so bytes differ by position and a block taken
// from the wrong offset fails the comparison. For example, i = 128 gives 3968 ^ 1 = 0xF81, stored
// as 0x81.
std::string Pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 31) ^ (i >> 7));
    return s;
}

TEST(ZmodemTranscript, TransmitterAgainstACrc16ReceiverRepositions) {
    TempDir src;
    EnginePair pair;
    const std::string file = Pattern(40000);
    WriteFile(src.file("t.bin"), file);
    pair.A.Files.push_back(src.file("t.bin"));
    Peer peer(pair.B.Port, pair.Loop);
    pair.Start(pair.A, true);

    EXPECT_EQ(peer.Header(), ZRQINIT);
    // The engine must echo the challenge value back in its ZACK, as the next check shows.
    peer.Hex(ZCHALLENGE, 0x04030201);
    EXPECT_EQ(peer.Header(), ZACK);
    EXPECT_EQ(peer.A->RcvPos, 0x04030201u);
    // Byte 3 lacks CANFC32, so the sender has to fall back to CRC-16 headers (ZBIN, not ZBIN32).
    const uint8_t noCrc32[4] = {0, 0, 0, CANFDX | CANOVIO};
    peer.Send(ZHexHeader(ZRINIT, noCrc32));

    ASSERT_EQ(peer.Header(), ZFILE);
    EXPECT_EQ(peer.A->RcvFormat, ZBIN);   // CRC-16 headers for this receiver
    // The peer checks the data subpackets with CRC-16 too, matching what the receiver advertised.
    peer.A->UseCrc32 = false;
    std::string info = peer.Subpacket();
    // The ZFILE subpacket holds the name, a NUL, then the length in decimal.
    EXPECT_EQ(info.substr(0, info.find('\0')), "t.bin");
    EXPECT_EQ(info.substr(info.find('\0') + 1, 5), "40000");

    peer.Hex(ZRPOS, 0);
    ASSERT_EQ(peer.Header(), ZDATA);
    EXPECT_EQ(peer.A->RcvPos, 0u);
    EXPECT_EQ(peer.Subpacket(), file.substr(0, 1024));

    // A bad block at 5000: the sender goes back there with half-size blocks
    // and asks for a confirmation after four (growing back needs it).
    peer.Hex(ZRPOS, 5000);
    int type;
    // Headers that were already in flight before the ZRPOS took effect are passed over. A -1 from
    // Header also ends the loop, and the assert below then fails.
    while ((type = peer.Header()) != -1 && !(type == ZDATA && peer.A->RcvPos == 5000)) {
    }
    ASSERT_EQ(type, ZDATA);
    // One block first, and streaming only once the receiver confirms it.
    EXPECT_EQ(peer.Subpacket(), file.substr(5000, 512));
    // ZCRCW makes the sender wait for a ZACK before it sends more. 5512 is 5000 + 512.
    EXPECT_EQ(peer.A->EndType, ZCRCW);
    peer.Hex(ZACK, 5512);
    ASSERT_EQ(peer.Header(), ZDATA);
    EXPECT_EQ(peer.A->RcvPos, 5512u);
    size_t at = 5512;
    // The list starts with the 512-byte block already read. Size 4 is therefore the fourth block,
    // ending at 5000 + 4 * 512 = 7048.
    std::vector<size_t> sizes{512};
    size_t asked = 0;
    for (;;) {
        std::string block = peer.Subpacket();
        ASSERT_NE(block, "<bad>");
        ASSERT_EQ(block, file.substr(at, block.size())) << at;
        at += block.size();
        sizes.push_back(block.size());
        if (peer.A->EndType == ZCRCQ && sizes.size() == 4) asked = at;
        if (peer.A->EndType == ZCRCE) break;
    }
    EXPECT_EQ(at, 40000u);
    EXPECT_EQ(asked, 5000u + 4 * 512);
    // Only blocks after the reposition are counted, so the earlier 1024-byte block at 0 does not
    // affect this maximum.
    EXPECT_EQ(*std::max_element(sizes.begin(), sizes.end()), 512u);

    ASSERT_EQ(peer.Header(), ZEOF);
    EXPECT_EQ(peer.A->RcvPos, 40000u);
    // A second ZRINIT after ZEOF finds no further file, so the sender goes to ZFIN.
    peer.Send(ZHexHeader(ZRINIT, noCrc32));
    ASSERT_EQ(peer.Header(), ZFIN);
    peer.Hex(ZFIN, 0);
    ASSERT_TRUE(pair.Wait(pair.A, 10));
    EXPECT_EQ(pair.A.Error, 0);
}

TEST(ZmodemTranscript, ReceiverAnswersAndResynchronises) {
    TempDir dst;
    EnginePair pair;
    pair.B.Rec.DestDir = dst.path();
    Peer peer(pair.A.Port, pair.Loop);
    // The receiver advertises CANFC32 (checked below), so the peer frames and checks everything
    // with CRC-32.
    peer.A->ReceiverCrc32 = true;
    peer.A->UseCrc32 = true;
    pair.Start(pair.B, false);

    ASSERT_EQ(peer.Header(), ZRINIT);
    EXPECT_EQ(peer.A->RcvHdr[3], CANFDX | CANOVIO | CANBRK | CANFC32);
    // The receiver answers ZFREECNT with a ZACK whose position field carries the free space.
    peer.Hex(ZFREECNT, 0);
    ASSERT_EQ(peer.Header(), ZACK);
    EXPECT_GT(peer.A->RcvPos, 0u);   // free bytes on the destination's disk
    const uint8_t none[4] = {};
    // The command is refused with ZNAK, and the last check confirms its file was never created.
    peer.Bin(ZCOMMAND, none);
    peer.Data(std::string("touch ") + dst.file("ran") + '\0', ZCRCW);
    EXPECT_EQ(peer.Header(), ZNAK);

    const uint8_t clobber[4] = {0, 0, zfoWriteClobber, 0};
    peer.Bin(ZFILE, clobber);
    // The leading "../" must not escape: the file lands as a.txt inside the destination.
    peer.Data(std::string("../a.txt\0" "3000 0", 14), ZCRCW);
    ASSERT_EQ(peer.Header(), ZRPOS);
    EXPECT_EQ(peer.A->RcvPos, 0u);

    const std::string file = Pattern(3000);
    uint8_t at0[4] = {};
    peer.Bin(ZDATA, at0);
    // 1025 bytes exceeds the 1024-byte block limit, so the receiver drops it and asks again from
    // 0.
    peer.Data(Pattern(1025), ZCRCG);   // longer than a block: resynchronise
    ASSERT_EQ(peer.Header(), ZRPOS);
    EXPECT_EQ(peer.A->RcvPos, 0u);

    peer.Bin(ZDATA, at0);
    peer.Data(file.substr(0, 1000), ZCRCG);
    // ZCRCQ asks for a ZACK at the position reached, 1000 + 1000.
    peer.Data(file.substr(1000, 1000), ZCRCQ);
    ASSERT_EQ(peer.Header(), ZACK);
    EXPECT_EQ(peer.A->RcvPos, 2000u);
    peer.Data(file.substr(2000), ZCRCE);
    // Little-endian position: 0x0BB8 = 11 * 256 + 184 = 3000.
    uint8_t at3000[4] = {0xB8, 0x0B, 0, 0};
    peer.Bin(ZEOF, at3000);
    ASSERT_EQ(peer.Header(), ZRINIT);

    peer.Hex(ZFIN, 0);
    ASSERT_EQ(peer.Header(), ZFIN);
    // "OO" ends the session after the ZFIN exchange.
    peer.Send(std::string("OO"));
    ASSERT_TRUE(pair.Wait(pair.B, 10));
    EXPECT_EQ(pair.B.Error, 0);
    EXPECT_TRUE(ReadFile(dst.file("a.txt")) == file);
    EXPECT_NE(::access(dst.file("ran").c_str(), F_OK), 0);
}

}  // namespace
}  // namespace pellix::test
