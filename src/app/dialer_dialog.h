// The dialer with its progress window: a modal "Dial Progress" dialog with a
// 13-line status list and the buttons Cycle, Extend (+5 s) and Abort.
#pragma once
#include <QDialog>
#include <QStringList>
#include <array>

#include "modem/dialer.h"

class QLabel;
class QPushButton;

namespace pellix {

class TDialerForm : public QDialog {
    Q_OBJECT
public:
    static constexpr int kLines = 13;
    explicit TDialerForm(QWidget* parent = nullptr);

    void ClearLines();
    void NewLine(const QString& text);      // a 14th line scrolls the first out
    void UpdateLine(const QString& text);   // replaces the current line
    QStringList Lines() const;

    QPushButton* CycleButton = nullptr;
    QPushButton* ExtendButton = nullptr;
    QPushButton* AbortButton = nullptr;

private:
    std::array<QLabel*, kLines> labels_{};
    QStringList lines_;
};

class TPxDialerDialog : public TPxCustomModemDialer {
public:
    static constexpr int kExtendSeconds = 5;

    // Shows the dialog modally and runs the dial cycle in it; true when the
    // connection was made.
    bool Execute(QWidget* parent = nullptr);
    // The form while Execute runs (null otherwise).
    TDialerForm* Form() const { return form_; }

protected:
    void NotifyWaiting() override;
    void NotifyWaitTick(int secondsLeft) override;
    void NotifyWaitComplete() override;
    void NotifyDialing() override;
    void NotifyModemConnected() override;
    void NotifyDialCount(int secondsLeft) override;
    void NotifyLineSpeed(uint32_t speed) override;
    void NotifyBusy() override;
    void NotifyVoice() override;
    void NotifyError() override;
    void NotifyNoCarrier() override;
    void NotifyNoDialTone() override;
    void NotifyDialTimedOut() override;
    void NotifyConnected() override;
    void NotifyFailed() override;

private:
    void ResultLine(int textId);
    TDialerForm* form_ = nullptr;
};

}  // namespace pellix
