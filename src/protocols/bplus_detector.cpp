// B+ host detection: the three data triggers, B+ mode and the hand-over.
#include "protocols/bplus_detector.h"

#include <algorithm>
#include <cstring>
#include <exception>

#include "comm/com_port.h"
#include "comm/dispatcher.h"
#include "protocols/bplus_framer.h"
#include "protocols/protocol_component.h"

namespace pellix {

namespace {
constexpr uint8_t kEnq[] = {kBpEnq};
constexpr uint8_t kDle[] = {kBpDle};
constexpr uint8_t kEscI[] = {0x1B, 'I'};

// What waits in the input buffer, looked at in one piece.
struct Waiting {
    uint8_t Bytes[kDispatchBufferSize];
    int Len = 0;
    explicit Waiting(PortHandle h) { Len = std::max(0, PeekBlock(h, Bytes, sizeof Bytes)); }
    // How many ENQs lead.
    int LeadingEnqs() const {
        int n = 0;
        while (n < Len && Bytes[n] == kBpEnq) ++n;
        return n;
    }
};

// Takes n bytes from the front.
void Take(PortHandle h, int n) {
    uint8_t sink[256];
    while (n > 0) {
        const int got = GetBlock(h, sink, std::min<int>(n, sizeof sink));
        if (got <= 0) return;
        n -= got;
    }
}
}  // namespace

TBPlusDetector::TBPlusDetector(MessageLoop& loop) {
    Target_ = std::make_unique<MessageTarget>(loop, [this](const Message& m) { return HandleMessage(m); });
}

TBPlusDetector::~TBPlusDetector() {
    RemoveTriggers();
    if (Registered_ && Handle_) DeregisterTriggerHandler(Handle_, Target_.get(), nullptr);
}

void TBPlusDetector::SetComPort(TPxCustomComPort* port) {
    if (port == Port_) return;
    if (Detection_) SetDetection(false);
    Port_ = port;
}

bool TBPlusDetector::Diverted() const {
    // While the ENQ trigger rests, ENQs at the front wait for the detector.
    const bool enqLeads = EnqPaused_ && Detection_ && Handle_ && PeekChar(Handle_, 1) == kBpEnq;
    return Mode_ || Transfer_ || enqLeads || (Protocol_ && Protocol_->InProgress());
}

void TBPlusDetector::SetDetection(bool on) {
    // The application acts after the transfer: the line's data is the screen's again.
    Transfer_ = false;
    if (on == Detection_ || !Port_) return;
    if (on && !Port_->Open()) return;
    Detection_ = on;
    if (on) {
        if (Registered_ && Handle_ != Port_->Handle()) DeregisterTriggerHandler(Handle_, Target_.get(), nullptr);
        if (!Registered_ || Handle_ != Port_->Handle()) {
            Handle_ = Port_->Handle();
            Registered_ = RegisterTriggerHandler(Handle_, Target_.get(), nullptr, true) >= 0;
        }
        AddTriggers();
        // What came while detection was off (the host's next "T" right
        // after a transfer, a start as the line opened) is already past
        // the triggers: answered here in order.
        if (Protocol_) {
            try {
                CatchUp();
            } catch (const std::exception&) {
                Mode_ = false;
            }
        }
    } else {
        RemoveTriggers();
    }
}

void TBPlusDetector::AddTriggers() {
    EnqPaused_ = false;
    if (!EnqTrigger_) EnqTrigger_ = std::max(0, AddDataTrigger(Handle_, kEnq, 1, false));
    if (!DleTrigger_) DleTrigger_ = std::max(0, AddDataTrigger(Handle_, kDle, 1, false));
    if (!EscITrigger_) EscITrigger_ = std::max(0, AddDataTrigger(Handle_, kEscI, 2, false));
}

void TBPlusDetector::RemoveTriggers() {
    EnqPaused_ = false;
    for (int* t : {&EnqTrigger_, &DleTrigger_, &EscITrigger_}) {
        if (*t > 0 && Handle_) RemoveTrigger(Handle_, static_cast<TriggerHandle>(*t));
        *t = 0;
    }
}

void TBPlusDetector::CatchUp() {
    // A start that ends without a transfer catches up again: looped here,
    // not nested, however many starts wait.
    if (InCatchUp_) {
        CatchUpAgain_ = true;
        return;
    }
    InCatchUp_ = true;
    do {
        CatchUpAgain_ = false;
        CatchUpOnce();
    } while (CatchUpAgain_ && Detection_ && !Mode_ && !Transfer_);
    InCatchUp_ = false;
}

void TBPlusDetector::CatchUpOnce() {
    Waiting w(Handle_);
    // ENQs at the front are answered (once for a run: the host asks again
    // only when an answer did not come) and, like those the trigger catches,
    // kept off the screen (the host's next start often comes before we are
    // back).
    const int enqs = w.LeadingEnqs();
    if (enqs > 0) {
        Protocol_->BPlusAnswerEnq();
        Take(Handle_, enqs);
    }
    bool answered = enqs > 0;
    for (int i = enqs; i < w.Len; ++i) {
        const uint8_t c = w.Bytes[i];
        if (c == kBpDle) {
            // The engine reads from the DLE on.
            Take(Handle_, i - enqs);
            StartMode();
            return;
        }
        if (c == kBpEnq && !answered) {
            Protocol_->BPlusAnswerEnq();
            answered = true;
        }
        if (i > 0 && w.Bytes[i - 1] == kEscI[0] && c == kEscI[1]) Protocol_->BPlusSendIdentification(Columns, Rows);
    }
}

LResult TBPlusDetector::HandleMessage(const Message& m) {
    if (!Protocol_ || !Detection_ || !Handle_) return 0;
    try {
        if (m.Msg == TriggerDataMsg && !Mode_) {
            const int h = static_cast<int>(m.wParam);
            if (h == EnqTrigger_) {
                if (!TakeEnqs()) return 0;
                // Until other bytes come, ENQs are looked for as they arrive
                // rather than by the trigger: a storm of them would cost a
                // trigger call per byte.
                if (!Mode_ && EnqTrigger_ > 0) {
                    RemoveTrigger(Handle_, static_cast<TriggerHandle>(EnqTrigger_));
                    EnqTrigger_ = 0;
                    EnqPaused_ = true;
                }
            } else if (h == DleTrigger_) {
                StartMode();
            } else if (h == EscITrigger_) {
                Protocol_->BPlusSendIdentification(Columns, Rows);
            }
        } else if (EnqPaused_ && !Mode_ && m.Msg == TriggerAvailMsg) {
            if (!TakeEnqs() && !Mode_) {
                // Something else came: the trigger watches again. ENQs it
                // did not see meanwhile get one answer.
                const Waiting w(Handle_);
                AddTriggers();
                if (std::memchr(w.Bytes, kBpEnq, static_cast<size_t>(w.Len))) Protocol_->BPlusAnswerEnq();
            }
        } else if (Mode_ && m.Msg == TriggerAvailMsg) {
            Process(false, false);
        } else if (Mode_ && m.Msg == TriggerTimerMsg && static_cast<int>(m.wParam) == Timer_) {
            Process(false, true);
        }
    } catch (const std::exception&) {
        // A component that cannot do B+ leaves the data to the screen.
        Mode_ = false;
    }
    return 0;
}

bool TBPlusDetector::TakeEnqs() {
    // A run of ENQs is answered once and taken off the screen; the triggers
    // of the rest find nothing left to answer.
    const Waiting w(Handle_);
    const int enqs = w.LeadingEnqs();
    if (enqs == 0) return false;
    Protocol_->BPlusAnswerEnq();
    // With its DLE already waiting B+ mode starts at once; what came before
    // the DLE (the ENQs themselves) is answered.
    const auto* dle = static_cast<const uint8_t*>(std::memchr(w.Bytes, kBpDle, static_cast<size_t>(w.Len)));
    Take(Handle_, dle ? static_cast<int>(dle - w.Bytes) : enqs);
    if (dle) StartMode();
    return true;
}

void TBPlusDetector::StartMode() {
    // The engine reads every byte now (an ENQ storm would otherwise cost a
    // trigger call per byte); the triggers come back when the start ends.
    RemoveTriggers();
    Mode_ = true;
    Timer_ = Protocol_->BPlusStartFromDle();
    Process(true, false);
}

void TBPlusDetector::Process(bool start, bool timedOut) {
    bool upload = false, download = false, done = false;
    Protocol_->BPlusProcessDle(start, timedOut, upload, download, done);
    if (!done) return;
    Mode_ = false;
    Timer_ = 0;
    if (!upload && !download) {
        if (Protocol_->ProtocolStatus() == psProtocolError && OnBPlusRefused) OnBPlusRefused();
        // Not a transfer after all: watch for the next start, which may
        // already be waiting.
        if (Detection_) {
            AddTriggers();
            CatchUp();
        }
        return;
    }
    RemoveTriggers();
    Detection_ = false;
    // The transfer's last packets can still be handed round after it ends.
    Transfer_ = true;
    Upload_ = upload;
    if (OnBPlusStart) OnBPlusStart();
    if (upload) Protocol_->BeginTransmit();
    else Protocol_->BeginReceive();
}

}  // namespace pellix
