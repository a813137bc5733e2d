// The main window and its terminal against a loopback TCP server: what the
// server sends shows in the buffer and on screen, what the user types reaches
// the server, and the window's flows (command line, scroll-back, copy, exit
// question, settings across a restart).
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QFontDatabase>
#include <QImage>
#include <QLabel>
#include <QListWidget>
#include <QTimer>
#include <QMenu>
#include <QScrollBar>
#include <QTest>
#include <QToolButton>
#include <cstdio>
#include <memory>

#include "app/lookup_dialog.h"
#include "app/main_form.h"
#include "app/main_settings.h"
#include "app/terminal_font_dialog.h"
#include "app/vga_font.h"
#include "app/terminal_widget.h"
#include "comm/exceptions.h"
#include "platform/paths.h"
#include "platform/private_profile.h"
#include "qt_env.h"
#include "support/temp_dir.h"

namespace pellix {
namespace {

using test::LoopServer;
using test::CountNear;
using test::WaitFor;

// Fixture for every test: each test gets a fresh, shown main window whose question, message and
// name look-up hooks are replaced by recorders, so no dialog blocks and no real DNS query is made,
// plus a loopback server for the window to connect to.
class WindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Removing the settings file makes each test start from defaults; otherwise doorway mode,
        // colours or a font saved by an earlier test's close would be read back by the new window.
        std::remove((ProfileDir() + kSettingsFile).c_str());
        MakeForm();
    }
    // CloseForm accepts the exit question, so a test that leaves the window online still closes it
    // here.
    void TearDown() override { CloseForm(); }

    void MakeForm() {
        form = std::make_unique<TMainform>();
        // Every question is recorded and answered with `answer`; tests set it to false to refuse,
        // for example the exit or the many-lines paste question.
        form->Confirm = [this](const QString& q) {
            questions.push_back(q);
            return answer;
        };
        form->ShowMessage = [this](const QString& m) { messages.push_back(m); };
        form->Resolve = [this](const std::string& host, std::string& address) {
            resolved.push_back(host);
            address = resolveTo;
            return true;
        };
        form->show();
    }
    void CloseForm() {
        // Safe to call twice: a test that already closed and reset the window leaves nothing for
        // TearDown to do.
        if (!form) return;
        // With the question refused, closing while online returns false and the window stays, so
        // the answer is forced to yes first.
        answer = true;
        form->close();
        form.reset();
    }

    void Connect() { ASSERT_TRUE(test::ConnectWindow(*form, server)); }

    TPxBPTerminal& Term() { return form->Terminal(); }
    const TBuffer& Buf() { return form->Terminal().Buffer(); }
    // The buffer row holding `text`, or -1.
    int RowOf(const std::string& text) {
        // Searches from the last row upward, so when the text appears more than once the newest
        // row is returned.
        for (int r = Buf().Rows() - 1; r >= 0; --r)
            if (Buf().RowText(r).find(text) != std::string::npos) return r;
        return -1;
    }
    bool WaitScreen(const std::string& text, int ms = 5000) {
        // Polls the buffer until the text shows or `ms` runs out, since data from the server
        // arrives through the event loop, not at once.
        return WaitFor([&] { return RowOf(text) >= 0; }, ms);
    }

    // Fields the hooks write to and the tests read: questions asked, messages shown, host names
    // looked up, the address each look-up yields and the answer to every question.
    LoopServer server;
    std::unique_ptr<TMainform> form;
    std::vector<QString> questions, messages;
    std::vector<std::string> resolved;
    std::string resolveTo = "127.0.0.1";
    bool answer = true;
};

TEST_F(WindowTest, ColourTextShowsInTheBufferAndOnScreen) {
    Connect();
    EXPECT_EQ(form->PanelText(0), "Winsock");
    EXPECT_EQ(form->PanelText(1), QString::fromStdString("Connected to 127.0.0.1:" + server.PortText()));

    // Cursor home then "RED" in columns 0 to 2, a blank in 3, "YB" in 4 and 5, a blank in 6 and
    // two full blocks in 7 and 8; the columns checked below follow this layout.
    server.Send("\x1b[2J\x1b[H\x1b[1;31mRED\x1b[0m \x1b[33;44mYB\x1b[0m \x1b[32m\xdb\xdb\x1b[0m end\r\n");
    ASSERT_TRUE(WaitScreen("RED YB"));
    const int row = RowOf("RED YB");
    const auto& table = Buf().ColorTable();
    // The low four bits are the foreground: red is 1, and bold adds 8, giving 9.
    EXPECT_EQ(Buf().ColorAt(row, 0) & 15, 9);  // bold red is the bright one
    // Background in the high nibble, foreground in the low one: blue 4 and yellow 3 make 0x43.
    EXPECT_EQ(Buf().ColorAt(row, 4), 0x43);    // yellow (brown) on blue
    EXPECT_EQ(Buf().ColorAt(row, 7) & 15, 2);
    // The status is 1-based: after the home, the one line and its CR LF, the cursor sits at row 2,
    // column 1.
    EXPECT_EQ(form->TerminalStatus().Row, 2) << "the cursor after the line, as the window last heard";
    EXPECT_EQ(form->TerminalStatus().Col, 1);

    QApplication::processEvents();
    const QImage img = Term().viewport()->grab().toImage();
    // Pixels in one cell, for example 8 by 16 gives 128; background checks want more than a third
    // of them, glyph checks just one.
    const int cell = Term().CellWidth() * Term().CellHeight();
    const QRect r = Term().CellRect(row, 0);
    EXPECT_GT(CountNear(img, r, table[9]), 0) << "no red in the R cell";
    EXPECT_GT(CountNear(img, r, table[0]), cell / 3) << "the R cell's background is not black";
    const QRect y = Term().CellRect(row, 4);
    EXPECT_GT(CountNear(img, y, table[4]), cell / 3) << "the Y cell's background is not blue";
    EXPECT_GT(CountNear(img, y, table[3]), 0) << "no yellow glyph in the Y cell";
    // A full block fills its whole cell in its colour, so art joins up.
    EXPECT_EQ(CountNear(img, Term().CellRect(row, 7), table[2]), cell);

    // The artifact: a connected session with colour text.
    server.Send("\r\n\x1b[1;37;44m  Welcome to the loopback BBS  \x1b[0m\r\n"
                "\x1b[36m\xc9\xcd\xcd\xcd\xcd\xcd\xcd\xcd\xcd\xbb\x1b[0m  \x1b[1;33mYellow\x1b[0m "
                "\x1b[1;32mGreen\x1b[0m \x1b[1;35mMagenta\x1b[0m \x1b[5;31mBlink\x1b[0m\r\n"
                "\x1b[36m\xba\x1b[41m \x1b[42m \x1b[43m \x1b[44m \x1b[45m \x1b[46m \x1b[47m \x1b[40m \x1b[36m\xba\x1b[0m "
                "\x1b[31m\xdb\xdb\x1b[32m\xdb\xdb\x1b[33m\xdb\xdb\x1b[34m\xdb\xdb\x1b[35m\xdb\xdb\x1b[36m\xdb\xdb\x1b[0m\r\n"
                "\x1b[36m\xc8\xcd\xcd\xcd\xcd\xcd\xcd\xcd\xcd\xbc\x1b[0m  \x1b[4mUnderlined\x1b[0m \x1b[7mReverse\x1b[0m\r\n");
    ASSERT_TRUE(WaitScreen("Underlined"));
    QApplication::processEvents();
    // Saved next to the build output; EXPECT makes a failed save fail the test.
    EXPECT_TRUE(form->grab().save(PELLIX_BINARY_DIR "/app_session.png"));
}

TEST_F(WindowTest, TypedKeysReachTheServerPlainAndThroughTheKeyMap) {
    Connect();
    ASSERT_TRUE(form->KeyEmu().Enabled());
    // With MapF off, F1 goes through the ANSI key map and arrives as ESC [ M.
    form->Settings().MapF = false;  // F1 through the key map, not a macro
    QTest::keyClicks(&Term(), "hi");
    QTest::keyClick(&Term(), Qt::Key_Return);
    QTest::keyClick(&Term(), Qt::Key_C, Qt::ControlModifier);
    QTest::keyClick(&Term(), Qt::Key_Up);  // the ANSI key map
    QTest::keyClick(&Term(), Qt::Key_F1);
    // In order: "hi", Return as CR, Ctrl+C as byte 3, Up as ESC [ A and F1 as ESC [ M.
    EXPECT_TRUE(server.WaitReceived("hi\r\x03\x1b[A\x1b[M"));
}

TEST_F(WindowTest, DoorwayModeSendsScanCodes) {
    Connect();
    form->Settings().MapF = false;  // F1 as a scan code, not a macro
    // Doorway mode sends each key as a zero byte followed by one code byte, so the expected
    // strings are built with explicit lengths to keep the zeros.
    form->SetDoorway(true);
    // The Setup button keeps its label in doorway mode.
    EXPECT_EQ(form->Button("Setup")->text(), "Setup");
    QTest::keyClick(&Term(), Qt::Key_F1);
    QTest::keyPress(&Term(), Qt::Key_Up);
    QTest::keyRelease(&Term(), Qt::Key_Up);
    // The release's code comes after whatever the presses sent.
    EXPECT_TRUE(server.WaitReceived(std::string("\0\x48", 2)));
    // The exact comparison fails if F1 also sent a character or if the arrow's pair went out on
    // the press as well as the release.
    EXPECT_EQ(server.Received(), std::string("\0\x3b\0\x48", 4)) << "F1 typed a character, or the arrow sent on press";
    QTest::keyClick(&Term(), Qt::Key_A, Qt::AltModifier);
    // Alt+A adds its own two-byte pair after the earlier four bytes.
    EXPECT_TRUE(server.WaitReceived(std::string("\0\x3b\0\x48\0\x1e", 6)));
}

TEST_F(WindowTest, PasteSendsAtMost4095CharactersAndOnlyOnline) {
    QApplication::clipboard()->setText(QString(5000, QChar('p')));
    // Offline, so nothing may be queued; the exact comparison below proves none of this paste
    // reached the server.
    form->Paste();  // offline: nothing to send to
    Connect();
    form->Paste();
    // The Z is a marker: once it arrives, everything the paste sent before it has arrived too.
    QTest::keyClick(&Term(), Qt::Key_Z);  // goes out after whatever the paste sent
    EXPECT_TRUE(server.WaitReceived("z"));
    // Only the first 4095 of the 5000 characters go out.
    EXPECT_EQ(server.Received(), std::string(4095, 'p') + "z");
}

TEST_F(WindowTest, LocalEchoShowsWhatIsSent) {
    Connect();
    form->ToggleLocalEcho();
    QTest::keyClicks(&Term(), "xyz");
    EXPECT_TRUE(server.WaitReceived("xyz"));
    EXPECT_GE(RowOf("xyz"), 0);
    // A mapped key's string goes through the screen as well: the cursor moves up.
    const int row = Buf().CursorRow();
    QTest::keyClick(&Term(), Qt::Key_Up);
    EXPECT_TRUE(server.WaitReceived("xyz\x1b[A"));
    EXPECT_EQ(Buf().CursorRow(), row - 1);
}

TEST_F(WindowTest, DataSentDuringScrollBackAppearsAfterItNoneLost) {
    Connect();
    form->ToggleScrollBack();
    ASSERT_TRUE(Term().Scrollback());
    std::string lines;
    char line[16];
    // 3000 lines of seven bytes each, "L0000" to "L2999" plus CR LF, 21000 bytes in all.
    for (int i = 0; i < 3000; ++i) {
        std::snprintf(line, sizeof line, "L%04d\r\n", i);
        lines += line;
    }
    server.Send(lines);  // more than the port's input buffer holds
    // The terminal must have been told data is waiting while scroll-back holds it back from the
    // screen.
    ASSERT_TRUE(WaitFor([&] { return Term().PortLink().DataPending(); })) << "the terminal heard of the data";
    EXPECT_LT(RowOf("L0000"), 0) << "data reached the screen while scrolled back";

    form->ToggleScrollBack();
    ASSERT_TRUE(WaitScreen("L2999", 10000));
    const int last = RowOf("L2999");
    // Checks the last 401 rows in order: the row 400 above "L2999" must hold "L2599", so no line
    // was dropped or reordered.
    for (int r = last - 400; r <= last; ++r) {
        char want[16];
        std::snprintf(want, sizeof want, "L%04d", 2999 - (last - r));
        ASSERT_EQ(Buf().RowText(r).substr(0, 5), want) << "row " << r;
    }
}

TEST_F(WindowTest, ScrollBackModeMovesTheViewWithTheKeys) {
    Connect();
    std::string lines;
    for (int i = 0; i < 60; ++i) lines += "row " + std::to_string(i) + "\r\n";
    server.Send(lines);
    ASSERT_TRUE(WaitScreen("row 59"));
    // The view's top row before scroll-back, which leaving the mode must restore.
    const int top = Term().ViewTop();
    form->ToggleScrollBack();
    QTest::keyClick(&Term(), Qt::Key_PageUp);
    EXPECT_LT(Term().ViewTop(), top);
    // Cleared so that the exact comparison at the end sees only what came after this point.
    server.ClearReceived();
    QTest::keyClick(&Term(), Qt::Key_Up);  // moves the view, sends nothing
    form->ToggleScrollBack();
    EXPECT_EQ(Term().ViewTop(), top);
    QTest::keyClick(&Term(), Qt::Key_Q);  // goes out after whatever the Up key sent
    EXPECT_TRUE(server.WaitReceived("q"));
    // Exactly "q": the Up key pressed in scroll-back sent nothing.
    EXPECT_EQ(server.Received(), "q");
}

TEST_F(WindowTest, CopyGivesTrimmedRowsEndingInLf) {
    Connect();
    server.Send("\x1b[2J\x1b[Hhello world\r\nsecond line\r\n");
    ASSERT_TRUE(WaitScreen("second line"));
    const int row = RowOf("hello world");
    QWidget* vp = Term().viewport();
    QTest::mousePress(vp, Qt::LeftButton, {}, Term().CellRect(row, 0).center());
    // A press alone makes no mark; only moving the pointer with the button down starts one.
    EXPECT_FALSE(Term().HasMark()) << "a persistent mark grows only when the pointer moves";
    QTest::mouseMove(vp, Term().CellRect(row + 1, 5).center());
    QTest::mouseRelease(vp, Qt::LeftButton, {}, Term().CellRect(row + 1, 5).center());
    // The raw mark keeps each row at its full 80 columns: "hello world" is 11 characters plus 69
    // blanks, then CR LF, then "second", the six cells up to column 5.
    EXPECT_EQ(Term().Buffer().CopyMarked(), "hello world" + std::string(69, ' ') + "\r\nsecond\r\n");
    form->Copy();
    // Copy turns the same mark into LF-ended rows with trailing blanks dropped, and the last row,
    // cut inside its text, gets no line end.
    EXPECT_EQ(QApplication::clipboard()->text().toStdString(), "hello world\nsecond")
        << "rows end in LF without trailing blanks; a row cut short has no line end";

    // New text keeps the mark; a plain press clears it.
    server.Send("more\r\n");
    ASSERT_TRUE(WaitScreen("more"));
    // New lines from the server leave the mark in place.
    EXPECT_TRUE(Term().HasMark());
    // A click without movement clears the mark.
    QTest::mouseClick(vp, Qt::LeftButton, {}, Term().CellRect(row, 3).center());
    EXPECT_FALSE(Term().HasMark());
}

// Line breaks go out as the Enter key sends them (CR unless the settings add
// a line feed), and a paste of more than a few lines asks first.
TEST_F(WindowTest, PasteSendsLineBreaksAsEnter) {
    Connect();
    // CR LF, a lone LF and a lone CR each count as one line break and each go out as CR.
    QApplication::clipboard()->setText("one\r\ntwo\nthree\rfour");
    form->Paste();
    EXPECT_TRUE(server.WaitReceived("one\rtwo\rthree\rfour"));
    server.ClearReceived();

    // With Enter sending CR LF, the same clipboard goes out with CR LF breaks; Ctrl+Shift+V is
    // another way to paste.
    Term().SetEnterBytes("\r\n");
    QTest::keyClick(&Term(), Qt::Key_V, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_TRUE(server.WaitReceived("one\r\ntwo\r\nthree\r\nfour"));
    // Back to CR so the checks below expect CR breaks.
    Term().SetEnterBytes("\r");
    server.ClearReceived();

    // Six lines, enough to trigger the question; with the answer no, nothing is sent.
    QApplication::clipboard()->setText("1\n2\n3\n4\n5\n6\n");
    answer = false;
    form->Paste();
    ASSERT_EQ(questions.size(), 1u);
    EXPECT_EQ(questions[0], "Paste 6 lines to the remote side?");
    answer = true;
    // Shift+Insert pastes too and asks again, so two questions in all.
    QTest::keyClick(&Term(), Qt::Key_Insert, Qt::ShiftModifier);
    EXPECT_EQ(questions.size(), 2u);
    EXPECT_TRUE(server.WaitReceived("1\r2\r3\r4\r5\r6\r"));
    // Exact comparison: only the accepted paste's bytes arrived, not the refused one's.
    EXPECT_EQ(server.Received(), "1\r2\r3\r4\r5\r6\r") << "the refused paste was sent";
}

// Selecting puts the text on the primary selection, a middle click sends it,
// Ctrl+Shift+C puts it on the clipboard.
TEST_F(WindowTest, SelectionIsThePrimarySelectionAndMiddleClickPastesIt) {
    Connect();
    // "pick this" ends with two blanks; the mark runs past them to column 20 on the same row.
    server.Send("\x1b[2J\x1b[Hpick this  \r\nnot that\r\n");
    ASSERT_TRUE(WaitScreen("not that"));
    const int row = RowOf("pick this");
    QWidget* vp = Term().viewport();
    QClipboard* cb = QApplication::clipboard();
    cb->setText("old", QClipboard::Clipboard);
    QTest::mousePress(vp, Qt::LeftButton, {}, Term().CellRect(row, 0).center());
    QTest::mouseMove(vp, Term().CellRect(row, 20).center());
    QTest::mouseRelease(vp, Qt::LeftButton, {}, Term().CellRect(row, 20).center());
    // The primary selection exists only where Qt reports support for it, so that check is skipped
    // elsewhere.
    if (cb->supportsSelection()) {
        // Trailing blanks are dropped and the row still ends in LF, as the mark runs past the
        // row's last printed character.
        EXPECT_EQ(cb->text(QClipboard::Selection), "pick this\n");
    }
    EXPECT_EQ(cb->text(QClipboard::Clipboard), "old") << "selecting alone replaced the clipboard";
    // The middle click sends the selection, its LF going out as the Enter bytes, here CR.
    QTest::mouseClick(vp, Qt::MiddleButton, {}, Term().CellRect(row + 3, 0).center());
    EXPECT_TRUE(server.WaitReceived("pick this\r"));
    EXPECT_TRUE(Term().HasMark()) << "the middle click took the mark away";

    // Ctrl+Shift+C copies to the clipboard and is not sent, as the exact comparison below shows.
    QTest::keyClick(&Term(), Qt::Key_C, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_EQ(cb->text(QClipboard::Clipboard), "pick this\n");
    EXPECT_EQ(server.Received(), "pick this\r") << "Ctrl+Shift+C was sent to the host";
}

// Esc leaves scroll-back mode, and the status bar shows while the mode is on.
TEST_F(WindowTest, ScrollBackModeIsShownAndEscLeavesIt) {
    Connect();
    // Found by object name, so the label's name must stay "ScrollBackIndicator".
    auto* indicator = form->findChild<QLabel*>("ScrollBackIndicator");
    ASSERT_NE(indicator, nullptr);
    EXPECT_FALSE(indicator->isVisible());
    form->ToggleScrollBack();
    EXPECT_TRUE(indicator->isVisible());
    // The pop-up's ninth action is its Scroll Back item, whose check follows the mode.
    EXPECT_TRUE(form->TerminalMenu()->actions()[8]->isChecked());
    QTest::keyClick(&Term(), Qt::Key_Escape);
    EXPECT_FALSE(Term().Scrollback());
    EXPECT_FALSE(indicator->isVisible());
    EXPECT_FALSE(form->TerminalMenu()->actions()[8]->isChecked());
    QTest::keyClick(&Term(), Qt::Key_Q);
    EXPECT_TRUE(server.WaitReceived("q"));
    // Exactly "q": the Esc that left scroll-back was consumed, not sent.
    EXPECT_EQ(server.Received(), "q") << "the Esc that left the mode was sent";
}

// Readable cells by default; ANSI-BBS gets the PC's font and colours.
TEST_F(WindowTest, DefaultLookAndTheAnsiBbsLook) {
    EXPECT_GE(Term().CellWidth(), 8);
    EXPECT_GE(Term().CellHeight(), 16);
    EXPECT_EQ(Term().VgaScale(), 0);
    EXPECT_EQ(Term().Palette(), plStandard);
    EXPECT_EQ(Term().CursorShape(), csBlock);
    // Waits for the layout to settle on an 80 by 24 visible area.
    ASSERT_TRUE(WaitFor([&] { return Term().VisibleRows() == 24 && Term().VisibleColumns() == 80; }));

    // The window is closed so that its settings are written before the profile is changed under
    // it.
    CloseForm();
    TProfile reg(kSettingsFile, kSettingsSection);
    // The terminal emulation is set straight in the profile, as if chosen in an earlier run.
    reg.WriteInteger("TermEmu", etANSIBBS);
    // A window size stored for the other font would win over fitting the terminal.
    for (const char* key : {"MainformW", "MainformH"}) DeletePrivateProfileKey(kSettingsSection, key, kSettingsFile);
    MakeForm();
    // Stops here if the console font could not be loaded, rather than failing on every check
    // below.
    ASSERT_NE(VgaFont(), nullptr) << "the console font package is not installed";
    // Scale 1 of the VGA font gives its 8 by 16 cells.
    EXPECT_EQ(Term().VgaScale(), 1);
    EXPECT_EQ(Term().CellWidth(), 8);
    EXPECT_EQ(Term().CellHeight(), 16);
    EXPECT_EQ(Term().Palette(), plVGA);
    // The VGA palette's colour 3 is brown, not yellow.
    EXPECT_EQ(Buf().ColorTable()[3], (TRGB{170, 85, 0})) << "colour 3 is brown";
    ASSERT_TRUE(WaitFor([&] { return Term().VisibleRows() == 24 && Term().VisibleColumns() == 80; }));

    // The artifact: ANSI art as a BBS shows it.
    std::string art = "\x1b[2J\x1b[H\x1b[1;37;44m \xfe Loopback BBS \xfe \x1b[0m  \x1b[33mbrown\x1b[0m \x1b[1;33myellow\x1b[0m\r\n";
    for (int fg = 30; fg <= 37; ++fg)
        art += "\x1b[" + std::to_string(fg) + "m\xdb\xdb\xb2\xb1\xb0\x1b[1m\xdb\xdb\xb2\xb1\xb0\x1b[0m ";
    art += "\r\n\x1b[36m\xc9\xcd\xcd\xcd\xcd\xcd\xcd\xbb \xda\xc4\xc4\xbf \x01\x02\x03\x04\x05\x06 \xae\xaf \xe0\xe1\xe3\xe4\xea\r\n"
           "\xba \x1b[1;32mANSI\x1b[0;36m \xba \xb3\x1b[41m  \x1b[40m\xb3 \x1b[5;35mblink\x1b[0m \x1b[7mreverse\x1b[0m\r\n"
           "\x1b[36m\xc8\xcd\xcd\xcd\xcd\xcd\xcd\xbc \xc0\xc4\xc4\xd9\x1b[0m\r\n\r\nEnter your handle: ";
    // Written into the terminal directly, without the server, so no connection is needed.
    Term().WriteString(art);
    QApplication::processEvents();
    EXPECT_TRUE(form->grab().save(PELLIX_BINARY_DIR "/app_vga_ansibbs.png"));
}

TEST_F(WindowTest, ExitWhileOnlineAsksAndCancelKeepsTheConnection) {
    Connect();
    answer = false;
    // Answering no makes close return false and leaves the window and its connection as they were.
    EXPECT_FALSE(form->close());
    ASSERT_EQ(questions.size(), 1u);
    EXPECT_EQ(questions[0], "You are online! Are you sure you want to exit?");
    EXPECT_TRUE(form->Online());
    EXPECT_TRUE(form->Button("Exit")->isEnabled());
    server.Send("still here\r\n");
    // The connection still receives after the refused exit.
    EXPECT_TRUE(WaitScreen("still here"));

    answer = true;
    // Answering yes closes the window, closes the port and drops the server's connection.
    EXPECT_TRUE(form->close());
    EXPECT_FALSE(form->Comport().Open());
    EXPECT_TRUE(WaitFor([&] { return server.PeerClosed(); }));
}

TEST_F(WindowTest, RemoteCloseGoesOffline) {
    Connect();
    // The server drops the connection; the window must notice it without any user action.
    server.ClosePeer();
    ASSERT_TRUE(WaitFor([&] { return !form->Online(); }));
    EXPECT_EQ(form->PanelText(0), "Offline");
    EXPECT_TRUE(WaitScreen("Disconnected"));
    // Offline, so no question at exit.
    EXPECT_TRUE(form->close());
    EXPECT_TRUE(questions.empty());
}

TEST_F(WindowTest, CommandLineForms) {
    // "telnet" with a dotted address and a port: no look-up.
    form->Start({"telnet", "127.0.0.1", server.PortText()});
    ASSERT_TRUE(server.Accept());
    ASSERT_TRUE(WaitFor([&] { return form->Online(); }));
    EXPECT_TRUE(resolved.empty());
    form->Hangup();
    EXPECT_EQ(form->PanelText(0), "Offline");
    EXPECT_FALSE(form->Online());
    // Drops the first connection before the second Start connects again.
    server.ClosePeer();

    // A name goes through the look-up; the user part is not part of it.
    form->Start({"telnet://sysop@localhost:" + server.PortText()});
    ASSERT_TRUE(server.Accept());
    ASSERT_TRUE(WaitFor([&] { return form->Online(); }));
    ASSERT_EQ(resolved.size(), 1u);
    EXPECT_EQ(resolved[0], "localhost");
    form->Hangup();

    resolveTo = "0.0.0.0";
    form->Start({"telnet://no-such-host.invalid/"});
    ASSERT_EQ(messages.size(), 1u);
    // With no port in the URL, the message names the port as "telnet"; the port is never opened.
    EXPECT_EQ(messages[0], "Cannot connect to no-such-host.invalid:telnet: the name does not resolve");
    EXPECT_FALSE(form->Comport().Open());
}

TEST_F(WindowTest, LookupWindowResolvesOnItsThread) {
    // This look-up goes through the lookup window itself, not the fixture's hook, so it resolves
    // "localhost" for real.
    TLookform look;
    std::string address;
    ASSERT_TRUE(look.Lookup("localhost", address));
    EXPECT_EQ(address, "127.0.0.1");
    EXPECT_EQ(look.windowTitle(), "Looking up address");
}

TEST_F(WindowTest, DoorwayAndColoursSurviveARestart) {
    form->SetDoorway(true);
    // Foreground 14, background 1, as stored and read back after the restart.
    form->SetTerminalColors(14, 1);
    ASSERT_TRUE(form->close());
    form.reset();
    // Read after close and reset, when the window has written its settings.
    const std::string ini = test::ReadFile(ProfileDir() + kSettingsFile);
    EXPECT_NE(ini.find("Doorway=True"), std::string::npos) << ini;

    MakeForm();
    EXPECT_TRUE(Term().Doorway());
    // The Exit button keeps its label in doorway mode.
    EXPECT_EQ(form->Button("Exit")->text(), "Exit");
    EXPECT_EQ(Buf().DefForeColor(), 14);
    EXPECT_EQ(Buf().DefBackColor(), 1);
    // The cleared page's cells use the restored defaults: background 1 in the high nibble and 14
    // in the low one give 0x1E.
    EXPECT_EQ(Buf().ColorAt(Buf().PageTop(), 0), 0x1E);  // the cleared page takes them
}

TEST_F(WindowTest, TerminalGeometryRulesAndErrors) {
    // Raising the rows to 1000 narrows both the terminal and its buffer to 65 columns.
    Term().SetRows(1000);
    EXPECT_EQ(Term().Columns(), 65);
    EXPECT_EQ(Buf().Cols(), 65);
    // The page height is held to the row count: 2000 asked for, 1000 kept.
    Term().SetPageHeight(2000);
    EXPECT_EQ(Term().PageHeight(), 1000);
    Term().SetPageHeight(24);
    Term().SetRows(500);
    // With 500 rows, 200 columns is refused with an exception and the width stays at 65.
    EXPECT_THROW(Term().SetColumns(200), EPxException);  // wider than the buffer can be
    EXPECT_EQ(Term().Columns(), 65);
    EXPECT_THROW(Term().GetLine(0), EBadArgument);
    EXPECT_THROW(Term().GetLine(501), EBadArgument);
}

TEST_F(WindowTest, ConnectWithoutAnOpenPortRaises) {
    TPxBPTerminal t;
    // No port assigned at all gives one exception; a port that was never opened gives another.
    EXPECT_THROW(t.SetActive(true), EPortNotAssigned);
    TPxWinsockPort closed;
    t.SetComPort(&closed);
    EXPECT_THROW(t.SetActive(true), EBadHandle);
    // `closed` is destroyed before `t`, so the port is detached while it still exists.
    t.SetComPort(nullptr);
}

// Decided by measuring glyphs, with the faces the project installs.
TEST_F(WindowTest, ProportionalFontsAreRefused) {
    // Both faces are among those the project installs, so the test does not depend on other fonts
    // being present.
    EXPECT_TRUE(MeasuresFixedPitch(QFont("DejaVu Sans Mono", 12)));
    EXPECT_FALSE(MeasuresFixedPitch(QFont("DejaVu Sans", 12)));
    const QStringList fixed = FixedPitchFamilies();
    EXPECT_TRUE(fixed.contains("DejaVu Sans Mono"));
    EXPECT_FALSE(fixed.contains("DejaVu Sans"));
    const QFont before = Term().TerminalFont();
    // A proportional face is refused with false and the font in use stays.
    EXPECT_FALSE(Term().SetTerminalFont(QFont("DejaVu Sans", 12)));
    EXPECT_EQ(Term().TerminalFont(), before);
}

TEST_F(WindowTest, CaptureFollowsARenamedFileInAppendMode) {
    const std::string a = ApplicationDir() + "a.cap", b = ApplicationDir() + "b.cap";
    // In append mode a leftover file from an earlier run would add its text to "a.cap".
    std::remove(a.c_str());  // append mode: start from no file
    test::WriteFile(b, "old:");
    Term().SetCaptureFile(a);
    Term().SetCapture(cmAppend);
    Term().WriteString("one");
    // Changing the file name while capturing moves the following text to the new file, appended
    // after its "old:".
    Term().SetCaptureFile(b);
    Term().WriteString("two");
    Term().SetCapture(cmOff);
    EXPECT_EQ(test::ReadFile(a), "one");
    EXPECT_EQ(test::ReadFile(b), "old:two");
}


// Titles of a menu's items and whether each is enabled, as "Title" or "-Title".
std::vector<std::string> Items(QMenu* m) {
    std::vector<std::string> out;
    for (QAction* a : m->actions())
        if (!a->isSeparator()) out.push_back((a->isEnabled() ? "" : "-") + a->text().toStdString());
    return out;
}

TEST_F(WindowTest, MenusOfferWhatWorksAndDisableWhatComesLater) {
    QMenu* setup = form->Button("Setup")->menu();
    QMenu* popup = form->TerminalMenu();
    QApplication::clipboard()->setText("x");
    // Emitting aboutToShow runs the window's update of which items are enabled, without opening
    // the menu.
    emit setup->aboutToShow();
    const std::vector<std::string> setupItems = {"Terminal",        "Copy",       "-Paste",      "Local Echo",
                                                 "Capture Session", "ScrollBack", "Show Macros", "Keyboard",
                                                 "Show hints",      "-Drop DTR"};
    // Paste and Drop DTR are disabled offline even though the clipboard holds text.
    EXPECT_EQ(Items(setup), setupItems) << "offline there is nothing to paste to";
    emit popup->aboutToShow();
    const std::vector<std::string> popupItems = {"Copy",             "-Paste",     "Clear", "Print Buffer", "Print Window",
                                                 "-Cancel Transfer", "Local Echo", "Font",  "Scroll Back"};
    EXPECT_EQ(Items(popup), popupItems);

    Connect();
    emit popup->aboutToShow();
    EXPECT_EQ(Items(popup)[1], "Paste");
    QApplication::clipboard()->clear();
    emit setup->aboutToShow();
    // Online, Paste now depends on the clipboard: cleared, it is disabled again.
    EXPECT_EQ(Items(setup)[2], "-Paste") << "an empty clipboard has nothing to paste";

    // The right button opens the pop-up at the pointer; its checks follow the Setup ones.
    QWidget* vp = Term().viewport();
    // A mouse context-menu event at (20, 20) on the viewport, as a right click would send.
    QContextMenuEvent ev(QContextMenuEvent::Mouse, QPoint(20, 20), vp->mapToGlobal(QPoint(20, 20)));
    QApplication::sendEvent(vp, &ev);
    EXPECT_TRUE(popup->isVisible());
    popup->hide();
    // The Setup menu's sixth action is ScrollBack; toggling it must also check the pop-up's item.
    setup->actions()[5]->trigger();  // ScrollBack
    EXPECT_TRUE(Term().Scrollback());
    EXPECT_TRUE(popup->actions()[8]->isChecked());
    // And the other way round: the pop-up's item leaves the mode and unchecks the Setup one.
    popup->actions()[8]->trigger();
    EXPECT_FALSE(Term().Scrollback());
    EXPECT_FALSE(setup->actions()[5]->isChecked());
}

TEST_F(WindowTest, FontDialogResizesTheWindowToWholeCellsAndSurvivesARestart) {
    Term().WriteString("keep me\r\n");
    TTermLook chosen = CurrentLook(Term());
    chosen.Face = "DejaVu Sans Mono";
    chosen.Style = "Book";
    // Six points larger than the current font, so the cell height must grow.
    chosen.Size = QFontInfo(Term().TerminalFont()).pointSize() + 6;
    chosen.Palette = plVGA;
    chosen.Cursor = csUnderline;
    // The hook stands in for the dialog and hands back the chosen look as if OK was pressed.
    form->AskFont = [&](TTermLook& look) {
        look = chosen;
        return true;
    };
    const int oldHeight = Term().CellHeight();
    form->ChooseFont();
    ASSERT_GT(Term().CellHeight(), oldHeight);
    EXPECT_GE(RowOf("keep me"), 0) << "re-applying rows and columns cleared the screen";
    // The terminal keeps 24 rows and 80 columns with the new font.
    EXPECT_EQ(Term().PageHeight(), 24);
    EXPECT_EQ(Term().Columns(), 80);
    // The viewport is resized to whole cells: 24 times the new cell height, 80 times the new
    // width.
    ASSERT_TRUE(WaitFor([&] { return Term().viewport()->height() == 24 * Term().CellHeight(); }));
    EXPECT_EQ(Term().viewport()->width(), 80 * Term().CellWidth());
    // The window resizes in steps of one cell.
    EXPECT_EQ(form->sizeIncrement(), QSize(Term().CellWidth(), Term().CellHeight()));

    // A proportional face is refused and the font stays.
    const QFont kept = Term().TerminalFont();
    chosen.Face = "DejaVu Sans";
    form->ChooseFont();
    EXPECT_EQ(Term().TerminalFont(), kept);
    // The refusal shows exactly one message.
    EXPECT_EQ(messages.size(), 1u);

    const int cellHeight = Term().CellHeight();
    // Closing writes the look to the settings; the new window must read back the same font,
    // palette and cursor.
    CloseForm();
    MakeForm();
    EXPECT_EQ(Term().CellHeight(), cellHeight);
    EXPECT_EQ(Term().TerminalFont().family(), "DejaVu Sans Mono");
    EXPECT_EQ(Term().Palette(), plVGA);
    EXPECT_EQ(Term().CursorShape(), csUnderline);

    // The VGA font at 2x comes back as it was chosen, not as the default face.
    chosen.Face = kVgaFaceName;
    // For the VGA face the size is the scale, here 2.
    chosen.Size = 2;
    form->AskFont = [&](TTermLook& look) {
        look = chosen;
        return true;
    };
    form->ChooseFont();
    ASSERT_EQ(Term().VgaScale(), 2);
    CloseForm();
    MakeForm();
    EXPECT_EQ(Term().VgaScale(), 2);
}

// The real dialog, as the window opens it: it shows the face, style and size in
// use, and OK without a change leaves the font exactly as it was.
TEST_F(WindowTest, FontDialogOpensOnTheFontInUse) {
    struct Case {
        const char* Name;
        std::function<void()> Set;
        QString Face, Style, Size;
    };
    const Case cases[] = {
        {"regular", [&] { Term().SetTerminalFont(QFont("DejaVu Sans Mono", 12)); }, "DejaVu Sans Mono", "Book", "12"},
        {"bold",
         [&] {
             QFont f("DejaVu Sans Mono", 13);
             f.setBold(true);
             Term().SetTerminalFont(f);
         },
         "DejaVu Sans Mono", "Bold", "13"},
        {"VGA", [&] { Term().SetVgaFont(2); }, kVgaFaceName, "", "2x (16x32)"},
    };
    for (const auto& c : cases) {
        c.Set();
        const QFont before = Term().TerminalFont();
        const int scale = Term().VgaScale();
        QString face, style, size;
        // The zero-delay timer fires once the dialog's modal event loop is running; if no dialog
        // is active the fields stay empty and the checks below fail.
        QTimer::singleShot(0, [&] {
            auto* d = qobject_cast<TTermFontDialog*>(QApplication::activeModalWidget());
            if (!d) return;
            face = d->Faces()->currentItem() ? d->Faces()->currentItem()->text() : "";
            style = d->Styles()->currentItem() ? d->Styles()->currentItem()->text() : "";
            size = d->Sizes()->currentItem() ? d->Sizes()->currentItem()->text() : "";
            d->accept();
        });
        form->ChooseFont();
        EXPECT_EQ(face, c.Face) << c.Name;
        EXPECT_EQ(style, c.Style) << c.Name;
        EXPECT_EQ(size, c.Size) << c.Name;
        EXPECT_EQ(Term().VgaScale(), scale) << c.Name;
        // The VGA case has no Qt font to compare; its scale check above is enough.
        if (scale) continue;
        const QFontInfo info(Term().TerminalFont());
        EXPECT_EQ(info.family(), QFontInfo(before).family()) << c.Name;
        // OK must not turn the style into italic or oblique.
        EXPECT_EQ(info.style(), QFont::StyleNormal) << c.Name << ": OK made the font slanted";
        EXPECT_EQ(info.bold(), QFontInfo(before).bold()) << c.Name;
        EXPECT_EQ(info.pointSize(), QFontInfo(before).pointSize()) << c.Name;
    }
}

TEST_F(WindowTest, CaptureSessionWritesTheFileAndAWriteFailureStopsIt) {
    QString file = "session.cap";
    // The hook stands in for the file dialog; a bare name ends up in the application directory.
    form->AskCaptureFile = [&](QString& name) {
        name = file;
        return true;
    };
    // The Setup menu's fifth action; the title check guards against a change in the menu's order.
    QAction* item = form->Button("Setup")->menu()->actions()[4];
    ASSERT_EQ(item->text(), "Capture Session");
    item->trigger();
    EXPECT_TRUE(item->isChecked());
    EXPECT_EQ(Term().Capture(), cmOn);
    Term().WriteString("captured text\r\n");
    item->trigger();
    EXPECT_FALSE(item->isChecked());
    EXPECT_EQ(Term().Capture(), cmOff);
    EXPECT_EQ(test::ReadFile(ApplicationDir() + "session.cap"), "captured text\r\n");

    // A device that takes no data: the first full block fails.
    file = "/dev/full";
    item->trigger();
    ASSERT_EQ(Term().Capture(), cmOn);
    // 9000 characters, enough to make capture write out a block.
    Term().WriteString(std::string(9000, 'z'));
    EXPECT_EQ(Term().Capture(), cmOff);
    EXPECT_FALSE(item->isChecked());
    // The status bar's second panel names the reason capture stopped.
    EXPECT_TRUE(form->PanelText(1).startsWith("Capture stopped: ")) << form->PanelText(1).toStdString();
}

}  // namespace
}  // namespace pellix
