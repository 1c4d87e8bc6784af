// Content editing: text replaced inside text runs, an image replaced or added; see PDFToolbox.h.
#include "Apps/OVPDF/core/document/PDFDocumentLoad.h"
#include "Apps/OVPDF/core/store/PDFStore.h"
#include "Apps/OVPDF/core/toolbox/PDFToolbox.h"
#include "Base/Buffer/VByteBuffer.h"
#include "Base/File/VFile.h"
#include "Data/Serialize/VJson.h"
#include "File/Document/VPdfFile/VPdfFile.h"

#include <algorithm>
#include <utility>

namespace PDFToolbox {

namespace {

// A new image is scaled to fit this share of the page's width and height.
constexpr double kNewImageWidthShare = 0.65;
constexpr double kNewImageHeightShare = 0.45;

}  // namespace

int64_t ReplaceAllOccurrences(VString& text, const VString& find, const VString& replacement) {
    if (find.IsEmpty()) return 0;
    int64_t count = 0;
    VString result;
    int32_t from = 0;
    // A string append that fails leaves the string as it was, so the length is what tells.
    for (int32_t at = text.FindFrom(find.Data(), 0); at >= 0; at = text.FindFrom(find.Data(), from)) {
        result.Append(text.Substr(from, at - from));
        result.Append(replacement);
        from = at + find.Length();
        ++count;
    }
    if (count == 0) return 0;
    result.Append(text.SubstrFrom(from));
    const int64_t expected = int64_t(text.Length()) + count * (int64_t(replacement.Length()) - find.Length());
    if (int64_t(result.Length()) != expected) return -1;
    text = std::move(result);
    return count;
}

VString EditPdfContentJson(const VString& inputPath, int32_t pageNo, const VString& findText,
                           const VString& replaceText, int32_t imageIndex, const VString& newImagePath,
                           const VString& outputPath, const VString& password) {
    if (inputPath.IsEmpty() || outputPath.IsEmpty()) return ErrorJson("输入与输出路径不能为空");
    const VString inputs[2] = {inputPath, newImagePath};
    if (OutputIsAnInput(outputPath, inputs, 2)) return ErrorJson(kOutputIsInputMessage);
    VPdfFile pdf;
    if (!LoadDocumentAsPdf(inputPath, password, pdf, nullptr, nullptr, nullptr))
        return ErrorJson("无法加载源 PDF");
    if (const VString refusal = CutInputRefusalJson(pdf, inputPath); !refusal.IsEmpty()) return refusal;

    // The span of pages: one page (none when it lies beyond the document) or every page.
    const int32_t first = pageNo > 0 ? pageNo - 1 : 0;
    const int32_t last = pageNo > 0 ? std::min(pageNo - 1, pdf.PageCount() - 1) : pdf.PageCount() - 1;

    int64_t replacements = 0;
    if (!findText.IsEmpty()) {
        for (int32_t p = first; p <= last; ++p) {
            VPdfPage* page = pdf.GetPage(p);
            if (!page) continue;
            bool changed = false;
            for (VPdfTextRun& run : page->textRuns) {
                const int64_t found = ReplaceAllOccurrences(run.text, findText, replaceText);
                if (found < 0) return ErrorJson("内存不足");
                replacements += found;
                changed = changed || found > 0;
            }
            if (changed) FinishPage(*page);
        }
    }

    bool imageReplaced = false;
    VPdfPage* page = first <= last ? pdf.GetPage(first) : nullptr;
    VByteBuffer pixels, jpeg;
    int32_t w = 0, h = 0;
    if (page && !newImagePath.IsEmpty() && !PDFStore::IsUnsafeRemoteOrDevicePath(newImagePath) &&
        VPathExists(newImagePath.Data()) && LoadImageFile(newImagePath, pixels, &w, &h, &jpeg)) {
        VPdfImage* target = imageIndex >= 0 ? page->images.At(imageIndex) : nullptr;
        if (target) {
            // The new picture fills the old box.
            target->pixelWidth = w;
            target->pixelHeight = h;
            target->pixels = pixels;
            target->jpeg = jpeg;
            target->svgData = VPdfImageDataCache();
            imageReplaced = true;
        } else {
            VPdfImage image;
            image.name = VString::Format("ImEdit%d", page->images.Count());
            const double scale = std::min(double(page->width) * kNewImageWidthShare / w,
                                          double(page->height) * kNewImageHeightShare / h);
            image.width = float(w * scale);
            image.height = float(h * scale);
            image.x = float((double(page->width) - w * scale) / 2);
            image.y = float((double(page->height) - h * scale) / 2);
            image.pixelWidth = w;
            image.pixelHeight = h;
            image.pixels = pixels;
            image.jpeg = jpeg;
            imageReplaced = page->AddImage(image);
        }
        if (imageReplaced) FinishPage(*page);
    }

    if (replacements == 0 && !imageReplaced) return ErrorJson("未找到可替换的目标文本，且未提供有效替换图片");
    if (!WritePdfAtomically(pdf, outputPath, nullptr)) return ErrorJson("写出编辑后 PDF 失败");
    return VString::Format(
        "{\"ok\":true,\"text_replacements\":%lld,\"image_replaced\":%s,\"output_path\":\"%s\"}",
        static_cast<long long>(replacements), imageReplaced ? "true" : "false",
        VJsonEscape(outputPath.Data()).Data());
}

}  // namespace PDFToolbox
