// B+ engine: setup, the terminal's side of the start (ENQ, ESC I, the "+"
// exchange and the "T" packet), packet output and the driver shared by the
// two machines (bplus_receive.cpp, bplus_transmit.cpp).
#include "protocols/bplus.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "comm/error_codes.h"
#include "platform/clock.h"
#include "protocols/framework.h"

namespace pellix {

using namespace bp;

// Sets up the B+ engine record and carries the terminal through the start of a B+ session:
// answering ENQ, sending the identification line, exchanging "+" parameter packets and taking the
// "T" packet that names the direction and file. The bp helpers build and send packets,
// acknowledgements and failure packets, and turn buffered input into events through the packet
// reader. BPlusRxStep and BPlusTxStep consume those events. Drive runs either machine under the
// record's lock, checking carrier loss, cancel and stalls before a step, and loops while a step
// changes state or consumes an event. BPlusProcessDle handles the start; BPlusEndStart removes its
// timer once it is done.
std::unique_ptr<EngineArea> BPlusArea::Clone() const { return std::make_unique<BPlusArea>(*this); }

// An unchecked cast: callers must already know the engine is B+, as Checked and RecordOf verify.
BPlusArea& BArea(ProtocolData& p) { return static_cast<BPlusArea&>(*p.Engine); }

namespace {

BPlusArea* Checked(ProtocolData& p) { return p.ProtocolType == ptBPlus && p.Engine ? &BArea(p) : nullptr; }

// Puts everything back to the pre-negotiation defaults: the default parameters, only the default
// quote mask, a checksum reader, sequence 0 and no packet seen. The block length comes from the
// default block code.
void ResetNegotiation(ProtocolData& p, BPlusArea& a) {
    // The line may have changed since the engine was selected.
    a.OwnBlockCode = BPlusBlockCode(p.ActCPS);
    a.Neg = BpParams{};
    a.Quote.Clear();
    a.Quote.Add(kBpDefaultMask);
    a.Reader.Crc = false;
    a.Reader.Reset();
    a.Seq = 0;
    a.LastReceived = 0;
    a.AnyReceived = false;
    a.AwaitPlusAck = false;
    p.BlockLen = static_cast<uint16_t>(a.Neg.BlockCode * 128);
    p.CheckType = bcmChecksum;
}

}  // namespace

// The code counts 128-byte units (BlockLen is the code times 128): cps 0 gives 8 (1024 bytes), 1
// to 30 gives 1 (128), 31 to 120 gives 4 (512), and anything higher gives 16 (2048).
uint8_t BPlusBlockCode(uint16_t cps) {
    if (cps == 0) return 8;
    if (cps < 31) return 1;
    if (cps <= 120) return 4;
    return 16;
}

// Unlike InitAscii, this reports the out-of-memory error on the record as well as returning it.
int InitBPlus(ProtocolData& p) {
    std::unique_ptr<BPlusArea> a;
    try {
        a = std::make_unique<BPlusArea>();
        a->Out.reserve(2 * kBpMaxData + 16);
    } catch (const std::bad_alloc&) {
        ReportError(p, ecOutOfMemory);
        return ecOutOfMemory;
    }
    p.Engine = std::move(a);
    p.ProtocolType = ptBPlus;
    p.Batch = false;
    p.Overhead = kOverhead;
    p.TurnDelay = 0;
    // FinishWait bounds the wait for a failure packet's acknowledgement; HandshakeWait is the
    // start's timer.
    p.FinishWait = kFinishWaitTicks;
    p.HandshakeWait = kHandshakeWaitTicks;
    ResetFileHooks(p);
    ResetNegotiation(p, BArea(p));
    return 0;
}

// The start's timer trigger is removed while the area that holds its handle still exists.
void DoneBPlus(ProtocolData& p) {
    if (p.ProtocolType != ptBPlus || !p.Engine) return;
    BPlusEndStart(p);
    p.Engine.reset();
}

// ---------------------------------------------------------------- output

namespace bp {

void Put(ProtocolData& p, const std::vector<uint8_t>& bytes) {
    if (!bytes.empty()) PutBlock(p.Port, bytes.data(), static_cast<int>(bytes.size()));
}

// The acknowledgement is DLE followed by the digit '0' plus the sequence reduced by kBpSeqModulo.
void SendAck(ProtocolData& p, int seq) {
    const uint8_t ack[2] = {kBpDle, static_cast<uint8_t>('0' + seq % kBpSeqModulo)};
    PutBlock(p.Port, ack, 2);
}

// Only one NAK goes out until a good packet or a new start clears NakSent, so a burst of bad
// packets gets one answer.
void SendNak(ProtocolData& p, BPlusArea& a) {
    if (a.NakSent) return;
    a.NakSent = true;
    PutChar(p.Port, kBpNak);
}

// Seq is advanced before building, so the packet carries the next number, which is returned for
// matching its acknowledgement. The packet uses the current quote table and negotiated check, and
// Out is reused each time.
int SendPacket(ProtocolData& p, BPlusArea& a, uint8_t type, const uint8_t* data, int n) {
    a.Seq = NextSeq(a.Seq);
    a.Out.clear();
    BpBuildPacket(a.Out, a.Seq, type, data, n, a.Quote, a.Neg.Crc);
    Put(p, a.Out);
    return a.Seq;
}

// Clears the send window, keeps the failure packet's sequence for FailureAcked, and arms
// FinishWait for the acknowledgement.
void SendFailure(ProtocolData& p, BPlusArea& a, const std::string& text) {
    a.Outstanding = 0;
    a.WindowStart = 0;
    a.FailureSent = true;
    a.FailureSeq = SendPacket(p, a, 'F', reinterpret_cast<const uint8_t*>(text.data()), static_cast<int>(text.size()));
    ArmTimeout(p, p.FinishWait);
}

bool FailureAcked(BPlusArea& a, BEvent ev) {
    return ev == BEvent::Ack && a.Reader.Seq == a.FailureSeq;
}

// Allows one re-answer until Reanswered is cleared; Drive and BPlusProcessDle clear it on entry,
// so repeated ENQs in one call get a single answer.
bool FirstReanswer(BPlusArea& a) {
    if (a.Reanswered) return false;
    a.Reanswered = true;
    return true;
}

void RestartProgress(BPlusArea& a) {
    a.ProgressMark = 0;
    a.ProgressAtMs = NowMilliseconds();
}

// Input comes before the trigger: bytes are fed until the reader signals, and Timeout or Room is
// reported only once input runs out.
BEvent NextEvent(ProtocolData& p, BPlusArea& a, WParam trigger) {
    for (;;) {
        if (p.InPos >= p.InLen) {
            if (EngineGetChar(p) < 0) break;
            // Steps back so the character just fetched is fed to the reader with the rest of the
            // buffer.
            --p.InPos;
        }
        int used = 0;
        const BpSignal s = a.Reader.Feed(p.InBuf.data() + p.InPos, p.InLen - p.InPos, used);
        p.InPos += used;
        switch (s) {
        case BpSignal::None: continue;
        case BpSignal::Packet: return BEvent::Packet;
        case BpSignal::BadCheck:
        case BpSignal::TooLong: return BEvent::Bad;
        case BpSignal::Enq: return BEvent::Enq;
        case BpSignal::Nak: return BEvent::Nak;
        case BpSignal::Ack: return BEvent::Ack;
        case BpSignal::Wait: return BEvent::Wait;
        case BpSignal::Etx: return BEvent::Etx;
        }
    }
    // Handles are compared only when positive, so an unset trigger never matches.
    if (p.TimeoutTrigger > 0 && trigger == static_cast<WParam>(p.TimeoutTrigger)) return BEvent::Timeout;
    if (p.OutBuffFreeTrigger > 0 && trigger == static_cast<WParam>(p.OutBuffFreeTrigger)) return BEvent::Room;
    return BEvent::None;
}

}  // namespace bp

// ---------------------------------------------------------------- the start

int BPlusAnswerEnq(ProtocolData& p) {
    // The negotiation is reset before answering, so each ENQ starts a fresh parameter exchange.
    BPlusArea* a = Checked(p);
    if (!a) return ecBadProtocolFunction;
    ResetNegotiation(p, *a);
    static const uint8_t answer[] = {kBpDle, '+', '+', kBpDle, '0'};
    return PutBlock(p.Port, answer, sizeof answer) < 0 ? ecProtocolError : 0;
}

// Rows and columns are stored as characters offset by 31 (24 rows gives '7', 80 columns gives
// 'o'). The decimal sum of all bytes modulo 256 and a CR follow.
std::string BPlusIdentification(int columns, int rows) {
    std::string id = "#IB1,SSxx,GF,PB,DT";
    if (id.find(",+") == std::string::npos) id += ",+";
    const size_t ss = id.find("SS");
    id[ss + 2] = static_cast<char>(rows + 31);
    id[ss + 3] = static_cast<char>(columns + 31);
    unsigned sum = 0;
    // The sum is taken after the size bytes are filled in, so it covers them.
    for (unsigned char c : id) sum += c;
    return id + std::to_string(sum % 256) + "\r";
}

int BPlusSendIdentification(ProtocolData& p, int columns, int rows) {
    if (!Checked(p)) return ecBadProtocolFunction;
    const std::string id = BPlusIdentification(columns, rows);
    return PutBlock(p.Port, id.data(), static_cast<int>(id.size())) < 0 ? ecProtocolError : 0;
}

// Returns the timer handle armed for HandshakeWait, or 0 when the engine is not B+ or no timer
// trigger could be added. An existing timer is reused.
int BPlusStartFromDle(ProtocolData& p) {
    BPlusArea* a = Checked(p);
    if (!a) return 0;
    p.ProtocolStatus = psOK;
    p.ProtocolError = 0;
    if (a->DleTimer <= 0) a->DleTimer = AddTimerTrigger(p.Port);
    if (a->DleTimer <= 0) {
        a->DleTimer = 0;
        return 0;
    }
    SetTimerTrigger(p.Port, static_cast<TriggerHandle>(a->DleTimer), p.HandshakeWait, true);
    return a->DleTimer;
}

void BPlusEndStart(ProtocolData& p) {
    BPlusArea* a = Checked(p);
    if (!a || a->DleTimer <= 0) return;
    RemoveTrigger(p.Port, static_cast<TriggerHandle>(a->DleTimer));
    a->DleTimer = 0;
}

// Laid out as BPlusNegotiate reads the host's block: byte 2 is the block code, 3 the check, 6 to
// 13 the quote mask, and 14 and 16 resume and file information.
std::array<uint8_t, kBpParamSize> BPlusOwnParams(const BPlusArea& a) {
    std::array<uint8_t, kBpParamSize> d{1, 2, a.OwnBlockCode, 1, 1, 0};
    std::copy(kBpDefaultMask.begin(), kBpDefaultMask.end(), d.begin() + 6);
    d[14] = 1;
    d[15] = 0;
    d[16] = 1;
    return d;
}

// Bytes the host left out count as 0. The block code is the smaller of the two sides, with 0
// turned into 4: host 16 and own 4 give 4 and a BlockLen of 512.
void BPlusNegotiate(ProtocolData& p, BPlusArea& a, const uint8_t* host, int n) {
    auto at = [&](int i) -> int { return i < n ? host[i] : 0; };
    BpParams& g = a.Neg;
    g.SendAhead = std::min(at(0), 2);
    g.WindowReceive = at(1) != 0;
    int code = std::min(at(2), static_cast<int>(a.OwnBlockCode));
    if (code == 0) code = 4;
    g.BlockCode = code;
    g.Crc = at(3) != 0;
    g.DownloadResume = std::min(at(14), 1);
    g.UploadResume = 0;
    g.FileInfo = at(16) != 0;
    a.Quote.Clear();
    a.Quote.Add(kBpDefaultMask);
    // The host's quote mask is added to the default only when its block reaches byte 13.
    if (n >= 14) {
        BpQuoteMask m;
        std::copy(host + 6, host + 14, m.begin());
        a.Quote.Add(m);
    }
    g.Active = true;
    a.Reader.Crc = g.Crc;
    p.BlockLen = static_cast<uint16_t>(code * 128);
    p.CheckType = g.Crc ? bcmCrc16 : bcmChecksum;
}

namespace {

// Our "+" answer goes out with every control character quoted.
void AnswerPlus(ProtocolData& p, BPlusArea& a) {
    // The host's parameters are kept and applied only when our "+" is acknowledged. Our packet is
    // numbered after the host's and kept in OwnPlus so an ENQ can resend it.
    a.HostParams.assign(a.Reader.Data.begin(), a.Reader.Data.begin() + a.Reader.Len);
    const auto own = BPlusOwnParams(a);
    BpQuoteTable all;
    all.Add(kBpQuoteAllMask);
    a.Seq = NextSeq(a.LastReceived);
    a.OwnPlus.clear();
    BpBuildPacket(a.OwnPlus, a.Seq, '+', own.data(), kBpParamSize, all, false);
    Put(p, a.OwnPlus);
    a.AwaitPlusAck = true;
}

// The "T" packet of the start; false when it asks for something we refuse
// (the failure packet is then on its way).
bool TakeTransfer(ProtocolData& p, BPlusArea& a) {
    // Byte 0 is the direction, byte 1 the file type, and the name runs from byte 2 to a NUL, the
    // packet's end or kMaxPassString characters.
    const uint8_t* d = a.Reader.Data.data();
    const int n = a.Reader.Len;
    const char dir = n > 0 ? static_cast<char>(d[0]) : 0;
    const char type = n > 1 ? static_cast<char>(d[1]) : 0;
    if (dir != 'D' && dir != 'U') {
        SendFailure(p, a, "NUnimplemented Transfer Function");
        return false;
    }
    if (type != 'A' && type != 'B') {
        SendFailure(p, a, "NUnimplemented File Type");
        return false;
    }
    std::string name;
    for (int i = 2; i < n && d[i] != 0 && name.size() < kMaxPassString; ++i) name += static_cast<char>(d[i]);
    if (p.UpcaseFileNames)
        for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    a.Direction = dir;
    a.FileType = type;
    a.HostName = name;
    return true;
}

}  // namespace

// On return, done says the start is over, and upload or download says a "T" packet was accepted.
// It always returns 0 except when the engine is not B+.
int BPlusProcessDle(ProtocolData& p, bool start, bool timedOut, bool& upload, bool& download, bool& done) {
    upload = download = done = false;
    BPlusArea* ap = Checked(p);
    if (!ap) {
        done = true;
        return ecBadProtocolFunction;
    }
    BPlusArea& a = *ap;
    // Sizes the input buffer that NextEvent feeds from.
    if (p.InBuf.size() != kEngineInputSize) p.InBuf.assign(kEngineInputSize, 0);
    if (start) {
        a.Reader.Reset();
        a.FailureSent = false;
        a.NakSent = false;
        a.Negotiated = false;
    }
    a.Reanswered = false;
    // Only the host's packets keep the start alive, not any byte: a storm
    // ends with the start's time.
    bool moved = false;
    for (;;) {
        const BEvent ev = NextEvent(p, a, 0);
        if (ev == BEvent::None) break;
        moved = moved || ev == BEvent::Packet;
        // Once the failure packet is out, every other event is ignored until its acknowledgement
        // ends the start.
        if (a.FailureSent) {
            if (FailureAcked(a, ev)) done = true;
            if (done) break;
            continue;
        }
        switch (ev) {
        case BEvent::Packet:
            a.NakSent = false;
            if (a.Reader.Type != '+' && a.AnyReceived && a.Reader.Seq == a.LastReceived) {
                // The last packet again (the close of a transfer whose
                // answer was lost): answered again.
                SendAck(p, a.Reader.Seq);
            } else if (a.Reader.Type == '+') {
                a.LastReceived = a.Reader.Seq;
                a.AnyReceived = true;
                AnswerPlus(p, a);
            } else if (a.Reader.Type == 'T') {
                a.LastReceived = a.Reader.Seq;
                a.AnyReceived = true;
                a.Seq = a.Reader.Seq;
                if (TakeTransfer(p, a)) {
                    upload = a.Direction == 'U';
                    download = a.Direction == 'D';
                    done = true;
                } else {
                    p.ProtocolStatus = psProtocolError;
                }
            } else {
                // Not a start: acknowledged so that the host moves on.
                a.LastReceived = a.Reader.Seq;
                a.Seq = a.Reader.Seq;
                SendAck(p, a.Reader.Seq);
            }
            break;
        case BEvent::Ack:
            // Only the acknowledgement matching our "+" applies the negotiated parameters.
            if (a.AwaitPlusAck && a.Reader.Seq == a.Seq) {
                moved = true;
                a.AwaitPlusAck = false;
                a.Negotiated = true;   // the "T" follows
                BPlusNegotiate(p, a, a.HostParams.data(), static_cast<int>(a.HostParams.size()));
            }
            break;
        case BEvent::Enq:
            if (!FirstReanswer(a)) break;
            if (a.AwaitPlusAck) Put(p, a.OwnPlus);
            else if (a.AnyReceived) SendAck(p, a.LastReceived);
            else BPlusAnswerEnq(p);
            break;
        case BEvent::Bad:
            // A bad packet gets one NAK until a good one arrives.
            SendNak(p, a);
            break;
        default: break;
        }
        if (done) break;
    }
    // The start's own time ends it when nothing else did.
    if (!done && timedOut) done = true;
    // Nothing under way (a DLE that started no packet was the host's text, a
    // repeated packet is answered): the start is over.
    if (!done && a.Reader.Idle() && !a.AwaitPlusAck && !a.Negotiated && !a.FailureSent) done = true;
    // Otherwise the timer is re-armed only when a packet or our "+" acknowledgement moved the
    // start.
    if (done) BPlusEndStart(p);
    else if (moved && a.DleTimer > 0) SetTimerTrigger(p.Port, static_cast<TriggerHandle>(a.DleTimer), p.HandshakeWait, true);
    return 0;
}

// ---------------------------------------------------------------- driver

namespace {

// The record hangs on the port's user data in slot 1; the function gives null unless it holds a B+
// engine.
ProtocolData* RecordOf(LParam lParam) {
    auto* p = static_cast<ProtocolData*>(GetUserData(PortOfLParam(lParam), 1));
    return p && p->Engine && p->ProtocolType == ptBPlus ? p : nullptr;
}

// True when the transfer got no further for the record's no-progress time.
// Only file data moved counts (a storm of anything else, or packets that
// take the count back, keep nothing alive).
bool Stalled(ProtocolData& p, BPlusArea& a) {
    // A ProgressMark below zero, or any gain in bytes, takes a new mark and starts the clock
    // again. With NoProgressSecs 30, it is true once 30000 ms pass with no gain; 0 turns the check
    // off.
    const uint32_t now = NowMilliseconds();
    if (a.ProgressMark < 0 || p.BytesTransferred > a.ProgressMark) {
        a.ProgressMark = p.BytesTransferred;
        a.ProgressAtMs = now;
        return false;
    }
    return p.NoProgressSecs > 0 && now - a.ProgressAtMs >= uint32_t(p.NoProgressSecs) * 1000u;
}

// The states that read events; every other state steps with BEvent::None.
bool RxWaits(BRxState s) { return s == BRxState::WaitPacket || s == BRxState::Failure; }
bool TxWaits(BTxState s) {
    return s == BTxState::WaitRoom || s == BTxState::WaitAck || s == BTxState::WaitClose || s == BTxState::Failure;
}

}  // namespace

void BPlusRxStep(ProtocolData& p, BPlusArea& a, BEvent ev);
void BPlusTxStep(ProtocolData& p, BPlusArea& a, BEvent ev, WParam trigger);
void BPlusRxCancel(ProtocolData& p, BPlusArea& a);
void BPlusTxCancel(ProtocolData& p, BPlusArea& a);

namespace {

// Runs one machine for one call. A machine already in its final state is left alone, and the guard
// caps the loop at 100000 passes.
void Drive(bool transmit, MsgId msg, WParam wParam, LParam lParam) {
    ProtocolData* pp = RecordOf(lParam);
    if (!pp) return;
    ProtocolData& p = *pp;
    std::unique_lock<std::recursive_mutex> lk(*p.Lock);
    BPlusArea& a = BArea(p);
    auto state = [&] { return transmit ? static_cast<int>(a.Tx) : static_cast<int>(a.Rx); };
    const int failure = transmit ? static_cast<int>(BTxState::Failure) : static_cast<int>(BRxState::Failure);
    const int finalState = transmit ? static_cast<int>(BTxState::Final) : static_cast<int>(BRxState::Final);
    if (state() == finalState) return;
    WParam trig = TriggerOfCall(msg, wParam);
    a.Reanswered = false;
    for (int guard = 0; guard < 100000; ++guard) {
        // The call's trigger belongs to the state it found: a time-out that
        // came with the stall must not end the failure packet's wait.
        bool stale = false;
        // Carrier loss, cancel and stalls are checked only before the failure state. Cancel and
        // stalls are checked only on the first pass.
        if (state() < failure) {
            if (CarrierLost(p, trig)) {
                if (transmit) a.Tx = BTxState::End;
                else a.Rx = BRxState::End;
            } else if (msg == apx_Cancel && guard == 0) {
                if (transmit) BPlusTxCancel(p, a);
                else BPlusRxCancel(p, a);
            } else if (guard == 0 && Stalled(p, a)) {
                ReportError(p, ecTimeout);
                p.ProtocolStatus = psTimeout;
                SendFailure(p, a, "ATimeout");
                // The failure wait is capped at kStallFailureWaitTicks even when FinishWait is
                // longer.
                ArmTimeout(p, std::min<int32_t>(p.FinishWait, kStallFailureWaitTicks));
                if (transmit) a.Tx = BTxState::Failure;
                else a.Rx = BRxState::Failure;
                stale = true;
            }
        }
        StatusStep(p, trig);
        if (stale) trig = kAvailPseudo;
        const int before = state();
        const bool waits = transmit ? TxWaits(a.Tx) : RxWaits(a.Rx);
        const BEvent ev = waits ? NextEvent(p, a, trig) : BEvent::None;
        if (transmit) BPlusTxStep(p, a, ev, trig);
        else BPlusRxStep(p, a, ev);
        if (state() == finalState) {
            // Finishing posts to the component, which may free the record
            // at once: nothing touches it after this.
            lk.unlock();
            ProtocolFinish(p);
            return;
        }
        // Later passes run with the pseudo trigger, so one timer trigger is used once.
        trig = kAvailPseudo;
        if (state() != before) continue;
        // A consumed input event may leave more to read, so the loop goes on; Timeout and Room do
        // not repeat.
        if (ev != BEvent::None && ev != BEvent::Timeout && ev != BEvent::Room) continue;
        if ((transmit ? TxWaits(a.Tx) : RxWaits(a.Rx)) && EngineCharReady(p)) continue;
        break;
    }
}

}  // namespace

// The two entry points differ only in which machine Drive runs.
void BPlusTransmit(MessageTarget*, MsgId msg, WParam wParam, LParam lParam) { Drive(true, msg, wParam, lParam); }
void BPlusReceive(MessageTarget*, MsgId msg, WParam wParam, LParam lParam) { Drive(false, msg, wParam, lParam); }

}  // namespace pellix
