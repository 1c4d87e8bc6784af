#include "Base/Log/VLog.h"

#include "Base/File/VFile.h"
#include "Base/Memory/VMemory.h"
#include "Base/Memory/VRuntimeHooks.h"
#include "Base/Platform/VConsole.h"
#include "Base/String/VPrintf.h"
#include "Base/Thread/VCondition.h"
#include "Base/Thread/VMutex.h"
#include "Base/Thread/VThread.h"
#include "Base/Time/VTime.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <new>

namespace {

constexpr uint32_t kOutputConsole = 1;
constexpr uint32_t kOutputFile = 2;

struct QueueSlot {
    int32_t level;                // the line's level
    int32_t length;               // bytes of text, without the NUL
    char text[VLog::kLineBytes];  // the line, NUL-terminated
};

// The locks are built once in static storage and never destroyed: a thread may still log while
// the process exits, after the runtime has been shut down.
alignas(VMutex) unsigned char g_logMutexStorage[sizeof(VMutex)];
alignas(VMutex) unsigned char g_queueMutexStorage[sizeof(VMutex)];
alignas(VCondition) unsigned char g_drainStorage[sizeof(VCondition)];
VMutex* g_logMutex = nullptr;    // serialises every write to the outputs
VMutex* g_queueMutex = nullptr;  // guards the queue state below
VCondition* g_drain = nullptr;   // bound to g_queueMutex; drain waiters sleep here

constexpr int kStateNone = 0;
constexpr int kStateStarting = 1;
constexpr int kStateReady = 2;
std::atomic<int> g_state{kStateNone};

// Output settings and the log file, under g_logMutex.
std::atomic<uint32_t> g_outputs{kOutputConsole};
VSysHandle g_consoleOut = -1;  // -1: the process's standard output
VSysHandle g_consoleErr = -1;  // -1: the process's standard error
char* g_filePath = nullptr;    // VMalloc; null while no file is open
VSysHandle g_file = -1;        // raw handle of the log file, -1 when closed
int64_t g_fileBytes = 0;       // bytes written since the file was opened
int64_t g_rotationBytes = VLog::kRotationBytes;

// The asynchronous queue, under g_queueMutex.
struct AsyncQueue {
    QueueSlot* ring;  // capacity slots (VMalloc)
    int32_t capacity;
    int32_t count;      // lines waiting
    int32_t head;       // slot of the oldest waiting line
    uint64_t queued;    // lines queued since the writer started
    uint64_t written;   // lines the writer has written
    uint32_t writerId;  // the writer thread's id
    VCondition* wake;   // bound to g_queueMutex; the writer sleeps here
    bool enabled;       // VLogWrite may queue
    bool running;       // a writer thread exists
    bool stopping;      // the writer should drain and end
    bool busy;          // the writer is inside its loop
};
AsyncQueue g_queue = {};
std::atomic<bool> g_queueEnabled{false};  // fast check without the queue mutex

thread_local bool t_inLog = false;   // inside VLogWrite
thread_local bool t_inSink = false;  // writing a line to the outputs

constexpr char kLevelLetters[] = "TDIWEF";

// ANSI colours standing for the console attributes of each level: grey, cyan, white, yellow,
// red, and red on a grey background for fatal lines.
constexpr const char* kLevelColours[] = {"\x1b[90m", "\x1b[36m", "\x1b[37m",
                                         "\x1b[93m", "\x1b[91m", "\x1b[91;100m"};
constexpr char kColourReset[] = "\x1b[0m";

// Appends to a fixed buffer, remembering whether anything was cut.
class LineBuilder {
public:
    LineBuilder(char* buffer, int32_t size) : buffer_(buffer), limit_(size - 1) {}
    void Add(const char* text, size_t n) {
        const size_t room = size_t(limit_ - length_);
        if (n > room) {
            n = room;
            cut_ = true;
        }
        std::memcpy(buffer_ + length_, text, n);
        length_ += int32_t(n);
    }
    void Add(const char* text) { Add(text, std::strlen(text)); }
    void AddChar(char c) { Add(&c, 1); }
    void AddNumber(int64_t value) {
        char digits[24];
        int n = 0;
        uint64_t magnitude = value < 0 ? uint64_t(0) - uint64_t(value) : uint64_t(value);
        do {
            digits[n++] = char('0' + magnitude % 10);
            magnitude /= 10;
        } while (magnitude);
        if (value < 0) AddChar('-');
        while (n > 0) AddChar(digits[--n]);
    }
    int32_t Finish() {
        // A cut line still ends in exactly one newline.
        if (cut_ && length_ > 0) buffer_[length_ - 1] = '\n';
        buffer_[length_] = '\0';
        return length_;
    }

private:
    char* buffer_;
    int32_t limit_;
    int32_t length_ = 0;
    bool cut_ = false;
};

const char* BaseName(const char* path) {
    const char* base = path;
    for (const char* p = path; *p; ++p)
        if (*p == '/' || *p == '\\') base = p + 1;
    return base;
}

VSysHandle ConsoleFor(int32_t level) {
    if (level >= kVLogError) return g_consoleErr != -1 ? g_consoleErr : VSysStderr();
    return g_consoleOut != -1 ? g_consoleOut : VSysStdout();
}

// Per console stream, under g_logMutex: the handle last seen and whether it is a terminal, so
// that the terminal test runs once per handle rather than once per line.
struct ConsoleStream {
    VSysHandle handle;  // handle last seen, -2 before the first line
    bool terminal;      // that handle is a terminal
};
ConsoleStream g_streams[2] = {{-2, false}, {-2, false}};

bool IsTerminal(int32_t level, VSysHandle handle) {
    ConsoleStream& stream = g_streams[level >= kVLogError ? 1 : 0];
    if (stream.handle != handle) {
        stream.handle = handle;
        stream.terminal = VConsoleIsTerminal(handle);
    }
    return stream.terminal;
}

void WriteConsole(int32_t level, const char* text, int32_t length) {
    const VSysHandle handle = ConsoleFor(level);
    if (level < 0 || level > kVLogFatal || !IsTerminal(level, handle)) {
        VConsoleWriteAll(handle, text, length);
        return;
    }
    // One write per line, colour and reset included; the reset goes before the newline so a
    // background colour does not spill into the next line.
    char coloured[VLog::kLineBytes + 32];
    LineBuilder b(coloured, sizeof coloured);
    b.Add(kLevelColours[level]);
    const bool newline = length > 0 && text[length - 1] == '\n';
    b.Add(text, size_t(newline ? length - 1 : length));
    b.Add(kColourReset);
    if (newline) b.AddChar('\n');
    const int32_t n = b.Finish();
    VConsoleWriteAll(handle, coloured, n);
}

void CloseFileLocked() {
    if (g_file != -1) VSysCloseHandle(g_file);
    g_file = -1;
    g_fileBytes = 0;
    VFree(g_filePath);
    g_filePath = nullptr;
    g_outputs.fetch_and(~kOutputFile, std::memory_order_relaxed);
}

VSysHandle OpenLogFile(const char* path) {
    return VSysOpen(path, kVSysOpenWrite | kVSysOpenCreate | kVSysOpenAppend, 0600);
}

int64_t VWriterMain(void*) {
    char line[VLog::kLineBytes];
    g_queueMutex->Lock();
    for (;;) {
        while (g_queue.count == 0 && !g_queue.stopping) g_queue.wake->WaitFor(-1);
        if (g_queue.count == 0) break;  // stopping, and every line is out
        QueueSlot& slot = g_queue.ring[g_queue.head];
        const int32_t level = slot.level, length = slot.length;
        std::memcpy(line, slot.text, size_t(length));
        g_queue.head = (g_queue.head + 1) % g_queue.capacity;
        --g_queue.count;
        g_queueMutex->Unlock();
        {
            VLockGuard guard(g_logMutex);
            t_inSink = true;
            VLog::WriteToSinks(level, line, length);
            t_inSink = false;
        }
        g_queueMutex->Lock();
        ++g_queue.written;
        g_drain->NotifyAll();
    }
    g_queue.busy = false;
    g_drain->NotifyAll();
    g_queueMutex->Unlock();
    return 0;
}

}  // namespace

void VLog::Init() {
    if (g_state.load(std::memory_order_acquire) == kStateReady) return;
    int expected = kStateNone;
    if (g_state.compare_exchange_strong(expected, kStateStarting, std::memory_order_acq_rel)) {
        if (!g_logMutex) {
            g_logMutex = ::new (g_logMutexStorage) VMutex();
            g_queueMutex = ::new (g_queueMutexStorage) VMutex();
            g_drain = ::new (g_drainStorage) VCondition(*g_queueMutex);
        }
        g_state.store(kStateReady, std::memory_order_release);
        return;
    }
    while (g_state.load(std::memory_order_acquire) != kStateReady) __builtin_ia32_pause();
}

void VLog::EnsureInit() { Init(); }

int32_t VLog::FormatLine(char* buffer, int32_t size, int32_t level, const char* tag, const char* file,
                         int32_t line, const char* message) {
    if (!buffer || size < 1) return 0;
    LineBuilder b(buffer, size);
    char time[16];
    b.AddChar('[');
    if (VFormatLogTime(time, sizeof time) == 12) b.Add(time, 12);
    b.Add("][T:");
    b.AddNumber(VThread::CurrentId());
    b.Add("][");
    b.AddChar(level >= 0 && level <= kVLogFatal ? kLevelLetters[level] : '?');
    if (tag && *tag) {
        b.Add("][");
        b.Add(tag);
    }
    b.Add("] ");
    if (message) b.Add(message);
    b.Add(" (");
    if (file) b.Add(BaseName(file));
    b.AddChar(':');
    b.AddNumber(line);
    b.Add(")\n");
    return b.Finish();
}

void VLog::WriteToSinks(int32_t level, const char* text, int32_t length) {
    if (!text || length <= 0) return;
    const uint32_t outputs = g_outputs.load(std::memory_order_relaxed);
    if (outputs & kOutputConsole) WriteConsole(level, text, length);
    if ((outputs & kOutputFile) && g_file != -1) {
        const int32_t written = VConsoleWriteAll(g_file, text, length);
        if (written > 0) {
            g_fileBytes += written;
            RotateIfNeeded();
        }
    }
    // Errors may be the last thing the process says: put them on the disk now.
    if (level >= kVLogError && g_file != -1) (void)VSysFlush(g_file);
}

bool VLog::OpenFile(const char* path) {
    EnsureInit();
    WaitAsyncDrained();
    VLockGuard guard(g_logMutex);
    CloseFileLocked();
    if (!path || !*path) return false;
    const size_t n = std::strlen(path);
    char* copy = static_cast<char*>(VMalloc(n + 1));
    if (!copy) return false;
    std::memcpy(copy, path, n + 1);
    const VSysHandle handle = OpenLogFile(path);
    if (handle == -1 || handle == 0) {
        VFree(copy);
        return false;
    }
    g_filePath = copy;
    g_file = handle;
    g_fileBytes = 0;
    VFileInfo info;
    if (VSysStat(path, &info)) g_fileBytes = info.size;
    g_outputs.fetch_or(kOutputFile, std::memory_order_relaxed);
    return true;
}

void VLog::CloseFile() {
    if (g_state.load(std::memory_order_acquire) != kStateReady) return;
    WaitAsyncDrained();
    VLockGuard guard(g_logMutex);
    CloseFileLocked();
}

void VLog::RotateIfNeeded() {
    if (g_rotationBytes == 0 || !g_filePath || g_fileBytes < g_rotationBytes) return;
    if (g_file != -1) VSysCloseHandle(g_file);
    g_file = -1;
    const size_t n = std::strlen(g_filePath);
    char* from = static_cast<char*>(VMalloc(n + 16));
    char* to = static_cast<char*>(VMalloc(n + 16));
    bool moved = false;
    if (from && to) {
        VSnprintf(to, n + 16, "%s.%u", g_filePath, unsigned(kRotatedFiles - 1));
        (void)VDeleteFile(to);
        for (int32_t i = kRotatedFiles - 2; i >= 1; --i) {
            VSnprintf(from, n + 16, "%s.%d", g_filePath, i);
            VSnprintf(to, n + 16, "%s.%d", g_filePath, i + 1);
            (void)VMoveFileReplace(from, to);
        }
        VSnprintf(to, n + 16, "%s.1", g_filePath);
        moved = VMoveFileReplace(g_filePath, to);
    }
    VFree(from);
    VFree(to);
    g_file = OpenLogFile(g_filePath);
    if (g_file == 0) g_file = -1;
    if (moved) {
        // A file that cannot be reopened stays closed; the full count keeps the next line
        // trying to rotate instead of writing nowhere silently.
        g_fileBytes = g_file != -1 ? 0 : g_rotationBytes;
    }
    // When the move failed the old file is reopened for appending and keeps its count.
}

bool VLog::StartAsync(int32_t capacity) {
    if (capacity < 1) return false;
    EnsureInit();
    VLockGuard guard(g_queueMutex);
    if (g_queue.running) return false;
    auto* ring = static_cast<QueueSlot*>(VCalloc(capacity, sizeof(QueueSlot)));
    VCondition* wake = ring ? VNew<VCondition>(*g_queueMutex) : nullptr;
    if (!wake) {
        VFree(ring);
        return false;
    }
    g_queue = AsyncQueue{};
    g_queue.ring = ring;
    g_queue.capacity = capacity;
    g_queue.wake = wake;
    g_queue.running = true;
    g_queue.busy = true;
    uint32_t id = 0;
    if (!VThread::Start(VWriterMain, nullptr, &id)) {
        VDelete(wake);
        VFree(ring);
        g_queue = AsyncQueue{};
        return false;
    }
    g_queue.writerId = id;
    g_queue.enabled = true;
    g_queueEnabled.store(true, std::memory_order_release);
    return true;
}

bool VLog::EnqueueAsync(int32_t level, const char* text, int32_t length) {
    if (!text || length < 0) return false;
    VLockGuard guard(g_queueMutex);
    if (!g_queue.enabled || g_queue.count >= g_queue.capacity) return false;
    QueueSlot& slot = g_queue.ring[(g_queue.head + g_queue.count) % g_queue.capacity];
    if (length > kLineBytes - 1) length = kLineBytes - 1;
    slot.level = level;
    slot.length = length;
    std::memcpy(slot.text, text, size_t(length));
    slot.text[length] = '\0';
    ++g_queue.count;
    ++g_queue.queued;
    g_queue.wake->NotifyOne();
    return true;
}

void VLog::WaitAsyncDrained() {
    if (t_inSink || g_state.load(std::memory_order_acquire) != kStateReady) return;
    VLockGuard guard(g_queueMutex);
    if (!g_queue.running || !g_queue.busy || g_queue.writerId == VThread::CurrentId()) return;
    const uint64_t target = g_queue.queued;
    while (g_queue.written < target && g_queue.busy) {
        g_queue.wake->NotifyOne();
        g_drain->WaitFor(50);
    }
}

void VLog::StopAsync() {
    if (g_state.load(std::memory_order_acquire) != kStateReady) return;
    uint32_t writer = 0;
    {
        VLockGuard guard(g_queueMutex);
        if (!g_queue.running) return;
        g_queue.stopping = true;
        g_queue.enabled = false;
        g_queueEnabled.store(false, std::memory_order_release);
        g_queue.wake->NotifyAll();
        writer = g_queue.writerId;
    }
    (void)VThread::Join(writer, -1);
    for (;;) {
        {
            VLockGuard guard(g_queueMutex);
            if (!g_queue.busy) break;
        }
        VThread::SleepMs(1);
    }
    VLockGuard guard(g_queueMutex);
    VFree(g_queue.ring);
    VDelete(g_queue.wake);
    g_queue = AsyncQueue{};
    g_drain->NotifyAll();
}

void VLog::Shutdown() {
    if (g_state.load(std::memory_order_acquire) != kStateReady) return;
    StopAsync();
    {
        VLockGuard guard(g_logMutex);
        CloseFileLocked();
    }
    g_state.store(kStateNone, std::memory_order_release);
}

void VLog::SetRotationBytesForTesting(int64_t bytes) {
    EnsureInit();
    VLockGuard guard(g_logMutex);
    g_rotationBytes = bytes > 0 ? bytes : kRotationBytes;
}

void VLog::SetConsoleForTesting(VSysHandle out, VSysHandle err) {
    EnsureInit();
    VLockGuard guard(g_logMutex);
    g_consoleOut = out;
    g_consoleErr = err;
    // Descriptor numbers are reused: look at the new handles afresh.
    for (ConsoleStream& stream : g_streams) stream.handle = -2;
}

void VLogWrite(int32_t level, const char* tag, const char* file, int32_t line, const char* format, ...) {
    if (level < VLog::kMinimumLevel || level > kVLogFatal) return;
    if (t_inLog) return;
    t_inLog = true;
    const int savedErrno = errno;

    // The printf core builds the message in its own buffer, on the stack while it is short and
    // in one heap block beyond that; a block that cannot be had drops the call.
    VFormatOutput message;
    bool ok = false;
    if (format) {
        va_list args;
        va_start(args, format);
        ok = VFormatToBuffer(message, format, args);
        va_end(args);
    }
    if (ok) {
        char text[VLog::kLineBytes];
        const int32_t length = VLog::FormatLine(text, sizeof text, level, tag, file, line, message.Data());
        VLog::EnsureInit();
        const bool queueOn = g_queueEnabled.load(std::memory_order_acquire);
        if (!(queueOn && level < kVLogError && VLog::EnqueueAsync(level, text, length))) {
            // A direct line never overtakes lines already queued.
            if (queueOn) VLog::WaitAsyncDrained();
            VLockGuard guard(g_logMutex);
            t_inSink = true;
            VLog::WriteToSinks(level, text, length);
            t_inSink = false;
        }
    }
    errno = savedErrno;
    t_inLog = false;
}

extern "C" void VLogRuntimeHook(int32_t phase) {
    switch (phase) {
    case kVRuntimeStart: VLog::Init(); break;
    case kVRuntimeEarlyStop:
        VLog::StopAsync();
        VLog::CloseFile();
        break;
    case kVRuntimeLateStop: VLog::Shutdown(); break;
    default: break;
    }
}
