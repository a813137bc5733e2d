// Files below a root: symlinks never followed, long names cut apart.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>

#include "platform/confined_file.h"
#include "support/temp_dir.h"

namespace pellix::test {
namespace {

// A root with a real subdirectory and three symlinks leading out of it: to an existing file, to a
// file not yet there, and to the outside directory. The outside file's content shows whether
// anything wrote through a link.
struct Tree {
    TempDir root, outside;
    Tree() {
        ::mkdir(root.file("sub").c_str(), 0777);
        WriteFile(outside.file("victim"), "keep");
        ::symlink(outside.file("victim").c_str(), root.file("link").c_str());
        ::symlink(outside.file("new").c_str(), root.file("dangling").c_str());
        ::symlink(outside.path().c_str(), root.file("dirlink").c_str());
    }
};

TEST(ConfinedFile, SymlinksAreNeverFollowed) {
    Tree t;
    struct Case {
        const char* rel;
        int flags;
        bool makeDirs;
        int err;   // 0: opens
    } cases[] = {
        {"sub/a", O_WRONLY | O_CREAT | O_TRUNC, false, 0},
        {"new/dir/b", O_WRONLY | O_CREAT, true, 0},
        {"link", O_WRONLY | O_TRUNC, false, ELOOP},
        {"link", O_WRONLY | O_APPEND, false, ELOOP},
        {"dangling", O_WRONLY | O_CREAT, false, ELOOP},
        {"dirlink/victim", O_WRONLY | O_TRUNC, false, ELOOP},
        {"dirlink/made", O_WRONLY | O_CREAT, true, ELOOP},
        {"sub/../../x", O_WRONLY | O_CREAT, true, EINVAL},
        {"/etc/passwd", O_RDONLY, false, EINVAL},
        {"missing/c", O_WRONLY | O_CREAT, false, ENOENT},
    };
    // OpenBelow returns a descriptor, or a negated errno when it refuses.
    for (const auto& c : cases) {
        const int fd = OpenBelow(t.root.path(), c.rel, c.flags, 0644, c.makeDirs);
        if (c.err == 0) {
            EXPECT_GE(fd, 0) << c.rel;
            if (fd >= 0) ::close(fd);
        } else {
            EXPECT_EQ(fd, -c.err) << c.rel;
        }
    }
    // After all cases nothing outside the root was truncated or created through any link.
    EXPECT_EQ(ReadFile(t.outside.file("victim")), "keep");
    EXPECT_NE(::access(t.outside.file("new").c_str(), F_OK), 0);
    EXPECT_NE(::access(t.outside.file("made").c_str(), F_OK), 0);

    struct stat st;
    // StatBelow reports on a final link itself, not its target, but refuses a path that passes
    // through a link.
    EXPECT_EQ(StatBelow(t.root.path(), "link", st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(StatBelow(t.root.path(), "dirlink/victim", st), -ELOOP);
    EXPECT_EQ(StatBelow(t.root.path(), "nothing", st), -ENOENT);
    EXPECT_EQ(MakeParentsBelow(t.root.path(), "dirlink/x/y"), -ELOOP);
    // OpenNoFollow refuses a final link even when only appending.
    EXPECT_EQ(OpenNoFollow(t.root.file("link"), O_WRONLY | O_APPEND, 0644), -ELOOP);
}

TEST(ConfinedFile, LongNamesFitAndStayDistinct) {
    // 305-byte names that differ only after the 300th byte, so a plain cut would make them equal.
    const std::string a = std::string(300, 'a') + "1.zip";
    const std::string b = std::string(300, 'a') + "2.zip";
    const std::string fa = FitNameComponent(a), fb = FitNameComponent(b);
    EXPECT_LE(fa.size(), size_t(NAME_MAX));
    // Fitted names stay distinct, come out the same for the same input, keep their extension, and
    // leave short names alone.
    EXPECT_NE(fa, fb);
    EXPECT_EQ(fa, FitNameComponent(a));
    EXPECT_EQ(fa.substr(fa.size() - 4), ".zip");
    EXPECT_EQ(FitNameComponent("short.txt"), "short.txt");
    // A cut never splits a UTF-8 character.
    std::string u;
    // 400 bytes of two-byte characters; an even offset for the '~' tag shows the cut fell between
    // characters.
    for (int i = 0; i < 200; ++i) u += "\xC3\xA9";
    const std::string fu = FitNameComponent(u);
    const size_t tag = fu.find('~');
    ASSERT_NE(tag, std::string::npos);
    EXPECT_EQ(tag % 2, 0u);

    TempDir d;
    // A fitted name is short enough for the file to be created.
    const int fd = OpenBelow(d.path(), fa, O_WRONLY | O_CREAT, 0644, false);
    EXPECT_GE(fd, 0);
    if (fd >= 0) ::close(fd);
}

}  // namespace
}  // namespace pellix::test
