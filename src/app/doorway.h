// Doorway mode: special keys go to the remote side as NUL followed by the PC
// keyboard's scan code, as BBS door programs expect.
#pragma once
#include <cstdint>

namespace pellix {

// The scan code a key-down sends in doorway mode, 0 when it sends none. The
// function, page and editing keys send theirs whatever modifiers are held; Alt
// with a letter or digit needs Alt alone.
uint8_t DoorwayKeyDownCode(uint16_t virtualKey, bool shift, bool ctrl, bool alt);
// The arrows send their codes when released.
uint8_t DoorwayKeyUpCode(uint16_t virtualKey);

}  // namespace pellix
