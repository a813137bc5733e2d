// The main window's settings file across a start and an exit: every key it
// knows comes back unchanged and is applied on the way; with none present the
// window starts with the defaults and writes them.
#include <gtest/gtest.h>

#include <QMenu>
#include <QSplitter>
#include <QTabBar>
#include <QToolButton>
#include <cstdio>
#include <memory>

#include "app/macro_bar.h"
#include "app/main_form.h"
#include "app/terminal_widget.h"
#include "platform/paths.h"
#include "platform/private_profile.h"
#include "qt_env.h"
#include "support/temp_dir.h"

namespace pellix {
namespace {

std::string Ini() { return ProfileDir() + kSettingsFile; }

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
    void SetUp() override {
        for (const char* f : {kSettingsFile, kMacroCaptionFile, kMacroCommandFile})
            std::remove((ApplicationDir() + f).c_str());
        ClearPrivateProfileCache();
    }
};

TEST_F(SettingsFileTest, EveryKeyIsAppliedAndWrittenBackUnchanged) {
    const std::string app = ApplicationDir();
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
        "MainformL=40\nMainformT=30\nMainformW=900\nMainformH=640\nRows=25\nCols=80\nProtocol=8\n"
        "AllKeys=True\nExtended=False\nHistoryLines=5000\n"
        "MacsLeft=200\nMacsTop=150\nMacsWidth=400\nMacsHeight=120\nMacOnTop=True\n"
        "FTransL=300\nFTransT=200\nAutoZmodem=False\n"
        "DefCom=Com2\nDefIP=10.1.2.3\nDefaultP=3\nHonorDirectory=1\n"
        "[Ports]\nCom1=/dev/ttyUSB0\n";
    test::WriteFile(Ini(), ini);

    auto form = Start();
    TPxBPTerminal& t = form->Terminal();
    EXPECT_EQ(t.TerminalFont().pixelSize(), 17);
    EXPECT_EQ(t.CursorShape(), csUnderline);
    EXPECT_EQ(t.Buffer().DefForeColor(), 14);
    EXPECT_EQ(t.Buffer().DefBackColor(), 1);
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
    EXPECT_EQ(form->geometry().size(), QSize(900, 640));
    EXPECT_EQ(form->StatusSplitter()->sizes()[0], 130);
    EXPECT_EQ(form->Macros().Page(), 2);
    EXPECT_EQ(form->Macros().Floating()->Tabs()->tabText(0), "Logon");
    EXPECT_EQ(form->Macros().PanelMenu()->actions().back()->text(), "Misc");
    EXPECT_TRUE(form->Macros().Floating()->OnTopItem()->isChecked());
    EXPECT_EQ(form->Macros().Floating()->geometry(), QRect(200, 150, 400, 120));
    EXPECT_EQ(form->Settings().Download, app + "down");

    EXPECT_TRUE(form->close());
    form.reset();
    EXPECT_EQ(test::ReadFile(Ini()), ini);
}

TEST_F(SettingsFileTest, AbsentKeysGiveTheDefaultsAndExitWritesThem) {
    auto form = Start();
    TPxBPTerminal& t = form->Terminal();
    EXPECT_EQ(t.Buffer().DefForeColor(), 15);
    EXPECT_EQ(t.Buffer().DefBackColor(), 0);
    EXPECT_FALSE(t.HalfDuplex());
    EXPECT_FALSE(t.Doorway());
    EXPECT_EQ(form->Button("Setup")->text(), "&Setup");
    EXPECT_EQ(form->Button("Setup")->toolTip(), "Setup various options");
    EXPECT_EQ(form->Termemu().EmulatorType(), 1);
    EXPECT_FALSE(form->KeyEmu().ProcessAllKeys());
    EXPECT_TRUE(form->KeyEmu().ProcessExtended());
    EXPECT_EQ(t.PageHeight(), 24);
    EXPECT_EQ(t.Columns(), 80);
    EXPECT_EQ(form->pos(), QPoint(10, 10));
    EXPECT_EQ(form->StatusSplitter()->sizes()[0], 115);
    EXPECT_TRUE(form->Macros().Panel()->isVisible()) << "macros shown, docked";
    EXPECT_TRUE(form->Action("Show Macros")->isChecked());
    EXPECT_EQ(form->Macros().Page(), 0);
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
    TProfile reg(kSettingsFile, kSettingsSection);
    EXPECT_EQ(reg.ReadString("TFontName"), "PellixFont");
    EXPECT_EQ(reg.ReadString("Retries"), "3") << "written from the telephony device";
    EXPECT_EQ(reg.ReadString("MacDocked"), "True");
    EXPECT_EQ(reg.ReadString("Rows"), "24");
    EXPECT_EQ(reg.ReadString("KeyEmu"), "ANSI");
    // Both macro files, 51 empty lines each.
    std::string empty;
    for (int i = 0; i < kMacroEntries; ++i) empty += "\r\n";
    EXPECT_EQ(test::ReadFile(ApplicationDir() + kMacroCaptionFile), empty);
    EXPECT_EQ(test::ReadFile(ApplicationDir() + kMacroCommandFile), empty);
}

}  // namespace
}  // namespace pellix
