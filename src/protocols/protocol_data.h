// The protocol record shared by every transfer engine, with the enumerations,
// status and log codes and the notification messages engines send to their
// component.
#pragma once
#include <array>
#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "comm/dispatcher.h"
#include "platform/message_loop.h"
#include "platform/tick.h"

namespace pellix {

enum TProtocolType : uint8_t {
    ptNoProtocol, ptXmodem, ptXmodemCRC, ptXmodem1K, ptXmodem1KG, ptYmodem, ptYmodemG,
    ptZmodem, ptKermit, ptAscii, ptBPlus
};
enum TBlockCheckMethod : uint8_t { bcmNone, bcmChecksum, bcmChecksum2, bcmCrc16, bcmCrc32, bcmCrcK };
enum TZmodemFileOptions : uint8_t {
    zfoNoOption, zfoWriteNewerLonger, zfoWriteCrc, zfoWriteAppend, zfoWriteClobber, zfoWriteNewer,
    zfoWriteDifferent, zfoWriteProtect
};
enum TWriteFailAction : uint8_t { wfWriteNone, wfWriteFail, wfWriteRename, wfWriteAnyway, wfWriteResume };
enum TAsciiEOLTranslation : uint8_t { aetNone, aetStrip, aetAddCRBefore, aetAddLFAfter };
enum TDeleteFailed : uint8_t { dfNever, dfAlways, dfNonRecoverable };
// How a transfer that got nowhere for the no-progress time ended: nothing
// came in, or only what moved nothing (noise, repeated or refused answers).
enum class TStall : uint8_t { None, Silent, Noise };

// Protocol status codes (text = string 12000 + code for 0..23).
constexpr uint16_t psOK = 0, psProtocolHandshake = 1, psInvalidDate = 2, psFileRejected = 3,
                   psFileRenamed = 4, psSkipFile = 5, psFileDoesntExist = 6, psCantWriteFile = 7,
                   psTimeout = 8, psBlockCheckError = 9, psLongPacket = 10, psDuplicateBlock = 11,
                   psProtocolError = 12, psCancelRequested = 13, psEndFile = 14, psResumeBad = 15,
                   psSequenceError = 16, psAbortNoCarrier = 17, psGotCrcE = 18, psGotCrcG = 19,
                   psGotCrcW = 20, psGotCrcQ = 21, psTryResume = 22, psHostResume = 23, psWaitAck = 24,
                   psNoHeader = 25, psGotHeader = 26, psGotData = 27, psNoData = 28;

// Log codes: below 4 receive, 4..7 transmit.
constexpr uint16_t lfReceiveStart = 0, lfReceiveOk = 1, lfReceiveFail = 2, lfReceiveSkip = 3,
                   lfTransmitStart = 4, lfTransmitOk = 5, lfTransmitFail = 6, lfTransmitSkip = 7;

// Status-notification options.
constexpr uint16_t soFirst = 1, soLast = 2;

// Notifications from an engine to its component's notification target.
constexpr MsgId apx_Cancel = 32276;
constexpr MsgId apx_Status = 32277;
constexpr MsgId apx_Log = 32278;
constexpr MsgId apx_NextFile = 32279;
constexpr MsgId apx_AcceptFile = 32280;
constexpr MsgId apx_Finish = 32281;
constexpr MsgId apx_Resume = 32282;
constexpr MsgId apx_Error = 32283;

// Flags word bits.
constexpr uint16_t afIncludeDirectory = 0x0001, afHonorDirectory = 0x0002, afRTSLowForWrite = 0x0004,
                   afAbortNoCarrier = 0x0008, afZmodem8K = 0x0040, afBP2KTransmit = 0x0080,
                   afAsciiSuppressCtrlZ = 0x0100;

constexpr int kFileBufferSize = 8192;
constexpr size_t kMaxPassString = 255;
// Local input cache of an engine: bytes taken from the dispatcher in one go.
constexpr int kEngineInputSize = 8192;

struct ProtocolData;
// A state function has the shape of a dispatcher procedure receiver.
using ProtocolStateFn = TriggerProc;
using ProtocolPrepFn = void (*)(ProtocolData& p);
using NotifyStatusFn = void (*)(ProtocolData& p, uint16_t options);
using NotifyLogFn = void (*)(ProtocolData& p, uint16_t log);
using NotifyNameFn = bool (*)(ProtocolData& p);   // next file / accept file: true = yes
using FileHookFn = int (*)(ProtocolData& p);
using ReadBlockFn = int (*)(ProtocolData& p, uint8_t* dest, int& size);   // 1 = end of file
using WriteBlockFn = int (*)(ProtocolData& p, const uint8_t* src, int size);

// Each engine keeps its own state behind this.
struct EngineArea {
    virtual ~EngineArea() = default;
    virtual std::unique_ptr<EngineArea> Clone() const = 0;
};

struct DirSearch;   // the batch mask search (framework.cpp)

struct ProtocolData {
    ProtocolData();
    ~ProtocolData();
    ProtocolData(const ProtocolData&) = delete;
    ProtocolData& operator=(const ProtocolData&) = delete;
    // Whole-record copy with a fresh lock (component assignment).
    void CopyFrom(const ProtocolData& o);

    // Dispatcher links.
    int32_t AvailTrigger = kAvailTrigger;
    int32_t TimeoutTrigger = 0;
    int32_t StatusTrigger = 0;
    int32_t OutBuffFreeTrigger = 0;
    int32_t OutBuffUsedTrigger = 0;
    int32_t NoCarrierTrigger = 0;
    PortHandle Port = 0;
    MessageTargetRef Notify;   // the component's notification target

    // Selection.
    TProtocolType ProtocolType = ptNoProtocol;
    TBlockCheckMethod CheckType = bcmNone;
    bool Batch = false;

    // Timing.
    uint16_t HandshakeRetry = 10;
    uint16_t HandshakeWait = 182;
    uint16_t TransmitTimeout = 1092;
    uint16_t FinishWait = 0;
    uint16_t NoProgressSecs = 60;   // a transfer that moves nothing this long ends (0: never)
    uint16_t StatusInterval = 10;
    uint16_t Overhead = 0;
    uint16_t TurnDelay = 0;

    uint16_t Flags = 0;
    bool UpcaseFileNames = true;
    TWriteFailAction WriteFailAction = wfWriteRename;
    uint16_t BlockLen = 128;
    uint16_t BlockNum = 0;
    uint16_t ActCPS = 0;

    // Status.
    uint16_t ProtocolStatus = psOK;
    int32_t ProtocolError = 0;
    bool ForceStatus = false;
    bool InProgress = false;   // transfer started (handshake done)
    uint16_t StatusNest = 0;
    int64_t SrcFileLen = 0;
    int64_t SrcFileDate = 0;   // seconds since 1970
    int64_t InitFilePos = 0;
    int64_t BytesRemaining = 0;
    int64_t BytesTransferred = 0;
    int32_t ElapsedTicks = 0;
    uint16_t BlockErrors = 0;
    uint16_t TotalErrors = 0;
    EventTimer Timer;
    uint16_t HandshakeAttempt = 0;
    bool FileOffered = false;

    // The no-progress watch: the engine's progress mark, when it last moved,
    // and the input taken in (used or thrown away) up to then.
    int64_t ProgressMark = 0;
    uint32_t ProgressAtMs = 0;
    uint64_t HeardBytes = 0;
    uint64_t HeardAtProgress = 0;
    TStall Stall = TStall::None;

    // File.
    std::string PathName;
    std::string FileMask = "*.*";
    std::string DestDir;
    bool FindFirst = true;
    std::unique_ptr<DirSearch> Search;
    int Fd = -1;
    bool FileOpen = false;
    std::vector<uint8_t> FileBuffer;
    int64_t StartOfs = 0, EndOfs = 0, LastOfs = 0, FileOfs = 0, EndOfDataOfs = 0;
    bool EndPending = false;
    int64_t WriteBase = 0;   // file position of offset 0 (appending receivers)

    // Held for every entry into a state function.
    std::unique_ptr<std::recursive_mutex> Lock;

    // Notification hooks.
    NotifyStatusFn ShowStatus;
    NotifyLogFn LogFile;
    NotifyNameFn NextFile;
    NotifyNameFn AcceptFile;

    // File hooks.
    FileHookFn PrepareReading;
    ReadBlockFn ReadProtocolBlock;
    FileHookFn FinishReading;
    FileHookFn PrepareWriting;
    WriteBlockFn WriteProtocolBlock;
    FileHookFn FinishWriting;

    ProtocolStateFn StateFn = nullptr;
    ProtocolPrepFn Preparer = nullptr;
    uint8_t CurrentState = 0;
    bool Running = false;   // between start and finish

    // Bytes already taken from the dispatcher but not yet used by the engine.
    std::vector<uint8_t> InBuf;
    int InPos = 0, InLen = 0;

    std::unique_ptr<EngineArea> Engine;

    bool Flag(uint16_t f) const { return (Flags & f) != 0; }
};

}  // namespace pellix
