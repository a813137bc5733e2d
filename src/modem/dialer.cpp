// The modem dialer's attempt cycle.
#include "modem/dialer.h"

#include "comm/error_codes.h"
#include "comm/exceptions.h"
#include "platform/tick.h"

namespace pellix {

// Only an active dial has handlers to restore; the catch-all keeps an exception from Finish from
// leaving the destructor.
TPxCustomModemDialer::~TPxCustomModemDialer() {
    if (Dialing_) {
        try {
            Finish();
        } catch (...) {
        }
    }
}

void TPxCustomModemDialer::TakeOver() {
    TPxCustomModem& m = *Modem_;
    // Each handler is copied before it is replaced, so Restore can reinstall exactly what the
    // owner had set.
    Saved_.TriggerTimer = Port_->OnTriggerTimer;
    Saved_.Connect = m.OnModemConnect;
    Saved_.DialCount = m.OnDialCount;
    Saved_.LineSpeed = m.OnGotLineSpeed;
    Saved_.Busy = m.OnModemBusy;
    Saved_.Voice = m.OnModemVoice;
    Saved_.Error = m.OnModemError;
    Saved_.NoCarrier = m.OnModemNoCarrier;
    Saved_.NoDialTone = m.OnModemNoDialTone;
    Saved_.DialTimedOut = m.OnDialTimedOut;
    Saved_.IsConnected = m.OnModemIsConnected;

    // Each takes over one handler and calls the one it replaced first.
    auto chain = [this](TPxCustomModem::TModemNotify previous, std::function<void()> own) {
        // The previous handler may be empty; when set, it always runs before the dialer's own
        // reaction.
        return [previous, own](TPxCustomModem& mm) {
            if (previous) previous(mm);
            own();
        };
    };
    // Every timer event of the port passes through here; TimerFired ignores handles that are not
    // StartTimer_ or WaitTimer_.
    Port_->OnTriggerTimer = [this, previous = Saved_.TriggerTimer](TPxCustomComPort& p, TriggerHandle h) {
        if (previous) previous(p, h);
        TimerFired(h);
    };
    m.OnModemConnect = chain(Saved_.Connect, [this] { NotifyModemConnected(); });
    m.OnDialCount = [this, previous = Saved_.DialCount](TPxCustomModem& mm, int32_t left) {
        if (previous) previous(mm, left);
        NotifyDialCount(left);
    };
    m.OnGotLineSpeed = [this, previous = Saved_.LineSpeed](TPxCustomModem& mm, uint32_t speed) {
        if (previous) previous(mm, speed);
        NotifyLineSpeed(speed);
    };
    m.OnModemBusy = chain(Saved_.Busy, [this] { Outcome(mdAbortOnBusy, &TPxCustomModemDialer::NotifyBusy); });
    m.OnModemVoice = chain(Saved_.Voice, [this] { Outcome(mdAbortOnVoice, &TPxCustomModemDialer::NotifyVoice); });
    m.OnModemError = chain(Saved_.Error, [this] { Outcome(mdAbortOnError, &TPxCustomModemDialer::NotifyError); });
    m.OnModemNoCarrier =
        chain(Saved_.NoCarrier, [this] { Outcome(mdAbortOnNoCarrier, &TPxCustomModemDialer::NotifyNoCarrier); });
    m.OnModemNoDialTone =
        chain(Saved_.NoDialTone, [this] { Outcome(mdAbortOnNoDialtone, &TPxCustomModemDialer::NotifyNoDialTone); });
    // A timeout has no abort option: it always counts as a failed try and goes to Retry.
    m.OnDialTimedOut = chain(Saved_.DialTimedOut, [this] {
        NotifyDialTimedOut();
        Retry();
    });
    // Finish runs before NotifyConnected, so the owner's handlers are back in place and
    // IsDialing() is false when the notification runs.
    m.OnModemIsConnected = chain(Saved_.IsConnected, [this] {
        Result_ = DialResult::Connected;
        Finish();
        NotifyConnected();
    });
}

void TPxCustomModemDialer::Restore() {
    TPxCustomModem& m = *Modem_;
    Port_->OnTriggerTimer = Saved_.TriggerTimer;
    m.OnModemConnect = Saved_.Connect;
    m.OnDialCount = Saved_.DialCount;
    m.OnGotLineSpeed = Saved_.LineSpeed;
    m.OnModemBusy = Saved_.Busy;
    m.OnModemVoice = Saved_.Voice;
    m.OnModemError = Saved_.Error;
    m.OnModemNoCarrier = Saved_.NoCarrier;
    m.OnModemNoDialTone = Saved_.NoDialTone;
    m.OnDialTimedOut = Saved_.DialTimedOut;
    m.OnModemIsConnected = Saved_.IsConnected;
    // Clearing the copies drops the dialer's references to the owner's handlers once they are
    // reinstalled.
    Saved_ = Saved{};
}

void TPxCustomModemDialer::Dial() {
    // Dial refuses to start while a dial runs, without a modem, or when the modem has no port.
    if (Dialing_) CheckException(ecAlreadyDialing);
    if (!Modem_) CheckException(ecModemNotAssigned);
    if (!Modem_->ComPort()) CheckException(ecPortNotAssigned);
    // The port is read from the modem on every Dial, so a port assigned between dials is picked
    // up.
    Port_ = Modem_->ComPort();
    TakeOver();
    Result_ = DialResult::InProgress;
    Tries_ = 0;
    Dialing_ = true;
    Waiting_ = false;
    // The modem is not dialed here: TimerFired calls Modem_->Dial when the start timer fires,
    // kDialerStartDelayTicks later.
    StartDelay();
}

// The handle is zeroed before the trigger is removed; on a closed port the trigger is not removed,
// but the handle is still forgotten.
void TPxCustomModemDialer::RemoveTimer(TriggerHandle& h) {
    if (!h) return;
    const TriggerHandle t = h;
    h = 0;
    if (Port_ && Port_->Open()) Port_->RemoveTrigger(t);
}

void TPxCustomModemDialer::StartDelay() {
    RemoveTimer(StartTimer_);
    StartTimer_ = Port_->AddTimerTrigger();
    Port_->SetTimerTrigger(StartTimer_, kDialerStartDelayTicks, true);
}

void TPxCustomModemDialer::TimerFired(TriggerHandle h) {
    // Events arriving after Finish, or with handle 0, are ignored.
    if (!Dialing_ || !h) return;
    if (h == StartTimer_) {
        RemoveTimer(StartTimer_);
        Modem_->Dial(PhoneNumber_);
        NotifyDialing();
    } else if (h == WaitTimer_) {
        // With RetrySecs_ 60, fires 1 to 59 report 59..1 seconds left and rearm for
        // kDialerSecondTicks; the 60th reaches 0 and ends the wait. A RetrySecs_ of 0 or 1 ends
        // the wait at the first fire.
        if (--SecondsLeft_ > 0) {
            NotifyWaitTick(SecondsLeft_);
            Port_->SetTimerTrigger(WaitTimer_, kDialerSecondTicks, true);
            return;
        }
        EndWait();
    }
}

void TPxCustomModemDialer::EndWait() {
    RemoveTimer(WaitTimer_);
    Waiting_ = false;
    NotifyWaitComplete();
    StartDelay();
}

void TPxCustomModemDialer::Outcome(TDialerOption abortOption, void (TPxCustomModemDialer::*notify)()) {
    if (!Dialing_) return;
    // With the abort bit set, the notification runs while Dialing_ is still true, and Finish
    // follows; otherwise the failure counts as a try.
    if (DialerOptions_ & abortOption) {
        Result_ = DialResult::Failed;
        (this->*notify)();
        Finish();
        return;
    }
    (this->*notify)();
    Retry();
}

void TPxCustomModemDialer::Retry() {
    if (!Dialing_) return;
    ++Tries_;
    // Tries_ counts failed dials: with MaxDialTries_ 10, failures 1 to 9 start a wait and the 10th
    // ends with Failed, so at most 10 dials are made.
    if (Tries_ < MaxDialTries_) {
        NotifyWaiting();
        SecondsLeft_ = RetrySecs_;
        Waiting_ = true;
        RemoveTimer(WaitTimer_);
        WaitTimer_ = Port_->AddTimerTrigger();
        Port_->SetTimerTrigger(WaitTimer_, kDialerSecondTicks, true);
        return;
    }
    Result_ = DialResult::Failed;
    Finish();
    NotifyFailed();
}

void TPxCustomModemDialer::Finish() {
    RemoveTimer(StartTimer_);
    RemoveTimer(WaitTimer_);
    // Handlers were only taken over while dialing; a second Finish finds both timers already 0 and
    // does nothing.
    if (Dialing_) Restore();
    Dialing_ = false;
    Waiting_ = false;
}

void TPxCustomModemDialer::Cycle() {
    if (!Dialing_) CheckException(ecNotDialing);
    // A nested Cycle call made while one runs (for example from a notification) returns at once.
    if (InCycle_) return;
    InCycle_ = true;
    try {
        // During a retry wait, Cycle cuts the wait short and dials after the start delay without
        // counting a try.
        if (Waiting_) {
            EndWait();
        } else {
            if (Modem_->Dialing()) Modem_->CancelCall();
            RemoveTimer(StartTimer_);
            // Here the try is counted before the test and compared with ">": at MaxDialTries_ 10
            // and Tries_ 9 the count becomes 10 and the dialer still dials again.
            if (++Tries_ > MaxDialTries_) {
                Result_ = DialResult::Failed;
                Finish();
                NotifyFailed();
            } else {
                NotifyCycling();
                if (Delay_) Delay_(kDialerStartDelayTicks, false);
                else DelayTicks(kDialerStartDelayTicks, false);
                StartDelay();
            }
        }
    } catch (...) {
        // Clearing the flag before rethrowing keeps a failed Cycle from blocking every later one.
        InCycle_ = false;
        throw;
    }
    InCycle_ = false;
}

void TPxCustomModemDialer::Extend(int32_t seconds) {
    if (!Dialing_) CheckException(ecNotDialing);
    Modem_->ExtendTime(seconds);
}

void TPxCustomModemDialer::Abort() {
    if (!Dialing_) CheckException(ecNotDialing);
    if (Modem_->Dialing()) Modem_->CancelCall();
    // Result_ is left as InProgress and NotifyFailed is not sent; only the timers and handlers are
    // released.
    Finish();
}

}  // namespace pellix
