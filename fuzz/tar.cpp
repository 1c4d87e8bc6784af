// TAR reader over arbitrary bytes: parsing either fails with an error or loads entries whose
// data lie inside the archive.
#include "Data/Archive/VTarFile.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (size_t(1) << 20)) return 0;
    VTarFile tar;
    const bool loaded = tar.Parse(data, int32_t(size));
    if (loaded != tar.IsLoaded() || (!loaded && tar.ErrorCode() == 0)) std::abort();
    for (int32_t i = 0; i < tar.EntryCount(); ++i) {
        VTarEntry entry;
        if (!tar.GetEntryInfo(i, &entry)) std::abort();
        const VByteBuffer bytes = tar.GetEntryData(i);
        if (bytes.Size() != (entry.size ? entry.size : 0)) std::abort();
    }
    return 0;
}
