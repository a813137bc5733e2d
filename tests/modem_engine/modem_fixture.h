// A modem component on a simulated serial port, with the modem's answers fed
// by the test, its waits recorded instead of slept, and time virtual.
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "comm/com_port.h"
#include "comm/exceptions.h"
#include "comm/sim_layer.h"
#include "modem/modem.h"
#include "platform/clock.h"
#include "platform/message_loop.h"

namespace pellix::test {

// Opens `port` on the simulated COM1 (created fresh).
inline std::unique_ptr<SimDevice> OpenSimPort(TPxCustomComPort& port) {
    ResetSimDevices();
    auto sim = std::make_unique<SimDevice>(SimDeviceNamed("COM1"));
    port.SetDeviceLayer(dlOther);
    port.SetActivateLayerHook([] { return &SimDeviceLayer(); });
    port.SetComNumber(1);
    port.SetAutoOpen(false);
    port.SetOpen(true);
    return sim;
}

// Each call must raise an EPxException with its code.
struct MisuseCase {
    const char* What;
    std::function<void()> Call;
    int Code;
};
inline void ExpectCodes(const std::vector<MisuseCase>& cases) {
    for (const MisuseCase& c : cases) {
        try {
            c.Call();
            ADD_FAILURE() << c.What << ": nothing raised";
        } catch (const EPxException& e) {
            EXPECT_EQ(e.ErrorCode(), c.Code) << c.What;
        }
    }
}

struct ModemEventRec {
    TModemStatus What;
    int32_t Data;
    bool operator==(const ModemEventRec& o) const { return What == o.What && Data == o.Data; }
};

class ModemFixture : public ::testing::Test {
protected:
    static constexpr uint32_t kTickMs = 55;

    void SetUp() override {
        sim = OpenSimPort(port);
        modem.SetComPort(&port);
        modem.SetDelayHook([this](int32_t ticks, bool yield) {
            delays.emplace_back(ticks, yield);
            if (onDelay) onDelay(ticks);
        });
        modem.OnModemEvent = [this](TPxCustomModem&, TModemStatus s, int32_t d) { events.push_back({s, d}); };
    }
    void TearDown() override {
        modem.StopModem();
        port.SetOpen(false);
        ResetSimDevices();
    }

    // Runs the loop until `cond`, moving virtual time on by `stepMs` per
    // round; false when `rounds` rounds pass first.
    bool PumpUntil(const std::function<bool()>& cond, uint32_t stepMs = 0, int rounds = 200) {
        for (int i = 0; i < rounds; ++i) {
            loop.WaitAndProcess(10);
            if (cond()) return true;
            clock.Advance(stepMs);
        }
        return cond();
    }
    bool Saw(TModemStatus s) const {
        for (const auto& e : events)
            if (e.What == s) return true;
        return false;
    }
    bool WaitFor(TModemStatus s, uint32_t stepMs = 0, int rounds = 200) {
        return PumpUntil([&] { return Saw(s); }, stepMs, rounds);
    }
    // The events without the dial and answer countdowns.
    std::vector<TModemStatus> Kinds() const {
        std::vector<TModemStatus> k;
        for (const auto& e : events)
            if (e.What != msgDialCount && e.What != msgAnswerCount) k.push_back(e.What);
        return k;
    }
    // Waits until the port has sent `text` (and takes it).
    bool Sent(const std::string& text) {
        std::string got;
        bool ok = PumpUntil([&] {
            got += sim->TakeOutput();
            return got.find(text) != std::string::npos;
        });
        if (!ok) ADD_FAILURE() << "sent so far: " << got;
        return ok;
    }

    ManualClock clock{1000000};
    ScopedClock scoped{clock};
    MessageLoop loop;
    std::unique_ptr<SimDevice> sim;
    TPxComPort port;
    TPxModem modem;
    std::vector<ModemEventRec> events;
    std::vector<std::pair<int32_t, bool>> delays;
    std::function<void(int32_t)> onDelay;
};

}  // namespace pellix::test
