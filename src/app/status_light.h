// The status lamp widget: a small round lamp in its lit or not-lit colour,
// or one half of its two-part picture, drawn to the widget's size so it
// stays crisp at any scale; the tooltip names the line it shows.
#pragma once
#include <QPixmap>
#include <QString>
#include <QWidget>

#include "lights/status_light.h"

namespace pellix {

class TPxStatusLight : public QWidget, public TPxCustomStatusLight {
public:
    explicit TPxStatusLight(const QString& lineName = QString(), QWidget* parent = nullptr);

    QString LineName() const { return toolTip(); }
    void SetLineName(const QString& name) { setToolTip(name); }

    QSize sizeHint() const override;

    static QColor ToQColor(uint32_t bgr);

protected:
    void Changed() override;
    void paintEvent(QPaintEvent* e) override;

private:
    QPixmap glyph_;
    std::string loaded_;
};

}  // namespace pellix
