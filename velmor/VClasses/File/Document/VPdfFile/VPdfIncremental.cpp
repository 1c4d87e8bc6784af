// The incremental update writer (ISO 32000-1 §7.5.6): the base bytes left as they are, then one
// update section with a classic cross-reference section for exactly its objects and a trailer
// whose /Prev names the base's last cross-reference section.
//
// Built on the loaded bytes, the update holds only what was edited since loading (VPdfLoadedState
// tells): a rotated page, a page that gained or lost annotations, an edited annotation, a field
// whose value changed, the outline, the information, the page tree when pages were deleted, moved
// or added. Each rewritten object is the loaded dictionary with only the edited keys replaced, so
// appearance streams, pop-ups, attachments, radio buttons' kids, the catalog's other entries and
// the outline's nesting stay as the file has them. A field whose value changed gets /AS set on
// its button widgets, or a new normal appearance on each text or choice widget that shows the
// value (VPdfFieldAppearance.h), so that readers which draw appearances as they are show it; the
// form asks for /NeedAppearances only where a widget is new or could get no appearance.
//
// An annotation written inside its page's /Annots (no object of its own) stays as loaded: an
// update that would have to edit or remove one is refused.
//
// Without loaded bytes the whole document is written first and the update redefines every
// object of it.
//
// An encrypted file's update is encrypted as the file is (ISO 32000-1 §7.6, §7.5.6): the same
// handler, file key, /Encrypt dictionary and /ID, kept when the caller asked for the loaded
// encryption (VPdfEncryptionSettings::KeepLoaded). Every string a rewritten object carries over
// is decrypted for the object it was read from and encrypted again for the object it goes to;
// what the update adds is encrypted with the key. A rewritten object of a generation above 0, a
// kept page of an object stream that holds strings, and any other save password refuse it. Failures and
// refusals give an empty result and never change the document.
#include "File/Document/VPdfFile/VPdfFile.h"

#include "Base/Container/VGrowArray.h"
#include "File/Document/VPdfFile/VPdfFieldAppearance.h"
#include "File/Document/VPdfFile/VPdfFontSubset.h"
#include "File/Document/VPdfFile/VPdfLexer.h"
#include "File/Document/VPdfFile/VPdfLimits.h"
#include "File/Document/VPdfFile/VPdfSecurity.h"
#include "File/Document/VPdfFile/VPdfStandardFonts.h"
#include "File/Document/VPdfFile/VPdfWriterBase.h"
#include "File/Document/VPdfFile/VPdfWriterText.h"
#include "File/Document/VPdfFile/VPdfXref.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

// One object of the update: its number, where it starts, and the order it was recorded in (a
// later record of the same number replaces an earlier one).
struct UpdateEntry {
    int32_t number;
    int32_t generation;
    int32_t offset;
    int32_t order;
};

// One key of a loaded dictionary to replace (value: PDF text) or, with an empty value, to drop.
struct KeyPatch {
    const char* key;
    VString value;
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

// Whether PDF text as VPdfObject::Serialize writes it holds a string (a "<" that does not open a
// dictionary; strings are written in hexadecimal).
bool TextHasString(const VString& text) {
    const char* p = text.Data();
    for (int32_t i = 0; i < text.Length(); ++i) {
        if (p[i] != '<') continue;
        if (i + 1 < text.Length() && p[i + 1] == '<') {
            ++i;
            continue;
        }
        return true;
    }
    return false;
}

class IncrementalWriter : public VPdfWriterBase {
public:
    // sectionOnly: out holds the update section alone, its offsets counted as if it followed the
    // loaded bytes (a document without loaded bytes is refused).
    IncrementalWriter(VPdfFile& document, bool sectionOnly)
        : VPdfWriterBase(document), file_(document), sectionOnly_(sectionOnly) {
        // A rebuilt page's text (what the reader's edits left on it) is drawn in embedded subsets,
        // Latin included, as converted pages are: the update adds no font a reader must substitute.
        pageFonts_.ShowAllText();
    }
    ~IncrementalWriter() override { delete parser_; }

    bool Run(VByteBuffer& out);

private:
    bool BeginObject(int32_t number) override {
        if (number <= 0) return Ok(false);
        const int32_t generation = GenerationOf(number);
        // What the update adds to an object is encrypted for generation 0.
        if (handler_ != nullptr && generation != 0) return Ok(false);
        if (!table_.Push(UpdateEntry{number, generation, Here(), table_.Count()})) return Ok(false);
        return Put(Fmt("%d %d obj\n", number, generation));
    }
    int32_t PageNumber(int32_t k) const override { return pageNumbers_[k]; }
    int32_t WidgetNumber(int32_t f) const override { return widgetNumbers_[f]; }
    VString AnnotsEntry(int32_t k, int32_t firstAnnot) override;

    bool ChooseBase();
    // The offset in the whole file (base and update) the next byte takes.
    int32_t Here() const { return sectionStart_ + int32_t(out_.Size()); }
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
    bool RunRegenerated();

    // ---- The update of a loaded file: only what was edited ----
    bool RunEdited();
    // The generation an object of the base has (0 for new numbers).
    int32_t GenerationOf(int32_t number) const;
    // "n g R" for an object of the base or of the update.
    VString Ref(int32_t number) { return Fmt("%d %d R", number, GenerationOf(number)); }
    // The loaded object, or null (also when part of it could not be read for want of memory).
    const VPdfObject* Loaded(int32_t number) const {
        const VPdfObject* object = number >= 1 && number <= highest_ ? parser_->GetObject(number) : nullptr;
        return object != nullptr && !object->memoryShort ? object : nullptr;
    }
    const VPdfObject* Resolve(const VPdfObject* value) const { return parser_->Resolve(value); }
    // The loaded dictionary with the patches applied, as object number (its own generation).
    bool WritePatched(int32_t number, const VPdfObject& dictionary, const KeyPatch* patches, int32_t count);
    // The same as text ("<< … >>"), empty when a value cannot be written.
    VString PatchedText(const VPdfObject& dictionary, const KeyPatch* patches, int32_t count, int32_t number);
    bool PageTreeChanged() const;
    bool PageNeedsRewrite(int32_t k) const;
    bool LinksChanged(int32_t k) const;
    bool IsLoadedPage(int32_t k) const;
    bool IsNewAnnotation(int32_t k, const VPdfAnnotation& annotation) const;
    // New annotations and, when the links changed, every link of page k: numbered from firstNew_[k].
    int32_t NewItemCount(int32_t k) const;
    bool WriteNewItems(int32_t k);
    int32_t ParentOf(int32_t k);
    bool WriteEditedAnnotation(int32_t k, const VPdfAnnotation& annotation, const VPdfAnnotation& loaded);
    VString ButtonState(const VPdfObject& widget, const VString& value);
    bool WriteEditedField(int32_t f);
    // A key of a field, looked up through its /Parent chain (inheritable keys, ISO 32000-1
    // §12.7.3.1); null when none has it.
    const VPdfObject* Inherited(const VPdfObject& field, const char* key) const;
    // The loaded /AcroForm dictionary, null when none.
    const VPdfObject* LoadedForm() const;
    // Writes the normal appearance of a text or choice field's widget showing the field's value
    // and gives "<< /N n g R >>" for its /AP; empty when the widget has no usable /Rect.
    // A list box's top index (/TI) that shows the value goes to *topIndex.
    VString WidgetAppearance(const VPdfFormField& field, const VPdfObject& widget, int32_t* topIndex);
    VString FieldsText(const VPdfObject* form, int32_t number);
    VString FormText(const VPdfObject* form, int32_t number);
    // New widgets have no appearance, nor has an edited field whose widgets got none.
    bool NeedsAppearances() const {
        return fieldsAdded_ || widgetMoved_ || (valuesChanged_ && appearanceMissing_);
    }
    // A loaded field now on another page than the one its widget stands on (a signature made
    // again on another page): the widget leaves that page's /Annots and is written anew, under
    // its own number (so /Fields stays as it is), on the new page.
    bool Moved(const VPdfFormField& field) const;
    bool MovedWidget(int32_t number) const;
    bool WriteEditedForm();
    bool WriteEditedCatalog();
    bool WriteEditedInfo();
    // The loaded file's encryption for the update; false when it cannot be reproduced.
    bool PrepareEncryption();
    // Whether a loaded value holds a string (or a stream).
    static bool CarriesStrings(const VPdfObject& value);
    // A loaded value as PDF text for object number: in an encrypted file each string is decrypted
    // for the object it was read from and encrypted for number. Empty when it cannot be written.
    VString LoadedValueText(const VPdfObject& value, int32_t number, int32_t depth = 0);

    VPdfFile& file_;                // Serialize is reached through the format-file interface
    VPdfParser* parser_ = nullptr;  // the loaded bytes, read again for the dictionaries patched
    bool baseIsLoaded_ = false;
    bool widgetMoved_ = false;
    int32_t baseLength_ = 0;
    bool sectionOnly_ = false;
    int32_t sectionStart_ = 0;  // the loaded bytes' length when out holds the section alone
    int32_t previous_ = 0;      // offset of the base's last cross-reference section
    int64_t highest_ = 0;       // B: the base's highest object number (or its estimate)
    int64_t next_ = 0;          // the running counter of new numbers
    int32_t catalog_ = 0, pageTree_ = 0, info_ = 0;
    // 0 when no page is regenerated
    int32_t f1_ = 0, f2_ = 0, toUnicode_ = 0, cidFont_ = 0, f3_ = 0, symbolMap_ = 0;
    int32_t outlineRoot_ = 0;
    bool treeChanged_ = false;     // the page tree is written anew, every page a direct kid
    bool outlineChanged_ = false;  // the outline is written anew
    bool fieldsAdded_ = false;     // a field without a loaded dictionary gets a widget of its own
    bool valuesChanged_ = false;   // a loaded field's value was edited
    // An edited field's widget got no appearance of its value (no /Rect, or a button without
    // appearance states): the form asks readers to make appearances (/NeedAppearances).
    bool appearanceMissing_ = false;
    // Field values outside WinAnsiEncoding: embedded subsets shared by every appearance of the
    // update, written once after the last (objects fieldFontNumber_[slot] .. + 4).
    VPdfEmbeddedFontSet fieldFonts_;
    int32_t fieldFontNumber_[VPdfEmbeddedFontSet::kMaxSlots] = {};
    // Regenerated pages' text the standard fonts lack: subsets as the full writer makes them
    // (numbers in embeddedNumber_, written after the last page).
    VPdfEmbeddedFontSet pageFonts_;
    void NumberPageFonts(const bool* used) {
        for (int32_t slot = 0; slot < VPdfEmbeddedFontSet::kMaxSlots; ++slot) {
            if (!used[slot]) continue;
            embeddedNumber_[slot] = Take();
            for (int32_t i = 1; i < 5; ++i) (void)Take();
        }
        embedded_ = &pageFonts_;
    }
    void NotePageFonts(int32_t k, bool* used) {
        const VPdfPage& page = *doc_.GetPage(k);
        for (int32_t i = 0; i < page.textRuns.Count(); ++i)
            VPdfNoteEmbeddedFonts(page.textRuns.At(i)->text, pageFonts_, used);
    }
    VGrowArray<int32_t> pageNumbers_;
    VGrowArray<int32_t> widgetNumbers_;
    VGrowArray<int32_t> firstNew_;  // per page: the first number of its new annotations and links
    VGrowArray<UpdateEntry> table_;
    VPdfSecurityHandler security_;  // filled only for an encrypted file's update
    VString encryptEntry_;          // the base trailer's /Encrypt value, for an encrypted file
};

bool IncrementalWriter::PrepareEncryption() {
    const VPdfObject* encrypt = parser_->trailer.DictFind("Encrypt");
    const VPdfObject* id = parser_->trailer.DictFind("ID");
    const VPdfObject* first = id != nullptr && id->IsArray() ? id->Item(0) : nullptr;
    if (encrypt == nullptr || first == nullptr || !first->IsString() || first->bytes.Size() == 0)
        return false;
    encryptEntry_ = encrypt->Serialize();
    if (encryptEntry_.IsEmpty()) return false;
    const int32_t encryptNumber = encrypt->IsReference() ? encrypt->refNumber : 0;
    if (!doc_.encryption.keepLoaded ||
        !doc_.encryption.PrepareHandler(&security_, first->bytes.Data(), int32_t(first->bytes.Size()),
                                        encryptNumber) ||
        !security_.encrypted || !security_.keyReady || security_.keyLength < 1 ||
        security_.keyLength > VPdfSecurityHandler::kFileKeySize)
        return false;
    // The key made again from the file's identifier must be the key the file was opened with.
    if (std::memcmp(security_.fileKey, doc_.encryption.loadedKey, size_t(security_.keyLength)) != 0)
        return false;
    handler_ = &security_;
    // The same key reads the object streams (strings taken out of them are plain).
    parser_->securityHandler = &security_;
    return true;
}

VString IncrementalWriter::LoadedValueText(const VPdfObject& value, int32_t number, int32_t depth) {
    if (handler_ == nullptr || !CarriesStrings(value)) return value.Serialize();
    if (depth > VPdfLimits::kMaxSerializeDepth || value.IsStream() || value.memoryShort) return VString();
    VString text;
    if (value.IsString()) {
        const VByteBuffer plain = parser_->GetStringBytes(value);
        // Nothing from stored bytes is a failed decryption, except for the empty string under AES,
        // stored as its 16-byte vector and one block of padding (ISO 32000-1 §7.6.2).
        const bool emptyAes = handler_->aes && !value.fromObjectStream && value.bytes.Size() == 32;
        if (plain.Size() == 0 && value.bytes.Size() != 0 && !emptyAes) return VString();
        VPdfObject sealed;
        sealed.kind = kVPdfString;
        sealed.bytes = VPdfSecurityHandler::CryptObjectData(handler_, number, GenerationOf(number),
                                                            plain.Data(), int32_t(plain.Size()), false);
        if (sealed.bytes.Size() == 0 && plain.Size() != 0) return VString();
        return sealed.Serialize();
    }
    const bool array = value.IsArray();
    Add(text, array ? "[ " : "<< ");
    for (int32_t i = 0; i < value.Count(); ++i) {
        if (!array) {
            const VString keyText = VPdfObject::MakeName(value.keys[i].Data()).Serialize();
            if (keyText.Length() <= value.keys[i].Length()) return VString();
            Add(text, keyText);
            Add(text, ' ');
        }
        const VString item = LoadedValueText(array ? value.items[i] : value.values[i], number, depth + 1);
        if (item.IsEmpty()) return VString();
        Add(text, item);
        Add(text, ' ');
    }
    Add(text, array ? "]" : ">>");
    return failed_ ? VString() : text;
}

bool IncrementalWriter::CarriesStrings(const VPdfObject& value) {
    if (value.IsString() || value.IsStream()) return true;
    for (int32_t i = 0; value.IsArray() && i < value.itemCount; ++i)
        if (CarriesStrings(value.items[i])) return true;
    for (int32_t i = 0; value.IsDictionary() && i < value.entryCount; ++i)
        if (CarriesStrings(value.values[i])) return true;
    return false;
}

bool IncrementalWriter::ChooseBase() {
    if (doc_.loadedBytes.Size() > 0 && doc_.loadedXrefOffset > 0) {
        baseIsLoaded_ = true;
        previous_ = doc_.loadedXrefOffset;
        highest_ = doc_.highestObjectNumber;
        if (sectionOnly_) {
            sectionStart_ = int32_t(doc_.loadedBytes.Size());
            baseLength_ = 0;
            return doc_.loadedBytes.Data()[sectionStart_ - 1] == '\n' || Put("\n");
        }
        out_ = doc_.loadedBytes;  // shared until the first append
    } else if (sectionOnly_) {
        return false;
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
    bool used[VPdfEmbeddedFontSet::kMaxSlots] = {};
    for (int32_t k = 0; k < pageCount_; ++k) {
        if (Unchanged(*doc_.GetPage(k))) continue;
        anyChanged = true;
        NotePageFonts(k, used);
    }
    if (anyChanged) {
        // /F1, /F2 and its ToUnicode map, the CIDFont /F2 needs and its descriptor, then /F3 and
        // its ToUnicode map.
        f1_ = Take();
        f2_ = Take();
        toUnicode_ = Take();
        cidFont_ = Take();
        (void)Take();
        f3_ = Take();
        symbolMap_ = Take();
        NumberPageFonts(used);
        if (pageFonts_.MemoryFailed()) return false;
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
    for (int32_t k = 0; k < pageCount_; ++k) Add(kids, Fmt("%s ", Ref(pageNumbers_[k]).Data()));
    Add(kids, "]");
    return BeginObject(pageTree_) &&
           Put(Fmt("<< /Type /Pages /Kids %s /Count %d >>\nendobj\n", kids.Data(), pageCount_));
}

int32_t IncrementalWriter::ParentOf(int32_t k) {
    // A page keeps its place in the loaded tree unless the tree is written anew.
    if (treeChanged_) return pageTree_;
    const VPdfObject* page = Loaded(doc_.GetPage(k)->sourceObjectNumber);
    if (page == nullptr || !page->IsDictionary()) Ok(false);
    const VPdfObject* parent = page != nullptr && page->IsDictionary() ? page->DictFind("Parent") : nullptr;
    return parent != nullptr && parent->IsReference() ? parent->refNumber : pageTree_;
}

// A loaded page written back with its loaded keys: only its place in the tree, its rotation and
// its annotation list are the model's.
bool IncrementalWriter::WriteUnchangedPage(int32_t k) {
    const VPdfPage& page = *doc_.GetPage(k);
    // The kept keys are the load's text of the page, whose strings are as the file holds them
    // (or plain, out of an object stream), and possibly inherited from another object: in an
    // encrypted file, such a page is not written from them.
    if (handler_ != nullptr && (TextHasString(page.loadedResources) || TextHasString(page.loadedOtherKeys) ||
                                TextHasString(page.loadedMediaBox) || TextHasString(page.loadedContents)))
        return Ok(false);
    // The loaded /MediaBox is written back as it was: the kept content is drawn in its
    // coordinates, so a box of the model's size at 0 0 would shift or clip it.
    const VString mediaBox = page.loadedMediaBox.IsEmpty()
                                 ? Fmt("[ 0 0 %.2f %.2f ]", double(page.width), double(page.height))
                                 : page.loadedMediaBox;
    VString text = Fmt("<< /Type /Page /Parent %s /MediaBox %s /Rotate %d /Resources %s ",
                       Ref(ParentOf(k)).Data(), mediaBox.Data(), page.rotation,
                       page.loadedResources.IsEmpty() ? "<< >>" : page.loadedResources.Data());
    if (page.loadedContents != "@NONE") Add(text, Fmt("/Contents %s ", page.loadedContents.Data()));
    Add(text, page.loadedOtherKeys);
    Add(text, AnnotsEntry(k, firstNew_[k]));
    Add(text, ">>\nendobj\n");
    return BeginObject(pageNumbers_[k]) && Put(text) && WriteNewItems(k);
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
    int32_t firstAnnot = 0;
    if (baseIsLoaded_) {
        firstAnnot = firstNew_[k];
    } else {
        firstAnnot = int32_t(next_);
        next_ += page.annotations.Count() + page.links.Count();
    }
    if (next_ >= kMaxObjectNumber) return Ok(false);
    if (!WriteRegeneratedPage(k, pageNumbers_[k], baseIsLoaded_ ? ParentOf(k) : pageTree_, f1_, f2_, f3_,
                              content, firstImage, firstAnnot))
        return false;
    for (int32_t j = 0; j < page.images.Count(); ++j) {
        if (!WriteImage(*page.images.At(j), firstImage + j, masks[j])) return false;
    }
    return baseIsLoaded_ ? WriteNewItems(k) : WriteAnnotations(k, firstAnnot);
}

// ---- The update of a loaded file ----

int32_t IncrementalWriter::GenerationOf(int32_t number) const {
    if (parser_ == nullptr || number < 1 || number > highest_) return 0;
    const VPdfXrefEntry* entry = parser_->FindXrefEntry(number);
    return entry != nullptr && entry->type == kVPdfXrefOffset ? entry->generation : 0;
}

VString IncrementalWriter::PatchedText(const VPdfObject& dictionary, const KeyPatch* patches, int32_t count,
                                       int32_t number) {
    // A stream's data cannot be carried over by a dictionary's text.
    if (!dictionary.IsDictionary() || dictionary.IsStream() || dictionary.memoryShort) {
        Ok(false);
        return VString();
    }
    VString text;
    Add(text, "<< ");
    for (int32_t i = 0; i < dictionary.entryCount; ++i) {
        const VString& key = dictionary.keys[i];
        bool patched = false;
        for (int32_t j = 0; j < count && !patched; ++j) patched = key == patches[j].key;
        if (patched) continue;
        const VString value = LoadedValueText(dictionary.values[i], number);
        // "/" and the key's bytes at least: a shorter one lost the key for want of memory.
        const VString keyText = VPdfObject::MakeName(key.Data()).Serialize();
        if (value.IsEmpty() || keyText.Length() <= key.Length()) {
            // Never write the dictionary with an entry missing.
            Ok(false);
            return VString();
        }
        Add(text, keyText);
        Add(text, ' ');
        Add(text, value);
        Add(text, ' ');
    }
    for (int32_t j = 0; j < count; ++j) {
        if (patches[j].value.IsEmpty()) continue;
        Add(text, Fmt("/%s ", patches[j].key));
        Add(text, patches[j].value);
        Add(text, ' ');
    }
    Add(text, ">>");
    return failed_ ? VString() : text;
}

bool IncrementalWriter::WritePatched(int32_t number, const VPdfObject& dictionary, const KeyPatch* patches,
                                     int32_t count) {
    const VString text = PatchedText(dictionary, patches, count, number);
    return !text.IsEmpty() && BeginObject(number) && Put(text) && Put("\nendobj\n");
}

bool IncrementalWriter::PageTreeChanged() const {
    const VPdfLoadedState& loaded = doc_.loadedState;
    if (loaded.PageCount() != pageCount_) return true;
    for (int32_t k = 0; k < pageCount_; ++k) {
        if (doc_.GetPage(k)->sourceObjectNumber != loaded.PageSourceAt(k)) return true;
    }
    return false;
}

bool IncrementalWriter::IsLoadedPage(int32_t k) const {
    return doc_.loadedState.FindPage(doc_.GetPage(k)->sourceObjectNumber) != nullptr;
}

bool IncrementalWriter::IsNewAnnotation(int32_t k, const VPdfAnnotation& annotation) const {
    if (!IsLoadedPage(k)) return true;
    return annotation.sourceObjectNumber == 0 ||
           (annotation.sourceObjectNumber > 0 &&
            doc_.loadedState.FindAnnotation(annotation.sourceObjectNumber) == nullptr);
}

bool IncrementalWriter::LinksChanged(int32_t k) const {
    const VPdfPage& page = *doc_.GetPage(k);
    const VPdfLoadedPage* loaded = doc_.loadedState.FindPage(page.sourceObjectNumber);
    return loaded == nullptr ? page.links.Count() > 0 : page.links.Count() != loaded->linkCount;
}

int32_t IncrementalWriter::NewItemCount(int32_t k) const {
    const VPdfPage& page = *doc_.GetPage(k);
    int32_t n = 0;
    for (const VPdfAnnotation& annotation : page.annotations) n += IsNewAnnotation(k, annotation) ? 1 : 0;
    return n + (LinksChanged(k) ? page.links.Count() : 0);
}

bool IncrementalWriter::PageNeedsRewrite(int32_t k) const {
    const VPdfPage& page = *doc_.GetPage(k);
    const VPdfLoadedPage* loaded = doc_.loadedState.FindPage(page.sourceObjectNumber);
    if (loaded == nullptr || treeChanged_ || page.changed || page.rotation != loaded->rotation ||
        LinksChanged(k))
        return true;
    int32_t kept = 0;
    for (const VPdfAnnotation& annotation : page.annotations) {
        if (IsNewAnnotation(k, annotation)) return true;
        kept += annotation.sourceObjectNumber > 0 ? 1 : 0;
    }
    if (kept != loaded->annotationCount) return true;  // one was deleted
    for (const VPdfFormField& field : doc_.formFields) {
        if (field.widgetObjectNumber < 1 && field.pageIndex == k) return true;
        if (Moved(field) &&
            (field.pageIndex == k || doc_.loadedState.FindField(field.widgetObjectNumber)->pageIndex == k))
            return true;
    }
    return false;
}

bool IncrementalWriter::Moved(const VPdfFormField& field) const {
    const VPdfFormField* loaded = doc_.loadedState.FindField(field.widgetObjectNumber);
    return loaded != nullptr && loaded->pageIndex != field.pageIndex;
}

bool IncrementalWriter::MovedWidget(int32_t number) const {
    for (const VPdfFormField& field : doc_.formFields)
        if (field.widgetObjectNumber == number && Moved(field)) return true;
    return false;
}

VString IncrementalWriter::AnnotsEntry(int32_t k, int32_t firstAnnot) {
    if (!baseIsLoaded_) return VPdfWriterBase::AnnotsEntry(k, firstAnnot);
    const VPdfPage& page = *doc_.GetPage(k);
    const bool linksChanged = LinksChanged(k);
    VString items;
    // The loaded list, less the annotations deleted since (and the links, when the model's
    // links replace them): pop-ups, attachments, widgets and whatever else it held stay.
    const VPdfObject* dictionary = IsLoadedPage(k) ? Loaded(page.sourceObjectNumber) : nullptr;
    if (IsLoadedPage(k) && dictionary == nullptr) Ok(false);
    const VPdfObject* annots = dictionary != nullptr ? Resolve(dictionary->DictFind("Annots")) : nullptr;
    // A list read again with fewer entries than the load saw (short of memory) would lose the
    // annotations it held.
    const int32_t readAgain =
        annots != nullptr && annots->IsArray() && !annots->memoryShort ? annots->itemCount : -1;
    if (dictionary != nullptr && readAgain != page.loadedAnnotsCount) Ok(false);
    for (int32_t i = 0; annots != nullptr && annots->IsArray() && i < annots->itemCount; ++i) {
        const VPdfObject* element = annots->Item(i);
        if (element->IsReference() && MovedWidget(element->refNumber)) continue;
        if (element->IsReference() && doc_.loadedState.FindAnnotation(element->refNumber) != nullptr) {
            bool held = false;
            for (const VPdfAnnotation& annotation : page.annotations)
                held = held || annotation.sourceObjectNumber == element->refNumber;
            if (!held) continue;
        }
        if (linksChanged) {
            const VPdfObject* resolved = Resolve(element);
            const VPdfObject* subtype = resolved != nullptr ? resolved->DictFind("Subtype") : nullptr;
            if (subtype != nullptr && subtype->IsName("Link")) continue;
        }
        const VString text = LoadedValueText(*element, pageNumbers_[k]);
        if (text.IsEmpty()) {
            Ok(false);
            return VString();
        }
        Add(items, text);
        Add(items, ' ');
    }
    const int32_t added = NewItemCount(k);
    for (int32_t a = 0; a < added; ++a) Add(items, Fmt("%d 0 R ", firstAnnot + a));
    for (int32_t f = 0; f < doc_.formFields.Count(); ++f) {
        const VPdfFormField& field = *doc_.formFields.At(f);
        if ((field.widgetObjectNumber < 1 || Moved(field)) && field.pageIndex == k)
            Add(items, Fmt("%d 0 R ", widgetNumbers_[f]));
    }
    if (items.IsEmpty()) return items;
    VString entry;
    Add(entry, "/Annots [ ");
    Add(entry, items);
    Add(entry, "] ");
    return entry;
}

bool IncrementalWriter::WriteNewItems(int32_t k) {
    const VPdfPage& page = *doc_.GetPage(k);
    int32_t number = firstNew_[k];
    for (const VPdfAnnotation& annotation : page.annotations) {
        if (IsNewAnnotation(k, annotation) && !WriteAnnotation(k, annotation, number++)) return false;
    }
    if (!LinksChanged(k)) return true;
    for (const VPdfLink& link : page.links) {
        if (!WriteLink(k, link, number++)) return false;
    }
    return true;
}

// The keys of the loaded annotation that the model edited; the rest (its pop-up, its appearance
// unless the look changed, whatever else it holds) stay.
bool IncrementalWriter::WriteEditedAnnotation(int32_t k, const VPdfAnnotation& edited,
                                              const VPdfAnnotation& loaded) {
    const int32_t number = edited.sourceObjectNumber;
    VPdfAnnotation a = edited;
    a.Normalize(k);
    KeyPatch patches[8];
    int32_t count = 0;
    const float H = PageAt(k).height;
    const bool moved =
        a.x != loaded.x || a.y != loaded.y || a.width != loaded.width || a.height != loaded.height;
    if (moved) {
        patches[count++] = {"Rect", Fmt("[ %.2f %.2f %.2f %.2f ]", double(a.x), double(H - a.y - a.height),
                                        double(a.x + a.width), double(H - a.y))};
        if (IsTextMarkup(a.subtype)) {
            VString quads = QuadPoints(k, a);
            // "/QuadPoints " and the trailing space go; the value stays.
            patches[count++] = {"QuadPoints", VString(quads.Data() + 12, quads.Length() - 13)};
        }
    }
    const bool recoloured = a.rgb != loaded.rgb;
    if (recoloured)
        patches[count++] = {"C", Fmt("[ %.3f %.3f %.3f ]", double((a.rgb >> 16) & 0xFF) / 255.0,
                                     double((a.rgb >> 8) & 0xFF) / 255.0, double(a.rgb & 0xFF) / 255.0)};
    // The appearance shows the old place or colour: readers draw the annotation anew without it.
    if (moved || recoloured) patches[count++] = {"AP", VString()};
    if (a.contents != loaded.contents)
        patches[count++] = {"Contents", a.contents.IsEmpty() ? VString() : Token(a.contents, number)};
    if (a.author != loaded.author)
        patches[count++] = {"T", a.author.IsEmpty() ? VString() : Token(a.author, number)};
    if (a.modifiedDate != loaded.modifiedDate)
        patches[count++] = {"M", a.modifiedDate.IsEmpty() ? VString() : Token(a.modifiedDate, number)};
    if (count == 0) return true;
    const VPdfObject* dictionary = Loaded(number);
    return dictionary != nullptr ? WritePatched(number, *dictionary, patches, count) : Ok(false);
}

// The appearance state that shows value on a button widget: value when its normal appearance has
// a state of that name, else "Off"; empty when it has no such appearances.
VString IncrementalWriter::ButtonState(const VPdfObject& widget, const VString& value) {
    const VPdfObject* appearance = Resolve(widget.DictFind("AP"));
    const VPdfObject* normal = appearance != nullptr ? Resolve(appearance->DictFind("N")) : nullptr;
    if (normal == nullptr || !normal->IsDictionary()) return VString();
    return VPdfWriteName(!value.IsEmpty() && normal->DictFind(value.Data()) != nullptr ? value.Data()
                                                                                       : "Off");
}

const VPdfObject* IncrementalWriter::Inherited(const VPdfObject& field, const char* key) const {
    const VPdfObject* node = &field;
    for (int32_t depth = 0; node != nullptr && node->IsDictionary() && depth < 32; ++depth) {
        if (const VPdfObject* value = Resolve(node->DictFind(key))) return value;
        node = Resolve(node->DictFind("Parent"));
    }
    return nullptr;
}

const VPdfObject* IncrementalWriter::LoadedForm() const {
    const VPdfObject* catalog = doc_.catalogObjectNumber >= 1 ? Loaded(doc_.catalogObjectNumber) : nullptr;
    const VPdfObject* form = catalog != nullptr ? Resolve(catalog->DictFind("AcroForm")) : nullptr;
    return form != nullptr && form->IsDictionary() ? form : nullptr;
}

namespace {

// The number a PDF number object holds, fallback for anything else.
float NumberOr(const VPdfObject* value, float fallback) {
    return value != nullptr && value->IsNumber() ? float(value->number) : fallback;
}

}  // namespace

VString IncrementalWriter::WidgetAppearance(const VPdfFormField& field, const VPdfObject& widget,
                                            int32_t* topIndex) {
    const VPdfObject* rect = Resolve(widget.DictFind("Rect"));
    if (rect == nullptr || !rect->IsArray() || rect->itemCount != 4) return VString();
    float corners[4];
    for (int32_t i = 0; i < 4; ++i) corners[i] = NumberOr(Resolve(rect->Item(i)), 0);
    float width = std::fabs(corners[2] - corners[0]);
    float height = std::fabs(corners[3] - corners[1]);
    if (!(width > 0 && height > 0 && width < 14400 && height < 14400)) return VString();

    VPdfFieldLook look;
    const VPdfObject* form = LoadedForm();
    const VPdfObject* da = Inherited(widget, "DA");
    if ((da == nullptr || !da->IsString()) && form != nullptr) da = Resolve(form->DictFind("DA"));
    if (da != nullptr && da->IsString())
        VPdfReadDefaultAppearance(VString::FromBytes(da->bytes.Data(), int32_t(da->bytes.Size())), look);
    const VPdfObject* q = Inherited(widget, "Q");
    if (q == nullptr && form != nullptr) q = Resolve(form->DictFind("Q"));
    look.quadding = int32_t(NumberOr(q, 0));
    look.flags = field.flags;
    look.choice = std::strcmp(VPdfKnownFieldType(field.fieldType), "Ch") == 0;
    look.options = field.options;
    look.topIndex = int32_t(NumberOr(Inherited(widget, "TI"), 0));

    // The /DA font from the form's resources (ISO 32000-1 §12.7.3.3), else from the field's own:
    // kept where it reads WinAnsiEncoding bytes and holds every glyph (no subset), otherwise the
    // standard Helvetica every reader has.
    const VPdfObject* font = nullptr;
    for (const VPdfObject* owner : {form, &widget}) {
        const VPdfObject* resources = owner != nullptr ? Resolve(owner->DictFind("DR")) : nullptr;
        const VPdfObject* fonts = resources != nullptr ? Resolve(resources->DictFind("Font")) : nullptr;
        if (font == nullptr && fonts != nullptr && fonts->IsDictionary())
            font = Resolve(fonts->DictFind(look.fontResource.Data()));
        if (font != nullptr && owner == form) break;
    }
    const VPdfObject* fontEntry = nullptr;
    float widths[256];
    if (font != nullptr && font->IsDictionary()) {
        const VPdfObject* subtype = Resolve(font->DictFind("Subtype"));
        const VPdfObject* encoding = Resolve(font->DictFind("Encoding"));
        const VPdfObject* base = Resolve(font->DictFind("BaseFont"));
        if (VPdfFieldFontFits(subtype, encoding, base)) {
            fontEntry = font;
            const VPdfObject* list = Resolve(font->DictFind("Widths"));
            const VPdfObject* first = Resolve(font->DictFind("FirstChar"));
            if (list != nullptr && list->IsArray() && first != nullptr && first->IsNumber()) {
                look.firstChar = int32_t(first->number);
                look.widthCount = std::min(list->itemCount, 256);
                for (int32_t i = 0; i < look.widthCount; ++i)
                    widths[i] = NumberOr(Resolve(list->Item(i)), 500);
                look.widths = widths;
            }
        }
    }
    VString fontText;
    if (fontEntry != nullptr) {
        // The resource as the file names it: a reference stays one.
        for (const VPdfObject* owner : {form, &widget}) {
            const VPdfObject* resources = owner != nullptr ? Resolve(owner->DictFind("DR")) : nullptr;
            const VPdfObject* fonts = resources != nullptr ? Resolve(resources->DictFind("Font")) : nullptr;
            const VPdfObject* named = fonts != nullptr && fonts->IsDictionary()
                                          ? fonts->DictFind(look.fontResource.Data())
                                          : nullptr;
            if (named != nullptr && Resolve(named) == fontEntry) {
                fontText = named->Serialize();
                break;
            }
        }
    }
    // The appearance names the font in resources of its own: a name that would need escapes
    // there is given a plain one.
    bool plainName = !look.fontResource.IsEmpty() && look.fontResource.Length() <= 64;
    for (int32_t i = 0; plainName && i < look.fontResource.Length(); ++i) {
        const char c = look.fontResource.Data()[i];
        plainName = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                    c == '.' || c == '-';
    }
    if (!plainName) look.fontResource = "FieldFont";
    if (fontText.IsEmpty()) {
        look.fontResource = "Helv";
        look.widths = nullptr;
        fontText = "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>";
    }

    const VPdfObject* mk = Resolve(widget.DictFind("MK"));
    const bool hasMk = mk != nullptr && mk->IsDictionary();
    if (hasMk) {
        look.background = VPdfMkColorOperator(Resolve(mk->DictFind("BG")), false);
        look.border = VPdfMkColorOperator(Resolve(mk->DictFind("BC")), true);
    }
    // A turned widget (/MK /R) lays its text along the turned box; the matrix turns it back
    // onto /Rect (ISO 32000-1 §12.5.5).
    const int32_t turn = hasMk ? ((int32_t(NumberOr(Resolve(mk->DictFind("R")), 0)) % 360) + 360) % 360 : 0;
    const char* matrix = "";
    if (turn == 90) matrix = "/Matrix [ 0 1 -1 0 0 0 ] ";
    else if (turn == 180) matrix = "/Matrix [ -1 0 0 -1 0 0 ] ";
    else if (turn == 270) matrix = "/Matrix [ 0 -1 1 0 0 0 ] ";
    if (turn == 90 || turn == 270) std::swap(width, height);
    look.width = width;
    look.height = height;

    *topIndex = VPdfListTopIndex(look, field.value);
    // A value (or a list's option) outside WinAnsiEncoding is shown in embedded subsets; a
    // password field (/Ff bit 14) shows asterisks.
    if ((field.flags & (1 << 13)) == 0 &&
        (VPdfOutsideWinAnsi(field.value) || (look.choice && VPdfOutsideWinAnsi(look.options))))
        look.embedded = &fieldFonts_;
    const VString content = VPdfFieldAppearanceContent(look, field.value);
    if (content.IsEmpty()) return VString();
    if (fieldFonts_.MemoryFailed()) {
        failed_ = true;
        return VString();
    }
    VString subsets;
    for (int32_t slot = 0; look.embedded != nullptr && slot < VPdfEmbeddedFontSet::kMaxSlots; ++slot) {
        if (!fieldFonts_.Used(slot)) continue;
        if (fieldFontNumber_[slot] == 0) {
            // Five consecutive numbers: the font, its CIDFont, descriptor, program and map.
            fieldFontNumber_[slot] = Take();
            for (int32_t i = 1; i < 5; ++i) (void)Take();
        }
        Add(subsets, Fmt("/FE%d %s ", slot, Ref(fieldFontNumber_[slot]).Data()));
    }
    const VString dict =
        Fmt("/Type /XObject /Subtype /Form /BBox [ 0 0 %.2f %.2f ] %s/Resources << /Font << /%s %s %s>> >> ",
            double(width), double(height), matrix, look.fontResource.Data(), fontText.Data(), subsets.Data());
    const int32_t number = Take();
    if (!PutStream(number, dict.Data(), reinterpret_cast<const uint8_t*>(content.Data()), content.Length(),
                   true))
        return VString();
    return Fmt("<< /N %s >>", Ref(number).Data());
}

bool IncrementalWriter::WriteEditedField(int32_t f) {
    const VPdfFormField& field = *doc_.formFields.At(f);
    const int32_t number = field.widgetObjectNumber;
    const VPdfObject* dictionary = Loaded(number);
    if (dictionary == nullptr || !dictionary->IsDictionary()) return Ok(false);
    KeyPatch patches[4];
    int32_t count = 0;
    patches[count++] = {"V", FieldValueToken(field, number)};
    const char* type = VPdfKnownFieldType(field.fieldType);
    const VPdfObject* loadedTop = Resolve(dictionary->DictFind("TI"));
    const int32_t wasTop = loadedTop != nullptr && loadedTop->IsNumber() ? int32_t(loadedTop->number) : 0;
    int32_t top = wasTop;
    if (std::strcmp(type, "Tx") == 0 || std::strcmp(type, "Ch") == 0) {
        // A text or choice field's appearance shows the old value: each widget gets one that
        // shows the new value, so that readers which draw appearances as they are show it.
        const VPdfObject* kids = Resolve(dictionary->DictFind("Kids"));
        if (kids != nullptr && kids->IsArray()) {
            for (int32_t i = 0; i < kids->itemCount; ++i) {
                const VPdfObject* element = kids->Item(i);
                const VPdfObject* kid = Resolve(element);
                if (!element->IsReference() || kid == nullptr || !kid->IsDictionary() ||
                    kid->DictFind("T") != nullptr)
                    continue;
                const KeyPatch appearance{"AP", WidgetAppearance(field, *kid, &top)};
                if (failed_) return false;
                appearanceMissing_ = appearanceMissing_ || appearance.value.IsEmpty();
                if (!appearance.value.IsEmpty() && !WritePatched(element->refNumber, *kid, &appearance, 1))
                    return false;
            }
        } else if (dictionary->DictFind("Rect") != nullptr) {
            VString appearance = WidgetAppearance(field, *dictionary, &top);
            if (failed_) return false;
            appearanceMissing_ = appearanceMissing_ || appearance.IsEmpty();
            if (!appearance.IsEmpty()) patches[count++] = {"AP", appearance};
        } else {
            appearanceMissing_ = true;
        }
        // A list box scrolls to the chosen option, so that readers that draw it anew show it too.
        if (std::strcmp(type, "Ch") == 0 && top != wasTop) patches[count++] = {"TI", Fmt("%d", top)};
    }
    if (std::strcmp(type, "Btn") == 0) {
        // A check box or radio button shows its value through the state its widgets are in.
        const VPdfObject* kids = Resolve(dictionary->DictFind("Kids"));
        if (kids != nullptr && kids->IsArray()) {
            for (int32_t i = 0; i < kids->itemCount; ++i) {
                const VPdfObject* element = kids->Item(i);
                const VPdfObject* kid = Resolve(element);
                if (!element->IsReference() || kid == nullptr || !kid->IsDictionary()) continue;
                const KeyPatch state{"AS", ButtonState(*kid, field.value)};
                appearanceMissing_ = appearanceMissing_ || state.value.IsEmpty();
                const VPdfObject* current = kid->DictFind("AS");
                if (state.value.IsEmpty() || (current != nullptr && current->Serialize() == state.value))
                    continue;
                if (!WritePatched(element->refNumber, *kid, &state, 1)) return false;
            }
        } else {
            const VString state = ButtonState(*dictionary, field.value);
            appearanceMissing_ = appearanceMissing_ || state.IsEmpty();
            if (!state.IsEmpty()) patches[count++] = {"AS", state};
        }
    }
    return !failed_ && WritePatched(number, *dictionary, patches, count);
}

// "[ … ]" of the loaded /Fields with the new fields' widgets after them.
VString IncrementalWriter::FieldsText(const VPdfObject* form, int32_t number) {
    VString text;
    Add(text, "[ ");
    const VPdfObject* fields = form != nullptr ? Resolve(form->DictFind("Fields")) : nullptr;
    if (fields != nullptr && fields->memoryShort) Ok(false);
    for (int32_t i = 0; fields != nullptr && fields->IsArray() && i < fields->itemCount; ++i) {
        const VString item = LoadedValueText(*fields->Item(i), number);
        if (item.IsEmpty()) Ok(false);
        Add(text, item);
        Add(text, ' ');
    }
    for (int32_t f = 0; f < doc_.formFields.Count(); ++f) {
        if (doc_.formFields.At(f)->widgetObjectNumber < 1) Add(text, Fmt("%d 0 R ", widgetNumbers_[f]));
    }
    Add(text, "]");
    return text;
}

// The form dictionary with the new fields and /NeedAppearances true: a changed value's old
// appearance, or a new widget's missing one, is drawn anew by readers.
VString IncrementalWriter::FormText(const VPdfObject* form, int32_t number) {
    if (form == nullptr || !form->IsDictionary()) {
        VString text;
        Add(text, "<< /Fields ");
        Add(text, FieldsText(nullptr, number));
        Add(text, " /NeedAppearances true >>");
        return text;
    }
    KeyPatch patches[2];
    int32_t count = 0;
    if (fieldsAdded_) patches[count++] = {"Fields", FieldsText(form, number)};
    if (NeedsAppearances()) patches[count++] = {"NeedAppearances", VString("true")};
    return PatchedText(*form, patches, count, number);
}

bool IncrementalWriter::WriteEditedCatalog() {
    if (doc_.catalogObjectNumber < 1) return WriteCatalog();
    const VPdfObject* catalog = Loaded(catalog_);
    if (catalog == nullptr || !catalog->IsDictionary()) return Ok(false);
    KeyPatch patches[3];
    int32_t count = 0;
    if (doc_.pageTreeObjectNumber < 1) patches[count++] = {"Pages", Ref(pageTree_)};
    if (outlineChanged_) patches[count++] = {"Outlines", outlineRoot_ > 0 ? Ref(outlineRoot_) : VString()};
    const VPdfObject* form = catalog->DictFind("AcroForm");
    if ((fieldsAdded_ || NeedsAppearances()) && (form == nullptr || !form->IsReference())) {
        patches[count++] = {"AcroForm", FormText(Resolve(form), catalog_)};
        if (patches[count - 1].value.IsEmpty()) return Ok(false);
    }
    return count == 0 || WritePatched(catalog_, *catalog, patches, count);
}

bool IncrementalWriter::WriteEditedForm() {
    const VPdfObject* catalog = doc_.catalogObjectNumber >= 1 ? Loaded(doc_.catalogObjectNumber) : nullptr;
    const VPdfObject* reference = catalog != nullptr ? catalog->DictFind("AcroForm") : nullptr;
    if (!(fieldsAdded_ || NeedsAppearances()) || reference == nullptr || !reference->IsReference())
        return true;
    const VPdfObject* form = Resolve(reference);
    if (form == nullptr || !form->IsDictionary()) return Ok(false);
    const VString text = FormText(form, reference->refNumber);
    return !text.IsEmpty() && BeginObject(reference->refNumber) && Put(text) && Put("\nendobj\n");
}

bool IncrementalWriter::WriteEditedInfo() {
    const VPdfDocumentInfo& info = doc_.info;
    if (doc_.loadedState.SameInfo(info)) return true;
    if (info_ < 1) {
        info_ = Take();
        return WriteInfo(info_);
    }
    const VPdfObject* dictionary = Loaded(info_);
    if (dictionary == nullptr || !dictionary->IsDictionary()) return Ok(false);
    const VPdfDocumentInfo& loaded = doc_.loadedState.Info();
    const struct {
        const char* key;
        const VString& now;
        const VString& was;
    } entries[] = {{"Title", info.title, loaded.title},
                   {"Author", info.author, loaded.author},
                   {"Subject", info.subject, loaded.subject},
                   {"Keywords", info.keywords, loaded.keywords},
                   {"Creator", info.creator, loaded.creator},
                   {"Producer", info.producer, loaded.producer},
                   {"CreationDate", info.creationDate, loaded.creationDate},
                   {"ModDate", info.modDate, loaded.modDate}};
    KeyPatch patches[8];
    int32_t count = 0;
    for (const auto& e : entries) {
        if (e.now != e.was) patches[count++] = {e.key, e.now.IsEmpty() ? VString() : Token(e.now, info_)};
    }
    return WritePatched(info_, *dictionary, patches, count);
}

bool IncrementalWriter::RunEdited() {
    if (!doc_.loadedState.IsCaptured()) return false;
    // An annotation written inside its page's /Annots has no object an update could replace: the
    // update would keep it as loaded, so an edit or a removal of one refuses the update.
    for (int32_t k = 0; k < pageCount_; ++k) {
        if (!doc_.loadedState.SameDirectAnnotations(*doc_.GetPage(k))) return false;
    }
    parser_ = new VPdfParser(doc_.loadedBytes.Data(), int32_t(doc_.loadedBytes.Size()));
    if (parser_ == nullptr) return false;
    // Read as the load read: a sound table is taken without the whole-file scan.
    (void)parser_->ReadCrossReference(false);
    if (doc_.info.encrypted && !PrepareEncryption()) return false;
    // The bytes read again must give the table the load saw; short of memory they may not, and
    // an object taken for missing would be written anew with its other keys lost.
    if (parser_->memoryShort || parser_->XrefCount() != doc_.info.xrefEntryCount ||
        parser_->HighestObjectNumber() != doc_.highestObjectNumber)
        return false;
    // An object the table does not list may still stand in the body and be named by a reference
    // the file kept: the scan for such objects keeps new numbers clear of theirs.
    parser_->RebuildXrefByScan(true);
    if (parser_->memoryShort) return false;
    highest_ = std::max<int64_t>(highest_, parser_->HighestObjectNumber());
    next_ = std::max<int64_t>(VPdfLimits::kUpdateFirstNewObject, highest_ + 1);
    // New objects are numbered from the base's /Size on: a number below it that the table lists
    // as free may still be named by a reference the file kept, and an update's /Size may not make
    // the table shorter (ISO 32000-1 §7.5.6). A /Size past the numbers the reader accepts is
    // damage and is not followed.
    const VPdfObject* size = parser_->trailer.DictFind("Size");
    if (size != nullptr && size->IsNumber() && size->number > double(next_) &&
        size->number <= double(VPdfLimits::kMaxObjectNumber) + 1)
        next_ = int64_t(size->number);
    info_ = doc_.infoObjectNumber;
    catalog_ = doc_.catalogObjectNumber;
    pageTree_ = doc_.pageTreeObjectNumber;
    if (catalog_ < 1) catalog_ = Take();
    else if (Loaded(catalog_) == nullptr || !Loaded(catalog_)->IsDictionary()) return false;
    if (pageTree_ < 1) pageTree_ = Take();
    treeChanged_ = catalog_ != doc_.catalogObjectNumber || doc_.pageTreeObjectNumber < 1 || PageTreeChanged();
    outlineChanged_ = !doc_.loadedState.SameOutline(doc_);

    const int32_t fields = doc_.formFields.Count();
    if (fields > 0 && !widgetNumbers_.Resize(fields)) return false;
    for (int32_t f = 0; f < fields; ++f) {
        const VPdfFormField& field = *doc_.formFields.At(f);
        if (field.widgetObjectNumber >= 1) {
            widgetNumbers_[f] = field.widgetObjectNumber;
            const VPdfFormField* loaded = doc_.loadedState.FindField(field.widgetObjectNumber);
            valuesChanged_ = valuesChanged_ || (loaded != nullptr && loaded->value != field.value);
            if (Moved(field)) {
                // Only a field that is its own single widget can be written anew whole: one with
                // kids or a parent would leave widgets or a hierarchy behind.
                const VPdfObject* dictionary = Loaded(field.widgetObjectNumber);
                const VPdfObject* subtype = dictionary != nullptr ? dictionary->DictFind("Subtype") : nullptr;
                if (subtype == nullptr || !subtype->IsName("Widget") ||
                    dictionary->DictFind("Kids") != nullptr || dictionary->DictFind("Parent") != nullptr)
                    return false;
                widgetMoved_ = true;
            }
        } else {
            widgetNumbers_[f] = Take();
            fieldsAdded_ = true;
        }
    }
    if (!pageNumbers_.Resize(pageCount_) || !firstNew_.Resize(pageCount_)) return false;
    bool regenerated = false;
    bool used[VPdfEmbeddedFontSet::kMaxSlots] = {};
    for (int32_t k = 0; k < pageCount_; ++k) {
        const VPdfPage& page = *doc_.GetPage(k);
        pageNumbers_[k] = IsLoadedPage(k) ? page.sourceObjectNumber : Take();
        if (!PageNeedsRewrite(k) || Unchanged(page)) continue;
        regenerated = true;
        NotePageFonts(k, used);
    }
    if (regenerated) {
        // /F1, /F2 and its ToUnicode map, the CIDFont /F2 needs and its descriptor, then /F3 and
        // its ToUnicode map.
        f1_ = Take();
        f2_ = Take();
        toUnicode_ = Take();
        cidFont_ = Take();
        (void)Take();
        f3_ = Take();
        symbolMap_ = Take();
        NumberPageFonts(used);
        if (pageFonts_.MemoryFailed()) return false;
    }
    if (outlineChanged_ && doc_.outline.Count() > 0) {
        outlineRoot_ = Take();
        next_ += doc_.outline.Count();
    }
    for (int32_t k = 0; k < pageCount_; ++k) {
        firstNew_[k] = int32_t(next_);
        next_ += NewItemCount(k);
    }
    if (next_ >= kMaxObjectNumber) return false;

    bool ok = true;
    if (f1_ > 0)
        ok = WriteFonts(f1_, f2_, toUnicode_, cidFont_, false) && WriteCidFont(cidFont_) &&
             WriteSymbolFont(f3_, symbolMap_, false);
    ok = ok && WriteEditedInfo();
    if (ok && outlineRoot_ > 0) ok = WriteOutline(outlineRoot_);
    // The fields come before the catalog, which may hold the form dictionary: whether the form
    // asks readers for appearances depends on the ones written.
    for (int32_t f = 0; ok && f < fields; ++f) {
        const VPdfFormField& field = *doc_.formFields.At(f);
        const VPdfFormField* loaded = doc_.loadedState.FindField(field.widgetObjectNumber);
        if (field.widgetObjectNumber < 1 || Moved(field)) ok = WriteWidget(f, widgetNumbers_[f]);
        else if (loaded != nullptr && loaded->value != field.value) ok = WriteEditedField(f);
    }
    ok = ok && WriteEditedCatalog();
    if (ok && treeChanged_) ok = WritePageTree();
    for (int32_t k = 0; ok && k < pageCount_; ++k) {
        const VPdfPage& page = *doc_.GetPage(k);
        if (PageNeedsRewrite(k)) ok = Unchanged(page) ? WriteUnchangedPage(k) : WriteChangedPage(k);
        if (!IsLoadedPage(k)) continue;
        for (int32_t i = 0; ok && i < page.annotations.Count(); ++i) {
            const VPdfAnnotation& annotation = *page.annotations.At(i);
            const VPdfAnnotation* loaded = doc_.loadedState.FindAnnotation(annotation.sourceObjectNumber);
            if (loaded != nullptr) ok = WriteEditedAnnotation(k, annotation, *loaded);
        }
    }
    return ok && WriteEditedForm() && !fieldFonts_.MemoryFailed() && !pageFonts_.MemoryFailed() &&
           WriteEmbeddedFonts(&fieldFonts_, fieldFontNumber_) && WriteEmbeddedFonts();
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
    const int32_t xref = Here();
    VString text;
    Add(text, "xref\n0 1\n0000000000 65535 f \n");
    text.Reserve(text.Length() + 20 * kept + 16);
    for (int32_t i = 0; i < kept;) {
        int32_t run = 1;
        while (i + run < kept && entries[i + run].number == entries[i].number + run) ++run;
        Add(text, Fmt("%d %d\n", entries[i].number, run));
        for (int32_t j = i; j < i + run; ++j)
            Add(text, Fmt("%010d %05d n \n", entries[j].offset, entries[j].generation));
        i += run;
    }
    if (!Put(text)) return false;
    // /Size covers every number in use: the counter's end, or a kept number above it.
    int64_t size = next_;
    if (kept > 0 && entries[kept - 1].number >= size) size = int64_t(entries[kept - 1].number) + 1;
    if (size <= highest_) size = highest_ + 1;
    VString trailer = Fmt("trailer\n<< /Size %d /Root %s ", int32_t(size), Ref(catalog_).Data());
    if (info_ > 0) Add(trailer, Fmt("/Info %s ", Ref(info_).Data()));
    // The file's identifier stays that of the file (ISO 32000-1 §14.4).
    const VPdfObject* id = parser_ != nullptr ? parser_->trailer.DictFind("ID") : nullptr;
    const VString idText = id != nullptr ? id->Serialize() : VString();
    if (!idText.IsEmpty()) Add(trailer, Fmt("/ID %s ", idText.Data()));
    if (handler_ != nullptr) Add(trailer, Fmt("/Encrypt %s ", encryptEntry_.Data()));
    Add(trailer, Fmt("/Prev %d >>\nstartxref\n%d\n%%%%EOF\n", previous_, xref));
    return Put(trailer);
}

bool IncrementalWriter::RunRegenerated() {
    if (!GiveNumbers()) return false;
    bool ok = true;
    if (f1_ > 0)
        ok = WriteFonts(f1_, f2_, toUnicode_, cidFont_, false) && WriteCidFont(cidFont_) &&
             WriteSymbolFont(f3_, symbolMap_, false);
    ok = ok && WriteInfo(info_);
    if (ok && doc_.outline.Count() > 0) {
        outlineRoot_ = Take();
        next_ += doc_.outline.Count();
        ok = next_ < kMaxObjectNumber && WriteOutline(outlineRoot_);
    }
    ok = ok && WriteCatalog() && WritePageTree();
    for (int32_t k = 0; ok && k < pageCount_; ++k)
        ok = Unchanged(*doc_.GetPage(k)) ? WriteUnchangedPage(k) : WriteChangedPage(k);
    return ok && WriteWidgets() && !pageFonts_.MemoryFailed() && WriteEmbeddedFonts();
}

bool IncrementalWriter::Run(VByteBuffer& out) {
    pageCount_ = doc_.PageCount();
    if (pageCount_ <= 0) return false;
    if (sectionOnly_) {
        // A section read by the carrying writer is plain (that writer encrypts its output itself),
        // except after an encrypted file's bytes: the writer reads both as one file, with the
        // file's key, so the section is encrypted as the file is.
        if (doc_.info.encrypted && !doc_.encryption.keepLoaded) return false;
    } else if (!doc_.encryption.userPassword.IsEmpty() || !doc_.encryption.ownerPassword.IsEmpty() ||
               (doc_.info.encrypted && !doc_.encryption.keepLoaded)) {
        // An encrypted file is updated with its own encryption only; a password for the save would
        // need the whole file written anew.
        return false;
    }
    if (!ChooseBase() || !table_.Reserve(VPdfLimits::kUpdateTableInitial)) return false;
    if (doc_.info.encrypted && !baseIsLoaded_) return false;
    const bool ok = (baseIsLoaded_ ? RunEdited() : RunRegenerated()) && WriteCrossReference();
    // An object read again short of memory may have lost a key, an item or a string that the
    // update would then leave out: such an update is no update.
    const bool readShort = parser_ != nullptr && parser_->memoryShort;
    if (!ok || failed_ || readShort || int32_t(out_.Size()) <= baseLength_) {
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
    IncrementalWriter writer(*this, false);
    return writer.Run(out);
}

bool VPdfFile::WriteUpdateSection(VByteBuffer& out) {
    out.Reset();
    if (IsIncomplete()) return false;
    IncrementalWriter writer(*this, true);
    return writer.Run(out);
}

VByteBuffer VPdfFile::SaveIncremental() {
    VByteBuffer out;
    if (!WriteIncrementalUpdate(out)) out.Reset();
    return out;
}
