// B+ download machine: the file is opened (or resumed) for the host's "T",
// then data packets, file information, a refused resume and the close.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "comm/error_codes.h"
#include "platform/clock.h"
#include "platform/tick.h"
#include "protocols/bplus.h"
#include "protocols/framework.h"

namespace pellix {

using namespace bp;

namespace {

using S = BRxState;

void Arm(ProtocolData& p) { ArmTimeout(p, p.HandshakeWait); }

void Fail(ProtocolData& p, BPlusArea& a, const std::string& text) {
    SendFailure(p, a, text);
    a.Rx = S::Failure;
}

// CRC-16 of the whole file, 512 bytes at a time; the host hears DLE ";"
// every ten seconds meanwhile. -1 on a read error.
int64_t FileCheck(ProtocolData& p, int fd, int64_t size) {
    uint16_t crc = 0xFFFF;
    uint8_t buf[kResumeReadSize];
    uint32_t last = NowMilliseconds();
    for (int64_t at = 0; at < size;) {
        const ssize_t n = ::pread(fd, buf, sizeof buf, at);
        if (n <= 0) return -1;
        for (ssize_t i = 0; i < n; ++i) crc = BpCrcUpdate(crc, buf[i]);
        at += n;
        if (NowMilliseconds() - last >= kResumeKeepAliveMs) {
            last = NowMilliseconds();
            static const uint8_t wait[2] = {kBpDle, ';'};
            PutBlock(p.Port, wait, 2);
            p.ProtocolStatus = psTryResume;
            p.ShowStatus(p, 0);
        }
    }
    return crc;
}

// Opens the existing file at its end and asks the host to go on from there.
int StartResume(ProtocolData& p, BPlusArea& a, const struct stat& st) {
    p.ProtocolStatus = psTryResume;
    p.ShowStatus(p, 0);
    const int fd = OpenReceivedFile(p, O_RDWR);
    if (fd < 0) return ErrnoToErrorCode(-fd);
    const int64_t size = st.st_size;
    const int64_t crc = FileCheck(p, fd, size);
    if (crc < 0) {
        ::close(fd);
        return ErrnoToErrorCode(EIO);
    }
    const std::string r = "r" + std::to_string(size) + " " + std::to_string(crc) + " ";
    SendPacket(p, a, 'T', reinterpret_cast<const uint8_t*>(r.data()), static_cast<int>(r.size()));
    p.ProtocolStatus = psHostResume;
    p.ShowStatus(p, 0);
    p.Fd = fd;
    p.FileOpen = true;
    p.WriteBase = 0;
    p.FileOfs = p.StartOfs = p.LastOfs = size;
    p.EndOfs = size + kFileBufferSize;
    p.InitFilePos = size;
    p.BytesTransferred = size;
    p.BytesRemaining = std::max<int64_t>(0, p.SrcFileLen - size);
    a.Resuming = true;
    return 0;
}

// Prepare writing: resume, rename, skip or replace an existing file as the
// application answers; a new or replaced file acknowledges the "T".
int PrepareWriting(ProtocolData& p, BPlusArea& a) {
    struct stat st;
    const bool exists = StatReceivedFile(p, st) == 0;
    TWriteFailAction action = p.WriteFailAction;
    if (exists) {
        action = p.Notify.Alive()
                     ? static_cast<TWriteFailAction>(SendNotification(p, apx_Resume, p.WriteFailAction,
                                                                      reinterpret_cast<LParam>(&p)))
                     : p.WriteFailAction;
        // The answer is the write-fail action from now on (a refused resume reads it).
        p.WriteFailAction = action;
        if (action == wfWriteNone) action = wfWriteRename;
        // Only a regular file is resumed, and only when the host agreed to resume.
        if (action == wfWriteResume && S_ISREG(st.st_mode) && a.Neg.DownloadResume > 0) {
            int r = ecOutOfMemory;
            try {
                p.FileBuffer.assign(kFileBufferSize, 0);
                r = StartResume(p, a, st);
            } catch (const std::bad_alloc&) {
            }
            if (r < 0) ReportError(p, r);
            return r;
        }
        // No resume to be had: the file here stays, the download takes a free name.
        if (action == wfWriteResume) action = wfWriteRename;
        a.SkippedByChoice = action == wfWriteFail;
    }
    const TWriteFailAction saved = p.WriteFailAction;
    p.WriteFailAction = action;
    const int r = FwPrepareWriting(p);
    p.WriteFailAction = saved;
    if (r == 0 && p.FileOpen) SendAck(p, a.LastReceived);
    return r;
}

// Finishes writing; the length the host announced stays the file's length.
void CloseFile(ProtocolData& p, BPlusArea& a) {
    if (!p.FileOpen) return;
    const int64_t announced = p.SrcFileLen;
    const int r = p.FinishWriting(p);
    if (r < 0 && p.ProtocolError == 0) ReportError(p, r);
    if (a.LengthAnnounced) p.SrcFileLen = announced;
}

void CountError(ProtocolData& p, BPlusArea& a) {
    ++p.BlockErrors;
    ++p.TotalErrors;
    if (p.BlockErrors > kMaxErrors) {
        ReportError(p, ecTimeout);
        Fail(p, a, "ATimeout");
        return;
    }
    Arm(p);
}

// ---------------------------------------------------------------- packets

void Data(ProtocolData& p, BPlusArea& a) {
    const int n = a.Reader.Len;
    if (n > 0) {
        const int r = p.FileOpen ? p.WriteProtocolBlock(p, a.Reader.Data.data(), n) : ecNotOpen;
        if (r < 0) {
            ReportError(p, r);
            Fail(p, a, "EWrite failure");
            return;
        }
    }
    p.FileOfs += n;
    p.BytesTransferred += n;
    if (a.LengthAnnounced) p.BytesRemaining = std::max<int64_t>(0, p.SrcFileLen - p.BytesTransferred);
    ++p.BlockNum;
    p.ProtocolStatus = psOK;
    SendAck(p, a.Reader.Seq);
    Arm(p);
}

void Close(ProtocolData& p, BPlusArea& a) {
    CloseFile(p, a);
    SendAck(p, a.Reader.Seq);
    // A file shorter or longer than announced lost or gained bytes on the way.
    if (a.LengthAnnounced && p.BytesTransferred != a.AnnouncedLength && p.ProtocolError == 0) {
        p.ProtocolStatus = psProtocolError;
        ReportError(p, ecProtocolError);
    }
    if (p.ProtocolError == 0) {
        p.ProtocolStatus = psOK;
        p.BytesRemaining = 0;
    }
    a.Rx = S::End;
}

void FileInfo(ProtocolData& p, BPlusArea& a) {
    SendAck(p, a.Reader.Seq);
    int64_t len = 0;
    for (int i = 3; i < a.Reader.Len && a.Reader.Data[i] >= '0' && a.Reader.Data[i] <= '9' && len < (INT64_C(1) << 50);
         ++i)
        len = len * 10 + (a.Reader.Data[i] - '0');
    a.LengthAnnounced = true;
    a.AnnouncedLength = len;
    p.SrcFileLen = len;
    p.BytesRemaining = std::max<int64_t>(0, len - p.BytesTransferred);
    Arm(p);
}

// The host will not resume: the file starts over, under a free name, since
// the one here is not the start of the host's file (or the host cannot tell).
void ResumeRefused(ProtocolData& p, BPlusArea& a) {
    CloseProtocolFile(p);
    const TWriteFailAction saved = p.WriteFailAction;
    p.WriteFailAction = wfWriteRename;
    const int r = FwPrepareWriting(p);
    p.WriteFailAction = saved;
    if (r < 0 || !p.FileOpen) {
        Fail(p, a, "CCannot create file");
        return;
    }
    // The first refusal starts the file over: the count from 0 is progress.
    if (a.Resuming) RestartProgress(a);
    a.Resuming = false;
    p.ProtocolStatus = psResumeBad;
    p.ForceStatus = true;
    p.FileOfs = 0;
    p.InitFilePos = 0;
    p.BytesTransferred = 0;
    p.BytesRemaining = p.SrcFileLen;
    SendAck(p, a.Reader.Seq);
    Arm(p);
}

void HostFailure(ProtocolData& p, BPlusArea& a) {
    p.ProtocolStatus = psCancelRequested;
    SendAck(p, a.Reader.Seq);
    a.Rx = S::End;
}

void Process(ProtocolData& p, BPlusArea& a) {
    const uint8_t sub = a.Reader.Len > 0 ? a.Reader.Data[0] : 0;
    switch (a.Reader.Type) {
    case 'N': Data(p, a); return;
    case 'T':
        if (sub == 'C') Close(p, a);
        else if (sub == 'I') FileInfo(p, a);
        else if (sub == 'f') ResumeRefused(p, a);
        else {
            ReportError(p, ecProtocolError);
            Fail(p, a, "NInvalid T Packet");
        }
        return;
    default:
        ReportError(p, ecProtocolError);
        Fail(p, a, "NUnknown packet type");
        return;
    }
}

// ---------------------------------------------------------------- events

void OnPacket(ProtocolData& p, BPlusArea& a) {
    const int seq = a.Reader.Seq;
    if (a.Reader.Type == 'F') {
        HostFailure(p, a);
        return;
    }
    if (seq == a.LastReceived && a.AnyReceived) {
        p.ProtocolStatus = psDuplicateBlock;
        SendAck(p, seq);
        Arm(p);
        return;
    }
    if (seq == NextSeq(a.Seq)) {
        a.LastReceived = a.Seq = seq;
        a.AnyReceived = true;
        a.NakSent = false;
        p.BlockErrors = 0;
        Process(p, a);
        return;
    }
    // The packet after the expected one: the expected one was lost and
    // comes again.
    if (seq == NextSeq(NextSeq(a.Seq))) return;
    p.ProtocolStatus = psSequenceError;
    CountError(p, a);
}

// Our "r" packet was lost or damaged while the host waits for it: again.
bool ResendResume(ProtocolData& p, BPlusArea& a) {
    if (!a.Resuming || p.BytesTransferred != p.InitFilePos || a.AnyReceived == false) return false;
    if (a.Seq == a.LastReceived) return false;   // the host already answered it
    Put(p, a.Out);
    Arm(p);
    return true;
}

void OnNak(ProtocolData& p, BPlusArea& a) {
    if (FirstReanswer(a)) ResendResume(p, a);
}

void OnBad(ProtocolData& p, BPlusArea& a) {
    p.ProtocolStatus = psBlockCheckError;
    CountError(p, a);
    if (a.Rx == S::WaitPacket) SendNak(p, a);
}

void OnEnq(ProtocolData& p, BPlusArea& a) {
    if (!FirstReanswer(a)) return;
    if (ResendResume(p, a)) return;
    SendAck(p, a.LastReceived);
    Arm(p);
}

void OnTimeout(ProtocolData& p, BPlusArea& a) {
    p.ProtocolStatus = psTimeout;
    CountError(p, a);
}

void OnWait(ProtocolData& p, BPlusArea&) {
    p.ProtocolStatus = psWaitAck;
    Arm(p);
}

const BRow kWaitPacket[] = {
    {BEvent::Packet, OnPacket}, {BEvent::Bad, OnBad},   {BEvent::Enq, OnEnq},
    {BEvent::Timeout, OnTimeout}, {BEvent::Wait, OnWait}, {BEvent::Nak, OnNak}, {kAnyEvent, nullptr},
};

void FailureDone(ProtocolData&, BPlusArea& a) { a.Rx = S::End; }
void FailureEvent(ProtocolData& p, BPlusArea& a) {
    if (FailureAcked(a, BEvent::Ack)) FailureDone(p, a);
}
const BRow kFailure[] = {{BEvent::Ack, FailureEvent}, {BEvent::Timeout, FailureDone}, {kAnyEvent, nullptr}};

// ---------------------------------------------------------------- states

void Start(ProtocolData& p, BPlusArea& a) {
    NewTimer(p.Timer, 1);
    p.InProgress = true;
    const std::string safe = SafeReceivedName(a.HostName, false);
    p.PathName = JoinPath(p.DestDir, safe.empty() ? "NONAME" : safe);
    p.LogFile(p, lfReceiveStart);
    if (!p.AcceptFile(p)) {
        p.ProtocolStatus = psFileRejected;
        Fail(p, a, "AFile rejected");
        return;
    }
    const int r = PrepareWriting(p, a);
    if (r < 0) {
        Fail(p, a, "CCannot create file");
        return;
    }
    if (!p.FileOpen) {
        // Skipped: the file exists and may not be written, or what is
        // there is no file to write into.
        p.ProtocolStatus = psCantWriteFile;
        Fail(p, a, a.SkippedByChoice ? "AFile rejected" : "CCannot create file");
        return;
    }
    a.Rx = S::WaitPacket;
    Arm(p);
}

void End(ProtocolData& p, BPlusArea& a) {
    const bool ok = p.ProtocolError == 0 && p.ProtocolStatus == psOK && !p.FileOpen && !a.FailureSent;
    CloseFile(p, a);
    const bool skipped = p.ProtocolStatus == psCantWriteFile || p.ProtocolStatus == psFileRejected;
    p.LogFile(p, ok ? lfReceiveOk : skipped ? lfReceiveSkip : lfReceiveFail);
    if (!ok && p.ProtocolError == 0 && p.ProtocolStatus == psOK) p.ProtocolError = ecProtocolError;
    ShowLastStatus(p);
    EngineFlushInput(p);
    p.InProgress = false;
    a.Rx = S::Final;
}

}  // namespace

void BPlusRxCancel(ProtocolData& p, BPlusArea& a) {
    p.ProtocolStatus = psCancelRequested;
    p.ForceStatus = true;
    Fail(p, a, "AAborted by user");
}

void BPlusRxStep(ProtocolData& p, BPlusArea& a, BEvent ev) {
    switch (a.Rx) {
    case S::Start: Start(p, a); return;
    case S::WaitPacket:
        RunTable(kWaitPacket, ev, p, a);
        return;
    case S::Failure: RunTable(kFailure, ev, p, a); return;
    case S::End: End(p, a); return;
    case S::Final: return;
    }
}

void PrepareReceivePartBP(ProtocolData& p) {
    BPlusArea& a = BArea(p);
    ResetStatus(p);
    ShowFirstStatus(p);
    a.ProgressMark = -1;
    a.Rx = S::Start;
    a.FailureSent = false;
    a.NakSent = false;
    a.Resuming = false;
    a.LengthAnnounced = false;
    a.AnnouncedLength = 0;
    a.SkippedByChoice = false;
    a.Reader.Reset();
    a.Reader.Crc = a.Neg.Crc;
    p.FileOfs = 0;
}

}  // namespace pellix
