// Kermit transmit machine: send-init, file header, the data window with
// retransmission on NAK or time-out, end of file and break; one table per
// waiting state, the sending states plain code.
#include <algorithm>
#include <cctype>
#include <cstring>

#include "comm/error_codes.h"
#include "protocols/framework.h"
#include "protocols/kermit.h"

namespace pellix {

namespace {

using S = KTxState;

// All waits for answers use the handshake wait; only the wait for output room uses
// TransmitTimeout.
void Arm(ProtocolData& p, KermitArea& a) { KermitArm(a, p.HandshakeWait); }

// Offers our local options under the current sequence, which is 0 at the start of a session.
void SendInitPacket(ProtocolData& p, KermitArea& a) {
    uint8_t data[kKermitMaxShortLen];
    const int n = KermitSendInit(a.Local, data);
    KermitSend(p, a, 'S', a.Seq, data, n);
    Arm(p, a);
}

void SendFileHeader(ProtocolData& p, KermitArea& a) {
    // With afIncludeDirectory set the whole path goes into the header, otherwise only the name
    // part; upcasing applies in either case.
    std::string name = p.Flag(afIncludeDirectory) ? p.PathName : NamePart(p.PathName);
    if (p.UpcaseFileNames)
        for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    KermitSendText(p, a, 'F', a.Seq, name);
    Arm(p, a);
}

// A packet sent again goes out byte for byte as it was first built, under its original sequence
// number.
void Resend(ProtocolData& p, KermitArea& a, KermitSlot& s) { KermitPut(p, a, s.Data.data(), s.Len); }

// Counts an error for a packet sent again; true when the transfer must end.
bool RetryLimit(ProtocolData& p, KermitArea& a) {
    if (!KermitCountError(p)) return false;
    a.Tx = S::Error;
    return true;
}

void TakeInit(ProtocolData& p, KermitArea& a) {
    // An acknowledgement for another sequence is not taken; the machine keeps waiting for the
    // right one, or for the time-out that resends the init.
    if (a.Reader.Seq != a.Seq) {
        a.Tx = S::WaitInit;
        return;
    }
    a.Remote = KermitParseSendInit(a.Reader.Data.data(), a.Reader.Len);
    // Settles options as the sending side from the peer's answer; a failure ends the transfer.
    if (KermitNegotiate(p, a, false) < 0) {
        a.Tx = S::Error;
        return;
    }
    p.BlockErrors = 0;
    // The header follows the init in sequence.
    a.Seq = static_cast<uint8_t>((a.Seq + 1) & 63);
}

void ResendInit(ProtocolData& p, KermitArea& a) {
    if (RetryLimit(p, a)) return;
    // Pending input is discarded before the init goes out again.
    EngineFlushInput(p);
    SendInitPacket(p, a);
}

void RemoteError(ProtocolData& p, KermitArea& a) { KermitRemoteErrorPacket(p, a); }

void ResendFile(ProtocolData& p, KermitArea& a) {
    if (RetryLimit(p, a)) return;
    SendFileHeader(p, a);
}

void FileAcked(ProtocolData& p, KermitArea& a) {
    // An answer under another sequence resends the header at once and counts an error.
    if (a.Reader.Seq != a.Seq) {
        a.Tx = S::WaitFile;
        ResendFile(p, a);
        return;
    }
    // The answer to an "F" may carry the name stored; "X" or "Z" alone stops.
    if (a.Reader.Len == 1 && (a.Reader.Data[0] == 'X' || a.Reader.Data[0] == 'Z')) {
        p.ProtocolStatus = psCancelRequested;
        a.Tx = S::Error;
        return;
    }
    p.BlockErrors = 0;
    // The window begins right after the header: an "F" at 2 makes 3 the first data sequence.
    a.Window.Reset(static_cast<uint8_t>((a.Seq + 1) & 63));
    a.Refilling = false;
}

// A "Z" in answer to the header ends the transfer as a protocol error.
void Refused(ProtocolData& p, KermitArea&) {
    p.ProtocolStatus = psProtocolError;
    if (p.ProtocolError == 0) ReportError(p, ecProtocolError);
}

// Sends the oldest unacknowledged packet again, or with `all` every one: after
// a time-out the tail of a burst may be lost too, and the receiver cannot ask
// for packets it never heard of.
void ResendUnacked(ProtocolData& p, KermitArea& a, bool all) {
    // One error is counted per resend round, and each slot also counts its own resends against
    // HandshakeRetry, so one packet sent too often ends the transfer even while the overall count
    // is below its limit.
    if (RetryLimit(p, a)) return;
    KermitWindow& w = a.Window;
    for (int k = 0; k < w.Count(); ++k) {
        KermitSlot& s = w.At((w.Low() + k) & 63);
        if (s.Acked) continue;
        if (++s.Retries > p.HandshakeRetry) {
            if (p.ProtocolError == 0) ReportError(p, ecProtocolError);
            a.Tx = S::Error;
            return;
        }
        Resend(p, a, s);
        if (!all) break;
    }
    Arm(p, a);
}

void ResendOldest(ProtocolData& p, KermitArea& a) { ResendUnacked(p, a, false); }
void ResendWindow(ProtocolData& p, KermitArea& a) { ResendUnacked(p, a, true); }

void OnAck(ProtocolData& p, KermitArea& a) {
    const KPacketReader& r = a.Reader;
    // An acknowledgement whose data starts with "D", "X" or "Z" is a stop request from the
    // receiver.
    if (r.Len > 0 && (r.Data[0] == 'D' || r.Data[0] == 'X' || r.Data[0] == 'Z')) {
        // The receiver asked us to stop.
        p.ProtocolStatus = psCancelRequested;
        p.ForceStatus = true;
        a.Tx = S::Error;
        return;
    }
    KermitWindow& w = a.Window;
    if (!w.Holds(r.Seq)) {
        // Without windows a receiver that got a garbled packet may answer
        // by acknowledging the one before: that asks for this one again.
        if (w.Size() == 1 && w.Count() == 1 && r.Seq == ((w.Low() + 63) & 63)) ResendOldest(p, a);
        return;
    }
    // Acknowledgements may arrive out of order: each one marks its slot, and the window slides
    // only over the acknowledged run at the front; with low 3, an ACK of 4 only marks it, and a
    // later ACK of 3 slides low to 5.
    w.At(r.Seq).Acked = true;
    if (w.Front().Acked) {
        while (w.Count() > 0 && w.Front().Acked) w.PopFront();
        // Only progress at the front clears the error run and restarts the time-out.
        p.BlockErrors = 0;
        Arm(p, a);
    }
}

void OnNak(ProtocolData& p, KermitArea& a) {
    KermitWindow& w = a.Window;
    const int seq = a.Reader.Seq;
    if (w.Holds(seq)) {
        KermitSlot& s = w.At(seq);
        // A NAK for a packet already acknowledged is ignored without counting an error.
        if (s.Acked) return;
        if (RetryLimit(p, a)) return;
        if (++s.Retries > p.HandshakeRetry) {
            if (p.ProtocolError == 0) ReportError(p, ecProtocolError);
            a.Tx = S::Error;
            return;
        }
        Resend(p, a, s);
        Arm(p, a);
    } else if (seq == w.Next() && w.Count() > 0) {
        // A NAK for the packet after the window acknowledges the window.
        while (w.Count() > 0) w.PopFront();
        p.BlockErrors = 0;
        Arm(p, a);
    }
}

// While waiting for room, a garbled packet only counts an error; nothing is resent.
void CountBad(ProtocolData& p, KermitArea& a) { RetryLimit(p, a); }

void NoRoom(ProtocolData& p, KermitArea&) {
    // Keeps an earlier error code if one was already reported.
    if (p.ProtocolError == 0) ReportError(p, ecTimeout);
}

void ResendEof(ProtocolData& p, KermitArea& a) {
    // Every event other than "Y" and "E" resends the "Z", and each resend counts an error.
    if (RetryLimit(p, a)) return;
    KermitSend(p, a, 'Z', a.Seq);
    Arm(p, a);
}

void EofAcked(ProtocolData& p, KermitArea& a) {
    // A "Y" for another sequence leaves the machine waiting; the next event that is not a "Y"
    // resends the "Z".
    if (a.Reader.Seq != a.Seq) {
        a.Tx = S::WaitEof;
        return;
    }
    p.BlockErrors = 0;
    p.LogFile(p, lfTransmitOk);
    a.Seq = static_cast<uint8_t>((a.Seq + 1) & 63);
}

void ResendBreak(ProtocolData& p, KermitArea& a) {
    if (RetryLimit(p, a)) return;
    KermitSend(p, a, 'B', a.Seq);
    Arm(p, a);
}

void BreakAcked(ProtocolData&, KermitArea& a) {
    // A mismatched answer returns to WaitBreak, where the next other event resends the break.
    if (a.Reader.Seq != a.Seq) a.Tx = S::WaitBreak;
}

constexpr KRow<S> kWaitInit[] = {
    {KEvent::Y, S::NextFile, TakeInit},
    {KEvent::E, S::Error, RemoteError},
    {KEvent::Timeout, S::WaitInit, ResendInit},
    {KEvent::Bad, S::WaitInit, ResendInit},
    {KEvent::N, S::WaitInit, ResendInit},
    {KEvent::Any, S::WaitInit, nullptr},
};

// While the header waits, anything but "Y", "E" or "Z" resends it, time-outs and NAKs included.
constexpr KRow<S> kWaitFile[] = {
    {KEvent::Y, S::SendData, FileAcked},
    {KEvent::E, S::Error, RemoteError},
    {KEvent::Z, S::Error, Refused},
    {KEvent::Any, S::WaitFile, ResendFile},
};

// Answers lead back to SendData, which sends more as soon as the window allows.
constexpr KRow<S> kWaitAcks[] = {
    {KEvent::Y, S::SendData, OnAck},
    {KEvent::N, S::SendData, OnNak},
    {KEvent::E, S::Error, RemoteError},
    // A garbled answer may have been the one we wait for: send again at once.
    {KEvent::Timeout, S::WaitAcks, ResendWindow},
    {KEvent::Bad, S::WaitAcks, ResendOldest},
    {KEvent::Any, S::WaitAcks, nullptr},
};

// Waiting for output room, acknowledgements still count.
constexpr KRow<S> kWaitRoom[] = {
    {KEvent::Room, S::SendData, nullptr},
    {KEvent::Y, S::SendData, OnAck},
    {KEvent::N, S::SendData, OnNak},
    {KEvent::E, S::Error, RemoteError},
    {KEvent::Timeout, S::Error, NoRoom},
    {KEvent::Bad, S::WaitRoom, CountBad},
    {KEvent::Any, S::WaitRoom, nullptr},
};

constexpr KRow<S> kWaitEof[] = {
    {KEvent::Y, S::NextFile, EofAcked},
    {KEvent::E, S::Error, RemoteError},
    {KEvent::Any, S::WaitEof, ResendEof},
};

constexpr KRow<S> kWaitBreak[] = {
    {KEvent::Y, S::End, BreakAcked},
    {KEvent::E, S::Error, RemoteError},
    {KEvent::Any, S::WaitBreak, ResendBreak},
};

// Refills the read-ahead; false on a read error (reported).
bool Refill(ProtocolData& p, KermitArea& a) {
    // size goes in as the room asked for and comes back as the bytes read; a result of 1 marks the
    // last block of the file.
    int size = kKermitReadChunk;
    const int r = p.ReadProtocolBlock(p, a.ReadBuf.data(), size);
    if (r < 0) {
        if (p.ProtocolError == 0) ReportError(p, r);
        return false;
    }
    // FileOfs counts bytes read ahead, not bytes sent.
    p.FileOfs += size;
    a.ReadPos = 0;
    a.ReadLen = size;
    a.ReadEof = r == 1;
    return true;
}

// The file counts as done only once the last block has been read and fully encoded.
bool FileDone(const KermitArea& a) { return a.ReadEof && a.ReadPos >= a.ReadLen; }

// Encodes the next data field into the next window slot and sends it.
bool SendNextPacket(ProtocolData& p, KermitArea& a) {
    uint8_t* field = a.Out.data();
    // Encoded bytes stay kKermitFieldSlack short of SendMax, which leaves room for the packet's
    // framing.
    const int limit = a.SendMax - kKermitFieldSlack;
    int len = 0;
    uint32_t raw = 0;
    while (len < limit) {
        if (a.ReadPos >= a.ReadLen) {
            // Reads ahead only when the buffer is used up; a read of zero bytes ends the field.
            if (a.ReadEof || !Refill(p, a)) break;
            if (a.ReadLen == 0) break;
        }
        int got = 0;
        // KEncode returns how many file bytes it consumed and sets got to the encoded bytes it
        // wrote; raw sums the former for progress.
        const int take = KEncode(a.TxPf, a.ReadBuf.data() + a.ReadPos, a.ReadLen - a.ReadPos, field + len,
                                 limit - len, got);
        a.ReadPos += take;
        raw += static_cast<uint32_t>(take);
        len += got;
        if (a.ReadPos < a.ReadLen) break;   // the field is full
    }
    // A read error during refill has already been reported, so no packet is built.
    if (p.ProtocolError != 0) return false;
    if (len == 0) return true;   // the file ended on a chunk boundary
    // Push takes the next sequence number; SendData has already checked that the window is not
    // full.
    KermitSlot& s = a.Window.Push();
    s.Len = KBuildPacket(s.Data.data(), a.Style, 'D', s.Seq, field, len);
    s.Raw = raw;
    KermitPut(p, a, s.Data.data(), s.Len);
    p.BytesTransferred += raw;
    // Remaining is clamped at zero when more bytes have gone out than the source length given.
    p.BytesRemaining = std::max<int64_t>(0, p.SrcFileLen - p.BytesTransferred);
    p.ForceStatus = true;
    return true;
}

void SendData(ProtocolData& p, KermitArea& a) {
    KermitWindow& w = a.Window;
    // Room needed for one whole packet: the largest packet, its padding, kKermitMaxUnit and 8 more
    // bytes; the WaitRoom step checks the same sum.
    const int need = a.SendMax + a.Style.PadCount + kKermitMaxUnit + 8;
    for (;;) {
        if (FileDone(a)) {
            // With every byte sent, the machine moves on to end of file only when all packets have
            // been acknowledged.
            a.Tx = w.Count() == 0 ? S::SendEof : S::WaitAcks;
            return;
        }
        // Once the window has filled, refill it in runs of half a window:
        // packets then travel in bursts that the receiver answers in one go,
        // where one packet per acknowledgement would cost a line round trip
        // each.
        if (w.Full()) a.Refilling = true;
        // With 8 slots, once the window is full, sending resumes only when 4 are free; a
        // single-slot window resumes as soon as its slot frees.
        if (a.Refilling && w.Size() - w.Count() < std::max(1, w.Size() / 2)) {
            a.Tx = S::WaitAcks;
            return;
        }
        a.Refilling = false;
        // Bytes staged but not yet in the port's buffer count against its free space.
        if (OutBuffFree(p.Port) - static_cast<int>(a.Staged.size()) < need) {
            // Asks for a Room event once the output buffer has need bytes free, and bounds that
            // wait by TransmitTimeout.
            SetStatusTrigger(p.Port, static_cast<TriggerHandle>(p.OutBuffFreeTrigger),
                             static_cast<uint16_t>(need), true);
            KermitArm(a, p.TransmitTimeout);
            a.Tx = S::WaitRoom;
            return;
        }
        if (!SendNextPacket(p, a)) {
            a.Tx = S::Error;
            return;
        }
        // The time-out starts with the first packet of an empty window; later packets leave it
        // running.
        if (w.Count() == 1) Arm(p, a);
    }
}

}  // namespace

void PrepareTransmitPartKermit(ProtocolData& p) {
    KermitArea& a = KArea(p);
    ResetStatus(p);
    ShowFirstStatus(p);
    NewTimer(p.Timer, 1);
    p.InProgress = false;
    KermitResetNegotiation(p, a);
    a.Tx = S::SendInit;
}

void KermitTxCancel(ProtocolData& p, KermitArea& a) {
    static const uint8_t discard[] = {'D'};
    // Inside a file the "Z" carries "D" under the sequence after the last data packet; otherwise
    // it goes under the current sequence.
    KermitSend(p, a, 'Z', a.InFile ? a.Window.Next() : a.Seq, discard, 1);
    p.ProtocolStatus = psCancelRequested;
    p.ForceStatus = true;
    a.Tx = S::Error;
}

void KermitTxStep(ProtocolData& p, KermitArea& a, KEvent ev, WParam) {
    switch (a.Tx) {
    case S::SendInit:
        // A session starts at sequence 0 with both error counts cleared.
        a.Seq = 0;
        p.BlockErrors = p.TotalErrors = 0;
        SendInitPacket(p, a);
        a.Tx = S::WaitInit;
        break;
    case S::WaitInit: KRunTable(kWaitInit, a.Tx, p, a, ev); break;
    case S::NextFile:
        p.PathName.clear();
        if (!p.NextFile(p)) {
            a.Tx = S::SendBreak;
            break;
        }
        // Records that at least one file was offered, which End checks.
        p.FileOffered = true;
        p.BytesTransferred = 0;
        p.BlockErrors = 0;
        p.ProtocolStatus = psOK;
        if (p.PrepareReading(p) < 0) {
            a.Tx = S::Error;
            break;
        }
        a.ReadPos = a.ReadLen = 0;
        a.ReadEof = false;
        // The first chunk is read before the header goes out, so a read error ends the transfer
        // before the peer hears of the file.
        if (!Refill(p, a)) {
            a.Tx = S::Error;
            break;
        }
        p.LogFile(p, lfTransmitStart);
        NewTimer(p.Timer, 1);
        p.InProgress = true;
        a.InFile = true;
        a.Tx = S::SendFile;
        break;
    case S::SendFile:
        SendFileHeader(p, a);
        a.Tx = S::WaitFile;
        break;
    case S::WaitFile: KRunTable(kWaitFile, a.Tx, p, a, ev); break;
    case S::SendData: SendData(p, a); break;
    case S::WaitRoom:
        // A step with no event rechecks the room sum that SendData uses, and resumes sending as
        // soon as enough is free, without waiting for the trigger.
        if (ev == KEvent::None && OutBuffFree(p.Port) - static_cast<int>(a.Staged.size()) >= a.SendMax + a.Style.PadCount + kKermitMaxUnit + 8) {
            a.Tx = S::SendData;
            break;
        }
        KRunTable(kWaitRoom, a.Tx, p, a, ev);
        break;
    case S::WaitAcks: KRunTable(kWaitAcks, a.Tx, p, a, ev); break;
    case S::SendEof:
        p.FinishReading(p);
        a.InFile = false;
        // The "Z" takes the sequence after the last data packet.
        a.Seq = a.Window.Next();
        KermitSend(p, a, 'Z', a.Seq);
        Arm(p, a);
        a.Tx = S::WaitEof;
        break;
    case S::WaitEof: KRunTable(kWaitEof, a.Tx, p, a, ev); break;
    case S::SendBreak:
        KermitSend(p, a, 'B', a.Seq);
        Arm(p, a);
        a.Tx = S::WaitBreak;
        break;
    case S::WaitBreak: KRunTable(kWaitBreak, a.Tx, p, a, ev); break;
    case S::Error:
        if (p.FileOpen) {
            p.FinishReading(p);
            p.LogFile(p, lfTransmitFail);
        }
        a.InFile = false;
        EngineFlushInput(p);
        a.Tx = S::End;
        break;
    case S::End:
        EngineFlushInput(p);
        // A session that ends cleanly without offering any file reports that no files matched.
        if (p.ProtocolError == 0 && !p.FileOffered && p.ProtocolStatus == psOK) p.ProtocolError = ecNoMatchingFiles;
        ShowLastStatus(p);
        p.InProgress = false;
        a.Tx = S::Final;
        break;
    case S::Final: break;
    }
}

}  // namespace pellix
