// Page ranges and split; see PDFToolbox.h.
#include "Apps/OVPDF/core/document/PDFDocumentLoad.h"
#include "Apps/OVPDF/core/store/PDFStore.h"
#include "Apps/OVPDF/core/toolbox/PDFToolbox.h"
#include "Base/Memory/VMemory.h"
#include "Base/Path/VPath.h"
#include "Data/Serialize/VJson.h"
#include "File/Document/VPdfFile/VPdfFile.h"

#include <algorithm>

namespace PDFToolbox {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }
bool IsSeparator(char c) { return IsBlank(c) || c == ',' || c == ';'; }
// The end test comes first, so *p is read only inside the text. A blank does not end an item:
// callers skip blanks before asking, and "1 2" is therefore refused at the 2.
bool EndsItem(const char* p, const char* end) { return p == end || *p == ',' || *p == ';'; }

// Reads decimal digits at *p. A value above limit stops growing (the digits are still consumed),
// so no text can overflow. False when there is no digit.
bool ReadNumber(const char*& p, const char* end, int64_t limit, int64_t& value) {
    value = 0;
    const char* start = p;
    // A number past the limit keeps a value above it, so callers still see it as out of range:
    // with limit 10, "12345" stops at 12.
    for (; p < end && *p >= '0' && *p <= '9'; ++p)
        if (value <= limit) value = value * 10 + (*p - '0');
    return p != start;
}

void SkipBlanks(const char*& p, const char* end) {
    while (p < end && IsBlank(*p)) ++p;
}

// Room for twice the page count, because a selection may name a page more than once. The product
// is taken in 64 bits so that a large page count cannot overflow, and minimum is applied last, so
// it wins over the cap.
int32_t SelectionCapacity(int32_t pageCount, int32_t minimum) {
    const int64_t twice = std::min<int64_t>(2 * int64_t(pageCount), kMaxPageSelection);
    return int32_t(std::max<int64_t>(minimum, twice));
}

// The selected pages carried over with all they hold, the outline, destinations and the fields
// of their widgets included.
VString SplitCarried(VPdfCarrySource& source, const VString& pageRange, const VString& outputPath) {
    const int32_t pageCount = source.PageCount();
    if (const VString refusal = PageRangeRefusal(pageRange, pageCount); !refusal.IsEmpty())
        return ErrorJson(refusal);
    const int32_t capacity = SelectionCapacity(pageCount, kSplitMinSelection);
    auto* indices = static_cast<int32_t*>(VMalloc(uint64_t(capacity) * sizeof(int32_t)));
    if (!indices) return ErrorJson("内存不足");
    const int32_t count = ParsePageRange(pageRange, pageCount, indices, capacity);
    VPdfCarrySource* sources[] = {&source};
    VPdfCarryWriter writer(sources, 1);
    // Starts false for an empty selection, which skips the loop; the error below then tells that
    // case from a failed AddPage by count.
    bool added = count > 0;
    for (int32_t i = 0; i < count && added; ++i) {
        VPdfCarryPage page;
        page.pageIndex = indices[i];
        added = writer.AddPage(page);
    }
    // Released before the result is looked at, so the error return needs no cleanup of its own.
    VFree(indices);
    if (!added) return ErrorJson(count == 0 ? "未匹配到有效页码范围（示例: 1-3, 5）" : "内存不足");
    const VString target = VPathNormalize(outputPath);
    int64_t size = 0;
    VPdfCarryOptions options;
    options.outlineOfCarriedPages = true;  // the chapters of the pages taken
    const VString failure = WriteCarried(writer, target, options, &size, "写入拆分文件失败: %s");
    // WriteCarried hands back a finished reply, so it is returned without ErrorJson.
    if (!failure.IsEmpty()) return failure;
    return VString::Format("{\"ok\":true,\"output_path\":\"%s\",\"extracted_pages\":%d,\"file_size\":%lld,"
                           "\"file_size_str\":\"%s\"}",
                           VJsonEscape(target.Data()).Data(), count, static_cast<long long>(size),
                           FormatFileSize(size).Data());
}

}  // namespace

// Turns 1-based page text into 0-based indices, in the order written and with repeats kept. With 6
// pages, "3-1, 5, 9" gives 2, 1, 0, 4: pages outside the document are dropped, while a malformed
// item makes the whole result 0, even if indices has already been partly filled. Parsing stops
// once capacity is reached, so later text is not checked.
int32_t ParsePageRange(const VString& text, int32_t pageCount, int32_t* indices, int32_t capacity) {
    if (pageCount < 1 || !indices || capacity < 1) return 0;
    if (text.IsEmpty() || text == "all" || text == "*") {
        const int32_t n = std::min(pageCount, capacity);
        for (int32_t i = 0; i < n; ++i) indices[i] = i;
        return n;
    }
    const char* p = text.Data();
    const char* const end = p + text.Length();
    int32_t count = 0;
    while (p < end && count < capacity) {
        while (p < end && IsSeparator(*p)) ++p;
        // Trailing separators, as in "1,2,", leave nothing to read and are no error.
        if (p == end) break;
        int64_t first = 0;
        const bool hasFirst = ReadNumber(p, end, pageCount, first);
        SkipBlanks(p, end);
        // No dash follows, so the item must be a single number; text such as "abc" has no digit
        // and is refused here.
        if (p == end || *p != '-') {
            if (!hasFirst || !EndsItem(p, end)) return 0;
            if (first >= 1 && first <= pageCount) indices[count++] = int32_t(first - 1);
            continue;
        }
        ++p;  // '-'
        SkipBlanks(p, end);
        int64_t last = 0;
        const bool hasLast = ReadNumber(p, end, pageCount, last);
        SkipBlanks(p, end);
        // A lone "-" and leftovers such as the second dash of "1-2-3" are refused.
        if (!EndsItem(p, end) || (!hasFirst && !hasLast)) return 0;
        // An open side reaches to that end of the document: with 6 pages, "-3" means 1-3 and "4-"
        // means 4-6.
        if (!hasFirst) first = 1;
        if (!hasLast) last = pageCount;
        if (first <= last) {
            if (last < 1 || first > pageCount) continue;
            // A range partly outside is clipped: with 6 pages, "4-99" lists pages 4 to 6.
            const int64_t to = std::min<int64_t>(last, pageCount);
            for (int64_t page = std::max<int64_t>(first, 1); page <= to && count < capacity; ++page)
                indices[count++] = int32_t(page - 1);
        } else {
            // A reversed range lists its pages downwards.
            if (first < 1 || last > pageCount) continue;
            // Both ends are clipped here too: with 6 pages, "9-4" lists pages 6, 5, 4.
            const int64_t to = std::max<int64_t>(last, 1);
            for (int64_t page = std::min<int64_t>(first, pageCount); page >= to && count < capacity; --page)
                indices[count++] = int32_t(page - 1);
        }
    }
    return count;
}

// On a positive result the caller owns *indicesOut and must VFree it. Otherwise the result is 0
// and, if indicesOut was given, *indicesOut is null; a failed allocation looks the same as no
// match. RedactPdfJson takes 0 as every page.
int32_t ParsePageRangeAlloc(const VString& text, int32_t pageCount, int32_t** indicesOut) {
    if (!indicesOut) return 0;
    *indicesOut = nullptr;
    if (pageCount < 1) return 0;
    const int32_t capacity = SelectionCapacity(pageCount, kAllocMinSelection);
    auto* indices = static_cast<int32_t*>(VMalloc(uint64_t(capacity) * sizeof(int32_t)));
    if (!indices) return 0;
    const int32_t count = ParsePageRange(text, pageCount, indices, capacity);
    if (count <= 0) {
        VFree(indices);
        return 0;
    }
    *indicesOut = indices;
    return count;
}

// Both paths are checked before the input is opened. The carrying route is tried first, and the
// page model is loaded only when that route neither refuses the input nor is ready for it.
VString SplitOrExtractPagesJson(const VString& inputPath, const VString& pageRange, const VString& outputPath,
                                const VString& password) {
    if (inputPath.IsEmpty() || outputPath.IsEmpty()) return ErrorJson("输入文件路径与输出路径不能为空");
    if (OutputIsAnInput(outputPath, inputPath)) return ErrorJson(kOutputIsInputMessage);
    if (PDFStore::IsUnsafeRemoteOrDevicePath(inputPath) || PDFStore::IsUnsafeRemoteOrDevicePath(outputPath))
        return ErrorJson(kUnsafePathMessage);

    CarryInput carry;
    VString error;
    const CarryInput::Outcome outcome = carry.Open(inputPath, password, &error);
    if (outcome == CarryInput::kRefused) return ErrorJson(error);
    if (outcome == CarryInput::kReady) return SplitCarried(carry.source, pageRange, outputPath);

    VPdfFile source;
    VString format;
    if (!LoadDocumentAsPdf(inputPath, password, source, &format, &error, nullptr)) return ErrorJson(error);
    // This refusal is already reply JSON, whereas PageRangeRefusal gives a bare message that still
    // needs ErrorJson.
    if (const VString refusal = CutInputRefusalJson(source, inputPath); !refusal.IsEmpty()) return refusal;
    if (const VString refusal = PageRangeRefusal(pageRange, source.PageCount()); !refusal.IsEmpty())
        return ErrorJson(refusal);

    const int32_t capacity = SelectionCapacity(source.PageCount(), kSplitMinSelection);
    auto* indices = static_cast<int32_t*>(VMalloc(uint64_t(capacity) * sizeof(int32_t)));
    if (!indices) return ErrorJson("内存不足");
    const int32_t count = ParsePageRange(pageRange, source.PageCount(), indices, capacity);
    if (count == 0) {
        VFree(indices);
        return ErrorJson("未匹配到有效页码范围（示例: 1-3, 5）");
    }
    VPdfFile extracted;
    const bool extractedOk = source.ExtractPagesTo(indices, count, extracted);
    VFree(indices);
    if (!extractedOk || extracted.PageCount() == 0) return ErrorJson("提取页面失败");

    const VString target = VPathNormalize(outputPath);
    int32_t size = 0;
    if (!WritePdfAtomically(extracted, target, &size))
        return ErrorJson(VString::Format("写入拆分文件失败: %s", target.Data()));
    // The page count comes from the extracted document, not from the selection. The last argument
    // is true only when the input was itself a PDF, which on this route has been written anew from
    // the page model.
    return RetypesetReply(VString::Format("{\"ok\":true,\"output_path\":\"%s\",\"extracted_pages\":%d,"
                                          "\"file_size\":%d,\"file_size_str\":\"%s\"}",
                                          VJsonEscape(target.Data()).Data(), extracted.PageCount(), size,
                                          FormatFileSize(size).Data()),
                          format == "PDF");
}

}  // namespace PDFToolbox
