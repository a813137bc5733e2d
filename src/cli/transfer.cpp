// File transfers for pellix-cli: the protocol component over an opened LINE.
#include "cli/transfer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>

#include "cli/commands.h"
#include "cli/line.h"
#include "comm/error_codes.h"
#include "comm/exceptions.h"
#include "platform/message_loop.h"
#include "platform/tick.h"
#include "protocols/bplus_detector.h"
#include "protocols/framework.h"
#include "protocols/protocol_component.h"
#include "script/script_language.h"

namespace pellix::cli {
namespace {

// --existing: what happens to a file that is already there. Every protocol
// that writes files knows the first three; the Zmodem management options
// (which need the sender's date and length) and letting the sender decide are
// Zmodem's alone. Without the option an existing file is kept and the
// incoming one takes a free name ("name(1).ext").
struct ExistingRule {
    // Compared exactly with --existing, which ParseTransferArgs lowercases before looking it up,
    // so "Clobber" matches "clobber".
    const char* name;
    TWriteFailAction action;     // the name-collision action
    // Run switches the Zmodem option override on only for values of 0 or more. With -1 ("sender")
    // the override stays off and the sender's own management request applies.
    int zmodem;                  // Zmodem management (override on); -1: the sender's
    // ParseTransferArgs rejects these rules unless the protocol resolves to ptZmodem.
    bool zmodemOnly;
};
// "rename" is the rule Run uses when --existing is absent. The Zmodem-only rules fall back to
// wfWriteRename for the collision action any other protocol would take.
constexpr ExistingRule kExisting[] = {
    {"rename", wfWriteRename, zfoNoOption, false},
    {"protect", wfWriteFail, zfoWriteProtect, false},
    {"clobber", wfWriteAnyway, zfoWriteClobber, false},
    {"newer", wfWriteRename, zfoWriteNewer, true},
    {"newerlonger", wfWriteRename, zfoWriteNewerLonger, true},
    {"different", wfWriteRename, zfoWriteDifferent, true},
    {"append", wfWriteRename, zfoWriteAppend, true},
    {"sender", wfWriteRename, -1, true},
};

// Returns nullptr for an unknown name. Run dereferences the result without a check, so every
// --existing value must already have passed through here in ParseTransferArgs.
const ExistingRule* FindExisting(const std::string& name) {
    for (const auto& r : kExisting)
        if (name == r.name) return &r;
    return nullptr;
}

std::string Lower(std::string s) {
    // The cast to unsigned char keeps tolower defined for bytes above 127 in names.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Chooses the unit by size: 512 gives "512 B", 1536 gives "1.5 KiB", 3145728 gives "3.0 MiB".
std::string HumanBytes(double n) {
    char buf[32];
    if (n >= 1 << 20) std::snprintf(buf, sizeof buf, "%.1f MiB", n / (1 << 20));
    else if (n >= 1 << 10) std::snprintf(buf, sizeof buf, "%.1f KiB", n / (1 << 10));
    else std::snprintf(buf, sizeof buf, "%.0f B", n);
    return buf;
}

// B+ is asked for as "bplus" (or "b+"); the script names know no B+.
TProtocolType ProtocolOf(const std::string& name) {
    const std::string n = Lower(name);
    // Only the B+ names are lowercased here. Every other name goes to ScriptProtocolType as typed,
    // and Run treats a ptNoProtocol result as an unknown protocol.
    return n == "bplus" || n == "b+" ? ptBPlus : ScriptProtocolType(name);
}

// Run wires the protocol callbacks to the members below. Those callbacks update counters and flags
// while the loop runs, and Run reads them at the end to choose the exit status.
class Transfer {
public:
    explicit Transfer(const TransferOptions& o) : O(o), Tty(isatty(2) == 1) {}
    int Run();

private:
    // The host starts B+ transfers: answer it and run what it asks for until
    // it ends the session (the line goes) or starts nothing for the idle
    // time. True when cancelled.
    bool RunBPlusSession(TPxWinsockPort& port, MessageLoop& loop);
    // Counts B+ transfers the host started or asked for and was refused. Zero at the end means the
    // session did nothing.
    int Transfers = 0;
    // Set only when the B+ session ends because the line dropped with nothing left to read.
    bool LineGone = false;
    // Compared with O.Transmit in the accept callback, so a request going the other way is
    // refused.
    bool HostUpload = false;   // the host's current B+ transfer sends from here
    // Set when a B+ transfer finished with ecTimeout; the session loop then stops waiting for
    // more.
    bool HostStopped = false;  // a B+ transfer ended getting nowhere
    void Progress(bool last);
    void Result(uint16_t log);
    void ClearProgress();

    // A reference: the options must outlive the object, which RunTransfer guarantees by running a
    // temporary within one expression.
    const TransferOptions& O;
    // Progress uses a carriage return and an erase-line escape, so it is drawn only when stderr is
    // a terminal.
    bool Tty;
    bool ProgressShown = false;
    // Set by OnProtocolFinish. The plain loop polls it; B+ clears it at each start so that
    // transfer's own finish is seen.
    bool Finished = false;
    int FinishError = 0;
    int SocketError = 0;   // the last one the line reported
    // Cleared at each file's start log so an earlier file's error never names a later failure.
    int FileError = 0;     // the last error reported during the current file
    // Index of the next command-line file to hand out. Once past the end, the name passed in is
    // left as it came.
    size_t NextFile = 0;
    int Oks = 0, Fails = 0, Skips = 0;
    std::unique_ptr<TPxProtocol> Proto;
    // Set at each start log; both the progress rate and the final rate measure from here.
    std::chrono::steady_clock::time_point FileStart;
};

void Transfer::ClearProgress() {
    // "\r\033[K" moves to column 0 and erases the line, so the next stderr message starts on a
    // clean line.
    if (ProgressShown) std::fputs("\r\033[K", stderr);
    ProgressShown = false;
}

// Example: 300000 of 1000000 bytes after 10 s from position 0 gives 30%, 29.3 KiB/s and
// 700000/30000 = 23 s, shown as "0:23 left".
void Transfer::Progress(bool last) {
    if (!Tty || !Proto) return;
    if (last) {
        ClearProgress();
        return;
    }
    const std::string name = ShownText(NamePart(Proto->FileName()));
    // Nothing is drawn until the protocol has a file name.
    if (name.empty()) return;
    const double done = static_cast<double>(Proto->BytesTransferred());
    const double total = static_cast<double>(Proto->FileLength());
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - FileStart).count();
    // Bytes that were already there when the transfer resumed are left out, so the rate reflects
    // only this run's work.
    const double moved = done - static_cast<double>(Proto->InitialPosition());
    // The rate stays 0 for the first 0.05 s, which keeps a tiny elapsed time from producing a huge
    // figure.
    const double rate = secs > 0.05 ? moved / secs : 0;
    char pct[16] = "";
    // Capped at 100%, since the bytes done may exceed the announced length.
    if (total > 0) std::snprintf(pct, sizeof pct, "%3.0f%%", std::min(100.0, 100.0 * done / total));
    char left[32] = "";
    if (rate > 0 && total > done) {
        int s = static_cast<int>((total - done) / rate);
        std::snprintf(left, sizeof left, "%d:%02d left", s / 60, s % 60);
    }
    std::fprintf(stderr, "\r\033[K%s  %s / %s  %s  %s/s  %s", name.c_str(), HumanBytes(done).c_str(),
                 HumanBytes(total).c_str(), pct, HumanBytes(rate).c_str(), left);
    ProgressShown = true;
}

// Runs for every protocol log. The failure text is built first and is used only by the fail case.
void Transfer::Result(uint16_t log) {
    const std::string name = ShownText(Proto->FileName());
    // What went wrong with the file (a full disk, ...) says more than the
    // cancel the engine then sent.
    const std::string status = StatusText(Proto->ProtocolStatus());
    std::string failure = FileError != 0 ? ErrorText(FileError) : status;
    // On receive, a name too long for the destination outranks every other reason. A short arrival
    // with a protocol error comes next, then an ASCII receive that timed out with nothing.
    if (!O.Transmit && !ReceivedPathFits(Proto->FileName())) {
        failure = "the name does not fit in the destination directory (" +
                  std::to_string(Proto->FileName().size()) + " characters, at most " +
                  std::to_string(kMaxReceivedPath) + ")";
    } else if (!O.Transmit && FileError == ecProtocolError && Proto->BytesTransferred() < Proto->FileLength()) {
        // For example "only 4096 of 10000 announced bytes arrived".
        failure = "only " + std::to_string(Proto->BytesTransferred()) + " of " +
                  std::to_string(Proto->FileLength()) + " announced bytes arrived";
    } else if (!O.Transmit && Proto->ProtocolType() == ptAscii && Proto->BytesTransferred() == 0 &&
               Proto->ProtocolStatus() == psTimeout) {
        failure = "nothing arrived";
    }
    switch (log) {
    case lfReceiveStart:
    case lfTransmitStart:
        // Start logs reset the clock and the file error and print nothing.
        FileStart = std::chrono::steady_clock::now();
        FileError = 0;
        return;
    case lfReceiveOk:
    case lfTransmitOk: {
        ++Oks;
        ClearProgress();
        const double secs =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - FileStart).count();
        // What really moved, not what the sender announced.
        const int64_t total = Proto->BytesTransferred();
        // On a resume at 600000 of a 1000000-byte file, the message says 1000000 bytes, but the
        // rate uses 400000.
        const double moved = static_cast<double>(total - Proto->InitialPosition());
        std::fprintf(stderr, "%s: %s %lld bytes", name.c_str(), log == lfReceiveOk ? "received" : "sent",
                     static_cast<long long>(total));
        // The rate is printed only after more than 1 ms and at least one byte moved, so it never
        // divides by a near-zero time.
        if (secs > 0.001 && moved > 0) std::fprintf(stderr, " (%s/s)", HumanBytes(moved / secs).c_str());
        if (Proto->InitialPosition() > 0)
            std::fprintf(stderr, ", resumed at %lld", static_cast<long long>(Proto->InitialPosition()));
        std::fputc('\n', stderr);
        return;
    }
    case lfReceiveFail:
    case lfTransmitFail:
        ++Fails;
        ClearProgress();
        std::fprintf(stderr, "%s: failed%s%s\n", name.c_str(), failure.empty() ? "" : ": ", failure.c_str());
        return;
    case lfReceiveSkip:
    case lfTransmitSkip:
        ++Skips;
        ClearProgress();
        // Skips report the protocol status, not FileError.
        std::fprintf(stderr, "%s: skipped%s%s\n", name.c_str(), status.empty() ? "" : ": ", status.c_str());
        return;
    default: return;
    }
}

// Argument and file checks, and the line spec check, all run before the line opens, so they end
// with usage or failure codes rather than kExitLine. Opening the line and dialing follow; the
// protocol is configured, the transfer runs and drains, and the outcome is classified in a fixed
// order.
int Transfer::Run() {
    const TProtocolType type = ProtocolOf(O.Protocol);
    if (type == ptNoProtocol) {
        Error("unknown protocol '" + O.Protocol + "'");
        return kExitUsage;
    }
    // A protocol with no receive function is refused here, before any line opens.
    if (!EngineFor(type).ReceiveFn) {
        Error("protocol '" + O.Protocol + "' is not available yet");
        return kExitUsage;
    }
    // Only the batch protocols carry names.
    const bool named = type == ptZmodem || type == ptYmodem || type == ptYmodemG || type == ptKermit || type == ptBPlus;
    const bool bplus = type == ptBPlus;
    if (!O.Transmit && !named && O.Files.empty()) {
        Error("receive -p " + O.Protocol + " needs FILE: the protocol sends no name");
        return kExitUsage;
    }
    if (O.Transmit) {
        for (const auto& f : O.Files) {
            struct stat st;
            // The first FILE that is missing, not a regular file or not readable stops the run
            // before the line opens.
            if (::stat(f.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || ::access(f.c_str(), R_OK) != 0) {
                Error(f + ": " + (errno == ENOENT ? "no such file" : "cannot be read"));
                return kExitFailed;
            }
        }
    }

    {
        LineSpec spec;
        std::string error;
        // The spec is checked here before OpenLine, so a malformed LINE or dial combination exits
        // as a usage error rather than a line error.
        if (!ParseLine(O.Line, spec, error) || !CheckDialLine(O.Line, O.Dial, error)) {  // usage errors
            Error(error);
            return kExitUsage;
        }
    }

    MessageLoop loop;
    LineOptions lo;
    lo.Raw = O.Raw;
    lo.InSize = 16384;
    lo.OutSize = 49152;
    std::string error;
    std::unique_ptr<TPxWinsockPort> port = OpenLine(O.Line, lo, error);
    if (!port) {
        Error(error);
        return kExitLine;
    }
    // Hung up explicitly near the end, after the protocol is gone and before the port closes.
    ModemCall call;
    if (O.Dial.Wanted() && !call.Connect(*port, O.Dial, error)) {
        Error(error);
        return kExitLine;
    }

    // Interrupts are caught only once the line is open and any call is made. The loops below then
    // poll Interrupted().
    CatchInterrupts();

    int status = kExitOk;
    try {
        // Held in a member so the callbacks and the B+ session reach the same protocol through
        // this.
        Proto = std::make_unique<TPxProtocol>();
        TPxProtocol& p = *Proto;
        p.SetComPort(port.get());
        p.SetZmodem8K(O.Use8K);
        p.SetBP2KTransmit(O.BP2K);
        p.SetZmodemRecover(O.Recover);
        if (O.KermitLength > 0) p.SetKermitMaxLen(static_cast<uint16_t>(O.KermitLength));
        if (O.KermitWindows >= 0) p.SetKermitMaxWindows(static_cast<uint16_t>(O.KermitWindows));
        if (O.SevenBit) p.SetKermitHighbitPrefix('&');
        // An empty --existing means "rename". A non-empty value was already validated, so the
        // dereference relies on that.
        const ExistingRule& existing = *FindExisting(O.Existing.empty() ? "rename" : O.Existing);
        p.SetWriteFailAction(existing.action);
        // The sender's wish for an existing file counts only when asked for.
        p.SetZmodemOptionOverride(existing.zmodem >= 0);
        if (existing.zmodem >= 0) p.SetZmodemFileOption(static_cast<TZmodemFileOptions>(existing.zmodem));
        p.SetProtocolType(type);
        if (O.KermitCheck > 0)
            p.SetBlockCheckMethod(O.KermitCheck == 1 ? bcmChecksum : O.KermitCheck == 2 ? bcmChecksum2 : bcmCrcK);
        // Names keep their case on a case-sensitive host.
        p.SetUpcaseFileNames(false);
        p.SetDestinationDirectory(O.Directory.empty() ? "." : O.Directory);
        p.SetZmodemFinishRetry(2);
        p.SetAsciiCharDelay(static_cast<uint16_t>(O.CharDelay));
        p.SetAsciiLineDelay(static_cast<uint16_t>(O.LineDelay));
        p.SetAsciiCRTranslation(static_cast<TAsciiEOLTranslation>(O.CrTrans));
        p.SetAsciiLFTranslation(static_cast<TAsciiEOLTranslation>(O.LfTrans));
        p.SetAsciiSuppressCtrlZ(O.SuppressCtrlZ);
        if (O.TimeoutSecs > 0) {
            // The tick count is capped at 0xFFFF to fit the uint16_t setters. FinishWait is capped
            // further at 364 ticks whatever the timeout.
            const int ticks = std::min(Secs2Ticks(O.TimeoutSecs), 0xFFFF);
            p.SetHandshakeWait(static_cast<uint16_t>(ticks));
            p.SetTransmitTimeout(static_cast<uint16_t>(ticks));
            p.SetFinishWait(static_cast<uint16_t>(std::min(ticks, 364)));
            p.SetXYmodemBlockWait(static_cast<uint16_t>(ticks));
            p.SetAsciiEOFTimeout(static_cast<uint16_t>(ticks));
        }
        // The parser allows at most 4 digits, so the value fits in uint16_t.
        p.SetNoProgressTime(static_cast<uint16_t>(O.NoProgressSecs));
        // The user's own FILE: a bare name goes into the directory, a path stays as given.
        if (!O.Transmit && !named) p.SetFileName(O.Files[0]);
        // After a call the carrier must stay; otherwise only a line that has one is watched.
        p.SetAbortNoCarrier(O.Dial.Wanted() || CarrierMeansPeer(*port));
        // Kept for LineLostText when the transfer ends with ecAbortNoCarrier.
        port->OnWsError = [this](TPxWinsockPort&, int code) { SocketError = code; };
        // Hands out the command-line files in order, one per request.
        p.OnProtocolNextFile = [this](TPxCustomProtocol&, std::string& name) {
            if (NextFile < O.Files.size()) name = O.Files[NextFile++];
        };
        p.OnProtocolAccept = [this, named, bplus](TPxCustomProtocol&, bool& accept, std::string& name) {
            // B+ lets the host pick the direction. A request against this command's direction is
            // refused and the file name is printed.
            if (bplus && HostUpload != O.Transmit) {
                // A receive sends nothing and a send writes nothing, whatever the host asks.
                accept = false;
                std::fprintf(stderr, O.Transmit ? "%s: the host offered this file; refused (send takes nothing)\n"
                                                : "%s: the host asked for this file; refused (receive sends nothing)\n",
                             ShownText(NamePart(name)).c_str());
                return;
            }
            // B+ send compares only bare names, case-insensitively. A host asking for "REPORT.TXT"
            // gets "out/report.txt" if that was given, and the name becomes that path.
            if (bplus && O.Transmit) {
                // Only the files named on the command line go to the host.
                const std::string wanted = Lower(NamePart(name));
                accept = false;
                for (const auto& f : O.Files) {
                    if (Lower(NamePart(f)) != wanted) continue;
                    name = f;
                    accept = true;
                    break;
                }
                if (!accept) std::fprintf(stderr, "%s: refused (not named on the command line)\n", ShownText(NamePart(name)).c_str());
                return;
            }
            // A receive with FILE renames only the first incoming file (no file logged yet) into
            // the directory. Later files in the batch keep the sender's names.
            if (named && !O.Transmit && !O.Files.empty() && Oks + Fails + Skips == 0)
                name = JoinPath(O.Directory.empty() ? "." : O.Directory, SafeReceivedName(O.Files[0], false));
        };
        // B+ picks up an interrupted download unless told otherwise (a resume
        // the host refuses starts over under a free name).
        p.OnProtocolResume = [this, &existing](TPxCustomProtocol&, TWriteFailAction& action) {
            // With no --existing, B+ resumes. Otherwise the chosen rule's collision action applies
            // to the resume too.
            action = O.Existing.empty() ? wfWriteResume : existing.action;
        };
        // The status carrying soLast clears the progress line instead of drawing it.
        p.OnProtocolStatus = [this](TPxCustomProtocol&, uint16_t options) { Progress((options & soLast) != 0); };
        p.OnProtocolLog = [this](TPxCustomProtocol&, uint16_t log) { Result(log); };
        p.OnProtocolError = [this](TPxCustomProtocol&, int error) { FileError = error; };
        p.OnProtocolFinish = [this](TPxCustomProtocol&, int err) {
            Finished = true;
            FinishError = err;
        };
        bool cancelled = false;
        if (bplus) {
            cancelled = RunBPlusSession(*port, loop);
        } else {
            if (O.Transmit) p.BeginTransmit();
            else p.BeginReceive();
            while (!Finished) {
                loop.WaitAndProcess(100);
                // The first Ctrl-C asks for a cancel once. The loop keeps running until the
                // protocol reports its finish.
                if (Interrupted() && !cancelled) {
                    cancelled = true;
                    p.CancelTransfer();
                }
            }
        }
        // Let the last bytes (the final "OO", a cancel) leave before the line
        // closes; a user who cancelled gets a short wait only.
        const int drainRounds = cancelled ? 2 : 40;
        // Waits up to 40 x 50 ms = 2 s, or 100 ms after a cancel, stopping as soon as the output
        // buffer is empty.
        for (int i = 0; i < drainRounds && OutBuffUsed(port->Handle()) > 0; ++i) loop.WaitAndProcess(50);
        if (cancelled) StopLineCommand(*port);
        ClearProgress();
        // The first matching case sets the status: a user cancel, then B+ session results, then
        // the finish error (peer text, carrier loss, remote cancel, time-outs), then the per-file
        // counts.
        if (cancelled) {
            Error("transfer cancelled");
            status = kExitCancelled;
        } else if (bplus && Transfers == 0) {
            Error(LineGone ? "the host ended the session without a transfer" : "no B+ transfer started (idle time-out)");
            status = kExitFailed;
        } else if (bplus && HostStopped) {
            Error("the host stopped answering (time-out)");
            status = kExitFailed;
        } else if (bplus && FinishError == 0) {
            // A B+ session that ended cleanly still fails if any transfer failed, was skipped or
            // was refused.
            if (Fails + Skips > 0) {
                Error(std::to_string(Fails + Skips) + " of " + std::to_string(Transfers) + " transfers did not go through");
                status = kExitFailed;
            }
        } else if (FinishError != 0 && !p.PeerFailureText().empty()) {
            Error(p.PeerFailureText());
            status = kExitFailed;
        } else if (FinishError == ecAbortNoCarrier) {
            Error(LineLostText(*port, SocketError));
            status = kExitLine;
        } else if (FinishError == ecCancelRequested) {
            Error("the other side cancelled the transfer");
            status = kExitFailed;
        } else if (FinishError == ecTimeout && type == ptAscii && !O.Transmit) {
            Error("nothing was received before the line went quiet");
            status = kExitFailed;
        } else if (FinishError == ecTimeout) {
            Error("the other side stopped answering (time-out)");
            status = kExitFailed;
        } else if (FinishError != 0 && !(FinishError == ecNoMatchingFiles && O.Transmit && O.Files.empty())) {
            Error("transfer failed: " + ErrorText(FinishError));
            status = kExitFailed;
        } else if (O.Transmit) {
            // Every FILE must succeed: 3 files with 2 ok gives "1 of 3 files did not go through".
            if (Oks != static_cast<int>(O.Files.size())) {
                Error(std::to_string(O.Files.size() - Oks) + " of " + std::to_string(O.Files.size()) +
                      " files did not go through");
                status = kExitFailed;
            }
        } else if (Fails + Skips > 0) {
            Error(std::to_string(Fails + Skips) + " files did not go through");
            status = kExitFailed;
        } else if (Oks == 0) {
            Error("no file was received");
            status = kExitFailed;
        }
    } catch (const std::exception& e) {
        ClearProgress();
        Error(e.what());
        status = kExitFailed;
    }
    // Teardown order: the protocol goes first, then the call is hung up, then the port closes.
    Proto.reset();
    call.HangUp();
    port.reset();
    return status;
}

// The detector watches the line for B+ starts while a message target reads and drops any other
// text. The loop ends on Ctrl-C, line loss, carrier loss, a stalled transfer or the idle time.
bool Transfer::RunBPlusSession(TPxWinsockPort& port, MessageLoop& loop) {
    TPxProtocol& p = *Proto;
    TBPlusDetector detector(loop);
    detector.SetComPort(&port);
    detector.SetProtocol(&p);
    // The idle time counts from the last transfer (or the start), not from
    // the last byte: the host's text, noise or a storm keeps nothing alive.
    auto lastProgress = std::chrono::steady_clock::now();
    // What is not B+ is the host's text: read and dropped, so the line keeps flowing.
    MessageTarget text(loop, [&](const Message& m) -> LResult {
        // Only trigger-available messages are handled.
        if (m.Msg != TriggerAvailMsg) return 0;
        // Between transfers the bytes wait for detection to come back on.
        if (detector.Diverted() || !detector.Detection()) return 0;
        uint8_t buf[4096];
        // Reads at most wParam bytes in 4096-byte chunks: 10000 is read as 4096, 4096 and 1808,
        // stopping early on a read of 0 or less.
        for (int left = static_cast<int>(m.wParam); left > 0;) {
            const int n = GetBlock(port.Handle(), buf, std::min<int>(left, sizeof buf));
            if (n <= 0) break;
            left -= n;
        }
        return 0;
    });
    // The handler is deregistered before the function returns, while text is still in scope.
    RegisterTriggerHandler(port.Handle(), &text, nullptr, true);
    bool running = false;
    // Clears Finished so this transfer's own finish is what the loop sees.
    detector.OnBPlusStart = [&] {
        HostUpload = detector.HostUpload();
        running = true;
        Finished = false;
        ++Transfers;
    };
    // A refused request counts as a transfer and a failure, so the exit reports it.
    detector.OnBPlusRefused = [&] {
        ++Transfers;
        ++Fails;
        std::fprintf(stderr, "the host asked for a transfer B+ does not do (refused)\n");
    };
    detector.SetDetection(true);
    bool cancelled = false;
    for (;;) {
        loop.WaitAndProcess(100);
        // After each transfer: carrier loss ends the session and a time-out marks the host
        // stopped. Otherwise the error is cleared, the idle clock restarts and detection comes
        // back on.
        if (running && Finished) {
            running = false;
            if (FinishError == ecAbortNoCarrier) break;
            // A host that let a transfer stall is not waited for again.
            if (FinishError == ecTimeout) {
                HostStopped = true;
                break;
            }
            // Cleared so Run's clean-session branch, which needs FinishError 0, is reached after
            // earlier transfers that failed.
            FinishError = 0;
            lastProgress = std::chrono::steady_clock::now();
            detector.SetDetection(true);
        }
        // Between transfers Ctrl-C ends the session at once. During one, the transfer is
        // cancelled, and the loop exits once it has finished.
        if (Interrupted() && !cancelled) {
            cancelled = true;
            if (!running) break;
            p.CancelTransfer();
        }
        if (running) continue;
        if (cancelled) break;
        // A dead line ends the session only when nothing is left to read, or when the detector is
        // in B+ mode and any bytes are its own.
        if (!LineUp(port) && (InBuffUsed(port.Handle()) <= 0 || detector.BPlusMode())) {
            LineGone = true;
            break;
        }
        // An --idle of 0 means no limit.
        if (O.IdleSecs > 0 && std::chrono::steady_clock::now() - lastProgress > std::chrono::seconds(O.IdleSecs)) break;
    }
    // Detection goes off before the text handler is deregistered.
    detector.SetDetection(false);
    DeregisterTriggerHandler(port.Handle(), &text, nullptr);
    return cancelled;
}

}  // namespace

// Status starts as a usage error, so every false return is one, except --help (kExitOk) and a
// missing directory (kExitFailed).
bool ParseTransferArgs(int argc, char** argv, bool transmit, TransferOptions& o, int& status) {
    o.Transmit = transmit;
    status = kExitUsage;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Takes the next argument as the option's value, advancing i past it.
        auto value = [&](std::string& out) {
            if (i + 1 >= argc) {
                Error("option " + a + " needs a value");
                return false;
            }
            out = argv[++i];
            return true;
        };
        if (a == "-p" || a == "--protocol") {
            if (!value(o.Protocol)) return false;
        } else if (a == "--line" || a == "-l") {
            if (!value(o.Line)) return false;
        } else if (a == "--raw") {
            o.Raw = true;
        } else if (!transmit && (a == "-d" || a == "--directory")) {
            if (!value(o.Directory)) return false;
        } else if (a == "--8k") {
            o.Use8K = true;
        } else if (a == "--recover") {
            o.Recover = true;
        } else if (!transmit && a == "--existing") {
            std::string v;
            if (!value(v)) return false;
            o.Existing = Lower(v);
            if (!FindExisting(o.Existing)) {
                Error("unknown --existing option '" + v + "'");
                return false;
            }
        } else if (a == "--char-delay" || a == "--line-delay") {
            std::string v;
            if (!value(v)) return false;
            // Digits only, at most 5 of them and at most 65535, so the later uint16_t casts keep
            // the value.
            if (v.empty() || v.size() > 5 || v.find_first_not_of("0123456789") != std::string::npos ||
                std::atoi(v.c_str()) > 0xFFFF) {
                Error("bad " + a + " '" + v + "'");
                return false;
            }
            (a == "--char-delay" ? o.CharDelay : o.LineDelay) = std::atoi(v.c_str());
        } else if (a == "--cr" || a == "--lf") {
            std::string v;
            if (!value(v)) return false;
            // CR gains an LF after it; LF gains a CR before it.
            const std::string l = Lower(v);
            // "crlf" means a CR gains an LF after it for --cr, and an LF gains a CR before it for
            // --lf. -1 marks a bad word.
            int t = l == "keep" ? aetNone : l == "strip" ? aetStrip : l == "crlf" ? (a == "--cr" ? aetAddLFAfter : aetAddCRBefore) : -1;
            if (t < 0) {
                Error("bad " + a + " '" + v + "' (keep, strip or crlf)");
                return false;
            }
            (a == "--cr" ? o.CrTrans : o.LfTrans) = t;
        } else if (a == "--suppress-ctrlz") {
            o.SuppressCtrlZ = true;
        } else if (a == "--timeout" || a == "--no-progress") {
            std::string v;
            if (!value(v)) return false;
            const bool timeout = a == "--timeout";
            // --timeout needs at least 1 second and --no-progress allows 0. Both take at most 4
            // digits.
            if (v.empty() || v.size() > 4 || v.find_first_not_of("0123456789") != std::string::npos ||
                std::atoi(v.c_str()) < (timeout ? 1 : 0)) {
                Error("bad " + a + " '" + v + "'");
                return false;
            }
            (timeout ? o.TimeoutSecs : o.NoProgressSecs) = std::atoi(v.c_str());
        } else if (a == "--packet-length" || a == "--window" || a == "--check") {
            std::string v;
            if (!value(v)) return false;
            // A non-numeric value becomes -1, which fails every range below.
            const int n = v.empty() || v.size() > 4 || v.find_first_not_of("0123456789") != std::string::npos
                              ? -1
                              : std::atoi(v.c_str());
            const bool ok = a == "--packet-length" ? n >= 10 && n <= 1024
                            : a == "--window"      ? n >= 0 && n <= 27
                                                   : n >= 1 && n <= 3;
            if (!ok) {
                Error("bad " + a + " '" + v + "'");
                return false;
            }
            (a == "--packet-length" ? o.KermitLength : a == "--window" ? o.KermitWindows : o.KermitCheck) = n;
        } else if (a == "--idle") {
            std::string v;
            if (!value(v)) return false;
            if (v.empty() || v.size() > 5 || v.find_first_not_of("0123456789") != std::string::npos) {
                Error("bad --idle '" + v + "'");
                return false;
            }
            o.IdleSecs = std::atoi(v.c_str());
        } else if (a == "--bp2k") {
            o.BP2K = true;
        } else if (a == "--7bit") {
            o.SevenBit = true;
        } else if (bool bad = false; TakeDialOption(argc, argv, i, o.Dial, bad)) {
            if (bad) return false;
        } else if (a == "-h" || a == "--help") {
            for (const auto& c : Commands())
                if (std::string(c.name) == argv[0]) std::printf("Usage: pellix-cli %s\n", c.usage + 2);
            status = kExitOk;
            return false;
        } else if (a == "--") {
            // Everything after "--" is a FILE, even names starting with '-'.
            for (++i; i < argc; ++i) o.Files.push_back(argv[i]);
        } else if (a.size() > 1 && a[0] == '-') {
            Error("unknown option '" + a + "'");
            return false;
        } else {
            o.Files.push_back(a);
        }
    }
    if (o.Protocol.empty()) {
        Error("missing -p PROTOCOL");
        return false;
    }
    if (o.Line.empty()) {
        Error("missing --line LINE");
        return false;
    }
    if (transmit && o.Files.empty()) {
        Error("no files to send");
        return false;
    }
    // Checked after all arguments, so -p and --existing may come in either order.
    if (const ExistingRule* r = FindExisting(o.Existing); r && r->zmodemOnly && ProtocolOf(o.Protocol) != ptZmodem) {
        Error("--existing " + o.Existing + " works with zmodem only (others take rename, protect or clobber)");
        return false;
    }
    if (!transmit && o.Files.size() > 1) {
        Error("receive takes at most one FILE");
        return false;
    }
    if (!o.Directory.empty()) {
        struct stat st;
        if (::stat(o.Directory.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            Error("no such directory: " + o.Directory);
            // A missing directory exits as a failure rather than a usage error.
            status = kExitFailed;
            return false;
        }
    }
    status = kExitOk;
    return true;
}

// The temporary lives until the full expression ends, so the options reference stays valid through
// Run.
int RunTransfer(const TransferOptions& o) { return Transfer(o).Run(); }

}  // namespace pellix::cli
