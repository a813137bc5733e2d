// The port component over TCP: address and service resolution, the socket
// open, and the socket events raised from the hidden target.
#include "comm/winsock_port.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <strings.h>

#include <cctype>
#include <cstdlib>

#include "comm/error_codes.h"
#include "comm/exceptions.h"
#include "comm/socket_layer.h"

namespace pellix {

namespace {

// Error codes this port raises through EPxSocketException. OpenDevice throws them on failure, and
// the setters throw kWsConnected while the socket layer is open.
constexpr int kWsNotInitialised = 9004;
constexpr int kWsBadPort = 9005;
constexpr int kWsConnected = 9006;
constexpr int kWsNoAddress = 9007;
constexpr int kWsDestAddrRequired = 10039;

// Strips whitespace, as judged by isspace, from both ends. All-blank text becomes empty, and the
// resolvers treat empty as missing.
std::string Trim(const std::string& s) {
    size_t a = 0, b = s.size();
    while (a < b && std::isspace(static_cast<unsigned char>(s[a]))) ++a;
    while (b > a && std::isspace(static_cast<unsigned char>(s[b - 1]))) --b;
    return s.substr(a, b - a);
}

// Services we know even when the host has no services database.
struct KnownService {
    const char* Name;
    uint16_t Port;
};
constexpr KnownService kKnownServices[] = {{"telnet", 23}};

}  // namespace

// Returns a port in host byte order, or 0 on any failure: empty text, more than five digits, a
// value of 0 or above 65535, or an unknown name. For example, " 8023 " trims to "8023" and gives
// 8023, while "70000" passes the length check but fails the range check.
uint16_t ResolveWsPort(const std::string& service) {
    const std::string s = Trim(service);
    if (s.empty()) return 0;
    // Text made only of digits is taken as a number and is never looked up by name. A sign or an
    // inner space makes the text a name instead.
    if (s.find_first_not_of("0123456789") == std::string::npos) {
        // Capping the text at five digits keeps strtol well inside long before the range test
        // runs.
        if (s.size() > 5) return 0;
        long v = std::strtol(s.c_str(), nullptr, 10);
        return v > 0 && v <= 65535 ? static_cast<uint16_t>(v) : 0;
    }
    servent buf{};
    servent* found = nullptr;
    char scratch[1024];
    // The reentrant lookup writes into caller-owned buffers. s_port comes back in network order,
    // hence the ntohs.
    if (getservbyname_r(s.c_str(), "tcp", &buf, scratch, sizeof scratch, &found) == 0 && found)
        return ntohs(static_cast<uint16_t>(found->s_port));
    // The fallback table is used only after the services lookup fails. Names match
    // case-insensitively, so "TELNET" gives 23.
    for (const auto& k : kKnownServices)
        if (strcasecmp(k.Name, s.c_str()) == 0) return k.Port;
    return 0;
}

// On success writes addr in network order and returns 0. On any error it returns the code and
// leaves addr untouched. Dotted-quad text is parsed directly with no lookup, and anything else
// goes to getaddrinfo limited to IPv4 stream addresses.
int ResolveWsAddress(const std::string& host, TInAddr& addr) {
    const std::string h = Trim(host);
    in_addr a{};
    if (inet_pton(AF_INET, h.c_str(), &a) == 1) {
        addr.S_addr = a.s_addr;
        return 0;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    int r = getaddrinfo(h.c_str(), nullptr, &hints, &res);
    if (r != 0) {
        // When GaiToWsError maps a failure to 0, kWsNoAddress is reported instead, so a failed
        // lookup never looks like success.
        int code = GaiToWsError(r);
        return code ? code : kWsNoAddress;
    }
    int result = kWsNoAddress;
    // The first IPv4 entry wins. Once getaddrinfo has succeeded, the list is freed whether or not
    // an entry is found.
    for (addrinfo* p = res; p; p = p->ai_next) {
        if (p->ai_family == AF_INET) {
            addr.S_addr = reinterpret_cast<sockaddr_in*>(p->ai_addr)->sin_addr.s_addr;
            result = 0;
            break;
        }
    }
    freeaddrinfo(res);
    return result;
}

TPxWinsockPort::TPxWinsockPort() = default;

TPxWinsockPort::~TPxWinsockPort() {
    // Close here, while the socket events can still be raised.
    if (Open()) {
        // DoClose exceptions are swallowed, since a destructor must not throw.
        try {
            DoClose();
        } catch (...) {
        }
    }
}

bool TPxWinsockPort::LayerAllowed(TDeviceLayer v) const {
    // Adds dlWinsock to the layers the base component accepts.
    return v == dlWinsock || TPxCustomComPort::LayerAllowed(v);
}

void TPxWinsockPort::SetWsAddress(const std::string& v) {
    // Changes are refused only while the port is open on the socket layer. With another layer open
    // the value still changes and is used at the next socket open.
    if (Open() && DeviceLayer() == dlWinsock) throw EPxSocketException(kWsConnected);
    WsAddress_ = Trim(v);
}

void TPxWinsockPort::SetWsPort(const std::string& v) {
    if (Open() && DeviceLayer() == dlWinsock) throw EPxSocketException(kWsConnected);
    WsPort_ = Trim(v);
}

void TPxWinsockPort::SetWsMode(TWsMode v) {
    if (Open() && DeviceLayer() == dlWinsock) throw EPxSocketException(kWsConnected);
    WsMode_ = v;
}

void TPxWinsockPort::SetWsTelnet(bool v) {
    if (Open() && DeviceLayer() == dlWinsock) throw EPxSocketException(kWsConnected);
    WsTelnet_ = v;
}

bool TPxWinsockPort::CheckPortNumber() const {
    // The socket layer needs no port number, so the base check is skipped for it.
    return DeviceLayer() == dlWinsock || TPxCustomComPort::CheckPortNumber();
}

int TPxWinsockPort::ActivateDeviceLayer() {
    // Only dlWinsock installs the socket device layer; every other layer is handled by the base.
    if (DeviceLayer() != dlWinsock) return TPxCustomComPort::ActivateDeviceLayer();
    InstallDeviceLayer(SocketDeviceLayer());
    return 0;
}

int TPxWinsockPort::OpenDevice() {
    if (DeviceLayer() != dlWinsock) return TPxCustomComPort::OpenDevice();
    // The address is resolved before the port, so a bad host is reported ahead of a bad service.
    SocketConnectionRecord rec;
    rec.Client = WsMode_ == wsClient;
    rec.Telnet = WsTelnet_;
    // Socket events go to the hidden target when one exists, and otherwise to the component's own
    // message target.
    rec.EventTarget = HiddenTarget() ? HiddenTarget()->Ref() : MessageTargetRef();
    TInAddr addr;
    if (rec.Client) {
        if (WsAddress_.empty()) throw EPxSocketException(kWsDestAddrRequired);
        int r = ResolveWsAddress(WsAddress_, addr);
        if (r != 0) throw EPxSocketException(r);
    } else if (!WsAddress_.empty()) {
        // A server listens on every interface unless told which one.
        int r = ResolveWsAddress(WsAddress_, addr);
        if (r != 0) throw EPxSocketException(r);
    }
    const uint16_t port = ResolveWsPort(WsPort_);
    if (port == 0) throw EPxSocketException(kWsBadPort);
    // A client fills the peer address and a server fills its local bind address. When a server has
    // no WsAddress, addr keeps its zero default.
    sockaddr_in& target = rec.Client ? rec.Peer : rec.Local;
    target.sin_family = AF_INET;
    target.sin_port = htons(port);
    target.sin_addr.s_addr = addr.S_addr;
    // Cleared before opening so a previous session's state cannot linger. Only the connect event
    // sets it true again.
    WsConnected_ = false;
    int r = OpenSocketPort(&rec, InSize(), OutSize());
    // This one return value gets its own code and message. Any other value at or below -9000 is
    // thrown as its positive code, and all remaining results are returned unchanged.
    if (r == -10093) throw EPxSocketException(kWsNotInitialised, "Winsock not initialized - no message loop");
    if (r <= -9000) throw EPxSocketException(-r);
    return r;
}

LResult TPxWinsockPort::HandleMessage(const Message& m) {
    if (m.Msg != kSocketNotifyMsg) return TPxCustomComPort::HandleMessage(m);
    // The reply stays 0 unless SocketEvent sets it, which only the accept event does.
    LResult reply = 0;
    SocketEvent(m.wParam, m.lParam, reply);
    return reply;
}

void TPxWinsockPort::SocketEvent(WParam event, LParam lParam, LResult& reply) {
    switch (event) {
    case wsEvAccept: {
        // Accepting is the default, and OnWsAccept may clear the flag to refuse. The reply is 1 to
        // accept and 0 to refuse, and lParam carries the peer's address.
        bool accept = true;
        TInAddr addr;
        addr.S_addr = static_cast<uint32_t>(lParam);
        if (OnWsAccept) OnWsAccept(*this, addr, accept);
        reply = accept ? 1 : 0;
        return;
    }
    case wsEvConnect:
        WsConnected_ = true;
        if (OnWsConnect) OnWsConnect(*this);
        return;
    case wsEvClose:
        WsConnected_ = false;
        if (OnWsDisconnect) OnWsDisconnect(*this);
        return;
    default: {
        const int code = static_cast<int>(event);
        // These three codes mark the link as lost. A server keeps its port open and only reports
        // the disconnect, while a client closes its port.
        if (code == 10052 || code == 10053 || code == 10054) {
            WsConnected_ = false;
            if (WsMode_ == wsServer) {
                if (OnWsDisconnect) OnWsDisconnect(*this);
            } else {
                SetOpen(false);   // raises the disconnect event after the close notification
            }
        }
        // Every event outside the three named cases reaches OnWsError, including the three codes
        // above after their disconnect handling.
        if (OnWsError) OnWsError(*this, code);
        return;
    }
    }
}

void TPxWinsockPort::PortClosing() {
    // Runs only for the socket layer. It clears the connected flag and raises OnWsDisconnect as
    // the port closes.
    if (DeviceLayer() != dlWinsock) return;
    WsConnected_ = false;
    if (OnWsDisconnect) OnWsDisconnect(*this);
}

void TPxWinsockPort::Assign(TPxCustomComPort& other) {
    TPxCustomComPort::Assign(other);
    // Socket settings and handlers are copied only from another TPxWinsockPort. WsConnected_ is
    // never copied, because it describes this port's own socket.
    if (auto* o = dynamic_cast<TPxWinsockPort*>(&other)) {
        WsAddress_ = o->WsAddress_;
        WsPort_ = o->WsPort_;
        WsMode_ = o->WsMode_;
        WsTelnet_ = o->WsTelnet_;
        OnWsAccept = o->OnWsAccept;
        OnWsConnect = o->OnWsConnect;
        OnWsDisconnect = o->OnWsDisconnect;
        OnWsError = o->OnWsError;
    }
}

}  // namespace pellix
