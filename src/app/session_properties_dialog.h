// The entry editor "Session properties" and the icon picker.
#pragma once
#include <QDialog>
#include <functional>
#include <string>
#include <vector>

#include "phonebook/phone_book.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;

namespace pellix {

constexpr int kIconCount = 16;
// The phone book's icon for an "Image" index (0 when it is not a number).
QIcon PhoneIcon(const std::string& image);

// Icon picker: a double click chooses.
class TIMForm : public QDialog {
    Q_OBJECT
public:
    explicit TIMForm(QWidget* parent = nullptr);
    int Chosen() const { return Chosen_; }
    QListWidget* Icons = nullptr;

private:
    int Chosen_ = -1;
};

class TPhoneNum : public QDialog {
    Q_OBJECT
public:
    // `devices`: the telephony device's list; `portOpen` disables the choice.
    TPhoneNum(const TPhoneEntry& entry, const std::vector<std::string>& devices, bool portOpen,
              QWidget* parent = nullptr);

    // The entry with the editor's fields; `withProtocol` takes the protocol list too.
    TPhoneEntry Result(bool withProtocol) const;

    // Hooks: the modal questions and the outside dialogs.
    std::function<bool(const QString&)> Confirm;
    std::function<bool(QString& file)> FindScript;
    std::function<void(const QString& file)> EditScript;
    std::function<void(TPhoneEntry& entry)> TransferOptions;

    QLineEdit *Name = nullptr, *Phone = nullptr, *Script = nullptr, *Host = nullptr, *Port = nullptr;
    QComboBox *Device = nullptr, *Protocol = nullptr;
    QCheckBox *Serial = nullptr, *Tcp = nullptr, *Client = nullptr, *Server = nullptr, *Answer = nullptr;
    QPushButton *FindButton = nullptr, *NewButton = nullptr, *EditButton = nullptr, *ConfigButton = nullptr,
                *OptionsButton = nullptr;
    QLabel *Last = nullptr, *Icon = nullptr;

    // The buttons' actions.
    void ConfigureDevice();
    void NewScript();
    void PickIcon();

protected:
    bool eventFilter(QObject* o, QEvent* e) override;
    void showEvent(QShowEvent* e) override;

private:
    void DeviceChosen(int index);
    TPhoneEntry Entry_;
};

}  // namespace pellix
