// The modem component over the modem engine.
#include "modem/modem.h"

#include "comm/error_codes.h"
#include "comm/exceptions.h"

namespace pellix {

// When the creating thread has a message loop, events come back through a message target: a
// message from kModemMessageBase through kModemMessageBase + msgCommandProcessed is turned back
// into a status by subtracting the base, with lParam as its data, and any other message is
// ignored. With no loop Notify_ stays null and the engine's receiver calls Deliver directly.
TPxCustomModem::TPxCustomModem() {
    if (MessageLoop* loop = MessageLoop::ForCurrentThread()) {
        Notify_ = std::make_unique<MessageTarget>(*loop, [this](const Message& msg) -> LResult {
            if (msg.Msg >= kModemMessageBase && msg.Msg <= kModemMessageBase + msgCommandProcessed)
                Deliver(static_cast<TModemStatus>(msg.Msg - kModemMessageBase), static_cast<int32_t>(msg.lParam));
            return 0;
        });
    }
}

TPxCustomModem::~TPxCustomModem() {
    // Exceptions from stopping are swallowed so destruction never throws.
    try {
        StopModem();
    } catch (...) {
    }
}

// Port user callback: a notice that the port is closing stops the modem; an opening notice does
// nothing.
void TPxCustomModem::PortUser(void* self, TPxCustomComPort*, bool opening) {
    if (!opening) static_cast<TPxCustomModem*>(self)->StopModem();
}

// Refuses a missing port, the Winsock device layer and a socket dispatcher, then stops any running
// modem and builds a fresh record from the current properties, so property changes made later
// reach the engine only at the next StartModem.
void TPxCustomModem::StartModem() {
    if (!ComPort_) CheckException(ecPortNotAssigned);
    if (ComPort_->DeviceLayer() == dlWinsock) CheckException(ecCannotUseWithWinSock);
    const PortHandle port = ComPort_->Handle();
    if (GetDispatcherKind(port) == dkSocket) CheckException(ecCannotUseWithWinSock);
    StopModem();

    auto m = std::make_shared<ModemRecord>();
    m->InitCmd = InitCmd_;
    m->DialCmd = DialCmd_;
    m->DialTerm = DialTerm_;
    m->DialCancel = DialCancel_;
    m->HangupCmd = HangupCmd_;
    m->ConfigCmd = ConfigCmd_;
    m->AnswerCmd = AnswerCmd_;
    // Slot i of the record receives responses[i], so this order must match the engine's response
    // slot order.
    const std::string* responses[kResponseCount] = {&OkMsg_,        &ConnectMsg_,     &BusyMsg_,  &VoiceMsg_,
                                                    &NoCarrierMsg_, &NoDialToneMsg_, &ErrorMsg_, &RingMsg_};
    for (int i = 0; i < kResponseCount; ++i) m->Responses[static_cast<size_t>(i)].Text = *responses[i];
    // Empty tags are skipped; each kept tag is cut to kMaxTagString characters and starts with no
    // handle and unarmed.
    for (const auto& t : DataCompressionTags_)
        if (!t.empty()) m->DcTags.push_back({t.substr(0, kMaxTagString), 0, false});
    for (const auto& t : ErrorCorrectionTags_)
        if (!t.empty()) m->EcTags.push_back({t.substr(0, kMaxTagString), 0, false});
    m->DialTimeout = DialTimeout_;
    m->AnswerTimeout = AnswerTimeout_;
    m->DelayFactor = DelayFactor_;
    m->CmdTimeout = CmdTimeout_;
    m->DTRDropHold = DTRDropHold_;
    m->CharDelay = CharDelay_;
    m->TildeDelay = TildeDelay_;
    m->RingWaitTimeout = RingWaitTimeout_;
    m->LockDTE = LockDTE_;
    m->Owner = this;
    m->Delay = Delay_;
    // Bound once here: the receiver posts to the component's thread when a target exists and
    // otherwise delivers at once on whichever thread the engine raises from.
    MessageTargetRef notify = Notify_ ? Notify_->Ref() : MessageTargetRef();
    const bool direct = !Notify_;
    m->Receivers.push_back([this, notify, direct](TModemStatus s, int32_t data) {
        // Events run on the component's thread, in the order raised.
        if (direct) Deliver(s, data);
        else notify.Post(kModemMessageBase + s, 0, data);
    });
    // Record_ and StartedOn_ are set only after the engine starts; on failure CheckException
    // raises and the component stays unstarted.
    CheckException(pellix::StartModem(m, port));
    Record_ = m;
    StartedOn_ = ComPort_;
    // Registering with the port lets PortUser stop the modem when the port closes.
    ComPort_->RegisterUserCallback(PortUser, this);
}

void TPxCustomModem::StopModem() {
    if (!Record_) return;
    // Moving the record out first makes Started() false and a second StopModem a no-op, even while
    // the engine is being stopped.
    std::shared_ptr<ModemRecord> m = std::move(Record_);
    pellix::StopModem(*m);
    // Deregisters from the port the modem was started on, which may no longer be ComPort_.
    if (StartedOn_) StartedOn_->DeregisterUserCallback(PortUser);
    StartedOn_ = nullptr;
}

// With AutoStart the first operation starts the modem; without it an unstarted modem raises
// ecModemNotStarted.
ModemRecord& TPxCustomModem::Ready() {
    if (!ComPort_) CheckException(ecPortNotAssigned);
    if (!Started()) {
        if (!AutoStart_) CheckException(ecModemNotStarted);
        StartModem();
    }
    return *Record_;
}

void TPxCustomModem::SendCommand(const std::string& text) { CheckException(ModemSendCommand(Ready(), text)); }
void TPxCustomModem::Dial(const std::string& number) { CheckException(ModemDial(Ready(), number)); }
void TPxCustomModem::Answer() { CheckException(ModemAnswer(Ready())); }
void TPxCustomModem::AutoAnswer(int rings) { CheckException(ModemAutoAnswer(Ready(), rings)); }
void TPxCustomModem::CancelCall() { CheckException(ModemCancelCall(Ready())); }
void TPxCustomModem::Hangup() { CheckException(ModemHangup(Ready())); }
void TPxCustomModem::ExtendTime(int32_t seconds) { CheckException(ModemExtendTime(Ready(), seconds)); }

// The record lock is held across the state check so the engine cannot change state in the middle
// of it.
bool TPxCustomModem::Dialing() {
    ModemRecord& m = Ready();
    std::lock_guard<std::recursive_mutex> lk(m.Lock);
    return ModemDialing(m);
}

// Zero when not started; the engine also resets it when a call is cancelled, fails or is hung up.
uint32_t TPxCustomModem::Speed() const {
    if (!Record_) return 0;
    std::lock_guard<std::recursive_mutex> lk(Record_->Lock);
    return Record_->Speed;
}

// A finished line gives the last complete one, otherwise the partial line: after "OK\r\n" and then
// "CON", a "CON" is returned; after "OK\r\n" alone, "OK".
std::string TPxCustomModem::LastResponse() const {
    if (!Record_) return "";
    std::lock_guard<std::recursive_mutex> lk(Record_->Lock);
    return Record_->LineEnded || Record_->Line.empty() ? Record_->LastLine : Record_->Line;
}

void TPxCustomModem::Deliver(TModemStatus what, int32_t data) { ModemEvent(what, data); }

void TPxCustomModem::ModemEvent(TModemStatus what, int32_t data) {
    // Copies: a handler may replace itself (the dialer puts handlers back).
    auto call = [this](TModemNotify fn) {
        if (fn) fn(*this);
    };
    switch (what) {
    // Each case passes a copy of the handler to call, so the std::function being run stays alive
    // even if the handler assigns a new one.
    case msgModemOk: call(OnModemOk); break;
    case msgModemConnect: call(OnModemConnect); break;
    case msgModemBusy: call(OnModemBusy); break;
    case msgModemVoice: call(OnModemVoice); break;
    case msgModemNoCarrier: call(OnModemNoCarrier); break;
    case msgModemNoDialTone: call(OnModemNoDialTone); break;
    case msgModemError: call(OnModemError); break;
    case msgGotLineSpeed:
        if (auto fn = OnGotLineSpeed) fn(*this, static_cast<uint32_t>(data));
        break;
    case msgGotErrCorrection: call(OnGotErrCorrection); break;
    case msgGotDataCompression: call(OnGotDataCompression); break;
    case msgCmdTimedOut: call(OnCmdTimedOut); break;
    case msgDialTimedOut: call(OnDialTimedOut); break;
    case msgAnswerTimedOut: call(OnAnswerTimedOut); break;
    case msgDialCount:
        if (auto fn = OnDialCount) fn(*this, data);
        break;
    case msgAnswerCount:
        if (auto fn = OnAnswerCount) fn(*this, data);
        break;
    case msgModemRing: call(OnModemRing); break;
    case msgModemIsConnected: call(OnModemIsConnected); break;
    case msgConnectFailed: call(OnConnectFailed); break;
    case msgCommandProcessed: {
        // The outcome becomes the value of the event that ended the command.
        const int32_t how = data == kCommandOk ? msgModemOk : data == kCommandError ? msgModemError : msgCmdTimedOut;
        // OnCommandProcessed receives msgModemOk, msgModemError or msgCmdTimedOut and a zero data
        // value; any other outcome code maps to msgCmdTimedOut.
        if (auto fn = OnCommandProcessed) fn(*this, static_cast<TModemStatus>(how), 0);
        data = how;
        break;
    }
    }
    // Runs after the specific handler for every status, including any not named in the switch,
    // with data already rewritten for msgCommandProcessed.
    if (auto fn = OnModemEvent) fn(*this, what, data);
}

}  // namespace pellix
