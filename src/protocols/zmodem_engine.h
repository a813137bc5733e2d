// Inside the Zmodem engine: the named limits, line output helpers, file
// handling and the driver shared by the framer and the two machines, and the
// events and tables of the header-waiting states.
#pragma once
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "protocols/framework.h"
#include "protocols/zmodem.h"

namespace pellix::zm {

constexpr uint8_t kXon = 0x11, kXoff = 0x13, kCan = 0x18, kBs = 0x08;
constexpr uint8_t kEscapeFlip = 0x40;   // ZDLE x stands for x ^ 0x40
constexpr int kCansToCancel = 5;
constexpr int kCancelRun = 8;           // CANs (then as many backspaces) we send to cancel
constexpr int kFileInfoSize = 1024;
constexpr uint16_t kMgmtOptionMask = 7;   // the management option in ZF1; bit 7 is ZMSKNOLOC
constexpr size_t kAttentionMax = 32;    // attention string, as ZSINIT carries it
constexpr int kRoomMargin = 30;         // output room kept beyond a subpacket: the next header
// Short subpackets are queued together up to this many bytes: one output
// buffer call and one wake-up of the writer for several of them.
constexpr int kBatchBytes = 8192;
constexpr int kSubpacketSlack = 16;     // end, check (escaped) and XON beyond twice the data
constexpr int kRecoverBlocks = 4;       // blocks at reduced length the receiver confirms before the length doubles
constexpr int kMinRecoverBlock = 256;   // a ZRPOS halves the block length down to this
constexpr uint32_t kNoRpos = 0xFFFFFFFF;
constexpr int kEofWaitMinSecs = 10;     // least wait for the answer to ZEOF while output drains
// The sender keeps at most this much unconfirmed data on the line (a ZCRCQ
// every half of it asks for the confirmation): whatever the wiring buffers,
// a receiver that asks for a resend has only this much stale data to wade
// through. Each confirmation costs both sides a write and a wake-up; half a
// window still left in flight keeps the receiver busy while one comes back.
constexpr int64_t kSendWindow = 64 << 10;
constexpr int64_t kAckSpacing = kSendWindow / 2;
// Bytes without a header after which a lost header is assumed. Above what a
// peer can have in flight after an error: asking again while its stale data
// still arrives would only send it back once more.
constexpr uint32_t kGarbageLimit = 512u << 10;

// Times in ticks of 55 ms.
constexpr int32_t kFirstInitTicks = 9;      // the first ZRINIT goes out after half a second
constexpr int32_t kFinishWaitTicks = 364;   // 20 s for the closing ZFIN and "OO"
constexpr int32_t kHandshakeWaitTicks = 1092;   // 60 s
constexpr int32_t kEofStatusTicks = 18;     // status while the last data drains
// After a ZRPOS or a ZCRCW's ZACK the data follows at once: a second of
// silence means a lost header, asked for again well before the 10 s a
// sender commonly waits for an answer.
constexpr int32_t kResyncWaitTicks = 18;
// A subpacket whose end was damaged leaves a streaming sender waiting for an
// answer: three seconds without a byte in the middle of one and we ask again.
constexpr int32_t kDataStallTicks = 55;
// A sender with its window full waits this long for a lost confirmation.
constexpr int32_t kWindowWaitTicks = 36;
// Once everything has left, the answer to ZEOF is one turn of the line
// away: after five seconds the sender asks where the receiver stands (a lost
// ZRPOS would otherwise wait for the receiver's own, commonly 10 s, time-out).
constexpr int32_t kEofAnswerTicks = 91;
// A ZRINIT instead of an answer to ZFILE: the offer is made again after five
// seconds without anything else.
constexpr int32_t kLostOfferTicks = 91;
constexpr int32_t kPauseTicks = 18;         // one second: an attention string's pause
constexpr int32_t kBreakTicks = 5;
// All pauses and breaks of one attention string together: a peer's string of
// many pauses must not stall us (or a cancel) for long.
constexpr int32_t kAttentionBudgetTicks = 18;
constexpr uint16_t kOverhead = 20;          // bytes per block beyond the data, for the status estimate

// Attention string commands (the rest goes out as is).
constexpr uint8_t kAttnBreak = 0xDD, kAttnPause = 0xDE;

// Results of the escaped-byte reader: a byte is 0..255.
constexpr int kEscNoInput = -1, kEscCancel = -2, kEscEndFlag = 0x100;

int MaxBlock(const ZmodemArea& a);
void AllocBuffers(ZmodemArea& a);
void PosToHdr(uint32_t pos, uint8_t hdr[4]);

// --- line output ---
void Put(ProtocolData& p, const void* data, size_t n);
void PutHex(ProtocolData& p, uint8_t type, const uint8_t hdr[4]);
void PutHexPos(ProtocolData& p, uint8_t type, uint32_t pos);
void PutBin(ProtocolData& p, ZmodemArea& a, uint8_t type, const uint8_t hdr[4]);
// Sends the cancel sequence and records the cancel.
void CancelZ(ProtocolData& p);

// --- framer internals the machines use ---
// Appends the escaped subpacket to a.Out (a.OutLen, a.OutEnd).
void BuildSubpacket(ZmodemArea& a, const uint8_t* data, int n, uint8_t end);

// --- file handling ---
int ZPrepareWriting(ProtocolData& p);
int ZFinishWriting(ProtocolData& p);
// Parses the ZFILE information in a.Block into the record; false when no usable name.
bool ParseFileInfo(ProtocolData& p, ZmodemArea& a);
// The ZFILE information subpacket into buf (kFileInfoSize bytes); its length.
int BuildFileInfo(ProtocolData& p, uint8_t* buf);
int64_t FreeSpace(const std::string& dir);

// --- events of the header-waiting states ---
// The input read once: a header (by frame type), a bad header, a cancel, or
// with nothing read the time-out or output-drained trigger of this call.
enum class ZEvent : uint8_t {
    RqInit, RInit, SInit, Ack, File, Skip, Nak, Abort, Fin, RPos, Data, Eof, FErr, Crc, Challenge, Compl, Can,
    FreeCnt, Command,
    OtherHeader,   // a frame type past ZCOMMAND
    BadHeader, Timeout, Cancel, Drained,
    Garbage,       // kGarbageLimit bytes and no header
    AnyHeader,     // row wildcard: a header no earlier row took
    Any,           // row wildcard: the last row of every table
    None,          // nothing to act on yet
};
static_assert(static_cast<int>(ZEvent::Command) == ZCOMMAND);

constexpr bool IsHeader(ZEvent e) { return e <= ZEvent::OtherHeader; }
// The event of a header read result (zrNeedMore gives None).
ZEvent HeaderEvent(int readResult, const ZmodemArea& a);
// Reads for a header-waiting state.
ZEvent NextEvent(ProtocolData& p, ZmodemArea& a, WParam trig);

using ZAction = void (*)(ProtocolData& p, ZmodemArea& a);
inline constexpr std::nullopt_t kStay = std::nullopt;

// One row of a state's table: on this event go to Next (kStay: remain) and
// run Do, which may still move to the error state.
template <typename S>
struct ZRow {
    ZEvent On;
    std::optional<S> Next;
    ZAction Do;
};

template <typename S>
void RunTable(std::span<const ZRow<S>> rows, ZEvent ev, S& state, ProtocolData& p, ZmodemArea& a) {
    if (ev == ZEvent::None) return;
    for (const ZRow<S>& r : rows) {
        if (r.On == ev || r.On == ZEvent::Any || (r.On == ZEvent::AnyHeader && IsHeader(ev))) {
            if (r.Next) state = *r.Next;
            if (r.Do) r.Do(p, a);
            return;
        }
    }
}

// --- the driver ---
template <typename S>
struct ZMachine {
    S ZmodemArea::*State;
    S Error, Final;
    void (*Step)(ProtocolData&, ZmodemArea&, WParam);
    bool (*WaitsForData)(S);
    int64_t (*Progress)(ProtocolData&);   // grows while the transfer gets somewhere
};

void ClearInternalStatus(ProtocolData& p);
// Starts the progress watch.
void StartProgressWatch(ZmodemArea& a);
// Notes progress; true when there was none for the record's no-progress time.
bool Stalled(ProtocolData& p, ZmodemArea& a, int64_t mark);
// Ends a transfer that got nowhere.
void EndStalled(ProtocolData& p);
// The record of a dispatcher call, or nullptr.
ProtocolData* RecordOfCall(LParam lParam);

// Runs one machine for a dispatcher call: as many steps as it can take
// without waiting, then returns to the dispatcher.
template <typename S>
void DriveEngine(const ZMachine<S>& m, MsgId msg, WParam wParam, LParam lParam) {
    ProtocolData* pp = RecordOfCall(lParam);
    if (!pp || !pp->Engine) return;
    ProtocolData& p = *pp;
    std::unique_lock<std::recursive_mutex> lk(*p.Lock);
    ZmodemArea& a = ZArea(p);
    S& state = a.*m.State;
    if (state == m.Final) return;
    WParam trig = TriggerOfCall(msg, wParam);
    // Bounds one call's work; a machine that keeps moving returns to the dispatcher.
    constexpr int kMaxStepsPerCall = 100000;
    for (int guard = 0; guard < kMaxStepsPerCall; ++guard) {
        if (state < m.Error) {
            if (CarrierLost(p, trig)) {
                state = m.Error;
            } else if (msg == apx_Cancel && guard == 0) {
                CancelZ(p);
                state = m.Error;
            } else if (guard == 0 && Stalled(p, a, m.Progress(p))) {
                EndStalled(p);
                state = m.Error;
            }
        }
        StatusStep(p, trig);
        const S before = state;
        m.Step(p, a, trig);
        ClearInternalStatus(p);
        if (state == m.Final) {
            // Finishing posts to the component, which may free the record
            // at once: nothing touches it after this.
            lk.unlock();
            ProtocolFinish(p);
            return;
        }
        trig = kAvailPseudo;
        if (state != before) continue;
        if (m.WaitsForData(state) && EngineCharReady(p)) continue;
        break;
    }
}

}  // namespace pellix::zm
