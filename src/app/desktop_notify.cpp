#include "app/desktop_notify.h"

#include <QApplication>
#include <QProcess>
#include <QStandardPaths>
#include <QWidget>

namespace pellix {

void DesktopNotify(const QString& title, const QString& text) {
    // The desktop's own notifier when there is one; the task bar's attention
    // request otherwise.
    const QString notifier = QStandardPaths::findExecutable("notify-send");
    if (!notifier.isEmpty() && !qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS") &&
        QProcess::startDetached(notifier, {"--app-name=" + QApplication::applicationName(), title, text}))
        return;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->isVisible() && !w->parentWidget()) QApplication::alert(w);
}

}  // namespace pellix
