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
    // not told to follow (automatic vertical scrolling). True when it moved.
    bool Follow(int pageTop, bool autoVertical);
    // The buffer scrolled `rows`: what the page did not move by were rows
    // turned up at the end of the buffer (into the history), and a detached
    // view goes with its text as far as `minTop`. Returns those rows.
    int BufferScrolled(int rows, int pageTop, int minTop);
    void PageTopSeen(int pageTop) { LastPageTop_ = pageTop; }
    // The user moves the view (bars, keys, wheel, mark dragging), within
    // minTop .. maxTop. True when it moved.
    bool MoveTo(int top, int minTop, int maxTop, int pageTop, bool scrollback);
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

private:
    int ViewTop_ = 0;
    bool Detached_ = false;
    int LastPageTop_ = 0;
    int SavedViewTop_ = 0;
    int SavedLeftCol_ = 0;
};

}  // namespace pellix
