// The macro bar: fifty stored strings on five pages of ten buttons, shown
// docked under the tool bar (the panel "Macpanel") or as the floating window
// TMacForm. Both views show the same two lists and the same page; the bar
// owns the lists and both views, the main window supplies sending, the
// terminal's focus and its own resizing.
#pragma once
#include <QObject>
#include <QPushButton>
#include <QWidget>
#include <functional>
#include <string>

#include "app/macro_lists.h"
#include "app/main_settings.h"

class QAction;
class QActionGroup;
class QMenu;
class QTabBar;

namespace pellix {

class TMacroBar;

// A macro button: tells the bar which button the user last touched, with
// either mouse button, before any click or pop-up menu acts on it.
class TMacroButton : public QPushButton {
    Q_OBJECT
public:
    TMacroButton(int n, QWidget* parent);
    int Number() const { return N_; }
signals:
    void touched(int n);

protected:
    void mousePressEvent(QMouseEvent* e) override;

private:
    int N_;
};

// The floating window: page tabs over two rows of five buttons.
class TMacForm : public QWidget {
    Q_OBJECT
public:
    explicit TMacForm(TMacroBar& bar);
    QTabBar* Tabs() const { return Tabs_; }
    TMacroButton* MacroButton(int n) const { return Buttons_[n - 1]; }
    QMenu* ButtonMenu() const { return ButtonMenu_; }
    QMenu* TabMenu() const { return TabMenu_; }
    QAction* OnTopItem() const { return OnTop_; }
    void SetOnTop(bool on);

protected:
    void moveEvent(QMoveEvent* e) override;
    void closeEvent(QCloseEvent* e) override;

private:
    TMacroBar& Bar_;
    QTabBar* Tabs_;
    TMacroButton* Buttons_[kMacroButtons] = {};
    QMenu* ButtonMenu_;
    QMenu* TabMenu_;
    QAction* OnTop_;
};

class TMacroBar : public QObject {
    Q_OBJECT
public:
    // `mainWindow` parents the docked panel and owns the floating window.
    TMacroBar(TMainSettings& settings, QWidget* mainWindow);
    ~TMacroBar() override;

    // --- supplied by the main window ---
    std::function<bool()> CanSend;                        // online, port open, no transfer
    std::function<void(const std::string&)> Send;
    std::function<void()> FocusTerminal;
    std::function<void(int dh)> GrowWindow;              // main window height change
    std::function<void()> SizeWindowToTerminal;
    std::function<QRect()> ToolBarRect;                  // global rectangle of the tool bar
    std::function<void(const QString&)> ShowMessage;
    // Input box: title, prompt, text in and out; false when cancelled.
    std::function<bool(const QString&, const QString&, QString&)> AskText;

    // Loads both files from `dir` and takes page, captions and window
    // placement from the settings.
    void Load(const std::string& dir);
    bool Loaded() const { return Loaded_; }
    // Writes both files into `dir` and the page and window state into the settings.
    bool Save(const std::string& dir);

    QWidget* Panel() const { return Panel_; }
    TMacForm* Floating() const { return Form_; }
    QMenu* PanelMenu() const { return PanelMenu_; }
    TMacroButton* PanelButton(int n) const { return PanelButtons_[n - 1]; }

    // On show: the panel or the floating window, as the settings say.
    void ShowAtStart();
    bool Shown() const { return Settings_.ShowMacs; }
    bool Docked() const { return Settings_.MacDocked; }
    // "Show Macros".
    void SetShown(bool on);
    void Dock();
    void Float();
    int Page() const { return Settings_.MacroPage; }
    void SetPage(int page);
    int Current() const { return Current_; }
    void SetCurrent(int n) { Current_ = n; }

    // Button n (1..10) of the current page: click or function key.
    void Press(int n);
    void ChangeCaption();
    void ChangeMacro();
    void ClearMacro();
    void ChangeTabCaption(int tab);

    const TMacroList& Captions() const { return Captions_; }
    const TMacroList& Commands() const { return Commands_; }
    TMacroList& Captions() { return Captions_; }
    TMacroList& Commands() { return Commands_; }
    void PlaceCaptions();
    bool Closing() const { return Closing_; }
    void SetClosing() { Closing_ = true; }
    int PanelHeight() const;

signals:
    // The user closed the floating window: "Show Macros" goes off.
    void hidden();

private:
    void BuildPanel(QWidget* parent);
    void ShowFloating();
    QString PageItemText(int page) const;

    TMainSettings& Settings_;
    TMacroList Captions_{};
    TMacroList Commands_{};
    int Current_ = 1;
    bool Closing_ = false;
    bool Loaded_ = false;
    bool Placed_ = false;  // the floating window has a position of its own
    QWidget* Panel_ = nullptr;
    TMacroButton* PanelButtons_[kMacroButtons] = {};
    QMenu* PanelMenu_ = nullptr;
    QActionGroup* PageGroup_ = nullptr;
    QAction* PageItems_[kMacroPages] = {};
    TMacForm* Form_ = nullptr;
};

}  // namespace pellix
