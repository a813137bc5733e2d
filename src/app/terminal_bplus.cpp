// The terminal's B+ host detection: the detector on the terminal's port,
// the screen's data diverted to the engine while B+ mode or a transfer runs.
#include "app/terminal_widget.h"
#include "protocols/bplus_detector.h"

namespace pellix {

void TPxBPTerminal::InitBPlus(MessageLoop& loop) {
    BPlus_ = std::make_unique<TBPlusDetector>(loop);
    // The engine answers for a screen of 80 x 25 whatever the window shows.
    BPlus_->Columns = 80;
    BPlus_->Rows = 25;
    BPlus_->OnBPlusStart = [this] {
        if (OnBPlusStart) OnBPlusStart();
    };
    Link_->Diverted = [this] { return BPlus_ && BPlus_->Diverted(); };
}

void TPxBPTerminal::SetBPlusPort(TPxCustomComPort* port) { BPlus_->SetComPort(port); }

void TPxBPTerminal::SetProtocol(TPxCustomProtocol* protocol) { BPlus_->SetProtocol(protocol); }

bool TPxBPTerminal::BPlusDetection() const { return BPlus_->Detection(); }

void TPxBPTerminal::SetBPlusDetection(bool on) { BPlus_->SetDetection(on); }

bool TPxBPTerminal::BPlusMode() const { return BPlus_->BPlusMode(); }

bool TPxBPTerminal::BPlusHostUpload() const { return BPlus_->HostUpload(); }

}  // namespace pellix
