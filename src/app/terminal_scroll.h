// Where the terminal's view stands over its buffer, apart from the widget: the
// top row shown, whether the user moved it off the page (a detached view stays
// put while data arrives), what scroll-back mode saved, and the vertical bar's
// range. Rows above the buffer (negative) are its history lines. No Qt: the
// widget applies the results to its bars.
#pragma once

namespace pellix {

class TBuffer;

class TTerminalScroll {
public:
    int ViewTop() const { return ViewTop_; }
    bool Detached() const { return Detached_; }

    // After received data: back to the page unless the view is detached and
    // not told to follow (automatic vertical scrolling). A view smaller than
    // the page keeps the cursor's row in sight. True when it moved.
    bool Follow(const TBuffer& b, int visibleRows, bool autoVertical);
    // Back to the live page whatever was detached (the user types).
    void Reattach() { Detached_ = false; }
    // The buffer scrolled `rows`: what the page did not move by were rows
    // turned up at the end of the buffer (into the history), and a detached
    // view goes with its text as far as `minTop`. Returns those rows.
    int BufferScrolled(int rows, int pageTop, int minTop);
    void PageTopSeen(int pageTop) { LastPageTop_ = pageTop; }
    // The user moves the view (bars, keys, wheel, mark dragging), within
    // minTop .. maxTop. It is detached once it leaves the page. True when it moved.
    bool MoveTo(int top, int minTop, int maxTop, const TBuffer& b, int visibleRows, bool scrollback);
    // Back on the page, not detached (a new geometry, the bar taken away).
    void Attach(int pageTop);

    // Scroll-back mode keeps the view and column to go back to.
    void SaveForScrollback(int leftCol);
    int SavedLeftCol() const { return SavedLeftCol_; }
    void RestoreAfterScrollback(int pageTop);

    // The vertical bar: from 0 to MaxTop over the rows in use; outside
    // scroll-back the page's own top stays reachable.
    static int MaxTop(const TBuffer& b, int visibleRows, bool scrollback);
    // Up to the oldest history line.
    static int MinTop(const TBuffer& b);
    // Where a following view stands: on the page, moved as little as needed
    // from `top` to show the cursor's row.
    static int FollowTop(const TBuffer& b, int visibleRows, int top);

private:
    int ViewTop_ = 0;
    bool Detached_ = false;
    int LastPageTop_ = 0;
    int SavedViewTop_ = 0;
    int SavedLeftCol_ = 0;
};

}  // namespace pellix
