// The help window: the program's manual (README.md, built into the program)
// in a browser with its table of contents as links.
#pragma once
#include <QDialog>

class QTextBrowser;

namespace pellix {

class THelpWindow : public QDialog {
    Q_OBJECT
public:
    explicit THelpWindow(QWidget* parent = nullptr);
    // Shows the one help window of `parent`, creating it on first use.
    static THelpWindow* Open(QWidget* parent);
    QTextBrowser* Browser() const { return Browser_; }
    // The manual's Markdown text.
    static QString Manual();

private:
    QTextBrowser* Browser_;
};

}  // namespace pellix
