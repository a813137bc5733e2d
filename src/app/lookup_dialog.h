// The address look-up window: resolves a host name on a worker thread while
// the user may cancel.
#pragma once
#include <QDialog>
#include <QTimer>
#include <memory>
#include <string>

namespace pellix {

class TLookform : public QDialog {
    Q_OBJECT
public:
    explicit TLookform(QWidget* parent = nullptr);

    // The dotted address of `host` in `address` ("0.0.0.0" when the name does
    // not resolve); false when the user cancelled or no thread could start.
    bool Lookup(const std::string& host, std::string& address);

private:
    struct Shared;
    std::shared_ptr<Shared> Shared_;
    QTimer Poll_;
};

}  // namespace pellix
