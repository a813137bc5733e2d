/*
 * Builds the Terminal Settings dialog over the main form's settings and keyboard emulator. The
 * radio groups and most check boxes are wired to the form, so each click takes effect at once and
 * stays even on Cancel. Colours, rows and columns, doorway, function-key macros and the background
 * rule are read back only by accept. accept finds the unwired check boxes again by their label
 * text through Check, so those labels and the strings in accept must match exactly.
 */
#include "app/terminal_settings_dialog.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QVBoxLayout>

#include "app/main_form.h"
#include "app/terminal_widget.h"

namespace pellix {

namespace {

// Button ids are the array positions plus the firstId given to RadioGroup: emulations use 1..4 and
// keyboards 0..3.
constexpr const char* kEmulations[] = {"ANSI", "VT52", "VT100", "ANSI BBS"};
constexpr const char* kKeyboards[] = {"ANSI", "VT52", "VT100", "TN3270"};
constexpr const char* kColors[] = {"Black", "Red", "Green", "Brown", "Blue", "Magenta", "Cyan", "White"};

// Each radio button joins `group` under id firstId + i, in the order of `names`.
QGroupBox* RadioGroup(const QString& title, const char* const* names, int count, int firstId, QButtonGroup* group,
                      QWidget* parent) {
    auto* box = new QGroupBox(title, parent);
    auto* v = new QVBoxLayout(box);
    for (int i = 0; i < count; ++i) {
        auto* r = new QRadioButton(names[i], box);
        group->addButton(r, firstId + i);
        v->addWidget(r);
    }
    return box;
}

}  // namespace

// The form is both the dialog's parent and the reference it keeps.
TTermForm::TTermForm(TMainform& form) : QDialog(&form), Form_(form) {
    setObjectName("TermForm");
    setWindowTitle("Terminal Settings");
    TMainSettings& s = form.Settings();
    TPxKeyboardEmulator& keys = form.KeyEmu();

    auto* grid = new QGridLayout(this);
    Emulation_ = new QButtonGroup(this);
    grid->addWidget(RadioGroup("Emulation", kEmulations, 4, 1, Emulation_, this), 0, 0);
    Keyboard_ = new QButtonGroup(this);
    grid->addWidget(RadioGroup("Keyboard emulation", kKeyboards, 4, 0, Keyboard_, this), 0, 1);

    auto* options = new QGroupBox("Options", this);
    auto* ov = new QVBoxLayout(options);
    // Check boxes start from the current state; the returned pointer is kept only for the boxes
    // wired below.
    auto addCheck = [&](const char* text, bool on) {
        auto* c = new QCheckBox(text, options);
        c->setChecked(on);
        ov->addWidget(c);
        return c;
    };
    QCheckBox* extended = addCheck("Process Extendex Keys.", keys.ProcessExtended());
    QCheckBox* allKeys = addCheck("Process All Keys", keys.ProcessAllKeys());
    QCheckBox* addLf = addCheck("CR = CR + LF", s.AddLF);
    QCheckBox* addCr = addCheck("CR = LF + CR", s.AddCR);
    addCheck("Doorway", form.Terminal().Doorway());
    addCheck("Ignore background colors on extended attributes", s.IgnoreBC);
    addCheck("Map F1-F10 to macros", s.MapF);
    QCheckBox* trace = addCheck("Trace comport", s.TraceCom);
    QCheckBox* log = addCheck("Log comport", s.LogCom);
    grid->addWidget(options, 1, 0, 1, 2);

    auto* colours = new QGroupBox("Colors and size", this);
    auto* cf = new QFormLayout(colours);
    // The 16-colour index splits into one of eight combo entries plus a Bold box: index 12 shows
    // Blue with Bold checked.
    auto colourBox = [&](int index, QCheckBox*& bold) {
        auto* c = new QComboBox(colours);
        for (const char* name : kColors) c->addItem(name);
        c->setCurrentIndex(index & 7);
        bold = new QCheckBox("Bold", colours);
        bold->setChecked(index >= 8);
        return c;
    };
    Fore_ = colourBox(s.ForeColor, ForeBold_);
    Back_ = colourBox(s.BackColor, BackBold_);
    auto* foreRow = new QHBoxLayout;
    foreRow->addWidget(Fore_, 1);
    foreRow->addWidget(ForeBold_);
    cf->addRow("Foreground", foreRow);
    auto* backRow = new QHBoxLayout;
    backRow->addWidget(Back_, 1);
    backRow->addWidget(BackBold_);
    cf->addRow("Background", backRow);
    Rows_ = new QSpinBox(colours);
    Rows_->setRange(1, kMaxTerminalRows);
    // The Rows box shows the page height, not the buffer's row count.
    Rows_->setValue(form.Terminal().PageHeight());
    Cols_ = new QSpinBox(colours);
    Cols_->setRange(1, kMaxTerminalCols);
    Cols_->setValue(form.Terminal().Columns());
    cf->addRow("Rows", Rows_);
    cf->addRow("Columns", Cols_);
    auto* font = new QPushButton("Terminal Font", colours);
    font->setObjectName("TerminalFont");
    font->setAutoDefault(false);
    cf->addRow(font);
    grid->addWidget(colours, 0, 2, 2, 1);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    grid->addWidget(buttons, 2, 0, 1, 3);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);

    // Preset from the current state.
    Emulation_->button(form.Termemu().EmulatorType() >= 1 && form.Termemu().EmulatorType() <= 4
                           ? form.Termemu().EmulatorType()
                           : 1)
        ->setChecked(true);
    // The keyboard type is matched by its exact name; with no match the first button, ANSI, stays
    // chosen.
    int keyboard = 0;
    for (int i = 0; i < 4; ++i)
        if (s.KeyEmu == kKeyboards[i]) keyboard = i;
    Keyboard_->button(keyboard)->setChecked(true);

    // These apply at once, whatever the dialog's end.
    connect(Emulation_, &QButtonGroup::idClicked, this, [this](int id) { Form_.SetEmulation(id); });
    // The clicked id indexes kKeyboards, so the form gets the keyboard's name.
    connect(Keyboard_, &QButtonGroup::idClicked, this, [this](int id) { Form_.SetKeyboardType(kKeyboards[id]); });
    connect(extended, &QCheckBox::toggled, this, [this](bool on) { Form_.KeyEmu().SetProcessExtended(on); });
    connect(allKeys, &QCheckBox::toggled, this, [this](bool on) { Form_.KeyEmu().SetProcessAllKeys(on); });
    // Each Enter box passes the other box's stored value, so ticking one leaves the other as it
    // was saved.
    connect(addLf, &QCheckBox::toggled, this, [this](bool on) { Form_.SetEnterKeys(on, Form_.Settings().AddCR); });
    connect(addCr, &QCheckBox::toggled, this, [this](bool on) { Form_.SetEnterKeys(Form_.Settings().AddLF, on); });
    connect(trace, &QCheckBox::toggled, this, [this](bool on) { Form_.Settings().TraceCom = on; });
    connect(log, &QCheckBox::toggled, this, [this](bool on) { Form_.Settings().LogCom = on; });
    connect(font, &QPushButton::clicked, this, [this] { ChooseFont(); });
}

QCheckBox* TTermForm::Check(const QString& text) const {
    for (QCheckBox* c : findChildren<QCheckBox*>())
        if (c->text() == text) return c;
    return nullptr;
}

void TTermForm::ChooseFont() {
    // Nothing happens when the font dialog is declined; otherwise the rows and columns in the spin
    // boxes are applied again after the font change.
    if (!Form_.AskTerminalFont()) return;
    Form_.SetTerminalSize(Rows_->value(), Cols_->value());
}

// Reads the deferred settings in a fixed order; doorway is written to the registry before the form
// applies it.
void TTermForm::accept() {
    TMainSettings& s = Form_.Settings();
    s.IgnoreBC = Check("Ignore background colors on extended attributes")->isChecked();
    Form_.SetTerminalColors(Fore_->currentIndex() + (ForeBold_->isChecked() ? 8 : 0),
                            Back_->currentIndex() + (BackBold_->isChecked() ? 8 : 0));
    Form_.SetTerminalSize(Rows_->value(), Cols_->value());
    const bool doorway = Check("Doorway")->isChecked();
    Form_.REG().WriteBoolean("Doorway", doorway);
    Form_.SetDoorway(doorway);
    s.MapF = Check("Map F1-F10 to macros")->isChecked();
    Form_.ApplyPortRecording();
    // The key-processing flags were already changed live on the emulator; here they are copied
    // into the settings and the registry.
    s.AllKeys = Form_.KeyEmu().ProcessAllKeys();
    s.Extended = Form_.KeyEmu().ProcessExtended();
    Form_.REG().WriteBoolean("AllKeys", s.AllKeys);
    Form_.REG().WriteBoolean("Extended", s.Extended);
    Form_.SetKeyboardFlags();
    QDialog::accept();
}

}  // namespace pellix
