// The pipe device layer: a read and a write descriptor run by the threaded
// dispatcher. Output goes through the dispatcher's output ring; no write ever
// waits inside the kernel, so a write never blocks a stop. With the ring
// empty, the caller's thread writes what the line takes at once itself.
#include "comm/pipe_layer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "comm/dispatcher.h"
#include "comm/error_codes.h"
#include "comm/line_mode.h"

extern char** environ;

namespace pellix {

namespace {

constexpr int kRecheckMs = 50;        // re-look at input the dispatcher left waiting
constexpr int kReapGraceMs = 500;     // time a child gets to end after its line closed
constexpr int kSigtermGraceMs = 500;

struct PipeDev {
    int ReadFd = -1;
    int WriteFd = -1;
    bool OwnFds = false;
    pid_t Pid = 0;
    int PidFd = -1;
    int EventWake = -1;     // ends a WaitEvent
    int WriterWake = -1;    // ends a WaitWritable
    std::atomic<uint32_t> Mask{0};
    std::atomic<bool> Lost{false};        // the far end went
    std::atomic<bool> LostReported{false};
    std::atomic<bool> ChildExited{false};
    std::atomic<bool> ReaderGone{false};  // our output has no reader any more
    std::atomic<int> LastReported{-1};    // input size last reported as an event
    std::atomic<bool> NoWaitRefused{false};  // the write side is no pipe or does not take RWF_NOWAIT
    // The write side is a socket (stdio under socat). Atomic: the caller's
    // thread and the output thread both write, and both may find it is not.
    std::atomic<bool> WriteSocket{false};
    std::mutex StateMutex;
    LineSettings Image;
    // Terminal settings to put back at close (stdio on a terminal).
    bool RestoreRead = false, RestoreWrite = false;
    termios SavedRead{}, SavedWrite{};
};
using DevPtr = std::shared_ptr<PipeDev>;

// Never destroyed: a close that completes on a dispatch thread may still be
// running while the program exits.
std::mutex& g_mu = *new std::mutex;
std::map<int, DevPtr>& g_devs = *new std::map<int, DevPtr>;

DevPtr Find(int device) {
    std::lock_guard<std::mutex> lk(g_mu);
    auto it = g_devs.find(device);
    return it == g_devs.end() ? nullptr : it->second;
}

void Signal(int fd) {
    uint64_t one = 1;
    ssize_t r = write(fd, &one, sizeof one);
    (void)r;
}

void Drain(int fd) {
    uint64_t v;
    ssize_t r = read(fd, &v, sizeof v);
    (void)r;
}

bool Readable(int fd, int timeoutMs) {
    pollfd p{fd, POLLIN, 0};
    int r;
    do r = poll(&p, 1, timeoutMs);
    while (r < 0 && errno == EINTR);
    return r > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR));
}

// Bytes waiting: FIONREAD where the descriptor knows it; otherwise 1 while
// poll() says readable (Read then takes what read() gives).
int InputWaiting(const PipeDev& d) {
    if (d.Lost) return 0;
    int n = 0;
    if (ioctl(d.ReadFd, FIONREAD, &n) == 0) return std::max(n, 0);
    return Readable(d.ReadFd, 0) ? 1 : 0;
}

void MarkLost(PipeDev& d) {
    if (!d.Lost.exchange(true)) Signal(d.EventWake);
}

void IgnoreSigpipe() {
    static std::once_flag once;
    // A peer that went away must show as a failed write, not end the process.
    std::call_once(once, [] { signal(SIGPIPE, SIG_IGN); });
}

void Reap(PipeDev& d) {
    if (d.Pid <= 0) return;
    auto waitFor = [&](int ms) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            pid_t r = waitpid(d.Pid, nullptr, WNOHANG);
            if (r == d.Pid || (r < 0 && errno == ECHILD)) return true;
            if (std::chrono::steady_clock::now() >= end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    };
    // Closing its input ends most commands; the rest are asked, then told.
    if (waitFor(kReapGraceMs)) return;
    kill(d.Pid, SIGTERM);
    if (waitFor(kSigtermGraceMs)) return;
    kill(d.Pid, SIGKILL);
    waitpid(d.Pid, nullptr, 0);
}

// Terminals we made raw, put back at exit too: a close that completes on the
// dispatch thread may not have run yet when the program ends.
std::mutex& g_rawMutex = *new std::mutex;
std::map<int, termios>& g_rawTerminals = *new std::map<int, termios>;

void RestoreAtExit() {
    std::lock_guard<std::mutex> lk(g_rawMutex);
    for (auto& [fd, t] : g_rawTerminals) tcsetattr(fd, TCSANOW, &t);
    g_rawTerminals.clear();
}

// A terminal as a line must pass every byte untouched: no line editing, echo,
// signals, flow control or newline translation while we own it.
void MakeRaw(int fd, termios& saved, bool& restore) {
    if (!isatty(fd) || tcgetattr(fd, &saved) < 0) return;
    termios raw = saved;
    cfmakeraw(&raw);
    if (tcsetattr(fd, TCSANOW, &raw) != 0) return;
    restore = true;
    static std::once_flag once;
    std::call_once(once, [] { std::atexit(RestoreAtExit); });
    std::lock_guard<std::mutex> lk(g_rawMutex);
    g_rawTerminals[fd] = saved;
}

bool SameTerminal(int a, int b) {
    struct stat sa, sb;
    return fstat(a, &sa) == 0 && fstat(b, &sb) == 0 && sa.st_rdev == sb.st_rdev && S_ISCHR(sa.st_mode);
}

void RestoreTerminals(PipeDev& d) {
    std::lock_guard<std::mutex> lk(g_rawMutex);
    if (d.RestoreWrite) {
        tcsetattr(d.WriteFd, TCSANOW, &d.SavedWrite);
        g_rawTerminals.erase(d.WriteFd);
    }
    if (d.RestoreRead) {
        tcsetattr(d.ReadFd, TCSANOW, &d.SavedRead);
        g_rawTerminals.erase(d.ReadFd);
    }
}

// A pipe of the default 64 KiB makes both ends hand over every few pages;
// a larger one lets a fast peer and our threads run without waiting on each
// other. Capped at 1 MiB and at what the system allows an unprivileged user.
void EnlargePipe(int fd) {
    static const int size = [] {
        long max = 1 << 20;
        if (FILE* f = std::fopen("/proc/sys/fs/pipe-max-size", "r")) {
            long v = 0;
            if (std::fscanf(f, "%ld", &v) == 1 && v > 0) max = std::min(max, v);
            std::fclose(f);
        }
        return static_cast<int>(max);
    }();
    fcntl(fd, F_SETPIPE_SZ, size);   // only a speed-up: a refusal leaves the default
}

int StartChild(const std::string& command, PipeDev& d) {
    int toChild[2], fromChild[2];
    if (pipe2(toChild, O_CLOEXEC) < 0) return ErrnoToErrorCode(errno);
    if (pipe2(fromChild, O_CLOEXEC) < 0) {
        int e = errno;
        close(toChild[0]);
        close(toChild[1]);
        return ErrnoToErrorCode(e);
    }
    // Before the child runs, so no byte is in flight while the size changes.
    // Only the pipe we read from: what we have written can no longer be taken
    // back, and after a line error the peer has to wade through all of it.
    EnlargePipe(fromChild[0]);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, toChild[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&fa, fromChild[1], STDOUT_FILENO);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // The child starts with default SIGPIPE handling even though we ignore it.
    sigset_t def;
    sigemptyset(&def);
    sigaddset(&def, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &def);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
    const char* argv[] = {"/bin/sh", "-c", command.c_str(), nullptr};
    pid_t pid = 0;
    int r = posix_spawn(&pid, "/bin/sh", &fa, &attr, const_cast<char* const*>(argv), environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    close(toChild[0]);
    close(fromChild[1]);
    if (r != 0) {
        close(toChild[1]);
        close(fromChild[0]);
        return ErrnoToErrorCode(r);
    }
    fcntl(fromChild[0], F_SETFL, fcntl(fromChild[0], F_GETFL) | O_NONBLOCK);
    fcntl(toChild[1], F_SETFL, fcntl(toChild[1], F_GETFL) | O_NONBLOCK);
    d.ReadFd = fromChild[0];
    d.WriteFd = toChild[1];
    d.OwnFds = true;
    d.Pid = pid;
#ifdef SYS_pidfd_open
    d.PidFd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#endif
    return 0;
}

// ---------------------------------------------------------------- table slots

int PpBuildDcb(const char* text, LineSettings& image) { return ParseLineMode(text, image); }
int PpOk(int) { return 0; }
int PpEscape(int, int) { return 0; }
int PpGetEventMask(int, int) { return 0; }
void PpEnableNotification(int, int) {}
int PpAttachHandle(int, bool) { return 0; }
bool PpSetupQueues(int device, uint16_t, uint16_t) { return Find(device) != nullptr; }
int PpUngetChar(int, uint8_t) { return ecNotSupported; }

int PpOpen(const char* name, const void*, uint16_t, uint16_t) {
    IgnoreSigpipe();
    const std::string n = name ? name : "";
    auto d = std::make_shared<PipeDev>();
    if (n == "stdio") {
        d->ReadFd = STDIN_FILENO;
        d->WriteFd = STDOUT_FILENO;
    } else if (n.rfind("fd:", 0) == 0) {
        char* end = nullptr;
        long r = std::strtol(n.c_str() + 3, &end, 10);
        if (!end || *end != ',') return ecFileNotFound;
        long w = std::strtol(end + 1, &end, 10);
        if (*end || r < 0 || w < 0 || fcntl(int(r), F_GETFD) < 0 || fcntl(int(w), F_GETFD) < 0) return ecFileNotFound;
        d->ReadFd = static_cast<int>(r);
        d->WriteFd = static_cast<int>(w);
    } else if (n.rfind("exec:", 0) == 0 && n.size() > 5) {
        int r = StartChild(n.substr(5), *d);
        if (r < 0) return r;
    } else {
        return ecFileNotFound;
    }
    if (Find(d->ReadFd)) {
        if (d->OwnFds) {
            close(d->ReadFd);
            close(d->WriteFd);
            Reap(*d);
        }
        return ecAccessDenied;   // that input already belongs to an open line
    }
    d->EventWake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    d->WriterWake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (d->EventWake < 0 || d->WriterWake < 0) {
        if (d->EventWake >= 0) close(d->EventWake);
        if (d->WriterWake >= 0) close(d->WriterWake);
        if (d->OwnFds) {
            close(d->ReadFd);
            close(d->WriteFd);
            Reap(*d);
        }
        return ecTooManyFiles;
    }
    {
        // Whole-run writes are for pipes and sockets; a terminal or file keeps the small ones.
        struct stat st;
        const bool known = fstat(d->WriteFd, &st) == 0;
        d->WriteSocket = known && S_ISSOCK(st.st_mode);
        d->NoWaitRefused = !known || !S_ISFIFO(st.st_mode);
    }
    if (n == "stdio") {
        MakeRaw(d->ReadFd, d->SavedRead, d->RestoreRead);
        if (!SameTerminal(d->ReadFd, d->WriteFd)) MakeRaw(d->WriteFd, d->SavedWrite, d->RestoreWrite);
    }
    std::lock_guard<std::mutex> lk(g_mu);
    g_devs[d->ReadFd] = d;
    return d->ReadFd;
}

int PpClose(int device) {
    DevPtr d;
    {
        std::lock_guard<std::mutex> lk(g_mu);
        auto it = g_devs.find(device);
        if (it == g_devs.end()) return -1;
        d = it->second;
        g_devs.erase(it);
    }
    RestoreTerminals(*d);
    if (d->OwnFds) {
        close(d->WriteFd);
        close(d->ReadFd);
    }
    Reap(*d);
    if (d->PidFd >= 0) close(d->PidFd);
    close(d->EventWake);
    close(d->WriterWake);
    return 0;
}

int PpFlush(int device, int queue) {
    DevPtr d = Find(device);
    if (!d) return -1;
    if (queue == kFlushOutput) return OutputRingFlush(device) < 0 ? -1 : 0;
    // Input: drop what the far end has sent so far.
    uint8_t scrap[512];
    for (int n = InputWaiting(*d); n > 0; n = InputWaiting(*d)) {
        if (!Readable(d->ReadFd, 0)) break;
        ssize_t r = read(d->ReadFd, scrap, std::min<size_t>(sizeof scrap, static_cast<size_t>(n)));
        if (r <= 0) {
            if (r == 0) MarkLost(*d);
            break;
        }
    }
    d->LastReported = -1;
    return 0;
}

int PpGetError(int device, DeviceStatus& status) {
    status = DeviceStatus{};
    DevPtr d = Find(device);
    if (!d) return 0;
    status.InQue = static_cast<uint32_t>(InputWaiting(*d));
    status.OutQue = static_cast<uint32_t>(OutputRingUsed(device));
    return 0;
}

int PpGetState(int device, LineSettings& image) {
    DevPtr d = Find(device);
    if (!d) return -1;
    std::lock_guard<std::mutex> lk(d->StateMutex);
    image = d->Image;
    return 0;
}

int PpSetState(int device, const LineSettings& image) {
    DevPtr d = Find(device);
    if (!d) return -1;
    std::lock_guard<std::mutex> lk(d->StateMutex);
    d->Image = image;
    return 0;
}

int PpRead(int device, uint8_t* buffer, int count) {
    DevPtr d = Find(device);
    if (!d || count < 0) return -1;
    if (count == 0 || d->Lost || !Readable(d->ReadFd, 0)) return 0;
    ssize_t n;
    do n = read(d->ReadFd, buffer, static_cast<size_t>(count));
    while (n < 0 && errno == EINTR);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
        MarkLost(*d);
        return 0;
    }
    d->LastReported = -1;
    return n < 0 ? 0 : static_cast<int>(n);
}

int PpSetEventMask(int device, uint32_t mask) {
    DevPtr d = Find(device);
    if (!d) return -1;
    d->Mask = mask;
    if (mask == 0) Signal(d->EventWake);
    return 0;
}

int PpWrite(int device, const uint8_t* bytes, int count) {
    // Only a write that cannot block may run on the caller's thread.
    DevPtr d = Find(device);
    if (d && !d->Lost && (d->WriteSocket || !d->NoWaitRefused)) return OutputRingWriteThrough(device, bytes, count);
    return OutputRingWrite(device, bytes, count);
}

int PpTransmitChar(int device, uint8_t c) { return OutputRingWrite(device, &c, 1) == 1 ? 0 : -1; }

int PpWaitEvent(int device, uint32_t& word) {
    word = 0;
    DevPtr d = Find(device);
    if (!d) return -1;
    for (;;) {
        if (d->Mask == 0) return 0;
        if (d->Lost) {
            if (!d->LostReported.exchange(true)) {
                // The far end is gone: the lines drop once, then all is quiet.
                word = evCts | evDsr | evRlsd;
                return 0;
            }
        }
        pollfd fds[4];
        int n = 0;
        fds[n++] = {d->EventWake, POLLIN, 0};
        // A reader that closed its end shows as an error on our write end at
        // once, not only at the next write (which may be a time-out away).
        const bool watchOutput = !d->Lost && !d->ReaderGone;
        if (watchOutput) fds[n++] = {d->WriteFd, 0, 0};
        const int waiting = d->Lost ? 0 : InputWaiting(*d);
        // Input the dispatcher has not taken yet is looked at again shortly,
        // not reported over and over.
        const bool watchInput = !d->Lost && (waiting == 0 || waiting != d->LastReported);
        if (watchInput) fds[n++] = {d->ReadFd, POLLIN, 0};
        const bool watchChild = d->PidFd >= 0 && !d->ChildExited && !d->Lost;
        if (watchChild) fds[n++] = {d->PidFd, POLLIN, 0};
        int timeout = -1;
        if (!d->Lost && (!watchInput || d->ChildExited || d->ReaderGone)) timeout = kRecheckMs;
        int r = poll(fds, static_cast<nfds_t>(n), timeout);
        if (r < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (fds[0].revents) Drain(d->EventWake);
        if (d->Mask == 0) return 0;
        int idx = 1;
        if (watchOutput && (fds[idx++].revents & (POLLERR | POLLHUP | POLLNVAL))) d->ReaderGone = true;
        if (watchInput) {
            const short rev = fds[idx++].revents;
            if (rev) {
                const int now = InputWaiting(*d);
                if (now > 0) {
                    d->LastReported = now;
                    word = evRxChar;
                    return 0;
                }
                // End of input. Readable with nothing waiting may also be a read on
                // another thread that took the bytes since the poll: ask again.
                if (rev & (POLLHUP | POLLERR)) MarkLost(*d);
                else if ((rev & POLLIN) && Readable(d->ReadFd, 0) && InputWaiting(*d) == 0) MarkLost(*d);
            }
        }
        if (watchChild && fds[idx].revents) d->ChildExited = true;
        // A child that ended while something else holds its output open, or
        // a reader that went: once its input is drained the line is gone.
        if ((d->ChildExited || d->ReaderGone) && !d->Lost && InputWaiting(*d) == 0) MarkLost(*d);
    }
}

int PpModemLines(int device) {
    DevPtr d = Find(device);
    if (!d || d->Lost) return 0;
    return msCts | msDsr | msDcd;
}

int PpWriteOut(int device, const uint8_t* bytes, int count) {
    DevPtr d = Find(device);
    if (!d) return -1;
    // Output to a line that is gone is dropped: kept, it would hold the ring
    // full and keep the output thread and every sender waiting on it.
    if (d->Lost) return count;
    // The whole run in one call, without blocking even where the descriptor
    // is a blocking one we do not own (stdio, fd:): RWF_NOWAIT on a pipe and
    // MSG_DONTWAIT on a socket write what fits now, and a reader that went
    // shows as EPIPE. Only where neither applies, PIPE_BUF after poll()
    // promised room for it.
    ssize_t n = -1;
    if (d->WriteSocket) {
        do n = send(d->WriteFd, bytes, static_cast<size_t>(count), MSG_DONTWAIT | MSG_NOSIGNAL);
        while (n < 0 && errno == EINTR);
        if (n < 0 && errno == ENOTSOCK) d->WriteSocket = false;
    }
    if (!d->WriteSocket && !d->NoWaitRefused) {
        iovec iov{const_cast<uint8_t*>(bytes), static_cast<size_t>(count)};
        do n = pwritev2(d->WriteFd, &iov, 1, -1, RWF_NOWAIT);
        while (n < 0 && errno == EINTR);
        if (n < 0 && (errno == EOPNOTSUPP || errno == EINVAL || errno == ENOSYS || errno == ESPIPE))
            d->NoWaitRefused = true;
    }
    if (!d->WriteSocket && d->NoWaitRefused) {
        pollfd p{d->WriteFd, POLLOUT, 0};
        if (poll(&p, 1, 0) <= 0) return 0;
        if (p.revents & (POLLERR | POLLHUP)) {
            MarkLost(*d);
            return count;
        }
        do n = write(d->WriteFd, bytes, std::min<size_t>(static_cast<size_t>(count), PIPE_BUF));
        while (n < 0 && errno == EINTR);
    }
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
        MarkLost(*d);   // a broken pipe: the line is lost
        return count;
    }
    return static_cast<int>(n);
}

int PpWaitWritable(int device, int timeoutMs) {
    DevPtr d = Find(device);
    if (!d) return -1;
    // A broken pipe polls as ready at once: once the line is lost only a
    // wake-up or the time-out ends the wait.
    pollfd fds[2] = {{d->WriterWake, POLLIN, 0}, {d->WriteFd, POLLOUT, 0}};
    const nfds_t watched = d->Lost ? 1 : 2;
    int r;
    do r = poll(fds, watched, timeoutMs);
    while (r < 0 && errno == EINTR);
    if (r < 0) return -1;
    if (fds[0].revents) {
        Drain(d->WriterWake);
        return -1;
    }
    if (r == 0) return 0;
    return 1;
}

void PpWakeWriter(int device) {
    if (DevPtr d = Find(device)) Signal(d->WriterWake);
}

// What was written is the kernel's once written: closing does not drop it.
int PpOutHeld(int) { return 0; }

constexpr DeviceLayerTable kPipeTable = {
    PpBuildDcb,  PpOk,          PpClose,     PpEscape,        PpFlush,        PpGetError,  PpGetEventMask,
    PpGetState,  PpOpen,        PpRead,      PpOk,            PpSetEventMask, PpSetState,  PpTransmitChar,
    PpUngetChar, PpWrite,       PpEnableNotification, PpAttachHandle, PpSetupQueues,
    PpWaitEvent, PpModemLines,  PpWriteOut,  PpWaitWritable,  PpWakeWriter,
    PpOutHeld,
};

}  // namespace

const DeviceLayerTable& PipeDeviceLayer() { return kPipeTable; }

pid_t PipeChildPid(int device) {
    DevPtr d = Find(device);
    return d ? d->Pid : 0;
}

}  // namespace pellix
