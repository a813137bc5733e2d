// Copies stdin to stdout at about RATE bytes a second: a slow line for the
// tests that watch a transfer while it runs.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

int main(int argc, char** argv) {
    const long rate = argc > 1 ? std::atol(argv[1]) : 1000000;
    constexpr long kSlicesPerSecond = 50;
    const long slice = rate / kSlicesPerSecond > 0 ? rate / kSlicesPerSecond : 1;
    char buf[65536];
    const auto start = std::chrono::steady_clock::now();
    long long total = 0;
    for (;;) {
        const ssize_t n = ::read(0, buf, static_cast<size_t>(slice) < sizeof buf ? slice : sizeof buf);
        if (n <= 0) return 0;
        for (ssize_t off = 0; off < n;) {
            const ssize_t w = ::write(1, buf + off, n - off);
            if (w <= 0) return 1;
            off += w;
        }
        total += n;
        const auto due = start + std::chrono::microseconds(total * 1000000 / rate);
        std::this_thread::sleep_until(due);
    }
}
