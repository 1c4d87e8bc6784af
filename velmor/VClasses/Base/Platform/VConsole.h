// Console streams for the logger: whether a handle is a terminal (colour codes are written only
// to terminals), and writing a whole line despite partial writes.
#pragma once

#include <cstdint>

// True when the descriptor is a terminal.
bool VConsoleIsTerminal(int32_t handle);
// Writes every byte, looping over partial writes; stops at the first failure. Returns the
// bytes written.
int32_t VConsoleWriteAll(int32_t handle, const void* bytes, int32_t length);
