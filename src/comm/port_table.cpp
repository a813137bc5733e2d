// The port table: handles, opening a port on its device layer and
// dispatcher, closing it, and what a handle carries besides its line
// (dispatcher kind, device, user data).
#include "comm/dispatcher.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <cerrno>

#include "comm/error_codes.h"
#include "comm/port_record.h"
#include "platform/clock.h"
#include "platform/string_table.h"

namespace pellix {

using namespace detail;

namespace {

// A close waits for queued output while it moves: at most this long in all,
// and never longer than the stall time without a byte leaving.
constexpr int kCloseDrainLimitMs = 10000;
constexpr int kCloseStallMs = 250;
constexpr int kCloseDrainPollMs = 5;

struct Slot {
    PortPtr Rec;
    int16_t InUse = 0;   // 0 free, -1 reserved while opening, 1 in use
};

std::mutex g_tableMutex;
std::array<Slot, kMaxPorts + 1> g_table;

int ReserveSlot(const PortPtr& rec) {
    std::lock_guard<std::mutex> lk(g_tableMutex);
    for (int h = 1; h <= kMaxPorts; ++h) {
        if (g_table[h].InUse == 0) {
            g_table[h].InUse = -1;
            g_table[h].Rec = rec;
            return h;
        }
    }
    return ecNoHandles;
}

void ReleaseSlot(PortHandle h, const PortRecord* rec) {
    std::lock_guard<std::mutex> lk(g_tableMutex);
    if (g_table[h].Rec.get() == rec) {
        g_table[h].Rec.reset();
        g_table[h].InUse = 0;
    }
}

}  // namespace

void detail::CloseDevice(PortRecord& p) {
    if (!p.DeviceOpen) return;
    p.DeviceOpen = false;
    if (p.Adopted) p.Ops.AttachHandle(p.Device, false);
    else p.Ops.Close(p.Device);
}


namespace {

int OpenCommon(const char* name, const void* params, int adoptDevice, uint16_t kind, uint32_t baud,
               int parity, int dataBits, int stopBits, uint16_t inSize, uint16_t outSize) {
    PortPtr p;
    try {
        p = std::make_shared<PortRecord>();
        p->Buf.resize(kDispatchBufferSize);
        p->Out.Reset(outSize);
    } catch (const std::bad_alloc&) {
        return ecOutOfMemory;
    }
    int h = ReserveSlot(p);
    if (h < 0) return h;
    auto fail = [&](int code) {
        if (p->Socket) StopSocketDispatcher(*p);
        CloseDevice(*p);
        ReleaseSlot(static_cast<PortHandle>(h), p.get());
        return code;
    };
    Lk lk(p->Lock);
    p->Ops = ActiveDeviceLayer();
    p->Handle = static_cast<PortHandle>(h);
    p->InSize = inSize;
    p->OutSize = outSize;
    if (kind == dkSocket && !CreateSocketTarget(*p)) return fail(ecInternal);
    if (adoptDevice >= 0) {
        p->Device = adoptDevice;
        p->Adopted = true;
        int r = p->Ops.AttachHandle(adoptDevice, true);
        if (r < 0) return fail(r);
    } else {
        errno = 0;
        int dev = p->Ops.Open(name, params, inSize, outSize);
        if (dev < 0) return fail(dev == ecOutOfMemory ? ecOutOfMemory : (dev == -1 && errno ? ErrnoToErrorCode(errno) : dev));
        p->Device = dev;
    }
    p->DeviceOpen = true;
    errno = 0;
    if (!p->Ops.SetupQueues(p->Device, inSize, outSize))
        return fail(errno ? ErrnoToErrorCode(errno) : ecBadArgument);
    p->T = TriggerSaveArea{};
    p->Ops.GetState(p->Device, p->Line);
    p->ModemStatusByte = 0;
    p->ModemStatusByte = static_cast<uint8_t>(MergeModemLines(*p) & 0xF0);
    if (adoptDevice < 0) {
        int r = SetLineLocked(*p, baud, parity, dataBits, stopBits);
        if (r < 0) return fail(r);
    }
    RefreshLineStatus(*p);
    p->OpenTime = NowMilliseconds();
    lk.unlock();
    {
        std::lock_guard<std::mutex> tl(g_tableMutex);
        g_table[h].InUse = 1;
    }
    int r = kind == dkSocket ? StartSocketDispatcher(p) : StartThreadedDispatcher(p);
    if (r < 0) return fail(r);
    return h;
}


}  // namespace

namespace detail {

PortRecord::~PortRecord() {
    // Only reached with a device still open when a thread outlived its stop
    // time and we left the close to whoever let go of the record last.
    CloseDevice(*this);
    if (EventThread.joinable()) EventThread.detach();
    if (DispatchThr.joinable()) DispatchThr.detach();
    if (OutputThr.joinable()) OutputThr.detach();
}

PortPtr FindPort(PortHandle h) {
    if (h < 1 || h > kMaxPorts) return nullptr;
    std::lock_guard<std::mutex> lk(g_tableMutex);
    const Slot& s = g_table[h];
    return s.InUse != 0 ? s.Rec : nullptr;
}

PortPtr FindPortByDevice(int device) {
    std::lock_guard<std::mutex> lk(g_tableMutex);
    for (int h = 1; h <= kMaxPorts; ++h)
        if (g_table[h].Rec && g_table[h].Rec->Device == device && g_table[h].Rec->DeviceOpen) return g_table[h].Rec;
    return nullptr;
}

// What was written before the close still goes out (a transfer's last answer),
// first from the ring, then from the device, for as long as it moves; a line
// that stalls or is gone lets the close go on. true when all of it left.
bool DrainBeforeClose(PortRecord& p) {
    using Clock = std::chrono::steady_clock;
    if (p.Ops.OutHeld(p.Device) < 0) return false;
    const auto limit = Clock::now() + std::chrono::milliseconds(kCloseDrainLimitMs);
    auto moved = Clock::now();
    int64_t last = -1;
    for (int stage = 0; stage < 2;) {
        int64_t held;
        if (stage == 0) {
            Lk lk(p.Lock);
            held = static_cast<int64_t>(p.Out.Used());
        } else {
            held = p.Ops.OutHeld(p.Device);
        }
        if (held <= 0) {
            if (held < 0) return false;
            ++stage;
            last = -1;
            continue;
        }
        const auto now = Clock::now();
        if (held != last) moved = now;
        last = held;
        if (now - moved >= std::chrono::milliseconds(kCloseStallMs) || now >= limit) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(kCloseDrainPollMs));
    }
    return true;
}

void ShutdownPort(const PortPtr& p, bool fromDispatchThread) {
    uint16_t kind;
    {
        Lk lk(p->Lock);
        p->Closing = true;
        kind = p->Kind;
    }
    bool writing;
    {
        Lk lk(p->Lock);
        writing = kind == dkThreaded && p->DeviceOpen && p->OutputThreadRunning;
    }
    // What could not leave is discarded, so the close itself never waits. Output
    // that did leave is not flushed after it: on a pty that would take it back
    // from the other side before it has read it.
    const bool drained = writing && DrainBeforeClose(*p);
    if (p->DeviceOpen && !drained) p->Ops.Flush(p->Device, kFlushOutput);
    if (kind == dkThreaded) StopThreadedDispatcher(p, fromDispatchThread);
    else if (kind == dkSocket || p->Socket) StopSocketDispatcher(*p);
    {
        Lk lk(p->Lock);
        // The device goes only after every thread that uses it has ended;
        // a straggler leaves it to the record's destructor.
        if (!p->ThreadsDetached) CloseDevice(*p);
    }
    ReleaseSlot(p->Handle, p.get());
    Lk lk(p->Lock);
    p->Freed = true;
    p->FreedCv.notify_all();
}

}  // namespace detail

// ---------------------------------------------------------------- lifecycle

int OpenPort(const std::string& name, uint16_t kind, uint32_t baud, int parity, int dataBits, int stopBits,
             uint16_t inSize, uint16_t outSize) {
    (void)kind;  // serial-type ports always run the threaded dispatcher
    return OpenCommon(name.c_str(), nullptr, -1, dkThreaded, baud, parity, dataBits, stopBits, inSize, outSize);
}

int OpenPortKeep(int device, uint16_t kind, uint32_t baud, int parity, int dataBits, int stopBits,
                 uint16_t inSize, uint16_t outSize) {
    (void)kind;
    if (device < 0) return ecBadArgument;
    return OpenCommon("", nullptr, device, dkThreaded, baud, parity, dataBits, stopBits, inSize, outSize);
}

int OpenSocketPort(const void* connection, uint16_t inSize, uint16_t outSize) {
    return OpenCommon("", connection, -1, dkSocket, 0, kKeepParity, kKeepDataBits, kKeepStopBits, inSize, outSize);
}

int ClosePort(PortHandle h) {
    PortPtr p = FindPort(h);
    if (!p) return ecBadHandle;
    {
        Lk lk(p->Lock);
        if (p->Closing) return 0;
        if (p->InDispatch) {
            // The dispatcher frees the port when the delivery unwinds.
            p->ClosePending = true;
            const std::thread::id deliverer = p->DeliveringThread;
            if (deliverer == std::this_thread::get_id() || MessageLoop::IsAnsweringSendFrom(deliverer))
                return 0;  // called by a receiver of that delivery
            // Another thread is delivering: wait until it has freed the port,
            // so the caller may tear down what the port's receivers use. The
            // delivery ends after at most one receiver (a window gives up
            // after its send limit).
            p->FreedCv.wait_for(lk, std::chrono::milliseconds(kWindowSendTimeoutMs * 5), [&] { return p->Freed; });
            return 0;
        }
        p->Closing = true;
    }
    ShutdownPort(p, false);
    return 0;
}

uint16_t GetDispatcherKind(PortHandle h) {
    LockedPort port(h);
    if (!port) return 0;
    PortRecord& p = *port;
    return p.Kind;
}

int GetDeviceHandle(PortHandle h) {
    LockedPort port(h);
    if (!port) return ecBadHandle;
    PortRecord& p = *port;
    return p.Device;
}

int SetUserData(PortHandle h, void* pointer, int index) {
    LockedPort port(h);
    if (!port) return ecBadHandle;
    PortRecord& p = *port;
    if (index < 1 || index > 10) return ecBadArgument;
    p.UserData[index] = pointer;
    return 0;
}

void* GetUserData(PortHandle h, int index) {
    LockedPort port(h);
    if (!port) return nullptr;
    PortRecord& p = *port;
    if (index < 1 || index > 10) return nullptr;
    return p.UserData[index];
}
std::string ErrorMsg(int code) {
    const uint32_t a = static_cast<uint32_t>(code < 0 ? -code : code) & 0xFFFF;
    const uint32_t id = (a >= 100 && a < 200) ? 11800 + a : (11000u + (a / 1000) * 100 + a % 1000) & 0xFFFF;
    return LoadString(static_cast<int>(id));
}

}  // namespace pellix
