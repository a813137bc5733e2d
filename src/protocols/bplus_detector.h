// The terminal's B+ host detection, apart from any window: while on, data
// triggers on the port watch for the host's ENQ, DLE and ESC I; the protocol
// component's B+ engine answers and reads the start, and when the host asks
// for a transfer the detector hands it to the component. While B+ mode is
// on (and while the transfer runs) received data belongs to the engine, not
// to the screen.
#pragma once
#include <functional>
#include <memory>

#include "platform/message_loop.h"

namespace pellix {

class TPxCustomComPort;
class TPxCustomProtocol;

class TBPlusDetector {
public:
    // Runs on `loop`'s thread, as the terminal does.
    explicit TBPlusDetector(MessageLoop& loop);
    ~TBPlusDetector();
    TBPlusDetector(const TBPlusDetector&) = delete;
    TBPlusDetector& operator=(const TBPlusDetector&) = delete;

    void SetComPort(TPxCustomComPort* port);
    void SetProtocol(TPxCustomProtocol* protocol) { Protocol_ = protocol; }
    // Does nothing when unchanged or without a port; off removes the triggers.
    // A transfer the host starts turns it off; the application turns it on
    // again, and a start already waiting then begins at once.
    bool Detection() const { return Detection_; }
    void SetDetection(bool on);
    bool BPlusMode() const { return Mode_; }
    // The transfer the host asked for sends a file from here (from
    // OnBPlusStart on); otherwise it brings one.
    bool HostUpload() const { return Upload_; }
    // True while received data is not the screen's: B+ mode, ENQs of a run
    // still coming, or from the start of a transfer the host asked for until
    // the application turns detection on (or off) again.
    bool Diverted() const;
    // The screen size the identification reports.
    int Columns = 80, Rows = 25;

    // Just before the component starts the transfer the host asked for.
    std::function<void()> OnBPlusStart;
    // The host asked for a transfer the engine refused (with a failure packet).
    std::function<void()> OnBPlusRefused;

private:
    LResult HandleMessage(const Message& m);
    void AddTriggers();
    void RemoveTriggers();
    void StartMode();
    void Process(bool start, bool timedOut);
    void CatchUp();
    void CatchUpOnce();
    // ENQs at the front: answered once and taken; false when none lead.
    bool TakeEnqs();

    std::unique_ptr<MessageTarget> Target_;
    TPxCustomComPort* Port_ = nullptr;
    TPxCustomProtocol* Protocol_ = nullptr;
    uint16_t Handle_ = 0;
    bool Registered_ = false;
    bool Detection_ = false;
    bool Mode_ = false;
    bool Transfer_ = false;
    bool Upload_ = false;
    bool InCatchUp_ = false, CatchUpAgain_ = false;
    bool EnqPaused_ = false;   // the ENQ trigger is off while ENQs keep coming
    int EnqTrigger_ = 0, DleTrigger_ = 0, EscITrigger_ = 0, Timer_ = 0;
};

}  // namespace pellix
