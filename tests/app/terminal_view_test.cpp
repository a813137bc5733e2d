// The terminal widget on its own (no port): scroll bars in and outside
// scroll-back mode, automatic scrolling, integral sizing, the status and
// cursor-report events and blinking.
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QLineEdit>
#include <QImage>
#include <QScrollBar>
#include <QTest>
#include <QWheelEvent>
#include <unistd.h>
#include <string>
#include <vector>

#include "app/terminal_find_bar.h"
#include "app/terminal_widget.h"
#include "platform/clock.h"
#include "platform/message_loop.h"
#include "support/temp_dir.h"
#include "qt_env.h"
#include "terminal/emulator.h"

namespace pellix {
namespace {

using test::CountNear;
using test::WaitFor;

// Each test gets a fresh emulator and widget. The buffer has 200 rows and a 24-row page, and the
// window is sized for 24 by 80 cells and shown. The pending events are processed before the test
// body starts.
class TerminalView : public ::testing::Test {
protected:
    // The emulator is attached before any text is written. processEvents delivers the show and
    // resize, so VisibleRows and VisibleColumns report the final size.
    void SetUp() override {
        term.SetEmulator(&emu);
        term.SetPageHeight(24);
        term.SetRows(200);
        term.resize(term.SizeForCells(24, 80));
        term.show();
        QApplication::processEvents();
    }
    void Lines(int n) {
        std::string s;
        for (int i = 0; i < n; ++i) s += "line " + std::to_string(i) + "\r\n";
        term.WriteString(s);
    }
    // Sends one vertical wheel event straight to the viewport, 120 angle units per notch. A
    // positive count turns the wheel away from the user, which the tests expect to lower ViewTop
    // (scroll back).
    void Wheel(int notches) {
        const QPointF at(20, 20);
        QWheelEvent e(at, term.viewport()->mapToGlobal(at), QPoint(), QPoint(0, 120 * notches), Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
        QApplication::sendEvent(term.viewport(), &e);
    }
    // A bar counts as shown only when its policy is ScrollBarAlwaysOn; any other policy reads as
    // hidden.
    bool VBar() const { return term.verticalScrollBarPolicy() == Qt::ScrollBarAlwaysOn; }
    bool HBar() const { return term.horizontalScrollBarPolicy() == Qt::ScrollBarAlwaysOn; }

    // emu is declared before term, so term is destroyed first and never outlives the emulator it
    // points to.
    TPxEmulator emu{etANSI};
    TPxBPTerminal term;
};

TEST_F(TerminalView, ScrollBackShowsTheVerticalBarOverTheRowsInUse) {
    ASSERT_EQ(term.ScrollBars(), ssNone);
    EXPECT_FALSE(VBar());
    EXPECT_FALSE(HBar());
    // A hundred lines push the page top below row 0, so there is history above the page to scroll
    // into.
    Lines(100);
    const int page = term.ViewTop();
    ASSERT_GT(page, 0);
    // The size is kept to check that leaving scroll-back mode gives back the window the bar added.
    const QSize size = term.size();
    Wheel(2);
    EXPECT_EQ(term.ViewTop(), page - 6) << "without a bar the wheel still scrolls back, three rows a notch";
    Wheel(-2);
    EXPECT_EQ(term.ViewTop(), page);

    // Scroll-back mode turns the vertical bar on even though ScrollBars() was ssNone.
    term.SetScrollback(true);
    QApplication::processEvents();
    ASSERT_TRUE(VBar());
    EXPECT_EQ(term.VisibleRows(), 24) << "the window grows for the bar instead of losing cells";
    EXPECT_EQ(term.VisibleColumns(), 80);
    QScrollBar* v = term.verticalScrollBar();
    EXPECT_EQ(v->value(), page);
    EXPECT_EQ(v->maximum(), page) << "the range ends where the last row in use shows";
    v->setValue(3);  // the thumb moves the view
    EXPECT_EQ(term.ViewTop(), 3);
    EXPECT_EQ(term.GetLine(term.ViewTop() + 1).substr(0, 6), "line 3");

    // Leaving scroll-back returns the view to the page top and takes the bar's width back off the
    // window.
    term.SetScrollback(false);
    QApplication::processEvents();
    EXPECT_FALSE(VBar());
    EXPECT_EQ(term.ViewTop(), page);
    EXPECT_EQ(term.size(), size);
}

// Each case resets both settings to none and then applies them in the given order. Whichever is
// set last keeps its axes and takes the shared axis from the other.
TEST_F(TerminalView, BarsAndAutomaticScrollingExcludeEachOther) {
    struct Case {
        TScrollStyle Bars;
        TAutoScroll Auto;
        bool SetBarsLast;
        TScrollStyle WantBars;
        TAutoScroll WantAuto;
    };
    // For example, ssVertical set after asBoth leaves only asHorizontal. asVertical set after
    // ssBoth removes the vertical bar and leaves ssHorizontal. ssNone conflicts with nothing.
    const Case cases[] = {
        {ssVertical, asBoth, true, ssVertical, asHorizontal},
        {ssBoth, asBoth, true, ssBoth, asNone},
        {ssHorizontal, asBoth, true, ssHorizontal, asVertical},
        {ssBoth, asVertical, false, ssHorizontal, asVertical},
        {ssNone, asBoth, false, ssNone, asBoth},
    };
    for (const auto& c : cases) {
        term.SetScrollBars(ssNone);
        term.SetAutoScroll(asNone);
        if (c.SetBarsLast) {
            term.SetAutoScroll(c.Auto);
            term.SetScrollBars(c.Bars);
        } else {
            term.SetScrollBars(c.Bars);
            term.SetAutoScroll(c.Auto);
        }
        // The enum values are streamed into the failure message so a failing case can be told
        // apart.
        EXPECT_EQ(term.ScrollBars(), c.WantBars) << c.Bars << "/" << c.Auto;
        EXPECT_EQ(term.AutoScroll(), c.WantAuto) << c.Bars << "/" << c.Auto;
    }
    // kStyleWantTabs is expected alongside the flags that come from the three setters.
    term.SetScrollBars(ssNone);
    term.SetAutoScroll(asBoth);
    term.SetIntegralSize(isHeight);
    EXPECT_EQ(term.StyleFlags(), kStyleWantTabs | kStyleIntegralHeight | kStyleAutoHorizontal | kStyleAutoVertical);
}

// Outside scroll-back mode, a vertical bar lets the user move the view off the page. The view
// stays there while text arrives and follows the page again only when the thumb is back at the
// maximum.
TEST_F(TerminalView, VerticalBarOutsideScrollBackHoldsTheViewUntilBroughtBack) {
    term.SetScrollBars(ssVertical);
    Lines(60);
    const int page = term.ViewTop();
    QScrollBar* v = term.verticalScrollBar();
    ASSERT_TRUE(VBar());
    EXPECT_EQ(v->value(), page);
    // One page step of the bar equals the 24-row page.
    EXPECT_EQ(v->pageStep(), 24);

    Wheel(1);
    EXPECT_LT(term.ViewTop(), page);
    // The thumb is first put back on the page, so the page step is measured from a known top:
    // exactly 24 rows up.
    v->setValue(page);
    v->triggerAction(QAbstractSlider::SliderPageStepSub);
    EXPECT_EQ(term.ViewTop(), page - 24);
    Lines(5);  // new text does not pull a view the user moved away
    EXPECT_EQ(term.ViewTop(), page - 24);
    // The buffer's page top moved down with the five new lines while the view stayed put.
    const int newPage = term.Buffer().PageTop();
    EXPECT_EQ(newPage, page + 5);

    v->setValue(v->maximum());  // back on the page: it follows again
    EXPECT_EQ(term.ViewTop(), newPage);
    Lines(3);
    EXPECT_EQ(term.ViewTop(), newPage + 3);
}

// With 300 lines the 200-row buffer is full, so every new line moves all rows up one. A view held
// at row 10 must move with its text.
TEST_F(TerminalView, DetachedViewKeepsItsTextWhenTheFullBufferScrolls) {
    term.SetScrollBars(ssVertical);
    Lines(300);  // the buffer (200 rows) is full and now moves its rows up
    term.verticalScrollBar()->setValue(10);
    // The view top is 10 here, and the text shown on it is read with the plus-one row number.
    const std::string shown = term.GetLine(11);
    Lines(4);
    // The view's row index has changed, so the check compares text at the current ViewTop rather
    // than at 10.
    EXPECT_EQ(term.GetLine(term.ViewTop() + 1), shown);
}

// The mark made with the mouse is what Copy puts on the clipboard, and it stays
// on its text (highlight included) when the full buffer moves its rows up.
TEST_F(TerminalView, MouseMarkCopiesAndFollowsItsTextWhenTheBufferScrolls) {
    Lines(190);  // the buffer (200 rows) nearly full
    term.WriteString("target text\r\n");
    // This is the row the target text was written on, one above the cursor that the CR LF moved
    // down.
    const int row = term.Buffer().CursorRow() - 1;
    ASSERT_EQ(term.GetLine(row + 1).substr(0, 11), "target text");
    QWidget* vp = term.viewport();
    // The drag runs from column 0 to column 14: the 11 characters of the text plus blank cells
    // after it.
    QTest::mousePress(vp, Qt::LeftButton, {}, term.CellRect(row, 0).center());
    QTest::mouseMove(vp, term.CellRect(row, 14).center());
    QTest::mouseRelease(vp, Qt::LeftButton, {}, term.CellRect(row, 14).center());
    ASSERT_TRUE(term.HasMark());
    // The copy has no trailing blanks and ends the marked row with a newline.
    const QString want = "target text\n";
    term.CopyToClipboard();
    EXPECT_EQ(QApplication::clipboard()->text(), want);

    // The clipboard is cleared so the second copy has to put the text there again.
    QApplication::clipboard()->clear();
    Lines(15);  // the cursor reaches the last row, then 7 rows move up and off the top
    // Worked number: the cursor is on row 191, eight line ends bring it to row 199, the last of
    // 200, and the remaining seven each move every row up one, so the text now sits 7 rows higher.
    const int moved = row - 7;
    ASSERT_EQ(term.GetLine(moved + 1).substr(0, 11), "target text");
    term.CopyToClipboard();
    EXPECT_EQ(QApplication::clipboard()->text(), want);

    const QImage shot = vp->grab().toImage();
    const QColor mark(192, 192, 192);  // the mark's light grey background, in a blank marked cell
    // Column 13 is blank but inside the mark, so only the mark's background colour can show there.
    EXPECT_EQ(shot.pixelColor(term.CellRect(moved, 13).center()), mark);
    // The old row now holds other text and must not keep the highlight.
    EXPECT_NE(shot.pixelColor(term.CellRect(row, 13).center()), mark) << "the highlight stayed behind";
}

// Horizontal automatic scrolling keeps the cursor's column in a 40-column view. A horizontal bar
// replaces it and leaves the view where the user puts it.
TEST_F(TerminalView, HorizontalFollowAndBar) {
    term.resize(term.SizeForCells(24, 40));
    QApplication::processEvents();
    ASSERT_EQ(term.VisibleColumns(), 40);

    term.SetAutoScroll(asHorizontal);
    // Fifty characters leave the cursor on 0-based column 50. A 40-column view that ends there
    // starts at 50 - 40 + 1 = 11.
    term.WriteString(std::string(50, 'x'));
    EXPECT_EQ(term.Buffer().LeftCol(), 11) << "the cursor (column 50) is the last one shown";
    // Carriage return puts the cursor on column 0, so the view goes back to the left edge.
    term.WriteString("\r");
    EXPECT_EQ(term.Buffer().LeftCol(), 0);

    // The bar takes the horizontal axis, and asHorizontal with that axis removed becomes asNone.
    term.SetScrollBars(ssHorizontal);
    EXPECT_EQ(term.AutoScroll(), asNone);
    QApplication::processEvents();
    QScrollBar* h = term.horizontalScrollBar();
    ASSERT_TRUE(HBar());
    // The 80-column buffer in a 40-column view gives a bar range ending at 80 - 40 = 40.
    EXPECT_EQ(h->maximum(), 40);
    h->triggerAction(QAbstractSlider::SliderSingleStepAdd);
    EXPECT_EQ(term.Buffer().LeftCol(), 1);
    h->triggerAction(QAbstractSlider::SliderToMaximum);
    EXPECT_EQ(term.Buffer().LeftCol(), 40);
    term.WriteString(std::string(5, 'y'));  // without automatic scrolling the view stays
    EXPECT_EQ(term.Buffer().LeftCol(), 40);
}

// At the fixture's 80 columns every column fits, so scroll-back mode adds no horizontal bar. At 60
// columns it does.
TEST_F(TerminalView, ScrollBackShowsTheHorizontalBarOnlyWhenColumnsDoNotFit) {
    term.SetScrollback(true);
    QApplication::processEvents();
    EXPECT_FALSE(HBar());
    term.SetScrollback(false);
    term.resize(term.SizeForCells(24, 60));
    QApplication::processEvents();
    term.SetScrollback(true);
    QApplication::processEvents();
    EXPECT_TRUE(HBar());
    // In scroll-back mode the Right arrow moves the view one column and the bar's value follows.
    QTest::keyClick(&term, Qt::Key_Right);
    EXPECT_EQ(term.horizontalScrollBar()->value(), 1);
    term.SetScrollback(false);
    QApplication::processEvents();
    EXPECT_FALSE(HBar());
    // Leaving scroll-back mode also puts the view back on column 0.
    EXPECT_EQ(term.Buffer().LeftCol(), 0);
}

// SizeForCells(0, 0) is the window's overhead without cells. odd adds 10 columns plus 3 pixels and
// 5 rows plus 7 pixels, and each mode drops the leftover pixels only on its own axes.
TEST_F(TerminalView, IntegralSizeCutsToWholeCells) {
    const QSize cells = term.SizeForCells(0, 0);
    const QSize odd(cells.width() + 10 * term.CellWidth() + 3, cells.height() + 5 * term.CellHeight() + 7);
    const struct {
        TIntegralSize Mode;
        int Cols, Rows;  // -1: the size is left as it was
    } cases[] = {{isBoth, 10, 5}, {isWidth, 10, -1}, {isHeight, -1, 5}, {isNone, -1, -1}};
    for (const auto& c : cases) {
        term.SetIntegralSize(c.Mode);
        const QSize s = term.IntegralSizeFor(odd);
        EXPECT_EQ(s.width(), c.Cols < 0 ? odd.width() : cells.width() + c.Cols * term.CellWidth()) << c.Mode;
        EXPECT_EQ(s.height(), c.Rows < 0 ? odd.height() : cells.height() + c.Rows * term.CellHeight()) << c.Mode;
    }
    term.SetIntegralSize(isBoth);
    EXPECT_EQ(term.IntegralSizeFor(QSize(1, 1)), term.SizeForCells(1, 1)) << "never below one cell";

    // The size hint is whole cells, the bars in use included.
    term.SetDisplaySize(24, 80);
    term.SetScrollBars(ssVertical);
    EXPECT_EQ(term.sizeHint(), term.SizeForCells(24, 80));
    // A hint wider than 80 cells shows that the vertical bar's width is in it.
    EXPECT_GT(term.sizeHint().width(), 80 * term.CellWidth());
}

// OnTerminalStatus is expected to fire on cursor moves and scroll-back keys. OnCursorPosReport
// fires on a cursor position report coming from the host.
TEST_F(TerminalView, StatusAndCursorReportEvents) {
    struct Status { int Row, Col, BufRow, BufCol; };
    std::vector<Status> seen;
    term.OnTerminalStatus = [&](int r, int c, int br, int bc) { seen.push_back({r, c, br, bc}); };
    std::vector<std::pair<int, int>> reports;
    term.OnCursorPosReport = [&](int x, int y) { reports.emplace_back(x, y); };

    // CSI 5;10H places the cursor at 1-based row 5, column 10, and the status carries those same
    // numbers.
    term.WriteString("\x1b[5;10H");
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().Row, 5);
    EXPECT_EQ(seen.back().Col, 10);
    EXPECT_EQ(seen.back().BufRow, 1);
    EXPECT_EQ(seen.back().BufCol, 1);

    Lines(40);
    term.SetScrollback(true);
    // In scroll-back mode a key reports row and column 0 and a buffer row one above the view top's
    // index.
    QTest::keyClick(&term, Qt::Key_Up);
    EXPECT_EQ(seen.back().Row, 0);
    EXPECT_EQ(seen.back().Col, 0);
    EXPECT_EQ(seen.back().BufRow, term.ViewTop() + 1);
    term.SetScrollback(false);

    // CSI 12;34R is a position report of row 12, column 34. The callback gets column first, as
    // (34, 12), and exactly once.
    term.WriteString("\x1b[12;34R");
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0], std::make_pair(34, 12));
}

// The PC's font is drawn pixel for pixel: at scale 2 each font pixel is a 2x2
// square of exactly the text or the background colour, nothing in between.
TEST_F(TerminalView, VgaFontIsDrawnPixelExact) {
    // VgaFont must load with no missing characters, or the pixel checks below mean nothing.
    const auto font = VgaFont();
    ASSERT_NE(font, nullptr) << "the console font package is not installed";
    EXPECT_EQ(font->Missing, 0) << "code page 437 characters missing from the font";
    // At scale 2, 16 by 32 cells mean font pixels of 8 by 16, each drawn as a 2x2 square.
    ASSERT_TRUE(term.SetVgaFont(2));
    EXPECT_EQ(term.CellWidth(), 16);
    EXPECT_EQ(term.CellHeight(), 32);
    term.SetPalette(plVGA);
    term.resize(term.SizeForCells(24, 80));
    // Three characters are written at home with SGR 33 and 44, which pick palette entries 3 and 4
    // for text and background, and the attributes are then reset.
    term.WriteString("\x1b[H\x1b[33;44mA\x02\xb1\x1b[0m");
    QApplication::processEvents();
    const QImage img = term.viewport()->grab().toImage();
    const auto& pal = PaletteColors(plVGA);
    const QColor fg(pal[3].R, pal[3].G, pal[3].B), bg(pal[4].R, pal[4].G, pal[4].B);
    EXPECT_EQ(fg, QColor(170, 85, 0));
    int lit = 0;
    // Every pixel of each of the three cells must be exactly fg or bg. The font pixel is found by
    // halving x and y for scale 2.
    for (int col = 0; col < 3; ++col) {
        const uint8_t ch = term.Buffer().CharAt(0, col);
        const QRect r = term.CellRect(0, col);
        for (int y = 0; y < r.height(); ++y)
            for (int x = 0; x < r.width(); ++x) {
                const bool on = font->Pixel(ch, x / 2, y / 2);
                lit += on;
                ASSERT_EQ(img.pixelColor(r.x() + x, r.y() + y), on ? fg : bg)
                    << "glyph " << int(ch) << " at " << x << "," << y;
            }
    }
    // A minimum of lit pixels rules out glyphs that happen to be blank, which would pass the
    // colour check with background alone.
    EXPECT_GT(lit, 100);
    // Choosing an ordinary font turns the VGA scale off.
    ASSERT_TRUE(term.SetTerminalFont(QFont("DejaVu Sans Mono", 11)));
    EXPECT_EQ(term.VgaScale(), 0);
}

// Virtual time: the blink timer runs on the message loop's clock.
TEST_F(TerminalView, TextAndCursorBlinkAtBlinkTime) {
    // The clock starts at 1000 ms and is installed only for this test's scope. Timers then fire
    // only when tick advances it.
    ManualClock clock(1000);
    ScopedClock use(clock);
    term.SetBlinkTime(550);
    // SGR 5 makes the character blink, in foreground 1 (SGR 31) on background 4 (SGR 44).
    term.WriteString("\x1b[H\x1b[5;31;44mB\x1b[0m");
    const TBuffer& b = term.Buffer();
    // 0x41 pairs background 4 with foreground 1. In the hidden phase 0x44 makes the foreground
    // equal the background.
    const uint8_t shown = 0x41;
    ASSERT_EQ(b.ColorAt(0, 0), shown);
    ASSERT_TRUE(term.CursorOn());
    // Each tick advances the virtual clock first and then runs the loop's due tasks, so a timer
    // fires only once its deadline is reached.
    auto tick = [&](uint32_t ms) {
        clock.Advance(ms);
        MessageLoop::ForCurrentThread()->ProcessPending();
    };
    // 500 ms is short of 550, so nothing toggles yet. The next 50 ms reaches 550 and hides both
    // the text and the cursor.
    tick(500);
    EXPECT_EQ(b.ColorAt(0, 0), shown) << "blinked before BlinkTime";
    EXPECT_TRUE(term.CursorOn());
    tick(50);
    EXPECT_EQ(b.ColorAt(0, 0), 0x44) << "hidden: the text takes the background colour";
    EXPECT_FALSE(term.CursorOn());
    tick(550);
    EXPECT_EQ(b.ColorAt(0, 0), shown);
    EXPECT_TRUE(term.CursorOn());
    // After a further 550 ms the cursor is off. Writing a character moves the cursor, which brings
    // it back on without waiting for the timer.
    tick(550);
    term.WriteString("x");  // a moving cursor shows at once
    EXPECT_TRUE(term.CursorOn());
}

// The cursor is drawn on its own cell only: a view scrolled back shows the
// text there, not the cursor at its old screen place. Block and underline.
TEST_F(TerminalView, CursorIsDrawnOnlyWhereItIs) {
    // The window is activated and focused so the cursor is drawn as a full block. Without focus
    // only some of the cell is expected to be grey.
    term.SetScrollBars(ssVertical);
    term.activateWindow();
    term.setFocus();
    Lines(60);
    // CSI 30C moves the cursor 30 columns right onto a blank cell, so grey there comes only from
    // the cursor.
    term.WriteString("\x1b[30C");  // a blank cell, well right of the text
    const TBuffer& b = term.Buffer();
    const int row = b.CursorRow(), col = b.CursorCol();
    // Colour table entry 7 is the grey the cursor is drawn in. cell is the cell's pixel count,
    // which a block has to fill completely.
    const TRGB grey = b.ColorTable()[7];
    const int cell = term.CellWidth() * term.CellHeight();
    auto shot = [&] {
        QApplication::processEvents();
        return term.viewport()->grab().toImage();
    };
    const QRect at = term.CellRect(row, col);
    if (term.hasFocus()) EXPECT_EQ(CountNear(shot(), at, grey), cell) << "a block fills its cell";
    else EXPECT_GT(CountNear(shot(), at, grey), 0);

    // Two notches scroll the view back, so the cursor's screen place now shows older text.
    Wheel(2);
    ASSERT_LT(term.ViewTop(), b.PageTop());
    EXPECT_EQ(CountNear(shot(), at, grey), 0) << "the cursor is painted over scrolled-back text";
    // The view is put back on the page before the shape change is checked.
    term.verticalScrollBar()->setValue(term.verticalScrollBar()->maximum());

    term.SetCursorShape(csUnderline);
    const QImage img = shot();
    const QRect cur = term.CellRect(row, col);
    EXPECT_GT(CountNear(img, cur, grey), 0);
    // The top half of the cell is cut off the rectangle, and no grey may remain there.
    EXPECT_EQ(CountNear(img, cur.adjusted(0, 0, 0, -term.CellHeight() / 2), grey), 0) << "an underline, not a block";

    term.SetScrollback(true);
    EXPECT_EQ(CountNear(shot(), term.CellRect(row, col), grey), 0) << "no cursor in scroll-back mode";
}

// The view keeps the cursor in sight: in a window smaller than the page, after
// a font change that leaves fewer rows, and when the user types while the view
// is scrolled back (by the bar or in scroll-back mode).
TEST_F(TerminalView, ViewFollowsTheCursor) {
    // The cursor counts as shown when its row lies in [ViewTop, ViewTop + VisibleRows).
    auto cursorShown = [&] {
        const int r = term.Buffer().CursorRow();
        return r >= term.ViewTop() && r < term.ViewTop() + term.VisibleRows();
    };
    // A 10-row window is shorter than the 24-row page, so the view has to move within the page.
    term.resize(term.SizeForCells(10, 80));
    QApplication::processEvents();
    ASSERT_EQ(term.VisibleRows(), 10);
    // Row 24 is the page's last row, well below the 10 rows shown from the page top.
    term.WriteString("\x1b[24;1Hprompt>");
    EXPECT_TRUE(cursorShown()) << "cursor row " << term.Buffer().CursorRow() << ", view " << term.ViewTop();
    term.WriteString("\x1b[H");
    EXPECT_EQ(term.ViewTop(), term.Buffer().PageTop());
    // Row 8 already lies inside the view from the page top, so the view must not move.
    term.WriteString("\x1b[8;1H");
    EXPECT_EQ(term.ViewTop(), term.Buffer().PageTop()) << "moved though the cursor was in sight";
    term.WriteString("\x1b[24;1H");

    term.resize(term.SizeForCells(24, 80));
    QApplication::processEvents();
    EXPECT_EQ(term.ViewTop(), term.Buffer().PageTop()) << "the whole page fits again";
    // Doubling the cell height leaves fewer than 24 rows in the window.
    QFont big("DejaVu Sans Mono");
    big.setPixelSize(term.CellHeight() * 2);
    ASSERT_TRUE(term.SetTerminalFont(big));
    ASSERT_LT(term.VisibleRows(), 24);
    EXPECT_TRUE(cursorShown()) << "the font change hid the cursor's row";

    QFont normal("DejaVu Sans Mono");
    normal.setPixelSize(16);
    ASSERT_TRUE(term.SetTerminalFont(normal));
    term.resize(term.SizeForCells(24, 80));
    term.SetScrollBars(ssVertical);
    Lines(60);
    // Three notches take the view back 9 rows, putting the cursor's row out of sight.
    Wheel(3);
    ASSERT_FALSE(cursorShown());
    // A typed key brings the view back to the page top.
    QTest::keyClick(&term, Qt::Key_A);
    EXPECT_TRUE(cursorShown()) << "typing left the view scrolled back";
    EXPECT_EQ(term.ViewTop(), term.Buffer().PageTop());
    Lines(2);
    EXPECT_TRUE(cursorShown()) << "the view did not go along again";

    bool mode = true;
    // The callback keeps the last mode reported, so the test can check that a typed key announces
    // leaving scroll-back.
    term.OnScrollbackChanged = [&](bool on) { mode = on; };
    term.SetScrollback(true);
    QTest::keyClick(&term, Qt::Key_PageUp);
    ASSERT_FALSE(cursorShown());
    // A printable key ends scroll-back mode, reports false, and brings the cursor back into view.
    QTest::keyClick(&term, Qt::Key_B);
    EXPECT_FALSE(term.Scrollback());
    EXPECT_FALSE(mode);
    EXPECT_TRUE(cursorShown());
    term.SetScrollback(true);
    QTest::keyClick(&term, Qt::Key_Escape);
    EXPECT_FALSE(term.Scrollback()) << "Esc leaves scroll-back mode";
}

// With no file chosen, capture uses the relative name PX.CAP. Here that name is a link to a file
// that does not exist yet.
TEST_F(TerminalView, DefaultCaptureFileIsNotFollowedThroughASymlink) {
    test::TempDir dir;
    const std::string target = dir.file("target");
    ASSERT_EQ(symlink(target.c_str(), dir.file("PX.CAP").c_str()), 0);
    char old[4096];
    ASSERT_NE(getcwd(old, sizeof old), nullptr);
    // The working directory is changed so the default relative name resolves inside the temporary
    // directory.
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    std::string error;
    // SetCapture reports the refusal by throwing, and the message is kept for comparison.
    try {
        term.SetCapture(cmOn);
    } catch (const std::exception& e) {
        error = e.what();
    }
    EXPECT_EQ(error, "Capture file \"PX.CAP\" is a symbolic link; choose the file by name to capture there");
    // After the refusal, capture stays off.
    EXPECT_EQ(term.Capture(), cmOff);
    term.SetCaptureFile("PX.CAP");  // chosen by name: taken as it is
    EXPECT_NO_THROW(term.SetCapture(cmOn));
    term.SetCapture(cmOff);
    // The old working directory is restored before the checks that need only absolute paths.
    ASSERT_EQ(chdir(old), 0);
    // Nothing else creates target, so it exists only because the capture chosen by name opened the
    // file through the link.
    EXPECT_EQ(access(target.c_str(), F_OK), 0);
}


// Received text reaches the capture file within the flush period, not only in
// whole blocks or when capture ends.
TEST_F(TerminalView, CaptureIsWrittenAsDataArrives) {
    test::TempDir dir;
    ManualClock clock(1000);
    const ScopedClock useClock(clock);
    MessageLoop& loop = *MessageLoop::ForCurrentThread();
    const std::string file = dir.file("session.cap");
    term.SetCaptureFile(file);
    term.SetCapture(cmOn);
    term.WriteString("login: ");
    // Running the loop before any time passes writes nothing, so text is held until the flush
    // period is over.
    loop.ProcessPending();
    EXPECT_EQ(test::ReadFile(file), "") << "gathered first";
    // Exactly kCaptureFlushMs of virtual time is enough for the held text to reach the file.
    clock.Advance(kCaptureFlushMs);
    loop.ProcessPending();
    EXPECT_EQ(test::ReadFile(file), "login: ");
    term.WriteString("guest\r\n");
    clock.Advance(kCaptureFlushMs);
    loop.ProcessPending();
    EXPECT_EQ(test::ReadFile(file), "login: guest\r\n") << "and again while capture stays on";
    term.SetCapture(cmOff);
}

class TerminalHistory : public TerminalView {
protected:
    // 300 lines into the 200-row buffer: the first hundred-odd go to the history.
    void SetUp() override {
        TerminalView::SetUp();
        term.WriteString("\x1b[44mline 0\x1b[K\x1b[0m\r\n");
        std::string s;
        for (int i = 1; i < 300; ++i) s += (i == 5 ? "a Needle " : i == 250 ? "NEEDLE and needle " : "line ") + std::to_string(i) + "\r\n";
        term.WriteString(s);
        QApplication::processEvents();
    }
    // Grabs the viewport and samples the centre of the cell horizontally, one pixel under the
    // row's top edge.
    QColor PixelAtRow(int viewRow, int col = 0) {
        const QImage img = term.viewport()->grab().toImage();
        return img.pixelColor(col * term.CellWidth() + term.CellWidth() / 2, viewRow * term.CellHeight() + 1);
    }
    // term is a base member and is built first, so the buffer reference can bind to it here.
    const TBuffer& b = term.Buffer();
};

TEST_F(TerminalHistory, ShiftPageUpReachesTheOldestLineAndTheViewKeepsItsText) {
    ASSERT_GT(b.HistoryRows(), 90);
    // RowChars takes negative indexes for history, and the oldest line is at -HistoryRows.
    EXPECT_EQ(b.RowChars(-b.HistoryRows()), "line 0");
    // Twenty Shift+PageUp presses are more than the history needs, and the view has to stop at the
    // oldest line.
    for (int i = 0; i < 20; ++i) QTest::keyClick(&term, Qt::Key_PageUp, Qt::ShiftModifier);
    EXPECT_EQ(term.ViewTop(), -b.HistoryRows());
    EXPECT_EQ(PixelAtRow(0, 15), QColor(0, 0, 128)) << "the history line is drawn in its colours";
    // The mouse marks history lines as any other.
    QWidget* vp = term.viewport();
    const int oldest = -b.HistoryRows();
    // The drag runs from the oldest row, column 0, to column 5 of the row after it.
    QTest::mousePress(vp, Qt::LeftButton, {}, term.CellRect(oldest, 0).center());
    QTest::mouseMove(vp, term.CellRect(oldest + 1, 5).center());
    QTest::mouseRelease(vp, Qt::LeftButton, {}, term.CellRect(oldest + 1, 5).center());
    ASSERT_TRUE(term.HasMark());
    // The copied first line is padded with blanks to 10 characters.
    EXPECT_EQ(b.CopyMarked().substr(0, 10), "line 0    ");
    // TCell lists the column first, then the row.
    EXPECT_EQ(b.MarkEnd(), (TCell{5, oldest + 1}));

    QTest::keyClick(&term, Qt::Key_PageDown, Qt::ShiftModifier);
    // After one Shift+PageDown the view is still back in history, and its text is recorded.
    const int top = term.ViewTop();
    const std::string shown(b.RowChars(top));
    term.WriteString("more\r\nmore\r\n");
    // Two new lines push two more rows into history, so the same text now has an index two lower.
    EXPECT_EQ(term.ViewTop(), top - 2) << "the view goes up with its text";
    EXPECT_EQ(std::string(b.RowChars(term.ViewTop())), shown);

    term.SetScrollback(true);
    // In scroll-back mode the bar's range starts at the oldest history row.
    EXPECT_EQ(term.verticalScrollBar()->minimum(), -b.HistoryRows()) << "the bar reaches the history";
    term.SetScrollback(false);
}

TEST_F(TerminalHistory, FindSearchesBackThroughTheHistoryAndHighlights) {
    // Ctrl+Shift+F opens the find bar.
    QTest::keyClick(&term, Qt::Key_F, Qt::ControlModifier | Qt::ShiftModifier);
    TTerminalFindBar* bar = term.FindBar();
    ASSERT_TRUE(bar && bar->isVisible());
    // The search ignores case: "NEEDLE" and "Needle" also match "needle".
    QTest::keyClicks(bar->Edit(), "needle");
    // The newest first: the second "needle" of line 250.
    ASSERT_TRUE(term.CurrentMatch());
    const TMatch newest = *term.CurrentMatch();
    EXPECT_EQ(b.RowChars(newest.Row).substr(0, 18), "NEEDLE and needle ");
    // In "NEEDLE and needle " the lower-case word starts at column 11.
    EXPECT_EQ(newest.Col, 11);
    QTest::keyClick(bar->Edit(), Qt::Key_Return);
    EXPECT_EQ(term.CurrentMatch()->Col, 0);
    QTest::keyClick(bar->Edit(), Qt::Key_Return);
    const TMatch old = *term.CurrentMatch();
    EXPECT_LT(old.Row, 0) << "line 5 is in the history";
    EXPECT_EQ(b.RowChars(old.Row), "a Needle 5");
    ASSERT_GE(old.Row, term.ViewTop());
    ASSERT_LT(old.Row, term.ViewTop() + term.VisibleRows()) << "brought into view";
    QApplication::processEvents();
    // The current match is drawn in orange, and the view was moved to show its row.
    EXPECT_EQ(PixelAtRow(old.Row - term.ViewTop(), old.Col), QColor(255, 140, 0)) << "the current match is marked";
    QTest::keyClick(bar->Edit(), Qt::Key_Return, Qt::ShiftModifier);
    EXPECT_EQ(term.CurrentMatch()->Row, newest.Row) << "Shift+Enter goes to newer lines";

    // With "x" added, the text is "needlex", which matches nothing.
    QTest::keyClicks(bar->Edit(), "x");
    EXPECT_FALSE(bar->Found());
    QTest::keyClick(bar->Edit(), Qt::Key_Escape);
    EXPECT_FALSE(bar->isVisible());
    EXPECT_FALSE(term.CurrentMatch());
}

}  // namespace
}  // namespace pellix
