// Repair of damaged PDF files and Markdown to PDF; see PDFToolbox.h.
#include "Apps/OVPDF/core/convert/PDFTextLayout.h"
#include "Apps/OVPDF/core/document/PDFDocumentLoad.h"
#include "Apps/OVPDF/core/store/PDFStore.h"
#include "Apps/OVPDF/core/toolbox/PDFToolbox.h"
#include "Base/Buffer/VByteBuffer.h"
#include "Base/File/VFile.h"
#include "Base/Path/VPath.h"
#include "Base/Platform/VSysClock.h"
#include "Data/Serialize/VJson.h"
#include "File/Document/VPdfFile/VPdfFile.h"

namespace PDFToolbox {
namespace {

constexpr int32_t kDefaultFileSizeMb = 256;       // when the setting is below 1
constexpr int64_t kLargestReadable = 2147483647;  // the whole-file reader's bound

}  // namespace

VString RepairPdfJson(const VString& inputPath, const VString& outputPath) {
    if (inputPath.IsEmpty() || outputPath.IsEmpty()) return ErrorJson("请提供待修复的 PDF 路径与输出路径");
    if (OutputIsAnInput(outputPath, inputPath)) return ErrorJson(kOutputIsInputMessage);
    if (PDFStore::IsUnsafeRemoteOrDevicePath(inputPath) || PDFStore::IsUnsafeRemoteOrDevicePath(outputPath))
        return ErrorJson(kUnsafePathMessage);

    // VFile opens regular files only, so a FIFO or a device is refused here without blocking.
    int64_t size = 0;
    {
        VFile file;
        if (!file.OpenRead(inputPath.Data())) return ErrorJson("无法读取待修复文件");
        size = file.Size();
    }
    if (size <= 0) return ErrorJson("无法读取待修复文件");
    int32_t limitMb = PDFStore::GetConfig().max_file_size_mb;
    if (limitMb < 1) limitMb = kDefaultFileSizeMb;
    const int64_t limit = int64_t(limitMb) * 1048576;
    if (size > limit || size > kLargestReadable)
        return ErrorJson(VString::Format("文件体积超出最大允许限制 (%d MB)", limitMb));
    // Read again after the size check: the file may have changed in between.
    const VByteBuffer bytes = VReadFileBytes(inputPath.Data());
    if (bytes.Size() == 0 || int64_t(bytes.Size()) > limit) return ErrorJson("无法读取待修复文件");

    VByteBuffer repaired;
    int32_t pages = 0;
    bool retypeset = true;  // until the pages are carried
    if (!VPdfFile::RepairBytes(bytes.Data(), int32_t(bytes.Size()), repaired, &pages) ||
        repaired.Size() == 0) {
        // A file that loads but past a limit is not written anew (RepairBytes refuses it): say so.
        VPdfFile probe;
        if (probe.LoadWithoutPictures(bytes.Data(), int32_t(bytes.Size()), "")) {
            if (const VString refusal = CutInputRefusalJson(probe, inputPath); !refusal.IsEmpty())
                return refusal;
        }
        return ErrorJson("抢救修复失败，文件不包含可识别的 PDF 对象");
    }

    // A file whose pages are all sound (their content decodes and lexes cleanly) keeps its own
    // objects: fonts, pictures and the rest are carried as they are, not rebuilt from the page
    // model. One damaged page anywhere, and the model's rewrite stands for the whole file.
    {
        VPdfCarrySource source;
        bool sound = source.Open(bytes.Data(), int32_t(bytes.Size()), nullptr) == VPdfCarryStatus::kOk &&
                     !source.Encrypted() && source.PageCount() >= pages;
        for (int32_t p = 0; sound && p < source.PageCount(); ++p) sound = source.PageContentSound(p);
        VPdfCarrySource* sources[] = {&source};
        VPdfCarryWriter writer(sources, 1);
        VByteBuffer carried;
        VPdfCarryOptions options;
        options.wholeDocument = true;
        if (sound && writer.AddAllPages(0) &&
            writer.WriteToBuffer(carried, options) == VPdfCarryStatus::kOk && carried.Size() > 0) {
            repaired = carried;
            pages = source.PageCount();
            retypeset = false;
        }
    }

    const VString target = VPathNormalize(outputPath);
    if (!VAtomicWriteBuffer(target, repaired))
        return ErrorJson(VString::Format("写入修复后 PDF 失败: %s", target.Data()));
    const int32_t written = int32_t(repaired.Size());
    return RetypesetReply(VString::Format("{\"ok\":true,\"output_path\":\"%s\",\"recovered_pages\":%d,"
                                          "\"file_size\":%d,\"file_size_str\":\"%s\"}",
                                          VJsonEscape(target.Data()).Data(), pages, written,
                                          FormatFileSize(written).Data()),
                          retypeset);
}

VString CreatePdfFromMarkdownJson(const VString& title, const VString& author, const VString& markdownText,
                                  const VString& outputPath) {
    if (markdownText.IsEmpty() || outputPath.IsEmpty()) return ErrorJson("Markdown 内容与输出路径不能为空");
    if (PDFStore::IsUnsafeRemoteOrDevicePath(outputPath)) return ErrorJson(kUnsafePathMessage);

    // Laid out in memory: the footer shows the document's title (the file's name when untitled),
    // and the text never goes to a file of its own.
    VPdfFile pdf;
    LayoutTextAsPdf(title.IsEmpty() ? VString("Markdown") : title, VString("Text Document"), VString("MD"),
                    markdownText, pdf);
    if (pdf.PageCount() == 0) return ErrorJson("Markdown 排版失败");

    VPdfDocumentInfo info = pdf.info;
    if (!title.IsEmpty()) info.title = title;
    if (!author.IsEmpty()) info.author = author;
    pdf.SetDocumentInfo(info);

    const VString target = VPathNormalize(outputPath);
    int32_t size = 0;
    if (!WritePdfAtomically(pdf, target, &size))
        return ErrorJson(VString::Format("写入生成的 PDF 失败: %s", target.Data()));
    return VString::Format(
        "{\"ok\":true,\"output_path\":\"%s\",\"page_count\":%d,\"file_size\":%d,\"file_size_str\":\"%s\"}",
        VJsonEscape(target.Data()).Data(), pdf.PageCount(), size, FormatFileSize(size).Data());
}

}  // namespace PDFToolbox
