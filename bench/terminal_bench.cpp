// MB/s through emulator and buffer (without and with a history of 10,000 lines
// taking the rows that leave it) for three streams, and the same streams
// through libvterm's screen layer for comparison:
//   plain   - 79-character text lines ending in CR LF
//   art     - ANSI-BBS colour art: colour changes every few characters, cursor
//             moves, box characters, CR LF
//   region  - short lines, each ending in a line feed, inside a scroll region
// and, through the render pipeline, 1 MiB of screen clears at a small and at the
// largest page: a clear must cost what is on the screen, not the page size.
#include <benchmark/benchmark.h>

#include <string>

#include "terminal/buffer.h"
#include "terminal/emulator.h"
#include "terminal/render.h"

#ifdef PELLIX_HAVE_LIBVTERM
#include <vterm.h>
#endif

namespace {

constexpr size_t kStreamSize = 1 << 20;
constexpr int kRows = 500, kCols = 80, kPage = 24;

std::string PlainStream() {
    std::string s;
    int n = 0;
    while (s.size() < kStreamSize) {
        for (int i = 0; i < 79; ++i) s += static_cast<char>('!' + (n + i) % 90);
        s += "\r\n";
        ++n;
    }
    return s;
}

std::string ArtStream() {
    std::string s;
    int n = 0;
    const char* box = "\xb0\xb1\xb2\xdb\xdc\xdf\xc4\xcd";
    while (s.size() < kStreamSize) {
        for (int run = 0; run < 12; ++run) {
            s += "\x1b[" + std::to_string((n + run) % 2) + ";" + std::to_string(30 + (n + run) % 8) + ";" +
                 std::to_string(40 + (n + 3 * run) % 8) + "m";
            for (int k = 0; k < 4; ++k) s += (k % 2) ? box[(n + k + run) % 8] : static_cast<char>('A' + (run + k) % 26);
            if (run % 5 == 4) s += "\x1b[2C";
        }
        if (n % 7 == 3) s += "\x1b[A\x1b[B";
        s += "\x1b[0m\r\n";
        ++n;
    }
    return s;
}

std::string RegionStream() {
    std::string s = "\x1b[5;20r\x1b[20;1H";
    int n = 0;
    while (s.size() < kStreamSize) {
        s += "line " + std::to_string(n++) + "\n\r";
    }
    return s;
}

const std::string& Stream(int which) {
    static const std::string streams[] = {PlainStream(), ArtStream(), RegionStream()};
    return streams[which];
}

const char* const kNames[] = {"plain", "art", "region"};

void BM_Pellix(benchmark::State& state) {
    const int which = static_cast<int>(state.range(0));
    const std::string& data = Stream(which);
    pellix::TBuffer buf(nullptr, kRows, kCols);
    buf.SetGeometry(kRows, kCols, kPage);
    buf.SetHistoryLines(static_cast<int>(state.range(1)));
    // ANSI-BBS has no scroll-region sequence; the region stream runs as VT100.
    pellix::TPxEmulator emu(which == 2 ? pellix::etVT100 : pellix::etANSIBBS);
    buf.SetEmulator(&emu);
    for (auto _ : state) {
        buf.ProcessBlock(data);
        buf.Update();
        benchmark::DoNotOptimize(buf.CursorRow());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(data.size()));
    state.SetLabel(kNames[which]);
}
BENCHMARK(BM_Pellix)->ArgsProduct({{0, 1, 2}, {0, 10000}})->Unit(benchmark::kMillisecond);

// range(0): 0 form feeds, 1 ESC [ 2 J, 2 a short line before each form feed;
// range(1): 0 the 80 x 24 page, 1 the 133 x 492 page.
void BM_ClearScreen(benchmark::State& state) {
    static const char* const kUnits[] = {"\f", "\x1b[2J", "line of text\r\n\f"};
    static const char* const kUnitNames[] = {"FF", "ED2", "text+FF"};
    const std::string unit = kUnits[state.range(0)];
    std::string data;
    while (data.size() < kStreamSize) data += unit;
    pellix::TRenderOptions opt;
    opt.Cols = state.range(1) ? 133 : 80;
    opt.PageRows = state.range(1) ? 492 : 24;
    std::string out;
    for (auto _ : state) {
        pellix::RenderStream(data, opt, out);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(data.size()));
    state.SetLabel(std::string(kUnitNames[state.range(0)]) + (state.range(1) ? " 133x492" : " 80x24"));
}
BENCHMARK(BM_ClearScreen)->ArgsProduct({{0, 1, 2}, {0, 1}})->Unit(benchmark::kMillisecond)->Iterations(1);

#ifdef PELLIX_HAVE_LIBVTERM
void BM_Libvterm(benchmark::State& state) {
    const int which = static_cast<int>(state.range(0));
    const std::string& data = Stream(which);
    VTerm* vt = vterm_new(kPage, kCols);
    vterm_set_utf8(vt, 0);
    VTermScreen* screen = vterm_obtain_screen(vt);
    vterm_screen_reset(screen, 1);
    for (auto _ : state) {
        vterm_input_write(vt, data.data(), data.size());
        vterm_screen_flush_damage(screen);
    }
    vterm_free(vt);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(data.size()));
    state.SetLabel(kNames[which]);
}
BENCHMARK(BM_Libvterm)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
#endif

}  // namespace

BENCHMARK_MAIN();
