// The ASCII engine: a text file sent as plain characters with optional
// pacing, CR/LF translation and Ctrl-Z handling; plain characters received
// into a file until the line stays quiet for the end-of-file time-out.
#pragma once
#include <cstdint>
#include <vector>

#include "protocols/protocol_data.h"

namespace pellix {

enum class ATxState : uint8_t { Initial, Read, WaitRoom, Send, WaitPace, WaitDrain, Finish, Done };
enum class ARxState : uint8_t { Initial, Collect, Write, Finish, Done };

constexpr uint16_t kAsciiBlockLen = 60;
// Pacing up to this much per call is waited out; longer goes through the timer.
constexpr uint32_t kAsciiPaceBudgetMs = 250;
constexpr uint16_t kAsciiEofTimeout = 364;
constexpr uint8_t kAsciiCtrlZ = 26;

struct AsciiArea : EngineArea {
    std::unique_ptr<EngineArea> Clone() const override { return std::make_unique<AsciiArea>(*this); }

    // Settings.
    uint16_t CharDelay = 0, LineDelay = 0;            // ms
    uint16_t CharDelayTicks = 0, LineDelayTicks = 0;  // rounded up to ticks
    TAsciiEOLTranslation CRTrans = aetNone, LFTrans = aetNone;
    uint8_t EOLChar = 13;
    uint16_t EofTimeout = kAsciiEofTimeout;
    // Serves a short pause; tests replace it.
    void (*Pause)(uint32_t ms) = nullptr;

    // Running.
    ATxState Tx = ATxState::Initial;
    ARxState Rx = ARxState::Initial;
    bool EofReached = false;
    bool WriteFailed = false;   // the file is given up: nothing more is written
    std::vector<uint8_t> Block;
    int BlockSize = 0, BlockIndex = 0;
    int StoredCount = 0;
    uint32_t PaceSpent = 0;       // ms waited inside this call
    uint32_t PaceDeadline = 0;    // when the pause handed to the timer ends
    uint32_t TimerPaces = 0;      // pauses that went through the timer
};

AsciiArea& AArea(ProtocolData& p);

int InitAscii(ProtocolData& p);
void DoneAscii(ProtocolData& p);
// Setters; -6015 when the record's engine is not ASCII.
int SetAsciiDelays(ProtocolData& p, uint16_t lineDelayMs, uint16_t charDelayMs);
int SetAsciiEOLChar(ProtocolData& p, uint8_t c);
int SetAsciiTranslations(ProtocolData& p, TAsciiEOLTranslation cr, TAsciiEOLTranslation lf);
int SetAsciiEOFTimeout(ProtocolData& p, uint16_t ticks);

void PrepareTransmitPartAS(ProtocolData& p);
void PrepareReceivePartAS(ProtocolData& p);
void AsciiTransmit(MessageTarget* w, MsgId msg, WParam wParam, LParam lParam);
void AsciiReceive(MessageTarget* w, MsgId msg, WParam wParam, LParam lParam);

// The bytes one file byte becomes on the line (sending) or in the file
// (receiving): 0, 1 or 2 of them in `out`; -1 when a Ctrl-Z ends the file.
int AsciiTranslate(const AsciiArea& a, uint8_t c, bool suppressCtrlZ, bool sending, uint8_t out[2]);

}  // namespace pellix
