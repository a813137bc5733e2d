// The terminal's Rows / Columns / PageHeight rules, apart from the widget.
#pragma once
#include <cstdint>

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

}  // namespace pellix
