// Fatal-signal services for a crash reporter: handler installation on an alternate stack,
// re-raising with the default action, decoding the kernel's fault record, and the few raw
// system calls a report writer may make while the heap or the stack may be broken. Nothing
// here allocates, takes a lock or formats through the C library.
#pragma once

#include <cstdint>

// A handler receives the signal number, the kernel's siginfo_t and the interrupted ucontext_t.
using VSysFatalHandler = void (*)(int32_t signal, void* info, void* context);

// Installs handler for signal with SA_SIGINFO | SA_ONSTACK | SA_RESETHAND; null restores the
// default action. False for a signal out of 1..31 or a refusal.
bool VSysSetFatalHandler(int32_t signal, VSysFatalHandler handler);

// Sets handler for signal (1..31) in the plain table of the runtime: null is the default action,
// (VSignalHandler)1 ignores it. Returns the previous handler, or (VSignalHandler)-1 out of range.
using VSignalHandler = void (*)(int32_t);
VSignalHandler VSignal(int32_t signal, VSignalHandler handler);

// A saved disposition of a signal (struct sigaction), for putting it back later.
struct VSysSignalAction {
    alignas(8) unsigned char storage[160];
};
// Installs handler for signal (1..63) with SA_RESTART, for watchers that only note the signal,
// and saves the disposition it replaces into previous. False out of range or on refusal.
[[nodiscard]] bool VSysSetSignalWatchHandler(int32_t signal, VSignalHandler handler,
                                             VSysSignalAction* previous);
// Puts back a disposition saved by VSysSetSignalWatchHandler.
bool VSysRestoreSignalAction(int32_t signal, const VSysSignalAction* saved);
// Raises signal (1..31) in the calling thread: 0, or -1 out of range.
int32_t VRaise(int32_t signal);
// Sets the default action of signal, unblocks it and raises it again in the calling thread.
void VSysRaiseDefault(int32_t signal);

// Gives the calling thread the alternate signal stack [memory, memory + size) (size at least
// MINSIGSTKSZ); null disables it. False on refusal.
bool VSysSetAltStack(void* memory, uint32_t size);
// A fresh 64 KiB alternate stack for the calling thread from anonymous memory, or null;
// VSysAltStackRelease disables and unmaps it (call it on the same thread before it ends).
void* VSysAltStackCreate();
void VSysAltStackRelease(void* stack);
constexpr uint32_t kVSysAltStackBytes = 65536;

// Loads what the stack capture of a crash handler uses, so that nothing is loaded or allocated at
// crash time: libunwind (libunwind.so.8, opened with its symbols kept local so that it does not
// take over the C++ runtime's unwinding) when it is installed, and the C library's backtrace.
// Call it before installing the handlers; later calls do nothing.
void VSysPrepareStackCapture();
// The stack of the thread a signal interrupted, for a crash handler: with context (the handler's
// ucontext_t) and libunwind prepared, the interrupted instruction first and then the return
// addresses of its callers; otherwise the calling thread's return addresses from backtrace(), as
// VCaptureStackBackTrace gives them. A fault while unwinding a damaged stack ends the capture with
// the frames taken so far instead of killing the process. Afterwards SIGSEGV and SIGBUS have
// their default action.
int32_t VSysGuardedStackCapture(void** buffer, int32_t n, const void* context = nullptr);

// What the kernel says about a fault.
struct VSysFaultInfo {
    int32_t signal = 0;
    int32_t code = 0;            // si_code
    bool fromKernel = false;     // si_code > 0: a fault the processor raised, not kill/raise
    bool hasContext = false;     // registers below are valid
    bool hasAccess = false;      // SIGSEGV with a page-fault error code
    int32_t access = 0;          // 0 read, 1 write, 8 instruction fetch
    uint64_t address = 0;        // si_addr, or the instruction pointer for SIGILL, SIGFPE, SIGTRAP
    uint64_t accessAddress = 0;  // si_addr
    uint64_t rip = 0, rsp = 0, rbp = 0, rax = 0, rbx = 0, rcx = 0, rdx = 0, rsi = 0, rdi = 0, r8 = 0, r9 = 0;
};
void VSysDecodeFault(int32_t signal, const void* info, const void* context, VSysFaultInfo* out);
// "SIGSEGV" and the like ("SIG?" when unknown); the si_code name for a kernel fault of that
// signal ("SEGV_MAPERR"...), "SI_USER"/"SI_TKILL"/... for a sent one, "CODE?" otherwise.
const char* VSysSignalName(int32_t signal);
const char* VSysSignalCodeName(int32_t signal, int32_t code);

// Raw file access for crash time (no buffering, no allocation).
int32_t VSysRawCreate(const char* path);  // O_WRONLY|O_CREAT|O_TRUNC, mode 0600; -1 on failure
// Writes until done or a failure other than EINTR; the bytes written.
uint64_t VSysRawWrite(int32_t fd, const void* data, uint64_t size);
void VSysRawSync(int32_t fd);
void VSysRawClose(int32_t fd);
bool VSysRawMakeDir(const char* path);  // 0700; true when made or present
// Reads at most capacity - 1 bytes of path into buffer and terminates it; the length, or -1.
int64_t VSysRawReadFile(const char* path, char* buffer, uint64_t capacity);
constexpr int32_t kVSysStandardError = 2;

// One line of /proc/self/maps ("start-end perms offset dev inode path").
struct VSysMapping {
    uint64_t start = 0;          // first address
    uint64_t end = 0;            // one past the last address
    uint64_t fileOffset = 0;     // offset of start in the mapped file
    bool readable = false;       // "r" permission
    bool writable = false;       // "w" permission
    bool executable = false;     // "x" permission
    const char* path = nullptr;  // the path or "[stack]"-like name, not terminated; empty when anonymous
    int32_t pathLength = 0;      // bytes of path
};
// Parses the line of maps text at *cursor into out and moves *cursor to the next line; false at
// the end of the text.
bool VSysNextMapping(const char** cursor, VSysMapping* out);

// Wall-clock seconds since 1970 (UTC), and the local offset from UTC in seconds at this moment
// (takes the time-zone lock: call it outside crash time).
int64_t VSysRealtimeSeconds();
int32_t VSysLocalUtcOffset();

// The symbol containing address: its name and the displacement from its start; false when none
// is known. The name points into the loader's tables.
bool VSysSymbolForAddress(const void* address, const char** name, uint64_t* displacement);
