#include "File/Document/VPdfFile/VPdfSvgRenderer.h"

#include "Base/Buffer/VBase64.h"
#include "Base/Number/VNumberText.h"

#include "Base/String/VPrintf.h"
#include "Base/Text/VUtf.h"
#include "File/Document/VPdfFile/VPdfGlyphRun.h"
#include "File/Image/VPngFile.h"
#include "File/Document/VPdfFile/VPdfFile.h"
#include "File/Document/VPdfFile/VPdfFonts.h"
#include "File/Document/VPdfFile/VPdfTrueType.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <initializer_list>

// ---- Text pieces ----------------------------------------------------------------------------

void VPdfAppendXmlEscaped(VString& out, const char* text, int32_t length) {
    if (text == nullptr || length <= 0) return;
    static const char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD
    int32_t plain = 0;                                  // start of the bytes still to copy as they are
    int32_t i = 0;
    while (i < length) {
        const uint8_t c = uint8_t(text[i]);
        if (c >= 0x80) {
            const int n = VUtf8SequenceLength(text + i, length - i);
            // XML 1.0 §2.2 leaves U+FFFE and U+FFFF out of Char; surrogates are ill-formed UTF-8.
            const bool nonCharacter =
                n == 3 && c == 0xEF && uint8_t(text[i + 1]) == 0xBF && (uint8_t(text[i + 2]) & 0xFE) == 0xBE;
            if (n >= 2 && !nonCharacter) {
                i += n;
                continue;
            }
            out.AppendBytes(text + plain, i - plain);
            uint32_t codePoint = 0;
            const int used = nonCharacter ? 3 : VUtf8DecodeCharLenient(text + i, length - i, &codePoint);
            out.AppendBytes(kReplacement, 3);
            i += used > 0 ? used : 1;
            plain = i;
            continue;
        }
        const char* entity = nullptr;
        switch (c) {
        case '&': entity = "&amp;"; break;
        case '<': entity = "&lt;"; break;
        case '>': entity = "&gt;"; break;
        case '"': entity = "&quot;"; break;
        case '\'': entity = "&#39;"; break;
        default:
            if (c >= 0x20 || c == '\t') {
                ++i;
                continue;
            }
            break;  // a control byte: dropped
        }
        out.AppendBytes(text + plain, i - plain);
        if (entity != nullptr) out.AppendCStr(entity);
        ++i;
        plain = i;
    }
    out.AppendBytes(text + plain, i - plain);
}

VString VPdfXmlEscape(const VString& text) {
    VString out;
    out.Reserve(text.Length());
    VPdfAppendXmlEscaped(out, text.Data(), text.Length());
    return out;
}

void VPdfAppendFixed2(VString& out, float value) {
    const double magnitude = std::fabs(double(value));
    if (!(magnitude < 1e9)) {
        char buffer[400];
        const int n = VSnprintf(buffer, sizeof buffer, "%.2f", double(value));
        if (n > 0) out.AppendBytes(buffer, n < int(sizeof buffer) ? n : int(sizeof buffer) - 1);
        return;
    }
    // A float's 24-bit significand times 100 fits a double's 53 bits, so the scaled value and its
    // fraction are exact and the rounding (ties away from zero, as the printf core rounds) is that
    // of the exact decimal expansion.
    const double scaled = magnitude * 100.0;
    double whole = std::floor(scaled);
    if (scaled - whole >= 0.5) whole += 1;
    uint64_t n = uint64_t(whole);
    char digits[24];
    int at = int(sizeof digits);
    for (int k = 0; k < 2; ++k) {
        digits[--at] = char('0' + n % 10);
        n /= 10;
    }
    digits[--at] = '.';
    at -= VWriteUInt64Digits(n, digits + at);
    // The printf core signs every negative value, even one that rounds to zero, but not -0.
    if (value < 0) digits[--at] = '-';
    out.AppendBytes(digits + at, int32_t(sizeof digits) - at);
}

namespace {

// One argument of a template: a number for "%.2f", "%.1f", "%.4f", "%.6f" or "%d", or a text for "%s".
struct Arg {
    Arg(float v) : number(v) {}
    Arg(int32_t v) : integer(v), isInteger(true) {}
    Arg(const char* s) : text(s), textLength(int32_t(std::strlen(s))), isText(true) {}
    Arg(const VString& s) : text(s.Data()), textLength(s.Length()), isText(true) {}
    float number = 0;
    int32_t integer = 0;
    const char* text = nullptr;
    int32_t textLength = 0;
    bool isInteger = false;
    bool isText = false;
};

// Appends tpl with each "%.2f", "%.1f", "%.4f", "%.6f", "%d" and "%s" replaced by the next argument, in the
// printf core's formats. Texts are inserted as given: callers escape what came from the file.
void Put(VString& out, const char* tpl, std::initializer_list<Arg> args) {
    const Arg* next = args.begin();
    const char* p = tpl;
    while (*p != 0) {
        const char* percent = std::strchr(p, '%');
        if (percent == nullptr) {
            out.AppendCStr(p);
            return;
        }
        out.AppendBytes(p, int32_t(percent - p));
        if (next == args.end()) return;  // a template with more markers than arguments: our mistake
        const Arg& a = *next++;
        if (std::strncmp(percent, "%.2f", 4) == 0) {
            VPdfAppendFixed2(out, a.number);
            p = percent + 4;
        } else if (std::strncmp(percent, "%.1f", 4) == 0 || std::strncmp(percent, "%.4f", 4) == 0 ||
                   std::strncmp(percent, "%.6f", 4) == 0) {
            char buffer[400];
            const int n = VSnprintf(buffer, sizeof buffer,
                                    percent[2] == '4'   ? "%.4f"
                                    : percent[2] == '6' ? "%.6f"
                                                        : "%.1f",
                                    double(a.number));
            if (n > 0) out.AppendBytes(buffer, n < int(sizeof buffer) ? n : int(sizeof buffer) - 1);
            p = percent + 4;
        } else if (std::strncmp(percent, "%d", 2) == 0) {
            char buffer[16];
            const int n = VSnprintf(buffer, sizeof buffer, "%d", a.integer);
            if (n > 0) out.AppendBytes(buffer, n);
            p = percent + 2;
        } else {  // "%s"
            out.AppendBytes(a.text, a.textLength);
            p = percent + 2;
        }
    }
}

int32_t ThemeChannel(int32_t value, int32_t theme, int32_t channel) {
    static const int32_t kNightBase[3] = {26, 29, 36};
    static const int32_t kSepia[3] = {245, 228, 195};
    static const int32_t kGreen[3] = {204, 232, 207};
    switch (theme) {
    case kVPdfThemeNight: return kNightBase[channel] + (255 - value) * 212 / 255;
    case kVPdfThemeSepia: return value * kSepia[channel] / 255;
    case kVPdfThemeGreen: return value * kGreen[channel] / 255;
    default: return value;
    }
}

// "#RRGGBB" of a colour word's top three bytes, not themed (annotation colours).
void AppendHexColor(VString& out, int32_t red, int32_t green, int32_t blue) {
    static const char kHex[] = "0123456789ABCDEF";
    const char text[7] = {'#',
                          kHex[(red >> 4) & 15],
                          kHex[red & 15],
                          kHex[(green >> 4) & 15],
                          kHex[green & 15],
                          kHex[(blue >> 4) & 15],
                          kHex[blue & 15]};
    out.AppendBytes(text, 7);
}

// ---- Images ---------------------------------------------------------------------------------

bool CacheHolds(const VPdfImageDataCache& cache, const VPdfImage& image, const VPdfSharedBytes& source,
                bool png, int32_t drawnWidth, int32_t drawnHeight) {
    return !cache.base64.IsEmpty() && cache.png == png && cache.source.Data() == source.Data() &&
           cache.source.Size() == source.Size() && cache.pixelWidth == image.pixelWidth &&
           cache.pixelHeight == image.pixelHeight && cache.drawnWidth == drawnWidth &&
           cache.drawnHeight == drawnHeight;
}

// The Base64 of a PNG of width x height RGBA pixels; empty when they cannot be encoded.
VString PngBase64(const VByteBuffer& pixels, int32_t width, int32_t height) {
    VPngFile encoder;
    if (width <= 0 || height <= 0 || !encoder.SetPixels(uint32_t(width), uint32_t(height), 6, 8, pixels))
        return VString();
    const VByteBuffer file = encoder.Serialize();
    return file.IsEmpty() ? VString() : file.ToBase64();
}

// Whether a picture is drawn larger than its pixels without /Interpolate: shown as blocks.
bool DrawnAsBlocks(const VPdfImage& image) {
    return !image.interpolate &&
           (float(image.pixelWidth) < image.width || float(image.pixelHeight) < image.height);
}

// The pixels of such a picture enlarged pixel for pixel by whole factors up to its drawn size in
// points: viewers smooth a picture they enlarge, which would blur what the raster shows as blocks (a
// code to scan, a small icon), while one near its drawn size stays sharp. False when it is not so
// drawn or the enlarged picture would pass a million pixels (it is then embedded as it is).
bool EnlargeBlocks(const VPdfImage& image, const VByteBuffer& pixels, VByteBuffer& out, int32_t* width,
                   int32_t* height) {
    if (!DrawnAsBlocks(image) || image.pixelWidth <= 0 || image.pixelHeight <= 0) return false;
    const int64_t kx = std::clamp<int64_t>(int64_t(image.width / float(image.pixelWidth)), 1, 1 << 20);
    const int64_t ky = std::clamp<int64_t>(int64_t(image.height / float(image.pixelHeight)), 1, 1 << 20);
    const int64_t w = image.pixelWidth * kx, h = image.pixelHeight * ky;
    if ((kx == 1 && ky == 1) || w * h > (int64_t(1) << 20) ||
        int64_t(pixels.Size()) < int64_t(image.pixelWidth) * image.pixelHeight * 4 ||
        !out.Allocate(uint32_t(w * h * 4)))
        return false;
    uint8_t* o = out.MutableData();
    const uint8_t* in = pixels.Data();
    for (int64_t y = 0; y < h; ++y)
        for (int64_t x = 0; x < w; ++x, o += 4) memcpy(o, in + ((y / ky) * image.pixelWidth + x / kx) * 4, 4);
    *width = int32_t(w);
    *height = int32_t(h);
    return true;
}

// The pixels a page's largest usual view shows an image at, for pictureScale pixels per point
// (VPdfSvgPictureScale); the image's own size when the scale is 0 or gives no finite size.
void ShownPixels(const VPdfImage& image, float pictureScale, int32_t* width, int32_t* height) {
    *width = image.pixelWidth;
    *height = image.pixelHeight;
    const double w = std::ceil(std::fabs(double(image.width)) * pictureScale);
    const double h = std::ceil(std::fabs(double(image.height)) * pictureScale);
    if (!(pictureScale > 0) || !std::isfinite(w) || !std::isfinite(h)) return;
    *width = int32_t(std::clamp(w, 1.0, double(image.pixelWidth)));
    *height = int32_t(std::clamp(h, 1.0, double(image.pixelHeight)));
}

// The Base64 of the image's JPEG bytes or of a PNG made from its pixels, from the record's cache
// when it still stands for the image; empty when there is nothing to draw or it cannot be encoded.
// *png says which. A fresh encoding is kept while the document's budget allows. A JPEG 2000
// picture kept as its bytes is decoded for pictureScale (ShownPixels) as the raster path decodes
// it for its drawn size: with the resolution levels left out that still cover it, else whole.
VString ImageBase64(VPdfImage& image, VPdfImageBudget& budget, float pictureScale, bool* png) {
    *png = image.jpeg.IsEmpty();
    const bool coded = *png && image.pixels.IsEmpty() && !image.jpx.IsEmpty();
    const VPdfSharedBytes source = coded ? image.jpx : *png ? VPdfSharedBytes(image.pixels) : image.jpeg;
    if (source.IsEmpty()) return VString();
    // The cache stands for the kept bytes and the size they were decoded for.
    int32_t shownWidth = 0, shownHeight = 0;
    if (coded) ShownPixels(image, pictureScale, &shownWidth, &shownHeight);
    if (CacheHolds(image.svgData, image, source, *png, shownWidth, shownHeight)) return image.svgData.base64;
    VString text;
    if (*png) {
        VByteBuffer pixels = image.pixels;
        int32_t pw = image.pixelWidth, ph = image.pixelHeight;
        bool whole = true;
        if (coded && (!VPdfImagePixels(image, shownWidth, shownHeight, pixels, &pw, &ph, &whole) ||
                      (whole && (pw != image.pixelWidth || ph != image.pixelHeight)) ||
                      (!whole && (pw > image.pixelWidth || ph > image.pixelHeight))))
            return VString();
        // A reduced picture has more pixels than the view shows, so it is never drawn as blocks.
        VByteBuffer blocks;
        int32_t w = 0, h = 0;
        text = whole && EnlargeBlocks(image, pixels, blocks, &w, &h) ? PngBase64(blocks, w, h)
                                                                     : PngBase64(pixels, pw, ph);
        if (text.IsEmpty()) return text;
    } else {
        text = VBase64Text(image.jpeg.Data(), image.jpeg.Size());
    }
    if (!text.IsEmpty() && int64_t(text.Length()) <= budget.svgLimit - budget.svgUsed) {
        budget.svgUsed += text.Length();
        image.svgData.source = source;
        image.svgData.pixelWidth = image.pixelWidth;
        image.svgData.pixelHeight = image.pixelHeight;
        image.svgData.drawnWidth = shownWidth;
        image.svgData.drawnHeight = shownHeight;
        image.svgData.png = *png;
        image.svgData.base64 = text;
    }
    return text;
}

// ---- Page items -----------------------------------------------------------------------------

void AppendPathData(VString& d, const VPdfPath& path) {
    for (const VPdfPathSegment& s : path.segments) {
        switch (s.kind) {
        case kVPdfSegmentMove: Put(d, "M%.2f %.2f ", {s.a, s.b}); break;
        case kVPdfSegmentLine: Put(d, "L%.2f %.2f ", {s.a, s.b}); break;
        case kVPdfSegmentCurve:
            Put(d, "C%.2f %.2f %.2f %.2f %.2f %.2f ", {s.a, s.b, s.c, s.d, s.e, s.f});
            break;
        case kVPdfSegmentRect: Put(d, "M%.2f %.2f h%.2f v%.2f h%.2f Z ", {s.a, s.b, s.c, s.d, -s.c}); break;
        case kVPdfSegmentClose: d.AppendCStr("Z "); break;
        default: break;  // not a kind producers write
        }
    }
}

// The CSS name of a blend mode; empty for normal.
const char* BlendCss(int32_t mode) {
    static constexpr const char* kCss[kVPdfBlendCount] = {
        "",           "multiply",   "screen",     "overlay",    "darken",    "lighten", "color-dodge",
        "color-burn", "hard-light", "soft-light", "difference", "exclusion", "hue",     "saturation",
        "color",      "luminosity"};
    return mode > kVPdfBlendNormal && mode < kVPdfBlendCount ? kCss[mode] : "";
}

// The style that blends an item in a blend mode with what lies under it; nothing for normal.
void AppendBlendStyle(VString& out, int32_t mode) {
    if (mode > kVPdfBlendNormal && mode < kVPdfBlendCount)
        Put(out, " style=\"mix-blend-mode:%s\"", {BlendCss(mode)});
}

// The name of the page's (or an appearance's) clip ids: "pc<page>" or "pc<page>l<layer>".
VString ClipSpace(const VPdfPage& page) {
    return page.layer > 0 ? VString::Format("pc%dl%d", page.index + 1, page.layer)
                          : VString::Format("pc%d", page.index + 1);
}

// The clip-path attribute of region clip of the page; nothing for none.
void AppendClipAttribute(VString& out, const VPdfPage& page, int32_t clip) {
    if (clip >= 0 && clip < page.clips.Count())
        Put(out, " clip-path=\"url(#%sk%d)\"", {ClipSpace(page), clip});
}

// Groups, one per region, for the regions that hold region clip (outermost first), so that an
// item drawn inside them with the clip-path of its own region is clipped by all of them; readers
// differ on a clip-path set on a clipPath element, but all nest groups. At most
// kSvgClipNesting of them, the innermost. Returns how many were opened.
constexpr int32_t kSvgClipNesting = 32;
int32_t OpenClipGroups(VString& out, const VPdfPage& page, int32_t clip) {
    int32_t chain[kSvgClipNesting];
    int32_t n = 0;
    if (clip < 0 || clip >= page.clips.Count()) return 0;
    for (int32_t at = page.clips[clip].clip; at >= 0 && n < kSvgClipNesting; at = page.clips[at].clip)
        chain[n++] = at;
    for (int32_t i = n - 1; i >= 0; --i) {
        out.AppendCStr("<g");
        AppendClipAttribute(out, page, chain[i]);
        out.AppendCStr(">");
    }
    return n;
}
void CloseClipGroups(VString& out, int32_t groups) {
    for (int32_t i = 0; i < groups; ++i) out.AppendCStr("</g>");
}

// The page's clipping regions as clip paths, each clipped by the region it lies in.
void AppendTextClipShapes(VString& out, const VPdfPage& page, const VPdfPath& region,
                          VPdfGlyphSource* source);

void AppendClips(VString& out, const VPdfPage& page, VPdfGlyphSource* source = nullptr) {
    if (page.clips.IsEmpty()) return;
    out.AppendCStr("<defs>");
    VString d;
    for (int32_t i = 0; i < page.clips.Count(); ++i) {
        const VPdfPath& region = page.clips[i];
        d.Clear();
        AppendPathData(d, region);
        // An empty region clips everything away: an empty path element does so.
        Put(out, "<clipPath id=\"%sk%d\" clipPathUnits=\"userSpaceOnUse\"", {ClipSpace(page), i});
        if (region.textFirst >= 0) {
            out.AppendCStr(">");
            AppendTextClipShapes(out, page, region, source);
            out.AppendCStr("</clipPath>");
            continue;
        }
        Put(out, "><path d=\"%s\" clip-rule=\"%s\"/></clipPath>",
            {d, region.evenOdd ? "evenodd" : "nonzero"});
    }
    out.AppendCStr("</defs>");
}

// The page's transparency groups (VPdfGroup) as <g> elements, which SVG composites as one, around
// the items of one kind (paths, images or text runs) each holds: the group's opacity, blend mode
// and isolation as attributes, its soft mask as a <mask> of the mask's values as a gray picture
// ("pc<page>m<group>k<kind>", written once for all the groups of the kind that share it). Items are handed
// over in order; groups whose ranges do not nest in the open ones are left out (their items drawn alone).
class SvgGroups {
public:
    SvgGroups(const VPdfPage& page, int32_t kind) : page_(page), kind_(kind) {}
    ~SvgGroups() = default;
    SvgGroups(const SvgGroups&) = delete;
    SvgGroups& operator=(const SvgGroups&) = delete;

    // Before item i: closes the groups that ended, opens those that begin by i and hold it. Groups
    // suspended while items of another kind were drawn open again if they still hold it.
    void Before(VString& out, int32_t i) {
        if (suspended_) {
            while (open_.Count() > 0 && End(open_[open_.Count() - 1]) <= i) open_.Truncate(open_.Count() - 1);
            for (int32_t k = 0; k < open_.Count(); ++k) Open(out, open_[k]);
            suspended_ = false;
        }
        while (open_.Count() > 0 && End(open_[open_.Count() - 1]) <= i) Close(out);
        for (; next_ < page_.groups.Count(); ++next_) {
            int32_t first, end;
            page_.groups[next_].Range(kind_, &first, &end);
            if (first > i) break;
            if (end <= i || end <= first) continue;
            if (open_.Count() > 0 && end > End(open_[open_.Count() - 1])) continue;
            if (open_.Count() >= VPdfLimits::kMaxGroupDepth || !open_.Push(next_)) continue;
            Open(out, next_);
        }
    }
    // Closes the open groups for items of another kind painted in between; the next Before opens
    // those that still hold its item (each then composites as two layers).
    void Suspend(VString& out) {
        if (suspended_) return;
        for (int32_t k = 0; k < open_.Count(); ++k) out.AppendCStr("</g>");
        suspended_ = open_.Count() > 0;
    }
    void Finish(VString& out) {
        if (suspended_) open_.Truncate(0);
        suspended_ = false;
        while (open_.Count() > 0) Close(out);
    }

private:
    int32_t End(int32_t g) const {
        int32_t first, end;
        page_.groups[g].Range(kind_, &first, &end);
        return end;
    }
    void Close(VString& out) {
        open_.Truncate(open_.Count() - 1);
        out.AppendCStr("</g>");
    }
    void Open(VString& out, int32_t g) {
        const VPdfGroup& group = page_.groups[g];
        int32_t maskId = -1;
        if (!group.maskValues.IsEmpty() && group.maskWidth > 0 && group.maskHeight > 0 &&
            int64_t(group.maskWidth) * group.maskHeight <= int64_t(group.maskValues.Size()))
            maskId = Mask(out, g);
        out.AppendCStr("<g");
        if (group.alpha != 255) Put(out, " opacity=\"%.4f\"", {float(group.alpha) / 255});
        if (maskId >= 0) Put(out, " mask=\"url(#%sm%dk%d)\"", {ClipSpace(page_), maskId, kind_});
        const char* css = BlendCss(group.blend);
        if (css[0] != 0 && group.isolated) Put(out, " style=\"mix-blend-mode:%s;isolation:isolate\"", {css});
        else if (css[0] != 0) Put(out, " style=\"mix-blend-mode:%s\"", {css});
        else if (group.isolated) out.AppendCStr(" style=\"isolation:isolate\"");
        out.AppendCStr(">");
    }
    // The id of the group's mask, written here when no group before it wrote the same values.
    int32_t Mask(VString& out, int32_t g) {
        const VPdfGroup& group = page_.groups[g];
        for (int32_t k = 0; k < written_.Count(); ++k)
            if (written_[k] == group.maskValues.Data()) return writtenIds_[k];
        VByteBuffer gray;
        const int64_t count = int64_t(group.maskWidth) * group.maskHeight;
        if (count * 4 > 0x7FFFFFFF || !gray.Allocate(uint32_t(count * 4))) return -1;
        uint8_t* p = gray.MutableData();
        for (int64_t i = 0; i < count; ++i) {
            p[i * 4] = p[i * 4 + 1] = p[i * 4 + 2] = group.maskValues.Data()[i];
            p[i * 4 + 3] = 255;
        }
        const VString data = PngBase64(gray, group.maskWidth, group.maskHeight);
        if (data.IsEmpty() || !written_.Push(group.maskValues.Data())) return -1;
        if (!writtenIds_.Push(g)) {
            written_.Truncate(written_.Count() - 1);
            return -1;
        }
        // The values cover the box the mask group painted; the rest of the page takes the value
        // outside it (a mask's own default is 0, which hides).
        const float x = float(group.maskLeft) / group.maskScale, y = float(group.maskTop) / group.maskScale,
                    w = float(group.maskWidth) / group.maskScale,
                    h = float(group.maskHeight) / group.maskScale;
        const float pageWidth = std::max(page_.width, x + w), pageHeight = std::max(page_.height, y + h);
        Put(out,
            "<mask id=\"%sm%dk%d\" maskUnits=\"userSpaceOnUse\" x=\"0\" y=\"0\" width=\"%.2f\" "
            "height=\"%.2f\">",
            {ClipSpace(page_), g, kind_, pageWidth, pageHeight});
        if (group.maskOutside != 0) {
            Put(out, "<rect width=\"%.2f\" height=\"%.2f\" fill=\"", {pageWidth, pageHeight});
            AppendHexColor(out, group.maskOutside, group.maskOutside, group.maskOutside);
            out.AppendCStr("\"/>");
        }
        Put(out,
            "<image x=\"%.2f\" y=\"%.2f\" width=\"%.2f\" height=\"%.2f\" preserveAspectRatio=\"none\" "
            "href=\"data:image/png;base64,%s\"/></mask>",
            {x, y, w, h, data});
        return g;
    }

    const VPdfPage& page_;
    int32_t kind_;
    VGrowArray<const uint8_t*> written_;  // the mask values written so far
    VGrowArray<int32_t> writtenIds_;      // the id each was written under
    VGrowArray<int32_t> open_;
    bool suspended_ = false;  // open_ holds groups whose elements were closed (Suspend)
    int32_t next_ = 0;
};

// A fill drawn from a picture (a shading): the picture at its box, clipped to the path (a clip path
// of the path's own, "pc<page>f<index>") within the path's region. False when the picture cannot
// be encoded (the path's mean colour is drawn instead).
bool AppendPictureFill(VString& out, const VPdfPage& page, const VPdfPath& path, int32_t index,
                       const VString& d) {
    const VString data = PngBase64(path.fillPixels, path.fillPixelWidth, path.fillPixelHeight);
    if (data.IsEmpty()) return false;
    const int32_t groups = OpenClipGroups(out, page, path.clip);
    const bool clipped = path.clip >= 0 && path.clip < page.clips.Count();
    if (clipped) {
        out.AppendCStr("<g");
        AppendClipAttribute(out, page, path.clip);
        out.AppendCStr(">");
    }
    Put(out,
        "<clipPath id=\"%sf%d\" clipPathUnits=\"userSpaceOnUse\"><path d=\"%s\" "
        "clip-rule=\"%s\"/></clipPath>",
        {ClipSpace(page), index, d, path.evenOdd ? "evenodd" : "nonzero"});
    Put(out,
        "<image x=\"%.2f\" y=\"%.2f\" width=\"%.2f\" height=\"%.2f\" href=\"data:image/png;base64,%s\" "
        "preserveAspectRatio=\"none\" clip-path=\"url(#%sf%d)\"",
        {path.fillBox.x, path.fillBox.y, path.fillBox.width, path.fillBox.height, data, ClipSpace(page),
         index});
    AppendBlendStyle(out, path.blend);
    out.AppendCStr("/>");
    if (clipped) out.AppendCStr("</g>");
    CloseClipGroups(out, groups);
    return true;
}

// A picture fill that is exactly a gradient (VPdfGradient), as an SVG gradient over the path: the
// gradient's space is placed on the page by gradientTransform, its colours pad beyond the ends.
bool AppendGradientFill(VString& out, const VPdfPage& page, const VPdfPath& path, int32_t index,
                        const VString& d, int32_t theme) {
    const VPdfGradient& g = path.gradient;
    const int32_t stops = int32_t(g.stops.Size() / 8);
    if ((g.kind != 2 && g.kind != 3) || stops < 2) return false;
    const float* c = g.coords;
    const float* m = g.matrix;
    if (g.kind == 2)
        Put(out,
            "<linearGradient id=\"%sg%d\" gradientUnits=\"userSpaceOnUse\" x1=\"%.4f\" y1=\"%.4f\" "
            "x2=\"%.4f\" y2=\"%.4f\"",
            {ClipSpace(page), index, c[0], c[1], c[2], c[3]});
    else
        Put(out,
            "<radialGradient id=\"%sg%d\" gradientUnits=\"userSpaceOnUse\" fx=\"%.4f\" fy=\"%.4f\" "
            "cx=\"%.4f\" cy=\"%.4f\" r=\"%.4f\"",
            {ClipSpace(page), index, c[0], c[1], c[2], c[3], c[4]});
    Put(out, " gradientTransform=\"matrix(%.6f %.6f %.6f %.6f %.4f %.4f)\" spreadMethod=\"pad\">",
        {m[0], m[1], m[2], m[3], m[4], m[5]});
    for (int32_t i = 0; i < stops; ++i) {
        float offset;
        uint32_t colour;
        memcpy(&offset, g.stops.Data() + i * 8, 4);
        memcpy(&colour, g.stops.Data() + i * 8 + 4, 4);
        Put(out, "<stop offset=\"%.4f\" stop-color=\"%s\"",
            {offset, VPdfThemeColorCss(colour, theme, false)});
        if ((colour & 0xFF) != 0xFF) Put(out, " stop-opacity=\"%.4f\"", {float(colour & 0xFF) / 255});
        out.AppendCStr("/>");
    }
    out.AppendCStr(g.kind == 2 ? "</linearGradient>" : "</radialGradient>");
    const int32_t groups = OpenClipGroups(out, page, path.clip);
    Put(out, "<path d=\"%s\" fill=\"url(#%sg%d)\" stroke=\"none\"", {d, ClipSpace(page), index});
    if (path.evenOdd) out.AppendCStr(" fill-rule=\"evenodd\"");
    AppendClipAttribute(out, page, path.clip);
    AppendBlendStyle(out, path.blend);
    out.AppendCStr("/>");
    CloseClipGroups(out, groups);
    return true;
}

// Draws the page's path at index (d: scratch for its path data).
void AppendPath(VString& out, const VPdfPage& page, int32_t index, int32_t theme, VString& d) {
    const VPdfPath& path = page.paths[index];
    d.Clear();
    AppendPathData(d, path);
    if (d.IsEmpty()) return;
    const bool pictured = path.fill && !path.fillPixels.IsEmpty() &&
                          (AppendGradientFill(out, page, path, index, d, theme) ||
                           AppendPictureFill(out, page, path, index, d));
    if (pictured && !path.stroke) return;
    const VString fill =
        path.fill && !pictured ? VPdfThemeColorCss(path.fillColor, theme, false) : VString("none");
    const VString stroke = path.stroke ? VPdfThemeColorCss(path.strokeColor, theme, false) : VString("none");
    const int32_t clipGroups = OpenClipGroups(out, page, path.clip);
    Put(out, "<path d=\"%s\" fill=\"%s\" stroke=\"%s\" stroke-width=\"%.2f\" stroke-linecap=\"round\"",
        {d, fill, stroke, path.lineWidth});
    if (path.evenOdd && path.fill) out.AppendCStr(" fill-rule=\"evenodd\"");
    // Constant opacity (the colours' alpha).
    if (path.fill && !pictured && (path.fillColor & 0xFF) != 0xFF)
        Put(out, " fill-opacity=\"%.4f\"", {float(path.fillColor & 0xFF) / 255});
    if (path.stroke && (path.strokeColor & 0xFF) != 0xFF)
        Put(out, " stroke-opacity=\"%.4f\"", {float(path.strokeColor & 0xFF) / 255});
    AppendClipAttribute(out, page, path.clip);
    AppendBlendStyle(out, path.blend);
    out.AppendCStr("/>");
    CloseClipGroups(out, clipGroups);
}

void AppendImage(VString& out, VPdfPage& page, int32_t index, VPdfImageBudget& budget, float pictureScale) {
    VPdfImage& image = page.images[index];
    if (image.pixelWidth <= 0 || image.pixelHeight <= 0) return;
    bool png = false;
    const VString data = ImageBase64(image, budget, pictureScale, &png);
    if (data.IsEmpty()) return;
    const int32_t clipGroups = OpenClipGroups(out, page, image.clip);
    Put(out,
        png ? "<image x=\"%.2f\" y=\"%.2f\" width=\"%.2f\" height=\"%.2f\" "
              "href=\"data:image/png;base64,%s\" "
              "preserveAspectRatio=\"none\""
            : "<image x=\"%.2f\" y=\"%.2f\" width=\"%.2f\" height=\"%.2f\" "
              "href=\"data:image/jpeg;base64,%s\" "
              "preserveAspectRatio=\"none\"",
        {image.x, image.y, image.width, image.height, data});
    // Drawn larger than its pixels without /Interpolate, a picture shows its pixels as blocks,
    // as the raster draws it, rather than smoothed by the viewer.
    if (DrawnAsBlocks(image)) out.AppendCStr(" image-rendering=\"optimizeSpeed\"");
    AppendClipAttribute(out, page, image.clip);
    AppendBlendStyle(out, image.blend);
    out.AppendCStr("/>");
    CloseClipGroups(out, clipGroups);
}

bool Contains(const VString& text, const char* word) { return text.Find(word) >= 0; }

// The embedded TrueType face of the font a run names, looked up once for a row of runs in one font.
class RunFonts {
public:
    explicit RunFonts(const VPdfFile& document) : document_(document) {}

    // The opened face for fontName, or null when the document embeds no usable TrueType program
    // for it (a face that cannot be opened draws nothing, as no outline can be read from it).
    const VPdfTrueTypeFace* Face(const VString& fontName) {
        if (!looked_ || fontName != name_) {
            looked_ = true;
            name_ = fontName;
            opened_ = false;
            const int32_t index =
                VPdfFindEmbeddedFont(document_.fonts.begin(), document_.fonts.Count(), fontName);
            const VPdfFontInfo* font = document_.GetFont(index);
            if (font != nullptr && !font->fontProgram.IsEmpty()) {
                opened_ = face_.Open(font->fontProgram.Data(), int64_t(font->fontProgram.Size()));
            }
        }
        return opened_ ? &face_ : nullptr;
    }

private:
    const VPdfFile& document_;
    VString name_;           // the font name last looked up
    bool looked_ = false;    // name_ holds a looked-up name
    bool opened_ = false;    // face_ is that font's opened program
    VPdfTrueTypeFace face_;  // points into the document's font record
};

// Where the run's baseline starts: its box's left edge, or its right edge when the baseline runs
// leftwards (mirrored or upside-down text), whose box lies left of the start.
float RunStart(const VPdfTextRun& run) { return run.glyphMatrix[0] < 0 ? run.x + run.width : run.x; }

// The run's characters as glyph outlines: each code point's outline, in em units with y up,
// scaled by the font size from the pen position on the baseline; the pen moves by each glyph's
// advance (0.6 em when the font gives none), also for characters without an outline. Appends one
// "pdf-ttf-glyph" path and returns true when any outline was drawn.
bool AppendGlyphOutlines(VString& out, const VPdfTrueTypeFace& face, const VPdfTextRun& run, float baseline,
                         const VString& color, const VString& turn, VString& glyphs, VPdfPath& path) {
    glyphs.Clear();
    const float size = run.fontSize;
    float pen = RunStart(run);
    const char* text = run.text.Data();
    const int32_t length = run.text.Length();
    for (int32_t i = 0; i < length;) {
        int32_t n = 1;
        const uint32_t codePoint = VPdfUtf8DecodeAt(text, length, i, &n);
        i += n;
        path.Clear();
        const uint32_t glyph = face.GlyphIndex(codePoint);
        const float advance = face.Advance(glyph, 0.6f);
        if (face.DecodeGlyph(glyph, path)) {
            for (const VPdfPathSegment& s : path.segments) {
                switch (s.kind) {
                case kVPdfSegmentMove:
                    Put(glyphs, "M%.2f %.2f ", {size * s.a + pen, baseline - size * s.b});
                    break;
                case kVPdfSegmentLine:
                    Put(glyphs, "L%.2f %.2f ", {size * s.a + pen, baseline - size * s.b});
                    break;
                case kVPdfSegmentCurve:
                    Put(glyphs, "C%.2f %.2f %.2f %.2f %.2f %.2f ",
                        {size * s.a + pen, baseline - size * s.b, size * s.c + pen, baseline - size * s.d,
                         size * s.e + pen, baseline - size * s.f});
                    break;
                case kVPdfSegmentClose: glyphs.AppendCStr("Z "); break;
                default: break;
                }
            }
        }
        pen += advance * size;
    }
    path.Clear();
    if (glyphs.IsEmpty()) return false;
    Put(out, "<path class=\"pdf-ttf-glyph\" d=\"%s\" fill=\"%s\"%s/>", {glyphs, color, turn});
    return true;
}

// The transform attribute that turns, slants or mirrors a run drawn level from its start on the
// baseline as the document does about that point; empty for level upright text.
void RunTransform(VString& out, const VPdfTextRun& run, float x, float baseline) {
    out.Clear();
    const float* m = run.glyphMatrix;
    if (m[0] == 1 && m[1] == 0 && m[2] == 0 && m[3] == 1) return;
    const float e = x - m[0] * x - m[2] * baseline;
    const float f = baseline - m[1] * x - m[3] * baseline;
    Put(out, " transform=\"matrix(%.4f %.4f %.4f %.4f %.2f %.2f)\"", {m[0], m[1], m[2], m[3], e, f});
}

// The characters that stand in for the Symbol font's private-use glyphs (bracket, brace and
// integral pieces, rule extenders, sans and serif marks) when a run is drawn with a substitute
// family, which has no glyph at those private-use points; 0 where a character is left as it is.
uint32_t DrawableSymbolPiece(uint32_t codePoint) {
    static constexpr uint16_t kPieces[] = {
        0x203E, 0x23D0, 0x23AF, 0x00AE, 0x00A9, 0x2122,  // U+F8E5 radicalex .. U+F8EA trademarksans
        0x239B, 0x239C, 0x239D, 0x23A1, 0x23A2, 0x23A3,  // parenleft, bracketleft: top, extender, bottom
        0x23A7, 0x23A8, 0x23A9, 0x23AA, 0x23AE,          // braceleft top, middle, bottom; braceex; integralex
        0x239E, 0x239F, 0x23A0, 0x23A4, 0x23A5, 0x23A6,  // parenright, bracketright
        0x23AB, 0x23AC, 0x23AD,                          // braceright top, middle, bottom (U+F8FE)
    };
    static_assert(sizeof(kPieces) / sizeof(kPieces[0]) == 0xF8FE - 0xF8E5 + 1);
    if (codePoint >= 0xF8E5 && codePoint <= 0xF8FE) return kPieces[codePoint - 0xF8E5];
    if (codePoint >= 0xF6D9 && codePoint <= 0xF6DB) return kPieces[codePoint - 0xF6D9 + 3];  // serif marks
    return 0;
}

// Appends a run's text, escaped, with the Symbol font's private-use pieces drawn as their
// standard characters.
void AppendDrawableText(VString& out, const VString& text, VString& scratch);

void AppendGlyphData(VString& out, const VPdfPath& path);
void AppendGlyphMatrix(VString& out, const VPdfGlyphRunTrailer& t, const float* m, float x, float y);

// A clipping region set by text: its runs' glyph outlines where the document's font gives them (as
// the raster clips), else the runs as text elements in the substitute family, fitted to their widths.
void AppendTextClipShapes(VString& out, const VPdfPage& page, const VPdfPath& region,
                          VPdfGlyphSource* source) {
    VString escaped, scratch, turn;
    VGrowArray<VPdfPlacedGlyph> placed;
    for (int32_t i = region.textFirst; i < region.textFirst + region.textCount; ++i) {
        const VPdfTextRun* run = page.textRuns.At(i);
        if (run == nullptr || run->text.IsEmpty()) continue;
        VPdfGlyphRunTrailer t;
        if (source != nullptr && source->Begin(page, *run, placed, &t)) {
            const float* m = run->glyphMatrix;
            for (int32_t g = 0; g < placed.Count(); ++g) {
                const VPdfPlacedGlyph& glyph = placed[g];
                const VPdfPath* outline = source->Outline(glyph.code, nullptr);
                if (outline == nullptr) continue;
                out.AppendCStr("<path d=\"");
                AppendGlyphData(out, *outline);
                out.AppendCStr("\" transform=\"matrix(");
                AppendGlyphMatrix(out, t, m, t.startX + glyph.x * m[0], t.baseline + glyph.x * m[1]);
                out.AppendCStr("\"/>");
            }
            continue;
        }
        escaped.Clear();
        AppendDrawableText(escaped, run->text, scratch);
        const float baseline = run->y + 0.86f * run->fontSize;
        RunTransform(turn, *run, RunStart(*run), baseline);
        Put(out, "<text x=\"%.2f\" y=\"%.2f\" font-size=\"%.2f\" font-family=\"serif\"",
            {RunStart(*run), baseline, run->fontSize});
        if (run->width > 0) Put(out, " textLength=\"%.2f\" lengthAdjust=\"spacingAndGlyphs\"", {run->width});
        Put(out, "%s xml:space=\"preserve\">%s</text>", {turn, escaped});
    }
}

void AppendDrawableText(VString& out, const VString& text, VString& scratch) {
    const char* bytes = text.Data();
    const int32_t length = text.Length();
    if (memchr(bytes, 0xEF, size_t(length)) == nullptr) {  // every U+F000..U+FFFF starts with 0xEF
        VPdfAppendXmlEscaped(out, bytes, length);
        return;
    }
    scratch.Clear();
    for (int32_t i = 0; i < length;) {
        int32_t n = 1;
        const uint32_t codePoint = VPdfUtf8DecodeAt(bytes, length, i, &n);
        const uint32_t piece = DrawableSymbolPiece(codePoint);
        if (piece != 0) {
            char encoded[4];
            scratch.AppendBytes(encoded, VUtf8EncodeChar(piece, encoded));
        } else {
            scratch.AppendBytes(bytes + i, n);
        }
        i += n;
    }
    VPdfAppendXmlEscaped(out, scratch.Data(), scratch.Length());
}

// Glyph outlines are thousands of these: written digit by digit rather than through the formatter.
void AppendInteger(VString& out, int32_t value) {
    char digits[12];
    char* at = digits + sizeof digits;
    at -= VWriteUInt64Digits(value < 0 ? 0u - uint32_t(value) : uint32_t(value), at);
    if (value < 0) *--at = '-';
    out.AppendBytes(at, int32_t(digits + sizeof digits - at));
}

// An outline in thousandths of an em (y up) as path data.
void AppendGlyphData(VString& out, const VPdfPath& path) {
    auto point = [&out](float x, float y) {
        AppendInteger(out, int32_t(std::lround(std::clamp(x * 1000.0f, -1.0e8f, 1.0e8f))));
        out.AppendCStr(" ");
        AppendInteger(out, int32_t(std::lround(std::clamp(y * 1000.0f, -1.0e8f, 1.0e8f))));
    };
    for (const VPdfPathSegment& s : path.segments) {
        switch (s.kind) {
        case kVPdfSegmentMove:
            out.AppendCStr("M");
            point(s.a, s.b);
            break;
        case kVPdfSegmentLine:
            out.AppendCStr("L");
            point(s.a, s.b);
            break;
        case kVPdfSegmentCurve:
            out.AppendCStr("C");
            point(s.a, s.b);
            out.AppendCStr(" ");
            point(s.c, s.d);
            out.AppendCStr(" ");
            point(s.e, s.f);
            break;
        case kVPdfSegmentClose: out.AppendCStr("Z"); break;
        default: break;
        }
    }
}

// Draws a run from its recorded glyphs: each glyph's outline once per page in defs (an id
// "p<page>g<n>", so that pages side by side in one document do not share ids), used where the
// glyph stands; then the run's text, invisible, with every character placed at its glyph, for
// selection, search and copy. False when the run has no recorded glyphs that can be drawn.
// The entries of a placed glyph's matrix (its em outline, y up, to the page at x, y), after "matrix(",
// with the closing parenthesis.
void AppendGlyphMatrix(VString& out, const VPdfGlyphRunTrailer& t, const float* m, float x, float y) {
    const float k = t.size / 1000.0f;
    // In "%.6g" form: the scale of a glyph's em square needs more digits than positions.
    const float scales[4] = {k * t.scale * m[0], k * t.scale * m[1], -k * m[2], -k * m[3]};
    // Every glyph of a run has the same four entries: they are formatted once and copied after.
    thread_local float last[4] = {0, 0, 0, 0};
    thread_local char text[128];
    thread_local int32_t textLength = 0;
    if (textLength == 0 || memcmp(last, scales, sizeof scales) != 0) {
        textLength = 0;
        for (int32_t i = 0; i < 4; ++i) {
            const float value = std::isfinite(scales[i]) ? scales[i] : 0.0f;
            const int n = VSnprintf(text + textLength, sizeof text - size_t(textLength),
                                    i == 0 ? "%.6g" : " %.6g", double(value));
            if (n <= 0 || textLength + n >= int32_t(sizeof text)) {
                textLength = 0;
                break;
            }
            textLength += n;
        }
        memcpy(last, scales, sizeof scales);
    }
    out.AppendBytes(text, textLength);
    Put(out, " %.2f %.2f)", {x, y});
}

bool AppendRecordedRun(VString& out, VString& defs, VGrowArray<uint8_t>& defined, const VPdfPage& page,
                       const VPdfTextRun& run, const VString& color, int32_t theme, VPdfGlyphSource& source,
                       VGrowArray<VPdfPlacedGlyph>& placed, VString& layer, VString& positions) {
    VPdfGlyphRunTrailer t;
    if (!source.Begin(page, run, placed, &t)) return false;
    const VPdfFontData* font = source.CurrentFont();
    const float* m = run.glyphMatrix;
    const bool visible = (run.color & 0xFF) != 0;
    if (visible) {
        // Translucent text (a constant opacity, a soft mask's level) keeps its alpha as the raster does.
        Put(out, "<g fill=\"%s\"", {color});
        if ((run.color & 0xFF) != 0xFF) Put(out, " fill-opacity=\"%.4f\"", {float(run.color & 0xFF) / 255});
        out.AppendCStr(">");
    }
    VPdfPageFont decoder;
    decoder.data = font;
    layer.Clear();
    positions.Clear();
    VGrowArray<char> piece;
    VString paint;
    const bool vertical = (t.flags & kVPdfGlyphVertical) != 0;
    VString downs;  // vertical writing: each character's y
    for (int32_t i = 0; i < placed.Count(); ++i) {
        const VPdfPlacedGlyph& glyph = placed[i];
        const float x = t.startX + glyph.x * m[0] + glyph.y * m[2];
        const float y = t.baseline + glyph.x * m[1] + glyph.y * m[3];
        int32_t id = -1;
        const VPdfPath* outline = visible ? source.Outline(glyph.code, &id) : nullptr;
        // A coloured Type 3 glyph's paints in their own colours, over its outline.
        int32_t paintCount = 0;
        const VPdfType3Glyphs::Paint* paints = visible && font != nullptr && font->type3.present
                                                   ? font->type3.Paints(glyph.code, &paintCount)
                                                   : nullptr;
        for (int32_t p = 0; p < paintCount; ++p) {
            Put(paint, "<path fill=\"%s\" d=\"", {VPdfThemeColorCss(paints[p].color, theme, false)});
            AppendGlyphData(paint, paints[p].outline);
            paint.AppendCStr("\" transform=\"matrix(");
            AppendGlyphMatrix(paint, t, m, x, y);
            paint.AppendCStr("\"/>");
        }
        if (outline != nullptr) {
            if (id >= 0 && (id >= defined.Count() || defined[id] == 0)) {
                while (defined.Count() <= id)
                    if (!defined.Push(0)) break;
                if (id < defined.Count()) defined[id] = 1;
                Put(defs, "<path id=\"p%dg%d\" d=\"", {page.index + 1, id});
                AppendGlyphData(defs, *outline);
                defs.AppendCStr("\"/>");
            }
            if (id >= 0) Put(out, "<use href=\"#p%dg%d\" transform=\"matrix(", {page.index + 1, id});
            else out.AppendCStr("<path d=\"");
            if (id < 0) {
                AppendGlyphData(out, *outline);
                out.AppendCStr("\" transform=\"matrix(");
            }
            AppendGlyphMatrix(out, t, m, x, y);
            out.AppendCStr("\"/>");
        }
        out.Append(paint);
        paint.Clear();
        // The characters of the glyph's code, at the glyph (a ligature's shares its advance).
        piece.Clear();
        uint8_t code[2] = {uint8_t(glyph.code >> 8), uint8_t(glyph.code)};
        const bool twoByte = (t.flags & kVPdfGlyphTwoByte) != 0;
        VPdfAppendShownString(piece, twoByte ? code : code + 1, twoByte ? 2 : 1, &decoder);
        int32_t characters = 0;
        for (int32_t at = 0; at < piece.Count();) {
            int32_t n = 1;
            (void)VPdfUtf8DecodeAt(piece.Data(), piece.Count(), at, &n);
            at += n;
            ++characters;
        }
        if (characters == 0) continue;
        if (glyph.spaceBefore && layer.Length() > 0 && layer.Data()[layer.Length() - 1] != ' ') {
            layer.AppendCStr(" ");
            VPdfAppendFixed2(positions, vertical ? t.startX + glyph.x : t.startX + glyph.x - 0.25f * t.size);
            positions.AppendCStr(" ");
            if (vertical) {
                VPdfAppendFixed2(downs, t.baseline + glyph.pen);
                downs.AppendCStr(" ");
            }
        }
        int32_t index = 0;
        for (int32_t at = 0; at < piece.Count(); ++index) {
            int32_t n = 1;
            const uint32_t cp = VPdfUtf8DecodeAt(piece.Data(), piece.Count(), at, &n);
            VPdfAppendXmlEscaped(layer, piece.Data() + at, n);
            at += n;
            const float along = glyph.pen + glyph.advance * float(index) / float(characters);
            // A character past U+FFFF is two UTF-16 units, each of which takes a position.
            for (int32_t unit = 0; unit < (cp > 0xFFFF ? 2 : 1); ++unit) {
                // A column's characters stand one below the other, each on its glyph's baseline.
                VPdfAppendFixed2(positions, vertical ? t.startX + glyph.x : t.startX + along);
                positions.AppendCStr(" ");
                if (vertical) {
                    VPdfAppendFixed2(downs,
                                     t.baseline + glyph.y + glyph.advance * float(index) / float(characters));
                    downs.AppendCStr(" ");
                }
            }
        }
    }
    if (visible) out.AppendCStr("</g>");
    if (run.HasActualText()) {
        // The document's own text for these glyphs is selected and copied, spread over them.
        layer.Clear();
        positions.Clear();
        downs.Clear();
        const VString& actual = run.actualText;
        int32_t units = 0;
        for (int32_t at = 0; at < actual.Length();) {
            int32_t n = 1;
            units += VPdfUtf8DecodeAt(actual.Data(), actual.Length(), at, &n) > 0xFFFF ? 2 : 1;
            at += n;
        }
        const float along = placed.Count() > 0
                                ? placed[placed.Count() - 1].pen + placed[placed.Count() - 1].advance
                            : vertical ? run.lineHeight
                                       : run.width;
        for (int32_t unit = 0; unit < units; ++unit) {
            const float share = along * float(unit) / float(units);
            // Down a column: each unit at the column's left edge, on the baseline of the glyph
            // its share of the column's length reaches.
            VPdfAppendFixed2(positions, vertical ? run.x : t.startX + share);
            positions.AppendCStr(" ");
            if (vertical) {
                VPdfAppendFixed2(downs, t.baseline + share + 0.88f * t.size);
                downs.AppendCStr(" ");
            }
        }
        VPdfAppendXmlEscaped(layer, actual.Data(), actual.Length());
    }
    if (layer.IsEmpty()) return true;
    if (positions.Length() > 0) positions = positions.Left(positions.Length() - 1);  // the last separator
    VString turn;
    RunTransform(turn, run, t.startX, t.baseline);
    if (!downs.IsEmpty()) {
        downs = downs.Left(downs.Length() - 1);
        Put(out,
            "<text x=\"%s\" y=\"%s\" font-size=\"%.2f\" font-family=\"sans-serif\"%s fill=\"transparent\" "
            "xml:space=\"preserve\">%s</text>",
            {positions, downs, t.size, turn, layer});
        return true;
    }
    Put(out,
        "<text x=\"%s\" y=\"%.2f\" font-size=\"%.2f\" font-family=\"sans-serif\"%s fill=\"transparent\" "
        "xml:space=\"preserve\">%s</text>",
        {positions, t.baseline, t.size * t.scale, turn, layer});
    return true;
}

// The page's paths, images and text runs in the order they were painted, then over them those of
// each shown appearance of its annotations and widgets: one glyph source for all, so that glyph ids
// stay unique. The glyph definitions go before the first text run of the page.
void AppendItems(VString& target, const VPdfFile& document, VPdfPage& page, int32_t theme,
                 VPdfImageBudget& budget, float pictureScale) {
    VString escaped;
    VString drawable;
    VString glyphs;
    VString turn;
    VPdfPath path;
    RunFonts fonts(document);
    VPdfGlyphSource source(document);
    VGrowArray<VPdfPlacedGlyph> placed;
    VGrowArray<uint8_t> defined;
    VString defs, runs, layer, positions;
    // Runs go after the glyph definitions they use.
    VString& out = runs;
    auto DrawRun = [&](const VPdfPage& items, const VPdfTextRun& run) {
        if (AppendRecordedRun(runs, defs, defined, items, run, VPdfThemeColorCss(run.color, theme, false),
                              theme, source, placed, layer, positions))
            return;
        const VString color = VPdfThemeColorCss(run.color, theme, false);
        escaped.Clear();
        AppendDrawableText(escaped, run.text, drawable);
        const float baseline = run.y + 0.86f * run.fontSize;
        RunTransform(turn, run, RunStart(run), baseline);
        const VPdfTrueTypeFace* face = run.fontSize > 0 ? fonts.Face(run.fontName) : nullptr;
        const bool outlined =
            face != nullptr && AppendGlyphOutlines(out, *face, run, baseline, color, turn, glyphs, path);
        const bool bold = run.bold || Contains(run.fontName, "Bold") || Contains(run.fontName, "bold");
        const bool mono = Contains(run.fontName, "Courier") || Contains(run.fontName, "Mono");
        Put(out, "<text x=\"%.2f\" y=\"%.2f\" font-size=\"%.2f\" font-family=\"%s\" font-weight=\"%s\"",
            {RunStart(run), baseline, run.fontSize,
             mono ? "'SFMono-Regular',Consolas,monospace"
                  : "-apple-system,'Segoe UI','PingFang SC','Microsoft YaHei',sans-serif",
             bold ? "600" : "400"});
        if (run.italic) out.AppendCStr(" font-style=\"italic\"");
        // The substitute family is narrower or wider than the PDF's font: the run is fitted to
        // the width the PDF gives it, so that it neither overlaps the next run nor ends early.
        if (run.width > 0) Put(out, " textLength=\"%.2f\" lengthAdjust=\"spacingAndGlyphs\"", {run.width});
        Put(out, "%s fill=\"%s\" xml:space=\"preserve\">%s</text>",
            {turn, outlined ? VString("transparent") : color, escaped});
    };
    VString d;
    int32_t defsAt = -1;  // where in runs the glyph definitions go
    for (int32_t slot = -1; slot < page.appearances.Count(); ++slot) {
        VPdfPage* items = &page;
        if (slot >= 0) {
            const VPdfAppearance& appearance = *page.appearances.At(slot);
            if (!appearance.shown || appearance.items == nullptr) continue;
            items = appearance.items;
            AppendClips(runs, *items, &source);
        }
        SvgGroups groups[3] = {SvgGroups(*items, 0), SvgGroups(*items, 1), SvgGroups(*items, 2)};
        VPdfPaintWalk walk(*items);
        int32_t kind, index;
        while (walk.Next(&kind, &index)) {
            for (int32_t k = 0; k < 3; ++k)
                if (k != kind) groups[k].Suspend(runs);
            if (kind == 0) {
                groups[0].Before(runs, index);
                AppendPath(runs, *items, index, theme, d);
                continue;
            }
            if (kind == 1) {
                groups[1].Before(runs, index);
                AppendImage(runs, *items, index, budget, pictureScale);
                continue;
            }
            if (slot < 0 && defsAt < 0) defsAt = runs.Length();
            groups[2].Before(runs, index);
            const VPdfTextRun& run = items->textRuns[index];
            if (run.text.IsEmpty()) continue;
            // A clipped run is drawn inside a group that carries the clip.
            const bool clipped = run.clip >= 0 && run.clip < items->clips.Count();
            const int32_t clipGroups = OpenClipGroups(runs, *items, run.clip);
            if (clipped) {
                runs.AppendCStr("<g");
                AppendClipAttribute(runs, *items, run.clip);
                runs.AppendCStr(">");
            }
            DrawRun(*items, run);
            if (clipped) runs.AppendCStr("</g>");
            CloseClipGroups(runs, clipGroups);
        }
        for (SvgGroups& kindGroups : groups) kindGroups.Finish(runs);
        if (slot < 0 && defsAt < 0) defsAt = runs.Length();
    }
    if (defsAt < 0) defsAt = 0;
    target.AppendBytes(runs.Data(), defsAt);
    if (!defs.IsEmpty()) {
        target.AppendCStr("<defs>");
        target.Append(defs);
        target.AppendCStr("</defs>");
    }
    target.AppendBytes(runs.Data() + defsAt, runs.Length() - defsAt);
}

// A box's text in lines of font size 11 (13 apart) that fit its width, broken after a space where
// a line has one (anywhere in text without spaces, as CJK text is), as many as fit its height; a
// text longer than that ends its last line with an ellipsis. Widths are estimated: a CJK or other
// wide character one em, any other 0.55 em. The lines go out as tspans of one text element.
void AppendWrappedText(VString& out, const VString& text, float width, float height, VString& line) {
    constexpr float kSize = 11, kLeading = 13, kInset = 6, kFirstBaseline = 15;
    const float room = std::fmax(width - 2 * kInset, kSize);
    const int32_t most = std::max(1, int32_t((height - kFirstBaseline + kLeading - 2) / kLeading));
    const char* bytes = text.Data();
    const int32_t length = text.Length();
    int32_t at = 0;
    for (int32_t n = 0; n < most && at < length; ++n) {
        // The line: from at, up to what fits, a line feed, or the end.
        float used = 0;
        int32_t end = at, lastSpace = -1;
        while (end < length && bytes[end] != '\n') {
            int32_t k = 1;
            const uint32_t cp = VPdfUtf8DecodeAt(bytes, length, end, &k);
            const float advance = (cp >= 0x2E80 ? 1.0f : 0.55f) * kSize;
            if (used + advance > room && end > at) break;
            if (cp == ' ') lastSpace = end;
            used += advance;
            end += k;
        }
        int32_t next = end;
        if (end < length && bytes[end] != '\n' && lastSpace > at) next = end = lastSpace;
        if (next < length && (bytes[next] == '\n' || bytes[next] == ' ')) ++next;
        const bool cut = n == most - 1 && next < length;
        line.Clear();
        VPdfAppendXmlEscaped(line, bytes + at, end - at);
        if (cut) line.AppendCStr("\xE2\x80\xA6");
        Put(out, "<tspan x=\"%d\" y=\"%d\">%s</tspan>",
            {int32_t(kInset), int32_t(kFirstBaseline + float(n) * kLeading), line});
        at = next;
    }
}

void AppendAnnotations(VString& out, const VPdfPage& page) {
    VString line;
    VString id;
    VString title;
    VString color;
    for (const VPdfAnnotation& a : page.annotations) {
        id.Clear();
        title.Clear();
        color.Clear();
        VPdfAppendXmlEscaped(id, a.id.Data(), a.id.Length());
        VPdfAppendXmlEscaped(title, a.contents.Data(), a.contents.Length());
        // One its appearance drew is not drawn again from the model: only its box stays, to be
        // pointed at and chosen.
        if (page.HasShownAppearance(a.sourceObjectNumber)) {
            Put(out,
                "<rect class=\"pdf-annot\" data-annot-id=\"%s\" x=\"%.2f\" y=\"%.2f\" width=\"%.2f\" "
                "height=\"%.2f\" fill=\"transparent\"><title>%s</title></rect>",
                {id, a.x, a.y, a.width, a.height, title});
            continue;
        }
        AppendHexColor(color, int32_t(a.color >> 24), int32_t((a.color >> 16) & 0xFF),
                       int32_t((a.color >> 8) & 0xFF));
        switch (a.type) {
        case kVPdfAnnotHighlight:
            Put(out,
                "<rect class=\"pdf-annot\" data-annot-id=\"%s\" x=\"%.2f\" y=\"%.2f\" width=\"%.2f\" "
                "height=\"%.2f\" "
                "rx=\"2\" fill=\"%s\" fill-opacity=\"0.38\"><title>%s</title></rect>",
                {id, a.x, a.y, a.width, a.height, color, title});
            break;
        case kVPdfAnnotUnderline:
        case kVPdfAnnotSquiggly:
        case kVPdfAnnotStrikeOut: {
            const float lineY = a.type == kVPdfAnnotStrikeOut ? a.y + 0.5f * a.height : a.y + a.height;
            Put(out,
                "<line class=\"pdf-annot\" data-annot-id=\"%s\" x1=\"%.2f\" y1=\"%.2f\" x2=\"%.2f\" "
                "y2=\"%.2f\" "
                "stroke=\"%s\" stroke-width=\"2\"><title>%s</title></line>",
                {id, a.x, lineY, a.x + a.width, lineY, color, title});
            break;
        }
        default:
            Put(out,
                "<g class=\"pdf-annot\" data-annot-id=\"%s\"><title>%s</title><rect x=\"%.2f\" y=\"%.2f\" "
                "width=\"%.2f\" height=\"%.2f\" rx=\"4\" fill=\"%s\" fill-opacity=\"0.18\" stroke=\"%s\" "
                "stroke-width=\"1.6\"/>",
                {id, title, a.x, a.y, a.width, a.height, color, color});
            if (a.type == kVPdfAnnotText) {
                // A note is its icon, as readers show one (ISO 32000-1 §12.5.6.4): lines of writing
                // on the box; its text is the title the pointer shows, not a label cut at the box.
                const float left = a.x + 0.22f * a.width, right = a.x + 0.78f * a.width;
                Put(out,
                    "<path d=\"M%.2f %.2f H%.2f M%.2f %.2f H%.2f M%.2f %.2f H%.2f\" stroke=\"%s\" "
                    "stroke-width=\"1.4\" stroke-linecap=\"round\" fill=\"none\"/>",
                    {left, a.y + 0.34f * a.height, right, left, a.y + 0.52f * a.height, right, left,
                     a.y + 0.7f * a.height, a.x + 0.6f * a.width, color});
            } else if (!a.contents.IsEmpty()) {
                // A box's text wraps inside it; a nested viewport keeps any overhang in.
                Put(out,
                    "<svg x=\"%.2f\" y=\"%.2f\" width=\"%.2f\" height=\"%.2f\" overflow=\"hidden\">"
                    "<text font-size=\"11\" fill=\"%s\" font-weight=\"600\" xml:space=\"preserve\">",
                    {a.x, a.y, a.width, a.height, color});
                AppendWrappedText(out, a.contents, a.width, a.height, line);
                out.AppendCStr("</text></svg>");
            }
            out.AppendCStr("</g>");
            break;
        }
    }
}

}  // namespace

VString VPdfThemeColorCss(uint32_t color, int32_t theme, bool isBackground) {
    const int32_t red = int32_t(color >> 24);
    const int32_t green = int32_t((color >> 16) & 0xFF);
    const int32_t blue = int32_t((color >> 8) & 0xFF);
    const bool nearWhite = red > 0xF0 && green > 0xF0 && blue > 0xF0;
    if (isBackground && nearWhite && theme == kVPdfThemeSepia) return VString("#FBF0D9");
    if (isBackground && nearWhite && theme == kVPdfThemeGreen) return VString("#CCE8CF");
    VString out;
    AppendHexColor(out, ThemeChannel(red, theme, 0), ThemeChannel(green, theme, 1),
                   ThemeChannel(blue, theme, 2));
    return out;
}

float VPdfSvgPictureScale(const VPdfPage& page, float deviceScale) {
    const float side = std::min(page.width, page.height);
    // NaN fails both comparisons and ends at the least scale.
    const float scale = deviceScale >= kVPdfSvgLeastDeviceScale
                            ? std::min(deviceScale, kVPdfSvgGreatestDeviceScale)
                            : kVPdfSvgLeastDeviceScale;
    return side >= 1 && std::isfinite(side) ? kVPdfSvgWidestView * scale / side : 0;
}

VString VPdfRenderPageSvg(VPdfFile& document, int32_t pageIndex, int32_t extraRotation, int32_t theme,
                          bool screen, float deviceScale) {
    VPdfPage* page = document.GetPage(pageIndex);
    if (page == nullptr) return VString();
    // Both operands are bounded (the page's rotation is 0 .. 359), so the sum cannot overflow
    // once the extra rotation is reduced first.
    const int32_t r = ((extraRotation % 360 + page->rotation) % 360 + 360) % 360;
    const float w = page->width;
    const float h = page->height;
    const bool quarter = r == 90 || r == 270;
    const float viewWidth = quarter ? h : w;
    const float viewHeight = quarter ? w : h;
    const VString background = VPdfThemeColorCss(0xFFFFFFFF, theme, true);

    VString out;
    out.Reserve(VPdfLimits::kSvgInitialReserve);
    Put(out,
        "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 %.1f %.1f\" width=\"%.1f\" height=\"%.1f\" "
        "data-page=\"%d\" style=\"background:%s;user-select:text;\">",
        {viewWidth, viewHeight, viewWidth, viewHeight, pageIndex + 1, background});
    switch (r) {
    case 90: Put(out, "<g transform=\"translate(%.1f,0) rotate(90)\">", {h}); break;
    case 180: Put(out, "<g transform=\"translate(%.1f,%.1f) rotate(180)\">", {w, h}); break;
    case 270: Put(out, "<g transform=\"translate(0,%.1f) rotate(270)\">", {w}); break;
    default: out.AppendCStr("<g>"); break;
    }
    Put(out, "<rect x=\"0\" y=\"0\" width=\"%.1f\" height=\"%.1f\" fill=\"%s\"/>", {w, h, background});
    // Blend modes see the page as a group that starts transparent (ISO 32000-1 §11.4.7), not the
    // white paper under it: a page that uses them keeps its items in an isolated group.
    const bool blends = page->UsesBlendModes();
    if (blends) out.AppendCStr("<g style=\"isolation:isolate\">");
    {
        VPdfGlyphSource clipGlyphs(document);
        AppendClips(out, *page, &clipGlyphs);
    }
    AppendItems(out, document, *page, theme, document.imageBudget,
                screen ? VPdfSvgPictureScale(*page, deviceScale) : 0);
    if (blends) out.AppendCStr("</g>");
    AppendAnnotations(out, *page);
    out.AppendCStr("</g></svg>");
    return out;
}

VString VPdfFile::RenderPageSvg(int32_t pageIndex, int32_t extraRotation, int32_t theme, bool screen,
                                float deviceScale) {
    return VPdfRenderPageSvg(*this, pageIndex, extraRotation, theme, screen, deviceScale);
}
