// Readers for other programs' session lists.
#include "phonebook/import_sessions.h"

#include <dirent.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <map>
#include <set>

#include "phonebook/entry_line.h"
#include "platform/shown_text.h"

namespace pellix {

namespace {

constexpr size_t kNameWidth = 20;
// One mebibyte: ReadLines gives up once the lines read pass this size.
constexpr size_t kMaxFileBytes = 1 << 20;   // a session list is small; anything bigger is not one

std::string Trim(const std::string& s) {
    size_t a = 0, b = s.size();
    while (a < b && std::isspace(static_cast<unsigned char>(s[a]))) ++a;
    while (b > a && std::isspace(static_cast<unsigned char>(s[b - 1]))) --b;
    return s.substr(a, b - a);
}

std::string Lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

bool ReadLines(const std::string& file, std::vector<std::string>& lines) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return false;
    std::string line;
    size_t total = 0;
    while (std::getline(in, line)) {
        // The count includes one byte per line break, so a file just over the limit fails even if
        // its last line has none.
        total += line.size() + 1;
        if (total > kMaxFileBytes) return false;
        // Strips CR from CRLF files so values carry no stray carriage return.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
    }
    return true;
}

int Number(const std::string& s, int fallback) {
    try {
        size_t used = 0;
        // stoi allows leading blanks and ignores trailing text, so " 8N1" gives 8; no number or
        // overflow gives the fallback.
        const int v = std::stoi(s, &used);
        return used ? v : fallback;
    } catch (const std::exception&) {
        return fallback;
    }
}

int BaudIndex(int bps) {
    // Picks the fastest table rate not above bps: 14400 gives index 5 (9600); anything below 300
    // gives 0.
    for (int i = 9; i >= 0; --i)
        if (static_cast<int>(kBaudRates[i]) <= bps) return i;
    return 0;
}

// At most `width` bytes, never ending inside a UTF-8 character.
std::string CutUtf8(const std::string& s, size_t width) {
    if (s.size() <= width) return s;
    size_t cut = width;
    while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
    return s.substr(0, cut);
}

bool IsControl(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }

// A name the phone book cannot hold as its key is shown and skipped; the
// others still go in.
void SetName(TImportedSession& s, const std::string& name) {
    // Trimmed before cutting so leading blanks do not use up the width, and again after in case
    // the cut leaves a trailing blank.
    const std::string cut = Trim(CutUtf8(Trim(name), kNameWidth));
    s.Entry.Name = cut;
    if (cut.empty()) {
        s.Skip = "no name";
    } else if (std::any_of(cut.begin(), cut.end(), IsControl)) {
        s.Skip = "the name holds a control character";
        s.Entry.Name = ShownText(cut);   // shown, never stored
    } else {
        // Any other reason the phone book cannot hold the name comes from IniKeyProblem.
        s.Skip = IniKeyProblem(cut);
    }
}

void SetTcp(TImportedSession& s, const std::string& host, const std::string& port) {
    s.Entry.Contype = "1";
    s.Entry.Wmode = "0";
    // The host is cut to 40 bytes and the port to 10; an empty port becomes the "telnet" service
    // name.
    s.Entry.Wip = host.substr(0, 40);
    s.Entry.WPort = port.empty() ? "telnet" : port.substr(0, 10);
    if (host.empty()) s.Skip = "no host";
}

void SetSerial(TImportedSession& s, const std::string& device, const TLineSettings& line) {
    s.Entry.Contype = "0";
    s.SerialPath = device;
    StoreLineSettings(line, s.Entry);
    if (device.empty()) s.Skip = "no serial device";
}

}  // namespace

std::string PercentDecode(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        // Only '%' followed by two hex digits is decoded; anything else is kept as it stands, so
        // "My%20BBS" gives "My BBS" and "100%" stays.
        if (s[i] == '%' && i + 2 < s.size() + 0 && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
            out.push_back(static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16)));
            i += 2;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

// One file per session, "Key=Value" lines; the file name is the session's
// name, percent-encoded.
std::vector<TImportedSession> ImportPuttySessions(const std::string& dir, const TPhoneEntry& base) {
    std::vector<std::string> names;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d))
            if (e->d_name[0] != '.') names.emplace_back(e->d_name);
        ::closedir(d);
    }
    // Sorted so the imported list comes out in a stable order whatever readdir returns.
    std::sort(names.begin(), names.end());
    std::vector<TImportedSession> out;
    for (const std::string& file : names) {
        const std::string name = PercentDecode(file);
        if (name == "Default Settings") continue;
        std::vector<std::string> lines;
        if (!ReadLines(dir + "/" + file, lines)) continue;
        std::map<std::string, std::string> kv;
        for (const std::string& l : lines) {
            const size_t eq = l.find('=');
            // The key runs up to the first '='; a repeated key keeps its last value.
            if (eq != std::string::npos) kv[l.substr(0, eq)] = l.substr(eq + 1);
        }
        TImportedSession s{base, dir + "/" + file, "", ""};
        SetName(s, name);
        const std::string proto = Lower(kv["Protocol"]);
        if (proto == "serial") {
            TLineSettings line;
            line.BaudIndex = BaudIndex(Number(kv["SerialSpeed"], 9600));
            line.DataIndex = std::clamp(8 - Number(kv["SerialDataBits"], 8), 0, 3);
            // Stop bits are stored in half-bits: 2 means one stop bit, 4 or more means two.
            line.StopIndex = Number(kv["SerialStopHalfbits"], 2) >= 4 ? 1 : 0;
            line.Parity = std::clamp(Number(kv["SerialParity"], 0), 0, 4);
            const int flow = Number(kv["SerialFlowControl"], 1);   // 0 none, 1 XON/XOFF, 2 RTS/CTS, 3 DSR/DTR
            line.RtsCts = flow == 2;
            line.DtrDsr = flow == 3;
            line.SwTransmit = line.SwReceive = flow == 1;
            SetSerial(s, Trim(kv["SerialLine"]), line);
        } else if (proto == "telnet" || proto == "raw" || proto.empty()) {
            SetTcp(s, Trim(kv["HostName"]), Trim(kv["PortNumber"]));
        } else {
            if (s.Skip.empty()) s.Skip = proto + " sessions are not supported";
            s.Entry.Wip = Trim(kv["HostName"]);
        }
        // Sessions whose name trims to nothing are left out; all others are listed, skipped or
        // not.
        if (!s.Entry.Name.empty() || s.Skip.empty()) out.push_back(s);
    }
    return out;
}

// INI: one section per BBS, "Key=Value" lines under it.
std::vector<TImportedSession> ImportSynctermList(const std::string& file, const TPhoneEntry& base) {
    std::vector<std::string> lines;
    std::vector<TImportedSession> out;
    if (!ReadLines(file, lines)) return out;
    std::string section;
    std::vector<std::pair<std::string, std::map<std::string, std::string>>> bbs;
    for (const std::string& raw : lines) {
        const std::string l = Trim(raw);
        if (l.empty() || l[0] == ';' || l[0] == '#') continue;
        if (l.front() == '[' && l.back() == ']') {
            bbs.emplace_back(l.substr(1, l.size() - 2), std::map<std::string, std::string>{});
            continue;
        }
        const size_t eq = l.find('=');
        // Key lines before the first section header have no BBS to belong to and are dropped.
        if (eq == std::string::npos || bbs.empty()) continue;
        bbs.back().second[Lower(Trim(l.substr(0, eq)))] = Trim(l.substr(eq + 1));
    }
    for (auto& [name, kv] : bbs) {
        TImportedSession s{base, file, "", ""};
        SetName(s, name);
        const std::string type = Lower(kv["connectiontype"]);
        const std::string address = kv["address"];
        if (type == "telnet" || type == "raw" || type.empty()) {
            // A missing port key means 23; a present but empty one is passed on and becomes
            // "telnet".
            SetTcp(s, address, kv.count("port") ? kv["port"] : "23");
        } else if (type == "serial") {
            TLineSettings line;
            line.BaudIndex = BaudIndex(Number(kv["bpsrate"], 115200));
            SetSerial(s, address, line);
        } else if (type == "modem") {
            s.Entry.Contype = "0";
            s.Entry.Phone = address.substr(0, 40);
            if (address.empty()) s.Skip = "no number";
        } else {
            if (s.Skip.empty()) s.Skip = type + " sessions are not supported";
            s.Entry.Wip = address;
        }
        out.push_back(s);
    }
    return out;
}

// "pu KEY VALUE" lines; the session is named after the file's suffix
// (minirc.NAME, .minirc.NAME).
std::vector<TImportedSession> ImportMinicomConfigs(const std::vector<std::string>& files, const TPhoneEntry& base) {
    std::vector<TImportedSession> out;
    for (const std::string& file : files) {
        std::vector<std::string> lines;
        if (!ReadLines(file, lines)) continue;
        std::map<std::string, std::string> kv;
        for (const std::string& raw : lines) {
            const std::string l = Trim(raw);
            // Both "pu" and "pr" lines are read; the key is lower-cased and the value is the rest
            // after the first blank or tab.
            if (l.rfind("pu ", 0) != 0 && l.rfind("pr ", 0) != 0) continue;
            const std::string rest = Trim(l.substr(3));
            const size_t sp = rest.find_first_of(" \t");
            if (sp == std::string::npos) continue;
            kv[Lower(rest.substr(0, sp))] = Trim(rest.substr(sp));
        }
        // With no '/' the find gives npos, and npos + 1 wraps to 0, so the whole string is the
        // name.
        std::string name = file.substr(file.find_last_of('/') + 1);
        const size_t dot = name.find("minirc.");
        // For example, "/etc/minirc.dfl" becomes "dfl", renamed "minicom" below, and ".minirc.bbs"
        // becomes "bbs".
        name = dot == std::string::npos ? name : name.substr(dot + 7);
        if (name == "dfl") name = "minicom";
        TImportedSession s{base, file, "", ""};
        SetName(s, name);
        TLineSettings line;
        line.BaudIndex = BaudIndex(Number(kv["baudrate"], 115200));
        line.DataIndex = std::clamp(8 - Number(kv["bits"], 8), 0, 3);
        const std::string parity = Lower(kv["parity"]);
        line.Parity = parity == "o" ? 1 : parity == "e" ? 2 : parity == "m" ? 3 : parity == "s" ? 4 : 0;
        line.StopIndex = Number(kv["stopbits"], 1) == 2 ? 1 : 0;
        // RTS/CTS is on unless the file sets rtscts to something other than "yes".
        line.RtsCts = !kv.count("rtscts") || Lower(kv["rtscts"]) == "yes";
        line.SwTransmit = line.SwReceive = Lower(kv["xonxoff"]) == "yes";
        SetSerial(s, kv.count("port") ? kv["port"] : "/dev/modem", line);
        out.push_back(s);
    }
    return out;
}

void MarkDuplicates(std::vector<TImportedSession>& sessions, const std::function<bool(const std::string&)>& exists) {
    std::set<std::string> seen;
    for (TImportedSession& s : sessions) {
        if (!s.Skip.empty()) continue;
        const std::string key = Lower(s.Entry.Name);
        // Names are compared case-insensitively within the batch, so the first of "BBS" and "bbs"
        // goes in; the phone-book check gets the name as it stands.
        if (exists(s.Entry.Name) || !seen.insert(key).second) s.Skip = "already in the phone book";
    }
}

}  // namespace pellix
