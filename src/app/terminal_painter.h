// Draws a view of the terminal buffer: runs of cells with one colour byte,
// code page 437 glyphs laid out once per font, the PC's block elements drawn
// to fill their cells, underline, the mark and the caret.
#pragma once
#include <QFont>
#include <QRect>
#include <QStaticText>
#include <array>
#include <optional>
#include <vector>

#include "terminal/search.h"

class QPainter;

namespace pellix {

class TBuffer;

class TTerminalPainter {
public:
    TTerminalPainter();

    // Only fixed-pitch fonts are taken; false (and the old font kept) otherwise.
    bool SetFont(const QFont& font);
    const QFont& Font() const { return Font_; }
    int CellWidth() const { return CellW_; }
    int CellHeight() const { return CellH_; }

    // The caret: a bar along the bottom of the cursor's cell.
    QRect CaretRect(const QRect& cell) const { return QRect(cell.x(), cell.y() + CellH_ - 2, CellW_, 2); }

    struct TView {
        int TopRow = 0;          // buffer row at the top of the view
        int Width = 0, Height = 0;
        QRect Clip;              // what needs painting
        QRect Caret;             // empty: no caret
        std::vector<TMatch> Matches;    // found text shown in the view
        std::optional<TMatch> Current;  // the one the search stands on
    };
    void Paint(QPainter& p, const TBuffer& b, const TView& view) const;

private:
    QFont Font_;
    int CellW_ = 8, CellH_ = 16;
    std::array<QStaticText, 256> Glyphs_;  // code page 437, laid out in Font_
};

}  // namespace pellix
