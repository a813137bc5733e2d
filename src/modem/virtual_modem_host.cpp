// The virtual modem's network side: one poll() thread per modem.
#include "modem/virtual_modem_host.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <vector>

#include "comm/socket_layer.h"
#include "modem/virtual_modem.h"
#include "platform/clock.h"

namespace pellix {

namespace {

constexpr int kIdlePollMs = 1000;
constexpr int kBackpressurePollMs = 5;
constexpr size_t kReadChunk = 4096;
constexpr int kTelnetPort = 23;

void CloseFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// The host's wake-up descriptor, kept open while a look-up thread may still
// write to it.
struct WakeHandle {
    // The eventfd is non-blocking, so Signal never waits; several signals before the host reads it
    // add up and the host wakes once.
    int Fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    ~WakeHandle() {
        if (Fd >= 0) ::close(Fd);
    }
    // Bumps the eventfd counter by one so a poll() on Fd sees it as readable.
    void Signal() const {
        uint64_t one = 1;
        ssize_t w = ::write(Fd, &one, sizeof one);
        (void)w;
    }
};

// A name look-up runs on its own thread so a slow resolver never stalls the
// modem; the host picks the answer up by attempt number.
struct Lookup {
    // Guards Done and the address lists, which the look-up thread fills while the host thread may
    // be checking them.
    std::mutex Mu;
    // Copied from the host's Attempt when the look-up starts; a result whose number no longer
    // matches is ignored.
    int Attempt = 0;
    bool Done = false;
    std::vector<sockaddr_storage> Addrs;
    // Lens[i] is the length of Addrs[i]; both lists grow together.
    std::vector<socklen_t> Lens;
};

}  // namespace

struct VirtualModemHost::Impl : VirtualModemIo {
    enum class Call { Idle, Resolving, Connecting, Connected };

    VirtualModemOptions Opt;
    DteSink ToDteSink;
    LinesChanged Lines;
    std::function<bool()> DteFull;

    // Taken by the host thread and by every public method; the VirtualModemIo callbacks below run
    // while it is held.
    mutable std::recursive_mutex Mu;
    std::condition_variable_any RoomCv;
    // The interpreter calls back into this object through the VirtualModemIo overrides.
    VirtualModem Modem{*this};
    TTelnetFilter Telnet;
    std::thread Thread;
    std::atomic<bool> Stopping{false};
    // Shared with each look-up thread so the descriptor stays open until a detached thread that
    // outlives the host has signalled.
    std::shared_ptr<WakeHandle> Wake = std::make_shared<WakeHandle>();
    int Listener = -1;
    int ListenPortNo = 0;
    int Sock = -1;
    int Caller = -1;           // waiting incoming call (ringing)
    Call State = Call::Idle;
    bool AnswerPending = false;
    bool Refused = true;       // every address so far refused the connection
    // Raised by every Dial and HangUpLine, so a look-up still running for an abandoned dial never
    // matches.
    int Attempt = 0;
    std::shared_ptr<Lookup> Look;
    // Index of the next address StartConnect will try in Look->Addrs; reset to 0 when a look-up
    // completes.
    size_t NextAddr = 0;
    // Bytes waiting for the call socket: telnet-escaped DTE data plus telnet replies. The host
    // polls for POLLOUT only while it is non-empty.
    std::string NetOut;
    bool DcdShown = false, RingShown = false;

    // --- VirtualModemIo ---
    void ToDte(const uint8_t* b, size_t n) override {
        if (ToDteSink) ToDteSink(b, n);
    }
    void ToLine(const uint8_t* b, size_t n) override {
        // With no established call, bytes from the modem are dropped.
        if (State != Call::Connected) return;
        if (Opt.Telnet) {
            std::vector<uint8_t> out;
            TelnetEscape(b, n, out);
            NetOut.append(out.begin(), out.end());
        } else {
            NetOut.append(reinterpret_cast<const char*>(b), n);
        }
        // Wakes poll() so the next loop asks for POLLOUT on the new backlog.
        Signal();
    }
    void Dial(const std::string& host, const std::string& port) override {
        // Any earlier call, ringing caller or look-up is dropped first, so one dial is in progress
        // at a time.
        HangUpLine();
        State = Call::Resolving;
        const int attempt = ++Attempt;
        auto look = std::make_shared<Lookup>();
        look->Attempt = attempt;
        Look = look;
        // The thread holds its own copies of the Lookup and the wake handle, never this object, so
        // it can finish after a hang-up or Stop.
        std::shared_ptr<WakeHandle> wake = Wake;
        std::thread([look, host, port, wake] {
            addrinfo hints{};
            hints.ai_socktype = SOCK_STREAM;
            addrinfo* res = nullptr;
            int r = getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
            // If the "telnet" service name cannot be resolved, the look-up is retried with port
            // 23.
            if (r != 0 && port == "telnet")
                r = getaddrinfo(host.c_str(), std::to_string(kTelnetPort).c_str(), &hints, &res);
            std::lock_guard<std::mutex> lk(look->Mu);
            // On a failed look-up the list stays empty, which StartConnect reports as unreachable.
            for (addrinfo* a = r == 0 ? res : nullptr; a; a = a->ai_next) {
                sockaddr_storage ss{};
                std::memcpy(&ss, a->ai_addr, a->ai_addrlen);
                look->Addrs.push_back(ss);
                look->Lens.push_back(a->ai_addrlen);
            }
            if (res) freeaddrinfo(res);
            look->Done = true;
            wake->Signal();
        }).detach();
    }
    void HangUpLine() override {
        // Invalidates any look-up in flight; dropping Look also makes Run stop checking it.
        ++Attempt;
        Look.reset();
        CloseFd(Sock);
        CloseFd(Caller);
        State = Call::Idle;
        AnswerPending = false;
        NetOut.clear();
        // A fresh filter, so telnet negotiation state does not carry into the next call.
        Telnet = TTelnetFilter();
        // Wakes WaitRoom callers, whose predicate now holds because NetOut is empty.
        RoomCv.notify_all();
    }
    void AnswerLine() override {
        AnswerPending = true;
        Signal();
    }
    void CarrierChanged(bool) override { ShowLines(); }
    void RingChanged(bool on) override {
        RingOn = on;
        ShowLines();
    }

    void ShowLines() {
        const bool dcd = Modem.Dcd(), ring = RingOn;
        // Only changes reach Lines; repeated carrier or ring callbacks with the same values report
        // nothing.
        if (dcd == DcdShown && ring == RingShown) return;
        DcdShown = dcd;
        RingShown = ring;
        if (Lines) Lines(dcd, ring);
    }
    bool RingOn = false;

    void Signal() { Wake->Signal(); }

    // --- the call ---
    void StartConnect() {
        // Tries the resolved addresses in order from NextAddr. A non-blocking connect that is
        // still in progress returns with State Connecting; Run calls back here on failure to try
        // the next address.
        while (NextAddr < Look->Addrs.size()) {
            const sockaddr_storage& a = Look->Addrs[NextAddr];
            const socklen_t len = Look->Lens[NextAddr];
            ++NextAddr;
            Sock = ::socket(a.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            // A socket that cannot be created skips the address without clearing Refused.
            if (Sock < 0) continue;
            const int r = ::connect(Sock, reinterpret_cast<const sockaddr*>(&a), len);
            if (r == 0) {
                Connected();
                return;
            }
            if (errno == EINPROGRESS) {
                State = Call::Connecting;
                return;
            }
            // Any failure other than a refusal means the host was not simply busy.
            if (errno != ECONNREFUSED) Refused = false;
            CloseFd(Sock);
        }
        State = Call::Idle;
        // Busy only when a host was found and every address of it refused.
        const bool busy = Refused && !Look->Addrs.empty();
        Look.reset();
        Modem.LineFailed(busy ? VmFailure::Busy : VmFailure::Unreachable);
    }

    void Connected() {
        int one = 1;
        // Disables Nagle's algorithm so single typed characters go out at once.
        setsockopt(Sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        State = Call::Connected;
        Look.reset();
        Modem.LineConnected(NowMilliseconds());
    }

    // The far end closed or the socket failed: clears the backlog and telnet state, releases
    // WaitRoom, then tells the modem the line dropped.
    void CallLost() {
        CloseFd(Sock);
        State = Call::Idle;
        NetOut.clear();
        Telnet = TTelnetFilter();
        RoomCv.notify_all();
        Modem.LineClosed();
    }

    void ReadCall() {
        uint8_t buf[kReadChunk];
        const ssize_t r = ::recv(Sock, buf, sizeof buf, 0);
        // A spurious wake-up or interrupted read leaves the call up; zero bytes (orderly close) or
        // any other error ends it.
        if (r < 0 && (errno == EAGAIN || errno == EINTR)) return;
        if (r <= 0) {
            CallLost();
            return;
        }
        if (!Opt.Telnet) {
            Modem.FromLine(buf, static_cast<size_t>(r));
            return;
        }
        std::vector<uint8_t> data, replies;
        Telnet.Feed(buf, static_cast<size_t>(r), data, replies);
        // Telnet replies go out ahead of any later DTE bytes; Run asks for POLLOUT because NetOut
        // is now non-empty.
        NetOut.append(replies.begin(), replies.end());
        if (!data.empty()) Modem.FromLine(data.data(), data.size());
    }

    void WriteCall() {
        // MSG_NOSIGNAL makes a peer that has gone away give EPIPE here instead of raising SIGPIPE.
        const ssize_t w = ::send(Sock, NetOut.data(), NetOut.size(), MSG_NOSIGNAL);
        if (w < 0) {
            if (errno != EAGAIN && errno != EINTR) CallLost();
            return;
        }
        // A partial send keeps the unsent tail queued for the next POLLOUT.
        NetOut.erase(0, static_cast<size_t>(w));
        // Room may now exist below kMaxNetBacklog for a writer blocked in WaitRoom.
        RoomCv.notify_all();
    }

    void Accept() {
        const int fd = ::accept4(Listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) return;
        if (Caller >= 0 || State != Call::Idle) {
            ::close(fd);   // busy: one call at a time
            return;
        }
        Caller = fd;
        // The socket is kept only while the modem takes the call and starts ringing.
        if (!Modem.IncomingCall(NowMilliseconds())) CloseFd(Caller);
    }

    void TakeAnswer() {
        AnswerPending = false;
        // The answer is dropped if the caller has already gone or a call started in the meantime.
        if (Caller < 0 || State != Call::Idle) return;
        Sock = Caller;
        Caller = -1;
        Connected();
    }

    void Run();
};

void VirtualModemHost::Impl::Run() {
    std::vector<pollfd> fds;
    // Each pass, under Mu, runs the modem's timers, handles a pending answer and a finished
    // look-up, and builds the poll set. It releases Mu during poll() so the DTE side can call in,
    // then relocks and handles what poll() reported.
    while (!Stopping) {
        std::unique_lock<std::recursive_mutex> lk(Mu);
        const uint32_t now = NowMilliseconds();
        Modem.Tick(now);
        if (AnswerPending) TakeAnswer();
        if (State == Call::Resolving && Look) {
            // A local copy keeps the Lookup alive while StartConnect may reset Look.
            std::shared_ptr<Lookup> look = Look;
            std::lock_guard<std::mutex> lg(look->Mu);
            // Only the result of the current dial is used; a stale one is left until Look is
            // replaced.
            if (look->Done && look->Attempt == Attempt) {
                NextAddr = 0;
                Refused = true;
                StartConnect();
            }
        }
        fds.clear();
        // Slot 0 is always the wake-up descriptor, so Signal from any thread ends the wait.
        fds.push_back({Wake->Fd, POLLIN, 0});
        int sockIdx = -1, listenIdx = -1, callerIdx = -1;
        const bool full = DteFull && DteFull();
        if (Sock >= 0 && (State == Call::Connecting || State == Call::Connected)) {
            short ev = 0;
            if (State == Call::Connecting || !NetOut.empty()) ev |= POLLOUT;
            // While the DTE side reports full, the socket is not read and the kernel buffers hold
            // the incoming data.
            if (State == Call::Connected && !full) ev |= POLLIN;
            sockIdx = static_cast<int>(fds.size());
            fds.push_back({Sock, ev, 0});
        }
        if (Listener >= 0) {
            listenIdx = static_cast<int>(fds.size());
            fds.push_back({Listener, POLLIN, 0});
        }
        if (Caller >= 0) {
            callerIdx = static_cast<int>(fds.size());
            // Only hang-up events are asked for; the caller's data is left unread until the call
            // is answered.
            fds.push_back({Caller, POLLRDHUP, 0});
        }
        int timeout = Modem.NextDueMs(now);
        // For example, a timer due in 250 ms gives 250; none pending or one 5000 ms away gives
        // 1000.
        if (timeout < 0 || timeout > kIdlePollMs) timeout = kIdlePollMs;
        // With reads held back, the short time-out rechecks DteFull every few milliseconds because
        // no descriptor signals when the DTE drains.
        if (full) timeout = std::min(timeout, kBackpressurePollMs);
        lk.unlock();
        int r = ::poll(fds.data(), fds.size(), timeout);
        // A poll failure other than EINTR ends the thread.
        if (r < 0 && errno != EINTR) break;
        lk.lock();
        if (fds[0].revents) {
            uint64_t v;
            // Reading resets the eventfd counter so the next poll blocks again.
            ssize_t rd = ::read(Wake->Fd, &v, sizeof v);
            (void)rd;
        }
        // The lock was released during poll(), so a hang-up or new dial may have changed Sock;
        // events for an old descriptor are ignored.
        if (sockIdx >= 0 && fds[static_cast<size_t>(sockIdx)].fd == Sock) {
            const short rev = fds[static_cast<size_t>(sockIdx)].revents;
            // Any event on a connecting socket means the connect finished; SO_ERROR tells success
            // from failure.
            if (State == Call::Connecting && rev) {
                int err = 0;
                socklen_t len = sizeof err;
                getsockopt(Sock, SOL_SOCKET, SO_ERROR, &err, &len);
                if (err == 0) {
                    Connected();
                } else {
                    if (err != ECONNREFUSED) Refused = false;
                    CloseFd(Sock);
                    StartConnect();
                }
            } else if (State == Call::Connected) {
                if (rev & (POLLIN | POLLHUP | POLLERR)) ReadCall();
                // Sock is checked again because ReadCall may have ended the call.
                if (Sock >= 0 && (rev & POLLOUT) && !NetOut.empty()) WriteCall();
            }
        }
        if (listenIdx >= 0 && (fds[static_cast<size_t>(listenIdx)].revents & POLLIN)) Accept();
        if (callerIdx >= 0 && Caller >= 0 && fds[static_cast<size_t>(callerIdx)].fd == Caller &&
            fds[static_cast<size_t>(callerIdx)].revents) {
            CloseFd(Caller);
            Modem.CallerGone();
        }
    }
}

VirtualModemHost::VirtualModemHost(VirtualModemOptions options, DteSink toDte, LinesChanged lines)
    : impl_(std::make_unique<Impl>()) {
    impl_->Opt = std::move(options);
    impl_->ToDteSink = std::move(toDte);
    impl_->Lines = std::move(lines);
    // The shown carrier state starts at the modem's own, so the first ShowLines reports only a
    // real change.
    impl_->DcdShown = impl_->Modem.Dcd();
}

VirtualModemHost::~VirtualModemHost() { Stop(); }

int VirtualModemHost::Start() {
    Impl& d = *impl_;
    // The eventfd failed when the Impl was built; this is reported as running out of descriptors.
    if (d.Wake->Fd < 0) return -ErrnoToWsError(EMFILE);
    if (!d.Opt.ListenPort.empty()) {
        addrinfo hints{};
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_flags = AI_PASSIVE;
        // With no address given, an IPv6 wildcard socket is tried first and made dual-stack below;
        // if that family cannot be resolved, IPv4 is tried.
        hints.ai_family = d.Opt.ListenAddress.empty() ? AF_INET6 : AF_UNSPEC;
        addrinfo* res = nullptr;
        const char* addr = d.Opt.ListenAddress.empty() ? nullptr : d.Opt.ListenAddress.c_str();
        int r = getaddrinfo(addr, d.Opt.ListenPort.c_str(), &hints, &res);
        if (r != 0 && !addr) {
            hints.ai_family = AF_INET;
            r = getaddrinfo(addr, d.Opt.ListenPort.c_str(), &hints, &res);
        }
        if (r != 0) return -ErrnoToWsError(EADDRNOTAVAIL);
        int fd = ::socket(res->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        int one = 1, zero = 0;
        if (fd >= 0) {
            // Lets the port be bound again right after an earlier listener closed.
            setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
            if (res->ai_family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
        }
        if (fd < 0 || ::bind(fd, res->ai_addr, res->ai_addrlen) != 0 || ::listen(fd, 4) != 0) {
            const int e = errno;
            freeaddrinfo(res);
            if (fd >= 0) ::close(fd);
            return -ErrnoToWsError(e);
        }
        freeaddrinfo(res);
        sockaddr_storage ss{};
        socklen_t len = sizeof ss;
        // With ListenPort "0" the kernel picks the port; reading it back here gives ListeningPort
        // its value.
        getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
        d.ListenPortNo = ss.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6&>(ss).sin6_port)
                                                  : ntohs(reinterpret_cast<sockaddr_in&>(ss).sin_port);
        d.Listener = fd;
    }
    // The thread holds a reference to the Impl; Stop joins it before the Impl can be destroyed.
    d.Thread = std::thread([&d] { d.Run(); });
    return 0;
}

void VirtualModemHost::Stop() {
    Impl& d = *impl_;
    if (d.Thread.joinable()) {
        // Stopping is set before the signal so the woken loop sees it at its next check.
        d.Stopping = true;
        d.Signal();
        d.Thread.join();
    }
    // After the join, only callers of the public methods can contend for Mu.
    std::lock_guard<std::recursive_mutex> lk(d.Mu);
    d.HangUpLine();
    CloseFd(d.Listener);
}

size_t VirtualModemHost::FromDte(const uint8_t* bytes, size_t n) {
    Impl& d = *impl_;
    std::lock_guard<std::recursive_mutex> lk(d.Mu);
    // A full backlog during a call takes nothing; otherwise all n bytes are taken, so one call can
    // carry the backlog past kMaxNetBacklog.
    if (d.Modem.CurrentMode() == VirtualModem::Mode::Online && d.NetOut.size() >= kMaxNetBacklog) return 0;
    d.Modem.FromDte(bytes, n, NowMilliseconds());
    d.Signal();
    return n;
}

bool VirtualModemHost::WaitRoom(int timeoutMs) {
    Impl& d = *impl_;
    std::unique_lock<std::recursive_mutex> lk(d.Mu);
    // Returns early when the host stops, the modem leaves online mode (commands are not held
    // back), or the backlog drops below the limit.
    return d.RoomCv.wait_for(lk, std::chrono::milliseconds(timeoutMs), [&] {
        return d.Stopping || d.Modem.CurrentMode() != VirtualModem::Mode::Online || d.NetOut.size() < kMaxNetBacklog;
    });
}

void VirtualModemHost::SetDtr(bool on) {
    std::lock_guard<std::recursive_mutex> lk(impl_->Mu);
    impl_->Modem.SetDtr(on, NowMilliseconds());
    impl_->Signal();
}

void VirtualModemHost::SetDteSpeed(uint32_t bps) {
    std::lock_guard<std::recursive_mutex> lk(impl_->Mu);
    impl_->Modem.SetDteSpeed(bps);
}

void VirtualModemHost::SetDteFull(std::function<bool()> full) {
    std::lock_guard<std::recursive_mutex> lk(impl_->Mu);
    impl_->DteFull = std::move(full);
}

void VirtualModemHost::Wake() { impl_->Signal(); }

bool VirtualModemHost::Dcd() const {
    std::lock_guard<std::recursive_mutex> lk(impl_->Mu);
    return impl_->Modem.Dcd();
}

bool VirtualModemHost::Ring() const {
    std::lock_guard<std::recursive_mutex> lk(impl_->Mu);
    return impl_->RingOn;
}

int VirtualModemHost::ListeningPort() const { return impl_->ListenPortNo; }

}  // namespace pellix
