// A loopback TCP stream at full speed through the port, the emulator, the
// buffer (with its history) and the terminal widget's painting (offscreen), in
// the scalable font and in the VGA bitmap font. Reports MB/s, the resident
// memory gained while streaming and the peak, which must follow the history
// size, not the amount streamed (compare the 32 MiB and 1 GiB runs; the stream
// is generated as it is sent, never held whole). Run one case per process for
// a peak of its own:
//   app_terminal_bench --benchmark_filter='BM_PlainText/1024/10000/'
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <benchmark/benchmark.h>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "app/qt_loop_driver.h"
#include "app/terminal_widget.h"
#include "comm/winsock_port.h"
#include "platform/message_loop.h"
#include "terminal/emulator.h"

namespace {

using namespace pellix;

long StatusKb(const char* key) {
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::string(key).size()));
    return 0;
}

std::string AnsiArt() {
    std::string s;
    static const char* colors[] = {"31", "32", "33", "34", "35", "36", "37", "1;31", "1;33", "1;36"};
    for (int i = 0; i < 40; ++i) {
        s += "\x1b[" + std::string(colors[i % 10]) + ";4" + std::to_string(i % 8) + "m";
        s += "\xdb\xdb\xb1\xb0 \xdc\xdf\xc4\xcd\xba";
        if (i % 8 == 7) s += "\x1b[0m\r\n";
    }
    return s;
}

std::string PlainText() {
    std::string s;
    for (int i = 0; i < 10; ++i) s += "The quick brown fox jumps over the lazy dog, again and again and again.\r\n";
    return s;
}

void Stream(benchmark::State& state, const std::string& unit, bool vgaFont = false) {
    // Shifting by 20 turns the MiB argument into bytes, so 32 becomes 33,554,432.
    const size_t total = static_cast<size_t>(state.range(0)) << 20;
    const int historyLines = static_cast<int>(state.range(1));
    std::string chunk;  // whole units, about 64 KiB
    while (chunk.size() < 64 * 1024) chunk += unit;
    // The marker follows an attribute reset and a new line, so it lands on the cursor row, which
    // is the only row the wait loop below inspects.
    const std::string endMark = "\x1b[0m\r\nEND-OF-STREAM";

    // Qt requires argc and argv to stay valid for as long as the QApplication lives, hence static
    // storage.
    static int argc = 1;
    static char name[] = "app_terminal_bench";
    static char* argv[] = {name, nullptr};
    // The platform variable is read only when the QApplication is constructed, so it matters just
    // on the first call of this function.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // One application, message loop and driver are created per process and shared by every case
    // that runs in it.
    static QApplication* app = new QApplication(argc, argv);
    (void)app;
    static MessageLoop* loop = new MessageLoop;
    static QtLoopDriver* driver = new QtLoopDriver(*loop);
    (void)driver;

    // These hold the last iteration's values and are reported after the loop.
    long rssGrowthKb = 0;
    size_t historyBytes = 0;
    for (auto _ : state) {
        // RSS is sampled before the socket, port and terminal exist, so the growth includes those
        // objects.
        const long rssBefore = StatusKb("VmRSS:");
        // The zeroed address leaves the port at 0, so the kernel picks a free loopback port;
        // getsockname reads it back for SetWsPort.
        const int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(lfd, 1);
        socklen_t len = sizeof a;
        ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
        // chunk and endMark are captured by reference; they outlive the thread because it is
        // joined inside the iteration.
        std::thread server([lfd, &chunk, &endMark, total] {
            const int peer = ::accept(lfd, nullptr, nullptr);
            // Loops over partial sends; MSG_NOSIGNAL turns a vanished reader into an error return
            // instead of SIGPIPE, and an error or zero return gives false.
            auto sendAll = [peer](const std::string& s) {
                size_t done = 0;
                while (done < s.size()) {
                    const ssize_t n = ::send(peer, s.data() + done, s.size() - done, MSG_NOSIGNAL);
                    if (n <= 0) return false;
                    done += static_cast<size_t>(n);
                }
                return true;
            };
            // sent is checked before each send, so up to one chunk beyond total goes out; the
            // server stops early only on a failed send.
            for (size_t sent = 0; sent < total && sendAll(chunk); sent += chunk.size()) {
            }
            // The marker is sent even after a failure, so the wait loop can still finish if the
            // reader remains.
            sendAll(endMark);
            ::close(peer);
        });

        TPxWinsockPort port;
        port.SetAutoOpen(false);
        port.SetDeviceLayer(dlWinsock);
        port.SetWsTelnet(false);
        port.SetInSize(16384);
        port.SetWsAddress("127.0.0.1");
        port.SetWsPort(std::to_string(ntohs(a.sin_port)));
        TPxEmulator emu(etANSIBBS);
        TPxBPTerminal term;
        term.SetEmulator(&emu);
        term.SetPageHeight(24);
        term.SetRows(500);
        term.SetHistoryLines(historyLines);
        term.SetComPort(&port);
        if (vgaFont && !term.SetVgaFont(1)) state.SkipWithError("the VGA font is not installed");
        term.show();
        // The clock starts before the port opens, so connecting is part of the timed stream.
        const auto start = std::chrono::steady_clock::now();
        port.SetOpen(true);
        term.SetActive(true);
        const TBuffer& buf = term.Buffer();
        // Events are processed in slices of at most 5 ms until the marker appears on the cursor
        // row.
        while (buf.RowText(buf.CursorRow()).find("END-OF-STREAM") == std::string::npos)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QCoreApplication::processEvents();  // the last paint
        // Growth is read before teardown, so it is the memory still held at the end of the stream.
        rssGrowthKb = StatusKb("VmRSS:") - rssBefore;
        historyBytes = buf.History().MemoryBytes();
        // The manual time excludes the join and the teardown below.
        const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(secs);
        server.join();
        ::close(lfd);
        term.SetActive(false);
        port.SetOpen(false);
    }
    // Rounded up to match the server loop: with total 100 and a 30-byte chunk it sends 4 chunks,
    // 120 bytes.
    const size_t chunks = (total + chunk.size() - 1) / chunk.size();
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(chunks * chunk.size() + endMark.size()));
    state.counters["rss_growth_MB"] = static_cast<double>(rssGrowthKb) / 1024.0;
    // VmHWM is the process's lifetime peak, so it includes every case run earlier in the same
    // process.
    state.counters["peak_rss_MB"] = static_cast<double>(StatusKb("VmHWM:")) / 1024.0;
    state.counters["history_MB"] = static_cast<double>(historyBytes) / (1024.0 * 1024.0);
}

void BM_AnsiArt(benchmark::State& state) { Stream(state, AnsiArt()); }
void BM_PlainText(benchmark::State& state) { Stream(state, PlainText()); }
void BM_AnsiArtVgaFont(benchmark::State& state) { Stream(state, AnsiArt(), true); }

// MiB streamed x history lines (0: none kept, as before there was a history).
void Sizes(benchmark::internal::Benchmark* b) {
    // Six cases: 32 and 1024 MiB, each with 0, 10,000 and 1,000,000 history lines.
    for (int64_t mib : {32, 1024})
        for (int64_t lines : {0, 10000, 1000000}) b->Args({mib, lines});
}

// With manual time only SetIterationTime counts, and each case streams once.
BENCHMARK(BM_AnsiArt)->Apply(Sizes)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainText)->Apply(Sizes)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AnsiArtVgaFont)->Args({32, 10000})->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
