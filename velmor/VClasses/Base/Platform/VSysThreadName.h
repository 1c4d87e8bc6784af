// Thread names and stack capture.
#pragma once

#include <cstdint>

// Names the calling thread for debuggers and the process table. The kernel keeps 15 bytes; the
// name is cut there at a UTF-8 character boundary. False for a null name, a name whose first
// 252 bytes are not valid UTF-8 (a character cut at byte 252 is dropped first), or a refusal.
[[nodiscard]] bool VSysSetThreadName(const char* name);

// Return addresses of the calling thread's stack, innermost first, no frames skipped; the
// number captured, 0 for a null buffer or n <= 0. The first call may load the unwinder and
// allocate, so a crash handler calls it once while installing itself.
int32_t VCaptureStackBackTrace(void** buffer, int32_t n);
