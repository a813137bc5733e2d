// The terminal's "Font" dialog: a fixed-pitch face (decided by measuring the
// glyphs), its style and size, or the PC's 8x16 bitmap font at a whole-number
// scale; with the colour palette and the cursor shape. It opens on exactly
// what the terminal shows, so OK with nothing changed changes nothing.
#pragma once
#include <QDialog>
#include <QFont>
#include <QString>
#include <QStringList>

#include "app/terminal_painter.h"
#include "app/vga_font.h"

class QComboBox;
class QLabel;
class QListWidget;

namespace pellix {

class TPxBPTerminal;

struct TTermLook {
    QString Face;   // a font family, or kVgaFaceName
    QString Style;  // the family's own style name ("Book", "Oblique", ...); empty for the VGA font
    int Size = 0;   // points; for the VGA font the scale (1 = 8x16 pixels)
    TPalette Palette = plStandard;
    TCursorShape Cursor = csBlock;
    bool operator==(const TTermLook&) const = default;
};

// What `term` shows now.
TTermLook CurrentLook(const TPxBPTerminal& term);
// Puts `look` on `term`; false (nothing changed) when its face is refused or missing.
bool ApplyLook(TPxBPTerminal& term, const TTermLook& look);
// The family's style whose weight and slant are the font's.
QString StyleOf(const QFont& font);
// The scalable font a look names.
QFont FontFor(const TTermLook& look);
// Installed families whose glyphs all advance the same width.
QStringList FixedPitchFamilies();

class TTermFontDialog : public QDialog {
    Q_OBJECT
public:
    TTermFontDialog(const TTermLook& current, QWidget* parent = nullptr);
    TTermLook Look() const;

    QListWidget* Faces() const { return Faces_; }
    QListWidget* Styles() const { return Styles_; }
    QListWidget* Sizes() const { return Sizes_; }
    QComboBox* PaletteBox() const { return Palette_; }
    QComboBox* CursorBox() const { return Cursor_; }

private:
    void FaceChosen(const QString& style, int size);
    void UpdatePreview();

    QListWidget* Faces_;
    QListWidget* Styles_;
    QListWidget* Sizes_;
    QComboBox* Palette_;
    QComboBox* Cursor_;
    QLabel* Preview_;
    bool ShowingVga_ = false;  // the size list holds scales, not points
};

}  // namespace pellix
