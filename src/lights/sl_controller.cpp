// The status-light controller.
#include "lights/sl_controller.h"

#include "comm/dispatcher.h"
#include "comm/error_codes.h"
#include "comm/exceptions.h"

namespace pellix {

TPxCustomSLController::~TPxCustomSLController() {
    try {
        // Detaching restores the port's own handlers and deregisters PortUser, so the port cannot
        // call back into a destroyed controller.
        SetComPort(nullptr);
    } catch (...) {
    }
}

void TPxCustomSLController::SetComPort(TPxCustomComPort* p) {
    if (p == ComPort_) return;
    // The requested state is read before detaching and then reapplied to the new port. On a closed
    // port it is only remembered. A null port drops the request.
    const bool wanted = Monitoring();
    if (ComPort_) {
        SetMonitoring(false);
        ComPort_->DeregisterUserCallback(&PortUser);
    }
    Remembered_ = false;
    ComPort_ = p;
    if (!ComPort_) return;
    SetMonitoring(wanted);
    ComPort_->RegisterUserCallback(&PortUser, this);
}

void TPxCustomSLController::SetMonitoring(bool v) {
    // Ignored while loading or when nothing changes. With the port closed, the request is kept in
    // Remembered_ and carried out by PortUser when the port opens.
    if (Loading_ || v == Monitoring()) return;
    if (!ComPort_) CheckException(ecPortNotAssigned, false);
    if (!ComPort_->Open()) {
        Remembered_ = v;
        return;
    }
    Remembered_ = false;
    if (v) SwitchOn();
    else SwitchOff();
}

// Open and close callback registered with the port. On opening it carries out a remembered
// request. On closing it removes the hooks while watching and remembers them, so the next open
// restores them.
void TPxCustomSLController::PortUser(void* self, TPxCustomComPort*, bool opening) {
    auto* c = static_cast<TPxCustomSLController*>(self);
    if (opening) {
        if (!c->Remembered_) return;
        c->Remembered_ = false;
        try {
            c->SwitchOn();
        } catch (const std::exception&) {
            // Lamps must never stop a port from opening: they stay dark.
            c->Remembered_ = true;
        }
    } else if (c->Monitoring_) {
        c->SwitchOff();
        c->Remembered_ = true;
    }
}

// Saves the port's current handlers and installs forwarding ones, then adds triggers only for the
// lamps that are present. If any step fails, SwitchOff undoes everything and the exception
// propagates. Finally all lamps go dark and the modem-line lamps copy the current inputs.
void TPxCustomSLController::SwitchOn() {
    TPxCustomComPort& p = *ComPort_;
    SavedAvail_ = p.OnTriggerAvail;
    SavedStatus_ = p.OnTriggerStatus;
    SavedTimer_ = p.OnTriggerTimer;
    p.OnTriggerAvail = [this](TPxCustomComPort& port, uint16_t n) { Avail(port, n); };
    p.OnTriggerStatus = [this](TPxCustomComPort& port, TriggerHandle t) { Status(port, t); };
    p.OnTriggerTimer = [this](TPxCustomComPort& port, TriggerHandle t) { Timer(port, t); };
    Monitoring_ = true;

    // A zero handle means "not added". SwitchOff and the event handlers rely on this.
    ModemT_ = ErrorT_ = BreakT_ = OutSentT_ = 0;
    ErrorTimer_ = BreakTimer_ = RxTimer_ = TxTimer_ = RingTimer_ = 0;
    Mask_ = 0;
    const TLightSet& l = Lights_;
    try {
        if (l.CTSLight || l.DSRLight || l.DCDLight || l.RINGLight) ModemT_ = p.AddStatusTrigger(stModem);
        if (l.RINGLight) RingTimer_ = p.AddTimerTrigger();
        if (l.ERRORLight) {
            // Error and break each get their own line trigger, so each can be re-armed separately
            // by its own timer.
            ErrorT_ = p.AddStatusTrigger(stLine);
            ErrorTimer_ = p.AddTimerTrigger();
        }
        if (l.BREAKLight) {
            BreakT_ = p.AddStatusTrigger(stLine);
            BreakTimer_ = p.AddTimerTrigger();
        }
        if (l.RXDLight) RxTimer_ = p.AddTimerTrigger();
        if (l.TXDLight) {
            OutSentT_ = p.AddStatusTrigger(stOutSent);
            TxTimer_ = p.AddTimerTrigger();
        }
        // For example, with only CTS and DCD lamps, Mask_ = 0x10 | 0x80 = 0x90.
        if (l.CTSLight) Mask_ |= kCtsLampMask;
        if (l.DSRLight) Mask_ |= kDsrLampMask;
        if (l.DCDLight) Mask_ |= kDcdLampMask;
        if (l.RINGLight) Mask_ |= kRingLampMask;
        if (ModemT_) p.SetStatusTrigger(ModemT_, Mask_, true);
        if (ErrorT_) p.SetStatusTrigger(ErrorT_, kErrorLineBits, true);
        if (BreakT_) p.SetStatusTrigger(BreakT_, kBreakLineBits, true);
        if (OutSentT_) p.SetStatusTrigger(OutSentT_, 0, true);
    } catch (...) {
        SwitchOff();
        throw;
    }
    for (TPxCustomStatusLight* lamp : {l.CTSLight, l.DSRLight, l.DCDLight, l.RINGLight, l.TXDLight, l.RXDLight,
                                       l.ERRORLight, l.BREAKLight})
        Set(lamp, false);
    Set(l.CTSLight, p.CTS());
    Set(l.DSRLight, p.DSR());
    Set(l.DCDLight, p.DCD());
}

void TPxCustomSLController::SwitchOff() {
    TPxCustomComPort& p = *ComPort_;
    // The saved handlers are restored even when empty. Triggers are removed only on an open port
    // and removal failures are ignored, but every handle is zeroed so a later SwitchOn starts
    // clean.
    p.OnTriggerAvail = SavedAvail_;
    p.OnTriggerStatus = SavedStatus_;
    p.OnTriggerTimer = SavedTimer_;
    SavedAvail_ = nullptr;
    SavedStatus_ = SavedTimer_ = nullptr;
    Monitoring_ = false;
    for (TriggerHandle* t : {&ModemT_, &ErrorT_, &BreakT_, &OutSentT_, &ErrorTimer_, &BreakTimer_, &RxTimer_,
                             &TxTimer_, &RingTimer_}) {
        if (*t && p.Open()) {
            try {
                p.RemoveTrigger(*t);
            } catch (const std::exception&) {
            }
        }
        *t = 0;
    }
}

void TPxCustomSLController::Avail(TPxCustomComPort& p, uint16_t count) {
    // Data only lights a dark lamp and starts its timer. Further data while the lamp is lit
    // changes nothing. The saved handler is always called.
    if (Lights_.RXDLight && !Lights_.RXDLight->Lit()) {
        Lights_.RXDLight->SetLit(true);
        p.SetTimerTrigger(RxTimer_, RXDOffTimeout_, true);
    }
    if (SavedAvail_) SavedAvail_(p, count);
}

void TPxCustomSLController::Status(TPxCustomComPort& p, TriggerHandle t) {
    const TLightSet& l = Lights_;
    // Zero is tested first, so an unused slot's zero handle can never match an event.
    if (t == 0) {
    } else if (t == ModemT_) {
        Set(l.DCDLight, p.DCD());
        Set(l.CTSLight, p.CTS());
        Set(l.DSRLight, p.DSR());
        // The ring's trailing edge is a delta: read it, and clear only it.
        const int ms = GetModemStatus(p.Handle(), static_cast<uint8_t>(0x0F & ~msTrailingRing));
        if (l.RINGLight && (ms & (msTrailingRing | msRing)) && !l.RINGLight->Lit()) {
            l.RINGLight->SetLit(true);
            p.SetTimerTrigger(RingTimer_, RingOffTimeout_, true);
        }
        // Re-armed after every modem event, which keeps the line lamps following the inputs.
        p.SetStatusTrigger(ModemT_, Mask_, true);
    } else if (t == ErrorT_) {
        // The error trigger is not re-armed here but only when ErrorTimer_ fires. Further errors
        // inside the timeout therefore do not reach this branch, and LineError is called once per
        // lighting.
        Set(l.ERRORLight, true);
        p.SetTimerTrigger(ErrorTimer_, ErrorOffTimeout_, true);
        p.LineError();
    } else if (t == BreakT_) {
        Set(l.BREAKLight, true);
        p.SetTimerTrigger(BreakTimer_, BreakOffTimeout_, true);
        p.LineBreak();
    } else if (t == OutSentT_) {
        Set(l.TXDLight, true);
        p.SetTimerTrigger(TxTimer_, TXDOffTimeout_, true);
    }
    if (SavedStatus_) SavedStatus_(p, t);
}

void TPxCustomSLController::Timer(TPxCustomComPort& p, TriggerHandle t) {
    const TLightSet& l = Lights_;
    if (t == 0) {
    } else if (t == ErrorTimer_) {
        Set(l.ERRORLight, false);
        p.SetStatusTrigger(ErrorT_, kErrorLineBits, true);
    } else if (t == BreakTimer_) {
        Set(l.BREAKLight, false);
        p.SetStatusTrigger(BreakT_, kBreakLineBits, true);
    } else if (t == RxTimer_) {
        // With the default of 1, the lamp stays lit and the timer is re-armed every tick until the
        // buffer empties.
        if (p.InBuffUsed() == 0) Set(l.RXDLight, false);
        else p.SetTimerTrigger(RxTimer_, RXDOffTimeout_, true);
    } else if (t == TxTimer_) {
        if (p.OutBuffUsed() == 0) {
            Set(l.TXDLight, false);
            // The OutSent trigger is re-armed only once the lamp goes dark, so the next send
            // lights it again.
            p.SetStatusTrigger(OutSentT_, 0, true);
        } else {
            p.SetTimerTrigger(TxTimer_, TXDOffTimeout_, true);
        }
    } else if (t == RingTimer_) {
        Set(l.RINGLight, false);
    }
    if (SavedTimer_) SavedTimer_(p, t);
}

}  // namespace pellix
