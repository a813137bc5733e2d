/*
 * Simulates serial devices for tests: each device is a shared Impl registered by name through
 * SimDeviceNamed, and SimOpen also registers it under a fresh handle so the table slots can find
 * it. Each slot looks the device up by handle and then works under the device's own mutex. The
 * test-side SimDevice methods change the same Impl and raise events on its condition variable,
 * which wakes SimWaitEvent and SimWaitWritable. SimWrite hands bytes to OutputRingWrite, while
 * SimWriteOut and SimWaitWritable are the raw slots that record what the device took.
 */
#include "comm/sim_layer.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>

#include "comm/dispatcher.h"
#include "comm/error_codes.h"
#include "comm/line_mode.h"

namespace pellix {

// One condition variable serves both the event waiter and the writer; every notify wakes both, and
// each rechecks its own predicate.
struct SimDevice::Impl {
    mutable std::mutex m;
    std::condition_variable cv;
    int Handle = -1;
    bool Open = false;
    std::deque<uint8_t> Input;
    std::string Output;
    std::vector<int> WriteSizes;
    // 0 means no limit on one raw write.
    int WriteChunk = 0;
    bool WriteBlocked = false;
    // One-shot flag: SimWaitWritable consumes it and returns -1.
    bool WriterWoken = false;
    uint8_t Lines = msCts | msDsr | msDcd;
    // Accumulated ce* flags, cleared by SimGetError.
    uint16_t Errors = 0;
    uint32_t Mask = 0;
    // Raised events collect here whatever the mask; SimWaitEvent hands out only the masked bits.
    uint32_t Pending = 0;
    // Wakes SimWaitEvent with an empty event word; set by close and by a zero mask.
    bool Interrupted = false;
    LineSettings Image;
    bool Dtr = true, Rts = true, BreakOn = false;
    int Breaks = 0, OutPurges = 0, InPurges = 0;
    int WriterWaits = 0;

    void Raise(uint32_t ev) {
        Pending |= ev;
        cv.notify_all();
    }
    // With CTS flow on and msCts clear in Lines, the device takes no output even when not blocked.
    bool Writable() const {
        if (WriteBlocked) return false;
        if ((Image.Flags & lfOutxCtsFlow) && !(Lines & msCts)) return false;
        if ((Image.Flags & lfOutxDsrFlow) && !(Lines & msDsr)) return false;
        return true;
    }
};

namespace {

// Handles count up from here and are never reused, because ResetSimDevices does not reset
// g_nextHandle.
constexpr int kFirstHandle = 0x40000000;

std::mutex g_mutex;
std::map<std::string, std::shared_ptr<SimDevice::Impl>> g_byName;
std::map<int, std::shared_ptr<SimDevice::Impl>> g_byHandle;
int g_nextHandle = kFirstHandle;

// Returns a shared_ptr so the Impl outlives a concurrent close or reset while the caller uses it.
std::shared_ptr<SimDevice::Impl> Dev(int device) {
    std::lock_guard<std::mutex> lk(g_mutex);
    auto it = g_byHandle.find(device);
    return it == g_byHandle.end() ? nullptr : it->second;
}

// Dev releases g_mutex before the device lock is taken; code holding both takes g_mutex first, as
// SimOpen does.
#define SIM(device, fail)      \
    auto d = Dev(device);      \
    if (!d) return fail;       \
    std::unique_lock<std::mutex> lk(d->m)

int SimBuildDcb(const char* text, LineSettings& image) { return ParseLineMode(text, image); }

int SimClearBreak(int device) {
    SIM(device, ecNotOpen);
    d->BreakOn = false;
    return 0;
}

// The handle leaves the map before the device is marked closed, so later lookups fail at once, and
// any waiting SimWaitEvent or SimWaitWritable then returns -1.
int SimClose(int device) {
    std::shared_ptr<SimDevice::Impl> d;
    {
        std::lock_guard<std::mutex> g(g_mutex);
        auto it = g_byHandle.find(device);
        if (it == g_byHandle.end()) return -1;
        d = it->second;
        g_byHandle.erase(it);
    }
    std::lock_guard<std::mutex> lk(d->m);
    d->Open = false;
    d->Handle = -1;
    d->Interrupted = true;
    d->cv.notify_all();
    return 0;
}

int SimEscape(int device, int function) {
    SIM(device, 0);
    switch (function) {
    case escSetDtr: d->Dtr = true; break;
    case escClrDtr: d->Dtr = false; break;
    case escSetRts: d->Rts = true; break;
    case escClrRts: d->Rts = false; break;
    default: break;
    }
    return 0;
}

int SimFlush(int device, int queue) {
    if (queue == kFlushOutput) {
        // Outside the device lock: the output thread may be inside WaitWritable.
        int r = OutputRingFlush(device);
        SIM(device, ecNotOpen);
        ++d->OutPurges;
        // Once the device lookup has succeeded, a ring reporting not-open does not fail the purge.
        return r == ecNotOpen ? 0 : r;
    }
    SIM(device, ecNotOpen);
    d->Input.clear();
    ++d->InPurges;
    return 0;
}

// Returns the error flags and clears them, so a second call returns 0 unless LineError ran in
// between.
int SimGetError(int device, DeviceStatus& status) {
    const int out = OutputRingUsed(device);
    SIM(device, 0);
    status.Flags = d->Errors;
    status.InQue = static_cast<uint32_t>(d->Input.size());
    status.OutQue = static_cast<uint32_t>(out);
    const int flags = d->Errors;
    d->Errors = 0;
    return flags;
}

int SimGetEventMask(int, int) { return 0; }

int SimGetState(int device, LineSettings& image) {
    SIM(device, -1);
    image = d->Image;
    return 0;
}

// Opened without a name (as a socket port is), params is the name.
int SimOpen(const char* name, const void* params, uint16_t, uint16_t) {
    std::lock_guard<std::mutex> g(g_mutex);
    // A non-empty name wins; otherwise params is read as a C string, and with neither the key is
    // empty.
    std::string key = name && *name ? name : (params ? static_cast<const char*>(params) : "");
    auto it = g_byName.find(key);
    if (it == g_byName.end()) return ecFileNotFound;
    auto d = it->second;
    std::lock_guard<std::mutex> lk(d->m);
    // A name can be open only once at a time.
    if (d->Open) return ecAccessDenied;
    d->Open = true;
    // Every open gets a new handle, so a handle from an earlier open stays invalid.
    d->Handle = g_nextHandle++;
    d->Pending = 0;
    d->Mask = 0;
    d->Interrupted = false;
    d->WriterWoken = false;
    g_byHandle[d->Handle] = d;
    return d->Handle;
}

// Never blocks: with no input it returns 0.
int SimRead(int device, uint8_t* buffer, int count) {
    SIM(device, -1);
    const int n = static_cast<int>(std::min<size_t>(static_cast<size_t>(count), d->Input.size()));
    std::copy_n(d->Input.begin(), n, buffer);
    d->Input.erase(d->Input.begin(), d->Input.begin() + n);
    return n;
}

int SimSetBreak(int device) {
    SIM(device, ecNotOpen);
    d->BreakOn = true;
    ++d->Breaks;
    return 0;
}

int SimSetEventMask(int device, uint32_t mask) {
    SIM(device, ecNotOpen);
    d->Mask = mask;
    // A zero mask also releases a waiting SimWaitEvent with word 0.
    if (mask == 0) {
        d->Interrupted = true;
        d->cv.notify_all();
    }
    return 0;
}

int SimSetState(int device, const LineSettings& image) {
    SIM(device, -1);
    // StopBits 1 is accepted only with ByteSize 5; for example ByteSize 8 with StopBits 1 returns
    // -1.
    if (image.BaudRate == 0 || image.ByteSize < 5 || image.ByteSize > 8 || image.Parity > 4 || image.StopBits > 2 ||
        (image.StopBits == 1 && image.ByteSize != 5))
        return -1;
    d->Image = image;
    d->cv.notify_all();   // flow control may have released the output
    return 0;
}

// Bypasses the output ring and WriteSizes and appends straight to Output.
int SimTransmitChar(int device, uint8_t c) {
    SIM(device, -1);
    d->Output += static_cast<char>(c);
    return 0;
}

int SimUngetChar(int, uint8_t) { return ecNotSupported; }

int SimWrite(int device, const uint8_t* bytes, int count) { return OutputRingWrite(device, bytes, count); }

void SimEnableNotification(int, int) {}

// Attach finds the device by the handle it still holds and registers it again; detach goes through
// SimClose.
int SimAttachHandle(int device, bool attach) {
    if (attach) {
        std::lock_guard<std::mutex> g(g_mutex);
        for (auto& [name, d] : g_byName) {
            std::lock_guard<std::mutex> lk(d->m);
            if (d->Handle == device) {
                d->Open = true;
                d->Interrupted = false;
                g_byHandle[device] = d;
                return 0;
            }
        }
        return ecNotOpen;
    }
    return SimClose(device) == 0 ? 0 : ecNotOpen;
}

bool SimSetupQueues(int device, uint16_t, uint16_t) { return Dev(device) != nullptr; }

// Closed wins over interrupted, and interrupted wins over events; only the reported bits leave
// Pending. With Pending evRxChar|evCts and Mask evCts, word is evCts and evRxChar stays pending.
int SimWaitEvent(int device, uint32_t& word) {
    SIM(device, -1);
    d->cv.wait(lk, [&] { return (d->Pending & d->Mask) != 0 || d->Interrupted || !d->Open; });
    if (!d->Open) return -1;
    if (d->Interrupted) {
        d->Interrupted = false;
        word = 0;
        return 0;
    }
    word = d->Pending & d->Mask;
    d->Pending &= ~word;
    return 0;
}

int SimModemLines(int device) {
    SIM(device, 0);
    return d->Lines;
}

// Takes nothing (returns 0) while not writable; with WriteChunk 3 and count 10 it takes 3 bytes
// and records 3 in WriteSizes.
int SimWriteOut(int device, const uint8_t* bytes, int count) {
    SIM(device, -1);
    if (!d->Writable()) return 0;
    const int n = d->WriteChunk > 0 ? std::min(count, d->WriteChunk) : count;
    d->Output.append(reinterpret_cast<const char*>(bytes), n);
    d->WriteSizes.push_back(n);
    return n;
}

// Returns -1 when woken or closed, 1 when the device became writable within the timeout, and 0 on
// timeout.
int SimWaitWritable(int device, int timeoutMs) {
    SIM(device, -1);
    ++d->WriterWaits;
    const bool ok = d->cv.wait_for(lk, std::chrono::milliseconds(timeoutMs),
                                   [&] { return d->WriterWoken || d->Writable() || !d->Open; });
    if (d->WriterWoken || !d->Open) {
        d->WriterWoken = false;
        return -1;
    }
    return ok ? 1 : 0;
}

// Makes the current or the next SimWaitWritable return -1.
void SimWakeWriter(int device) {
    auto d = Dev(device);
    if (!d) return;
    std::lock_guard<std::mutex> lk(d->m);
    d->WriterWoken = true;
    d->cv.notify_all();
}

int SimOutHeld(int device) { return Dev(device) ? 0 : -1; }

// Positional initialisation: the order must match the slot order of DeviceLayerTable.
const DeviceLayerTable kSimTable = {
    SimBuildDcb,  SimClearBreak, SimClose,      SimEscape,      SimFlush,    SimGetError,
    SimGetEventMask, SimGetState, SimOpen,      SimRead,        SimSetBreak, SimSetEventMask,
    SimSetState,  SimTransmitChar, SimUngetChar, SimWrite,      SimEnableNotification,
    SimAttachHandle, SimSetupQueues,
    SimWaitEvent, SimModemLines, SimWriteOut,   SimWaitWritable, SimWakeWriter,
    SimOutHeld,
};

}  // namespace

// Empty input raises no event.
void SimDevice::Feed(const std::string& bytes) {
    std::lock_guard<std::mutex> lk(impl_->m);
    impl_->Input.insert(impl_->Input.end(), bytes.begin(), bytes.end());
    if (!bytes.empty()) impl_->Raise(evRxChar);
}

size_t SimDevice::PendingInput() const {
    std::lock_guard<std::mutex> lk(impl_->m);
    return impl_->Input.size();
}

std::string SimDevice::Output() const {
    std::lock_guard<std::mutex> lk(impl_->m);
    return impl_->Output;
}

// Swapping leaves Output empty, so Output() then shows only what is sent afterwards.
std::string SimDevice::TakeOutput() {
    std::lock_guard<std::mutex> lk(impl_->m);
    std::string s;
    s.swap(impl_->Output);
    return s;
}

std::vector<int> SimDevice::WriteSizes() const {
    std::lock_guard<std::mutex> lk(impl_->m);
    return impl_->WriteSizes;
}

void SimDevice::SetWriteChunk(int bytes) {
    std::lock_guard<std::mutex> lk(impl_->m);
    impl_->WriteChunk = bytes;
}

void SimDevice::SetWriteBlocked(bool blocked) {
    std::lock_guard<std::mutex> lk(impl_->m);
    impl_->WriteBlocked = blocked;
    impl_->cv.notify_all();
}

// Bits outside 0xF0 are dropped. CTS, DSR and DCD raise their events on any change, RING on each
// edge. For example, going from CTS|DSR|DCD to DSR|DCD raises evCts only.
void SimDevice::SetLines(uint8_t lines) {
    std::lock_guard<std::mutex> lk(impl_->m);
    lines &= 0xF0;
    const uint8_t old = impl_->Lines;
    impl_->Lines = lines;
    uint32_t ev = 0;
    if ((old ^ lines) & msCts) ev |= evCts;
    if ((old ^ lines) & msDsr) ev |= evDsr;
    if ((old ^ lines) & msDcd) ev |= evRlsd;
    if (!(old & msRing) && (lines & msRing)) ev |= evRing;
    if ((old & msRing) && !(lines & msRing)) ev |= evRingTe;
    if (ev) impl_->Raise(ev);
}

uint8_t SimDevice::Lines() const {
    std::lock_guard<std::mutex> lk(impl_->m);
    return impl_->Lines;
}

// ceBreak raises evBreak, any other flag raises evErr, and a mix raises both.
void SimDevice::LineError(uint16_t flags) {
    std::lock_guard<std::mutex> lk(impl_->m);
    impl_->Errors |= flags;
    impl_->Raise((flags & ceBreak ? evBreak : 0) | (flags & ~ceBreak ? evErr : 0));
}

bool SimDevice::IsOpen() const {
    std::lock_guard<std::mutex> lk(impl_->m);
    return impl_->Open;
}

LineSettings SimDevice::State() const {
    std::lock_guard<std::mutex> lk(impl_->m);
    return impl_->Image;
}

bool SimDevice::Dtr() const {
    std::lock_guard<std::mutex> lk(impl_->m);
    return impl_->Dtr;
}

bool SimDevice::Rts() const {
    std::lock_guard<std::mutex> lk(impl_->m);
    return impl_->Rts;
}

bool SimDevice::BreakOn() const {
    std::lock_guard<std::mutex> lk(impl_->m);
    return impl_->BreakOn;
}

int SimDevice::BreakCount() const {
    std::lock_guard<std::mutex> lk(impl_->m);
    return impl_->Breaks;
}

int SimDevice::WriterWaits() const {
    std::lock_guard<std::mutex> lk(impl_->m);
    return impl_->WriterWaits;
}

int SimDevice::OutputPurges() const {
    std::lock_guard<std::mutex> lk(impl_->m);
    return impl_->OutPurges;
}

int SimDevice::InputPurges() const {
    std::lock_guard<std::mutex> lk(impl_->m);
    return impl_->InPurges;
}

// An existing name returns a handle to the same Impl; a new device starts with DTR and RTS control
// enabled.
SimDevice SimDeviceNamed(const std::string& name) {
    std::lock_guard<std::mutex> g(g_mutex);
    auto& d = g_byName[name];
    if (!d) {
        d = std::make_shared<SimDevice::Impl>();
        d->Image.Flags = lfDtrControlEnable | lfRtsControlEnable;
    }
    return SimDevice(d);
}

// Clears only the name registry: open handles and existing SimDevice objects still reach their
// Impl.
void ResetSimDevices() {
    std::lock_guard<std::mutex> g(g_mutex);
    g_byName.clear();
}

const DeviceLayerTable& SimDeviceLayer() { return kSimTable; }

void InstallSimLayer() { InstallDeviceLayer(kSimTable); }

}  // namespace pellix
