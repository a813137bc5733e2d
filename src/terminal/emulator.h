// The ANSI / ANSI-BBS / VT100 / VT52 parser: a byte-at-a-time state machine
// that fills one TEmuCommand per received byte. It never touches the screen.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>

#include "terminal/emu_command.h"

namespace pellix {

constexpr int kEmuMaxSequence = 20;    // bytes of a sequence kept for a rejection record
constexpr int kEmuMaxParams = 5;
constexpr int kEmuMaxParamDigits = 5;  // a sixth digit is dropped
constexpr int kEmuRejectCopy = 11;     // bytes of a rejected sequence copied into Other

enum class TEmuState : uint8_t {
    Ground = 0,
    Escape = 1,      // after ESC
    Semicolon = 3,   // inside ESC [ after a ';'
    Digits = 4,      // inside ESC [ in a number
    Csi = 6,         // just after ESC [
    Charset0 = 7,    // after ESC (
    Charset1 = 8,    // after ESC )
    Private = 10,    // after ESC [ ?
    PrivateDigits = 11,
    Discard = 12,    // the rest of a rejected sequence, up to its final byte
};

struct TEmulatorState {
    uint16_t EmuType = etANSI;
    bool FirstChar = true;
    uint8_t Attr = 0;
    uint8_t Seq[kEmuMaxSequence] = {};
    uint8_t SeqLen = 0;
    uint8_t ParamCount = 1;
    char ParamStr[kEmuMaxParams][kEmuMaxParamDigits] = {};
    uint8_t ParamLen[kEmuMaxParams] = {};
    int32_t Params[kEmuMaxParams] = {};
    TEmuState State = TEmuState::Ground;
};

std::unique_ptr<TEmulatorState> CreateEmulatorState(TEmulatorType type);
// The built-in parser: fills `cmd` for `ch`.
void EmulatorProcess(TEmulatorState& state, uint8_t ch, TEmuCommand& cmd);

// The emulator component: selects the emulation and lets the application replace
// the built-in parser with its own (OnProcessChar).
class TPxEmulator {
public:
    using ProcessCharEvent = std::function<void(TPxEmulator& sender, uint8_t ch, TEmuCommand& cmd)>;

    explicit TPxEmulator(TEmulatorType type = etANSI) { SetEmulatorType(type); }

    TEmulatorType EmulatorType() const { return type_; }
    // Changing the type discards any sequence in progress; etNone drops the parser.
    void SetEmulatorType(TEmulatorType type);

    ProcessCharEvent OnProcessChar;

    // What the terminal calls for every received byte.
    void Process(uint8_t ch, TEmuCommand& cmd) {
        if (OnProcessChar) {
            OnProcessChar(*this, ch, cmd);
        } else if (state_) {
            EmulatorProcess(*state_, ch, cmd);
        } else {
            cmd.Ch = ch;
            cmd.Cmd = TEmuCmd::Char;
        }
    }

    // The common case without the full parser: a text byte in ground state.
    // Fills `cmd` exactly as Process would and returns true, else does nothing.
    bool ProcessText(uint8_t ch, TEmuCommand& cmd) {
        TEmulatorState* s = state_.get();
        if (OnProcessChar || !s || s->FirstChar || s->State != TEmuState::Ground) return false;
        if (ch < 0x20 ? (ch == 0 || ch == 9 || ch == 12 || ch == 14 || ch == 15 || ch == 27) : false) return false;
        cmd.Ch = ch;
        cmd.Cmd = TEmuCmd::Char;
        cmd.EmuType = static_cast<uint8_t>(s->EmuType);
        return true;
    }

    const TEmulatorState* State() const { return state_.get(); }

private:
    TEmulatorType type_ = etNone;
    std::unique_ptr<TEmulatorState> state_;
};

}  // namespace pellix
