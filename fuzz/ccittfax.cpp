// Fuzzes the CCITT fax decoder. The first four bytes choose the parameters: K (-1, 0 or 1..4),
// byte alignment, BlackIs1 and EndOfBlock (byte 0), the row width (bytes 1-2) and the row count
// (byte 3, 0 for none); the rest is the coded data. A decode under a small limit gives either the
// whole picture or nothing, and the two BlackIs1 settings give complementary bits.
#include "File/Image/VCcittFax.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 5 || size > (1u << 16)) return 0;
    VCcittFaxParams params;
    params.k = int32_t(data[0] & 7) - 3;
    if (params.k < -1) params.k = -1;
    params.encodedByteAlign = (data[0] & 0x08) != 0;
    params.endOfBlock = (data[0] & 0x10) == 0;
    params.blackIs1 = (data[0] & 0x20) != 0;
    params.columns = 1 + (int32_t(data[1]) << 8 | data[2]) % 4000;
    params.rows = data[3];
    const uint8_t* p = data + 4;
    const int32_t n = int32_t(size - 4);
    const int64_t cap = 1 << 22;
    const VByteBuffer full = VCcittFaxDecode(p, n, params, cap);
    params.blackIs1 = !params.blackIs1;
    const VByteBuffer other = VCcittFaxDecode(p, n, params, cap);
    if (full.Size() != other.Size()) abort();
    for (uint32_t i = 0; i < full.Size(); ++i)
        if (uint8_t(full.Data()[i] ^ other.Data()[i]) != 0xFF) abort();
    params.blackIs1 = !params.blackIs1;
    const int64_t limit = int64_t(data[size - 1]) * 8 + 1;
    const VByteBuffer limited = VCcittFaxDecode(p, n, params, limit);
    if (!limited.IsEmpty() && !(limited == full)) abort();
    if (limited.IsEmpty() && !full.IsEmpty() && int64_t(full.Size()) <= limit) abort();
    return 0;
}
