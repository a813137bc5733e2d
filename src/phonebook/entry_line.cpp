// Entry to connection mode and line settings.
#include "phonebook/entry_line.h"

#include <cstdlib>

namespace pellix {

namespace {

int Number(const std::string& text, int fallback, int lo, int hi) {
    if (text.empty()) return fallback;
    char* end = nullptr;
    const long v = std::strtol(text.c_str(), &end, 10);
    if (end == text.c_str() || v < lo || v > hi) return fallback;
    return static_cast<int>(v);
}

std::string Flag(bool on) { return on ? "1" : "0"; }

}  // namespace

TConnectionMode EntryConnectionMode(const TPhoneEntry& e) {
    // Contype empty or "0" means serial; Wmode empty or "0" means TCP/IP client, anything else
    // server.
    if (e.Contype != "0" && !e.Contype.empty()) return e.Wmode == "0" || e.Wmode.empty() ? cmWinsockClient : cmWinsockServer;
    return e.AA == "1" ? cmAutoAnswer : cmDial;
}

TLineSettings LineSettingsOf(const TPhoneEntry& e) {
    TLineSettings s;
    // Out-of-range or unreadable fields fall back to the TLineSettings defaults, e.g. baud index
    // 7.
    s.BaudIndex = Number(e.baud, 7, 0, 9);
    s.Parity = Number(e.Parity, 0, 0, 4);
    s.DataIndex = Number(e.Data, 0, 0, 3);
    s.StopIndex = Number(e.Stop, 0, 0, 1);
    s.DtrDsr = e.DTRDSR == "1";
    s.RtsCts = e.RTSCTS == "1";
    s.SwTransmit = e.SWTrans == "1";
    s.SwReceive = e.SWRec == "1";
    s.Xon = Number(e.Xon, 17, 0, 255);
    s.Xoff = Number(e.Xoff, 19, 0, 255);
    return s;
}

void StoreLineSettings(const TLineSettings& s, TPhoneEntry& e) {
    e.baud = std::to_string(s.BaudIndex);
    e.Parity = std::to_string(s.Parity);
    e.Data = std::to_string(s.DataIndex);
    e.Stop = std::to_string(s.StopIndex);
    e.DTRDSR = Flag(s.DtrDsr);
    e.RTSCTS = Flag(s.RtsCts);
    e.SWTrans = Flag(s.SwTransmit);
    e.SWRec = Flag(s.SwReceive);
    e.Xon = std::to_string(s.Xon);
    e.Xoff = std::to_string(s.Xoff);
}

void ApplyLineSettings(const TLineSettings& s, TPxCustomComPort& port) {
    // For example, BaudIndex 5 gives 9600 and BaudIndex 12 falls back to 7.
    const int baud = s.BaudIndex >= 0 && s.BaudIndex <= 9 ? s.BaudIndex : 7;
    port.SetBaud(kBaudRates[baud]);
    port.SetParity(static_cast<TParity>(s.Parity >= 0 && s.Parity <= 4 ? s.Parity : 0));
    // DataIndex 0 gives 8 data bits and 3 gives 5.
    port.SetDataBits(static_cast<uint16_t>(8 - (s.DataIndex >= 0 && s.DataIndex <= 3 ? s.DataIndex : 0)));
    // StopIndex 1 gives two stop bits; any other value gives one.
    port.SetStopBits(static_cast<uint16_t>(s.StopIndex == 1 ? 2 : 1));
    THWFlowSet hw = 0;
    if (s.DtrDsr) hw |= HWFlow(hwfUseDTR) | HWFlow(hwfRequireDSR);
    if (s.RtsCts) hw |= HWFlow(hwfUseRTS) | HWFlow(hwfRequireCTS);
    port.SetHWFlowOptions(hw);
    port.SetSWFlowOptions(s.SwTransmit && s.SwReceive ? swfBoth
                          : s.SwTransmit             ? swfTransmit
                          : s.SwReceive              ? swfReceive
                                                     : swfNone);
    port.SetXOffChar(static_cast<uint8_t>(s.Xoff));
    port.SetXOnChar(static_cast<uint8_t>(s.Xon));
}

}  // namespace pellix
