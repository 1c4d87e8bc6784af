#include "File/Image/VRiff.h"

#include "Base/Buffer/VByteOrder.h"

#include <cstring>

namespace {

bool RiffIsBigEndian(const uint8_t* data) { return std::memcmp(data, "RIFX", 4) == 0; }

uint32_t RiffLoad32(const uint8_t* p, bool bigEndian) { return bigEndian ? VLoadBe32(p) : VLoadLe32(p); }

// Offset of the chunk after one whose payload ends at `end`: the pad byte after an odd payload is
// skipped, except that it is often missing at the very end of a file.
int64_t RiffNextOffset(int64_t end, uint32_t size, int32_t length) {
    return end + ((size & 1u) && end < length ? 1 : 0);
}

void RiffFill(VRiffChunk* out, const uint8_t* header, uint32_t size, int64_t payload, int64_t next) {
    if (!out) return;
    std::memcpy(out->fourCC, header, 4);
    out->fourCC[4] = '\0';
    out->payloadSize = size;
    out->payloadOffset = int32_t(payload);
    out->nextOffset = int32_t(next);
}

}  // namespace

bool VRiffHasHeader(const uint8_t* data, int32_t length) {
    return data && length >= 12 && (std::memcmp(data, "RIFF", 4) == 0 || RiffIsBigEndian(data));
}

bool VRiffReadHeader(const uint8_t* data, int32_t length, VRiffHeader* out) {
    if (out) std::memset(out, 0, sizeof(*out));
    if (!VRiffHasHeader(data, length)) return false;
    const bool bigEndian = RiffIsBigEndian(data);
    const uint32_t declared = RiffLoad32(data + 4, bigEndian);
    if (int64_t(declared) + 8 > int64_t(length) + 2) return false;
    if (out) {
        out->bigEndian = bigEndian ? 1 : 0;
        out->totalSize = declared + 8;
        std::memcpy(out->formType, data + 8, 4);
        out->formType[4] = '\0';
    }
    return true;
}

bool VRiffReadChunkAt(const uint8_t* data, int32_t length, int32_t position, VRiffChunk* out) {
    if (out) std::memset(out, 0, sizeof(*out));
    if (!data || position < 0 || length < 8 || position > length - 8) return false;
    // The byte order comes from the form at the start of the buffer.
    const bool bigEndian = length >= 4 && RiffIsBigEndian(data);
    const uint32_t size = RiffLoad32(data + position + 4, bigEndian);
    const int64_t payload = int64_t(position) + 8;
    const int64_t end = payload + size;
    if (end > length) return false;
    RiffFill(out, data + position, size, payload, RiffNextOffset(end, size, length));
    return true;
}

bool VRiffFindChunk(const uint8_t* data, int32_t length, const char* fourCC, VRiffChunk* out) {
    if (out) std::memset(out, 0, sizeof(*out));
    if (!fourCC) return false;
    for (int i = 0; i < 4; ++i)
        if (fourCC[i] == '\0') return false;
    if (!VRiffHasHeader(data, length)) return false;
    const bool bigEndian = RiffIsBigEndian(data);

    int64_t offset = 12;
    while (offset <= int64_t(length) - 8) {
        const uint8_t* h = data + offset;
        const uint32_t size = RiffLoad32(h + 4, bigEndian);
        const int64_t end = offset + 8 + size;
        if (end > length) return false;
        const int64_t next = RiffNextOffset(end, size, length);
        if (std::memcmp(h, fourCC, 4) == 0) {
            RiffFill(out, h, size, offset + 8, next);
            return true;
        }
        if (next <= offset || next > int64_t(length) - 8) return false;
        offset = next;
    }
    return false;
}
