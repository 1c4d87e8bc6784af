// XPS conversion; see PDFXpsConverter.h.
#include "Apps/OVPDF/core/convert/PDFXpsConverter.h"

#include "Apps/OVPDF/core/convert/PDFTextLayout.h"
#include "Base/Buffer/VByteBuffer.h"
#include "Base/Number/VNumberText.h"
#include "Data/Archive/VZipFile.h"
#include "Data/Serialize/VXml.h"
#include "File/Document/VPdfFile/VPdfFile.h"

#include <cmath>
#include <cstring>

namespace {

constexpr float kUnit = 0.75f;  // points per XPS unit (1/96 inch)
constexpr float kDefaultPageWidth = 595;
constexpr float kDefaultPageHeight = 842;
// In points, so compared after the conversion: a side under about 133 XPS units is replaced.
constexpr float kMinPageSide = 100;
constexpr float kDefaultOriginX = 48;
constexpr float kDefaultBaseline = 72;
constexpr float kDefaultFontSize = 12;

// Compares ASCII letters without regard to case, so "1.FPAGE" matches too.
bool EndsWithFpage(const VString& name) {
    static const char kSuffix[] = ".fpage";
    const int32_t n = int32_t(sizeof(kSuffix) - 1);
    if (name.Length() < n) return false;
    const char* tail = name.Data() + name.Length() - n;
    for (int32_t i = 0; i < n; ++i) {
        char c = tail[i];
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
        if (c != kSuffix[i]) return false;
    }
    return true;
}

// An attribute in points: the decimal value x 0.75, or the fallback (already points) when the
// attribute is absent. Text that is no number, or no finite number, reads as 0.
float Length(VXmlElement& element, const char* name, float fallback) {
    const char* text = element.Attribute(name);
    if (text == nullptr || text[0] == 0) return fallback;
    const float value = float(VParseDouble(text, nullptr) * kUnit);
    // A number too large for a float turns infinite and is caught here, which keeps infinities out
    // of the page geometry.
    return std::isfinite(value) ? value : 0.0f;
}

void AddPage(VXml& xml, VPdfFile& pdf) {
    VXmlElement root = xml.Root();
    if (!root.IsValid()) return;
    float width = Length(root, "Width", kDefaultPageWidth);
    float height = Length(root, "Height", kDefaultPageHeight);
    // Each side falls back on its own. This also covers negative sizes and unreadable ones, which
    // Length gives as 0. A page of 816 x 1056 units passes and becomes 612 x 792 points.
    if (width < kMinPageSide) width = kDefaultPageWidth;
    if (height < kMinPageSide) height = kDefaultPageHeight;
    VPdfPage* page = pdf.GetPage(pdf.AddBlankPage(width, height));
    if (page == nullptr) return;
    // Only direct children: a Glyphs element inside a Canvas (with its own transform and clip) is
    // not placed.
    for (VXmlElement child = root.FirstChild(); child.IsValid(); child = child.NextSibling()) {
        if (strcmp(child.Name(), "Glyphs") != 0) continue;
        const char* text = child.Attribute("UnicodeString");
        if (text == nullptr || text[0] == 0) continue;
        const float x = Length(child, "OriginX", kDefaultOriginX);
        const float baseline = Length(child, "OriginY", kDefaultBaseline);
        const float size = Length(child, "FontRenderingEmSize", kDefaultFontSize);
        VPdfTextRun run;
        run.x = x;
        // OriginY is the baseline while the run is placed by its top, so the top is taken as one
        // font size higher: OriginY 96 and size 16 become 72 and 12 points, giving y = 60. A
        // baseline too close to the page top for that is used unchanged.
        run.y = baseline > size ? baseline - size : baseline;
        run.fontSize = size;
        run.lineHeight = size * 1.2f;
        run.text = text;
        run.width = EstimateTextWidth(run.text, size);
        // A run that cannot be stored ends this page's text, but the runs before it stay and the
        // page is still finished below.
        if (!page->AddTextRun(run)) break;
    }
    page->BuildTextAndContentBox();
}

}  // namespace

bool ConvertXpsToPdf(const uint8_t* data, int64_t length, const VString& title, VPdfFile& pdf) {
    // The upper bound protects the cast to uint32_t that opening the ZIP needs.
    if (data == nullptr || length <= 0 || length > int64_t(UINT32_MAX)) return false;
    VZipIndex zip;
    if (!zip.Open(data, uint32_t(length)) || zip.Count() < 1) return false;
    // Only reached once the package has opened as a ZIP with entries, so other input leaves pdf
    // untouched.
    if (!pdf.CreateNew(title.Data(), "XPS Document")) return false;
    pdf.embedAllText = true;  // new pages: their text goes out with its fonts

    uint64_t extracted = 0;
    for (int32_t i = 0; i < zip.Count() && pdf.PageCount() < kXpsMaxPages; ++i) {
        VZipEntry entry;
        if (!zip.GetEntry(i, &entry) || entry.directory || !EndsWithFpage(entry.name)) continue;
        // An oversized part is only skipped, while passing the total limit ends the loop; pages
        // made before that are kept.
        if (entry.compressedSize > kXpsMaxPartBytes || entry.uncompressedSize > kXpsMaxPartBytes) continue;
        if (extracted + entry.uncompressedSize > kXpsMaxTotalBytes) break;
        const VByteBuffer part = zip.ExtractEntry(i, nullptr, nullptr, nullptr);
        if (part.Size() == 0 || part.Size() > kXpsMaxPartBytes) continue;
        // The total grows by the bytes really extracted, and is tested again because these may
        // differ from the declared size. Parts that then fail to parse count as well.
        extracted += part.Size();
        if (extracted > kXpsMaxTotalBytes) break;
        VXml xml;
        // A part that is not readable XML costs only its own page. The size check above keeps the
        // cast to int32_t in range.
        if (!xml.Parse(part.Data(), int32_t(part.Size()))) continue;
        AddPage(xml, pdf);
    }
    return pdf.PageCount() > 0;
}
