// Kermit receive machine: send-init answer, file headers, the data window
// with in-order write-out, end of file, break; one table per waiting state.
#include <algorithm>
#include <cstring>

#include "comm/error_codes.h"
#include "protocols/framework.h"
#include "protocols/kermit.h"

namespace pellix {

namespace {

using S = KRxState;
// Texts carried in the "E" packets that Fail sends to the peer before the machine gives up.
const std::string kOpenError = "Error opening or writing file";
const std::string kSyncError = "Failed to syncronize protocol";

// Every wait in this machine uses the handshake wait as its time-out.
void Arm(ProtocolData& p, KermitArea& a) { KermitArm(a, p.HandshakeWait); }

// Acknowledges seq and restarts the time-out, so each answer opens a fresh wait for the peer's
// next packet.
void Ack(ProtocolData& p, KermitArea& a, int seq) {
    KermitSend(p, a, 'Y', seq);
    Arm(p, a);
}

// Reports the error under the sequence number of the packet being answered, then moves to Error,
// whose step closes any open file and logs the failure.
void Fail(ProtocolData& p, KermitArea& a, const std::string& text) {
    KermitSendText(p, a, 'E', a.Reader.Seq, text);
    a.Rx = S::Error;
}

// The lowest sequence still missing in the window, else the next one.
int Wanted(KermitArea& a) {
    KermitWindow& w = a.Window;
    // Scans from the low end in sequence order, wrapping at 64: with Low 62 and four slots it
    // checks 62, 63, 0 and 1 and returns the first not yet received.
    for (int k = 0; k < w.Count(); ++k) {
        const int seq = (w.Low() + k) & 63;
        if (!w.At(seq).Acked) return seq;
    }
    return w.Next();
}

void AnswerInit(ProtocolData& p, KermitArea& a) {
    // Parses the peer's send-init and settles options as the receiving side; a negative result
    // ends the transfer without any answer.
    a.Remote = KermitParseSendInit(a.Reader.Data.data(), a.Reader.Len);
    if (KermitNegotiate(p, a, true) < 0) {
        a.Rx = S::Error;
        return;
    }
    // Our answer names what was settled.
    KermitOptions own = a.Local;
    own.Check = a.Style.Check;
    if (KValidPrefix(a.Remote.HibitPrefix)) own.HibitPrefix = 'Y';
    if (!a.UseRepeat) own.RepeatPrefix = ' ';
    // Only the capabilities actually settled are kept: long packets only when UseLong, windows
    // only for a window of more than one slot.
    own.Capabilities = static_cast<uint8_t>(own.Capabilities & ((a.UseLong ? kKermitCapLong : 0) |
                                                                (a.WindowSize > 1 ? kKermitCapWindows : 0)));
    if (a.WindowSize > 1) own.Windows = static_cast<uint8_t>(a.WindowSize);
    uint8_t data[kKermitMaxShortLen];
    const int n = KermitSendInit(own, data);
    // The answer to an "S" goes with the check of the "S".
    KPacketStyle style = a.Style;
    style.Check = '1';
    const int len = KBuildPacket(a.Out.data(), style, 'Y', a.Reader.Seq, data, n);
    KermitPut(p, a, a.Out.data(), len);
    // A good init clears the error run, and the next packet expected follows the "S" in sequence,
    // so an "S" at 0 makes 1 the next.
    p.BlockErrors = 0;
    a.Seq = static_cast<uint8_t>((a.Reader.Seq + 1) & 63);
    Arm(p, a);
}

// Before any init has arrived, NAKs go out under sequence 0; each one counts an error, and
// reaching the limit ends the transfer.
void NakInit(ProtocolData& p, KermitArea& a) {
    if (KermitCountError(p)) {
        a.Rx = S::Error;
        return;
    }
    KermitSend(p, a, 'N', 0);
    Arm(p, a);
}

void NakExpected(ProtocolData& p, KermitArea& a) {
    if (KermitCountError(p)) {
        a.Rx = S::Error;
        return;
    }
    // Inside a file the NAK names the lowest packet still missing; between files it names the
    // sequence of the header expected next.
    KermitSend(p, a, 'N', a.InFile ? Wanted(a) : a.Seq);
    Arm(p, a);
}

void RemoteError(ProtocolData& p, KermitArea& a) { KermitRemoteErrorPacket(p, a); }

// Keeps any error code already reported, so the first cause is the one shown.
void Unexpected(ProtocolData& p, KermitArea&) {
    p.ProtocolStatus = psProtocolError;
    if (p.ProtocolError == 0) ReportError(p, ecProtocolError);
}

// No time-out is armed because the table moves straight to End once the break is answered.
void AckBreak(ProtocolData& p, KermitArea& a) { KermitSend(p, a, 'Y', a.Reader.Seq); }

// A repeated "F" or "Z": the peer missed our answer.
void AckAgain(ProtocolData& p, KermitArea& a) {
    // Each repeat counts as an error, so a peer that keeps missing our answer eventually ends the
    // transfer with the sync error.
    if (KermitCountError(p)) {
        Fail(p, a, kSyncError);
        return;
    }
    Ack(p, a, a.Reader.Seq);
}

// Attributes we never asked for: answered, and their sequence number passed.
void AckAttributes(ProtocolData& p, KermitArea& a) {
    const int seq = a.Reader.Seq;
    Ack(p, a, seq);
    // The window moves past the "A" only when no data has come yet and it sits at the low end: an
    // "F" at 5 sets low 6, an "A" at 6 resets it to 7, and the first "D" is then expected at 7.
    if (a.Window.Count() == 0 && seq == a.Window.Low()) a.Window.Reset(static_cast<uint8_t>((seq + 1) & 63));
}

void StartFile(ProtocolData& p, KermitArea& a) {
    // A negative decode result gives an empty name, which then becomes "NONAME" below.
    int n = KDecode(a.RxPf, a.Reader.Data.data(), a.Reader.Len, a.Decoded.data(), kKermitDecodeRoom);
    const std::string name(reinterpret_cast<const char*>(a.Decoded.data()), static_cast<size_t>(std::max(0, n)));
    const std::string safe = SafeReceivedName(name, p.Flag(afHonorDirectory));
    p.PathName = JoinPath(p.DestDir, safe.empty() ? "NONAME" : safe);
    // Counters start over for each header, before the application is asked whether to accept the
    // file.
    p.BytesTransferred = 0;
    p.SrcFileLen = 0;
    p.BytesRemaining = 0;
    p.FileOfs = 0;
    p.LogFile(p, lfReceiveStart);
    if (!p.AcceptFile(p)) {
        // Refused: stop the batch in the answer to the "F".
        static const uint8_t stop[] = {'Z'};
        // The "Z" in the data field of this acknowledgement tells the sender to stop the batch;
        // the machine then ends.
        KermitSend(p, a, 'Y', a.Reader.Seq, stop, 1);
        p.ProtocolStatus = psFileRejected;
        p.ForceStatus = true;
        a.Rx = S::Error;
        return;
    }
    // The accepted name may have come back changed: keep it inside the
    // destination directory all the same.
    if (p.Flag(afHonorDirectory) && !p.DestDir.empty()) {
        if (int r = MakeParentDirs(p.DestDir, p.PathName); r < 0) {
            ReportError(p, r);
            Fail(p, a, kOpenError);
            return;
        }
    }
    // Status is set to OK first because PrepareWriting can report a write failure through the
    // status alone, which is checked after its return value.
    p.ProtocolStatus = psOK;
    if (p.PrepareWriting(p) < 0) {
        Fail(p, a, kOpenError);
        return;
    }
    if (p.ProtocolStatus == psCantWriteFile) {
        ReportError(p, ecCantWriteFile);
        Fail(p, a, kOpenError);
        return;
    }
    Ack(p, a, a.Reader.Seq);
    // Data is expected right after the header's sequence: an "F" at 63 makes the window start at
    // 0.
    a.Seq = static_cast<uint8_t>((a.Reader.Seq + 1) & 63);
    a.Window.Reset(a.Seq);
    a.InFile = true;
    a.Discard = false;
    p.BlockErrors = 0;
    // Restarts the transfer timer for this file and marks a transfer as running.
    NewTimer(p.Timer, 1);
    p.InProgress = true;
}

// Decodes the low slot into the file and moves the window on.
bool WriteFront(ProtocolData& p, KermitArea& a) {
    KermitSlot& s = a.Window.Front();
    const int n = KDecode(a.RxPf, s.Data.data(), s.Len, a.Decoded.data(), kKermitDecodeRoom);
    // The slot leaves the window before the decode result is checked, so a bad packet is dropped
    // together with the failure.
    a.Window.PopFront();
    if (n < 0) {
        p.ProtocolStatus = psProtocolError;
        return false;
    }
    // An empty decoded field writes nothing but still moves the window on.
    if (n > 0 && p.WriteProtocolBlock(p, a.Decoded.data(), n) < 0) return false;
    p.FileOfs += n;
    p.BytesTransferred += n;
    return true;
}

void Store(KermitSlot& s, const KPacketReader& r) {
    // Acked here means received; the slot keeps the encoded field, which is decoded only when it
    // reaches the front.
    std::memcpy(s.Data.data(), r.Data.data(), static_cast<size_t>(r.Len));
    s.Len = r.Len;
    s.Acked = true;
}

void OnData(ProtocolData& p, KermitArea& a) {
    KermitWindow& w = a.Window;
    const int seq = a.Reader.Seq;
    // Offset is the distance modulo 64 from the low end, so a packet just behind wraps to a large
    // value: with low 10, seq 8 gives 62.
    const int off = w.Offset(seq);
    if (off > kKermitWindowReach) {
        // Behind the window: our answer was lost, the peer still waits for it.
        Ack(p, a, seq);
        return;
    }
    // Packets past the window, but not far enough to count as behind, are dropped unanswered.
    if (off >= w.Size()) return;   // outside the window
    if (off < w.Count()) {
        KermitSlot& s = w.At(seq);
        // A duplicate of a packet already received is acknowledged again but not stored twice.
        if (!s.Acked) Store(s, a.Reader);
    } else {
        // Ahead of the next one expected: ask again for each one skipped.
        while (w.Next() != seq) {
            const int gap = w.Next();
            w.Push();
            KermitSend(p, a, 'N', gap);
        }
        Store(w.Push(), a.Reader);
    }
    Ack(p, a, seq);
    p.BlockErrors = 0;
    // Writing happens in order only: received packets behind a gap wait until the gap is filled.
    while (w.Count() > 0 && w.Front().Acked) {
        if (!WriteFront(p, a)) {
            Fail(p, a, kOpenError);
            return;
        }
    }
}

void OnBad(ProtocolData& p, KermitArea& a) {
    if (KermitCountError(p)) {
        a.Rx = S::Error;
        return;
    }
    // A sender waiting on a full window hears of the loss at once instead of
    // after its time-out.
    KermitSend(p, a, 'N', Wanted(a));
}

void OnEof(ProtocolData& p, KermitArea& a) {
    const KPacketReader& r = a.Reader;
    // A "Z" whose data starts with "D" and is longer than one byte ends the transfer as cancelled;
    // a lone "D" below only marks the file as discarded.
    if (r.Len > 1 && r.Data[0] == 'D') {
        p.ProtocolStatus = psCancelRequested;
        a.Rx = S::Error;
        return;
    }
    // Packets still buffered at end of file mean a gap that was never filled, reported as a full
    // table.
    if (a.Window.Count() > 0) {
        ReportError(p, ecTableFull);
        Fail(p, a, kOpenError);
        return;
    }
    a.Discard = r.Len == 1 && r.Data[0] == 'D';
    // The end-of-file status is shown once, then cleared so that closing the file starts from OK.
    p.ProtocolStatus = psEndFile;
    p.ShowStatus(p, 0);
    p.ProtocolStatus = psOK;
    const int res = p.FinishWriting(p);
    // A discarded file is logged as skipped whatever the close returned.
    p.LogFile(p, a.Discard ? lfReceiveSkip : res == 0 ? lfReceiveOk : lfReceiveFail);
    a.InFile = false;
    if (res < 0) {
        Fail(p, a, kOpenError);
        return;
    }
    Ack(p, a, r.Seq);
    // The next header or break is expected right after this "Z".
    a.Seq = static_cast<uint8_t>((r.Seq + 1) & 63);
}

// Each row pairs an event with the state to go to and the action to run; Any matches every other
// event, and a null action only changes state, so unknown packets before init are ignored.
constexpr KRow<S> kWaitInit[] = {
    {KEvent::S, S::WaitFile, AnswerInit},
    {KEvent::E, S::Error, RemoteError},
    {KEvent::Timeout, S::WaitInit, NakInit},
    {KEvent::Bad, S::WaitInit, NakInit},
    {KEvent::Any, S::WaitInit, nullptr},
};

// Between files any unlisted packet type ends the transfer as a protocol error, while a repeated
// "S" is answered again.
constexpr KRow<S> kWaitFile[] = {
    {KEvent::S, S::WaitFile, AnswerInit},
    {KEvent::F, S::WaitData, StartFile},
    {KEvent::B, S::End, AckBreak},
    {KEvent::Z, S::WaitFile, AckAgain},
    {KEvent::E, S::Error, RemoteError},
    {KEvent::Bad, S::WaitFile, NakExpected},
    {KEvent::Timeout, S::WaitFile, NakExpected},
    {KEvent::Any, S::Error, Unexpected},
};

// During data, unlisted packet types are ignored, and attributes are acknowledged without being
// read.
constexpr KRow<S> kWaitData[] = {
    {KEvent::D, S::WaitData, OnData},
    {KEvent::F, S::WaitData, AckAgain},
    {KEvent::Z, S::WaitFile, OnEof},
    {KEvent::E, S::Error, RemoteError},
    {KEvent::A, S::WaitData, AckAttributes},
    {KEvent::Bad, S::WaitData, OnBad},
    {KEvent::Timeout, S::WaitData, NakExpected},
    {KEvent::Any, S::WaitData, nullptr},
};

}  // namespace

// Resets status and negotiation ahead of a receive; the first step then starts from Initial.
void PrepareReceivePartKermit(ProtocolData& p) {
    KermitArea& a = KArea(p);
    ResetStatus(p);
    ShowFirstStatus(p);
    NewTimer(p.Timer, 1);
    p.InProgress = false;
    KermitResetNegotiation(p, a);
    a.Rx = S::Initial;
}

void KermitRxCancel(ProtocolData& p, KermitArea& a) {
    static const uint8_t stop[] = {'Z'};
    // Inside a file the stop goes out as an acknowledgement carrying "Z" under the lowest missing
    // sequence; between files it goes as a "Z" carrying "D".
    if (a.InFile) {
        KermitSend(p, a, 'Y', Wanted(a), stop, 1);
    } else {
        static const uint8_t discard[] = {'D'};
        KermitSend(p, a, 'Z', a.Seq, discard, 1);
    }
    p.ProtocolStatus = psCancelRequested;
    p.ForceStatus = true;
    a.Rx = S::Error;
}

void KermitRxStep(ProtocolData& p, KermitArea& a, KEvent ev, WParam) {
    switch (a.Rx) {
    // The first step only arms the wait for the peer's send-init; nothing is sent.
    case S::Initial:
        a.Seq = 0;
        Arm(p, a);
        a.Rx = S::WaitInit;
        break;
    case S::WaitInit: KRunTable(kWaitInit, a.Rx, p, a, ev); break;
    case S::WaitFile: KRunTable(kWaitFile, a.Rx, p, a, ev); break;
    case S::WaitData: KRunTable(kWaitData, a.Rx, p, a, ev); break;
    // Error takes one step to close and log an open file, or to log a refused one as skipped, End
    // takes another to show the final status, and Final then ignores every event.
    case S::Error:
        if (p.FileOpen) {
            p.FinishWriting(p);
            p.LogFile(p, lfReceiveFail);
        } else if (p.ProtocolStatus == psFileRejected) {
            p.LogFile(p, lfReceiveSkip);
        }
        a.InFile = false;
        EngineFlushInput(p);
        a.Rx = S::End;
        break;
    case S::End:
        EngineFlushInput(p);
        ShowLastStatus(p);
        p.InProgress = false;
        a.Rx = S::Final;
        break;
    case S::Final: break;
    }
}

}  // namespace pellix
