// The script picker "Execute Script": choose, edit or check a script file.
#pragma once
#include <QDialog>

class QFileSystemModel;
class QLineEdit;
class QListView;

namespace pellix {

class TScriptControl;

// The picker's result when a script was prepared and should start.
constexpr int kScriptPickedResult = 10;

class TScrDialog : public QDialog {
    Q_OBJECT
public:
    TScrDialog(QWidget* parent, TScriptControl& control);
    QLineEdit& FileName() { return *Name_; }
    // The name field as a path (a bare name lives in the script directory).
    QString File() const;
    void Ok();
    void EditScript();
    void Check();

private:
    TScriptControl& Control_;
    QFileSystemModel* Model_;
    QListView* View_;
    QLineEdit* Name_;
};

}  // namespace pellix
