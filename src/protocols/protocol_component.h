// The protocol component: owns the protocol record, keeps the transfer
// settings as properties, selects an engine by ProtocolType, starts and
// cancels transfers and turns the engines' notifications into events on the
// thread that created it. With it: the abstract status window and the
// history-file writer.
#pragma once
#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "comm/com_port.h"
#include "protocols/protocol_data.h"

namespace pellix {

class TPxCustomProtocol;

// Display name of a protocol type ("None" above 10).
std::string ProtocolName(int type);

enum TPosition { poDesigned, poDefault, poScreenCenter };

// A status window: concrete ones draw the transfer state on each update.
class TPxAbstractStatus {
public:
    virtual ~TPxAbstractStatus() = default;
    TPosition Position() const { return Position_; }
    void SetPosition(TPosition v) { Position_ = v; }
    bool Ctl3D() const { return Ctl3D_; }
    void SetCtl3D(bool v) { Ctl3D_ = v; }
    bool Visible() const { return Visible_; }
    void SetVisible(bool v) { Visible_ = v; }
    TPxCustomProtocol* Protocol() const { return Protocol_; }
    void SetProtocol(TPxCustomProtocol* p) { Protocol_ = p; }
    virtual void UpdateDisplay(bool first, bool last) = 0;

private:
    TPosition Position_ = poScreenCenter;
    bool Ctl3D_ = true;
    bool Visible_ = false;
    TPxCustomProtocol* Protocol_ = nullptr;
};

// Appends one plain-text record per file to the history file.
class TPxProtocolLog {
public:
    virtual ~TPxProtocolLog() = default;
    TPxCustomProtocol* Protocol() const { return Protocol_; }
    void SetProtocol(TPxCustomProtocol* p) { Protocol_ = p; }
    TDeleteFailed DeleteFailed() const { return DeleteFailed_; }
    void SetDeleteFailed(TDeleteFailed v) { DeleteFailed_ = v; }
    const std::string& HistoryName() const { return HistoryName_; }
    void SetHistoryName(const std::string& v) { HistoryName_ = v; }
    virtual void UpdateLog(uint16_t log);

private:
    TPxCustomProtocol* Protocol_ = nullptr;
    TDeleteFailed DeleteFailed_ = dfNonRecoverable;
    std::string HistoryName_ = "REZA.HIS";
};

class TPxCustomProtocol {
public:
    // Creates the notification target on the calling thread, which must own
    // a MessageLoop (-1006 is raised otherwise).
    TPxCustomProtocol();
    virtual ~TPxCustomProtocol();
    TPxCustomProtocol(const TPxCustomProtocol&) = delete;
    TPxCustomProtocol& operator=(const TPxCustomProtocol&) = delete;
    void Assign(TPxCustomProtocol& source);

    // --- properties ---
    TPxCustomComPort* ComPort() const { return ComPort_; }
    void SetComPort(TPxCustomComPort* port);
    TProtocolType ProtocolType() const { return Type_; }
    void SetProtocolType(TProtocolType t);
    std::string DestinationDirectory() const { return Rec_.DestDir; }
    void SetDestinationDirectory(const std::string& v);
    std::string FileMask() const { return Rec_.FileMask; }
    void SetFileMask(const std::string& v);
    TBlockCheckMethod BlockCheckMethod() const { return Rec_.CheckType; }
    void SetBlockCheckMethod(TBlockCheckMethod v);
    uint16_t HandshakeRetry() const { return Rec_.HandshakeRetry; }
    void SetHandshakeRetry(uint16_t v) { Rec_.HandshakeRetry = v; }
    uint16_t HandshakeWait() const { return Rec_.HandshakeWait; }
    void SetHandshakeWait(uint16_t v) { Rec_.HandshakeWait = v; }
    uint16_t TransmitTimeout() const { return Rec_.TransmitTimeout; }
    void SetTransmitTimeout(uint16_t v) { Rec_.TransmitTimeout = v; }
    uint16_t FinishWait() const { return Rec_.FinishWait; }
    void SetFinishWait(uint16_t v) { Rec_.FinishWait = v; }
    // Seconds without progress after which a transfer ends (0: never).
    uint16_t NoProgressTime() const { return Rec_.NoProgressSecs; }
    void SetNoProgressTime(uint16_t secs) { Rec_.NoProgressSecs = secs; }
    uint16_t TurnDelay() const { return Rec_.TurnDelay; }
    void SetTurnDelay(uint16_t v) { Rec_.TurnDelay = v; }
    uint16_t Overhead() const { return Rec_.Overhead; }
    void SetOverhead(uint16_t v) { Rec_.Overhead = v; }
    TWriteFailAction WriteFailAction() const { return Rec_.WriteFailAction; }
    void SetWriteFailAction(TWriteFailAction v) { Rec_.WriteFailAction = v; }
    bool HonorDirectory() const { return Rec_.Flag(afHonorDirectory); }
    void SetHonorDirectory(bool v) { SetFlag(afHonorDirectory, v); }
    bool IncludeDirectory() const { return Rec_.Flag(afIncludeDirectory); }
    void SetIncludeDirectory(bool v) { SetFlag(afIncludeDirectory, v); }
    bool RTSLowForWrite() const { return Rec_.Flag(afRTSLowForWrite); }
    void SetRTSLowForWrite(bool v) { SetFlag(afRTSLowForWrite, v); }
    bool AbortNoCarrier() const { return Rec_.Flag(afAbortNoCarrier); }
    void SetAbortNoCarrier(bool v) { SetFlag(afAbortNoCarrier, v); }
    bool BP2KTransmit() const { return Rec_.Flag(afBP2KTransmit); }
    void SetBP2KTransmit(bool v) { SetFlag(afBP2KTransmit, v); }
    bool AsciiSuppressCtrlZ() const { return Rec_.Flag(afAsciiSuppressCtrlZ); }
    void SetAsciiSuppressCtrlZ(bool v) { SetFlag(afAsciiSuppressCtrlZ, v); }
    TPxAbstractStatus* StatusDisplay() const { return Status_; }
    void SetStatusDisplay(TPxAbstractStatus* s);
    TPxProtocolLog* ProtocolLog() const { return Log_; }
    void SetProtocolLog(TPxProtocolLog* l);
    uint16_t StatusInterval() const { return Rec_.StatusInterval; }
    void SetStatusInterval(uint16_t v) { Rec_.StatusInterval = v; }
    std::string FileName() const { return Rec_.PathName; }
    void SetFileName(const std::string& v);
    bool UpcaseFileNames() const { return Rec_.UpcaseFileNames; }
    void SetUpcaseFileNames(bool v) { Rec_.UpcaseFileNames = v; }

    uint16_t XYmodemBlockWait() const { return XYBlockWait_; }
    void SetXYmodemBlockWait(uint16_t v);
    bool ZmodemOptionOverride() const;
    void SetZmodemOptionOverride(bool v);
    bool ZmodemSkipNoFile() const;
    void SetZmodemSkipNoFile(bool v);
    TZmodemFileOptions ZmodemFileOption() const;
    void SetZmodemFileOption(TZmodemFileOptions v);
    bool ZmodemRecover() const;
    void SetZmodemRecover(bool v);
    bool Zmodem8K() const;
    void SetZmodem8K(bool v);
    uint16_t ZmodemFinishRetry() const;
    void SetZmodemFinishRetry(uint16_t v);

    // How the last transfer ended when it got nowhere for the no-progress time.
    TStall Stall() const { return Rec_.Stall; }
    // What the other side did to end the last transfer, in the user's words:
    // its silence, its noise, its own error text. Empty when it was none of these.
    std::string PeerFailureText() const;

    // Kermit and ASCII settings, kept here until their engine is selected.
    // The text of the last "E" packet a Kermit peer sent (empty if none),
    // its control characters escaped: it goes to the user's terminal.
    std::string KermitRemoteError() const;
    uint16_t KermitMaxLen() const { return KMaxLen_; }
    void SetKermitMaxLen(uint16_t v) { KMaxLen_ = std::min<uint16_t>(std::max<uint16_t>(v, 1), 1024); ApplyKermit(); }
    uint16_t KermitMaxWindows() const { return KMaxWindows_; }
    void SetKermitMaxWindows(uint16_t v) { KMaxWindows_ = v == 1 ? 0 : std::min<uint16_t>(v, 27); ApplyKermit(); }
    uint16_t KermitSWCTurnDelay() const { return KTurnDelay_; }
    void SetKermitSWCTurnDelay(uint16_t v) { KTurnDelay_ = v; ApplyKermit(); }
    uint16_t KermitTimeoutSecs() const { return KTimeout_; }
    void SetKermitTimeoutSecs(uint16_t v) { KTimeout_ = v; ApplyKermit(); }
    char KermitPadCharacter() const { return KPadChar_; }
    void SetKermitPadCharacter(char v) { KPadChar_ = v; ApplyKermit(); }
    uint16_t KermitPadCount() const { return KPadCount_; }
    void SetKermitPadCount(uint16_t v) { KPadCount_ = v; ApplyKermit(); }
    char KermitTerminator() const { return KTerminator_; }
    void SetKermitTerminator(char v) { KTerminator_ = v; ApplyKermit(); }
    char KermitCtlPrefix() const { return KCtlPrefix_; }
    void SetKermitCtlPrefix(char v) { KCtlPrefix_ = v; ApplyKermit(); }
    char KermitHighbitPrefix() const { return KHighbitPrefix_; }
    void SetKermitHighbitPrefix(char v) { KHighbitPrefix_ = v; ApplyKermit(); }
    char KermitRepeatPrefix() const { return KRepeatPrefix_; }
    void SetKermitRepeatPrefix(char v) { KRepeatPrefix_ = v; ApplyKermit(); }
    uint16_t AsciiCharDelay() const { return ACharDelay_; }
    void SetAsciiCharDelay(uint16_t v) { ACharDelay_ = v; ApplyAsciiSettings(); }
    uint16_t AsciiLineDelay() const { return ALineDelay_; }
    void SetAsciiLineDelay(uint16_t v) { ALineDelay_ = v; ApplyAsciiSettings(); }
    char AsciiEOLChar() const { return AEOLChar_; }
    void SetAsciiEOLChar(char v) { AEOLChar_ = v; ApplyAsciiSettings(); }
    TAsciiEOLTranslation AsciiCRTranslation() const { return ACRTrans_; }
    void SetAsciiCRTranslation(TAsciiEOLTranslation v) { ACRTrans_ = v; ApplyAsciiSettings(); }
    TAsciiEOLTranslation AsciiLFTranslation() const { return ALFTrans_; }
    void SetAsciiLFTranslation(TAsciiEOLTranslation v) { ALFTrans_ = v; ApplyAsciiSettings(); }
    uint16_t AsciiEOFTimeout() const { return AEOFTimeout_; }
    void SetAsciiEOFTimeout(uint16_t v) { AEOFTimeout_ = v; ApplyAsciiSettings(); }

    // --- operations ---
    void BeginTransmit();
    void BeginReceive();
    void CancelTransfer();

    // The terminal's B+ start; each selects ptBPlus first (-6015 is raised
    // when that fails). The host's ENQ: the answer goes out.
    void BPlusAnswerEnq();
    // The host's ESC I: the identification for a screen of columns x rows.
    void BPlusSendIdentification(int columns, int rows);
    // The host's DLE: arms the start's timer; its trigger handle (0 on failure).
    int BPlusStartFromDle();
    // Reads the host's "+" and "T" packets; `done` when the start is over,
    // with upload or download set when the host asked for a transfer.
    void BPlusProcessDle(bool start, bool timedOut, bool& upload, bool& download, bool& done);

    // --- status ---
    uint16_t ProtocolStatus() const { return Rec_.ProtocolStatus; }
    int64_t FileLength() const { return Rec_.SrcFileLen; }
    int64_t InitialPosition() const { return Rec_.InitFilePos; }
    int64_t BytesTransferred();
    int64_t BytesRemaining();
    int32_t ElapsedTicks() const { return Rec_.ElapsedTicks; }
    bool InProgress() const { return Rec_.StatusNest != 0; }
    int32_t ProtocolError() const { return Rec_.ProtocolError; }

    // --- events (run on the creating thread) ---
    // `accept` comes in true, except for a file the host asks for (B+
    // upload), which goes only when set true here.
    std::function<void(TPxCustomProtocol&, bool& accept, std::string& name)> OnProtocolAccept;
    std::function<void(TPxCustomProtocol&, int error)> OnProtocolError;
    std::function<void(TPxCustomProtocol&, int error)> OnProtocolFinish;
    std::function<void(TPxCustomProtocol&, uint16_t log)> OnProtocolLog;
    std::function<void(TPxCustomProtocol&, std::string& name)> OnProtocolNextFile;
    std::function<void(TPxCustomProtocol&, TWriteFailAction& resume)> OnProtocolResume;
    std::function<void(TPxCustomProtocol&, uint16_t options)> OnProtocolStatus;

    ProtocolData& Record() { return Rec_; }

protected:
    LResult HandleNotify(const Message& m);

private:
    void SetFlag(uint16_t f, bool on);
    void ApplyZmodemSettings();
    // Engine settings of the Xmodem/Ymodem and ASCII engines, when selected.
    int InitXYAsciiEngine(TProtocolType t);
    void ApplyAsciiSettings();
    void ApplyKermit();
    void Begin(bool transmit);
    bool Transmit_ = false;   // the direction of the last transfer begun
    void ComputeCps();
    void SelectBPlus();

    ProtocolData Rec_;
    TProtocolType Type_ = ptNoProtocol;
    TPxCustomComPort* ComPort_ = nullptr;
    TPxAbstractStatus* Status_ = nullptr;
    TPxProtocolLog* Log_ = nullptr;
    std::unique_ptr<MessageTarget> Target_;
    bool CpsComputed_ = false;
    ProtocolStateFn Running_ = nullptr;

    // Cached engine settings.
    uint16_t XYBlockWait_ = 91;
    bool ZOverride_ = false, ZSkipNoFile_ = false, ZRecover_ = false, Z8K_ = false;
    TZmodemFileOptions ZFileOption_ = zfoWriteNewer;
    uint16_t ZFinishRetry_ = 0;
    uint16_t KMaxLen_ = 80, KMaxWindows_ = 0, KTurnDelay_ = 0, KTimeout_ = 5, KPadCount_ = 0;
    char KPadChar_ = 0, KTerminator_ = 13, KCtlPrefix_ = '#', KHighbitPrefix_ = 'Y', KRepeatPrefix_ = '~';
    uint16_t ACharDelay_ = 0, ALineDelay_ = 0, AEOFTimeout_ = 364;
    char AEOLChar_ = 13;
    TAsciiEOLTranslation ACRTrans_ = aetNone, ALFTrans_ = aetNone;
};

class TPxProtocol : public TPxCustomProtocol {
public:
    using TPxCustomProtocol::TPxCustomProtocol;
};

}  // namespace pellix
