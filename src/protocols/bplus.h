// The B+ engine: host-driven single-file transfers. The host asks with ENQ,
// negotiates transport parameters with a "+" packet and names the transfer
// with a "T" packet; the terminal then downloads (with resume) or uploads
// with a send-ahead window of two. The framer is bplus_framer.*, the terminal
// side of the start (ENQ, ESC I, "+" and "T") bplus.cpp, the machines
// bplus_receive.cpp and bplus_transmit.cpp.
//
//   host                                 terminal
//   ENQ                          ->
//                                <-      DLE + + DLE 0
//   DLE B n + (parameters)       ->
//                                <-      DLE B n+1 + (own parameters)
//   DLE n+1                      ->      (both now negotiate)
//   DLE B n+2 T D|U B name       ->
//   download:                    <-      DLE n+2  (or T r size crc: resume)
//     N data ... / T I length / T f (resume refused)
//     T C (close)                ->      each acknowledged with DLE seq
//   upload:                      <-      DLE n+2, then N data (two ahead), T C
//   either side: F code text     ->      acknowledged, transfer ends
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "protocols/bplus_framer.h"
#include "protocols/protocol_data.h"

namespace pellix {

constexpr int kBpParamSize = 17;
constexpr int kBpWindowSlots = 2;

// Download states. Waiting for DLE, for "B" and collecting the packet are the
// reader's phases within WaitPacket.
enum class BRxState : uint8_t { Start, WaitPacket, Failure, End, Final };
// Upload states.
enum class BTxState : uint8_t { Start, Read, WaitRoom, Send, WaitAck, SendClose, WaitClose, Failure, End, Final };

struct BpSlot {
    int Seq = 0;
    int Len = 0;
    uint8_t Type = 'N';
    std::vector<uint8_t> Data = std::vector<uint8_t>(kBpMaxBlock);
};

// What the host's "+" packet settled; kept for the session until the next ENQ.
struct BpParams {
    bool Active = false;
    int SendAhead = 1;
    bool WindowReceive = false;
    int BlockCode = 4;   // 128-byte units
    bool Crc = false;
    int DownloadResume = 0;
    int UploadResume = 0;
    bool FileInfo = false;
};

struct BPlusArea : EngineArea {
    std::unique_ptr<EngineArea> Clone() const override;

    uint8_t OwnBlockCode = 8;
    BpParams Neg;
    BpQuoteTable Quote;
    BpReader Reader;

    // Sequence numbers: one count for both directions; a packet is sent with
    // the next one, a received packet is expected with it.
    int Seq = 0;
    int LastReceived = 0;
    bool AnyReceived = false;   // a good packet since the ENQ

    // The start from the terminal.
    int32_t DleTimer = 0;       // timer trigger while the start is read
    bool AwaitPlusAck = false;  // our "+" went out; its acknowledgement decides
    bool Negotiated = false;    // in this start: the "+" exchange is done, a "T" is due
    std::vector<uint8_t> HostParams;
    std::vector<uint8_t> OwnPlus;   // our "+" packet as sent (resent on ENQ)
    char Direction = 0;         // 'D' or 'U' of the last "T"
    char FileType = 0;
    std::string HostName;       // name in the last "T"

    // Send-ahead window.
    std::array<BpSlot, kBpWindowSlots> Slots;
    int WindowStart = 0;   // oldest outstanding slot
    int Outstanding = 0;
    int Window = 1;        // packets allowed out
    int Penalty = 0;
    bool Resync = false;   // a NAK or time-out: resend from what the host acknowledges
    bool AtEof = false;

    bool FailureSent = false;
    int FailureSeq = 0;
    bool NakSent = false;
    bool Resuming = false;
    bool SkippedByChoice = false;   // the application said not to write an existing file
    bool LengthAnnounced = false;
    int64_t AnnouncedLength = 0;
    std::vector<uint8_t> Out;
    // The furthest point the transfer reached, and when.
    int64_t ProgressMark = -1;
    uint32_t ProgressAtMs = 0;
    // An ENQ or NAK was answered in this call: a run of them gets one answer.
    bool Reanswered = false;

    BRxState Rx = BRxState::Start;
    BTxState Tx = BTxState::Start;
};

BPlusArea& BArea(ProtocolData& p);

int InitBPlus(ProtocolData& p);
void DoneBPlus(ProtocolData& p);
// The block size code offered for a line of `cps` characters per second.
uint8_t BPlusBlockCode(uint16_t cps);

// --- the terminal's side of the start (-6015 unless B+ is selected) ---
// ENQ: resets the negotiated values and sends DLE + + DLE 0.
int BPlusAnswerEnq(ProtocolData& p);
// ESC I: sends the identification for a screen of `columns` x `rows`.
int BPlusSendIdentification(ProtocolData& p, int columns, int rows);
std::string BPlusIdentification(int columns, int rows);
// DLE seen: clears status and error, adds and arms a timer trigger; its
// handle, or 0 on failure.
int BPlusStartFromDle(ProtocolData& p);
// Reads what follows the host's DLE (`start` on the first call after it);
// `timedOut` when the start's timer fired. Sets upload or download when a
// transfer is to start, done when the start is over either way.
int BPlusProcessDle(ProtocolData& p, bool start, bool timedOut, bool& upload, bool& download, bool& done);
// Removes the start's timer trigger.
void BPlusEndStart(ProtocolData& p);
// Settles the parameters of the host's "+" data (exposed for tests).
void BPlusNegotiate(ProtocolData& p, BPlusArea& a, const uint8_t* host, int n);
// Our "+" data.
std::array<uint8_t, kBpParamSize> BPlusOwnParams(const BPlusArea& a);

void PrepareTransmitPartBP(ProtocolData& p);
void PrepareReceivePartBP(ProtocolData& p);
void BPlusTransmit(MessageTarget* w, MsgId msg, WParam wParam, LParam lParam);
void BPlusReceive(MessageTarget* w, MsgId msg, WParam wParam, LParam lParam);

// --- shared by the machines (bplus.cpp) ---
namespace bp {

constexpr int kMaxErrors = 10;
constexpr int kPenaltyPerResend = 3;
constexpr int kPenaltyLimit = 11;
constexpr int kResumeReadSize = 512;
constexpr uint32_t kResumeKeepAliveMs = 10000;
constexpr int kUnquotedBlock = 1024;   // uploads without BP2KTransmit
constexpr uint16_t kOverhead = 20;
constexpr uint16_t kFinishWaitTicks = 273;
constexpr uint16_t kHandshakeWaitTicks = 546;
// After a stall the host is not expected to answer: its acknowledgement of
// our failure packet gets this long, not the whole finish wait.
constexpr int32_t kStallFailureWaitTicks = 36;

// Input read once for a waiting state.
enum class BEvent : uint8_t { None, Packet, Bad, Enq, Nak, Ack, Wait, Etx, Timeout, Room };
BEvent NextEvent(ProtocolData& p, BPlusArea& a, WParam trigger);

void Put(ProtocolData& p, const std::vector<uint8_t>& bytes);
void SendAck(ProtocolData& p, int seq);
void SendNak(ProtocolData& p, BPlusArea& a);
// Sends a packet with the next sequence number; returns that number.
int SendPacket(ProtocolData& p, BPlusArea& a, uint8_t type, const uint8_t* data, int n);
// Resets the window, sends the "F" packet and arms the wait for its acknowledgement.
void SendFailure(ProtocolData& p, BPlusArea& a, const std::string& text);
// True when this acknowledgement ends the wait for our failure packet.
bool FailureAcked(BPlusArea& a, BEvent ev);
// True for the first ENQ or NAK of this call asking for an answer again:
// the rest of a run (a storm) go unanswered.
bool FirstReanswer(BPlusArea& a);
// Counts what was reached so far as progress from now on (a refused resume
// starts the file over).
void RestartProgress(BPlusArea& a);
inline int NextSeq(int s) { return (s + 1) % kBpSeqModulo; }
inline int PrevSeq(int s) { return (s + kBpSeqModulo - 1) % kBpSeqModulo; }

// One row of a waiting state's table: on this event run Do (which sets the
// next state itself). BEvent::None rows never match; the Any row catches the rest.
constexpr BEvent kAnyEvent = BEvent::None;
struct BRow {
    BEvent On;
    void (*Do)(ProtocolData&, BPlusArea&);
};
template <size_t N>
void RunTable(const BRow (&rows)[N], BEvent ev, ProtocolData& p, BPlusArea& a) {
    if (ev == BEvent::None) return;
    for (const BRow& r : rows) {
        if (r.On != ev && r.On != kAnyEvent) continue;
        if (r.Do) r.Do(p, a);
        return;
    }
}

}  // namespace bp

}  // namespace pellix
