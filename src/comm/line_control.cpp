// Line control: line settings, DTR/RTS, modem and line status, breaks and
// flow control, all through the port's line-settings image.
#include "comm/dispatcher.h"

#include <algorithm>

#include "comm/error_codes.h"
#include "comm/port_record.h"

namespace pellix {

using namespace detail;

// Sends an image to the device and makes it p.Line only when SetState succeeds, so p.Line always
// holds the last image the device accepted. Callers turn false into ecNotSupported.
bool detail::ApplyState(PortRecord& p, LineSettings img) {
    // Handshaking on a line we hold low would raise it behind our back.
    if (!p.Dtr) img.Flags &= ~lfDtrControlHandshake;
    if (!p.Rts) img.Flags &= ~lfRtsControlHandshake;
    if (p.Ops.SetState(p.Device, img) < 0) return false;
    p.Line = img;
    return true;
}

// Starts from a copy of p.Line and resets it to p.Line if GetState fails, so a failed read never
// hands back whatever GetState left in the image.
LineSettings detail::CurrentState(PortRecord& p) {
    LineSettings img = p.Line;
    if (p.Ops.GetState(p.Device, img) < 0) img = p.Line;
    return img;
}

// Each argument has a keep-current value that leaves its field as CurrentState read it: baud 0,
// parity outside 0..4, kKeepDataBits or kKeepStopBits.
int detail::SetLineLocked(PortRecord& p, uint32_t baud, int parity, int dataBits, int stopBits) {
    LineSettings img = CurrentState(p);
    if (baud != 0) img.BaudRate = baud;
    if (parity >= 0 && parity <= 4) img.Parity = static_cast<uint8_t>(parity);
    if (dataBits != kKeepDataBits) img.ByteSize = static_cast<uint8_t>(dataBits);
    if (stopBits != kKeepStopBits) {
        // stopBits is clamped to 1..2 (0 or less becomes 1, 3 becomes 2). One stop bit is stored
        // as 0 and two as 2, except with 5 data bits, where the stored value is 1. ByteSize is
        // updated first, so the check sees the new data bits.
        int s = stopBits <= 0 ? 1 : (stopBits > 2 ? 2 : stopBits);
        img.StopBits = s == 1 ? 0 : (img.ByteSize == 5 ? 1 : 2);
    }
    return ApplyState(p, img) ? 0 : ecNotSupported;
}

// The current lines with the delta nibble kept and updated; only the ring's
// trailing edge counts as a ring delta.
uint8_t detail::MergeModemLines(PortRecord& p) {
    int lines = p.Ops.ModemLines(p.Device);
    uint8_t now = lines < 0 ? 0 : static_cast<uint8_t>(lines & 0xF0);
    uint8_t old = p.ModemStatusByte;
    uint8_t delta = static_cast<uint8_t>(((old ^ now) & (msCts | msDsr | msDcd)) >> 4);
    if ((old & msRing) && !(now & msRing)) delta |= msTrailingRing;
    // Old deltas are ORed in, not replaced, so a change stays flagged until a GetModemStatus mask
    // clears it, even if the line has since flipped back. A failed ModemLines read counts as all
    // lines low.
    return static_cast<uint8_t>((old & 0x0F) | delta | now);
}


void detail::RefreshLineStatus(PortRecord& p) {
    // Positive GetError flags are cut to their low five bits and ORed in, so errors build up until
    // GetLineError or GetLineBreak clears them. Zero or negative results change nothing.
    int flags = p.Ops.GetError(p.Device, p.Status);
    if (flags > 0) p.LineErrorWord |= static_cast<uint16_t>(flags & 31);
}

void detail::RefreshModemDeltas(PortRecord& p) {
    // The byte is stored before it is queued, so the dispatch entry and the next MergeModemLines
    // comparison both see the same value.
    p.ModemStatusByte = MergeModemLines(p);
    AddDispatchEntryLocked(p, dlDispatch, dsModemStatus, p.ModemStatusByte, nullptr, 0);
}

int SetLine(PortHandle h, uint32_t baud, int parity, int dataBits, int stopBits) {
    LockedPort port(h);
    if (!port) return ecBadHandle;
    PortRecord& p = *port;
    return SetLineLocked(p, baud, parity, dataBits, stopBits);
}

int GetLine(PortHandle h, uint32_t& baud, int& parity, int& dataBits, int& stopBits) {
    LockedPort port(h);
    if (!port) return ecBadHandle;
    PortRecord& p = *port;
    LineSettings img = CurrentState(p);
    // Legacy speed indexes of the old comm driver.
    static const std::pair<uint32_t, uint32_t> kIndexes[] = {
        {0xFF10, 110},   {0xFF11, 300},   {0xFF12, 600},   {0xFF13, 1200},   {0xFF14, 2400},
        {0xFF15, 4800},  {0xFF16, 9600},  {0xFF17, 14400}, {0xFF18, 19200},  {0xFF1B, 38400},
        {0xFF1F, 56000}, {0xFF23, 128000}, {0xFF27, 256000}, {0xFF21, 115200}};
    baud = img.BaudRate;
    // A stored value matching a legacy index is replaced by its rate, so 0xFF16 is reported as
    // 9600; any other value is taken as a rate already.
    for (auto [index, bps] : kIndexes)
        if (baud == index) baud = bps;
    parity = img.Parity;
    dataBits = img.ByteSize;
    // Any nonzero StopBits, including the 1 stored for 5 data bits, is reported as 2.
    stopBits = img.StopBits == 0 ? 1 : 2;
    return 0;
}

int SetupQueues(PortHandle h, uint16_t inSize, uint16_t outSize) {
    LockedPort port(h);
    if (!port) return ecBadHandle;
    PortRecord& p = *port;
    if (!p.Ops.SetupQueues(p.Device, inSize, outSize)) return ecBadArgument;
    return 0;
}

int GetBufferSizes(PortHandle h, uint16_t& inSize, uint16_t& outSize) {
    LockedPort port(h);
    if (!port) return ecBadHandle;
    PortRecord& p = *port;
    inSize = p.InSize;
    outSize = p.OutSize;
    return 0;
}

int SetDtr(PortHandle h, bool on) {
    LockedPort port(h);
    if (!port) return ecBadHandle;
    PortRecord& p = *port;
    // p.Dtr changes only after the escape succeeds; ApplyState and the flow-control images read it
    // to decide whether handshaking may stay.
    if (p.Ops.Escape(p.Device, on ? escSetDtr : escClrDtr) < 0) return ecBadArgument;
    p.Dtr = on;
    return 0;
}

int SetRts(PortHandle h, bool on) {
    LockedPort port(h);
    if (!port) return ecBadHandle;
    PortRecord& p = *port;
    if (p.Ops.Escape(p.Device, on ? escSetRts : escClrRts) < 0) return ecBadArgument;
    p.Rts = on;
    return 0;
}

int GetPortOptions(PortHandle h) {
    LockedPort port(h);
    if (!port) return ecBadHandle;
    PortRecord& p = *port;
    return p.Options;
}

int SetPortOptions(PortHandle h, uint16_t options) {
    LockedPort port(h);
    if (!port) return ecBadHandle;
    PortRecord& p = *port;
    p.Options = options;
    // Only the poUseMsrShadow and poUseEventWord bits reach the device; the other option bits are
    // just stored for GetPortOptions.
    p.Ops.EnableNotification(p.Device, options & (poUseMsrShadow | poUseEventWord));
    return 0;
}

// ---------------------------------------------------------------- line and modem status

int GetModemStatus(PortHandle h, uint8_t clearMask) {
    LockedPort port(h);
    // Returns 0, not ecBadHandle, because the result is a status byte and a negative value would
    // read as set bits.
    if (!port) return 0;
    PortRecord& p = *port;
    uint8_t b = MergeModemLines(p);
    if (p.RingSeen) {
        b |= msTrailingRing;
        p.RingSeen = false;
    }
    // The mask clears deltas only: the stored lines are what the next refresh
    // compares against, and zeroing them would fake changes on every line.
    p.ModemStatusByte = static_cast<uint8_t>((b & 0xF0) | (b & clearMask & 0x0F));
    return b;
}

// Each mask clears one low bit, so each check consumes one delta: 254 clears bit 0, 253 bit 1, 251
// bit 2 and 247 bit 3.
bool CheckCTS(PortHandle h) { return (GetModemStatus(h, 254) & msCts) != 0; }
bool CheckDSR(PortHandle h) { return (GetModemStatus(h, 253) & msDsr) != 0; }
bool CheckRI(PortHandle h) { return (GetModemStatus(h, 251) & msRing) != 0; }
bool CheckDCD(PortHandle h) { return (GetModemStatus(h, 247) & msDcd) != 0; }

int GetLineError(PortHandle h) {
    LockedPort port(h);
    if (!port) return ecBadHandle;
    PortRecord& p = *port;
    const uint16_t w = p.LineErrorWord;
    int e = leNoError;
    // Only one error is reported per call, chosen in this order: ceRxOver, ceOverrun, ceRxParity,
    // ceFrame, then ceBreak.
    if (w & ceRxOver) e = leBuffer;
    else if (w & ceOverrun) e = leOverrun;
    else if (w & ceRxParity) e = leParity;
    else if (w & ceFrame) e = leFraming;
    else if (w & ceBreak) e = leBreak;
    // Reporting any error clears all four data-error bits, so a later call does not report the
    // others. ceBreak is left for GetLineBreak.
    if (e != leNoError) p.LineErrorWord &= ~uint16_t(ceRxOver | ceOverrun | ceRxParity | ceFrame);
    return e;
}

bool GetLineBreak(PortHandle h) {
    LockedPort port(h);
    if (!port) return false;
    PortRecord& p = *port;
    bool b = (p.LineErrorWord & ceBreak) != 0;
    p.LineErrorWord &= ~ceBreak;
    return b;
}

int SendBreak(PortHandle h, int32_t ticks, bool yield) {
    PortPtr p = FindPort(h);
    if (!p) return ecBadHandle;
    {
        // The lock is taken around SetBreak and again around ClearBreak, not across DelayTicks, so
        // other calls on the port are not blocked while the break lasts.
        Lk lk(p->Lock);
        p->Ops.SetBreak(p->Device);
    }
    DelayTicks(ticks, yield);
    Lk lk(p->Lock);
    p->Ops.ClearBreak(p->Device);
    return 0;
}

// ---------------------------------------------------------------- flow control

namespace {
uint32_t LineControl(uint32_t flags, uint32_t mask, uint32_t enable, bool on) {
    return (flags & ~mask) | (on ? enable : 0);
}
}  // namespace

int HWFlowOn(PortHandle h, uint16_t bufferFull, uint16_t bufferResume, int options) {
    LockedPort port(h);
    if (!port) return ecBadHandle;
    PortRecord& p = *port;
    // Requires bufferResume <= bufferFull <= InSize, which also keeps InSize - bufferFull from
    // wrapping below zero.
    if (bufferResume > bufferFull || bufferFull > p.InSize) return ecBadArgument;
    LineSettings img = CurrentState(p);
    // Naming either line rebuilds both: the named line gets handshake control, and the other falls
    // back to plain enable by its stored state. For example, InSize 4096, bufferFull 3072 and
    // bufferResume 1024 give XoffLim 1024 and XonLim 1024.
    if (options & (hfUseDtr | hfUseRts)) {
        img.Flags = (options & hfUseDtr) ? LineControl(img.Flags, lfDtrControlMask, lfDtrControlHandshake, true)
                                         : LineControl(img.Flags, lfDtrControlMask, lfDtrControlEnable, p.Dtr);
        img.Flags = (options & hfUseRts) ? LineControl(img.Flags, lfRtsControlMask, lfRtsControlHandshake, true)
                                         : LineControl(img.Flags, lfRtsControlMask, lfRtsControlEnable, p.Rts);
        img.XoffLim = static_cast<uint16_t>(p.InSize - bufferFull);
        img.XonLim = bufferResume;
    }
    // Naming either requirement rewrites both flags, setting the one required and clearing the
    // other.
    if (options & (hfRequireDsr | hfRequireCts)) {
        img.Flags = (options & hfRequireDsr) ? img.Flags | lfOutxDsrFlow : img.Flags & ~lfOutxDsrFlow;
        img.Flags = (options & hfRequireCts) ? img.Flags | lfOutxCtsFlow : img.Flags & ~lfOutxCtsFlow;
    }
    return ApplyState(p, img) ? 0 : ecNotSupported;
}

int HWFlowOff(PortHandle h) {
    LockedPort port(h);
    if (!port) return ecBadHandle;
    PortRecord& p = *port;
    LineSettings img = CurrentState(p);
    img.Flags = LineControl(img.Flags, lfDtrControlMask, lfDtrControlEnable, p.Dtr);
    img.Flags = LineControl(img.Flags, lfRtsControlMask, lfRtsControlEnable, p.Rts);
    img.Flags &= ~(lfOutxCtsFlow | lfOutxDsrFlow);
    return ApplyState(p, img) ? 0 : ecNotSupported;
}

int SWFlowOn(PortHandle h, uint16_t bufferFull, uint16_t bufferResume, int options) {
    LockedPort port(h);
    if (!port) return ecBadHandle;
    PortRecord& p = *port;
    if (bufferResume > bufferFull || bufferFull > p.InSize) return ecBadArgument;
    LineSettings img = CurrentState(p);
    if (options & sfReceive) {
        img.Flags |= lfInX;
        img.XoffLim = static_cast<uint16_t>(p.InSize - bufferFull);
        img.XonLim = bufferResume;
    }
    if (options & sfTransmit) img.Flags |= lfOutX;
    // Options only add lfInX and lfOutX and never remove them; only SWFlowOff clears them. The
    // characters are reset to 17 and 19, the ASCII XON and XOFF codes, which overrides any earlier
    // SetFlowChars.
    if (options & (sfReceive | sfTransmit)) {
        img.XonChar = 17;
        img.XoffChar = 19;
    }
    return ApplyState(p, img) ? 0 : ecNotSupported;
}

int SWFlowOff(PortHandle h) {
    LockedPort port(h);
    if (!port) return ecBadHandle;
    PortRecord& p = *port;
    LineSettings img = CurrentState(p);
    // Leaves the flow characters and the limits as they are.
    img.Flags &= ~(lfInX | lfOutX);
    return ApplyState(p, img) ? 0 : ecNotSupported;
}

int SetFlowChars(PortHandle h, uint8_t xon, uint8_t xoff) {
    LockedPort port(h);
    if (!port) return ecBadHandle;
    PortRecord& p = *port;
    LineSettings img = CurrentState(p);
    img.XonChar = xon;
    img.XoffChar = xoff;
    return ApplyState(p, img) ? 0 : ecNotSupported;
}

}  // namespace pellix
