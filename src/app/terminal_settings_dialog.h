// TTermForm, "Terminal Settings": emulation, keyboard type, key processing,
// Enter translation, trace and log wishes and the font take effect as they
// are changed; colours, rows and columns, doorway, function-key macros and
// the background rule on OK.
#pragma once
#include <QDialog>

class QButtonGroup;
class QCheckBox;
class QComboBox;
class QSpinBox;

namespace pellix {

class TMainform;

class TTermForm : public QDialog {
    Q_OBJECT
public:
    explicit TTermForm(TMainform& form);

    QButtonGroup* Emulation() const { return Emulation_; }      // ids 1..4
    QButtonGroup* Keyboard() const { return Keyboard_; }        // ids 0..3
    QCheckBox* Check(const QString& text) const;
    QComboBox* ForeColor() const { return Fore_; }
    QComboBox* BackColor() const { return Back_; }
    QCheckBox* ForeBold() const { return ForeBold_; }
    QCheckBox* BackBold() const { return BackBold_; }
    QSpinBox* Rows() const { return Rows_; }
    QSpinBox* Cols() const { return Cols_; }

    void accept() override;

private:
    void ChooseFont();

    TMainform& Form_;
    QButtonGroup* Emulation_;
    QButtonGroup* Keyboard_;
    QComboBox* Fore_;
    QComboBox* Back_;
    QCheckBox* ForeBold_;
    QCheckBox* BackBold_;
    QSpinBox* Rows_;
    QSpinBox* Cols_;
};

}  // namespace pellix
