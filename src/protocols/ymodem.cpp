// Ymodem engine (the published YMODEM batch protocol): a block 0 with the
// file's name, length and date ahead of each file, the file's data through
// the Xmodem machine, an empty block 0 to end the batch.
//
//   sender                              receiver
//                          <-           "C" | "G"
//   block 0 (name NUL length date) ->
//                          <-           ACK (not with G), "C" | "G"
//   blocks 1.. , EOT       ->           (the Xmodem exchange)
//                          <-           ACK
//                          <-           "C" | "G"
//   next block 0 ...       ->
//   empty block 0          ->
//                          <-           ACK (not with G)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "comm/error_codes.h"
#include "protocols/framework.h"
#include "protocols/xmodem.h"

namespace pellix {

// The cast holds only while the installed engine area is the YmodemArea that InitYmodem put there.
YmodemArea& YArea(ProtocolData& p) { return static_cast<YmodemArea&>(*p.Engine); }

// Block 0 is allocated at the full 1024 bytes, because YBuildBlock0 zeroes and fills that many. On
// allocation failure nothing is installed. Ymodem always starts with CRC and 1K on.
int InitYmodem(ProtocolData& p, bool g) {
    std::unique_ptr<YmodemArea> a;
    try {
        a = std::make_unique<YmodemArea>();
        a->Block0.assign(kXLongBlock, 0);
    } catch (const std::bad_alloc&) {
        return ecOutOfMemory;
    }
    return InitXYFamily(p, std::move(a), g ? ptYmodemG : ptYmodem, true, true, g);
}

void DoneYmodem(ProtocolData& p) {
    // Only a Ymodem or Ymodem-G engine area is released here; any other protocol's area is left
    // alone.
    if ((p.ProtocolType == ptYmodem || p.ProtocolType == ptYmodemG) && p.Engine) p.Engine.reset();
}

namespace {

// ---------------------------------------------------------------- transmit

void SendHeader(ProtocolData& p, YmodemArea& a, int len) {
    // The header is always framed as block number 0, on the stack, sized for the largest frame.
    // The output trigger and the transmit timeout both give WaitDrain or WaitEnd a way to move on.
    uint8_t frame[kXMaxFrame];
    const int n = XBuildBlock(frame, 0, a.Block0.data(), len, a.Crc);
    PutBlock(p.Port, frame, n);
    SetStatusTrigger(p.Port, static_cast<TriggerHandle>(p.OutBuffUsedTrigger), 0, true);
    ArmTimeout(p, p.TransmitTimeout);
}

void SetDataMode(ProtocolData& p, YmodemArea& a) {
    // Data blocks are always 1K with STX, whatever length block 0 had.
    p.BlockLen = kXLongBlock;
    a.StartChar = kStx;
    a.OneK = true;
}

StepWait YTxStep(ProtocolData& p, YmodemArea& a, WParam trig) {
    switch (a.YTx) {
    case YTxState::Handshake:
        // The attempts restart for each file. When NextHandshakeWait reports the retries used up
        // (-6006), the batch ends.
        p.HandshakeAttempt = 0;
        a.YTx = NextHandshakeWait(p) ? YTxState::WaitHandshake : YTxState::EndBatch;
        return StepWait::Data;
    case YTxState::WaitHandshake: {
        const int c = XLastHandshakeChar(p, a);
        if (c == kNoInput) {
            if (!IsTimeoutTrigger(p, trig)) return StepWait::Data;
            a.YTx = NextHandshakeWait(p) ? YTxState::WaitHandshake : YTxState::EndBatch;
            return StepWait::Data;
        }
        if (c == kCan) {
            p.ProtocolStatus = psCancelRequested;
            a.YTx = YTxState::EndBatch;
            return StepWait::Again;
        }
        if (c == kNoHandshake) {
            // Late ACKs and line noise between files.
            p.ProtocolStatus = psProtocolError;
            return StepWait::Data;
        }
        // A NAK selects the checksum; "C" or "G" selects CRC-16. Only "G" turns streaming on, and
        // under G block errors end the transfer at once (limit 0).
        a.Crc = c != kNak;
        p.CheckType = a.Crc ? bcmCrc16 : bcmChecksum;
        SetXmodemG(p, c == kWantG);
        // The timer starts only with the first file, so it covers the whole batch.
        if (!p.InProgress) NewTimer(p.Timer, 1);
        p.InProgress = true;
        p.BlockErrors = 0;
        if (a.G) a.MaxBlockErrors = 0;
        p.ProtocolStatus = psOK;
        a.YTx = YTxState::NextFile;
        return StepWait::Again;
    }
    case YTxState::NextFile: {
        // The first file was already chosen by FirstFileToSend in PrepareTransmitPartYM.
        // FirstPending skips NextFile exactly once for it.
        if (!a.FirstPending && !p.NextFile(p)) {
            a.YTx = YTxState::EndBatch;
            return StepWait::Again;
        }
        a.FirstPending = false;
        if (p.PrepareReading(p) < 0) {
            a.YTx = YTxState::EndBatch;
            return StepWait::Again;
        }
        std::string name = p.Flag(afIncludeDirectory) ? p.PathName : NamePart(p.PathName);
        for (char& c : name) {
            if (c == '\\') c = '/';
            // Upper-case names are a case-insensitive host's habit; sent lower-case then.
            if (p.UpcaseFileNames) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        // The header goes out as 128 bytes when name and length fit, otherwise as 1024.
        a.Block0Len = YBuildBlock0(a.Block0.data(), name, p.SrcFileLen, p.SrcFileDate);
        a.YTx = YTxState::SendBlock0;
        return StepWait::Again;
    }
    case YTxState::SendBlock0:
        // The CAN count restarts, so a CAN left over from a previous exchange does not pair with a
        // new one.
        a.CanCount = 0;
        SendHeader(p, a, a.Block0Len);
        a.FileSent = true;
        a.YTx = YTxState::WaitDrain;
        return StepWait::Data;
    case YTxState::WaitDrain:
        // The wait ends when output drained, on a time-out, or when a reply is already in. Under G
        // no ACK follows block 0, so the header is counted here and the data starts at once.
        if (trig == static_cast<WParam>(p.OutBuffUsedTrigger) || OutBuffUsed(p.Port) == 0 || IsTimeoutTrigger(p, trig) ||
            EngineCharReady(p)) {
            ArmTimeout(p, a.BlockWait);
            if (a.G) ++a.Headers;
            a.YTx = a.G ? YTxState::Data : YTxState::WaitBlock0Reply;
            return StepWait::Again;
        }
        return StepWait::Data;
    case YTxState::WaitBlock0Reply: {
        const int c = EngineGetChar(p);
        // A time-out with no byte falls through as a non-ACK, counts as a block error and resends
        // block 0.
        if (c < 0 && !IsTimeoutTrigger(p, trig)) return StepWait::Data;
        if (c == kAck) {
            ++a.Headers;
            a.YTx = YTxState::Data;
            return StepWait::Again;
        }
        // Two CANs in a row cancel; one alone is noise.
        a.CanCount = c == kCan ? a.CanCount + 1 : 0;
        if (a.CanCount >= kXSenderCansToCancel) {
            p.ProtocolStatus = psCancelRequested;
            a.YTx = YTxState::EndBatch;
            return StepWait::Again;
        }
        if (c == kCan) return StepWait::Data;
        // A "C" still queued from the handshake is no answer yet.
        if (c == kWantCrc || c == kWantG) return StepWait::Data;
        CountBlockError(p);
        // The fixed limit applies here, because G never reaches this state. With the default, the
        // sixth error ends the batch.
        if (p.BlockErrors > kXMaxBlockErrors) {
            ReportError(p, ecTooManyErrors);
            p.ProtocolStatus = psProtocolError;
            a.YTx = YTxState::EndBatch;
            return StepWait::Again;
        }
        a.YTx = YTxState::SendBlock0;
        return StepWait::Again;
    }
    case YTxState::Data:
        SetDataMode(p, a);
        p.ForceStatus = true;
        // Sub tells the Xmodem machine it runs one file of a batch. Tx is reset so each file
        // starts its own exchange.
        a.Sub = true;
        a.Tx = XTxState::Initial;
        a.YTx = YTxState::RunXmodem;
        return StepWait::Again;
    case YTxState::RunXmodem: {
        const StepWait w = XTxStep(p, a, trig);
        if (a.Tx != XTxState::Done) return w;
        a.Sub = false;
        // Only a clean EOT exchange, with psEndFile and no error, goes back for the receiver's
        // next handshake.
        const bool ok = p.ProtocolError == 0 && p.ProtocolStatus == psEndFile;
        a.YTx = ok ? YTxState::Handshake : YTxState::EndBatch;
        return StepWait::Again;
    }
    case YTxState::EndBatch:
        if (p.FileOpen) p.FinishReading(p);
        // Only a receiver that asked for the next file gets the empty block:
        // not after a cancel, a failed file or a lost line.
        if (!a.FileSent || p.ProtocolStatus != psOK || p.ProtocolError != 0) {
            ShowLastStatus(p);
            p.InProgress = false;
            a.YTx = YTxState::Done;
            return StepWait::Trigger;
        }
        // Only the first 128 bytes are zeroed. That covers the end-of-batch span the receiver
        // tests, because this header is sent as a short block.
        std::memset(a.Block0.data(), 0, kXShortBlock);
        p.BlockErrors = 0;
        SendHeader(p, a, kXShortBlock);
        // Under G no ACK comes, so only the timeout armed by SendHeader bounds the wait for the
        // drain.
        if (!a.G) ArmTimeout(p, a.BlockWait);
        a.YTx = YTxState::WaitEnd;
        return StepWait::Data;
    case YTxState::WaitEnd: {
        const bool drained = trig == static_cast<WParam>(p.OutBuffUsedTrigger) || OutBuffUsed(p.Port) == 0;
        // Without G the receiver's ACK is awaited: a damaged end block would
        // leave it waiting for one more file.
        if (!a.G) {
            const int c = EngineGetChar(p);
            if (c < 0 && !IsTimeoutTrigger(p, trig)) return StepWait::Data;
            // An ACK or a CAN ends the batch. Anything else, a time-out included, resends the
            // empty header, up to kXMaxBlockErrors times, then the batch ends anyway.
            if (c != kAck && c != kCan) {
                CountBlockError(p);
                if (p.BlockErrors <= kXMaxBlockErrors) {
                    SendHeader(p, a, kXShortBlock);
                    ArmTimeout(p, a.BlockWait);
                    return StepWait::Data;
                }
            }
        } else if (!drained && !IsTimeoutTrigger(p, trig)) {
            return StepWait::Trigger;
        }
        ShowLastStatus(p);
        p.InProgress = false;
        a.YTx = YTxState::Done;
        return StepWait::Trigger;
    }
    case YTxState::Done: return StepWait::Trigger;
    }
    return StepWait::Trigger;
}

// ---------------------------------------------------------------- receive

void SendRxHandshake(ProtocolData& p, YmodemArea& a) {
    // The handshake always asks for CRC: "G" under G, "C" otherwise.
    PutChar(p.Port, a.G ? kWantG : kWantCrc);
    ArmTimeout(p, p.HandshakeWait);
}

void RxEnd(ProtocolData& p, YmodemArea& a, int code, uint16_t status) {
    // The cancel sequence goes out first. An earlier error stays the reported one, since a new
    // code is reported only when none is set.
    SendXCancel(p);
    p.ProtocolStatus = status;
    if (code && p.ProtocolError == 0) ReportError(p, code);
    a.YRx = YRxState::End;
}

// A timed-out wait for block 0: another try or the end.
StepWait RxBlock0Timeout(ProtocolData& p, YmodemArea& a) {
    // Each time-out counts as a block error. Once the first byte has come under G, the limit is 0,
    // so one time-out ends the batch. With the default of 5, the sixth time-out ends it.
    CountBlockError(p);
    if (p.BlockErrors > a.MaxBlockErrors) {
        RxEnd(p, a, ecTooManyErrors, psProtocolError);
        return StepWait::Again;
    }
    SendRxHandshake(p, a);
    a.YRx = YRxState::WaitFirst;
    return StepWait::Data;
}

// The file as announced: cut back to its length (blocks bring padding, and a
// sender may send more than it announced), given its date. A file shorter than
// announced lost data on the way: false.
bool SettleFile(ProtocolData& p, YmodemArea& a) {
    // If the received file cannot be reopened by its path, it is taken as settled and the transfer
    // goes on.
    const int fd = OpenReceivedFile(p, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return true;
    struct stat st;
    int64_t size = fstat(fd, &st) == 0 ? st.st_size : 0;
    // The file is cut only when a length was announced and the file is longer. Announced 1000 with
    // eight 128-byte blocks gives 1024, cut to 1000. If ftruncate fails, the size stays 1024.
    if (a.AnnouncedLength > 0 && size > a.AnnouncedLength && ftruncate(fd, a.AnnouncedLength) == 0)
        size = a.AnnouncedLength;
    if (a.HasDate) {
        struct timespec ts[2];
        // Access and modification times both take the header's date.
        ts[0].tv_sec = ts[1].tv_sec = static_cast<time_t>(a.Date);
        ts[0].tv_nsec = ts[1].tv_nsec = 0;
        futimens(fd, ts);
    }
    ::close(fd);
    p.BytesTransferred = size;
    // A file of unknown length (announced 0) can never be short. Announced 5000 but only 4096 on
    // disk fails below.
    p.SrcFileLen = std::max<int64_t>(a.AnnouncedLength, size);
    if (size >= a.AnnouncedLength) return true;
    a.ShortFile = true;
    p.ProtocolStatus = psProtocolError;
    ReportError(p, ecProtocolError);
    return false;
}

StepWait YRxStep(ProtocolData& p, YmodemArea& a, WParam trig) {
    switch (a.YRx) {
    case YRxState::NextFile:
        // The per-file counters and the name are cleared before each handshake, so nothing leaks
        // from the last file.
        p.SrcFileLen = p.BytesRemaining = p.BytesTransferred = 0;
        p.BlockErrors = p.TotalErrors = 0;
        p.BlockNum = 0;
        p.PathName.clear();
        std::fill(a.Block0.begin(), a.Block0.end(), 0);
        a.OneK = false;
        a.Crc = true;
        p.CheckType = bcmCrc16;
        // The next handshake goes out at once: a batch of small files
        // should not wait on a timer per file.
        a.YRx = YRxState::SendHandshake;
        return StepWait::Again;
    case YRxState::SendHandshake:
        a.EotCount = a.CanCount = 0;
        SendRxHandshake(p, a);
        a.YRx = YRxState::WaitFirst;
        return StepWait::Data;
    case YRxState::WaitFirst:
        if (EngineCharReady(p)) {
            // Under G, once the sender answers, any later error in block 0 is final.
            if (a.G) a.MaxBlockErrors = 0;
            a.YRx = YRxState::WaitBlock0;
            return StepWait::Again;
        }
        if (!IsTimeoutTrigger(p, trig)) return StepWait::Data;
        return RxBlock0Timeout(p, a);
    case YRxState::WaitBlock0: {
        if (!EngineCharReady(p)) {
            if (!IsTimeoutTrigger(p, trig)) return StepWait::Data;
            return RxBlock0Timeout(p, a);
        }
        const int c = EngineGetChar(p);
        if (c == kSoh || c == kStx) {
            // The start character fixes the block length. Block 0 is always checked with CRC.
            a.RxBlockLen = c == kStx ? kXLongBlock : kXShortBlock;
            a.CanCount = 0;
            // As in the sender, the timer starts only at the first header.
            if (!p.InProgress) NewTimer(p.Timer, 1);
            a.Col.Start(a.RxBlockLen, true);
            ArmTimeout(p, a.BlockWait);
            a.YRx = YRxState::CollectBlock0;
            return StepWait::Again;
        }
        if (c == kEot) {
            // The last file's EOT again: our ACK was lost.
            PutChar(p.Port, kAck);
            return StepWait::Data;
        }
        if (c == kCan) {
            // Three CANs in a row cancel the batch; any other byte resets the count.
            if (++a.CanCount >= kXCansToCancel) {
                p.ProtocolStatus = psCancelRequested;
                a.YRx = YRxState::End;
                return StepWait::Again;
            }
            return StepWait::Data;
        }
        a.CanCount = 0;
        // A stray byte is shown as a protocol error, but the wait for block 0 goes on.
        p.ProtocolStatus = psProtocolError;
        p.ForceStatus = true;
        return StepWait::Data;
    }
    case YRxState::CollectBlock0:
        if (a.Col.Feed(p)) {
            a.YRx = YRxState::CheckBlock0;
            return StepWait::Again;
        }
        // A half-collected header that times out is NAKed before the retry count decides.
        if (IsTimeoutTrigger(p, trig)) {
            PutChar(p.Port, kNak);
            return RxBlock0Timeout(p, a);
        }
        return StepWait::Data;
    case YRxState::CheckBlock0: {
        // A good header passes the complement and CRC checks and also carries block number 0.
        const bool good = XCheckBody(a.Col.Body, a.RxBlockLen, true) == XBodyCheck::Ok && a.Col.Body[0] == 0;
        if (!good) {
            CountBlockError(p);
            // Under G one bad header ends the batch. Otherwise the header is NAKed up to
            // kXMaxBlockErrors times.
            if (a.G || p.BlockErrors > kXMaxBlockErrors) {
                RxEnd(p, a, ecTooManyErrors, psBlockCheckError);
                return StepWait::Again;
            }
            // The input is flushed so the rest of the damaged block is not taken for the next
            // start character.
            EngineFlushInput(p);
            p.ProtocolStatus = psBlockCheckError;
            PutChar(p.Port, kNak);
            ArmTimeout(p, p.HandshakeWait);
            a.YRx = YRxState::WaitFirst;
            return StepWait::Data;
        }
        // The ACK is sent before the header is parsed, and is left out under G.
        if (!a.G) PutChar(p.Port, kAck);
        ++a.Headers;
        const YFileHeader h = YParseBlock0(a.Col.Body + 2, a.RxBlockLen);
        if (h.EndOfBatch) {
            p.ProtocolStatus = psOK;
            a.YRx = YRxState::End;
            return StepWait::Again;
        }
        std::string name = h.Name;
        if (p.UpcaseFileNames)
            for (char& ch : name) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        // Whatever the header says, the file lands inside the destination.
        const std::string safe = SafeReceivedName(name, p.Flag(afHonorDirectory));
        // Never cut: a cut path names another file, or another folder.
        p.PathName = safe.empty() ? "" : JoinPath(p.DestDir, safe);
        a.AnnouncedLength = h.Length;
        p.SrcFileLen = p.BytesRemaining = h.Length;
        a.HasDate = h.HasDate;
        a.Date = h.Date;
        p.SrcFileDate = h.HasDate ? h.Date : 0;
        // A date that reads as 0 is only shown as a status; the file is still received, without a
        // date.
        if (h.BadDate) {
            p.ProtocolStatus = psInvalidDate;
            p.ShowStatus(p, 0);
        }
        a.Crc = true;
        p.CheckType = bcmCrc16;
        SetDataMode(p, a);
        a.YRx = YRxState::ReceiveData;
        return StepWait::Again;
    }
    case YRxState::ReceiveData: {
        // ResetStatus clears the counters, so the announced length is saved and put back around
        // it.
        const int64_t len = p.SrcFileLen;
        ResetStatus(p);
        p.SrcFileLen = p.BytesRemaining = len;
        p.ProtocolStatus = psProtocolHandshake;
        a.Sub = true;
        // SettleFile runs when Xmodem finishes a file well, before the file is logged.
        a.AfterFile = [](ProtocolData& q) { return SettleFile(q, YArea(q)); };
        a.Rx = XRxState::Initial;
        a.YRx = YRxState::RunXmodem;
        return StepWait::Again;
    }
    case YRxState::RunXmodem: {
        const StepWait w = XRxStep(p, a, trig);
        if (a.Rx != XRxState::Done) return w;
        a.Sub = false;
        // A short file was already reported. Its error is cleared so the batch goes on with the
        // sender's next header.
        if (a.ShortFile) {
            // Reported as failed; the sender has moved on to its next file.
            a.ShortFile = false;
            p.ProtocolError = 0;
            p.ForceStatus = true;
            a.YRx = YRxState::NextFile;
            return StepWait::Again;
        }
        // Any other failure ends the batch.
        if (p.ProtocolError != 0 || p.ProtocolStatus != psEndFile) {
            a.YRx = YRxState::End;
            return StepWait::Again;
        }
        p.ForceStatus = true;
        a.YRx = YRxState::NextFile;
        return StepWait::Again;
    }
    case YRxState::End:
        // A file still open at the end is closed and logged as a failed receive.
        if (p.FileOpen) {
            p.FinishWriting(p);
            p.LogFile(p, lfReceiveFail);
        }
        ShowLastStatus(p);
        p.InProgress = false;
        a.YRx = YRxState::Done;
        return StepWait::Trigger;
    case YRxState::Done: return StepWait::Trigger;
    }
    return StepWait::Trigger;
}

// Each header taken and each byte moved.
int64_t YProgress(ProtocolData& p) { return (YArea(p).Headers << 40) + p.BytesTransferred; }

// A cancel or a lost line while the Xmodem machine runs ends its file first.
void YTxAbort(ProtocolData& p, bool cancel) {
    YmodemArea& a = YArea(p);
    if (cancel) SendXCancel(p);
    p.ForceStatus = true;
    // While a file's data is running, the Xmodem machine's own finishing states close the file.
    // Outside it, the batch ends directly. This relies on the enum order of XTxState.
    if (a.YTx == YTxState::RunXmodem && a.Tx < XTxState::Finished) a.Tx = XTxState::Finished;
    else a.YTx = YTxState::EndBatch;
}

void YRxAbort(ProtocolData& p, bool cancel) {
    YmodemArea& a = YArea(p);
    if (cancel) SendXCancel(p);
    p.ForceStatus = true;
    // As in YTxAbort, but Xmodem states from Rejected on are already finishing and are left alone.
    if (a.YRx == YRxState::RunXmodem && a.Rx < XRxState::Rejected) a.Rx = XRxState::Finished;
    else a.YRx = YRxState::End;
}

}  // namespace

void PrepareTransmitPartYM(ProtocolData& p) {
    YmodemArea& a = YArea(p);
    a.FileSent = false;
    a.Sub = false;
    // FirstFileToSend has already ended the transfer when no file exists.
    if (!FirstFileToSend(p)) {
        a.YTx = YTxState::Done;
        return;
    }
    a.FirstPending = true;
    p.InProgress = false;
    p.ForceStatus = true;
    a.YTx = YTxState::Handshake;
}

void PrepareReceivePartYM(ProtocolData& p) {
    YmodemArea& a = YArea(p);
    ResetStatus(p);
    // ShowFirstStatus runs with a cleared error, so the first display is clean.
    p.ProtocolError = 0;
    ShowFirstStatus(p);
    p.InProgress = false;
    a.Sub = false;
    a.YRx = YRxState::NextFile;
}

void YmodemTransmit(MessageTarget*, MsgId msg, WParam wParam, LParam lParam) {
    static const MachineOps ops{
        .Step = [](ProtocolData& p, WParam t) { return YTxStep(p, YArea(p), t); },
        .Finishing = [](ProtocolData& p) {
            const YmodemArea& a = YArea(p);
            // Finishing also covers the Xmodem machine's own finishing states inside a file, so
            // DriveMachine makes no cancel or carrier check there.
            return a.YTx >= YTxState::EndBatch || (a.YTx == YTxState::RunXmodem && a.Tx >= XTxState::Finished);
        },
        .Final = [](ProtocolData& p) { return YArea(p).YTx == YTxState::Done; },
        .Abort = YTxAbort,
        .Progress = YProgress,
    };
    DriveMachine(ops, msg, wParam, lParam);
}

void YmodemReceive(MessageTarget*, MsgId msg, WParam wParam, LParam lParam) {
    static const MachineOps ops{
        .Step = [](ProtocolData& p, WParam t) { return YRxStep(p, YArea(p), t); },
        .Finishing = [](ProtocolData& p) {
            const YmodemArea& a = YArea(p);
            // As for the sender, with Rejected as the first finishing Xmodem receive state.
            return a.YRx >= YRxState::End || (a.YRx == YRxState::RunXmodem && a.Rx >= XRxState::Rejected);
        },
        .Final = [](ProtocolData& p) { return YArea(p).YRx == YRxState::Done; },
        .Abort = YRxAbort,
        .Progress = YProgress,
    };
    DriveMachine(ops, msg, wParam, lParam);
}

}  // namespace pellix
