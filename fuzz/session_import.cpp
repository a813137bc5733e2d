// Session lists of other programs (shared and downloaded, so not trusted):
// any bytes as a syncterm.lst, a minicom configuration and a PuTTY session
// file. Every entry that comes out must fit its fields.
#include <sys/stat.h>
#include <cerrno>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "phonebook/import_sessions.h"

namespace {

void Check(bool ok) {
    if (!ok) std::abort();
}

// What is imported must fit the record's fields; a skipped session only shows
// why, with its address as written (it never becomes a record).
void CheckAll(const std::vector<pellix::TImportedSession>& v) {
    for (const auto& s : v) {
        if (!s.Skip.empty()) continue;
        Check(s.Entry.Name.size() <= 20);
        Check(s.Entry.Wip.size() <= 40);
        Check(s.Entry.WPort.size() <= 10);
        Check(s.Entry.Phone.size() <= 40);
        Check(s.Entry.baud.size() == 1 && s.Entry.Data.size() == 1 && s.Entry.Stop.size() == 1);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string dir = "/tmp/pellix-fuzz-import-" + std::to_string(getpid());
    static const bool made = ::mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST;
    Check(made);
    const std::string file = dir + "/minirc.fuzz%20name";
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    const pellix::TPhoneEntry base = pellix::NewPhoneEntry("Direct to COM1");
    CheckAll(pellix::ImportSynctermList(file, base));
    CheckAll(pellix::ImportMinicomConfigs({file}, base));
    CheckAll(pellix::ImportPuttySessions(dir, base));
    return 0;
}
