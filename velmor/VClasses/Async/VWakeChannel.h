// VWakeChannel: how other threads interrupt an event loop's blocked wait. An eventfd: any
// thread adds to its counter, the loop watches it for readability and reads it back to zero.
#pragma once

#include "Base/Memory/VMemory.h"

#include <cstdint>

class VWakeChannel {
public:
    // Null when no eventfd can be made.
    [[nodiscard]] static VWakeChannel* Create();
    static void Destroy(VWakeChannel* channel);
    // Safe from any thread; a channel already signalled stays signalled.
    static void Signal(VWakeChannel* channel);
    static void Drain(VWakeChannel* channel);
    // The descriptor to watch for readability, or -1 for a null channel.
    static int32_t ReadSocket(const VWakeChannel* channel);

    VELMOR_HEAP_OPERATORS

private:
    VWakeChannel() = default;
    int32_t descriptor_ = -1;
};
