#include "File/Image/VRiff.h"

#include <cstring>

bool VRiffFindChunk(const uint8_t* data, int32_t length, const char* fourCC, VRiffChunk* out) {
    if (out) std::memset(out, 0, sizeof(*out));
    if (!data || !fourCC) return false;
    for (int i = 0; i < 4; ++i)
        if (fourCC[i] == '\0') return false;
    if (length < 12) return false;
    if (std::memcmp(data, "RIFF", 4) != 0 && std::memcmp(data, "RIFX", 4) != 0) return false;

    int64_t offset = 12;
    while (offset + 8 <= length) {
        const uint8_t* h = data + offset;
        const uint32_t size =
            uint32_t(h[4]) | uint32_t(h[5]) << 8 | uint32_t(h[6]) << 16 | uint32_t(h[7]) << 24;
        const int64_t payload = offset + 8;
        const int64_t end = payload + int64_t(size);
        if (end > length) return false;
        // The pad byte after an odd payload is often missing at the very end of a file.
        const int64_t next = end + ((size & 1u) && end < length ? 1 : 0);
        if (std::memcmp(h, fourCC, 4) == 0) {
            if (out) {
                std::memcpy(out->fourCC, h, 4);
                out->payloadSize = size;
                out->payloadOffset = int32_t(payload);
                out->nextOffset = int32_t(next);
            }
            return true;
        }
        offset = next;
    }
    return false;
}
