// VThread: starts threads through one process-wide registry keyed by thread id, so that any
// thread can later join or detach a thread knowing only its id. Ids are the kernel's thread
// ids; the OS reuses them, so several records may carry one id and the most recently started
// thread that has not ended wins.
//
// Records are never unlinked while the registry lives: a record whose thread has ended and been
// released is reused by a later start, so the registry grows only to the largest number of
// threads alive or unreleased at one time. Every registry access happens under one VMutex; a
// thread's procedure runs outside it.
#pragma once

#include <cstdint>

// What a thread runs; its result is kept for the joiner's records (the low 32 bits are the
// thread's exit value).
using VThreadProc = int64_t (*)(void* argument);

class VThread {
public:
    VThread() = delete;

    // StartEx with the default stack, no creation flags and no inheritable handle.
    [[nodiscard]] static bool Start(VThreadProc procedure, void* argument, uint32_t* outId);
    // Starts procedure(argument) on a new thread and writes its id to outId (when given) before
    // the procedure runs, so creator and thread may join or detach it at once. stackSize 0
    // takes the default. The creation flags and the inheritable-handle request are recorded
    // only: threads here have no inheritable handle. False when nothing was started.
    [[nodiscard]] static bool StartEx(VThreadProc procedure, void* argument, uint32_t stackSize,
                                      int32_t creationFlags, bool inheritableHandle, uint32_t* outId);
    // Waits for the thread to end (milliseconds < 0: no limit) and releases its record. False
    // for the caller's own id, an unknown or already released id, a detached thread, or a
    // time-out (the thread may then be joined again).
    [[nodiscard]] static bool Join(uint32_t threadId, int32_t milliseconds);
    // Gives up the right to join; the record is released when the thread ends (at once when
    // it already has). An unknown id does nothing.
    static void Detach(uint32_t threadId);
    // Records the calling thread, which VThread did not start. Only the first registration of
    // the process succeeds, and only while no thread has been started.
    [[nodiscard]] static bool RegisterCurrent();
    static uint32_t CurrentId();
    // Names the calling thread. The kernel keeps at most 15 bytes (cut at a UTF-8 boundary);
    // the full name is kept in the thread's record when it has one. False for a null name.
    static bool SetName(const char* name);
    // Copies the full name recorded for that thread into buffer (NUL-terminated, cut to fit).
    // False when the thread has no record or no name was set.
    static bool GetName(uint32_t threadId, char* buffer, int32_t size);
    static void SleepMs(int32_t milliseconds);

    // Runtime start and end. InitRegistry runs at start (every operation above also starts
    // the registry on first use); ShutdownRegistry releases every record; DestroyRegistry does
    // the same and marks the registry uninitialised.
    static void InitRegistry();
    static void ShutdownRegistry();
    static void DestroyRegistry();

    // For tests: records in the registry, and (when asked) how many of them are reusable.
    static int32_t RecordCountForTesting(int32_t* reusable = nullptr);
};

// Starts the runtime and registers the calling thread as the main thread; the application's
// main function calls it first.
[[nodiscard]] bool VRuntimeInitMainThread();
