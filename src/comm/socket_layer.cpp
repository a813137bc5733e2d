// The socket device layer. Each open port has one connection object, keyed by
// its socket descriptor (which stays the device handle for the connection's
// life: an accepted peer is moved onto the listening descriptor's number).
// Socket readiness comes from fd watches on the opening thread's message loop;
// received data is telnet-filtered into a bounded input buffer and the
// dispatcher's notification target is told; output waits in an output buffer
// drained on write readiness.
#include "comm/socket_layer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "comm/dispatcher.h"
#include "comm/error_codes.h"

namespace pellix {

namespace {

// Telnet commands (RFC 854) and the options we answer for.
constexpr uint8_t IAC = 255, DONT = 254, DO = 253, WONT = 252, WILL = 251, SB = 250, SE = 240;
constexpr uint8_t kOptBinary = 0, kOptEcho = 1, kOptSga = 3, kOptTerminalType = 24;
constexpr uint8_t kTtypeIs = 0;
constexpr size_t kMaxTerminalType = 40;   // RFC 1091

constexpr size_t kMinQueue = 4096;
// Output beyond OutSize that telnet answers may add before we stop reading
// from a peer that does not read its answers.
constexpr size_t kReplySlack = 4096;
constexpr size_t kRecvChunk = 16384;
constexpr int kRecvRoundsPerWakeup = 4;

std::mutex g_typeMutex;
std::string g_terminalType = "vt100";

struct Conn {
    int Fd = -1;
    bool Client = true;
    bool Telnet = true;
    bool Listening = false;
    bool Connecting = false;
    bool Connected = false;
    bool Ended = false;     // the peer closed, or the connection failed
    int LastError = 0;
    MessageTargetRef Events;
    TTelnetFilter Filter;
    std::vector<uint8_t> In;
    size_t InHead = 0;
    std::vector<uint8_t> Out;
    size_t OutHead = 0;
    size_t InCap = kMinQueue, OutCap = kMinQueue;
    MessageLoop* Loop = nullptr;
    std::thread::id Owner;
    int WatchId = -1;
    short WatchEvents = 0;

    size_t InAvail() const { return In.size() - InHead; }
    size_t OutPending() const { return Out.size() - OutHead; }
};
using ConnPtr = std::shared_ptr<Conn>;

// One lock for the list and every connection; nothing calls out while holding it.
// Never destroyed, like the port table: a port may close late during exit.
std::recursive_mutex& g_mu = *new std::recursive_mutex;
std::map<int, ConnPtr>& g_conns = *new std::map<int, ConnPtr>;

ConnPtr Find(int device) {
    auto it = g_conns.find(device);
    return it == g_conns.end() ? nullptr : it->second;
}

void Compact(std::vector<uint8_t>& v, size_t& head) {
    if (head == 0) return;
    if (head >= v.size()) {
        v.clear();
        head = 0;
    } else if (head >= 4096 && head * 2 >= v.size()) {
        v.erase(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(head));
        head = 0;
    }
}

// Events a connection should be watched for now.
short WantedEvents(const Conn& c) {
    if (c.Listening) return POLLIN;
    if (c.Connecting) return POLLOUT;
    if (!c.Connected) return 0;
    short ev = 0;
    if (!c.Ended && c.InAvail() < c.InCap && c.OutPending() <= c.OutCap + kReplySlack) ev |= POLLIN;
    if (c.OutPending() > 0 && c.LastError == 0) ev |= POLLOUT;
    return ev;
}

void OnReady(int device, short revents);

// Re-registers the watch when the wanted events changed. Owner thread only;
// other threads leave it to the next GetError from the dispatch timer.
void UpdateWatch(Conn& c) {
    if (!c.Loop || std::this_thread::get_id() != c.Owner) return;
    short want = WantedEvents(c);
    if (want == c.WatchEvents && (want == 0) == (c.WatchId < 0)) return;
    if (c.WatchId >= 0) c.Loop->UnwatchFd(c.WatchId);
    c.WatchId = -1;
    c.WatchEvents = want;
    if (want) {
        const int device = c.Fd;
        c.WatchId = c.Loop->WatchFd(c.Fd, want, [device](int, short revents) { OnReady(device, revents); });
    }
}

// What a wake-up found, acted on after the lock is let go.
struct Outcome {
    bool DataArrived = false;
    std::vector<WParam> Events;
    bool AskAccept = false;
    int Peer = -1;
    uint32_t PeerAddr = 0;
};

void Fail(Conn& c, int wsError, Outcome& o) {
    if (c.LastError == 0) c.LastError = wsError;
    c.Connecting = false;
    c.Ended = true;
    o.Events.push_back(static_cast<WParam>(wsError));
}

void SetNoDelay(int fd) {
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

void SendPending(Conn& c, Outcome& o) {
    while (c.Connected && c.LastError == 0 && c.OutPending() > 0) {
        ssize_t n = send(c.Fd, c.Out.data() + c.OutHead, c.OutPending(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            c.OutHead += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        Fail(c, ErrnoToWsError(n < 0 ? errno : EPIPE), o);
        c.Out.clear();
        c.OutHead = 0;
        return;
    }
    Compact(c.Out, c.OutHead);
}

void ReceiveData(Conn& c, Outcome& o) {
    std::vector<uint8_t> raw;
    std::vector<uint8_t> replies;
    for (int round = 0; round < kRecvRoundsPerWakeup && !c.Ended; ++round) {
        if (c.OutPending() > c.OutCap + kReplySlack) break;   // the peer is not reading its answers
        const size_t free = c.InCap > c.InAvail() ? c.InCap - c.InAvail() : 0;
        if (free == 0) break;
        raw.resize(std::min(free, kRecvChunk));
        ssize_t n = recv(c.Fd, raw.data(), raw.size(), MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        if (n < 0) {
            Fail(c, ErrnoToWsError(errno), o);
            break;
        }
        if (n == 0) {
            c.Ended = true;
            o.Events.push_back(wsEvClose);
            break;
        }
        const size_t before = c.InAvail();
        if (c.Telnet) {
            replies.clear();
            c.Filter.Feed(raw.data(), static_cast<size_t>(n), c.In, replies);
            c.Out.insert(c.Out.end(), replies.begin(), replies.end());
        } else {
            c.In.insert(c.In.end(), raw.begin(), raw.begin() + n);
        }
        if (c.InAvail() > before) o.DataArrived = true;
        if (static_cast<size_t>(n) < raw.size()) break;
    }
    SendPending(c, o);
}

void Deliver(int device, Outcome& o) {
    if (o.AskAccept) {
        // The accept decision runs synchronously: the peer is taken or let go now.
        ConnPtr c;
        MessageTargetRef events;
        {
            std::lock_guard<std::recursive_mutex> lk(g_mu);
            c = Find(device);
            if (c) events = c->Events;
        }
        LResult take = 1;
        if (c && events.Send(kSocketNotifyMsg, wsEvAccept, static_cast<LParam>(o.PeerAddr), kWindowSendTimeoutMs,
                             &take) != SendResult::Answered)
            take = 1;
        std::lock_guard<std::recursive_mutex> lk(g_mu);
        // One peer: the connection takes the listening socket's place, so the
        // device handle stays the same.
        const bool taken = c && Find(device) == c && c->Listening && (take & 0x7F) != 0 &&
                           dup3(o.Peer, c->Fd, O_CLOEXEC) >= 0;
        close(o.Peer);
        if (taken) {
            SetNoDelay(c->Fd);
            c->Listening = false;
            c->Connected = true;
            o.Events.push_back(wsEvConnect);
            UpdateWatch(*c);
        }
    }
    // A connection that ended drops DCD: the dispatcher looks before the
    // owner hears of it, so a transfer notices the loss before a reset
    // closes the port under it.
    if (o.DataArrived || !o.Events.empty()) {
        if (MessageTarget* t = DispatchTargetForDevice(device)) t->Post(kSocketNotifyMsg, static_cast<WParam>(device), 0);
    }
    if (!o.Events.empty()) {
        MessageTargetRef events;
        {
            std::lock_guard<std::recursive_mutex> lk(g_mu);
            if (ConnPtr c = Find(device)) events = c->Events;
        }
        for (WParam e : o.Events) events.Post(kSocketNotifyMsg, e, 0);
    }
}

void OnReady(int device, short revents) {
    Outcome o;
    {
        std::lock_guard<std::recursive_mutex> lk(g_mu);
        ConnPtr c = Find(device);
        if (!c) return;
        if (c->Listening) {
            if (revents & POLLIN) {
                sockaddr_in addr{};
                socklen_t len = sizeof addr;
                int peer = accept4(c->Fd, reinterpret_cast<sockaddr*>(&addr), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
                if (peer < 0) return;
                o.AskAccept = true;
                o.Peer = peer;
                o.PeerAddr = addr.sin_addr.s_addr;
            }
        } else if (c->Connecting) {
            int err = 0;
            socklen_t len = sizeof err;
            if (getsockopt(c->Fd, SOL_SOCKET, SO_ERROR, &err, &len) < 0) err = errno;
            if (err == EINPROGRESS || err == EALREADY) return;
            c->Connecting = false;
            if (err) {
                Fail(*c, ErrnoToWsError(err), o);
            } else {
                c->Connected = true;
                SetNoDelay(c->Fd);
                o.Events.push_back(wsEvConnect);
                SendPending(*c, o);
            }
        } else if (c->Connected) {
            if (revents & (POLLIN | POLLHUP | POLLERR)) ReceiveData(*c, o);
            if (revents & POLLOUT) SendPending(*c, o);
        }
        UpdateWatch(*c);
    }
    Deliver(device, o);
}

// ---------------------------------------------------------------- table slots

int SkBuildDcb(const char*, LineSettings&) { return 0; }
int SkClearBreak(int) { return 0; }
int SkEscape(int, int) { return 0; }
int SkGetEventMask(int, int) { return 0; }
int SkSetEventMask(int, uint32_t) { return 0; }
int SkSetState(int, const LineSettings&) { return 0; }
int SkNotSupported(int) { return ecNotSupported; }
int SkUngetChar(int, uint8_t) { return ecNotSupported; }
void SkEnableNotification(int, int) {}
int SkAttachHandle(int, bool) { return 0; }
int SkWaitEvent(int, uint32_t& word) {
    word = 0;
    return -1;
}
int SkWriteOut(int, const uint8_t*, int) { return -1; }
int SkWaitWritable(int, int) { return -1; }
void SkWakeWriter(int) {}

int SkGetState(int, LineSettings& image) {
    image.BaudRate = 19200;
    image.ByteSize = 8;
    image.StopBits = 0;
    image.Parity = 0;
    return 0;
}

int SkOpen(const char*, const void* params, uint16_t, uint16_t) {
    const auto* rec = static_cast<const SocketConnectionRecord*>(params);
    if (!rec) return -10022;
    MessageLoop* loop = MessageLoop::ForCurrentThread();
    if (!loop) return -10093;   // no loop on this thread to drive the socket
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -ErrnoToWsError(errno);
    auto c = std::make_shared<Conn>();
    c->Fd = fd;
    c->Client = rec->Client;
    c->Telnet = rec->Telnet;
    c->Events = rec->EventTarget;
    c->Loop = loop;
    c->Owner = std::this_thread::get_id();
    c->Filter.TerminalType = TelnetTerminalType();
    if (rec->Client) {
        int r = connect(fd, reinterpret_cast<const sockaddr*>(&rec->Peer), sizeof rec->Peer);
        if (r < 0 && errno != EINPROGRESS && errno != EINTR) {
            int e = ErrnoToWsError(errno);
            close(fd);
            return -e;
        }
        if (r == 0) {
            c->Connected = true;
            SetNoDelay(fd);
        } else {
            c->Connecting = true;
        }
    } else {
        int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (bind(fd, reinterpret_cast<const sockaddr*>(&rec->Local), sizeof rec->Local) < 0 || listen(fd, 1) < 0) {
            int e = ErrnoToWsError(errno);
            close(fd);
            return -e;
        }
        c->Listening = true;
    }
    std::lock_guard<std::recursive_mutex> lk(g_mu);
    g_conns[fd] = c;
    if (c->Connected) c->Events.Post(kSocketNotifyMsg, wsEvConnect, 0);
    return fd;
}

bool SkSetupQueues(int device, uint16_t inSize, uint16_t outSize) {
    std::lock_guard<std::recursive_mutex> lk(g_mu);
    ConnPtr c = Find(device);
    if (!c) return false;
    c->InCap = std::max<size_t>(inSize, kMinQueue);
    c->OutCap = std::max<size_t>(outSize, kMinQueue);
    UpdateWatch(*c);
    return true;
}

int SkClose(int device) {
    ConnPtr c;
    {
        std::lock_guard<std::recursive_mutex> lk(g_mu);
        c = Find(device);
        if (!c) return -1;
        g_conns.erase(device);
        if (c->WatchId >= 0 && c->Loop) c->Loop->UnwatchFd(c->WatchId);
        c->WatchId = -1;
    }
    close(c->Fd);
    return 0;
}

int SkFlush(int device, int queue) {
    std::lock_guard<std::recursive_mutex> lk(g_mu);
    ConnPtr c = Find(device);
    if (!c) return -1;
    if (queue == kFlushOutput) {
        c->Out.clear();
        c->OutHead = 0;
    } else {
        c->In.clear();
        c->InHead = 0;
    }
    UpdateWatch(*c);
    return 0;
}

int SkGetError(int device, DeviceStatus& status) {
    std::lock_guard<std::recursive_mutex> lk(g_mu);
    ConnPtr c = Find(device);
    if (!c) {
        status = DeviceStatus{};
        return 0;
    }
    status.Flags = 0;
    status.InQue = static_cast<uint32_t>(c->InAvail());
    status.OutQue = static_cast<uint32_t>(c->OutPending());
    UpdateWatch(*c);
    // The socket error is reported through the events, not as line errors.
    return 0;
}

int SkRead(int device, uint8_t* buffer, int count) {
    std::lock_guard<std::recursive_mutex> lk(g_mu);
    ConnPtr c = Find(device);
    if (!c || count < 0) return -1;
    // Bytes that arrived before the peer closed are still handed out.
    const size_t n = std::min<size_t>(static_cast<size_t>(count), c->InAvail());
    if (n) std::memcpy(buffer, c->In.data() + c->InHead, n);
    c->InHead += n;
    Compact(c->In, c->InHead);
    UpdateWatch(*c);
    return static_cast<int>(n);
}

int SkWrite(int device, const uint8_t* bytes, int count) {
    Outcome o;
    int result;
    {
        std::lock_guard<std::recursive_mutex> lk(g_mu);
        ConnPtr c = Find(device);
        if (!c || count < 0) return -1;
        if (c->LastError != 0 || (c->Ended && !c->Connected)) return -1;
        if (c->Telnet) TelnetEscape(bytes, static_cast<size_t>(count), c->Out);
        else c->Out.insert(c->Out.end(), bytes, bytes + count);
        SendPending(*c, o);
        UpdateWatch(*c);
        result = c->LastError ? -1 : count;
    }
    Deliver(device, o);
    return result;
}

int SkTransmitChar(int device, uint8_t c) { return SkWrite(device, &c, 1) == 1 ? 0 : -1; }

int SkModemLines(int device) {
    std::lock_guard<std::recursive_mutex> lk(g_mu);
    ConnPtr c = Find(device);
    // No modem lines on a socket: CTS and DSR on, DCD while the peer is there.
    if (!c) return 0;
    return msCts | msDsr | ((c->Connected && !c->Ended) ? msDcd : 0);
}

// What was written is the kernel's once written: closing does not drop it.
int SkOutHeld(int) { return 0; }

constexpr DeviceLayerTable kSocketTable = {
    SkBuildDcb,   SkClearBreak,   SkClose,     SkEscape,         SkFlush,         SkGetError,      SkGetEventMask,
    SkGetState,   SkOpen,         SkRead,      SkNotSupported,   SkSetEventMask,  SkSetState,      SkTransmitChar,
    SkUngetChar,  SkWrite,        SkEnableNotification, SkAttachHandle, SkSetupQueues,
    SkWaitEvent,  SkModemLines,   SkWriteOut,  SkWaitWritable,   SkWakeWriter,
    SkOutHeld,
};

}  // namespace

const DeviceLayerTable& SocketDeviceLayer() { return kSocketTable; }

void SetTelnetTerminalType(const std::string& type) {
    std::lock_guard<std::mutex> lk(g_typeMutex);
    g_terminalType = type.substr(0, kMaxTerminalType);
}

std::string TelnetTerminalType() {
    std::lock_guard<std::mutex> lk(g_typeMutex);
    return g_terminalType;
}

bool SocketTelnetStates(int device, uint8_t& binary, uint8_t& suppressGoAhead, uint8_t& echo) {
    std::lock_guard<std::recursive_mutex> lk(g_mu);
    ConnPtr c = Find(device);
    if (!c) return false;
    binary = c->Filter.Binary;
    suppressGoAhead = c->Filter.SuppressGoAhead;
    echo = c->Filter.Echo;
    return true;
}

int ErrnoToWsError(int err) {
    switch (err) {
    case EINTR: return 10004;
    case EBADF: return 10009;
    case EACCES:
    case EPERM: return 10013;
    case EFAULT: return 10014;
    case EINVAL: return 10022;
    case EMFILE:
    case ENFILE: return 10024;
    case EAGAIN: return 10035;
    case EINPROGRESS: return 10036;
    case EALREADY: return 10037;
    case ENOTSOCK: return 10038;
    case EDESTADDRREQ: return 10039;
    case EMSGSIZE: return 10040;
    case EPROTOTYPE: return 10041;
    case ENOPROTOOPT: return 10042;
    case EPROTONOSUPPORT: return 10043;
    case ESOCKTNOSUPPORT: return 10044;
    case EOPNOTSUPP: return 10045;
    case EPFNOSUPPORT: return 10046;
    case EAFNOSUPPORT: return 10047;
    case EADDRINUSE: return 10048;
    case EADDRNOTAVAIL: return 10049;
    case ENETDOWN: return 10050;
    case ENETUNREACH: return 10051;
    case ENETRESET: return 10052;
    case ECONNABORTED: return 10053;
    case ECONNRESET:
    case EPIPE: return 10054;
    case ENOBUFS:
    case ENOMEM: return 10055;
    case EISCONN: return 10056;
    case ENOTCONN: return 10057;
    case ESHUTDOWN: return 10058;
    case ETOOMANYREFS: return 10059;
    case ETIMEDOUT: return 10060;
    case ECONNREFUSED: return 10061;
    case ELOOP: return 10062;
    case ENAMETOOLONG: return 10063;
    case EHOSTDOWN: return 10064;
    case EHOSTUNREACH: return 10065;
    default: return 9001;
    }
}

int GaiToWsError(int gaiError) {
    switch (gaiError) {
    case 0: return 0;
    case EAI_NONAME: return 11001;
    case EAI_AGAIN: return 11002;
    case EAI_FAIL: return 11003;
#ifdef EAI_NODATA
    case EAI_NODATA: return 11004;
#endif
#ifdef EAI_ADDRFAMILY
    case EAI_ADDRFAMILY: return 11004;
#endif
    case EAI_SYSTEM: return ErrnoToWsError(errno);
    default: return 9007;
    }
}

// ---------------------------------------------------------------- telnet

void TelnetEscape(const uint8_t* in, size_t n, std::vector<uint8_t>& out) {
    for (size_t i = 0; i < n; ++i) {
        out.push_back(in[i]);
        if (in[i] == IAC) out.push_back(IAC);
    }
}

// Option negotiation after RFC 1143 (the Q method) for a side that never asks
// first: an option goes on only at a request we agree to and off only at the
// peer's refusal, and only a change (or a refused request) is answered. A
// peer that acknowledges every answer therefore gets no answer back.
void TTelnetFilter::Answer(uint8_t verb, uint8_t option, std::vector<uint8_t>& replies) {
    uint8_t* state = option == kOptBinary ? &Binary : option == kOptSga ? &SuppressGoAhead
                   : option == kOptEcho ? &Echo : nullptr;
    const bool peerSide = verb == WILL || verb == WONT;   // the peer's option, else ours
    std::bitset<256>& enabled = peerSide ? peerEnabled_ : ourEnabled_;
    if (verb == WONT || verb == DONT) {
        // A refusal is remembered (a later DO is refused) even when nothing was on.
        if (state && (verb == WONT || option == kOptBinary || option == kOptSga)) *state = tsRefused;
        if (!enabled[option]) return;
        enabled[option] = false;
        replies.insert(replies.end(), {IAC, peerSide ? DONT : WONT, option});
        return;
    }
    if (enabled[option]) return;
    bool agree;
    if (peerSide) agree = state != nullptr;   // binary, echo and SGA from the peer
    else agree = ((option == kOptBinary || option == kOptSga) && *state == tsOn) || option == kOptTerminalType;
    enabled[option] = agree;
    const uint8_t yes = peerSide ? DO : WILL, no = peerSide ? DONT : WONT;
    replies.insert(replies.end(), {IAC, agree ? yes : no, option});
}

void TTelnetFilter::Feed(const uint8_t* in, size_t n, std::vector<uint8_t>& data, std::vector<uint8_t>& replies) {
    for (size_t i = 0; i < n; ++i) {
        const uint8_t c = in[i];
        switch (state_) {
        case State::Data:
            if (c == IAC) state_ = State::Iac;
            else data.push_back(c);
            break;
        case State::Iac:
            if (c == IAC) {
                data.push_back(IAC);
                state_ = State::Data;
            } else if (c >= WILL) {   // WILL, WONT, DO, DONT
                verb_ = c;
                state_ = State::Verb;
            } else if (c == SB) {
                state_ = State::SbOption;
            } else {
                state_ = State::Data;   // NOP, GA, DM, a stray SE ...: nothing to do
            }
            break;
        case State::Verb:
            Answer(verb_, c, replies);
            state_ = State::Data;
            break;
        case State::SbOption:
            if (c == kOptTerminalType) {
                replies.insert(replies.end(), {IAC, SB, kOptTerminalType, kTtypeIs});
                replies.insert(replies.end(), TerminalType.begin(), TerminalType.end());
                replies.insert(replies.end(), {IAC, SE});
            }
            sbLength_ = 0;
            state_ = c == IAC ? State::SbIac : State::SbData;
            break;
        case State::SbData:
            if (c == IAC) {
                state_ = State::SbIac;
            } else if (++sbLength_ > kMaxSubnegotiation) {
                state_ = State::Data;
                data.push_back(c);
            }
            break;
        case State::SbIac:
            if (c == SE) {
                state_ = State::Data;
            } else if (c == IAC) {
                state_ = ++sbLength_ > kMaxSubnegotiation ? State::Data : State::SbData;
            } else {
                // A command inside a subnegotiation: the peer never ended it.
                // Drop the subnegotiation and take the command as it stands.
                state_ = State::Iac;
                --i;
            }
            break;
        }
    }
}

}  // namespace pellix
