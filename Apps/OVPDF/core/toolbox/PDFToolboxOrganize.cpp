// Page organisation: order, blank-page removal, cropping, A4 and bookmarks; see PDFToolbox.h.
#include "Apps/OVPDF/core/document/PDFDocumentLoad.h"
#include "Apps/OVPDF/core/toolbox/PDFToolbox.h"
#include "Base/Memory/VMemory.h"
#include "Base/Number/VNumberText.h"
#include "Data/Serialize/VJson.h"
#include "File/Document/VPdfFile/VPdfFile.h"

#include <algorithm>
#include <cmath>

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

// The part of the page (top-down, as shown) that cropping to its content keeps; false when the
// content is too small to crop to (the page stays whole).
bool ContentCropRect(VPdfPage& page, VPdfRect* rect) {
    (void)page.BuildTextAndContentBox();
    const VPdfRect& content = page.contentBox;
    if (!(content.width > kMinimumContent && content.height > kMinimumContent)) return false;
    const float left = content.x <= kContentPad ? 0 : content.x - kContentPad;
    const float top = content.y <= kContentPad ? 0 : content.y - kContentPad;
    float width = content.width + 2 * kContentPad;
    float height = content.height + 2 * kContentPad;
    if (left + width > page.width) width = page.width - left;
    if (top + height > page.height) height = page.height - top;
    *rect = VPdfRect{left, top, width, height};
    return true;
}

bool CropToContent(VPdfPage& page, int32_t tag) {
    VPdfRect rect;
    if (!ContentCropRect(page, &rect)) return true;
    return CropPage(page, rect.x, rect.y, rect.width, rect.height, tag);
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

// One bookmark per line "title|page" or "title|page|level" (see PDFToolbox.h) over a result of
// pageCount pages; false for want of memory.
bool BookmarksFromText(const VString& text, int32_t pageCount, VGrowArray<VPdfOutlineEntry>& entries) {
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
        entry.pageIndex = std::min(pageCount, page) - 1;
        entry.targetY = 0;
        entry.level = level;
        entry.open = true;
        if (!entries.Push(entry)) return false;
    }
    return true;
}

void AddBookmarksFromText(VPdfFile& result, const VString& text) {
    VGrowArray<VPdfOutlineEntry> entries;
    (void)BookmarksFromText(text, result.PageCount(), entries);  // without memory: those read so far
    for (int32_t i = 0; i < entries.Count(); ++i)
        (void)result.AddOutlineEntry(entries[i]);  // a bookmark that cannot be stored loses only itself
}

void CopyOutline(VPdfFile& result, const VPdfFile& source) {
    for (int32_t i = 0; const VPdfOutlineEntry* original = source.GetOutlineEntry(i); ++i) {
        VPdfOutlineEntry entry = *original;
        if (entry.pageIndex >= result.PageCount()) entry.pageIndex = result.PageCount() - 1;
        (void)result.AddOutlineEntry(entry);
    }
}

// What organising asks of the pages besides their order.
struct OrganizeAsk {
    float cropMargin = 0;                // above 0: crop by this margin; below: crop to the content
    bool unifyA4 = false;                // each page fitted, centred, on an A4 sheet
    const VString* bookmarks = nullptr;  // new bookmarks as text; null: the outline kept
    VPdfFile* model = nullptr;           // the input's page model when loaded (blank pages, content
                                         // boxes, the outline of A4 sheets), page for page as the source
    const bool* blank = nullptr;         // per source page, removed when true; null: none
};

// A box in the default user space of a page whose box is turned by rotate, as a rectangle of
// the page as shown (top-down).
VPdfRect UserBoxToShown(const float box[4], int32_t rotate, const VPdfRedactBox& user) {
    double m[6], shownWidth = 0, shownHeight = 0;
    ShownToUserMatrix(box, rotate, m);
    ShownSize(box, rotate, &shownWidth, &shownHeight);
    // m is a quarter turn: its inverse is its transpose.
    double x0 = INFINITY, y0 = INFINITY, x1 = -INFINITY, y1 = -INFINITY;
    for (const double ux : {double(user.x0), double(user.x1)}) {
        for (const double uy : {double(user.y0), double(user.y1)}) {
            const double dx = ux - m[4], dy = uy - m[5];
            const double x = dx * m[0] + dy * m[1], y = dx * m[2] + dy * m[3];
            x0 = std::min(x0, x);
            y0 = std::min(y0, y);
            x1 = std::max(x1, x);
            y1 = std::max(y1, y);
        }
    }
    return VPdfRect{float(x0), float(shownHeight - y1), float(x1 - x0), float(y1 - y0)};
}

// A4 sheet content drawing region (top-down, as shown) of a page whose box is turned by rotate,
// fitted and centred, clipped to the region: the page is the form XObject named /P<form>. The
// page's place on the sheet (its matrix and the clip) goes to *placed.
VByteBuffer A4SheetContent(const float box[4], int32_t rotate, const VPdfRect& region, int32_t form,
                           VPdfCarryPlacement* placed) {
    double shownWidth = 0, shownHeight = 0, m[6];
    ShownSize(box, rotate, &shownWidth, &shownHeight);
    ShownToUserMatrix(box, rotate, m);
    // User space to the page as shown, whose y runs upwards (the inverse of m).
    const double det = m[0] * m[3] - m[1] * m[2];
    const double a = m[3] / det, b = -m[1] / det, c = -m[2] / det, d = m[0] / det;
    const double e = -(m[4] * a + m[5] * c), f = -(m[4] * b + m[5] * d);
    const double width = region.width <= 1 ? kA4Width : region.width;
    const double height = region.height <= 1 ? kA4Height : region.height;
    const double scale = std::min(kA4Width / width, kA4Height / height);
    const double x = (kA4Width - scale * width) / 2, y = (kA4Height - scale * height) / 2;
    // The region's lower-left corner, as shown, goes to (x, y).
    const double tx = x - scale * region.x, ty = y - scale * (shownHeight - region.y - region.height);
    const double matrix[6] = {a * scale, b * scale, c * scale, d * scale, e * scale + tx, f * scale + ty};
    const VString content = VString::Format(
        "q %.4f %.4f %.4f %.4f re W n %.6f %.6f %.6f %.6f %.4f %.4f cm /P%d Do Q\n", x, y, scale * width,
        scale * height, matrix[0], matrix[1], matrix[2], matrix[3], matrix[4], matrix[5], form);
    for (int32_t i = 0; i < 6; ++i) placed->matrix[i] = matrix[i];
    placed->clip[0] = float(x);
    placed->clip[1] = float(y);
    placed->clip[2] = float(x + scale * width);
    placed->clip[3] = float(y + scale * height);
    return VByteBuffer::FromBytes(content.Data(), uint32_t(content.Length()));
}

// The pages in pageOrder carried over (cropped, or drawn on A4 sheets, as asked) without those
// blank marks. *nothingLeft (nothing written) when every page named is blank; *useModel (nothing
// written) when the page model and the source disagree on a page's size.
VString OrganizeCarried(VPdfCarrySource& source, const VString& pageOrder, const OrganizeAsk& ask,
                        const VString& outputPath, bool* nothingLeft, bool* useModel) {
    *nothingLeft = false;
    *useModel = false;
    const int32_t pageCount = source.PageCount();
    if (const VString refusal = PageRangeRefusal(pageOrder, pageCount, true); !refusal.IsEmpty())
        return ErrorJson(refusal);
    int32_t* order = nullptr;
    int32_t orderCount = ParsePageRangeAlloc(pageOrder, pageCount, &order);
    if (orderCount == 0) orderCount = pageCount;  // nothing selected: every page in order
    VPdfCarrySource* sources[] = {&source};
    VPdfCarryWriter writer(sources, 1);
    VGrowArray<int32_t> placeOf;  // per source page: its first output page, or -1
    VGrowArray<int32_t> formOf;   // per source page: its form on sheets, or -1
    bool ok = placeOf.Resize(pageCount) && formOf.Resize(pageCount);
    for (int32_t i = 0; ok && i < pageCount; ++i) placeOf[i] = formOf[i] = -1;
    int32_t written = 0, blankRemoved = 0;
    for (int32_t i = 0; ok && !*useModel && i < orderCount; ++i) {
        const int32_t pageIndex = order ? order[i] : i;
        if (ask.blank && ask.blank[pageIndex]) {
            ++blankRemoved;
            continue;
        }
        float box[4];
        int32_t rotate = 0;
        ok = source.PageGeometry(pageIndex, box, &rotate);
        if (!ok) break;
        // The part of the page kept, in its default user space.
        VPdfRedactBox keep{box[0], box[1], box[2], box[3]};
        const float width = box[2] - box[0], height = box[3] - box[1];
        bool cropped = false;
        if (ask.cropMargin > 0) {
            const float margin = ask.cropMargin;
            cropped = kFixedCropFactor * margin < width && kFixedCropFactor * margin < height;
            if (cropped)
                keep = VPdfRedactBox{box[0] + margin, box[1] + margin, box[2] - margin, box[3] - margin};
        } else if (ask.cropMargin < 0) {
            // The model measures the content from the top-left corner of the page's box, before
            // its rotation: the two must agree on the box.
            VPdfPage* page = ask.model ? ask.model->GetPage(pageIndex) : nullptr;
            *useModel = page == nullptr || std::fabs(page->width - width) > 0.5 ||
                        std::fabs(page->height - height) > 0.5;
            if (*useModel) break;
            VPdfRect content;
            cropped = ContentCropRect(*page, &content);
            if (cropped) keep = ShownBoxToUser(box, 0, content);
        }
        if (ask.unifyA4) {
            // A page repeated in the order is one form drawn on several sheets.
            if (formOf[pageIndex] < 0) formOf[pageIndex] = writer.AddPageForm(0, pageIndex);
            const int32_t form = formOf[pageIndex];
            const VString resources = VString::Format("<< /XObject << /P%d @Page%d@ >> >>", form, form);
            // The page's annotations and links go onto the sheet with it.
            VPdfCarryPlacement placed;
            placed.pageIndex = pageIndex;
            const VByteBuffer content =
                A4SheetContent(box, rotate, UserBoxToShown(box, rotate, keep), form, &placed);
            ok = form >= 0 && writer.AddSheet(kA4Width, kA4Height, content, resources, &placed);
        } else {
            VPdfCarryPage page;
            page.pageIndex = pageIndex;
            if (cropped) {
                page.setCropBox = true;
                page.cropBox[0] = keep.x0;
                page.cropBox[1] = keep.y0;
                page.cropBox[2] = keep.x1;
                page.cropBox[3] = keep.y1;
            }
            ok = writer.AddPage(page);
        }
        if (ok && placeOf[pageIndex] < 0) placeOf[pageIndex] = written;
        ++written;
    }
    VFree(order);
    if (!ok) return ErrorJson("内存不足");
    if (*useModel) return VString();
    if (written == 0) {
        *nothingLeft = true;
        return VString();
    }
    VPdfCarryOptions options;
    options.droppedPagesToLast = true;  // bookmarks of removed pages lead to the last page, as before
    VGrowArray<VPdfOutlineEntry> outline;
    bool given = false;
    if (ask.bookmarks != nullptr) {
        given = true;
        if (!BookmarksFromText(*ask.bookmarks, written, outline)) return ErrorJson("内存不足");
    } else if (ask.unifyA4) {
        // Sheets are new pages: the outline's items lead to the sheets their pages went to.
        given = true;
        for (int32_t i = 0; ask.model && i < ask.model->outline.Count(); ++i) {
            VPdfOutlineEntry entry = *ask.model->GetOutlineEntry(i);
            const int32_t from = entry.pageIndex;
            entry.pageIndex =
                from >= 0 && from < pageCount && placeOf[from] >= 0 ? placeOf[from] : written - 1;
            if (!outline.Push(entry)) return ErrorJson("内存不足");
        }
    }
    if (given) {
        options.outline = outline.Data();
        options.outlineCount = outline.Count();
        // No entry: no outline, rather than the source's.
        static const VPdfOutlineEntry kNone;
        if (outline.Count() == 0) options.outline = &kNone;
    }
    const VString failure = WriteCarried(writer, outputPath, options, nullptr, "写出重组后 PDF 失败");
    if (!failure.IsEmpty()) return failure;
    return VString::Format("{\"ok\":true,\"orig_pages\":%d,\"final_pages\":%d,\"blank_removed\":%d,"
                           "\"outline_count\":%d,\"output_path\":\"%s\"}",
                           pageCount, written, blankRemoved, given ? outline.Count() : source.OutlineCount(),
                           VJsonEscape(outputPath.Data()).Data());
}

}  // namespace

VString OrganizePagesJson(const VString& inputPath, const VString& pageOrder, bool removeBlank, bool unifyA4,
                          float cropMargin, const VString& bookmarksText, const VString& outputPath,
                          const VString& password) {
    if (inputPath.IsEmpty() || outputPath.IsEmpty()) return ErrorJson("输入与输出路径不能为空");
    if (OutputIsAnInput(outputPath, inputPath)) return ErrorJson(kOutputIsInputMessage);
    // Every option keeps the pages that stay as they are: the pages are carried over (cropping
    // sets their crop box, A4 draws each on a sheet as a form); the page model only tells which
    // pages are blank, where their content lies and, for sheets, where the outline leads.
    {
        CarryInput carry;
        VString error;
        const CarryInput::Outcome outcome = carry.Open(inputPath, password, &error);
        if (outcome == CarryInput::kRefused) return ErrorJson(error);
        VGrowArray<bool> blank;
        VPdfFile model;
        const bool needModel = removeBlank || cropMargin < 0 ||
                               (unifyA4 && bookmarksText.IsEmpty() && carry.source.OutlineCount() > 0);
        bool found = outcome == CarryInput::kReady && !needModel;
        if (outcome == CarryInput::kReady && needModel) {
            found = LoadDocumentAsPdf(inputPath, password, model, nullptr, nullptr, nullptr) &&
                    model.info.cutAtLimit == 0 && model.PageCount() == carry.source.PageCount() &&
                    blank.Resize(model.PageCount());
            for (int32_t i = 0; found && i < model.PageCount(); ++i) {
                const VPdfPage* page = model.GetPage(i);
                found = page != nullptr;
                if (found) blank[i] = removeBlank && IsBlankPage(*page);
            }
        }
        if (found) {
            OrganizeAsk ask;
            ask.cropMargin = cropMargin;
            ask.unifyA4 = unifyA4;
            ask.bookmarks = bookmarksText.IsEmpty() ? nullptr : &bookmarksText;
            ask.model = needModel ? &model : nullptr;
            ask.blank = removeBlank ? blank.Data() : nullptr;
            bool nothingLeft = false, useModel = false;
            const VString reply =
                OrganizeCarried(carry.source, pageOrder, ask, outputPath, &nothingLeft, &useModel);
            // Every page blank: the page model's path puts one empty page in their place.
            if (!nothingLeft && !useModel) return reply;
        }
    }
    VPdfFile source;
    VString format;
    if (!LoadDocumentAsPdf(inputPath, password, source, &format, nullptr, nullptr))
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
    // Every page blank: the one empty page written is all the document keeps, nothing is lost.
    return RetypesetReply(
        VString::Format("{\"ok\":true,\"orig_pages\":%d,\"final_pages\":%d,\"blank_removed\":%d,"
                        "\"outline_count\":%d,\"output_path\":\"%s\"}",
                        source.PageCount(), result.PageCount(), blankRemoved, result.outline.Count(),
                        VJsonEscape(outputPath.Data()).Data()),
        format == "PDF" && blankRemoved < orderCount);
}

}  // namespace PDFToolbox
