// VHttp2StreamQueue: the streams waiting on one HTTP/2 connection, shared by every coroutine of a
// client that uses it, with the flags that give the connection one reader and one flusher at a
// time. VHttp2BatchWait is one caller's share: its parked waiter and its streams not yet done.
#pragma once

#include "Base/Memory/VMemory.h"
#include "Base/String/VString.h"

#include <cstdint>

struct VCoroutineWaiter;
struct VHttp2StreamNode;

struct VHttp2BatchWait {
    VCoroutineWaiter* waiter = nullptr;
    int32_t pending = 0;
};

struct VHttp2ConnectWaiter {
    VCoroutineWaiter* waiter = nullptr;
    VHttp2ConnectWaiter* next = nullptr;
};

struct VHttp2StreamQueue {
    uint8_t connecting = 0;
    uint8_t reader = 0;
    uint8_t flushing = 0;
    VString host;
    uint16_t port = 0;
    VHttp2ConnectWaiter* connectWaiters = nullptr;
    VHttp2StreamNode* first = nullptr;
    VHttp2StreamNode* last = nullptr;

    void Append(VHttp2StreamNode* node);
    void Remove(VHttp2StreamNode* node);

    VELMOR_HEAP_OPERATORS
};
