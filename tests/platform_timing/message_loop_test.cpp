// The message loop: posting, cross-thread sends with a limit, timers in
// virtual time, fd watches and quit.
#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/clock.h"
#include "platform/message_loop.h"

namespace pellix {
namespace {

using namespace std::chrono_literals;

// Limit for sends that are expected to be answered: long, so a loaded machine
// never turns a pass into a time-out.
constexpr uint32_t kGenerous = 20000;

// A thread running its own loop with one target, until Stop().
class LoopThread {
public:
    // The thread builds its own loop and target, publishes them through the promise, then runs the
    // loop. The constructor waits on the future, so loop_ and ref_ are set before it returns.
    explicit LoopThread(MessageHandler handler) {
        std::promise<std::pair<MessageLoop*, MessageTargetRef>> ready;
        auto f = ready.get_future();
        thread_ = std::thread([this, &ready, handler = std::move(handler)]() mutable {
            MessageLoop loop;
            MessageTarget target(loop, std::move(handler));
            // Published before Run, so the caller can send as soon as the constructor returns.
            ready.set_value({&loop, target.Ref()});
            // Run returns the code given to PostQuit, 3 from Stop.
            exitCode_ = loop.Run();
        });
        std::tie(loop_, ref_) = f.get();
    }
    ~LoopThread() { Stop(); }
    // After the first join the thread is no longer joinable, so a later Stop, such as the
    // destructor's, does nothing.
    void Stop() {
        if (!thread_.joinable()) return;
        loop_->PostQuit(3);
        thread_.join();
    }
    const MessageTargetRef& Ref() const { return ref_; }
    // Stays -1 until the loop has ended.
    int ExitCode() const { return exitCode_; }

private:
    std::thread thread_;
    MessageLoop* loop_ = nullptr;
    MessageTargetRef ref_;
    int exitCode_ = -1;
};

TEST(Send, FromAnotherThreadIsAnsweredOnTheOwningThread) {
    std::thread::id ranOn;
    LoopThread owner([&](const Message& m) {
        ranOn = std::this_thread::get_id();
        // With wParam 20 and lParam 2 the reply is 20 * 2 + 2 = 42.
        return static_cast<LResult>(m.wParam * 2 + m.lParam);
    });
    LResult r = 0;
    EXPECT_EQ(owner.Ref().Send(kUserMessage, 20, 2, kGenerous, &r), SendResult::Answered);
    EXPECT_EQ(r, 42);
    owner.Stop();
    EXPECT_EQ(owner.ExitCode(), 3);
    // The handler ran on the loop's thread, not on the sender's.
    EXPECT_NE(ranOn, std::this_thread::get_id());
    // The loop has ended: nothing is delivered any more.
    EXPECT_FALSE(owner.Ref().Post(kUserMessage));
    // A send to the ended loop reports NoTarget instead of waiting out the limit.
    EXPECT_EQ(owner.Ref().Send(kUserMessage, 0, 0, kGenerous), SendResult::NoTarget);
}

TEST(Send, OnTheOwningThreadCallsTheHandlerDirectly) {
    MessageLoop loop;
    std::vector<MsgId> seen;
    MessageTarget target(loop, [&](const Message& m) {
        seen.push_back(m.Msg);
        return LResult{5};
    });
    target.Post(kUserMessage + 1);
    LResult r = 0;
    // Called on the loop's own thread, the handler runs inside Send itself.
    EXPECT_EQ(target.Send(kUserMessage + 2, 0, 0, 0, &r), SendResult::Answered);
    EXPECT_EQ(r, 5);
    // Ran at once, ahead of the message still queued.
    EXPECT_EQ(seen, (std::vector<MsgId>{kUserMessage + 2}));
    // Only now does the earlier post reach the handler.
    loop.ProcessPending();
    EXPECT_EQ(seen, (std::vector<MsgId>{kUserMessage + 2, kUserMessage + 1}));
}

TEST(Send, TimedOutMessageIsDroppedNeverRunLate) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::vector<WParam> ran;
    LoopThread owner([&](const Message& m) {
        // The posted message 1 blocks the handler until release, so the send with its 50 ms limit
        // cannot be answered.
        if (m.Msg == kUserMessage) released.wait();  // the receiver is busy
        ran.push_back(m.wParam);
        return LResult{0};
    });
    owner.Ref().Post(kUserMessage, 1);

    auto t0 = std::chrono::steady_clock::now();
    // Send gives up only after the full 50 ms have passed.
    EXPECT_EQ(owner.Ref().Send(kUserMessage + 1, 2, 0, 50), SendResult::TimedOut);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 50ms);

    release.set_value();
    // Queued behind the timed-out one, so once answered the receiver has
    // passed the dropped message.
    EXPECT_EQ(owner.Ref().Send(kUserMessage + 1, 3, 0, kGenerous), SendResult::Answered);
    owner.Stop();
    // 2 never ran: the timed-out send was removed, not delivered once the receiver was free.
    EXPECT_EQ(ran, (std::vector<WParam>{1, 3}));
}

TEST(Send, TargetOrLoopGoneWhileTheSenderWaits) {
    // One pass destroys only the target. The other destroys the loop first and then the target.
    for (bool destroyLoop : {false, true}) {
        SCOPED_TRACE(destroyLoop ? "loop destroyed" : "target destroyed");
        std::atomic<int> ran{0};
        std::promise<MessageTargetRef> refPromise;
        std::thread owner([&] {
            auto loop = std::make_unique<MessageLoop>();
            auto target = std::make_unique<MessageTarget>(*loop, [&](const Message&) { return LResult{++ran}; });
            refPromise.set_value(target->Ref());
            while (loop->NextTimeoutMs() != 0) std::this_thread::sleep_for(1ms);  // the send is queued
            // Nothing ever processes this loop, so the sender is woken only by the destruction
            // below.
            if (destroyLoop) loop.reset();  // target outlives its loop
            target.reset();
        });
        MessageTargetRef ref = refPromise.get_future().get();
        // The sender gets NoTarget instead of waiting out kGenerous, and the handler never ran.
        EXPECT_EQ(ref.Send(kUserMessage, 0, 0, kGenerous), SendResult::NoTarget);
        owner.join();
        EXPECT_EQ(ran.load(), 0);
        // The ref outlives its target and reports it gone.
        EXPECT_FALSE(ref.Alive());
    }
}

TEST(Send, TwoThreadsSendingToEachOtherDoNotDeadlock) {
    MessageLoop loop;  // this thread's loop answers while it waits
    std::thread::id mine = std::this_thread::get_id();
    std::thread::id ranOn;
    MessageTarget here(loop, [&](const Message& m) {
        ranOn = std::this_thread::get_id();
        return static_cast<LResult>(m.wParam + 1);
    });
    MessageTargetRef hereRef = here.Ref();
    LoopThread other([&](const Message& m) {
        LResult inner = 0;
        // Sends back to the main thread while that thread is itself blocked in a send to this one.
        // The chain completes only because a waiting sender answers sent messages.
        SendResult res = hereRef.Send(kUserMessage, m.wParam * 10, 0, kGenerous, &inner);
        return res == SendResult::Answered ? inner : LResult{-1};
    });
    // Posted messages wait: only sent ones are answered during a send.
    int posted = 0;
    MessageTarget postedTo(loop, [&](const Message&) { return LResult{++posted}; });
    postedTo.Post(kUserMessage);

    LResult r = 0;
    EXPECT_EQ(other.Ref().Send(kUserMessage, 4, 0, kGenerous, &r), SendResult::Answered);
    // 4 * 10 = 40 went back to here, which returned 41, and other passed that on.
    EXPECT_EQ(r, 41);
    EXPECT_EQ(ranOn, mine);
    // The posted message was held back during the send and runs only on the next ProcessPending.
    EXPECT_EQ(posted, 0);
    loop.ProcessPending();
    EXPECT_EQ(posted, 1);
}

TEST(MessageLoop, PostedAndSentMessagesRunInOrder) {
    MessageLoop loop;
    std::vector<WParam> order;
    std::unique_ptr<MessageTarget> target;
    target = std::make_unique<MessageTarget>(loop, [&](const Message& m) {
        order.push_back(m.wParam);
        // Posted from inside the handler, so 99 lands behind whatever is already queued.
        if (m.wParam == 2) target->Post(kUserMessage, 99);  // goes behind, next round
        return LResult{0};
    });
    std::atomic<bool> sent{false};
    std::thread other([&] {
        MessageTargetRef ref = target->Ref();
        ref.Post(kUserMessage, 1);
        ref.Post(kUserMessage, 2);
        ref.Send(kUserMessage, 3, 0, kGenerous);
        ref.Post(kUserMessage, 4);
        sent = true;
    });
    while (!sent) loop.WaitAndProcess(10);
    other.join();
    // Whatever WaitAndProcess already took, 99 was queued after 3 and before
    // or after 4 depending on timing; the sender's own order holds.
    std::vector<WParam> fromSender;
    loop.ProcessPending();
    // A second round catches 99 if it was queued while the first round ran.
    loop.ProcessPending();
    for (WParam w : order)
        if (w != 99) fromSender.push_back(w);
    EXPECT_EQ(fromSender, (std::vector<WParam>{1, 2, 3, 4}));
    EXPECT_EQ(std::count(order.begin(), order.end(), WParam{99}), 1);

    // ProcessPending runs only what was queued when it started.
    order.clear();
    target->Post(kUserMessage, 2);
    // This round runs 2, which posts 99; 99 arrived after the round began, so it waits for the
    // next.
    loop.ProcessPending();
    EXPECT_EQ(order, (std::vector<WParam>{2}));
    loop.ProcessPending();
    EXPECT_EQ(order, (std::vector<WParam>{2, 99}));
}

TEST(MessageLoop, QuitStopsProcessingUntilRunTakesIt) {
    MessageLoop loop;
    std::vector<WParam> ran;
    MessageTarget target(loop, [&](const Message& m) {
        ran.push_back(m.wParam);
        return LResult{0};
    });
    target.Post(kUserMessage, 1);
    // The quit sits between two messages: 1 runs and processing stops there, leaving 2 queued.
    loop.PostQuit(9);
    target.Post(kUserMessage, 2);
    EXPECT_FALSE(loop.ProcessPending());
    // The free function works on the current thread's loop, so it too reports the pending quit.
    EXPECT_FALSE(ProcessPendingMessages());
    EXPECT_FALSE(loop.ProcessOne());
    EXPECT_FALSE(loop.WaitAndProcess(-1));  // returns at once, not blocking
    EXPECT_EQ(ran, (std::vector<WParam>{1}));
    // Run takes the quit and returns its code 9; afterwards processing resumes and 2 runs.
    EXPECT_EQ(loop.Run(), 9);
    EXPECT_TRUE(loop.ProcessPending());
    EXPECT_EQ(ran, (std::vector<WParam>{1, 2}));
}

TEST(MessageLoop, ProcessPendingMessagesWithoutALoop) {
    std::thread([] {
        EXPECT_EQ(MessageLoop::ForCurrentThread(), nullptr);
        // With no loop on this thread nothing can stop processing, so the result is true.
        EXPECT_TRUE(ProcessPendingMessages());
    }).join();
}

TEST(MessageTarget, DestroyedWithMessagesPendingDropsThem) {
    MessageLoop loop;
    int ran = 0;
    auto doomed = std::make_unique<MessageTarget>(loop, [&](const Message&) { return LResult{++ran}; });
    MessageTargetRef ref = doomed->Ref();
    doomed->Post(kUserMessage);
    // doomed has both a queued post and a pending timer when it is destroyed.
    doomed->SetTimer(1, 10);
    // A handler may destroy its own target.
    std::unique_ptr<MessageTarget> self;
    self = std::make_unique<MessageTarget>(loop, [&](const Message&) {
        // The handler releases the owner of its own target while running; the second post to it
        // must then be dropped.
        self.reset();
        return LResult{0};
    });
    self->Post(kUserMessage);
    self->Post(kUserMessage);
    doomed.reset();
    EXPECT_FALSE(ref.Alive());
    EXPECT_FALSE(ref.Post(kUserMessage));
    EXPECT_EQ(ref.Send(kUserMessage, 0, 0, 0), SendResult::NoTarget);
    EXPECT_EQ(loop.NextTimeoutMs(), 0);  // self's messages
    EXPECT_TRUE(loop.ProcessPending());
    EXPECT_EQ(self, nullptr);
    // Neither doomed's post nor its timer ever reached the handler.
    EXPECT_EQ(ran, 0);
    EXPECT_EQ(loop.NextTimeoutMs(), -1);  // no timer left, nothing queued
}

TEST(Timers, FireInVirtualTimeAcrossTheClockWrap) {
    // Start just before the 32-bit millisecond counter wraps.
    ManualClock clock(0xFFFFFFFFu - 120);
    // Makes the loop read the manual clock, so time moves only with Advance.
    ScopedClock scoped(clock);
    MessageLoop loop;
    int changes = 0;
    // Counts changes to what an outside driver must wait on; the two SetTimer calls make 2.
    loop.SetWatchesChanged([&] { ++changes; });
    uint32_t elapsed = 0;
    std::vector<std::pair<uint32_t, WParam>> fired;
    MessageTarget target(loop, [&](const Message& m) {
        EXPECT_EQ(m.Msg, kTimerMessage);
        fired.push_back({elapsed, m.wParam});
        return LResult{0};
    });
    target.SetTimer(1, 100);
    target.SetTimer(2, 250);
    EXPECT_EQ(loop.NextTimeoutMs(), 100);
    EXPECT_EQ(changes, 2);
    // Steps of 50 ms with processing after each, so a timer fires at the first step at or after
    // its due time.
    auto advanceTo = [&](uint32_t t) {
        while (elapsed < t) {
            elapsed += 50;
            clock.Advance(50);
            EXPECT_TRUE(loop.ProcessPending());
        }
    };
    advanceTo(150);
    // Timer 1 fired at 100; restarting at 150 makes it due at 250.
    target.SetTimer(1, 100);  // restarts: next at 250, not 200
    advanceTo(500);
    using F = std::vector<std::pair<uint32_t, WParam>>;
    // The counter wraps at 121 ms elapsed, so every firing from 150 on lies past the wrap and
    // still keeps its spacing.
    EXPECT_EQ(fired, (F{{100, 1}, {250, 1}, {250, 2}, {350, 1}, {450, 1}, {500, 2}}));

    // A timer that fell behind fires once, then keeps its period from now.
    fired.clear();
    target.KillTimer(2);
    elapsed += 1000;
    clock.Advance(1000);
    // 1000 ms late, timer 1 fires once, not ten times.
    loop.ProcessPending();
    EXPECT_EQ(fired, (F{{1500, 1}}));
    EXPECT_EQ(loop.NextTimeoutMs(), 100);

    // Killed: never again; a zero period is raised to the minimum.
    target.KillTimer(1);
    target.SetTimer(3, 0);
    EXPECT_EQ(loop.NextTimeoutMs(), static_cast<int>(kMinTimerMs));
    target.KillTimer(3);
    EXPECT_EQ(loop.NextTimeoutMs(), -1);
    clock.Advance(10000);
    fired.clear();
    loop.ProcessPending();
    EXPECT_TRUE(fired.empty());
    // Seven changes: two sets, the restart, two kills, then setting and killing timer 3. Firings
    // do not count.
    EXPECT_EQ(changes, 7);
}

class Pipe {
public:
    Pipe() { EXPECT_EQ(pipe(fds_), 0); }
    // The pipe owns both ends and closes them on destruction.
    ~Pipe() { close(fds_[0]); close(fds_[1]); }
    int ReadEnd() const { return fds_[0]; }
    void Write(const std::string& s) { EXPECT_EQ(write(fds_[1], s.data(), s.size()), ssize_t(s.size())); }

private:
    int fds_[2];
};

TEST(FdWatch, PipeDataWakesTheLoopAndRunsTheCallback) {
    MessageLoop loop;
    Pipe p;
    std::string got;
    int changes = 0;
    loop.SetWatchesChanged([&] { ++changes; });
    // Called with the fd and the reported poll events; it appends whatever one read returns.
    int id = loop.WatchFd(p.ReadEnd(), POLLIN, [&](int fd, short revents) {
        EXPECT_TRUE(revents & POLLIN);
        char buf[64];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0) got.append(buf, n);
    });
    ASSERT_EQ(loop.Watches().size(), 1u);
    EXPECT_EQ(loop.Watches()[0].fd, p.ReadEnd());
    // Adding the watch counts as one change.
    EXPECT_EQ(changes, 1);

    std::thread writer([&] { p.Write("hello"); });
    while (got.size() < 5) EXPECT_TRUE(loop.WaitAndProcess(5000));
    writer.join();
    EXPECT_EQ(got, "hello");

    // A foreign driver reports readiness by fd.
    p.Write("!");
    // Takes fd and event pairs from an outside poller and runs the matching callbacks without
    // polling itself.
    EXPECT_TRUE(loop.DispatchReady({{p.ReadEnd(), POLLIN}}));
    EXPECT_EQ(got, "hello!");

    loop.UnwatchFd(id);
    EXPECT_EQ(changes, 2);
    EXPECT_TRUE(loop.Watches().empty());
    p.Write("x");
    loop.ProcessPending();
    // Once unwatched, data in the pipe no longer reaches the callback.
    EXPECT_EQ(got, "hello!");
}

TEST(ForeignDriver, WakeFdIsReadableExactlyWhileMessagesWait) {
    MessageLoop loop;
    int ran = 0;
    MessageTarget target(loop, [&](const Message&) { return LResult{++ran}; });
    auto readable = [&] {
        // A zero timeout checks readiness without blocking.
        pollfd p{loop.WakeFd(), POLLIN, 0};
        return poll(&p, 1, 0) == 1;
    };
    EXPECT_FALSE(readable());
    EXPECT_EQ(loop.NextTimeoutMs(), -1);
    // Posting from another thread makes the wake fd readable and NextTimeoutMs 0.
    std::thread([&] { target.Post(kUserMessage); target.Post(kUserMessage); }).join();
    EXPECT_TRUE(readable());
    EXPECT_EQ(loop.NextTimeoutMs(), 0);
    // Dispatching runs both messages and drains the wake fd.
    EXPECT_TRUE(loop.DispatchReady());
    EXPECT_EQ(ran, 2);
    EXPECT_FALSE(readable());
    loop.PostQuit();
    // A pending quit also keeps the wake fd readable, and DispatchReady then reports false.
    EXPECT_TRUE(readable());
    EXPECT_FALSE(loop.DispatchReady());
}

}  // namespace
}  // namespace pellix
