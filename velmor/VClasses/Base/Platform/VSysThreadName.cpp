#include "Base/Platform/VSysThreadName.h"

#include "Base/Text/VUtf.h"

#include <cstring>
#include <execinfo.h>
#include <pthread.h>

namespace {

// The kernel's thread name holds 16 bytes with the terminator.
constexpr size_t kKernelNameBytes = 15;
// The longest name prefix that is looked at.
constexpr size_t kNameScanBytes = 252;

inline bool IsContinuation(uint8_t b) { return (b & 0xC0) == 0x80; }

// The longest prefix of at most limit bytes that does not split a character.
size_t CutAtCharacter(const uint8_t* s, size_t n, size_t limit) {
    if (n <= limit) return n;
    size_t cut = limit;
    while (cut > 0 && IsContinuation(s[cut])) --cut;
    return cut;
}

}  // namespace

bool VSysSetThreadName(const char* name) {
    if (!name) return false;
    const auto* bytes = reinterpret_cast<const uint8_t*>(name);
    const size_t scanned = CutAtCharacter(bytes, strnlen(name, kNameScanBytes + 1), kNameScanBytes);
    if (!VIsValidUtf8(name, scanned)) return false;
    const size_t kept = CutAtCharacter(bytes, scanned, kKernelNameBytes);
    char kernelName[kKernelNameBytes + 1];
    std::memcpy(kernelName, name, kept);
    kernelName[kept] = 0;
    return pthread_setname_np(pthread_self(), kernelName) == 0;
}

int32_t VCaptureStackBackTrace(void** buffer, int32_t n) {
    if (!buffer || n <= 0) return 0;
    return int32_t(backtrace(buffer, int(n)));
}
