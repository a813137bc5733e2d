// Drives modal dialogs as a user would: each step waits for the dialog of
// its object name to be the active modal one, then acts on it.
#pragma once
#include <QApplication>
#include <QDialog>
#include <QPointer>
#include <QTimer>
#include <deque>
#include <functional>
#include <string>

namespace pellix::test {

class DialogScript {
public:
    DialogScript() {
        timer_.setInterval(10);
        QObject::connect(&timer_, &QTimer::timeout, [this] { Poll(); });
        timer_.start();
    }
    // `act` runs once on the next modal dialog named `name`.
    void Then(const QString& name, std::function<void(QDialog*)> act) { steps_.push_back({name, std::move(act)}); }
    bool Done() const { return steps_.empty(); }

private:
    struct Step {
        QString Name;
        std::function<void(QDialog*)> Act;
    };
    void Poll() {
        if (steps_.empty()) return;
        auto* d = qobject_cast<QDialog*>(QApplication::activeModalWidget());
        if (!d || d == last_ || d->objectName() != steps_.front().Name) return;
        last_ = d;
        auto act = steps_.front().Act;
        steps_.pop_front();
        QPointer<QDialog> p(d);
        // The same dialog may be next again once this step is over.
        QTimer::singleShot(0, [this, p, act] {
            if (p) act(p);
            last_ = nullptr;
        });
    }
    QTimer timer_;
    std::deque<Step> steps_;
    QPointer<QDialog> last_;
};

}  // namespace pellix::test
