// Receivers and dispatchers that live on a message loop: window receivers of
// the threaded dispatcher, and the timer-and-notification dispatcher of
// socket ports.
#include <gmock/gmock.h>

#include "comm/error_codes.h"
#include "dispatch_fixture.h"
#include "platform/clock.h"

namespace pellix::test {
namespace {

using ::testing::ElementsAre;

class WindowReceiverTest : public SimPortTest {
protected:
    // Pumps this thread's loop until `cond` holds.
    bool PumpUntil(const std::function<bool()>& cond, int limitMs = 5000) {
        return test::PumpUntil(loop_, cond, limitMs);
    }
    MessageLoop loop_;
    std::vector<std::pair<Message, std::thread::id>> got_;
    MessageTarget window_{loop_, [this](const Message& m) -> LResult {
                              got_.push_back({m, std::this_thread::get_id()});
                              if (m.Msg == TriggerAvailMsg) {
                                  for (WParam i = 0; i < m.wParam; ++i) GetChar(port_);
                              }
                              return 0;
                          }};
};

TEST_F(WindowReceiverTest, RunsOnTheWindowThread) {
    ASSERT_EQ(RegisterTriggerHandler(port_, &window_, nullptr, false), 0);
    SetTriggerLength(port_, 1);
    dev_->Feed("abc");
    ASSERT_TRUE(PumpUntil([&] { return !got_.empty(); }));
    EXPECT_EQ(got_[0].first.Msg, TriggerAvailMsg);
    EXPECT_EQ(got_[0].first.wParam, 3u);
    EXPECT_EQ(PortOfLParam(got_[0].first.lParam), port_);
    EXPECT_EQ(got_[0].second, std::this_thread::get_id());
    EXPECT_TRUE(Eventually([&] { return InBuffUsed(port_) == 0; }));
    EXPECT_TRUE(rec_.Events().empty());   // chain off: older receivers are not reached
    ASSERT_EQ(DeregisterTriggerHandler(port_, &window_, nullptr), 0);
    dev_->Feed("d");
    ASSERT_TRUE(rec_.WaitCount(1));
}

TEST_F(WindowReceiverTest, AWindowThatDoesNotAnswerIsSkipped) {
    ASSERT_EQ(RegisterTriggerHandler(port_, &window_, nullptr, true), 0);
    AddDataTrigger(port_, "x", false);
    dev_->Feed("x");   // nobody pumps the window's loop
    ASSERT_TRUE(rec_.WaitCount(1, 10000));
    EXPECT_EQ(rec_.Events()[0].Msg, TriggerDataMsg);
    loop_.ProcessPending();
    EXPECT_TRUE(got_.empty());   // the stale message is dropped, not run late
}

TEST_F(WindowReceiverTest, DestroyedWindowIsNotTouched) {
    {
        MessageTarget shortLived(loop_, [](const Message&) -> LResult { return 0; });
        ASSERT_EQ(RegisterTriggerHandler(port_, &shortLived, nullptr, true), 0);
    }
    AddDataTrigger(port_, "x", false);
    dev_->Feed("x");
    ASSERT_TRUE(rec_.WaitCount(1));
}

// A close from a thread that is not a receiver of the running delivery
// returns only once the port is freed, so the caller may tear down what the
// receivers use (here: leave the test and destroy the simulated device).
TEST_F(SimPortTest, CloseFromAnotherThreadWaitsForTheDeliveryToEnd) {
    std::atomic<bool> inside{false}, release{false};
    ASSERT_EQ(RegisterTriggerHandler(port_, [&](MessageTarget*, MsgId, WParam, LParam) {
                  inside = true;
                  while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
              }, &inside, true), 0);
    AddDataTrigger(port_, "x", false);
    dev_->Feed("x");
    ASSERT_TRUE(Eventually([&] { return inside.load(); }));
    std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        release = true;
    });
    EXPECT_EQ(ClosePort(port_), 0);
    EXPECT_TRUE(release.load());            // it waited for the receiver
    EXPECT_LT(GetDeviceHandle(port_), 0);   // and the port is gone
    releaser.join();
}

class SocketDispatchTest : public ::testing::Test {
protected:
    void SetUp() override {
        ResetSimDevices();
        InstallSimLayer();
        dev_ = std::make_unique<SimDevice>(SimDeviceNamed("SOCK"));
        int h = OpenSocketPort("SOCK", 1024, 1024);
        ASSERT_GT(h, 0);
        port_ = static_cast<PortHandle>(h);
        SetPortOptions(port_, 0);
        RegisterTriggerHandler(port_, [this](MessageTarget*, MsgId m, WParam w, LParam l) {
            threads_.push_back(std::this_thread::get_id());
            rec_.Handle(port_, m, w, l);
        }, &rec_, true);
    }
    void TearDown() override {
        if (GetDeviceHandle(port_) >= 0) ClosePort(port_);
        InstallDeviceLayer(StubDeviceLayer());
    }
    void Tick() {
        clock_.Advance(kSocketDispatchMs);
        loop_.ProcessPending();
    }
    ManualClock clock_{100000};
    ScopedClock scoped_{clock_};
    MessageLoop loop_;
    std::unique_ptr<SimDevice> dev_;
    PortHandle port_ = 0;
    Recorder rec_;
    std::vector<std::thread::id> threads_;
};

TEST_F(SocketDispatchTest, TimerDispatchesOnTheOpeningThread) {
    EXPECT_EQ(GetDispatcherKind(port_), dkSocket);
    int h = AddDataTrigger(port_, "hi", false);
    dev_->Feed("hi");
    loop_.ProcessPending();
    EXPECT_TRUE(rec_.Events().empty());   // nothing before the timer comes round
    Tick();
    EXPECT_THAT(rec_.Events(), ElementsAre(Data(h, 2, "hi")));
    EXPECT_THAT(threads_, ElementsAre(std::this_thread::get_id()));
}

TEST_F(SocketDispatchTest, NotificationDispatchesAtOnceAndProcessCommunicationsOnlyReads) {
    SetTriggerLength(port_, 1);
    dev_->Feed("ab");
    EXPECT_EQ(ProcessCommunications(port_), 0);
    EXPECT_EQ(InBuffUsed(port_), 2);
    EXPECT_TRUE(rec_.Events().empty());
    MessageTarget* target = DispatchTargetForDevice(GetDeviceHandle(port_));
    ASSERT_NE(target, nullptr);
    target->Post(kSocketNotifyMsg, static_cast<WParam>(GetDeviceHandle(port_)), 0);
    loop_.ProcessPending();
    EXPECT_THAT(rec_.Events(), ElementsAre(Avail(2, "ab")));
}

TEST_F(SocketDispatchTest, CloseFromInsideADelivery) {
    SetTriggerLength(port_, 1);
    rec_.During = [&](const TriggerEvent&) { EXPECT_EQ(ClosePort(port_), 0); };
    dev_->Feed("x");
    Tick();
    ASSERT_EQ(rec_.Events().size(), 1u);
    EXPECT_EQ(GetDeviceHandle(port_), ecBadHandle);
    EXPECT_FALSE(dev_->IsOpen());
    Tick();   // the retired timer target is gone quietly
    EXPECT_EQ(DispatchTargetForDevice(0), nullptr);
}

TEST(SocketDispatch, NeedsAMessageLoop) {
    ResetSimDevices();
    InstallSimLayer();
    SimDeviceNamed("SOCK");
    std::thread t([] { EXPECT_EQ(OpenSocketPort("SOCK", 64, 64), ecInternal); });
    t.join();
    InstallDeviceLayer(StubDeviceLayer());
}

}  // namespace
}  // namespace pellix::test
