// The status-light controller on a simulated serial device, in virtual time.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "comm/com_port.h"
#include "comm/exceptions.h"
#include "comm/sim_layer.h"
#include "lights/sl_controller.h"
#include "platform/clock.h"
#include "platform/message_loop.h"
#include "platform/tick.h"

namespace pellix {
namespace {

// The dispatcher looks at its timers on its own thread at least every 50 real
// milliseconds while virtual time runs on at about 5 ms per real ms, so a lamp
// may go out this many ticks late.
constexpr int kTickSlack = 6;

class LightsFixture : public ::testing::Test {
protected:
    void SetUp() override {
        ResetSimDevices();
        sim = std::make_unique<SimDevice>(SimDeviceNamed("COM1"));
        port.SetDeviceLayer(dlOther);
        port.SetActivateLayerHook([] { return &SimDeviceLayer(); });
        port.SetComNumber(1);
        port.SetAutoOpen(false);
        port.SetOpen(true);
        ctl.SetLights({&cts, &dsr, &dcd, &ring, &txd, &rxd, &error, &brk});
        ctl.SetComPort(&port);
    }
    void TearDown() override {
        ctl.SetComPort(nullptr);
        port.SetOpen(false);
        ResetSimDevices();
    }
    // Runs the loop, moving virtual time `stepMs` per round, until `cond`.
    bool PumpUntil(const std::function<bool()>& cond, uint32_t stepMs = 0, int rounds = 300) {
        for (int i = 0; i < rounds; ++i) {
            loop.WaitAndProcess(5);
            if (cond()) return true;
            clock.Advance(stepMs);
        }
        return cond();
    }
    // Ticks of virtual time until `lamp` goes out (with the loop running).
    int TicksUntilOut(TPxCustomStatusLight& lamp, const std::function<void(int)>& atTick = {}) {
        const uint32_t start = clock.Milliseconds();
        for (int round = 0; round < 400 && lamp.Lit(); ++round) {
            clock.Advance(kMillisecondsPerTick / 5);
            loop.WaitAndProcess(2);
            if (atTick) atTick(static_cast<int>((clock.Milliseconds() - start) / kMillisecondsPerTick));
        }
        return static_cast<int>((clock.Milliseconds() - start) / kMillisecondsPerTick);
    }

    ManualClock clock{3000000};
    ScopedClock scoped{clock};
    MessageLoop loop;
    std::unique_ptr<SimDevice> sim;
    TPxComPort port;
    TPxSLController ctl;
    TPxCustomStatusLight cts, dsr, dcd, ring, txd, rxd, error, brk;
};

TEST_F(LightsFixture, ModemLampsFollowTheLinesAndRingLightsForAWhile) {
    ctl.SetMonitoring(true);
    EXPECT_TRUE(cts.Lit() && dsr.Lit() && dcd.Lit());
    sim->SetLines(msCts);
    ASSERT_TRUE(PumpUntil([&] { return !dcd.Lit(); }));
    EXPECT_TRUE(cts.Lit());
    EXPECT_FALSE(dsr.Lit());
    sim->SetLines(msCts | msDsr | msDcd);
    ASSERT_TRUE(PumpUntil([&] { return dcd.Lit() && dsr.Lit(); }));

    sim->SetLines(msCts | msDsr | msDcd | msRing);
    PumpUntil([] { return false; }, 0, 5);
    sim->SetLines(msCts | msDsr | msDcd);   // the ring's trailing edge
    ASSERT_TRUE(PumpUntil([&] { return ring.Lit(); }));
    const int ticks = TicksUntilOut(ring);
    EXPECT_GE(ticks, ctl.RingOffTimeout());
    EXPECT_LE(ticks, ctl.RingOffTimeout() + kTickSlack);
}

TEST_F(LightsFixture, ReceiveLampStaysLitWhileDataWaitsThenGoesOut) {
    ctl.SetMonitoring(true);
    sim->Feed("first");
    ASSERT_TRUE(PumpUntil([&] { return rxd.Lit(); }));
    // Nobody reads: the buffer stays full and the lamp stays lit.
    for (int i = 0; i < 10; ++i) {
        sim->Feed("more");
        PumpUntil([] { return false; }, kMillisecondsPerTick, 2);
        ASSERT_TRUE(rxd.Lit()) << i;
    }
    EXPECT_EQ(rxd.Changes(), 1u);   // one switch on, however many arrivals
    port.FlushInBuffer();
    EXPECT_LE(TicksUntilOut(rxd), ctl.RXDOffTimeout() + kTickSlack);
}

TEST_F(LightsFixture, FramingErrorLightsForItsTimeoutWithoutRestart) {
    ctl.SetMonitoring(true);
    sim->LineError(ceFrame);
    ASSERT_TRUE(PumpUntil([&] { return error.Lit(); }));
    bool again = false;
    const int ticks = TicksUntilOut(error, [&](int t) {
        if (t >= 20 && !again) {
            sim->LineError(ceFrame);   // must not restart the 36 ticks
            again = true;
        }
    });
    EXPECT_TRUE(again);
    EXPECT_GE(ticks, ctl.ErrorOffTimeout());
    EXPECT_LE(ticks, ctl.ErrorOffTimeout() + kTickSlack);   // a restart would make it 56
    EXPECT_FALSE(brk.Lit());
    // Re-armed once out: the next error lights it again.
    sim->LineError(ceOverrun);
    EXPECT_TRUE(PumpUntil([&] { return error.Lit(); }));
}

TEST_F(LightsFixture, BreakAndTransmitLamps) {
    ctl.SetMonitoring(true);
    sim->LineError(ceBreak);
    ASSERT_TRUE(PumpUntil([&] { return brk.Lit(); }));
    EXPECT_FALSE(error.Lit());
    EXPECT_GE(TicksUntilOut(brk), ctl.BreakOffTimeout());

    port.PutString("out");
    ASSERT_TRUE(PumpUntil([&] { return txd.Lit(); }));
    EXPECT_LE(TicksUntilOut(txd), ctl.TXDOffTimeout() + kTickSlack);
    port.PutString("again");   // re-armed when it went out
    EXPECT_TRUE(PumpUntil([&] { return txd.Lit(); }));
}

TEST_F(LightsFixture, HandlersAreChainedAndRestored) {
    int avail = 0;
    port.OnTriggerAvail = [&](TPxCustomComPort&, uint16_t) { ++avail; };
    ctl.SetMonitoring(true);
    sim->Feed("x");
    ASSERT_TRUE(PumpUntil([&] { return avail > 0; }));
    EXPECT_TRUE(rxd.Lit());
    ctl.SetMonitoring(false);
    port.OnTriggerAvail(port, 1);   // the port's own handler is back
    EXPECT_EQ(avail, 2);
}

TEST_F(LightsFixture, CloseAndReopenResumesMonitoring) {
    ctl.SetMonitoring(true);
    port.SetOpen(false);
    EXPECT_FALSE(ctl.Watching());
    EXPECT_TRUE(ctl.Monitoring());
    EXPECT_FALSE(static_cast<bool>(port.OnTriggerAvail));
    port.SetOpen(true);
    EXPECT_TRUE(ctl.Watching());
    sim->SetLines(msCts | msDsr);
    EXPECT_TRUE(PumpUntil([&] { return !dcd.Lit(); }));

    // Asked for while closed: remembered and done at the next open.
    ctl.SetMonitoring(false);
    port.SetOpen(false);
    ctl.SetMonitoring(true);
    EXPECT_FALSE(ctl.Watching());
    port.SetOpen(true);
    EXPECT_TRUE(ctl.Watching());
}

TEST(LightsController, MonitoringWithoutAPortRaises) {
    TPxSLController ctl;
    try {
        ctl.SetMonitoring(true);
        ADD_FAILURE() << "nothing raised";
    } catch (const EPxException& e) {
        EXPECT_EQ(e.ErrorCode(), -1005);
    }
}

}  // namespace
}  // namespace pellix
