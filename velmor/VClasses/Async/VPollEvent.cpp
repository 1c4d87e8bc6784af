/*
 * Folds the poll(2) result of one descriptor into event bits by masking, with no state between
 * calls.
 */
#include "Async/VPollEvent.h"

#include "Base/Platform/VSysPoll.h"

uint32_t VPollEventBits(uint32_t revents, uint32_t interest) {
    constexpr uint32_t kReadMask =
        kVSysPollIn | kVSysPollRdNorm | kVSysPollRdBand | kVSysPollPri | kVSysPollErr | kVSysPollHup;
    constexpr uint32_t kWriteMask = kVSysPollOut | kVSysPollWrNorm | kVSysPollErr | kVSysPollHup;
    uint32_t bits = 0;
    if ((revents & kReadMask) && (interest & kVPollReadable)) bits |= kVPollReadable;
    if ((revents & kWriteMask) && (interest & kVPollWritable)) bits |= kVPollWritable;
    // Reported whatever the interest: a hang-up on a read-only registration gives 1 | 8 = 9.
    if (revents & (kVSysPollErr | kVSysPollNval)) bits |= kVPollError;
    if (revents & kVSysPollHup) bits |= kVPollHangUp;
    return bits;
}
