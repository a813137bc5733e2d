// Protocol framework: record, start/finish, notifications, batch mask search,
// buffered file hooks, conversions and check values shared by the engines.
#include "protocols/framework.h"

#include "platform/confined_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <bit>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "comm/error_codes.h"
#include "platform/clock.h"
#include "platform/string_table.h"

namespace pellix {

// Filled once by NextFileByMask with sorted full names; Next is the index of the name handed out
// next.
struct DirSearch {
    std::vector<std::string> Names;
    size_t Next = 0;
};

// Notification hooks start as the Send* functions that go through Notify, and file hooks as the
// Fw* defaults, so every hook has a target until an engine or application replaces it.
ProtocolData::ProtocolData()
    : Lock(std::make_unique<std::recursive_mutex>()),
      ShowStatus(SendStatusNotify),
      LogFile(SendLogNotify),
      NextFile(SendNextFileNotify),
      AcceptFile(SendAcceptFileNotify) {
    ResetFileHooks(*this);
}

// Closes any file left open by an engine that stopped without finishing.
ProtocolData::~ProtocolData() { CloseProtocolFile(*this); }

// Copies settings, trigger handles, port and hooks; progress counters, the open file descriptor,
// buffers and the search are left as they are.
void ProtocolData::CopyFrom(const ProtocolData& o) {
    AvailTrigger = o.AvailTrigger;
    TimeoutTrigger = o.TimeoutTrigger;
    StatusTrigger = o.StatusTrigger;
    OutBuffFreeTrigger = o.OutBuffFreeTrigger;
    OutBuffUsedTrigger = o.OutBuffUsedTrigger;
    NoCarrierTrigger = o.NoCarrierTrigger;
    Port = o.Port;
    ProtocolType = o.ProtocolType;
    CheckType = o.CheckType;
    Batch = o.Batch;
    HandshakeRetry = o.HandshakeRetry;
    HandshakeWait = o.HandshakeWait;
    TransmitTimeout = o.TransmitTimeout;
    FinishWait = o.FinishWait;
    NoProgressSecs = o.NoProgressSecs;
    StatusInterval = o.StatusInterval;
    Overhead = o.Overhead;
    TurnDelay = o.TurnDelay;
    Flags = o.Flags;
    UpcaseFileNames = o.UpcaseFileNames;
    WriteFailAction = o.WriteFailAction;
    BlockLen = o.BlockLen;
    ActCPS = o.ActCPS;
    PathName = o.PathName;
    FileMask = o.FileMask;
    DestDir = o.DestDir;
    ShowStatus = o.ShowStatus;
    LogFile = o.LogFile;
    NextFile = o.NextFile;
    AcceptFile = o.AcceptFile;
    PrepareReading = o.PrepareReading;
    ReadProtocolBlock = o.ReadProtocolBlock;
    FinishReading = o.FinishReading;
    PrepareWriting = o.PrepareWriting;
    WriteProtocolBlock = o.WriteProtocolBlock;
    FinishWriting = o.FinishWriting;
    // The copy gets its own engine and its own lock, so the two records share neither.
    Engine = o.Engine ? o.Engine->Clone() : nullptr;
    Lock = std::make_unique<std::recursive_mutex>();
}

namespace {

// An errno of zero becomes EIO so a failed call never maps to a success code.
int IoError(int err) { return ErrnoToErrorCode(err ? err : EIO); }

void RemoveTriggers(ProtocolData& p) {
    for (int32_t* t : {&p.TimeoutTrigger, &p.StatusTrigger, &p.OutBuffFreeTrigger, &p.OutBuffUsedTrigger,
                       &p.NoCarrierTrigger}) {
        // Handles not above zero were never added; all are zeroed so a second call removes nothing
        // twice.
        if (*t > 0) RemoveTrigger(p.Port, static_cast<TriggerHandle>(*t));
        *t = 0;
    }
    RemoveTrigger(p.Port, kAvailTrigger);
}

}  // namespace

void ResetFileHooks(ProtocolData& p) {
    p.PrepareReading = FwPrepareReading;
    p.ReadProtocolBlock = FwReadProtocolBlock;
    p.FinishReading = FwFinishReading;
    p.PrepareWriting = FwPrepareWriting;
    p.WriteProtocolBlock = FwWriteProtocolBlock;
    p.FinishWriting = FwFinishWriting;
}

// ---------------------------------------------------------------- notifications

LResult SendNotification(ProtocolData& p, MsgId msg, WParam w, LParam l) {
    LResult r = 0;
    // An unanswered or failed send reads as 0, which callers that wait for 1 take as no.
    if (p.Notify.Send(msg, w, l, kWindowSendTimeoutMs, &r) != SendResult::Answered) return 0;
    return r;
}

void SendStatusNotify(ProtocolData& p, uint16_t options) {
    SendNotification(p, apx_Status, options, reinterpret_cast<LParam>(&p));
}

void SendLogNotify(ProtocolData& p, uint16_t log) {
    SendNotification(p, apx_Log, log, reinterpret_cast<LParam>(&p));
}

bool SendNextFileNotify(ProtocolData& p) {
    // Without a component the mask is the answer, as the component's default.
    if (!p.Notify.Alive()) return NextFileByMask(p, p.PathName);
    // The component gets the address of PathName, and its answer 1 means another file is there.
    return SendNotification(p, apx_NextFile, 0, reinterpret_cast<LParam>(&p.PathName)) == 1;
}

bool SendAcceptFileNotify(ProtocolData& p) {
    // Without a component every file is accepted.
    if (!p.Notify.Alive()) return true;
    return SendNotification(p, apx_AcceptFile, 0, reinterpret_cast<LParam>(&p.PathName)) == 1;
}

void ReportError(ProtocolData& p, int code) {
    // The code is narrowed to 16 bits before it is widened, so -5 arrives as 0xFFFB.
    SendNotification(p, apx_Error, static_cast<WParam>(static_cast<uint16_t>(static_cast<int16_t>(code))), 0);
    p.ProtocolError = code;
}

std::string StatusText(int code) {
    // Codes 0 through 23 have text; anything else gives an empty string, and text is cut to 80
    // characters.
    if (code < 0 || code > 23) return "";
    std::string s = LoadString(sProtocolStatusBase + code);
    if (s.size() > 80) s.resize(80);
    return s;
}

void ShowFirstStatus(ProtocolData& p) {
    // Only the outermost call sends soFirst; a nested call, as for the next file of a batch, shows
    // status with no option.
    p.ShowStatus(p, p.StatusNest == 0 ? soFirst : 0);
    ++p.StatusNest;
}

void ShowLastStatus(ProtocolData& p) {
    // An unbalanced call is ignored, and soLast goes only with the call that brings the count back
    // to zero.
    if (p.StatusNest == 0) return;
    --p.StatusNest;
    p.ShowStatus(p, p.StatusNest == 0 ? soLast : 0);
}

void ResetStatus(ProtocolData& p) {
    // File length and remaining bytes survive a nested reset; counters, status and error always
    // start over.
    if (p.StatusNest == 0) {
        p.SrcFileLen = 0;
        p.BytesRemaining = 0;
    }
    p.BytesTransferred = 0;
    p.BlockNum = 0;
    p.ElapsedTicks = 0;
    p.BlockErrors = 0;
    p.TotalErrors = 0;
    p.ProtocolStatus = psOK;
    p.ProtocolError = 0;
}

int64_t ReportedBytesTransferred(ProtocolData& p) {
    const int64_t used = p.Port ? OutBuffUsed(p.Port) : 0;
    // Bytes still waiting in the output buffer have not reached the host yet; whole blocks among
    // them had overhead added, so each gives it back: 4096 sent, 1100 queued, BlockLen 1024 and
    // Overhead 10 report 4096 - 1100 + 10 = 3006.
    if (p.BlockLen > 0 && used >= p.BlockLen) {
        const int64_t v = p.BytesTransferred - used + (used / p.BlockLen) * p.Overhead;
        return v < 1 ? 0 : v;
    }
    return p.BytesTransferred;
}

int64_t ReportedBytesRemaining(ProtocolData& p) {
    return std::max<int64_t>(0, p.SrcFileLen - ReportedBytesTransferred(p));
}

// ---------------------------------------------------------------- start / finish

void ArmTimeout(ProtocolData& p, int32_t ticks) {
    // At least one tick, so a zero or negative time-out still fires.
    SetTimerTrigger(p.Port, static_cast<TriggerHandle>(p.TimeoutTrigger), std::max<int32_t>(ticks, 1), true);
}

void ArmStatus(ProtocolData& p, int32_t ticks) {
    SetTimerTrigger(p.Port, static_cast<TriggerHandle>(p.StatusTrigger), std::max<int32_t>(ticks, 1), true);
}

void ProtocolStart(ProtocolData& p, TProtocolType type, ProtocolStateFn fn, ProtocolPrepFn prep) {
    p.ProtocolType = type;
    p.StateFn = fn;
    p.Preparer = prep;
    p.FileOffered = false;
    p.FindFirst = true;
    // Each run starts a fresh search with FindFirst set.
    p.Search.reset();
    p.InPos = p.InLen = 0;
    p.HeardBytes = 0;
    p.Stall = TStall::None;
    ResetProgressWatch(p, 0);
    if (p.InBuf.size() != kEngineInputSize) p.InBuf.assign(kEngineInputSize, 0);

    SetTriggerLength(p.Port, 1);
    p.TimeoutTrigger = AddTimerTrigger(p.Port);
    p.StatusTrigger = AddTimerTrigger(p.Port);
    p.OutBuffFreeTrigger = AddStatusTrigger(p.Port, stOutBuffFree);
    p.OutBuffUsedTrigger = AddStatusTrigger(p.Port, stOutBuffUsed);
    p.NoCarrierTrigger = AddStatusTrigger(p.Port, stModem);
    // Any trigger that could not be added ends the run with ecNoMoreTriggers before the preparer
    // runs.
    if (p.TimeoutTrigger < 0 || p.StatusTrigger < 0 || p.OutBuffFreeTrigger < 0 || p.OutBuffUsedTrigger < 0 ||
        p.NoCarrierTrigger < 0) {
        p.ProtocolError = ecNoMoreTriggers;
        ProtocolFinish(p);
        return;
    }
    // Slot 1 of the port's user data points back at this record until ProtocolFinish clears it.
    SetUserData(p.Port, &p, 1);

    // The preparer runs under the lock, and the lock is released before the first step runs.
    std::unique_lock<std::recursive_mutex> lk(*p.Lock);
    prep(p);
    if (p.ProtocolError != 0) {
        lk.unlock();
        ProtocolFinish(p);
        return;
    }
    p.Running = true;
    lk.unlock();
    // The first step runs at once with no window and message 0; the port number goes in the high
    // 16 bits, so port 3 gives 0x30000.
    fn(nullptr, 0, 0, static_cast<LParam>(uint32_t(p.Port) << 16));
    // Finished in its first step (the finish is already posted).
    if (!p.Running) return;
    ArmStatus(p, p.StatusInterval);

    // With afAbortNoCarrier a line that is already down is handled before the handler is
    // registered, and a live line gets a trigger on DCD changes.
    if (p.Flag(afAbortNoCarrier)) {
        if (!CheckDCD(p.Port)) {
            // The line went before the first trigger: the engine ends as on any
            // carrier loss, so what already arrived is still written and logged.
            fn(nullptr, TriggerStatusMsg, static_cast<WParam>(p.NoCarrierTrigger),
               static_cast<LParam>(uint32_t(p.Port) << 16));
            if (!p.Running) return;
            // Reached only if the engine's carrier step did not finish the run itself.
            p.ProtocolError = ecAbortNoCarrier;
            ProtocolFinish(p);
            return;
        }
        SetStatusTrigger(p.Port, static_cast<TriggerHandle>(p.NoCarrierTrigger), msDcd, true);
    }
    // Registered last, so trigger calls reach the engine only after its first step and the carrier
    // check.
    int r = RegisterTriggerHandler(p.Port, nullptr, fn, false);
    if (r < 0) {
        p.ProtocolError = r;
        ProtocolFinish(p);
    }
}

void ProtocolFinish(ProtocolData& p) {
    // Running drops first, which is how ProtocolStart sees that the first step already finished.
    p.Running = false;
    RemoveTriggers(p);
    if (p.StateFn) DeregisterTriggerHandler(p.Port, nullptr, p.StateFn);
    // The user data is cleared only while it still points at this record.
    if (GetUserData(p.Port, 1) == &p) SetUserData(p.Port, nullptr, 1);
    p.Search.reset();
    // A status that ended the run becomes its error when no error was set; any other status leaves
    // ProtocolError as it is.
    if (p.ProtocolError == 0) {
        switch (p.ProtocolStatus) {
        case psFileRejected: p.ProtocolError = ecFileRejected; break;
        case psCantWriteFile: p.ProtocolError = ecCantWriteFile; break;
        case psTimeout: p.ProtocolError = ecTimeout; break;
        case psProtocolError: p.ProtocolError = ecProtocolError; break;
        case psCancelRequested: p.ProtocolError = ecCancelRequested; break;
        case psSequenceError: p.ProtocolError = ecSequenceError; break;
        case psAbortNoCarrier: p.ProtocolError = ecAbortNoCarrier; break;
        default: break;
        }
    }
    // The error goes out narrowed to 16 bits as in ReportError, with the record's address as the
    // parameter.
    p.Notify.Post(apx_Finish, static_cast<WParam>(static_cast<uint16_t>(static_cast<int16_t>(p.ProtocolError))),
                  reinterpret_cast<LParam>(&p));
}

// Calls for available data carry no trigger handle, so they get kAvailPseudo and one value per
// call can be compared.
WParam TriggerOfCall(MsgId msg, WParam w) { return msg == TriggerAvailMsg ? kAvailPseudo : w; }

bool CarrierLost(ProtocolData& p, WParam trigger) {
    // Only a call for the carrier trigger while DCD is actually low counts; other status changes
    // on that trigger are ignored.
    if (p.NoCarrierTrigger > 0 && trigger == static_cast<WParam>(p.NoCarrierTrigger) && !CheckDCD(p.Port)) {
        p.ProtocolStatus = psAbortNoCarrier;
        // The error is the lost line, whatever the engine's finishing state
        // would make of an unfinished batch.
        if (p.ProtocolError == 0) p.ProtocolError = ecAbortNoCarrier;
        p.ForceStatus = true;
        return true;
    }
    return false;
}

// Setting a new mark restarts the no-progress clock from now and from the current count of bytes
// heard.
void ResetProgressWatch(ProtocolData& p, int64_t mark) {
    p.ProgressMark = mark;
    NoteProgress(p);
}

void NoteProgress(ProtocolData& p) {
    p.ProgressAtMs = NowMilliseconds();
    p.HeardAtProgress = p.HeardBytes;
}

// A changed mark counts as progress; an unchanged one stalls after NoProgressSecs, for example 30
// gives 30000 ms, and 0 never stalls.
bool NoProgressFor(ProtocolData& p, int64_t mark) {
    if (mark != p.ProgressMark) {
        ResetProgressWatch(p, mark);
        return false;
    }
    if (p.NoProgressSecs == 0 || NowMilliseconds() - p.ProgressAtMs < uint32_t(p.NoProgressSecs) * 1000u) return false;
    // Noise means bytes arrived but the mark did not move; Silent means nothing arrived at all.
    p.Stall = p.HeardBytes > p.HeardAtProgress ? TStall::Noise : TStall::Silent;
    return true;
}

void StatusStep(ProtocolData& p, WParam trigger) {
    // Acts only on the status trigger or a forced update.
    if (!(trigger == static_cast<WParam>(p.StatusTrigger) || p.ForceStatus)) return;
    if (p.InProgress) p.ElapsedTicks = ElapsedTime(p.Timer);
    const int left = GetTimerTicksLeft(p.Port, static_cast<TriggerHandle>(p.StatusTrigger));
    // Status is shown only once the status timer has run out; a forced update that comes earlier
    // keeps ForceStatus set until then.
    if (left <= 0) {
        p.ShowStatus(p, 0);
        ArmStatus(p, p.StatusInterval);
        p.ForceStatus = false;
    }
}

// ---------------------------------------------------------------- engine input

int EngineInputWaiting(ProtocolData& p) { return (p.InLen - p.InPos) + InBuffUsed(p.Port); }

// Bytes already in the local buffer count before the port is asked.
bool EngineCharReady(ProtocolData& p) { return p.InPos < p.InLen || CharReady(p.Port); }

int EngineGetChar(ProtocolData& p) {
    // The buffer is refilled from the port only when empty; -1 means nothing was waiting.
    if (p.InPos >= p.InLen) {
        if (p.InBuf.empty()) p.InBuf.assign(kEngineInputSize, 0);
        int n = GetBlock(p.Port, p.InBuf.data(), static_cast<int>(p.InBuf.size()));
        p.InPos = 0;
        p.InLen = n > 0 ? n : 0;
        if (p.InLen == 0) return -1;
        // HeardBytes counts every byte received, which NoProgressFor uses to tell noise from
        // silence.
        p.HeardBytes += static_cast<uint64_t>(p.InLen);
    }
    return p.InBuf[p.InPos++];
}

void EngineFlushInput(ProtocolData& p) {
    p.InPos = p.InLen = 0;
    // Discarded bytes still count as heard.
    p.HeardBytes += static_cast<uint64_t>(std::max(0, InBuffUsed(p.Port)));
    FlushInBuffer(p.Port);
}

// ---------------------------------------------------------------- names

std::string NamePart(const std::string& path) {
    // Any of '/', '\' or ':' ends a directory or drive, so "C:\dir\a.txt" gives "a.txt".
    size_t k = path.find_last_of("/\\:");
    return k == std::string::npos ? path : path.substr(k + 1);
}

std::string JoinPath(const std::string& dir, const std::string& name) {
    if (dir.empty()) return name;
    // A trailing slash is not doubled: "in/" and "a" give "in/a", as do "in" and "a".
    if (dir.back() == '/') return dir + name;
    return dir + "/" + name;
}

// Splits at '/' and '\', drops empty and "." parts, lets ".." remove the part before it but never
// climb above the start, and turns control codes into '_'; "../etc/x" gives parts "etc" and "x",
// so "x", or "etc/x" with keepDirs.
std::string SafeReceivedName(const std::string& received, bool keepDirs) {
    std::vector<std::string> parts;
    std::string cur;
    auto flush = [&] {
        // A drive prefix ("C:") or anything up to a ':' is no place to write.
        size_t colon = cur.find_last_of(':');
        if (colon != std::string::npos) cur = cur.substr(colon + 1);
        if (cur == "..") {
            if (!parts.empty()) parts.pop_back();
        } else if (!cur.empty() && cur != ".") {
            parts.push_back(FitNameComponent(cur));
        }
        cur.clear();
    };
    for (char c : received) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '/' || c == '\\') flush();
        else if (u < 0x20 || u == 0x7F) cur += '_';  // no control codes on disk
        else cur += c;
    }
    flush();
    // Nothing usable remains, as for "..", "." or "": callers take the empty name as a rejection.
    if (parts.empty()) return "";
    if (!keepDirs) return parts.back();
    std::string out;
    for (const auto& s : parts) out = out.empty() ? s : out + "/" + s;
    return out;
}

namespace {

// Splits a received path into the directory it must stay below and the rest.
void SplitReceived(const ProtocolData& p, std::string& root, std::string& rel) {
    // Three cases: "in/a/b" under DestDir "in" gives root "in" and "a/b"; "a/b" with no DestDir
    // gives "." and "a/b"; "/tmp/x" gives "/tmp" and "x", and "/x" gives "/" and "x".
    const std::string& path = p.PathName;
    std::string dir = p.DestDir;
    if (!dir.empty() && dir.back() != '/') dir += '/';
    if (!dir.empty() && path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0) {
        root = p.DestDir;
        rel = path.substr(dir.size());
    } else if (p.DestDir.empty() && !path.empty() && path.front() != '/') {
        root = ".";
        rel = path;
    } else {
        // A name the user chose elsewhere: only its last component is guarded.
        const size_t k = path.find_last_of('/');
        root = k == std::string::npos ? "." : (k == 0 ? "/" : path.substr(0, k));
        rel = k == std::string::npos ? path : path.substr(k + 1);
    }
}

}  // namespace

int MakeParentDirs(const std::string& root, const std::string& path) {
    std::string dir = root;
    if (!dir.empty() && dir.back() != '/') dir += '/';
    // A path not strictly below root gets no directories made and reports success.
    if (path.size() <= dir.size() || path.compare(0, dir.size(), dir) != 0) return 0;
    // MakeParentsBelow reports failure as a negative errno, which is turned into an error code
    // here.
    const int r = MakeParentsBelow(root, path.substr(dir.size()));
    return r < 0 ? IoError(-r) : 0;
}

bool ReceivedPathFits(const std::string& path) { return path.size() <= kMaxReceivedPath; }

int StatReceivedFile(const ProtocolData& p, struct stat& st) {
    // Like OpenReceivedFile and CreateReceivedFile, this returns a negative errno rather than an
    // error code.
    if (!ReceivedPathFits(p.PathName)) return -ENAMETOOLONG;
    std::string root, rel;
    SplitReceived(p, root, rel);
    return StatBelow(root, rel, st);
}

int OpenReceivedFile(const ProtocolData& p, int flags) {
    if (!ReceivedPathFits(p.PathName)) return -ENAMETOOLONG;
    std::string root, rel;
    SplitReceived(p, root, rel);
    return OpenBelow(root, rel, flags, 0666, p.Flag(afHonorDirectory));
}

int CreateReceivedFile(ProtocolData& p, bool otherName) {
    if (!ReceivedPathFits(p.PathName)) return -ENAMETOOLONG;
    std::string root, rel, used;
    SplitReceived(p, root, rel);
    const bool dirs = p.Flag(afHonorDirectory);
    // With otherName a free name is chosen below root and reported in used; otherwise O_EXCL makes
    // the call fail with -EEXIST if the file exists.
    const int fd = otherName ? CreateFreeBelow(root, rel, O_WRONLY | O_CLOEXEC, 0666, dirs, used)
                             : OpenBelow(root, rel, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666, dirs);
    if (fd >= 0 && otherName && used != rel) {
        // Only the trailing rel part of PathName is replaced by the name actually used, so the
        // directory prefix stays as it was.
        p.PathName = p.PathName.substr(0, p.PathName.size() - rel.size()) + used;
        if (!ReceivedPathFits(p.PathName)) {
            // The number made it too long: nothing may stay behind under it.
            ::close(fd);
            return -ENAMETOOLONG;
        }
    }
    return fd;
}

bool NextFileByMask(ProtocolData& p, std::string& name) {
    if (p.FileMask.empty()) {
        ReportError(p, ecNoSearchMask);
        return false;
    }
    // The directory is scanned only on the first call of a run; later calls hand out the stored
    // names.
    if (p.FindFirst) {
        p.FindFirst = false;
        std::string dir, pattern = p.FileMask;
        size_t k = p.FileMask.find_last_of('/');
        if (k != std::string::npos) {
            dir = p.FileMask.substr(0, k + 1);
            pattern = p.FileMask.substr(k + 1);
        }
        // "*.*" has always meant every file, dot or not.
        if (pattern == "*.*") pattern = "*";
        DIR* d = opendir(dir.empty() ? "." : dir.c_str());
        if (!d) {
            ReportError(p, errno == ENOENT || errno == ENOTDIR ? ecDirNotFound : IoError(errno));
            return false;
        }
        auto s = std::make_unique<DirSearch>();
        while (dirent* e = readdir(d)) {
            // With no fnmatch flags '*' also matches names that start with a dot; "." and ".." are
            // then dropped by the regular-file test below.
            if (fnmatch(pattern.c_str(), e->d_name, 0) != 0) continue;
            struct stat st;
            std::string full = dir + e->d_name;
            if (stat(full.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
            s->Names.push_back(full);
        }
        closedir(d);
        // Sorting makes the batch order the same on every run whatever order the directory lists.
        std::sort(s->Names.begin(), s->Names.end());
        if (s->Names.empty()) {
            ReportError(p, ecNoMatchingFiles);
            return false;
        }
        p.Search = std::move(s);
    }
    // After the last name the search is dropped and false returned; FindFirst stays false, so
    // further calls keep returning false until ProtocolStart resets it.
    if (!p.Search || p.Search->Next >= p.Search->Names.size()) {
        p.Search.reset();
        return false;
    }
    name = p.Search->Names[p.Search->Next++];
    return true;
}

// ---------------------------------------------------------------- reading

void CloseProtocolFile(ProtocolData& p) {
    // Safe to call repeatedly: the descriptor is set to -1 and the buffer memory released as well.
    if (p.Fd >= 0) ::close(p.Fd);
    p.Fd = -1;
    p.FileOpen = false;
    p.FileBuffer.clear();
    p.FileBuffer.shrink_to_fit();
}

int FwPrepareReading(ProtocolData& p) {
    // An already open file is kept as it is, with its offsets unchanged.
    if (p.FileOpen) return 0;
    if (p.PathName.empty()) {
        ReportError(p, ecFileNotFound);
        return ecFileNotFound;
    }
    try {
        p.FileBuffer.assign(kFileBufferSize, 0);
    } catch (const std::bad_alloc&) {
        ReportError(p, ecOutOfMemory);
        return ecOutOfMemory;
    }
    int fd = ::open(p.PathName.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        int code = IoError(errno);
        CloseProtocolFile(p);
        ReportError(p, code);
        return code;
    }
    struct stat st;
    // A directory opens read-only without error, so it is refused here as ecAccessDenied.
    if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        ::close(fd);
        CloseProtocolFile(p);
        ReportError(p, ecAccessDenied);
        return ecAccessDenied;
    }
    p.Fd = fd;
    p.SrcFileLen = fstat(fd, &st) == 0 ? st.st_size : 0;
    p.BytesRemaining = p.SrcFileLen;
    // Status is shown once the file length is known.
    p.ShowStatus(p, 0);
    p.SrcFileDate = fstat(fd, &st) == 0 ? st.st_mtime : 0;
    // All window offsets at zero with EndOfs 0 make the first block read fill the buffer.
    p.FileOfs = p.StartOfs = p.EndOfs = p.LastOfs = 0;
    p.EndOfDataOfs = 0;
    p.EndPending = false;
    p.FileOpen = true;
    return 0;
}

namespace {

// Reads up to n bytes at ofs into dest; bytes read or a negative code.
int64_t ReadAt(int fd, uint8_t* dest, int64_t n, int64_t ofs) {
    int64_t got = 0;
    // Loops past short reads and EINTR; a return below n means end of file was reached.
    while (got < n) {
        ssize_t r = ::pread(fd, dest + got, static_cast<size_t>(n - got), ofs + got);
        if (r < 0) {
            if (errno == EINTR) continue;
            return IoError(errno);
        }
        if (r == 0) break;
        got += r;
    }
    return got;
}

int64_t WriteAt(int fd, const uint8_t* src, int64_t n, int64_t ofs) {
    int64_t put = 0;
    while (put < n) {
        ssize_t r = ::pwrite(fd, src + put, static_cast<size_t>(n - put), ofs + put);
        if (r < 0) {
            if (errno == EINTR) continue;
            // A full disk maps to ecDiskFull; a zero-byte write stops the loop and the caller
            // treats the short count as a full disk.
            return errno == ENOSPC ? ecDiskFull : IoError(errno);
        }
        if (r == 0) break;
        put += r;
    }
    return put;
}

}  // namespace

int FwReadProtocolBlock(ProtocolData& p, uint8_t* dest, int& size) {
    if (!p.FileOpen) return ecNotOpen;
    // At or past the end of file: no data and the end result 1.
    if (p.FileOfs >= p.SrcFileLen) {
        size = 0;
        return 1;
    }
    uint8_t* buf = p.FileBuffer.data();
    // Fills the buffer from file offset at after keeping keep bytes; past the end of data the rest
    // is padded with byte 26 and EndOfDataOfs marks where real data stops.
    auto fill = [&](int64_t at, int64_t keep) -> int {
        int64_t want = kFileBufferSize - keep;
        int64_t n = ReadAt(p.Fd, buf + keep, want, at);
        if (n < 0) return static_cast<int>(n);
        if (n < want) {
            p.EndOfDataOfs = at + n;
            std::memset(buf + keep + n, 26, static_cast<size_t>(want - n));
            p.EndPending = true;
        }
        return 0;
    };
    // A read before the last one, as when the sender goes back, or past the buffer, reloads the
    // buffer starting at FileOfs.
    if (p.FileOfs < p.LastOfs || p.FileOfs > p.EndOfs) {
        p.EndPending = false;
        p.StartOfs = p.FileOfs;
        int r = fill(p.FileOfs, 0);
        if (r < 0) return r;
        p.EndOfs = p.StartOfs + kFileBufferSize;
    }
    // A block that would run past the buffer's end keeps the unread tail, slides it to the front
    // and reads on from EndOfs; no slide is needed once end of data is in the buffer.
    if (p.FileOfs + size > p.EndOfs && !p.EndPending) {
        int64_t keep = p.EndOfs - p.FileOfs;
        std::memmove(buf, buf + (p.FileOfs - p.StartOfs), static_cast<size_t>(keep));
        int r = fill(p.EndOfs, keep);
        if (r < 0) return r;
        p.StartOfs = p.FileOfs;
        p.EndOfs = p.StartOfs + kFileBufferSize;
    }
    std::memcpy(dest, buf + (p.FileOfs - p.StartOfs), static_cast<size_t>(size));
    p.LastOfs = p.FileOfs;
    // For a 1500-byte file and a buffer of at least 2048 bytes, the read at 1024 copies 476 data
    // bytes and padding, then trims size to 476 and returns 1.
    if (p.EndPending && p.FileOfs + size >= p.EndOfDataOfs) {
        size = static_cast<int>(std::max<int64_t>(0, p.EndOfDataOfs - p.FileOfs));
        return 1;
    }
    return 0;
}

int FwFinishReading(ProtocolData& p) {
    CloseProtocolFile(p);
    return 0;
}

// ---------------------------------------------------------------- writing

int FwPrepareWriting(ProtocolData& p) {
    try {
        p.FileBuffer.assign(kFileBufferSize, 0);
    } catch (const std::bad_alloc&) {
        ReportError(p, ecOutOfMemory);
        return ecOutOfMemory;
    }
    struct stat st;
    // 0 means the file exists, -ENOENT that it does not; any other result fails the file.
    const int found = StatReceivedFile(p, st);
    const bool exists = found == 0;
    if (!exists && found != -ENOENT) {
        int code = IoError(-found);
        CloseProtocolFile(p);
        ReportError(p, code);
        return code;
    }
    // Skipping returns success with no file open and psCantWriteFile, so the engine can drop this
    // file and go on.
    auto skip = [&p] {
        CloseProtocolFile(p);
        p.ProtocolStatus = psCantWriteFile;
        p.ForceStatus = true;
        return 0;
    };
    // Only "overwrite" replaces what is there, and only a regular file; any
    // other action keeps it, and the incoming file takes the first free
    // numbered name. Files are made with O_EXCL, so one that appears in the
    // meantime is never truncated either.
    const TWriteFailAction action = p.WriteFailAction;
    if (exists && action == wfWriteFail) return skip();
    const bool replace = exists && action == wfWriteAnyway;
    if (replace && !S_ISREG(st.st_mode)) return skip();
    const std::string asked = p.PathName;
    // Actions other than wfWriteFail and wfWriteAnyway ask for a free numbered name.
    const bool otherName = action != wfWriteFail && action != wfWriteAnyway;
    const int fd = replace ? OpenReceivedFile(p, O_WRONLY | O_TRUNC) : CreateReceivedFile(p, otherName);
    // The name appeared after the stat, or O_EXCL found it: skipped like an existing file.
    if (fd == -EEXIST) return skip();
    // psFileRenamed tells the caller the file was stored under another name than it asked for.
    if (fd >= 0 && p.PathName != asked) p.ProtocolStatus = psFileRenamed;
    // The name as it is now shows.
    p.ShowStatus(p, 0);
    if (fd < 0) {
        int code = IoError(-fd);
        CloseProtocolFile(p);
        ReportError(p, code);
        return code;
    }
    p.Fd = fd;
    p.FileOpen = true;
    p.FileOfs = p.StartOfs = p.LastOfs = 0;
    // The write buffer starts at file offset 0 and spans kFileBufferSize bytes.
    p.EndOfs = kFileBufferSize;
    p.InitFilePos = 0;
    // Added to every file offset when writing out.
    p.WriteBase = 0;
    return 0;
}

int FlushFileBuffer(ProtocolData& p, bool touchRts) {
    // The buffer holds file bytes StartOfs up to LastOfs.
    const int64_t n = p.LastOfs - p.StartOfs;
    if (n <= 0) return 0;
    // With touchRts, RTS is low for the duration of the disk write and raised again afterwards.
    if (touchRts) SetRts(p.Port, false);
    int64_t r = WriteAt(p.Fd, p.FileBuffer.data(), n, p.StartOfs + p.WriteBase);
    if (touchRts) SetRts(p.Port, true);
    if (r < 0) return static_cast<int>(r);
    if (r < n) return ecDiskFull;
    return 0;
}

int FwWriteProtocolBlock(ProtocolData& p, const uint8_t* src, int size) {
    if (!p.FileOpen) {
        ReportError(p, ecNotOpen);
        return ecNotOpen;
    }
    const bool rts = p.Flag(afRTSLowForWrite);
    auto fail = [&](int code) {
        ReportError(p, code);
        return code;
    };
    // Going back to or before the buffer's start throws the buffered bytes away; going back into
    // the middle keeps and writes only what comes before FileOfs, so with 3072 buffered from 0 and
    // a resend at 2048, 2048 bytes are written and the buffer restarts at 2048.
    if (p.FileOfs < p.LastOfs) {
        // The sender went back.
        if (p.FileOfs <= p.StartOfs) {
            p.StartOfs = p.LastOfs = p.FileOfs;
        } else {
            p.LastOfs = p.FileOfs;
            if (int r = FlushFileBuffer(p, rts); r < 0) return fail(r);
            p.StartOfs = p.LastOfs = p.FileOfs;
        }
    } else if (p.FileOfs > p.LastOfs || p.FileOfs + size > p.StartOfs + kFileBufferSize) {
        if (int r = FlushFileBuffer(p, rts); r < 0) return fail(r);
        p.StartOfs = p.LastOfs = p.FileOfs;
    }
    // A block larger than the whole buffer goes straight to the file.
    if (size > kFileBufferSize) {
        if (rts) SetRts(p.Port, false);
        int64_t r = WriteAt(p.Fd, src, size, p.FileOfs + p.WriteBase);
        if (rts) SetRts(p.Port, true);
        if (r < 0) return fail(static_cast<int>(r));
        if (r < size) return fail(ecDiskFull);
        p.StartOfs = p.LastOfs = p.FileOfs + size;
        return 0;
    }
    std::memcpy(p.FileBuffer.data() + (p.FileOfs - p.StartOfs), src, static_cast<size_t>(size));
    p.LastOfs = p.FileOfs + size;
    p.EndOfs = p.StartOfs + kFileBufferSize;
    return 0;
}

int FwFinishWriting(ProtocolData& p) {
    int r = 0;
    if (p.FileOpen) {
        // Whatever is still buffered is written before the size is read back.
        r = FlushFileBuffer(p, false);
        struct stat st;
        if (fstat(p.Fd, &st) == 0) {
            // Afterwards SrcFileLen and SrcFileDate describe the file as written.
            p.SrcFileLen = st.st_size;
            p.SrcFileDate = st.st_mtime;
        }
        // A close error is reported only if the flush succeeded, so the first failure is the one
        // kept.
        if (::close(p.Fd) != 0 && r == 0) r = IoError(errno);
        // Cleared so CloseProtocolFile does not close the descriptor a second time.
        p.Fd = -1;
    }
    CloseProtocolFile(p);
    if (r < 0) ReportError(p, r);
    return r;
}

// ---------------------------------------------------------------- conversions

int64_t OctalStr2Long(const std::string& s) {
    // Spaces around the digits and leading zeros are dropped: " 0000001750 " reads as 1750 octal,
    // which is 1000; an empty or all-zero string gives 0.
    size_t a = s.find_first_not_of(' ');
    if (a == std::string::npos) return 0;
    size_t b = s.find_last_not_of(' ');
    std::string t = s.substr(a, b - a + 1);
    size_t z = t.find_first_not_of('0');
    t = z == std::string::npos ? "" : t.substr(z);
    // Eleven digits hold today's dates; 12 is what we send ourselves.
    if (t.size() > 12) return 0;
    int64_t v = 0;
    for (char c : t) {
        // Any character that is not an octal digit makes the whole value 0.
        if (c < '0' || c > '7') return 0;
        v = v * 8 + (c - '0');
    }
    return v;
}

std::string Long2OctalStr(int64_t v) {
    char buf[16];
    // Only the low 36 bits, which is exactly 12 octal digits, are kept and zero-padded: 1000 gives
    // "000000001750".
    std::snprintf(buf, sizeof buf, "%012llo", static_cast<unsigned long long>(v) & 0xFFFFFFFFFULL);
    return std::string(buf, 12);
}

int32_t SecsFromTicks(int32_t ticks) { return Ticks2Secs(ticks); }
int32_t TicksFromSecs(int32_t secs) { return Secs2Ticks(secs); }

// ---------------------------------------------------------------- check values

namespace {

// Built once on the first call to T(); each crc32 row t advances the row before it by one more
// zero byte, which is what lets Crc32Block take 16 bytes per step.
struct Tables {
    uint16_t crc16[256];
    uint32_t crc32[16][256];   // slicing-by-16: one table per byte of a 16-byte step
    Tables() {
        for (int i = 0; i < 256; ++i) {
            uint16_t c = static_cast<uint16_t>(i << 8);
            for (int k = 0; k < 8; ++k) c = static_cast<uint16_t>((c & 0x8000) ? (c << 1) ^ 0x1021 : c << 1);
            crc16[i] = c;
            uint32_t d = static_cast<uint32_t>(i);
            for (int k = 0; k < 8; ++k) d = (d & 1) ? (d >> 1) ^ 0xEDB88320u : d >> 1;
            crc32[0][i] = d;
        }
        for (int i = 0; i < 256; ++i)
            for (int t = 1; t < 16; ++t) crc32[t][i] = (crc32[t - 1][i] >> 8) ^ crc32[0][crc32[t - 1][i] & 0xFF];
    }
};

// A function-local static, so the tables are built on first use and shared afterwards.
const Tables& T() {
    static const Tables t;
    return t;
}

#if defined(__x86_64__) && defined(__GNUC__)
// Carry-less multiply folding for CRC-32 (the method of Intel's "Fast CRC
// Computation for Generic Polynomials Using PCLMULQDQ Instruction"): several
// times the table speed on bulk data. The folded 16-byte remainder keeps
// the CRC of everything before it, so the tables finish it off and no Barrett
// reduction is needed.
struct FoldKeys {
    __m128i by4, by1;   // fold distance 512 and 128 bits
    // Raises x to the power n modulo the polynomial by n single-bit shifts, then reverses the 32
    // bits and shifts one place left.
    static uint64_t Key(int n) {
        // x^n mod P in bit-reflected form, shifted for the 64x33-bit multiply.
        uint32_t r = 1;
        for (int i = 0; i < n; ++i) r = (r & 0x80000000u) ? (r << 1) ^ 0x04C11DB7u : r << 1;
        uint32_t v = 0;
        for (int i = 0; i < 32; ++i) v |= ((r >> i) & 1u) << (31 - i);
        return uint64_t(v) << 1;
    }
    FoldKeys()
        : by4(_mm_set_epi64x(static_cast<long long>(Key(512 - 32)), static_cast<long long>(Key(512 + 32)))),
          by1(_mm_set_epi64x(static_cast<long long>(Key(128 - 32)), static_cast<long long>(Key(128 + 32)))) {}
};

// Multiplies the low and the high 64-bit halves of x by the matching halves of the key and XORs
// both products into the next 16 bytes.
__attribute__((target("pclmul,sse2"))) inline __m128i Fold(__m128i x, __m128i k, __m128i next) {
    return _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11)), next);
}

// Folds n >= 64 bytes down to under 16; returns the CRC so far.
__attribute__((target("pclmul,sse2"))) uint32_t Crc32Fold(const uint8_t*& data, size_t& n, uint32_t crc) {
    static const FoldKeys keys;
    auto load = [](const uint8_t* q) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(q)); };
    __m128i x0 = _mm_xor_si128(load(data), _mm_cvtsi32_si128(static_cast<int>(crc)));
    __m128i x1 = load(data + 16), x2 = load(data + 32), x3 = load(data + 48);
    data += 64;
    n -= 64;
    while (n >= 64) {
        x0 = Fold(x0, keys.by4, load(data));
        x1 = Fold(x1, keys.by4, load(data + 16));
        x2 = Fold(x2, keys.by4, load(data + 32));
        x3 = Fold(x3, keys.by4, load(data + 48));
        data += 64;
        n -= 64;
    }
    __m128i x = Fold(Fold(Fold(x0, keys.by1, x1), keys.by1, x2), keys.by1, x3);
    while (n >= 16) {
        x = Fold(x, keys.by1, load(data));
        data += 16;
        n -= 16;
    }
    alignas(16) uint8_t rest[16];
    _mm_store_si128(reinterpret_cast<__m128i*>(rest), x);
    uint32_t c = 0;
    // The last 16-byte remainder is run through the table from zero to give the CRC up to the
    // tail.
    for (uint8_t b : rest) c = T().crc32[0][(c ^ b) & 0xFF] ^ (c >> 8);
    return c;
}

bool HavePclmul() {
    // Checked once and cached for later calls.
    static const bool have = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse2");
    return have;
}
#endif

}  // namespace

// A plain byte sum that wraps at 65536.
uint16_t UpdateChecksum(uint8_t c, uint16_t sum) { return static_cast<uint16_t>(sum + c); }

uint16_t UpdateCrc16(uint8_t c, uint16_t crc) {
    // Looks up the high byte and brings the new byte in at the bottom, unlike Crc16Block, which
    // XORs each byte into the table index.
    return static_cast<uint16_t>(T().crc16[crc >> 8] ^ (crc << 8) ^ c);
}

uint16_t Crc16Block(const uint8_t* data, size_t n, uint16_t crc) {
    // Direct CRC-16/XMODEM form (no trailing zero bytes needed).
    const uint16_t* t = T().crc16;
    for (size_t i = 0; i < n; ++i) crc = static_cast<uint16_t>(t[(crc >> 8) ^ data[i]] ^ (crc << 8));
    return crc;
}

uint32_t UpdateCrc32(uint8_t c, uint32_t crc) { return T().crc32[0][(crc ^ c) & 0xFF] ^ (crc >> 8); }

uint32_t Crc32Block(const uint8_t* data, size_t n, uint32_t crc) {
    const auto& t = T().crc32;
#if defined(__x86_64__) && defined(__GNUC__)
    // The carry-less path runs only from 128 bytes up and leaves fewer than 16 bytes for the loops
    // below.
    if (n >= 128 && HavePclmul()) crc = Crc32Fold(data, n, crc);
#endif
    // Sixteen independent table loads per step instead of eight: the loads
    // overlap, so this runs about half as fast again as slicing-by-8.
    if constexpr (std::endian::native == std::endian::little) {
        while (n >= 16) {
            uint32_t a, b, c, d;
            std::memcpy(&a, data, 4);
            std::memcpy(&b, data + 4, 4);
            std::memcpy(&c, data + 8, 4);
            std::memcpy(&d, data + 12, 4);
            a ^= crc;
            crc = t[15][a & 0xFF] ^ t[14][(a >> 8) & 0xFF] ^ t[13][(a >> 16) & 0xFF] ^ t[12][a >> 24] ^
                  t[11][b & 0xFF] ^ t[10][(b >> 8) & 0xFF] ^ t[9][(b >> 16) & 0xFF] ^ t[8][b >> 24] ^
                  t[7][c & 0xFF] ^ t[6][(c >> 8) & 0xFF] ^ t[5][(c >> 16) & 0xFF] ^ t[4][c >> 24] ^
                  t[3][d & 0xFF] ^ t[2][(d >> 8) & 0xFF] ^ t[1][(d >> 16) & 0xFF] ^ t[0][d >> 24];
            data += 16;
            n -= 16;
        }
    }
    while (n--) crc = t[0][(crc ^ *data++) & 0xFF] ^ (crc >> 8);
    return crc;
}

uint16_t UpdateCrcKermit(uint8_t c, uint16_t crc) {
    crc ^= c;
    for (int k = 0; k < 8; ++k) crc = static_cast<uint16_t>((crc & 1) ? (crc >> 1) ^ 0x8408 : crc >> 1);
    return crc;
}

// Reads at most length bytes, or the whole file when length is not positive, starting the register
// at 0xFFFFFFFF and returning it uninverted; on failure it reports the error and returns 0.
uint32_t FileCrc32(ProtocolData& p, const std::string& name, int64_t length) {
    std::vector<uint8_t> buf;
    try {
        buf.resize(kFileBufferSize);
    } catch (const std::bad_alloc&) {
        ReportError(p, ecOutOfMemory);
        return 0;
    }
    int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        ReportError(p, IoError(errno));
        return 0;
    }
    uint32_t crc = 0xFFFFFFFFu;
    int64_t left = length > 0 ? length : INT64_MAX;
    while (left > 0) {
        ssize_t n = ::read(fd, buf.data(), static_cast<size_t>(std::min<int64_t>(left, kFileBufferSize)));
        // An interrupted read is simply retried.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int code = IoError(errno);
            ::close(fd);
            ReportError(p, code);
            return 0;
        }
        // End of file before length bytes just stops, giving the CRC of what was there.
        if (n == 0) break;
        crc = Crc32Block(buf.data(), static_cast<size_t>(n), crc);
        left -= n;
    }
    ::close(fd);
    return crc;
}

}  // namespace pellix
