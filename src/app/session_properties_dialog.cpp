// "Session properties" and the icon picker.
#include "app/session_properties_dialog.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDesktopServices>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFormLayout>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QStyle>
#include <QUrl>
#include <QVBoxLayout>

#include "app/comport_params_dialog.h"
#include "phonebook/entry_line.h"
#include "tapi/tapi_device.h"

namespace pellix {

namespace {

// The position in this table is the icon index that an entry's Image field stores as text, so the
// order decides which picture each saved entry shows.
constexpr QStyle::StandardPixmap kIcons[kIconCount] = {
    QStyle::SP_ComputerIcon,       QStyle::SP_DriveNetIcon,        QStyle::SP_DriveHDIcon,
    QStyle::SP_DesktopIcon,        QStyle::SP_DirHomeIcon,         QStyle::SP_TrashIcon,
    QStyle::SP_MessageBoxInformation, QStyle::SP_MessageBoxWarning, QStyle::SP_MessageBoxQuestion,
    QStyle::SP_DriveFDIcon,        QStyle::SP_DriveCDIcon,         QStyle::SP_DirIcon,
    QStyle::SP_FileIcon,           QStyle::SP_MediaPlay,           QStyle::SP_DialogHelpButton,
    QStyle::SP_BrowserReload,
};

// An entry's Protocol number is a position in this list: 0 means no default, and the eleven names
// give indices 0 to 10, the range the editor accepts.
const char* const kProtocols[] = {"No Default", "Xmodem", "Xmodem CRC", "Xmodem 1K", "Xmodem 1KG", "Ymodem",
                                  "YmodemG",    "Zmodem", "Kermit",     "Ascii",     "B+"};

}  // namespace

// The whole string must parse as an integer, otherwise icon 0 is used. For example, "12" gives
// icon 12, while "abc" or "20" give icon 0. The picture comes from the application's current
// style.
QIcon PhoneIcon(const std::string& image) {
    bool ok = false;
    int i = QString::fromStdString(image).toInt(&ok);
    if (!ok || i < 0 || i >= kIconCount) i = 0;
    return QApplication::style()->standardIcon(kIcons[i]);
}

TIMForm::TIMForm(QWidget* parent) : QDialog(parent) {
    setWindowTitle("Icons");
    setObjectName("IconPicker");
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(new QLabel("Double click on the icon you want to use.", this));
    Icons = new QListWidget(this);
    Icons->setViewMode(QListWidget::IconMode);
    Icons->setIconSize(QSize(32, 32));
    Icons->setGridSize(QSize(48, 48));
    // Items are added in index order, so an item's row number is the icon index that PhoneIcon
    // resolves.
    for (int i = 0; i < kIconCount; ++i) Icons->addItem(new QListWidgetItem(PhoneIcon(std::to_string(i)), ""));
    layout->addWidget(Icons);
    // Only a double click sets Chosen_ and accepts. Closing the window any other way leaves
    // Chosen_ at -1, which PickIcon treats as no choice.
    connect(Icons, &QListWidget::itemDoubleClicked, this, [this](QListWidgetItem* item) {
        Chosen_ = Icons->row(item);
        accept();
    });
}

TPhoneNum::TPhoneNum(const TPhoneEntry& entry, const std::vector<std::string>& devices, bool portOpen,
                     QWidget* parent)
    : QDialog(parent), Entry_(entry) {
    setWindowTitle("Session properties");
    setObjectName("SessionProperties");
    // These are default hooks, and callers can replace them because they are public. Confirm is
    // true only for Ok, and FindScript is true only when a file name came back.
    Confirm = [this](const QString& q) {
        return QMessageBox::question(this, windowTitle(), q, QMessageBox::Ok | QMessageBox::Cancel) == QMessageBox::Ok;
    };
    FindScript = [this](QString& file) {
        file = QFileDialog::getOpenFileName(this, "Startup Script", QString(), "Scripts (*.scr);;All Files (*)");
        return !file.isEmpty();
    };
    EditScript = [](const QString& file) { QDesktopServices::openUrl(QUrl::fromLocalFile(file)); };

    auto* layout = new QVBoxLayout(this);
    auto* form = new QFormLayout;
    // Every text field gets its maximum length here and has this dialog as its event filter, which
    // is what lets Enter move from field to field.
    auto edit = [this](const char* name, const std::string& text, int max) {
        auto* e = new QLineEdit(QString::fromStdString(text), this);
        e->setObjectName(name);
        e->setMaxLength(max);
        e->installEventFilter(this);
        return e;
    };
    Name = edit("Name", entry.Name, 20);
    Phone = edit("Phone", entry.Phone, 40);
    form->addRow("Name", Name);
    form->addRow("Phone Number", Phone);

    Device = new QComboBox(this);
    Device->setObjectName("Device");
    for (const auto& d : devices) Device->addItem(QString::fromStdString(d));
    Device->setEnabled(!portOpen);
    form->addRow("Modem Device", Device);

    Script = edit("Script", entry.Script, 80);
    auto* scriptRow = new QHBoxLayout;
    scriptRow->addWidget(Script);
    FindButton = new QPushButton("Find", this);
    NewButton = new QPushButton("New", this);
    EditButton = new QPushButton("Edit", this);
    for (auto* b : {FindButton, NewButton, EditButton}) scriptRow->addWidget(b);
    form->addRow("Startup Script", scriptRow);

    Last = new QLabel(QString::fromStdString(entry.Last), this);
    form->addRow("Last connect", Last);
    Icon = new QLabel(this);
    Icon->setObjectName("Icon");
    Icon->setPixmap(PhoneIcon(entry.Image).pixmap(32, 32));
    Icon->setToolTip("Double click to choose another icon");
    Icon->installEventFilter(this);
    form->addRow("Icon", Icon);

    Host = edit("Host", entry.Wip, 40);
    Port = edit("Port", entry.WPort, 10);
    form->addRow("IP Address", Host);
    form->addRow("Port", Port);
    layout->addLayout(form);

    auto* kinds = new QGridLayout;
    Serial = new QCheckBox("Serial", this);
    Tcp = new QCheckBox("TCP/IP", this);
    Client = new QCheckBox("Client", this);
    Server = new QCheckBox("Server", this);
    kinds->addWidget(Serial, 0, 0);
    kinds->addWidget(Tcp, 0, 1);
    kinds->addWidget(Client, 1, 0);
    kinds->addWidget(Server, 1, 1);
    layout->addLayout(kinds);
    // Any Contype other than "0" or empty counts as TCP/IP. For example, "2" checks TCP/IP and
    // comes back from Result as "1". Wmode is read the same way for Server.
    const bool tcp = entry.Contype != "0" && !entry.Contype.empty();
    Serial->setChecked(!tcp);
    Tcp->setChecked(tcp);
    const bool server = entry.Wmode != "0" && !entry.Wmode.empty();
    Client->setChecked(!server);
    Server->setChecked(server);
    // Each pair is a choice of one.
    auto pair = [this](QCheckBox* a, QCheckBox* b) {
        // clicked arrives after the box has toggled, so clicking a box that is already checked
        // would clear it. Setting it again keeps exactly one box of each pair checked.
        connect(a, &QCheckBox::clicked, this, [a, b] {
            a->setChecked(true);
            b->setChecked(false);
        });
        connect(b, &QCheckBox::clicked, this, [a, b] {
            b->setChecked(true);
            a->setChecked(false);
        });
    };
    pair(Serial, Tcp);
    pair(Client, Server);

    Answer = new QCheckBox("Answer phone instead of dialing", this);
    // Only the exact value "1" turns on automatic answer.
    Answer->setChecked(entry.AA == "1");
    layout->addWidget(Answer);

    Protocol = new QComboBox(this);
    Protocol->setObjectName("Protocol");
    for (const char* p : kProtocols) Protocol->addItem(p);
    Protocol->setCurrentIndex(entry.Protocol >= 0 && entry.Protocol <= 10 ? entry.Protocol : 0);
    auto* pf = new QFormLayout;
    pf->addRow("Default protocol", Protocol);
    layout->addLayout(pf);

    auto* more = new QHBoxLayout;
    OptionsButton = new QPushButton("File Transfer Options", this);
    ConfigButton = new QPushButton("Configure device", this);
    more->addWidget(OptionsButton);
    more->addWidget(ConfigButton);
    layout->addLayout(more);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);

    // The entry's device, else the first one, written back into the entry.
    const int at = Device->findText(QString::fromStdString(entry.Device));
    // DeviceChosen is called by hand because activated fires only on user choices. This updates
    // Entry_'s Device and Port even if the list is never touched. With no devices, the entry keeps
    // what it had.
    if (Device->count()) {
        Device->setCurrentIndex(at >= 0 ? at : 0);
        DeviceChosen(Device->currentIndex());
    }
    connect(Device, &QComboBox::activated, this, [this](int i) { DeviceChosen(i); });

    auto syncEdit = [this] { EditButton->setEnabled(!Script->text().isEmpty()); };
    connect(Script, &QLineEdit::textChanged, this, syncEdit);
    syncEdit();
    connect(FindButton, &QPushButton::clicked, this, [this] {
        QString f;
        if (FindScript(f)) Script->setText(f);
    });
    connect(NewButton, &QPushButton::clicked, this, [this] { NewScript(); });
    connect(EditButton, &QPushButton::clicked, this, [this] {
        if (!Script->text().isEmpty()) EditScript(Script->text());
    });
    connect(ConfigButton, &QPushButton::clicked, this, [this] { ConfigureDevice(); });
    // TransferOptions can be assigned after construction, so showEvent checks it again whenever
    // the dialog appears.
    OptionsButton->setEnabled(false);   // until the window hands over the options dialog
    connect(OptionsButton, &QPushButton::clicked, this, [this] {
        if (TransferOptions) TransferOptions(Entry_);
    });
}

void TPhoneNum::showEvent(QShowEvent* e) {
    OptionsButton->setEnabled(static_cast<bool>(TransferOptions));
    QDialog::showEvent(e);
}

// A negative index means nothing is selected and is ignored. For a device whose DirectComNumber is
// non-zero, Port takes the one character after the kDirectToCom prefix and the Configure button is
// enabled. Any other device stores Port "0".
void TPhoneNum::DeviceChosen(int index) {
    if (index < 0) return;
    const std::string d = Device->itemText(index).toStdString();
    Entry_.Device = d;
    const int com = DirectComNumber(d);
    Entry_.Port = com ? d.substr(std::string(kDirectToCom).size(), 1) : "0";
    ConfigButton->setEnabled(com != 0);
}

void TPhoneNum::ConfigureDevice() {
    if (DirectComNumber(Entry_.Device) == 0) return;   // a line device has its own settings
    // Cancelling leaves Entry_ untouched. Only an accepted dialog writes the line settings and the
    // init string back.
    TComParams params(this);
    params.SetValues(LineSettingsOf(Entry_), Entry_.Init);
    if (params.exec() != QDialog::Accepted) return;
    StoreLineSettings(params.Line(), Entry_);
    Entry_.Init = params.Init();
}

void TPhoneNum::NewScript() {
    // The question is asked only when a script name is already present. Declining it, or
    // cancelling the file dialog, leaves the field unchanged. A chosen file goes into the field
    // and then straight to EditScript.
    if (!Script->text().isEmpty() && !Confirm("You allready have a script. Make a new one?")) return;
    QString f;
    if (!FindScript(f)) return;
    Script->setText(f);
    EditScript(f);
}

void TPhoneNum::PickIcon() {
    TIMForm picker(this);
    // The chosen row is stored as decimal text; for example, row 5 becomes Image "5". The label is
    // then redrawn from that same text.
    if (picker.exec() != QDialog::Accepted || picker.Chosen() < 0) return;
    Entry_.Image = std::to_string(picker.Chosen());
    Icon->setPixmap(PhoneIcon(Entry_.Image).pixmap(32, 32));
}

bool TPhoneNum::eventFilter(QObject* o, QEvent* e) {
    if (o == Icon && e->type() == QEvent::MouseButtonDblClick) {
        PickIcon();
        return true;
    }
    // Enter moves on to the next field, as in a form.
    if (e->type() == QEvent::KeyPress && qobject_cast<QLineEdit*>(o)) {
        // The key press is consumed after moving focus, so it goes no further to the line edit or
        // the dialog.
        const int key = static_cast<QKeyEvent*>(e)->key();
        if (key == Qt::Key_Return || key == Qt::Key_Enter) {
            focusNextChild();
            return true;
        }
    }
    return QDialog::eventFilter(o, e);
}

// The result starts from Entry_, so Device, Port, Init, Image and any TransferOptions changes
// carry over. Name, host and port are trimmed; the phone number and script are not. The Port field
// fills WPort, because Entry_.Port holds the COM character. Without withProtocol, the loaded
// Protocol stays.
TPhoneEntry TPhoneNum::Result(bool withProtocol) const {
    TPhoneEntry e = Entry_;
    e.Name = Name->text().trimmed().toStdString();
    e.Phone = Phone->text().toStdString();
    e.Contype = Tcp->isChecked() ? "1" : "0";
    e.Wmode = Server->isChecked() ? "1" : "0";
    e.Wip = Host->text().trimmed().toStdString();
    e.WPort = Port->text().trimmed().toStdString();
    e.AA = Answer->isChecked() ? "1" : "0";
    e.Script = Script->text().toStdString();
    if (withProtocol) e.Protocol = Protocol->currentIndex();
    return e;
}

}  // namespace pellix
