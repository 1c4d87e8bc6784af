// Editing operations of VPdfFile: new documents and pages, page copies within and across
// documents, deletion, rotation, extraction, appending, stamping, annotations, form fields.
// Each one prepares what it needs before it changes the document, so that running out of memory
// leaves the document as it was.
#include "File/Document/VPdfFile/VPdfFile.h"
#include "File/Document/VPdfFile/VPdfAppearances.h"
#include "File/Document/VPdfFile/VPdfWriter.h"

#include <cstring>
#include <utility>

namespace {

constexpr const char* kCreator = "Orvane PDF (Velmor Core)";
constexpr const char* kProducer = "Velmor Core VPdfFile Engine 1.7";

// Smallest width or height a blank page may ask for; smaller gives A4.
constexpr float kMinimumBlankSide = 36.0f;
constexpr float kA4Width = 595.0f;
constexpr float kA4Height = 842.0f;

// Text stamping: smaller sizes fall back to a legible one; the run sits a little above the middle.
constexpr float kStampMinimumSize = 10.0f;
constexpr float kStampFallbackSize = 28.0f;
constexpr float kStampLineFactor = 1.2f;
constexpr float kStampTopFactor = 0.46f;
constexpr float kStampNarrowPageX = 36.0f;

// A VString made from C text, and whether it really holds that text (a failed allocation leaves
// it empty).
bool SetText(VString& target, const char* text) {
    VString made(text);
    if (size_t(made.Length()) != VCStrLen(text)) return false;
    target = std::move(made);
    return true;
}

bool SameName(const VString& name, const char* other, size_t length) {
    return size_t(name.Length()) == length && memcmp(name.Data(), other, length) == 0;
}

}  // namespace

bool VPdfFile::CreateNew(const char* title, const char* author) {
    VPdfDocumentInfo fresh;
    if (fresh.version != "1.7" || !SetText(fresh.title, title) || !SetText(fresh.author, author) ||
        !SetText(fresh.creator, kCreator) || !SetText(fresh.producer, kProducer) ||
        fresh.encryptionName != "None") {
        return false;
    }
    Clear();
    info = std::move(fresh);
    SetLoaded(true);
    return true;
}

VString VPdfFile::GetPageText(int32_t i) const {
    const VPdfPage* page = pages.At(i);
    return page ? page->text : VString();
}

VString VPdfFile::GetAllText() const {
    // Measured first, then written into one block.
    int64_t length = 0;
    for (const VPdfPage& page : pages) {
        if (&page != pages.begin() && length > 0) length += 2;
        length += page.text.Length();
    }
    if (length == 0 || length > VString::kMaxLength) return VString();
    VString all;
    char* out = all.GetBufferSetLength(int32_t(length));
    if (!out) return VString();
    int64_t at = 0;
    for (const VPdfPage& page : pages) {
        if (&page != pages.begin() && at > 0) {
            out[at++] = '\n';
            out[at++] = '\n';
        }
        memcpy(out + at, page.text.Data(), size_t(page.text.Length()));
        at += page.text.Length();
    }
    return all;
}

int32_t VPdfFile::AddBlankPage(float width, float height) {
    VPdfPage* page = pages.AppendDefault();
    if (!page) return -1;
    page->index = pages.Count() - 1;
    page->width = width <= kMinimumBlankSide ? kA4Width : width;
    page->height = height <= kMinimumBlankSide ? kA4Height : height;
    page->contentBox = VPdfRect{36, 36, page->width, page->height};
    info.pageCount = pages.Count();
    SetLoaded(true);
    return page->index;
}

int32_t VPdfFile::AppendPageCopy(const VPdfPage& source) {
    // The copy is finished before the page array is touched; source may be a page of this array.
    VPdfPage copy;
    if (!copy.Assign(source)) return -1;
    copy.index = pages.Count();
    copy.sourceObjectNumber = 0;
    copy.changed = true;
    copy.loadedContents.Reset();
    copy.loadedResources.Reset();
    copy.loadedOtherKeys.Reset();
    copy.loadedMediaBox.Reset();
    if (!copy.BuildTextAndContentBox()) return -1;
    if (!pages.AppendMove(copy)) return -1;
    info.pageCount = pages.Count();
    SetLoaded(true);
    return pages.Count() - 1;
}

bool VPdfFile::DeletePage(int32_t i) {
    if (i < 0 || i >= pages.Count() || pages.Count() <= 1) return false;
    pages.RemoveAt(i);
    for (int32_t k = i; k < pages.Count(); ++k) pages[k].index = k;
    info.pageCount = pages.Count();
    const int32_t last = pages.Count() - 1;
    for (VPdfOutlineEntry& entry : outline) {
        if (entry.pageIndex > i) --entry.pageIndex;
        if (entry.pageIndex > last) entry.pageIndex = last;
    }
    return true;
}

bool VPdfFile::RotatePage(int32_t i, int32_t degrees) {
    VPdfPage* page = pages.At(i);
    if (!page) return false;
    // In 64 bits: the sum of two 32-bit angles may not fit 32 bits.
    const int64_t sum = int64_t(degrees) + page->rotation;
    page->rotation = int32_t((sum % 360 + 360) % 360);
    return true;
}

bool VPdfFile::RotateAllPages(int32_t degrees) {
    if (pages.IsEmpty()) return false;
    for (int32_t i = 0; i < pages.Count(); ++i) RotatePage(i, degrees);
    return true;
}

bool VPdfFile::ExtractPagesTo(const int32_t* indices, int32_t count, VPdfFile& target) const {
    if (!indices || count < 1) return false;
    // Built aside and swapped in, so that the target may be this document and a failure for want
    // of memory leaves it untouched.
    VPdfFile built;
    built.info = info;
    built.info.pageCount = 0;
    built.info.encrypted = false;
    built.info.unlocked = true;
    built.info.linearized = false;
    built.info.reserved1 = false;
    built.info.reserved2 = false;
    built.SetLoaded(true);
    for (int32_t k = 0; k < count; ++k) {
        const VPdfPage* page = pages.At(indices[k]);
        if (page && built.AppendPageCopy(*page) < 0) return false;
    }
    target.Swap(built);
    return target.PageCount() > 0;
}

bool VPdfFile::AppendDocument(const VPdfFile& other) {
    // Counts taken first: other may be this document, which grows as it goes.
    const int32_t otherPages = other.pages.Count();
    const int32_t otherEntries = other.outline.Count();
    if (otherPages == 0) return false;
    const int32_t shift = pages.Count();
    for (int32_t k = 0; k < otherPages; ++k) {
        if (AppendPageCopy(other.pages[k]) < 0) return false;
    }
    for (int32_t k = 0; k < otherEntries; ++k) {
        VPdfOutlineEntry entry = other.outline[k];
        entry.pageIndex += shift;
        (void)outline.Append(entry);
    }
    return true;
}

bool VPdfFile::StampTextOnAllPages(const char* text, float fontSize, uint32_t color) {
    if (!text || !*text || pages.IsEmpty()) return false;
    const float size = fontSize < kStampMinimumSize ? kStampFallbackSize : fontSize;
    VPdfTextRun run;
    if (!SetText(run.fontName, "Helvetica-Bold") || !SetText(run.text, text)) return false;
    run.fontSize = size;
    run.width = VPdfEstimateTextWidth(text, size, 0, 0, 100);
    run.lineHeight = kStampLineFactor * size;
    run.color = color;

    // What each page had, to put back when a later page fails.
    struct Saved {
        VString text;
        VPdfRect contentBox;
        bool changed;
    };
    VPdfArray<Saved, 8, VPdfLimits::kDocumentArrayMax> saved;
    for (const VPdfPage& page : pages) {
        if (!saved.Append(Saved{page.text, page.contentBox, page.changed})) return false;
    }
    for (int32_t i = 0; i < pages.Count(); ++i) {
        VPdfPage& page = pages[i];
        run.x = run.width < page.width ? (page.width - run.width) / 2 : kStampNarrowPageX;
        run.y = kStampTopFactor * page.height;
        bool ok = page.AddTextRun(run);
        if (ok && !page.BuildTextAndContentBox()) {
            page.textRuns.Truncate(page.textRuns.Count() - 1);
            ok = false;
        }
        if (ok) continue;
        for (int32_t k = 0; k <= i; ++k) {
            VPdfPage& undo = pages[k];
            if (k < i) undo.textRuns.Truncate(undo.textRuns.Count() - 1);
            undo.text = std::move(saved[k].text);
            undo.contentBox = saved[k].contentBox;
            undo.changed = saved[k].changed;
        }
        return false;
    }
    return true;
}

bool VPdfFile::AddAnnotation(int32_t pageIndex, const VPdfAnnotation& annotation) {
    VPdfPage* page = pages.At(pageIndex);
    if (!page) return false;
    VPdfAnnotation copy = annotation;
    copy.pageIndex = pageIndex;
    copy.Normalize(pageIndex);
    if (copy.subtype.IsEmpty()) return false;  // naming the subtype ran out of memory
    if (copy.id.IsEmpty()) {
        copy.id = VString::Format("annot_%d_%d", pageIndex + 1, page->annotations.Count() + 1);
        if (copy.id.IsEmpty()) return false;
    }
    return page->AddAnnotation(copy);
}

bool VPdfFile::DeleteAnnotation(int32_t pageIndex, const char* id) {
    VPdfPage* page = pages.At(pageIndex);
    return page && page->RemoveAnnotation(id);
}

int64_t VPdfFile::CountAnnotations() const {
    int64_t total = 0;
    for (const VPdfPage& page : pages) total += page.annotations.Count();
    return total;
}

bool VPdfFile::UpsertFormField(const VPdfFormField& field) {
    if (field.name.IsEmpty()) return false;
    VPdfFormField copy = field;
    if (copy.fieldType.IsEmpty() && !SetText(copy.fieldType, "Tx")) return false;
    for (VPdfFormField& existing : formFields) {
        if (existing.name != field.name) continue;
        if (copy.widgetObjectNumber < 1 && existing.widgetObjectNumber > 0) {
            copy.widgetObjectNumber = existing.widgetObjectNumber;
        }
        existing = std::move(copy);
        return true;
    }
    if (copy.pageIndex < 0) copy.pageIndex = 0;
    return formFields.AppendMove(copy);
}

bool VPdfFile::GetFormField(int32_t i, VPdfFormField& out) const {
    const VPdfFormField* field = formFields.At(i);
    if (!field) return false;
    out = *field;
    return true;
}

bool VPdfFile::GetFieldValue(const char* name, VString& out) const {
    out.Reset();
    const size_t length = VCStrLen(name);
    if (length == 0) return false;
    for (const VPdfFormField& field : formFields) {
        if (SameName(field.name, name, length)) {
            out = field.value;
            return true;
        }
    }
    return false;
}

bool VPdfFile::SetFieldValue(const char* name, const char* value) {
    const size_t length = VCStrLen(name);
    if (length == 0) return false;
    for (VPdfFormField& field : formFields) {
        if (!SameName(field.name, name, length)) continue;
        if (field.readOnly) return false;
        if (!SetText(field.value, value)) return false;
        // The widgets' appearances on the pages show the new value (and page text reads it).
        for (VPdfPage& page : pages) {
            if (VPdfShowFieldValue(page, field.widgetObjectNumber, VPdfKnownFieldType(field.fieldType),
                                   field.value))
                (void)page.BuildTextAndContentBox();
        }
        return true;
    }
    return false;
}
