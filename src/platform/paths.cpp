/*
 * Works out Pellix's data and settings directories from the environment: $PELLIX_HOME wins, else
 * an absolute XDG variable, else a fallback under $HOME (or "." when HOME is empty). Both
 * directory functions create the directory on every call and return it with a trailing slash.
 * Profile file names without a slash are joined onto ProfileDir().
 */
#include "platform/paths.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace pellix {

namespace {
std::string EnvOr(const char* name) {
    const char* v = std::getenv(name);
    return (v && *v) ? std::string(v) : std::string();
}

std::string WithSlash(std::string dir) {
    if (dir.empty() || dir.back() != '/') dir += '/';
    return dir;
}

std::string Resolve(const char* xdgVar, const char* fallback) {
    std::string dir = EnvOr("PELLIX_HOME");
    if (dir.empty()) {
        std::string base = EnvOr(xdgVar);
        // E.g. XDG_CONFIG_HOME=conf is ignored and gives $HOME/.config/pellix.
        if (base.empty() || base[0] != '/') {  // relative XDG paths are invalid and ignored
            std::string home = EnvOr("HOME");
            base = (home.empty() ? std::string(".") : home) + "/" + fallback;
        }
        dir = base + "/pellix";
    }
    MakeDirectories(dir);
    return WithSlash(dir);
}
}  // namespace

bool MakeDirectories(const std::string& dir) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    // Success is judged by is_directory, so an already existing directory also yields true.
    return std::filesystem::is_directory(dir, ec);
}

std::string ApplicationDir() { return Resolve("XDG_DATA_HOME", ".local/share"); }

std::string ProfileDir() { return Resolve("XDG_CONFIG_HOME", ".config"); }

std::string ResolveProfilePath(const std::string& fileName) {
    if (fileName.find('/') != std::string::npos) return fileName;
    return ProfileDir() + fileName;
}

std::FILE* OpenOutputFile(const std::string& path, bool append, bool followSymlink) {
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC);
    if (!followSymlink) flags |= O_NOFOLLOW;
    const int fd = ::open(path.c_str(), flags, 0666);
    if (fd < 0) return nullptr;
    // If fdopen fails no FILE owns the descriptor, so it is closed here.
    std::FILE* f = ::fdopen(fd, append ? "ab" : "wb");
    if (!f) ::close(fd);
    return f;
}

}  // namespace pellix
