// The engine tables: preparers and state functions by protocol type.
#include "protocols/ascii.h"
#include "protocols/bplus.h"
#include "protocols/framework.h"
#include "protocols/xmodem.h"
#include "protocols/kermit.h"
#include "protocols/zmodem.h"

namespace pellix {

// Each entry holds transmit preparer, transmit step, receive preparer and receive step in that
// order; the four XMODEM and two YMODEM types share one entry each, and an unknown type gets the
// default-constructed entry.
const EngineEntry& EngineFor(TProtocolType type) {
    static const EngineEntry none{};
    static const EngineEntry zmodem{PrepareTransmitPartZM, ZmodemTransmit, PrepareReceivePartZM, ZmodemReceive};
    static const EngineEntry xmodem{PrepareTransmitPartXM, XmodemTransmit, PrepareReceivePartXM, XmodemReceive};
    static const EngineEntry ymodem{PrepareTransmitPartYM, YmodemTransmit, PrepareReceivePartYM, YmodemReceive};
    static const EngineEntry kermit{PrepareTransmitPartKermit, KermitTransmit, PrepareReceivePartKermit, KermitReceive};
    static const EngineEntry ascii{PrepareTransmitPartAS, AsciiTransmit, PrepareReceivePartAS, AsciiReceive};
    static const EngineEntry bplus{PrepareTransmitPartBP, BPlusTransmit, PrepareReceivePartBP, BPlusReceive};
    switch (type) {
    case ptZmodem: return zmodem;
    case ptXmodem: case ptXmodemCRC: case ptXmodem1K: case ptXmodem1KG: return xmodem;
    case ptYmodem: case ptYmodemG: return ymodem;
    case ptAscii: return ascii;
    case ptKermit: return kermit;
    case ptBPlus: return bplus;
    default: return none;
    }
}

}  // namespace pellix
