// The telephony line service: the handful of line functions the telephony
// device uses, behind one interface with two providers (the configured
// modems, and a scripted simulation for tests). Messages, call states,
// disconnect modes and errors carry the published line-service values so
// the device's status texts apply unchanged. Every callback is delivered on
// the thread that initialised the service.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

#include "comm/device_layer.h"

namespace pellix {

// Line callback messages.
constexpr uint32_t kLineCallState = 2;
constexpr uint32_t kLineLineDevState = 8;
constexpr uint32_t kLineReply = 12;

// Call states (Param1 of kLineCallState).
constexpr uint32_t csIdle = 0x1;
constexpr uint32_t csOffering = 0x2;
constexpr uint32_t csAccepted = 0x4;
constexpr uint32_t csDialTone = 0x8;
constexpr uint32_t csDialing = 0x10;
constexpr uint32_t csRingBack = 0x20;
constexpr uint32_t csBusy = 0x40;
constexpr uint32_t csConnected = 0x100;
constexpr uint32_t csProceeding = 0x200;
constexpr uint32_t csDisconnected = 0x4000;

// Disconnect modes (Param2 of a disconnected call state).
constexpr uint32_t dmNormal = 0x1;
constexpr uint32_t dmBusy = 0x20;
constexpr uint32_t dmNoAnswer = 0x40;
constexpr uint32_t dmUnreachable = 0x100;
constexpr uint32_t dmIncompatible = 0x400;
constexpr uint32_t dmUnavail = 0x800;
constexpr uint32_t dmNoDialTone = 0x1000;

// Line device states (Param1 of kLineLineDevState); Param3 of ringing is the ring count.
constexpr uint32_t ldsRinging = 0x2;

// Media modes.
constexpr uint32_t mmUnknown = 0x2;
constexpr uint32_t mmInteractiveVoice = 0x4;
constexpr uint32_t mmDataModem = 0x10;

// Line errors: results of the line functions (as unsigned 32-bit values;
// asynchronous ones come back as Param2 of kLineReply).
constexpr uint32_t leAllocated = 0x80000001;
constexpr uint32_t leBadDeviceId = 0x80000002;
constexpr uint32_t leCallUnavail = 0x80000005;
constexpr uint32_t leInvalCallHandle = 0x80000018;
constexpr uint32_t leInvalLineHandle = 0x8000002B;
constexpr uint32_t leOperationFailed = 0x80000048;
// The error code (-13801 ..) a line error stands for.
constexpr int LineErrorCode(uint32_t err) { return -(13800 + static_cast<int>(err & 0xFF)); }
constexpr bool IsLineError(int64_t r) { return r < 0 || (r & 0x80000000) != 0; }

using LineCallback = std::function<void(uint32_t device, uint32_t message, uint32_t instance, uint32_t param1,
                                        uint32_t param2, uint32_t param3)>;

struct LineCallInfo {
    uint32_t MediaMode = 0;
    uint32_t Rate = 0;   // bits per second of a connected call
};

// What "comm/datamodem" gives: an open device and the layer that drives it.
struct LineCommHandle {
    int Device = -1;
    const DeviceLayerTable* Layer = nullptr;
};

constexpr char kDataModemClass[] = "comm/datamodem";

// Asynchronous functions return a request identifier (> 0) whose kLineReply
// follows, synchronous ones 0; both return a line error on failure.
class LineService {
public:
    virtual ~LineService() = default;
    virtual int64_t Initialize(LineCallback callback, uint32_t& numDevices) = 0;
    virtual void Shutdown() {}
    // The line name from the device capabilities ("" when it has none).
    virtual std::string DeviceName(uint32_t deviceId) = 0;
    // Data-modem media; `answering` asks for the owner privilege (incoming calls).
    virtual int64_t Open(uint32_t deviceId, bool answering, uint32_t& line) = 0;
    virtual int64_t SetStatusMessages(uint32_t /*line*/) { return 0; }
    virtual int64_t MakeCall(uint32_t line, const std::string& number, uint32_t& call) = 0;
    virtual int64_t Accept(uint32_t call) = 0;
    virtual int64_t Answer(uint32_t call) = 0;
    virtual int64_t Drop(uint32_t call) = 0;
    virtual int64_t Deallocate(uint32_t call) = 0;
    virtual int64_t Close(uint32_t line) = 0;
    virtual int64_t GetID(uint32_t call, const std::string& deviceClass, LineCommHandle& handle) = 0;
    virtual int64_t GetCallInfo(uint32_t call, LineCallInfo& info) = 0;
};

}  // namespace pellix
