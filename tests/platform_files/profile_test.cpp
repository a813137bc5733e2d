// TProfile: the settings component's reading rules and its refusal to write half-named keys.
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/paths.h"
#include "platform/profile.h"
#include "support/temp_dir.h"

namespace pellix {
namespace {

using test::ReadFile;
using test::TempDir;
using test::WriteFile;

class Profile : public ::testing::Test {
protected:
    TempDir dir;
    std::string ini = dir.file("pellix.ini");
    // Bound to the temp file and section MAIN; declared after ini so the path is set before
    // TProfile is built.
    TProfile reg{ini, "MAIN"};
};

TEST_F(Profile, EmptyValueCountsAsAbsent) {
    WriteFile(ini, "[Main]\nSet=x\nEmpty=\n");
    reg.SetDefaultText("dflt");
    EXPECT_TRUE(reg.ValueExists("set"));
    EXPECT_FALSE(reg.ValueExists("Empty"));
    // Empty= is present, so the empty text is returned instead of the default.
    EXPECT_EQ(reg.ReadString("Empty"), "");  // present, so not the default
    EXPECT_EQ(reg.ReadString("Missing"), "dflt");
    EXPECT_TRUE(reg.ValueExists("Missing"));  // the default text stands in for it
    // Entry() names the key of the latest call, Missing here.
    EXPECT_EQ(reg.Entry(), "Missing");
}

TEST_F(Profile, IntegerAndBooleanRules) {
    // Integers must be all digits with an optional sign, else 0. So 12abc and the overflowing
    // number give 0, unlike GetPrivateProfileInt. Booleans are true only for 1, true or yes in any
    // case, so "2" and "on" are false.
    struct {
        const char* text;
        int integer;
        bool boolean;
    } rows[] = {
        {"42", 42, false},   {"-3", -3, false},   {"+5", 5, false},     {"1", 1, true},
        {"0", 0, false},     {"TRUE", 1, true},   {"True", 1, true},    {"yes", 1, true},
        {"YeS", 1, true},    {"no", 0, false},    {"false", 0, false},  {"on", 0, false},
        {"12abc", 0, false}, {"2", 2, false},     {"99999999999", 0, false},
    };
    for (const auto& r : rows) {
        // Each row overwrites the same key before reading it back.
        ASSERT_TRUE(reg.WriteString("Key", r.text));
        EXPECT_EQ(reg.ReadInteger("Key"), r.integer) << r.text;
        EXPECT_EQ(reg.ReadBoolean("Key"), r.boolean) << r.text;
    }
    EXPECT_EQ(reg.ReadInteger("Absent"), 0);
    EXPECT_FALSE(reg.ReadBoolean("Absent"));
}

TEST_F(Profile, WritesTextIntegerAndBoolean) {
    ASSERT_TRUE(reg.WriteInteger("Rows", -25));
    ASSERT_TRUE(reg.WriteBoolean("Hints", true));
    ASSERT_TRUE(reg.WriteBoolean("AutoZ", false));
    ASSERT_TRUE(reg.WriteString("Dir", "/tmp/down"));
    EXPECT_EQ(reg.Value(), "/tmp/down");
    EXPECT_EQ(reg.Entry(), "Dir");
    // Booleans are stored as True and False. The new section keeps the spelling MAIN given to the
    // constructor.
    EXPECT_EQ(ReadFile(ini), "[MAIN]\nRows=-25\nHints=True\nAutoZ=False\nDir=/tmp/down\n");
    // Key names are matched regardless of case.
    EXPECT_EQ(reg.ReadInteger("rows"), -25);
    EXPECT_TRUE(reg.ReadBoolean("HINTS"));
}

TEST_F(Profile, NothingWrittenOrReadWithAnEmptyName) {
    TProfile noSection(ini, "");
    TProfile noFile("", "MAIN");
    for (TProfile* p : {&noSection, &noFile, &reg}) {
        p->SetDefaultText("dflt");
        // An empty section, file or key blocks the write. The read then returns empty text, not
        // the default.
        EXPECT_FALSE(p->WriteString(p == &reg ? "" : "Key", "v"));
        EXPECT_EQ(p->ReadString(p == &reg ? "" : "Key"), "");
    }
    // None of the three attempts created the file.
    EXPECT_FALSE(std::filesystem::exists(ini));
}

TEST_F(Profile, DefaultFileLivesInTheProfileDirectory) {
    // A default-built TProfile writes WIN.INI under ProfileDir(), outside the temp directory, so
    // it is removed at the end.
    TProfile win;
    win.SetSection("Test");
    ASSERT_TRUE(win.WriteString("K", "v"));
    EXPECT_EQ(ReadFile(ProfileDir() + "WIN.INI"), "[Test]\nK=v\n");
    std::filesystem::remove(ProfileDir() + "WIN.INI");
}

}  // namespace
}  // namespace pellix
