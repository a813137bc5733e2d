// Adding entries to a phone book, as an import of many sessions does: each
// entry is one record of 42 fields in the INI store. Listing a book, as the
// Sessions window does when it opens, also one far over the record limit.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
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

// A book written by another program (or by hand) in one go; the file is read
// afresh for every round, as at the window's first opening.
void BM_ListEntries(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    std::string dir = (std::filesystem::temp_directory_path() / "pellix-bench-XXXXXX").string();
    if (!mkdtemp(dir.data())) std::abort();
    const std::string file = dir + "/Phone.Dat";
    {
        std::ofstream f(file);
        f << "[Index]\n";
        for (int i = 0; i < count; ++i) f << "Host " << i << "=#\n";
        f << "[Defaults]\n_Entries=" << count << "\n";
        // Every field, as this program writes an entry.
        pellix::TPhoneEntry e = pellix::NewPhoneEntry("Direct to COM1");
        e.Last = "2024-01-02 03:04";
        e.Image = "3";
        for (int i = 0; i < count; ++i) {
            e.Phone = "host" + std::to_string(i) + ".example.org:23";
            f << "[Host " << i << "]\n";
            for (const pellix::TPhoneField& field : pellix::PhoneFields()) {
                if (!field.Member) f << field.Name << "=" << pellix::StoredProtocol(e.Protocol) << "\n";
                else if (!(e.*field.Member).empty()) f << field.Name << "=" << e.*field.Member << "\n";
            }
        }
    }
    for (auto _ : state) {
        pellix::ClearPrivateProfileCache();
        pellix::TPhoneBook book(file);
        size_t listed = 0;
        for (const auto& e : book.Listing()) listed += e.Phone.size();
        benchmark::DoNotOptimize(listed);
    }
    state.counters["entries/s"] = benchmark::Counter(double(count), benchmark::Counter::kIsIterationInvariantRate);
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_ListEntries)->Arg(999)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
BENCHMARK_MAIN();
