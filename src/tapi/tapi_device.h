// The telephony device: places and answers data calls through a line
// service, retries failed dials, reports each step as a status event and a
// history line, and opens the port component on the connected call.
//
//   device                       line service                 port
//   Dial(n): open line, log 1
//   DialRequested, log 3 ---->   MakeCall
//                        <----   reply (1 s timer starts: "Proceeding...")
//   InProgress           <----   call state connected (rate)
//   Connected, log 6 ----------> GetID "comm/datamodem" -----> OpenWithDevice
//                        <----   call state disconnected (remote hang-up)
//   DroppingDisconnect -->       Drop
//                        <----   reply: Deallocate, Close, log 8, port closed, log 2
// Busy or failed: DroppingFailure -> (drop reply) WaitRedial, RetryWait
// seconds, dial again until MaxAttempts; then OnTapiFail.
// Auto-answer: WaitIncoming -> (offering) Accept, Accepted -> (AnswerOnRing
// rings) Answer, Answering -> (connected) Connected.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "comm/com_port.h"
#include "platform/message_loop.h"
#include "tapi/line_service.h"
#include "tapi/tapi_status.h"

namespace pellix {

enum class TapiState : uint8_t {
    Off = 0, Idle = 1, DialRequested = 2, InProgress = 3, WaitRedial = 4, WaitIncoming = 5, Accepted = 6,
    Answering = 7, Connected = 8, DroppingDisconnect = 9, DroppingFailure = 10,
};

// A line message classified once for the state tables.
enum class TapiEvent : uint8_t {
    ReplyInUse,       // reply: "call unavailable"
    ReplyFailed,      // reply to the pending request with another error
    PendingReply,     // reply to the pending request
    Connected,        // call state connected
    Disconnected,     // call state disconnected
    CallIdle,         // call state idle
    DataOffering,     // call state offering with data-modem or unknown media
    RingsReached,     // ringing with at least AnswerOnRing rings
    Other,
    Any,              // the catch-all row
};

constexpr int kTapiFirstSerialPort = 1;
constexpr int kTapiLastSerialPort = 16;
constexpr char kDirectToCom[] = "Direct to COM";
constexpr char kNoName[] = "<noname>";

// The device list: the line names (a nameless one as "<noname>"), then "Direct to COM" n
// for each existing serial port.
std::vector<std::string> TapiDeviceList(const std::vector<std::string>& lineNames,
                                        const std::function<bool(int)>& portExists);
// The serial port number of a "Direct to COM" n choice, 0 for a line name.
int DirectComNumber(const std::string& choice);

class TPxCustomTapiDevice {
public:
    // The service is the device's own from the first use on.
    explicit TPxCustomTapiDevice(std::unique_ptr<LineService> service);
    virtual ~TPxCustomTapiDevice();
    TPxCustomTapiDevice(const TPxCustomTapiDevice&) = delete;
    TPxCustomTapiDevice& operator=(const TPxCustomTapiDevice&) = delete;

    // --- properties ---
    const std::string& SelectedDevice() const { return SelectedDevice_; }
    void SetSelectedDevice(const std::string& v) { SelectedDevice_ = v.substr(0, 255); }
    TPxCustomComPort* ComPort() const { return ComPort_; }
    void SetComPort(TPxCustomComPort* p) { ComPort_ = p; }
    TPxAbstractTapiStatus* StatusDisplay() const { return StatusDisplay_; }
    void SetStatusDisplay(TPxAbstractTapiStatus* s);
    TPxTapiLog* TapiLog() const { return TapiLog_; }
    void SetTapiLog(TPxTapiLog* l);
    uint8_t AnswerOnRing() const { return AnswerOnRing_; }
    void SetAnswerOnRing(uint8_t v) { AnswerOnRing_ = v; }
    uint16_t RetryWait() const { return RetryWait_; }
    void SetRetryWait(uint16_t v) { RetryWait_ = v; }
    uint16_t MaxAttempts() const { return MaxAttempts_; }
    void SetMaxAttempts(uint16_t v) { MaxAttempts_ = v; }
    bool ShowTapiDevices() const { return ShowTapiDevices_; }
    void SetShowTapiDevices(bool v) { ShowTapiDevices_ = v; }

    // --- run-time ---
    TapiState State() const { return State_; }
    bool Idle() const { return State_ <= TapiState::Idle; }
    const std::string& Number() const { return Number_; }
    int Attempt() const { return Attempt_; }
    int Seconds() const { return Seconds_; }
    LineService& Service() { return *Service_; }

    // --- methods ---
    void Dial(const std::string& number);
    void AutoAnswer();
    // True when the device is idle afterwards.
    bool CancelCall();
    // The device list for the selection dialog (see TapiDeviceList).
    std::vector<std::string> DeviceList(const std::function<bool(int)>& portExists);

    // --- events (sender first) ---
    std::function<void(TPxCustomTapiDevice&, bool first, bool last, uint32_t device, uint32_t message,
                       uint32_t param1, uint32_t param2, uint32_t param3)>
        OnTapiStatus;
    std::function<void(TPxCustomTapiDevice&, TTapiLogCode)> OnTapiLog;
    using TNotify = std::function<void(TPxCustomTapiDevice&)>;
    TNotify OnTapiPortOpen, OnTapiPortClose, OnTapiConnect, OnTapiFail;

    // The line callback (the service calls it on the user-interface thread).
    void LineCallback(uint32_t device, uint32_t message, uint32_t instance, uint32_t param1, uint32_t param2,
                      uint32_t param3);

private:
    struct Msg { uint32_t Device, Message, P1, P2, P3; };
    using Action = void (TPxCustomTapiDevice::*)(const Msg&);
    struct Row { TapiEvent Event; TapiState Next; Action Do; };

    void CheckReady();
    void InitService();
    void OpenLine();
    void CloseLineNow();
    void DialStep();
    TapiEvent Classify(const Msg& m) const;
    static const std::vector<Row>& Table(TapiState s);
    void Tick();
    void StartTimer();
    void StopTimer();
    void Status(bool first, bool last, uint32_t device, uint32_t message, uint32_t p1, uint32_t p2 = 0,
                uint32_t p3 = 0);
    void Own(uint32_t what, bool first = false) { Status(first, false, 0, kTapiOwnStatus, what); }
    void FinalStatus() { Status(false, true, 0, kLineCallState, csIdle); }
    void Log(TTapiLogCode code);
    void Notify(const TNotify& e) { if (e) e(*this); }
    void DropCall(TapiState next);
    void OpenPortOnCall();
    void ClosePortOnCall();
    void Check(int64_t r);

    // Actions of the state tables (the row's next state is set before they run).
    void ActStatus(const Msg& m);
    void ActFirstStatus(const Msg& m);
    void ActInUse(const Msg& m);
    void ActReplyFailed(const Msg& m);
    void ActConnect(const Msg& m);
    void ActDialDisconnected(const Msg& m);
    void ActAccept(const Msg& m);
    void ActAnswer(const Msg& m);
    void ActDrop(const Msg& m);
    void ActDropReply(const Msg& m);

    std::unique_ptr<LineService> Service_;
    std::string SelectedDevice_;
    TPxCustomComPort* ComPort_ = nullptr;
    TPxAbstractTapiStatus* StatusDisplay_ = nullptr;
    TPxTapiLog* TapiLog_ = nullptr;
    uint8_t AnswerOnRing_ = 2;
    uint16_t RetryWait_ = 60;
    uint16_t MaxAttempts_ = 3;
    bool ShowTapiDevices_ = true;

    bool Initialized_ = false;
    uint32_t NumDevices_ = 0;
    uint32_t Line_ = 0;
    bool LineOpen_ = false;
    uint32_t Call_ = 0;
    int64_t Pending_ = 0;
    LineCallInfo Info_;
    std::string Number_;
    bool DialMode_ = true;
    bool RetryPending_ = false;
    int Attempt_ = 0;
    int Seconds_ = 0;
    TapiState State_ = TapiState::Off;
    std::unique_ptr<MessageTarget> Timer_;
    std::vector<std::unique_ptr<MessageTarget>> Retired_;
    // The port's own device layer, put back when the call's port closes.
    TDeviceLayer SavedLayer_ = dlWin32;
    TActivateLayerHook SavedHook_;
    bool PortOnCall_ = false;
};

class TPxTapiDevice : public TPxCustomTapiDevice {
public:
    using TPxCustomTapiDevice::TPxCustomTapiDevice;
};

}  // namespace pellix
