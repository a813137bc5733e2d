// TMainform: the main window. Owns the port, the terminal with its emulator and
// keyboard emulator, the settings file, the session log, the macro bar and the
// line printer; reads the settings at start-up, routes the port's events,
// offers the tool bar with its menus, and writes the settings back when it
// closes.
//
// Every menu item is a QAction named after it (see kMenuItems in main_form.cpp)
// and found with Action(name). Items whose feature lives in another part of
// the window (phone book, quick connect, transfers, scripts) start disabled:
// connect to their triggered() signal and enable them. The port's trigger
// events arrive as the signals below.
#pragma once
#include <QDateTime>
#include <QMainWindow>
#include <QTimer>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/main_settings.h"
#include "app/terminal_font_dialog.h"
#include "comm/winsock_port.h"
#include "lights/sl_controller.h"
#include "platform/profile.h"
#include "platform/session_log.h"
#include "terminal/emulator.h"
#include "terminal/keyboard_emulator.h"

class QAction;
class QLabel;
class QMenu;
class QPrinter;
class QSplitter;
class QToolButton;

namespace pellix {

class TConnectionControl;
class TPxBPTerminal;
class TPxStatusLight;
class TMacroBar;
class TLinePrinter;
class TScriptControl;
class TTransferControl;

class TMainform : public QMainWindow {
    Q_OBJECT
public:
    explicit TMainform(QWidget* parent = nullptr);
    ~TMainform() override;

    // Window shown: the macro bar, then the command-line connect (arguments
    // after the program name).
    void Start(const std::vector<std::string>& args);

    // Hooks for the modal questions, replaceable so the flows can run unattended.
    std::function<bool(const QString& question)> Confirm;
    std::function<void(const QString& text)> ShowMessage;
    // Host name to dotted address; false when cancelled.
    std::function<bool(const std::string& host, std::string& address)> Resolve;
    std::function<bool(QString& fileName)> AskCaptureFile;
    // The font dialog: true with the chosen look.
    std::function<bool(TTermLook& look)> AskFont;
    // Input box: title, prompt, text in and out; false when cancelled.
    std::function<bool(const QString& title, const QString& prompt, QString& text)> AskText;
    // Print dialog; false when cancelled.
    std::function<bool(QPrinter& printer)> AskPrinter;

    TPxBPTerminal& Terminal() { return *Terminal_; }
    TPxWinsockPort& Comport() { return Comport_; }
    TPxSLController& Slights() { return Slights_; }
    TPxEmulator& Termemu() { return Termemu_; }
    TPxKeyboardEmulator& KeyEmu() { return KeyEmu_; }
    TMainSettings& Settings() { return Settings_; }
    TConnectionControl& Connection() { return *Conn_; }
    TProfile& REG() { return REG_; }
    TLog& Log1() { return Log1_; }
    TMacroBar& Macros() { return *Macros_; }
    TLinePrinter& LP1() { return *LP1_; }
    const std::string& AppDir() const { return ApplicationDir_; }
    TProfile& Profile() { return REG_; }
    TTransferControl& Transfers() { return *Transfers_; }
    TScriptControl& Scripts() { return *Scripts_; }
    bool Online() const { return Online_; }
    // Set by the connect paths and cleared by hang-up; online time restarts.
    void SetOnline(bool on);
    int ConnectionMode() const { return ConnectionMode_; }
    void SetConnectionMode(int mode) { ConnectionMode_ = mode; }
    TriggerHandle CarrierTrigger = 0;

    QString PanelText(int panel) const;
    void SetPanel(int panel, const QString& text);
    void LogLine(const std::string& text);
    QToolButton* Button(const QString& objectName) const;
    // A menu item by its name ("Terminal", "Recieve", "Print Window", ...);
    // pop-up items that share a text with a Setup item are "Popup " + text.
    QAction* Action(const QString& name) const;
    // "Setup", "Transfer", "Scripts", "Print", "Help" and "Popup" (the terminal's).
    QMenu* Menu(const QString& name) const;
    QMenu* TerminalMenu() const { return Menu("Popup"); }
    QSplitter* StatusSplitter() const { return Splitter_; }

    // The tool-bar buttons and the "Hangup" and "ScrollBack" items, disabled
    // together while a transfer or a dial runs.
    void EnableButtons(bool on);
    // A transfer starts or ends: buttons, "Cancel Transfer", macros.
    void SetTransferring(bool on);
    bool Transferring() const { return Transferring_; }

    // The terminal's last status report: page row and column (0 in scroll-back
    // mode), buffer row and column. The script recorder reads the cursor's line by it.
    struct TTermStatus {
        int Row = 0, Col = 0, BufRow = 0, BufCol = 0;
    };
    const TTermStatus& TerminalStatus() const { return TermStatus_; }

    QTimer& Timer1() { return Timer1_; }
    QTimer& HideTimer() { return HideTimer_; }   // one-shot: hides the transfer window
    QTimer& ScrTimer() { return ScrTimer_; }     // one-shot: runs the entry's script

    // The connection flows.
    void WinsockConnect(const std::string& address, const std::string& port);
    void Hangup();
    // The "Sessions" window, then its entry's connection; quick connect.
    void PhoneBook();
    void QuickConnect();
    // Applies the doorway setting to the terminal and the tool-bar captions.
    void SetDoorway(bool on);
    // Terminal colours (indexes 0..15).
    void SetTerminalColors(int fore, int back);
    // Page height, columns and display size; then the window to the terminal.
    void SetTerminalSize(int rows, int cols);
    void SetEmulation(int termEmu);
    void SetKeyboardType(const std::string& name);
    // Keyboard-emulator flags from the settings: cleared, then set.
    void SetKeyboardFlags();
    // The port's logging and tracing from the two wishes.
    void ApplyPortRecording();
    // What Enter sends: CR LF, LF CR or CR (also for pasted line breaks).
    void SetEnterKeys(bool addLf, bool addCr);
    void ToggleLocalEcho();
    void ToggleScrollBack();
    void ToggleShowMacros();
    void Copy();
    void Paste();
    void CaptureSession();
    void ChooseFont();
    // Font dialog with the terminal font; false when cancelled or refused.
    bool AskTerminalFont();
    void TerminalSettings();
    void KeyboardEditor();
    void PrintWindow();
    void PrintBuffer();
    void ShowHelp();
    void About();
    void ToggleHints();
    void ExitClicked();
    void SizeToTerminal();
    // Lines that "Print Window" and "Print Buffer" print.
    std::vector<std::string> WindowLines() const;
    std::vector<std::string> BufferLines() const;

signals:
    // The port's trigger events (the carrier trigger has its own; the transfer control chains in front).
    void triggerData(pellix::TriggerHandle t);
    void triggerStatus(pellix::TriggerHandle t);
    void triggerTimer(pellix::TriggerHandle t);
    void outbuffFree();
    void carrierChanged();
    void wsAccept(pellix::TInAddr address, bool& accept);
    // Esc while a transfer runs.
    void cancelTransfer();
    // Just before the settings are written: last chance to update them.
    void savingSettings(pellix::TMainSettings& settings);

protected:
    void closeEvent(QCloseEvent* e) override;
    bool eventFilter(QObject* watched, QEvent* e) override;
    void resizeEvent(QResizeEvent* e) override;

private:
    friend class TConnectionControl;
    void BuildToolBar();
    void BuildMenus();
    void BuildStatusBar();
    void BuildControllers();
    void ReadSettings();
    void KeepOnScreen();
    void WriteSettings();
    void ApplyFont();
    void RememberFont();
    void TerminalError(uint16_t code);
    void SetCaptions();
    void EnableKeyboard();
    bool KeyPreview(QKeyEvent* e);
    void OpenButtonMenu(const char* name);
    void UpdateButtons();
    void ApplyHints();
    void PrintLines(const std::vector<std::string>& lines);
    bool CanSendMacro() const;
    void ScrollbackShown(bool on);

    // Port events.
    void WsConnected();
    void WsDisconnected();
    void WsError(int code);

    TPxWinsockPort Comport_;
    TPxSLController Slights_;   // after the port: let go of it first
    TPxEmulator Termemu_;
    TPxKeyboardEmulator KeyEmu_;
    TPxBPTerminal* Terminal_ = nullptr;
    TProfile REG_{kSettingsFile, kSettingsSection};
    TLog Log1_;
    TMainSettings Settings_;
    std::unique_ptr<TConnectionControl> Conn_;
    std::string ApplicationDir_;
    TMacroBar* Macros_ = nullptr;
    std::unique_ptr<TLinePrinter> LP1_;

    bool Online_ = false;
    bool Transferring_ = false;
    bool ButtonsEnabled_ = true;
    int ConnectionMode_ = 0;
    QDateTime ConnectTime_;
    bool Exiting_ = false;
    bool SettingsWritten_ = false;
    TTermStatus TermStatus_;
    TTransferControl* Transfers_ = nullptr;
    TScriptControl* Scripts_ = nullptr;

    QLabel* Panels_[3] = {};
    QLabel* ScrollLabel_ = nullptr;   // shown while in scroll-back mode
    TPxStatusLight* Lamps_[5] = {};   // carrier, clear to send, data set ready, receive, transmit
    QSplitter* Splitter_ = nullptr;
    QTimer Timer1_;
    QTimer HideTimer_;
    QTimer ScrTimer_;
};

// The process: application object, message loop, main window, event loop.
int RunPellix(int argc, char** argv);

}  // namespace pellix
