// The script component: compiles a script (script_language.h) and runs its
// nodes against a port. Waiting commands arm data and timer triggers and
// return; the script resumes when the port reports one of them. Everything
// runs on the thread that created the component.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "comm/com_port.h"
#include "comm/exceptions.h"
#include "platform/message_loop.h"
#include "protocols/protocol_component.h"
#include "script/script_language.h"

namespace pellix {

// The script exception: a compile error ("Bad statement at line: N").
class Eerror : public EPxException {
public:
    using EPxException::EPxException;
};

// The terminal a script writes DISPLAY text to and pauses during transfers.
// The window's terminal and the command-line front end adapt to this.
class TPxScriptTerminal {
public:
    virtual ~TPxScriptTerminal() = default;
    virtual bool Active() const { return false; }
    virtual void SetActive(bool) {}
    virtual void WriteString(const std::string&) {}
    virtual void SetComPort(TPxCustomComPort*) {}
};

enum class TScriptRunState : uint8_t { Run = 1, Waiting = 2, Finished = 3 };

// What the script is waiting for while its run state is Waiting.
enum class TScriptWait : uint8_t { None, Data, Delay, Transfer };

// Opens `port` for INITPORT: "COMn" or a connection named as the command-line
// front end names lines ("tcp:HOST:PORT", "serial:DEVICE,BAUD", ...); baud 0 =
// not given. Raises when the line cannot be opened. Without one, INITPORT
// opens COMn on the port's own device layer.
using TScriptLineOpener = std::function<void(TPxCustomComPort& port, const std::string& line, uint32_t baud)>;

constexpr uint16_t kDefaultRetryLimit = 3;
// Nodes run before the run loop lets the message loop in (a loop without
// waits must not freeze the program).
constexpr int kScriptNodesPerSlice = 256;
// A loop of nothing but labels, GOTOs and IFs can never end by itself (no
// condition changes in it): its slices are this far apart, not back to back.
constexpr uint32_t kScriptJumpLoopRestMs = 100;
constexpr int32_t kTransferResumeTicks = 1;
// What was received is kept this far back for a WAIT to look at; a flooding
// host pushes the oldest out.
constexpr size_t kReceivedRecordSize = 64 * 1024;

class TPxCustomScript {
public:
    // Creates the component's message target on the calling thread, which
    // must own a MessageLoop.
    TPxCustomScript();
    virtual ~TPxCustomScript();
    TPxCustomScript(const TPxCustomScript&) = delete;
    TPxCustomScript& operator=(const TPxCustomScript&) = delete;

    // --- properties ---
    TPxCustomComPort* ComPort() const { return ComPort_; }
    void SetComPort(TPxCustomComPort* port) { ComPort_ = port; }
    TPxCustomProtocol* Protocol() const { return Protocol_; }
    void SetProtocol(TPxCustomProtocol* p) { Protocol_ = p; }
    uint32_t ErrLineNum() const { return ErrLineNum_; }
    const std::string& ErrDesc() const { return ErrDesc_; }
    TPxScriptTerminal* Terminal() const { return Terminal_; }
    void SetTerminal(TPxScriptTerminal* t) { Terminal_ = t; }
    bool DisplayToTerminal() const { return DisplayToTerminal_; }
    void SetDisplayToTerminal(bool v) { DisplayToTerminal_ = v; }
    const std::string& ScriptFile() const { return ScriptFile_; }
    void SetScriptFile(const std::string& name);
    const std::vector<std::string>& ScriptCommands() const { return Commands_; }
    void SetScriptCommands(const std::vector<std::string>& lines);

    // INITPORT goes through this when set.
    void SetLineOpener(TScriptLineOpener opener) { LineOpener_ = std::move(opener); }

    // --- operations ---
    void PrepareScript();
    void StartScript();
    void CancelScript();
    // After loading from a stored form: compiles once when ScriptCommands is empty.
    void Loaded();
    // Whoever reads the line for the terminal passes on what it read. A data
    // trigger only sees bytes that come after it is armed: through this a
    // WAIT also takes text that arrived since the last command that used the
    // line (a fast answer to a SEND, a banner sent as the line came up).
    void NoteReceived(const char* bytes, size_t count);
    // The user typed or pasted: what came before no longer answers a WAIT, as
    // after a SEND.
    void ForgetReceived();

    // --- state ---
    bool Running() const { return Running_; }
    TScriptRunState RunState() const { return State_; }
    TScriptWait WaitingFor() const { return Wait_; }
    uint16_t Condition() const { return Condition_; }
    const TCompiledScript& Compiled() const { return Script_; }

    // --- events (sender first) ---
    std::function<void(TPxCustomScript&, int condition)> OnScriptFinish;
    std::function<void(TPxCustomScript&, const TPxScriptNode&, int condition)> OnScriptCommandStart;
    std::function<void(TPxCustomScript&, const TPxScriptNode&, int condition)> OnScriptCommandFinish;
    std::function<void(TPxCustomScript&, const std::string&)> OnScriptDisplay;

private:
    void RunLoop();
    void RunNode(const TPxScriptNode& node);
    void PostContinue();
    void Finish(uint16_t condition);

    // One function per command.
    void DoInitPort(const TPxScriptNode& node);
    void DoDonePort(const TPxScriptNode& node);
    void DoSend(const TPxScriptNode& node);
    void DoWait(const TPxScriptNode& node, const std::vector<std::string>& texts);
    void DoIf(const TPxScriptNode& node);
    void DoDisplay(const TPxScriptNode& node);
    void DoGoto(const TPxScriptNode& node);
    void DoSendBreak(const TPxScriptNode& node);
    void DoDelay(const TPxScriptNode& node);
    void DoSet(const TPxScriptNode& node);
    void DoTransfer(const TPxScriptNode& node, bool transmit);
    void DoChDir(const TPxScriptNode& node);
    void DoDelete(const TPxScriptNode& node);

    TPxCustomComPort& Port();
    TPxCustomProtocol* EnsureProtocol();
    void ArmTimer(int32_t ticks, TScriptWait wait);
    void RemoveTriggers();
    void HookPort();
    void UnhookPort();
    void OnPortTrigger(TPxCustomComPort& port, MsgId msg, uint16_t handle, uint16_t data);
    void OnTransferFinish(TPxCustomProtocol& p, int error);
    void TransferDone();
    void RestoreTerminal();
    void EndTransfer();
    void Resume(uint16_t condition);
    uint16_t FindReceived();
    void SkipAnswered();

    TPxCustomComPort* ComPort_ = nullptr;
    TPxCustomProtocol* Protocol_ = nullptr;
    TPxScriptTerminal* Terminal_ = nullptr;
    uint32_t ErrLineNum_ = 0;
    std::string ErrDesc_;
    bool DisplayToTerminal_ = true;
    std::string ScriptFile_;
    std::vector<std::string> Commands_;
    bool CommandsChanged_ = false;
    TScriptLineOpener LineOpener_;

    TCompiledScript Script_;
    size_t Current_ = 0;
    size_t Next_ = 0;
    TScriptRunState State_ = TScriptRunState::Finished;
    TScriptWait Wait_ = TScriptWait::None;
    bool Running_ = false;
    bool InRunLoop_ = false;
    uint16_t Condition_ = 0;
    uint16_t RetryLimit_ = kDefaultRetryLimit;
    uint16_t RetryCount_ = 0;
    std::vector<TriggerHandle> DataTriggers_;
    TriggerHandle TimerTrigger_ = 0;
    uint32_t Generation_ = 0;   // tells a stale continue message from a current one
    size_t JumpSteps_ = 0;      // nodes run in a row that only jump
    std::vector<std::string> WaitTexts_;   // upper case, as the triggers compare
    std::string Received_;                 // upper case, the last kReceivedRecordSize bytes
    size_t ReceivedFrom_ = 0;              // what lies before answered a wait already
    // A trigger answered with this text before its bytes were noted: they are
    // still to come and must not answer the next wait.
    std::string Answered_;

    std::unique_ptr<TPxCustomComPort> OwnPort_;
    std::unique_ptr<TPxCustomProtocol> OwnProtocol_;
    bool InitPortOpened_ = false;
    bool PortWasOpen_ = false;
    bool Hooked_ = false;
    bool InHook_ = false;
    bool UnhookPending_ = false;
    std::function<void(TPxCustomComPort&, MsgId, uint16_t, uint16_t)> SavedHook_;
    bool Transferring_ = false;
    std::function<void(TPxCustomProtocol&, int)> SavedFinish_;
    bool FinishReplaced_ = false;
    bool SavedTerminalActive_ = false;
    bool TerminalPaused_ = false;

    std::unique_ptr<MessageTarget> Target_;
};

class TPxScript : public TPxCustomScript {
public:
    using TPxCustomScript::TPxCustomScript;
};

// Reads a script file into lines (LF or CR LF ends a line); 0 or a negative
// file-system error code.
int ReadScriptLines(const std::string& file, std::vector<std::string>& lines);

// Deletes the files in the directory part of `pattern` whose names match its
// last part (a "*"/"?" mask, "*.*" meaning every name). Never descends or
// leaves that directory, never removes a directory; returns the count deleted.
int DeleteMatching(const std::string& pattern);

}  // namespace pellix
