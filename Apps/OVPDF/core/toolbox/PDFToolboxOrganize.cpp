// Page organisation: order, blank-page removal, cropping, A4 and bookmarks; see PDFToolbox.h.
#include "Apps/OVPDF/core/document/PDFDocumentLoad.h"
#include "Apps/OVPDF/core/toolbox/PDFToolbox.h"
#include "Base/Memory/VMemory.h"
#include "Base/Number/VNumberText.h"
#include "Data/Serialize/VJson.h"
#include "File/Document/VPdfFile/VPdfFile.h"

#include <algorithm>

namespace PDFToolbox {

namespace {

constexpr float kA4Width = 595;
constexpr float kA4Height = 842;
constexpr float kContentPad = 16;         // points kept around the content when cropping to it
constexpr float kMinimumContent = 20;     // a content box this small or smaller is not cropped to
constexpr float kFixedCropFactor = 2.5f;  // a fixed margin m applies while 2.5 x m < both sides

// No text but white space, no image and at most one path (a background or a frame).
bool IsBlankPage(const VPdfPage& page) {
    VString text = page.text;
    text.Trim();
    return text.IsEmpty() && page.images.Count() == 0 && page.paths.Count() <= 1;
}

// A fresh page of width x height (its box the same) that holds the page's items shifted by
// (-left, -top). False for want of memory.
bool CropPage(VPdfPage& page, float left, float top, float width, float height, int32_t tag) {
    VPdfPage cropped;
    cropped.width = width;
    cropped.height = height;
    cropped.box = VPdfRect{0, 0, width, height};
    if (!PlacePageScaled(page, cropped, -left, -top, 1, 1, tag)) return false;
    page = std::move(cropped);
    return true;
}

bool CropToContent(VPdfPage& page, int32_t tag) {
    (void)page.BuildTextAndContentBox();
    const VPdfRect& content = page.contentBox;
    if (!(content.width > kMinimumContent && content.height > kMinimumContent)) return true;
    const float left = content.x <= kContentPad ? 0 : content.x - kContentPad;
    const float top = content.y <= kContentPad ? 0 : content.y - kContentPad;
    float width = content.width + 2 * kContentPad;
    float height = content.height + 2 * kContentPad;
    if (left + width > page.width) width = page.width - left;
    if (top + height > page.height) height = page.height - top;
    return CropPage(page, left, top, width, height, tag);
}

bool CropByMargin(VPdfPage& page, float margin, int32_t tag) {
    if (!(kFixedCropFactor * margin < page.width && kFixedCropFactor * margin < page.height)) return true;
    return CropPage(page, margin, margin, page.width - 2 * margin, page.height - 2 * margin, tag);
}

// The page placed, scaled to fit and centred, on a new A4 page of the result. False for want of
// memory or room.
bool AppendOnA4(VPdfFile& result, const VPdfPage& page, int32_t tag) {
    const int32_t index = result.AddBlankPage(kA4Width, kA4Height);
    if (index < 0) return false;
    VPdfPage& sheet = *result.GetPage(index);
    const float width = page.width <= 1 ? kA4Width : page.width;
    const float height = page.height <= 1 ? kA4Height : page.height;
    const float s = std::min(kA4Width / width, kA4Height / height);
    const bool placed =
        PlacePageScaled(page, sheet, (kA4Width - s * width) / 2, (kA4Height - s * height) / 2, s, s, tag);
    FinishPage(sheet);
    return placed;
}

// Adds one bookmark per line "title|page" or "title|page|level"; see PDFToolbox.h.
void AddBookmarksFromText(VPdfFile& result, const VString& text) {
    const char* p = text.Data();
    const char* const end = p + text.Length();
    int32_t lines = 0;
    while (p < end && lines < kMaxBookmarkLines) {
        const char* lineEnd = p;
        while (lineEnd < end && *lineEnd != '\n') ++lineEnd;
        VString line(p, int32_t(lineEnd - p));
        p = lineEnd < end ? lineEnd + 1 : end;
        line.Trim();  // also drops the carriage return of a CR LF line end
        if (line.IsEmpty()) continue;
        ++lines;
        const int32_t bar = line.FindChar('|');
        if (bar < 1) continue;
        VString title = line.Left(bar);
        title.Trim();
        const int32_t secondBar = line.FindCharFrom('|', bar + 1);
        const int32_t pageEnd = secondBar < 0 ? line.Length() : secondBar;
        const VString pageText = line.Substr(bar + 1, pageEnd - bar - 1);
        const int32_t page = std::max(VAtoi(pageText.Data()), 1);
        const int32_t level = secondBar < 0 ? 0 : std::max(VAtoi(line.Data() + secondBar + 1), 0);
        if (title.IsEmpty()) continue;
        VPdfOutlineEntry entry;
        entry.title = title;
        entry.pageIndex = std::min(result.PageCount(), page) - 1;
        entry.targetY = 0;
        entry.level = level;
        entry.open = true;
        (void)result.AddOutlineEntry(entry);  // a bookmark that cannot be stored loses only itself
    }
}

void CopyOutline(VPdfFile& result, const VPdfFile& source) {
    for (int32_t i = 0; const VPdfOutlineEntry* original = source.GetOutlineEntry(i); ++i) {
        VPdfOutlineEntry entry = *original;
        if (entry.pageIndex >= result.PageCount()) entry.pageIndex = result.PageCount() - 1;
        (void)result.AddOutlineEntry(entry);
    }
}

// The pages in pageOrder carried over as they are (cropped by a margin when it is above 0),
// without those blank marks (per source page; null: none). *nothingLeft (nothing written) when
// every page named is blank.
VString OrganizeCarried(VPdfCarrySource& source, const VString& pageOrder, float cropMargin,
                        const bool* blank, const VString& outputPath, bool* nothingLeft) {
    *nothingLeft = false;
    const int32_t pageCount = source.PageCount();
    if (const VString refusal = PageRangeRefusal(pageOrder, pageCount, true); !refusal.IsEmpty())
        return ErrorJson(refusal);
    int32_t* order = nullptr;
    int32_t orderCount = ParsePageRangeAlloc(pageOrder, pageCount, &order);
    if (orderCount == 0) orderCount = pageCount;  // nothing selected: every page in order
    VPdfCarrySource* sources[] = {&source};
    VPdfCarryWriter writer(sources, 1);
    bool ok = true;
    int32_t written = 0, blankRemoved = 0;
    for (int32_t i = 0; ok && i < orderCount; ++i) {
        VPdfCarryPage page;
        page.pageIndex = order ? order[i] : i;
        if (blank && blank[page.pageIndex]) {
            ++blankRemoved;
            continue;
        }
        float box[4];
        int32_t rotate = 0;
        if (cropMargin > 0 && source.PageGeometry(page.pageIndex, box, &rotate) &&
            kFixedCropFactor * cropMargin < box[2] - box[0] &&
            kFixedCropFactor * cropMargin < box[3] - box[1]) {
            page.setCropBox = true;
            page.cropBox[0] = box[0] + cropMargin;
            page.cropBox[1] = box[1] + cropMargin;
            page.cropBox[2] = box[2] - cropMargin;
            page.cropBox[3] = box[3] - cropMargin;
        }
        ok = writer.AddPage(page);
        ++written;
    }
    VFree(order);
    if (!ok) return ErrorJson("内存不足");
    if (written == 0) {
        *nothingLeft = true;
        return VString();
    }
    VPdfCarryOptions options;
    options.droppedPagesToLast = true;  // bookmarks of removed pages lead to the last page, as before
    const VString failure = WriteCarried(writer, outputPath, options, nullptr, "写出重组后 PDF 失败");
    if (!failure.IsEmpty()) return failure;
    return VString::Format("{\"ok\":true,\"orig_pages\":%d,\"final_pages\":%d,\"blank_removed\":%d,"
                           "\"outline_count\":%d,\"output_path\":\"%s\"}",
                           pageCount, written, blankRemoved, source.OutlineCount(),
                           VJsonEscape(outputPath.Data()).Data());
}

}  // namespace

VString OrganizePagesJson(const VString& inputPath, const VString& pageOrder, bool removeBlank, bool unifyA4,
                          float cropMargin, const VString& bookmarksText, const VString& outputPath,
                          const VString& password) {
    if (inputPath.IsEmpty() || outputPath.IsEmpty()) return ErrorJson("输入与输出路径不能为空");
    if (OutputIsAnInput(outputPath, inputPath)) return ErrorJson(kOutputIsInputMessage);
    // Reordering, removing (blank pages too) and cropping by a margin keep every page that stays
    // as it is: the pages are carried over; the page model only tells which pages are blank.
    // Cropping to content, A4 sheets and new bookmarks need the page model.
    if (!unifyA4 && cropMargin >= 0 && bookmarksText.IsEmpty()) {
        CarryInput carry;
        VString error;
        const CarryInput::Outcome outcome = carry.Open(inputPath, password, &error);
        if (outcome == CarryInput::kRefused) return ErrorJson(error);
        VGrowArray<bool> blank;
        bool found = outcome == CarryInput::kReady && !removeBlank;
        if (outcome == CarryInput::kReady && removeBlank) {
            VPdfFile model;
            found = LoadDocumentAsPdf(inputPath, password, model, nullptr, nullptr, nullptr) &&
                    model.info.cutAtLimit == 0 && model.PageCount() == carry.source.PageCount() &&
                    blank.Resize(model.PageCount());
            for (int32_t i = 0; found && i < model.PageCount(); ++i) {
                const VPdfPage* page = model.GetPage(i);
                found = page != nullptr;
                if (found) blank[i] = IsBlankPage(*page);
            }
        }
        if (found) {
            bool nothingLeft = false;
            const VString reply =
                OrganizeCarried(carry.source, pageOrder, cropMargin, removeBlank ? blank.Data() : nullptr,
                                outputPath, &nothingLeft);
            // Every page blank: the page model's path puts one empty page in their place.
            if (!nothingLeft) return reply;
        }
    }
    VPdfFile source;
    if (!LoadDocumentAsPdf(inputPath, password, source, nullptr, nullptr, nullptr))
        return ErrorJson("无法加载源 PDF");
    if (const VString refusal = CutInputRefusalJson(source, inputPath); !refusal.IsEmpty()) return refusal;
    if (const VString refusal = PageRangeRefusal(pageOrder, source.PageCount(), true); !refusal.IsEmpty())
        return ErrorJson(refusal);

    int32_t* order = nullptr;
    int32_t orderCount = ParsePageRangeAlloc(pageOrder, source.PageCount(), &order);
    if (orderCount == 0) orderCount = source.PageCount();  // nothing selected: every page in order

    VPdfFile result;
    bool ok = result.CreateNew(source.info.title.Data(), source.info.author.Data());
    int32_t blankRemoved = 0;
    for (int32_t i = 0; ok && i < orderCount; ++i) {
        const VPdfPage* original = source.GetPage(order ? order[i] : i);
        if (!original) continue;
        if (removeBlank && IsBlankPage(*original)) {
            ++blankRemoved;
            continue;
        }
        VPdfPage page;
        ok = page.InitCopy(*original);
        if (ok && cropMargin < 0) ok = CropToContent(page, i);
        if (ok && cropMargin > 0) ok = CropByMargin(page, cropMargin, i);
        if (!ok) break;
        if (unifyA4) {
            ok = AppendOnA4(result, page, i);
        } else {
            const int32_t index = result.AppendPageCopy(page);
            ok = index >= 0;
            if (ok) FinishPage(*result.GetPage(index));
        }
    }
    VFree(order);
    // A page that could not be copied whole would be lost from the result: nothing is written.
    if (!ok) return ErrorJson("内存不足");
    if (result.PageCount() == 0 && result.AddBlankPage(kA4Width, kA4Height) < 0) return ErrorJson("内存不足");

    if (bookmarksText.IsEmpty()) CopyOutline(result, source);
    else AddBookmarksFromText(result, bookmarksText);

    if (!WritePdfAtomically(result, outputPath, nullptr)) return ErrorJson("写出重组后 PDF 失败");
    return VString::Format("{\"ok\":true,\"orig_pages\":%d,\"final_pages\":%d,\"blank_removed\":%d,"
                           "\"outline_count\":%d,\"output_path\":\"%s\"}",
                           source.PageCount(), result.PageCount(), blankRemoved, result.outline.Count(),
                           VJsonEscape(outputPath.Data()).Data());
}

}  // namespace PDFToolbox
