#include "File/Document/VPdfFile/VPdfLoader.h"

#include "File/Document/VPdfFile/VPdfAppearances.h"

#include "Base/Memory/VMemory.h"
#include "Base/Platform/VCpu.h"
#include "Base/Platform/VSysMappedBytes.h"
#include "Base/Thread/VThread.h"
#include "File/Document/VPdfFile/VPdfFile.h"
#include "File/Document/VPdfFile/VPdfLexer.h"
#include "File/Document/VPdfFile/VPdfLimits.h"
#include "File/Document/VPdfFile/VPdfNamedDestinations.h"
#include "File/Document/VPdfFile/VPdfSecurity.h"
#include "File/Document/VPdfFile/VPdfXref.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <utility>

namespace {

// The /Type of a dictionary (a name, or a string's bytes), fetched when a reference.
VString TypeOf(VPdfParser& parser, const VPdfObject& dictionary, int32_t depth = 1) {
    const VPdfObject* type = parser.Resolve(dictionary.DictFind("Type"), depth);
    return type != nullptr ? type->AsText() : VString();
}

// A number, or fallback; references are fetched.
double NumberOf(VPdfParser& parser, const VPdfObject* value, double fallback) {
    const VPdfObject* resolved = parser.Resolve(value);
    return resolved != nullptr && resolved->IsNumber() ? resolved->number : fallback;
}

// What survives a failed load: what was learnt about the file before the failure.
struct LoadFacts {
    int64_t fileSize = 0;
    VByteBuffer loadedBytes;
    VString version;
    bool linearized = false;
    int32_t xrefEntryCount = 0;
    int32_t highestObjectNumber = 0;
    int32_t loadedXrefOffset = 0;
    bool encrypted = false;
    int32_t permissions = -4;
    VString encryptionName;
    bool unlocked = true;
};

bool Fail(VPdfFile& document) {
    LoadFacts facts;
    facts.fileSize = document.info.fileSize;
    facts.loadedBytes = std::move(document.loadedBytes);
    facts.version = document.info.version;
    facts.linearized = document.info.linearized;
    facts.xrefEntryCount = document.info.xrefEntryCount;
    facts.highestObjectNumber = document.highestObjectNumber;
    facts.loadedXrefOffset = document.loadedXrefOffset;
    facts.encrypted = document.info.encrypted;
    facts.permissions = document.info.permissions;
    facts.encryptionName = document.info.encryptionName;
    facts.unlocked = document.info.unlocked;
    document.Clear();
    document.info.fileSize = facts.fileSize;
    document.loadedBytes = std::move(facts.loadedBytes);
    document.info.version = facts.version;
    document.info.linearized = facts.linearized;
    document.info.xrefEntryCount = facts.xrefEntryCount;
    document.highestObjectNumber = facts.highestObjectNumber;
    document.loadedXrefOffset = facts.loadedXrefOffset;
    if (facts.encrypted) {
        document.info.encrypted = true;
        document.info.permissions = facts.permissions;
        document.info.encryptionName = facts.encryptionName;
        document.info.unlocked = facts.unlocked;
    }
    document.MarkLoaded(false);
    return false;
}

// An /Info entry: a name's text, a string as a text string (decrypted), otherwise empty.
VString InfoText(VPdfParser& parser, const VPdfObject& info, const char* key) {
    const VPdfObject* value = info.DictFind(key);
    return value != nullptr ? parser.GetTextString(*value) : VString();
}

// Where object number's value starts, when the parser has not fetched it and it is written where
// the table says (a file object with its "number generation obj" header, or an object in an
// object stream): true with *lexer at the value, *plain for a file object. Read without a
// security handler only. Given a window of kObjectWindowBytes, a file object whose file keeps
// its objects far apart is read from a copy of its start there (VPdfParser::CopyFarObjectBytes),
// *cut telling that the copy ends before the file does: a reading that reaches the lexer's end
// then cannot tell, and is done again in place (without a window).
constexpr int32_t kObjectWindowBytes = 4096;
bool LocateUnfetched(VPdfParser& parser, int32_t number, VPdfLexer* lexer, int32_t* generation, bool* plain,
                     uint8_t* window = nullptr, bool* cut = nullptr) {
    if (cut != nullptr) *cut = false;
    if (parser.securityHandler != nullptr || !VPdfDirectReadingOn()) return false;
    const VPdfXrefEntry* located = parser.FindXrefEntry(number);
    if (located == nullptr || located->loaded) return false;
    *generation = 0;
    *plain = located->type == kVPdfXrefOffset;
    if (!*plain) {
        const VPdfObject reference = VPdfObject::MakeReference(number, located->generation);
        return located->type == kVPdfXrefCompressed && parser.LocateForOneUse(&reference, lexer);
    }
    if (located->location < 0 || located->location >= parser.Length()) return false;
    const int32_t copied =
        window != nullptr ? parser.CopyFarObjectBytes(located->location, window, kObjectWindowBytes) : 0;
    const bool shortCopy = copied > 0 && copied < parser.Length() - located->location;
    *lexer = copied > 0 ? VPdfLexer{window, copied, 0}
                        : VPdfLexer{parser.Data(), parser.Length(), located->location};
    int32_t plainNumber = 0;
    int32_t plainGeneration = 0;
    const int32_t plainEnd =
        VPdfPlainObjectHeader(lexer->data, lexer->length, lexer->position, &plainNumber, &plainGeneration);
    if (plainEnd >= 0 && plainNumber == number) {
        lexer->position = plainEnd;
        *generation = plainGeneration;
        if (cut != nullptr) *cut = shortCopy;
        return true;
    }
    const VPdfTokenSpan numberToken = lexer->NextTokenSpan();
    const VPdfTokenSpan generationToken = lexer->NextTokenSpan();
    const bool header = lexer->NextTokenSpan().Equals("obj");
    if (shortCopy && lexer->AtEnd()) return LocateUnfetched(parser, number, lexer, generation, plain);
    if (!header || VPdfParseIntBytes(numberToken.bytes, numberToken.length) != number) return false;
    *generation = VPdfParseIntBytes(generationToken.bytes, generationToken.length);
    if (cut != nullptr) *cut = shortCopy;
    return true;
}

// Whether the object could be a lost /Info dictionary: an untyped dictionary with a /Title,
// /Producer or /Author. Read from its bytes when they are plain enough to tell (nothing is
// fetched, so a search of a large file's table does not parse and keep every object); otherwise,
// and to confirm a likely one, it is fetched.
const VPdfObject* InfoCandidate(VPdfParser& parser, int32_t number) {
    VPdfLexer lexer{};
    int32_t generation = 0;
    bool plain = false;
    uint8_t window[kObjectWindowBytes];
    bool cut = false;
    if (LocateUnfetched(parser, number, &lexer, &generation, &plain, window, &cut)) {
        static constexpr VPdfScanKey kKeys[] = {{"Type", 4}, {"Title", 5}, {"Producer", 8}, {"Author", 6}};
        int32_t at[4];
        bool plainValues = VPdfScanDictionary(lexer, 0, kKeys, 4, at);
        // A dictionary that does not end inside a short copy is read in place.
        if (!plainValues && cut) {
            plainValues = LocateUnfetched(parser, number, &lexer, &generation, &plain) &&
                          VPdfScanDictionary(lexer, 0, kKeys, 4, at);
        }
        // A null value is no entry (ISO 32000-1 §7.3.7): such a dictionary is left to the parser.
        for (int32_t k = 0; plainValues && k < 4; ++k) {
            if (at[k] < 0) continue;
            VPdfLexer value = lexer;
            value.position = at[k];
            value.SkipWhitespace();
            plainValues = !value.NextTokenSpan().Equals("null");
        }
        if (plainValues && (at[0] >= 0 || (at[1] < 0 && at[2] < 0 && at[3] < 0))) return nullptr;
    }
    const VPdfObject* candidate = parser.GetObject(number, 0);
    if (candidate == nullptr || !candidate->IsDictionary() || candidate->DictFind("Type") != nullptr)
        return nullptr;
    if (candidate->DictFind("Title") == nullptr && candidate->DictFind("Producer") == nullptr &&
        candidate->DictFind("Author") == nullptr)
        return nullptr;
    return candidate;
}

void TakeDocumentInfo(VPdfParser& parser, const VPdfObject* info, VPdfFile& document) {
    if (info == nullptr || !info->IsDictionary()) return;
    VPdfDocumentInfo& out = document.info;
    out.title = InfoText(parser, *info, "Title");
    out.author = InfoText(parser, *info, "Author");
    out.subject = InfoText(parser, *info, "Subject");
    out.keywords = InfoText(parser, *info, "Keywords");
    out.creator = InfoText(parser, *info, "Creator");
    out.producer = InfoText(parser, *info, "Producer");
    out.creationDate = InfoText(parser, *info, "CreationDate");
    out.modDate = InfoText(parser, *info, "ModDate");
}

// The trailer's /Info; false when the trailer names none that resolves (SearchDocumentInfo may
// then look for a lost one).
bool ReadDocumentInfo(VPdfParser& parser, VPdfFile& document) {
    const VPdfObject* infoValue = parser.trailer.DictFind("Info");
    const VPdfObject* info = parser.Resolve(infoValue);
    document.infoObjectNumber = infoValue != nullptr && infoValue->IsReference() ? infoValue->refNumber : 0;
    if (infoValue == nullptr || info == nullptr) return false;
    TakeDocumentInfo(parser, info, document);
    return true;
}

// Whether a lost /Info is looked for: when the trailer names one that does not resolve, or the
// table was rebuilt by scanning the file (the trailer may be lost with it). A sound table whose
// trailer has no /Info describes a file without one (ISO 32000-1 §7.5.5: it is optional); an
// untyped dictionary with a /Title there is something else (an outline item, say), not the
// document's information, and the search would read every object of a large file for nothing.
bool InfoMayBeLost(const VPdfParser& parser) {
    return parser.trailer.DictFind("Info") != nullptr || parser.WholeFileScans() > 0;
}

// Files whose trailer lost /Info: the first untyped dictionary that looks like one, in table
// order. Run after the page-tree walk: the leaves the walk read from their bytes were plainly
// typed (/Type /Page), which no candidate is, so a document of many pages is not scanned twice.
void SearchDocumentInfo(VPdfParser& parser, const VPdfPageList& list, VPdfFile& document) {
    const int32_t highest = parser.HighestObjectNumber();
    VGrowArray<uint64_t> leaves;
    bool marked = highest > 0 && leaves.Resize(highest / 64 + 1);
    for (int32_t k = 0; marked && k < leaves.Count(); ++k) leaves[k] = 0;
    for (int32_t i = 0; marked && i < list.count; ++i) {
        const int32_t number = list.entries[i].objectNumber;
        if (list.entries[i].scanned && !list.entries[i].provisional && number > 0 && number <= highest)
            leaves[number / 64] |= uint64_t(1) << (number % 64);
    }
    for (int32_t i = 0; i < parser.XrefCount(); ++i) {
        const int32_t number = parser.XrefEntryAt(i)->objectNumber;
        if (marked && number > 0 && number <= highest && (leaves[number / 64] >> (number % 64)) & 1) continue;
        const VPdfObject* candidate = InfoCandidate(parser, number);
        if (candidate == nullptr) continue;
        document.infoObjectNumber = number;
        TakeDocumentInfo(parser, candidate, document);
        return;
    }
}

// The first object of the table, in table order, that is a dictionary of this /Type.
const VPdfObject* FindTypedObject(VPdfParser& parser, const char* type, int32_t* number) {
    for (int32_t i = 0; i < parser.XrefCount(); ++i) {
        const int32_t candidateNumber = parser.XrefEntryAt(i)->objectNumber;
        const VPdfObject* candidate = parser.GetObject(candidateNumber, 0);
        if (candidate == nullptr || !candidate->IsDictionary()) continue;
        if (TypeOf(parser, *candidate, 0) != type) continue;
        *number = candidateNumber;
        return candidate;
    }
    return nullptr;
}

const VPdfObject* FindCatalog(VPdfParser& parser, VPdfFile& document) {
    int32_t number = 0;
    const VPdfObject* catalog = VPdfFindCatalog(parser, &number);
    document.catalogObjectNumber = number;
    return catalog;
}

// Page dictionaries in table order, for files whose page tree is missing or broken.
void SearchPageDictionaries(VPdfParser& parser, VPdfPageList& list) {
    list.SetObjectCount(parser.XrefCount());
    for (int32_t i = 0; i < parser.XrefCount() && !list.cut; ++i) {
        const int32_t number = parser.XrefEntryAt(i)->objectNumber;
        const VPdfObject* candidate = parser.GetObject(number, 0);
        if (candidate == nullptr || !candidate->IsDictionary() || TypeOf(parser, *candidate, 0) != "Page")
            continue;
        VPdfPageListEntry entry;
        entry.objectNumber = number;
        entry.dictionary = candidate;
        entry.mediaBox = candidate->DictFind("MediaBox");
        entry.cropBox = candidate->DictFind("CropBox");
        entry.resources = candidate->DictFind("Resources");
        entry.rotate = VPdfNumberToInt32(NumberOf(parser, candidate->DictFind("Rotate"), 0));
        if (!list.Append(entry)) {
            parser.memoryShort = list.count < list.pageLimit;
            break;
        }
    }
}

// A box array [x1 y1 x2 y2] in order, lower-left corner first: both extents above 0 and every
// value within a float's range (a side like 1e46 would become an infinite page), or false.
bool BoxRect(const double v[4], VPdfRect& out) {
    const VPdfRect rect{float(std::min(v[0], v[2])), float(std::min(v[1], v[3])),
                        float(std::fabs(v[2] - v[0])), float(std::fabs(v[3] - v[1]))};
    if (!(rect.width > 0 && rect.height > 0 && std::isfinite(rect.x) && std::isfinite(rect.y) &&
          std::isfinite(rect.width) && std::isfinite(rect.height)))
        return false;
    out = rect;
    return true;
}

bool ReadBox(VPdfParser& parser, const VPdfObject* value, VPdfRect& out) {
    const VPdfObject* box = parser.Resolve(value);
    if (box == nullptr || !box->IsArray() || box->itemCount < 4) return false;
    double v[4];
    for (int32_t i = 0; i < 4; ++i) v[i] = NumberOf(parser, box->Item(i), 0);
    return BoxRect(v, out);
}

// The page's size and corner from its crop box, else its media box; with a crop box the media box
// is kept too.
void ApplyPageSize(VPdfParser& parser, const VPdfPageListEntry& entry, VPdfPage& page) {
    if (entry.scanned) {
        if (!entry.scannedBoxRead) return;
        page.originX = entry.scannedBox[0];
        page.originY = entry.scannedBox[1];
        page.width = entry.scannedBox[2];
        page.height = entry.scannedBox[3];
        if (entry.scannedMediaRead)
            page.mediaBox = VPdfRect{entry.scannedMedia[0], entry.scannedMedia[1], entry.scannedMedia[2],
                                     entry.scannedMedia[3]};
        return;
    }
    VPdfRect box;
    if (!ReadBox(parser, entry.cropBox != nullptr ? entry.cropBox : entry.mediaBox, box)) return;
    page.width = box.width;
    page.height = box.height;
    page.originX = box.x;
    page.originY = box.y;
    VPdfRect media;
    if (entry.cropBox != nullptr && ReadBox(parser, entry.mediaBox, media)) page.mediaBox = media;
}

// What the writers need to write an unchanged page back: its /Contents, /Resources, /MediaBox
// and other keys as PDF text. The boxes are kept as they were (own or inherited): the page's
// content is drawn in the loaded media box's coordinates, and the update gives the page no parent
// that could pass an inherited /MediaBox or /CropBox on (ISO 32000-1 §7.7.3.4).
void KeepLoadedTexts(VPdfParser& parser, const VPdfPageListEntry& entry, VPdfPage& page) {
    const VPdfObject& dictionary = *entry.dictionary;
    const VPdfObject* contents = dictionary.DictFind("Contents");
    if (contents == nullptr) {
        page.loadedContents = "@NONE";
    } else if (contents->IsReference() || contents->IsArray()) {
        page.loadedContents = contents->Serialize();
    }
    if (entry.resources != nullptr) page.loadedResources = entry.resources->Serialize();
    static const char* const kWrittenApart[] = {"Type",      "Parent",   "MediaBox", "Rotate",
                                                "Resources", "Contents", "Annots"};
    VString others;
    for (int32_t i = 0; i < dictionary.entryCount; ++i) {
        const VString& key = dictionary.keys[i];
        bool apart = false;
        for (const char* name : kWrittenApart) apart = apart || key == name;
        if (apart) continue;
        const VString value = dictionary.values[i].Serialize();
        if (value.IsEmpty()) continue;
        others += VPdfObject::MakeName(key.Data()).Serialize();
        others += ' ';
        others += value;
        others += ' ';
    }
    if (entry.cropBox != nullptr && dictionary.DictFind("CropBox") == nullptr) {
        const VString value = entry.cropBox->Serialize();
        if (!value.IsEmpty()) {
            others += "/CropBox ";
            others += value;
            others += ' ';
        }
    }
    page.loadedOtherKeys = others;
    const VPdfObject* annots = parser.Resolve(dictionary.DictFind("Annots"));
    page.loadedAnnotsCount = annots != nullptr && annots->IsArray() ? annots->itemCount : -1;
    const VPdfObject* box = parser.Resolve(entry.mediaBox);
    if (box != nullptr && box->IsArray() && box->itemCount == 4)
        page.loadedMediaBox = entry.mediaBox->Serialize();
}

// The page's fonts and content: the fonts come from the page's resources (decoded once per load
// through the parser's font cache) and the decoded content goes to the interpreter, which fills
// the page with text runs, paths and images (charging decoded pixels to parser.imageBudget).
void ImportPageContent(VPdfParser& parser, const VPdfPageListEntry& entry, const VPdfObject* resources,
                       VPdfPage& page, VPdfFile& document) {
    const VByteBuffer content = VPdfLoadPageContent(parser, *entry.dictionary, !entry.ownContents);
    if (content.IsEmpty()) return;
    VPdfFontCache ownCache;
    VPdfFontCache& cache = parser.fontCache != nullptr ? *parser.fontCache : ownCache;
    VPdfPageFontArray fonts;
    parser.LoadPageFonts(resources, fonts, &document, cache);
    parser.InterpretContentStream(content.Data(), int32_t(content.Size()), resources, fonts.begin(),
                                  fonts.Count(), page, 0);
}

// The links, annotations and widgets of a filled page (the widgets join document's fields).
void FillPageAnnotations(VPdfParser& parser, const VPdfPageListEntry& entry, const VPdfPageRef* pageTable,
                         int32_t pageCount, VPdfFile& document, VPdfPage& page) {
    if (const VPdfObject* annots = entry.dictionary->DictFind("Annots")) {
        VGrowArray<uint8_t> plainLinks;
        parser.ImportAnnotations(annots, pageTable, pageCount, page, document, &plainLinks);
        VPdfImportAppearances(parser, *entry.dictionary, page, &plainLinks);
        // Their text joins the page text (built before, or again after this on a page filled
        // in one go).
        if (!page.appearances.IsEmpty()) (void)page.BuildTextAndContentBox();
    }
    page.changed = false;
}

// Fills page as page index of the document. The fonts it names join document's font list and
// its widgets document's fields. Without annotations, FillPageAnnotations completes the page
// later: nothing else the page holds depends on them.
void FillPage(VPdfParser& parser, const VPdfPageListEntry& entry, int32_t index, const VPdfPageRef* pageTable,
              int32_t pageCount, VPdfFile& document, VPdfPage& page, bool annotations = true) {
    page.ClearItems();
    page.index = index;
    page.sourceObjectNumber = entry.objectNumber;
    page.rotation = ((entry.rotate % 360) + 360) % 360;
    ApplyPageSize(parser, entry, page);
    const VPdfObject* resources = parser.Resolve(entry.resources);
    ImportPageContent(parser, entry, resources, page, document);
    if (annotations) FillPageAnnotations(parser, entry, pageTable, pageCount, document, page);
    KeepLoadedTexts(parser, entry, page);
    page.changed = false;
    (void)page.BuildTextAndContentBox();
}

bool ImportPage(VPdfParser& parser, const VPdfPageListEntry& entry, const VPdfPageRef* pageTable,
                int32_t pageCount, VPdfFile& document) {
    VPdfPage* page = document.pages.AppendDefault();
    if (page == nullptr) {
        // The page list holds at most as many pages as the page array: no memory.
        parser.memoryShort = true;
        return false;
    }
    FillPage(parser, entry, document.pages.Count() - 1, pageTable, pageCount, document, *page);
    return true;
}

// A page as the walk found it, its content, annotations, text and loaded texts left for later:
// what the page list shows (size, corner, rotation).
void StubPage(VPdfParser& parser, const VPdfPageListEntry& entry, int32_t index, int32_t listIndex,
              VPdfPage& page) {
    page.index = index;
    page.sourceObjectNumber = entry.objectNumber;
    const int32_t rotate = entry.scanned ? entry.scannedRotate : entry.rotate;
    page.rotation = ((rotate % 360) + 360) % 360;
    ApplyPageSize(parser, entry, page);
    page.pendingEntry = listIndex;
    page.sizePending = entry.provisional;
    page.stubRotation = page.rotation;
    page.changed = false;
}

// A pending page just imported over its stub: what was edited on the stub meanwhile (its rotation)
// stays, a turn given to a stub of provisional size turning the page from its own rotation; a
// page that came in with another size, corner or rotation than its stub showed says so.
struct StubPlace {
    float width, height, originX, originY;
    int32_t rotation, stubRotation;
    bool sizePending, sizeChanged, changed;
};
StubPlace PlaceOf(const VPdfPage& stub) {
    return {stub.width,        stub.height,      stub.originX,     stub.originY, stub.rotation,
            stub.stubRotation, stub.sizePending, stub.sizeChanged, stub.changed};
}
void KeepStubEdits(VPdfPage& page, const StubPlace& stub) {
    if (stub.sizePending) {
        const int32_t turn = stub.rotation - stub.stubRotation;
        const int32_t own = page.rotation;
        page.rotation = (((own + turn) % 360) + 360) % 360;
        page.sizeChanged = page.width != stub.width || page.height != stub.height ||
                           page.originX != stub.originX || page.originY != stub.originY ||
                           own != stub.stubRotation;
    } else {
        page.rotation = stub.rotation;
        page.sizeChanged = stub.sizeChanged;
    }
    page.sizePending = false;
    page.changed = stub.changed;
    page.pendingEntry = -1;
}

// ---- The page import on several threads ----------------------------------------------------------
// Pages are independent once the page list is made, so threads import runs of them, each through a
// parser of its own (a copy of the load's table: objects are parsed again rather than shared
// between threads) into a document of its own. The pages then move into the document in order,
// and their fonts join its font list in the order of the pages that first named them, which makes
// the model a single thread makes. What a single thread could have done differently sends the
// load back to it: a thread short of memory or past a work budget, totals of work that could pass
// the load's caps, a stream cache that ran full (a single cache would then have decoded more),
// pictures past the image budget, annotation elements past their limit, and widgets (fields are
// merged by name in import order).

struct ThreadedImport;

std::atomic<bool> g_holdDestinations{false};  // VPdfHoldNamedDestinationsForTesting

struct ImportWorker {
    ThreadedImport* job = nullptr;
    int32_t number = 0;  // position among the workers
    uint32_t thread = 0;
    VPdfFile scratch;  // the pages this thread imported, with the fonts, fields and flags they made
    int64_t decoded = 0;
    int64_t refused = 0;
    int64_t content = 0;
    int64_t elements = 0;  // annotation elements examined
    VPdfParser::CacheUse caches;
    VGrowArray<int64_t> objectStreams;  // VPdfParser::HeldObjectStreams
    bool failed = false;
};

// Where listed page i went: the worker, its slot in that worker's pages, and the fonts that page
// added to the worker's list.
struct ImportedPage {
    int32_t worker = -1;
    int32_t slot = 0;
    int32_t fontsFrom = 0;
    int32_t fontsTo = 0;
};

struct ThreadedImport {
    const VPdfParser* source = nullptr;
    const VPdfPageList* list = nullptr;
    const VPdfPageRef* pageTable = nullptr;
    // The pages to import, in order: job page k is listed page entries[k] and becomes document
    // page indices[k] (both null: every listed page, k itself).
    const int32_t* entries = nullptr;
    const int32_t* indices = nullptr;
    int32_t total = 0;
    int32_t EntryOf(int32_t k) const { return entries != nullptr ? entries[k] : k; }
    int32_t IndexOf(int32_t k) const { return indices != nullptr ? indices[k] : k; }
    // Built on the loading thread while the threads import: a page's annotations, which look
    // names up, wait until destinationsReady while the threads go on with other pages' content.
    VPdfNamedDestinations* destinations = nullptr;
    std::atomic<bool> destinationsReady{false};
    std::atomic<int32_t> tablesCopied{0};  // threads done with the source's table (copied or not)
    // Threads past their last page (waited for under VPdfHoldNamedDestinationsForTesting).
    std::atomic<int32_t> threadsDone{0};
    VPdfSharedObjectStreams* objectStreams = nullptr;  // decoded once for all threads; null: each decodes
    const VByteBuffer* shared = nullptr;               // the loaded bytes, which streams may share
    bool leavePicturesOut = false;
    int64_t imageRoom = 0;
    ImportedPage* pages = nullptr;  // one per job page
    int32_t runPages = 0;           // pages a thread takes at a time at most
    int32_t threads = 1;
    std::atomic<int32_t> nextPage{0};
    std::atomic<bool> stop{false};
    // What the threads decode, refuse and interpret, on top of what the loading thread had
    // charged when they started: the load's caps bound them together, not each thread.
    VPdfLoadWork work;
};

void RunImportWorker(ImportWorker& worker) {
    ThreadedImport& job = *worker.job;
    VPrepareThreadHeap(VPdfLimits::kImportThreadHeapBytes);
    VPdfParser parser(job.source->Data(), job.source->Length());
    const bool copied = parser.CopyTableFrom(*job.source);
    // From here on the loading thread may use its parser again.
    job.tablesCopied.fetch_add(1);
    job.tablesCopied.notify_all();
    if (!copied) {
        worker.failed = true;
        job.stop.store(true);
        job.threadsDone.fetch_add(1);
        job.threadsDone.notify_all();
        return;
    }
    parser.ShareStreamsFrom(*job.shared);
    parser.ShareWorkWith(&job.work);
    worker.scratch.imageBudget.limit = job.imageRoom;
    parser.imageBudget = &worker.scratch.imageBudget;
    parser.leavePicturesOut = job.leavePicturesOut;
    VPdfFontCache fontCache;
    parser.fontCache = &fontCache;
    parser.namedDestinations = job.destinations;
    parser.sharedObjectStreams = job.objectStreams;
    const int32_t count = job.list->count;  // the page table's
    const int32_t total = job.total;
    // Job pages whose annotations wait for the named destinations, in import order.
    VGrowArray<int32_t> waiting;
    const auto completeWaiting = [&] {
        for (int32_t k = 0; k < waiting.Count() && !parser.memoryShort && !parser.tooComplex; ++k) {
            const int32_t i = waiting[k];
            FillPageAnnotations(parser, job.list->entries[job.EntryOf(i)], job.pageTable, count,
                                worker.scratch, worker.scratch.pages[job.pages[i].slot]);
        }
        waiting.Clear();
    };
    while (!job.stop.load(std::memory_order_relaxed)) {
        if (!waiting.IsEmpty() && job.destinationsReady.load(std::memory_order_acquire)) completeWaiting();
        // Runs shrink as the pages run out, down to single pages: long runs of neighbours first,
        // then short ones, so that a heavy stretch near the end (an index full of links) is
        // shared out too.
        int32_t first = job.nextPage.load(std::memory_order_relaxed);
        int32_t run = 0;
        do {
            if (first >= total) break;
            run = std::max(1, std::min(job.runPages, (total - first) / (2 * job.threads)));
        } while (!job.nextPage.compare_exchange_weak(first, first + run, std::memory_order_relaxed));
        if (first >= total) break;
        const int32_t end = std::min(first + run, total);
        for (int32_t i = first; i < end && !parser.memoryShort && !parser.tooComplex; ++i) {
            const int32_t fontsFrom = worker.scratch.fonts.Count();
            VPdfPage* page = worker.scratch.pages.AppendDefault();
            if (page == nullptr) {
                parser.memoryShort = true;
                break;
            }
            const bool annotations = job.destinationsReady.load(std::memory_order_acquire);
            FillPage(parser, job.list->entries[job.EntryOf(i)], job.IndexOf(i), job.pageTable, count,
                     worker.scratch, *page, annotations);
            job.pages[i] = {worker.number, worker.scratch.pages.Count() - 1, fontsFrom,
                            worker.scratch.fonts.Count()};
            if (!annotations && !waiting.Push(i)) parser.memoryShort = true;
        }
        if (parser.memoryShort || parser.tooComplex) {
            worker.failed = true;
            job.stop.store(true);
        }
    }
    job.threadsDone.fetch_add(1);
    job.threadsDone.notify_all();
    if (!waiting.IsEmpty()) {
        job.destinationsReady.wait(false, std::memory_order_acquire);
        completeWaiting();
        if (parser.memoryShort || parser.tooComplex) worker.failed = true;
    }
    worker.decoded = parser.DecodedBytesTotal();
    worker.refused = parser.RefusedBytesTotal();
    worker.content = parser.ContentWorkTotal();
    worker.elements = VPdfLimits::kMaxAnnotationElements - parser.importElementsLeft;
    worker.caches = parser.CacheUsage();
    // The fonts go with the pages, whose runs draw their glyphs from them.
    worker.scratch.KeepFonts(fontCache);
    if (!parser.HeldObjectStreams(worker.objectStreams) || parser.TableCopyFailed()) worker.failed = true;
}

int64_t ImportWorkerMain(void* argument) {
    RunImportWorker(*static_cast<ImportWorker*>(argument));
    return 0;
}

// The threads the page import of this load uses.
int32_t ImportThreadCount(const VPdfFile& document, int32_t pages, bool encrypted) {
    // The security handler is left to one thread.
    if (encrypted || pages < 2 || document.importThreads == 1) return 1;
    int32_t threads = document.importThreads;
    if (threads <= 0) threads = std::min(VCpuUsableCount(), pages / VPdfLimits::kImportPagesPerThread);
    return std::clamp(threads, 1, VPdfLimits::kMaxImportThreads);
}

// Whether what the workers did is what one thread, going on from parser's state, would do.
bool SameAsOneThread(const VPdfParser& parser, const VPdfFile& document, const ThreadedImport& job,
                     const ImportWorker* workers, int32_t started) {
    VPdfParser::CacheUse caches = parser.CacheUsage();
    VGrowArray<int64_t> streams;
    if (!parser.HeldObjectStreams(streams)) return false;
    int64_t decoded = 0, refused = 0, content = 0, elements = 0, imageUsed = 0;
    for (int32_t w = 0; w < started; ++w) {
        const ImportWorker& worker = workers[w];
        if (worker.failed || worker.caches.dropped || worker.scratch.imageBudget.declined > 0 ||
            worker.scratch.formFields.Count() > 0)
            return false;
        decoded += worker.decoded;
        refused += worker.refused;
        content += worker.content;
        elements += worker.elements;
        imageUsed += worker.scratch.imageBudget.used;
        caches.contentBytes += worker.caches.contentBytes;
        if (!streams.Append(worker.objectStreams.Data(), worker.objectStreams.Count())) return false;
    }
    for (int32_t i = 0; i < job.total; ++i) {
        if (job.pages[i].worker < 0) return false;
    }
    // The object streams decoded by all, each once.
    std::sort(streams.Data(), streams.Data() + streams.Count());
    int32_t distinct = 0;
    int64_t streamBytes = 0;
    for (int32_t i = 0; i < streams.Count(); ++i) {
        if (i > 0 && streams[i] >> 32 == streams[i - 1] >> 32) continue;
        ++distinct;
        streamBytes += streams[i] & 0xFFFFFFFF;
    }
    // With room for every stream that any of them decoded, one thread's caches keep each stream
    // once, so it decodes no more than they did together.
    return !caches.dropped && caches.contentBytes <= VPdfLimits::kSharedContentCacheBytes &&
           distinct <= VPdfLimits::kObjectStreamCacheSlots &&
           streamBytes <= VPdfLimits::kObjectStreamCacheBytes && parser.WorkFits(decoded, refused, content) &&
           elements <= parser.importElementsLeft && document.imageBudget.Fits(imageUsed);
}

// The outline of catalog (null: none), imported through parser into document with targets looked
// up in the first tableCount entries of pageTable.
void ImportDocumentOutline(VPdfParser& parser, const VPdfObject* catalog, const VPdfPageRef* pageTable,
                           int32_t tableCount, VPdfFile& document) {
    if (catalog == nullptr) return;
    const VPdfObject* outlines = parser.Resolve(catalog->DictFind("Outlines"));
    if (outlines != nullptr && outlines->IsDictionary() && outlines->DictFind("First") != nullptr) {
        int32_t visits = 0;
        parser.ImportOutline(outlines->DictFind("First"), 0, pageTable, tableCount, document, visits);
    }
}

// Pages of a page-first load still to import: listed page entries[k] is document page indices[k].
struct PendingPages {
    const int32_t* entries = nullptr;
    const int32_t* indices = nullptr;
    int32_t count = 0;
};

// The page import on threads threads; false, with the document and parser as they were, when it
// is to be done on one thread instead. The loading thread meanwhile builds the named destinations
// and then imports catalog's outline, which stands when this answers true: what it decodes for
// them is charged to parser before the threads' work is weighed, which then fits the load's caps
// only if it would have fitted in a single thread's order too. With pending given, only those
// pages are imported, into the stubs they replace (the outline was read at the load).
bool ImportPagesThreaded(VPdfParser& parser, const VPdfPageList& list, const VPdfPageRef* pageTable,
                         int32_t threads, const VPdfObject* catalog, VPdfFile& document,
                         const PendingPages* pending = nullptr) {
    const int32_t total = pending != nullptr ? pending->count : list.count;
    auto* pages = static_cast<ImportedPage*>(VMalloc(uint64_t(total) * sizeof(ImportedPage)));
    if (pages == nullptr) return false;
    for (int32_t i = 0; i < total; ++i) ::new (static_cast<void*>(pages + i)) ImportedPage();
    ThreadedImport job;
    job.source = &parser;
    job.list = &list;
    job.pageTable = pageTable;
    job.total = total;
    if (pending != nullptr) {
        job.entries = pending->entries;
        job.indices = pending->indices;
    }
    job.destinations = parser.namedDestinations;
    // The streams the page tree was read from are many pages' too.
    VPdfSharedObjectStreams objectStreams;
    if (objectStreams.Reserve(parser.HighestObjectNumber())) {
        parser.PublishObjectStreams(objectStreams);
        job.objectStreams = &objectStreams;
    }
    job.shared = &document.loadedBytes;
    job.leavePicturesOut = parser.leavePicturesOut;
    job.imageRoom = document.imageBudget.limit - document.imageBudget.used;
    job.work.decoded.store(parser.DecodedBytesTotal());
    job.work.refused.store(parser.RefusedBytesTotal());
    job.work.content.store(parser.ContentWorkTotal());
    job.pages = pages;
    // Runs of neighbouring pages, so that a thread meets the objects stored beside its pages;
    // sixteen runs a thread, so that a run of heavy pages (a contents or an index full of links)
    // does not keep the others waiting. The object streams the runs share are decoded once.
    job.runPages = std::max(VPdfLimits::kImportChunkPages, total / (threads * 16));
    job.threads = threads;
    ImportWorker workers[VPdfLimits::kMaxImportThreads];
    int32_t started = 0;
    for (int32_t w = 0; w < threads; ++w) {
        workers[started].job = &job;
        workers[started].number = started;
        if (VThread::StartEx(ImportWorkerMain, &workers[started], VPdfLimits::kImportThreadStackBytes, 0,
                             false, &workers[started].thread))
            ++started;
    }
    // The destinations are built through this thread's parser once every thread has copied its
    // table, while they import; the pages that need them before then wait for them.
    for (int32_t copied = job.tablesCopied.load(); copied < started; copied = job.tablesCopied.load())
        job.tablesCopied.wait(copied);
    if (g_holdDestinations.load()) {
        for (int32_t done = job.threadsDone.load(); done < started; done = job.threadsDone.load())
            job.threadsDone.wait(done);
    }
    if (job.destinations != nullptr) job.destinations->Prepare(parser);
    job.destinationsReady.store(true, std::memory_order_release);
    job.destinationsReady.notify_all();
    if (pending == nullptr) ImportDocumentOutline(parser, catalog, pageTable, list.count, document);
    for (int32_t w = 0; w < started; ++w) (void)VThread::Join(workers[w].thread, -1);
    bool same = started > 0 && SameAsOneThread(parser, document, job, workers, started);
    // The pages go into one block of their count: growing it step by step takes fresh memory for
    // each step, which the system clears first. Without room for it they are appended one by one.
    if (same && pending == nullptr) (void)document.pages.Reserve(document.pages.Count() + list.count);
    for (int32_t i = 0; same && i < total; ++i) {
        const ImportedPage& at = pages[i];
        VPdfFile& scratch = workers[at.worker].scratch;
        if (pending != nullptr) {
            // What was edited on the stub meanwhile (its rotation) stays.
            VPdfPage& stub = *document.pages.At(job.IndexOf(i));
            const StubPlace place = PlaceOf(stub);
            stub = std::move(scratch.pages[at.slot]);
            KeepStubEdits(stub, place);
        } else if (!document.pages.AppendMove(scratch.pages[at.slot])) {
            parser.memoryShort = true;
            break;
        }
        for (int32_t f = at.fontsFrom; f < at.fontsTo; ++f) {
            const VPdfFontInfo& font = scratch.fonts[f];
            bool known = false;
            for (const VPdfFontInfo& info : document.fonts) known = known || info.name == font.name;
            if (!known && document.GrowFonts()) (void)document.fonts.Append(font);
        }
    }
    if (same) {
        document.importThreadsUsed = started;
        int64_t decoded = 0, refused = 0, content = 0;
        for (int32_t w = 0; w < started; ++w) {
            decoded += workers[w].decoded;
            refused += workers[w].refused;
            content += workers[w].content;
            parser.importElementsLeft -= workers[w].elements;
            document.imageBudget.used += workers[w].scratch.imageBudget.used;
            document.imageBudget.oversized += workers[w].scratch.imageBudget.oversized;
            document.info.cutAtLimit |= workers[w].scratch.info.cutAtLimit;
            if (workers[w].scratch.fontData != nullptr) document.KeepFonts(*workers[w].scratch.fontData);
        }
        // What one thread would have charged at most, so that the outline and fields that follow
        // meet the caps no later than there.
        parser.ChargeWork(decoded, refused, content);
    }
    // The single thread imports the outline again after the pages.
    if (!same && pending == nullptr) document.outline.Clear();
    VFree(pages);
    return same;
}

// ---- Object streams decoded ahead ----------------------------------------------------------------
// The page-tree walk, the named destinations and the outline read objects stored in object
// streams, one stream after another on the loading thread. Threads decode those streams ahead of
// it, in file order (the order producers write pages in), each through a parser over a copy of
// the table made before the walk starts; the walk then takes each stream decoded
// (VPdfParser::prefetchedObjectStreams), which gives what decoding it there would.
class ObjectStreamPrefetch {
public:
    ObjectStreamPrefetch() = default;
    ObjectStreamPrefetch(const ObjectStreamPrefetch&) = delete;
    ObjectStreamPrefetch& operator=(const ObjectStreamPrefetch&) = delete;
    ~ObjectStreamPrefetch() {
        Stop();
        delete snapshot_;
    }

    // Starts up to threads threads over source's object streams when it has enough of them to be
    // worth it; false when none started.
    bool Start(const VPdfParser& source, const uint8_t* data, int32_t length, int32_t threads) {
        if (threads < 1 || !ListStreams(source)) return false;
        threads = std::min({threads, kMaxThreads, streams_.Count() / kStreamsPerThread});
        if (threads < 1 || !store_.Reserve(source.HighestObjectNumber())) return false;
        snapshot_ = new VPdfParser(data, length);
        if (snapshot_ == nullptr || !snapshot_->CopyWholeTableFrom(source)) return false;
        for (int32_t t = 0; t < threads; ++t) {
            if (VThread::StartEx(Main, this, VPdfLimits::kImportThreadStackBytes, 0, false,
                                 &threads_[running_]))
                ++running_;
        }
        return running_ > 0;
    }
    // The streams decoded so far (null when none were started); valid as long as this lives.
    const VPdfSharedObjectStreams* Store() const { return running_ > 0 ? &store_ : nullptr; }
    // Ends the decoding ahead: each thread finishes the stream it is on.
    void Stop() {
        stop_.store(true);
        for (; joined_ < running_; ++joined_) (void)VThread::Join(threads_[joined_], -1);
    }

private:
    static constexpr int32_t kMaxThreads = 4;
    static constexpr int32_t kStreamsPerThread = 16;

    // The object streams the table names, in file order; false when there are too few.
    bool ListStreams(const VPdfParser& source) {
        const int32_t highest = source.HighestObjectNumber();
        if (highest < 1) return false;
        VGrowArray<uint8_t> seen;
        if (!seen.Resize(highest / 8 + 1)) return false;
        std::memset(seen.Data(), 0, size_t(seen.Count()));
        for (int32_t i = 0; i < source.XrefCount(); ++i) {
            const VPdfXrefEntry* entry = source.XrefEntryAt(i);
            if (entry == nullptr || entry->type != kVPdfXrefCompressed) continue;
            const int32_t number = entry->location;
            if (number < 1 || number > highest || (seen[number / 8] >> (number % 8)) & 1) continue;
            seen[number / 8] = uint8_t(seen[number / 8] | (1 << (number % 8)));
            const VPdfXrefEntry* stream = source.FindXrefEntry(number);
            const int64_t offset =
                stream != nullptr && stream->type == kVPdfXrefOffset ? stream->location : 0;
            if (!streams_.Push((offset << 32) | number)) return false;
        }
        if (streams_.Count() < kStreamsPerThread) return false;
        std::sort(streams_.Data(), streams_.Data() + streams_.Count());
        return true;
    }

    static int64_t Main(void* argument) {
        auto& self = *static_cast<ObjectStreamPrefetch*>(argument);
        VPdfParser parser(self.snapshot_->Data(), self.snapshot_->Length());
        if (!parser.CopyTableFrom(*self.snapshot_)) return 0;
        parser.sharedObjectStreams = &self.store_;
        while (!self.stop_.load(std::memory_order_relaxed) && !parser.tooComplex && !parser.memoryShort) {
            const int32_t i = self.next_.fetch_add(1, std::memory_order_relaxed);
            if (i >= self.streams_.Count()) break;
            const int32_t number = int32_t(self.streams_[i] & 0xFFFFFFFF);
            if (self.store_.Find(number) != nullptr) continue;
            if (!parser.DecodeObjectStream(number)) continue;
            const VPdfSharedObjectStreams::Record* record = self.store_.Find(number);
            // As much as a parser's cache holds: beyond that a walk would not keep them either.
            if (record != nullptr &&
                self.bytes_.fetch_add(int64_t(record->data.Size())) > VPdfLimits::kObjectStreamCacheBytes)
                break;
        }
        return 0;
    }

    VPdfParser* snapshot_ = nullptr;  // the table as it was when the walk began
    VPdfSharedObjectStreams store_;
    VGrowArray<int64_t> streams_;  // the object streams, (file offset << 32) | number, in file order
    std::atomic<int32_t> next_{0};
    std::atomic<int64_t> bytes_{0};
    std::atomic<bool> stop_{false};
    uint32_t threads_[kMaxThreads] = {};
    int32_t running_ = 0;
    int32_t joined_ = 0;
};

}  // namespace

const VPdfObject* VPdfFindCatalog(VPdfParser& parser, int32_t* number) {
    const VPdfObject* rootValue = parser.trailer.DictFind("Root");
    const VPdfObject* catalog = parser.Resolve(rootValue);
    *number = rootValue != nullptr && rootValue->IsReference() ? rootValue->refNumber : 0;
    if (catalog != nullptr && catalog->IsDictionary()) return catalog;
    catalog = FindTypedObject(parser, "Catalog", number);
    return catalog;
}

void VPdfSearchPageDictionaries(VPdfParser& parser, VPdfPageList& list) {
    SearchPageDictionaries(parser, list);
}

// Everything a page-first load keeps to import the other pages later: the parser (whose objects
// the page list points into), the fonts decoded so far, the named destinations and the table of
// page references.
struct VPdfDeferredImport {
    VPdfDeferredImport(const uint8_t* data, int32_t length) : parser(data, length) {}
    ~VPdfDeferredImport() {
        VDelete(destinations);
        VFree(pageTable);
    }
    VPdfDeferredImport(const VPdfDeferredImport&) = delete;
    VPdfDeferredImport& operator=(const VPdfDeferredImport&) = delete;

    VPdfParser parser;
    VPdfSecurityHandler handler;
    VPdfFontCache fontCache;
    VPdfPageList list;
    VPdfNamedDestinations* destinations = nullptr;  // owned
    VPdfPageRef* pageTable = nullptr;               // owned, list.count entries
    int32_t pending = 0;                            // pages still to import
    // The catalog whose outline is still to import (VPdfImportPendingOutline), null once read.
    const VPdfObject* outlineCatalog = nullptr;
};

void VPdfDropDeferredImport(VPdfDeferredImport* deferred) { VDelete(deferred); }

bool VPdfHoldNamedDestinationsForTesting(bool hold) { return g_holdDestinations.exchange(hold); }

VPdfPageList::~VPdfPageList() {
    for (int32_t i = 0; i < nodeValues.Count(); ++i) VDelete(nodeValues[i]);
    for (int32_t i = 0; i < count; ++i) entries[i].~VPdfPageListEntry();
    VFree(entries);
    VFree(rememberedBits);
}

void VPdfPageList::SetObjectCount(int32_t count) {
    if (count <= objects) return;
    objects = count;
    pageLimit = std::max(VPdfLimits::kMinPageLimit, objects);
    nodeLimit = int32_t(std::max<int64_t>(VPdfLimits::kMaxPageTreeNodes, int64_t(objects) * 2));
}

bool VPdfPageList::RememberedBefore(int32_t number, bool* memoryShort) {
    if (number >= 1 && number <= VPdfLimits::kMaxObjectNumber) {
        if (rememberedBits == nullptr) {
            const uint64_t words = uint64_t(VPdfLimits::kMaxObjectNumber) / 64 + 1;
            rememberedBits = static_cast<uint64_t*>(VMalloc(words * sizeof(uint64_t)));
            if (rememberedBits == nullptr) {
                *memoryShort = true;
                return false;
            }
            memset(rememberedBits, 0, words * sizeof(uint64_t));
        }
        const uint64_t bit = uint64_t(1) << (number % 64);
        if (rememberedBits[number / 64] & bit) return true;
        rememberedBits[number / 64] |= bit;
    }
    if (!remembered.Push(number)) *memoryShort = true;
    return false;
}

bool VPdfPageList::Append(const VPdfPageListEntry& entry) {
    if (count >= pageLimit) {
        cut = true;
        return false;
    }
    if (count == capacity && !Reserve(capacity == 0 ? 16 : capacity * 2)) return false;
    ::new (static_cast<void*>(entries + count)) VPdfPageListEntry(entry);
    ++count;
    return true;
}

bool VPdfPageList::Reserve(int32_t entriesWanted) {
    const int32_t wanted = std::min(entriesWanted, std::max(pageLimit, count + 1));
    if (wanted <= capacity) return true;
    auto* block = static_cast<VPdfPageListEntry*>(VMalloc(uint64_t(wanted) * sizeof(VPdfPageListEntry)));
    if (block == nullptr) return false;
    for (int32_t i = 0; i < count; ++i) ::new (static_cast<void*>(block + i)) VPdfPageListEntry(entries[i]);
    VFree(entries);
    entries = block;
    capacity = wanted;
    return true;
}

int32_t VPdfFindHeader(const uint8_t* data, int32_t length) {
    if (data == nullptr || length < VPdfLimits::kMinFileBytes) return -1;
    // ISO 32000-1 §7.5.2 puts the header at the start of the file, but files with a short prefix
    // are common, so the header is looked for within the first 1024 bytes.
    const int32_t last =
        length - 5 < VPdfLimits::kMaxHeaderOffset ? length - 5 : VPdfLimits::kMaxHeaderOffset;
    for (int32_t at = 0; at <= last; ++at) {
        if (memcmp(data + at, "%PDF-", 5) == 0) return at;
    }
    return -1;
}

int32_t VPdfFindPageIndex(const VPdfPageRef* pages, int32_t pageCount, int32_t objectNumber) {
    if (pages == nullptr || pageCount <= 0) return -1;
    const VPdfPageRef* end = pages + pageCount;
    const VPdfPageRef* hit =
        std::lower_bound(pages, end, objectNumber,
                         [](const VPdfPageRef& pair, int32_t number) { return pair.objectNumber < number; });
    return hit != end && hit->objectNumber == objectNumber ? hit->pageIndex : -1;
}

namespace {

// A box written as four plain numbers ("[0 0 612 792]") at the lexer's position, as the parser
// would read them; false for anything else (a reference among them, more or fewer items).
bool PlainBoxAt(VPdfLexer lexer, double v[4]) {
    lexer.SkipWhitespace();
    if (lexer.AtEnd() || lexer.data[lexer.position] != '[') return false;
    ++lexer.position;
    for (int32_t n = 0;; ++n) {
        lexer.SkipWhitespace();
        if (lexer.AtEnd()) return false;
        if (lexer.data[lexer.position] == ']') return n == 4;
        bool digitsOnly = false;
        if (n == 4 || !lexer.ReadShortNumber(&v[n], &digitsOnly)) return false;
    }
}

// A leaf's own /MediaBox or /CropBox, when it has one: four plain numbers or a parsed value.
struct OwnBox {
    bool present = false;
    bool plain = false;
    double v[4] = {0, 0, 0, 0};
    VPdfObject parsed;
    // The box this gives, else the inherited one.
    bool Read(VPdfParser& parser, const VPdfObject* inherited, VPdfRect& out) const {
        if (!present) return ReadBox(parser, inherited, out);
        return plain ? BoxRect(v, out) : ReadBox(parser, &parsed, out);
    }
};

// A page-tree node given by reference that the parser has not fetched, scanned once from its
// bytes (LocateUnfetched) for what ScanPageLeaf or ScanPageNode read: a plain dictionary with a
// /Type, not a stream. at[] holds the values' positions, in kTreeKeys' order.
enum TreeKey {
    kKeyType,
    kKeyKids,
    kKeyContents,
    kKeyMediaBox,
    kKeyCropBox,
    kKeyRotate,
    kKeyResources,
    kKeyCount
};
constexpr VPdfScanKey kTreeKeys[] = {{"Type", 4},    {"Kids", 4},   {"Contents", 8},  {"MediaBox", 8},
                                     {"CropBox", 7}, {"Rotate", 6}, {"Resources", 9}, {"Count", 5}};
struct ScannedNode {
    VPdfLexer lexer{};
    int32_t generation = 0;
    int32_t at[8];
};
// The copy ScanTreeNode reads a node from (LocateUnfetched); a thread scans one node at a time,
// and the readings of a scan end before the walk scans the next.
thread_local uint8_t tNodeWindow[kObjectWindowBytes];
bool ScanTreeNode(VPdfParser& parser, const VPdfObject* node, ScannedNode& out) {
    if (node == nullptr || !node->IsReference()) return false;
    bool plain = false;
    bool cut = false;
    auto scan = [&] {
        if (!VPdfScanDictionary(out.lexer, 0, kTreeKeys, 8, out.at) || out.at[kKeyType] < 0) return false;
        // A stream is no page nor node: the general reading says so.
        return !(plain && out.lexer.NextTokenSpan().Equals("stream"));
    };
    if (!LocateUnfetched(parser, node->refNumber, &out.lexer, &out.generation, &plain, tNodeWindow, &cut))
        return false;
    const bool plainNode = scan();
    // A node that does not end, with the token after it, inside a short copy is read in place.
    if (!cut || (plainNode && !out.lexer.AtEnd())) return plainNode;
    return LocateUnfetched(parser, node->refNumber, &out.lexer, &out.generation, &plain) && scan();
}

// A page leaf written plainly (<< /Type /Page ... >> without /Kids, its boxes and /Rotate and a
// /Contents reference readable where they stand) read for its stub from its bytes: the parser's
// cache is left without it, so a document of many pages does not hold every page dictionary
// parsed until each page is shown. entry comes with what the leaf inherits; false (nothing
// fetched) for anything the general reading should take: it is then parsed as before.
bool ScanPageLeaf(VPdfParser& parser, const VPdfObject* node, const ScannedNode& scan,
                  VPdfPageListEntry& entry) {
    const int32_t* at = scan.at;
    const int32_t generation = scan.generation;
    if (at[kKeyKids] >= 0) return false;
    VPdfLexer value = scan.lexer;
    value.position = at[kKeyType];
    value.SkipWhitespace();
    if (!value.NextTokenSpan().Equals("/Page")) return false;
    int32_t contents = 0;
    if (at[kKeyContents] >= 0) {
        value.position = at[kKeyContents];
        contents = VPdfPlainReferenceAt(value);
        if (contents == 0) return false;
    }
    // Own values are parsed as the general reading parses them, into values of their own; a box of
    // four plain numbers is read as it stands.
    const int32_t owner = node->refNumber;
    OwnBox own[2];
    for (int32_t k = 0; k < 2; ++k) {
        if (at[kKeyMediaBox + k] < 0) continue;
        own[k].present = true;
        value.position = at[kKeyMediaBox + k];
        own[k].plain = PlainBoxAt(value, own[k].v);
        if (own[k].plain) continue;
        own[k].parsed = VPdfObject::Parse(value, 1, owner, generation);
        if (own[k].parsed.memoryShort) return false;
    }
    int32_t rotate = entry.rotate;
    if (at[kKeyRotate] >= 0) {
        value.position = at[kKeyRotate];
        const VPdfObject own = VPdfObject::Parse(value, 1, owner, generation);
        if (own.memoryShort) return false;
        const VPdfObject* resolved = parser.Resolve(&own);
        if (resolved != nullptr && resolved->IsNumber()) rotate = VPdfNumberToInt32(resolved->number);
    }
    const bool crop = own[1].present || entry.cropBox != nullptr;
    VPdfRect box, mediaRect;
    entry.scannedBoxRead =
        crop ? own[1].Read(parser, entry.cropBox, box) : own[0].Read(parser, entry.mediaBox, box);
    entry.scannedMediaRead = entry.scannedBoxRead && crop && own[0].Read(parser, entry.mediaBox, mediaRect);
    if (entry.scannedBoxRead) {
        entry.scannedBox[0] = box.x;
        entry.scannedBox[1] = box.y;
        entry.scannedBox[2] = box.width;
        entry.scannedBox[3] = box.height;
    }
    if (entry.scannedMediaRead) {
        entry.scannedMedia[0] = mediaRect.x;
        entry.scannedMedia[1] = mediaRect.y;
        entry.scannedMedia[2] = mediaRect.width;
        entry.scannedMedia[3] = mediaRect.height;
    }
    entry.scannedRotate = rotate;
    entry.contentsNumber = contents;
    entry.dictionary = nullptr;
    entry.scanned = true;
    return true;
}

// The object numbers of a /Kids array written as plain "N 0 R" items only (white space between
// the tokens), read from the bytes at the lexer's position: what the parser would make of them,
// without making an array of values. False for anything else.
bool PlainKids(VPdfLexer lexer, VGrowArray<int32_t>& kids) {
    const uint8_t* const data = lexer.data;
    const int32_t length = lexer.length;
    lexer.SkipWhitespace();
    int32_t p = lexer.position;
    if (p >= length || data[p] != '[') return false;
    ++p;
    auto spaces = [&](bool needed) {
        const int32_t from = p;
        while (p < length && VPdfIsWhitespace(data[p])) ++p;
        return !needed || p > from;
    };
    for (;;) {
        (void)spaces(false);
        if (p >= length) return false;
        if (data[p] == ']') return true;
        int32_t number = 0;
        int32_t digits = 0;
        for (; p < length && uint32_t(data[p]) - '0' <= 9 && digits < 9; ++p, ++digits)
            number = number * 10 + (data[p] - '0');
        if (digits == 0 || number <= 0 || !spaces(true)) return false;
        if (p >= length || data[p] != '0') return false;
        ++p;
        if (!spaces(true) || p >= length || data[p] != 'R') return false;
        ++p;
        if (p >= length || (!VPdfIsWhitespace(data[p]) && data[p] != ']')) return false;
        if (!kids.Push(number)) return false;
    }
}

// An intermediate node written plainly (<< /Type /Pages /Kids [N 0 R ...] ... >>, no /Contents)
// read from its bytes: its kids' numbers, and its own /MediaBox, /CropBox, /Resources and /Rotate
// in place of the inherited ones (the values parsed as the general reading parses them, held by
// the list). A node of a hundred thousand kids then costs no array of parsed values. False
// (nothing fetched) for anything the general reading should take.
bool ScanPageNode(VPdfParser& parser, const VPdfObject* node, const ScannedNode& scan, VPdfPageList& list,
                  VGrowArray<int32_t>& kids, const VPdfObject** mediaBox, const VPdfObject** cropBox,
                  const VPdfObject** resources, int32_t* rotate) {
    const int32_t* at = scan.at;
    const int32_t generation = scan.generation;
    if (at[kKeyKids] < 0 || at[kKeyContents] >= 0) return false;
    VPdfLexer value = scan.lexer;
    value.position = at[kKeyType];
    value.SkipWhitespace();
    if (!value.NextTokenSpan().Equals("/Pages")) return false;
    value.position = at[kKeyKids];
    if (!PlainKids(value, kids)) return false;
    const int32_t owner = node->refNumber;
    const VPdfObject* own[3] = {nullptr, nullptr, nullptr};
    constexpr int32_t kOwnKeys[3] = {kKeyMediaBox, kKeyCropBox, kKeyResources};
    for (int32_t k = 0; k < 3; ++k) {
        if (at[kOwnKeys[k]] < 0) continue;
        value.position = at[kOwnKeys[k]];
        VPdfObject parsed = VPdfObject::Parse(value, 1, owner, generation);
        if (parsed.memoryShort) return false;
        VPdfObject* held = VNew<VPdfObject>(std::move(parsed));
        if (held == nullptr) return false;
        if (!list.nodeValues.Push(held)) {
            VDelete(held);
            return false;
        }
        own[k] = held;
    }
    if (at[kKeyRotate] >= 0) {
        value.position = at[kKeyRotate];
        const VPdfObject parsed = VPdfObject::Parse(value, 1, owner, generation);
        if (parsed.memoryShort) return false;
        const VPdfObject* resolved = parser.Resolve(&parsed);
        if (resolved != nullptr && resolved->IsNumber()) *rotate = VPdfNumberToInt32(resolved->number);
    }
    if (own[0] != nullptr) *mediaBox = own[0];
    if (own[1] != nullptr) *cropBox = own[1];
    if (own[2] != nullptr) *resources = own[2];
    return true;
}

// The page box an entry shows (its crop box, else media box) and, with a crop box, its media box:
// false when it has none readable.
bool EntryBoxes(VPdfParser& parser, const VPdfPageListEntry& entry, float box[4], float media[4],
                bool* mediaRead) {
    if (entry.scanned) {
        if (!entry.scannedBoxRead) return false;
        std::memcpy(box, entry.scannedBox, sizeof(entry.scannedBox));
        std::memcpy(media, entry.scannedMedia, sizeof(entry.scannedMedia));
        *mediaRead = entry.scannedMediaRead;
        return true;
    }
    VPdfRect rect, mediaRect;
    if (!ReadBox(parser, entry.cropBox != nullptr ? entry.cropBox : entry.mediaBox, rect)) return false;
    box[0] = rect.x;
    box[1] = rect.y;
    box[2] = rect.width;
    box[3] = rect.height;
    *mediaRead = entry.cropBox != nullptr && ReadBox(parser, entry.mediaBox, mediaRect);
    if (*mediaRead) {
        media[0] = mediaRect.x;
        media[1] = mediaRect.y;
        media[2] = mediaRect.width;
        media[3] = mediaRect.height;
    }
    return true;
}

// The kids of a node read from its bytes listed without reading them, when its /Count (a plain
// number) says each kid is one page (ISO 32000-1 §7.7.3.2: /Count counts the leaves below a node)
// and every kid lies in an object stream not decoded yet: a document whose leaves fill hundreds of
// object streams then opens without inflating them. Each entry inherits the node's values; without
// an inherited box it shows the size of the page listed before it (the walk's end gives those
// listed before any page read the size of the first one read after). The page the walk must read
// is never among them. False (nothing listed) when the kids are to be walked.
bool ListUnreadKids(VPdfParser& parser, const ScannedNode& scan, const VGrowArray<int32_t>& kids,
                    VPdfPageList& list, const VPdfObject* mediaBox, const VPdfObject* cropBox,
                    const VPdfObject* resources, int32_t rotate) {
    const int32_t n = kids.Count();
    if (list.readPage < 0 || n == 0 || scan.at[kKeyCount] < 0) return false;
    if (list.readPage >= list.count && list.readPage - list.count < n) return false;
    VPdfLexer value = scan.lexer;
    value.position = scan.at[kKeyCount];
    value.SkipWhitespace();
    const VPdfTokenSpan count = value.NextTokenSpan();
    if (count.length < 1 || count.length > 9) return false;
    for (int32_t i = 0; i < count.length; ++i) {
        if (uint32_t(count.bytes[i]) - '0' > 9) return false;
    }
    if (VPdfParseIntBytes(count.bytes, count.length) != n) return false;
    for (int32_t i = 0; i < n; ++i) {
        const VPdfXrefEntry* kid = parser.FindXrefEntry(kids[i]);
        if (kid == nullptr || kid->loaded || kid->type != kVPdfXrefCompressed) return false;
        const VPdfXrefEntry* stream = parser.FindXrefEntry(kid->location);
        if (stream == nullptr || stream->streamSlot != 0) return false;
    }
    VPdfPageListEntry entry;
    entry.mediaBox = mediaBox;
    entry.cropBox = cropBox;
    entry.resources = resources;
    entry.rotate = rotate;
    entry.scannedRotate = rotate;
    entry.scanned = true;
    entry.provisional = true;
    VPdfPageListEntry inherited = entry;
    inherited.scanned = false;
    entry.scannedBoxRead =
        EntryBoxes(parser, inherited, entry.scannedBox, entry.scannedMedia, &entry.scannedMediaRead);
    for (int32_t i = list.count - 1; i >= 0 && !entry.scannedBoxRead; --i) {
        if (list.entries[i].provisional) continue;
        entry.scannedBoxRead = EntryBoxes(parser, list.entries[i], entry.scannedBox, entry.scannedMedia,
                                          &entry.scannedMediaRead);
        break;
    }
    for (int32_t i = 0; i < n && !list.Stopped(); ++i) {
        entry.objectNumber = kids[i];
        if (!list.Append(entry)) {
            if (list.count < list.pageLimit) parser.memoryShort = true;
            break;
        }
    }
    return true;
}

// Entries the walk listed unread before any page it read show the size of the first page read
// after them.
void FillUnreadSizes(VPdfParser& parser, VPdfPageList& list) {
    int32_t next = -1;
    for (int32_t i = list.count - 1; i >= 0; --i) {
        VPdfPageListEntry& entry = list.entries[i];
        if (!entry.provisional) {
            next = i;
            continue;
        }
        if (entry.scannedBoxRead || next < 0) continue;
        entry.scannedBoxRead = EntryBoxes(parser, list.entries[next], entry.scannedBox, entry.scannedMedia,
                                          &entry.scannedMediaRead);
    }
}

}  // namespace

bool VPdfCompleteScannedEntry(VPdfParser& parser, VPdfPageListEntry& entry) {
    if (!entry.scanned) return true;
    const VPdfObject* dictionary = parser.GetObject(entry.objectNumber);
    if (dictionary == nullptr || !dictionary->IsDictionary()) {
        // The scan read a page dictionary from these bytes; a parser that cannot is short of
        // memory.
        parser.memoryShort = true;
        return false;
    }
    if (entry.provisional) {
        // Listed for its parent's /Count: a leaf as the walk lists one, else the counts lie and
        // the pages listed are not the document's.
        const VPdfObject* kids = parser.Resolve(dictionary->DictFind("Kids"));
        const bool contents = dictionary->DictFind("Contents") != nullptr;
        const VString type = TypeOf(parser, *dictionary);
        if ((kids != nullptr && kids->IsArray() && !(type != "Pages" && contents)) ||
            (type != "Page" && !contents && dictionary->DictFind("MediaBox") == nullptr &&
             entry.mediaBox == nullptr)) {
            parser.tooComplex = true;
            return false;
        }
        const VPdfObject* ownRotate = parser.Resolve(dictionary->DictFind("Rotate"));
        if (ownRotate != nullptr && ownRotate->IsNumber())
            entry.scannedRotate = VPdfNumberToInt32(ownRotate->number);
        entry.provisional = false;
    }
    // What the walk does for a leaf it parses (WalkPageTree).
    if (const VPdfObject* own = dictionary->DictFind("MediaBox")) entry.mediaBox = own;
    if (const VPdfObject* own = dictionary->DictFind("CropBox")) entry.cropBox = own;
    if (const VPdfObject* own = dictionary->DictFind("Resources")) entry.resources = own;
    entry.rotate = entry.scannedRotate;
    entry.dictionary = dictionary;
    entry.scanned = false;
    return true;
}

// ISO 32000-1 §7.7.3.2 and §7.7.3.4: attributes of intermediate nodes are inherited by the leaves.
void VPdfParser::WalkPageTree(const VPdfObject* node, const VPdfObject* mediaBox, const VPdfObject* cropBox,
                              const VPdfObject* resources, int32_t rotate, VPdfPageList& list,
                              int32_t depth) {
    list.SetObjectCount(XrefCount());
    if (node == nullptr || list.Stopped()) return;
    if (depth > VPdfLimits::kMaxPageTreeDepth || list.nodesVisited >= list.nodeLimit) {
        // A node the limits keep the walk from: what it holds is left out.
        const VPdfObject* left = Resolve(node);
        if (left != nullptr && left->IsDictionary()) list.cut = true;
        return;
    }
    ++list.nodesVisited;
    const int32_t number = node->IsReference() ? node->refNumber : node->ownerNumber;
    if (list.scanLeaves) {
        VPdfPageListEntry scanned;
        scanned.objectNumber = number;
        scanned.mediaBox = mediaBox;
        scanned.cropBox = cropBox;
        scanned.resources = resources;
        scanned.rotate = rotate;
        ScannedNode scan;
        const bool plainNode = ScanTreeNode(*this, node, scan);
        if (plainNode && ScanPageLeaf(*this, node, scan, scanned)) {
            if (!list.Append(scanned) && list.count < list.pageLimit) memoryShort = true;
            return;
        }
        VGrowArray<int32_t> kids;
        if (plainNode &&
            ScanPageNode(*this, node, scan, list, kids, &mediaBox, &cropBox, &resources, &rotate)) {
            // As for a parsed node below.
            bool unremembered = false;
            if (number > 0 && list.RememberedBefore(number, &unremembered)) return;
            if (unremembered) {
                memoryShort = true;
                return;
            }
            // Kids are mostly leaves: room for them in one block.
            (void)list.Reserve(int32_t(std::min<int64_t>(int64_t(list.count) + kids.Count(), INT32_MAX)));
            if (ListUnreadKids(*this, scan, kids, list, mediaBox, cropBox, resources, rotate)) return;
            for (int32_t i = 0; i < kids.Count() && !list.Stopped(); ++i) {
                const VPdfObject kid = VPdfObject::MakeReference(kids[i], 0);
                WalkPageTree(&kid, mediaBox, cropBox, resources, rotate, list, depth + 1);
            }
            return;
        }
    }
    const VPdfObject* dictionary = Resolve(node);
    if (dictionary == nullptr || !dictionary->IsDictionary()) return;
    if (const VPdfObject* own = dictionary->DictFind("MediaBox")) mediaBox = own;
    if (const VPdfObject* own = dictionary->DictFind("CropBox")) cropBox = own;
    if (const VPdfObject* own = dictionary->DictFind("Resources")) resources = own;
    const VPdfObject* ownRotate = Resolve(dictionary->DictFind("Rotate"));
    if (ownRotate != nullptr && ownRotate->IsNumber()) rotate = VPdfNumberToInt32(ownRotate->number);
    const VString type = TypeOf(*this, *dictionary);

    const VPdfObject* kids = Resolve(dictionary->DictFind("Kids"));
    const bool contentLeaf = type != "Pages" && dictionary->DictFind("Contents") != nullptr;
    if (kids != nullptr && kids->IsArray() && !contentLeaf) {
        // A node reached twice (a cycle, or two parents) is walked once.
        bool unremembered = false;
        if (number > 0 && list.RememberedBefore(number, &unremembered)) return;
        if (unremembered) {
            memoryShort = true;
            return;
        }
        // Past the page limit the walk goes on to the next page it would list, which marks the
        // list cut; a tree of exactly the limit's pages is whole.
        for (int32_t i = 0; i < kids->itemCount && !list.Stopped(); ++i)
            WalkPageTree(kids->Item(i), mediaBox, cropBox, resources, rotate, list, depth + 1);
        return;
    }
    if (type != "Page" && dictionary->DictFind("Contents") == nullptr &&
        dictionary->DictFind("MediaBox") == nullptr && mediaBox == nullptr)
        return;
    VPdfPageListEntry entry;
    entry.objectNumber = number;
    entry.dictionary = dictionary;
    entry.mediaBox = mediaBox;
    entry.cropBox = cropBox;
    entry.resources = resources;
    entry.rotate = rotate;
    if (!list.Append(entry) && list.count < list.pageLimit) memoryShort = true;
}

VByteBuffer VPdfLoadPageContent(VPdfParser& parser, const VPdfObject& page, bool keep) {
    const VPdfObject* contents = parser.Resolve(page.DictFind("Contents"));
    if (contents == nullptr) return VByteBuffer();
    if (contents->IsStream()) return parser.LoadContentData(*contents, keep);
    if (!contents->IsArray()) return VByteBuffer();
    // Streams of a /Contents array are joined with a line feed between them, so that an operator
    // split across two streams is not glued to the next one (ISO 32000-1 §7.7.3.3).
    VByteBuffer joined;
    for (int32_t i = 0; i < contents->itemCount; ++i) {
        const VPdfObject* part = parser.Resolve(contents->Item(i));
        if (part == nullptr || !part->IsStream()) continue;
        const VByteBuffer data = parser.LoadContentData(*part, keep);
        if (data.IsEmpty()) continue;
        const uint32_t at = joined.Size();
        const uint64_t size = uint64_t(at) + data.Size() + 1;
        if (size > uint64_t(VPdfLimits::kMaxStreamDecodedBytes)) break;
        // The joined text is interpreted next: a page listing one large stream many times would
        // otherwise be copied together far past what the load may interpret.
        if (int64_t(size) > parser.ContentWorkLeft()) {
            parser.tooComplex = true;
            break;
        }
        if (!joined.Resize(uint32_t(size))) {
            parser.memoryShort = true;
            break;
        }
        uint8_t* out = joined.MutableData();
        memcpy(out + at, data.Data(), data.Size());
        out[size - 1] = '\n';
    }
    return joined;
}

bool VPdfMarkOwnContents(VPdfPageList& list) {
    // Every (stream number, page) pair that the pages' /Contents name directly, sorted by number:
    // a number met more than once is shared.
    struct Named {
        int32_t number;
        int32_t entry;
    };
    int64_t pairs = 0;
    for (int32_t i = 0; i < list.count; ++i) {
        if (list.entries[i].scanned) {
            pairs += list.entries[i].contentsNumber > 0 ? 1 : 0;
            continue;
        }
        const VPdfObject* contents = list.entries[i].dictionary->DictFind("Contents");
        if (contents != nullptr && contents->IsReference()) ++pairs;
        else if (contents != nullptr && contents->IsArray()) pairs += contents->itemCount;
    }
    if (pairs == 0) return true;
    auto* named = static_cast<Named*>(VMalloc(uint64_t(pairs) * sizeof(Named)));
    if (named == nullptr) return false;
    int64_t count = 0;
    for (int32_t i = 0; i < list.count; ++i) {
        if (list.entries[i].scanned) {
            if (list.entries[i].contentsNumber > 0) {
                named[count++] = {list.entries[i].contentsNumber, i};
                list.entries[i].ownContents = true;
            }
            continue;
        }
        const VPdfObject* contents = list.entries[i].dictionary->DictFind("Contents");
        if (contents == nullptr) continue;
        if (contents->IsReference()) {
            named[count++] = {contents->refNumber, i};
            list.entries[i].ownContents = true;
        } else if (contents->IsArray()) {
            bool references = true;
            for (int32_t k = 0; k < contents->itemCount; ++k) {
                const VPdfObject* item = contents->Item(k);
                if (item->IsReference()) named[count++] = {item->refNumber, i};
                else references = false;
            }
            list.entries[i].ownContents = references;
        }
    }
    const auto byNumber = [](const Named& a, const Named& b) { return a.number < b.number; };
    if (!std::is_sorted(named, named + count, byNumber)) std::sort(named, named + count, byNumber);
    for (int64_t at = 0; at < count;) {
        int64_t end = at + 1;
        while (end < count && named[end].number == named[at].number) ++end;
        for (int64_t k = at; end - at > 1 && k < end; ++k) list.entries[named[k].entry].ownContents = false;
        at = end;
    }
    VFree(named);
    return true;
}

namespace {

// The load itself. The document's loaded bytes become a share of file when it is given (no copy),
// else a copy of data; the parser then reads those bytes and images share their JPEG data with
// them. Without pictures nothing can share them, so data is read in place and not kept.
// With firstPage at 0 or more, only that page (clamped) is imported, the others stubbed
// (VPdfFile::LoadPageFirst), when the file allows it.
bool LoadDocument(VPdfFile& document, const VByteBuffer* file, const uint8_t* data, int32_t length,
                  const char* password, bool pictures, int32_t firstPage = -1) {
    document.Clear();
    document.ClearError();
    document.MarkLoaded(false);
    document.importThreadsUsed = 0;
    document.objectStreamsTakenAhead = 0;
    if (data == nullptr || length < VPdfLimits::kMinFileBytes) return false;
    const int32_t header = VPdfFindHeader(data, length);
    if (header < 0) return false;
    document.info.fileSize = length;
    if (pictures) {
        document.loadedBytes = file != nullptr ? *file : VByteBuffer::FromBytes(data, uint32_t(length));
        if (document.loadedBytes.Size() != uint32_t(length)) return Fail(document);
        data = document.loadedBytes.Data();
    }

    // ISO 32000-1 §7.5.2: the version follows the marker, up to white space or a comment.
    int32_t versionEnd = header + 5;
    while (versionEnd < length && versionEnd - (header + 5) < VPdfLimits::kMaxVersionBytes &&
           !VPdfIsWhitespace(data[versionEnd]) && data[versionEnd] != '%')
        ++versionEnd;
    if (versionEnd > header + 5)
        document.info.version =
            VString(reinterpret_cast<const char*>(data + header + 5), versionEnd - (header + 5));
    // Annex F: a linearised file starts with its linearisation dictionary.
    if (length > 10) {
        const int32_t window =
            length < VPdfLimits::kLinearizedWindow ? length : VPdfLimits::kLinearizedWindow;
        document.info.linearized = VFindBytes(data, window, "/Linearized", 11) >= 0;
    }

    // Held on the heap so that a page-first load can keep it for the pages it leaves.
    struct Owner {
        VPdfDeferredImport* state = nullptr;
        ~Owner() { VDelete(state); }
    } owner;
    owner.state = VNew<VPdfDeferredImport>(data, length);
    if (owner.state == nullptr) return Fail(document);
    VPdfDeferredImport& state = *owner.state;
    VPdfParser& parser = state.parser;
    parser.ShareStreamsFrom(document.loadedBytes);
    VPdfSecurityHandler& handler = state.handler;
    parser.imageBudget = &document.imageBudget;
    parser.leavePicturesOut = !pictures;
    document.info.picturesLeftOut = !pictures;
    VPdfFontCache& fontCache = state.fontCache;
    parser.fontCache = &fontCache;
    // A sound table is taken as it stands: the whole-file scan is for damaged files (and for an
    // object the table does not locate, when a fetch meets one).
    document.loadedXrefOffset = parser.ReadCrossReference(false);
    if (parser.XrefCount() == 0) return Fail(document);
    document.info.xrefEntryCount = parser.XrefCount();
    document.highestObjectNumber = parser.HighestObjectNumber();

    const bool encrypted = VPdfSecurityHandler::ReadEncryptDictionary(&handler, &parser);
    if (encrypted) {
        document.info.encrypted = true;
        document.info.permissions = handler.P;
        document.info.encryptionName = handler.MethodName();
        const bool unlocked = VPdfSecurityHandler::AuthenticateOrEmpty(&handler, password);
        document.info.unlocked = unlocked;
        if (unlocked) {
            parser.securityHandler = &handler;
            // A later save may keep the file's encryption (VPdfEncryptionSettings::KeepLoaded).
            document.encryption.RememberLoaded(handler);
        } else if (!handler.clearStreams || !handler.clearStrings) {
            return Fail(document);
        }
        // Else only the attachments are encrypted (/EFF, ISO 32000-2 §7.6.6): strings and streams
        // are stored as they are, so the pages open without the password, which only the
        // attachments need; they stay locked (no key, so no handler decrypts anything).
    }

    // The object streams are decoded ahead of the walk on the processors the import will use. A
    // load that imports one page first does without: its walk reads the tree's nodes, and the
    // leaves in object streams not decoded yet are listed unread (ListUnreadKids), so decoding
    // every stream ahead only held them all through the first page's drawing (19 MiB more at the
    // pgf manual's open, and threads competing with the page for the processors).
    ObjectStreamPrefetch prefetch;
    const bool pageFirst = firstPage >= 0 && !encrypted && pictures;
    auto startPrefetch = [&] {
        if (!encrypted && document.importThreads != 1 &&
            prefetch.Start(parser, data, length, VCpuUsableCount() - 1))
            parser.prefetchedObjectStreams = prefetch.Store();
    };
    if (!pageFirst) startPrefetch();

    const bool infoInTrailer = ReadDocumentInfo(parser, document);
    const VPdfObject* catalog = FindCatalog(parser, document);
    VPdfPageList& list = state.list;
    document.pageTreeObjectNumber = 0;
    // Form fields gather widgets from every page in page order, and an encrypted file's pages are
    // read through the security handler: both are imported whole.
    const VPdfObject* acroForm = catalog != nullptr ? parser.Resolve(catalog->DictFind("AcroForm")) : nullptr;
    const bool deferrable =
        pageFirst && !(acroForm != nullptr && acroForm->IsDictionary() && acroForm->DictFind("Fields"));
    // A page-first load that turns out to import every page (form fields) decodes ahead as well.
    if (pageFirst && !deferrable) startPrefetch();
    list.scanLeaves = deferrable;
    list.readPage = deferrable ? firstPage : -1;
    if (catalog != nullptr) {
        if (const VPdfObject* pages = catalog->DictFind("Pages")) {
            if (pages->IsReference()) document.pageTreeObjectNumber = pages->refNumber;
            parser.WalkPageTree(pages, nullptr, nullptr, nullptr, 0, list, 0);
        }
    }
    if (list.count == 0) {
        list.cut = false;
        SearchPageDictionaries(parser, list);
    }
    if (list.count == 0) return Fail(document);
    FillUnreadSizes(parser, list);
    if (!infoInTrailer && InfoMayBeLost(parser)) SearchDocumentInfo(parser, list, document);
    // Without memory for the count every page's content is kept, as for shared streams.
    (void)VPdfMarkOwnContents(list);
    state.destinations = VNew<VPdfNamedDestinations>(catalog);
    if (state.destinations == nullptr) return Fail(document);
    parser.namedDestinations = state.destinations;
    if (list.cut) {
        document.info.cutAtLimit |= kVPdfCutPages;
        document.info.pageLimit = list.pageLimit;
        const VPdfObject* tree = catalog != nullptr ? parser.Resolve(catalog->DictFind("Pages")) : nullptr;
        const VPdfObject* declared =
            tree != nullptr && tree->IsDictionary() ? tree->DictFind("Count") : nullptr;
        const double count = NumberOf(parser, declared, 0);
        if (count > list.count && count <= INT32_MAX) document.info.declaredPageCount = int32_t(count);
    }

    state.pageTable = static_cast<VPdfPageRef*>(VMalloc(uint64_t(list.count) * sizeof(VPdfPageRef)));
    VPdfPageRef* pageTable = state.pageTable;
    if (pageTable == nullptr) return Fail(document);
    for (int32_t i = 0; i < list.count; ++i) pageTable[i] = {list.entries[i].objectNumber, i};
    const auto pageOrder = [](const VPdfPageRef& a, const VPdfPageRef& b) {
        return a.objectNumber != b.objectNumber ? a.objectNumber < b.objectNumber : a.pageIndex < b.pageIndex;
    };
    // Most files number their pages in page order: the table is then sorted already.
    if (!std::is_sorted(pageTable, pageTable + list.count, pageOrder))
        std::sort(pageTable, pageTable + list.count, pageOrder);
    prefetch.Stop();
    const bool deferring = deferrable && list.count > 1;
    // A one-page file loads whole: its leaf is parsed now.
    for (int32_t i = 0; !deferring && i < list.count && !parser.tooComplex; ++i)
        (void)VPdfCompleteScannedEntry(parser, list.entries[i]);
    const int32_t threads = deferring ? 1 : ImportThreadCount(document, list.count, encrypted);
    document.importThreadsUsed = 1;
    const bool threaded = threads >= 2 && !parser.tooComplex &&
                          ImportPagesThreaded(parser, list, pageTable, threads, catalog, document);
    if (deferring) {
        const int32_t shown = std::min(firstPage, list.count - 1);
        // One block for the stubs: growing by doubling would copy and clear them again and again.
        (void)document.pages.Reserve(list.count);
        for (int32_t i = 0; i < list.count; ++i) {
            VPdfPage* page = document.pages.AppendDefault();
            if (page == nullptr) {
                parser.memoryShort = true;
                break;
            }
            StubPage(parser, list.entries[i], i, i, *page);
        }
        if (!parser.memoryShort) {
            VPdfPage& page = *document.pages.At(shown);
            // (A leaf listed for its parent's /Count that is none leaves the tree too complex.)
            if (VPdfCompleteScannedEntry(parser, list.entries[shown]))
                FillPage(parser, list.entries[shown], shown, pageTable, list.count, document, page);
            page.pendingEntry = -1;
            page.sizePending = false;
            state.pending = list.count - 1;
        }
    } else if (!threaded) {
        for (int32_t i = 0; i < list.count && !parser.tooComplex; ++i) {
            if (!ImportPage(parser, list.entries[i], pageTable, list.count, document)) break;
        }
    }
    if (parser.tooComplex) {
        Fail(document);
        document.SetError(VFormatFile::kErrorLimit, VPdfFile::kTooComplexMessage);
        return false;
    }
    const int32_t pageCount = document.pages.Count();
    // Pages that could not be stored (no memory) leave the table, so that no target names them.
    int32_t tableCount = 0;
    for (int32_t i = 0; i < list.count; ++i) {
        if (pageTable[i].pageIndex < pageCount) pageTable[tableCount++] = pageTable[i];
    }
    if (catalog != nullptr && pageCount > 0) {
        // A threaded import read the outline while its threads ran (a page left out of the table
        // lacked memory, and the load fails below).
        // A page-first load leaves the outline for later (VPdfImportPendingOutline): a large one
        // names thousands of targets, each looked up in the named destinations.
        if (deferring && state.pending > 0)
            state.outlineCatalog = catalog->DictFind("Outlines") != nullptr ? catalog : nullptr;
        else if (!threaded) ImportDocumentOutline(parser, catalog, pageTable, tableCount, document);
        const VPdfObject* form = parser.Resolve(catalog->DictFind("AcroForm"));
        if (form != nullptr && form->IsDictionary() && form->DictFind("Fields") != nullptr) {
            parser.importElementsLeft = VPdfLimits::kMaxFieldElements;
            parser.ImportAcroForm(form->DictFind("Fields"), pageTable, tableCount, document, VString(),
                                  VString("Tx"), 0, 0);
        }
    }
    document.objectStreamsTakenAhead = parser.PrefetchedTaken();
    document.info.xrefRescanned = parser.WholeFileScans() > 0;
    document.info.pageCount = pageCount;
    if (pageCount < 1 || parser.memoryShort) return Fail(document);
    // Without it an incremental update is refused (never written from a guess of what changed).
    // An encrypted file's update is encrypted as the file is. A page-first load captures it once every
    // page is there (VPdfImportPendingPages).
    if (state.pending == 0) (void)document.loadedState.Capture(document);
    document.KeepFonts(fontCache);
    document.MarkLoaded(true);
    if (state.pending > 0) {
        // The streams decoded ahead go with this load; later pages decode what they need.
        parser.prefetchedObjectStreams = nullptr;
        document.deferred = owner.state;
        owner.state = nullptr;
    }
    return true;
}

}  // namespace

bool VPdfLoadDocument(VPdfFile& document, const uint8_t* data, int32_t length, const char* password,
                      bool pictures) {
    return LoadDocument(document, nullptr, data, length, password, pictures);
}

bool VPdfLoadDocumentPageFirst(VPdfFile& document, const VByteBuffer& file, const char* password,
                               int32_t pageIndex) {
    return LoadDocument(document, &file, file.Data(), int32_t(file.Size()), password, true,
                        std::max(0, pageIndex));
}

namespace {

// The pending pages among first .. last (valid indices) imported on the import threads, when
// there are enough of them for more than one; false when none were (the caller imports them).
bool ImportPendingThreaded(VPdfFile& document, int32_t first, int32_t last) {
    VPdfDeferredImport& state = *document.deferred;
    VGrowArray<int32_t> entries, indices;
    for (int32_t i = first; i <= last; ++i) {
        const int32_t entry = document.pages.At(i)->pendingEntry;
        if (entry < 0 || entry >= state.list.count) continue;
        if (!entries.Push(entry) || !indices.Push(i)) return false;
    }
    const int32_t threads = ImportThreadCount(document, entries.Count(), false);
    if (threads < 2) return false;
    // The threads read the pages' dictionaries from this parser: they are parsed here first.
    for (int32_t k = 0; k < entries.Count(); ++k) {
        if (!VPdfCompleteScannedEntry(state.parser, state.list.entries[entries[k]])) return false;
    }
    const PendingPages pending{entries.Data(), indices.Data(), entries.Count()};
    if (!ImportPagesThreaded(state.parser, state.list, state.pageTable, threads, nullptr, document, &pending))
        return false;
    state.pending -= entries.Count();
    return true;
}

// True, with the document marked cut and its error set, when the file behind its loaded bytes
// (a mapped view) changed since the load.
bool FileChangedUnder(VPdfFile& document) {
    if (!VSysMappedBytesChanged(document.loadedBytes)) return false;
    document.info.cutAtLimit |= kVPdfCutFileChanged;
    document.SetError(VFormatFile::kErrorTruncated, VPdfFile::kFileChangedMessage);
    return true;
}

// The outline a page-first load left for later, imported through state's parser; false when it
// passed the work budgets or without memory (the document is then marked cut).
bool ImportOutlineOf(VPdfFile& document, VPdfDeferredImport& state) {
    const VPdfObject* catalog = state.outlineCatalog;
    if (catalog == nullptr) return true;
    state.outlineCatalog = nullptr;
    VPdfParser& parser = state.parser;
    if (parser.tooComplex || parser.memoryShort) return false;
    ImportDocumentOutline(parser, catalog, state.pageTable, state.list.count, document);
    if (parser.tooComplex || parser.memoryShort) {
        document.info.cutAtLimit |= kVPdfCutText;
        return false;
    }
    return true;
}

}  // namespace

bool VPdfOutlinePending(const VPdfFile& document) {
    return document.deferred != nullptr && document.deferred->outlineCatalog != nullptr;
}

bool VPdfImportPendingOutline(VPdfFile& document) {
    VPdfDeferredImport* state = document.deferred;
    if (state == nullptr || state->outlineCatalog == nullptr) return true;
    if (FileChangedUnder(document)) return false;
    return ImportOutlineOf(document, *state);
}

bool VPdfImportPendingPages(VPdfFile& document, int32_t first, int32_t last) {
    VPdfDeferredImport* state = document.deferred;
    if (state == nullptr) return document.pages.At(first) != nullptr;
    VPdfParser& parser = state->parser;
    // The document may have been swapped since the load: its budget is the one charged.
    parser.imageBudget = &document.imageBudget;
    // The fonts decoded so far went to the document at the load: later pages find them there
    // rather than decoding them again, and the fonts they add stay there for the renderers. (The
    // document's cache moves with it when swapped, as this import does.)
    if (document.fontData == nullptr) document.KeepFonts(state->fontCache);
    parser.fontCache = document.fontData != nullptr ? document.fontData : &state->fontCache;
    first = std::max(0, first);
    last = std::min(last, document.pages.Count() - 1);
    if (first > last) return false;
    bool wanted = false;
    for (int32_t i = first; i <= last && !wanted; ++i) wanted = document.pages.At(i)->pendingEntry >= 0;
    if (!wanted) return true;
    // A mapped file cut short or rewritten since the load no longer holds the objects the page list
    // points at: its pages are not read from it (as no save writes from it), and the document is
    // marked so that no writer takes the stubs for the file.
    if (FileChangedUnder(document)) return false;
    bool ok = true;
    // Many pages at once (the whole document for its text or a search) go to the import threads
    // when there are processors for them; what they cannot do as one thread would is left to the
    // loop below.
    if (last > first && !parser.tooComplex && !parser.memoryShort)
        (void)ImportPendingThreaded(document, first, last);
    for (int32_t i = first; i <= last; ++i) {
        VPdfPage& page = *document.pages.At(i);
        const int32_t entry = page.pendingEntry;
        if (entry < 0 || entry >= state->list.count) continue;
        if (parser.tooComplex || parser.memoryShort) {
            ok = false;
            break;
        }
        // What was edited on the page meanwhile (its rotation) stays.
        const StubPlace place = PlaceOf(page);
        if (!VPdfCompleteScannedEntry(parser, state->list.entries[entry])) {
            ok = false;
            break;
        }
        FillPage(parser, state->list.entries[entry], i, state->pageTable, state->list.count, document, page);
        KeepStubEdits(page, place);
        --state->pending;
    }
    document.KeepFonts(state->fontCache);
    // Cut while the pages were read: what they got came from zero-filled pages.
    if (FileChangedUnder(document)) return false;
    if (parser.tooComplex || parser.memoryShort) {
        // The whole load would have failed: the page keeps what it got, and the document is
        // marked cut so that no writer takes it for the file.
        document.info.cutAtLimit |= kVPdfCutText;
        return false;
    }
    if (state->pending > 0) return ok;
    // The outline comes in with the last page at the latest, so that the document is then what a
    // whole load makes.
    if (!ImportOutlineOf(document, *state)) return false;
    bool edited = false;
    for (const VPdfPage& page : document.pages) edited = edited || page.changed;
    // Captured only as loaded: an edit made before the last page came in would read as loaded.
    if (!edited) (void)document.loadedState.Capture(document);
    document.deferred = nullptr;
    VDelete(state);
    return ok;
}

bool VPdfLoadDocument(VPdfFile& document, const VByteBuffer& file, const char* password) {
    // A buffer holds at most VByteBuffer::kMaxSize bytes, which an int32_t length can say.
    return LoadDocument(document, &file, file.Data(), int32_t(file.Size()), password, true);
}
