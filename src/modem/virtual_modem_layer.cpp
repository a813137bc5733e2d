// The modem:virtual device layer: an in-memory line between the dispatcher
// and a virtual modem host.
#include "modem/virtual_modem_layer.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <deque>
#include <map>
#include <memory>
#include <mutex>

#include "comm/dispatcher.h"
#include "comm/error_codes.h"
#include "comm/line_mode.h"

namespace pellix {

namespace {

// Once the DTE queue holds this many bytes, DteFull returns true and the host stops polling the
// call for input.
constexpr size_t kMaxPendingInput = 65536;   // beyond it the host stops reading the call
// How soon WaitEvent looks again at input the dispatcher has seen but not read.
constexpr int kRecheckMs = 50;

struct VmDev {
    int Fd = -1;   // eventfd: the device handle, and the WaitEvent wake-up
    std::mutex Mu;
    std::deque<uint8_t> In;
    uint32_t Mask = 0;
    // Queue length when evRxChar was last reported, so the same waiting bytes are not reported
    // twice.
    size_t LastReported = 0;
    // -1 until WaitEvent first samples the lines, so no change is reported on the first call.
    int LastLines = -1;
    LineSettings Image;
    std::unique_ptr<VirtualModemHost> Host;

    void Signal() const {
        uint64_t one = 1;
        ssize_t w = ::write(Fd, &one, sizeof one);
        (void)w;
    }
};
using DevPtr = std::shared_ptr<VmDev>;

// Never destroyed: a close on a dispatch thread may still run at exit.
std::mutex& g_mu = *new std::mutex;
std::map<int, DevPtr>& g_devs = *new std::map<int, DevPtr>;

// The shared_ptr keeps the device alive for the caller even if VmClose removes it from the map
// meanwhile.
DevPtr Find(int device) {
    std::lock_guard<std::mutex> lk(g_mu);
    auto it = g_devs.find(device);
    return it == g_devs.end() ? nullptr : it->second;
}

int Lines(VmDev& d) {
    // CTS and DSR always read as on; DCD and RI follow the host.
    int l = msCts | msDsr;
    if (d.Host->Dcd()) l |= msDcd;
    if (d.Host->Ring()) l |= msRing;
    return l;
}

int VmOk(int) { return 0; }
int VmEscape(int device, int function) {
    DevPtr d = Find(device);
    if (!d) return -1;
    // Only the DTR functions reach the modem; any other escape succeeds and does nothing.
    if (function == escClrDtr) d->Host->SetDtr(false);
    else if (function == escSetDtr) d->Host->SetDtr(true);
    return 0;
}
int VmGetEventMask(int, int) { return 0; }
void VmEnableNotification(int, int) {}
int VmAttachHandle(int, bool) { return 0; }
bool VmSetupQueues(int device, uint16_t, uint16_t) { return Find(device) != nullptr; }
int VmUngetChar(int, uint8_t) { return ecNotSupported; }
int VmBuildDcb(const char* text, LineSettings& image) { return ParseLineMode(text, image); }

int VmOpen(const char* name, const void*, uint16_t, uint16_t) {
    VirtualModemOptions o;
    if (!name || !ParseVirtualModemName(name, o)) return ecFileNotFound;
    auto d = std::make_shared<VmDev>();
    d->Fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (d->Fd < 0) return ecTooManyFiles;
    VmDev* raw = d.get();
    // The callbacks hold a raw pointer: the VmDev owns the host, and VmClose stops the host's
    // thread before the VmDev can go.
    d->Host = std::make_unique<VirtualModemHost>(
        o,
        [raw](const uint8_t* b, size_t n) {
            std::lock_guard<std::mutex> lk(raw->Mu);
            raw->In.insert(raw->In.end(), b, b + n);
            raw->Signal();
        },
        [raw](bool, bool) { raw->Signal(); });
    d->Host->SetDteFull([raw] {
        std::lock_guard<std::mutex> lk(raw->Mu);
        return raw->In.size() >= kMaxPendingInput;
    });
    const int r = d->Host->Start();
    if (r < 0) {
        d->Host.reset();
        ::close(d->Fd);
        return r;
    }
    std::lock_guard<std::mutex> lk(g_mu);
    // The eventfd's descriptor number doubles as the device handle and the map key.
    g_devs[d->Fd] = d;
    return d->Fd;
}

int VmClose(int device) {
    DevPtr d;
    {
        std::lock_guard<std::mutex> lk(g_mu);
        auto it = g_devs.find(device);
        if (it == g_devs.end()) return -1;
        d = it->second;
        // Removing the entry first makes every later Find fail; the host is stopped outside g_mu
        // because Stop joins a thread.
        g_devs.erase(it);
    }
    d->Host->Stop();
    d->Host.reset();
    ::close(d->Fd);
    return 0;
}

int VmFlush(int device, int queue) {
    DevPtr d = Find(device);
    if (!d) return -1;
    if (queue == kFlushInput) {
        std::lock_guard<std::mutex> lk(d->Mu);
        d->In.clear();
        d->LastReported = 0;
        // The host may have stopped reading the call while the queue was full, so it is told to
        // look again.
        d->Host->Wake();
    } else {
        OutputRingFlush(device);
    }
    return 0;
}

int VmGetError(int device, DeviceStatus& status) {
    DevPtr d = Find(device);
    if (!d) return -1;
    std::lock_guard<std::mutex> lk(d->Mu);
    status = DeviceStatus{};
    status.InQue = static_cast<uint32_t>(d->In.size());
    status.OutQue = static_cast<uint32_t>(OutputRingUsed(device));
    return 0;
}

int VmGetState(int device, LineSettings& image) {
    DevPtr d = Find(device);
    if (!d) return -1;
    std::lock_guard<std::mutex> lk(d->Mu);
    image = d->Image;
    return 0;
}

int VmSetState(int device, const LineSettings& image) {
    DevPtr d = Find(device);
    if (!d) return -1;
    {
        std::lock_guard<std::mutex> lk(d->Mu);
        d->Image = image;
    }
    // Only the speed reaches the modem; the other settings are just kept for VmGetState.
    d->Host->SetDteSpeed(image.BaudRate);
    return 0;
}

int VmRead(int device, uint8_t* buffer, int count) {
    DevPtr d = Find(device);
    if (!d) return -1;
    std::lock_guard<std::mutex> lk(d->Mu);
    const bool wasFull = d->In.size() >= kMaxPendingInput;
    int n = 0;
    while (n < count && !d->In.empty()) {
        buffer[n++] = d->In.front();
        d->In.pop_front();
    }
    d->LastReported = d->In.size();
    // The host is woken only on crossing back below the limit. For example, 65536 queued and 100
    // read leaves 65436 and wakes it.
    if (wasFull && d->In.size() < kMaxPendingInput) d->Host->Wake();
    return n;
}

int VmSetEventMask(int device, uint32_t mask) {
    DevPtr d = Find(device);
    if (!d) return -1;
    {
        std::lock_guard<std::mutex> lk(d->Mu);
        d->Mask = mask;
    }
    // Clearing the mask wakes a thread blocked in VmWaitEvent, which then returns with no events.
    if (mask == 0) d->Signal();
    return 0;
}

int VmWrite(int device, const uint8_t* bytes, int count) { return OutputRingWrite(device, bytes, count); }
int VmTransmitChar(int device, uint8_t c) { return OutputRingWrite(device, &c, 1) == 1 ? 0 : -1; }

int VmWaitEvent(int device, uint32_t& word) {
    word = 0;
    DevPtr d = Find(device);
    if (!d) return -1;
    for (;;) {
        int timeout = -1;
        const int lines = Lines(*d);   // before Mu: the host takes its lock, then Mu
        {
            std::lock_guard<std::mutex> lk(d->Mu);
            if (d->Mask == 0) return 0;
            // A DCD change reports evRlsd either way; RI rising reports evRing and falling reports
            // evRingTe.
            if (d->LastLines >= 0 && lines != d->LastLines) {
                const int changed = lines ^ d->LastLines;
                if (changed & msDcd) word |= evRlsd;
                if (changed & msRing) word |= (lines & msRing) ? evRing : evRingTe;
            }
            d->LastLines = lines;
            // Input the dispatcher left waiting is looked at again shortly,
            // not reported over and over.
            if (!d->In.empty() && d->In.size() != d->LastReported) {
                d->LastReported = d->In.size();
                word |= evRxChar;
            } else if (!d->In.empty()) {
                timeout = kRecheckMs;
            }
            // evRingTe passes whatever the mask says; other unmasked bits are cleared so they do
            // not carry into the next pass.
            word &= d->Mask | evRingTe;
            if (word) return 0;
        }
        pollfd p{d->Fd, POLLIN, 0};
        // With no timers the wait is unbounded; the host's callbacks and VmSetEventMask signal Fd
        // to end it.
        if (::poll(&p, 1, timeout) > 0) {
            uint64_t v;
            ssize_t r = ::read(d->Fd, &v, sizeof v);
            (void)r;
        }
    }
}

int VmModemLines(int device) {
    DevPtr d = Find(device);
    if (!d) return 0;
    return Lines(*d);
}

int VmWriteOut(int device, const uint8_t* bytes, int count) {
    DevPtr d = Find(device);
    if (!d) return -1;
    return static_cast<int>(d->Host->FromDte(bytes, static_cast<size_t>(count)));
}

int VmWaitWritable(int device, int timeoutMs) {
    DevPtr d = Find(device);
    if (!d) return -1;
    return d->Host->WaitRoom(timeoutMs) ? 1 : 0;
}

void VmWakeWriter(int) {}
int VmOutHeld(int device) { return Find(device) ? 0 : -1; }

constexpr DeviceLayerTable kVmTable = {
    .BuildDcb = VmBuildDcb, .ClearBreak = VmOk, .Close = VmClose, .Escape = VmEscape, .Flush = VmFlush,
    .GetError = VmGetError, .GetEventMask = VmGetEventMask, .GetState = VmGetState, .Open = VmOpen,
    .Read = VmRead, .SetBreak = VmOk, .SetEventMask = VmSetEventMask, .SetState = VmSetState,
    .TransmitChar = VmTransmitChar, .UngetChar = VmUngetChar, .Write = VmWrite,
    .EnableNotification = VmEnableNotification, .AttachHandle = VmAttachHandle, .SetupQueues = VmSetupQueues,
    .WaitEvent = VmWaitEvent, .ModemLines = VmModemLines, .WriteOut = VmWriteOut,
    .WaitWritable = VmWaitWritable, .WakeWriter = VmWakeWriter, .OutHeld = VmOutHeld,
};

}  // namespace

const DeviceLayerTable& VirtualModemLayer() { return kVmTable; }

bool ParseVirtualModemName(const std::string& name, VirtualModemOptions& options) {
    const std::string base = kVirtualModemName;
    // The name must begin with kVirtualModemName; each option that follows must start with a
    // comma.
    if (name.compare(0, base.size(), base) != 0) return false;
    options = VirtualModemOptions{};
    std::string rest = name.substr(base.size());
    while (!rest.empty()) {
        if (rest[0] != ',') return false;
        rest.erase(0, 1);
        const size_t comma = rest.find(',');
        const std::string item = rest.substr(0, comma);
        // The comma is kept on the remainder so the next pass checks it; an empty item, as from
        // ",," or a trailing comma, fails.
        rest = comma == std::string::npos ? "" : rest.substr(comma);
        if (item == "raw") {
            options.Telnet = false;
        } else if (item.rfind("listen=", 0) == 0) {
            const std::string v = item.substr(7);
            // The last colon splits off the port, so "listen=::1:2323" gives address "::1" and
            // port "2323".
            const size_t colon = v.rfind(':');
            options.ListenPort = colon == std::string::npos ? v : v.substr(colon + 1);
            options.ListenAddress = colon == std::string::npos ? "" : v.substr(0, colon);
            // The port must be digits only; "0" passes and lets the kernel choose.
            if (options.ListenPort.empty() || options.ListenPort.find_first_not_of("0123456789") != std::string::npos)
                return false;
        } else {
            return false;
        }
    }
    return true;
}

int VirtualModemListeningPort(int device) {
    DevPtr d = Find(device);
    return d && d->Host ? d->Host->ListeningPort() : 0;
}

}  // namespace pellix
