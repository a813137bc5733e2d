// Zmodem receive machine: invites files with ZRINIT, opens each accepted one,
// collects its data subpackets (resynchronising with ZRPOS after damage) and
// answers the sender's ZFIN.
#include <algorithm>

#include "comm/error_codes.h"
#include "protocols/framework.h"
#include "protocols/zmodem.h"
#include "protocols/zmodem_engine.h"

namespace pellix {

using namespace zm;

// Sets up a receive run: status and timer reset, stale input flushed, the first answer set to
// ZRINIT, the machine put at RequestFile and the header reader at SeekPad. LastSyncOfs starts at
// -1 so that the first Sync treats its offset as new.
void PrepareReceivePartZM(ProtocolData& p) {
    ZmodemArea& a = ZArea(p);
    ResetStatus(p);
    ShowFirstStatus(p);
    NewTimer(p.Timer, 1);
    p.InProgress = false;
    EngineFlushInput(p);
    a.AnswerType = ZRINIT;
    a.Rx = ZRxState::RequestFile;
    a.HdrState = ZHeaderPhase::SeekPad;
    a.UseCrc32 = true;
    a.LastSyncOfs = -1;
    p.ProtocolError = 0;
    StartProgressWatch(a);
}

namespace {

using S = ZRxState;
using Row = ZRow<ZRxState>;

// Shared way into the Error state: CancelZ first, then an error report only when the code is
// nonzero. WriteBlock and StartFile pass 0 because the error is already reported. Fail closes any
// open file on the next Step.
void CancelTo(ProtocolData& p, ZmodemArea& a, int code) {
    CancelZ(p);
    if (code) ReportError(p, code);
    a.Rx = S::Error;
}

// The wait for data after a ZRPOS or a ZCRCW's ZACK: short, so that we ask
// again before a sender waiting on a lost answer gives up.
void ArmResyncWait(ProtocolData& p) { ArmTimeout(p, std::min<int32_t>(p.HandshakeWait, kResyncWaitTicks)); }
// Stall wait while a subpacket is being collected, capped at kDataStallTicks even when
// TransmitTimeout is larger. CollectData arms it again each time bytes have arrived.
void ArmStallWait(ProtocolData& p) { ArmTimeout(p, std::min<int32_t>(p.TransmitTimeout, kDataStallTicks)); }

// Compares the received header's position (RcvPos, built from the four header bytes) with the
// offset written so far. Only the low 32 bits of FileOfs take part because of the cast. ZDATA,
// ZEOF and CheckEnd all depend on this test.
bool AtOurPosition(const ProtocolData& p, const ZmodemArea& a) {
    return a.RcvPos == static_cast<uint32_t>(p.FileOfs);
}

// Counts the file as settled, closes it through FinishWriting and logs success or failure by its
// result. The next Step asks for another file through RequestFile.
void FinishFile(ProtocolData& p, ZmodemArea& a) {
    ++a.FilesSettled;
    p.ProtocolStatus = psEndFile;
    p.ShowStatus(p, 0);
    int r = p.FinishWriting(p);
    p.LogFile(p, r == 0 ? lfReceiveOk : lfReceiveFail);
    a.Rx = S::RequestFile;
}

// Data phase error: below the limit resynchronise, else give up.
void DataError(ProtocolData& p, ZmodemArea& a) {
    // Sync clears BlockErrors only when the offset has moved, so repeated failures at one offset
    // build up to kZmodemDataLimit and cancel the run.
    if (p.BlockErrors >= kZmodemDataLimit) {
        CancelTo(p, a, ecTooManyErrors);
        return;
    }
    // Otherwise the sender's attention string is replayed from its start with a fresh budget for
    // pauses and breaks. Attention ends in Sync, which sends the ZRPOS.
    a.AttnPos = 0;
    a.AttnBudget = kAttentionBudgetTicks;
    a.Rx = S::Attention;
}

// Hands the collected subpacket to the writer, then advances FileOfs, BytesTransferred and
// BytesRemaining (floored at 0) by its length. An empty subpacket writes nothing and counts as
// success.
bool WriteBlock(ProtocolData& p, ZmodemArea& a) {
    if (a.DataCount == 0) return true;
    int r = p.WriteProtocolBlock(p, a.Block.data(), a.DataCount);
    // A negative result is an error code. It is reported unless an error is already recorded, the
    // run is cancelled, and false tells CollectData to stop.
    if (r < 0) {
        if (p.ProtocolError == 0) ReportError(p, r);
        CancelTo(p, a, 0);
        return false;
    }
    p.FileOfs += a.DataCount;
    p.BytesTransferred += a.DataCount;
    p.BytesRemaining = std::max<int64_t>(0, p.BytesRemaining - a.DataCount);
    return true;
}

// A data subpacket carries the check of the header before it.
void StartData(ZmodemArea& a) {
    // ZBIN32 selects CRC-32, while ZBIN and ZHEX headers both leave CRC-16.
    a.UseCrc32 = a.RcvFormat == ZBIN32;
    ZStartData(a);
}

// ---- actions of the table rows

void StartInit(ProtocolData&, ZmodemArea& a) {
    ZStartData(a);
    // ESCCTL in byte 3 of ZSINIT's header switches ZEscapeInto to the escape-all table for
    // everything we send afterwards.
    a.EscapeAll = (a.RcvHdr[3] & ESCCTL) != 0;
}

void StartFileInfo(ProtocolData& p, ZmodemArea& a) {
    a.ConvOpt = a.RcvHdr[3];
    a.TransOpt = a.RcvHdr[1];
    // Kept apart: whether the sender's wish counts is decided when the file is opened.
    a.SenderMgmt = a.RcvHdr[2];
    // Error counts start at zero for each new ZFILE.
    p.BlockErrors = p.TotalErrors = 0;
    ZStartData(a);
}

// Answers ZFREECNT with the free space of the destination as a ZACK position, clamped because the
// header holds 32 bits. For example, 6 GiB free is reported as 0xFFFFFFFF.
void AnswerFreeCount(ProtocolData& p, ZmodemArea&) {
    int64_t free = FreeSpace(p.DestDir);
    PutHexPos(p, ZACK, static_cast<uint32_t>(std::min<int64_t>(free, 0xFFFFFFFF)));
}

// Nothing the sender asks us to run is ever run.
void RefuseCommand(ProtocolData& p, ZmodemArea&) { PutHexPos(p, ZNAK, 0); }

void CountHandshakeError(ProtocolData& p, ZmodemArea& a) {
    // Timeouts and bad headers while waiting for a file share HandshakeAttempt. With
    // HandshakeRetry 10, the eleventh such event cancels the run.
    if (++p.HandshakeAttempt > p.HandshakeRetry) CancelTo(p, a, ecTooManyErrors);
}

// A ZDATA at our offset starts collection with the header's check type. At any other offset it
// counts as an error, and DataError leads to a resync.
void DataHeader(ProtocolData& p, ZmodemArea& a) {
    if (AtOurPosition(p, a)) {
        StartData(a);
        ArmStallWait(p);
        a.Rx = S::CollectData;
    } else {
        ++p.BlockErrors;
        ++p.TotalErrors;
        DataError(p, a);
    }
}

// Only the status changes here. CheckEnd, this row's next state, compares the position and either
// finishes the file or resyncs.
void EndOfFileSeen(ProtocolData& p, ZmodemArea&) { p.ProtocolStatus = psEndFile; }

void UnexpectedHeader(ProtocolData& p, ZmodemArea& a) {
    ++p.BlockErrors;
    ++p.TotalErrors;
    DataError(p, a);
}

// A timeout or garbage in WaitData moves to Sync to resend ZRPOS. The max with 1 lets one resync
// through even when HandshakeRetry is 0; the second error then cancels.
void CountSyncError(ProtocolData& p, ZmodemArea& a) {
    if (++p.BlockErrors > std::max<int>(p.HandshakeRetry, 1)) CancelTo(p, a, ecTooManyErrors);
}

// Handles a wrong-offset ZEOF or ZDATA, or any unlisted event, after ZCRCE. DataError's own check
// cancels once the count reaches kZmodemDataLimit.
void EofError(ProtocolData& p, ZmodemArea& a) {
    ++p.BlockErrors;
    ++p.TotalErrors;
    if (p.BlockErrors > kZmodemDataLimit) CancelTo(p, a, ecTooManyErrors);
    else DataError(p, a);
}

void EofAfterData(ProtocolData& p, ZmodemArea& a) {
    if (AtOurPosition(p, a)) FinishFile(p, a);
    else EofError(p, a);
}

// The sender may go on with ZDATA after a ZCRCE. Unlike DataHeader, this path does not arm the
// stall wait again.
void MoreData(ProtocolData& p, ZmodemArea& a) {
    if (AtOurPosition(p, a)) {
        StartData(a);
        a.Rx = S::CollectData;
    } else {
        EofError(p, a);
    }
}

// ---- the tables of the header-waiting states

constexpr Row kWaitFile[] = {
    {ZEvent::Cancel, S::Error, nullptr},
    {ZEvent::RqInit, S::RequestFile, nullptr},
    {ZEvent::SInit, S::CollectInit, &StartInit},
    {ZEvent::File, S::CollectFile, &StartFileInfo},
    {ZEvent::Fin, S::SendFinish, nullptr},
    {ZEvent::Compl, S::SendFinish, nullptr},
    {ZEvent::Eof, S::SendInit, nullptr},   // the sender missed our answer to its ZEOF
    {ZEvent::FreeCnt, kStay, &AnswerFreeCount},
    {ZEvent::Command, kStay, &RefuseCommand},
    {ZEvent::AnyHeader, kStay, nullptr},
    {ZEvent::BadHeader, kStay, &CountHandshakeError},
    {ZEvent::Timeout, S::SendInit, &CountHandshakeError},
    {ZEvent::Any, kStay, nullptr},
};

// Each row pairs an event with a next state and an optional action. With kStay the action alone
// moves Rx, as DataHeader does.
constexpr Row kWaitData[] = {
    {ZEvent::Cancel, S::Error, nullptr},
    {ZEvent::Data, kStay, &DataHeader},
    {ZEvent::File, S::Sync, nullptr},   // our ZRPOS was lost: say it again
    {ZEvent::Eof, S::CheckEnd, &EndOfFileSeen},
    {ZEvent::AnyHeader, kStay, &UnexpectedHeader},
    {ZEvent::BadHeader, kStay, nullptr},   // data still in flight may look like one
    {ZEvent::Timeout, S::Sync, &CountSyncError},
    {ZEvent::Garbage, S::Sync, &CountSyncError},
    {ZEvent::Any, kStay, nullptr},
};

// After a ZCRCE: the file's end, or more data at our position.
constexpr Row kWaitEof[] = {
    {ZEvent::Cancel, S::Error, nullptr},
    {ZEvent::Eof, kStay, &EofAfterData},
    {ZEvent::Data, kStay, &MoreData},
    {ZEvent::Drained, kStay, nullptr},
    {ZEvent::Any, kStay, &EofError},
};

// Matches the event against the rows, using a.Rx as the state it reads and updates.
void Run(std::span<const Row> rows, ZEvent ev, ProtocolData& p, ZmodemArea& a) { RunTable(rows, ev, a.Rx, p, a); }

// ---- the streaming and one-shot states

void RequestFile(ProtocolData& p, ZmodemArea& a) {
    a.CanCount = 0;
    a.HdrOut[0] = a.HdrOut[1] = a.HdrOut[2] = 0;
    // Capability flags of our ZRINIT go in byte 3. SendInit runs on the next Step, at the latest
    // when kFirstInitTicks run out.
    a.HdrOut[3] = CANFDX | CANOVIO | CANBRK | CANFC32;
    ArmTimeout(p, kFirstInitTicks);
    a.Rx = S::SendInit;
}

void SendInit(ProtocolData& p, ZmodemArea& a) {
    // Sends AnswerType once (ZSKIP after a refused file), then falls back to ZRINIT so that later
    // requests are ordinary ones.
    PutHex(p, a.AnswerType, a.HdrOut);
    a.AnswerType = ZRINIT;
    a.HdrState = ZHeaderPhase::SeekPad;
    ArmTimeout(p, p.HandshakeWait);
    a.Rx = S::WaitFile;
}

void WaitFile(ProtocolData& p, ZmodemArea& a, WParam trig) {
    const ZEvent ev = NextEvent(p, a, trig);
    if (IsHeader(ev)) {
        // A data subpacket carries the check of the header before it.
        a.UseCrc32 = a.RcvFormat == ZBIN32;
        // Every valid header restarts the handshake wait.
        ArmTimeout(p, p.HandshakeWait);
    }
    Run(kWaitFile, ev, p, a);
}

// ZSINIT's or ZFILE's subpacket.
void CollectInfo(ProtocolData& p, ZmodemArea& a, bool timeout) {
    int r = ZCollectData(p, a);
    if (r == zdCancel) {
        a.Rx = S::Error;
        return;
    }
    // A damaged or overlong info subpacket starts over from RequestFile, which sends a fresh
    // ZRINIT.
    if (r == zdBadCrc || r == zdTooLong) {
        a.Rx = S::RequestFile;
        return;
    }
    if (r == zdDone) {
        if (a.Rx == S::CollectInit) {
            // ZSINIT's subpacket holds the attention string: at most kAttentionMax bytes, cut at
            // the first NUL, and acknowledged by a ZACK with position 1.
            int n = std::min<int>(a.DataCount, kAttentionMax);
            a.Attention.assign(reinterpret_cast<const char*>(a.Block.data()), n);
            size_t z = a.Attention.find('\0');
            if (z != std::string::npos) a.Attention.resize(z);
            const uint8_t one[4] = {1, 0, 0, 0};
            PutHex(p, ZACK, one);
            a.Rx = S::WaitFile;
        } else {
            a.Rx = S::StartFile;
        }
        return;
    }
    // On a timeout before the subpacket completes, ZNAK asks again until HandshakeAttempt passes
    // HandshakeRetry. ZSINIT goes back to waiting for headers, while ZFILE keeps collecting.
    if (timeout) {
        if (++p.HandshakeAttempt > p.HandshakeRetry) {
            CancelTo(p, a, ecTooManyErrors);
        } else {
            PutHexPos(p, ZNAK, 0);
            ArmTimeout(p, p.HandshakeWait);
            if (a.Rx == S::CollectInit) a.Rx = S::WaitFile;
        }
    }
}

// The next ZRINIT goes out as ZSKIP.
void Skip(ZmodemArea& a) {
    // Counted as settled. RequestFile then leads SendInit to send ZSKIP.
    ++a.FilesSettled;
    a.AnswerType = ZSKIP;
    a.Rx = S::RequestFile;
}

void StartFile(ProtocolData& p, ZmodemArea& a) {
    if (!ParseFileInfo(p, a)) {
        p.ProtocolStatus = psSkipFile;
        Skip(a);
        return;
    }
    p.LogFile(p, lfReceiveStart);
    if (!p.AcceptFile(p)) {
        p.ProtocolStatus = psSkipFile;
        p.LogFile(p, lfReceiveSkip);
        Skip(a);
        return;
    }
    // The accepted name may have come back changed: keep it inside the
    // destination directory all the same.
    if (p.Flag(afHonorDirectory) && !p.DestDir.empty()) {
        if (int r = MakeParentDirs(p.DestDir, p.PathName); r < 0) {
            ReportError(p, r);
            CancelTo(p, a, 0);
            return;
        }
    }
    p.ProtocolStatus = psOK;
    // PrepareWriting can leave psFileDoesntExist or psCantWriteFile without failing, and those
    // cases skip the file instead of cancelling. Setting psOK just before lets them be told apart.
    if (p.PrepareWriting(p) < 0) {
        CancelTo(p, a, 0);
        return;
    }
    if (p.ProtocolStatus == psFileDoesntExist || p.ProtocolStatus == psCantWriteFile) {
        p.LogFile(p, lfReceiveSkip);
        Skip(a);
        return;
    }
    NewTimer(p.Timer, 1);
    p.InProgress = true;
    // A new file forgets the previous sync offset, so Sync clears BlockErrors.
    a.LastSyncOfs = -1;
    a.Rx = S::Sync;
}

void Sync(ProtocolData& p, ZmodemArea& a) {
    // Stale input is flushed before asking for data from FileOfs, and the progress counters are
    // rebuilt from that offset.
    EngineFlushInput(p);
    a.HdrState = ZHeaderPhase::SeekPad;
    a.Garbage = 0;
    PutHexPos(p, ZRPOS, static_cast<uint32_t>(p.FileOfs));
    p.BytesRemaining = std::max<int64_t>(0, p.SrcFileLen - p.FileOfs);
    p.BytesTransferred = p.FileOfs;
    // Errors at one position add up; progress starts a fresh count.
    if (p.FileOfs != a.LastSyncOfs) p.BlockErrors = 0;
    a.LastSyncOfs = p.FileOfs;
    ArmResyncWait(p);
    a.Rx = S::WaitData;
}

void CollectData(ProtocolData& p, ZmodemArea& a, bool timeout) {
    // Only bytes put off the stall wait: calls for the status display or
    // other triggers come every second and would keep it from ever running out.
    const bool input = EngineCharReady(p);
    int r = ZCollectData(p, a);
    if (r == zdCancel) {
        a.Rx = S::Error;
        return;
    }
    if (r == zdBadCrc || r == zdTooLong) {
        DataError(p, a);
        return;
    }
    if (r == zdNeedMore) {
        if (input) {
            ArmStallWait(p);
        } else if (timeout) {
            ++p.BlockErrors;
            ++p.TotalErrors;
            p.ProtocolStatus = psTimeout;
            DataError(p, a);
        }
        return;
    }
    // After the write, the end type picks the next step. ZCRCE waits for ZEOF or more data. ZCRCW
    // is answered with ZACK and the shorter wait. ZCRCQ gets a ZACK while streaming goes on. ZCRCG
    // needs no answer.
    if (!WriteBlock(p, a)) return;
    // EndType is copied first because ZStartData clears it.
    const uint8_t end = a.EndType;
    ZStartData(a);
    ArmStallWait(p);
    p.ForceStatus = true;
    if (end == ZCRCE) {
        a.Rx = S::WaitEof;
    } else if (end == ZCRCW) {
        PutHexPos(p, ZACK, static_cast<uint32_t>(p.FileOfs));
        ArmResyncWait(p);
        a.Rx = S::WaitData;
    } else if (end == ZCRCQ) {
        PutHexPos(p, ZACK, static_cast<uint32_t>(p.FileOfs));
    }
}

// Sends the sender's attention string up to its next pause. A pause is a wait
// for the timer, not a sleep, so a cancel gets through during it; pauses and
// breaks share one small budget.
void Attention(ProtocolData& p, ZmodemArea& a) {
    while (a.AttnPos < a.Attention.size()) {
        const uint8_t c = static_cast<uint8_t>(a.Attention[a.AttnPos++]);
        if (c != kAttnBreak && c != kAttnPause) {
            PutChar(p.Port, c);
            continue;
        }
        // Each break or pause takes the smaller of its length and the remaining budget. Once the
        // budget is used up, later ones are skipped, but plain bytes still go out.
        const int32_t ticks = std::min(c == kAttnBreak ? kBreakTicks : kPauseTicks, a.AttnBudget);
        if (ticks <= 0) continue;
        a.AttnBudget -= ticks;
        if (c == kAttnBreak) {
            SendBreak(p.Port, ticks, false);
        } else {
            // A pause parks in AttentionPause. Step returns to Attention on the timeout, which
            // resumes at AttnPos.
            ArmTimeout(p, ticks);
            a.Rx = S::AttentionPause;
            return;
        }
    }
    a.Rx = S::Sync;
}

void SendFin(ProtocolData& p) {
    uint8_t hdr[4];
    PosToHdr(static_cast<uint32_t>(p.FileOfs), hdr);
    PutHex(p, ZFIN, hdr);
    // A FinishWait of 0 falls back to kFinishWaitTicks.
    ArmTimeout(p, p.FinishWait ? p.FinishWait : kFinishWaitTicks);
}

void SendFinish(ProtocolData& p, ZmodemArea& a) {
    SendFin(p);
    a.OCount = 0;
    p.BlockErrors = 0;
    a.Rx = S::WaitOO;
}

void WaitOO(ProtocolData& p, ZmodemArea& a, bool timeout) {
    for (int c; (c = EngineGetChar(p)) >= 0;) {
        // OCount counts 'O' bytes across calls, and other bytes do not reset it.
        if (c == 'O' && ++a.OCount >= 2) {
            a.Rx = S::Done;
            return;
        }
    }
    if (timeout) {
        // With FinishRetry 3, the first two timeouts resend ZFIN and the third ends the session
        // anyway.
        ++p.BlockErrors;
        if (p.BlockErrors < a.FinishRetry) SendFin(p);
        else a.Rx = S::Done;
    }
}

void Fail(ProtocolData& p, ZmodemArea& a) {
    if (p.FileOpen) {
        // A cancel from the other side is recorded as the file's error before the file is closed.
        if (p.ProtocolError == 0 && p.ProtocolStatus == psCancelRequested) p.ProtocolError = ecCancelRequested;
        p.FinishWriting(p);
        p.LogFile(p, lfReceiveFail);
    }
    // Waits until the output, such as the cancel sequence, has drained, for at most
    // TransmitTimeout, unless it is already empty.
    if (OutBuffUsed(p.Port) == 0) {
        a.Rx = S::Done;
    } else {
        ArmTimeout(p, p.TransmitTimeout);
        SetStatusTrigger(p.Port, static_cast<TriggerHandle>(p.OutBuffUsedTrigger), 0, true);
        a.Rx = S::WaitDrain;
    }
}

void Done(ProtocolData& p, ZmodemArea& a) {
    ShowLastStatus(p);
    EngineFlushInput(p);
    a.Rx = S::Final;
    p.InProgress = false;
}

void Step(ProtocolData& p, ZmodemArea& a, WParam trig) {
    // Only the timeout trigger counts as a timeout. Status and other triggers also call Step.
    const bool timeout = trig == static_cast<WParam>(p.TimeoutTrigger);
    switch (a.Rx) {
    case S::RequestFile: RequestFile(p, a); break;
    case S::SendInit: SendInit(p, a); break;
    case S::WaitFile: WaitFile(p, a, trig); break;
    case S::CollectInit:
    case S::CollectFile: CollectInfo(p, a, timeout); break;
    case S::StartFile: StartFile(p, a); break;
    case S::Sync: Sync(p, a); break;
    case S::WaitData: Run(kWaitData, NextEvent(p, a, trig), p, a); break;
    case S::CollectData: CollectData(p, a, timeout); break;
    case S::Attention: Attention(p, a); break;
    case S::AttentionPause:
        if (timeout) a.Rx = S::Attention;
        break;
    case S::WaitEof: Run(kWaitEof, NextEvent(p, a, trig), p, a); break;
    case S::CheckEnd:
        if (AtOurPosition(p, a)) FinishFile(p, a);
        else a.Rx = S::Sync;
        break;
    case S::SendFinish: SendFinish(p, a); break;
    case S::WaitOO: WaitOO(p, a, timeout); break;
    case S::Error: Fail(p, a); break;
    case S::WaitDrain:
        // Drained or timed out. Any other trigger just discards the input.
        if (timeout || trig == static_cast<WParam>(p.OutBuffUsedTrigger)) a.Rx = S::Done;
        else EngineFlushInput(p);
        break;
    case S::Done: Done(p, a); break;
    case S::Final: break;
    }
}

int64_t Progress(ProtocolData& p) { return p.FileOfs; }

// The states in which Step reads from the engine's input.
bool WaitsForData(S s) {
    return s == S::WaitFile || s == S::CollectInit || s == S::CollectFile || s == S::WaitData ||
           s == S::CollectData || s == S::WaitEof || s == S::WaitOO;
}

}  // namespace

void ZmodemReceive(MessageTarget*, MsgId msg, WParam wParam, LParam lParam) {
    // DriveEngine receives the state member, the error and final states, Step, WaitsForData, and
    // FileOfs as progress.
    DriveEngine<S>({&ZmodemArea::Rx, S::Error, S::Final, &Step, &WaitsForData, &Progress}, msg, wParam, lParam);
}

}  // namespace pellix
