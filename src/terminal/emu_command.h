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

// What the emulator asks the buffer to do, one code per received byte. The
// codes are the record's wire values (an application parser may send any of
// them, or others, which the buffer accepts and ignores); each carries the
// ECMA-48 / DEC mnemonic of the sequence that produces it (Mnemonic below).
enum class TEmuCmd : uint8_t {
    None = 0,                  // nothing to do
    Char = 1,                  // display Ch
    GotoXY = 2,                // CUP, HVP: X column, Y row
    CursorUp = 3,              // CUU: Y rows
    CursorDown = 4,            // CUD, VPR, IND: Y rows
    CursorRight = 5,           // CUF, HPR: X columns
    CursorLeft = 6,            // CUB: X columns
    EraseDisplayAlt7 = 7,      // ED, as 50 (application parsers)
    EraseDisplayAlt8 = 8,      // ED, as 50 (application parsers)
    FormFeed = 9,              // FF: ED with X = 2
    EraseLineAlt10 = 10,       // EL, as 52 (application parsers)
    EraseLineAlt11 = 11,       // EL, as 52
    EraseLineAlt12 = 12,       // EL, as 52
    SetModeAnsi = 13,          // SM
    SetAttr = 16,              // SGR: FColor, BColor, ExtAttr
    SaveCursor = 17,           // SCP, DECSC
    RestoreCursor = 18,        // RCP, DECRC
    DeviceStatus = 19,         // DSR: X = 6 asks for the cursor position
    WriteString = 20,          // Other as a length-prefixed string
    Tab = 21,                  // HT
    BackTab = 31,              // CBT: X stops
    CancelChar = 32,           // CCH
    Column = 33,               // CHA, HPA: X
    ForwardTab = 34,           // CHT: X stops
    NextLineDown = 35,         // CNL: Y rows
    PrevLineUp = 36,           // CPL: Y rows
    CursorReport = 37,         // CPR from the remote side: X column, Y row
    ControlRepresentation = 38,  // CRM (set/reset mode 3)
    TabControl = 39,           // CTC: X selects
    VTabDown = 40,             // CVT: Y stops
    Identify = 41,             // DA, DECID: X = 0, Y picks the answer
    DefineArea = 42,           // DAQ
    DeleteChars = 43,          // DCH: X
    DeviceControl = 44,        // DCS
    DeleteLines = 45,          // DL: Y
    EraseArea = 47,            // EA
    EraseChars = 49,           // ECH: X
    EraseDisplay = 50,         // ED: X selects, Y = 1 lets reverse colour the erased cells
    EraseField = 51,           // EF
    EraseLine = 52,            // EL: as ED
    EnableManualInput = 53,    // EMI
    EndProtectedArea = 54,     // EPA
    EndSelectedArea = 56,      // ESA
    InsertToTab = 64,          // HTJ
    SetTabHere = 65,           // HTS
    InsertChars = 66,          // ICH: X
    InsertLines = 67,          // IL: Y
    Interrupt = 68,            // INT
    InsertMode = 69,           // IRM (set/reset mode 4)
    KeyboardAction = 71,       // KAM (set/reset mode 2)
    LineFeedMode = 72,         // LNM (set/reset mode 20)
    MediaCopy = 74,            // MC
    MessageWaiting = 75,       // MW
    NextLine = 76,             // NEL
    NextPage = 77,             // NP
    PartialLineDown = 79,      // PLD
    PartialLineUp = 80,        // PLU
    PrivacyMessage = 81,       // PM
    PrecedingPage = 82,        // PP
    PrivateUse1 = 83,          // PU1
    PrivateUse2 = 84,          // PU2
    Repeat = 87,               // REP
    ReverseIndex = 88,         // RI
    Reset = 89,                // RIS
    ResetModeAnsi = 90,        // RM
    ScrollDown = 92,           // SD
    SelectEditingExtent = 93,  // SEE
    StartProtectedArea = 95,   // SPA
    SingleShift2 = 100,        // SS2
    SingleShift3 = 101,        // SS3
    StartSelectedArea = 102,   // SSA
    StringTerminator = 103,    // ST
    SetTransmitState = 104,    // STS
    ScrollUp = 105,            // SU
    ClearTabs = 106,           // TBC: X selects
    Row = 111,                 // VPA: Y
    SetVTabHere = 112,         // VTS
    ScrollRegion = 113,        // DECSTBM: X top, Y bottom
    PrivateMode = 114,         // DECSET / DECRST: X = 1 set, 0 reset; the modes in Other
    Rejected = 255,            // a malformed sequence, its start in Other
};

// "CUP", "ED", ... for a known code, "?" for any other.
const char* Mnemonic(TEmuCmd cmd);

struct TEmuCommand {
    uint8_t Ch = 0;        // the byte just processed
    TEmuCmd Cmd = TEmuCmd::None;
    uint16_t X = 0;        // first argument (parameters above 65535 are held there)
    uint16_t Y = 0;        // second argument
    uint8_t FColor = 7;    // foreground colour index 0-15
    uint8_t BColor = 0;    // background colour index 0-15
    uint8_t ExtAttr = 0;   // attribute bits
    uint8_t EmuType = 0;   // the TEmulatorType that produced the command
    // [0] = length, then the bytes (WriteString text, Rejected sequence), or
    // for PrivateMode the count, then the modes as 16-bit little-endian values.
    uint8_t Other[kEmuOtherSize] = {};
};

}  // namespace pellix
