// VPoller: the readiness poller of an event loop. The default backend is the epoll poller
// (VAfdPoller); list mode keeps a list of descriptors and asks poll(2) about all of them at
// every wait. The environment variable VELMOR_IO_BACKEND chooses: "select" gives list mode,
// "iocp" requires the epoll backend, and anything else (unset included) takes epoll when it can
// be had and list mode otherwise. Both modes are level-triggered and report the same bits.
#pragma once

#include "Async/VPollEvent.h"
#include "Base/Memory/VMemory.h"

#include <cstdint>

class VAfdPoller;
struct VSysPollFd;

class VPoller {
public:
    static constexpr int32_t kMaxListed = 65536;  // list mode refuses further descriptors

    // Null only when "iocp" is asked for and no epoll backend can be made, or without memory.
    [[nodiscard]] static VPoller* Create();
    static void Destroy(VPoller* poller);

    // Only negative descriptors are invalid (0 is a socket like any other when standard input
    // is closed).
    [[nodiscard]] static bool Add(VPoller* poller, int32_t descriptor, uint32_t interest, void* user);
    static bool Remove(VPoller* poller, int32_t descriptor);
    [[nodiscard]] static bool Modify(VPoller* poller, int32_t descriptor, uint32_t interest, void* user);
    // The number of records written, 0 on time-out, -1 on failure or bad arguments. A negative
    // timeout waits without limit, except over an empty list, which fails at once.
    static int32_t Wait(VPoller* poller, VPollEvent* events, int32_t maximum, int32_t timeoutMs);

    // True while the poller asks poll(2), for tests.
    bool IsListMode() const { return backend_ == nullptr; }

    VELMOR_HEAP_OPERATORS

private:
    struct Listed {
        int32_t descriptor;
        uint32_t interest;
        void* user;
        Listed* next;
    };

    VPoller() = default;
    ~VPoller();
    int32_t WaitListed(VPollEvent* events, int32_t maximum, int32_t timeoutMs);

    VAfdPoller* backend_ = nullptr;  // null in list mode
    Listed* listed_ = nullptr;       // most recently added first
    int32_t listedCount_ = 0;
    // A pollfd array for more than 32 descriptors, with the entries it came from behind it.
    VSysPollFd* cached_ = nullptr;
    int32_t cachedCapacity_ = 0;
};
