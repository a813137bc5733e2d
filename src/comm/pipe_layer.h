// The pipe device layer: a line made of a read and a write file descriptor,
// run by the threaded dispatcher like a serial port. It opens these names:
//   "stdio"          the process's stdin and stdout (left open at close; a
//                    terminal among them is raw while the line is open)
//   "exec:COMMAND"   COMMAND run by /bin/sh with its stdin/stdout as the line;
//                    the child is reaped at close (terminated if still running)
//   "fd:R,W"         two descriptors the caller owns (left open at close)
// A pipe has no modem lines: CTS, DSR and DCD read on until the far end goes
// (end of input, a failed write, or the child's exit); then they drop once
// and the line stays quiet.
#pragma once
#include <sys/types.h>

#include "comm/device_layer.h"

namespace pellix {

const DeviceLayerTable& PipeDeviceLayer();

// The child of an exec: line (0 when the device is not one).
pid_t PipeChildPid(int device);

}  // namespace pellix
