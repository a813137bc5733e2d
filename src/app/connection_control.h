// Session control of the main window: connects from a phone-book entry, from
// quick connect or from the command line, watches the carrier and the socket,
// and hangs up, per connection mode:
//
//   mode              connect                         lost / hang-up
//   1 dial / direct   open port, init, dialer dialog  DCD drop | "+++ATH0" or close
//   2 auto-answer     open port, init, ATS0=2         DCD drop: answer again
//   1/2 TAPI line     telephony device dial/answer    call dropped | cancel call
//   3 TCP client      look-up, connect attempt        socket close | close port
//   4 TCP server      listen, "Waiting for connect"   socket close | close port
//   5 quick connect   serial port or TCP host         as 1 direct / 3
//
// Every way of losing the line ends in LineLost: one "Disconnected" line,
// the offline state, nothing more sent. The window's state (Online,
// ConnectionMode, panels, log) stays the window's; this class drives it.
#pragma once
#include <QObject>
#include <QTimer>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/dialer_dialog.h"
#include "modem/modem.h"
#include "phonebook/entry_line.h"
#include "phonebook/phone_book.h"
#include "tapi/line_service.h"
#include "tapi/tapi_device.h"

namespace pellix {

class TMainform;
class TapiStatusWindow;

// What the quick-connect dialog hands over.
struct TQuickChoice {
    bool Tcp = false;
    std::string Host, Port;   // TCP/IP
    int ComNumber = 0;        // serial
    TLineSettings Line;
    std::string Init;         // sent once the line is open
};

class TConnectionControl : public QObject {
    Q_OBJECT
public:
    static constexpr int kInitWaitMs = 5000;
    static constexpr int kAnswerRings = 2;
    static constexpr int kInitTriggerTicks = 18;
    static constexpr int kReconnectSeconds = 120;
    static constexpr int kCarrierPollMs = 1000;

    explicit TConnectionControl(TMainform& form);
    ~TConnectionControl() override;

    // --- hooks (tests replace them) ---
    // Runs the dial cycle (the "Dial Progress" dialog); true when connected.
    std::function<bool()> RunDialer;
    // Starts the entry's start-up script.
    std::function<void(const std::string& script)> RunScript;
    // The telephony line service; the modem lines of the settings file unless set before first use.
    void SetLineService(std::unique_ptr<LineService> service);
    // The phone book's file (tests); ApplicationDir + "Phone.Dat" by default.
    void SetPhoneBookFile(const std::string& file) { PhoneBookFile_ = file; }

    TPhoneEntry& CurrentEntry() { return CurrentEntry_; }
    TPhoneBook& PDB();
    TPxModem& Modem() { return Modem_; }
    TPxDialerDialog& Dialer() { return Dialer_; }
    TPxTapiDevice& Tapi();
    bool UseTapi() const { return UseTapi_; }
    // Line devices, then "Direct to COM" n for each mapped serial port.
    std::vector<std::string> DeviceList();
    // A serial-reconnect wait is running; the seconds left.
    bool Reconnecting() const { return ReconnectLeft_ > 0; }
    int ReconnectSecondsLeft() const { return ReconnectLeft_; }

    // --- the flows ---
    // The phone book's connect: the mode from the entry.
    void ConnectEntry(const TPhoneEntry& entry);
    void QuickConnect(const TQuickChoice& choice);
    // TCP client to `host` (looked up when it is a name); `label` names it in the title.
    void ConnectTcp(const std::string& host, const std::string& port, const std::string& label);
    void Hangup();

    // --- port events (the window routes them here) ---
    void WsConnected();
    void WsDisconnected();
    void WsError(int code);

signals:
    void ButtonsEnabled(bool on);

private:
    void Refuse();
    void ConnectSerial(int mode);
    void ConnectTapi(int mode);
    void ConnectServer();
    void WinsockAttempt(const std::string& address, const std::string& port);
    bool OpenSerial(int comNumber, const TLineSettings& line);
    bool InitModem();
    void ShowAutoAnswer();
    void PostOpenSetup();
    void RemoveTriggers();
    void CarrierChanged();
    void ModemConnected();
    void StartScriptLater();
    void CommandProcessed(TModemStatus what, int32_t data);
    void TimerFired(TriggerHandle h);
    void TapiConnected();
    void TapiFailed();
    void TapiPortClosed();
    void LineLost();
    void CloseSession();
    void ClosePort();
    void StoreLast();
    void SetTitle(const std::string& name);
    void SetButtons(bool on);
    bool DirectLine() const;
    void StartReconnect();
    void ReconnectTick();

    TMainform& F_;
    TPxModem Modem_;
    TPxDialerDialog Dialer_;
    std::unique_ptr<LineService> PendingService_;
    TPxTapiLog TapiLog_;   // "PXTAPI.HIS" in the data directory
    std::unique_ptr<TPxTapiDevice> Tapi_;
    TapiStatusWindow* TapiStatus_ = nullptr;
    std::unique_ptr<TPhoneBook> PDB_;
    std::string PhoneBookFile_;

    TPhoneEntry CurrentEntry_;
    std::string SelectedKey_;
    bool UseTapi_ = false;
    bool HangupPending_ = false;
    bool CommandDone_ = false;
    bool Connecting_ = false;      // a TCP attempt awaits its result
    bool LostHandled_ = true;      // the current line's loss was reported
    bool Announced_ = false;       // the modem connection was taken up
    TriggerHandle CarrierTrigger_ = 0;
    bool CarrierUp_ = false;       // the carrier as last seen
    QTimer CarrierPoll_;
    TriggerHandle InitTrigger_ = 0;
    std::string InitString_;
    std::string Target_;           // HOST:PORT of a TCP attempt, for its error text
    std::string TitleName_;
    int ComNumber_ = 0;
    std::string DevicePath_;
    TLineSettings Line_;

    // Serial reconnect: the device to wait for, and the countdown.
    std::string WaitPath_;
    int ReconnectLeft_ = 0;
    QTimer ReconnectTimer_;
};

// "Cannot connect to HOST:PORT: REASON" for a socket error code.
std::string ConnectErrorText(const std::string& target, int code);
// The reason an open of serial device `path` failed.
std::string SerialOpenErrorText(const std::string& path, int code);
// The /dev/serial/by-id name of a device path, or the path itself.
std::string StableDeviceName(const std::string& path, const std::string& byIdDir = "/dev/serial/by-id");

}  // namespace pellix
