// The virtual modem: a Hayes command interpreter whose "telephone number" is
// HOST[:PORT] and whose carrier is a TCP connection. This class is only the
// interpreter: bytes and times come in, results and line requests go out
// through VirtualModemIo, so it runs the same in-process, as a device of its
// own (modem:virtual) and behind `pellix-cli modem-server`.
//
//   DTE                    VirtualModem                 network (host)
//   "ATDT bbs:23\r"  --->  Dialing ------------------>  Dial("bbs","23")
//                          <------------------------    LineConnected()
//   "CONNECT 19200"  <---  Online (DCD on)
//   data             <-->  data                  <-->   TCP bytes
//   (1 s) "+++" (1 s)--->  OnlineCommand, "OK"
//   "ATH\r"          --->  Command, "OK" ---------->    HangUpLine()
//                          <------------------------    LineClosed()
//   "NO CARRIER"     <---  Command (DCD off)
#pragma once
#include <array>
#include <cstdint>
#include <string>

#include "modem/at_command.h"

namespace pellix {

// What the interpreter asks of its surroundings (a do-nothing base).
class VirtualModemIo {
public:
    virtual ~VirtualModemIo() = default;
    virtual void ToDte(const uint8_t*, size_t) {}
    virtual void ToLine(const uint8_t*, size_t) {}
    // Starts a call; the result comes back as LineConnected or LineFailed.
    virtual void Dial(const std::string& /*host*/, const std::string& /*port*/) {}
    // Ends the call (or the attempt, or refuses the waiting caller).
    virtual void HangUpLine() {}
    // Takes the waiting incoming call; the result comes back as LineConnected.
    virtual void AnswerLine() {}
    virtual void CarrierChanged(bool /*on*/) {}
    virtual void RingChanged(bool /*on*/) {}
};

enum class VmResult { Ok = 0, Connect = 1, Ring = 2, NoCarrier = 3, Error = 4, NoDialTone = 6, Busy = 7, NoAnswer = 8 };
enum class VmFailure { Busy, NoAnswer, Unreachable };

// S registers the interpreter uses.
constexpr int kSRings = 0;        // rings before auto-answer (0 = off)
constexpr int kSRingCount = 1;
constexpr int kSEscape = 2;       // escape character ('+')
constexpr int kSCr = 3;
constexpr int kSLf = 4;
constexpr int kSBs = 5;
constexpr int kSCarrierWait = 7;  // seconds to wait for a connection
constexpr int kSGuard = 12;       // escape guard time, 1/50 s

class VirtualModem {
public:
    enum class Mode { Command, Dialing, Answering, Online, OnlineCommand };

    static constexpr uint32_t kRingIntervalMs = 6000;
    static constexpr uint32_t kRingOnMs = 2000;
    static constexpr int kMaxUnansweredRings = 15;   // then the caller is sent away
    static constexpr uint32_t kGuardUnitMs = 20;

    explicit VirtualModem(VirtualModemIo& io);

    void FromDte(const uint8_t* bytes, size_t n, uint32_t nowMs);
    void FromLine(const uint8_t* bytes, size_t n);
    void LineConnected(uint32_t nowMs);
    void LineFailed(VmFailure why);
    void LineClosed();
    // A caller waits on the listening port. False when the modem cannot take
    // it now (in a call, dialing): the host refuses the caller.
    bool IncomingCall(uint32_t nowMs);
    void CallerGone();
    // DTR from the DTE (modem-server: the far side's DTR seen on our DSR).
    void SetDtr(bool on, uint32_t nowMs);
    // Time-driven work: the escape guard, rings, the carrier wait.
    void Tick(uint32_t nowMs);
    // Milliseconds until Tick has something to do (-1 = nothing pending).
    int NextDueMs(uint32_t nowMs) const;

    void SetDteSpeed(uint32_t bps) { dteSpeed_ = bps; }
    Mode CurrentMode() const { return mode_; }
    bool Carrier() const { return mode_ == Mode::Online || mode_ == Mode::OnlineCommand; }
    bool Dcd() const { return Carrier() || andC_ == 0; }
    int Register(int n) const { return s_[static_cast<size_t>(n)]; }

private:
    void Reset();
    void CommandByte(uint8_t c, uint32_t nowMs);
    void OnlineData(const uint8_t* bytes, size_t n, uint32_t nowMs);
    void RunLine(const std::string& body, uint32_t nowMs);
    // Runs one command; false when it was an error. Sets `stop` when it
    // ends the line (D, A, O, Z, H while online).
    bool Execute(const AtCommand& c, uint32_t nowMs, bool& stop, bool& quietOk);
    void Result(VmResult r);
    void Text(const std::string& s);   // an information line, framed like a verbal result
    void Send(const std::string& s);
    void SetMode(Mode m);
    void EndCall(VmResult r);
    void StartRinging(uint32_t nowMs);
    void Ring(uint32_t nowMs);
    void StopRinging();
    uint32_t GuardMs() const { return static_cast<uint32_t>(s_[kSGuard]) * kGuardUnitMs; }

    VirtualModemIo& io_;
    Mode mode_ = Mode::Command;
    std::array<int, 256> s_{};
    bool echo_ = true, quiet_ = false, verbose_ = true;
    int x_ = 4, andC_ = 1, andD_ = 2;
    uint32_t dteSpeed_ = 19200;
    AtLineCollector collector_;
    std::string lastLine_;
    // Escape detection: time of the last data byte and the pluses seen.
    uint32_t lastDataMs_ = 0;
    int pluses_ = 0;
    uint32_t plusMs_ = 0;
    // Calls.
    uint32_t waitUntilMs_ = 0;   // Dialing/Answering: carrier wait deadline
    bool callerWaiting_ = false;
    uint32_t nextRingMs_ = 0;
    uint32_t ringOffMs_ = 0;
    bool ringOn_ = false;
    int ringsSent_ = 0;
};

}  // namespace pellix
