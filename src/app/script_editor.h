// The "Script Editor": load, save, check, new, done.
#pragma once
#include <QDialog>
#include <functional>

class QPlainTextEdit;

namespace pellix {

class Tscredit : public QDialog {
    Q_OBJECT
public:
    Tscredit(QWidget* parent, const QString& scriptDir);

    // Hooks: messages, and the file dialogs (a name or empty).
    std::function<void(const QString&)> Message;
    std::function<QString()> AskOpen;
    std::function<QString()> AskSave;

    bool LoadFile(const QString& file);
    void Load();
    bool Save();
    void Check();
    void New();
    void Done();
    const QString& CurrentFile() const { return File_; }
    QPlainTextEdit& Text() { return *Text_; }

private:
    QString Dir_;
    QString File_;
    QPlainTextEdit* Text_;
};

}  // namespace pellix
