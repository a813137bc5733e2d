// B+ host detection: the three data triggers, B+ mode and the hand-over.
#include "protocols/bplus_detector.h"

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

bool TBPlusDetector::Diverted() const { return Mode_ || Transfer_ || (Protocol_ && Protocol_->InProgress()); }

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
    if (!EnqTrigger_) EnqTrigger_ = std::max(0, AddDataTrigger(Handle_, kEnq, 1, false));
    if (!DleTrigger_) DleTrigger_ = std::max(0, AddDataTrigger(Handle_, kDle, 1, false));
    if (!EscITrigger_) EscITrigger_ = std::max(0, AddDataTrigger(Handle_, kEscI, 2, false));
}

void TBPlusDetector::RemoveTriggers() {
    for (int* t : {&EnqTrigger_, &DleTrigger_, &EscITrigger_}) {
        if (*t > 0 && Handle_) RemoveTrigger(Handle_, static_cast<TriggerHandle>(*t));
        *t = 0;
    }
}

void TBPlusDetector::CatchUp() {
    // ENQs at the front are answered and, like those the trigger catches,
    // kept off the screen (the host's next start often comes before we are
    // back).
    while (InBuffUsed(Handle_) > 0 && PeekChar(Handle_, 1) == kBpEnq) {
        Protocol_->BPlusAnswerEnq();
        GetChar(Handle_);
    }
    const int n = InBuffUsed(Handle_);
    int prev = -1;
    for (int i = 1; i <= n; ++i) {
        const int c = PeekChar(Handle_, i);
        if (c == kBpDle) {
            // The engine reads from the DLE on.
            for (int k = 1; k < i; ++k) GetChar(Handle_);
            StartMode();
            return;
        }
        if (c == kBpEnq) Protocol_->BPlusAnswerEnq();
        if (prev == kEscI[0] && c == kEscI[1]) Protocol_->BPlusSendIdentification(Columns, Rows);
        prev = c;
    }
}

bool TBPlusDetector::DleWaiting() const {
    const int n = InBuffUsed(Handle_);
    for (int i = 1; i <= n; ++i)
        if (PeekChar(Handle_, i) == kBpDle) return true;
    return false;
}

LResult TBPlusDetector::HandleMessage(const Message& m) {
    if (!Protocol_ || !Detection_ || !Handle_) return 0;
    try {
        if (m.Msg == TriggerDataMsg && !Mode_) {
            const int h = static_cast<int>(m.wParam);
            if (h == EnqTrigger_) {
                Protocol_->BPlusAnswerEnq();
                // Answered: the ENQ is not the screen's.
                if (PeekChar(Handle_, 1) == kBpEnq) GetChar(Handle_);
                if (DleWaiting()) {
                    // What came before the DLE (the ENQ itself) is answered.
                    while (InBuffUsed(Handle_) > 0 && PeekChar(Handle_, 1) != kBpDle) GetChar(Handle_);
                    StartMode();
                }
            } else if (h == DleTrigger_) {
                StartMode();
            } else if (h == EscITrigger_) {
                Protocol_->BPlusSendIdentification(Columns, Rows);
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

void TBPlusDetector::StartMode() {
    if (DleTrigger_ > 0) RemoveTrigger(Handle_, static_cast<TriggerHandle>(DleTrigger_));
    DleTrigger_ = 0;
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
