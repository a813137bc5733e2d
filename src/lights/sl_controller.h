// The status-light controller: watches a port through its triggers and
// events and switches the lamps. Modem-line lamps follow the port's inputs;
// event lamps (ring, data, errors, break) light for a while. A lamp lit for
// activity is switched only on its edges, never per byte: its timer checks
// the buffer once per interval.
//
//   port                         controller                lamps
//   avail (data in)   ------->   RXD off? light, timer -->  RXD on
//   timer (1 tick)    ------->   buffer empty? ---------->  RXD off
//   status stLine 7   ------->   ERROR on, 36-tick timer    (not re-armed
//   timer             ------->   ERROR off, re-arm           until it is out)
//   port closes       ------->   monitoring off, remembered
//   port opens        ------->   monitoring on again
#pragma once
#include <cstdint>
#include <functional>

#include "comm/com_port.h"
#include "lights/status_light.h"

namespace pellix {

struct TLightSet {
    TPxCustomStatusLight* CTSLight = nullptr;
    TPxCustomStatusLight* DSRLight = nullptr;
    TPxCustomStatusLight* DCDLight = nullptr;
    TPxCustomStatusLight* RINGLight = nullptr;
    TPxCustomStatusLight* TXDLight = nullptr;
    TPxCustomStatusLight* RXDLight = nullptr;
    TPxCustomStatusLight* ERRORLight = nullptr;
    TPxCustomStatusLight* BREAKLight = nullptr;
};

// Modem-status trigger mask bits per lamp, and the line-status bits.
constexpr uint16_t kCtsLampMask = 0x10;
constexpr uint16_t kDsrLampMask = 0x20;
constexpr uint16_t kDcdLampMask = 0x80;
constexpr uint16_t kRingLampMask = 0x04;   // ring trailing edge
constexpr uint16_t kErrorLineBits = 7;     // overrun, parity, framing
constexpr uint16_t kBreakLineBits = 8;

class TPxCustomSLController {
public:
    TPxCustomSLController() = default;
    virtual ~TPxCustomSLController();
    TPxCustomSLController(const TPxCustomSLController&) = delete;
    TPxCustomSLController& operator=(const TPxCustomSLController&) = delete;

    TPxCustomComPort* ComPort() const { return ComPort_; }
    void SetComPort(TPxCustomComPort* p);
    int32_t ErrorOffTimeout() const { return ErrorOffTimeout_; }
    void SetErrorOffTimeout(int32_t v) { ErrorOffTimeout_ = v; }
    int32_t BreakOffTimeout() const { return BreakOffTimeout_; }
    void SetBreakOffTimeout(int32_t v) { BreakOffTimeout_ = v; }
    int32_t RXDOffTimeout() const { return RXDOffTimeout_; }
    void SetRXDOffTimeout(int32_t v) { RXDOffTimeout_ = v; }
    int32_t TXDOffTimeout() const { return TXDOffTimeout_; }
    void SetTXDOffTimeout(int32_t v) { TXDOffTimeout_ = v; }
    int32_t RingOffTimeout() const { return RingOffTimeout_; }
    void SetRingOffTimeout(int32_t v) { RingOffTimeout_ = v; }
    const TLightSet& Lights() const { return Lights_; }
    void SetLights(const TLightSet& v) { Lights_ = v; }

    // Requested monitoring (on, or remembered while the port is closed).
    bool Monitoring() const { return Monitoring_ || Remembered_; }
    void SetMonitoring(bool v);
    // True while the triggers are in place on the open port.
    bool Watching() const { return Monitoring_; }

    void BeginLoad() { Loading_ = true; }
    void EndLoad() { Loading_ = false; }

private:
    void SwitchOn();
    void SwitchOff();
    void Avail(TPxCustomComPort& p, uint16_t count);
    void Status(TPxCustomComPort& p, TriggerHandle t);
    void Timer(TPxCustomComPort& p, TriggerHandle t);
    static void PortUser(void* self, TPxCustomComPort* port, bool opening);
    static void Set(TPxCustomStatusLight* l, bool lit) {
        if (l) l->SetLit(lit);
    }

    TPxCustomComPort* ComPort_ = nullptr;
    int32_t ErrorOffTimeout_ = 36, BreakOffTimeout_ = 36, RXDOffTimeout_ = 1, TXDOffTimeout_ = 1,
            RingOffTimeout_ = 8;
    TLightSet Lights_;
    bool Monitoring_ = false;
    bool Remembered_ = false;
    bool Loading_ = false;

    std::function<void(TPxCustomComPort&, uint16_t)> SavedAvail_;
    std::function<void(TPxCustomComPort&, TriggerHandle)> SavedStatus_, SavedTimer_;
    uint16_t Mask_ = 0;
    TriggerHandle ModemT_ = 0, ErrorT_ = 0, BreakT_ = 0, OutSentT_ = 0;
    TriggerHandle ErrorTimer_ = 0, BreakTimer_ = 0, RxTimer_ = 0, TxTimer_ = 0, RingTimer_ = 0;
};

class TPxSLController : public TPxCustomSLController {};

}  // namespace pellix
