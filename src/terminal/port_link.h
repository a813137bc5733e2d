// The terminal's link to its port, apart from any window: it registers for the
// port's data, feeds what arrives through the emulator into the buffer, keeps
// it in the port while the view is held (scroll-back), and sends keys and the
// buffer's replies (cursor reports, identification) to the port.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/message_loop.h"
#include "terminal/buffer.h"

namespace pellix {

class TPxCustomComPort;

class TTerminalPortLink : public TReplyPort {
public:
    // Runs on `loop`'s thread; the port's data arrives there as trigger messages.
    TTerminalPortLink(TBuffer& buffer, MessageLoop& loop);
    ~TTerminalPortLink() override;
    TTerminalPortLink(const TTerminalPortLink&) = delete;
    TTerminalPortLink& operator=(const TTerminalPortLink&) = delete;

    TPxCustomComPort* ComPort() const { return ComPort_; }
    void SetComPort(TPxCustomComPort* port);
    // Connects now (and whenever the port opens) while active. Connecting
    // raises for a missing (-1005) or closed (-1001) port.
    bool Active() const { return Active_; }
    void SetActive(bool on);
    bool Connected() const { return Registered_; }
    bool PortOpen() const;

    // While the buffer captures, what it gathered reaches the file within
    // kCaptureFlushMs, so `tail -f` follows and a crash loses at most that.
    void SetCaptureFlush(bool on);

    // While held, received bytes stay in the port; letting go reads them.
    void SetHold(bool on);
    bool DataPending() const { return DataPending_; }

    // To the port when it is open; a full or failing output drops the bytes,
    // as a slow line would.
    void Send(const void* bytes, size_t len);
    void PutBlock(const uint8_t* data, size_t len) override { Send(data, len); }

    // After received bytes went into the buffer.
    std::function<void()> OnReceived;
    // Each block read from the port, before the buffer takes it.
    std::function<void(const uint8_t*, size_t)> OnBlock;
    // While this says so, received bytes are someone else's (a B+ transfer)
    // and stay in the port.
    std::function<bool()> Diverted;

private:
    LResult HandleMessage(const Message& m);
    void Connect();
    void Disconnect();
    void ReadAvailable(int count);
    static void PortUserProc(void* self, TPxCustomComPort* port, bool opening);

    TBuffer& Buffer_;
    std::unique_ptr<MessageTarget> Target_;
    TPxCustomComPort* ComPort_ = nullptr;
    uint16_t PortHandle_ = 0;
    bool Registered_ = false;
    bool Active_ = false;
    bool Held_ = false;
    bool DataPending_ = false;
};

}  // namespace pellix
