// Draws a view of the terminal buffer: runs of cells with one colour byte,
// code page 437 glyphs laid out once per font, the PC's block elements drawn
// to fill their cells, underline, the mark and the cursor.
#pragma once
#include <QBitmap>
#include <QFont>
#include <QRect>
#include <QStaticText>
#include <array>
#include <memory>
#include <optional>
#include <vector>

#include "terminal/search.h"

class QPainter;

namespace pellix {

class TBuffer;
struct TPsfFont;

// Fixed pitch by measurement: every printable ASCII glyph advances the same
// width. (What a font's metadata says is often wrong.)
bool MeasuresFixedPitch(const QFont& font);

enum TCursorShape { csBlock, csUnderline };

class TTerminalPainter {
public:
    TTerminalPainter();

    // Only fixed-pitch fonts are taken; false (and the old font kept) otherwise.
    bool SetFont(const QFont& font);
    const QFont& Font() const { return Font_; }
    // A bitmap font drawn pixel for pixel, each pixel `scale` x `scale`
    // (whole numbers only: no smoothing, no uneven pixels).
    void SetBitmapFont(std::shared_ptr<const TPsfFont> font, int scale);
    int BitmapScale() const { return Bitmap_ ? Scale_ : 0; }
    int CellWidth() const { return CellW_; }
    int CellHeight() const { return CellH_; }

    enum TCursorStyle { cuHidden, cuSolid, cuOutline };
    struct TView {
        int TopRow = 0;          // buffer row at the top of the view
        int Width = 0, Height = 0;
        QRect Clip;              // what needs painting
        QRect Cursor;            // the cursor's cell; empty: no cursor
        TCursorShape CursorShape = csBlock;
        TCursorStyle CursorStyle = cuHidden;
        std::vector<TMatch> Matches;    // found text shown in the view
        std::optional<TMatch> Current;  // the one the search stands on
    };
    void Paint(QPainter& p, const TBuffer& b, const TView& view) const;

private:
    void DrawGlyph(QPainter& p, int x, int y, uint8_t ch, const QColor& fg) const;
    void DrawCursor(QPainter& p, const TBuffer& b, const TView& view) const;

    QFont Font_;
    int CellW_ = 8, CellH_ = 16;
    std::array<QStaticText, 256> Glyphs_;  // code page 437, laid out in Font_
    std::shared_ptr<const TPsfFont> Bitmap_;  // when set, drawn instead of Font_
    int Scale_ = 1;
    std::array<QBitmap, 256> Masks_;       // the bitmap glyphs at Scale_
};

}  // namespace pellix
