#include "app/vga_font.h"

#include <zlib.h>

#include <vector>

namespace pellix {

namespace {

// Console fonts are a few KiB; anything far larger is not one (or is a
// compression bomb), and is not read to its end.
constexpr size_t kMaxFontFile = 1 << 20;

constexpr std::array<TRGB, 16> kVga = {{{0, 0, 0},     {170, 0, 0},     {0, 170, 0},    {170, 85, 0},
                                        {0, 0, 170},   {170, 0, 170},   {0, 170, 170},  {170, 170, 170},
                                        {85, 85, 85},  {255, 85, 85},   {85, 255, 85},  {255, 255, 85},
                                        {85, 85, 255}, {255, 85, 255},  {85, 255, 255}, {255, 255, 255}}};

}  // namespace

bool LoadPsfFile(const std::string& path, TPsfFont& out, std::string* error) {
    gzFile f = gzopen(path.c_str(), "rb");
    if (!f) {
        if (error) *error = "cannot open " + path;
        return false;
    }
    std::vector<uint8_t> data(kMaxFontFile + 1);
    const int n = gzread(f, data.data(), static_cast<unsigned>(data.size()));
    gzclose(f);
    if (n < 0) {
        if (error) *error = "cannot read " + path;
        return false;
    }
    if (static_cast<size_t>(n) > kMaxFontFile) {
        if (error) *error = path + " is too large for a console font";
        return false;
    }
    return ParsePsfFont(data.data(), static_cast<size_t>(n), out, error);
}

std::shared_ptr<const TPsfFont> VgaFont() {
    static const std::shared_ptr<const TPsfFont> font = []() -> std::shared_ptr<const TPsfFont> {
        for (const char* path : kVgaFontFiles) {
            auto f = std::make_shared<TPsfFont>();
            if (LoadPsfFile(path, *f) && f->Width == 8 && f->Height == 16) return f;
        }
        return nullptr;
    }();
    return font;
}

const std::array<TRGB, 16>& PaletteColors(TPalette p) {
    // The terminal's own colours are the ones a new buffer starts with.
    static const std::array<TRGB, 16> standard = TBuffer(nullptr, kBufferCreatePageHeight, 1).ColorTable();
    return p == plVGA ? kVga : standard;
}

}  // namespace pellix
