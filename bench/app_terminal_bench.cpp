// A loopback TCP stream at full speed through the port, the emulator, the
// buffer and the terminal widget's painting (offscreen), in the scalable font
// and in the VGA bitmap font. Reports MB/s and the
// resident memory gained while streaming, which must not grow with the amount
// streamed (compare the 4 MB and 32 MB runs; the input itself is held in memory).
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
    const size_t total = static_cast<size_t>(state.range(0)) << 20;
    std::string data;
    data.reserve(total + unit.size() + 64);
    while (data.size() < total) data += unit;
    const std::string endMark = "\x1b[0m\r\nEND-OF-STREAM";
    data += endMark;

    static int argc = 1;
    static char name[] = "app_terminal_bench";
    static char* argv[] = {name, nullptr};
    qputenv("QT_QPA_PLATFORM", "offscreen");
    static QApplication* app = new QApplication(argc, argv);
    (void)app;
    static MessageLoop* loop = new MessageLoop;
    static QtLoopDriver* driver = new QtLoopDriver(*loop);
    (void)driver;

    long rssGrowthKb = 0;
    for (auto _ : state) {
        const long rssBefore = StatusKb("VmRSS:");
        const int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(lfd, 1);
        socklen_t len = sizeof a;
        ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
        std::thread server([lfd, &data] {
            const int peer = ::accept(lfd, nullptr, nullptr);
            size_t done = 0;
            while (done < data.size()) {
                const ssize_t n = ::send(peer, data.data() + done, data.size() - done, MSG_NOSIGNAL);
                if (n <= 0) break;
                done += static_cast<size_t>(n);
            }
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
        term.SetComPort(&port);
        if (vgaFont && !term.SetVgaFont(1)) state.SkipWithError("the VGA font is not installed");
        term.show();
        const auto start = std::chrono::steady_clock::now();
        port.SetOpen(true);
        term.SetActive(true);
        const TBuffer& buf = term.Buffer();
        while (buf.RowText(buf.CursorRow()).find("END-OF-STREAM") == std::string::npos)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QCoreApplication::processEvents();  // the last paint
        rssGrowthKb = StatusKb("VmRSS:") - rssBefore;
        const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(secs);
        server.join();
        ::close(lfd);
        term.SetActive(false);
        port.SetOpen(false);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(data.size()));
    // The stream's own bytes are in `data`; what matters is that the window's
    // memory does not follow the amount received.
    state.counters["rss_growth_MB"] = static_cast<double>(rssGrowthKb) / 1024.0;
    state.counters["peak_rss_MB"] = static_cast<double>(StatusKb("VmHWM:")) / 1024.0;
}

void BM_AnsiArt(benchmark::State& state) { Stream(state, AnsiArt()); }
void BM_PlainText(benchmark::State& state) { Stream(state, PlainText()); }
void BM_AnsiArtVgaFont(benchmark::State& state) { Stream(state, AnsiArt(), true); }

BENCHMARK(BM_AnsiArt)->Arg(4)->Arg(32)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainText)->Arg(4)->Arg(32)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AnsiArtVgaFont)->Arg(4)->Arg(32)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
