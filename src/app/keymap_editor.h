// TKMEditor, the "Keymap Editor": the key map file's keyboard types as tabs,
// a picture of the PC keyboard, and for the key clicked its six mappings
// (Normal, Ctrl, Shift, Ctrl+Shift, Ctrl+Alt, Ctrl+Alt+Shift). Edits go into
// the type's table; "Save" writes the type back to the file.
#pragma once
#include <QDialog>
#include <functional>

#include "terminal/keyboard_emulator.h"

class QLabel;
class QLineEdit;
class QPushButton;
class QTabBar;

namespace pellix {

// Key texts as the editor shows them: byte 26 as "<CTRL>", byte 27 as "<ESC>".
QString KeyTextToDisplay(const std::string& text);
std::string KeyTextFromDisplay(const QString& text);

class TKMEditor : public QDialog {
    Q_OBJECT
public:
    // The modifier codes of the six boxes, in order.
    static constexpr uint16_t kBoxCodes[6] = {kModNone, kModCtrl, kModShift, kModCtrlShift, kModCtrlAlt,
                                              kModCtrlAltShift};

    explicit TKMEditor(const std::string& mapFile, QWidget* parent = nullptr);
    ~TKMEditor() override;

    // Replaceable so the dialog can run unattended.
    std::function<bool(const QString& title, const QString& prompt, QString& text)> AskText;
    // "The current Key Map has been modified.  Save?": Yes, No or Cancel.
    std::function<int()> AskSave;
    std::function<bool(QString& fileName)> AskOpenFile;

    bool OpenFile(const std::string& mapFile);
    QTabBar* Types() const { return Types_; }
    QPushButton* KeyButton(uint16_t vk) const;
    QLineEdit* Box(int i) const { return Boxes_[i]; }
    QLabel* Heading() const { return Heading_; }
    uint16_t CurrentKey() const { return Key_; }
    TKeyEmulator& Engine() { return Engine_; }

    void SelectKey(uint16_t vk, const QString& name);
    void Commit();
    bool Save();
    void NewType();
    void LoadFile();

protected:
    void closeEvent(QCloseEvent* e) override;
    void reject() override;

private:
    void BuildKeyboard(QWidget* parent);
    void FillTabs();
    void ShowKey();
    void TypeChanged(int index);
    // Save question when modified: false when the user cancels.
    bool SettleChanges();

    TKeyEmulator Engine_;
    std::string File_;
    QTabBar* Types_;
    QLabel* Heading_;
    QLineEdit* Boxes_[6] = {};
    uint16_t Key_ = 0;
    int TypeIndex_ = 0;
    bool Switching_ = false;
};

}  // namespace pellix
