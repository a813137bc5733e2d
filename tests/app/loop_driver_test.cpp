// The platform message loop driven by Qt's event loop: posts, sends from other
// threads, timers and fd watches all run on the GUI thread.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "platform/message_loop.h"
#include "qt_env.h"

namespace pellix {
namespace {

using test::WaitFor;

// Send from a worker must block until the handler has run on the GUI thread and returned twice
// wParam, 42 for 21. This test body is that GUI thread, so the handler can run only while it waits
// inside WaitFor.
TEST(QtLoopDriver, SendsFromAnotherThreadAreAnsweredOnTheGuiThread) {
    MessageLoop* loop = MessageLoop::ForCurrentThread();
    ASSERT_NE(loop, nullptr);
    const auto gui = std::this_thread::get_id();
    std::atomic<bool> onGui{false};
    MessageTarget target(*loop, [&](const Message& m) -> LResult {
        onGui = std::this_thread::get_id() == gui;
        return static_cast<LResult>(m.wParam * 2);
    });
    std::atomic<int> result{-1};
    std::atomic<bool> answered{false};
    std::thread sender([&] {
        LResult r = 0;
        answered = target.Send(kUserMessage, 21, 0, 1000, &r) == SendResult::Answered;
        result = static_cast<int>(r);
    });
    EXPECT_TRUE(WaitFor([&] { return result.load() != -1; }));
    sender.join();
    EXPECT_TRUE(answered);
    EXPECT_EQ(result, 42);
    EXPECT_TRUE(onGui);
}

// Timer 7 fires every 20 ms and must tick at least three times. Then the pipe's read end is
// watched for POLLIN, and the four bytes written to the other end must reach the callback.
TEST(QtLoopDriver, TimersAndFdWatchesFire) {
    MessageLoop* loop = MessageLoop::ForCurrentThread();
    int ticks = 0;
    MessageTarget target(*loop, [&](const Message& m) -> LResult {
        if (m.Msg == kTimerMessage) ++ticks;
        return 0;
    });
    target.SetTimer(7, 20);
    EXPECT_TRUE(WaitFor([&] { return ticks >= 3; }));
    target.KillTimer(7);

    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::string got;
    const int id = loop->WatchFd(fds[0], POLLIN, [&](int fd, short) {
        char buf[16];
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0) got.append(buf, static_cast<size_t>(n));
    });
    ASSERT_EQ(write(fds[1], "ping", 4), 4);
    EXPECT_TRUE(WaitFor([&] { return got == "ping"; }));
    // The watch is dropped before the descriptors are closed, so the loop no longer holds them.
    loop->UnwatchFd(id);
    close(fds[0]);
    close(fds[1]);
}

}  // namespace
}  // namespace pellix
