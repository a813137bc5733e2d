// The lamp widget drawn offscreen: both states, at two scales, and from a glyph.
#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>

#include "app/status_light.h"
#include "support/temp_dir.h"

namespace pellix {
namespace {

// Render sizes the lamp to a square, fills the image white and draws only the widget. Any pixel
// the lamp leaves untouched therefore stays white.
QImage Render(TPxStatusLight& lamp, int side) {
    lamp.resize(side, side);
    QImage img(side, side, QImage::Format_ARGB32);
    img.fill(Qt::white);
    lamp.render(&img, QPoint(), QRegion(), QWidget::DrawChildren);   // no window background
    return img;
}

// At 14 and 64 pixels, each state is saved as a PNG and checked at two points. The corner must
// stay white, showing a round lamp. The centre must be mostly red when lit and mostly green when
// off.
TEST(StatusLightWidget, PaintsBothStatesInTheirColoursAtAnyScale) {
    test::TempDir out;
    TPxStatusLight lamp("DCD");
    EXPECT_EQ(lamp.toolTip(), "DCD");
    for (int side : {14, 64}) {
        for (bool lit : {false, true}) {
            lamp.SetLit(lit);
            const QImage img = Render(lamp, side);
            // PELLIX_KEEP_LAMPS=DIR keeps the pictures for a look.
            const char* keep = std::getenv("PELLIX_KEEP_LAMPS");
            const std::string name = "lamp_" + std::to_string(side) + (lit ? "_lit" : "_off") + ".png";
            EXPECT_TRUE(img.save(QString::fromStdString(keep ? std::string(keep) + "/" + name : out.file(name))));
            const QColor centre = img.pixelColor(side / 2, side / 2);
            const QColor corner = img.pixelColor(0, 0);
            SCOPED_TRACE(std::to_string(side) + (lit ? " lit" : " off"));
            EXPECT_EQ(corner, QColor(Qt::white));   // round, not a square
            if (lit) {
                EXPECT_GT(centre.red(), 150);
                EXPECT_LT(centre.green(), 100);
            } else {
                EXPECT_GT(centre.green(), 60);
                EXPECT_LT(centre.red(), 60);
            }
        }
    }
}

// The glyph file is a 20×10 image made of two 10-pixel halves: yellow on the left for lit, blue on
// the right for not lit. In a 32-pixel render the centre pixel must show the colour of the half
// that matches the state.
TEST(StatusLightWidget, GlyphHalvesAndRepaintsOnlyOnChange) {
    test::TempDir dir;
    QImage glyph(20, 10, QImage::Format_RGB32);
    QPainter gp(&glyph);
    gp.fillRect(0, 0, 10, 10, Qt::yellow);   // lit half
    gp.fillRect(10, 0, 10, 10, Qt::blue);    // not-lit half
    gp.end();
    glyph.save(QString::fromStdString(dir.file("glyph.png")));

    TPxStatusLight lamp;
    lamp.SetGlyph(dir.file("glyph.png"));
    EXPECT_EQ(Render(lamp, 32).pixelColor(16, 16), QColor(Qt::blue));
    lamp.SetLit(true);
    EXPECT_EQ(Render(lamp, 32).pixelColor(16, 16), QColor(Qt::yellow));
    // Changes counts switches of state, so setting the same state 1000 more times adds none.
    const uint64_t changes = lamp.Changes();
    for (int i = 0; i < 1000; ++i) lamp.SetLit(true);
    EXPECT_EQ(lamp.Changes(), changes);
}

}  // namespace
}  // namespace pellix
