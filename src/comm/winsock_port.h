// The port component over TCP: DeviceLayer dlWinsock selects the socket device
// layer (client or one-peer server, telnet option answers); the other layers
// work as in the plain component.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

#include "comm/com_port.h"

namespace pellix {

enum TWsMode { wsClient, wsServer };

// An IPv4 address in network byte order.
struct TInAddr {
    uint32_t S_addr = 0;
};

class TPxWinsockPort : public TPxCustomComPort {
public:
    TPxWinsockPort();
    ~TPxWinsockPort() override;

    const std::string& WsAddress() const { return WsAddress_; }
    void SetWsAddress(const std::string& v);   // trimmed; 9006 while open
    const std::string& WsPort() const { return WsPort_; }
    void SetWsPort(const std::string& v);      // trimmed; 9006 while open
    TWsMode WsMode() const { return WsMode_; }
    void SetWsMode(TWsMode v);                 // 9006 while open
    // Process telnet commands in the received data (and double 255 on output).
    bool WsTelnet() const { return WsTelnet_; }
    void SetWsTelnet(bool v);
    // True between the connect (or accept) and the disconnect.
    bool WsConnected() const { return WsConnected_; }

    void Assign(TPxCustomComPort& other) override;

    std::function<void(TPxWinsockPort&, TInAddr, bool&)> OnWsAccept;
    std::function<void(TPxWinsockPort&)> OnWsConnect;
    std::function<void(TPxWinsockPort&)> OnWsDisconnect;
    std::function<void(TPxWinsockPort&, int)> OnWsError;

protected:
    bool LayerAllowed(TDeviceLayer v) const override;
    int ActivateDeviceLayer() override;
    int OpenDevice() override;
    bool CheckPortNumber() const override;
    LResult HandleMessage(const Message& m) override;
    void PortClosing() override;

private:
    void SocketEvent(WParam event, LParam lParam, LResult& reply);

    std::string WsAddress_;
    std::string WsPort_ = "telnet";
    TWsMode WsMode_ = wsClient;
    bool WsTelnet_ = true;
    bool WsConnected_ = false;
};

// Port number of a service name or number text (host order); 0 when unknown.
// "telnet" resolves even without a services database.
uint16_t ResolveWsPort(const std::string& service);
// Address of a dotted-quad or host name (network order) into `addr`; 0, or the
// socket error code (11001 host not found, 11002 try again, 9007 no address).
int ResolveWsAddress(const std::string& host, TInAddr& addr);

}  // namespace pellix
