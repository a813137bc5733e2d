// ASCII engine.
//
//   sender                              receiver
//   text, paced per character / line ->
//   (output drained: done)               (quiet for the end-of-file
//                                         time-out, or a Ctrl-Z: done)
//
// No framing and no replies: both sides are plain code, one function per
// state; pacing is the only subtle part (short pauses waited here, long
// ones handed to the timer and finished to the millisecond on its return).
#include "protocols/ascii.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <chrono>
#include <thread>

#include "comm/error_codes.h"
#include "platform/clock.h"
#include "protocols/framework.h"
#include "protocols/xmodem.h"

namespace pellix {

// Runs a plain-text transfer as two step machines, one sending and one receiving, each driven by
// DriveMachine through the MachineOps table built in AsciiTransmit or AsciiReceive. InitAscii
// installs the AsciiArea record that every other function reaches through AArea; each setter
// changes it only when the record holds an ASCII engine. Sending reads the file a block at a time,
// translates each byte with AsciiTranslate, writes it to the port and paces it, handing long
// pauses to the port's timer and finishing them on the timer's return. Receiving gathers
// translated characters into the block, writes each full block, and ends the file on a kept Ctrl-Z
// or when the end-of-file time-out passes with no input. PrepareTransmitPartAS or
// PrepareReceivePartAS resets the state before the machine is first driven.
AsciiArea& AArea(ProtocolData& p) { return static_cast<AsciiArea&>(*p.Engine); }

namespace {

constexpr uint8_t kCr = 13, kLf = 10;

// Rounds up so a nonzero delay never becomes zero ticks: 0 ms gives 0, and any delay from 1 ms up
// to one tick's length gives 1; the sum is done in int, so 65535 ms does not overflow.
uint16_t TicksUp(uint16_t ms) { return static_cast<uint16_t>((ms + kMillisecondsPerTick - 1) / kMillisecondsPerTick); }

// Sleeps for what is left and then rechecks the clock, so a sleep that ends early is made up. The
// unsigned subtraction keeps the elapsed time right across a wrap of the millisecond counter.
void PauseOnClock(uint32_t ms) {
    const uint32_t start = NowMilliseconds();
    for (;;) {
        const uint32_t gone = NowMilliseconds() - start;
        if (gone >= ms) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(ms - gone));
    }
}

// Guards the setters and DoneAscii, so a record holding another engine is never cast to AsciiArea.
bool IsAscii(const ProtocolData& p) { return p.ProtocolType == ptAscii && p.Engine; }

}  // namespace

// On a failed allocation it returns ecOutOfMemory and leaves the record untouched; the engine is
// swapped in only after the block exists.
int InitAscii(ProtocolData& p) {
    std::unique_ptr<AsciiArea> a;
    try {
        a = std::make_unique<AsciiArea>();
        a->Block.assign(kAsciiBlockLen, 0);
    } catch (const std::bad_alloc&) {
        return ecOutOfMemory;
    }
    // ServePause and the WaitPace state call Pause through this pointer, so it must be set before
    // any sending.
    a->Pause = PauseOnClock;
    p.Engine = std::move(a);
    p.ProtocolType = ptAscii;
    p.Batch = false;
    p.BlockLen = kAsciiBlockLen;
    p.CheckType = bcmNone;
    p.Overhead = 0;
    p.TurnDelay = 0;
    ResetFileHooks(p);
    return 0;
}

// Frees the engine only when it is ASCII, leaving another engine's area alone.
void DoneAscii(ProtocolData& p) {
    if (IsAscii(p)) p.Engine.reset();
}

// SendBlock uses the millisecond values for pacing; the tick values are stored rounded up by
// TicksUp.
int SetAsciiDelays(ProtocolData& p, uint16_t lineDelayMs, uint16_t charDelayMs) {
    if (!IsAscii(p)) return ecBadProtocolFunction;
    AsciiArea& a = AArea(p);
    a.LineDelay = lineDelayMs;
    a.CharDelay = charDelayMs;
    a.LineDelayTicks = TicksUp(lineDelayMs);
    a.CharDelayTicks = TicksUp(charDelayMs);
    return 0;
}

int SetAsciiEOLChar(ProtocolData& p, uint8_t c) {
    if (!IsAscii(p)) return ecBadProtocolFunction;
    AArea(p).EOLChar = c;
    return 0;
}

int SetAsciiTranslations(ProtocolData& p, TAsciiEOLTranslation cr, TAsciiEOLTranslation lf) {
    if (!IsAscii(p)) return ecBadProtocolFunction;
    AArea(p).CRTrans = cr;
    AArea(p).LFTrans = lf;
    return 0;
}

// Counted in ticks; the receiver re-arms it after every batch of input and every write, so it
// measures quiet time.
int SetAsciiEOFTimeout(ProtocolData& p, uint16_t ticks) {
    if (!IsAscii(p)) return ecBadProtocolFunction;
    AArea(p).EofTimeout = ticks;
    return 0;
}

// Traced: a CR with CRTrans aetAddLFAfter gives CR, LF and 2; a LF with aetAddCRBefore gives CR,
// LF and 2; aetStrip gives 0; any other setting passes the byte through as 1. `out` must hold two
// bytes.
int AsciiTranslate(const AsciiArea& a, uint8_t c, bool suppressCtrlZ, bool sending, uint8_t out[2]) {
    switch (c) {
    case kCr:
        if (a.CRTrans == aetStrip) return 0;
        out[0] = kCr;
        if (a.CRTrans != aetAddLFAfter) return 1;
        out[1] = kLf;
        return 2;
    case kLf:
        if (a.LFTrans == aetStrip) return 0;
        if (a.LFTrans != aetAddCRBefore) {
            out[0] = kLf;
            return 1;
        }
        out[0] = kCr;
        out[1] = kLf;
        return 2;
    case kAsciiCtrlZ:
        // Never sent; with the suppress flag it ends a sent file. Received,
        // it is stored unless suppressed.
        if (sending) return suppressCtrlZ ? -1 : 0;
        if (suppressCtrlZ) return 0;
        out[0] = c;
        return 1;
    default: out[0] = c; return 1;
    }
}

namespace {

// ---------------------------------------------------------------- transmit

// Serves one pause; false when it went to the timer (stop sending for now).
bool ServePause(ProtocolData& p, AsciiArea& a, uint16_t ms) {
    // PaceSpent sums the pauses waited within one Send call. With CharDelay 100, the first two
    // pauses are waited (100, then 200), and the third would reach 300, which is not under 250, so
    // it goes to the timer.
    if (ms == 0) return true;
    if (a.PaceSpent + ms >= kAsciiPaceBudgetMs) {
        // Whole ticks can end up to one tick early: the rest is waited on
        // the timer's return, so the pause comes out exact.
        const int32_t ticks = std::max<int32_t>(1, ms / kMillisecondsPerTick - 1);
        // WaitPace compares against this deadline with a signed difference, so a wrap of the
        // counter is handled.
        a.PaceDeadline = NowMilliseconds() + ms;
        ++a.TimerPaces;
        ArmTimeout(p, ticks);
        a.Tx = ATxState::WaitPace;
        return false;
    }
    a.Pause(ms);
    a.PaceSpent += ms;
    return true;
}

// FileOfs grows by BlockSize, which is already cut short at a suppressed Ctrl-Z. The last block
// arms the output-used trigger at 0 and waits, within TransmitTimeout, for the port to drain.
void EndOfBlock(ProtocolData& p, AsciiArea& a) {
    ++p.BlockNum;
    p.FileOfs += a.BlockSize;
    if (p.InProgress) p.ElapsedTicks = ElapsedTime(p.Timer);
    p.ForceStatus = true;
    if (!a.EofReached) {
        a.Tx = ATxState::Read;
        return;
    }
    SetStatusTrigger(p.Port, static_cast<TriggerHandle>(p.OutBuffUsedTrigger), 0, true);
    ArmTimeout(p, p.TransmitTimeout);
    a.Tx = ATxState::WaitDrain;
}

// Resumes at BlockIndex, so after a timer pause sending continues with the next byte. It returns
// Again when another block is to be read and Trigger while waiting.
StepWait SendBlock(ProtocolData& p, AsciiArea& a) {
    const bool suppress = p.Flag(afAsciiSuppressCtrlZ);
    while (a.BlockIndex < a.BlockSize) {
        const uint8_t c = a.Block[a.BlockIndex++];
        uint8_t out[2];
        const int n = AsciiTranslate(a, c, suppress, true, out);
        if (n < 0) {
            a.EofReached = true;
            // BlockIndex has already passed the Ctrl-Z, so one is taken off: a Ctrl-Z at index 5
            // leaves BlockSize 5, and only the five bytes before it count toward FileOfs.
            a.BlockSize = a.BlockIndex - 1;
            break;
        }
        if (n > 0) {
            PutBlock(p.Port, out, n);
            p.BytesTransferred += n;
            p.BytesRemaining = std::max<int64_t>(0, p.BytesRemaining - n);
        }
        // The rest of this byte's pacing is dropped when the timer takes over.
        if (c == a.EOLChar && !ServePause(p, a, a.LineDelay)) return StepWait::Trigger;
        if (!ServePause(p, a, a.CharDelay)) return StepWait::Trigger;
    }
    EndOfBlock(p, a);
    return a.Tx == ATxState::Read ? StepWait::Again : StepWait::Trigger;
}

StepWait TxStep(ProtocolData& p, AsciiArea& a, WParam trig) {
    switch (a.Tx) {
    case ATxState::Initial:
        p.LogFile(p, lfTransmitStart);
        // A failed prepare goes straight to Finish, where the missing psEndFile makes the log
        // report failure.
        if (p.PrepareReading(p) < 0) {
            a.Tx = ATxState::Finish;
            return StepWait::Again;
        }
        // Starts the elapsed-time timer that EndOfBlock samples into ElapsedTicks.
        NewTimer(p.Timer, 1);
        p.InProgress = true;
        ArmTimeout(p, p.TransmitTimeout);
        a.Tx = ATxState::Read;
        return StepWait::Again;
    case ATxState::Read: {
        int size = kAsciiBlockLen;
        // A negative result is an error, reported here only when nothing has set ProtocolError
        // yet; 1 means this block is the file's last, and `size` comes back as the bytes actually
        // read.
        const int r = p.ReadProtocolBlock(p, a.Block.data(), size);
        if (r < 0) {
            if (p.ProtocolError == 0) ReportError(p, r);
            a.Tx = ATxState::Finish;
            return StepWait::Again;
        }
        a.EofReached = r == 1;
        a.BlockSize = size;
        a.BlockIndex = 0;
        ArmTimeout(p, p.TransmitTimeout);
        // Translations can double every character.
        const int need = 2 * kAsciiBlockLen;
        // Sending waits for room for the worst case, every byte doubled, so the whole translated
        // block fits in the output buffer.
        if (OutBuffFree(p.Port) >= need) {
            a.Tx = ATxState::Send;
            return StepWait::Again;
        }
        SetStatusTrigger(p.Port, static_cast<TriggerHandle>(p.OutBuffFreeTrigger), need, true);
        a.Tx = ATxState::WaitRoom;
        return StepWait::Trigger;
    }
    case ATxState::WaitRoom:
        if (trig == static_cast<WParam>(p.OutBuffFreeTrigger) || OutBuffFree(p.Port) >= 2 * kAsciiBlockLen) {
            // That trigger may come on the thread that drains the output:
            // pauses waited there would hold the very characters they pace.
            if (trig == static_cast<WParam>(p.OutBuffFreeTrigger) && (a.CharDelay || a.LineDelay)) {
                // Stays in WaitRoom and comes back on the timer's call, so the paced sending runs
                // from there.
                ArmTimeout(p, 1);
                return StepWait::Trigger;
            }
            a.Tx = ATxState::Send;
            return StepWait::Again;
        }
        if (IsTimeoutTrigger(p, trig)) {
            ReportError(p, ecTimeout);
            a.Tx = ATxState::Finish;
            return StepWait::Again;
        }
        return StepWait::Trigger;
    case ATxState::Send:
        // The pacing budget is counted afresh on each entry, including each return from a timer
        // pause.
        a.PaceSpent = 0;
        return SendBlock(p, a);
    case ATxState::WaitPace: {
        if (!IsTimeoutTrigger(p, trig)) return StepWait::Trigger;
        // When the timer came late, `left` is zero or less and nothing more is waited.
        const int32_t left = static_cast<int32_t>(a.PaceDeadline - NowMilliseconds());
        if (left > 0) a.Pause(static_cast<uint32_t>(left));
        a.Tx = ATxState::Send;
        return StepWait::Again;
    }
    case ATxState::WaitDrain:
        if (trig == static_cast<WParam>(p.OutBuffUsedTrigger) || OutBuffUsed(p.Port) == 0) {
            // psEndFile is set only here, once the output has drained; Finish counts the transfer
            // as good only with it.
            p.ProtocolStatus = psEndFile;
            a.Tx = ATxState::Finish;
            return StepWait::Again;
        }
        if (IsTimeoutTrigger(p, trig)) {
            ReportError(p, ecTimeout);
            a.Tx = ATxState::Finish;
            return StepWait::Again;
        }
        return StepWait::Trigger;
    case ATxState::Finish: {
        const bool ok = p.ProtocolStatus == psEndFile && p.ProtocolError == 0;
        // After a failure, leftover input is discarded.
        if (!ok) EngineFlushInput(p);
        p.FinishReading(p);
        p.LogFile(p, ok ? lfTransmitOk : lfTransmitFail);
        ShowLastStatus(p);
        p.InProgress = false;
        a.Tx = ATxState::Done;
        return StepWait::Trigger;
    }
    case ATxState::Done: return StepWait::Trigger;
    }
    return StepWait::Trigger;
}

// ---------------------------------------------------------------- receive

// Takes up to `most` waiting characters into the block until it is full; the
// number taken.
int CollectInput(ProtocolData& p, AsciiArea& a, int most = INT_MAX) {
    const bool suppress = p.Flag(afAsciiSuppressCtrlZ);
    int got = 0;
    while (a.StoredCount < kAsciiBlockLen && got < most) {
        // A negative value means no character is waiting, which ends this batch.
        const int c = EngineGetChar(p);
        if (c < 0) break;
        // The elapsed timer starts at the first character received, not when the receive began.
        if (!p.InProgress) {
            NewTimer(p.Timer, 1);
            p.InProgress = true;
        }
        ++got;
        uint8_t out[2];
        const int n = AsciiTranslate(a, static_cast<uint8_t>(c), suppress, false, out);
        for (int i = 0; i < n; ++i) a.Block[a.StoredCount++] = out[i];
    }
    return got;
}

// Writes the block; a kept Ctrl-Z ends the file and what follows it is not written.
int WriteStored(ProtocolData& p, AsciiArea& a) {
    const auto end = a.Block.begin() + a.StoredCount;
    const auto z = std::find(a.Block.begin(), end, kAsciiCtrlZ);
    if (z != end) {
        // The kept Ctrl-Z itself is written and counted: one found at index 3 leaves StoredCount
        // 4.
        a.StoredCount = static_cast<int>(z - a.Block.begin()) + 1;
        a.EofReached = true;
    }
    p.BytesTransferred += a.StoredCount;
    if (p.InProgress) p.ElapsedTicks = ElapsedTime(p.Timer);
    // An empty block makes no write call and counts as a success.
    const int r = a.StoredCount > 0 ? p.WriteProtocolBlock(p, a.Block.data(), a.StoredCount) : 0;
    p.FileOfs += a.StoredCount;
    a.StoredCount = 0;
    // Once set, WriteFailed stops Finish from writing what is left.
    if (r < 0) a.WriteFailed = true;
    return r;
}

StepWait RxStep(ProtocolData& p, AsciiArea& a, WParam trig) {
    switch (a.Rx) {
    case ARxState::Initial: {
        if (p.PathName.empty()) {
            ReportError(p, ecNoFilename);
            a.Rx = ARxState::Finish;
            return StepWait::Again;
        }
        if (p.UpcaseFileNames) {
            // Only the name after the last '/' is upcased: "dir/a.txt" becomes "dir/A.TXT".
            const size_t k = p.PathName.find_last_of('/');
            for (size_t i = k == std::string::npos ? 0 : k + 1; i < p.PathName.size(); ++i)
                p.PathName[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(p.PathName[i])));
        }
        p.LogFile(p, lfReceiveStart);
        if (!p.AcceptFile(p)) {
            // A rejected file flushes the output buffer and ends without a write.
            FlushOutBuffer(p.Port);
            p.ProtocolStatus = psFileRejected;
            a.Rx = ARxState::Finish;
            return StepWait::Again;
        }
        const int r = p.PrepareWriting(p);
        // A prepare that returns 0 but leaves psCantWriteFile is turned into a reported error.
        if (r == 0 && p.ProtocolStatus == psCantWriteFile) ReportError(p, ecCantWriteFile);
        if (r < 0 || !p.FileOpen) {
            a.Rx = ARxState::Finish;
            return StepWait::Again;
        }
        p.FileOfs = 0;
        p.BlockNum = 1;
        a.StoredCount = 0;
        a.EofReached = false;
        a.WriteFailed = false;
        p.ForceStatus = true;
        ArmTimeout(p, a.EofTimeout);
        a.Rx = ARxState::Collect;
        // Data asks to be stepped again when input arrives.
        return StepWait::Data;
    }
    case ARxState::Collect: {
        const bool got = CollectInput(p, a) > 0;
        if (a.StoredCount >= kAsciiBlockLen) {
            a.Rx = ARxState::Write;
            return StepWait::Again;
        }
        if (got) {
            // Quiet means no input for the whole time-out.
            ArmTimeout(p, a.EofTimeout);
            return StepWait::Data;
        }
        // The time-out counts only on a call that brought no input; it ends the file with whatever
        // is stored.
        if (IsTimeoutTrigger(p, trig)) {
            a.EofReached = true;
            a.Rx = ARxState::Write;
            return StepWait::Again;
        }
        return StepWait::Data;
    }
    case ARxState::Write: {
        const int r = WriteStored(p, a);
        // Re-armed after every write, so the wait for quiet starts again.
        ArmTimeout(p, a.EofTimeout);
        p.ForceStatus = true;
        if (r < 0) {
            a.Rx = ARxState::Finish;
            return StepWait::Again;
        }
        if (a.EofReached) {
            // Quiet from the start is no file.
            p.ProtocolStatus = p.BytesTransferred > 0 ? psEndFile : psTimeout;
            a.Rx = ARxState::Finish;
            return StepWait::Again;
        }
        a.Rx = ARxState::Collect;
        return StepWait::Data;
    }
    case ARxState::Finish: {
        // A hang-up or a cancel ends the file, not what had arrived: the
        // characters still in the block and those waiting now are written
        // (a peer still sending does not keep this going).
        if (p.FileOpen && !a.EofReached && !a.WriteFailed) {
            // `left` is the input waiting when Finish was entered. With 130 characters and no
            // translation, it collects 60 (left 70), writes them, collects 60 (left 10), writes
            // them, collects 10 (left 0), and stops after the final write.
            for (int left = EngineInputWaiting(p); WriteStored(p, a) == 0 && left > 0 && !a.EofReached;) {
                const int n = CollectInput(p, a, left);
                left = n > 0 ? left - n : 0;
            }
        }
        const int r = p.FinishWriting(p);
        const bool ok = p.ProtocolStatus == psEndFile && p.ProtocolError == 0 && r == 0;
        p.LogFile(p, ok ? lfReceiveOk : lfReceiveFail);
        ShowLastStatus(p);
        p.InProgress = false;
        a.Rx = ARxState::Done;
        return StepWait::Trigger;
    }
    case ARxState::Done: return StepWait::Trigger;
    }
    return StepWait::Trigger;
}

// Flushes unsent output; Finish then logs a failure unless psEndFile was already reached.
void TxAbort(ProtocolData& p, bool) {
    FlushOutBuffer(p.Port);
    p.ForceStatus = true;
    AArea(p).Tx = ATxState::Finish;
}

void RxAbort(ProtocolData& p, bool) {
    FlushOutBuffer(p.Port);
    p.ForceStatus = true;
    AArea(p).Rx = ARxState::Finish;
}

}  // namespace

// With no file to send, the machine goes straight to Done and nothing is logged.
void PrepareTransmitPartAS(ProtocolData& p) {
    AsciiArea& a = AArea(p);
    p.FindFirst = true;
    if (!FirstFileToSend(p)) {
        a.Tx = ATxState::Done;
        return;
    }
    a.EofReached = false;
    p.BlockNum = 0;
    p.ForceStatus = true;
    a.Tx = ATxState::Initial;
    a.TimerPaces = 0;
    p.ProtocolError = 0;
}

// InProgress is left false so that CollectInput starts the timer at the first character.
void PrepareReceivePartAS(ProtocolData& p) {
    AsciiArea& a = AArea(p);
    a.Rx = ARxState::Initial;
    a.EofReached = false;
    ResetStatus(p);
    ShowFirstStatus(p);
    p.ProtocolError = 0;
    p.ForceStatus = false;
    p.InProgress = false;
}

void AsciiTransmit(MessageTarget*, MsgId msg, WParam wParam, LParam lParam) {
    // Finishing relies on the enum order: it is true for both Finish and Done. Progress is
    // reported as BytesTransferred.
    static const MachineOps ops{
        .Step = [](ProtocolData& p, WParam t) { return TxStep(p, AArea(p), t); },
        .Finishing = [](ProtocolData& p) { return AArea(p).Tx >= ATxState::Finish; },
        .Final = [](ProtocolData& p) { return AArea(p).Tx == ATxState::Done; },
        .Abort = TxAbort,
        .Progress = [](ProtocolData& p) { return p.BytesTransferred; },
    };
    DriveMachine(ops, msg, wParam, lParam);
}

void AsciiReceive(MessageTarget*, MsgId msg, WParam wParam, LParam lParam) {
    // This table has no Progress entry, unlike the transmit table.
    static const MachineOps ops{
        .Step = [](ProtocolData& p, WParam t) { return RxStep(p, AArea(p), t); },
        .Finishing = [](ProtocolData& p) { return AArea(p).Rx >= ARxState::Finish; },
        .Final = [](ProtocolData& p) { return AArea(p).Rx == ARxState::Done; },
        .Abort = RxAbort,
    };
    DriveMachine(ops, msg, wParam, lParam);
}

}  // namespace pellix
