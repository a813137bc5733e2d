/*
 * Builds the transfer window and its animation. TFiTrans lays out one selectable label per kPanels
 * entry, which the setters find again by object name through Panel, then adds a progress bar, the
 * animation and a Cancel button. Both the button and Esc go through the same OnCancel hook.
 * TTransferAnimation repaints from its own timer while it runs. TimeLeftText turns the remaining
 * bytes and the rate into the text for the time-left panel.
 */
#include "app/transfer_window.h"

#include <QFormLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>
#include <functional>

namespace pellix {

namespace {

// With kFrames frames, one full page cycle takes 12 × 90 = 1080 ms.
constexpr int kFrameMs = 90;
constexpr int kFrames = 12;

// The window's own spellings, which differ a little from the engines'.
constexpr const char* kCaptionNames[] = {"", "Xmodem", "Xmodem CRC", "Xmodem 1K", "Xmodem 1KG", "YModem",
                                         "Ymodem G", "Zmodem", "Kermit", "Ascii", "BPlus"};

// Name is the label's object name, which Panel and Text look up; Label is the visible row caption,
// shown with a colon appended.
struct PanelDef {
    const char* Name;
    const char* Label;
};
constexpr PanelDef kPanels[] = {{"File", "File"},           {"Status", "Status"},
                                {"Size", "Size"},           {"BytesLeft", "Bytes left"},
                                {"Transferred", "Transferred"}, {"CPS", "CPS"},
                                {"TimeLeft", "Time left"}};

}  // namespace

TTransferAnimation::TTransferAnimation(QWidget* parent) : QWidget(parent) {
    setObjectName("Animation");
    setMinimumSize(sizeHint());
    Timer_.setInterval(kFrameMs);
    connect(&Timer_, &QTimer::timeout, this, [this] {
        Frame_ = (Frame_ + 1) % kFrames;
        update();
    });
}

// Each start begins again at frame 0; outgoing makes the pages travel from left to right.
void TTransferAnimation::Start(bool outgoing) {
    Outgoing_ = outgoing;
    Frame_ = 0;
    Timer_.start();
    update();
}

// The frame is kept, but the repaint draws only the two machines because Running is now false.
void TTransferAnimation::Stop() {
    Timer_.stop();
    update();
}

void TTransferAnimation::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const int w = width(), h = height();
    const QColor screen = palette().color(QPalette::Highlight);
    // A machine on each side: a screen on a stand.
    auto machine = [&](int x) {
        p.setPen(palette().color(QPalette::WindowText));
        p.setBrush(screen);
        p.drawRoundedRect(QRectF(x, 6, 30, 22), 3, 3);
        p.drawRect(QRectF(x + 11, 28, 8, 5));
        p.drawRect(QRectF(x + 4, 33, 22, 4));
    };
    machine(4);
    machine(w - 34);
    if (!Running()) return;
    // Three pages on their way, one step apart.
    const int from = 38, to = w - 46;
    for (int i = 0; i < 3; ++i) {
        // The three pages are kFrames / 3 = 4 steps apart: at frame 0 their steps are 0, 4 and 8,
        // so t is 0, 4/11 and 8/11 of the way from `from` to `to`.
        int step = (Frame_ + i * kFrames / 3) % kFrames;
        double t = static_cast<double>(step) / (kFrames - 1);
        if (!Outgoing_) t = 1.0 - t;
        const double x = from + t * (to - from);
        p.setPen(palette().color(QPalette::WindowText));
        p.setBrush(Qt::white);
        p.drawRect(QRectF(x, h / 2.0 - 12, 8, 11));
    }
}

// Qt::Window together with Qt::Tool makes this a separate tool window, even though it has a
// parent.
TFiTrans::TFiTrans(QWidget* parent) : QWidget(parent, Qt::Window | Qt::Tool) {
    setObjectName("FileTransfer");
    setWindowTitle("FileTransfer");
    auto* top = new QVBoxLayout(this);
    auto* heading = new QLabel("File Transfer", this);
    QFont f = heading->font();
    f.setBold(true);
    heading->setFont(f);
    top->addWidget(heading);
    auto* form = new QFormLayout;
    // Each label is named after its kPanels entry, and the setters find it by that name, so a name
    // changed in one place must change in the other.
    for (const auto& d : kPanels) {
        auto* l = new QLabel(this);
        l->setObjectName(d.Name);
        l->setMinimumWidth(220);
        l->setTextInteractionFlags(Qt::TextSelectableByMouse);
        form->addRow(QString(d.Label) + ":", l);
    }
    top->addLayout(form);
    Bar_ = new QProgressBar(this);
    Bar_->setObjectName("Progress");
    Bar_->setRange(0, 100);
    Bar_->setValue(0);
    top->addWidget(Bar_);
    auto* row = new QHBoxLayout;
    Animation_ = new TTransferAnimation(this);
    row->addWidget(Animation_);
    row->addStretch();
    Cancel_ = new QPushButton("Cancel", this);
    Cancel_->setObjectName("Cancel");
    row->addWidget(Cancel_, 0, Qt::AlignBottom);
    top->addLayout(row);
    connect(Cancel_, &QPushButton::clicked, this, [this] {
        if (OnCancel) OnCancel();
    });
}

// findChild returns nullptr for an unknown name, and Text then returns an empty string.
QLabel* TFiTrans::Panel(const char* name) const { return findChild<QLabel*>(name); }

QString TFiTrans::Text(const char* panel) const {
    QLabel* l = Panel(panel);
    return l ? l->text() : QString();
}

int TFiTrans::Progress() const { return Bar_->value(); }

void TFiTrans::SetProtocol(int type) {
    // The array index equals the protocol type because entry 0 is empty; a type outside 1..10
    // leaves only " protocol transfer".
    const char* name = type >= 1 && type <= 10 ? kCaptionNames[type] : "";
    setWindowTitle(QString(name) + " protocol transfer");
}

void TFiTrans::SetFile(const QString& name) { Panel("File")->setText(name); }
void TFiTrans::SetStatus(const QString& text) { Panel("Status")->setText(text); }

void TFiTrans::SetCounts(int64_t size, int64_t left, int64_t transferred) {
    if (size >= 0) Panel("Size")->setText(QString::number(size));
    if (left >= 0) Panel("BytesLeft")->setText(QString::number(left));
    if (transferred >= 0) Panel("Transferred")->setText(QString::number(transferred));
}

void TFiTrans::SetRate(const QString& cps) { Panel("CPS")->setText(cps); }
void TFiTrans::SetTimeLeft(const QString& text) { Panel("TimeLeft")->setText(text); }
// Out-of-range values are pinned, so 120 shows as 100 and -5 shows as 0.
void TFiTrans::SetProgress(int percent) { Bar_->setValue(std::clamp(percent, 0, 100)); }
void TFiTrans::ShowRatePanel(bool on) {
    Panel("CPS")->setVisible(on);
    Panel("TimeLeft")->setVisible(on);
}

// Empties every panel and resets the bar; the caption and the animation stay as they are.
void TFiTrans::Clear() {
    for (const auto& d : kPanels) Panel(d.Name)->clear();
    Bar_->setValue(0);
}

void TFiTrans::keyPressEvent(QKeyEvent* e) {
    // Esc is consumed here and not passed on to QWidget.
    if (e->key() == Qt::Key_Escape) {
        if (OnCancel) OnCancel();
        return;
    }
    QWidget::keyPressEvent(e);
}

QString TimeLeftText(int64_t remaining, double rate) {
    // An empty string comes back when nothing remains or the rate is under one byte per second.
    if (remaining <= 0 || rate < 1.0) return {};
    // Rounds to the nearest second. For example, 7384 bytes at 2.0 per second gives 3692 s, which
    // is at least an hour and prints as "1:01:32"; 125 s would print as "2:05".
    const int64_t s = static_cast<int64_t>(static_cast<double>(remaining) / rate + 0.5);
    if (s >= 3600) return QString::asprintf("%lld:%02lld:%02lld", static_cast<long long>(s / 3600),
                                            static_cast<long long>(s / 60 % 60), static_cast<long long>(s % 60));
    return QString::asprintf("%lld:%02lld", static_cast<long long>(s / 60), static_cast<long long>(s % 60));
}

}  // namespace pellix
