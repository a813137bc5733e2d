// A buffer wired to an emulator, a recording reply port and a recording window.
#pragma once
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "terminal/buffer.h"
#include "terminal/emulator.h"

namespace pellix {

// Command codes print as their mnemonics in test output.
inline void PrintTo(TEmuCmd cmd, std::ostream* os) { *os << Mnemonic(cmd) << " (" << int(cmd) << ")"; }

}  // namespace pellix

namespace pellix::test {

struct RecordingPort : TReplyPort {
    std::string sent;
    void PutBlock(const uint8_t* data, size_t len) override { sent.append(reinterpret_cast<const char*>(data), len); }
};

struct RecordingWindow : TBufferWindow {
    std::vector<uint16_t> captureErrors;
    std::vector<std::pair<int, int>> cursorReports;
    std::vector<int> scrollRanges;
    int scrolled = 0;
    TCell caret{-1, -1};
    struct StatusRec { int row, col, bufRow, bufCol; } status{};
    void CaptureError(uint16_t code) override { captureErrors.push_back(code); }
    void CursorPosReport(int x, int y) override { cursorReports.emplace_back(x, y); }
    void ScrollRangeChanged(int maxPos) override { scrollRanges.push_back(maxPos); }
    void ScrollBy(int rows) override { scrolled += rows; }
    void CaretMoved(int row, int col) override { caret = {col, row}; }
    void Status(int row, int col, int bufRow, int bufCol) override { status = {row, col, bufRow, bufCol}; }
};

struct Term {
    explicit Term(TEmulatorType type = etANSI, int rows = 50, int cols = 20, int page = 10)
        : buf(nullptr, 25, 80), emu(type) {
        buf.SetGeometry(static_cast<uint16_t>(rows), static_cast<uint16_t>(cols), static_cast<uint16_t>(page));
        buf.SetEmulator(&emu);
        buf.SetReplyPort(&port);
        buf.SetWindow(&win);
    }
    Term& operator<<(const std::string& bytes) {
        buf.ProcessBlock(bytes);
        return *this;
    }
    // Buffer row without its trailing blanks.
    std::string Row(int row) const {
        std::string s = buf.RowText(row);
        s.erase(s.find_last_not_of(' ') + 1);
        return s;
    }
    // Page rows (0-based from PageTop), trailing blanks cut, empty rows at the end dropped.
    std::vector<std::string> Page() const {
        std::vector<std::string> rows;
        for (int r = 0; r < buf.PageHeight(); ++r) rows.push_back(Row(buf.PageTop() + r));
        while (!rows.empty() && rows.back().empty()) rows.pop_back();
        return rows;
    }
    int PageRow() const { return buf.CursorRow() - buf.PageTop(); }

    TBuffer buf;
    TPxEmulator emu;
    RecordingPort port;
    RecordingWindow win;
};

}  // namespace pellix::test
