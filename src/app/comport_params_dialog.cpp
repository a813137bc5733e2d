// The "Comport parameters" dialog.
#include "app/comport_params_dialog.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QIntValidator>
#include <QLineEdit>
#include <QVBoxLayout>

#include "app/main_settings.h"
#include "platform/profile.h"

namespace pellix {

// Each field starts from a default-constructed TLineSettings and an empty init string. Only the
// reconnect box is read from the settings file, and only once, here.
TComParams::TComParams(QWidget* parent) : QDialog(parent) {
    setWindowTitle("Comport parameters");
    setObjectName("ComParams");
    auto* layout = new QVBoxLayout(this);
    auto* form = new QFormLayout;
    // Each combo gets an object name so the widgets can be found by name.
    auto combo = [this](const char* name, const QStringList& items) {
        auto* c = new QComboBox(this);
        c->setObjectName(name);
        c->addItems(items);
        return c;
    };
    // The item order is what the indices in TLineSettings refer to: BaudIndex 0 is 300 and 9 is
    // 115200, and DataIndex 0 is 8 bits.
    Baud = combo("Baud", {"300", "600", "1200", "2400", "4800", "9600", "19200", "38400", "57600", "115200"});
    Parity = combo("Parity", {"None", "Odd", "Even", "Mark", "Space"});
    DataBits = combo("DataBits", {"8", "7", "6", "5"});
    StopBits = combo("StopBits", {"1", "2"});
    form->addRow("&Baud Rate", Baud);
    form->addRow("&Parity", Parity);
    form->addRow("&Data bits", DataBits);
    form->addRow("&Stop Bits", StopBits);
    layout->addLayout(form);

    auto* flow = new QGroupBox("&Flow Control", this);
    auto* fl = new QFormLayout(flow);
    DtrDsr = new QCheckBox("DTR/DSR", flow);
    RtsCts = new QCheckBox("RTS/CTS", flow);
    SwTransmit = new QCheckBox("Software Transmit", flow);
    SwReceive = new QCheckBox("Software Recieve", flow);
    for (QCheckBox* c : {DtrDsr, RtsCts, SwTransmit, SwReceive}) fl->addRow(c);
    Xon = new QLineEdit(flow);
    Xoff = new QLineEdit(flow);
    // The validators keep typed values within 0..255, but a field can still be left empty; Line()
    // falls back for that case.
    for (QLineEdit* e : {Xon, Xoff}) e->setValidator(new QIntValidator(0, 255, e));
    fl->addRow("Xon char:", Xon);
    fl->addRow("Xoff char:", Xoff);
    layout->addWidget(flow);

    InitString = new QLineEdit(this);
    InitString->setObjectName("InitString");
    // The init string is capped at 60 characters while it is typed.
    InitString->setMaxLength(60);
    auto* il = new QFormLayout;
    il->addRow("Initialize string to send", InitString);
    layout->addLayout(il);

    Reconnect = new QCheckBox("Reconnect when a vanished serial device returns", this);
    Reconnect->setObjectName("Reconnect");
    Reconnect->setChecked(TProfile(kSettingsFile, kSettingsSection).ReadBoolean(kSerialReconnectKey));
    layout->addWidget(Reconnect);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    // Only the reconnect option is saved here, on OK. The line settings and init string are not
    // saved by this dialog; Line() and Init() return them.
    connect(buttons, &QDialogButtonBox::accepted, this, [this] {
        TProfile(kSettingsFile, kSettingsSection).WriteBoolean(kSerialReconnectKey, Reconnect->isChecked());
        accept();
    });
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);
    SetValues(TLineSettings{}, "");
}

void TComParams::SetValues(const TLineSettings& s, const std::string& init) {
    // Each index chooses an item in the order the combos were filled in the constructor.
    Baud->setCurrentIndex(s.BaudIndex);
    Parity->setCurrentIndex(s.Parity);
    DataBits->setCurrentIndex(s.DataIndex);
    StopBits->setCurrentIndex(s.StopIndex);
    DtrDsr->setChecked(s.DtrDsr);
    RtsCts->setChecked(s.RtsCts);
    SwTransmit->setChecked(s.SwTransmit);
    SwReceive->setChecked(s.SwReceive);
    Xon->setText(QString::number(s.Xon));
    Xoff->setText(QString::number(s.Xoff));
    InitString->setText(QString::fromStdString(init));
}

TLineSettings TComParams::Line() const {
    TLineSettings s;
    s.BaudIndex = Baud->currentIndex();
    s.Parity = Parity->currentIndex();
    s.DataIndex = DataBits->currentIndex();
    s.StopIndex = StopBits->currentIndex();
    s.DtrDsr = DtrDsr->isChecked();
    s.RtsCts = RtsCts->isChecked();
    s.SwTransmit = SwTransmit->isChecked();
    s.SwReceive = SwReceive->isChecked();
    bool ok = false;
    // An empty or unparsable field falls back to 17 for Xon and 19 for Xoff, so "" in both gives
    // 17 and 19.
    const int on = Xon->text().toInt(&ok);
    s.Xon = ok ? on : 17;
    const int off = Xoff->text().toInt(&ok);
    s.Xoff = ok ? off : 19;
    return s;
}

std::string TComParams::Init() const { return InitString->text().toStdString(); }

}  // namespace pellix
