// The dispatcher: a flat, handle-based layer between a device and everything
// that consumes or produces bytes. Per open port it keeps an 8192-byte input
// buffer, the output ring, line and modem state, and the triggers it evaluates
// after every input event and reports to registered receivers.
//
// Every operation takes a PortHandle (1..50) and returns 0, a value, or a
// negative error code (comm/error_codes.h); it never throws.
#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <string>

#include "comm/device_layer.h"
#include "platform/message_loop.h"
#include "platform/tick.h"

namespace pellix {

using PortHandle = uint16_t;
using TriggerHandle = uint16_t;

constexpr int kMaxPorts = 50;
constexpr int kDispatchBufferSize = 8192;
constexpr int kMaxTimerTriggers = 10;
constexpr int kMaxDataTriggers = 20;
constexpr int kMaxStatusTriggers = 10;
constexpr int kMaxTriggerHandles = 40;   // handles 2..41; 1 is the avail trigger
constexpr int kMaxTriggerLen = 21;
constexpr uint32_t kWindowSendTimeoutMs = 1000;
constexpr uint32_t kWriteTimeoutMs = 60000;

constexpr TriggerHandle kAvailTrigger = 1;

// Trigger messages: wParam as listed, lParam = PortHandle << 16 | value.
constexpr MsgId TriggerAvailMsg = 0x7E01;   // wParam = bytes available
constexpr MsgId TriggerDataMsg = 0x7E02;    // wParam = handle, value = matched length
constexpr MsgId TriggerTimerMsg = 0x7E03;   // wParam = handle
constexpr MsgId TriggerStatusMsg = 0x7E04;  // wParam = handle, value = free/used count or 0

inline PortHandle PortOfLParam(LParam l) { return static_cast<PortHandle>((static_cast<uint32_t>(l) >> 16) & 0xFFFF); }
inline uint16_t ValueOfLParam(LParam l) { return static_cast<uint16_t>(static_cast<uint32_t>(l) & 0xFFFF); }

// Dispatcher kinds.
constexpr uint16_t dkNone = 0;
constexpr uint16_t dkThreaded = 4;   // serial (and pipe) ports: three threads
constexpr uint16_t dkSocket = 5;     // 50 ms timer and notification target

// Status trigger types.
constexpr uint16_t stModem = 1;
constexpr uint16_t stLine = 2;
constexpr uint16_t stOutBuffFree = 3;
constexpr uint16_t stOutBuffUsed = 4;
constexpr uint16_t stOutSent = 5;

// GetLineError results.
constexpr int leNoError = 0;
constexpr int leBuffer = 1;
constexpr int leOverrun = 2;
constexpr int leParity = 3;
constexpr int leFraming = 4;
constexpr int leBreak = 9;

// SetStatusTrigger stLine caller bits.
constexpr uint16_t lsOverrun = 1;
constexpr uint16_t lsParity = 2;
constexpr uint16_t lsFraming = 4;
constexpr uint16_t lsBreak = 8;

// ModemStatusByte bits.
constexpr uint8_t msDeltaCts = 0x01;
constexpr uint8_t msDeltaDsr = 0x02;
constexpr uint8_t msTrailingRing = 0x04;
constexpr uint8_t msDeltaDcd = 0x08;

// Port option flags (2 at open).
constexpr uint16_t poUseMsrShadow = 1;
constexpr uint16_t poImmediateGet = 2;
constexpr uint16_t poUseEventWord = 4;

// Flow control option bits.
constexpr int hfUseDtr = 1;
constexpr int hfUseRts = 2;
constexpr int hfRequireDsr = 4;
constexpr int hfRequireCts = 8;
constexpr int sfTransmit = 1;
constexpr int sfReceive = 2;

// Parity / data bits / stop bits values of SetLine that keep the current setting.
constexpr int kKeepParity = 5;
constexpr int kKeepDataBits = 9;
constexpr int kKeepStopBits = 3;

// --- trigger records (also the GetTriggers/SetTriggers save area) ---
struct TimerTriggerRec {
    TriggerHandle Handle = 0;
    EventTimer Timer;
    int32_t Duration = 0;
    bool InUse = false;
    bool Active = false;
};
struct DataTriggerRec {
    TriggerHandle Handle = 0;
    uint16_t Length = 0;                  // 0 = free slot
    std::array<uint16_t, 22> Counters{};  // partial matches in progress
    bool MatchedPending = false;
    bool IgnoreCase = false;
    std::array<uint8_t, kMaxTriggerLen> Data{};
    bool Partial = false;                 // some counter is nonzero
};
struct StatusTriggerRec {
    TriggerHandle Handle = 0;
    uint16_t Type = 0;   // 0 = free slot
    bool Armed = false;
    uint16_t Param = 0;
};
enum class TriggerKind : uint8_t { Free = 0, Timer = 2, Data = 3, Status = 4 };
struct TriggerHandleRec {
    TriggerKind Kind = TriggerKind::Free;
    uint16_t Slot = 0;   // 1-based slot within its kind
};
struct TriggerSaveArea {
    uint16_t TriggerLength = 0;
    std::array<TriggerHandleRec, kMaxTriggerHandles> Handles{};
    std::array<TimerTriggerRec, kMaxTimerTriggers> Timers{};
    std::array<DataTriggerRec, kMaxDataTriggers> Data{};
    std::array<StatusTriggerRec, kMaxStatusTriggers> Status{};
};

// --- receivers ---
// A procedure receiver, run in the dispatching thread: (window-or-null, message, wParam, lParam).
using TriggerProc = void (*)(MessageTarget* window, MsgId msg, WParam wParam, LParam lParam);
// The same for closures; identified by `key` for deregistration.
using TriggerFunction = std::function<void(MessageTarget* window, MsgId msg, WParam wParam, LParam lParam)>;

// --- port lifecycle ---
int OpenPort(const std::string& name, uint16_t kind, uint32_t baud, int parity, int dataBits, int stopBits,
             uint16_t inSize, uint16_t outSize);
// Adopts an already-open device handle (no Open, no SetLine).
int OpenPortKeep(int device, uint16_t kind, uint32_t baud, int parity, int dataBits, int stopBits,
                 uint16_t inSize, uint16_t outSize);
// Opens through the active (socket) layer with its connection record and runs
// the timer-and-notification dispatcher on the calling thread's message loop.
int OpenSocketPort(const void* connection, uint16_t inSize, uint16_t outSize);
int ClosePort(PortHandle h);

int SetLine(PortHandle h, uint32_t baud, int parity, int dataBits, int stopBits);
int GetLine(PortHandle h, uint32_t& baud, int& parity, int& dataBits, int& stopBits);
int SetupQueues(PortHandle h, uint16_t inSize, uint16_t outSize);
int GetBufferSizes(PortHandle h, uint16_t& inSize, uint16_t& outSize);
int SetDtr(PortHandle h, bool on);
int SetRts(PortHandle h, bool on);
int GetPortOptions(PortHandle h);
int SetPortOptions(PortHandle h, uint16_t options);
uint16_t GetDispatcherKind(PortHandle h);
// Device handle of an open port (-1001 when the handle is bad).
int GetDeviceHandle(PortHandle h);

// --- line and modem status ---
int GetModemStatus(PortHandle h, uint8_t clearMask);
bool CheckCTS(PortHandle h);
bool CheckDSR(PortHandle h);
bool CheckRI(PortHandle h);
bool CheckDCD(PortHandle h);
int GetLineError(PortHandle h);
bool GetLineBreak(PortHandle h);
int SendBreak(PortHandle h, int32_t ticks, bool yield);

// --- input ---
bool CharReady(PortHandle h);
int PeekChar(PortHandle h, int n);
// Copies up to `count` waiting bytes without taking them, by PeekChar's
// rules; the number copied. One look at the whole buffer instead of a
// locked call per byte.
int PeekBlock(PortHandle h, void* dest, int count);
int GetChar(PortHandle h);
// Up to `count` bytes at once, by GetChar's rules; the number taken (0 when
// none wait). For receivers that drain the buffer in bulk.
int GetBlock(PortHandle h, void* dest, int count);
int InBuffUsed(PortHandle h);
int InBuffFree(PortHandle h);
int FlushInBuffer(PortHandle h);

// --- output ---
int PutBlock(PortHandle h, const void* bytes, int count);
int PutChar(PortHandle h, uint8_t c);
int PutString(PortHandle h, const std::string& text);
int OutBuffUsed(PortHandle h);
int OutBuffFree(PortHandle h);
int FlushOutBuffer(PortHandle h);

// --- flow control ---
int HWFlowOn(PortHandle h, uint16_t bufferFull, uint16_t bufferResume, int options);
int HWFlowOff(PortHandle h);
int SWFlowOn(PortHandle h, uint16_t bufferFull, uint16_t bufferResume, int options);
int SWFlowOff(PortHandle h);
int SetFlowChars(PortHandle h, uint8_t xon, uint8_t xoff);

// --- triggers ---
int AddDataTrigger(PortHandle h, const void* bytes, int length, bool ignoreCase);
int AddDataTrigger(PortHandle h, const std::string& text, bool ignoreCase);
int AddTimerTrigger(PortHandle h);
int AddStatusTrigger(PortHandle h, uint16_t type);
int SetTimerTrigger(PortHandle h, TriggerHandle trigger, int32_t ticks, bool activate);
int GetTimerTicksLeft(PortHandle h, TriggerHandle trigger);
int SetStatusTrigger(PortHandle h, TriggerHandle trigger, uint16_t value, bool activate);
int SetTriggerLength(PortHandle h, uint16_t length);
int RemoveTrigger(PortHandle h, TriggerHandle trigger);
int ClearTriggers(PortHandle h);
int GetTriggers(PortHandle h, TriggerSaveArea& save);
int SetTriggers(PortHandle h, const TriggerSaveArea& save);
int GetStatusTriggerType(PortHandle h, TriggerHandle trigger);

int RegisterTriggerHandler(PortHandle h, MessageTarget* window, TriggerProc proc, bool chain);
int RegisterTriggerHandler(PortHandle h, TriggerFunction fn, const void* key, bool chain);
int DeregisterTriggerHandler(PortHandle h, MessageTarget* window, TriggerProc proc);
int DeregisterTriggerHandler(PortHandle h, const void* key);

int SetUserData(PortHandle h, void* pointer, int index);
void* GetUserData(PortHandle h, int index);

// --- dispatching ---
// Socket ports: one read pass without trigger dispatch; other ports: 0.
int ProcessCommunications(PortHandle h);
// The dispatch entry of the socket dispatcher: refresh, read, then (unless
// readOnly) run dispatch steps until nothing more fires. Socket ports only.
void DispatchPort(PortHandle h, bool readOnly);
// The notification target of a socket port's dispatcher, found by its device
// handle (also while the port is still opening); null when there is none.
// The socket layer posts its notification message (0xB11, wParam = device) here.
MessageTarget* DispatchTargetForDevice(int device);
constexpr MsgId kSocketNotifyMsg = 0xB11;
constexpr uint32_t kSocketDispatchMs = 50;

// For tests and diagnostics: rounds the threaded dispatcher of the port has
// completed (each looks at events, input, status and timers); 0 for other
// ports. Waiting for it to grow by a few shows the dispatcher has looked at
// everything that was there before.
uint32_t DispatchRounds(PortHandle h);
// true when everything that arrived has been through the triggers and their
// deliveries: nothing waits in the device, nothing unscanned in the buffer, no
// delivery under way. What a line brought before it dropped is then known to
// its receivers (false for an unknown handle).
bool InputSettled(PortHandle h);

// The string-table text of an error code ("" when unknown).
std::string ErrorMsg(int code);

// --- for device layers with an output ring (serial, pipe, simulated) ---
// Copies bytes into the ring of the port whose device this is and kicks its
// output thread; returns count, or -103 when no port owns the device.
int OutputRingWrite(int device, const uint8_t* bytes, int count);
// The same for a layer whose WriteOut never blocks: with nothing queued, the
// caller's thread writes what the device takes at once and only the rest
// goes to the ring.
int OutputRingWriteThrough(int device, const uint8_t* bytes, int count);
// Bytes pending in that ring (0 when none).
int OutputRingUsed(int device);
// Abandons the output thread's current write, empties the ring; 0 or -103.
int OutputRingFlush(int device);

}  // namespace pellix
