/*
 * Drives a MessageLoop from Qt's event loop. The loop's wake fd, a single-shot timer for its next
 * timeout and one socket notifier per watched fd all end in Dispatch, which hands the ready fd to
 * DispatchReady. The loop reports changed watches through the callback set here, and Rearm then
 * rebuilds only the notifiers whose fd or events changed. When DispatchReady returns false, the
 * application quits.
 */
#include "app/qt_loop_driver.h"

#include <poll.h>

#include <QCoreApplication>
#include <QSocketNotifier>
#include <set>

namespace pellix {

QtLoopDriver::QtLoopDriver(MessageLoop& loop, QObject* parent) : QObject(parent), loop_(loop) {
    wake_ = new QSocketNotifier(loop_.WakeFd(), QSocketNotifier::Read, this);
    connect(wake_, &QSocketNotifier::activated, this, [this] { Dispatch(-1, 0); });
    timer_.setSingleShot(true);
    connect(&timer_, &QTimer::timeout, this, [this] { Dispatch(-1, 0); });
    loop_.SetWatchesChanged([this] { Rearm(); });
    Rearm();
}

// Unhooks the callback so the loop cannot call into a destroyed driver.
QtLoopDriver::~QtLoopDriver() { loop_.SetWatchesChanged(nullptr); }

void QtLoopDriver::Dispatch(int fd, short revents) {
    std::vector<std::pair<int, short>> ready;
    // fd -1 marks a wake or timer turn, which passes an empty ready list.
    if (fd >= 0) ready.push_back({fd, revents});
    // The flag is saved and restored rather than reset, so a nested Dispatch leaves the outer one
    // still marked as dispatching.
    const bool wasDispatching = dispatching_;
    dispatching_ = true;
    const bool go = loop_.DispatchReady(ready);
    dispatching_ = wasDispatching;
    if (!go && !quit_) {
        // The quit message stays queued and keeps the wake fd readable; stop
        // listening to it so Qt does not spin, and end the application.
        quit_ = true;
        wake_->setEnabled(false);
        QCoreApplication::quit();
    }
    // The next deadline is recomputed after every turn.
    RearmTimer();
}

void QtLoopDriver::RearmTimer() {
    const int ms = loop_.NextTimeoutMs();
    // A negative value means no timer is pending.
    if (ms < 0) {
        timer_.stop();
        return;
    }
    // Queued messages (0 ms) are the wake fd's business; a timer due now
    // still needs a turn of the loop.
    timer_.start(ms);
}

void QtLoopDriver::Rearm() {
    const auto watches = loop_.Watches();
    std::set<int> live;
    for (const auto& w : watches) {
        live.insert(w.id);
        auto it = watches_.find(w.id);
        // A watch with the same fd and events keeps its notifiers.
        if (it != watches_.end() && it->second.Fd == w.fd && it->second.Events == w.events) continue;
        if (it != watches_.end()) {
            // Never delete a notifier from inside its own signal.
            if (it->second.Read) it->second.Read->setEnabled(false), it->second.Read->deleteLater();
            if (it->second.Write) it->second.Write->setEnabled(false), it->second.Write->deleteLater();
        }
        Notifiers n;
        n.Fd = w.fd;
        n.Events = w.events;
        const int fd = w.fd;
        // POLLIN and POLLPRI share the read notifier, and both reach Dispatch as POLLIN.
        if (w.events & (POLLIN | POLLPRI)) {
            n.Read = new QSocketNotifier(fd, QSocketNotifier::Read, this);
            connect(n.Read, &QSocketNotifier::activated, this, [this, fd] { Dispatch(fd, POLLIN); });
        }
        if (w.events & POLLOUT) {
            n.Write = new QSocketNotifier(fd, QSocketNotifier::Write, this);
            connect(n.Write, &QSocketNotifier::activated, this, [this, fd] { Dispatch(fd, POLLOUT); });
        }
        watches_[w.id] = n;
    }
    // Watches the loop no longer lists lose their notifiers, again through deleteLater.
    for (auto it = watches_.begin(); it != watches_.end();) {
        if (live.count(it->first)) {
            ++it;
            continue;
        }
        if (it->second.Read) it->second.Read->setEnabled(false), it->second.Read->deleteLater();
        if (it->second.Write) it->second.Write->setEnabled(false), it->second.Write->deleteLater();
        it = watches_.erase(it);
    }
    RearmTimer();
}

}  // namespace pellix
