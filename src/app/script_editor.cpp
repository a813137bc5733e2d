/*
 * Edits script files in a modal dialog: Load, Save, Check, New and Done act on one QPlainTextEdit
 * and on File_, which stays empty until a file is loaded or saved for the first time. The
 * constructor fills the message and file-dialog hooks with defaults, and callers may replace them.
 * Check saves first and then prepares the saved file on a separate engine, and Done saves only
 * when the text changed.
 */
#include "app/script_editor.h"

#include <QAction>
#include <QFile>
#include <QFileDialog>
#include <QMenu>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QToolBar>
#include <QVBoxLayout>

#include "app/script_control.h"
#include "script/script_engine.h"

namespace pellix {

namespace {
constexpr char kFilter[] = "Script Files (*.scr);;All Files (*)";
}

Tscredit::Tscredit(QWidget* parent, const QString& scriptDir) : QDialog(parent), Dir_(scriptDir) {
    setObjectName("ScriptEditor");
    setWindowTitle("Script Editor");
    auto* top = new QVBoxLayout(this);
    auto* bar = new QToolBar(this);
    top->addWidget(bar);
    Text_ = new QPlainTextEdit(this);
    Text_->setFont(QFont("Monospace"));
    Text_->setContextMenuPolicy(Qt::CustomContextMenu);
    top->addWidget(Text_);
    bar->addAction("&Load", this, &Tscredit::Load)->setShortcut(QKeySequence("Alt+L"));
    bar->addAction("&Save", this, &Tscredit::Save)->setShortcut(QKeySequence("Alt+S"));
    bar->addAction("&Check", this, &Tscredit::Check)->setShortcut(QKeySequence("Alt+C"));
    bar->addAction("&New", this, &Tscredit::New)->setShortcut(QKeySequence("Alt+N"));
    bar->addAction("&Done", this, &Tscredit::Done)->setShortcut(QKeySequence("Alt+D"));
    connect(Text_, &QWidget::customContextMenuRequested, this, [this](const QPoint& p) {
        QMenu m(this);
        m.addAction("Cut", Text_, &QPlainTextEdit::cut);
        m.addAction("Copy", Text_, &QPlainTextEdit::copy);
        m.addAction("Paste", Text_, &QPlainTextEdit::paste);
        m.addAction("Check", this, &Tscredit::Check);
        m.exec(Text_->mapToGlobal(p));
    });
    Message = [this](const QString& m) { QMessageBox::information(this, "Script Editor", m); };
    AskOpen = [this] { return QFileDialog::getOpenFileName(this, "Load", Dir_, kFilter); };
    AskSave = [this] {
        QString f = QFileDialog::getSaveFileName(this, "Save", Dir_, kFilter);
        // A name without a suffix gets ".scr", so "dial" becomes "dial.scr", while "dial.txt"
        // stays as it is.
        if (!f.isEmpty() && QFileInfo(f).suffix().isEmpty()) f += ".scr";
        return f;
    };
    resize(640, 480);
}

bool Tscredit::LoadFile(const QString& file) {
    QFile f(file);
    if (!f.open(QIODevice::ReadOnly)) return false;
    // The text is decoded in the local 8-bit encoding. Clearing the modified flag keeps Done from
    // saving again.
    Text_->setPlainText(QString::fromLocal8Bit(f.readAll()));
    Text_->document()->setModified(false);
    File_ = file;
    return true;
}

void Tscredit::Load() {
    const QString f = AskOpen();
    if (!f.isEmpty() && !LoadFile(f)) Message("Cannot read " + f);
}

bool Tscredit::Save() {
    // A name is asked for only while no file is set; cancelling that dialog returns false and
    // leaves File_ empty.
    if (File_.isEmpty()) {
        const QString f = AskSave();
        if (f.isEmpty()) return false;
        File_ = f;
    }
    QFile f(File_);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        Message("Cannot write " + File_);
        return false;
    }
    f.write(Text_->toPlainText().toLocal8Bit());
    // A final newline is appended when the text lacks one.
    if (!Text_->toPlainText().endsWith('\n')) f.write("\n");
    Text_->document()->setModified(false);
    return true;
}

void Tscredit::Check() {
    // Checking the file on disk needs it to match the editor, so a failed or cancelled save ends
    // the check.
    if (!Save()) return;
    // Its own component: checking never disturbs a script that runs.
    TPxScript checker;
    const QString error = CheckScriptFile(checker, File_);
    Message(error.isEmpty() ? QString("Script is OK to use.") : error);
}

void Tscredit::New() {
    File_.clear();
    Text_->clear();
    Text_->document()->setModified(false);
}

void Tscredit::Done() {
    // An unmodified text closes at once; a modified one closes only after a successful save.
    if (Text_->document()->isModified() && !Save()) return;
    accept();
}

}  // namespace pellix
