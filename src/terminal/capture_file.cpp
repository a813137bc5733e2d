// Capture file I/O: open (without following a symlink for a name nobody chose),
// block writes, and the error codes the terminal reports.
#include "terminal/capture_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <new>

#include "comm/error_codes.h"
#include "platform/confined_file.h"

namespace pellix {

int TCaptureFile::Open(const std::string& fileName, bool append, bool followLinks) {
    OpenError_.clear();
    // An already open capture returns 0 and keeps its file, name and buffered bytes, so the new
    // name and mode are ignored until Close.
    if (Fd_ >= 0) return 0;
    std::string name = fileName.empty() ? kDefaultCaptureName : fileName;
    // A name longer than kCaptureNameMax is cut to its first 255 characters, and that cut name is
    // the one opened and kept in Name_.
    if (name.size() > kCaptureNameMax) name.resize(kCaptureNameMax);
    const int flags = O_WRONLY | O_CREAT | (append ? O_APPEND : O_TRUNC);
    const int fd = followLinks ? ::open(name.c_str(), flags | O_CLOEXEC, 0644) : OpenNoFollow(name, flags, 0644);
    // OpenNoFollow reports failure as a negated errno in its result, so errno is read only on the
    // ::open path.
    const int err = followLinks ? errno : -fd;
    if (fd < 0) {
        // A no-follow open fails with ELOOP when the name is a symbolic link, so that case gets a
        // message for OpenError() rather than a bare code.
        if (!followLinks && err == ELOOP) {
            OpenError_ = "Capture file \"" + name + "\" is a symbolic link; choose the file by name to capture there";
            return ecAccessDenied;
        }
        return ErrnoToErrorCode(err);
    }
    // On a failed allocation the new descriptor is closed, so the capture stays closed.
    Block_.reset(new (std::nothrow) uint8_t[kCaptureBlockSize]);
    if (!Block_) {
        ::close(fd);
        return ecOutOfMemory;
    }
    Fd_ = fd;
    Count_ = 0;
    Name_ = name;
    return 0;
}

uint16_t TCaptureFile::Flush() {
    if (Fd_ < 0) return 0;
    // Count_ is cleared before writing so the block restarts empty, whether or not the write
    // succeeds.
    const int count = Count_;
    Count_ = 0;
    int done = 0;
    uint16_t error = 0;
    while (done < count) {
        // Partial writes resume at `done`: with 8192 bytes and a first write of 5000, the next
        // call writes the remaining 3192.
        const ssize_t n = ::write(Fd_, Block_.get() + done, count - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            // ErrnoToErrorCode gives a negative code; negating it yields the positive 16-bit value
            // returned.
            error = static_cast<uint16_t>(-ErrnoToErrorCode(errno));
            break;
        }
        // A write of zero bytes would repeat forever, so it ends the loop as a short write.
        if (n == 0) {
            error = kCaptureShortWrite;
            break;
        }
        done += static_cast<int>(n);
    }
    // Any failed write closes the file, so IsOpen() turns false.
    if (error != 0) Release();
    return error;
}

uint16_t TCaptureFile::Close() {
    if (Fd_ < 0) return 0;
    // The file is released even when the final flush failed.
    const uint16_t error = Flush();
    Release();
    return error;
}

void TCaptureFile::Release() {
    if (Fd_ >= 0) ::close(Fd_);
    Fd_ = -1;
    Block_.reset();
}

}  // namespace pellix
