// The virtual modem as a device: a serial-type line (run by the threaded
// dispatcher) whose far end is a VirtualModemHost. DCD follows the call, RI
// rings for callers on the listening port, dropping DTR hangs up (AT&D2).
// Device names:
//   "modem:virtual[,listen=[ADDR:]PORT][,raw]"
// raw: no telnet processing on the calls.
#pragma once
#include <string>

#include "comm/device_layer.h"
#include "modem/virtual_modem_host.h"

namespace pellix {

constexpr char kVirtualModemName[] = "modem:virtual";

const DeviceLayerTable& VirtualModemLayer();

// Parses a device name of the form above; false when it is not one.
bool ParseVirtualModemName(const std::string& name, VirtualModemOptions& options);

// The listening port of an open virtual-modem device (0 when none).
int VirtualModemListeningPort(int device);

}  // namespace pellix
