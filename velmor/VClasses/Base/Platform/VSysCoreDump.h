// A small ELF core file of the calling process, written by a crash handler in place of a Windows
// minidump, that gdb opens beside the program ("gdb PROGRAM FILE.dmp"). It holds the faulting
// thread's registers and signal, the auxiliary vector and the list of mapped files as notes, and as
// memory: the faulting thread's stack from the stack pointer up (at most 1 MiB), the page around
// the fault address, the program headers and dynamic section of the program, the loader's
// `_r_debug` and link-map chain with the library names (so that gdb finds the shared libraries),
// and the vDSO. Composed in static buffers with raw system calls: nothing allocates.
#pragma once

#include <cstdint>

// Bytes of the faulting thread's stack the core keeps, from the stack pointer up.
constexpr uint64_t kVSysCoreStackBytes = uint64_t(1) << 20;

// Writes the core to path (created 0600, replaced when present) for the signal a handler is
// looking at: info is its siginfo_t, context its ucontext_t (neither may be null), maps the text
// of /proc/self/maps read at crash time (NUL-terminated; null or empty: no memory and no file
// list). True when every byte was written; memory that cannot be read is written as zeros.
// Not thread-safe: one crash handler at a time.
bool VSysWriteCoreDump(const char* path, const void* info, const void* context, const char* maps);
