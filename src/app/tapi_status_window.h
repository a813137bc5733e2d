// The telephony status window: opens with the first status of a call, shows
// each step's text, and closes with the last; Cancel cancels the call.
#pragma once
#include <QDialog>

#include "tapi/tapi_status.h"

class QLabel;
class QListWidget;
class QPushButton;

namespace pellix {

class TapiStatusWindow : public QDialog, public TPxAbstractTapiStatus {
public:
    explicit TapiStatusWindow(QWidget* parent = nullptr);

    void UpdateDisplay(bool first, bool last, uint32_t device, uint32_t message, uint32_t param1, uint32_t param2,
                       uint32_t param3) override;

    QString CurrentText() const;
    QStringList History() const;

private:
    QLabel* current_;
    QListWidget* steps_;
    QPushButton* cancel_;
};

}  // namespace pellix
