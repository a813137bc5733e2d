// Port table, buffers, line state, triggers and their delivery. The threads of
// the serial dispatcher live in dispatch_threads.cpp, the socket dispatcher in
// socket_dispatch.cpp, tracing and the dispatch log in trace_log.cpp.
#include "comm/dispatcher.h"

#include <algorithm>
#include <chrono>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "comm/error_codes.h"
#include "comm/port_record.h"
#include "platform/clock.h"
#include "platform/string_table.h"

namespace pellix {

using namespace detail;

namespace {

// Head, Tail and the scan positions grow without wrapping and are reduced to a Buf index through
// this mask, which requires kDispatchBufferSize to be a power of two.
constexpr uint64_t kBufMask = kDispatchBufferSize - 1;

// One entry of the port table, indexed by port handle; handles run from 1 to kMaxPorts, so entry 0
// is never used.
struct Slot {
    PortPtr Rec;
    int16_t InUse = 0;   // 0 free, -1 reserved while opening, 1 in use
};

// Guards both InUse and Rec of every slot; ReserveSlot, ReleaseSlot, FindPort and FindPortByDevice
// all take it.
std::mutex g_tableMutex;
std::array<Slot, kMaxPorts + 1> g_table;

// Takes the lowest free handle, marks it reserved (-1) and stores the record. FindPort already
// finds a reserved slot because it only tests InUse != 0. When all kMaxPorts slots are taken it
// returns ecNoHandles.
int ReserveSlot(const PortPtr& rec) {
    std::lock_guard<std::mutex> lk(g_tableMutex);
    for (int h = 1; h <= kMaxPorts; ++h) {
        if (g_table[h].InUse == 0) {
            g_table[h].InUse = -1;
            g_table[h].Rec = rec;
            return h;
        }
    }
    return ecNoHandles;
}

// Frees the slot only while it still holds this very record, so a release for a record that no
// longer owns the slot does nothing.
void ReleaseSlot(PortHandle h, const PortRecord* rec) {
    std::lock_guard<std::mutex> lk(g_tableMutex);
    if (g_table[h].Rec.get() == rec) {
        g_table[h].Rec.reset();
        g_table[h].InUse = 0;
    }
}

// The difference of the two counters is the number of buffered bytes; ReadPass keeps it at or
// below kDispatchBufferSize.
uint32_t BufUsed(const PortRecord& p) { return static_cast<uint32_t>(p.Head - p.Tail); }

// GetCount only counts inside an avail/data delivery.
uint32_t PendingTaken(const PortRecord& p) { return p.InAvailDispatch ? p.GetCount : 0; }

bool ApplyState(PortRecord& p, LineSettings img) {
    // Handshaking on a line we hold low would raise it behind our back.
    if (!p.Dtr) img.Flags &= ~lfDtrControlHandshake;
    if (!p.Rts) img.Flags &= ~lfRtsControlHandshake;
    if (p.Ops.SetState(p.Device, img) < 0) return false;
    p.Line = img;
    return true;
}

// Starts from the cached p.Line, and the reassignment means a GetState that fails after partly
// writing img still yields the last applied settings.
LineSettings CurrentState(PortRecord& p) {
    LineSettings img = p.Line;
    if (p.Ops.GetState(p.Device, img) < 0) img = p.Line;
    return img;
}

// The caller holds the port lock. A baud of 0, a parity outside 0..4, and the kKeep markers each
// leave that field as read from the device. Stop bits are clamped to 1..2 and mapped to the image
// code: 1 gives 0, and 2 gives 2, or 1 (one and a half) with 5 data bits. For example, stopBits 3
// with ByteSize 8 clamps to 2 and stores 2.
int SetLineLocked(PortRecord& p, uint32_t baud, int parity, int dataBits, int stopBits) {
    LineSettings img = CurrentState(p);
    if (baud != 0) img.BaudRate = baud;
    if (parity >= 0 && parity <= 4) img.Parity = static_cast<uint8_t>(parity);
    if (dataBits != kKeepDataBits) img.ByteSize = static_cast<uint8_t>(dataBits);
    if (stopBits != kKeepStopBits) {
        int s = stopBits <= 0 ? 1 : (stopBits > 2 ? 2 : stopBits);
        img.StopBits = s == 1 ? 0 : (img.ByteSize == 5 ? 1 : 2);
    }
    return ApplyState(p, img) ? 0 : ecNotSupported;
}

// The current lines with the delta nibble kept and updated; only the ring's
// trailing edge counts as a ring delta.
uint8_t MergeModemLines(PortRecord& p) {
    // A negative result reads as every line low.
    int lines = p.Ops.ModemLines(p.Device);
    uint8_t now = lines < 0 ? 0 : static_cast<uint8_t>(lines & 0xF0);
    uint8_t old = p.ModemStatusByte;
    // The changed CTS, DSR and DCD line bits move down into the delta nibble. For example, old
    // 0x30 and now 0x10 means DSR changed, and 0x20 >> 4 gives delta 0x02.
    uint8_t delta = static_cast<uint8_t>(((old ^ now) & (msCts | msDsr | msDcd)) >> 4);
    if ((old & msRing) && !(now & msRing)) delta |= msTrailingRing;
    // Earlier deltas are ORed in, so they build up until GetModemStatus clears them through its
    // mask.
    return static_cast<uint8_t>((old & 0x0F) | delta | now);
}

// Trigger handles are the array index plus 2, so the first one given out is 2 and no value below 2
// ever comes from here.
int FreeHandle(PortRecord& p) {
    for (int i = 0; i < kMaxTriggerHandles; ++i)
        if (p.T.Handles[i].Kind == TriggerKind::Free) return i + 2;
    return ecNoMoreTriggers;
}

// The slot is stored 1-based, so 0 means none. Flagging the handle as reallocated lets a running
// delivery for an older trigger with the same number stop its receiver walk (see Deliver).
TriggerHandle AllocHandle(PortRecord& p, int handle, TriggerKind kind, uint16_t slot) {
    p.T.Handles[handle - 2] = {kind, slot};
    p.Reallocated[handle] = 1;
    return static_cast<TriggerHandle>(handle);
}

// Slot (0-based) of a trigger handle of the given kind, or -1.
int SlotOf(const PortRecord& p, TriggerHandle t, TriggerKind kind) {
    // Rejects handles outside 2..kMaxTriggerHandles+1, and also handles whose record is of another
    // kind or has no slot.
    if (t < 2 || t > kMaxTriggerHandles + 1) return -1;
    const TriggerHandleRec& e = p.T.Handles[t - 2];
    if (e.Kind != kind || e.Slot < 1) return -1;
    return e.Slot - 1;
}

}  // namespace

// Counters[j] is how many pattern bytes one candidate match has consumed. Each byte extends a
// counter, restarts it at 1 on the pattern's first byte, or drops it to 0. For example, with
// pattern "ab" and nothing partial, byte 'a' sets Counters[0] to 1 and leaves Partial true; the
// next byte 'b' finds Data[1] at v == n-1, so it resets all counters and returns true.
bool detail::MatchDataByte(DataTriggerRec& d, uint8_t c) {
    if (d.IgnoreCase) c = static_cast<uint8_t>(std::toupper(c));
    // Nothing in progress and not the first byte: the walk below would
    // leave every counter at 0.
    if (!d.Partial && c != d.Data[0]) return false;
    const int n = d.Length;
    auto& k = d.Counters;
    bool process = true;
    bool started = false;
    bool partial = false;
    // After a counter has been started at 1 on this byte, later counters are walked only if they
    // are nonzero, so at most one fresh candidate begins per byte.
    for (int j = 0; j < n; ++j) {
        if (process) {
            uint16_t v = k[j];
            if (d.Data[v] == c) {
                // v == n-1 means this byte completes the pattern.
                if (v == n - 1) {
                    k.fill(0);
                    d.Partial = false;
                    return true;
                }
                k[j] = static_cast<uint16_t>(v + 1);
            } else if (d.Data[0] == c) {
                k[j] = 1;
                started = true;
            } else {
                k[j] = 0;
            }
        }
        if (k[j] == 1) started = true;
        partial |= k[j] != 0;   // counters skipped by the walk are all 0
        if (j == n - 1) break;
        process = started ? k[j + 1] != 0 : (k[j + 1] != 0 || c == d.Data[0]);
    }
    d.Partial = partial;
    return false;
}

namespace {

// Clears every partial and pending match so that no earlier byte can count toward a match after a
// flush or a trigger change.
void ResetDataMatches(PortRecord& p) {
    for (auto& d : p.T.Data) {
        d.Counters.fill(0);
        d.Partial = false;
        d.MatchedPending = false;
    }
    p.MatchPending = false;
}

// DeviceOpen is cleared first, so a second call from ShutdownPort or the destructor does nothing.
// An adopted device is only detached, because the port never opened it.
void CloseDevice(PortRecord& p) {
    if (!p.DeviceOpen) return;
    p.DeviceOpen = false;
    if (p.Adopted) p.Ops.AttachHandle(p.Device, false);
    else p.Ops.Close(p.Device);
}

// Delivers one trigger message to the receivers, newest first.
bool Deliver(PortRecord& p, Lk& lk, MsgId msg, uint16_t wParam, uint16_t value) {
    // Delivers nothing and returns false once a kill or close is pending.
    if (p.Kill || p.ClosePending) return false;
    const bool availData = msg == TriggerAvailMsg || msg == TriggerDataMsg;
    // While InDispatch is set, DeregisterWhere only flags nodes as Deleted and ClosePort defers
    // the shutdown to this delivery.
    p.InDispatch = true;
    p.DeliveringThread = std::this_thread::get_id();
    // For avail and data messages, a receiver's deferred reads only raise GetCount. The largest
    // count over all receivers advances Tail at the end, so every chained receiver sees the same
    // bytes.
    if (availData) {
        p.InAvailDispatch = true;
        p.MaxGetCount = 0;
        p.ImmediateTaken = 0;
    }
    // Cleared for every delivery: a flag left from an earlier allocation must
    // not cut a later timer or status walk short.
    p.Reallocated.fill(0);
    // The port handle goes in the high word and value in the low word; for example, port 3 with
    // value 10 gives 0x0003000A.
    const LParam lParam = static_cast<LParam>((uint32_t(p.Handle) << 16) | value);
    bool result = true;
    bool anyDeleted = false;
    for (auto it = p.Handlers.begin(); it != p.Handlers.end();) {
        // Reset for each receiver, so each one reads from the same start.
        p.GetCount = 0;
        HandlerNode& node = *it;
        const bool deleted = node.Deleted;
        if (!deleted) {
            // The receiver's details go into locals before unlocking, because the node may be
            // flagged or the list changed while the receiver runs.
            MessageTargetRef window = node.WindowRef;
            const ReceiverKind kind = node.Kind;
            TriggerProc proc = node.Proc;
            TriggerFunction fn = kind == ReceiverKind::Procedure && !proc ? node.Fn : TriggerFunction();
            // Unlocked for the call so the receiver can use this port meanwhile; everything is
            // checked afresh after the lock is taken back.
            lk.unlock();
            if (kind == ReceiverKind::Window) {
                window.Send(msg, wParam, lParam, kWindowSendTimeoutMs);
            } else if (proc) {
                proc(nullptr, msg, wParam, lParam);
            } else if (fn) {
                fn(nullptr, msg, wParam, lParam);
            }
            lk.lock();
        }
        // A receiver's ClosePort sets ClosePending; the walk stops, and false tells the caller to
        // stop dispatching.
        if (p.ClosePending) {
            result = false;
            break;
        }
        p.MaxGetCount = std::max(p.MaxGetCount, p.GetCount);
        // When the trigger was removed and its number handed to a new trigger during the call,
        // later receivers must not get the old trigger's message. Avail messages carry a count,
        // not a handle, so they never stop here.
        if (msg != TriggerAvailMsg && wParam <= kMaxTriggerHandles + 1 && p.Reallocated[wParam]) break;
        // A deleted receiver passes the event on as if it were already unlinked.
        if (!node.Chain && !node.Deleted) break;
        ++it;
    }
    // Deleted nodes are unlinked only after the walk, when no iterator points into the list.
    for (auto& n : p.Handlers) anyDeleted |= n.Deleted;
    if (anyDeleted) p.Handlers.remove_if([](const HandlerNode& n) { return n.Deleted; });
    if (p.InAvailDispatch) {
        p.InAvailDispatch = false;
        // Capped at the buffered bytes, so Tail never passes Head even when FlushInBuffer raised
        // GetCount during the delivery.
        uint32_t advance = std::min<uint32_t>(p.MaxGetCount, BufUsed(p));
        p.Tail += advance;
        // An avail delivery reports false unless the receivers together took exactly the offered
        // count, deferred and immediate reads added, so the check loop stops rather than offering
        // the rest at once. For example, wParam 10 with MaxGetCount 4 and ImmediateTaken 0 gives
        // false.
        if (msg == TriggerAvailMsg && advance + p.ImmediateTaken != wParam) result = false;
    }
    p.InDispatch = false;
    p.GetCount = 0;
    return result;
}

// A refused or aborted delivery becomes Stop, which ends the caller's check loop.
StepResult Delivered(bool ok) { return ok ? StepResult::Dispatched : StepResult::Stop; }

// The count goes out as wParam and is cut to 16 bits.
bool DeliverAvail(PortRecord& p, Lk& lk, uint32_t count) {
    AddDispatchEntryLocked(p, dlTrigger, dsAvail, static_cast<uint16_t>(count), nullptr, 0);
    return Deliver(p, lk, TriggerAvailMsg, static_cast<uint16_t>(count), 0);
}

// Builds a record, reserves a handle, then opens the named device or attaches adoptDevice (when it
// is >= 0), and sets up the queues. Next it reads the line and modem state and applies the line
// settings, which it skips for an adopted device. It then publishes the slot and starts the
// dispatcher, and every failure goes through fail.
int OpenCommon(const char* name, const void* params, int adoptDevice, uint16_t kind, uint32_t baud,
               int parity, int dataBits, int stopBits, uint16_t inSize, uint16_t outSize) {
    PortPtr p;
    try {
        p = std::make_shared<PortRecord>();
        p->Buf.resize(kDispatchBufferSize);
        // OutputRingWrite indexes this ring modulo OutSize.
        p->Ring.resize(outSize);
    } catch (const std::bad_alloc&) {
        return ecOutOfMemory;
    }
    int h = ReserveSlot(p);
    // With the table full the record is simply dropped and the negative code returned.
    if (h < 0) return h;
    // Undoes the steps taken so far and frees the reserved slot. It is called with p->Lock held
    // except after a dispatcher start fails, and it returns the code so that call sites can return
    // fail(code).
    auto fail = [&](int code) {
        if (p->Socket) StopSocketDispatcher(*p);
        CloseDevice(*p);
        ReleaseSlot(static_cast<PortHandle>(h), p.get());
        return code;
    };
    Lk lk(p->Lock);
    // Each port keeps its own copy of the table, so a later InstallDeviceLayer leaves open ports
    // alone.
    p->Ops = ActiveDeviceLayer();
    p->Handle = static_cast<PortHandle>(h);
    p->InSize = inSize;
    p->OutSize = outSize;
    if (kind == dkSocket && !CreateSocketTarget(*p)) return fail(ecInternal);
    if (adoptDevice >= 0) {
        p->Device = adoptDevice;
        p->Adopted = true;
        int r = p->Ops.AttachHandle(adoptDevice, true);
        if (r < 0) return fail(r);
    } else {
        // errno is cleared so that a -1 from Open carrying a fresh errno maps through
        // ErrnoToErrorCode, while -1 with errno 0, ecOutOfMemory and any other negative code pass
        // unchanged.
        errno = 0;
        int dev = p->Ops.Open(name, params, inSize, outSize);
        if (dev < 0) return fail(dev == ecOutOfMemory ? ecOutOfMemory : (dev == -1 && errno ? ErrnoToErrorCode(errno) : dev));
        p->Device = dev;
    }
    p->DeviceOpen = true;
    errno = 0;
    // A false result maps errno when it was set, else ecBadArgument.
    if (!p->Ops.SetupQueues(p->Device, inSize, outSize))
        return fail(errno ? ErrnoToErrorCode(errno) : ecBadArgument);
    // A new port starts with no triggers.
    p->T = TriggerSaveArea{};
    p->Ops.GetState(p->Device, p->Line);
    p->ModemStatusByte = 0;
    // Zeroing first makes MergeModemLines see every raised line as changed; the mask then drops
    // those deltas and keeps only the current lines.
    p->ModemStatusByte = static_cast<uint8_t>(MergeModemLines(*p) & 0xF0);
    // An adopted device keeps whatever line settings it already has.
    if (adoptDevice < 0) {
        int r = SetLineLocked(*p, baud, parity, dataBits, stopBits);
        if (r < 0) return fail(r);
    }
    RefreshLineStatus(*p);
    p->OpenTime = NowMilliseconds();
    lk.unlock();
    {
        std::lock_guard<std::mutex> tl(g_tableMutex);
        // The slot moves from reserved to in use before the dispatcher starts; if the start fails,
        // fail still releases the slot.
        g_table[h].InUse = 1;
    }
    int r = kind == dkSocket ? StartSocketDispatcher(p) : StartThreadedDispatcher(p);
    if (r < 0) return fail(r);
    return h;
}

}  // namespace

namespace detail {

PortRecord::~PortRecord() {
    // Only reached with a device still open when a thread outlived its stop
    // time and we left the close to whoever let go of the record last.
    CloseDevice(*this);
    // A thread object still joinable here must be detached, because destroying a joinable
    // std::thread calls std::terminate.
    if (EventThread.joinable()) EventThread.detach();
    if (DispatchThr.joinable()) DispatchThr.detach();
    if (OutputThr.joinable()) OutputThr.detach();
}

// The shared reference keeps the record alive for the caller even while another thread closes the
// port. Reserved slots count as found.
PortPtr FindPort(PortHandle h) {
    if (h < 1 || h > kMaxPorts) return nullptr;
    std::lock_guard<std::mutex> lk(g_tableMutex);
    const Slot& s = g_table[h];
    return s.InUse != 0 ? s.Rec : nullptr;
}

// Linear search of the table for an open device with that handle, returning the first match; the
// output-ring functions are given a device, not a port handle.
PortPtr FindPortByDevice(int device) {
    std::lock_guard<std::mutex> lk(g_tableMutex);
    for (int h = 1; h <= kMaxPorts; ++h)
        if (g_table[h].Rec && g_table[h].Rec->Device == device && g_table[h].Rec->DeviceOpen) return g_table[h].Rec;
    return nullptr;
}

// Refreshes the queue counts in p.Status and ORs the low five error bits (ceRxOver through
// ceBreak) into LineErrorWord, so errors stay set until GetLineError or GetLineBreak clears them.
void RefreshLineStatus(PortRecord& p) {
    int flags = p.Ops.GetError(p.Device, p.Status);
    if (flags > 0) p.LineErrorWord |= static_cast<uint16_t>(flags & 31);
}

// Merges new modem deltas into the stored byte and logs the result.
void RefreshModemDeltas(PortRecord& p) {
    p.ModemStatusByte = MergeModemLines(p);
    AddDispatchEntryLocked(p, dlDispatch, dsModemStatus, p.ModemStatusByte, nullptr, 0);
}

// Reads what the device reports waiting into Buf at Head, in at most two runs when the free space
// wraps past the end of Buf. It returns early when Buf is full or nothing waits, and the caller
// holds p.Lock. For example, with Head 10 bytes before the end of an empty Buf and 30 bytes
// waiting, the first run reads 10 and, since it filled and more waited, the second reads from
// index 0.
void ReadPass(PortRecord& p) {
    if (BufUsed(p) >= kDispatchBufferSize) return;
    RefreshLineStatus(p);
    if (p.Status.InQue < 1) return;
    // Bytes taken before the scan saw them may be overwritten now.
    if (p.LastChecked < p.Tail) p.LastChecked = p.Tail;
    const uint32_t free = kDispatchBufferSize - BufUsed(p);
    // wanted only decides whether a second run is tried; each Read asks for the whole contiguous
    // room.
    const uint32_t wanted = std::min<uint32_t>(p.Status.InQue, free);
    for (int pass = 0; pass < 2; ++pass) {
        const uint32_t idx = static_cast<uint32_t>(p.Head & kBufMask);
        const uint32_t room = kDispatchBufferSize - BufUsed(p);
        const uint32_t run = std::min<uint32_t>(room, kDispatchBufferSize - idx);
        if (run == 0) break;
        int n = p.Ops.Read(p.Device, p.Buf.data() + idx, static_cast<int>(run));
        if (n < 0) {
            n = 0;
            p.Ops.GetEventMask(p.Device, -1);
        }
        // Keeps a layer that reports more than it was asked for from moving Head past the room.
        if (n > static_cast<int>(run)) n = static_cast<int>(run);
        if (p.LogEnabled)
            AddDispatchEntryLocked(p, dlDispatch, dsReadCom, static_cast<uint16_t>(n), p.Buf.data() + idx,
                                   static_cast<uint16_t>(n));
        p.Head += static_cast<uint32_t>(n);
        // A second pass happens only when the first run filled up to the end of Buf and more was
        // waiting.
        if (!(pass == 0 && wanted > run && static_cast<uint32_t>(n) == run)) break;
    }
}

// Fires at most one expired active timer per call. The timer is deactivated before delivery, so it
// fires once per activation, and the caller loops to find more.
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

// Delivers the first armed trigger that holds and has not fired in this round, then returns.
// StatusFired keeps one round from firing the same trigger twice until ClearFiredFlags.
StepResult CheckStatusTriggers(PortRecord& p, Lk& lk) {
    bool refreshed = false;
    for (int i = 0; i < kMaxStatusTriggers; ++i) {
        StatusTriggerRec& s = p.T.Status[i];
        if (s.Type == 0 || !s.Armed || p.StatusFired[i]) continue;
        bool holds = false;
        uint16_t value = 0;
        // The device status is read at most once per call, and only for an output-level trigger.
        if ((s.Type == stOutBuffFree || s.Type == stOutBuffUsed) && !refreshed) {
            RefreshLineStatus(p);
            refreshed = true;
        }
        const int used = static_cast<int>(p.Status.OutQue);
        switch (s.Type) {
        case stModem:
            // Param holds the watched mask in its high byte and the watched bits seen at arming in
            // its low byte, and the trigger holds once any watched bit differs. For example, mask
            // 0x10 armed with CTS high gives Param 0x1010, and CTS falling makes (0x10 ^ 0x00) &
            // 0x10 nonzero.
            holds = (((s.Param & 0xFF) ^ p.ModemStatusByte) & (s.Param >> 8)) != 0;
            break;
        case stLine:
            // Param is in ce* bits, converted from ls* bits when the trigger was armed.
            holds = (s.Param & p.LineErrorWord) != 0;
            break;
        case stOutBuffFree: {
            // Free space is OutSize minus the device's queued bytes, floored at 0, and it is also
            // the value sent.
            int free = std::max(0, int(p.OutSize) - used);
            holds = free >= s.Param;
            value = static_cast<uint16_t>(free);
            break;
        }
        case stOutBuffUsed:
            // Holds once the queued output has drained to Param bytes or fewer.
            holds = used <= s.Param;
            value = static_cast<uint16_t>(used);
            break;
        case stOutSent:
            // PutBlock sets OutputWritten, and taking it here clears it, so one write fires
            // stOutSent once.
            holds = p.OutputWritten;
            if (holds) p.OutputWritten = false;
            break;
        }
        if (!holds) continue;
        // Disarmed before delivery, so a receiver must re-arm it with SetStatusTrigger.
        s.Armed = false;
        p.StatusFired[i] = true;
        p.AnyStatusFired = true;
        TriggerHandle h = s.Handle;
        AddDispatchEntryLocked(p, dlTrigger, dsStatus, h, nullptr, 0);
        return Delivered(Deliver(p, lk, TriggerStatusMsg, h, value));
    }
    return StepResult::None;
}

// Scans new bytes from LastChecked toward Head through every active data trigger and stops at the
// first byte that completes any match. Bytes ahead of the matched string may go out first as an
// avail event; then each trigger matched at that byte is delivered. Without a match, avail fires
// once per new Head when at least TriggerLength bytes are buffered.
StepResult CheckDataTriggers(PortRecord& p, Lk& lk) {
    for (;;) {
        if (!p.MatchPending) {
            std::array<int, kMaxDataTriggers> active;
            int nActive = 0;
            for (int i = 0; i < kMaxDataTriggers; ++i)
                if (p.T.Data[i].Length) active[nActive++] = i;
            if (nActive == 0) {
                p.LastChecked = p.Head;
            } else {
                while (p.LastChecked < p.Head) {
                    const uint8_t c = p.Buf[p.LastChecked & kBufMask];
                    uint16_t longest = 0;
                    for (int a = 0; a < nActive; ++a) {
                        DataTriggerRec& d = p.T.Data[active[a]];
                        // A trigger still pending from an earlier match is not fed this byte and
                        // counts as matched again.
                        if (d.MatchedPending || MatchDataByte(d, c)) {
                            d.MatchedPending = true;
                            // When several triggers match at the same byte, the longest length
                            // decides where the matched string begins.
                            longest = std::max(longest, d.Length);
                        }
                    }
                    if (longest) {
                        p.MatchPending = true;
                        // MatchPos is the match's last byte; the scan resumes after it.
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
                // AvailPos remembers the Head last reported, so the same bytes raise avail only
                // once more arrive.
                if (p.T.TriggerLength && p.AvailPos != p.Head && used >= p.T.TriggerLength) {
                    p.AvailPos = p.Head;
                    return Delivered(DeliverAvail(p, lk, used));
                }
                return StepResult::None;
            }
        }
        // Unread bytes in front of the matched string go out as an avail event first.
        if (p.T.TriggerLength && p.AvailPos != p.MatchPos) {
            // Counts the unread bytes from Tail through MatchPos, less the matched string. For
            // example, Tail 100 and a 3-byte match ending at 109 give 109 - 100 + 1 - 3 = 7.
            const int64_t before = int64_t(p.MatchPos) - int64_t(p.Tail) + 1 - p.MatchLen;
            // Setting AvailPos to MatchPos keeps these bytes from being offered twice;
            // MatchPending stays set, so the next call goes straight to the data delivery.
            if (before >= p.T.TriggerLength) {
                p.AvailPos = p.MatchPos;
                return Delivered(DeliverAvail(p, lk, static_cast<uint32_t>(before)));
            }
        }
        p.MatchPending = false;
        bool any = false;
        for (int i = 0; i < kMaxDataTriggers; ++i) {
            DataTriggerRec& d = p.T.Data[i];
            if (!d.Length || !d.MatchedPending) continue;
            d.MatchedPending = false;
            any = true;
            TriggerHandle h = d.Handle;
            AddDispatchEntryLocked(p, dlTrigger, dsData, h, nullptr, 0);
            // On a refused delivery the remaining matched triggers keep MatchedPending for a later
            // scan.
            if (!Deliver(p, lk, TriggerDataMsg, h, d.Length)) return StepResult::Stop;
        }
        if (any) return StepResult::Dispatched;
        // Every matched trigger was removed meanwhile: go on scanning.
    }
}

// A Dispatched result means the state may have changed, so the check runs again until it
// dispatches nothing, or until a close or kill is pending.
void RepeatChecks(PortRecord& p, Lk& lk, StepResult (*check)(PortRecord&, Lk&)) {
    while (!p.ClosePending && !p.Kill) {
        if (check(p, lk) != StepResult::Dispatched) break;
    }
}

// Only resets the flags when a status trigger fired during the round.
void ClearFiredFlags(PortRecord& p) {
    if (!p.AnyStatusFired) return;
    p.StatusFired.fill(false);
    p.AnyStatusFired = false;
}

// Marks the port closing, discards output, stops the threads or the socket dispatcher, closes the
// device unless a thread was left running, frees the handle, and wakes a ClosePort waiting on
// FreedCv. fromDispatchThread lets the stop detach the calling dispatch thread instead of joining
// it.
void ShutdownPort(const PortPtr& p, bool fromDispatchThread) {
    uint16_t kind;
    {
        Lk lk(p->Lock);
        p->Closing = true;
        kind = p->Kind;
    }
    // Pending output is discarded on close.
    if (p->DeviceOpen) p->Ops.Flush(p->Device, kFlushOutput);
    if (kind == dkThreaded) StopThreadedDispatcher(p, fromDispatchThread);
    else if (kind == dkSocket || p->Socket) StopSocketDispatcher(*p);
    {
        Lk lk(p->Lock);
        // The device goes only after every thread that uses it has ended;
        // a straggler leaves it to the record's destructor.
        if (!p->ThreadsDetached) CloseDevice(*p);
    }
    // The handle is released before Freed is set, so a waiting ClosePort returns with the handle
    // already free.
    ReleaseSlot(p->Handle, p.get());
    Lk lk(p->Lock);
    p->Freed = true;
    p->FreedCv.notify_all();
}

}  // namespace detail

// ---------------------------------------------------------------- lifecycle

int OpenPort(const std::string& name, uint16_t kind, uint32_t baud, int parity, int dataBits, int stopBits,
             uint16_t inSize, uint16_t outSize) {
    (void)kind;  // serial-type ports always run the threaded dispatcher
    return OpenCommon(name.c_str(), nullptr, -1, dkThreaded, baud, parity, dataBits, stopBits, inSize, outSize);
}

// A negative device is rejected before a slot is reserved, and the given line settings are not
// applied to an adopted device.
int OpenPortKeep(int device, uint16_t kind, uint32_t baud, int parity, int dataBits, int stopBits,
                 uint16_t inSize, uint16_t outSize) {
    (void)kind;
    if (device < 0) return ecBadArgument;
    return OpenCommon("", nullptr, device, dkThreaded, baud, parity, dataBits, stopBits, inSize, outSize);
}

// The connection is passed to the layer's Open as its parameters, and every line setting is left
// as it is.
int OpenSocketPort(const void* connection, uint16_t inSize, uint16_t outSize) {
    return OpenCommon("", connection, -1, dkSocket, 0, kKeepParity, kKeepDataBits, kKeepStopBits, inSize, outSize);
}

int ClosePort(PortHandle h) {
    PortPtr p = FindPort(h);
    if (!p) return ecBadHandle;
    {
        Lk lk(p->Lock);
        // Closing already set means a shutdown is under way, so this returns 0 at once.
        if (p->Closing) return 0;
        if (p->InDispatch) {
            // The dispatcher frees the port when the delivery unwinds.
            p->ClosePending = true;
            const std::thread::id deliverer = p->DeliveringThread;
            if (deliverer == std::this_thread::get_id() || MessageLoop::IsAnsweringSendFrom(deliverer))
                return 0;  // called by a receiver of that delivery
            // Another thread is delivering: wait until it has freed the port,
            // so the caller may tear down what the port's receivers use. The
            // delivery ends after at most one receiver (a window gives up
            // after its send limit).
            p->FreedCv.wait_for(lk, std::chrono::milliseconds(kWindowSendTimeoutMs * 5), [&] { return p->Freed; });
            // Returns 0 even when the wait ran out before the port was freed.
            return 0;
        }
        // Set under the lock, so a concurrent ClosePort sees it and returns.
        p->Closing = true;
    }
    ShutdownPort(p, false);
    return 0;
}

int SetLine(PortHandle h, uint32_t baud, int parity, int dataBits, int stopBits) {
    LockedPort port(h);
    if (!port) return ecBadHandle;
    PortRecord& p = *port;
    return SetLineLocked(p, baud, parity, dataBits, stopBits);
}

int GetLine(PortHandle h, uint32_t& baud, int& parity, int& dataBits, int& stopBits) {
    LockedPort port(h);
    if (!port) return ecBadHandle;
    PortRecord& p = *port;
    LineSettings img = CurrentState(p);
    // Legacy speed indexes of the old comm driver.
    static const std::pair<uint32_t, uint32_t> kIndexes[] = {
        {0xFF10, 110},   {0xFF11, 300},   {0xFF12, 600},   {0xFF13, 1200},   {0xFF14, 2400},
        {0xFF15, 4800},  {0xFF16, 9600},  {0xFF17, 14400}, {0xFF18, 19200},  {0xFF1B, 38400},
        {0xFF1F, 56000}, {0xFF23, 128000}, {0xFF27, 256000}, {0xFF21, 115200}};
    baud = img.BaudRate;
    // A stored index is reported as its bit rate; any other value passes unchanged.
    for (auto [index, bps] : kIndexes)
        if (baud == index) baud = bps;
    parity = img.Parity;
    dataBits = img.ByteSize;
    // One and a half and two stop bits both report as 2.
    stopBits = img.StopBits == 0 ? 1 : 2;
    return 0;
}

int SetupQueues(PortHandle h, uint16_t inSize, uint16_t outSize) {
    LockedPort port(h);
    if (!port) return ecBadHandle;
    PortRecord& p = *port;
    // Only the device queues change; InSize, OutSize and the output ring keep their sizes from
    // open.
    if (!p.Ops.SetupQueues(p.Device, inSize, outSize)) return ecBadArgument;
    return 0;
}

int GetBufferSizes(PortHandle h, uint16_t& inSize, uint16_t& outSize) {
    LockedPort port(h);
    if (!port) return ecBadHandle;
    PortRecord& p = *port;
    inSize = p.InSize;
    outSize = p.OutSize;
    return 0;
}

int SetDtr(PortHandle h, bool on) {
    LockedPort port(h);
    if (!port) return ecBadHandle;
    PortRecord& p = *port;
    // Dtr is updated only after the device accepted the change, and ApplyState and the flow
    // functions read it.
    if (p.Ops.Escape(p.Device, on ? escSetDtr : escClrDtr) < 0) return ecBadArgument;
    p.Dtr = on;
    return 0;
}

int SetRts(PortHandle h, bool on) {
    LockedPort port(h);
    if (!port) return ecBadHandle;
    PortRecord& p = *port;
    if (p.Ops.Escape(p.Device, on ? escSetRts : escClrRts) < 0) return ecBadArgument;
    p.Rts = on;
    return 0;
}

int GetPortOptions(PortHandle h) {
    LockedPort port(h);
    if (!port) return ecBadHandle;
    PortRecord& p = *port;
    return p.Options;
}

int SetPortOptions(PortHandle h, uint16_t options) {
    LockedPort port(h);
    if (!port) return ecBadHandle;
    PortRecord& p = *port;
    p.Options = options;
    // Only poUseMsrShadow and poUseEventWord reach the layer; other bits such as poImmediateGet
    // act only within this module.
    p.Ops.EnableNotification(p.Device, options & (poUseMsrShadow | poUseEventWord));
    return 0;
}

uint16_t GetDispatcherKind(PortHandle h) {
    LockedPort port(h);
    if (!port) return 0;
    PortRecord& p = *port;
    return p.Kind;
}

int GetDeviceHandle(PortHandle h) {
    LockedPort port(h);
    if (!port) return ecBadHandle;
    PortRecord& p = *port;
    return p.Device;
}

// ---------------------------------------------------------------- line and modem status

int GetModemStatus(PortHandle h, uint8_t clearMask) {
    LockedPort port(h);
    if (!port) return 0;
    PortRecord& p = *port;
    // RingSeen comes from the event thread's trailing-ring event and is reported once.
    uint8_t b = MergeModemLines(p);
    if (p.RingSeen) {
        b |= msTrailingRing;
        p.RingSeen = false;
    }
    // The mask clears deltas only: the stored lines are what the next refresh
    // compares against, and zeroing them would fake changes on every line.
    p.ModemStatusByte = static_cast<uint8_t>((b & 0xF0) | (b & clearMask & 0x0F));
    return b;
}

// The masks 254, 253, 251 and 247 each clear one bit of the delta nibble (bits 0, 1, 2 and 3); for
// example, CheckCTS clears only the CTS delta, since msCts >> 4 is 1.
bool CheckCTS(PortHandle h) { return (GetModemStatus(h, 254) & msCts) != 0; }
bool CheckDSR(PortHandle h) { return (GetModemStatus(h, 253) & msDsr) != 0; }
bool CheckRI(PortHandle h) { return (GetModemStatus(h, 251) & msRing) != 0; }
bool CheckDCD(PortHandle h) { return (GetModemStatus(h, 247) & msDcd) != 0; }

// Reports only the first set error in the order buffer, overrun, parity, framing, break, and
// clears the first four flags together; the break flag is left for GetLineBreak.
int GetLineError(PortHandle h) {
    LockedPort port(h);
    if (!port) return ecBadHandle;
    PortRecord& p = *port;
    const uint16_t w = p.LineErrorWord;
    int e = leNoError;
    if (w & ceRxOver) e = leBuffer;
    else if (w & ceOverrun) e = leOverrun;
    else if (w & ceRxParity) e = leParity;
    else if (w & ceFrame) e = leFraming;
    else if (w & ceBreak) e = leBreak;
    if (e != leNoError) p.LineErrorWord &= ~uint16_t(ceRxOver | ceOverrun | ceRxParity | ceFrame);
    return e;
}

bool GetLineBreak(PortHandle h) {
    LockedPort port(h);
    if (!port) return false;
    PortRecord& p = *port;
    bool b = (p.LineErrorWord & ceBreak) != 0;
    p.LineErrorWord &= ~ceBreak;
    return b;
}

// The lock is held only around SetBreak and ClearBreak, not during the delay, so other callers and
// the dispatcher can use the port meanwhile.
int SendBreak(PortHandle h, int32_t ticks, bool yield) {
    PortPtr p = FindPort(h);
    if (!p) return ecBadHandle;
    {
        Lk lk(p->Lock);
        p->Ops.SetBreak(p->Device);
    }
    DelayTicks(ticks, yield);
    Lk lk(p->Lock);
    p->Ops.ClearBreak(p->Device);
    return 0;
}

// ---------------------------------------------------------------- input

bool CharReady(PortHandle h) {
    LockedPort port(h);
    if (!port) return false;
    PortRecord& p = *port;
    // Inside an avail or data delivery, bytes this receiver already took count as gone.
    return BufUsed(p) > PendingTaken(p);
}

int PeekChar(PortHandle h, int n) {
    LockedPort port(h);
    if (!port) return ecBadHandle;
    PortRecord& p = *port;
    if (n < 1) return ecBadArgument;
    // n counts from 1 past what this receiver already took; for example, GetCount 2 and n 1 peek
    // at Tail + 2.
    const uint64_t depth = PendingTaken(p) + uint64_t(n);
    if (depth > BufUsed(p)) return ecBufferIsEmpty;
    return p.Buf[(p.Tail + depth - 1) & kBufMask];
}

int GetChar(PortHandle h) {
    LockedPort port(h);
    if (!port) return ecBadHandle;
    PortRecord& p = *port;
    uint8_t c;
    // Inside an avail or data delivery without poImmediateGet, a read only advances GetCount, and
    // Deliver consumes the largest count afterwards. Otherwise the byte is consumed at once, and
    // inside a delivery it is counted in ImmediateTaken for the avail check.
    if (p.InAvailDispatch && !(p.Options & poImmediateGet)) {
        if (p.GetCount >= BufUsed(p)) return ecBufferIsEmpty;
        c = p.Buf[(p.Tail + p.GetCount) & kBufMask];
        ++p.GetCount;
    } else {
        if (BufUsed(p) == 0) return ecBufferIsEmpty;
        c = p.Buf[p.Tail & kBufMask];
        ++p.Tail;
        if (p.InAvailDispatch) ++p.ImmediateTaken;
    }
    if (p.TraceEnabled) AddTraceEntryLocked(p, 'R', c);
    return c;
}

int GetBlock(PortHandle h, void* dest, int count) {
    LockedPort port(h);
    if (!port) return ecBadHandle;
    PortRecord& p = *port;
    auto* out = static_cast<uint8_t*>(dest);
    // Splits reads the same way GetChar does and copies in up to two runs when the data wraps past
    // the end of Buf; a count of 0 or less copies nothing and returns 0.
    const bool deferred = p.InAvailDispatch && !(p.Options & poImmediateGet);
    const uint64_t start = p.Tail + (deferred ? p.GetCount : 0);
    const uint64_t avail = p.Head - start;
    const int n = static_cast<int>(std::min<uint64_t>(avail, count > 0 ? uint64_t(count) : 0));
    for (int done = 0; done < n;) {
        const uint32_t idx = static_cast<uint32_t>((start + done) & kBufMask);
        const int run = std::min<int>(n - done, int(kDispatchBufferSize - idx));
        std::memcpy(out + done, p.Buf.data() + idx, run);
        done += run;
    }
    if (deferred) {
        p.GetCount = static_cast<uint16_t>(p.GetCount + n);
    } else {
        p.Tail += n;
        if (p.InAvailDispatch) p.ImmediateTaken += n;
    }
    if (p.TraceEnabled)
        for (int i = 0; i < n; ++i) AddTraceEntryLocked(p, 'R', out[i]);
    return n;
}

int InBuffUsed(PortHandle h) {
    LockedPort port(h);
    if (!port) return 0;
    PortRecord& p = *port;
    return static_cast<int>(BufUsed(p) - PendingTaken(p));
}

int InBuffFree(PortHandle h) {
    LockedPort port(h);
    if (!port) return 0;
    PortRecord& p = *port;
    // Bytes taken by this receiver in a deferred delivery count as free.
    return static_cast<int>(kDispatchBufferSize - BufUsed(p) + PendingTaken(p));
}

int FlushInBuffer(PortHandle h) {
    LockedPort port(h);
    if (!port) return ecBadHandle;
    PortRecord& p = *port;
    p.Ops.Flush(p.Device, kFlushInput);
    if (p.InAvailDispatch) {
        // Consumed when the delivery unwinds.
        p.GetCount = static_cast<uint16_t>(BufUsed(p));
        p.MaxGetCount = std::max(p.MaxGetCount, p.GetCount);
    } else {
        p.Tail = p.Head;
    }
    // The scan jumps to Head and partial matches are dropped, so flushed bytes never complete a
    // data trigger.
    p.LastChecked = p.Head;
    ResetDataMatches(p);
    return 0;
}

// ---------------------------------------------------------------- output

int PutBlock(PortHandle h, const void* bytes, int count) {
    LockedPort port(h);
    if (!port) return ecBadHandle;
    PortRecord& p = *port;
    // The whole block must fit the space left in the device's output queue, or nothing is written;
    // a Write result below 1 counts as failure.
    if (count <= 0) return 0;
    RefreshLineStatus(p);
    const int free = int(p.OutSize) - int(p.Status.OutQue);
    if (count > free) return ecOutputBufferTooSmall;
    const auto* b = static_cast<const uint8_t*>(bytes);
    if (p.Ops.Write(p.Device, b, count) < 1) return ecPutBlockFail;
    // Feeds the stOutSent status trigger.
    p.OutputWritten = true;
    if (p.LogEnabled) AddDispatchEntryLocked(p, dlDispatch, dsWriteCom, static_cast<uint16_t>(count), b, static_cast<uint16_t>(count));
    if (p.TraceEnabled)
        for (int i = 0; i < count; ++i) AddTraceEntryLocked(p, 'T', b[i]);
    return 0;
}

int PutChar(PortHandle h, uint8_t c) { return PutBlock(h, &c, 1); }

int PutString(PortHandle h, const std::string& text) { return PutBlock(h, text.data(), static_cast<int>(text.size())); }

int OutBuffUsed(PortHandle h) {
    LockedPort port(h);
    if (!port) return 0;
    PortRecord& p = *port;
    RefreshLineStatus(p);
    return static_cast<int>(p.Status.OutQue);
}

int OutBuffFree(PortHandle h) {
    LockedPort port(h);
    if (!port) return 0;
    PortRecord& p = *port;
    RefreshLineStatus(p);
    return std::max(0, int(p.OutSize) - int(p.Status.OutQue));
}

int FlushOutBuffer(PortHandle h) {
    PortPtr p = FindPort(h);
    if (!p) return ecBadHandle;
    int device;
    DeviceLayerTable ops;
    {
        Lk lk(p->Lock);
        device = p->Device;
        ops = p->Ops;
    }
    // Not under the record lock: the output thread needs it to let go of its write.
    int r = ops.Flush(device, kFlushOutput);
    // A positive result is negated, so every nonzero result reaches the caller as negative.
    return r == 0 ? 0 : (r < 0 ? r : -r);
}

// ---------------------------------------------------------------- flow control

namespace {
// Replaces the field under mask with enable when on, else clears it; for example, the DTR field
// 0x30 with enable 0x10 and on set gets 0x10.
uint32_t LineControl(uint32_t flags, uint32_t mask, uint32_t enable, bool on) {
    return (flags & ~mask) | (on ? enable : 0);
}
}  // namespace

int HWFlowOn(PortHandle h, uint16_t bufferFull, uint16_t bufferResume, int options) {
    LockedPort port(h);
    if (!port) return ecBadHandle;
    PortRecord& p = *port;
    // bufferFull and bufferResume are input fill levels, and XoffLim is stored as the space left
    // at bufferFull. For example, InSize 4096, bufferFull 3000 and bufferResume 1000 give XoffLim
    // 1096 and XonLim 1000. A line not chosen for handshaking returns to plain on or off following
    // Dtr or Rts, and the DSR and CTS bits change only when either require option is given.
    if (bufferResume > bufferFull || bufferFull > p.InSize) return ecBadArgument;
    LineSettings img = CurrentState(p);
    if (options & (hfUseDtr | hfUseRts)) {
        img.Flags = (options & hfUseDtr) ? LineControl(img.Flags, lfDtrControlMask, lfDtrControlHandshake, true)
                                         : LineControl(img.Flags, lfDtrControlMask, lfDtrControlEnable, p.Dtr);
        img.Flags = (options & hfUseRts) ? LineControl(img.Flags, lfRtsControlMask, lfRtsControlHandshake, true)
                                         : LineControl(img.Flags, lfRtsControlMask, lfRtsControlEnable, p.Rts);
        img.XoffLim = static_cast<uint16_t>(p.InSize - bufferFull);
        img.XonLim = bufferResume;
    }
    if (options & (hfRequireDsr | hfRequireCts)) {
        img.Flags = (options & hfRequireDsr) ? img.Flags | lfOutxDsrFlow : img.Flags & ~lfOutxDsrFlow;
        img.Flags = (options & hfRequireCts) ? img.Flags | lfOutxCtsFlow : img.Flags & ~lfOutxCtsFlow;
    }
    return ApplyState(p, img) ? 0 : ecNotSupported;
}

int HWFlowOff(PortHandle h) {
    LockedPort port(h);
    if (!port) return ecBadHandle;
    PortRecord& p = *port;
    LineSettings img = CurrentState(p);
    img.Flags = LineControl(img.Flags, lfDtrControlMask, lfDtrControlEnable, p.Dtr);
    img.Flags = LineControl(img.Flags, lfRtsControlMask, lfRtsControlEnable, p.Rts);
    img.Flags &= ~(lfOutxCtsFlow | lfOutxDsrFlow);
    return ApplyState(p, img) ? 0 : ecNotSupported;
}

// Uses the same limit arithmetic as HWFlowOn; whenever either direction is enabled, the XON and
// XOFF characters go back to the defaults LineSettings starts with.
int SWFlowOn(PortHandle h, uint16_t bufferFull, uint16_t bufferResume, int options) {
    LockedPort port(h);
    if (!port) return ecBadHandle;
    PortRecord& p = *port;
    if (bufferResume > bufferFull || bufferFull > p.InSize) return ecBadArgument;
    LineSettings img = CurrentState(p);
    if (options & sfReceive) {
        img.Flags |= lfInX;
        img.XoffLim = static_cast<uint16_t>(p.InSize - bufferFull);
        img.XonLim = bufferResume;
    }
    if (options & sfTransmit) img.Flags |= lfOutX;
    if (options & (sfReceive | sfTransmit)) {
        img.XonChar = 17;
        img.XoffChar = 19;
    }
    return ApplyState(p, img) ? 0 : ecNotSupported;
}

int SWFlowOff(PortHandle h) {
    LockedPort port(h);
    if (!port) return ecBadHandle;
    PortRecord& p = *port;
    LineSettings img = CurrentState(p);
    img.Flags &= ~(lfInX | lfOutX);
    return ApplyState(p, img) ? 0 : ecNotSupported;
}

int SetFlowChars(PortHandle h, uint8_t xon, uint8_t xoff) {
    LockedPort port(h);
    if (!port) return ecBadHandle;
    PortRecord& p = *port;
    LineSettings img = CurrentState(p);
    img.XonChar = xon;
    img.XoffChar = xoff;
    return ApplyState(p, img) ? 0 : ecNotSupported;
}

// ---------------------------------------------------------------- triggers

namespace {
// Index of the first slot that `isFree` accepts, or -1.
template <class Slots, class Pred>
int FirstFreeSlot(const Slots& slots, Pred isFree) {
    for (size_t i = 0; i < slots.size(); ++i)
        if (isFree(slots[i])) return static_cast<int>(i);
    return -1;
}
}  // namespace

// Checks the length, then a free data slot, then a free handle. With ignoreCase the pattern is
// stored uppercased, matching MatchDataByte's uppercased comparison, and a Length of 0 marks a
// data slot free.
int AddDataTrigger(PortHandle h, const void* bytes, int length, bool ignoreCase) {
    LockedPort port(h);
    if (!port) return ecBadHandle;
    PortRecord& p = *port;
    if (length > kMaxTriggerLen) return ecTriggerTooLong;
    if (length < 1) return ecBadArgument;
    const int slot = FirstFreeSlot(p.T.Data, [](const DataTriggerRec& d) { return d.Length == 0; });
    if (slot < 0) return ecNoMoreTriggers;
    int handle = FreeHandle(p);
    if (handle < 0) return handle;
    DataTriggerRec& d = p.T.Data[slot];
    d = DataTriggerRec{};
    d.Length = static_cast<uint16_t>(length);
    d.IgnoreCase = ignoreCase;
    const auto* b = static_cast<const uint8_t*>(bytes);
    for (int i = 0; i < length; ++i) d.Data[i] = ignoreCase ? static_cast<uint8_t>(std::toupper(b[i])) : b[i];
    d.Handle = AllocHandle(p, handle, TriggerKind::Data, static_cast<uint16_t>(slot + 1));
    return d.Handle;
}

int AddDataTrigger(PortHandle h, const std::string& text, bool ignoreCase) {
    return AddDataTrigger(h, text.data(), static_cast<int>(text.size()), ignoreCase);
}

// A new timer starts inactive until SetTimerTrigger activates it.
int AddTimerTrigger(PortHandle h) {
    LockedPort port(h);
    if (!port) return ecBadHandle;
    PortRecord& p = *port;
    const int slot = FirstFreeSlot(p.T.Timers, [](const TimerTriggerRec& t) { return !t.InUse; });
    if (slot < 0) return ecNoMoreTriggers;
    int handle = FreeHandle(p);
    if (handle < 0) return handle;
    TimerTriggerRec& t = p.T.Timers[slot];
    t = TimerTriggerRec{};
    t.InUse = true;
    t.Handle = AllocHandle(p, handle, TriggerKind::Timer, static_cast<uint16_t>(slot + 1));
    return t.Handle;
}

// type must lie in stModem..stOutSent; a Type of 0 marks a free status slot, and a new trigger
// starts unarmed.
int AddStatusTrigger(PortHandle h, uint16_t type) {
    LockedPort port(h);
    if (!port) return ecBadHandle;
    PortRecord& p = *port;
    if (type < stModem || type > stOutSent) return ecBadArgument;
    const int slot = FirstFreeSlot(p.T.Status, [](const StatusTriggerRec& st) { return st.Type == 0; });
    if (slot < 0) return ecNoMoreTriggers;
    int handle = FreeHandle(p);
    if (handle < 0) return handle;
    StatusTriggerRec& s = p.T.Status[slot];
    s = StatusTriggerRec{};
    s.Type = type;
    s.Handle = AllocHandle(p, handle, TriggerKind::Status, static_cast<uint16_t>(slot + 1));
    return s.Handle;
}

// ticks 0 reuses the last duration, and deactivating leaves the timer's value alone.
int SetTimerTrigger(PortHandle h, TriggerHandle trigger, int32_t ticks, bool activate) {
    LockedPort port(h);
    if (!port) return ecBadHandle;
    PortRecord& p = *port;
    int slot = SlotOf(p, trigger, TriggerKind::Timer);
    if (slot < 0) return ecBadTriggerHandle;
    TimerTriggerRec& t = p.T.Timers[slot];
    t.Active = activate;
    if (activate) {
        if (ticks != 0) t.Duration = ticks;
        NewTimer(t.Timer, t.Duration);
    }
    return 0;
}

int GetTimerTicksLeft(PortHandle h, TriggerHandle trigger) {
    LockedPort port(h);
    if (!port) return ecBadHandle;
    PortRecord& p = *port;
    int slot = SlotOf(p, trigger, TriggerKind::Timer);
    if (slot < 0) return ecBadTriggerHandle;
    return RemainingTime(p.T.Timers[slot].Timer);
}

// A modem trigger reads the current lines now, so it fires on a change from this moment. A line
// trigger translates ls* bits into ce* bits, and stOutSent takes no parameter.
int SetStatusTrigger(PortHandle h, TriggerHandle trigger, uint16_t value, bool activate) {
    LockedPort port(h);
    if (!port) return ecBadHandle;
    PortRecord& p = *port;
    int slot = SlotOf(p, trigger, TriggerKind::Status);
    if (slot < 0) return ecBadTriggerHandle;
    StatusTriggerRec& s = p.T.Status[slot];
    s.Armed = activate;
    if (!activate) return 0;
    switch (s.Type) {
    case stModem: {
        const uint8_t mask = static_cast<uint8_t>(value & 0xFF);
        p.ModemStatusByte = MergeModemLines(p);
        s.Param = static_cast<uint16_t>((mask << 8) | (p.ModemStatusByte & mask));
        break;
    }
    case stLine: {
        uint16_t m = 0;
        if (value & lsOverrun) m |= ceOverrun;
        if (value & lsParity) m |= ceRxParity;
        if (value & lsFraming) m |= ceFrame;
        if (value & lsBreak) m |= ceBreak;
        s.Param = m;
        break;
    }
    case stOutBuffFree:
    case stOutBuffUsed:
        s.Param = value;
        break;
    default:
        break;
    }
    return 0;
}

int SetTriggerLength(PortHandle h, uint16_t length) {
    LockedPort port(h);
    if (!port) return ecBadHandle;
    PortRecord& p = *port;
    // 0 turns the avail event off, as RemoveTrigger(kAvailTrigger) does.
    p.T.TriggerLength = length;
    return 0;
}

int RemoveTrigger(PortHandle h, TriggerHandle trigger) {
    LockedPort port(h);
    if (!port) return ecBadHandle;
    PortRecord& p = *port;
    if (trigger == kAvailTrigger) {
        p.T.TriggerLength = 0;
        return 0;
    }
    // Handles out of range and free handle entries are ignored, and 0 is still returned.
    if (trigger < 2 || trigger > kMaxTriggerHandles + 1) return 0;
    TriggerHandleRec& e = p.T.Handles[trigger - 2];
    const int slot = e.Slot - 1;
    switch (e.Kind) {
    case TriggerKind::Timer: if (slot >= 0 && slot < kMaxTimerTriggers) p.T.Timers[slot] = TimerTriggerRec{}; break;
    case TriggerKind::Data: if (slot >= 0 && slot < kMaxDataTriggers) p.T.Data[slot] = DataTriggerRec{}; break;
    case TriggerKind::Status: if (slot >= 0 && slot < kMaxStatusTriggers) p.T.Status[slot] = StatusTriggerRec{}; break;
    default: return 0;
    }
    e = TriggerHandleRec{};
    return 0;
}

int ClearTriggers(PortHandle h) {
    LockedPort port(h);
    if (!port) return ecBadHandle;
    PortRecord& p = *port;
    // Handle records are reset too, so every trigger handle becomes free.
    p.T = TriggerSaveArea{};
    p.MatchPending = false;
    return 0;
}

int GetTriggers(PortHandle h, TriggerSaveArea& save) {
    LockedPort port(h);
    if (!port) return ecBadHandle;
    PortRecord& p = *port;
    save = p.T;
    return 0;
}

int SetTriggers(PortHandle h, const TriggerSaveArea& save) {
    LockedPort port(h);
    if (!port) return ecBadHandle;
    PortRecord& p = *port;
    // Any partial match carried in the restored records is cleared.
    p.T = save;
    ResetDataMatches(p);
    return 0;
}

int GetStatusTriggerType(PortHandle h, TriggerHandle trigger) {
    LockedPort port(h);
    if (!port) return 0;
    PortRecord& p = *port;
    int slot = SlotOf(p, trigger, TriggerKind::Status);
    return slot < 0 ? 0 : p.T.Status[slot].Type;
}

// New receivers go to the front, so the newest gets each message first, and a receiver with chain
// false ends the walk.
int RegisterTriggerHandler(PortHandle h, MessageTarget* window, TriggerProc proc, bool chain) {
    LockedPort port(h);
    if (!port) return ecBadHandle;
    PortRecord& p = *port;
    HandlerNode n;
    n.Kind = window ? ReceiverKind::Window : ReceiverKind::Procedure;
    n.Window = window;
    if (window) n.WindowRef = window->Ref();
    n.Proc = proc;
    // The procedure pointer doubles as the key for key-based deregistration.
    n.Key = reinterpret_cast<const void*>(proc);
    n.Chain = chain;
    try {
        p.Handlers.push_front(std::move(n));
    } catch (const std::bad_alloc&) {
        return ecOutOfMemory;
    }
    return 0;
}

int RegisterTriggerHandler(PortHandle h, TriggerFunction fn, const void* key, bool chain) {
    LockedPort port(h);
    if (!port) return ecBadHandle;
    PortRecord& p = *port;
    HandlerNode n;
    n.Kind = ReceiverKind::Procedure;
    n.Fn = std::move(fn);
    n.Key = key;
    n.Chain = chain;
    try {
        p.Handlers.push_front(std::move(n));
    } catch (const std::bad_alloc&) {
        return ecOutOfMemory;
    }
    return 0;
}

namespace {
// Removes only the first live match and returns 0 whether or not one was found.
int DeregisterWhere(PortRecord& p, const std::function<bool(const HandlerNode&)>& match) {
    for (auto it = p.Handlers.begin(); it != p.Handlers.end(); ++it) {
        if (it->Deleted || !match(*it)) continue;
        // Outside a delivery nobody walks the list, so it can go at once.
        if (p.InDispatch) it->Deleted = true;
        else p.Handlers.erase(it);
        break;
    }
    return 0;
}
}  // namespace

int DeregisterTriggerHandler(PortHandle h, MessageTarget* window, TriggerProc proc) {
    LockedPort port(h);
    if (!port) return ecBadHandle;
    PortRecord& p = *port;
    return DeregisterWhere(p, [&](const HandlerNode& n) {
        // A window receiver matches by window pointer; otherwise a non-null procedure matches by
        // pointer.
        return window ? n.Window == window : (n.Kind == ReceiverKind::Procedure && n.Proc == proc && proc);
    });
}

int DeregisterTriggerHandler(PortHandle h, const void* key) {
    LockedPort port(h);
    if (!port) return ecBadHandle;
    PortRecord& p = *port;
    return DeregisterWhere(p, [&](const HandlerNode& n) { return n.Kind == ReceiverKind::Procedure && n.Key == key; });
}

int SetUserData(PortHandle h, void* pointer, int index) {
    LockedPort port(h);
    if (!port) return ecBadHandle;
    PortRecord& p = *port;
    if (index < 1 || index > 10) return ecBadArgument;
    p.UserData[index] = pointer;
    return 0;
}

void* GetUserData(PortHandle h, int index) {
    LockedPort port(h);
    if (!port) return nullptr;
    PortRecord& p = *port;
    if (index < 1 || index > 10) return nullptr;
    return p.UserData[index];
}

// ---------------------------------------------------------------- dispatching

int ProcessCommunications(PortHandle h) {
    PortPtr p = FindPort(h);
    if (!p) return ecBadHandle;
    // Only socket ports are pumped here; for any other port this returns 0 without work.
    if (p->Kind != dkSocket) return 0;
    DispatchPort(h, true);
    return 0;
}

// Makes one synchronous pass over a socket port: it reads waiting input and refreshes the modem
// lines. Unless readOnly is set, it loops the timer, status and data checks until none dispatches.
// A close requested meanwhile is finished here once no delivery is running.
void DispatchPort(PortHandle h, bool readOnly) {
    PortPtr p = FindPort(h);
    // Threaded ports have their own dispatch thread; a second one would race it.
    if (!p || p->Kind != dkSocket) return;
    // Per port: a receiver of one port may pump the dispatch of another.
    if (p->ReentryFlag.exchange(true)) return;
    // Clears the reentry flag on every return path.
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
        // With readOnly set or a delivery running, trigger checks are skipped, and the skipped
        // pass is logged.
        AddDispatchEntryLocked(*p, dlError, dsNone, 0, nullptr, 0);
    }
    if (p->ClosePending && !p->InDispatch) {
        lk.unlock();
        ShutdownPort(p, false);
    }
}

std::string ErrorMsg(int code) {
    const uint32_t a = static_cast<uint32_t>(code < 0 ? -code : code) & 0xFFFF;
    // The sign is ignored. Codes 100..199 give 11800 plus the code; other codes give 11000, plus
    // 100 per thousand, plus the remainder. For example, -3001 gives 11000 + 300 + 1 = 12301.
    const uint32_t id = (a >= 100 && a < 200) ? 11800 + a : (11000u + (a / 1000) * 100 + a % 1000) & 0xFFFF;
    return LoadString(static_cast<int>(id));
}

// ---------------------------------------------------------------- output ring

int OutputRingWrite(int device, const uint8_t* bytes, int count) {
    // Copies into the ring at RingHead, wrapping to index 0, then wakes the output thread. For
    // example, size 100, RingHead 90 and count 20 put 10 bytes at 90 and 10 at 0 and leave
    // RingHead at 10. OutSize 0 fails with ecPutBlockFail.
    PortPtr p = FindPortByDevice(device);
    if (!p) return ecNotOpen;
    {
        Lk lk(p->Lock);
        const int size = p->OutSize;
        if (size == 0 || count <= 0) return count <= 0 ? 0 : ecPutBlockFail;
        int first = std::min(count, size - p->RingHead);
        std::memcpy(p->Ring.data() + p->RingHead, bytes, first);
        if (first < count) {
            std::memcpy(p->Ring.data(), bytes + first, count - first);
            p->RingHead = static_cast<uint16_t>(count - first);
        } else {
            p->RingHead = static_cast<uint16_t>((p->RingHead + count) == size ? 0 : p->RingHead + count);
        }
        // Without this flag, RingHead equal to RingTail would read as empty in OutputRingUsed.
        if (p->RingHead == p->RingTail) p->RingFull = true;
    }
    KickOutput(*p);
    return count;
}

int OutputRingUsed(int device) {
    PortPtr p = FindPortByDevice(device);
    if (!p) return 0;
    Lk lk(p->Lock);
    if (p->RingFull) return p->OutSize;
    // The distance wraps through the ring's end; for example, size 100 with Tail 90 and Head 10
    // gives 100 - 90 + 10 = 20.
    if (p->RingHead >= p->RingTail) return p->RingHead - p->RingTail;
    return p->OutSize - p->RingTail + p->RingHead;
}

}  // namespace pellix
