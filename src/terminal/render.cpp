// Text and attribute dumps of a buffer, and the stream-to-dump pipeline.
#include "terminal/render.h"

#include <algorithm>
#include <cstdio>

#include "comm/error_codes.h"
#include "terminal/cp437.h"
#include "terminal/emulator.h"

namespace pellix {

std::string RenderText(const TBuffer& buf) {
    std::string out;
    // Printing ends at the page's bottom row, clamped to the buffer's rows; scroll-back rows above
    // PageTop are printed as well.
    const int last = std::min(buf.Rows() - 1, buf.PageTop() + buf.PageHeight() - 1);
    for (int r = 0; r <= last; ++r) {
        const uint8_t* row = buf.CharsRow(r);
        int n = buf.Cols();
        while (n > 0 && row[n - 1] == ' ') --n;
        out += Cp437ToUtf8(row, n);
        out += '\n';
    }
    return out;
}

std::string RenderAttrs(const TBuffer& buf) {
    std::string out;
    const int last = std::min(buf.Rows() - 1, buf.PageTop() + buf.PageHeight() - 1);
    char cell[8];
    for (int r = 0; r <= last; ++r) {
        out += std::to_string(r) + ":";
        const uint8_t* colors = buf.ColorsRow(r);
        const uint8_t* attrs = buf.AttrsRow(r);
        for (int c = 0; c < buf.Cols(); ++c) {
            // Each cell writes 6 characters plus the terminator, which fits cell[8].
            std::snprintf(cell, sizeof cell, " %02X %02X", colors[c], attrs[c]);
            out += cell;
        }
        out += '\n';
    }
    return out;
}

void StripSauce(std::string& data) {
    constexpr size_t kRecord = 128, kCommentLine = 64, kCommentHeader = 5;
    // The record is the last 128 bytes and must begin with SAUCE; shorter data or other endings
    // are left as they are.
    if (data.size() < kRecord || data.compare(data.size() - kRecord, 5, "SAUCE") != 0) return;
    size_t cut = data.size() - kRecord;
    // Byte 104 of the record is read as the comment count. With 2 comments the block is 5 + 2*64 =
    // 133 bytes, and it is cut only if it fits before the record and begins with COMNT.
    const size_t comments = static_cast<uint8_t>(data[cut + 104]);
    const size_t block = kCommentHeader + comments * kCommentLine;
    if (comments > 0 && cut >= block && data.compare(cut - block, 5, "COMNT") == 0) cut -= block;
    if (cut > 0 && data[cut - 1] == '\x1a') --cut;
    data.resize(cut);
}

int TRenderer::Start(const TRenderOptions& options) {
    // The buffer is released before the emulator it points at. Clearing both before validation
    // means a refused Start leaves nothing for Feed to use.
    Buf_.reset();
    Emu_.reset();
    if (options.Cols <= 0 || options.Cols > kBufferMaxCols || options.PageRows <= 0 ||
        options.PageRows * options.Cols > kBufferMaxCells)
        return ecBadArgument;
    // As much scroll-back as fits beside the page, up to the usual 500 rows.
    const int rows = std::max(options.PageRows, std::min(kRenderBufferRows, kBufferMaxCells / options.Cols));
    auto buf = std::make_unique<TBuffer>(nullptr, kBufferCreatePageHeight, 1);
    const int rc = buf->SetGeometry(static_cast<uint16_t>(rows), static_cast<uint16_t>(options.Cols),
                                    static_cast<uint16_t>(options.PageRows));
    if (rc != 0) return rc;
    Emu_ = std::make_unique<TPxEmulator>(options.Emulation);
    // The buffer is kept only once SetGeometry succeeded, and the emulator is attached after both
    // are owned here.
    Buf_ = std::move(buf);
    Buf_->SetEmulator(Emu_.get());
    Attrs_ = options.Attrs;
    return 0;
}

void TRenderer::Feed(const uint8_t* data, size_t len) {
    if (Buf_) Buf_->ProcessBlock(data, len);
}

std::string TRenderer::Result() const {
    if (!Buf_) return "";
    return Attrs_ ? RenderAttrs(*Buf_) : RenderText(*Buf_);
}

int RenderStream(const std::string& input, const TRenderOptions& options, std::string& out) {
    TRenderer r;
    const int rc = r.Start(options);
    if (rc != 0) return rc;
    r.Feed(input);
    out = r.Result();
    return 0;
}

}  // namespace pellix
