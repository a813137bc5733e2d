// The serial device layer over termios: real UARTs, USB serial adapters and
// ptys. Device handles are file descriptors.
#pragma once
#include <string>
#include <vector>

#include "comm/device_layer.h"

namespace pellix {

const DeviceLayerTable& SerialDeviceLayer();
void InstallSerialLayer();

// Device path of port COMn: settings file section "Ports", key "Com<n>",
// default /dev/ttyS<n-1>.
std::string ComDevicePath(int n);
// The path a device name stands for: "\\.\COMn" and "COMn" map through
// ComDevicePath, anything else is taken as a path.
std::string ResolveSerialName(const std::string& name);
// Port numbers 1..16 whose mapped device exists.
std::vector<int> ExistingComPorts();

// Applies a bit rate to an open descriptor: the standard rates by their
// constants, others as a custom rate where the driver takes it. 0 or -1.
int SetSerialSpeed(int fd, uint32_t baud);
// The current output bit rate, 0 when unknown.
uint32_t GetSerialSpeed(int fd);

}  // namespace pellix
