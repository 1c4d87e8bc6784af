// Fuzzes both LZW decoders. The first byte chooses the variant (bit 7: TIFF/PDF, else GIF), the
// early change (bit 6), the GIF minimum code size (low three bits) and whether a limit applies
// (bit 3); a limited decode gives either the unlimited result or nothing.
#include "Data/Compress/VLzw.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2 || size > (1u << 20)) return 0;
    const uint8_t control = data[0];
    const uint8_t* p = data + 1;
    const int32_t n = int32_t(size - 1);
    auto decode = [&](int64_t limit) {
        if (control & 0x80) return VLzwDecode(p, n, limit, (control & 0x40) != 0);
        return VGifLzwDecode(p, n, control & 7, limit);
    };
    const VByteBuffer full = decode(0);
    if (control & 0x08) {
        const int64_t limit = int64_t(data[size - 1]) * 16 + 1;
        const VByteBuffer limited = decode(limit);
        if (!limited.IsEmpty() && !(limited == full)) abort();
        if (limited.IsEmpty() && !full.IsEmpty() && int64_t(full.Size()) <= limit) abort();
    }
    return 0;
}
