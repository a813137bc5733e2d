// How a phone-book entry (or the quick-connect keys) reaches the port: the
// connection mode it asks for and its serial line settings.
#pragma once
#include <cstdint>
#include <string>

#include "comm/com_port.h"
#include "phonebook/phone_book.h"

namespace pellix {

// Session modes of the main window.
enum TConnectionMode : int {
    cmNone = 0, cmDial = 1, cmAutoAnswer = 2, cmWinsockClient = 3, cmWinsockServer = 4, cmQuick = 5,
};

constexpr uint32_t kBaudRates[10] = {300, 600, 1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200};

// The mode an entry asks for: "Contype" other than "0" is TCP/IP ("Wmode"
// "0" client, else server); otherwise "AA" "1" answers, anything else dials.
TConnectionMode EntryConnectionMode(const TPhoneEntry& e);

// Serial line settings as the index fields hold them.
struct TLineSettings {
    int BaudIndex = 7;    // into kBaudRates
    int Parity = 0;       // TParity
    int DataIndex = 0;    // 8 minus data bits
    int StopIndex = 0;    // stop bits minus 1
    bool DtrDsr = false, RtsCts = true, SwTransmit = false, SwReceive = false;
    int Xon = 17, Xoff = 19;

    bool operator==(const TLineSettings&) const = default;
};

TLineSettings LineSettingsOf(const TPhoneEntry& e);
void StoreLineSettings(const TLineSettings& s, TPhoneEntry& e);
// Baud, parity, data and stop bits, flow control and the flow characters.
// Out-of-range indexes fall back to the defaults rather than raising.
void ApplyLineSettings(const TLineSettings& s, TPxCustomComPort& port);

}  // namespace pellix
