// TPxProtocol, its history writer and the status-window base.
#include "protocols/protocol_component.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "comm/error_codes.h"
#include "comm/exceptions.h"
#include "protocols/framework.h"
#include "protocols/ascii.h"
#include "protocols/bplus.h"
#include "protocols/xmodem.h"
#include "protocols/kermit.h"
#include "protocols/zmodem.h"

namespace pellix {

// Maps a protocol type number to the name used in the history log; any value outside 0 to 10 gives
// "None".
std::string ProtocolName(int type) {
    static const char* names[] = {"None",    "Xmodem",  "XmodemCRC", "Xmodem1K", "Xmodem1KG", "Ymodem",
                                  "YmodemG", "Zmodem",  "Kermit",    "Ascii",    "B+"};
    return type >= 0 && type <= 10 ? names[type] : "None";
}

// ---------------------------------------------------------------- history

void TPxProtocolLog::UpdateLog(uint16_t log) {
    // Nothing is logged without a history file name and an attached protocol.
    if (HistoryName_.empty() || !Protocol_) return;
    TPxCustomProtocol& cp = *Protocol_;
    // The history file is opened for appending and closed again after each entry; if it cannot be
    // opened, an exception is raised from errno.
    std::FILE* f = std::fopen(HistoryName_.c_str(), "ab");
    if (!f) RaiseException(ErrnoToErrorCode(errno));
    char date[128];
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    // %x and %X give the date and time in the current locale's form.
    std::strftime(date, sizeof date, "%x %X", &tm);
    const std::string P = ProtocolName(cp.ProtocolType());
    const std::string F = cp.FileName();
    const std::string S = StatusText(cp.ProtocolStatus());
    // Log codes below 4 are treated as receive codes.
    const std::string T = log < 4 ? " receive " : " transmit ";
    std::string out;
    switch (log) {
    case lfReceiveStart:
    case lfTransmitStart: out = P + T + "started on  " + date + " : " + F + "\r\n"; break;
    case lfReceiveOk:
    case lfTransmitOk: {
        out = P + T + "finished OK " + date + " : " + F + "\r\n";
        const int64_t size = cp.FileLength();
        const int32_t ticks = cp.ElapsedTicks();
        const int32_t secs = SecsFromTicks(ticks);
        // The rate is bytes per second only when at least 18 ticks and one second have passed; for
        // shorter transfers the whole size is used. For example, 120000 bytes over 60 s gives
        // 2000.
        uint16_t cps = static_cast<uint16_t>(ticks >= 18 && secs > 0 ? size / secs : size);
        char elapsed[32], line[160];
        char ms[16];
        std::snprintf(ms, sizeof ms, "%d:%02d", secs / 60, secs % 60);
        // Minutes and seconds are right-aligned in six characters, so 125 s gives "  2:05".
        std::snprintf(elapsed, sizeof elapsed, "%6s", ms);
        std::snprintf(line, sizeof line, "   Elapsed time: %s   CPS: %u   Size: %lld\r\n", elapsed, cps,
                      static_cast<long long>(size));
        out += line;
        out += "\r\n";
        break;
    }
    case lfReceiveFail: out = P + " receive failed " + F + " " + S + "\r\n\r\n"; break;
    case lfReceiveSkip: out = P + " receive skipped " + F + " " + S + "\r\n\r\n"; break;
    case lfTransmitFail: out = P + " transmit failed " + F + " " + S + "\r\n\r\n"; break;
    case lfTransmitSkip: out = P + " transmit skipped " + F + " " + S + "\r\n\r\n"; break;
    default: break;
    }
    std::fwrite(out.data(), 1, out.size(), f);
    std::fclose(f);
    // A failed receive may delete the partial file: always under dfAlways, and under
    // dfNonRecoverable only for types other than Zmodem and B+.
    if (log == lfReceiveFail) {
        const bool resumable = cp.ProtocolType() == ptZmodem || cp.ProtocolType() == ptBPlus;
        if (DeleteFailed_ == dfAlways || (DeleteFailed_ == dfNonRecoverable && !resumable)) ::unlink(F.c_str());
    }
}

// ---------------------------------------------------------------- component

TPxCustomProtocol::TPxCustomProtocol() {
    // Default waits and retry limit placed in the record that every engine reads.
    Rec_.FinishWait = 364;
    Rec_.HandshakeWait = 182;
    Rec_.HandshakeRetry = 10;
    Rec_.TransmitTimeout = 1092;
    Rec_.UpcaseFileNames = true;
    // The component needs a message loop on its thread: engine notifications arrive as messages
    // routed to HandleNotify, and without a loop construction fails with ecInternal.
    MessageLoop* loop = MessageLoop::ForCurrentThread();
    if (!loop) RaiseException(ecInternal);
    Target_ = std::make_unique<MessageTarget>(*loop, [this](const Message& m) { return HandleNotify(m); });
    Rec_.Notify = Target_->Ref();
}

TPxCustomProtocol::~TPxCustomProtocol() {
    // The notify target is dropped first; then the engine area of the current type is released.
    Target_.reset();
    if (Type_ == ptZmodem) DoneZmodem(Rec_);
    if (Type_ == ptKermit) DoneKermit(Rec_);
    if (Type_ == ptBPlus) DoneBPlus(Rec_);
    Type_ = ptNoProtocol;
}

void TPxCustomProtocol::Assign(TPxCustomProtocol& src) {
    const TProtocolType type = src.Type_;
    // Both sides drop their engine first, so the record copy holds no engine state; src then gets
    // its type back, and this side builds its own engine and applies the copied settings.
    SetProtocolType(ptNoProtocol);
    src.SetProtocolType(ptNoProtocol);
    Rec_.CopyFrom(src.Rec_);
    // CopyFrom took src's notify target, but notifications for this component must reach its own.
    Rec_.Notify = Target_->Ref();
    XYBlockWait_ = src.XYBlockWait_;
    ZOverride_ = src.ZOverride_;
    ZSkipNoFile_ = src.ZSkipNoFile_;
    ZRecover_ = src.ZRecover_;
    Z8K_ = src.Z8K_;
    ZFileOption_ = src.ZFileOption_;
    ZFinishRetry_ = src.ZFinishRetry_;
    KMaxLen_ = src.KMaxLen_;
    KMaxWindows_ = src.KMaxWindows_;
    KTurnDelay_ = src.KTurnDelay_;
    KTimeout_ = src.KTimeout_;
    KPadCount_ = src.KPadCount_;
    KPadChar_ = src.KPadChar_;
    KTerminator_ = src.KTerminator_;
    KCtlPrefix_ = src.KCtlPrefix_;
    KHighbitPrefix_ = src.KHighbitPrefix_;
    KRepeatPrefix_ = src.KRepeatPrefix_;
    ACharDelay_ = src.ACharDelay_;
    ALineDelay_ = src.ALineDelay_;
    AEOFTimeout_ = src.AEOFTimeout_;
    AEOLChar_ = src.AEOLChar_;
    ACRTrans_ = src.ACRTrans_;
    ALFTrans_ = src.ALFTrans_;
    OnProtocolAccept = src.OnProtocolAccept;
    OnProtocolError = src.OnProtocolError;
    OnProtocolFinish = src.OnProtocolFinish;
    OnProtocolLog = src.OnProtocolLog;
    OnProtocolNextFile = src.OnProtocolNextFile;
    OnProtocolResume = src.OnProtocolResume;
    OnProtocolStatus = src.OnProtocolStatus;
    src.SetProtocolType(type);
    SetProtocolType(type);
}

void TPxCustomProtocol::SetComPort(TPxCustomComPort* port) {
    ComPort_ = port;
    // The port handle is 0 when no port is set or the port is closed.
    Rec_.Port = port && port->Open() ? port->Handle() : 0;
}

void TPxCustomProtocol::SetFlag(uint16_t f, bool on) {
    // f may hold several flag bits, and all of them are set or cleared together.
    if (on) Rec_.Flags |= f;
    else Rec_.Flags &= static_cast<uint16_t>(~f);
}

void TPxCustomProtocol::SetStatusDisplay(TPxAbstractStatus* s) {
    Status_ = s;
    // Links back so that the display and the log can read this protocol.
    if (s) s->SetProtocol(this);
}

void TPxCustomProtocol::SetProtocolLog(TPxProtocolLog* l) {
    Log_ = l;
    if (l) l->SetProtocol(this);
}

void TPxCustomProtocol::SetDestinationDirectory(const std::string& v) {
    // Paths are never cut: a cut one points somewhere else.
    Rec_.DestDir = v;
}

void TPxCustomProtocol::SetFileMask(const std::string& v) { Rec_.FileMask = v.substr(0, kMaxPassString); }

void TPxCustomProtocol::SetFileName(const std::string& v) {
    // Ignored while a file is open, so the name of the file in use cannot change under the engine.
    if (Rec_.FileOpen) return;
    std::string name = v;
    // A bare name lives in the destination directory.
    if (name.find('/') == std::string::npos) name = JoinPath(Rec_.DestDir, name);
    Rec_.PathName = name;
}

void TPxCustomProtocol::ApplyZmodemSettings() {
    ZmodemArea& a = ZArea(Rec_);
    a.OptionOverride = ZOverride_;
    // FileMgmt carries the file option in its low bits, with the skip flag ORed on top.
    a.FileMgmt = static_cast<uint16_t>((ZSkipNoFile_ ? ZMSKNOLOC : 0) | ZFileOption_);
    a.Recover = ZRecover_;
    CheckException(::pellix::SetZmodem8K(Rec_, Z8K_));
    CheckException(::pellix::SetZmodemFinishRetry(Rec_, ZFinishRetry_));
}

// Values up to 94 are the short maximum length, larger ones the long packet
// length; a window count of 0 turns windows off.
void TPxCustomProtocol::ApplyKermit() {
    // Acts only with the Kermit engine loaded; SetProtocolType calls it after each change of type,
    // so stored values reach a new engine.
    if (Type_ != ptKermit) return;
    // Long packets are turned off before the short maximum is set: 80 selects short packets of 80,
    // while 1000 selects long packets of 1000.
    if (KMaxLen_ <= kKermitMaxShortLen) {
        CheckException(SetKermitLongPackets(Rec_, 0));
        CheckException(::pellix::SetKermitMaxLen(Rec_, KMaxLen_));
    } else {
        CheckException(SetKermitLongPackets(Rec_, KMaxLen_));
    }
    CheckException(SetKermitWindows(Rec_, KMaxWindows_));
    CheckException(::pellix::SetKermitSWCTurnDelay(Rec_, KTurnDelay_));
    CheckException(::pellix::SetKermitTimeoutSecs(Rec_, KTimeout_));
    CheckException(::pellix::SetKermitPadCharacter(Rec_, static_cast<uint8_t>(KPadChar_)));
    CheckException(::pellix::SetKermitPadCount(Rec_, KPadCount_));
    CheckException(::pellix::SetKermitTerminator(Rec_, static_cast<uint8_t>(KTerminator_)));
    CheckException(::pellix::SetKermitCtlPrefix(Rec_, static_cast<uint8_t>(KCtlPrefix_)));
    CheckException(SetKermitHibitPrefix(Rec_, static_cast<uint8_t>(KHighbitPrefix_)));
    CheckException(::pellix::SetKermitRepeatPrefix(Rec_, static_cast<uint8_t>(KRepeatPrefix_)));
}

std::string TPxCustomProtocol::KermitRemoteError() const {
    // Empty unless a Kermit engine exists; otherwise the peer's error text from the engine area,
    // passed through ShownText.
    return Type_ == ptKermit && Rec_.Engine ? ShownText(static_cast<const KermitArea&>(*Rec_.Engine).RemoteError) : "";
}

std::string TPxCustomProtocol::PeerFailureText() const {
    const std::string secs = std::to_string(Rec_.NoProgressSecs) + " s";
    // A stall takes precedence, and only with no stall does the peer's Kermit error text, if any,
    // explain the failure; NoProgressSecs 30 on a silent line gives "no answer from the other side
    // for 30 s".
    switch (Rec_.Stall) {
    case TStall::Silent: return "no answer from the other side for " + secs;
    case TStall::Noise:
        return Transmit_ ? "no acknowledgement from the receiver for " + secs + " (only noise came back)"
                        : "nothing usable from the sender for " + secs + " (only noise came in)";
    case TStall::None: break;
    }
    const std::string remote = KermitRemoteError();
    return remote.empty() ? "" : "the other side reported: " + remote;
}

void TPxCustomProtocol::SetProtocolType(TProtocolType t) {
    if (t == Type_) return;
    if (Type_ == ptZmodem) DoneZmodem(Rec_);
    if (Type_ == ptKermit) DoneKermit(Rec_);
    if (Type_ == ptBPlus) DoneBPlus(Rec_);
    // The old engine is released and Type_ cleared before the new one is built, so if its init
    // throws, the component is left with no protocol.
    Rec_.Engine.reset();
    Type_ = ptNoProtocol;
    if (t == ptNoProtocol) return;
    int r = ecBadProtocolFunction;
    if (t == ptZmodem) r = InitZmodem(Rec_);
    else if (t == ptKermit) r = InitKermit(Rec_);
    else if (t == ptBPlus) {
        // B+ gets the line's character rate before its engine is built.
        ComputeCps();
        r = InitBPlus(Rec_);
    }
    else r = InitXYAsciiEngine(t);
    CheckException(r);
    Type_ = t;
    // After a successful init, the stored settings for the new type are applied; the Ascii and
    // Kermit apply calls return at once for other types.
    if (t == ptZmodem) ApplyZmodemSettings();
    if (t >= ptXmodem && t <= ptYmodemG) CheckException(::pellix::SetXYmodemBlockWait(Rec_, XYBlockWait_));
    ApplyAsciiSettings();
    ApplyKermit();
}

int TPxCustomProtocol::InitXYAsciiEngine(TProtocolType t) {
    switch (t) {
    case ptXmodem:
    case ptXmodemCRC:
    case ptXmodem1K:
    // The flags follow the type: the second is set for every variant but plain Xmodem, the third
    // for 1K and 1KG, and the last only for 1KG.
    case ptXmodem1KG: return InitXmodem(Rec_, t != ptXmodem, t == ptXmodem1K || t == ptXmodem1KG, t == ptXmodem1KG);
    case ptYmodem:
    case ptYmodemG: return InitYmodem(Rec_, t == ptYmodemG);
    case ptAscii: return InitAscii(Rec_);
    default: return ecBadProtocolFunction;
    }
}

void TPxCustomProtocol::SetXYmodemBlockWait(uint16_t v) {
    // The value is always stored for later use, but it is passed to the engine now only for Xmodem
    // and Ymodem types.
    XYBlockWait_ = v;
    if (Type_ >= ptXmodem && Type_ <= ptYmodemG) CheckException(::pellix::SetXYmodemBlockWait(Rec_, v));
}

void TPxCustomProtocol::ApplyAsciiSettings() {
    if (Type_ != ptAscii) return;
    CheckException(SetAsciiDelays(Rec_, ALineDelay_, ACharDelay_));
    CheckException(::pellix::SetAsciiEOLChar(Rec_, static_cast<uint8_t>(AEOLChar_)));
    CheckException(SetAsciiTranslations(Rec_, ACRTrans_, ALFTrans_));
    CheckException(::pellix::SetAsciiEOFTimeout(Rec_, AEOFTimeout_));
}

void TPxCustomProtocol::SetBlockCheckMethod(TBlockCheckMethod v) {
    // Ignored during a transfer or when unchanged. For Xmodem a change of check is a change of
    // type, which rebuilds the engine; Zmodem takes only the two CRCs, Kermit the two checksums
    // and its CRC, and other types ignore the request.
    if (v == Rec_.CheckType || InProgress()) return;
    switch (Type_) {
    case ptXmodem:
        if (v == bcmCrc16) SetProtocolType(ptXmodemCRC);
        break;
    case ptXmodemCRC:
        if (v == bcmChecksum) SetProtocolType(ptXmodem);
        break;
    case ptZmodem:
        if (v == bcmCrc16 || v == bcmCrc32) Rec_.CheckType = v;
        break;
    case ptKermit:
        if (v == bcmChecksum || v == bcmChecksum2 || v == bcmCrcK) Rec_.CheckType = v;
        break;
    default: break;
    }
}

bool TPxCustomProtocol::ZmodemOptionOverride() const {
    // Each Zmodem getter reads the live engine area while Zmodem is loaded and the stored value
    // otherwise; each setter stores the value and also updates a loaded engine.
    return Type_ == ptZmodem ? static_cast<const ZmodemArea&>(*Rec_.Engine).OptionOverride : ZOverride_;
}
void TPxCustomProtocol::SetZmodemOptionOverride(bool v) {
    ZOverride_ = v;
    if (Type_ == ptZmodem) ZArea(Rec_).OptionOverride = v;
}
bool TPxCustomProtocol::ZmodemSkipNoFile() const {
    return Type_ == ptZmodem ? (static_cast<const ZmodemArea&>(*Rec_.Engine).FileMgmt & ZMSKNOLOC) != 0
                             : ZSkipNoFile_;
}
void TPxCustomProtocol::SetZmodemSkipNoFile(bool v) {
    ZSkipNoFile_ = v;
    if (Type_ == ptZmodem) {
        auto& m = ZArea(Rec_).FileMgmt;
        m = static_cast<uint16_t>(v ? (m | ZMSKNOLOC) : (m & ~ZMSKNOLOC));
    }
}
TZmodemFileOptions TPxCustomProtocol::ZmodemFileOption() const {
    // The file option is the low three bits of FileMgmt.
    return Type_ == ptZmodem ? static_cast<TZmodemFileOptions>(static_cast<const ZmodemArea&>(*Rec_.Engine).FileMgmt & 7)
                             : ZFileOption_;
}
void TPxCustomProtocol::SetZmodemFileOption(TZmodemFileOptions v) {
    // zfoWriteCrc and any value past zfoWriteProtect are rejected without notice.
    if (v == zfoWriteCrc || v > zfoWriteProtect) return;
    ZFileOption_ = v;
    if (Type_ == ptZmodem) {
        auto& m = ZArea(Rec_).FileMgmt;
        // Replaces the option bits but keeps the skip flag.
        m = static_cast<uint16_t>((m & ZMSKNOLOC) | v);
    }
}
bool TPxCustomProtocol::ZmodemRecover() const {
    return Type_ == ptZmodem ? static_cast<const ZmodemArea&>(*Rec_.Engine).Recover : ZRecover_;
}
void TPxCustomProtocol::SetZmodemRecover(bool v) {
    ZRecover_ = v;
    if (Type_ == ptZmodem) ZArea(Rec_).Recover = v;
}
bool TPxCustomProtocol::Zmodem8K() const {
    return Type_ == ptZmodem ? static_cast<const ZmodemArea&>(*Rec_.Engine).Use8K : Z8K_;
}
void TPxCustomProtocol::SetZmodem8K(bool v) {
    Z8K_ = v;
    if (Type_ == ptZmodem) CheckException(::pellix::SetZmodem8K(Rec_, v));
}
uint16_t TPxCustomProtocol::ZmodemFinishRetry() const {
    return Type_ == ptZmodem ? static_cast<const ZmodemArea&>(*Rec_.Engine).FinishRetry : ZFinishRetry_;
}
void TPxCustomProtocol::SetZmodemFinishRetry(uint16_t v) {
    ZFinishRetry_ = v;
    if (Type_ == ptZmodem) CheckException(::pellix::SetZmodemFinishRetry(Rec_, v));
}

// With a port set, the engine's reported figures are used; otherwise the record's own counters.
int64_t TPxCustomProtocol::BytesTransferred() { return Rec_.Port ? ReportedBytesTransferred(Rec_) : Rec_.BytesTransferred; }
int64_t TPxCustomProtocol::BytesRemaining() { return Rec_.Port ? ReportedBytesRemaining(Rec_) : Rec_.BytesRemaining; }

void TPxCustomProtocol::Begin(bool transmit) {
    Transmit_ = transmit;
    // The direction is recorded even when no protocol is chosen, and in that case nothing starts.
    if (Type_ == ptNoProtocol) return;
    if (!ComPort_) RaiseException(ecPortNotAssigned);
    Rec_.Port = ComPort_->Handle();
    ComputeCps();
    const EngineEntry& e = EngineFor(Type_);
    ProtocolStateFn fn = transmit ? e.TransmitFn : e.ReceiveFn;
    ProtocolPrepFn prep = transmit ? e.TransmitPrep : e.ReceivePrep;
    // Both the step function and its preparation must exist for the type and direction; otherwise
    // ecBadProtocolFunction is raised.
    if (!fn || !prep) RaiseException(ecBadProtocolFunction);
    // Running_ keeps the step function for CancelTransfer and for the B+ upload check in
    // HandleNotify.
    Running_ = fn;
    ProtocolStart(Rec_, Type_, fn, prep);
}

void TPxCustomProtocol::ComputeCps() {
    // Computed once, and only from an open port.
    if (CpsComputed_ || !ComPort_ || !ComPort_->Open()) return;
    Rec_.Port = ComPort_->Handle();
    CpsComputed_ = true;
    uint32_t baud = 0;
    int parity = 0, dataBits = 8, stopBits = 1;
    int bits = 10;
    // Bits per character are the data bits plus two, plus one for parity; without line settings 10
    // is assumed. For example, 9600 baud with 8 data bits and no parity gives 960 characters per
    // second.
    if (GetLine(Rec_.Port, baud, parity, dataBits, stopBits) == 0) bits = dataBits + 2 + (parity != 0 ? 1 : 0);
    // The rate is clamped to fit 16 bits.
    Rec_.ActCPS = static_cast<uint16_t>(std::min<uint32_t>(baud / static_cast<uint32_t>(bits), 0xFFFF));
}

void TPxCustomProtocol::SelectBPlus() {
    SetProtocolType(ptBPlus);
    // Raises if the change of type did not take hold.
    if (Type_ != ptBPlus) RaiseException(ecBadProtocolFunction);
    if (!ComPort_) RaiseException(ecPortNotAssigned);
    Rec_.Port = ComPort_->Handle();
    ComputeCps();
}

void TPxCustomProtocol::BPlusAnswerEnq() {
    SelectBPlus();
    CheckException(::pellix::BPlusAnswerEnq(Rec_));
}

void TPxCustomProtocol::BPlusSendIdentification(int columns, int rows) {
    SelectBPlus();
    CheckException(::pellix::BPlusSendIdentification(Rec_, columns, rows));
}

int TPxCustomProtocol::BPlusStartFromDle() {
    SelectBPlus();
    // Returns the engine's result as it is instead of raising.
    return ::pellix::BPlusStartFromDle(Rec_);
}

void TPxCustomProtocol::BPlusProcessDle(bool start, bool timedOut, bool& upload, bool& download, bool& done) {
    SelectBPlus();
    CheckException(::pellix::BPlusProcessDle(Rec_, start, timedOut, upload, download, done));
}

void TPxCustomProtocol::BeginTransmit() { Begin(true); }
void TPxCustomProtocol::BeginReceive() { Begin(false); }

void TPxCustomProtocol::CancelTransfer() {
    // Does nothing unless a transfer is running; the step function receives apx_Cancel with the
    // port handle in the high 16 bits of lParam.
    if (!InProgress() || !Running_) return;
    Running_(nullptr, apx_Cancel, 0, static_cast<LParam>(uint32_t(Rec_.Port) << 16));
}

LResult TPxCustomProtocol::HandleNotify(const Message& m) {
    switch (m.Msg) {
    case apx_Status:
        // soFirst and soLast in wParam tell the display whether this is the first or the last
        // update.
        if (Status_) Status_->UpdateDisplay((m.wParam & soFirst) != 0, (m.wParam & soLast) != 0);
        if (OnProtocolStatus) OnProtocolStatus(*this, static_cast<uint16_t>(m.wParam));
        return 0;
    case apx_Log:
        if (Log_) Log_->UpdateLog(static_cast<uint16_t>(m.wParam));
        if (OnProtocolLog) OnProtocolLog(*this, static_cast<uint16_t>(m.wParam));
        return 0;
    case apx_NextFile: {
        // lParam points to the string that receives the next name; with no handler the file mask
        // picks it, and an empty name returns 0, meaning there are no more files.
        auto* out = reinterpret_cast<std::string*>(m.lParam);
        std::string name;
        if (OnProtocolNextFile) OnProtocolNextFile(*this, name);
        else NextFileByMask(Rec_, name);
        if (name.empty()) return 0;
        *out = name;
        return 1;
    }
    case apx_AcceptFile: {
        // lParam points to the proposed name, which the handler may change; returning 1 accepts
        // the file under the name written back.
        auto* io = reinterpret_cast<std::string*>(m.lParam);
        // A file the host asks for (a B+ upload) goes only when the
        // application says so; everything else is taken unless refused.
        bool accept = !(Type_ == ptBPlus && Running_ && Running_ == EngineFor(ptBPlus).TransmitFn);
        std::string name = *io;
        if (OnProtocolAccept) OnProtocolAccept(*this, accept, name);
        if (!accept) return 0;
        *io = name;
        return 1;
    }
    case apx_Finish:
        // Cleared so that CancelTransfer and the B+ upload check no longer see a running transfer.
        Running_ = nullptr;
        if (OnProtocolFinish) OnProtocolFinish(*this, static_cast<int16_t>(m.wParam));
        return 0;
    case apx_Resume: {
        auto r = static_cast<TWriteFailAction>(m.wParam);
        if (OnProtocolResume) OnProtocolResume(*this, r);
        // Returns the action the handler chose, or the engine's proposal if no handler changed it.
        return r;
    }
    case apx_Error:
        if (OnProtocolError) OnProtocolError(*this, static_cast<int16_t>(m.wParam));
        return 0;
    default: return 0;
    }
}

}  // namespace pellix
