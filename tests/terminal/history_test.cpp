// The history store on its own, the buffer's rows going into it, and the text
// search over buffer and history.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "term_fixture.h"
#include "terminal/history.h"
#include "terminal/search.h"

namespace pellix {
namespace {

using test::Term;

const std::string ESC = "\x1b";

struct Row {
    std::string chars;
    std::vector<uint8_t> colors, attrs;
    explicit Row(std::string text, int cols = 20, uint8_t color = 0x07, uint8_t attr = 0)
        : chars(std::move(text)), colors(cols, color), attrs(cols, attr) {
        chars.resize(cols, ' ');
    }
    void Push(THistory& h) const {
        h.Push(reinterpret_cast<const uint8_t*>(chars.data()), colors.data(), attrs.data(), static_cast<int>(chars.size()));
    }
};

struct Decoded {
    std::string chars;
    std::vector<uint8_t> colors, attrs;
};

Decoded Decode(const THistory& h, int i, int cols) {
    Decoded d{std::string(cols, '?'), std::vector<uint8_t>(cols), std::vector<uint8_t>(cols)};
    h.Decode(i, cols, reinterpret_cast<uint8_t*>(d.chars.data()), d.colors.data(), d.attrs.data());
    return d;
}

TEST(History, LinesComeBackCellForCell) {
    THistory h(10);
    Row plain("hello  world");
    Row art("ab cd", 20, 0x1E);
    art.colors[1] = 0x4F;
    art.attrs[2] = kAttrUnderline;
    art.colors[19] = 0x30;  // a coloured blank at the end is kept
    Row filled("", 20, 0x40);  // all blank, blue background
    Row concealed("secret", 20, 0x47, kAttrInvisible);
    for (const Row* r : {&plain, &art, &filled, &concealed}) r->Push(h);
    ASSERT_EQ(h.Count(), 4);

    EXPECT_EQ(h.Text(0), "hello  world") << "trailing blanks are not kept";
    for (int i : {0, 1, 2}) {
        const Row& want = *std::vector<const Row*>{&plain, &art, &filled}[i];
        const Decoded d = Decode(h, i, 20);
        EXPECT_EQ(d.chars, want.chars) << i;
        EXPECT_EQ(d.colors, want.colors) << i;
        EXPECT_EQ(d.attrs, want.attrs) << i;
    }
    // Concealed text keeps its characters but shows only its background.
    const Decoded c = Decode(h, 3, 20);
    EXPECT_EQ(c.chars.substr(0, 6), "secret");
    EXPECT_EQ(c.colors[0], 0x44);
    // A wider view pads with the line's fill; a narrower one cuts.
    EXPECT_EQ(Decode(h, 2, 30).colors[29], 0x40);
    EXPECT_EQ(Decode(h, 0, 5).chars, "hello");
}

TEST(History, OldestLinesGoAndMemoryFollowsTheCapacity) {
    THistory h(1000);
    for (int i = 0; i < 100000; ++i) Row("line " + std::to_string(i), 80).Push(h);
    EXPECT_EQ(h.Count(), 1000);
    EXPECT_EQ(h.Text(0), "line 99000");
    EXPECT_EQ(h.Text(999), "line 99999");
    // About 20 bytes a line here; two blocks of slack at most.
    EXPECT_LT(h.MemoryBytes(), 1000u * 40 + 2 * 64 * 1024);

    h.SetCapacity(10);
    EXPECT_EQ(h.Count(), 10);
    EXPECT_EQ(h.Text(0), "line 99990");
    h.SetCapacity(0);
    Row("dropped").Push(h);
    EXPECT_EQ(h.Count(), 0);
    h.SetCapacity(kHistoryMaxLines + 5);
    EXPECT_EQ(h.Capacity(), kHistoryMaxLines);
}

TEST(History, RowsLeavingTheBufferGoThereInOrder) {
    Term t(etANSI, 20, 20, 10);  // 10 rows of scroll-back above the page
    for (int i = 0; i < 35; ++i) t << ESC + "[3" + std::to_string(1 + i % 7) + "mrow " + std::to_string(i) + "\r\n";
    const TBuffer& b = t.buf;
    // Rows 0..34 written, 20 in the buffer (the last one empty): 16 left it.
    ASSERT_EQ(b.HistoryRows(), 16);
    EXPECT_EQ(b.RowChars(-16), "row 0");
    EXPECT_EQ(b.RowChars(-1), "row 15");
    EXPECT_EQ(t.Row(0), "row 16");
    std::vector<uint8_t> scratch;
    const TRowCells cells = b.ViewRow(-1, scratch);
    EXPECT_EQ(cells.Colors[0], 0x02) << "the colour went along (row 15: ESC[32m)";

    // A clear near the end of the buffer moves the page into the scroll-back
    // and the scroll-back above it into the history.
    t << "last" + ESC + "[2J";
    EXPECT_EQ(b.HistoryRows(), 26);
    EXPECT_EQ(b.RowChars(-10), "row 16");
    EXPECT_EQ(b.RowChars(-1), "row 25");
    EXPECT_EQ(t.Row(9), "last");
    t.buf.SetHistoryLines(0);
    EXPECT_EQ(b.HistoryRows(), 0);
}

// A mark goes into the history with its text and copies the same from there;
// it goes when the history lets its last line go.
TEST(History, MarkFollowsItsTextIntoTheHistory) {
    Term t(etANSI, 20, 20, 10);
    for (int i = 0; i < 18; ++i) t << "row " + std::to_string(i) + "\r\n";
    ASSERT_EQ(t.buf.HistoryRows(), 0);
    t.buf.StartMark({0, 2});
    t.buf.ExtendMark({2, 4});
    t.buf.EndMark();
    const std::string copied = t.buf.CopyMarked();
    ASSERT_EQ(copied.substr(0, 5), "row 2");
    for (int i = 18; i < 25; ++i) t << "row " + std::to_string(i) + "\r\n";
    ASSERT_EQ(t.buf.HistoryRows(), 6);
    EXPECT_EQ(t.buf.MarkStart(), (TCell{0, -4}));
    EXPECT_EQ(t.buf.MarkEnd(), (TCell{2, -2}));
    EXPECT_EQ(t.buf.CopyMarked(), copied);
    // Marking from inside the history down into the buffer.
    t.buf.StartMark({0, -1});
    t.buf.ExtendMark({4, 0});
    EXPECT_EQ(t.buf.CopyMarked(), "row 5" + std::string(15, ' ') + "\r\nrow 6\r\n");
    t.buf.SetHistoryLines(0);
    EXPECT_FALSE(t.buf.HasMark());
}

TEST(History, RegionScrollOnAPageWithoutScrollBackKeepsNothing) {
    Term t(etVT100, 10, 20, 10);
    t << ESC + "[3;10r" + ESC + "[10;1H" + "a\nb\nc\n";
    EXPECT_EQ(t.buf.HistoryRows(), 0);
}

struct FindStep {
    bool forward;
    int row, col;  // expected match
};

TEST(Search, CaseInsensitiveOverHistoryAndBufferWrappingRound) {
    Term t(etANSI, 20, 20, 10);
    // "Needle" in the history, twice on one buffer row, and in CP437 capitals.
    t << "a Needle\r\n";
    for (int i = 0; i < 25; ++i) t << "x\r\n";
    t << "NEEDLE b needle\r\n\x8e\x99\r\n";
    const TBuffer& b = t.buf;
    ASSERT_GT(b.HistoryRows(), 0);
    TTextFinder f;
    f.SetPattern("needle");
    // From the bottom back: the newest first, then older, then round again.
    const int hist = -b.HistoryRows();
    const int row = TTextFinder::LastRow(b) + 1;
    auto m = f.Find(b, row, 0, false);
    ASSERT_TRUE(m);
    const int needleRow = m->Row;
    EXPECT_EQ(b.RowChars(needleRow).substr(0, 6), "NEEDLE");
    EXPECT_EQ(m->Col, 9);
    EXPECT_EQ(m->Len, 6);
    const FindStep steps[] = {{false, needleRow, 0}, {false, hist, 2}, {false, needleRow, 9},
                              {true, hist, 2}, {true, needleRow, 0}};
    for (const FindStep& s : steps) {
        m = f.Find(b, m->Row, m->Col, s.forward);
        ASSERT_TRUE(m);
        EXPECT_EQ(*m, (TMatch{s.row, s.col, 6}));
    }
    EXPECT_EQ(f.MatchesInRow(b, needleRow), (std::vector<int>{0, 9}));

    f.SetPattern("\x84\x94");  // small a and o umlaut find the capitals
    m = f.Find(b, row, 0, false);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->Row, needleRow + 1);
    f.SetPattern("absent");
    EXPECT_FALSE(f.Find(b, row, 0, false));
    f.SetPattern("");
    EXPECT_FALSE(f.Find(b, row, 0, true));
}

// The only match is found again from itself.
TEST(Search, SingleMatchFoundFromItself) {
    Term t;
    t << "one hit here";
    TTextFinder f;
    f.SetPattern("HIT");
    for (bool forward : {true, false}) {
        const auto m = f.Find(t.buf, 0, 4, forward);
        ASSERT_TRUE(m);
        EXPECT_EQ(*m, (TMatch{0, 4, 3}));
    }
}

}  // namespace
}  // namespace pellix
