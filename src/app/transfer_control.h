// File-transfer control of the main window: the Transfer menu's receive and
// send over the window's own port, auto-Zmodem, the transfer window, the
// protocol options of the current entry, batch and pure binary send, files
// dropped on the window.
#pragma once
#include <QObject>
#include <QStringList>
#include <QTimer>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "comm/dispatcher.h"
#include "phonebook/phone_book.h"
#include "protocols/protocol_component.h"

class QMenu;

namespace pellix {

class TMainform;
class TFiTrans;
class TProfile;
class TPureSender;
struct TMainSettings;

// Protocol numbers of the batch protocols (names travel with the data).
bool IsBatchProtocol(int type);
// Nameless protocols ask the user for the name of a received file.
bool NeedsReceiveName(int type);

// Entry option fields onto the protocol, each value also into its settings
// key; a TAPI connection always aborts on carrier loss.
void ApplyEntryOptions(const TPhoneEntry& entry, TPxCustomProtocol& protocol, TProfile& reg, bool tapi);
// At start-up: the keys that exist set their properties; "AutoZmodem" (true
// when absent) comes back.
bool ReadOptionSettings(TProfile& reg, TPxCustomProtocol& protocol);
// The entry names a file option of its own (the options dialog sets these).
bool EntryHasFileOption(const TPhoneEntry& entry);
// The status panel's text for a protocol status code; empty = leave it.
QString TransferStatusText(int code);

class TTransferControl : public QObject {
    Q_OBJECT
public:
    explicit TTransferControl(TMainform& form);
    ~TTransferControl() override;

    // Dialog hooks, replaceable so the flows can run unattended.
    std::function<bool(int& type)> ChooseProtocol;             // 1..10, preset given
    std::function<bool(QString& name)> AskFileName;            // receive: name for nameless protocols
    std::function<bool(QString& file)> AskSendFile;            // send: one file, preset directory
    std::function<bool(QStringList& files, QString& dir)> AskBatch;
    std::function<bool(QString& file)> AskPureFile;
    std::function<bool(QString& dir)> AskDirectory;
    std::function<bool()> AskOptions;                          // the options dialog on CurrentEntry
    // The host asks for `asked`: true with `file` (preset in the upload
    // folder) to send, false to refuse.
    std::function<bool(const QString& asked, QString& file)> AskHostUpload;
    std::function<void(const QString& dir)> OpenFolder;
    // A finished transfer while the window has no focus.
    std::function<void(const QString& title, const QString& text)> Notify;
    // The terminal's host detection (off during a transfer).
    std::function<void(bool on)> SetBPlusDetection;

    TPxProtocol& Protocol() { return *Protocol_; }
    TFiTrans& Window() { return *Window_; }
    bool Transferring() const { return Transferring_; }
    bool PureSending() const { return PureActive_; }
    // Ours, a pure send, or a script's transfer on the same protocol.
    bool Busy() const { return Transferring_ || PureActive_ || Protocol_->InProgress(); }
    bool AutoZmodem() const { return AutoZmodem_; }
    void SetAutoZmodem(bool on);
    TriggerHandle AutoZmodemTrigger() const { return AutoZmodemTrigger_; }
    const QStringList& UploadList() const { return UploadList_; }
    // The Transfer menu; its items follow the port and the entry when shown.
    QMenu* Menu() const { return Menu_; }

    // The window's current entry (its own empty one until a connection names one).
    TPhoneEntry& CurrentEntry() { return *Entry_; }
    void SetCurrentEntry(TPhoneEntry* entry) { Entry_ = entry ? entry : &OwnEntry_; }
    void ApplyEntryOptions(bool tapi = false);

    // Reads the option keys and the auto-Zmodem flag (start-up).
    void ReadSettings();
    // Saves the transfer window's position.
    void WriteSettings(TMainSettings& s) const;

public slots:
    void ReceiveFile();
    void SendFile();
    void SendPureBinary();
    void ProtocolOptions();
    void DownloadPath();
    void UploadPath();
    void ViewDownloadDir();
    void ViewUploadDir();
    void CancelTransfer();
    void ArmAutoZmodem();
    void DisarmAutoZmodem();
    void DropFiles(const QStringList& files);
    // Pure binary send of an existing file; nothing for a missing one.
    void StartPureSend(const QString& file);
    // The terminal's B+ detection is about to start a transfer the host asked
    // for (`upload`: a file from here): the window shows it as this
    // controller's own.
    void HostTransferStarting(bool upload);

signals:
    void TransferFinished(int error);
    void BusyChanged(bool busy);

protected:
    bool eventFilter(QObject* watched, QEvent* e) override;

private:
    QString DownloadDir() const;
    QString UploadDir() const;
    bool PickProtocol(int& type);
    void StartReceive(int type, bool remoteStarted, const QString& name = QString());
    void StartTransmit(int type);
    void EnterTransfer(int type);
    void Accept(bool& accept, std::string& name);
    void NextFile(std::string& name);
    void Status(uint16_t options);
    void Finish(int error);
    std::string FailureText(int error) const;
    void TriggerData(TriggerHandle t);
    void TriggerTimer(TriggerHandle t);
    void TriggerStatus(TriggerHandle t);
    void PortClosed();
    void PureBlockDone();
    void PureStep();
    void PureEnd();
    void EndTimerTrigger(TriggerHandle& t, int ticks);
    void RestoreTerminal();
    void SetTitle(const QString& title);

    TMainform& Form_;
    std::unique_ptr<TPxProtocol> Protocol_;
    TFiTrans* Window_ = nullptr;
    TPhoneEntry OwnEntry_;
    TPhoneEntry* Entry_ = &OwnEntry_;
    bool AutoZmodem_ = true;
    TriggerHandle AutoZmodemTrigger_ = 0;
    TriggerHandle CompleteTrigger_ = 0;
    QStringList UploadList_;
    int UploadIndex_ = 0;
    QString SendName_;
    bool SendNameGiven_ = false;
    bool Transferring_ = false;
    bool RemoteStarted_ = false;
    bool Outgoing_ = false;
    int64_t LastBytes_ = 0;
    int LastError_ = 0;
    QTimer HideTimer_;
    QMenu* Menu_ = nullptr;
    QString Title_;

    // Pure binary send: the UI thread reads a block, the worker writes it.
    bool PureActive_ = false;
    std::atomic<bool> PureCancel_{false};
    int PureFd_ = -1;
    std::string PureBuffer_;
    int64_t PureSize_ = 0, PureSent_ = 0;
    int PureLast_ = 0;
    TriggerHandle PureTrigger_ = 0, PureEndTrigger_ = 0;
    PortHandle PureHandle_ = 0;
    std::unique_ptr<TPureSender> PureWorker_;

    std::function<void(TPxCustomComPort&, TriggerHandle)> PrevData_, PrevTimer_, PrevStatus_;
    std::function<void(TPxCustomComPort&)> PrevClose_;
};

}  // namespace pellix
