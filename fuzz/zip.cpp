// ZIP reader over arbitrary bytes: counting, describing and extracting every entry (with a
// password, so the decryption paths run too) must fail cleanly or succeed consistently.
#include "Data/Archive/VZipFile.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (size_t(1) << 20)) return 0;
    const uint32_t length = uint32_t(size);
    (void)VZipFile::HasZipSignature(data, length);
    VString comment;
    int32_t prefix = 0;
    const int32_t count = VZipFile::GetEntryCount(data, length, &comment, &prefix);
    for (int32_t i = 0; i < count && i < 64; ++i) {
        VZipEntry entry;
        // Counting walks the headers only; describing also checks the local header offset.
        if (!VZipFile::GetEntry(data, length, i, &entry)) continue;
        bool ok = false;
        VString error;
        const VByteBuffer out = VZipFile::ExtractEntry(data, length, i, "pw", &ok, &error);
        if (ok && !entry.directory && out.Size() != entry.uncompressedSize) std::abort();
        if (!ok && !out.IsEmpty()) std::abort();
    }
    return 0;
}
