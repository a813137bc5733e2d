// The engine tables: preparers and state functions by protocol type.
#include "protocols/framework.h"
#include "protocols/zmodem.h"

namespace pellix {

const EngineEntry& EngineFor(TProtocolType type) {
    static const EngineEntry none{};
    static const EngineEntry zmodem{PrepareTransmitPartZM, ZmodemTransmit, PrepareReceivePartZM, ZmodemReceive};
    return type == ptZmodem ? zmodem : none;
}

}  // namespace pellix
