// Watermark, encryption and unlock; see PDFToolbox.h.
#include "Apps/OVPDF/core/document/PDFDocumentLoad.h"
#include "Apps/OVPDF/core/store/PDFStore.h"
#include "Apps/OVPDF/core/toolbox/PDFToolbox.h"
#include "Base/Container/VGrowArray.h"
#include "Base/Path/VPath.h"
#include "Base/Text/VUtf.h"
#include "Data/Serialize/VJson.h"
#include "File/Document/VPdfFile/VPdfFile.h"
#include "File/Document/VPdfFile/VPdfStandardFonts.h"
#include "File/Document/VPdfFile/VPdfWriter.h"
#include "File/Document/VPdfFile/VPdfWriterText.h"

#include <cmath>
#include <cstring>

namespace PDFToolbox {

namespace {

constexpr float kWatermarkMinimumSize = 8.0f;  // sizes up to this one take the default
// Sizes from above 8 to below 10 are stamped at 28, as the page model's stamp always did.
constexpr float kWatermarkSmallSize = 10.0f;
constexpr float kWatermarkSmallSizeStamped = 28.0f;
// Standard security handler settings (ISO 32000-1 §7.6.3): P = -4 sets every permission bit, and
// 128 bits selects RC4 with a 128-bit key, revision 3. The revision argument matters only for
// 256-bit keys.
constexpr int32_t kEncryptPermissions = -4;
constexpr int32_t kEncryptKeyBits = 128;
constexpr int32_t kEncryptRevisionArgument = 6;

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return 0;  // any other character counts as 0
}

// The watermark's line as an overlay over a page of this box and rotation: centred on the page as
// shown, reading across it, in the colour and alpha of color (0xRRGGBBAA). Text inside
// WinAnsiEncoding is shown in the standard Helvetica-Bold; other text in embedded subsets of the
// installed faces (bold first), or, when no installed face has every character, in the CJK font
// the page model's writer uses.
struct WatermarkLine {
    VString showing;   // the string token, or the text operators when embedded
    VString fontName;  // resources' font dictionary (not embedded)
    float width = 0;   // advance at the size, points
    bool embedded = false;
};

bool MakeWatermarkLine(const VString& text, float size, VPdfEmbeddedFontSet& fonts, WatermarkLine& line,
                       VString* error) {
    VByteBuffer bytes;
    bool winAnsi = true;
    const char* p = text.Data();
    for (int32_t i = 0; i < text.Length() && winAnsi;) {
        uint32_t cp = 0;
        const int used = VUtf8DecodeCharLenient(p + i, text.Length() - i, &cp);
        if (used <= 0) break;
        i += used;
        const uint8_t b = VPdfWinAnsiByte(cp);
        winAnsi = b != 0;
        if (winAnsi && !VPdfAppendBytes(bytes, &b, 1)) return false;
    }
    if (winAnsi) {
        line.fontName = kHelveticaBoldWinAnsi;
        line.width =
            VPdfStandardTextWidth(VPdfStandardFontIndex("Helvetica-Bold"), text.Data(), size, 0, 0, 100);
    } else {
        VPdfSubsetStatus status;
        line.showing = fonts.Showing(text, "OvWmE", size, &line.width, &status);
        if (status == VPdfSubsetStatus::kOk) {
            line.embedded = true;
            return true;
        }
        if (status != VPdfSubsetStatus::kNotCovered && status != VPdfSubsetStatus::kNotFound) {
            *error = SubsetFailureMessage(status);
            return false;
        }
        bytes = VPdfUtf8ToUtf16Be(text, false);
        line.fontName = kSongCjkFont;
        line.width = size * float(bytes.Size() / 2);
    }
    line.showing = VPdfHexString(bytes.Data(), int32_t(bytes.Size()));
    return !line.showing.IsEmpty();
}

VByteBuffer WatermarkContent(const WatermarkLine& line, float size, uint32_t color, const float box[4],
                             int32_t rotate) {
    // The line centred on the page as shown, reading across it.
    double width = 0, height = 0;
    ShownSize(box, rotate, &width, &height);
    return ShownTextOverlay(box, rotate, width / 2 - line.width / 2, height / 2 + 0.35 * size, line.showing,
                            line.embedded ? nullptr : "OvWmF", size, color, "OvWmGS");
}

// The watermark over every page of a carried source, one overlay per page geometry.
VString WatermarkCarried(VPdfCarrySource& source, const VString& text, float size, uint32_t color,
                         const VString& target) {
    WatermarkLine line;
    VPdfEmbeddedFontSet fonts(true);
    VString error;
    if (!MakeWatermarkLine(text, size, fonts, line, &error))
        return ErrorJson(error.IsEmpty() ? VString("添加水印失败") : error);
    VPdfCarrySource* sources[] = {&source};
    VPdfCarryWriter writer(sources, 1);
    VString fontEntries;
    if (line.embedded) {
        if (!AddSubsetFonts(writer, fonts, "OvWmE", fontEntries, &error)) return ErrorJson(error);
    } else {
        const int32_t font = writer.AddSharedObject(line.fontName);
        if (font < 0) return ErrorJson("内存不足");
        fontEntries = VString::Format("/OvWmF @Object%d@ ", font);
    }
    const VString resources =
        VString::Format("<< /Font << %s>> /ExtGState << /OvWmGS << /ca %.3f "
                        "/CA %.3f >> >> >>",
                        fontEntries.Data(), double(color & 255) / 255, double(color & 255) / 255);
    struct Geometry {
        float box[4];
        int32_t rotate;
        int32_t overlay;
    };
    VGrowArray<Geometry> seen;
    for (int32_t i = 0; i < source.PageCount(); ++i) {
        Geometry g{};
        if (!source.PageGeometry(i, g.box, &g.rotate)) return ErrorJson("添加水印失败");
        g.overlay = -1;
        for (int32_t k = 0; k < seen.Count() && g.overlay < 0; ++k) {
            const Geometry& o = seen[k];
            if (o.rotate == g.rotate && memcmp(o.box, g.box, sizeof g.box) == 0) g.overlay = o.overlay;
        }
        if (g.overlay < 0) {
            g.overlay =
                writer.AddOverlay(WatermarkContent(line, size, color, g.box, g.rotate), resources, g.box);
            if (g.overlay < 0 || !seen.Push(g)) return ErrorJson("内存不足");
        }
        VPdfCarryPage page;
        page.pageIndex = i;
        page.overlay = g.overlay;
        if (!writer.AddPage(page)) return ErrorJson("内存不足");
    }
    int64_t written = 0;
    const VString failure =
        WriteCarried(writer, target, VPdfCarryOptions(), &written, "保存带水印 PDF 失败: %s");
    if (!failure.IsEmpty()) return failure;
    return VString::Format(
        "{\"ok\":true,\"output_path\":\"%s\",\"page_count\":%d,\"file_size\":%lld,\"file_size_str\":\"%s\"}",
        VJsonEscape(target.Data()).Data(), source.PageCount(), static_cast<long long>(written),
        FormatFileSize(written).Data());
}

}  // namespace

uint32_t ParseWatermarkColor(const VString& text) {
    const char* p = text.Data();
    int32_t length = text.Length();
    if (length > 0 && *p == '#') ++p, --length;
    if (length < 6) return kDefaultWatermarkColor;
    uint32_t rgb = 0;
    for (int32_t i = 0; i < 6; ++i) rgb = rgb * 16 + uint32_t(HexDigit(p[i]));
    return rgb * 256 + kWatermarkAlpha;
}

VString AddWatermarkToFileJson(const VString& inputPath, const VString& text, float fontSize,
                               const VString& colorText, const VString& outputPath, const VString& password) {
    if (inputPath.IsEmpty() || text.IsEmpty() || outputPath.IsEmpty())
        return ErrorJson("请填写输入文件、水印文字与输出路径");
    if (OutputIsAnInput(outputPath, inputPath)) return ErrorJson(kOutputIsInputMessage);
    if (PDFStore::IsUnsafeRemoteOrDevicePath(inputPath) || PDFStore::IsUnsafeRemoteOrDevicePath(outputPath))
        return ErrorJson(kUnsafePathMessage);

    // NaN compares false and so takes the default too.
    const float size = fontSize > kWatermarkMinimumSize ? fontSize : kDefaultWatermarkFontSize;
    VString error;
    {
        CarryInput carry;
        const CarryInput::Outcome outcome = carry.Open(inputPath, password, &error);
        if (outcome == CarryInput::kRefused) return ErrorJson(error);
        if (outcome == CarryInput::kReady)
            return WatermarkCarried(carry.source, text,
                                    size < kWatermarkSmallSize ? kWatermarkSmallSizeStamped : size,
                                    ParseWatermarkColor(colorText), VPathNormalize(outputPath));
    }
    VPdfFile pdf;
    VString format;
    if (!LoadDocumentAsPdf(inputPath, password, pdf, &format, &error, nullptr)) return ErrorJson(error);
    if (const VString refusal = CutInputRefusalJson(pdf, inputPath); !refusal.IsEmpty()) return refusal;
    if (!pdf.StampTextOnAllPages(text.Data(), size, ParseWatermarkColor(colorText)))
        return ErrorJson("添加水印失败");

    const VString target = VPathNormalize(outputPath);
    int32_t written = 0;
    if (!WritePdfAtomically(pdf, target, &written))
        return ErrorJson(VString::Format("保存带水印 PDF 失败: %s", target.Data()));
    return RetypesetReply(
        VString::Format("{\"ok\":true,\"output_path\":\"%s\",\"page_count\":%d,\"file_size\":%d,"
                        "\"file_size_str\":\"%s\"}",
                        VJsonEscape(target.Data()).Data(), pdf.PageCount(), written,
                        FormatFileSize(written).Data()),
        format == "PDF");
}

VString EncryptOrUnlockPdfJson(const VString& inputPath, const VString& currentPassword,
                               const VString& userPassword, const VString& ownerPassword,
                               const VString& outputPath, bool savePassword) {
    if (inputPath.IsEmpty() || outputPath.IsEmpty()) return ErrorJson("输入文件路径与输出路径不能为空");
    if (OutputIsAnInput(outputPath, inputPath)) return ErrorJson(kOutputIsInputMessage);
    if (PDFStore::IsUnsafeRemoteOrDevicePath(inputPath) || PDFStore::IsUnsafeRemoteOrDevicePath(outputPath))
        return ErrorJson(kUnsafePathMessage);

    const bool encrypt = !userPassword.IsEmpty() || !ownerPassword.IsEmpty();
    const VString target = VPathNormalize(outputPath);
    int64_t written = 0;
    bool retypeset = false;
    CarryInput carry;
    VString error;
    const CarryInput::Outcome outcome = carry.Open(inputPath, currentPassword, &error);
    if (outcome == CarryInput::kRefused) return ErrorJson(error);
    if (outcome == CarryInput::kReady) {
        // Every page carried over as it is; only the encryption changes.
        VPdfCarrySource* sources[] = {&carry.source};
        VPdfCarryWriter writer(sources, 1);
        if (!writer.AddAllPages(0)) return ErrorJson("内存不足");
        VPdfEncryptionSettings settings;
        if (encrypt)
            (void)settings.Set(userPassword.Data(), ownerPassword.Data(), kEncryptPermissions,
                               kEncryptKeyBits, kEncryptRevisionArgument);
        VPdfCarryOptions options;
        options.encryption = encrypt ? &settings : nullptr;
        const VString failure = WriteCarried(writer, target, options, &written, "写入文件失败: %s");
        if (!failure.IsEmpty()) return failure;
    } else {
        VPdfFile pdf;
        VString format;
        if (!LoadDocumentAsPdf(inputPath, currentPassword, pdf, &format, &error, nullptr))
            return ErrorJson(error);
        retypeset = format == "PDF";
        if (const VString refusal = CutInputRefusalJson(pdf, inputPath); !refusal.IsEmpty()) return refusal;
        if (encrypt) {
            (void)pdf.SetEncryption(userPassword.Data(), ownerPassword.Data(), kEncryptPermissions,
                                    kEncryptKeyBits, kEncryptRevisionArgument);
        } else {
            pdf.ClearEncryption();
        }
        int32_t size = 0;
        if (!WritePdfAtomically(pdf, target, &size))
            return ErrorJson(VString::Format("写入文件失败: %s", target.Data()));
        written = size;
    }
    // The file is written, so the reply stays ok; a password the book could not keep is named
    // beside it, so the user does not count on it.
    VString bookError;
    if (encrypt && savePassword && !userPassword.IsEmpty() &&
        !PDFStore::AddPassword(VPathFileName(target), userPassword, nullptr, &bookError))
        bookError = VString::Format(",\"password_saved\":false,\"password_error\":\"%s\"",
                                    VJsonEscape(bookError.Data()).Data());
    else bookError.Clear();
    return RetypesetReply(VString::Format("{\"ok\":true,\"output_path\":\"%s\",\"encrypted\":%s,\"file_"
                                          "size\":%lld,\"file_size_str\":\"%s\"%s}",
                                          VJsonEscape(target.Data()).Data(), encrypt ? "true" : "false",
                                          static_cast<long long>(written), FormatFileSize(written).Data(),
                                          bookError.Data()),
                          retypeset);
}

}  // namespace PDFToolbox
