// The telephony device's call state machine.
#include "tapi/tapi_device.h"

#include <cstdlib>

#include "comm/error_codes.h"
#include "comm/exceptions.h"

namespace pellix {

namespace {
// Runs one telephony call over a LineService and hands the connected call's device to a comm port.
// Dial and AutoAnswer check the port, open the line and set State_. From then on each service
// message arrives through LineCallback, which classifies it as a TapiEvent and runs the first
// matching row of the current state's table. A one-second timer reports progress and times
// redials. Every drop ends in ActDropReply, which schedules the next attempt, gives up, or ends
// the call and restores the port's own layer.
constexpr uint32_t kSecondTimerId = 1;
constexpr uint32_t kSecondMs = 1000;
// Offered calls are accepted only when their media mode has the data modem or unknown bit; other
// offers only produce status.
constexpr uint32_t kMediaAnswerable = mmDataModem | mmUnknown;
// Raised through CheckException when a call is already under way, when the port is not in
// telephony mode, or when no line has the selected name.
constexpr int ecTapiBusy = -13928;
constexpr int ecTapiNotSet = -13929;
constexpr int ecTapiNoSelect = -13930;
}  // namespace

// Line names come first in service order, with an empty one shown as kNoName. Then comes one
// direct entry for each serial port in the fixed range that portExists reports; with no
// portExists, no direct entries are listed.
std::vector<std::string> TapiDeviceList(const std::vector<std::string>& lineNames,
                                        const std::function<bool(int)>& portExists) {
    std::vector<std::string> list;
    for (const std::string& name : lineNames) list.push_back(name.empty() ? kNoName : name);
    for (int com = kTapiFirstSerialPort; com <= kTapiLastSerialPort; ++com)
        if (portExists && portExists(com)) list.push_back(kDirectToCom + std::to_string(com));
    return list;
}

// Reads the number that follows kDirectToCom wherever the prefix appears; sizeof minus one skips
// the prefix without its terminator. An entry built as kDirectToCom plus "3" gives 3, and a line
// name without the prefix gives 0.
int DirectComNumber(const std::string& choice) {
    const size_t at = choice.find(kDirectToCom);
    if (at == std::string::npos) return 0;
    return std::atoi(choice.c_str() + at + sizeof kDirectToCom - 1);
}

TPxCustomTapiDevice::TPxCustomTapiDevice(std::unique_ptr<LineService> service) : Service_(std::move(service)) {}

// The timer goes first, so no tick runs during teardown. A live call is dropped without waiting
// for its reply, then the line closes and the service shuts down.
TPxCustomTapiDevice::~TPxCustomTapiDevice() {
    Timer_.reset();
    if (Initialized_) {
        if (LineOpen_) {
            if (Call_) Service_->Drop(Call_);
            CloseLineNow();
        }
        Service_->Shutdown();
    }
    if (StatusDisplay_ && StatusDisplay_->TapiDevice() == this) StatusDisplay_->SetTapiDevice(nullptr);
    if (TapiLog_ && TapiLog_->TapiDevice() == this) TapiLog_->SetTapiDevice(nullptr);
}

void TPxCustomTapiDevice::SetStatusDisplay(TPxAbstractTapiStatus* s) {
    StatusDisplay_ = s;
    if (s) s->SetTapiDevice(this);
}

void TPxCustomTapiDevice::SetTapiLog(TPxTapiLog* l) {
    TapiLog_ = l;
    if (l) l->SetTapiDevice(this);
}

std::vector<std::string> TPxCustomTapiDevice::DeviceList(const std::function<bool(int)>& portExists) {
    std::vector<std::string> names;
    if (ShowTapiDevices_) {
        InitService();
        for (uint32_t i = 0; i < NumDevices_; ++i) names.push_back(Service_->DeviceName(i));
    }
    return TapiDeviceList(names, portExists);
}

// ---------------------------------------------------------------- helpers

void TPxCustomTapiDevice::Check(int64_t r) {
    // Only results that IsLineError marks go to CheckException; request ids and zero pass through.
    if (IsLineError(r)) CheckException(LineErrorCode(static_cast<uint32_t>(r)), false);
}

void TPxCustomTapiDevice::Status(bool first, bool last, uint32_t device, uint32_t message, uint32_t p1,
                                 uint32_t p2, uint32_t p3) {
    if (OnTapiStatus) OnTapiStatus(*this, first, last, device, message, p1, p2, p3);
    if (StatusDisplay_) StatusDisplay_->UpdateDisplay(first, last, device, message, p1, p2, p3);
}

void TPxCustomTapiDevice::Log(TTapiLogCode code) {
    if (OnTapiLog) OnTapiLog(*this, code);
    if (TapiLog_) TapiLog_->UpdateLog(code);
}

void TPxCustomTapiDevice::StartTimer() {
    // With no message loop on this thread, no timer is made. Replacing Timer_ destroys the
    // previous target, so code running inside a tick first retires it with StopTimer, as Tick
    // does.
    MessageLoop* loop = MessageLoop::ForCurrentThread();
    if (!loop) return;
    Timer_ = std::make_unique<MessageTarget>(*loop, [this](const Message& m) -> LResult {
        if (m.Msg == kTimerMessage) Tick();
        return 0;
    });
    Timer_->SetTimer(kSecondTimerId, kSecondMs);
}

void TPxCustomTapiDevice::StopTimer() {
    if (!Timer_) return;
    Timer_->KillTimer(kSecondTimerId);
    // It may be running its own handler: free it on a later entry.
    Retired_.push_back(std::move(Timer_));
}

// ---------------------------------------------------------------- line

void TPxCustomTapiDevice::InitService() {
    // Runs once per object. Initialized_ is set only after Check passes, so a failed Initialize is
    // tried again on the next call.
    if (Initialized_) return;
    uint32_t n = 0;
    Check(Service_->Initialize(
        [this](uint32_t d, uint32_t m, uint32_t i, uint32_t p1, uint32_t p2, uint32_t p3) {
            LineCallback(d, m, i, p1, p2, p3);
        },
        n));
    Initialized_ = true;
    NumDevices_ = n;
}

void TPxCustomTapiDevice::OpenLine() {
    InitService();
    uint32_t index = NumDevices_;
    // Lines are matched by exact name against SelectedDevice_; index stays NumDevices_ when none
    // matches, which raises ecTapiNoSelect.
    for (uint32_t i = 0; i < NumDevices_; ++i)
        if (Service_->DeviceName(i) == SelectedDevice_) {
            index = i;
            break;
        }
    if (index == NumDevices_) CheckException(ecTapiNoSelect, false);
    uint32_t line = 0;
    Check(Service_->Open(index, !DialMode_, line));
    Line_ = line;
    Service_->SetStatusMessages(Line_);
    LineOpen_ = true;
    // Only the first attempt logs CallStart, so redials stay part of one logged call.
    if (DialMode_ && Attempt_ == 1) Log(TTapiLogCode::CallStart);
}

// Closes the line at once (no call in progress, no reply to wait for).
void TPxCustomTapiDevice::CloseLineNow() {
    if (!LineOpen_) return;
    if (Call_) Service_->Deallocate(Call_);
    Call_ = 0;
    Service_->Close(Line_);
    LineOpen_ = false;
}

void TPxCustomTapiDevice::CheckReady() {
    if (!ComPort_) CheckException(ecPortNotAssigned, false);
    // tmAuto is promoted to tmOn here. Any mode other than tmOn fails, and so does any state from
    // DialRequested on in the enum's order.
    if (ComPort_->TapiMode() == tmAuto) ComPort_->SetTapiMode(tmOn);
    if (ComPort_->TapiMode() != tmOn) CheckException(ecTapiNotSet, false);
    if (State_ >= TapiState::DialRequested) CheckException(ecTapiBusy, false);
}

void TPxCustomTapiDevice::Dial(const std::string& number) {
    CheckReady();
    // Timers retired by an earlier call are freed here, outside their own handlers.
    Retired_.clear();
    Attempt_ = 1;
    Number_ = number;
    RetryPending_ = false;
    DialMode_ = true;
    DialStep();
}

void TPxCustomTapiDevice::DialStep() {
    OpenLine();
    State_ = TapiState::DialRequested;
    Log(TTapiLogCode::Dialing);
    uint32_t call = 0;
    const int64_t r = Service_->MakeCall(Line_, Number_, call);
    if (IsLineError(r)) {
        // Refused at once: no reply will come, so it fails as a dial does.
        Own(tsDialFailed, true);
        Log(TTapiLogCode::DialFail);
        RetryPending_ = true;
        State_ = TapiState::DroppingFailure;
        // With RetryPending_ set, this schedules the next attempt or gives up, as after a failed
        // reply.
        ActDropReply({});
        return;
    }
    Call_ = call;
    Pending_ = r;
}

void TPxCustomTapiDevice::AutoAnswer() {
    CheckReady();
    DialMode_ = false;
    CloseLineNow();
    OpenLine();
    State_ = TapiState::WaitIncoming;
}

bool TPxCustomTapiDevice::CancelCall() {
    // Returns true when the device is idle on return, and false when a drop was started whose end
    // arrives through LineCallback.
    switch (State_) {
    case TapiState::Off:
    case TapiState::Idle: return true;
    case TapiState::DialRequested:
    case TapiState::InProgress:
    case TapiState::Accepted:
    case TapiState::Answering: DropCall(TapiState::DroppingFailure); return false;
    case TapiState::WaitRedial:
        CloseLineNow();
        StopTimer();
        FinalStatus();
        State_ = TapiState::Idle;
        return true;
    case TapiState::WaitIncoming:
        CloseLineNow();
        State_ = TapiState::Idle;
        Notify(OnTapiFail);
        Log(TTapiLogCode::Cancelled);
        Log(TTapiLogCode::CallFinish);
        return true;
    default: DropCall(TapiState::DroppingDisconnect); return false;
    }
}

// Drops the call and waits for the reply in `next`; a drop the service
// refuses outright (no call any more) is finished at once.
void TPxCustomTapiDevice::DropCall(TapiState next) {
    State_ = next;
    const int64_t r = Service_->Drop(Call_);
    // A result of zero, like an error, means no reply will come, so the drop is finished here.
    if (IsLineError(r) || r == 0) {
        Pending_ = 0;
        ActDropReply({});
        return;
    }
    Pending_ = r;
}

// ---------------------------------------------------------------- timer

void TPxCustomTapiDevice::Tick() {
    ++Seconds_;
    switch (State_) {
    case TapiState::DialRequested:
    case TapiState::InProgress:
    case TapiState::Answering: Status(false, false, 0, kLineCallState, csProceeding); break;
    case TapiState::WaitRedial:
        // With RetryWait_ of 30, ticks 1 to 29 report the wait and the 30th tick redials.
        if (Seconds_ < RetryWait_) {
            Own(tsWaitRetry);
        } else {
            // The running timer is retired rather than destroyed because this code runs inside its
            // handler; a fresh timer counts the new attempt.
            StopTimer();
            StartTimer();
            try {
                DialStep();
            } catch (const std::exception&) {
                // The line went away between attempts: give up as after the last one.
                StopTimer();
                State_ = TapiState::Idle;
                Notify(OnTapiFail);
                Log(TTapiLogCode::CallFinish);
                FinalStatus();
            }
        }
        break;
    default: StopTimer(); break;
    }
}

// ---------------------------------------------------------------- callback

TapiEvent TPxCustomTapiDevice::Classify(const Msg& m) const {
    switch (m.Message) {
    case kLineReply:
        // leCallUnavail is tested before request matching, so an in-use reply counts whatever its
        // request id.
        if (m.P2 == leCallUnavail) return TapiEvent::ReplyInUse;
        // A reply to any request other than Pending_ is ignored.
        if (static_cast<int64_t>(m.P1) != Pending_) return TapiEvent::Other;
        return m.P2 != 0 ? TapiEvent::ReplyFailed : TapiEvent::PendingReply;
    case kLineCallState:
        // The bits are tested in this order, so a message carrying several states is read as the
        // first one found.
        if (m.P1 & csConnected) return TapiEvent::Connected;
        if (m.P1 & csDisconnected) return TapiEvent::Disconnected;
        if (m.P1 & csIdle) return TapiEvent::CallIdle;
        if ((m.P1 & csOffering) && (Info_.MediaMode & kMediaAnswerable)) return TapiEvent::DataOffering;
        return TapiEvent::Other;
    case kLineLineDevState:
        // P3 is the ring count: with AnswerOnRing_ 2, the first ring is Other and the second
        // answers.
        if ((m.P1 & ldsRinging) && m.P3 >= AnswerOnRing_) return TapiEvent::RingsReached;
        return TapiEvent::Other;
    default: return TapiEvent::Other;
    }
}

// Rows are tried in order, with Any last as the fallback; Off, Idle and unlisted states share the
// Idle table.
const std::vector<TPxCustomTapiDevice::Row>& TPxCustomTapiDevice::Table(TapiState s) {
    using S = TapiState;
    using E = TapiEvent;
    using T = TPxCustomTapiDevice;
    static const std::vector<Row> kIdle{{E::Any, S::Idle, &T::ActStatus}};
    // Any message other than a failed reply, normally the pending reply's success, moves the call
    // into progress and starts the timer.
    static const std::vector<Row> kDialRequested{
        {E::ReplyInUse, S::DroppingFailure, &T::ActInUse},
        {E::ReplyFailed, S::DroppingFailure, &T::ActReplyFailed},
        {E::Any, S::InProgress, &T::ActFirstStatus},
    };
    static const std::vector<Row> kInProgress{
        {E::Connected, S::Connected, &T::ActConnect},
        {E::Disconnected, S::DroppingFailure, &T::ActDialDisconnected},
        {E::Any, S::InProgress, &T::ActStatus},
    };
    static const std::vector<Row> kWaitRedial{{E::Any, S::WaitRedial, &T::ActStatus}};
    static const std::vector<Row> kWaitIncoming{
        {E::DataOffering, S::Accepted, &T::ActAccept},
        {E::Any, S::WaitIncoming, &T::ActStatus},
    };
    static const std::vector<Row> kAccepted{
        {E::RingsReached, S::Answering, &T::ActAnswer},
        {E::Disconnected, S::DroppingDisconnect, &T::ActDrop},
        {E::CallIdle, S::DroppingDisconnect, &T::ActDrop},
        {E::Any, S::Accepted, &T::ActStatus},
    };
    static const std::vector<Row> kAnswering{
        {E::Connected, S::Connected, &T::ActConnect},
        {E::Disconnected, S::DroppingDisconnect, &T::ActDrop},
        {E::Any, S::Answering, &T::ActStatus},
    };
    static const std::vector<Row> kConnected{
        {E::Disconnected, S::DroppingDisconnect, &T::ActDrop},
        {E::Any, S::Connected, &T::ActStatus},
    };
    // Both dropping tables are alike; the state itself tells ActDropReply whether the call ends as
    // a failure or as a disconnect.
    static const std::vector<Row> kDroppingDisconnect{
        {E::PendingReply, S::DroppingDisconnect, &T::ActDropReply},
        {E::ReplyFailed, S::DroppingDisconnect, &T::ActDropReply},
        {E::Any, S::DroppingDisconnect, &T::ActStatus},
    };
    static const std::vector<Row> kDroppingFailure{
        {E::PendingReply, S::DroppingFailure, &T::ActDropReply},
        {E::ReplyFailed, S::DroppingFailure, &T::ActDropReply},
        {E::Any, S::DroppingFailure, &T::ActStatus},
    };
    switch (s) {
    case S::DialRequested: return kDialRequested;
    case S::InProgress: return kInProgress;
    case S::WaitRedial: return kWaitRedial;
    case S::WaitIncoming: return kWaitIncoming;
    case S::Accepted: return kAccepted;
    case S::Answering: return kAnswering;
    case S::Connected: return kConnected;
    case S::DroppingDisconnect: return kDroppingDisconnect;
    case S::DroppingFailure: return kDroppingFailure;
    default: return kIdle;
    }
}

void TPxCustomTapiDevice::LineCallback(uint32_t device, uint32_t message, uint32_t, uint32_t param1,
                                       uint32_t param2, uint32_t param3) {
    Retired_.clear();
    // Refreshed on every message, so Classify sees the current media mode and ActConnect sees the
    // rate.
    if (Call_) Service_->GetCallInfo(Call_, Info_);
    if (message == kLineCallState && (param1 & csOffering) && State_ == TapiState::WaitIncoming) {
        // The offered call is new: its handle arrives with the message.
        Call_ = device;
        Service_->GetCallInfo(Call_, Info_);
    }
    const Msg m{device, message, param1, param2, param3};
    const TapiEvent e = Classify(m);
    for (const Row& r : Table(State_)) {
        if (r.Event != e && r.Event != TapiEvent::Any) continue;
        // The next state is set before the action runs, so an action such as DropCall or
        // ActDropReply can replace it.
        State_ = r.Next;
        try {
            (this->*r.Do)(m);
        } catch (const std::exception&) {
            // A line function failed inside the callback: nothing can take
            // the exception here, so the call is given up.
            if (State_ != TapiState::Idle) {
                CloseLineNow();
                StopTimer();
                State_ = TapiState::Idle;
                Notify(OnTapiFail);
                FinalStatus();
            }
        }
        return;
    }
}

// ---------------------------------------------------------------- actions

void TPxCustomTapiDevice::ActStatus(const Msg& m) { Status(false, false, m.Device, m.Message, m.P1, m.P2, m.P3); }

void TPxCustomTapiDevice::ActFirstStatus(const Msg& m) {
    Seconds_ = 0;
    StartTimer();
    Status(true, false, m.Device, m.Message, m.P1, m.P2, m.P3);
}

void TPxCustomTapiDevice::ActInUse(const Msg&) {
    if (!Timer_) StartTimer();
    Own(tsInUse, true);
    Log(TTapiLogCode::DialFail);
    RetryPending_ = true;
    // The drop's result is not awaited; the call is treated as dropped at once.
    Service_->Drop(Call_);
    Pending_ = 0;
    ActDropReply({});
}

void TPxCustomTapiDevice::ActReplyFailed(const Msg& m) {
    // The service refused the call outright: no call state will follow.
    if (!Timer_) StartTimer();
    Status(true, false, m.Device, m.Message, m.P1, m.P2, m.P3);
    Own(tsDialFailed);
    Log(TTapiLogCode::DialFail);
    RetryPending_ = true;
    Pending_ = 0;
    ActDropReply({});
}

void TPxCustomTapiDevice::ActConnect(const Msg& m) {
    StopTimer();
    Status(false, true, m.Device, m.Message, m.P1, m.P2, m.P3);
    OpenPortOnCall();
    Notify(OnTapiConnect);
    Log(TTapiLogCode::Connected);
}

void TPxCustomTapiDevice::ActDialDisconnected(const Msg& m) {
    Status(false, false, m.Device, m.Message, m.P1, m.P2, m.P3);
    // A busy disconnect mode is reported as busy and anything else as a failed dial; both lead to
    // a retry.
    if (m.P2 & dmBusy) {
        Own(tsBusy);
        Log(TTapiLogCode::Busy);
    } else {
        Own(tsDialFailed);
        Log(TTapiLogCode::DialFail);
    }
    RetryPending_ = true;
    DropCall(TapiState::DroppingFailure);
}

void TPxCustomTapiDevice::ActAccept(const Msg& m) {
    Status(true, false, m.Device, m.Message, m.P1, m.P2, m.P3);
    // Accept's reply is not tracked; the call waits in Accepted until enough rings arrive.
    Service_->Accept(Call_);
    Log(TTapiLogCode::Accepting);
}

void TPxCustomTapiDevice::ActAnswer(const Msg& m) {
    Seconds_ = 0;
    StartTimer();
    Pending_ = Service_->Answer(Call_);
    Log(TTapiLogCode::Answering);
    Status(false, false, m.Device, m.Message, m.P1, m.P2, m.P3);
}

void TPxCustomTapiDevice::ActDrop(const Msg& m) {
    Status(false, false, m.Device, m.Message, m.P1, m.P2, m.P3);
    DropCall(TapiState::DroppingDisconnect);
}

void TPxCustomTapiDevice::ActDropReply(const Msg&) {
    // The call and line are released in every case, so a retry or a new Dial opens the line
    // afresh.
    if (Call_) Service_->Deallocate(Call_);
    Call_ = 0;
    if (LineOpen_) Service_->Close(Line_);
    LineOpen_ = false;
    Log(TTapiLogCode::Dropped);
    if (RetryPending_) {
        RetryPending_ = false;
        // With MaxAttempts_ 3, the third failure makes Attempt_ 4 and gives up; earlier failures
        // wait RetryWait_ seconds in WaitRedial.
        ++Attempt_;
        if (Attempt_ > MaxAttempts_) {
            State_ = TapiState::Idle;
            Notify(OnTapiFail);
            Log(TTapiLogCode::CallFinish);
            StopTimer();
            FinalStatus();
        } else {
            Seconds_ = 0;
            State_ = TapiState::WaitRedial;
            if (!Timer_) StartTimer();
            Own(tsWaitRetry);
        }
        return;
    }
    StopTimer();
    // A cancelled dial or answer ends with OnTapiFail; otherwise the port on the call is closed,
    // which also sets Idle.
    if (State_ == TapiState::DroppingFailure) {
        FinalStatus();
        State_ = TapiState::Idle;
        Notify(OnTapiFail);
        Log(TTapiLogCode::Cancelled);
    } else {
        FinalStatus();
        ClosePortOnCall();
    }
    Log(TTapiLogCode::CallFinish);
}

// ---------------------------------------------------------------- port

void TPxCustomTapiDevice::OpenPortOnCall() {
    if (!ComPort_) return;
    // The port is closed before its rate and device change; the rate comes from the last call
    // info.
    ComPort_->SetOpen(false);
    ComPort_->SetBaud(Info_.Rate);
    LineCommHandle h;
    Check(Service_->GetID(Call_, kDataModemClass, h));
    // The port's own layer and hook are saved only on the first handover, so a later call does not
    // save the call's layer as the port's own.
    if (!PortOnCall_) {
        SavedLayer_ = ComPort_->DeviceLayer();
        SavedHook_ = ComPort_->ActivateLayerHook();
    }
    PortOnCall_ = true;
    if (h.Layer) {
        // Changing the layer resets the telephony mode: keep the port's.
        const TTapiMode mode = ComPort_->TapiMode();
        const DeviceLayerTable* layer = h.Layer;
        ComPort_->SetDeviceLayer(dlOther);
        ComPort_->SetActivateLayerHook([layer] { return layer; });
        ComPort_->SetTapiMode(mode);
    }
    ComPort_->OpenWithDevice(h.Device);
    Notify(OnTapiPortOpen);
}

void TPxCustomTapiDevice::ClosePortOnCall() {
    if (ComPort_) {
        ComPort_->SetOpen(false);
        // The saved layer and hook are restored only if the port was handed a call's device, and
        // the telephony mode is kept across the layer change.
        if (PortOnCall_) {
            const TTapiMode mode = ComPort_->TapiMode();
            ComPort_->SetDeviceLayer(SavedLayer_);
            ComPort_->SetActivateLayerHook(SavedHook_);
            ComPort_->SetTapiMode(mode);
        }
    }
    PortOnCall_ = false;
    State_ = TapiState::Idle;
    Notify(OnTapiPortClose);
}

}  // namespace pellix
