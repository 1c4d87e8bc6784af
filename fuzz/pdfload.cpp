// Fuzzes the whole load of a PDF file: cross-reference reading, the security handler, document
// information, the page tree and its fallbacks, page content and the interactive import. Each
// input loads twice: without a password and with "view", the user password of the encrypted seeds (a wrong
// one elsewhere, which then also tries the empty one).
#include "File/Document/VPdfFile/VPdfFile.h"

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size > (256u << 10)) return 0;
    VPdfFile document;
    (void)document.LoadFromBuffer(data, int32_t(size), nullptr);
    (void)document.LoadFromBuffer(data, int32_t(size), "view");
    return 0;
}
