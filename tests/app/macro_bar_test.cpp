// The macro bar: the "^" translation, the two files with their 51-line rule,
// sending only while online and idle, function keys, the pop-up menus and
// the two views of one set of lists.
#include <gtest/gtest.h>

#include <QMenu>
#include <QTabBar>
#include <QTest>
#include <cstdio>
#include <memory>

#include "app/macro_bar.h"
#include "app/main_form.h"
#include "app/terminal_widget.h"
#include "platform/paths.h"
#include "qt_env.h"
#include "support/temp_dir.h"

namespace pellix {
namespace {

using test::LoopServer;
using test::WaitFor;

// A caret followed by a character from A through _ becomes that character minus 64, so ^M gives 13
// and ^[ gives 27. Lower case, @, backquote and a trailing caret are copied unchanged.
TEST(MacroText, CaretLettersBecomeControlCharacters) {
    const struct {
        const char* In;
        std::string Out;
    } cases[] = {
        {"ATDT555^M", "ATDT555\r"},
        {"^m", "^m"},               // lower case stays
        {"end^", "end^"},           // a caret at the end stays
        {"^[[2J^@", "\x1b[2J^@"},  // "@" is below "A"
        {"^_^`", "\x1f^`"},         // "_" is the last one that counts
        {"^^M", "\x1eM"},           // both characters are consumed
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(TranslateMacro(c.In), c.Out) << c.In;
}

// Builds n CRLF-ended lines, prefix0 through prefix(n-1), to make macro files of a chosen length.
std::string Lines(int n, const std::string& prefix) {
    std::string s;
    for (int i = 0; i < n; ++i) s += prefix + std::to_string(i) + "\r\n";
    return s;
}

class MacroBarTest : public ::testing::Test {
protected:
    // Removing the settings file and both macro files makes every form start from defaults.
    void SetUp() override {
        for (const char* f : {kSettingsFile, kMacroCaptionFile, kMacroCommandFile})
            std::remove((ApplicationDir() + f).c_str());
    }
    void TearDown() override {
        if (form) {
            form->close();
            form.reset();
        }
    }
    // Every confirmation is accepted and messages are collected. Each text prompt is recorded as
    // title|prompt|starting text and answered with answer.
    void MakeForm() {
        form = std::make_unique<TMainform>();
        form->Confirm = [](const QString&) { return true; };
        form->ShowMessage = [this](const QString& m) { messages.push_back(m); };
        form->AskText = [this](const QString& title, const QString& prompt, QString& text) {
            asked.push_back(title + "|" + prompt + "|" + text);
            text = answer;
            return true;
        };
        form->show();
        form->Start({});
    }
    void Connect() { ASSERT_TRUE(test::ConnectWindow(*form, server)); }
    TMacroBar& Bar() { return form->Macros(); }

    LoopServer server;
    std::unique_ptr<TMainform> form;
    std::vector<QString> messages, asked;
    QString answer;
};

// A macro file must hold exactly 51 lines. The 50-line caption file is reported, deleted and left
// empty, while the 51-line command file still loads and fills the buttons' tooltips.
TEST_F(MacroBarTest, ACaptionFileOf50LinesIsResetTheCommandFileStillLoads) {
    test::WriteFile(ApplicationDir() + kMacroCaptionFile, Lines(50, "cap"));
    test::WriteFile(ApplicationDir() + kMacroCommandFile, Lines(51, "cmd"));
    MakeForm();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0], "Macro caption file has been corrupted. Resetting");
    EXPECT_FALSE(QFile::exists(QString::fromStdString(ApplicationDir() + kMacroCaptionFile)));
    EXPECT_EQ(Bar().Captions()[1], "");
    EXPECT_EQ(Bar().Commands()[13], "cmd13");
    EXPECT_EQ(Bar().PanelButton(3)->toolTip(), "cmd3") << "the hint is the macro text";

    // The other way round, with an LF-only caption file that is fine.
    form->close();
    form.reset();
    messages.clear();
    // Two text lines and 49 empty ones make 51 LF-ended lines, which is accepted, while 52 command
    // lines are refused.
    test::WriteFile(ApplicationDir() + kMacroCaptionFile, "a\nb\n" + std::string(49, '\n'));
    test::WriteFile(ApplicationDir() + kMacroCommandFile, Lines(52, "cmd"));
    MakeForm();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0], "Macro command file has been corrupted. Resetting");
    EXPECT_EQ(Bar().PanelButton(1)->text(), "b");
}

TEST_F(MacroBarTest, SendsOnlyOnlineAndIdleByClickOrFunctionKey) {
    std::string cmds = "\r\n";
    // Entry 1 dials, and entry 13 is page 1's third button, since the list index is page times ten
    // plus button (1 * 10 + 3).
    for (int i = 1; i < kMacroEntries; ++i) cmds += (i == 13 ? "page2-F3^M" : i == 1 ? "ATDT555^M" : "m" + std::to_string(i)) + "\r\n";
    test::WriteFile(ApplicationDir() + kMacroCommandFile, cmds);
    MakeForm();
    Bar().PanelButton(1)->click();  // offline: nothing to send to
    Connect();
    Bar().PanelButton(1)->click();
    EXPECT_TRUE(server.WaitReceived("ATDT555\r"));
    EXPECT_TRUE(form->Terminal().hasFocus() || !form->isActiveWindow()) << "the terminal takes the focus back";

    // The final Received check proves that m2, clicked during the transfer, never went out.
    form->SetTransferring(true);
    Bar().PanelButton(2)->click();  // a transfer owns the line
    form->SetTransferring(false);

    Bar().SetPage(1);
    QTest::keyClick(&form->Terminal(), Qt::Key_F3);
    EXPECT_EQ(Bar().Current(), 3);
    EXPECT_TRUE(server.WaitReceived("page2-F3\r"));
    EXPECT_EQ(server.Received(), "ATDT555\rpage2-F3\r") << "a macro went out while a transfer ran";

    // With MapF off, F3 reaches the key map instead of the macro list, so an escape sequence goes
    // out and no page2 text.
    form->Settings().MapF = false;
    server.ClearReceived();
    QTest::keyClick(&form->Terminal(), Qt::Key_F3);  // now the key map's F3
    EXPECT_TRUE(server.WaitReceived("\x1b"));
    EXPECT_EQ(server.Received().find("page2"), std::string::npos);
}

TEST_F(MacroBarTest, PopupMenusEditTheCurrentButtonAndExitSavesTheLists) {
    MakeForm();
    // Page 4, button 7 is list entry 4 * 10 + 7 = 47. The third prompt starts from BYE^M because
    // the empty answer left the macro unchanged.
    Bar().SetPage(4);
    QTest::mousePress(Bar().PanelButton(7), Qt::RightButton);
    QTest::mouseRelease(Bar().PanelButton(7), Qt::RightButton);
    ASSERT_EQ(Bar().Current(), 7) << "a right press makes the button current";
    QMenu* menu = Bar().PanelMenu();
    auto item = [&](const char* text) {
        for (QAction* a : menu->actions())
            if (a->text() == text) return a;
        return static_cast<QAction*>(nullptr);
    };
    answer = "Logoff";
    item("Change Caption")->trigger();
    answer = "BYE^M";
    item("Change Macro")->trigger();
    answer = "";
    item("Change Macro")->trigger();  // an empty answer changes nothing
    ASSERT_EQ(asked.size(), 3u);
    EXPECT_EQ(asked[0], "Change Caption|New Caption|");
    EXPECT_EQ(asked[2], "Change Text|New Text|BYE^M");
    EXPECT_EQ(Bar().PanelButton(7)->text(), "Logoff");
    EXPECT_EQ(Bar().Floating()->MacroButton(7)->toolTip(), "BYE^M") << "both views show the lists";
    EXPECT_EQ(Bar().Commands()[47], "BYE^M");

    // A left press makes entry 42, page 4's button 2, current, and Clear Macro empties it in both
    // lists.
    QTest::mousePress(Bar().PanelButton(2), Qt::LeftButton);
    Bar().Captions()[42] = "x";
    Bar().Commands()[42] = "y";
    item("Clear Macro")->trigger();
    EXPECT_EQ(Bar().Captions()[42], "");
    EXPECT_EQ(Bar().Commands()[42], "");

    // The page items are numbered from one, so "Page 2 " selects page index 1, whose entries are
    // all blank.
    item("Page 2 ")->trigger();
    EXPECT_EQ(Bar().Page(), 1);
    EXPECT_EQ(Bar().PanelButton(7)->text(), "");

    // Destroying the form writes 51 CRLF caption lines, only entry 47 not empty, and stores the
    // page in the settings.
    form->close();
    form.reset();
    const std::string caps = test::ReadFile(ApplicationDir() + kMacroCaptionFile);
    std::string want;
    for (int i = 0; i < kMacroEntries; ++i) want += (i == 47 ? "Logoff" : "") + std::string("\r\n");
    EXPECT_EQ(caps, want);
    TProfile reg(kSettingsFile, kSettingsSection);
    EXPECT_EQ(reg.ReadString("MacroPage"), "1");
}

TEST_F(MacroBarTest, FloatingAndDockedAreTwoViewsOfOnePage) {
    MakeForm();
    // Floating hides the panel and shrinks the form by the panel's height, and the floating tabs
    // open on the same page, 3.
    const int full = form->height();
    const int panel = Bar().PanelHeight();
    Bar().SetPage(3);
    Bar().Float();
    EXPECT_FALSE(Bar().Panel()->isVisible());
    EXPECT_TRUE(Bar().Floating()->isVisible());
    EXPECT_EQ(Bar().Floating()->Tabs()->currentIndex(), 3);
    EXPECT_EQ(form->height(), full - panel);

    Bar().Floating()->Tabs()->setCurrentIndex(1);  // a tab selects the page
    EXPECT_EQ(Bar().Page(), 1);
    answer = "Mail";
    // The prompt starts from the tab's current label, which for index 1 is the one-based " 2 ".
    Bar().ChangeTabCaption(1);
    EXPECT_EQ(asked.back(), "Enter new tab caption|New caption:| 2 ");

    // Closing the window by hand unchecks "Show Macros"; the menu brings it back.
    Bar().Floating()->close();
    EXPECT_FALSE(form->Action("Show Macros")->isChecked());
    EXPECT_FALSE(form->Settings().ShowMacs);
    form->Action("Show Macros")->trigger();
    EXPECT_TRUE(Bar().Floating()->isVisible());

    Bar().Floating()->OnTopItem()->trigger();
    EXPECT_TRUE(Bar().Floating()->windowFlags() & Qt::WindowStaysOnTopHint);
    EXPECT_TRUE(Bar().Floating()->isVisible());

    // Docking keeps the page the floating tabs chose, and the panel menu's seventh action is that
    // page's check item.
    Bar().Dock();
    EXPECT_TRUE(Bar().Panel()->isVisible());
    EXPECT_FALSE(Bar().Floating()->isVisible());
    EXPECT_EQ(Bar().Page(), 1);
    EXPECT_TRUE(Bar().PanelMenu()->actions()[6]->isChecked()) << "page 2's item";

    // "Show Macros" while docked hides the panel and gives its height back.
    const int docked = form->height();
    form->Action("Show Macros")->trigger();
    EXPECT_FALSE(Bar().Panel()->isVisible());
    EXPECT_EQ(form->height(), docked - panel);

    // The tab caption, the on-top flag, the hidden state and the docked state are all written to
    // the settings on close.
    form->close();
    form.reset();
    TProfile reg(kSettingsFile, kSettingsSection);
    EXPECT_EQ(reg.ReadString("Mac1"), "Mail");
    EXPECT_EQ(reg.ReadString("MacOnTop"), "True");
    EXPECT_EQ(reg.ReadString("ShowMacs"), "False");
    EXPECT_EQ(reg.ReadString("MacDocked"), "True");
}

}  // namespace
}  // namespace pellix
