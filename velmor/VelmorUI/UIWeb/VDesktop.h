// VDesktop: what the desktop does for an application beyond its window: open an address in the
// user's preferred program, show a file in the file manager, and start a helper program from an
// argument vector (never through a shell).
//
// Threads: the UI thread, which iterates the default GLib main context (reveal answers and child
// exits are delivered there).
#pragma once

#include "Base/String/VString.h"

#include <cstdint>

// Opens uri with the desktop's default handler for its scheme; false when none could be started.
bool VDesktopOpenUri(const char* uri);

// Shows the file at the absolute path selected in the file manager (the freedesktop FileManager1
// "ShowItems" call on the session bus); when that service is missing or refuses, opens the
// file's folder instead. False only when neither could be attempted.
bool VDesktopRevealFile(const char* path);

// Splits a command line into arguments the way a POSIX shell reads words, without any expansion:
// blanks separate words; single quotes keep everything literally; double quotes keep everything
// but a backslash before $ ` " \ or a line feed; an unquoted backslash keeps the next character.
// Nothing else ($, `, ;, |, *) has a meaning. The number of words (at most capacity), or -1 for
// an unclosed quote, a trailing backslash or more words than capacity.
int32_t VDesktopSplitCommandLine(const char* text, VString* words, int32_t capacity);

using VDesktopExitCallback = void (*)(int32_t pid, int32_t waitStatus, void* userData);

// Starts argv[0] (looked up in PATH) with argv as its arguments, in a new session, with standard
// input, output and error on /dev/null. The child is reaped on the UI thread's main context,
// which then calls onExit when it is given. False when the program could not be started.
bool VDesktopSpawnDetached(const VString* argv, int32_t count, VDesktopExitCallback onExit, void* userData,
                           int32_t* pidOut);
