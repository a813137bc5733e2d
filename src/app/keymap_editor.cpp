/*
 * The Keymap Editor dialog shows each keyboard type in Engine_ as a tab, a clickable picture of
 * the keyboard, and six line edits holding the selected key's mappings under each modifier
 * combination. Clicking a key first commits the boxes the user changed to Engine_ through
 * StoreMapping, then refills all six boxes from Engine_.Entries(). Switching tabs, adding a type,
 * loading a file, closing and rejecting all go through SettleChanges, which commits and asks
 * whether to save when Engine_ reports a modification; a Cancel there stops the action. Switching_
 * keeps tab changes made by the code itself from running TypeChanged.
 */
#include "app/keymap_editor.h"

#include <QCloseEvent>
#include <QFileDialog>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTabBar>
#include <QVBoxLayout>

#include "app/help_window.h"

namespace pellix {

namespace {

// KeyTextFromDisplay matches these tags case-insensitively, so "<esc>" typed into a box also
// becomes byte 27.
constexpr char kCtrlTag[] = "<CTRL>";
constexpr char kEscTag[] = "<ESC>";
// Captions of the six boxes, in the same order as kBoxCodes; they also become the boxes' object
// names.
constexpr const char* kBoxNames[6] = {"Normal", "Ctrl Key", "Shift Key", "Ctrl+Shift", "Ctrl+Alt", "Ctrl+Alt+Shift"};

// BuildKeyboard gives each button a minimum width of Width * 9 pixels and uses Width as its
// stretch factor, so Space (12) is at least 108 pixels wide and a plain key (4) at least 36.
struct KeyCap {
    const char* Name;
    uint16_t Vk;
    int Width;  // in quarter keys
};

// The keyboard picture, row by row. Shift, Ctrl and Alt alone are never mapped.
const std::vector<std::vector<KeyCap>> kRows = {
    {{"Esc", 27, 4}, {"F1", 112, 4}, {"F2", 113, 4}, {"F3", 114, 4}, {"F4", 115, 4}, {"F5", 116, 4},
     {"F6", 117, 4}, {"F7", 118, 4}, {"F8", 119, 4}, {"F9", 120, 4}, {"F10", 121, 4}, {"F11", 122, 4},
     {"F12", 123, 4}},
    {{"`", 192, 4}, {"1", 49, 4}, {"2", 50, 4}, {"3", 51, 4}, {"4", 52, 4}, {"5", 53, 4}, {"6", 54, 4},
     {"7", 55, 4}, {"8", 56, 4}, {"9", 57, 4}, {"0", 48, 4}, {"-", 189, 4}, {"=", 187, 4}, {"Back", 8, 8}},
    {{"Tab", 9, 6}, {"Q", 81, 4}, {"W", 87, 4}, {"E", 69, 4}, {"R", 82, 4}, {"T", 84, 4}, {"Y", 89, 4},
     {"U", 85, 4}, {"I", 73, 4}, {"O", 79, 4}, {"P", 80, 4}, {"[", 219, 4}, {"]", 221, 4}, {"\\", 220, 6}},
    {{"A", 65, 4}, {"S", 83, 4}, {"D", 68, 4}, {"F", 70, 4}, {"G", 71, 4}, {"H", 72, 4}, {"J", 74, 4},
     {"K", 75, 4}, {"L", 76, 4}, {";", 186, 4}, {"'", 222, 4}, {"Enter", 13, 8}},
    {{"Z", 90, 4}, {"X", 88, 4}, {"C", 67, 4}, {"V", 86, 4}, {"B", 66, 4}, {"N", 78, 4}, {"M", 77, 4},
     {",", 188, 4}, {".", 190, 4}, {"/", 191, 4}, {"Space", 32, 12}},
    {{"Ins", 45, 4}, {"Home", 36, 4}, {"PgUp", 33, 4}, {"Del", 46, 4}, {"End", 35, 4}, {"PgDn", 34, 4},
     {"Left", 37, 4}, {"Up", 38, 4}, {"Down", 40, 4}, {"Right", 39, 4}},
    {{"Num 0", 96, 4}, {"Num 1", 97, 4}, {"Num 2", 98, 4}, {"Num 3", 99, 4}, {"Num 4", 100, 4},
     {"Num 5", 101, 4}, {"Num 6", 102, 4}, {"Num 7", 103, 4}, {"Num 8", 104, 4}, {"Num 9", 105, 4},
     {"Num *", 106, 4}, {"Num +", 107, 4}, {"Num -", 109, 4}, {"Num .", 110, 4}, {"Num /", 111, 4}},
};

}  // namespace

// Every other byte becomes the QChar of the same value, so bytes 128 to 255 appear as their
// Latin-1 characters.
QString KeyTextToDisplay(const std::string& text) {
    QString out;
    for (unsigned char c : text) {
        if (c == 26) out += kCtrlTag;
        else if (c == 27) out += kEscTag;
        else out += QChar(c);
    }
    return out;
}

// Undoes KeyTextToDisplay: the tags are replaced first, then each UTF-16 unit below 256 becomes
// one byte. For example "<Esc>[A" gives the three bytes 27, '[' and 'A'.
std::string KeyTextFromDisplay(const QString& text) {
    QString s = text;
    s.replace(kCtrlTag, QString(QChar(26)), Qt::CaseInsensitive);
    s.replace(kEscTag, QString(QChar(27)), Qt::CaseInsensitive);
    std::string out;
    // Any unit of 256 or above, such as a euro sign or each half of a surrogate pair, is stored as
    // '?'.
    for (QChar c : s) out += static_cast<char>(c.unicode() < 256 ? c.unicode() : '?');
    return out;
}

TKMEditor::TKMEditor(const std::string& mapFile, QWidget* parent) : QDialog(parent) {
    setObjectName("KMEditor");
    setWindowTitle("Keymap Editor");
    // The default asks with an input dialog prefilled with `text` and writes the answer back only
    // when the user presses OK.
    AskText = [this](const QString& title, const QString& prompt, QString& text) {
        bool ok = false;
        const QString answer = QInputDialog::getText(this, title, prompt, QLineEdit::Normal, text, &ok);
        if (ok) text = answer;
        return ok;
    };
    // SettleChanges proceeds on Yes (after saving) or No; any other result, including Cancel,
    // counts as cancelling.
    AskSave = [this] {
        return QMessageBox::question(this, "Keymap Editor", "The current Key Map has been modified.  Save?",
                                     QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel);
    };
    // The file dialog starts at the current map file. An empty name means the user cancelled.
    AskOpenFile = [this](QString& name) {
        name = QFileDialog::getOpenFileName(this, "Select File", QString::fromStdString(File_),
                                            "Keyboard DBase Files (*.INI *.ini);;All Files (*)");
        return !name.isEmpty();
    };

    auto* v = new QVBoxLayout(this);
    Types_ = new QTabBar(this);
    Types_->setObjectName("KeyMapTypes");
    v->addWidget(Types_);
    auto* keyboard = new QWidget(this);
    BuildKeyboard(keyboard);
    v->addWidget(keyboard);

    auto* maps = new QGroupBox(this);
    maps->setObjectName("Mappings");
    auto* grid = new QGridLayout(maps);
    Heading_ = new QLabel("Mappings", maps);
    grid->addWidget(Heading_, 0, 0, 1, 6);
    // The boxes sit in two rows of three, each label above its box. Box i's label goes in grid row
    // 1 + (i / 3) * 2 and column i % 3, with the box one row lower; for example Ctrl+Alt (i = 4)
    // has its label in row 3 and its box in row 4, column 1. Row 0 holds the heading.
    for (int i = 0; i < 6; ++i) {
        grid->addWidget(new QLabel(kBoxNames[i], maps), 1 + (i / 3) * 2, i % 3);
        Boxes_[i] = new QLineEdit(maps);
        Boxes_[i]->setObjectName(kBoxNames[i]);
        // The boxes stay disabled until ShowKey finds a selected key and at least one type.
        Boxes_[i]->setEnabled(false);
        grid->addWidget(Boxes_[i], 2 + (i / 3) * 2, i % 3);
        // Commit stores only the boxes whose modified flag is set, so an editingFinished from a
        // box the user left untouched stores nothing.
        connect(Boxes_[i], &QLineEdit::editingFinished, this, [this] { Commit(); });
    }
    v->addWidget(maps);

    auto* row = new QHBoxLayout;
    // Buttons are not auto-default, so Return in a mapping box ends the edit instead of pressing a
    // button.
    auto addButton = [&](const char* text, auto slot) {
        auto* b = new QPushButton(text, this);
        b->setAutoDefault(false);
        connect(b, &QPushButton::clicked, this, slot);
        row->addWidget(b);
    };
    addButton("New Type", [this] { NewType(); });
    addButton("Load File", [this] { LoadFile(); });
    addButton("Save", [this] { Save(); });
    addButton("Help", [this] { THelpWindow::Open(this); });
    row->addStretch(1);
    addButton("Close", [this] { close(); });
    v->addLayout(row);

    // The signal is connected before OpenFile runs, and FillTabs sets Switching_ so the tab
    // changes it makes stay silent.
    connect(Types_, &QTabBar::currentChanged, this, [this](int i) { TypeChanged(i); });
    OpenFile(mapFile);
}

// The engine is also closed when the dialog is destroyed without going through closeEvent or
// reject.
TKMEditor::~TKMEditor() { Engine_.Close(); }

void TKMEditor::BuildKeyboard(QWidget* parent) {
    auto* v = new QVBoxLayout(parent);
    v->setSpacing(2);
    v->setContentsMargins(0, 0, 0, 0);
    for (const auto& keys : kRows) {
        auto* h = new QHBoxLayout;
        h->setSpacing(2);
        for (const KeyCap& k : keys) {
            auto* b = new QPushButton(k.Name, parent);
            // KeyButton looks buttons up by this name, for example "Key27" for Esc.
            b->setObjectName(QString("Key%1").arg(k.Vk));
            b->setAutoDefault(false);
            b->setMinimumWidth(k.Width * 9);
            b->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
            const QString name = k.Name;
            const uint16_t vk = k.Vk;
            // The key's number and label are captured by value. A click commits pending edits
            // before switching to this key.
            connect(b, &QPushButton::clicked, this, [this, vk, name] { SelectKey(vk, name); });
            h->addWidget(b, k.Width);
        }
        h->addStretch(1);
        v->addLayout(h);
    }
}

// findChild searches all descendants. It returns nullptr for a virtual key that the picture does
// not contain.
QPushButton* TKMEditor::KeyButton(uint16_t vk) const { return findChild<QPushButton*>(QString("Key%1").arg(vk)); }

// Clears the selected key, so on success ShowKey empties and disables all six boxes until a key is
// clicked.
bool TKMEditor::OpenFile(const std::string& mapFile) {
    Engine_.Close();
    Key_ = 0;
    File_ = mapFile;
    // A negative result means the file could not be opened. All tabs are then removed with
    // Switching_ set, so TypeChanged does not run on the emptied bar.
    if (Engine_.Open(mapFile) < 0) {
        Switching_ = true;
        while (Types_->count() > 0) Types_->removeTab(0);
        Switching_ = false;
        QMessageBox::warning(this, "Keymap Editor", "Cannot open the key map file " + QString::fromStdString(mapFile));
        return false;
    }
    FillTabs();
    TypeIndex_ = 0;
    // A file with no types leaves nothing selected. The boxes stay disabled and Save returns
    // false.
    if (Types_->count() > 0) {
        Engine_.SelectType(Types_->tabText(0).toStdString());
        Engine_.Load();
    }
    ShowKey();
    return true;
}

// Switching_ covers the removeTab, addTab and setCurrentIndex calls, whose currentChanged signals
// would otherwise run TypeChanged with its save question and reload.
void TKMEditor::FillTabs() {
    Switching_ = true;
    while (Types_->count() > 0) Types_->removeTab(0);
    for (const std::string& name : Engine_.TypeNames()) Types_->addTab(QString::fromStdString(name));
    Types_->setCurrentIndex(0);
    Switching_ = false;
}

void TKMEditor::SelectKey(uint16_t vk, const QString& name) {
    // Commit runs before Key_ changes, so pending edits go to the previously selected key.
    Commit();
    Key_ = vk;
    Heading_->setText("Mappings - [" + name + "]");
    ShowKey();
}

// For each box, all entries are scanned and the last one matching both the key and the box's
// modifier code wins; entries with empty text are skipped. setModified(false) keeps this
// programmatic setText from being committed later.
void TKMEditor::ShowKey() {
    for (int i = 0; i < 6; ++i) {
        QString text;
        for (const TKeyEmuEntry& e : Engine_.Entries())
            if (Key_ != 0 && !e.Text.empty() && e.Key == Key_ && e.Shift == kBoxCodes[i]) text = KeyTextToDisplay(e.Text);
        Boxes_[i]->setText(text);
        Boxes_[i]->setModified(false);
        Boxes_[i]->setEnabled(Key_ != 0 && Types_->count() > 0);
    }
}

void TKMEditor::Commit() {
    // With no key selected there is nothing to store.
    if (Key_ == 0) return;
    for (int i = 0; i < 6; ++i) {
        if (!Boxes_[i]->isModified()) continue;
        // The flag is cleared before storing, so a second editingFinished from the same box does
        // not store the text again. An emptied box stores empty text.
        Boxes_[i]->setModified(false);
        Engine_.StoreMapping(Key_, kBoxCodes[i], KeyTextFromDisplay(Boxes_[i]->text()));
    }
}

// Returns false with no types, because there is no type to write, or when the engine fails to
// write the file, in which case a warning is shown.
bool TKMEditor::Save() {
    Commit();
    if (Types_->count() == 0) return false;
    if (Engine_.Save() < 0) {
        QMessageBox::warning(this, "Keymap Editor", "Cannot write the key map file");
        return false;
    }
    return true;
}

// Returns true when the caller may go on: nothing was modified, the save succeeded, or the user
// chose No. A failed save returns false, so the caller stops as it would on Cancel.
bool TKMEditor::SettleChanges() {
    Commit();
    if (!Engine_.Modified()) return true;
    switch (AskSave()) {
        case QMessageBox::Yes: return Save();
        case QMessageBox::No: return true;
        default: return false;
    }
}

void TKMEditor::TypeChanged(int index) {
    // Index -1 occurs when the tab bar becomes empty.
    if (Switching_ || index < 0) return;
    if (!SettleChanges()) {
        // On cancel the bar goes back to the previous tab; Switching_ keeps that change from
        // re-entering here.
        Switching_ = true;
        Types_->setCurrentIndex(TypeIndex_);
        Switching_ = false;
        return;
    }
    TypeIndex_ = index;
    // Key_ is kept, so the same key's mappings are shown for the newly loaded type.
    Engine_.SelectType(Types_->tabText(index).toStdString());
    Engine_.Load();
    ShowKey();
}

void TKMEditor::NewType() {
    QString name;
    // The name is asked for before the save question. A cancelled or blank name does nothing, and
    // the name is trimmed everywhere it is used.
    if (!AskText("New Key Map Name", "Name", name) || name.trimmed().isEmpty()) return;
    if (!SettleChanges()) return;
    if (Engine_.AddType(name.trimmed().toStdString()) < 0) {
        QMessageBox::warning(this, "Keymap Editor", "Cannot add the key map " + name);
        return;
    }
    Types_->addTab(name.trimmed());
    // With Switching_ false this emits currentChanged, so TypeChanged selects and loads the new
    // type.
    Types_->setCurrentIndex(Types_->count() - 1);
}

void TKMEditor::LoadFile() {
    // The save question comes before the file dialog, so Cancel stops before a file is chosen.
    if (!SettleChanges()) return;
    QString name;
    if (!AskOpenFile(name)) return;
    OpenFile(name.toStdString());
}

void TKMEditor::closeEvent(QCloseEvent* e) {
    // Cancel in the save question keeps the dialog open.
    if (!SettleChanges()) {
        e->ignore();
        return;
    }
    Engine_.Close();
    e->accept();
}

// Escape reaches reject rather than closeEvent, so this path also settles changes and closes the
// engine.
void TKMEditor::reject() {
    if (!SettleChanges()) return;
    Engine_.Close();
    QDialog::reject();
}

}  // namespace pellix
