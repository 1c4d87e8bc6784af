// Fuzzes the TGA reader: parse, decode and header fields.
#include "File/Image/VTgaFile.h"
#include "Base/Container/VVariantMap.h"

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (size_t(1) << 20)) return 0;
    VTgaFile tga;
    (void)tga.ProbeBytes(data, int32_t(size));
    if (!tga.Parse(data, int32_t(size))) return 0;
    // Keep the decoded size small enough for the fuzzer's memory limit.
    if (uint32_t(tga.Header().width) * tga.Header().height > (1u << 22)) return 0;
    (void)tga.ToRgba();
    VVariantMap::Release(tga.HeaderFields());
    (void)tga.Serialize();
    return 0;
}
