// The phone-book window "Sessions": lists the entries, creates, edits,
// deletes and dials them, and sets the redial retries and wait.
#pragma once
#include <QDialog>
#include <functional>
#include <string>

#include "phonebook/phone_book.h"

class QSlider;
class QLabel;
class QTreeWidget;
class QToolButton;

namespace pellix {

class TConnectionControl;
class TMainform;

class TPhone : public QDialog {
    Q_OBJECT
public:
    static constexpr int kConnectResult = 10;

    TPhone(TConnectionControl& conn, bool showHints, QWidget* parent = nullptr);

    // Hooks for the modal questions (the flows can run unattended).
    std::function<void(const QString&)> ShowMessage;
    std::function<bool(const QString&)> Confirm;

    void New();
    void Delete();
    void Dial();
    void Properties();
    void Import();
    void Refill();
    // Said once when the window opens: a book over the record limit (written
    // by another program) is listed whole, but takes no new entry.
    void ReportOverLimit();

    QTreeWidget* List = nullptr;
    QSlider *Retries = nullptr, *Wait = nullptr;
    QToolButton *NewButton = nullptr, *DeleteButton = nullptr, *DialButton = nullptr, *PropertiesButton = nullptr,
                *ImportButton = nullptr, *HelpButton = nullptr;

protected:
    bool eventFilter(QObject* o, QEvent* e) override;

private:
    bool Selected() const;
    // Runs the editor on `entry`; false when cancelled.
    bool Edit(TPhoneEntry& entry, bool withProtocol);
    void Select(const std::string& name);
    void Save(const std::string& old, const TPhoneEntry& e);

    TConnectionControl& Conn_;
    QLabel *RetriesLabel_ = nullptr, *WaitLabel_ = nullptr;
};

// The phone-book connect: the window, then the chosen entry's connection.
void RunPhoneBook(TMainform& form);

// The name of the entry selected last, kept across openings.
std::string& LastSelectedEntry();

}  // namespace pellix
