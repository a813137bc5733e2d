// Zmodem file handling: the receiver's open under the file-management
// options and crash recovery, closing with the sender's date, and the ZFILE
// information both ways.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "comm/error_codes.h"
#include "protocols/framework.h"
#include "protocols/zmodem_engine.h"

namespace pellix::zm {

namespace {

constexpr size_t kMaxLengthDigits = 18;   // a longer length is not a number we take

}  // namespace

int64_t FreeSpace(const std::string& dir) {
    struct statvfs sv;
    if (statvfs(dir.empty() ? "." : dir.c_str(), &sv) != 0) return 0;
    return static_cast<int64_t>(sv.f_bavail) * static_cast<int64_t>(sv.f_frsize);
}

// The one place a received file is opened: the management options, crash
// recovery and what an existing file means. The sender's management and its
// resume request count only when this side lets them (option override off);
// the sender's "none" then protects the file. This side's "none" leaves an
// existing file to the name-collision action: kept, and the incoming one
// under a free name, unless that action says skip or overwrite.
int ZPrepareWriting(ProtocolData& p) {
    ZmodemArea& a = ZArea(p);
    try {
        p.FileBuffer.assign(kFileBufferSize, 0);
    } catch (const std::bad_alloc&) {
        p.ShowStatus(p, 0);
        ReportError(p, ecOutOfMemory);
        return ecOutOfMemory;
    }
    const bool senders = !a.OptionOverride;
    if (a.Recover) a.ConvOpt = ZCRESUM;
    else if (!senders && a.ConvOpt == ZCRESUM) a.ConvOpt = 0;
    const uint16_t chosen = senders ? a.SenderMgmt : a.FileMgmt;
    int mgmt = chosen & kMgmtOptionMask;
    if (senders && mgmt == zfoNoOption) mgmt = zfoWriteProtect;
    const bool skipNoFile = (chosen & ZMSKNOLOC) != 0;
    struct stat st;
    const int found = StatReceivedFile(p, st);
    const bool exists = found == 0;
    auto fail = [&p](int err) {
        const int code = ErrnoToErrorCode(err);
        CloseProtocolFile(p);
        ReportError(p, code);
        return code;
    };
    if (!exists && found != -ENOENT) return fail(-found);
    const int64_t localSize = exists ? st.st_size : 0;
    const int64_t localDate = exists ? st.st_mtime : 0;
    int flags = O_WRONLY | O_CLOEXEC;
    bool rename = false;
    p.InitFilePos = 0;
    p.WriteBase = 0;
    int64_t startOfs = 0;
    auto skip = [&](uint16_t status) {
        CloseProtocolFile(p);
        p.ProtocolStatus = status;
        p.ForceStatus = true;
        return 0;
    };
    if (exists && S_ISREG(st.st_mode) && p.SrcFileLen > localSize && a.ConvOpt == ZCRESUM) {
        startOfs = localSize;
        p.InitFilePos = localSize;
    } else {
        if (skipNoFile && !exists) return skip(psFileDoesntExist);
        if (exists) {
            const bool newer = p.SrcFileDate > localDate;
            switch (mgmt) {
            case zfoWriteNewerLonger:
                if (!(newer || p.SrcFileLen > localSize)) return skip(psCantWriteFile);
                flags |= O_TRUNC;
                break;
            case zfoWriteCrc:
            case zfoWriteNewer:
                if (!newer) return skip(psCantWriteFile);
                flags |= O_TRUNC;
                break;
            case zfoWriteAppend:
                p.WriteBase = localSize;
                break;
            case zfoWriteDifferent:
                if (p.SrcFileDate == localDate && p.SrcFileLen == localSize) return skip(psCantWriteFile);
                flags |= O_TRUNC;
                break;
            case zfoWriteProtect:
                return skip(psCantWriteFile);
            case zfoNoOption:
                if (p.WriteFailAction == wfWriteFail) return skip(psCantWriteFile);
                if (p.WriteFailAction == wfWriteAnyway) flags |= O_TRUNC;
                else rename = true;
                break;
            default:
                flags |= O_TRUNC;
                break;
            }
            // A symlink or other non-regular file is never written through.
            if (!rename && !S_ISREG(st.st_mode)) return skip(psCantWriteFile);
        }
    }
    const std::string asked = p.PathName;
    // A new file is made with O_EXCL: one that appeared meanwhile is not touched.
    const int fd = exists && !rename ? OpenReceivedFile(p, flags) : CreateReceivedFile(p, rename);
    if (fd == -EEXIST) return skip(psCantWriteFile);
    if (fd < 0) return fail(-fd);
    if (p.PathName != asked) {
        p.ProtocolStatus = psFileRenamed;
        p.ShowStatus(p, 0);
    }
    p.Fd = fd;
    p.FileOpen = true;
    p.FileOfs = p.StartOfs = p.LastOfs = startOfs;
    p.EndOfs = startOfs + kFileBufferSize;
    return 0;
}

int ZFinishWriting(ProtocolData& p) {
    int r = 0;
    if (p.FileOpen && p.Fd >= 0) {
        r = FlushFileBuffer(p, false);
        if (p.ProtocolError == 0 && r == 0 && p.SrcFileDate > 0) {
            struct timespec ts[2];
            ts[0].tv_sec = ts[1].tv_sec = static_cast<time_t>(p.SrcFileDate);
            ts[0].tv_nsec = ts[1].tv_nsec = 0;
            futimens(p.Fd, ts);
        }
        if (::close(p.Fd) != 0 && r == 0) r = ErrnoToErrorCode(errno);
        p.Fd = -1;
    }
    CloseProtocolFile(p);
    if (r < 0) ReportError(p, r);
    return r;
}

bool ParseFileInfo(ProtocolData& p, ZmodemArea& a) {
    const uint8_t* d = a.Block.data();
    const int n = a.DataCount;
    int i = 0;
    std::string name;
    // The whole name: a cut one could land on another file.
    while (i < n && d[i] != 0) name += static_cast<char>(d[i++]);
    ++i;
    if (p.UpcaseFileNames)
        for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const bool honor = p.Flag(afHonorDirectory);
    std::string safe = SafeReceivedName(name, honor);
    if (safe.empty()) return false;
    p.PathName = JoinPath(p.DestDir, safe);
    std::string len;
    while (i < n && d[i] != ' ' && d[i] != 0) len += static_cast<char>(d[i++]);
    int64_t length = 0;
    bool valid = !len.empty();
    for (char c : len)
        if (c < '0' || c > '9') valid = false;
    if (valid && len.size() < kMaxLengthDigits) length = std::stoll(len);
    p.SrcFileLen = length;
    p.BytesRemaining = length;
    p.BytesTransferred = 0;
    std::string date;
    if (i < n && d[i] == ' ') {
        ++i;
        while (i < n && d[i] != ' ' && d[i] != 0) date += static_cast<char>(d[i++]);
    }
    p.SrcFileDate = date.empty() ? static_cast<int64_t>(std::time(nullptr)) : OctalStr2Long(date);
    return true;
}

int BuildFileInfo(ProtocolData& p, uint8_t* buf) {
    std::memset(buf, 0, kFileInfoSize);
    std::string name = p.Flag(afIncludeDirectory) ? p.PathName : NamePart(p.PathName);
    for (char& c : name) {
        if (c == '\\') c = '/';
        // Upper-case names are a case-insensitive host's habit; sent lower-case then.
        if (p.UpcaseFileNames) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    if (name.size() > kMaxPassString) name.resize(kMaxPassString);
    int n = static_cast<int>(name.size());
    std::memcpy(buf, name.data(), name.size());
    buf[n++] = 0;
    std::string len = std::to_string(p.SrcFileLen);
    std::memcpy(buf + n, len.data(), len.size());
    n += static_cast<int>(len.size());
    if (p.SrcFileDate > 0) {
        std::string date = " " + Long2OctalStr(p.SrcFileDate);
        std::memcpy(buf + n, date.data(), date.size());
        n += static_cast<int>(date.size());
        buf[n++] = 0;
    }
    return n;
}

}  // namespace pellix::zm
