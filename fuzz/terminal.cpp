// Random bytes through every emulation into buffers of random small geometry.
// The cursor must stay on the page and the page inside the buffer whatever
// arrives; the history must hold what the buffer let go of.
#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "terminal/buffer.h"
#include "terminal/emulator.h"

namespace {

struct NullPort : pellix::TReplyPort {};

void Check(bool ok) {
    if (!ok) std::abort();
}

void CheckInvariants(const pellix::TBuffer& b) {
    Check(b.CursorRow() >= b.PageTop() && b.CursorRow() < b.PageTop() + b.PageHeight());
    Check(b.CursorCol() >= 0 && b.CursorCol() < b.Cols());
    Check(b.PageTop() >= 0 && b.PageTop() + b.PageHeight() <= b.Rows());
    Check(b.RegionTop() >= 1 && b.RegionTop() <= b.RegionBottom() && b.RegionBottom() <= b.PageHeight());
    Check(b.MaxRowUsed() < b.Rows());
    if (b.HasMark()) {
        const pellix::TCell s = b.MarkStart(), e = b.MarkEnd();
        Check(s.Row >= -b.HistoryRows() && e.Row < b.Rows() && s.Col >= 0 && s.Col < b.Cols() && e.Col >= 0 && e.Col < b.Cols());
        Check(s.Row < e.Row || (s.Row == e.Row && s.Col <= e.Col));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace pellix;
    if (size < 5) return 0;
    const auto type = static_cast<TEmulatorType>(data[0] % 5);
    const int cols = 1 + data[1] % kBufferMaxCols;
    const int page = 1 + data[2] % 30;
    const int rows = page + data[3] % 40;
    const size_t chunk = 1 + data[4] % 64;
    data += 5;
    size -= 5;

    // Two buffers: one fed byte by byte, one in blocks (the block path has a
    // shortcut for text); they must end up identical.
    TBuffer bytewise(nullptr, 25, 80), blockwise(nullptr, 25, 80);
    if (bytewise.SetGeometry(static_cast<uint16_t>(rows), static_cast<uint16_t>(cols), static_cast<uint16_t>(page)) != 0)
        return 0;
    Check(blockwise.SetGeometry(static_cast<uint16_t>(rows), static_cast<uint16_t>(cols), static_cast<uint16_t>(page)) == 0);
    TPxEmulator emu1(type), emu2(type);
    NullPort port;
    bytewise.SetEmulator(&emu1);
    blockwise.SetEmulator(&emu2);
    bytewise.SetReplyPort(&port);
    blockwise.SetReplyPort(&port);
    // A mark made before the data arrives rides along with the rows that move.
    for (TBuffer* b : {&bytewise, &blockwise}) {
        b->StartMark({static_cast<int>(size % 300), rows / 2});
        b->ExtendMark({-5, static_cast<int>(size)});
        b->EndMark();
    }
    for (size_t i = 0; i < size; ++i) {
        bytewise.ProcessByte(data[i]);
        CheckInvariants(bytewise);
    }
    for (size_t i = 0; i < size; i += chunk) {
        blockwise.ProcessBlock(data + i, std::min(chunk, size - i));
        CheckInvariants(blockwise);
    }
    Check(bytewise.Chars() == blockwise.Chars());
    Check(bytewise.Colors() == blockwise.Colors());
    Check(bytewise.Attrs() == blockwise.Attrs());
    Check(bytewise.CursorRow() == blockwise.CursorRow() && bytewise.CursorCol() == blockwise.CursorCol());
    Check(bytewise.PageTop() == blockwise.PageTop());
    Check(bytewise.CopyMarked() == blockwise.CopyMarked());
    Check(bytewise.HistoryRows() == blockwise.HistoryRows());
    for (int r = -bytewise.HistoryRows(); r < 0; ++r) Check(bytewise.RowChars(r) == blockwise.RowChars(r));

    // The window side acts on the result.
    bytewise.Blink();
    bytewise.Update();
    (void)bytewise.LineLength();
    bytewise.ClearScreen();
    CheckInvariants(bytewise);
    return 0;
}
