// ZIP reader over arbitrary bytes: counting, describing and extracting every entry (with a
// password, so the decryption paths run too) must fail cleanly or succeed consistently. Every
// entry is reached through the index, which must agree with the static calls.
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
    VZipIndex index;
    const bool opened = index.Open(data, length);
    if (opened != (count >= 0) || (opened && index.Count() != count)) std::abort();
    for (int32_t i = 0; i < index.Count(); ++i) {
        VZipEntry entry;
        // Counting walks the headers only; describing also checks the local header offset.
        const bool described = index.GetEntry(i, &entry);
        // The static call walks the directory again; sample it rather than make the target quadratic.
        if (i < 16 && described != VZipFile::GetEntry(data, length, i, nullptr)) std::abort();
        if (!described) continue;
        bool ok = false;
        VString error;
        const VByteBuffer out = index.ExtractEntry(i, "pw", &ok, &error);
        if (ok && !entry.directory && out.Size() != entry.uncompressedSize) std::abort();
        if (!ok && !out.IsEmpty()) std::abort();
    }
    return 0;
}
