/*
 * Connects the main window to one script engine, TPxScript, which is wired to the window's
 * comport, transfer protocol and terminal through an adapter. It also drives the Scripts menu, the
 * picker, the editor, an entry's start-up script and the keystroke recorder. A run goes through
 * fixed steps: PrepareToRun or StartupScript checks the file and sets ScriptRunning_, Start
 * launches the engine, and the engine's finish callback clears the flag through Finished. The
 * dialog and notification hooks are std::function members that the constructor fills with
 * defaults, so callers can replace them. UpdateMenu recomputes the actions' enabled states from
 * the running flag and the recorder after each change.
 */
#include "app/script_control.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <QAction>
#include <QFileDialog>
#include <QFileInfo>
#include <QKeyEvent>
#include <QMenu>
#include <QMessageBox>

#include "app/desktop_notify.h"
#include "app/main_form.h"
#include "app/script_editor.h"
#include "app/script_picker.h"
#include "app/terminal_widget.h"
#include "app/transfer_control.h"

namespace pellix {

namespace {

// Upper length, in bytes, of a script path stored into a phone entry; longer paths are cut.
constexpr size_t kEntryScriptWidth = 80;
constexpr mode_t kPrivateMode = 0600;

// The window's terminal as the script engine sees it.
class TWindowScriptTerminal : public TPxScriptTerminal {
public:
    explicit TWindowScriptTerminal(TPxBPTerminal& t) : T_(t) {}
    bool Active() const override { return T_.Active(); }
    // Exceptions from the terminal are dropped, so a failed toggle never propagates into the
    // script engine.
    void SetActive(bool on) override {
        try {
            T_.SetActive(on);
        } catch (const std::exception&) {
        }
    }
    void WriteString(const std::string& text) override { T_.WriteString(text); }

private:
    TPxBPTerminal& T_;
};

// Recorded scripts hold passwords: readable by the user only.
bool WritePrivateFile(const std::string& name, const std::vector<std::string>& lines) {
    // O_TRUNC replaces the old content. The mode argument takes effect only when the file is
    // created.
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kPrivateMode);
    if (fd < 0) return false;
    ::fchmod(fd, kPrivateMode);   // an existing file keeps its mode otherwise
    std::string text;
    for (const auto& l : lines) text += l + "\n";
    // A short write counts as failure, and so does a failing close; the result is true only when
    // both succeed.
    const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    return ::close(fd) == 0 && ok;
}

}  // namespace

QString ScriptFailureText(const TPxCustomScript& s) {
    return "Error in line number " + QString::number(s.ErrLineNum()) + " - " + QString::fromStdString(s.ErrDesc()) +
           "   Script Aborting";
}

// Returns the formatted line-numbered text when the engine recorded an error line, otherwise the
// exception's own message, and an empty string on success.
QString CheckScriptFile(TPxCustomScript& script, const QString& file) {
    try {
        script.SetScriptFile(file.toStdString());
        script.PrepareScript();
    } catch (const std::exception& e) {
        if (script.ErrLineNum() > 0) return ScriptFailureText(script);
        return QString::fromStdString(e.what());
    }
    return {};
}

// TermLink_ is declared before Scr1_, so it is destroyed after the engine that holds its pointer.
TScriptControl::TScriptControl(TMainform& form) : QObject(&form), Form_(form) {
    TermLink_ = std::make_unique<TWindowScriptTerminal>(Form_.Terminal());
    Scr1_ = std::make_unique<TPxScript>();
    Scr1_->SetComPort(&Form_.Comport());
    Scr1_->SetProtocol(&Form_.Transfers().Protocol());
    Scr1_->SetTerminal(TermLink_.get());
    Scr1_->OnScriptFinish = [this](TPxCustomScript&, int condition) { Finished(condition); };
    // The script's waits see what the terminal read, also before they were armed.
    Form_.Terminal().SetReadTap([this](const uint8_t* bytes, size_t count) {
        // Each received block is passed on to the engine, so a wait sees bytes that arrived before
        // it started.
        Scr1_->NoteReceived(reinterpret_cast<const char*>(bytes), count);
    });
    // Text from before the user's last key press is stale for a script started now.
    Form_.Terminal().SetSendTap([this] { Scr1_->ForgetReceived(); });

    // The picker ends with kScriptPickedResult only after its OK passed PrepareToRun, so
    // ScriptRunning_ is already set when Start is called.
    Pick = [this] {
        TScrDialog dlg(&Form_, *this);
        return dlg.exec() == kScriptPickedResult;
    };
    OpenEditor = [this](const QString& file) {
        Tscredit editor(&Form_, ScriptDir());
        editor.Message = [this](const QString& m) { Form_.ShowMessage(m); };
        if (!file.isEmpty()) editor.LoadFile(file);
        editor.exec();
    };
    // On acceptance, the chosen path is written back into `file`; cancelling, or no selection,
    // returns false.
    AskSaveRecording = [this](QString& file) {
        QFileDialog dlg(&Form_, "Save script file", file);
        dlg.setAcceptMode(QFileDialog::AcceptSave);
        dlg.setDefaultSuffix("scr");
        dlg.setNameFilter("Script Files (*.scr);;All Files (*)");
        dlg.setLabelText(QFileDialog::Accept, "Save");
        // Said where the user decides: the file will hold whatever was typed.
        dlg.setOption(QFileDialog::DontUseNativeDialog);
        dlg.setLabelText(QFileDialog::FileName, "Script (saved readable by you only: it holds what you typed, passwords too):");
        dlg.selectFile(file);
        if (dlg.exec() != QDialog::Accepted || dlg.selectedFiles().isEmpty()) return false;
        file = dlg.selectedFiles().first();
        return true;
    };
    AskYesNo = [this](const QString& q) {
        return QMessageBox::question(&Form_, Form_.windowTitle(), q, QMessageBox::Yes | QMessageBox::No) ==
               QMessageBox::Yes;
    };
    Notify = [](const QString& title, const QString& text) { DesktopNotify(title, text); };

    // Each action calls the slot of the same name; UpdateMenu then sets which of them are enabled.
    Menu_ = new QMenu(&Form_);
    Run_ = Menu_->addAction("Run", this, &TScriptControl::RunScript);
    Edit_ = Menu_->addAction("New / Edit", this, &TScriptControl::EditScript);
    Stop_ = Menu_->addAction("Stop", this, &TScriptControl::StopScript);
    Record_ = Menu_->addAction("Record", this, &TScriptControl::StartRecord);
    Halt_ = Menu_->addAction("Halt Record", this, &TScriptControl::HaltRecord);
    UpdateMenu();
}

// The read tap and the finish callback are cleared first, so cancelling a running script does not
// call back into this object while it is destroyed.
TScriptControl::~TScriptControl() {
    Form_.Terminal().SetReadTap(nullptr);
    Scr1_->OnScriptFinish = nullptr;
    try {
        if (Scr1_->Running()) Scr1_->CancelScript();
    } catch (const std::exception&) {
    }
}

QString TScriptControl::ScriptDir() const { return QString::fromStdString(Form_.Settings().ScriptDir); }

// Run, Edit and Record are mutually exclusive with a running script and with recording; Stop needs
// a running script, and Halt needs recording.
void TScriptControl::UpdateMenu() {
    const bool rec = Recorder_.Recording();
    Run_->setEnabled(!ScriptRunning_ && !rec);
    Edit_->setEnabled(!ScriptRunning_ && !rec);
    Stop_->setEnabled(ScriptRunning_);
    Record_->setEnabled(!ScriptRunning_ && !rec);
    Halt_->setEnabled(rec);
}

// The checks run in this order, so a missing file is reported before a busy engine. Success sets
// the running flag and the panel but does not start the engine; Start must follow.
QString TScriptControl::PrepareToRun(const QString& file) {
    if (file.isEmpty()) return "No script to run";
    if (!QFileInfo(file).isFile()) return "Script does not exist";
    if (ScriptRunning_) return "Wait until current script finishes executing";
    const QString error = CheckScriptFile(*Scr1_, file);
    if (!error.isEmpty()) return error;
    ScriptRunning_ = true;
    Form_.SetPanel(1, "Running Script");
    return {};
}

void TScriptControl::RunScript() {
    if (ScriptRunning_) {
        Form_.ShowMessage("Wait until current script finishes executing");
        return;
    }
    if (!Pick()) return;
    Start();
}

// A throwing start resets the flag that PrepareToRun or StartupScript set, so the menu returns to
// idle.
void TScriptControl::Start() {
    try {
        Scr1_->StartScript();
    } catch (const std::exception& e) {
        ScriptRunning_ = false;
        Form_.ShowMessage(QString::fromStdString(e.what()));
        UpdateMenu();
        return;
    }
    Form_.LogLine("Script started: " + Scr1_->ScriptFile());
    UpdateMenu();
}

// Stays silent when there is no name, a script is running or the file is missing; only a failing
// check shows a message.
void TScriptControl::StartupScript() {
    const std::string& name = Form_.Transfers().CurrentEntry().Script;
    if (name.empty() || ScriptRunning_) return;
    const QString file = QString::fromStdString(name);
    if (!QFileInfo(file).isFile()) return;
    const QString error = CheckScriptFile(*Scr1_, file);
    if (!error.isEmpty()) {
        Form_.ShowMessage(error);
        return;
    }
    ScriptRunning_ = true;
    Form_.SetPanel(1, "Running Script");
    Start();
}

// The condition is not used. The desktop notification appears only when the main window is not
// active.
void TScriptControl::Finished(int) {
    Form_.LogLine("Script finished");
    ScriptRunning_ = false;
    Form_.SetPanel(1, "Script complete");
    UpdateMenu();
    if (!Form_.isActiveWindow()) Notify(Form_.windowTitle(), "Script finished");
}

void TScriptControl::StopScript() {
    if (!ScriptRunning_) {
        Form_.ShowMessage("No Script currently running");
        return;
    }
    CancelScript();
    Form_.SetPanel(1, "Script has been canceled");
}

// Cancelling is expected to end in Finished; the check below covers the case where it never does.
void TScriptControl::CancelScript() {
    if (!ScriptRunning_) return;
    try {
        Scr1_->CancelScript();
    } catch (const std::exception&) {
    }
    // A script waiting on a port that is gone may never report back.
    if (ScriptRunning_ && !Scr1_->Running()) {
        ScriptRunning_ = false;
        UpdateMenu();
    }
}

void TScriptControl::EditScript() {
    const QString entry = QString::fromStdString(Form_.Transfers().CurrentEntry().Script);
    OpenEditor(!entry.isEmpty() && QFileInfo(entry).isFile() ? entry : QString());
}

void TScriptControl::StartRecord() {
    Recorder_.Start();
    Form_.SetPanel(1, "Recording script");
    UpdateMenu();
}

// Enter is recorded as "\r", and other keys as their text in Latin-1; keys without text, such as
// arrows, add nothing.
void TScriptControl::RecordKey(QKeyEvent* e) {
    if (!Recorder_.Recording()) return;
    const bool enter = (e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter);
    const QByteArray text = enter ? QByteArray("\r") : e->text().toLatin1();
    for (char c : text) {
        Recorder_.Key(c, [this] {
            // The cursor row the terminal last reported, on the page whose top it reported.
            const auto& st = Form_.TerminalStatus();
            const int row = st.BufRow + std::max(st.Row, 1) - 1;
            try {
                return Form_.Terminal().GetLine(row > 0 ? row : 1);
            } catch (const std::exception&) {
                return std::string();
            }
        });
    }
}

// Stops recording, proposes a file name, saves the script readable by the user only, and may make
// it the entry's default script.
void TScriptControl::HaltRecord() {
    if (!Recorder_.Recording()) return;
    Form_.SetPanel(1, "Script record complete");
    Recorder_.Stop();
    UpdateMenu();
    const TPhoneEntry& entry = Form_.Transfers().CurrentEntry();
    // The proposal uses the entry's name only when the connection mode is 1 and the entry has a
    // name.
    const bool fromBook = Form_.ConnectionMode() == 1 && !entry.Name.empty();
    // For an entry "BBS" the proposal is ScriptDir/BBS.scr; otherwise it is ScriptDir/Quick.Scr.
    QString file = ScriptDir() + "/" + (fromBook ? QString::fromStdString(entry.Name) + ".scr" : "Quick.Scr");
    if (!AskSaveRecording(file)) {
        Form_.ShowMessage("Canceled script");
        return;
    }
    if (!WritePrivateFile(file.toStdString(), Recorder_.Script())) {
        Form_.ShowMessage("Cannot write " + file);
        return;
    }
    if (fromBook && AskYesNo("Make this the default script for this entry?")) {
        std::string name = file.toStdString();
        // The cut is in bytes of the UTF-8 path, so a path over 80 bytes is stored shortened.
        if (name.size() > kEntryScriptWidth) name.resize(kEntryScriptWidth);
        Form_.Transfers().CurrentEntry().Script = name;
        try {
            // The updated entry is stored in the phone book under its current name; a failure is
            // shown and not rethrown.
            TPhoneBook book;
            book.Update(entry.Name, Form_.Transfers().CurrentEntry());
        } catch (const std::exception& e) {
            Form_.ShowMessage(QString::fromStdString(e.what()));
        }
    }
}

}  // namespace pellix
