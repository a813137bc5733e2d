// Files below a root directory, reached one component at a time without following
// symlinks, so a name that came from outside can never lead out of the root.
#pragma once
#include <sys/stat.h>
#include <sys/types.h>

#include <string>

namespace pellix {

// `rel` is a relative path with "/" separators and no "." or ".." components.
// The root itself may be a symlink (the user named it); nothing below it may be.

// Opens root/rel with `flags` (O_NOFOLLOW is added). makeDirs creates missing
// directories on the way. Returns the fd, or -errno (ELOOP for a symlink).
int OpenBelow(const std::string& root, const std::string& rel, int flags, mode_t mode, bool makeDirs);

// Makes the missing directories of root/rel (not its last component), as OpenBelow.
int MakeParentsBelow(const std::string& root, const std::string& rel);

// lstat of root/rel with every directory on the way checked as for OpenBelow.
// 0, or -errno (-ENOENT when it, or a directory on the way, does not exist).
int StatBelow(const std::string& root, const std::string& rel, struct stat& st);

// A name component that fits NAME_MAX bytes: longer ones are cut and given a
// suffix made from the whole name, so two long names never come out the same.
std::string FitNameComponent(const std::string& name);

// How many other names a taken name may get: "name(1).ext" .. "name(999).ext".
constexpr int kMaxFreeNames = 999;

// The n-th other name of a path: "dir/name.ext" -> "dir/name(n).ext" (a name
// that starts with its only dot, ".profile", has no extension). The last
// component still fits NAME_MAX.
std::string NumberedName(const std::string& path, int n);

// `path` when nothing is there (not even a dangling symlink), else the first
// of its numbered names that is free; empty when all are taken. A hint only:
// the file itself is made with CreateFreeBelow.
std::string FreeFileName(const std::string& path);

// Creates root/rel new (O_CREAT | O_EXCL, never through a symlink), or when
// that name is taken, the first of its numbered names that can be created, so
// nothing that exists is ever opened. `used` receives the name taken. fd, or
// -errno (-EEXIST when every name is taken).
int CreateFreeBelow(const std::string& root, const std::string& rel, int flags, mode_t mode, bool makeDirs,
                    std::string& used);

// Opens a file the user did not name explicitly (a default log, trace or capture
// name) without following a symlink at its last component. fd or -errno.
int OpenNoFollow(const std::string& path, int flags, mode_t mode);

}  // namespace pellix
