/*
 * Tracks the view's top row over the buffer, with negative rows reaching into the history, and
 * whether the user has detached the view from the page. Follow and FollowTop keep an attached view
 * on the page with the cursor in sight. BufferScrolled carries a detached view along with its
 * text, and MoveTo detaches the view once the user leaves the page.
 */
#include "app/terminal_scroll.h"

#include <algorithm>

#include "terminal/buffer.h"

namespace pellix {

bool TTerminalScroll::Follow(const TBuffer& b, int visibleRows, bool autoVertical) {
    if (Detached_ && !autoVertical) return false;
    Detached_ = false;
    const int top = FollowTop(b, visibleRows, ViewTop_);
    if (ViewTop_ == top) return false;
    ViewTop_ = top;
    return true;
}

int TTerminalScroll::FollowTop(const TBuffer& b, int visibleRows, int top) {
    const int pageTop = b.PageTop();
    visibleRows = std::max(1, visibleRows);
    const int slack = std::max(0, b.PageHeight() - visibleRows);
    // Example: with the page at 175, a page height of 25 and 10 rows visible, top stays within
    // 175..190; a cursor on row 195 then sets top to 186.
    top = std::clamp(top, pageTop, pageTop + slack);
    const int cursor = b.CursorRow();
    if (cursor < top) top = cursor;
    else if (cursor >= top + visibleRows) top = cursor - visibleRows + 1;
    return std::clamp(top, 0, std::max(0, b.Rows() - visibleRows));
}

int TTerminalScroll::BufferScrolled(int rows, int pageTop, int minTop) {
    // Example: the buffer scrolled 3 rows while the page top moved 2, so 1 row went into the
    // history.
    const int turned = rows - (pageTop - LastPageTop_);
    LastPageTop_ = pageTop;
    if (Detached_ && turned > 0) ViewTop_ = std::max(std::min(minTop, 0), ViewTop_ - turned);
    return std::max(turned, 0);
}

bool TTerminalScroll::MoveTo(int top, int minTop, int maxTop, const TBuffer& b, int visibleRows, bool scrollback) {
    top = std::clamp(top, std::min(minTop, 0), std::max(0, maxTop));
    if (top == ViewTop_) return false;
    ViewTop_ = top;
    // Within the page a smaller view is still on it.
    const int slack = std::max(0, b.PageHeight() - std::max(1, visibleRows));
    if (!scrollback) Detached_ = ViewTop_ < b.PageTop() || ViewTop_ > b.PageTop() + slack;
    return true;
}

void TTerminalScroll::Attach(int pageTop) {
    ViewTop_ = pageTop;
    Detached_ = false;
}

void TTerminalScroll::SaveForScrollback(int leftCol) {
    SavedViewTop_ = ViewTop_;
    SavedLeftCol_ = leftCol;
}

void TTerminalScroll::RestoreAfterScrollback(int pageTop) {
    ViewTop_ = SavedViewTop_;
    Detached_ = ViewTop_ != pageTop;
}

int TTerminalScroll::MinTop(const TBuffer& b) { return -b.HistoryRows(); }

int TTerminalScroll::MaxTop(const TBuffer& b, int visibleRows, bool scrollback) {
    // The rows in use end at the last written row or at the page's bottom, whichever lies further
    // down.
    const int used = std::max(b.MaxRowUsed(), b.PageTop() + b.PageHeight() - 1) + 1;
    const int maxTop = std::max(0, used - visibleRows);
    return scrollback ? maxTop : std::max(maxTop, b.PageTop());
}

}  // namespace pellix
