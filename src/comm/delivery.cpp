// Delivery: reading the device into the input buffer, checking the
// triggers after every input event and delivering what fires to the
// receivers, and the socket dispatcher's dispatch entry.
#include "comm/dispatcher.h"

#include <algorithm>

#include "comm/error_codes.h"
#include "comm/port_record.h"

namespace pellix {

using namespace detail;

namespace {

// Delivers one trigger message to the receivers, newest first.
bool Deliver(PortRecord& p, Lk& lk, MsgId msg, uint16_t wParam, uint16_t value) {
    // A killed or closing port delivers nothing and reports failure, which Delivered turns into
    // Stop so the check loops end.
    if (p.Kill || p.ClosePending) return false;
    const bool availData = msg == TriggerAvailMsg || msg == TriggerDataMsg;
    // While InDispatch is set, DispatchPort neither runs the trigger checks nor shuts the port
    // down.
    p.InDispatch = true;
    p.DeliveringThread = std::this_thread::get_id();
    // For avail and data events, MaxGetCount and ImmediateTaken start at zero, so the tail advance
    // after the walk counts only bytes taken during this delivery.
    if (availData) {
        p.InAvailDispatch = true;
        p.MaxGetCount = 0;
        p.ImmediateTaken = 0;
    }
    // Cleared for every delivery: a flag left from an earlier allocation must
    // not cut a later timer or status walk short.
    p.Reallocated.fill(0);
    // The port handle goes in the high 16 bits and the value in the low 16; handle 3 with value 12
    // gives 0x0003000C.
    const LParam lParam = static_cast<LParam>((uint32_t(p.Handle) << 16) | value);
    bool result = true;
    bool anyDeleted = false;
    // Receivers are visited in list order. GetCount is reset for each one, so MaxGetCount ends as
    // the most bytes any single receiver took, not the sum.
    for (auto it = p.Handlers.begin(); it != p.Handlers.end();) {
        p.GetCount = 0;
        HandlerNode& node = *it;
        const bool deleted = node.Deleted;
        if (!deleted) {
            // Window, kind and procedure are copied while the lock is held, and the call then uses
            // these copies.
            MessageTargetRef window = node.WindowRef;
            const ReceiverKind kind = node.Kind;
            TriggerProc proc = node.Proc;
            // The function object is used only for a procedure receiver that has no plain
            // procedure pointer.
            TriggerFunction fn = kind == ReceiverKind::Procedure && !proc ? node.Fn : TriggerFunction();
            // The lock is released around the call, so the receiver's own calls into this port can
            // take it.
            lk.unlock();
            if (kind == ReceiverKind::Window) {
                // The send is bounded by kWindowSendTimeoutMs.
                window.Send(msg, wParam, lParam, kWindowSendTimeoutMs);
            } else if (proc) {
                proc(nullptr, msg, wParam, lParam);
            } else if (fn) {
                fn(nullptr, msg, wParam, lParam);
            }
            lk.lock();
        }
        // A close requested during a receiver's call ends the walk, and the delivery reports
        // failure.
        if (p.ClosePending) {
            result = false;
            break;
        }
        p.MaxGetCount = std::max(p.MaxGetCount, p.GetCount);
        // For every message except avail, wParam is a trigger handle. If the Reallocated flag for
        // that handle gets set during the walk, no further receivers see the event.
        if (msg != TriggerAvailMsg && wParam <= kMaxTriggerHandles + 1 && p.Reallocated[wParam]) break;
        // A deleted receiver passes the event on as if it were already unlinked.
        if (!node.Chain && !node.Deleted) break;
        ++it;
    }
    // Deleted nodes are removed only after the walk, once no iterator into the list is held.
    for (auto& n : p.Handlers) anyDeleted |= n.Deleted;
    if (anyDeleted) p.Handlers.remove_if([](const HandlerNode& n) { return n.Deleted; });
    // The tail moves by the most any one receiver took, capped at the bytes in the buffer. If
    // receivers took 5 and 8 of 20 bytes, Tail advances by 8.
    if (p.InAvailDispatch) {
        p.InAvailDispatch = false;
        uint32_t advance = std::min<uint32_t>(p.MaxGetCount, BufUsed(p));
        p.Tail += advance;
        // An avail delivery fails unless the advance plus the immediately taken bytes equals the
        // announced count. With wParam 20 and only 8 taken, the result is false.
        if (msg == TriggerAvailMsg && advance + p.ImmediateTaken != wParam) result = false;
    }
    p.InDispatch = false;
    p.GetCount = 0;
    return result;
}

StepResult Delivered(bool ok) { return ok ? StepResult::Dispatched : StepResult::Stop; }

bool DeliverAvail(PortRecord& p, Lk& lk, uint32_t count) {
    // The avail event is logged before it is delivered, with the count truncated to 16 bits.
    AddDispatchEntryLocked(p, dlTrigger, dsAvail, static_cast<uint16_t>(count), nullptr, 0);
    return Deliver(p, lk, TriggerAvailMsg, static_cast<uint16_t>(count), 0);
}

}  // namespace

namespace detail {

// Nothing is read while the buffer is full.
void ReadPass(PortRecord& p) {
    if (BufUsed(p) >= kDispatchBufferSize) return;
    RefreshLineStatus(p);
    // The line status is refreshed first, and there is no read when the device reports no queued
    // input.
    if (p.Status.InQue < 1) return;
    // Bytes taken before the scan saw them may be overwritten now.
    if (p.LastChecked < p.Tail) p.LastChecked = p.Tail;
    const uint32_t free = kDispatchBufferSize - BufUsed(p);
    const uint32_t wanted = std::min<uint32_t>(p.Status.InQue, free);
    // The circular buffer is filled in at most two reads. If idx is 10 bytes before the end and 30
    // bytes are queued, pass 0 reads 10 bytes and pass 1 reads from index 0.
    for (int pass = 0; pass < 2; ++pass) {
        const uint32_t idx = static_cast<uint32_t>(p.Head & kBufMask);
        const uint32_t room = kDispatchBufferSize - BufUsed(p);
        // Each read is limited to the free space that lies contiguously from idx to the buffer's
        // end.
        const uint32_t run = std::min<uint32_t>(room, kDispatchBufferSize - idx);
        if (run == 0) break;
        int n = p.Ops.Read(p.Device, p.Buf.data() + idx, static_cast<int>(run));
        // A failing read counts as zero bytes.
        if (n < 0) {
            n = 0;
            p.Ops.GetEventMask(p.Device, -1);
        }
        // Clamping keeps Head from moving past the space that was offered to the read.
        if (n > static_cast<int>(run)) n = static_cast<int>(run);
        if (p.LogEnabled)
            AddDispatchEntryLocked(p, dlDispatch, dsReadCom, static_cast<uint16_t>(n), p.Buf.data() + idx,
                                   static_cast<uint16_t>(n));
        // Head only grows. Positions are masked with kBufMask only when the buffer is indexed.
        p.Head += static_cast<uint32_t>(n);
        if (!(pass == 0 && wanted > run && static_cast<uint32_t>(n) == run)) break;
    }
}

// The first active, expired timer is disarmed before delivery, so it fires once. Only one timer is
// delivered per call.
StepResult CheckTimerTriggers(PortRecord& p, Lk& lk) {
    for (auto& t : p.T.Timers) {
        if (!t.InUse || !t.Active || !TimerExpired(t.Timer)) continue;
        t.Active = false;
        TriggerHandle h = t.Handle;
        AddDispatchEntryLocked(p, dlTrigger, dsTimer, h, nullptr, 0);
        return Delivered(Deliver(p, lk, TriggerTimerMsg, h, 0));
    }
    return StepResult::None;
}

// Each status trigger is disarmed and marked in StatusFired when it fires, so it cannot fire again
// until ClearFiredFlags runs.
StepResult CheckStatusTriggers(PortRecord& p, Lk& lk) {
    int used = -1;
    for (int i = 0; i < kMaxStatusTriggers; ++i) {
        StatusTriggerRec& s = p.T.Status[i];
        if (s.Type == 0 || !s.Armed || p.StatusFired[i]) continue;
        bool holds = false;
        uint16_t value = 0;
        // The output queue count is read lazily, at most once per call, and only for the
        // buffer-level types.
        if ((s.Type == stOutBuffFree || s.Type == stOutBuffUsed) && used < 0) used = static_cast<int>(OutQueued(p));
        switch (s.Type) {
        case stModem:
            // The trigger holds when any line selected by the high byte differs from the low byte.
            // Param 0x8000 with modem byte 0x80 gives (0x00^0x80)&0x80, which is nonzero, so it
            // holds.
            holds = (((s.Param & 0xFF) ^ p.ModemStatusByte) & (s.Param >> 8)) != 0;
            break;
        case stLine:
            holds = (s.Param & p.LineErrorWord) != 0;
            break;
        case stOutBuffFree: {
            // Free space is OutSize minus the queued bytes, never below zero.
            int free = std::max(0, int(p.OutSize) - used);
            holds = free >= s.Param;
            value = static_cast<uint16_t>(free);
            break;
        }
        case stOutBuffUsed:
            holds = used <= s.Param;
            value = static_cast<uint16_t>(used);
            break;
        case stOutSent:
            // OutputWritten is consumed here, so one write fires the trigger once.
            holds = p.OutputWritten;
            if (holds) p.OutputWritten = false;
            break;
        }
        if (!holds) continue;
        s.Armed = false;
        p.StatusFired[i] = true;
        p.AnyStatusFired = true;
        TriggerHandle h = s.Handle;
        AddDispatchEntryLocked(p, dlTrigger, dsStatus, h, nullptr, 0);
        return Delivered(Deliver(p, lk, TriggerStatusMsg, h, value));
    }
    return StepResult::None;
}

StepResult CheckDataTriggers(PortRecord& p, Lk& lk) {
    for (;;) {
        if (!p.MatchPending) {
            std::array<int, kMaxDataTriggers> active;
            int nActive = 0;
            for (int i = 0; i < kMaxDataTriggers; ++i)
                if (p.T.Data[i].Length) active[nActive++] = i;
            if (nActive == 0) {
                // With no data triggers, every buffered byte counts as already checked.
                p.LastChecked = p.Head;
            } else {
                while (p.LastChecked < p.Head) {
                    const uint8_t c = p.Buf[p.LastChecked & kBufMask];
                    uint16_t longest = 0;
                    for (int a = 0; a < nActive; ++a) {
                        DataTriggerRec& d = p.T.Data[active[a]];
                        // MatchedPending sticks once set. longest becomes the greatest length
                        // among the triggers that have matched.
                        if (d.MatchedPending || MatchDataByte(d, c)) {
                            d.MatchedPending = true;
                            longest = std::max(longest, d.Length);
                        }
                    }
                    // The scan stops at the first byte that completes any match. That byte's
                    // position and the longest length are recorded.
                    if (longest) {
                        p.MatchPending = true;
                        p.MatchPos = p.LastChecked;
                        p.MatchLen = longest;
                        ++p.LastChecked;
                        break;
                    }
                    ++p.LastChecked;
                }
            }
            if (!p.MatchPending) {
                const uint32_t used = BufUsed(p);
                // Without a match, an avail event goes out when TriggerLength is nonzero, bytes
                // have arrived since the last avail event, and at least TriggerLength bytes are
                // buffered.
                if (p.T.TriggerLength && p.AvailPos != p.Head && used >= p.T.TriggerLength) {
                    p.AvailPos = p.Head;
                    return Delivered(DeliverAvail(p, lk, used));
                }
                return StepResult::None;
            }
        }
        // Unread bytes in front of the matched string go out as an avail event first.
        if (p.T.TriggerLength && p.AvailPos != p.MatchPos) {
            // MatchPos is the last byte of the match. With Tail 100, MatchPos 109 and MatchLen 4,
            // before = 109-100+1-4 = 6, covering bytes 100 to 105.
            const int64_t before = int64_t(p.MatchPos) - int64_t(p.Tail) + 1 - p.MatchLen;
            if (before >= p.T.TriggerLength) {
                // AvailPos equal to MatchPos makes the next loop round skip this avail event and
                // deliver the data events.
                p.AvailPos = p.MatchPos;
                return Delivered(DeliverAvail(p, lk, static_cast<uint32_t>(before)));
            }
        }
        p.MatchPending = false;
        bool any = false;
        // Every trigger still marked as matched gets its own data event carrying its length. A
        // failed delivery stops the whole check.
        for (int i = 0; i < kMaxDataTriggers; ++i) {
            DataTriggerRec& d = p.T.Data[i];
            if (!d.Length || !d.MatchedPending) continue;
            d.MatchedPending = false;
            any = true;
            TriggerHandle h = d.Handle;
            AddDispatchEntryLocked(p, dlTrigger, dsData, h, nullptr, 0);
            if (!Deliver(p, lk, TriggerDataMsg, h, d.Length)) return StepResult::Stop;
        }
        if (any) return StepResult::Dispatched;
        // Every matched trigger was removed meanwhile: go on scanning.
    }
}

// The check runs repeatedly until it dispatches nothing or the port is closing or killed.
void RepeatChecks(PortRecord& p, Lk& lk, StepResult (*check)(PortRecord&, Lk&)) {
    while (!p.ClosePending && !p.Kill) {
        if (check(p, lk) != StepResult::Dispatched) break;
    }
}

// Resetting StatusFired lets status triggers fire again on a later pass. This is skipped when none
// fired.
void ClearFiredFlags(PortRecord& p) {
    if (!p.AnyStatusFired) return;
    p.StatusFired.fill(false);
    p.AnyStatusFired = false;
}

}  // namespace detail

// ---------------------------------------------------------------- dispatching

int ProcessCommunications(PortHandle h) {
    PortPtr p = FindPort(h);
    if (!p) return ecBadHandle;
    // Only socket ports are pumped here. Other kinds return 0 without doing anything.
    if (p->Kind != dkSocket) return 0;
    // In read-only mode, input is read into the buffer but no triggers are checked.
    DispatchPort(h, true);
    return 0;
}

void DispatchPort(PortHandle h, bool readOnly) {
    PortPtr p = FindPort(h);
    // Threaded ports have their own dispatch thread; a second one would race it.
    if (!p || p->Kind != dkSocket) return;
    // Per port: a receiver of one port may pump the dispatch of another.
    if (p->ReentryFlag.exchange(true)) return;
    struct Clear {
        PortRecord& r;
        ~Clear() { r.ReentryFlag = false; }
    } clear{*p};
    Lk lk(p->Lock);
    if (p->ClosePending || p->Closing) return;
    RefreshLineStatus(*p);
    if (p->Status.InQue > 0) ReadPass(*p);
    // A socket has no modem events: DCD (the peer is there) is looked at on
    // every pass, so modem-status triggers see a connection end.
    if ((MergeModemLines(*p) ^ p->ModemStatusByte) & 0xF0) RefreshModemDeltas(*p);
    // Each round tries timers, then status, then data, starting again from timers after any
    // dispatch. The rounds end when nothing is dispatched or a close is pending.
    if (!readOnly && !p->InDispatch) {
        p->AnyStatusFired = false;
        while (!p->ClosePending) {
            StepResult r = CheckTimerTriggers(*p, lk);
            if (r == StepResult::None) r = CheckStatusTriggers(*p, lk);
            if (r == StepResult::None) r = CheckDataTriggers(*p, lk);
            if (r != StepResult::Dispatched) break;
        }
        ClearFiredFlags(*p);
    } else if (p->LogEnabled) {
        AddDispatchEntryLocked(*p, dlError, dsNone, 0, nullptr, 0);
    }
    // A close requested during the pass is carried out here, after the lock is released, and only
    // when no delivery is in progress.
    if (p->ClosePending && !p->InDispatch) {
        lk.unlock();
        ShutdownPort(p, false);
    }
}

}  // namespace pellix
