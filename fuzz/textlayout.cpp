// Markdown and plain-text layout over arbitrary bytes: always at least one page, every run inside
// the page, and page text that is well-formed UTF-8.
#include "Apps/OVPDF/core/convert/PDFTextLayout.h"
#include "Base/Text/VUtf.h"
#include "File/Document/VPdfFile/VPdfFile.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (size_t(1) << 18)) return 0;
    VPdfFile pdf;
    LayoutTextAsPdf(VString("fuzz"), VString("Text Document"), VString("MD"),
                    VString(reinterpret_cast<const char*>(data), int32_t(size)), pdf);
    if (pdf.PageCount() < 1) std::abort();
    for (int32_t i = 0; i < pdf.PageCount(); ++i) {
        const VPdfPage* page = pdf.GetPage(i);
        for (int32_t r = 0; r < page->textRuns.Count(); ++r) {
            const VPdfTextRun* run = page->textRuns.At(r);
            if (run->y < 0 || run->y > 842) std::abort();
            if (!VIsValidUtf8(run->text.Data(), uint64_t(run->text.Length()))) std::abort();
        }
    }
    return 0;
}
