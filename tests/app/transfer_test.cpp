// File transfers in the window against real peers (lrzsz, gkermit, a plain
// shell) through the window's own port: the Transfer menu's receive and send
// for each protocol family, auto-Zmodem started by the host, existing files,
// cancel, the transfer window's figures, pure binary send and dropped files.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QTimer>
#include <QDropEvent>
#include <QLabel>
#include <QMimeData>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QToolButton>
#include <QUrl>
#include <memory>

#include "app/batch_send_dialog.h"
#include "app/main_form.h"
#include "app/protocol_choice_dialog.h"
#include "app/protocol_options_dialog.h"
#include "app/script_control.h"
#include "app/terminal_widget.h"
#include "app/transfer_control.h"
#include "app/transfer_window.h"
#include "phonebook/phone_book.h"
#include "platform/confined_file.h"
#include "platform/paths.h"
#include "platform/profile.h"
#include "qt_env.h"
#include "support/shell.h"
#include "support/temp_dir.h"
#include "test_host.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QListWidget>

namespace pellix {
namespace {

using test::ReadFile;
using test::TempDir;
using test::TestHost;
using test::WaitFor;
using test::WriteFile;

// This is the wait limit for a whole transfer, in milliseconds.
constexpr int kTransferMs = 60000;

bool Exists(const std::string& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0;
}

// Every test gets a new main form with the settings file removed, so it starts from defaults.
// Downloads go to down and uploads come from up. Each dialog is replaced by a callback that
// answers at once and records what it was asked.
class TransferTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::remove((ProfileDir() + kSettingsFile).c_str());
        form = std::make_unique<TMainform>();
        form->ShowMessage = [this](const QString& m) { messages.push_back(m); };
        form->Confirm = [](const QString&) { return true; };
        form->Settings().Download = down.path();
        form->Settings().Upload = up.path();
        TTransferControl& t = Xfer();
        // The protocol the window would preset is recorded in presets and replaced by the
        // fixture's protocol.
        t.ChooseProtocol = [this](int& type) {
            presets.push_back(type);
            type = protocol;
            return true;
        };
        t.AskFileName = [this](QString& name) {
            name = receiveName;
            return true;
        };
        t.Notify = [this](const QString&, const QString& text) { notices.push_back(text); };
        // Every finished transfer appends its error code, where 0 is success. The tests count
        // these entries to wait.
        QObject::connect(&t, &TTransferControl::TransferFinished, [this](int error) { finished.push_back(error); });
        form->show();
    }
    // The form is closed before it is destroyed.
    void TearDown() override {
        form->close();
        form.reset();
    }
    TTransferControl& Xfer() { return form->Transfers(); }

    // Telnet negotiation is turned off because the host sends raw bytes. The connection has to be
    // online before any test step.
    void Connect(TestHost& host) {
        // The host speaks a plain byte stream, as a serial line or raw socket does.
        form->Comport().SetWsTelnet(false);
        form->Start({host.Url()});
        ASSERT_TRUE(WaitFor([&] { return form->Online(); }));
    }
    // Waits until at least count transfers have finished.
    bool WaitFinished(size_t count = 1, int ms = kTransferMs) {
        return WaitFor([&] { return finished.size() >= count; }, ms);
    }

    // host is the host script's working directory, kept apart from the window's download and
    // upload directories.
    TempDir down, up, host;
    std::unique_ptr<TMainform> form;
    std::vector<QString> messages, notices;
    std::vector<int> presets;
    std::vector<int> finished;
    int protocol = ptZmodem;
    QString receiveName;
};

TEST_F(TransferTest, ZmodemBatchReceivedFromTheMenuWithMonotoneFigures) {
    // The big file is 3 MiB of random bytes from seed 1, and the small one 5000 bytes from seed 2.
    const std::string big = test::Random(3 << 20, 1), small = test::Random(5000, 2);
    WriteFile(host.file("big.bin"), big);
    WriteFile(host.file("with space.txt"), small);
    WriteFile(host.file("empty"), "");
    // A line of about 1 MB/s, so the window can be watched.
    TestHost h(host.path(), std::string("sleep 0.3; sz -q big.bin 'with space.txt' empty | ") + SLOW_PIPE + " 1000000");
    // With auto-Zmodem off, the host's start string does not begin a transfer. The menu's Receive
    // does it instead.
    Xfer().SetAutoZmodem(false);
    Connect(h);
    EXPECT_EQ(Xfer().AutoZmodemTrigger(), 0);

    // While the protocol runs, the terminal is inactive and the Transfer button is disabled.
    Xfer().ReceiveFile();
    ASSERT_TRUE(Xfer().Transferring());
    EXPECT_FALSE(form->Terminal().Active()) << "the terminal must leave the bytes to the protocol";
    EXPECT_FALSE(form->Button("Transfer")->isEnabled());

    // Sample the window as a user would see it while the big file moves.
    TFiTrans& w = Xfer().Window();
    // Pairs of transferred bytes and progress, one pair per poll while big.bin is shown.
    std::vector<std::pair<int64_t, int>> seen;   // transferred, progress
    std::vector<double> rates;
    bool shot = false;
    WaitFor([&] {
        if (w.Text("File") == "big.bin" && w.isVisible()) {
            const int64_t done = w.Text("Transferred").toLongLong();
            seen.emplace_back(done, w.Progress());
            bool ok = false;
            const double cps = w.Text("CPS").trimmed().toDouble(&ok);
            if (ok && cps > 0) rates.push_back(cps);
            // One screenshot is saved once more than 1 MiB has moved, with events processed first
            // so the window is painted.
            if (!shot && done > (1 << 20)) {
                QApplication::processEvents();
                shot = w.grab().save(PELLIX_BINARY_DIR "/transfer_window.png");
            }
        }
        return !finished.empty();
    }, kTransferMs);
    ASSERT_EQ(finished.size(), 1u);
    EXPECT_EQ(finished[0], 0);
    EXPECT_TRUE(shot) << "no screenshot of the window during the transfer";
    EXPECT_EQ(w.windowTitle(), "Zmodem protocol transfer");

    // Every sample must be at least the one before it, in both bytes and progress.
    ASSERT_GT(seen.size(), 3u);
    for (size_t i = 1; i < seen.size(); ++i) {
        EXPECT_GE(seen[i].first, seen[i - 1].first) << "transferred went back at sample " << i;
        EXPECT_GE(seen[i].second, seen[i - 1].second) << "progress went back at sample " << i;
    }
    EXPECT_LE(seen.back().first, static_cast<int64_t>(big.size()));
    ASSERT_FALSE(rates.empty());
    // About what the line moves.

    EXPECT_GT(rates.back(), 300000.0);
    EXPECT_LT(rates.back(), 3000000.0);

    EXPECT_TRUE(ReadFile(down.file("big.bin")) == big);
    EXPECT_EQ(ReadFile(down.file("with space.txt")), small);
    EXPECT_TRUE(Exists(down.file("empty")));
    EXPECT_TRUE(form->Terminal().Active());
    EXPECT_TRUE(form->Button("Transfer")->isEnabled());
    // Once the transfer has ended, the progress bar reads 0 and the terminal and button are back.
    EXPECT_EQ(w.Progress(), 0);
    EXPECT_TRUE(WaitFor([&] { return form->PanelText(1) == "Protocol complete"; }, 3000));
    EXPECT_TRUE(WaitFor([&] { return !w.isVisible(); }, 3000)) << "the window hides a second after";
    EXPECT_EQ(Xfer().AutoZmodemTrigger(), 0) << "auto-Zmodem off stays off after a transfer";
}

// The host starts Zmodem twice by itself. The existing a.txt is kept, and the new one is written
// as a(1).txt even though sz asks to overwrite with -y.
TEST_F(TransferTest, HostStartsZmodemTwiceAndNeverReplacesAFile) {
    WriteFile(host.file("a.txt"), "new a\n");
    WriteFile(host.file("b.bin"), test::Random(200000, 3));
    WriteFile(down.file("a.txt"), "the user's own a\n");
    // As from a shell on the host: sz run twice, even asking to overwrite.
    TestHost h(host.path(), "printf 'host$ sz -y a.txt\\r\\n'; sz -q -y a.txt; sleep 0.5; "
                            "printf 'host$ sz b.bin\\r\\n'; sz -q b.bin; sleep 30");
    Connect(h);
    // The window's auto-Zmodem is armed by default, so each sz starts a receive without the menu.
    ASSERT_TRUE(WaitFinished(2));
    EXPECT_EQ(finished, (std::vector<int>{0, 0}));
    EXPECT_EQ(ReadFile(down.file("a.txt")), "the user's own a\n");
    EXPECT_EQ(ReadFile(down.file("a(1).txt")), "new a\n");
    EXPECT_TRUE(ReadFile(down.file("b.bin")) == ReadFile(host.file("b.bin")));
    EXPECT_NE(Xfer().AutoZmodemTrigger(), 0) << "re-armed after the transfer";
    EXPECT_TRUE(form->Terminal().Active());
    const TBuffer& buf = form->Terminal().Buffer();
    int shown = 0;
    // Both echoed command lines must be in the buffer, which shows the terminal got the bytes
    // between the transfers.
    for (int r = 0; r < buf.Rows(); ++r)
        if (buf.RowText(r).find("host$ sz") != std::string::npos) ++shown;
    EXPECT_EQ(shown, 2) << "the terminal shows the host's lines between the transfers";
}

// A B+ download the host starts runs in the window, shown as its own transfer.
TEST_F(TransferTest, BPlusDownloadTheHostStartsRunsInTheWindow) {
    // The host side runs the BPLUS_HOST helper, which starts the download. Busy has to turn true
    // before the transfer finishes.
    const std::string data = test::Random(100000, 7);
    WriteFile(host.file("b.bin"), data);
    TestHost h(host.path(), std::string(BPLUS_HOST) + " --text 'host> ' down:b.bin:b.bin; sleep 30");
    Connect(h);
    ASSERT_TRUE(WaitFor([&] { return Xfer().Busy(); }, kTransferMs)) << "the window shows the host's transfer";
    ASSERT_TRUE(WaitFinished(1));
    EXPECT_EQ(finished, (std::vector<int>{0}));
    EXPECT_TRUE(ReadFile(down.file("b.bin")) == data);
    EXPECT_TRUE(WaitFor([&] { return form->Terminal().Active(); }));
}

// A file the host asks for goes only as the user answers: the one the user
// picks, none when refused, and none (nobody asked) with no window showing.
TEST_F(TransferTest, AFileTheHostAsksForIsTheUsersToGive) {
    // The host asks for secret.txt three times. AskHostUpload records each name, gives mine.txt,
    // and agrees only the first time.
    WriteFile(up.file("mine.txt"), "picked by the user\n");
    WriteFile(down.file("secret.txt"), "not for the host\n");
    WriteFile(up.file("secret.txt"), "not for the host either\n");
    std::vector<QString> asked;
    Xfer().AskHostUpload = [&](const QString& name, QString& file) {
        asked.push_back(name);
        file = QString::fromStdString(up.file("mine.txt"));
        return asked.size() == 1;
    };
    // Once the second transfer has finished, the form is hidden, so the third request gets no
    // question.
    QObject::connect(&Xfer(), &TTransferControl::TransferFinished, [&] {
        if (finished.size() == 2) form->hide();
    });
    TestHost h(host.path(), std::string(BPLUS_HOST) + " --timeout 300 up:secret.txt:got1 up:secret.txt:got2 up:secret.txt:got3; sleep 30");
    Connect(h);
    ASSERT_TRUE(WaitFinished(3));
    EXPECT_EQ(finished[0], 0);
    EXPECT_NE(finished[1], 0);
    EXPECT_NE(finished[2], 0);
    // Only two questions were asked, and only the first request got a file.
    EXPECT_EQ(asked, (std::vector<QString>{"secret.txt", "secret.txt"}));
    EXPECT_EQ(ReadFile(host.file("got1")), "picked by the user\n");
    EXPECT_FALSE(Exists(host.file("got2")));
    EXPECT_FALSE(Exists(host.file("got3")));
}

// Fileman "4" maps to zfoWriteClobber and is stored in the profile as 4, so the host's copy
// replaces the local file.
TEST_F(TransferTest, HostStartedDownloadFollowsTheEntrysOwnFileOption) {
    WriteFile(host.file("a.txt"), "new a\n");
    WriteFile(down.file("a.txt"), "old\n");
    TPhoneEntry& e = Xfer().CurrentEntry();
    e.Name = "BBS";
    e.Fileman = "4";   // overwrite
    e.FileOver = "1";
    Xfer().ApplyEntryOptions();
    EXPECT_EQ(Xfer().Protocol().ZmodemFileOption(), zfoWriteClobber);
    EXPECT_EQ(form->Profile().ReadInteger("ZmodemFileOption"), 4);
    TestHost h(host.path(), "sz -q a.txt; sleep 30");
    Connect(h);
    ASSERT_TRUE(WaitFinished());
    EXPECT_EQ(ReadFile(down.file("a.txt")), "new a\n");
    EXPECT_FALSE(Exists(down.file("a(1).txt")));
}

// A new entry as the phone book makes it never lets the host replace a file.
TEST_F(TransferTest, ANewEntryKeepsAFileTheHostSendsAgain) {
    WriteFile(host.file("a.txt"), "new a\n");
    WriteFile(down.file("a.txt"), "old\n");
    TPhoneEntry& e = Xfer().CurrentEntry();
    e = NewPhoneEntry("");
    e.Name = "BBS";
    Xfer().ApplyEntryOptions();
    TestHost h(host.path(), "sz -q -y a.txt; sleep 30");
    Connect(h);
    ASSERT_TRUE(WaitFinished());
    EXPECT_EQ(ReadFile(down.file("a.txt")), "old\n");
    EXPECT_EQ(ReadFile(down.file("a(1).txt")), "new a\n");
}

TEST_F(TransferTest, AScriptsDownloadShowsInTheWindowAndAutoZmodemStaysOut) {
    WriteFile(host.file("s.bin"), test::Random(300000, 21));
    // The script sets the download directory and starts a Zmodem download.
    WriteFile(up.file("get.scr"), "SET DIRECTORY " + down.path() + "\nDOWNLOAD ZMODEM\n");
    TestHost h(host.path(), "sleep 0.5; sz -q s.bin; sleep 30");
    Connect(h);
    // Auto-Zmodem is armed here, yet the script's own receive has to take the host's start.
    ASSERT_NE(Xfer().AutoZmodemTrigger(), 0);
    TScriptControl& scr = form->Scripts();
    // Pick succeeds when PrepareToRun returns an empty message, and then RunScript starts the
    // script.
    scr.Pick = [&] { return scr.PrepareToRun(QString::fromStdString(up.file("get.scr"))).isEmpty(); };
    scr.RunScript();
    ASSERT_TRUE(scr.ScriptRunning());
    ASSERT_TRUE(WaitFor([&] { return Xfer().Window().isVisible(); }, 20000));
    EXPECT_EQ(Xfer().Window().windowTitle(), "Zmodem protocol transfer");
    ASSERT_TRUE(WaitFor([&] { return !scr.ScriptRunning(); }, kTransferMs));
    EXPECT_TRUE(ReadFile(down.file("s.bin")) == ReadFile(host.file("s.bin")));
    // Because the script ran the receive itself, TransferFinished never fired.
    EXPECT_TRUE(finished.empty()) << "the host's start string must not start a second receive";
    EXPECT_TRUE(WaitFor([&] { return !Xfer().Window().isVisible(); }, 3000)) << "the window goes after the script's transfer";
}

TEST_F(TransferTest, ZmodemBatchSentToRz) {
    // The files are 1000, 71000 and 141000 random bytes, from seeds 10, 11 and 12.
    std::vector<std::string> names = {"one.bin", "two.txt", "three.dat"};
    QStringList files;
    for (size_t i = 0; i < names.size(); ++i) {
        WriteFile(up.file(names[i]), test::Random(1000 + 70000 * i, 10 + i));
        files << QString::fromStdString(up.file(names[i]));
    }
    std::vector<std::string> handed;
    // The batch dialog is expected to open in the upload directory.
    Xfer().AskBatch = [&](QStringList& out, QString& dir) {
        EXPECT_EQ(dir.toStdString(), up.path());
        out = files;
        return true;
    };
    // exec makes rz the host process itself.
    TestHost h(host.path(), "exec rz -q");
    Xfer().SetAutoZmodem(false);
    Connect(h);
    Xfer().SendFile();
    ASSERT_TRUE(WaitFinished());
    EXPECT_EQ(finished[0], 0);
    for (auto& n : names) EXPECT_TRUE(ReadFile(host.file(n)) == ReadFile(up.file(n))) << n;
}

// Each family both ways against the host's own program.
struct Family {
    const char* Name;
    int Type;
    const char* HostSends;     // sends "in.dat" (the window receives)
    const char* HostReceives;  // receives into "out.dat" (or by its own name)
    bool Named;                // the host keeps the name the window sent
};

class FamilyTest : public TransferTest, public ::testing::WithParamInterface<Family> {};

TEST_P(FamilyTest, ReceivesAndSends) {
    const Family f = GetParam();
    // The ChooseProtocol stub hands this protocol to both transfers.
    protocol = f.Type;
    // Whole 1K blocks: the Xmodem family pads the last one.
    const std::string data = f.Type == ptAscii ? std::string("line one\r\nline two\r\n") + std::string(3000, 'x') + "\r\n"
                                               : test::Random(64 * 1024, 7);
    WriteFile(host.file("in.dat"), data);
    WriteFile(up.file("out.dat"), data);
    Xfer().SetAutoZmodem(false);
    Xfer().Protocol().SetAsciiEOFTimeout(54);
    {
        // The host waits 0.3 s before sending, and then sleeps so the connection stays open.
        TestHost h(host.path(), std::string("sleep 0.3; ") + f.HostSends + "; sleep 30");
        receiveName = "in.dat";
        Connect(h);
        Xfer().ReceiveFile();
        // Text has no handshake: the host starts once the window listens.
        if (f.Type == ptAscii) form->Comport().PutChar('g');
        ASSERT_TRUE(WaitFinished(1)) << f.Name;
        EXPECT_EQ(finished.back(), 0) << f.Name;
        EXPECT_TRUE(ReadFile(down.file("in.dat")) == data) << f.Name << " received " << ReadFile(down.file("in.dat")).size();
        // Hanging up ends the first host's connection before the second host is started.
        form->Hangup();
    }
    {
        TestHost h(host.path(), std::string(f.HostReceives));
        const QString out = QString::fromStdString(up.file("out.dat"));
        // Single-file protocols ask through AskSendFile and batch protocols through AskBatch, so
        // both give the same file.
        Xfer().AskSendFile = [&](QString& file) {
            file = out;
            return true;
        };
        Xfer().AskBatch = [&](QStringList& files, QString&) {
            files = {out};
            return true;
        };
        Connect(h);
        Xfer().SendFile();
        ASSERT_TRUE(WaitFinished(2)) << f.Name;
        EXPECT_EQ(finished.back(), 0) << f.Name;
        // Waiting for the host to end means its program has finished writing out.dat before it is
        // read.
        ASSERT_TRUE(WaitFor([&] { return h.Ended(); }, 20000)) << f.Name;
        EXPECT_TRUE(ReadFile(host.file("out.dat")) == data) << f.Name << " host got " << ReadFile(host.file("out.dat")).size();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Peers, FamilyTest,
    ::testing::Values(Family{"Xmodem1K", ptXmodem1K, "sx -k -q in.dat", "rx -q -c out.dat", false},
                      Family{"Ymodem", ptYmodem, "sb -q in.dat", "rb -q", true},
                      Family{"Kermit", ptKermit, "gkermit -q -P -i -s in.dat 2>/dev/null", "gkermit -q -P -i -w -r 2>/dev/null", true},
                      Family{"Ascii", ptAscii, "head -c 1 >/dev/null; cat in.dat", "head -c 3022 > out.dat", false}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST_F(TransferTest, EscCancelsAReceiveAndTheWindowButtonASend) {
    // The file is 40 MiB, far more than can move before the cancel.
    WriteFile(host.file("huge.bin"), test::Random(40 << 20, 5));
    {
        TestHost h(host.path(), "sleep 0.3; sz -q huge.bin; sleep 30");
        Xfer().SetAutoZmodem(false);
        Connect(h);
        Xfer().ReceiveFile();
        // Waiting for more than 100000 bytes makes the cancel land in the middle of the data.
        ASSERT_TRUE(WaitFor([&] { return Xfer().Window().Text("Transferred").toLongLong() > 100000; }, 20000));
        QTest::keyClick(&form->Terminal(), Qt::Key_Escape);
        ASSERT_TRUE(WaitFinished(1, 15000)) << "a cancel must end the transfer within seconds";
        EXPECT_NE(finished[0], 0);
        EXPECT_EQ(form->PanelText(1), "Upload Canceled");
        EXPECT_TRUE(form->Terminal().Active());
        EXPECT_TRUE(WaitFor([&] { return form->PanelText(1).startsWith("Transfer failed: "); }, 3000))
            << "a cancelled transfer is not reported complete";
        form->Hangup();
    }
    {
        WriteFile(up.file("huge.bin"), test::Random(40 << 20, 6));
        // rz writes into the in directory, so its partial file is separate from the sender's copy
        // in host.
        TestHost h(host.path(), "mkdir in && cd in && rz -q; sleep 30");
        Xfer().AskBatch = [&](QStringList& out, QString&) {
            out << QString::fromStdString(up.file("huge.bin"));
            return true;
        };
        Connect(h);
        Xfer().SendFile();
        ASSERT_TRUE(WaitFor([&] { return Xfer().Window().Text("Transferred").toLongLong() > 100000; }, 20000));
        Xfer().Window().CancelButton().click();
        ASSERT_TRUE(WaitFinished(2, 15000));
        EXPECT_NE(finished[1], 0);
        // The host keeps only part of the file.
        EXPECT_LT(ReadFile(host.file("in/huge.bin")).size(), size_t(40 << 20));
    }
}

TEST_F(TransferTest, PureBinarySendOfOneMebibyteArrivesWhole) {
    const std::string data = test::Random(1 << 20, 9);
    WriteFile(up.file("raw.bin"), data);
    WriteFile(up.file("zero.bin"), "");
    // head exits after exactly 1 MiB, so got.bin holds at most the bytes sent.
    TestHost h(host.path(), "head -c 1048576 > got.bin; sleep 30");
    Connect(h);
    Xfer().AskPureFile = [&](QString& file) {
        // The pure binary file dialog is expected to open in the upload directory.
        EXPECT_EQ(file.toStdString(), up.path());
        file = QString::fromStdString(up.file("raw.bin"));
        return true;
    };
    Xfer().SendPureBinary();
    ASSERT_TRUE(Xfer().PureSending());
    EXPECT_FALSE(form->Terminal().Active());
    ASSERT_TRUE(WaitFor([&] { return !Xfer().PureSending(); }, kTransferMs));
    EXPECT_TRUE(form->Terminal().Active());
    // The host may still be writing when the window's send ends, so the size is awaited before the
    // bytes are compared.
    ASSERT_TRUE(WaitFor([&] { return ReadFile(host.file("got.bin")).size() == data.size(); }, 10000));
    EXPECT_TRUE(ReadFile(host.file("got.bin")) == data);

    // An empty file ends at the first room in the buffer; a missing one does nothing.
    Xfer().StartPureSend(QString::fromStdString(up.file("zero.bin")));
    ASSERT_TRUE(WaitFor([&] { return !Xfer().PureSending(); }, 5000));
    Xfer().StartPureSend(QString::fromStdString(up.file("missing.bin")));
    EXPECT_FALSE(Xfer().PureSending());
}

// Two files dropped on the form go with the Zmodem protocol set here.
TEST_F(TransferTest, FilesDroppedOnTheWindowGoWithTheCurrentProtocol) {
    WriteFile(up.file("d1.bin"), test::Random(3000, 11));
    WriteFile(up.file("d2.bin"), test::Random(9000, 12));
    TestHost h(host.path(), "rz -q; sleep 30");
    Xfer().SetAutoZmodem(false);
    Connect(h);
    Xfer().Protocol().SetProtocolType(ptZmodem);
    // The user is elsewhere: the end is announced on the desktop.
    QWidget elsewhere;
    elsewhere.show();
    QApplication::setActiveWindow(&elsewhere);
    ASSERT_FALSE(form->isActiveWindow());
    QMimeData mime;
    mime.setUrls({QUrl::fromLocalFile(QString::fromStdString(up.file("d1.bin"))),
                  QUrl::fromLocalFile(QString::fromStdString(up.file("d2.bin")))});
    const QPoint at = form->rect().center();
    // The drag has to be accepted on entry, or the drop would not follow.
    QDragEnterEvent enter(at, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(form.get(), &enter);
    EXPECT_TRUE(enter.isAccepted());
    QDropEvent drop(at, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(form.get(), &drop);
    ASSERT_TRUE(WaitFinished());
    EXPECT_EQ(finished[0], 0);
    EXPECT_TRUE(ReadFile(host.file("d1.bin")) == ReadFile(up.file("d1.bin")));
    EXPECT_TRUE(ReadFile(host.file("d2.bin")) == ReadFile(up.file("d2.bin")));
    // The form is inactive, so exactly one desktop notice reports the end.
    EXPECT_EQ(notices, (std::vector<QString>{"File transfer complete"}));
}

TEST_F(TransferTest, MenuRulesProtocolChoiceAndDirectories) {
    // From the entry's protocol.
    TProtocolChoiceDialog fromEntry(form.get(), ptKermit);
    // The list offers 10 protocols, and entry 9 is B+.
    EXPECT_EQ(fromEntry.Chosen(), ptKermit);
    EXPECT_EQ(fromEntry.List().count(), 10);
    EXPECT_EQ(fromEntry.List().item(9)->text(), "Compuserve B+");
    TProtocolChoiceDialog none(form.get(), 0);
    EXPECT_EQ(none.Chosen(), 0);
    // Receive and send are not offered while the port is closed; Options wants a named entry.
    Xfer().ReceiveFile();
    EXPECT_TRUE(presets.empty());
    // Finds a menu action by its text, or returns nullptr.
    auto item = [&](const QString& text) {
        for (QAction* a : Xfer().Menu()->actions())
            if (a->text() == text) return a;
        return static_cast<QAction*>(nullptr);
    };
    // aboutToShow is emitted by hand so the menu refreshes which actions are enabled.
    emit Xfer().Menu()->aboutToShow();
    EXPECT_FALSE(item("Recieve")->isEnabled());
    EXPECT_FALSE(item("Send")->isEnabled());
    EXPECT_FALSE(item("Send pure binary")->isEnabled());
    EXPECT_FALSE(item("Options")->isEnabled());
    Xfer().CurrentEntry().Name = "Somewhere";
    emit Xfer().Menu()->aboutToShow();
    EXPECT_TRUE(item("Options")->isEnabled());
    EXPECT_TRUE(item("Download Path")->isEnabled());

    // The directories: chosen in a dialog preset with the current one, shown in the file manager.
    QString opened;
    Xfer().OpenFolder = [&](const QString& d) { opened = d; };
    item("View download dir")->trigger();
    EXPECT_EQ(opened.toStdString(), down.path());
    // The directory dialog is preset with the current upload directory and answers with host's
    // path.
    Xfer().AskDirectory = [&](QString& d) {
        EXPECT_EQ(d.toStdString(), up.path());
        d = QString::fromStdString(host.path());
        return true;
    };
    item("Upload Path")->trigger();
    EXPECT_EQ(form->Settings().Upload, host.path());
    item("View upload dir")->trigger();
    EXPECT_EQ(opened.toStdString(), host.path());
}

TEST_F(TransferTest, BatchWindowKeepsOneFullPathPerFileAndScansTrees) {
    ::mkdir(up.file("sub").c_str(), 0700);
    ::mkdir(up.file("sub/Deeper").c_str(), 0700);
    for (const char* f : {"c.txt", "sub/a.bin", "sub/Deeper/B.dat"}) WriteFile(up.file(f), "x");
    TBatchUploadForm batch(form.get(), QString::fromStdString(up.path()));
    EXPECT_EQ(batch.windowTitle(), "Send Files");
    EXPECT_FALSE(batch.OkButton().isEnabled());
    // A path through sub/.. names the same file, so only one entry is kept.
    batch.AddFile(QString::fromStdString(up.file("c.txt")));
    batch.AddFile(QString::fromStdString(up.file("sub/../c.txt")));
    EXPECT_EQ(batch.Outgoing(), QStringList{QString::fromStdString(up.file("c.txt"))});
    EXPECT_TRUE(batch.OkButton().isEnabled());
    // A directory scan adds every file below it, deeper levels included.
    EXPECT_TRUE(batch.ScanDirectory(QString::fromStdString(up.file("sub"))));
    QStringList got = batch.Outgoing();
    got.sort();
    QStringList want = {QString::fromStdString(up.file("c.txt")), QString::fromStdString(up.file("sub/Deeper/B.dat")),
                        QString::fromStdString(up.file("sub/a.bin"))};
    want.sort();
    EXPECT_EQ(got, want) << "names keep their case";
    batch.Clear();
    EXPECT_FALSE(batch.OkButton().isEnabled());

    // A long scan stops at "Cancel scan".
    ::mkdir(up.file("many").c_str(), 0700);
    for (int i = 0; i < 500; ++i) WriteFile(up.file("many/f" + std::to_string(i)), "");
    // The zero-delay timer fires from the event loop during the scan, so a cancelled scan returns
    // false and leaves fewer than 500 files.
    QTimer::singleShot(0, &batch, [&] { batch.CancelScan(); });
    EXPECT_FALSE(batch.ScanDirectory(QString::fromStdString(up.file("many"))));
    EXPECT_LT(batch.Outgoing().size(), 500);
    EXPECT_FALSE(batch.Scanning());
}

TEST_F(TransferTest, OptionsDialogWritesTheEntryAndTheSettingsKeys) {
    TPhoneEntry& e = Xfer().CurrentEntry();
    e.Name = "Host";
    bool autoZ = true;
    TProtocolOptionsDialog dlg(form.get(), Xfer().Protocol(), autoZ, true);
    EXPECT_EQ(dlg.windowTitle(), "File transfer protocol options");
    dlg.Check("Crash")->setChecked(true);
    dlg.Check("AutoZmodem")->setChecked(false);
    // Fileman index 7 becomes zfoWriteProtect, and NameC index 2 becomes wfWriteRename, once
    // applied.
    dlg.List("Fileman")->setCurrentIndex(7);
    dlg.List("NameC")->setCurrentIndex(2);
    dlg.Edit("KBlock")->setText("1000");
    dlg.Edit("EofTo")->setText("123456789");   // wider than the field: cut
    // Store copies the widgets into the entry and into autoZ.
    dlg.Store(e, autoZ);
    EXPECT_FALSE(autoZ);
    EXPECT_EQ(e.Crash, "1");
    EXPECT_EQ(e.Fileman, "7");
    EXPECT_EQ(e.NameC, "2");
    EXPECT_EQ(e.KBlock, "1000");
    EXPECT_LT(e.EofTo.size(), 9u);
    // ApplyEntryOptions passes the entry to the protocol and writes the profile keys.
    Xfer().ApplyEntryOptions();
    EXPECT_TRUE(Xfer().Protocol().ZmodemRecover());
    EXPECT_EQ(Xfer().Protocol().ZmodemFileOption(), zfoWriteProtect);
    EXPECT_EQ(Xfer().Protocol().WriteFailAction(), wfWriteRename);
    EXPECT_EQ(Xfer().Protocol().KermitMaxLen(), 1000);
    EXPECT_TRUE(form->Profile().ReadBoolean("ZmodemRecover"));
    EXPECT_EQ(form->Profile().ReadInteger("KermitMaxLen"), 1000);
    {
        // The keys set the properties at the next start.
        TMainform again;
        // A second form reads the keys back from the profile when it starts.
        EXPECT_TRUE(again.Transfers().Protocol().ZmodemRecover());
        EXPECT_EQ(again.Transfers().Protocol().ZmodemFileOption(), zfoWriteProtect);
        EXPECT_EQ(again.Transfers().Protocol().KermitMaxLen(), 1000);
    }
    // Texts that are not numbers take the defaults.
    e.KBlock = "x";
    // The non-number "x" and the empty text fall back to a Kermit length of 64 and a timeout of 5
    // seconds.
    e.KTimeout = "";
    Xfer().ApplyEntryOptions();
    EXPECT_EQ(Xfer().Protocol().KermitMaxLen(), 64);
    EXPECT_EQ(Xfer().Protocol().KermitTimeoutSecs(), 5);
}

TEST(TransferHelpers, FreeNamesAndStatusTexts) {
    TempDir d;
    WriteFile(d.file("r.txt"), "");
    WriteFile(d.file("r(1).txt"), "");
    WriteFile(d.file("noext"), "");
    // r.txt and r(1).txt both exist, so the next free name is r(2).txt. A name without an
    // extension gets (1) appended, and a free name comes back unchanged.
    EXPECT_EQ(FreeFileName(d.file("r.txt")), d.file("r(2).txt"));
    EXPECT_EQ(FreeFileName(d.file("noext")), d.file("noext(1)"));
    EXPECT_EQ(FreeFileName(d.file("fresh")), d.file("fresh"));
    EXPECT_EQ(TransferStatusText(0), "Transfering OK");
    EXPECT_EQ(TransferStatusText(6), "Incoming file skipped");
    EXPECT_EQ(TransferStatusText(24), "Waiting for B+ ack");
    EXPECT_TRUE(TransferStatusText(18).isEmpty());
    // The first argument divided by the second gives the seconds: 1000 / 100 = 10 is "0:10", and
    // 72000 / 10 = 7200 is "2:00:00". A second argument of 0 gives empty text.
    EXPECT_EQ(TimeLeftText(1000, 100), "0:10");
    EXPECT_EQ(TimeLeftText(7200 * 10, 10), "2:00:00");
    EXPECT_TRUE(TimeLeftText(100, 0).isEmpty());
}

}  // namespace
}  // namespace pellix
