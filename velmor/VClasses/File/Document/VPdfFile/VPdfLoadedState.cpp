/*
 * Copies a loaded document's pages, annotations, form fields, outline and info into arrays of its
 * own, then answers whether later model data still matches them. Capture fills everything in one
 * pass and sorts the arrays that the Find methods search by bisection, so lookups depend on that
 * order. The Same methods compare against the copies and change nothing. Pointers from the Find
 * methods point into these arrays, so they last no longer than the next Clear or Capture.
 */
#include "File/Document/VPdfFile/VPdfLoadedState.h"

#include "File/Document/VPdfFile/VPdfFile.h"

#include <algorithm>
#include <utility>

namespace {

// Values are compared exactly, with no tolerance for positions; a changed open flag alone makes
// two entries differ.
bool SameEntry(const VPdfOutlineEntry& a, const VPdfOutlineEntry& b) {
    return a.title == b.title && a.pageIndex == b.pageIndex && a.targetY == b.targetY && a.uri == b.uri &&
           a.level == b.level && a.open == b.open;
}

// Leaves sourceObjectNumber out, so a match rests on content alone.
bool SameAnnotation(const VPdfAnnotation& a, const VPdfAnnotation& b) {
    return a.id == b.id && a.type == b.type && a.subtype == b.subtype && a.x == b.x && a.y == b.y &&
           a.width == b.width && a.height == b.height && a.color == b.color && a.rgb == b.rgb &&
           a.author == b.author && a.contents == b.contents && a.modifiedDate == b.modifiedDate;
}

// Needs items in ascending key order. With keys 3, 7, 9, a search for 7 stops on 7 and returns it;
// a search for 8 stops on 9, whose key differs, and gives null. An empty array gives null because
// at equals end. Among equal keys the first is returned.
template <typename T, typename Key> const T* FindSorted(const VGrowArray<T>& items, int32_t number, Key key) {
    const T* begin = items.Data();
    const T* end = begin + items.Count();
    const T* at =
        std::lower_bound(begin, end, number, [&](const T& item, int32_t n) { return key(item) < n; });
    return at != end && key(*at) == number ? at : nullptr;
}

}  // namespace

bool VPdfLoadedState::Capture(const VPdfFile& document) {
    Clear();
    bool ok = pages_.Reserve(document.PageCount());
    for (int32_t k = 0; ok && k < document.PageCount(); ++k) {
        const VPdfPage& page = *document.GetPage(k);
        VPdfLoadedPage record;
        record.sourceObjectNumber = page.sourceObjectNumber;
        record.rotation = page.rotation;
        record.linkCount = page.links.Count();
        // The page's direct annotations form one contiguous run in direct_. If page 0 has two and
        // page 1 has three, their runs start at 0 and 2, and page 1 owns indices 2 to 4.
        record.firstDirect = direct_.Count();
        for (const VPdfAnnotation& annotation : page.annotations) {
            if (annotation.sourceObjectNumber < 0) {
                ++record.directCount;
                ok = ok && direct_.Push(annotation);
            }
            // Number 0 lands in neither array: only negative numbers count as direct, and only
            // positive ones can be looked up.
            if (annotation.sourceObjectNumber < 1) continue;
            ++record.annotationCount;
            ok = ok && annotations_.Push(annotation);
        }
        ok = ok && pages_.Push(record);
    }
    for (const VPdfFormField& field : document.formFields) {
        if (field.widgetObjectNumber > 0) ok = ok && fields_.Push(field);
    }
    for (const VPdfOutlineEntry& entry : document.outline) ok = ok && outline_.Push(entry);
    info_ = document.info;
    if (!ok) {
        Clear();
        return false;
    }
    // A second copy is sorted because pages_ must stay in page order for PageSourceAt.
    for (int32_t i = 0; ok && i < pages_.Count(); ++i) ok = byNumber_.Push(pages_[i]);
    if (!ok) {
        Clear();
        return false;
    }
    std::sort(byNumber_.Data(), byNumber_.Data() + byNumber_.Count(),
              [](const VPdfLoadedPage& a, const VPdfLoadedPage& b) {
                  return a.sourceObjectNumber < b.sourceObjectNumber;
              });
    std::sort(annotations_.Data(), annotations_.Data() + annotations_.Count(),
              [](const VPdfAnnotation& a, const VPdfAnnotation& b) {
                  return a.sourceObjectNumber < b.sourceObjectNumber;
              });
    // Stable, so fields sharing a widget number keep document order and FindField returns the
    // earliest.
    std::stable_sort(fields_.Data(), fields_.Data() + fields_.Count(),
                     [](const VPdfFormField& a, const VPdfFormField& b) {
                         return a.widgetObjectNumber < b.widgetObjectNumber;
                     });
    // Set last, so IsCaptured is true only once the arrays are complete and sorted.
    captured_ = true;
    return true;
}

void VPdfLoadedState::Clear() {
    captured_ = false;
    pages_.Free();
    byNumber_.Free();
    annotations_.Free();
    direct_.Free();
    fields_.Free();
    outline_.Free();
    info_ = VPdfDocumentInfo();
}

// The members must move together: firstDirect in the page records indexes the direct_ array of the
// same state.
void VPdfLoadedState::Swap(VPdfLoadedState& other) {
    std::swap(captured_, other.captured_);
    std::swap(pages_, other.pages_);
    std::swap(byNumber_, other.byNumber_);
    std::swap(annotations_, other.annotations_);
    std::swap(direct_, other.direct_);
    std::swap(fields_, other.fields_);
    std::swap(outline_, other.outline_);
    std::swap(info_, other.info_);
}

const VPdfLoadedPage* VPdfLoadedState::FindPage(int32_t sourceObjectNumber) const {
    // Pages are recorded whatever their number, so without this test a lookup of 0 could match a
    // page that has no source object.
    if (sourceObjectNumber < 1) return nullptr;
    return FindSorted(byNumber_, sourceObjectNumber,
                      [](const VPdfLoadedPage& p) { return p.sourceObjectNumber; });
}

const VPdfAnnotation* VPdfLoadedState::FindAnnotation(int32_t sourceObjectNumber) const {
    if (sourceObjectNumber < 1) return nullptr;
    return FindSorted(annotations_, sourceObjectNumber,
                      [](const VPdfAnnotation& a) { return a.sourceObjectNumber; });
}

bool VPdfLoadedState::SameDirectAnnotations(const VPdfPage& page) const {
    const VPdfLoadedPage* loaded = FindPage(page.sourceObjectNumber);
    if (loaded == nullptr) return true;
    int32_t at = loaded->firstDirect;
    const int32_t end = at + loaded->directCount;
    for (const VPdfAnnotation& annotation : page.annotations) {
        if (annotation.sourceObjectNumber >= 0) continue;
        // Matching goes by position, so reordered annotations count as changed. Testing the end
        // first keeps an added annotation from being compared with the next page's run.
        if (at == end || !SameAnnotation(annotation, direct_[at])) return false;
        ++at;
    }
    // Stopping short of the end means a loaded annotation was removed.
    return at == end;
}

const VPdfFormField* VPdfLoadedState::FindField(int32_t widgetObjectNumber) const {
    if (widgetObjectNumber < 1) return nullptr;
    return FindSorted(fields_, widgetObjectNumber,
                      [](const VPdfFormField& f) { return f.widgetObjectNumber; });
}

bool VPdfLoadedState::SameOutline(const VPdfFile& document) const {
    // Equal counts keep every index below valid in both outlines.
    if (document.outline.Count() != outline_.Count()) return false;
    for (int32_t i = 0; i < outline_.Count(); ++i) {
        if (!SameEntry(outline_[i], *document.outline.At(i))) return false;
    }
    return true;
}

// Only these eight text entries count; other members of the info, such as the file size or
// version, are ignored.
bool VPdfLoadedState::SameInfo(const VPdfDocumentInfo& info) const {
    return info.title == info_.title && info.author == info_.author && info.subject == info_.subject &&
           info.keywords == info_.keywords && info.creator == info_.creator &&
           info.producer == info_.producer && info.creationDate == info_.creationDate &&
           info.modDate == info_.modDate;
}
