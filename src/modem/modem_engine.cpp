// The modem engine: trigger messages are classified once into an input, and
// each state's table says what that input does there.
#include "modem/modem_engine.h"

#include <cctype>

#include "comm/error_codes.h"
#include "platform/tick.h"

namespace pellix {

namespace {

// The first entries follow the response slot order, so Classify turns slot index i straight into
// Input i; None marks a message the engine ignores.
enum class Input : uint8_t { Ok, Connect, Busy, Voice, NoCarrier, NoDialTone, Error, Ring, EcTag, DcTag, Timer, Data, None };

// Every response a dial or answer arms, and so every one its cleanup must disarm.
constexpr ModemResponse kDialResponses[] = {ModemResponse::Connect,   ModemResponse::Busy,
                                            ModemResponse::Voice,     ModemResponse::NoCarrier,
                                            ModemResponse::NoDialTone, ModemResponse::Error};

ModemSlot& Slot(ModemRecord& m, ModemResponse r) { return m.Responses[static_cast<size_t>(r)]; }

// Calls every non-empty receiver in list order on the current thread.
void Raise(ModemRecord& m, TModemStatus s, int32_t data = 0) {
    for (auto& fn : m.Receivers)
        if (fn) fn(s, data);
}

// Zero or negative waits return at once; the hook replaces DelayTicks when set.
void Wait(ModemRecord& m, int32_t ticks, bool yield) {
    if (ticks <= 0) return;
    if (m.Delay) m.Delay(ticks, yield);
    else DelayTicks(ticks, yield);
}

int Send(ModemRecord& m, const std::string& text);

// --- triggers ---

void Disarm(ModemRecord& m, ModemSlot& s) {
    // Removes the trigger only when armed, then clears the slot either way, so a second call does
    // nothing.
    if (s.Armed) RemoveTrigger(m.Port, s.Handle);
    s.Armed = false;
    s.Handle = 0;
}

// Arms every slot given; when one cannot be added, those added here are
// removed again and the error returned.
int Arm(ModemRecord& m, const std::vector<ModemSlot*>& slots, bool ignoreCase) {
    // Skips slots already armed or with empty text; an empty response string is never listened
    // for.
    std::vector<ModemSlot*> added;
    for (ModemSlot* s : slots) {
        if (s->Armed || s->Text.empty()) continue;
        const int h = AddDataTrigger(m.Port, s->Text, ignoreCase);
        // Rolls back only what this call added; slots armed before it stay armed.
        if (h < 0) {
            for (ModemSlot* a : added) Disarm(m, *a);
            return h;
        }
        s->Handle = static_cast<TriggerHandle>(h);
        s->Armed = true;
        added.push_back(s);
    }
    return 0;
}

// Responses are matched ignoring case; tags, in ArmTags, are matched exactly.
int ArmResponses(ModemRecord& m, std::initializer_list<ModemResponse> which) {
    std::vector<ModemSlot*> slots;
    for (ModemResponse r : which) slots.push_back(&Slot(m, r));
    return Arm(m, slots, true);
}

int ArmTags(ModemRecord& m) {
    std::vector<ModemSlot*> slots;
    for (auto& t : m.EcTags) slots.push_back(&t);
    for (auto& t : m.DcTags) slots.push_back(&t);
    return Arm(m, slots, false);
}

void DisarmTags(ModemRecord& m, std::vector<ModemSlot>& tags) {
    for (auto& t : tags) Disarm(m, t);
}

void DisarmDialResponses(ModemRecord& m) {
    for (ModemResponse r : kDialResponses) Disarm(m, Slot(m, r));
}

// Any previous timer trigger is removed first, so the record holds at most one.
int NewTimer(ModemRecord& m) {
    if (m.Timer) RemoveTrigger(m.Port, m.Timer);
    m.Timer = 0;
    const int h = AddTimerTrigger(m.Port);
    if (h < 0) return h;
    m.Timer = static_cast<TriggerHandle>(h);
    return 0;
}

// Returns the removal result; the handle is cleared even if removal failed.
int RemoveTimer(ModemRecord& m) {
    if (!m.Timer) return 0;
    const int r = RemoveTrigger(m.Port, m.Timer);
    m.Timer = 0;
    return r;
}

int StartTimer(ModemRecord& m, int32_t ticks) { return SetTimerTrigger(m.Port, m.Timer, ticks, true); }

// --- the response line ---

void TakeChar(ModemRecord& m, uint8_t c) {
    // Example: "OK\r\n" stores "OK" as LastLine at '\r'; the '\n' only repeats the ended state,
    // and the next printable byte starts a new line.
    if (c == '\r' || c == '\n') {
        if (!m.LineEnded && !m.Line.empty()) m.LastLine = m.Line;
        m.LineEnded = true;
        return;
    }
    if (m.LineEnded) {
        m.Line.clear();
        m.LineEnded = false;
    }
    // Bytes past kMaxResponseLine are dropped until the line ends.
    if (m.Line.size() < kMaxResponseLine) m.Line.push_back(static_cast<char>(c));
}

void ClearLine(ModemRecord& m) {
    m.Line.clear();
    m.LineEnded = false;
}

// --- actions ---

// The next byte of the avail event being handled: no more than it announced,
// so bytes behind a data trigger not yet delivered stay for their own turn.
int NextByte(ModemRecord& m) {
    // AvailLeft is set from the avail message's count by ModemTriggerHandler and is zero for every
    // other input.
    if (m.AvailLeft <= 0) return -1;
    const int c = GetChar(m.Port);
    if (c >= 0) --m.AvailLeft;
    return c;
}

void CollectLine(ModemRecord& m) {
    for (int c; (c = NextByte(m)) >= 0;) TakeChar(m, static_cast<uint8_t>(c));
}

// The specific event is raised before cleanup and msgCommandProcessed after, with the state
// already Idle, so a handler of the second may start another command.
void CommandEnded(ModemRecord& m, TModemStatus what, int outcome) {
    Raise(m, what);
    Disarm(m, Slot(m, ModemResponse::Ok));
    Disarm(m, Slot(m, ModemResponse::Error));
    RemoveTimer(m);
    m.State = ModemState::Idle;
    Raise(m, msgCommandProcessed, outcome);
}
void CmdOk(ModemRecord& m) { CommandEnded(m, msgModemOk, kCommandOk); }
void CmdError(ModemRecord& m) { CommandEnded(m, msgModemError, kCommandError); }
void CmdTimedOut(ModemRecord& m) { CommandEnded(m, msgCmdTimedOut, kCommandTimedOut); }

void Cancel(ModemRecord& m) {
    // While waiting for rings nothing was sent to the modem, so only the ring trigger and timer
    // are dropped.
    if (m.State == ModemState::WaitRings) {
        RemoveTimer(m);
        Disarm(m, Slot(m, ModemResponse::Ring));
    } else {
        // A call in progress is aborted by sending DialCancel and waiting DelayFactor ticks before
        // the triggers go.
        Send(m, m.DialCancel);
        Wait(m, m.DelayFactor, false);
        DisarmDialResponses(m);
        // The tags too: left armed they would hold trigger slots for good.
        DisarmTags(m, m.EcTags);
        DisarmTags(m, m.DcTags);
        RemoveTimer(m);
    }
    m.State = ModemState::Idle;
    m.Speed = 0;
}

// Ends a dial or answer attempt: OnConnectFailed, then the caller raises the cause.
void EndAttempt(ModemRecord& m, bool hangUp) {
    // Only busy and the countdown time-outs hang up; the modem already ended the call for the
    // other failures.
    if (hangUp) {
        Wait(m, 2 * m.DelayFactor, false);
        Cancel(m);
    }
    // Repeated after Cancel so the no-hang-up path gets the same cleanup; the repeat does nothing,
    // since Disarm and RemoveTimer clear their state.
    DisarmDialResponses(m);
    DisarmTags(m, m.EcTags);
    DisarmTags(m, m.DcTags);
    RemoveTimer(m);
    m.State = ModemState::Idle;
    m.Speed = 0;
    Raise(m, msgConnectFailed);
}

void Failed(ModemRecord& m, bool hangUp, TModemStatus cause) {
    EndAttempt(m, hangUp);
    Raise(m, cause);
}
void OnBusy(ModemRecord& m) { Failed(m, true, msgModemBusy); }
void OnVoice(ModemRecord& m) { Failed(m, false, msgModemVoice); }
void OnNoCarrier(ModemRecord& m) { Failed(m, false, msgModemNoCarrier); }
void OnNoDialTone(ModemRecord& m) { Failed(m, false, msgModemNoDialTone); }
void OnDialError(ModemRecord& m) { Failed(m, false, msgModemError); }

void CountDown(ModemRecord& m, TModemStatus count, TModemStatus timedOut) {
    // Example with DialTimeout 60: each one-second tick raises msgDialCount with 59, 58, down to
    // 1, and the tick that reaches 0 hangs up and raises msgDialTimedOut.
    if (--m.SecondsLeft > 0) {
        StartTimer(m, kOneSecondTicks);
        Raise(m, count, m.SecondsLeft);
        return;
    }
    Failed(m, true, timedOut);
}
void DialTick(ModemRecord& m) { CountDown(m, msgDialCount, msgDialTimedOut); }
void AnswerTick(ModemRecord& m) { CountDown(m, msgAnswerCount, msgAnswerTimedOut); }

void OnConnect(ModemRecord& m) {
    // Tags stay armed because their text may arrive with or after the connect line.
    DisarmDialResponses(m);
    RemoveTimer(m);
    Raise(m, msgModemConnect);
    m.SpeedText.clear();
    // The countdown timer is replaced by a fresh one running SpeedWait ticks; if that cannot be
    // set up the attempt ends as a failed connection.
    if (NewTimer(m) < 0 || StartTimer(m, m.SpeedWait) < 0) {
        EndAttempt(m, false);
        return;
    }
}

void TagsDone(ModemRecord& m) {
    // A failed timer removal reports the connection as failed rather than connected.
    const int r = RemoveTimer(m);
    // Tags that never came stay no longer armed than the connection attempt.
    DisarmTags(m, m.EcTags);
    DisarmTags(m, m.DcTags);
    m.State = ModemState::Idle;
    Raise(m, r < 0 ? msgConnectFailed : msgModemIsConnected);
}

void BeginTagWait(ModemRecord& m) {
    m.State = ModemState::WaitTags;
    // Both tags may already have arrived while the speed was being read, and then no wait is
    // needed.
    if (m.GotEc && m.GotDc) {
        TagsDone(m);
        return;
    }
    if (StartTimer(m, m.TagWait) < 0) EndAttempt(m, false);
}

void SpeedKnown(ModemRecord& m, uint32_t speed) {
    m.Speed = speed;
    // Parity, data bits and stop bits are kept; only the speed changes.
    if (!m.LockDTE) SetLine(m.Port, speed, kKeepParity, kKeepDataBits, kKeepStopBits);
    Raise(m, msgGotLineSpeed, static_cast<int32_t>(speed));
    BeginTagWait(m);
}

// No speed seen before the timer fires: kDefaultSpeed is taken as the speed.
void SpeedTimedOut(ModemRecord& m) { SpeedKnown(m, kDefaultSpeed); }

void ReadDigits(ModemRecord& m) {
    for (int c; (c = NextByte(m)) >= 0;) {
        // Reads until a non-digit, which is consumed, or until kMaxSpeedText digits; if the bytes
        // run out first, the state stays ReadSpeed and the next avail event continues.
        if (std::isdigit(c) && static_cast<int>(m.SpeedText.size()) < kMaxSpeedText) {
            m.SpeedText.push_back(static_cast<char>(c));
            if (static_cast<int>(m.SpeedText.size()) < kMaxSpeedText) continue;
        }
        // Example: "CONNECT 28800/ARQ": ScanSpeed skips to '2', this reads "8800", the '/' ends it
        // and 28800 is reported; larger values are clamped to UINT32_MAX.
        const unsigned long long v = std::stoull(m.SpeedText);
        SpeedKnown(m, v > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(v));
        return;
    }
}

void ScanSpeed(ModemRecord& m) {
    for (int c; (c = NextByte(m)) >= 0;) {
        // Bytes before the first digit, such as the space after CONNECT, are discarded.
        if (!std::isdigit(c)) continue;
        m.SpeedText.assign(1, static_cast<char>(c));
        m.State = ModemState::ReadSpeed;
        ReadDigits(m);
        return;
    }
}

void GotTag(ModemRecord& m, std::vector<ModemSlot>& tags, bool& flag, TModemStatus what) {
    // The whole group is disarmed, so only the first tag of each group is reported.
    DisarmTags(m, tags);
    Raise(m, what);
    flag = true;
    // Outside WaitTags the flag is only recorded; BeginTagWait checks it once the speed is known.
    if (m.State == ModemState::WaitTags && m.GotEc && m.GotDc) TagsDone(m);
}
void OnEcTag(ModemRecord& m) { GotTag(m, m.EcTags, m.GotEc, msgGotErrCorrection); }
void OnDcTag(ModemRecord& m) { GotTag(m, m.DcTags, m.GotDc, msgGotDataCompression); }

int Answer(ModemRecord& m);

void OnRing(ModemRecord& m) {
    Raise(m, msgModemRing);
    // Example with 3 rings: the first two restart the ring-wait timer, the third disarms and
    // answers.
    if (--m.RingsLeft > 0) {
        StartTimer(m, m.RingWaitTimeout);
        return;
    }
    Disarm(m, Slot(m, ModemResponse::Ring));
    RemoveTimer(m);
    // Idle first so Answer's Check accepts the record.
    m.State = ModemState::Idle;
    if (Answer(m) < 0) Raise(m, msgConnectFailed);
}

// A pause between rings longer than the ring wait starts the count again.
void RingWaitOver(ModemRecord& m) { m.RingsLeft = m.RingsToAnswer; }

// --- the tables ---

struct Row {
    // The first row of a table whose In matches is used; Next is set before Do, so Do may override
    // it, such as an ending action setting Idle.
    Input In;
    ModemState Next;
    void (*Do)(ModemRecord&);
};

constexpr ModemState kIdle = ModemState::Idle;

constexpr Row kCommandRows[] = {
    {Input::Ok, kIdle, CmdOk},
    {Input::Error, kIdle, CmdError},
    {Input::Timer, kIdle, CmdTimedOut},
    {Input::Data, ModemState::CommandSent, CollectLine},
};
constexpr Row kDialRows[] = {
    {Input::Connect, ModemState::WaitSpeed, OnConnect}, {Input::Busy, kIdle, OnBusy},
    {Input::Voice, kIdle, OnVoice},                     {Input::NoCarrier, kIdle, OnNoCarrier},
    {Input::NoDialTone, kIdle, OnNoDialTone},           {Input::Error, kIdle, OnDialError},
    {Input::Timer, ModemState::Dialing, DialTick},      {Input::Data, ModemState::Dialing, CollectLine},
};
constexpr Row kAnswerRows[] = {
    {Input::Connect, ModemState::WaitSpeed, OnConnect}, {Input::Busy, kIdle, OnBusy},
    {Input::Voice, kIdle, OnVoice},                     {Input::NoCarrier, kIdle, OnNoCarrier},
    {Input::NoDialTone, kIdle, OnNoDialTone},           {Input::Error, kIdle, OnDialError},
    {Input::Timer, ModemState::Answering, AnswerTick},  {Input::Data, ModemState::Answering, CollectLine},
};
constexpr Row kWaitSpeedRows[] = {
    {Input::Data, ModemState::WaitSpeed, ScanSpeed},
    {Input::Timer, ModemState::WaitSpeed, SpeedTimedOut},
    {Input::EcTag, ModemState::WaitSpeed, OnEcTag},
    {Input::DcTag, ModemState::WaitSpeed, OnDcTag},
};
constexpr Row kReadSpeedRows[] = {
    {Input::Data, ModemState::ReadSpeed, ReadDigits},
    {Input::Timer, ModemState::ReadSpeed, SpeedTimedOut},
    {Input::EcTag, ModemState::ReadSpeed, OnEcTag},
    {Input::DcTag, ModemState::ReadSpeed, OnDcTag},
};
constexpr Row kWaitRingsRows[] = {
    {Input::Ring, ModemState::WaitRings, OnRing},
    {Input::Timer, ModemState::WaitRings, RingWaitOver},
};
constexpr Row kWaitTagsRows[] = {
    {Input::EcTag, ModemState::WaitTags, OnEcTag},
    {Input::DcTag, ModemState::WaitTags, OnDcTag},
    {Input::Timer, kIdle, TagsDone},
};

struct StateTable {
    const Row* Rows;
    size_t Count;
};
template <size_t N>
constexpr StateTable T(const Row (&rows)[N]) {
    return {rows, N};
}

// Idle has no rows, so every input there is ignored.
StateTable TableOf(ModemState s) {
    switch (s) {
    case ModemState::Idle: return {nullptr, 0};
    case ModemState::CommandSent: return T(kCommandRows);
    case ModemState::Dialing: return T(kDialRows);
    case ModemState::WaitSpeed: return T(kWaitSpeedRows);
    case ModemState::ReadSpeed: return T(kReadSpeedRows);
    case ModemState::Answering: return T(kAnswerRows);
    case ModemState::WaitRings: return T(kWaitRingsRows);
    case ModemState::WaitTags: return T(kWaitTagsRows);
    }
    return {nullptr, 0};
}

// The recogniser: one trigger message -> one input.
Input Classify(ModemRecord& m, MsgId msg, WParam w) {
    if (msg == TriggerAvailMsg) return Input::Data;
    // Only the current timer counts; a message from a removed timer is ignored.
    if (msg == TriggerTimerMsg) return m.Timer && w == m.Timer ? Input::Timer : Input::None;
    if (msg != TriggerDataMsg) return Input::None;
    for (int i = 0; i < kResponseCount; ++i) {
        const ModemSlot& s = m.Responses[static_cast<size_t>(i)];
        // Only armed slots match, so a disarmed trigger's late message is ignored.
        if (s.Armed && s.Handle == w) return static_cast<Input>(i);
    }
    for (const auto& t : m.EcTags)
        if (t.Armed && t.Handle == w) return Input::EcTag;
    for (const auto& t : m.DcTags)
        if (t.Armed && t.Handle == w) return Input::DcTag;
    return Input::None;
}

int Send(ModemRecord& m, const std::string& text) {
    // The same hook as Wait, so tests control delays inside the command string as well.
    return SendCommandString(m.Port, text, m.TildeDelay, m.CharDelay, m.Delay ? m.Delay : ModemDelayFn(DelayTicks));
}

int Check(const ModemRecord& m) {
    // Every call-starting operation needs a started engine and no command or call in progress.
    if (!m.Started) return ecModemNotStarted;
    if (m.State != ModemState::Idle) return ecModemBusy;
    return 0;
}

// Dial and Answer share everything but the command and the countdown.
int StartCall(ModemRecord& m, const std::string& command, int32_t seconds, ModemState state) {
    ClearLine(m);
    m.GotEc = m.GotDc = false;
    m.Speed = 0;
    m.SpeedText.clear();
    int r = ArmResponses(m, {ModemResponse::Connect, ModemResponse::Busy, ModemResponse::Voice,
                             ModemResponse::NoCarrier, ModemResponse::NoDialTone, ModemResponse::Error});
    if (r == 0) {
        r = ArmTags(m);
        if (r < 0) DisarmDialResponses(m);
    }
    // A failure at any of the three arming steps releases all of them.
    if (r == 0) r = NewTimer(m);
    if (r < 0) {
        DisarmDialResponses(m);
        DisarmTags(m, m.EcTags);
        DisarmTags(m, m.DcTags);
        return r;
    }
    // In its state before the first byte goes out: the answer may be quick.
    m.State = state;
    m.SecondsLeft = seconds;
    r = Send(m, command);
    if (r == 0) r = StartTimer(m, kOneSecondTicks);
    // A failed send or timer start puts the record back to Idle with nothing armed.
    if (r < 0) {
        DisarmDialResponses(m);
        DisarmTags(m, m.EcTags);
        DisarmTags(m, m.DcTags);
        RemoveTimer(m);
        m.State = ModemState::Idle;
    }
    return r;
}

int Answer(ModemRecord& m) {
    if (int r = Check(m)) return r;
    return StartCall(m, m.AnswerCmd, m.AnswerTimeout, ModemState::Answering);
}

}  // namespace

// --- public operations ---

int StartModem(const std::shared_ptr<ModemRecord>& rec, PortHandle port) {
    ModemRecord& m = *rec;
    std::lock_guard<std::recursive_mutex> lk(m.Lock);
    m.Port = port;
    m.State = ModemState::Idle;
    m.Timer = 0;
    // Only the response slots are reset here; tag slots come from the component as unarmed.
    for (auto& s : m.Responses) s.Handle = 0, s.Armed = false;
    // The handler captures the shared record, keeping it alive while registered, and is keyed by
    // &m for deregistration.
    const int r = RegisterTriggerHandler(
        port, [rec](MessageTarget*, MsgId msg, WParam w, LParam l) { ModemTriggerHandler(*rec, msg, w, l); }, &m,
        true);
    if (r < 0) return r;
    SetUserData(port, &m, kModemUserSlot);
    m.Started = true;
    return 0;
}

int StopModem(ModemRecord& m) {
    std::lock_guard<std::recursive_mutex> lk(m.Lock);
    if (!m.Started) return 0;
    for (auto& s : m.Responses) Disarm(m, s);
    DisarmTags(m, m.EcTags);
    DisarmTags(m, m.DcTags);
    RemoveTimer(m);
    // Clears the port's user data only when it still points at this record.
    DeregisterTriggerHandler(m.Port, &m);
    if (GetUserData(m.Port, kModemUserSlot) == &m) SetUserData(m.Port, nullptr, kModemUserSlot);
    m.State = ModemState::Idle;
    m.Started = false;
    return 0;
}

void ModemTriggerHandler(ModemRecord& m, MsgId msg, WParam wParam, LParam) {
    std::lock_guard<std::recursive_mutex> lk(m.Lock);
    if (!m.Started) return;
    const Input in = Classify(m, msg, wParam);
    if (in == Input::None) return;
    // wParam of an avail message is the byte count NextByte may consume.
    m.AvailLeft = in == Input::Data ? static_cast<int>(wParam) : 0;
    const StateTable t = TableOf(m.State);
    for (size_t i = 0; i < t.Count; ++i) {
        if (t.Rows[i].In != in) continue;
        m.State = t.Rows[i].Next;
        t.Rows[i].Do(m);
        return;
    }
}

int ModemSendCommand(ModemRecord& m, const std::string& text) {
    std::lock_guard<std::recursive_mutex> lk(m.Lock);
    if (int r = Check(m)) return r;
    ClearLine(m);
    int r = ArmResponses(m, {ModemResponse::Ok, ModemResponse::Error});
    if (r == 0) r = NewTimer(m);
    if (r < 0) {
        Disarm(m, Slot(m, ModemResponse::Ok));
        Disarm(m, Slot(m, ModemResponse::Error));
        return r;
    }
    m.State = ModemState::CommandSent;
    r = Send(m, text);
    if (r == 0) r = StartTimer(m, m.CmdTimeout);
    if (r < 0) {
        Disarm(m, Slot(m, ModemResponse::Ok));
        Disarm(m, Slot(m, ModemResponse::Error));
        RemoveTimer(m);
        m.State = ModemState::Idle;
    }
    return r;
}

int ModemDial(ModemRecord& m, const std::string& number) {
    std::lock_guard<std::recursive_mutex> lk(m.Lock);
    if (int r = Check(m)) return r;
    if (number.empty()) return 0;
    return StartCall(m, m.DialCmd + number + m.DialTerm, m.DialTimeout, ModemState::Dialing);
}

int ModemAnswer(ModemRecord& m) {
    std::lock_guard<std::recursive_mutex> lk(m.Lock);
    return Answer(m);
}

// The lock is released during the wait so the trigger handler can end the probe command.
int ModemAutoAnswer(ModemRecord& m, int rings) {
    {
        std::lock_guard<std::recursive_mutex> lk(m.Lock);
        if (int r = Check(m)) return r;
        if (rings <= 0) return ecBadArgument;
    }
    // A probe command, which must finish before ring waiting starts.
    int r = ModemSendCommand(m, "AT^M");
    if (r < 0) return r;
    // The command's own time-out bounds this wait.
    for (;;) {
        {
            std::lock_guard<std::recursive_mutex> lk(m.Lock);
            if (m.State != ModemState::CommandSent) break;
        }
        Wait(m, 1, true);
    }
    std::lock_guard<std::recursive_mutex> lk(m.Lock);
    // The probe may have failed or the modem been stopped meanwhile.
    if (int c = Check(m)) return c;
    m.RingsToAnswer = m.RingsLeft = rings;
    r = ArmResponses(m, {ModemResponse::Ring});
    // The timer is created but not started; OnRing starts it after each ring.
    if (r == 0) r = NewTimer(m);
    if (r < 0) {
        Disarm(m, Slot(m, ModemResponse::Ring));
        return r;
    }
    m.State = ModemState::WaitRings;
    return 0;
}

int ModemCancelCall(ModemRecord& m) {
    std::lock_guard<std::recursive_mutex> lk(m.Lock);
    if (!m.Started) return ecModemNotStarted;
    // Relies on the enum order: the states from Dialing through WaitRings count as a call in
    // progress.
    if (m.State < ModemState::Dialing || m.State > ModemState::WaitRings) return ecModemNotDialing;
    Cancel(m);
    return 0;
}

int ModemHangup(ModemRecord& m) {
    std::string cmd;
    {
        std::lock_guard<std::recursive_mutex> lk(m.Lock);
        if (int r = Check(m)) return r;
        m.Speed = 0;
        cmd = m.HangupCmd;
    }
    std::string upper;
    // The comparison ignores case, so "dtr" also selects the DTR drop.
    for (char c : cmd) upper.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
    // An empty command, or "DTR", drops DTR for DTRDropHold ticks and raises it again instead of
    // sending a command.
    if (!cmd.empty() && upper != "DTR") return ModemSendCommand(m, cmd);
    int r = SetDtr(m.Port, false);
    if (r < 0) return r;
    Wait(m, m.DTRDropHold, true);
    return SetDtr(m.Port, true);
}

int ModemExtendTime(ModemRecord& m, int32_t seconds) {
    std::lock_guard<std::recursive_mutex> lk(m.Lock);
    if (!m.Started) return ecModemNotStarted;
    if (!ModemDialing(m)) return ecModemNotDialing;
    // In other states that count as dialing, the call returns 0 without changing the countdown.
    if (m.State == ModemState::Answering || (m.State == ModemState::Dialing && seconds > 0)) m.SecondsLeft += seconds;
    return 0;
}

bool ModemDialing(const ModemRecord& m) {
    // Relies on the enum order from Dialing through Answering, plus WaitTags.
    return (m.State >= ModemState::Dialing && m.State <= ModemState::Answering) || m.State == ModemState::WaitTags;
}

}  // namespace pellix
