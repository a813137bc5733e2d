// Connecting, carrier watch and hang-up for every connection mode.
#include "app/connection_control.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QLocale>
#include <QToolButton>
#include <climits>
#include <cstdlib>

#include "app/command_line.h"
#include "app/comport_params_dialog.h"
#include "app/main_form.h"
#include "app/script_control.h"
#include "app/transfer_control.h"
#include "app/tapi_status_window.h"
#include "app/terminal_widget.h"
#include "comm/error_codes.h"
#include "comm/exceptions.h"
#include "comm/serial_layer.h"
#include "modem/virtual_modem_layer.h"
#include "platform/string_table.h"
#include "tapi/modem_line_service.h"

namespace pellix {

namespace {

constexpr uint16_t kCarrierMask = 128;   // DCD in the modem status byte

// The connect time goes into the entry's Last field as text, in the system locale's short
// date-time form.
std::string NowText() {
    return QLocale::system().toString(QDateTime::currentDateTime(), QLocale::ShortFormat).toStdString();
}

// A path that begins with kVirtualModemName is the virtual modem; it has no device node and so
// always counts as present.
bool IsVirtualModem(const std::string& path) { return path.rfind(kVirtualModemName, 0) == 0; }

// F_OK checks only that the node exists, so a device that exists but cannot be opened still
// passes.
bool DeviceExists(const std::string& path) {
    return IsVirtualModem(path) || ::access(path.c_str(), F_OK) == 0;
}

// An EPxException keeps its code and an EInOutError code is negated, making it negative; any other
// exception gives 0, which callers take as "no code" and answer with what() instead.
int ErrorCodeOf(const std::exception& e) {
    if (auto* p = dynamic_cast<const EPxException*>(&e)) return p->ErrorCode();
    if (auto* p = dynamic_cast<const EInOutError*>(&e)) return -p->ErrorCode;
    return 0;
}

}  // namespace

// Several codes get a fixed reason; others ask SocketErrorText, and a code with no text there is
// shown as a number, e.g. "Cannot connect to h:23: error 42".
std::string ConnectErrorText(const std::string& target, int code) {
    std::string reason;
    switch (code) {
    case 11001: case 11002: case 11004: case 9007: reason = "the name does not resolve"; break;
    case 10061: reason = "connection refused"; break;
    case 10060: reason = "timed out"; break;
    case 10065: reason = "host unreachable"; break;
    case 10051: reason = "network unreachable"; break;
    default:
        reason = SocketErrorText(code);
        if (reason.empty()) reason = "error " + std::to_string(code);
    }
    return "Cannot connect to " + target + ": " + reason;
}

// A missing device and access that is busy or forbidden get plain reasons; other codes go through
// ErrorText.
std::string SerialOpenErrorText(const std::string& path, int code) {
    std::string reason;
    if (code == ecFileNotFound || code == ecPathNotFound || code == ecBadId) reason = "the device does not exist";
    else if (code == ecAccessDenied || code == ecAlreadyOpen) reason = "the device is in use by another program, or not permitted";
    else if (code == ecNotSerialDevice) reason = "not a serial device";
    else reason = ErrorText(code);
    return "Cannot open serial port " + path + ": " + reason;
}

// A path already under byIdDir is returned as it is. Otherwise each non-dot entry there is
// resolved and compared with the device's resolved path, and the first link that leads to the same
// node is returned. If the device cannot be resolved, the directory cannot be opened, or no link
// matches, the original path comes back.
std::string StableDeviceName(const std::string& path, const std::string& byIdDir) {
    if (path.rfind(byIdDir + "/", 0) == 0) return path;
    char real[PATH_MAX];
    if (!::realpath(path.c_str(), real)) return path;
    DIR* d = ::opendir(byIdDir.c_str());
    if (!d) return path;
    std::string found = path;
    while (dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.') continue;
        const std::string link = byIdDir + "/" + e->d_name;
        char target[PATH_MAX];
        if (::realpath(link.c_str(), target) && std::string(target) == real) {
            found = link;
            break;
        }
    }
    ::closedir(d);
    return found;
}

// The form owns the port, terminal and timers. This constructor wires their callbacks, together
// with the modem's and the dialer's, to this controller.
TConnectionControl::TConnectionControl(TMainform& form) : F_(form) {
    Modem_.SetComPort(&F_.Comport_);
    Dialer_.SetModem(&Modem_);
    // Stored values are clamped: a stored 0 retries gives 1 and 99 gives 50. Keys that are missing
    // keep the dialer's own defaults.
    if (F_.REG_.ValueExists("Retries")) Dialer_.SetMaxDialTries(std::clamp(F_.REG_.ReadInteger("Retries"), 1, 50));
    if (F_.REG_.ValueExists("WaitTime")) Dialer_.SetRetrySecs(std::clamp(F_.REG_.ReadInteger("WaitTime"), 1, 60));
    // RunDialer and RunScript are replaceable function members; the default RunScript ignores the
    // script name and starts the form's startup script.
    RunDialer = [this] { return Dialer_.Execute(&F_); };
    RunScript = [this](const std::string&) { F_.Scripts_->StartupScript(); };

    Modem_.OnModemConnect = [this](TPxCustomModem&) { F_.SetOnline(true); };
    // The modem can report a connect more than once; ModemConnected checks Announced_ and acts
    // only once per connection.
    Modem_.OnModemIsConnected = [this](TPxCustomModem&) { ModemConnected(); };
    Modem_.OnGotLineSpeed = [this](TPxCustomModem&, uint32_t n) {
        F_.LogLine("Got line speed at " + std::to_string(n));
        F_.SetPanel(1, QString("Connected at %1 Bps").arg(n));
    };
    Modem_.OnGotDataCompression = [this](TPxCustomModem&) { F_.LogLine("Got data compression"); };
    Modem_.OnGotErrCorrection = [this](TPxCustomModem&) { F_.LogLine("Got error correction"); };
    Modem_.OnCommandProcessed = [this](TPxCustomModem&, TModemStatus what, int32_t data) {
        CommandProcessed(what, data);
    };

    auto& port = F_.Comport_;
    // Only the carrier trigger's status events matter here; other triggers on the port are
    // ignored.
    port.OnTriggerStatus = [this](TPxCustomComPort&, TriggerHandle h) {
        if (h == CarrierTrigger_) CarrierChanged();
    };
    port.OnTriggerTimer = [this](TPxCustomComPort&, TriggerHandle h) { TimerFired(h); };

    // The trigger can miss an edge that comes with data in the same instant;
    // a look once a second makes sure a dead line is noticed.
    CarrierPoll_.setInterval(kCarrierPollMs);
    // Errors from the port are swallowed; CarrierChanged runs only when DCD differs from the last
    // known value, so repeated equal readings do nothing.
    connect(&CarrierPoll_, &QTimer::timeout, this, [this] {
        try {
            if (F_.Comport_.Open() && F_.Comport_.DCD() != CarrierUp_) CarrierChanged();
        } catch (const std::exception&) {
        }
    });
    connect(&F_.ScrTimer_, &QTimer::timeout, this, [this] {
        // The script timer starts the entry's script only while online and only when the entry
        // names a script; StartScriptLater starts this timer.
        if (F_.Online_ && RunScript && !CurrentEntry_.Script.empty()) RunScript(CurrentEntry_.Script);
    });
    // The reconnect countdown ticks once a second, and ReconnectLeft_ counts those ticks.
    ReconnectTimer_.setInterval(1000);
    connect(&ReconnectTimer_, &QTimer::timeout, this, [this] { ReconnectTick(); });
}

// Every step's errors are caught or avoided here, because an exception leaving a destructor would
// end the program.
TConnectionControl::~TConnectionControl() {
    ReconnectTimer_.stop();
    try {
        if (Modem_.Started()) Modem_.StopModem();
    } catch (const std::exception&) {
    }
    if (Tapi_ && !Tapi_->Idle()) Tapi_->CancelCall();
}

// The service is held only until Tapi() first runs; once the device exists, a service set later is
// kept but not used.
void TConnectionControl::SetLineService(std::unique_ptr<LineService> service) { PendingService_ = std::move(service); }

// Creates the TAPI device on first use, from the injected service or, if none was set, from the
// modem lines in the settings file. Attempts and wait are copied from the dialer at that moment,
// so later dialer changes do not reach the device.
TPxTapiDevice& TConnectionControl::Tapi() {
    if (!Tapi_) {
        if (!PendingService_)
            PendingService_ = std::make_unique<ModemLineService>(ModemLinesFromProfile(kSettingsFile));
        Tapi_ = std::make_unique<TPxTapiDevice>(std::move(PendingService_));
        Tapi_->SetComPort(&F_.Comport_);
        Tapi_->SetMaxAttempts(static_cast<uint16_t>(Dialer_.MaxDialTries()));
        Tapi_->SetRetryWait(static_cast<uint16_t>(Dialer_.RetrySecs()));
        Tapi_->SetTapiLog(&TapiLog_);
        // The form is the parent and deletes the window; this object only keeps the pointer.
        TapiStatus_ = new TapiStatusWindow(&F_);   // the window's child, as the lamps
        Tapi_->SetStatusDisplay(TapiStatus_);
        Tapi_->OnTapiPortOpen = [this](TPxCustomTapiDevice&) {
            try {
                F_.Terminal_->SetActive(true);
            } catch (const std::exception&) {
            }
        };
        Tapi_->OnTapiConnect = [this](TPxCustomTapiDevice&) { TapiConnected(); };
        Tapi_->OnTapiFail = [this](TPxCustomTapiDevice&) { TapiFailed(); };
        Tapi_->OnTapiPortClose = [this](TPxCustomTapiDevice&) { TapiPortClosed(); };
    }
    return *Tapi_;
}

TPhoneBook& TConnectionControl::PDB() {
    if (!PDB_) PDB_ = std::make_unique<TPhoneBook>(PhoneBookFile_);
    return *PDB_;
}

std::vector<std::string> TConnectionControl::DeviceList() {
    try {
        // Device numbers are offered only when their path exists; any exception gives an empty
        // list.
        return Tapi().DeviceList([](int n) { return DeviceExists(ComDevicePath(n)); });
    } catch (const std::exception&) {
        return {};
    }
}

// ---- connecting ------------------------------------------------------------------

void TConnectionControl::Refuse() {
    // CurrentEntry_ is reloaded from the stored record of the session's key so that it matches the
    // phone book again; a missing record or a read error leaves it as it was.
    if (!SelectedKey_.empty()) {
        try {
            if (PDB().Exists(SelectedKey_)) CurrentEntry_ = PDB().Get(SelectedKey_);
        } catch (const std::exception&) {
        }
    }
    F_.ShowMessage("You must terminate your current connect before changing the comport settings");
    F_.LogLine("Attempted a connect while online");
}

void TConnectionControl::ConnectEntry(const TPhoneEntry& entry) {
    // An entry without a name is ignored, and a connect while online or while waiting to reconnect
    // is refused.
    if (entry.Name.empty()) return;
    if (F_.Online_ || Reconnecting()) {
        Refuse();
        return;
    }
    CurrentEntry_ = entry;
    const int mode = EntryConnectionMode(entry);
    F_.ConnectionMode_ = mode;
    F_.Terminal_->SetScrollback(false);
    switch (mode) {
    case cmWinsockClient:
        SelectedKey_ = entry.Name;
        ConnectTcp(entry.Wip, entry.WPort, entry.Name);
        break;
    case cmWinsockServer:
        SelectedKey_ = entry.Name;
        ConnectServer();
        break;
    default:
        // A device name that contains "Direct", such as "Direct to COM1", opens the serial port
        // itself; any other device name goes through the TAPI device.
        UseTapi_ = entry.Device.find("Direct") == std::string::npos;
        SelectedKey_ = entry.Name;
        if (UseTapi_) ConnectTapi(mode);
        else ConnectSerial(mode);
        break;
    }
    // The keyboard and the emulation are set after every mode, even when the attempt failed and
    // the mode went back to cmNone.
    F_.EnableKeyboard();
    F_.Termemu_.SetEmulatorType(static_cast<TEmulatorType>(F_.Settings_.TermEmu));
}

// Closes whatever is open, then remembers the com number, line settings and device path so that a
// later reconnect can reopen the same line. On success, WaitPath_ gets the stable name and both
// flags are cleared, so the next loss and the next connect are each handled once.
bool TConnectionControl::OpenSerial(int comNumber, const TLineSettings& line) {
    auto& port = F_.Comport_;
    ClosePort();
    ComNumber_ = comNumber;
    Line_ = line;
    DevicePath_ = ComDevicePath(comNumber);
    try {
        // The virtual modem is reached through dlOther and a layer hook by name; a real device is
        // opened by com number, with the name left empty.
        if (IsVirtualModem(DevicePath_)) {
            port.SetDeviceLayer(dlOther);
            port.SetActivateLayerHook([] { return &VirtualModemLayer(); });
            port.SetDeviceName(DevicePath_);
        } else {
            port.SetDeviceLayer(dlWin32);
            port.SetDeviceName("");
            port.SetComNumber(static_cast<uint16_t>(comNumber));
        }
        port.SetTapiMode(tmOff);
        ApplyLineSettings(line, port);
        port.SetOpen(true);
    } catch (const std::exception& e) {
        const int code = ErrorCodeOf(e);
        // With no error code, the exception's own text follows the device path in the message.
        const std::string text = code ? SerialOpenErrorText(DevicePath_, code)
                                      : "Cannot open serial port " + DevicePath_ + ": " + e.what();
        F_.LogLine(text);
        F_.ShowMessage(QString::fromStdString(text));
        return false;
    }
    WaitPath_ = StableDeviceName(DevicePath_);
    LostHandled_ = false;
    Announced_ = false;
    return true;
}

void TConnectionControl::ConnectSerial(int mode) {
    const TPhoneEntry& e = CurrentEntry_;
    // atoi turns a non-numeric port into 0.
    const int com = std::atoi(e.Port.c_str());
    if (!OpenSerial(com, LineSettingsOf(e))) {
        F_.ConnectionMode_ = cmNone;
        return;
    }
    try {
        F_.Terminal_->SetActive(true);
    } catch (const std::exception&) {
    }
    F_.Terminal_->ClearAll();
    F_.Terminal_->WriteString("Connected to Comport " + e.Port + "\r\n\n");
    F_.SetPanel(1, QString::fromStdString("Direct connected to Com " + e.Port));
    F_.SetPanel(0, QString::fromStdString("Com " + e.Port));
    F_.LogLine("Direct connected to comport " + e.Port);
    PostOpenSetup();
    try {
        if (!Modem_.Started()) Modem_.StartModem();
    } catch (const std::exception& ex) {
        F_.LogLine(std::string("Modem: ") + ex.what());
    }
    // In auto-answer the modem is initialised and set to answer after kAnswerRings rings, and the
    // session counts as online before any call arrives.
    if (mode == cmAutoAnswer) {
        ShowAutoAnswer();
        if (!InitModem()) return;
        try {
            Modem_.AutoAnswer(kAnswerRings);
        } catch (const std::exception& ex) {
            F_.LogLine(std::string("Modem: ") + ex.what());
        }
        F_.LogLine("Set direct mode auto answer");
        F_.SetOnline(true);
        SetTitle(e.Name);
        return;
    }
    if (!InitModem()) return;
    F_.LogLine("Initialized the modem");
    // With no number this is a bare direct line: online at once, with the connect time set and
    // Last stored.
    if (e.Phone.empty()) {
        F_.SetOnline(true);
        F_.ConnectTime_ = QDateTime::currentDateTime();
        SetTitle(e.Name);
        StoreLast();
        return;
    }
    Dialer_.SetPhoneNumber(e.Phone);
    F_.LogLine("Begin dialing");
    SetButtons(false);
    // The buttons stay disabled while the dialer runs. On failure the session is closed; on
    // success ModemConnected runs, and its Announced_ check covers the case where the modem event
    // has already announced the connect.
    const bool ok = RunDialer();
    SetButtons(true);
    if (!ok) {
        F_.LogLine("Dialing ended without a connection");
        CloseSession();
        return;
    }
    ModemConnected();
}

// Sends the entry's init string and waits up to kInitWaitMs for CommandProcessed to set
// CommandDone_, running events in 20 ms slices. An empty string, or a send that throws, returns
// true and the connect carries on. A timeout stops the modem, closes the session and returns
// false.
bool TConnectionControl::InitModem() {
    const std::string& init = CurrentEntry_.Init;
    if (init.empty()) return true;
    CommandDone_ = false;
    try {
        Modem_.SendCommand(init + "^M");
    } catch (const std::exception& ex) {
        F_.LogLine(std::string("Modem: ") + ex.what());
        return true;
    }
    QElapsedTimer t;
    t.start();
    // The loop also ends early if the port closes during the wait, and that case is then handled
    // as a timeout.
    while (!CommandDone_ && t.elapsed() < kInitWaitMs && F_.Comport_.Open())
        QApplication::processEvents(QEventLoop::AllEvents, 20);
    if (CommandDone_) return true;
    try {
        Modem_.StopModem();
    } catch (const std::exception&) {
    }
    CloseSession();
    F_.ShowMessage("Command time out");
    return false;
}

void TConnectionControl::ShowAutoAnswer() {
    F_.Terminal_->ClearAll();
    F_.Terminal_->WriteString("Waiting for call\r\n\n");
    F_.SetPanel(1, "Auto Answer mode");
}

// With auto-answer the line counts as online at once. With a number, Dial only starts the call and
// the buttons stay disabled until TapiConnected or TapiFailed. With neither, the mode returns to
// cmNone. Any exception re-enables the buttons and goes offline.
void TConnectionControl::ConnectTapi(int mode) {
    const TPhoneEntry& e = CurrentEntry_;
    TPxTapiDevice* tapi = nullptr;
    ClosePort();
    try {
        tapi = &Tapi();
        F_.Comport_.SetDeviceLayer(dlWin32);
        F_.Comport_.SetTapiMode(tmAuto);
        tapi->SetSelectedDevice(e.Device);
    } catch (const std::exception& ex) {
        F_.ShowMessage(QString::fromStdString(e.Device + ": " + ex.what()));
        F_.ConnectionMode_ = cmNone;
        return;
    }
    LostHandled_ = false;
    try {
        if (mode == cmAutoAnswer) {
            F_.LogLine("Set tapi autoanswer mode");
            tapi->AutoAnswer();
            F_.SetPanel(0, QString::fromStdString(e.Device));
            F_.SetOnline(true);
            SetTitle(e.Name);
            ShowAutoAnswer();
        } else if (!e.Phone.empty()) {
            F_.LogLine("\rtapi dialing " + e.Phone);
            SetButtons(false);
            tapi->Dial(e.Phone);
        } else {
            F_.ShowMessage("No number to dial. Aborting");
            F_.ConnectionMode_ = cmNone;
        }
    } catch (const std::exception& ex) {
        SetButtons(true);
        F_.ShowMessage(QString::fromStdString(e.Device + ": " + ex.what()));
        F_.ConnectionMode_ = cmNone;
        F_.SetOnline(false);
    }
}

void TConnectionControl::ConnectTcp(const std::string& host, const std::string& port, const std::string& label) {
    if (F_.Online_) {
        Refuse();
        return;
    }
    ClosePort();
    TitleName_ = label.empty() ? host : label;
    // Target_ ("host:port") is kept for the error messages of this attempt, including those that
    // arrive later in WsError.
    Target_ = host + ":" + port;
    std::string address = host;
    if (!IsNumericAddress(host)) {
        // A name that fails to resolve ends the attempt with cmNone and no socket opened.
        if (!F_.Resolve(host, address)) {
            F_.ConnectionMode_ = cmNone;
            return;
        }
    }
    // An empty or all-zero address is reported with code 11001, which ConnectErrorText turns into
    // "the name does not resolve".
    if (address.empty() || address == "0.0.0.0") {
        const std::string text = ConnectErrorText(Target_, 11001);
        F_.LogLine(text);
        F_.ShowMessage(QString::fromStdString(text));
        F_.ConnectionMode_ = cmNone;
        return;
    }
    WinsockAttempt(address, port);
}

void TConnectionControl::WinsockAttempt(const std::string& address, const std::string& port) {
    auto& p = F_.Comport_;
    try {
        p.SetDeviceLayer(dlWinsock);
        p.SetWsMode(wsClient);
        p.SetWsAddress(address);
        p.SetWsPort(port);
        // On a line of its own, after whatever the last session left.
        const bool midLine = F_.Terminal_->Buffer().CursorCol() != 0;
        F_.Terminal_->WriteString((midLine ? "\r\n" : "") + std::string("Attempting connect to ") + address + "\r\n");
        // Connecting_ is set before SetOpen so that an error arriving for this attempt is reported
        // in WsError as a failed connect; WsConnected, WsDisconnected and WsError clear it.
        Connecting_ = true;
        LostHandled_ = false;
        p.SetOpen(true);
    } catch (const std::exception& e) {
        Connecting_ = false;
        const int code = ErrorCodeOf(e);
        // Only positive codes, which come from EPxException, go through ConnectErrorText;
        // EInOutError (negative) and unknown exceptions (0) use what().
        const std::string text = code > 0 ? ConnectErrorText(Target_, code) : "Cannot connect to " + Target_ + ": " + e.what();
        F_.Terminal_->WriteString("Winsock Error " + std::string(e.what()) + "\r\n");
        F_.LogLine(text);
        F_.ShowMessage(QString::fromStdString(text));
        F_.ConnectionMode_ = cmNone;
        return;
    }
    F_.EnableKeyboard();
    F_.Termemu_.SetEmulatorType(static_cast<TEmulatorType>(F_.Settings_.TermEmu));
    try {
        F_.Terminal_->SetActive(true);
    } catch (const std::exception&) {
    }
    // A quick connect keeps cmQuick, which WsConnected reads to skip StoreLast and the script.
    if (F_.ConnectionMode_ != cmQuick) F_.ConnectionMode_ = cmWinsockClient;
}

// Listens on the entry's address and port, and counts as online as soon as listening starts,
// before any client arrives.
void TConnectionControl::ConnectServer() {
    const TPhoneEntry& e = CurrentEntry_;
    auto& p = F_.Comport_;
    ClosePort();
    TitleName_ = e.Name;
    try {
        F_.Terminal_->SetActive(true);
    } catch (const std::exception&) {
    }
    try {
        p.SetWsAddress(e.Wip);
        p.SetWsPort(e.WPort);
        p.SetDeviceLayer(dlWinsock);
        p.SetWsMode(wsServer);
        p.SetOpen(true);
    } catch (const std::exception& ex) {
        const std::string text = "Cannot listen on " + e.Wip + ":" + e.WPort + ": " + ex.what();
        F_.LogLine(text);
        F_.ShowMessage(QString::fromStdString(text));
        F_.ConnectionMode_ = cmNone;
        return;
    }
    LostHandled_ = false;
    F_.Terminal_->WriteString("\r\nWaiting for connect on: " + e.Wip + ":" + e.WPort);
    F_.SetOnline(true);
    F_.SetPanel(1, QString::fromStdString("Waiting on " + e.Wip + ":" + e.WPort));
    F_.SetPanel(0, "Winsock");
    F_.LogLine("Waiting for connect on " + e.Wip + ":" + e.WPort);
    SetTitle(e.Name);
}

void TConnectionControl::QuickConnect(const TQuickChoice& c) {
    auto& p = F_.Comport_;
    // A pending reconnect is dropped, and an open session is closed, so the quick choice always
    // starts from a closed port.
    if (Reconnecting()) {   // the user chose another line meanwhile
        ReconnectTimer_.stop();
        ReconnectLeft_ = 0;
    }
    if (F_.Online_ || p.Open()) {
        F_.Terminal_->SetActive(false);
        CloseSession();
    }
    UseTapi_ = false;
    // An empty entry gives StoreLast no name to write to and no script to start.
    CurrentEntry_ = TPhoneEntry{};
    if (c.Tcp) {
        F_.ConnectionMode_ = cmQuick;
        F_.Terminal_->WriteString("\r\nAttempting connect\r\n");
        ConnectTcp(c.Host, c.Port, c.Host);
        // ConnectTcp reports a failure by setting cmNone; otherwise the mode is set to cmQuick
        // again.
        if (F_.ConnectionMode_ == cmNone) return;
        F_.ConnectionMode_ = cmQuick;
        return;
    }
    F_.ConnectionMode_ = cmDial;
    if (!OpenSerial(c.ComNumber, c.Line)) {
        F_.ConnectionMode_ = cmNone;
        return;
    }
    F_.ConnectTime_ = QDateTime::currentDateTime();
    F_.EnableKeyboard();
    F_.Termemu_.SetEmulatorType(static_cast<TEmulatorType>(F_.Settings_.TermEmu));
    try {
        F_.Terminal_->SetActive(true);
    } catch (const std::exception&) {
    }
    F_.ConnectionMode_ = cmQuick;
    PostOpenSetup();
    try {
        if (!Modem_.Started()) Modem_.StartModem();
    } catch (const std::exception&) {
    }
    const std::string n = std::to_string(c.ComNumber);
    F_.Terminal_->WriteString("Connected to Comport " + n + "\r\n\r\n");
    F_.SetPanel(1, QString::fromStdString("Direct connected to Com " + n));
    F_.SetPanel(0, QString::fromStdString("Com " + n));
    F_.LogLine("Direct connected to comport " + n);
    // The init string is not sent at once: a timer trigger fires kInitTriggerTicks later and
    // TimerFired sends it. If no trigger can be added, the string is never sent.
    if (!c.Init.empty()) {
        InitString_ = c.Init;
        try {
            InitTrigger_ = p.AddTimerTrigger();
            p.SetTimerTrigger(InitTrigger_, kInitTriggerTicks, true);
        } catch (const std::exception&) {
            InitTrigger_ = 0;
        }
    }
    F_.SetOnline(true);
    SetTitle("Com " + n);
}

// ---- once the line is open --------------------------------------------------------

void TConnectionControl::PostOpenSetup() {
    // Arms a status trigger on the carrier bit and records the current DCD as a baseline, so that
    // only a later change counts as an edge. If arming fails, the handle stays 0, and for non-TAPI
    // lines only the poll watches the carrier.
    auto& p = F_.Comport_;
    try {
        CarrierTrigger_ = p.AddStatusTrigger(stModem);
        p.SetStatusTrigger(CarrierTrigger_, kCarrierMask, true);
        CarrierUp_ = p.DCD();
    } catch (const std::exception& e) {
        CarrierTrigger_ = 0;
        F_.LogLine(std::string("Carrier watch unavailable: ") + e.what());
    }
    if (!UseTapi_) CarrierPoll_.start();
    F_.SetKeyboardFlags();
}

// The poll always stops. With the port closed, the handles are only zeroed; otherwise each
// non-zero handle is removed, errors ignored, and then zeroed.
void TConnectionControl::RemoveTriggers() {
    auto& p = F_.Comport_;
    CarrierPoll_.stop();
    if (!p.Open()) {
        CarrierTrigger_ = InitTrigger_ = 0;
        return;
    }
    for (TriggerHandle* h : {&CarrierTrigger_, &InitTrigger_}) {
        if (*h) {
            try {
                p.RemoveTrigger(*h);
            } catch (const std::exception&) {
            }
        }
        *h = 0;
    }
}

void TConnectionControl::TimerFired(TriggerHandle h) {
    // Only the init trigger acts here. Removing it makes it fire just once, and the string is sent
    // only if the modem engine is running.
    if (h != InitTrigger_ || !h) return;
    try {
        F_.Comport_.RemoveTrigger(h);
    } catch (const std::exception&) {
    }
    InitTrigger_ = 0;
    try {
        if (Modem_.Started()) Modem_.SendCommand(InitString_ + "^m");
    } catch (const std::exception& e) {
        F_.LogLine(std::string("Modem: ") + e.what());
    }
}

// The trigger is re-armed on every event, and a new one is added if the old handle is gone. DCD is
// then compared with CarrierUp_, and nothing more happens for TAPI or when the value is unchanged.
// A rising edge logs and updates the panel. A falling edge is ignored during our own hang-up,
// re-arms answering in auto-answer mode, and otherwise defers LineLost.
void TConnectionControl::CarrierChanged() {
    auto& p = F_.Comport_;
    if (!p.Open()) return;
    try {
        p.SetStatusTrigger(CarrierTrigger_, kCarrierMask, true);
    } catch (const std::exception&) {
        // Gone with another user's trigger clean-up: arm a new one.
        try {
            CarrierTrigger_ = p.AddStatusTrigger(stModem);
            p.SetStatusTrigger(CarrierTrigger_, kCarrierMask, true);
        } catch (const std::exception&) {
            CarrierTrigger_ = 0;
        }
    }
    bool dcd = false;
    try {
        // A failed read counts as no carrier, so a line that has stopped answering is treated as
        // lost.
        dcd = p.DCD();
    } catch (const std::exception&) {
    }
    if (UseTapi_ || dcd == CarrierUp_) return;
    CarrierUp_ = dcd;
    if (dcd) {
        F_.LogLine("Carrier signal detected");
        F_.SetPanel(0, QString("Com %1").arg(ComNumber_));
        if (F_.Online_) StoreLast();
        return;
    }
    // HangupPending_ means our own hang-up dropped the carrier; CommandProcessed finishes that
    // case.
    if (HangupPending_) return;
    F_.LogLine("Lost carrier");
    F_.SetPanel(0, "Lost Carrier");
    if (F_.ConnectionMode_ == cmAutoAnswer) {
        F_.SetPanel(1, "Autoanswer Mode");
        F_.Terminal_->WriteString("\r\nDisconnected\r\n");
        try {
            Modem_.AutoAnswer(kAnswerRings);
        } catch (const std::exception&) {
        }
        F_.LogLine("Set direct connect autoanswer mode");
        // Clearing Announced_ lets ModemConnected announce the next caller.
        Announced_ = false;
        return;
    }
    // Handled once the port's event has returned.
    QTimer::singleShot(0, this, [this] { LineLost(); });
}

// Announced_ makes this run once per connection; OpenSerial and the auto-answer loss path reset
// it.
void TConnectionControl::ModemConnected() {
    if (Announced_) return;
    Announced_ = true;
    // The modem has the carrier now, whether or not its edge was seen.
    if (!CarrierUp_) {
        CarrierUp_ = true;
        F_.LogLine("Carrier signal detected");
    }
    SetButtons(true);
    F_.SetOnline(true);
    F_.ConnectTime_ = QDateTime::currentDateTime();
    StoreLast();
    SetTitle(CurrentEntry_.Name);
    StartScriptLater();
    F_.Terminal_->setFocus();
}

// The entry's start-up script, once the line has settled (not for answered calls).
void TConnectionControl::StartScriptLater() {
    if (F_.ConnectionMode_ == cmAutoAnswer || CurrentEntry_.Script.empty()) return;
    F_.ScrTimer_.start();
}

void TConnectionControl::CommandProcessed(TModemStatus what, int32_t data) {
    // CommandDone_ ends InitModem's wait. Past that, this acts only when a hang-up is pending, and
    // clears that flag first so a second result does nothing.
    CommandDone_ = true;
    if (!HangupPending_) return;
    HangupPending_ = false;
    // When the hang-up command timed out, DTR is dropped before the port closes.
    if (what == msgCmdTimedOut || data == kCommandTimedOut) {
        try {
            F_.Comport_.SetDTR(false);
        } catch (const std::exception&) {
        }
    }
    // Leave the modem engine's event before the port goes.
    QTimer::singleShot(0, this, [this] {
        CloseSession();
        F_.LogLine("Comport is now closed");
        F_.Terminal_->WriteString("Comport has been closed\r\n\n");
    });
}

void TConnectionControl::TapiConnected() {
    if (TapiStatus_) TapiStatus_->hide();
    SetButtons(true);
    F_.SetOnline(true);
    F_.ConnectTime_ = QDateTime::currentDateTime();
    StoreLast();
    // With TAPI the port opens only when the call connects, so carrier watch is armed here rather
    // than at dialling.
    PostOpenSetup();
    F_.SetPanel(1, QString::fromStdString("Connected on " + CurrentEntry_.Device));
    F_.LogLine("Connected on " + CurrentEntry_.Device);
    SetTitle(CurrentEntry_.Name);
    StartScriptLater();
}

void TConnectionControl::TapiFailed() {
    SetButtons(true);
    F_.SetOnline(false);
    F_.SetPanel(0, "Offline");
    F_.SetPanel(1, "Not connected");
    F_.LogLine("Tapi call failed");
    F_.ConnectionMode_ = cmNone;
    SetTitle("");
}

void TConnectionControl::TapiPortClosed() {
    RemoveTriggers();
    const bool wasOnline = F_.Online_;
    F_.SetOnline(false);
    F_.SetPanel(1, QString::fromStdString("Disconnected from " + CurrentEntry_.Name));
    F_.SetPanel(0, "Offline");
    // Our own Hangup sets LostHandled_, so only a close from the far side or the line writes
    // "Disconnected", and only once.
    if (wasOnline && !LostHandled_) {
        LostHandled_ = true;
        F_.Terminal_->WriteString("\r\nDisconnected\r\n");
        F_.LogLine("Disconnected");
    }
    // Answering lines wait for the next caller; a dialled call is over.
    if (F_.ConnectionMode_ == cmAutoAnswer && Tapi_ && !Tapi_->Idle()) {
        F_.SetOnline(true);
        LostHandled_ = false;
        return;
    }
    F_.ConnectionMode_ = cmNone;
    SetTitle("");
}

// ---- sockets ------------------------------------------------------------------------------

void TConnectionControl::WsConnected() {
    // Unlike modem lines, a socket entry's script starts at once here instead of through
    // StartScriptLater; quick connects store nothing and run no script.
    Connecting_ = false;
    LostHandled_ = false;
    auto& p = F_.Comport_;
    F_.Terminal_->WriteString("Connected!\r\n");
    const std::string where = p.WsAddress() + ":" + p.WsPort();
    F_.SetPanel(1, QString::fromStdString("Connected to " + where));
    F_.SetPanel(0, "Winsock");
    F_.LogLine("Connected to " + where);
    CurrentEntry_.Last = NowText();
    F_.ConnectTime_ = QDateTime::currentDateTime();
    F_.SetOnline(true);   // also arms auto-Zmodem and B+ detection
    SetTitle(TitleName_);
    F_.SetPanel(2, "00:00:00");
    if (F_.ConnectionMode_ != cmQuick) {
        StoreLast();
        if (!CurrentEntry_.Script.empty() && RunScript) RunScript(CurrentEntry_.Script);
    }
    F_.Terminal_->setFocus();
}

void TConnectionControl::WsDisconnected() {
    Connecting_ = false;
    // LostHandled_ limits this to once per connection, and Hangup sets it so that our own close
    // prints nothing.
    if (LostHandled_) return;
    LostHandled_ = true;
    F_.SetPanel(1, "Not connected");
    F_.SetPanel(0, "Offline");
    F_.Terminal_->WriteString("\r\nDisconnected\r\n");
    F_.LogLine("Disconnected");
    F_.SetOnline(false);   // also ends B+ detection
    F_.ConnectionMode_ = cmNone;
    SetTitle("");
    // The port stays open for what is still queued on it (a transfer's last
    // steps); the next connect closes it first.
}

void TConnectionControl::WsError(int code) {
    std::string text = SocketErrorText(code);
    if (text.empty()) text = ErrorText(code);
    F_.Terminal_->WriteString("Winsock Error " + text + "\r\n");
    // During a connect the error is shown in a dialog, and LostHandled_ is set so that a following
    // disconnect event adds nothing; otherwise it is only logged.
    if (Connecting_) {
        Connecting_ = false;
        LostHandled_ = true;
        const std::string message = ConnectErrorText(Target_, code);
        F_.LogLine(message);
        F_.ShowMessage(QString::fromStdString(message));
    } else {
        F_.LogLine("Winsock Error " + text);
    }
    F_.SetOnline(false);
    F_.ConnectionMode_ = cmNone;
    F_.SetPanel(0, "Offline");
    F_.SetPanel(1, "Not connected");
    SetTitle("");
    // The port is closed only after the socket's event has returned.
    QTimer::singleShot(0, this, [this] { ClosePort(); });
}

// ---- hanging up ------------------------------------------------------------------------------

void TConnectionControl::Hangup() {
    // A running script is cancelled first. Then: a pending reconnect is dropped and the session
    // closed; offline, an open port is closed unless a hang-up is already in progress; sockets
    // close at once and silently; modem lines with carrier send the modem hang-up and
    // CommandProcessed finishes it; TAPI cancels the call and closes.
    if (F_.Scripts_) F_.Scripts_->CancelScript();
    if (Reconnecting()) {
        ReconnectTimer_.stop();
        ReconnectLeft_ = 0;
        CloseSession();
        return;
    }
    if (!F_.Online_) {
        if (F_.Comport_.Open() && !HangupPending_) CloseSession();
        return;
    }
    const int mode = F_.ConnectionMode_;
    // Quick connects use cmQuick for both TCP and serial, so the device layer tells them apart.
    if (mode == cmWinsockClient || mode == cmWinsockServer || (mode == cmQuick && F_.Comport_.DeviceLayer() == dlWinsock)) {
        LostHandled_ = true;   // our own close: no "Disconnected" line
        CloseSession();
        F_.LogLine("Hung up");
        return;
    }
    SetButtons(false);
    F_.Terminal_->WriteString("\r\nAttempting to unhook.   Please wait.\r\n\n");
    F_.LogLine("Begin hangup sequence");
    F_.Terminal_->SetScrollback(false);
    SelectedKey_.clear();
    LostHandled_ = true;
    if (!UseTapi_) {
        CommandDone_ = false;
        F_.SetOnline(false);
        bool carrier = false;
        try {
            carrier = F_.Comport_.Open() && F_.Comport_.DCD();
        } catch (const std::exception&) {
        }
        // A direct line without a modem (no number, no answering, quick
        // connect) has nothing to hang up: the command would reach the device.
        const bool modemLine = Modem_.Started() && (mode == cmAutoAnswer || !CurrentEntry_.Phone.empty());
        if (carrier && modemLine) {
            F_.LogLine("Sent modem hangup command");
            HangupPending_ = true;
            try {
                Modem_.Hangup();
                return;
            } catch (const std::exception& e) {
                HangupPending_ = false;
                F_.LogLine(std::string("Modem: ") + e.what());
            }
        }
        CloseSession();
        F_.LogLine("Comport is now closed");
        F_.Terminal_->WriteString("Comport has been closed\r\n\n");
        return;
    }
    if (Tapi_) Tapi_->CancelCall();
    F_.LogLine("Closing tapi port");
    F_.Terminal_->WriteString(CurrentEntry_.Device + " shut down\r\n\n");
    CloseSession();
}

// True only for serial lines opened by device number (dlWin32, not TAPI): quick connects, and
// phone-book entries in cmDial mode with no number. The virtual modem uses dlOther and never
// qualifies.
bool TConnectionControl::DirectLine() const {
    return !UseTapi_ && F_.Comport_.DeviceLayer() == dlWin32 &&
           (F_.ConnectionMode_ == cmQuick || (F_.ConnectionMode_ == cmDial && CurrentEntry_.Phone.empty()));
}

void TConnectionControl::LineLost() {
    if (LostHandled_) return;
    LostHandled_ = true;
    F_.Terminal_->WriteString("\r\nDisconnected\r\n");
    F_.LogLine("Disconnected");
    // Reconnect waiting starts only when the device node itself has gone; a line lost while the
    // node is still present is closed at once.
    const bool reconnect = DirectLine() && F_.REG_.ReadBoolean(kSerialReconnectKey) && !DeviceExists(DevicePath_);
    if (reconnect) {
        StartReconnect();
        return;
    }
    CloseSession();
}

// Full teardown to an idle, offline window: triggers first, then B+ detection, the modem engine
// and the port, then flags, panels, title and buttons.
void TConnectionControl::CloseSession() {
    RemoveTriggers();
    if (F_.Transfers_) F_.Transfers_->SetBPlusDetection(false);
    try {
        if (Modem_.Started()) Modem_.StopModem();
    } catch (const std::exception&) {
    }
    ClosePort();
    HangupPending_ = false;
    F_.SetPanel(0, "Offline");
    F_.SetPanel(1, "Not Connected");
    F_.SetOnline(false);
    F_.ConnectionMode_ = cmNone;
    SetTitle("");
    SetButtons(true);
}

// Closes at port level only and leaves the online state, mode and panels alone; each new open
// calls this first.
void TConnectionControl::ClosePort() {
    auto& p = F_.Comport_;
    RemoveTriggers();
    try {
        if (Modem_.Started()) Modem_.StopModem();
    } catch (const std::exception&) {
    }
    try {
        if (p.Open()) p.SetOpen(false);
    } catch (const std::exception&) {
    }
}

// The stamp is always set on CurrentEntry_. It is written back only when a record with that name
// exists, and only the Last field is copied, so the record's other stored fields stay as they are.
void TConnectionControl::StoreLast() {
    CurrentEntry_.Last = NowText();
    if (CurrentEntry_.Name.empty()) return;
    try {
        if (PDB().Exists(CurrentEntry_.Name)) {
            TPhoneEntry stored = PDB().Get(CurrentEntry_.Name);
            stored.Last = CurrentEntry_.Last;
            PDB().Update(CurrentEntry_.Name, stored);
        }
    } catch (const std::exception& e) {
        F_.LogLine(std::string("Phone book: ") + e.what());
    }
}

void TConnectionControl::SetTitle(const std::string& name) {
    // An empty name also clears panel 2, the session timer.
    if (name.empty()) F_.SetPanel(2, "");   // the session's time with it
    F_.setWindowTitle(name.empty() ? QString("PELLIX 6.6") : QString::fromStdString("PELLIX 6.6 - " + name));
}

void TConnectionControl::SetButtons(bool on) {
    F_.EnableButtons(on);
    // Listeners outside the form learn of the same change through ButtonsEnabled.
    emit ButtonsEnabled(on);
}

// ---- serial reconnect -------------------------------------------------------------------------

void TConnectionControl::StartReconnect() {
    // Closes the port as ClosePort does, but keeps the mode, entry, Line_ and paths, so
    // ReconnectTick can reopen with the same settings.
    RemoveTriggers();
    try {
        if (Modem_.Started()) Modem_.StopModem();
    } catch (const std::exception&) {
    }
    try {
        if (F_.Comport_.Open()) F_.Comport_.SetOpen(false);
    } catch (const std::exception&) {
    }
    F_.SetOnline(false);
    ReconnectLeft_ = kReconnectSeconds;
    F_.SetPanel(0, "Offline");
    F_.SetPanel(1, QString::fromStdString("Waiting for " + WaitPath_ + ": " + std::to_string(ReconnectLeft_) + " s"));
    F_.LogLine("Waiting for " + WaitPath_);
    ReconnectTimer_.start();
}

void TConnectionControl::ReconnectTick() {
    // A count of 0 means waiting was cancelled (Hangup or QuickConnect zero it), so a stale tick
    // only stops the timer.
    if (ReconnectLeft_ <= 0) {
        ReconnectTimer_.stop();
        return;
    }
    if (DeviceExists(WaitPath_)) {
        ReconnectTimer_.stop();
        ReconnectLeft_ = 0;
        auto& p = F_.Comport_;
        // The by-id name may now lead to another node: open that one.
        const bool byName = WaitPath_ != DevicePath_;
        try {
            if (byName) p.SetDeviceName(WaitPath_);
            ApplyLineSettings(Line_, p);
            p.SetOpen(true);
        } catch (const std::exception& e) {
            const int code = ErrorCodeOf(e);
            F_.LogLine(code ? SerialOpenErrorText(WaitPath_, code) : e.what());
            // A device that appears but will not open restarts the full countdown and keeps being
            // retried.
            ReconnectLeft_ = kReconnectSeconds;
            ReconnectTimer_.start();
            return;
        }
        LostHandled_ = false;
        PostOpenSetup();
        try {
            if (!Modem_.Started()) Modem_.StartModem();
            F_.Terminal_->SetActive(true);
        } catch (const std::exception&) {
        }
        // The mode is left unchanged, so a later loss can start another wait.
        F_.SetOnline(true);
        F_.ConnectTime_ = QDateTime::currentDateTime();
        F_.Terminal_->WriteString("Reconnected to " + WaitPath_ + "\r\n");
        F_.LogLine("Reconnected to " + WaitPath_);
        F_.SetPanel(0, QString("Com %1").arg(ComNumber_));
        F_.SetPanel(1, QString::fromStdString("Direct connected to Com " + std::to_string(ComNumber_)));
        return;
    }
    // Each tick without the device uses up one second; with 3 left, the third such tick reaches 0
    // and the session is closed.
    if (--ReconnectLeft_ == 0) {
        ReconnectTimer_.stop();
        F_.LogLine("Gave up waiting for " + WaitPath_);
        CloseSession();
        return;
    }
    F_.SetPanel(1, QString::fromStdString("Waiting for " + WaitPath_ + ": " + std::to_string(ReconnectLeft_) + " s"));
}

}  // namespace pellix
