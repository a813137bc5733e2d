// The QApplication and the GUI thread's message loop shared by every test,
// and a loopback TCP server to connect the window to.
#pragma once
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QRect>
#include <QTest>
#include <cstdint>
#include <cstdlib>
#include <gtest/gtest.h>
#include <functional>
#include <string>

#include "terminal/buffer.h"

namespace pellix::test {

// Processes Qt events until `done` or `ms` passed; the result of `done`.
inline bool WaitFor(const std::function<bool()>& done, int ms = 5000) {
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > ms) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QTest::qWait(5);
    }
    return true;
}

// Pixels of `img` inside `r` within a small distance of `c` (glyph edges are
// antialiased, their cores are not).
inline int CountNear(const QImage& img, const QRect& r, const TRGB& c) {
    int n = 0;
    for (int y = r.top(); y <= r.bottom(); ++y)
        for (int x = r.left(); x <= r.right(); ++x) {
            const QColor p = img.pixelColor(x, y);
            if (std::abs(p.red() - c.R) + std::abs(p.green() - c.G) + std::abs(p.blue() - c.B) < 24) ++n;
        }
    return n;
}

// One listening socket on 127.0.0.1 and the one peer it accepts.
class LoopServer {
public:
    LoopServer();
    ~LoopServer();
    uint16_t Port() const { return port_; }
    std::string PortText() const { return std::to_string(port_); }
    bool Accept(int ms = 5000);
    bool Connected() const { return peer_ >= 0; }
    void Send(const std::string& bytes);
    // Everything received so far (telnet commands left in).
    const std::string& Received();
    // Waits until what was received contains `text`.
    bool WaitReceived(const std::string& text, int ms = 5000);
    void ClearReceived() { Received(); got_.clear(); }
    void ClosePeer();
    // Hands the accepted peer's socket (blocking, inherited by children) to
    // the caller, who closes it; -1 when there is none.
    int ReleasePeer();
    // True once the client has closed its end.
    bool PeerClosed();

private:
    int listen_ = -1;
    int peer_ = -1;
    uint16_t port_ = 0;
    std::string got_;
    bool eof_ = false;
};

}  // namespace pellix::test

namespace pellix {
class TMainform;
namespace test {
// Connects the window to the server through its command line and waits until
// it is online and the telnet greeting has settled; what the server received
// so far is dropped.
::testing::AssertionResult ConnectWindow(TMainform& form, LoopServer& server);
}  // namespace test
}  // namespace pellix
