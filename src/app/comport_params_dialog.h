// "Comport parameters": line settings and the initialisation string, for a
// phone-book entry or for quick connect, and the serial reconnect option
// (settings key "SerialReconnect", written on OK).
#pragma once
#include <QDialog>
#include <string>

#include "phonebook/entry_line.h"

namespace pellix {
constexpr char kSerialReconnectKey[] = "SerialReconnect";
}

class QCheckBox;
class QComboBox;
class QLineEdit;

namespace pellix {

class TComParams : public QDialog {
    Q_OBJECT
public:
    explicit TComParams(QWidget* parent = nullptr);

    void SetValues(const TLineSettings& line, const std::string& init);
    TLineSettings Line() const;
    std::string Init() const;

    QComboBox *Baud = nullptr, *Parity = nullptr, *DataBits = nullptr, *StopBits = nullptr;
    QCheckBox *DtrDsr = nullptr, *RtsCts = nullptr, *SwTransmit = nullptr, *SwReceive = nullptr;
    QLineEdit *Xon = nullptr, *Xoff = nullptr, *InitString = nullptr;
    QCheckBox* Reconnect = nullptr;   // the program-wide serial reconnect option
};

}  // namespace pellix
