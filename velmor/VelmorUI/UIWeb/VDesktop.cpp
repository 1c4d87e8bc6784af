#include "VelmorUI/UIWeb/VDesktop.h"

#include "Base/Memory/VMemory.h"

#include <gio/gio.h>
#include <glib.h>

#include <cerrno>
#include <fcntl.h>
#include <spawn.h>
#include <sys/types.h>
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
    g_dbus_connection_call(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                           "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""),
                           nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, OnShowItemsDone, g_strdup(path));
    g_free(uri);
    g_object_unref(bus);
    return true;
}

int32_t VDesktopSplitCommandLine(const char* text, VString* words, int32_t capacity) {
    if (!text || !words || capacity < 1) return -1;
    int32_t count = 0;
    const char* p = text;
    for (;;) {
        while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r') ++p;
        if (!*p) return count;
        if (count == capacity) return -1;
        VString word;
        while (*p && *p != ' ' && *p != '\t' && *p != '\n' && *p != '\r') {
            if (*p == '\'') {
                const char* end = p + 1;
                while (*end && *end != '\'') ++end;
                if (!*end) return -1;
                word.AppendBytes(p + 1, int32_t(end - p - 1));
                p = end + 1;
            } else if (*p == '"') {
                ++p;
                while (*p && *p != '"') {
                    if (*p == '\\' &&
                        (p[1] == '$' || p[1] == '`' || p[1] == '"' || p[1] == '\\' || p[1] == '\n')) {
                        if (p[1] != '\n') word.AppendChar(p[1]);
                        p += 2;
                    } else {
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
    char** list = static_cast<char**>(VCalloc(size_t(count) + 1, sizeof(char*)));
    ChildWatch* watch = static_cast<ChildWatch*>(VMalloc(sizeof(ChildWatch)));
    if (!list || !watch) {
        VFree(list);
        VFree(watch);
        return false;
    }
    for (int32_t i = 0; i < count; ++i) list[i] = const_cast<char*>(argv[i].Data());
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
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
    g_child_watch_add(pid, OnChildExited, watch);
    if (pidOut) *pidOut = int32_t(pid);
    return true;
}
