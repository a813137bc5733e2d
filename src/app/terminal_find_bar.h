// The terminal's find bar (Ctrl+Shift+F): a line to type the text into, buttons
// for the previous (older) and next (newer) match, and a note when nothing
// matches. Typing searches back from the newest line; Enter goes on to older
// matches, Shift+Enter to newer ones; Esc closes the bar.
#pragma once
#include <QFrame>
#include <functional>

class QLabel;
class QLineEdit;
class QToolButton;

namespace pellix {

class TTerminalFindBar : public QFrame {
    Q_OBJECT
public:
    explicit TTerminalFindBar(QWidget* parent = nullptr);

    QLineEdit* Edit() const { return Edit_; }
    QToolButton* PreviousButton() const { return Previous_; }
    QToolButton* NextButton() const { return Next_; }
    // "Not found" while the text matches nothing.
    void SetFound(bool found);
    bool Found() const;

    // `restart`: the text changed, search again from the newest line.
    std::function<void(const QString& text, bool forward, bool restart)> OnFind;
    std::function<void()> OnClose;

protected:
    void keyPressEvent(QKeyEvent* e) override;

private:
    QLineEdit* Edit_;
    QToolButton* Previous_;
    QToolButton* Next_;
    QLabel* Status_;
};

}  // namespace pellix
