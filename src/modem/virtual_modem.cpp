// The virtual modem's Hayes interpreter.
#include "modem/virtual_modem.h"

#include <cctype>
#include <cstdio>
#include <string>

namespace pellix {

namespace {

constexpr int kDefaultEscape = '+';
constexpr int kDefaultCarrierWait = 50;
constexpr int kDefaultGuard = 50;
constexpr int kBackspace = 8;
constexpr int kHighestAscii = 127;   // an escape character above it never matches
constexpr uint32_t kMsPerSecond = 1000;
constexpr const char* kIdentity = "Pellix virtual modem 6.6 (dials HOST[:PORT] over TCP)";

// The difference is read as signed so deadlines still work when the 32-bit millisecond clock
// wraps: with now = 5 and when = 0xFFFFFFF0 the difference is 21, so the time counts as reached.
bool Reached(uint32_t now, uint32_t when) { return static_cast<int32_t>(now - when) >= 0; }
// A passed deadline gives 0 rather than a negative wait, so NextDueMs reports overdue work as due
// now.
int Until(uint32_t now, uint32_t when) { return Reached(now, when) ? 0 : static_cast<int>(when - now); }

constexpr unsigned long kHighestPort = 65535;
constexpr size_t kPortDigits = 5;

// A port is a number 1..65535 or a service name; anything else is no port.
bool ValidPort(const std::string& p) {
    if (p.empty()) return false;
    if (p.find_first_not_of("0123456789") == std::string::npos) {
        // Digit strings longer than five characters are refused before stoul, so the conversion
        // cannot overflow; "0" and "70000" then fail the range check.
        if (p.size() > kPortDigits) return false;
        const unsigned long n = std::stoul(p);
        return n >= 1 && n <= kHighestPort;
    }
    // A non-numeric port is taken as a service name of letters, digits, '-' and '_'.
    for (char c : p)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return false;
    return true;
}

// HOST, HOST:PORT, [IPv6] or [IPv6]:PORT; a bare address with several colons
// is an IPv6 address without a port. false for a string that names no call.
bool SplitDialAddress(const std::string& dial, std::string& host, std::string& port) {
    // The port defaults to "telnet" when the address has none. "bbs:23" gives host "bbs" and port
    // "23"; "fe80::1" has two colons, so it is all host with port "telnet"; "[::1]:2323" gives
    // host "::1" and port "2323"; "bbs:" leaves an empty port and is refused.
    port = "telnet";
    std::string rest;
    if (!dial.empty() && dial[0] == '[') {
        const size_t close = dial.find(']');
        if (close == std::string::npos) return false;
        host = dial.substr(1, close - 1);
        rest = dial.substr(close + 1);
        // Only ":PORT" may follow the closing bracket.
        if (!rest.empty() && rest[0] != ':') return false;
        if (host.find_first_of("[] ") != std::string::npos) return false;
    } else {
        const size_t colon = dial.find(':');
        const bool bareIpv6 = colon != std::string::npos && dial.find(':', colon + 1) != std::string::npos;
        host = bareIpv6 || colon == std::string::npos ? dial : dial.substr(0, colon);
        if (!bareIpv6 && colon != std::string::npos) rest = dial.substr(colon);
        if (host.find_first_of("[] ") != std::string::npos) return false;
    }
    if (!rest.empty()) port = rest.substr(1);
    return !host.empty() && ValidPort(port);
}

const char* Verbal(VmResult r) {
    switch (r) {
    case VmResult::Ok: return "OK";
    case VmResult::Connect: return "CONNECT";
    case VmResult::Ring: return "RING";
    case VmResult::NoCarrier: return "NO CARRIER";
    case VmResult::Error: return "ERROR";
    case VmResult::NoDialTone: return "NO DIALTONE";
    case VmResult::Busy: return "BUSY";
    case VmResult::NoAnswer: return "NO ANSWER";
    }
    return "ERROR";
}

}  // namespace

VirtualModem::VirtualModem(VirtualModemIo& io) : io_(io) { Reset(); }

// Restores the factory settings without changing the mode. S0 becomes 0, so auto-answer is off.
// CarrierChanged is reported because the return to &C1 can turn a forced DCD off.
void VirtualModem::Reset() {
    s_.fill(0);
    s_[kSEscape] = kDefaultEscape;
    s_[kSCr] = '\r';
    s_[kSLf] = '\n';
    s_[kSBs] = kBackspace;
    s_[kSCarrierWait] = kDefaultCarrierWait;
    s_[kSGuard] = kDefaultGuard;
    echo_ = true;
    quiet_ = false;
    verbose_ = true;
    x_ = 4;
    andC_ = 1;
    andD_ = 2;
    io_.CarrierChanged(Dcd());
}

void VirtualModem::Send(const std::string& s) {
    io_.ToDte(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

void VirtualModem::Text(const std::string& s) {
    // The framing uses S3 and S4, so changing those registers changes how every verbal line is
    // framed.
    const std::string crlf{static_cast<char>(s_[kSCr]), static_cast<char>(s_[kSLf])};
    Send(crlf + s + crlf);
}

void VirtualModem::Result(VmResult r) {
    if (quiet_) return;
    // Low X levels report the call-progress results as NO CARRIER.
    if (x_ == 0 && (r == VmResult::Busy || r == VmResult::NoDialTone || r == VmResult::NoAnswer)) r = VmResult::NoCarrier;
    // The numeric form is the enum value and S3 only. For example, Busy gives "7\r", or "3\r"
    // under X0.
    if (!verbose_) {
        Send(std::to_string(static_cast<int>(r)) + static_cast<char>(s_[kSCr]));
        return;
    }
    std::string t = Verbal(r);
    // Under X1 and above, CONNECT carries the DTE speed, e.g. "CONNECT 19200".
    if (r == VmResult::Connect && x_ > 0) t += " " + std::to_string(dteSpeed_);
    Text(t);
}

void VirtualModem::SetMode(Mode m) {
    // DCD is reported only when it actually changes. Under &C0 it stays on, so mode changes report
    // nothing.
    const bool dcd = Dcd();
    mode_ = m;
    if (Dcd() != dcd) io_.CarrierChanged(Dcd());
}

void VirtualModem::EndCall(VmResult r) {
    // The line is dropped first, then the escape count is cleared. Only after that is the result
    // sent.
    io_.HangUpLine();
    SetMode(Mode::Command);
    pluses_ = 0;
    Result(r);
}

// --- DTE input ---

void VirtualModem::FromDte(const uint8_t* bytes, size_t n, uint32_t nowMs) {
    if (mode_ == Mode::Online) {
        OnlineData(bytes, n, nowMs);
        return;
    }
    for (size_t i = 0; i < n; ++i) {
        // While a call attempt runs, every byte except LF aborts it with NO CARRIER.
        if (mode_ == Mode::Dialing || mode_ == Mode::Answering) {
            if (bytes[i] == s_[kSLf]) continue;   // the tail of a CR LF line end
            // Any other key abandons a call attempt.
            EndCall(VmResult::NoCarrier);
            continue;
        }
        // A command earlier in this buffer (ATO) can switch to online mode. The rest of the buffer
        // then goes out as data.
        if (mode_ == Mode::Online) {
            OnlineData(bytes + i, n - i, nowMs);
            return;
        }
        CommandByte(bytes[i], nowMs);
    }
}

void VirtualModem::CommandByte(uint8_t c, uint32_t nowMs) {
    // The echo comes before collection, so the terminating CR is echoed too.
    if (echo_) io_.ToDte(&c, 1);
    switch (collector_.Feed(c, static_cast<uint8_t>(s_[kSCr]), static_cast<uint8_t>(s_[kSBs]))) {
    case AtLineCollector::Result::None: return;
    case AtLineCollector::Result::Overflow: Result(VmResult::Error); return;
    // Repeat runs the stored previous line again without replacing it.
    case AtLineCollector::Result::Repeat: RunLine(lastLine_, nowMs); return;
    case AtLineCollector::Result::Line:
        lastLine_ = collector_.Body();
        RunLine(lastLine_, nowMs);
        return;
    }
}

// The escape: guard time of silence, three escape characters each within the
// guard time, then guard time of silence again (checked in Tick). The
// characters always go out as data; a "+++" inside data is just data.
void VirtualModem::OnlineData(const uint8_t* bytes, size_t n, uint32_t nowMs) {
    const int esc = s_[kSEscape];
    for (size_t i = 0; i < n; ++i) {
        const bool isEsc = esc <= kHighestAscii && bytes[i] == esc;
        // The first escape character counts only after a guard time of silence since the last data
        // byte. Each following one must come within a guard time of the previous one. Any other
        // byte, or a fourth escape character, resets the count. With S12 = 50 the guard time is
        // 1000 ms.
        if (isEsc && pluses_ == 0 && Reached(nowMs, lastDataMs_ + GuardMs())) {
            pluses_ = 1;
        } else if (isEsc && pluses_ > 0 && pluses_ < 3 && !Reached(nowMs, plusMs_ + GuardMs())) {
            ++pluses_;
        } else {
            pluses_ = 0;
        }
        plusMs_ = nowMs;
        lastDataMs_ = nowMs;
    }
    io_.ToLine(bytes, n);
}

void VirtualModem::FromLine(const uint8_t* bytes, size_t n) {
    // Line data reaches the DTE only in online mode.
    if (mode_ == Mode::Online) io_.ToDte(bytes, n);
    // In online command mode (and without a call) line data is dropped.
}

// --- the command line ---

void VirtualModem::RunLine(const std::string& body, uint32_t nowMs) {
    std::vector<AtCommand> cmds;
    // A line that does not parse runs no command at all.
    if (!ParseAtBody(body, cmds)) {
        Result(VmResult::Error);
        return;
    }
    for (const AtCommand& c : cmds) {
        bool stop = false, quietOk = false;
        // Commands run in order. On the first failure ERROR is sent and the rest are skipped, but
        // the effects of earlier commands stay.
        if (!Execute(c, nowMs, stop, quietOk)) {
            Result(VmResult::Error);
            return;
        }
        if (stop) {
            // quietOk marks commands that report their own outcome, such as CONNECT or NO CARRIER
            // later. Z sets only stop, so its OK uses the settings after the reset.
            if (!quietOk) Result(VmResult::Ok);
            return;
        }
    }
    Result(VmResult::Ok);
}

bool VirtualModem::Execute(const AtCommand& c, uint32_t nowMs, bool& stop, bool& quietOk) {
    // A command without digits counts as 0, so "ATE" acts as "ATE0".
    const int n = c.Number < 0 ? 0 : c.Number;
    if (c.Prefix == 'S') {
        if (c.Query) {
            char buf[8];
            // A query prints three zero-padded digits; S7 = 50 prints "050".
            std::snprintf(buf, sizeof buf, "%03d", s_[static_cast<size_t>(c.Register)]);
            Text(buf);
        } else {
            s_[static_cast<size_t>(c.Register)] = c.Number;
        }
        return true;
    }
    if (c.Prefix == '&') {
        switch (c.Letter) {
        case 'F': Reset(); return true;
        // The new &C setting takes effect on DCD at once.
        case 'C':
            if (n > 1) return false;
            andC_ = n;
            io_.CarrierChanged(Dcd());
            return true;
        case 'D':
            if (n > 3) return false;
            andD_ = n;
            return true;
        case 'K': case 'W': case 'V': case 'S': case 'R': return true;   // accepted, nothing to do
        default: return false;
        }
    }
    switch (c.Letter) {
    case 'A':
        stop = quietOk = true;
        // A and D give ERROR while a carrier is up.
        if (Carrier()) return false;
        // With no caller waiting, the modem stays in Answering and IncomingCall answers the next
        // caller at once.
        if (callerWaiting_) {
            StopRinging();
            io_.AnswerLine();
        }
        SetMode(Mode::Answering);
        // The carrier wait is S7 seconds; the default 50 gives a deadline 50000 ms ahead.
        waitUntilMs_ = nowMs + static_cast<uint32_t>(s_[kSCarrierWait]) * kMsPerSecond;
        return true;
    case 'D': {
        stop = quietOk = true;
        if (Carrier()) return false;
        std::string host, port;
        if (!SplitDialAddress(c.Dial, host, port)) return false;
        StopRinging();
        // The mode is set before Dial, so a LineConnected or LineFailed raised during Dial already
        // finds Dialing.
        SetMode(Mode::Dialing);
        waitUntilMs_ = nowMs + static_cast<uint32_t>(s_[kSCarrierWait]) * kMsPerSecond;
        io_.Dial(host, port);
        return true;
    }
    case 'E': if (n > 1) return false; echo_ = n == 1; return true;
    case 'Q': if (n > 1) return false; quiet_ = n == 1; return true;
    case 'V': if (n > 1) return false; verbose_ = n == 1; return true;
    case 'X': if (n > 4) return false; x_ = n; return true;
    case 'H':
        if (n > 1) return false;
        // H0 drops only an existing carrier. H1, or H0 without a call, just answers OK.
        if (n == 0 && Carrier()) {
            io_.HangUpLine();
            SetMode(Mode::Command);
        }
        return true;
    case 'O':
        // ATO is valid only in online command mode. It restarts the data time so that a new escape
        // again needs a full guard time of silence.
        if (mode_ != Mode::OnlineCommand) return false;
        stop = quietOk = true;
        SetMode(Mode::Online);
        lastDataMs_ = nowMs;
        Result(VmResult::Connect);
        return true;
    case 'Z':
        // Z ends any call and resets. It stops the line, so commands after Z are ignored.
        if (Carrier()) io_.HangUpLine();
        SetMode(Mode::Command);
        Reset();
        stop = true;
        return true;
    case 'I': Text(kIdentity); return true;
    case 'L': case 'M': case 'B': case 'N': case 'W': case 'Y': return true;   // speaker, modulation: nothing to do
    default: return false;
    }
}

// --- the network side ---

void VirtualModem::LineConnected(uint32_t nowMs) {
    // A connection that arrives after the attempt ended, by time-out or a key, is dropped.
    if (mode_ != Mode::Dialing && mode_ != Mode::Answering) {
        io_.HangUpLine();   // too late: the attempt was given up
        return;
    }
    SetMode(Mode::Online);
    lastDataMs_ = nowMs;
    pluses_ = 0;
    Result(VmResult::Connect);
}

void VirtualModem::LineFailed(VmFailure why) {
    if (mode_ != Mode::Dialing) return;
    SetMode(Mode::Command);
    // NoAnswer and Unreachable both report NO CARRIER.
    Result(why == VmFailure::Busy ? VmResult::Busy : VmResult::NoCarrier);
}

void VirtualModem::LineClosed() {
    if (!Carrier()) return;
    SetMode(Mode::Command);
    pluses_ = 0;
    Result(VmResult::NoCarrier);
}

// --- rings ---

bool VirtualModem::IncomingCall(uint32_t nowMs) {
    // After ATA without a caller, a new caller is answered right away.
    if (mode_ == Mode::Answering) {
        io_.AnswerLine();
        return true;
    }
    // A second caller, or a caller during a call or a dial, is refused.
    if (mode_ != Mode::Command || callerWaiting_) return false;
    StartRinging(nowMs);
    return true;
}

void VirtualModem::StartRinging(uint32_t nowMs) {
    callerWaiting_ = true;
    ringsSent_ = 0;
    s_[kSRingCount] = 0;
    // The first ring goes out immediately.
    nextRingMs_ = nowMs;
    Ring(nowMs);
}

void VirtualModem::Ring(uint32_t nowMs) {
    // After kMaxUnansweredRings rings, the next ring time drops the caller instead: 15 × 6000 ms =
    // 90 s after the first ring.
    if (ringsSent_ >= kMaxUnansweredRings) {
        StopRinging();
        io_.HangUpLine();
        return;
    }
    ++ringsSent_;
    ++s_[kSRingCount];
    ringOn_ = true;
    io_.RingChanged(true);
    ringOffMs_ = nowMs + kRingOnMs;
    nextRingMs_ = nowMs + kRingIntervalMs;
    Result(VmResult::Ring);
    // Auto-answer fires after the RING result once S1 reaches S0. With S0 = 2 that is the second
    // ring, 6 s after the first.
    if (s_[kSRings] > 0 && s_[kSRingCount] >= s_[kSRings]) {
        StopRinging();
        io_.AnswerLine();
        SetMode(Mode::Answering);
        waitUntilMs_ = nowMs + static_cast<uint32_t>(s_[kSCarrierWait]) * kMsPerSecond;
    }
}

void VirtualModem::StopRinging() {
    callerWaiting_ = false;
    if (ringOn_) {
        ringOn_ = false;
        io_.RingChanged(false);
    }
}

void VirtualModem::CallerGone() {
    if (callerWaiting_) StopRinging();
}

// --- DTR and time ---

void VirtualModem::SetDtr(bool on, uint32_t nowMs) {
    (void)nowMs;
    // Raising DTR never acts, and under &D0 dropping it does nothing either.
    if (on || andD_ == 0) return;
    // Under &D1 an online call goes to online command mode and keeps the line. In any other mode
    // &D1 falls through to the hang-up below.
    if (mode_ == Mode::Online && andD_ == 1) {
        SetMode(Mode::OnlineCommand);
        Result(VmResult::Ok);
        return;
    }
    if (Carrier() || mode_ == Mode::Dialing || mode_ == Mode::Answering) {
        io_.HangUpLine();
        SetMode(Mode::Command);
    }
    // &D3 also restores the factory settings.
    if (andD_ == 3) Reset();
}

void VirtualModem::Tick(uint32_t nowMs) {
    // The escape completes only after a guard time of silence following the third escape
    // character; a data byte in between would have cleared the count in OnlineData. The collector
    // is reset so no partial command survives.
    if (mode_ == Mode::Online && pluses_ == 3 && Reached(nowMs, plusMs_ + GuardMs())) {
        pluses_ = 0;
        SetMode(Mode::OnlineCommand);
        collector_.Reset();
        Result(VmResult::Ok);
    }
    if ((mode_ == Mode::Dialing || mode_ == Mode::Answering) && Reached(nowMs, waitUntilMs_)) EndCall(VmResult::NoCarrier);
    if (ringOn_ && Reached(nowMs, ringOffMs_)) {
        ringOn_ = false;
        io_.RingChanged(false);
    }
    if (callerWaiting_ && Reached(nowMs, nextRingMs_)) Ring(nowMs);
}

// Uses the same conditions as Tick and returns the shortest wait, 0 when something is overdue, so
// a caller can sleep until the next Tick has work.
int VirtualModem::NextDueMs(uint32_t nowMs) const {
    int due = -1;
    auto take = [&](int ms) {
        if (due < 0 || ms < due) due = ms;
    };
    if (mode_ == Mode::Online && pluses_ == 3) take(Until(nowMs, plusMs_ + GuardMs()));
    if (mode_ == Mode::Dialing || mode_ == Mode::Answering) take(Until(nowMs, waitUntilMs_));
    if (ringOn_) take(Until(nowMs, ringOffMs_));
    if (callerWaiting_) take(Until(nowMs, nextRingMs_));
    return due;
}

}  // namespace pellix
