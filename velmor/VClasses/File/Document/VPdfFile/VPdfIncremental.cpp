// The incremental update writer (ISO 32000-1 §7.5.6): the base bytes left as they are, then one
// update section that redefines the catalog, the page tree, the information dictionary, every page
// and every widget, with a classic cross-reference section for exactly those objects and a
// trailer whose /Prev names the base's last cross-reference section.
//
// A page that was not changed since loading keeps its loaded /Contents, /Resources, /MediaBox and
// other keys, so whatever the page model cannot express survives; a changed or new page is
// regenerated as the full writer does. The update is never encrypted: a document loaded from an
// encrypted file or with a save password is refused. Failures and refusals give an empty result
// and never change the document.
#include "VClasses/File/Document/VPdfFile/VPdfFile.h"

#include "Base/Container/VGrowArray.h"
#include "VClasses/File/Document/VPdfFile/VPdfLexer.h"
#include "VClasses/File/Document/VPdfFile/VPdfLimits.h"
#include "VClasses/File/Document/VPdfFile/VPdfWriterBase.h"

#include <algorithm>
#include <cstring>

namespace {

// One object of the update: its number, where it starts, and the order it was recorded in (a
// later record of the same number replaces an earlier one).
struct UpdateEntry {
    int32_t number;
    int32_t offset;
    int32_t order;
};

// The largest object number the estimate of a base made by the full writer can give.
constexpr int64_t kMaxObjectNumber = 0x7FFFFFF;

// The offset after the last "startxref" of a file the full writer made: positions from
// length - 9 down to 0, the first "startxref" followed by a token of digits only. -1 if none.
int32_t LastStartxref(const VByteBuffer& bytes) {
    const uint8_t* data = bytes.Data();
    const int32_t length = int32_t(bytes.Size());
    static const char kWord[] = "startxref";
    for (int32_t at = length - VPdfLimits::kStartxrefTailBytes; at >= 0; --at) {
        if (data[at] != 's' || at + 9 > length || memcmp(data + at, kWord, 9) != 0) continue;
        VPdfLexer lexer{data, length, at + 9};
        const VPdfTokenSpan token = lexer.NextTokenSpan();
        if (token.IsEmpty() || !token.IsDigits() || token.length > 10) continue;
        int64_t value = 0;
        for (int32_t i = 0; i < token.length; ++i) value = value * 10 + (token.bytes[i] - '0');
        if (value > 0x7FFFFFFF) continue;
        return int32_t(value);
    }
    return -1;
}

class IncrementalWriter : public VPdfWriterBase {
public:
    explicit IncrementalWriter(VPdfFile& document) : VPdfWriterBase(document), file_(document) {}

    bool Run(VByteBuffer& out);

private:
    bool BeginObject(int32_t number) override {
        if (number <= 0) return Ok(false);
        if (!table_.Push(UpdateEntry{number, int32_t(out_.Size()), table_.Count()})) return Ok(false);
        return PutObjectHeader(number);
    }
    int32_t PageNumber(int32_t k) const override { return pageNumbers_[k]; }
    int32_t WidgetNumber(int32_t f) const override { return widgetNumbers_[f]; }

    bool ChooseBase();
    int32_t Take() { return int32_t(next_++); }
    bool Unchanged(const VPdfPage& page) const {
        return baseIsLoaded_ && page.sourceObjectNumber >= 1 && !page.changed &&
               !page.loadedContents.IsEmpty();
    }
    bool GiveNumbers();
    bool WriteCatalog();
    bool WritePageTree();
    bool WriteUnchangedPage(int32_t k);
    bool WriteChangedPage(int32_t k);
    bool WriteCrossReference();

    VPdfFile& file_;  // Serialize is reached through the format-file interface
    bool baseIsLoaded_ = false;
    int32_t baseLength_ = 0;
    int32_t previous_ = 0;  // offset of the base's last cross-reference section
    int64_t highest_ = 0;   // B: the base's highest object number (or its estimate)
    int64_t next_ = 0;      // the running counter of new numbers
    int32_t catalog_ = 0, pageTree_ = 0, info_ = 0;
    int32_t f1_ = 0, f2_ = 0, toUnicode_ = 0, cidFont_ = 0;  // 0 when no page is regenerated
    int32_t outlineRoot_ = 0;
    VGrowArray<int32_t> pageNumbers_;
    VGrowArray<int32_t> widgetNumbers_;
    VGrowArray<UpdateEntry> table_;
};

bool IncrementalWriter::ChooseBase() {
    if (doc_.loadedBytes.Size() > 0 && doc_.loadedXrefOffset > 0) {
        baseIsLoaded_ = true;
        out_ = doc_.loadedBytes;  // shared until the first append
        previous_ = doc_.loadedXrefOffset;
        highest_ = doc_.highestObjectNumber;
    } else {
        // Without usable loaded bytes the whole document is written first and the update
        // redefines it; every page is then regenerated, so no object of it stays referenced.
        out_ = file_.Serialize();
        if (out_.IsEmpty()) return false;
        const int32_t at = LastStartxref(out_);
        if (at < 0) return false;
        previous_ = at;
        int64_t estimate = 10 + int64_t(doc_.formFields.Count()) + doc_.outline.Count();
        for (int32_t k = 0; k < doc_.PageCount(); ++k)
            estimate += 4 + int64_t(doc_.GetPage(k)->annotations.Count());
        highest_ = std::max<int64_t>(doc_.highestObjectNumber, estimate);
    }
    baseLength_ = int32_t(out_.Size());
    if (out_.Data()[baseLength_ - 1] != '\n') return Put("\n");
    return true;
}

bool IncrementalWriter::GiveNumbers() {
    const int64_t first = std::max<int64_t>(VPdfLimits::kUpdateFirstNewObject, highest_ + 1);
    next_ = first;
    // The three fixed objects keep their loaded numbers; one the loaded file lacked (number 0)
    // gets a new number so that it replaces nothing of the base.
    info_ = doc_.infoObjectNumber;
    catalog_ = doc_.catalogObjectNumber;
    pageTree_ = doc_.pageTreeObjectNumber;
    if (info_ < 1) info_ = Take();
    if (baseIsLoaded_) {
        if (catalog_ < 1) catalog_ = Take();
        if (pageTree_ < 1) pageTree_ = Take();
    } else {
        if (catalog_ < 1) catalog_ = 1;
        if (pageTree_ < 1) pageTree_ = 2;
    }
    bool anyChanged = false;
    for (int32_t k = 0; k < pageCount_; ++k) anyChanged = anyChanged || !Unchanged(*doc_.GetPage(k));
    if (anyChanged) {
        // /F1, /F2 and its ToUnicode map, then the CIDFont /F2 needs and its descriptor.
        f1_ = Take();
        f2_ = Take();
        toUnicode_ = Take();
        cidFont_ = Take();
        (void)Take();
    }
    if (!pageNumbers_.Resize(pageCount_)) return false;
    for (int32_t k = 0; k < pageCount_; ++k) {
        const int32_t source = doc_.GetPage(k)->sourceObjectNumber;
        pageNumbers_[k] = source >= 1 ? source : Take();
    }
    const int32_t fields = doc_.formFields.Count();
    if (fields > 0 && !widgetNumbers_.Resize(fields)) return false;
    for (int32_t f = 0; f < fields; ++f) {
        const int32_t widget = doc_.formFields.At(f)->widgetObjectNumber;
        widgetNumbers_[f] = widget >= 1 ? widget : Take();
    }
    return next_ < kMaxObjectNumber;
}

bool IncrementalWriter::WriteCatalog() {
    VString text = Fmt("<< /Type /Catalog /Pages %d 0 R ", pageTree_);
    if (outlineRoot_ > 0) Add(text, Fmt("/Outlines %d 0 R ", outlineRoot_));
    const int32_t fields = doc_.formFields.Count();
    if (fields > 0) {
        Add(text, "/AcroForm << /Fields [ ");
        for (int32_t f = 0; f < fields; ++f) Add(text, Fmt("%d 0 R ", widgetNumbers_[f]));
        Add(text, "] /NeedAppearances true >> ");
    }
    Add(text, ">>\nendobj\n");
    return BeginObject(catalog_) && Put(text);
}

bool IncrementalWriter::WritePageTree() {
    VString kids;
    Add(kids, "[ ");
    kids.Reserve(12 * pageCount_ + 4);
    for (int32_t k = 0; k < pageCount_; ++k) Add(kids, Fmt("%d 0 R ", pageNumbers_[k]));
    Add(kids, "]");
    return BeginObject(pageTree_) &&
           Put(Fmt("<< /Type /Pages /Kids %s /Count %d >>\nendobj\n", kids.Data(), pageCount_));
}

bool IncrementalWriter::WriteUnchangedPage(int32_t k) {
    const VPdfPage& page = *doc_.GetPage(k);
    const int32_t firstAnnot = int32_t(next_);
    next_ += page.annotations.Count() + page.links.Count();
    if (next_ >= kMaxObjectNumber) return Ok(false);
    // The loaded /MediaBox is written back as it was: the kept content is drawn in its
    // coordinates, so a box of the model's size at 0 0 would shift or clip it.
    const VString mediaBox = page.loadedMediaBox.IsEmpty()
                                 ? Fmt("[ 0 0 %.2f %.2f ]", double(page.width), double(page.height))
                                 : page.loadedMediaBox;
    VString text = Fmt("<< /Type /Page /Parent %d 0 R /MediaBox %s /Rotate %d /Resources %s ", pageTree_,
                       mediaBox.Data(), page.rotation,
                       page.loadedResources.IsEmpty() ? "<< >>" : page.loadedResources.Data());
    if (page.loadedContents != "@NONE") Add(text, Fmt("/Contents %s ", page.loadedContents.Data()));
    Add(text, page.loadedOtherKeys);
    Add(text, AnnotsEntry(k, firstAnnot));
    Add(text, ">>\nendobj\n");
    return BeginObject(pageNumbers_[k]) && Put(text) && WriteAnnotations(k, firstAnnot);
}

bool IncrementalWriter::WriteChangedPage(int32_t k) {
    const VPdfPage& page = *doc_.GetPage(k);
    const int32_t content = Take();
    const int32_t firstImage = int32_t(next_);
    next_ += page.images.Count();
    // Soft masks of images with alpha follow the images, as in the full writer.
    VGrowArray<int32_t> masks;
    if (page.images.Count() > 0 && !masks.Resize(page.images.Count())) return Ok(false);
    for (int32_t j = 0; j < page.images.Count(); ++j)
        masks[j] = ImageNeedsMask(*page.images.At(j)) ? Take() : 0;
    const int32_t firstAnnot = int32_t(next_);
    next_ += page.annotations.Count() + page.links.Count();
    if (next_ >= kMaxObjectNumber) return Ok(false);
    if (!WriteRegeneratedPage(k, pageNumbers_[k], pageTree_, f1_, f2_, content, firstImage, firstAnnot))
        return false;
    for (int32_t j = 0; j < page.images.Count(); ++j) {
        if (!WriteImage(*page.images.At(j), firstImage + j, masks[j])) return false;
    }
    return WriteAnnotations(k, firstAnnot);
}

bool IncrementalWriter::WriteCrossReference() {
    UpdateEntry* entries = table_.Data();
    const int32_t n = table_.Count();
    std::sort(entries, entries + n, [](const UpdateEntry& a, const UpdateEntry& b) {
        return a.number != b.number ? a.number < b.number : a.order < b.order;
    });
    // A number recorded twice keeps its last offset.
    int32_t kept = 0;
    for (int32_t i = 0; i < n; ++i) {
        if (kept > 0 && entries[kept - 1].number == entries[i].number) entries[kept - 1] = entries[i];
        else entries[kept++] = entries[i];
    }
    const int32_t xref = int32_t(out_.Size());
    VString text;
    Add(text, "xref\n0 1\n0000000000 65535 f \n");
    text.Reserve(text.Length() + 20 * kept + 16);
    for (int32_t i = 0; i < kept;) {
        int32_t run = 1;
        while (i + run < kept && entries[i + run].number == entries[i].number + run) ++run;
        Add(text, Fmt("%d %d\n", entries[i].number, run));
        for (int32_t j = i; j < i + run; ++j) Add(text, Fmt("%010d 00000 n \n", entries[j].offset));
        i += run;
    }
    if (!Put(text)) return false;
    // /Size covers every number in use: the counter's end, or a kept number above it.
    int64_t size = next_;
    if (kept > 0 && entries[kept - 1].number >= size) size = int64_t(entries[kept - 1].number) + 1;
    return Put(Fmt("trailer\n<< /Size %d /Root %d 0 R /Info %d 0 R /Prev %d >>\nstartxref\n%d\n%%%%EOF\n",
                   int32_t(size), catalog_, info_, previous_, xref));
}

bool IncrementalWriter::Run(VByteBuffer& out) {
    pageCount_ = doc_.PageCount();
    if (pageCount_ <= 0 || doc_.info.encrypted || !doc_.encryption.userPassword.IsEmpty() ||
        !doc_.encryption.ownerPassword.IsEmpty())
        return false;
    if (!ChooseBase() || !GiveNumbers() || !table_.Reserve(VPdfLimits::kUpdateTableInitial)) return false;
    bool ok = true;
    if (f1_ > 0) ok = WriteFonts(f1_, f2_, toUnicode_, cidFont_, false) && WriteCidFont(cidFont_);
    ok = ok && WriteInfo(info_);
    if (ok && doc_.outline.Count() > 0) {
        outlineRoot_ = Take();
        next_ += doc_.outline.Count();
        ok = next_ < kMaxObjectNumber && WriteOutline(outlineRoot_);
    }
    ok = ok && WriteCatalog() && WritePageTree();
    for (int32_t k = 0; ok && k < pageCount_; ++k)
        ok = Unchanged(*doc_.GetPage(k)) ? WriteUnchangedPage(k) : WriteChangedPage(k);
    ok = ok && WriteWidgets() && WriteCrossReference();
    if (!ok || failed_ || int32_t(out_.Size()) <= baseLength_) {
        out_.Reset();
        return false;
    }
    out.Swap(out_);
    return true;
}

}  // namespace

bool VPdfFile::WriteIncrementalUpdate(VByteBuffer& out) {
    out.Reset();
    if (IsIncomplete()) return false;
    IncrementalWriter writer(*this);
    return writer.Run(out);
}

VByteBuffer VPdfFile::SaveIncremental() {
    VByteBuffer out;
    if (!WriteIncrementalUpdate(out)) out.Reset();
    return out;
}
