// Quick connect: the "Select comport" dialog (serial port or TCP/IP host),
// its settings keys, and the flow that ends in a connection.
#pragma once
#include <QDialog>
#include <string>
#include <vector>

#include "phonebook/entry_line.h"
#include "platform/profile.h"

class QLineEdit;
class QListWidget;
class QRadioButton;

namespace pellix {

class TMainform;

constexpr int kQuickSerial = 3;   // the device layer numbers
constexpr int kQuickTcp = 4;

// The "D..." keys of section "MAIN".
struct TQuickSettings {
    std::string DefCom = "0", DefIP = "127.0.0.1", DefPort = "23";
    TLineSettings Line{7, 0, 0, 0, false, false, false, false, 17, 19};
    std::string Init;   // stored as "`" when empty
    int Type = kQuickSerial;

    void Read(TProfile& reg);
    void Write(TProfile& reg) const;
};

class TQuickForm : public QDialog {
    Q_OBJECT
public:
    // `ports`: the "Direct to COM" numbers of the device list.
    TQuickForm(const TQuickSettings& s, const std::vector<int>& ports, QWidget* parent = nullptr);

    int Type() const;
    int ComNumber() const;   // 0 when there is none
    std::string Host() const;
    std::string Port() const;

    QRadioButton *Serial = nullptr, *Tcp = nullptr;
    QListWidget* ComList = nullptr;
    QLineEdit *HostEdit = nullptr, *PortEdit = nullptr;
};

// The whole quick-connect flow on the window's connection control.
void RunQuickConnect(TMainform& form);

}  // namespace pellix
