/*
 * Keeps a terminal geometry's Rows, Columns and PageHeight inside one rule set and maps
 * client-area pixels to buffer cells. Each setter edits a copy and shrinks the other dimension
 * when the product passes 65535 cells. Accept copies the result back only when both dimensions are
 * non-zero.
 */
#include "app/terminal_geometry.h"

#include <algorithm>

#include "comm/error_codes.h"

namespace pellix {

namespace {

constexpr uint32_t kMaxCells = 65535;

int Accept(TTermGeometry& g, const TTermGeometry& n) {
    if (n.Rows == 0 || n.Columns == 0 || uint32_t{n.Rows} * n.Columns > kMaxCells) return ecBufferTooBig;
    g = n;
    return 0;
}

}  // namespace

int GeometrySetRows(TTermGeometry& g, uint16_t rows) {
    TTermGeometry n = g;
    n.Rows = std::max(rows, n.PageHeight);
    // Example: 1000 rows at 80 columns makes 80000 cells, so the columns become 65535 / 1000 = 65.
    if (n.Rows && uint32_t{n.Rows} * n.Columns > kMaxCells) n.Columns = static_cast<uint16_t>(kMaxCells / n.Rows);
    return Accept(g, n);
}

int GeometrySetColumns(TTermGeometry& g, uint16_t columns) {
    TTermGeometry n = g;
    n.Columns = columns;
    if (columns && uint32_t{n.Rows} * columns > kMaxCells) {
        n.Rows = static_cast<uint16_t>(kMaxCells / columns);
        n.PageHeight = std::min(n.PageHeight, n.Rows);
    }
    return Accept(g, n);
}

int GeometrySetPageHeight(TTermGeometry& g, uint16_t pageHeight) {
    TTermGeometry n = g;
    n.PageHeight = std::min(pageHeight, n.Rows);
    return Accept(g, n);
}

TCell PointToCell(const TCellGrid& g, int x, int y) {
    const int w = std::max(1, g.CellWidth), h = std::max(1, g.CellHeight);
    x = std::clamp(x, 0, std::max(0, g.ClientWidth));
    y = std::clamp(y, 0, std::max(0, g.ClientHeight));
    const int shownRows = std::max(1, g.ClientHeight / h);
    TCell c;
    // Subtracting one puts a boundary pixel in the cell before it: with 8-pixel cells x = 8 gives
    // column 0 and x = 9 gives column 1.
    c.Col = std::clamp(g.LeftCol + (x > 0 ? (x - 1) / w : 0), 0, std::max(0, g.Cols - 1));
    c.Row = std::clamp(g.TopRow + std::min((y > 0 ? (y - 1) / h : 0), shownRows - 1), std::min(g.FirstRow, 0),
                       std::max(0, g.Rows - 1));
    return c;
}

}  // namespace pellix
