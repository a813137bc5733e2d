// The port component: owns one communications port for the application. It
// keeps the port's settings as properties (set while closed, applied at open in
// a fixed order), opens and closes the port through the dispatcher with the
// chosen device layer, raises exceptions for error codes, and turns trigger
// messages into events on the owning thread.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "comm/device_layer.h"
#include "comm/dispatcher.h"
#include "platform/message_loop.h"

namespace pellix {

enum TDeviceLayer { dlNone, dlComm, dlFossil, dlWin32, dlWinsock, dlOther };
enum TParity { pNone, pOdd, pEven, pMark, pSpace };
enum TDispatcherMode { dNone, dTimer, dCommEvents, dAuto, dWin32 };
enum THWFlowOptions { hwfUseDTR, hwfUseRTS, hwfRequireDSR, hwfRequireCTS };
enum TSWFlowOptions { swfNone, swfReceive, swfTransmit, swfBoth };
enum TTraceLogState { tlOff, tlOn, tlDump, tlAppend, tlClear, tlPause };
enum TTapiMode { tmNone, tmAuto, tmOn, tmOff };

// A set of THWFlowOptions: bit (1 << option).
using THWFlowSet = uint8_t;
constexpr THWFlowSet HWFlow(THWFlowOptions o) { return static_cast<THWFlowSet>(1u << o); }

// Port notifications sent to registered user windows.
constexpr MsgId PortOpenMsg = 0x7E08;
constexpr MsgId PortCloseMsg = 0x7E09;

class TPxCustomComPort;

// A registered port-user procedure: (user value, port, opening).
using TPortUserProc = void (*)(void* userValue, TPxCustomComPort* port, bool opening);

// Returns the device layer to install for dlOther, or null when there is none.
using TActivateLayerHook = std::function<const DeviceLayerTable*()>;

class TPxCustomComPort {
public:
    TPxCustomComPort();
    virtual ~TPxCustomComPort();
    TPxCustomComPort(const TPxCustomComPort&) = delete;
    TPxCustomComPort& operator=(const TPxCustomComPort&) = delete;

    // --- properties ---
    TDeviceLayer DeviceLayer() const { return DeviceLayer_; }
    void SetDeviceLayer(TDeviceLayer v);   // only while closed, only to an allowed layer
    uint16_t ComNumber() const { return ComNumber_; }
    void SetComNumber(uint16_t v);
    // Device name used instead of the one derived from ComNumber ("" = derived);
    // a named device needs no ComNumber.
    const std::string& DeviceName() const { return DeviceName_; }
    void SetDeviceName(const std::string& v);
    uint32_t Baud() const { return Baud_; }
    void SetBaud(uint32_t v);
    TParity Parity() const { return Parity_; }
    void SetParity(TParity v);
    uint16_t DataBits() const { return DataBits_; }
    void SetDataBits(uint16_t v);
    uint16_t StopBits() const { return StopBits_; }
    void SetStopBits(uint16_t v);
    uint16_t InSize() const { return InSize_; }
    void SetInSize(uint16_t v);
    uint16_t OutSize() const { return OutSize_; }
    void SetOutSize(uint16_t v);
    bool AutoOpen() const { return AutoOpen_; }
    void SetAutoOpen(bool v);
    TDispatcherMode DispatcherMode() const { return DispatcherMode_; }
    void SetDispatcherMode(TDispatcherMode v);
    bool Open() const { return Open_; }
    void SetOpen(bool v);
    THWFlowSet HWFlowOptions() const { return HWFlowOptions_; }
    void SetHWFlowOptions(THWFlowSet v);
    TSWFlowOptions SWFlowOptions() const { return SWFlowOptions_; }
    void SetSWFlowOptions(TSWFlowOptions v);
    uint8_t XOnChar() const { return XOnChar_; }
    void SetXOnChar(uint8_t v);
    uint8_t XOffChar() const { return XOffChar_; }
    void SetXOffChar(uint8_t v);
    uint16_t BufferFull() const { return BufferFull_; }
    void SetBufferFull(uint16_t v);
    uint16_t BufferResume() const { return BufferResume_; }
    void SetBufferResume(uint16_t v);
    bool DTR() const { return DTR_; }
    void SetDTR(bool v);
    bool RTS() const { return RTS_; }
    void SetRTS(bool v);
    // The trace and the dispatch log ("recorders") have the same settings.
    TTraceLogState Tracing() const { return Trace_.State; }
    void SetTracing(TTraceLogState v) { SetRecorderState(Recorder::Trace, v); }
    uint16_t TraceSize() const { return Trace_.Size; }
    void SetTraceSize(uint16_t v) { SetRecorderSize(Recorder::Trace, v); }
    const std::string& TraceName() const { return Trace_.Name; }
    // `named`: the user chose the name; a default one is never written
    // through a symbolic link. The same for the log.
    void SetTraceName(const std::string& v, bool named = true) {
        Trace_.Name = v;
        Trace_.Named = named;
    }
    bool TraceHex() const { return Trace_.Hex; }
    void SetTraceHex(bool v) { Trace_.Hex = v; }
    TTraceLogState Logging() const { return Log_.State; }
    void SetLogging(TTraceLogState v) { SetRecorderState(Recorder::Log, v); }
    uint16_t LogSize() const { return Log_.Size; }
    void SetLogSize(uint16_t v) { SetRecorderSize(Recorder::Log, v); }
    const std::string& LogName() const { return Log_.Name; }
    void SetLogName(const std::string& v, bool named = true) {
        Log_.Name = v;
        Log_.Named = named;
    }
    bool LogHex() const { return Log_.Hex; }
    void SetLogHex(bool v) { Log_.Hex = v; }
    bool UseMSRShadow() const { return UseMSRShadow_; }
    void SetUseMSRShadow(bool v);
    bool UseEventWord() const { return UseEventWord_; }
    void SetUseEventWord(bool v);
    uint16_t TriggerLength() const { return TriggerLength_; }
    void SetTriggerLength(uint16_t v);
    uint16_t CommNotificationLevel() const { return CommNotificationLevel_; }
    void SetCommNotificationLevel(uint16_t v);
    TTapiMode TapiMode() const { return TapiMode_; }
    void SetTapiMode(TTapiMode v);
    // Not published: GetChar inside avail/data events removes at once.
    bool ImmediateGet() const { return ImmediateGet_; }
    void SetImmediateGet(bool v);

    // The hook that installs the table for dlOther.
    void SetActivateLayerHook(TActivateLayerHook hook) { ActivateHook_ = std::move(hook); }
    const TActivateLayerHook& ActivateLayerHook() const { return ActivateHook_; }

    // While loading from a stored form: nothing raises, Open only marks a
    // pending open that EndLoad executes.
    void BeginLoad();
    void EndLoad();
    bool Loading() const { return Loading_; }

    // Opens on a device that is already open (a telephony call's line), with
    // the active device layer; the line settings are read back from it.
    void OpenWithDevice(int device);

    // --- methods ---
    PortHandle Handle();   // opens first when closed and AutoOpen
    bool CTS();
    bool DSR();
    bool RI();
    bool DCD();
    int LineError();
    bool LineBreak();
    int InBuffUsed();
    int OutBuffUsed();
    void FlushInBuffer();
    void FlushOutBuffer();
    bool CharReady();
    uint8_t PeekChar(int index);
    uint8_t GetChar();
    void PutChar(uint8_t c);
    void PutString(const std::string& text);
    void PutBlock(const void* bytes, int count);
    void ProcessCommunications();

    TriggerHandle AddDataTrigger(const std::string& text, bool ignoreCase);
    TriggerHandle AddTimerTrigger();
    TriggerHandle AddStatusTrigger(uint16_t type);
    void RemoveTrigger(TriggerHandle t);
    void RemoveAllTriggers();
    void SetTimerTrigger(TriggerHandle t, int32_t ticks, bool activate);
    void SetStatusTrigger(TriggerHandle t, uint16_t value, bool activate);

    void SendBreak(int32_t ticks, bool yield);

    void InitTracing(uint16_t size) { InitRecorder(Recorder::Trace, size); }
    void DumpTrace(const std::string& file, bool hex) { WriteRecorder(Recorder::Trace, file, hex, false); }
    void AppendTrace(const std::string& file, bool hex) { WriteRecorder(Recorder::Trace, file, hex, true); }
    void ClearTracing() { ClearRecorder(Recorder::Trace); }
    void AbortTracing() { AbortRecorder(Recorder::Trace); }
    void StartTracing() { RunRecorder(Recorder::Trace, true); }
    void StopTracing() { RunRecorder(Recorder::Trace, false); }
    void InitLogging(uint16_t size) { InitRecorder(Recorder::Log, size); }
    void DumpLog(const std::string& file, bool hex) { WriteRecorder(Recorder::Log, file, hex, false); }
    void AppendLog(const std::string& file, bool hex) { WriteRecorder(Recorder::Log, file, hex, true); }
    void ClearLogging() { ClearRecorder(Recorder::Log); }
    void AbortLogging() { AbortRecorder(Recorder::Log); }
    void StartLogging() { RunRecorder(Recorder::Log, true); }
    void StopLogging() { RunRecorder(Recorder::Log, false); }

    std::string ErrorMsg(int code) const;

    void RegisterUserWindow(MessageTarget* window);
    void RegisterUserCallback(TPortUserProc proc, void* userValue);
    void DeregisterUserWindow(MessageTarget* window);
    void DeregisterUserCallback(TPortUserProc proc);

    // Copies every property, event and the user list; when `other` is open its
    // triggers are installed when this one opens. This one stays closed.
    virtual void Assign(TPxCustomComPort& other);

    // Passes a flat-layer result on, raising for a negative code (unless loading).
    int Check(int code);

    // --- events (sender first) ---
    std::function<void(TPxCustomComPort&, MsgId, uint16_t, uint16_t)> OnTrigger;
    std::function<void(TPxCustomComPort&, uint16_t)> OnTriggerAvail;
    std::function<void(TPxCustomComPort&, TriggerHandle)> OnTriggerData;
    std::function<void(TPxCustomComPort&, TriggerHandle)> OnTriggerStatus;
    std::function<void(TPxCustomComPort&, TriggerHandle)> OnTriggerTimer;
    std::function<void(TPxCustomComPort&, uint16_t, bool)> OnTriggerLineError;
    std::function<void(TPxCustomComPort&)> OnTriggerModemStatus;
    std::function<void(TPxCustomComPort&)> OnTriggerOutbuffFree;
    std::function<void(TPxCustomComPort&)> OnTriggerOutbuffUsed;
    std::function<void(TPxCustomComPort&)> OnTriggerOutSent;
    std::function<void(TPxCustomComPort&, char)> OnWaitChar;   // declared; never raised
    std::function<void(TPxCustomComPort&)> OnPortOpen;
    std::function<void(TPxCustomComPort&)> OnPortClose;

    // The component that owns an open PortHandle (1..100), or null.
    static TPxCustomComPort* FromHandle(PortHandle h);

protected:
    // Layer activation and device open; a derived layer may take over both.
    virtual bool LayerAllowed(TDeviceLayer v) const;
    virtual int ActivateDeviceLayer();
    virtual int OpenDevice();
    virtual bool CheckPortNumber() const;
    // Runs the trigger-message handling; derived classes add messages.
    virtual LResult HandleMessage(const Message& m);
    // Right after the port-close notification, before anything is torn down.
    virtual void PortClosing() {}
    MessageTarget* HiddenTarget() const { return Hidden_.get(); }
    void DoOpen(int keepDevice = -1);
    void DoClose();
    PortHandle PortHandleRaw() const { return Handle_; }

private:
    // The apply steps: one property group onto the open port each.
    void ApplyProperties();
    void ApplyLine();
    void ApplyQueues();
    void ApplyFlowControl();
    void ApplyHWFlow();
    void ApplySWFlow();
    void ApplyFlowChars();
    void ApplyDtr();
    void ApplyRts();
    void ApplyTriggerLength();
    void ApplyPortOptions();
    void FixThresholds();
    void ReapplyFlowControl();
    enum class Recorder { Trace, Log };
    struct RecorderSettings {
        TTraceLogState State = tlOff;
        uint16_t Size = 10000;
        std::string Name;
        bool Hex = true;
        bool Named = false;   // the user chose Name
    };
    RecorderSettings& Settings(Recorder r) { return r == Recorder::Log ? Log_ : Trace_; }
    void SetRecorderState(Recorder r, TTraceLogState v);
    void SetRecorderSize(Recorder r, uint16_t v);
    void InitRecorder(Recorder r, uint16_t size);
    void WriteRecorder(Recorder r, const std::string& file, bool hex, bool append);
    void ClearRecorder(Recorder r);
    void AbortRecorder(Recorder r);
    void RunRecorder(Recorder r, bool run);   // start (on) or stop (paused)
    void NotifyUsers(bool opening);
    void CopyFrom(const TPxCustomComPort& o);

    TDeviceLayer DeviceLayer_ = dlWin32;
    uint16_t ComNumber_ = 0;
    std::string DeviceName_;
    uint32_t Baud_ = 19200;
    TParity Parity_ = pNone;
    uint16_t DataBits_ = 8;
    uint16_t StopBits_ = 1;
    uint16_t InSize_ = 4096;
    uint16_t OutSize_ = 4096;
    bool AutoOpen_ = true;
    TDispatcherMode DispatcherMode_ = dWin32;
    bool Open_ = false;
    THWFlowSet HWFlowOptions_ = 0;
    TSWFlowOptions SWFlowOptions_ = swfNone;
    uint8_t XOnChar_ = 17;
    uint8_t XOffChar_ = 19;
    uint16_t BufferFull_ = 0;
    uint16_t BufferResume_ = 0;
    bool DTR_ = true;
    bool RTS_ = true;
    RecorderSettings Trace_{tlOff, 10000, "REZA.TRC", true, false};
    RecorderSettings Log_{tlOff, 10000, "REZA.LOG", true, false};
    bool UseMSRShadow_ = true;
    bool UseEventWord_ = true;
    uint16_t TriggerLength_ = 1;
    uint16_t CommNotificationLevel_ = 10;
    TTapiMode TapiMode_ = tmAuto;
    bool ImmediateGet_ = false;

    PortHandle Handle_ = 0;
    bool OpenPending_ = false;
    bool Loading_ = false;
    bool TriggersSaved_ = false;
    std::unique_ptr<TriggerSaveArea> SavedTriggers_;
    std::unique_ptr<MessageTarget> Hidden_;
    std::vector<std::unique_ptr<MessageTarget>> Retired_;   // let go inside their own handler
    int HandlerDepth_ = 0;
    TActivateLayerHook ActivateHook_;

    struct PortUser {
        MessageTargetRef Window;
        MessageTarget* WindowKey = nullptr;
        TPortUserProc Proc = nullptr;
        void* UserValue = nullptr;
    };
    std::vector<PortUser> Users_;
};

// The same component with its properties published for the form designer.
class TPxComPort : public TPxCustomComPort {
public:
    using TPxCustomComPort::TPxCustomComPort;
};

}  // namespace pellix
