// A modem line's device shared by the ports that use it in turn (the modem
// engine's while dialling, the port component's during the call): a device
// layer in front of the device's own, under which a port that lets the
// device go leaves it open (some layers close a device on detach), and
// which first serves the bytes the engine had read past its last response,
// so data sent right after the connection is not lost. The device closes
// for good once it is closed here and no port holds it.
#pragma once
#include <string>

#include "comm/device_layer.h"

namespace pellix {

// The layer to open `device` with from now on.
const DeviceLayerTable* ShareDevice(int device, const DeviceLayerTable& base);
// Bytes the next port reads before the device's own.
void SetPendingInput(int device, std::string bytes);
// Closes the device now, or when the port holding it lets it go.
void CloseSharedDevice(int device);

}  // namespace pellix
