// MOBI / PalmDOC over arbitrary bytes. The first byte picks the target: odd, the rest is one
// PalmDOC record for DecompressPalmDoc, whose output must stay within 65,537 bytes and agree with
// a plain reading of the format written here; even, the rest is a whole book for
// ConvertMobiToPdf, which must fail with no pages or give pages of well-formed UTF-8 text.
#include "Apps/OVPDF/core/convert/PDFMobiConverter.h"
#include "Base/Text/VUtf.h"
#include "File/Document/VPdfFile/VPdfFile.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// PalmDOC decoding step by step into a vector, the cap checked after every byte.
std::vector<uint8_t> Reference(const uint8_t* in, size_t n) {
    constexpr size_t kCap = 65536;
    std::vector<uint8_t> out;
    size_t i = 0;
    while (i < n && out.size() < kCap) {
        const uint8_t b = in[i++];
        if (b >= 1 && b <= 8) {
            for (size_t k = 0; k < b && i < n && out.size() < kCap; ++k) out.push_back(in[i++]);
        } else if (b < 0x80) {
            out.push_back(b);
        } else if (b < 0xC0) {
            if (i >= n) break;
            const unsigned pair = ((unsigned(b) << 8) | in[i++]) & 0x3FFF;
            const size_t distance = pair >> 3, length = (pair & 7) + 3;
            if (distance == 0 || distance > out.size()) continue;
            for (size_t k = 0; k < length && out.size() < kCap; ++k)
                out.push_back(out[out.size() - distance]);
        } else {
            out.push_back(' ');
            out.push_back(uint8_t(b ^ 0x80));
        }
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > (size_t(1) << 18)) return 0;
    const bool record = (data[0] & 1) != 0;
    ++data;
    --size;
    if (record) {
        const VByteBuffer out = DecompressPalmDoc(data, int32_t(size));
        if (out.Size() > 65537) std::abort();
        const std::vector<uint8_t> expected = Reference(data, size);
        if (out.Size() != expected.size()) std::abort();
        if (!expected.empty() && memcmp(out.Data(), expected.data(), expected.size()) != 0) std::abort();
        return 0;
    }
    VPdfFile pdf;
    const bool ok = ConvertMobiToPdf(data, int64_t(size), VString("fuzz"), pdf);
    if (ok != (pdf.PageCount() > 0)) std::abort();
    for (int32_t i = 0; i < pdf.PageCount(); ++i) {
        const VString& text = pdf.GetPage(i)->text;
        if (!VIsValidUtf8(text.Data(), uint64_t(text.Length()))) std::abort();
    }
    if (!VIsValidUtf8(pdf.info.title.Data(), uint64_t(pdf.info.title.Length()))) std::abort();
    return 0;
}
