#include "Base/Platform/VSysSignal.h"

#define UNW_LOCAL_ONLY
#include <libunwind.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <dlfcn.h>
#include <execinfo.h>
#include <setjmp.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

bool VSysSetFatalHandler(int32_t signal, VSysFatalHandler handler) {
    if (signal < 1 || signal > 31) return false;
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    sigemptyset(&action.sa_mask);
    if (handler) {
        action.sa_sigaction = reinterpret_cast<void (*)(int, siginfo_t*, void*)>(handler);
        action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
    } else {
        action.sa_handler = SIG_DFL;
    }
    return sigaction(signal, &action, nullptr) == 0;
}

VSignalHandler VSignal(int32_t signal, VSignalHandler handler) {
    if (signal < 1 || signal > 31) return reinterpret_cast<VSignalHandler>(-1);
    struct sigaction action, previous;
    std::memset(&action, 0, sizeof action);
    sigemptyset(&action.sa_mask);
    const auto ignore = reinterpret_cast<VSignalHandler>(1);
    if (!handler) action.sa_handler = SIG_DFL;
    else if (handler == ignore) action.sa_handler = SIG_IGN;
    else action.sa_handler = reinterpret_cast<void (*)(int)>(handler);
    if (sigaction(signal, &action, &previous) != 0) return reinterpret_cast<VSignalHandler>(-1);
    if (!(previous.sa_flags & SA_SIGINFO)) {
        if (previous.sa_handler == SIG_DFL) return nullptr;
        if (previous.sa_handler == SIG_IGN) return ignore;
        return reinterpret_cast<VSignalHandler>(previous.sa_handler);
    }
    return nullptr;
}

static_assert(sizeof(struct sigaction) <= sizeof(VSysSignalAction::storage));

bool VSysSetSignalWatchHandler(int32_t signal, VSignalHandler handler, VSysSignalAction* previous) {
    if (signal < 1 || signal > 63 || !handler || !previous) return false;
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    sigemptyset(&action.sa_mask);
    action.sa_handler = reinterpret_cast<void (*)(int)>(handler);
    action.sa_flags = SA_RESTART;
    return sigaction(signal, &action, reinterpret_cast<struct sigaction*>(previous->storage)) == 0;
}

bool VSysRestoreSignalAction(int32_t signal, const VSysSignalAction* saved) {
    if (signal < 1 || signal > 63 || !saved) return false;
    return sigaction(signal, reinterpret_cast<const struct sigaction*>(saved->storage), nullptr) == 0;
}

int32_t VRaise(int32_t signal) {
    if (signal < 1 || signal > 31) return -1;
    return raise(signal) == 0 ? 0 : -1;
}

void VSysRaiseDefault(int32_t signal) {
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    sigemptyset(&action.sa_mask);
    action.sa_handler = SIG_DFL;
    sigaction(signal, &action, nullptr);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signal);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    raise(signal);
}

bool VSysSetAltStack(void* memory, uint32_t size) {
    stack_t stack;
    std::memset(&stack, 0, sizeof stack);
    if (memory) {
        stack.ss_sp = memory;
        stack.ss_size = size;
    } else {
        stack.ss_flags = SS_DISABLE;
    }
    return sigaltstack(&stack, nullptr) == 0;
}

void* VSysAltStackCreate() {
    void* memory =
        mmap(nullptr, kVSysAltStackBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) return nullptr;
    if (!VSysSetAltStack(memory, kVSysAltStackBytes)) {
        munmap(memory, kVSysAltStackBytes);
        return nullptr;
    }
    return memory;
}

void VSysAltStackRelease(void* stack) {
    if (!stack) return;
    (void)VSysSetAltStack(nullptr, 0);
    munmap(stack, kVSysAltStackBytes);
}

namespace {

sigjmp_buf g_captureJump;

void OnCaptureFault(int) { siglongjmp(g_captureJump, 1); }

void SetCaptureGuard(bool on) {
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    sigemptyset(&action.sa_mask);
    action.sa_handler = on ? OnCaptureFault : SIG_DFL;
    action.sa_flags = on ? (SA_ONSTACK | SA_NODEFER) : 0;
    sigaction(SIGSEGV, &action, nullptr);
    sigaction(SIGBUS, &action, nullptr);
}

}  // namespace

namespace {

// libunwind's local-only entry points (UNW_LOCAL_ONLY names), looked up once.
struct Unwinder {
    int (*initLocal2)(unw_cursor_t*, unw_context_t*, int) = nullptr;
    int (*step)(unw_cursor_t*) = nullptr;
    int (*getReg)(unw_cursor_t*, unw_regnum_t, unw_word_t*) = nullptr;
};
Unwinder g_unwinder;
std::atomic<int32_t> g_capturePrepared{0};
unw_cursor_t g_cursor;

// Return addresses from the interrupted context; 0 when libunwind cannot start there.
int32_t UnwindFrom(const void* context, void** buffer, int32_t n) {
    auto* uc = static_cast<unw_context_t*>(const_cast<void*>(context));
    if (g_unwinder.initLocal2(&g_cursor, uc, UNW_INIT_SIGNAL_FRAME) < 0) return 0;
    int32_t count = 0;
    do {
        unw_word_t ip = 0;
        if (g_unwinder.getReg(&g_cursor, UNW_REG_IP, &ip) < 0) break;
        buffer[count++] = reinterpret_cast<void*>(uintptr_t(ip));
    } while (count < n && g_unwinder.step(&g_cursor) > 0);
    return count;
}

}  // namespace

void VSysPrepareStackCapture() {
    int32_t expected = 0;
    if (!g_capturePrepared.compare_exchange_strong(expected, 1)) return;
    // The first backtrace loads libgcc's unwinder, which allocates.
    void* warm[2];
    (void)backtrace(warm, 2);
    void* library = dlopen("libunwind.so.8", RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) return;
    Unwinder found;
    found.initLocal2 = reinterpret_cast<decltype(found.initLocal2)>(dlsym(library, "_ULx86_64_init_local2"));
    found.step = reinterpret_cast<decltype(found.step)>(dlsym(library, "_ULx86_64_step"));
    found.getReg = reinterpret_cast<decltype(found.getReg)>(dlsym(library, "_ULx86_64_get_reg"));
    if (!found.initLocal2 || !found.step || !found.getReg) return;
    g_unwinder = found;
    // One walk now, so that libunwind sets up its tables and caches outside the crash.
    ucontext_t here;
    if (getcontext(&here) == 0) (void)UnwindFrom(&here, warm, 2);
}

int32_t VSysGuardedStackCapture(void** buffer, int32_t n, const void* context) {
    if (!buffer || n <= 0) return 0;
    for (int32_t i = 0; i < n; ++i) buffer[i] = nullptr;
    volatile int32_t count = 0;
    // The signal mask is saved here and restored by the jump back from a fault.
    if (sigsetjmp(g_captureJump, 1) == 0) {
        SetCaptureGuard(true);
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGSEGV);
        sigaddset(&set, SIGBUS);
        sigset_t previous;
        pthread_sigmask(SIG_UNBLOCK, &set, &previous);
        int32_t taken = context != nullptr && g_unwinder.initLocal2 ? UnwindFrom(context, buffer, n) : 0;
        if (taken == 0) taken = int32_t(backtrace(buffer, int(n)));
        count = taken;
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    } else {
        // Both walks fill the buffer in order: keep the frames taken.
        int32_t taken = 0;
        while (taken < n && buffer[taken]) ++taken;
        count = taken;
    }
    SetCaptureGuard(false);
    return count;
}

void VSysDecodeFault(int32_t signal, const void* info, const void* context, VSysFaultInfo* out) {
    *out = VSysFaultInfo{};
    out->signal = signal;
    const auto* si = static_cast<const siginfo_t*>(info);
    const auto* uc = static_cast<const ucontext_t*>(context);
    if (si) {
        out->code = si->si_code;
        out->fromKernel = si->si_code > 0;
        out->accessAddress = uint64_t(reinterpret_cast<uintptr_t>(si->si_addr));
        out->address = out->accessAddress;
    }
#if defined(__x86_64__)
    if (uc) {
        const greg_t* g = uc->uc_mcontext.gregs;
        out->hasContext = true;
        out->rip = uint64_t(g[REG_RIP]);
        out->rsp = uint64_t(g[REG_RSP]);
        out->rbp = uint64_t(g[REG_RBP]);
        out->rax = uint64_t(g[REG_RAX]);
        out->rbx = uint64_t(g[REG_RBX]);
        out->rcx = uint64_t(g[REG_RCX]);
        out->rdx = uint64_t(g[REG_RDX]);
        out->rsi = uint64_t(g[REG_RSI]);
        out->rdi = uint64_t(g[REG_RDI]);
        out->r8 = uint64_t(g[REG_R8]);
        out->r9 = uint64_t(g[REG_R9]);
        if (signal == SIGILL || signal == SIGFPE || signal == SIGTRAP) out->address = out->rip;
        if (signal == SIGSEGV && out->fromKernel) {
            // x86 page-fault error code: bit 1 a write, bit 4 an instruction fetch.
            const uint64_t err = uint64_t(g[REG_ERR]);
            out->hasAccess = true;
            out->access = (err & 0x10) ? 8 : (err & 0x2) ? 1 : 0;
        }
    }
#else
    (void)uc;
#endif
}

const char* VSysSignalName(int32_t signal) {
    switch (signal) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGILL: return "SIGILL";
    case SIGFPE: return "SIGFPE";
    case SIGTRAP: return "SIGTRAP";
    case SIGSYS: return "SIGSYS";
    case SIGABRT: return "SIGABRT";
    default: return "SIG?";
    }
}

const char* VSysSignalCodeName(int32_t signal, int32_t code) {
    if (code <= 0) {
        switch (code) {
        case SI_USER: return "SI_USER";
        case SI_QUEUE: return "SI_QUEUE";
        case SI_TKILL: return "SI_TKILL";
        default: return "CODE?";
        }
    }
    switch (signal) {
    case SIGSEGV:
        if (code == SEGV_MAPERR) return "SEGV_MAPERR";
        if (code == SEGV_ACCERR) return "SEGV_ACCERR";
        break;
    case SIGBUS:
        if (code == BUS_ADRALN) return "BUS_ADRALN";
        if (code == BUS_ADRERR) return "BUS_ADRERR";
        if (code == BUS_OBJERR) return "BUS_OBJERR";
        break;
    case SIGILL:
        if (code == ILL_ILLOPC) return "ILL_ILLOPC";
        if (code == ILL_ILLOPN) return "ILL_ILLOPN";
        if (code == ILL_ILLADR) return "ILL_ILLADR";
        if (code == ILL_PRVOPC) return "ILL_PRVOPC";
        break;
    case SIGFPE:
        if (code == FPE_INTDIV) return "FPE_INTDIV";
        if (code == FPE_INTOVF) return "FPE_INTOVF";
        if (code == FPE_FLTDIV) return "FPE_FLTDIV";
        if (code == FPE_FLTINV) return "FPE_FLTINV";
        break;
    case SIGTRAP:
        if (code == TRAP_BRKPT) return "TRAP_BRKPT";
        if (code == TRAP_TRACE) return "TRAP_TRACE";
        break;
    default: break;
    }
    if (code == 0x80) return "SI_KERNEL";
    return "CODE?";
}

int32_t VSysRawCreate(const char* path) {
    return int32_t(open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
}

uint64_t VSysRawWrite(int32_t fd, const void* data, uint64_t size) {
    const char* p = static_cast<const char*>(data);
    uint64_t written = 0;
    while (written < size) {
        const ssize_t n = write(fd, p + written, size - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        written += uint64_t(n);
    }
    return written;
}

void VSysRawSync(int32_t fd) { (void)fsync(fd); }
void VSysRawClose(int32_t fd) { (void)close(fd); }

bool VSysRawMakeDir(const char* path) { return mkdir(path, 0700) == 0 || errno == EEXIST; }

int64_t VSysRawReadFile(const char* path, char* buffer, uint64_t capacity) {
    if (capacity == 0) return -1;
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    uint64_t used = 0;
    while (used + 1 < capacity) {
        const ssize_t n = read(fd, buffer + used, capacity - 1 - used);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        used += uint64_t(n);
    }
    close(fd);
    buffer[used] = 0;
    return int64_t(used);
}

namespace {

uint64_t ParseMapsHex(const char*& p) {
    uint64_t v = 0;
    for (;; ++p) {
        const char c = *p;
        if (c >= '0' && c <= '9') v = v * 16 + uint64_t(c - '0');
        else if (c >= 'a' && c <= 'f') v = v * 16 + uint64_t(c - 'a' + 10);
        else return v;
    }
}

void SkipField(const char*& p) {
    while (*p == ' ') ++p;
    while (*p && *p != ' ' && *p != '\n') ++p;
    while (*p == ' ') ++p;
}

}  // namespace

bool VSysNextMapping(const char** cursor, VSysMapping* out) {
    const char* p = *cursor;
    if (p == nullptr || *p == 0) return false;
    *out = VSysMapping{};
    out->start = ParseMapsHex(p);
    if (*p == '-') ++p;
    out->end = ParseMapsHex(p);
    while (*p == ' ') ++p;
    if (*p) out->readable = *p++ == 'r';
    if (*p) out->writable = *p++ == 'w';
    if (*p) out->executable = *p++ == 'x';
    SkipField(p);  // the rest of the permissions
    out->fileOffset = ParseMapsHex(p);
    SkipField(p);  // device
    SkipField(p);  // inode
    out->path = p;
    while (*p && *p != '\n') ++p;
    out->pathLength = int32_t(p - out->path);
    *cursor = *p ? p + 1 : p;
    return true;
}

int64_t VSysRealtimeSeconds() {
    struct timespec ts;
    if (clock_gettime(CLOCK_REALTIME, &ts) != 0) return 0;
    return int64_t(ts.tv_sec);
}

int32_t VSysLocalUtcOffset() {
    const time_t now = time(nullptr);
    struct tm local;
    if (!localtime_r(&now, &local)) return 0;
    return int32_t(local.tm_gmtoff);
}

bool VSysSymbolForAddress(const void* address, const char** name, uint64_t* displacement) {
    Dl_info info;
    if (dladdr(address, &info) == 0 || !info.dli_sname || !info.dli_saddr) return false;
    *name = info.dli_sname;
    *displacement =
        uint64_t(reinterpret_cast<uintptr_t>(address) - reinterpret_cast<uintptr_t>(info.dli_saddr));
    return true;
}
