// Zmodem engine (the published ZMODEM protocol description, "ZMODEM - An
// Error Free File Transfer Protocol").
//
//   sender                         receiver
//   "rz\r" ZRQINIT        ->
//                         <-       ZRINIT (capabilities, buffer size)
//   ZFILE + file info     ->
//                         <-       ZRPOS n  (or ZSKIP)
//   ZDATA n, subpackets   ->       (ZRPOS on a bad block; ZACK for ZCRCW/Q)
//   ZEOF n                ->
//                         <-       ZRINIT   (next file ...)
//   ZFIN                  ->
//                         <-       ZFIN
//   "OO"                  ->
//
// The framer (zmodem_framer.cpp) turns bytes into headers and subpackets and
// back; each machine (zmodem_send.cpp, zmodem_receive.cpp) keeps its states
// in an enum class. A state that waits for a header reads its input once into
// an event (a frame type, a bad header, a time-out, a cancel) and looks the
// event up in its table of {event, next state, action}; the streaming states
// (wait for room, collect data) are plain code. This file sets the engine up
// and holds what both machines use.
#include "protocols/zmodem.h"

#include <algorithm>

#include "comm/error_codes.h"
#include "platform/clock.h"
#include "protocols/framework.h"
#include "protocols/zmodem_engine.h"

namespace pellix {

namespace zm {

int MaxBlock(const ZmodemArea& a) { return a.Use8K ? kZmodem8KBlock : kZmodemBlock; }

void PosToHdr(uint32_t pos, uint8_t hdr[4]) {
    hdr[0] = pos & 0xFF;
    hdr[1] = (pos >> 8) & 0xFF;
    hdr[2] = (pos >> 16) & 0xFF;
    hdr[3] = (pos >> 24) & 0xFF;
}

void AllocBuffers(ZmodemArea& a) {
    const int max = MaxBlock(a);
    // Room for the check and end bytes beyond a block, and for every byte escaped.
    constexpr int kBlockSlack = 16, kOutSlack = 64;
    a.Block.assign(max + kBlockSlack, 0);
    a.Out.assign(2 * max + kOutSlack, 0);
}

void Put(ProtocolData& p, const void* data, size_t n) {
    if (n) PutBlock(p.Port, data, static_cast<int>(n));
}

void PutHex(ProtocolData& p, uint8_t type, const uint8_t hdr[4]) {
    std::string s = ZHexHeader(type, hdr);
    Put(p, s.data(), s.size());
}

void PutHexPos(ProtocolData& p, uint8_t type, uint32_t pos) {
    uint8_t hdr[4];
    PosToHdr(pos, hdr);
    PutHex(p, type, hdr);
}

void PutBin(ProtocolData& p, ZmodemArea& a, uint8_t type, const uint8_t hdr[4]) {
    auto v = ZBinHeader(a, type, hdr);
    Put(p, v.data(), v.size());
}

void CancelZ(ProtocolData& p) {
    p.BytesTransferred = ReportedBytesTransferred(p);
    FlushOutBuffer(p.Port);
    uint8_t seq[2 * kCancelRun];
    std::fill(seq, seq + kCancelRun, kCan);
    std::fill(seq + kCancelRun, seq + 2 * kCancelRun, kBs);
    Put(p, seq, sizeof seq);
    p.ProtocolStatus = psCancelRequested;
    p.ForceStatus = true;
}

ZEvent HeaderEvent(int readResult, const ZmodemArea& a) {
    switch (readResult) {
    case zrCancel: return ZEvent::Cancel;
    case zrBadHeader: return ZEvent::BadHeader;
    case zrHeader: return a.RcvType <= ZCOMMAND ? static_cast<ZEvent>(a.RcvType) : ZEvent::OtherHeader;
    default: return ZEvent::None;
    }
}

ZEvent NextEvent(ProtocolData& p, ZmodemArea& a, WParam trig) {
    const ZEvent ev = HeaderEvent(ZReadHeader(p, a), a);
    if (ev != ZEvent::None) return ev;
    if (a.Garbage > kGarbageLimit) {
        a.Garbage = 0;
        return ZEvent::Garbage;
    }
    if (trig == static_cast<WParam>(p.TimeoutTrigger)) return ZEvent::Timeout;
    if (trig == static_cast<WParam>(p.OutBuffUsedTrigger)) return ZEvent::Drained;
    return ZEvent::None;
}

void StartProgressWatch(ZmodemArea& a) {
    a.ProgressMark = 0;
    a.ProgressAtMs = NowMilliseconds();
    a.FilesSettled = a.SettledSeen = 0;
}

bool Stalled(ProtocolData& p, ZmodemArea& a, int64_t mark) {
    const uint32_t now = NowMilliseconds();
    if (a.FilesSettled != a.SettledSeen) {
        // A new file starts from nothing.
        a.SettledSeen = a.FilesSettled;
        a.ProgressMark = mark;
        a.ProgressAtMs = now;
        NoteProgress(p);
        return false;
    }
    if (mark > a.ProgressMark) {
        a.ProgressMark = mark;
        a.ProgressAtMs = now;
        NoteProgress(p);
        return false;
    }
    return p.NoProgressSecs > 0 && now - a.ProgressAtMs >= uint32_t(p.NoProgressSecs) * 1000u;
}

void EndStalled(ProtocolData& p) {
    p.Stall = p.HeardBytes > p.HeardAtProgress ? TStall::Noise : TStall::Silent;
    CancelZ(p);
    ReportError(p, ecTimeout);
    p.ProtocolStatus = psTimeout;
}

void ClearInternalStatus(ProtocolData& p) {
    if (p.ProtocolStatus >= psNoHeader && p.ProtocolStatus <= psNoData) p.ProtocolStatus = psOK;
}

ProtocolData* RecordOfCall(LParam lParam) {
    return static_cast<ProtocolData*>(GetUserData(PortOfLParam(lParam), 1));
}

}  // namespace zm

using namespace zm;

std::unique_ptr<EngineArea> ZmodemArea::Clone() const { return std::make_unique<ZmodemArea>(*this); }

ZmodemArea& ZArea(ProtocolData& p) { return static_cast<ZmodemArea&>(*p.Engine); }

int InitZmodem(ProtocolData& p) {
    std::unique_ptr<ZmodemArea> a;
    try {
        a = std::make_unique<ZmodemArea>();
        a->Use8K = p.Flag(afZmodem8K);
        AllocBuffers(*a);
    } catch (const std::bad_alloc&) {
        return ecOutOfMemory;
    }
    p.Engine = std::move(a);
    p.ProtocolType = ptZmodem;
    p.Batch = true;
    p.CheckType = bcmCrc32;
    p.BlockLen = static_cast<uint16_t>(ZArea(p).Use8K ? kZmodem8KBlock : kZmodemBlock);
    p.Overhead = kOverhead;
    p.TurnDelay = 0;
    p.FinishWait = kFinishWaitTicks;
    p.HandshakeWait = kHandshakeWaitTicks;
    ResetFileHooks(p);
    p.PrepareWriting = ZPrepareWriting;
    p.FinishWriting = ZFinishWriting;
    return 0;
}

void DoneZmodem(ProtocolData& p) {
    if (p.ProtocolType == ptZmodem) p.Engine.reset();
}

int SetZmodem8K(ProtocolData& p, bool on) {
    if (p.ProtocolType != ptZmodem || !p.Engine) return ecBadProtocolFunction;
    ZmodemArea& a = ZArea(p);
    if (a.Use8K == on) return 0;
    a.Use8K = on;
    if (on) p.Flags |= afZmodem8K;
    else p.Flags &= ~afZmodem8K;
    try {
        AllocBuffers(a);
    } catch (const std::bad_alloc&) {
        return ecOutOfMemory;
    }
    p.BlockLen = static_cast<uint16_t>(on ? kZmodem8KBlock : kZmodemBlock);
    return 0;
}

int SetZmodemFinishRetry(ProtocolData& p, uint16_t retries) {
    if (p.ProtocolType != ptZmodem || !p.Engine) return ecBadProtocolFunction;
    ZArea(p).FinishRetry = retries;
    return 0;
}

}  // namespace pellix
