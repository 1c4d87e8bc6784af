// Fuzzes the ICO/CUR reader: parse and decode every entry.
#include "File/Image/VIcoFile.h"
#include "Base/Container/VVariantMap.h"

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (size_t(1) << 20)) return 0;
    VIcoFile ico;
    (void)ico.ProbeBytes(data, int32_t(size));
    if (!ico.Parse(data, int32_t(size))) return 0;
    VVariantMap::Release(ico.HeaderFields());
    for (int32_t i = 0; i < ico.Count(); ++i) {
        VIcoEntry e;
        (void)ico.GetEntryInfo(i, &e);
        (void)ico.DecodeEntryRgba(i);
    }
    (void)ico.Serialize();
    return 0;
}
