// The Zmodem engine: batch send and receive with hex and binary headers
// (CRC-16/CRC-32), ZDLE escaping, streamed data subpackets, ZRPOS recovery,
// crash recovery and the receiver's file-management options, following the
// published ZMODEM protocol description. The framer lives in
// zmodem_framer.cpp, file handling in zmodem_files.cpp, the two machines in
// zmodem_send.cpp and zmodem_receive.cpp; zmodem.cpp sets up and drives them.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "protocols/protocol_data.h"

namespace pellix {

// Frame types.
constexpr uint8_t ZRQINIT = 0, ZRINIT = 1, ZSINIT = 2, ZACK = 3, ZFILE = 4, ZSKIP = 5, ZNAK = 6, ZABORT = 7,
                  ZFIN = 8, ZRPOS = 9, ZDATA = 10, ZEOF = 11, ZFERR = 12, ZCRC = 13, ZCHALLENGE = 14,
                  ZCOMPL = 15, ZCAN = 16, ZFREECNT = 17, ZCOMMAND = 18;
constexpr uint8_t ZPAD = '*', ZDLE = 0x18, ZBIN = 'A', ZHEX = 'B', ZBIN32 = 'C';
constexpr uint8_t ZCRCE = 'h', ZCRCG = 'i', ZCRCQ = 'j', ZCRCW = 'k', ZRUB0 = 'l', ZRUB1 = 'm';
// ZRINIT capability bits (ZF0).
constexpr uint8_t CANFDX = 0x01, CANOVIO = 0x02, CANBRK = 0x04, CANFC32 = 0x20, ESCCTL = 0x40;
constexpr uint8_t ZCRESUM = 3;
constexpr uint8_t ZMSKNOLOC = 0x80;

constexpr int kZmodemBlock = 1024;
constexpr int kZmodem8KBlock = 8192;
constexpr int kZmodemDataLimit = 20;   // errors tolerated in a data phase

// Where the header reader stands: hunting "*", ZDLE, the format byte, then
// collecting a binary (CRC-16 or CRC-32) or hex header.
enum class ZHeaderPhase : uint8_t { SeekPad, SeekZdle, Format, Binary16, Binary32, Hex };

// Transmit states; those before Error are the running ones.
enum class ZTxState : uint8_t {
    Start, WaitInit, NextFile, SendFile, WaitFileReply, SendDataHeader, ReadBlock, WaitRoom, WaitAck, SendEof,
    WaitEofReply, WaitEofReplyDrained, SendFinish, WaitFinish, Error, Done, Final
};
// Receive states; those before Error are the running ones.
enum class ZRxState : uint8_t {
    RequestFile, SendInit, WaitFile, CollectInit, CollectFile, StartFile, Sync, WaitData, CollectData, Attention,
    AttentionPause, WaitEof, CheckEnd, SendFinish, WaitOO, Error, WaitDrain, Done, Final
};

struct ZmodemArea : EngineArea {
    std::unique_ptr<EngineArea> Clone() const override;

    // Settings.
    bool OptionOverride = false;
    bool Recover = false;
    bool Use8K = false;
    uint16_t FileMgmt = zfoWriteNewer;   // low 3 bits option, bit 7 skip-if-no-local-file
    uint16_t FinishRetry = 3;

    // Negotiated.
    uint16_t SenderMgmt = 0;             // the management the sender asked for the current file
    bool UseCrc32 = false;
    bool ReceiverCrc32 = true;
    bool EscapeAll = false;
    uint16_t RcvBuffLen = 0;
    uint8_t ConvOpt = 0, TransOpt = 0;
    std::string Attention;

    // Header in progress.
    ZHeaderPhase HdrState = ZHeaderPhase::SeekPad;
    int HdrIdx = 0;
    bool HdrCrc32 = false;
    bool HexTrail = false;   // CR/LF of a hex header may still come
    uint8_t HdrRaw[16] = {};
    int HexNibble = -1;
    uint8_t RcvType = 0;
    uint8_t RcvFormat = 0;   // ZBIN, ZHEX or ZBIN32 of the last header
    uint8_t RcvHdr[4] = {};
    uint32_t RcvPos = 0;
    uint8_t AnswerType = ZRINIT;
    uint32_t Garbage = 0;   // bytes read since the last header that were none

    // Data.
    std::vector<uint8_t> Block;   // received or outgoing block (max block)
    int DataCount = 0;
    bool CrcPhase = false;
    int CrcCount = 0;
    uint8_t CrcBytes[4] = {};
    uint8_t EndType = 0;
    bool ZdlePending = false;
    std::vector<uint8_t> Out;     // escaped outgoing subpacket
    int OutLen = 0;
    uint8_t OutEnd = 0;
    int OutSize = 0;              // data bytes in Out
    int BatchLimit = 0;           // Out is filled with subpackets up to this length
    bool OutEof = false;
    int64_t SinceCrcw = 0;
    uint8_t LastSent = 0;
    bool Recovering = false;
    int64_t GrowAt = 0;           // while recovering: the length doubles once the receiver confirms this
    bool SyncBlock = false;       // the next block waits for its ZACK: back in step before streaming on
    bool SyncWait = false;        // the ZCRCW queued is such a block
    int EofTries = 0;             // ZEOFs unanswered since the receiver last moved
    uint32_t LastRpos = 0xFFFFFFFF;
    int RposSame = 0;
    int64_t LastSyncOfs = -1;
    int64_t AckedOfs = 0;    // where the receiver last confirmed it stands
    int64_t LastQOfs = 0;    // end of the last subpacket that asked for a ZACK
    bool WindowFull = false;

    // The attention string going out after a data error.
    size_t AttnPos = 0;
    int32_t AttnBudget = 0;   // ticks of pauses and breaks still allowed

    // Progress watch: the furthest mark reached, when, and files settled.
    int64_t ProgressMark = 0;
    uint32_t ProgressAtMs = 0;
    int FilesSettled = 0, SettledSeen = 0;

    int CanCount = 0;
    int OCount = 0;
    ZTxState Tx = ZTxState::Start;
    ZRxState Rx = ZRxState::RequestFile;
    uint8_t HdrOut[4] = {};
};

ZmodemArea& ZArea(ProtocolData& p);

// Initialiser and finaliser.
int InitZmodem(ProtocolData& p);
void DoneZmodem(ProtocolData& p);
int SetZmodem8K(ProtocolData& p, bool on);
int SetZmodemFinishRetry(ProtocolData& p, uint16_t retries);

void PrepareTransmitPartZM(ProtocolData& p);
void PrepareReceivePartZM(ProtocolData& p);
void ZmodemTransmit(MessageTarget* w, MsgId msg, WParam wParam, LParam lParam);
void ZmodemReceive(MessageTarget* w, MsgId msg, WParam wParam, LParam lParam);

// --- the framer, exposed for tests and the fuzz target ---
// Results of reading a header from the engine input.
constexpr int zrNeedMore = 0, zrHeader = 1, zrBadHeader = -1, zrCancel = -2;
int ZReadHeader(ProtocolData& p, ZmodemArea& a);
// Results of collecting a data subpacket: need more, a complete one (end type
// in a.EndType), a bad check, too long, cancel.
constexpr int zdNeedMore = 0, zdDone = 1, zdBadCrc = -1, zdTooLong = -2, zdCancel = -3;
int ZCollectData(ProtocolData& p, ZmodemArea& a);
void ZStartData(ZmodemArea& a);
// Appends the escaped form of `n` bytes to out (tracking the CR-after-@ rule).
void ZEscapeInto(ZmodemArea& a, const uint8_t* data, int n, std::vector<uint8_t>& out, int& len);
std::string ZHexHeader(uint8_t type, const uint8_t hdr[4]);
std::vector<uint8_t> ZBinHeader(ZmodemArea& a, uint8_t type, const uint8_t hdr[4]);
// Escaped subpacket: data, ZDLE end, check (and XON after ZCRCW).
std::vector<uint8_t> ZSubpacket(ZmodemArea& a, const uint8_t* data, int n, uint8_t end);

}  // namespace pellix
