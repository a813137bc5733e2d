// A status lamp as the controller sees it: on or off, with its colours and
// an optional two-part picture. The desktop's lamp widget (TPxStatusLight)
// derives from it and repaints in Changed(), which runs only when the lamp
// really changes.
#pragma once
#include <cstdint>
#include <string>

namespace pellix {

// Colours as 0x00BBGGRR.
constexpr uint32_t kLampRed = 255;
constexpr uint32_t kLampGreen = 32768;

class TPxCustomStatusLight {
public:
    virtual ~TPxCustomStatusLight() = default;

    bool Lit() const { return Lit_; }
    void SetLit(bool v) {
        if (v == Lit_) return;
        Lit_ = v;
        ++Changes_;
        Changed();
    }
    uint32_t LitColor() const { return LitColor_; }
    void SetLitColor(uint32_t v) { LitColor_ = v; Changed(); }
    uint32_t NotLitColor() const { return NotLitColor_; }
    void SetNotLitColor(uint32_t v) { NotLitColor_ = v; Changed(); }
    // An image file of two halves side by side: lit on the left, not lit on
    // the right ("" = a filled lamp in the colours).
    const std::string& Glyph() const { return Glyph_; }
    void SetGlyph(const std::string& v) { Glyph_ = v; Changed(); }
    // How often the lamp went on or off (what a display had to redraw).
    uint64_t Changes() const { return Changes_; }

protected:
    virtual void Changed() {}

private:
    bool Lit_ = false;
    uint32_t LitColor_ = kLampRed;
    uint32_t NotLitColor_ = kLampGreen;
    std::string Glyph_;
    uint64_t Changes_ = 0;
};

}  // namespace pellix
