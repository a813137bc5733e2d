// Text from outside (a peer, a file) made safe to show on a terminal or in a log.
#pragma once
#include <string>

namespace pellix {

// Control characters (C0, DEL, and C1 both as UTF-8 and as lone bytes) written
// as \xNN, so the text cannot drive the user's terminal; the rest as it is.
std::string ShownText(const std::string& text);

}  // namespace pellix
