// Adding entries to a phone book, as an import of many sessions does: each
// entry is one record of 42 fields in the INI store.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "phonebook/phone_book.h"
#include "platform/private_profile.h"

namespace {

void BM_AddEntries(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    std::string dir = (std::filesystem::temp_directory_path() / "pellix-bench-XXXXXX").string();
    if (!mkdtemp(dir.data())) std::abort();
    int round = 0;
    for (auto _ : state) {
        const std::string file = dir + "/Phone" + std::to_string(round++) + ".Dat";
        pellix::TPhoneBook book(file);
        for (int i = 0; i < count; ++i) {
            pellix::TPhoneEntry e = pellix::NewPhoneEntry("Direct to COM1");
            e.Name = "Host " + std::to_string(i);
            e.Phone = "host" + std::to_string(i) + ".example.org:23";
            book.Add(e);
        }
    }
    state.counters["entries/s"] = benchmark::Counter(double(count), benchmark::Counter::kIsIterationInvariantRate);
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_AddEntries)->Arg(100)->Arg(900)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
BENCHMARK_MAIN();
