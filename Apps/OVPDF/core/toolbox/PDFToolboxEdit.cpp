// Content editing: text replaced inside text runs, an image replaced or added; see PDFToolbox.h.
#include "Apps/OVPDF/core/document/PDFDocumentLoad.h"
#include "Apps/OVPDF/core/store/PDFStore.h"
#include "Apps/OVPDF/core/toolbox/PDFToolbox.h"
#include "Base/Buffer/VByteBuffer.h"
#include "Base/File/VFile.h"
#include "Base/Path/VPath.h"
#include "Data/Serialize/VJson.h"
#include "File/Document/VPdfFile/VPdfFieldAppearance.h"
#include "File/Document/VPdfFile/VPdfFile.h"
#include "File/Document/VPdfFile/VPdfFonts.h"

#include <algorithm>
#include <cmath>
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

// A picture change on one page: its placement number imageIndex replaced, or a new one placed in
// box (page-model coordinates).
struct EditedPicture {
    int32_t page = -1;  // -1: no picture changed
    bool replace = false;
    VPdfRect box;     // the placement replaced, or the new one
    int32_t nth = 0;  // replace: placements before it in the same box
    int32_t width = 0, height = 0;
    VByteBuffer pixels;  // RGBA
    VByteBuffer jpeg;    // the file's bytes when it is a JPEG
};

// Whether two placements stand in the same box, as the content editor tells them apart.
bool SameBox(const VPdfImage& a, const VPdfImage& b) {
    const float tolerance = 1.0f + 0.005f * std::max(std::fabs(a.width), std::fabs(a.height));
    return std::fabs(a.x - b.x) <= tolerance && std::fabs(a.y - b.y) <= tolerance &&
           std::fabs(a.width - b.width) <= tolerance && std::fabs(a.height - b.height) <= tolerance;
}

// The new picture as a shared image XObject of writer: a JPEG as it is (its colour space from its
// components), other pictures as pixels with their alpha. Its index, or -1.
int32_t AddEditedPicture(VPdfCarryWriter& writer, const EditedPicture& picture) {
    VPdfJpegFacts facts;
    if (VPdfReadJpegFacts(picture.jpeg, &facts))
        return writer.AddSharedObject(VPdfJpegImageEntries(facts), &picture.jpeg, true);
    return AddRgbaImage(writer, picture.pixels, picture.width, picture.height);
}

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
// texts drawn where they stood (in embedded subsets of the system's fonts, Liberation Sans first:
// Helvetica's metrics; Helvetica only for a text some character of which no installed face has); a
// replaced picture's operator draws the new picture in its place, a new picture is drawn over the
// page; the rest of the page as it was; encrypted with encryption when it is given. Empty on
// success, else the error JSON; *notFound when the replaced picture is neither one the page's own
// content draws nor one inside a form it draws once (deeper, or in a form drawn twice there), and
// then nothing is written.
VString EditCarried(VPdfCarrySource& source, const VGrowArray<EditedRun>& edited,
                    const EditedPicture& picture, const VString& target,
                    const VPdfEncryptionSettings* encryption, bool* notFound) {
    *notFound = false;
    VPdfCarrySource* sources[] = {&source};
    VPdfCarryWriter writer(sources, 1);
    const int32_t latin = writer.AddSharedObject(
        VString("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>"));
    const int32_t cjk = writer.AddSharedObject(VString(kSongCjkFont));
    const int32_t image = picture.page >= 0 ? AddEditedPicture(writer, picture) : 0;
    if (latin < 0 || cjk < 0 || image < 0) return ErrorJson("内存不足");
    // The new text is shown in subsets of installed faces, embedded, so that an edit adds no font
    // a reader must substitute; the overlays that name them are added once every page's text is
    // known, when the subsets hold all their glyphs.
    VPdfEmbeddedFontSet fonts;
    fonts.ShowAllText();
    VGrowArray<VPdfCarryPage> pages;
    VGrowArray<VString> layers;  // per page: its overlay's content, empty for none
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
            const VString text = WithoutLigatures(run.text);
            VPdfSubsetStatus status = VPdfSubsetStatus::kOk;
            VString showing = fonts.Showing(text, "OvEditE", run.size, nullptr, &status);
            if (showing.IsEmpty() && status != VPdfSubsetStatus::kNotCovered)
                return ErrorJson(SubsetFailureMessage(status));
            // Text some character of which no installed face has.
            if (showing.IsEmpty()) showing = MixedShowing(text, "OvEditL", "OvEditC", run.size);
            layer.Append(showing);
            layer.Append("\n");
        }
        layer.Append("ET Q\n");
        if (picture.page == i) {
            const VPdfRedactBox placed = ShownBoxToUser(box, rotate, picture.box);
            if (picture.replace) {
                VPdfPictureEdit edit;
                edit.action = VPdfPictureEdit::kReplace;
                edit.placed = placed;
                edit.nth = picture.nth;
                edit.name = "OvEditIm";
                edit.object = image;
                page.pictures = writer.AddPictureEdits(&edit, 1);
                if (page.pictures < 0) return ErrorJson("内存不足");
            } else {
                // Over the page's own content, upright in its own orientation as the model puts it.
                layer.Append(VString::Format("q %.4f 0 0 %.4f %.4f %.4f cm /OvEditIm Do Q\n",
                                             double(placed.x1 - placed.x0), double(placed.y1 - placed.y0),
                                             double(placed.x0), double(placed.y0)));
            }
        }
        if (boxes.Count() > 0) {
            page.redaction = writer.AddRedaction(boxes.Data(), boxes.Count(), 0, true);
            if (page.redaction < 0) return ErrorJson("内存不足");
        }
        const bool drawn = boxes.Count() > 0 || (picture.page == i && !picture.replace);
        if (!pages.Push(page) || !layers.Push(drawn ? std::move(layer) : VString()))
            return ErrorJson("内存不足");
    }
    VString embedded, error;
    if (!AddSubsetFonts(writer, fonts, "OvEditE", embedded, &error)) return ErrorJson(error);
    if (fonts.MemoryFailed()) return ErrorJson("内存不足");
    for (int32_t i = 0; i < pages.Count(); ++i) {
        VPdfCarryPage& page = pages[i];
        if (!layers[i].IsEmpty()) {
            float box[4];
            if (!source.PageGeometry(i, box, nullptr)) return ErrorJson("写出编辑后 PDF 失败");
            VString resources("<< ");
            // Only what the overlay draws: the fonts its text names, the added picture.
            if (page.redaction >= 0) {
                resources.Append("/Font << ");
                if (layers[i].Find("/OvEditL ") >= 0)
                    resources.Append(VString::Format("/OvEditL @Object%d@ ", latin));
                if (layers[i].Find("/OvEditC ") >= 0)
                    resources.Append(VString::Format("/OvEditC @Object%d@ ", cjk));
                for (int32_t slot = 0; slot < fonts.SlotCount(); ++slot) {
                    // Each entry of embedded is "/OvEditE<slot> @Object<n>@ ".
                    const VString name = VString::Format("/OvEditE%d ", slot);
                    const int32_t at = embedded.Find(name.Data());
                    const int32_t end = at < 0 ? -1 : embedded.FindFrom(" ", at + name.Length());
                    if (end > at && layers[i].Find(name.Data()) >= 0)
                        resources.Append(embedded.Substr(at, end + 1 - at));
                }
                resources.Append(">> ");
            }
            if (picture.page == i)
                resources.Append(VString::Format("/XObject << /OvEditIm @Object%d@ >> ", image));
            resources.Append(">>");
            page.overlay = writer.AddOverlay(
                VByteBuffer::FromBytes(layers[i].Data(), uint32_t(layers[i].Length())), resources, box);
            if (page.overlay < 0) return ErrorJson("内存不足");
            layers[i] = VString();
        }
        if (!writer.AddPage(page)) return ErrorJson("内存不足");
    }
    VPdfCarryOptions options;
    options.wholeDocument = true;
    options.encryption = encryption;
    VPdfCarryStatus status = VPdfCarryStatus::kOk;
    const VString failure = WriteCarried(writer, target, options, nullptr, "写出编辑后 PDF 失败", &status);
    *notFound = status == VPdfCarryStatus::kPictureNotFound;
    return failure;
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
    VString format;
    if (!LoadDocumentAsPdf(inputPath, password, pdf, &format, nullptr, nullptr))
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
    EditedPicture picture;
    VPdfPage* page = first <= last ? pdf.GetPage(first) : nullptr;
    VByteBuffer pixels, jpeg;
    int32_t w = 0, h = 0;
    if (page && !newImagePath.IsEmpty() && !PDFStore::IsUnsafeRemoteOrDevicePath(newImagePath) &&
        VPathExists(newImagePath.Data()) && LoadImageFile(newImagePath, pixels, &w, &h, &jpeg)) {
        VPdfImage* target = imageIndex >= 0 ? page->images.At(imageIndex) : nullptr;
        if (target) {
            picture.replace = true;
            picture.box = VPdfRect{target->x, target->y, target->width, target->height};
            for (int32_t i = 0; i < imageIndex; ++i)
                if (SameBox(page->images[i], *target)) ++picture.nth;
            // The new picture fills the old box.
            target->pixelWidth = w;
            target->pixelHeight = h;
            target->pixels = pixels;
            target->jpeg = jpeg;
            target->jpx.Reset();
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
            picture.box = VPdfRect{image.x, image.y, image.width, image.height};
            imageReplaced = page->AddImage(image);
        }
        if (imageReplaced) {
            picture.page = first;
            picture.width = w;
            picture.height = h;
            picture.pixels = pixels;
            picture.jpeg = jpeg;
        }
        if (imageReplaced) FinishPage(*page);
    }

    if (replacements == 0 && !imageReplaced) return ErrorJson("未找到可替换的目标文本，且未提供有效替换图片");
    // An edit of a PDF the carrying writer reads changes only the edited runs and the picture;
    // the page keeps its fonts, other pictures and drawings (a picture inside a form is changed in a
    // copy of the form for this page). Other inputs, and a picture the carried page cannot change,
    // go through the model.
    bool written = false;
    {
        CarryInput carry;
        VString error;
        const CarryInput::Outcome outcome = carry.Open(inputPath, password, &error);
        if (outcome == CarryInput::kRefused) return ErrorJson(error);
        // An encrypted input's copy keeps its encryption.
        if (outcome == CarryInput::kReady && carry.source.PageCount() == pdf.PageCount()) {
            bool notFound = false;
            const VString failure = EditCarried(carry.source, edited, picture, VPathNormalize(outputPath),
                                                KeptEncryption(pdf, carry.source, password), &notFound);
            if (!failure.IsEmpty() && !notFound) return failure;
            written = failure.IsEmpty();
        }
    }
    if (!written && !WritePdfAtomically(pdf, outputPath, nullptr)) return ErrorJson("写出编辑后 PDF 失败");
    return RetypesetReply(
        VString::Format(
            "{\"ok\":true,\"text_replacements\":%lld,\"image_replaced\":%s,\"output_path\":\"%s\"}",
            static_cast<long long>(replacements), imageReplaced ? "true" : "false",
            VJsonEscape(outputPath.Data()).Data()),
        !written && format == "PDF");
}

}  // namespace PDFToolbox
