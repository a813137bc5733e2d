// Symlink-safe file access below a root directory.
#include "platform/confined_file.h"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace pellix {

namespace {

// Closes on every path out.
struct Fd {
    // -1 means no descriptor is held; early returns from the walk still close whatever directory
    // is open.
    int v = -1;
    ~Fd() {
        if (v >= 0) ::close(v);
    }
};

// Walks root/rel up to its last component; dirFd receives the parent directory.
// Returns 0 and the last component in `leaf`, or -errno.
int WalkToParent(const std::string& root, const std::string& rel, bool makeDirs, Fd& dirFd, std::string& leaf) {
    if (rel.empty() || rel.front() == '/') return -EINVAL;
    // The root is opened without O_NOFOLLOW, so it may itself be a symlink; an empty root means
    // the current directory.
    dirFd.v = ::open(root.empty() ? "." : root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd.v < 0) return -errno;
    size_t from = 0;
    // Each component before the last '/' is opened from the one before it: "a/b/c.txt" opens a,
    // then b, and leaves "c.txt"; empty parts from doubled slashes are skipped.
    for (size_t k = rel.find('/'); k != std::string::npos; from = k + 1, k = rel.find('/', from)) {
        const std::string part = rel.substr(from, k - from);
        if (part.empty()) continue;
        if (part == "." || part == "..") return -EINVAL;
        int next = ::openat(dirFd.v, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0 && errno == ENOENT && makeDirs) {
            // EEXIST is let through when the directory appeared meanwhile, and the reopen still
            // uses O_NOFOLLOW, so a symlink put there is refused.
            if (::mkdirat(dirFd.v, part.c_str(), 0777) != 0 && errno != EEXIST) return -errno;
            next = ::openat(dirFd.v, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        }
        // A symlinked directory reads as "not a directory" here.
        if (next < 0) return errno == ENOTDIR ? -ELOOP : -errno;
        ::close(dirFd.v);
        // The child takes the parent's place only once it is open, so dirFd holds exactly one
        // directory at a time.
        dirFd.v = next;
    }
    leaf = rel.substr(from);
    // A trailing slash leaves an empty leaf and is refused.
    if (leaf.empty() || leaf == "." || leaf == "..") return -EINVAL;
    return 0;
}

}  // namespace

int OpenBelow(const std::string& root, const std::string& rel, int flags, mode_t mode, bool makeDirs) {
    Fd dir;
    std::string leaf;
    if (int r = WalkToParent(root, rel, makeDirs, dir, leaf); r < 0) return r;
    // O_NOFOLLOW on the last component makes a symlink there fail instead of being opened through.
    const int fd = ::openat(dir.v, leaf.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
    return fd < 0 ? -errno : fd;
}

int MakeParentsBelow(const std::string& root, const std::string& rel) {
    Fd dir;
    std::string leaf;
    return WalkToParent(root, rel, true, dir, leaf);
}

int StatBelow(const std::string& root, const std::string& rel, struct stat& st) {
    Fd dir;
    std::string leaf;
    if (int r = WalkToParent(root, rel, false, dir, leaf); r < 0) return r;
    return ::fstatat(dir.v, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : -errno;
}

std::string FitNameComponent(const std::string& name) {
    if (name.size() <= NAME_MAX) return name;
    // FNV-1a over the whole name keeps the cut deterministic and distinct.
    uint64_t h = 1469598103934665603ull;
    for (unsigned char c : name) h = (h ^ c) * 1099511628211ull;
    char tag[20];
    std::snprintf(tag, sizeof tag, "~%016llx", static_cast<unsigned long long>(h));
    std::string ext;
    const size_t dot = name.find_last_of('.');
    constexpr size_t kKeptExtension = 16;
    // The extension is kept only when its dot is not the first byte and it is at most 16 bytes
    // long, dot included.
    if (dot != std::string::npos && dot > 0 && name.size() - dot <= kKeptExtension) ext = name.substr(dot);
    // Where NAME_MAX is 255, a 300-byte name ending ".txt" keeps a 234-byte head, then the 17-byte
    // tag ("~" and 16 hex digits) and ".txt": exactly 255.
    std::string head = name.substr(0, NAME_MAX - ext.size() - std::strlen(tag));
    // Don't leave half of a UTF-8 sequence behind.
    while (!head.empty() && (static_cast<unsigned char>(head.back()) & 0xC0) == 0x80) head.pop_back();
    // Once trailing continuation bytes are gone, a lead byte left at the end is dropped as well.
    if (!head.empty() && (static_cast<unsigned char>(head.back()) & 0xC0) == 0xC0) head.pop_back();
    return head + tag + ext;
}

std::string NumberedName(const std::string& path, int n) {
    const size_t slash = path.find_last_of('/');
    const std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    const std::string name = path.substr(dir.size());
    const size_t dot = name.find_last_of('.');
    const bool hasExt = dot != std::string::npos && dot > 0;
    const std::string stem = hasExt ? name.substr(0, dot) : name;
    const std::string ext = hasExt ? name.substr(dot) : std::string();
    // "logs/a.txt" with n 3 gives "logs/a(3).txt"; "logs/.profile" gives "logs/.profile(3)".
    return dir + FitNameComponent(stem + "(" + std::to_string(n) + ")" + ext);
}

std::string FreeFileName(const std::string& path) {
    struct stat st;
    // lstat, so a dangling symlink counts as taken.
    if (::lstat(path.c_str(), &st) != 0) return path;
    for (int i = 1; i <= kMaxFreeNames; ++i) {
        const std::string candidate = NumberedName(path, i);
        if (::lstat(candidate.c_str(), &st) != 0) return candidate;
    }
    return {};
}

int CreateFreeBelow(const std::string& root, const std::string& rel, int flags, mode_t mode, bool makeDirs,
                    std::string& used) {
    // i 0 tries rel itself, then numbered names up to 999. O_CREAT | O_EXCL checks and creates in
    // one step, so a name taken meanwhile only moves on to the next one, and any error other than
    // EEXIST is returned at once.
    for (int i = 0; i <= kMaxFreeNames; ++i) {
        const std::string candidate = i == 0 ? rel : NumberedName(rel, i);
        const int fd = OpenBelow(root, candidate, flags | O_CREAT | O_EXCL, mode, makeDirs);
        if (fd == -EEXIST) continue;
        if (fd >= 0) used = candidate;
        return fd;
    }
    return -EEXIST;
}

int OpenNoFollow(const std::string& path, int flags, mode_t mode) {
    // Only the last component is guarded; directories on the way may still be symlinks.
    const int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
    return fd < 0 ? -errno : fd;
}

}  // namespace pellix
