// A desktop notification through the desktop's notifier,
// with the task bar's attention request as the fallback.
#pragma once
#include <QString>

namespace pellix {

void DesktopNotify(const QString& title, const QString& text);

}  // namespace pellix
