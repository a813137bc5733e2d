// "File transfer protocol options": the transfer options of the current entry.
#pragma once
#include <QDialog>

#include "phonebook/phone_book.h"

class QCheckBox;
class QComboBox;
class QLineEdit;

namespace pellix {

class TPxCustomProtocol;

class TProtocolOptionsDialog : public QDialog {
    Q_OBJECT
public:
    // Preset from the protocol's properties and the auto-Zmodem flag.
    TProtocolOptionsDialog(QWidget* parent, TPxCustomProtocol& protocol, bool autoZmodem, bool hints);
    // The controls into the entry (check boxes "1"/"0", lists their index,
    // edits their text cut to the field) and the auto-Zmodem flag.
    void Store(TPhoneEntry& entry, bool& autoZmodem) const;

    QCheckBox* Check(const char* name) const;
    QComboBox* List(const char* name) const;
    QLineEdit* Edit(const char* name) const;
};

}  // namespace pellix
