// Comic archive conversion over arbitrary bytes (read as ZIP when they carry its signature, else
// as TAR): it either fails with no pages or makes pages that each hold one picture whose pixels
// match its size.
#include "Apps/OVPDF/core/convert/PDFComicConverter.h"
#include "File/Document/VPdfFile/VPdfFile.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (size_t(1) << 20)) return 0;
    VPdfFile pdf;
    const bool ok = ConvertComicArchiveToPdf(data, int64_t(size), VString("fuzz"), VString("CBZ"), pdf);
    if (ok != (pdf.PageCount() > 0)) std::abort();
    for (int32_t i = 0; i < pdf.PageCount(); ++i) {
        const VPdfPage* page = pdf.GetPage(i);
        if (page->images.Count() > 1) std::abort();
        for (const VPdfImage& image : page->images) {
            if (image.pixelWidth < 1 || image.pixelWidth > kComicMaxPictureSide || image.pixelHeight < 1 ||
                image.pixelHeight > kComicMaxPictureSide)
                std::abort();
            if (int64_t(image.pixels.Size()) < int64_t(image.pixelWidth) * image.pixelHeight * 4)
                std::abort();
        }
    }
    NaturalCompare(VString(reinterpret_cast<const char*>(data), int32_t(size / 2)),
                   VString(reinterpret_cast<const char*>(data) + size / 2, int32_t(size - size / 2)));
    return 0;
}
