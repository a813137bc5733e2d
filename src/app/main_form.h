// TMainform: the main window. Owns the port, the terminal with its emulator and
// keyboard emulator, the settings file and the session log; reads the settings
// at start-up, connects from the command line, and writes the settings back
// when it closes.
#pragma once
#include <QDateTime>
#include <QMainWindow>
#include <QTimer>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/main_settings.h"
#include "comm/winsock_port.h"
#include "lights/sl_controller.h"
#include "platform/profile.h"
#include "platform/session_log.h"
#include "terminal/emulator.h"
#include "terminal/keyboard_emulator.h"

class QAction;
class QLabel;
class QMenu;
class QToolButton;

namespace pellix {

class TConnectionControl;
class TPxBPTerminal;
class TPxStatusLight;

class TMainform : public QMainWindow {
    Q_OBJECT
public:
    explicit TMainform(QWidget* parent = nullptr);
    ~TMainform() override;

    // Window shown: the command-line connect (arguments after the program name).
    void Start(const std::vector<std::string>& args);

    // Hooks for the modal questions, replaceable so the flows can run unattended.
    std::function<bool(const QString& question)> Confirm;
    std::function<void(const QString& text)> ShowMessage;
    // Host name to dotted address; false when cancelled.
    std::function<bool(const std::string& host, std::string& address)> Resolve;
    std::function<bool(QString& fileName)> AskCaptureFile;
    std::function<bool(QFont& font)> AskFont;

    TPxBPTerminal& Terminal() { return *Terminal_; }
    TPxWinsockPort& Comport() { return Comport_; }
    TPxSLController& Slights() { return Slights_; }
    TPxEmulator& Termemu() { return Termemu_; }
    TPxKeyboardEmulator& KeyEmu() { return KeyEmu_; }
    TMainSettings& Settings() { return Settings_; }
    TConnectionControl& Connection() { return *Conn_; }
    bool Online() const { return Online_; }
    int ConnectionMode() const { return ConnectionMode_; }
    QString PanelText(int panel) const;
    QToolButton* Button(const QString& objectName) const;
    QMenu* TerminalMenu() const { return TermMenu_; }
    // The terminal's last status report: page row and column (0 in scroll-back
    // mode), buffer row and column. The script recorder reads the cursor's line by it.
    struct TTermStatus {
        int Row = 0, Col = 0, BufRow = 0, BufCol = 0;
    };
    const TTermStatus& TerminalStatus() const { return TermStatus_; }

    // The connection flows.
    void WinsockConnect(const std::string& address, const std::string& port);
    void Hangup();
    // Applies the doorway setting to the terminal and the tool-bar captions.
    void SetDoorway(bool on);
    // Terminal colours (indexes 0..15).
    void SetTerminalColors(int fore, int back);
    void ToggleLocalEcho();
    void ToggleScrollBack();
    void Copy();
    void Paste();
    void CaptureSession();
    void ChooseFont();

protected:
    void closeEvent(QCloseEvent* e) override;

private:
    friend class TConnectionControl;
    void BuildToolBar();
    void BuildMenus();
    void BuildStatusBar();
    void ReadSettings();
    void WriteSettings();
    void ApplyFont();
    void RememberFont();
    void TerminalError(uint16_t code);
    void SetCaptions();
    void SetPanel(int panel, const QString& text);
    void LogLine(const std::string& text);
    void SetKeyboardFlags();
    void EnableKeyboard();
    bool KeyPreview(QKeyEvent* e);
    void SizeToTerminal();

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

    bool Online_ = false;
    int ConnectionMode_ = 0;
    QDateTime ConnectTime_;
    bool Exiting_ = false;
    bool SettingsWritten_ = false;
    TTermStatus TermStatus_;

    QLabel* Panels_[3] = {};
    TPxStatusLight* Lamps_[5] = {};   // carrier, clear to send, data set ready, receive, transmit
    QTimer Timer1_;
    QMenu* SetupMenu_ = nullptr;
    QMenu* TermMenu_ = nullptr;
    QAction* EchoSetup_ = nullptr;
    QAction* EchoPopup_ = nullptr;
    QAction* ScrollSetup_ = nullptr;
    QAction* ScrollPopup_ = nullptr;
    QAction* CaptureAct_ = nullptr;
    QAction* PasteSetup_ = nullptr;
    QAction* PastePopup_ = nullptr;
    QAction* HintsAct_ = nullptr;
};

// The process: application object, message loop, main window, event loop.
int RunPellix(int argc, char** argv);

}  // namespace pellix
