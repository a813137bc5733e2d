// Every engine against a peer that gets it nowhere, silent or storming: the
// transfer ends after the record's no-progress time, not after its retries
// times its waits, and says which of the two it met. Time runs on a manual
// clock; the peer is the other end of the line, never started.
#include <gtest/gtest.h>

#include <string>

#include "comm/error_codes.h"
#include "engine_fixture.h"
#include "platform/clock.h"
#include "protocols/kermit.h"
#include "protocols/xmodem.h"
#include "support/temp_dir.h"

namespace pellix::test {
namespace {

constexpr int kNoProgressSecs = 5;
constexpr uint32_t kStepMs = 500;

struct Row {
    const char* name;
    TProtocolType type;
    bool transmit;
    std::string storm;   // what the peer repeats each step; empty: silence
    TStall stall;
};

void PrintTo(const Row& r, std::ostream* os) { *os << r.name; }

void Init(ProtocolData& r, TProtocolType t) {
    r.Engine.reset();
    switch (t) {
    case ptKermit: ASSERT_EQ(InitKermit(r), 0); break;
    case ptZmodem: ASSERT_EQ(InitZmodem(r), 0); break;
    case ptYmodem: ASSERT_EQ(InitYmodem(r, false), 0); break;
    default: ASSERT_EQ(InitXmodem(r, t != ptXmodem, t == ptXmodem1K, false), 0); break;
    }
    // Retries alone would take far longer than the no-progress time.
    r.HandshakeRetry = 10;
    r.HandshakeWait = 182;
    r.NoProgressSecs = kNoProgressSecs;
}

struct NoProgress : ::testing::TestWithParam<Row> {};

TEST_P(NoProgress, EndsAfterTheNoProgressTimeAndSaysWhatItMet) {
    const Row& row = GetParam();
    ManualClock clock{1000};
    ScopedClock scoped{clock};
    TempDir dir;
    EnginePair pair;
    Side& s = pair.A;
    ASSERT_NO_FATAL_FAILURE(Init(s.Rec, row.type));
    WriteFile(dir.file("f.bin"), std::string(5000, 'x'));
    s.Files.push_back(dir.file("f.bin"));
    s.Rec.DestDir = dir.path();
    s.Rec.PathName = dir.file("out.bin");
    pair.Start(s, row.transmit);

    uint32_t endedAt = 0;
    for (uint32_t ms = 0; ms <= 3 * kNoProgressSecs * 1000 && !s.Finished; ms += kStepMs) {
        if (!row.storm.empty())
            for (int k = 0; k < 8; ++k) PutBlock(pair.B.Port, reinterpret_cast<const uint8_t*>(row.storm.data()), int(row.storm.size()));
        clock.Advance(kStepMs);
        for (int k = 0; k < 10 && !s.Finished; ++k) pair.Loop.WaitAndProcess(2);
        endedAt = ms + kStepMs;
        FlushInBuffer(pair.B.Port);
    }
    ASSERT_TRUE(s.Finished);
    EXPECT_EQ(s.Error, ecTimeout);
    EXPECT_EQ(int(s.Rec.Stall), int(row.stall));
    EXPECT_GE(endedAt, kNoProgressSecs * 1000u);
    EXPECT_LE(endedAt, kNoProgressSecs * 1000u + 2 * kStepMs);
}

// No byte that starts a block or packet: nothing for the retries to count.
const std::string kGarbage = "\x7f\x13\x92 hello \x8a\x05\xff";

INSTANTIATE_TEST_SUITE_P(
    Peers, NoProgress,
    ::testing::Values(Row{"XmodemSendSilent", ptXmodemCRC, true, "", TStall::Silent},
                      Row{"Xmodem1KReceiveSilent", ptXmodem1K, false, "", TStall::Silent},
                      Row{"YmodemSendSilent", ptYmodem, true, "", TStall::Silent},
                      Row{"YmodemReceiveSilent", ptYmodem, false, "", TStall::Silent},
                      Row{"KermitSendSilent", ptKermit, true, "", TStall::Silent},
                      Row{"KermitReceiveSilent", ptKermit, false, "", TStall::Silent},
                      Row{"ZmodemReceiveSilent", ptZmodem, false, "", TStall::Silent},
                      // A receiver that only acknowledges never asked for a block.
                      Row{"XmodemSendAckStorm", ptXmodemCRC, true, std::string(64, '\x06'), TStall::Noise},
                      Row{"YmodemSendAckStorm", ptYmodem, true, std::string(64, '\x06'), TStall::Noise},
                      Row{"XmodemReceiveGarbage", ptXmodem1K, false, kGarbage, TStall::Noise},
                      Row{"KermitReceiveGarbage", ptKermit, false, kGarbage, TStall::Noise},
                      Row{"KermitSendGarbage", ptKermit, true, kGarbage, TStall::Noise}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pellix::test
