// The script component: the run machine over compiled nodes.
#include "script/script_engine.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <fstream>
#include <sstream>

#include "comm/error_codes.h"

namespace pellix {
namespace {

// Message ids posted to Target_: one continues the run loop, one completes a transfer, one
// performs a deferred unhook. The first two carry Generation_ in wParam, so any that were posted
// before a Finish or a restart are dropped by the handler.
constexpr MsgId kScriptContinueMsg = kUserMessage + 0x51;
constexpr MsgId kTransferDoneMsg = kUserMessage + 0x52;
constexpr MsgId kUnhookMsg = kUserMessage + 0x53;
// Timer id on Target_. RunLoop arms it after spotting a loop of jumps, and its firing resumes
// RunLoop after a rest instead of at once.
constexpr uint32_t kJumpLoopTimer = 1;
// Prefix of the exception text PrepareScript throws; the line number of the compile error follows
// it.
constexpr const char* kBadStatement = "Bad statement at line: ";
constexpr const char* kEveryName = "*.*";   // the DOS mask for every file

// Splits WaitMulti data at every kWaitMultiSeparator and keeps empty pieces. With a separator of
// '|', "A||B" gives "A", "", "B", a trailing separator adds a final empty text, and empty data
// gives one empty text. FindReceived skips empty texts.
std::vector<std::string> SplitTexts(const std::string& data) {
    std::vector<std::string> texts;
    size_t start = 0;
    for (;;) {
        const size_t bar = data.find(kWaitMultiSeparator, start);
        texts.push_back(data.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
        if (bar == std::string::npos) return texts;
        start = bar + 1;
    }
}

// Upper-cases byte by byte, going through unsigned char so bytes above 127 are valid for toupper.
// Received bytes and wait texts both pass through here, so matching ignores case.
std::string Upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// Commands after which what came before no longer answers a wait.
bool UsesLine(TScriptCommand c) {
    // RunNode calls ForgetReceived before each of these, so a later wait never matches text that
    // came before the command.
    switch (c) {
    case TScriptCommand::InitPort:
    case TScriptCommand::DonePort:
    case TScriptCommand::Send:
    case TScriptCommand::SendBreak:
    case TScriptCommand::Upload:
    case TScriptCommand::Download: return true;
    default: return false;
    }
}

// True only for a regular file that stat reaches (links are followed); missing names and
// directories give false.
bool FileExists(const std::string& name) {
    struct stat st;
    return ::stat(name.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

// Reads the whole file in binary and splits it at '\n', dropping one '\r' before each break so
// CRLF and LF files give the same lines. "a\n\nb\n" gives "a", "", "b"; an empty file gives no
// lines. Lines is cleared only after the open succeeds, so on failure the caller keeps its old
// lines and gets an error code from errno (ENOENT when errno is unset).
int ReadScriptLines(const std::string& file, std::vector<std::string>& lines) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return ErrnoToErrorCode(errno ? errno : ENOENT);
    std::ostringstream ss;
    ss << in.rdbuf();
    const std::string text = ss.str();
    lines.clear();
    size_t start = 0;
    // start jumps past each '\n'; a final '\n' ends the loop without adding an empty last line.
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        size_t stop = end;
        if (stop > start && text[stop - 1] == '\r') --stop;
        lines.emplace_back(text, start, stop - start);
        start = end + 1;
    }
    return 0;
}

// Splits the pattern at its last '/' into a directory and an fnmatch mask: "/tmp/x*.log" gives
// "/tmp" and "x*.log", "/a" gives "/" and "a", and "foo" gives "." and "foo". Returns how many
// entries were unlinked; an empty mask or a directory that will not open gives 0. With fnmatch
// flags 0, '*' also matches names starting with a dot.
int DeleteMatching(const std::string& pattern) {
    const size_t slash = pattern.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : pattern.substr(0, slash));
    std::string mask = slash == std::string::npos ? pattern : pattern.substr(slash + 1);
    if (mask.empty()) return 0;
    if (mask == kEveryName) mask = "*";
    const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) return 0;
    // On success fdopendir owns dfd, and closedir closes it later. Only the failing path closes
    // dfd itself. Until closedir, dfd stays usable for fstatat and unlinkat.
    DIR* d = ::fdopendir(dfd);
    if (!d) {
        ::close(dfd);
        return 0;
    }
    // Names are collected first and unlinked after, so deleting never happens while readdir is
    // still walking the directory.
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        if (::fnmatch(mask.c_str(), name.c_str(), 0) == 0) names.push_back(name);
    }
    int deleted = 0;
    for (const auto& name : names) {
        struct stat st;
        // A link is removed itself, never what it points at; directories stay.
        if (::fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode)) continue;
        if (::unlinkat(dfd, name.c_str(), 0) == 0) ++deleted;
    }
    ::closedir(d);
    return deleted;
}

// Needs a message loop on the current thread, otherwise raises ecInternal. The handler does a
// deferred unhook only if it is still pending and no script runs again, since a restarted script
// needs its hook. The jump-loop timer kills itself, so it fires once per arming.
TPxCustomScript::TPxCustomScript() {
    MessageLoop* loop = MessageLoop::ForCurrentThread();
    if (!loop) RaiseException(ecInternal);
    Target_ = std::make_unique<MessageTarget>(*loop, [this](const Message& m) -> LResult {
        if (m.Msg == kUnhookMsg) {
            if (UnhookPending_ && !Running_) UnhookPort();
            return 0;
        }
        if (m.Msg == kTimerMessage && m.wParam == kJumpLoopTimer) {
            Target_->KillTimer(kJumpLoopTimer);
            if (Running_ && State_ == TScriptRunState::Run) RunLoop();
            return 0;
        }
        // Continue and transfer-done messages count only for the run that posted them: Finish and
        // StartScript both bump Generation_.
        if (!Running_ || m.wParam != Generation_) return 0;
        if (m.Msg == kScriptContinueMsg && State_ == TScriptRunState::Run) RunLoop();
        if (m.Msg == kTransferDoneMsg && Transferring_) TransferDone();
        return 0;
    });
}

// OnScriptFinish is cleared so no callback runs during destruction, and Finish's exceptions are
// swallowed. InHook_ is forced false so UnhookPort puts the saved handler back now instead of
// posting to a target about to be destroyed.
TPxCustomScript::~TPxCustomScript() {
    if (Running_) {
        OnScriptFinish = nullptr;
        try {
            Finish(kCondFail);
        } catch (...) {
        }
    }
    InHook_ = false;
    UnhookPort();
    Target_.reset();
}

// ---------------------------------------------------------------- file and lines

void TPxCustomScript::SetScriptCommands(const std::vector<std::string>& lines) {
    // Marks the lines as changed, so the next SetScriptFile writes them to the file being left.
    Commands_ = lines;
    CommandsChanged_ = true;
}

// Before switching, changed commands are written to the old file with LF endings, truncating it.
// The new file is loaded only if it is a regular file; otherwise Commands_ and CommandsChanged_
// stay as they were.
void TPxCustomScript::SetScriptFile(const std::string& name) {
    // Exact comparison: on this host names that differ in case are other files.
    if (name == ScriptFile_) return;
    if (CommandsChanged_ && !ScriptFile_.empty()) {
        std::ofstream out(ScriptFile_, std::ios::binary | std::ios::trunc);
        for (const auto& l : Commands_) out << l << '\n';
    }
    ScriptFile_ = name;
    if (FileExists(name) && ReadScriptLines(name, Commands_) == 0) CommandsChanged_ = false;
}

// Always rereads ScriptFile_, so unsaved edits in Commands_ are replaced, then compiles. A read
// failure empties Script_ and records the negated code with its text. Any failure throws Eerror,
// and ErrLineNum_ and ErrDesc_ keep the details. With no file name nothing changes.
void TPxCustomScript::PrepareScript() {
    if (ScriptFile_.empty()) return;
    TScriptError error;
    int code = ReadScriptLines(ScriptFile_, Commands_);
    if (code == 0) {
        CommandsChanged_ = false;
        code = CompileScript(Commands_, Script_, error);
    } else {
        Script_ = TCompiledScript{};
        error.Code = -code;
        error.Desc = ScriptErrorText(-code);
    }
    if (code == 0) return;
    ErrLineNum_ = error.Line;
    ErrDesc_ = error.Desc;
    throw Eerror(kBadStatement + std::to_string(error.Line));
}

// Compiles from the file only when no commands were given.
void TPxCustomScript::Loaded() {
    if (Commands_.empty()) PrepareScript();
}

// ---------------------------------------------------------------- run control

void TPxCustomScript::StartScript() {
    // A second start while running does nothing. A script with no compiled nodes is prepared again
    // on each start. Bumping Generation_ invalidates messages posted by an earlier run.
    if (Running_) return;
    if (Script_.Nodes.empty()) PrepareScript();
    Current_ = 0;
    Next_ = 0;
    DataTriggers_.clear();
    TimerTrigger_ = 0;
    Wait_ = TScriptWait::None;
    State_ = TScriptRunState::Run;
    RetryCount_ = 0;
    InitPortOpened_ = false;
    Transferring_ = false;
    FinishReplaced_ = false;
    ++Generation_;
    JumpSteps_ = 0;
    // What was received before keeps: the host's banner may have come first.
    WaitTexts_.clear();
    Answered_.clear();
    // With no port assigned, the script makes its own and hands it to the terminal. Finish keeps
    // it for the next run.
    if (!ComPort_) {
        OwnPort_ = std::make_unique<TPxComPort>();
        ComPort_ = OwnPort_.get();
        if (Terminal_) Terminal_->SetComPort(ComPort_);
    }
    Running_ = true;
    UnhookPending_ = false;
    // Hooked before the first node runs: a script that ends without waiting
    // then unhooks what it hooked.
    HookPort();
    RunLoop();
}

// The transfer is cancelled first, and its exceptions are swallowed, so Finish always runs.
void TPxCustomScript::CancelScript() {
    if (!Running_) return;
    if (Transferring_ && Protocol_) {
        try {
            Protocol_->CancelTransfer();
        } catch (...) {
        }
    }
    Finish(kCondFail);
}

// Tags the message with the current run so a stale one is ignored.
void TPxCustomScript::PostContinue() { Target_->Post(kScriptContinueMsg, Generation_); }

void TPxCustomScript::RunLoop() {
    // A command that runs the message loop itself (opening a line) must not
    // see the script run on inside it.
    if (InRunLoop_) return;
    InRunLoop_ = true;
    struct Leave {
        bool& Flag;
        ~Leave() { Flag = false; }
    } leave{InRunLoop_};
    // At most kScriptNodesPerSlice nodes run per call; then control goes back to the message loop.
    // JumpSteps_ counts Label, Goto and If nodes in a row, and any other node resets it. For nodes
    // "Label A; Goto A" it keeps growing, so at budget's end it exceeds 2 and the rest timer
    // replaces the posted continue.
    for (int budget = kScriptNodesPerSlice; Running_ && State_ == TScriptRunState::Run; --budget) {
        if (budget == 0) {
            // More jumps in a row than there are nodes: a node came round
            // again with nothing done in between, so it loops for ever.
            if (JumpSteps_ > Script_.Nodes.size()) Target_->SetTimer(kJumpLoopTimer, kScriptJumpLoopRestMs);
            else PostContinue();
            return;
        }
        // Past the last node: the end (which a waiting last node reaches when
        // its wait is over); with no nodes at all, running the first one fails.
        if (Current_ >= Script_.Nodes.size()) {
            Finish(Script_.Nodes.empty() ? kCondFail : kCondSuccess);
            return;
        }
        try {
            const TPxScriptNode& node = Script_.Nodes[Current_];
            if (OnScriptCommandStart) OnScriptCommandStart(*this, node, Condition_);
            // The start callback may have cancelled the script.
            if (!Running_) return;
            // Next_ defaults to the following node; DoIf and DoGoto overwrite it. Labels.at throws
            // for an unknown label, and the catch below ends the script with kCondFail.
            Next_ = Current_ + 1;
            const bool jumpOnly = node.Command == TScriptCommand::Label || node.Command == TScriptCommand::Goto ||
                                  node.Command == TScriptCommand::If;
            JumpSteps_ = jumpOnly ? JumpSteps_ + 1 : 0;
            RunNode(node);
            if (OnScriptCommandFinish) OnScriptCommandFinish(*this, node, Condition_);
        } catch (const std::exception&) {
            Finish(kCondFail);
            return;
        }
        // Also runs after a node that began a wait, so the posted continue resumes at the node
        // after it. After Finish, Running_ is false and the loop stops.
        Current_ = Next_;
    }
}

void TPxCustomScript::RunNode(const TPxScriptNode& node) {
    if (UsesLine(node.Command)) ForgetReceived();
    switch (node.Command) {
    case TScriptCommand::Label: return;
    case TScriptCommand::InitPort: return DoInitPort(node);
    case TScriptCommand::DonePort: return DoDonePort(node);
    case TScriptCommand::Send: return DoSend(node);
    case TScriptCommand::Wait: return DoWait(node, {node.Data});
    case TScriptCommand::WaitMulti: return DoWait(node, SplitTexts(node.Data));
    case TScriptCommand::If: return DoIf(node);
    case TScriptCommand::Display: return DoDisplay(node);
    case TScriptCommand::Goto: return DoGoto(node);
    case TScriptCommand::SendBreak: return DoSendBreak(node);
    case TScriptCommand::Delay: return DoDelay(node);
    case TScriptCommand::Set: return DoSet(node);
    case TScriptCommand::Upload: return DoTransfer(node, true);
    case TScriptCommand::Download: return DoTransfer(node, false);
    case TScriptCommand::ChDir: return DoChDir(node);
    case TScriptCommand::Delete: return DoDelete(node);
    }
}

// Does nothing once stopped. Restores a port's earlier open state only for a port the script does
// not own and only after an InitPort ran. An owned protocol is released, but an owned port is
// kept. OnScriptFinish is called last, when the state already reads Finished.
void TPxCustomScript::Finish(uint16_t condition) {
    if (!Running_) return;
    Running_ = false;
    ++Generation_;
    Target_->KillTimer(kJumpLoopTimer);
    RemoveTriggers();
    if (!OwnPort_ && InitPortOpened_ && ComPort_) {
        try {
            ComPort_->SetOpen(PortWasOpen_);
        } catch (...) {
        }
        if (Terminal_) Terminal_->SetComPort(nullptr);
    }
    UnhookPort();
    EndTransfer();
    if (OwnProtocol_) {
        Protocol_ = nullptr;
        OwnProtocol_.reset();
    }
    State_ = TScriptRunState::Finished;
    Wait_ = TScriptWait::None;
    Condition_ = condition;
    if (OnScriptFinish) OnScriptFinish(*this, condition);
}

// ---------------------------------------------------------------- commands

TPxCustomComPort& TPxCustomScript::Port() {
    // Raises ecPortNotAssigned with no port, so every command using it fails the script.
    if (!ComPort_) RaiseException(ecPortNotAssigned);
    return *ComPort_;
}

void TPxCustomScript::DoInitPort(const TPxScriptNode& node) {
    TPxCustomComPort& port = Port();
    // Only the first InitPort of a run records the port's state, so Finish restores the state from
    // before the script.
    if (!InitPortOpened_) PortWasOpen_ = port.Open();
    InitPortOpened_ = true;
    // A LineOpener_ replaces the built-in handling entirely.
    if (LineOpener_) {
        LineOpener_(port, node.Data, node.Value);
        return;
    }
    // "COM2" with Value 9600 opens port number 2 at baud 9600. stoul throws on non-digits, which
    // fails the script through RunLoop.
    if (node.Data.rfind("COM", 0) == 0) {
        port.SetComNumber(static_cast<uint16_t>(std::stoul(node.Data.substr(3))));
        port.SetBaud(node.Value);
        port.SetOpen(true);
        return;
    }
    RaiseException(ecBadArgument);
}

void TPxCustomScript::DoDonePort(const TPxScriptNode&) { Port().SetOpen(false); }

void TPxCustomScript::DoSend(const TPxScriptNode& node) { Port().PutString(node.Data); }

// A trigger is added per text, and the upper-cased texts are stored in the same order, so a
// trigger's index in DataTriggers_ picks its text. A text already received answers at once:
// triggers go, Condition_ is set, and RunLoop runs on without waiting. Otherwise the timer of
// Value ticks starts the wait.
void TPxCustomScript::DoWait(const TPxScriptNode& node, const std::vector<std::string>& texts) {
    TPxCustomComPort& port = Port();
    for (const auto& t : texts) DataTriggers_.push_back(port.AddDataTrigger(t, true));
    WaitTexts_.clear();
    for (const auto& t : texts) WaitTexts_.push_back(Upper(t));
    // Already here: answered as its trigger would have answered it.
    if (const uint16_t found = FindReceived()) {
        RemoveTriggers();
        RetryCount_ = 0;
        Condition_ = found;
        return;
    }
    ArmTimer(static_cast<int32_t>(node.Value), TScriptWait::Data);
}

// Jumps only when the node's condition equals the current one.
void TPxCustomScript::DoIf(const TPxScriptNode& node) {
    if (node.Condition == Condition_) Next_ = Script_.Labels.at(node.Data);
}

void TPxCustomScript::DoDisplay(const TPxScriptNode& node) {
    if (DisplayToTerminal_ && Terminal_) Terminal_->WriteString(node.Data);
    if (OnScriptDisplay) OnScriptDisplay(*this, node.Data);
}

void TPxCustomScript::DoGoto(const TPxScriptNode& node) { Next_ = Script_.Labels.at(node.Data); }

void TPxCustomScript::DoSendBreak(const TPxScriptNode& node) {
    Port().SendBreak(static_cast<int32_t>(node.Value), false);
}

void TPxCustomScript::DoDelay(const TPxScriptNode& node) {
    ArmTimer(static_cast<int32_t>(node.Value), TScriptWait::Delay);
}

// Retry needs no protocol, so setting it never creates one. Any other option creates the protocol
// if needed, and the Retry case in the switch is never reached.
void TPxCustomScript::DoSet(const TPxScriptNode& node) {
    const auto option = static_cast<TScriptOption>(node.Option);
    if (option == TScriptOption::Retry) {
        RetryLimit_ = static_cast<uint16_t>(node.Value);
        return;
    }
    TPxCustomProtocol* p = EnsureProtocol();
    if (!p) RaiseException(ecBadArgument);
    switch (option) {
    case TScriptOption::Retry: break;
    case TScriptOption::Directory: p->SetDestinationDirectory(node.Data); break;
    case TScriptOption::FileMask: p->SetFileMask(node.Data); break;
    case TScriptOption::FileName: p->SetFileName(node.Data); break;
    case TScriptOption::WriteFail: p->SetWriteFailAction(wfWriteFail); break;
    case TScriptOption::WriteRename: p->SetWriteFailAction(wfWriteRename); break;
    case TScriptOption::WriteAnyway: p->SetWriteFailAction(wfWriteAnyway); break;
    case TScriptOption::ZWriteClobber: p->SetZmodemFileOption(zfoWriteClobber); break;
    case TScriptOption::ZWriteProtect: p->SetZmodemFileOption(zfoWriteProtect); break;
    case TScriptOption::ZWriteNewer: p->SetZmodemFileOption(zfoWriteNewer); break;
    case TScriptOption::ZSkipNoFile: p->SetZmodemSkipNoFile(node.Value != 0); break;
    }
    // The script's own file option is the one that counts, not the sender's.
    if (option == TScriptOption::ZWriteClobber || option == TScriptOption::ZWriteProtect ||
        option == TScriptOption::ZWriteNewer || option == TScriptOption::ZSkipNoFile)
        p->SetZmodemOptionOverride(true);
}

// Returns the assigned protocol or creates an owned one; a failed creation gives null. The new
// protocol gets ComPort_ even when it is still null, and DoTransfer sets the port later if so.
TPxCustomProtocol* TPxCustomScript::EnsureProtocol() {
    if (Protocol_) return Protocol_;
    try {
        OwnProtocol_ = std::make_unique<TPxProtocol>();
    } catch (const std::exception&) {
        return nullptr;
    }
    Protocol_ = OwnProtocol_.get();
    Protocol_->SetComPort(ComPort_);
    // Received names keep their case on this host.
    Protocol_->SetUpcaseFileNames(false);
    return Protocol_;
}

void TPxCustomScript::DoTransfer(const TPxScriptNode& node, bool transmit) {
    TPxCustomProtocol* p = EnsureProtocol();
    // Without a protocol the transfer fails by condition and the script goes on.
    if (!p) {
        Condition_ = kCondFail;
        return;
    }
    if (!p->ComPort()) p->SetComPort(ComPort_);
    p->SetProtocolType(ScriptProtocolType(node.Data));
    // The protocol's finish handler is saved and replaced. EndTransfer puts it back.
    SavedFinish_ = p->OnProtocolFinish;
    FinishReplaced_ = true;
    p->OnProtocolFinish = [this](TPxCustomProtocol& pr, int error) { OnTransferFinish(pr, error); };
    if (Terminal_) {
        SavedTerminalActive_ = Terminal_->Active();
        TerminalPaused_ = true;
        Terminal_->SetActive(false);
    }
    // Set before the transfer begins, so a finish reported during Begin is still taken as this
    // script's. If Begin throws, Finish restores the handler and terminal.
    Transferring_ = true;
    State_ = TScriptRunState::Waiting;
    Wait_ = TScriptWait::Transfer;
    if (transmit) p->BeginTransmit();
    else p->BeginReceive();
}

void TPxCustomScript::DoChDir(const TPxScriptNode& node) {
    // chdir changes the process's directory, so later Delete patterns without '/' resolve against
    // it.
    if (::chdir(node.Data.c_str()) != 0) {
        // Ignored: the script decides from what follows.
    }
}

// The count is dropped; Condition_ stays as it was.
void TPxCustomScript::DoDelete(const TPxScriptNode& node) { DeleteMatching(node.Data); }

// ---------------------------------------------------------------- waiting

void TPxCustomScript::ArmTimer(int32_t ticks, TScriptWait wait) {
    // One timer trigger per wait. Its firing comes back through OnPortTrigger as TriggerTimerMsg,
    // where Wait_ decides the condition.
    TPxCustomComPort& port = Port();
    TimerTrigger_ = port.AddTimerTrigger();
    port.SetTimerTrigger(TimerTrigger_, ticks, true);
    State_ = TScriptRunState::Waiting;
    Wait_ = wait;
}

void TPxCustomScript::RemoveTriggers() {
    // With no port or a closed one, handles are only forgotten. Removal errors are swallowed so
    // Finish completes.
    if (!ComPort_ || !ComPort_->Open()) {
        DataTriggers_.clear();
        TimerTrigger_ = 0;
        return;
    }
    for (TriggerHandle t : DataTriggers_) {
        try {
            ComPort_->RemoveTrigger(t);
        } catch (...) {
        }
    }
    DataTriggers_.clear();
    if (TimerTrigger_) {
        try {
            ComPort_->RemoveTrigger(TimerTrigger_);
        } catch (...) {
        }
    }
    TimerTrigger_ = 0;
}

void TPxCustomScript::HookPort() {
    // The earlier handler is kept in SavedHook_ and still gets every trigger first.
    if (Hooked_ || !ComPort_) return;
    SavedHook_ = ComPort_->OnTrigger;
    ComPort_->OnTrigger = [this](TPxCustomComPort& p, MsgId msg, uint16_t handle, uint16_t data) {
        OnPortTrigger(p, msg, handle, data);
    };
    Hooked_ = true;
}

void TPxCustomScript::UnhookPort() {
    if (!Hooked_) return;
    // Not while the hook itself runs (a previous hook may cancel the
    // script): replacing the port's handler there would free the running one.
    if (InHook_) {
        UnhookPending_ = true;
        Target_->Post(kUnhookMsg);
        return;
    }
    // The pending flag clears only once the handler is really restored.
    UnhookPending_ = false;
    if (ComPort_) ComPort_->OnTrigger = SavedHook_;
    SavedHook_ = nullptr;
    Hooked_ = false;
}

// The earlier handler runs first for every trigger, and the script acts only while waiting. A data
// trigger at index i resumes with condition i + 1: for WaitMulti texts A and B, B gives 2. On a
// data wait's timeout, with RetryLimit_ 3 the first two give kCondTimeout and the third kCondFail;
// with 0 the first one fails. Only a match or a new start resets RetryCount_.
void TPxCustomScript::OnPortTrigger(TPxCustomComPort& port, MsgId msg, uint16_t handle, uint16_t data) {
    // Copied: the previous hook may replace the port's handler (ours) while it runs.
    auto previous = SavedHook_;
    InHook_ = true;
    struct Leave {
        bool& Flag;
        ~Leave() { Flag = false; }
    } leave{InHook_};
    if (previous) previous(port, msg, handle, data);
    if (!Running_ || State_ != TScriptRunState::Waiting) return;
    if (msg == TriggerDataMsg && Wait_ == TScriptWait::Data) {
        for (size_t i = 0; i < DataTriggers_.size(); ++i) {
            if (DataTriggers_[i] != handle) continue;
            RemoveTriggers();
            RetryCount_ = 0;
            // The trigger may fire before NoteReceived has these bytes. Answered_ keeps the text
            // so SkipAnswered passes over it when it arrives, and it never answers a second wait.
            Answered_ = i < WaitTexts_.size() ? WaitTexts_[i] : std::string();
            SkipAnswered();
            Resume(static_cast<uint16_t>(i + 1));
            return;
        }
    } else if (msg == TriggerTimerMsg && TimerTrigger_ != 0 && handle == TimerTrigger_) {
        RemoveTriggers();
        if (Wait_ == TScriptWait::Transfer || Wait_ == TScriptWait::Delay) {
            // For a transfer this is the condition OnTransferFinish set.
            Resume(Condition_);
        } else {
            ++RetryCount_;
            Resume(RetryCount_ < RetryLimit_ ? kCondTimeout : kCondFail);
        }
    }
}

// The run loop continues from the script's own message, never inside the
// port's handler: finishing replaces that handler.
void TPxCustomScript::Resume(uint16_t condition) {
    Condition_ = condition;
    Wait_ = TScriptWait::None;
    State_ = TScriptRunState::Run;
    // The loop goes on from a posted message, never from the caller's stack.
    PostContinue();
}

// ---------------------------------------------------------------- what was received

void TPxCustomScript::NoteReceived(const char* bytes, size_t count) {
    // Keeps only the last kReceivedRecordSize bytes. Were the size 8, with 6 held and 4 arriving,
    // 2 drop from the front and a ReceivedFrom_ of 5 becomes 3.
    if (count >= kReceivedRecordSize) {
        bytes += count - kReceivedRecordSize;
        count = kReceivedRecordSize;
    }
    const size_t drop = Received_.size() + count > kReceivedRecordSize
                            ? Received_.size() + count - kReceivedRecordSize
                            : 0;
    Received_.erase(0, drop);
    ReceivedFrom_ = ReceivedFrom_ > drop ? ReceivedFrom_ - drop : 0;
    Received_.append(Upper(std::string(bytes, count)));
    SkipAnswered();
    // A match from the record resumes the wait like a trigger. Whichever path answers first wins,
    // and the other no longer finds the script waiting.
    if (!Running_ || State_ != TScriptRunState::Waiting || Wait_ != TScriptWait::Data) return;
    if (const uint16_t found = FindReceived()) {
        RemoveTriggers();
        RetryCount_ = 0;
        Resume(found);
    }
}

// The text a trigger answered with, once its bytes are here, is passed over.
void TPxCustomScript::SkipAnswered() {
    // Answered_ stays pending until its bytes appear after ReceivedFrom_.
    if (Answered_.empty()) return;
    const size_t at = Received_.find(Answered_, ReceivedFrom_);
    if (at == std::string::npos) return;
    ReceivedFrom_ = at + Answered_.size();
    Answered_.clear();
}

// 1 + the index of the wait's text that came first (and is then used up), 0 for none.
uint16_t TPxCustomScript::FindReceived() {
    // Picks the text that ends first. With "LOGIN: PASS" received and texts "PASS", "LOGIN",
    // "LOGIN" ends at 5, so the result is 2 and ReceivedFrom_ becomes 5. A tie goes to the lower
    // index, because the comparison is strict.
    if (!Answered_.empty()) return 0;   // what is here came before the last answer
    size_t bestEnd = std::string::npos;
    uint16_t best = 0;
    for (size_t i = 0; i < WaitTexts_.size(); ++i) {
        const std::string& t = WaitTexts_[i];
        if (t.empty()) continue;
        const size_t at = Received_.find(t, ReceivedFrom_);
        if (at != std::string::npos && at + t.size() < bestEnd) {
            bestEnd = at + t.size();
            best = static_cast<uint16_t>(i + 1);
        }
    }
    if (best) ReceivedFrom_ = bestEnd;
    return best;
}

// The answer still owed to a trigger stays owed: its bytes come after this.
void TPxCustomScript::ForgetReceived() {
    Received_.clear();
    ReceivedFrom_ = 0;
}

void TPxCustomScript::OnTransferFinish(TPxCustomProtocol& p, int error) {
    // The saved handler is called first. The terminal comes back at once, and Condition_ is set
    // now, surviving until the timer in TransferDone resumes the script.
    auto previous = SavedFinish_;
    if (previous) previous(p, error);
    if (!Running_ || !Transferring_) return;
    RestoreTerminal();
    Condition_ = error == 0 ? kCondSuccess : kCondFail;
    // The rest happens from the script's own message: the protocol's handler
    // (this one) is put back there, not while it runs.
    Target_->Post(kTransferDoneMsg, Generation_);
}

void TPxCustomScript::TransferDone() {
    // The protocol's handler is restored first. The script resumes only after
    // kTransferResumeTicks, and a failure to arm that timer ends the script.
    EndTransfer();
    try {
        ArmTimer(kTransferResumeTicks, TScriptWait::Transfer);
    } catch (const std::exception&) {
        Finish(kCondFail);
    }
}

void TPxCustomScript::RestoreTerminal() {
    // Restores only once per pause.
    if (TerminalPaused_ && Terminal_) Terminal_->SetActive(SavedTerminalActive_);
    TerminalPaused_ = false;
}

// Called from both TransferDone and Finish. The flags are cleared here, so a second call changes
// nothing more.
void TPxCustomScript::EndTransfer() {
    RestoreTerminal();
    Transferring_ = false;
    if (FinishReplaced_ && Protocol_) Protocol_->OnProtocolFinish = SavedFinish_;
    FinishReplaced_ = false;
    SavedFinish_ = nullptr;
}

}  // namespace pellix
