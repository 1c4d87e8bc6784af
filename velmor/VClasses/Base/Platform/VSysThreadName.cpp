#include "Base/Platform/VSysThreadName.h"

#include <cstring>
#include <execinfo.h>
#include <pthread.h>

namespace {

// The kernel's thread name holds 16 bytes with the terminator.
constexpr size_t kKernelNameBytes = 15;
// The longest name prefix that is looked at.
constexpr size_t kNameScanBytes = 252;

inline bool IsContinuation(uint8_t b) { return (b & 0xC0) == 0x80; }

// Strict UTF-8 (RFC 3629 section 4): no overlong forms, no surrogates, nothing above U+10FFFF.
bool IsValidUtf8(const uint8_t* s, size_t n) {
    size_t i = 0;
    while (i < n) {
        const uint8_t b = s[i];
        if (b < 0x80) {
            ++i;
            continue;
        }
        size_t extra;
        uint32_t cp;
        if (b >= 0xC2 && b <= 0xDF) extra = 1, cp = b & 0x1F;
        else if (b >= 0xE0 && b <= 0xEF) extra = 2, cp = b & 0x0F;
        else if (b >= 0xF0 && b <= 0xF4) extra = 3, cp = b & 0x07;
        else return false;
        if (i + extra >= n) return false;
        for (size_t k = 1; k <= extra; ++k) {
            if (!IsContinuation(s[i + k])) return false;
            cp = (cp << 6) | (s[i + k] & 0x3F);
        }
        const bool overlongOrSurrogate = extra == 2 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF));
        const bool outOfRange = extra == 3 && (cp < 0x10000 || cp > 0x10FFFF);
        if (overlongOrSurrogate || outOfRange) return false;
        i += extra + 1;
    }
    return true;
}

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
    if (!IsValidUtf8(bytes, scanned)) return false;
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
