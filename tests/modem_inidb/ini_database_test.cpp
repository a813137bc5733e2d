// INI database: file layout, record operations, limits, errors and hand-edited files.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>

#include "comm/error_codes.h"
#include "comm/exceptions.h"
#include "modem/ini_database.h"
#include "platform/paths.h"
#include "platform/private_profile.h"
#include "support/temp_dir.h"

namespace pellix {
namespace {

using test::ReadFile;
using test::TempDir;
using test::WriteFile;

// Fields: Key (string 10, the index), Text (string 8), Num (integer).
std::vector<TDBFieldInfo> Fields() { return {{10, true, "Key"}, {8, true, "Text"}, {0, false, "Num"}}; }

// Packs a record in the field list's layout. Each string is a length byte followed by its
// characters, padded with zeros (Key 1 + 10 = 11 bytes, Text 1 + 8 = 9). Num follows as 4
// host-order bytes at offset 20, for 24 bytes in all. Callers keep the key within 10 characters
// and the text within 8.
std::vector<uint8_t> Rec(const std::string& key, const std::string& text, int32_t num) {
    std::vector<uint8_t> r(11 + 9 + 4, 0);
    r[0] = uint8_t(key.size());
    std::memcpy(&r[1], key.data(), key.size());
    r[11] = uint8_t(text.size());
    std::memcpy(&r[12], text.data(), text.size());
    std::memcpy(&r[20], &num, 4);
    return r;
}

struct Row {
    std::string key, text;
    int32_t num;
    bool operator==(const Row&) const = default;
};

// Reads the record for `key` into a buffer of RecordSize bytes and unpacks it at the same offsets
// Rec uses; GetRecord raises if the key is missing.
Row Get(TPxIniDBase& db, const std::string& key) {
    std::vector<uint8_t> r(db.RecordSize());
    db.GetRecord(key, r.data());
    int32_t num;
    std::memcpy(&num, &r[20], 4);
    return {std::string(reinterpret_cast<char*>(&r[1]), r[0]), std::string(reinterpret_cast<char*>(&r[12]), r[11]),
            num};
}

// Returns the code of a raised EPxException, or 0 when nothing is raised; any other exception
// passes through.
int CodeOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const EPxException& e) {
        return e.ErrorCode();
    }
    return 0;
}

// Each test gets its own temporary directory, with the database pointed at test.ini inside it.
struct IniDBaseTest : ::testing::Test {
    TempDir dir;
    std::string file = dir.file("test.ini");
    TPxIniDBase db;
    IniDBaseTest() {
        db.SetFieldList(Fields());
        db.SetFileName(file);
    }
};

TEST_F(IniDBaseTest, MissingFileIsCreatedEmptyAndRecordsLandInTheLayout) {
    // Asking for the count on a missing file creates it with an empty index and an entry count of
    // 0.
    EXPECT_EQ(db.NumRecords(), 0);
    EXPECT_EQ(ReadFile(file), "[Index]\n[Defaults]\n_Entries=0\n");
    EXPECT_TRUE(db.KeyList().empty());

    db.AddRecord(Rec("Alpha", "hello", 42).data());
    db.AddRecord(Rec("Beta", "", -5).data());
    // Each key is listed in [Index] with the value "#", _Entries counts the records, and each
    // record has its own section. The key field is not stored in the section, and Beta's empty
    // Text is not written at all.
    EXPECT_EQ(ReadFile(file),
              "[Index]\nAlpha=#\nBeta=#\n[Defaults]\n_Entries=2\n"
              "[Alpha]\nText=hello\nNum=42\n[Beta]\nNum=-5\n");
    // Lookup ignores case, and the key field returned holds the key as asked, "alpha", not as
    // stored.
    EXPECT_EQ(Get(db, "alpha"), (Row{"alpha", "hello", 42}));  // the key field gets the key asked for
    EXPECT_EQ(Get(db, "Beta"), (Row{"Beta", "", -5}));
    // KeyList keeps the stored spelling, in insertion order.
    EXPECT_EQ(db.KeyList(), (std::vector<std::string>{"Alpha", "Beta"}));
}

TEST_F(IniDBaseTest, HashReadsEmptyAndAnEmptyStringFallsBackToTheDefault) {
    WriteFile(file,
              "[Index]\nA=#\nB=#\n[Defaults]\n_Entries=2\nText=dflt\nNum=7\n"
              "[A]\nText=#\n[B]\nText=own\nNum=3\n");
    EXPECT_EQ(Get(db, "A"), (Row{"A", "", 7}));  // "#" is empty; absent Num is the default

    db.UpdateRecord("B", Rec("B", "", 3).data());  // empty: the key goes, the default shows
    // After the update only Num remains in B's section.
    EXPECT_EQ(GetPrivateProfileKeys("B", file), std::vector<std::string>{"Num"});
    EXPECT_EQ(Get(db, "B"), (Row{"B", "dflt", 3}));

    db.UpdateRecord("A", Rec("A", "", 1).data());  // a stored "#" stays
    EXPECT_EQ(GetPrivateProfileString("A", "Text", "", file), "#");
}

TEST_F(IniDBaseTest, TheThousandthRecordIsRefused) {
    std::string text = "[Index]\n";
    // 998 index entries and _Entries=998 set up the count without any record sections.
    for (int i = 0; i < 998; ++i) text += "k" + std::to_string(i) + "=#\n";
    WriteFile(file, text + "[Defaults]\n_Entries=998\n");
    // The 999th record is still accepted.
    db.AddRecord(Rec("last", "x", 1).data());
    EXPECT_EQ(db.NumRecords(), 999);
    // The snapshot taken before the refused add shows it leaves the file unchanged byte for byte.
    std::string before = ReadFile(file);
    try {
        db.AddRecord(Rec("over", "x", 1).data());
        FAIL() << "no exception";
    } catch (const EPxException& e) {
        EXPECT_EQ(e.ErrorCode(), ecDatabaseFull);
        EXPECT_STREQ(e.what(), "Maximum database records (999) reached");
    }
    EXPECT_EQ(ReadFile(file), before);
}

TEST_F(IniDBaseTest, ChangeInPlaceOnlyCaseAndRenameOtherwise) {
    db.AddRecord(Rec("Alpha", "a", 1).data());
    db.AddRecord(Rec("Beta", "b", 2).data());

    // The new key differs only in case, so the record is changed in place. The section and index
    // keep the spelling "Alpha", while the fields take the new values.
    db.UpdateRecord("alpha", Rec("ALPHA", "a2", 10).data());
    EXPECT_EQ(db.KeyList(), (std::vector<std::string>{"Alpha", "Beta"}));
    EXPECT_EQ(GetPrivateProfileSections(file), (std::vector<std::string>{"Index", "Defaults", "Alpha", "Beta"}));
    EXPECT_EQ(Get(db, "Alpha"), (Row{"Alpha", "a2", 10}));

    // A different key renames the record: the old section and index entry are removed, and Gamma
    // is added at the end of the index.
    db.UpdateRecord("Alpha", Rec("Gamma", "g", 3).data());
    EXPECT_EQ(db.KeyList(), (std::vector<std::string>{"Beta", "Gamma"}));
    EXPECT_FALSE(PrivateProfileSectionExists("Alpha", file));
    EXPECT_EQ(Get(db, "Gamma"), (Row{"Gamma", "g", 3}));
    EXPECT_EQ(db.NumRecords(), 2);

    // Renaming onto another record is refused before anything is removed.
    EXPECT_EQ(CodeOf([&] { db.UpdateRecord("Gamma", Rec("beta", "x", 0).data()); }), ecRecordExists);
    // The record is still intact after the refusal.
    EXPECT_EQ(Get(db, "Gamma"), (Row{"Gamma", "g", 3}));
    EXPECT_EQ(db.NumRecords(), 2);

    // Deleting matches the key ignoring case and lowers _Entries to 1.
    db.DeleteRecord("GAMMA");
    EXPECT_EQ(db.KeyList(), std::vector<std::string>{"Beta"});
    EXPECT_FALSE(PrivateProfileSectionExists("Gamma", file));
    EXPECT_EQ(GetPrivateProfileInt("Defaults", "_Entries", -1, file), 1);
}

TEST_F(IniDBaseTest, RecordErrors) {
    db.AddRecord(Rec("Alpha", "a", 1).data());
    struct Case {
        const char* what;
        std::function<void()> op;
        int code;
    };
    // The output buffer for GetRecord is sized from the field list.
    std::vector<uint8_t> out(db.RecordSize());
    Case cases[] = {
        {"duplicate, other case", [&] { db.AddRecord(Rec("ALPHA", "", 0).data()); }, ecRecordExists},
        {"get missing", [&] { db.GetRecord("nope", out.data()); }, ecRecordNotFound},
        {"update missing", [&] { db.UpdateRecord("nope", Rec("nope", "", 0).data()); }, ecRecordNotFound},
        {"delete missing", [&] { db.DeleteRecord("nope"); }, ecRecordNotFound},
        // Keys that would not read back as the same record.
        {"empty key", [&] { db.AddRecord(Rec("", "", 0).data()); }, ecMustHaveIdxVal},
        {"key with =", [&] { db.AddRecord(Rec("a=b", "", 0).data()); }, ecMustHaveIdxVal},
        {"key with ]", [&] { db.AddRecord(Rec("a]b", "", 0).data()); }, ecMustHaveIdxVal},
        {"key with blanks", [&] { db.AddRecord(Rec(" a", "", 0).data()); }, ecMustHaveIdxVal},
        {"comment key", [&] { db.AddRecord(Rec(";a", "", 0).data()); }, ecMustHaveIdxVal},
        {"key Index", [&] { db.AddRecord(Rec("index", "", 0).data()); }, ecMustHaveIdxVal},
        {"key Defaults", [&] { db.AddRecord(Rec("Defaults", "", 0).data()); }, ecMustHaveIdxVal},
        {"rename to bad key", [&] { db.UpdateRecord("Alpha", Rec("x=y", "", 0).data()); }, ecMustHaveIdxVal},
    };
    // Each case must raise its own code; CodeOf gives 0 if one raises nothing.
    for (auto& c : cases) EXPECT_EQ(CodeOf(c.op), c.code) << c.what;
    // Besides its code, an invalid key raises EINI with this message.
    try {
        db.AddRecord(Rec("", "", 0).data());
    } catch (const EINI& e) {
        EXPECT_STREQ(e.what(), "Invalid index key name");
    }
    // None of the refused operations changed the database.
    EXPECT_EQ(db.KeyList(), std::vector<std::string>{"Alpha"});
    EXPECT_EQ(db.NumRecords(), 1);
}

TEST_F(IniDBaseTest, SortedKeyListIsRebuiltAfterChanges) {
    // With the sorted index on, KeyList orders keys ignoring case ("alpha", "Bravo", "delta") and
    // is rebuilt after each add.
    db.SetSortedIndex(true);
    for (const char* k : {"delta", "Bravo", "alpha"}) db.AddRecord(Rec(k, "", 0).data());
    EXPECT_EQ(db.KeyList(), (std::vector<std::string>{"alpha", "Bravo", "delta"}));
    db.AddRecord(Rec("Charlie", "", 0).data());
    EXPECT_EQ(db.KeyList(), (std::vector<std::string>{"alpha", "Bravo", "Charlie", "delta"}));
    db.SetSortedIndex(false);
    // Turning sorting off gives back insertion order.
    EXPECT_EQ(db.KeyList(), (std::vector<std::string>{"delta", "Bravo", "alpha", "Charlie"}));
}

TEST_F(IniDBaseTest, HandEditedFileReadsWithoutLosingAnything) {
    // CRLF, a comment, no "Defaults" section, a key listed twice, a value
    // longer than its field, bytes that are not UTF-8, a count that is absent.
    std::string text =
        "; my phone list\r\n[Index]\r\nAlpha=#\r\nBeta=#\r\nalpha=#\r\n"
        "[Alpha]\r\nText=far too long for it\r\nNum=12abc\r\nExtra=kept\r\n"
        "[Beta]\r\nText=\xE9t\xE9\xFF\r\n";
    WriteFile(file, text);
    // The duplicate "alpha" is the same key in another case and counts once, so there are two
    // records.
    EXPECT_EQ(db.NumRecords(), 2);
    EXPECT_EQ(db.KeyList(), (std::vector<std::string>{"Alpha", "Beta"}));
    // Text is cut to its 8-character field, and "12abc" reads as 12 from its leading digits.
    EXPECT_EQ(Get(db, "Alpha"), (Row{"Alpha", "far too ", 12}));
    // Bytes that are not UTF-8 pass through unchanged; Beta has no Num and there is no Defaults
    // section, so Num reads 0.
    EXPECT_EQ(Get(db, "Beta"), (Row{"Beta", "\xE9t\xE9\xFF", 0}));

    // Updating Beta leaves the comment, Alpha's overlong and unknown lines, and the CRLF line ends
    // in place.
    db.UpdateRecord("Beta", Rec("Beta", "new", 5).data());
    std::string after = ReadFile(file);
    EXPECT_NE(after.find("; my phone list\r\n"), std::string::npos);
    EXPECT_NE(after.find("Text=far too long for it\r\nNum=12abc\r\nExtra=kept\r\n"), std::string::npos);
    EXPECT_NE(after.find("[Beta]\r\nText=new\r\nNum=5\r\n"), std::string::npos);
    EXPECT_EQ(after.find("\n\n"), std::string::npos);  // no bare LF crept in
    EXPECT_EQ(after.find("\r\r"), std::string::npos);
}

TEST_F(IniDBaseTest, ValuesWithLineBreaksStayOnOneLine) {
    db.AddRecord(Rec("A", "one\ntwo", 1).data());
    // The line break is read back as a space.
    EXPECT_EQ(Get(db, "A").text, "one two");
    // The section holds only Text and Num, so the text after the break did not become a line of
    // its own.
    EXPECT_EQ(GetPrivateProfileKeys("A", file), (std::vector<std::string>{"Text", "Num"}));
}

TEST(IniDBaseFileName, BareNameUsesTheCurrentDirectoryElseTheProfileDirectory) {
    TDBFieldInfo key{10, true, "Key"};
    TPxIniDBase db;
    db.SetFieldList({key});
    db.SetFileName("bare.ini");
    // The file exists only in the profile directory, and a bare name with no file in the current
    // directory resolves there.
    WriteFile(ProfileDir() + "bare.ini", "[Index]\nHere=#\n[Defaults]\n_Entries=1\n");
    EXPECT_TRUE(db.KeyExists("Here"));
    EXPECT_EQ(db.KeyList(), std::vector<std::string>{"Here"});

    // A missing bare name is created in the profile directory.
    db.SetFileName("made.ini");
    // Asking for the count creates the missing file, and it appears in the profile directory.
    EXPECT_EQ(db.NumRecords(), 0);
    EXPECT_TRUE(std::filesystem::exists(ProfileDir() + "made.ini"));

    // One in the current directory is the one used.
    TempDir cwd;
    std::string old = std::filesystem::current_path().string();
    // The working directory is switched to a fresh temporary directory. The result is saved in
    // `local` so the old directory is restored before the expectation can fail.
    ASSERT_EQ(chdir(cwd.path().c_str()), 0);
    WriteFile(cwd.file("bare.ini"), "[Index]\nLocal=#\n[Defaults]\n_Entries=1\n");
    db.SetFileName("bare.ini");
    bool local = db.KeyExists("Local");
    ASSERT_EQ(chdir(old.c_str()), 0);
    EXPECT_TRUE(local);
}

TEST(IniDBaseFields, FieldListAndIndexValidation) {
    TPxIniDBase db;
    // With no field list set, the index field reads "Default".
    EXPECT_EQ(db.IndexedField(), "Default");
    // An empty list, a list with no string field, and a list whose only string field is 32
    // characters wide are all refused.
    EXPECT_EQ(CodeOf([&] { db.SetFieldList({}); }), ecBadFieldList);
    EXPECT_EQ(CodeOf([&] { db.SetFieldList({{0, false, "Num"}}); }), ecBadFieldList);
    EXPECT_EQ(CodeOf([&] { db.SetFieldList({{32, true, "Wide"}}); }), ecBadFieldList);
    // The list still holds the one field it had from the start.
    EXPECT_EQ(db.FieldList().size(), 1u);  // a refused list changes nothing

    // The first string field of at most 31 characters, "Name", becomes the index; "Wide", at 40,
    // is passed over.
    db.SetFieldList({{0, false, "Num"}, {40, true, "Wide"}, {31, true, "Name"}, {5, true, "Other"}});
    EXPECT_EQ(db.IndexedField(), "Name");
    // A field that is too wide, an integer field and an unknown name are all refused as the index.
    EXPECT_EQ(CodeOf([&] { db.SetIndexedField("Wide"); }), ecBadFieldForIndex);
    EXPECT_EQ(CodeOf([&] { db.SetIndexedField("Num"); }), ecBadFieldForIndex);
    EXPECT_EQ(CodeOf([&] { db.SetIndexedField("Missing"); }), ecBadFieldForIndex);
    // The name matches ignoring case, and IndexedField reports it as given.
    db.SetIndexedField("other");
    EXPECT_EQ(db.IndexedField(), "other");
    // Each string field takes its size plus one length byte, and the integer takes 4: 4 + 41 + 32
    // + 6 = 83.
    EXPECT_EQ(db.RecordSize(), 4u + 41 + 32 + 6);
}

TEST(IniEngine, FieldLimitsAndOrderOfChecks) {
    std::unique_ptr<IniDatabase> db;
    // The engine functions return codes instead of raising.
    ASSERT_EQ(iCreateIniDatabase(db, "unused.ini"), ecOK);
    // Preparing with no fields is refused.
    EXPECT_EQ(iPrepareIniDatabase(*db, nullptr), ecNoFieldsDefined);
    // A field name may be 21 characters long but not 22.
    EXPECT_EQ(iAddIniDBStringField(*db, std::string(22, 'n'), 5, false), ecKeyTooLong);
    EXPECT_EQ(iAddIniDBStringField(*db, std::string(21, 'n'), 5, false), ecOK);
    // An indexed string field is limited to 31 characters.
    EXPECT_EQ(iAddIniDBStringField(*db, "Key", 32, true), ecDataTooLarge);
    // Each string field takes its size plus one byte. The 5-character field takes 6, and Big sized
    // kIniMaxRecordSize - 7 takes kIniMaxRecordSize - 6, which fills the maximum exactly. One byte
    // more is refused, and so is the 4-byte integer after it.
    EXPECT_EQ(iAddIniDBStringField(*db, "Big", kIniMaxRecordSize - 6, false), ecDataTooLarge);
    EXPECT_EQ(iAddIniDBStringField(*db, "Big", kIniMaxRecordSize - 7, false), ecOK);
    EXPECT_EQ(iAddIniDBIntField(*db, "Num"), ecDataTooLarge);
    // Neither accepted field is indexed, so preparing fails for lack of an index key.
    EXPECT_EQ(iPrepareIniDatabase(*db, nullptr), ecNoIndexKey);

    std::vector<uint8_t> rec(size_t(db->RecordSize));
    // Records cannot be added before a successful prepare.
    EXPECT_EQ(iAddIniRecord(*db, rec.data()), ecDatabaseNotPrepared);
    std::vector<std::string> keys;
    // Asking for the keys of a database with no records reports it empty.
    EXPECT_EQ(iGetIniIndexValues(*db, keys), ecDatabaseEmpty);
    // Destroying the database also resets the pointer to null.
    iDestroyIniDatabase(db);
    EXPECT_EQ(db, nullptr);
}

TEST(IniEngine, CreationWritesGivenDefaultsAndTheKeyBufferFitsLongKeys) {
    TempDir dir;
    std::string file = dir.file("d.ini");
    std::unique_ptr<IniDatabase> db;
    ASSERT_EQ(iCreateIniDatabase(db, file), ecOK);
    // The 31-character key takes 32 bytes with its terminating zero, so Num sits at offset 32 and
    // a record is 36 bytes.
    ASSERT_EQ(iAddIniDBStringField(*db, "Key", 31, true), ecOK);
    ASSERT_EQ(iAddIniDBIntField(*db, "Num"), ecOK);
    std::vector<uint8_t> defaults(36, 0);
    // The default record sets Num to 9, and that value is written to [Defaults]; Key's empty
    // default writes nothing.
    defaults[32] = 9;
    ASSERT_EQ(iPrepareIniDatabase(*db, defaults.data()), ecOK);
    EXPECT_EQ(ReadFile(file), "[Index]\n[Defaults]\n_Entries=0\nNum=9\n");
    // With no records, the buffer-size call returns ecDatabaseEmpty instead of a size.
    EXPECT_EQ(iGetIniIndexBufferSize(*db), ecDatabaseEmpty);

    std::vector<uint8_t> rec(36, 0);
    std::string keys[] = {std::string(31, 'a'), std::string(31, 'b'), "c"};
    for (const auto& k : keys) {
        // Copies the key with its terminating zero into the start of the record; Num stays 0.
        std::memcpy(rec.data(), k.c_str(), k.size() + 1);
        ASSERT_EQ(iAddIniRecord(*db, rec.data()), ecOK);
    }
    // Each key plus its terminator, then one closing zero: 32 + 32 + 2 + 1 = 67.
    EXPECT_EQ(iGetIniIndexBufferSize(*db), 32 + 32 + 2 + 1);
    std::vector<std::string> got;
    ASSERT_EQ(iGetIniIndexValues(*db, got), ecOK);
    EXPECT_EQ(got, (std::vector<std::string>{keys[0], keys[1], "c"}));

    // Removing Num from c's section leaves that field absent from the record's section.
    ASSERT_TRUE(DeletePrivateProfileKey("c", "Num", file));
    ASSERT_EQ(iGetIniRecord(*db, "c", rec.data()), ecOK);
    EXPECT_EQ(rec[32], 9);  // the default fills the absent integer
}

}  // namespace
}  // namespace pellix
