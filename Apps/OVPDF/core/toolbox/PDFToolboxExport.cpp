// Export: one page as PNG or SVG, the text as plain text, Markdown or HTML, or the whole document
// as a new PDF; see PDFToolbox.h.
#include "Apps/OVPDF/core/document/PDFDocumentLoad.h"
#include "Apps/OVPDF/core/store/PDFStore.h"
#include "Apps/OVPDF/core/toolbox/PDFToolbox.h"
#include "Base/Buffer/VByteBuffer.h"
#include "Base/Path/VPath.h"
#include "Data/Serialize/VJson.h"
#include "File/Document/VPdfFile/VPdfFile.h"

namespace PDFToolbox {
namespace {

// The size of an exported page image when the document has no page to take it from: an A4 page at
// 1.5 pixels per point.
constexpr int32_t kFallbackPngWidth = 892;
constexpr int32_t kFallbackPngHeight = 1263;
// The products are cut to whole pixels, not rounded: a page 595 points wide gives 892.5 and so 892
// pixels, one 842 points high gives 1263.
constexpr float kPngScale = 1.5f;

// Starts by closing the title and ends by opening the h1, so it only fits between two copies of
// the heading, as ExportDocumentJson appends it.
const char kHtmlStyle[] =
    "</title>\n<style>body{font-family:system-ui,-apple-system,sans-serif;max-width:900px;margin:24px "
    "auto;padding:0 16px;background:#f8fafc;color:#0f172a;line-height:1.6}section.pdf-page{background:#fff;"
    "border:1px solid #e2e8f0;border-radius:8px;padding:24px;margin-bottom:20px;box-shadow:0 1px 3px "
    "rgba(0,0,0,.05)}section.pdf-page h2{margin:0 0 12px;font-size:14px;color:#64748b;border-bottom:1px "
    "solid #f1f5f9;padding-bottom:6px}section.pdf-page pre{margin:0;white-space:pre-wrap;word-break:break-"
    "word;font-family:inherit}</style>\n</head>\n<body>\n<h1>";

// Only the path is escaped. The format goes into the JSON as it stands, so callers must pass fixed
// words that need no escaping.
VString Reply(const VString& path, const char* format, int64_t size) {
    return VString::Format("{\"ok\":true,\"output_path\":\"%s\",\"format\":\"%s\",\"file_size\":%d}",
                           VJsonEscape(path.Data()).Data(), format, int32_t(size));
}

// The page index counts from 0 here and in ExportSvg; ExportDocumentJson has already turned the
// caller's 1-based number into it.
VString ExportPng(const VPdfFile& pdf, int32_t page, const VString& target) {
    int32_t width = kFallbackPngWidth, height = kFallbackPngHeight;
    if (const VPdfPage* p = pdf.GetPage(page)) {
        // The picture shows the page as a reader does.
        float shownWidth = 0, shownHeight = 0;
        ShownPageSize(*p, &shownWidth, &shownHeight);
        width = int32_t(shownWidth * kPngScale);
        height = int32_t(shownHeight * kPngScale);
    }
    VByteBuffer png;
    // The order matters: the target is written only after rendering has succeeded and given some
    // bytes, so a failed render leaves an existing file there alone.
    if (!pdf.RenderPagePng(page, width, height, 0, kVPdfThemeNormal, png) || png.Size() == 0 ||
        !VAtomicWriteBuffer(target, png))
        return ErrorJson("导出 PNG 图像失败");
    return Reply(target, "PNG", int64_t(png.Size()));
}

VString ExportSvg(VPdfFile& pdf, int32_t page, const VString& target) {
    const VString svg = pdf.RenderPageSvg(page, 0, kVPdfThemeNormal);
    if (svg.IsEmpty() || !VAtomicWriteString(target, svg)) return ErrorJson("导出矢量 SVG 失败");
    return Reply(target, "SVG", svg.Length());
}

}  // namespace

// Copies unchanged stretches in one piece and puts an entity in place of each special byte. For
// "a<b" the loop stops at index 1, appends "a" and "&lt;", and sets start to 2; the "b" follows
// after the loop. Working byte by byte is sound for UTF-8, since the bytes of a multi-byte
// character are never ASCII. Both quote marks are replaced too, so the result also fits inside a
// quoted attribute.
VString EscapeHtml(const VString& text) {
    VString out;
    const char* bytes = text.Data();
    const int32_t length = text.Length();
    int32_t start = 0;  // first byte not yet copied
    for (int32_t i = 0; i < length; ++i) {
        const char* entity = nullptr;
        switch (bytes[i]) {
        case '&': entity = "&amp;"; break;
        case '<': entity = "&lt;"; break;
        case '>': entity = "&gt;"; break;
        case '"': entity = "&quot;"; break;
        case '\'': entity = "&#39;"; break;
        // This continues the for loop, not the switch: start stays put and the byte joins the
        // stretch still to be copied.
        default: continue;
        }
        out.AppendBytes(bytes + start, i - start);
        out.AppendCStr(entity);
        start = i + 1;
    }
    // Without this, everything after the last special character would be lost, or the whole text
    // if it has none.
    out.AppendBytes(bytes + start, length - start);
    return out;
}

// Every outcome comes back as JSON. A format other than the image and text ones, an empty one
// included, ends in the PDF branch, which ignores pageNo and exports the whole document.
VString ExportDocumentJson(const VString& inputPath, const VString& formatText, int32_t pageNo,
                           const VString& outputPath, const VString& password) {
    if (inputPath.IsEmpty() || outputPath.IsEmpty()) return ErrorJson("输入文件路径与输出路径不能为空");
    // Must come before any writing, as the export would otherwise replace the document it is
    // reading.
    if (OutputIsAnInput(outputPath, inputPath)) return ErrorJson(kOutputIsInputMessage);
    if (PDFStore::IsUnsafeRemoteOrDevicePath(inputPath) || PDFStore::IsUnsafeRemoteOrDevicePath(outputPath))
        return ErrorJson(kUnsafePathMessage);
    VPdfFile pdf;
    VString error, sourceFormat;
    if (!LoadDocumentAsPdf(inputPath, password, pdf, &sourceFormat, &error, nullptr)) return ErrorJson(error);

    VString format = formatText;
    format.MakeLower();
    const VString target = VPathNormalize(outputPath);
    const int32_t pageCount = pdf.PageCount();
    // Page 0 asks for the whole text; a page the document does not have is an error rather
    // than some other page.
    const bool image = format == "png" || format == "svg";
    const bool text = format == "txt" || format == "md" || format == "html" || format == "htm";
    // With 5 pages, an image takes 1 to 5 and text 0 to 5. In a document without pages, only
    // whole-text export passes.
    if ((image || text) && (pageNo < (image ? 1 : 0) || pageNo > pageCount)) return ErrorJson("页码超出范围");
    const bool onePage = pageNo >= 1;
    const int32_t page = onePage ? pageNo - 1 : 0;

    if (format == "png") return ExportPng(pdf, page, target);
    if (format == "svg") return ExportSvg(pdf, page, target);

    VString heading = pdf.info.title;
    // A document without a title is headed by its file name.
    if (heading.IsEmpty()) heading = VPathFileName(inputPath);
    if (format == "txt" || format == "md") {
        const bool markdown = format == "md";
        VString text;
        if (markdown) text = VString::Format("# %s\n\n", heading.Data());
        // A single page gets no "Page" heading of its own; in Markdown the document heading still
        // stands above it.
        if (onePage) {
            text.Append(pdf.GetPageText(page));
        } else {
            for (int32_t i = 0; i < pageCount; ++i) {
                if (markdown) text.Append(VString::Format("\n## Page %d\n\n", i + 1));
                else if (i > 0) text.Append("\n\n");
                text.Append(pdf.GetPageText(i));
            }
        }
        if (!VAtomicWriteString(target, text)) return ErrorJson("写入文本文件失败");
        return Reply(target, format.Data(), text.Length());
    }
    if (format == "html" || format == "htm") {
        // Escaped once and used twice, in the title and in the h1.
        const VString escapedHeading = EscapeHtml(heading);
        VString html("<!DOCTYPE html>\n<html lang=\"zh-CN\">\n<head>\n<meta charset=\"utf-8\">\n<title>");
        html.Append(escapedHeading);
        html.AppendCStr(kHtmlStyle);
        html.Append(escapedHeading);
        html.AppendCStr("</h1>\n");
        // A half-open range of 0-based pages: pageNo 3 gives first 2 and end 3, and the section is
        // numbered i + 1, so 3 again.
        const int32_t first = onePage ? page : 0, end = onePage ? page + 1 : pageCount;
        for (int32_t i = first; i < end; ++i) {
            html.Append(VString::Format(
                "<section class=\"pdf-page\" data-page=\"%d\">\n<h2>Page %d</h2>\n<pre>", i + 1, i + 1));
            // Escaping keeps page text such as "</pre>" from ending the block early.
            html.Append(EscapeHtml(pdf.GetPageText(i)));
            html.Append("</pre>\n</section>\n");
        }
        html.Append("</body>\n</html>\n");
        if (!VAtomicWriteString(target, html)) return ErrorJson("写入 HTML 文件失败");
        return Reply(target, "HTML", html.Length());
    }
    if (const VString refusal = CutInputRefusalJson(pdf, inputPath); !refusal.IsEmpty()) return refusal;
    // A PDF the carrying writer reads is written whole as PDF 1.7 with every object it holds
    // (fonts, pictures, outline, forms, structure; an encrypted one keeps its encryption); other
    // documents are typeset from the page model, as a converter does.
    {
        CarryInput carry;
        VString carryError;
        // A failed open is not reported, carryError included: control falls through to the page
        // model. So does a page count that differs from the loaded document's, since the two
        // readers then disagree about the file.
        if (carry.Open(inputPath, password, &carryError) == CarryInput::kReady &&
            carry.source.PageCount() == pageCount) {
            // The writer takes a list of sources; the 0 given to AddAllPages is the index into it.
            VPdfCarrySource* sources[] = {&carry.source};
            VPdfCarryWriter writer(sources, 1);
            if (!writer.AddAllPages(0)) return ErrorJson("内存不足");
            VPdfCarryOptions options;
            options.wholeDocument = true;
            options.version = "1.7";
            options.encryption = KeptEncryption(pdf, carry.source, password);
            int64_t carried = 0;
            const VString failure = WriteCarried(writer, target, options, &carried, "导出 PDF 1.7 失败");
            // Once carrying has begun, a failure is final and does not fall back to typesetting.
            if (!failure.IsEmpty()) return failure;
            return Reply(target, "PDF", carried);
        }
    }
    int32_t size = 0;
    if (!WritePdfAtomically(pdf, target, &size)) return ErrorJson("导出 PDF 1.7 失败");
    // The flag tells RetypesetReply that the source was itself a PDF yet was typeset anew rather
    // than carried.
    return RetypesetReply(Reply(target, "PDF", size), sourceFormat == "PDF");
}

}  // namespace PDFToolbox
