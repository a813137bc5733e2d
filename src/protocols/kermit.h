// The Kermit engine: batch send and receive with printable packets, check
// types 1/2/3, control/eighth-bit/repeat prefixing, long packets and sliding
// windows, following the published Kermit protocol description. The framer is
// kermit_framer.*, the window table kermit_window.h, the machines
// kermit_receive.cpp and kermit_transmit.cpp, the rest kermit.cpp.
//
//   sender                              receiver
//   S  (own send-init)          ->
//                               <-      Y  (own send-init): both negotiate
//   F  (file name)              ->
//                               <-      Y
//   D n, D n+1, ... (up to the window)  ->
//                               <-      Y n / N m (gap or bad packet)
//   Z  (end of file, "D" = discard) ->
//                               <-      Y  (next F ... or)
//   B                           ->
//                               <-      Y
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "protocols/kermit_framer.h"
#include "protocols/kermit_window.h"
#include "protocols/protocol_data.h"

namespace pellix {

// Capability bits of the send-init CAPAS field.
constexpr uint8_t kKermitCapMore = 0x01, kKermitCapLong = 0x02, kKermitCapWindows = 0x04;
constexpr uint8_t kKermitDefaultMaxLen = 80;
// Offered unless told otherwise: a one-character check lets line damage
// through into the file; a peer that does not take the CRC settles on "1".
constexpr TBlockCheckMethod kKermitDefaultCheck = bcmCrcK;
constexpr int kKermitReadChunk = 1024;   // the sender reads the file this much at a time

// The send-init parameters of one side.
struct KermitOptions {
    uint8_t MaxLen = kKermitDefaultMaxLen;
    uint8_t Timeout = 5;
    uint8_t PadCount = 0;
    uint8_t PadChar = 0;
    uint8_t Terminator = '\r';
    uint8_t CtlPrefix = '#';
    uint8_t HibitPrefix = 'Y';
    char Check = '1';
    uint8_t RepeatPrefix = '~';
    uint8_t Capabilities = 0;
    uint8_t Windows = 0;
    uint16_t LongLen = 0;
};
// What a peer is taken to want before its send-init is read.
KermitOptions KermitRemoteDefaults();

enum class KRxState : uint8_t { Initial, WaitInit, WaitFile, WaitData, Error, End, Final };
enum class KTxState : uint8_t {
    SendInit, WaitInit, NextFile, SendFile, WaitFile, SendData, WaitRoom, WaitAcks, SendEof, WaitEof,
    SendBreak, WaitBreak, Error, End, Final
};

struct KermitArea : EngineArea {
    std::unique_ptr<EngineArea> Clone() const override;

    KermitOptions Local, Remote;
    uint16_t SWCTurnDelay = 0;
    // Negotiated.
    bool UseHibit = false, UseRepeat = false, UseLong = false;
    int SendMax = kKermitDefaultMaxLen;   // largest packet we send (LEN, or long length)
    int WindowSize = 1;
    bool Negotiated = false;
    TBlockCheckMethod CheckBefore = bcmChecksum, CheckAfter = bcmChecksum;   // configured, settled
    KPrefixing TxPf, RxPf;
    KPacketStyle Style;

    KPacketReader Reader;
    KermitWindow Window;
    std::vector<uint8_t> Out = std::vector<uint8_t>(kKermitPacketRoom);
    std::vector<uint8_t> Decoded;
    // Sender's file read-ahead.
    std::vector<uint8_t> ReadBuf;
    int ReadPos = 0, ReadLen = 0;
    bool ReadEof = false;

    uint8_t Seq = 0;
    KRxState Rx = KRxState::Initial;
    KTxState Tx = KTxState::SendInit;
    bool Discard = false;        // the file's "Z" carried "D"
    bool InFile = false;         // in a file's data
    bool Refilling = false;      // transmit: waiting for half the window to free
    std::vector<uint8_t> Staged; // output of the current call, written at its end
    int ArmTicks = 0;            // the wait to arm at the end of the call
    std::string RemoteError;     // text of the peer's "E" packet
};

KermitArea& KArea(ProtocolData& p);

// Initialiser, finaliser and setting routines (-6015 unless Kermit is selected).
int InitKermit(ProtocolData& p);
void DoneKermit(ProtocolData& p);
int SetKermitMaxLen(ProtocolData& p, int len);        // 1..94
int SetKermitLongPackets(ProtocolData& p, int len);   // 0 off, up to 1024
int SetKermitWindows(ProtocolData& p, int count);     // 0 off, up to 27
int SetKermitSWCTurnDelay(ProtocolData& p, uint16_t ms);
int SetKermitTimeoutSecs(ProtocolData& p, int secs);
int SetKermitPadCharacter(ProtocolData& p, uint8_t c);
int SetKermitPadCount(ProtocolData& p, int count);
int SetKermitTerminator(ProtocolData& p, uint8_t c);
int SetKermitCtlPrefix(ProtocolData& p, uint8_t c);
int SetKermitHibitPrefix(ProtocolData& p, uint8_t c);
int SetKermitRepeatPrefix(ProtocolData& p, uint8_t c);

// The send-init data field of `o` into out (13 characters); its length.
int KermitSendInit(const KermitOptions& o, uint8_t* out);
// Reads a peer's send-init over the assumed defaults.
KermitOptions KermitParseSendInit(const uint8_t* d, int n);
// Settles the negotiated settings on the peer's options; `receiver` when we
// answer the "S". Returns 0 or -8.
int KermitNegotiate(ProtocolData& p, KermitArea& a, bool receiver);

void PrepareTransmitPartKermit(ProtocolData& p);
void PrepareReceivePartKermit(ProtocolData& p);
void KermitTransmit(MessageTarget* w, MsgId msg, WParam wParam, LParam lParam);
void KermitReceive(MessageTarget* w, MsgId msg, WParam wParam, LParam lParam);

// --- shared by the two machines (kermit.cpp) ---
// Input classified once per step.
enum class KEvent : uint8_t { None, Timeout, Room, Bad, Y, N, S, F, D, Z, B, E, A, Other, Any };
// One row of a state's table: on Ev go to Next, then run Do (which may
// override the next state). Any matches every event but None.
template <typename State>
struct KRow {
    KEvent Ev;
    State Next;
    void (*Do)(ProtocolData&, KermitArea&);
};
template <typename State, size_t N>
void KRunTable(const KRow<State> (&rows)[N], State& state, ProtocolData& p, KermitArea& a, KEvent ev) {
    if (ev == KEvent::None) return;
    for (const auto& r : rows) {
        if (r.Ev != ev && r.Ev != KEvent::Any) continue;
        state = r.Next;
        if (r.Do) r.Do(p, a);
        return;
    }
}
KEvent KermitNextEvent(ProtocolData& p, KermitArea& a, WParam trigger);
// Sends a packet of the given type with the current style.
void KermitSend(ProtocolData& p, KermitArea& a, char type, int seq, const uint8_t* data = nullptr, int n = 0);
// Output and the wait are gathered during a call and applied by KermitFlush.
void KermitPut(ProtocolData& p, KermitArea& a, const uint8_t* d, int n);
void KermitFlush(ProtocolData& p, KermitArea& a);
inline void KermitArm(KermitArea& a, int ticks) { a.ArmTicks = ticks; }
void KermitSendText(ProtocolData& p, KermitArea& a, char type, int seq, const std::string& text);
// Counts a bad packet or time-out; true when the limit is passed (-6007 reported).
bool KermitCountError(ProtocolData& p);
// Ends a transfer that got nowhere for the no-progress time, telling the peer.
void KermitGiveUp(ProtocolData& p, KermitArea& a);
constexpr const char* kKermitStalledText = "No progress, giving up";
// Takes the text of a peer's "E" packet.
void KermitRemoteErrorPacket(ProtocolData& p, KermitArea& a);
// Resets the negotiated settings to the local ones for a new transfer.
void KermitResetNegotiation(ProtocolData& p, KermitArea& a);
void KermitRxStep(ProtocolData& p, KermitArea& a, KEvent ev, WParam trigger);
void KermitTxStep(ProtocolData& p, KermitArea& a, KEvent ev, WParam trigger);
void KermitRxCancel(ProtocolData& p, KermitArea& a);
void KermitTxCancel(ProtocolData& p, KermitArea& a);

}  // namespace pellix
