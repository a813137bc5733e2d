/*
 * Chooses how a terminal draws text: either a fixed-pitch family with a style and point size, or
 * the VGA face at an integer scale, together with a palette and cursor shape. A TTermLook carries
 * the choice. CurrentLook reads it from a terminal, the dialog edits it, and ApplyLook writes it
 * back. Picking a face refills the style and size lists, and each change rebuilds the preview from
 * Look().
 */
#include "app/terminal_font_dialog.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QFontDatabase>
#include <QFontInfo>
#include <QGridLayout>
#include <QLabel>
#include <QListWidget>
#include <algorithm>

#include "app/terminal_widget.h"

namespace pellix {

namespace {

const char* const kPaletteNames[] = {"Standard", "VGA"};
const char* const kCursorNames[] = {"Block", "Underline"};

// A style matches when its weight and slant are the font's. Oblique counts
// as slanted although the font database calls only italics italic.
bool StyleMatches(const QString& family, const QString& style, const QFont& f) {
    // Size 12 is used only to compare weight and slant.
    const QFont s = QFontDatabase::font(family, style, 12);
    return s.weight() == f.weight() && (s.style() != QFont::StyleNormal) == (f.style() != QFont::StyleNormal);
}

// Falls back to the first row when the text is not listed. An empty list keeps no selection.
void SelectText(QListWidget* list, const QString& text) {
    const auto found = list->findItems(text, Qt::MatchExactly);
    if (!found.isEmpty()) list->setCurrentItem(found.first());
    else if (list->count() > 0) list->setCurrentRow(0);
}

}  // namespace

QStringList FixedPitchFamilies() {
    QStringList out;
    for (const QString& family : QFontDatabase::families()) {
        // Private families are skipped, and the rest must pass MeasuresFixedPitch at 16 pixels.
        if (QFontDatabase::isPrivateFamily(family)) continue;
        QFont f(family);
        f.setPixelSize(16);
        // Asked for by name, Qt may give another family; measure only the real one.
        if (QFontInfo(f).family() != family) continue;
        if (MeasuresFixedPitch(f)) out << family;
    }
    return out;
}

// Prefers the font's own style name if the family lists it. Otherwise it takes the first style
// whose weight and slant match, then the family's first style, and finally an empty string.
QString StyleOf(const QFont& font) {
    const QString family = QFontInfo(font).family();
    if (!font.styleName().isEmpty() && QFontDatabase::styles(family).contains(font.styleName())) return font.styleName();
    const QStringList styles = QFontDatabase::styles(family);
    for (const QString& s : styles)
        if (StyleMatches(family, s, font)) return s;
    return styles.isEmpty() ? QString() : styles.first();
}

QFont FontFor(const TTermLook& look) {
    // A size of 0 or less asks for 11 points. The family and style are set again after the lookup
    // so the exact names are kept; an empty style keeps the lookup's choice.
    QFont f = QFontDatabase::font(look.Face, look.Style, look.Size > 0 ? look.Size : 11);
    f.setFamily(look.Face);
    if (!look.Style.isEmpty()) f.setStyleName(look.Style);
    if (look.Size > 0) f.setPointSize(look.Size);
    return f;
}

TTermLook CurrentLook(const TPxBPTerminal& term) {
    TTermLook look;
    look.Palette = term.Palette();
    look.Cursor = term.CursorShape();
    // A positive VGA scale means the VGA face is in use, and Size then holds that scale.
    if (term.VgaScale() > 0) {
        look.Face = kVgaFaceName;
        look.Size = term.VgaScale();
        return look;
    }
    const QFont& f = term.TerminalFont();
    const QFontInfo info(f);
    look.Face = info.family();
    look.Style = StyleOf(f);
    // A font set by pixel size reports -1 from pointSize, so the resolved size is used instead.
    look.Size = f.pointSize() > 0 ? f.pointSize() : info.pointSize();
    return look;
}

bool ApplyLook(TPxBPTerminal& term, const TTermLook& look) {
    // Palette and cursor change only after the font is accepted. When the font is refused, they
    // stay as they were and false is returned.
    const bool ok = look.Face == kVgaFaceName ? term.SetVgaFont(look.Size) : term.SetTerminalFont(FontFor(look));
    if (!ok) return false;
    term.SetPalette(look.Palette);
    term.SetCursorShape(look.Cursor);
    return true;
}

TTermFontDialog::TTermFontDialog(const TTermLook& current, QWidget* parent) : QDialog(parent) {
    setWindowTitle("Font");
    Faces_ = new QListWidget(this);
    Styles_ = new QListWidget(this);
    Sizes_ = new QListWidget(this);
    Palette_ = new QComboBox(this);
    Cursor_ = new QComboBox(this);
    Preview_ = new QLabel(this);
    Preview_->setMinimumHeight(48);
    Preview_->setAlignment(Qt::AlignCenter);
    Preview_->setAutoFillBackground(true);
    for (const char* name : kPaletteNames) Palette_->addItem(name);
    for (const char* name : kCursorNames) Cursor_->addItem(name);

    if (VgaFont()) Faces_->addItem(kVgaFaceName);
    Faces_->addItems(FixedPitchFamilies());
    // The face in use is offered even when it would not be listed (removed since).
    if (Faces_->findItems(current.Face, Qt::MatchExactly).isEmpty() && !current.Face.isEmpty())
        Faces_->addItem(current.Face);

    auto* grid = new QGridLayout(this);
    const char* const titles[] = {"&Font:", "Font st&yle:", "&Size:"};
    QListWidget* const lists[] = {Faces_, Styles_, Sizes_};
    for (int i = 0; i < 3; ++i) {
        auto* title = new QLabel(titles[i], this);
        title->setBuddy(lists[i]);
        grid->addWidget(title, 0, i);
    }
    grid->addWidget(Faces_, 1, 0);
    grid->addWidget(Styles_, 1, 1);
    grid->addWidget(Sizes_, 1, 2);
    auto* colours = new QLabel("&Colours:", this);
    colours->setBuddy(Palette_);
    auto* cursor = new QLabel("C&ursor:", this);
    cursor->setBuddy(Cursor_);
    grid->addWidget(colours, 2, 0);
    grid->addWidget(Palette_, 2, 1, 1, 2);
    grid->addWidget(cursor, 3, 0);
    grid->addWidget(Cursor_, 3, 1, 1, 2);
    grid->addWidget(Preview_, 4, 0, 1, 3);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    grid->addWidget(buttons, 5, 0, 1, 3);
    grid->setColumnStretch(0, 3);
    grid->setColumnStretch(1, 2);
    grid->setColumnStretch(2, 1);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);

    // The first selection happens before the face signal is connected, so FaceChosen is called by
    // hand with the caller's style and size.
    SelectText(Faces_, current.Face);
    FaceChosen(current.Style, current.Size);
    Palette_->setCurrentIndex(current.Palette);
    Cursor_->setCurrentIndex(current.Cursor);
    connect(Faces_, &QListWidget::currentTextChanged, this, [this](const QString& face) {
        // Another face keeps the style and size where it has them; a point
        // size is no scale, so switching between the kinds starts afresh.
        const QString style = Styles_->currentItem() ? Styles_->currentItem()->text() : QString();
        const bool toVga = face == kVgaFaceName;
        int size = toVga ? 1 : 11;
        // Switching font to font keeps the size, for example 14. From a font to VGA the scale
        // starts at 1, and from VGA to a font the size starts at 11 points.
        if (toVga == ShowingVga_ && toVga) size = Sizes_->currentRow() + 1;
        else if (toVga == ShowingVga_ && Sizes_->currentItem()) size = Sizes_->currentItem()->text().toInt();
        FaceChosen(style, size);
    });
    connect(Styles_, &QListWidget::currentTextChanged, this, [this] { UpdatePreview(); });
    connect(Sizes_, &QListWidget::currentTextChanged, this, [this] { UpdatePreview(); });
    resize(560, 380);
}

// Fills the style and size lists for the chosen face and selects `style` and
// `size` in them exactly (the closest size when the face lacks it).
void TTermFontDialog::FaceChosen(const QString& style, int size) {
    // Signals are blocked while the lists are refilled, so UpdatePreview runs once at the end
    // instead of for each half-built state.
    const QSignalBlocker b1(Styles_), b2(Sizes_);
    Styles_->clear();
    Sizes_->clear();
    const QString face = Faces_->currentItem() ? Faces_->currentItem()->text() : QString();
    ShowingVga_ = face == kVgaFaceName;
    if (ShowingVga_) {
        // Scale 2 is listed as "2x (16x32)". The requested scale is clamped, so 0 picks the first
        // row.
        for (int s = 1; s <= kMaxVgaScale; ++s) Sizes_->addItem(QString("%1x (%2x%3)").arg(s).arg(8 * s).arg(16 * s));
        Sizes_->setCurrentRow(std::clamp(size, 1, kMaxVgaScale) - 1);
        UpdatePreview();
        return;
    }
    Styles_->addItems(QFontDatabase::styles(face));
    SelectText(Styles_, style);
    QList<int> sizes = QFontDatabase::standardSizes();
    // A size that is missing from the standard list is inserted in order, for example 13 between
    // 12 and 14, so it can be selected.
    if (size > 0 && !sizes.contains(size)) {
        sizes << size;
        std::sort(sizes.begin(), sizes.end());
    }
    for (int s : sizes) Sizes_->addItem(QString::number(s));
    SelectText(Sizes_, QString::number(size > 0 ? size : 11));
    UpdatePreview();
}

TTermLook TTermFontDialog::Look() const {
    TTermLook look;
    look.Face = Faces_->currentItem() ? Faces_->currentItem()->text() : QString();
    // max turns an unselected combo's -1 into the first entry.
    look.Palette = static_cast<TPalette>(std::max(0, Palette_->currentIndex()));
    look.Cursor = static_cast<TCursorShape>(std::max(0, Cursor_->currentIndex()));
    if (look.Face == kVgaFaceName) {
        // The VGA scale is the row number plus one; for example, row 2 gives scale 3.
        look.Size = Sizes_->currentRow() + 1;
        return look;
    }
    look.Style = Styles_->currentItem() ? Styles_->currentItem()->text() : QString();
    // If no size is selected the result is 0, which FontFor turns into 11 points.
    look.Size = Sizes_->currentItem() ? Sizes_->currentItem()->text().toInt() : 0;
    return look;
}

void TTermFontDialog::UpdatePreview() {
    const TTermLook look = Look();
    if (look.Face == kVgaFaceName) {
        Preview_->setFont(font());
        Preview_->setText("The PC's text-mode font, drawn pixel for pixel");
        return;
    }
    Preview_->setFont(FontFor(look));
    // The sample mixes letters, digits, shade blocks and box-drawing characters.
    Preview_->setText(QString::fromUtf16(u"AaBbYyZz 0123 \u2591\u2592\u2593\u2588 \u2554\u2550\u2557"));
}

}  // namespace pellix
