/*
 * Prints text lines onto a QPrinter with a QPainter that exists only between BeginDoc and EndDoc;
 * WriteLine does nothing outside that span. Each line's top is drawn at Y_, which then moves down
 * by the font's line spacing. A new page starts when the next line would run past the bottom of
 * the printable area. All positions are in printer device pixels.
 */
#include "app/line_printer.h"

#include <QFontMetrics>
#include <QMarginsF>
#include <QPageLayout>

namespace pellix {

namespace {
// Inches: top, bottom, left, right.
constexpr double kTop = 0.333, kBottom = 0.667, kLeft = 0.25, kRight = 0.375;
}  // namespace

// The high-resolution printer makes the device pixels match the printer's resolution, and
// LineHeight_ and the page height below are both measured in those pixels.
TLinePrinter::TLinePrinter() : Printer_(std::make_unique<QPrinter>(QPrinter::HighResolution)) {
    Printer_->setPageMargins(QMarginsF(kLeft, kTop, kRight, kBottom), QPageLayout::Inch);
    Printer_->setDocName("Pellix");
    Font_ = QFont("Courier New", 10);
    Font_.setStyleHint(QFont::TypeWriter);  // any fixed-pitch face where that one is missing
    Font_.setFixedPitch(true);
}

TLinePrinter::~TLinePrinter() {
    // Ends a document that was begun but never ended.
    if (Painter_) Painter_->end();
}

void TLinePrinter::SetOutputFile(const QString& pdf) {
    Printer_->setOutputFormat(QPrinter::PdfFormat);
    Printer_->setOutputFileName(pdf);
}

bool TLinePrinter::BeginDoc() {
    Painter_ = std::make_unique<QPainter>();
    // When begin fails the painter is dropped, so Printing() is false and WriteLine does nothing.
    if (!Painter_->begin(Printer_.get())) {
        Painter_.reset();
        return false;
    }
    Painter_->setFont(Font_);
    // The font is measured against the printer device, so the line height is in printer pixels and
    // not screen pixels.
    LineHeight_ = QFontMetrics(Painter_->font(), Painter_->device()).lineSpacing();
    Y_ = 0;
    Pages_ = 1;
    return true;
}

void TLinePrinter::WriteLine(const QString& text) {
    if (!Painter_) return;
    const QRect page = Printer_->pageLayout().paintRectPixels(Printer_->resolution());
    // The Y_ > 0 test prints a line taller than the page on the fresh page instead of starting new
    // pages forever. For example, with a printable height of 3000 and lines of 50, Y_ reaches 3000
    // after 60 lines and the 61st line starts page 2.
    if (Y_ + LineHeight_ > page.height() && Y_ > 0) {
        Printer_->newPage();
        ++Pages_;
        Y_ = 0;
    }
    const QFontMetrics fm(Painter_->font(), Painter_->device());
    // drawText places text by its baseline, so the ascent is added to put the line's top at Y_.
    Painter_->drawText(0, Y_ + fm.ascent(), text);
    Y_ += LineHeight_;
}

bool TLinePrinter::EndDoc() {
    if (!Painter_) return false;
    // Returns the painter's end result; with no open document the result is false.
    const bool ok = Painter_->end();
    Painter_.reset();
    return ok;
}

}  // namespace pellix
