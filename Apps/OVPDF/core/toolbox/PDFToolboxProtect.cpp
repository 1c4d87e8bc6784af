// Watermark, encryption and unlock; see PDFToolbox.h.
#include "Apps/OVPDF/core/document/PDFDocumentLoad.h"
#include "Apps/OVPDF/core/store/PDFStore.h"
#include "Apps/OVPDF/core/toolbox/PDFToolbox.h"
#include "Base/Path/VPath.h"
#include "Data/Serialize/VJson.h"
#include "File/Document/VPdfFile/VPdfFile.h"

namespace PDFToolbox {

namespace {

constexpr float kWatermarkMinimumSize = 8.0f;  // sizes up to this one take the default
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

    VPdfFile pdf;
    VString error;
    if (!LoadDocumentAsPdf(inputPath, password, pdf, nullptr, &error, nullptr)) return ErrorJson(error);
    if (const VString refusal = CutInputRefusalJson(pdf, inputPath); !refusal.IsEmpty()) return refusal;
    // NaN compares false and so takes the default too.
    const float size = fontSize > kWatermarkMinimumSize ? fontSize : kDefaultWatermarkFontSize;
    if (!pdf.StampTextOnAllPages(text.Data(), size, ParseWatermarkColor(colorText)))
        return ErrorJson("添加水印失败");

    const VString target = VPathNormalize(outputPath);
    int32_t written = 0;
    if (!WritePdfAtomically(pdf, target, &written))
        return ErrorJson(VString::Format("保存带水印 PDF 失败: %s", target.Data()));
    return VString::Format(
        "{\"ok\":true,\"output_path\":\"%s\",\"page_count\":%d,\"file_size\":%d,\"file_size_str\":\"%s\"}",
        VJsonEscape(target.Data()).Data(), pdf.PageCount(), written, FormatFileSize(written).Data());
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
    CarryInput carry;
    VString error;
    const CarryInput::Outcome outcome = carry.Open(inputPath, currentPassword, &error);
    if (outcome == CarryInput::kRefused) return ErrorJson(error);
    if (outcome == CarryInput::kReady) {
        // Every page carried over as it is; only the encryption changes.
        VPdfCarrySource* sources[] = {&carry.source};
        VPdfCarryWriter writer(sources, 1);
        for (int32_t i = 0; i < carry.source.PageCount(); ++i) {
            VPdfCarryPage page;
            page.pageIndex = i;
            if (!writer.AddPage(page)) return ErrorJson("内存不足");
        }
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
        if (!LoadDocumentAsPdf(inputPath, currentPassword, pdf, nullptr, &error, nullptr))
            return ErrorJson(error);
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
    return VString::Format(
        "{\"ok\":true,\"output_path\":\"%s\",\"encrypted\":%s,\"file_size\":%lld,\"file_size_str\":\"%s\"%s}",
        VJsonEscape(target.Data()).Data(), encrypt ? "true" : "false", static_cast<long long>(written),
        FormatFileSize(written).Data(), bookError.Data());
}

}  // namespace PDFToolbox
