/*
 * Offers a dialog for choosing a script to run. It browses ScriptDir through QFileSystemModel,
 * showing folders and script files; a single click copies a file's name, and a double click either
 * opens a folder or runs OK with the full path. OK calls PrepareToRun and closes with
 * kScriptPickedResult only on success, which is what the Pick hook tests. Edit and Check resolve
 * the typed name through File() the same way.
 */
#include "app/script_picker.h"

#include <QFileInfo>
#include <QFileSystemModel>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/main_form.h"
#include "app/script_control.h"

namespace pellix {

TScrDialog::TScrDialog(QWidget* parent, TScriptControl& control) : QDialog(parent), Control_(control) {
    setObjectName("ScrDialog");
    setWindowTitle("Execute Script");
    auto* top = new QVBoxLayout(this);
    top->addWidget(new QLabel("Choose a script file to execute.", this));
    Model_ = new QFileSystemModel(this);
    Model_->setNameFilters({"*.scr", "*.SCR"});
    // Files that do not match the filters are hidden instead of shown disabled.
    Model_->setNameFilterDisables(false);
    // NoDot hides "." but keeps "..", so a double click on ".." moves up a folder.
    Model_->setFilter(QDir::Files | QDir::AllDirs | QDir::NoDot);
    View_ = new QListView(this);
    View_->setModel(Model_);
    View_->setRootIndex(Model_->setRootPath(Control_.ScriptDir()));
    top->addWidget(View_);
    Name_ = new QLineEdit(this);
    Name_->setObjectName("FileName");
    top->addWidget(Name_);
    auto* row = new QHBoxLayout;
    auto* edit = new QPushButton("Edit script", this);
    auto* check = new QPushButton("Check", this);
    auto* help = new QPushButton("&Help", this);
    auto* ok = new QPushButton("OK", this);
    auto* cancel = new QPushButton("Cancel", this);
    ok->setDefault(true);
    for (QPushButton* b : {edit, check, help, ok, cancel}) row->addWidget(b);
    top->addLayout(row);
    help->setEnabled(false);
    connect(View_, &QListView::clicked, this, [this](const QModelIndex& i) {
        if (Model_->isDir(i)) return;
        // Only the bare name is copied; File() joins it to the current root.
        Name_->setText(Model_->fileName(i));
    });
    connect(View_, &QListView::doubleClicked, this, [this](const QModelIndex& i) {
        if (Model_->isDir(i)) {
            View_->setRootIndex(Model_->setRootPath(Model_->filePath(i)));
            return;
        }
        Name_->setText(Model_->filePath(i));
        Ok();
    });
    connect(ok, &QPushButton::clicked, this, &TScrDialog::Ok);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(edit, &QPushButton::clicked, this, &TScrDialog::EditScript);
    connect(check, &QPushButton::clicked, this, &TScrDialog::Check);
}

QString TScrDialog::File() const {
    const QString name = Name_->text().trimmed();
    // Absolute names are returned as they are. A relative one such as "dial.scr", with root
    // /home/u/scripts, becomes /home/u/scripts/dial.scr.
    if (name.isEmpty() || QFileInfo(name).isAbsolute()) return name;
    return Model_->rootPath() + "/" + name;
}

void TScrDialog::Ok() {
    const QString error = Control_.PrepareToRun(File());
    if (!error.isEmpty()) {
        // The parent must be the main form, since it is cast to TMainform to show the message.
        static_cast<TMainform*>(parentWidget())->ShowMessage(error);
        return;
    }
    done(kScriptPickedResult);
}

void TScrDialog::EditScript() {
    auto* form = static_cast<TMainform*>(parentWidget());
    const QString file = File();
    if (file.isEmpty()) form->ShowMessage("No script file to edit");
    else if (!QFileInfo(file).isFile()) form->ShowMessage("Script does not exist");
    else Control_.OpenEditor(file);
}

// Checking prepares the file on the control's shared engine, so it is refused while a script runs.
void TScrDialog::Check() {
    auto* form = static_cast<TMainform*>(parentWidget());
    const QString file = File();
    if (file.isEmpty()) {
        form->ShowMessage("No script to check");
        return;
    }
    if (Control_.ScriptRunning()) {
        form->ShowMessage("Wait until current script finishes executing");
        return;
    }
    if (!QFileInfo(file).isFile()) {
        form->ShowMessage("Script does not exist");
        return;
    }
    const QString error = CheckScriptFile(Control_.Scr1(), file);
    form->ShowMessage(error.isEmpty() ? QString("Script is OK to use.") : error);
}

}  // namespace pellix
