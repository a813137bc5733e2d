// Zmodem sender against Zmodem receiver over an in-memory line pair.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/types.h>

#include <fstream>
#include <random>

#include "comm/error_codes.h"
#include "engine_fixture.h"
#include "support/temp_dir.h"

namespace pellix::test {
namespace {

// Each byte is the low byte of one Mersenne Twister draw, so a seed always rebuilds the same
// content for comparison, and n = 0 gives an empty string.
std::string RandomBytes(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
}

// A sends the files queued by Put from one temporary directory, and SetUp makes a second temporary
// directory B's destination.
struct ZmodemPair : ::testing::Test {
    TempDir src, dst;
    EnginePair pair;
    void SetUp() override { pair.B.Rec.DestDir = dst.path(); }
    // Writes the file into the source directory, queues its full path for A and hands back the
    // bytes as the expected content.
    std::string Put(const std::string& name, const std::string& bytes) {
        WriteFile(src.file(name), bytes);
        pair.A.Files.push_back(src.file(name));
        return bytes;
    }
};

TEST_F(ZmodemPair, BatchOfAwkwardSizesArrivesIdentical) {
    std::map<std::string, std::string> files;
    int i = 0;
    // Sizes straddle 1024: empty, one byte, one under, exactly, one over, and a large file;
    // seeding by size keeps each reproducible.
    for (size_t n : {0, 1, 1023, 1024, 1025, 300000}) {
        // The odd positions (1, 1024 and 300000 bytes) get a name ending in " with space", so
        // names with spaces cross the line too.
        std::string name = "f" + std::to_string(n) + (i++ % 2 ? " with space" : "");
        files[name] = Put(name, RandomBytes(n, static_cast<uint32_t>(n)));
    }
    ASSERT_TRUE(pair.Run());
    EXPECT_EQ(pair.A.Error, 0);
    EXPECT_EQ(pair.B.Error, 0);
    // Comparing with == keeps a failure from printing two large binary strings; only the name is
    // streamed.
    for (const auto& [name, bytes] : files) EXPECT_TRUE(ReadFile(dst.file(name)) == bytes) << name;
    int oks = 0;
    // Every one of the six files, the empty one included, must log exactly one lfReceiveOk on B.
    for (auto& [code, f] : pair.B.Log) oks += code == lfReceiveOk;
    EXPECT_EQ(oks, 6);
}

TEST_F(ZmodemPair, EightKBlocks) {
    auto bytes = Put("big", RandomBytes(200000, 7));
    // Both sides must turn on the 8K option; 200000 bytes then spans many large blocks.
    SetZmodem8K(pair.A.Rec, true);
    SetZmodem8K(pair.B.Rec, true);
    ASSERT_TRUE(pair.Run());
    EXPECT_EQ(pair.A.Error, 0);
    EXPECT_TRUE(ReadFile(dst.file("big")) == bytes);
}

// With nothing queued the sender ends with ecNoMatchingFiles, while the receiver still ends
// without an error.
TEST_F(ZmodemPair, EmptyBatchEndsWithNoMatchingFiles) {
    ASSERT_TRUE(pair.Run());
    EXPECT_EQ(pair.A.Error, ecNoMatchingFiles);
    EXPECT_EQ(pair.B.Error, 0);
}

TEST_F(ZmodemPair, RefusedFileIsSkippedAndTheNextFollows) {
    Put("no", "refuse me");
    auto yes = Put("yes", "take me");
    // The callback sees the full name and refuses any that contains "/no"; the file after it must
    // still arrive.
    pair.B.OnAccept = [](std::string& name) { return name.find("/no") == std::string::npos; };
    ASSERT_TRUE(pair.Run());
    EXPECT_EQ(pair.A.Error, 0);
    EXPECT_FALSE(std::ifstream(dst.file("no")).good());
    EXPECT_EQ(ReadFile(dst.file("yes")), yes);
    ASSERT_GE(pair.A.Log.size(), 4u);
    // The entry at index 1 of A's log must record the skip of the refused file.
    EXPECT_EQ(pair.A.Log[1].first, lfTransmitSkip);
}


TEST_F(ZmodemPair, RecoverResumesOnlyALongerIncomingFile) {
    auto whole = Put("r", RandomBytes(100000, 11));
    auto shorter = Put("s", RandomBytes(30000, 12));
    // "r" already holds the first 40000 of its 100000 bytes, so recovery has to append only the
    // remaining 60000.
    WriteFile(dst.file("r"), whole.substr(0, 40000));
    WriteFile(dst.file("s"), RandomBytes(40000, 13));   // longer than the incoming one
    ZArea(pair.B.Rec).Recover = true;
    size_t offered = 0;
    std::vector<int64_t> initial;
    // Counts the offers: both files reach the callback, even the one recovery does not resume.
    pair.B.OnAccept = [&](std::string&) {
        ++offered;
        return true;
    };
    ASSERT_TRUE(pair.Run());
    EXPECT_TRUE(ReadFile(dst.file("r")) == whole);
    EXPECT_EQ(offered, 2u);
    // The shorter one falls to the management option (newer: ours is as new): skipped.
    EXPECT_FALSE(ReadFile(dst.file("s")) == shorter);
    // "s" is the second file, so its skip is the last entry in B's log.
    EXPECT_EQ(pair.B.Log.back().first, lfReceiveSkip);
}

TEST_F(ZmodemPair, NoOptionFromSenderProtectsExistingFiles) {
    // "kept" exists and must keep "old", while "next" is new and arrives normally, with no
    // receiver error.
    Put("kept", "new contents");
    auto next = Put("next", "next file");
    WriteFile(dst.file("kept"), "old");
    ZArea(pair.A.Rec).FileMgmt = zfoNoOption;
    ASSERT_TRUE(pair.Run());
    EXPECT_EQ(ReadFile(dst.file("kept")), "old");
    EXPECT_EQ(ReadFile(dst.file("next")), next);
    EXPECT_EQ(pair.B.Error, 0);
}

// Whose wish counts for an existing file: the sender's only when this side's
// option override is off; this side's "none" keeps the file and gives the
// incoming one a free name, whatever the sender asks.
TEST(ZmodemExisting, TheSendersWishCountsOnlyWhenAllowed) {
    // Each row sets the override, both options and the expected contents of "f" and "f(1)".
    struct Row {
        const char* name;
        bool override;
        uint16_t ours, senders;
        const char* existing;   // what the old name holds in the end
        const char* renamed;    // what "f(1)" holds ("" = not there)
    } rows[] = {
        {"ours_none_sender_clobbers", true, zfoNoOption, zfoWriteClobber, "old", "new"},
        {"ours_none_sender_appends", true, zfoNoOption, zfoWriteAppend, "old", "new"},
        {"ours_protect", true, zfoWriteProtect, zfoWriteClobber, "old", ""},
        {"ours_clobber", true, zfoWriteClobber, zfoWriteProtect, "new", ""},
        {"sender_allowed_clobbers", false, zfoNoOption, zfoWriteClobber, "new", ""},
        {"sender_allowed_appends", false, zfoNoOption, zfoWriteAppend, "oldnew", ""},
    };
    // Each row gets fresh directories and a fresh pair so no state leaks between rows;
    // SCOPED_TRACE names the row on failure.
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        TempDir src, dst;
        EnginePair pair;
        pair.B.Rec.DestDir = dst.path();
        WriteFile(src.file("f"), "new");
        WriteFile(dst.file("f"), "old");
        pair.A.Files.push_back(src.file("f"));
        ZArea(pair.A.Rec).FileMgmt = r.senders;
        ZArea(pair.B.Rec).OptionOverride = r.override;
        ZArea(pair.B.Rec).FileMgmt = r.ours;
        ASSERT_TRUE(pair.Run());
        EXPECT_EQ(pair.B.Error, 0);
        EXPECT_EQ(ReadFile(dst.file("f")), r.existing);
        EXPECT_EQ(ReadFile(dst.file("f(1)")), r.renamed);
        EXPECT_EQ(ZArea(pair.B.Rec).FileMgmt, r.ours);   // the sender's wish never replaces ours
    }
}

TEST_F(ZmodemPair, SentPathsStayInsideTheDestination) {
    ::mkdir(src.file("in").c_str(), 0777);
    WriteFile(src.file("in/deep.txt"), "deep");
    // The ".." segment leads back to the same file, and the expected location is built from the
    // path without it, so both must resolve to one place.
    pair.A.Files.push_back(src.file("in/../in/deep.txt"));
    // The sender must include the directory and the receiver must honour it, or only the bare name
    // would arrive.
    pair.A.Rec.Flags |= afIncludeDirectory;
    pair.B.Rec.Flags |= afHonorDirectory;
    ASSERT_TRUE(pair.Run());
    EXPECT_EQ(pair.B.Error, 0);
    // The sender's absolute path, rooted and cleaned, below the destination.
    EXPECT_EQ(ReadFile(dst.path() + "/" + SafeReceivedName(src.file("in/deep.txt"), true)), "deep");
}

TEST(ZmodemStart, OutputBufferTooSmallForABlock) {
    TempDir src;
    // Built with 1024; a one-byte file must still be refused with ecOutputBufferTooSmall, and only
    // A is started.
    EnginePair pair(1024);
    WriteFile(src.file("f"), "x");
    pair.A.Files.push_back(src.file("f"));
    pair.Start(pair.A, true);
    ASSERT_TRUE(pair.Wait(pair.A, 5));
    EXPECT_EQ(pair.A.Error, ecOutputBufferTooSmall);
}

// A bad line: corrupted bytes are always recovered; with drops and inserts
// the transfer may also fail, but never ends "successfully" with a bad file.
TEST_F(ZmodemPair, NoisyLineRecoversOrFailsButNeverLies) {
    auto data = Put("n", RandomBytes(150000, 21));
    for (Side* s : {&pair.A, &pair.B}) {
        // Longer waits and more handshake retries give the noisy line room to recover instead of
        // timing out.
        s->Rec.HandshakeWait = 9;
        s->Rec.TransmitTimeout = 9;
        s->Rec.FinishWait = 9;
        s->Rec.HandshakeRetry = 30;
    }
    SetMemNoise("memA", Noise{2e-4, true, false, false, 3});
    SetMemNoise("memB", Noise{2e-3, true, false, false, 4});
    ASSERT_TRUE(pair.Run(120));
    EXPECT_EQ(pair.B.Error, 0);
    EXPECT_TRUE(ReadFile(dst.file("n")) == data) << "A " << pair.A.Error;
    // At least one side must have counted an error, or the noise never struck and the test proved
    // nothing.
    EXPECT_GT(pair.B.Rec.TotalErrors + pair.A.Rec.TotalErrors, 0);
}

// The parameter is passed as the first Noise field of both lines.
struct NoisyDropInsert : ::testing::TestWithParam<double> {};

TEST_P(NoisyDropInsert, FileIsIdenticalWhenReportedGood) {
    TempDir src, dst;
    EnginePair pair;
    pair.B.Rec.DestDir = dst.path();
    const std::string data = RandomBytes(100000, 31);
    WriteFile(src.file("n"), data);
    pair.A.Files.push_back(src.file("n"));
    for (Side* s : {&pair.A, &pair.B}) {
        s->Rec.HandshakeWait = 9;
        s->Rec.TransmitTimeout = 9;
        s->Rec.FinishWait = 9;
    }
    SetMemNoise("memA", Noise{GetParam(), true, true, true, 5});
    SetMemNoise("memB", Noise{GetParam(), true, true, true, 6});
    ASSERT_TRUE(pair.Run(120));
    bool receivedOk = false;
    for (auto& [code, f] : pair.B.Log) receivedOk |= code == lfReceiveOk;
    // A logged success requires identical bytes; otherwise some side must report an error, since a
    // failure may not end with both errors zero.
    if (receivedOk) EXPECT_TRUE(ReadFile(dst.file("n")) == data) << "A " << pair.A.Error;
    else EXPECT_NE(pair.B.Error == 0 && pair.A.Error == 0, true);
}

// Runs the drop-and-insert case at the two values.
INSTANTIATE_TEST_SUITE_P(Rates, NoisyDropInsert, ::testing::Values(1e-4, 2e-3));

}  // namespace
}  // namespace pellix::test
