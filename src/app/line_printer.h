// TLinePrinter: prints lines of text in a fixed-pitch font within fixed
// margins, one printed line per call, starting new pages as they fill.
// The printer is Qt's: the default printer, or a PDF file.
#pragma once
#include <QFont>
#include <QPainter>
#include <QPrinter>
#include <QString>
#include <memory>

namespace pellix {

class TLinePrinter {
public:
    TLinePrinter();
    ~TLinePrinter();

    QPrinter& Printer() { return *Printer_; }
    // Prints into a PDF file instead of the printer.
    void SetOutputFile(const QString& pdf);
    const QFont& Font() const { return Font_; }

    bool BeginDoc();
    void WriteLine(const QString& text);
    bool EndDoc();
    bool Printing() const { return Painter_ != nullptr; }
    int Pages() const { return Pages_; }

private:
    std::unique_ptr<QPrinter> Printer_;
    std::unique_ptr<QPainter> Painter_;
    QFont Font_;
    int Y_ = 0;
    int LineHeight_ = 0;
    int Pages_ = 0;
};

}  // namespace pellix
