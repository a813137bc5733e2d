/*
 * Sets up, once for the whole test program, a QApplication on the offscreen platform, a
 * MessageLoop and the QtLoopDriver that runs that loop from Qt's event loop, then moves into the
 * application directory. LoopServer is a loopback TCP listener on a port the kernel picks. Accept
 * polls it for one client, Send and Received move bytes over that client without blocking, and
 * Received keeps everything read until ClearReceived. ConnectWindow points a TMainform at the
 * server and returns once the window is online and its first traffic is discarded.
 */
#include "qt_env.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <cerrno>
#include <gtest/gtest.h>

#include "app/main_form.h"
#include "app/qt_loop_driver.h"
#include "platform/message_loop.h"
#include "platform/paths.h"

namespace pellix::test {

namespace {

class QtEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        // QApplication keeps references to argc and argv, so they must outlive it.
        static int argc = 1;
        static char name[] = "app_tests";
        static char* argv[] = {name, nullptr};
        app_ = new QApplication(argc, argv);
        loop_ = new MessageLoop;
        driver_ = new QtLoopDriver(*loop_);
        // The session log and capture files land in the test's own home.
        if (chdir(ApplicationDir().c_str()) != 0) FAIL() << "no application directory";
    }
    void TearDown() override {
        // Deleted in reverse order of creation, since the driver was built on the loop.
        delete driver_;
        delete loop_;
        delete app_;
    }

private:
    QApplication* app_ = nullptr;
    MessageLoop* loop_ = nullptr;
    QtLoopDriver* driver_ = nullptr;
};

[[maybe_unused]] ::testing::Environment* const kEnv = ::testing::AddGlobalTestEnvironment(new QtEnvironment);

}  // namespace

LoopServer::LoopServer() {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    // The zeroed port lets the kernel choose one, which getsockname then reads back into port_.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listen_, 1);
    socklen_t len = sizeof a;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
}

LoopServer::~LoopServer() {
    ClosePeer();
    if (listen_ >= 0) ::close(listen_);
}

bool LoopServer::Accept(int ms) {
    return WaitFor([this] {
        // The listener does not block, so accept4 returns at once and WaitFor retries until a
        // client arrives or the time runs out.
        if (peer_ < 0) peer_ = ::accept4(listen_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        return peer_ >= 0;
    }, ms);
}

// Hands the connection to the caller in blocking mode with close-on-exec cleared. peer_ is reset
// so the destructor leaves the descriptor open.
int LoopServer::ReleasePeer() {
    const int fd = peer_;
    peer_ = -1;
    if (fd >= 0) {
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        ::fcntl(fd, F_SETFD, 0);
    }
    return fd;
}

void LoopServer::Send(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        // MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE. A zero return,
        // or any error other than EAGAIN or EINTR, drops the rest of the bytes.
        const ssize_t n = ::send(peer_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n > 0) {
            done += static_cast<size_t>(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            // The client reads on the GUI thread: let it run while we wait.
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        } else {
            return;
        }
    }
}

const std::string& LoopServer::Received() {
    char buf[4096];
    for (;;) {
        // Reads until the socket has nothing more (-1) or the peer has closed (0), and records the
        // close in eof_.
        const ssize_t n = peer_ >= 0 ? ::recv(peer_, buf, sizeof buf, 0) : -1;
        if (n == 0) eof_ = true;
        if (n <= 0) break;
        got_.append(buf, static_cast<size_t>(n));
    }
    return got_;
}

bool LoopServer::WaitReceived(const std::string& text, int ms) {
    return WaitFor([&] { return Received().find(text) != std::string::npos; }, ms);
}

bool LoopServer::PeerClosed() {
    // Draining first makes a close that arrived since the last read show up in eof_.
    Received();
    return eof_;
}

::testing::AssertionResult ConnectWindow(TMainform& form, LoopServer& server) {
    form.Start({"telnet://127.0.0.1:" + server.PortText() + "/"});
    if (!server.Accept()) return ::testing::AssertionFailure() << "the window did not connect";
    if (!WaitFor([&] { return form.Online(); })) return ::testing::AssertionFailure() << "the window is not online";
    WaitFor([] { return false; }, 100);  // let the telnet greeting settle
    // Emptying the buffer here leaves each test only the bytes it causes itself.
    server.ClearReceived();
    return ::testing::AssertionSuccess();
}

void LoopServer::ClosePeer() {
    if (peer_ >= 0) ::close(peer_);
    peer_ = -1;
}

}  // namespace pellix::test
