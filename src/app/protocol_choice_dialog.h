// The protocol choice: "File Transfer Protocol", one list of the ten protocols.
#pragma once
#include <QDialog>

class QListWidget;

namespace pellix {

class TProtocolChoiceDialog : public QDialog {
    Q_OBJECT
public:
    // `type` 1..10 preselects that protocol (others: none).
    TProtocolChoiceDialog(QWidget* parent, int type);
    int Chosen() const;   // 1..10, 0 when nothing is chosen
    QListWidget& List() { return *List_; }
    // Modal; true with `type` set on OK.
    static bool Choose(QWidget* parent, int& type);

private:
    QListWidget* List_;
};

}  // namespace pellix
