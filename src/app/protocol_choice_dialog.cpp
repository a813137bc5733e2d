/*
 * Shows the ten transfer protocols in one list and returns the pick as a protocol number, which is
 * the row plus one. OK stays disabled until a row is both current and selected. Double-clicking a
 * row accepts the dialog.
 */
#include "app/protocol_choice_dialog.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>

namespace pellix {

namespace {
// Row + 1 is the protocol number.
constexpr const char* kItems[] = {"Xmodem", "Xmodem crc", "Xmodem 1K", "Xmodem 1K G", "Ymodem",
                                  "Ymodem G", "Zmodem", "Kermit", "Ascii", "Compuserve B+"};
}  // namespace

TProtocolChoiceDialog::TProtocolChoiceDialog(QWidget* parent, int type) : QDialog(parent) {
    setObjectName("ProtocolChoice");
    setWindowTitle("File Transfer Protocol");
    auto* l = new QVBoxLayout(this);
    l->addWidget(new QLabel("Choose the protocol you wish to use.", this));
    List_ = new QListWidget(this);
    for (const char* item : kItems) List_->addItem(item);
    // Outside 1..10 no row is preset, so OK starts disabled.
    if (type >= 1 && type <= 10) List_->setCurrentRow(type - 1);
    l->addWidget(List_);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    l->addWidget(buttons);
    QPushButton* ok = buttons->button(QDialogButtonBox::Ok);
    ok->setEnabled(Chosen() != 0);
    connect(List_, &QListWidget::currentRowChanged, this, [this, ok] { ok->setEnabled(Chosen() != 0); });
    connect(List_, &QListWidget::itemDoubleClicked, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
}

int TProtocolChoiceDialog::Chosen() const {
    const int row = List_->currentRow();
    // A current row need not be selected, so both are checked. Row 6 selected gives 7, Zmodem.
    return row >= 0 && List_->currentItem() && List_->currentItem()->isSelected() ? row + 1 : 0;
}

bool TProtocolChoiceDialog::Choose(QWidget* parent, int& type) {
    TProtocolChoiceDialog dlg(parent, type);
    // `type` changes only on OK with a protocol chosen; a cancel leaves it as passed.
    if (dlg.exec() != QDialog::Accepted || dlg.Chosen() == 0) return false;
    type = dlg.Chosen();
    return true;
}

}  // namespace pellix
