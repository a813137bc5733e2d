// The port component: properties, the open and close sequences, and trigger
// messages turned into events.
#include "comm/com_port.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <exception>
#include <mutex>

#include "comm/error_codes.h"
#include "comm/exceptions.h"
#include "comm/serial_layer.h"
#include "comm/trace_log.h"

namespace pellix {

namespace {

// Port handles run from 1 to this bound; g_ports has one extra slot so a handle indexes it
// directly, and slot 0 stays unused.
constexpr int kMaxComponentHandles = 100;
// Upper bounds for the trace and dispatch-log buffer sizes; SetRecorderSize clamps any requested
// size to the bound of its recorder.
constexpr uint16_t kMaxTraceSize = 32760;
constexpr uint16_t kMaxLogSize = 65520;

// Guards g_ports, which maps each open handle to its component so trigger messages can find the
// port they belong to.
std::mutex g_portsMutex;
std::array<TPxCustomComPort*, kMaxComponentHandles + 1> g_ports{};

// Handles outside 1..kMaxComponentHandles are ignored rather than written, which keeps every index
// into g_ports in range.
void EnterPort(PortHandle h, TPxCustomComPort* port) {
    if (h < 1 || h > kMaxComponentHandles) return;
    std::lock_guard<std::mutex> lk(g_portsMutex);
    g_ports[h] = port;
}

// The slot is cleared only if it still points at this port, so a port leaving cannot erase an
// entry that another component has since taken for the same handle.
void LeavePort(PortHandle h, TPxCustomComPort* port) {
    if (h < 1 || h > kMaxComponentHandles) return;
    std::lock_guard<std::mutex> lk(g_portsMutex);
    if (g_ports[h] == port) g_ports[h] = nullptr;
}

// tlOn and tlPause both mean a recorder buffer exists at the port layer; every other state means
// none does, so Abort, Clear and Dump are only called when this holds.
bool ActiveTrace(TTraceLogState s) { return s == tlOn || s == tlPause; }

// The flat calls of one recorder.
struct RecorderCalls {
    // The flat calls of each recorder share these signatures, so one table per recorder lets the
    // recorder methods below serve both without duplicating their logic.
    uint16_t MaxSize;
    int (*Init)(PortHandle, int);
    int (*Clear)(PortHandle);
    int (*Abort)(PortHandle);
    int (*Start)(PortHandle);
    int (*Stop)(PortHandle);
    int (*Dump)(PortHandle, const std::string&, bool, bool);
    int (*Append)(PortHandle, const std::string&, bool, bool);
};
constexpr RecorderCalls kTraceCalls{kMaxTraceSize,        &pellix::InitTracing,  &pellix::ClearTracing,
                                    &pellix::AbortTracing, &pellix::StartTracing, &pellix::StopTracing,
                                    &pellix::DumpTrace,    &pellix::AppendTrace};
constexpr RecorderCalls kLogCalls{kMaxLogSize,       &InitDispatchLog,  &ClearDispatchLog,
                                  &AbortDispatchLog, &StartDispatchLog, &StopDispatchLog,
                                  &DumpDispatchLog,  &AppendDispatchLog};

// A true argument selects the dispatch-log table and false the trace table; each call site passes
// r == Recorder::Log.
const RecorderCalls& CallsOf(bool log) { return log ? kLogCalls : kTraceCalls; }


}  // namespace

// Returns null for an out-of-range handle or an empty slot; HandleMessage depends on that to drop
// messages for ports that are no longer registered.
TPxCustomComPort* TPxCustomComPort::FromHandle(PortHandle h) {
    if (h < 1 || h > kMaxComponentHandles) return nullptr;
    std::lock_guard<std::mutex> lk(g_portsMutex);
    return g_ports[h];
}

TPxCustomComPort::TPxCustomComPort() = default;

TPxCustomComPort::~TPxCustomComPort() {
    // Derived parts are gone already; a derived class closes in its own
    // destructor when it needs its events raised.
    if (Open_) {
        // A destructor must not let an exception escape, so any failure while closing, including a
        // dump error rethrown by DoClose, is swallowed here.
        try {
            DoClose();
        } catch (...) {
        }
    }
}

// Every port-layer result goes through Check together with the loading flag and comes back as the
// return value, so callers can test it or use it as data.
int TPxCustomComPort::Check(int code) { return CheckException(code, Loading_); }

// ---------------------------------------------------------------- loading

void TPxCustomComPort::BeginLoad() { Loading_ = true; }

// An open requested while loading was only recorded in OpenPending_; it takes place here once all
// properties are set, so the port opens with the final values.
void TPxCustomComPort::EndLoad() {
    Loading_ = false;
    if (OpenPending_) {
        OpenPending_ = false;
        SetOpen(true);
    }
}

// ---------------------------------------------------------------- open / close

bool TPxCustomComPort::LayerAllowed(TDeviceLayer v) const { return v == dlNone || v == dlWin32 || v == dlOther; }

// Ignored while open or for a layer LayerAllowed rejects; otherwise the layer is stored and
// TapiMode_ is reset to match it.
void TPxCustomComPort::SetDeviceLayer(TDeviceLayer v) {
    if (Open_ || !LayerAllowed(v)) return;
    DeviceLayer_ = v;
    if (v == dlWinsock) {
        TapiMode_ = tmOff;
        UseMSRShadow_ = false;
    } else {
        TapiMode_ = tmAuto;
    }
}

// A port can be opened either by number or by device name; when both are unset DoOpen reports
// ecNoPortSelected.
bool TPxCustomComPort::CheckPortNumber() const { return ComNumber_ != 0 || !DeviceName_.empty(); }

// dlWin32 installs the serial layer; dlOther asks ActivateHook_ for a table and fails with
// ecNullApi when there is no hook or it returns null; any other layer, dlNone included, also
// yields ecNullApi.
int TPxCustomComPort::ActivateDeviceLayer() {
    switch (DeviceLayer_) {
    case dlWin32:
        InstallDeviceLayer(SerialDeviceLayer());
        return 0;
    case dlOther: {
        if (!ActivateHook_) return ecNullApi;
        const DeviceLayerTable* t = ActivateHook_();
        if (!t) return ecNullApi;
        InstallDeviceLayer(*t);
        return 0;
    }
    default:
        return ecNullApi;
    }
}

// An explicit DeviceName_ takes precedence over ComNumber_; for example ComNumber_ 3 with an empty
// name opens "COM3".
int TPxCustomComPort::OpenDevice() {
    std::string name = DeviceName_;
    if (name.empty()) name = "COM" + std::to_string(ComNumber_);   // the device layer resolves it
    int r = OpenPort(name, static_cast<uint16_t>(DispatcherMode_), Baud_, Parity_, DataBits_, StopBits_, InSize_,
                     OutSize_);
    // Port-layer result -5 becomes ecAlreadyOpen and -2 or -3 become ecBadId; any other value,
    // including a handle, passes through unchanged.
    if (r == -5) return ecAlreadyOpen;
    if (r == -2 || r == -3) return ecBadId;
    return r;
}

// While loading, only the last requested state is kept; otherwise opening an open port or closing
// a closed one does nothing.
void TPxCustomComPort::SetOpen(bool v) {
    if (Loading_) {
        OpenPending_ = v;
        return;
    }
    if (v && !Open_) DoOpen();
    else if (!v && Open_) DoClose();
}

// Takes a device that is already set up instead of opening by name or number; it does nothing
// while open or loading.
void TPxCustomComPort::OpenWithDevice(int device) {
    if (Open_ || Loading_) return;
    DoOpen(device);
}

void TPxCustomComPort::DoOpen(int keepDevice) {
    // tmOn hands opening to the telephony device, which comes back through
    // OpenWithDevice with its call's device; this component then opens as usual.
    if (keepDevice < 0 && !CheckPortNumber()) {
        Check(ecNoPortSelected);
        return;
    }
    // The layer is installed before anything else is built, so a failure here leaves no hidden
    // target and no handle behind.
    if (Check(ActivateDeviceLayer()) < 0) return;

    MessageLoop* loop = MessageLoop::ForCurrentThread();
    if (!loop) {
        Check(ecInternal);
        return;
    }
    // Targets retired by an earlier close while their handler was still running can be destroyed
    // here, since no handler of theirs is active by the time of a new open.
    Retired_.clear();
    Hidden_ = std::make_unique<MessageTarget>(*loop, [this](const Message& m) -> LResult {
        // HandlerDepth_ tells DoClose that a close was called from inside this handler, so it must
        // not destroy the target whose lambda is still executing.
        ++HandlerDepth_;
        LResult r = 0;
        try {
            r = HandleMessage(m);
        } catch (const std::exception& e) {
            // An event handler's failure must not unwind through the dispatcher.
            std::fprintf(stderr, "pellix: %s\n", e.what());
        } catch (...) {
        }
        --HandlerDepth_;
        return r;
    });

    // The hidden target exists before the port opens so RegisterTriggerHandler can use it at once;
    // if the open throws, the target is discarded before rethrowing.
    int r;
    try {
        r = keepDevice >= 0 ? OpenPortKeep(keepDevice, static_cast<uint16_t>(DispatcherMode_), Baud_, Parity_,
                                           DataBits_, StopBits_, InSize_, OutSize_)
                            : OpenDevice();
    } catch (...) {
        Hidden_.reset();
        throw;
    }
    if (r < 1 || r > kMaxComponentHandles) {
        Hidden_.reset();
        // A non-negative result outside 1..kMaxComponentHandles, such as 0 or 101, cannot index
        // g_ports and is reported as ecNoHandles; negative results are passed on as error codes.
        if (r >= 0) r = ecNoHandles;
        Check(r);
        return;
    }
    Handle_ = static_cast<PortHandle>(r);
    if (keepDevice >= 0) {
        // The line is as the telephony service set it up: take its settings.
        uint32_t baud = 0;
        int parity = 0, dataBits = 8, stopBits = 1;
        // When the line settings cannot be read, the component keeps its own Baud_, Parity_,
        // DataBits_ and StopBits_.
        if (GetLine(Handle_, baud, parity, dataBits, stopBits) == 0) {
            Baud_ = baud;
            Parity_ = static_cast<TParity>(parity);
            DataBits_ = static_cast<uint16_t>(dataBits);
            StopBits_ = static_cast<uint16_t>(stopBits);
        }
    }
    // If any setting fails, the port is closed and the component returns to its closed state
    // before the exception continues, so Open_ never stays true for a half-configured port.
    try {
        ApplyProperties();
    } catch (...) {
        ClosePort(Handle_);
        Handle_ = 0;
        Hidden_.reset();
        throw;
    }
    // Open_ and the g_ports entry are set before the trigger handler is registered, so the first
    // trigger message already finds this port through FromHandle.
    Open_ = true;
    EnterPort(Handle_, this);

    RegisterTriggerHandler(Handle_, Hidden_.get(), nullptr, false);
    // Triggers saved by a previous DoClose or by Assign are reinstated once and TriggerLength_
    // follows them; TriggersSaved_ is cleared so a later open does not reapply them.
    if (TriggersSaved_ && SavedTriggers_) {
        SetTriggers(Handle_, *SavedTriggers_);
        TriggerLength_ = SavedTriggers_->TriggerLength;
        TriggersSaved_ = false;
    }
    NotifyUsers(true);
    if (OnPortOpen) OnPortOpen(*this);
}

// Users and OnPortClose are told first, while the handle is still valid; then recorders are
// dumped, triggers saved, the handler removed and the port closed.
void TPxCustomComPort::DoClose() {
    if (!Open_) return;
    NotifyUsers(false);
    if (OnPortClose) OnPortClose(*this);
    PortClosing();

    // The close goes on whatever a dump reports; the first failure is raised at the end.
    std::exception_ptr failure;
    try {
        // Each dump failure is caught so the close always completes; only the first is kept and
        // rethrown after Open_ is false.
        SetTracing(tlDump);
    } catch (...) {
        failure = std::current_exception();
    }
    try {
        SetLogging(tlDump);
    } catch (...) {
        if (!failure) failure = std::current_exception();
    }
    if (!SavedTriggers_) SavedTriggers_ = std::make_unique<TriggerSaveArea>();
    // The current triggers are saved so the next DoOpen can restore them; this is what lets
    // SetComNumber reopen a port with its triggers intact.
    if (GetTriggers(Handle_, *SavedTriggers_) == 0) TriggersSaved_ = true;

    if (Hidden_) {
        DeregisterTriggerHandler(Handle_, Hidden_.get(), nullptr);
        // Closing from inside the handler moves the target into Retired_ to keep its running
        // lambda alive; otherwise reset destroys it immediately.
        if (HandlerDepth_ > 0) Retired_.push_back(std::move(Hidden_));
        Hidden_.reset();
    }
    ClosePort(Handle_);
    LeavePort(Handle_, this);
    Handle_ = 0;
    Open_ = false;
    if (failure) std::rethrow_exception(failure);
}

// A port just opened has the dispatcher's defaults: every setting goes on,
// in this order, whether or not it differs from them.
void TPxCustomComPort::ApplyProperties() {
    // Only recorders in state tlOn are initialized on open; the size used is the one already
    // clamped by SetRecorderSize.
    if (Trace_.State == tlOn) Check(kTraceCalls.Init(Handle_, Trace_.Size));
    if (Log_.State == tlOn) Check(kLogCalls.Init(Handle_, Log_.Size));
    ApplyFlowControl();
    ApplyFlowChars();
    ApplyTriggerLength();
    // DTR and RTS are not applied on the dlFossil layer; every other setting is applied on every
    // layer.
    if (DeviceLayer_ != dlFossil) {
        ApplyDtr();
        ApplyRts();
    }
    ApplyPortOptions();
}

void TPxCustomComPort::ApplyLine() { Check(SetLine(Handle_, Baud_, Parity_, DataBits_, StopBits_)); }
void TPxCustomComPort::ApplyQueues() { Check(SetupQueues(Handle_, InSize_, OutSize_)); }
void TPxCustomComPort::ApplyFlowChars() { Check(SetFlowChars(Handle_, XOnChar_, XOffChar_)); }
void TPxCustomComPort::ApplyDtr() { Check(SetDtr(Handle_, DTR_)); }
void TPxCustomComPort::ApplyRts() { Check(SetRts(Handle_, RTS_)); }
void TPxCustomComPort::ApplyTriggerLength() { Check(pellix::SetTriggerLength(Handle_, TriggerLength_)); }

// The three booleans are combined into one options word, so changing any one of them resends all
// three.
void TPxCustomComPort::ApplyPortOptions() {
    Check(SetPortOptions(Handle_, static_cast<uint16_t>((UseMSRShadow_ ? poUseMsrShadow : 0) |
                                                         (ImmediateGet_ ? poImmediateGet : 0) |
                                                         (UseEventWord_ ? poUseEventWord : 0))));
}

// Users run from the most recently registered to the first; iterating a copy keeps the loop valid
// if a callback deregisters a user.
void TPxCustomComPort::NotifyUsers(bool opening) {
    // Last registered first; a user may deregister itself meanwhile.
    std::vector<PortUser> users = Users_;
    for (auto it = users.rbegin(); it != users.rend(); ++it) {
        if (it->Proc) {
            it->Proc(it->UserValue, this, opening);
        } else {
            // Window users get the open or close message with a send timeout instead of a
            // callback.
            it->Window.Send(opening ? PortOpenMsg : PortCloseMsg, 0, 0, kWindowSendTimeoutMs);
        }
    }
}

// ---------------------------------------------------------------- trigger messages

LResult TPxCustomComPort::HandleMessage(const Message& m) {
    // Messages outside the trigger range are ignored; the port is found from the handle in lParam,
    // so the events raised are those of the port that owns that handle.
    if (m.Msg < TriggerAvailMsg || m.Msg > TriggerStatusMsg) return 0;
    const PortHandle h = PortOfLParam(m.lParam);
    TPxCustomComPort* cp = FromHandle(h);
    if (!cp) return 0;
    const uint16_t w = static_cast<uint16_t>(m.wParam);
    // OnTrigger fires for every trigger message before the specific event; for TriggerAvailMsg its
    // last argument repeats the count in wParam, otherwise it is the value taken from lParam.
    if (cp->OnTrigger) cp->OnTrigger(*cp, m.Msg, w, m.Msg == TriggerAvailMsg ? w : ValueOfLParam(m.lParam));
    switch (m.Msg) {
    case TriggerAvailMsg:
        if (cp->OnTriggerAvail) cp->OnTriggerAvail(*cp, w);
        break;
    case TriggerDataMsg:
        if (cp->OnTriggerData) cp->OnTriggerData(*cp, w);
        break;
    case TriggerTimerMsg:
        if (cp->OnTriggerTimer) cp->OnTriggerTimer(*cp, w);
        break;
    case TriggerStatusMsg:
        if (cp->OnTriggerStatus) cp->OnTriggerStatus(*cp, w);
        // For a status trigger, the trigger type decides which further event runs; the line-error
        // event receives the current line error and break state read from the port.
        switch (GetStatusTriggerType(h, w)) {
        case stModem:
            if (cp->OnTriggerModemStatus) cp->OnTriggerModemStatus(*cp);
            break;
        case stLine:
            if (cp->OnTriggerLineError) {
                uint16_t err = static_cast<uint16_t>(GetLineError(h));
                bool brk = GetLineBreak(h);
                cp->OnTriggerLineError(*cp, err, brk);
            }
            break;
        case stOutBuffFree:
            if (cp->OnTriggerOutbuffFree) cp->OnTriggerOutbuffFree(*cp);
            break;
        case stOutBuffUsed:
            if (cp->OnTriggerOutbuffUsed) cp->OnTriggerOutbuffUsed(*cp);
            break;
        case stOutSent:
            if (cp->OnTriggerOutSent) cp->OnTriggerOutSent(*cp);
            break;
        }
        break;
    }
    return 0;
}

// ---------------------------------------------------------------- properties

void TPxCustomComPort::SetComNumber(uint16_t v) {
    // Changing the number of an open port closes and reopens it; the recorder states are restored
    // in between because the dumps in DoClose leave them tlOff.
    if (v == ComNumber_) return;
    if (!Open_) {
        ComNumber_ = v;
        return;
    }
    const TTraceLogState tracing = Trace_.State, logging = Log_.State;
    DoClose();   // saves the triggers
    ComNumber_ = v;
    Trace_.State = tracing;
    Log_.State = logging;
    DoOpen();    // restores them
}

void TPxCustomComPort::SetDeviceName(const std::string& v) { DeviceName_ = v; }

void TPxCustomComPort::SetBaud(uint32_t v) {
    if (v == Baud_) return;
    Baud_ = v;
    if (Open_) ApplyLine();
}

void TPxCustomComPort::SetParity(TParity v) {
    if (v == Parity_) return;
    Parity_ = v;
    if (Open_) ApplyLine();
}

void TPxCustomComPort::SetDataBits(uint16_t v) {
    if (v == DataBits_) return;
    DataBits_ = v;
    if (Open_) ApplyLine();
}

void TPxCustomComPort::SetStopBits(uint16_t v) {
    if (v == StopBits_) return;
    StopBits_ = v;
    if (Open_) ApplyLine();
}

void TPxCustomComPort::SetInSize(uint16_t v) {
    if (v == InSize_) return;
    InSize_ = v;
    if (Open_) ApplyQueues();
}

void TPxCustomComPort::SetOutSize(uint16_t v) {
    if (v == OutSize_) return;
    OutSize_ = v;
    if (Open_) ApplyQueues();
}

void TPxCustomComPort::SetAutoOpen(bool v) { AutoOpen_ = v; }

void TPxCustomComPort::SetDispatcherMode(TDispatcherMode v) {
    // Ignored while open; only dNone and dWin32 are accepted.
    if (Open_ || (v != dNone && v != dWin32)) return;
    DispatcherMode_ = v;
}

// Zero or out-of-range thresholds fall back to fixed fractions of InSize_; for example, InSize_
// 4096 gives BufferFull_ 3686 and BufferResume_ 409.
void TPxCustomComPort::FixThresholds() {
    if (BufferFull_ == 0 || BufferFull_ > InSize_) BufferFull_ = static_cast<uint16_t>(InSize_ * 9 / 10);
    if (BufferResume_ == 0 || BufferResume_ > BufferFull_) BufferResume_ = static_cast<uint16_t>(InSize_ / 10);
}

void TPxCustomComPort::ApplyFlowControl() {
    // Thresholds are only repaired when some flow control is on; both the hardware and the
    // software setting are then sent, each as on or off.
    if (HWFlowOptions_ || SWFlowOptions_ != swfNone) FixThresholds();
    ApplyHWFlow();
    ApplySWFlow();
}

void TPxCustomComPort::ApplyHWFlow() {
    if (HWFlowOptions_) Check(HWFlowOn(Handle_, BufferFull_, BufferResume_, HWFlowOptions_));
    else Check(HWFlowOff(Handle_));
}

void TPxCustomComPort::ApplySWFlow() {
    // swfReceive, swfTransmit and swfBoth map to the receive flag, the transmit flag or both; any
    // other value turns software flow control off.
    int opt = SWFlowOptions_ == swfReceive ? sfReceive
            : SWFlowOptions_ == swfTransmit ? sfTransmit
            : SWFlowOptions_ == swfBoth ? (sfReceive | sfTransmit) : 0;
    if (opt) Check(SWFlowOn(Handle_, BufferFull_, BufferResume_, opt));
    else Check(SWFlowOff(Handle_));
}

void TPxCustomComPort::SetHWFlowOptions(THWFlowSet v) {
    // Only the low four option bits are kept, so values that differ only above them count as
    // unchanged.
    v &= 0x0F;
    if (v == HWFlowOptions_) return;
    HWFlowOptions_ = v;
    if (v) FixThresholds();
    if (Open_) ApplyHWFlow();
}

void TPxCustomComPort::SetSWFlowOptions(TSWFlowOptions v) {
    if (v == SWFlowOptions_) return;
    SWFlowOptions_ = v;
    if (v != swfNone) FixThresholds();
    if (Open_) ApplySWFlow();
}

// New thresholds reach an open port with the flow control they belong to.
void TPxCustomComPort::ReapplyFlowControl() {
    if (Open_) ApplyFlowControl();
}

void TPxCustomComPort::SetBufferFull(uint16_t v) {
    // A value above InSize_ is replaced by 90 percent of InSize_; the new threshold reaches an
    // open port at once through ReapplyFlowControl.
    if (v > InSize_) v = static_cast<uint16_t>(InSize_ * 9 / 10);
    BufferFull_ = v;
    ReapplyFlowControl();
}

void TPxCustomComPort::SetBufferResume(uint16_t v) {
    // A resume level above BufferFull_ is replaced by a tenth of InSize_.
    if (v > BufferFull_) v = static_cast<uint16_t>(InSize_ / 10);
    BufferResume_ = v;
    ReapplyFlowControl();
}

void TPxCustomComPort::SetXOnChar(uint8_t v) {
    if (v == XOnChar_) return;
    XOnChar_ = v;
    if (Open_) ApplyFlowChars();
}

void TPxCustomComPort::SetXOffChar(uint8_t v) {
    if (v == XOffChar_) return;
    XOffChar_ = v;
    if (Open_) ApplyFlowChars();
}

void TPxCustomComPort::SetDTR(bool v) {
    if (v == DTR_) return;
    DTR_ = v;
    if (Open_) ApplyDtr();
}

void TPxCustomComPort::SetRTS(bool v) {
    if (v == RTS_) return;
    RTS_ = v;
    if (Open_) ApplyRts();
}

void TPxCustomComPort::SetTriggerLength(uint16_t v) {
    if (v == TriggerLength_) return;
    TriggerLength_ = v;
    if (Open_) ApplyTriggerLength();
}

void TPxCustomComPort::SetUseMSRShadow(bool v) {
    if (v == UseMSRShadow_) return;
    UseMSRShadow_ = v;
    if (Open_) ApplyPortOptions();
}

void TPxCustomComPort::SetImmediateGet(bool v) {
    if (v == ImmediateGet_) return;
    ImmediateGet_ = v;
    if (Open_) ApplyPortOptions();
}

void TPxCustomComPort::SetUseEventWord(bool v) {
    if (v == UseEventWord_) return;
    UseEventWord_ = v;
    if (Open_) ApplyPortOptions();
}

void TPxCustomComPort::SetCommNotificationLevel(uint16_t v) { CommNotificationLevel_ = v; }

void TPxCustomComPort::SetTapiMode(TTapiMode v) { TapiMode_ = v; }

// ---------------------------------------------------------------- trace and dispatch log

void TPxCustomComPort::SetRecorderSize(Recorder r, uint16_t v) {
    // The size is clamped to the recorder's maximum; an active recorder is aborted and re-created
    // at the new size, and a paused one is paused again.
    RecorderSettings& rec = Settings(r);
    rec.Size = std::min(v, CallsOf(r == Recorder::Log).MaxSize);
    if (Open_ && ActiveTrace(rec.State)) {
        // Re-create the buffer at the new size, in the state it was in.
        const TTraceLogState was = rec.State;
        Check(CallsOf(r == Recorder::Log).Abort(Handle_));
        rec.State = tlOff;
        SetRecorderState(r, tlOn);
        if (was == tlPause) SetRecorderState(r, tlPause);
    }
}

void TPxCustomComPort::SetRecorderState(Recorder r, TTraceLogState v) {
    RecorderSettings& rec = Settings(r);
    const RecorderCalls& calls = CallsOf(r == Recorder::Log);
    TTraceLogState& state = rec.State;
    // A closed port keeps only tlOn or tlOff, since there is no buffer to pause, dump or clear;
    // ApplyProperties acts on tlOn when the port opens.
    if (!Open_) {
        state = v == tlOn ? tlOn : tlOff;
        return;
    }
    const PortHandle h = Handle_;
    const bool active = ActiveTrace(state);
    switch (v) {
    case tlOff:
        if (active) Check(calls.Abort(h));
        state = tlOff;
        break;
    case tlOn:
        if (state == tlPause) Check(calls.Start(h));
        else if (state != tlOn) Check(calls.Init(h, rec.Size));
        state = tlOn;
        break;
    case tlDump:
    case tlAppend:
        // Dump and append do nothing unless a buffer exists; the state goes to tlOff first because
        // the dump frees the buffer whether or not it succeeds.
        if (!active) break;
        state = tlOff;   // the dump frees the buffer, whatever it reports
        // Start comes before the dump so a paused recorder resumes before being written out.
        Check(calls.Start(h));
        Check((v == tlDump ? calls.Dump : calls.Append)(h, rec.Name, rec.Hex, rec.Named));
        break;
    case tlClear:
        if (active) Check(calls.Clear(h));
        break;
    case tlPause:
        // Only a running recorder can be paused; from any other state this is a no-op.
        if (state != tlOn) break;
        Check(calls.Stop(h));
        state = tlPause;
        break;
    }
}

void TPxCustomComPort::InitRecorder(Recorder r, uint16_t size) {
    if (size) SetRecorderSize(r, size);
    // Calls Handle(), so an AutoOpen_ component opens here if it was closed.
    Check(CallsOf(r == Recorder::Log).Init(Handle(), Settings(r).Size));
    Settings(r).State = tlOn;
}

void TPxCustomComPort::WriteRecorder(Recorder r, const std::string& file, bool hex, bool append) {
    Settings(r).State = tlOff;
    // The file is always written with the named flag set, whatever the recorder's Named setting
    // holds.
    Check((append ? CallsOf(r == Recorder::Log).Append : CallsOf(r == Recorder::Log).Dump)(Handle(), file, hex, true));
}

void TPxCustomComPort::ClearRecorder(Recorder r) { Check(CallsOf(r == Recorder::Log).Clear(Handle())); }

void TPxCustomComPort::AbortRecorder(Recorder r) {
    Settings(r).State = tlOff;
    Check(CallsOf(r == Recorder::Log).Abort(Handle()));
}

void TPxCustomComPort::RunRecorder(Recorder r, bool run) {
    Check((run ? CallsOf(r == Recorder::Log).Start : CallsOf(r == Recorder::Log).Stop)(Handle()));
    Settings(r).State = run ? tlOn : tlPause;
}

// ---------------------------------------------------------------- methods

PortHandle TPxCustomComPort::Handle() {
    // While loading, first use only asks for the open that EndLoad performs.
    if (!Open_ && AutoOpen_) SetOpen(true);
    return Handle_;
}

// These status reads return false, leNoError or 0 on a closed port without using the handle; the
// methods that call Handle() can open the port first.
bool TPxCustomComPort::CTS() { return Open_ && CheckCTS(Handle_); }
bool TPxCustomComPort::DSR() { return Open_ && CheckDSR(Handle_); }
bool TPxCustomComPort::RI() { return Open_ && CheckRI(Handle_); }
bool TPxCustomComPort::DCD() { return Open_ && CheckDCD(Handle_); }
int TPxCustomComPort::LineError() { return Open_ ? Check(GetLineError(Handle_)) : leNoError; }
bool TPxCustomComPort::LineBreak() { return Open_ && GetLineBreak(Handle_); }
int TPxCustomComPort::InBuffUsed() { return Open_ ? Check(pellix::InBuffUsed(Handle_)) : 0; }
int TPxCustomComPort::OutBuffUsed() { return Open_ ? Check(pellix::OutBuffUsed(Handle_)) : 0; }
void TPxCustomComPort::FlushInBuffer() { Check(pellix::FlushInBuffer(Handle())); }
void TPxCustomComPort::FlushOutBuffer() { Check(pellix::FlushOutBuffer(Handle())); }
bool TPxCustomComPort::CharReady() { return pellix::CharReady(Handle()); }

uint8_t TPxCustomComPort::PeekChar(int index) {
    // A negative result after Check becomes byte 0, so a caller cannot tell a failed read from a
    // received zero byte by the return value alone.
    int r = Check(pellix::PeekChar(Handle(), index));
    return r < 0 ? 0 : static_cast<uint8_t>(r);
}

uint8_t TPxCustomComPort::GetChar() {
    int r = Check(pellix::GetChar(Handle()));
    return r < 0 ? 0 : static_cast<uint8_t>(r);
}

void TPxCustomComPort::PutChar(uint8_t c) { Check(pellix::PutChar(Handle(), c)); }
void TPxCustomComPort::PutString(const std::string& text) { Check(pellix::PutString(Handle(), text)); }
void TPxCustomComPort::PutBlock(const void* bytes, int count) { Check(pellix::PutBlock(Handle(), bytes, count)); }
void TPxCustomComPort::ProcessCommunications() { Check(pellix::ProcessCommunications(Handle())); }

TriggerHandle TPxCustomComPort::AddDataTrigger(const std::string& text, bool ignoreCase) {
    return static_cast<TriggerHandle>(Check(pellix::AddDataTrigger(Handle(), text, ignoreCase)));
}

TriggerHandle TPxCustomComPort::AddTimerTrigger() {
    return static_cast<TriggerHandle>(Check(pellix::AddTimerTrigger(Handle())));
}

TriggerHandle TPxCustomComPort::AddStatusTrigger(uint16_t type) {
    return static_cast<TriggerHandle>(Check(pellix::AddStatusTrigger(Handle(), type)));
}

void TPxCustomComPort::RemoveTrigger(TriggerHandle t) {
    // Removing the data-available trigger also zeroes TriggerLength_ so the stored length matches
    // the port; nothing happens on a closed port.
    if (!Open_) return;
    Check(pellix::RemoveTrigger(Handle_, t));
    if (t == kAvailTrigger) TriggerLength_ = 0;
}

void TPxCustomComPort::RemoveAllTriggers() {
    if (!Open_) return;
    Check(ClearTriggers(Handle_));
    TriggerLength_ = 0;
}

void TPxCustomComPort::SetTimerTrigger(TriggerHandle t, int32_t ticks, bool activate) {
    Check(pellix::SetTimerTrigger(Handle(), t, ticks, activate));
}

void TPxCustomComPort::SetStatusTrigger(TriggerHandle t, uint16_t value, bool activate) {
    Check(pellix::SetStatusTrigger(Handle(), t, value, activate));
}

void TPxCustomComPort::SendBreak(int32_t ticks, bool yield) { Check(pellix::SendBreak(Handle(), ticks, yield)); }

std::string TPxCustomComPort::ErrorMsg(int code) const { return pellix::ErrorMsg(code); }

// ---------------------------------------------------------------- port users

void TPxCustomComPort::RegisterUserWindow(MessageTarget* window) {
    // The window is kept both as a reference for sending messages and as a raw pointer used only
    // to match it again at deregistration; a null window is ignored.
    if (!window) return;
    PortUser u;
    u.Window = window->Ref();
    u.WindowKey = window;
    Users_.push_back(u);
}

void TPxCustomComPort::RegisterUserCallback(TPortUserProc proc, void* userValue) {
    if (!proc) return;
    PortUser u;
    u.Proc = proc;
    u.UserValue = userValue;
    Users_.push_back(u);
}

void TPxCustomComPort::DeregisterUserWindow(MessageTarget* window) {
    for (auto it = Users_.begin(); it != Users_.end(); ++it)
        if (!it->Proc && it->WindowKey == window) {
            Users_.erase(it);
            return;
        }
}

void TPxCustomComPort::DeregisterUserCallback(TPortUserProc proc) {
    for (auto it = Users_.begin(); it != Users_.end(); ++it)
        if (it->Proc == proc) {
            Users_.erase(it);
            return;
        }
}

// ---------------------------------------------------------------- Assign

void TPxCustomComPort::CopyFrom(const TPxCustomComPort& o) {
    // Only settings and event handlers are copied; Handle_, Open_, the hidden target and the saved
    // triggers stay with each component.
    DeviceLayer_ = o.DeviceLayer_;
    ComNumber_ = o.ComNumber_;
    DeviceName_ = o.DeviceName_;
    Baud_ = o.Baud_;
    Parity_ = o.Parity_;
    DataBits_ = o.DataBits_;
    StopBits_ = o.StopBits_;
    InSize_ = o.InSize_;
    OutSize_ = o.OutSize_;
    AutoOpen_ = o.AutoOpen_;
    DispatcherMode_ = o.DispatcherMode_;
    HWFlowOptions_ = o.HWFlowOptions_;
    SWFlowOptions_ = o.SWFlowOptions_;
    XOnChar_ = o.XOnChar_;
    XOffChar_ = o.XOffChar_;
    BufferFull_ = o.BufferFull_;
    BufferResume_ = o.BufferResume_;
    DTR_ = o.DTR_;
    RTS_ = o.RTS_;
    Trace_ = o.Trace_;
    // A paused recorder is copied as tlOn, since a component that is not open holds only tlOn or
    // tlOff.
    Trace_.State = ActiveTrace(o.Trace_.State) ? tlOn : tlOff;
    Log_ = o.Log_;
    Log_.State = ActiveTrace(o.Log_.State) ? tlOn : tlOff;
    UseMSRShadow_ = o.UseMSRShadow_;
    UseEventWord_ = o.UseEventWord_;
    TriggerLength_ = o.TriggerLength_;
    CommNotificationLevel_ = o.CommNotificationLevel_;
    TapiMode_ = o.TapiMode_;
    ImmediateGet_ = o.ImmediateGet_;
    ActivateHook_ = o.ActivateHook_;

    OnTrigger = o.OnTrigger;
    OnTriggerAvail = o.OnTriggerAvail;
    OnTriggerData = o.OnTriggerData;
    OnTriggerStatus = o.OnTriggerStatus;
    OnTriggerTimer = o.OnTriggerTimer;
    OnTriggerLineError = o.OnTriggerLineError;
    OnTriggerModemStatus = o.OnTriggerModemStatus;
    OnTriggerOutbuffFree = o.OnTriggerOutbuffFree;
    OnTriggerOutbuffUsed = o.OnTriggerOutbuffUsed;
    OnTriggerOutSent = o.OnTriggerOutSent;
    OnWaitChar = o.OnWaitChar;
    OnPortOpen = o.OnPortOpen;
    OnPortClose = o.OnPortClose;

    Users_ = o.Users_;
}

void TPxCustomComPort::Assign(TPxCustomComPort& other) {
    if (&other == this) return;
    if (Open_) DoClose();
    CopyFrom(other);
    // A layer that LayerAllowed rejects would make SetDeviceLayer unusable, so it falls back to
    // dlWin32.
    if (!LayerAllowed(DeviceLayer_)) DeviceLayer_ = dlWin32;
    TriggersSaved_ = false;
    // Triggers are read from the other port while it is open so that this component's next DoOpen
    // installs the same set.
    if (other.Open_) {
        if (!SavedTriggers_) SavedTriggers_ = std::make_unique<TriggerSaveArea>();
        if (GetTriggers(other.Handle_, *SavedTriggers_) == 0) TriggersSaved_ = true;
    }
}

}  // namespace pellix
