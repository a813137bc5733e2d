// Feeding a byte stream through an emulation into a buffer and printing the
// result: the engine of `pellix-cli render` and of transcript tests.
#pragma once
#include <string>

#include "terminal/buffer.h"
#include "terminal/emu_command.h"

namespace pellix {

constexpr int kRenderBufferRows = 500;

struct TRenderOptions {
    TEmulatorType Emulation = etANSIBBS;
    int Cols = 80;
    int PageRows = 24;
    bool Attrs = false;  // colour and attribute bytes instead of text
};

// Rows 0 .. PageTop + PageHeight - 1 as UTF-8 (code page 437), trailing blanks cut,
// one line each.
std::string RenderText(const TBuffer& buf);
// The same rows as "ROW: CC AA CC AA ..." (colour byte, attribute byte, hex).
std::string RenderAttrs(const TBuffer& buf);

// Drops a SAUCE metadata record (with its comment block and the EOF byte 0x1A
// before them) from the end of an art file, so only the picture is rendered.
void StripSauce(std::string& data);

// 0 and the rendering in `out`, or ecBadArgument for a page that does not fit.
int RenderStream(const std::string& input, const TRenderOptions& options, std::string& out);

}  // namespace pellix
