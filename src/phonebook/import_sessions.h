// Sessions saved by other terminal programs, read into phone-book entries:
// the per-session files of PuTTY (~/.putty/sessions), SyncTERM's BBS list
// (syncterm.lst) and minicom's configuration files (minirc.*).
#pragma once
#include <functional>
#include <string>
#include <vector>

#include "phonebook/phone_book.h"

namespace pellix {

struct TImportedSession {
    TPhoneEntry Entry;
    std::string From;         // the file it came from
    std::string SerialPath;   // a serial session's device (mapped to a COM port on import)
    std::string Skip;         // why it is not imported; empty when it is
};

// The entries start as `base` (a new entry on the default device).
std::vector<TImportedSession> ImportPuttySessions(const std::string& dir, const TPhoneEntry& base);
std::vector<TImportedSession> ImportSynctermList(const std::string& file, const TPhoneEntry& base);
std::vector<TImportedSession> ImportMinicomConfigs(const std::vector<std::string>& files, const TPhoneEntry& base);

// Marks sessions whose name is taken (in the phone book or earlier in the
// list, letter case aside) as duplicates.
void MarkDuplicates(std::vector<TImportedSession>& sessions, const std::function<bool(const std::string&)>& exists);

// "%20" and friends in PuTTY's session file names.
std::string PercentDecode(const std::string& s);

}  // namespace pellix
