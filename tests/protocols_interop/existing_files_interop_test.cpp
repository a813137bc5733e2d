// What pellix-cli receive does with a file that is already there, against
// real senders (sb, sx, sz, gkermit) and a script's DOWNLOAD: kept unless
// --existing says otherwise, the incoming file under a free name; nothing cut,
// nothing lost when the line goes. The transfers of a test run at once, since
// lrzsz's own timers cost about a second each.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "shell.h"
#include "support/temp_dir.h"

namespace pellix::test {
namespace {

const std::string kCli = PELLIX_CLI;

struct Job {
    std::string dir;       // the destination, made fresh with `existing` in it
    std::vector<std::pair<std::string, std::string>> existing;
    std::string command;   // run in `dir`
    int status;            // pellix-cli's exit status
    std::vector<std::pair<std::string, std::string>> after;   // name, contents ("" = absent)
    std::string message;   // a line pellix-cli must print
};

struct ExistingFiles : ::testing::Test {
    TempDir src, dst;

    void Run(std::vector<Job>& jobs) {
        std::string script;
        for (size_t k = 0; k < jobs.size(); ++k) {
            Job& j = jobs[k];
            j.dir = dst.file(std::to_string(k));
            Bash("mkdir -p " + Quote(j.dir));
            for (const auto& [name, bytes] : j.existing) WriteFile(j.dir + "/" + name, bytes);
            const std::string out = dst.file(std::to_string(k));
            script += "( cd " + Quote(j.dir) + " && timeout 30 " + j.command + " >/dev/null 2>" + Quote(out + ".err") +
                      "; echo $? > " + Quote(out + ".rc") + " ) & ";
        }
        Bash(script + "wait");
        for (size_t k = 0; k < jobs.size(); ++k) {
            const Job& j = jobs[k];
            const std::string err = ReadFile(dst.file(std::to_string(k) + ".err"));
            SCOPED_TRACE(j.command + "\n" + err);
            EXPECT_EQ(std::atoi(ReadFile(dst.file(std::to_string(k) + ".rc")).c_str()), j.status);
            for (const auto& [name, bytes] : j.after) EXPECT_EQ(ReadFile(j.dir + "/" + name), bytes) << name;
            if (!j.message.empty()) {
                EXPECT_NE(err.find(j.message), std::string::npos);
            }
        }
    }
    std::string From(const std::string& sender) const {
        return Quote("exec:cd " + Quote(src.path()) + " && " + sender);
    }
};

TEST_F(ExistingFiles, KeptUnlessAskedForEveryProtocol) {
    WriteFile(src.file("up.txt"), "new");
    for (const char* d : {"a", "b", "c"}) {
        Bash("mkdir -p " + Quote(src.file(d)));
        WriteFile(src.file(std::string(d) + "/x.txt"), d);
    }
    const std::pair<std::string, std::string> mine{"up.txt", "old"}, dollar{"$p.txt", "my own"};
    const std::string sb = From("sb -q up.txt 2>/dev/null"), sz = "sz -q up.txt 2>/dev/null";
    std::vector<Job> jobs = {
        // A user's "$" file is no free name either.
        {"", {mine, dollar}, kCli + " receive -p ymodem --line " + sb, 0,
         {mine, dollar, {"up(1).txt", "new"}}, "up(1).txt: received"},
        {"", {mine, dollar}, kCli + " receive -p ymodem --existing protect --line " + sb, 1,
         {mine, dollar, {"up(1).txt", ""}}, ""},
        {"", {mine}, kCli + " receive -p ymodem --existing clobber --line " + sb, 0, {{"up.txt", "new"}}, ""},
        // Three files of one name from the sender: three files here, next to the one already here.
        {"", {{"x.txt", "here"}},
         kCli + " receive -p kermit --line " + From("gkermit -q -P -s a/x.txt b/x.txt c/x.txt 2>/dev/null"), 0,
         {{"x.txt", "here"}, {"x(1).txt", "a"}, {"x(2).txt", "b"}, {"x(3).txt", "c"}}, ""},
        // Xmodem's own FILE.
        {"", {mine}, kCli + " receive -p xmodem up.txt --line " + From("sx -q up.txt 2>/dev/null"), 0,
         {mine, {"up(1).txt", std::string("new") + std::string(125, '\x1a')}}, ""},
        // A Zmodem sender's wish to replace or append counts only with --existing sender.
        {"", {mine}, kCli + " receive -p zmodem --line " + From("sz -q -y up.txt 2>/dev/null"), 0,
         {mine, {"up(1).txt", "new"}}, ""},
        {"", {mine}, kCli + " receive -p zmodem --line " + From("sz -q -+ up.txt 2>/dev/null"), 0,
         {mine, {"up(1).txt", "new"}}, ""},
        {"", {mine}, kCli + " receive -p zmodem --existing sender --line " + From("sz -q -y up.txt 2>/dev/null"), 0,
         {{"up.txt", "new"}}, ""},
        {"", {mine}, kCli + " receive -p zmodem --existing sender --line " + From("sz -q -+ up.txt 2>/dev/null"), 0,
         {{"up.txt", "oldnew"}}, ""},
        {"", {mine}, kCli + " receive -p zmodem --existing protect --line " + From(sz), 1, {mine}, ""},
        // Nor does its wish to resume: that takes --recover here.
        {"", {{"up.txt", "ne"}}, kCli + " receive -p zmodem --line " + From("sz -q -r up.txt 2>/dev/null"), 0,
         {{"up.txt", "ne"}, {"up(1).txt", "new"}}, ""},
        // A script's download keeps the file too.
        {"", {mine, dollar}, kCli + " script --line " + sb + " " + Quote(src.file("down.scr")), 0,
         {mine, dollar, {"up(1).txt", "new"}}, ""},
    };
    WriteFile(src.file("down.scr"), "DOWNLOAD YMODEM\n");
    Run(jobs);
}

// A destination folder whose path passes 255 characters: names arrive whole,
// inside it. Characters that arrived before the host hung up are kept, and a
// host that sends nothing gets no received file.
TEST_F(ExistingFiles, LongFoldersAndEndedLinesLoseNothing) {
    WriteFile(src.file("one"), "1");
    WriteFile(src.file("two"), "2");
    const std::string folder = std::string(250, 'f');
    // A folder of 4069 characters, which a 28-character name would take past 4095.
    std::string deep;
    for (int i = 0; i < 19; ++i) deep += std::string(200, 'd') + "/";
    deep += std::string(250, 'd');
    const std::string longName = "name-of-twenty-eight-letters";
    WriteFile(src.file(longName), "L");
    std::vector<Job> jobs = {
        {"", {}, "mkdir -p " + deep + " && " + kCli + " receive -p ymodem -d " + deep + " --line " +
                     From("sb -q " + longName + " 2>/dev/null"),
         1, {}, "the name does not fit in the destination directory"},
        {"", {}, "mkdir " + folder + " && " + kCli + " receive -p ymodem -d " + folder + " --line " +
                     From("sb -q one two 2>/dev/null"),
         0, {{folder + "/one", "1"}, {folder + "/two", "2"}, {"one", ""}}, ""},
        {"", {}, kCli + " receive -p ascii got --line " + Quote("exec:printf 'hello world!'"), 3,
         {{"got", "hello world!"}}, ""},
        {"", {}, kCli + " receive -p ascii quiet --timeout 1 --line " + Quote("exec:sleep 3"), 1, {{"quiet", ""}},
         "nothing was received"},
        {"", {}, kCli + " receive -p ymodem --existing newer --line " + Quote("exec:true"), 2, {},
         "works with zmodem only"},
    };
    Run(jobs);
}

}  // namespace
}  // namespace pellix::test
