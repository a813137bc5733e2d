// Pipe lines through the port component: bytes both ways through a real
// child, the child's end seen as a lost line, and the child reaped at close.
#include "comm/pipe_layer.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "comm/com_port.h"
#include "comm/dispatcher.h"
#include "comm/exceptions.h"
#include "platform/message_loop.h"
#include "support/wait.h"

namespace pellix {
namespace {

class PipeLineTest : public ::testing::Test {
protected:
    void Open(const std::string& name) {
        port.SetDeviceLayer(dlOther);
        port.SetActivateLayerHook([] { return &PipeDeviceLayer(); });
        port.SetDeviceName(name);
        port.SetAutoOpen(false);
        port.OnTriggerAvail = [this](TPxCustomComPort& p, uint16_t n) {
            for (int i = 0; i < n; ++i) received += static_cast<char>(p.GetChar());
        };
        port.SetOpen(true);
    }
    bool PumpUntil(const std::function<bool()>& cond, int limitMs = 10000) {
        return test::PumpUntil(loop, cond, limitMs);
    }
    pid_t Child() { return PipeChildPid(GetDeviceHandle(port.Handle())); }

    // Puts 1 MiB through the line in blocks of odd sizes from minBlock up (so
    // runs wrap the ring at every offset) while a thread reads it from `far`,
    // by uneven amounts if asked; it must all arrive whole and in order.
    void SendMegabyte(int far, size_t minBlock, bool unevenReads) {
        constexpr size_t kTotal = 1u << 20;
        std::string sent, got;
        std::thread reader([&] {
            char buf[65536];
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (got.size() < kTotal && std::chrono::steady_clock::now() < end) {
                pollfd p{far, POLLIN, 0};
                if (poll(&p, 1, 50) <= 0) continue;
                const ssize_t n = read(far, buf, unevenReads ? 1 + got.size() % sizeof buf : sizeof buf);
                if (n > 0) got.append(buf, static_cast<size_t>(n));
            }
        });
        for (uint32_t i = 0; sent.size() < kTotal; ++i) {
            std::string block(std::min<size_t>(minBlock + (i * 7919) % 15000, kTotal - sent.size()), '\0');
            for (auto& c : block) c = static_cast<char>((sent.size() + (&c - block.data())) * 131 >> 3);
            const bool room = PumpUntil([&] { return port.OutBuffUsed() + static_cast<int>(block.size()) <= port.OutSize(); });
            EXPECT_TRUE(room);
            if (!room) break;
            port.PutBlock(block.data(), static_cast<int>(block.size()));
            sent += block;
        }
        reader.join();
        ASSERT_EQ(got.size(), sent.size());
        EXPECT_TRUE(got == sent);
    }

    MessageLoop loop;
    TPxComPort port;
    std::string received;
};

TEST_F(PipeLineTest, BytesBothWaysThroughCat) {
    Open("exec:cat");
    EXPECT_GT(Child(), 0);
    EXPECT_TRUE(port.DCD());
    EXPECT_TRUE(port.CTS());

    std::string all;
    for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
    std::string sent;
    // More than the input buffer and the output ring, in blocks the ring takes.
    for (int round = 0; round < 200; ++round) {
        const std::string block = all.substr(static_cast<size_t>(round % 7)) + all;
        ASSERT_TRUE(PumpUntil([&] { return port.OutBuffUsed() + static_cast<int>(block.size()) <= port.OutSize(); }));
        port.PutString(block);
        sent += block;
    }
    ASSERT_TRUE(PumpUntil([&] { return received.size() >= sent.size(); }));
    EXPECT_TRUE(received == sent) << received.size() << " of " << sent.size();
}

// A line on descriptors we do not own keeps them blocking. Output still goes
// out in large writes, whole and in order, and a full pipe whose reader
// stalls must never trap the output thread in write(): a flush waits for it.
TEST_F(PipeLineTest, BlockingPipeTakesLargeWritesYetNeverBlocksTheOutputThread) {
    int in[2], out[2];
    ASSERT_EQ(pipe(in), 0);
    ASSERT_EQ(pipe(out), 0);
    port.SetOutSize(49152);
    Open("fd:" + std::to_string(in[0]) + "," + std::to_string(out[1]));

    ASSERT_NO_FATAL_FAILURE(SendMegabyte(out[0], 1000, false));

    // Nobody reads now: fill the pipe, leave more in the ring, then flush.
    // Not a multiple of the page size: the last write cannot fit exactly.
    const std::string chunk(10000, 'z');
    for (int i = 0; i < 12; ++i) {
        if (!PumpUntil([&] { return port.OutBuffUsed() + 10000 <= port.OutSize(); }, 2000)) break;
        port.PutBlock(chunk.data(), static_cast<int>(chunk.size()));
    }
    int queued = 0;
    ASSERT_TRUE(PumpUntil([&] { return ioctl(out[0], FIONREAD, &queued) == 0 && queued >= 32768; }));
    ASSERT_GT(port.OutBuffUsed(), 0);
    auto flushed = std::async(std::launch::async, [&] { return FlushOutBuffer(port.Handle()); });
    const bool done = flushed.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    if (!done) {   // free the stuck write so the test can end
        char buf[65536];
        while (flushed.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready)
            if (read(out[0], buf, sizeof buf) < 0) break;
    }
    EXPECT_TRUE(done) << "the output thread was stuck in a write to the full pipe";
    EXPECT_EQ(flushed.get(), 0);
    EXPECT_EQ(port.OutBuffUsed(), 0);
    port.SetOpen(false);
    for (int fd : {in[0], in[1], out[0], out[1]}) close(fd);
}

// stdio under socat is a socket. Blocks of every size arrive whole and in
// order, whether the caller's thread wrote them at once or they queued behind
// a full socket, and a peer that closes is a lost line even while our input
// (here a separate pipe) stays open.
TEST_F(PipeLineTest, SocketTakesWholeRunsInOrderAndItsPeerClosingLosesTheLine) {
    int sv[2], in[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    ASSERT_EQ(pipe(in), 0);
    // Small socket buffers: the ring has to hold what the socket cannot.
    const int small = 4096;
    for (int fd : sv) {
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    }
    port.SetOutSize(49152);
    Open("fd:" + std::to_string(in[0]) + "," + std::to_string(sv[0]));

    ASSERT_NO_FATAL_FAILURE(SendMegabyte(sv[1], 1, true));

    close(sv[1]);
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(PumpUntil([&] {
        port.PutString("anyone?");
        return !port.DCD();
    }));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
    port.SetOpen(false);
    for (int fd : {sv[0], in[0], in[1]}) close(fd);
}

TEST_F(PipeLineTest, ChildEndingDropsTheLineAfterItsOutput) {
    Open("exec:read go; printf 'last words'; exit 3");
    int modemEvents = 0;
    port.OnTriggerModemStatus = [&](TPxCustomComPort&) { ++modemEvents; };
    const TriggerHandle dcd = port.AddStatusTrigger(stModem);
    port.SetStatusTrigger(dcd, msDcd, true);
    port.PutString("go\n");

    ASSERT_TRUE(PumpUntil([&] { return modemEvents > 0; }));
    EXPECT_FALSE(port.DCD());
    EXPECT_FALSE(port.CTS());
    EXPECT_EQ(received, "last words");
    // Writing to the gone child fails quietly, it does not end the process.
    try {
        port.PutString("anyone?");
    } catch (const std::exception&) {
    }
    loop.WaitAndProcess(50);
    SUCCEED();
}

TEST_F(PipeLineTest, CloseReapsAChildThatKeepsRunning) {
    Open("exec:trap '' TERM; exec sleep 60");
    const pid_t pid = Child();
    ASSERT_GT(pid, 0);
    const auto start = std::chrono::steady_clock::now();
    port.SetOpen(false);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_EQ(kill(pid, 0), -1);
    EXPECT_EQ(errno, ESRCH);   // ended and reaped, no zombie left
}

TEST_F(PipeLineTest, UnknownNamesFailToOpen) {
    port.SetDeviceLayer(dlOther);
    port.SetActivateLayerHook([] { return &PipeDeviceLayer(); });
    port.SetDeviceName("nonsense");
    EXPECT_THROW(port.SetOpen(true), EPxException);
    EXPECT_FALSE(port.Open());
}

}  // namespace
}  // namespace pellix

namespace pellix {
namespace {

// The remote side runs on a terminal: while the stdio line is open the
// terminal must pass every byte untouched, and get its settings back after.
// Runs in a child process whose stdin/stdout are a pty.
TEST(StdioLine, TerminalIsTransparentWhileOpenAndRestoredAfter) {
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    const std::string slave = ptsname(master);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        int s = open(slave.c_str(), O_RDWR | O_NOCTTY);
        dup2(s, STDIN_FILENO);
        dup2(s, STDOUT_FILENO);
        termios before{};
        tcgetattr(STDIN_FILENO, &before);
        int status = 0;
        {
            MessageLoop loop;
            TPxComPort port;
            port.SetDeviceLayer(dlOther);
            port.SetActivateLayerHook([] { return &PipeDeviceLayer(); });
            port.SetDeviceName("stdio");
            port.SetAutoOpen(false);
            std::string got;
            port.OnTriggerAvail = [&](TPxCustomComPort& p, uint16_t n) {
                for (int i = 0; i < n; ++i) got += static_cast<char>(p.GetChar());
            };
            port.SetOpen(true);
            port.PutString("out\n");
            const std::string want = "a\x03\r\x11\xff";
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (got.size() < want.size() && std::chrono::steady_clock::now() < end) loop.WaitAndProcess(10);
            if (got != want) status = 2;
            port.SetOpen(false);
        }
        // The close may finish on the dispatch thread a little later.
        auto restored = [&] {
            termios after{};
            tcgetattr(STDIN_FILENO, &after);
            return after.c_lflag == before.c_lflag && after.c_iflag == before.c_iflag && after.c_oflag == before.c_oflag;
        };
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!restored() && std::chrono::steady_clock::now() < limit)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (!restored()) status = 3;
        _exit(status);
    }
    // No newline translation on the way out, no signal or flow control on the way in.
    std::string out;
    char buf[64];
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (out.size() < 4 && std::chrono::steady_clock::now() < end) {
        pollfd p{master, POLLIN, 0};
        if (poll(&p, 1, 50) > 0) {
            ssize_t n = read(master, buf, sizeof buf);
            if (n > 0) out.append(buf, static_cast<size_t>(n));
        }
    }
    EXPECT_EQ(out, "out\n");
    ASSERT_EQ(write(master, "a\x03\r\x11\xff", 5), 5);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status)) << "the child was killed (a ^C reached it as a signal?)";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "2: bytes changed on the way in, 3: terminal not restored";
    close(master);
}

}  // namespace
}  // namespace pellix
