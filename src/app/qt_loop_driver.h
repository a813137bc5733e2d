// Runs the platform message loop of the GUI thread from Qt's event loop: the
// wake-up fd and every fd watch get a QSocketNotifier, the next timer a
// single-shot QTimer, and each of them calls DispatchReady. Message targets,
// timers and socket ports of the core thus run on Qt's main thread, and sends
// from dispatcher threads are answered while Qt waits for events.
#pragma once
#include <QObject>
#include <QTimer>
#include <map>
#include <memory>

#include "platform/message_loop.h"

class QSocketNotifier;

namespace pellix {

class QtLoopDriver : public QObject {
    Q_OBJECT
public:
    // `loop` must belong to the calling (GUI) thread and outlive the driver.
    explicit QtLoopDriver(MessageLoop& loop, QObject* parent = nullptr);
    ~QtLoopDriver() override;

    // True once a quit message reached the head of the loop's queue.
    bool QuitSeen() const { return quit_; }

private:
    void Dispatch(int fd, short revents);
    void Rearm();
    void RearmTimer();

    MessageLoop& loop_;
    QSocketNotifier* wake_ = nullptr;
    struct Notifiers {
        int Fd = -1;
        short Events = 0;
        QSocketNotifier* Read = nullptr;
        QSocketNotifier* Write = nullptr;
    };
    std::map<int, Notifiers> watches_;   // by watch id
    QTimer timer_;
    bool quit_ = false;
    bool dispatching_ = false;
};

}  // namespace pellix
