// The Xmodem engine (checksum, CRC, 1K, 1K-G) and the Ymodem engine (batch,
// block 0, G) that runs the Xmodem machine for each file's data; plus the
// loop that drives a state machine from dispatcher calls, shared with the
// ASCII engine.
#pragma once
#include <cstdint>
#include <vector>

#include "protocols/protocol_data.h"
#include "protocols/xmodem_framer.h"

namespace pellix {

enum class XTxState : uint8_t {
    Initial, Handshake, GetBlock, WaitRoom, SendBlock, WaitDrain, WaitReply, WaitLastDrain, SendEot,
    ResendEot, WaitEotReply, Finished, Done
};
enum class XRxState : uint8_t { Initial, Start, WaitBlock, Collect, Check, Rejected, Finished, Done };
enum class YTxState : uint8_t {
    Handshake, WaitHandshake, NextFile, SendBlock0, WaitDrain, WaitBlock0Reply, Data, RunXmodem, EndBatch,
    WaitEnd, Done
};
enum class YRxState : uint8_t {
    NextFile, SendHandshake, WaitFirst, WaitBlock0, CollectBlock0, CheckBlock0, ReceiveData, RunXmodem, End, Done
};

constexpr uint16_t kXMaxBlockErrors = 5;
constexpr uint16_t kXDefaultBlockWait = 91;
constexpr uint16_t kXOverhead = 5;
constexpr uint16_t kXTurnDelayMs = 1000;
constexpr int kXEotNaksToGiveUp = 3;
constexpr int kXCansToCancel = 3;
// A sender takes two CANs in a row for a cancel, as the receivers send them.
constexpr int kXSenderCansToCancel = 2;
// The sender waits this many block waits for a reply, the receiver one.
constexpr int kXSenderWaitFactor = 2;
// "C" answered this many times without a block: fall back to checksum.
constexpr int kXCrcTries = 3;

struct XmodemArea : EngineArea {
    std::unique_ptr<EngineArea> Clone() const override { return std::make_unique<XmodemArea>(*this); }

    // Settings.
    bool Crc = false, OneK = false, G = false;
    uint16_t MaxBlockErrors = kXMaxBlockErrors;
    uint16_t BlockWait = kXDefaultBlockWait;
    uint8_t StartChar = kSoh;
    bool Sub = false;   // run by the Ymodem engine for one file
    // Run on a received file's success before it is logged (Ymodem: length cut,
    // date); false when the file turns out not to be the one announced.
    bool (*AfterFile)(ProtocolData& p) = nullptr;

    // Running.
    XTxState Tx = XTxState::Initial;
    XRxState Rx = XRxState::Initial;
    uint8_t HandshakeChar = kNak;
    int EotCount = 0, CanCount = 0, EotNaks = 0;
    uint8_t Expected = 1;     // next block number (low 8 bits)
    std::vector<uint8_t> Work;
    int ReadSize = 0;
    bool AtEof = false;
    int RxBlockLen = kXShortBlock;
    XCollector Col;
};

struct YmodemArea : XmodemArea {
    std::unique_ptr<EngineArea> Clone() const override { return std::make_unique<YmodemArea>(*this); }
    std::vector<uint8_t> Block0;   // 1024 data bytes of the header
    int Block0Len = kXShortBlock;
    YTxState YTx = YTxState::Handshake;
    YRxState YRx = YRxState::NextFile;
    bool FirstPending = false;     // the preparer's name is not sent yet
    bool FileSent = false;
    int64_t AnnouncedLength = 0;
    bool ShortFile = false;        // the file just received fell short of its length
    int64_t Headers = 0;           // block 0s taken: each is progress
    bool HasDate = false;
    int64_t Date = 0;
};

XmodemArea& XArea(ProtocolData& p);
YmodemArea& YArea(ProtocolData& p);

// Initialisers: -8 when buffers cannot be had. The Ymodem finaliser frees block 0.
int InitXmodem(ProtocolData& p, bool crc, bool oneK, bool g);
int InitYmodem(ProtocolData& p, bool g);
void DoneYmodem(ProtocolData& p);
// The switches; -6015 outside the Xmodem and Ymodem families.
int SetXmodemCrc(ProtocolData& p, bool on);
int SetXmodem1K(ProtocolData& p, bool on);
int SetXmodemG(ProtocolData& p, bool on);
int SetXYmodemBlockWait(ProtocolData& p, uint16_t ticks);

void PrepareTransmitPartXM(ProtocolData& p);
void PrepareReceivePartXM(ProtocolData& p);
void XmodemTransmit(MessageTarget* w, MsgId msg, WParam wParam, LParam lParam);
void XmodemReceive(MessageTarget* w, MsgId msg, WParam wParam, LParam lParam);
void PrepareTransmitPartYM(ProtocolData& p);
void PrepareReceivePartYM(ProtocolData& p);
void YmodemTransmit(MessageTarget* w, MsgId msg, WParam wParam, LParam lParam);
void YmodemReceive(MessageTarget* w, MsgId msg, WParam wParam, LParam lParam);

// One step of the Xmodem machines (also run by the Ymodem engine).
enum class StepWait : uint8_t { Again, Data, Trigger };
StepWait XTxStep(ProtocolData& p, XmodemArea& a, WParam trig);
StepWait XRxStep(ProtocolData& p, XmodemArea& a, WParam trig);

// Drives a machine for one dispatcher call: carrier and cancel checks, the
// status step, then steps while they need nothing to wait for.
struct MachineOps {
    StepWait (*Step)(ProtocolData& p, WParam trig);
    bool (*Finishing)(ProtocolData& p);   // in its finishing states: no cancel, no carrier check
    bool (*Final)(ProtocolData& p);
    void (*Abort)(ProtocolData& p, bool cancel);   // to the finishing state (status already set)
    // The progress mark of the no-progress watch; without one the machine
    // has its own end (the ASCII receiver's quiet time).
    int64_t (*Progress)(ProtocolData& p) = nullptr;
};
void DriveMachine(const MachineOps& ops, MsgId msg, WParam wParam, LParam lParam);

// Reads all waiting input and returns the last handshake character in it
// (NAK, "C" or "G"), or CAN once two came in a row: stale repeats and noise
// before it do not count. kNoHandshake when only other bytes came, kNoInput
// when nothing waited.
constexpr int kNoHandshake = -1, kNoInput = -2;
int XLastHandshakeChar(ProtocolData& p, XmodemArea& a);

// Shared by the engines here: the time-out trigger test, one more block
// error (with a status update), one more handshake wait (false when the
// retries are used up: -6006 reported), the first file of a transmit (false
// when there is none: the transfer ends with -6003 or the mask's error).
bool IsTimeoutTrigger(const ProtocolData& p, WParam trig);
void CountBlockError(ProtocolData& p);
bool NextHandshakeWait(ProtocolData& p);
bool FirstFileToSend(ProtocolData& p);
// Installs an engine area of the Xmodem family and applies the switches.
int InitXYFamily(ProtocolData& p, std::unique_ptr<XmodemArea> a, TProtocolType type, bool crc, bool oneK, bool g);

// CAN CAN CAN BS BS BS after flushing the output.
void SendXCancel(ProtocolData& p);

}  // namespace pellix
