// Reading and writing single fields of a full INI database file (999 records
// of 12 fields), the access pattern of the phone book.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/private_profile.h"

namespace {

// 999 records of 12 fields each, plus the Index and Defaults sections.
constexpr int kRecords = 999;
constexpr int kFields = 12;

// Built once per process on first call and shared by the three benchmarks, so writes from one are
// visible to the others.
const std::string& DatabaseFile() {
    static const std::string path = [] {
        std::string dir = (std::filesystem::temp_directory_path() / "pellix-bench-XXXXXX").string();
        if (!mkdtemp(dir.data())) std::abort();
        std::string file = dir + "/phone.ini";
        std::ofstream out(file, std::ios::binary);
        out << "[Index]\n";
        // Each index key maps to # and Defaults holds the record count, matching the phone book's
        // layout.
        for (int r = 0; r < kRecords; ++r) out << "Entry" << r << "=#\n";
        out << "[Defaults]\n_Entries=" << kRecords << "\n";
        for (int r = 0; r < kRecords; ++r) {
            out << "[Entry" << r << "]\n";
            for (int f = 0; f < kFields; ++f) out << "Field" << f << "=value " << r << "/" << f << "\n";
        }
        return file;
    }();
    return path;
}

void BM_ReadField(benchmark::State& state) {
    const std::string& file = DatabaseFile();
    int i = 0;
    for (auto _ : state) {
        // 7919 shares no factor with 999, so r visits all 999 records before repeating; i = 1
        // gives record 926 and field 1.
        int r = (i * 7919) % kRecords, f = i % kFields;
        ++i;
        benchmark::DoNotOptimize(pellix::GetPrivateProfileString(
            "Entry" + std::to_string(r), "Field" + std::to_string(f), "", file));
    }
}
BENCHMARK(BM_ReadField);

void BM_WriteField(benchmark::State& state) {
    const std::string& file = DatabaseFile();
    int i = 0;
    for (auto _ : state) {
        int r = (i * 7919) % kRecords, f = i % kFields;
        ++i;
        // The value contains i, so consecutive writes always change the stored text.
        pellix::WritePrivateProfileString("Entry" + std::to_string(r), "Field" + std::to_string(f),
                                          "changed " + std::to_string(i), file);
    }
}
BENCHMARK(BM_WriteField);

void BM_KeysOfSection(benchmark::State& state) {
    const std::string& file = DatabaseFile();
    // The Index section holds 999 keys.
    for (auto _ : state) benchmark::DoNotOptimize(pellix::GetPrivateProfileKeys("Index", file));
}
BENCHMARK(BM_KeysOfSection);

}  // namespace
BENCHMARK_MAIN();
