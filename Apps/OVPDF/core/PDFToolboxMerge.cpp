// Merge: many documents into one PDF; see PDFToolbox.h.
#include "Apps/OVPDF/core/PDFDocumentLoad.h"
#include "Apps/OVPDF/core/PDFStore.h"
#include "Apps/OVPDF/core/PDFToolbox.h"
#include "Base/Path/VPath.h"
#include "Data/Serialize/VJson.h"
#include "VClasses/File/Document/VPdfFile/VPdfFile.h"

namespace PDFToolbox {

// Builds one PDF in memory by appending the inputs in list order, each with a top-level bookmark
// named after its file, and returns the outcome as JSON. The output is written only after the
// whole loop has run, so an input that is refused or fails to load ends the merge with nothing
// written. The one password is tried for each input.
VString MergeFilesToPdfJson(const VString* paths, int32_t count, const VString& outputPath,
                            const VString& password) {
    if (!paths || count < 1 || outputPath.IsEmpty()) return ErrorJson("请提供待合并的文件列表与输出路径");
    if (PDFStore::IsUnsafeRemoteOrDevicePath(outputPath)) return ErrorJson(kUnsafePathMessage);
    if (OutputIsAnInput(outputPath, paths, count)) return ErrorJson(kOutputIsInputMessage);

    VPdfFile merged;
    if (!merged.CreateNew("Merged Document", "Orvane PDF Toolbox")) return ErrorJson("内存不足");
    int32_t mergedFiles = 0;
    for (int32_t i = 0; i < count; ++i) {
        const VString& path = paths[i];
        // Empty paths are skipped without an error and do not count as merged.
        if (path.IsEmpty()) continue;
        if (PDFStore::IsUnsafeRemoteOrDevicePath(path)) return ErrorJson(kUnsafePathMessage);
        // One input at a time: the merged document and the current input are all that is held.
        VPdfFile input;
        VString error;
        if (!LoadDocumentAsPdf(path, password, input, nullptr, &error, nullptr))
            return LoadFailedWithNameJson(path, error);
        // An empty string means the input is accepted; otherwise it is the finished error reply.
        if (const VString refusal = CutInputRefusalJson(input, path); !refusal.IsEmpty()) return refusal;
        // Taken before the append, so it is the index of this input's first page: after inputs of
        // 3 and 2 pages, the next one starts at 5.
        const int32_t first = merged.PageCount();
        // Unlike a load failure, a failed append drops only this input, so merged_files can be
        // lower than count.
        if (!merged.AppendDocument(input)) continue;
        VPdfOutlineEntry entry;
        entry.title = VPathFileName(path);
        entry.pageIndex = first;
        entry.targetY = 0;
        entry.level = 0;
        entry.open = true;
        // A bookmark that cannot be stored loses only the bookmark; the pages are in.
        (void)merged.AddOutlineEntry(entry);
        ++mergedFiles;
    }
    // Reached with nothing merged when each path was empty or its append failed.
    if (mergedFiles == 0 || merged.PageCount() == 0) return ErrorJson("没有可合并的有效页面");

    const VString target = VPathNormalize(outputPath);
    int32_t size = 0;
    if (!WritePdfAtomically(merged, target, &size))
        return ErrorJson(VString::Format("写入合并文件失败: %s", target.Data()));
    return VString::Format(
        "{\"ok\":true,\"output_path\":\"%s\",\"merged_files\":%d,\"total_pages\":%d,\"file_size\":%d,"
        "\"file_size_str\":\"%s\"}",
        VJsonEscape(target.Data()).Data(), mergedFiles, merged.PageCount(), size,
        FormatFileSize(size).Data());
}

}  // namespace PDFToolbox
