// Port I/O: taking received bytes from the input buffer, sending through the
// device (and the output ring of ring-driven layers), and the buffer levels.
#include "comm/dispatcher.h"

#include <algorithm>
#include <cstring>

#include "comm/error_codes.h"
#include "comm/port_record.h"

namespace pellix {

using namespace detail;

// ---------------------------------------------------------------- input

bool CharReady(PortHandle h) {
    LockedPort port(h);
    if (!port) return false;
    PortRecord& p = *port;
    // Bytes already taken during a running delivery (PendingTaken) still lie between Tail and Head
    // but are not counted as ready.
    return BufUsed(p) > PendingTaken(p);
}

int PeekChar(PortHandle h, int n) {
    LockedPort port(h);
    if (!port) return ecBadHandle;
    PortRecord& p = *port;
    if (n < 1) return ecBadArgument;
    // n is 1-based: n=1 peeks the next unread byte. The sum is masked into the ring, so the buffer
    // size must be a power of two for kBufMask to work.
    const uint64_t depth = PendingTaken(p) + uint64_t(n);
    if (depth > BufUsed(p)) return ecBufferIsEmpty;
    return p.Buf[(p.Tail + depth - 1) & kBufMask];
}

int PeekBlock(PortHandle h, void* dest, int count) {
    LockedPort port(h);
    if (!port) return ecBadHandle;
    PortRecord& p = *port;
    auto* out = static_cast<uint8_t*>(dest);
    const uint64_t start = p.Tail + PendingTaken(p);
    // A count of zero or less copies nothing and returns 0.
    const int n = static_cast<int>(std::min<uint64_t>(p.Head - start, count > 0 ? uint64_t(count) : 0));
    for (int done = 0; done < n;) {
        const uint32_t idx = static_cast<uint32_t>((start + done) & kBufMask);
        // The copy is split where the ring wraps. With idx three bytes from the end and n=5, it
        // copies 3 bytes and then 2 bytes from the start.
        const int run = std::min<int>(n - done, int(kDispatchBufferSize - idx));
        std::memcpy(out + done, p.Buf.data() + idx, run);
        done += run;
    }
    return n;
}

int GetChar(PortHandle h) {
    LockedPort port(h);
    if (!port) return ecBadHandle;
    PortRecord& p = *port;
    uint8_t c;
    // During a delivery without poImmediateGet, a byte is only counted in GetCount and Tail stays
    // put. Otherwise Tail moves now, and ImmediateTaken records that move if a delivery is
    // running.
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
    // Bytes already taken during a delivery count as consumed here, even though Tail has not
    // passed them yet.
    return static_cast<int>(BufUsed(p) - PendingTaken(p));
}

int InBuffFree(PortHandle h) {
    LockedPort port(h);
    if (!port) return 0;
    PortRecord& p = *port;
    // For the same reason, bytes already taken during a delivery count as free space.
    return static_cast<int>(kDispatchBufferSize - BufUsed(p) + PendingTaken(p));
}

int FlushInBuffer(PortHandle h) {
    LockedPort port(h);
    if (!port) return ecBadHandle;
    PortRecord& p = *port;
    // The device's pending input is dropped before the buffer, so bytes still in the device are
    // not delivered afterwards.
    p.Ops.Flush(p.Device, kFlushInput);
    if (p.InAvailDispatch) {
        // Consumed when the delivery unwinds.
        p.GetCount = static_cast<uint16_t>(BufUsed(p));
        p.MaxGetCount = std::max(p.MaxGetCount, p.GetCount);
    } else {
        p.Tail = p.Head;
    }
    // Moving LastChecked to Head and resetting the matches means flushed bytes are never scanned
    // for data matches.
    p.LastChecked = p.Head;
    ResetDataMatches(p);
    return 0;
}

// ---------------------------------------------------------------- output

// The threaded dispatcher's layers queue in the output ring, so its level is
// the answer; asking the device would also look at its input, a system call
// for every block a transfer queues.
bool InputSettled(PortHandle h) {
    LockedPort port(h);
    if (!port) return false;
    PortRecord& p = *port;
    // Input counts as settled only when no delivery or match is pending, every byte has been
    // scanned, and the device reports an empty input queue.
    if (p.InDispatch || p.MatchPending || p.LastChecked < p.Head) return false;
    RefreshLineStatus(p);
    return p.Status.InQue == 0;
}

uint32_t detail::OutQueued(PortRecord& p) {
    // Threaded layers queue in the output ring, so its level is used. Other layers are asked for
    // their status.
    if (p.Kind == dkThreaded) return static_cast<uint32_t>(p.Out.Used());
    RefreshLineStatus(p);
    return p.Status.OutQue;
}

int PutBlock(PortHandle h, const void* bytes, int count) {
    LockedPort port(h);
    if (!port) return ecBadHandle;
    PortRecord& p = *port;
    if (count <= 0) return 0;
    // The write is all or nothing. With OutSize 1024 and 1000 bytes queued, a count of 30 is
    // refused with ecOutputBufferTooSmall.
    const int free = int(p.OutSize) - int(OutQueued(p));
    if (count > free) return ecOutputBufferTooSmall;
    const auto* b = static_cast<const uint8_t*>(bytes);
    if (p.Ops.Write(p.Device, b, count) < 1) return ecPutBlockFail;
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
    return static_cast<int>(OutQueued(*port));
}

int OutBuffFree(PortHandle h) {
    LockedPort port(h);
    if (!port) return 0;
    PortRecord& p = *port;
    return std::max(0, int(p.OutSize) - int(OutQueued(p)));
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
    // Zero and negative results pass through unchanged, and a positive result r becomes -r.
    return r == 0 ? 0 : (r < 0 ? r : -r);
}

// ---------------------------------------------------------------- output ring

namespace {

int RingWrite(int device, const uint8_t* bytes, int count, bool through) {
    PortPtr p = FindPortByDevice(device);
    if (!p) return ecNotOpen;
    int sent = 0;
    {
        Lk lk(p->Lock);
        // An OutSize of 0 means the port has no ring, so any non-empty write fails.
        if (p->OutSize == 0 || count <= 0) return count <= 0 ? 0 : ecPutBlockFail;
        // An empty ring means the output thread holds no chunk, and it needs
        // this lock to take one: written here, the bytes cannot overtake
        // queued ones, and the hand-over to that thread is saved.
        if (through && p->Out.Empty() && p->OutputThreadRunning) sent = std::max(0, p->Ops.WriteOut(device, bytes, count));
        // If the direct write took everything, the output thread is not woken.
        if (sent >= count) return count;
        // Callers make room first; what would not fit is refused, not written over unsent bytes.
        sent += static_cast<int>(p->Out.Put(bytes + sent, static_cast<size_t>(count - sent)));
    }
    // The output thread is woken after the lock is released, because that thread needs the lock to
    // take a chunk.
    KickOutput(*p);
    return sent;
}

}  // namespace

int OutputRingWrite(int device, const uint8_t* bytes, int count) { return RingWrite(device, bytes, count, false); }

int OutputRingWriteThrough(int device, const uint8_t* bytes, int count) {
    return RingWrite(device, bytes, count, true);
}

int OutputRingUsed(int device) {
    PortPtr p = FindPortByDevice(device);
    if (!p) return 0;
    Lk lk(p->Lock);
    // The ring level is read under the record lock, so it is never read while a RingWrite on
    // another thread is still adding to it.
    return static_cast<int>(p->Out.Used());
}

}  // namespace pellix
