// The telephony status window.
#include "app/tapi_status_window.h"

#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>

#include "tapi/tapi_device.h"

namespace pellix {

TapiStatusWindow::TapiStatusWindow(QWidget* parent) : QDialog(parent) {
    setWindowTitle("Telephony status");
    auto* layout = new QVBoxLayout(this);
    current_ = new QLabel(this);
    steps_ = new QListWidget(this);
    cancel_ = new QPushButton("Cancel", this);
    layout->addWidget(current_);
    layout->addWidget(steps_);
    layout->addWidget(cancel_, 0, Qt::AlignRight);
    // Without a telephony device, the button does nothing.
    connect(cancel_, &QPushButton::clicked, this, [this] {
        if (TapiDevice()) TapiDevice()->CancelCall();
    });
}

// A first status clears the old steps and shows the window. A last status hides the window but
// keeps the list, which History still returns.
void TapiStatusWindow::UpdateDisplay(bool first, bool last, uint32_t, uint32_t message, uint32_t param1, uint32_t,
                                     uint32_t) {
    if (first) {
        steps_->clear();
        show();
    }
    const QString text = QString::fromStdString(TapiStatusText(message, param1));
    current_->setText(text);
    // A step whose text equals the previous step's text only refreshes the label, so repeated
    // statuses add no line.
    if (steps_->count() == 0 || steps_->item(steps_->count() - 1)->text() != text) steps_->addItem(text);
    if (last) hide();
}

QString TapiStatusWindow::CurrentText() const { return current_->text(); }

QStringList TapiStatusWindow::History() const {
    QStringList l;
    for (int i = 0; i < steps_->count(); ++i) l << steps_->item(i)->text();
    return l;
}

}  // namespace pellix
