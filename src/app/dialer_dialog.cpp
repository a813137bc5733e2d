// The "Dial Progress" dialog over the dialer.
#include "app/dialer_dialog.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include <memory>

#include "comm/error_codes.h"
#include "comm/exceptions.h"
#include "platform/string_table.h"

namespace pellix {

namespace {

constexpr int kTextWaiting = 13101;
constexpr int kTextWaitComplete = 13102;
constexpr int kTextCycling = 13103;
constexpr int kTextDialing = 13104;
constexpr int kTextModemConnected = 13105;
constexpr int kTextConnectedAt = 13106;
constexpr int kTextBusy = 13107;
constexpr int kTextVoice = 13108;
constexpr int kTextError = 13109;
constexpr int kTextNoCarrier = 13110;
constexpr int kTextNoDialTone = 13111;
constexpr int kTextTimedOut = 13112;
constexpr int kLineWidth = 320;   // pixels: room for the longest result line

// Looks up a string-table text by id. WithNumber appends a space and the number, so the waiting
// text with 30 becomes that text followed by " 30".
QString Text(int id) { return QString::fromStdString(LoadString(id)); }
QString WithNumber(int id, long n) { return Text(id) + " " + QString::number(n); }

}  // namespace

// Stacks kLines labels above a row of three buttons. The minimum width keeps the dialog from
// resizing as the result lines change length.
TDialerForm::TDialerForm(QWidget* parent) : QDialog(parent) {
    setWindowTitle("Dial Progress");
    setModal(true);
    auto* layout = new QVBoxLayout(this);
    for (auto& l : labels_) {
        l = new QLabel(this);
        l->setMinimumWidth(kLineWidth);
        layout->addWidget(l);
    }
    auto* buttons = new QHBoxLayout;
    CycleButton = new QPushButton("Cycle", this);
    ExtendButton = new QPushButton("Extend", this);
    AbortButton = new QPushButton("Abort", this);
    buttons->addWidget(CycleButton);
    buttons->addWidget(ExtendButton);
    buttons->addWidget(AbortButton);
    layout->addLayout(buttons);
}

void TDialerForm::ClearLines() {
    lines_.clear();
    for (auto* l : labels_) l->clear();
}

QStringList TDialerForm::Lines() const { return lines_; }

// The list never exceeds kLines. At 13 lines the oldest is dropped and every label is rewritten
// from the list, so the lines shift up one and label 12 shows the new text.
void TDialerForm::NewLine(const QString& text) {
    if (lines_.size() == kLines) lines_.removeFirst();
    lines_.append(text);
    for (int i = 0; i < kLines; ++i) labels_[static_cast<size_t>(i)]->setText(i < lines_.size() ? lines_[i] : QString());
}

// Rewrites only the last line, so countdowns tick in place. An empty list falls back to NewLine so
// the first update still shows. The label index matches because lines fill labels from index 0.
void TDialerForm::UpdateLine(const QString& text) {
    if (lines_.isEmpty()) {
        NewLine(text);
        return;
    }
    lines_.last() = text;
    labels_[static_cast<size_t>(lines_.size() - 1)]->setText(text);
}

// Throws through CheckException when no modem or port is assigned. The form lives on this stack
// frame, and form_ points at it only while exec runs.
bool TPxDialerDialog::Execute(QWidget* parent) {
    if (!Modem()) CheckException(ecModemNotAssigned);
    TPxCustomComPort* port = Modem()->ComPort();
    if (!port) CheckException(ecPortNotAssigned);

    TDialerForm form(parent);
    form.ClearLines();
    form_ = &form;
    // Does nothing unless dialing. A cycling line is added unless the dialer is in its wait. If
    // Cycle leaves the dialer not dialing, the dialog closes as rejected.
    QObject::connect(form.CycleButton, &QPushButton::clicked, &form, [this] {
        if (!IsDialing()) return;
        if (!IsWaiting()) form_->NewLine(Text(kTextCycling));
        Cycle();
        if (!IsDialing()) form_->reject();
    });
    QObject::connect(form.ExtendButton, &QPushButton::clicked, &form, [this] {
        if (IsDialing()) Extend(kExtendSeconds);
    });
    // Abort always closes the dialog as rejected, whether or not a dial was running.
    QObject::connect(form.AbortButton, &QPushButton::clicked, &form, [this] {
        if (IsDialing()) Abort();
        form_->reject();
    });

    // Our own start timer on the port; the dial begins when it fires.
    auto previous = port->OnTriggerTimer;
    // The previous handler is kept so it can be chained and restored later. pending is shared so
    // the timer handler and the cleanup after exec agree on whether the start already happened.
    auto pending = std::make_shared<bool>(true);
    const TriggerHandle start = port->AddTimerTrigger();
    port->OnTriggerTimer = [this, previous, pending, start](TPxCustomComPort& p, TriggerHandle h) {
        if (previous) previous(p, h);
        // Other triggers go only to the previous handler. Repeat firings of the start trigger are
        // ignored once pending is cleared.
        if (h != start || !*pending) return;
        *pending = false;
        p.RemoveTrigger(start);
        // Not from inside this handler: Dial takes the handler over.
        QTimer::singleShot(0, form_, [this, &p, previous] {
            p.OnTriggerTimer = previous;
            try {
                Dial();
            } catch (const std::exception& e) {
                form_->NewLine(QString::fromUtf8(e.what()));
                form_->reject();
            }
        });
    };
    // The trigger is armed before exec, so the first dial runs inside the dialog's own event loop.
    port->SetTimerTrigger(start, kDialerStartDelayTicks, true);

    const int result = form.exec();
    if (IsDialing()) Abort();   // puts back what the dialer took over
    // pending still true means the start timer never fired. Its trigger is removed only while the
    // port is still open.
    if (*pending) {             // closed before the start timer fired
        *pending = false;
        if (port->Open()) port->RemoveTrigger(start);
    }
    // The handler is restored and form_ cleared because the form goes out of scope on return.
    port->OnTriggerTimer = previous;
    form_ = nullptr;
    // Only accept, which comes from NotifyConnected, counts as connected. Abort, failure and
    // closing the window all return false.
    return result == QDialog::Accepted;
}

// Every notification is ignored when no form is showing. The waiting line starts with RetrySecs,
// and later ticks rewrite that same line.
void TPxDialerDialog::NotifyWaiting() {
    if (form_) form_->NewLine(WithNumber(kTextWaiting, RetrySecs()));
}
void TPxDialerDialog::NotifyWaitTick(int secondsLeft) {
    if (form_) form_->UpdateLine(WithNumber(kTextWaiting, secondsLeft));
}
void TPxDialerDialog::NotifyWaitComplete() {
    if (form_) form_->UpdateLine(Text(kTextWaitComplete));
}
void TPxDialerDialog::NotifyDialing() {
    // The dialing line starts at the modem's dial timeout, and NotifyDialCount counts it down in
    // place.
    if (form_) form_->NewLine(WithNumber(kTextDialing, Modem()->DialTimeout()));
}
void TPxDialerDialog::NotifyModemConnected() {
    if (form_) form_->NewLine(Text(kTextModemConnected));
}
void TPxDialerDialog::NotifyDialCount(int secondsLeft) {
    if (form_) form_->UpdateLine(WithNumber(kTextDialing, secondsLeft));
}
void TPxDialerDialog::NotifyLineSpeed(uint32_t speed) {
    // The "%d" in the loaded text is replaced by the reported speed.
    if (form_) form_->NewLine(Text(kTextConnectedAt).replace("%d", QString::number(speed)));
}

// A result line, unless an abort option already ended the cycle: then the
// dialog closes with the abort result instead.
void TPxDialerDialog::ResultLine(int textId) {
    if (!form_) return;
    if (Result() == DialResult::Failed) form_->reject();
    else form_->NewLine(Text(textId));
}
void TPxDialerDialog::NotifyBusy() { ResultLine(kTextBusy); }
void TPxDialerDialog::NotifyVoice() { ResultLine(kTextVoice); }
void TPxDialerDialog::NotifyError() { ResultLine(kTextError); }
void TPxDialerDialog::NotifyNoCarrier() { ResultLine(kTextNoCarrier); }
void TPxDialerDialog::NotifyNoDialTone() { ResultLine(kTextNoDialTone); }
// A timeout rewrites the countdown line instead of adding a new one.
void TPxDialerDialog::NotifyDialTimedOut() {
    if (form_) form_->UpdateLine(Text(kTextTimedOut));
}
void TPxDialerDialog::NotifyConnected() {
    if (form_) form_->accept();
}
void TPxDialerDialog::NotifyFailed() {
    if (form_) form_->reject();
}

}  // namespace pellix
