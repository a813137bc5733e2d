// Parsing of mode strings into a line-settings image, shared by the device
// layers' BuildDcb: "9600,n,8,1" or "baud=9600 parity=N data=8 stop=1"
// (optionally prefixed with "COMn:").
#pragma once
#include "comm/device_layer.h"

namespace pellix {

// 0, or -1 when the text is not a valid mode.
int ParseLineMode(const char* text, LineSettings& image);

}  // namespace pellix
