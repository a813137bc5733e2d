// A scripted line service for tests: the test plays the service's part,
// message by message, and reads back which line functions were called.
// Messages are posted to the initialising thread's loop, as the real
// service delivers them.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "tapi/line_messages.h"
#include "tapi/line_service.h"

namespace pellix {

class SimLineService : public LineService {
public:
    explicit SimLineService(std::vector<std::string> names) : names_(std::move(names)) {}
    ~SimLineService() override;

    // --- what the test sets or reads ---
    // Answer every request with success (off: the test sends the replies).
    bool AutoReply = true;
    LineCallInfo Info{mmDataModem, 28800};
    // The device GetID hands out: a simulated serial device of this name.
    std::string CommDevice = "SIMTAPI";
    // Every line function called, as "open 0 dial", "makecall 555", "drop", ...
    std::vector<std::string> Calls;
    uint32_t LastRequest() const { return nextRequest_ - 1; }
    uint32_t CurrentCall() const { return call_; }
    bool LineOpen() const { return line_ != 0; }

    // --- the service's messages ---
    void Reply(uint32_t request, uint32_t result = 0);
    void CallState(uint32_t state, uint32_t mode = 0);
    void Ringing(uint32_t count);
    // A new incoming call in the offering state.
    void Offer(uint32_t mediaMode);

    // --- LineService ---
    int64_t Initialize(LineCallback callback, uint32_t& numDevices) override;
    void Shutdown() override;
    std::string DeviceName(uint32_t deviceId) override;
    int64_t Open(uint32_t deviceId, bool answering, uint32_t& line) override;
    int64_t MakeCall(uint32_t line, const std::string& number, uint32_t& call) override;
    int64_t Accept(uint32_t call) override;
    int64_t Answer(uint32_t call) override;
    int64_t Drop(uint32_t call) override;
    int64_t Deallocate(uint32_t call) override;
    int64_t Close(uint32_t line) override;
    int64_t GetID(uint32_t call, const std::string& deviceClass, LineCommHandle& handle) override;
    int64_t GetCallInfo(uint32_t call, LineCallInfo& info) override;

private:
    int64_t Request(const std::string& what);

    std::vector<std::string> names_;
    LineMessageQueue queue_;
    uint32_t nextRequest_ = 1;
    uint32_t nextCall_ = 0x100;
    uint32_t line_ = 0;
    uint32_t call_ = 0;
    int device_ = -1;
};

}  // namespace pellix
