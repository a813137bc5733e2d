// Scripts in the window: the recorder's lines compiled back through the
// engine, a recording through the window saved privately, the picker's
// messages, a script run from the menu and as an entry's start-up script,
// and the editor's check.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QAction>
#include <QApplication>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QTest>
#include <memory>

#include "app/main_form.h"
#include "app/script_control.h"
#include "app/script_editor.h"
#include "app/script_picker.h"
#include "app/terminal_widget.h"
#include "app/transfer_control.h"
#include "platform/paths.h"
#include "qt_env.h"
#include "script/script_language.h"
#include "script/script_recorder.h"
#include "support/temp_dir.h"

namespace pellix {
namespace {

using test::LoopServer;
using test::ReadFile;
using test::TempDir;
using test::WaitFor;
using test::WriteFile;

// The compiled script of `lines`, which must compile.
TCompiledScript Compiled(const std::vector<std::string>& lines) {
    // CompileScript returns 0 on success. On failure the EXPECT reports the error text and line,
    // but `out` is still returned as the compiler left it, so the caller's byte checks run and
    // fail as well instead of stopping the case.
    TCompiledScript out;
    TScriptError err;
    EXPECT_EQ(CompileScript(lines, out, err), 0) << err.Desc << " at line " << err.Line;
    return out;
}

// What the sends of a compiled script put on the line, and what its waits wait for.
void Flatten(const TCompiledScript& s, std::string& sent, std::vector<std::string>& waits) {
    // Only Send and Wait nodes count; nodes of any other command are passed over. Sends are joined
    // in node order, so a line recorded as several sends still compares as one string.
    for (const auto& n : s.Nodes) {
        if (n.Command == TScriptCommand::Send) sent += n.Data;
        if (n.Command == TScriptCommand::Wait) waits.push_back(n.Data);
    }
}

// Each case records one typed line through a fresh recorder and compiles the recorder's script
// back. The sends must rebuild the typed bytes exactly, and the single wait must hold the expected
// piece of the prompt.
TEST(ScriptRecorder, PromptsAndTypedLinesCompileBackToTheSameBytes) {
    struct Case {
        const char* Name;
        std::string Screen;   // the cursor line when the line's first key comes
        std::string Typed;    // without the Enter
        std::string Wait;     // what the recorded wait waits for
    };
    // The Wait column is taken from the test's own expectations. "login: " gives "login", "Press
    // RETURN  " gives "RETUR", and "User's id> " gives "s id", nothing before the apostrophe. So a
    // wait holds part of the prompt, not necessarily all of it.
    const Case cases[] = {
        {"login prompt", "login: ", "guest", "login"},
        {"enter alone", "Press RETURN  ", "", "RETUR"},
        {"short prompt", "> ", "x", ">"},
        {"empty screen line", "", "y", ""},
        {"caret and control", "Cmd? ", std::string("a^b\x01"), "Cmd?"},
        {"apostrophes", "Name: ", "don't 'quote', it", "Name:"},
        {"quote in the prompt", "User's id> ", "id", "s id"},
        {"longer than a script text", "$ ", std::string(150, 'w') + "'" + std::string(140, ' ') + "^", "$"},
    };
    for (const auto& c : cases) {
        TScriptRecorder r;
        r.Start();
        int asked = 0;
        // Key is fed every character, Enter included. The callback stands for reading the screen's
        // cursor line and counts how often it is asked; the recorder may ask only once per line.
        for (char k : c.Typed + "\r") r.Key(k, [&] {
            ++asked;
            return c.Screen;
        });
        EXPECT_EQ(asked, 1) << c.Name << ": the prompt is read at the line's first key only";
        const auto script = r.Script();
        EXPECT_EQ(script.back(), ":End");
        // The line layout is pinned down only for plain cases: Wait, "If Timeout End", Send and
        // ":End". Cases with apostrophes or no wait are checked only through the compiled bytes
        // below.
        if (c.Typed.find('\'') == std::string::npos && !c.Wait.empty()) {
            ASSERT_EQ(script.size(), 4u) << c.Name;
            EXPECT_EQ(script[1], "If Timeout End");
        }
        std::string sent;
        std::vector<std::string> waits;
        Flatten(Compiled(script), sent, waits);
        // The compiler must turn the script text back into the same bytes. That covers the caret,
        // the 0x01 control byte, the apostrophes, the 292-character line and the Enter as "\r".
        EXPECT_EQ(sent, c.Typed + "\r") << c.Name;
        if (c.Wait.empty()) {
            EXPECT_TRUE(waits.empty()) << c.Name << ": an empty wait would not compile";
            continue;
        }
        ASSERT_EQ(waits.size(), 1u) << c.Name;
        EXPECT_EQ(waits[0], c.Wait) << c.Name;
    }
    // The exact lines for the common case.
    TScriptRecorder r;
    r.Start();
    // "login: " then "guest" and Enter gives three lines: a 300 wait on "login", the timeout exit
    // and the send with ^M for Enter. Lines() lacks the ":End" that Script() adds at the back.
    for (char k : std::string("guest\r")) r.Key(k, [] { return std::string("login: "); });
    EXPECT_EQ(r.Lines(), (std::vector<std::string>{"Wait 'login' 300", "If Timeout End", "Send 'guest^M'"}));
    // Enter alone sends only the return.
    r.Key('\r', [] { return std::string("Password:"); });
    // The same recording continues. The "Password:" line adds a wait at index 3 and its timeout
    // check at 4, so the bare Enter's send lands at index 5.
    EXPECT_EQ(r.Lines()[5], "Send '^M'");
    // A new recording starts afresh.
    r.Start();
    EXPECT_TRUE(r.Lines().empty());
}

class ScriptControlTest : public ::testing::Test {
protected:
    // The settings file is removed so each test starts from the defaults. Messages and notices go
    // into the vectors instead of dialogs, confirmations always say yes, and ScriptDir is the
    // temporary directory, so bare script names resolve inside it.
    void SetUp() override {
        std::remove((ProfileDir() + kSettingsFile).c_str());
        form = std::make_unique<TMainform>();
        form->ShowMessage = [this](const QString& m) { messages.push_back(m); };
        form->Confirm = [](const QString&) { return true; };
        form->Settings().ScriptDir = dir.path();
        Scr().Notify = [this](const QString&, const QString& t) { notices.push_back(t); };
        form->show();
    }
    void TearDown() override {
        form->close();
        form.reset();
    }
    TScriptControl& Scr() { return form->Scripts(); }
    // The window is started on a telnet URL to the loopback server, then the test waits for the
    // accept and for Online. With `clear`, a WaitFor whose predicate is never true simply pumps
    // events for 100 ms so the telnet exchange settles, then the server's bytes are dropped. Later
    // WaitReceived calls then see only keys and script sends.
    void Connect(bool clear = true) {
        form->Start({"telnet://127.0.0.1:" + server.PortText() + "/"});
        ASSERT_TRUE(server.Accept());
        ASSERT_TRUE(WaitFor([&] { return form->Online(); }));
        if (!clear) return;
        WaitFor([] { return false; }, 100);
        server.ClearReceived();
    }
    // Matches a menu action by its exact text, including any ampersand; nullptr when no action has
    // that text.
    QAction* Item(const QString& text) {
        for (QAction* a : Scr().Menu()->actions())
            if (a->text() == text) return a;
        return nullptr;
    }

    TempDir dir;
    LoopServer server;
    std::unique_ptr<TMainform> form;
    std::vector<QString> messages, notices;
};

TEST_F(ScriptControlTest, RecordingThroughTheWindowIsSavedPrivatelyAndRunsBack) {
    Connect();
    Item("Record")->trigger();
    EXPECT_EQ(form->PanelText(1), "Recording script");
    EXPECT_FALSE(Item("Run")->isEnabled());
    EXPECT_TRUE(Item("Halt Record")->isEnabled());
    server.Send("Welcome\r\nlogin: ");
    // The recorder reads the prompt at the first key, so "login: " must already be drawn; a column
    // past 7, its length, shows that.
    ASSERT_TRUE(WaitFor([&] { return form->TerminalStatus().Col > 7; }));
    QTest::keyClicks(&form->Terminal(), "guest");
    QTest::keyClick(&form->Terminal(), Qt::Key_Return);
    ASSERT_TRUE(server.WaitReceived("guest\r")) << "the keys still go to the host";
    server.Send("\r\nPassword: ");
    // Same as above for "Password: ", ten characters long.
    ASSERT_TRUE(WaitFor([&] { return form->TerminalStatus().Col > 10; }));
    QTest::keyClicks(&form->Terminal(), "s3cret");
    QTest::keyClick(&form->Terminal(), Qt::Key_Return);
    ASSERT_TRUE(server.WaitReceived("s3cret\r"));

    QString proposed;
    // Stands in for the save dialog. It keeps the proposed name and accepts it unchanged.
    Scr().AskSaveRecording = [&](QString& file) {
        proposed = file;
        return true;
    };
    Item("Halt Record")->trigger();
    EXPECT_EQ(form->PanelText(1), "Script record complete");
    EXPECT_EQ(proposed.toStdString(), dir.file("Quick.Scr"));
    struct stat st;
    ASSERT_EQ(::stat(dir.file("Quick.Scr").c_str(), &st), 0);
    // Only the owner's read and write bits may be set.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "a recording holds passwords";
    // The password prompt's wait was recorded as "sword", and each line ends in "\n", ":End"
    // included.
    EXPECT_EQ(ReadFile(dir.file("Quick.Scr")),
              "Wait 'login' 300\nIf Timeout End\nSend 'guest^M'\nWait 'sword' 300\nIf Timeout End\n"
              "Send 's3cret^M'\n:End\n");

    // Run back against the host from the menu, through the picker.
    Scr().Pick = [&] {
        TScrDialog picker(form.get(), Scr());
        picker.FileName().setText("Quick.Scr");
        picker.Ok();
        return picker.result() == kScriptPickedResult;
    };
    // Clearing here means the next two WaitReceived calls can only be satisfied by the script's
    // own sends.
    server.ClearReceived();
    Item("Run")->trigger();
    EXPECT_TRUE(Scr().ScriptRunning());
    EXPECT_EQ(form->PanelText(1), "Running Script");
    EXPECT_TRUE(Item("Stop")->isEnabled());
    EXPECT_FALSE(Item("Record")->isEnabled());
    // Each prompt satisfies one recorded wait, and the script then sends what was typed at that
    // prompt.
    server.Send("\r\nlogin: ");
    ASSERT_TRUE(server.WaitReceived("guest\r"));
    server.Send("\r\nPassword: ");
    ASSERT_TRUE(server.WaitReceived("s3cret\r"));
    // The run ends by itself after the last send reaches ":End"; the status text and menu states
    // are then checked as the run leaves them.
    ASSERT_TRUE(WaitFor([&] { return !Scr().ScriptRunning(); }));
    EXPECT_EQ(form->PanelText(1), "Script complete");
    EXPECT_TRUE(Item("Run")->isEnabled());
    EXPECT_FALSE(Item("Stop")->isEnabled());

    // A second recording starts afresh; cancelling the save says so.
    Item("Record")->trigger();
    // Declining the save empties the recorder and reports the cancel through ShowMessage.
    Scr().AskSaveRecording = [](QString&) { return false; };
    Item("Halt Record")->trigger();
    EXPECT_TRUE(Scr().Recorder().Lines().empty());
    EXPECT_EQ(messages.back(), "Canceled script");
}

TEST_F(ScriptControlTest, PickerMessages) {
    WriteFile(dir.file("good.scr"), "Send 'x'\n");
    WriteFile(dir.file("bad.scr"), "Send 'x'\nFrobnicate\n");
    struct Case {
        const char* Field;
        void (TScrDialog::*Button)();
        const char* Message;   // "" = none
    };
    // Each row is the field text, a picker button as a member pointer and the expected message
    // prefix. An empty field and a missing file give different texts, and bad.scr fails on its
    // second line, where the unknown command stands.
    const Case cases[] = {
        {"", &TScrDialog::Ok, "No script to run"},
        {"nothere.scr", &TScrDialog::Ok, "Script does not exist"},
        {"", &TScrDialog::EditScript, "No script file to edit"},
        {"nothere.scr", &TScrDialog::EditScript, "Script does not exist"},
        {"", &TScrDialog::Check, "No script to check"},
        {"nothere.scr", &TScrDialog::Check, "Script does not exist"},
        {"good.scr", &TScrDialog::Check, "Script is OK to use."},
        {"bad.scr", &TScrDialog::Check, "Error in line number 2 - "},
    };
    for (const auto& c : cases) {
        messages.clear();
        TScrDialog picker(form.get(), Scr());
        EXPECT_EQ(picker.windowTitle(), "Execute Script");
        picker.FileName().setText(c.Field);
        (picker.*c.Button)();
        // Each button must say exactly one thing. Only the start is compared, because an error
        // message goes on to describe the fault.
        ASSERT_EQ(messages.size(), 1u) << c.Field << " " << c.Message;
        EXPECT_TRUE(messages[0].startsWith(c.Message)) << messages[0].toStdString();
    }
    // A second script while one runs is refused.
    Connect();
    // A single long wait keeps this script running while the second picker is tried.
    WriteFile(dir.file("waits.scr"), "Wait 'never' 1000\n");
    TScrDialog first(form.get(), Scr());
    first.FileName().setText("waits.scr");
    first.Ok();
    ASSERT_EQ(first.result(), kScriptPickedResult);
    // Pick just accepts, so RunScript runs what the first picker already chose.
    Scr().Pick = [] { return true; };
    Scr().RunScript();
    ASSERT_TRUE(Scr().ScriptRunning());
    messages.clear();
    for (auto button : {&TScrDialog::Ok, &TScrDialog::Check}) {
        TScrDialog second(form.get(), Scr());
        second.FileName().setText("good.scr");
        (second.*button)();
    }
    EXPECT_EQ(messages, (std::vector<QString>{"Wait until current script finishes executing",
                                              "Wait until current script finishes executing"}));
    // The panel text changes at once, but ScriptRunning only turns false once events have been
    // processed.
    Scr().StopScript();
    EXPECT_EQ(form->PanelText(1), "Script has been canceled");
    ASSERT_TRUE(WaitFor([&] { return !Scr().ScriptRunning(); }));
    messages.clear();
    // A stop with nothing running reports that instead of changing the panel.
    Scr().StopScript();
    EXPECT_EQ(messages, (std::vector<QString>{"No Script currently running"}));
}

TEST_F(ScriptControlTest, EntryStartupScriptRunsOnConnectAndABadOneIsReported) {
    WriteFile(dir.file("logon.scr"), "Send 'hello^M'\nWait 'ok' 200\n");
    // The entry's script is run on connect. Connect(false) keeps what arrived, since "hello\r" may
    // come in with the telnet greeting.
    form->Transfers().CurrentEntry().Script = dir.file("logon.scr");
    Connect(false);
    ASSERT_TRUE(server.WaitReceived("hello\r"));
    // Making another window active means the form is not the active one when the script ends. The
    // finish is then expected through Notify as well.
    QWidget elsewhere;
    elsewhere.show();
    QApplication::setActiveWindow(&elsewhere);
    server.Send("ok");
    ASSERT_TRUE(WaitFor([&] { return !Scr().ScriptRunning(); }));
    EXPECT_EQ(form->PanelText(1), "Script complete");
    EXPECT_EQ(notices, (std::vector<QString>{"Script finished"})) << "the user was elsewhere";
    form->Hangup();

    WriteFile(dir.file("broken.scr"), "Send 'a'\nWait\n");
    form->Transfers().CurrentEntry().Script = dir.file("broken.scr");
    messages.clear();
    Scr().StartupScript();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_TRUE(messages[0].startsWith("Error in line number 2 - ")) << messages[0].toStdString();
    EXPECT_TRUE(messages[0].endsWith("   Script Aborting"));
    EXPECT_FALSE(Scr().ScriptRunning());

    // A start-up script that does not exist is skipped silently.
    form->Transfers().CurrentEntry().Script = dir.file("gone.scr");
    messages.clear();
    Scr().StartupScript();
    EXPECT_TRUE(messages.empty());
    EXPECT_FALSE(Scr().ScriptRunning());
}

// The host's prompt is on the screen before the script starts: its first WAIT
// takes it instead of waiting out its time.
TEST_F(ScriptControlTest, AScriptsWaitTakesWhatTheTerminalReadBeforeIt) {
    // Only the 24 rows from ViewTop+1 are searched, so text must be on the visible page, not only
    // in the history.
    auto shown = [&](const std::string& text) {
        return WaitFor([&] {
            const int top = form->Terminal().ViewTop();
            for (int row = top + 1; row <= top + 24; ++row)
                if (form->Terminal().GetLine(row).find(text) != std::string::npos) return true;
            return false;
        });
    };
    Connect();
    server.Send("Welcome\r\nlogin: ");
    ASSERT_TRUE(shown("login:"));
    // The wait is written in capitals while the screen shows "login:"; the send is still expected,
    // so the match on the text already read ignores case.
    WriteFile(dir.file("late.scr"), "Wait 'LOGIN:' 18\nIf Timeout end\nSend 'guest^M'\n:end\n");
    form->Transfers().CurrentEntry().Script = dir.file("late.scr");
    Scr().StartupScript();
    EXPECT_TRUE(server.WaitReceived("guest\r"));
    EXPECT_TRUE(WaitFor([&] { return !Scr().ScriptRunning(); }));

    // Once the user has typed, the prompt on the screen is from before: the
    // script waits for a new one.
    server.Send("\r\nPassword: ");
    ASSERT_TRUE(shown("Password:"));
    server.ClearReceived();
    // A key from the user between the prompt and the script makes the "Password:" on screen stale.
    form->Terminal().SendBytes("x");
    ASSERT_TRUE(server.WaitReceived("x"));
    WriteFile(dir.file("late.scr"), "Wait 'PASSWORD:' 18\nIf Timeout end\nSend 'guest^M'\n:end\n");
    Scr().StartupScript();
    // The wait has to run out its time, then "If Timeout end" jumps past the send. That is why
    // only the user's "x" reaches the server.
    ASSERT_TRUE(WaitFor([&] { return !Scr().ScriptRunning(); }, 5000));
    EXPECT_EQ(server.Received(), "x");
}

TEST_F(ScriptControlTest, EditorChecksAndReportsTheLineAndText) {
    Tscredit ed(form.get(), QString::fromStdString(dir.path()));
    EXPECT_EQ(ed.windowTitle(), "Script Editor");
    std::vector<QString> said;
    ed.Message = [&](const QString& m) { said.push_back(m); };
    // Checking an unnamed text first asks for a file through AskSave and saves there; CurrentFile
    // then holds that name.
    ed.AskSave = [&] { return QString::fromStdString(dir.file("new.scr")); };
    ed.Text().setPlainText("Send 'x'\nDelay 5\nGoto Nowhere\n");
    ed.Check();
    ASSERT_EQ(said.size(), 1u);
    EXPECT_EQ(said[0].toStdString(), "Error in line number 3 - " + ScriptErrorText(kScrNoLabel) + "   Script Aborting");
    EXPECT_EQ(ed.CurrentFile().toStdString(), dir.file("new.scr"));
    // Defining the label makes the text pass, and this Check saves it over the same file.
    ed.Text().setPlainText("Send 'x'\n:Nowhere\n");
    ed.Check();
    EXPECT_EQ(said.back(), "Script is OK to use.");
    EXPECT_EQ(ReadFile(dir.file("new.scr")), "Send 'x'\n:Nowhere\n");
    // New forgets the file name; loading the saved file back gives the checked text unchanged.
    ed.New();
    EXPECT_TRUE(ed.CurrentFile().isEmpty());
    EXPECT_TRUE(ed.LoadFile(QString::fromStdString(dir.file("new.scr"))));
    EXPECT_EQ(ed.Text().toPlainText(), "Send 'x'\n:Nowhere\n");
}

}  // namespace
}  // namespace pellix
