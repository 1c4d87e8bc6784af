// The process-wide logger. Every VLogWrite call becomes one line
//     [hh:mm:ss.mmm][T:<thread id>][<level letter>][<tag>] <message> (<file base name>:<line>)
// written whole to the console: levels T, D, I and W to standard output, E and F to standard
// error, coloured by level only when the stream is a terminal. Lines below the minimum level
// (T and D) are dropped. Optional outputs, off unless a program turns them on: a log file
// rotated at 10 MiB (the file and .1 to .4), and an asynchronous writer thread for lines below E.
//
// Nothing here reports an error: a line that cannot be formatted or allocated is dropped, write
// errors are ignored. A log call made while the same thread is already inside VLogWrite is
// dropped instead of deadlocking. errno is the same after a call as before it.
#pragma once

#include "Base/Platform/VSysFile.h"

#include <cstdint>

enum VLogLevel : int32_t {
    kVLogTrace = 0,
    kVLogDebug = 1,
    kVLogInfo = 2,
    kVLogWarning = 3,
    kVLogError = 4,
    kVLogFatal = 5,
};

// Formats (the framework's printf, standard C conversions) and writes one line. tag and file
// may be null. A short message is built without allocating (see VFormatOutput).
void VLogWrite(int32_t level, const char* tag, const char* file, int32_t line, const char* format, ...)
    __attribute__((format(printf, 5, 6)));

class VLog {
public:
    VLog() = delete;

    static constexpr int32_t kMinimumLevel = kVLogInfo;
    static constexpr int32_t kLineBytes = 2048;                  // the longest line, with its NUL
    static constexpr int64_t kRotationBytes = 10 * 1024 * 1024;  // the log file rotates here
    static constexpr int32_t kRotatedFiles = 5;                  // the file and .1 to .4

    // Creates the locks once (no allocation); EnsureInit runs at every VLogWrite.
    static void Init();
    static void EnsureInit();
    // Builds a line into buffer (at most size - 1 characters and a NUL); a line that does not
    // fit is cut and ends in a newline all the same. Returns its length; 0 for a null buffer or
    // size < 1.
    static int32_t FormatLine(char* buffer, int32_t size, int32_t level, const char* tag, const char* file,
                              int32_t line, const char* message);
    // Writes a finished line to the outputs. The caller holds the log mutex.
    static void WriteToSinks(int32_t level, const char* text, int32_t length);

    // Appends the log to a file from now on (created owner-only when missing). False when it cannot be
    // opened; any file open before is closed either way.
    [[nodiscard]] static bool OpenFile(const char* path);
    // Waits for queued lines, then closes the log file (if any).
    static void CloseFile();
    // Starts the asynchronous writer with room for capacity queued lines. False when it is
    // already running, capacity < 1, or the ring or thread cannot be had.
    [[nodiscard]] static bool StartAsync(int32_t capacity);
    // Stops the writer after it has written every queued line.
    static void StopAsync();
    // StopAsync, then CloseFile, then marks the logger uninitialised.
    static void Shutdown();

    // Queues a line for the writer; false when the queue is off or full.
    [[nodiscard]] static bool EnqueueAsync(int32_t level, const char* text, int32_t length);
    // Returns once every line queued so far has been written (at once on the writer itself).
    static void WaitAsyncDrained();
    // Rotates the log file once it has reached the rotation size. The caller holds the log
    // mutex.
    static void RotateIfNeeded();

    // Test seams: the rotation size (0 restores the default), and the console handles.
    static void SetRotationBytesForTesting(int64_t bytes);
    static void SetConsoleForTesting(VSysHandle out, VSysHandle err);
};
