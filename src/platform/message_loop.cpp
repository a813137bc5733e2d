#include "platform/message_loop.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <system_error>

#include "platform/clock.h"

namespace pellix {

namespace {

// Whoever blocks in a cross-thread send waits on one of these: its own loop
// (so messages sent to it can still be answered) or a private one.
struct Waiter {
    std::mutex mu;
    std::condition_variable cv;
};

// A sent message moves Pending -> Running -> Answered (or NoTarget) on the
// receiving thread; the sender may move Pending -> Abandoned at its time-out.
// The compare-and-swap on Pending decides which side wins, so a message that
// timed out is never started afterwards.
enum Phase : int { kPending, kRunning, kAbandoned, kAnswered, kNoTarget };

struct SendState {
    std::shared_ptr<Waiter> waiter;
    std::thread::id sender = std::this_thread::get_id();
    std::atomic<int> phase{kPending};
    LResult result = 0;  // guarded by waiter->mu
};

// Moves `s` from `from` to `to` and wakes the sender. Under the sender's mutex,
// so a sender between its check and its wait cannot miss the change.
void Finish(SendState& s, int from, int to, LResult r = 0) {
    std::lock_guard<std::mutex> g(s.waiter->mu);
    int expected = from;
    if (s.phase.compare_exchange_strong(expected, to)) {
        s.result = r;
        s.waiter->cv.notify_all();
    }
}

struct Core;

}  // namespace

struct MessageTarget::Impl {
    std::shared_ptr<Core> core;
    MessageHandler handler;
    bool alive = true;  // guarded by core->mu; cleared on the owning thread
};

namespace {

using TargetPtr = std::shared_ptr<MessageTarget::Impl>;

struct Item {
    TargetPtr target;  // null for the quit message
    Message msg;
    std::shared_ptr<SendState> send;  // null for posted messages
    uint64_t seq = 0;
    bool IsQuit() const { return !target; }
};

struct Timer {
    std::weak_ptr<MessageTarget::Impl> target;
    uint32_t interval = 0;
    uint32_t due = 0;  // clock milliseconds; compared with wrap
};

struct WatchRec {
    int fd;
    short events;
    std::shared_ptr<MessageLoop::FdCallback> cb;
};

bool Reached(uint32_t now, uint32_t due) { return static_cast<int32_t>(now - due) >= 0; }

struct Core : Waiter {
    std::thread::id owner = std::this_thread::get_id();
    int wakeFd = -1;
    bool signalled = false;  // wakeFd holds a count
    bool ended = false;
    uint64_t nextSeq = 0;
    std::deque<Item> queue;
    std::map<std::pair<const MessageTarget::Impl*, uint32_t>, Timer> timers;
    std::map<int, WatchRec> watches;
    int nextWatchId = 1;
    std::function<void()> changed;

    Core() {
        wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (wakeFd < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
    }
    ~Core() { close(wakeFd); }

    // Keeps wakeFd readable exactly while messages are queued, so a foreign
    // driver can watch it level-triggered. Call with mu held.
    void UpdateWakeLocked() {
        bool want = !queue.empty();
        if (want == signalled) return;
        uint64_t v = 1;
        ssize_t n = want ? write(wakeFd, &v, sizeof v) : read(wakeFd, &v, sizeof v);
        (void)n;
        signalled = want;
    }

    void Enqueue(Item item) {
        item.seq = nextSeq++;
        bool sent = item.send != nullptr;
        queue.push_back(std::move(item));
        UpdateWakeLocked();
        if (sent) cv.notify_all();  // a sender blocked on this thread answers it
    }

    void NotifyChanged() {
        std::function<void()> cb;
        {
            std::lock_guard<std::mutex> g(mu);
            cb = changed;
        }
        if (cb) cb();
    }
};

}  // namespace

struct MessageLoop::Impl {
    std::shared_ptr<Core> core;
    MessageLoop* previous = nullptr;
};

namespace {

thread_local MessageLoop* t_current = nullptr;

// Runs one queued message on the owning thread.
// Threads whose sends this thread is answering right now, innermost last.
thread_local std::vector<std::thread::id> t_answering;

void DispatchItem(Core& core, Item& item) {
    if (item.send) {
        int expected = kPending;
        if (!item.send->phase.compare_exchange_strong(expected, kRunning)) return;  // timed out
    }
    bool alive;
    {
        std::lock_guard<std::mutex> g(core.mu);
        alive = item.target->alive;
    }
    if (!alive) {
        if (item.send) Finish(*item.send, kRunning, kNoTarget);
        return;
    }
    if (!item.send) {
        item.target->handler(item.msg);
        return;
    }
    // A throwing handler still releases its sender.
    struct Answer {
        SendState& s;
        LResult r = 0;
        ~Answer() {
            t_answering.pop_back();
            Finish(s, kRunning, kAnswered, r);
        }
    } answer{*item.send};
    t_answering.push_back(item.send->sender);
    answer.r = item.target->handler(item.msg);
}

enum class Took { Nothing, Item, Quit };

// Takes the head of the queue if it was queued before `limit`.
Took TakeNext(Core& core, uint64_t limit, Item& out) {
    std::lock_guard<std::mutex> g(core.mu);
    if (core.queue.empty() || core.queue.front().seq >= limit) return Took::Nothing;
    if (core.queue.front().IsQuit()) return Took::Quit;
    out = std::move(core.queue.front());
    core.queue.pop_front();
    core.UpdateWakeLocked();
    return Took::Item;
}

// Dispatches what was queued before this call; false when it met a quit.
bool DrainQueue(Core& core) {
    uint64_t limit;
    {
        std::lock_guard<std::mutex> g(core.mu);
        limit = core.nextSeq;
    }
    Item item;
    for (;;) {
        switch (TakeNext(core, limit, item)) {
        case Took::Nothing: return true;
        case Took::Quit: return false;
        case Took::Item: DispatchItem(core, item); item = Item{}; break;
        }
    }
}

// Fires due timers, oldest due first; at most one when `oneOnly`. Returns
// whether any fired.
bool FireDueTimers(Core& core, bool oneOnly) {
    uint32_t now = NowMilliseconds();
    std::vector<std::pair<uint32_t, std::pair<const MessageTarget::Impl*, uint32_t>>> due;
    {
        std::lock_guard<std::mutex> g(core.mu);
        for (auto& [key, t] : core.timers)
            if (Reached(now, t.due)) due.push_back({t.due - now, key});  // wrap-safe order key
    }
    std::stable_sort(due.begin(), due.end(), [](auto& a, auto& b) {
        return static_cast<int32_t>(a.first) < static_cast<int32_t>(b.first);
    });
    bool fired = false;
    for (auto& [order, key] : due) {
        (void)order;
        TargetPtr target;
        {
            std::lock_guard<std::mutex> g(core.mu);
            auto it = core.timers.find(key);
            // A handler that ran meanwhile may have killed or restarted it.
            if (it == core.timers.end() || !Reached(now, it->second.due)) continue;
            it->second.due = now + it->second.interval;
            target = it->second.target.lock();
            if (!target || !target->alive) continue;
        }
        target->handler(Message{kTimerMessage, key.second, 0});
        fired = true;
        if (oneOnly) break;
    }
    return fired;
}

// Runs the callbacks of watches that poll() found ready. Each watch is looked
// up again, since an earlier callback may have removed it.
void DispatchFds(Core& core, const std::vector<std::pair<int, short>>& ready, bool oneOnly) {
    for (auto& [id, revents] : ready) {
        std::shared_ptr<MessageLoop::FdCallback> cb;
        int fd;
        {
            std::lock_guard<std::mutex> g(core.mu);
            auto it = core.watches.find(id);
            if (it == core.watches.end()) continue;
            cb = it->second.cb;
            fd = it->second.fd;
        }
        (*cb)(fd, revents);
        if (oneOnly) return;
    }
}

// poll() over the watches (and the wake-up fd when `withWake`); returns the
// ready watches as (watch id, revents).
std::vector<std::pair<int, short>> PollWatches(Core& core, int timeoutMs, bool withWake) {
    std::vector<pollfd> fds;
    std::vector<int> ids;
    {
        std::lock_guard<std::mutex> g(core.mu);
        if (withWake) fds.push_back({core.wakeFd, POLLIN, 0});
        for (auto& [id, w] : core.watches) {
            fds.push_back({w.fd, w.events, 0});
            ids.push_back(id);
        }
    }
    std::vector<std::pair<int, short>> ready;
    if (fds.empty()) return ready;
    int n;
    do n = poll(fds.data(), fds.size(), timeoutMs);
    while (n < 0 && errno == EINTR);
    if (n <= 0) return ready;
    size_t first = withWake ? 1 : 0;
    for (size_t i = first; i < fds.size(); ++i)
        if (fds[i].revents) ready.push_back({ids[i - first], fds[i].revents});
    return ready;
}

// One round of the loop: what was queued, then due timers, then ready fds.
bool DispatchRound(Core& core, const std::vector<std::pair<int, short>>& readyById) {
    if (!DrainQueue(core)) return false;
    FireDueTimers(core, false);
    DispatchFds(core, readyById, false);
    return true;
}

int NextTimeout(Core& core) {
    std::lock_guard<std::mutex> g(core.mu);
    if (!core.queue.empty()) return 0;
    if (core.timers.empty()) return -1;
    uint32_t now = NowMilliseconds();
    int32_t best = INT32_MAX;
    for (auto& [key, t] : core.timers) best = std::min(best, std::max<int32_t>(static_cast<int32_t>(t.due - now), 0));
    return best;
}

bool PostTo(const TargetPtr& t, const Message& m) {
    Core& core = *t->core;
    std::lock_guard<std::mutex> g(core.mu);
    if (core.ended || !t->alive) return false;
    core.Enqueue(Item{t, m, nullptr, 0});
    return true;
}

SendResult SendTo(const TargetPtr& t, const Message& m, uint32_t timeoutMs, LResult* result) {
    Core& core = *t->core;
    if (core.owner == std::this_thread::get_id()) {
        {
            std::lock_guard<std::mutex> g(core.mu);
            if (core.ended || !t->alive) return SendResult::NoTarget;
        }
        LResult r = t->handler(m);
        if (result) *result = r;
        return SendResult::Answered;
    }

    std::shared_ptr<Core> mine;
    if (t_current) mine = t_current->impl().core;
    auto state = std::make_shared<SendState>();
    state->waiter = mine ? std::shared_ptr<Waiter>(mine) : std::make_shared<Waiter>();
    {
        std::lock_guard<std::mutex> g(core.mu);
        if (core.ended || !t->alive) return SendResult::NoTarget;
        core.Enqueue(Item{t, m, state, 0});
    }

    // The limit guards against a hung receiver, so it runs on real time, not
    // on the (possibly manual) clock of the timers.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    Waiter& w = *state->waiter;
    std::unique_lock<std::mutex> lk(w.mu);
    for (;;) {
        int phase = state->phase.load();
        if (phase == kAnswered) {
            if (result) *result = state->result;
            return SendResult::Answered;
        }
        if (phase == kNoTarget) return SendResult::NoTarget;
        if (mine) {
            // Answer messages sent to this thread meanwhile; posted ones wait.
            auto it = std::find_if(mine->queue.begin(), mine->queue.end(), [](const Item& i) { return i.send != nullptr; });
            if (it != mine->queue.end()) {
                Item item = std::move(*it);
                mine->queue.erase(it);
                mine->UpdateWakeLocked();
                lk.unlock();
                DispatchItem(*mine, item);
                lk.lock();
                continue;
            }
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            int expected = kPending;
            if (state->phase.compare_exchange_strong(expected, kAbandoned)) return SendResult::TimedOut;
            if (expected == kRunning) return SendResult::TimedOut;  // its result will be lost
            continue;  // answered or gone just now
        }
        w.cv.wait_until(lk, deadline);
    }
}

}  // namespace

// --- MessageTarget ---

MessageTarget::MessageTarget(MessageLoop& loop, MessageHandler handler)
    : loop_(loop), impl_(std::make_shared<Impl>()) {
    impl_->core = loop.impl().core;
    impl_->handler = std::move(handler);
}

MessageTarget::~MessageTarget() {
    Core& core = *impl_->core;
    std::vector<std::shared_ptr<SendState>> waiting;
    bool hadTimers = false;
    {
        std::lock_guard<std::mutex> g(core.mu);
        impl_->alive = false;
        auto& q = core.queue;
        for (auto it = q.begin(); it != q.end();) {
            if (it->target == impl_) {
                if (it->send) waiting.push_back(it->send);
                it = q.erase(it);
            } else {
                ++it;
            }
        }
        core.UpdateWakeLocked();
        for (auto it = core.timers.begin(); it != core.timers.end();) {
            if (it->first.first == impl_.get()) {
                it = core.timers.erase(it);
                hadTimers = true;
            } else {
                ++it;
            }
        }
    }
    for (auto& s : waiting) Finish(*s, kPending, kNoTarget);
    if (hadTimers) core.NotifyChanged();
}

MessageTargetRef MessageTarget::Ref() const {
    MessageTargetRef r;
    r.impl_ = impl_;
    return r;
}

bool MessageTarget::Post(MsgId msg, WParam w, LParam l) { return PostTo(impl_, Message{msg, w, l}); }

SendResult MessageTarget::Send(MsgId msg, WParam w, LParam l, uint32_t timeoutMs, LResult* result) {
    return SendTo(impl_, Message{msg, w, l}, timeoutMs, result);
}

void MessageTarget::SetTimer(uint32_t id, uint32_t ms) {
    Core& core = *impl_->core;
    {
        std::lock_guard<std::mutex> g(core.mu);
        if (core.ended || !impl_->alive) return;
        uint32_t interval = std::max(ms, kMinTimerMs);
        core.timers[{impl_.get(), id}] = Timer{impl_, interval, NowMilliseconds() + interval};
    }
    core.NotifyChanged();
}

void MessageTarget::KillTimer(uint32_t id) {
    Core& core = *impl_->core;
    {
        std::lock_guard<std::mutex> g(core.mu);
        if (core.timers.erase({impl_.get(), id}) == 0) return;
    }
    core.NotifyChanged();
}

// --- MessageTargetRef ---

bool MessageTargetRef::Post(MsgId msg, WParam w, LParam l) const {
    auto t = impl_.lock();
    return t && PostTo(t, Message{msg, w, l});
}

SendResult MessageTargetRef::Send(MsgId msg, WParam w, LParam l, uint32_t timeoutMs, LResult* result) const {
    auto t = impl_.lock();
    if (!t) return SendResult::NoTarget;
    return SendTo(t, Message{msg, w, l}, timeoutMs, result);
}

bool MessageTargetRef::Alive() const {
    auto t = impl_.lock();
    if (!t) return false;
    std::lock_guard<std::mutex> g(t->core->mu);
    return t->alive && !t->core->ended;
}

// --- MessageLoop ---

MessageLoop::MessageLoop() : impl_(std::make_unique<Impl>()) {
    impl_->core = std::make_shared<Core>();
    impl_->previous = t_current;
    t_current = this;
}

MessageLoop::~MessageLoop() {
    Core& core = *impl_->core;
    std::deque<Item> dropped;
    {
        std::lock_guard<std::mutex> g(core.mu);
        core.ended = true;
        dropped.swap(core.queue);
        core.UpdateWakeLocked();
        core.timers.clear();
        core.watches.clear();
        core.changed = nullptr;
    }
    for (auto& item : dropped)
        if (item.send) Finish(*item.send, kPending, kNoTarget);
    if (t_current == this) t_current = impl_->previous;
}

MessageLoop* MessageLoop::ForCurrentThread() { return t_current; }

bool MessageLoop::IsAnsweringSendFrom(std::thread::id sender) {
    return std::find(t_answering.begin(), t_answering.end(), sender) != t_answering.end();
}

std::thread::id MessageLoop::OwnerThread() const { return impl_->core->owner; }

bool MessageLoop::IsOwnerThread() const { return impl_->core->owner == std::this_thread::get_id(); }

int MessageLoop::Run() {
    Core& core = *impl_->core;
    for (;;) {
        if (WaitAndProcess(-1)) continue;
        std::lock_guard<std::mutex> g(core.mu);
        if (core.queue.empty() || !core.queue.front().IsQuit()) continue;
        int code = static_cast<int>(core.queue.front().msg.wParam);
        core.queue.pop_front();
        core.UpdateWakeLocked();
        return code;
    }
}

void MessageLoop::PostQuit(int exitCode) {
    Core& core = *impl_->core;
    std::lock_guard<std::mutex> g(core.mu);
    if (core.ended) return;
    core.Enqueue(Item{nullptr, Message{kQuitMessage, static_cast<WParam>(exitCode), 0}, nullptr, 0});
}

bool MessageLoop::ProcessPending() {
    Core& core = *impl_->core;
    return DispatchRound(core, PollWatches(core, 0, false));
}

bool MessageLoop::ProcessOne() {
    Core& core = *impl_->core;
    Item item;
    switch (TakeNext(core, UINT64_MAX, item)) {
    case Took::Quit: return false;
    case Took::Item: DispatchItem(core, item); return true;
    case Took::Nothing: break;
    }
    if (FireDueTimers(core, true)) return true;
    DispatchFds(core, PollWatches(core, 0, false), true);
    return true;
}

bool MessageLoop::WaitAndProcess(int timeoutMs) {
    Core& core = *impl_->core;
    int next = NextTimeout(core);
    int wait = (next < 0) ? timeoutMs : (timeoutMs < 0 ? next : std::min(timeoutMs, next));
    return DispatchRound(core, PollWatches(core, wait, true));
}

int MessageLoop::WatchFd(int fd, short events, FdCallback cb) {
    Core& core = *impl_->core;
    int id;
    {
        std::lock_guard<std::mutex> g(core.mu);
        id = core.nextWatchId++;
        core.watches[id] = WatchRec{fd, events, std::make_shared<FdCallback>(std::move(cb))};
    }
    core.NotifyChanged();
    return id;
}

void MessageLoop::UnwatchFd(int watchId) {
    Core& core = *impl_->core;
    {
        std::lock_guard<std::mutex> g(core.mu);
        if (core.watches.erase(watchId) == 0) return;
    }
    core.NotifyChanged();
}

int MessageLoop::WakeFd() const { return impl_->core->wakeFd; }

int MessageLoop::NextTimeoutMs() const { return NextTimeout(*impl_->core); }

std::vector<MessageLoop::Watch> MessageLoop::Watches() const {
    Core& core = *impl_->core;
    std::lock_guard<std::mutex> g(core.mu);
    std::vector<Watch> out;
    for (auto& [id, w] : core.watches) out.push_back(Watch{id, w.fd, w.events});
    return out;
}

void MessageLoop::SetWatchesChanged(std::function<void()> cb) {
    Core& core = *impl_->core;
    std::lock_guard<std::mutex> g(core.mu);
    core.changed = std::move(cb);
}

bool MessageLoop::DispatchReady(const std::vector<std::pair<int, short>>& readyFds) {
    Core& core = *impl_->core;
    std::vector<std::pair<int, short>> byId;
    {
        std::lock_guard<std::mutex> g(core.mu);
        for (auto& [fd, revents] : readyFds)
            for (auto& [id, w] : core.watches) {
                short r = revents & (w.events | POLLERR | POLLHUP | POLLNVAL);
                if (w.fd == fd && r) byId.push_back({id, r});
            }
    }
    return DispatchRound(core, byId);
}

bool ProcessPendingMessages() {
    MessageLoop* loop = MessageLoop::ForCurrentThread();
    return loop ? loop->ProcessPending() : true;
}

}  // namespace pellix
