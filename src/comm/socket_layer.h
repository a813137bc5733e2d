// The socket device layer: a TCP connection (client, or a server taking one
// peer) behind the device-layer table, on non-blocking sockets driven by the
// opening thread's message loop, with telnet option answers (RFC 854/855,
// terminal type RFC 1091).
#pragma once
#include <netinet/in.h>

#include <bitset>
#include <cstdint>
#include <string>
#include <vector>

#include "comm/device_layer.h"
#include "platform/message_loop.h"

namespace pellix {

// Socket events, delivered as kSocketNotifyMsg (0xB11) with wParam = event to
// the connection's event target; any other wParam is a socket error code.
constexpr WParam wsEvAccept = 8;    // Send: the reply's low 7 bits nonzero = take the peer; lParam = peer address
constexpr WParam wsEvConnect = 16;
constexpr WParam wsEvClose = 32;

// The connection record passed to the layer's Open.
struct SocketConnectionRecord {
    sockaddr_in Peer{};     // client: where to connect
    sockaddr_in Local{};    // server: where to listen (port in network order)
    bool Client = true;
    bool Telnet = true;
    MessageTargetRef EventTarget;   // gets the socket events
};

const DeviceLayerTable& SocketDeviceLayer();

// Terminal type sent in telnet terminal-type answers ("vt100").
void SetTelnetTerminalType(const std::string& type);
std::string TelnetTerminalType();

// errno / getaddrinfo results as socket error codes (ECONNREFUSED -> 10061 ...).
int ErrnoToWsError(int err);
int GaiToWsError(int gaiError);

// Telnet option states of a connection.
constexpr uint8_t tsOn = 0;
constexpr uint8_t tsRefused = 2;

// The receiving side of telnet: strips commands from the data, answers option
// negotiation (never starting one; only requests that change an option's
// state), answers terminal-type subnegotiation.
// Sequences may be split anywhere across Feed calls.
class TTelnetFilter {
public:
    // Longest subnegotiation kept waiting for its IAC SE; beyond it the
    // subnegotiation is dropped and the bytes count as data again, so a peer
    // that never ends one cannot swallow the session.
    static constexpr int kMaxSubnegotiation = 4096;

    // Appends the data bytes of `in` to `data` and the replies to `replies`.
    void Feed(const uint8_t* in, size_t n, std::vector<uint8_t>& data, std::vector<uint8_t>& replies);

    uint8_t Binary = tsOn;
    uint8_t SuppressGoAhead = tsOn;
    uint8_t Echo = tsOn;
    std::string TerminalType = "vt100";

private:
    enum class State { Data, Iac, Verb, SbOption, SbData, SbIac };
    void Answer(uint8_t verb, uint8_t option, std::vector<uint8_t>& replies);
    State state_ = State::Data;
    std::bitset<256> ourEnabled_, peerEnabled_;   // options on at our side / the peer's
    uint8_t verb_ = 0;
    int sbLength_ = 0;
};

// Doubles every 255 of `in` onto `out` (telnet data escaping).
void TelnetEscape(const uint8_t* in, size_t n, std::vector<uint8_t>& out);

// For tests and diagnostics: the option states of an open connection; false
// when `device` is not one.
bool SocketTelnetStates(int device, uint8_t& binary, uint8_t& suppressGoAhead, uint8_t& echo);

}  // namespace pellix
