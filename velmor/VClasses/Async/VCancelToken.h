// VCancelToken: a cancellation flag a coroutine may carry, with the callbacks of the waits
// parked on it. Any thread may cancel; the callbacks run on the cancelling thread, one at a
// time and outside the token's lock, and RemoveCallback waits for a callback running elsewhere
// to finish, so a waiter's stack frame outlives every callback that points into it.
#pragma once

#include "Base/Memory/VMemory.h"
#include "Base/Thread/VCondition.h"
#include "Base/Thread/VMutex.h"

#include <atomic>
#include <cstdint>

using VCancelCallback = void (*)(void* argument);

// A registration; lives in the waiting coroutine's stack frame.
struct VCancelNode {
    VCancelCallback callback = nullptr;
    void* argument = nullptr;
    VCancelNode* next = nullptr;
    VCancelNode* previous = nullptr;
};

class VCancelToken {
public:
    // How long RemoveCallback sleeps between looks at a callback running on another thread.
    static constexpr int32_t kRemoveWaitMs = 100;

    // A token counts as cancelled when it or any ancestor is.
    explicit VCancelToken(VCancelToken* parent = nullptr);
    ~VCancelToken();
    VCancelToken(const VCancelToken&) = delete;
    VCancelToken& operator=(const VCancelToken&) = delete;

    // Null without memory; Destroy (also the release function for VCoroutine) deletes it.
    [[nodiscard]] static VCancelToken* Create(VCancelToken* parent);
    static void Destroy(void* token);

    // Sets the flag and runs every registered callback once, on this thread. Later calls do
    // nothing more.
    void Cancel();
    // False for null; the query a coroutine carries with its token.
    static bool IsCancelled(void* token);

    // Registers node with {callback, argument} unless this token itself is cancelled, in which
    // case the callback runs at once here and the result is false.
    bool AddCallback(VCancelNode* node, VCancelCallback callback, void* argument);
    // Unregisters node; returns only once a callback for it running on another thread is done.
    static void RemoveCallback(VCancelToken* token, VCancelNode* node);

    VELMOR_HEAP_OPERATORS

private:
    std::atomic<uint32_t> cancelled_{0};
    VCancelToken* parent_;
    VMutex lock_;
    VCondition condition_;
    VCancelNode* callbacks_ = nullptr;  // registered, most recent first
    VCancelNode* running_ = nullptr;    // the list a cancellation is working through
    VCancelNode* current_ = nullptr;    // the node whose callback runs now
    uint32_t currentThread_ = 0;        // the thread running it
};
