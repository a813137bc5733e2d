/*
 * Draws a terminal buffer row by row, in cells sized either by a measured fixed-pitch font or by a
 * scaled bitmap font. SetFont and SetBitmapFont fix the cell size and prepare all 256 glyphs once.
 * Paint then fills each run of cells that share colour byte, underline and mark or match state
 * with one background rectangle, and draws the run's glyphs one by one through DrawGlyph.
 * DrawCursor comes last, over the finished rows.
 */
#include "app/terminal_painter.h"

#include <QFontInfo>
#include <QFontMetrics>
#include <QPainter>
#include <algorithm>

#include "terminal/buffer.h"
#include "terminal/cp437.h"
#include "terminal/psf_font.h"

namespace pellix {

namespace {

QColor ToQColor(const TRGB& c) { return QColor(c.R, c.G, c.B); }

// Found text, black on yellow; the current match on orange.
const QColor kMatchBack(255, 255, 0), kCurrentBack(255, 140, 0), kMatchFore(0, 0, 0);
// Per-cell state for runs; a search match takes precedence over the mark, and the current match
// over the other matches.
enum : uint8_t { kPlain, kMarked, kMatch, kCurrentMatch };

}  // namespace

TTerminalPainter::TTerminalPainter() = default;

// Every character from '!' to '~', and the space, must advance exactly the width of 'M'; a zero or
// negative 'M' width rejects the font at once.
bool MeasuresFixedPitch(const QFont& font) {
    const QFontMetrics fm(font);
    const int width = fm.horizontalAdvance(QLatin1Char('M'));
    if (width <= 0) return false;
    for (char ch = '!'; ch <= '~'; ++ch)
        if (fm.horizontalAdvance(QLatin1Char(ch)) != width) return false;
    return fm.horizontalAdvance(QLatin1Char(' ')) == width;
}

bool TTerminalPainter::SetFont(const QFont& font) {
    if (!MeasuresFixedPitch(font)) return false;
    // Dropping the bitmap makes DrawGlyph use the text font again; this only happens after the
    // measurement has passed, so a refused font leaves the painter untouched.
    Bitmap_.reset();
    Font_ = font;
    Font_.setKerning(false);
    Font_.setStyleHint(QFont::TypeWriter, QFont::PreferDefault);
    const QFontMetrics fm(Font_);
    // Cells are the 'M' advance wide and the full line height tall, each at least one pixel.
    CellW_ = std::max(1, fm.horizontalAdvance(QLatin1Char('M')));
    CellH_ = std::max(1, fm.height());
    for (int ch = 0; ch < 256; ++ch) {
        QStaticText& g = Glyphs_[ch];
        g.setText(QString(QChar(Cp437ToUnicode(static_cast<uint8_t>(ch)))));
        g.setTextFormat(Qt::PlainText);
        g.prepare(QTransform(), Font_);
    }
    return true;
}

void TTerminalPainter::SetBitmapFont(std::shared_ptr<const TPsfFont> font, int scale) {
    if (!font) return;
    Bitmap_ = std::move(font);
    // Example: the 8x16 font at scale 2 gives 16x32 cells, and each set font pixel becomes a 2x2
    // block in the mask.
    Scale_ = std::max(1, scale);
    CellW_ = Bitmap_->Width * Scale_;
    CellH_ = Bitmap_->Height * Scale_;
    for (int ch = 0; ch < 256; ++ch) {
        QImage img(CellW_, CellH_, QImage::Format_Mono);
        img.setColor(0, qRgb(255, 255, 255));  // QBitmap: colour 0 is "unset"
        img.setColor(1, qRgb(0, 0, 0));
        img.fill(0);
        for (int y = 0; y < Bitmap_->Height; ++y)
            for (int x = 0; x < Bitmap_->Width; ++x) {
                if (!Bitmap_->Pixel(ch, x, y)) continue;
                for (int dy = 0; dy < Scale_; ++dy)
                    for (int dx = 0; dx < Scale_; ++dx) img.setPixel(x * Scale_ + dx, y * Scale_ + dy, 1);
            }
        Masks_[ch] = QBitmap::fromImage(img, Qt::ThresholdDither);
    }
}

void TTerminalPainter::Paint(QPainter& p, const TBuffer& b, const TView& view) const {
    p.setFont(Font_);
    const auto& table = b.ColorTable();
    const QRect clip = view.Clip;
    const int width = view.Width;
    const int height = view.Height;
    const QColor pageBack = ToQColor(table[b.DefBackColor()]);
    const int left = b.LeftCol();
    auto cellState = [&b, &view](int row, int col) -> uint8_t {
        for (const TMatch& m : view.Matches)
            if (m.Row == row && col >= m.Col && col < m.Col + m.Len)
                return view.Current && *view.Current == m ? kCurrentMatch : kMatch;
        return b.IsMarked(row, col) ? kMarked : kPlain;
    };
    std::vector<uint8_t> scratch;  // a history line's cells

    for (int vr = 0; vr * CellH_ < height; ++vr) {
        const int row = view.TopRow + vr;
        const int y = vr * CellH_;
        // Rows wholly above or below the clip rectangle are skipped but still counted, so y stays
        // tied to the view row.
        if (y + CellH_ <= clip.top() || y > clip.bottom()) continue;
        // Past the buffer's last row, the rest of the viewport gets the page background in one
        // fill, and no later row is drawn.
        if (row >= b.Rows()) {
            p.fillRect(0, y, width, height - y, pageBack);
            break;
        }
        const TRowCells cells = b.ViewRow(row, scratch);
        const uint8_t* chars = cells.Chars;
        const uint8_t* colors = cells.Colors;
        const uint8_t* attrs = cells.Attrs;
        int col = left;
        // Runs of cells with the same colour byte (and mark and underline state).
        while (col < b.Cols() && (col - left) * CellW_ < width) {
            const uint8_t color = colors[col];
            const uint8_t state = cellState(row, col);
            const bool underline = attrs[col] & kAttrUnderline;
            int end = col + 1;
            // A run ends at a change of colour byte, underline bit or cell state, or at the
            // buffer's last column.
            while (end < b.Cols() && colors[end] == color && bool(attrs[end] & kAttrUnderline) == underline &&
                   cellState(row, end) == state)
                ++end;
            // The colour byte holds the foreground in its low nibble and the background in its
            // high one, so 0x1E gives foreground 14 on background 1; marked cells use the buffer's
            // mark colours instead.
            QColor fg = ToQColor(table[state == kMarked ? b.MarkForeColor() : (color & 15)]);
            QColor bg = ToQColor(table[state == kMarked ? b.MarkBackColor() : (color >> 4)]);
            if (state == kMatch || state == kCurrentMatch) {
                fg = kMatchFore;
                bg = state == kMatch ? kMatchBack : kCurrentBack;
            }
            const int x0 = (col - left) * CellW_;
            p.fillRect(x0, y, (end - col) * CellW_, CellH_, bg);
            for (int c = col; c < end; ++c) DrawGlyph(p, (c - left) * CellW_, y, chars[c], fg);
            if (underline) {
                // A scaled bitmap font gets an underline one font pixel thick, that is Scale_
                // screen pixels.
                const int thick = Bitmap_ ? Scale_ : 1;
                p.fillRect(x0, y + CellH_ - thick, (end - col) * CellW_, thick, fg);
            }
            col = end;
        }
        const int x1 = (col - left) * CellW_;
        if (x1 < width) p.fillRect(x1, y, width - x1, CellH_, pageBack);
    }

    DrawCursor(p, b, view);
}

void TTerminalPainter::DrawGlyph(QPainter& p, int x, int y, uint8_t ch, const QColor& fg) const {
    if (Bitmap_) {
        // A bitmap's set bits in the pen's colour, the rest left as it is.
        p.setPen(fg);
        p.setBackgroundMode(Qt::TransparentMode);
        p.drawPixmap(x, y, Masks_[ch]);
        return;
    }
    switch (ch) {
        // These cells show nothing but the background the run has already filled.
        case 0x00: case 0x20: case 0xFF: break;
        // The PC's block elements fill their cell exactly, so art joins up.
        case 0xDB: p.fillRect(x, y, CellW_, CellH_, fg); break;
        // The lower half takes the odd pixel: with 17-pixel cells the upper half is 8 rows and the
        // lower half 9, so 0xDF and 0xDC together cover the whole cell.
        case 0xDC: p.fillRect(x, y + CellH_ / 2, CellW_, CellH_ - CellH_ / 2, fg); break;
        case 0xDF: p.fillRect(x, y, CellW_, CellH_ / 2, fg); break;
        case 0xDD: p.fillRect(x, y, CellW_ / 2, CellH_, fg); break;
        case 0xDE: p.fillRect(x + CellW_ / 2, y, CellW_ - CellW_ / 2, CellH_, fg); break;
        default:
            // Laid out once per font: no text shaping while painting.
            p.setPen(fg);
            p.drawStaticText(QPoint(x, y), Glyphs_[ch]);  // top left; the baseline falls at the ascent
            break;
    }
}

// In the colours of the cell under it, swapped for a block; a cell whose text
// is hidden (blink, same colours) still gets a cursor that shows.
void TTerminalPainter::DrawCursor(QPainter& p, const TBuffer& b, const TView& view) const {
    const QRect cell = view.Cursor;
    if (cell.isEmpty() || view.CursorStyle == cuHidden || !cell.intersects(view.Clip)) return;
    const int row = b.CursorRow(), col = b.CursorCol();
    if (row >= b.Rows() || col >= b.Cols()) return;
    const auto& table = b.ColorTable();
    // The background comes from ColorAt and the foreground from TrueColorAt; when they match, the
    // foreground becomes its complement, so background 1 gets foreground 14.
    const int back = b.ColorAt(row, col) >> 4;
    int fore = b.TrueColorAt(row, col) & 15;
    if (fore == back) fore = back ^ 15;
    const QColor fg = ToQColor(table[fore]), bg = ToQColor(table[back]);
    if (view.CursorShape == csUnderline) {
        // At least two pixels: 16-pixel cells give 2, and 32-pixel cells give 4.
        const int h = std::max(2, CellH_ / 8);
        p.fillRect(cell.x(), cell.bottom() + 1 - h, cell.width(), h, fg);
    } else if (view.CursorStyle == cuOutline) {
        p.setPen(fg);
        p.setBrush(Qt::NoBrush);
        p.drawRect(cell.adjusted(0, 0, -1, -1));
    } else {
        // A solid block inverts the cell: it is filled in the foreground colour, with the glyph
        // drawn over it in the background colour.
        p.fillRect(cell, fg);
        DrawGlyph(p, cell.x(), cell.y(), b.CharAt(row, col), bg);
    }
}

}  // namespace pellix
