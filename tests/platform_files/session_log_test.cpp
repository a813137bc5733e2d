// TLog: line format, fresh or appended file, lines on disk at once.
#include <gtest/gtest.h>

#include <unistd.h>

#include <regex>

#include "platform/session_log.h"
#include "support/temp_dir.h"

namespace pellix {
namespace {

using test::ReadFile;
using test::TempDir;
using test::WriteFile;

TEST(SessionLog, LineFormatByStamps) {
    TempDir dir;
    // Each row pairs the two stamp flags with the whole-file pattern after one Add. The date comes
    // first, and the parts are joined by " - ".
    struct {
        bool date, time;
        const char* pattern;
    } rows[] = {
        {true, true, R"(\d{4}-\d{2}-\d{2} - \d{2}:\d{2}:\d{2} - Connected\n)"},
        {false, true, R"(\d{2}:\d{2}:\d{2} - Connected\n)"},
        {true, false, R"(\d{4}-\d{2}-\d{2} - Connected\n)"},
        {false, false, R"(Connected\n)"},
    };
    for (const auto& r : rows) {
        TLog log;
        // Every row reuses one name, and each new TLog starts the file afresh, so the pattern must
        // match just the single new line.
        log.SetFilename(dir.file("pellix.log"));
        log.SetDateStamp(r.date);
        log.SetTimeStamp(r.time);
        ASSERT_TRUE(log.Add("Connected"));
        // Read while still open: each line is flushed as it is added.
        EXPECT_TRUE(std::regex_match(ReadFile(log.Filename()), std::regex(r.pattern))) << r.pattern;
    }
}

TEST(SessionLog, DefaultNameIsNotWrittenThroughASymlink) {
    TempDir dir;
    WriteFile(dir.file("victim"), "keep");
    ASSERT_EQ(symlink(dir.file("victim").c_str(), dir.file("pellix.log").c_str()), 0);
    TLog log;
    // false marks the name as a default one, which is not followed through a symlink. The Add
    // fails and the target keeps its text.
    log.SetFilename(dir.file("pellix.log"), false);
    EXPECT_FALSE(log.Add("Connected"));
    EXPECT_EQ(ReadFile(dir.file("victim")), "keep");
    TLog named;
    // An explicitly set name with append on is followed through the link into the target.
    named.SetFilename(dir.file("pellix.log"));
    named.SetAppendFile(true);
    EXPECT_TRUE(named.Add("Connected"));
    EXPECT_NE(ReadFile(dir.file("victim")), "keep");
}

TEST(SessionLog, FreshPerRunUnlessAppending) {
    TempDir dir;
    std::string name = dir.file("pellix.log");
    // Leftover from an earlier run, which a non-appending log discards.
    WriteFile(name, "old run\n");
    {
        TLog log;
        log.SetFilename(name);
        log.SetDateStamp(false);
        log.SetTimeStamp(false);
        ASSERT_TRUE(log.Add("one"));
        log.Close();  // closing and adding again in the same run keeps the run's lines
        ASSERT_TRUE(log.Add("two"));
    }
    // The old run's line is gone, but both of this run's lines remain.
    EXPECT_EQ(ReadFile(name), "one\ntwo\n");

    TLog log;
    log.SetFilename(name);
    // With append on, the earlier lines stay and the new one goes after them.
    log.SetAppendFile(true);
    log.SetDateStamp(false);
    log.SetTimeStamp(false);
    ASSERT_TRUE(log.Add("three"));
    EXPECT_EQ(ReadFile(name), "one\ntwo\nthree\n");
}

TEST(SessionLog, RelativeNameLandsInCurrentDirectory) {
    TempDir dir;
    char old[4096];
    ASSERT_NE(getcwd(old, sizeof old), nullptr);
    // The relative name resolves against the current directory, so it is switched here and
    // restored before the file is checked.
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    {
        TLog log;
        log.SetFilename("pellix.log");
        log.SetTimeStamp(false);
        log.SetDateStamp(false);
        EXPECT_TRUE(log.Add("here"));
    }
    ASSERT_EQ(chdir(old), 0);
    EXPECT_EQ(ReadFile(dir.file("pellix.log")), "here\n");
}

TEST(SessionLog, UnwritableFileReportsFailure) {
    TempDir dir;
    TLog log;
    // With no filename set, Add fails rather than writing anywhere.
    EXPECT_FALSE(log.Add("no name"));
    log.SetFilename(dir.file("missing/dir/pellix.log"));
    // A missing directory is not created, and Add reports the failure.
    EXPECT_FALSE(log.Add("no directory"));
}

}  // namespace
}  // namespace pellix
