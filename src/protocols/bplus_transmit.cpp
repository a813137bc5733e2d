// B+ upload machine: data packets with a send-ahead window of up to two, the
// host's acknowledgements, NAKs and time-outs, the close packet.
#include <algorithm>

#include "comm/error_codes.h"
#include "platform/tick.h"
#include "protocols/bplus.h"
#include "protocols/framework.h"

namespace pellix {

using namespace bp;

namespace {

using S = BTxState;

// Waits for an acknowledgement: ten seconds, or less when the user says so.
constexpr int32_t kAckWaitTicks = 182;
// The wait is the shorter of kAckWaitTicks and the user's TransmitTimeout, so a TransmitTimeout
// below kAckWaitTicks shortens every acknowledgement wait and a larger one is capped at
// kAckWaitTicks.
int32_t AckWait(ProtocolData& p) { return std::min<int32_t>(kAckWaitTicks, p.TransmitTimeout); }

void Fail(ProtocolData& p, BPlusArea& a, const std::string& text) {
    SendFailure(p, a, text);
    // Failure's own table then waits for the host to answer the failure packet, or for a time-out,
    // before End.
    a.Tx = S::Failure;
}

BpSlot& Oldest(BPlusArea& a) { return a.Slots[a.WindowStart]; }
// The slots form a ring starting at WindowStart: k counts from the oldest unacknowledged packet,
// so Slot(a, Outstanding) is the first free slot after the ones in flight.
BpSlot& Slot(BPlusArea& a, int k) { return a.Slots[(a.WindowStart + k) % kBpWindowSlots]; }

void Free(ProtocolData& p, BPlusArea& a) {
    BpSlot& s = Oldest(a);
    // Only data packets count as file bytes; the close packet 'T' frees its slot without adding to
    // BytesTransferred.
    if (s.Type == 'N') p.BytesTransferred += s.Len;
    p.BytesRemaining = std::max<int64_t>(0, p.SrcFileLen - p.BytesTransferred);
    a.WindowStart = (a.WindowStart + 1) % kBpWindowSlots;
    --a.Outstanding;
    if (a.Penalty > 0) --a.Penalty;
    // Each acknowledged packet clears the per-block error count and wears off one step of resend
    // penalty.
    p.BlockErrors = 0;
}

// Rebuilds and sends every outstanding packet, oldest first, with the sequence numbers they
// already had, so the host sees the same packets again in order.
void Resend(ProtocolData& p, BPlusArea& a) {
    for (int k = 0; k < a.Outstanding; ++k) {
        BpSlot& s = Slot(a, k);
        a.Out.clear();
        BpBuildPacket(a.Out, s.Seq, s.Type, s.Data.data(), s.Len, a.Quote, a.Neg.Crc);
        Put(p, a.Out);
        a.Penalty += kPenaltyPerResend;
    }
    // A line that keeps losing packets gets one at a time.
    if (a.Penalty > kPenaltyLimit) a.Window = 1;
    ArmTimeout(p, AckWait(p));
}

// The host's DLE and digit.
void OnAck(ProtocolData& p, BPlusArea& a) {
    // The sequence digit of the acknowledgement just decoded by the reader.
    const int d = a.Reader.Seq;
    // Nothing is in flight, so a stray acknowledgement changes nothing.
    if (a.Outstanding == 0) return;
    // Acknowledgement of the oldest packet in flight frees exactly that one.
    if (d == Oldest(a).Seq) {
        Free(p, a);
    } else if (a.Outstanding == 2 && d == Slot(a, 1).Seq) {
        // The host acknowledges in order: the first one's answer was lost.
        Free(p, a);
        Free(p, a);
    } else if (d == PrevSeq(Oldest(a).Seq)) {
        // The host missed what we sent since: after a NAK or time-out, all again.
        if (a.Resync) {
            a.Resync = false;
            Resend(p, a);
        }
        return;
    } else {
        // Any other digit matches nothing in the window and is ignored without re-arming the
        // timer.
        return;
    }
    // If a NAK or time-out put us into resync and packets remain after the acknowledgement, the
    // rest are sent again; otherwise the wait simply starts over.
    if (a.Resync && a.Outstanding > 0) {
        a.Resync = false;
        Resend(p, a);
    } else {
        a.Resync = false;
        ArmTimeout(p, AckWait(p));
    }
}

// A NAK or a time-out: ask the host where it stands.
void CountError(ProtocolData& p, BPlusArea& a) {
    // BlockErrors counts consecutive failures since the last acknowledgement, TotalErrors all
    // failures in the transfer.
    ++p.BlockErrors;
    ++p.TotalErrors;
    if (p.BlockErrors > kMaxErrors) {
        ReportError(p, ecTooManyErrors);
        Fail(p, a, "EToo many errors");
        return;
    }
    // The ENQ asks the host to repeat its last acknowledgement; OnAck then uses Resync to decide
    // whether to resend the window.
    a.Resync = true;
    PutChar(p.Port, kBpEnq);
    ArmTimeout(p, AckWait(p));
}

void OnNak(ProtocolData& p, BPlusArea& a) {
    p.ProtocolStatus = psBlockCheckError;
    CountError(p, a);
}

void OnTimeout(ProtocolData& p, BPlusArea& a) {
    p.ProtocolStatus = psTimeout;
    CountError(p, a);
}

void OnWait(ProtocolData& p, BPlusArea&) {
    p.ProtocolStatus = psWaitAck;
    ArmTimeout(p, AckWait(p));
}

// A transmission error reported by the host: it is answered with a NAK and counted, but the
// acknowledgement timer is left as it is.
void OnEtx(ProtocolData& p, BPlusArea& a) {
    ++p.BlockErrors;
    ++p.TotalErrors;
    PutChar(p.Port, kBpNak);
    if (p.BlockErrors > kMaxErrors) {
        ReportError(p, ecTooManyErrors);
        Fail(p, a, "EToo many errors");
    }
}

// A packet from the host while we send: its failure packet ends the upload.
void OnPacket(ProtocolData& p, BPlusArea& a) {
    // Only a host failure packet is acted on; any other packet type is ignored while sending.
    if (a.Reader.Type != 'F') return;
    p.ProtocolStatus = psCancelRequested;
    SendAck(p, a.Reader.Seq);
    // Dropping Outstanding makes End log a failure, since its ok test also needs psOK, which
    // psCancelRequested has replaced.
    a.Outstanding = 0;
    a.Tx = S::End;
}

// Each row pairs an event with its handler; the last row has kAnyEvent and no handler.
const BRow kWaitAck[] = {
    {BEvent::Ack, OnAck},         {BEvent::Nak, OnNak}, {BEvent::Timeout, OnTimeout}, {BEvent::Wait, OnWait},
    {BEvent::Etx, OnEtx},         {BEvent::Packet, OnPacket}, {kAnyEvent, nullptr},
};
// While waiting for output room a time-out is the line's, not the host's.
void RoomTimeout(ProtocolData& p, BPlusArea& a) { Fail(p, a, "ETimeout waiting for output buffer space"); }
// Same rows as kWaitAck except for time-outs, which end the transfer at once instead of asking the
// host with ENQ.
const BRow kWaitRoom[] = {
    {BEvent::Ack, OnAck}, {BEvent::Nak, OnNak}, {BEvent::Timeout, RoomTimeout}, {BEvent::Wait, OnWait},
    {BEvent::Etx, OnEtx}, {BEvent::Packet, OnPacket}, {kAnyEvent, nullptr},
};

void FailureDone(ProtocolData&, BPlusArea& a) { a.Tx = S::End; }
void FailureEvent(ProtocolData& p, BPlusArea& a) {
    // Only an acknowledgement that FailureAcked accepts ends the failure wait; a time-out ends it
    // regardless.
    if (FailureAcked(a, BEvent::Ack)) FailureDone(p, a);
}
const BRow kFailure[] = {{BEvent::Ack, FailureEvent}, {BEvent::Timeout, FailureDone}, {kAnyEvent, nullptr}};

// Room for every data byte taking two bytes plus 16 more: a 1024-byte block needs 2064 bytes free
// in the output buffer before it is sent.
int PacketRoom(const BpSlot& s) { return 2 * s.Len + 16; }

// ---------------------------------------------------------------- states

void Start(ProtocolData& p, BPlusArea& a) {
    // Starts the transfer clock that StatusStep reads into ElapsedTicks while InProgress is set.
    NewTimer(p.Timer, 1);
    p.InProgress = true;
    // The host names the file; only one inside the directory is offered,
    // and the application picks another or refuses; with no application to
    // ask nothing goes.
    const std::string safe = SafeReceivedName(a.HostName, false);
    // Passing false keeps only the last path component, so "../etc/x" becomes "x" under DestDir,
    // or under "." when DestDir is empty.
    p.PathName = safe.empty() ? "" : JoinPath(p.DestDir.empty() ? "." : p.DestDir, safe);
    p.LogFile(p, lfTransmitStart);
    if (p.PathName.empty() || !p.Notify.Alive() || !p.AcceptFile(p)) {
        p.ProtocolStatus = psFileRejected;
        Fail(p, a, "AFile rejected");
        return;
    }
    // A file already open is kept; otherwise the reader opens PathName and sets SrcFileLen.
    const int r = p.PrepareReading(p);
    if (r < 0) {
        // The default reader reports its own errors, so the code is reported here only when
        // nothing set ProtocolError yet.
        if (p.ProtocolError == 0) ReportError(p, r);
        Fail(p, a, "AFile Error");
        return;
    }
    p.FileOfs = 0;
    // Acknowledges the host's last packet, the request that named the file, so it starts listening
    // for data.
    SendAck(p, a.LastReceived);
    // A negotiated send-ahead above one uses every ring slot; otherwise one packet is in flight at
    // a time.
    a.Window = a.Neg.SendAhead > 1 ? kBpWindowSlots : 1;
    a.Tx = S::Read;
}

void Read(ProtocolData& p, BPlusArea& a) {
    // After the last block nothing more is read: wait for what is in flight, or close at once if
    // nothing is.
    if (a.AtEof) {
        a.Tx = a.Outstanding > 0 ? S::WaitAck : S::SendClose;
        return;
    }
    BpSlot& s = Slot(a, a.Outstanding);
    // Without BP2KTransmit at most 1024, never more than was negotiated.
    int len = p.Flag(afBP2KTransmit) ? p.BlockLen : std::min<int>(kUnquotedBlock, p.BlockLen);
    // The reader may shrink len at end of file and returns 1 for the last block; with a file of
    // 1500 bytes and 1024-byte blocks the second call gives len 476 and 1.
    const int r = p.ReadProtocolBlock(p, s.Data.data(), len);
    if (r < 0) {
        ReportError(p, r);
        Fail(p, a, "EFile read failure");
        return;
    }
    if (r == 1) a.AtEof = true;
    // An empty last read, as when the file length is an exact multiple of the block, sends no
    // packet.
    if (len <= 0) {
        a.Tx = a.Outstanding > 0 ? S::WaitAck : S::SendClose;
        return;
    }
    s.Len = len;
    s.Type = 'N';
    p.FileOfs += len;
    // While waiting for output room the full TransmitTimeout applies, not the acknowledgement
    // wait.
    ArmTimeout(p, p.TransmitTimeout);
    // The status trigger fires a Room event once PacketRoom bytes are free in the output buffer.
    SetStatusTrigger(p.Port, static_cast<TriggerHandle>(p.OutBuffFreeTrigger), static_cast<uint16_t>(PacketRoom(s)),
                     true);
    a.Tx = S::WaitRoom;
}

void WaitRoom(ProtocolData& p, BPlusArea& a, BEvent ev) {
    // Free space is checked on every call, so whatever event arrives, the packet goes as soon as
    // room exists.
    if (OutBuffFree(p.Port) >= PacketRoom(Slot(a, a.Outstanding))) {
        a.Tx = S::Send;
        return;
    }
    // A Room event carries nothing beyond the check above, so only other events go through the
    // table.
    if (ev != BEvent::Room) RunTable(kWaitRoom, ev, p, a);
}

void Send(ProtocolData& p, BPlusArea& a) {
    BpSlot& s = Slot(a, a.Outstanding);
    // The sequence number SendPacket assigns is kept in the slot so acknowledgements and resends
    // can match it.
    s.Seq = SendPacket(p, a, s.Type, s.Data.data(), s.Len);
    ++a.Outstanding;
    ++p.BlockNum;
    ArmTimeout(p, AckWait(p));
    a.Tx = S::WaitAck;
}

void WaitAck(ProtocolData& p, BPlusArea& a, BEvent ev) {
    // Handlers may move to Failure or End; the check below then leaves the state alone.
    if (ev != BEvent::None) RunTable(kWaitAck, ev, p, a);
    if (a.Tx != S::WaitAck) return;
    if (a.Outstanding == 0 && a.AtEof) {
        a.Tx = S::SendClose;
    } else if (a.Outstanding < a.Window && !a.AtEof && !a.Resync && !EngineCharReady(p)) {
        a.Tx = S::Read;
    }
}

// The close packet sits in a slot like data, so Resend and OnAck treat it like any other
// outstanding packet.
void SendClose(ProtocolData& p, BPlusArea& a) {
    BpSlot& s = Slot(a, a.Outstanding);
    s.Type = 'T';
    s.Data[0] = 'C';
    s.Len = 1;
    s.Seq = SendPacket(p, a, 'T', s.Data.data(), 1);
    ++a.Outstanding;
    ArmTimeout(p, AckWait(p));
    a.Tx = S::WaitClose;
}

void WaitClose(ProtocolData& p, BPlusArea& a, BEvent ev) {
    // Acknowledgements, NAKs and time-outs during close are handled by the data table; the close
    // is done when its slot is freed.
    if (ev != BEvent::None) RunTable(kWaitAck, ev, p, a);
    if (a.Tx == S::WaitClose && a.Outstanding == 0) {
        p.ProtocolStatus = psOK;
        a.Tx = S::End;
    }
}

void End(ProtocolData& p, BPlusArea& a) {
    // Success needs no error, psOK, no failure packet sent, the whole file read and every packet
    // acknowledged.
    const bool ok = p.ProtocolError == 0 && p.ProtocolStatus == psOK && !a.FailureSent && a.AtEof &&
                    a.Outstanding == 0;
    if (p.FileOpen) p.FinishReading(p);
    const bool skipped = p.ProtocolStatus == psFileRejected;
    p.LogFile(p, ok ? lfTransmitOk : skipped ? lfTransmitSkip : lfTransmitFail);
    // A run that ends unsuccessfully while status still reads psOK gets ecProtocolError, so the
    // caller never sees a clean result for it.
    if (!ok && p.ProtocolError == 0 && p.ProtocolStatus == psOK) p.ProtocolError = ecProtocolError;
    // Closes the status nesting opened by ShowFirstStatus in PrepareTransmitPartBP.
    ShowLastStatus(p);
    EngineFlushInput(p);
    p.InProgress = false;
    a.Tx = S::Final;
}

}  // namespace

void BPlusTxCancel(ProtocolData& p, BPlusArea& a) {
    p.ProtocolStatus = psCancelRequested;
    // ForceStatus makes the next StatusStep show the cancel once its status timer has run out.
    p.ForceStatus = true;
    Fail(p, a, "AAborted by user");
}

// Start, Read, Send, SendClose and End act on state alone and ignore ev; the waiting states pass
// it on to their tables.
void BPlusTxStep(ProtocolData& p, BPlusArea& a, BEvent ev, WParam) {
    switch (a.Tx) {
    case S::Start: Start(p, a); return;
    case S::Read: Read(p, a); return;
    case S::WaitRoom: WaitRoom(p, a, ev); return;
    case S::Send: Send(p, a); return;
    case S::WaitAck: WaitAck(p, a, ev); return;
    case S::SendClose: SendClose(p, a); return;
    case S::WaitClose: WaitClose(p, a, ev); return;
    case S::Failure: RunTable(kFailure, ev, p, a); return;
    case S::End: End(p, a); return;
    // Final is the resting state: further calls do nothing.
    case S::Final: return;
    }
}

void PrepareTransmitPartBP(ProtocolData& p) {
    BPlusArea& a = BArea(p);
    ResetStatus(p);
    ShowFirstStatus(p);
    a.ProgressMark = -1;
    a.Tx = S::Start;
    a.FailureSent = false;
    a.NakSent = false;
    a.Outstanding = 0;
    a.WindowStart = 0;
    a.Penalty = 0;
    a.Resync = false;
    a.AtEof = false;
    a.Reader.Reset();
    // The reader checks incoming packets with the check type negotiated earlier.
    a.Reader.Crc = a.Neg.Crc;
}

}  // namespace pellix
