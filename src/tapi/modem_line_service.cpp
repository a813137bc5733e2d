// The modem line service.
#include "tapi/modem_line_service.h"

#include <algorithm>

#include "comm/com_port.h"
#include "comm/error_codes.h"
#include "comm/serial_layer.h"
#include "modem/modem.h"
#include "modem/virtual_modem_layer.h"
#include "platform/private_profile.h"
#include "tapi/shared_device.h"

namespace pellix {

namespace {
// Input and output queue size of each device a line opens.
constexpr uint16_t kLineQueueSize = 8192;
constexpr uint32_t kRingGapTimer = 1;
constexpr uint32_t kCarrierTimer = 2;
// A caller who stops ringing this long has gone away.
constexpr uint32_t kRingGapMs = 10000;
// How often DCD is checked while a call is connected or handed over.
constexpr uint32_t kCarrierPollMs = 250;
// The engine counts rings for us but must never answer by itself.
constexpr int kRingsNeverAnswer = 255;
}  // namespace

// Numbered keys from 1 to kMaxModemLines are read. A missing Device key skips that number, but
// later numbers are still read, so device ids are positions in the result, not key numbers. The
// virtual line comes last unless Virtual is 0 (the default is 1).
std::vector<ModemLineConfig> ModemLinesFromProfile(const std::string& iniFile) {
    std::vector<ModemLineConfig> lines;
    for (int n = 1; n <= kMaxModemLines; ++n) {
        const std::string k = std::to_string(n);
        ModemLineConfig c;
        c.Device = GetPrivateProfileString(kModemLinesSection, "Device" + k, "", iniFile);
        if (c.Device.empty()) continue;
        c.Name = GetPrivateProfileString(kModemLinesSection, "Name" + k, "Modem " + k, iniFile);
        c.Init = GetPrivateProfileString(kModemLinesSection, "Init" + k, "", iniFile);
        lines.push_back(c);
    }
    if (GetPrivateProfileInt(kModemLinesSection, "Virtual", 1, iniFile) != 0) {
        ModemLineConfig v{kVirtualModemLine, kVirtualModemName, ""};
        const std::string listen = GetPrivateProfileString(kModemLinesSection, "VirtualListen", "", iniFile);
        if (!listen.empty()) v.Device += ",listen=" + listen;
        v.Init = GetPrivateProfileString(kModemLinesSection, "VirtualInit", "", iniFile);
        lines.push_back(v);
    }
    return lines;
}

// Dialing goes Idle, Initializing (only with an Init string), Dialing, Connected, HandedOver
// (after GetID). Answering goes Idle, Offering, Answering, Connected. Failure or hang-up ends in
// Ended, and Deallocate returns to Idle.
enum class LinePhase : uint8_t { Idle, Initializing, Dialing, Offering, Answering, Connected, HandedOver, Ended };

// One per open line handle. It owns the device, the port, the modem engine and its timer target.
// Line handles and call handles come from the same NextHandle_ counter, so they never collide.
struct ModemLineService::Line {
    ModemLineService& Svc;
    ModemLineConfig Cfg;
    uint32_t Handle = 0;
    bool Answering = false;
    int Device = -1;
    const DeviceLayerTable* Layer = nullptr;
    std::unique_ptr<TPxComPort> Port;
    std::unique_ptr<TPxModem> Modem;
    std::unique_ptr<MessageTarget> Timers;
    uint32_t Call = 0;
    LinePhase Phase = LinePhase::Idle;
    std::string Number;
    uint32_t Rings = 0;
    uint32_t Rate = 0;
    bool DtrDropped = false;
    bool Handed = false;
    bool Virtual = false;

    Line(ModemLineService& s, ModemLineConfig c, uint32_t h) : Svc(s), Cfg(std::move(c)), Handle(h) {}
    // Erasing a line from Open_ therefore closes its device and restores DTR.
    ~Line() { CloseDevice(); }

    // A line error for a device that cannot be had.
    int64_t OpenDevice() {
        // Does nothing once the device is open. An access-denied open maps to leCallUnavail and
        // any other failure to leOperationFailed.
        if (Device >= 0) return 0;
        VirtualModemOptions vo;
        const DeviceLayerTable& base = ParseVirtualModemName(Cfg.Device, vo) ? VirtualModemLayer() : SerialDeviceLayer();
        const int d = base.Open(Cfg.Device.c_str(), nullptr, kLineQueueSize, kLineQueueSize);
        if (d < 0) return d == ecAccessDenied ? leCallUnavail : leOperationFailed;
        Device = d;
        // The layer is told apart by the address of the table it chose.
        Virtual = &base == &VirtualModemLayer();
        Layer = ShareDevice(d, base);
        return 0;
    }

    // Runs the modem engine over the already-open device: the port takes the shared Layer through
    // its activation hook and does not open a device of its own. An exception tears down whatever
    // was built.
    int64_t StartEngine() {
        if (Modem) return 0;
        try {
            Port = std::make_unique<TPxComPort>();
            const DeviceLayerTable* layer = Layer;
            Port->SetDeviceLayer(dlOther);
            Port->SetActivateLayerHook([layer] { return layer; });
            Port->SetAutoOpen(false);
            Port->OpenWithDevice(Device);
            Modem = std::make_unique<TPxModem>();
            Modem->SetComPort(Port.get());
            if (Svc.Delay_) Modem->SetDelayHook(Svc.Delay_);
            Modem->OnModemEvent = [this](TPxCustomModem&, TModemStatus what, int32_t) { ModemEvent(what); };
            Modem->StartModem();
        } catch (const std::exception&) {
            StopEngine();
            return leOperationFailed;
        }
        return 0;
    }

    void StopEngine() {
        if (Modem) {
            // The callback is cleared first, so events raised while stopping never reach
            // ModemEvent. Errors while stopping are ignored.
            Modem->OnModemEvent = nullptr;
            try {
                Modem->StopModem();
            } catch (const std::exception&) {
            }
        }
        Modem.reset();
        if (Port) Port->SetOpen(false);
        Port.reset();
    }

    void CloseDevice() {
        // Timers go first so none fires on a half-closed line. DTR is raised again if HangUp
        // dropped it, so the next user of the device gets it back.
        Timers.reset();
        StopEngine();
        if (Device < 0) return;
        if (DtrDropped) Layer->Escape(Device, escSetDtr);
        CloseSharedDevice(Device);
        Device = -1;
        Handed = false;
    }

    void SetTimer(uint32_t id, uint32_t ms) {
        // The target is created lazily on the current thread's loop. Without a loop no timer runs,
        // so ring-gap and carrier checks never fire.
        if (!Timers) {
            MessageLoop* loop = MessageLoop::ForCurrentThread();
            if (!loop) return;
            Timers = std::make_unique<MessageTarget>(*loop, [this](const Message& m) -> LResult {
                if (m.Msg == kTimerMessage) OnTimer(static_cast<uint32_t>(m.wParam));
                return 0;
            });
        }
        Timers->SetTimer(id, ms);
    }
    void KillTimer(uint32_t id) {
        if (Timers) Timers->KillTimer(id);
    }

    // Tagged with the current Call, which is 0 after Deallocate.
    void PostState(uint32_t state, uint32_t mode = 0) { Svc.Queue_.Post(Call, kLineCallState, state, mode); }

    void Fail(uint32_t mode) {
        // Ended makes ModemEvent ignore every later result.
        Phase = LinePhase::Ended;
        KillTimer(kRingGapTimer);
        KillTimer(kCarrierTimer);
        PostState(csDisconnected, mode);
    }

    void StartDial() {
        Phase = LinePhase::Dialing;
        try {
            Modem->Dial(Number);
        } catch (const std::exception&) {
            Fail(dmUnavail);
        }
    }

    void Connected() {
        Phase = LinePhase::Connected;
        Rate = Modem ? Modem->Speed() : 0;
        PostState(csConnected);
        SetTimer(kCarrierTimer, kCarrierPollMs);
    }

    // Engine results are read according to the phase. NO CARRIER means no answer while dialing,
    // but a normal end while answering.
    void ModemEvent(TModemStatus what) {
        switch (Phase) {
        case LinePhase::Initializing:
            // The engine answering the Init string with OK starts the dial.
            if (what == msgModemOk) StartDial();
            else if (what == msgModemError || what == msgCmdTimedOut) Fail(dmUnavail);
            break;
        case LinePhase::Dialing:
        case LinePhase::Answering:
            switch (what) {
            case msgModemIsConnected: Connected(); break;
            case msgModemBusy: Fail(dmBusy); break;
            case msgModemNoCarrier: Fail(Phase == LinePhase::Dialing ? dmNoAnswer : dmNormal); break;
            case msgModemNoDialTone: Fail(dmNoDialTone); break;
            case msgModemVoice: Fail(dmIncompatible); break;
            case msgModemError: Fail(dmUnavail); break;
            case msgDialTimedOut:
            case msgAnswerTimedOut: Fail(dmNoAnswer); break;
            default: break;
            }
            break;
        case LinePhase::Idle:
        case LinePhase::Offering:
            // Rings count only on answering lines. The first ring opens a call and posts
            // csOffering. Every ring posts ringing with its count (the third ring gives Param3 =
            // 3) and restarts the gap timer.
            if (what != msgModemRing || !Answering) break;
            if (Phase == LinePhase::Idle) {
                Call = Svc.NextHandle_++;
                Phase = LinePhase::Offering;
                Rings = 0;
                PostState(csOffering);
            }
            Svc.Queue_.Post(Handle, kLineLineDevState, ldsRinging, 0, ++Rings);
            SetTimer(kRingGapTimer, kRingGapMs);
            break;
        default: break;
        }
    }

    void OnTimer(uint32_t id) {
        if (id == kRingGapTimer) {
            KillTimer(kRingGapTimer);
            // A line still offering when rings stop means the caller gave up before Answer.
            if (Phase == LinePhase::Offering) Fail(dmNormal);
        } else if (id == kCarrierTimer && Device >= 0) {
            const bool connected = Phase == LinePhase::Connected || Phase == LinePhase::HandedOver;
            // The carrier timer repeats. Losing DCD while connected or handed over ends the call,
            // and Fail stops the timer.
            if (connected && !(Layer->ModemLines(Device) & msDcd)) Fail(dmNormal);
        }
    }

    void HangUp() {
        KillTimer(kRingGapTimer);
        KillTimer(kCarrierTimer);
        // A pending command is cancelled only in phases where the engine is busy. Every phase from
        // Initializing to Ended then drops DTR once. Idle and Offering are only marked Ended.
        switch (Phase) {
        case LinePhase::Initializing:
        case LinePhase::Dialing:
        case LinePhase::Answering:
            try {
                if (Modem) Modem->CancelCall();
            } catch (const std::exception&) {
            }
            [[fallthrough]];
        case LinePhase::Connected:
        case LinePhase::HandedOver:
        case LinePhase::Ended:
            // The modem hangs up when DTR drops; it comes back with the line.
            if (Device >= 0 && !DtrDropped) {
                Layer->Escape(Device, escClrDtr);
                DtrDropped = true;
            }
            break;
        default: break;
        }
        Phase = LinePhase::Ended;
    }
};

ModemLineService::ModemLineService(std::vector<ModemLineConfig> lines) : Configs_(std::move(lines)) {}

ModemLineService::~ModemLineService() { Shutdown(); }

ModemLineService::Line* ModemLineService::LineOf(uint32_t handle) {
    for (auto& l : Open_)
        if (l->Handle == handle) return l.get();
    return nullptr;
}

ModemLineService::Line* ModemLineService::LineOfCall(uint32_t call) {
    for (auto& l : Open_)
        if (call != 0 && l->Call == call) return l.get();
    return nullptr;
}

int ModemLineService::ListeningPort() const {
    for (const auto& l : Open_)
        if (l->Answering && l->Device >= 0 && l->Virtual) return VirtualModemListeningPort(l->Device);
    return 0;
}

int64_t ModemLineService::Initialize(LineCallback callback, uint32_t& numDevices) {
    // Fails when this thread has no message loop. Device ids are indexes into Configs_.
    if (!Queue_.Start(std::move(callback))) return static_cast<int64_t>(leOperationFailed);
    numDevices = static_cast<uint32_t>(Configs_.size());
    return 0;
}

void ModemLineService::Shutdown() {
    // Destroying the lines closes their devices before the queue stops delivering.
    Open_.clear();
    Queue_.Stop();
}

std::string ModemLineService::DeviceName(uint32_t deviceId) {
    return deviceId < Configs_.size() ? Configs_[deviceId].Name : std::string();
}

int64_t ModemLineService::Open(uint32_t deviceId, bool answering, uint32_t& line) {
    if (deviceId >= Configs_.size()) return static_cast<int64_t>(leBadDeviceId);
    auto l = std::make_unique<Line>(*this, Configs_[deviceId], NextHandle_++);
    l->Answering = answering;
    // Only answering lines open the device now; dialing lines open it in MakeCall.
    if (answering) {
        // The device is needed now, to hear the rings.
        int64_t r = l->OpenDevice();
        // A busy device is reported as leAllocated. On any failure the local Line is destroyed,
        // which closes whatever it opened.
        if (r == static_cast<int64_t>(leCallUnavail)) r = static_cast<int64_t>(leAllocated);
        if (r == 0) r = l->StartEngine();
        if (r != 0) return r;
        try {
            // kRingsNeverAnswer keeps the engine reporting rings without ever picking up.
            l->Modem->AutoAnswer(kRingsNeverAnswer);
        } catch (const std::exception&) {
            return static_cast<int64_t>(leOperationFailed);
        }
    }
    line = l->Handle;
    Open_.push_back(std::move(l));
    return 0;
}

int64_t ModemLineService::MakeCall(uint32_t line, const std::string& number, uint32_t& call) {
    Line* l = LineOf(line);
    if (!l) return static_cast<int64_t>(leInvalLineHandle);
    // Asynchronous: failures come back as the kLineReply of req, and req is returned either way. A
    // line holds one call at a time.
    const uint32_t req = NextRequest();
    int64_t err = l->Call != 0 ? static_cast<int64_t>(leCallUnavail) : l->OpenDevice();
    if (err == 0) err = l->StartEngine();
    if (err != 0) {
        Queue_.Post(line, kLineReply, req, static_cast<uint32_t>(err));
        call = 0;
        return req;
    }
    call = l->Call = NextHandle_++;
    l->Number = number;
    // The reply goes out before csDialing, so the reply precedes the call's states.
    Queue_.Post(line, kLineReply, req, 0);
    l->PostState(csDialing);
    // Without an Init string the dial starts now. Otherwise ModemEvent waits for OK in the
    // Initializing phase.
    if (l->Cfg.Init.empty()) {
        l->StartDial();
        return req;
    }
    l->Phase = LinePhase::Initializing;
    try {
        l->Modem->SendCommand(l->Cfg.Init);
    } catch (const std::exception&) {
        l->Fail(dmUnavail);
    }
    return req;
}

int64_t ModemLineService::Accept(uint32_t call) {
    Line* l = LineOfCall(call);
    if (!l) return static_cast<int64_t>(leInvalCallHandle);
    const uint32_t req = NextRequest();
    // Only acknowledges the call and reports it accepted; the modem is not touched.
    Queue_.Post(l->Handle, kLineReply, req, 0);
    l->PostState(csAccepted);
    return req;
}

int64_t ModemLineService::Answer(uint32_t call) {
    Line* l = LineOfCall(call);
    // Answering is possible only while the call is offering.
    if (!l || l->Phase != LinePhase::Offering) return static_cast<int64_t>(leInvalCallHandle);
    const uint32_t req = NextRequest();
    l->KillTimer(kRingGapTimer);
    l->Phase = LinePhase::Answering;
    try {
        l->Modem->CancelCall();   // leaves the ring count (it never answers by itself)
        l->Modem->Answer();
    } catch (const std::exception&) {
        Queue_.Post(l->Handle, kLineReply, req, leOperationFailed);
        l->Fail(dmUnavail);
        return req;
    }
    Queue_.Post(l->Handle, kLineReply, req, 0);
    return req;
}

int64_t ModemLineService::Drop(uint32_t call) {
    Line* l = LineOfCall(call);
    if (!l) return static_cast<int64_t>(leInvalCallHandle);
    const uint32_t req = NextRequest();
    // Always replies success. The call stays allocated until Deallocate.
    l->HangUp();
    Queue_.Post(l->Handle, kLineReply, req, 0);
    return req;
}

int64_t ModemLineService::Deallocate(uint32_t call) {
    Line* l = LineOfCall(call);
    if (!l) return static_cast<int64_t>(leInvalCallHandle);
    // The line and its device stay open; Idle lets the next ring offer a new call.
    l->Call = 0;
    l->Phase = LinePhase::Idle;
    return 0;
}

int64_t ModemLineService::Close(uint32_t line) {
    auto it = std::find_if(Open_.begin(), Open_.end(), [line](const auto& l) { return l->Handle == line; });
    if (it == Open_.end()) return static_cast<int64_t>(leInvalLineHandle);
    // Erasing runs ~Line, which closes the device.
    Open_.erase(it);
    return 0;
}

int64_t ModemLineService::GetID(uint32_t call, const std::string& deviceClass, LineCommHandle& handle) {
    Line* l = LineOfCall(call);
    if (!l || l->Device < 0) return static_cast<int64_t>(leInvalCallHandle);
    if (deviceClass != kDataModemClass) return static_cast<int64_t>(leOperationFailed);
    // Only the first GetID stops the engine and collects the bytes its port had buffered. Later
    // calls return the same handle.
    if (!l->Handed) {
        // What the engine read past the connect belongs to the call.
        std::string leftover;
        if (l->Modem) {
            try {
                l->Modem->StopModem();
            } catch (const std::exception&) {
            }
        }
        if (l->Port && l->Port->Open())
            while (l->Port->InBuffUsed() > 0) leftover.push_back(static_cast<char>(l->Port->GetChar()));
        l->StopEngine();
        // The engine took the result line up to its CR; its LF is not data.
        if (!leftover.empty() && leftover.front() == '\n') leftover.erase(0, 1);
        SetPendingInput(l->Device, std::move(leftover));
        l->Handed = true;
        // HandedOver still counts as connected for the carrier poll.
        if (l->Phase == LinePhase::Connected) l->Phase = LinePhase::HandedOver;
    }
    handle.Device = l->Device;
    handle.Layer = l->Layer;
    return 0;
}

int64_t ModemLineService::GetCallInfo(uint32_t call, LineCallInfo& info) {
    Line* l = LineOfCall(call);
    if (!l) return static_cast<int64_t>(leInvalCallHandle);
    // Rate stays 0 until the call connects.
    info.MediaMode = mmDataModem;
    info.Rate = l->Rate;
    return 0;
}

}  // namespace pellix
