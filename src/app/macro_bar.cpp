/*
 * Builds two views of the same macros: the docked panel and the floating TMacForm, each with
 * kMacroButtons TMacroButtons. In both views clicks go to TMacroBar::Press, and presses record the
 * button last touched in Current_, so the menu actions change or clear that button. The current
 * page is kept in Settings_.MacroPage, and PlaceCaptions copies that page's captions and commands
 * into both sets of buttons and keeps the floating tabs and the page menu in step. Captions_ and
 * Commands_ are indexed through MacroIndex(page, n); whether the bar is docked or shown lives in
 * Settings_, and the main window's callbacks resize it.
 */
#include "app/macro_bar.h"

#include <QActionGroup>
#include <QCloseEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QMenu>
#include <QMouseEvent>
#include <QTabBar>
#include <QVBoxLayout>

namespace pellix {

namespace {

// Captions are the user's text: an "&" is shown, not taken as a mnemonic.
QString ButtonText(const std::string& caption) { return QString::fromStdString(caption).replace("&", "&&"); }

}  // namespace

// N_ is the button's 1-based number on its page.
TMacroButton::TMacroButton(int n, QWidget* parent) : QPushButton(parent), N_(n) {
    setObjectName(QString("Macro%1").arg(n));
    setFocusPolicy(Qt::NoFocus);  // the terminal keeps the keyboard
    // A right click emits customContextMenuRequested, which the view owning the button turns into
    // its menu.
    setContextMenuPolicy(Qt::CustomContextMenu);
}

void TMacroButton::mousePressEvent(QMouseEvent* e) {
    // Emitted before the base handling, so Current_ is already set when clicked fires or a context
    // menu opens.
    emit touched(N_);
    QPushButton::mousePressEvent(e);
}

// ---- the floating window ---------------------------------------------------------------

TMacForm::TMacForm(TMacroBar& bar) : QWidget(nullptr, Qt::Tool), Bar_(bar) {
    setObjectName("MacForm");
    setWindowTitle("Macros");
    auto* v = new QVBoxLayout(this);
    v->setContentsMargins(2, 2, 2, 2);
    v->setSpacing(2);
    Tabs_ = new QTabBar(this);
    Tabs_->setObjectName("MacroTabs");
    Tabs_->setFocusPolicy(Qt::NoFocus);
    Tabs_->setContextMenuPolicy(Qt::CustomContextMenu);
    for (int i = 0; i < kMacroPages; ++i) Tabs_->addTab(QString(" %1 ").arg(i + 1));
    v->addWidget(Tabs_);
    auto* grid = new QGridLayout;
    grid->setSpacing(1);
    for (int n = 1; n <= kMacroButtons; ++n) {
        auto* b = new TMacroButton(n, this);
        Buttons_[n - 1] = b;
        grid->addWidget(b, (n - 1) / 5, (n - 1) % 5);
        // Buttons are laid out five per row: button n goes in row (n - 1) / 5 and column (n - 1) %
        // 5. A touch here sets the bar's current button just as a touch on the panel does.
        connect(b, &TMacroButton::touched, &Bar_, [this](int k) { Bar_.SetCurrent(k); });
        connect(b, &QPushButton::clicked, &Bar_, [this, n] { Bar_.Press(n); });
        connect(b, &QWidget::customContextMenuRequested, this,
                [this, b](const QPoint& p) { ButtonMenu_->popup(b->mapToGlobal(p)); });
    }
    v->addLayout(grid);

    ButtonMenu_ = new QMenu(this);
    ButtonMenu_->addAction("Docked Macros", &Bar_, [this] { Bar_.Dock(); });
    ButtonMenu_->addAction("Change Caption", &Bar_, [this] { Bar_.ChangeCaption(); });
    ButtonMenu_->addAction("Change Macro", &Bar_, [this] { Bar_.ChangeMacro(); });
    ButtonMenu_->addAction("Clear button", &Bar_, [this] { Bar_.ClearMacro(); });
    // The action is already toggled when this runs; SetOnTop applies the new checked state.
    OnTop_ = ButtonMenu_->addAction("Stay on top", this, [this] { SetOnTop(OnTop_->isChecked()); });
    OnTop_->setCheckable(true);

    TabMenu_ = new QMenu(this);
    TabMenu_->addAction("Change caption", &Bar_, [this] { Bar_.ChangeTabCaption(Tabs_->currentIndex()); });
    // A right click first makes the tab under the pointer current, so "Change caption" acts on
    // that tab.
    connect(Tabs_, &QWidget::customContextMenuRequested, this, [this](const QPoint& p) {
        const int tab = Tabs_->tabAt(p);
        if (tab >= 0) Tabs_->setCurrentIndex(tab);
        TabMenu_->popup(Tabs_->mapToGlobal(p));
    });
    // PlaceCaptions calls setCurrentIndex only when the index differs, so the round trip through
    // SetPage stops after one pass.
    connect(Tabs_, &QTabBar::currentChanged, &Bar_, [this](int page) {
        if (page < 0) return;
        Bar_.SetPage(page);
        if (Bar_.FocusTerminal) Bar_.FocusTerminal();
    });
    resize(360, 90);
}

// Setting a window flag hides a visible window, so the window is shown again only if it was
// visible before.
void TMacForm::SetOnTop(bool on) {
    OnTop_->setChecked(on);
    const bool visible = isVisible();
    setWindowFlag(Qt::WindowStaysOnTopHint, on);
    if (visible) show();  // changing the flags hides the window
}

// Docking is queued so that Dock, which hides this window, runs after this move event returns. It
// only happens for a visible, undocked window whose frame's top-left corner lies in the tool bar's
// rectangle.
void TMacForm::moveEvent(QMoveEvent* e) {
    QWidget::moveEvent(e);
    // Dragged onto the main window's tool bar: dock.
    if (isVisible() && !Bar_.Docked() && Bar_.ToolBarRect && Bar_.ToolBarRect().contains(frameGeometry().topLeft()))
        QMetaObject::invokeMethod(&Bar_, [this] { Bar_.Dock(); }, Qt::QueuedConnection);
}

void TMacForm::closeEvent(QCloseEvent* e) {
    // A close by the user turns "Show Macros" off and emits hidden; while the bar is being
    // destroyed both are skipped.
    if (!Bar_.Closing()) {
        Bar_.SetShown(false);
        emit Bar_.hidden();
    }
    QWidget::closeEvent(e);
}

// ---- the bar ----------------------------------------------------------------------------------

TMacroBar::TMacroBar(TMainSettings& settings, QWidget* mainWindow) : QObject(mainWindow), Settings_(settings) {
    BuildPanel(mainWindow);
    // The floating window has no Qt parent, so the bar deletes it itself.
    Form_ = new TMacForm(*this);
}

TMacroBar::~TMacroBar() {
    // Closing_ is set before the floating window is deleted.
    Closing_ = true;
    delete Form_;
}

void TMacroBar::BuildPanel(QWidget* parent) {
    Panel_ = new QWidget(parent);
    Panel_->setObjectName("Macpanel");
    auto* h = new QHBoxLayout(Panel_);
    h->setContentsMargins(0, 1, 0, 0);
    h->setSpacing(0);
    for (int n = 1; n <= kMacroButtons; ++n) {
        auto* b = new TMacroButton(n, Panel_);
        // Each button a tenth of the panel, no gaps.
        b->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
        h->addWidget(b, 1);
        PanelButtons_[n - 1] = b;
        // Panel buttons set Current_ directly.
        connect(b, &TMacroButton::touched, this, [this](int k) { Current_ = k; });
        connect(b, &QPushButton::clicked, this, [this, n] { Press(n); });
        connect(b, &QWidget::customContextMenuRequested, this,
                [this, b](const QPoint& p) { PanelMenu_->popup(b->mapToGlobal(p)); });
    }
    PanelMenu_ = new QMenu(Panel_);
    PanelMenu_->addAction("Floating Macros", this, [this] { Float(); });
    PanelMenu_->addAction("Change Caption", this, [this] { ChangeCaption(); });
    PanelMenu_->addAction("Change Macro", this, [this] { ChangeMacro(); });
    PanelMenu_->addAction("Clear Macro", this, [this] { ClearMacro(); });
    PanelMenu_->addSeparator();
    // The group is exclusive, so exactly one page item shows as checked.
    PageGroup_ = new QActionGroup(this);
    for (int p = 0; p < kMacroPages; ++p) {
        PageItems_[p] = PanelMenu_->addAction(PageItemText(p), this, [this, p] { SetPage(p); });
        PageItems_[p]->setCheckable(true);
        PageGroup_->addAction(PageItems_[p]);
    }
}

// Uses the saved page caption, or "Page n " when none is saved; for example page 0 gives "Page 1
// ".
QString TMacroBar::PageItemText(int page) const {
    const std::string& saved = Settings_.Mac[page];
    return saved.empty() ? QString("Page %1 ").arg(page + 1) : QString::fromStdString(saved);
}

int TMacroBar::PanelHeight() const { return Panel_->sizeHint().height(); }

void TMacroBar::Load(const std::string& dir) {
    Loaded_ = true;
    for (int p = 0; p < kMacroPages; ++p) {
        // Tab texts change only where a caption was saved, while the menu items always get
        // PageItemText.
        if (!Settings_.Mac[p].empty()) Form_->Tabs()->setTabText(p, QString::fromStdString(Settings_.Mac[p]));
        PageItems_[p]->setText(PageItemText(p));
    }
    QRect g = Form_->geometry();
    if (Settings_.MacsLeft) g.moveLeft(*Settings_.MacsLeft);
    if (Settings_.MacsTop) g.moveTop(*Settings_.MacsTop);
    if (Settings_.MacsWidth) g.setWidth(*Settings_.MacsWidth);
    if (Settings_.MacsHeight) g.setHeight(*Settings_.MacsHeight);
    Form_->setGeometry(g);
    // Without both a saved left and a saved top, ShowFloating places the window below the main
    // window the first time it is shown.
    Placed_ = Settings_.MacsLeft && Settings_.MacsTop;
    if (Settings_.MacOnTop) Form_->SetOnTop(true);

    auto report = [this](const char* text) {
        if (ShowMessage) ShowMessage(text);
    };
    // Only a Corrupted result is reported, and only when ShowMessage is supplied.
    if (LoadMacroList(dir + kMacroCaptionFile, Captions_) == TMacroLoad::Corrupted)
        report("Macro caption file has been corrupted. Resetting");
    if (LoadMacroList(dir + kMacroCommandFile, Commands_) == TMacroLoad::Corrupted)
        report("Macro command file has been corrupted. Resetting");
    // Applies the saved page last, after the lists are loaded; a page out of range is ignored.
    SetPage(Settings_.MacroPage);
}

bool TMacroBar::Save(const std::string& dir) {
    Settings_.MacroPage = Page();
    // The tab texts are always stored, so the default " 1 " style captions end up in the settings
    // as well.
    for (int p = 0; p < kMacroPages; ++p) Settings_.Mac[p] = Form_->Tabs()->tabText(p).toStdString();
    const QRect g = Form_->geometry();
    Settings_.MacsLeft = g.left();
    Settings_.MacsTop = g.top();
    Settings_.MacsWidth = g.width();
    Settings_.MacsHeight = g.height();
    Settings_.MacOnTop = Form_->OnTopItem()->isChecked();
    // Both files are written even if the first write fails. The result is true only when both
    // succeed.
    const bool caps = SaveMacroList(dir + kMacroCaptionFile, Captions_);
    const bool cmds = SaveMacroList(dir + kMacroCommandFile, Commands_);
    return caps && cmds;
}

void TMacroBar::ShowAtStart() {
    // The panel is visible only when macros are shown and docked; PlaceCaptions then fills both
    // views.
    Panel_->setVisible(Settings_.ShowMacs && Settings_.MacDocked);
    if (Settings_.ShowMacs && !Settings_.MacDocked) ShowFloating();
    PlaceCaptions();
}

void TMacroBar::SetShown(bool on) {
    Settings_.ShowMacs = on;
    if (Settings_.MacDocked) {
        // An early return when the panel is already in the requested state keeps GrowWindow from
        // being applied twice. The height is measured while the panel is still visible; for
        // example a 30-pixel panel grows the window by 30 or shrinks it by 30.
        if (Panel_->isVisible() == on) return;
        const int h = PanelHeight();
        Panel_->setVisible(on);
        if (GrowWindow) GrowWindow(on ? h : -h);
    } else if (on) {
        ShowFloating();
    } else {
        Form_->hide();
    }
}

void TMacroBar::Float() {
    // The height is taken before the panel is hidden, and the main window shrinks only if the
    // panel was visible.
    const int h = PanelHeight();
    const bool wasVisible = Panel_->isVisible();
    Panel_->hide();
    Settings_.MacDocked = false;
    if (wasVisible && GrowWindow) GrowWindow(-h);
    // The floating tabs are set to the current page before the window appears.
    Form_->Tabs()->setCurrentIndex(Page());
    ShowFloating();
    PlaceCaptions();
}

void TMacroBar::ShowFloating() {
    if (!Placed_) {
        // First time out: just below the main window, not over its tool bar.
        Form_->move(Panel_->window()->frameGeometry().bottomLeft() + QPoint(0, 8));
        // After the first placement the window keeps wherever it was moved or restored to.
        Placed_ = true;
    }
    Form_->show();
}

void TMacroBar::Dock() {
    // Docking again has no effect. Docking also turns "Show Macros" on.
    if (Settings_.MacDocked) return;
    Form_->hide();
    Settings_.MacDocked = true;
    Settings_.ShowMacs = true;
    Panel_->show();
    // The page is taken from the floating tabs, which may have changed while the window was
    // floating.
    SetPage(Form_->Tabs()->currentIndex());
    if (SizeWindowToTerminal) SizeWindowToTerminal();
}

void TMacroBar::SetPage(int page) {
    if (page < 0 || page >= kMacroPages) return;
    Settings_.MacroPage = page;
    PlaceCaptions();
}

void TMacroBar::PlaceCaptions() {
    const int page = Page();
    for (int n = 1; n <= kMacroButtons; ++n) {
        // Button n of the current page gets the same caption and tooltip in both views, and the
        // tooltip shows the command text untranslated.
        const int i = MacroIndex(page, n);
        const QString text = ButtonText(Captions_[i]);
        const QString hint = QString::fromStdString(Commands_[i]);
        for (TMacroButton* b : {PanelButtons_[n - 1], Form_->MacroButton(n)}) {
            b->setText(text);
            b->setToolTip(hint);
        }
    }
    PageItems_[page]->setChecked(true);
    if (Form_->Tabs()->currentIndex() != page) Form_->Tabs()->setCurrentIndex(page);
}

void TMacroBar::Press(int n) {
    // Numbers outside 1..kMacroButtons are ignored.
    if (n < 1 || n > kMacroButtons) return;
    Current_ = n;
    const std::string bytes = TranslateMacro(Commands_[MacroIndex(Page(), n)]);
    // The command goes through TranslateMacro and is sent only when the result is non-empty and
    // CanSend and Send are both supplied and CanSend returns true. The terminal gets focus in
    // every case.
    if (!bytes.empty() && CanSend && CanSend() && Send) Send(bytes);
    if (FocusTerminal) FocusTerminal();
}

void TMacroBar::ChangeCaption() {
    QString text;
    // The prompt starts empty, and an empty answer is ignored, so a caption can only be removed
    // through ClearMacro.
    if (!AskText || !AskText("Change Caption", "New Caption", text) || text.isEmpty()) return;
    Captions_[MacroIndex(Page(), Current_)] = text.toStdString();
    PlaceCaptions();
}

void TMacroBar::ChangeMacro() {
    // The reference into Commands_ stays valid while the dialog runs. The prompt is prefilled with
    // the current command.
    std::string& entry = Commands_[MacroIndex(Page(), Current_)];
    QString text = QString::fromStdString(entry);
    if (!AskText || !AskText("Change Text", "New Text", text) || text.isEmpty()) return;
    entry = text.toStdString();
    PlaceCaptions();
}

void TMacroBar::ClearMacro() {
    // Clears both the caption and the command of the last touched button on the current page.
    const int i = MacroIndex(Page(), Current_);
    Captions_[i].clear();
    Commands_[i].clear();
    PlaceCaptions();
}

void TMacroBar::ChangeTabCaption(int tab) {
    if (tab < 0 || tab >= kMacroPages) return;
    QString text = Form_->Tabs()->tabText(tab);
    // An empty answer is accepted here. The new text reaches the settings only when Save copies
    // the tab texts.
    if (!AskText || !AskText("Enter new tab caption", "New caption:", text)) return;
    Form_->Tabs()->setTabText(tab, text);
}

}  // namespace pellix
