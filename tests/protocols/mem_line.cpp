/*
 * Simulates a connected serial line between two in-memory ends named "memA" and "memB", installed
 * as the device layer through InstallMemLine. Bytes written to one end cross, with optional noise,
 * into the input queue of the other, where Read takes them without blocking. WaitEvent blocks on
 * the receiving end's condition variable until bytes have arrived or a close or mask reset
 * interrupts the wait. The two ends are global, each guarded by its own mutex. InstallMemLine
 * resets them before a test, and SetMemNoise changes the damage applied to one end's outgoing
 * bytes.
 */
#include "mem_line.h"

#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <random>

#include "comm/device_layer.h"
#include "comm/dispatcher.h"
#include "comm/error_codes.h"

namespace pellix::test {

namespace {

// Handles kBase and kBase + 1 are the memA and memB ends.
constexpr int kBase = 900;

struct End {
    std::mutex m;
    std::condition_variable cv;
    std::deque<uint8_t> in;
    bool pending = false;     // bytes arrived since the last event
    bool interrupt = false;
    bool open = false;
    Noise noise;              // on bytes leaving this end
    // Starts with seed 1 until SetMemNoise reseeds it from the noise settings.
    std::mt19937 rng{1};
    // Counts bytes offered for sending, before noise drops or adds any.
    uint64_t sent = 0;
};

End g_end[2];

// Any handle other than the two line handles yields null, and callers then fail with -1.
End* EndOf(int dev) { return dev == kBase || dev == kBase + 1 ? &g_end[dev - kBase] : nullptr; }
// The other end of the pair: index 0 maps to 1 and 1 to 0.
End& Peer(int dev) { return g_end[1 - (dev - kBase)]; }

int BuildDcb(const char*, LineSettings&) { return 0; }
int Zero(int) { return 0; }
int ZeroI(int, int) { return 0; }
// Setting interrupt wakes a thread blocked in WaitEvent on this end so that it can see the close.
int Close(int dev) {
    if (End* e = EndOf(dev)) {
        std::lock_guard<std::mutex> lk(e->m);
        e->open = false;
        e->interrupt = true;
        e->cv.notify_all();
    }
    return 0;
}
int Flush(int dev, int queue) {
    End* e = EndOf(dev);
    if (!e) return -1;
    // Only the input queue is held here; other queues go to the output ring.
    if (queue == kFlushInput) {
        std::lock_guard<std::mutex> lk(e->m);
        e->in.clear();
        return 0;
    }
    return OutputRingFlush(dev) < 0 ? -1 : 0;
}
int GetError(int dev, DeviceStatus& st) {
    End* e = EndOf(dev);
    if (!e) return -1;
    {
        std::lock_guard<std::mutex> lk(e->m);
        st.InQue = static_cast<uint32_t>(e->in.size());
    }
    st.OutQue = static_cast<uint32_t>(OutputRingUsed(dev));
    return 0;
}
int GetState(int, LineSettings&) { return 0; }
int SetState(int, const LineSettings&) { return 0; }
// Reopening clears a leftover interrupt so that the first wait after the open still blocks.
int Open(const char* name, const void*, uint16_t, uint16_t) {
    int idx = std::strcmp(name, "memA") == 0 ? 0 : std::strcmp(name, "memB") == 0 ? 1 : -1;
    if (idx < 0) return ecBadId;
    std::lock_guard<std::mutex> lk(g_end[idx].m);
    g_end[idx].open = true;
    g_end[idx].interrupt = false;
    return kBase + idx;
}
int Read(int dev, uint8_t* buf, int n) {
    End* e = EndOf(dev);
    if (!e) return -1;
    std::lock_guard<std::mutex> lk(e->m);
    int k = 0;
    while (k < n && !e->in.empty()) {
        buf[k++] = e->in.front();
        e->in.pop_front();
    }
    return k;
}
int SetEventMask(int dev, uint32_t mask) {
    End* e = EndOf(dev);
    if (!e) return -1;
    if (mask == 0) {
        std::lock_guard<std::mutex> lk(e->m);
        e->interrupt = true;
        e->cv.notify_all();
    }
    return 0;
}
// Noise is applied under the sender's lock and the result is appended under the receiver's lock,
// so the two locks are never held together. A corrupted byte has one random bit flipped, a dropped
// byte is left out, and an insertion puts a random byte ahead of the real one.
int WriteOut(int dev, const uint8_t* bytes, int n) {
    End* src = EndOf(dev);
    if (!src) return -1;
    End& dst = Peer(dev);
    std::vector<uint8_t> out;
    out.reserve(n + 8);
    {
        std::lock_guard<std::mutex> lk(src->m);
        const Noise& nz = src->noise;
        std::uniform_real_distribution<double> u(0, 1);
        for (int i = 0; i < n; ++i) {
            uint8_t c = bytes[i];
            if (nz.Rate > 0 && u(src->rng) < nz.Rate) {
                int kinds[3], k = 0;
                if (nz.Corrupt) kinds[k++] = 0;
                if (nz.Drop) kinds[k++] = 1;
                if (nz.Insert) kinds[k++] = 2;
                int kind = k ? kinds[src->rng() % k] : 0;
                if (kind == 0) out.push_back(static_cast<uint8_t>(c ^ (1u << (src->rng() % 8))));
                else if (kind == 2) {
                    out.push_back(static_cast<uint8_t>(src->rng()));
                    out.push_back(c);
                }
                continue;
            }
            out.push_back(c);
        }
        src->sent += n;
    }
    {
        std::lock_guard<std::mutex> lk(dst.m);
        // Bytes sent to an end that is not open are lost, but the receiver is still flagged and
        // woken.
        if (dst.open) dst.in.insert(dst.in.end(), out.begin(), out.end());
        dst.pending = true;
    }
    dst.cv.notify_all();
    // Reports every byte as written, whatever the noise did to them.
    return n;
}
// Writes go into the output ring rather than straight across the line.
int Write(int dev, const uint8_t* bytes, int n) { return OutputRingWrite(dev, bytes, n); }
// A single character skips the output ring and crosses at once.
int TransmitChar(int dev, uint8_t c) { return WriteOut(dev, &c, 1) == 1 ? 0 : -1; }
int Unget(int, uint8_t) { return ecNotSupported; }
void Notify(int, int) {}
int Attach(int, bool) { return 0; }
bool Queues(int, uint16_t, uint16_t) { return true; }
int WaitEvent(int dev, uint32_t& word) {
    End* e = EndOf(dev);
    if (!e) return -1;
    std::unique_lock<std::mutex> lk(e->m);
    // An interrupt wins over pending data and returns an empty event word. The pending flag then
    // stays set, so the next wait returns evRxChar at once.
    e->cv.wait(lk, [&] { return e->pending || e->interrupt; });
    word = 0;
    if (e->interrupt) {
        e->interrupt = false;
        return 0;
    }
    e->pending = false;
    word = evRxChar;
    return 0;
}
// CTS, DSR and DCD always read as present.
int ModemLines(int) { return msCts | msDsr | msDcd; }
int WaitWritable(int, int) { return 1; }
void WakeWriter(int) {}

}  // namespace

// Clears queued bytes, flags, noise and send counts on both ends but not their open state, then
// installs the routines as the device layer.
void InstallMemLine() {
    for (auto& e : g_end) {
        std::lock_guard<std::mutex> lk(e.m);
        e.in.clear();
        e.pending = e.interrupt = false;
        e.noise = Noise{};
        e.sent = 0;
    }
    // Static, so the table outlives this call.
    static const DeviceLayerTable t = {
        BuildDcb, Zero,     Close,    ZeroI,      Flush,  GetError, ZeroI,  GetState,
        Open,     Read,     Zero,     SetEventMask, SetState, TransmitChar, Unget, Write,
        Notify,   Attach,   Queues,   WaitEvent,  ModemLines, WriteOut, WaitWritable, WakeWriter,
        [](int) { return 0; },
    };
    InstallDeviceLayer(t);
}

// Any name other than "memA" selects memB. Reseeding makes the noise pattern repeat for the same
// seed.
void SetMemNoise(const std::string& from, const Noise& n) {
    End& e = g_end[from == "memA" ? 0 : 1];
    std::lock_guard<std::mutex> lk(e.m);
    e.noise = n;
    e.rng.seed(n.Seed);
}

// Reads the count under the end's lock, since writer threads update it.
uint64_t MemBytesSent(const std::string& from) {
    End& e = g_end[from == "memA" ? 0 : 1];
    std::lock_guard<std::mutex> lk(e.m);
    return e.sent;
}

}  // namespace pellix::test
