/*
 * Builds a search strip for the terminal that contains no search logic of its own. The typed text,
 * the arrow buttons and Enter all go out through OnFind, while Esc and the close button go through
 * OnClose. Whoever installs those hooks searches and reports the outcome back with SetFound.
 * Editing the text sends restart set to true, and the buttons and Enter send it false.
 */
#include "app/terminal_find_bar.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QToolButton>

namespace pellix {

TTerminalFindBar::TTerminalFindBar(QWidget* parent) : QFrame(parent) {
    setFrameShape(QFrame::StyledPanel);
    setAutoFillBackground(true);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(4, 2, 4, 2);
    layout->addWidget(new QLabel("Find:", this));
    Edit_ = new QLineEdit(this);
    Edit_->setMinimumWidth(160);
    layout->addWidget(Edit_);
    Previous_ = new QToolButton(this);
    Previous_->setArrowType(Qt::UpArrow);
    Previous_->setToolTip("Previous (Enter)");
    layout->addWidget(Previous_);
    Next_ = new QToolButton(this);
    Next_->setArrowType(Qt::DownArrow);
    Next_->setToolTip("Next (Shift+Enter)");
    layout->addWidget(Next_);
    Status_ = new QLabel(this);
    layout->addWidget(Status_);
    auto* close = new QToolButton(this);
    close->setText("x");
    close->setToolTip("Close (Esc)");
    layout->addWidget(close);

    auto find = [this](bool forward, bool restart) {
        if (OnFind) OnFind(Edit_->text(), forward, restart);
    };
    connect(Edit_, &QLineEdit::textChanged, this, [find] { find(false, true); });
    connect(Previous_, &QToolButton::clicked, this, [find] { find(false, false); });
    connect(Next_, &QToolButton::clicked, this, [find] { find(true, false); });
    connect(close, &QToolButton::clicked, this, [this] {
        if (OnClose) OnClose();
    });
    // Focusing the bar puts the cursor in the text line.
    setFocusProxy(Edit_);
}

void TTerminalFindBar::SetFound(bool found) { Status_->setText(found ? QString() : QStringLiteral("Not found")); }

// This reads the label back, so before any call to SetFound the bar counts as found.
bool TTerminalFindBar::Found() const { return Status_->text().isEmpty(); }

void TTerminalFindBar::keyPressEvent(QKeyEvent* e) {
    switch (e->key()) {
        case Qt::Key_Escape:
            if (OnClose) OnClose();
            return;
        case Qt::Key_Return:
        case Qt::Key_Enter:
            // Shift picks the direction: Enter alone searches backward, and Shift+Enter searches
            // forward.
            if (OnFind) OnFind(Edit_->text(), e->modifiers() & Qt::ShiftModifier, false);
            return;
        default:
            QFrame::keyPressEvent(e);
    }
}

}  // namespace pellix
