// Content editing: text replaced inside text runs, an image replaced or added; see PDFToolbox.h.
#include "Apps/OVPDF/core/document/PDFDocumentLoad.h"
#include "Apps/OVPDF/core/store/PDFStore.h"
#include "Apps/OVPDF/core/toolbox/PDFToolbox.h"
#include "Base/Buffer/VByteBuffer.h"
#include "Base/File/VFile.h"
#include "Base/Path/VPath.h"
#include "Data/Serialize/VJson.h"
#include "File/Document/VPdfFile/VPdfFile.h"
#include "File/Document/VPdfFile/VPdfFonts.h"

#include <algorithm>
#include <utility>

namespace PDFToolbox {

namespace {

// A new image is scaled to fit this share of the page's width and height.
constexpr double kNewImageWidthShare = 0.65;
constexpr double kNewImageHeightShare = 0.45;
// The line box of a run without a usable line height, per point of its size.
constexpr float kLineHeightPerEm = 1.15f;

// A run whose text an edit changed: where it stood and what it now reads.
struct EditedRun {
    int32_t page;
    VPdfRect box;  // page-model coordinates
    VString text;
    float size;
    uint32_t color;  // 0xRRGGBBAA
};

// text with each Latin ligature (U+FB00 to U+FB06, which a run of a TeX page holds) written as
// its letters, which the latin font draws.
VString WithoutLigatures(const VString& text) {
    VString out;
    for (int32_t i = 0, n = 0; i < text.Length(); i += n) {
        const uint32_t cp = VPdfUtf8DecodeAt(text.Data(), text.Length(), i, &n);
        if (n <= 0) break;
        if (const char* letters = VPdfLigatureLetters(cp)) out.AppendCStr(letters);
        else out.AppendBytes(text.Data() + i, n);
    }
    return out;
}

// The edited copy of a PDF the carrying writer reads: every page carried as stored; on each page
// with edited runs, the glyphs of those runs are taken out of the page's own content and the new
// texts drawn where they stood (in Helvetica, with text outside WinAnsi in the CJK font), the
// rest of the page as it was; encrypted with encryption when it is given. Empty on success, else
// the error JSON.
VString EditCarried(VPdfCarrySource& source, const VGrowArray<EditedRun>& edited, const VString& target,
                    const VPdfEncryptionSettings* encryption) {
    VPdfCarrySource* sources[] = {&source};
    VPdfCarryWriter writer(sources, 1);
    const int32_t latin = writer.AddSharedObject(
        VString("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>"));
    const int32_t cjk = writer.AddSharedObject(VString(kSongCjkFont));
    if (latin < 0 || cjk < 0) return ErrorJson("内存不足");
    VGrowArray<VPdfRedactBox> boxes;
    for (int32_t i = 0; i < source.PageCount(); ++i) {
        VPdfCarryPage page;
        page.pageIndex = i;
        float box[4];
        // The page model keeps a page's runs in its own orientation (y down from the top of its
        // box): its /Rotate turns them only when shown.
        const int32_t rotate = 0;
        if (!source.PageGeometry(i, box, nullptr)) return ErrorJson("写出编辑后 PDF 失败");
        double m[6], width = 0, height = 0;
        ShownToUserMatrix(box, rotate, m);
        ShownSize(box, rotate, &width, &height);
        boxes.Truncate(0);
        VString layer =
            VString::Format("q %.5f %.5f %.5f %.5f %.3f %.3f cm BT\n", m[0], m[1], m[2], m[3], m[4], m[5]);
        for (int32_t r = 0; r < edited.Count(); ++r) {
            const EditedRun& run = edited[r];
            if (run.page != i) continue;
            if (!boxes.Push(ShownBoxToUser(box, rotate, run.box))) return ErrorJson("内存不足");
            if (run.text.IsEmpty()) continue;
            // The page model's baseline rule: 0.85 of the size below the run's top.
            layer.Append(VString::Format(
                "%.4f %.4f %.4f rg 1 0 0 1 %.3f %.3f Tm ", double((run.color >> 24) & 255) / 255,
                double((run.color >> 16) & 255) / 255, double((run.color >> 8) & 255) / 255,
                double(run.box.x), height - double(run.box.y) - 0.85 * double(run.size)));
            layer.Append(MixedShowing(WithoutLigatures(run.text), "OvEditL", "OvEditC", run.size));
            layer.Append("\n");
        }
        if (boxes.Count() > 0) {
            layer.Append("ET Q\n");
            page.redaction = writer.AddRedaction(boxes.Data(), boxes.Count(), 0, true);
            page.overlay = writer.AddOverlay(
                VByteBuffer::FromBytes(layer.Data(), uint32_t(layer.Length())),
                VString::Format("<< /Font << /OvEditL @Object%d@ /OvEditC @Object%d@ >> >>", latin, cjk),
                box);
            if (page.redaction < 0 || page.overlay < 0) return ErrorJson("内存不足");
        }
        if (!writer.AddPage(page)) return ErrorJson("内存不足");
    }
    VPdfCarryOptions options;
    options.wholeDocument = true;
    options.encryption = encryption;
    return WriteCarried(writer, target, options, nullptr, "写出编辑后 PDF 失败");
}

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
    VGrowArray<EditedRun> edited;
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
                const float height = run.lineHeight > 6 ? run.lineHeight : run.fontSize * kLineHeightPerEm;
                if (found > 0 && !edited.Push(EditedRun{p, VPdfRect{run.x, run.y, run.width, height},
                                                        run.text, run.fontSize, run.color}))
                    return ErrorJson("内存不足");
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
    // A text-only edit of a PDF the carrying writer reads changes only the edited runs; the page
    // keeps its fonts, pictures and drawings. Pictures (and other inputs) go through the model.
    bool written = false;
    if (!imageReplaced) {
        CarryInput carry;
        VString error;
        const CarryInput::Outcome outcome = carry.Open(inputPath, password, &error);
        if (outcome == CarryInput::kRefused) return ErrorJson(error);
        // An encrypted input's copy keeps its encryption.
        if (outcome == CarryInput::kReady && carry.source.PageCount() == pdf.PageCount()) {
            const VString failure = EditCarried(carry.source, edited, VPathNormalize(outputPath),
                                                KeptEncryption(pdf, carry.source, password));
            if (!failure.IsEmpty()) return failure;
            written = true;
        }
    }
    if (!written && !WritePdfAtomically(pdf, outputPath, nullptr)) return ErrorJson("写出编辑后 PDF 失败");
    return VString::Format(
        "{\"ok\":true,\"text_replacements\":%lld,\"image_replaced\":%s,\"output_path\":\"%s\"}",
        static_cast<long long>(replacements), imageReplaced ? "true" : "false",
        VJsonEscape(outputPath.Data()).Data());
}

}  // namespace PDFToolbox
