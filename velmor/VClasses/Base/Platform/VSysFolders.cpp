#include "Base/Platform/VSysFolders.h"

#include "Base/Platform/VSysEnv.h"

#include <cstring>
#include <pwd.h>
#include <unistd.h>

int32_t VSysExecutablePath(char* buffer, int32_t size) {
    if (!buffer || size <= 1) return 0;
    const ssize_t n = readlink("/proc/self/exe", buffer, size_t(size));
    // readlink does not terminate and silently cuts; a result that fills the buffer may be cut.
    if (n <= 0 || n >= size) return 0;
    buffer[n] = '\0';
    return int32_t(n);
}

int32_t VSysHomeDir(char* buffer, int32_t size) {
    if (!buffer || size <= 1) return 0;
    const char* home = VGetEnv("HOME");
    char scratch[4096];
    if (!home || !*home) {
        passwd entry;
        passwd* found = nullptr;
        if (getpwuid_r(getuid(), &entry, scratch, sizeof scratch, &found) != 0 || !found || !found->pw_dir)
            return 0;
        home = found->pw_dir;
    }
    const size_t n = std::strlen(home);
    if (n == 0 || n >= size_t(size)) return 0;
    std::memcpy(buffer, home, n + 1);
    return int32_t(n);
}
