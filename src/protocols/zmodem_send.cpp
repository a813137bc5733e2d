// Zmodem send machine: wakes the receiver, offers each file of the batch,
// streams its data while listening for ZRPOS and ZACK, and closes the session.
#include <algorithm>

#include "comm/error_codes.h"
#include "platform/clock.h"
#include "protocols/framework.h"
#include "protocols/zmodem.h"
#include "protocols/zmodem_engine.h"

namespace pellix {

using namespace zm;

void PrepareTransmitPartZM(ProtocolData& p) {
    ZmodemArea& a = ZArea(p);
    uint16_t inSize = 0, outSize = 0;
    GetBufferSizes(p.Port, inSize, outSize);
    const int need = 2 * MaxBlock(a) + kRoomMargin;
    if (outSize < need) {
        p.ProtocolError = ecOutputBufferTooSmall;
        return;
    }
    // A batch may end with a whole subpacket of the longest kind past the limit.
    a.BatchLimit = std::clamp(outSize - need - kSubpacketSlack, 0, kBatchBytes);
    ResetStatus(p);
    ShowFirstStatus(p);
    NewTimer(p.Timer, 1);
    p.InProgress = false;
    a.Tx = ZTxState::Start;
    a.HdrState = ZHeaderPhase::SeekPad;
    a.CanCount = 0;
    StartProgressWatch(a);
}

namespace {

using S = ZTxState;
using Row = ZRow<ZTxState>;

void CancelTo(ProtocolData& p, ZmodemArea& a, int code) {
    CancelZ(p);
    if (code) ReportError(p, code);
    a.Tx = S::Error;
}

void SendFileHeader(ProtocolData& p, ZmodemArea& a) {
    PutBin(p, a, ZFILE, a.HdrOut);
    std::vector<uint8_t> info(kFileInfoSize);
    int n = BuildFileInfo(p, info.data());
    a.OutLen = 0;
    BuildSubpacket(a, info.data(), n, ZCRCW);
    Put(p, a.Out.data(), a.OutLen);
    a.OutLen = 0;
}

// Reads the block at p.FileOfs and appends its subpacket to a.Out.
bool AddBlock(ProtocolData& p, ZmodemArea& a) {
    const int max = MaxBlock(a);
    // Back to full length in steps, each once the receiver has confirmed
    // blocks of the shorter length: blocks merely queued prove nothing, and on
    // a noisy line long blocks would fail again at once until the same ZRPOS
    // ended the file.
    if (a.Recovering && a.AckedOfs >= a.GrowAt) {
        p.BlockLen = static_cast<uint16_t>(std::min(max, p.BlockLen * 2));
        a.GrowAt = p.FileOfs + int64_t{kRecoverBlocks} * p.BlockLen;
        if (p.BlockLen >= max) a.Recovering = false;
    }
    int size = p.BlockLen;
    int r = p.ReadProtocolBlock(p, a.Block.data(), size);
    if (r < 0) {
        CancelTo(p, a, 0);
        if (p.ProtocolError == 0) ReportError(p, r);
        return false;
    }
    a.OutEof = r == 1;
    a.OutSize += size;
    if (a.RcvBuffLen) a.SinceCrcw += size;
    uint8_t end;
    if (a.OutEof) {
        end = ZCRCE;
    } else if (a.SyncBlock || (a.RcvBuffLen && a.SinceCrcw >= a.RcvBuffLen)) {
        end = ZCRCW;
    } else if (p.FileOfs + size - a.LastQOfs >= kAckSpacing ||
               (a.Recovering && a.LastQOfs < a.GrowAt && p.FileOfs + size >= a.GrowAt)) {
        end = ZCRCQ;
        a.LastQOfs = p.FileOfs + size;
    } else {
        end = ZCRCG;
    }
    a.SyncWait = end == ZCRCW && a.SyncBlock;
    a.SyncBlock = false;
    BuildSubpacket(a, a.Block.data(), size, end);
    return true;
}

// Builds the next subpackets into a.Out. Short ones are gathered up to the
// batch limit so that they leave in one write, never past the send window
// and ending at the first that is no ZCRCG. p.FileOfs stays where the queued
// data ends; each block is read where the one before it ended.
bool ReadBlock(ProtocolData& p, ZmodemArea& a) {
    const int64_t queued = p.FileOfs;
    a.OutLen = 0;
    a.OutSize = 0;
    bool ok;
    do {
        p.FileOfs = queued + a.OutSize;
        ok = AddBlock(p, a);
    } while (ok && a.OutEnd == ZCRCG && a.OutLen < a.BatchLimit &&
             queued + a.OutSize - a.AckedOfs < kSendWindow);
    p.FileOfs = queued;
    if (!ok) return false;
    ArmTimeout(p, p.TransmitTimeout);
    p.BlockErrors = 0;
    a.Tx = S::WaitRoom;
    return true;
}

void SendEof(ProtocolData& p, ZmodemArea& a) {
    uint8_t hdr[4];
    PosToHdr(static_cast<uint32_t>(p.FileOfs), hdr);
    PutBin(p, a, ZEOF, hdr);
    SetStatusTrigger(p.Port, static_cast<TriggerHandle>(p.OutBuffUsedTrigger), 0, true);
    ArmStatus(p, kEofStatusTicks);
    if (p.ActCPS > 0) {
        // What is still queued must drain before the answer can come.
        int32_t secs = std::max<int32_t>(kEofWaitMinSecs, 2 * OutBuffUsed(p.Port) / p.ActCPS);
        ArmTimeout(p, TicksFromSecs(secs));
    } else {
        ArmTimeout(p, p.TransmitTimeout);
    }
    a.Tx = S::WaitEofReply;
}

// ---- actions of the table rows

void NakHex(ProtocolData& p, ZmodemArea&) { PutHexPos(p, ZNAK, 0); }

void NakBin(ProtocolData& p, ZmodemArea& a) {
    const uint8_t zero[4] = {};
    PutBin(p, a, ZNAK, zero);
}

void PeerCancelled(ProtocolData& p, ZmodemArea&) { p.ProtocolStatus = psCancelRequested; }

void GotInit(ProtocolData& p, ZmodemArea& a) {
    a.RcvBuffLen = static_cast<uint16_t>(a.RcvHdr[0] | a.RcvHdr[1] << 8);
    a.ReceiverCrc32 = (a.RcvHdr[3] & CANFC32) != 0;
    a.UseCrc32 = a.ReceiverCrc32;
    p.CheckType = a.UseCrc32 ? bcmCrc32 : bcmCrc16;
    a.EscapeAll = (a.RcvHdr[3] & ESCCTL) != 0;
}

void AnswerChallenge(ProtocolData& p, ZmodemArea& a) { PutHex(p, ZACK, a.RcvHdr); }

void RetryInit(ProtocolData& p, ZmodemArea& a) {
    if (++p.HandshakeAttempt > p.HandshakeRetry) {
        CancelTo(p, a, ecTooManyErrors);
    } else {
        PutHexPos(p, ZRQINIT, 0);
        ArmTimeout(p, p.HandshakeWait);
    }
}

void FileSkipped(ProtocolData& p, ZmodemArea& a) {
    ++a.FilesSettled;
    p.ProtocolStatus = psSkipFile;
    p.ShowStatus(p, 0);
    p.FinishReading(p);
    p.LogFile(p, lfTransmitSkip);
}

void StartAtRpos(ProtocolData& p, ZmodemArea& a) {
    p.FileOfs = std::min<int64_t>(a.RcvPos, p.SrcFileLen);
    a.AckedOfs = a.LastQOfs = p.FileOfs;
    a.WindowFull = false;
    p.BytesTransferred = p.FileOfs;
    p.InitFilePos = p.FileOfs;
    p.BytesRemaining = p.SrcFileLen - p.FileOfs;
}

void AnswerCrc(ProtocolData& p, ZmodemArea& a) {
    uint32_t crc = FileCrc32(p, p.PathName, 0);
    if (p.ProtocolError != 0) CancelTo(p, a, 0);
    else PutHexPos(p, ZCRC, crc);
}

// The receiver missed the offer (or we missed its answer): offer again, within limits.
void CountOfferError(ProtocolData& p, ZmodemArea& a) {
    if (++p.BlockErrors > p.HandshakeRetry) CancelTo(p, a, ecTooManyErrors);
}

// A ZRINIT after our offer: a late one from the start, or the receiver still
// asking for a file because the offer was lost. The offer goes out again if
// nothing else follows soon.
void OfferMayBeLost(ProtocolData& p, ZmodemArea&) { ArmTimeout(p, std::min<int32_t>(p.HandshakeWait, kLostOfferTicks)); }

void CountDataError(ProtocolData& p, ZmodemArea& a) {
    if (++p.BlockErrors > kZmodemDataLimit) CancelTo(p, a, ecTooManyErrors);
}

// Starts again at pos: the queue is dropped and the first block waits for
// the receiver. Streaming on at once would put more behind the stale data
// still on the line, and a receiver that loses patience with that data asks
// again, which would start yet another stream.
void RestartAt(ProtocolData& p, ZmodemArea& a, int64_t pos) {
    p.FileOfs = std::min<int64_t>(pos, p.SrcFileLen);
    a.AckedOfs = a.LastQOfs = p.FileOfs;
    a.WindowFull = false;
    a.SyncBlock = true;
    p.BytesTransferred = p.FileOfs;
    p.BytesRemaining = p.SrcFileLen - p.FileOfs;
    FlushOutBuffer(p.Port);
    a.OutLen = 0;
    a.Tx = S::SendDataHeader;
}

// Goes back to the receiver's position with shorter blocks for a while.
void Reposition(ProtocolData& p, ZmodemArea& a) {
    const uint32_t pos = a.RcvPos;
    ++p.BlockErrors;
    ++p.TotalErrors;
    if (pos == a.LastRpos) {
        if (++a.RposSame >= kZmodemDataLimit) {
            CancelTo(p, a, ecTooManyErrors);
            return;
        }
    } else {
        a.RposSame = 0;
        a.EofTries = 0;
    }
    a.LastRpos = pos;
    if (p.BlockLen > kMinRecoverBlock) p.BlockLen = static_cast<uint16_t>(p.BlockLen / 2);
    RestartAt(p, a, pos);
    a.Recovering = true;
    a.GrowAt = p.FileOfs + int64_t{kRecoverBlocks} * p.BlockLen;
}

void FileSent(ProtocolData& p, ZmodemArea& a) {
    ++a.FilesSettled;
    p.FinishReading(p);
    p.LogFile(p, lfTransmitOk);
}

void WaitAfterDrain(ProtocolData& p, ZmodemArea&) {
    ArmTimeout(p, p.FinishWait ? p.FinishWait : std::min<int32_t>(p.TransmitTimeout, kEofAnswerTicks));
}

// No answer to ZEOF: start again where the receiver last confirmed it
// stood. Its answer to that ZDATA tells where it really is, whether our ZEOF
// or its ZRPOS was lost (a receiver commonly ignores a ZEOF from the wrong
// place in silence, and repeated ZEOFs would keep it from ever asking again).
void ResendEof(ProtocolData& p, ZmodemArea& a) {
    if (++a.EofTries <= p.HandshakeRetry) {
        RestartAt(p, a, a.AckedOfs);
    } else {
        p.ProtocolStatus = psTimeout;
        CancelTo(p, a, ecTimeout);
    }
}

void SendOO(ProtocolData& p, ZmodemArea&) { Put(p, "OO", 2); }

// The session ends without the receiver's ZFIN: the files went through all the same.
void EndWithoutFin(ProtocolData& p, ZmodemArea&) {
    if (p.ProtocolError == ecNoMatchingFiles || p.ProtocolError == 0) p.ProtocolError = 0;
}

// ---- the tables of the header-waiting states

constexpr Row kWaitInit[] = {
    {ZEvent::Cancel, S::Error, nullptr},
    {ZEvent::RInit, S::NextFile, &GotInit},
    {ZEvent::Challenge, kStay, &AnswerChallenge},
    {ZEvent::RqInit, kStay, nullptr},   // our own, echoed
    {ZEvent::AnyHeader, kStay, &NakHex},
    {ZEvent::BadHeader, kStay, &RetryInit},
    {ZEvent::Timeout, kStay, &RetryInit},
    {ZEvent::Any, kStay, nullptr},
};

constexpr Row kWaitFileReply[] = {
    {ZEvent::Cancel, S::Error, nullptr},
    {ZEvent::Skip, S::NextFile, &FileSkipped},
    {ZEvent::RPos, S::SendDataHeader, &StartAtRpos},
    {ZEvent::Crc, kStay, &AnswerCrc},
    {ZEvent::Abort, S::Error, &PeerCancelled},
    {ZEvent::Can, S::Error, &PeerCancelled},
    {ZEvent::Fin, S::Error, &PeerCancelled},
    {ZEvent::Nak, S::SendFile, &CountOfferError},
    {ZEvent::RInit, kStay, &OfferMayBeLost},
    {ZEvent::AnyHeader, kStay, nullptr},
    {ZEvent::BadHeader, S::SendFile, &CountOfferError},
    {ZEvent::Timeout, S::SendFile, &CountOfferError},
    {ZEvent::Any, kStay, nullptr},
};

// While streaming a ZACK only confirms data; the one a ZCRCW waits for
// starts the next frame.
void GotAck(ProtocolData& p, ZmodemArea& a) {
    if (a.RcvPos <= p.FileOfs) a.AckedOfs = std::max<int64_t>(a.AckedOfs, a.RcvPos);
    if (a.Tx == S::WaitAck) a.Tx = S::SendDataHeader;
}

// A header we could not read while streaming is most likely a damaged
// ZRPOS: go back to where the receiver last confirmed it stood, and it
// answers the ZDATA from the wrong place with its position. (Going on at our
// own position would leave a receiver that saves data from ahead waiting.)
void RestartAtConfirmed(ProtocolData& p, ZmodemArea& a) { RestartAt(p, a, a.AckedOfs); }

// A header while streaming (waiting for room).
constexpr Row kStreaming[] = {
    {ZEvent::Cancel, S::Error, nullptr},
    {ZEvent::BadHeader, kStay, &RestartAtConfirmed},
    {ZEvent::Ack, kStay, &GotAck},
    {ZEvent::Abort, S::Error, &PeerCancelled},
    {ZEvent::Can, S::Error, &PeerCancelled},
    {ZEvent::Fin, S::Error, &PeerCancelled},
    {ZEvent::RPos, kStay, &Reposition},
    {ZEvent::AnyHeader, kStay, &NakBin},
    {ZEvent::Any, kStay, nullptr},
};

// A header while waiting for a ZCRCW's ZACK.
constexpr Row kWaitAck[] = {
    {ZEvent::Cancel, S::Error, nullptr},
    {ZEvent::BadHeader, S::SendDataHeader, &CountDataError},
    {ZEvent::Timeout, S::SendDataHeader, &CountDataError},
    {ZEvent::Ack, kStay, &GotAck},
    {ZEvent::Abort, S::Error, &PeerCancelled},
    {ZEvent::Can, S::Error, &PeerCancelled},
    {ZEvent::Fin, S::Error, &PeerCancelled},
    {ZEvent::RPos, kStay, &Reposition},
    {ZEvent::AnyHeader, kStay, &NakBin},
    {ZEvent::Any, kStay, nullptr},
};

constexpr Row kWaitEofReply[] = {
    {ZEvent::Cancel, S::Error, nullptr},
    {ZEvent::RInit, S::NextFile, &FileSent},
    {ZEvent::Skip, S::NextFile, &FileSent},
    {ZEvent::Ack, kStay, nullptr},
    {ZEvent::Abort, S::Error, &PeerCancelled},
    {ZEvent::Can, S::Error, &PeerCancelled},
    {ZEvent::RPos, kStay, &Reposition},
    {ZEvent::AnyHeader, kStay, &NakHex},
    {ZEvent::BadHeader, kStay, &CountDataError},
    {ZEvent::Drained, S::WaitEofReplyDrained, &WaitAfterDrain},
    {ZEvent::Timeout, kStay, &ResendEof},
    {ZEvent::Any, kStay, nullptr},
};

constexpr Row kWaitFinish[] = {
    {ZEvent::Fin, S::Done, &SendOO},
    {ZEvent::RInit, kStay, nullptr},   // a late answer to our ZRQINIT; the receiver's ZFIN follows
    {ZEvent::Drained, kStay, nullptr},
    {ZEvent::Garbage, kStay, nullptr},
    {ZEvent::Any, S::Done, &EndWithoutFin},
};

void Run(std::span<const Row> rows, ZEvent ev, ProtocolData& p, ZmodemArea& a) { RunTable(rows, ev, a.Tx, p, a); }

// ---- the streaming and one-shot states

void StartSession(ProtocolData& p, ZmodemArea& a) {
    a.CanCount = 0;
    Put(p, "rz\r", 3);
    PutHexPos(p, ZRQINIT, 0);
    p.BlockErrors = p.TotalErrors = 0;
    p.HandshakeAttempt = 0;
    ArmTimeout(p, p.HandshakeWait);
    a.Tx = S::WaitInit;
}

void NextFile(ProtocolData& p, ZmodemArea& a) {
    p.PathName.clear();
    if (!p.NextFile(p)) {
        a.Tx = S::SendFinish;
        return;
    }
    p.FileOffered = true;
    p.BytesTransferred = 0;
    p.BlockErrors = 0;
    p.TotalErrors = 0;
    p.ProtocolStatus = psOK;
    p.BlockLen = static_cast<uint16_t>(MaxBlock(a));
    a.Recovering = false;
    a.SyncBlock = false;
    a.EofTries = 0;
    a.LastRpos = kNoRpos;
    a.RposSame = 0;
    p.LogFile(p, lfTransmitStart);
    if (p.PrepareReading(p) < 0) {
        CancelTo(p, a, 0);
        return;
    }
    NewTimer(p.Timer, 1);
    p.InProgress = true;
    a.HdrOut[0] = 0;
    a.HdrOut[1] = 0;
    a.HdrOut[2] = static_cast<uint8_t>(a.FileMgmt);
    a.HdrOut[3] = a.Recover ? ZCRESUM : 0;
    a.Tx = S::SendFile;
}

void OfferFile(ProtocolData& p, ZmodemArea& a) {
    SendFileHeader(p, a);
    p.BytesTransferred = 0;
    p.BytesRemaining = p.SrcFileLen;
    p.BlockErrors = 0;
    ArmTimeout(p, p.HandshakeWait);
    a.Tx = S::WaitFileReply;
}

void SendDataHeader(ProtocolData& p, ZmodemArea& a) {
    EngineFlushInput(p);
    FlushOutBuffer(p.Port);
    a.HdrState = ZHeaderPhase::SeekPad;
    a.SinceCrcw = 0;
    p.BlockErrors = 0;
    uint8_t hdr[4];
    PosToHdr(static_cast<uint32_t>(p.FileOfs), hdr);
    PutBin(p, a, ZDATA, hdr);
    a.Tx = S::ReadBlock;
}

// Queues the built subpacket and the ones after it while there is room,
// nothing to read, and the call has not used up its time slice.
void WaitRoom(ProtocolData& p, ZmodemArea& a, bool timeout) {
    const uint32_t began = NowMilliseconds();
    auto waitForRoom = [&] {
        SetStatusTrigger(p.Port, static_cast<TriggerHandle>(p.OutBuffFreeTrigger),
                         static_cast<uint16_t>(std::min(a.OutLen + kRoomMargin, 0xFFFF)), true);
    };
    for (;;) {
        if (EngineCharReady(p)) {
            int r = ZReadHeader(p, a);
            if (r != zrNeedMore) {
                const S before = a.Tx;
                Run(kStreaming, HeaderEvent(r, a), p, a);
                if (a.Tx != before) return;
                continue;
            }
        }
        const bool windowFull = p.FileOfs - a.AckedOfs >= kSendWindow;
        if (timeout) {
            timeout = false;
            if (a.WindowFull && windowFull) {
                // The confirmation was lost: start again where the receiver
                // last stood; it answers with its real position.
                a.RcvPos = static_cast<uint32_t>(a.AckedOfs);
                Reposition(p, a);
                return;
            }
            if (!a.WindowFull && OutBuffFree(p.Port) < a.OutLen + kRoomMargin) {
                CancelTo(p, a, ecTimeout);
                return;
            }
        }
        if (windowFull) {
            if (!a.WindowFull) {
                a.WindowFull = true;
                ArmTimeout(p, std::min<int32_t>(p.TransmitTimeout, kWindowWaitTicks));
            }
            return;
        }
        if (a.WindowFull) {
            a.WindowFull = false;
            ArmTimeout(p, p.TransmitTimeout);
        }
        if (OutBuffFree(p.Port) < a.OutLen + kRoomMargin || PutBlock(p.Port, a.Out.data(), a.OutLen) < 0) {
            waitForRoom();
            return;
        }
        p.FileOfs += a.OutSize;
        p.BytesTransferred += a.OutSize;
        p.BytesRemaining = std::max<int64_t>(0, p.SrcFileLen - p.FileOfs);
        p.ForceStatus = true;
        a.OutLen = 0;
        if (a.OutEof) {
            a.Tx = S::SendEof;
            return;
        }
        if (a.OutEnd == ZCRCW) {
            // After a restart a lost ZACK costs only a short wait: then the
            // next header tells the receiver where we are, and it answers
            // with where it is. A receiver that asked for the pause with its
            // buffer size gets the whole wait to write its buffer out.
            ArmTimeout(p, a.SyncWait ? std::min<int32_t>(p.TransmitTimeout, kWindowWaitTicks) : p.TransmitTimeout);
            a.Tx = S::WaitAck;
            return;
        }
        if (!ReadBlock(p, a)) return;
        if (OutBuffFree(p.Port) < a.OutLen + kRoomMargin || EngineCharReady(p) ||
            NowMilliseconds() - began >= kMillisecondsPerTick) {
            waitForRoom();
            return;
        }
    }
}

void SendFinish(ProtocolData& p, ZmodemArea& a) {
    uint8_t hdr[4];
    PosToHdr(static_cast<uint32_t>(p.FileOfs), hdr);
    PutHex(p, ZFIN, hdr);
    ArmTimeout(p, p.FinishWait ? p.FinishWait : kFinishWaitTicks);
    a.Tx = S::WaitFinish;
}

void Fail(ProtocolData& p, ZmodemArea& a) {
    if (p.FileOpen) {
        p.FinishReading(p);
        p.LogFile(p, lfTransmitFail);
    }
    if (p.ProtocolStatus != psCancelRequested) FlushOutBuffer(p.Port);
    a.Tx = S::Done;
}

void Done(ProtocolData& p, ZmodemArea& a) {
    EngineFlushInput(p);
    // No file offered for want of one; a cancel or a time-out before the
    // first offer keeps its own error.
    const bool quiet = p.ProtocolStatus == psOK || p.ProtocolStatus >= psNoHeader;
    if (p.ProtocolError == 0 && !p.FileOffered && quiet) p.ProtocolError = ecNoMatchingFiles;
    if (p.ProtocolError == 0 && p.ProtocolStatus == psGotHeader) p.ProtocolStatus = psOK;
    ShowLastStatus(p);
    a.Tx = S::Final;
    p.InProgress = false;
}

// Runs the current transmit state once.
void Step(ProtocolData& p, ZmodemArea& a, WParam trig) {
    const bool timeout = trig == static_cast<WParam>(p.TimeoutTrigger);
    switch (a.Tx) {
    case S::Start: StartSession(p, a); break;
    case S::WaitInit: Run(kWaitInit, NextEvent(p, a, trig), p, a); break;
    case S::NextFile: NextFile(p, a); break;
    case S::SendFile: OfferFile(p, a); break;
    case S::WaitFileReply: Run(kWaitFileReply, NextEvent(p, a, trig), p, a); break;
    case S::SendDataHeader: SendDataHeader(p, a); break;
    case S::ReadBlock: ReadBlock(p, a); break;
    case S::WaitRoom: WaitRoom(p, a, timeout); break;
    case S::WaitAck: Run(kWaitAck, NextEvent(p, a, trig), p, a); break;
    case S::SendEof: SendEof(p, a); break;
    case S::WaitEofReply: Run(kWaitEofReply, NextEvent(p, a, trig), p, a); break;
    case S::WaitEofReplyDrained: {
        const ZEvent ev = NextEvent(p, a, trig);
        Run(kWaitEofReply, ev == ZEvent::Drained ? ZEvent::None : ev, p, a);   // drained already
        break;
    }
    case S::SendFinish: SendFinish(p, a); break;
    case S::WaitFinish: Run(kWaitFinish, NextEvent(p, a, trig), p, a); break;
    case S::Error: Fail(p, a); break;
    case S::Done: Done(p, a); break;
    case S::Final: break;
    }
}

// Bytes of the file that have left our output buffer.
int64_t Progress(ProtocolData& p) { return p.FileOfs - OutBuffUsed(p.Port); }

bool WaitsForData(S s) {
    return s == S::WaitInit || s == S::WaitFileReply || s == S::WaitAck || s == S::WaitEofReply ||
           s == S::WaitEofReplyDrained || s == S::WaitFinish;
}

}  // namespace

void ZmodemTransmit(MessageTarget*, MsgId msg, WParam wParam, LParam lParam) {
    DriveEngine<S>({&ZmodemArea::Tx, S::Error, S::Final, &Step, &WaitsForData, &Progress}, msg, wParam, lParam);
}

}  // namespace pellix
