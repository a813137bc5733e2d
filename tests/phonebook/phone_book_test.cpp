// Phone book: the stored form of an entry, against a file written by hand.
#include <gtest/gtest.h>

#include <filesystem>

#include "comm/exceptions.h"
#include "phonebook/phone_book.h"
#include "platform/paths.h"
#include "platform/private_profile.h"
#include "support/temp_dir.h"

namespace pellix {
namespace {

using test::ReadFile;
using test::TempDir;
using test::WriteFile;

// The stored form of FixtureEntry must match this hand-written file byte for byte.
const std::string kFixture = std::string(PELLIX_TEST_DATA_DIR) + "/Phone.Dat";

// The entry the fixture holds: a new entry on Direct to COM1 with four fields set; every other
// field keeps NewPhoneEntry's default.
TPhoneEntry FixtureEntry() {
    TPhoneEntry e = NewPhoneEntry("Direct to COM1");
    e.Name = "Home BBS";
    e.Phone = "555 0100";
    e.Script = "logon.scr";
    e.Last = "12/05/2024 21:14:03";
    return e;
}

TEST(PhoneBook, WritesTheHandWrittenFileAndReadsItBack) {
    TempDir dir;
    TPhoneBook book(dir.file("Phone.Dat"));
    book.Add(FixtureEntry());
    // Adding one entry to an empty book must produce exactly the fixture text, the [Defaults]
    // section with its entry count included.
    EXPECT_EQ(ReadFile(dir.file("Phone.Dat")), ReadFile(kFixture));

    TempDir other;
    WriteFile(other.file("Phone.Dat"), ReadFile(kFixture));
    TPhoneBook reader(other.file("Phone.Dat"));
    EXPECT_EQ(reader.Count(), 1);
    EXPECT_EQ(reader.Names(), std::vector<std::string>{"Home BBS"});
    // Lookup ignores letter case, and the returned entry carries the name as asked, not as stored.
    EXPECT_EQ(reader.Get("home bbs").Name, "home bbs");
    // Read back, the entry equals the one written in every field.
    EXPECT_EQ(reader.Get("Home BBS"), FixtureEntry());
}

TEST(PhoneBook, DefaultFileAndNewEntry) {
    // Without a path the book uses Phone.Dat in the application directory.
    TPhoneBook book;
    book.Add(FixtureEntry());
    EXPECT_TRUE(std::filesystem::exists(ApplicationDir() + "Phone.Dat"));
    TPhoneEntry e = NewPhoneEntry("Modem 1");
    EXPECT_EQ(e.Device, "Modem 1");
    EXPECT_EQ(e.Protocol, kPhoneProtocolZmodem);
    // The record built from an entry is exactly as long as the book's database record, so the two
    // layouts agree.
    EXPECT_EQ(PhoneEntryToRecord(e).size(), TPhoneBook().Database().RecordSize());
}

TEST(PhoneBook, ProtocolStoredForm) {
    struct Case {
        const char* line;  // the "Protocol" line of the entry, "" when absent
        int32_t protocol;
    } cases[] = {
        {"Protocol=117440512", 7}, {"Protocol=167772160", 10}, {"Protocol=0", 0},
        {"", 0},                                  // absent: no protocol
        {"Protocol=7", 7},                        // a plain number written by hand
        {"Protocol=junk", 0},
    };
    // Reading accepts both the stored form, where 7 is 117440512, and a plain hand-written number;
    // junk or an absent key reads as 0.
    std::string fixture = ReadFile(kFixture);
    for (const auto& c : cases) {
        TempDir dir;
        std::string text = fixture;
        // 18 is the length of "Protocol=117440512"; replacing it with "" leaves the entry without
        // a Protocol key.
        text.replace(text.find("Protocol=117440512"), 18, c.line);
        WriteFile(dir.file("p.dat"), text);
        EXPECT_EQ(TPhoneBook(dir.file("p.dat")).Get("Home BBS").Protocol, c.protocol) << c.line;
    }
    // Stored and plain forms convert both ways for protocols 0 through 10.
    for (int32_t p = 0; p <= 10; ++p) EXPECT_EQ(ProtocolFromStored(StoredProtocol(p)), p);
    EXPECT_EQ(StoredProtocol(7), 117440512);
}

TEST(PhoneBook, RenameMovesTheSectionAndUpdateKeepsItsPlace) {
    TempDir dir;
    std::string file = dir.file("Phone.Dat");
    TPhoneBook book(file);
    TPhoneEntry a = FixtureEntry();
    TPhoneEntry b = NewPhoneEntry("Direct to COM2");
    b.Name = "Other";
    book.Add(a);
    book.Add(b);

    a.Phone = "555 0199";
    // An update under the same name rewrites the entry in place, so the order is unchanged.
    book.Update("Home BBS", a);
    EXPECT_EQ(book.Names(), (std::vector<std::string>{"Home BBS", "Other"}));
    EXPECT_EQ(book.Get("Home BBS").Phone, "555 0199");

    a.Name = "Board";
    // A changed name is a rename: the old section goes and the entry moves to the end of the list.
    book.Update("Home BBS", a);
    EXPECT_EQ(book.Names(), (std::vector<std::string>{"Other", "Board"}));
    EXPECT_FALSE(PrivateProfileSectionExists("Home BBS", file));
    EXPECT_EQ(book.Get("Board"), a);
    EXPECT_EQ(book.Count(), 2);

    // b is already present, so adding it again throws instead of overwriting.
    EXPECT_THROW(book.Add(b), ERecordExists);
    // Delete matches the name in any letter case, like Get.
    book.Delete("other");
    EXPECT_EQ(book.Names(), std::vector<std::string>{"Board"});
}

TEST(PhoneBook, LongValuesAreCutToTheirFields) {
    TempDir dir;
    std::string file = dir.file("Phone.Dat");
    TPhoneBook book(file);
    TPhoneEntry e = FixtureEntry();
    // The 25-character name is kept to its 20-character field, and Port holds one character, so
    // "12" is stored as "1".
    e.Name = std::string(25, 'n');
    e.Port = "12";
    book.Add(e);
    EXPECT_EQ(book.Names(), std::vector<std::string>{std::string(20, 'n')});
    EXPECT_EQ(GetPrivateProfileString(std::string(20, 'n'), "Port", "", file), "1");

    // A hand-edited value longer than its field reads cut; the rest of the file stays.
    ASSERT_TRUE(WritePrivateProfileString(std::string(20, 'n'), "Phone", std::string(50, '9'), file));
    // A hand edit of 50 digits reads back cut to the 40-character Phone field.
    EXPECT_EQ(book.Get(std::string(20, 'n')).Phone, std::string(40, '9'));
}

TEST(PhoneBook, HandEditedFileWithoutDefaultsOrCountReads) {
    TempDir dir;
    std::string text = ReadFile(kFixture);
    // Removes the defaults section and its entry count, so the book must count entries from the
    // file itself.
    text.erase(text.find("[Defaults]"), std::string("[Defaults]\n_Entries=1\n").size());
    std::string crlf;
    // Every line ending becomes CR LF.
    for (char c : text) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    // An unknown key holding bytes that are not valid UTF-8, which the book must carry through
    // untouched.
    crlf.insert(crlf.find("Port=0"), "Unknown=\xFF\xFE kept\r\n");
    WriteFile(dir.file("p.dat"), crlf);

    TPhoneBook book(dir.file("p.dat"));
    EXPECT_EQ(book.Count(), 1);
    EXPECT_EQ(book.Get("Home BBS"), FixtureEntry());
    TPhoneEntry e = FixtureEntry();
    e.Init = "ATZ&F";
    book.Update("Home BBS", e);
    std::string after = ReadFile(dir.file("p.dat"));
    // The update rewrites known keys only: the unknown line survives, and the new Init line
    // follows the file's CR LF endings.
    EXPECT_NE(after.find("Unknown=\xFF\xFE kept\r\n"), std::string::npos);
    EXPECT_NE(after.find("Init=ATZ&F\r\n"), std::string::npos);
}

// The list read in one go shows each entry as reading it alone does: defaults
// for absent fields, "#" as empty, values cut to their fields, quotes off,
// field names in any case, a repeated index key once.
TEST(PhoneBook, ListingShowsWhatGetReads) {
    TempDir dir;
    WriteFile(dir.file("p.dat"),
              "[Index]\nPlain=#\nHashed=#\nLong=#\nplain=#\nQuoted=#\nNoSection=#\n"
              "[Defaults]\nPhone=000\nImage=1\n"
              "[Plain]\nPhone=555 0100\nLast=12/05/2024\nImage=4\n"
              "[Hashed]\nPHONE=#\nlast=yesterday\n"
              "[Long]\nPhone=" + std::string(50, '9') + "\nImage=123\n"
              "[Quoted]\nPhone=\"  spaced  \"\n");
    TPhoneBook book(dir.file("p.dat"));
    const auto listed = book.Listing();
    // Listing and Names agree in length and order, so entry i of each can be compared field by
    // field.
    ASSERT_EQ(listed.size(), book.Names().size());
    ASSERT_EQ(listed.size(), 5u);
    for (size_t i = 0; i < listed.size(); ++i) {
        SCOPED_TRACE(listed[i].Name);
        const TPhoneEntry e = book.Get(book.Names()[i]);
        EXPECT_EQ(listed[i].Name, e.Name);
        EXPECT_EQ(listed[i].Phone, e.Phone);
        EXPECT_EQ(listed[i].Last, e.Last);
        EXPECT_EQ(listed[i].Image, e.Image);
    }
    // "#" reads as empty even under the upper-case field name PHONE.
    EXPECT_EQ(listed[1].Phone, "");
    EXPECT_EQ(listed[2].Phone, std::string(40, '9'));
    // Image 123 cut to its two-character field reads as 12.
    EXPECT_EQ(listed[2].Image, "12");
    EXPECT_EQ(listed[3].Phone, "  spaced  ");
    EXPECT_EQ(listed[4].Phone, "000") << "no section: the defaults";
}

}  // namespace
}  // namespace pellix
