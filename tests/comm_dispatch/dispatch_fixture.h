// Shared fixture: a port on the simulated device layer with a receiver that
// records every trigger message and can act inside the delivery.
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "comm/dispatcher.h"
#include "comm/sim_layer.h"
#include "support/wait.h"

namespace pellix::test {

struct TriggerEvent {
    MsgId Msg;
    uint16_t W;
    uint16_t Value;
    std::string Taken;   // bytes the receiver took with GetChar during the event
    bool operator==(const TriggerEvent& o) const { return Msg == o.Msg && W == o.W && Value == o.Value && Taken == o.Taken; }
};

inline std::ostream& operator<<(std::ostream& os, const TriggerEvent& e) {
    return os << "{0x" << std::hex << e.Msg << std::dec << ", " << e.W << ", " << e.Value << ", \"" << e.Taken << "\"}";
}

inline TriggerEvent Avail(uint16_t n, std::string taken = "") { return {TriggerAvailMsg, n, 0, std::move(taken)}; }
inline TriggerEvent Data(uint16_t h, uint16_t len, std::string taken = "") { return {TriggerDataMsg, h, len, std::move(taken)}; }


class Recorder {
public:
    // What to take inside an event: bytes to GetChar (-1 = all announced/matched).
    std::function<int(const TriggerEvent&)> TakeCount = [](const TriggerEvent& e) {
        return e.Msg == TriggerAvailMsg ? e.W : (e.Msg == TriggerDataMsg ? e.Value : 0);
    };
    std::function<void(const TriggerEvent&)> During;   // extra action inside the event

    void Handle(PortHandle port, MsgId msg, WParam w, LParam l) {
        TriggerEvent e{msg, static_cast<uint16_t>(w), ValueOfLParam(l), {}};
        EXPECT_EQ(PortOfLParam(l), port);
        int n = TakeCount ? TakeCount(e) : 0;
        for (int i = 0; i < n; ++i) {
            int c = GetChar(port);
            if (c < 0) break;
            e.Taken += static_cast<char>(c);
        }
        if (During) During(e);
        std::lock_guard<std::mutex> lk(m_);
        events_.push_back(e);
        cv_.notify_all();
    }
    std::vector<TriggerEvent> Events() {
        std::lock_guard<std::mutex> lk(m_);
        return events_;
    }
    void Clear() {
        std::lock_guard<std::mutex> lk(m_);
        events_.clear();
    }
    bool WaitCount(size_t n, int limitMs = 5000) {
        std::unique_lock<std::mutex> lk(m_);
        return cv_.wait_for(lk, std::chrono::milliseconds(limitMs), [&] { return events_.size() >= n; });
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<TriggerEvent> events_;
};

class SimPortTest : public ::testing::Test {
protected:
    void SetUp() override {
        ResetSimDevices();
        InstallSimLayer();
        dev_ = std::make_unique<SimDevice>(SimDeviceNamed("SIM1"));
        port_ = Open("SIM1");
        ASSERT_GT(port_, 0);
        ASSERT_EQ(SetPortOptions(port_, 0), 0);   // deferred GetChar, as the port component sets it
        ASSERT_EQ(RegisterTriggerHandler(
                      port_, [this](MessageTarget*, MsgId m, WParam w, LParam l) { rec_.Handle(port_, m, w, l); },
                      &rec_, true),
                  0);
    }
    void TearDown() override {
        if (port_ > 0 && GetDeviceHandle(port_) >= 0) ClosePort(port_);
        InstallDeviceLayer(StubDeviceLayer());
    }
    static PortHandle Open(const std::string& name, uint16_t in = 4096, uint16_t out = 4096) {
        int h = OpenPort(name, dkThreaded, 19200, 0, 8, 1, in, out);
        return h > 0 ? static_cast<PortHandle>(h) : 0;
    }
    // Feeds bytes and waits until the dispatcher has read them.
    void Feed(const std::string& bytes) {
        dev_->Feed(bytes);
        ASSERT_TRUE(Eventually([&] { return dev_->PendingInput() == 0; }));
    }
    // Lets the dispatcher of `h` (the fixture's port by default) finish what
    // it is doing before a check that no event came: three more rounds of
    // its loop, the last ones idle rounds with their status and timer checks.
    void Settle(PortHandle h = 0) {
        const PortHandle port = h ? h : port_;
        const uint32_t start = DispatchRounds(port);
        ASSERT_TRUE(Eventually([&] { return DispatchRounds(port) - start >= kSettleRounds; }));
    }
    static constexpr uint32_t kSettleRounds = 3;

    std::unique_ptr<SimDevice> dev_;
    PortHandle port_ = 0;
    Recorder rec_;
};

}  // namespace pellix::test
