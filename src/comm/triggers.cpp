// Triggers: adding, arming, removing and saving the timer, data and status
// triggers of a port, the receivers they are delivered to, and matching
// received bytes against data triggers.
#include "comm/dispatcher.h"

#include <algorithm>
#include <cctype>
#include <functional>

#include "comm/error_codes.h"
#include "comm/port_record.h"
#include "platform/clock.h"

namespace pellix {

using namespace detail;

namespace {

// Handle numbers start at 2, with handle h stored at Handles[h - 2]. Returns the first free
// number, or ecNoMoreTriggers, which callers detect as negative.
int FreeHandle(PortRecord& p) {
    for (int i = 0; i < kMaxTriggerHandles; ++i)
        if (p.T.Handles[i].Kind == TriggerKind::Free) return i + 2;
    return ecNoMoreTriggers;
}

// The slot is stored one-based so that 0 marks no slot, which SlotOf rejects.
TriggerHandle AllocHandle(PortRecord& p, int handle, TriggerKind kind, uint16_t slot) {
    p.T.Handles[handle - 2] = {kind, slot};
    p.Reallocated[handle] = 1;
    return static_cast<TriggerHandle>(handle);
}

// Slot (0-based) of a trigger handle of the given kind, or -1.
int SlotOf(const PortRecord& p, TriggerHandle t, TriggerKind kind) {
    // For example, handle 5 reads Handles[3]; if that is a Data entry with slot 2 and Data was
    // asked for, the result is 1. A handle of another kind gives -1.
    if (t < 2 || t > kMaxTriggerHandles + 1) return -1;
    const TriggerHandleRec& e = p.T.Handles[t - 2];
    if (e.Kind != kind || e.Slot < 1) return -1;
    return e.Slot - 1;
}


}  // namespace

// Each counter follows one candidate alignment of the pattern and holds how many pattern bytes it
// has matched, so overlapping starts are tracked. For pattern aab on input aaab, the counters
// after the third a are 1 and 2, and the b completes the second one.
bool detail::MatchDataByte(DataTriggerRec& d, uint8_t c) {
    // IgnoreCase patterns were stored upper-cased by AddDataTrigger, so the byte is folded the
    // same way.
    if (d.IgnoreCase) c = static_cast<uint8_t>(std::toupper(c));
    // Nothing in progress and not the first byte: the walk below would
    // leave every counter at 0.
    if (!d.Partial && c != d.Data[0]) return false;
    const int n = d.Length;
    auto& k = d.Counters;
    bool process = true;
    bool started = false;
    bool partial = false;
    for (int j = 0; j < n; ++j) {
        if (process) {
            uint16_t v = k[j];
            if (d.Data[v] == c) {
                // A completed match clears every counter, so other candidates in progress are
                // dropped and matching restarts after this byte.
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
        // Decides whether the next counter is updated. Before any counter has started a candidate
        // on this byte, an idle counter is visited only when c is the first pattern byte.
        // Afterwards only counters already in progress are visited, so later idle ones stay 0.
        process = started ? k[j + 1] != 0 : (k[j + 1] != 0 || c == d.Data[0]);
    }
    // Partial lets the next call skip the walk when no counter is in progress and the byte is not
    // the pattern's first.
    d.Partial = partial;
    return false;
}

// SetTriggers calls this so copied counters start afresh, and the pending-match flags on the
// triggers and on the port are dropped.
void detail::ResetDataMatches(PortRecord& p) {
    for (auto& d : p.T.Data) {
        d.Counters.fill(0);
        d.Partial = false;
        d.MatchedPending = false;
    }
    p.MatchPending = false;
}

// ---------------------------------------------------------------- triggers

namespace {
// Index of the first slot that `isFree` accepts, or -1.
template <class Slots, class Pred>
int FirstFreeSlot(const Slots& slots, Pred isFree) {
    // Each kind marks a free slot differently: a data trigger by Length 0, a timer by InUse false,
    // a status trigger by Type 0.
    for (size_t i = 0; i < slots.size(); ++i)
        if (isFree(slots[i])) return static_cast<int>(i);
    return -1;
}
}  // namespace

// Returns the new handle (2 or more) or an error code. Length 0 marks a free slot, hence the lower
// bound. Both a slot and a handle are found before anything is written, so a failure leaves the
// port unchanged.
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

// A new timer starts inactive, with the record's default Duration, until SetTimerTrigger arms it.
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

// Disarming only clears Active and leaves the timer alone. Arming with ticks 0 reuses the last
// Duration: after a set with 18, a later call with 0 restarts an 18-tick timer.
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

// Reads the timer whether or not the trigger is active.
int GetTimerTicksLeft(PortHandle h, TriggerHandle trigger) {
    LockedPort port(h);
    if (!port) return ecBadHandle;
    PortRecord& p = *port;
    int slot = SlotOf(p, trigger, TriggerKind::Timer);
    if (slot < 0) return ecBadTriggerHandle;
    return RemainingTime(p.T.Timers[slot].Timer);
}

// Disarming returns before Param is touched, so Param keeps its last value.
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
        // Param packs the mask in the high byte and a snapshot of the masked line state in the low
        // byte; value 0x30 with state 0x10 gives 0x3010.
        const uint8_t mask = static_cast<uint8_t>(value & 0xFF);
        p.ModemStatusByte = MergeModemLines(p);
        s.Param = static_cast<uint16_t>((mask << 8) | (p.ModemStatusByte & mask));
        break;
    }
    case stLine: {
        // Translates the ls bits of value into the matching ce error bits.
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
        // The buffer thresholds are kept as given.
        s.Param = value;
        break;
    default:
        break;
    }
    return 0;
}

// Sets the length of the avail trigger; RemoveTrigger on kAvailTrigger sets it back to 0.
int SetTriggerLength(PortHandle h, uint16_t length) {
    LockedPort port(h);
    if (!port) return ecBadHandle;
    PortRecord& p = *port;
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
    // Handles that are out of range, free or of unknown kind are ignored with 0. A slot out of
    // bounds leaves the slot table alone but still frees the handle entry.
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

// Resets every trigger and the avail length together; registered receivers are kept.
int ClearTriggers(PortHandle h) {
    LockedPort port(h);
    if (!port) return ecBadHandle;
    PortRecord& p = *port;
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

// The copy includes mid-match counters, so they are reset rather than resumed.
int SetTriggers(PortHandle h, const TriggerSaveArea& save) {
    LockedPort port(h);
    if (!port) return ecBadHandle;
    PortRecord& p = *port;
    p.T = save;
    ResetDataMatches(p);
    return 0;
}

// Returns 0 for an unknown port or for a handle that is not a status trigger, the same value a
// free status slot holds.
int GetStatusTriggerType(PortHandle h, TriggerHandle trigger) {
    LockedPort port(h);
    if (!port) return 0;
    PortRecord& p = *port;
    int slot = SlotOf(p, trigger, TriggerKind::Status);
    return slot < 0 ? 0 : p.T.Status[slot].Type;
}

// New receivers go to the front of the list, so the latest registered comes first. The proc
// pointer doubles as the key, so the key form of deregistration also finds procedure receivers
// added here.
int RegisterTriggerHandler(PortHandle h, MessageTarget* window, TriggerProc proc, bool chain) {
    LockedPort port(h);
    if (!port) return ecBadHandle;
    PortRecord& p = *port;
    HandlerNode n;
    n.Kind = window ? ReceiverKind::Window : ReceiverKind::Procedure;
    n.Window = window;
    if (window) n.WindowRef = window->Ref();
    n.Proc = proc;
    n.Key = reinterpret_cast<const void*>(proc);
    n.Chain = chain;
    try {
        p.Handlers.push_front(std::move(n));
    } catch (const std::bad_alloc&) {
        return ecOutOfMemory;
    }
    return 0;
}

// key identifies this receiver for the key form of DeregisterTriggerHandler.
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
// Removes only the first live receiver that matches, passing over nodes already marked Deleted.
// Returns 0 whether or not one matched.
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
    // With a window, the window pointer alone decides; otherwise a non-null proc must equal a
    // procedure receiver's proc.
    return DeregisterWhere(p, [&](const HandlerNode& n) {
        return window ? n.Window == window : (n.Kind == ReceiverKind::Procedure && n.Proc == proc && proc);
    });
}

int DeregisterTriggerHandler(PortHandle h, const void* key) {
    LockedPort port(h);
    if (!port) return ecBadHandle;
    PortRecord& p = *port;
    return DeregisterWhere(p, [&](const HandlerNode& n) { return n.Kind == ReceiverKind::Procedure && n.Key == key; });
}

}  // namespace pellix
