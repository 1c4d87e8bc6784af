// Where the operating system keeps the running program and the user's home folder.
#pragma once

#include <cstdint>

// Full path of the running executable (from /proc/self/exe) into buffer; the length, or 0 when it
// cannot be read or does not fit (size - 1 bytes at most, then a terminator).
int32_t VSysExecutablePath(char* buffer, int32_t size);
// The user's home folder: $HOME when set and not empty, else the password database entry.
// The length, or 0 when neither gives one or it does not fit.
int32_t VSysHomeDir(char* buffer, int32_t size);
