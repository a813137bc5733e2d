// Xmodem and Ymodem engines: against each other over the in-memory line
// (every variant, awkward sizes, a noisy line) and against a scripted peer
// for the exchanges a pellix peer never produces.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <random>

#include "comm/error_codes.h"
#include "engine_fixture.h"
#include "pump_until.h"
#include "protocols/xmodem.h"
#include "support/temp_dir.h"

namespace pellix::test {
namespace {

// Plain Xmodem alone uses the checksum; 1K and 1KG use 1024-byte blocks and only 1KG streams; both
// sides get the same handshake, transmit and block waits.
void InitAs(ProtocolData& r, TProtocolType t) {
    r.Engine.reset();
    if (t == ptYmodem || t == ptYmodemG) InitYmodem(r, t == ptYmodemG);
    else InitXmodem(r, t != ptXmodem, t == ptXmodem1K || t == ptXmodem1KG, t == ptXmodem1KG);
    r.HandshakeWait = 18;
    r.TransmitTimeout = 36;
    SetXYmodemBlockWait(r, 18);
}

int64_t MTime(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? st.st_mtime : -1;
}

const TProtocolType kXTypes[] = {ptXmodem, ptXmodemCRC, ptXmodem1K, ptXmodem1KG};
// Sizes on and around both block lengths (one under, exact, one over for 128 and 1024), plus empty
// and a 70000-byte many-block file.
const size_t kSizes[] = {0, 1, 127, 128, 129, 1023, 1024, 1025, 70000};

TEST(XmodemPair, EveryVariantAndSizeArrivesPaddedToItsBlock) {
    for (TProtocolType t : kXTypes) {
        for (size_t n : kSizes) {
            SCOPED_TRACE(std::to_string(t) + " size " + std::to_string(n));
            TempDir dir;
            EnginePair pair;
            InitAs(pair.A.Rec, t);
            InitAs(pair.B.Rec, t);
            // Seed n+1 gives each size its own data.
            const std::string data = RandomBytes(n, static_cast<uint32_t>(n + 1));
            WriteFile(dir.file("in"), data);
            pair.A.Files.push_back(dir.file("in"));
            pair.B.Rec.PathName = dir.file("out");
            ASSERT_TRUE(pair.Run(20));
            EXPECT_EQ(pair.A.Error, 0);
            EXPECT_EQ(pair.B.Error, 0);
            const size_t block = t == ptXmodem1K || t == ptXmodem1KG ? 1024 : 128;
            // Xmodem carries no length, so the received file keeps Ctrl-Z padding to a whole
            // block: 129 bytes in 128-byte blocks become 256, 70000 in 1K blocks become 70656, and
            // 0 stays empty.
            const size_t padded = (n + block - 1) / block * block;
            EXPECT_TRUE(ReadFile(dir.file("out")) == data + std::string(padded - n, '\x1a'));
        }
    }
}

// Every size in one batch, with names holding a space; Ymodem announces length and date, so each
// file comes back unpadded with the source's modification time.
TEST(YmodemPair, BatchComesBackExactWithDates) {
    for (TProtocolType t : {ptYmodem, ptYmodemG}) {
        SCOPED_TRACE(t);
        TempDir src, dst;
        EnginePair pair;
        InitAs(pair.A.Rec, t);
        InitAs(pair.B.Rec, t);
        pair.B.Rec.DestDir = dst.path();
        std::vector<std::pair<std::string, std::string>> files;
        for (size_t n : kSizes) {
            const std::string name = "f " + std::to_string(n);
            files.emplace_back(name, RandomBytes(n, static_cast<uint32_t>(n)));
            WriteFile(src.file(name), files.back().second);
            pair.A.Files.push_back(src.file(name));
        }
        ASSERT_TRUE(pair.Run(20));
        EXPECT_EQ(pair.A.Error, 0);
        EXPECT_EQ(pair.B.Error, 0);
        for (const auto& [name, bytes] : files) {
            EXPECT_TRUE(ReadFile(dst.file(name)) == bytes) << name;
            EXPECT_EQ(MTime(dst.file(name)), MTime(src.file(name))) << name;
        }
    }
}

TEST(YmodemPair, HonouredDirectoriesStayInsideTheDestination) {
    TempDir src, dst;
    EnginePair pair;
    InitAs(pair.A.Rec, ptYmodem);
    InitAs(pair.B.Rec, ptYmodem);
    ::mkdir(src.file("in").c_str(), 0777);
    WriteFile(src.file("in/deep.txt"), "deep");
    // The sender gets a path with a ".." segment and is told to include directories; the receiver
    // is told to honour them.
    pair.A.Files.push_back(src.file("in/../in/deep.txt"));
    pair.A.Rec.Flags |= afIncludeDirectory;
    pair.B.Rec.Flags |= afHonorDirectory;
    pair.B.Rec.DestDir = dst.path();
    ASSERT_TRUE(pair.Run(20));
    EXPECT_EQ(pair.B.Error, 0);
    // The sender's absolute path, rooted and cleaned, below the destination.
    EXPECT_EQ(ReadFile(dst.path() + "/" + SafeReceivedName(src.file("in/deep.txt"), true)), "deep");
}

// A damaged byte in 10,000 each way: the checked variants recover, the
// streaming ones give up; neither ever claims a damaged file.
TEST(XYmodemPair, NoisyLine) {
    for (TProtocolType t : {ptXmodem, ptXmodemCRC, ptXmodem1K, ptXmodem1KG, ptYmodem, ptYmodemG}) {
        SCOPED_TRACE(t);
        TempDir src, dst;
        EnginePair pair;
        InitAs(pair.A.Rec, t);
        InitAs(pair.B.Rec, t);
        // Noise in both directions, corruption only by default, seeded by the type so each variant
        // meets its own repeatable damage.
        for (const char* end : {"memA", "memB"}) SetMemNoise(end, {.Rate = 1e-4, .Seed = static_cast<uint32_t>(t)});
        // 153600 bytes are 1200 blocks of 128 and 150 of 1024.
        const std::string data = RandomBytes(150 * 1024, 3);   // whole blocks: no padding
        WriteFile(src.file("n"), data);
        pair.A.Files.push_back(src.file("n"));
        pair.B.Rec.DestDir = dst.path();
        // Xmodem writes to PathName and Ymodem takes the name "n" from its header into DestDir, so
        // either way the result is dst/n.
        pair.B.Rec.PathName = dst.file("n");
        ASSERT_TRUE(pair.Run(60));
        const bool streaming = t == ptXmodem1KG || t == ptYmodemG;
        if (!streaming) {
            EXPECT_EQ(pair.B.Error, 0);
        }
        // A streaming variant may finish or fail; on success the file must be exact, on failure
        // the sender must fail too and the receiver's last log entry must be lfReceiveFail.
        if (pair.B.Error == 0) {
            EXPECT_TRUE(ReadFile(dst.file("n")) == data);
        } else {
            EXPECT_NE(pair.A.Error, 0);
            ASSERT_FALSE(pair.B.Log.empty());
            EXPECT_EQ(pair.B.Log.back().first, lfReceiveFail);
        }
    }
}

// One engine on memB; the test plays the peer on memA.
struct Scripted : ::testing::Test {
    TempDir dir;
    EnginePair pair;
    // The engine side; the test's own end is pair.A.Port, and pair is declared before E so the
    // reference binds to a built object.
    Side& E = pair.B;

    template <class F>
    bool Until(F done, int ms = 5000) {
        return PumpUntil(pair.Loop, done, ms);
    }
    std::string Read(size_t n) {
        // Waits for n bytes at the test's end; on timeout it records a failure and returns what
        // GetBlock gave, empty if that count was negative.
        EXPECT_TRUE(Until([&] { return InBuffUsed(pair.A.Port) >= static_cast<int>(n); })) << "waiting for " << n;
        std::string s(n, '\0');
        const int got = GetBlock(pair.A.Port, s.data(), static_cast<int>(n));
        s.resize(got > 0 ? static_cast<size_t>(got) : 0);
        return s;
    }
    // Everything the engine sent until it finished.
    std::string Rest() {
        EXPECT_TRUE(Until([&] { return E.Finished; }, 10000));
        // Pumps 50 ms more with a condition that never holds, so bytes the engine wrote last are
        // drained too.
        Until([] { return false; }, 50);
        std::string s(static_cast<size_t>(std::max(InBuffUsed(pair.A.Port), 0)), '\0');
        GetBlock(pair.A.Port, s.data(), static_cast<int>(s.size()));
        return s;
    }
    // One Ymodem file from the receiver's first "C": its header, its 128-byte
    // blocks, each acknowledged, and the EOT the receiver NAKs once.
    void SendYmodemFile(const std::string& header, const std::vector<std::string>& blocks) {
        EXPECT_EQ(Read(1), "C");
        // Block 0 is zero-filled to 128 bytes and must draw ACK then C before block 1.
        Send(Block(0, header + std::string(128 - header.size(), '\0')));
        EXPECT_EQ(Read(2), C(kAck) + "C");
        for (size_t b = 0; b < blocks.size(); ++b) {
            Send(Block(static_cast<uint8_t>(b + 1), blocks[b]));
            EXPECT_EQ(Read(1), C(kAck));
        }
        Send(C(kEot));
        EXPECT_EQ(Read(1), C(kNak));
        Send(C(kEot));
        EXPECT_EQ(Read(1), C(kAck));
    }
    // A whole frame from the engine (block or EOT).
    std::string Frame() {
        std::string f = Read(1);
        // After SOH come 132 more bytes of a 128-byte CRC frame, after STX 1028 of a 1K one;
        // anything else is a single byte such as EOT.
        if (f == std::string(1, kSoh)) f += Read(132);
        else if (f == std::string(1, kStx)) f += Read(1028);
        return f;
    }
    void Send(const std::string& s) { PutBlock(pair.A.Port, s.data(), static_cast<int>(s.size())); }
    static std::string Block(uint8_t num, const std::string& data, bool crc = true) {
        uint8_t f[kXMaxFrame];
        const int n = XBuildBlock(f, num, reinterpret_cast<const uint8_t*>(data.data()),
                                  static_cast<int>(data.size()), crc);
        return std::string(reinterpret_cast<char*>(f), static_cast<size_t>(n));
    }
    static std::string C(uint8_t c) { return std::string(1, static_cast<char>(c)); }
};

TEST_F(Scripted, ReceiverFallsBackToChecksumThenGivesUp) {
    InitAs(E.Rec, ptXmodemCRC);
    E.Rec.HandshakeWait = 1;
    E.Rec.PathName = dir.file("x");
    pair.Start(E, false);
    // With HandshakeWait 1 the receiver asks four times with C, falls back to six checksum NAKs,
    // then ends with the cancel sequence.
    EXPECT_EQ(Rest(), "CCCC" + std::string(6, kNak) + "\x18\x18\x18\b\b\b");
    EXPECT_EQ(E.Error, ecTooManyErrors);
}

TEST_F(Scripted, ReceiverAcksADuplicateOnceAndEndsOnALoneEot) {
    InitAs(E.Rec, ptXmodemCRC);
    // A block wait of 2 bounds how long the receiver waits for a second EOT.
    SetXYmodemBlockWait(E.Rec, 2);
    E.Rec.PathName = dir.file("x");
    pair.Start(E, false);
    const std::string b1(128, '1'), b2(128, '2');
    EXPECT_EQ(Read(1), "C");
    Send(Block(1, b1));
    EXPECT_EQ(Read(1), C(kAck));
    Send(Block(1, b1));   // our ACK "lost"
    // The repeated block 1 is ACKed again but written once: the file ends as b1 plus b2.
    EXPECT_EQ(Read(1), C(kAck));
    Send(Block(2, b2));
    EXPECT_EQ(Read(1), C(kAck));
    Send(C(kEot));
    EXPECT_EQ(Read(1), C(kNak));
    // No second EOT: after the block wait the first one is taken.
    EXPECT_EQ(Rest(), C(kAck));
    EXPECT_EQ(E.Error, 0);
    EXPECT_EQ(ReadFile(dir.file("x")), b1 + b2);
}

TEST_F(Scripted, ReceiverEndsOnABlockOutOfSequenceOrThreeCans) {
    InitAs(E.Rec, ptXmodemCRC);
    E.Rec.PathName = dir.file("x");
    pair.Start(E, false);
    EXPECT_EQ(Read(1), "C");
    // Block 3 where block 1 is due ends the transfer with ecSequenceError.
    Send(Block(3, std::string(128, 'x')));
    EXPECT_EQ(Rest(), "\x18\x18\x18\b\b\b");
    EXPECT_EQ(E.Error, ecSequenceError);

    Side& F = pair.A;   // now the engine runs on memA, the test answers from memB
    InitAs(F.Rec, ptXmodemCRC);
    F.Rec.PathName = dir.file("y");
    pair.Start(F, false);
    // The cancel bytes go out only after the new receiver's first byte has reached pair.B's port.
    EXPECT_TRUE(Until([&] { return InBuffUsed(E.Port) >= 1; }));
    PutBlock(E.Port, "\x18\x18\x18", 3);
    EXPECT_TRUE(Until([&] { return F.Finished; }));
    EXPECT_EQ(F.Error, ecCancelRequested);
}

TEST_F(Scripted, OneKSenderFallsBackToShortBlocksAfterFiveNaks) {
    InitAs(E.Rec, ptXmodem1K);
    const std::string data = RandomBytes(2048, 5);
    WriteFile(dir.file("s"), data);
    E.Files.push_back(dir.file("s"));
    pair.Start(E, true);
    Send("C");
    // Six 1K frames in a row are NAKed; after that only 133-byte frames come, numbered from 1 and
    // carrying the file from its start.
    for (int i = 0; i < 6; ++i) {
        ASSERT_EQ(Frame().size(), 1029u) << i;
        Send(C(kNak));
    }
    std::string got;
    for (;;) {
        const std::string f = Frame();
        if (f == C(kEot)) break;
        ASSERT_EQ(f.size(), 133u);
        EXPECT_EQ(static_cast<uint8_t>(f[1]), got.size() / 128 + 1);
        got += f.substr(3, 128);
        Send(C(kAck));
    }
    Send(C(kAck));
    EXPECT_TRUE(Until([&] { return E.Finished; }));
    EXPECT_EQ(E.Error, 0);
    // 2048 bytes arrive as sixteen 128-byte blocks, unpadded.
    EXPECT_TRUE(got == data);
}

TEST_F(Scripted, LocalCancelSendsTheCancelSequence) {
    InitAs(E.Rec, ptXmodemCRC);
    E.Rec.PathName = dir.file("x");
    pair.Start(E, false);
    EXPECT_EQ(Read(1), "C");
    // Cancels from outside by calling the state function with apx_Cancel and the port in the upper
    // 16 bits of the LParam.
    E.Rec.StateFn(nullptr, apx_Cancel, 0, static_cast<LParam>(uint32_t(E.Port) << 16));
    EXPECT_EQ(Rest(), "\x18\x18\x18\b\b\b");
    EXPECT_EQ(E.Error, ecCancelRequested);
}

// Names from block 0 never leave the destination; the announced length cuts
// the padding; a zero date is ignored; an empty block 0 ends the batch.
TEST_F(Scripted, YmodemReceiverConfinesNamesAndCutsToLength) {
    InitAs(E.Rec, ptYmodem);
    E.Rec.DestDir = dir.path() + "/in";
    ::mkdir(E.Rec.DestDir.c_str(), 0777);
    pair.Start(E, false);
    using namespace std::string_literals;
    struct Row {
        std::string header;
        const char* lands;
    };
    // Each path is cut to its last part; lengths 5 and 3 trim the 256 bytes sent, 200 ends partway
    // into the second block, and y carries the octal date its modification time must match.
    const Row rows[] = {
        {"../../evil\0"s "5 0"s, "evil"},
        {"/abs/dir/x\0"s "200"s, "x"},
        {"C:\\dos\\y\0"s "3 13000000000"s, "y"},
    };
    const std::string body = std::string(128, 'b') + std::string(128, 'c');
    for (const Row& r : rows) {
        SCOPED_TRACE(r.lands);
        SendYmodemFile(r.header, {body.substr(0, 128), body.substr(128)});
    }
    EXPECT_EQ(Read(1), "C");
    // An all-zero block 0 ends the batch; the receiver ACKs it and finishes.
    Send(Block(0, std::string(128, '\0')));
    EXPECT_EQ(Rest(), C(kAck));
    EXPECT_EQ(E.Error, 0);
    EXPECT_EQ(ReadFile(E.Rec.DestDir + "/evil"), body.substr(0, 5));
    EXPECT_EQ(ReadFile(E.Rec.DestDir + "/x"), body.substr(0, 200));
    EXPECT_EQ(ReadFile(E.Rec.DestDir + "/y"), body.substr(0, 3));
    // A zero date is not applied, so the time is not near the epoch.
    EXPECT_GT(MTime(E.Rec.DestDir + "/evil"), 1000);   // not the zero date
    EXPECT_EQ(MTime(E.Rec.DestDir + "/y"), 013000000000);
    // Nothing landed in the parent of DestDir.
    EXPECT_FALSE(ReadFile(dir.path() + "/evil").size());
}

// Received into a folder whose path alone is longer than 255 characters: no
// name is cut, an existing file (and a user's "$"-file) stays as it is and the
// incoming one takes a free name, data past the announced length is dropped,
// and a file shorter than announced is not reported as received.
TEST_F(Scripted, YmodemReceiverKeepsNamesFilesAndLengthsWhole) {
    InitAs(E.Rec, ptYmodem);
    // A 250-character folder name below the temp directory puts the destination path past 255
    // characters.
    const std::string in = dir.path() + "/" + std::string(250, 'd');
    ASSERT_EQ(::mkdir(in.c_str(), 0777), 0);
    WriteFile(in + "/same", "mine");
    WriteFile(in + "/$ame", "my own $ file");
    E.Rec.DestDir = in;
    pair.Start(E, false);
    using namespace std::string_literals;
    struct Row {
        std::string header;
        int blocks;          // 128-byte blocks sent
        const char* lands;   // the file's name in the folder
        size_t size;         // what it holds
        uint16_t log;
    };
    // same already exists, so incoming files become same(1) and same(2); long announces 300 of
    // 1408 bytes sent and keeps 300; short announces 2000, gets 256, keeps them and logs
    // lfReceiveFail.
    const Row rows[] = {
        {"same\0"s "5"s, 1, "same(1)", 5, lfReceiveOk},
        {"same\0"s "6"s, 1, "same(2)", 6, lfReceiveOk},
        {"long\0"s "300"s, 11, "long", 300, lfReceiveOk},
        {"short\0"s "2000"s, 2, "short", 256, lfReceiveFail},
    };
    const std::string body = RandomBytes(11 * 128, 9);
    for (const Row& r : rows) {
        SCOPED_TRACE(r.lands);
        std::vector<std::string> blocks;
        for (int b = 0; b < r.blocks; ++b) blocks.push_back(body.substr(static_cast<size_t>(b) * 128, 128));
        SendYmodemFile(r.header, blocks);
    }
    EXPECT_EQ(Read(1), "C");
    Send(Block(0, std::string(128, '\0')));
    EXPECT_EQ(Rest(), C(kAck));
    EXPECT_EQ(ReadFile(in + "/same"), "mine");
    EXPECT_EQ(ReadFile(in + "/$ame"), "my own $ file");
    std::vector<uint16_t> results;
    // One result per file in arrival order once start entries are skipped, matched against the
    // rows.
    for (const auto& [log, name] : E.Log)
        if (log != lfReceiveStart) results.push_back(log);
    ASSERT_EQ(results.size(), std::size(rows));
    for (size_t k = 0; k < std::size(rows); ++k) {
        SCOPED_TRACE(rows[k].lands);
        EXPECT_TRUE(ReadFile(in + "/" + rows[k].lands) == body.substr(0, rows[k].size));
        EXPECT_EQ(results[k], rows[k].log);
    }
}

TEST_F(Scripted, YmodemSenderHeaderCarriesTheLowerCasedNamePart) {
    InitAs(E.Rec, ptYmodem);
    // Even with UpcaseFileNames set, the header must carry only the name part, lower-cased.
    E.Rec.UpcaseFileNames = true;
    WriteFile(dir.file("ReadMe.TXT"), "hello");
    E.Files.push_back(dir.file("ReadMe.TXT"));
    const std::string longName(150, 'l');
    WriteFile(dir.file(longName), "");
    E.Files.push_back(dir.file(longName));
    pair.Start(E, true);
    Send("C");
    const std::string h = Frame();
    ASSERT_EQ(h.size(), 133u);
    EXPECT_EQ(std::string(h.data() + 3), "readme.txt");
    // The length follows the 10-character name and its NUL at body offset 11, ended by a space.
    EXPECT_EQ(std::string(h.data() + 3 + 11, 2), "5 ");
    Send(C(kAck) + "C");
    // STX, block 1 and its complement: a 5-byte file still goes in a 1K block.
    EXPECT_EQ(Frame().substr(0, 3), "\x02\x01\xfe");   // data always in 1K blocks
    Send(C(kAck));
    EXPECT_EQ(Frame(), C(kEot));
    Send(C(kAck) + "C");
    EXPECT_EQ(Frame().size(), 1029u);   // a 150-character name needs a 1K header
    Send(C(kAck) + "C");
    // The empty second file has no data blocks, only an EOT.
    EXPECT_EQ(Frame(), C(kEot));
    Send(C(kAck) + "C");
    const std::string end = Frame();
    // The batch ends with an all-zero 128-byte block 0 with CRC.
    EXPECT_EQ(end, Block(0, std::string(128, '\0')));
    // A damaged end block is sent again until it is acknowledged.
    Send(C(kNak));
    EXPECT_EQ(Frame(), end);
    Send(C(kAck));
    EXPECT_TRUE(Until([&] { return E.Finished; }));
    EXPECT_EQ(E.Error, 0);
}

}  // namespace
}  // namespace pellix::test
