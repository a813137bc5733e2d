// The modem component: a Hayes modem on a serial-type port. It keeps the
// command and response strings as properties, starts the modem engine on the
// port, and turns the engine's events into its own on the thread that made it.
#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "comm/com_port.h"
#include "modem/modem_engine.h"
#include "platform/message_loop.h"

namespace pellix {

using TTagSet = std::array<std::string, kMaxTags>;   // String1..String5

// Holds the modem properties, one engine record while started and the port it was started on;
// every operation goes through Ready, so the record is only touched after a port check.
class TPxCustomModem {
public:
    TPxCustomModem();
    virtual ~TPxCustomModem();
    TPxCustomModem(const TPxCustomModem&) = delete;
    TPxCustomModem& operator=(const TPxCustomModem&) = delete;

    // --- properties ---
    TPxCustomComPort* ComPort() const { return ComPort_; }
    // Only stores the pointer; a running modem stays on the port it was started on until
    // StopModem.
    void SetComPort(TPxCustomComPort* p) { ComPort_ = p; }

// Each setter keeps at most Max characters of the value, so a longer string is silently cut.
#define PX_MODEM_STRING(Name, Max)                                         \
    const std::string& Name() const { return Name##_; }                    \
    void Set##Name(const std::string& v) { Name##_ = v.substr(0, Max); }
    PX_MODEM_STRING(InitCmd, kMaxCommandString)
    PX_MODEM_STRING(DialCmd, kMaxCommandString)
    PX_MODEM_STRING(DialTerm, kMaxCommandString)
    PX_MODEM_STRING(DialCancel, kMaxCommandString)
    PX_MODEM_STRING(HangupCmd, kMaxCommandString)
    PX_MODEM_STRING(ConfigCmd, kMaxConfigString)
    PX_MODEM_STRING(AnswerCmd, kMaxCommandString)
    PX_MODEM_STRING(OkMsg, kMaxResponseString)
    PX_MODEM_STRING(ConnectMsg, kMaxResponseString)
    PX_MODEM_STRING(BusyMsg, kMaxResponseString)
    PX_MODEM_STRING(VoiceMsg, kMaxResponseString)
    PX_MODEM_STRING(NoCarrierMsg, kMaxResponseString)
    PX_MODEM_STRING(NoDialToneMsg, kMaxResponseString)
    PX_MODEM_STRING(ErrorMsg, kMaxResponseString)
    PX_MODEM_STRING(RingMsg, kMaxResponseString)
#undef PX_MODEM_STRING

    TTagSet& DataCompressionTags() { return DataCompressionTags_; }
    // Returned by reference for editing; the engine copies the non-empty entries only when the
    // modem starts.
    TTagSet& ErrorCorrectionTags() { return ErrorCorrectionTags_; }

#define PX_MODEM_INT(Type, Name)                       \
    Type Name() const { return Name##_; }              \
    void Set##Name(Type v) { Name##_ = v; }
    // When LockDTE is false the engine sets the port to the connection speed once it is known.
    PX_MODEM_INT(bool, LockDTE)
    PX_MODEM_INT(int32_t, DialTimeout)
    PX_MODEM_INT(int32_t, AnswerTimeout)
    PX_MODEM_INT(int32_t, DelayFactor)
    PX_MODEM_INT(int32_t, CmdTimeout)
    PX_MODEM_INT(int32_t, DTRDropHold)
    PX_MODEM_INT(int32_t, CharDelay)
    PX_MODEM_INT(int32_t, TildeDelay)
    PX_MODEM_INT(int32_t, RingWaitTimeout)
    PX_MODEM_INT(bool, AutoStart)
#undef PX_MODEM_INT

    // --- methods (each raises for an error code) ---
    void StartModem();
    // Does nothing when the modem is not started.
    void StopModem();
    // Needs both a record and the engine's own started flag.
    bool Started() const { return Record_ && Record_->Started; }
    void SendCommand(const std::string& text);
    void Dial(const std::string& number);
    void Answer();
    void AutoAnswer(int rings);
    void CancelCall();
    void Hangup();
    void ExtendTime(int32_t seconds);
    // Unlike Speed and LastResponse, this goes through Ready, so it may start the modem or raise.
    bool Dialing();

    // The connection speed of the last call, and the last response line.
    uint32_t Speed() const;
    // Both return the empty or zero value when the modem is not started.
    std::string LastResponse() const;
    // Replaces the engine's waits (tests run them in virtual time).
    void SetDelayHook(ModemDelayFn fn) { Delay_ = std::move(fn); }

    // --- events (sender first); OnModemEvent follows every other one ---
    using TModemNotify = std::function<void(TPxCustomModem&)>;
    std::function<void(TPxCustomModem&, TModemStatus, int32_t)> OnModemEvent;
    // Receives msgModemOk, msgModemError or msgCmdTimedOut as the outcome, with zero data.
    std::function<void(TPxCustomModem&, TModemStatus, int32_t)> OnCommandProcessed;
    std::function<void(TPxCustomModem&, uint32_t)> OnGotLineSpeed;
    std::function<void(TPxCustomModem&, int32_t)> OnDialCount;
    std::function<void(TPxCustomModem&, int32_t)> OnAnswerCount;
    TModemNotify OnModemOk, OnModemConnect, OnModemBusy, OnModemVoice, OnModemNoCarrier, OnModemNoDialTone,
        OnModemError, OnGotErrCorrection, OnGotDataCompression, OnCmdTimedOut, OnDialTimedOut, OnAnswerTimedOut,
        OnModemRing, OnModemIsConnected, OnConnectFailed;

protected:
    // Delivers one engine event as the component's events.
    virtual void ModemEvent(TModemStatus what, int32_t data);

private:
    // Raises ecPortNotAssigned without a port, and ecModemNotStarted when stopped and AutoStart is
    // off.
    ModemRecord& Ready();   // port assigned and started (or raises)
    void Deliver(TModemStatus what, int32_t data);
    // Matches the port's user callback signature; self is the component registered in StartModem.
    static void PortUser(void* self, TPxCustomComPort* port, bool opening);

    // Not owned; the caller keeps the port alive while it is assigned.
    TPxCustomComPort* ComPort_ = nullptr;
    std::string InitCmd_ = "ATZ^M", DialCmd_ = "ATDT", DialTerm_ = "^M", DialCancel_ = "^M",
                HangupCmd_ = "+++~~~ATH0^M", ConfigCmd_ = "ATE1Q0X1V1^M", AnswerCmd_ = "ATA^M";
    std::string OkMsg_ = "OK", ConnectMsg_ = "CONNECT", BusyMsg_ = "BUSY", VoiceMsg_ = "VOICE",
                NoCarrierMsg_ = "NO CARRIER", NoDialToneMsg_ = "NO DIALTONE", ErrorMsg_ = "ERROR", RingMsg_ = "RING";
    TTagSet DataCompressionTags_{"42BIS", "MNP5"};
    TTagSet ErrorCorrectionTags_{"ARQ", "V34", "V32", "LAPM"};
    bool LockDTE_ = true;
    // DialTimeout and AnswerTimeout are seconds, counted down by one-second timer ticks; the other
    // values are passed to the engine's waits and timers as ticks.
    int32_t DialTimeout_ = 60, AnswerTimeout_ = 60, DelayFactor_ = 2, CmdTimeout_ = 182, DTRDropHold_ = 8,
            CharDelay_ = 0, TildeDelay_ = 9, RingWaitTimeout_ = 182;
    bool AutoStart_ = true;
    // When empty, the engine falls back to DelayTicks.
    ModemDelayFn Delay_;

    // The engine's trigger handler holds its own shared reference, so the record outlives a
    // StopModem that races with a trigger.
    std::shared_ptr<ModemRecord> Record_;
    TPxCustomComPort* StartedOn_ = nullptr;
    // Null when no message loop existed on the creating thread.
    std::unique_ptr<MessageTarget> Notify_;
};

// Adds nothing; it inherits every constructor.
class TPxModem : public TPxCustomModem {
public:
    using TPxCustomModem::TPxCustomModem;
};

}  // namespace pellix
