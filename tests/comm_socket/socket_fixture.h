// A TPxWinsockPort on this thread's loop and a plain loopback TCP peer written
// here: the peer side is blocking sockets, read while the loop keeps running.
#pragma once
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>

#include "comm/winsock_port.h"
#include "platform/message_loop.h"
#include "support/wait.h"

namespace pellix::test {

inline std::string Bytes(std::initializer_list<int> b) {
    std::string s;
    for (int c : b) s += static_cast<char>(c);
    return s;
}

// A loopback port nobody listens on right now.
inline uint16_t FreePort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

class SocketTest : public ::testing::Test {
protected:
    void TearDown() override {
        port.SetOpen(false);
        if (peer >= 0) close(peer);
        if (listener >= 0) close(listener);
    }

    bool PumpUntil(const std::function<bool()>& cond, int limitMs = 5000) {
        return test::PumpUntil(loop, cond, limitMs);
    }
    void Pump(int ms) { test::PumpFor(loop, ms); }

    // Client port connected to a peer accepted here; received data collects in `received`.
    void Connect(bool telnet = true) {
        listener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        socklen_t len = sizeof a;
        getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
        ASSERT_EQ(listen(listener, 1), 0);
        port.SetDeviceLayer(dlWinsock);
        port.SetAutoOpen(false);
        port.SetWsAddress("127.0.0.1");
        port.SetWsPort(std::to_string(ntohs(a.sin_port)));
        port.SetWsTelnet(telnet);
        CollectData();
        port.SetOpen(true);
        peer = accept(listener, nullptr, nullptr);
        ASSERT_GE(peer, 0);
        ASSERT_TRUE(PumpUntil([&] { return port.WsConnected(); }));
    }

    void CollectData() {
        port.OnTriggerAvail = [this](TPxCustomComPort& p, uint16_t n) {
            for (int i = 0; i < n; ++i) received += static_cast<char>(p.GetChar());
        };
    }

    void PeerSend(const std::string& s) {
        size_t off = 0;
        while (off < s.size()) {
            // Keep our side reading so a large send cannot wedge both ends.
            DrainPeer();
            pollfd p{peer, POLLOUT, 0};
            if (poll(&p, 1, 0) > 0) {
                ssize_t n = send(peer, s.data() + off, s.size() - off, MSG_DONTWAIT | MSG_NOSIGNAL);
                if (n > 0) off += static_cast<size_t>(n);
                else if (n < 0 && errno != EAGAIN) return;
            }
            loop.WaitAndProcess(1);
        }
    }

    // Takes what the peer has received so far into `inbox`.
    void DrainPeer() {
        char buf[65536];
        for (;;) {
            ssize_t r = recv(peer, buf, sizeof buf, MSG_DONTWAIT);
            if (r <= 0) break;
            inbox.append(buf, static_cast<size_t>(r));
        }
    }

    // What the peer has received, waiting (while the loop runs) until `n` bytes came.
    std::string PeerRead(size_t n, int limitMs = 5000) {
        PumpUntil(
            [&] {
                DrainPeer();
                return inbox.size() >= n;
            },
            limitMs);
        std::string got;
        got.swap(inbox);
        return got;
    }

    MessageLoop loop;
    TPxWinsockPort port;
    int listener = -1;
    int peer = -1;
    std::string received;
    std::string inbox;   // peer side, not yet handed out by PeerRead
};

}  // namespace pellix::test
