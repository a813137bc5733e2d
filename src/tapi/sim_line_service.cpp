// The scripted line service.
#include "tapi/sim_line_service.h"

#include "comm/sim_layer.h"

namespace pellix {

namespace {
constexpr MsgId kSimLineMsg = kUserMessage + 0x51;
constexpr uint32_t kSimLineHandle = 0x10;
constexpr uint16_t kSimQueueSize = 4096;
}  // namespace

SimLineService::~SimLineService() { Shutdown(); }

int64_t SimLineService::Initialize(LineCallback callback, uint32_t& numDevices) {
    Calls.push_back("initialize");
    callback_ = std::move(callback);
    MessageLoop* loop = MessageLoop::ForCurrentThread();
    if (!loop) return static_cast<int64_t>(leOperationFailed);
    target_ = std::make_unique<MessageTarget>(*loop, [this](const Message& m) -> LResult {
        if (m.Msg != kSimLineMsg || queue_.empty()) return 0;
        Pending p = queue_.front();
        queue_.erase(queue_.begin());
        if (callback_) callback_(p.Device, p.Msg, 0, p.P1, p.P2, p.P3);
        return 0;
    });
    numDevices = static_cast<uint32_t>(names_.size());
    return 0;
}

void SimLineService::Shutdown() {
    target_.reset();
    queue_.clear();
    if (device_ >= 0) SimDeviceLayer().Close(device_);
    device_ = -1;
}

void SimLineService::Post(uint32_t device, uint32_t msg, uint32_t p1, uint32_t p2, uint32_t p3) {
    if (!target_) return;
    queue_.push_back({device, msg, p1, p2, p3});
    target_->Post(kSimLineMsg);
}

void SimLineService::Reply(uint32_t request, uint32_t result) { Post(line_, kLineReply, request, result, 0); }
void SimLineService::CallState(uint32_t state, uint32_t mode) { Post(call_, kLineCallState, state, mode, 0); }
void SimLineService::Ringing(uint32_t count) { Post(line_, kLineLineDevState, ldsRinging, 0, count); }

void SimLineService::Offer(uint32_t mediaMode) {
    call_ = ++nextCall_;
    Info.MediaMode = mediaMode;
    CallState(csOffering);
}

int64_t SimLineService::Request(const std::string& what) {
    Calls.push_back(what);
    uint32_t id = nextRequest_++;
    if (AutoReply) Reply(id);
    return id;
}

std::string SimLineService::DeviceName(uint32_t deviceId) {
    return deviceId < names_.size() ? names_[deviceId] : std::string();
}

int64_t SimLineService::Open(uint32_t deviceId, bool answering, uint32_t& line) {
    Calls.push_back("open " + std::to_string(deviceId) + (answering ? " answer" : " dial"));
    if (deviceId >= names_.size()) return static_cast<int64_t>(leBadDeviceId);
    line = line_ = kSimLineHandle;
    return 0;
}

int64_t SimLineService::MakeCall(uint32_t, const std::string& number, uint32_t& call) {
    call = call_ = ++nextCall_;
    return Request("makecall " + number);
}

int64_t SimLineService::Accept(uint32_t) { return Request("accept"); }
int64_t SimLineService::Answer(uint32_t) { return Request("answer"); }

int64_t SimLineService::Drop(uint32_t call) {
    if (call == 0) {
        Calls.push_back("drop");
        return static_cast<int64_t>(leInvalCallHandle);
    }
    return Request("drop");
}

int64_t SimLineService::Deallocate(uint32_t) {
    Calls.push_back("deallocate");
    call_ = 0;
    return 0;
}

int64_t SimLineService::Close(uint32_t) {
    Calls.push_back("close");
    line_ = 0;
    return 0;
}

int64_t SimLineService::GetID(uint32_t, const std::string& deviceClass, LineCommHandle& handle) {
    Calls.push_back("getid " + deviceClass);
    if (device_ < 0) {
        SimDeviceNamed(CommDevice);
        device_ = SimDeviceLayer().Open(CommDevice.c_str(), nullptr, kSimQueueSize, kSimQueueSize);
        if (device_ < 0) return static_cast<int64_t>(leOperationFailed);
    }
    handle.Device = device_;
    handle.Layer = &SimDeviceLayer();
    return 0;
}

int64_t SimLineService::GetCallInfo(uint32_t, LineCallInfo& info) {
    info = Info;
    return 0;
}

}  // namespace pellix
