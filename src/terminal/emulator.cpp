// The escape-sequence parser. Sequences follow ECMA-48 / ANSI X3.64 (CSI with
// up to five numeric parameters), the DEC VT100 and VT52 manuals for their own
// escapes, and the DOS ANSI.SYS conventions used by bulletin boards.
#include "terminal/emulator.h"

#include <cstring>

namespace pellix {
namespace {

using C = TEmuCmd;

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
    cmd.Cmd = C::Rejected;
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
// first parameter as the final byte requires. Runs at the end of every
// sequence: kept inline in both callers.
[[gnu::always_inline]] inline void ConvertParams(TEmulatorState& s, uint8_t final) {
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

// ANSI accumulates on the attributes of the record, which a restored cursor
// may have put back.
void ApplyAttributes(TEmulatorState& s, TEmuCommand& cmd) {
    s.Attr = s.EmuType == etVT100 ? 0 : cmd.ExtAttr;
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

// ANSI-BBS also takes the DEC save / restore (ESC 7, ESC 8) that BBS software
// sends to a terminal that answers as a VT100.
void EscapeAnsi(uint8_t ch, TEmuCommand& cmd, bool bbs) {
    switch (ch) {
        case '7': if (bbs) cmd.Cmd = C::SaveCursor; break;
        case '8': if (bbs) cmd.Cmd = C::RestoreCursor; break;
        case 'D': cmd.Cmd = C::Char; cmd.Ch = '\n'; break;   // index: a line feed, scrolling at the bottom
        case 'E': cmd.Cmd = C::NextLine; break;
        case 'F': cmd.Cmd = C::StartSelectedArea; break;
        case 'G': cmd.Cmd = C::EndSelectedArea; break;
        case 'H': cmd.Cmd = C::SetTabHere; break;
        case 'I': cmd.Cmd = C::InsertToTab; break;
        case 'J': cmd.Cmd = C::SetVTabHere; break;
        case 'K': cmd.Cmd = C::PartialLineDown; break;
        case 'L': cmd.Cmd = C::PartialLineUp; break;
        case 'M': cmd.Cmd = C::ReverseIndex; break;
        case 'N': cmd.Cmd = C::SingleShift2; break;
        case 'O': cmd.Cmd = C::SingleShift3; break;
        case 'P': cmd.Cmd = C::DeviceControl; break;
        case 'Q': cmd.Cmd = C::PrivateUse1; break;
        case 'R': cmd.Cmd = C::PrivateUse2; break;
        case 'S': cmd.Cmd = C::SetTransmitState; break;
        case 'T': cmd.Cmd = C::CancelChar; break;
        case 'U': cmd.Cmd = C::MessageWaiting; break;
        case 'V': cmd.Cmd = C::StartProtectedArea; break;
        case 'W': cmd.Cmd = C::EndProtectedArea; break;
        case '\\': cmd.Cmd = C::StringTerminator; break;
        case '^': cmd.Cmd = C::PrivacyMessage; break;
        case 'a': cmd.Cmd = C::Interrupt; break;
        case 'b': cmd.Cmd = C::EnableManualInput; break;
        case 'c': cmd.Cmd = C::Reset; break;
        default: break;
    }
}

void EscapeVT100(uint8_t ch, TEmuCommand& cmd) {
    switch (ch) {
        case '7': cmd.Cmd = C::SaveCursor; break;
        case '8': cmd.Cmd = C::RestoreCursor; break;
        case '=': case '>': cmd.Cmd = C::None; break;
        case 'D': cmd.Cmd = C::Char; cmd.Ch = '\n'; break;   // index: a line feed, scrolling at the bottom
        case 'E': cmd.Cmd = C::NextLine; break;
        case 'H': cmd.Cmd = C::SetTabHere; break;
        case 'M': cmd.Cmd = C::ReverseIndex; break;
        case 'Z': cmd.Cmd = C::Identify; cmd.X = 0; cmd.Y = 1; break;
        case 'c': cmd.Cmd = C::Reset; break;
        default: break;
    }
}

// VT52 (DEC VT52 manual). ESC J and ESC K erase from the cursor to the end of the
// screen / line, as the manual has it.
void EscapeVT52(uint8_t ch, TEmuCommand& cmd) {
    switch (ch) {
        case 'A': cmd.Cmd = C::CursorUp; cmd.Y = 1; break;
        case 'B': cmd.Cmd = C::CursorDown; cmd.Y = 1; break;
        case 'C': cmd.Cmd = C::CursorRight; cmd.X = 1; break;
        case 'D': cmd.Cmd = C::CursorLeft; cmd.X = 1; break;
        case 'H': cmd.Cmd = C::GotoXY; cmd.X = 1; cmd.Y = 1; break;
        case 'J': cmd.Cmd = C::EraseDisplay; cmd.X = 0; cmd.Y = 0; break;
        case 'K': cmd.Cmd = C::EraseLine; cmd.X = 0; cmd.Y = 0; break;
        case 'Z': cmd.Cmd = C::Identify; cmd.X = 0; cmd.Y = 0; break;
        case 'c': cmd.Cmd = C::Reset; break;
        default: break;  // F, G, I, <, =, > and the rest: shown as the character
    }
}

// Parameters go whole into the record (up to what it holds); the buffer clamps
// them to the page.
uint16_t Arg(int32_t p) { return static_cast<uint16_t>(p > 0xFFFF ? 0xFFFF : p); }

void FinalAnsi(TEmulatorState& s, uint8_t f, TEmuCommand& cmd) {
    const uint16_t p1 = Arg(s.Params[0]);
    const uint16_t p2 = Arg(s.Params[1]);
    auto setX = [&](TEmuCmd c) { cmd.Cmd = c; cmd.X = p1; };
    auto setY = [&](TEmuCmd c) { cmd.Cmd = c; cmd.Y = p1; };
    switch (f) {
        case '@': setX(C::InsertChars); break;
        case 'A': setY(C::CursorUp); break;
        case 'B': case 'e': setY(C::CursorDown); break;
        case 'C': case 'a': setX(C::CursorRight); break;
        case 'D': setX(C::CursorLeft); break;
        case 'E': setY(C::NextLineDown); break;
        case 'F': setY(C::PrevLineUp); break;
        case 'G': case '`': setX(C::Column); break;
        case 'H': case 'f': cmd.Cmd = C::GotoXY; cmd.X = p2; cmd.Y = p1; break;
        case 'I': setX(C::ForwardTab); break;
        case 'J': cmd.Cmd = C::EraseDisplay; cmd.X = p1; cmd.Y = 0; break;
        case 'K': cmd.Cmd = C::EraseLine; cmd.X = p1; cmd.Y = 1; break;
        case 'L': setY(C::InsertLines); break;
        case 'M': setY(C::DeleteLines); break;
        case 'N': setX(C::EraseField); break;
        case 'O': setX(C::EraseArea); break;
        case 'P': setX(C::DeleteChars); break;
        case 'Q': setX(C::SelectEditingExtent); break;
        case 'R': cmd.Cmd = C::CursorReport; cmd.X = p2; cmd.Y = p1; break;
        case 'S': setY(C::ScrollUp); break;
        case 'T': setY(C::ScrollDown); break;
        case 'U': setY(C::NextPage); break;
        case 'V': setY(C::PrecedingPage); break;
        case 'W': setX(C::TabControl); break;
        case 'X': setX(C::EraseChars); break;
        case 'Y': setY(C::VTabDown); break;
        case 'Z': setX(C::BackTab); break;
        case 'b': setX(C::Repeat); break;
        case 'c':
            // ESC [ 0 c asks for identification; we answer as a VT100 (ESC [ ? 1 ; 0 c).
            setX(C::Identify);
            if (p1 == 0) cmd.Y = 1;
            break;
        case 'd': setY(C::Row); break;
        case 'g': setX(C::ClearTabs); break;
        case 'h': setX(C::SetModeAnsi); break;
        case 'i': setX(C::MediaCopy); break;
        case 'l': setX(C::ResetModeAnsi); break;
        case 'm': cmd.Cmd = C::SetAttr; ApplyAttributes(s, cmd); break;
        case 'n': setX(C::DeviceStatus); break;
        case 'o': setX(C::DefineArea); break;
        case 's': cmd.Cmd = C::SaveCursor; break;
        case 'u': cmd.Cmd = C::RestoreCursor; break;
        default: break;  // unknown final: displayed
    }
}

void FinalVT100(TEmulatorState& s, uint8_t f, TEmuCommand& cmd) {
    const uint16_t p1 = Arg(s.Params[0]);
    const uint16_t p2 = Arg(s.Params[1]);
    switch (f) {
        case 'A': cmd.Cmd = C::CursorUp; cmd.Y = p1; break;
        case 'B': cmd.Cmd = C::CursorDown; cmd.Y = p1; break;
        case 'C': cmd.Cmd = C::CursorRight; cmd.X = p1; break;
        case 'D': cmd.Cmd = C::CursorLeft; cmd.X = p1; break;
        case 'H': case 'f': cmd.Cmd = C::GotoXY; cmd.X = p2; cmd.Y = p1; break;
        case 'J': cmd.Cmd = C::EraseDisplay; cmd.X = p1; cmd.Y = 1; break;
        case 'K': cmd.Cmd = C::EraseLine; cmd.X = p1; cmd.Y = 0; break;
        case 'L': cmd.Cmd = C::InsertLines; cmd.Y = p1; break;
        case 'M': cmd.Cmd = C::DeleteLines; cmd.Y = p1; break;
        case 'R': cmd.Cmd = C::CursorReport; cmd.X = p2; cmd.Y = p1; break;
        case 'c':
            if (s.Params[0] == 0) { cmd.Cmd = C::Identify; cmd.X = 0; cmd.Y = 1; }
            break;
        case 'h': case 'l': {
            cmd.X = f == 'h' ? 1 : 0;
            switch (s.Params[0]) {
                case 2: cmd.Cmd = C::KeyboardAction; break;
                case 3: cmd.Cmd = C::ControlRepresentation; break;
                case 4: cmd.Cmd = C::InsertMode; break;
                case 20: cmd.Cmd = C::LineFeedMode; break;
                default: break;
            }
            break;
        }
        case 'i': cmd.Cmd = C::MediaCopy; cmd.X = p1; break;
        case 'm': cmd.Cmd = C::SetAttr; ApplyAttributes(s, cmd); break;
        case 'n': cmd.Cmd = C::DeviceStatus; cmd.X = p1; break;
        case 'r': cmd.Cmd = C::ScrollRegion; cmd.X = p1; cmd.Y = p2; break;
        default: break;
    }
}

void StateGround(TEmulatorState& s, uint8_t ch, TEmuCommand& cmd) {
    switch (ch) {
        case 9: cmd.Cmd = C::Tab; break;
        case 12: cmd.Cmd = C::FormFeed; cmd.X = 2; break;
        case 14: case 15: break;
        case 27:
            s.State = TEmuState::Escape;
            s.Seq[0] = 27;
            s.SeqLen = 1;
            return;
        default: cmd.Cmd = C::Char; break;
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
    cmd.Cmd = C::Char;
    if (IsAnsiLike(s.EmuType)) EscapeAnsi(ch, cmd, s.EmuType == etANSIBBS);
    else if (s.EmuType == etVT100) EscapeVT100(ch, cmd);
    else if (s.EmuType == etVT52) EscapeVT52(ch, cmd);
    ResetSequence(s);
}

// A digit of the current parameter (a sixth one is dropped).
void ParamDigit(TEmulatorState& s, uint8_t ch, TEmuState next) {
    const int i = s.ParamCount - 1;
    if (s.ParamLen[i] < kEmuMaxParamDigits) s.ParamStr[i][s.ParamLen[i]++] = static_cast<char>(ch);
    s.State = next;
}

// A semicolon, with or without the '?': an empty parameter (two semicolons in
// a row) or a sixth one rejects the sequence.
void ParamSeparator(TEmulatorState& s, TEmuCommand& cmd, TEmuState separator) {
    if (s.State == separator || s.ParamCount >= kEmuMaxParams) {
        Reject(s, cmd);
        return;
    }
    s.State = separator;
    ++s.ParamCount;
}

void StateCsi(TEmulatorState& s, uint8_t ch, TEmuCommand& cmd) {
    if (ch >= '0' && ch <= '9') return ParamDigit(s, ch, TEmuState::Digits);
    if (ch == ';') return ParamSeparator(s, cmd, TEmuState::Semicolon);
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
    cmd.Cmd = C::Char;
    if (s.EmuType == etVT100) FinalVT100(s, ch, cmd);
    else FinalAnsi(s, ch, cmd);
    ResetSequence(s);
}

// Private modes (ESC [ ? n ; ... h / l): the whole sequence is swallowed so
// hosts that set them leave no debris; the modes go to the buffer, which
// honours the ones it has (cursor visibility) and ignores the rest.
void StatePrivate(TEmulatorState& s, uint8_t ch, TEmuCommand& cmd) {
    if (ch >= '0' && ch <= '9') return ParamDigit(s, ch, TEmuState::PrivateDigits);
    if (ch == ';') return ParamSeparator(s, cmd, TEmuState::Private);
    if (ch != 'h' && ch != 'l') {
        cmd.Cmd = C::Char;
        ResetSequence(s);
        return;
    }
    ConvertParams(s, ch);
    cmd.Cmd = C::PrivateMode;
    cmd.X = ch == 'h' ? 1 : 0;
    int n = 0;
    for (int i = 0; i < s.ParamCount && i < kEmuMaxParams; ++i) {
        if (s.ParamLen[i] == 0) continue;  // the empty place before the '?'
        const uint16_t mode = Arg(s.Params[i]);
        cmd.Other[1 + 2 * n] = static_cast<uint8_t>(mode);
        cmd.Other[2 + 2 * n] = static_cast<uint8_t>(mode >> 8);
        ++n;
    }
    cmd.Other[0] = static_cast<uint8_t>(n);
    ResetSequence(s);
}

void StateCharset(TEmulatorState& s, uint8_t ch, TEmuCommand& cmd) {
    const bool known = ch == '0' || ch == '1' || ch == '2' || ch == 'A' || ch == 'B';
    cmd.Cmd = known ? C::None : C::Char;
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
        cmd.Cmd = C::Char;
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
    cmd.Cmd = C::None;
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
