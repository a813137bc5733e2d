// Hayes command-line collection and parsing for the virtual modem.
#include "modem/at_command.h"

#include <cctype>

namespace pellix {

namespace {

constexpr int kMaxAtNumber = 255;
constexpr int kMaxRegister = 255;

char Upper(char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); }
bool Digit(char c) { return c >= '0' && c <= '9'; }

// Reads digits at `i`; -1 when there are none; false when out of range.
bool Number(const std::string& s, size_t& i, int& value) {
    // The value stays -1 when there are no digits, so callers can tell "absent" from 0. The check
    // at each digit stops before overflow: "256" fails on its third digit.
    value = -1;
    while (i < s.size() && Digit(s[i])) {
        value = (value < 0 ? 0 : value) * 10 + (s[i] - '0');
        if (value > kMaxAtNumber) return false;
        ++i;
    }
    return true;
}

std::string DialString(const std::string& s, size_t i) {
    while (i < s.size() && s[i] == ' ') ++i;
    // Skips spaces and one optional T or P in either case, then trims spaces at both ends. For
    // example, "DT 555 1234 " yields "555 1234".
    if (i < s.size() && (Upper(s[i]) == 'T' || Upper(s[i]) == 'P')) ++i;
    std::string d = s.substr(i);
    const size_t a = d.find_first_not_of(' ');
    const size_t b = d.find_last_not_of(' ');
    return a == std::string::npos ? std::string() : d.substr(a, b - a + 1);
}

}  // namespace

// Parses the text after "AT", skipping spaces between commands. On a malformed command it returns
// false, leaving out holding the commands parsed before it. A plain command is a letter with an
// optional number, and Number is -1 when the number is absent: "E0V1" gives E 0 and V 1.
bool ParseAtBody(const std::string& body, std::vector<AtCommand>& out) {
    out.clear();
    size_t i = 0;
    while (i < body.size()) {
        const char c = Upper(body[i]);
        if (c == ' ') {
            ++i;
            continue;
        }
        AtCommand cmd;
        if (c == 'D') {
            cmd.Letter = 'D';
            cmd.Dial = DialString(body, i + 1);
            out.push_back(cmd);
            return true;   // the dial string is the rest of the line
        }
        if (c == 'S') {
            cmd.Prefix = cmd.Letter = 'S';
            ++i;
            // S needs a register from 0 to 255 followed by ? or =. "S7" alone is rejected, and a
            // negative register means no digits were given.
            if (!Number(body, i, cmd.Register) || cmd.Register < 0 || cmd.Register > kMaxRegister) return false;
            if (i < body.size() && body[i] == '?') {
                cmd.Query = true;
                ++i;
            } else if (i < body.size() && body[i] == '=') {
                ++i;
                cmd.Assign = true;
                if (!Number(body, i, cmd.Number)) return false;
                // "S7=" with no digits assigns 0.
                if (cmd.Number < 0) cmd.Number = 0;
            } else {
                return false;
            }
            out.push_back(cmd);
            continue;
        }
        if (c == '&') {
            cmd.Prefix = '&';
            ++i;
            // A & must be followed by a letter. The & is kept as Prefix, and the letter with its
            // optional number is parsed below.
            if (i >= body.size() || !std::isalpha(static_cast<unsigned char>(body[i]))) return false;
        } else if (!std::isalpha(static_cast<unsigned char>(c))) {
            return false;
        }
        cmd.Letter = Upper(body[i]);
        ++i;
        if (!Number(body, i, cmd.Number)) return false;
        out.push_back(cmd);
    }
    return true;
}

void AtLineCollector::Reset() {
    state_ = State::Idle;
    body_.clear();
}

// Feeds one byte at a time, with the caller passing the carriage-return and backspace bytes. "A/"
// asks for a repeat. Body text is collected up to the carriage return. A line longer than
// kMaxAtLine is dropped and reported as Overflow at its carriage return.
AtLineCollector::Result AtLineCollector::Feed(uint8_t c, uint8_t cr, uint8_t bs) {
    const char u = Upper(static_cast<char>(c));
    switch (state_) {
    case State::Idle:
        if (u == 'A') state_ = State::GotA;
        return Result::None;
    case State::GotA:
        if (u == 'T') {
            state_ = State::Body;
            body_.clear();
        } else if (c == '/') {
            state_ = State::Idle;
            return Result::Repeat;
        } else if (u != 'A') {
            state_ = State::Idle;
        }
        return Result::None;
    case State::Body:
        if (c == cr) {
            state_ = State::Idle;
            return Result::Line;
        }
        if (c == bs) {
            // Backspace on an empty body is ignored.
            if (!body_.empty()) body_.pop_back();
            return Result::None;
        }
        if (c < ' ' || c >= 127) return Result::None;   // control and 8-bit bytes are no command text
        if (body_.size() >= kMaxAtLine) {
            // After overflow, bytes are discarded until the carriage return.
            state_ = State::Overflowed;
            body_.clear();
            return Result::None;
        }
        body_.push_back(static_cast<char>(c));
        return Result::None;
    case State::Overflowed:
        if (c == cr) {
            state_ = State::Idle;
            return Result::Overflow;
        }
        return Result::None;
    }
    return Result::None;
}

}  // namespace pellix
