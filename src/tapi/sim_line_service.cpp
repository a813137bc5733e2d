// The scripted line service.
#include "tapi/sim_line_service.h"

#include "comm/sim_layer.h"

namespace pellix {

namespace {
// Acts as a line service for tests. Every line function appends a text entry to Calls. MakeCall,
// Accept, Answer and Drop of a nonzero call are answered later by the real service; here they draw
// a request id and, with AutoReply on, post a success reply for it through queue_. Messages the
// test sends with Reply, CallState, Ringing and Offer go through the same queue to the current
// line or call handle. GetID opens the named simulated device once and keeps it until Shutdown.
constexpr uint32_t kSimLineHandle = 0x10;
constexpr uint16_t kSimQueueSize = 4096;
}  // namespace

SimLineService::~SimLineService() { Shutdown(); }

int64_t SimLineService::Initialize(LineCallback callback, uint32_t& numDevices) {
    Calls.push_back("initialize");
    // If the queue fails to start, Initialize fails and leaves numDevices unset.
    if (!queue_.Start(std::move(callback))) return static_cast<int64_t>(leOperationFailed);
    numDevices = static_cast<uint32_t>(names_.size());
    return 0;
}

void SimLineService::Shutdown() {
    queue_.Stop();
    if (device_ >= 0) SimDeviceLayer().Close(device_);
    device_ = -1;
}

void SimLineService::Reply(uint32_t request, uint32_t result) { queue_.Post(line_, kLineReply, request, result); }
void SimLineService::CallState(uint32_t state, uint32_t mode) { queue_.Post(call_, kLineCallState, state, mode); }
void SimLineService::Ringing(uint32_t count) { queue_.Post(line_, kLineLineDevState, ldsRinging, 0, count); }

void SimLineService::Offer(uint32_t mediaMode) {
    // Offer and MakeCall share one counter, so call handles run 0x101, 0x102 and so on across
    // both.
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
    // A zero call handle is refused at once and draws no request id.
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
    // Only the first GetID opens the device; later calls hand out the same number and layer.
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
