// Private-profile files: lookup rules, and writes that leave the rest of the file alone.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "platform/paths.h"
#include "platform/private_profile.h"
#include "support/temp_dir.h"

namespace pellix {
namespace {

using test::ReadFile;
using test::TempDir;
using test::WriteFile;

class PrivateProfile : public ::testing::Test {
protected:
    TempDir dir;
    // Declared after dir, so dir is already built when dir.file runs. Reversing the two members
    // would call it on an unconstructed object. No file exists at this path until a test writes
    // one.
    std::string ini = dir.file("test.ini");
};

TEST_F(PrivateProfile, LookupIgnoresCaseBlanksAndOneQuotePair) {
    // The file mixes CRLF ends, blanks around keys and values, a commented-out key, duplicate keys
    // and a second section spelled [main]. Each row below checks one lookup rule against it.
    WriteFile(ini,
              "; Port=ignored\r\n"
              "[Main]\r\n"
              "  Port = COM2  \r\n"
              "Name=\"  Quoted value \"\r\n"
              "Single='x'\r\n"
              "Half=\"open\r\n"
              "Empty=\r\n"
              "Dup=first\r\n"
              "Dup=second\r\n"
              "[ Other ]\r\n"
              "Port=COM9\r\n"
              "[main]\r\n"
              "Late=shadowed by the first [Main]\r\n");
    // Each row gives the section and key as asked and the expected result, with "def" marking a
    // fallback to the default. Late lives only in the second [main], which the first matching
    // section shadows. "; Port" is no key, since its line is a comment. Half keeps its quote
    // because only a matching pair is stripped.
    struct {
        const char *section, *key, *want;
    } rows[] = {
        {"MAIN", "port", "COM2"},      {"main", "PORT", "COM2"},        {"Main", "Name", "  Quoted value "},
        {"Main", "Single", "x"},       {"Main", "Half", "\"open"},      {"Main", "Empty", ""},
        {"Main", "Dup", "first"},      {"other", "port", "COM9"},       {"Main", "Missing", "def"},
        {"Nowhere", "Port", "def"},    {"Main", "Late", "def"},          {"Main", "; Port", "def"},
    };
    for (const auto& r : rows) {
        // The streamed section and key name the failing row in the failure message.
        EXPECT_EQ(GetPrivateProfileString(r.section, r.key, "def", ini), r.want) << r.section << "/" << r.key;
    }
    // A file that does not exist reads like an empty one: the default comes back.
    EXPECT_EQ(GetPrivateProfileString("Main", "Port", "def", dir.file("absent.ini")), "def");
}

TEST_F(PrivateProfile, IntegerTakesLeadingDigits) {
    // The values show leading-digit parsing. "12abc" gives 12, "abc" gives 0 rather than the
    // default, and an empty value gives the default 99. The overflowing number is clamped to
    // INT_MAX, and a sign with blanks around it is accepted.
    WriteFile(ini, "[S]\nA=42\nB= -7 \nC=12abc\nD=abc\nE=\nF=99999999999\nG=+5\n");
    struct {
        const char* key;
        int want;
    } rows[] = {{"A", 42}, {"B", -7}, {"C", 12}, {"D", 0}, {"E", 99}, {"F", INT_MAX}, {"G", 5}, {"Absent", 99}};
    for (const auto& r : rows) EXPECT_EQ(GetPrivateProfileInt("S", r.key, 99, ini), r.want) << r.key;
}

TEST_F(PrivateProfile, LongValuesAreCutTo255WithoutSplittingACharacter) {
    std::string longValue(300, 'a');
    ASSERT_TRUE(WritePrivateProfileString("S", "Long", longValue, ini));
    EXPECT_EQ(GetPrivateProfileString("S", "Long", "", ini), std::string(255, 'a'));
    // Only the read is shortened; the stored line still holds all 300 bytes.
    EXPECT_NE(ReadFile(ini).find(longValue), std::string::npos);  // the file keeps it whole

    // 254 ASCII bytes then a two-byte character: the character goes as a whole.
    ASSERT_TRUE(WritePrivateProfileString("S", "Utf8", std::string(254, 'b') + "\xC3\xA9xyz", ini));
    // 254 plus the 2-byte sequence would pass 255, so both of its bytes are dropped and the result
    // has 254 bytes, not 255.
    EXPECT_EQ(GetPrivateProfileString("S", "Utf8", "", ini), std::string(254, 'b'));
    // Bytes that are not UTF-8 are cut where they fall and otherwise pass untouched.
    ASSERT_TRUE(WritePrivateProfileString("S", "Latin1", std::string(254, 'c') + "\xE9\xE9", ini));
    // Here the cut falls at exactly 255 bytes, keeping the first of the two raw bytes.
    EXPECT_EQ(GetPrivateProfileString("S", "Latin1", "", ini), std::string(254, 'c') + "\xE9");
}

TEST_F(PrivateProfile, FirstWriteCreatesTheFileWithLfLines) {
    // The fixture only names the path, so the first write must create the file.
    ASSERT_FALSE(std::filesystem::exists(ini));
    ASSERT_TRUE(WritePrivateProfileString("Main", "Port", "COM1", ini));
    // Baud goes after Port inside [Main], not after the later [Colors]; a new section is appended
    // at the end.
    ASSERT_TRUE(WritePrivateProfileString("Main", "Baud", "9600", ini));
    ASSERT_TRUE(WritePrivateProfileString("Colors", "Fore", "7", ini));
    EXPECT_EQ(ReadFile(ini), "[Main]\nPort=COM1\nBaud=9600\n[Colors]\nFore=7\n");

    // A missing parent directory makes the write fail, and no directories are made on the way.
    EXPECT_FALSE(WritePrivateProfileString("Main", "Port", "COM1", dir.file("no/such/dir/x.ini")));
    EXPECT_FALSE(std::filesystem::exists(dir.file("no")));
}

TEST_F(PrivateProfile, BareNameLivesInTheProfileDirectory) {
    // A name without a slash resolves through ProfileDir(), outside the temp directory, so the
    // file is removed by hand at the end.
    ASSERT_TRUE(WritePrivateProfileString("Main", "Port", "COM3", "PXTEST.INI"));
    EXPECT_EQ(ReadFile(ProfileDir() + "PXTEST.INI"), "[Main]\nPort=COM3\n");
    // Lookup through the bare name is case-insensitive like any other.
    EXPECT_EQ(GetPrivateProfileString("main", "port", "", "PXTEST.INI"), "COM3");
    std::filesystem::remove(ProfileDir() + "PXTEST.INI");
}

// Writes change only the line they concern; comments, unknown lines, order,
// spelling and line ends of everything else stay byte for byte.
TEST_F(PrivateProfile, WritesKeepTheRestOfTheFile) {
    // CRLF throughout, a padded key, a line without '=', a blank line and a last line with no line
    // end.
    const std::string before =
        "; settings\r\n"
        "[Main]\r\n"
        "Port = COM1\r\n"
        "garbage line\r\n"
        "Baud=2400\r\n"
        "\r\n"
        "; colours follow\r\n"
        "[Colors]\r\n"
        "Fore=7";  // no line end on the last line
    WriteFile(ini, before);
    // Port is matched regardless of case. Only its value changes; the " = " spacing and the stored
    // spelling "Port" stay.
    ASSERT_TRUE(WritePrivateProfileString("MAIN", "port", "COM2", ini));
    // A new key goes after the section's last key line, ahead of the blank line and the comment
    // that precede [Colors].
    ASSERT_TRUE(WritePrivateProfileString("Main", "Rows", "25", ini));
    // Fore=7 had no line end, so it first gets one; new lines copy the file's CRLF style.
    ASSERT_TRUE(WritePrivateProfileString("colors", "Back", "0", ini));
    // An unknown section is appended at the end of the file.
    ASSERT_TRUE(WritePrivateProfileString("New", "K", "v", ini));
    EXPECT_EQ(ReadFile(ini),
              "; settings\r\n"
              "[Main]\r\n"
              "Port = COM2\r\n"
              "garbage line\r\n"
              "Baud=2400\r\n"
              "Rows=25\r\n"
              "\r\n"
              "; colours follow\r\n"
              "[Colors]\r\n"
              "Fore=7\r\n"
              "Back=0\r\n"
              "[New]\r\n"
              "K=v\r\n");
}

TEST_F(PrivateProfile, DeleteKeyAndSection) {
    // [A] and [a] are one section name, and x and X are one key name.
    WriteFile(ini, "[A]\nx=1\ny=2\nX=3\n; note\n[B]\nz=1\n[a]\nw=4\n");
    ASSERT_TRUE(DeletePrivateProfileKey("a", "X", ini));  // every copy of the key in the section
    // Both x=1 and X=3 went, while the comment line stays inside [A].
    EXPECT_EQ(ReadFile(ini), "[A]\ny=2\n; note\n[B]\nz=1\n[a]\nw=4\n");
    ASSERT_TRUE(DeletePrivateProfileSection("A", ini));  // every section of that name
    // Each section named A, whatever its case, goes with its header, keys and the comment line
    // inside it.
    EXPECT_EQ(ReadFile(ini), "[B]\nz=1\n");
    // Deleting something absent still reports success and leaves the file untouched.
    EXPECT_TRUE(DeletePrivateProfileKey("B", "missing", ini));
    EXPECT_TRUE(DeletePrivateProfileSection("missing", ini));
    EXPECT_EQ(ReadFile(ini), "[B]\nz=1\n");
}

TEST_F(PrivateProfile, EditsInOneWrite) {
    WriteFile(ini, "[A]\nx=1\ny=2\nX=3\n[B]\nz=1\n");
    // A nullopt value deletes the key. Deleting in a missing section does nothing, and a new
    // section is appended.
    ASSERT_TRUE(WritePrivateProfileEdits({{"a", "y", "two"}, {"A", "x", std::nullopt}, {"C", "new", "n"},
                                          {"B", "z", std::nullopt}, {"missing", "k", std::nullopt}},
                                         ini));
    // Deleting x also removed X=3. [B] keeps its header though its only key is gone.
    EXPECT_EQ(ReadFile(ini), "[A]\ny=two\n[B]\n[C]\nnew=n\n");
    // A refused name anywhere: nothing is written.
    EXPECT_FALSE(WritePrivateProfileEdits({{"A", "y", "3"}, {"A", "k=v", "4"}}, ini));
    // A ']' in a section name is refused just as an '=' in a key, and the valid first edit is not
    // applied either.
    EXPECT_FALSE(WritePrivateProfileEdits({{"A", "y", "3"}, {"x]y", "k", "4"}}, ini));
    EXPECT_EQ(ReadFile(ini), "[A]\ny=two\n[B]\n[C]\nnew=n\n");
}

TEST_F(PrivateProfile, KeysAndSectionsInFileOrder) {
    // The file starts with a three-byte prefix before [Zeta]; the section must still be found.
    WriteFile(ini, "\xEF\xBB\xBF[Zeta]\nb=1\na=2\n; c=3\nB=4\nc=5\n[alpha]\n[ZETA]\nd=6\n");
    // Only the first section named zeta counts, so d from [ZETA] is absent. B repeats b in another
    // case and is listed once. The commented c is skipped, but the later real c is kept.
    EXPECT_EQ(GetPrivateProfileKeys("zeta", ini), (std::vector<std::string>{"b", "a", "c"}));
    // Each section name appears once, in the spelling of its first header.
    EXPECT_EQ(GetPrivateProfileSections(ini), (std::vector<std::string>{"Zeta", "alpha"}));
    EXPECT_TRUE(PrivateProfileSectionExists("ALPHA", ini));
    EXPECT_FALSE(PrivateProfileSectionExists("beta", ini));
    // A missing section gives an empty list, not an error.
    EXPECT_TRUE(GetPrivateProfileKeys("beta", ini).empty());
}

TEST_F(PrivateProfile, WrittenTextCannotStartNewLines) {
    // Line breaks in the value cannot produce new lines. Only Key exists in S afterwards, and no
    // [Other] section appears.
    ASSERT_TRUE(WritePrivateProfileString("S", "Key", "one\nInjected=1\r\n[Other]", ini));
    EXPECT_EQ(GetPrivateProfileKeys("S", ini), std::vector<std::string>{"Key"});
    EXPECT_FALSE(PrivateProfileSectionExists("Other", ini));
    // Names that would read back as something else are refused: a key holding '=', one starting
    // with ';', or an empty section or key.
    EXPECT_FALSE(WritePrivateProfileString("S", "a=b", "v", ini));
    EXPECT_FALSE(WritePrivateProfileString("S", "; c", "v", ini));
    EXPECT_FALSE(WritePrivateProfileString("", "k", "v", ini));
    EXPECT_FALSE(WritePrivateProfileString("S", "", "v", ini));
}

TEST_F(PrivateProfile, ReplacementKeepsModeAndSymlinkAndLeavesNoTempFile) {
    std::string real = dir.file("real.ini");
    WriteFile(real, "[S]\nk=1\n");
    // A mode other than the usual one, so the check at the end shows it was kept rather than
    // reset.
    ASSERT_EQ(chmod(real.c_str(), 0600), 0);
    // ini is a link to real, and the write must reach the target without replacing the link
    // itself.
    std::filesystem::create_symlink(real, ini);
    ASSERT_TRUE(WritePrivateProfileString("S", "k", "2", ini));
    EXPECT_TRUE(std::filesystem::is_symlink(ini));
    EXPECT_EQ(ReadFile(real), "[S]\nk=2\n");
    struct stat st {};
    ASSERT_EQ(stat(real.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Only real.ini and the link remain, so the replacement left no temporary file behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 2);
}

// An edit by another program is seen at once, even one that keeps the size
// and lands within the same clock tick as the read before it.
TEST_F(PrivateProfile, SeesEditsMadeBehindItsBack) {
    WriteFile(ini, "[S]\nk=1\n");
    ASSERT_EQ(GetPrivateProfileString("S", "k", "", ini), "1");
    // The two files have the same size, so the next read must notice the change from content, not
    // from size.
    WriteFile(ini, "[S]\nk=2\n");
    EXPECT_EQ(GetPrivateProfileString("S", "k", "", ini), "2");
    ASSERT_TRUE(WritePrivateProfileString("S", "j", "3", ini));
    // An outside rewrite wins over the program's own last write: j is gone because the new file
    // lacks it.
    WriteFile(ini, "[S]\nk=4\n");
    EXPECT_EQ(GetPrivateProfileString("S", "k", "", ini), "4");
    EXPECT_EQ(GetPrivateProfileString("S", "j", "gone", ini), "gone");
    std::filesystem::remove(ini);
    // Once the file is removed, reads fall back to the default.
    EXPECT_EQ(GetPrivateProfileString("S", "k", "gone", ini), "gone");
}

TEST_F(PrivateProfile, ConcurrentWritersLoseNothing) {
    constexpr int kPerThread = 50;
    // Two threads write distinct keys a0..a49 and b0..b49 into one section while the main thread
    // reads. A write that replaced the file over another's addition would drop a key.
    auto writer = [&](const std::string& prefix) {
        for (int i = 0; i < kPerThread; ++i)
            WritePrivateProfileString("S", prefix + std::to_string(i), std::to_string(i), ini);
    };
    std::thread a(writer, "a"), b(writer, "b");
    for (int i = 0; i < kPerThread; ++i) GetPrivateProfileString("S", "a0", "", ini);
    a.join();
    b.join();
    // 100 keys means every one of the 100 writes survived.
    EXPECT_EQ(GetPrivateProfileKeys("S", ini).size(), 2u * kPerThread);
}

}  // namespace
}  // namespace pellix
