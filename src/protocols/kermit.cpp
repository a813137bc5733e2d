// Kermit engine: setup, setting routines, send-init negotiation, input
// classification and the driver shared by the two machines
// (kermit_receive.cpp, kermit_transmit.cpp).
#include "protocols/kermit.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "comm/error_codes.h"
#include "protocols/framework.h"

namespace pellix {

namespace {

// Stored in p.Overhead by InitKermit as the cost of one packet beyond its data field.
constexpr uint16_t kKermitOverhead = 8;      // mark, len, seq, type, check, terminator
// KermitSendInit fills indices 0 to 12 and returns this count, so its output buffer must hold at
// least 13 bytes.
constexpr int kSendInitFields = 13;
// KermitParseSendInit ignores a peer MaxLen below this, and KermitNegotiate never lets a
// long-packet SendMax fall under it.
constexpr int kMinPeerLen = 10;              // below this a data field holds nothing
// Output of one call goes out in one write: one wake-up of the line
// instead of one per packet.
constexpr size_t kStageLimit = 16384;

// Maps a check method to its send-init character; any method other than bcmChecksum2 or bcmCrcK
// gives '1'.
char CheckOf(TBlockCheckMethod m) { return m == bcmChecksum2 ? '2' : m == bcmCrcK ? '3' : '1'; }
// Inverse of CheckOf; any character other than '2' or '3' gives bcmChecksum.
TBlockCheckMethod MethodOf(char c) { return c == '2' ? bcmChecksum2 : c == '3' ? bcmCrcK : bcmChecksum; }

// Largest data field the engine takes in: what it offers to receive.
int ReceiveMax(const KermitOptions& o) { return std::max<int>(o.LongLen, kKermitMaxShortLen); }

// Sizes the reader and `slots` window slots for the largest field we offer. With LongLen 0 each
// slot is kKermitMaxShortLen plus the packet room beyond a maximal long field. An allocation
// failure comes back as ecOutOfMemory.
int Realloc(KermitArea& a, int slots) {
    try {
        a.Reader.MaxData = ReceiveMax(a.Local);
        a.Window.Resize(slots, ReceiveMax(a.Local) + (kKermitPacketRoom - kKermitMaxLongLen));
    } catch (const std::bad_alloc&) {
        return ecOutOfMemory;
    }
    return 0;
}

// Name and open flag are read before the framework finish, which may close the file. A file marked
// Discard is then removed, but only if one was open.
int KFinishWriting(ProtocolData& p) {
    const std::string name = p.PathName;
    const bool wasOpen = p.FileOpen;
    int r = FwFinishWriting(p);
    if (wasOpen && p.Engine && KArea(p).Discard) ::unlink(name.c_str());
    return r;
}

// Lets the setters refuse records that do not run Kermit or have no engine area; they then return
// ecBadProtocolFunction.
KermitArea* Checked(ProtocolData& p) {
    return p.ProtocolType == ptKermit && p.Engine ? &KArea(p) : nullptr;
}

}  // namespace

// Copies the whole area, buffers and negotiated state included.
std::unique_ptr<EngineArea> KermitArea::Clone() const { return std::make_unique<KermitArea>(*this); }

// Unchecked downcast: callers must already know the record runs Kermit, as Checked and Drive test.
KermitArea& KArea(ProtocolData& p) { return static_cast<KermitArea&>(*p.Engine); }

// The peer's options before its send-init is read; a space in these two prefix fields marks them
// as not offered.
KermitOptions KermitRemoteDefaults() {
    KermitOptions o;
    o.HibitPrefix = ' ';
    o.RepeatPrefix = ' ';
    return o;
}

// ---------------------------------------------------------------- setup

int InitKermit(ProtocolData& p) {
    // The area is built locally so that p stays untouched when any allocation fails; it is moved
    // into p.Engine only once every buffer exists.
    std::unique_ptr<KermitArea> a;
    try {
        a = std::make_unique<KermitArea>();
        a->ReadBuf.assign(kKermitReadChunk, 0);
        a->Decoded.assign(kKermitDecodeRoom, 0);
        // One window slot to start; windowing enlarges it once negotiated.
        if (Realloc(*a, 1) < 0) return ecOutOfMemory;
    } catch (const std::bad_alloc&) {
        return ecOutOfMemory;
    }
    p.Engine = std::move(a);
    p.ProtocolType = ptKermit;
    p.Batch = true;
    p.CheckType = kKermitDefaultCheck;
    p.BlockLen = kKermitDefaultMaxLen;
    p.Overhead = kKermitOverhead;
    p.TurnDelay = 0;
    // Must come before the override below; resetting afterwards would drop KFinishWriting.
    ResetFileHooks(p);
    p.FinishWriting = KFinishWriting;
    return 0;
}

// Frees the area only for a Kermit record, so another engine's area is left alone.
void DoneKermit(ProtocolData& p) {
    if (p.ProtocolType == ptKermit) p.Engine.reset();
}

// Accepts 1 to kKermitMaxShortLen; BlockLen follows the new length only while long packets are
// off.
int SetKermitMaxLen(ProtocolData& p, int len) {
    KermitArea* a = Checked(p);
    if (!a) return ecBadProtocolFunction;
    if (len < 1 || len > kKermitMaxShortLen) return ecBadArgument;
    a->Local.MaxLen = static_cast<uint8_t>(len);
    if (a->Local.LongLen == 0) p.BlockLen = static_cast<uint16_t>(len);
    return 0;
}

// Zero turns long packets off and BlockLen back to the default. For example, 1000 sets the
// capability bit and BlockLen to 1000, and raises a one-character checksum to two.
int SetKermitLongPackets(ProtocolData& p, int len) {
    KermitArea* a = Checked(p);
    if (!a) return ecBadProtocolFunction;
    if (len < 0 || len > kKermitMaxLongLen) return ecBadArgument;
    a->Local.LongLen = static_cast<uint16_t>(len);
    if (len == 0) {
        a->Local.Capabilities &= static_cast<uint8_t>(~kKermitCapLong);
        p.BlockLen = kKermitDefaultMaxLen;
    } else {
        a->Local.Capabilities |= kKermitCapLong;
        p.BlockLen = static_cast<uint16_t>(len);
        // A one-character check is too weak for a long packet.
        if (p.CheckType == bcmChecksum) p.CheckType = bcmChecksum2;
    }
    // The reader and slots are resized for the new LongLen, with the current window count but
    // never fewer than one slot.
    return Realloc(*a, std::max<int>(1, a->Local.Windows));
}

// Zero clears the windows capability but still keeps one slot, since the machines always use at
// least one.
int SetKermitWindows(ProtocolData& p, int count) {
    KermitArea* a = Checked(p);
    if (!a) return ecBadProtocolFunction;
    if (count < 0 || count > kKermitMaxWindows) return ecBadArgument;
    a->Local.Windows = static_cast<uint8_t>(count);
    if (count == 0) a->Local.Capabilities &= static_cast<uint8_t>(~kKermitCapWindows);
    else a->Local.Capabilities |= kKermitCapWindows;
    return Realloc(*a, std::max(1, count));
}

namespace {

// Runs the setter only on a Kermit record with an area; otherwise returns ecBadProtocolFunction.
template <typename F>
int Store(ProtocolData& p, F&& set) {
    KermitArea* a = Checked(p);
    if (!a) return ecBadProtocolFunction;
    set(*a);
    return 0;
}

}  // namespace

int SetKermitSWCTurnDelay(ProtocolData& p, uint16_t ms) {
    return Store(p, [&](KermitArea& a) { a.SWCTurnDelay = ms; });
}
int SetKermitTimeoutSecs(ProtocolData& p, int secs) {
    // Clamped to 0 to 94 so that the value fits one send-init character.
    return Store(p, [&](KermitArea& a) { a.Local.Timeout = static_cast<uint8_t>(std::clamp(secs, 0, 94)); });
}
int SetKermitPadCharacter(ProtocolData& p, uint8_t c) {
    return Store(p, [&](KermitArea& a) { a.Local.PadChar = c; });
}
int SetKermitPadCount(ProtocolData& p, int count) {
    // Clamped to 0 to 94 for the same one-character send-init field.
    return Store(p, [&](KermitArea& a) { a.Local.PadCount = static_cast<uint8_t>(std::clamp(count, 0, 94)); });
}
int SetKermitTerminator(ProtocolData& p, uint8_t c) {
    return Store(p, [&](KermitArea& a) { a.Local.Terminator = c; });
}
int SetKermitCtlPrefix(ProtocolData& p, uint8_t c) {
    return Store(p, [&](KermitArea& a) { a.Local.CtlPrefix = c; });
}
int SetKermitHibitPrefix(ProtocolData& p, uint8_t c) {
    return Store(p, [&](KermitArea& a) { a.Local.HibitPrefix = c; });
}
int SetKermitRepeatPrefix(ProtocolData& p, uint8_t c) {
    return Store(p, [&](KermitArea& a) { a.Local.RepeatPrefix = c; });
}

// ---------------------------------------------------------------- send-init

int KermitSendInit(const KermitOptions& o, uint8_t* out) {
    // Field order is fixed by position: the peer reads each value by its index.
    out[0] = KToChar(o.MaxLen);
    out[1] = KToChar(o.Timeout);
    out[2] = KToChar(o.PadCount);
    out[3] = KCtl(o.PadChar);
    out[4] = KToChar(o.Terminator);
    out[5] = o.CtlPrefix;
    out[6] = o.HibitPrefix;
    out[7] = static_cast<uint8_t>(o.Check);
    out[8] = o.RepeatPrefix;
    out[9] = KToChar(o.Capabilities);
    out[10] = KToChar(o.Windows);
    // LongLen is sent as two base-95 digits; for example, 1000 goes out as 10 and 50, since 10
    // times 95 is 950.
    out[11] = KToChar(o.LongLen / 95);
    out[12] = KToChar(o.LongLen % 95);
    return kSendInitFields;
}

// A field counts as absent when it lies beyond n or is a space, and absent fields keep the remote
// defaults.
KermitOptions KermitParseSendInit(const uint8_t* d, int n) {
    KermitOptions o = KermitRemoteDefaults();
    auto has = [&](int i) { return i < n && d[i] != ' '; };
    if (has(0)) {
        const int v = KUnChar(d[0]);
        // A MaxLen outside 10 to kKermitMaxShortLen is ignored.
        if (v >= kMinPeerLen && v <= kKermitMaxShortLen) o.MaxLen = static_cast<uint8_t>(v);
    }
    // Negative decoded values read as 0.
    if (has(1)) o.Timeout = static_cast<uint8_t>(std::max(0, KUnChar(d[1])));
    if (has(2)) o.PadCount = static_cast<uint8_t>(std::clamp(KUnChar(d[2]), 0, 94));
    if (has(3)) o.PadChar = KCtl(d[3]);
    if (has(4)) {
        const int eol = KUnChar(d[4]);
        // Only a control character from 1 to 31 is taken as the terminator.
        if (eol >= 1 && eol < 32) o.Terminator = static_cast<uint8_t>(eol);
    }
    // Only a printable character from 33 to 126 is taken as the control prefix.
    if (has(5) && d[5] > 32 && d[5] < 127) o.CtlPrefix = d[5];
    // Unlike the others, the hibit and repeat fields are taken whenever present, a space included.
    if (n > 6) o.HibitPrefix = d[6];
    if (has(7)) o.Check = static_cast<char>(d[7]);
    if (n > 8) o.RepeatPrefix = d[8];
    int i = 9;
    if (has(i)) {
        // The loop starts at d[9] itself. If d[9] has the "more" bit and d[10] lacks it, i stops
        // at 10, so the windows field is read from 11 and the long length from 12 and 13.
        o.Capabilities = static_cast<uint8_t>(std::max(0, KUnChar(d[i])));
        // Further CAPAS bytes follow while bit 0 is set; we know only the first.
        while (i < n && (std::max(0, KUnChar(d[i])) & kKermitCapMore)) ++i;
    }
    ++i;
    if (has(i)) o.Windows = static_cast<uint8_t>(std::max(0, KUnChar(d[i])));
    // If only one long-length digit is present, the other counts as 0.
    if (has(i + 1) || has(i + 2)) {
        const int x1 = has(i + 1) ? std::max(0, KUnChar(d[i + 1])) : 0;
        const int x2 = has(i + 2) ? std::max(0, KUnChar(d[i + 2])) : 0;
        o.LongLen = static_cast<uint16_t>(x1 * 95 + x2);
    }
    return o;
}

// Restores the configured check unless it was changed after the last negotiation. It then rebuilds
// our offer from p.CheckType, raised to '2' for long packets as SetKermitLongPackets does, and
// clears all per-exchange state.
void KermitResetNegotiation(ProtocolData& p, KermitArea& a) {
    // The last exchange's check is not the configured one for this transfer
    // (unless it was set again since).
    if (a.Negotiated && p.CheckType == a.CheckAfter) p.CheckType = a.CheckBefore;
    a.Negotiated = false;
    a.Local.Check = CheckOf(p.CheckType);
    if (a.Local.LongLen > 0 && a.Local.Check == '1') a.Local.Check = '2';
    a.Remote = KermitRemoteDefaults();
    a.UseHibit = a.UseRepeat = a.UseLong = false;
    a.SendMax = std::min<int>(a.Local.MaxLen, a.Remote.MaxLen);
    a.WindowSize = 1;
    a.Style = KPacketStyle{};
    a.Style.Eol = a.Remote.Terminator;
    a.TxPf = KPrefixing{};
    a.TxPf.Ctl = a.Local.CtlPrefix;
    a.TxPf.Prepare();
    a.RxPf = KPrefixing{};
    a.RxPf.Ctl = a.Remote.CtlPrefix;
    a.RxPf.Prepare();
    // Packets before negotiation are checked with the one-character check.
    a.Reader.Check = '1';
    a.Reader.Reset();
    a.Window.Reset(0);
    a.ReadPos = a.ReadLen = 0;
    a.ReadEof = false;
    a.Discard = a.InFile = false;
    a.RemoteError.clear();
}

// Combines our offer with the peer's send-init and applies the result to the packet style, both
// prefixing tables, the reader and the window. A failed window allocation is reported and
// returned.
int KermitNegotiate(ProtocolData& p, KermitArea& a, bool receiver) {
    const KermitOptions& r = a.Remote;
    const KermitOptions& l = a.Local;
    a.SendMax = std::min(l.MaxLen, r.MaxLen);
    // Repeat counts are used only when both sides offered the same valid prefix.
    a.UseRepeat = r.RepeatPrefix == l.RepeatPrefix && KValidPrefix(l.RepeatPrefix);
    uint8_t hibit = 0;
    if (KValidPrefix(r.HibitPrefix)) hibit = r.HibitPrefix;
    else if (r.HibitPrefix == 'Y' && KValidPrefix(l.HibitPrefix)) hibit = l.HibitPrefix;
    a.UseHibit = hibit != 0;
    a.UseLong = (r.Capabilities & kKermitCapLong) && (l.Capabilities & kKermitCapLong);
    if (a.UseLong) {
        // A peer length of 0 means our short MaxLen, and one above the maximum falls back to
        // kKermitLongFallback. For example, peer 500 with ours at 1000 gives SendMax 500.
        int len = r.LongLen;
        if (len == 0) len = l.MaxLen;
        else if (len > kKermitMaxLongLen) len = kKermitLongFallback;
        // Never longer than we were told to send either.
        a.SendMax = std::max(kMinPeerLen, std::min<int>(len, l.LongLen));
    }
    int window = 1;
    if ((r.Capabilities & kKermitCapWindows) && (l.Capabilities & kKermitCapWindows))
        window = std::clamp<int>(std::min<int>(l.Windows, r.Windows & 31), 1, kKermitMaxWindows);
    char check;
    // The receiver takes any check the peer names from '1' to '3'. The sender keeps its own only
    // if the peer echoes it, and otherwise uses '1'.
    if (receiver) check = (r.Check == '1' || r.Check == '2' || r.Check == '3') ? r.Check : '1';
    else check = r.Check == l.Check ? l.Check : '1';
    // Saved only on the first negotiation so that a repeated exchange cannot overwrite the
    // configured check.
    if (!a.Negotiated) a.CheckBefore = p.CheckType;
    a.Negotiated = true;
    p.CheckType = a.CheckAfter = MethodOf(check);
    if (window > 1) p.TurnDelay = a.SWCTurnDelay;
    p.BlockLen = static_cast<uint16_t>(a.SendMax);

    a.Style.PadCount = r.PadCount;
    a.Style.PadChar = r.PadChar;
    a.Style.Eol = r.Terminator;
    a.Style.Check = check;
    a.Reader.Check = check;
    a.TxPf.Ctl = l.CtlPrefix;
    a.TxPf.Hibit = hibit;
    a.TxPf.Repeat = a.UseRepeat ? l.RepeatPrefix : 0;
    a.TxPf.Prepare();
    a.RxPf.Ctl = r.CtlPrefix;
    a.RxPf.Hibit = hibit;
    a.RxPf.Repeat = a.TxPf.Repeat;
    a.RxPf.Prepare();
    // Slots are reallocated only when the window count actually changes.
    if (window != a.Window.Size() || a.WindowSize != window) {
        a.WindowSize = window;
        if (int e = Realloc(a, window); e < 0) {
            ReportError(p, e);
            return e;
        }
    }
    return 0;
}

// ---------------------------------------------------------------- packets

void KermitSend(ProtocolData& p, KermitArea& a, char type, int seq, const uint8_t* data, int n) {
    // Builds into a.Out and stages the packet; nothing is written until KermitFlush.
    const int len = KBuildPacket(a.Out.data(), a.Style, type, seq, data, n);
    KermitPut(p, a, a.Out.data(), len);
}

void KermitPut(ProtocolData& p, KermitArea& a, const uint8_t* d, int n) {
    // Staged bytes are flushed first when the new ones would pass the limit; a single packet
    // larger than the limit is still staged whole.
    if (a.Staged.size() + static_cast<size_t>(n) > kStageLimit) KermitFlush(p, a);
    a.Staged.insert(a.Staged.end(), d, d + n);
}

void KermitFlush(ProtocolData& p, KermitArea& a) {
    if (!a.Staged.empty()) PutBlock(p.Port, a.Staged.data(), static_cast<int>(a.Staged.size()));
    a.Staged.clear();
    // The timeout is armed only after the bytes are handed to the port, and only once per flush,
    // because ArmTicks is then cleared.
    if (a.ArmTicks > 0) ArmTimeout(p, a.ArmTicks);
    a.ArmTicks = 0;
}

void KermitSendText(ProtocolData& p, KermitArea& a, char type, int seq, const std::string& text) {
    uint8_t field[kKermitMaxShortLen];
    int len = 0;
    // The encoder gets SendMax less kKermitFieldSlack as its room, never more than the short field
    // buffer.
    KEncode(a.TxPf, reinterpret_cast<const uint8_t*>(text.data()), static_cast<int>(text.size()), field,
            std::min<int>(a.SendMax - kKermitFieldSlack, sizeof field), len);
    KermitSend(p, a, type, seq, field, len);
}

// Returns true once BlockErrors exceeds HandshakeRetry; with a retry of 5 the sixth error gives
// up. Only the first error code is kept.
bool KermitCountError(ProtocolData& p) {
    ++p.BlockErrors;
    ++p.TotalErrors;
    if (p.BlockErrors <= p.HandshakeRetry) return false;
    if (p.ProtocolError == 0) ReportError(p, ecProtocolError);
    return true;
}

void KermitGiveUp(ProtocolData& p, KermitArea& a) {
    // Inside a file the error packet takes the window's next sequence number, and otherwise the
    // exchange sequence.
    KermitSendText(p, a, 'E', a.InFile ? a.Window.Next() : a.Seq, kKermitStalledText);
    p.ProtocolStatus = psTimeout;
    p.ForceStatus = true;
    if (p.ProtocolError == 0) ReportError(p, ecTimeout);
}

void KermitRemoteErrorPacket(ProtocolData& p, KermitArea& a) {
    // Decodes the peer's error text, which is then cut to kMaxPassString.
    const int n = KDecode(a.RxPf, a.Reader.Data.data(), a.Reader.Len, a.Decoded.data(), kKermitDecodeRoom);
    a.RemoteError.assign(reinterpret_cast<const char*>(a.Decoded.data()), static_cast<size_t>(std::max(0, n)));
    if (a.RemoteError.size() > kMaxPassString) a.RemoteError.resize(kMaxPassString);
    // A status other than psOK that lies below psNoHeader is kept.
    if (p.ProtocolStatus == psOK || p.ProtocolStatus >= psNoHeader) p.ProtocolStatus = psProtocolError;
    if (p.ProtocolError == 0) ReportError(p, ecProtocolError);
}

namespace {

// Returns NeedMore only when the input is empty; otherwise it feeds bytes until the reader reports
// a good or a bad packet.
KRead ReadPacket(ProtocolData& p, KPacketReader& r) {
    for (;;) {
        if (p.InPos >= p.InLen) {
            // EngineGetChar pulls a new block and consumes its first byte; stepping back hands
            // that byte to the reader too.
            if (EngineGetChar(p) < 0) return KRead::NeedMore;
            --p.InPos;   // the byte stays for the reader
        }
        int used = 0;
        const KRead res = r.Feed(p.InBuf.data() + p.InPos, p.InLen - p.InPos, used);
        p.InPos += used;
        if (res != KRead::NeedMore) return res;
    }
}

KEvent EventOf(char type) {
    switch (type) {
    case 'Y': return KEvent::Y;
    case 'N': return KEvent::N;
    case 'S': return KEvent::S;
    case 'F': return KEvent::F;
    case 'D': return KEvent::D;
    case 'Z': return KEvent::Z;
    case 'B': return KEvent::B;
    case 'E': return KEvent::E;
    case 'A': return KEvent::A;
    default: return KEvent::Other;
    }
}

}  // namespace

// A finished packet wins over the trigger. A timeout is reported only when the call's trigger is
// the armed timeout trigger, and room only for the output-free trigger.
KEvent KermitNextEvent(ProtocolData& p, KermitArea& a, WParam trigger) {
    switch (ReadPacket(p, a.Reader)) {
    case KRead::Good: p.ProtocolStatus = psGotData; return EventOf(a.Reader.Type);
    case KRead::Bad: p.ProtocolStatus = psBlockCheckError; return KEvent::Bad;
    case KRead::NeedMore: break;
    }
    if (p.TimeoutTrigger > 0 && trigger == static_cast<WParam>(p.TimeoutTrigger)) {
        p.ProtocolStatus = psTimeout;
        return KEvent::Timeout;
    }
    if (p.OutBuffFreeTrigger > 0 && trigger == static_cast<WParam>(p.OutBuffFreeTrigger)) return KEvent::Room;
    return KEvent::None;
}

// ---------------------------------------------------------------- driver

namespace {

// The states in which the machine expects input; Drive reads packets only in these.
bool RxWaits(KRxState s) { return s == KRxState::WaitInit || s == KRxState::WaitFile || s == KRxState::WaitData; }
bool TxWaits(KTxState s) {
    return s == KTxState::WaitInit || s == KTxState::WaitFile || s == KTxState::WaitRoom ||
           s == KTxState::WaitAcks || s == KTxState::WaitEof || s == KTxState::WaitBreak;
}

// Runs one machine for a dispatcher call: as many steps as it can take
// without waiting.
void Drive(bool transmit, MsgId msg, WParam wParam, LParam lParam) {
    // The record comes from the port's user data slot 1; calls for a record with no engine area,
    // or one running another protocol, are ignored.
    auto* pp = static_cast<ProtocolData*>(GetUserData(PortOfLParam(lParam), 1));
    if (!pp || !pp->Engine || pp->ProtocolType != ptKermit) return;
    ProtocolData& p = *pp;
    std::unique_lock<std::recursive_mutex> lk(*p.Lock);
    KermitArea& a = KArea(p);
    auto state = [&] { return transmit ? static_cast<int>(a.Tx) : static_cast<int>(a.Rx); };
    const int errorState = transmit ? static_cast<int>(KTxState::Error) : static_cast<int>(KRxState::Error);
    const int finalState = transmit ? static_cast<int>(KTxState::Final) : static_cast<int>(KRxState::Final);
    // A machine already in its final state does nothing more.
    if (state() == finalState) return;
    WParam trig = TriggerOfCall(msg, wParam);
    // Each pass takes one step; the guard bounds a call that keeps making progress.
    for (int guard = 0; guard < 100000; ++guard) {
        if (state() < errorState) {
            if (CarrierLost(p, trig)) {
                if (transmit) a.Tx = KTxState::Error;
                else a.Rx = KRxState::Error;
            } else if (msg == apx_Cancel && guard == 0) {
                if (transmit) KermitTxCancel(p, a);
                else KermitRxCancel(p, a);
            } else if (guard == 0 && NoProgressFor(p, (p.BytesTransferred << 6) | a.Seq)) {
                // Bytes moved or a packet exchange settled (the sequence moved on).
                KermitGiveUp(p, a);
                if (transmit) a.Tx = KTxState::Error;
                else a.Rx = KRxState::Error;
            }
        }
        StatusStep(p, trig);
        const int before = state();
        const bool waits = transmit ? TxWaits(a.Tx) : RxWaits(a.Rx);
        const KEvent ev = waits ? KermitNextEvent(p, a, trig) : KEvent::None;
        if (transmit) KermitTxStep(p, a, ev, trig);
        else KermitRxStep(p, a, ev, trig);
        // Statuses in the no-header to no-data range are reset to OK after each step.
        if (p.ProtocolStatus >= psNoHeader && p.ProtocolStatus <= psNoData) p.ProtocolStatus = psOK;
        if (state() == finalState) {
            KermitFlush(p, a);
            // Finishing posts to the component, which may free the record
            // at once: nothing touches it after this.
            lk.unlock();
            ProtocolFinish(p);
            return;
        }
        // Later passes see only the data-available pseudo trigger, so a timer trigger is acted on
        // just once.
        trig = kAvailPseudo;
        if (state() != before) continue;
        if (ev != KEvent::None) continue;
        // Another pass runs while a waiting state still has input ready; otherwise the call ends.
        if ((transmit ? TxWaits(a.Tx) : RxWaits(a.Rx)) && EngineCharReady(p)) continue;
        break;
    }
    // Anything staged during this call goes out in one write.
    KermitFlush(p, a);
}

}  // namespace

// The dispatcher entry points; each runs the shared driver for one direction.
void KermitTransmit(MessageTarget*, MsgId msg, WParam wParam, LParam lParam) { Drive(true, msg, wParam, lParam); }
void KermitReceive(MessageTarget*, MsgId msg, WParam wParam, LParam lParam) { Drive(false, msg, wParam, lParam); }

}  // namespace pellix
