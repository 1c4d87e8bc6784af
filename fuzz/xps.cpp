// XPS conversion over arbitrary bytes: it either fails with no pages or makes pages of at least
// 100 points a side whose runs lie at finite positions with a positive size.
#include "Apps/OVPDF/core/convert/PDFXpsConverter.h"
#include "File/Document/VPdfFile/VPdfFile.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (size_t(1) << 20)) return 0;
    VPdfFile pdf;
    const bool ok = ConvertXpsToPdf(data, int64_t(size), VString("fuzz"), pdf);
    if (ok != (pdf.PageCount() > 0)) std::abort();
    for (int32_t i = 0; i < pdf.PageCount(); ++i) {
        const VPdfPage* page = pdf.GetPage(i);
        if (!(page->width >= 100) || !(page->height >= 100) || !std::isfinite(page->width) ||
            !std::isfinite(page->height))
            std::abort();
        for (const VPdfTextRun& run : page->textRuns) {
            if (!std::isfinite(run.x) || !std::isfinite(run.y) || !std::isfinite(run.fontSize) ||
                run.text.IsEmpty())
                std::abort();
        }
    }
    return 0;
}
