// INI reader/writer. Every call sees the file as it is on disk (it may be
// edited by hand while the program runs); a parsed copy is reused only while
// the file is unchanged. A write rebuilds the file from its own lines, so
// comments, unknown lines, order and line ends survive, and replaces it by
// rename so a crash never leaves half a file.
#include "platform/private_profile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <climits>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "platform/paths.h"

namespace pellix {

namespace {

// One lock for all profile files: reads never see a file half replaced by a
// write of another thread, and two writers never lose each other's change.
std::mutex& ProfileMutex() {
    static std::mutex m;
    return m;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string Trim(const std::string& s) {
    size_t b = 0, e = s.size();
    while (b < e && IsBlank(s[b])) ++b;
    while (e > b && IsBlank(s[e - 1])) --e;
    return s.substr(b, e - b);
}

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

// ASCII-only folding: bytes above 127 (UTF-8 or a code page) compare as they are.
std::string Fold(std::string s) {
    for (char& c : s) c = Lower(c);
    return s;
}

bool SameName(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (Lower(a[i]) != Lower(b[i])) return false;
    return true;
}

// Cuts to at most `max` bytes without splitting a UTF-8 sequence; bytes that
// are not UTF-8 are cut where they fall.
std::string CutValue(std::string v, size_t max) {
    if (v.size() <= max) return v;
    auto cont = [&](size_t i) { return (static_cast<unsigned char>(v[i]) & 0xC0) == 0x80; };
    size_t cut = max;
    if (cont(cut)) {
        size_t lead = cut;
        while (lead > 0 && cut - lead < 3 && cont(lead)) --lead;
        unsigned char c = static_cast<unsigned char>(v[lead]);
        size_t len = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
        if (len > cut - lead) cut = lead;
    }
    v.resize(cut);
    return v;
}

struct Line {
    std::string text;  // without its line end
    std::string eol;   // "\n", "\r\n" or "" for a last line without one
};

enum class Kind { Other, Section, Key };

struct Parsed {
    Kind kind = Kind::Other;
    std::string name;   // section or key name, trimmed
    std::string value;  // key value, trimmed (quotes kept)
};

Parsed ParseLine(const std::string& raw) {
    Parsed p;
    std::string t = Trim(raw);
    if (t.empty() || t[0] == ';') return p;
    if (t[0] == '[') {
        size_t close = t.find(']');
        if (close == std::string::npos) return p;  // not a header: kept as an unknown line
        p.kind = Kind::Section;
        p.name = Trim(t.substr(1, close - 1));
        return p;
    }
    size_t eq = t.find('=');
    if (eq == std::string::npos || eq == 0) return p;
    p.kind = Kind::Key;
    p.name = Trim(t.substr(0, eq));
    p.value = Trim(t.substr(eq + 1));
    return p;
}

// A file as lines, each parsed once, with the first header of every section
// found by its folded name. Writes edit it in place and keep the index up to date.
struct File {
    std::vector<Line> lines;
    std::vector<Parsed> parsed;
    std::unordered_map<std::string, size_t> sections;  // folded name -> first header
    std::string eol = "\n";  // style for lines we add: that of the file's first line

    // A UTF-8 byte-order mark must not hide the first section header.
    Parsed ParseAt(size_t i) const {
        const std::string& t = lines[i].text;
        return i == 0 && t.rfind("\xEF\xBB\xBF", 0) == 0 ? ParseLine(t.substr(3)) : ParseLine(t);
    }

    void Reparse() {
        parsed.clear();
        sections.clear();
        parsed.reserve(lines.size());
        for (size_t i = 0; i < lines.size(); ++i) {
            parsed.push_back(ParseAt(i));
            if (parsed.back().kind == Kind::Section) sections.emplace(Fold(parsed.back().name), i);
        }
    }

    // Replaces a key line by another key line (headers stay where they are).
    void SetKeyLine(size_t i, std::string text) {
        lines[i].text = std::move(text);
        parsed[i] = ParseAt(i);
    }

    void Insert(size_t i, std::string text) {
        if (i > 0 && lines[i - 1].eol.empty()) lines[i - 1].eol = eol;  // last line had no line end
        lines.insert(lines.begin() + long(i), Line{std::move(text), eol});
        parsed.insert(parsed.begin() + long(i), ParseAt(i));
        for (auto& s : sections)
            if (s.second >= i) ++s.second;
        if (parsed[i].kind == Kind::Section) sections.emplace(Fold(parsed[i].name), i);
    }

    void Erase(size_t from, size_t to) {
        bool headers = false;
        for (size_t i = from; i < to; ++i) headers = headers || parsed[i].kind == Kind::Section;
        lines.erase(lines.begin() + long(from), lines.begin() + long(to));
        parsed.erase(parsed.begin() + long(from), parsed.begin() + long(to));
        if (from == 0 && !lines.empty()) parsed[0] = ParseAt(0);  // a mark may now lead a new first line
        if (!headers && from != 0) {
            for (auto& s : sections)
                if (s.second >= to) s.second -= to - from;
            return;
        }
        // Headers went (or the first line changed): a later duplicate may now be the first.
        sections.clear();
        for (size_t i = parsed.size(); i-- > 0;)
            if (parsed[i].kind == Kind::Section) sections[Fold(parsed[i].name)] = i;
    }

    std::optional<size_t> FindSection(const std::string& section) const {
        auto it = sections.find(Fold(Trim(section)));  // names are stored trimmed
        if (it == sections.end()) return std::nullopt;
        return it->second;
    }

    // One past the last line of the section whose header is at `header`.
    size_t SectionEnd(size_t header) const {
        size_t i = header + 1;
        while (i < lines.size() && parsed[i].kind != Kind::Section) ++i;
        return i;
    }

    std::string Text() const {
        size_t n = 0;
        for (const Line& l : lines) n += l.text.size() + l.eol.size();
        std::string data;
        data.reserve(n);
        for (const Line& l : lines) data.append(l.text).append(l.eol);
        return data;
    }
};

File Parse(const std::string& data) {
    File f;
    size_t pos = 0;
    bool styleSet = false;
    while (pos < data.size()) {
        size_t nl = data.find('\n', pos);
        Line l;
        if (nl == std::string::npos) {
            l.text = data.substr(pos);
            pos = data.size();
            // A last line cut after its CR: the CR is its line end, not part of a value.
            if (!l.text.empty() && l.text.back() == '\r') {
                l.text.pop_back();
                l.eol = "\r\n";
            }
        } else {
            l.text = data.substr(pos, nl - pos);
            l.eol = "\n";
            if (!l.text.empty() && l.text.back() == '\r') {
                l.text.pop_back();
                l.eol = "\r\n";
            }
            pos = nl + 1;
            if (!styleSet) {
                f.eol = l.eol;
                styleSet = true;
            }
        }
        f.lines.push_back(std::move(l));
    }
    f.Reparse();
    return f;
}

// Removes the CR and LF that would break a value out of its line.
std::string OneLine(const std::string& s) {
    std::string r = s;
    for (char& c : r)
        if (c == '\r' || c == '\n') c = ' ';
    return r;
}

// The last parse of each file, reused while the file's bytes are unchanged:
// the INI database reads and writes a file field by field, and parsing it
// afresh every time would make a large phone book quadratic. Comparing bytes
// rather than timestamps also catches an in-place edit made within the same
// clock tick. Guarded by ProfileMutex(); nothing outside the lock holds a File.
//
// Reading the whole file to compare is itself the cost for a big phone book,
// so a file whose identity, size and change times match the cached stat and
// that was last changed well before that stat was taken is trusted without
// reading (the "racily clean" rule: within the timestamp granularity an
// in-place edit could keep size and times, so recent files are still compared).
struct FileStamp {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = -1;
    timespec mtime{};
    timespec ctime{};
    timespec seen{};  // wall clock when the stamp was taken
};

struct CacheSlot {
    std::string data;
    std::shared_ptr<File> file;
    FileStamp stamp;
};

bool SameTime(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

std::optional<FileStamp> StampOf(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return std::nullopt;
    FileStamp s;
    s.dev = st.st_dev;
    s.ino = st.st_ino;
    s.size = st.st_size;
    s.mtime = st.st_mtim;
    s.ctime = st.st_ctim;
    clock_gettime(CLOCK_REALTIME, &s.seen);
    return s;
}

bool StampTrusted(const FileStamp& cached, const FileStamp& now) {
    if (cached.size < 0 || cached.dev != now.dev || cached.ino != now.ino || cached.size != now.size ||
        !SameTime(cached.mtime, now.mtime) || !SameTime(cached.ctime, now.ctime))
        return false;
    // Changed less than 2 s before the cached stat was taken: could be racy.
    return cached.seen.tv_sec - cached.ctime.tv_sec >= 2 && cached.seen.tv_sec - cached.mtime.tv_sec >= 2;
}
constexpr size_t kMaxCachedFiles = 16;

std::unordered_map<std::string, CacheSlot>& Cache() {
    static std::unordered_map<std::string, CacheSlot> cache;
    return cache;
}

std::optional<std::string> ReadAll(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string data;
    char buf[65536];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        data.append(buf, size_t(n));
    }
    close(fd);
    return data;
}

// The file as it is on disk now; empty (no lines) when it does not exist.
// Callers may edit it in place but must Save() it or Forget() it afterwards.
std::shared_ptr<File> Load(const std::string& path) {
    auto& cache = Cache();
    auto stamp = StampOf(path);
    auto it = cache.find(path);
    if (stamp && it != cache.end() && StampTrusted(it->second.stamp, *stamp)) return it->second.file;
    auto data = ReadAll(path);
    if (!data) {
        cache.erase(path);
        return std::make_shared<File>();
    }
    it = cache.find(path);
    if (it != cache.end() && it->second.data == *data) {
        if (stamp) it->second.stamp = *stamp;
        return it->second.file;
    }
    auto file = std::make_shared<File>(Parse(*data));
    if (cache.size() >= kMaxCachedFiles && it == cache.end()) cache.clear();
    cache[path] = CacheSlot{std::move(*data), file, stamp.value_or(FileStamp{})};
    return file;
}

void Forget(const std::string& path) { Cache().erase(path); }

bool WriteFileAtomically(const std::string& path, const std::string& data) {
    // Replace the file a symlink points at, not the link.
    std::string target = path;
    if (char* real = realpath(path.c_str(), nullptr)) {
        target = real;
        std::free(real);
    }
    std::string tmp = target + ".XXXXXX";
    int fd = mkstemp(tmp.data());
    if (fd < 0) return false;
    struct stat st {};
    if (stat(target.c_str(), &st) == 0) {
        fchmod(fd, st.st_mode & 07777);
    } else {
        mode_t mask = umask(0);
        umask(mask);
        fchmod(fd, 0666 & ~mask);
    }
    const char* p = data.data();
    size_t left = data.size();
    bool ok = true;
    while (left > 0) {
        ssize_t n = write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            ok = false;
            break;
        }
        p += n;
        left -= size_t(n);
    }
    if (ok && fdatasync(fd) != 0) ok = false;
    if (close(fd) != 0) ok = false;
    if (ok && rename(tmp.c_str(), target.c_str()) != 0) ok = false;
    if (!ok) unlink(tmp.c_str());
    return ok;
}

// Writes the edited file and remembers it as the file's current parse.
bool Save(const std::string& path, const std::shared_ptr<File>& f) {
    std::string data = f->Text();
    if (!WriteFileAtomically(path, data)) {
        Forget(path);  // the edits never reached the disk
        return false;
    }
    if (Cache().size() >= kMaxCachedFiles && !Cache().count(path)) Cache().clear();
    Cache()[path] = CacheSlot{std::move(data), f, StampOf(path).value_or(FileStamp{})};
    return true;
}

std::optional<std::string> RawValue(const std::string& section, const std::string& key,
                                    const std::string& path) {
    auto f = Load(path);
    auto h = f->FindSection(section);
    if (!h) return std::nullopt;
    size_t end = f->SectionEnd(*h);
    std::string k = Trim(key);
    for (size_t i = *h + 1; i < end; ++i) {
        const Parsed& p = f->parsed[i];
        if (p.kind == Kind::Key && SameName(p.name, k)) return p.value;
    }
    return std::nullopt;
}

}  // namespace

namespace {

// A raw value as the reading functions give it: one pair of enclosing quotes
// removed, cut to the longest value.
std::string Unquoted(std::string s) {
    if (s.size() >= 2 && (s.front() == '"' || s.front() == '\'') && s.back() == s.front())
        s = s.substr(1, s.size() - 2);
    return CutValue(std::move(s), kMaxProfileValue);
}

}  // namespace

std::string GetPrivateProfileString(const std::string& section, const std::string& key,
                                    const std::string& def, const std::string& fileName) {
    if (section.empty() || key.empty() || fileName.empty()) return CutValue(def, kMaxProfileValue);
    std::string path = ResolveProfilePath(fileName);
    std::optional<std::string> v;
    {
        std::lock_guard<std::mutex> lock(ProfileMutex());
        v = RawValue(section, key, path);
    }
    if (!v) return CutValue(def, kMaxProfileValue);
    return Unquoted(std::move(*v));
}

std::vector<std::vector<std::optional<std::string>>> GetPrivateProfileTable(
    const std::vector<std::string>& sections, const std::vector<std::string>& keys, const std::string& fileName) {
    std::vector<std::vector<std::optional<std::string>>> table(sections.size(),
                                                                std::vector<std::optional<std::string>>(keys.size()));
    if (fileName.empty()) return table;
    std::vector<std::string> wanted;
    for (const std::string& k : keys) wanted.push_back(Trim(k));
    std::string path = ResolveProfilePath(fileName);
    std::lock_guard<std::mutex> lock(ProfileMutex());
    auto f = Load(path);
    for (size_t s = 0; s < sections.size(); ++s) {
        auto h = sections[s].empty() ? std::nullopt : f->FindSection(sections[s]);
        if (!h) continue;
        for (size_t i = *h + 1, end = f->SectionEnd(*h); i < end; ++i) {
            const Parsed& p = f->parsed[i];
            if (p.kind != Kind::Key) continue;
            for (size_t k = 0; k < wanted.size(); ++k)
                if (!table[s][k] && !wanted[k].empty() && SameName(p.name, wanted[k])) table[s][k] = Unquoted(p.value);
        }
    }
    return table;
}

int GetPrivateProfileInt(const std::string& section, const std::string& key, int def,
                         const std::string& fileName) {
    std::string s = GetPrivateProfileString(section, key, "", fileName);
    if (s.empty()) return def;
    size_t i = 0;
    bool neg = false;
    if (s[i] == '+' || s[i] == '-') neg = s[i++] == '-';
    long long v = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
        v = v * 10 + (s[i] - '0');
        if (v > (long long)INT_MAX + 1) v = (long long)INT_MAX + 1;  // saturate, never overflow
    }
    if (neg) v = -v;
    if (v > INT_MAX) v = INT_MAX;
    return int(v);
}

namespace {

// Section and key as they are written, or false for names that would read
// back as something else (a comment, a header, a shorter section name).
bool WritableSection(std::string& sec) {
    sec = Trim(OneLine(sec));
    return !sec.empty() && sec.find(']') == std::string::npos;
}
bool WritableKey(std::string& k) {
    k = Trim(OneLine(k));
    return !k.empty() && k.find('=') == std::string::npos && k[0] != ';' && k[0] != '[';
}

void SetKey(File& f, const std::string& sec, const std::string& k, const std::string& v) {
    auto h = f.FindSection(sec);
    if (!h) {
        f.Insert(f.lines.size(), "[" + sec + "]");
        f.Insert(f.lines.size(), k + "=" + v);
        return;
    }
    size_t end = f.SectionEnd(*h);
    size_t lastKey = *h;
    for (size_t i = *h + 1; i < end; ++i) {
        const Parsed& p = f.parsed[i];
        if (p.kind != Kind::Key) continue;
        if (SameName(p.name, k)) {
            // Keep the key as spelled in the file and the blanks around its '='.
            const std::string& t = f.lines[i].text;
            size_t valueAt = t.find('=') + 1;
            while (valueAt < t.size() && IsBlank(t[valueAt])) ++valueAt;
            f.SetKeyLine(i, t.substr(0, valueAt) + v);
            return;
        }
        lastKey = i;
    }
    // New key after the section's last key, ahead of trailing blanks and comments.
    f.Insert(lastKey + 1, k + "=" + v);
}

// True when something was deleted.
bool EraseKey(File& f, const std::string& section, const std::string& key) {
    auto h = f.FindSection(section);
    if (!h) return false;
    bool changed = false;
    std::string k = Trim(key);
    // Every copy goes, so a duplicate further down cannot take the deleted key's place.
    for (size_t i = f.SectionEnd(*h); i-- > *h + 1;) {
        const Parsed& p = f.parsed[i];
        if (p.kind == Kind::Key && SameName(p.name, k)) {
            f.Erase(i, i + 1);
            changed = true;
        }
    }
    return changed;
}

}  // namespace

bool WritePrivateProfileString(const std::string& section, const std::string& key,
                               const std::string& value, const std::string& fileName) {
    if (section.empty() || key.empty() || fileName.empty()) return false;
    std::string path = ResolveProfilePath(fileName);
    std::string sec = section, k = key;
    if (!WritableSection(sec) || !WritableKey(k)) return false;
    std::lock_guard<std::mutex> lock(ProfileMutex());
    auto f = Load(path);
    SetKey(*f, sec, k, OneLine(value));
    return Save(path, f);
}

bool WritePrivateProfileEdits(const std::vector<ProfileEdit>& edits, const std::string& fileName) {
    if (fileName.empty()) return false;
    std::string path = ResolveProfilePath(fileName);
    std::vector<ProfileEdit> checked = edits;
    for (ProfileEdit& e : checked) {
        if (e.Section.empty() || e.Key.empty() || !WritableSection(e.Section) || !WritableKey(e.Key)) return false;
        if (e.Value) e.Value = OneLine(*e.Value);
    }
    std::lock_guard<std::mutex> lock(ProfileMutex());
    auto f = Load(path);
    bool changed = false;
    for (const ProfileEdit& e : checked) {
        if (e.Value) {
            SetKey(*f, e.Section, e.Key, *e.Value);
            changed = true;
        } else {
            changed = EraseKey(*f, e.Section, e.Key) || changed;
        }
    }
    return changed ? Save(path, f) : true;
}

bool DeletePrivateProfileKey(const std::string& section, const std::string& key,
                             const std::string& fileName) {
    if (section.empty() || key.empty() || fileName.empty()) return false;
    std::string path = ResolveProfilePath(fileName);
    std::lock_guard<std::mutex> lock(ProfileMutex());
    auto f = Load(path);
    return EraseKey(*f, section, key) ? Save(path, f) : true;
}

bool DeletePrivateProfileSection(const std::string& section, const std::string& fileName) {
    if (section.empty() || fileName.empty()) return false;
    std::string path = ResolveProfilePath(fileName);
    std::lock_guard<std::mutex> lock(ProfileMutex());
    auto f = Load(path);
    bool changed = false;
    // Every section of that name goes, so a later duplicate cannot reappear.
    while (auto h = f->FindSection(section)) {
        f->Erase(*h, f->SectionEnd(*h));
        changed = true;
    }
    return changed ? Save(path, f) : true;
}

std::vector<std::string> GetPrivateProfileKeys(const std::string& section, const std::string& fileName) {
    std::vector<std::string> keys;
    if (section.empty() || fileName.empty()) return keys;
    std::string path = ResolveProfilePath(fileName);
    std::lock_guard<std::mutex> lock(ProfileMutex());
    auto f = Load(path);
    auto h = f->FindSection(section);
    if (!h) return keys;
    std::unordered_set<std::string> seen;
    for (size_t i = *h + 1, end = f->SectionEnd(*h); i < end; ++i) {
        const Parsed& p = f->parsed[i];
        if (p.kind == Kind::Key && seen.insert(Fold(p.name)).second) keys.push_back(p.name);
    }
    return keys;
}

std::vector<std::string> GetPrivateProfileSections(const std::string& fileName) {
    std::vector<std::string> names;
    if (fileName.empty()) return names;
    std::string path = ResolveProfilePath(fileName);
    std::lock_guard<std::mutex> lock(ProfileMutex());
    auto f = Load(path);
    for (size_t i = 0; i < f->lines.size(); ++i) {
        const Parsed& p = f->parsed[i];
        if (p.kind == Kind::Section && f->FindSection(p.name) == i) names.push_back(p.name);
    }
    return names;
}

bool PrivateProfileSectionExists(const std::string& section, const std::string& fileName) {
    if (section.empty() || fileName.empty()) return false;
    std::string path = ResolveProfilePath(fileName);
    std::lock_guard<std::mutex> lock(ProfileMutex());
    return Load(path)->FindSection(section).has_value();
}

void ClearPrivateProfileCache() {
    std::lock_guard<std::mutex> lock(ProfileMutex());
    Cache().clear();
}

}  // namespace pellix
