// Internal: the per-port record shared by the dispatcher, its threads, the
// socket dispatcher and the trace/dispatch log. Not for use outside comm/.
#pragma once
#include <atomic>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "comm/byte_ring.h"
#include "comm/dispatcher.h"

namespace pellix::detail {

// A Windows-style event: manual or auto reset, waited on with a time-out.
class SyncEvent {
public:
    explicit SyncEvent(bool manualReset = false) : manual_(manualReset) {}
    void Set() {
        { std::lock_guard<std::mutex> lk(m_); set_ = true; }
        cv_.notify_all();
    }
    void Reset() { std::lock_guard<std::mutex> lk(m_); set_ = false; }
    // -1 = no limit; true when signalled.
    bool Wait(int timeoutMs = -1) {
        std::unique_lock<std::mutex> lk(m_);
        if (timeoutMs < 0) cv_.wait(lk, [&] { return set_; });
        else if (!cv_.wait_for(lk, std::chrono::milliseconds(timeoutMs), [&] { return set_; })) return false;
        if (!manual_) set_ = false;
        return true;
    }
private:
    std::mutex m_;
    std::condition_variable cv_;
    bool set_ = false;
    bool manual_;
};

enum class ReceiverKind : uint8_t { Window = 1, Procedure = 2 };

struct HandlerNode {
    ReceiverKind Kind = ReceiverKind::Procedure;
    MessageTarget* Window = nullptr;      // identity for deregistration
    MessageTargetRef WindowRef;           // what is sent to: safe if the target is gone
    TriggerProc Proc = nullptr;
    TriggerFunction Fn;
    const void* Key = nullptr;
    bool Chain = false;
    bool Deleted = false;
};

// Dispatch-log record types and subtypes.
constexpr uint8_t dlNoEvent = 0, dlDispatch = 1, dlTrigger = 2, dlError = 3, dlThread = 4;
constexpr uint8_t dsNone = 0, dsReadCom = 1, dsWriteCom = 2, dsLineStatus = 3, dsModemStatus = 4,
                  dsAvail = 5, dsTimer = 6, dsData = 7, dsStatus = 8, dsStart = 9, dsExit = 10,
                  dsSleep = 11, dsWake = 12;

// The socket dispatcher's notification target (its timer id is the port handle).
struct SocketDispatch {
    std::unique_ptr<MessageTarget> Target;
};

struct PortRecord {
    PortRecord() = default;
    ~PortRecord();
    PortRecord(const PortRecord&) = delete;
    PortRecord& operator=(const PortRecord&) = delete;

    DeviceLayerTable Ops{};
    // Read by the device-handle search without the record lock.
    std::atomic<int> Device{-1};
    bool Adopted = false;        // opened with OpenPortKeep
    std::atomic<bool> DeviceOpen{false};
    uint16_t LineErrorWord = 0;
    uint8_t ModemStatusByte = 0;
    PortHandle Handle = 0;
    uint16_t InSize = 0, OutSize = 0;
    DeviceStatus Status;
    LineSettings Line;
    uint16_t Options = poImmediateGet;
    uint32_t EventMask = kSerialEventMask;
    bool Dtr = true, Rts = true;
    std::atomic<uint16_t> Kind{dkNone};

    std::list<HandlerNode> Handlers;
    TriggerSaveArea T;           // TriggerLength, handle table, trigger tables
    std::array<bool, kMaxStatusTriggers> StatusFired{};
    bool AnyStatusFired = false;

    // Input buffer. Positions are absolute stream offsets; the index is
    // offset % 8192, so "full" and "nothing new since" never look alike.
    std::vector<uint8_t> Buf;
    uint64_t Head = 0;           // next write
    uint64_t Tail = 0;           // next read
    uint64_t LastChecked = 0;    // next byte the data-trigger scan looks at
    uint64_t AvailPos = 0;       // head when the last avail event fired
    bool MatchPending = false;   // a scan stopped on a hit not yet delivered
    uint64_t MatchPos = 0;
    uint16_t MatchLen = 0;

    bool InDispatch = false;
    bool InAvailDispatch = false;
    uint16_t GetCount = 0;
    uint16_t MaxGetCount = 0;
    uint32_t ImmediateTaken = 0;
    bool ClosePending = false;
    bool Closing = false;
    std::thread::id DeliveringThread;  // valid while InDispatch
    bool Freed = false;                // the slot is released
    std::condition_variable_any FreedCv;
    std::array<uint8_t, 42> Reallocated{};
    bool OutputWritten = false;
    std::atomic<bool> ReentryFlag{false};

    ByteRing Out;                // what waits for the output thread
    bool RingSeen = false;
    uint32_t WriteTimeout = kWriteTimeoutMs;

    // Trace.
    bool TraceEnabled = false;
    ByteRing Trace;              // 2 bytes per entry, the oldest overwritten
    uint16_t TraceSize = 0;      // entries
    // Dispatch log.
    bool LogEnabled = false;
    ByteRing Log;                // whole records, the oldest dropped
    std::vector<uint8_t> LogScratch;

    std::array<void*, 11> UserData{};
    uint32_t OpenTime = 0;

    std::recursive_mutex Lock;

    // Threaded dispatcher.
    std::atomic<bool> Kill{false};
    std::thread EventThread, DispatchThr, OutputThr;
    SyncEvent ThreadReady, EventReady, EventDone, FlushAck;
    SyncEvent EventThreadEnded{true}, DispatchEnded{true}, OutputEnded{true};
    uint32_t EventWord = 0;
    std::mutex OutMutex;                  // guards the output thread's wake-up flags
    std::mutex FlushMutex;                // one output flush at a time
    std::condition_variable OutCv;
    bool OutKick = false, OutFlush = false;
    bool OutputThreadRunning = false;
    bool ThreadsDetached = false;
    std::atomic<uint32_t> Rounds{0};      // dispatch loop rounds completed

    // Socket dispatcher.
    std::unique_ptr<SocketDispatch> Socket;
};

using PortPtr = std::shared_ptr<PortRecord>;

// The record of a valid handle, or null.
PortPtr FindPort(PortHandle h);
PortPtr FindPortByDevice(int device);

using Lk = std::unique_lock<std::recursive_mutex>;

// The record of a handle, kept alive and locked for the scope; false when
// the handle names no open port.
class LockedPort {
public:
    explicit LockedPort(PortHandle h) : port_(FindPort(h)) {
        if (port_) lock_ = Lk(port_->Lock);
    }
    explicit operator bool() const { return port_ != nullptr; }
    PortRecord& operator*() const { return *port_; }

private:
    PortPtr port_;
    Lk lock_;
};

// Input buffer positions are stream offsets; this masks them to an index.
constexpr uint64_t kBufMask = kDispatchBufferSize - 1;
inline uint32_t BufUsed(const PortRecord& p) { return static_cast<uint32_t>(p.Head - p.Tail); }
// GetCount only counts inside an avail/data delivery.
inline uint32_t PendingTaken(const PortRecord& p) { return p.InAvailDispatch ? p.GetCount : 0; }

// Shared between the dispatcher's files, record lock held.
// line_control.cpp: the line-settings image and the modem lines.
bool ApplyState(PortRecord& p, LineSettings img);
LineSettings CurrentState(PortRecord& p);
int SetLineLocked(PortRecord& p, uint32_t baud, int parity, int dataBits, int stopBits);
// The current lines with the delta nibble kept and updated.
uint8_t MergeModemLines(PortRecord& p);
// triggers.cpp: forgets every partial data-trigger match.
void ResetDataMatches(PortRecord& p);
// port_table.cpp: closes (or lets go of an adopted) device once.
void CloseDevice(PortRecord& p);

// Dispatch loop pieces, called with the record lock held (lk owns it).
enum class StepResult { None, Dispatched, Stop };
void RefreshLineStatus(PortRecord& p);
// Bytes waiting to go out (port_io.cpp).
uint32_t OutQueued(PortRecord& p);
void RefreshModemDeltas(PortRecord& p);
void ReadPass(PortRecord& p);
StepResult CheckTimerTriggers(PortRecord& p, Lk& lk);
StepResult CheckStatusTriggers(PortRecord& p, Lk& lk);
StepResult CheckDataTriggers(PortRecord& p, Lk& lk);
// Runs `check` until it dispatches nothing, a delivery ends the pass, or close is pending.
void RepeatChecks(PortRecord& p, Lk& lk, StepResult (*check)(PortRecord&, Lk&));
void ClearFiredFlags(PortRecord& p);
// One received byte against one data trigger; true when it completes a match.
bool MatchDataByte(DataTriggerRec& d, uint8_t c);

// Stops the dispatcher, closes the device and frees the slot. `self` is true
// when called from the port's own dispatch thread.
void ShutdownPort(const PortPtr& p, bool fromDispatchThread);

// threaded dispatcher (dispatch_threads.cpp)
int StartThreadedDispatcher(const PortPtr& p);
void StopThreadedDispatcher(const PortPtr& p, bool fromDispatchThread);
void KickOutput(PortRecord& p);

// socket dispatcher (socket_dispatch.cpp)
int StartSocketDispatcher(const PortPtr& p);
void StopSocketDispatcher(PortRecord& p);
bool CreateSocketTarget(PortRecord& p);

// trace and log hooks (trace_log.cpp), record lock held
void AddTraceEntryLocked(PortRecord& p, uint8_t kind, uint8_t c);
void AddDispatchEntryLocked(PortRecord& p, uint8_t type, uint8_t subtype, uint16_t data,
                            const uint8_t* extra, uint16_t extraLen);
void FreeTraceAndLog(PortRecord& p);

}  // namespace pellix::detail
