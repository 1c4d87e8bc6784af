// A program that installs the crash reporter and then dies in the way its first argument names;
// the crash-reporter tests run it in a child process and read the report it leaves behind.
//   crashme <mode> [application name]
// Modes: null-write null-read jump-null abort stack-smash recursion trap div-zero thread
// double-free crumbs (39 breadcrumbs, then a null write).
#include "Apps/OVPDF/shell/OVCrash.h"

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <unistd.h>

#if !defined(__SANITIZE_ADDRESS__)
// Outside the sanitizer build the allocator is replaced by forwarders that end the child with
// exit code 97 once armed: the report must be written without touching the heap.
extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void __libc_free(void*);
}
static volatile int g_armed = 0;
extern "C" void* malloc(size_t n) {
    if (g_armed) _exit(97);
    return __libc_malloc(n);
}
extern "C" void* calloc(size_t n, size_t size) {
    if (g_armed) _exit(97);
    return __libc_calloc(n, size);
}
extern "C" void* realloc(void* p, size_t n) {
    if (g_armed) _exit(97);
    return __libc_realloc(p, n);
}
extern "C" void free(void* p) {
    if (g_armed) _exit(97);
    __libc_free(p);
}
static void Arm() { g_armed = 1; }
#else
static void Arm() {}
#endif

// Exported (the program links with -rdynamic) so that the symbolic trace can name them.
extern "C" {
int volatile* volatile crashme_null = nullptr;
int volatile crashme_zero = 0;

__attribute__((noinline)) void crashme_null_write() { *crashme_null = 1; }
__attribute__((noinline)) int crashme_null_read() { return *crashme_null; }
__attribute__((noinline)) void crashme_jump_null() {
    void (*volatile target)() = nullptr;
    target();
    (void)crashme_zero;  // keeps the call a call, not a tail jump
}
__attribute__((noinline)) int crashme_div_zero(int a) { return a / crashme_zero; }
__attribute__((noinline)) void crashme_trap() { __builtin_trap(); }
// Not instrumented by the address sanitizer, so the canary (not the sanitizer) sees the overrun.
__attribute__((noinline, no_sanitize_address)) void crashme_stack_smash(int n) {
    volatile char buffer[16];
    for (int i = 0; i < n; ++i) buffer[i] = 'A';
    (void)buffer[0];
}
__attribute__((noinline)) int crashme_recurse(int depth) {
    volatile char pad[256];
    pad[0] = char(depth);
    if (depth < 0) return 0;
    return crashme_recurse(depth + 1) + pad[0];
}
void* crashme_thread(void*) {
    Arm();
    crashme_null_write();
    return nullptr;
}
}

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    const char* mode = argv[1];
    OVCrash::Install(argc > 2 ? argv[2] : "crashme", "OVPDF");
    if (std::strcmp(mode, "crumbs") == 0) {
        char step[32];
        char longDetail[301];
        std::memset(longDetail, 'x', 300);
        longDetail[300] = 0;
        for (int i = 0; i < 37; ++i) {
            std::memcpy(step, "step", 5);
            step[4] = char('A' + i % 26);
            step[5] = 0;
            OVCrash::AddBreadcrumb("test", step, nullptr);
        }
        OVCrash::AddBreadcrumb("pdf", "open", "/home/u/Password list.pdf");
        OVCrash::AddBreadcrumb("pdf", "long", longDetail);
        Arm();
        crashme_null_write();
    } else if (std::strcmp(mode, "null-write") == 0) {
        Arm();
        crashme_null_write();
    } else if (std::strcmp(mode, "null-read") == 0) {
        Arm();
        return crashme_null_read();
    } else if (std::strcmp(mode, "jump-null") == 0) {
        Arm();
        crashme_jump_null();
    } else if (std::strcmp(mode, "abort") == 0) {
        Arm();
        std::abort();
    } else if (std::strcmp(mode, "stack-smash") == 0) {
        Arm();
        crashme_stack_smash(64);
    } else if (std::strcmp(mode, "recursion") == 0) {
        Arm();
        return crashme_recurse(0);
    } else if (std::strcmp(mode, "trap") == 0) {
        Arm();
        crashme_trap();
    } else if (std::strcmp(mode, "div-zero") == 0) {
        Arm();
        return crashme_div_zero(7);
    } else if (std::strcmp(mode, "thread") == 0) {
        pthread_t thread;
        if (pthread_create(&thread, nullptr, crashme_thread, nullptr) != 0) return 3;
        pthread_join(thread, nullptr);
    } else if (std::strcmp(mode, "double-free") == 0) {
        char* volatile p = static_cast<char*>(std::malloc(32));
        std::free(p);
        Arm();
#if !defined(__SANITIZE_ADDRESS__)
        __libc_free(p);
#endif
    }
    return 4;
}
