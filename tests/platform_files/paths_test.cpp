// Where files live: PELLIX_HOME over the XDG directories, created on demand.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

#include "platform/paths.h"
#include "support/temp_dir.h"

namespace pellix {
namespace {

// Sets (or clears) an environment variable for one test, then puts it back.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        value ? setenv(name, value, 1) : unsetenv(name);
    }
    ~ScopedEnv() { old_ ? setenv(name_, old_->c_str(), 1) : unsetenv(name_); }

private:
    const char* name_;
    std::optional<std::string> old_;
};

TEST(Paths, HomeOverridesBothAndIsCreated) {
    test::TempDir dir;
    std::string home = dir.file("new/home");
    ScopedEnv env("PELLIX_HOME", home.c_str());
    EXPECT_EQ(ApplicationDir(), home + "/");
    EXPECT_EQ(ProfileDir(), home + "/");
    EXPECT_TRUE(std::filesystem::is_directory(home));
}

TEST(Paths, XdgDirectoriesWithoutHome) {
    test::TempDir dir;
    ScopedEnv noHome("PELLIX_HOME", nullptr);
    ScopedEnv data("XDG_DATA_HOME", dir.file("data").c_str());
    ScopedEnv config("XDG_CONFIG_HOME", dir.file("config").c_str());
    EXPECT_EQ(ApplicationDir(), dir.file("data/pellix/"));
    EXPECT_EQ(ProfileDir(), dir.file("config/pellix/"));

    // Unset or relative XDG values fall back to the user's home.
    ScopedEnv user("HOME", dir.path().c_str());
    ScopedEnv relative("XDG_CONFIG_HOME", "relative/dir");
    ScopedEnv unset("XDG_DATA_HOME", nullptr);
    EXPECT_EQ(ProfileDir(), dir.file(".config/pellix/"));
    EXPECT_EQ(ApplicationDir(), dir.file(".local/share/pellix/"));
}

TEST(Paths, BareProfileNamesGoToTheProfileDirectory) {
    EXPECT_EQ(ResolveProfilePath("PELLIX66.INI"), ProfileDir() + "PELLIX66.INI");
    EXPECT_EQ(ResolveProfilePath("/etc/x.ini"), "/etc/x.ini");
    EXPECT_EQ(ResolveProfilePath("sub/x.ini"), "sub/x.ini");
}

}  // namespace
}  // namespace pellix
