// The engine tables: preparers and state functions by protocol type.
#include "protocols/framework.h"
#include "protocols/kermit.h"
#include "protocols/zmodem.h"

namespace pellix {

const EngineEntry& EngineFor(TProtocolType type) {
    static const EngineEntry none{};
    static const EngineEntry zmodem{PrepareTransmitPartZM, ZmodemTransmit, PrepareReceivePartZM, ZmodemReceive};
    static const EngineEntry kermit{PrepareTransmitPartKermit, KermitTransmit, PrepareReceivePartKermit, KermitReceive};
    if (type == ptKermit) return kermit;
    return type == ptZmodem ? zmodem : none;
}

}  // namespace pellix
