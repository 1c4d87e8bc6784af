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

// Connects to the display (GTK); false when there is none. Safe to call more than once.
bool VDesktopInitDisplay();
// The window's icon from PNG bytes; false when they do not decode.
bool VDesktopSetWindowIconPng(void* gtkWindow, const uint8_t* png, uint32_t size);
// Brings the window to the front (restoring it when minimised).
void VDesktopPresentWindow(void* gtkWindow);
// Calls handler on the UI thread's main context when SIGTERM or SIGINT arrives (the signals no
// longer end the process by themselves).
void VDesktopOnTerminateSignal(void (*handler)(void* userData), void* userData);

// One instance per user: an exclusive lock file, and a Unix socket beside it (mode 0600) on which
// a later start asks the running instance to come to the front. Nothing but that one request
// travels over the socket.
class VSingleInstance {
public:
    VSingleInstance() = default;
    ~VSingleInstance();
    VSingleInstance(const VSingleInstance&) = delete;
    VSingleInstance& operator=(const VSingleInstance&) = delete;

    // Takes the lock "<folder>/<name>.lock". True when this process is now the one instance;
    // false with *otherRunning set when another process holds it (false with it clear when the
    // lock file could not be opened: the caller runs as a first instance without the lock).
    [[nodiscard]] bool Acquire(const char* folder, const char* name, bool* otherRunning);
    // First instance: listens on "<folder>/<name>.sock" and calls onRaise on the UI thread's main
    // context for every "raise" request.
    bool Listen(void (*onRaise)(void* userData), void* userData);
    // Second instance: asks the running one to come to the front. False when it cannot be reached.
    bool SendRaise() const;
    // Closes the socket (removing its file) and releases the lock.
    void Release();

private:
    VString lockPath_;
    VString socketPath_;
    int32_t lockHandle_ = -1;
    int32_t listenFd_ = -1;
    uint32_t watchId_ = 0;
    void (*onRaise_)(void*) = nullptr;
    void* raiseData_ = nullptr;
    static int OnReadable(int fd, unsigned condition, void* self);
};
