// The escape-sequence parser. Sequences follow ECMA-48 / ANSI X3.64 (CSI with
// up to five numeric parameters), the DEC VT100 and VT52 manuals for their own
// escapes, and the DOS ANSI.SYS conventions used by bulletin boards.
#include "terminal/emulator.h"

#include <cstring>

namespace pellix {
namespace {

using namespace emucmd;

bool IsAnsiLike(uint16_t t) { return t == etANSI || t == etANSIBBS; }

void StateGround(TEmulatorState& s, uint8_t ch, TEmuCommand& cmd);

void ResetSequence(TEmulatorState& s) {
    s.ParamCount = 1;
    std::memset(s.ParamLen, 0, sizeof s.ParamLen);
    s.State = TEmuState::Ground;
    s.SeqLen = 0;
}

// A rejected sequence leaves nothing on the screen: the rest of it, up to its
// final byte (ECMA-48 5.4), is swallowed too.
void Reject(TEmulatorState& s, TEmuCommand& cmd) {
    cmd.Cmd = kRejected;
    const int n = s.SeqLen < kEmuRejectCopy ? s.SeqLen : kEmuRejectCopy;
    cmd.Other[0] = static_cast<uint8_t>(n);
    std::memcpy(cmd.Other + 1, s.Seq, n);
    ResetSequence(s);
    s.State = TEmuState::Discard;
}

void StateDiscard(TEmulatorState& s, uint8_t ch, TEmuCommand& cmd) {
    if (ch >= 0x20 && ch <= 0x3F) return;  // parameter and intermediate bytes
    ResetSequence(s);
    if (ch >= 0x40 && ch <= 0x7E) return;  // the final byte
    StateGround(s, ch, cmd);               // a control or other byte ends it and counts as itself
}

// Empty or unreadable strings give 1; then J/K/m (and VT100's c) default their
// first parameter as the final byte requires.
void ConvertParams(TEmulatorState& s, uint8_t final) {
    for (int i = 0; i < kEmuMaxParams; ++i) {
        if (s.ParamLen[i] == 0) {
            s.Params[i] = 1;
            continue;
        }
        int32_t v = 0;
        for (int k = 0; k < s.ParamLen[i]; ++k) v = v * 10 + (s.ParamStr[i][k] - '0');
        s.Params[i] = v;
    }
    if (s.ParamLen[0] == 0) {
        if (final == 'J' || final == 'K')
            s.Params[0] = (IsAnsiLike(s.EmuType) || s.EmuType == etVT100) ? 0 : 2;
        else if (final == 'm')
            s.Params[0] = 0;
        else if (final == 'c' && s.EmuType == etVT100)
            s.Params[0] = 0;  // DA: a bare ESC [ c asks for identification
    }
}

void ApplyAttributes(TEmulatorState& s, TEmuCommand& cmd) {
    if (s.EmuType == etVT100) s.Attr = 0;
    for (int i = 0; i < s.ParamCount && i < kEmuMaxParams; ++i) {
        const int32_t p = s.Params[i];
        if (p > 49) continue;
        switch (p) {
            case 0: cmd.FColor = 7; cmd.BColor = 0; s.Attr = 0; cmd.ExtAttr = 0; break;
            case 1: s.Attr |= kAttrBold; break;
            case 4: s.Attr |= kAttrUnderline; break;
            case 5: s.Attr |= kAttrBlink; break;
            case 7: s.Attr |= kAttrReverse; break;
            case 8: s.Attr |= kAttrInvisible; break;
            case 22: s.Attr &= ~kAttrBold; break;
            case 24: s.Attr &= ~kAttrUnderline; break;
            case 25: s.Attr &= ~kAttrBlink; break;
            case 27: s.Attr &= ~kAttrReverse; break;
            case 28: s.Attr &= ~kAttrInvisible; break;
            case 39: cmd.FColor = 7; break;
            case 49: cmd.BColor = 0; break;
            default:
                if (p >= 30 && p <= 37) cmd.FColor = static_cast<uint8_t>(p - 30);
                else if (p >= 40 && p <= 47) cmd.BColor = static_cast<uint8_t>(p - 40);
                break;
        }
    }
    // Bold brightens the foreground; clearing bold later leaves it bright.
    if ((s.Attr & kAttrBold) && cmd.FColor < 8) cmd.FColor += 8;
    cmd.ExtAttr = s.Attr;
}

void EscapeAnsi(uint8_t ch, TEmuCommand& cmd) {
    switch (ch) {
        case 'D': cmd.Cmd = kDown; cmd.Y = 1; break;
        case 'E': cmd.Cmd = kNextLine; break;
        case 'F': cmd.Cmd = 102; break;
        case 'G': cmd.Cmd = 56; break;
        case 'H': cmd.Cmd = kSetTabHere; break;
        case 'I': cmd.Cmd = kInsertToTab; break;
        case 'J': cmd.Cmd = kSetVTabHere; break;
        case 'K': cmd.Cmd = 79; break;
        case 'L': cmd.Cmd = 80; break;
        case 'M': cmd.Cmd = 88; break;
        case 'N': cmd.Cmd = 100; break;
        case 'O': cmd.Cmd = 101; break;
        case 'P': cmd.Cmd = 44; break;
        case 'Q': cmd.Cmd = 83; break;
        case 'R': cmd.Cmd = 84; break;
        case 'S': cmd.Cmd = 104; break;
        case 'T': cmd.Cmd = 32; break;
        case 'U': cmd.Cmd = 75; break;
        case 'V': cmd.Cmd = 95; break;
        case 'W': cmd.Cmd = 54; break;
        case '\\': cmd.Cmd = 103; break;
        case '^': cmd.Cmd = 81; break;
        case 'a': cmd.Cmd = 68; break;
        case 'b': cmd.Cmd = 53; break;
        case 'c': cmd.Cmd = 89; break;
        default: break;
    }
}

void EscapeVT100(uint8_t ch, TEmuCommand& cmd) {
    switch (ch) {
        case '7': cmd.Cmd = kSaveCursor; break;
        case '8': cmd.Cmd = kRestoreCursor; break;
        case '=': case '>': cmd.Cmd = kNone; break;
        case 'D': cmd.Cmd = kDown; cmd.Y = 1; break;
        case 'E': cmd.Cmd = kNextLine; break;
        case 'H': cmd.Cmd = kSetTabHere; break;
        case 'M': cmd.Cmd = 88; break;
        case 'Z': cmd.Cmd = kIdentify; cmd.X = 0; cmd.Y = 1; break;
        case 'c': cmd.Cmd = 89; break;
        default: break;
    }
}

// VT52 (DEC VT52 manual). ESC J and ESC K erase from the cursor to the end of the
// screen / line, as the manual has it.
void EscapeVT52(uint8_t ch, TEmuCommand& cmd) {
    switch (ch) {
        case 'A': cmd.Cmd = kUp; cmd.Y = 1; break;
        case 'B': cmd.Cmd = kDown; cmd.Y = 1; break;
        case 'C': cmd.Cmd = kRight; cmd.X = 1; break;
        case 'D': cmd.Cmd = kLeft; cmd.X = 1; break;
        case 'H': cmd.Cmd = kGotoXY; cmd.X = 1; cmd.Y = 1; break;
        case 'J': cmd.Cmd = kEraseDisplay; cmd.X = 0; cmd.Y = 0; break;
        case 'K': cmd.Cmd = kEraseLine; cmd.X = 0; cmd.Y = 0; break;
        case 'Z': cmd.Cmd = kIdentify; cmd.X = 0; cmd.Y = 0; break;
        case 'c': cmd.Cmd = 89; break;
        default: break;  // F, G, I, <, =, > and the rest: shown as the character
    }
}

void FinalAnsi(TEmulatorState& s, uint8_t f, TEmuCommand& cmd) {
    const uint8_t p1 = static_cast<uint8_t>(s.Params[0]);
    const uint8_t p2 = static_cast<uint8_t>(s.Params[1]);
    auto setX = [&](uint8_t c) { cmd.Cmd = c; cmd.X = p1; };
    auto setY = [&](uint8_t c) { cmd.Cmd = c; cmd.Y = p1; };
    switch (f) {
        case '@': setX(kInsertChars); break;
        case 'A': setY(kUp); break;
        case 'B': case 'e': setY(kDown); break;
        case 'C': case 'a': setX(kRight); break;
        case 'D': setX(kLeft); break;
        case 'E': setY(kNextLineDown); break;
        case 'F': setY(kPrevLineUp); break;
        case 'G': case '`': setX(kColumn); break;
        case 'H': case 'f': cmd.Cmd = kGotoXY; cmd.X = p2; cmd.Y = p1; break;
        case 'I': setX(kForwardTab); break;
        case 'J': cmd.Cmd = kEraseDisplay; cmd.X = p1; cmd.Y = 0; break;
        case 'K': cmd.Cmd = kEraseLine; cmd.X = p1; cmd.Y = 1; break;
        case 'L': setY(kInsertLines); break;
        case 'M': setY(kDeleteLines); break;
        case 'N': setX(51); break;
        case 'O': setX(47); break;
        case 'P': setX(kDeleteChars); break;
        case 'Q': setX(93); break;
        case 'R': cmd.Cmd = kCursorReport; cmd.X = p2; cmd.Y = p1; break;
        case 'S': setY(105); break;
        case 'T': setY(92); break;
        case 'U': setY(77); break;
        case 'V': setY(82); break;
        case 'W': setX(kTabControl); break;
        case 'X': setX(kEraseChars); break;
        case 'Y': setY(kVTabDown); break;
        case 'Z': setX(kBackTab); break;
        case 'b': setX(87); break;
        case 'c':
            // ESC [ 0 c asks for identification; we answer as a VT100 (ESC [ ? 1 ; 0 c).
            setX(kIdentify);
            if (p1 == 0) cmd.Y = 1;
            break;
        case 'd': setY(kRow); break;
        case 'g': setX(kClearTabs); break;
        case 'h': setX(13); break;
        case 'i': setX(74); break;
        case 'l': setX(90); break;
        case 'm': cmd.Cmd = kSetAttr; ApplyAttributes(s, cmd); break;
        case 'n': setX(kDeviceStatus); break;
        case 'o': setX(42); break;
        case 's': cmd.Cmd = kSaveCursor; break;
        case 'u': cmd.Cmd = kRestoreCursor; break;
        default: break;  // unknown final: displayed
    }
}

void FinalVT100(TEmulatorState& s, uint8_t f, TEmuCommand& cmd) {
    const uint8_t p1 = static_cast<uint8_t>(s.Params[0]);
    const uint8_t p2 = static_cast<uint8_t>(s.Params[1]);
    switch (f) {
        case 'A': cmd.Cmd = kUp; cmd.Y = p1; break;
        case 'B': cmd.Cmd = kDown; cmd.Y = p1; break;
        case 'C': cmd.Cmd = kRight; cmd.X = p1; break;
        case 'D': cmd.Cmd = kLeft; cmd.X = p1; break;
        case 'H': case 'f': cmd.Cmd = kGotoXY; cmd.X = p2; cmd.Y = p1; break;
        case 'J': cmd.Cmd = kEraseDisplay; cmd.X = p1; cmd.Y = 1; break;
        case 'K': cmd.Cmd = kEraseLine; cmd.X = p1; cmd.Y = 0; break;
        case 'L': cmd.Cmd = kInsertLines; cmd.Y = p1; break;
        case 'M': cmd.Cmd = kDeleteLines; cmd.Y = p1; break;
        case 'R': cmd.Cmd = kCursorReport; cmd.X = p2; cmd.Y = p1; break;
        case 'c':
            if (s.Params[0] == 0) { cmd.Cmd = kIdentify; cmd.X = 0; cmd.Y = 1; }
            break;
        case 'h': case 'l': {
            cmd.X = f == 'h' ? 1 : 0;
            switch (s.Params[0]) {
                case 2: cmd.Cmd = 71; break;
                case 3: cmd.Cmd = 38; break;
                case 4: cmd.Cmd = 69; break;
                case 20: cmd.Cmd = 72; break;
                default: break;
            }
            break;
        }
        case 'i': cmd.Cmd = 74; cmd.X = p1; break;
        case 'm': cmd.Cmd = kSetAttr; ApplyAttributes(s, cmd); break;
        case 'n': cmd.Cmd = kDeviceStatus; cmd.X = p1; break;
        case 'r': cmd.Cmd = kScrollRegion; cmd.X = p1; cmd.Y = p2; break;
        default: break;
    }
}

void StateGround(TEmulatorState& s, uint8_t ch, TEmuCommand& cmd) {
    switch (ch) {
        case 9: cmd.Cmd = kTab; break;
        case 12: cmd.Cmd = kClearScreen9; cmd.X = 2; break;
        case 14: case 15: break;
        case 27:
            s.State = TEmuState::Escape;
            s.Seq[0] = 27;
            s.SeqLen = 1;
            return;
        default: cmd.Cmd = kChar; break;
    }
    s.SeqLen = 0;
}

void StateEscape(TEmulatorState& s, uint8_t ch, TEmuCommand& cmd) {
    if (ch == '[' && s.EmuType != etVT52) {
        s.State = TEmuState::Csi;
        return;
    }
    if (s.EmuType == etVT100 && (ch == '(' || ch == ')')) {
        s.State = ch == '(' ? TEmuState::Charset0 : TEmuState::Charset1;
        return;
    }
    cmd.Cmd = kChar;
    if (IsAnsiLike(s.EmuType)) EscapeAnsi(ch, cmd);
    else if (s.EmuType == etVT100) EscapeVT100(ch, cmd);
    else if (s.EmuType == etVT52) EscapeVT52(ch, cmd);
    ResetSequence(s);
}

void StateCsi(TEmulatorState& s, uint8_t ch, TEmuCommand& cmd) {
    if (ch >= '0' && ch <= '9') {
        const int i = s.ParamCount - 1;
        if (s.ParamLen[i] < kEmuMaxParamDigits) s.ParamStr[i][s.ParamLen[i]++] = static_cast<char>(ch);
        s.State = TEmuState::Digits;
        return;
    }
    if (ch == ';') {
        if (s.State == TEmuState::Semicolon || s.ParamCount >= kEmuMaxParams) {
            Reject(s, cmd);
            return;
        }
        s.State = TEmuState::Semicolon;
        ++s.ParamCount;
        return;
    }
    if (ch == '=') return;
    if (ch == '?') {
        if (s.ParamCount >= kEmuMaxParams) {
            Reject(s, cmd);
            return;
        }
        s.State = TEmuState::Private;
        ++s.ParamCount;
        return;
    }
    ConvertParams(s, ch);
    cmd.Ch = ch;
    cmd.Cmd = kChar;
    if (s.EmuType == etVT100) FinalVT100(s, ch, cmd);
    else FinalAnsi(s, ch, cmd);
    ResetSequence(s);
}

// Private modes (ESC [ ? n h / l) change nothing on our screen: the whole
// sequence is swallowed so hosts that set them leave no debris.
void StatePrivate(TEmulatorState& s, uint8_t ch, TEmuCommand& cmd) {
    if (ch >= '0' && ch <= '9') {
        const int i = s.ParamCount - 1;
        if (s.ParamLen[i] < kEmuMaxParamDigits) s.ParamStr[i][s.ParamLen[i]++] = static_cast<char>(ch);
        s.State = TEmuState::PrivateDigits;
        return;
    }
    cmd.Cmd = (ch == 'h' || ch == 'l') ? kNone : kChar;
    ResetSequence(s);
}

void StateCharset(TEmulatorState& s, uint8_t ch, TEmuCommand& cmd) {
    const bool known = ch == '0' || ch == '1' || ch == '2' || ch == 'A' || ch == 'B';
    cmd.Cmd = known ? kNone : kChar;
    ResetSequence(s);
}

}  // namespace

std::unique_ptr<TEmulatorState> CreateEmulatorState(TEmulatorType type) {
    auto s = std::make_unique<TEmulatorState>();
    s->EmuType = type;
    ResetSequence(*s);
    return s;
}

void EmulatorProcess(TEmulatorState& s, uint8_t ch, TEmuCommand& cmd) {
    if (s.EmuType == etNone) {
        cmd.Ch = ch;
        cmd.Cmd = kChar;
        return;
    }
    if (s.FirstChar) {
        s.FirstChar = false;
        cmd.FColor = 7;
        cmd.BColor = 0;
        cmd.ExtAttr = 0;
        s.Attr = 0;
    }
    if (s.SeqLen < kEmuMaxSequence) s.Seq[s.SeqLen++] = ch;
    cmd.Ch = ch;
    cmd.Cmd = kNone;
    cmd.EmuType = static_cast<uint8_t>(s.EmuType);
    switch (s.State) {
        case TEmuState::Ground: StateGround(s, ch, cmd); break;
        case TEmuState::Escape: StateEscape(s, ch, cmd); break;
        case TEmuState::Csi:
        case TEmuState::Digits:
        case TEmuState::Semicolon: StateCsi(s, ch, cmd); break;
        case TEmuState::Private:
        case TEmuState::PrivateDigits: StatePrivate(s, ch, cmd); break;
        case TEmuState::Charset0:
        case TEmuState::Charset1: StateCharset(s, ch, cmd); break;
        case TEmuState::Discard: StateDiscard(s, ch, cmd); break;
    }
}

void TPxEmulator::SetEmulatorType(TEmulatorType type) {
    if (type != etANSI && type != etVT52 && type != etVT100 && type != etANSIBBS) type = etNone;
    type_ = type;
    state_.reset();
    if (type != etNone) state_ = CreateEmulatorState(type);
}

}  // namespace pellix
