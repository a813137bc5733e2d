// The B+ machines against a host that floods the line or goes quiet once the
// transfer has moved: in virtual time, each ends once the no-progress time
// passes without file data (not before, whatever arrives meanwhile), its
// failure packet waits two seconds for an answer, and a storm of ENQs or
// NAKs is not answered byte for byte.
#include <gtest/gtest.h>

#include <string>

#include "../protocols/engine_fixture.h"
#include "../protocols/pump_until.h"
#include "comm/error_codes.h"
#include "platform/clock.h"
#include "protocols/bplus.h"
#include "support/temp_dir.h"

namespace pellix::test {
namespace {

struct Storm {
    const char* name;
    std::string bytes;   // sent again and again; empty: silence
    bool upload;
};

struct BPlusStall : ::testing::TestWithParam<Storm> {
    ManualClock clock{1000};
    ScopedClock scoped{clock};
    TempDir dir;
    EnginePair pair;   // B runs the machine, A is the host's raw end
    std::string heard;  // what the host received

    void SetUp() override {
        ProtocolData& r = pair.B.Rec;
        InitBPlus(r);
        r.DestDir = dir.path();
        r.NoProgressSecs = 60;
        BPlusArea& a = BArea(r);
        a.HostName = "f";
        a.LastReceived = a.Seq = 3;   // the host's "T" was packet 3
        a.AnyReceived = true;
        const uint8_t host[kBpParamSize] = {1, 1, 4, 0};
        BPlusNegotiate(r, a, host, kBpParamSize);
        if (GetParam().upload) WriteFile(dir.file("f"), std::string(5000, 'u'));
        pair.Start(pair.B, GetParam().upload);
    }
    void Hear() {
        char buf[4096];
        for (int n; (n = GetBlock(pair.A.Port, buf, sizeof buf)) > 0;) heard.append(buf, static_cast<size_t>(n));
    }
    bool HeardWithin(const std::string& what, int ms = 3000) {
        return PumpUntil(pair.Loop, [&] {
            Hear();
            return heard.find(what) != std::string::npos;
        }, ms);
    }
    // The storm (or silence) while `secs` pass in steps; what the host
    // heard meanwhile.
    std::string Endure(int secs) {
        const size_t from = heard.size();
        for (int s = 0; s < secs; s += 5) {
            const std::string& b = GetParam().bytes;
            for (int k = 0; k < 50 && !b.empty(); ++k) PutBlock(pair.A.Port, b.data(), static_cast<int>(b.size()));
            clock.Advance(5000);
            PumpUntil(pair.Loop, [] { return false; }, 60);
            Hear();
        }
        return heard.substr(from);
    }
    void Send(int seq, uint8_t type, const std::string& data) {
        BpQuoteTable q;
        q.Add(kBpDefaultMask);
        std::vector<uint8_t> pkt;
        BpBuildPacket(pkt, seq, type, reinterpret_cast<const uint8_t*>(data.data()), static_cast<int>(data.size()), q,
                      false);
        PutBlock(pair.A.Port, pkt.data(), static_cast<int>(pkt.size()));
    }
};

TEST_P(BPlusStall, EndsAtTheNoProgressTimeAndNotBefore) {
    // The transfer moves once: a block each way.
    if (GetParam().upload) {
        const std::string block(512, 'u');
        ASSERT_TRUE(HeardWithin(block));
        PutBlock(pair.A.Port, "\x10" "4", 2);
        // The next block goes out and is never answered.
        ASSERT_TRUE(PumpUntil(pair.Loop, [&] {
            Hear();
            return heard.find(block, heard.find(block) + block.size()) != std::string::npos;
        }));
    } else {
        ASSERT_TRUE(HeardWithin("\x10" "3"));
        Send(4, 'N', "hello");
        ASSERT_TRUE(HeardWithin("\x10" "4"));
    }
    ASSERT_TRUE(PumpUntil(pair.Loop, [&] { return pair.B.Rec.BytesTransferred > 0; }));
    // The status round notes it.
    clock.Advance(600);
    PumpUntil(pair.Loop, [] { return false; }, 100);

    const std::string during = Endure(55);
    EXPECT_FALSE(pair.B.Finished);
    EXPECT_EQ(during.find("ATimeout"), std::string::npos);
    // A storm of ENQs or NAKs gets a few answers, not one per byte.
    EXPECT_LT(during.size(), 200u);

    clock.Advance(5500);
    ASSERT_TRUE(HeardWithin("ATimeout"));
    PumpUntil(pair.Loop, [] { return false; }, 100);
    EXPECT_FALSE(pair.B.Finished) << "the failure packet has its wait";
    clock.Advance(2500);
    ASSERT_TRUE(pair.Wait(pair.B, 3));
    EXPECT_EQ(pair.B.Error, ecTimeout);
}

INSTANTIATE_TEST_SUITE_P(Storms, BPlusStall,
                         ::testing::Values(Storm{"Silence", "", false}, Storm{"Enqs", std::string(64, '\x05'), false},
                                           Storm{"Naks", std::string(64, '\x15'), false},
                                           Storm{"OldAcks", "\x10" "3\x10" "9", false},
                                           Storm{"Garbage", "\x10" "B\x10" "x\x03\x7f\x80", false},
                                           Storm{"EnqsWhileSending", std::string(64, '\x05'), true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pellix::test
