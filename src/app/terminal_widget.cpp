/*
 * Shows the terminal buffer in a scroll area and turns user input into bytes for the port.
 * Received data reaches the buffer through Link_, whose OnReceived calls Update: the view follows
 * the cursor, the buffer updates and the bars take the new ranges. TTerminalScroll holds the
 * view's top row and detached state, TTerminalPainter draws the view in paintEvent, and
 * PointToCell maps mouse positions for marking. Key presses pass through doorway codes, clipboard
 * keys, scroll-back keys, the key emulator and plain typed text, and all of them end in SendBytes.
 */
#include "app/terminal_widget.h"

#include <strings.h>

#include <QApplication>
#include <QClipboard>
#include <QFontDatabase>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <QWheelEvent>
#include <algorithm>
#include <stdexcept>

#include "app/doorway.h"
#include "app/terminal_find_bar.h"
#include "app/key_translate.h"
#include "app/paste_text.h"
#include "comm/com_port.h"
#include "comm/error_codes.h"
#include "comm/exceptions.h"
#include "protocols/bplus_detector.h"
#include "terminal/cp437.h"
#include "terminal/emulator.h"

namespace pellix {

namespace {

// Interval of the timer that keeps extending a mark while the pointer is dragged above or below
// the viewport.
constexpr int kMarkScrollMs = 50;
constexpr int kMarkFastZone = 20;  // pixels beyond the edge before scrolling three rows a tick
// The blink timer's id on BlinkTarget_; SetBlinkTime re-arms the same id.
constexpr uint32_t kBlinkTimerId = 1;

}  // namespace

TPxBPTerminal::TPxBPTerminal(QWidget* parent) : QAbstractScrollArea(parent) {
    MessageLoop* loop = MessageLoop::ForCurrentThread();
    // The link and the blink timer both run on this thread's message loop, so construction fails
    // without one.
    if (!loop) throw std::logic_error("the terminal needs a message loop on its thread");
    Buffer_ = std::make_unique<TBuffer>(this, Geometry_.Rows, Geometry_.Columns);
    // The buffer is created with rows and columns, then given the page height as a separate step.
    Buffer_->SetGeometry(Geometry_.Rows, Geometry_.Columns, Geometry_.PageHeight);
    Link_ = std::make_unique<TTerminalPortLink>(*Buffer_, *loop);
    // Data from the port triggers a full Update, which follows the cursor unless scroll-back is
    // on.
    Link_->OnReceived = [this] { Update(); };
    Buffer_->SetReplyPort(Link_.get());
    InitBPlus(*loop);

    setFrameShape(QFrame::NoFrame);
    setFocusPolicy(Qt::StrongFocus);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    viewport()->setAttribute(Qt::WA_OpaquePaintEvent);
    viewport()->setCursor(Qt::IBeamCursor);
    setAttribute(Qt::WA_InputMethodEnabled, false);

    // Cells of at least 8x16 pixels: readable at 80 columns.
    QFont f = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    f.setPixelSize(16);
    if (!SetTerminalFont(f)) {
        f = QFont("DejaVu Sans Mono");
        f.setPixelSize(16);
        SetTerminalFont(f);
    }

    // On the message loop's clock, so that blinking can be tested in virtual time.
    BlinkTarget_ = std::make_unique<MessageTarget>(*loop, [this](const Message& m) -> LResult {
        if (m.Msg == kTimerMessage) BlinkStep();
        return 0;
    });
    BlinkTarget_->SetTimer(kBlinkTimerId, static_cast<uint32_t>(BlinkTime_));
    MarkTimer_.setInterval(kMarkScrollMs);
    connect(&MarkTimer_, &QTimer::timeout, this, [this] { AutoScrollStep(); });
    // Sets the bars' first ranges and shows or hides them according to the current style.
    UpdateScrollBars();
}

TPxBPTerminal::~TPxBPTerminal() {
    // The blink timer goes first, so no tick reaches the widget while its parts are being torn
    // down; the reply port is cleared before Link_, the object it points to, is destroyed.
    BlinkTarget_.reset();
    Buffer_->Capture(false, false, "");
    Buffer_->SetReplyPort(nullptr);
    BPlus_.reset();
    Link_.reset();
    Buffer_->SetWindow(nullptr);
}

// ---- links -------------------------------------------------------------------------

void TPxBPTerminal::SetComPort(TPxCustomComPort* port) {
    // The port goes both to the receive link and to SetBPlusPort.
    Link_->SetComPort(port);
    SetBPlusPort(port);
}

void TPxBPTerminal::SetEmulator(TPxEmulator* emulator) {
    Emulator_ = emulator;
    Buffer_->SetEmulator(emulator);
}

bool TPxBPTerminal::PortOpen() const { return Link_->PortOpen(); }

void TPxBPTerminal::SetActive(bool on) { Link_->SetActive(on); }

// ---- data path ---------------------------------------------------------------

void TPxBPTerminal::Update(bool follow) {
    // PageTopSeen records the page top after the buffer's update, so the next BufferScrolled
    // counts page movement from here.
    if (follow && !Scrollback_) FollowCursor();
    Buffer_->Update();
    Scroll_.PageTopSeen(Buffer_->PageTop());
    UpdateScrollBars();
}

void TPxBPTerminal::FollowCursor() {
    const TBuffer& b = *Buffer_;
    // A view moved off the page with the bar stays put unless it is told to
    // follow; once back on the page it goes along again.
    if (Scroll_.Follow(b, VisibleRows(), AutoScroll_ & asVertical)) viewport()->update();
    // Example: with 80 visible columns, left column 0 and the cursor at column 85, the left column
    // becomes 6, so the cursor is the last column shown.
    if (AutoScroll_ & asHorizontal) {
        const int visible = VisibleColumns();
        const int col = b.CursorCol();
        if (col < b.LeftCol()) SetLeftCol(col);
        else if (col >= b.LeftCol() + visible) SetLeftCol(col - visible + 1);
    }
}

void TPxBPTerminal::SetLeftCol(int col) {
    const int before = Buffer_->LeftCol();
    Buffer_->SetLeftCol(col);
    // Repaints only when the buffer's left column actually changed.
    if (Buffer_->LeftCol() != before) viewport()->update();
}

// The status the buffer reports after an update, for view moves it does not see.
void TPxBPTerminal::PostStatus() {
    const TBuffer& b = *Buffer_;
    // The cursor row is counted from the page top and every value is one-based: cursor row 180 on
    // a page at 175 reports row 6.
    Status(b.CursorRow() - b.PageTop() + 1, b.CursorCol() + 1, b.PageTop() + 1, b.LeftCol() + 1);
}

void TPxBPTerminal::WriteString(const std::string& text) {
    Buffer_->ProcessBlock(text);
    Update();
}

void TPxBPTerminal::ClearScreen() {
    Buffer_->ClearScreen();
    Update();
}

void TPxBPTerminal::ClearAll() {
    Buffer_->ClearAll();
    viewport()->update();
    Update();
}

void TPxBPTerminal::SetColors(uint8_t fore, uint8_t back) {
    Buffer_->SetColors(fore, back);
    viewport()->update();
}

void TPxBPTerminal::SetMarkColors(uint8_t fore, uint8_t back) {
    Buffer_->SetMarkColors(fore, back);
    viewport()->update();
}

// ---- sending -------------------------------------------------------------------

void TPxBPTerminal::SendBytes(const std::string& bytes) {
    // An empty send changes nothing, not even a detached or scrolled-back view.
    if (bytes.empty()) return;
    ReturnToLive();
    if (SendTap_) SendTap_();
    // Full duplex sends the whole block. Half duplex sends byte by byte and echoes each byte into
    // the buffer with its own Update, so the screen shows the bytes in the order they left.
    if (!HalfDuplex_) {
        Link_->Send(bytes.data(), bytes.size());
        return;
    }
    for (char ch : bytes) {
        Link_->Send(&ch, 1);
        Buffer_->ProcessByte(static_cast<uint8_t>(ch));
        Update();
    }
}

// ---- buffer window -----------------------------------------------------------

QRect TPxBPTerminal::CellRect(int bufRow, int col) const {
    const int w = Painter_.CellWidth(), h = Painter_.CellHeight();
    // History rows and rows above the view get a negative y; with the view at row 10 and 16-pixel
    // cells, row 12 starts at y 32.
    return QRect((col - Buffer_->LeftCol()) * w, (bufRow - ViewTop()) * h, w, h);
}

void TPxBPTerminal::InvalidateCells(int left, int top, int right, int bottom) {
    const QRect a = CellRect(top, left);
    const QRect b = CellRect(bottom, right);
    // The rectangle spanning the two corner cells covers the whole block.
    viewport()->update(a.united(b));
}

void TPxBPTerminal::ScrollBy(int rows) {
    const int minTop = TTerminalScroll::MinTop(*Buffer_);
    // Only rows turned up into the history move a detached view and the current match.
    const int turned = Scroll_.BufferScrolled(rows, Buffer_->PageTop(), minTop);
    // The match goes up with its text, and is gone once its line is.
    if (Match_ && turned > 0 && (Match_->Row -= turned) < minTop) Match_.reset();
    viewport()->update();
}

// A moving cursor shows steadily; the blink resumes when it rests.
void TPxBPTerminal::CaretMoved(int row, int col) {
    const TCell now{col, row};
    // A cursor that did not move leaves the blink phase alone.
    if (now == CursorCell_) return;
    // Forced on so the cursor shows at once in its new cell; the old cell is repainted to remove
    // it.
    CursorOn_ = true;
    viewport()->update(CellRect(CursorCell_.Row, CursorCell_.Col));
    CursorCell_ = now;
    viewport()->update(CellRect(row, col));
}

void TPxBPTerminal::BlinkStep() {
    Buffer_->Blink();
    CursorOn_ = !CursorOn_;
    viewport()->update(CellRect(Buffer_->CursorRow(), Buffer_->CursorCol()));
    // Update(false): blinking repaints but never moves the view.
    Update(false);
}

void TPxBPTerminal::ScrollRangeChanged(int) { UpdateScrollBars(); }

void TPxBPTerminal::Status(int row, int col, int bufRow, int bufCol) {
    // In scroll-back the cursor position is not reported: row and column are 0, and the view's top
    // row and left column are given instead, one-based.
    if (Scrollback_) {
        row = col = 0;
        bufRow = ViewTop() + 1;
        bufCol = Buffer_->LeftCol() + 1;
    }
    if (OnTerminalStatus) OnTerminalStatus(row, col, bufRow, bufCol);
}

void TPxBPTerminal::CaptureError(uint16_t code) {
    // Capture is marked off before the handler runs, so the handler sees capture stopped.
    Capture_ = cmOff;
    if (OnTerminalError) OnTerminalError(code);
}

void TPxBPTerminal::CursorPosReport(int x, int y) {
    if (OnCursorPosReport) OnCursorPosReport(x, y);
}

// ---- properties -------------------------------------------------------------------

void TPxBPTerminal::ApplyGeometry(const TTermGeometry& g) {
    // Re-applying the same geometry keeps the screen.
    if (g.Rows == Geometry_.Rows && g.Columns == Geometry_.Columns && g.PageHeight == Geometry_.PageHeight &&
        Buffer_->Rows() == g.Rows && Buffer_->Cols() == g.Columns && Buffer_->PageHeight() == g.PageHeight)
        return;
    // The buffer is resized before Geometry_ changes; a negative result goes to CheckException
    // first.
    const int rc = Buffer_->SetGeometry(g.Rows, g.Columns, g.PageHeight);
    if (rc < 0) CheckException(rc);
    Geometry_ = g;
    // A new geometry puts the view back on the page, no longer detached.
    Scroll_.Attach(Buffer_->PageTop());
    viewport()->update();
    updateGeometry();
    Update();
}

void TPxBPTerminal::SetRows(uint16_t v) {
    TTermGeometry g = Geometry_;
    // On ecBufferTooBig the copy is left as it was, so ApplyGeometry finds nothing to change.
    CheckException(GeometrySetRows(g, v));
    ApplyGeometry(g);
}

void TPxBPTerminal::SetColumns(uint16_t v) {
    TTermGeometry g = Geometry_;
    CheckException(GeometrySetColumns(g, v));
    ApplyGeometry(g);
}

void TPxBPTerminal::SetPageHeight(uint16_t v) {
    TTermGeometry g = Geometry_;
    CheckException(GeometrySetPageHeight(g, v));
    ApplyGeometry(g);
}

void TPxBPTerminal::SetDisplaySize(int rows, int columns) {
    // Only the size hint changes; the buffer's geometry is untouched.
    DisplayRows_ = std::max(1, rows);
    DisplayColumns_ = std::max(1, columns);
    updateGeometry();
}

void TPxBPTerminal::SetCapture(TCaptureMode mode) {
    OpenCapture(mode);
    Capture_ = mode;
}

void TPxBPTerminal::SetCaptureFile(const std::string& name) {
    // Names that differ only in letter case count as the same file, so they cause no reopen.
    const bool changed = strcasecmp(name.c_str(), CaptureFile_.c_str()) != 0;
    CaptureFile_ = name;
    CaptureFileNamed_ = true;
    // An open capture moves to the new file at once, in the same mode; if that fails, capture is
    // set off before the exception goes on.
    if (changed && Capture_ != cmOff && Buffer_->Capturing()) {
        Buffer_->Capture(false, false, "");
        try {
            OpenCapture(Capture_);
        } catch (...) {
            Capture_ = cmOff;
            throw;
        }
    }
}

// The default name is only taken as it is: never through a symlink.
void TPxBPTerminal::OpenCapture(TCaptureMode mode) {
    const int rc = Buffer_->Capture(mode != cmOff, mode == cmAppend, CaptureFile_, CaptureFileNamed_);
    // Port flushing follows whether the buffer really captures, even after a failed open.
    Link_->SetCaptureFlush(Buffer_->Capturing());
    if (rc >= 0) return;
    // The buffer's own open-error message is preferred over the generic code.
    if (!Buffer_->CaptureOpenError().empty()) throw EPxException(Buffer_->CaptureOpenError());
    CheckException(rc);
}

void TPxBPTerminal::SetHistoryLines(int lines) {
    Buffer_->SetHistoryLines(lines);
    // A shorter history may drop the line the match or the view stood on; the match is then
    // cleared and the view goes back to the page.
    if (Match_ && Match_->Row < TTerminalScroll::MinTop(*Buffer_)) Match_.reset();
    if (ViewTop() < TTerminalScroll::MinTop(*Buffer_)) Scroll_.Attach(Buffer_->PageTop());
    UpdateScrollBars();
    viewport()->update();
}

void TPxBPTerminal::SetBlinkTime(int ms) {
    // Values below 1 become 1 ms, and the timer is set again with the new interval.
    BlinkTime_ = std::max(1, ms);
    BlinkTarget_->SetTimer(kBlinkTimerId, static_cast<uint32_t>(BlinkTime_));
}

void TPxBPTerminal::SetCursorShape(TCursorShape shape) {
    CursorShape_ = shape;
    viewport()->update(CellRect(Buffer_->CursorRow(), Buffer_->CursorCol()));
}

bool TPxBPTerminal::SetTerminalFont(const QFont& font) {
    if (!Painter_.SetFont(font)) return false;
    FontChanged();
    return true;
}

bool TPxBPTerminal::SetVgaFont(int scale) {
    auto font = VgaFont();
    if (!font) return false;
    // The scale is clamped to 1..kMaxVgaScale; with no VGA font the painter stays as it was and
    // false is returned.
    Painter_.SetBitmapFont(std::move(font), std::clamp(scale, 1, kMaxVgaScale));
    FontChanged();
    return true;
}

void TPxBPTerminal::SetPalette(TPalette p) {
    Palette_ = p;
    const auto& colors = PaletteColors(p);
    // All 16 colour-table entries are replaced from the palette.
    for (int i = 0; i < 16; ++i) Buffer_->SetColorTable(i, colors[i]);
    viewport()->update();
}

// New cells: the rows that fit change, and the cursor stays in sight.
void TPxBPTerminal::FontChanged() {
    Buffer_->ResetRegion();
    // A new cell size changes how many rows and columns fit, so the buffer is told before the
    // cursor is followed and the bars are ranged.
    SyncVisibleSize();
    updateGeometry();
    if (!Scrollback_) FollowCursor();
    UpdateScrollBars();
    viewport()->update();
}

QSize TPxBPTerminal::SizeForCells(int rows, int columns) const {
    const int frame = 2 * frameWidth();
    const int vbar = verticalScrollBarPolicy() == Qt::ScrollBarAlwaysOn ? verticalScrollBar()->sizeHint().width() : 0;
    const int hbar =
        horizontalScrollBarPolicy() == Qt::ScrollBarAlwaysOn ? horizontalScrollBar()->sizeHint().height() : 0;
    // Example: 25 rows by 80 columns in 8x16 cells, with no bars and no frame, give 640x400; a
    // shown bar adds the width or height of its size hint.
    return QSize(columns * Painter_.CellWidth() + vbar + frame, rows * Painter_.CellHeight() + hbar + frame);
}

QSize TPxBPTerminal::IntegralSizeFor(const QSize& size) const {
    const QSize extra = SizeForCells(0, 0);
    QSize out = size;
    const int w = Painter_.CellWidth(), h = Painter_.CellHeight();
    // Rounds down to whole cells, keeping at least one: a 410-pixel height with 16-pixel cells and
    // nothing extra becomes 400.
    if (IntegralSize_ & isWidth) out.setWidth(extra.width() + std::max(1, (size.width() - extra.width()) / w) * w);
    if (IntegralSize_ & isHeight) out.setHeight(extra.height() + std::max(1, (size.height() - extra.height()) / h) * h);
    return out;
}

// An empty viewport (not laid out yet) leaves the buffer showing its page.
void TPxBPTerminal::SyncVisibleSize() {
    const bool empty = viewport()->width() <= 0 || viewport()->height() <= 0;
    Buffer_->SetVisibleSize(empty ? 0 : VisibleRows(), empty ? 0 : VisibleColumns());
}

// Only whole cells count: a 410-pixel viewport with 16-pixel cells shows 25 rows, and never fewer
// than 1.
int TPxBPTerminal::VisibleRows() const { return std::max(1, viewport()->height() / Painter_.CellHeight()); }
int TPxBPTerminal::VisibleColumns() const { return std::max(1, viewport()->width() / Painter_.CellWidth()); }

QSize TPxBPTerminal::sizeHint() const { return SizeForCells(DisplayRows_, DisplayColumns_); }

std::string TPxBPTerminal::GetLine(int row) const {
    // Rows are one-based here, so 1..Rows maps to buffer rows 0..Rows-1; anything else goes to
    // CheckException with ecBadArgument.
    if (row <= 0 || row > Buffer_->Rows()) CheckException(ecBadArgument);
    return Buffer_->RowText(row - 1);
}

// ---- scroll-back and scroll bars ---------------------------------------------------

void TPxBPTerminal::SetScrollback(bool on) {
    if (on == Scrollback_) return;
    Scrollback_ = on;
    Buffer_->SetScrollBack(on);
    if (on) {
        // On entry the link holds received data, the view and left column are saved, and the
        // widget's size is saved so it can be given back later.
        Link_->SetHold(true);
        Scroll_.SaveForScrollback(Buffer_->LeftCol());
        SavedSize_ = size();
        SavedVisibleCols_ = VisibleColumns();
        // GrowingForBars_ is true only for this call, so only the bars scroll-back adds make a
        // window grow.
        GrowingForBars_ = true;
        UpdateScrollBars();
        GrowingForBars_ = false;
    } else {
        // On leaving, the view and column come back, the window returns to its saved size, and
        // only then is the hold released.
        Scroll_.RestoreAfterScrollback(Buffer_->PageTop());
        Buffer_->SetLeftCol(Scroll_.SavedLeftCol());
        UpdateScrollBars();
        if (isWindow() && SavedSize_.isValid() && size() != SavedSize_) resize(SavedSize_);
        SavedSize_ = QSize();
        Link_->SetHold(false);  // what waited in the port while the view was elsewhere comes now
    }
    viewport()->update();
    // Scrollback_ is already switched, so this Update follows the cursor only when leaving.
    Update();
    if (OnScrollbackChanged) OnScrollbackChanged(on);
}

// Scroll-back mode shows the vertical bar whatever ScrollBars says, and the
// horizontal one when the columns do not fit.
void TPxBPTerminal::UpdateScrollBars() {
    const bool vOn = (ScrollBars_ & ssVertical) || Scrollback_;
    if (verticalScrollBarPolicy() != (vOn ? Qt::ScrollBarAlwaysOn : Qt::ScrollBarAlwaysOff)) {
        const QSize before = SizeForCells(0, 0);
        setVerticalScrollBarPolicy(vOn ? Qt::ScrollBarAlwaysOn : Qt::ScrollBarAlwaysOff);
        GrowForBars(before);
    }
    // While growing for the bars the viewport keeps the columns it showed.
    const int shownCols = GrowingForBars_ && isWindow() ? SavedVisibleCols_ : VisibleColumns();
    // Example: in scroll-back, 80 buffer columns with 79 shown turn the horizontal bar on.
    const bool hOn = (ScrollBars_ & ssHorizontal) || (Scrollback_ && shownCols < Buffer_->Cols());
    if (horizontalScrollBarPolicy() != (hOn ? Qt::ScrollBarAlwaysOn : Qt::ScrollBarAlwaysOff)) {
        const QSize before = SizeForCells(0, 0);
        setHorizontalScrollBarPolicy(hOn ? Qt::ScrollBarAlwaysOn : Qt::ScrollBarAlwaysOff);
        GrowForBars(before);
    }

    const TBuffer& b = *Buffer_;
    const int visible = VisibleRows();
    QScrollBar* v = verticalScrollBar();
    {
        // Signals are blocked so the range and value set here do not come back through
        // scrollContentsBy as a user move.
        const QSignalBlocker block(v);
        v->setRange(TTerminalScroll::MinTop(b), TTerminalScroll::MaxTop(b, visible, Scrollback_));
        v->setSingleStep(1);
        // A page step is one screen of visible rows in scroll-back, and the terminal page height
        // otherwise.
        v->setPageStep(Scrollback_ ? visible : b.PageHeight());
        v->setValue(Scroll_.ViewTop());
    }
    QScrollBar* h = horizontalScrollBar();
    {
        const QSignalBlocker block(h);
        h->setRange(0, std::max(0, b.Cols() - VisibleColumns()));
        h->setSingleStep(1);
        h->setPageStep(b.PageHeight());
        h->setValue(b.LeftCol());
    }
}

// Bars that scroll-back mode adds take no cells away: a window of its own
// grows by them (and gets its size back when the mode ends); inside a layout
// the new size hint says so.
void TPxBPTerminal::GrowForBars(const QSize& extraBefore) {
    updateGeometry();
    // Outside the window-growing step, only the size hint changes.
    if (!GrowingForBars_ || !isWindow()) return;
    // Example: a new vertical bar 15 pixels wide makes the window 15 pixels wider.
    const QSize grow = SizeForCells(0, 0) - extraBefore;
    if (!grow.isNull()) resize(size() + grow);
}

void TPxBPTerminal::SetViewTop(int top) {
    QScrollBar* v = verticalScrollBar();
    // The bar's current minimum and maximum bound the move, so the bar's range must be up to date
    // before this call.
    if (!Scroll_.MoveTo(top, v->minimum(), v->maximum(), *Buffer_, VisibleRows(), Scrollback_)) return;
    UpdateScrollBars();
    viewport()->update();
    PostStatus();
}

// The bars moved by the user (arrows, page, thumb, wheel).
void TPxBPTerminal::scrollContentsBy(int, int) {
    // The pixel deltas are ignored; the bars' values are read as the new top row and left column.
    const int top = verticalScrollBar()->value();
    if (top != ViewTop()) SetViewTop(top);
    const int left = horizontalScrollBar()->value();
    if (left != Buffer_->LeftCol()) {
        SetLeftCol(left);
        UpdateScrollBars();
        PostStatus();
    }
}

// With or without a bar to show it, the wheel scrolls back into the history.
void TPxBPTerminal::wheelEvent(QWheelEvent* e) { QAbstractScrollArea::wheelEvent(e); }

void TPxBPTerminal::SetScrollBars(TScrollStyle s) {
    ScrollBars_ = s;
    // The bar style's bits are cleared from automatic scrolling, and SetAutoScroll clears its own
    // bits from the bar style, so a direction either has a bar or scrolls by itself.
    AutoScroll_ = static_cast<TAutoScroll>(AutoScroll_ & ~s);
    // Without a vertical bar, a detached view is put back on the page.
    if (!(s & ssVertical) && Scroll_.Detached()) {
        Scroll_.Attach(Buffer_->PageTop());
        viewport()->update();
    }
    UpdateScrollBars();
}

void TPxBPTerminal::SetAutoScroll(TAutoScroll a) {
    AutoScroll_ = a;
    ScrollBars_ = static_cast<TScrollStyle>(ScrollBars_ & ~a);
    UpdateScrollBars();
    Update();
}

void TPxBPTerminal::SetIntegralSize(TIntegralSize i) {
    IntegralSize_ = i;
    updateGeometry();
}

int TPxBPTerminal::StyleFlags() const {
    // Packs WantTabs, integral sizing and automatic scrolling into one style-flag value.
    int flags = WantTabs_ ? kStyleWantTabs : 0;
    if (IntegralSize_ & isHeight) flags |= kStyleIntegralHeight;
    if (IntegralSize_ & isWidth) flags |= kStyleIntegralWidth;
    if (AutoScroll_ & asHorizontal) flags |= kStyleAutoHorizontal;
    if (AutoScroll_ & asVertical) flags |= kStyleAutoVertical;
    return flags;
}

bool TPxBPTerminal::ScrollbackKey(int key) {
    const int visible = VisibleRows();
    int left = Buffer_->LeftCol();
    switch (key) {
        // Vertical keys move the view and return at once; horizontal keys only compute a new left
        // column for the shared tail below.
        case Qt::Key_PageUp: SetViewTop(ViewTop() - visible); return true;
        case Qt::Key_PageDown: SetViewTop(ViewTop() + visible); return true;
        case Qt::Key_Up: SetViewTop(ViewTop() - 1); return true;
        case Qt::Key_Down: SetViewTop(ViewTop() + 1); return true;
        case Qt::Key_Left: --left; break;
        case Qt::Key_Right: ++left; break;
        case Qt::Key_Home: left = 0; break;
        case Qt::Key_End: left = Buffer_->LineLength(); break;
        case Qt::Key_Escape: SetScrollback(false); return true;
        default: return false;
    }
    SetLeftCol(left);
    UpdateScrollBars();
    PostStatus();
    return true;
}

// ---- painting ------------------------------------------------------------------------

void TPxBPTerminal::paintEvent(QPaintEvent* e) {
    QPainter p(viewport());
    TTerminalPainter::TView view;
    view.TopRow = ViewTop();
    view.Width = viewport()->width();
    view.Height = viewport()->height();
    view.Clip = e->rect();
    // The cursor shows where it is, never over scrolled-back text; without the
    // focus a block is an outline, and it blinks only with the focus. The
    // remote side may hide it.
    const TBuffer& b = *Buffer_;
    // Only the top and left edges are checked here; DrawCursor skips a cursor cell outside the
    // clip.
    const bool onView = b.CursorRow() >= ViewTop() && b.CursorCol() >= b.LeftCol();
    if (!Scrollback_ && onView && b.CursorVisible()) {
        view.Cursor = CellRect(b.CursorRow(), b.CursorCol());
        view.CursorShape = CursorShape_;
        view.CursorStyle = !hasFocus() ? TTerminalPainter::cuOutline
                           : CursorOn_ ? TTerminalPainter::cuSolid
                                       : TTerminalPainter::cuHidden;
    }
    if (FindBar_ && FindBar_->isVisible() && !Finder_.Pattern().empty()) {
        // One row more than fits whole, so a partly shown bottom row is included.
        const int rows = viewport()->height() / std::max(1, Painter_.CellHeight()) + 1;
        for (int r = view.TopRow; r < view.TopRow + rows; ++r)
            for (int col : Finder_.MatchesInRow(b, r))
                view.Matches.push_back({r, col, static_cast<int>(Finder_.Pattern().size())});
        // The current match is passed as it is; it is painted orange only if it is also among
        // view.Matches.
        view.Current = Match_;
    }
    Painter_.Paint(p, b, view);
}

void TPxBPTerminal::resizeEvent(QResizeEvent* e) {
    QAbstractScrollArea::resizeEvent(e);
    // The buffer learns the new visible size before the view follows the cursor and the bars are
    // ranged.
    SyncVisibleSize();
    if (!Scrollback_) FollowCursor();
    UpdateScrollBars();
    // Keeps the find bar at the top right of the resized viewport.
    PlaceFindBar();
}

void TPxBPTerminal::focusInEvent(QFocusEvent* e) {
    QAbstractScrollArea::focusInEvent(e);
    // Focus decides the cursor's style, outline or solid, so its cell is repainted.
    viewport()->update(CellRect(Buffer_->CursorRow(), Buffer_->CursorCol()));
}

void TPxBPTerminal::focusOutEvent(QFocusEvent* e) {
    QAbstractScrollArea::focusOutEvent(e);
    viewport()->update(CellRect(Buffer_->CursorRow(), Buffer_->CursorCol()));
}

// What the user sends brings a scrolled-back view to the live screen.
void TPxBPTerminal::ReturnToLive() {
    // Leaving scroll-back already restores the view, so nothing more is done.
    if (Scrollback_) {
        SetScrollback(false);
        return;
    }
    if (!Scroll_.Detached()) return;
    // A detached view is reattached and follows the cursor again, even without automatic vertical
    // scrolling.
    Scroll_.Reattach();
    FollowCursor();
    UpdateScrollBars();
    viewport()->update();
    PostStatus();
}

// ---- keyboard ---------------------------------------------------------------------------

bool TPxBPTerminal::focusNextPrevChild(bool next) {
    // With WantTabs_ set, Tab and Backtab do not move the focus, so they reach keyPressEvent.
    return WantTabs_ ? false : QAbstractScrollArea::focusNextPrevChild(next);
}

bool TPxBPTerminal::event(QEvent* e) {
    // In doorway mode Alt and function keys belong to the remote side, not to
    // the window's shortcuts.
    if (e->type() == QEvent::ShortcutOverride && Doorway_ && PortOpen()) {
        auto* k = static_cast<QKeyEvent*>(e);
        const uint16_t key = QtKeyToVirtualKey(k->key(), k->modifiers() & Qt::KeypadModifier);
        const Qt::KeyboardModifiers m = k->modifiers();
        if (DoorwayKeyDownCode(key, m & Qt::ShiftModifier, m & Qt::ControlModifier, m & Qt::AltModifier)) {
            // Accepting the override makes Qt deliver the key as a key press instead of triggering
            // a shortcut.
            e->accept();
            return true;
        }
    }
    return QAbstractScrollArea::event(e);
}

void TPxBPTerminal::keyPressEvent(QKeyEvent* e) {
    // The key is accepted by default and ignored at the end only when it produces no bytes, so an
    // enclosing widget may use it.
    e->accept();
    // The OnKeyDown handler runs first and can take any key, the find shortcut included.
    if (OnKeyDown && OnKeyDown(e)) return;
    const Qt::KeyboardModifiers mods = e->modifiers();
    const bool shift = mods & Qt::ShiftModifier, ctrl = mods & Qt::ControlModifier, alt = mods & Qt::AltModifier;
    const uint16_t key = QtKeyToVirtualKey(e->key(), mods & Qt::KeypadModifier);
    const Qt::KeyboardModifiers plainMods = mods & ~Qt::KeypadModifier;
    if (e->key() == Qt::Key_F && plainMods == (Qt::ControlModifier | Qt::ShiftModifier)) {
        OpenFind();
        return;
    }

    if (Doorway_ && PortOpen()) {
        if (const uint8_t code = DoorwayKeyDownCode(key, shift, ctrl, alt)) {
            // Doorway sends a NUL followed by the key's code.
            SendBytes(std::string{'\0', static_cast<char>(code)});
            return;
        }
        if (DoorwayKeyUpCode(key)) return;  // the arrows send when released
    }
    if (ClipboardKey(e->key(), mods)) return;
    // Order matters: clipboard shortcuts win over scroll-back keys, and both win over the key
    // emulator.
    if (Scrollback_ && ScrollbackKey(e->key())) return;
    // Shift+Page Up / Down page through the history without leaving the session.
    if (plainMods == Qt::ShiftModifier && (e->key() == Qt::Key_PageUp || e->key() == Qt::Key_PageDown)) {
        const int page = VisibleRows();
        SetViewTop(ViewTop() + (e->key() == Qt::Key_PageUp ? -page : page));
        return;
    }

    if (KeyEmu_ && KeyEmu_->Enabled() && key) {
        // KbdState is set before ProcessKey, so the emulator sees this key with its modifiers.
        KeyRec_.KbdState = KeyboardState(key, mods);
        // A mapped key sends its string once; the character it would type is dropped.
        if (KeyEmu_->ProcessKey(key, KeyRec_)) {
            SendBytes(KeyRec_.Value);
            return;
        }
    }

    const QList<uint> text = e->text().toUcs4();
    const std::string bytes = TypedBytes(e->key(), mods, std::u32string(text.begin(), text.end()));
    if (bytes.empty()) {
        e->ignore();
        return;
    }
    SendBytes(bytes);
}

void TPxBPTerminal::keyReleaseEvent(QKeyEvent* e) {
    // Auto-repeated releases are skipped, so a held arrow sends its up code once.
    if (Doorway_ && PortOpen() && !e->isAutoRepeat()) {
        const uint16_t key = QtKeyToVirtualKey(e->key(), e->modifiers() & Qt::KeypadModifier);
        if (const uint8_t code = DoorwayKeyUpCode(key)) {
            SendBytes(std::string{'\0', static_cast<char>(code)});
            e->accept();
            return;
        }
    }
    QAbstractScrollArea::keyReleaseEvent(e);
}

// ---- mouse marking ---------------------------------------------------------------------------

TCell TPxBPTerminal::CellAt(QPoint p) const {
    const TBuffer& b = *Buffer_;
    TCellGrid grid;
    grid.CellWidth = Painter_.CellWidth();
    grid.CellHeight = Painter_.CellHeight();
    grid.ClientWidth = viewport()->width();
    grid.ClientHeight = viewport()->height();
    grid.TopRow = ViewTop();
    grid.LeftCol = b.LeftCol();
    grid.Rows = b.Rows();
    grid.Cols = b.Cols();
    // History rows are negative, so the lowest row that can be picked is minus the history count.
    grid.FirstRow = -b.HistoryRows();
    return PointToCell(grid, p.x(), p.y());
}

void TPxBPTerminal::mousePressEvent(QMouseEvent* e) {
    if (e->button() == Qt::MiddleButton) {
        PasteFrom(QClipboard::Selection);
        return;
    }
    if (e->button() != Qt::LeftButton) {
        QAbstractScrollArea::mousePressEvent(e);
        return;
    }
    setFocus();
    LastMouse_ = e->position().toPoint();
    const TCell c = CellAt(LastMouse_);
    // Shift-click extends an existing mark; otherwise a new mark starts at the clicked cell.
    if ((e->modifiers() & Qt::ShiftModifier) && Buffer_->HasMark()) {
        Buffer_->ResumeMark();
        Buffer_->ExtendMark(c);
    } else {
        Buffer_->StartMark(c);
        // A non-persistent mark is extended to its start cell at once.
        if (!PersistentMark_) Buffer_->ExtendMark(c);
    }
    viewport()->update();
}

void TPxBPTerminal::mouseMoveEvent(QMouseEvent* e) {
    if (!Buffer_->Marking()) return;
    LastMouse_ = e->position().toPoint();
    Buffer_->ExtendMark(CellAt(LastMouse_));
    viewport()->update();
    // The auto-scroll timer runs only while the pointer is above or below the viewport; once the
    // pointer is back inside, the timer stops.
    const bool outside = LastMouse_.y() < 0 || LastMouse_.y() >= viewport()->height();
    if (outside && !MarkTimer_.isActive()) MarkTimer_.start();
    else if (!outside) MarkTimer_.stop();
}

void TPxBPTerminal::mouseReleaseEvent(QMouseEvent* e) {
    if (e->button() != Qt::LeftButton) return;
    // Marking() is read before EndMark is called.
    const bool dragged = Buffer_->Marking();
    Buffer_->EndMark();
    MarkTimer_.stop();
    // What is selected is on the primary selection, for a middle click elsewhere.
    if (dragged) CopyMarkTo(QClipboard::Selection);
}

void TPxBPTerminal::AutoScrollStep() {
    const int y = LastMouse_.y();
    const int h = viewport()->height();
    int step = 0;
    // Example with a 400-pixel viewport: y = -5 steps one row up, y = -25 three rows up, and y =
    // 430 three rows down.
    if (y < 0) step = y > -kMarkFastZone ? -1 : -3;
    else if (y >= h) step = y < h + kMarkFastZone ? 1 : 3;
    if (step == 0 || !Buffer_->Marking()) {
        MarkTimer_.stop();
        return;
    }
    // Without a vertical bar the view stays put, and only the mark is extended to the cell at the
    // pointer's edge.
    if (verticalScrollBarPolicy() == Qt::ScrollBarAlwaysOn) SetViewTop(ViewTop() + step);
    Buffer_->ExtendMark(CellAt(LastMouse_));
    viewport()->update();
}

void TPxBPTerminal::CopyToClipboard() { CopyMarkTo(QClipboard::Clipboard); }

void TPxBPTerminal::CopyMarkTo(QClipboard::Mode mode) {
    if (!HasMark()) return;
    QClipboard* clipboard = QApplication::clipboard();
    const TCell end = Buffer_->MarkEnd();
    const std::string row(Buffer_->RowChars(end.Row));   // a history row too
    // The last character on the mark's end row that is neither a space nor a NUL.
    const size_t lastText = row.find_last_not_of(std::string(" \0", 2));
    // Example: on a row "abc" followed by blanks the last text is at 2, so the mark is complete
    // when it ends at column 3 or later; a blank row always counts as complete.
    const bool complete = lastText == std::string::npos || end.Col >= static_cast<int>(lastText) + 1;
    const std::string text = ClipboardRows(Buffer_->CopyMarked(), complete);
    QString s;
    s.reserve(static_cast<int>(text.size()));
    for (char ch : text) {
        const auto b = static_cast<uint8_t>(ch);
        // Line ends stay line ends; other control bytes show as their glyphs.
        s += (b == '\r' || b == '\n') ? QChar(b) : QChar(Cp437ToUnicode(b));
    }
    // Where the desktop has no primary selection the window keeps its own,
    // so that a middle click still pastes what was selected.
    if (mode == QClipboard::Selection && !clipboard->supportsSelection()) OwnSelection_ = s;
    else clipboard->setText(s, mode);
}

// A paste of more than kPasteAskLines lines asks ConfirmPaste first; with no ConfirmPaste handler
// it goes out unasked.
void TPxBPTerminal::Paste(const QString& text) {
    if (text.isEmpty()) return;
    const QList<uint> ucs = text.toUcs4();
    const std::u32string u(ucs.begin(), ucs.end());
    const int lines = PasteLines(u);
    if (lines > kPasteAskLines && ConfirmPaste && !ConfirmPaste(lines)) return;
    SendBytes(PasteBytes(u, EnterBytes_));
}

void TPxBPTerminal::PasteFrom(QClipboard::Mode mode) {
    // Nothing is pasted while the port is closed.
    if (!PortOpen()) return;
    QClipboard* clipboard = QApplication::clipboard();
    if (mode == QClipboard::Selection && !clipboard->supportsSelection()) Paste(OwnSelection_);
    else Paste(clipboard->text(mode));
}

// Desktop habits: Ctrl+Shift+C copies, Ctrl+Shift+V and Shift+Insert paste.
bool TPxBPTerminal::ClipboardKey(int key, Qt::KeyboardModifiers mods) {
    // Only Shift, Ctrl, Alt and Meta count, so keypad and other modifier bits do not stop a match.
    mods &= Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier;
    if (mods == (Qt::ControlModifier | Qt::ShiftModifier) && key == Qt::Key_C) {
        CopyToClipboard();
        return true;
    }
    if ((mods == (Qt::ControlModifier | Qt::ShiftModifier) && key == Qt::Key_V) ||
        (mods == Qt::ShiftModifier && key == Qt::Key_Insert)) {
        PasteFrom(QClipboard::Clipboard);
        return true;
    }
    return false;
}

}  // namespace pellix

// ---- find ----------------------------------------------------------------------------

namespace pellix {

void TPxBPTerminal::OpenFind() {
    // The bar is made once and reused; its handler reports an empty search as found.
    if (!FindBar_) {
        FindBar_ = new TTerminalFindBar(this);
        FindBar_->OnFind = [this](const QString& text, bool forward, bool restart) {
            FindBar_->SetFound(Find(text, forward, restart) || text.isEmpty());
        };
        FindBar_->OnClose = [this] { CloseFind(); };
    }
    FindBar_->show();
    FindBar_->raise();
    PlaceFindBar();
    FindBar_->Edit()->selectAll();
    FindBar_->setFocus();
    // Repainted so that matches show as soon as the bar opens.
    viewport()->update();
}

void TPxBPTerminal::CloseFind() {
    if (!FindBar_) return;
    FindBar_->hide();
    // Closing drops the current match and gives the focus back to the terminal.
    Match_.reset();
    setFocus();
    viewport()->update();
}

void TPxBPTerminal::PlaceFindBar() {
    if (!FindBar_ || !FindBar_->isVisible()) return;
    FindBar_->adjustSize();
    const QRect area = viewport()->geometry();
    // Four pixels in from the top right, but never past the viewport's left edge when the bar is
    // wider than the viewport.
    FindBar_->move(std::max(area.left(), area.right() - FindBar_->width() - 4), area.top() + 4);
}

bool TPxBPTerminal::Find(const QString& text, bool forward, bool restart) {
    std::string pattern;
    // The search runs over code page 437 bytes, with each typed character converted on its own.
    for (char32_t ch : text.toUcs4()) pattern += CharToCp437(ch);
    Finder_.SetPattern(pattern);
    const TBuffer& b = *Buffer_;
    int row = TTextFinder::LastRow(b) + 1, col = 0;  // from the newest line back
    // Searching on starts from the current match; a restarted forward search, or any search
    // without a match, starts past the last row.
    if (!restart && Match_) {
        row = Match_->Row;
        col = Match_->Col;
    } else if (restart && Match_ && !forward) {
        // Typing on: the match may grow where it stands.
        row = Match_->Row;
        col = Match_->Col + 1;
    }
    Match_ = Finder_.Find(b, row, col, forward);
    // A found row that is out of sight is centred in the view.
    if (Match_) ShowRow(Match_->Row);
    viewport()->update();
    return Match_.has_value();
}

void TPxBPTerminal::ShowRow(int row) {
    const int visible = VisibleRows();
    // Example: with 25 visible rows, row 100 out of sight sets the top to 88.
    if (row >= ViewTop() && row < ViewTop() + visible) return;
    SetViewTop(row - visible / 2);
}

}  // namespace pellix
