// The line service whose lines are modems: each modem of the settings file
// and the virtual modem is a line device by name. Calls are made and
// answered by the modem engine on the line's device; a connected call's
// device is handed to the port component through GetID "comm/datamodem".
//
//   device          ModemLineService                 modem
//   MakeCall  --->  open device, start engine
//             <---  reply, call state dialing
//                   (init string: OK) then dial ---> "ATDT" number
//                                              <---  "CONNECT 28800"
//             <---  call state connected (rate)
//   GetID     --->  engine stopped, device handed over (bytes read past
//                   the response go with it); DCD watched
//             <---  call state disconnected (DCD dropped)
//   Drop      --->  DTR dropped (hangs up) ---->
//             <---  reply
//   Close     --->  device closed once the port let it go (shared_device.h)
// Answering: the line's device is opened at Open; the first RING offers a
// call, every RING is line-device ringing with its count; Answer sends ATA.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "modem/modem_engine.h"
#include "tapi/line_messages.h"
#include "tapi/line_service.h"

namespace pellix {

struct ModemLineConfig {
    std::string Name;     // the line's name in the device list
    std::string Device;   // a serial device (path, COMn) or modem:virtual[,...]
    std::string Init;     // sent before dialling or answering ("" = none)
};

// Settings file section and keys of the modem lines.
constexpr char kModemLinesSection[] = "Modems";
constexpr int kMaxModemLines = 16;
constexpr char kVirtualModemLine[] = "Virtual modem";

// The modem lines of the settings file `iniFile`: keys "Name<n>", "Device<n>"
// and "Init<n>" for n = 1..16 (a line needs its device), then the virtual
// modem unless "Virtual" is 0 ("VirtualListen" gives it a port for callers,
// "VirtualInit" its init string).
std::vector<ModemLineConfig> ModemLinesFromProfile(const std::string& iniFile);

class ModemLineService : public LineService {
public:
    explicit ModemLineService(std::vector<ModemLineConfig> lines);
    ~ModemLineService() override;

    // Replaces the modem engine's waits (tests run them in virtual time).
    void SetDelayHook(ModemDelayFn fn) { Delay_ = std::move(fn); }
    // The virtual modem's port for callers of an open answering line (0 = none).
    int ListeningPort() const;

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

    struct Line;

private:
    Line* LineOf(uint32_t handle);
    Line* LineOfCall(uint32_t call);
    uint32_t NextRequest() { return NextRequest_++; }

    std::vector<ModemLineConfig> Configs_;
    LineMessageQueue Queue_;
    std::vector<std::unique_ptr<Line>> Open_;
    ModemDelayFn Delay_;
    uint32_t NextRequest_ = 1;
    uint32_t NextHandle_ = 1;
};

}  // namespace pellix
