// The process environment through a process-lifetime cache, and the user's locale name.
#pragma once

#include <cstdint>

// The value of an environment variable, or null when it is absent (an empty variable gives "").
// The text stays valid for the life of the process: an unchanged variable yields the same
// pointer on every call; a changed value gets a new cache entry, so a pointer handed out earlier
// keeps the old text. Null for a null or empty name, a name longer than 255 bytes or containing
// '=', or no memory. errno is left as the caller had it.
const char* VGetEnv(const char* name);

// The user's locale as a language-region tag ("zh_CN.UTF-8" gives "zh-CN") from LC_ALL,
// LC_MESSAGES or LANG, the first that is set and not empty. At most size - 1 characters, each
// cut to 7 bits, then a terminator; true when the name is not empty. With no usable name ("C",
// "POSIX" or nothing set) the buffer receives "en" and the result is false. Nothing is written
// when the buffer is null or size <= 2.
bool VGetUserLocaleName(char* buffer, int32_t size);
