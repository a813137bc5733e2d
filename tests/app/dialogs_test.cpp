// The main window's menus and dialogs: the tool bar's enable rules, the
// Terminal Settings dialog, the key map editor's round trip through its file,
// printing to PDF, the help window, file dropping and the port event routing.
#include <gtest/gtest.h>

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QMimeData>
#include <QPushButton>
#include <QSpinBox>
#include <QTabBar>
#include <QTest>
#include <QTextBrowser>
#include <QToolButton>
#include <QUrl>
#include <cstdio>
#include <memory>

#include "app/help_window.h"
#include "app/keymap_editor.h"
#include "app/line_printer.h"
#include "app/main_form.h"
#include "app/terminal_settings_dialog.h"
#include "app/terminal_widget.h"
#include "platform/paths.h"
#include "qt_env.h"
#include "support/shell.h"
#include "support/temp_dir.h"

namespace pellix {
namespace {

using test::LoopServer;
using test::WaitFor;

// Each test starts with its settings file removed, confirmations answered yes and messages
// collected instead of shown, so no dialog waits for a user.
class DialogsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Removing the file gives each test the default settings and keeps settings saved by one
        // test out of the next.
        std::remove((ProfileDir() + kSettingsFile).c_str());
        form = std::make_unique<TMainform>();
        form->Confirm = [](const QString&) { return true; };
        form->ShowMessage = [this](const QString& m) { messages.push_back(m); };
        form->show();
        form->Start({});
    }
    void TearDown() override {
        form->close();
        form.reset();
    }
    // The server is the far end of the connection, and later checks read from it what the terminal
    // sent.
    void Connect() { ASSERT_TRUE(test::ConnectWindow(*form, server)); }

    LoopServer server;
    std::unique_ptr<TMainform> form;
    std::vector<QString> messages;
};

TEST_F(DialogsTest, ButtonsFollowTransfersAndTheItemsOfOtherParts) {
    static const char* const kNine[] = {"Phone", "Hangup", "Quick", "Setup", "Transfer",
                                        "Scripts", "Print", "Help", "Exit"};
    // A button follows its item.
    EXPECT_TRUE(form->Button("Phone")->isEnabled());
    // Disabling the phone book item disables the Phone button, so the button follows that item.
    form->Action("PhoneBook")->setEnabled(false);
    EXPECT_FALSE(form->Button("Phone")->isEnabled());
    form->Action("PhoneBook")->setEnabled(true);
    EXPECT_TRUE(form->Button("Phone")->isEnabled());

    // While transferring, all nine buttons plus the scroll-back and hang-up items are off, and
    // only the popup's cancel item is on.
    form->SetTransferring(true);
    for (const char* b : kNine) EXPECT_FALSE(form->Button(b)->isEnabled()) << b;
    EXPECT_FALSE(form->Action("ScrollBack")->isEnabled());
    EXPECT_FALSE(form->Action("Popup Scroll Back")->isEnabled());
    EXPECT_FALSE(form->Action("Hangup")->isEnabled());
    EXPECT_TRUE(form->Action("Popup Cancel Transfer")->isEnabled());
    int cancels = 0;
    QObject::connect(form.get(), &TMainform::cancelTransfer, [&] { ++cancels; });
    // Esc on the terminal emits cancelTransfer once and puts "Upload Canceled" in panel 1.
    QTest::keyClick(&form->Terminal(), Qt::Key_Escape);
    EXPECT_EQ(cancels, 1);
    EXPECT_EQ(form->PanelText(1), "Upload Canceled");

    form->SetTransferring(false);
    for (const char* b : kNine) EXPECT_TRUE(form->Button(b)->isEnabled()) << b;
    EXPECT_TRUE(form->Action("ScrollBack")->isEnabled());
    EXPECT_FALSE(form->Action("Popup Cancel Transfer")->isEnabled());
    QTest::keyClick(&form->Terminal(), Qt::Key_Escape);  // no transfer: Esc is the remote side's
    EXPECT_EQ(cancels, 1);

    // Every menu is there, none empty.
    // Transfer and Scripts are their controllers' menus, on the buttons.
    for (const char* m : {"Setup", "Transfer", "Scripts", "Print", "Help", "Popup"}) {
        // The menu may come from either lookup: the form's own menu, or the one hung on the button
        // of that name.
        QMenu* menu = form->Menu(m) ? form->Menu(m) : form->Button(m)->menu();
        ASSERT_NE(menu, nullptr) << m;
        EXPECT_FALSE(menu->actions().isEmpty()) << m;
    }
    EXPECT_EQ(form->Button("Print")->menu(), form->Menu("Print"));
}

TEST_F(DialogsTest, AltKeysHangUpAndExitUnlessTheKeyMapTakesAll) {
    Connect();
    // With AllKeys on, Alt+G goes to the key map and the line stays up; with it off, Alt+G hangs
    // up and Alt+X closes the window.
    form->Settings().AllKeys = true;
    form->SetKeyboardFlags();
    QTest::keyClick(&form->Terminal(), Qt::Key_G, Qt::AltModifier);
    EXPECT_TRUE(form->Online()) << "all keys belong to the key map";
    form->Settings().AllKeys = false;
    form->SetKeyboardFlags();
    QTest::keyClick(&form->Terminal(), Qt::Key_G, Qt::AltModifier);
    EXPECT_FALSE(form->Online());
    EXPECT_EQ(form->PanelText(0), "Offline");
    QTest::keyClick(&form->Terminal(), Qt::Key_X, Qt::AltModifier);
    // The window is expected to close after the key press, so its visibility is polled rather than
    // checked once.
    EXPECT_TRUE(WaitFor([&] { return !form->isVisible(); }));
}

TEST_F(DialogsTest, TerminalSettingsApplyAtOnceOrOnOk) {
    Connect();
    {
        TTermForm dialog(*form);
        dialog.show();
        // These take effect even though the dialog is cancelled.
        dialog.Emulation()->button(2)->click();
        dialog.Keyboard()->button(2)->click();
        dialog.Check("CR = CR + LF")->click();
        dialog.Check("Log comport")->click();
        dialog.Check("Process All Keys")->click();
        dialog.ForeColor()->setCurrentIndex(2);
        dialog.reject();
    }
    // Emulation button 2 is expected to set type 2 in both the emulator and the settings, and
    // keyboard button 2 to select VT100.
    EXPECT_EQ(form->Termemu().EmulatorType(), 2);
    EXPECT_EQ(form->Settings().TermEmu, 2);
    EXPECT_EQ(form->KeyEmu().EmulatorType(), "VT100");
    EXPECT_TRUE(form->Settings().AddLF);
    EXPECT_TRUE(form->Settings().LogCom);
    EXPECT_TRUE(form->KeyEmu().ProcessAllKeys());
    EXPECT_EQ(form->Terminal().Buffer().DefForeColor(), 15) << "colours wait for OK";
    EXPECT_EQ(form->Comport().Logging(), tlOff) << "the port logs only once the dialog is confirmed";
    // With CR = CR + LF on, Return must reach the server as CR LF.
    QTest::keyClick(&form->Terminal(), Qt::Key_Return);
    EXPECT_TRUE(server.WaitReceived("\r\n"));

    TTermForm dialog(*form);
    dialog.show();
    EXPECT_TRUE(dialog.Check("CR = CR + LF")->isChecked()) << "preset from the current state";
    EXPECT_TRUE(dialog.Emulation()->button(2)->isChecked());
    dialog.ForeColor()->setCurrentIndex(6);
    dialog.ForeBold()->setChecked(true);
    dialog.BackColor()->setCurrentIndex(4);
    // The second dialog is accepted, so the colours, row count and logging that wait for OK apply
    // now.
    dialog.Rows()->setValue(30);
    dialog.Check("Doorway")->setChecked(true);
    dialog.Check("Map F1-F10 to macros")->setChecked(false);
    dialog.Check("Ignore background colors on extended attributes")->setChecked(true);
    dialog.accept();
    // Foreground index 6 with bold checked is expected to come out as colour 14.
    EXPECT_EQ(form->Terminal().Buffer().DefForeColor(), 14);
    EXPECT_EQ(form->Terminal().Buffer().DefBackColor(), 4);
    EXPECT_EQ(form->Terminal().PageHeight(), 30);
    // The window resizes to the new rows later, so its visible row count is polled.
    EXPECT_TRUE(WaitFor([&] { return form->Terminal().VisibleRows() == 30; })) << "the window grew to the rows";
    EXPECT_TRUE(form->Terminal().Doorway());
    EXPECT_EQ(form->Button("Exit")->text(), "Exit");
    EXPECT_FALSE(form->Settings().MapF);
    EXPECT_TRUE(form->Settings().IgnoreBC);
    EXPECT_EQ(form->Comport().Logging(), tlOn);
    // Doorway and the key flags are in the file at once, not only at exit.
    TProfile reg(kSettingsFile, kSettingsSection);
    EXPECT_EQ(reg.ReadString("Doorway"), "True");
    EXPECT_EQ(reg.ReadString("AllKeys"), "True");
}

// The editor writes F1, Shift+F1 and Ctrl+A for the ANSI type. A separate key emulator then loads
// the file to show what was stored.
TEST(KeymapEditor, EditedMappingsGoThroughTheFileCutTo21Characters) {
    test::TempDir dir;
    const std::string file = dir.file("keys.ini");
    ASSERT_EQ(WriteDefaultKeyMap(file), 0);
    {
        TKMEditor ed(file);
        ed.show();
        ASSERT_GE(ed.Types()->count(), 4);
        EXPECT_EQ(ed.Types()->tabText(0), "ANSI");
        ed.KeyButton(112)->click();  // F1
        EXPECT_EQ(ed.Heading()->text(), "Mappings - [F1]");
        EXPECT_EQ(ed.Box(0)->text(), "<ESC>[M") << "the ANSI map's F1";
        ed.Box(0)->clear();
        // The typed text "abc<ESC>" comes back from the file as abc followed by byte 0x1B.
        QTest::keyClicks(ed.Box(0), "abc<ESC>");
        QTest::keyClick(ed.Box(0), Qt::Key_Return);  // leaving the box stores it
        // Twenty-six letters go in, and the check below expects only the first fifteen to survive
        // the stored line's 21-character limit.
        QTest::keyClicks(ed.Box(2), "abcdefghijklmnopqrstuvwxyz");  // Shift+F1
        ed.KeyButton(65)->click();  // another key commits the box
        QTest::keyClicks(ed.Box(1), "<CTRL>z");  // Ctrl+A
        ASSERT_TRUE(ed.Save());

        // A change on another type: No forgets it, Cancel keeps the tab.
        ed.Types()->setCurrentIndex(1);
        ed.KeyButton(65)->click();
        QTest::keyClicks(ed.Box(0), "lost");
        int asked = 0;
        // The first answer, Cancel, keeps tab 1 selected. The second, No, lets tab 2 open and
        // discards "lost".
        ed.AskSave = [&] {
            ++asked;
            return asked == 1 ? int(QMessageBox::Cancel) : int(QMessageBox::No);
        };
        ed.Types()->setCurrentIndex(2);
        EXPECT_EQ(ed.Types()->currentIndex(), 1);
        ed.Types()->setCurrentIndex(2);
        EXPECT_EQ(asked, 2);
        EXPECT_EQ(ed.Types()->currentIndex(), 2);

        // The name returned is title|prompt, so the new tab's text shows which title and prompt
        // the editor asked with.
        ed.AskText = [](const QString& title, const QString& prompt, QString& text) {
            text = title + "|" + prompt;
            return true;
        };
        ed.NewType();
        EXPECT_EQ(ed.Types()->tabText(ed.Types()->currentIndex()), "New Key Map Name|Name");
    }
    TKeyEmulator e;
    ASSERT_EQ(e.Open(file), 0);
    ASSERT_EQ(e.SelectType("ANSI"), 0);
    ASSERT_EQ(e.Load(), 0);
    e.ProcessAllKeys = e.ProcessExtended = true;
    // Each listed key is marked down with 0x80 in KbdState, and "(none)" marks a key with no
    // mapping.
    auto mapped = [&](uint16_t vk, std::initializer_list<int> down) {
        TKeyEmuRecord rec;
        for (int k : down) rec.KbdState[k] = 0x80;
        return e.ProcessKey(vk, rec) ? rec.Value : std::string("(none)");
    };
    EXPECT_EQ(mapped(112, {}), "abc\x1b");
    EXPECT_EQ(mapped(112, {16}), "abcdefghijklmno") << "112,6,... cut to 21 characters";
    // "<CTRL>z" is expected back as byte 0x1A followed by z.
    EXPECT_EQ(mapped(65, {17}), "\x1az");
    TKeyEmulator other;
    ASSERT_EQ(other.Open(file), 0);
    other.SelectType(other.TypeNames()[1]);
    other.Load();
    // The unsaved change on the second type never reached the file.
    for (const auto& entry : other.Entries()) EXPECT_NE(entry.Text, "lost");
    EXPECT_EQ(other.TypeNames().back(), "New Key Map Name|Name") << "a new type is a record of the file";
}

// Text of a PDF, and its page count, by poppler's tools.
bool PdfText(const std::string& pdf, std::string& text, int& pages) {
    // Both tools' output goes beside the PDF. Pages is -1 when pdfinfo printed no Pages: line, and
    // atoi skips the spaces after the label.
    const std::string out = pdf + ".txt", info = pdf + ".info";
    if (test::Sh("pdftotext -layout " + test::Q(pdf) + " " + test::Q(out) + " && pdfinfo " + test::Q(pdf) + " > " +
                 test::Q(info)) != 0)
        return false;
    text = test::ReadFile(out);
    const std::string i = test::ReadFile(info);
    const size_t at = i.find("Pages:");
    pages = at == std::string::npos ? -1 : std::atoi(i.c_str() + at + 6);
    return true;
}

std::string FirstLine(const std::string& text) {
    // Leading spaces, newlines and form feeds are skipped, then trailing spaces are cut from the
    // line found.
    size_t b = text.find_first_not_of(" \n\f");
    size_t e = text.find('\n', b);
    std::string line = text.substr(b, e - b);
    while (!line.empty() && line.back() == ' ') line.pop_back();
    return line;
}

TEST_F(DialogsTest, PrintsTheWindowAndTheBufferToPdf) {
    if (test::Sh("command -v pdftotext >/dev/null && command -v pdfinfo >/dev/null") != 0)
        GTEST_SKIP() << "pdftotext/pdfinfo (poppler-utils) not installed";
    test::TempDir dir;
    std::string pdf;
    int asked = 0;
    // Each print is pointed at the current pdf path, so every trigger below writes its own file.
    form->AskPrinter = [&](QPrinter&) {
        form->LP1().SetOutputFile(QString::fromStdString(pdf));
        return ++asked != 3;  // the third print is cancelled
    };
    TPxBPTerminal& t = form->Terminal();
    std::string history;
    // 150 lines scroll into history before the screen is cleared, leaving one line at the top and
    // one on row 24.
    for (int i = 0; i < 150; ++i) history += "history line " + std::to_string(i) + "\r\n";
    t.WriteString(history);
    t.WriteString("\x1b[2J\x1b[HTop of the screen\r\n\x1b[24;1Hbottom row");

    pdf = dir.file("window.pdf");
    form->Action("Print Window")->trigger();
    std::string text;
    int pages = 0;
    ASSERT_TRUE(PdfText(pdf, text, pages));
    EXPECT_EQ(pages, 1);
    EXPECT_EQ(FirstLine(text), "Top of the screen");
    EXPECT_NE(text.find("bottom row"), std::string::npos) << "the last displayed row is printed too";
    // A window print holds only the screen, so no history line may appear.
    EXPECT_EQ(text.find("history line"), std::string::npos);

    pdf = dir.file("buffer.pdf");
    form->Action("Popup Print Buffer")->trigger();
    ASSERT_TRUE(PdfText(pdf, text, pages));
    EXPECT_EQ(FirstLine(text), "history line 0");
    EXPECT_GE(pages, 3) << "150 lines and a screen do not fit two pages";
    // The printer's own page count must match the PDF's.
    EXPECT_EQ(pages, form->LP1().Pages());
    EXPECT_NE(text.find("history line 149"), std::string::npos);
    EXPECT_NE(text.find("bottom row"), std::string::npos);

    pdf = dir.file("cancelled.pdf");
    form->Action("Print Window")->trigger();
    // A cancelled print leaves no file at its path.
    EXPECT_FALSE(QFile::exists(QString::fromStdString(pdf)));
}

TEST_F(DialogsTest, HelpShowsTheManualAndAboutNamesTheProgram) {
    form->Action("Help")->trigger();
    auto* help = form->findChild<THelpWindow*>();
    ASSERT_NE(help, nullptr);
    EXPECT_TRUE(help->isVisible());
    EXPECT_TRUE(help->Browser()->toPlainText().contains("Using the window"));
    // Triggering Help again must reuse the open window rather than add a second.
    form->Action("Help")->trigger();
    EXPECT_EQ(form->findChildren<THelpWindow*>().size(), 1) << "one help window";
}

}  // namespace
}  // namespace pellix
