// VAfdPoller: the default readiness backend of VPoller, a level-triggered epoll instance.
// Removal is synchronous (nothing stays pending in the kernel for a removed descriptor), so
// entries are freed at once and no wait can report a descriptor after its removal.
#pragma once

#include "Async/VPollEvent.h"
#include "Base/Memory/VMemory.h"

#include <cstdint>

class VAfdPoller {
public:
    // Null when no epoll instance can be made.
    [[nodiscard]] static VAfdPoller* Create();
    static void Destroy(VAfdPoller* poller);

    // False for a negative descriptor, one already registered, or a refusal by the kernel (a
    // regular file, say).
    [[nodiscard]] bool Add(int32_t descriptor, uint32_t interest, void* user);
    bool Remove(int32_t descriptor);
    [[nodiscard]] bool Modify(int32_t descriptor, uint32_t interest, void* user);
    int32_t Count() const { return count_; }
    // At most maximum (capped at 64) reports; 0 on time-out, -1 on failure.
    int32_t Wait(VPollEvent* events, int32_t maximum, int32_t timeoutMs);

    VELMOR_HEAP_OPERATORS

private:
    // Registrations are kept by descriptor number, which the kernel hands out densely.
    struct Entry {
        void* user;
        uint32_t interest;
        bool used;
    };

    VAfdPoller() = default;
    ~VAfdPoller();
    Entry* Find(int32_t descriptor) const;

    int32_t epoll_ = -1;
    Entry* entries_ = nullptr;  // indexed by descriptor
    uint32_t capacity_ = 0;
    int32_t count_ = 0;
};
