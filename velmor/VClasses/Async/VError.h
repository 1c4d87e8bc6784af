// The framework error codes of the network runtime: small negative numbers in place of raw
// errno values. Zero is no error, positive values are results, negative values are errors.
#pragma once

#include <cstdint>

enum VErrorCode : int32_t {
    kVErrGeneric = -1,
    kVErrTimedOut = -2,
    kVErrCancelled = -3,
    kVErrConnectionRefused = -4,
    kVErrConnectionReset = -5,
    kVErrConnectionAborted = -6,
    kVErrHostUnreachable = -7,
    kVErrNetworkUnreachable = -8,
    kVErrNetworkDown = -9,
    kVErrNotConnected = -10,
    kVErrAlreadyConnected = -11,
    kVErrInProgress = -12,
    kVErrShutDown = -13,
    kVErrBrokenPipe = -14,
    kVErrAddressInUse = -15,
    kVErrAddressNotAvailable = -16,
    kVErrFamilyNotSupported = -17,
    kVErrNotSocket = -18,
    kVErrMessageTooLong = -19,
    kVErrWouldBlock = -20,
    kVErrInterrupted = -21,
    kVErrInvalidArgument = -22,
    kVErrPermissionDenied = -23,
    kVErrNotPermitted = -24,
    kVErrNotFound = -25,
    kVErrAlreadyExists = -26,
    kVErrNotDirectory = -28,
    kVErrDirectoryNotEmpty = -29,
    kVErrTooManyFiles = -30,
    kVErrNoMemory = -31,
    kVErrNoSpace = -32,
    kVErrReadOnly = -33,
    kVErrBusy = -34,
    kVErrNameTooLong = -35,
    kVErrTooManyLinks = -36,
    kVErrCrossDevice = -37,
    kVErrIo = -39,
    kVErrBadDescriptor = -40,
    kVErrBufferTooSmall = -41,
    kVErrLookupFailed = -50,
    kVErrTls = -51,
    kVErrEndOfFile = -54,
};

// The framework code of an errno value; 0 and every value without a counterpart give -1.
[[nodiscard]] int32_t VMapSystemError(uint32_t errorNumber);
// The framework code of the calling thread's errno. Call it right after the failed call.
[[nodiscard]] int32_t VLastSystemError();
// VMapSystemError for a positive number (a socket's pending error); -1 for 0 or below.
[[nodiscard]] int32_t VSystemErrorOrFail(int32_t errorNumber);
// The code of a name-lookup result: 0 for success, -50 for every failure. Lookup errors have
// their own numbering, which overlaps errno's, so they never go through VMapSystemError.
[[nodiscard]] int32_t VMapLookupError(int32_t lookupError);
