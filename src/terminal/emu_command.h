// The emulator's command record: what one received byte asks the screen buffer
// to do. The emulator fills it, the buffer executes it; neither sees the other's
// internals.
#pragma once
#include <cstdint>

namespace pellix {

enum TEmulatorType : uint8_t { etNone = 0, etANSI = 1, etVT52 = 2, etVT100 = 3, etANSIBBS = 4 };

// Attribute bits carried in cells and in the command record.
constexpr uint8_t kAttrBlink = 1;
constexpr uint8_t kAttrReverse = 2;
constexpr uint8_t kAttrBold = 4;
constexpr uint8_t kAttrInvisible = 8;
constexpr uint8_t kAttrUnderline = 16;

constexpr int kEmuOtherSize = 12;

struct TEmuCommand {
    uint8_t Ch = 0;        // the byte just processed
    uint8_t Cmd = 0;       // command code (TEmuCmd); 0 = nothing to do
    uint8_t X = 0;         // first argument, low 8 bits
    uint8_t Y = 0;         // second argument, low 8 bits
    uint8_t FColor = 7;    // foreground colour index 0-15
    uint8_t BColor = 0;    // background colour index 0-15
    uint8_t ExtAttr = 0;   // attribute bits
    uint8_t EmuType = 0;   // the TEmulatorType that produced the command
    uint8_t Other[kEmuOtherSize] = {};  // [0] = length, then the bytes (command 20 text, 255 rejected sequence)
};

// Command codes the buffer acts on; every other code is accepted and ignored.
namespace emucmd {
constexpr uint8_t kNone = 0;
constexpr uint8_t kChar = 1;
constexpr uint8_t kGotoXY = 2;
constexpr uint8_t kUp = 3;
constexpr uint8_t kDown = 4;
constexpr uint8_t kRight = 5;
constexpr uint8_t kLeft = 6;
constexpr uint8_t kClearScreen9 = 9;
constexpr uint8_t kSetAttr = 16;
constexpr uint8_t kSaveCursor = 17;
constexpr uint8_t kRestoreCursor = 18;
constexpr uint8_t kDeviceStatus = 19;
constexpr uint8_t kWriteString = 20;
constexpr uint8_t kTab = 21;
constexpr uint8_t kBackTab = 31;
constexpr uint8_t kColumn = 33;
constexpr uint8_t kForwardTab = 34;
constexpr uint8_t kNextLineDown = 35;
constexpr uint8_t kPrevLineUp = 36;
constexpr uint8_t kCursorReport = 37;
constexpr uint8_t kTabControl = 39;
constexpr uint8_t kVTabDown = 40;
constexpr uint8_t kIdentify = 41;
constexpr uint8_t kDeleteChars = 43;
constexpr uint8_t kDeleteLines = 45;
constexpr uint8_t kEraseChars = 49;
constexpr uint8_t kEraseDisplay = 50;
constexpr uint8_t kEraseLine = 52;
constexpr uint8_t kInsertToTab = 64;
constexpr uint8_t kSetTabHere = 65;
constexpr uint8_t kInsertChars = 66;
constexpr uint8_t kInsertLines = 67;
constexpr uint8_t kNextLine = 76;
constexpr uint8_t kClearTabs = 106;
constexpr uint8_t kRow = 111;
constexpr uint8_t kSetVTabHere = 112;
constexpr uint8_t kScrollRegion = 113;
constexpr uint8_t kRejected = 255;
}  // namespace emucmd

}  // namespace pellix
