// Host errno values mapped onto the file-system codes the components know.
#include "comm/error_codes.h"

#include <cerrno>

namespace pellix {

int ErrnoToErrorCode(int err) {
    switch (err) {
        case 0: return ecOK;
        case ENOENT: return ecFileNotFound;
        case ENOTDIR:
        case ENAMETOOLONG:
        case ELOOP: return ecPathNotFound;
        case EMFILE:
        case ENFILE: return ecTooManyFiles;
        case EACCES:
        case EPERM:
        case EEXIST:
        case EISDIR:
        case ENOTEMPTY:
        case EBUSY:
        case ETXTBSY:
        case EXDEV: return ecAccessDenied;
        case EBADF: return ecInvalidHandle;
        case ENOMEM: return ecOutOfMemory;
        case ENXIO:
        case ENODEV: return ecInvalidDrive;
        case ENOSPC:
        case EDQUOT:
        case EFBIG: return ecDiskFull;
        case EROFS: return ecWriteProtected;
        case ENOMEDIUM: return -152;    // drive is not ready
        case EMEDIUMTYPE: return -157;  // unknown media type
        case ESPIPE: return -156;       // seek error
        default: return ecGeneralFailure;
    }
}

}  // namespace pellix
