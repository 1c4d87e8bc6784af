// Fuzzes the content-stream interpreter: the input is one page's content, run against a small
// fixed document whose resources hold a /Differences font, a ToUnicode font, an Identity-H font,
// a raw RGB image, an image with a soft mask and a form that paints itself.
#include "File/Document/VPdfFile/VPdfFile.h"
#include "File/Document/VPdfFile/VPdfInterpreter.h"
#include "File/Document/VPdfFile/VPdfXref.h"

#include <cstdint>
#include <cstdlib>

namespace {

const char kDocument[] =
    "%PDF-1.7\n"
    "1 0 obj << /Font << /F1 2 0 R /F2 3 0 R /F3 4 0 R >> /XObject << /Im 6 0 R /Sm 7 0 R /Fm 9 0 R >> >> "
    "endobj\n"
    "2 0 obj << /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding << /Differences [65 /eacute "
    "/uni20AC /fi] >> >> endobj\n"
    "3 0 obj << /Type /Font /Subtype /Type1 /BaseFont /Times-Roman /ToUnicode 5 0 R >> endobj\n"
    "4 0 obj << /Type /Font /Subtype /Type0 /BaseFont /X /Encoding /Identity-H >> endobj\n"
    "5 0 obj << /Length 60 >> stream\n"
    "1 beginbfchar <41> <00660069> endbfchar 1 beginbfrange <42>\n"
    "endstream endobj\n"
    "6 0 obj << /Type /XObject /Subtype /Image /Width 2 /Height 2 /ColorSpace /DeviceRGB /Length 12 >> "
    "stream\nABCDEFGHIJKL\nendstream endobj\n"
    "7 0 obj << /Type /XObject /Subtype /Image /Width 2 /Height 1 /ColorSpace [/Indexed /DeviceRGB 1 "
    "<FF000000FF00>] /BitsPerComponent 1 /SMask 8 0 R /Length 1 >> stream\n@\nendstream endobj\n"
    "8 0 obj << /Type /XObject /Subtype /Image /Width 1 /Height 1 /ColorSpace /DeviceGray /Length 1 >> "
    "stream\n\x80\nendstream endobj\n"
    "9 0 obj << /Type /XObject /Subtype /Form /Matrix [1 0 0 1 5 5] /Length 24 >> stream\n"
    "0 0 m 9 9 l S /Fm Do Q\n\nendstream endobj\n";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size > (1u << 18)) return 0;
    static VPdfParser* parser = nullptr;
    if (parser == nullptr) {
        parser = new VPdfParser(reinterpret_cast<const uint8_t*>(kDocument), int32_t(sizeof kDocument - 1));
        parser->ReadCrossReference();
    }
    VPdfFile document;
    VPdfFontCache cache;
    VPdfPageFontArray fonts;
    const VPdfObject* resources = parser->GetObject(1);
    parser->LoadPageFonts(resources, fonts, &document, cache);
    VPdfPage page;
    parser->InterpretContentStream(data, int32_t(size), resources, fonts.begin(), fonts.Count(), page, 0);
    for (const VPdfImage& image : page.images)
        if (int64_t(image.pixels.Size()) != int64_t(image.pixelWidth) * image.pixelHeight * 4) abort();
    (void)page.BuildTextAndContentBox();
    return 0;
}
