// The terminal's port link without a window: a real pty as the line, the
// port component on its far end, the link feeding a buffer.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>

#include "comm/com_port.h"
#include "comm/dispatcher.h"
#include "comm/exceptions.h"
#include "platform/message_loop.h"
#include "terminal/emulator.h"
#include "terminal/port_link.h"

namespace pellix {
namespace {

// Each test gets a pty pair: the slave end is the line handed to the port, and the master end
// plays the remote side.
class PortLink : public ::testing::Test {
protected:
    void SetUp() override {
        master = posix_openpt(O_RDWR | O_NOCTTY);
        ASSERT_GE(master, 0);
        ASSERT_EQ(grantpt(master), 0);
        ASSERT_EQ(unlockpt(master), 0);
        const int line = open(ptsname(master), O_RDWR | O_NOCTTY);
        ASSERT_GE(line, 0);
        // cfmakeraw turns off echo and newline translation on the line. Without it, "\r\n" could
        // be altered and bytes the terminal sends could echo back to the master.
        termios t{};
        tcgetattr(line, &t);
        cfmakeraw(&t);
        tcsetattr(line, TCSANOW, &t);
        // Auto-open is turned off and the already-open descriptor is given to the port.
        port.SetAutoOpen(false);
        port.OpenWithDevice(line);
        ASSERT_TRUE(port.Open());
        // Replies such as the cursor report go from the buffer through the link to the port. The
        // test at 549 relies on this.
        buf.SetEmulator(&emu);
        buf.SetReplyPort(&link);
        link.OnReceived = [this] { ++received; };
        // The port must be attached before SetActive; the last test shows activation without a
        // port throws.
        link.SetComPort(&port);
        link.SetActive(true);
        ASSERT_TRUE(link.Connected());
    }
    // The link is detached from the port before the port is closed.
    void TearDown() override {
        link.SetComPort(nullptr);
        port.SetOpen(false);
        if (master >= 0) close(master);
    }
    // Runs the loop until `done`, at most 5 s.
    bool Until(const std::function<bool()>& done) {
        // Pumps the message loop in 10 ms slices so the link's port handlers run; gives up after 5
        // s.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!done()) {
            if (std::chrono::steady_clock::now() > end) return false;
            loop.WaitAndProcess(10);
        }
        return true;
    }
    // Bytes written to the master arrive on the line as received data.
    void Remote(const std::string& bytes) { ASSERT_EQ(write(master, bytes.data(), bytes.size()), ssize_t(bytes.size())); }
    // What the remote side reads, waiting until it has `n` bytes (at most 5 s).
    std::string RemoteRead(size_t n) {
        std::string got;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        // Alternates pumping the loop, so the link's writes reach the line, with a 5 ms poll of
        // the master. On timeout it returns whatever arrived, so a short reply fails the
        // comparison instead of hanging.
        while (got.size() < n && std::chrono::steady_clock::now() < end) {
            loop.WaitAndProcess(5);
            pollfd p{master, POLLIN, 0};
            if (poll(&p, 1, 5) > 0) {
                char b[256];
                const ssize_t k = read(master, b, sizeof b);
                if (k > 0) got.append(b, static_cast<size_t>(k));
            }
        }
        return got;
    }
    std::string Row(int r) const {
        std::string s = buf.RowText(r);
        // For an all-blank row, find_last_not_of returns npos, and npos + 1 wraps to 0, so the
        // whole row is erased and "" is returned.
        return s.erase(s.find_last_not_of(' ') + 1);
    }

    // Members are constructed in declaration order, and the link keeps buf and loop. Both are
    // declared before it, so they exist first and are destroyed after it.
    MessageLoop loop;
    int master = -1;
    TPxComPort port;
    TBuffer buf{nullptr, 25, 80};
    TPxEmulator emu{etANSI};
    TTerminalPortLink link{buf, loop};
    int received = 0;
};

TEST_F(PortLink, ReceivedBytesReachTheBufferAndRepliesAndKeysGoOut) {
    // After "hello\r\n" the cursor sits at row 2, column 1, so the reply to ESC[6n is the six
    // bytes ESC[2;1R.
    Remote("hello\r\n" "\x1b[6n");
    ASSERT_TRUE(Until([&] { return Row(0) == "hello"; }));
    EXPECT_GT(received, 0);
    EXPECT_EQ(RemoteRead(6), "\x1b[2;1R") << "the cursor report goes back to the remote side";
    link.Send("ab", 2);
    EXPECT_EQ(RemoteRead(2), "ab");
}

TEST_F(PortLink, HeldDataStaysInThePortUntilLetGo) {
    // While held, the five bytes stay in the port's input buffer, and the link reports them as
    // pending without reading them.
    link.SetHold(true);
    Remote("later");
    ASSERT_TRUE(Until([&] { return InBuffUsed(port.Handle()) == 5 && link.DataPending(); }));
    EXPECT_EQ(Row(0), "") << "nothing read while held";
    link.SetHold(false);
    ASSERT_TRUE(Until([&] { return Row(0) == "later"; }));
    EXPECT_FALSE(link.DataPending());
}

TEST_F(PortLink, FollowsThePortOpeningAndClosing) {
    // Closing the port disconnects the link; a Send with no open port is dropped.
    port.SetOpen(false);
    EXPECT_FALSE(link.Connected());
    EXPECT_FALSE(link.PortOpen());
    link.Send("x", 1);  // nowhere to go: dropped
    TTerminalPortLink lone(buf, loop);
    EXPECT_THROW(lone.SetActive(true), EPortNotAssigned);
    lone.SetComPort(&port);
    EXPECT_THROW(lone.SetActive(true), EBadHandle) << "a closed port";
}

}  // namespace
}  // namespace pellix
