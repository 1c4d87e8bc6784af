// The browser's data folder: web storage, cookies and caches of the page. It lives in the user's
// own cache folder with mode 0700; a shared temporary folder would let another user pre-create
// the folder or a link in its place and read or plant the page's storage.
#include "velmor/VelmorUI/UIWeb/VWebView.h"

#include "Base/Platform/VSysDir.h"
#include "Base/Platform/VSysEnv.h"
#include "Base/Platform/VSysFile.h"
#include "Base/Platform/VSysFileLock.h"
#include "Base/Platform/VSysFolders.h"
#include "Base/Platform/VSysPrivateFile.h"

namespace {

constexpr int32_t kMaxProgramNameChars = 120;

VString ProgramName(const char* programPath) {
    VString name;
    if (!programPath) return name;
    const char* start = programPath;
    for (const char* p = programPath; *p; ++p)
        if (*p == '/' || *p == '\\') start = p + 1;
    const char* end = nullptr;
    for (const char* p = start; *p; ++p)
        if (*p == '.') end = p;
    if (!end) end = start + VCStrLen(start);
    for (const char* p = start; p < end && name.Length() < kMaxProgramNameChars; ++p) {
        const char c = *p;
        const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                          c == '-' || c == '_';
        if (keep) name += c;
    }
    return name;
}

// The folder made private and locked; the lock handle, or -1 with *busy telling why.
int32_t TakeFolder(const VString& folder, bool* busy) {
    *busy = false;
    if (folder.IsEmpty() || !VSysEnsurePrivateDir(folder.Data())) return -1;
    VString lock = folder;
    lock += "/lockfile";
    return VSysTryLockFileExclusive(lock.Data(), busy);
}

}  // namespace

VString VWebView::MakeUserDataDir(const char* cacheFolder, const char* programPath, int32_t* lockHandle) {
    if (lockHandle) *lockHandle = -1;
    if (!cacheFolder || cacheFolder[0] != '/') return VString();
    // The cache folder itself belongs to the user's desktop; make it when missing, never change it.
    (void)VSysMkdir(cacheFolder, 0700);
    VString folder = cacheFolder;
    if (folder.Length() > 1 && folder.CharAt(folder.Length() - 1) == '/')
        folder = folder.Left(folder.Length() - 1);
    folder += "/VelmorWebView";
    const VString name = ProgramName(programPath);
    if (!name.IsEmpty()) {
        folder += "_";
        folder += name;
    }
    bool busy = false;
    int32_t handle = TakeFolder(folder, &busy);
    if (handle < 0) {
        folder += VString::Format("_%d", VSysProcessId());
        handle = TakeFolder(folder, &busy);
        if (handle < 0) return VString();
    }
    if (lockHandle) *lockHandle = handle;
    else VSysUnlockFile(handle);
    return folder;
}

VString VWebView::DefaultUserDataDir() {
    struct Cached {
        VString folder;
        int32_t lock = -1;
        Cached() {
            VString cache;
            const char* xdg = VGetEnv("XDG_CACHE_HOME");
            if (xdg && xdg[0] == '/') {
                cache = xdg;
            } else {
                char home[4096];
                if (VSysHomeDir(home, int32_t(sizeof home)) > 0) {
                    cache = home;
                    cache += "/.cache";
                }
            }
            char program[4096];
            const int32_t n = VSysExecutablePath(program, int32_t(sizeof program));
            folder = MakeUserDataDir(cache.Data(), n > 0 ? program : nullptr, &lock);
        }
    };
    static Cached cached;
    return cached.folder;
}
