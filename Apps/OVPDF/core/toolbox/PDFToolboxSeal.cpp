// Seals, the signature record and its check, the built-in star seal and the image file loader;
// see PDFToolbox.h.
#include "Apps/OVPDF/core/document/PDFDocumentLoad.h"
#include "Apps/OVPDF/core/store/PDFStore.h"
#include "Apps/OVPDF/core/toolbox/PDFToolbox.h"
#include "File/Document/VPdfFile/VPdfFieldAppearance.h"
#include "Base/Buffer/VByteBuffer.h"
#include "Base/Container/VGrowArray.h"
#include "Base/File/VFile.h"
#include "Base/Memory/VMemory.h"
#include "Base/Path/VPath.h"
#include "Base/Text/VUtf.h"
#include "Crypto/VSha256.h"
#include "Data/Serialize/VJson.h"
#include "File/Image/VJpegFile.h"
#include "File/Image/VPngFile.h"
#include "File/Document/VPdfFile/VPdfFile.h"
#include "File/Document/VPdfFile/VPdfWriter.h"
#include "File/Document/VPdfFile/VPdfWriterText.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

namespace PDFToolbox {

namespace {

// The star seal's colour, RGBA.
constexpr uint8_t kSealColor[4] = {216, 28, 36, 222};
// A seal image with any alpha below this is taken as already transparent.
constexpr uint8_t kOpaqueSealAlpha = 250;
// Red, green and blue all above this count as white background.
constexpr uint8_t kWhiteLevel = 235;

// Placement of the seal and its captions, points.
constexpr float kSealSize = 108;
constexpr float kSealMargin = 24;         // least distance from the top-left corner
constexpr float kSealRightInset = 156;    // x = page width - this
constexpr float kSealBottomInset = 166;   // y = page height - this
constexpr float kCaptionIndent = 12;      // caption x = seal x - this
constexpr float kCaptionGap = 112;        // caption y = seal y + this
constexpr float kCaptionMinFontSize = 4;  // a caption is made no smaller to fit
constexpr float kCaptionLineHeight = 12;
constexpr float kCaptionFontSize = 8.5f;
constexpr uint32_t kCaptionColor = 0xb91c1cffu;
constexpr float kHashLineGap = 12;  // hash line y = caption y + this
constexpr float kHashFontSize = 7.5f;
constexpr uint32_t kHashColor = 0x475569ffu;
constexpr int32_t kHashLineDigits = 24;  // leading hex digits shown on the page

// The signature field's widget rectangle, points.
constexpr float kFieldX = 40, kFieldY = 760, kFieldWidth = 240, kFieldHeight = 36;

// Perforation: slice height and the page height share of its top edge.
constexpr float kPerforationHeight = 112;
constexpr float kPerforationTop = 0.45f;
constexpr int64_t kMinSliceWidth = 2;

bool HasTranslucentPixel(const VByteBuffer& pixels) {
    const uint8_t* p = pixels.Data();
    for (uint64_t i = 3; i < pixels.Size(); i += 4)
        if (p[i] < kOpaqueSealAlpha) return true;
    return false;
}

// Makes white pixels of an opaque picture transparent, so that a scanned seal on white paper
// does not paint a white square over the page.
void ClearWhiteBackground(VByteBuffer& pixels) {
    if (HasTranslucentPixel(pixels) || pixels.IsEmpty()) return;
    if (pixels.GetHeader()->count != 1) {  // shared: write into a copy of our own
        VByteBuffer own = VByteBuffer::FromBytes(pixels.Data(), pixels.Size());
        if (own.Size() != pixels.Size()) return;
        pixels = std::move(own);
    }
    uint8_t* p = pixels.MutableData();
    for (uint64_t i = 0; i + 3 < pixels.Size(); i += 4)
        if (p[i] > kWhiteLevel && p[i + 1] > kWhiteLevel && p[i + 2] > kWhiteLevel) p[i + 3] = 0;
}

// The seal image of one call: the user's file when it can be read, else the star.
void LoadSealImage(const VString& path, VByteBuffer& pixels, int32_t& width, int32_t& height) {
    if (!path.IsEmpty() && !PDFStore::IsUnsafeRemoteOrDevicePath(path) && VPathExists(path.Data()) &&
        LoadImageFile(path, pixels, &width, &height, nullptr)) {
        ClearWhiteBackground(pixels);
        return;
    }
    pixels = DrawStarSeal(kStarSealSide);
    width = height = kStarSealSide;
}

// The caption's size: the usual one, or smaller so that the caption ends a margin before the
// page's right edge.
float FittedSize(const VString& text, float pageWidth, float x, float usual) {
    const float perPoint = VPdfShownTextWidth(text, 1);
    const float room = pageWidth - kSealMargin - x;
    if (!(perPoint > 0) || !(room > 0) || perPoint * usual <= room) return usual;
    return std::max(kCaptionMinFontSize, room / perPoint);
}

VPdfTextRun CaptionRun(float x, float y, float fontSize, uint32_t color, const VString& text) {
    VPdfTextRun run;
    run.x = x;
    run.y = y;
    run.width = VPdfShownTextWidth(text, fontSize);
    run.lineHeight = kCaptionLineHeight;
    run.fontSize = fontSize;
    run.color = color;
    run.fontName = "Helvetica-Bold";
    run.text = text;
    return run;
}

// Columns [first, first + count) of every row of a width x height RGBA image.
VByteBuffer CutColumns(const VByteBuffer& pixels, int32_t width, int32_t height, int32_t first,
                       int32_t count) {
    VByteBuffer slice;
    const uint64_t bytes = uint64_t(count) * uint64_t(height) * 4;
    if (bytes == 0 || bytes > 0xFFFFFFFFu || !slice.Allocate(uint32_t(bytes))) return VByteBuffer();
    const uint8_t* src = pixels.Data();
    uint8_t* dst = slice.MutableData();
    const uint64_t rowBytes = uint64_t(width) * 4, sliceRow = uint64_t(count) * 4;
    for (int32_t row = 0; row < height; ++row)
        std::memcpy(dst + uint64_t(row) * sliceRow, src + uint64_t(row) * rowBytes + uint64_t(first) * 4,
                    sliceRow);
    return slice;
}

// One seal mark: the image resource named image at x, top (points from the shown page's left and
// top edges) w x h, and the caption (empty: none) with its top at captionTop, over a page of this
// box and rotation; hashLine (empty: none, else WinAnsi text) below it.
VByteBuffer SealContent(const float box[4], int32_t rotate, double x, double top, double w, double h,
                        const VString& caption, double captionX, double captionTop, float captionSize,
                        VPdfEmbeddedFontSet* fonts, const VString& hashLine, const VString& image) {
    double m[6], width = 0, height = 0;
    ShownToUserMatrix(box, rotate, m);
    ShownSize(box, rotate, &width, &height);
    VString content =
        VString::Format("q %.5f %.5f %.5f %.5f %.3f %.3f cm q %.3f 0 0 %.3f %.3f %.3f cm /%s Do Q", m[0],
                        m[1], m[2], m[3], m[4], m[5], w, h, x, height - top - h, image.Data());
    if (!caption.IsEmpty()) {
        // A caption outside WinAnsiEncoding in embedded subsets (their codes were given before
        // the fonts were added: the same caption at another size adds none).
        VString showing;
        if (fonts != nullptr) {
            VPdfSubsetStatus status;
            showing = fonts->Showing(caption, "OvSealE", captionSize, nullptr, &status);
        }
        if (showing.IsEmpty()) showing = MixedShowing(caption, "OvSealL", "OvSealC", captionSize);
        // The page model's baseline rule: 0.85 of the size below the run's top.
        content.Append(VString::Format(
            " %.4f %.4f %.4f rg BT %.3f %.3f Td %sET", double((kCaptionColor >> 24) & 255) / 255,
            double((kCaptionColor >> 16) & 255) / 255, double((kCaptionColor >> 8) & 255) / 255, captionX,
            height - captionTop - 0.85 * double(captionSize), showing.Data()));
    }
    if (!hashLine.IsEmpty()) {
        const double lineTop = captionTop + kHashLineGap;
        content.Append(
            VString::Format(" %.4f %.4f %.4f rg BT %.3f %.3f Td %sET", double((kHashColor >> 24) & 255) / 255,
                            double((kHashColor >> 16) & 255) / 255, double((kHashColor >> 8) & 255) / 255,
                            captionX, height - lineTop - 0.85 * double(kHashFontSize),
                            MixedShowing(hashLine, "OvSealL", "OvSealC", kHashFontSize).Data()));
    }
    content.AppendCStr(" Q\n");
    return VByteBuffer::FromBytes(content.Data(), uint32_t(content.Length()));
}

// The seal (or, for a perforation, a slice of it per page) over the selected pages of a carried
// source, with hashLine (empty: none) under each caption; every other page is carried unchanged.
// Written to target, or into *buffer when given. Empty on success, else the error JSON.
VString SealCarried(VPdfCarrySource& source, const int32_t* pages, int32_t selected, bool perforation,
                    const VByteBuffer& seal, int32_t sealWidth, int32_t sealHeight, const VString& caption,
                    const VString& hashLine, const VString& target, VByteBuffer* buffer,
                    int32_t* stampedOut) {
    VPdfCarrySource* sources[] = {&source};
    VPdfCarryWriter writer(sources, 1);
    const int32_t count = source.PageCount();
    // Per page, its marks in the order of the selection (a page named twice takes two, as the
    // page model draws them) and their pictures' /XObject entries.
    VGrowArray<VByteBuffer> marks;
    VGrowArray<VString> pictures;
    VGrowArray<int32_t> markCount;
    for (int32_t i = 0; i < count; ++i)
        if (!marks.Push(VByteBuffer()) || !pictures.Push(VString()) || !markCount.Push(0))
            return ErrorJson("内存不足");
    int32_t latin = -1, cjk = -1, whole = -1;
    // A caption outside WinAnsiEncoding goes into embedded subsets of the installed faces when
    // one has every character; otherwise (and for WinAnsi captions) the two standard fonts.
    VPdfEmbeddedFontSet fonts(true);
    const bool embedded = !perforation && VPdfOutsideWinAnsi(caption) && fonts.SlotForAll(caption) >= 0;
    VString fontEntries;
    if (embedded) {
        VPdfSubsetStatus status;
        if (fonts.Showing(caption, "OvSealE", kCaptionFontSize, nullptr, &status).IsEmpty())
            return ErrorJson(SubsetFailureMessage(status));
        VString error;
        if (!AddSubsetFonts(writer, fonts, "OvSealE", fontEntries, &error)) return ErrorJson(error);
    }
    if (!perforation) {
        if (!embedded) {
            latin = writer.AddSharedObject(kHelveticaBoldWinAnsi);
            cjk = writer.AddSharedObject(kSongCjkFont);
            if (latin < 0 || cjk < 0) return ErrorJson("内存不足");
            fontEntries = VString::Format("/OvSealL @Object%d@ /OvSealC @Object%d@ ", latin, cjk);
        } else if (!hashLine.IsEmpty()) {
            latin = writer.AddSharedObject(kHelveticaBoldWinAnsi);
            if (latin < 0) return ErrorJson("内存不足");
            fontEntries.Append(VString::Format("/OvSealL @Object%d@ ", latin));
        }
        whole = AddRgbaImage(writer, seal, sealWidth, sealHeight);
        if (whole < 0) return ErrorJson("内存不足");
    }
    int32_t stamped = 0;
    for (int32_t k = 0; k < selected; ++k) {
        const int32_t index = pages ? pages[k] : k;
        float box[4];
        int32_t rotate = 0;
        double width = 0, height = 0;
        if (index < 0 || index >= count || !source.PageGeometry(index, box, &rotate)) continue;
        ShownSize(box, rotate, &width, &height);
        const int32_t n = markCount[index];
        const VString name = n == 0 ? VString("OvSealIm") : VString::Format("OvSealIm%d", n + 1);
        VByteBuffer content;
        int32_t picture = whole;
        if (perforation) {
            int32_t start = 0, columns = 0;
            if (!PerforationSlice(sealWidth, k, selected, &start, &columns)) continue;
            const VByteBuffer slice = CutColumns(seal, sealWidth, sealHeight, start, columns);
            picture = slice.IsEmpty() ? -1 : AddRgbaImage(writer, slice, columns, sealHeight);
            if (picture < 0) continue;
            const double w = double(columns) / double(sealWidth) * kPerforationHeight;
            content = SealContent(box, rotate, width - w, height * kPerforationTop, w, kPerforationHeight,
                                  VString(), 0, 0, 0, nullptr, VString(), name);
        } else {
            const float x = std::max(kSealMargin, float(width) - kSealRightInset);
            const float y = std::max(kSealMargin, float(height) - kSealBottomInset);
            const float captionX = x - kCaptionIndent, captionY = y + kCaptionGap;
            content = SealContent(box, rotate, x, y, kSealSize, kSealSize, caption, captionX, captionY,
                                  FittedSize(caption, float(width), captionX, kCaptionFontSize),
                                  embedded ? &fonts : nullptr, hashLine, name);
        }
        const VString entry = VString::Format("/%s @Object%d@ ", name.Data(), picture);
        const int32_t before = pictures[index].Length();
        pictures[index].Append(entry);
        if (!VPdfAppendBytes(marks[index], content.Data(), int32_t(content.Size())) ||
            pictures[index].Length() != before + entry.Length())
            return ErrorJson("内存不足");
        ++markCount[index];
        ++stamped;
    }
    for (int32_t i = 0; i < count; ++i) {
        VPdfCarryPage page;
        page.pageIndex = i;
        if (markCount[i] > 0) {
            float box[4];
            int32_t rotate = 0;
            (void)source.PageGeometry(i, box, &rotate);
            page.overlay =
                writer.AddOverlay(marks[i],
                                  perforation ? VString::Format("<< /XObject << %s>> >>", pictures[i].Data())
                                              : VString::Format("<< /XObject << %s>> /Font << %s>> >>",
                                                                pictures[i].Data(), fontEntries.Data()),
                                  box);
            if (page.overlay < 0) return ErrorJson("内存不足");
        }
        if (!writer.AddPage(page)) return ErrorJson("内存不足");
    }
    if (buffer != nullptr) {
        const VPdfCarryStatus status = writer.WriteToBuffer(*buffer, VPdfCarryOptions());
        if (status != VPdfCarryStatus::kOk) return ErrorJson(CarryFailureMessage(status));
    } else {
        const VString failure =
            WriteCarried(writer, target, VPdfCarryOptions(), nullptr, "写出签章后 PDF 失败");
        if (!failure.IsEmpty()) return failure;
    }
    *stampedOut = stamped;
    return VString();
}

}  // namespace

int32_t AddRgbaImage(VPdfCarryWriter& writer, const VByteBuffer& rgba, int32_t width, int32_t height) {
    const uint64_t count = uint64_t(width) * uint64_t(height);
    VByteBuffer rgb, alpha;
    if (count == 0 || rgba.Size() != count * 4 || count * 3 > 0xFFFFFFFFu ||
        !rgb.Allocate(uint32_t(count * 3)) || !alpha.Allocate(uint32_t(count)))
        return -1;
    const uint8_t* src = rgba.Data();
    uint8_t* color = rgb.MutableData();
    uint8_t* mask = alpha.MutableData();
    bool opaque = true;
    for (uint64_t i = 0; i < count; ++i) {
        std::memcpy(color + i * 3, src + i * 4, 3);
        mask[i] = src[i * 4 + 3];
        opaque &= mask[i] == 255;
    }
    const VString common = VString::Format(
        "/Type /XObject /Subtype /Image /Width %d /Height %d /BitsPerComponent 8", width, height);
    // An opaque picture needs no mask: it would only double what readers list and decode.
    if (opaque)
        return writer.AddSharedObject(VString::Format("%s /ColorSpace /DeviceRGB", common.Data()), &rgb);
    const int32_t soft =
        writer.AddSharedObject(VString::Format("%s /ColorSpace /DeviceGray", common.Data()), &alpha);
    if (soft < 0) return -1;
    return writer.AddSharedObject(
        VString::Format("%s /ColorSpace /DeviceRGB /SMask @Object%d@", common.Data(), soft), &rgb);
}

VString MixedShowing(const VString& utf8, const char* latin, const char* cjk, float size) {
    VString out;
    const char* p = utf8.Data();
    int32_t i = 0;
    while (i < utf8.Length()) {
        // One piece: the longest run of characters on the same side of WinAnsiEncoding.
        VByteBuffer winAnsi;
        const int32_t start = i;
        bool isLatin = true;
        for (bool first = true; i < utf8.Length(); first = false) {
            uint32_t cp = 0;
            const int used = VUtf8DecodeCharLenient(p + i, utf8.Length() - i, &cp);
            if (used <= 0) {
                i = utf8.Length();
                break;
            }
            const uint8_t b = VPdfWinAnsiByte(cp);
            if (first) isLatin = b != 0;
            if ((b != 0) != isLatin) break;
            if (isLatin && !VPdfAppendBytes(winAnsi, &b, 1)) return VString();
            i += used;
        }
        if (i == start) break;
        const VByteBuffer codes =
            isLatin ? std::move(winAnsi) : VPdfUtf8ToUtf16Be(utf8.Substr(start, i - start), false);
        out.Append(VString::Format("/%s %.2f Tf %s Tj ", isLatin ? latin : cjk, double(size),
                                   VPdfHexString(codes.Data(), int32_t(codes.Size())).Data()));
    }
    return out;
}

VString Sha256Hex(const void* data, uint64_t length) {
    static const char kDigits[] = "0123456789abcdef";
    uint8_t digest[32];
    VSha256::Hash(data, length, digest);
    char text[65];
    for (int32_t i = 0; i < 32; ++i) {
        text[2 * i] = kDigits[digest[i] >> 4];
        text[2 * i + 1] = kDigits[digest[i] & 15];
    }
    text[64] = '\0';
    return VString(text);
}

VByteBuffer DrawStarSeal(int32_t side) {
    VByteBuffer pixels;
    if (side < 1 || side > kMaxStarSealSide) return pixels;
    pixels.InitZeroed(uint32_t(side) * uint32_t(side) * 4);
    if (pixels.IsEmpty()) return pixels;
    const double a = side;
    const double c = a / 2;
    const double outerRadius = 0.17 * a;
    double vx[10], vy[10];
    for (int32_t k = 0; k < 10; ++k) {
        const double angle = k * 0.6283185 - 1.5707963;
        const double radius = k % 2 == 0 ? outerRadius : outerRadius * 0.382;
        vx[k] = c + radius * std::cos(angle);
        vy[k] = c + radius * std::sin(angle);
    }
    uint8_t* out = pixels.MutableData();
    for (int32_t i = 0; i < side; ++i) {
        for (int32_t j = 0; j < side; ++j) {
            const double v = std::sqrt((i - c) * (i - c) + (j - c) * (j - c));
            bool paint = (v >= 0.41 * a && v <= 0.46 * a) || (v >= 0.37 * a - 2.2 && v <= 0.37 * a);
            if (!paint && v <= outerRadius) {
                // Even-odd rule: count the polygon edges a ray to the right of the pixel crosses.
                const double px = j, py = i;
                for (int32_t k = 0, m = 9; k < 10; m = k++) {
                    if ((vy[k] > py) != (vy[m] > py) &&
                        px < (vx[m] - vx[k]) * (py - vy[k]) / (vy[m] - vy[k]) + vx[k])
                        paint = !paint;
                }
            }
            if (paint) std::memcpy(out + (uint64_t(i) * uint64_t(side) + uint64_t(j)) * 4, kSealColor, 4);
        }
    }
    return pixels;
}

bool LoadImageFile(const VString& path, VByteBuffer& pixels, int32_t* width, int32_t* height,
                   VByteBuffer* jpegOut) {
    int32_t w = 0, h = 0;
    if (width) *width = 0;
    if (height) *height = 0;
    if (jpegOut) jpegOut->Reset();
    // A share or a device can block or answer for another machine: such a path is never opened.
    if (path.IsEmpty() || PDFStore::IsUnsafeRemoteOrDevicePath(path)) return false;
    VByteBuffer bytes;
    {
        VFile file;
        if (!file.OpenRead(path.Data())) return false;
        const int64_t size = file.Size();
        if (size <= 0 || size > kMaxImageFileBytes) return false;
        int32_t got = 0;
        bytes = file.Read(int32_t(size), &got);
        if (got != int32_t(size) || bytes.Size() != uint64_t(size)) return false;
    }
    const int32_t length = int32_t(bytes.Size());
    VByteBuffer decoded;
    bool isJpeg = false;
    VPngFile png;
    if (png.ProbeBytes(bytes.Data(), length)) {
        if (!png.Parse(bytes.Data(), length)) return false;
        decoded = png.ToRgba();
        w = png.Width();
        h = png.Height();
    } else {
        VJpegFile jpeg;
        if (!jpeg.ProbeBytes(bytes.Data(), length) || !jpeg.Parse(bytes.Data(), length)) return false;
        decoded = jpeg.ToRgba();
        w = jpeg.width;
        h = jpeg.height;
        isJpeg = true;
    }
    if (w <= 0 || h <= 0 || uint64_t(decoded.Size()) != uint64_t(w) * uint64_t(h) * 4) return false;
    pixels = std::move(decoded);
    if (width) *width = w;
    if (height) *height = h;
    if (isJpeg && jpegOut) *jpegOut = bytes;
    return true;
}

bool PerforationSlice(int32_t w, int32_t i, int32_t n, int32_t* start, int32_t* width) {
    if (w < 1 || n < 1 || i < 0 || i >= n || !start || !width) return false;
    // 64-bit products: a wide seal over many pages passes 2^31.
    const int64_t first = int64_t(w) * i / n;
    int64_t columns = std::max(kMinSliceWidth, int64_t(w) * (i + 1) / n - first);
    if (first + columns > w) columns = w - first;
    *start = int32_t(first);
    *width = int32_t(columns);
    return true;
}

VString SignOrSealPdfJson(const VString& inputPath, const VString& mode, const VString& sealText,
                          const VString& signerName, const VString& sealImagePath, const VString& pageRange,
                          const VString& outputPath, const VString& password) {
    if (inputPath.IsEmpty() || outputPath.IsEmpty()) return ErrorJson("输入与输出路径不能为空");
    const VString inputs[2] = {inputPath, sealImagePath};
    if (OutputIsAnInput(outputPath, inputs, 2)) return ErrorJson(kOutputIsInputMessage);
    VPdfFile pdf;
    VString error, format;
    if (!LoadDocumentAsPdf(inputPath, password, pdf, &format, &error, nullptr))
        return LoaderErrorJson(error, "无法加载源 PDF");
    if (const VString refusal = CutInputRefusalJson(pdf, inputPath); !refusal.IsEmpty()) return refusal;
    const int32_t pageCount = pdf.PageCount();
    if (pageCount == 0) return ErrorJson("文档不含页面");
    if (const VString refusal = PageRangeRefusal(pageRange, pageCount); !refusal.IsEmpty())
        return ErrorJson(refusal);

    int32_t* selection = nullptr;
    int32_t selected = ParsePageRangeAlloc(pageRange, pageCount, &selection);
    if (selected <= 0) selected = pageCount;  // nothing selected: every page in order
    auto pageAt = [&](int32_t position) { return selection ? selection[position] : position; };

    VByteBuffer seal;
    int32_t sealWidth = 0, sealHeight = 0;
    LoadSealImage(sealImagePath, seal, sealWidth, sealHeight);

    VString modeName = mode;
    modeName.MakeLower();
    if (modeName.IsEmpty()) modeName = "seal";

    // What a seal (not a perforation) shows and records: the signer, the time and a hash of the
    // document's text with both.
    VString hash, caption, hashLine, signer, time;
    if (modeName != "perforation") {
        signer = signerName.IsEmpty() ? VString("Orvane PDF Signer") : signerName;
        const VString text = sealText.IsEmpty() ? VString("电子签章") : sealText;
        time = CurrentTimestampText();
        VString signedData = pdf.GetAllText();
        signedData.AppendCStr("|SIGNER:");
        signedData.Append(signer);
        signedData.AppendCStr("|TIME:");
        signedData.Append(time);
        hash = Sha256Hex(signedData.Data(), uint64_t(signedData.Length()));
        caption = VString::Format("%s · %s (%s)", text.Data(), signer.Data(), time.Data());
        hashLine = VString::Format("SHA-256: %s", hash.Left(kHashLineDigits).Data());
    }
    const auto reply = [&](int32_t stamped) {
        return VString::Format(
            "{\"ok\":true,\"mode\":\"%s\",\"stamped_pages\":%d,\"signature_sha256\":\"%s\","
            "\"output_path\":\"%s\"}",
            VJsonEscape(modeName.Data()).Data(), stamped, hash.Data(), VJsonEscape(outputPath.Data()).Data());
    };
    int32_t stamped = 0;
    const bool certSign = modeName == "cert_sign";
    // The record of a certified signature: a read-only signature field on the last page sealed,
    // and the information keywords. A record already there on another page moves to this one.
    const auto record = [&](VPdfFile& doc) {
        VPdfFormField field;
        field.name = kSignatureFieldName;
        field.fieldType = "Sig";
        field.value =
            VString::Format("VALID|signer=%s|time=%s|sha256=%s", signer.Data(), time.Data(), hash.Data());
        field.pageIndex = pageAt(selected - 1);
        field.readOnly = true;
        field.x = kFieldX;
        field.y = kFieldY;
        field.width = kFieldWidth;
        field.height = kFieldHeight;
        if (!doc.UpsertFormField(field)) return false;
        VPdfDocumentInfo info = doc.info;
        info.keywords = VString::Format("%s%s;SIGNER=%s;TIME=%s", kSignatureKeywordMarker, hash.Data(),
                                        signer.Data(), time.Data());
        doc.SetDocumentInfo(info);
        return true;
    };
    // A seal or perforation is drawn over the carried pages, which keep their fonts and pictures;
    // a certified signature's record is then added to that copy as an update, and the whole is
    // carried again, as Save As writes an edited document. A page named twice takes two marks.
    {
        CarryInput carry;
        const CarryInput::Outcome outcome = carry.Open(inputPath, password, &error);
        if (outcome == CarryInput::kRefused) {
            VFree(selection);
            return ErrorJson(error);
        }
        if (outcome == CarryInput::kReady && carry.source.PageCount() == pageCount) {
            const VString target = VPathNormalize(outputPath);
            VByteBuffer sealedBytes;
            const VString failure =
                SealCarried(carry.source, selection, selected, modeName == "perforation", seal, sealWidth,
                            sealHeight, caption, certSign ? hashLine : VString(), target,
                            certSign ? &sealedBytes : nullptr, &stamped);
            if (!failure.IsEmpty() || !certSign) {
                VFree(selection);
                return failure.IsEmpty() ? reply(stamped) : failure;
            }
            VPdfFile sealedPdf;
            int64_t size = 0;
            const int32_t written = sealedPdf.LoadFromBuffer(sealedBytes, nullptr) &&
                                            sealedPdf.EnsureAllPages() && record(sealedPdf)
                                        ? sealedPdf.WriteCarriedCopy(target.Data(), &size)
                                        : VPdfFile::kCarryNotPossible;
            if (written != VPdfFile::kCarryNotPossible) {
                VFree(selection);
                return written == VPdfFile::kCarryWritten ? reply(stamped) : ErrorJson("写出签章后 PDF 失败");
            }
            stamped = 0;  // the page model's path below
        }
    }
    if (modeName == "perforation") {
        for (int32_t i = 0; i < selected; ++i) {
            VPdfPage* page = pdf.GetPage(pageAt(i));
            int32_t start = 0, width = 0;
            if (!page || !PerforationSlice(sealWidth, i, selected, &start, &width)) continue;
            VPdfImage image;
            image.name = VString::Format("ImPerf%d", i);
            image.pixels = CutColumns(seal, sealWidth, sealHeight, start, width);
            if (image.pixels.IsEmpty()) continue;
            image.pixelWidth = width;
            image.pixelHeight = sealHeight;
            image.width = float(double(width) / double(sealWidth) * kPerforationHeight);
            image.height = kPerforationHeight;
            image.x = page->width - image.width;
            image.y = page->height * kPerforationTop;
            if (!page->AddImage(image)) continue;
            page->changed = true;
            ++stamped;
        }
    } else {
        for (int32_t k = 0; k < selected; ++k) {
            VPdfPage* page = pdf.GetPage(pageAt(k));
            if (!page) continue;
            VPdfImage image;
            image.name = VString::Format("ImSeal%d", k);
            image.x = std::max(kSealMargin, page->width - kSealRightInset);
            image.y = std::max(kSealMargin, page->height - kSealBottomInset);
            image.width = image.height = kSealSize;
            image.pixelWidth = sealWidth;
            image.pixelHeight = sealHeight;
            image.pixels = seal;
            const float captionX = image.x - kCaptionIndent, captionY = image.y + kCaptionGap;
            if (!page->AddImage(image) ||
                !page->AddTextRun(CaptionRun(captionX, captionY,
                                             FittedSize(caption, page->width, captionX, kCaptionFontSize),
                                             kCaptionColor, caption)))
                continue;
            if (certSign)
                (void)page->AddTextRun(
                    CaptionRun(captionX, captionY + kHashLineGap, kHashFontSize, kHashColor, hashLine));
            FinishPage(*page);
            ++stamped;
        }
        if (certSign && !record(pdf)) {
            VFree(selection);
            return ErrorJson("写出签章后 PDF 失败");
        }
    }
    VFree(selection);

    if (!WritePdfAtomically(pdf, outputPath, nullptr)) return ErrorJson("写出签章后 PDF 失败");
    return RetypesetReply(reply(stamped), format == "PDF");
}

VString VerifySignatureJson(const VString& inputPath, const VString& password) {
    VPdfFile pdf;
    if (!LoadDocumentAsPdf(inputPath, password, pdf, nullptr, nullptr, nullptr))
        return ErrorJson("无法加载待验签 PDF");
    VString value;
    const bool hasField = pdf.GetFieldValue(kSignatureFieldName, value);
    if (!hasField) value.Clear();
    const VString& keywords = pdf.info.keywords;
    const bool hasSignature = hasField || keywords.Find(kSignatureKeywordMarker) >= 0;
    return VString::Format("{\"ok\":true,\"has_signature\":%s,\"signature_value\":\"%s\",\"keywords\":\"%s\","
                           "\"pages\":%d}",
                           hasSignature ? "true" : "false", VJsonEscape(value.Data()).Data(),
                           VJsonEscape(keywords.Data()).Data(), pdf.PageCount());
}

}  // namespace PDFToolbox
