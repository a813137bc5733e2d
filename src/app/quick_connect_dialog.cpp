// Quick connect.
#include "app/quick_connect_dialog.h"

#include <charconv>

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

#include "app/comport_params_dialog.h"
#include "app/connection_control.h"
#include "app/main_form.h"
#include "app/terminal_widget.h"
#include "tapi/tapi_device.h"

namespace pellix {

namespace {

// Marker stored in place of an empty init string so that the key still exists; Read turns it back
// into an empty string.
constexpr char kEmptyInit[] = "`";

// Each of these helpers returns the fallback when the key is absent, so the typed reader is only
// called for a key that exists.
int IntKey(TProfile& reg, const char* key, int fallback) {
    return reg.ValueExists(key) ? reg.ReadInteger(key) : fallback;
}
bool BoolKey(TProfile& reg, const char* key, bool fallback) {
    return reg.ValueExists(key) ? reg.ReadBoolean(key) : fallback;
}
std::string StringKey(TProfile& reg, const char* key, const std::string& fallback) {
    return reg.ValueExists(key) ? reg.ReadString(key) : fallback;
}
// A character code; anything else in the file is the default.
int ByteKey(TProfile& reg, const char* key, int fallback) {
    // An absent key reads as "", which fails the parse and gives the fallback. For example, "17"
    // gives 17, while "17x" (parse stops early), "300" (above 255) and "-1" all give the fallback.
    const std::string text = StringKey(reg, key, "");
    int v = -1;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    return ec == std::errc() && end == text.data() + text.size() && v >= 0 && v <= 255 ? v : fallback;
}

}  // namespace

void TQuickSettings::Read(TProfile& reg) {
    DefCom = StringKey(reg, "DefCom", "0");
    DefIP = StringKey(reg, "DefIP", "127.0.0.1");
    DefPort = StringKey(reg, "DefPort", "23");
    // The indexes are clamped rather than rejected: a stored DBaud of 12 reads as 9, and -3 reads
    // as 0.
    Line.BaudIndex = std::clamp(IntKey(reg, "DBaud", 7), 0, 9);
    Line.DataIndex = std::clamp(IntKey(reg, "DDBits", 0), 0, 3);
    Line.StopIndex = std::clamp(IntKey(reg, "DSBits", 0), 0, 1);
    Line.Parity = std::clamp(IntKey(reg, "DParity", 0), 0, 4);
    Line.DtrDsr = BoolKey(reg, "DDTR", false);
    Line.RtsCts = BoolKey(reg, "DRts", false);
    Line.SwTransmit = BoolKey(reg, "DSWT", false);
    Line.SwReceive = BoolKey(reg, "DSWR", false);
    Line.Xon = ByteKey(reg, "DXon", 17);
    Line.Xoff = ByteKey(reg, "DXoff", 19);
    Init = StringKey(reg, "DInit", "");
    // Undoes the marker that Write stores for an empty init string.
    if (Init == kEmptyInit) Init.clear();
    // Any stored type other than kQuickTcp, including unknown numbers, reads back as serial.
    Type = IntKey(reg, "DefaultQType", kQuickSerial) == kQuickTcp ? kQuickTcp : kQuickSerial;
}

void TQuickSettings::Write(TProfile& reg) const {
    reg.WriteString("DefCom", DefCom);
    reg.WriteString("DefIP", DefIP);
    reg.WriteString("DefPort", DefPort);
    reg.WriteInteger("DBaud", Line.BaudIndex);
    reg.WriteInteger("DDBits", Line.DataIndex);
    reg.WriteInteger("DSBits", Line.StopIndex);
    reg.WriteInteger("DParity", Line.Parity);
    reg.WriteBoolean("DDTR", Line.DtrDsr);
    reg.WriteBoolean("DRts", Line.RtsCts);
    reg.WriteBoolean("DSWT", Line.SwTransmit);
    reg.WriteBoolean("DSWR", Line.SwReceive);
    // Xon and Xoff are written as decimal text, which is the form ByteKey parses back.
    reg.WriteString("DXon", std::to_string(Line.Xon));
    reg.WriteString("DXoff", std::to_string(Line.Xoff));
    // An empty value would read back as absent.
    reg.WriteString("DInit", Init.empty() ? kEmptyInit : Init);
    reg.WriteInteger("DefaultQType", Type);
}

// Preselects the radio button of the saved type, lists each port as "Com<n>" and selects the saved
// DefCom.
TQuickForm::TQuickForm(const TQuickSettings& s, const std::vector<int>& ports, QWidget* parent) : QDialog(parent) {
    setWindowTitle("Select comport");
    setObjectName("QuickForm");
    auto* layout = new QVBoxLayout(this);
    auto* kinds = new QHBoxLayout;
    Serial = new QRadioButton("Serial", this);
    Tcp = new QRadioButton("TCPIP", this);
    kinds->addWidget(Serial);
    kinds->addWidget(Tcp);
    layout->addLayout(kinds);
    (s.Type == kQuickTcp ? Tcp : Serial)->setChecked(true);

    layout->addWidget(new QLabel("Com port", this));
    ComList = new QListWidget(this);
    for (int n : ports) ComList->addItem("Com" + QString::number(n));
    layout->addWidget(ComList);
    // MatchFixedString compares without case, so a saved "COM3" still selects "Com3". When nothing
    // matches, the first row is used; an empty list leaves no current item, and ComNumber then
    // reports 0.
    const auto found = ComList->findItems(QString::fromStdString(s.DefCom), Qt::MatchFixedString);
    if (!found.isEmpty()) ComList->setCurrentItem(found.front());
    else if (ComList->count()) ComList->setCurrentRow(0);

    auto* f = new QFormLayout;
    HostEdit = new QLineEdit(QString::fromStdString(s.DefIP), this);
    PortEdit = new QLineEdit(QString::fromStdString(s.DefPort), this);
    f->addRow("Host", HostEdit);
    f->addRow("Port", PortEdit);
    layout->addLayout(f);

    auto* buttons = new QDialogButtonBox(this);
    buttons->addButton("&Next >", QDialogButtonBox::AcceptRole);
    buttons->addButton(QDialogButtonBox::Cancel);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);
    // Enables only the fields of the checked kind. One connection to Serial is enough, because
    // checking either button of the exclusive pair toggles Serial; the direct call sets the
    // starting state.
    auto sync = [this] {
        ComList->setEnabled(Serial->isChecked());
        HostEdit->setEnabled(Tcp->isChecked());
        PortEdit->setEnabled(Tcp->isChecked());
    };
    connect(Serial, &QRadioButton::toggled, this, sync);
    sync();
}

int TQuickForm::Type() const { return Tcp->isChecked() ? kQuickTcp : kQuickSerial; }

int TQuickForm::ComNumber() const {
    const QListWidgetItem* item = ComList->currentItem();
    // mid(3) drops the "Com" prefix that the constructor added, so "Com12" gives 12.
    return item ? item->text().mid(3).toInt() : 0;
}

std::string TQuickForm::Host() const { return HostEdit->text().trimmed().toStdString(); }
std::string TQuickForm::Port() const { return PortEdit->text().trimmed().toStdString(); }

// Disconnects a TCP session if the user agrees, reads the saved choices, asks for the target where
// needed, saves the answers, and hands a TQuickChoice to the connection control.
void RunQuickConnect(TMainform& form) {
    TConnectionControl& conn = form.Connection();
    TPxWinsockPort& port = form.Comport();
    // Only a winsock connection brings this prompt; an open serial connection meets the
    // device-layer confirmation further down instead.
    if (form.Online() && port.DeviceLayer() == dlWinsock) {
        if (!form.Confirm("You are online. Disconnect?")) return;
        conn.Hangup();
    }
    TProfile reg(kSettingsFile, kSettingsSection);
    TQuickSettings s;
    s.Read(reg);
    // Device names for which DirectComNumber returns 0 are left out of the port list.
    std::vector<int> ports;
    for (const std::string& d : conn.DeviceList())
        if (const int n = DirectComNumber(d)) ports.push_back(n);

    TQuickChoice choice;
    // The dialog is shown when the port is closed or the last type was TCP. An open port with a
    // serial type reuses the saved DefCom without asking.
    if (!port.Open() || s.Type == kQuickTcp) {
        TQuickForm dlg(s, ports, &form);
        if (dlg.exec() != QDialog::Accepted) return;
        s.Type = dlg.Type();
        s.DefIP = dlg.Host();
        s.DefPort = dlg.Port();
        if (s.Type == kQuickSerial) {
            choice.ComNumber = dlg.ComNumber();
            // Stored in the same "Com<n>" form as the list text so the next dialog finds it again;
            // "0" when no port was selected.
            s.DefCom = choice.ComNumber ? "Com" + std::to_string(choice.ComNumber) : "0";
        }
    } else {
        // "Com" and a number; anything else (or a number beyond int) is no port.
        const char* digits = s.DefCom.c_str() + std::min<size_t>(3, s.DefCom.size());
        if (std::from_chars(digits, s.DefCom.c_str() + s.DefCom.size(), choice.ComNumber).ec != std::errc())
            choice.ComNumber = 0;
    }
    // Saved before the branches so the chosen type persists even when a later step returns.
    reg.WriteInteger("DefaultQType", s.Type);
    form.Settings().DefaultQType = s.Type;   // else the exit writes the old one back
    choice.Tcp = s.Type == kQuickTcp;
    if (choice.Tcp) {
        reg.WriteString("DefIP", s.DefIP);
        reg.WriteString("DefPort", s.DefPort);
        choice.Host = s.DefIP;
        choice.Port = s.DefPort;
    } else {
        // Without a port, "0" is stored and the flow stops before the line dialog.
        if (choice.ComNumber == 0) {
            reg.WriteString("DefCom", "0");
            form.ShowMessage("No Comport to connect to");
            return;
        }
        reg.WriteString("DefCom", s.DefCom);
        // Cancelling here returns after DefaultQType and DefCom are already saved; the line
        // settings and init string are written only on acceptance.
        TComParams params(&form);
        params.SetValues(s.Line, s.Init);
        if (params.exec() != QDialog::Accepted) return;
        s.Line = params.Line();
        s.Init = params.Init();
        s.Write(reg);
        choice.Line = s.Line;
        choice.Init = s.Init;
    }
    // A TCP choice needs the winsock layer and a serial one the Win32 layer; only a switch with an
    // open port needs confirmation.
    const TDeviceLayer wanted = choice.Tcp ? dlWinsock : dlWin32;
    if (port.Open() && port.DeviceLayer() != wanted &&
        !form.Confirm("You are about to switch device layers with an open connection. Continue?"))
        return;
    conn.QuickConnect(choice);
}

}  // namespace pellix
