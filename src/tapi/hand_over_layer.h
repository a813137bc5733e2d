// Handing a modem line's open device to the port component: a device layer
// in front of the device's own that first serves the bytes the modem line
// had already read past its last response (so data sent right after the
// connection is not lost), and closes the device only once the port has let
// it go.
#pragma once
#include <string>

#include "comm/device_layer.h"

namespace pellix {

// The layer to open `device` with; `leftover` is read before the device.
const DeviceLayerTable* HandOverDevice(int device, const DeviceLayerTable& base, std::string leftover);
// Closes the device now, or when the port adopting it lets it go.
void CloseHandedDevice(int device);

}  // namespace pellix
