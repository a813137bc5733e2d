// The telephony device's status display and history writer: the abstract
// status window (the GUI supplies one), the status text of a line message,
// and the history file.
#pragma once
#include <cstdint>
#include <string>

namespace pellix {

class TPxCustomTapiDevice;

// The device's own progress messages (Message of a status event).
constexpr uint32_t kTapiOwnStatus = 32;
constexpr uint32_t tsBusy = 2;         // "Called number is busy"
constexpr uint32_t tsDialFailed = 4;   // "Dial failed/no connection"
constexpr uint32_t tsWaitRetry = 8;    // "Waiting for next retry..."
constexpr uint32_t tsInUse = 16;       // "Device is in use by another application"

// The text of a status event: from the string table by message and the
// lowest set bit of Param1.
std::string TapiStatusText(uint32_t message, uint32_t param1);

// The status window and the history writer know their device and it knows
// them: whichever goes first unlinks itself.
class TPxAbstractTapiStatus {
public:
    virtual ~TPxAbstractTapiStatus();
    // One status event; First opens a call's display, Last closes it.
    virtual void UpdateDisplay(bool first, bool last, uint32_t device, uint32_t message, uint32_t param1,
                               uint32_t param2, uint32_t param3) = 0;
    TPxCustomTapiDevice* TapiDevice() const { return TapiDevice_; }
    void SetTapiDevice(TPxCustomTapiDevice* d) { TapiDevice_ = d; }

private:
    TPxCustomTapiDevice* TapiDevice_ = nullptr;
};

enum class TTapiLogCode : uint8_t {
    CallStart = 1, CallFinish = 2, Dialing = 3, Accepting = 4, Answering = 5, Connected = 6, Cancelled = 7,
    Dropped = 8, Busy = 9, DialFail = 10,
};

// The history line's text for a log code (without date and time).
std::string TapiLogText(TTapiLogCode code, const std::string& number);

class TPxTapiLog {
public:
    const std::string& TapiHistoryName() const { return TapiHistoryName_; }
    void SetTapiHistoryName(const std::string& v) { TapiHistoryName_ = v; }
    TPxCustomTapiDevice* TapiDevice() const { return TapiDevice_; }
    void SetTapiDevice(TPxCustomTapiDevice* d) { TapiDevice_ = d; }

    // Appends "<date time> : <text>" (and an empty line after "call finished").
    virtual void UpdateLog(TTapiLogCode code);
    virtual ~TPxTapiLog();

private:
    std::string TapiHistoryName_ = "PXTAPI.HIS";
    TPxCustomTapiDevice* TapiDevice_ = nullptr;
};

}  // namespace pellix
