// Message targets, timers and fd watches owned by one thread: the stand-in for
// hidden windows, SendMessageTimeout, PostMessage and SetTimer.
//
// A MessageLoop belongs to the thread that created it. Targets are created on
// that thread and their handler always runs there. The loop's state (queue,
// timers, watches) is independent of who drives it: the standalone driver
// (Run/ProcessPending, poll() with an eventfd wake-up) or the GUI's driver,
// which watches WakeFd() and the fd watches with its own notifiers, arms a
// timer for NextTimeoutMs(), and calls DispatchReady().
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

namespace pellix {

using MsgId = uint32_t;
using WParam = uintptr_t;
using LParam = intptr_t;
using LResult = intptr_t;

// Well-known message numbers.
constexpr MsgId kQuitMessage = 0x0012;   // ends Run()
constexpr MsgId kTimerMessage = 0x0113;  // wParam = timer id
constexpr MsgId kUserMessage = 0x0400;

// Shortest timer period; smaller values would only spin the loop.
constexpr uint32_t kMinTimerMs = 10;

struct Message {
    MsgId Msg = 0;
    WParam wParam = 0;
    LParam lParam = 0;
};

class MessageLoop;

using MessageHandler = std::function<LResult(const Message&)>;

enum class SendResult {
    Answered,     // the handler ran and returned a result
    TimedOut,     // not answered within the limit: a message still queued is
                  // dropped and never runs; one whose handler had already begun
                  // finishes, but its result is lost
    NoTarget,     // the target is gone (or its loop ended)
};

class MessageTargetRef;

// A receiver of messages (the stand-in for a hidden window). Create and destroy
// it on its loop's thread. Destroying it drops its pending messages and timers;
// senders still waiting on it get NoTarget.
class MessageTarget {
public:
    MessageTarget(MessageLoop& loop, MessageHandler handler);
    ~MessageTarget();
    MessageTarget(const MessageTarget&) = delete;
    MessageTarget& operator=(const MessageTarget&) = delete;

    MessageLoop& Loop() const { return loop_; }
    MessageTargetRef Ref() const;

    // Queues a message for the owning thread; false when the loop has ended.
    bool Post(MsgId msg, WParam w = 0, LParam l = 0);

    // On the owning thread: calls the handler at once. From any other thread:
    // queues the message and blocks until the handler returned or timeoutMs
    // passed. A message that timed out before its turn is dropped, never run
    // late. While blocked, the sender's own loop (if it has one) keeps answering
    // messages sent to it, so two threads sending to each other do not deadlock.
    SendResult Send(MsgId msg, WParam w, LParam l, uint32_t timeoutMs, LResult* result = nullptr);

    // Timers belong to the owning thread: set and kill them there.
    // Periodic timer: every `ms` milliseconds of the current clock the handler
    // gets kTimerMessage with wParam = id. Setting an existing id restarts it.
    // Intervals below kMinTimerMs are raised to it; a timer that fell behind
    // fires once, not once per missed period.
    void SetTimer(uint32_t id, uint32_t ms);
    void KillTimer(uint32_t id);

    struct Impl;
private:
    MessageLoop& loop_;
    std::shared_ptr<Impl> impl_;
};

// A weak handle on a target, for holders that may outlive it (trigger receiver
// lists, other threads): once the target is destroyed, Post returns false and
// Send returns NoTarget instead of touching freed memory.
class MessageTargetRef {
public:
    MessageTargetRef() = default;
    bool Post(MsgId msg, WParam w = 0, LParam l = 0) const;
    SendResult Send(MsgId msg, WParam w, LParam l, uint32_t timeoutMs, LResult* result = nullptr) const;
    bool Alive() const;
    bool operator==(const MessageTargetRef& o) const { return !impl_.owner_before(o.impl_) && !o.impl_.owner_before(impl_); }

private:
    friend class MessageTarget;
    std::weak_ptr<MessageTarget::Impl> impl_;
};

class MessageLoop {
public:
    MessageLoop();   // owned by the calling thread
    ~MessageLoop();
    MessageLoop(const MessageLoop&) = delete;
    MessageLoop& operator=(const MessageLoop&) = delete;

    // The loop of the calling thread, or nullptr.
    static MessageLoop* ForCurrentThread();
    // True while the calling thread runs a handler for a message that `sender`
    // sent and is still blocked on (directly or further out).
    static bool IsAnsweringSendFrom(std::thread::id sender);

    std::thread::id OwnerThread() const;
    bool IsOwnerThread() const;

    // Standalone driver: runs until a quit message; returns its exit code.
    int Run();
    // Queues a quit message (any thread).
    void PostQuit(int exitCode = 0);
    // Dispatches everything already queued, due timers and ready fds, without
    // blocking. Returns false when a quit message was seen (it is re-queued).
    bool ProcessPending();
    // Dispatches at most one queued message (or due timer). Returns false when
    // it was the quit message, which is then re-queued.
    bool ProcessOne();
    // Blocks up to timeoutMs (-1 = no limit) for something to do, then
    // dispatches it like ProcessPending.
    bool WaitAndProcess(int timeoutMs);

    // fd watches: `events` as for poll(); the callback runs on the owning thread,
    // which is also the one to add and remove them.
    using FdCallback = std::function<void(int fd, short revents)>;
    int WatchFd(int fd, short events, FdCallback cb);   // returns a watch id
    void UnwatchFd(int watchId);

    // --- for a foreign driver (the GUI) ---
    int WakeFd() const;                 // readable when queued work is waiting
    int NextTimeoutMs() const;          // -1 when no timer is armed
    struct Watch { int id; int fd; short events; };
    std::vector<Watch> Watches() const;
    // Called whenever the set of watches or a timer changes, so the driver can
    // re-read Watches() and NextTimeoutMs().
    void SetWatchesChanged(std::function<void()> cb);
    // Dispatches queued messages, due timers, and the given ready fds. Returns
    // false when a quit message is at the head of the queue (it stays there).
    bool DispatchReady(const std::vector<std::pair<int, short>>& readyFds = {});

    struct Impl;
    Impl& impl() { return *impl_; }
private:
    std::unique_ptr<Impl> impl_;
};

// Spec's "process pending messages" for waiting loops: ProcessPending on the
// calling thread's loop, if it has one.
bool ProcessPendingMessages();

}  // namespace pellix
