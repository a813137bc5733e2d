// The modem dialer: dials a number through the modem component and on
// failure waits and dials again, up to a number of tries, unless the failure
// is one configured to abort. It runs on the component's thread, driven by
// the port's timer events and the modem's events, which it takes over while
// a cycle runs (calling the previous handlers first).
//
//   Dial -> start delay (4 ticks) -> modem Dial -> countdown ...
//        -> OnModemIsConnected: result 2, Connected
//        -> busy/voice/... with its abort option: result 3, finished
//        -> busy/voice/.../timed out: tries+1 < MaxDialTries ?
//              wait RetrySecs (a tick a second) -> start delay ... : result 3, Failed
#pragma once
#include <cstdint>
#include <functional>
#include <string>

#include "comm/com_port.h"
#include "modem/modem.h"

namespace pellix {

enum TDialerOption : uint8_t {
    mdAbortOnVoice = 1, mdAbortOnBusy = 2, mdAbortOnNoCarrier = 4, mdAbortOnNoDialtone = 8, mdAbortOnError = 16,
};
using TDialerOptions = uint8_t;   // a set of TDialerOption bits

enum class DialResult : uint8_t { None = 0, InProgress = 1, Connected = 2, Failed = 3 };

constexpr int32_t kDialerStartDelayTicks = 4;
constexpr int32_t kDialerSecondTicks = 18;

class TPxCustomModemDialer {
public:
    TPxCustomModemDialer() = default;
    virtual ~TPxCustomModemDialer();
    TPxCustomModemDialer(const TPxCustomModemDialer&) = delete;
    TPxCustomModemDialer& operator=(const TPxCustomModemDialer&) = delete;

    TPxCustomModem* Modem() const { return Modem_; }
    void SetModem(TPxCustomModem* m) { Modem_ = m; }
    const std::string& PhoneNumber() const { return PhoneNumber_; }
    void SetPhoneNumber(const std::string& v) { PhoneNumber_ = v; }
    int MaxDialTries() const { return MaxDialTries_; }
    void SetMaxDialTries(int v) { MaxDialTries_ = v; }
    int RetrySecs() const { return RetrySecs_; }
    void SetRetrySecs(int v) { RetrySecs_ = v; }
    TDialerOptions DialerOptions() const { return DialerOptions_; }
    void SetDialerOptions(TDialerOptions v) { DialerOptions_ = v; }

    void Dial();
    void Cycle();
    void Extend(int32_t seconds);
    void Abort();

    DialResult Result() const { return Result_; }
    bool IsDialing() const { return Dialing_; }
    bool IsWaiting() const { return Waiting_; }
    int Tries() const { return Tries_; }
    // Replaces the pause inside Cycle (tests run it in virtual time).
    void SetDelayHook(ModemDelayFn fn) { Delay_ = std::move(fn); }

protected:
    // Status notifications, in slot order; the dialog shows them.
    virtual void NotifyWaiting() {}
    virtual void NotifyWaitTick(int /*secondsLeft*/) {}
    virtual void NotifyWaitComplete() {}
    virtual void NotifyCycling() {}
    virtual void NotifyDialing() {}
    virtual void NotifyModemConnected() {}
    virtual void NotifyDialCount(int /*secondsLeft*/) {}
    virtual void NotifyLineSpeed(uint32_t /*speed*/) {}
    virtual void NotifyBusy() {}
    virtual void NotifyVoice() {}
    virtual void NotifyError() {}
    virtual void NotifyNoCarrier() {}
    virtual void NotifyNoDialTone() {}
    virtual void NotifyDialTimedOut() {}
    virtual void NotifyConnected() {}
    virtual void NotifyFailed() {}

    TPxCustomComPort* Port() const { return Port_; }

private:
    struct Saved {
        std::function<void(TPxCustomComPort&, TriggerHandle)> TriggerTimer;
        TPxCustomModem::TModemNotify Connect, Busy, Voice, Error, NoCarrier, NoDialTone, DialTimedOut, IsConnected;
        std::function<void(TPxCustomModem&, int32_t)> DialCount;
        std::function<void(TPxCustomModem&, uint32_t)> LineSpeed;
    };
    void TakeOver();
    void Restore();
    void Finish();
    void StartDelay();
    void Retry();
    void EndWait();
    void Outcome(TDialerOption abortOption, void (TPxCustomModemDialer::*notify)());
    void TimerFired(TriggerHandle h);
    void RemoveTimer(TriggerHandle& h);

    TPxCustomModem* Modem_ = nullptr;
    std::string PhoneNumber_;
    int MaxDialTries_ = 10;
    int RetrySecs_ = 60;
    TDialerOptions DialerOptions_ = 0;

    TPxCustomComPort* Port_ = nullptr;
    DialResult Result_ = DialResult::None;
    bool Dialing_ = false;
    bool Waiting_ = false;
    int Tries_ = 0;
    int SecondsLeft_ = 0;
    TriggerHandle StartTimer_ = 0;
    TriggerHandle WaitTimer_ = 0;
    bool InCycle_ = false;
    Saved Saved_;
    ModemDelayFn Delay_;
};

class TPxModemDialer : public TPxCustomModemDialer {
public:
    using TPxCustomModemDialer::TPxCustomModemDialer;
};

}  // namespace pellix
