// Runs a virtual modem against the network: one thread that resolves and
// connects the dialled HOST[:PORT], moves the call's bytes (with telnet
// answers unless raw), accepts callers on an optional listening port (they
// ring), and keeps the interpreter's timers. The DTE side is whatever the
// owner connects: the modem:virtual device layer or a served serial line.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace pellix {

struct VirtualModemOptions {
    std::string ListenPort;   // "" = no incoming calls; "0" = any free port
    std::string ListenAddress;
    bool Telnet = true;       // telnet option answers on the call
};

class VirtualModemHost {
public:
    // Bytes for the DTE; runs on the host thread or inside FromDte/SetDtr.
    using DteSink = std::function<void(const uint8_t* bytes, size_t n)>;
    // DCD or RI changed.
    using LinesChanged = std::function<void(bool dcd, bool ring)>;

    static constexpr size_t kMaxNetBacklog = 65536;   // DTE bytes waiting for the socket

    VirtualModemHost(VirtualModemOptions options, DteSink toDte, LinesChanged lines);
    ~VirtualModemHost();
    VirtualModemHost(const VirtualModemHost&) = delete;
    VirtualModemHost& operator=(const VirtualModemHost&) = delete;

    // Opens the listening port (when asked for) and starts the thread: 0, or
    // the negated socket error code (-10048 ...) when the port cannot be had.
    int Start();
    void Stop();

    // Takes bytes from the DTE: the number taken (fewer while the call's
    // outgoing backlog is full).
    size_t FromDte(const uint8_t* bytes, size_t n);
    // Waits up to timeoutMs until FromDte can take bytes again; false on time-out.
    bool WaitRoom(int timeoutMs);
    void SetDtr(bool on);
    void SetDteSpeed(uint32_t bps);
    // While `full` says so, nothing is read from the call (the DTE lags).
    void SetDteFull(std::function<bool()> full);
    // The DTE side drained: look at the call again.
    void Wake();

    bool Dcd() const;
    bool Ring() const;
    int ListeningPort() const;   // the bound port number, 0 when not listening

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace pellix
