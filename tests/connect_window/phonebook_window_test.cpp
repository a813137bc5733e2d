// The "Sessions" window and its editor, driven through their widgets:
// create, edit, rename, delete, the record limit, the line settings and the
// icon, and dialling an entry from the window.
#include <gtest/gtest.h>

#include <fstream>

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <QToolButton>
#include <QTreeWidget>

#include "app/comport_params_dialog.h"
#include "app/terminal_widget.h"
#include "app/import_dialog.h"
#include "app/phonebook_window.h"
#include "app/quick_connect_dialog.h"
#include "app/session_properties_dialog.h"
#include "comm/exceptions.h"
#include "connect_fixture.h"
#include "dialog_script.h"
#include "platform/paths.h"
#include "platform/private_profile.h"
#include "platform/profile.h"
#include "support/temp_dir.h"

namespace pellix::test {
namespace {

// PhoneBookWindowTest adds to ConnectFixture a pty mapped to COM 1 and a DialogScript, and clears
// LastSelectedEntry so no test starts with an entry remembered. Most tests queue script steps
// first and then click a main-window button. The button opens a modal Sessions, SessionProperties,
// ComParams, QuickForm or IconPicker dialog, and each queued step acts on the dialog of that name
// when it becomes active, in queue order. Sessions and Editor cast the dialog, EditTo builds a
// fill-and-accept step, and Listed reads the entry names. Once the dialogs close, tests check the
// phone book, the collected messages and questions, and the settings file.
class PhoneBookWindowTest : public ConnectFixture {
protected:
    void SetUp() override {
        ConnectFixture::SetUp();
        // Cleared so no earlier test's last-chosen entry is selected when the Sessions window
        // opens.
        LastSelectedEntry().clear();
        // COM 1 is backed by the pty, so serial entries and quick connects have a device to open.
        MapCom(1, pty.Path());
    }
    // The cast is unchecked: pass only a dialog the script matched by the name "Sessions".
    TPhone* Sessions(QDialog* d) { return static_cast<TPhone*>(d); }
    TPhoneNum* Editor(QDialog* d) { return static_cast<TPhoneNum*>(d); }
    // Fills the editor's name (and host) and presses OK.
    std::function<void(QDialog*)> EditTo(const std::string& name, const std::string& host = "") {
        // Name and host are captured by value because the step runs later, after EditTo has
        // returned.
        return [name, host](QDialog* d) {
            auto* e = static_cast<TPhoneNum*>(d);
            e->Name->setText(QString::fromStdString(name));
            if (!host.empty()) {
                e->Host->setText(QString::fromStdString(host));
                // Clicking Tcp after setting the host makes it a TCP/IP entry; with no host the
                // connection type is left alone.
                e->Tcp->click();
            }
            d->accept();
        };
    }
    // Top-level items only; column 0 holds the entry name.
    std::vector<std::string> Listed(QDialog* d) {
        std::vector<std::string> out;
        QTreeWidget* l = Sessions(d)->List;
        for (int i = 0; i < l->topLevelItemCount(); ++i) out.push_back(l->topLevelItem(i)->text(0).toStdString());
        return out;
    }

    // Declared before script, so the pty exists before the script starts polling and is destroyed
    // after it.
    Pty pty;
    DialogScript script;
};

TEST_F(PhoneBookWindowTest, NewEditRenameDeleteThroughTheWindow) {
    std::vector<std::string> seen;
    // Delete with nothing selected gives the "No record selected" message; each later step waits
    // for the Sessions window to become active again.
    script.Then("Sessions", [&](QDialog* d) { Sessions(d)->DeleteButton->click(); });   // nothing there yet
    script.Then("Sessions", [&](QDialog* d) { Sessions(d)->NewButton->click(); });
    // Saved as it opens: the defaults.
    script.Then("SessionProperties", EditTo("Alpha"));
    script.Then("Sessions", [&](QDialog* d) { Sessions(d)->NewButton->click(); });
    script.Then("SessionProperties", EditTo("alpha"));   // taken, letter case aside
    script.Then("Sessions", [&](QDialog* d) { Sessions(d)->NewButton->click(); });
    script.Then("SessionProperties", EditTo(""));        // no name: nothing added
    script.Then("Sessions", [&](QDialog* d) { Sessions(d)->NewButton->click(); });
    // Gamma becomes a TCP entry for example.org; seen then lists only Alpha and Gamma, since the
    // two refused names added nothing.
    script.Then("SessionProperties", EditTo("Gamma", "example.org"));
    script.Then("Sessions", [&](QDialog* d) {
        seen = Listed(d);
        // Item 0 is Alpha, which the next step renames to Beta with protocol index 8.
        Sessions(d)->List->setCurrentItem(Sessions(d)->List->topLevelItem(0));
        Sessions(d)->PropertiesButton->click();
    });
    script.Then("SessionProperties", [](QDialog* d) {
        auto* e = static_cast<TPhoneNum*>(d);
        e->Name->setText("Beta");
        e->Protocol->setCurrentIndex(8);   // Kermit
        d->accept();
    });
    script.Then("Sessions", [&](QDialog* d) {
        Sessions(d)->PropertiesButton->click();   // Beta stays selected; rename onto Gamma
    });
    // Gamma already exists, so this rename is refused with the second "Allready Exists" message
    // and Beta keeps its name.
    script.Then("SessionProperties", EditTo("Gamma"));
    script.Then("Sessions", [&](QDialog* d) {
        auto* s = Sessions(d);
        s->List->setCurrentItem(s->List->findItems("Gamma", Qt::MatchExactly).front());
        // Deleting asks a yes/no question, recorded in questions; afterwards the list holds only
        // Beta.
        s->DeleteButton->click();
    });
    script.Then("Sessions", [&](QDialog* d) {
        seen.push_back("|");
        for (const auto& n : Listed(d)) seen.push_back(n);
        d->reject();
    });
    // Opens the Sessions window; click returns only after the last step has rejected it, so every
    // step has run.
    form->Button("Phone")->click();
    ASSERT_TRUE(script.Done());

    EXPECT_EQ(seen, (std::vector<std::string>{"Alpha", "Gamma", "|", "Beta"}));
    // Messages come first and questions are appended after them, so this order checks each list
    // apart.
    const std::vector<QString> want = {"No record selected to delete", "Phone Record Allready Exists",
                                       "Phone Record Allready Exists", "Are you sure you want to delete this item?"};
    std::vector<QString> got = messages;
    got.insert(got.end(), questions.begin(), questions.end());
    EXPECT_EQ(got, want);

    TPhoneBook& pdb = Conn().PDB();
    EXPECT_FALSE(pdb.Exists("Alpha"));
    const TPhoneEntry beta = pdb.Get("Beta");
    EXPECT_EQ(beta.Protocol, 8);
    // A new entry saved unchanged: first device, 38400 8N1, RTS/CTS, "ATZ".
    EXPECT_EQ(beta.Device, Conn().DeviceList().front());
    // Line settings are stored as index strings into the editor's choice lists, not as numbers.
    EXPECT_EQ(beta.baud, "7");
    EXPECT_EQ(beta.Data, "0");
    EXPECT_EQ(beta.Parity, "0");
    EXPECT_EQ(beta.Stop, "0");
    EXPECT_EQ(beta.RTSCTS, "1");
    EXPECT_EQ(beta.Init, "ATZ");
    EXPECT_EQ(beta.Contype, "0");
    // The last entry edited is remembered as the selection.
    EXPECT_EQ(LastSelectedEntry(), "Beta");
}

TEST_F(PhoneBookWindowTest, EditorSetsLineSettingsDeviceAndIcon) {
    // NewPhoneEntry gives the defaults for the named device; the editor is built directly, without
    // the Sessions window.
    TPhoneEntry e = NewPhoneEntry("Virtual modem");
    e.Name = "Serial box";
    TPhoneNum editor(e, Conn().DeviceList(), false);
    editor.Device->setCurrentIndex(editor.Device->findText("Direct to COM1"));
    // Setting the index emits no activated signal, so it is emitted by hand to run the editor's
    // device-change handling.
    emit editor.Device->activated(editor.Device->currentIndex());
    // A direct COM device has line settings of its own, so the configure button is enabled.
    ASSERT_TRUE(editor.ConfigButton->isEnabled());
    // Queued before the click, because the ComParams dialog runs modally inside
    // ConfigButton->click().
    script.Then("ComParams", [](QDialog* d) {
        auto* p = static_cast<TComParams*>(d);
        p->Baud->setCurrentIndex(9);
        p->StopBits->setCurrentIndex(1);
        p->Parity->setCurrentIndex(2);
        p->RtsCts->setChecked(false);
        // Software flow control on transmit only, so SWRec stays "0".
        p->SwTransmit->setChecked(true);
        p->InitString->setText("AT&F");
        d->accept();
    });
    editor.ConfigButton->click();
    script.Then("IconPicker", [](QDialog* d) {
        auto* icons = static_cast<TIMForm*>(d)->Icons;
        // A double click on item 3 picks that icon and ends the picker; Image stores its index.
        emit icons->itemDoubleClicked(icons->item(3));
    });
    editor.PickIcon();
    // Result reads the entry back from the editor's fields.
    const TPhoneEntry r = editor.Result(true);
    EXPECT_EQ(r.Device, "Direct to COM1");
    // Port is the COM number of the chosen direct device.
    EXPECT_EQ(r.Port, "1");
    EXPECT_EQ(r.baud, "9");
    EXPECT_EQ(r.Stop, "1");
    EXPECT_EQ(r.Parity, "2");
    EXPECT_EQ(r.RTSCTS, "0");
    EXPECT_EQ(r.SWTrans, "1");
    EXPECT_EQ(r.SWRec, "0");
    EXPECT_EQ(r.Init, "AT&F");
    EXPECT_EQ(r.Image, "3");

    // A line device has no line settings of its own here.
    editor.Device->setCurrentIndex(0);
    emit editor.Device->activated(0);
    // Index 0 is a line device, so Port falls back to "0".
    EXPECT_EQ(editor.Result(true).Port, "0");
    EXPECT_FALSE(editor.ConfigButton->isEnabled());
}

TEST_F(PhoneBookWindowTest, TheThousandthEntryIsRefused) {
    // Written at once: the store rewrites its file for every field.
    {
        // Phone.Dat in ApplicationDir is the phone book's file; it gets 999 index lines and 999
        // record sections.
        std::ofstream f(ApplicationDir() + "Phone.Dat");
        f << "[Index]\n";
        for (int i = 0; i < 999; ++i) f << "E" << i << "=#\n";
        f << "[Defaults]\n_Entries=999\n";
        for (int i = 0; i < 999; ++i) f << "[E" << i << "]\nDevice=Virtual modem\nContype=0\n";
    }
    TPhoneBook& pdb = Conn().PDB();
    // Count reads 999 back from the written file.
    ASSERT_EQ(pdb.Count(), 999);
    script.Then("Sessions", [&](QDialog* d) { Sessions(d)->NewButton->click(); });
    script.Then("SessionProperties", EditTo("One too many"));
    script.Then("Sessions", [&](QDialog* d) { d->reject(); });
    form->Button("Phone")->click();
    ASSERT_EQ(messages.size(), 1u);
    // OK on the 1000th record is refused with this one message, and nothing is added.
    EXPECT_EQ(messages.front(), "Maximum database records (999) reached");
    EXPECT_EQ(pdb.Count(), 999);
}

// A book far over the record limit (written by another program): every entry
// is listed, the limit is said once, and the file is left as it was.
TEST_F(PhoneBookWindowTest, ABookOverTheLimitListsEveryEntryAndSaysSoOnce) {
    const std::string file = ApplicationDir() + "Phone.Dat";
    {
        std::ofstream f(file);
        f << "[Index]\n";
        // 10000 records, far over the limit, each with its own number as Phone.
        for (int i = 0; i < 10000; ++i) f << "E" << i << "=#\n";
        f << "[Defaults]\n_Entries=10000\n";
        for (int i = 0; i < 10000; ++i) f << "[E" << i << "]\nPhone=" << i << "\nDevice=Virtual modem\nImage=2\n";
    }
    // A byte copy, to show that opening the window does not rewrite the file.
    const std::string before = ReadFile(file);
    std::vector<std::string> listed;
    script.Then("Sessions", [&](QDialog* d) {
        listed = Listed(d);
        // Column 1 shows the Phone field; the last item proves no entry was dropped.
        EXPECT_EQ(Sessions(d)->List->topLevelItem(9999)->text(1).toStdString(), "9999");
        d->reject();
    });
    form->Button("Phone")->click();
    ASSERT_EQ(listed.size(), 10000u);
    EXPECT_EQ(listed[1234], "E1234");
    ASSERT_EQ(messages.size(), 1u);
    // Exactly one message, however many entries are over the limit.
    EXPECT_EQ(messages.front().toStdString(),
              "The phone book holds 10000 entries, more than the 999 it can take: all are listed, "
              "but no new entry can be added until some are deleted");
    EXPECT_EQ(ReadFile(file), before);
}

// What a user does first: a TCP entry for this machine, dial, hang up, dial again.
TEST_F(PhoneBookWindowTest, DialAnEntryHangUpAndDialAgain) {
    LoopServer server;
    script.Then("Sessions", [&](QDialog* d) { Sessions(d)->NewButton->click(); });
    script.Then("SessionProperties", [&](QDialog* d) {
        auto* e = Editor(d);
        e->Name->setText("Local");
        e->Host->setText("127.0.0.1");
        // The port field takes the loop server's port text.
        e->Port->setText(QString::fromStdString(server.PortText()));
        e->Tcp->click();
        d->accept();
    });
    // Dial in the Sessions window connects to the entry just saved.
    script.Then("Sessions", [&](QDialog* d) { Sessions(d)->DialButton->click(); });
    form->Button("Phone")->click();
    ASSERT_TRUE(server.Accept());
    ASSERT_TRUE(WaitFor([&] { return form->Online(); }));
    EXPECT_TRUE(form->windowTitle().contains("Local"));
    // The Hangup button goes offline at once; the server sees the close afterwards.
    form->Button("Hangup")->click();
    EXPECT_FALSE(form->Online());
    ASSERT_TRUE(WaitFor([&] { return server.PeerClosed(); }));

    // The first peer is closed, so the next Accept waits for the new connect.
    server.ClosePeer();
    script.Then("Sessions", [&](QDialog* d) {
        // The entry chosen last is selected again; space dials it.
        EXPECT_EQ(Sessions(d)->List->currentItem()->text(0), "Local");
        Sessions(d)->List->setFocus();
        // Space on the focused list dials the current item.
        QTest::keyClick(Sessions(d)->List, Qt::Key_Space);
    });
    form->Button("Phone")->click();
    ASSERT_TRUE(server.Accept());
    EXPECT_TRUE(WaitFor([&] { return form->Online(); }));
    // Dialing from the window also stores a last-connect value.
    EXPECT_FALSE(Conn().PDB().Get("Local").Last.empty());
}

TEST_F(PhoneBookWindowTest, QuickConnectToASerialPortAndToAHost) {
    script.Then("QuickForm", [](QDialog* d) {
        auto* q = static_cast<TQuickForm*>(d);
        // Serial mode lists COM ports; row 0 is COM 1, backed by the pty.
        q->Serial->click();
        ASSERT_GE(q->ComList->count(), 1);
        q->ComList->setCurrentRow(0);
        d->accept();
    });
    script.Then("ComParams", [](QDialog* d) {
        auto* p = static_cast<TComParams*>(d);
        // Baud index 5 is 9600, as the open port reads it back.
        p->Baud->setCurrentIndex(5);
        p->InitString->setText("ATI");
        d->accept();
    });
    form->Button("Quick")->click();
    ASSERT_TRUE(form->Online());
    EXPECT_EQ(form->ConnectionMode(), cmQuick);
    EXPECT_EQ(form->Comport().Baud(), 9600u);
    EXPECT_EQ(form->PanelText(1), "Direct connected to Com 1");
    TProfile reg(kSettingsFile, kSettingsSection);
    // Quick settings are kept in the settings file: DInit holds the init string and DefCom the
    // port.
    EXPECT_EQ(reg.ReadString("DInit"), "ATI");
    EXPECT_EQ(reg.ReadString("DefCom"), "Com1");
    EXPECT_TRUE(pty.WaitRead("ATI\r")) << "the init string, a second after opening";
    form->Terminal().SendBytes("quick");
    EXPECT_TRUE(pty.WaitRead("quick"));

    // Now TCP/IP: the serial line goes first, after the layer question.
    LoopServer server;
    script.Then("QuickForm", [&](QDialog* d) {
        auto* q = static_cast<TQuickForm*>(d);
        // Tcp is already checked because DefaultQType is written before the click that opens this
        // dialog.
        EXPECT_TRUE(q->Tcp->isChecked());
        q->HostEdit->setText("127.0.0.1");
        q->PortEdit->setText(QString::fromStdString(server.PortText()));
        d->accept();
    });
    reg.WriteInteger("DefaultQType", kQuickTcp);   // the port is open: only TCP/IP shows the dialog
    form->Button("Quick")->click();
    ASSERT_TRUE(server.Accept());
    ASSERT_TRUE(WaitFor([&] { return form->Online() && form->Comport().DeviceLayer() == dlWinsock; }));
    EXPECT_EQ(form->ConnectionMode(), cmQuick);
    EXPECT_EQ(reg.ReadString("DefIP"), "127.0.0.1");
    // This is the only question asked across both quick connects.
    EXPECT_EQ(questions, std::vector<QString>{"You are about to switch device layers with an open connection. Continue?"});

    // An empty init string is kept as "`" and reads back empty.
    TQuickSettings back;
    // Reads the stored quick settings back; BaudIndex is still the serial choice from the first
    // connect.
    back.Read(reg);
    EXPECT_EQ(back.Line.BaudIndex, 5);
    back.Init.clear();
    back.Write(reg);
    EXPECT_EQ(reg.ReadString("DInit"), "`");
    back.Read(reg);
    EXPECT_EQ(back.Init, "");
}

TEST_F(PhoneBookWindowTest, ImportShowsWhatComesInAndMapsSerialDevices) {
    TPhoneEntry existing = NewPhoneEntry("Virtual modem");
    existing.Name = "Serial Board";
    // An existing entry whose name matches an imported one is listed but not imported.
    Conn().PDB().Add(existing);
    TImportForm dlg(Conn().PDB());
    // The SyncTERM list yields five rows; row 1 is the one already present.
    dlg.Load(TImportSource::Syncterm, {PELLIX_SOURCE_DIR "/tests/phonebook/data/syncterm.lst"});
    ASSERT_EQ(dlg.List->topLevelItemCount(), 5);
    EXPECT_EQ(dlg.List->topLevelItem(1)->text(2), "already in the phone book");
    // Apply returns the number of entries added: only one of the five is taken.
    EXPECT_EQ(dlg.Apply(), 1);
    const TPhoneEntry v = Conn().PDB().Get("Vertrauen");
    EXPECT_EQ(v.Wip, "vert.synchro.net");
    // The imported host entry connects as a TCP client.
    EXPECT_EQ(EntryConnectionMode(v), cmWinsockClient);

    dlg.Load(TImportSource::Minicom, {PELLIX_SOURCE_DIR "/tests/phonebook/data/minicom/minirc.usb"});
    EXPECT_EQ(dlg.Apply(), 1);
    const TPhoneEntry usb = Conn().PDB().Get("usb");
    // The minicom device gets a free COM number, whose path is written to the Ports section of the
    // settings file.
    const int com = std::stoi(usb.Port);
    EXPECT_EQ(usb.Device, "Direct to COM" + usb.Port);
    EXPECT_EQ(GetPrivateProfileString("Ports", "Com" + usb.Port, "", kSettingsFile), "/dev/ttyUSB1");
    EXPECT_NE(com, 1) << "COM1 is already mapped to the test's pty";

    dlg.Load(TImportSource::Minicom, {PELLIX_SOURCE_DIR "/tests/phonebook/data/minicom/minirc.usb"});
    // A second import of the same file finds the entry present and adds nothing.
    EXPECT_EQ(dlg.Apply(), 0) << "imported twice";
}

// One session whose name the phone book cannot hold used to stop the import
// at that session, after the dialog had promised all of them.
TEST_F(PhoneBookWindowTest, ImportSkipsNamesThePhoneBookCannotHoldAndTakesTheRest) {
    TempDir putty;
    // The file names are percent-encoded, as the listed names a=b and Nul\x00 show.
    for (const char* f : {"a%3Db", "Good", "%5Bx%5D", "Nul%00", "Zed"})
        WriteFile(putty.file(f), "HostName=host.example.org\nProtocol=telnet\n");
    TImportForm dlg(Conn().PDB());
    dlg.Load(TImportSource::Putty, {putty.path()});
    // All five are listed, and each refused one carries its reason in column 2.
    ASSERT_EQ(dlg.List->topLevelItemCount(), 5);
    EXPECT_EQ(dlg.findChild<QLabel*>("Summary")->text().toStdString(), "2 of 5 sessions will be imported");
    // A NUL byte in a name is shown escaped as \x00.
    EXPECT_EQ(dlg.List->topLevelItem(2)->text(0).toStdString(), "Nul\\x00");
    EXPECT_EQ(dlg.List->topLevelItem(4)->text(0).toStdString(), "a=b");
    EXPECT_EQ(dlg.List->topLevelItem(4)->text(2).toStdString(), "the name holds \"=\"");
    // Only Good and Zed are added, and Names returns them in this order.
    EXPECT_EQ(dlg.Apply(), 2);
    EXPECT_EQ(Conn().PDB().Names(), (std::vector<std::string>{"Good", "Zed"}));
}

// A nearly full phone book: the dialog promises only what still fits.
TEST_F(PhoneBookWindowTest, ImportPromisesOnlyWhatTheRecordLimitLeavesRoomFor) {
    {
        std::ofstream f(ApplicationDir() + "Phone.Dat");
        f << "[Index]\n";
        // 998 index lines and no record sections: room for exactly one more record.
        for (int i = 0; i < 998; ++i) f << "E" << i << "=#\n";
        f << "[Defaults]\n_Entries=998\n";
    }
    TempDir putty;
    for (const char* f : {"One", "Two", "Three"}) WriteFile(putty.file(f), "HostName=h\nProtocol=telnet\n");
    TImportForm dlg(Conn().PDB());
    dlg.Load(TImportSource::Putty, {putty.path()});
    // The summary counts only what fits under the 999 limit.
    EXPECT_EQ(dlg.findChild<QLabel*>("Summary")->text().toStdString(), "1 of 3 sessions will be imported");
    EXPECT_EQ(dlg.Apply(), 1);
    EXPECT_EQ(Conn().PDB().Count(), 999);
}

}  // namespace
}  // namespace pellix::test
