// The Hayes command line of the virtual modem: collecting "AT..." lines from
// the DTE byte by byte, and splitting a line's body into commands.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace pellix {

// Longest command line body kept; a longer line is answered with ERROR.
constexpr size_t kMaxAtLine = 255;

struct AtCommand {
    char Prefix = 0;     // 0 basic, '&' ampersand, 'S' register
    char Letter = 0;     // upper case; 'D' carries Dial, 'S' carries Register
    int Number = -1;     // the command's number, -1 when none was given
    bool Query = false;  // Sn?
    bool Assign = false; // Sn=v (Number holds v)
    int Register = -1;   // Sn
    std::string Dial;    // D: what follows, modifiers T/P stripped
};

// Splits the body (what follows "AT") into commands. False on a syntax error
// (unknown prefix, bad register form, a number out of range).
bool ParseAtBody(const std::string& body, std::vector<AtCommand>& out);

// Collects command lines from DTE bytes: skips everything until "AT" (any
// case), edits with backspace, ends at the carriage-return character.
class AtLineCollector {
public:
    enum class Result { None, Line, Repeat, Overflow };
    // One byte; Line when a line ended (Body() holds it), Repeat for "A/",
    // Overflow for a line that grew past kMaxAtLine (it was dropped).
    Result Feed(uint8_t c, uint8_t cr, uint8_t bs);
    const std::string& Body() const { return body_; }
    void Reset();

private:
    enum class State { Idle, GotA, Body, Overflowed };
    State state_ = State::Idle;
    std::string body_;
};

}  // namespace pellix
