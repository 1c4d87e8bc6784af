// Fuzzes the full writer through a round trip: whatever the loader makes of the input is written
// anew, and the written file must load again with the same number of pages.
#include "File/Document/VPdfFile/VPdfFile.h"

#include <cstdint>
#include <cstdio>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size > (256u << 10)) return 0;
    VPdfFile document;
    if (!document.LoadFromBuffer(data, int32_t(size), nullptr) || document.PageCount() == 0) return 0;
    const VByteBuffer saved = document.Serialize();
    if (saved.IsEmpty()) {
        fprintf(stderr, "pdfroundtrip: the writer failed on a loaded document\n");
        __builtin_trap();
    }
    VPdfFile again;
    if (!again.LoadFromBuffer(saved.Data(), int32_t(saved.Size()), nullptr) ||
        again.PageCount() != document.PageCount()) {
        fprintf(stderr, "pdfroundtrip: the saved file does not load back with %d pages\n",
                document.PageCount());
        __builtin_trap();
    }
    return 0;
}
