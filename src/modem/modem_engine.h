// The modem engine: a flat, handle-based layer that drives a Hayes modem on
// an open port. Responses and tags are data triggers, time-outs a timer
// trigger; the engine is a procedure receiver on the port and finds its
// record through user-data slot 4. Operations return 0 or a negative code.
//
//   component        engine                         modem
//   Dial(n)  ----->  arm responses, "ATDT" n "^M" --> 
//                    1 s timer: OnDialCount ...     <-- "CONNECT 28800/ARQ/42BIS"
//   <- OnModemConnect  WaitSpeed (36 ticks)
//   <- OnGotLineSpeed  ReadSpeed -> WaitTags (9 ticks)
//   <- OnGotErrCorrection / OnGotDataCompression
//   <- OnModemIsConnected (both tags seen, or the 9 ticks passed)
// Failures: OnConnectFailed first, then the event naming the cause.
#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "comm/dispatcher.h"
#include "modem/command_string.h"

namespace pellix {

enum TModemStatus : uint8_t {
    msgModemOk, msgModemConnect, msgModemBusy, msgModemVoice, msgModemNoCarrier, msgModemNoDialTone,
    msgModemError, msgGotLineSpeed, msgGotErrCorrection, msgGotDataCompression, msgCmdTimedOut,
    msgDialTimedOut, msgAnswerTimedOut, msgDialCount, msgAnswerCount, msgModemRing, msgModemIsConnected,
    msgConnectFailed, msgCommandProcessed,
};
constexpr MsgId kModemMessageBase = 0x7E28;   // + TModemStatus

enum class ModemState : uint8_t {
    Idle = 0, CommandSent = 1, Dialing = 2, WaitSpeed = 3, ReadSpeed = 4, Answering = 5, WaitRings = 6, WaitTags = 7,
};

// How a command ended (the data of msgCommandProcessed from the engine).
constexpr int kCommandOk = 1;
constexpr int kCommandError = 2;
constexpr int kCommandTimedOut = 3;

constexpr int kModemUserSlot = 4;
constexpr size_t kMaxCommandString = 40;
constexpr size_t kMaxConfigString = 255;
constexpr size_t kMaxResponseString = 20;
constexpr size_t kMaxTagString = 21;
constexpr int kMaxTags = 5;
constexpr int kMaxSpeedText = 13;
constexpr int kMaxResponseLine = 255;
constexpr int32_t kOneSecondTicks = 18;
constexpr int32_t kSpeedWaitTicks = 36;
constexpr int32_t kTagWaitTicks = 9;
constexpr uint32_t kDefaultSpeed = 300;   // CONNECT without digits

enum class ModemResponse : uint8_t { Ok, Connect, Busy, Voice, NoCarrier, NoDialTone, Error, Ring };
constexpr int kResponseCount = 8;

struct ModemSlot {
    std::string Text;
    TriggerHandle Handle = 0;
    bool Armed = false;
};

// Receives engine events: (status, data). Called in the thread that drove
// the engine (the dispatch thread for trigger-driven events).
using ModemEventFn = std::function<void(TModemStatus, int32_t)>;

struct ModemRecord {
    std::recursive_mutex Lock;
    // init, dial, dial terminator, dial cancel, hang-up, configuration, answer
    std::string InitCmd, DialCmd, DialTerm, DialCancel, HangupCmd, ConfigCmd, AnswerCmd;
    std::array<ModemSlot, kResponseCount> Responses;
    std::vector<ModemSlot> DcTags, EcTags;
    int32_t DialTimeout = 60, AnswerTimeout = 60;   // seconds
    int32_t DelayFactor = 2, CmdTimeout = 182, DTRDropHold = 8, CharDelay = 0, TildeDelay = 9,
            RingWaitTimeout = 182;   // ticks
    int32_t TagWait = kTagWaitTicks, SpeedWait = kSpeedWaitTicks;
    PortHandle Port = 0;
    bool LockDTE = true;
    std::vector<ModemEventFn> Receivers;
    bool Started = false;
    ModemState State = ModemState::Idle;
    TriggerHandle Timer = 0;
    std::string SpeedText;
    bool GotEc = false, GotDc = false;
    uint32_t Speed = 0;
    int32_t SecondsLeft = 0;
    int RingsToAnswer = 0, RingsLeft = 0;
    void* Owner = nullptr;
    std::string Line;          // the response line being collected
    bool LineEnded = false;
    std::string LastLine;      // the last complete response line
    int AvailLeft = 0;         // bytes of the avail event in hand
    ModemDelayFn Delay;        // the waits (tests record them instead)
};

// --- lifecycle ---
// Fills a fresh record for `port`: the command strings, responses and tags
// must be set by the caller before StartModem.
// The port keeps a reference while the engine is its receiver.
int StartModem(const std::shared_ptr<ModemRecord>& m, PortHandle port);
int StopModem(ModemRecord& m);

// --- operations ---
int ModemSendCommand(ModemRecord& m, const std::string& text);
int ModemDial(ModemRecord& m, const std::string& number);
int ModemAnswer(ModemRecord& m);
int ModemAutoAnswer(ModemRecord& m, int rings);
int ModemCancelCall(ModemRecord& m);
int ModemHangup(ModemRecord& m);
int ModemExtendTime(ModemRecord& m, int32_t seconds);
bool ModemDialing(const ModemRecord& m);

// The procedure receiver (registered by StartModem).
void ModemTriggerHandler(ModemRecord& m, MsgId msg, WParam wParam, LParam lParam);

}  // namespace pellix
