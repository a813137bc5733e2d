#include "app/main_form.h"
#include "app/status_light.h"

#include <unistd.h>

#include <QApplication>
#include <QClipboard>
#include <QCloseEvent>
#include <QFileDialog>
#include <QFontDatabase>
#include <QFontDialog>
#include <QFontInfo>
#include <QKeyEvent>
#include <QLayout>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QStatusBar>
#include <QToolBar>
#include <QToolButton>

#include "app/command_line.h"
#include "app/connection_control.h"
#include "app/key_translate.h"
#include "app/phonebook_window.h"
#include "app/quick_connect_dialog.h"
#include "app/lookup_dialog.h"
#include "app/qt_loop_driver.h"
#include "app/terminal_widget.h"
#include "comm/exceptions.h"
#include "platform/paths.h"
#include "platform/string_table.h"

namespace pellix {

namespace {

constexpr int kPasteMax = 4095;
constexpr int kBreakTicks = 9;
constexpr char kTitle[] = "PELLIX 6.6";

struct ButtonDef {
    const char* Name;
    const char* Plain;    // caption outside doorway mode
    const char* Doorway;  // caption in doorway mode: no accelerators, Alt belongs to the remote side
    const char* Hint;
};

constexpr ButtonDef kButtons[] = {
    {"Phone", "&Phone", "Phone", "Display the phone book."},
    {"Hangup", "Han&gup", "Hangup", "Hang up the current connection"},
    {"Quick", "&Direct", "Quick", "Quick connect to a comport or tcpip host."},
    {"Setup", "&Setup", "Setup", "Setup various options"},
    {"Transfer", "T&ransfer", "Transfer", "File transfer options"},
    {"Scripts", "S&cript", "Scripts", "Script options"},
    {"Print", "Pr&int", "Print", "Print window contents"},
    {"Help", "&Help", "Help", "Display help"},
    {"Exit", "E&xit", "Exit", "Hang up and exit PELLIX"},
};

std::string ToCp437(const QString& text) {
    std::string out;
    for (char32_t ch : text.toUcs4()) out += CharToCp437(ch);
    return out;
}

}  // namespace

TMainform::TMainform(QWidget* parent) : QMainWindow(parent) {
    setWindowTitle(kTitle);
    ApplicationDir_ = ApplicationDir();

    Confirm = [this](const QString& q) {
        return QMessageBox::question(this, kTitle, q, QMessageBox::Ok | QMessageBox::Cancel) == QMessageBox::Ok;
    };
    ShowMessage = [this](const QString& text) { QMessageBox::information(this, kTitle, text); };
    Resolve = [this](const std::string& host, std::string& address) {
        TLookform look(this);
        return look.Lookup(host, address);
    };
    AskCaptureFile = [this](QString& name) {
        name = QFileDialog::getSaveFileName(this, "Capture Session", QString::fromStdString(ApplicationDir_),
                                            "Capture Files (*.cap);;All Files (*)");
        if (name.isEmpty()) return false;
        if (!name.contains('.')) name += ".cap";
        return true;
    };
    AskFont = [this](QFont& font) {
        bool ok = false;
        font = QFontDialog::getFont(&ok, font, this, "Font", QFontDialog::MonospacedFonts);
        return ok;
    };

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
    Comport_.OnWsConnect = [this](TPxWinsockPort&) { WsConnected(); };
    Comport_.OnWsDisconnect = [this](TPxWinsockPort&) { WsDisconnected(); };
    Comport_.OnWsError = [this](TPxWinsockPort&, int code) { WsError(code); };
    Conn_ = std::make_unique<TConnectionControl>(*this);

    Terminal_ = new TPxBPTerminal(this);
    Terminal_->SetComPort(&Comport_);
    Terminal_->SetEmulator(&Termemu_);
    Terminal_->SetKeyBoardEmu(&KeyEmu_);
    Terminal_->SetPageHeight(24);
    Terminal_->SetRows(500);
    Terminal_->SetDisplaySize(24, 80);
    // A vertical bar (and the wheel) over the history, as on any desktop terminal.
    Terminal_->SetScrollBars(ssVertical);
    Terminal_->OnTerminalError = [this](uint16_t code) { TerminalError(code); };
    Terminal_->OnTerminalStatus = [this](int row, int col, int bufRow, int bufCol) {
        TermStatus_ = {row, col, bufRow, bufCol};
    };
    Terminal_->OnKeyDown = [this](QKeyEvent* e) { return KeyPreview(e); };
    Terminal_->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(Terminal_, &QWidget::customContextMenuRequested, this,
            [this](const QPoint& p) { TermMenu_->popup(Terminal_->mapToGlobal(p)); });
    setCentralWidget(Terminal_);

    Log1_.SetFilename("pellix.log", false);
    Log1_.SetAppendFile(false);

    KeyEmu_.SetProcessAllKeys(false);
    KeyEmu_.SetProcessExtended(true);

    BuildToolBar();
    BuildMenus();
    BuildStatusBar();
    ReadSettings();
    Terminal_->ClearAll();

    for (const char* b : {"Phone", "Quick"}) Button(b)->setEnabled(true);
    connect(Button("Phone"), &QToolButton::clicked, this, [this] { RunPhoneBook(*this); });
    connect(Button("Quick"), &QToolButton::clicked, this, [this] { RunQuickConnect(*this); });

    connect(&Timer1_, &QTimer::timeout, this, [this] {
        if (!Online_ || !ConnectTime_.isValid()) return;
        const qint64 s = ConnectTime_.secsTo(QDateTime::currentDateTime());
        SetPanel(2, QString::asprintf("%02lld:%02lld:%02lld", s / 3600, s / 60 % 60, s % 60));
    });
    Timer1_.start(1000);
    Terminal_->setFocus();
}

TMainform::~TMainform() {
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
    auto* bar = addToolBar("Tools");
    bar->setObjectName("ToolBar");
    bar->setMovable(false);
    for (const auto& d : kButtons) {
        auto* b = new QToolButton(bar);
        b->setObjectName(d.Name);
        b->setToolTip(d.Hint);
        b->setToolButtonStyle(Qt::ToolButtonTextOnly);
        b->setText(d.Plain);
        // The nine buttons share the tool bar's width.
        b->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
        bar->addWidget(b);
    }
    // What arrives with later features stays visible but disabled.
    for (const char* later : {"Phone", "Quick", "Transfer", "Scripts", "Print"}) Button(later)->setEnabled(false);
    connect(Button("Hangup"), &QToolButton::clicked, this, [this] { Hangup(); });
    connect(Button("Exit"), &QToolButton::clicked, this, [this] {
        Exiting_ = true;
        Button("Exit")->setEnabled(false);
        close();
    });
}

void TMainform::BuildMenus() {
    SetupMenu_ = new QMenu(this);
    SetupMenu_->addAction("Terminal")->setEnabled(false);
    SetupMenu_->addAction("Copy", this, [this] { Copy(); });
    PasteSetup_ = SetupMenu_->addAction("Paste", this, [this] { Paste(); });
    EchoSetup_ = SetupMenu_->addAction("Local Echo", this, [this] { ToggleLocalEcho(); });
    EchoSetup_->setCheckable(true);
    CaptureAct_ = SetupMenu_->addAction("Capture Session", this, [this] { CaptureSession(); });
    CaptureAct_->setCheckable(true);
    ScrollSetup_ = SetupMenu_->addAction("ScrollBack", this, [this] { ToggleScrollBack(); });
    ScrollSetup_->setCheckable(true);
    SetupMenu_->addAction("Show Macros")->setEnabled(false);
    SetupMenu_->addAction("Keyboard")->setEnabled(false);
    HintsAct_ = SetupMenu_->addAction("Show hints", this, [this] {
        Settings_.ShowHint = HintsAct_->isChecked();
        for (const auto& d : kButtons) Button(d.Name)->setToolTip(Settings_.ShowHint ? d.Hint : "");
    });
    HintsAct_->setCheckable(true);
    SetupMenu_->addAction("Drop DTR")->setEnabled(false);  // a serial line's, not a socket's
    auto* setup = Button("Setup");
    setup->setMenu(SetupMenu_);
    setup->setPopupMode(QToolButton::InstantPopup);

    auto* help = new QMenu(this);
    help->addAction("Help")->setEnabled(false);
    help->addAction("About", this, [this] {
        QMessageBox::about(this, "About", QString(kTitle) + "\nA communications terminal.");
    });
    Button("Help")->setMenu(help);
    Button("Help")->setPopupMode(QToolButton::InstantPopup);

    TermMenu_ = new QMenu(this);
    TermMenu_->addAction("Copy", this, [this] { Copy(); });
    PastePopup_ = TermMenu_->addAction("Paste", this, [this] { Paste(); });
    TermMenu_->addAction("Clear", this, [this] { Terminal_->ClearScreen(); });
    TermMenu_->addAction("Print Buffer")->setEnabled(false);
    TermMenu_->addAction("Print Window")->setEnabled(false);
    TermMenu_->addAction("Cancel Transfer")->setEnabled(false);
    EchoPopup_ = TermMenu_->addAction("Local Echo", this, [this] { ToggleLocalEcho(); });
    EchoPopup_->setCheckable(true);
    TermMenu_->addAction("Font", this, [this] { ChooseFont(); });
    ScrollPopup_ = TermMenu_->addAction("Scroll Back", this, [this] { ToggleScrollBack(); });
    ScrollPopup_->setCheckable(true);

    // Paste needs text on the clipboard and an open port.
    auto pasteState = [this] {
        const bool can = Comport_.Open() && !QApplication::clipboard()->text().isEmpty();
        PasteSetup_->setEnabled(can);
        PastePopup_->setEnabled(can);
    };
    connect(SetupMenu_, &QMenu::aboutToShow, this, pasteState);
    connect(TermMenu_, &QMenu::aboutToShow, this, pasteState);
}

void TMainform::BuildStatusBar() {
    static constexpr int kWidths[3] = {150, 270, 50};
    for (int i = 0; i < 3; ++i) {
        Panels_[i] = new QLabel(this);
        Panels_[i]->setMinimumWidth(kWidths[i]);
        Panels_[i]->setFrameShape(QFrame::Panel);
        Panels_[i]->setFrameShadow(QFrame::Sunken);
        statusBar()->addWidget(Panels_[i], i == 1 ? 1 : 0);
    }
    SetPanel(0, "Offline");
    SetPanel(1, "Not connected");
    static const char* const kLampNames[5] = {"Carrier", "Clear to send", "Data set ready", "Receive data",
                                              "Transmit data"};
    for (int i = 0; i < 5; ++i) {
        Lamps_[i] = new TPxStatusLight(kLampNames[i], this);
        statusBar()->addPermanentWidget(Lamps_[i]);
    }
    TLightSet lamps;
    lamps.DCDLight = Lamps_[0];
    lamps.CTSLight = Lamps_[1];
    lamps.DSRLight = Lamps_[2];
    lamps.RXDLight = Lamps_[3];
    lamps.TXDLight = Lamps_[4];
    Slights_.SetLights(lamps);
    Slights_.SetComPort(&Comport_);
    Slights_.SetMonitoring(true);   // remembered until the port opens, and across reopens
}

QToolButton* TMainform::Button(const QString& name) const { return findChild<QToolButton*>(name); }

QString TMainform::PanelText(int panel) const { return Panels_[panel]->text(); }

void TMainform::SetPanel(int panel, const QString& text) { Panels_[panel]->setText(text); }

void TMainform::LogLine(const std::string& text) { Log1_.Add(text); }

// ---- settings ----------------------------------------------------------------------

void TMainform::ReadSettings() {
    Settings_.Read(REG_, ApplicationDir_);
    ApplyFont();
    SetTerminalColors(Settings_.ForeColor, Settings_.BackColor);
    Terminal_->SetHalfDuplex(Settings_.Echo);
    EchoSetup_->setChecked(Settings_.Echo);
    EchoPopup_->setChecked(Settings_.Echo);
    HintsAct_->setChecked(Settings_.ShowHint);
    if (!Settings_.ShowHint)
        for (const auto& d : kButtons) Button(d.Name)->setToolTip("");
    Termemu_.SetEmulatorType(static_cast<TEmulatorType>(Settings_.TermEmu));
    SetDoorway(Settings_.Doorway);
    move(Settings_.Left, Settings_.Top);
    Terminal_->SetPageHeight(static_cast<uint16_t>(Settings_.Rows));
    Terminal_->SetColumns(static_cast<uint16_t>(Settings_.Cols));
    Terminal_->SetDisplaySize(Settings_.Rows, Settings_.Cols);
    SizeToTerminal();
    SetKeyboardFlags();
}

void TMainform::WriteSettings() {
    if (SettingsWritten_) return;
    SettingsWritten_ = true;
    RememberFont();
    Settings_.Echo = Terminal_->HalfDuplex();
    Settings_.Doorway = Terminal_->Doorway();
    Settings_.TermEmu = Termemu_.EmulatorType() ? Termemu_.EmulatorType() : 1;
    Settings_.Left = x();
    Settings_.Top = y();
    Settings_.Width = width();
    Settings_.Height = height();
    Settings_.Rows = Terminal_->PageHeight();
    Settings_.Cols = Terminal_->Columns();
    Settings_.AllKeys = KeyEmu_.ProcessAllKeys();
    Settings_.Extended = KeyEmu_.ProcessExtended();
    Settings_.Write(REG_);
}

// The terminal's font into the settings; the height always goes along, as it
// overrides the size when the file is read again.
void TMainform::RememberFont() {
    const QFont& f = Terminal_->TerminalFont();
    const QFontInfo info(f);
    if (Settings_.FontName != "PellixFont" || f.family() != QFontDatabase::systemFont(QFontDatabase::FixedFont).family())
        Settings_.FontName = f.family().toStdString();
    if (info.pointSize() > 0) Settings_.FontSize = info.pointSize();
    if (info.pixelSize() > 0) Settings_.FontHeight = info.pixelSize();
    Settings_.FontBold = f.bold();
    Settings_.FontItalic = f.italic();
}

void TMainform::ApplyFont() {
    QFont f;
    if (Settings_.FontName == "PellixFont" || Settings_.FontName.empty())
        f = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    else
        f = QFont(QString::fromStdString(Settings_.FontName));
    if (Settings_.FontHeight != 0) f.setPixelSize(std::abs(Settings_.FontHeight));
    else f.setPointSize(Settings_.FontSize > 0 ? Settings_.FontSize : 11);
    f.setBold(Settings_.FontBold);
    f.setItalic(Settings_.FontItalic);
    if (!Terminal_->SetTerminalFont(f)) {
        // A proportional face in the file: keep its size on the bundled monospace face.
        QFont fixed = QFontDatabase::systemFont(QFontDatabase::FixedFont);
        if (f.pixelSize() > 0) fixed.setPixelSize(f.pixelSize());
        else fixed.setPointSize(f.pointSize());
        Terminal_->SetTerminalFont(fixed);
    }
}

void TMainform::SetTerminalColors(int fore, int back) {
    Settings_.ForeColor = fore & 15;
    Settings_.BackColor = back & 15;
    Terminal_->SetColors(static_cast<uint8_t>(Settings_.ForeColor), static_cast<uint8_t>(Settings_.BackColor));
}

void TMainform::SetDoorway(bool on) {
    Settings_.Doorway = on;
    Terminal_->SetDoorway(on);
    SetCaptions();
}

void TMainform::SetCaptions() {
    const bool doorway = Terminal_->Doorway();
    for (const auto& d : kButtons) {
        QToolButton* b = Button(d.Name);
        const QString want = doorway ? d.Doorway : d.Plain;
        if (b->text() != want) b->setText(want);
    }
}

void TMainform::SetKeyboardFlags() {
    KeyEmu_.SetProcessExtended(false);
    KeyEmu_.SetProcessAllKeys(false);
    KeyEmu_.SetProcessExtended(Settings_.Extended);
    KeyEmu_.SetProcessAllKeys(Settings_.AllKeys);
}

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
    CaptureAct_->setChecked(false);
    const std::string text = "Capture stopped: " + ErrorText(-static_cast<int>(code));
    SetPanel(1, QString::fromStdString(text));
    LogLine(text);
}

// ---- command line and connections -----------------------------------------------------

void TMainform::Start(const std::vector<std::string>& args) {
    const TCommandLine cl = ParseCommandLine(args);
    if (!cl.Connect) return;
    Terminal_->WriteString(cl.Host + "\r\n");
    ConnectionMode_ = cmWinsockClient;
    Conn_->ConnectTcp(cl.Host, cl.Port, cl.Host);
}

void TMainform::WinsockConnect(const std::string& address, const std::string& port) {
    ConnectionMode_ = cmWinsockClient;
    Conn_->ConnectTcp(address, port, address);
}

void TMainform::WsConnected() { Conn_->WsConnected(); }

void TMainform::WsDisconnected() { Conn_->WsDisconnected(); }

void TMainform::WsError(int code) { Conn_->WsError(code); }

void TMainform::Hangup() { Conn_->Hangup(); }

// ---- Setup items ------------------------------------------------------------------------------

void TMainform::ToggleLocalEcho() {
    const bool on = !Terminal_->HalfDuplex();
    Terminal_->SetHalfDuplex(on);
    EchoSetup_->setChecked(on);
    EchoPopup_->setChecked(on);
}

void TMainform::ToggleScrollBack() {
    const bool on = !Terminal_->Scrollback();
    Terminal_->SetScrollback(on);
    ScrollSetup_->setChecked(on);
    ScrollPopup_->setChecked(on);
}

void TMainform::Copy() { Terminal_->CopyToClipboard(); }

void TMainform::Paste() {
    if (!Online_ || !Comport_.Open()) return;
    std::string bytes = ToCp437(QApplication::clipboard()->text());
    if (bytes.size() > kPasteMax) bytes.resize(kPasteMax);
    if (bytes.empty()) return;
    try {
        Comport_.PutBlock(bytes.data(), static_cast<int>(bytes.size()));
    } catch (const std::exception& e) {
        ShowMessage(e.what());
    }
}

void TMainform::CaptureSession() {
    if (Terminal_->Capture() != cmOff) {
        Terminal_->SetCapture(cmOff);
        CaptureAct_->setChecked(false);
        return;
    }
    QString name;
    if (!AskCaptureFile(name)) {
        CaptureAct_->setChecked(false);
        return;
    }
    try {
        Terminal_->SetCaptureFile(name.toStdString());
        Terminal_->SetCapture(cmOn);
        CaptureAct_->setChecked(true);
    } catch (const std::exception& e) {
        CaptureAct_->setChecked(false);
        ShowMessage(e.what());
    }
}

void TMainform::ChooseFont() {
    QFont f = Terminal_->TerminalFont();
    if (!AskFont(f)) return;
    if (!Terminal_->SetTerminalFont(f)) {
        ShowMessage("Only fixed-pitch fonts can be used in the terminal");
        return;
    }
    RememberFont();
    // Rows and columns again, then the window to the new cells.
    Terminal_->SetPageHeight(static_cast<uint16_t>(Settings_.Rows));
    Terminal_->SetColumns(static_cast<uint16_t>(Settings_.Cols));
    Terminal_->SetDisplaySize(Settings_.Rows, Settings_.Cols);
    SizeToTerminal();
}

// ---- keys and closing ----------------------------------------------------------------------

bool TMainform::KeyPreview(QKeyEvent* e) {
    const int key = e->key();
    const Qt::KeyboardModifiers mods = e->modifiers();
    if (key == Qt::Key_Pause) {
        try {
            if (Comport_.Open()) Comport_.SendBreak(kBreakTicks, false);
        } catch (const std::exception&) {
        }
        return true;
    }
    if ((mods & Qt::AltModifier) && !(mods & Qt::ControlModifier) && !KeyEmu_.ProcessAllKeys()) {
        switch (key) {
            case Qt::Key_G: Hangup(); return true;
            case Qt::Key_P: Button("Phone")->click(); return true;
            case Qt::Key_D: Button("Quick")->click(); return true;
            case Qt::Key_X: Button("Exit")->click(); return true;
            case Qt::Key_S: Button("Setup")->showMenu(); return true;
            case Qt::Key_H: Button("Help")->showMenu(); return true;
            default: break;
        }
    }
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

void TMainform::closeEvent(QCloseEvent* e) {
    QToolButton* exit = Button("Exit");
    exit->setEnabled(false);
    if (Online_ && !Confirm("You are online! Are you sure you want to exit?")) {
        e->ignore();
        exit->setEnabled(true);
        Exiting_ = false;
        return;
    }
    Terminal_->SetScrollback(false);
    try {
        Terminal_->SetActive(false);
        if (Comport_.Open()) Comport_.SetOpen(false);
    } catch (const std::exception&) {
    }
    Online_ = false;
    Log1_.Close();
    WriteSettings();
    e->accept();
}

// ---- the process ------------------------------------------------------------------------

int RunPellix(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(kTitle);
    MessageLoop loop;
    QtLoopDriver driver(loop);
    // Relative names (session log, capture) land in the application directory.
    const std::string dir = ApplicationDir();
    if (chdir(dir.c_str()) != 0) { /* stay where we are */ }
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    TMainform form;
    form.show();
    QTimer::singleShot(0, &form, [&form, args] { form.Start(args); });
    return app.exec();
}

}  // namespace pellix
