// The threaded dispatcher of serial-type ports: a device-event thread, a
// dispatch thread that reads and evaluates triggers, and an output thread that
// drains the output ring. Every wait is interruptible, so a stop is bounded.
#include <chrono>

#include "comm/error_codes.h"
#include "comm/port_record.h"

namespace pellix::detail {

namespace {

constexpr int kReadyWaitMs = 3000;
constexpr int kStopWaitMs = 200;
constexpr int kIdleMs = 50;

void CommEventThread(PortPtr p) {
    uint32_t mask = kSerialEventMask;
    if (p->Ops.SetEventMask(p->Device, mask) < 0) {
        mask = kSerialEventMaskNoTe;
        p->Ops.SetEventMask(p->Device, mask);
    }
    {
        Lk lk(p->Lock);
        p->EventMask = mask;
    }
    p->ThreadReady.Set();
    while (!p->Kill) {
        uint32_t word = 0;
        if (p->Ops.WaitEvent(p->Device, word) < 0) break;
        if (p->Kill) break;
        if (word == 0) continue;
        {
            Lk lk(p->Lock);
            if (word & evRingTe) p->RingSeen = true;
            p->EventWord = word;
        }
        p->EventReady.Set();
        p->EventDone.Wait();
    }
    p->EventThreadEnded.Set();
}

// Status, timer and pending data checks, run when no event came for a while
// and at least every 50 ms while events keep coming (so a time-out still fires
// on a line that never goes quiet).
void IdleChecks(PortRecord& p, Lk& lk) {
    if (p.ClosePending || p.InDispatch || p.Kill) return;
    // Bytes can be left in the device while the buffer was full; nothing
    // would read them before the next arrival otherwise.
    ReadPass(p);
    if (p.MatchPending || p.LastChecked < p.Head) RepeatChecks(p, lk, CheckDataTriggers);
    p.AnyStatusFired = false;
    while (!p.ClosePending && !p.Kill) {
        StepResult r = CheckStatusTriggers(p, lk);
        if (r == StepResult::None) r = CheckTimerTriggers(p, lk);
        if (r != StepResult::Dispatched) break;
    }
    ClearFiredFlags(p);
}

void StatusLoop(PortRecord& p, Lk& lk) {
    if (p.InDispatch) return;
    p.AnyStatusFired = false;
    RepeatChecks(p, lk, CheckStatusTriggers);
    ClearFiredFlags(p);
}

void DispatchThread(PortPtr p) {
    using Clock = std::chrono::steady_clock;
    p->ThreadReady.Set();
    auto lastIdle = Clock::now();
    for (;;) {
        if (p->Kill) break;
        {
            Lk lk(p->Lock);
            if (p->ClosePending && !p->InDispatch) {
                lk.unlock();
                ShutdownPort(p, true);
                p->DispatchEnded.Set();
                return;
            }
        }
        const bool got = p->EventReady.Wait(kIdleMs);
        if (p->Kill) break;
        Lk lk(p->Lock);
        if (got) {
            const uint32_t word = p->EventWord;
            if (word & (evCts | evDsr | evRlsd | evRing | evRingTe)) {
                RefreshModemDeltas(*p);
                StatusLoop(*p, lk);
            }
            if (word > 63) {
                RefreshLineStatus(*p);
                StatusLoop(*p, lk);
            }
            if (word & evRxChar) {
                ReadPass(*p);
                if (!p->InDispatch) RepeatChecks(*p, lk, CheckDataTriggers);
                // While data keeps coming, read again at once instead of a
                // round trip through the event thread per buffer; the idle
                // round still runs every 50 ms.
                while (!p->Kill && !p->ClosePending && !p->InDispatch && p->Head - p->Tail < kDispatchBufferSize &&
                       Clock::now() - lastIdle < std::chrono::milliseconds(kIdleMs)) {
                    const uint64_t head = p->Head;
                    ReadPass(*p);
                    if (p->Head == head) break;
                    RepeatChecks(*p, lk, CheckDataTriggers);
                }
            }
            lk.unlock();
            p->EventDone.Set();
            lk.lock();
        }
        const auto now = Clock::now();
        if (!got || now - lastIdle >= std::chrono::milliseconds(kIdleMs)) {
            lastIdle = now;
            IdleChecks(*p, lk);
        }
        ++p->Rounds;
    }
    p->DispatchEnded.Set();
}

// An armed output-level trigger is checked as the ring drains, not only in the
// 50 ms idle round, so a sender waiting for room goes on at once.
void OutputLevelChecks(PortRecord& p, Lk& lk) {
    if (p.ClosePending || p.InDispatch || p.Kill) return;
    bool armed = false;
    for (const auto& s : p.T.Status) armed |= s.Armed && (s.Type == stOutBuffFree || s.Type == stOutBuffUsed);
    if (armed) StatusLoop(p, lk);
}

// true when a flush asked the thread to let go (acknowledged here).
bool TakeFlush(PortRecord& p) {
    std::unique_lock<std::mutex> ol(p.OutMutex);
    if (!p.OutFlush) return false;
    p.OutFlush = false;
    ol.unlock();
    p.FlushAck.Set();
    return true;
}

void WriteLoop(PortRecord& p) {
    for (;;) {
        if (p.Kill || TakeFlush(p)) return;
        std::pair<const uint8_t*, size_t> chunk;
        {
            Lk lk(p.Lock);
            if (p.Out.Empty()) return;
            chunk = p.Out.ReadSpan();
        }
        // The chunk is ours: writers only fill the free part, and a flush
        // waits for us to let go before it resets the ring.
        int n = p.Ops.WriteOut(p.Device, chunk.first, static_cast<int>(chunk.second));
        if (n > 0) {
            Lk lk(p.Lock);
            p.Out.Drop(static_cast<size_t>(n));
            OutputLevelChecks(p, lk);
            continue;
        }
        // Cannot write now (flow control, full driver queue, or an error such
        // as a vanished device): wait, never spin. A time-out just retries.
        p.Ops.WaitWritable(p.Device, static_cast<int>(p.WriteTimeout));
    }
}

void OutputThread(PortPtr p) {
    p->ThreadReady.Set();
    for (;;) {
        {
            std::unique_lock<std::mutex> ol(p->OutMutex);
            p->OutCv.wait(ol, [&] { return p->OutKick || p->OutFlush || p->Kill; });
            if (p->Kill) break;
            p->OutKick = false;
        }
        if (TakeFlush(*p)) continue;
        WriteLoop(*p);
    }
    p->OutputEnded.Set();
}

void JoinOrLeave(PortRecord& p, std::thread& t, SyncEvent& ended) {
    if (!t.joinable()) return;
    if (ended.Wait(kStopWaitMs)) {
        t.join();
    } else {
        // Every wait of the threads is woken by the kill flag, so the thread
        // ends shortly; it holds its own reference to the record.
        t.detach();
        p.ThreadsDetached = true;
    }
}

}  // namespace

void KickOutput(PortRecord& p) {
    {
        std::lock_guard<std::mutex> ol(p.OutMutex);
        p.OutKick = true;
    }
    p.OutCv.notify_all();
}

int StartThreadedDispatcher(const PortPtr& p) {
    if (p->Kind == dkThreaded) return dkThreaded;
    p->Kill = false;
    try {
        p->EventThread = std::thread(CommEventThread, p);
        p->ThreadReady.Wait(kReadyWaitMs);
        p->DispatchThr = std::thread(DispatchThread, p);
        p->ThreadReady.Wait(kReadyWaitMs);
        p->OutputThr = std::thread(OutputThread, p);
        p->ThreadReady.Wait(kReadyWaitMs);
    } catch (const std::system_error&) {
        StopThreadedDispatcher(p, false);
        return ecOutOfMemory;
    }
    Lk lk(p->Lock);
    p->OutputThreadRunning = true;
    p->Kind = dkThreaded;
    return dkThreaded;
}

void StopThreadedDispatcher(const PortPtr& p, bool fromDispatchThread) {
    {
        Lk lk(p->Lock);
        p->Kill = true;
        p->OutputThreadRunning = false;
    }
    KickOutput(*p);
    p->Ops.WakeWriter(p->Device);
    JoinOrLeave(*p, p->OutputThr, p->OutputEnded);
    p->Ops.SetEventMask(p->Device, 0);
    p->EventDone.Set();
    JoinOrLeave(*p, p->EventThread, p->EventThreadEnded);
    if (fromDispatchThread || (p->DispatchThr.joinable() && p->DispatchThr.get_id() == std::this_thread::get_id())) {
        p->DispatchThr.detach();
    } else {
        p->EventReady.Set();
        JoinOrLeave(*p, p->DispatchThr, p->DispatchEnded);
    }
    Lk lk(p->Lock);
    p->Kind = dkNone;
}

}  // namespace pellix::detail

namespace pellix {

uint32_t DispatchRounds(PortHandle h) {
    detail::PortPtr p = detail::FindPort(h);
    return p ? p->Rounds.load() : 0;
}

int OutputRingFlush(int device) {
    using namespace detail;
    PortPtr p = FindPortByDevice(device);
    if (!p) return ecNotOpen;
    std::lock_guard<std::mutex> one(p->FlushMutex);
    bool running;
    {
        Lk lk(p->Lock);
        running = p->OutputThreadRunning && p->OutputThr.get_id() != std::this_thread::get_id();
    }
    if (running) {
        {
            std::lock_guard<std::mutex> ol(p->OutMutex);
            p->OutFlush = true;
        }
        p->OutCv.notify_all();
        p->Ops.WakeWriter(p->Device);
        // Bounded only by the output thread noticing: its writes never block
        // and its waits are woken above.
        while (!p->FlushAck.Wait(kStopWaitMs)) {
            if (p->Kill) break;
        }
    }
    Lk lk(p->Lock);
    p->Out.Clear();
    return 0;
}

}  // namespace pellix
