// Other programs' session lists read from fixture files as they write them.
#include <gtest/gtest.h>

#include "phonebook/import_sessions.h"

namespace pellix {
namespace {

const std::string kData = PELLIX_TEST_DATA_DIR;

const TImportedSession* Find(const std::vector<TImportedSession>& v, const std::string& name) {
    for (const auto& s : v)
        if (s.Entry.Name == name) return &s;
    return nullptr;
}

TEST(ImportTest, PuttySessionsTelnetAndSerialSshSkipped) {
    const auto v = ImportPuttySessions(kData + "/putty/sessions", NewPhoneEntry(""));
    ASSERT_EQ(v.size(), 3u) << "Default Settings is not a session";
    const TImportedSession* bbs = Find(v, "My BBS");
    ASSERT_NE(bbs, nullptr);
    EXPECT_EQ(bbs->Entry.Contype, "1");
    EXPECT_EQ(bbs->Entry.Wip, "bbs.example.org");
    EXPECT_EQ(bbs->Entry.WPort, "2323");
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
    EXPECT_EQ(shell->Skip, "ssh sessions are not supported");
}

TEST(ImportTest, SynctermListWithDuplicatesAndLongNames) {
    auto v = ImportSynctermList(kData + "/syncterm.lst", NewPhoneEntry(""));
    ASSERT_EQ(v.size(), 5u);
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
    const auto v = ImportMinicomConfigs({kData + "/minicom/minirc.usb", kData + "/no-such-file"}, NewPhoneEntry(""));
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v[0].Entry.Name, "usb");
    EXPECT_EQ(v[0].SerialPath, "/dev/ttyUSB1");
    EXPECT_EQ(v[0].Entry.baud, "6");   // 19200
    EXPECT_EQ(v[0].Entry.Stop, "1");
    EXPECT_EQ(v[0].Entry.RTSCTS, "0");
    EXPECT_EQ(v[0].Entry.SWTrans, "1");
    EXPECT_EQ(v[0].Entry.SWRec, "1");

    EXPECT_TRUE(ImportSynctermList(kData + "/no-such-file", NewPhoneEntry("")).empty());
    EXPECT_TRUE(ImportPuttySessions(kData + "/no-such-dir", NewPhoneEntry("")).empty());
    EXPECT_EQ(PercentDecode("A%20B%2"), "A B%2");
}

}  // namespace
}  // namespace pellix
