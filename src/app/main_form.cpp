/*
 * Builds the terminal's main window and connects everything in it. The tool bar, menus and status
 * bar are built from tables, then the stored settings are read, and only then are the transfer and
 * script controllers created. Parts are found again by object name through Button, Action and
 * Menu, so names in the tables must stay unique. Port events become signals or calls into the
 * connection controller. Keys go through KeyPreview before the terminal sees them. Closing shuts
 * the port, saves the macros if they were loaded and writes the settings once.
 */
#include "app/main_form.h"
#include "app/status_light.h"

#include <unistd.h>

#include <QApplication>
#include <QClipboard>
#include <QCloseEvent>
#include <QFileDialog>
#include <QFontDatabase>
#include <QFontInfo>
#include <QIcon>
#include <QKeyEvent>
#include <QLayout>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QStatusBar>
#include <QToolBar>
#include <QToolButton>

#include <QDragEnterEvent>
#include <QDropEvent>
#include <QHBoxLayout>
#include <QInputDialog>
#include <QMimeData>
#include <QPrintDialog>
#include <QPrinter>
#include <QScreen>
#include <QSplitter>
#include <QUrl>
#include <QVBoxLayout>

#include "app/command_line.h"
#include "app/connection_control.h"
#include "app/help_window.h"
#include "app/keymap_editor.h"
#include "app/line_printer.h"
#include "app/macro_bar.h"
#include "app/terminal_settings_dialog.h"
#include "terminal/cp437.h"
#include "app/key_translate.h"
#include "app/phonebook_window.h"
#include "app/quick_connect_dialog.h"
#include "app/lookup_dialog.h"
#include "app/qt_loop_driver.h"
#include "app/terminal_font_dialog.h"
#include "app/script_control.h"
#include "app/transfer_control.h"
#include "app/terminal_widget.h"
#include "comm/exceptions.h"
#include "platform/paths.h"
#include "platform/string_table.h"

namespace pellix {

namespace {

// Passed to SendBreak when the Pause key is pressed.
constexpr int kBreakTicks = 9;
// Used as the window title, the caption of every message box, the application name and the heading
// of the About box.
constexpr char kTitle[] = "PELLIX 6.6";

// One tool-bar button. Name is its objectName, which Button() looks up. Menu is first tried as a
// menu named Menu + "Menu", then as an action of that name. "Setup" opens SetupMenu, while "Phone"
// triggers the PhoneBook action. "Transfer" and "Scripts" match neither here and get their menus
// in BuildControllers.
struct ButtonDef {
    const char* Name;
    const char* Plain;    // caption outside doorway mode
    const char* Doorway;  // caption in doorway mode: no accelerators, Alt belongs to the remote side
    const char* Hint;
    const char* Menu;     // the menu the button opens, or the item it triggers
};

// The table's order is the tool bar's left-to-right order. resizeEvent divides the width by nine
// buttons with eight gaps, so the count here and that arithmetic must agree.
constexpr ButtonDef kButtons[] = {
    {"Phone", "&Phone", "Phone", "Display the phone book.", "PhoneBook"},
    {"Hangup", "Han&gup", "Hangup", "Hang up the current connection", "Hangup"},
    {"Quick", "&Direct", "Quick", "Quick connect to a comport or tcpip host.", "Quick"},
    {"Setup", "&Setup", "Setup", "Setup various options", "Setup"},
    {"Transfer", "T&ransfer", "Transfer", "File transfer options", "Transfer"},
    {"Scripts", "S&cript", "Scripts", "Script options", "Scripts"},
    {"Print", "Pr&int", "Print", "Print window contents", "Print"},
    {"Help", "&Help", "Help", "Display help", "Help"},
    {"Exit", "E&xit", "Exit", "Hang up and exit PELLIX", "Exit"},
};

// kCheck makes an item checkable. kLater creates it disabled. kSeparator puts a separator before
// it in its menu.
enum : unsigned { kCheck = 1, kLater = 2, kSeparator = 4 };
using Handler = void (TMainform::*)();

// Every menu item. Menu "" holds the window's own items, reached by the tool-bar
// buttons and the Alt keys.
struct MenuItemDef {
    // An empty string means the action belongs to the window itself. Any other value is the menu
    // it is added to.
    const char* Menu;
    const char* Name;   // QAction objectName, for Action()
    const char* Text;
    unsigned Flags;
    // Called on trigger. A null entry gets no connection from the table: "Popup Clear" is wired in
    // BuildMenus and "Popup Cancel Transfer" in BuildControllers.
    Handler Do;
};

// Items appear in their menu in table order. The "Popup " prefix keeps the popup copies' names
// apart from the Setup ones, because Action() returns the first object with a given name.
constexpr MenuItemDef kMenuItems[] = {
    {"", "PhoneBook", "PhoneBook", 0, &TMainform::PhoneBook},
    {"", "Quick", "Quick connect", 0, &TMainform::QuickConnect},
    {"", "Hangup", "Hangup", 0, &TMainform::Hangup},
    {"", "Exit", "Exit", 0, &TMainform::ExitClicked},

    {"Setup", "Terminal", "Terminal", 0, &TMainform::TerminalSettings},
    {"Setup", "Copy", "Copy", 0, &TMainform::Copy},
    {"Setup", "Paste", "Paste", 0, &TMainform::Paste},
    {"Setup", "Local Echo", "Local Echo", kCheck, &TMainform::ToggleLocalEcho},
    {"Setup", "Capture Session", "Capture Session", kCheck, &TMainform::CaptureSession},
    {"Setup", "ScrollBack", "ScrollBack", kCheck, &TMainform::ToggleScrollBack},
    {"Setup", "Show Macros", "Show Macros", kCheck, &TMainform::ToggleShowMacros},
    {"Setup", "Keyboard", "Keyboard", 0, &TMainform::KeyboardEditor},
    {"Setup", "Show hints", "Show hints", kCheck, &TMainform::ToggleHints},
    {"Setup", "Drop DTR", "Drop DTR", kLater, nullptr},  // has no action

    {"Print", "Print Window", "Print Window", 0, &TMainform::PrintWindow},
    {"Print", "Print Buffer", "Print Buffer", 0, &TMainform::PrintBuffer},

    {"Help", "Help", "Help", 0, &TMainform::ShowHelp},
    {"Help", "About", "About", 0, &TMainform::About},

    {"Popup", "Popup Copy", "Copy", 0, &TMainform::Copy},
    {"Popup", "Popup Paste", "Paste", 0, &TMainform::Paste},
    {"Popup", "Popup Clear", "Clear", 0, nullptr},
    {"Popup", "Popup Print Buffer", "Print Buffer", 0, &TMainform::PrintBuffer},
    {"Popup", "Popup Print Window", "Print Window", 0, &TMainform::PrintWindow},
    {"Popup", "Popup Cancel Transfer", "Cancel Transfer", kLater, nullptr},  // only while a transfer runs
    {"Popup", "Popup Local Echo", "Local Echo", kCheck, &TMainform::ToggleLocalEcho},
    {"Popup", "Popup Font", "Font", 0, &TMainform::ChooseFont},
    {"Popup", "Popup Scroll Back", "Scroll Back", kCheck, &TMainform::ToggleScrollBack},
};

// The Transfer and Script buttons get their menus from the transfer and script controllers.
constexpr const char* kMenus[] = {"Setup", "Print", "Help", "Popup"};

// Trailing blanks are the screen's, not the text's.
std::string Trimmed(std::string line) {
    while (!line.empty() && (line.back() == ' ' || line.back() == '\0')) line.pop_back();
    // For example, "dir  \0\0" becomes "dir", and a row of blanks becomes "". BufferLines relies
    // on that empty result to skip unused history.
    return line;
}

// The face "PellixFont" stands for: the monospace face the program installs
// with, else whatever the desktop calls monospace.
QFont PellixFont() {
    // QFontInfo reports the face actually matched. Only a match on the same family that is also
    // fixed-pitch is accepted. RememberFont compares against this family to decide whether to keep
    // the "PellixFont" name.
    QFont f("DejaVu Sans Mono");
    f.setStyleHint(QFont::TypeWriter);
    const QFontInfo info(f);
    if (info.family() == f.family() && info.fixedPitch()) return f;
    return QFontDatabase::systemFont(QFontDatabase::FixedFont);
}

}  // namespace

TMainform::TMainform(QWidget* parent) : QMainWindow(parent) {
    setWindowTitle(kTitle);
    ApplicationDir_ = ApplicationDir();
    setAcceptDrops(true);

    // Every question, message and file or font prompt goes through these hooks. They are set first
    // so that any later construction step and any helper handed *this can use them.
    Confirm = [this](const QString& q) {
        return QMessageBox::question(this, kTitle, q, QMessageBox::Ok | QMessageBox::Cancel) == QMessageBox::Ok;
    };
    ShowMessage = [this](const QString& text) { QMessageBox::information(this, kTitle, text); };
    // Runs the lookup dialog modally. Its result is returned, and the resolved address is written
    // into `address`.
    Resolve = [this](const std::string& host, std::string& address) {
        TLookform look(this);
        return look.Lookup(host, address);
    };
    AskCaptureFile = [this](QString& name) {
        name = QFileDialog::getSaveFileName(this, "Capture Session", QString::fromStdString(ApplicationDir_),
                                            "Capture Files (*.cap);;All Files (*)");
        if (name.isEmpty()) return false;
        // The test looks for a dot anywhere in the path. "session" becomes "session.cap", but a
        // path whose folder name contains a dot is kept as typed.
        if (!name.contains('.')) name += ".cap";
        return true;
    };
    AskFont = [this](TTermLook& look) {
        TTermFontDialog dialog(look, this);
        if (dialog.exec() != QDialog::Accepted) return false;
        look = dialog.Look();
        return true;
    };
    // `text` is both the default shown in the dialog and the answer. On cancel it is left
    // unchanged and false is returned.
    AskText = [this](const QString& title, const QString& prompt, QString& text) {
        bool ok = false;
        const QString answer = QInputDialog::getText(this, title, prompt, QLineEdit::Normal, text, &ok);
        if (ok) text = answer;
        return ok;
    };
    AskPrinter = [this](QPrinter& printer) {
        QPrintDialog dialog(&printer, this);
        return dialog.exec() == QDialog::Accepted;
    };

    // The port is configured before the terminal, the lamps and the controllers are linked to it.
    Comport_.SetDeviceLayer(dlWinsock);
    Comport_.SetWsPort("telnet");
    Comport_.SetAutoOpen(false);
    Comport_.SetInSize(16384);
    Comport_.SetOutSize(16384);
    Comport_.SetBufferFull(3686);
    Comport_.SetBufferResume(1638);
    Comport_.SetHWFlowOptions(HWFlow(hwfUseRTS) | HWFlow(hwfRequireCTS));
    Comport_.SetUseMSRShadow(false);
    Comport_.SetTraceName("PELLIX.TRC", false);
    Comport_.SetLogName("PELLIX.LOG", false);
    // The port's events, routed (the lamp controller chains in front while it watches).
    Comport_.OnTriggerData = [this](TPxCustomComPort&, TriggerHandle t) { emit triggerData(t); };
    // The t != 0 test stops a zero handle from being taken as a carrier change while
    // CarrierTrigger is still unset.
    Comport_.OnTriggerStatus = [this](TPxCustomComPort&, TriggerHandle t) {
        if (t != 0 && t == CarrierTrigger) emit carrierChanged();
        else emit triggerStatus(t);
    };
    Comport_.OnTriggerTimer = [this](TPxCustomComPort&, TriggerHandle t) { emit triggerTimer(t); };
    Comport_.OnTriggerOutbuffFree = [this](TPxCustomComPort&) { emit outbuffFree(); };
    Comport_.OnWsAccept = [this](TPxWinsockPort&, TInAddr a, bool& accept) { emit wsAccept(a, accept); };
    Comport_.OnWsConnect = [this](TPxWinsockPort&) { WsConnected(); };
    Comport_.OnWsDisconnect = [this](TPxWinsockPort&) { WsDisconnected(); };
    Comport_.OnWsError = [this](TPxWinsockPort&, int code) { WsError(code); };
    // The connection controller is created only after the port's handlers are in place.
    Conn_ = std::make_unique<TConnectionControl>(*this);

    auto* central = new QWidget(this);
    auto* column = new QVBoxLayout(central);
    column->setContentsMargins(2, 0, 2, 2);
    column->setSpacing(0);
    // The macro panel sits above the terminal. The terminal's stretch of 1 gives it all the extra
    // height.
    Macros_ = new TMacroBar(Settings_, central);
    column->addWidget(Macros_->Panel());
    Terminal_ = new TPxBPTerminal(central);
    column->addWidget(Terminal_, 1);
    setCentralWidget(central);
    Terminal_->SetComPort(&Comport_);
    Terminal_->SetEmulator(&Termemu_);
    Terminal_->SetKeyBoardEmu(&KeyEmu_);
    // These are the starting dimensions; ReadSettings replaces the page height and columns with
    // the stored ones.
    Terminal_->SetPageHeight(24);
    Terminal_->SetRows(500);
    Terminal_->SetDisplaySize(24, 80);
    // A vertical bar (and the wheel) over the history, as on any desktop terminal.
    Terminal_->SetScrollBars(ssVertical);
    Terminal_->OnTerminalError = [this](uint16_t code) { TerminalError(code); };
    // Keeps the latest screen and buffer cursor positions the terminal reported.
    Terminal_->OnTerminalStatus = [this](int row, int col, int bufRow, int bufCol) {
        TermStatus_ = {row, col, bufRow, bufCol};
    };
    // A true result from KeyPreview means the key was handled and the terminal must not process
    // it.
    Terminal_->OnKeyDown = [this](QKeyEvent* e) { return KeyPreview(e); };
    // Alt keys reach the key preview (or the key map), not the buttons' mnemonics.
    Terminal_->installEventFilter(this);
    Terminal_->OnScrollbackChanged = [this](bool on) { ScrollbackShown(on); };
    // The terminal asks before pasting, and passes the number of lines, for example "Paste 12
    // lines to the remote side?".
    Terminal_->ConfirmPaste = [this](int lines) {
        return Confirm(QString("Paste %1 lines to the remote side?").arg(lines));
    };
    Terminal_->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(Terminal_, &QWidget::customContextMenuRequested, this,
            [this](const QPoint& p) { TerminalMenu()->popup(Terminal_->mapToGlobal(p)); });

    // A macro goes out only while online, with the port open and no transfer running.
    Macros_->CanSend = [this] { return CanSendMacro(); };
    // A send failure is shown in panel 1 so the exception does not leave the macro bar's callback.
    Macros_->Send = [this](const std::string& bytes) {
        try {
            Comport_.PutString(bytes);
        } catch (const std::exception& e) {
            SetPanel(1, e.what());
        }
    };
    Macros_->FocusTerminal = [this] { Terminal_->setFocus(); };
    Macros_->GrowWindow = [this](int dh) { resize(width(), height() + dh); };
    Macros_->SizeWindowToTerminal = [this] { SizeToTerminal(); };
    // The tool bar's rectangle in global screen coordinates.
    Macros_->ToolBarRect = [this] {
        QToolBar* bar = findChild<QToolBar*>("ToolBar");
        return QRect(bar->mapToGlobal(QPoint(0, 0)), bar->size());
    };
    Macros_->ShowMessage = [this](const QString& text) { ShowMessage(text); };
    Macros_->AskText = [this](const QString& title, const QString& prompt, QString& text) {
        return AskText(title, prompt, text);
    };
    // Keeps the menu check in line when the macro bar hides itself.
    connect(Macros_, &TMacroBar::hidden, this, [this] { Action("Show Macros")->setChecked(false); });

    // The session log that LogLine writes to.
    Log1_.SetFilename("pellix.log", false);
    Log1_.SetAppendFile(false);
    LP1_ = std::make_unique<TLinePrinter>();

    // These are starting flags only; SetKeyboardFlags later applies the stored ones.
    KeyEmu_.SetProcessAllKeys(false);
    KeyEmu_.SetProcessExtended(true);

    // The order matters. BuildMenus looks up the tool-bar buttons, and ReadSettings needs the
    // splitter, the actions and the buttons (through SetCaptions). BuildControllers attaches menus
    // to the Transfer and Scripts buttons.
    BuildToolBar();
    BuildMenus();
    BuildStatusBar();
    ReadSettings();
    Terminal_->ClearAll();
    BuildControllers();

    // Once a second while online, panel 2 shows the time since connecting. For 3725 seconds that
    // is 3725/3600 = 1, 3725/60 % 60 = 2 and 3725 % 60 = 5, so "01:02:05".
    connect(&Timer1_, &QTimer::timeout, this, [this] {
        if (!Online_ || !ConnectTime_.isValid()) return;
        const qint64 s = ConnectTime_.secsTo(QDateTime::currentDateTime());
        SetPanel(2, QString::asprintf("%02lld:%02lld:%02lld", s / 3600, s / 60 % 60, s % 60));
    });
    Timer1_.start(1000);
    HideTimer_.setInterval(1000);
    HideTimer_.setSingleShot(true);
    ScrTimer_.setInterval(500);
    ScrTimer_.setSingleShot(true);
    Terminal_->setFocus();
}

// The macro bar is told first that the window is closing. Closing the port can throw, and the
// error is dropped so the destructor finishes.
TMainform::~TMainform() {
    Macros_->SetClosing();
    // The controllers use the port and the terminal.
    delete Scripts_;
    Scripts_ = nullptr;
    delete Transfers_;
    Transfers_ = nullptr;
    // The terminal goes before the port it is linked to.
    delete Terminal_;
    Terminal_ = nullptr;
    try {
        if (Comport_.Open()) Comport_.SetOpen(false);
    } catch (const std::exception&) {
    }
}

// ---- building the window --------------------------------------------------------

void TMainform::BuildToolBar() {
    // The "ToolBar" object name is how Button, resizeEvent and ToolBarRect find the bar.
    auto* bar = addToolBar("Tools");
    bar->setObjectName("ToolBar");
    bar->setMovable(false);
    for (const auto& d : kButtons) {
        auto* b = new QToolButton(bar);
        b->setObjectName(d.Name);
        b->setToolTip(d.Hint);
        b->setToolButtonStyle(Qt::ToolButtonTextOnly);
        b->setText(d.Plain);
        b->setFocusPolicy(Qt::NoFocus);  // the terminal keeps the keyboard
        // The nine buttons share the tool bar's width.
        b->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
        bar->addWidget(b);
    }
}

// Each menu is a direct child of the window named Menu + "Menu", for example "SetupMenu". The menu
// is not kept in a variable; Menu() finds it by name.
void TMainform::BuildMenus() {
    for (const char* name : kMenus) {
        auto* m = new QMenu(this);
        m->setObjectName(QString(name) + "Menu");
    }
    for (const auto& d : kMenuItems) {
        // A menu item's owner is its menu; a window-level item's owner is the window.
        QWidget* owner = *d.Menu ? static_cast<QWidget*>(Menu(d.Menu)) : this;
        auto* a = new QAction(d.Text, owner);
        a->setObjectName(d.Name);
        a->setCheckable(d.Flags & kCheck);
        a->setEnabled(!(d.Flags & kLater));
        // The member pointer is captured by value, so each action calls its own handler on this
        // window.
        if (d.Do) connect(a, &QAction::triggered, this, [this, f = d.Do] { (this->*f)(); });
        if (*d.Menu) {
            if (d.Flags & kSeparator) Menu(d.Menu)->addSeparator();
            Menu(d.Menu)->addAction(a);
        } else {
            // Window-level items have no menu. They are reached through the buttons connected
            // below and through Action().
            addAction(a);
        }
    }
    // Clear has no handler in the table, so it is connected here straight to the terminal.
    connect(Action("Popup Clear"), &QAction::triggered, this, [this] { Terminal_->ClearScreen(); });

    // A button with a menu opens it at once on press. A button backed by an action triggers it,
    // and any change to that action, such as being enabled, refreshes the buttons.
    for (const auto& d : kButtons) {
        QToolButton* b = Button(d.Name);
        if (QMenu* m = Menu(d.Menu)) {
            b->setMenu(m);
            b->setPopupMode(QToolButton::InstantPopup);
        } else if (QAction* a = Action(d.Menu)) {
            connect(b, &QToolButton::clicked, a, &QAction::trigger);
            connect(a, &QAction::changed, this, [this] { UpdateButtons(); });
        }
    }
    UpdateButtons();

    // Paste needs text on the clipboard and an open port.
    auto pasteState = [this] {
        const bool can = Comport_.Open() && !QApplication::clipboard()->text().isEmpty();
        Action("Paste")->setEnabled(can);
        Action("Popup Paste")->setEnabled(can);
    };
    connect(Menu("Setup"), &QMenu::aboutToShow, this, pasteState);
    connect(Menu("Popup"), &QMenu::aboutToShow, this, pasteState);
}

// The lamps go in the left pane of a splitter and the three message panels in the right pane.
void TMainform::BuildStatusBar() {
    // Lamps in the left pane of a splitter, the three panels in the right one.
    Splitter_ = new QSplitter(Qt::Horizontal, this);
    Splitter_->setObjectName("SPanel");
    Splitter_->setChildrenCollapsible(false);
    auto* lamps = new QWidget(Splitter_);
    lamps->setObjectName("LampPane");
    auto* lampRow = new QHBoxLayout(lamps);
    lampRow->setContentsMargins(2, 0, 2, 0);
    static const char* const kLampNames[5] = {"Carrier", "Clear to send", "Data set ready", "Receive data",
                                              "Transmit data"};
    static const char* const kLampObjects[5] = {"DCDL", "CTSL", "DSRL", "RXDL", "TXDL"};
    for (int i = 0; i < 5; ++i) {
        // The lamp order here fixes the indices that the TLightSet below uses: 0 is carrier, and 4
        // is transmit.
        Lamps_[i] = new TPxStatusLight(kLampNames[i], lamps);
        Lamps_[i]->setObjectName(kLampObjects[i]);
        lampRow->addWidget(Lamps_[i]);
    }
    lampRow->addStretch(1);
    auto* panels = new QWidget(Splitter_);
    auto* panelRow = new QHBoxLayout(panels);
    panelRow->setContentsMargins(0, 0, 0, 0);
    panelRow->setSpacing(2);
    // Panel 1 gets a small minimum width and stretch 1, so it takes the spare width. Panels 0 and
    // 2 keep fixed minimums and no stretch.
    static constexpr int kWidths[3] = {150, 270, 50};
    for (int i = 0; i < 3; ++i) {
        Panels_[i] = new QLabel(panels);
        Panels_[i]->setObjectName(QString("Panel%1").arg(i));
        Panels_[i]->setMinimumWidth(i == 1 ? 40 : kWidths[i]);
        Panels_[i]->setFrameShape(QFrame::Panel);
        Panels_[i]->setFrameShadow(QFrame::Sunken);
        panelRow->addWidget(Panels_[i], i == 1 ? 1 : 0);
    }
    Splitter_->addWidget(lamps);
    Splitter_->addWidget(panels);
    Splitter_->setStretchFactor(0, 0);
    Splitter_->setStretchFactor(1, 1);
    statusBar()->addWidget(Splitter_, 1);
    // A permanent widget on the right of the status bar. ScrollbackShown shows it only while
    // scroll-back is on.
    ScrollLabel_ = new QLabel("Scroll Back (Esc to leave)", this);
    ScrollLabel_->setObjectName("ScrollBackIndicator");
    ScrollLabel_->setStyleSheet("QLabel { background: #ffd24d; color: black; padding: 0 4px; }");
    ScrollLabel_->hide();
    statusBar()->addPermanentWidget(ScrollLabel_);
    // The splitter position goes into the settings as the user drags it. ReadSettings restores it.
    connect(Splitter_, &QSplitter::splitterMoved, this, [this](int pos) { Settings_.SPanel = pos; });
    SetPanel(0, "Offline");
    SetPanel(1, "Not connected");

    TLightSet set;
    set.DCDLight = Lamps_[0];
    set.CTSLight = Lamps_[1];
    set.DSRLight = Lamps_[2];
    set.RXDLight = Lamps_[3];
    set.TXDLight = Lamps_[4];
    Slights_.SetLights(set);
    Slights_.SetComPort(&Comport_);
    Slights_.SetMonitoring(true);   // remembered until the port opens, and across reopens
}

// Returns null when the bar or the name is missing. Most callers use the result directly, so names
// must match kButtons.
QToolButton* TMainform::Button(const QString& name) const {
    QToolBar* bar = findChild<QToolBar*>("ToolBar");
    return bar ? bar->findChild<QToolButton*>(name) : nullptr;
}

// findChildren searches recursively, so actions owned by menus are found too. The first action
// with exactly this name is returned, or null if there is none.
QAction* TMainform::Action(const QString& name) const {
    for (QAction* a : findChildren<QAction*>(name))
        if (a->objectName() == name) return a;
    return nullptr;
}

// Only direct children of the window match. A name with no such menu gives null, and UpdateButtons
// and BuildMenus then fall back to an action of that name.
QMenu* TMainform::Menu(const QString& name) const {
    return findChild<QMenu*>(name + "Menu", Qt::FindDirectChildrenOnly);
}

// The controllers need the connection controller, the tool-bar buttons and the terminal, so they
// are built last.
void TMainform::BuildControllers() {
    Transfers_ = new TTransferControl(*this);
    Transfers_->ReadSettings();
    Scripts_ = new TScriptControl(*this);
    // One entry in use: the session's, also for the transfer options and the start-up script.
    Transfers_->SetCurrentEntry(&Conn_->CurrentEntry());
    // Replaces whatever the Transfer and Scripts buttons had with the controllers' own menus.
    for (auto [name, menu] : {std::pair{"Transfer", Transfers_->Menu()}, std::pair{"Scripts", Scripts_->Menu()}}) {
        Button(name)->setMenu(menu);
        Button(name)->setPopupMode(QToolButton::InstantPopup);
    }
    // While a controller is busy, SetTransferring turns off the buttons and turns on Cancel
    // Transfer.
    connect(Transfers_, &TTransferControl::BusyChanged, this, [this](bool busy) { SetTransferring(busy); });
    // Esc in KeyPreview emits cancelTransfer, and this connection passes it on to the controller.
    connect(this, &TMainform::cancelTransfer, Transfers_, &TTransferControl::CancelTransfer);
    connect(Action("Popup Cancel Transfer"), &QAction::triggered, Transfers_, &TTransferControl::CancelTransfer);
    // B+ transfers the host starts run on the same protocol component.
    Terminal_->SetProtocol(&Transfers_->Protocol());
    // The controller's request is combined with Online_, so B+ detection never turns on while
    // offline.
    Transfers_->SetBPlusDetection = [this](bool on) { Terminal_->SetBPlusDetection(on && Online_); };
    // Tells the controller which direction the host asked for.
    Terminal_->OnBPlusStart = [this] { Transfers_->HostTransferStarting(Terminal_->BPlusHostUpload()); };
}

// Panel 0 shows the connection state, panel 1 messages and panel 2 the connect time. Indices must
// be 0 to 2.
QString TMainform::PanelText(int panel) const { return Panels_[panel]->text(); }

void TMainform::SetPanel(int panel, const QString& text) { Panels_[panel]->setText(text); }

void TMainform::LogLine(const std::string& text) { Log1_.Add(text); }

// A menu button follows ButtonsEnabled_ alone. An action button is enabled only when
// ButtonsEnabled_ is set and its action is enabled too. So Hangup stays off while its action is
// disabled.
void TMainform::UpdateButtons() {
    for (const auto& d : kButtons) {
        QToolButton* b = Button(d.Name);
        const QAction* a = Menu(d.Menu) ? nullptr : Action(d.Menu);
        b->setEnabled(ButtonsEnabled_ && (!a || a->isEnabled()));
    }
}

// The Hangup action is set before UpdateButtons runs, so the Hangup button picks up the new state
// in the same call.
void TMainform::EnableButtons(bool on) {
    ButtonsEnabled_ = on;
    Action("Hangup")->setEnabled(on);
    UpdateButtons();
    Action("ScrollBack")->setEnabled(on);
    Action("Popup Scroll Back")->setEnabled(on);
}

// Everything that would disturb a running transfer is turned off together, and Cancel Transfer is
// offered only while a transfer runs.
void TMainform::SetTransferring(bool on) {
    Transferring_ = on;
    EnableButtons(!on);
    Action("Popup Cancel Transfer")->setEnabled(on);
}

// Going online restarts the connect clock. Automatic Zmodem is armed and B+ detection switched
// only on a real change of state with no transfer busy; going offline turns B+ detection off.
// Transfers_ is null until BuildControllers has run.
void TMainform::SetOnline(bool on) {
    const bool was = Online_;
    Online_ = on;
    if (on) {
        ConnectTime_ = QDateTime::currentDateTime();
        SetPanel(2, "00:00:00");
    }
    // Whatever the connection, the host may start a Zmodem or B+ transfer.
    if (Transfers_ && on != was && !Transfers_->Busy()) {
        if (on) Transfers_->ArmAutoZmodem();
        Transfers_->SetBPlusDetection(on);
    }
}

bool TMainform::CanSendMacro() const { return Online_ && Comport_.Open() && !Transferring_; }

// For example, with a 900-pixel window, 10 pixels of margins and a spacing of 2: (900 - 10 - 16) /
// 9 - 1 = 96. That leaves a pixel per button of slack so the nine fixed widths fit the bar. The
// width is never below 1.
void TMainform::resizeEvent(QResizeEvent* e) {
    QMainWindow::resizeEvent(e);
    // Nine buttons across the window (within the tool bar's own margins).
    QToolBar* bar = findChild<QToolBar*>("ToolBar");
    const QMargins m = bar->contentsMargins() + bar->layout()->contentsMargins();
    const int spacing = bar->layout()->spacing();
    const int w = std::max(1, (width() - m.left() - m.right() - 8 * spacing) / 9 - 1);
    for (const auto& d : kButtons) Button(d.Name)->setFixedWidth(w);
}

// ---- settings ----------------------------------------------------------------------

void TMainform::ReadSettings() {
    // Notes that reading produced, such as repaired values, go to the session log.
    Settings_.Read(REG_, ApplicationDir_);
    for (const std::string& note : Settings_.Notes) LogLine(note);
    ApplyFont();
    SetTerminalColors(Settings_.ForeColor, Settings_.BackColor);
    // The left pane gets the stored width and the right pane the rest. The right pane is kept at
    // least 1 pixel wide.
    Splitter_->setSizes({Settings_.SPanel, std::max(1, width() - Settings_.SPanel)});
    Terminal_->SetHalfDuplex(Settings_.Echo);
    // Pasted line breaks go out as the Enter key sends them.
    SetEnterKeys(Settings_.AddLF, Settings_.AddCR);
    Action("Local Echo")->setChecked(Settings_.Echo);
    Action("Popup Local Echo")->setChecked(Settings_.Echo);
    Action("Show Macros")->setChecked(Settings_.ShowMacs);
    Action("Show hints")->setChecked(Settings_.ShowHint);
    ApplyHints();
    Termemu_.SetEmulatorType(static_cast<TEmulatorType>(Settings_.TermEmu));
    SetDoorway(Settings_.Doorway);
    move(Settings_.Left, Settings_.Top);
    // The terminal can refuse a size and throw.
    try {
        Terminal_->SetPageHeight(static_cast<uint16_t>(Settings_.Rows));
        Terminal_->SetColumns(static_cast<uint16_t>(Settings_.Cols));
    } catch (const std::exception& e) {
        // Rows and columns are in range when read; whatever the terminal still
        // refuses must not stop the window from starting.
        LogLine(std::string("Terminal size ") + std::to_string(Settings_.Rows) + "x" + std::to_string(Settings_.Cols) +
                " refused (" + e.what() + "); 24x80 is used");
        Terminal_->SetPageHeight(24);
        Terminal_->SetColumns(80);
    }
    // The sizes the terminal accepted are written back, so the settings never hold a size it
    // refused.
    Settings_.Rows = Terminal_->PageHeight();
    Settings_.Cols = Terminal_->Columns();
    Terminal_->SetDisplaySize(Settings_.Rows, Settings_.Cols);
    Terminal_->SetHistoryLines(Settings_.HistoryLines);
    // The docked panel shows only when macros are on and docked.
    Macros_->Panel()->setVisible(Settings_.ShowMacs && Settings_.MacDocked);
    SizeToTerminal();
    // A stored size wins over the terminal's.
    if (Settings_.Width && Settings_.Height) resize(*Settings_.Width, *Settings_.Height);
    // At this point the window has no frame yet. Start runs this again once it is shown.
    KeepOnScreen();
    SetKeyboardFlags();
}

// A place and size from a bigger desktop (or a hand-edited file), or a
// terminal whose font makes it larger than the screen, would leave the window
// out of reach: it is cut to the screen's free area and moved onto it, frame
// included once the window is shown.
void TMainform::KeepOnScreen() {
    const QScreen* s = screen() ? screen() : QGuiApplication::primaryScreen();
    if (!s) return;
    const QRect area = s->availableVirtualGeometry();
    const QRect was = frameGeometry();
    // The frame is the difference between the outer and inner sizes. It is zero before the window
    // is shown.
    const QSize frame = was.size() - geometry().size();
    const QSize size = was.size().boundedTo(area.size());
    // The size is cut to the available area, then the corner is clamped so the whole frame fits.
    // With an area of 1920 wide at 0 and a 400-wide window at x 1800, x becomes 1920 - 400 = 1520.
    const QPoint at(std::clamp(was.x(), area.left(), area.right() + 1 - size.width()),
                    std::clamp(was.y(), area.top(), area.bottom() + 1 - size.height()));
    // A window that already fits is left alone, and nothing is logged.
    if (QRect(at, size) == was) return;
    // resize takes the inner size, so the frame is taken off again.
    resize(size - frame);
    move(at);
    LogLine(QString::asprintf("Window %dx%d at %d,%d does not fit the screen; %dx%d at %d,%d is used", was.width(),
                              was.height(), was.x(), was.y(), size.width(), size.height(), at.x(), at.y())
                .toStdString());
}

void TMainform::WriteSettings() {
    // The settings are written only once per run, whatever calls this.
    if (SettingsWritten_) return;
    SettingsWritten_ = true;
    Settings_.Echo = Terminal_->HalfDuplex();
    Settings_.Doorway = Terminal_->Doorway();
    // A zero emulator type is stored as 1.
    Settings_.TermEmu = Termemu_.EmulatorType() ? Termemu_.EmulatorType() : 1;
    Settings_.Left = x();
    Settings_.Top = y();
    Settings_.Width = width();
    Settings_.Height = height();
    Settings_.Rows = Terminal_->PageHeight();
    Settings_.Cols = Terminal_->Columns();
    Settings_.AllKeys = KeyEmu_.ProcessAllKeys();
    Settings_.Extended = KeyEmu_.ProcessExtended();
    // What the user changed during the session, from the controllers that hold it.
    Settings_.Retries = Conn_->Dialer().MaxDialTries();
    Settings_.WaitTime = Conn_->Dialer().RetrySecs();
    Transfers_->WriteSettings(Settings_);
    // Other objects get the settings to add their own state before they are written.
    emit savingSettings(Settings_);
    Settings_.Write(REG_);
}

// The terminal's font into the settings; the height always goes along, as it
// overrides the size when the file is read again.
void TMainform::RememberFont() {
    // In VGA mode the height is stored as 16 pixels per scale step, so scale 2 gives 32. ApplyFont
    // reverses that: 32 / 16 = 2.
    Settings_.Cursor = Terminal_->CursorShape() == csUnderline ? "Underline" : "Block";
    if (const int scale = Terminal_->VgaScale()) {
        // The default face stays the default (the VGA font is ANSI-BBS's).
        if (Settings_.FontName != "PellixFont") Settings_.FontName = kVgaFaceName;
        Settings_.FontHeight = 16 * scale;
        Settings_.FontStyle.clear();
        Settings_.FontBold = Settings_.FontItalic = false;
        return;
    }
    const QFont& f = Terminal_->TerminalFont();
    const QFontInfo info(f);
    Settings_.FontStyle = StyleOf(f).toStdString();
    // The "PellixFont" name is kept while the font is still that default face, so the default
    // keeps following PellixFont().
    if (Settings_.FontName != "PellixFont" || f.family() != PellixFont().family())
        Settings_.FontName = f.family().toStdString();
    // A size the font info cannot report (0 or less) leaves the stored value as it was.
    if (info.pointSize() > 0) Settings_.FontSize = info.pointSize();
    if (info.pixelSize() > 0) Settings_.FontHeight = info.pixelSize();
    Settings_.FontBold = f.bold();
    Settings_.FontItalic = f.italic();
}

void TMainform::ApplyFont() {
    // A palette named in the settings wins. Otherwise ANSI-BBS gets the VGA palette and every
    // other emulation the standard one.
    const bool bbs = Settings_.TermEmu == etANSIBBS;
    const TPalette palette = Settings_.Palette == "VGA" ? plVGA
                             : Settings_.Palette == "Standard" ? plStandard
                             : bbs ? plVGA : plStandard;
    Terminal_->SetPalette(palette);
    Terminal_->SetCursorShape(Settings_.Cursor == "Underline" ? csUnderline : csBlock);
    const bool defaultFace = Settings_.FontName == "PellixFont" || Settings_.FontName.empty();
    if (Settings_.FontName == kVgaFaceName || (defaultFace && bbs)) {
        // The scale comes from the stored height: 32 gives 2, while 20 or 10 give 1. If the
        // terminal refuses the VGA font, the ordinary font path below is used.
        if (Terminal_->SetVgaFont(Settings_.FontHeight >= 16 ? Settings_.FontHeight / 16 : 1)) return;
    }
    QFont f;
    if (Settings_.FontName == "PellixFont" || Settings_.FontName.empty())
        f = PellixFont();
    else
        f = QFont(QString::fromStdString(Settings_.FontName));
    // A non-zero height wins as a pixel size, and a negative height counts by its magnitude.
    // Without a height, the point size is used, defaulting to 11.
    if (Settings_.FontHeight != 0) f.setPixelSize(std::abs(Settings_.FontHeight));
    else f.setPointSize(Settings_.FontSize > 0 ? Settings_.FontSize : 11);
    f.setBold(Settings_.FontBold);
    f.setItalic(Settings_.FontItalic);
    if (!Settings_.FontStyle.empty()) f.setStyleName(QString::fromStdString(Settings_.FontStyle));
    if (!Terminal_->SetTerminalFont(f)) {
        // A proportional face in the file: keep its size on the bundled monospace face.
        QFont fixed = PellixFont();
        if (f.pixelSize() > 0) fixed.setPixelSize(f.pixelSize());
        else fixed.setPointSize(f.pointSize());
        Terminal_->SetTerminalFont(fixed);
    }
}

void TMainform::SetTerminalColors(int fore, int back) {
    // Only the low four bits are kept, so 17 becomes 1. The settings hold what was actually
    // applied.
    Settings_.ForeColor = fore & 15;
    Settings_.BackColor = back & 15;
    Terminal_->SetColors(static_cast<uint8_t>(Settings_.ForeColor), static_cast<uint8_t>(Settings_.BackColor));
}

void TMainform::SetTerminalSize(int rows, int cols) {
    // Zero or negative values fall back to 24 rows by 80 columns. A refusal is reported, and the
    // sizes read back below keep the settings in line with the terminal.
    Settings_.Rows = rows > 0 ? rows : 24;
    Settings_.Cols = cols > 0 ? cols : 80;
    try {
        Terminal_->SetPageHeight(static_cast<uint16_t>(Settings_.Rows));
        Terminal_->SetColumns(static_cast<uint16_t>(Settings_.Cols));
    } catch (const std::exception& e) {
        ShowMessage(e.what());
    }
    Settings_.Rows = Terminal_->PageHeight();
    Settings_.Cols = Terminal_->Columns();
    Terminal_->SetDisplaySize(Settings_.Rows, Settings_.Cols);
    SizeToTerminal();
}

void TMainform::SetEmulation(int termEmu) {
    // Values outside 1 to 4 become 1.
    Settings_.TermEmu = termEmu >= 1 && termEmu <= 4 ? termEmu : 1;
    Termemu_.SetEmulatorType(static_cast<TEmulatorType>(Settings_.TermEmu));
}

void TMainform::SetKeyboardType(const std::string& name) {
    // An empty name means ANSI. The type is stored even while the keyboard emulator is disabled,
    // and EnableKeyboard applies it later.
    Settings_.KeyEmu = name.empty() ? "ANSI" : name;
    if (!KeyEmu_.Enabled()) return;
    try {
        KeyEmu_.SetEmulatorType(Settings_.KeyEmu);
    } catch (const std::exception& e) {
        LogLine(std::string("Keyboard emulation unavailable: ") + e.what());
    }
}

void TMainform::SetEnterKeys(bool addLf, bool addCr) {
    Settings_.AddLF = addLf;
    Settings_.AddCR = addCr;
    // When both flags are set, AddLF wins: CR LF. AddCR alone gives LF CR, and neither gives a
    // lone CR. KeyPreview sends the same bytes for the Enter key.
    Terminal_->SetEnterBytes(addLf ? "\r\n" : addCr ? "\n\r" : "\r");
}

// A failure to start or stop logging or tracing is shown to the user and does not stop the caller.
void TMainform::ApplyPortRecording() {
    try {
        Comport_.SetLogging(Settings_.LogCom ? tlOn : tlOff);
        Comport_.SetTracing(Settings_.TraceCom ? tlOn : tlOff);
    } catch (const std::exception& e) {
        ShowMessage(e.what());
    }
}

void TMainform::SetDoorway(bool on) {
    Settings_.Doorway = on;
    Terminal_->SetDoorway(on);
    SetCaptions();
}

// Doorway captions have no "&", so Alt keys carry no mnemonics. Only captions that differ are
// rewritten.
void TMainform::SetCaptions() {
    const bool doorway = Terminal_->Doorway();
    for (const auto& d : kButtons) {
        QToolButton* b = Button(d.Name);
        const QString want = doorway ? d.Doorway : d.Plain;
        if (b->text() != want) b->setText(want);
    }
}

void TMainform::ApplyHints() {
    // An empty tooltip shows nothing, which is how hints are turned off.
    for (const auto& d : kButtons) Button(d.Name)->setToolTip(Settings_.ShowHint ? d.Hint : "");
}

void TMainform::ToggleHints() {
    Settings_.ShowHint = Action("Show hints")->isChecked();
    ApplyHints();
}

void TMainform::SetKeyboardFlags() {
    KeyEmu_.SetProcessExtended(false);
    KeyEmu_.SetProcessAllKeys(false);
    KeyEmu_.SetProcessExtended(Settings_.Extended);
    KeyEmu_.SetProcessAllKeys(Settings_.AllKeys);
}

// A failure is logged rather than shown. The stored key flags are applied even when the type could
// not be set.
void TMainform::EnableKeyboard() {
    try {
        KeyEmu_.SetEnabled(true);
        KeyEmu_.SetEmulatorType(Settings_.KeyEmu.empty() ? "ANSI" : Settings_.KeyEmu);
    } catch (const std::exception& e) {
        LogLine(std::string("Keyboard emulation unavailable: ") + e.what());
    }
    SetKeyboardFlags();
}

void TMainform::SizeToTerminal() {
    // Not adjustSize(): that caps the window at two thirds of the screen.
    Terminal_->updateGeometry();
    centralWidget()->layout()->invalidate();
    centralWidget()->layout()->activate();
    if (layout()) layout()->activate();
    resize(sizeHint());
    // The window manager resizes in whole cells from here on.
    const TIntegralSize integral = Terminal_->IntegralSize();
    const QSize cells(Terminal_->DisplayColumns() * Terminal_->CellWidth(),
                      Terminal_->DisplayRows() * Terminal_->CellHeight());
    setSizeIncrement((integral & isWidth) ? Terminal_->CellWidth() : 0,
                     (integral & isHeight) ? Terminal_->CellHeight() : 0);
    setBaseSize(sizeHint() - cells);
}

void TMainform::TerminalError(uint16_t code) {
    // The terminal reports only capture write failures; capture has stopped.
    Action("Capture Session")->setChecked(false);
    // The text stays in panel 1 and is also logged.
    const std::string text = "Capture stopped: " + ErrorText(-static_cast<int>(code));
    SetPanel(1, QString::fromStdString(text));
    LogLine(text);
}

// ---- command line and connections -----------------------------------------------------

void TMainform::Start(const std::vector<std::string>& args) {
    // Loaded with the window on screen: a damaged file is reported over it.
    if (!Macros_->Loaded()) {
        KeepOnScreen();   // now with its frame
        Macros_->Load(ApplicationDir_);
        Macros_->ShowAtStart();
    }
    // Nothing connects unless the command line asks for it. The host is echoed to the terminal,
    // then a TCP connection is made with the host also given as the third argument.
    const TCommandLine cl = ParseCommandLine(args);
    if (!cl.Connect) return;
    Terminal_->WriteString(cl.Host + "\r\n");
    ConnectionMode_ = cmWinsockClient;
    Conn_->ConnectTcp(cl.Host, cl.Port, cl.Host);
}

// Marks the mode as a TCP client before the connection controller starts.
void TMainform::WinsockConnect(const std::string& address, const std::string& port) {
    ConnectionMode_ = cmWinsockClient;
    Conn_->ConnectTcp(address, port, address);
}

// The socket events are handled entirely by the connection controller.
void TMainform::WsConnected() { Conn_->WsConnected(); }

void TMainform::WsDisconnected() { Conn_->WsDisconnected(); }

void TMainform::WsError(int code) { Conn_->WsError(code); }

void TMainform::Hangup() { Conn_->Hangup(); }

void TMainform::PhoneBook() { RunPhoneBook(*this); }

void TMainform::QuickConnect() { RunQuickConnect(*this); }

// ---- Setup items ------------------------------------------------------------------------------

void TMainform::ToggleLocalEcho() {
    // Both check items and the settings follow the terminal's new state.
    const bool on = !Terminal_->HalfDuplex();
    Terminal_->SetHalfDuplex(on);
    Settings_.Echo = on;
    Action("Local Echo")->setChecked(on);
    Action("Popup Local Echo")->setChecked(on);
}

// The checks are not set here. The terminal reports the change through OnScrollbackChanged, which
// reaches ScrollbackShown.
void TMainform::ToggleScrollBack() { Terminal_->SetScrollback(!Terminal_->Scrollback()); }

// However the mode changed (menu, Esc, typing), the checks and the status bar say so.
void TMainform::ScrollbackShown(bool on) {
    Action("ScrollBack")->setChecked(on);
    Action("Popup Scroll Back")->setChecked(on);
    ScrollLabel_->setVisible(on);
}

void TMainform::ToggleShowMacros() {
    // The setting flips from the bar's own state, not from the check, so the two cannot drift
    // apart.
    const bool on = !Macros_->Shown();
    Macros_->SetShown(on);
    Action("Show Macros")->setChecked(on);
}

void TMainform::Copy() { Terminal_->CopyToClipboard(); }

void TMainform::Paste() {
    // Paste is ignored unless online with an open port. The terminal's own ConfirmPaste may still
    // stop it.
    if (!Online_ || !Comport_.Open()) return;
    try {
        Terminal_->Paste(QApplication::clipboard()->text());
    } catch (const std::exception& e) {
        ShowMessage(e.what());
    }
}

// Triggering the checkable item flips its check, so each path below sets the check to match the
// terminal's real capture state.
void TMainform::CaptureSession() {
    QAction* item = Action("Capture Session");
    if (Terminal_->Capture() != cmOff) {
        Terminal_->SetCapture(cmOff);
        item->setChecked(false);
        return;
    }
    QString name;
    if (!AskCaptureFile(name)) {
        item->setChecked(false);
        return;
    }
    try {
        Terminal_->SetCaptureFile(name.toStdString());
        Terminal_->SetCapture(cmOn);
        item->setChecked(true);
    } catch (const std::exception& e) {
        item->setChecked(false);
        ShowMessage(e.what());
    }
}

// The settings change only after the terminal has accepted the chosen look. A proportional face is
// rejected with a message.
bool TMainform::AskTerminalFont() {
    TTermLook look = CurrentLook(*Terminal_);
    if (!AskFont(look)) return false;
    if (!ApplyLook(*Terminal_, look)) {
        ShowMessage("Only fixed-pitch fonts can be used in the terminal");
        return false;
    }
    Settings_.FontName = look.Face.toStdString();
    Settings_.Palette = look.Palette == plVGA ? "VGA" : "Standard";
    RememberFont();
    return true;
}

void TMainform::ChooseFont() {
    if (!AskTerminalFont()) return;
    // Rows and columns again, then the window to the new cells.
    SetTerminalSize(Settings_.Rows, Settings_.Cols);
}

void TMainform::TerminalSettings() {
    TTermForm dialog(*this);
    dialog.exec();
}

void TMainform::KeyboardEditor() {
    // The editor gets the window's text prompt for its own questions.
    TKMEditor editor(KeyMapFile(KeyEmu_.MapFileName()), this);
    editor.AskText = AskText;
    editor.exec();
    // The terminal's keyboard sees the edited map.
    if (KeyEmu_.Enabled()) {
        try {
            KeyEmu_.SetMapFileName(KeyEmu_.MapFileName());
            KeyEmu_.SetEmulatorType(Settings_.KeyEmu);
        } catch (const std::exception& e) {
            LogLine(std::string("Keyboard emulation unavailable: ") + e.what());
        }
        SetKeyboardFlags();
    }
}

// ---- printing -------------------------------------------------------------------------------

std::vector<std::string> TMainform::WindowLines() const {
    // Starts at the top row of the view and stops at the buffer's last row when the view reaches
    // past it.
    std::vector<std::string> lines;
    const TBuffer& buf = Terminal_->Buffer();
    const int top = Terminal_->ViewTop();
    const int rows = std::min(Terminal_->VisibleRows(), buf.Rows() - top);
    // The view may be scrolled into the history (rows above 0).
    for (int r = 0; r < rows; ++r) lines.push_back(Trimmed(std::string(buf.RowChars(top + r))));
    return lines;
}

// Covers rows 0 to the bottom of the view. Only leading empty rows are skipped, so "", "", "a",
// "", "b" gives "a", "", "b".
std::vector<std::string> TMainform::BufferLines() const {
    std::vector<std::string> lines;
    const TBuffer& buf = Terminal_->Buffer();
    const int last = std::min(Terminal_->ViewTop() + Terminal_->VisibleRows(), buf.Rows());
    for (int r = 0; r < last; ++r) {
        std::string line = Trimmed(buf.RowText(r));
        // History never written to is not part of the session.
        if (lines.empty() && line.empty()) continue;
        lines.push_back(std::move(line));
    }
    return lines;
}

// Cancelling the printer dialog prints nothing. Each line is converted from CP437 to UTF-8 for the
// printer.
void TMainform::PrintLines(const std::vector<std::string>& lines) {
    if (!AskPrinter(LP1_->Printer())) return;
    if (!LP1_->BeginDoc()) {
        ShowMessage("Cannot print: the printer could not be started");
        return;
    }
    for (const std::string& line : lines) LP1_->WriteLine(QString::fromStdString(Cp437ToUtf8(line)));
    LP1_->EndDoc();
}

void TMainform::PrintWindow() { PrintLines(WindowLines()); }
void TMainform::PrintBuffer() { PrintLines(BufferLines()); }

// ---- Help -------------------------------------------------------------------------------------------

void TMainform::ShowHelp() { THelpWindow::Open(this); }

void TMainform::About() {
    QMessageBox::about(this, "About",
                       QString("<b>%1</b><p>A communications terminal: serial lines, modems and telnet; "
                               "ANSI, VT52, VT100 and ANSI-BBS; Xmodem, Ymodem, Zmodem, Kermit, B+ and ASCII "
                               "transfers; scripts and macros.</p>").arg(kTitle));
}

// ---- keys and closing ----------------------------------------------------------------------

void TMainform::OpenButtonMenu(const char* name) {
    // A disabled button's menu is not opened from the keyboard either.
    QToolButton* b = Button(name);
    if (!b->isEnabled()) return;
    // After this key has been handled: the menu runs its own loop.
    QTimer::singleShot(0, b, &QToolButton::showMenu);
}

// The order of tests matters. Esc cancels a busy transfer before the script recorder sees it.
// Pause sends a break only with the port open. F-keys, Alt letters, Esc during a transfer and the
// Enter variants follow. A true result stops the terminal from processing the key.
bool TMainform::KeyPreview(QKeyEvent* e) {
    const int key = e->key();
    const Qt::KeyboardModifiers mods = e->modifiers();
    if (key == Qt::Key_Escape && Transfers_->Busy()) {
        Transfers_->CancelTransfer();
        return true;
    }
    Scripts_->RecordKey(e);
    if (key == Qt::Key_Pause) {
        try {
            if (Comport_.Open()) Comport_.SendBreak(kBreakTicks, false);
        } catch (const std::exception&) {
        }
        return true;
    }
    if (Settings_.MapF && key >= Qt::Key_F1 && key <= Qt::Key_F10 && !(mods & (Qt::AltModifier | Qt::ControlModifier))) {
        // F1 to F10 press macro buttons 1 to 10; F3 gives Press(3).
        Macros_->Press(key - Qt::Key_F1 + 1);
        return true;
    }
    // The Alt letters act only when the key emulator is not taking every key. Buttons are clicked
    // only when enabled, but the key counts as handled either way.
    if ((mods & Qt::AltModifier) && !(mods & Qt::ControlModifier) && !KeyEmu_.ProcessAllKeys()) {
        auto trigger = [this](const char* button) {
            if (Button(button)->isEnabled()) Button(button)->click();
            return true;
        };
        switch (key) {
            case Qt::Key_C: OpenButtonMenu("Scripts"); return true;
            case Qt::Key_D: return trigger("Quick");
            case Qt::Key_G: return trigger("Hangup");
            case Qt::Key_H: OpenButtonMenu("Help"); return true;
            case Qt::Key_I: OpenButtonMenu("Print"); return true;
            case Qt::Key_P: return trigger("Phone");
            case Qt::Key_R: OpenButtonMenu("Transfer"); return true;
            case Qt::Key_S: OpenButtonMenu("Setup"); return true;
            case Qt::Key_X: return trigger("Exit");
            default: break;
        }
    }
    // This second Esc path covers a transfer still flagged as running. It cancels through the
    // signal, drops unsent output, and reports the cancel in panel 1.
    if (key == Qt::Key_Escape && Transferring_) {
        emit cancelTransfer();
        try {
            if (Comport_.Open()) Comport_.FlushOutBuffer();
        } catch (const std::exception&) {
        }
        SetPanel(1, "Upload Canceled");
        return true;
    }
    // Only plain Enter is handled, on the main keyboard or the keypad. With neither AddLF nor
    // AddCR set, the terminal sends its own Enter bytes.
    if ((key == Qt::Key_Return || key == Qt::Key_Enter) && !(mods & ~Qt::KeypadModifier)) {
        if (Settings_.AddLF) {
            Terminal_->SendBytes("\r\n");
            return true;
        }
        if (Settings_.AddCR) {
            Terminal_->SendBytes("\n\r");
            return true;
        }
    }
    return false;
}

bool TMainform::eventFilter(QObject* watched, QEvent* e) {
    // Accepting ShortcutOverride makes Qt deliver an Alt key to the terminal as a key press
    // instead of using it for a mnemonic or shortcut.
    if (watched == Terminal_ && e->type() == QEvent::ShortcutOverride) {
        const auto* k = static_cast<QKeyEvent*>(e);
        if ((k->modifiers() & Qt::AltModifier) && !(k->modifiers() & Qt::ControlModifier)) {
            e->accept();
            return true;
        }
    }
    return QMainWindow::eventFilter(watched, e);
}

// The button is disabled at once. close() runs closeEvent, which may still refuse.
void TMainform::ExitClicked() {
    Exiting_ = true;
    Button("Exit")->setEnabled(false);
    close();
}

void TMainform::closeEvent(QCloseEvent* e) {
    QToolButton* exit = Button("Exit");
    exit->setEnabled(false);
    // If the user declines, the buttons are re-enabled from the current state and the exit flag is
    // cleared.
    if (Online_ && !Confirm("You are online! Are you sure you want to exit?")) {
        e->ignore();
        UpdateButtons();
        Exiting_ = false;
        return;
    }
    // Shutdown order: scroll-back off, any script stopped, the terminal deactivated and the port
    // closed. Errors in closing are dropped so that saving still happens.
    Terminal_->SetScrollback(false);
    Scripts_->CancelScript();
    try {
        Terminal_->SetActive(false);
        if (Comport_.Open()) Comport_.SetOpen(false);
    } catch (const std::exception&) {
    }
    Online_ = false;
    Macros_->SetClosing();
    Macros_->Floating()->close();
    // Macros are saved only if they were loaded, so lists that were never read do not overwrite
    // the files with empty entries.
    if (Macros_->Loaded() && !Macros_->Save(ApplicationDir_)) LogLine("Cannot write the macro files");
    Log1_.Close();
    // Written last, after the terminal and port states above are final.
    WriteSettings();
    e->accept();
}

// ---- the process ------------------------------------------------------------------------

int RunPellix(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(kTitle);
    // The installed desktop entry and icon (pellix.desktop, hicolor "pellix") name the window.
    QGuiApplication::setDesktopFileName("pellix");
    QApplication::setWindowIcon(QIcon::fromTheme("pellix"));
    MessageLoop loop;
    // Runs the program's message loop from Qt's event loop.
    QtLoopDriver driver(loop);
    // Relative names (session log, capture) land in the application directory.
    const std::string dir = ApplicationDir();
    // If the directory cannot be entered, relative files go to the current directory instead.
    if (chdir(dir.c_str()) != 0) { /* stay where we are */ }
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    TMainform form;
    form.show();
    // Start runs once the event loop is running and the window is on screen, so a damaged macro
    // file is reported over it.
    QTimer::singleShot(0, &form, [&form, args] { form.Start(args); });
    return app.exec();
}

}  // namespace pellix
