/*
 * Implements a device layer over Linux tty descriptors as a table of plain functions that the port
 * code calls through its DeviceLayerTable. Each open descriptor gets a SerialDev in a global map
 * keyed by fd, holding two eventfds that wake blocked waits, the event mask, the last seen modem
 * lines and interrupt counters, and the accepted line-settings image. SerWaitEvent polls the
 * descriptor and its wake eventfd, and samples lines and counters every kLinePollMs. After it
 * reports received input, it stops watching input until SerRead or SerGetError re-arms it. Any
 * call that meets a hang-up or a gone errno marks the device Vanished for good: lines then read as
 * off, and waits stop watching the descriptor. SerClose removes the entry first and then signals
 * both wake fds, so threads blocked in a wait return.
 */
#include "comm/serial_layer.h"

#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cctype>
#include <charconv>
#include <map>
#include <memory>
#include <mutex>

#include "comm/dispatcher.h"
#include "comm/error_codes.h"
#include "comm/line_mode.h"
#include "platform/private_profile.h"

namespace pellix {

namespace {

// How often modem lines and error counters are looked at while waiting:
// the kernel offers no wait for them that another thread can interrupt.
constexpr int kLinePollMs = 20;
// The profile file that ComDevicePath reads port paths from.
const char* const kSettingsFile = "PELLIX66.INI";

// Per-descriptor state. Fd and the two eventfds are set once in Register. The fields after M are
// read and written under M.
struct SerialDev {
    int Fd = -1;
    int EventWake = -1;   // ends a WaitEvent
    int WriteWake = -1;   // ends a WaitWritable
    std::mutex M;
    uint32_t Mask = 0;
    // Set by SerClose or by SerSetEventMask(0). The next check in SerWaitEvent clears it and
    // returns with word 0.
    bool Interrupted = false;
    // Cleared when SerWaitEvent reports evRxChar. Set again by SerRead, or by SerGetError once
    // FIONREAD shows nothing left to read.
    bool RxArmed = true;
    bool HasModemLines = false;   // false on ptys: lines read as on
    bool HasCounters = false;
    bool Vanished = false;
    uint8_t EvLines = 0;          // lines as last reported by WaitEvent
    // Two baselines, so events and error flags each see a counter change once. One frame error
    // makes SerWaitEvent report evErr and SerGetError report ceFrame, independently of each other.
    serial_icounter_struct EvCount{};
    serial_icounter_struct ErrCount{};
    LineSettings Image;

    // Only the eventfds are closed here. The tty descriptor is closed by SerClose.
    ~SerialDev() {
        if (EventWake >= 0) ::close(EventWake);
        if (WriteWake >= 0) ::close(WriteWake);
    }
};

std::mutex g_mutex;
// Holds shared_ptrs, so a thread still inside SerWaitEvent keeps its SerialDev and eventfds alive
// after SerClose erases the entry.
std::map<int, std::shared_ptr<SerialDev>> g_devs;

std::shared_ptr<SerialDev> Dev(int fd) {
    std::lock_guard<std::mutex> lk(g_mutex);
    auto it = g_devs.find(fd);
    return it == g_devs.end() ? nullptr : it->second;
}

// Adds 1 to the eventfd counter. The fd is non-blocking and the result is ignored.
void Signal(int efd) {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t r = ::write(efd, &one, sizeof one);
}

// Reading resets the eventfd counter to zero, so several Signals before one wake collapse into a
// single wake.
void Drain(int efd) {
    uint64_t v;
    [[maybe_unused]] ssize_t r = ::read(efd, &v, sizeof v);
}

// Errnos taken to mean the device itself is gone, not a passing failure.
bool GoneErrno(int e) { return e == EIO || e == ENXIO || e == ENODEV || e == EBADF; }

uint8_t LinesFromTiocm(int m) {
    uint8_t b = 0;
    if (m & TIOCM_CTS) b |= msCts;
    if (m & TIOCM_DSR) b |= msDsr;
    if (m & TIOCM_RNG) b |= msRing;
    if (m & TIOCM_CAR) b |= msDcd;
    return b;
}

// With d.M held.
uint8_t ReadLines(SerialDev& d) {
    if (d.Vanished) return 0;
    if (!d.HasModemLines) return msCts | msDsr | msDcd;
    int m = 0;
    if (ioctl(d.Fd, TIOCMGET, &m) < 0) {
        if (GoneErrno(errno)) d.Vanished = true;
        return d.Vanished ? 0 : d.EvLines;
    }
    return LinesFromTiocm(m);
}

int OpenError(int e) {
    switch (e) {
    case ENOENT:
    case ENODEV:
    case ENXIO:
    case EIO:
    case ENOTTY: return ecFileNotFound;
    case ENOTDIR: return ecPathNotFound;
    case EACCES:
    case EPERM:
    case EBUSY:
    case EWOULDBLOCK: return ecAccessDenied;
    default: return ErrnoToErrorCode(e);
    }
}

// Parity codes: 0 none, 1 odd, 2 even; 3 and 4 are the CMSPAR sticky forms, with and without
// PARODD. CSTOPB becomes StopBits 1 with 5 data bits and 2 otherwise. A baud of 0 keeps the
// image's rate. CRTSCTS replaces RTS-enable with the RTS handshake plus CTS output flow.
void ImageFromTermios(const termios& t, uint32_t baud, LineSettings& img) {
    img.BaudRate = baud ? baud : img.BaudRate;
    switch (t.c_cflag & CSIZE) {
    case CS5: img.ByteSize = 5; break;
    case CS6: img.ByteSize = 6; break;
    case CS7: img.ByteSize = 7; break;
    default: img.ByteSize = 8; break;
    }
    if (!(t.c_cflag & PARENB)) img.Parity = 0;
    else if (t.c_cflag & CMSPAR) img.Parity = (t.c_cflag & PARODD) ? 3 : 4;
    else img.Parity = (t.c_cflag & PARODD) ? 1 : 2;
    img.StopBits = (t.c_cflag & CSTOPB) ? (img.ByteSize == 5 ? 1 : 2) : 0;
    img.XonChar = t.c_cc[VSTART];
    img.XoffChar = t.c_cc[VSTOP];
    img.Flags = lfDtrControlEnable | lfRtsControlEnable;
    if (t.c_cflag & CRTSCTS) img.Flags = lfDtrControlEnable | lfRtsControlHandshake | lfOutxCtsFlow;
    if (t.c_iflag & IXON) img.Flags |= lfOutX;
    if (t.c_iflag & IXOFF) img.Flags |= lfInX;
}

// Returns null if either eventfd fails; the destructor then closes whichever one opened. Line and
// counter support are found by whether the probing ioctls succeed. Both counter baselines start
// equal to the current counts, so nothing counted before the open is reported.
std::shared_ptr<SerialDev> Register(int fd) {
    auto d = std::make_shared<SerialDev>();
    d->Fd = fd;
    d->EventWake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    d->WriteWake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (d->EventWake < 0 || d->WriteWake < 0) return nullptr;
    int m;
    d->HasModemLines = ioctl(fd, TIOCMGET, &m) == 0;
    d->HasCounters = ioctl(fd, TIOCGICOUNT, &d->EvCount) == 0;
    d->ErrCount = d->EvCount;
    d->EvLines = ReadLines(*d);
    termios t{};
    if (tcgetattr(fd, &t) == 0) ImageFromTermios(t, GetSerialSpeed(fd), d->Image);
    std::lock_guard<std::mutex> lk(g_mutex);
    g_devs[fd] = d;
    return d;
}

// ---------------------------------------------------------------- the table

int SerBuildDcb(const char* text, LineSettings& image) { return ParseLineMode(text, image); }

int SerClearBreak(int fd) {
    if (!Dev(fd)) return ecNotOpen;
    return ioctl(fd, TIOCCBRK) == 0 ? 0 : -1;
}

int SerSetBreak(int fd) {
    if (!Dev(fd)) return ecNotOpen;
    return ioctl(fd, TIOCSBRK) == 0 ? 0 : -1;
}

// The entry is erased before the descriptor closes, so new calls on this fd get ecNotOpen or -1. A
// blocked SerWaitEvent then returns 0 with word 0, and a blocked SerWaitWritable returns -1.
int SerClose(int fd) {
    std::shared_ptr<SerialDev> d;
    {
        std::lock_guard<std::mutex> lk(g_mutex);
        auto it = g_devs.find(fd);
        if (it == g_devs.end()) return ecNotOpen;
        d = it->second;
        g_devs.erase(it);
    }
    {
        std::lock_guard<std::mutex> lk(d->M);
        d->Vanished = true;
        d->Interrupted = true;
    }
    Signal(d->EventWake);
    Signal(d->WriteWake);
    return ::close(fd) == 0 ? 0 : -1;
}

// Function codes other than the four DTR/RTS ones are ignored and still return 0.
int SerEscape(int fd, int function) {
    int bit = 0;
    unsigned long req = 0;
    switch (function) {
    case escSetDtr: bit = TIOCM_DTR; req = TIOCMBIS; break;
    case escClrDtr: bit = TIOCM_DTR; req = TIOCMBIC; break;
    case escSetRts: bit = TIOCM_RTS; req = TIOCMBIS; break;
    case escClrRts: bit = TIOCM_RTS; req = TIOCMBIC; break;
    default: return 0;
    }
    ioctl(fd, req, &bit);   // ptys have no lines to set: not an error
    return 0;
}

// An output flush empties the output ring, then the kernel's queue. Every other queue value
// flushes input. A failure returns errno as a positive value.
int SerFlush(int fd, int queue) {
    if (!Dev(fd)) return ecNotOpen;
    if (queue == kFlushOutput) {
        OutputRingFlush(fd);
        return tcflush(fd, TCOFLUSH) == 0 ? 0 : errno;
    }
    return tcflush(fd, TCIFLUSH) == 0 ? 0 : errno;
}

// OutQue comes from the output ring. Flags are the counters that changed since the previous call,
// and the same flags are returned. An unknown fd returns 0 without touching status.
int SerGetError(int fd, DeviceStatus& status) {
    const int out = OutputRingUsed(fd);
    auto d = Dev(fd);
    if (!d) return 0;
    std::lock_guard<std::mutex> lk(d->M);
    status.OutQue = static_cast<uint32_t>(out);
    status.InQue = 0;
    status.Flags = 0;
    if (d->Vanished) return 0;
    int n = 0;
    if (ioctl(fd, FIONREAD, &n) == 0 && n > 0) status.InQue = static_cast<uint32_t>(n);
    // Nothing left to read: input may be watched again.
    if (status.InQue == 0 && !d->RxArmed) {
        d->RxArmed = true;
        Signal(d->EventWake);
    }
    uint32_t flags = 0;
    serial_icounter_struct c{};
    if (d->HasCounters && ioctl(fd, TIOCGICOUNT, &c) == 0) {
        if (c.buf_overrun != d->ErrCount.buf_overrun) flags |= ceRxOver;
        if (c.overrun != d->ErrCount.overrun) flags |= ceOverrun;
        if (c.parity != d->ErrCount.parity) flags |= ceRxParity;
        if (c.frame != d->ErrCount.frame) flags |= ceFrame;
        if (c.brk != d->ErrCount.brk) flags |= ceBreak;
        d->ErrCount = c;
    }
    status.Flags = flags;
    return static_cast<int>(flags);
}

int SerGetEventMask(int, int) { return 0; }

int SerGetState(int fd, LineSettings& image) {
    auto d = Dev(fd);
    if (!d) return -1;
    std::lock_guard<std::mutex> lk(d->M);
    image = d->Image;
    return 0;
}

// Opened non-blocking and raw: VMIN and VTIME of 0 make a read return at once with whatever is
// there, and CLOCAL keeps carrier from holding the port. The name is resolved through
// ResolveSerialName. Params and queue sizes are not used.
int SerOpen(const char* name, const void*, uint16_t, uint16_t) {
    const std::string path = ResolveSerialName(name ? name : "");
    int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return errno == EISDIR ? ecNotSerialDevice : OpenError(errno);
    auto fail = [&](int code) {
        ::close(fd);
        return code;
    };
    if (!isatty(fd)) return fail(ecNotSerialDevice);
    // One user at a time: other programs holding the lock (or the line
    // exclusive) make this "in use".
    if (flock(fd, LOCK_EX | LOCK_NB) < 0) return fail(ecAccessDenied);
    ioctl(fd, TIOCEXCL);
    termios t{};
    if (tcgetattr(fd, &t) < 0) return fail(OpenError(errno));
    t.c_iflag = IGNBRK;
    t.c_oflag = 0;
    t.c_lflag = 0;
    t.c_cflag |= CREAD | CLOCAL;
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    if (tcsetattr(fd, TCSANOW, &t) < 0) return fail(OpenError(errno));
    if (!Register(fd)) return fail(ecOutOfMemory);
    return fd;
}

// Every read, even one that finds nothing, re-arms input watching and wakes SerWaitEvent so its
// next poll includes POLLIN again. EAGAIN and EINTR read as 0 bytes.
int SerRead(int fd, uint8_t* buffer, int count) {
    auto d = Dev(fd);
    if (!d) return -1;
    ssize_t n = ::read(fd, buffer, static_cast<size_t>(count));
    std::lock_guard<std::mutex> lk(d->M);
    if (!d->RxArmed) {
        d->RxArmed = true;
        Signal(d->EventWake);
    }
    if (n >= 0) return static_cast<int>(n);
    if (errno == EAGAIN || errno == EINTR) return 0;
    if (GoneErrno(errno)) {
        d->Vanished = true;
        Signal(d->EventWake);
    }
    return -1;
}

int SerSetEventMask(int fd, uint32_t mask) {
    auto d = Dev(fd);
    if (!d) return ecNotOpen;
    std::lock_guard<std::mutex> lk(d->M);
    d->Mask = mask;
    // A mask of 0 also ends a wait in progress.
    if (mask == 0) {
        d->Interrupted = true;
        Signal(d->EventWake);
    }
    return 0;
}

// Byte size, parity and stop bits are checked before anything is applied. An image of 8 data bits,
// parity 2 and StopBits 0 gives CS8|PARENB without CSTOPB, while StopBits 1 is refused unless
// there are 5 data bits.
int SerSetState(int fd, const LineSettings& img) {
    auto d = Dev(fd);
    if (!d) return -1;
    termios t{};
    if (tcgetattr(fd, &t) < 0) return -1;
    tcflag_t cflag = t.c_cflag & ~(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS);
    switch (img.ByteSize) {
    case 5: cflag |= CS5; break;
    case 6: cflag |= CS6; break;
    case 7: cflag |= CS7; break;
    case 8: cflag |= CS8; break;
    default: return -1;
    }
    switch (img.Parity) {
    case 0: break;
    case 1: cflag |= PARENB | PARODD; break;
    case 2: cflag |= PARENB; break;
    case 3: cflag |= PARENB | CMSPAR | PARODD; break;
    case 4: cflag |= PARENB | CMSPAR; break;
    default: return -1;
    }
    // One and a half stop bits is what CSTOPB gives with 5 data bits.
    if (img.StopBits == 1 && img.ByteSize != 5) return -1;
    if (img.StopBits > 2) return -1;
    if (img.StopBits != 0) cflag |= CSTOPB;
    // The kernel does RTS/CTS as one pair.
    if (img.Flags & (lfOutxCtsFlow | lfRtsControlHandshake)) cflag |= CRTSCTS;
    t.c_cflag = cflag;
    t.c_iflag &= ~(IXON | IXOFF | IXANY);
    if (img.Flags & lfOutX) t.c_iflag |= IXON;
    if (img.Flags & lfInX) t.c_iflag |= IXOFF;
    t.c_cc[VSTART] = img.XonChar;
    t.c_cc[VSTOP] = img.XoffChar;
    if (tcsetattr(fd, TCSANOW, &t) < 0) return -1;
    // Drivers quietly drop what they cannot do. A pty has no framing at all
    // (it forces 8 bits without parity), so there is nothing to check.
    termios back{};
    // Framing bits compared after the set, to catch a driver that kept other values.
    const tcflag_t kept = CSIZE | PARENB | PARODD | CMSPAR | CSTOPB;
    if (tcgetattr(fd, &back) < 0) return -1;
    if (d->HasModemLines && (back.c_cflag & kept) != (cflag & kept)) return -1;
    if (img.BaudRate == 0 || SetSerialSpeed(fd, img.BaudRate) < 0) return -1;
    std::lock_guard<std::mutex> lk(d->M);
    // Drive DTR and RTS only when their control mode changed, so a line the
    // user lowered stays low across unrelated setting changes.
    auto drive = [&](uint32_t mask, uint32_t enable, int bit) {
        if ((img.Flags & mask) == (d->Image.Flags & mask) || (img.Flags & mask) == (enable << 1)) return;
        ioctl(fd, (img.Flags & mask) == enable ? TIOCMBIS : TIOCMBIC, &bit);
    };
    drive(lfDtrControlMask, lfDtrControlEnable, TIOCM_DTR);
    drive(lfRtsControlMask, lfRtsControlEnable, TIOCM_RTS);
    // Stored only after every step succeeded, so SerGetState reports the last accepted settings.
    d->Image = img;
    return 0;
}

// Writes straight to the descriptor, not through the output ring that SerWrite uses.
int SerTransmitChar(int fd, uint8_t c) { return ::write(fd, &c, 1) == 1 ? 0 : -1; }

int SerUngetChar(int, uint8_t) { return ecNotSupported; }

int SerWrite(int fd, const uint8_t* bytes, int count) { return OutputRingWrite(fd, bytes, count); }

void SerEnableNotification(int, int) {}

// Detaching goes through SerClose, which closes the descriptor as well. Attaching an fd that is
// already registered succeeds without change.
int SerAttachHandle(int fd, bool attach) {
    if (!attach) return SerClose(fd) == 0 ? 0 : ecNotOpen;
    if (Dev(fd)) return 0;
    if (!isatty(fd)) return ecInvalidHandle;
    return Register(fd) ? 0 : ecOutOfMemory;
}

// Queue sizes are not used; the result only says whether the fd is registered.
bool SerSetupQueues(int fd, uint16_t, uint16_t) { return Dev(fd) != nullptr; }

// With d.M held: the events since the last call, from lines and counters.
uint32_t PollLineEvents(SerialDev& d) {
    uint32_t ev = 0;
    const uint8_t now = ReadLines(d);
    const uint8_t old = d.EvLines;
    if ((old ^ now) & msCts) ev |= evCts;
    if ((old ^ now) & msDsr) ev |= evDsr;
    if ((old ^ now) & msDcd) ev |= evRlsd;
    if (!(old & msRing) && (now & msRing)) ev |= evRing;
    if ((old & msRing) && !(now & msRing)) ev |= evRingTe;
    d.EvLines = now;
    serial_icounter_struct c{};
    if (d.HasCounters && !d.Vanished && ioctl(d.Fd, TIOCGICOUNT, &c) == 0) {
        if (c.brk != d.EvCount.brk) ev |= evBreak;
        if (c.frame != d.EvCount.frame || c.parity != d.EvCount.parity || c.overrun != d.EvCount.overrun ||
            c.buf_overrun != d.EvCount.buf_overrun)
            ev |= evErr;
        d.EvCount = c;
    }
    return ev;
}

// Loops until some event survives the mask or the wait is interrupted. Baselines update even for
// masked events, so a change outside the mask is dropped for good. With no lines, no counters, or
// a vanished device, the poll has no time-out and only the wake eventfd or input ends it.
int SerWaitEvent(int fd, uint32_t& word) {
    auto d = Dev(fd);
    if (!d) return -1;
    for (;;) {
        pollfd p[2] = {{d->EventWake, POLLIN, 0}, {fd, 0, 0}};
        int nfds = 1;
        int timeout = -1;
        {
            std::lock_guard<std::mutex> lk(d->M);
            if (d->Interrupted) {
                d->Interrupted = false;
                word = 0;
                return 0;
            }
            if (!d->Vanished) {
                // Input is watched again only once the last arrival was read,
                // so a full input buffer does not turn this into a spin.
                p[1].events = (d->RxArmed && (d->Mask & evRxChar)) ? POLLIN : 0;
                nfds = 2;
                if (d->HasModemLines || d->HasCounters) timeout = kLinePollMs;
            }
        }
        int r = ::poll(p, nfds, timeout);
        if (r < 0 && errno != EINTR) return -1;
        std::lock_guard<std::mutex> lk(d->M);
        if (p[0].revents & POLLIN) Drain(d->EventWake);
        uint32_t ev = 0;
        // After a hang-up, evRxChar is no longer reported, and the descriptor is left out of later
        // polls.
        if (nfds == 2 && (p[1].revents & (POLLHUP | POLLERR | POLLNVAL))) d->Vanished = true;
        if (nfds == 2 && (p[1].revents & POLLIN) && !d->Vanished) {
            ev |= evRxChar;
            d->RxArmed = false;
        }
        // A vanished device drops its lines once, then stays quiet.
        ev |= PollLineEvents(*d);
        ev &= d->Mask;
        if (ev) {
            word = ev;
            return 0;
        }
    }
}

int SerModemLines(int fd) {
    auto d = Dev(fd);
    if (!d) return 0;
    std::lock_guard<std::mutex> lk(d->M);
    return ReadLines(*d);
}

// Returns the bytes written. Returns 0 when the device has vanished or the write would block, and
// -1 on any other error.
int SerWriteOut(int fd, const uint8_t* bytes, int count) {
    auto d = Dev(fd);
    if (!d) return -1;
    {
        std::lock_guard<std::mutex> lk(d->M);
        if (d->Vanished) return 0;
    }
    ssize_t n = ::write(fd, bytes, static_cast<size_t>(count));
    if (n >= 0) return static_cast<int>(n);
    if (errno == EAGAIN || errno == EINTR) return 0;
    if (GoneErrno(errno)) {
        std::lock_guard<std::mutex> lk(d->M);
        d->Vanished = true;
        Signal(d->EventWake);
    }
    return -1;
}

// Returns 0 on time-out, -1 when woken by SerWakeWriter or SerClose, and 1 when writable. A wake
// takes precedence over writability. On a vanished device only the wake fd is polled.
int SerWaitWritable(int fd, int timeoutMs) {
    auto d = Dev(fd);
    if (!d) return -1;
    bool vanished;
    {
        std::lock_guard<std::mutex> lk(d->M);
        vanished = d->Vanished;
    }
    pollfd p[2] = {{d->WriteWake, POLLIN, 0}, {fd, POLLOUT, 0}};
    int r = ::poll(p, vanished ? 1 : 2, timeoutMs);
    if (r <= 0) return 0;
    if (p[0].revents & POLLIN) {
        Drain(d->WriteWake);
        return -1;
    }
    // POLLHUP: the next write finds out and marks the device gone.
    return 1;
}

void SerWakeWriter(int fd) {
    if (auto d = Dev(fd)) Signal(d->WriteWake);
}

// Bytes still in the kernel's output queue. -1 means the device is gone, which DrainBeforeClose
// treats as a reason to stop waiting. Other ioctl failures read as 0.
int SerOutHeld(int fd) {
    auto d = Dev(fd);
    if (!d) return -1;
    {
        std::lock_guard<std::mutex> lk(d->M);
        if (d->Vanished) return -1;
    }
    int n = 0;
    if (ioctl(fd, TIOCOUTQ, &n) < 0) return GoneErrno(errno) ? -1 : 0;
    return n;
}

// Aggregate initialisation: entries must stay in the order of DeviceLayerTable's fields.
const DeviceLayerTable kSerialTable = {
    SerBuildDcb,     SerClearBreak,  SerClose,       SerEscape,   SerFlush,        SerGetError,
    SerGetEventMask, SerGetState,    SerOpen,        SerRead,     SerSetBreak,     SerSetEventMask,
    SerSetState,     SerTransmitChar, SerUngetChar,  SerWrite,    SerEnableNotification,
    SerAttachHandle, SerSetupQueues,
    SerWaitEvent,    SerModemLines,  SerWriteOut,    SerWaitWritable, SerWakeWriter,
    SerOutHeld,
};

}  // namespace

const DeviceLayerTable& SerialDeviceLayer() { return kSerialTable; }

void InstallSerialLayer() { InstallDeviceLayer(kSerialTable); }

// Reads key "Com<n>" from section Ports. It falls back to /dev/ttyS<n-1>, so COM1 defaults to
// /dev/ttyS0.
std::string ComDevicePath(int n) {
    return GetPrivateProfileString("Ports", "Com" + std::to_string(n), "/dev/ttyS" + std::to_string(n - 1),
                                   kSettingsFile);
}

// Case-insensitive: "com3" becomes ComDevicePath(3). "COM" alone, "COM3a", or a number too large
// for int are returned unchanged.
std::string ResolveSerialName(const std::string& name) {
    const std::string& s = name;
    if (s.size() > 3 && (s[0] == 'C' || s[0] == 'c') && (s[1] == 'O' || s[1] == 'o') && (s[2] == 'M' || s[2] == 'm')) {
        bool digits = true;
        for (size_t i = 3; i < s.size(); ++i) digits &= std::isdigit(static_cast<unsigned char>(s[i])) != 0;
        int n = 0;
        // A number beyond int is no port of ours: the name is opened as it is, and fails as such.
        const auto [end, ec] = std::from_chars(s.data() + 3, s.data() + s.size(), n);
        if (digits && ec == std::errc() && end == s.data() + s.size()) return ComDevicePath(n);
    }
    return s;
}

// Checks only that the paths for COM1 to COM16 exist, not that they open.
std::vector<int> ExistingComPorts() {
    std::vector<int> ports;
    for (int n = 1; n <= 16; ++n)
        if (::access(ComDevicePath(n).c_str(), F_OK) == 0) ports.push_back(n);
    return ports;
}

}  // namespace pellix
