#include "Base/Platform/VSysRandom.h"

#include <cerrno>
#include <sys/random.h>

bool VRandomBytes(void* buffer, int32_t n) {
    if (!buffer || n <= 0) return false;
    auto* out = static_cast<uint8_t*>(buffer);
    int32_t done = 0;
    while (done < n) {
        // getrandom may return fewer bytes than asked (above 256 bytes, or on a signal).
        ssize_t got = getrandom(out + done, size_t(n - done), 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += int32_t(got);
    }
    return true;
}
