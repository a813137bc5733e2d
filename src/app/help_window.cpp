/*
 * Shows the Markdown manual from the program's resources in a text browser dialog. Open keeps one
 * such dialog per parent by looking for an existing direct child with the dialog's object name
 * before it creates a new one.
 */
#include "app/help_window.h"

#include <QFile>
#include <QTextBrowser>
#include <QVBoxLayout>

namespace pellix {

THelpWindow::THelpWindow(QWidget* parent) : QDialog(parent) {
    setObjectName("HelpWindow");
    setWindowTitle("PELLIX Help");
    auto* v = new QVBoxLayout(this);
    v->setContentsMargins(0, 0, 0, 0);
    Browser_ = new QTextBrowser(this);
    Browser_->setOpenExternalLinks(true);
    Browser_->setMarkdown(Manual());
    v->addWidget(Browser_);
    resize(760, 600);
}

QString THelpWindow::Manual() {
    QFile f(":/manual/README.md");
    // If the resource cannot be opened, a fixed message stands in for the manual, so the window is
    // never blank.
    if (!f.open(QIODevice::ReadOnly)) return "The manual is missing from this build.";
    return QString::fromUtf8(f.readAll());
}

THelpWindow* THelpWindow::Open(QWidget* parent) {
    auto* w = parent->findChild<THelpWindow*>("HelpWindow", Qt::FindDirectChildrenOnly);
    if (!w) w = new THelpWindow(parent);
    w->show();
    w->raise();
    w->activateWindow();
    return w;
}

}  // namespace pellix
