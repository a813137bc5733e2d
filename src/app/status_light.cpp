// The status lamp widget.
#include "app/status_light.h"

#include <QPainter>
#include <QRadialGradient>

namespace pellix {

namespace {
constexpr int kLampSize = 14;
constexpr qreal kRimWidth = 1.0;
constexpr int kShadeDarker = 170;
}  // namespace

TPxStatusLight::TPxStatusLight(const QString& lineName, QWidget* parent) : QWidget(parent) {
    setToolTip(lineName);
    // The lamp is round and leaves its corners unpainted, so the widget is not opaque and Qt
    // paints the background beneath it.
    setAttribute(Qt::WA_OpaquePaintEvent, false);
}

QSize TPxStatusLight::sizeHint() const { return {kLampSize, kLampSize}; }

// The lowest byte is red: 0x00FF8040 gives red 0x40, green 0x80 and blue 0xFF.
QColor TPxStatusLight::ToQColor(uint32_t bgr) { return QColor(bgr & 0xFF, (bgr >> 8) & 0xFF, (bgr >> 16) & 0xFF); }

void TPxStatusLight::Changed() { update(); }

void TPxStatusLight::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    // The picture is reloaded only when the Glyph name changes. If the file fails to load, glyph_
    // stays null and the drawn lamp is used instead.
    if (!Glyph().empty() && loaded_ != Glyph()) {
        glyph_.load(QString::fromStdString(Glyph()));
        loaded_ = Glyph();
    }
    if (!Glyph().empty() && !glyph_.isNull()) {
        const int half = glyph_.width() / 2;
        // The lit state uses the left half and the not-lit state the right half. For example, a
        // 28-pixel-wide picture gives 14-pixel halves starting at x 0 or x 14.
        const QRect source(Lit() ? 0 : half, 0, half, glyph_.height());
        p.drawPixmap(rect(), glyph_, source);
        return;
    }
    // A 14 by 14 widget gives a side of 12 placed at (1, 1), which leaves room for the 1-pixel
    // rim.
    const qreal side = std::min(width(), height()) - 2 * kRimWidth;
    const QRectF lamp((width() - side) / 2, (height() - side) / 2, side, side);
    const QColor c = ToQColor(Lit() ? LitColor() : NotLitColor());
    QRadialGradient shade(lamp.center() - QPointF(side / 5, side / 5), side / 1.4);
    shade.setColorAt(0, c.lighter(Lit() ? 160 : 120));
    shade.setColorAt(1, c.darker(Lit() ? 110 : kShadeDarker));
    p.setBrush(shade);
    p.setPen(QPen(c.darker(kShadeDarker + 30), kRimWidth));
    p.drawEllipse(lamp);
}

}  // namespace pellix
