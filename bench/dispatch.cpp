// Dispatcher throughput: one read pass with data-trigger scanning and avail
// delivery (0, 3 and 20 data triggers armed), and end to end through a pty.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>

#include "comm/dispatcher.h"
#include "comm/serial_layer.h"
#include "comm/sim_layer.h"
#include "platform/message_loop.h"

namespace pellix {
namespace {

// Terminal-like text with near misses for the triggers below.
std::string SampleText(size_t n) {
    static const char* const kWords[] = {"CONNEC", "rz\r*", "NO CARRI", "login", "the", "quick", "brown",
                                         "fox", "\r\n", "OK?", "BUSY", "RING", "12345", "**\x18"};
    std::string s;
    for (size_t i = 0; s.size() < n; ++i) {
        s += kWords[(i * 7) % (sizeof kWords / sizeof kWords[0])];
        s += ' ';
    }
    // Trimming cuts the last word, so the text is exactly n bytes.
    s.resize(n);
    return s;
}

// The string is split after the \x18 escape because a hex escape would otherwise swallow the
// following B00 as further hex digits.
const char* const kTriggers[] = {"rz\r**", "CONNECT", "NO CARRIER", "NO DIALTONE", "BUSY\r", "ERROR",
                                 "login:", "Password:", "\x18\x18\x18\x18\x18", "**\x18" "B00", "RING\r",
                                 "VOICE", "NO ANSWER", "DELAYED", "BLACKLISTED", "CARRIER 9600",
                                 "PROTOCOL: LAPM", "COMPRESSION", "+++", "ATH0\r"};

// w is the number of bytes available; every one is read so the next pass starts with an empty
// input buffer, and other messages are ignored.
void TakeAll(MessageTarget*, MsgId msg, WParam w, LParam l) {
    if (msg != TriggerAvailMsg) return;
    const PortHandle h = PortOfLParam(l);
    for (WParam i = 0; i < w; ++i) benchmark::DoNotOptimize(GetChar(h));
}

// The dispatch entry run by hand on a simulated device: read, scan, deliver.
void BM_ReadPass(benchmark::State& state) {
    const int triggers = static_cast<int>(state.range(0));
    MessageLoop loop;   // the socket-style dispatcher lets us run passes by hand
    // The simulated layer is installed before opening, so the name BENCH resolves to the simulated
    // device.
    ResetSimDevices();
    InstallSimLayer();
    SimDevice dev = SimDeviceNamed("BENCH");
    // A non-positive result means the open failed.
    int h = OpenSocketPort("BENCH", 8192, 8192);
    if (h <= 0) {
        state.SkipWithError("open failed");
        return;
    }
    const PortHandle port = static_cast<PortHandle>(h);
    SetPortOptions(port, 0);
    SetTriggerLength(port, 1);
    RegisterTriggerHandler(port, nullptr, TakeAll, true);
    // The first 0, 3 or 20 triggers are armed, with the flag alternating from true on even
    // indexes.
    for (int i = 0; i < triggers; ++i) AddDataTrigger(port, kTriggers[i], i % 2 == 0);
    const std::string chunk = SampleText(4096);
    for (auto _ : state) {
        // Each iteration feeds 4096 bytes and runs one dispatch pass by hand, which is why bytes
        // processed is the iteration count times 4096.
        dev.Feed(chunk);
        DispatchPort(port, false);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(chunk.size()));
    ClosePort(port);
    // The stub layer is restored so later benchmarks do not reach the simulated devices.
    InstallDeviceLayer(StubDeviceLayer());
}
BENCHMARK(BM_ReadPass)->Arg(0)->Arg(3)->Arg(20);

// Slave is filled only when granting and unlocking succeed; an empty Slave means no usable pty.
struct Pty {
    int Master = -1;
    std::string Slave;
    Pty() {
        Master = posix_openpt(O_RDWR | O_NOCTTY);
        if (Master >= 0 && grantpt(Master) == 0 && unlockpt(Master) == 0) Slave = ptsname(Master);
    }
    ~Pty() {
        if (Master >= 0) close(Master);
    }
};

// Atomic because the handler updates it while the benchmark thread polls it.
std::atomic<int64_t> g_received{0};
void CountAll(MessageTarget*, MsgId msg, WParam w, LParam l) {
    if (msg != TriggerAvailMsg) return;
    const PortHandle h = PortOfLParam(l);
    for (WParam i = 0; i < w; ++i) GetChar(h);
    g_received += static_cast<int64_t>(w);
}

// Remote writes into the master; the threaded dispatcher reads the slave and
// delivers to an avail receiver that takes every byte.
void BM_PtyReceive(benchmark::State& state) {
    Pty pty;
    InstallSerialLayer();
    // An empty slave name skips the open and yields -1, which the check below rejects.
    int h = pty.Slave.empty() ? -1 : OpenPort(pty.Slave, dkThreaded, 115200, 0, 8, 1, 16384, 16384);
    if (h <= 0) {
        state.SkipWithError("no pty");
        return;
    }
    const PortHandle port = static_cast<PortHandle>(h);
    SetPortOptions(port, 0);
    SetTriggerLength(port, 1);
    // The sample text never holds this trigger in full, so scanning runs without a match.
    AddDataTrigger(port, "rz\r**", false);
    RegisterTriggerHandler(port, nullptr, CountAll, true);
    const std::string block = SampleText(65536);
    for (auto _ : state) {
        g_received = 0;
        size_t off = 0;
        // When a write makes no progress, the loop waits up to 10 ms for room on the master and
        // retries.
        while (off < block.size()) {
            ssize_t n = write(pty.Master, block.data() + off, block.size() - off);
            if (n > 0) off += static_cast<size_t>(n);
            else {
                pollfd p{pty.Master, POLLOUT, 0};
                poll(&p, 1, 10);
            }
        }
        while (g_received < int64_t(block.size())) std::this_thread::yield();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(block.size()));
    ClosePort(port);
    InstallDeviceLayer(StubDeviceLayer());
}
BENCHMARK(BM_PtyReceive)->UseRealTime()->Unit(benchmark::kMillisecond);

// PutBlock into the output ring; the output thread writes the slave, the
// remote reads the master.
void BM_PtySend(benchmark::State& state) {
    Pty pty;
    InstallSerialLayer();
    int h = pty.Slave.empty() ? -1 : OpenPort(pty.Slave, dkThreaded, 115200, 0, 8, 1, 16384, 16384);
    if (h <= 0) {
        state.SkipWithError("no pty");
        return;
    }
    const PortHandle port = static_cast<PortHandle>(h);
    const std::string block = SampleText(65536);
    for (auto _ : state) {
        size_t sent = 0, got = 0;
        char buf[16384];
        // Sending and draining are interleaved, because an undrained master would fill and stall
        // the output thread.
        while (got < block.size()) {
            if (sent < block.size()) {
                const int n = static_cast<int>(std::min<size_t>(4096, block.size() - sent));
                // A nonzero result leaves sent unchanged, so the same piece is offered again on
                // the next round.
                if (PutBlock(port, block.data() + sent, n) == 0) sent += static_cast<size_t>(n);
            }
            pollfd p{pty.Master, POLLIN, 0};
            // While data is still to be sent the poll does not wait; afterwards it waits up to 10
            // ms for the rest.
            if (poll(&p, 1, sent < block.size() ? 0 : 10) > 0) {
                ssize_t r = read(pty.Master, buf, sizeof buf);
                if (r > 0) got += static_cast<size_t>(r);
            }
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(block.size()));
    ClosePort(port);
    // The stub layer is put back as in the read-pass case.
    InstallDeviceLayer(StubDeviceLayer());
}
BENCHMARK(BM_PtySend)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace pellix

BENCHMARK_MAIN();
