// The PC's 8x16 text-mode font, read from the Debian console font package,
// and the palette of the PC's sixteen text colours.
#pragma once
#include <array>
#include <memory>
#include <string>

#include "terminal/buffer.h"
#include "terminal/psf_font.h"

namespace pellix {

// The face name the font dialog and the settings file use for it.
constexpr char kVgaFaceName[] = "VGA 8x16";
// Debian's console font package, then where other systems keep the same font.
constexpr const char* kVgaFontFiles[] = {"/usr/share/consolefonts/default8x16.psf.gz",
                                         "/usr/share/kbd/consolefonts/default8x16.psfu.gz",
                                         "/usr/share/kbd/consolefonts/default8x16.psf.gz"};
constexpr int kMaxVgaScale = 4;

// A PSF file, gzip-compressed or plain; false with a reason for a missing,
// oversized or malformed file.
bool LoadPsfFile(const std::string& path, TPsfFont& out, std::string* error = nullptr);

// Loaded once; nullptr when the file is missing or not an 8x16 font.
std::shared_ptr<const TPsfFont> VgaFont();

// Colour tables by index (ANSI order, bright eight after): the terminal's own,
// and the PC's text colours (index 3 is brown).
enum TPalette { plStandard, plVGA };
const std::array<TRGB, 16>& PaletteColors(TPalette p);

}  // namespace pellix
