/*
 * Shows a modal wait dialog while a detached worker thread resolves a host name and stores the
 * dotted address in a Shared block. A 20 ms timer checks the block under its mutex and accepts the
 * dialog once Done is set. The worker and the dialog each hold a shared_ptr to the block, so the
 * block lives as long as either still uses it. Mu guards both Done and Address.
 */
#include "app/lookup_dialog.h"

#include <arpa/inet.h>

#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>
#include <mutex>
#include <system_error>
#include <thread>

#include "comm/winsock_port.h"

namespace pellix {

// Lives as long as the worker or the dialog needs it; a cancelled worker
// finishes into it unseen.
struct TLookform::Shared {
    std::mutex Mu;
    bool Done = false;
    std::string Address;
};

TLookform::TLookform(QWidget* parent) : QDialog(parent) {
    setWindowTitle("Looking up address");
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(new QLabel("Looking up address", this));
    auto* cancel = new QPushButton("Cancel", this);
    layout->addWidget(cancel);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    Poll_.setInterval(20);
    // This runs on the GUI thread. accept() ends exec() in Lookup with Accepted.
    connect(&Poll_, &QTimer::timeout, this, [this] {
        std::lock_guard<std::mutex> g(Shared_->Mu);
        if (Shared_->Done) accept();
    });
}

bool TLookform::Lookup(const std::string& host, std::string& address) {
    // Each lookup gets a fresh block, so a worker left running by an earlier cancel writes into
    // its own block and not into this one.
    Shared_ = std::make_shared<Shared>();
    std::shared_ptr<Shared> shared = Shared_;
    try {
        // `host` is captured by value because the detached thread can outlive this call.
        std::thread([shared, host] {
            TInAddr a;
            // This text is kept when the name does not resolve or cannot be formatted.
            std::string text = "0.0.0.0";
            if (ResolveWsAddress(host, a) == 0) {
                char buf[INET_ADDRSTRLEN] = {};
                in_addr in{};
                // The resolved S_addr is copied into an in_addr as it is and formatted by
                // inet_ntop.
                in.s_addr = a.S_addr;
                if (inet_ntop(AF_INET, &in, buf, sizeof buf)) text = buf;
            }
            std::lock_guard<std::mutex> g(shared->Mu);
            shared->Address = text;
            shared->Done = true;
        }).detach();
    } catch (const std::system_error&) {
        QMessageBox::critical(parentWidget(), "Pellix", "Cannot create thread");
        return false;
    }
    Poll_.start();
    const int result = exec();
    Poll_.stop();
    // Cancel or closing the window gives Rejected, and the worker's result is ignored.
    if (result != QDialog::Accepted) return false;
    std::lock_guard<std::mutex> g(Shared_->Mu);
    address = Shared_->Address;
    return true;
}

}  // namespace pellix
