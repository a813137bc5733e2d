/*
 * Builds the transfer-options dialog from a protocol's properties and writes the edited values
 * back into a phone entry's text fields. Each control's object name is also the name of a
 * phone-entry field. Store finds the controls by that name and the fields through PhoneFields, so
 * the names used in the constructor and in Store must agree. The auto-Zmodem check is not tied to
 * the entry: Store hands it back separately.
 */
#include "app/protocol_options_dialog.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QGridLayout>
#include <QIntValidator>
#include <QLineEdit>
#include <QVBoxLayout>

#include "protocols/protocol_component.h"

namespace pellix {

namespace {

// One check box; its object name doubles as the entry field it is stored in.
struct CheckDef {
    const char* Name;     // entry field
    const char* Caption;
    const char* Hint;
};
// The order must match the getters in the constructor's generalOn array, since they are paired by
// index.
constexpr CheckDef kGeneralChecks[] = {
    {"Hincom", "Honor incoming directory", "Create the directories an incoming file names"},
    {"IncOut", "Include outgoing directory", "Send each file's directory with its name"},
    {"RtsLow", " Set RTS low for disk writes", "Hold the sender off while a block is written"},
    {"Abortcd", "Abort if carrier (DCD) lost", "End the transfer when the carrier drops"},
};
constexpr CheckDef kZmodemChecks[] = {
    {"FileOver", "File options override", "Use this side's file managment instead of the sender's"},
    {"SkipNew", "Skip if not existing", "Receive only files that exist here already"},
    {"Crash", "Crash recovery", "Resume an interrupted file"},
    {"Z8K", "8K mode", "Send 8K blocks"},
};
// A list's index is what gets stored, so the item order gives the stored value its meaning:
// "append" is stored as 3.
const QStringList kCollisions = {"none", "reject ", "rename ", "overwrite "};
const QStringList kManagement = {"none", "newer or longer", "CRC different", "append", "overwrite", "newer",
                                 "different", "reject"};
const QStringList kTranslations = {"none", "strip", "add CR before", "add LF after"};

// Truncates the text to the field's width from PhoneFields. A width of 0 or an unknown field
// leaves the text whole; width 3 turns "1024" into "102".
std::string Cut(const QString& text, const char* field) {
    std::string v = text.toStdString();
    for (const auto& f : PhoneFields())
        if (std::string(f.Name) == field && f.Width > 0 && v.size() > f.Width) v.resize(f.Width);
    return v;
}

// Maps a field name to the entry's string member through the pointer-to-member in PhoneFields. It
// returns null when the field is unknown or has no member, and Store then skips it.
std::string* Member(TPhoneEntry& e, const char* field) {
    for (const auto& f : PhoneFields())
        if (std::string(f.Name) == field && f.Member) return &(e.*f.Member);
    return nullptr;
}

}  // namespace

TProtocolOptionsDialog::TProtocolOptionsDialog(QWidget* parent, TPxCustomProtocol& p, bool autoZmodem, bool hints)
    : QDialog(parent) {
    setObjectName("ProtocolOptions");
    setWindowTitle("File transfer protocol options");
    auto* top = new QVBoxLayout(this);
    auto check = [&](QLayout* l, const CheckDef& d, bool on) {
        auto* c = new QCheckBox(d.Caption, this);
        c->setObjectName(d.Name);
        c->setChecked(on);
        if (hints) c->setToolTip(d.Hint);
        l->addWidget(c);
    };
    auto list = [&](const char* name, const QStringList& items, int index) {
        auto* c = new QComboBox(this);
        c->setObjectName(name);
        c->addItems(items);
        // A stored index outside the list is clamped: 9 on the four collision items selects index
        // 3, and a negative one selects 0.
        c->setCurrentIndex(std::clamp(index, 0, static_cast<int>(items.size()) - 1));
        return c;
    };
    auto edit = [&](const char* name, int value) {
        auto* e = new QLineEdit(QString::number(value), this);
        e->setObjectName(name);
        // The validator limits typed text to whole numbers from 0 to 65535.
        e->setValidator(new QIntValidator(0, 65535, e));
        return e;
    };

    auto* general = new QGroupBox("General", this);
    auto* gl = new QVBoxLayout(general);
    auto* collisions = new QFormLayout;
    collisions->addRow("Name collision", list("NameC", kCollisions, p.WriteFailAction()));
    gl->addLayout(collisions);
    const bool generalOn[] = {p.HonorDirectory(), p.IncludeDirectory(), p.RTSLowForWrite(), p.AbortNoCarrier()};
    // generalOn and kGeneralChecks are paired by position, four each.
    for (int i = 0; i < 4; ++i) check(gl, kGeneralChecks[i], generalOn[i]);
    top->addWidget(general);

    auto* kermit = new QGroupBox("Kermit", this);
    auto* kl = new QFormLayout(kermit);
    kl->addRow("Block length:", edit("KBlock", p.KermitMaxLen()));
    kl->addRow("Windows:", edit("KWindows", p.KermitMaxWindows()));
    kl->addRow("Timeout (seconds):", edit("KTimeout", p.KermitTimeoutSecs()));
    top->addWidget(kermit);

    auto* zmodem = new QGroupBox("Zmodem", this);
    auto* zl = new QVBoxLayout(zmodem);
    auto* mgmt = new QFormLayout;
    mgmt->addRow("File managment:", list("Fileman", kManagement, p.ZmodemFileOption()));
    zl->addLayout(mgmt);
    const bool zOn[] = {p.ZmodemOptionOverride(), p.ZmodemSkipNoFile(), p.ZmodemRecover(), p.Zmodem8K()};
    for (int i = 0; i < 4; ++i) check(zl, kZmodemChecks[i], zOn[i]);
    // Auto Zmodem is a program setting, not an entry field. It sits among the Zmodem checks, but
    // Store returns it through its own argument.
    check(zl, {"AutoZmodem", "Auto Zmodem download", "Start receiving when the other side starts a Zmodem send"},
          autoZmodem);
    top->addWidget(zmodem);

    auto* ascii = new QGroupBox("ASCII", this);
    auto* al = new QFormLayout(ascii);
    al->addRow("Character delay (ms):", edit("CharDelay", p.AsciiCharDelay()));
    al->addRow("Line delay (ms):", edit("Linedelay", p.AsciiLineDelay()));
    al->addRow("CR translation:", list("CRTrans", kTranslations, p.AsciiCRTranslation()));
    al->addRow("LF translation:", list("LFTrans", kTranslations, p.AsciiLFTranslation()));
    al->addRow("End of file time-out (ticks):", edit("EofTo", p.AsciiEOFTimeout()));
    top->addWidget(ascii);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    top->addWidget(buttons);
}

// The lookups go by object name; a name not set in the constructor yields null.
QCheckBox* TProtocolOptionsDialog::Check(const char* name) const { return findChild<QCheckBox*>(name); }
QComboBox* TProtocolOptionsDialog::List(const char* name) const { return findChild<QComboBox*>(name); }
QLineEdit* TProtocolOptionsDialog::Edit(const char* name) const { return findChild<QLineEdit*>(name); }

void TProtocolOptionsDialog::Store(TPhoneEntry& e, bool& autoZmodem) const {
    autoZmodem = Check("AutoZmodem")->isChecked();
    for (const auto* set : {kGeneralChecks, kZmodemChecks})
        for (int i = 0; i < 4; ++i)
            if (std::string* m = Member(e, set[i].Name)) m->assign(1, Check(set[i].Name)->isChecked() ? '1' : '0');
    for (const char* l : {"NameC", "Fileman", "CRTrans", "LFTrans"})
        if (std::string* m = Member(e, l)) *m = Cut(QString::number(List(l)->currentIndex()), l);
    for (const char* t : {"KBlock", "KWindows", "KTimeout", "CharDelay", "Linedelay", "EofTo"})
        if (std::string* m = Member(e, t)) *m = Cut(Edit(t)->text(), t);
}

}  // namespace pellix
