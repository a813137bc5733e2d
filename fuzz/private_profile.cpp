// Private-profile files: arbitrary file contents, then a run of writes and
// deletes. After each step the step's effect must read back, and the view
// kept between calls must match a fresh parse of the file on disk.
// Input: file bytes, a 0 byte, then 2-byte steps (operation, names).
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "platform/private_profile.h"

namespace {

using Snapshot = std::map<std::string, std::map<std::string, std::string>>;

Snapshot Read(const std::string& file) {
    Snapshot s;
    for (const auto& sec : pellix::GetPrivateProfileSections(file))
        for (const auto& key : pellix::GetPrivateProfileKeys(sec, file))
            s[sec][key] = pellix::GetPrivateProfileString(sec, key, "", file);
    return s;
}

void Check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string file = "/tmp/pellix-fuzz-profile-" + std::to_string(getpid()) + ".ini";
    static const char* kSections[] = {"A", "a", "B", " Sec ", "x]y", "[x"};
    static const char* kKeys[] = {"k", "K", "x", "long key", "x=y", ";c"};

    size_t split = 0;
    while (split < size && data[split] != 0) ++split;
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), std::streamsize(split));
    }
    pellix::ClearPrivateProfileCache();

    for (size_t i = split + 1; i + 1 < size; i += 2) {
        std::string sec = kSections[data[i + 1] % 6];
        std::string key = kKeys[(data[i + 1] / 6) % 6];
        std::string value = "v" + std::to_string(i);
        switch (data[i] % 3) {
            case 0:
                if (pellix::WritePrivateProfileString(sec, key, value, file))
                    Check(pellix::GetPrivateProfileString(sec, key, "#", file) == value);
                break;
            case 1:
                Check(pellix::DeletePrivateProfileKey(sec, key, file));
                Check(pellix::GetPrivateProfileString(sec, key, "#", file) == "#");
                break;
            case 2:
                Check(pellix::DeletePrivateProfileSection(sec, file));
                Check(!pellix::PrivateProfileSectionExists(sec, file));
                break;
        }
        Snapshot cached = Read(file);
        pellix::ClearPrivateProfileCache();
        Check(cached == Read(file));
    }
    unlink(file.c_str());
    return 0;
}
