// The string table holds every numbered range the program looks texts up in.
#include <gtest/gtest.h>

#include "platform/string_table.h"

namespace pellix {
namespace {

TEST(StringTable, EveryRangeIsComplete) {
    struct {
        // Each pair is an inclusive range of ids. Every id in it must have an entry, and a failure
        // prints the missing id.
        int first, last;
    } ranges[] = {
        {11101, 11109}, {11201, 11211}, {11301, 11309}, {11401, 11408}, {11501, 11503},
        {11601, 11615}, {11701, 11714}, {11900, 11905}, {11950, 11962},  // error texts
        {12000, 12023},                                                   // protocol status
        {13101, 13112},                                                   // dialer
        {13501, 13516}, {13533, 13557}, {13598, 13603},                   // telephony status
        {13801, 13803}, {13805, 13848}, {13850, 13886}, {13928, 13933},   // telephony errors
    };
    for (const auto& r : ranges)
        for (int id = r.first; id <= r.last; ++id) EXPECT_TRUE(HasString(id)) << id;
}

TEST(StringTable, TextsAsShownAndGaps) {
    struct {
        int id;
        const char* text;
    } rows[] = {
        {11000, "OK"},
        {11008, "Insufficient memory"},
        {11950, "Disk is write-protected"},
        {12007, "File skipped "},  // the trailing blank is part of the text
        {12011, "Duplicate block received and ignored "},
        {12023, "B+ host is resuming"},
        {13106, "Connected at %d baud"},
        {13510, "Proceeding..."},
        {13565, "TAPI line reply"},
        {13597, "TAPI state change"},
        {13815, "resource in use"},
        {12024, ""},
        {13115, ""},
        {13804, ""},
        {11001, ""},
        {0, ""},
        {-1, ""},
    };
    // Texts are compared exactly, trailing blanks included. An id without an entry, 0 and
    // negatives among them, yields empty text.
    for (const auto& r : rows) EXPECT_EQ(LoadString(r.id), r.text) << r.id;
}

TEST(StringTable, SocketTextsFirstEntryWins) {
    // Where a number has more than one text, the first entry is the one returned.
    EXPECT_EQ(SocketErrorText(11004), "Valid name, but no data record of requested type");
    EXPECT_EQ(SocketErrorText(9006), "Cannot change parameter while socket is connected");
    // Some numbers map to a symbolic name instead of a sentence.
    EXPECT_EQ(SocketErrorText(10101), "WSAEDISCON");
    EXPECT_FALSE(SocketErrorText(9001).empty());
    // Numbers with no entry give empty text.
    EXPECT_EQ(SocketErrorText(10000), "");
    EXPECT_EQ(SocketErrorText(11005), "");
}

}  // namespace
}  // namespace pellix
