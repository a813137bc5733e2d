// Port side of the terminal: trigger registration, reading, holding, sending.
#include "terminal/port_link.h"

#include <algorithm>
#include <exception>

#include "comm/com_port.h"
#include "comm/dispatcher.h"
#include "comm/error_codes.h"
#include "comm/exceptions.h"

namespace pellix {

namespace {

// Re-reads what stayed in the port while the link was held.
constexpr MsgId kRepostAvail = kUserMessage + 1;
constexpr int kReadChunk = 4096;
constexpr uint32_t kCaptureFlushTimer = 1;

}  // namespace

// The target's callback captures this, so every message posted or timed to it runs HandleMessage
// on the loop's thread; it is made first because registering, reposting and the flush timer all go
// through it.
TTerminalPortLink::TTerminalPortLink(TBuffer& buffer, MessageLoop& loop) : Buffer_(buffer) {
    Target_ = std::make_unique<MessageTarget>(loop, [this](const Message& m) { return HandleMessage(m); });
}

// Disconnect runs while PortHandle_ still holds the handle, so the trigger handler can be dropped;
// removing the port callback afterwards stops the port from calling into a destroyed link.
TTerminalPortLink::~TTerminalPortLink() {
    if (Registered_) Disconnect();
    if (ComPort_) ComPort_->DeregisterUserCallback(&TTerminalPortLink::PortUserProc);
}

// The old port loses both the trigger handler and the open/close callback before the new one is
// taken. An active link connects at once only if the new port is already open; otherwise
// PortUserProc connects when it opens.
void TTerminalPortLink::SetComPort(TPxCustomComPort* port) {
    if (port == ComPort_) return;
    if (Registered_) Disconnect();
    if (ComPort_) ComPort_->DeregisterUserCallback(&TTerminalPortLink::PortUserProc);
    ComPort_ = port;
    if (ComPort_) {
        ComPort_->RegisterUserCallback(&TTerminalPortLink::PortUserProc, this);
        if (Active_ && ComPort_->Open()) Connect();
    }
}

// self is the pointer given at registration. Opening connects only an active link that is not yet
// registered, and closing disconnects only a registered one, so repeated notices change nothing.
void TTerminalPortLink::PortUserProc(void* self, TPxCustomComPort*, bool opening) {
    auto* link = static_cast<TTerminalPortLink*>(self);
    if (opening) {
        if (link->Active_ && !link->Registered_) link->Connect();
    } else if (link->Registered_) {
        link->Disconnect();
    }
}

// PortHandle_ is set by Connect and cleared by Disconnect, so a port that is open but not yet
// connected counts as closed here.
bool TTerminalPortLink::PortOpen() const { return ComPort_ && ComPort_->Open() && PortHandle_ != 0; }

void TTerminalPortLink::SetActive(bool on) {
    Active_ = on;
    if (on && !Registered_) Connect();
    else if (!on && Registered_) Disconnect();
}

// Each failed check raises through CheckException before Registered_ is set, so a failed connect
// leaves the link unconnected. The handle is read only from a port known to be open.
void TTerminalPortLink::Connect() {
    if (!ComPort_) CheckException(ecPortNotAssigned);
    if (!ComPort_->Open()) CheckException(ecBadHandle);
    PortHandle_ = ComPort_->Handle();
    CheckException(RegisterTriggerHandler(PortHandle_, Target_.get(), nullptr, true));
    SetTriggerLength(PortHandle_, 1);
    Registered_ = true;
}

// State is cleared even when no handle was taken, so this is harmless after a failed Connect.
void TTerminalPortLink::Disconnect() {
    if (PortHandle_) DeregisterTriggerHandler(PortHandle_, Target_.get(), nullptr);
    Registered_ = false;
    PortHandle_ = 0;
}

// Holding only sets the flag and HandleMessage leaves the bytes in the port. Letting go posts a
// message rather than reading here, so the read happens on the loop like any trigger, with its
// count taken from InBuffUsed.
void TTerminalPortLink::SetHold(bool on) {
    if (on == Held_) return;
    Held_ = on;
    if (on) return;
    DataPending_ = false;
    // Whatever waited in the port while held comes now.
    Target_->Post(kRepostAvail);
}

void TTerminalPortLink::SetCaptureFlush(bool on) {
    if (on) Target_->SetTimer(kCaptureFlushTimer, kCaptureFlushMs);
    else Target_->KillTimer(kCaptureFlushTimer);
}

LResult TTerminalPortLink::HandleMessage(const Message& m) {
    // When the buffer no longer captures, the next tick stops the timer itself, so whoever ended
    // the capture need not turn it off.
    if (m.Msg == kTimerMessage && m.wParam == kCaptureFlushTimer) {
        if (Buffer_.Capturing()) Buffer_.FlushCapture();
        else SetCaptureFlush(false);  // closed, or failed and reported
        return 0;
    }
    if (m.Msg != TriggerAvailMsg && m.Msg != kRepostAvail) return 0;
    // Messages still queued after Disconnect arrive with PortHandle_ 0 and are dropped here.
    if (!Registered_ || PortHandle_ == 0) return 0;
    if (Diverted && Diverted()) return 0;
    if (Held_) {
        DataPending_ = true;  // the bytes stay in the port
        return 0;
    }
    // A trigger carries its byte count in wParam; a repost carries none, so the count waiting in
    // the port's input buffer is asked for instead.
    ReadAvailable(m.Msg == TriggerAvailMsg ? static_cast<int>(m.wParam) : InBuffUsed(PortHandle_));
    return 0;
}

// Reads at most kReadChunk bytes at a time until count is used up or GetBlock returns nothing: a
// count of 10000 reads 4096, 4096, then 1808. OnReceived fires once at the end, even when nothing
// was read.
void TTerminalPortLink::ReadAvailable(int count) {
    uint8_t chunk[kReadChunk];
    while (count > 0) {
        const int n = GetBlock(PortHandle_, chunk, std::min(count, kReadChunk));
        if (n <= 0) break;
        if (OnBlock) OnBlock(chunk, static_cast<size_t>(n));
        Buffer_.ProcessBlock(chunk, static_cast<size_t>(n));
        count -= n;
    }
    if (OnReceived) OnReceived();
}

void TTerminalPortLink::Send(const void* bytes, size_t len) {
    // PortOpen needs the handle taken by Connect, so nothing is sent before the link has
    // connected.
    if (len == 0 || !PortOpen()) return;
    try {
        ComPort_->PutBlock(bytes, static_cast<int>(len));
    } catch (const std::exception&) {
    }
}

}  // namespace pellix
