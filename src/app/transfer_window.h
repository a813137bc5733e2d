// The transfer window: file, status, size, bytes left, transferred, rate,
// time left, a progress bar, a small animation and the cancel button.
#pragma once
#include <QTimer>
#include <QWidget>
#include <cstdint>

class QLabel;
class QProgressBar;
class QPushButton;

namespace pellix {

// Two machines with pages travelling between them while a transfer runs.
class TTransferAnimation : public QWidget {
    Q_OBJECT
public:
    explicit TTransferAnimation(QWidget* parent = nullptr);
    void Start(bool outgoing);
    void Stop();
    bool Running() const { return Timer_.isActive(); }
    int Frame() const { return Frame_; }
    QSize sizeHint() const override { return {160, 48}; }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    QTimer Timer_;
    int Frame_ = 0;
    bool Outgoing_ = false;
};

class TFiTrans : public QWidget {
    Q_OBJECT
public:
    explicit TFiTrans(QWidget* parent = nullptr);

    // Caption for the protocol type: "<name> protocol transfer".
    void SetProtocol(int type);
    void SetFile(const QString& name);
    void SetStatus(const QString& text);
    // Size and the byte counts; -1 leaves a panel as it is.
    void SetCounts(int64_t size, int64_t left, int64_t transferred);
    void SetRate(const QString& cps);
    void SetTimeLeft(const QString& text);
    void SetProgress(int percent);
    void ShowRatePanel(bool on);
    void Clear();

    QString Text(const char* panel) const;   // "File", "Status", "Size", "BytesLeft", ...
    int Progress() const;
    TTransferAnimation& Animation() { return *Animation_; }
    QPushButton& CancelButton() { return *Cancel_; }

    // Esc and the button.
    std::function<void()> OnCancel;

protected:
    void keyPressEvent(QKeyEvent* e) override;

private:
    QLabel* Panel(const char* name) const;

    QProgressBar* Bar_;
    TTransferAnimation* Animation_;
    QPushButton* Cancel_;
};

// "h:mm:ss" (or "m:ss") for a count of seconds; "" when unknown.
QString TimeLeftText(int64_t remaining, double rate);

}  // namespace pellix
