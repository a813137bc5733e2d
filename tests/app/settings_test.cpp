// The main window's settings file across a start and an exit: every key it
// knows comes back unchanged and is applied on the way; with none present the
// window starts with the defaults and writes them.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QMenu>
#include <QScreen>
#include <QSlider>
#include <QSplitter>
#include <QTabBar>
#include <QToolButton>
#include <cstdio>
#include <memory>
#include <vector>

#include "app/connection_control.h"
#include "app/macro_bar.h"
#include "app/main_form.h"
#include "app/phonebook_window.h"
#include "app/terminal_widget.h"
#include "app/transfer_control.h"
#include "app/transfer_window.h"
#include "platform/paths.h"
#include "platform/private_profile.h"
#include "qt_env.h"
#include "support/temp_dir.h"

namespace pellix {
namespace {

// The settings file lives in the profile directory and the session log in the program's directory.
std::string Ini() { return ProfileDir() + kSettingsFile; }
std::string SessionLog() { return test::ReadFile(ApplicationDir() + "pellix.log"); }

// The window asks nothing and shows nothing, and is started with an empty command line, so only
// the settings file shapes it.
std::unique_ptr<TMainform> Start() {
    auto form = std::make_unique<TMainform>();
    form->Confirm = [](const QString&) { return true; };
    form->ShowMessage = [](const QString&) {};
    form->show();
    form->Start({});
    return form;
}

class SettingsFileTest : public ::testing::Test {
protected:
    // Each test starts without the settings and macro files. The profile cache is cleared so later
    // reads go to the disk, not to values kept from an earlier test.
    void SetUp() override {
        for (const char* f : {kSettingsFile, kMacroCaptionFile, kMacroCommandFile})
            std::remove((ApplicationDir() + f).c_str());
        ClearPrivateProfileCache();
    }
};

TEST_F(SettingsFileTest, EveryKeyIsAppliedAndWrittenBackUnchanged) {
    const std::string app = ApplicationDir();
    // The three directories exist, so the Upload, Download and ScriptDir paths that point to them
    // are kept as written.
    for (const char* d : {"up", "down", "scr"}) MakeDirectories(app + d);
    // Table order, as the window writes them; keys of the other parts of the
    // window and another section ride along untouched.
    const std::string ini =
        "[MAIN]\n"
        "TFontName=DejaVu Sans Mono\nTFontSize=12\nTFontHeight=17\nTFontColor=14\nBColor=1\n"
        "TFontBold=False\nTFontItalic=False\nTFontStyle=Book\nPalette=Standard\nCursor=Underline\nIgnoreBC=True\n"
        "Upload=" + app + "up\nDownload=" + app + "down\nScriptDir=" + app + "scr\n"
        "SPanel=130\nEcho=True\nShowMacs=True\nMacDocked=True\nMacroPage=2\nMapF=False\n"
        "Mac0=Logon\nMac1=Mail\nMac2=Files\nMac3=Doors\nMac4=Misc\n"
        "DefaultQType=4\nShowHint=False\nTermEmu=3\nKeyEmu=VT100\nRetries=5\nWaitTime=30\n"
        "Addlf=True\nAddCR=False\nDoorway=True\nLogCom=True\nTraceCom=True\n"
        "MainformL=40\nMainformT=30\nMainformW=700\nMainformH=520\nRows=25\nCols=80\nProtocol=8\n"
        "AllKeys=True\nExtended=False\nHistoryLines=5000\n"
        "MacsLeft=200\nMacsTop=150\nMacsWidth=400\nMacsHeight=120\nMacOnTop=True\n"
        "FTransL=300\nFTransT=200\nAutoZmodem=False\n"
        "DefCom=Com2\nDefIP=10.1.2.3\nDefaultP=3\nHonorDirectory=1\n"
        "[Ports]\nCom1=/dev/ttyUSB0\n";
    // After the exit the file must match this text byte for byte. Key order, the "True"/"False"
    // spelling and the untouched [Ports] section all count.
    test::WriteFile(Ini(), ini);

    auto form = Start();
    TPxBPTerminal& t = form->Terminal();
    // TFontHeight=17, not TFontSize=12, sets the pixel size.
    EXPECT_EQ(t.TerminalFont().pixelSize(), 17);
    EXPECT_EQ(t.CursorShape(), csUnderline);
    EXPECT_EQ(t.Buffer().DefForeColor(), 14);
    EXPECT_EQ(t.Buffer().DefBackColor(), 1);
    // Echo=True turns on half duplex and checks both Local Echo menu items.
    EXPECT_TRUE(t.HalfDuplex());
    EXPECT_TRUE(form->Action("Local Echo")->isChecked());
    EXPECT_TRUE(form->Action("Popup Local Echo")->isChecked());
    EXPECT_TRUE(t.Doorway());
    EXPECT_EQ(form->Button("Setup")->text(), "Setup");
    EXPECT_TRUE(form->Button("Setup")->toolTip().isEmpty()) << "hints are off";
    EXPECT_EQ(form->Termemu().EmulatorType(), 3);
    EXPECT_TRUE(form->KeyEmu().ProcessAllKeys());
    EXPECT_FALSE(form->KeyEmu().ProcessExtended());
    EXPECT_EQ(t.PageHeight(), 25);
    EXPECT_EQ(form->geometry().size(), QSize(700, 520));
    // SPanel=130 becomes the width of the status splitter's first pane.
    EXPECT_EQ(form->StatusSplitter()->sizes()[0], 130);
    EXPECT_EQ(form->Macros().Page(), 2);
    // Mac0 names the floating bar's first tab and Mac4 the panel menu's last item.
    EXPECT_EQ(form->Macros().Floating()->Tabs()->tabText(0), "Logon");
    EXPECT_EQ(form->Macros().PanelMenu()->actions().back()->text(), "Misc");
    EXPECT_TRUE(form->Macros().Floating()->OnTopItem()->isChecked());
    EXPECT_EQ(form->Macros().Floating()->geometry(), QRect(200, 150, 400, 120));
    EXPECT_EQ(form->Settings().Download, app + "down");

    EXPECT_TRUE(form->close());
    form.reset();
    // Closing and destroying the window writes the file; the text read back must equal what was
    // written.
    EXPECT_EQ(test::ReadFile(Ini()), ini);
}

TEST_F(SettingsFileTest, AbsentKeysGiveTheDefaultsAndExitWritesThem) {
    auto form = Start();
    TPxBPTerminal& t = form->Terminal();
    EXPECT_EQ(t.Buffer().DefForeColor(), 15);
    EXPECT_EQ(t.Buffer().DefBackColor(), 0);
    EXPECT_FALSE(t.HalfDuplex());
    EXPECT_FALSE(t.Doorway());
    // With hints on by default, the button shows its accelerator and its tooltip.
    EXPECT_EQ(form->Button("Setup")->text(), "&Setup");
    EXPECT_EQ(form->Button("Setup")->toolTip(), "Setup various options");
    EXPECT_EQ(form->Termemu().EmulatorType(), 1);
    EXPECT_FALSE(form->KeyEmu().ProcessAllKeys());
    EXPECT_TRUE(form->KeyEmu().ProcessExtended());
    EXPECT_EQ(t.PageHeight(), 24);
    EXPECT_EQ(t.Columns(), 80);
    // The window starts at (10,10), with a 24 by 80 page and a 115-wide status pane.
    EXPECT_EQ(form->pos(), QPoint(10, 10));
    EXPECT_EQ(form->StatusSplitter()->sizes()[0], 115);
    EXPECT_TRUE(form->Macros().Panel()->isVisible()) << "macros shown, docked";
    EXPECT_TRUE(form->Action("Show Macros")->isChecked());
    EXPECT_EQ(form->Macros().Page(), 0);
    // The panel menu's sixth action is the first page, labelled "Page 1 " with a trailing space
    // and checked for page 0. Tab 4 of the floating bar reads " 5 ".
    EXPECT_EQ(form->Macros().PanelMenu()->actions()[5]->text(), "Page 1 ");
    EXPECT_TRUE(form->Macros().PanelMenu()->actions()[5]->isChecked());
    EXPECT_EQ(form->Macros().Floating()->Tabs()->tabText(4), " 5 ");
    EXPECT_TRUE(form->Settings().MapF);
    EXPECT_TRUE(form->Settings().AutoZmodem);
    EXPECT_EQ(form->Settings().DefaultQType, 3);
    EXPECT_EQ(form->Settings().Protocol, 7);
    EXPECT_EQ(form->Settings().Upload, ApplicationDir()) << "no Upload directory: the program's own";
    EXPECT_FALSE(form->Settings().Retries) << "the dialer keeps its own count";

    EXPECT_TRUE(form->close());
    form.reset();
    // The file written on exit is read back through the profile reader. Retries is written as 10
    // although Settings() held none.
    TProfile reg(kSettingsFile, kSettingsSection);
    EXPECT_EQ(reg.ReadString("TFontName"), "PellixFont");
    EXPECT_EQ(reg.ReadString("Retries"), "10") << "what the Sessions window showed";
    EXPECT_EQ(reg.ReadString("MacDocked"), "True");
    EXPECT_EQ(reg.ReadString("Rows"), "24");
    EXPECT_EQ(reg.ReadString("KeyEmu"), "ANSI");
    // Both macro files, 51 empty lines each.
    std::string empty;
    for (int i = 0; i < kMacroEntries; ++i) empty += "\r\n";
    EXPECT_EQ(test::ReadFile(ApplicationDir() + kMacroCaptionFile), empty);
    EXPECT_EQ(test::ReadFile(ApplicationDir() + kMacroCommandFile), empty);
}

// What the user changes during a session survives the exit: the exit used to
// write the values read at start-up over the ones the controllers had saved.
TEST_F(SettingsFileTest, ChangesMadeDuringASessionSurviveTheExit) {
    {
        // A Sessions dialog on the connection starts from the dialer's count. Retries becomes 7
        // and the wait 25, auto Zmodem is switched off and the transfer window is moved, all
        // before the exit.
        auto form = Start();
        TPhone phone(form->Connection(), false);
        EXPECT_EQ(phone.Retries->value(), form->Connection().Dialer().MaxDialTries());
        phone.Retries->setValue(7);
        phone.Wait->setValue(25);
        form->Transfers().SetAutoZmodem(false);
        form->Transfers().Window().move(123, 77);
        EXPECT_TRUE(form->close());
    }
    // The second start must read what the first exit wrote, not cached values.
    ClearPrivateProfileCache();
    auto form = Start();
    EXPECT_EQ(form->Connection().Dialer().MaxDialTries(), 7);
    EXPECT_EQ(form->Connection().Dialer().RetrySecs(), 25);
    EXPECT_FALSE(form->Transfers().AutoZmodem());
    EXPECT_EQ(form->Transfers().Window().pos(), QPoint(123, 77));
    EXPECT_TRUE(form->close());
    form.reset();
    TProfile reg(kSettingsFile, kSettingsSection);
    // The exit kept the dialog's count and the switch, rather than the values read at start-up.
    EXPECT_EQ(reg.ReadString("Retries"), "7");
    EXPECT_EQ(reg.ReadString("AutoZmodem"), "False");
}

// Every number the window reads from the file, all set to one hostile text at
// once: the window starts on the defaults, on screen, and the session log
// names each value it did not take. The file it writes back starts cleanly.
TEST_F(SettingsFileTest, HostileNumbersStartTheWindowOnTheDefaults) {
    // 23 keys, every number the window reads.
    const std::vector<std::string> keys = {
        "TFontSize", "TFontHeight", "TFontColor", "BColor",    "SPanel",    "MacroPage",  "DefaultQType",
        "TermEmu",   "Retries",     "WaitTime",   "MainformL", "MainformT", "MainformW",  "MainformH",
        "Rows",      "Cols",        "Protocol",   "MacsLeft",  "MacsTop",   "MacsWidth",  "MacsHeight",
        "FTransL",   "FTransT"};
    const QRect screen = QGuiApplication::primaryScreen()->availableVirtualGeometry();
    // Five bad texts: one too large for a field, the smallest 32-bit int, one past 32 bits,
    // trailing junk and a word.
    for (const char* value : {"99999999", "-2147483648", "99999999999", "12x", "True"}) {
        SCOPED_TRACE(value);
        std::string ini = "[MAIN]\n";
        for (const std::string& k : keys) ini += k + "=" + value + "\n";
        test::WriteFile(Ini(), ini);
        // Each round rewrites the file, so the cache must go or the previous round's values would
        // be read.
        ClearPrivateProfileCache();

        auto form = Start();
        const TPxBPTerminal& t = form->Terminal();
        EXPECT_EQ(t.PageHeight(), 24);
        EXPECT_EQ(t.Columns(), 80);
        EXPECT_EQ(t.Buffer().DefForeColor(), 15);
        EXPECT_EQ(t.Buffer().DefBackColor(), 0);
        EXPECT_EQ(form->Termemu().EmulatorType(), 1);
        EXPECT_EQ(form->Macros().Page(), 0);
        EXPECT_EQ(form->Settings().Protocol, 7);
        EXPECT_EQ(form->StatusSplitter()->sizes()[0], 115);
        // The frame must lie inside the available area of all screens, after the position and size
        // keys were refused.
        EXPECT_TRUE(screen.contains(form->frameGeometry()));
        EXPECT_TRUE(screen.contains(form->Transfers().Window().pos())) << "the transfer window";
        const std::string log = SessionLog();
        // Each refused value is quoted in the log as "Key=value".
        for (const std::string& k : keys)
            EXPECT_NE(log.find("\"" + k + "=" + value + "\""), std::string::npos) << k << " not in the log:\n" << log;
        EXPECT_TRUE(form->close());
    }
    // The last round's exit wrote the file back. A fresh start from it, with the log removed, must
    // leave no entry naming the file.
    std::remove((ApplicationDir() + "pellix.log").c_str());
    auto again = Start();
    EXPECT_EQ(SessionLog().find("PELLIX66.INI"), std::string::npos) << "written back sane:\n" << SessionLog();
}

// Values just inside their ranges are taken as they are; the first one
// outside is the default, also where the terminal would refuse it. A window
// in range but larger than the screen, or off it, is brought onto it.
TEST_F(SettingsFileTest, ValuesAtTheirLimits) {
    // Each case gives the keys written, the page size expected and a text the log must hold.
    struct Case {
        const char* Ini;
        int Rows, Cols;
        const char* Logged;   // empty: nothing
    };
    const Case cases[] = {
        {"Rows=200\nCols=133\n", 200, 133, "does not fit the screen"},
        {"Rows=1\nCols=1\n", 1, 1, ""},
        {"Cols=134\n", 24, 80, "\"Cols=134\" is not a number from 1 to 133; 80 is used"},
        {"Rows=201\n", 24, 80, "\"Rows=201\""},
        {"Rows=65536\nCols=65616\n", 24, 80, "\"Cols=65616\""},   // 0 and 80 once cut to 16 bits
        {"Rows=-1\nCols=0\n", 24, 80, "\"Cols=0\""},
        {"MainformW=16000\nMainformH=16000\n", 24, 80, "does not fit the screen"},
        {"MainformL=-16000\nMainformT=16000\n", 24, 80, "does not fit the screen"},
        {"TFontSize=72\n", 24, 80, "does not fit the screen"},
    };
    const QRect screen = QGuiApplication::primaryScreen()->availableVirtualGeometry();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Ini);
        test::WriteFile(Ini(), std::string("[MAIN]\n") + c.Ini);
        // The log is removed before each start so a case is judged only on its own entries.
        std::remove((ApplicationDir() + "pellix.log").c_str());
        ClearPrivateProfileCache();
        auto form = Start();
        EXPECT_EQ(form->Terminal().PageHeight(), c.Rows);
        EXPECT_EQ(form->Terminal().Columns(), c.Cols);
        const QRect g = form->frameGeometry();
        EXPECT_TRUE(screen.contains(g)) << g.x() << "," << g.y() << " " << g.width() << "x" << g.height() << " on "
                                        << screen.width() << "x" << screen.height();
        if (*c.Logged) {
            EXPECT_NE(SessionLog().find(c.Logged), std::string::npos) << SessionLog();
        } else {
            EXPECT_EQ(SessionLog(), "");
        }
        EXPECT_TRUE(form->close());
    }
}

}  // namespace
}  // namespace pellix
