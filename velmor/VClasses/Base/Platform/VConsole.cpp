#include "Base/Platform/VConsole.h"

#include "Base/Platform/VSysFile.h"

#include <unistd.h>

bool VConsoleIsTerminal(int32_t handle) { return handle >= 0 && isatty(handle) == 1; }

int32_t VConsoleWriteAll(int32_t handle, const void* bytes, int32_t length) {
    const auto* p = static_cast<const uint8_t*>(bytes);
    int32_t done = 0;
    while (done < length) {
        const int32_t n = VSysWrite(handle, p + done, length - done);
        if (n <= 0) break;
        done += n;
    }
    return done;
}
