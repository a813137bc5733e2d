// Feeding a byte stream through an emulation into a buffer and printing the
// result: the engine of `pellix-cli render` and of transcript tests.
#pragma once
#include <memory>
#include <string>

#include "terminal/buffer.h"
#include "terminal/emu_command.h"
#include "terminal/emulator.h"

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

// A stream fed through the emulation as it arrives, so only the screen is kept
// however much comes.
class TRenderer {
public:
    // 0, or ecBadArgument for a page that does not fit (nothing is kept then,
    // and Feed does nothing).
    int Start(const TRenderOptions& options);
    void Feed(const uint8_t* data, size_t len);
    void Feed(const std::string& s) { Feed(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }
    // The screen as RenderText or RenderAttrs prints it.
    std::string Result() const;

private:
    std::unique_ptr<TPxEmulator> Emu_;   // before the buffer that points at it
    std::unique_ptr<TBuffer> Buf_;
    bool Attrs_ = false;
};

// 0 and the rendering in `out`, or ecBadArgument for a page that does not fit.
int RenderStream(const std::string& input, const TRenderOptions& options, std::string& out);

}  // namespace pellix
