/*
 * Runs file transfers for the main form: it drives a protocol object on the form's port, feeds it
 * names and options, shows progress in a transfer window, and sends a file as raw bytes with no
 * protocol. A user action (menu, dropped files, the auto-Zmodem data trigger or a host-started B+
 * transfer) goes through PickProtocol and EnterTransfer to BeginReceive or BeginTransmit. The
 * protocol then calls back into Accept, NextFile, Status and Finish. The constructor chains the
 * port's trigger handlers, handling only the triggers this object owns and passing the rest on. A
 * raw send alternates between an output-buffer status trigger, which reads a block on the UI
 * thread, and an idle-priority worker that writes it and re-arms the trigger.
 */
#include "app/transfer_control.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QDesktopServices>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QGuiApplication>
#include <QInputDialog>
#include <QMenu>
#include <QMimeData>
#include <QScreen>
#include <QUrl>
#include <condition_variable>
#include <mutex>

#include "app/batch_send_dialog.h"
#include "app/desktop_notify.h"
#include "app/main_form.h"
#include "app/protocol_choice_dialog.h"
#include "app/protocol_options_dialog.h"
#include "app/script_control.h"
#include "app/terminal_widget.h"
#include "app/transfer_window.h"
#include "comm/error_codes.h"
#include "platform/confined_file.h"
#include "comm/exceptions.h"
#include "platform/paths.h"
#include "platform/profile.h"
#include "protocols/framework.h"

namespace pellix {

namespace {

// Delay, in the port's timer ticks, from a protocol transfer's end to the status panel's final
// text (see TriggerTimer).
constexpr int kCompleteTicks = 18;
// Delay, in port timer ticks, before a finished or canceled raw send is wound up by PureEnd.
constexpr int kPureEndTicks = 36;
// Read size for the raw send, and also the free output-buffer space the status trigger waits for.
constexpr int kPureBlock = 1024;
// Blocks a step may take when the output buffer has room for them: one block
// per step would tie a fast line to the dispatcher's pace.
constexpr int kPureMaxBlocks = 8;
// How long the transfer window stays up after a transfer ends, unless a new one stops the timer
// first.
constexpr int kHideMs = 1000;
// Converts ElapsedTicks to seconds for the byte rate: for example, 1000 bytes over 182 ticks is
// about 10 seconds, so about 100 bytes a second.
constexpr double kSecondsPerTick = 0.054945054945;

// An empty path never counts as a directory, so callers fall back to the application directory.
bool IsDirectory(const QString& dir) { return !dir.isEmpty() && QFileInfo(dir).isDir(); }

// Entry texts: "1" is true; numbers fall back to their default.
bool Flag(const std::string& v) { return v == "1"; }
// Only plain digits are parsed, so "-1", "12a" and "" all give the fallback. The limit of 9 digits
// keeps stoi within int range, because 999,999,999 is below 2^31.
int Number(const std::string& v, int fallback) {
    if (v.empty() || v.size() > 9 || v.find_first_not_of("0123456789") != std::string::npos) return fallback;
    return std::stoi(v);
}

}  // namespace

// ---- Qt-free helpers ---------------------------------------------------------------

bool IsBatchProtocol(int type) {
    // These protocols take their files one after another from UploadList_ through NextFile.
    return type == ptYmodem || type == ptYmodemG || type == ptZmodem || type == ptKermit;
}

// These protocols need the user to name the file before a receive (ReceiveFile asks for it).
bool NeedsReceiveName(int type) {
    return type == ptXmodem || type == ptXmodemCRC || type == ptXmodem1K || type == ptXmodem1KG || type == ptAscii;
}

namespace {

// One protocol option: its entry field, its settings key, and the property.
// A flag is "1"/"0" in the entry; a number falls back to Default when the
// text is not one, and is held to 0..Max.
struct OptionRow {
    // Pointer to the TPhoneEntry string that holds this option's text.
    std::string TPhoneEntry::*Field;
    const char* Key;
    bool IsFlag;
    // Default applies only to numbers whose text does not parse. Max bounds the parsed or stored
    // value, and is 1 for flags.
    int Default, Max;
    // Set and Get convert between the table's int and the property's own type.
    void (*Set)(TPxCustomProtocol&, int);
    int (*Get)(const TPxCustomProtocol&);
};

// Defines a flag row: any nonzero value sets the property true, and Get reports it back as 0 or 1.
#define PX_FLAG(field, key, prop)                                                               \
    OptionRow {                                                                                 \
        &TPhoneEntry::field, key, true, 0, 1, [](TPxCustomProtocol& p, int v) { p.Set##prop(v != 0); }, \
            [](const TPxCustomProtocol& p) { return static_cast<int>(p.prop()); }               \
    }
// Defines a number row: the clamped int is cast to the property's type, which is an enum for the
// file-action and end-of-line options.
#define PX_NUMBER(field, key, prop, type, def, max)                                             \
    OptionRow {                                                                                 \
        &TPhoneEntry::field, key, false, def, max,                                              \
            [](TPxCustomProtocol& p, int v) { p.Set##prop(static_cast<type>(v)); },             \
            [](const TPxCustomProtocol& p) { return static_cast<int>(p.prop()); }               \
    }

// The apply and read functions both walk this table, so a new option needs just one row here.
const OptionRow kOptionRows[] = {
    PX_FLAG(Hincom, "HonorDirectory", HonorDirectory),
    PX_FLAG(IncOut, "IncludeDirectory", IncludeDirectory),
    PX_FLAG(RtsLow, "RTSLowforWrite", RTSLowForWrite),
    PX_FLAG(Abortcd, "AbortNoCarrier", AbortNoCarrier),
    PX_NUMBER(NameC, "WriteFailAction", WriteFailAction, TWriteFailAction, 0, 3),
    PX_FLAG(FileOver, "ZmodemOptionOverride", ZmodemOptionOverride),
    PX_FLAG(SkipNew, "ZmodemSkipNoFile", ZmodemSkipNoFile),
    PX_FLAG(Crash, "ZmodemRecover", ZmodemRecover),
    PX_FLAG(Z8K, "Zmodem8K", Zmodem8K),
    PX_NUMBER(Fileman, "ZmodemFileOption", ZmodemFileOption, TZmodemFileOptions, 0, 7),
    PX_NUMBER(KBlock, "KermitMaxLen", KermitMaxLen, uint16_t, 64, 0xFFFF),
    PX_NUMBER(KWindows, "KermitMaxWindows", KermitMaxWindows, uint16_t, 0, 0xFFFF),
    PX_NUMBER(KTimeout, "KermitTimeoutSecs", KermitTimeoutSecs, uint16_t, 5, 0xFFFF),
    PX_NUMBER(CharDelay, "AsciiCharDelay", AsciiCharDelay, uint16_t, 0, 0xFFFF),
    PX_NUMBER(Linedelay, "AsciiLineDelay", AsciiLineDelay, uint16_t, 0, 0xFFFF),
    PX_NUMBER(CRTrans, "AsciiCRTranslation", AsciiCRTranslation, TAsciiEOLTranslation, 0, 3),
    PX_NUMBER(LFTrans, "AsciiLFTranslation", AsciiLFTranslation, TAsciiEOLTranslation, 0, 3),
    PX_NUMBER(EofTo, "AsciiEOFTimeout", AsciiEOFTimeout, uint16_t, 5, 0xFFFF),
};

#undef PX_FLAG
#undef PX_NUMBER

}  // namespace

// For each row, the entry's text sets the property, and the value read back through Get goes to
// the profile, so the profile holds what the protocol took. For example, an empty KBlock gives 64,
// and "99999" is clamped to 65535. The tapi override comes after the loop, so the profile keeps
// the entry's AbortNoCarrier.
void ApplyEntryOptions(const TPhoneEntry& e, TPxCustomProtocol& p, TProfile& reg, bool tapi) {
    for (const OptionRow& row : kOptionRows) {
        const std::string& text = e.*row.Field;
        row.Set(p, row.IsFlag ? Flag(text) : std::clamp(Number(text, row.Default), 0, row.Max));
        if (row.IsFlag) reg.WriteBoolean(row.Key, row.Get(p) != 0);
        else reg.WriteInteger(row.Key, row.Get(p));
    }
    if (tapi) p.SetAbortNoCarrier(true);
}

// Keys missing from the profile leave the protocol's current value. Stored numbers are clamped
// too, so a negative one becomes 0.
bool ReadOptionSettings(TProfile& reg, TPxCustomProtocol& p) {
    for (const OptionRow& row : kOptionRows) {
        if (!reg.ValueExists(row.Key)) continue;
        row.Set(p, row.IsFlag ? reg.ReadBoolean(row.Key) : std::clamp(reg.ReadInteger(row.Key), 0, row.Max));
    }
    // Auto-Zmodem is on unless the profile holds it as false.
    return !reg.ValueExists("AutoZmodem") || reg.ReadBoolean("AutoZmodem");
}

// A text that is not a number counts as 0, which means no file option.
bool EntryHasFileOption(const TPhoneEntry& e) { return Number(e.Fileman, 0) > 0 || Number(e.NameC, 0) > 0; }

// Maps the protocol's status code to window text. Codes without a case give an empty string, and
// Status then keeps the text already shown.
QString TransferStatusText(int code) {
    switch (code) {
    case 0: return "Transfering OK";
    case 1: return "Protocol is handshaking";
    case 2: return "Bad date/time stamp recieved";
    case 3: return "Incoming file rejected";
    case 4: return "Incoming file renamed";
    case 5:
    case 6:
    case 7: return "Incoming file skipped";
    case 8: return "Time out waiting";
    case 9: return "Bad Checksum or CRC";
    case 10: return "Block too long";
    case 11: return "Duplicate block recieved";
    case 12: return "Error in protocol";
    case 13: return "Cancel requested";
    case 14: return "End of file";
    case 15: return "B+ host refused resume";
    case 16: return "Block out of sequence";
    case 17: return "Aborting on carrier loss";
    case 22: return "Attempting B+ resume";
    case 23: return "B+ Host resuming";
    case 24: return "Waiting for B+ ack";
    default: return {};
    }
}

// ---- the pure-send worker -------------------------------------------------------------

// One step per restart, at idle priority: the block the UI thread read goes
// to the port.
class TPureSender {
public:
    // The thread starts in the body, after every member it reads has been built.
    explicit TPureSender(std::function<void()> step) : Step_(std::move(step)) {
        Thread_ = std::thread([this] { Run(); });
    }
    // Quit is checked before Go, so a pending restart is dropped. A step already running finishes
    // before join returns.
    ~TPureSender() {
        {
            std::lock_guard<std::mutex> l(M_);
            Quit_ = true;
        }
        Cv_.notify_one();
        Thread_.join();
    }
    // Restarts that arrive before the worker wakes merge into a single step.
    void Restart() {
        {
            std::lock_guard<std::mutex> l(M_);
            Go_ = true;
        }
        Cv_.notify_one();
    }

private:
    // The lock is released while Step_ runs, so Restart from the UI thread never waits for a write
    // to finish.
    void Run() {
        sched_param sp{};
        // SCHED_IDLE needs priority 0, which the zeroed sched_param gives. The result is not
        // checked.
        pthread_setschedparam(pthread_self(), SCHED_IDLE, &sp);
        std::unique_lock<std::mutex> l(M_);
        for (;;) {
            Cv_.wait(l, [this] { return Go_ || Quit_; });
            if (Quit_) return;
            Go_ = false;
            l.unlock();
            Step_();
            l.lock();
        }
    }
    std::function<void()> Step_;
    std::mutex M_;
    std::condition_variable Cv_;
    // Both flags are guarded by M_.
    bool Go_ = false, Quit_ = false;
    std::thread Thread_;
};

// ---- the controller -------------------------------------------------------------------

TTransferControl::TTransferControl(TMainform& form) : QObject(&form), Form_(form) {
    Protocol_ = std::make_unique<TPxProtocol>();
    Protocol_->SetComPort(&Form_.Comport());
    // Names keep their case on a case-sensitive host.
    Protocol_->SetUpcaseFileNames(false);
    // The protocol's events land in the members below, on whatever thread the protocol raises
    // them.
    Protocol_->OnProtocolAccept = [this](TPxCustomProtocol&, bool& accept, std::string& name) { Accept(accept, name); };
    Protocol_->OnProtocolNextFile = [this](TPxCustomProtocol&, std::string& name) { NextFile(name); };
    Protocol_->OnProtocolStatus = [this](TPxCustomProtocol&, uint16_t options) { Status(options); };
    Protocol_->OnProtocolFinish = [this](TPxCustomProtocol&, int error) { Finish(error); };

    // The window is parented to the form, which owns and deletes it.
    Window_ = new TFiTrans(&Form_);
    Window_->OnCancel = [this] { CancelTransfer(); };
    // Finish and the soLast status start this timer. EnterTransfer and the soFirst status stop it,
    // so a transfer that begins within kHideMs keeps its window.
    HideTimer_.setSingleShot(true);
    HideTimer_.setInterval(kHideMs);
    connect(&HideTimer_, &QTimer::timeout, this, [this] {
        Window_->Animation().Stop();
        Window_->hide();
    });

    // The dialogs sit in replaceable function members. These are the defaults, and each returns
    // false when the user cancels.
    ChooseProtocol = [this](int& type) { return TProtocolChoiceDialog::Choose(&Form_, type); };
    AskFileName = [this](QString& name) {
        bool ok = false;
        name = QInputDialog::getText(&Form_, "File Transfer", "Input desired file name", QLineEdit::Normal, name, &ok);
        return ok && !name.isEmpty();
    };
    AskSendFile = [this](QString& file) {
        file = QFileDialog::getOpenFileName(&Form_, "Send", file, "Any FIle (*)");
        return !file.isEmpty();
    };
    // The directory is written back even when the dialog is canceled, so SendFile can remember it.
    AskBatch = [this](QStringList& files, QString& dir) {
        TBatchUploadForm batch(&Form_, dir);
        const bool ok = batch.exec() == QDialog::Accepted;
        files = batch.Outgoing();
        dir = batch.Directory();
        return ok;
    };
    AskPureFile = [this](QString& file) {
        file = QFileDialog::getOpenFileName(&Form_, "Send pure binary", file, "Any FIle (*)");
        return !file.isEmpty();
    };
    AskDirectory = [this](QString& dir) {
        const QString d = QFileDialog::getExistingDirectory(&Form_, "Select a directory", dir);
        if (d.isEmpty()) return false;
        dir = d;
        return true;
    };
    // The entry is changed only when the dialog is accepted.
    AskOptions = [this] {
        TProtocolOptionsDialog dlg(&Form_, *Protocol_, AutoZmodem_, Form_.Settings().ShowHint);
        if (dlg.exec() != QDialog::Accepted) return false;
        dlg.Store(*Entry_, AutoZmodem_);
        return true;
    };
    AskHostUpload = [this](const QString& asked, QString& file) {
        file = QFileDialog::getOpenFileName(&Form_, "The host asks for " + asked, file, "Any FIle (*)");
        return !file.isEmpty();
    };
    OpenFolder = [](const QString& dir) { QDesktopServices::openUrl(QUrl::fromLocalFile(dir)); };
    Notify = [](const QString& title, const QString& text) { DesktopNotify(title, text); };
    // By default B+ detection is a no-op switch.
    SetBPlusDetection = [](bool) {};

    // The window's port events, passed on to whoever listened before.
    TPxWinsockPort& port = Form_.Comport();
    // The earlier handlers are saved here and restored by the destructor.
    PrevData_ = port.OnTriggerData;
    PrevTimer_ = port.OnTriggerTimer;
    PrevStatus_ = port.OnTriggerStatus;
    PrevClose_ = port.OnPortClose;
    port.OnTriggerData = [this](TPxCustomComPort& p, TriggerHandle t) {
        // The zero check matters because 0 means "no trigger" in every handle field, so an unset
        // field would otherwise claim the event.
        if (t != 0 && t == AutoZmodemTrigger_) TriggerData(t);
        else if (PrevData_) PrevData_(p, t);
    };
    port.OnTriggerTimer = [this](TPxCustomComPort& p, TriggerHandle t) {
        if (t != 0 && (t == CompleteTrigger_ || t == PureEndTrigger_)) TriggerTimer(t);
        else if (PrevTimer_) PrevTimer_(p, t);
    };
    port.OnTriggerStatus = [this](TPxCustomComPort& p, TriggerHandle t) {
        if (t != 0 && t == PureTrigger_) TriggerStatus(t);
        else if (PrevStatus_) PrevStatus_(p, t);
    };
    // The close handler always runs our cleanup first, then the earlier handler.
    port.OnPortClose = [this](TPxCustomComPort& p) {
        PortClosed();
        if (PrevClose_) PrevClose_(p);
    };

    Menu_ = new QMenu(&Form_);
    QAction* receive = Menu_->addAction("Recieve", this, &TTransferControl::ReceiveFile);
    QAction* send = Menu_->addAction("Send", this, &TTransferControl::SendFile);
    QAction* pure = Menu_->addAction("Send pure binary", this, &TTransferControl::SendPureBinary);
    Menu_->addSeparator();
    QAction* options = Menu_->addAction("Options", this, &TTransferControl::ProtocolOptions);
    Menu_->addAction("Download Path", this, &TTransferControl::DownloadPath);
    Menu_->addAction("Upload Path", this, &TTransferControl::UploadPath);
    Menu_->addAction("View download dir", this, &TTransferControl::ViewDownloadDir);
    Menu_->addAction("View upload dir", this, &TTransferControl::ViewUploadDir);
    // Checked each time the menu opens: transfers need an open port and no running transfer, and
    // Options needs a named entry.
    connect(Menu_, &QMenu::aboutToShow, this, [=, this] {
        const bool can = Form_.Comport().Open() && !Busy();
        for (QAction* a : {receive, send, pure}) a->setEnabled(can);
        options->setEnabled(!Entry_->Name.empty());
    });

    // Files dropped on the window.
    Form_.setAcceptDrops(true);
    Form_.installEventFilter(this);
}

// Resetting the worker joins its thread first, so no PureStep can run while the rest is torn down.
// The finish and status callbacks are cleared before the cancel, so any callback the cancel raises
// finds no handler here.
TTransferControl::~TTransferControl() {
    PureWorker_.reset();
    if (PureFd_ >= 0) ::close(PureFd_);
    TPxWinsockPort& port = Form_.Comport();
    port.OnTriggerData = PrevData_;
    port.OnTriggerTimer = PrevTimer_;
    port.OnTriggerStatus = PrevStatus_;
    port.OnPortClose = PrevClose_;
    Protocol_->OnProtocolFinish = nullptr;
    Protocol_->OnProtocolStatus = nullptr;
    Protocol_->CancelTransfer();
}

void TTransferControl::ReadSettings() {
    // The auto-Zmodem setting comes from the profile along with the protocol options.
    AutoZmodem_ = ReadOptionSettings(Form_.Profile(), *Protocol_);
    TProfile& reg = Form_.Profile();
    if (!reg.ValueExists("FTransL") || !reg.ValueExists("FTransT")) return;
    // A place from a bigger desktop or a hand-edited file would put the window
    // out of reach: it stays within the screen's free area.
    QPoint at(reg.ReadInteger("FTransL"), reg.ReadInteger("FTransT"));
    // The size is bounded to the area first, so the clamp's lower limit never exceeds its upper
    // one. For example, with an area 1920 wide and a window 400 wide, a saved x of 3000 becomes
    // 1520.
    if (const QScreen* s = QGuiApplication::primaryScreen()) {
        const QRect area = s->availableVirtualGeometry();
        const QSize size = Window_->frameGeometry().size().boundedTo(area.size());
        at = QPoint(std::clamp(at.x(), area.left(), area.right() + 1 - size.width()),
                    std::clamp(at.y(), area.top(), area.bottom() + 1 - size.height()));
    }
    Window_->move(at);
}

// Into the window's settings, which are written once at exit.
void TTransferControl::WriteSettings(TMainSettings& s) const {
    s.FTransL = Window_->x();
    s.FTransT = Window_->y();
    s.AutoZmodem = AutoZmodem_;
}

// The trigger is armed only when idle, because EnterTransfer disarms it for a transfer and Finish
// arms it again.
void TTransferControl::SetAutoZmodem(bool on) {
    AutoZmodem_ = on;
    Form_.Profile().WriteBoolean("AutoZmodem", on);
    if (!on) DisarmAutoZmodem();
    else if (!Busy()) ArmAutoZmodem();
}

void TTransferControl::ApplyEntryOptions(bool tapi) {
    ::pellix::ApplyEntryOptions(*Entry_, *Protocol_, Form_.Profile(), tapi);
}

// Falls back to the application directory unless the setting names an existing directory.
QString TTransferControl::DownloadDir() const {
    const QString d = QString::fromStdString(Form_.Settings().Download);
    return IsDirectory(d) ? d : QString::fromStdString(ApplicationDir());
}

// Falls back only when the setting is empty, and does not check that the directory exists.
QString TTransferControl::UploadDir() const {
    const QString d = QString::fromStdString(Form_.Settings().Upload);
    return d.isEmpty() ? QString::fromStdString(ApplicationDir()) : d;
}

void TTransferControl::SetTitle(const QString& title) { Form_.setWindowTitle(title); }

// ---- auto-Zmodem ----------------------------------------------------------------------

void TTransferControl::ArmAutoZmodem() {
    // Does nothing if the trigger is already armed, the feature is off, or the port is closed. A
    // failure is logged and leaves the handle at 0.
    if (!AutoZmodem_ || AutoZmodemTrigger_ != 0) return;
    TPxWinsockPort& port = Form_.Comport();
    if (!port.Open()) return;
    try {
        AutoZmodemTrigger_ = port.AddDataTrigger("rz\r**", false);
    } catch (const std::exception& e) {
        Form_.LogLine(std::string("Auto Zmodem unavailable: ") + e.what());
        AutoZmodemTrigger_ = 0;
    }
}

// The handle is cleared even when removal throws or the port is already closed.
void TTransferControl::DisarmAutoZmodem() {
    if (AutoZmodemTrigger_ == 0) return;
    try {
        if (Form_.Comport().Open()) Form_.Comport().RemoveTrigger(AutoZmodemTrigger_);
    } catch (const std::exception&) {
    }
    AutoZmodemTrigger_ = 0;
}

// Marked as host-started, so Accept gives the incoming file a free name unless the entry names a
// file option.
void TTransferControl::TriggerData(TriggerHandle) {
    if (Busy()) return;
    Form_.LogLine("Autozmodem trigger received");
    StartReceive(ptZmodem, true);
}

// Handle fields still holding old values could match new triggers on a reopened port. A raw send
// ends at once, because its end timer can no longer fire.
void TTransferControl::PortClosed() {
    // Triggers die with the port.
    AutoZmodemTrigger_ = CompleteTrigger_ = PureTrigger_ = PureEndTrigger_ = 0;
    if (Transferring_) Protocol_->CancelTransfer();
    if (PureActive_) {
        PureCancel_ = true;
        PureEnd();
    }
}

// ---- receive and send --------------------------------------------------------------------

bool TTransferControl::PickProtocol(int& type) {
    TProfile& reg = Form_.Profile();
    const bool quick = Form_.ConnectionMode() == 5;
    int preset = Entry_->Protocol;
    if (quick && reg.ValueExists("DefaultP")) preset = reg.ReadInteger("DefaultP") + 1;
    type = preset;
    if (!ChooseProtocol(type) || type < 1 || type > 10) return false;
    if (quick) reg.WriteInteger("DefaultP", type - 1);
    return true;
}

void TTransferControl::ReceiveFile() {
    if (!Form_.Comport().Open() || Busy()) return;
    int type = 0;
    if (!PickProtocol(type)) return;
    QString name;
    if (NeedsReceiveName(type) && !AskFileName(name)) return;
    StartReceive(type, false, name);
}

// Transferring_ is set first, so a Finish raised by a failing Begin call can undo this setup.
void TTransferControl::EnterTransfer(int type) {
    Transferring_ = true;
    emit BusyChanged(true);
    HideTimer_.stop();
    DisarmAutoZmodem();
    SetBPlusDetection(false);
    try {
        Form_.Terminal().SetActive(false);
    } catch (const std::exception&) {
    }
    Protocol_->SetProtocolType(static_cast<TProtocolType>(type));
    Window_->Clear();
    Window_->SetProtocol(type);
    // The current title is kept only if it is not a progress title. Otherwise a title like "42%
    // Complete" would be restored at the end.
    Title_ = Form_.windowTitle().contains("% Complete") ? Title_ : Form_.windowTitle();
}

void TTransferControl::StartReceive(int type, bool remoteStarted, const QString& name) {
    RemoteStarted_ = remoteStarted;
    Outgoing_ = false;
    EnterTransfer(type);
    Protocol_->SetDestinationDirectory(DownloadDir().toStdString());
    // A bare name lands in the download directory.
    if (!name.isEmpty()) Protocol_->SetFileName(name.toStdString());
    try {
        // A start that throws goes through Finish, which re-arms auto-Zmodem and restores the
        // terminal.
        Protocol_->BeginReceive();
    } catch (const std::exception& e) {
        Form_.ShowMessage(e.what());
        Finish(ecBadProtocolFunction);
    }
}

// A batch protocol takes a file list and remembers its directory even when canceled. A single-file
// protocol takes one file and remembers that file's folder.
void TTransferControl::SendFile() {
    if (!Form_.Comport().Open() || Busy()) return;
    int type = 0;
    if (!PickProtocol(type)) return;
    Protocol_->SetDestinationDirectory(DownloadDir().toStdString());
    if (IsBatchProtocol(type)) {
        UploadList_.clear();
        QStringList files;
        QString dir = UploadDir();
        const bool ok = AskBatch(files, dir);
        if (!dir.isEmpty()) Form_.Settings().Upload = dir.toStdString();
        if (!ok || files.isEmpty()) return;
        UploadList_ = files;
        UploadIndex_ = 0;
    } else {
        QString file = UploadDir();
        if (!AskSendFile(file)) return;
        Form_.Settings().Upload = QFileInfo(file).absolutePath().toStdString();
        SendName_ = file;
        // Clearing the flag lets NextFile hand out this name once.
        SendNameGiven_ = false;
    }
    StartTransmit(type);
}

void TTransferControl::StartTransmit(int type) {
    RemoteStarted_ = false;
    Outgoing_ = true;
    EnterTransfer(type);
    // Batch protocols get their names from NextFile instead of a mask.
    if (!IsBatchProtocol(type)) Protocol_->SetFileMask(SendName_.toStdString());
    Window_->Animation().Start(true);
    try {
        Protocol_->BeginTransmit();
    } catch (const std::exception& e) {
        Form_.ShowMessage(e.what());
        Finish(ecBadProtocolFunction);
    }
}

// Only sets up state for a transfer the host began. Nothing here starts the protocol.
void TTransferControl::HostTransferStarting(bool upload) {
    if (Busy()) return;
    RemoteStarted_ = true;
    Outgoing_ = upload;
    EnterTransfer(ptBPlus);
    Protocol_->SetDestinationDirectory((upload ? UploadDir() : DownloadDir()).toStdString());
}

// Uses the last protocol, else the entry's, else Zmodem. A single-file protocol sends only the
// first dropped file.
void TTransferControl::DropFiles(const QStringList& files) {
    if (!Form_.Online() || Busy() || files.isEmpty()) return;
    int type = Protocol_->ProtocolType();
    if (type == ptNoProtocol) type = Entry_->Protocol > 0 ? Entry_->Protocol : ptZmodem;
    if (IsBatchProtocol(type)) {
        UploadList_ = files;
    } else {
        SendName_ = files.first();
        SendNameGiven_ = false;
    }
    UploadIndex_ = 0;
    StartTransmit(type);
}

// A drag is accepted only with URLs while online and idle. On a drop, only local regular files are
// kept. Returning false leaves the event to the form.
bool TTransferControl::eventFilter(QObject* watched, QEvent* e) {
    if (watched == &Form_ && (e->type() == QEvent::DragEnter || e->type() == QEvent::Drop)) {
        auto* d = static_cast<QDropEvent*>(e);
        if (!d->mimeData()->hasUrls() || !Form_.Online() || Busy()) return false;
        if (e->type() == QEvent::DragEnter) {
            d->acceptProposedAction();
            return true;
        }
        QStringList files;
        for (const QUrl& u : d->mimeData()->urls())
            if (u.isLocalFile() && QFileInfo(u.toLocalFile()).isFile()) files << u.toLocalFile();
        d->acceptProposedAction();
        DropFiles(files);
        return true;
    }
    return QObject::eventFilter(watched, e);
}

// A raw send only flags the cancel here. The next PureBlockDone acts on it.
void TTransferControl::CancelTransfer() {
    if (PureActive_) {
        PureCancel_ = true;
        Window_->SetStatus("Canceling transfer. Wait.");
        return;
    }
    if (!Transferring_) return;
    Protocol_->CancelTransfer();
    try {
        if (Form_.Comport().Open()) Form_.Comport().FlushOutBuffer();
    } catch (const std::exception&) {
    }
    Form_.SetPanel(1, "Upload Canceled");
}

// ---- protocol events ------------------------------------------------------------------------

void TTransferControl::Accept(bool& accept, std::string& name) {
    if (RemoteStarted_ && Outgoing_) {
        // The host asks for a file: only one the user picks goes, and none
        // when nobody is there to pick (a script runs, or no window shows).
        const QString asked = QString::fromStdString(NamePart(name));
        QString file = QString::fromStdString(name);
        const bool attended = Form_.isVisible() && !Form_.Scripts().ScriptRunning();
        if (!attended || !AskHostUpload(asked, file) || file.isEmpty()) {
            accept = false;
            Form_.LogLine("The host asked for " + asked.toStdString() + ": refused");
            return;
        }
        name = file.toStdString();
        accept = true;
    } else if (RemoteStarted_ && !EntryHasFileOption(*Entry_)) {
        // A download the host started never replaces a file behind the user's
        // back: unless the entry names a file option, an existing name gets a new one.
        const std::string free = FreeFileName(name);
        // An empty result from FreeFileName keeps the host's name.
        if (!free.empty()) name = free;
    }
    Window_->SetFile(QString::fromStdString(NamePart(name)));
    Window_->show();
    Window_->Animation().Start(Outgoing_);
}

// An empty name tells the protocol there are no more files. The index moves past each name as it
// is handed out.
void TTransferControl::NextFile(std::string& name) {
    if (IsBatchProtocol(Protocol_->ProtocolType())) {
        if (UploadIndex_ < UploadList_.size()) {
            name = UploadList_[UploadIndex_].toStdString();
            Window_->SetFile(QFileInfo(UploadList_[UploadIndex_]).fileName());
            ++UploadIndex_;
        } else {
            name.clear();
        }
        return;
    }
    // One named file for the others.
    if (!SendNameGiven_) {
        name = SendName_.toStdString();
        SendNameGiven_ = true;
        Window_->SetFile(QFileInfo(SendName_).fileName());
    } else {
        name.clear();
    }
}

// soFirst and soLast mark a transfer's first and last status calls. The calls in between update
// counts, percent and rate.
void TTransferControl::Status(uint16_t options) {
    TPxProtocol& p = *Protocol_;
    if (options & soFirst) {
        // A script's transfer comes without our start: name the protocol here.
        if (!Transferring_) Window_->SetProtocol(p.ProtocolType());
        HideTimer_.stop();
        Window_->show();
        Window_->ShowRatePanel(true);
        LastBytes_ = 0;
        if (!Window_->Animation().Running()) Window_->Animation().Start(Outgoing_);
    }
    if (options & soLast) {
        Window_->ShowRatePanel(false);
        // A script's transfer ends in the script: the window goes here.
        if (!Transferring_) HideTimer_.start();
        return;
    }
    const QString text = TransferStatusText(p.ProtocolStatus());
    if (!text.isEmpty()) Window_->SetStatus(text);
    if (p.FileName().empty()) return;
    const int64_t done = p.BytesTransferred();
    const int64_t left = p.BytesRemaining();
    Window_->SetCounts(p.FileLength(), left, done);
    if (left > 0) {
        // For example, 300 bytes done and 700 left gives 30. When nothing is left, the title keeps
        // its last value.
        const int percent = static_cast<int>(static_cast<double>(done) / static_cast<double>(done + left) * 100.0);
        SetTitle(QString::number(percent) + "% Complete");
        Window_->SetProgress(percent);
    }
    const int32_t ticks = p.ElapsedTicks();
    const double rate = ticks < 1 ? 0.0
                                  : static_cast<double>(done - p.InitialPosition()) / (ticks * kSecondsPerTick);
    // Calls where no bytes moved keep the rate already shown, instead of showing a falling one.
    if (done != LastBytes_ || ticks < 1) {
        Window_->SetRate(QString::asprintf("%5.0f", rate));
        Window_->SetTimeLeft(TimeLeftText(left, rate));
        LastBytes_ = done;
    }
}

// Only the first call after EnterTransfer acts, so a Begin failure followed by a protocol finish
// ends the transfer once.
void TTransferControl::Finish(int error) {
    if (!Transferring_) return;
    Transferring_ = false;
    RemoteStarted_ = false;
    LastError_ = error;
    TPxWinsockPort& port = Form_.Comport();
    try {
        if (port.Open()) port.FlushOutBuffer();
    } catch (const std::exception&) {
    }
    if (Form_.isMinimized()) Form_.showNormal();
    emit BusyChanged(false);
    ArmAutoZmodem();
    SetBPlusDetection(true);
    RestoreTerminal();
    Window_->SetProgress(0);
    Window_->SetRate("");
    Window_->SetTimeLeft("");
    // The final panel text appears when this timer trigger reaches TriggerTimer.
    EndTimerTrigger(CompleteTrigger_, kCompleteTicks);
    SetTitle(Title_.isEmpty() ? QString("PELLIX 6.6") : Title_);
    HideTimer_.start();
    Form_.Terminal().setFocus();
    const QString what = error == 0 ? "File transfer complete" : "File transfer failed: " +
                                                                     QString::fromStdString(FailureText(error));
    Form_.LogLine(what.toStdString());
    if (!Form_.isActiveWindow()) Notify(Form_.windowTitle(), what);
    emit TransferFinished(error);
}

// For a cancel, the code's own text is used instead of the peer's.
std::string TTransferControl::FailureText(int error) const {
    // What the other side did says more than the code it left behind.
    const std::string peer = error == ecCancelRequested ? "" : Protocol_->PeerFailureText();
    return peer.empty() ? ErrorText(error) : peer;
}

void TTransferControl::RestoreTerminal() {
    try {
        if (Form_.Comport().Open()) Form_.Terminal().SetActive(true);
    } catch (const std::exception&) {
    }
}

// Replaces any earlier trigger held in t. A closed port leaves t untouched, and a failure sets it
// to 0.
void TTransferControl::EndTimerTrigger(TriggerHandle& t, int ticks) {
    TPxWinsockPort& port = Form_.Comport();
    if (!port.Open()) return;
    try {
        if (t != 0) port.RemoveTrigger(t);
        t = port.AddTimerTrigger();
        port.SetTimerTrigger(t, ticks, true);
    } catch (const std::exception&) {
        t = 0;
    }
}

// The completion trigger is removed and zeroed before the panel is set. The raw-send end trigger
// leads to PureEnd.
void TTransferControl::TriggerTimer(TriggerHandle t) {
    TPxWinsockPort& port = Form_.Comport();
    if (t == CompleteTrigger_) {
        try {
            port.RemoveTrigger(t);
        } catch (const std::exception&) {
        }
        CompleteTrigger_ = 0;
        // A failed transfer must not read as a complete one.
        Form_.SetPanel(1, LastError_ == 0 ? QString("Protocol complete")
                                          : "Transfer failed: " + QString::fromStdString(FailureText(LastError_)));
        return;
    }
    if (t == PureEndTrigger_) PureEnd();
}

// ---- directories and options ---------------------------------------------------------------

void TTransferControl::ProtocolOptions() {
    if (Entry_->Name.empty()) return;
    if (!AskOptions()) return;
    Form_.Profile().WriteBoolean("AutoZmodem", AutoZmodem_);
    ApplyEntryOptions();
    if (!AutoZmodem_) DisarmAutoZmodem();
    else if (!Busy()) ArmAutoZmodem();
}

void TTransferControl::DownloadPath() {
    QString dir = QString::fromStdString(Form_.Settings().Download);
    if (AskDirectory(dir)) Form_.Settings().Download = dir.toStdString();
}

void TTransferControl::UploadPath() {
    QString dir = QString::fromStdString(Form_.Settings().Upload);
    if (AskDirectory(dir)) Form_.Settings().Upload = dir.toStdString();
}

void TTransferControl::ViewDownloadDir() { OpenFolder(DownloadDir()); }
void TTransferControl::ViewUploadDir() { OpenFolder(UploadDir()); }

// ---- pure binary send ------------------------------------------------------------------------

void TTransferControl::SendPureBinary() {
    if (!Form_.Comport().Open() || Busy()) return;
    QString file = UploadDir();
    const bool ok = AskPureFile(file);
    if (!file.isEmpty()) {
        const QFileInfo fi(file);
        Form_.Settings().Upload = (fi.isDir() ? fi.absoluteFilePath() : fi.absolutePath()).toStdString();
    }
    if (!ok) return;
    StartPureSend(file);
}

// PureFd_ owns the open file until PureBlockDone, PureEnd or the destructor closes it. The buffer
// holds the largest step, 8 blocks of 1024 bytes.
void TTransferControl::StartPureSend(const QString& file) {
    TPxWinsockPort& port = Form_.Comport();
    if (!port.Open() || Busy() || !QFileInfo(file).isFile()) return;
    const int fd = ::open(file.toLocal8Bit().constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        ::close(fd);
        return;
    }
    try {
        Form_.Terminal().SetActive(false);
    } catch (const std::exception&) {
    }
    PureActive_ = true;
    emit BusyChanged(true);
    PureSent_ = 0;
    PureCancel_ = false;
    PureFd_ = fd;
    PureBuffer_.assign(kPureBlock * kPureMaxBlocks, '\0');
    PureSize_ = st.st_size;
    PureLast_ = 0;
    Title_ = Form_.windowTitle();
    Window_->Clear();
    Window_->setWindowTitle("Pure binary transfer");
    Window_->SetFile(QFileInfo(file).fileName());
    Window_->SetCounts(PureSize_, PureSize_, 0);
    Window_->ShowRatePanel(true);
    Window_->show();
    Window_->Animation().Start(true);
    // The worker writes to this saved handle.
    PureHandle_ = port.Handle();
    // Created once and reused for later raw sends.
    if (!PureWorker_) PureWorker_ = std::make_unique<TPureSender>([this] { PureStep(); });
    try {
        // The chain starts when the output buffer has kPureBlock bytes free. If arming fails, the
        // send ends at once as canceled.
        PureTrigger_ = port.AddStatusTrigger(stOutBuffFree);
        port.SetStatusTrigger(PureTrigger_, kPureBlock, true);
    } catch (const std::exception& e) {
        Form_.ShowMessage(e.what());
        PureCancel_ = true;
        PureEnd();
    }
}

void TTransferControl::TriggerStatus(TriggerHandle) { PureBlockDone(); }

// The output buffer has room for a block: count the last one, read the next.
void TTransferControl::PureBlockDone() {
    if (!PureActive_ || PureFd_ < 0) return;
    // The cancel path returns before Restart, so no further block is written.
    if (PureCancel_) {
        try {
            Form_.Comport().FlushOutBuffer();
        } catch (const std::exception&) {
        }
        ::close(PureFd_);
        PureFd_ = -1;
        PureBuffer_.clear();
        SetTitle(Title_);
        EndTimerTrigger(PureEndTrigger_, kPureEndTicks);
        return;
    }
    PureSent_ += PureLast_;
    if (PureSent_ >= PureSize_) {
        ::close(PureFd_);
        PureFd_ = -1;
        PureBuffer_.clear();
        PureLast_ = 0;
        EndTimerTrigger(PureEndTrigger_, kPureEndTicks);
    } else {
        int room = kPureBlock;
        try {
            TPxWinsockPort& port = Form_.Comport();
            room = static_cast<int>(port.OutSize()) - port.OutBuffUsed();
        } catch (const std::exception&) {
        }
        // Sends as many whole blocks as the free space holds, between 1 and 8. For example, room
        // 5000 gives 4096, room 500 gives 1024, and room 20000 gives 8192.
        const int want = std::clamp(room / kPureBlock, 1, kPureMaxBlocks) * kPureBlock;
        const ssize_t n = ::read(PureFd_, PureBuffer_.data(), static_cast<size_t>(want));
        PureLast_ = n > 0 ? static_cast<int>(n) : 0;
        if (n <= 0) PureSize_ = PureSent_;   // the file shrank: end with what went
    }
    // Wakes the worker even when nothing is left to send, so it can show the final 100%.
    PureWorker_->Restart();
}

// Worker thread: write the block, then let the UI thread show it and wait for room again.
void TTransferControl::PureStep() {
    // A snapshot, so the queued UI update shows the numbers this step used.
    const int64_t sent = PureSent_, size = PureSize_;
    const int last = PureLast_;
    bool more = false;
    if (sent != size && last > 0) {
        pellix::PutBlock(PureHandle_, PureBuffer_.data(), last);
        more = true;
    }
    QMetaObject::invokeMethod(this, [this, sent, size, more] {
        // PureEnd may have run between this step and the queued call.
        if (!PureActive_) return;
        // Rounded: 512 sent of 1024 shows 50. An empty file shows 100.
        const int percent = size > 0 ? static_cast<int>(static_cast<double>(sent) / size * 100.0 + 0.5) : 100;
        SetTitle(QString::number(percent) + "% complete");
        Window_->SetProgress(percent);
        Window_->SetCounts(-1, size - sent, sent);
        Window_->SetRate("-");
        Window_->SetStatus("Sending pure binary");
        if (more && PureTrigger_ != 0) {
            try {
                Form_.Comport().SetStatusTrigger(PureTrigger_, kPureBlock, true);
            } catch (const std::exception&) {
            }
        }
    }, Qt::QueuedConnection);
}

// Shared by the end timer, a failed start and a port close. The triggers are removed only while
// the port is open, and the handles are zeroed either way.
void TTransferControl::PureEnd() {
    SetTitle(Title_.isEmpty() ? QString("PELLIX 6.6") : Title_);
    Window_->hide();
    Window_->SetCounts(0, 0, 0);
    Window_->SetFile("");
    Window_->Animation().Stop();
    PureActive_ = false;
    if (PureFd_ >= 0) ::close(PureFd_);
    PureFd_ = -1;
    TPxWinsockPort& port = Form_.Comport();
    for (TriggerHandle* t : {&PureEndTrigger_, &PureTrigger_}) {
        try {
            if (*t != 0 && port.Open()) port.RemoveTrigger(*t);
        } catch (const std::exception&) {
        }
        *t = 0;
    }
    RestoreTerminal();
    emit BusyChanged(false);
    // PureCancel_ decides whether the log and notice say canceled or complete.
    const QString what = PureCancel_ ? "Pure binary send canceled" : "Pure binary send complete";
    Form_.LogLine(what.toStdString());
    if (!Form_.isActiveWindow()) Notify(Form_.windowTitle(), what);
}

}  // namespace pellix
