// Where Pellix keeps its files.
#pragma once
#include <cstdio>
#include <string>

namespace pellix {

// Phone.Dat, macro and key map files, Upload/, Download/, Scripts/.
// $PELLIX_HOME, else $XDG_DATA_HOME/pellix, else ~/.local/share/pellix.
// Created when missing. Always ends with "/".
std::string ApplicationDir();

// Where settings files such as "PELLIX66.INI" live.
// $PELLIX_HOME, else $XDG_CONFIG_HOME/pellix, else ~/.config/pellix.
// Created when missing. Always ends with "/".
std::string ProfileDir();

// A name without a directory part lives in ProfileDir(); anything else stands as given.
std::string ResolveProfilePath(const std::string& fileName);

// Opens `path` for writing (appending, or afresh). A name the user did not
// give explicitly is opened with `followSymlink` false: a symbolic link in
// its place is refused (null, errno ELOOP) rather than written through.
std::FILE* OpenOutputFile(const std::string& path, bool append, bool followSymlink);

// Makes every missing directory of `dir`; false when that fails.
bool MakeDirectories(const std::string& dir);

}  // namespace pellix
