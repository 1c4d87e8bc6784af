/*
 * Connects a GTK program to its desktop: launching URIs and helper programs, window and signal
 * handling, and keeping to a single instance. Work that finishes later reports back through the
 * GLib main context, so reveal answers, child exits, signals and raise requests arrive only while
 * that loop runs. Memory passed to the one-shot callbacks belongs to them and is freed there. For
 * the single instance, Acquire must come first: it stores the socket path that both Listen and
 * SendRaise use, and Listen also requires the lock to be held.
 */
#include "velmor/VelmorUI/UIWeb/VDesktop.h"

#include "Base/Memory/VMemory.h"

#include "Base/Platform/VSysFileLock.h"

#include <gio/gio.h>
#include <glib-unix.h>
#include <glib.h>
#include <gtk/gtk.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>

extern char** environ;

namespace {

// Opens the folder that holds path.
bool OpenParentFolder(const char* path) {
    gchar* folder = g_path_get_dirname(path);
    GFile* file = g_file_new_for_path(folder);
    gchar* uri = g_file_get_uri(file);
    const bool ok = uri && VDesktopOpenUri(uri);
    g_free(uri);
    g_object_unref(file);
    g_free(folder);
    return ok;
}

// Completes the ShowItems call and owns the copied path in userData. An error, including the 5
// second timeout, falls back to opening the parent folder, which is why the path has to travel
// with the call.
void OnShowItemsDone(GObject* source, GAsyncResult* result, gpointer userData) {
    gchar* path = static_cast<gchar*>(userData);
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (reply) g_variant_unref(reply);
    if (error) {
        g_error_free(error);
        (void)OpenParentFolder(path);
    }
    g_free(path);
}

struct ChildWatch {
    VDesktopExitCallback onExit;
    void* userData;
};

// Runs once per child and frees the watch. The status is passed on in waitpid form, so a child
// that exits with code 3 reports 768; the callback needs WIFEXITED and WEXITSTATUS to read it.
void OnChildExited(GPid pid, gint status, gpointer userData) {
    ChildWatch* watch = static_cast<ChildWatch*>(userData);
    g_spawn_close_pid(pid);
    if (watch->onExit) watch->onExit(int32_t(pid), int32_t(status), watch->userData);
    VFree(watch);
}

}  // namespace

bool VDesktopOpenUri(const char* uri) {
    if (!uri || !*uri) return false;
    GError* error = nullptr;
    const gboolean ok = g_app_info_launch_default_for_uri(uri, nullptr, &error);
    if (error) g_error_free(error);
    return ok;
}

bool VDesktopRevealFile(const char* path) {
    // A relative path would be resolved against the current directory, so it is refused.
    if (!path || path[0] != '/') return false;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) return OpenParentFolder(path);
    GFile* file = g_file_new_for_path(path);
    gchar* uri = g_file_get_uri(file);
    g_object_unref(file);
    if (!uri) {
        g_object_unref(bus);
        return OpenParentFolder(path);
    }
    const gchar* uris[] = {uri, nullptr};
    // The variant holds its own copies of the strings and the pending call keeps the connection
    // alive, so uri and bus can be released right after this. The path is duplicated because the
    // answer arrives after this function has returned true.
    g_dbus_connection_call(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                           "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""),
                           nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, OnShowItemsDone, g_strdup(path));
    g_free(uri);
    g_object_unref(bus);
    return true;
}

// Scans once, building each word from adjacent pieces: code -g "a b"'c' gives the three words
// code, -g and a bc. On -1, words finished before the failure have already been stored in the
// array.
int32_t VDesktopSplitCommandLine(const char* text, VString* words, int32_t capacity) {
    if (!text || !words || capacity < 1) return -1;
    int32_t count = 0;
    const char* p = text;
    for (;;) {
        while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r') ++p;
        if (!*p) return count;
        // Tested only when another word begins, so exactly capacity words followed by blanks still
        // succeed.
        if (count == capacity) return -1;
        VString word;
        while (*p && *p != ' ' && *p != '\t' && *p != '\n' && *p != '\r') {
            if (*p == '\'') {
                const char* end = p + 1;
                while (*end && *end != '\'') ++end;
                if (!*end) return -1;
                // Quotes add no character themselves, yet they do start a word, so '' on its own
                // yields an empty argument.
                word.AppendBytes(p + 1, int32_t(end - p - 1));
                p = end + 1;
            } else if (*p == '"') {
                ++p;
                while (*p && *p != '"') {
                    if (*p == '\\' &&
                        (p[1] == '$' || p[1] == '`' || p[1] == '"' || p[1] == '\\' || p[1] == '\n')) {
                        // A backslash before a line feed joins the two lines, so neither character
                        // is kept.
                        if (p[1] != '\n') word.AppendChar(p[1]);
                        p += 2;
                    } else {
                        // A backslash before any other character lands here and stays: "a\d" in
                        // double quotes keeps all three characters.
                        word.AppendChar(*p++);
                    }
                }
                if (!*p) return -1;
                ++p;
            } else if (*p == '\\') {
                if (!p[1]) return -1;
                if (p[1] != '\n') word.AppendChar(p[1]);
                p += 2;
            } else {
                word.AppendChar(*p++);
            }
        }
        words[count++] = word;
    }
}

bool VDesktopSpawnDetached(const VString* argv, int32_t count, VDesktopExitCallback onExit, void* userData,
                           int32_t* pidOut) {
    if (pidOut) *pidOut = -1;
    if (!argv || count < 1 || argv[0].IsEmpty()) return false;
    // The extra entry is the null pointer that posix_spawnp needs after the last argument.
    char** list = static_cast<char**>(VCalloc(size_t(count) + 1, sizeof(char*)));
    // Allocated before the spawn, so running out of memory cannot leave a started child without
    // its watch.
    ChildWatch* watch = static_cast<ChildWatch*>(VMalloc(sizeof(ChildWatch)));
    if (!list || !watch) {
        VFree(list);
        VFree(watch);
        return false;
    }
    for (int32_t i = 0; i < count; ++i) list[i] = const_cast<char*>(argv[i].Data());
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    // Each result is remembered separately because only an initialised object may be destroyed
    // below.
    const bool haveActions = posix_spawn_file_actions_init(&actions) == 0;
    const bool haveAttributes = posix_spawnattr_init(&attributes) == 0;
    bool ready = haveActions && haveAttributes;
    for (int fd = 0; ready && fd < 3; ++fd)
        ready = posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY,
                                                 0) == 0;
    // A session of its own: the editor outlives us and never reads our terminal's signals.
    ready = ready && posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID) == 0;
    pid_t pid = -1;
    const bool started = ready && posix_spawnp(&pid, list[0], &actions, &attributes, list, environ) == 0;
    if (haveActions) posix_spawn_file_actions_destroy(&actions);
    if (haveAttributes) posix_spawnattr_destroy(&attributes);
    VFree(list);
    if (!started) {
        VFree(watch);
        return false;
    }
    watch->onExit = onExit;
    watch->userData = userData;
    // From here OnChildExited owns the watch. It is called from the main loop, so on the UI thread
    // even a child that ends at once is reported after pidOut has been set.
    g_child_watch_add(pid, OnChildExited, watch);
    if (pidOut) *pidOut = int32_t(pid);
    return true;
}

// ---- display, window and signals ----

bool VDesktopInitDisplay() { return gtk_init_check(nullptr, nullptr); }

bool VDesktopSetWindowIconPng(void* gtkWindow, const uint8_t* png, uint32_t size) {
    if (!gtkWindow || !png || size == 0) return false;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    if (!loader) return false;
    // Closing finishes the decoding, so truncated data may show up as an error only there.
    bool ok = gdk_pixbuf_loader_write(loader, png, size, nullptr) && gdk_pixbuf_loader_close(loader, nullptr);
    GdkPixbuf* pixbuf = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
    if (!ok) (void)gdk_pixbuf_loader_close(loader, nullptr);
    // The loader owns the pixbuf; the window takes a reference of its own, so the loader can be
    // released next.
    if (pixbuf) gtk_window_set_icon(GTK_WINDOW(gtkWindow), pixbuf);
    g_object_unref(loader);
    return pixbuf != nullptr;
}

void VDesktopPresentWindow(void* gtkWindow) {
    if (!gtkWindow) return;
    gtk_window_deiconify(GTK_WINDOW(gtkWindow));
    gtk_window_present(GTK_WINDOW(gtkWindow));
}

namespace {

struct SignalHook {
    void (*handler)(void*);
    void* userData;
};

// GLib calls this from the main loop, not inside the signal handler, so the hook may do ordinary
// work. Continuing keeps the source installed for the next signal.
gboolean OnTerminateSignal(gpointer data) {
    const SignalHook* hook = static_cast<const SignalHook*>(data);
    hook->handler(hook->userData);
    return G_SOURCE_CONTINUE;
}

}  // namespace

void VDesktopOnTerminateSignal(void (*handler)(void* userData), void* userData) {
    if (!handler) return;
    // Static because both signal sources keep its address after this function returns.
    static SignalHook hook;
    hook.handler = handler;
    hook.userData = userData;
    g_unix_signal_add(SIGTERM, OnTerminateSignal, &hook);
    g_unix_signal_add(SIGINT, OnTerminateSignal, &hook);
}

// ---- single instance ----

namespace {

constexpr char kRaiseRequest[] = "raise";

bool FillSocketAddress(const VString& path, sockaddr_un* address) {
    std::memset(address, 0, sizeof *address);
    address->sun_family = AF_UNIX;
    // The path must leave room for the terminating zero that memset put there: with the 108 bytes
    // of Linux, 107 is the longest accepted.
    if (path.Length() <= 0 || size_t(path.Length()) >= sizeof address->sun_path) return false;
    std::memcpy(address->sun_path, path.Data(), size_t(path.Length()));
    return true;
}

}  // namespace

VSingleInstance::~VSingleInstance() { Release(); }

bool VSingleInstance::Acquire(const char* folder, const char* name, bool* otherRunning) {
    if (otherRunning) *otherRunning = false;
    if (!folder || !*folder || !name || !*name || lockHandle_ >= 0) return false;
    // Both paths are stored before the lock is tried, because a start that finds it taken still
    // needs socketPath_ for SendRaise.
    lockPath_ = VString::Format("%s/%s.lock", folder, name);
    socketPath_ = VString::Format("%s/%s.sock", folder, name);
    bool busy = false;
    const VSysHandle handle = VSysTryLockFileExclusive(lockPath_.Data(), &busy);
    if (handle < 0) {
        if (otherRunning) *otherRunning = busy;
        return false;
    }
    lockHandle_ = int32_t(handle);
    return true;
}

bool VSingleInstance::Listen(void (*onRaise)(void* userData), void* userData) {
    if (lockHandle_ < 0 || listenFd_ >= 0) return false;
    sockaddr_un address;
    if (!FillSocketAddress(socketPath_, &address)) return false;
    // Non-blocking, so that the accept loop in OnReadable ends when no connection is waiting.
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return false;
    // We hold the lock, so a socket file left here belongs to an instance that has ended.
    (void)unlink(socketPath_.Data());
    // bind creates the file with 0777 less the umask, here 0600, so there is no moment with wider
    // access. The umask belongs to the whole process and is put back at once.
    const mode_t previous = umask(0177);
    const bool bound = bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    umask(previous);
    if (!bound || chmod(socketPath_.Data(), 0600) != 0 || listen(fd, 4) != 0) {
        close(fd);
        return false;
    }
    listenFd_ = fd;
    onRaise_ = onRaise;
    raiseData_ = userData;
    watchId_ = g_unix_fd_add(fd, G_IO_IN, reinterpret_cast<GUnixFDSourceFunc>(OnReadable), this);
    return true;
}

int VSingleInstance::OnReadable(int fd, unsigned, void* self) {
    auto* instance = static_cast<VSingleInstance*>(self);
    for (;;) {
        const int peer = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (peer < 0) break;
        // Only processes of this user can reach the 0600 socket; still, one short request only.
        pollfd wait = {peer, POLLIN, 0};
        char request[sizeof kRaiseRequest] = {};
        ssize_t got = 0;
        // A peer that sends nothing is dropped after 500 ms with got still 0, which raises
        // nothing.
        if (poll(&wait, 1, 500) == 1) got = recv(peer, request, sizeof request - 1, 0);
        close(peer);
        if (got == ssize_t(sizeof kRaiseRequest - 1) &&
            std::memcmp(request, kRaiseRequest, size_t(got)) == 0 && instance->onRaise_)
            instance->onRaise_(instance->raiseData_);
    }
    return G_SOURCE_CONTINUE;
}

bool VSingleInstance::SendRaise() const {
    sockaddr_un address;
    if (!FillSocketAddress(socketPath_, &address)) return false;
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    // Success means the five bytes were handed to the socket, not that the window was raised.
    // MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE that would end this
    // process.
    const bool ok =
        connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
        send(fd, kRaiseRequest, sizeof kRaiseRequest - 1, MSG_NOSIGNAL) == ssize_t(sizeof kRaiseRequest - 1);
    close(fd);
    return ok;
}

// Can be called repeatedly or without a lock, since every field goes back to its unset value. The
// watch goes before its descriptor is closed, so the main loop never polls a closed or reused
// number.
void VSingleInstance::Release() {
    if (watchId_) g_source_remove(watchId_);
    watchId_ = 0;
    if (listenFd_ >= 0) {
        close(listenFd_);
        (void)unlink(socketPath_.Data());
    }
    listenFd_ = -1;
    // Unlocked last: once the lock is free another instance may create its own socket at the same
    // path, and a later unlink would remove that one.
    if (lockHandle_ >= 0) VSysUnlockFile(VSysHandle(lockHandle_));
    lockHandle_ = -1;
}
