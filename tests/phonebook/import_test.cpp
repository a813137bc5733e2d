// Other programs' session lists read from fixture files as they write them.
#include <gtest/gtest.h>

#include "phonebook/import_sessions.h"
#include "support/temp_dir.h"

namespace pellix {
namespace {

// Fixture directory set at build time; every import below reads its files from under it.
const std::string kData = PELLIX_TEST_DATA_DIR;

// Exact, case-sensitive match on the entry name; returns nullptr when no session has that name.
const TImportedSession* Find(const std::vector<TImportedSession>& v, const std::string& name) {
    for (const auto& s : v)
        if (s.Entry.Name == name) return &s;
    return nullptr;
}

TEST(ImportTest, PuttySessionsTelnetAndSerialSshSkipped) {
    // Each importer starts every entry from the given template and fills in what the source holds.
    const auto v = ImportPuttySessions(kData + "/putty/sessions", NewPhoneEntry(""));
    ASSERT_EQ(v.size(), 3u) << "Default Settings is not a session";
    const TImportedSession* bbs = Find(v, "My BBS");
    ASSERT_NE(bbs, nullptr);
    // A telnet session: Contype "1" with host and port, while the serial session below has Contype
    // "0" and a device path.
    EXPECT_EQ(bbs->Entry.Contype, "1");
    EXPECT_EQ(bbs->Entry.Wip, "bbs.example.org");
    EXPECT_EQ(bbs->Entry.WPort, "2323");
    // An empty Skip means the session will be imported.
    EXPECT_TRUE(bbs->Skip.empty());

    const TImportedSession* router = Find(v, "Router console");
    ASSERT_NE(router, nullptr);
    EXPECT_EQ(router->SerialPath, "/dev/ttyUSB0");
    EXPECT_EQ(router->Entry.Contype, "0");
    EXPECT_EQ(router->Entry.baud, "9");     // 115200
    EXPECT_EQ(router->Entry.Data, "1");     // 7 bits
    EXPECT_EQ(router->Entry.Stop, "1");     // 4 half bits: two
    EXPECT_EQ(router->Entry.Parity, "2");   // even
    EXPECT_EQ(router->Entry.RTSCTS, "1");
    EXPECT_EQ(router->Entry.SWTrans, "0");

    const TImportedSession* shell = Find(v, "Shell");
    ASSERT_NE(shell, nullptr);
    // SSH sessions are still returned, with the reason in Skip, so the list can say why they are
    // left out.
    EXPECT_EQ(shell->Skip, "ssh sessions are not supported");
}

TEST(ImportTest, SynctermListWithDuplicatesAndLongNames) {
    auto v = ImportSynctermList(kData + "/syncterm.lst", NewPhoneEntry(""));
    ASSERT_EQ(v.size(), 5u);
    // The predicate names what the phone book already holds; entries it matches, and later entries
    // repeating an earlier name in any letter case, are marked to skip.
    MarkDuplicates(v, [](const std::string& name) { return name == "Serial Board"; });
    EXPECT_EQ(v[0].Entry.Name, "Vertrauen");
    EXPECT_EQ(v[0].Entry.Wip, "vert.synchro.net");
    EXPECT_EQ(v[0].Entry.WPort, "23");
    EXPECT_TRUE(v[0].Skip.empty());
    EXPECT_EQ(v[1].SerialPath, "/dev/ttyACM0");
    EXPECT_EQ(v[1].Entry.baud, "8");   // 57600
    EXPECT_EQ(v[1].Skip, "already in the phone book");
    EXPECT_EQ(v[2].Skip, "ssh sessions are not supported");
    EXPECT_EQ(v[3].Skip, "already in the phone book") << "same name as the first, letter case aside";
    EXPECT_EQ(v[4].Entry.Name, "A name far longer th");   // cut to the field's 20 characters
    EXPECT_EQ(v[4].Skip, "rlogin sessions are not supported");
}

TEST(ImportTest, MinicomConfigurationAndBrokenInput) {
    // A missing path is passed over without spoiling the other files, so exactly one entry
    // results.
    const auto v = ImportMinicomConfigs({kData + "/minicom/minirc.usb", kData + "/no-such-file"}, NewPhoneEntry(""));
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v[0].Entry.Name, "usb");
    EXPECT_EQ(v[0].SerialPath, "/dev/ttyUSB1");
    EXPECT_EQ(v[0].Entry.baud, "6");   // 19200
    EXPECT_EQ(v[0].Entry.Stop, "1");
    EXPECT_EQ(v[0].Entry.RTSCTS, "0");
    EXPECT_EQ(v[0].Entry.SWTrans, "1");
    EXPECT_EQ(v[0].Entry.SWRec, "1");

    // Missing inputs give empty lists rather than errors.
    EXPECT_TRUE(ImportSynctermList(kData + "/no-such-file", NewPhoneEntry("")).empty());
    EXPECT_TRUE(ImportPuttySessions(kData + "/no-such-dir", NewPhoneEntry("")).empty());
    // A percent sign without two hex digits after it stays as literal text.
    EXPECT_EQ(PercentDecode("A%20B%2"), "A B%2");
}

// Session names the phone book cannot hold as a key (PuTTY stores any name,
// percent-encoded) are skipped and named; every other session still goes in.
TEST(ImportTest, PuttyNamesThePhoneBookCannotHoldAreSkippedTheRestImport) {
    struct Case {
        const char* File;   // as PuTTY names it
        const char* Name;   // as the list shows it
        const char* Skip;   // empty: imported
    };
    // Every file gets the same telnet contents, so only the name decides the outcome. "A very long
    // session " is cut at 20 characters and its trailing blank dropped, leaving 19; "Nineteen
    // characters" plus the two-byte é would need 21 bytes, so the é is left out whole.
    const Case cases[] = {
        {"Alpha", "Alpha", ""},
        {"a%3Db", "a=b", "the name holds \"=\""},
        {"Nul%00Name", "Nul\\x00Name", "the name holds a control character"},
        {"Line%0ABreak", "Line\\x0ABreak", "the name holds a control character"},
        {"%5BBracketed%5D", "[Bracketed]", "the name holds \"]\""},
        {"%5BOpen", "[Open", "the name starts with \"[\""},
        {"%3BComment", ";Comment", "the name starts with \";\""},
        {"Index", "Index", "the name is reserved"},
        // Cut to the field's 20 characters: never inside a character, never ending in a blank.
        {"A%20very%20long%20session%20name", "A very long session", ""},
        {"Nineteen%20characters%C3%A9", "Nineteen characters", ""},
        {"Zulu", "Zulu", ""},
    };
    test::TempDir dir;
    for (const Case& c : cases) test::WriteFile(dir.file(c.File), "HostName=host.example.org\nProtocol=telnet\n");
    const auto v = ImportPuttySessions(dir.path(), NewPhoneEntry(""));
    // Skipped sessions still appear in the list, one entry per file.
    ASSERT_EQ(v.size(), std::size(cases));
    // Adding each importable entry to a real phone book shows the accepted names work as keys;
    // Alpha, Zulu and the two cut names make the four.
    TPhoneBook book(dir.file("Phone.Dat"));
    for (const Case& c : cases) {
        const TImportedSession* s = Find(v, c.Name);
        ASSERT_NE(s, nullptr) << c.File;
        EXPECT_EQ(s->Skip, c.Skip) << c.File;
        if (s->Skip.empty()) {
            EXPECT_NO_THROW(book.Add(s->Entry)) << c.File;
        }
    }
    EXPECT_EQ(book.Count(), 4);
}

}  // namespace
}  // namespace pellix
