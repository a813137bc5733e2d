// Received-data throughput of a socket line: the telnet filter alone, and a
// TPxWinsockPort fed by a loopback peer (telnet processing on and off), bytes
// taken in its avail events as the terminal does.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

#include "comm/socket_layer.h"
#include "comm/winsock_port.h"
#include "platform/message_loop.h"

namespace {

// Random bytes from a fixed seed, so every run sends the same stream; the result may exceed n by
// one byte when the last byte is doubled.
std::vector<uint8_t> Stream(size_t n) {
    std::mt19937 rng(7);
    std::vector<uint8_t> v;
    // The extra n/128 leaves room for the doubled 255 bytes, about one in 256.
    v.reserve(n + n / 128);
    while (v.size() < n) {
        uint8_t c = static_cast<uint8_t>(rng());
        v.push_back(c);
        if (c == 255) v.push_back(255);   // data 255 as the wire carries it
    }
    return v;
}

// A fresh filter each round keeps state from carrying over, while the cleared vectors keep their
// capacity.
void BM_TelnetFilter(benchmark::State& state) {
    const std::vector<uint8_t> in = Stream(64 * 1024);
    std::vector<uint8_t> data, replies;
    for (auto _ : state) {
        pellix::TTelnetFilter f;
        data.clear();
        replies.clear();
        f.Feed(in.data(), in.size(), data, replies);
        benchmark::DoNotOptimize(data.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(in.size()));
}
BENCHMARK(BM_TelnetFilter);

void BM_SocketLineReceive(benchmark::State& state) {
    const bool telnet = state.range(0) != 0;
    const std::vector<uint8_t> block = Stream(1 << 20);
    // Bound to loopback port 0; getsockname then yields the port the kernel chose.
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    listen(listener, 1);

    pellix::MessageLoop loop;
    pellix::TPxWinsockPort port;
    port.SetDeviceLayer(pellix::dlWinsock);
    port.SetAutoOpen(false);
    port.SetInSize(16384);
    port.SetWsAddress("127.0.0.1");
    port.SetWsPort(std::to_string(ntohs(a.sin_port)));
    port.SetWsTelnet(telnet);
    size_t got = 0;
    // Every announced byte is taken, as the terminal does, and counted toward the wait below.
    port.OnTriggerAvail = [&](pellix::TPxCustomComPort& p, uint16_t n) {
        for (int i = 0; i < n; ++i) p.GetChar();
        got += n;
    };
    // The port connects on open; accept pairs it with a peer, and the loop is pumped until the
    // port reports the connection.
    port.SetOpen(true);
    int peer = accept(listener, nullptr, nullptr);
    while (!port.WsConnected()) loop.WaitAndProcess(5);

    // With telnet on, the expected count is what a separate filter yields from the block, with
    // doubled 255 bytes collapsed to one.
    size_t wanted = block.size();
    if (telnet) {
        pellix::TTelnetFilter f;
        std::vector<uint8_t> data, replies;
        f.Feed(block.data(), block.size(), data, replies);
        wanted = data.size();
    }
    for (auto _ : state) {
        got = 0;
        // Sending from a second thread lets the main thread pump the loop meanwhile; otherwise
        // send would block once the socket buffers fill.
        std::thread sender([&] {
            size_t off = 0;
            while (off < block.size()) {
                ssize_t n = send(peer, block.data() + off, block.size() - off, 0);
                if (n <= 0) break;
                off += static_cast<size_t>(n);
            }
        });
        while (got < wanted) loop.WaitAndProcess(5);
        sender.join();
    }
    // Throughput counts delivered bytes, not bytes sent on the wire.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(wanted));
    port.SetOpen(false);
    close(peer);
    close(listener);
}
BENCHMARK(BM_SocketLineReceive)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
