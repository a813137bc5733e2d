// Xmodem engine (the published XMODEM/XMODEM-1K block format; CRC and G
// variants as described with YMODEM).
//
//   sender                          receiver
//                        <-         NAK | "C" | "G"   (repeated until a block)
//   SOH/STX n ~n data check ->
//                        <-         ACK (NAK: sent again; none with G)
//   ...
//   EOT                  ->
//                        <-         NAK               (first EOT)
//   EOT                  ->
//                        <-         ACK
//
// Replies and handshake characters are classified once into an event; the
// waiting states run from tables of {event, action, next, next on failure}.
// Sending and collecting blocks are plain code.
#include "protocols/xmodem.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "comm/error_codes.h"
#include "protocols/framework.h"

namespace pellix {

// Precondition: p.Engine is set and holds an XmodemArea, as InitXYFamily arranges. The cast is not
// checked.
XmodemArea& XArea(ProtocolData& p) { return static_cast<XmodemArea&>(*p.Engine); }

namespace {

// A range test, so it assumes every Xmodem and Ymodem type lies between ptXmodem and ptYmodemG in
// the enum.
bool InXYFamily(const ProtocolData& p) { return p.ProtocolType >= ptXmodem && p.ProtocolType <= ptYmodemG; }
bool IsYmodem(const ProtocolData& p) { return p.ProtocolType == ptYmodem || p.ProtocolType == ptYmodemG; }

// Derives the visible type from the flags. A Ymodem session stays Ymodem, and only G picks its
// variant. Example: Crc on, OneK on, G off gives ptXmodem1K. Crc on, OneK off gives ptXmodemCRC.
void ApplyType(ProtocolData& p, const XmodemArea& a) {
    if (IsYmodem(p)) p.ProtocolType = a.G ? ptYmodemG : ptYmodem;
    else if (!a.Crc) p.ProtocolType = ptXmodem;
    else if (!a.OneK) p.ProtocolType = ptXmodemCRC;
    else p.ProtocolType = a.G ? ptXmodem1KG : ptXmodem1K;
}

// Block length and start character always change together: kStx with long blocks, kSoh with short
// ones.
void Set1K(ProtocolData& p, XmodemArea& a, bool on) {
    a.OneK = on;
    p.BlockLen = static_cast<uint16_t>(on ? kXLongBlock : kXShortBlock);
    a.StartChar = on ? kStx : kSoh;
}

// Turning G on only clears the turn delay. MaxBlockErrors is zeroed later in StartAs. Turning it
// off restores both the delay and the error limit.
void SetG(ProtocolData& p, XmodemArea& a, bool on) {
    a.G = on;
    p.TurnDelay = on ? 0 : kXTurnDelayMs;
    if (!on) a.MaxBlockErrors = kXMaxBlockErrors;
}

void SetCrcMode(ProtocolData& p, XmodemArea& a, bool on) {
    a.Crc = on;
    p.CheckType = on ? bcmCrc16 : bcmChecksum;
}

// Example: crc=false, oneK=false, g=true becomes oneK=true and crc=true. Xmodem ends as
// ptXmodem1KG, Ymodem as ptYmodemG.
void Configure(ProtocolData& p, XmodemArea& a, bool crc, bool oneK, bool g) {
    // G implies 1K, 1K implies CRC.
    oneK = oneK || g;
    crc = crc || oneK;
    SetCrcMode(p, a, crc);
    Set1K(p, a, oneK);
    SetG(p, a, g);
    ApplyType(p, a);
}

// Applies one setter, then only switches features back on to keep the implications. So turning CRC
// off while 1K is still on is undone at once. The callers below therefore switch the dependent
// features off first.
int Switch(ProtocolData& p, void (*apply)(ProtocolData&, XmodemArea&, bool), bool on) {
    if (!InXYFamily(p) || !p.Engine) return ecBadProtocolFunction;
    XmodemArea& a = XArea(p);
    apply(p, a, on);
    // Keep the implications: G needs 1K, 1K needs CRC.
    if (a.G && !a.OneK) Set1K(p, a, true);
    if (a.OneK && !a.Crc) SetCrcMode(p, a, true);
    ApplyType(p, a);
    return 0;
}

}  // namespace

// Takes ownership of the area. Batch is set only for Ymodem types. FinishWait 0 makes TxSendBlock
// compute the last drain wait itself. A non-Ymodem type passed in is replaced by ApplyType; for
// example ptXmodem with crc=true ends as ptXmodemCRC.
int InitXYFamily(ProtocolData& p, std::unique_ptr<XmodemArea> a, TProtocolType type, bool crc, bool oneK, bool g) {
    p.Engine = std::move(a);
    p.ProtocolType = type;
    p.Batch = type == ptYmodem || type == ptYmodemG;
    p.Overhead = kXOverhead;
    p.FinishWait = 0;
    ResetFileHooks(p);
    Configure(p, XArea(p), crc, oneK, g);
    return 0;
}

// An allocation failure is returned as ecOutOfMemory instead of escaping as an exception.
int InitXmodem(ProtocolData& p, bool crc, bool oneK, bool g) {
    std::unique_ptr<XmodemArea> a;
    try {
        a = std::make_unique<XmodemArea>();
    } catch (const std::bad_alloc&) {
        return ecOutOfMemory;
    }
    return InitXYFamily(p, std::move(a), ptXmodem, crc, oneK, g);
}

bool IsTimeoutTrigger(const ProtocolData& p, WParam trig) { return trig == static_cast<WParam>(p.TimeoutTrigger); }

// BlockErrors is reset per block or phase, while TotalErrors runs until StartAs clears it.
// ForceStatus makes the error show at once.
void CountBlockError(ProtocolData& p) {
    ++p.BlockErrors;
    ++p.TotalErrors;
    p.ForceStatus = true;
}

// The first call only arms the handshake time-out; each later call also counts an error. Example
// with HandshakeRetry 3: calls 1 to 3 arm the timer, and call 4 reports ecTimeout and returns
// false.
bool NextHandshakeWait(ProtocolData& p) {
    if (++p.HandshakeAttempt > p.HandshakeRetry) {
        ReportError(p, ecTimeout);
        return false;
    }
    ArmTimeout(p, p.HandshakeWait);
    if (p.HandshakeAttempt > 1) CountBlockError(p);
    return true;
}

// The NextFile hook selects the file. When it finds none, ecNoMatchingFiles is reported unless an
// earlier error is already recorded.
bool FirstFileToSend(ProtocolData& p) {
    ResetStatus(p);
    ShowFirstStatus(p);
    if (p.NextFile(p)) return true;
    ShowLastStatus(p);
    if (p.ProtocolError == 0) p.ProtocolError = ecNoMatchingFiles;
    return false;
}

// Only the last Switch's result is returned. The two earlier calls fail the same way when the
// engine is missing.
int SetXmodemCrc(ProtocolData& p, bool on) {
    // Without CRC there is neither 1K nor G.
    if (!on) {
        Switch(p, SetG, false);
        Switch(p, Set1K, false);
    }
    return Switch(p, SetCrcMode, on);
}
// G is dropped first; otherwise Switch would turn 1K back on for it.
int SetXmodem1K(ProtocolData& p, bool on) {
    if (!on) Switch(p, SetG, false);
    return Switch(p, Set1K, on);
}
int SetXmodemG(ProtocolData& p, bool on) { return Switch(p, SetG, on); }

// BlockWait sets the time-outs for replies, for received blocks and for EOT resends.
int SetXYmodemBlockWait(ProtocolData& p, uint16_t ticks) {
    if (!InXYFamily(p) || !p.Engine) return ecBadProtocolFunction;
    XArea(p).BlockWait = ticks;
    return 0;
}

// Drains all pending input and returns the last NAK, "C" or "G" seen. It returns kNoHandshake when
// only other bytes came and kNoInput when nothing came. A CAN run reaching the limit anywhere
// overrides all of these. CanCount lives in the area, so a pair split across two calls still
// cancels. Example: "x", "C" gives kWantCrc.
int XLastHandshakeChar(ProtocolData& p, XmodemArea& a) {
    int last = kNoInput;
    bool cancelled = false;
    for (int c = EngineGetChar(p); c >= 0; c = EngineGetChar(p)) {
        // Two CANs in a row cancel; one alone is noise.
        a.CanCount = c == kCan ? a.CanCount + 1 : 0;
        if (a.CanCount >= kXSenderCansToCancel) cancelled = true;
        if (c == kNak || c == kWantCrc || c == kWantG) last = c;
        else if (last == kNoInput) last = kNoHandshake;
    }
    return cancelled ? kCan : last;
}

// Queued output is flushed before the three CANs and three backspaces are written.
void SendXCancel(ProtocolData& p) {
    static const uint8_t seq[] = {kCan, kCan, kCan, kBs, kBs, kBs};
    FlushOutBuffer(p.Port);
    PutBlock(p.Port, seq, sizeof seq);
    p.ForceStatus = true;
}

// ---------------------------------------------------------------- driver

void DriveMachine(const MachineOps& ops, MsgId msg, WParam wParam, LParam lParam) {
    // The record is found through the port's user data slot 1. A message for a port without a
    // record or engine is ignored. The recursive lock is held for the whole loop.
    auto* pp = static_cast<ProtocolData*>(GetUserData(PortOfLParam(lParam), 1));
    if (!pp || !pp->Engine) return;
    ProtocolData& p = *pp;
    std::unique_lock<std::recursive_mutex> lk(*p.Lock);
    // A machine already in its Done state ignores further messages.
    if (ops.Final(p)) return;
    WParam trig = TriggerOfCall(msg, wParam);
    bool first = true;
    // Bounded so that a flood of input cannot hold the dispatcher for ever.
    for (int guard = 0; guard < 100000; ++guard) {
        // Abort checks run only before the Finishing states. Carrier loss is checked on every
        // pass, while cancel and no-progress are checked only on the first pass of a message.
        if (!ops.Finishing(p)) {
            if (CarrierLost(p, trig)) {
                ops.Abort(p, false);
            } else if (msg == apx_Cancel && first) {
                p.ProtocolStatus = psCancelRequested;
                ops.Abort(p, true);
            } else if (first && ops.Progress && NoProgressFor(p, ops.Progress(p))) {
                ReportError(p, ecTimeout);
                p.ProtocolStatus = psTimeout;
                ops.Abort(p, true);
            }
        }
        first = false;
        StatusStep(p, trig);
        const StepWait w = ops.Step(p, trig);
        if (ops.Final(p)) {
            // Finishing posts to the component, which may free the record.
            lk.unlock();
            // The lock is released first. After ProtocolFinish, p must not be touched, because the
            // record may be gone.
            ProtocolFinish(p);
            return;
        }
        // Later passes see only the pseudo trigger, so a time-out trigger is acted on once per
        // message.
        trig = kAvailPseudo;
        // Again steps at once. Data steps again only while input is waiting. Trigger, or Data with
        // no input, returns and waits for the next message.
        if (w == StepWait::Again) continue;
        if (w == StepWait::Data && EngineCharReady(p)) continue;
        break;
    }
}

// ---------------------------------------------------------------- transmit

namespace {

enum class TxEvent : uint8_t { Ack, Nak, WantCrc, WantG, Can, Other, Timeout, Nothing };

// In Handshake the reply is read by XLastHandshakeChar. In the other waiting states all pending
// bytes are read and judged together.
TxEvent ClassifyReply(ProtocolData& p, XmodemArea& a, WParam trig) {
    if (a.Tx == XTxState::Handshake) {
        const int h = XLastHandshakeChar(p, a);
        if (h == kNoInput) return IsTimeoutTrigger(p, trig) ? TxEvent::Timeout : TxEvent::Nothing;
        if (h == kNoHandshake) return TxEvent::Other;
        return h == kNak ? TxEvent::Nak : h == kWantCrc ? TxEvent::WantCrc : h == kWantG ? TxEvent::WantG : TxEvent::Can;
    }
    // The answer to a block is one byte. An ACK counts only when it came
    // alone: among other bytes it is as likely noise as an answer, and a block
    // taken for delivered that was not makes a corrupt file reported as sent;
    // the block goes again instead. After the EOT, what follows the ACK
    // (Ymodem's next "C") is left for the next state.
    int first = -1, count = 0;
    bool nak = false, ack = false, cancelled = false;
    for (int k = EngineGetChar(p); k >= 0; k = EngineGetChar(p)) {
        if (count++ == 0) first = k;
        // The break comes before the CAN count, so the bytes after this ACK stay unread for the
        // next state.
        if (k == kAck && count == 1 && a.Tx == XTxState::WaitEotReply) break;
        a.CanCount = k == kCan ? a.CanCount + 1 : 0;
        if (a.CanCount >= kXSenderCansToCancel) cancelled = true;
        ack = ack || k == kAck;
        nak = nak || k == kNak;
    }
    if (count == 0) return IsTimeoutTrigger(p, trig) ? TxEvent::Timeout : TxEvent::Nothing;
    if (cancelled) return TxEvent::Can;
    // Several bytes give Nak only when a NAK came without any ACK. Example: "x", NAK gives Nak,
    // while ACK, "x" gives Other, and the block is sent again.
    if (count > 1) return nak && !ack ? TxEvent::Nak : TxEvent::Other;
    switch (first) {
    case kAck: return TxEvent::Ack;
    case kNak: return TxEvent::Nak;
    case kWantCrc: return TxEvent::WantCrc;
    case kWantG: return TxEvent::WantG;
    // A lone CAN leaves CanCount at 1, so a CAN in the next reply reaches the limit and gives Can.
    case kCan: return TxEvent::Nothing;   // the second may follow
    default: return TxEvent::Other;
    }
}

// Arms the output-empty trigger at level 0 together with a time-out. Whichever fires first ends
// the wait.
void WaitOutputEmpty(ProtocolData& p, int32_t ticks) {
    SetStatusTrigger(p.Port, static_cast<TriggerHandle>(p.OutBuffUsedTrigger), 0, true);
    ArmTimeout(p, ticks);
}

// Byte counts use ReadSize, the real data, but FileOfs advances by the whole BlockLen. Example: a
// last block of 100 bytes in 128 adds 100 to BytesTransferred and 128 to FileOfs.
void Delivered(ProtocolData& p, XmodemArea& a) {
    p.BytesTransferred += a.ReadSize;
    p.BytesRemaining = std::max<int64_t>(0, p.BytesRemaining - a.ReadSize);
    ++p.BlockNum;
    ++a.Expected;
    p.FileOfs += p.BlockLen;
}

// Handshake character actions; they return false for the failure branch.
bool StartAs(ProtocolData& p, XmodemArea& a, bool crc, bool g) {
    // Inside Ymodem CRC is settled by block 0: a NAK here only means "go on".
    if (!(a.Sub && a.Crc && !crc)) SetCrcMode(p, a, crc);
    // The receiver's character decides streaming, whatever we were set to.
    if (g) Set1K(p, a, true);
    // SetG runs only on a change, so its delay and error-limit side effects happen only then.
    if (g != a.G) SetG(p, a, g);
    ApplyType(p, a);
    // The timer starts on the first start character only. A Ymodem sub-transfer already in
    // progress keeps its timer.
    if (!p.InProgress) NewTimer(p.Timer, 1);
    p.InProgress = true;
    p.FileOfs = 0;
    p.BlockErrors = p.TotalErrors = 0;
    // With G the limit is 0, so one error makes TxSendBlock fail. The 1K fallback is not tried in
    // G.
    if (a.G) a.MaxBlockErrors = 0;
    p.ProtocolStatus = psOK;
    return true;
}
// NAK asks for checksum blocks, "C" for CRC, and "G" for CRC with 1K streaming. None of these
// fail, so both table branches lead to GetBlock.
bool OnNakStart(ProtocolData& p, XmodemArea& a) { return StartAs(p, a, false, false); }
bool OnCrcStart(ProtocolData& p, XmodemArea& a) { return StartAs(p, a, true, false); }
bool OnGStart(ProtocolData& p, XmodemArea& a) { return StartAs(p, a, true, true); }
// Both table branches go to Finished. The cancel status there makes the transfer log as failed.
bool OnCanceled(ProtocolData& p, XmodemArea&) {
    p.ProtocolStatus = psCancelRequested;
    FlushOutBuffer(p.Port);
    return true;
}
// What is no start character is waited past, not counted: a receiver may
// print a banner first, and only silence uses up the tries (a storm of
// anything else ends with the no-progress time).
bool OnHandshakeJunk(ProtocolData& p, XmodemArea&) {
    p.ProtocolStatus = psProtocolError;
    p.ForceStatus = true;
    // Never fails, so the row keeps the state in Handshake and only the status display changes.
    return true;
}
// Returns false once HandshakeRetry is used up, which sends the table to Finished.
bool OnHandshakeTimeout(ProtocolData& p, XmodemArea&) { return NextHandshakeWait(p); }
// The ACK is for the last block read. The failure branch goes to EOT when the reader reported end
// of file.
bool OnAck(ProtocolData& p, XmodemArea& a) {
    Delivered(p, a);
    p.ProtocolStatus = psOK;
    return !a.AtEof;   // failure branch: the end of the file
}
// Counted errors are checked against MaxBlockErrors in TxSendBlock. Work is unchanged, so
// SendBlock repeats the same block.
bool OnBlockNak(ProtocolData& p, XmodemArea&) {
    CountBlockError(p);
    p.ProtocolStatus = psBlockCheckError;
    return true;
}
bool OnBlockJunk(ProtocolData& p, XmodemArea&) {
    CountBlockError(p);
    p.ProtocolStatus = psProtocolError;
    return true;
}
bool OnBlockTimeout(ProtocolData& p, XmodemArea&) {
    CountBlockError(p);
    p.ProtocolStatus = psTimeout;
    return true;
}
// psEndFile is the only status the Finished state takes as success.
bool OnEotAck(ProtocolData& p, XmodemArea&) {
    p.ProtocolStatus = psEndFile;
    return true;
}
// EotNaks is reset only in SendEot, so it counts every NAK to this file's EOT. It does not count
// toward BlockErrors. The first NAK is the normal answer to the first EOT.
bool OnEotNak(ProtocolData& p, XmodemArea& a) {
    if (++a.EotNaks >= kXEotNaksToGiveUp) {
        SendXCancel(p);
        ReportError(p, ecTooManyErrors);
        return false;
    }
    return true;
}

// One row per state and event. The action's result chooses between Next and NextOnFailure.
struct TxRow {
    XTxState State;
    TxEvent Event;
    bool (*Action)(ProtocolData&, XmodemArea&);
    XTxState Next;
    XTxState NextOnFailure;
};

using S = XTxState;
using E = TxEvent;
// Every waiting state has a row for each event it reacts to; Nothing keeps waiting.
constexpr TxRow kTxTable[] = {
    {S::Handshake, E::Nak, OnNakStart, S::GetBlock, S::GetBlock},
    {S::Handshake, E::WantCrc, OnCrcStart, S::GetBlock, S::GetBlock},
    {S::Handshake, E::WantG, OnGStart, S::GetBlock, S::GetBlock},
    {S::Handshake, E::Can, OnCanceled, S::Finished, S::Finished},
    {S::Handshake, E::Ack, OnHandshakeJunk, S::Handshake, S::Finished},
    {S::Handshake, E::Other, OnHandshakeJunk, S::Handshake, S::Finished},
    {S::Handshake, E::Timeout, OnHandshakeTimeout, S::Handshake, S::Finished},

    {S::WaitReply, E::Ack, OnAck, S::GetBlock, S::SendEot},
    {S::WaitReply, E::Nak, OnBlockNak, S::SendBlock, S::SendBlock},
    {S::WaitReply, E::Can, OnCanceled, S::Finished, S::Finished},
    {S::WaitReply, E::WantCrc, OnBlockJunk, S::SendBlock, S::SendBlock},
    {S::WaitReply, E::WantG, OnBlockJunk, S::SendBlock, S::SendBlock},
    {S::WaitReply, E::Other, OnBlockJunk, S::SendBlock, S::SendBlock},
    {S::WaitReply, E::Timeout, OnBlockTimeout, S::SendBlock, S::SendBlock},

    {S::WaitEotReply, E::Ack, OnEotAck, S::Finished, S::Finished},
    {S::WaitEotReply, E::Nak, OnEotNak, S::ResendEot, S::Finished},
    {S::WaitEotReply, E::Can, OnCanceled, S::Finished, S::Finished},
    {S::WaitEotReply, E::WantCrc, OnBlockJunk, S::ResendEot, S::ResendEot},
    {S::WaitEotReply, E::WantG, OnBlockJunk, S::ResendEot, S::ResendEot},
    {S::WaitEotReply, E::Other, OnBlockJunk, S::ResendEot, S::ResendEot},
    {S::WaitEotReply, E::Timeout, nullptr, S::ResendEot, S::ResendEot},
};

// Runs the table for a waiting state; Data when nothing happened.
StepWait RunTxTable(ProtocolData& p, XmodemArea& a, WParam trig) {
    // The first row matching state and event wins. An event with no row leaves the state as it is
    // and keeps waiting.
    const TxEvent ev = ClassifyReply(p, a, trig);
    if (ev == TxEvent::Nothing) return StepWait::Data;
    for (const TxRow& r : kTxTable) {
        if (r.State != a.Tx || r.Event != ev) continue;
        // A missing action counts as success. For example, an EOT time-out goes straight to
        // ResendEot without counting an error.
        const bool ok = r.Action ? r.Action(p, a) : true;
        a.Tx = ok ? r.Next : r.NextOnFailure;
        return StepWait::Again;
    }
    return StepWait::Data;
}

// Code 0 means the error was already reported. A non-zero code is kept only if no earlier error
// exists.
void TxFail(ProtocolData& p, XmodemArea& a, int code) {
    SendXCancel(p);
    if (code && p.ProtocolError == 0) ReportError(p, code);
    a.Tx = XTxState::Finished;
}

StepWait TxSendBlock(ProtocolData& p, XmodemArea& a) {
    // Nothing left to send, either an empty file or data ending on a block boundary, so the
    // transfer goes straight to EOT.
    if (a.ReadSize == 0) {
        a.Tx = XTxState::SendEot;
        return StepWait::Again;
    }
    if (p.BlockErrors > a.MaxBlockErrors) {
        // Example: with MaxBlockErrors 5, a sixth error in a row on a 1K block switches to
        // 128-byte blocks and runs GetBlock again at the short length.
        if (a.OneK && p.BlockLen == kXLongBlock && !a.G) {
            // A line that cannot carry 1K blocks may still carry short ones.
            Set1K(p, a, false);
            p.BlockErrors = 0;
            a.Tx = XTxState::GetBlock;
            return StepWait::Again;
        }
        TxFail(p, a, ecTooManyErrors);
        return StepWait::Again;
    }
    // Whatever came before the block cannot be its answer.
    if (!a.G) EngineFlushInput(p);
    // Resetting here stops a lone CAN seen before the block from pairing with one in its reply.
    a.CanCount = 0;
    uint8_t frame[kXMaxFrame];
    // The block number is Expected truncated to 8 bits, so it wraps: Expected 257 goes on the line
    // as 1.
    const int n = XBuildBlock(frame, static_cast<uint8_t>(a.Expected), a.Work.data(), p.BlockLen, a.Crc);
    // A failed write ends the transfer without a cancel sequence.
    if (PutBlock(p.Port, frame, n) < 0) {
        FlushOutBuffer(p.Port);
        if (p.ProtocolError == 0) ReportError(p, ecProtocolError);
        a.Tx = XTxState::Finished;
        return StepWait::Again;
    }
    // Without G the reply is awaited only after the block has left the output buffer.
    if (!a.G) {
        WaitOutputEmpty(p, p.TransmitTimeout);
        a.Tx = XTxState::WaitDrain;
        return StepWait::Data;
    }
    // Streaming: a NAK or CAN from the receiver ends it.
    if (EngineCharReady(p)) {
        const int c = EngineGetChar(p);
        if (c == kCan || c == kNak) {
            p.ProtocolStatus = psCancelRequested;
            FlushOutBuffer(p.Port);
            a.Tx = XTxState::Finished;
            return StepWait::Again;
        }
    }
    // In G a block counts as delivered as soon as it is queued, since no ACK will come.
    Delivered(p, a);
    if (!a.AtEof) {
        a.Tx = XTxState::GetBlock;
        return StepWait::Again;
    }
    // Example with FinishWait 0: 2048 bytes queued at 960 cps give 2048*182/9600 = 38. With
    // BlockWait 91 that is 129, doubled to 258. Clamping cps to at least 1 avoids division by
    // zero.
    int32_t wait = p.FinishWait;
    if (wait == 0) {
        const int32_t cps = std::max<int32_t>(p.ActCPS, 1);
        wait = 2 * (OutBuffUsed(p.Port) * 182 / (cps * 10) + a.BlockWait);
    }
    WaitOutputEmpty(p, wait);
    a.Tx = XTxState::WaitLastDrain;
    return StepWait::Trigger;
}

// True when the empty trigger fired or the buffer is already empty.
bool OutputEmpty(ProtocolData& p, WParam trig) {
    return trig == static_cast<WParam>(p.OutBuffUsedTrigger) || OutBuffUsed(p.Port) == 0;
}

}  // namespace

// Each call acts on the current state and returns how the driver should wait. Again steps at once,
// Data waits for input and Trigger waits for a trigger.
StepWait XTxStep(ProtocolData& p, XmodemArea& a, WParam trig) {
    switch (a.Tx) {
    case XTxState::Initial:
        try {
            // Sized for the long block in every mode, so the 1K fallback and G need no new buffer.
            a.Work.assign(kXLongBlock, 0);
        } catch (const std::bad_alloc&) {
            ReportError(p, ecOutOfMemory);
            a.Tx = XTxState::Finished;
            return StepWait::Again;
        }
        p.LogFile(p, lfTransmitStart);
        p.ProtocolStatus = psProtocolHandshake;
        p.ForceStatus = true;
        // On failure, Finished still calls FinishReading and logs the failure.
        if (p.PrepareReading(p) < 0) {
            a.Tx = XTxState::Finished;
            return StepWait::Again;
        }
        a.Expected = 1;
        p.HandshakeAttempt = 0;
        // The first NextHandshakeWait only arms the time-out, so it can fail only when
        // HandshakeRetry is 0.
        a.Tx = NextHandshakeWait(p) ? XTxState::Handshake : XTxState::Finished;
        return StepWait::Data;
    case XTxState::Handshake:
    case XTxState::WaitReply:
    case XTxState::WaitEotReply: return RunTxTable(p, a, trig);
    case XTxState::GetBlock: {
        int size = p.BlockLen;
        // ReadProtocolBlock sets size to the bytes read. A negative result is an error and 1 marks
        // the end of the file.
        const int r = p.ReadProtocolBlock(p, a.Work.data(), size);
        if (r < 0) {
            if (p.ProtocolError == 0) ReportError(p, r);
            TxFail(p, a, 0);
            return StepWait::Again;
        }
        a.AtEof = r == 1;
        a.ReadSize = size;
        // The last block is padded with Ctrl-Z.
        if (size < p.BlockLen) std::memset(a.Work.data() + size, kCtrlZ, static_cast<size_t>(p.BlockLen - size));
        // Errors count per block, so the limit applies to retries of this block alone.
        p.BlockErrors = 0;
        ArmTimeout(p, p.TransmitTimeout);
        // Space is awaited for the whole frame, so PutBlock is not called without room for it.
        const int need = p.BlockLen + kXExtraCrc + 1;
        if (OutBuffFree(p.Port) >= need) {
            a.Tx = XTxState::SendBlock;
            return StepWait::Again;
        }
        SetStatusTrigger(p.Port, static_cast<TriggerHandle>(p.OutBuffFreeTrigger), static_cast<uint16_t>(need), true);
        a.Tx = XTxState::WaitRoom;
        return StepWait::Trigger;
    }
    case XTxState::WaitRoom:
        // In G this is the one place a CAN can arrive while the buffer is full.
        if (a.G && EngineCharReady(p) && EngineGetChar(p) == kCan) {
            p.ProtocolStatus = psCancelRequested;
            FlushOutBuffer(p.Port);
            a.Tx = XTxState::Finished;
            return StepWait::Again;
        }
        if (OutBuffFree(p.Port) >= p.BlockLen + kXExtraCrc + 1 ||
            trig == static_cast<WParam>(p.OutBuffFreeTrigger)) {
            a.Tx = XTxState::SendBlock;
            return StepWait::Again;
        }
        // This is the TransmitTimeout armed in GetBlock.
        if (IsTimeoutTrigger(p, trig)) {
            ReportError(p, ecTimeout);
            a.Tx = XTxState::Finished;
            return StepWait::Again;
        }
        return StepWait::Trigger;
    case XTxState::SendBlock: return TxSendBlock(p, a);
    case XTxState::WaitDrain:
        // A reply can only follow the whole block: it proves the drain too.
        if (OutputEmpty(p, trig) || IsTimeoutTrigger(p, trig) || EngineCharReady(p)) {
            // The receiver times out first and asks again; a sender that
            // resent at the same moment would meet a second, stale reply.
            ArmTimeout(p, kXSenderWaitFactor * a.BlockWait);
            // The reply time-out starts only after the drain, so a slow line does not eat into it.
            a.Tx = XTxState::WaitReply;
            return StepWait::Again;
        }
        return StepWait::Data;
    case XTxState::WaitLastDrain:
        // A drain time-out also moves on to EOT.
        if (OutputEmpty(p, trig) || IsTimeoutTrigger(p, trig)) {
            a.Tx = XTxState::SendEot;
            return StepWait::Again;
        }
        return StepWait::Trigger;
    case XTxState::SendEot:
        // From here on, BlockErrors grows only through the junk rows of WaitEotReply. NAKs are
        // counted in EotNaks, and time-outs are not counted.
        p.BlockErrors = 0;
        a.EotNaks = 0;
        PutChar(p.Port, kEot);
        ArmTimeout(p, p.TransmitTimeout);
        a.Tx = XTxState::WaitEotReply;
        return StepWait::Data;
    case XTxState::ResendEot:
        // EOT is answered in G mode too, so the usual limit applies.
        if (p.BlockErrors > kXMaxBlockErrors) {
            TxFail(p, a, ecTooManyErrors);
            return StepWait::Again;
        }
        PutChar(p.Port, kEot);
        // A resend waits BlockWait rather than the TransmitTimeout used for the first EOT.
        ArmTimeout(p, a.BlockWait);
        a.Tx = XTxState::WaitEotReply;
        return StepWait::Data;
    case XTxState::Finished: {
        // Success needs both psEndFile and no recorded error. Unsent output is flushed on failure.
        const bool ok = p.ProtocolStatus == psEndFile && p.ProtocolError == 0;
        if (!ok) FlushOutBuffer(p.Port);
        p.FinishReading(p);
        p.LogFile(p, ok ? lfTransmitOk : lfTransmitFail);
        a.Work.clear();
        a.Work.shrink_to_fit();
        // Inside a batch transfer, the caller owns the final status and InProgress.
        if (!a.Sub) {
            ShowLastStatus(p);
            p.InProgress = false;
        }
        a.Tx = XTxState::Done;
        return StepWait::Trigger;
    }
    // Done is what the driver's Final test looks for. Nothing more happens here.
    case XTxState::Done: return StepWait::Trigger;
    }
    return StepWait::Trigger;
}

// ---------------------------------------------------------------- receive

namespace {

enum class RxEvent : uint8_t {
    BlockStart, EotFirst, EotSecond, Can, CanLast, Junk, TimeoutRetry, TimeoutGiveUp, TimeoutEot, Nothing
};

// Sends the cancel sequence and sets the status. The error code is kept only if none was recorded
// before. Code 0 reports nothing.
void RxFail(ProtocolData& p, XmodemArea& a, int code, uint16_t status) {
    SendXCancel(p);
    p.ProtocolStatus = status;
    if (code && p.ProtocolError == 0) ReportError(p, code);
    a.Rx = XRxState::Finished;
}

// The first character of a block, or a time-out while waiting for one.
RxEvent ClassifyBlockStart(ProtocolData& p, XmodemArea& a, WParam trig) {
    // One character is classified per call. With no input, only a time-out trigger produces an
    // event.
    if (!EngineCharReady(p)) {
        if (!IsTimeoutTrigger(p, trig)) return RxEvent::Nothing;
        // A single EOT followed by silence is taken as the end, just like a second EOT.
        if (a.EotCount == 1) return RxEvent::TimeoutEot;
        CountBlockError(p);
        // A time-out right after a CAN gives up as a cancel, whatever the error count.
        return p.BlockErrors <= a.MaxBlockErrors && a.CanCount == 0 ? RxEvent::TimeoutRetry
                                                                    : RxEvent::TimeoutGiveUp;
    }
    const int c = EngineGetChar(p);
    switch (c) {
    case kSoh:
    case kStx:
        a.RxBlockLen = c == kStx ? kXLongBlock : kXShortBlock;
        // Every other character clears the counters, so EOTs and CANs must arrive back to back to
        // count.
        a.EotCount = a.CanCount = 0;
        return RxEvent::BlockStart;
    case kEot:
        a.CanCount = 0;
        return ++a.EotCount >= 2 ? RxEvent::EotSecond : RxEvent::EotFirst;
    case kCan:
        a.EotCount = 0;
        return ++a.CanCount >= kXCansToCancel ? RxEvent::CanLast : RxEvent::Can;
    default:
        a.EotCount = a.CanCount = 0;
        return RxEvent::Junk;
    }
}

// Repeats the current handshake character and restarts the handshake time-out.
void SendHandshake(ProtocolData& p, XmodemArea& a) {
    PutChar(p.Port, a.HandshakeChar);
    ArmTimeout(p, p.HandshakeWait);
}

// Answers one of the block-start events in the waiting states of both
// receivers; true when it was one of them (state set).
template <class St>
bool OnBlockStartEvent(ProtocolData& p, XmodemArea& a, RxEvent ev, St& state, St collect, St retry, St done) {
    // Shared by every receiver waiting state. Each caller passes its own state variable and the
    // states for collecting, re-asking and ending.
    switch (ev) {
    case RxEvent::BlockStart:
        if (!p.InProgress) NewTimer(p.Timer, 1);
        p.InProgress = true;
        a.Col.Start(a.RxBlockLen, a.Crc);
        ArmTimeout(p, a.BlockWait);
        state = collect;
        return true;
    case RxEvent::EotFirst:
        // The state stays unchanged: the second EOT, or its time-out, ends the file.
        PutChar(p.Port, kNak);
        ArmTimeout(p, a.BlockWait);
        return true;
    case RxEvent::EotSecond:
    case RxEvent::TimeoutEot:
        PutChar(p.Port, kAck);
        p.ProtocolStatus = psEndFile;
        state = done;
        return true;
    // Keeps waiting for the rest of the CAN run.
    case RxEvent::Can: return true;
    case RxEvent::CanLast:
        SendXCancel(p);
        p.ProtocolStatus = psCancelRequested;
        state = done;
        return true;
    case RxEvent::Junk:
        // Junk leaves the state as it is, so the next byte is classified again.
        p.ProtocolStatus = psProtocolError;
        p.ForceStatus = true;
        return true;
    case RxEvent::TimeoutRetry:
        state = retry;
        return true;
    case RxEvent::TimeoutGiveUp:
        // The sender already cancelled, so no cancel sequence or error is sent back.
        if (a.CanCount > 0) {
            p.ProtocolStatus = psCancelRequested;
        } else {
            SendXCancel(p);
            p.ProtocolStatus = psTimeout;
            ReportError(p, ecTooManyErrors);
        }
        state = done;
        return true;
    // False makes the caller wait for more input.
    case RxEvent::Nothing: return false;
    }
    return false;
}

// Judges a collected block: status set, reply sent; true when its data is new.
bool CheckAndReply(ProtocolData& p, XmodemArea& a) {
    // A number that does not match its complement is line damage like a bad
    // check: asking again costs one block, giving up costs the transfer.
    if (XCheckBody(a.Col.Body, a.RxBlockLen, a.Crc) != XBodyCheck::Ok) {
        CountBlockError(p);
        // Dropping the rest of the input keeps leftover bytes of the damaged block from being read
        // as the next start.
        EngineFlushInput(p);
        p.ProtocolStatus = psBlockCheckError;
        PutChar(p.Port, kNak);
        return false;
    }
    // Body holds the number, then its complement, then the data, which is written from Body+2.
    const uint8_t num = a.Col.Body[0];
    // A repeat of the previous block means the ACK was lost. It is acknowledged again and its data
    // dropped. Example: Expected 5 and number 4. The 8-bit cast handles wrap, so Expected 256
    // matches number 255.
    if (num == static_cast<uint8_t>(a.Expected - 1)) {
        if (!a.G) PutChar(p.Port, kAck);
        p.ProtocolStatus = psDuplicateBlock;
        p.ForceStatus = true;
        return false;
    }
    // Any other number cannot be recovered and ends the transfer with a sequence error.
    if (num != a.Expected) {
        RxFail(p, a, ecSequenceError, psSequenceError);
        return false;
    }
    if (!a.G) PutChar(p.Port, kAck);
    ++a.Expected;
    ++p.BlockNum;
    // The full block length is counted, padding included.
    p.BytesTransferred += a.RxBlockLen;
    p.BytesRemaining = std::max<int64_t>(0, p.BytesRemaining - a.RxBlockLen);
    p.BlockErrors = 0;
    p.ProtocolStatus = psOK;
    return true;
}

// Only the part after the last '/' is changed. Example: "dir/a.txt" becomes "dir/A.TXT". The
// unsigned char cast keeps toupper defined for bytes above 127.
void UpcaseNamePart(std::string& path) {
    const size_t k = path.find_last_of('/');
    for (size_t i = k == std::string::npos ? 0 : k + 1; i < path.size(); ++i)
        path[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(path[i])));
}

// Inside a batch the final status display and InProgress are left to the caller.
void RxCleanup(ProtocolData& p, XmodemArea& a) {
    a.Work.clear();
    a.Work.shrink_to_fit();
    if (!a.Sub) {
        ShowLastStatus(p);
        p.InProgress = false;
    }
    a.Rx = XRxState::Done;
}

}  // namespace

// Each call acts on the current state and returns how the driver should wait. Again steps at once,
// Data waits for input and Trigger waits for a trigger.
StepWait XRxStep(ProtocolData& p, XmodemArea& a, WParam trig) {
    switch (a.Rx) {
    case XRxState::Initial: {
        try {
            // Sized for the largest body, so any block the sender chooses fits.
            a.Work.assign(kXMaxBody, 0);
        } catch (const std::bad_alloc&) {
            ReportError(p, ecOutOfMemory);
            a.Rx = XRxState::Rejected;
            return StepWait::Again;
        }
        // The name must already be set before receiving starts.
        if (p.PathName.empty()) {
            ReportError(p, ecNoFilename);
            a.Rx = XRxState::Rejected;
            return StepWait::Again;
        }
        if (p.UpcaseFileNames) UpcaseNamePart(p.PathName);
        p.LogFile(p, lfReceiveStart);
        // A refused file sends the cancel sequence at once, so the sender stops.
        if (!p.AcceptFile(p)) {
            SendXCancel(p);
            p.ProtocolStatus = psFileRejected;
            a.Rx = XRxState::Rejected;
            return StepWait::Again;
        }
        // A Ymodem name with directories, as accepted: they are made below the destination.
        if (a.Sub && p.Flag(afHonorDirectory) && !p.DestDir.empty()) {
            if (const int d = MakeParentDirs(p.DestDir, p.PathName); d < 0) {
                ReportError(p, d);
                SendXCancel(p);
                a.Rx = XRxState::Rejected;
                return StepWait::Again;
            }
        }
        const int r = p.PrepareWriting(p);
        // The hook can return 0 yet still mark the file unwritable through the status. The error
        // is then reported here.
        if (r == 0 && p.ProtocolStatus == psCantWriteFile) ReportError(p, ecCantWriteFile);
        // The sender is told at once, not left waiting for a handshake.
        if (r < 0 || !p.FileOpen) SendXCancel(p);
        if (r < 0 || !p.FileOpen) {
            a.Rx = XRxState::Rejected;
            return StepWait::Again;
        }
        p.FileOfs = 0;
        // The first handshake character follows the mode: "G", then "C", then NAK.
        a.HandshakeChar = a.G ? kWantG : a.Crc ? kWantCrc : kNak;
        a.Expected = 1;
        a.EotCount = a.CanCount = 0;
        SendHandshake(p, a);
        a.Rx = XRxState::Start;
        return StepWait::Data;
    }
    case XRxState::Start:
        // Any byte is left in the input for WaitBlock to classify.
        if (EngineCharReady(p)) {
            a.Rx = XRxState::WaitBlock;
            return StepWait::Again;
        }
        if (!IsTimeoutTrigger(p, trig)) return StepWait::Data;
        CountBlockError(p);
        // Each silent handshake counts as an error. The limit ends the attempt with a cancel.
        if (p.BlockErrors > a.MaxBlockErrors) {
            RxFail(p, a, ecTooManyErrors, psProtocolError);
            return StepWait::Again;
        }
        // Example: after more than kXCrcTries unanswered "C"s, the receiver drops to checksum
        // mode, restarts the error count and sends NAK from then on.
        if (a.HandshakeChar == kWantCrc && p.BlockErrors > kXCrcTries) {
            // A sender that does not know "C" waits for a NAK.
            p.BlockErrors = 0;
            SetCrcMode(p, a, false);
            ApplyType(p, a);
            a.HandshakeChar = kNak;
        }
        SendHandshake(p, a);
        return StepWait::Data;
    case XRxState::WaitBlock: {
        const RxEvent ev = ClassifyBlockStart(p, a, trig);
        // Re-asking goes through Start, which repeats the handshake character on later time-outs.
        if (ev == RxEvent::TimeoutRetry) {
            SendHandshake(p, a);
            a.Rx = XRxState::Start;
            return StepWait::Data;
        }
        if (!OnBlockStartEvent(p, a, ev, a.Rx, XRxState::Collect, XRxState::Start, XRxState::Finished))
            return StepWait::Data;
        return StepWait::Again;
    }
    case XRxState::Collect:
        // True once the whole block has been collected.
        if (a.Col.Feed(p)) {
            // After the first block, every re-ask is a NAK, never "C" or "G".
            a.HandshakeChar = kNak;
            a.Rx = XRxState::Check;
            return StepWait::Again;
        }
        // A time-out inside a block gives a NAK and then waits for a new block start.
        if (IsTimeoutTrigger(p, trig)) {
            PutChar(p.Port, kNak);
            p.ProtocolStatus = psTimeout;
            CountBlockError(p);
            ArmTimeout(p, a.BlockWait);
            a.Rx = XRxState::WaitBlock;
        }
        return StepWait::Data;
    case XRxState::Check: {
        if (!CheckAndReply(p, a)) {
            // A sequence error has already ended the transfer.
            if (a.Rx == XRxState::Finished) return StepWait::Again;
            if (p.ProtocolStatus == psDuplicateBlock) {
                ArmTimeout(p, a.BlockWait);
                a.Rx = XRxState::WaitBlock;
            } else if (a.G) {
                // Streaming has no way back: a damaged block ends it.
                RxFail(p, a, ecTooManyErrors, psBlockCheckError);
            } else if (p.BlockErrors > a.MaxBlockErrors) {
                RxFail(p, a, ecTooManyErrors, psBlockCheckError);
            } else {
                // Start repeats HandshakeChar, which is now NAK, on each time-out until a block
                // starts.
                ArmTimeout(p, a.BlockWait);
                a.Rx = XRxState::Start;
            }
            return StepWait::Again;
        }
        // The whole block is written, padding included. Failure sends a cancel, but no error code
        // is reported here.
        if (p.WriteProtocolBlock(p, a.Col.Body + 2, a.RxBlockLen) < 0) {
            RxFail(p, a, 0, psCantWriteFile);
            return StepWait::Again;
        }
        p.FileOfs += a.RxBlockLen;
        ArmTimeout(p, a.BlockWait);
        a.Rx = XRxState::WaitBlock;
        return StepWait::Data;
    }
    case XRxState::Rejected:
        // Any file opened is closed, and the attempt is logged as failed.
        p.FinishWriting(p);
        p.LogFile(p, lfReceiveFail);
        RxCleanup(p, a);
        return StepWait::Trigger;
    case XRxState::Finished: {
        const int r = p.FinishWriting(p);
        bool ok = p.ProtocolStatus == psEndFile && p.ProtocolError == 0 && r == 0;
        // AfterFile runs only for a good transfer, and it can still turn the result into a
        // failure.
        if (ok && a.AfterFile) ok = a.AfterFile(p);
        p.LogFile(p, ok ? lfReceiveOk : lfReceiveFail);
        RxCleanup(p, a);
        return StepWait::Trigger;
    }
    case XRxState::Done: return StepWait::Trigger;
    }
    return StepWait::Trigger;
}

// ---------------------------------------------------------------- entries

void PrepareTransmitPartXM(ProtocolData& p) {
    // Standalone send: no file means the machine starts in Done, so the driver ignores its
    // messages.
    XmodemArea& a = XArea(p);
    a.Sub = false;
    if (!FirstFileToSend(p)) {
        a.Tx = XTxState::Done;
        return;
    }
    // The input is not flushed: the receiver's first "C" may be waiting already.
    p.InProgress = false;
    // InProgress stays false until the first start character, when StartAs starts the timer.
    p.ForceStatus = true;
    a.Tx = XTxState::Initial;
}

void PrepareReceivePartXM(ProtocolData& p) {
    XmodemArea& a = XArea(p);
    // Standalone receive begins at Initial, which opens the file and sends the first handshake.
    a.Rx = XRxState::Initial;
    a.Sub = false;
    ResetStatus(p);
    ShowFirstStatus(p);
    p.ForceStatus = false;
    p.InProgress = false;
}

namespace {

// Ending goes through Finished, so the reader is closed and the result is logged. The cancel
// sequence is sent only when asked for.
void XTxAbort(ProtocolData& p, bool cancel) {
    if (cancel) SendXCancel(p);
    p.ForceStatus = true;
    XArea(p).Tx = XTxState::Finished;
}
// Ending goes through Finished, so the file is closed and the failure is logged.
void XRxAbort(ProtocolData& p, bool cancel) {
    if (cancel) SendXCancel(p);
    p.ForceStatus = true;
    XArea(p).Rx = XRxState::Finished;
}

}  // namespace

void XmodemTransmit(MessageTarget*, MsgId msg, WParam wParam, LParam lParam) {
    // The ops table is built once. The Finishing test relies on Finished and Done being the last
    // transmit states in enum order.
    static const MachineOps ops{
        .Step = [](ProtocolData& p, WParam t) { return XTxStep(p, XArea(p), t); },
        .Finishing = [](ProtocolData& p) { return XArea(p).Tx >= XTxState::Finished; },
        .Final = [](ProtocolData& p) { return XArea(p).Tx == XTxState::Done; },
        .Abort = XTxAbort,
        .Progress = [](ProtocolData& p) { return p.BytesTransferred; },
    };
    DriveMachine(ops, msg, wParam, lParam);
}

void XmodemReceive(MessageTarget*, MsgId msg, WParam wParam, LParam lParam) {
    // The Finishing test relies on Rejected, Finished and Done being the last receive states in
    // enum order.
    static const MachineOps ops{
        .Step = [](ProtocolData& p, WParam t) { return XRxStep(p, XArea(p), t); },
        .Finishing = [](ProtocolData& p) { return XArea(p).Rx >= XRxState::Rejected; },
        .Final = [](ProtocolData& p) { return XArea(p).Rx == XRxState::Done; },
        .Abort = XRxAbort,
        .Progress = [](ProtocolData& p) { return p.BytesTransferred; },
    };
    DriveMachine(ops, msg, wParam, lParam);
}

}  // namespace pellix
