// FictionBook conversion over arbitrary bytes (plain books and .fb2z archives): it must either
// fail with no pages or produce pages whose text is well-formed UTF-8.
#include "Apps/OVPDF/core/convert/PDFFb2Converter.h"
#include "Base/Text/VUtf.h"
#include "File/Document/VPdfFile/VPdfFile.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (size_t(1) << 18)) return 0;
    VPdfFile pdf;
    const bool ok = ConvertFb2ToPdf(data, int64_t(size), VString("fuzz"), pdf);
    if (ok != (pdf.PageCount() > 0)) std::abort();
    for (int32_t i = 0; i < pdf.PageCount(); ++i) {
        const VString& text = pdf.GetPage(i)->text;
        if (!VIsValidUtf8(text.Data(), uint64_t(text.Length()))) std::abort();
    }
    return 0;
}
