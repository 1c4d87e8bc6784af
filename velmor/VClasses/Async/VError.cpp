/*
 * Translates errno values into the runtime's own codes through a single switch. VLastSystemError
 * and VSystemErrorOrFail feed that switch from errno and from a signed number, while lookup
 * results bypass it. What the switch does not list becomes kVErrGeneric, so a new code needs both
 * an enumerator and a case here.
 */
#include "Async/VError.h"

#include <cerrno>

int32_t VMapSystemError(uint32_t errorNumber) {
    switch (errorNumber) {
    case ETIMEDOUT: return kVErrTimedOut;
    case ECANCELED: return kVErrCancelled;
    case ECONNREFUSED: return kVErrConnectionRefused;
    // Related values share a code where cases are stacked: both of these give -5, and the caller
    // can no longer tell them apart.
    case ECONNRESET:
    case ENETRESET: return kVErrConnectionReset;
    case ECONNABORTED: return kVErrConnectionAborted;
    case EHOSTUNREACH: return kVErrHostUnreachable;
    case ENETUNREACH: return kVErrNetworkUnreachable;
    case ENETDOWN: return kVErrNetworkDown;
    case ENOTCONN: return kVErrNotConnected;
    case EISCONN: return kVErrAlreadyConnected;
    case EINPROGRESS:
    case EALREADY: return kVErrInProgress;
    case ESHUTDOWN: return kVErrShutDown;
    case EPIPE: return kVErrBrokenPipe;
    case EADDRINUSE: return kVErrAddressInUse;
    case EADDRNOTAVAIL: return kVErrAddressNotAvailable;
    case EAFNOSUPPORT: return kVErrFamilyNotSupported;
    case ENOTSOCK: return kVErrNotSocket;
    case EMSGSIZE: return kVErrMessageTooLong;
    // A label of its own for EWOULDBLOCK would repeat this case value and fail to compile.
    case EAGAIN: return kVErrWouldBlock;  // EWOULDBLOCK is the same number
    case EINTR: return kVErrInterrupted;
    case EINVAL: return kVErrInvalidArgument;
    case EACCES: return kVErrPermissionDenied;
    case EPERM: return kVErrNotPermitted;
    case ENOENT: return kVErrNotFound;
    case EEXIST: return kVErrAlreadyExists;
    case ENOTDIR: return kVErrNotDirectory;
    case ENOTEMPTY: return kVErrDirectoryNotEmpty;
    case EMFILE:
    case ENFILE: return kVErrTooManyFiles;
    case ENOMEM:
    case ENOBUFS: return kVErrNoMemory;
    case ENOSPC: return kVErrNoSpace;
    case EROFS: return kVErrReadOnly;
    case EBUSY:
    case ETXTBSY: return kVErrBusy;
    case ENAMETOOLONG: return kVErrNameTooLong;
    case ELOOP: return kVErrTooManyLinks;
    case EXDEV: return kVErrCrossDevice;
    case EIO: return kVErrIo;
    case EBADF: return kVErrBadDescriptor;
    // An errno of 0 ends here too, so map a value only after a call is known to have failed.
    default: return kVErrGeneric;
    }
}

int32_t VLastSystemError() { return VMapSystemError(uint32_t(errno)); }

int32_t VSystemErrorOrFail(int32_t errorNumber) {
    // A negative number never reaches the unsigned cast: -5 gives kVErrGeneric directly.
    return errorNumber > 0 ? VMapSystemError(uint32_t(errorNumber)) : kVErrGeneric;
}

int32_t VMapLookupError(int32_t lookupError) { return lookupError == 0 ? 0 : kVErrLookupFailed; }
