// The terminal's Rows / Columns / PageHeight rules and its pixel-to-cell
// mapping, apart from the widget.
#pragma once
#include <cstdint>

#include "terminal/buffer.h"

namespace pellix {

struct TTermGeometry {
    uint16_t Rows = 200;
    uint16_t Columns = 80;
    uint16_t PageHeight = 25;
};

// Each returns 0, or ecBufferTooBig when the cells would not fit in 65535
// (the geometry is then left as it was). Rows stays at least PageHeight; a
// product above 65535 shrinks the other dimension to fit.
int GeometrySetRows(TTermGeometry& g, uint16_t rows);
int GeometrySetColumns(TTermGeometry& g, uint16_t columns);
int GeometrySetPageHeight(TTermGeometry& g, uint16_t pageHeight);

// The cells a view shows: the client area in pixels over buffer rows from
// TopRow and columns from LeftCol.
struct TCellGrid {
    int CellWidth = 8, CellHeight = 16;
    int ClientWidth = 0, ClientHeight = 0;
    int TopRow = 0, LeftCol = 0;
    int Rows = 1, Cols = 1;  // of the buffer
    int FirstRow = 0;        // history lines above the buffer: negative
};

// The buffer cell under a client-area point. Points outside the client area
// are taken at its edge; a point on a cell boundary belongs to the cell before
// it; a row only partly shown at the bottom is not picked.
TCell PointToCell(const TCellGrid& grid, int x, int y);

}  // namespace pellix
