// TPxWinsockPort over loopback: connecting, refused and reset connections,
// server mode accepting and refusing a peer, and the settings rules.
#include <gtest/gtest.h>

#include "comm/exceptions.h"
#include "comm/socket_layer.h"
#include "platform/string_table.h"
#include "socket_fixture.h"

namespace pellix {
namespace {

using test::FreePort;

// Adds nothing to the fixture, so each test gets a fresh loop, port and loopback sockets, and
// TearDown closes the port before the peer and listener.
class SocketPortTest : public test::SocketTest {};

// Connect pumps until the port reports connected, so OnWsConnect has already fired once by the
// time it returns; DCD is then expected to follow the connection.
TEST_F(SocketPortTest, DataBothWaysAndEventsInOrder) {
    std::vector<std::string> log;
    port.OnWsConnect = [&](TPxWinsockPort&) { log.push_back("connect"); };
    Connect();
    EXPECT_EQ(log, std::vector<std::string>{"connect"});
    EXPECT_TRUE(port.DCD());

    std::string big;
    for (int i = 0; i < 20000; ++i) big += static_cast<char>('a' + i % 26);   // more than the 8 KiB buffer
    PeerSend(big);
    // PeerSend drains the peer and runs the loop between sends, so the 20000 bytes can pass
    // through the smaller buffer without both ends stalling; waiting for the full size before
    // comparing keeps a short read from being judged early.
    ASSERT_TRUE(PumpUntil([&] { return received.size() >= big.size(); }));
    EXPECT_TRUE(received == big);

    port.PutString("hello");
    EXPECT_EQ(PeerRead(5), "hello");
}

TEST_F(SocketPortTest, RefusedConnectReports10061WithItsText) {
    int error = 0;
    port.OnWsError = [&](TPxWinsockPort&, int code) { error = code; };
    port.SetDeviceLayer(dlWinsock);
    port.SetWsAddress("127.0.0.1");
    port.SetWsPort(std::to_string(FreePort()));
    // FreePort closed its socket, so nothing listens on that port and the connect is refused; the
    // refusal may come later through OnWsError while the loop runs, or at once as an exception
    // from SetOpen, and both paths set `error`.
    try {
        port.SetOpen(true);
        ASSERT_TRUE(PumpUntil([&] { return error != 0; }));
    } catch (const EPxSocketException& e) {
        error = e.ErrorCode();   // a connect may also fail at once
    }
    EXPECT_EQ(error, 10061);
    EXPECT_EQ(SocketErrorText(error), "The attempt to connect was forcibly refused");
    EXPECT_FALSE(port.WsConnected());
}

TEST_F(SocketPortTest, PeerResetClosesAClientPort) {
    std::vector<std::string> log;
    port.OnWsDisconnect = [&](TPxWinsockPort&) { log.push_back("disconnect"); };
    port.OnWsError = [&](TPxWinsockPort&, int code) { log.push_back("error " + std::to_string(code)); };
    port.OnPortClose = [&](TPxCustomComPort&) { log.push_back("close"); };
    Connect();
    // A linger time of zero makes close send a reset instead of an orderly end of stream.
    linger hard{1, 0};   // close with RST
    setsockopt(peer, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    close(peer);
    // Cleared so TearDown does not close the descriptor again.
    peer = -1;
    ASSERT_TRUE(PumpUntil([&] { return !port.Open(); }));
    // A reset closes a client port by itself, and the notifications come in this order: close,
    // then disconnect, then the error.
    EXPECT_EQ(log, (std::vector<std::string>{"close", "disconnect", "error 10054"}));
}

TEST_F(SocketPortTest, PeerClosingRaisesDisconnectAndDataBeforeItArrives) {
    int disconnects = 0;
    port.OnWsDisconnect = [&](TPxWinsockPort&) { ++disconnects; };
    Connect();
    PeerSend("last words");
    close(peer);
    peer = -1;
    // Waiting on both counts shows that the bytes sent before the orderly close are still
    // delivered, not dropped when the disconnect is seen.
    ASSERT_TRUE(PumpUntil([&] { return disconnects == 1 && received.size() == 10; }));
    EXPECT_EQ(received, "last words");
    EXPECT_TRUE(port.Open());   // a client port stays open until its owner closes it
    port.SetOpen(false);
    EXPECT_EQ(disconnects, 2);  // closing raises it again, after the close notification
}

TEST_F(SocketPortTest, ServerAcceptsOnePeerAndRefusesOnRequest) {
    const uint16_t p = FreePort();
    port.SetDeviceLayer(dlWinsock);
    port.SetWsMode(wsServer);
    port.SetWsAddress("127.0.0.1");
    port.SetWsPort(std::to_string(p));
    CollectData();
    int asked = 0;
    bool take = false;
    uint32_t from = 0;
    // The handler decides through `take`, so the same port can refuse one caller and accept the
    // next.
    port.OnWsAccept = [&](TPxWinsockPort&, TInAddr a, bool& accept) {
        ++asked;
        from = a.S_addr;
        accept = take;
    };
    port.SetOpen(true);

    auto dial = [&] {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(p);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        return fd;
    };

    // Refused: the peer is let go at once and the port keeps listening.
    int refused = dial();
    // A blocking connect completes against the listening socket's backlog before the loop has run,
    // so the accept decision is only seen after pumping.
    ASSERT_TRUE(PumpUntil([&] { return asked == 1; }));
    EXPECT_EQ(from, htonl(INADDR_LOOPBACK));
    char c;
    // recv returning 0 shows the refused peer got an orderly close rather than being left pending.
    EXPECT_EQ(recv(refused, &c, 1, 0), 0);
    close(refused);
    EXPECT_FALSE(port.WsConnected());

    take = true;
    peer = dial();
    ASSERT_TRUE(PumpUntil([&] { return port.WsConnected(); }));
    EXPECT_EQ(asked, 2);
    PeerSend("from peer");
    ASSERT_TRUE(PumpUntil([&] { return received == "from peer"; }));
    port.PutString("to peer");
    EXPECT_EQ(PeerRead(7), "to peer");
}

TEST_F(SocketPortTest, ListeningOnAPortInUseFails) {
    // The fixture's listener still holds its port, so a second port told to listen there fails
    // synchronously inside SetOpen.
    Connect();   // `listener` holds a port
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    TPxWinsockPort server;
    server.SetDeviceLayer(dlWinsock);
    server.SetWsMode(wsServer);
    server.SetWsPort(std::to_string(ntohs(a.sin_port)));
    try {
        server.SetOpen(true);
        FAIL() << "listened on a port in use";
    } catch (const EPxSocketException& e) {
        EXPECT_EQ(e.ErrorCode(), 10048);
        EXPECT_STREQ(e.what(), "The address is already in use for this operation");
    }
}

TEST_F(SocketPortTest, SettingsRules) {
    // Port text may be a number or a service name, with spaces trimmed and case ignored; an
    // unknown name or a value above 65535 resolves to 0.
    EXPECT_EQ(ResolveWsPort("23"), 23);
    EXPECT_EQ(ResolveWsPort(" telnet "), 23);
    EXPECT_EQ(ResolveWsPort("TELNET"), 23);
    EXPECT_EQ(ResolveWsPort("no-such-service"), 0);
    EXPECT_EQ(ResolveWsPort("70000"), 0);

    TInAddr a;
    // Returns 0 on success and fills `a` in network byte order; an unknown host gives one of two
    // nonzero codes.
    EXPECT_EQ(ResolveWsAddress("127.0.0.1", a), 0);
    EXPECT_EQ(a.S_addr, htonl(INADDR_LOOPBACK));
    const int unknown = ResolveWsAddress("no-such-host.invalid", a);
    EXPECT_TRUE(unknown == 11001 || unknown == 11002) << unknown;

    port.SetDeviceLayer(dlWinsock);
    EXPECT_EQ(port.TapiMode(), tmOff);
    EXPECT_FALSE(port.UseMSRShadow());
    try {
        // Opening with no address set throws, and the port stays closed.
        port.SetOpen(true);
        FAIL() << "opened without an address";
    } catch (const EPxSocketException& e) {
        EXPECT_EQ(e.ErrorCode(), 10039);
    }
    port.SetWsAddress("127.0.0.1");
    port.SetWsPort("no-such-service");
    try {
        // A service name that resolves to 0 counts as no port, and opening fails with 9005.
        port.SetOpen(true);
        FAIL() << "opened without a port";
    } catch (const EPxSocketException& e) {
        EXPECT_EQ(e.ErrorCode(), 9005);
        EXPECT_STREQ(e.what(), "Specified port is not valid");
    }
    EXPECT_FALSE(port.Open());

    // The two failed opens leave the port usable; once it is connected, changing the address
    // throws and the old address is kept.
    Connect();
    try {
        port.SetWsAddress("10.0.0.1");
        FAIL() << "changed the address while connected";
    } catch (const EPxSocketException& e) {
        EXPECT_EQ(e.ErrorCode(), 9006);
    }
    EXPECT_EQ(port.WsAddress(), "127.0.0.1");
}

}  // namespace
}  // namespace pellix
