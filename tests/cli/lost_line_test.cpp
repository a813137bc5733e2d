// A transfer over a line that goes away: a TCP peer that closes or resets at
// a chosen point of a Zmodem session (lrzsz behind a relay that cuts), pipe
// lines whose far end is gone, and Ctrl-C while the peer is silent.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "cli/commands.h"
#include "support/temp_dir.h"

extern char** environ;

namespace pellix::test {
namespace {

using Clock = std::chrono::steady_clock;

const std::string kCli = std::string(PELLIX_BINARY_DIR) + "/src/cli/pellix-cli";

// How soon a lost line or Ctrl-C ends the program. The sanitizers slow
// starting and ending a process several times over, so their build gets more.
#if defined(__SANITIZE_ADDRESS__)
constexpr int kPromptMs = 2000;
#else
constexpr int kPromptMs = 1000;
#endif

struct CliRun {
    pid_t Pid = -1;
    std::string ErrFile;
};

// Starts pellix-cli with ARGS (through /bin/sh) in its own process group,
// stderr to a file, stdin from `input`.
CliRun Start(const std::string& args, const std::string& errFile, const std::string& input = "/dev/null") {
    CliRun r;
    r.ErrFile = errFile;
    const std::string cmd = "exec " + kCli + " " + args + " <" + input + " >/dev/null 2>" + errFile;
    const char* argv[] = {"/bin/sh", "-c", cmd.c_str(), nullptr};
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawn(&r.Pid, "/bin/sh", nullptr, &attr, const_cast<char* const*>(argv), environ);
    posix_spawnattr_destroy(&attr);
    return r;
}

struct Ended {
    bool Exited = false;   // within the limit
    int Status = -1;
    double CpuSecs = 0;
    double Secs = 0;
    std::string Err;
};

// Waits at most `limitMs` for the run to end; a run still going is killed.
Ended Wait(CliRun& r, int limitMs) {
    Ended e;
    const auto start = Clock::now();
    int status = 0;
    rusage ru{};
    for (;;) {
        pid_t w = wait4(r.Pid, &status, WNOHANG, &ru);
        if (w == r.Pid) {
            e.Exited = true;
            break;
        }
        if (Clock::now() - start > std::chrono::milliseconds(limitMs)) {
            kill(-r.Pid, SIGKILL);
            wait4(r.Pid, &status, 0, &ru);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    e.Secs = std::chrono::duration<double>(Clock::now() - start).count();
    e.Status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    e.CpuSecs = ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
    e.Err = ReadFile(r.ErrFile);
    return e;
}

std::string LastLine(const std::string& s) {
    std::string t = s;
    while (!t.empty() && t.back() == '\n') t.pop_back();
    const size_t nl = t.rfind('\n');
    return nl == std::string::npos ? t : t.substr(nl + 1);
}

// ---------------------------------------------------------------- crafted TCP peer

// Where the peer goes: once `Header` (a Zmodem header type) has passed in
// either direction, `After` more bytes go through, then the connection is
// closed (or reset). Header < 0: at once after the accept.
struct CutPoint {
    const char* Name;
    int Header;
    size_t After;
    bool Reset;
};

constexpr int ZRINIT = 1, ZFILE = 4, ZFIN = 8, ZDATA = 10, ZEOF = 11;

// End of the first header of `type` in `s` at or after `from` (npos when none):
// hex "**\x18B" + two hex digits, or binary "*\x18A|C" + the type byte.
size_t FindHeader(const std::string& s, size_t from, int type) {
    static const char* hex = "0123456789abcdef";
    const std::string h = std::string("**\x18" "B") + hex[type >> 4] + hex[type & 15];
    size_t best = std::string::npos;
    if (size_t i = s.find(h, from); i != std::string::npos) best = i + h.size();
    for (char kind : {'A', 'C'}) {
        const std::string b = std::string("*\x18") + kind + static_cast<char>(type);
        if (size_t i = s.find(b, from); i != std::string::npos && i + b.size() < best) best = i + b.size();
    }
    return best;
}

class CutPeer {
public:
    // Listens on loopback; `command` is the lrzsz side, run in `dir`.
    CutPeer(const CutPoint& cut, std::string command, std::string dir)
        : Cut_(cut), Command_(std::move(command)), Dir_(std::move(dir)) {
        Listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(Listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        getsockname(Listener_, reinterpret_cast<sockaddr*>(&a), &len);
        listen(Listener_, 1);
        Port = ntohs(a.sin_port);
        Thread_ = std::thread([this] { Serve(); });
    }
    ~CutPeer() {
        Thread_.join();
        close(Listener_);
    }
    uint16_t Port = 0;
    std::atomic<bool> CutDone{false};
    Clock::time_point CutAt;

private:
    void Serve() {
        pollfd lp{Listener_, POLLIN, 0};
        if (poll(&lp, 1, 10000) <= 0) return;
        int sock = accept4(Listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (sock < 0) return;
        if (Cut_.Header < 0) return Drop(sock, -1, -1, 0);
        int toChild[2], fromChild[2];
        if (pipe2(toChild, O_CLOEXEC) < 0 || pipe2(fromChild, O_CLOEXEC) < 0) return Drop(sock, -1, -1, 0);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, toChild[0], 0);
        posix_spawn_file_actions_adddup2(&fa, fromChild[1], 1);
        const std::string cmd = "cd '" + Dir_ + "' && exec " + Command_;
        const char* argv[] = {"/bin/sh", "-c", cmd.c_str(), nullptr};
        pid_t child = -1;
        posix_spawn(&child, "/bin/sh", &fa, nullptr, const_cast<char* const*>(argv), environ);
        posix_spawn_file_actions_destroy(&fa);
        close(toChild[0]);
        close(fromChild[1]);
        Relay(sock, fromChild[0], toChild[1], child);
    }

    // Bytes both ways until the cut point has passed.
    void Relay(int sock, int childOut, int childIn, pid_t child) {
        std::string seen;   // both directions, for the header search
        size_t cutEnd = std::string::npos;
        size_t forwarded = 0;
        std::vector<char> buf(16384);
        for (;;) {
            pollfd fds[2] = {{sock, POLLIN, 0}, {childOut, POLLIN, 0}};
            if (poll(fds, 2, 10000) <= 0) break;
            for (int i = 0; i < 2; ++i) {
                if (!fds[i].revents) continue;
                ssize_t n = read(fds[i].fd, buf.data(), buf.size());
                if (n <= 0) return Drop(sock, childOut, childIn, child);
                size_t take = static_cast<size_t>(n);
                const size_t base = seen.size();
                seen.append(buf.data(), take);
                if (cutEnd == std::string::npos) {
                    const size_t h = FindHeader(seen, base >= 8 ? base - 8 : 0, Cut_.Header);
                    if (h != std::string::npos) cutEnd = h + Cut_.After;
                }
                if (cutEnd != std::string::npos) take = cutEnd > base ? std::min(take, cutEnd - base) : 0;
                if (i == 0) WriteAll(childIn, buf.data(), take);
                else WriteAll(sock, buf.data(), take);
                forwarded += take;
                if (cutEnd != std::string::npos && forwarded >= cutEnd) return Drop(sock, childOut, childIn, child);
            }
        }
        Drop(sock, childOut, childIn, child);
    }
    static void WriteAll(int fd, const char* p, size_t n) {
        while (n > 0) {
            ssize_t w = write(fd, p, n);
            if (w <= 0) return;
            p += w;
            n -= static_cast<size_t>(w);
        }
    }
    void Drop(int sock, int childOut, int childIn, pid_t child) {
        if (Cut_.Reset) {
            linger hard{1, 0};
            setsockopt(sock, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        }
        CutAt = Clock::now();
        close(sock);
        CutDone = true;
        if (child > 0) {
            kill(child, SIGKILL);
            waitpid(child, nullptr, 0);
        }
        if (childOut >= 0) close(childOut);
        if (childIn >= 0) close(childIn);
    }

    CutPoint Cut_;
    std::string Command_, Dir_;
    int Listener_ = -1;
    std::thread Thread_;
};

const CutPoint kCuts[] = {
    {"after connect", -1, 0, false},
    {"after ZRINIT", ZRINIT, 8, false},
    {"mid-ZFILE", ZFILE, 12, true},
    {"mid-data", ZDATA, 20000, false},
    {"mid-data (reset)", ZDATA, 30000, true},
    {"after ZEOF", ZEOF, 8, false},
    {"after ZFIN", ZFIN, 8, false},
};

// Both directions, at every cut point: the transfer ends within 2 s of the
// cut with the line's exit status and says the connection went.
TEST(LostLine, TcpPeerThatGoesAtAnyPointEndsTheTransfer) {
    TempDir src, dst;
    std::mt19937 rng(7);
    std::string data(200000, '\0');
    for (char& c : data) c = static_cast<char>(rng());
    WriteFile(src.file("f.bin"), data);
    for (bool pellixSends : {true, false}) {
        for (const CutPoint& cut : kCuts) {
            const std::string what = std::string(pellixSends ? "send, " : "receive, ") + cut.Name;
            CutPeer peer(cut, pellixSends ? "rz -q -y" : "sz -q f.bin", pellixSends ? dst.path() : src.path());
            const std::string line = " --raw --timeout 30 --line tcp:127.0.0.1:" + std::to_string(peer.Port);
            CliRun r = Start(pellixSends ? "send -p zmodem" + line + " " + src.file("f.bin")
                                      : "receive -p zmodem -d " + dst.path() + line,
                          dst.file("err.txt"));
            const auto start = Clock::now();
            while (!peer.CutDone && Clock::now() - start < std::chrono::seconds(10))
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            ASSERT_TRUE(peer.CutDone) << what;
            Ended e = Wait(r, 2000 - static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                          Clock::now() - peer.CutAt)
                                                          .count()));
            EXPECT_TRUE(e.Exited) << what << " still running 2 s after the cut";
            EXPECT_EQ(e.Status, cli::kExitLine) << what << ": " << e.Err;
            // A close while our bytes are still coming in is answered with a
            // reset, so that is either; a reset is never called a close.
            const std::string last = LastLine(e.Err);
            if (cut.Reset) EXPECT_EQ(last, "pellix-cli: connection reset by the remote side") << what;
            else EXPECT_TRUE(last == "pellix-cli: connection closed by the remote side" ||
                             last == "pellix-cli: connection reset by the remote side") << what << ": " << e.Err;
            std::remove(dst.file("f.bin").c_str());
        }
    }
}

// ---------------------------------------------------------------- pipe lines

// A pipe line whose far end is gone ends the transfer at once, every time
// (the fault was a race), without spinning.
TEST(LostLine, PipeLineWhoseFarEndIsGoneEndsTheTransfer) {
    TempDir dir;
    WriteFile(dir.file("f.bin"), std::string(100000, 'x'));
    struct Case {
        std::string line;
        int runs;
    } cases[] = {
        {"exec:true", 6},
        {"'exec:exec >&-; read x'", 3},    // closes its output, keeps reading
        {"'exec:exec <&-; sleep 5'", 2},   // closes its input: a broken pipe
        {"stdio", 4},                      // stdin at end of file
    };
    for (const Case& c : cases) {
        for (bool send : {true, false}) {
            for (int i = 0; i < c.runs; ++i) {
                const std::string what = (send ? "send over " : "receive over ") + c.line;
                CliRun r = Start(send ? "send -p zmodem --line " + c.line + " " + dir.file("f.bin")
                                   : "receive -p zmodem -d " + dir.path() + " --line " + c.line,
                              dir.file("err.txt"));
                Ended e = Wait(r, kPromptMs);
                EXPECT_TRUE(e.Exited) << what << " still running after " << kPromptMs << " ms";
                EXPECT_EQ(e.Status, cli::kExitLine) << what << ": " << e.Err;
                EXPECT_EQ(e.Err, "pellix-cli: the line was lost\n") << what;
                EXPECT_LT(e.CpuSecs, 0.5) << what;
            }
        }
    }
}

// Ctrl-C (to the process group, as a terminal sends it) while the peer is
// silent, while it never reads, and mid-transfer.
TEST(LostLine, InterruptEndsTheTransferPromptly) {
    TempDir dir;
    std::mt19937 rng(3);
    std::string data(20 << 20, '\0');
    for (char& c : data) c = static_cast<char>(rng());
    WriteFile(dir.file("big.bin"), data);
    struct Case {
        std::string args;
        int afterMs;
    } cases[] = {
        {"send -p zmodem --line 'exec:sleep 30' " + dir.file("big.bin"), 300},
        {"receive -p zmodem -d " + dir.path() + " --line 'exec:sleep 30'", 300},
        {"receive -p zmodem -d " + dir.path() + " --line 'exec:cat /dev/zero'", 300},
        {"send -p zmodem --line 'exec:trap \"\" INT; cat >/dev/null' " + dir.file("big.bin"), 300},
    };
    for (const Case& c : cases) {
        CliRun r = Start(c.args, dir.file("err.txt"));
        std::this_thread::sleep_for(std::chrono::milliseconds(c.afterMs));
        kill(-r.Pid, SIGINT);
        Ended e = Wait(r, kPromptMs);
        EXPECT_TRUE(e.Exited) << c.args;
        EXPECT_EQ(e.Status, cli::kExitCancelled) << c.args << ": " << e.Err;
        EXPECT_EQ(LastLine(e.Err), "pellix-cli: transfer cancelled") << c.args;
        RecordProperty("exit_after_interrupt_ms", static_cast<int>(e.Secs * 1000));
    }
}

// ---------------------------------------------------------------- messages

// A receive into a full file system names the full disk on the file's line,
// not the cancel sent because of it. (A small tmpfs in a private mount
// namespace; skipped where user namespaces are not allowed.)
TEST(TransferMessages, DiskFullIsSaidOnTheFileLine) {
    TempDir dir;
    if (std::system("unshare -rm true 2>/dev/null") != 0) GTEST_SKIP() << "no user namespaces here";
    WriteFile(dir.file("f.bin"), std::string(200000, 'x'));
    const std::string small = dir.file("small");
    ASSERT_EQ(mkdir(small.c_str(), 0755), 0);
    const std::string script = "mount -t tmpfs -o size=64k tmpfs " + small + " && exec " + kCli +
                               " receive -p zmodem -d " + small + " --line 'exec:sz -q " + dir.file("f.bin") + "'";
    CliRun r;
    r.ErrFile = dir.file("err.txt");
    const std::string cmd = "exec unshare -rm sh -c \"" + script + "\" </dev/null 2>" + r.ErrFile;
    const char* argv[] = {"/bin/sh", "-c", cmd.c_str(), nullptr};
    ASSERT_EQ(posix_spawn(&r.Pid, "/bin/sh", nullptr, nullptr, const_cast<char* const*>(argv), environ), 0);
    Ended e = Wait(r, 10000);
    EXPECT_EQ(e.Status, cli::kExitFailed) << e.Err;
    EXPECT_NE(e.Err.find(small + "/f.bin: failed: Disk is full\n"), std::string::npos) << e.Err;
    EXPECT_EQ(e.Err.find("Cancel requested"), std::string::npos) << e.Err;
}

}  // namespace
}  // namespace pellix::test
