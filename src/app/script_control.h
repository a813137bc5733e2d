// Script control of the main window: the Scripts menu, the picker, the
// editor, the start-up script of an entry and the recorder.
#pragma once
#include <QObject>
#include <functional>
#include <memory>
#include <string>

#include "script/script_engine.h"
#include "script/script_recorder.h"

class QAction;
class QKeyEvent;
class QMenu;
class QWidget;

namespace pellix {

class TMainform;

// "Error in line number N - text   Script Aborting".
QString ScriptFailureText(const TPxCustomScript& script);
// Prepares `file` on `script`: empty on success, otherwise the error text.
QString CheckScriptFile(TPxCustomScript& script, const QString& file);

class TScriptControl : public QObject {
    Q_OBJECT
public:
    explicit TScriptControl(TMainform& form);
    ~TScriptControl() override;

    // Hooks, replaceable so the flows can run unattended.
    // The picker: true when it prepared a script to run (modal result 10).
    std::function<bool()> Pick;
    std::function<void(const QString& file)> OpenEditor;
    // Save dialog of a recording: `file` preset with the proposal.
    std::function<bool(QString& file)> AskSaveRecording;
    std::function<bool(const QString& question)> AskYesNo;
    std::function<void(const QString& title, const QString& text)> Notify;

    TPxScript& Scr1() { return *Scr1_; }
    bool ScriptRunning() const { return ScriptRunning_; }
    bool Recording() const { return Recorder_.Recording(); }
    const TScriptRecorder& Recorder() const { return Recorder_; }
    QMenu* Menu() const { return Menu_; }
    QString ScriptDir() const;

    // The picker's OK: checks and prepares; "" when the script may start.
    QString PrepareToRun(const QString& file);
    // Every key typed into the terminal while recording (the key still goes out).
    void RecordKey(QKeyEvent* e);

public slots:
    void RunScript();
    void EditScript();
    void StopScript();
    void StartRecord();
    void HaltRecord();
    // The entry's start-up script, when it names an existing file.
    void StartupScript();
    // Hang-up and exit.
    void CancelScript();

private:
    void Start();
    void Finished(int condition);
    void UpdateMenu();

    TMainform& Form_;
    std::unique_ptr<TPxScriptTerminal> TermLink_;
    std::unique_ptr<TPxScript> Scr1_;
    bool ScriptRunning_ = false;
    TScriptRecorder Recorder_;
    QMenu* Menu_ = nullptr;
    QAction* Run_ = nullptr;
    QAction* Edit_ = nullptr;
    QAction* Stop_ = nullptr;
    QAction* Record_ = nullptr;
    QAction* Halt_ = nullptr;
};

}  // namespace pellix
