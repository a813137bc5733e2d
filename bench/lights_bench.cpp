// What the status lamps cost a fast stream: the controller's share of each
// data-available event on a port, with the receive lamp already lit (the
// steady state of a stream), and how often a lamp had to be redrawn.
// Compare the rows with lamps 0 and 1: the difference times
// "events_per_s_at_100MBps" is the lamps' CPU time per second of a 100 MB/s
// stream arriving in events of that size; "redraws" stays 1 however long.
#include <benchmark/benchmark.h>

#include "comm/com_port.h"
#include "comm/sim_layer.h"
#include "lights/sl_controller.h"
#include "platform/message_loop.h"

namespace pellix {
namespace {

constexpr double kStreamBytesPerSecond = 100e6;

void BM_LampsPerAvailEvent(benchmark::State& state) {
    const auto eventBytes = static_cast<uint16_t>(state.range(0));
    const bool lamps = state.range(1) != 0;
    ResetSimDevices();
    SimDeviceNamed("\\\\.\\COM1");
    MessageLoop loop;
    TPxComPort port;
    port.SetDeviceLayer(dlOther);
    port.SetActivateLayerHook([] { return &SimDeviceLayer(); });
    port.SetComNumber(1);
    port.SetAutoOpen(false);
    port.SetOpen(true);
    uint64_t consumed = 0;
    port.OnTriggerAvail = [&](TPxCustomComPort&, uint16_t n) { consumed += n; };   // the terminal's place
    TPxCustomStatusLight cts, dsr, dcd, rxd, txd;
    TPxSLController ctl;
    ctl.SetLights({&cts, &dsr, &dcd, nullptr, &txd, &rxd, nullptr, nullptr});
    ctl.SetComPort(&port);
    ctl.SetMonitoring(lamps);
    auto& avail = port.OnTriggerAvail;
    for (auto _ : state) {
        avail(port, eventBytes);
        benchmark::DoNotOptimize(consumed);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * eventBytes);
    state.counters["redraws"] = static_cast<double>(rxd.Changes());
    state.counters["events_per_s_at_100MBps"] = kStreamBytesPerSecond / eventBytes;
    ctl.SetComPort(nullptr);
    port.SetOpen(false);
    ResetSimDevices();
}
BENCHMARK(BM_LampsPerAvailEvent)->ArgsProduct({{1, 64, 4096}, {0, 1}})->ArgNames({"event_bytes", "lamps"});

}  // namespace
}  // namespace pellix

BENCHMARK_MAIN();
