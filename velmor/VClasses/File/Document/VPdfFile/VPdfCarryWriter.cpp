#include "File/Document/VPdfFile/VPdfCarryWriter.h"

#include "Base/File/VAtomicWriteFile.h"
#include "Base/File/VFile.h"
#include "Base/Memory/VMemory.h"
#include "Base/Platform/VFileIo.h"
#include "Base/Platform/VSysMappedBytes.h"
#include "Base/Time/VTime.h"
#include "Crypto/VCheckedRandom.h"
#include "Crypto/VMd5.h"
#include "Data/Compress/VDeflate.h"
#include "Data/Compress/VZstd.h"
#include "File/Document/VPdfFile/VPdfFunction.h"
#include "File/Document/VPdfFile/VPdfImages.h"
#include "File/Document/VPdfFile/VPdfLexer.h"
#include "File/Document/VPdfFile/VPdfObject.h"
#include "File/Document/VPdfFile/VPdfWriter.h"
#include "File/Document/VPdfFile/VPdfXref.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>

const char* VPdfCarryStatusName(VPdfCarryStatus status) {
    switch (status) {
    case VPdfCarryStatus::kOk: return "ok";
    case VPdfCarryStatus::kNotPdf: return "not a pdf";
    case VPdfCarryStatus::kPassword: return "password";
    case VPdfCarryStatus::kPageOutOfRange: return "page out of range";
    case VPdfCarryStatus::kTooDeep: return "nested too deep";
    case VPdfCarryStatus::kTooManyObjects: return "too many objects";
    case VPdfCarryStatus::kTooLarge: return "too large";
    case VPdfCarryStatus::kNoMemory: return "no memory";
    case VPdfCarryStatus::kWriteFailed: return "write failed";
    case VPdfCarryStatus::kPictureNotFound: return "picture not found";
    }
    return "unknown";
}

// ---- Source ---------------------------------------------------------------------------------

VPdfCarrySource::VPdfCarrySource() = default;

VPdfCarrySource::~VPdfCarrySource() {
    // The parser's values point into nothing the handler owns; it goes first all the same, so
    // that no decryption can run against a handler being torn down.
    delete parser_;
}

namespace {
// Output written between two returns of the mapped sources' pages (LetSourcePagesGo); also the
// size from which a source's pages go back after its opening.
constexpr int64_t kDropSourcesEvery = int64_t(32) << 20;
}  // namespace

VPdfCarryStatus VPdfCarrySource::Open(const uint8_t* data, int32_t length, const char* password) {
    if (parser_ != nullptr || data == nullptr || VPdfFindHeader(data, length) < 0)
        return VPdfCarryStatus::kNotPdf;
    parser_ = new VPdfParser(data, length);
    if (parser_ == nullptr) return VPdfCarryStatus::kNoMemory;
    // A sound table is read as it stands; a damaged one is rebuilt by the whole-file scan.
    (void)parser_->ReadCrossReference(false);
    if (parser_->XrefCount() == 0) return VPdfCarryStatus::kNotPdf;
    encrypted_ = VPdfSecurityHandler::ReadEncryptDictionary(&handler_, parser_);
    if (encrypted_) {
        if (!VPdfSecurityHandler::AuthenticateOrEmpty(&handler_, password)) return VPdfCarryStatus::kPassword;
        parser_->securityHandler = &handler_;
    }
    // A trailer that lost its /Root, or a page tree that leads nowhere, is mended as the loader
    // mends it: the catalog and the pages are found in the table.
    catalog_ = VPdfFindCatalog(*parser_, &catalogNumber_);
    if (catalog_ == nullptr) return VPdfCarryStatus::kNotPdf;
    if (const VPdfObject* pages = catalog_->DictFind("Pages"))
        parser_->WalkPageTree(pages, nullptr, nullptr, nullptr, 0, list_, 0);
    if (list_.count == 0 && !list_.cut && !parser_->memoryShort) VPdfSearchPageDictionaries(*parser_, list_);
    if (parser_->memoryShort) return VPdfCarryStatus::kNoMemory;
    // A tree cut at a limit would lose pages without a word: refused like a missing one.
    if (list_.count == 0 || list_.cut) return VPdfCarryStatus::kNotPdf;
    // The table's check and the page tree touched objects all over the file, and each touch of a
    // mapped file maps a window of pages around it: a large file's pages go back before the copy
    // (those needed come again from the page cache).
    if (length >= kDropSourcesEvery) VSysDropMappedPages(data, length);
    return VPdfCarryStatus::kOk;
}

namespace {

bool ReadBox(VPdfParser& parser, const VPdfObject* value, float box[4]) {
    const VPdfObject* array = parser.Resolve(value);
    if (array == nullptr || !array->IsArray() || array->Count() < 4) return false;
    double v[4];
    for (int32_t i = 0; i < 4; ++i) {
        const VPdfObject* item = parser.Resolve(array->Item(i));
        if (item == nullptr || !item->IsNumber() || !std::isfinite(item->number)) return false;
        v[i] = item->number;
    }
    box[0] = float(std::min(v[0], v[2]));
    box[1] = float(std::min(v[1], v[3]));
    box[2] = float(std::max(v[0], v[2]));
    box[3] = float(std::max(v[1], v[3]));
    return box[2] > box[0] && box[3] > box[1];
}

int32_t NormalRotation(int64_t degrees) {
    int64_t r = degrees % 360;
    if (r < 0) r += 360;
    return int32_t(r / 90 * 90);
}

}  // namespace

bool VPdfCarrySource::PageGeometry(int32_t pageIndex, float box[4], int32_t* rotate) const {
    if (pageIndex < 0 || pageIndex >= list_.count) return false;
    const VPdfPageListEntry& entry = list_.entries[pageIndex];
    if (!ReadBox(*parser_, entry.cropBox, box) && !ReadBox(*parser_, entry.mediaBox, box)) {
        box[0] = 0;
        box[1] = 0;
        box[2] = 612;
        box[3] = 792;
    }
    if (rotate != nullptr) *rotate = NormalRotation(entry.rotate);
    return true;
}

namespace {

// The operators of content streams (ISO 32000-1 Annex A, Table A.1), and the three keywords an
// operand may be.
bool IsContentKeyword(const VPdfTokenSpan& token) {
    static const char* const kWords[] = {
        "b",  "B",  "b*", "B*",  "BDC", "BI",  "BMC", "BT", "BX", "cm", "CS", "cs", "d",    "d0",    "d1",
        "Do", "DP", "EI", "EMC", "ET",  "EX",  "f",   "F",  "f*", "G",  "g",  "gs", "h",    "i",     "ID",
        "j",  "J",  "K",  "k",   "l",   "m",   "M",   "MP", "n",  "q",  "Q",  "re", "RG",   "rg",    "ri",
        "s",  "S",  "SC", "sc",  "SCN", "scn", "sh",  "T*", "Tc", "Td", "TD", "Tf", "Tj",   "TJ",    "TL",
        "Tm", "Tr", "Ts", "Tw",  "Tz",  "v",   "w",   "W",  "W*", "y",  "'",  "\"", "true", "false", "null"};
    for (const char* word : kWords)
        if (token.Equals(word)) return true;
    return false;
}

bool LooksNumeric(uint8_t c) { return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'; }

// Whether data lexes as a content stream (see PageContentSound).
bool ContentLexes(const uint8_t* data, int32_t length) {
    VPdfLexer lexer{data, length, 0};
    int32_t arrays = 0, dictionaries = 0, compatibility = 0;
    for (;;) {
        const VPdfTokenSpan token = lexer.NextTokenSpan();
        if (token.IsEmpty()) break;
        const uint8_t first = token.bytes[0];
        if (token.length == 1 && first == '(') {
            bool closed = false;
            const int32_t end = lexer.LiteralStringEnd(nullptr, &closed);
            if (!closed) return false;
            lexer.position = end;
        } else if (token.length == 1 && first == '<') {
            while (lexer.position < length && data[lexer.position] != '>') ++lexer.position;
            if (lexer.position >= length) return false;
            ++lexer.position;
        } else if (token.Equals("[")) {
            ++arrays;
        } else if (token.Equals("]")) {
            if (--arrays < 0) return false;
        } else if (token.Equals("<<")) {
            ++dictionaries;
        } else if (token.Equals(">>")) {
            if (--dictionaries < 0) return false;
        } else if (first == '/' || LooksNumeric(first)) {
            continue;
        } else if (token.Equals("BI")) {
            // The image's entries up to "ID", then its data up to an "EI" between white space.
            VPdfTokenSpan entry = lexer.NextTokenSpan();
            while (!entry.IsEmpty() && !entry.Equals("ID")) entry = lexer.NextTokenSpan();
            if (entry.IsEmpty()) return false;
            int32_t at = lexer.position;
            while (at + 2 < length &&
                   !(VPdfIsWhitespace(data[at]) && data[at + 1] == 'E' && data[at + 2] == 'I' &&
                     (at + 3 == length || VPdfIsWhitespace(data[at + 3]))))
                ++at;
            if (at + 2 >= length) return false;
            lexer.position = at + 3;
        } else if (token.Equals("BX")) {
            ++compatibility;
        } else if (token.Equals("EX")) {
            if (compatibility > 0) --compatibility;
        } else if (!IsContentKeyword(token) && compatibility == 0) {
            return false;
        }
    }
    return arrays == 0 && dictionaries == 0;
}

}  // namespace

bool VPdfCarrySource::PageContentSound(int32_t pageIndex) {
    if (parser_ == nullptr || pageIndex < 0 || pageIndex >= list_.count) return false;
    const VPdfObject* contents = list_.entries[pageIndex].dictionary->DictFind("Contents");
    if (contents == nullptr || contents->IsNull()) return true;
    const VPdfObject* value = parser_->Resolve(contents);
    if (value == nullptr) return false;
    const int32_t parts = value->IsArray() ? value->Count() : 1;
    VByteBuffer joined;
    for (int32_t i = 0; i < parts; ++i) {
        const VPdfObject* stream = value->IsArray() ? parser_->Resolve(value->Item(i)) : value;
        if (stream == nullptr || !stream->IsStream()) return false;
        const VByteBuffer bytes = parser_->LoadStreamData(*stream);
        if (bytes.IsEmpty() && stream->streamLength > 0) return false;
        if (!VPdfAppendBytes(joined, bytes.Data(), int32_t(bytes.Size())) ||
            !VPdfAppendBytes(joined, "\n", 1))
            return false;
    }
    return ContentLexes(joined.Data(), int32_t(joined.Size()));
}

int32_t VPdfCarrySource::OutlineCount() const {
    if (parser_ == nullptr || catalog_ == nullptr) return 0;
    const VPdfObject* root = parser_->Resolve(catalog_->DictFind("Outlines"));
    if (root == nullptr || !root->IsDictionary()) return 0;
    // Depth first through /First and /Next; a cycle ends at the count's bound.
    constexpr int32_t kMaxCounted = 65536;
    const VPdfObject* stack[64];
    int32_t depth = 0, count = 0;
    const VPdfObject* item = parser_->Resolve(root->DictFind("First"));
    while (item != nullptr && item->IsDictionary() && count < kMaxCounted) {
        ++count;
        const VPdfObject* child = parser_->Resolve(item->DictFind("First"));
        if (child != nullptr && child->IsDictionary() && depth < 64) {
            stack[depth++] = item;
            item = child;
            continue;
        }
        const VPdfObject* next = parser_->Resolve(item->DictFind("Next"));
        while ((next == nullptr || !next->IsDictionary()) && depth > 0) {
            item = stack[--depth];
            next = parser_->Resolve(item->DictFind("Next"));
        }
        item = next;
    }
    return count;
}

// ---- Writer ---------------------------------------------------------------------------------

VPdfCarryWriter::VPdfCarryWriter(VPdfCarrySource* const* sources, int32_t count)
    : sources_(sources), sourceCount_(sources != nullptr && count > 0 ? count : 0) {}

VPdfCarryWriter::~VPdfCarryWriter() = default;

int32_t VPdfCarryWriter::AddPageForm(int32_t source, int32_t pageIndex) {
    if (source < 0 || source >= sourceCount_ || sources_[source] == nullptr || pageIndex < 0 ||
        pageIndex >= sources_[source]->PageCount() || !pageForms_.Push({source, pageIndex}))
        return -1;
    return pageForms_.Count() - 1;
}

bool VPdfCarryWriter::AddSheet(float width, float height, const VByteBuffer& content,
                               const VString& resources, const VPdfCarryPlacement* placed) {
    if (!(width > 0 && height > 0 && width < 1e6f && height < 1e6f)) return false;
    if (placed != nullptr) {
        if (placed->source < 0 || placed->source >= sourceCount_ || sources_[placed->source] == nullptr ||
            placed->pageIndex < 0 || placed->pageIndex >= sources_[placed->source]->PageCount())
            return false;
        for (const double v : placed->matrix)
            if (!std::isfinite(v) || std::fabs(v) > 1e6) return false;
    }
    Sheet sheet{width,
                height,
                content,
                resources,
                placed != nullptr,
                placed != nullptr ? *placed : VPdfCarryPlacement()};
    if (sheet.content.Size() != content.Size() || sheet.resources.Length() != resources.Length() ||
        !sheets_.Push(std::move(sheet)))
        return false;
    VPdfCarryPage page;
    page.sheet = sheets_.Count() - 1;
    if (pages_.Push(page)) return true;
    sheets_.Truncate(sheets_.Count() - 1);
    return false;
}

bool VPdfCarryWriter::AddPage(const VPdfCarryPage& page) {
    if (page.sheet != -1) return false;
    if (page.source < 0 || page.source >= sourceCount_ || sources_[page.source] == nullptr) return false;
    if (page.pageIndex < 0 || page.pageIndex >= sources_[page.source]->PageCount()) return false;
    if (page.overlay < -1 || page.overlay >= overlays_.Count()) return false;
    if (page.redaction < -1 || page.redaction >= redactions_.Count()) return false;
    if (page.pictures < -1 || page.pictures >= pictureSets_.Count()) return false;
    return pages_.Push(page);
}

bool VPdfCarryWriter::AddAllPages(int32_t source) {
    if (source < 0 || source >= sourceCount_ || sources_[source] == nullptr) return false;
    for (int32_t i = 0; i < sources_[source]->PageCount(); ++i) {
        VPdfCarryPage page;
        page.source = source;
        page.pageIndex = i;
        if (!AddPage(page)) return false;
    }
    return true;
}

int32_t VPdfCarryWriter::AddRedaction(const VPdfRedactBox* boxes, int32_t count, uint32_t colour,
                                      bool textOnly) {
    if (boxes == nullptr || count <= 0 || !redactions_.EnsureRoom()) return -1;
    Redaction redaction{redactionBoxes_.Count(), 0, colour & 0xFFFFFFu, textOnly, 0};
    for (int32_t i = 0; i < count; ++i) {
        VPdfRedactBox b = boxes[i];
        if (!(std::isfinite(b.x0) && std::isfinite(b.y0) && std::isfinite(b.x1) && std::isfinite(b.y1)))
            continue;
        if (b.x0 > b.x1) std::swap(b.x0, b.x1);
        if (b.y0 > b.y1) std::swap(b.y0, b.y1);
        if (!redactionBoxes_.Push(b)) {
            redactionBoxes_.Truncate(redaction.first);
            return -1;
        }
        ++redaction.count;
    }
    if (redaction.count == 0 || !redactions_.Push(redaction)) return -1;
    return redactions_.Count() - 1;
}

int32_t VPdfCarryWriter::ReplacedPictures(int32_t redaction) const {
    return redaction >= 0 && redaction < redactions_.Count() ? redactions_[redaction].replaced : 0;
}

int32_t VPdfCarryWriter::AddPictureEdits(const VPdfPictureEdit* edits, int32_t count) {
    if (edits == nullptr || count <= 0 || !pictureSets_.EnsureRoom()) return -1;
    const PictureEdits set{pictureEdits_.Count(), count};
    for (int32_t i = 0; i < count; ++i) {
        const bool sound =
            edits[i].action != VPdfPictureEdit::kReplace ||
            (edits[i].object >= 0 && edits[i].object < embedded_.Count() && !edits[i].name.IsEmpty());
        if (!sound || !pictureEdits_.Push(edits[i])) {
            pictureEdits_.Truncate(set.first);
            return -1;
        }
    }
    if (!pictureSets_.Push(set)) {
        pictureEdits_.Truncate(set.first);
        return -1;
    }
    return pictureSets_.Count() - 1;
}

int32_t VPdfCarryWriter::AddOverlay(const VByteBuffer& content, const VString& resources,
                                    const float box[4]) {
    if (!overlays_.EnsureRoom()) return -1;
    Overlay overlay;
    overlay.content = content;
    overlay.resources = resources;
    for (int32_t i = 0; i < 4; ++i) overlay.box[i] = box[i];
    if (overlay.content.Size() != content.Size()) return -1;
    if (!overlays_.Push(std::move(overlay))) return -1;
    return overlays_.Count() - 1;
}

int32_t VPdfCarryWriter::AddSharedObject(const VString& text, const VByteBuffer* streamData, bool asStored) {
    Embedded embedded;
    embedded.stream = streamData != nullptr;
    embedded.asStored = asStored;
    if (streamData != nullptr) embedded.data = *streamData;
    embedded.text = text;
    if ((streamData != nullptr && embedded.data.Size() != streamData->Size()) ||
        embedded.text.Length() != text.Length() || !embedded_.Push(std::move(embedded)))
        return -1;
    return embedded_.Count() - 1;
}

namespace {

// Output gathered before a write to the file. A quarter MiB: the block is faulted in once and
// reused; a MiB (as before) cost a merge of 1.4 MB some 150 more page faults for no fewer writes
// that mattered.
constexpr int32_t kFlushBytes = 1 << 18;
constexpr int32_t kMaxNameTreeDepth = 32;           // levels of a name tree followed
constexpr int32_t kMaxNamedDestinations = 1 << 20;  // named destinations carried per write
constexpr int32_t kMaxFieldDepth = 32;              // field tree levels searched for widgets
// What covered pixels of a redacted picture become: blank paper, whatever colour covers them
// (the cover is drawn over them; without it they read as nothing).
constexpr uint32_t kBlankedPixel = 0xFFFFFF;
// Widest or tallest picture whose samples a redaction writes back as they are.
constexpr int32_t kMaxSampleSide = 1 << 24;

// A name or string's bytes compared as unsigned bytes, shorter first on a common prefix.
int32_t CompareBytes(const VByteBuffer& a, const VByteBuffer& b) {
    const uint32_t n = std::min(a.Size(), b.Size());
    const int c = n > 0 ? memcmp(a.Data(), b.Data(), n) : 0;
    if (c != 0) return c;
    return a.Size() < b.Size() ? -1 : a.Size() > b.Size() ? 1 : 0;
}

// A source object placed on a sheet: an annotation (on output page `page`), or a source page
// (whose first sheet is output page `page`).
struct SheetPlaced {
    int32_t source;
    int32_t number;
    int32_t page;
};

bool PlacedBefore(const SheetPlaced& a, const SheetPlaced& b) {
    return a.source != b.source ? a.source < b.source : a.number < b.number;
}

// Point (x, y) through m (ISO 32000-1 §8.3.4: x' = a x + c y + e, y' = b x + d y + f).
void MapPoint(const double m[6], double x, double y, double* ox, double* oy) {
    *ox = m[0] * x + m[2] * y + m[4];
    *oy = m[1] * x + m[3] * y + m[5];
}

// The box x0 y0 x1 y1 of the four corners of box mapped by m.
void MapBox(const double m[6], const double box[4], double out[4]) {
    out[0] = out[1] = INFINITY;
    out[2] = out[3] = -INFINITY;
    for (const double x : {box[0], box[2]}) {
        for (const double y : {box[1], box[3]}) {
            double px = 0, py = 0;
            MapPoint(m, x, y, &px, &py);
            out[0] = std::min(out[0], px);
            out[1] = std::min(out[1], py);
            out[2] = std::max(out[2], px);
            out[3] = std::max(out[3], py);
        }
    }
}

// Whether m turns or mirrors (anything but a scale and a shift).
bool MatrixTurns(const double m[6]) { return m[1] != 0 || m[2] != 0 || m[0] < 0 || m[3] < 0; }

// One named destination of a source.
struct NamedDestination {
    VByteBuffer name;                   // as the source names it
    VByteBuffer outName;                // as the output names it
    int32_t source = 0;                 // source index
    const VPdfObject* value = nullptr;  // the destination (owned by the source's parser)
};

// A top-level field renamed on a clash.
struct FieldRename {
    int32_t source;
    int32_t number;  // the field's object number in its source
    VByteBuffer name;
};

// The text of the pending object stream: a plain growing block whose appends, most of a copy's
// work (a few bytes each), cost a bounds check and a copy. A failed growth appends nothing.
class ObjectText {
public:
    ObjectText() = default;
    ~ObjectText() { VFree(data_); }
    ObjectText(const ObjectText&) = delete;
    ObjectText& operator=(const ObjectText&) = delete;

    const char* Data() const { return data_; }
    int32_t Length() const { return length_; }
    bool IsEmpty() const { return length_ == 0; }
    // Empties the text; the block stays for the next stream.
    void Clear() { length_ = 0; }
    void Reserve(int32_t n) {
        if (n > capacity_) (void)Grow(n - length_);
    }
    void AppendBytes(const void* bytes, int32_t n) {
        if (n <= 0 || (n > capacity_ - length_ && !Grow(n))) return;
        std::memcpy(data_ + length_, bytes, size_t(n));
        length_ += n;
    }
    // Room for n more bytes (false when the block cannot grow), then appends within it without
    // a check each: the token copy's many short pieces.
    bool EnsureRoom(int32_t n) { return n <= capacity_ - length_ || Grow(n); }
    void AppendInRoom(const void* bytes, int32_t n) {
        std::memcpy(data_ + length_, bytes, size_t(n));
        length_ += n;
    }
    void AppendByteInRoom(char c) { data_[length_++] = c; }

private:
    bool Grow(int32_t n) {
        const int64_t need = int64_t(length_) + n;
        if (need > int64_t(0x7FFFFFFF)) return false;
        int64_t room = std::max<int64_t>(need, int64_t(capacity_) + capacity_ / 2 + 256);
        room = std::min<int64_t>(room, 0x7FFFFFFF);
        char* grown = static_cast<char*>(VRealloc(data_, uint64_t(room)));
        if (grown == nullptr) return false;
        data_ = grown;
        capacity_ = int32_t(room);
        return true;
    }
    char* data_ = nullptr;
    int32_t length_ = 0;
    int32_t capacity_ = 0;
};

// Objects are copied token by token where they can be (CopyTokens); cleared by a test.
std::atomic<bool> g_tokenCopy{true};

// A stream written already, for merging duplicates.
struct WrittenStream {
    uint64_t hash;
    int32_t out;
    int32_t source;
    int32_t number;
};

uint64_t Fnv64(const void* data, uint64_t n, uint64_t h = 1469598103934665603ull) {
    const auto* p = static_cast<const uint8_t*>(data);
    for (uint64_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
    return h;
}

}  // namespace

struct VPdfCarryWriter::Impl {
    VPdfCarryWriter& w;
    const VPdfCarryOptions& opt;
    int64_t fd;
    VByteBuffer* mem;
    VByteBuffer pending;
    int64_t droppedAt = 0;  // flushed when the sources' pages last went back
    int64_t flushed = 0;
    VPdfCarryStatus status = VPdfCarryStatus::kOk;

    VGrowArray<int64_t> offsets;                 // by output number; 0: not written
    int32_t next = 1;                            // next free output number
    VGrowArray<int64_t> base;                    // per source: first slot of its numbers in map
    VGrowArray<int32_t> map;                     // source number -> output number; -1: written as null
    static constexpr int32_t kDroppedPage = -2;  // a map value: a page the output does not carry
    struct Queued {
        int32_t source;
        int32_t number;
        int32_t out;
    };
    VGrowArray<Queued> queue;
    int32_t head = 0;
    VGrowArray<int32_t> pageNumbers;       // output number of each output page
    VGrowArray<int32_t> overlayForms;      // output number of each overlay's form (0: not yet)
    VGrowArray<int32_t> pageFormNumbers;   // output number of each page form (0: not yet)
    VGrowArray<SheetPlaced> placedAnnots;  // annotations written onto sheets, sorted
    VGrowArray<SheetPlaced> placedPages;   // source pages drawn on sheets, their first, sorted
    VGrowArray<int32_t> embeddedNumbers;
    VGrowArray<NamedDestination> dests;    // sorted by outName once collected
    VGrowArray<int32_t> renamedDests;      // indices into dests of renamed ones, by (source, name)
    VGrowArray<FieldRename> fieldRenames;  // sorted by (source, number)
    VGrowArray<WrittenStream> streams;     // for merging duplicates, sorted on insertion
    VPdfCarryReport report;

    VPdfSecurityHandler outHandler;
    bool encrypt = false;
    int32_t encryptNumber = 0;
    uint8_t id[16] = {};
    int32_t qStream = 0;  // "q" that opens a page's own content under an overlay

    Impl(VPdfCarryWriter& writer, const VPdfCarryOptions& options, int64_t handle, VByteBuffer* out)
        : w(writer), opt(options), fd(handle), mem(out) {
        for (int32_t i = 0; i < w.redactions_.Count(); ++i) w.redactions_[i].replaced = 0;
    }

    bool Fail(VPdfCarryStatus s) {
        if (status == VPdfCarryStatus::kOk) status = s;
        return false;
    }
    bool Ok() const { return status == VPdfCarryStatus::kOk; }
    VPdfCarrySource& Src(int32_t s) { return *w.sources_[s]; }
    VPdfParser& P(int32_t s) { return *w.sources_[s]->parser_; }

    // ---- Output -------------------------------------------------------------------------
    int64_t Offset() const { return mem != nullptr ? int64_t(mem->Size()) : flushed + pending.Size(); }

    bool FlushPending() {
        const uint8_t* p = pending.Data();
        int64_t left = pending.Size();
        while (left > 0) {
            const int32_t wrote = VFileIoWrite(fd, p, int32_t(std::min<int64_t>(left, 1 << 30)));
            if (wrote <= 0) return Fail(VPdfCarryStatus::kWriteFailed);
            p += wrote;
            left -= wrote;
        }
        flushed += pending.Size();
        pending.Truncate(0);
        LetSourcePagesGo();
        return true;
    }
    // Reading an object maps the file's pages around it (the kernel maps a window of them on a
    // fault), and those outside the streams, whose pages go back as they are copied, would
    // stay: at every kDropSourcesEvery bytes written the mapped sources' pages go back whole, so
    // the memory a large file's copy holds follows what is written since, not the file. Pages
    // still needed are read again from the page cache.
    void LetSourcePagesGo() {
        if (flushed - droppedAt < kDropSourcesEvery) return;
        droppedAt = flushed;
        for (int32_t s = 0; s < w.sourceCount_; ++s) VSysDropMappedPages(P(s).Data(), P(s).Length());
    }

    bool Put(const void* bytes, int64_t length) {
        if (!Ok()) return false;
        if (length <= 0) return true;
        if (Offset() + length > kVPdfCarryMaxOutputBytes) return Fail(VPdfCarryStatus::kTooLarge);
        if (mem != nullptr) {
            if (Offset() + length > int64_t(kVPdfMaxOutputBytes)) return Fail(VPdfCarryStatus::kTooLarge);
            return VPdfAppendBytes(*mem, bytes, int32_t(length)) || Fail(VPdfCarryStatus::kNoMemory);
        }
        if (length >= kFlushBytes) {
            // Large stream data goes straight to the file rather than through the gathering block.
            if (!FlushPending()) return false;
            const auto* p = static_cast<const uint8_t*>(bytes);
            int64_t left = length;
            while (left > 0) {
                const int32_t wrote = VFileIoWrite(fd, p, int32_t(std::min<int64_t>(left, 1 << 30)));
                if (wrote <= 0) return Fail(VPdfCarryStatus::kWriteFailed);
                p += wrote;
                left -= wrote;
            }
            flushed += length;
            LetSourcePagesGo();
            return true;
        }
        if (!VPdfAppendBytes(pending, bytes, int32_t(length))) return Fail(VPdfCarryStatus::kNoMemory);
        return int64_t(pending.Size()) < kFlushBytes || FlushPending();
    }
    bool Put(const VString& text) { return Put(text.Data(), text.Length()); }
    bool Put(const char* text) { return Put(text, int64_t(strlen(text))); }

    // Appends to an object's text; a failed growth fails the write.
    template <class Text> void Add(Text& text, const void* bytes, int32_t length) {
        const int32_t before = text.Length();
        text.AppendBytes(bytes, length);
        if (text.Length() != before + length) Fail(VPdfCarryStatus::kNoMemory);
    }
    // A literal's length is known where it is written: the many short pieces of an object's text
    // ("<<", " ", "null") are appended without a strlen each.
    template <class Text, size_t N> void Add(Text& text, const char (&piece)[N]) {
        Add(text, piece, int32_t(N - 1));
    }
    template <class Text> void AddText(Text& text, const char* piece) {
        Add(text, piece, int32_t(strlen(piece)));
    }
    template <class Text> void Add(Text& text, const VString& piece) {
        Add(text, piece.Data(), piece.Length());
    }
    // Decimal digits of an integer, without printf: numbers and references are most of a file.
    template <class Text> void AddInteger(Text& text, int64_t value) {
        char buffer[24];
        char* end = buffer + sizeof buffer;
        char* p = end;
        const bool negative = value < 0;
        uint64_t magnitude = negative ? 0 - uint64_t(value) : uint64_t(value);
        do {
            *--p = char('0' + magnitude % 10);
            magnitude /= 10;
        } while (magnitude != 0);
        if (negative) *--p = '-';
        Add(text, p, int32_t(end - p));
    }
    template <class Text> void AddRef(Text& text, int32_t number) {
        AddInteger(text, number);
        Add(text, " 0 R", 4);
    }
    template <class Text> void AddName(Text& text, const VString& name) {
        // ISO 32000-1 §7.3.5: bytes outside "!".."~", delimiters and "#" as #xx; NUL cannot be written.
        static const char kHex[] = "0123456789ABCDEF";
        char buffer[256];
        int32_t used = 0;
        buffer[used++] = '/';
        for (int32_t i = 0; i < name.Length(); ++i) {
            const uint8_t c = uint8_t(name.Data()[i]);
            if (used > int32_t(sizeof buffer) - 4) {
                Add(text, buffer, used);
                used = 0;
            }
            if (c == 0) continue;
            if (c < '!' || c > '~' || c == '#' || c == '/' || c == '%' || c == '(' || c == ')' || c == '<' ||
                c == '>' || c == '[' || c == ']' || c == '{' || c == '}') {
                buffer[used++] = '#';
                buffer[used++] = kHex[c >> 4];
                buffer[used++] = kHex[c & 15];
            } else {
                buffer[used++] = char(c);
            }
        }
        Add(text, buffer, used);
    }
    template <class Text> void AddNumber(Text& text, double value) {
        if (value == std::floor(value) && std::fabs(value) < 1e15) {
            AddInteger(text, int64_t(value));
            return;
        }
        // Reals without an exponent (ISO 32000-1 §7.3.3) to six decimals, trailing zeros cut. Below
        // 1e9 the value in millionths, rounded, fits a double's 53 bits, so the digits are made
        // without printf, whose exact decimal expansion took a tenth of a merge's time.
        if (std::fabs(value) < 1e9) {
            const int64_t millionths = std::llround(value * 1e6);
            if (millionths == 0) {
                Add(text, "0", 1);
                return;
            }
            uint64_t magnitude = millionths < 0 ? 0 - uint64_t(millionths) : uint64_t(millionths);
            uint64_t fraction = magnitude % 1000000;
            char digits[32];
            char* end = digits + sizeof digits;
            char* p = end;
            if (fraction != 0) {
                int places = 6;
                while (fraction % 10 == 0) {
                    fraction /= 10;
                    --places;
                }
                while (places-- > 0) {
                    *--p = char('0' + fraction % 10);
                    fraction /= 10;
                }
                *--p = '.';
            }
            magnitude /= 1000000;
            do {
                *--p = char('0' + magnitude % 10);
                magnitude /= 10;
            } while (magnitude != 0);
            if (millionths < 0) *--p = '-';
            Add(text, p, int32_t(end - p));
            return;
        }
        // Room for any finite double in %.6f (309 integer digits, the sign, the point and six).
        char buffer[400];
        int n;
        if (!std::isfinite(value)) {
            n = snprintf(buffer, sizeof buffer, "0");
        } else if (value == std::floor(value) && std::fabs(value) < 1e15) {
            n = snprintf(buffer, sizeof buffer, "%.0f", value);
        } else {
            n = snprintf(buffer, sizeof buffer, "%.6f", value);
            if (n < 1 || n >= int(sizeof buffer)) n = snprintf(buffer, sizeof buffer, "0");
            while (n > 1 && buffer[n - 1] == '0') --n;
            if (n > 1 && buffer[n - 1] == '.') --n;
            if (n == 2 && buffer[0] == '-' && buffer[1] == '0') {
                buffer[0] = '0';
                n = 1;
            }
        }
        Add(text, buffer, n);
    }
    template <class Text> void AddHex(Text& text, const uint8_t* bytes, int32_t length) {
        static const char kHex[] = "0123456789ABCDEF";
        Add(text, "<", 1);
        char chunk[128];
        int32_t used = 0;
        for (int32_t i = 0; i < length; ++i) {
            chunk[used++] = kHex[bytes[i] >> 4];
            chunk[used++] = kHex[bytes[i] & 15];
            if (used == int32_t(sizeof chunk)) {
                Add(text, chunk, used);
                used = 0;
            }
        }
        Add(text, chunk, used);
        Add(text, ">", 1);
    }
    // A string token for output object out: encrypted for it when the output is.
    template <class Text> void AddString(Text& text, const uint8_t* bytes, int32_t length, int32_t out) {
        if (encrypt && out > 0 && out != encryptNumber) {
            const VByteBuffer sealed =
                VPdfSecurityHandler::CryptObjectData(&outHandler, out, 0, bytes, length, false);
            if (length > 0 && sealed.Size() == 0) {
                Fail(VPdfCarryStatus::kNoMemory);
                return;
            }
            AddHex(text, sealed.Data(), int32_t(sealed.Size()));
            return;
        }
        // Printable text as a literal string (ISO 32000-1 §7.3.4.2: parentheses and the backslash
        // escaped), half the size of its hex form; other bytes, which a literal would carry only
        // escaped or subject to its end-of-line rules, in hex.
        bool printable = length > 0;
        for (int32_t i = 0; i < length && printable; ++i) printable = bytes[i] >= 0x20 && bytes[i] <= 0x7E;
        if (printable) {
            char chunk[256];
            int32_t used = 0;
            chunk[used++] = '(';
            for (int32_t i = 0; i < length; ++i) {
                if (used > int32_t(sizeof chunk) - 2) {
                    Add(text, chunk, used);
                    used = 0;
                }
                const char c = char(bytes[i]);
                if (c == '(' || c == ')' || c == '\\') chunk[used++] = '\\';
                chunk[used++] = c;
            }
            Add(text, chunk, used);
            Add(text, ")", 1);
            return;
        }
        AddHex(text, bytes, length);
    }
    template <class Text> void AddTextString(Text& text, const VString& utf8, int32_t out) {
        bool ascii = true;
        for (int32_t i = 0; i < utf8.Length(); ++i) ascii = ascii && uint8_t(utf8.Data()[i]) < 0x80;
        if (ascii) {
            AddString(text, reinterpret_cast<const uint8_t*>(utf8.Data()), utf8.Length(), out);
            return;
        }
        const VByteBuffer units = VPdfUtf8ToUtf16Be(utf8, true);
        AddString(text, units.Data(), int32_t(units.Size()), out);
    }

    bool BeginObject(int32_t out) {
        if (!Ok()) return false;
        if (out < 1 || out >= offsets.Count()) return Fail(VPdfCarryStatus::kNoMemory);
        offsets[out] = Offset();
        ++report.objects;
        char header[32];
        const int n = snprintf(header, sizeof header, "%d 0 obj\n", out);
        return Put(header, n);
    }
    bool WriteObject(int32_t out, const VString& body) {
        if (packing) return Pack(out, body);
        return BeginObject(out) && Put(body) && Put("\nendobj\n");
    }

    // ---- Object streams -------------------------------------------------------------------
    static constexpr int32_t kObjectsPerStream = 200;
    static constexpr int32_t kObjectStreamBytes = 1 << 18;
    bool packing = false;             // objects go into object streams
    ObjectText packHeader;            // "number offset" pairs of the pending stream
    ObjectText packBodies;            // the pending objects
    ObjectText packJoined;            // header and objects of the stream being written
    VGrowArray<int32_t> packPending;  // their numbers
    struct Packed {
        int32_t stream;  // the object stream holding the object, 0: none
        int32_t index;   // its position there
    };
    VGrowArray<Packed> packed;  // by output number

    bool Pack(int32_t out, const VString& body) {
        if (!Ok()) return false;
        const int32_t at = PackStart();
        Add(packBodies, body);
        return PackAdded(out, at);
    }
    // Where the next packed object's body goes: the end of the pending bodies, which get room for
    // a whole object stream when they begin, not the many small growths of a string.
    int32_t PackStart() {
        if (packBodies.IsEmpty()) packBodies.Reserve(kObjectStreamBytes + (kObjectStreamBytes >> 3));
        return packBodies.Length();
    }
    // The body of out was added to the pending bodies at offset at.
    bool PackAdded(int32_t out, int32_t at) {
        if (!Ok()) return false;
        AddInteger(packHeader, out);
        Add(packHeader, " ", 1);
        AddInteger(packHeader, at);
        Add(packHeader, " ", 1);
        Add(packBodies, "\n", 1);
        if (!packPending.Push(out)) return Fail(VPdfCarryStatus::kNoMemory);
        ++report.objects;
        if (packPending.Count() >= kObjectsPerStream || packBodies.Length() >= kObjectStreamBytes)
            return FlushPack();
        return Ok();
    }
    bool FlushPack() {
        if (packPending.Count() == 0) return Ok();
        const int32_t stream = Take();
        const int32_t known = packed.Count();
        if (stream == 0 || !packed.Resize(next)) return Fail(VPdfCarryStatus::kNoMemory);
        for (int32_t k = known; k < next; ++k) packed[k] = {0, 0};
        // The joined stream and the pending text keep their blocks from one object stream to the
        // next: blocks this size come fresh from the system each time (every page faulted in
        // again) when they are freed and taken anew.
        ObjectText& data = packJoined;
        data.Clear();
        Add(data, packHeader.Data(), packHeader.Length());
        const int32_t first = data.Length();
        Add(data, packBodies.Data(), packBodies.Length());
        const VString entries = VString::Format("/Type /ObjStm /N %d /First %d", packPending.Count(), first);
        packing = false;
        const bool written =
            Ok() && WriteOwnStream(stream, entries.Data(), reinterpret_cast<const uint8_t*>(data.Data()),
                                   data.Length());
        packing = true;
        if (!written) return false;
        for (int32_t i = 0; i < packPending.Count(); ++i) {
            packed[packPending[i]] = {stream, i};
        }
        packPending.Truncate(0);
        packHeader.Clear();
        packBodies.Clear();
        return Ok();
    }
    // The cross-reference stream with every entry, packed ones as type 2.
    bool WriteXrefStream(int32_t catalog, int32_t info) {
        if (!FlushPack()) return false;
        packing = false;
        const int32_t self = Take();
        if (self == 0) return false;
        const int32_t size = next;
        offsets[self] = Offset();
        VByteBuffer rows;
        if (!rows.Resize(uint32_t(size) * 8)) return Fail(VPdfCarryStatus::kNoMemory);
        uint8_t* row = rows.MutableData();
        for (int32_t i = 0; i < size; ++i, row += 8) {
            const Packed p = i < packed.Count() ? packed[i] : Packed{0, 0};
            uint64_t field2 = 0, field3 = 0;
            uint8_t type = 0;
            if (p.stream > 0) {
                type = 2;
                field2 = uint64_t(p.stream);
                field3 = uint64_t(p.index);
            } else if (i > 0 && offsets[i] > 0) {
                type = 1;
                field2 = uint64_t(offsets[i]);
            } else if (i == 0) {
                field3 = 0xFFFF;
            }
            row[0] = type;
            for (int32_t b = 0; b < 5; ++b) row[1 + b] = uint8_t(field2 >> (8 * (4 - b)));
            row[6] = uint8_t(field3 >> 8);
            row[7] = uint8_t(field3);
        }
        const VString idHex = VPdfHexString(id, 16);
        const VString entries =
            VString::Format("/Type /XRef /Size %d /W [ 1 5 2 ] /Root %d 0 R /Info %d 0 R /ID [ %s %s ]", size,
                            catalog, info, idHex.Data(), idHex.Data());
        if (!WriteOwnStream(self, entries.Data(), rows.Data(), int32_t(rows.Size()))) return false;
        return Put(VString::Format("startxref\n%lld\n%%%%EOF\n", static_cast<long long>(offsets[self])));
    }

    // ---- Numbers --------------------------------------------------------------------------
    // A fresh output number; 0 past the limit.
    int32_t Take() {
        if (next >= VPdfLimits::kMaxObjectNumber * 8) {
            Fail(VPdfCarryStatus::kTooManyObjects);
            return 0;
        }
        if (!offsets.Resize(next + 1)) {
            Fail(VPdfCarryStatus::kNoMemory);
            return 0;
        }
        offsets[next] = 0;
        return next++;
    }
    int32_t* Slot(int32_t s, int32_t number) {
        if (number < 1 || number > P(s).HighestObjectNumber()) return nullptr;
        return &map[int32_t(base[s] + number)];
    }
    // The output number of source object number (queued for writing on first sight); -1 for an
    // object written as null (missing, a page left out, the page tree).
    int32_t NumberFor(int32_t s, int32_t number) {
        int32_t* slot = Slot(s, number);
        if (slot == nullptr) return -1;
        if (*slot != 0) return *slot;
        // Whether the object is there is asked of the table: fetching it here would keep every
        // object of the source in the parser's cache until the write ends.
        const VPdfXrefEntry* entry = P(s).FindXrefEntry(number);
        const bool located =
            entry != nullptr && (entry->type == kVPdfXrefOffset || entry->type == kVPdfXrefCompressed);
        const VPdfObject* object = located && !opt.mergeDuplicateStreams ? nullptr : P(s).GetObject(number);
        if (!located && object == nullptr) {
            *slot = -1;
            return -1;
        }
        // Hashed once: the same hash finds an earlier copy and files this one.
        const uint64_t hash =
            object != nullptr && opt.mergeDuplicateStreams && object->IsStream() ? StreamHash(s, *object) : 0;
        if (hash != 0) {
            const int32_t same = FindSameStream(s, number, *object, hash);
            if (same > 0) {
                *slot = same;
                ++report.mergedStreams;
                return same;
            }
        }
        const int32_t out = Take();
        if (out == 0) return -1;
        *slot = out;
        if (!queue.Push({s, number, out})) {
            Fail(VPdfCarryStatus::kNoMemory);
            return -1;
        }
        if (hash != 0) RememberStream(s, number, hash, out);
        return out;
    }

    // ---- Duplicate streams ----------------------------------------------------------------
    bool StreamBytes(int32_t s, const VPdfObject& stream, const uint8_t** bytes, int32_t* length) {
        VPdfParser& parser = P(s);
        if (stream.streamOffset < 0 || stream.streamLength < 0 ||
            int64_t(stream.streamOffset) + stream.streamLength > parser.Length())
            return false;
        *bytes = parser.Data() + stream.streamOffset;
        *length = stream.streamLength;
        return true;
    }
    uint64_t StreamHash(int32_t s, const VPdfObject& stream) {
        const uint8_t* bytes = nullptr;
        int32_t length = 0;
        if (!StreamBytes(s, stream, &bytes, &length)) return 0;
        const VString dict = DictionaryKey(stream);
        // Eight bytes a step: a byte-wise hash of a large scan's pictures took most of a compress.
        const uint64_t hash = VXxHash64(bytes, length, Fnv64(dict.Data(), uint64_t(dict.Length())));
        // Looking for duplicates reads every stream of the file once before any is written: the
        // pages of a mapped source go back as soon as they are hashed, or a large scan's whole
        // file would become resident.
        VSysDropMappedPages(bytes, length);
        return hash;
    }
    // The dictionary's entries other than /Length, as text with the source's references; two
    // streams of one source with equal text and bytes are the same object.
    VString DictionaryKey(const VPdfObject& stream) {
        VPdfObject copy = stream;
        copy.streamOffset = -1;
        VPdfObject stripped = VPdfObject::MakeDictionary();
        for (int32_t i = 0; i < copy.entryCount; ++i)
            if (!(copy.keys[i] == "Length")) stripped.DictSet(copy.keys[i], copy.values[i]);
        return stripped.Serialize();
    }
    int32_t FindSameStream(int32_t s, int32_t number, const VPdfObject& stream, uint64_t hash) {
        int32_t lo = 0, hi = streams.Count();
        while (lo < hi) {
            const int32_t mid = (lo + hi) / 2;
            if (streams[mid].hash < hash) lo = mid + 1;
            else hi = mid;
        }
        for (int32_t i = lo; i < streams.Count() && streams[i].hash == hash; ++i) {
            const WrittenStream& other = streams[i];
            // References differ between sources: only a source's own streams are compared.
            if (other.source != s || other.number == number) continue;
            const VPdfObject* them = P(s).GetObject(other.number);
            const uint8_t *a = nullptr, *b = nullptr;
            int32_t la = 0, lb = 0;
            if (them == nullptr || !StreamBytes(s, stream, &a, &la) || !StreamBytes(s, *them, &b, &lb))
                continue;
            const bool same = la == lb && (la == 0 || memcmp(a, b, size_t(la)) == 0) &&
                              DictionaryKey(stream) == DictionaryKey(*them);
            VSysDropMappedPages(a, la);
            VSysDropMappedPages(b, lb);
            if (same) return other.out;
        }
        return 0;
    }
    void RememberStream(int32_t s, int32_t number, uint64_t hash, int32_t out) {
        if (!streams.EnsureRoom()) return;
        int32_t at = streams.Count();
        if (!streams.Push({hash, out, s, number})) return;
        while (at > 0 && streams[at - 1].hash > hash) {
            std::swap(streams[at - 1], streams[at]);
            --at;
        }
    }

    // ---- Values ---------------------------------------------------------------------------
    // The output name of a named destination of source s, or null when it keeps its name.
    const VByteBuffer* RenamedDestination(int32_t s, const VByteBuffer& name) {
        int32_t lo = 0, hi = renamedDests.Count();
        while (lo < hi) {
            const int32_t mid = (lo + hi) / 2;
            const NamedDestination& d = dests[renamedDests[mid]];
            const int c = d.source != s ? (d.source < s ? -1 : 1) : CompareBytes(d.name, name);
            if (c < 0) lo = mid + 1;
            else hi = mid;
        }
        if (lo < renamedDests.Count()) {
            const NamedDestination& d = dests[renamedDests[lo]];
            if (d.source == s && CompareBytes(d.name, name) == 0) return &d.outName;
        }
        return nullptr;
    }
    // A destination given by name (ISO 32000-1 §12.3.2.3), as a string of its output name.
    template <class Text>
    void AddDestinationName(Text& text, int32_t s, const VPdfObject& value, int32_t out) {
        VByteBuffer name = value.IsName()
                               ? VByteBuffer::FromBytes(value.name.Data(), uint32_t(value.name.Length()))
                               : P(s).GetStringBytes(value);
        if (const VByteBuffer* renamed = RenamedDestination(s, name)) name = *renamed;
        AddString(text, name.Data(), int32_t(name.Size()), out);
    }
    const VByteBuffer* RenamedField(int32_t s, int32_t number) {
        int32_t lo = 0, hi = fieldRenames.Count();
        while (lo < hi) {
            const int32_t mid = (lo + hi) / 2;
            const FieldRename& r = fieldRenames[mid];
            if (r.source < s || (r.source == s && r.number < number)) lo = mid + 1;
            else hi = mid;
        }
        if (lo < fieldRenames.Count() && fieldRenames[lo].source == s && fieldRenames[lo].number == number)
            return &fieldRenames[lo].name;
        return nullptr;
    }

    // Copies value of source s into text, references renumbered, for output object out.
    // objectNumber: the source object the value is (0 inside it).
    template <class Text>
    void Copy(Text& text, int32_t s, const VPdfObject& value, int32_t out, int32_t depth,
              int32_t objectNumber = 0) {
        if (!Ok()) return;
        if (depth > VPdfLimits::kMaxParseDepth + 1) {
            Fail(VPdfCarryStatus::kTooDeep);
            return;
        }
        switch (value.kind) {
        case kVPdfNull: Add(text, "null"); return;
        case kVPdfBoolean:
            if (value.boolean) Add(text, "true");
            else Add(text, "false");
            return;
        case kVPdfNumber: AddNumber(text, value.number); return;
        case kVPdfString: {
            const VByteBuffer plain = P(s).GetStringBytes(value);
            AddString(text, plain.Data(), int32_t(plain.Size()), out);
            return;
        }
        case kVPdfName: AddName(text, value.name); return;
        case kVPdfReference: {
            int32_t number = NumberFor(s, value.refNumber);
            if (number == kDroppedPage && opt.droppedPagesToLast)
                number = pageNumbers[pageNumbers.Count() - 1];
            if (number > 0) AddRef(text, number);
            else Add(text, "null");
            return;
        }
        case kVPdfArray:
            if (!placedPages.IsEmpty() && value.itemCount >= 2 && value.items[0].IsReference() &&
                value.items[1].kind == kVPdfName) {
                if (const SheetPlaced* placed = FindPlaced(placedPages, s, value.items[0].refNumber)) {
                    CopySheetDestination(text, s, value, out, depth, *placed);
                    return;
                }
            }
            Add(text, "[");
            for (int32_t i = 0; i < value.itemCount; ++i) {
                if (i > 0) Add(text, " ");
                Copy(text, s, value.items[i], out, depth + 1);
            }
            Add(text, "]");
            return;
        case kVPdfDictionary: CopyDictionary(text, s, value, out, depth, objectNumber, nullptr, 0); return;
        }
    }

    bool IsGoToAction(int32_t s, const VPdfObject& dict) {
        const VPdfObject* kind = P(s).Resolve(dict.DictFind("S"));
        return kind != nullptr && kind->IsName("GoTo");
    }

    // Copies a dictionary, leaving out the keys skip names (count of them) and /Length of a
    // stream, which the caller writes.
    template <class Text>
    void CopyDictionary(Text& text, int32_t s, const VPdfObject& dict, int32_t out, int32_t depth,
                        int32_t objectNumber, const char* const* skip, int32_t skipCount) {
        Add(text, "<<");
        const VByteBuffer* fieldName =
            objectNumber > 0 && dict.DictFind("T") != nullptr ? RenamedField(s, objectNumber) : nullptr;
        const bool goTo = dict.DictFind("D") != nullptr && IsGoToAction(s, dict);
        for (int32_t i = 0; i < dict.entryCount && Ok(); ++i) {
            const VString& key = dict.keys[i];
            bool skipped = dict.IsStream() && key == "Length";
            for (int32_t k = 0; k < skipCount && !skipped; ++k) skipped = key == skip[k];
            if (skipped) continue;
            // Names, strings, arrays and dictionaries begin with a delimiter, and a name ends at
            // one (ISO 32000-1 §7.2.2): only a number, a reference, a boolean or null after a key
            // needs a space. A merge's object text is about a tenth shorter to compress and write.
            AddName(text, key);
            const VPdfObject& value = dict.values[i];
            const bool delimited = (fieldName != nullptr && key == "T") || value.kind == kVPdfName ||
                                   value.kind == kVPdfString || value.kind == kVPdfArray ||
                                   value.kind == kVPdfDictionary;
            if (!delimited) Add(text, " ");
            if (fieldName != nullptr && key == "T") {
                AddString(text, fieldName->Data(), int32_t(fieldName->Size()), out);
            } else if (!opt.wholeDocument && (key == "Dest" || (goTo && key == "D")) &&
                       (value.IsString() || value.IsName())) {
                AddDestinationName(text, s, value, out);
            } else {
                Copy(text, s, value, out, depth + 1);
            }
        }
        Add(text, ">>");
    }

    // ---- Objects copied token by token ----------------------------------------------------
    ObjectText tokenText;  // an object being copied, without its references
    struct TokenRef {
        int32_t at;      // where in tokenText the reference goes
        int32_t number;  // the source object it names
        bool space;      // a space goes before it
    };
    VGrowArray<TokenRef> tokenRefs;

    // Whether bytes[0 .. length) are all printable (0x20 .. 0x7E), and there is one at least.
    static bool Printable(const uint8_t* bytes, int32_t length) {
        for (int32_t i = 0; i < length; ++i)
            if (bytes[i] < 0x20 || bytes[i] > 0x7E) return false;
        return length > 0;
    }

    // VPdfLexer::NextTokenSpan inlined into the token copy's loop, which reads every token of
    // most carried objects: the same tokens (a comment goes to the lexer's own reading).
    [[gnu::always_inline]] static inline VPdfTokenSpan QuickToken(VPdfLexer& lexer) {
        const uint8_t* const data = lexer.data;
        const int32_t n = lexer.length;
        int32_t p = lexer.position;
        while (p < n && VPdfIsWhitespace(data[p])) ++p;
        lexer.position = p;
        if (p >= n) return VPdfTokenSpan{nullptr, 0, p};
        const uint8_t c = data[p++];
        if (c == '%') return lexer.NextTokenSpan();
        if (c == '<' || c == '>') {
            if (p < n && data[p] == c) ++p;
        } else if (c != '[' && c != ']' && c != '{' && c != '}' && c != '(' && c != ')') {
            while (p < n && VPdfIsRegular(data[p])) ++p;
        }
        const int32_t start = lexer.position;
        lexer.position = p;
        return VPdfTokenSpan{data + start, p - start, start};
    }

    // One to nine digits and nothing else.
    [[gnu::always_inline]] static inline bool ShortDigits(const VPdfTokenSpan& t) {
        if (t.length < 1 || t.length > 9) return false;
        for (int32_t i = 0; i < t.length; ++i)
            if (uint32_t(t.bytes[i]) - '0' > 9) return false;
        return true;
    }

    // Number syntax (ISO 32000-1 §7.3.3): an optional sign, then digits with at most one ".", at
    // least one digit; as VPdfParseNumberBytes reads it.
    static bool NumberSyntax(const VPdfTokenSpan& t) {
        int32_t i = t.bytes[0] == '+' || t.bytes[0] == '-' ? 1 : 0;
        int32_t digits = 0, points = 0;
        for (; i < t.length; ++i) {
            if (uint32_t(t.bytes[i]) - '0' <= 9) ++digits;
            else if (t.bytes[i] == '.' && points++ == 0) continue;
            else return false;
        }
        return digits > 0;
    }

    template <size_t N> static bool Is(const VPdfTokenSpan& t, const char (&word)[N]) {
        return t.length == int32_t(N - 1) && memcmp(t.bytes, word, N - 1) == 0;
    }

    // Most objects a merge carries (link annotations and their actions, font dictionaries,
    // widths, descriptors) change only in their references' numbers. Such an object is copied
    // from its source bytes a token at a time into the pending object stream: names, numbers and
    // strings as they stand, each "N G R" renumbered, comments and needless white space left out;
    // no value tree is built. Whatever this copy is not sure of gives up (nothing is added or
    // numbered) and the object takes the tree path: an encrypted source or output, a stream
    // whose /Length is not a plain integer followed by "endstream" where it says, a
    // field renamed on a clash, a named destination given as a name or renamed on a clash, a
    // malformed or unusual token (a raw carriage return inside a literal string, whose reading
    // depends on its end-of-line rule; a name byte outside "!".."~" or a bad #xx), a key given
    // twice in a dictionary (the parser keeps one) or a key with #xx, more keys than are
    // remembered for that check, nesting near the parse depth, an object past 4 MiB (where a
    // container may pass the parser's item limit) and an object whose header or "endobj" is not
    // where the table says.
    // Recompression and recoded pictures leave out more of a stream's entries, so they keep the
    // tree path for every object, as do pages drawn on sheets: their annotations, and any
    // destination that leads to such a page, are mapped onto the sheet as they are copied. A stream is
    // written with its data as stored (CopyStreamTokens), any other object into the pending object stream.
    // True when the object was copied, with the write's outcome in *result; false (nothing added, nothing
    // numbered) for the tree path.
    bool CopyTokens(int32_t s, int32_t number, int32_t out, bool* result) {
        if (!g_tokenCopy || encrypt || Src(s).encrypted_ || !packing || opt.flateLevel > 0 ||
            opt.pictures != nullptr || !placedPages.IsEmpty() || !placedAnnots.IsEmpty())
            return false;
        if (fieldRenames.Count() > 0 && RenamedField(s, number) != nullptr) return false;
        VPdfParser& parser = P(s);
        const VPdfXrefEntry* entry = parser.FindXrefEntry(number);
        if (entry == nullptr) return false;
        VPdfLexer lexer{parser.Data(), parser.Length(), 0};
        const bool compressed = entry->type == kVPdfXrefCompressed;
        if (entry->type == kVPdfXrefOffset) {
            if (entry->location < 0 || entry->location >= parser.Length()) return false;
            lexer.position = entry->location;
            const VPdfTokenSpan n = QuickToken(lexer);
            const VPdfTokenSpan g = QuickToken(lexer);
            const VPdfTokenSpan obj = QuickToken(lexer);
            if (!n.IsDigits() || n.length > 9 || !g.IsDigits() || !Is(obj, "obj") ||
                VPdfParseIntBytes(n.bytes, n.length) != number)
                return false;
        } else if (compressed) {
            const VPdfObject reference = VPdfObject::MakeReference(number, entry->generation);
            if (!parser.LocateForOneUse(&reference, &lexer)) return false;
        } else {
            return false;
        }
        // The object's text goes into a scratch block with its references left out (where each
        // goes is noted): they are numbered, and so queued, only once the whole object is known
        // to copy, in the order the tree path would number them, so that giving up midway
        // numbers nothing (a key given twice drops the first value's references there, a stream
        // its /Length). Nothing is fetched while the source bytes are read either: an object
        // stream's decoded bytes stay put.
        ObjectText& text = tokenText;
        text.Clear();
        tokenRefs.Truncate(0);
        constexpr int32_t kMaxDepth = VPdfLimits::kMaxParseDepth - 2;
        // Every item takes two bytes at least: no container of a shorter object passes the limit.
        constexpr int32_t kMaxObjectBytes = VPdfLimits::kMaxContainerCapacity * 4;
        bool inDictionary[kMaxDepth];
        bool wantKey[kMaxDepth];
        int32_t firstKey[kMaxDepth];  // the dictionary's first key in keys
        constexpr int32_t kMaxKeys = 256;
        VPdfTokenSpan keys[kMaxKeys];  // the keys of the dictionaries open
        int32_t keyCount = 0;
        int32_t depth = 0;
        bool destinationNext = false;  // the value after /Dest or /D
        bool spaceNeeded = false;      // the text ends in a regular byte
        // A token beginning with a regular byte after one that ended with one needs a space
        // between them (ISO 32000-1 §7.2.2); delimiters need none.
        bool memoryShort = false;
        bool lengthSeen = false;  // a /Length at the top: a stream, if "stream" follows
        int32_t declaredLength = 0;
        const auto put = [&](const uint8_t* bytes, int32_t length) __attribute__((always_inline)) {
            if (!text.EnsureRoom(length + 1)) {
                memoryShort = true;
                return;
            }
            if (spaceNeeded && VPdfIsRegular(bytes[0])) text.AppendByteInRoom(' ');
            text.AppendInRoom(bytes, length);
            spaceNeeded = VPdfIsRegular(bytes[length - 1]);
        };
        // Tokens read ahead after a number to find "N G R" (at most two, the second only after a
        // number), with the lexer's position after each: an array of numbers is read once. A
        // string's opening token is never followed by one read ahead, so its reading starts at
        // the lexer's position.
        VPdfTokenSpan ahead[2];
        int32_t aheadEnd[2] = {0, 0};
        int32_t aheadCount = 0;
        const auto next = [&]() __attribute__((always_inline)) {
            if (aheadCount == 0) return QuickToken(lexer);
            const VPdfTokenSpan token = ahead[0];
            lexer.position = aheadEnd[0];
            ahead[0] = ahead[1];
            aheadEnd[0] = aheadEnd[1];
            --aheadCount;
            return token;
        };
        const auto peek = [&](int32_t k) {
            while (aheadCount <= k) {
                VPdfLexer reader = lexer;
                if (aheadCount > 0) reader.position = aheadEnd[aheadCount - 1];
                ahead[aheadCount] = QuickToken(reader);
                aheadEnd[aheadCount++] = reader.position;
            }
            return ahead[k];
        };
        const int32_t begin = lexer.position;
        for (;;) {
            const VPdfTokenSpan t = next();
            if (t.IsEmpty() || t.start - begin > kMaxObjectBytes) return false;
            const uint8_t c = t.bytes[0];
            const bool key = depth > 0 && inDictionary[depth - 1] && wantKey[depth - 1];
            const bool destination = destinationNext;
            destinationNext = false;
            if (key && c != '/' && !Is(t, ">>")) return false;
            if (c == '/') {
                for (int32_t i = 1; i < t.length; ++i) {
                    const uint8_t b = t.bytes[i];
                    if (b == '#') {
                        if (i + 2 >= t.length || VPdfHexValue(t.bytes[i + 1]) < 0 ||
                            VPdfHexValue(t.bytes[i + 2]) < 0 ||
                            (t.bytes[i + 1] == '0' && t.bytes[i + 2] == '0'))
                            return false;
                        i += 2;
                    } else if (b < '!' || b > '~') {
                        return false;
                    }
                }
                if (key) {
                    if (depth == 1 && Is(t, "/Length")) {
                        // A stream's length: written anew after the data is found, so its value
                        // is read (a plain integer only) but neither copied nor numbered.
                        const VPdfTokenSpan value = next();
                        if (compressed || lengthSeen || !ShortDigits(value) ||
                            (Is(peek(1), "R") && ShortDigits(peek(0))))
                            return false;
                        declaredLength = VPdfParseIntBytes(value.bytes, value.length);
                        lengthSeen = true;
                        continue;
                    }
                    if (keyCount == kMaxKeys || memchr(t.bytes, '#', size_t(t.length)) != nullptr)
                        return false;
                    for (int32_t k = firstKey[depth - 1]; k < keyCount; ++k)
                        if (keys[k].length == t.length &&
                            memcmp(keys[k].bytes, t.bytes, size_t(t.length)) == 0)
                            return false;
                    keys[keyCount++] = t;
                    put(t.bytes, t.length);
                    wantKey[depth - 1] = false;
                    destinationNext = !opt.wholeDocument && (Is(t, "/Dest") || Is(t, "/D"));
                    continue;
                }
                // A destination named by a name is written as a string (the tree path does that).
                if (destination) return false;
                put(t.bytes, t.length);
            } else if (c == '[' || (c == '<' && t.length == 2)) {
                if (depth >= kMaxDepth) return false;
                inDictionary[depth] = c == '<';
                wantKey[depth] = true;
                firstKey[depth] = keyCount;
                ++depth;
                put(t.bytes, t.length);
                continue;
            } else if (c == ']' || (c == '>' && t.length == 2)) {
                if (depth == 0 || inDictionary[depth - 1] != (c == '>') || !wantKey[depth - 1]) return false;
                --depth;
                keyCount = firstKey[depth];
                put(t.bytes, t.length);
            } else if (c == '(' || c == '<') {
                int32_t end = 0;
                bool escaped = false;
                if (c == '(') {
                    bool closed = false;
                    end = lexer.LiteralStringEnd(&escaped, &closed);
                    if (!closed || memchr(t.bytes, 13, size_t(end - t.start)) != nullptr) return false;
                } else {
                    end = lexer.position;
                    while (end < lexer.length && lexer.data[end] != '>' &&
                           (VPdfHexValue(lexer.data[end]) >= 0 || VPdfIsWhitespace(lexer.data[end])))
                        ++end;
                    if (end >= lexer.length || lexer.data[end] != '>') return false;
                    ++end;
                }
                if (destination && renamedDests.Count() > 0) {
                    VPdfLexer read = lexer;
                    const VByteBuffer name = c == '(' ? read.ReadLiteralString() : read.ReadHexString();
                    if (RenamedDestination(s, name) != nullptr) return false;
                }
                // A short hex string of printable bytes is written as a literal, half its size,
                // as the tree path writes it (link destinations are often given so).
                // A short literal with escapes (octal ones take four bytes for a space) is
                // written again from its bytes, as the tree path writes it.
                uint8_t plain[256];
                int32_t plainLength = 0;
                VPdfLexer read = lexer;
                const bool shortHex = c == '<' && end - lexer.position <= int32_t(sizeof plain) * 2;
                if (shortHex) plainLength = read.ReadHexStringInto(plain);
                if (shortHex && Printable(plain, plainLength)) {
                    AddString(text, plain, plainLength, 0);
                    spaceNeeded = false;
                } else if (escaped && end - lexer.position <= int32_t(sizeof plain)) {
                    AddString(text, plain, read.ReadLiteralStringInto(plain), 0);
                    spaceNeeded = false;
                } else {
                    put(t.bytes, end - t.start);
                }
                lexer.position = end;
            } else if (LooksNumeric(c)) {
                // "N G R": a reference, renumbered; otherwise a number as it stands.
                const bool digits = ShortDigits(t);
                if (digits && ShortDigits(peek(0)) && Is(peek(1), "R")) {
                    next();
                    next();
                    if (!tokenRefs.Push({text.Length(), VPdfParseIntBytes(t.bytes, t.length), spaceNeeded}))
                        return Fail(VPdfCarryStatus::kNoMemory);
                    spaceNeeded = true;  // "N 0 R" and "null" end in a regular byte
                } else {
                    if (!digits && !NumberSyntax(t)) return false;
                    put(t.bytes, t.length);
                }
            } else if (Is(t, "true") || Is(t, "false") || Is(t, "null")) {
                put(t.bytes, t.length);
            } else {
                return false;
            }
            // A value is complete.
            if (!Ok()) return false;
            if (depth == 0) break;
            if (inDictionary[depth - 1]) wantKey[depth - 1] = true;
        }
        if (memoryShort) return Fail(VPdfCarryStatus::kNoMemory);
        // An object at an offset ends with "endobj"; a dictionary with a /Length followed by
        // "stream" is a stream.
        const VPdfTokenSpan after = compressed ? VPdfTokenSpan{} : QuickToken(lexer);
        if (!compressed && lengthSeen && Is(after, "stream") && text.Length() >= 2 && text.Data()[0] == '<')
            return CopyStreamTokens(s, lexer.position, declaredLength, out, result);
        if (lengthSeen || (!compressed && !Is(after, "endobj"))) return false;
        const int32_t at = PackStart();
        SpliceTokens(packBodies, s);
        *result = PackAdded(out, at);
        return true;
    }

    // The copied text with its references numbered, appended to dest.
    template <class Text> void SpliceTokens(Text& dest, int32_t s) {
        const ObjectText& text = tokenText;
        int32_t from = 0;
        for (int32_t i = 0; i < tokenRefs.Count() && Ok(); ++i) {
            const TokenRef& ref = tokenRefs[i];
            Add(dest, text.Data() + from, ref.at - from);
            from = ref.at;
            if (ref.space) Add(dest, " ", 1);
            int32_t outNumber = NumberFor(s, ref.number);
            if (outNumber == kDroppedPage && opt.droppedPagesToLast)
                outNumber = pageNumbers[pageNumbers.Count() - 1];
            if (outNumber > 0) AddRef(dest, outNumber);
            else Add(dest, "null");
        }
        Add(dest, text.Data() + from, text.Length() - from);
    }

    // A stream whose dictionary was copied (without its /Length) and whose data starts after the
    // end of line that follows "stream" at position (ISO 32000-1 §7.3.8.1): written with its
    // data as stored when declared bytes of data are followed by "endstream", as the parser
    // finds them; any other extent takes the tree path (the parser searches for the end).
    bool CopyStreamTokens(int32_t s, int32_t position, int32_t declared, int32_t out, bool* result) {
        VPdfParser& parser = P(s);
        const uint8_t* data = parser.Data();
        const int32_t length = parser.Length();
        int32_t start = position;
        if (start < length && data[start] == 13) ++start;
        if (start < length && data[start] == 10) ++start;
        if (declared < 0 || declared > length - start) return false;
        int32_t end = start + declared;
        while (end < length && VPdfIsWhitespace(data[end])) ++end;
        if (end + 9 > length || memcmp(data + end, "endstream", 9) != 0) return false;
        VString text;
        SpliceTokens(text, s);
        if (!Ok() || text.Length() < 2) {
            *result = false;
            return true;
        }
        text = text.Left(text.Length() - 2);  // the closing ">>"
        char tail[48];
        const int n = snprintf(tail, sizeof tail, "/Length %d >>\nstream\n", declared);
        Add(text, tail, n);
        const uint8_t* bytes = data + start;
        *result =
            Ok() && BeginObject(out) && Put(text) && Put(bytes, declared) && Put("\nendstream\nendobj\n");
        // As WriteStream: a mapped source's stream data goes back once written.
        VSysDropMappedPages(bytes, declared);
        return true;
    }

    // ---- Objects --------------------------------------------------------------------------
    bool WriteQueued(const Queued& q) {
        bool written = false;
        if (CopyTokens(q.source, q.number, q.out, &written)) return written;
        // Read for this one write and let go after it (an object fetched before stays cached).
        VPdfObject scratch;
        const VPdfXrefEntry* entry = P(q.source).FindXrefEntry(q.number);
        const VPdfObject reference =
            VPdfObject::MakeReference(q.number, entry != nullptr ? entry->generation : 0);
        const VPdfObject* object = P(q.source).ResolveForOneUse(&reference, scratch);
        if (object == nullptr) return WriteObject(q.out, VString("null"));
        if (object->IsStream()) return WriteStream(q.source, *object, q.out, q.number);
        if (!placedAnnots.IsEmpty() && object->IsDictionary()) {
            if (const SheetPlaced* placed = FindPlaced(placedAnnots, q.source, q.number)) {
                VString text;
                SheetAnnotation(text, q.source, *object, q.out, q.number, placed->page, false);
                return Ok() && WriteObject(q.out, text);
            }
        }
        if (packing) {
            // Straight into the pending object stream: copying only queues the objects it
            // reaches, it writes none.
            const int32_t at = PackStart();
            Copy(packBodies, q.source, *object, q.out, 0, q.number);
            return PackAdded(q.out, at);
        }
        VString text;
        Copy(text, q.source, *object, q.out, 0, q.number);
        return Ok() && WriteObject(q.out, text);
    }

    bool Drain() {
        while (Ok() && head < queue.Count()) {
            const Queued q = queue[head++];
            if (!WriteQueued(q)) return false;
        }
        return Ok();
    }

    // The stream's filter when it is exactly /FlateDecode (or nothing: an empty text), without
    // parameters; false for any other.
    static bool PlainFlateOrNone(VPdfParser& parser, const VPdfObject& stream, bool* flate) {
        if (stream.DictFind("DecodeParms") != nullptr || stream.DictFind("DP") != nullptr) return false;
        const VPdfObject* filter = parser.Resolve(stream.DictFind("Filter"));
        if (filter == nullptr || filter->IsNull()) {
            *flate = false;
            return true;
        }
        if (filter->IsArray() && filter->Count() == 1) filter = parser.Resolve(filter->Item(0));
        if (filter == nullptr || !filter->IsName("FlateDecode")) return false;
        *flate = true;
        return true;
    }

    // A picture the coder may take: 8 bits a sample, no stencil, no colour key, no soft mask (the
    // mask would have to follow the picture's new size; such a picture is written as stored).
    bool RecodablePicture(int32_t s, const VPdfObject& stream) {
        const VPdfObject* subtype = P(s).Resolve(stream.DictFind("Subtype"));
        if (subtype == nullptr || !subtype->IsName("Image")) return false;
        const VPdfObject* bits = P(s).Resolve(stream.DictFind("BitsPerComponent"));
        const VPdfObject* stencil = P(s).Resolve(stream.DictFind("ImageMask"));
        const VPdfObject* space = P(s).Resolve(stream.DictFind("ColorSpace"));
        return bits != nullptr && bits->IsNumber() && bits->number == 8 &&
               !(stencil != nullptr && stencil->kind == kVPdfBoolean && stencil->boolean) &&
               stream.DictFind("Mask") == nullptr && stream.DictFind("SMask") == nullptr &&
               stream.DictFind("SMaskInData") == nullptr && stream.DictFind("Decode") == nullptr &&
               space != nullptr;
    }

    // The picture re-encoded by the coder, when that is smaller than length bytes: the new
    // stream written and true.
    bool WriteRecodedPicture(int32_t s, const VPdfObject& stream, int32_t out, int32_t number,
                             int32_t length) {
        int32_t width = 0, height = 0;
        VByteBuffer pixels;
        if (!P(s).DecodeImage(stream, &width, &height, pixels, nullptr, false) || width <= 0 || height <= 0 ||
            uint64_t(pixels.Size()) < uint64_t(width) * uint64_t(height) * 4)
            return false;
        // The soft mask stays the picture's own object: the colours alone are coded.
        VByteBuffer opaque;
        if (!opaque.Resize(pixels.Size())) return false;
        uint8_t* rgba = opaque.MutableData();
        memcpy(rgba, pixels.Data(), pixels.Size());
        for (uint64_t i = 3; i < opaque.Size(); i += 4) rgba[i] = 255;
        pixels = std::move(opaque);
        VByteBuffer jpeg;
        int32_t newWidth = 0, newHeight = 0;
        if (!opt.pictures->encode(opt.pictures->context, pixels.Data(), width, height, &jpeg, &newWidth,
                                  &newHeight) ||
            jpeg.IsEmpty() || int64_t(jpeg.Size()) >= length || newWidth <= 0 || newHeight <= 0)
            return false;
        pixels.Reset();
        const uint8_t* bytes = jpeg.Data();
        int32_t size = int32_t(jpeg.Size());
        VByteBuffer sealed;
        if (encrypt) {
            sealed = VPdfSecurityHandler::CryptObjectData(&outHandler, out, 0, bytes, size, false);
            if (sealed.Size() == 0) return Fail(VPdfCarryStatus::kNoMemory);
            bytes = sealed.Data();
            size = int32_t(sealed.Size());
        }
        static const char* const kReplaced[] = {"Filter",     "DecodeParms",      "DP",    "Width", "Height",
                                                "ColorSpace", "BitsPerComponent", "Intent"};
        VString text;
        CopyDictionary(text, s, stream, out, 0, number, kReplaced, 8);
        if (!Ok()) return false;
        text = text.Left(text.Length() - 2);  // the closing ">>"
        Add(text, VString::Format("/Width %d /Height %d /ColorSpace /DeviceRGB /BitsPerComponent 8 "
                                  "/Filter /DCTDecode /Length %d >>\nstream\n",
                                  newWidth, newHeight, size));
        ++report.recodedPictures;
        return Ok() && BeginObject(out) && Put(text) && Put(bytes, size) && Put("\nendstream\nendobj\n");
    }

    // turn: the stream is a form whose /Matrix is followed by this one (a turned appearance).
    bool WriteStream(int32_t s, const VPdfObject& stream, int32_t out, int32_t number,
                     const double* turn = nullptr) {
        VPdfCarrySource& source = Src(s);
        if (turn == nullptr && opt.pictures != nullptr && opt.pictures->encode != nullptr &&
            RecodablePicture(s, stream) && stream.streamLength > 0 &&
            WriteRecodedPicture(s, stream, out, number, stream.streamLength))
            return true;
        if (!Ok()) return false;
        VPdfParser& parser = P(s);
        const uint8_t* bytes = nullptr;
        int32_t length = 0;
        if (!StreamBytes(s, stream, &bytes, &length)) {
            bytes = nullptr;
            length = 0;
        }
        const uint8_t* const stored = bytes;
        const int32_t storedLength = length;
        VByteBuffer held;  // the bytes when they are not the source's as stored
        if (source.encrypted_ && length > 0 && !source.handler_.LeavesStreamInClear(&parser, stream)) {
            held = VPdfSecurityHandler::CryptObjectData(&source.handler_, number, stream.ownerGeneration,
                                                        bytes, length, true);
            bytes = held.Data();
            length = int32_t(held.Size());
        }
        bool recompressed = false;
        bool flate = false;
        if (opt.flateLevel > 0 && length > 0 && PlainFlateOrNone(parser, stream, &flate)) {
            const VByteBuffer plain = flate ? parser.LoadStreamData(stream) : VByteBuffer();
            const uint8_t* data = flate ? plain.Data() : bytes;
            const int32_t size = flate ? int32_t(plain.Size()) : length;
            if (size > 0 && size < (1 << 30)) {
                VByteBuffer packed = VZlibCompressLevel(data, size, opt.flateLevel);
                if (packed.Size() > 0 && int64_t(packed.Size()) < length) {
                    held = std::move(packed);
                    bytes = held.Data();
                    length = int32_t(held.Size());
                    recompressed = true;
                }
            }
        }
        if (encrypt && length > 0) {
            VByteBuffer sealed =
                VPdfSecurityHandler::CryptObjectData(&outHandler, out, 0, bytes, length, false);
            if (sealed.Size() == 0) return Fail(VPdfCarryStatus::kNoMemory);
            held = std::move(sealed);
            bytes = held.Data();
            length = int32_t(held.Size());
        }
        VString text;
        static const char* const kRecompressedKeys[] = {"Matrix", "Filter", "DecodeParms", "DP"};
        const int32_t skipped = (turn != nullptr ? 1 : 0) + (recompressed ? 3 : 0);
        CopyDictionary(text, s, stream, out, 0, number, kRecompressedKeys + (turn != nullptr ? 0 : 1),
                       skipped);
        if (!Ok()) return false;
        text = text.Left(text.Length() - 2);  // the closing ">>"
        if (recompressed) Add(text, "/Filter /FlateDecode ");
        if (turn != nullptr) AddTurnedMatrix(text, s, stream, turn);
        char tail[48];
        const int n = snprintf(tail, sizeof tail, "/Length %d >>\nstream\n", length);
        Add(text, tail, n);
        const bool written =
            Ok() && BeginObject(out) && Put(text) && Put(bytes, length) && Put("\nendstream\nendobj\n");
        // Stream data of a mapped source is read once: its pages go back, so that copying a large
        // file does not make the whole file resident.
        VSysDropMappedPages(stored, storedLength);
        return written;
    }

    // A stream object made here: data compressed when that makes it smaller.
    bool WriteOwnStream(int32_t out, const char* entries, const uint8_t* data, int32_t length,
                        bool asStored = false) {
        // The level asked for recompression, else the quickest setting: a merge or a split is not
        // a compression. On three 100-page parts of a manual, level 3 made the object streams
        // 0.1 % smaller than level 1 for a tenth of the merge's time, level 1 0.4 % smaller than
        // the quickest for a twentieth of it.
        VByteBuffer packed;
        if (length > 64 && !asStored)
            packed = opt.flateLevel > 0 ? VZlibCompressLevel(data, length, opt.flateLevel)
                                        : VZlibCompressFastest(data, length);
        const bool flate = packed.Size() > 0 && int32_t(packed.Size()) < length;
        VByteBuffer held;
        if (flate) {
            held = std::move(packed);
            data = held.Data();
            length = int32_t(held.Size());
        }
        if (encrypt && length > 0) {
            VByteBuffer sealed =
                VPdfSecurityHandler::CryptObjectData(&outHandler, out, 0, data, length, false);
            if (sealed.Size() == 0) return Fail(VPdfCarryStatus::kNoMemory);
            held = std::move(sealed);
            data = held.Data();
            length = int32_t(held.Size());
        }
        VString text;
        Add(text, "<< ");
        Add(text, entries);
        if (flate) Add(text, " /Filter /FlateDecode");
        char tail[48];
        const int n = snprintf(tail, sizeof tail, " /Length %d >>\nstream\n", length);
        Add(text, tail, n);
        return Ok() && BeginObject(out) && Put(text) && Put(data, length) && Put("\nendstream\nendobj\n");
    }

    // ---- Pages ----------------------------------------------------------------------------
    void AddBox(VString& text, const char* key, int32_t s, const VPdfObject* box, int32_t out) {
        if (box == nullptr) return;
        const VPdfObject* resolved = P(s).Resolve(box);
        if (resolved == nullptr || !resolved->IsArray()) return;
        Add(text, " /");
        AddText(text, key);
        Add(text, " ");
        Copy(text, s, *resolved, out, 1);
    }
    void AddBoxNumbers(VString& text, const char* key, const float box[4]) {
        Add(text, " /");
        AddText(text, key);
        Add(text, " [");
        for (int32_t i = 0; i < 4; ++i) {
            Add(text, " ");
            AddNumber(text, double(box[i]));
        }
        Add(text, " ]");
    }

    // The form XObject of overlay i (written on first use).
    int32_t OverlayForm(int32_t i) {
        if (overlayForms[i] > 0) return overlayForms[i];
        const Overlay& overlay = w.overlays_[i];
        const int32_t out = Take();
        if (out == 0) return 0;
        overlayForms[i] = out;
        VString entries;
        Add(entries, "/Type /XObject /Subtype /Form");
        AddBoxNumbers(entries, "BBox", overlay.box);
        Add(entries, " /Resources ");
        VString resources = overlay.resources.IsEmpty() ? VString("<< >>") : overlay.resources;
        if (!ResolveShared(resources, embeddedNumbers.Count())) return 0;
        Add(entries, resources);
        if (!Ok() ||
            !WriteOwnStream(out, entries.Data(), overlay.content.Data(), int32_t(overlay.content.Size())))
            return 0;
        return out;
    }

    // The output number of shared object e, written on first use; 0 on failure.
    int32_t SharedNumber(int32_t e) {
        if (embeddedNumbers[e] != 0) return embeddedNumbers[e];
        const Embedded& shared = w.embedded_[e];
        VString body = shared.text;
        // A shared object names only those added before it: no cycle can form.
        const int32_t number = ResolveShared(body, e) ? Take() : 0;
        if (number == 0) return 0;
        const bool written = shared.stream ? WriteOwnStream(number, body.Data(), shared.data.Data(),
                                                            int32_t(shared.data.Size()), shared.asStored)
                                           : WriteObject(number, body);
        if (!written) return 0;
        embeddedNumbers[e] = number;
        return number;
    }

    // Replaces each "@ObjectN@" of text (N below limit) by a reference to shared object N,
    // writing the object first when it has not been written yet.
    bool ResolveShared(VString& text, int32_t limit) {
        for (int32_t e = 0; e < limit && Ok(); ++e) {
            const VString mark = VString::Format("@Object%d@", e);
            for (int32_t at = text.Find(mark.Data()); at >= 0 && Ok(); at = text.Find(mark.Data())) {
                if (SharedNumber(e) == 0) return false;
                VString joined = text.Left(at);
                joined += VString::Format("%d 0 R", embeddedNumbers[e]);
                joined += text.SubstrFrom(at + mark.Length());
                if (joined.Length() != text.Length() - mark.Length() +
                                           int32_t(VString::Format("%d 0 R", embeddedNumbers[e]).Length()))
                    return Fail(VPdfCarryStatus::kNoMemory);
                text = joined;
            }
        }
        return Ok();
    }

    // The form XObject of page form f (written on first use).
    int32_t PageFormNumber(int32_t f) {
        if (pageFormNumbers[f] > 0) return pageFormNumbers[f];
        const int32_t s = w.pageForms_[f].source;
        const VPdfPageListEntry& entry = Src(s).list_.entries[w.pageForms_[f].pageIndex];
        const int32_t out = Take();
        if (out == 0) return 0;
        pageFormNumbers[f] = out;
        VByteBuffer data;
        if (!JoinedContent(s, entry, data)) return 0;
        float box[4];
        (void)Src(s).PageGeometry(w.pageForms_[f].pageIndex, box, nullptr);
        VString entries;
        Add(entries, "/Type /XObject /Subtype /Form");
        AddBoxNumbers(entries, "BBox", box);
        if (entry.resources != nullptr) {
            Add(entries, " /Resources ");
            Copy(entries, s, *entry.resources, out, 1);
        }
        if (!Ok() || !WriteOwnStream(out, entries.Data(), data.Data(), int32_t(data.Size()))) return 0;
        return out;
    }

    // Replaces each "@PageN@" of text by a reference to page form N.
    bool ResolvePageForms(VString& text) {
        for (int32_t f = 0; f < pageFormNumbers.Count() && Ok(); ++f) {
            const VString mark = VString::Format("@Page%d@", f);
            for (int32_t at = text.Find(mark.Data()); at >= 0 && Ok(); at = text.Find(mark.Data())) {
                const int32_t number = PageFormNumber(f);
                if (number == 0) return false;
                const VString ref = VString::Format("%d 0 R", number);
                VString joined = text.Left(at);
                joined += ref;
                joined += text.SubstrFrom(at + mark.Length());
                if (joined.Length() != text.Length() - mark.Length() + ref.Length())
                    return Fail(VPdfCarryStatus::kNoMemory);
                text = joined;
            }
        }
        return Ok();
    }

    bool WriteSheet(int32_t k) {
        const auto& sheet = w.sheets_[w.pages_[k].sheet];
        VString resources = sheet.resources.IsEmpty() ? VString("<< >>") : sheet.resources;
        if (!ResolveShared(resources, embeddedNumbers.Count()) || !ResolvePageForms(resources)) return false;
        const int32_t content = Take();
        if (content == 0 || !WriteOwnStream(content, "", sheet.content.Data(), int32_t(sheet.content.Size())))
            return false;
        VString text;
        Add(text, "<< /Type /Page /Parent 2 0 R");
        const float box[4] = {0, 0, sheet.width, sheet.height};
        AddBoxNumbers(text, "MediaBox", box);
        Add(text, " /Resources ");
        Add(text, resources);
        Add(text, " /Contents ");
        AddRef(text, content);
        if (sheet.placed) SheetAnnots(text, k);
        Add(text, " >>");
        ++report.pages;
        return Ok() && WriteObject(pageNumbers[k], text);
    }

    // ---- Annotations of pages drawn on sheets -----------------------------------------------
    static const SheetPlaced* FindPlaced(const VGrowArray<SheetPlaced>& list, int32_t s, int32_t number) {
        const SheetPlaced key{s, number, 0};
        const SheetPlaced* first = list.Data();
        const SheetPlaced* last = first + list.Count();
        const SheetPlaced* at = std::lower_bound(first, last, key, PlacedBefore);
        return at != last && at->source == s && at->number == number ? at : nullptr;
    }
    const VPdfCarryPlacement& PlacementOf(int32_t k) { return w.sheets_[w.pages_[k].sheet].placement; }

    // References to a page drawn on sheets lead to its first sheet (unless the page itself is
    // carried earlier); its annotations are numbered for the sheet and queued, so that a field
    // that reaches a widget first finds it where the sheet puts it.
    bool PlaceSheets() {
        for (int32_t k = 0; k < w.pages_.Count() && Ok(); ++k) {
            const VPdfCarryPage& page = w.pages_[k];
            if (page.sheet < 0 || !w.sheets_[page.sheet].placed) continue;
            const VPdfCarryPlacement& placement = PlacementOf(k);
            const int32_t s = placement.source;
            const VPdfPageListEntry& entry = Src(s).list_.entries[placement.pageIndex];
            if (int32_t* slot = Slot(s, entry.objectNumber); slot != nullptr && *slot <= 0) {
                *slot = pageNumbers[k];
                if (!placedPages.Push({s, entry.objectNumber, k})) return Fail(VPdfCarryStatus::kNoMemory);
            }
            const VPdfObject* annots = P(s).Resolve(entry.dictionary->DictFind("Annots"));
            for (int32_t i = 0; annots != nullptr && annots->IsArray() && i < annots->Count(); ++i) {
                const VPdfObject* item = annots->Item(i);
                if (!item->IsReference() || !OnSheet(s, item, placement)) continue;
                int32_t* slot = Slot(s, item->refNumber);
                if (slot == nullptr || *slot != 0) continue;  // on an earlier sheet, or missing
                *slot = Take();
                if (*slot == 0 || !queue.Push({s, item->refNumber, *slot}) ||
                    !placedAnnots.Push({s, item->refNumber, k}))
                    return Fail(VPdfCarryStatus::kNoMemory);
            }
        }
        for (VGrowArray<SheetPlaced>* list : {&placedAnnots, &placedPages})
            if (list->Count() > 1) std::sort(&(*list)[0], &(*list)[0] + list->Count(), PlacedBefore);
        return Ok();
    }

    // Whether an annotation shows where its page shows on the sheet (one without /Rect does).
    bool OnSheet(int32_t s, const VPdfObject* item, const VPdfCarryPlacement& placement) {
        const VPdfObject* dict = P(s).Resolve(item);
        if (dict == nullptr || !dict->IsDictionary()) return false;
        double rect[4], mapped[4];
        if (!Numbers(s, dict->DictFind("Rect"), rect, 4, 4)) return true;
        const float* clip = placement.clip;
        if (clip[0] == 0 && clip[1] == 0 && clip[2] == 0 && clip[3] == 0) return true;
        MapBox(placement.matrix, rect, mapped);
        return mapped[0] <= clip[2] && mapped[2] >= clip[0] && mapped[1] <= clip[3] && mapped[3] >= clip[1];
    }

    // The numbers of an array of between least and most of them (each resolved); their count,
    // 0 when the value is not such an array.
    int32_t Numbers(int32_t s, const VPdfObject* value, double* out, int32_t least, int32_t most) {
        const VPdfObject* array = P(s).Resolve(value);
        if (array == nullptr || !array->IsArray() || array->Count() < least || array->Count() > most)
            return 0;
        for (int32_t i = 0; i < array->Count(); ++i) {
            const VPdfObject* n = P(s).Resolve(array->Item(i));
            if (n == nullptr || !n->IsNumber()) return 0;
            out[i] = n->number;
        }
        return array->Count();
    }

    // /Annots of sheet k: those of its page, placed by PlaceSheets or (a page on a later sheet
    // again) copied anew but for widgets and pop-ups.
    void SheetAnnots(VString& text, int32_t k) {
        const VPdfCarryPlacement& placement = PlacementOf(k);
        const int32_t s = placement.source;
        const VPdfPageListEntry& entry = Src(s).list_.entries[placement.pageIndex];
        const VPdfObject* annots = P(s).Resolve(entry.dictionary->DictFind("Annots"));
        if (annots == nullptr || !annots->IsArray()) return;
        Add(text, " /Annots [");
        for (int32_t i = 0; i < annots->Count() && Ok(); ++i) {
            const VPdfObject* item = annots->Item(i);
            const VPdfObject* dict = P(s).Resolve(item);
            if (dict == nullptr || !dict->IsDictionary() || !OnSheet(s, item, placement)) continue;
            const int32_t number = item->IsReference() ? item->refNumber : 0;
            const SheetPlaced* placed = number > 0 ? FindPlaced(placedAnnots, s, number) : nullptr;
            if (placed != nullptr && placed->page == k) {
                Add(text, " ");
                AddRef(text, *Slot(s, number));
                continue;
            }
            if (number > 0 && placed == nullptr) continue;  // reached as another page's
            if (number == 0) {
                // A direct annotation is the page's alone.
                Add(text, " ");
                SheetAnnotation(text, s, *dict, pageNumbers[k], 0, k, false);
                continue;
            }
            const VPdfObject* subtype = P(s).Resolve(dict->DictFind("Subtype"));
            if (subtype != nullptr && (subtype->IsName("Widget") || subtype->IsName("Popup"))) continue;
            const int32_t copy = Take();
            VString body;
            SheetAnnotation(body, s, *dict, copy, 0, k, true);
            if (copy == 0 || !WriteObject(copy, body)) return;
            Add(text, " ");
            AddRef(text, copy);
        }
        Add(text, " ]");
    }

    // Annotation dict of source s as it stands on sheet k: its geometry mapped, /P the sheet, its
    // appearances turned with the page. A copy (fresh) leaves out its pop-up, which stays with the
    // first.
    void SheetAnnotation(VString& text, int32_t s, const VPdfObject& dict, int32_t out, int32_t objectNumber,
                         int32_t k, bool fresh) {
        static const char* const kMapped[] = {"Rect", "QuadPoints", "Vertices", "InkList", "L", "CL",
                                              "RD",   "P",          "AP",       "Popup",   "MK"};
        const double* m = PlacementOf(k).matrix;
        CopyDictionary(text, s, dict, out, 0, objectNumber, kMapped, 11);
        if (!Ok()) return;
        text = text.Left(text.Length() - 2);  // the closing ">>"
        double rect[4] = {0, 0, 0, 0}, mapped[4];
        const bool hasRect = Numbers(s, dict.DictFind("Rect"), rect, 4, 4) == 4;
        if (hasRect) {
            MapBox(m, rect, mapped);
            AddNumbers(text, "Rect", mapped, 4);
        }
        double inner[4];
        if (hasRect && Numbers(s, dict.DictFind("RD"), inner, 4, 4) == 4) {
            // ISO 32000-1 §12.5.6.12: left, top, right and bottom differences of the inner box.
            const double box[4] = {rect[0] + inner[0], rect[1] + inner[3], rect[2] - inner[2],
                                   rect[3] - inner[1]};
            double in[4];
            MapBox(m, box, in);
            const double rd[4] = {in[0] - mapped[0], mapped[3] - in[3], mapped[2] - in[2], in[1] - mapped[1]};
            AddNumbers(text, "RD", rd, 4);
        }
        for (const char* key : {"QuadPoints", "Vertices", "L", "CL"}) {
            if (const VPdfObject* points = dict.DictFind(key)) AddMappedPoints(text, key, s, points, m);
        }
        if (const VPdfObject* ink = P(s).Resolve(dict.DictFind("InkList"));
            ink != nullptr && ink->IsArray()) {
            Add(text, "/InkList[");
            for (int32_t i = 0; i < ink->Count(); ++i) AddMappedPoints(text, nullptr, s, ink->Item(i), m);
            Add(text, "]");
        }
        if (dict.DictFind("P") != nullptr) {
            Add(text, "/P ");
            AddRef(text, pageNumbers[k]);
        }
        if (const VPdfObject* popup = dict.DictFind("Popup"); popup != nullptr && !fresh) {
            Add(text, "/Popup ");
            Copy(text, s, *popup, out, 1);
        }
        if (const VPdfObject* ap = dict.DictFind("AP")) {
            Add(text, "/AP ");
            if (MatrixTurns(m)) AddTurnedAppearances(text, s, ap, m);
            else Copy(text, s, *ap, out, 1);
        }
        if (const VPdfObject* mk = dict.DictFind("MK")) AddTurnedCharacteristics(text, s, *mk, out, m);
        Add(text, ">>");
    }

    // A widget's /MK with its /R (the quarter turns, counterclockwise, of what a reader draws for
    // it, ISO 32000-1 §12.5.6.19) followed by the turn of m, so that an appearance made again
    // stands as the turned one does. Copied as it is when m does not turn by a quarter.
    void AddTurnedCharacteristics(VString& text, int32_t s, const VPdfObject& value, int32_t out,
                                  const double* m) {
        Add(text, "/MK ");
        const VPdfObject* mk = P(s).Resolve(&value);
        const double det = m[0] * m[3] - m[1] * m[2];
        const int32_t quarters = int32_t(std::lround(std::atan2(m[1], m[0]) / 1.5707963267948966));
        if (mk == nullptr || !mk->IsDictionary() || !MatrixTurns(m) || !(det > 0) || quarters == 0) {
            Copy(text, s, value, out, 1);
            return;
        }
        double r = 0;
        const VPdfObject* own = P(s).Resolve(mk->DictFind("R"));
        if (own != nullptr && own->IsNumber()) r = own->number;
        static const char* const kTurned[] = {"R"};
        CopyDictionary(text, s, *mk, out, 1, 0, kTurned, 1);
        if (!Ok()) return;
        text = text.Left(text.Length() - 2);  // the closing ">>"
        Add(text, "/R ");
        const int64_t turns = ((int64_t(std::lround(r / 90)) + quarters) % 4 + 4) % 4;
        AddNumber(text, double(turns * 90));
        Add(text, ">>");
    }

    void AddNumbers(VString& text, const char* key, const double* values, int32_t count) {
        Add(text, "/");
        AddText(text, key);
        Add(text, "[");
        for (int32_t i = 0; i < count; ++i) {
            if (i > 0) Add(text, " ");
            AddNumber(text, values[i]);
        }
        Add(text, "]");
    }

    // An array of x y pairs mapped by m (key null: the array alone); a value that is not such an
    // array is left out.
    void AddMappedPoints(VString& text, const char* key, int32_t s, const VPdfObject* value,
                         const double* m) {
        const VPdfObject* array = P(s).Resolve(value);
        if (array == nullptr || !array->IsArray() || array->Count() % 2 != 0) return;
        VGrowArray<double> points;
        if (!points.Resize(array->Count())) {
            Fail(VPdfCarryStatus::kNoMemory);
            return;
        }
        for (int32_t i = 0; i < array->Count(); ++i) {
            const VPdfObject* n = P(s).Resolve(array->Item(i));
            if (n == nullptr || !n->IsNumber()) return;
            points[i] = n->number;
        }
        for (int32_t i = 0; i + 1 < points.Count(); i += 2)
            MapPoint(m, points[i], points[i + 1], &points[i], &points[i + 1]);
        if (key != nullptr) {
            AddNumbers(text, key, points.Data(), points.Count());
            return;
        }
        Add(text, "[");
        for (int32_t i = 0; i < points.Count(); ++i) {
            if (i > 0) Add(text, " ");
            AddNumber(text, points[i]);
        }
        Add(text, "]");
    }

    // The quarter turn (or mirror) of m without its scale: an appearance is fitted to its /Rect
    // by scaling and shifting alone (ISO 32000-1 §12.5.5), so a turned page's appearances are
    // turned in their /Matrix.
    static void TurnOf(const double m[6], double turn[6]) {
        const double scale = std::sqrt(std::fabs(m[0] * m[3] - m[1] * m[2]));
        for (int32_t i = 0; i < 4; ++i) turn[i] = scale > 0 ? m[i] / scale : (i == 0 || i == 3 ? 1 : 0);
        turn[4] = turn[5] = 0;
    }

    // An appearance dictionary (/N, /R, /D: a stream, or a dictionary of streams by state) with
    // each stream written again turned.
    void AddTurnedAppearances(VString& text, int32_t s, const VPdfObject* ap, const double* m) {
        double turn[6];
        TurnOf(m, turn);
        const VPdfObject* dict = P(s).Resolve(ap);
        if (dict == nullptr || !dict->IsDictionary()) {
            Add(text, "null");
            return;
        }
        Add(text, "<<");
        for (int32_t i = 0; i < dict->entryCount && Ok(); ++i) {
            AddName(text, dict->keys[i]);
            const VPdfObject* value = &dict->values[i];
            const VPdfObject* states = P(s).Resolve(value);
            if (states != nullptr && states->IsDictionary() && !states->IsStream()) {
                Add(text, "<<");
                for (int32_t j = 0; j < states->entryCount && Ok(); ++j) {
                    AddName(text, states->keys[j]);
                    Add(text, " ");
                    AddTurnedAppearance(text, s, &states->values[j], turn);
                }
                Add(text, ">>");
            } else {
                Add(text, " ");
                AddTurnedAppearance(text, s, value, turn);
            }
        }
        Add(text, ">>");
    }
    void AddTurnedAppearance(VString& text, int32_t s, const VPdfObject* value, const double turn[6]) {
        const VPdfObject* stream = value->IsReference() ? P(s).Resolve(value) : nullptr;
        if (stream == nullptr || !stream->IsStream()) {
            Add(text, "null");
            return;
        }
        const int32_t out = Take();
        if (out == 0 || !WriteStream(s, *stream, out, value->refNumber, turn)) return;
        AddRef(text, out);
    }
    // /Matrix of a form followed by turn.
    void AddTurnedMatrix(VString& text, int32_t s, const VPdfObject& stream, const double* turn) {
        double m[6] = {1, 0, 0, 1, 0, 0};
        (void)Numbers(s, stream.DictFind("Matrix"), m, 6, 6);
        const double product[6] = {m[0] * turn[0] + m[1] * turn[2], m[0] * turn[1] + m[1] * turn[3],
                                   m[2] * turn[0] + m[3] * turn[2], m[2] * turn[1] + m[3] * turn[3],
                                   m[4] * turn[0] + m[5] * turn[2], m[4] * turn[1] + m[5] * turn[3]};
        AddNumbers(text, "Matrix", product, 6);
        Add(text, " ");
    }

    // A destination [page /Kind ...] whose page is drawn on a sheet: the sheet, with the
    // coordinates mapped (ISO 32000-1 §12.3.2.2); a coordinate a turned page cannot keep on its
    // own (the top of /FitH on a page turned a quarter) becomes null, the place kept as it is.
    template <class Text>
    void CopySheetDestination(Text& text, int32_t s, const VPdfObject& dest, int32_t out, int32_t depth,
                              const SheetPlaced& placed) {
        const double* m = PlacementOf(placed.page).matrix;
        const bool turns = MatrixTurns(m);
        auto number = [&](int32_t i, double* v) {
            if (i >= dest.itemCount) return false;
            const VPdfObject* n = P(s).Resolve(&dest.items[i]);
            if (n == nullptr || !n->IsNumber()) return false;
            *v = n->number;
            return true;
        };
        double values[4] = {0, 0, 0, 0};
        bool known[4] = {false, false, false, false};
        for (int32_t i = 0; i < 4; ++i) known[i] = number(i + 2, &values[i]);
        const VString& kind = dest.items[1].name;
        double x = 0, y = 0;
        Add(text, "[");
        AddRef(text, pageNumbers[placed.page]);
        Add(text, " ");
        AddName(text, kind);
        int32_t mappedCount = 0;
        if (kind == "XYZ") {
            mappedCount = 2;
            if (known[0] && known[1]) {
                MapPoint(m, values[0], values[1], &values[0], &values[1]);
            } else if (turns) {
                known[0] = known[1] = false;
            } else {
                MapPoint(m, values[0], values[1], &x, &y);
                values[0] = x;
                values[1] = y;
            }
        } else if (kind == "FitH" || kind == "FitBH" || kind == "FitV" || kind == "FitBV") {
            mappedCount = 1;
            const bool vertical = kind == "FitV" || kind == "FitBV";
            if (turns) known[0] = false;
            else values[0] = vertical ? m[0] * values[0] + m[4] : m[3] * values[0] + m[5];
        } else if (kind == "FitR") {
            mappedCount = 4;
            if (known[0] && known[1] && known[2] && known[3]) {
                const double box[4] = {values[0], values[1], values[2], values[3]};
                MapBox(m, box, values);
            }
        }
        for (int32_t i = 0; i < mappedCount; ++i) {
            Add(text, " ");
            if (known[i]) AddNumber(text, values[i]);
            else if (i + 2 < dest.itemCount && !turns) Copy(text, s, dest.items[i + 2], out, depth + 1);
            else Add(text, "null");
        }
        for (int32_t i = 2 + mappedCount; i < dest.itemCount; ++i) {
            Add(text, " ");
            Copy(text, s, dest.items[i], out, depth + 1);
        }
        Add(text, "]");
    }

    // /Resources of a page carrying an overlay: the page's own, with the overlay's form added
    // to /XObject under name.
    void AddResourcesWithForm(VString& text, int32_t s, const VPdfObject* resources, int32_t out,
                              const VString& name, int32_t form) {
        AddResourcesWith(text, s, resources, out, nullptr, nullptr, 0, &name, form);
    }
    // /Resources of a page: the page's own, the image XObjects names[0 .. count) replaced by the
    // objects numbers[...] (added when the page has no XObject of that name), and (when formName
    // is given) a form added under that name.
    void AddResourcesWith(VString& text, int32_t s, const VPdfObject* resources, int32_t out,
                          const VString* names, const int32_t* numbers, int32_t count,
                          const VString* formName, int32_t form) {
        const VPdfObject* dict = P(s).Resolve(resources);
        Add(text, " /Resources <<");
        const VPdfObject* xobjects = nullptr;
        if (dict != nullptr && dict->IsDictionary()) {
            for (int32_t i = 0; i < dict->entryCount && Ok(); ++i) {
                if (dict->keys[i] == "XObject") {
                    xobjects = P(s).Resolve(&dict->values[i]);
                    continue;
                }
                Add(text, " ");
                AddName(text, dict->keys[i]);
                Add(text, " ");
                Copy(text, s, dict->values[i], out, 1);
            }
        }
        Add(text, " /XObject <<");
        if (xobjects != nullptr && xobjects->IsDictionary()) {
            for (int32_t i = 0; i < xobjects->entryCount && Ok(); ++i) {
                Add(text, " ");
                AddName(text, xobjects->keys[i]);
                Add(text, " ");
                int32_t replaced = 0;
                for (int32_t k = 0; k < count && replaced == 0; ++k)
                    if (names[k] == xobjects->keys[i]) replaced = numbers[k];
                if (replaced > 0) AddRef(text, replaced);
                else Copy(text, s, xobjects->values[i], out, 2);
            }
        }
        for (int32_t k = 0; k < count; ++k) {
            if (xobjects != nullptr && xobjects->IsDictionary() &&
                xobjects->DictFind(names[k].Data()) != nullptr)
                continue;
            Add(text, " ");
            AddName(text, names[k]);
            Add(text, " ");
            AddRef(text, numbers[k]);
        }
        if (formName != nullptr) {
            Add(text, " ");
            AddName(text, *formName);
            Add(text, " ");
            AddRef(text, form);
        }
        Add(text, " >> >>");
    }

    // The page's content streams joined as a page shows them (ISO 32000-1 §7.8.2: one stream,
    // split anywhere between tokens, with white space between the parts).
    bool JoinedContent(int32_t s, const VPdfPageListEntry& entry, VByteBuffer& data) {
        auto append = [&](const VPdfObject* part) {
            const VPdfObject* stream = P(s).Resolve(part);
            if (stream == nullptr || !stream->IsStream()) return true;
            const VByteBuffer bytes = P(s).LoadStreamData(*stream);
            return VPdfAppendBytes(data, bytes.Data(), int32_t(bytes.Size())) &&
                   VPdfAppendBytes(data, "\n", 1);
        };
        const VPdfObject* contents = P(s).Resolve(entry.dictionary->DictFind("Contents"));
        bool ok = true;
        if (contents != nullptr && contents->IsArray()) {
            for (int32_t i = 0; i < contents->Count() && ok; ++i) ok = append(contents->Item(i));
        } else if (contents != nullptr) {
            ok = append(contents);
        }
        return ok || Fail(VPdfCarryStatus::kNoMemory);
    }

    // The entries of a blanked picture's samples (VPdfPixelSamples).
    static VString BlankedImageEntries(int32_t width, int32_t height, bool stencil) {
        return VString::Format(stencil ? "/Type /XObject /Subtype /Image /Width %d /Height %d "
                                         "/ImageMask true /BitsPerComponent 1"
                                       : "/Type /XObject /Subtype /Image /Width %d /Height %d "
                                         "/ColorSpace /DeviceRGB /BitsPerComponent 8",
                               width, height);
    }

    // A colour-key mask (ISO 32000-1 §8.9.6.4: ranges of sample values) as " /Mask [...]" for the
    // 8-bit RGB copy of image: the ranges as they are for 8-bit DeviceRGB samples, each gray range
    // three times for 8-bit DeviceGray ones (their decoded colours are the samples themselves);
    // empty where the copy's colours do not tell the samples (other spaces, depths, a /Decode),
    // and the copy then shows the keyed-out colour.
    VString ColourKeyOnRgb(int32_t s, const VPdfObject& image, const VPdfObject& ranges) {
        const VPdfObject* space = P(s).Resolve(image.DictFind("ColorSpace"));
        const VPdfObject* bits = P(s).Resolve(image.DictFind("BitsPerComponent"));
        const bool rgb = space != nullptr && space->IsName("DeviceRGB");
        const bool gray = space != nullptr && space->IsName("DeviceGray");
        if (!(rgb || gray) || bits == nullptr || !bits->IsNumber() || bits->number != 8 ||
            image.DictFind("Decode") != nullptr || ranges.Count() != (rgb ? 6 : 2))
            return VString();
        double v[6];
        for (int32_t i = 0; i < ranges.Count(); ++i) {
            const VPdfObject* n = P(s).Resolve(ranges.Item(i));
            if (n == nullptr || !n->IsNumber()) return VString();
            v[i] = n->number;
        }
        VString key(" /Mask [");
        for (int32_t i = 0; i < 6; ++i) {
            const double value = rgb ? v[i] : v[i % 2];
            key.Append(VString::Format(i == 0 ? "%d" : " %d", int32_t(std::clamp(value, 0.0, 255.0))));
        }
        key.AppendCStr("]");
        return key;
    }

    // A picture of the page drawn partly under the redaction's boxes, written again with the
    // covered pixels blank (white, kBlankedPixel; a stencil mask's unpainted): the new object's
    // number; 0 on failure. In its own colour space and depth where its samples can be written
    // back so (SameSpaceBlanked); otherwise, whatever its coding (JPEG, JPEG 2000, JBIG2, CCITT
    // ...), as Flate-coded 8-bit RGB; a picture that cannot be decoded is replaced whole by a
    // blank one (BlankPicture). No covered pixel is left in the file either way; the page's
    // resources name the copy, other pages keep the original.
    int32_t BlankedPicture(int32_t s, const VPdfObject* xobjects, const VPdfRedactResult& result,
                           int32_t first, const VPdfRedactBox* boxes, int32_t count, uint32_t colour) {
        const VString& name = result.pictures[first].name;
        const VPdfObject* image =
            xobjects != nullptr ? P(s).Resolve(xobjects->DictFind(name.Data())) : nullptr;
        if (image == nullptr || !image->IsStream()) return 0;
        const VPdfObject* mask = P(s).Resolve(image->DictFind("ImageMask"));
        const bool stencil = mask != nullptr && mask->kind == kVPdfBoolean && mask->boolean;
        const int32_t same = SameSpaceBlanked(s, *image, stencil ? kStencilSamples : kPictureSamples, result,
                                              first, boxes, count);
        if (same != 0 || !Ok()) return same;
        int32_t width = 0, height = 0;
        VByteBuffer pixels;
        if (!P(s).FiltersKnown(*image) ||
            !P(s).DecodeImage(*image, &width, &height, pixels, nullptr, false) || width <= 0 || height <= 0 ||
            uint64_t(pixels.Size()) < uint64_t(width) * uint64_t(height) * 4) {
            ++report.replacedPictures;
            return BlankPicture(s, *image, stencil);
        }
        for (int32_t i = first; i < result.pictures.Count(); ++i)
            if (result.pictures[i].name == name)
                (void)VPdfBlankPixels(pixels.MutableData(), width, height, result.pictures[i].matrix, boxes,
                                      count, stencil ? 0xFFFFFFu : colour);
        if (!stencil) {
            const int32_t bilevel =
                BilevelBlanked(s, *image, pixels, width, height, result, first, boxes, count);
            if (bilevel != 0 || !Ok()) return bilevel;
        }
        VByteBuffer samples;
        if (!VPdfPixelSamples(pixels.Data(), width, height, stencil, samples))
            return Failed(uint64_t(width) * uint64_t(height) * 3 > uint64_t(1) << 30
                              ? VPdfCarryStatus::kTooLarge
                              : VPdfCarryStatus::kNoMemory);
        pixels.Reset();
        const int32_t out = Take();
        if (out == 0) return 0;
        VString entries = BlankedImageEntries(width, height, stencil);
        // The picture's own soft mask, or mask of another picture, still shapes it.
        if (!stencil) AddMasks(entries, s, *image, result, first, boxes, count, false);
        if (const VPdfObject* shape = P(s).Resolve(image->DictFind("Mask"));
            shape != nullptr && shape->IsArray() && !stencil)
            Add(entries, ColourKeyOnRgb(s, *image, *shape).Data());
        if (!Ok() || !WriteOwnStream(out, entries.Data(), samples.Data(), int32_t(samples.Size()))) return 0;
        ++report.blankedPictures;
        return out;
    }

    // A whole number entry of a dictionary in 0 .. limit, else fallback.
    int32_t Whole(int32_t s, const VPdfObject& dict, const char* key, int32_t limit, int32_t fallback) {
        const VPdfObject* v = P(s).Resolve(dict.DictFind(key));
        return v != nullptr && v->IsNumber() && v->number >= 0 && v->number <= limit &&
                       v->number == std::floor(v->number)
                   ? int32_t(v->number)
                   : fallback;
    }

    // A 1-bit gray picture of a coding the writer cannot write (JBIG2, CCITT fax), given as its
    // blanked pixels: written again as 1-bit samples of the same meaning under its own /Decode,
    // so that its dictionary (colour space, depth, /Decode, a colour key) stays. The new object's
    // number; 0 for other pictures (or on failure).
    int32_t BilevelBlanked(int32_t s, const VPdfObject& image, const VByteBuffer& pixels, int32_t width,
                           int32_t height, const VPdfRedactResult& result, int32_t first,
                           const VPdfRedactBox* boxes, int32_t count) {
        const VPdfObject* space = P(s).Resolve(image.DictFind("ColorSpace"));
        if (!(space == nullptr || space->IsName("DeviceGray") || space->IsName("G")) ||
            Whole(s, image, "BitsPerComponent", 16, 1) != 1 ||
            Whole(s, image, "Width", kMaxSampleSide, 0) != width ||
            Whole(s, image, "Height", kMaxSampleSide, 0) != height)
            return 0;
        float decode[2];
        const bool inverted =
            VPdfReadNumbers(P(s), image.DictFind("Decode"), decode, 2) == 2 && decode[0] > decode[1];
        const int32_t rowBytes = (width + 7) / 8;
        VByteBuffer samples;
        if (int64_t(rowBytes) * height > int64_t(1) << 30 ||
            !samples.Resize(uint32_t(rowBytes * int64_t(height))))
            return Failed(VPdfCarryStatus::kNoMemory);
        memset(samples.MutableData(), 0, samples.Size());
        for (int32_t y = 0; y < height; ++y) {
            const uint8_t* row = pixels.Data() + int64_t(y) * width * 4;
            uint8_t* to = samples.MutableData() + int64_t(y) * rowBytes;
            for (int32_t x = 0; x < width; ++x)
                if ((row[x * 4] >= 128) != inverted) to[x >> 3] |= uint8_t(0x80 >> (x & 7));
        }
        const int32_t out = SamplesCopy(s, image, samples, true, result, first, boxes, count);
        if (out > 0) ++report.blankedPictures;
        return out;
    }

    // The image's dictionary again over new samples, its filters dropped (the samples are
    // written Flate-coded) and, withMasks (a picture's), its soft and explicit masks blanked in
    // turn (AddMasks). The new object's number; 0 on failure.
    int32_t SamplesCopy(int32_t s, const VPdfObject& image, const VByteBuffer& samples, bool withMasks,
                        const VPdfRedactResult& result, int32_t first, const VPdfRedactBox* boxes,
                        int32_t count) {
        const int32_t out = Take();
        if (out == 0) return 0;
        // A picture's masks are written by AddMasks; a colour-key /Mask stays as it is.
        const VPdfObject* mask = P(s).Resolve(image.DictFind("Mask"));
        const bool explicitMask = withMasks && mask != nullptr && mask->IsStream();
        static const char* const kSkipped[] = {"Filter", "DecodeParms", "DP", "SMask", "Mask"};
        VString entries;
        CopyDictionary(entries, s, image, out, 0, 0, kSkipped, withMasks ? 4 + int32_t(explicitMask) : 3);
        if (!Ok() || entries.Length() < 4) return 0;
        entries = entries.Substr(2, entries.Length() - 4);  // inside "<<" ... ">>"
        if (withMasks) AddMasks(entries, s, image, result, first, boxes, count, true);
        if (!Ok() || !WriteOwnStream(out, entries.Data(), samples.Data(), int32_t(samples.Size()))) return 0;
        return out;
    }

    // What SameSpaceBlanked writes back: a picture's samples (covered ones white), a stencil
    // mask's (covered ones unpainted) or a soft mask's (covered ones transparent).
    enum SampleKind { kPictureSamples, kStencilSamples, kSoftMaskSamples };

    // The picture again in its own colour space and depth with its covered pixels set to the
    // samples nearest white (VPdfColorReader::WhiteSamples; a stencil mask's to unpainted, a soft
    // mask's to transparent), where its filters leave raw samples (Flate, LZW, run length, ASCII)
    // that fill its rows. The rest of its dictionary (/Decode, a colour-key /Mask, /Intent ...)
    // stays as it is, so that outside the boxes the copy reads as the original, and a colour key
    // still keys out what it did; its soft and explicit masks are blanked in turn (AddMasks). The
    // new object's number; 0 when it cannot be written so (the RGB copy is made then) or on
    // failure.
    int32_t SameSpaceBlanked(int32_t s, const VPdfObject& image, SampleKind kind,
                             const VPdfRedactResult& result, int32_t first, const VPdfRedactBox* boxes,
                             int32_t count) {
        if (!P(s).FiltersAllDecode(image)) return 0;
        // Sides past what the page drawing decodes are fine here: the 1 GiB bound below holds.
        const int32_t width = Whole(s, image, "Width", kMaxSampleSide, 0);
        const int32_t height = Whole(s, image, "Height", kMaxSampleSide, 0);
        const bool stencil = kind == kStencilSamples;
        const int32_t bits = Whole(s, image, "BitsPerComponent", 16, stencil ? 1 : 0);
        if (width <= 0 || height <= 0 || (stencil && bits != 1)) return 0;
        uint32_t white[4] = {0, 0, 0, 0};
        int32_t components = 1;
        if (kind == kPictureSamples) {
            VPdfColorReader space;
            if (!space.Read(P(s), image)) return Failed(VPdfCarryStatus::kNoMemory);
            components = space.Components();
            if (!space.WhiteSamples(P(s), image, bits, white)) return 0;
        } else {
            // ISO 32000-1 §8.9.6.2: a stencil's sample of 1 leaves the page as it is; a soft
            // mask's 0 is transparent (§11.6.5.2) — the other way round under /Decode [1 0].
            if (!(bits == 1 || bits == 2 || bits == 4 || bits == 8 || bits == 16)) return 0;
            float decode[2];
            const bool inverted =
                VPdfReadNumbers(P(s), image.DictFind("Decode"), decode, 2) == 2 && decode[0] > decode[1];
            white[0] = (stencil != inverted) ? (1u << bits) - 1 : 0;
        }
        const uint64_t rowBytes = (uint64_t(width) * uint64_t(components) * uint64_t(bits) + 7) / 8;
        if (rowBytes * uint64_t(height) > uint64_t(1) << 30) return 0;
        VByteBuffer samples = P(s).LoadStreamData(image);
        if (uint64_t(samples.Size()) < rowBytes * uint64_t(height)) return 0;
        samples.Truncate(uint32_t(rowBytes * uint64_t(height)));
        const VString& name = result.pictures[first].name;
        for (int32_t i = first; i < result.pictures.Count(); ++i)
            if (result.pictures[i].name == name)
                (void)VPdfBlankSamples(samples.MutableData(), width, height, components, bits, white,
                                       result.pictures[i].matrix, boxes, count);
        const int32_t out =
            SamplesCopy(s, image, samples, kind == kPictureSamples, result, first, boxes, count);
        if (out > 0 && kind == kPictureSamples) ++report.blankedPictures;
        return out;
    }

    // " /SMask ..." and " /Mask ..." (an explicit mask, not a colour key) for the blanked copy
    // of a picture: each mask again with its pixels under the boxes transparent or
    // masked out (a mask fills the picture's unit square as the picture does), so that the covered
    // part of the picture's shape is gone too: in its own samples where they can be written back,
    // else decoded (JPEG, JPEG 2000, JBIG2, CCITT ...) and written Flate-coded (DecodedMaskBlanked).
    // sameSpace: the copy keeps the picture's colour space (a soft mask's /Matte still applies).
    // Nothing for a mask the picture does not have.
    void AddMasks(VString& entries, int32_t s, const VPdfObject& image, const VPdfRedactResult& result,
                  int32_t first, const VPdfRedactBox* boxes, int32_t count, bool sameSpace) {
        for (const bool soft : {true, false}) {
            const VPdfObject* entry = image.DictFind(soft ? "SMask" : "Mask");
            const VPdfObject* mask = entry != nullptr ? P(s).Resolve(entry) : nullptr;
            if (mask == nullptr || !mask->IsStream()) continue;
            int32_t blanked = SameSpaceBlanked(s, *mask, soft ? kSoftMaskSamples : kStencilSamples, result,
                                               first, boxes, count);
            if (blanked == 0 && Ok())
                blanked = DecodedMaskBlanked(s, *mask, soft, sameSpace, result, first, boxes, count);
            if (!Ok()) return;
            if (blanked == 0) continue;
            Add(entries, soft ? " /SMask " : " /Mask ");
            AddRef(entries, blanked);
        }
    }

    // A mask whose samples cannot be written back, decoded (its /Decode applied) and written again
    // Flate-coded with its pixels under the boxes transparent (a soft mask: 8-bit DeviceGray, 0
    // hides) or unpainted (a stencil: 1-bit /ImageMask, 1 leaves the page as it is, ISO 32000-1
    // §8.9.6.2). A soft mask's /Matte stays where the picture keeps its colour space (it names a
    // colour of that space). A mask that cannot be decoded is not kept as stored: one that hides
    // the whole picture stands for it, counted as a replaced picture. The new object's number; 0
    // on failure.
    int32_t DecodedMaskBlanked(int32_t s, const VPdfObject& mask, bool soft, bool sameSpace,
                               const VPdfRedactResult& result, int32_t first, const VPdfRedactBox* boxes,
                               int32_t count) {
        int32_t width = 0, height = 0;
        VByteBuffer pixels;
        if (!P(s).FiltersKnown(mask) || !P(s).DecodeImage(mask, &width, &height, pixels, nullptr, true) ||
            width <= 0 || height <= 0 || uint64_t(pixels.Size()) < uint64_t(width) * uint64_t(height) * 4) {
            ++report.replacedPictures;
            if (!soft) return BlankPicture(s, mask, true);
            const uint8_t hidden = 0;
            const int32_t out = Take();
            return out != 0 && WriteOwnStream(out,
                                              "/Type /XObject /Subtype /Image /Width 1 /Height 1 "
                                              "/ColorSpace /DeviceGray /BitsPerComponent 8",
                                              &hidden, 1)
                       ? out
                       : 0;
        }
        const VString& name = result.pictures[first].name;
        for (int32_t i = first; i < result.pictures.Count(); ++i)
            if (result.pictures[i].name == name)
                (void)VPdfBlankPixels(pixels.MutableData(), width, height, result.pictures[i].matrix, boxes,
                                      count, soft ? 0x000000u : 0xFFFFFFu);
        VByteBuffer samples;
        if (soft) {
            if (uint64_t(width) * uint64_t(height) > uint64_t(1) << 30 ||
                !samples.Resize(uint32_t(uint64_t(width) * uint64_t(height))))
                return Failed(VPdfCarryStatus::kNoMemory);
            for (uint64_t i = 0; i < samples.Size(); ++i) samples.MutableData()[i] = pixels.Data()[i * 4];
        } else if (!VPdfPixelSamples(pixels.Data(), width, height, true, samples)) {
            return Failed(VPdfCarryStatus::kNoMemory);
        }
        pixels.Reset();
        const int32_t out = Take();
        if (out == 0) return 0;
        VString entries = soft ? VString::Format("/Type /XObject /Subtype /Image /Width %d /Height %d "
                                                 "/ColorSpace /DeviceGray /BitsPerComponent 8",
                                                 width, height)
                               : BlankedImageEntries(width, height, true);
        if (const VPdfObject* matte = mask.DictFind("Matte"); soft && sameSpace && matte != nullptr) {
            Add(entries, " /Matte ");
            Copy(entries, s, *matte, out, 1);
        }
        if (!Ok() || !WriteOwnStream(out, entries.Data(), samples.Data(), int32_t(samples.Size()))) return 0;
        return out;
    }

    // A blank picture in place of one none of whose pixels may stay: of its size (1 x 1 past
    // 64 MiB of samples), white 1-bit gray, or a stencil mask that paints nothing. Its number, 0
    // on failure.
    int32_t BlankPicture(int32_t s, const VPdfObject& image, bool stencil) {
        int32_t width = std::max(1, Whole(s, image, "Width", kMaxSampleSide, 1));
        int32_t height = std::max(1, Whole(s, image, "Height", kMaxSampleSide, 1));
        if ((uint64_t(width) + 7) / 8 * uint64_t(height) > uint64_t(1) << 26) width = height = 1;
        VByteBuffer samples;
        if (!samples.Resize(uint32_t((width + 7) / 8 * int64_t(height))))
            return Failed(VPdfCarryStatus::kNoMemory);
        memset(samples.MutableData(), 0xFF, samples.Size());
        const int32_t out = Take();
        if (out == 0) return 0;
        const VString entries =
            VString::Format(stencil ? "/Type /XObject /Subtype /Image /Width %d /Height %d /ImageMask true "
                                      "/BitsPerComponent 1"
                                    : "/Type /XObject /Subtype /Image /Width %d /Height %d /ColorSpace "
                                      "/DeviceGray /BitsPerComponent 1",
                            width, height);
        return WriteOwnStream(out, entries.Data(), samples.Data(), int32_t(samples.Size())) ? out : 0;
    }

    // An empty form in place of one drawn only wholly under the boxes. Its number, 0 on failure.
    int32_t EmptyForm() {
        const int32_t out = Take();
        const char* entries = "/Type /XObject /Subtype /Form /BBox [ 0 0 1 1 ]";
        return out != 0 && WriteOwnStream(out, entries, nullptr, 0) ? out : 0;
    }

    const VPdfRedactBox* RedactionBoxes(const Redaction& r) const {
        return w.redactionBoxes_.Data() + r.first;
    }

    // Whether an annotation's /Rect meets one of the boxes.
    bool AnnotationUnder(int32_t s, const VPdfObject* item, const Redaction& redaction) {
        const VPdfObject* annotation = P(s).Resolve(item);
        const VPdfObject* rect = annotation != nullptr && annotation->IsDictionary()
                                     ? P(s).Resolve(annotation->DictFind("Rect"))
                                     : nullptr;
        if (rect == nullptr || !rect->IsArray() || rect->Count() != 4) return false;
        float r[4];
        for (int32_t i = 0; i < 4; ++i) {
            const VPdfObject* v = P(s).Resolve(rect->Item(i));
            if (v == nullptr || !v->IsNumber()) return false;
            r[i] = float(v->number);
        }
        const float x0 = std::min(r[0], r[2]), x1 = std::max(r[0], r[2]);
        const float y0 = std::min(r[1], r[3]), y1 = std::max(r[1], r[3]);
        for (int32_t i = 0; i < redaction.count; ++i) {
            const VPdfRedactBox& b = RedactionBoxes(redaction)[i];
            if (x0 < b.x1 && b.x0 < x1 && y0 < b.y1 && b.y0 < y1) return true;
        }
        return false;
    }

    // Content drawn with resources redacted under boxes (in the space it draws in): the rewritten
    // content in result, and in names / numbers the XObjects that blanked pictures and redacted
    // copies of forms replace. depth counts the forms above it.
    bool RedactContent(int32_t s, const VPdfObject* resources, const VByteBuffer& data,
                       const VPdfRedactBox* boxes, int32_t count, uint32_t colour, bool textOnly,
                       int32_t depth, VPdfRedactResult& result, VGrowArray<VString>& names,
                       VGrowArray<int32_t>& numbers) {
        if (data.Size() > uint32_t(1) << 30) return Fail(VPdfCarryStatus::kTooLarge);
        if (!VPdfRedactContent(P(s), resources, data.Data(), int32_t(data.Size()), boxes, count, &result,
                               textOnly, colour))
            return Fail(VPdfCarryStatus::kNoMemory);
        report.blankedPictures += result.blankedInline;
        report.redactedGlyphs += result.glyphs;
        report.redactedPaths += result.paths;
        report.redactedImages += result.images;
        const VPdfObject* xobjects = resources != nullptr && resources->IsDictionary()
                                         ? P(s).Resolve(resources->DictFind("XObject"))
                                         : nullptr;
        const auto seen = [&](const VString& name) {
            for (int32_t n = 0; n < names.Count(); ++n)
                if (names[n] == name) return true;
            return false;
        };
        // Each picture name once, with every placement of it blanked.
        for (int32_t i = 0; i < result.pictures.Count() && Ok(); ++i) {
            if (seen(result.pictures[i].name)) continue;
            const int32_t number = BlankedPicture(s, xobjects, result, i, boxes, count, colour);
            if (number > 0 && (!names.Push(result.pictures[i].name) || !numbers.Push(number)))
                return Fail(VPdfCarryStatus::kNoMemory);
        }
        // Inline images blanked under the boxes and too large to stay inline.
        for (int32_t i = 0; i < result.made.Count() && Ok(); ++i) {
            const VPdfRedactMadePicture& made = result.made[i];
            const int32_t out = Take();
            if (out == 0) return false;
            VString entries = BlankedImageEntries(made.width, made.height, made.stencil);
            if (made.interpolate) Add(entries, " /Interpolate true");
            if (!WriteOwnStream(out, entries.Data(), made.samples.Data(), int32_t(made.samples.Size())))
                return false;
            if (!names.Push(made.name) || !numbers.Push(out)) return Fail(VPdfCarryStatus::kNoMemory);
        }
        // Each form name once: a copy redacted under the boxes of every placement of it, each
        // taken into the form's space (the box around the turned box, which may take a little more).
        VGrowArray<VPdfRedactBox> inner;
        for (int32_t i = 0; i < result.forms.Count() && Ok(); ++i) {
            const VString& name = result.forms[i].name;
            if (seen(name)) continue;
            inner.Truncate(0);
            for (int32_t j = i; j < result.forms.Count(); ++j) {
                if (!(result.forms[j].name == name)) continue;
                const float* m = result.forms[j].matrix;
                const float det = m[0] * m[3] - m[1] * m[2];
                if (!(std::fabs(det) > 1e-9f) || !std::isfinite(det)) continue;
                const float inv[6] = {m[3] / det,
                                      -m[1] / det,
                                      -m[2] / det,
                                      m[0] / det,
                                      (m[2] * m[5] - m[3] * m[4]) / det,
                                      (m[1] * m[4] - m[0] * m[5]) / det};
                for (int32_t b = 0; b < count; ++b) {
                    const float xs[4] = {boxes[b].x0, boxes[b].x1, boxes[b].x0, boxes[b].x1};
                    const float ys[4] = {boxes[b].y0, boxes[b].y0, boxes[b].y1, boxes[b].y1};
                    VPdfRedactBox r{INFINITY, INFINITY, -INFINITY, -INFINITY};
                    for (int c = 0; c < 4; ++c) {
                        const float x = xs[c] * inv[0] + ys[c] * inv[2] + inv[4];
                        const float y = xs[c] * inv[1] + ys[c] * inv[3] + inv[5];
                        r.x0 = std::min(r.x0, x);
                        r.y0 = std::min(r.y0, y);
                        r.x1 = std::max(r.x1, x);
                        r.y1 = std::max(r.y1, y);
                    }
                    if (!inner.Push(r)) return Fail(VPdfCarryStatus::kNoMemory);
                }
            }
            const VPdfObject* form =
                xobjects != nullptr ? P(s).Resolve(xobjects->DictFind(name.Data())) : nullptr;
            const int32_t number = inner.Count() > 0 && form != nullptr && form->IsStream()
                                       ? RedactedForm(s, *form, resources, inner.Data(), inner.Count(),
                                                      colour, textOnly, depth + 1)
                                       : 0;
            if (number > 0 && (!names.Push(name) || !numbers.Push(number)))
                return Fail(VPdfCarryStatus::kNoMemory);
        }
        // Pictures and forms drawn only where the boxes cover them whole: nothing of them shows
        // any more, and their objects must not stay in the file under a name the content no
        // longer draws; a blank picture of the size or an empty form stands for them. Not when a
        // form still drawn takes these resources as its own: it may show them elsewhere.
        for (int32_t i = 0; i < result.dropped.Count() && !result.formsInherit && Ok(); ++i) {
            const VString& name = result.dropped[i];
            bool drawn = seen(name);
            for (int32_t k = 0; k < result.clear.Count() && !drawn; ++k) drawn = result.clear[k] == name;
            const VPdfObject* x =
                xobjects != nullptr ? P(s).Resolve(xobjects->DictFind(name.Data())) : nullptr;
            if (drawn || x == nullptr || !x->IsStream()) continue;
            const VPdfObject* subtype = P(s).Resolve(x->DictFind("Subtype"));
            const VPdfObject* mask = P(s).Resolve(x->DictFind("ImageMask"));
            const int32_t number =
                subtype != nullptr && subtype->IsName("Form")
                    ? EmptyForm()
                    : BlankPicture(s, *x, mask != nullptr && mask->kind == kVPdfBoolean && mask->boolean);
            if (number > 0 && (!names.Push(name) || !numbers.Push(number)))
                return Fail(VPdfCarryStatus::kNoMemory);
        }
        return Ok();
    }

    // A copy of a form XObject with its content redacted under boxes (its own space): the new
    // object's number, 0 past the form depth (then it stays as stored) or on failure. A form
    // without resources of its own draws with those of where it is used.
    int32_t RedactedForm(int32_t s, const VPdfObject& form, const VPdfObject* outerResources,
                         const VPdfRedactBox* boxes, int32_t count, uint32_t colour, bool textOnly,
                         int32_t depth) {
        if (depth > VPdfLimits::kMaxFormDepth) return 0;
        const VPdfObject* own = P(s).Resolve(form.DictFind("Resources"));
        const VPdfObject* resources = own != nullptr && own->IsDictionary() ? own : outerResources;
        const VByteBuffer data = P(s).LoadStreamData(form);
        VPdfRedactResult result;
        VGrowArray<VString> names;
        VGrowArray<int32_t> numbers;
        if (!RedactContent(s, resources, data, boxes, count, colour, textOnly, depth, result, names, numbers))
            return 0;
        return FormCopy(s, form, resources, names, numbers, result.content);
    }

    // A new object: form with content in place of its own and resources with names standing for
    // the objects numbers; its number, 0 on failure.
    int32_t FormCopy(int32_t s, const VPdfObject& form, const VPdfObject* resources,
                     const VGrowArray<VString>& names, const VGrowArray<int32_t>& numbers,
                     const VByteBuffer& content) {
        const int32_t out = Take();
        if (out == 0) return 0;
        static const char* const kSkipped[] = {"Filter", "DecodeParms", "DP", "Resources"};
        VString entries;
        CopyDictionary(entries, s, form, out, 0, 0, kSkipped, 4);
        if (!Ok() || entries.Length() < 4) return 0;
        entries = entries.Substr(2, entries.Length() - 4);  // inside "<<" ... ">>"
        AddResourcesWith(entries, s, resources, out, names.Data(), numbers.Data(), names.Count(), nullptr, 0);
        if (!Ok() || !WriteOwnStream(out, entries.Data(), content.Data(), int32_t(content.Size()))) return 0;
        return out;
    }

    // The page's content with its picture edits (set) applied (EditContent): the replacements'
    // XObjects, and copies of forms that hold an edited picture, go into names / numbers under
    // names the page's resources do not use. Other pages, and other uses of those forms on this
    // page, draw the forms as they were.
    bool EditPictures(int32_t s, const VPdfObject* resources, int32_t set, VByteBuffer& content,
                      VGrowArray<VString>& names, VGrowArray<int32_t>& numbers) {
        const PictureEdits& p = w.pictureSets_[set];
        VGrowArray<VPdfPictureEdit> edits;
        for (int32_t i = 0; i < p.count; ++i)
            if (!edits.Push(w.pictureEdits_[p.first + i])) return Fail(VPdfCarryStatus::kNoMemory);
        if (content.Size() > uint32_t(1) << 30) return Fail(VPdfCarryStatus::kTooLarge);
        formsSearched = 0;
        VByteBuffer edited;
        if (!EditContent(s, P(s).Resolve(resources), content, nullptr, edits, 0, edited, names, numbers))
            return false;
        for (int32_t i = 0; i < edits.Count(); ++i)
            if (!edits[i].done) return Fail(VPdfCarryStatus::kPictureNotFound);
        content = std::move(edited);
        return Ok();
    }

    // Form contents searched for pictures on one page: forms within forms could otherwise make
    // the search grow with the product of their uses.
    static constexpr int32_t kMaxFormsSearched = 4096;
    int32_t formsSearched = 0;

    // data, drawn with resources by ctm (null: a page's own content), with the edits not yet done
    // applied into edited: a picture it draws itself is changed in place; one inside a form it
    // draws (at any depth of forms within forms) is changed in a copy of that form made for that
    // one use, which the content then draws under a new name. The replacements' XObjects and the
    // copies go into names / numbers; edits found are marked done. False on failure.
    bool EditContent(int32_t s, const VPdfObject* resources, const VByteBuffer& data, const float* ctm,
                     VGrowArray<VPdfPictureEdit>& edits, int32_t depth, VByteBuffer& edited,
                     VGrowArray<VString>& names, VGrowArray<int32_t>& numbers) {
        const VPdfObject* xobjects = XObjectsOf(s, resources);
        VGrowArray<VPdfPictureEdit> left;
        VGrowArray<int32_t> at;
        VGrowArray<VString> chosen;
        for (int32_t i = 0; i < edits.Count(); ++i) {
            if (edits[i].done) continue;
            if (!left.Push(edits[i]) || !at.Push(i)) return Fail(VPdfCarryStatus::kNoMemory);
            // A replacement's name must be free in these resources and among those chosen.
            VPdfPictureEdit& edit = left[left.Count() - 1];
            if (edit.action != VPdfPictureEdit::kReplace) continue;
            while (NameUsed(xobjects, names, edit.name) || NameUsed(nullptr, chosen, edit.name))
                edit.name.AppendChar('x');
            if (!chosen.Push(edit.name)) return Fail(VPdfCarryStatus::kNoMemory);
        }
        VGrowArray<VPdfRedactPicture> forms;
        if (!VPdfEditPictures(P(s), resources, data.Data(), int32_t(data.Size()), left.Data(), left.Count(),
                              &edited, ctm, &forms))
            return Fail(VPdfCarryStatus::kNoMemory);
        int32_t missing = 0;
        for (int32_t j = 0; j < left.Count(); ++j) {
            edits[at[j]].done = left[j].done;
            missing += left[j].done ? 0 : 1;
        }
        if (!AddReplacements(left, names, numbers, true)) return false;
        // The pictures not found here, looked for in each use of a form.
        VGrowArray<VString> drawnAs;
        bool copied = false;
        for (int32_t f = 0; f < forms.Count() && missing > 0 && Ok(); ++f) {
            if (depth >= VPdfLimits::kMaxFormDepth || formsSearched >= kMaxFormsSearched) break;
            ++formsSearched;
            const VPdfObject* form =
                xobjects != nullptr ? P(s).Resolve(xobjects->DictFind(forms[f].name.Data())) : nullptr;
            if (form == nullptr || !form->IsStream()) continue;
            const int32_t number = PictureEditedForm(s, *form, resources, forms[f].matrix, edits, depth + 1);
            if (number == 0) continue;
            missing = 0;
            for (int32_t j = 0; j < at.Count(); ++j) missing += edits[at[j]].done ? 0 : 1;
            VString name = forms[f].name;
            name.AppendCStr("e");
            while (NameUsed(xobjects, names, name) || NameUsed(nullptr, chosen, name)) name.AppendChar('x');
            while (drawnAs.Count() < forms.Count())
                if (!drawnAs.Push(VString())) return Fail(VPdfCarryStatus::kNoMemory);
            if (!names.Push(name) || !numbers.Push(number)) return Fail(VPdfCarryStatus::kNoMemory);
            drawnAs[f] = std::move(name);
            copied = true;
        }
        if (!Ok() || !copied) return Ok();
        // Again, the copied uses drawing their copies (the edits found here are found again).
        if (!VPdfEditPictures(P(s), resources, data.Data(), int32_t(data.Size()), left.Data(), left.Count(),
                              &edited, ctm, nullptr, drawnAs.Data(), drawnAs.Count()))
            return Fail(VPdfCarryStatus::kNoMemory);
        return Ok();
    }

    const VPdfObject* XObjectsOf(int32_t s, const VPdfObject* resources) {
        return resources != nullptr && resources->IsDictionary()
                   ? P(s).Resolve(resources->DictFind("XObject"))
                   : nullptr;
    }
    static bool NameUsed(const VPdfObject* xobjects, const VGrowArray<VString>& names, const VString& name) {
        if (xobjects != nullptr && xobjects->IsDictionary() && xobjects->DictFind(name.Data()) != nullptr)
            return true;
        for (int32_t n = 0; n < names.Count(); ++n)
            if (names[n] == name) return true;
        return false;
    }
    // The replacements' XObjects of the edits done (fresh: those not already in names) under their
    // names.
    bool AddReplacements(const VGrowArray<VPdfPictureEdit>& edits, VGrowArray<VString>& names,
                         VGrowArray<int32_t>& numbers, bool fresh) {
        for (int32_t i = 0; i < edits.Count(); ++i) {
            const VPdfPictureEdit& edit = edits[i];
            if (!edit.done || edit.action != VPdfPictureEdit::kReplace ||
                (fresh && NameUsed(nullptr, names, edit.name)))
                continue;
            const int32_t number = SharedNumber(edit.object);
            if (number == 0) return false;
            if (!names.Push(edit.name) || !numbers.Push(number)) return Fail(VPdfCarryStatus::kNoMemory);
        }
        return true;
    }

    // Fail for the routines that answer an object number: records status, answers 0.
    int32_t Failed(VPdfCarryStatus status) {
        (void)Fail(status);
        return 0;
    }
    // A copy of a form XObject drawn by matrix with the edits not yet done applied to the pictures
    // it draws (EditContent, forms within it copied as well); those found are marked done. The
    // copy's number, 0 when none of them is in it or on failure.
    int32_t PictureEditedForm(int32_t s, const VPdfObject& form, const VPdfObject* outerResources,
                              const float matrix[6], VGrowArray<VPdfPictureEdit>& edits, int32_t depth) {
        const VPdfObject* own = P(s).Resolve(form.DictFind("Resources"));
        const VPdfObject* resources = own != nullptr && own->IsDictionary() ? own : outerResources;
        int32_t before = 0;
        for (int32_t i = 0; i < edits.Count(); ++i) before += edits[i].done ? 1 : 0;
        const VByteBuffer data = P(s).LoadStreamData(form);
        if (data.Size() > uint32_t(1) << 30) return Failed(VPdfCarryStatus::kTooLarge);
        VByteBuffer edited;
        VGrowArray<VString> names;
        VGrowArray<int32_t> numbers;
        if (!EditContent(s, resources, data, matrix, edits, depth, edited, names, numbers)) return 0;
        int32_t after = 0;
        for (int32_t i = 0; i < edits.Count(); ++i) after += edits[i].done ? 1 : 0;
        if (after == before) return 0;
        return FormCopy(s, form, resources, names, numbers, edited);
    }

    // A page under a redaction or picture edits: its content rewritten, pictures blanked or
    // changed, forms redacted in copies, annotations under the boxes dropped, the boxes filled
    // over it; the rest as WritePage writes it.
    bool WriteRedactedPage(int32_t k, VString& text) {
        const VPdfCarryPage& page = w.pages_[k];
        const int32_t s = page.source;
        const VPdfPageListEntry& entry = Src(s).list_.entries[page.pageIndex];
        const int32_t out = pageNumbers[k];
        const Redaction* redaction = page.redaction >= 0 ? &w.redactions_[page.redaction] : nullptr;
        const bool fills = redaction != nullptr && !redaction->textOnly;
        VByteBuffer joined;
        if (!JoinedContent(s, entry, joined)) return false;
        VPdfRedactResult result;
        VGrowArray<VString> names;
        VGrowArray<int32_t> numbers;
        const int32_t replacedBefore = report.replacedPictures;
        if (redaction == nullptr) {
            result.content = std::move(joined);
        } else if (!RedactContent(s, P(s).Resolve(entry.resources), joined, RedactionBoxes(*redaction),
                                  redaction->count, kBlankedPixel, redaction->textOnly, 0, result, names,
                                  numbers)) {
            return false;
        }
        if (redaction != nullptr)
            w.redactions_[page.redaction].replaced += report.replacedPictures - replacedBefore;
        joined.Reset();
        if (page.pictures >= 0 &&
            !EditPictures(s, entry.resources, page.pictures, result.content, names, numbers))
            return false;
        // An overlay is drawn last, as a form under a name the page's /XObject does not use.
        int32_t form = 0;
        VString formName;
        if (page.overlay >= 0) {
            form = OverlayForm(page.overlay);
            if (form == 0) return Fail(VPdfCarryStatus::kNoMemory);
            formName = FreeFormName(s, entry.resources, page.overlay);
        }
        AddResourcesWith(text, s, entry.resources, out, names.Data(), numbers.Data(), names.Count(),
                         form > 0 ? &formName : nullptr, form);
        // The content inside q ... Q, so that the cover is drawn in the default user space.
        const int32_t body = Take(), cover = Take();
        if (body == 0 || cover == 0 || !VPdfAppendBytes(result.content, "\nQ\n", 3))
            return Fail(VPdfCarryStatus::kNoMemory);
        VByteBuffer opened;
        if (!VPdfAppendBytes(opened, "q\n", 2) ||
            !VPdfAppendBytes(opened, result.content.Data(), int32_t(result.content.Size())))
            return Fail(VPdfCarryStatus::kNoMemory);
        result.content.Reset();
        if (!WriteOwnStream(body, "", opened.Data(), int32_t(opened.Size()))) return false;
        opened.Reset();
        VString fill;
        if (fills) {
            fill = VString::Format("q %.4f %.4f %.4f rg", double((redaction->colour >> 16) & 255) / 255,
                                   double((redaction->colour >> 8) & 255) / 255,
                                   double(redaction->colour & 255) / 255);
            for (int32_t i = 0; i < redaction->count; ++i) {
                const VPdfRedactBox& b = RedactionBoxes(*redaction)[i];
                fill.Append(VString::Format(" %.3f %.3f %.3f %.3f re", double(b.x0), double(b.y0),
                                            double(b.x1 - b.x0), double(b.y1 - b.y0)));
            }
            fill.AppendCStr(" f Q\n");
        }
        if (form > 0) fill.Append(VString::Format("q %s Do Q\n", VPdfWriteName(formName.Data()).Data()));
        if (!WriteOwnStream(cover, "", reinterpret_cast<const uint8_t*>(fill.Data()), fill.Length()))
            return false;
        Add(text, " /Contents [ ");
        AddRef(text, body);
        Add(text, " ");
        AddRef(text, cover);
        Add(text, " ]");
        // Annotations that meet a box go; the others are carried.
        const VPdfObject* annots = P(s).Resolve(entry.dictionary->DictFind("Annots"));
        if (annots != nullptr && annots->IsArray()) {
            Add(text, " /Annots [");
            for (int32_t i = 0; i < annots->Count() && Ok(); ++i) {
                if (fills && AnnotationUnder(s, annots->Item(i), *redaction)) {
                    ++report.removedAnnotations;
                    continue;
                }
                Add(text, " ");
                Copy(text, s, *annots->Item(i), out, 2);
            }
            Add(text, " ]");
        }
        return Ok();
    }

    // A name for the overlay's form that the page's /XObject does not use.
    VString FreeFormName(int32_t s, const VPdfObject* resources, int32_t i) {
        const VPdfObject* dict = P(s).Resolve(resources);
        const VPdfObject* xobjects =
            dict != nullptr && dict->IsDictionary() ? P(s).Resolve(dict->DictFind("XObject")) : nullptr;
        VString name = VString::Format("OvOverlay%d", i);
        while (xobjects != nullptr && xobjects->IsDictionary() && xobjects->DictFind(name.Data()) != nullptr)
            name.AppendChar('x');
        return name;
    }

    bool WritePage(int32_t k) {
        const VPdfCarryPage& page = w.pages_[k];
        if (page.sheet >= 0) return WriteSheet(k);
        const int32_t s = page.source;
        const VPdfPageListEntry& entry = Src(s).list_.entries[page.pageIndex];
        const int32_t out = pageNumbers[k];
        static const char* const kReplaced[] = {"Type",      "Parent",   "MediaBox", "CropBox", "Rotate",
                                                "Resources", "Contents", "Annots",   "Thumb"};
        VString text;
        Add(text, "<< /Type /Page /Parent 2 0 R");
        if (entry.mediaBox != nullptr) AddBox(text, "MediaBox", s, entry.mediaBox, out);
        else Add(text, " /MediaBox [ 0 0 612 792 ]");
        if (page.setCropBox) AddBoxNumbers(text, "CropBox", page.cropBox);
        else AddBox(text, "CropBox", s, entry.cropBox, out);
        const int32_t rotation = NormalRotation(int64_t(entry.rotate) + page.addRotation);
        if (rotation != 0) {
            Add(text, " /Rotate ");
            AddNumber(text, rotation);
        }
        const VPdfObject* contents = entry.dictionary->DictFind("Contents");
        const bool redacted = page.redaction >= 0 || page.pictures >= 0;
        if (redacted) {
            if (!WriteRedactedPage(k, text)) return false;
        } else if (page.overlay >= 0) {
            const int32_t form = OverlayForm(page.overlay);
            if (form == 0) return Fail(VPdfCarryStatus::kNoMemory);
            const VString name = FreeFormName(s, entry.resources, page.overlay);
            AddResourcesWithForm(text, s, entry.resources, out, name, form);
            // The page's own content runs inside q ... Q, so that what it leaves in the graphics
            // state (a transformation, a clip) does not move the overlay.
            if (qStream == 0) {
                qStream = Take();
                if (qStream == 0 || !WriteOwnStream(qStream, "", reinterpret_cast<const uint8_t*>("q\n"), 2))
                    return false;
            }
            const int32_t tail = Take();
            const VString draw = VString::Format("\nQ q %s Do Q\n", VPdfWriteName(name.Data()).Data());
            if (tail == 0 ||
                !WriteOwnStream(tail, "", reinterpret_cast<const uint8_t*>(draw.Data()), draw.Length()))
                return false;
            Add(text, " /Contents [ ");
            AddRef(text, qStream);
            const VPdfObject* items = P(s).Resolve(contents);
            if (items != nullptr && items->IsArray()) {
                for (int32_t i = 0; i < items->Count(); ++i) {
                    Add(text, " ");
                    Copy(text, s, *items->Item(i), out, 2);
                }
            } else if (contents != nullptr) {
                Add(text, " ");
                Copy(text, s, *contents, out, 2);
            }
            Add(text, " ");
            AddRef(text, tail);
            Add(text, " ]");
        } else {
            if (entry.resources != nullptr) {
                Add(text, " /Resources ");
                Copy(text, s, *entry.resources, out, 1);
            }
            if (contents != nullptr) {
                Add(text, " /Contents ");
                Copy(text, s, *contents, out, 1);
            }
        }
        // The rest of the page's own entries (annotations, group, thumbnails ...).
        VString rest;
        // A redacted page writes its own /Annots, and loses its thumbnail (a picture of the page as
        // it was, ISO 32000-1 §12.3.4).
        CopyDictionary(rest, s, *entry.dictionary, out, 0, 0, kReplaced, redacted ? 9 : 7);
        if (!Ok()) return false;
        // rest is "<< ... >>": its inside joins the page's.
        Add(text, rest.Data() + 2, rest.Length() - 2);
        ++report.pages;
        return Ok() && WriteObject(out, text);
    }

    // ---- Named destinations ----------------------------------------------------------------
    bool CollectTree(int32_t s, const VPdfObject* node, int32_t depth, int32_t* visits) {
        const VPdfObject* dict = P(s).Resolve(node);
        if (dict == nullptr || !dict->IsDictionary() || depth > kMaxNameTreeDepth || ++*visits > 1 << 16)
            return true;
        if (const VPdfObject* names = P(s).Resolve(dict->DictFind("Names"));
            names != nullptr && names->IsArray()) {
            for (int32_t i = 0; i + 1 < names->Count(); i += 2) {
                const VPdfObject* key = P(s).Resolve(names->Item(i));
                if (key == nullptr || !key->IsString()) continue;
                if (!AddDestination(s, P(s).GetStringBytes(*key), names->Item(i + 1))) return false;
            }
        }
        if (const VPdfObject* kids = P(s).Resolve(dict->DictFind("Kids"));
            kids != nullptr && kids->IsArray()) {
            for (int32_t i = 0; i < kids->Count(); ++i)
                if (!CollectTree(s, kids->Item(i), depth + 1, visits)) return false;
        }
        return true;
    }
    bool AddDestination(int32_t s, VByteBuffer name, const VPdfObject* value) {
        if (value == nullptr || dests.Count() >= kMaxNamedDestinations) return true;
        NamedDestination d;
        d.name = std::move(name);
        d.outName = d.name;
        d.source = s;
        d.value = value;
        return dests.Push(std::move(d)) || Fail(VPdfCarryStatus::kNoMemory);
    }
    bool CollectDestinations() {
        for (int32_t s = 0; s < w.sourceCount_; ++s) {
            const VPdfObject* catalog = Src(s).catalog_;
            int32_t visits = 0;
            const VPdfObject* names = P(s).Resolve(catalog->DictFind("Names"));
            if (names != nullptr && names->IsDictionary() &&
                !CollectTree(s, names->DictFind("Dests"), 0, &visits))
                return false;
            // The older form: a dictionary of names in the catalog (ISO 32000-1 §12.3.2.3).
            const VPdfObject* old = P(s).Resolve(catalog->DictFind("Dests"));
            if (old != nullptr && old->IsDictionary()) {
                for (int32_t i = 0; i < old->entryCount; ++i) {
                    const VString& key = old->keys[i];
                    if (!AddDestination(s, VByteBuffer::FromBytes(key.Data(), uint32_t(key.Length())),
                                        &old->values[i]))
                        return false;
                }
            }
        }
        // By name, then source: a name a later source uses again gets "<name>_<n>".
        if (dests.Count() > 1)
            std::stable_sort(&dests[0], &dests[0] + dests.Count(),
                             [](const NamedDestination& a, const NamedDestination& b) {
                                 const int c = CompareBytes(a.name, b.name);
                                 return c != 0 ? c < 0 : a.source < b.source;
                             });
        int32_t kept = 0;
        for (int32_t i = 0; i < dests.Count(); ++i) {
            // One source naming a destination twice: the first one counts, as in a reader.
            if (kept > 0 && dests[kept - 1].source == dests[i].source &&
                CompareBytes(dests[kept - 1].name, dests[i].name) == 0)
                continue;
            if (kept != i) dests[kept] = std::move(dests[i]);
            ++kept;
        }
        dests.Truncate(kept);
        for (int32_t i = 1; i < dests.Count() && Ok(); ++i) {
            if (CompareBytes(dests[i - 1].name, dests[i].name) != 0) continue;
            for (int32_t n = 2;; ++n) {
                const VString suffix = VString::Format("_%d", n);
                VByteBuffer candidate = dests[i].name;
                if (!VPdfAppendBytes(candidate, suffix.Data(), suffix.Length()))
                    return Fail(VPdfCarryStatus::kNoMemory);
                if (!NameTaken(candidate)) {
                    uint64_t* slot = GeneratedSlot(candidate);
                    if (slot == nullptr) return Fail(VPdfCarryStatus::kNoMemory);
                    *slot = Fnv64(candidate.Data(), candidate.Size()) | 1;
                    dests[i].outName = std::move(candidate);
                    break;
                }
            }
            if (!renamedDests.Push(i)) return Fail(VPdfCarryStatus::kNoMemory);
            ++report.renamedDestinations;
        }
        if (renamedDests.Count() > 1)
            std::sort(&renamedDests[0], &renamedDests[0] + renamedDests.Count(),
                      [this](int32_t a, int32_t b) {
                          if (dests[a].source != dests[b].source) return dests[a].source < dests[b].source;
                          return CompareBytes(dests[a].name, dests[b].name) < 0;
                      });
        return Ok();
    }
    bool NameTaken(const VByteBuffer& name) {
        int32_t lo = 0, hi = dests.Count();
        while (lo < hi) {
            const int32_t mid = (lo + hi) / 2;
            if (CompareBytes(dests[mid].name, name) < 0) lo = mid + 1;
            else hi = mid;
        }
        if (lo < dests.Count() && CompareBytes(dests[lo].name, name) == 0) return true;
        const uint64_t* slot = GeneratedSlot(name);
        if (slot == nullptr) {
            Fail(VPdfCarryStatus::kNoMemory);
            return false;
        }
        return *slot != 0;
    }
    // The names given on clashes, by their 64-bit hash in an open-addressed table (two names of
    // one hash count as one: the later one takes the next number, which costs nothing).
    VGrowArray<uint64_t> generated;
    // The slot of name's hash (holding it, or empty); null without memory.
    uint64_t* GeneratedSlot(const VByteBuffer& name) {
        if (generated.Count() == 0) {
            int32_t capacity = 64;
            while (capacity < 2 * dests.Count() + 16 && capacity < (1 << 30)) capacity *= 2;
            if (!generated.Resize(capacity)) return nullptr;
            memset(&generated[0], 0, size_t(capacity) * sizeof(uint64_t));
        }
        const uint64_t hash = Fnv64(name.Data(), name.Size()) | 1;
        const uint32_t mask = uint32_t(generated.Count() - 1);
        for (uint32_t i = uint32_t(hash) & mask;; i = (i + 1) & mask)
            if (generated[int32_t(i)] == 0 || generated[int32_t(i)] == hash) return &generated[int32_t(i)];
    }
    // Whether the destination leads to a page the output carries.
    bool DestinationKept(int32_t s, const VPdfObject* value) {
        const VPdfObject* dest = P(s).Resolve(value);
        if (dest != nullptr && dest->IsDictionary()) dest = P(s).Resolve(dest->DictFind("D"));
        if (dest == nullptr || !dest->IsArray() || dest->Count() < 1) return false;
        const VPdfObject* target = dest->Item(0);
        if (!target->IsReference()) return true;  // a page number: another document's page
        const int32_t* slot = Slot(s, target->refNumber);
        return slot != nullptr && *slot > 0;
    }
    // The name tree of the carried destinations, as one leaf; 0 when there is none.
    int32_t WriteDestinations() {
        if (dests.Count() == 0) return 0;
        if (dests.Count() > 1)
            std::stable_sort(&dests[0], &dests[0] + dests.Count(),
                             [](const NamedDestination& a, const NamedDestination& b) {
                                 return CompareBytes(a.outName, b.outName) < 0;
                             });
        const int32_t out = Take();
        if (out == 0) return 0;
        VString text;
        Add(text, "<< /Names [");
        int32_t written = 0;
        for (int32_t i = 0; i < dests.Count() && Ok(); ++i) {
            const NamedDestination& d = dests[i];
            if (!DestinationKept(d.source, d.value)) continue;
            Add(text, "\n");
            AddString(text, d.outName.Data(), int32_t(d.outName.Size()), out);
            Add(text, " ");
            Copy(text, d.source, *d.value, out, 1);
            ++written;
        }
        Add(text, " ] >>");
        if (written == 0) {
            // Nothing carried: the number stays free in the table.
            return 0;
        }
        return WriteObject(out, text) ? out : 0;
    }

    // ---- Form fields ------------------------------------------------------------------------
    const VPdfObject* AcroForm(int32_t s) {
        const VPdfObject* form = P(s).Resolve(Src(s).catalog_->DictFind("AcroForm"));
        return form != nullptr && form->IsDictionary() ? form : nullptr;
    }
    bool CollectFieldRenames() {
        if (w.sourceCount_ < 2) return true;
        VGrowArray<VByteBuffer> taken;
        for (int32_t s = 0; s < w.sourceCount_ && Ok(); ++s) {
            const VPdfObject* form = AcroForm(s);
            const VPdfObject* fields = form != nullptr ? P(s).Resolve(form->DictFind("Fields")) : nullptr;
            if (fields == nullptr || !fields->IsArray()) continue;
            const int32_t before = taken.Count();
            for (int32_t i = 0; i < fields->Count(); ++i) {
                const VPdfObject* ref = fields->Item(i);
                const VPdfObject* field = P(s).Resolve(ref);
                if (!ref->IsReference() || field == nullptr || !field->IsDictionary()) continue;
                const VPdfObject* t = P(s).Resolve(field->DictFind("T"));
                if (t == nullptr || !t->IsString()) continue;
                VByteBuffer name = P(s).GetStringBytes(*t);
                bool clash = false;
                for (int32_t j = 0; j < before && !clash; ++j) clash = CompareBytes(taken[j], name) == 0;
                if (clash) {
                    for (int32_t n = 2; Ok(); ++n) {
                        const VString suffix = VString::Format("_%d", n);
                        VByteBuffer candidate = name;
                        if (!VPdfAppendBytes(candidate, suffix.Data(), suffix.Length()))
                            return Fail(VPdfCarryStatus::kNoMemory);
                        bool used = false;
                        for (int32_t j = 0; j < taken.Count() && !used; ++j)
                            used = CompareBytes(taken[j], candidate) == 0;
                        if (!used) {
                            name = std::move(candidate);
                            break;
                        }
                    }
                    if (!fieldRenames.Push({s, ref->refNumber, name}))
                        return Fail(VPdfCarryStatus::kNoMemory);
                    ++report.renamedFields;
                }
                if (!taken.Push(std::move(name))) return Fail(VPdfCarryStatus::kNoMemory);
            }
        }
        if (fieldRenames.Count() > 1)
            std::sort(&fieldRenames[0], &fieldRenames[0] + fieldRenames.Count(),
                      [](const FieldRename& a, const FieldRename& b) {
                          return a.source != b.source ? a.source < b.source : a.number < b.number;
                      });
        return Ok();
    }
    bool SourceWhole(int32_t s) {
        // Every page of the source in the output: its fields all belong, widgets or not.
        VGrowArray<uint8_t> seen;
        if (!seen.Resize(Src(s).PageCount())) return false;
        memset(&seen[0], 0, size_t(seen.Count()));
        int32_t count = 0;
        for (int32_t k = 0; k < w.pages_.Count(); ++k) {
            const VPdfCarryPage& page = w.pages_[k];
            if (page.sheet < 0 && page.source == s && !seen[page.pageIndex]) {
                seen[page.pageIndex] = 1;
                ++count;
            }
        }
        return count == Src(s).PageCount();
    }
    // The /AcroForm of the output as a direct dictionary; empty when no source has fields.
    VString AcroFormEntry() {
        VString fieldsText;
        bool needAppearances = false;
        int32_t first = -1;
        for (int32_t s = 0; s < w.sourceCount_ && Ok(); ++s) {
            const VPdfObject* form = AcroForm(s);
            const VPdfObject* fields = form != nullptr ? P(s).Resolve(form->DictFind("Fields")) : nullptr;
            if (fields == nullptr || !fields->IsArray() || fields->Count() == 0) continue;
            const bool whole = SourceWhole(s);
            bool any = false;
            for (int32_t i = 0; i < fields->Count(); ++i) {
                const VPdfObject* ref = fields->Item(i);
                if (!ref->IsReference()) continue;
                const int32_t* slot = Slot(s, ref->refNumber);
                if (slot == nullptr) continue;
                // A field reached from a carried widget, or any field of a source carried whole.
                const int32_t number = *slot > 0 ? *slot : whole ? NumberFor(s, ref->refNumber) : 0;
                if (number <= 0) continue;
                Add(fieldsText, " ");
                AddRef(fieldsText, number);
                any = true;
            }
            if (!any) continue;
            if (first < 0) first = s;
            const VPdfObject* need = P(s).Resolve(form->DictFind("NeedAppearances"));
            needAppearances =
                needAppearances || (need != nullptr && need->kind == kVPdfBoolean && need->boolean);
        }
        if (first < 0) return VString();
        VString text;
        Add(text, " /AcroForm << /Fields [");
        Add(text, fieldsText);
        Add(text, " ]");
        const VPdfObject* form = AcroForm(first);
        if (const VPdfObject* da = form->DictFind("DA")) {
            Add(text, " /DA ");
            Copy(text, first, *da, 1, 1);
        }
        if (needAppearances) Add(text, " /NeedAppearances true");
        // Default resources: the first source's, with the fonts of the others it lacks.
        const VPdfObject* dr = P(first).Resolve(form->DictFind("DR"));
        if (dr != nullptr && dr->IsDictionary()) {
            Add(text, " /DR <<");
            for (int32_t i = 0; i < dr->entryCount; ++i) {
                if (dr->keys[i] == "Font") continue;
                Add(text, " ");
                AddName(text, dr->keys[i]);
                Add(text, " ");
                Copy(text, first, dr->values[i], 1, 2);
            }
            Add(text, " /Font <<");
            VGrowArray<VString> fontNames;
            for (int32_t s = first; s < w.sourceCount_; ++s) {
                const VPdfObject* f = AcroForm(s);
                const VPdfObject* r = f != nullptr ? P(s).Resolve(f->DictFind("DR")) : nullptr;
                const VPdfObject* fonts =
                    r != nullptr && r->IsDictionary() ? P(s).Resolve(r->DictFind("Font")) : nullptr;
                if (fonts == nullptr || !fonts->IsDictionary()) continue;
                for (int32_t i = 0; i < fonts->entryCount; ++i) {
                    bool have = false;
                    for (int32_t j = 0; j < fontNames.Count() && !have; ++j)
                        have = fontNames[j] == fonts->keys[i];
                    if (have || !fontNames.Push(fonts->keys[i])) continue;
                    Add(text, " ");
                    AddName(text, fonts->keys[i]);
                    Add(text, " ");
                    Copy(text, s, fonts->values[i], 1, 3);
                }
            }
            Add(text, " >> >>");
        }
        Add(text, " >>");
        return text;
    }

    // ---- Outline ----------------------------------------------------------------------------
    // The outline root, or 0 for none.
    // One item of an outline cut to the carried pages.
    struct OutlineNode {
        int32_t number = 0;   // the item's object number in the source
        int32_t out = 0;      // its output number
        int32_t parent = -1;  // node index; -1: under the root
        int32_t first = -1, last = -1, next = -1, prev = -1;
        int32_t visible = 0;  // items shown beneath it when open
        bool open = true;     // /Count not negative
        bool leads = false;   // its own destination is a carried page
    };
    VGrowArray<OutlineNode> outlineNodes;

    // The destination an outline item leads to (/Dest, or a GoTo action's /D), names looked up.
    const VPdfObject* ItemDestination(int32_t s, const VPdfObject& item) {
        const VPdfObject* dest = P(s).Resolve(item.DictFind("Dest"));
        if (dest == nullptr) {
            const VPdfObject* action = P(s).Resolve(item.DictFind("A"));
            if (action == nullptr || !action->IsDictionary() || !IsGoToAction(s, *action)) return nullptr;
            dest = P(s).Resolve(action->DictFind("D"));
        }
        if (dest != nullptr && (dest->IsString() || dest->IsName())) {
            const VByteBuffer name =
                dest->IsName() ? VByteBuffer::FromBytes(dest->name.Data(), uint32_t(dest->name.Length()))
                               : P(s).GetStringBytes(*dest);
            int32_t lo = 0, hi = dests.Count();
            while (lo < hi) {
                const int32_t mid = (lo + hi) / 2;
                const int c = CompareBytes(dests[mid].name, name);
                if (c < 0 || (c == 0 && dests[mid].source < s)) lo = mid + 1;
                else hi = mid;
            }
            if (lo >= dests.Count() || dests[lo].source != s || CompareBytes(dests[lo].name, name) != 0)
                return nullptr;
            return dests[lo].value;
        }
        return dest;
    }

    // Gathers the items from first and its /Next siblings under node parent that lead to carried
    // pages or hold such items; the visible count they add to their parent.
    int32_t GatherOutline(int32_t s, const VPdfObject* first, int32_t parent, int32_t depth,
                          int32_t* visits) {
        int32_t shown = 0;
        int32_t previous = -1;
        const VPdfObject* link = first;
        while (link != nullptr && link->IsReference() && Ok()) {
            if (++*visits > 65536 || depth > 64) return shown;
            const int32_t number = link->refNumber;
            const VPdfObject* item = P(s).Resolve(link);
            if (item == nullptr || !item->IsDictionary()) return shown;
            const VPdfObject* next = item->DictFind("Next");
            const VPdfObject* children = item->DictFind("First");
            const VPdfObject* count = P(s).Resolve(item->DictFind("Count"));
            OutlineNode node;
            node.number = number;
            node.parent = parent;
            node.open = count == nullptr || !count->IsNumber() || count->number >= 0;
            node.leads = DestinationKept(s, ItemDestination(s, *item));
            if (!outlineNodes.Push(node)) return Fail(VPdfCarryStatus::kNoMemory), shown;
            const int32_t index = outlineNodes.Count() - 1;
            const int32_t beneath = GatherOutline(s, children, index, depth + 1, visits);
            // Read again: the array may have moved while the items beneath were gathered.
            OutlineNode& self = outlineNodes[index];
            if (!self.leads && self.first < 0) {
                outlineNodes.Truncate(index);
                link = next;
                continue;
            }
            self.visible = beneath;
            self.prev = previous;
            if (previous >= 0) outlineNodes[previous].next = index;
            else if (parent >= 0) outlineNodes[parent].first = index;
            if (parent >= 0) outlineNodes[parent].last = index;
            previous = index;
            shown += 1 + (self.open ? beneath : 0);
            link = next;
        }
        return shown;
    }

    // The outline cut to the carried pages; its root, or 0 when no item is left.
    int32_t WriteOutlineOfCarriedPages() {
        const int32_t s = 0;
        const VPdfObject* root = P(s).Resolve(Src(s).catalog_->DictFind("Outlines"));
        if (root == nullptr || !root->IsDictionary()) return 0;
        int32_t visits = 0;
        const int32_t shown = GatherOutline(s, root->DictFind("First"), -1, 0, &visits);
        if (!Ok() || outlineNodes.Count() == 0) return 0;
        const int32_t out = Take();
        for (int32_t i = 0; i < outlineNodes.Count() && Ok(); ++i) {
            outlineNodes[i].out = Take();
            // References to the item from carried objects lead to its copy.
            if (int32_t* slot = Slot(s, outlineNodes[i].number)) *slot = outlineNodes[i].out;
        }
        int32_t firstTop = -1, lastTop = -1;
        for (int32_t i = 0; i < outlineNodes.Count(); ++i) {
            if (outlineNodes[i].parent != -1) continue;
            if (firstTop < 0) firstTop = i;
            lastTop = i;
        }
        static const char* const kLinks[] = {"Parent", "Prev", "Next", "First", "Last", "Count"};
        static const char* const kTargets[] = {"Parent", "Prev",  "Next", "First",
                                               "Last",   "Count", "Dest", "A"};
        for (int32_t i = 0; i < outlineNodes.Count() && Ok(); ++i) {
            const OutlineNode node = outlineNodes[i];
            const VPdfObject* item = P(s).GetObject(node.number);
            if (item == nullptr || !item->IsDictionary()) return Failed(VPdfCarryStatus::kNoMemory);
            VString text;
            Add(text, "<<");
            // An item kept for the items beneath it loses a destination that leads out of the part.
            const char* const* skip = node.leads ? kLinks : kTargets;
            const int32_t skipCount = node.leads ? 6 : 8;
            for (int32_t k = 0; k < item->entryCount && Ok(); ++k) {
                const VString& key = item->keys[k];
                bool skipped = false;
                for (int32_t j = 0; j < skipCount && !skipped; ++j) skipped = key == skip[j];
                if (skipped) continue;
                Add(text, " ");
                AddName(text, key);
                Add(text, " ");
                const VPdfObject& value = item->values[k];
                if (key == "Dest" && (value.IsString() || value.IsName()))
                    AddDestinationName(text, s, value, node.out);
                else Copy(text, s, value, node.out, 1);
            }
            Add(text, " /Parent ");
            AddRef(text, node.parent >= 0 ? outlineNodes[node.parent].out : out);
            const struct {
                const char* key;
                int32_t node;
            } links[] = {{" /Prev ", node.prev},
                         {" /Next ", node.next},
                         {" /First ", node.first},
                         {" /Last ", node.last}};
            for (const auto& link : links) {
                if (link.node < 0) continue;
                AddText(text, link.key);
                AddRef(text, outlineNodes[link.node].out);
            }
            if (node.first >= 0)
                Add(text, VString::Format(" /Count %d", node.open ? node.visible : -node.visible));
            Add(text, " >>");
            if (!WriteObject(node.out, text)) return 0;
        }
        VString text;
        Add(text, "<< /Type /Outlines /First ");
        AddRef(text, outlineNodes[firstTop].out);
        Add(text, " /Last ");
        AddRef(text, outlineNodes[lastTop].out);
        Add(text, VString::Format(" /Count %d >>", shown));
        return WriteObject(out, text) ? out : 0;
    }

    // The caller's outline over the output's pages (its tree as VPdfPlaceOutline places it).
    int32_t WriteGivenOutline() {
        const int32_t n = opt.outlineCount;
        const int32_t pageCount = pageNumbers.Count();
        if (pageCount == 0) return 0;
        VGrowArray<VPdfOutlinePlace> places;
        VGrowArray<int32_t> numbers;
        const auto entryAt = [](const void* context, int32_t i) -> const VPdfOutlineEntry& {
            return static_cast<const VPdfOutlineEntry*>(context)[i];
        };
        if (!VPdfPlaceOutline(n, entryAt, opt.outline, places) || !numbers.Resize(n + 1)) {
            Fail(VPdfCarryStatus::kNoMemory);
            return 0;
        }
        for (int32_t i = 0; i <= n && Ok(); ++i) numbers[i] = Take();
        for (int32_t i = 0; i < n && Ok(); ++i) {
            const VPdfOutlineEntry& e = opt.outline[i];
            const VPdfOutlinePlace& at = places[i];
            VString text;
            Add(text, "<< /Title ");
            AddTextString(text, e.title, numbers[i]);
            Add(text, " /Parent ");
            AddRef(text, numbers[at.parent]);
            const struct {
                const char* key;
                int32_t place;
            } links[] = {
                {" /Prev ", at.prev}, {" /Next ", at.next}, {" /First ", at.first}, {" /Last ", at.last}};
            for (const auto& link : links) {
                if (link.place < 0) continue;
                AddText(text, link.key);
                AddRef(text, numbers[link.place]);
            }
            if (at.first >= 0) Add(text, VString::Format(" /Count %d", e.open ? at.visible : -at.visible));
            if (e.uri.IsEmpty()) {
                Add(text, " /Dest [ ");
                AddRef(text, pageNumbers[std::clamp(e.pageIndex, 0, pageCount - 1)]);
                Add(text, " /XYZ null null null ]");
            } else {
                Add(text, " /A << /S /URI /URI ");
                AddTextString(text, e.uri, numbers[i]);
                Add(text, " >>");
            }
            Add(text, " >>");
            if (!WriteObject(numbers[i], text)) return 0;
        }
        if (!Ok()) return 0;
        VString text;
        Add(text, "<< /Type /Outlines /First ");
        AddRef(text, numbers[places[n].first]);
        Add(text, " /Last ");
        AddRef(text, numbers[places[n].last]);
        Add(text, VString::Format(" /Count %d >>", places[n].visible));
        return WriteObject(numbers[n], text) ? numbers[n] : 0;
    }

    int32_t WriteOutline() {
        if (!opt.keepOutline) return 0;
        if (opt.outline != nullptr) return opt.outlineCount > 0 ? WriteGivenOutline() : 0;
        if (opt.outlineOfCarriedPages && opt.sourceTitles == nullptr && w.sourceCount_ == 1)
            return WriteOutlineOfCarriedPages();
        if (opt.sourceTitles == nullptr) {
            const VPdfObject* root = Src(0).catalog_->DictFind("Outlines");
            if (root == nullptr || !root->IsReference()) return 0;
            const int32_t number = NumberFor(0, root->refNumber);
            return number > 0 ? number : 0;
        }
        const int32_t root = Take();
        if (root == 0) return 0;
        VGrowArray<int32_t> entries;
        VGrowArray<int32_t> firstPage;
        if (!entries.Resize(w.sourceCount_) || !firstPage.Resize(w.sourceCount_)) {
            Fail(VPdfCarryStatus::kNoMemory);
            return 0;
        }
        int32_t used = 0;
        for (int32_t s = 0; s < w.sourceCount_; ++s) {
            firstPage[s] = 0;
            for (int32_t k = 0; k < w.pages_.Count() && firstPage[s] == 0; ++k)
                if (w.pages_[k].source == s && w.pages_[k].sheet < 0) firstPage[s] = pageNumbers[k];
            entries[s] = firstPage[s] > 0 ? Take() : 0;
            if (entries[s] > 0) ++used;
            // The source's outline root becomes its entry: its items' /Parent lead there.
            const VPdfObject* sourceRoot = Src(s).catalog_->DictFind("Outlines");
            if (entries[s] > 0 && sourceRoot != nullptr && sourceRoot->IsReference()) {
                if (int32_t* slot = Slot(s, sourceRoot->refNumber)) *slot = entries[s];
            }
        }
        if (!Ok() || used == 0) return 0;
        int32_t prev = 0, last = 0, firstEntry = 0;
        for (int32_t s = 0; s < w.sourceCount_; ++s) {
            if (entries[s] == 0) continue;
            if (firstEntry == 0) firstEntry = entries[s];
            last = entries[s];
        }
        for (int32_t s = 0; s < w.sourceCount_ && Ok(); ++s) {
            if (entries[s] == 0) continue;
            int32_t following = 0;
            for (int32_t t = s + 1; t < w.sourceCount_ && following == 0; ++t) following = entries[t];
            VString text;
            Add(text, "<< /Title ");
            AddTextString(text, opt.sourceTitles[s], entries[s]);
            Add(text, " /Parent ");
            AddRef(text, root);
            if (prev > 0) {
                Add(text, " /Prev ");
                AddRef(text, prev);
            }
            if (following > 0) {
                Add(text, " /Next ");
                AddRef(text, following);
            }
            Add(text, " /Dest [ ");
            AddRef(text, firstPage[s]);
            Add(text, " /XYZ null null null ]");
            const VPdfObject* sourceRoot = P(s).Resolve(Src(s).catalog_->DictFind("Outlines"));
            if (sourceRoot != nullptr && sourceRoot->IsDictionary()) {
                const VPdfObject* first = sourceRoot->DictFind("First");
                const VPdfObject* lastItem = sourceRoot->DictFind("Last");
                if (first != nullptr && first->IsReference() && lastItem != nullptr &&
                    lastItem->IsReference()) {
                    const int32_t a = NumberFor(s, first->refNumber);
                    const int32_t b = NumberFor(s, lastItem->refNumber);
                    if (a > 0 && b > 0) {
                        Add(text, " /First ");
                        AddRef(text, a);
                        Add(text, " /Last ");
                        AddRef(text, b);
                        const VPdfObject* count = P(s).Resolve(sourceRoot->DictFind("Count"));
                        if (count != nullptr && count->IsNumber()) {
                            Add(text, " /Count ");
                            AddNumber(text, count->number);
                        }
                    }
                }
            }
            Add(text, " >>");
            if (!WriteObject(entries[s], text)) return 0;
            prev = entries[s];
        }
        VString text;
        Add(text, "<< /Type /Outlines /First ");
        AddRef(text, firstEntry);
        Add(text, " /Last ");
        AddRef(text, last);
        Add(text, VString::Format(" /Count %d >>", used));
        return WriteObject(root, text) ? root : 0;
    }

    // ---- Catalog, information, trailer -------------------------------------------------------
    VString OptionalContent() {
        // The optional content groups of every source; the default configuration of the first.
        VString groups;
        int32_t first = -1;
        for (int32_t s = 0; s < w.sourceCount_; ++s) {
            const VPdfObject* oc = P(s).Resolve(Src(s).catalog_->DictFind("OCProperties"));
            if (oc == nullptr || !oc->IsDictionary()) continue;
            const VPdfObject* list = P(s).Resolve(oc->DictFind("OCGs"));
            if (list == nullptr || !list->IsArray()) continue;
            if (first < 0) first = s;
            for (int32_t i = 0; i < list->Count(); ++i) {
                Add(groups, " ");
                Copy(groups, s, *list->Item(i), 1, 2);
            }
        }
        if (first < 0) return VString();
        VString text;
        Add(text, " /OCProperties << /OCGs [");
        Add(text, groups);
        Add(text, " ]");
        const VPdfObject* oc = P(first).Resolve(Src(first).catalog_->DictFind("OCProperties"));
        if (const VPdfObject* d = oc->DictFind("D")) {
            Add(text, " /D ");
            Copy(text, first, *d, 1, 1);
        } else {
            Add(text, " /D << >>");
        }
        Add(text, " >>");
        return text;
    }

    bool WriteInfo(int32_t out) {
        const VPdfObject* info = P(0).Resolve(P(0).trailer.DictFind("Info"));
        VString text;
        Add(text, "<<");
        struct Override {
            const char* key;
            const VString& value;
        } overrides[] = {{"Title", opt.title}, {"Author", opt.author}, {"Producer", opt.producer}};
        // A whole document written as saved keeps the modification date its save gave it (the same
        // edits saved twice are the same file); other outputs are stamped now.
        bool keptDate = false;
        if (info != nullptr && info->IsDictionary()) {
            for (int32_t i = 0; i < info->entryCount; ++i) {
                bool replaced = false;
                for (const Override& o : overrides)
                    replaced = replaced || (!o.value.IsEmpty() && info->keys[i] == o.key);
                if (info->keys[i] == "ModDate") {
                    if (!opt.wholeDocument) continue;
                    keptDate = true;
                }
                if (replaced) continue;
                const VPdfObject* value = &info->values[i];
                // Information values are plain: an indirect one is taken in.
                if (value->IsReference()) value = P(0).Resolve(value);
                if (value == nullptr || value->IsDictionary() || value->IsArray()) continue;
                Add(text, " ");
                AddName(text, info->keys[i]);
                Add(text, " ");
                Copy(text, 0, *value, out, 1);
            }
        }
        for (const Override& o : overrides) {
            if (o.value.IsEmpty()) continue;
            Add(text, " /");
            AddText(text, o.key);
            Add(text, " ");
            AddTextString(text, o.value, out);
        }
        if (!keptDate) {
            Add(text, " /ModDate ");
            AddTextString(text, VPdfDateNow(), out);
        }
        Add(text, " >>");
        return WriteObject(out, text);
    }

    VString Version() {
        if (!opt.version.IsEmpty()) return opt.version;
        int32_t best = 14;
        for (int32_t s = 0; s < w.sourceCount_; ++s) {
            const uint8_t* data = P(s).Data();
            const int32_t at = VPdfFindHeader(data, P(s).Length());
            if (at < 0 || at + 8 > P(s).Length()) continue;
            const uint8_t major = data[at + 5], minor = data[at + 7];
            if (major >= '1' && major <= '2' && data[at + 6] == '.' && minor >= '0' && minor <= '9')
                best = std::max(best, (major - '0') * 10 + (minor - '0'));
        }
        if (encrypt && outHandler.aes && outHandler.R >= 5) best = std::max(best, 20);
        if (packing) best = std::max(best, 15);  // object streams came with PDF 1.5
        return VString::Format("%d.%d", best / 10, best % 10);
    }

    bool WriteEncryptDictionary() {
        const VString dict = VPdfEncryptDictionary(outHandler);
        if (dict.IsEmpty()) return Fail(VPdfCarryStatus::kNoMemory);
        return WriteObject(encryptNumber, dict);
    }

    bool WriteTail(int32_t catalog, int32_t info) {
        // Numbers taken but never written stay free entries of the table.
        const int64_t xref = Offset();
        if (!Put(VString::Format("xref\n0 %d\n0000000000 65535 f \n", next))) return false;
        VString chunk;
        for (int32_t i = 1; i < next && Ok(); ++i) {
            char line[40];
            if (offsets[i] > 0)
                snprintf(line, sizeof line, "%010lld 00000 n \n", static_cast<long long>(offsets[i]));
            else snprintf(line, sizeof line, "0000000000 65535 f \n");
            Add(chunk, line, 20);
            if (chunk.Length() >= kFlushBytes) {
                if (!Put(chunk)) return false;
                chunk = VString();
            }
        }
        if (!Put(chunk)) return false;
        const VString idHex = VPdfHexString(id, 16);
        VString trailer = VString::Format("trailer\n<< /Size %d /Root %d 0 R /Info %d 0 R /ID [ %s %s ]",
                                          next, catalog, info, idHex.Data(), idHex.Data());
        if (encryptNumber > 0) trailer.Append(VString::Format(" /Encrypt %d 0 R", encryptNumber));
        trailer.Append(VString::Format(" >>\nstartxref\n%lld\n%%%%EOF\n", static_cast<long long>(xref)));
        return Put(trailer);
    }

    VPdfCarryStatus Run() {
        if (w.sourceCount_ < 1 || w.pages_.Count() < 1) return VPdfCarryStatus::kPageOutOfRange;
        for (int32_t s = 0; s < w.sourceCount_; ++s)
            if (w.sources_[s] == nullptr || w.sources_[s]->parser_ == nullptr ||
                w.sources_[s]->catalog_ == nullptr)
                return VPdfCarryStatus::kNotPdf;
        // The table from source numbers to output numbers.
        int64_t total = 0;
        if (!base.Resize(w.sourceCount_)) return VPdfCarryStatus::kNoMemory;
        for (int32_t s = 0; s < w.sourceCount_; ++s) {
            base[s] = total;
            total += int64_t(P(s).HighestObjectNumber()) + 1;
        }
        if (total > int64_t(VGrowArray<int32_t>::kMaxCount)) return VPdfCarryStatus::kTooManyObjects;
        if (!map.Resize(int32_t(total)) || !offsets.Reserve(1024)) return VPdfCarryStatus::kNoMemory;
        memset(&map[0], 0, size_t(total) * sizeof(int32_t));
        if (!offsets.Resize(1)) return VPdfCarryStatus::kNoMemory;
        offsets[0] = 0;
        // The page tree, the catalog and the pages are never followed from carried objects.
        for (int32_t s = 0; s < w.sourceCount_; ++s) {
            const VPdfPageList& list = Src(s).list_;
            for (int32_t i = 0; i < list.count; ++i)
                if (int32_t* slot = Slot(s, list.entries[i].objectNumber)) *slot = kDroppedPage;
            for (int32_t i = 0; i < list.remembered.Count(); ++i)
                if (int32_t* slot = Slot(s, list.remembered[i])) *slot = -1;
            if (int32_t* slot = Slot(s, Src(s).catalogNumber_)) *slot = -1;
            const VPdfObject* pages = Src(s).catalog_->DictFind("Pages");
            if (pages != nullptr && pages->IsReference())
                if (int32_t* slot = Slot(s, pages->refNumber)) *slot = -1;
            const VPdfObject* encryptRef = P(s).trailer.DictFind("Encrypt");
            if (encryptRef != nullptr && encryptRef->IsReference())
                if (int32_t* slot = Slot(s, encryptRef->refNumber)) *slot = -1;
        }
        const int32_t catalog = Take(), pagesNumber = Take(), info = Take();
        if (!pageNumbers.Resize(w.pages_.Count()) || !overlayForms.Resize(w.overlays_.Count()) ||
            !embeddedNumbers.Resize(w.embedded_.Count()))
            return VPdfCarryStatus::kNoMemory;
        for (int32_t i = 0; i < overlayForms.Count(); ++i) overlayForms[i] = 0;
        if (!pageFormNumbers.Resize(w.pageForms_.Count())) return VPdfCarryStatus::kNoMemory;
        for (int32_t i = 0; i < pageFormNumbers.Count(); ++i) pageFormNumbers[i] = 0;
        for (int32_t i = 0; i < embeddedNumbers.Count(); ++i) embeddedNumbers[i] = 0;
        for (int32_t k = 0; k < w.pages_.Count(); ++k) {
            pageNumbers[k] = Take();
            const VPdfCarryPage& page = w.pages_[k];
            if (page.sheet >= 0) continue;
            // References to the page lead to its first copy.
            if (int32_t* slot =
                    Slot(page.source, Src(page.source).list_.entries[page.pageIndex].objectNumber))
                if (*slot <= 0) *slot = pageNumbers[k];
        }
        if (!PlaceSheets()) return status;

        if (opt.encryption != nullptr && opt.encryption->IsActive()) {
            encryptNumber = Take();
            // The identifier enters the file key (ISO 32000-1 §7.6.3.3): a fresh one every time.
            if (encryptNumber == 0 || !VRandomBytesChecked(id, 16) ||
                !opt.encryption->PrepareHandler(&outHandler, id, 16, encryptNumber) ||
                !outHandler.encrypted || !outHandler.keyReady)
                return Fail(VPdfCarryStatus::kNoMemory), status;
            encrypt = true;
        } else {
            VString seed = VString::Format("carry-%d-%d", w.sourceCount_, w.pages_.Count());
            for (int32_t s = 0; s < w.sourceCount_; ++s) seed.Append(VString::Format("-%d", P(s).Length()));
            VMd5::Hash(seed.Data(), uint64_t(seed.Length()), id);
        }
        if (opt.wholeDocument &&
            (w.sourceCount_ != 1 || w.sheets_.Count() > 0 || w.pages_.Count() != Src(0).PageCount()))
            return VPdfCarryStatus::kPageOutOfRange;
        if (!opt.wholeDocument && (!CollectDestinations() || !CollectFieldRenames())) return status;
        packing = opt.objectStreams && !encrypt;

        const VString version = Version();
        static const uint8_t kBinaryMark[] = {'%', 0xE2, 0xE3, 0xCF, 0xD3, '\n'};
        if (!Put(VString::Format("%%PDF-%s\n", version.Data())) || !Put(kBinaryMark, 6)) return status;
        for (int32_t k = 0; k < w.pages_.Count() && Ok(); ++k) {
            if (!WritePage(k) || !Drain()) break;
        }
        if (!Ok()) return status;
        if (opt.wholeDocument) {
            if (!WriteWholeCatalog(catalog, pagesNumber)) return status;
            return Finish(catalog, pagesNumber, info);
        }
        const int32_t outline = WriteOutline();
        const int32_t destinations = Ok() && Drain() ? WriteDestinations() : 0;
        VString form = Ok() ? AcroFormEntry() : VString();
        VString optional = Ok() ? OptionalContent() : VString();
        if (!Drain()) return status;

        VString text;
        Add(text, "<< /Type /Catalog /Pages ");
        AddRef(text, pagesNumber);
        if (outline > 0) {
            Add(text, " /Outlines ");
            AddRef(text, outline);
            if (opt.sourceTitles != nullptr) Add(text, " /PageMode /UseOutlines");
        }
        if (destinations > 0) {
            Add(text, " /Names << /Dests ");
            AddRef(text, destinations);
            Add(text, " >>");
        }
        Add(text, form);
        Add(text, optional);
        const VPdfObject* firstCatalog = Src(0).catalog_;
        for (const char* key : {"Lang", "ViewerPreferences", "MarkInfo"}) {
            if (const VPdfObject* value = firstCatalog->DictFind(key)) {
                Add(text, " /");
                AddText(text, key);
                Add(text, " ");
                Copy(text, 0, *value, catalog, 1);
            }
        }
        if (opt.sourceTitles == nullptr) {
            if (const VPdfObject* mode = firstCatalog->DictFind("PageMode")) {
                Add(text, " /PageMode ");
                Copy(text, 0, *mode, catalog, 1);
            }
        }
        Add(text, " >>");
        if (!Drain() || !WriteObject(catalog, text)) return status;
        return Finish(catalog, pagesNumber, info);
    }

    // The source's catalog with every entry but its page tree, whose references lead to the
    // carried objects.
    bool WriteWholeCatalog(int32_t catalog, int32_t pagesNumber) {
        const VPdfObject& source = *Src(0).catalog_;
        VString text;
        Add(text, "<< /Type /Catalog /Pages ");
        AddRef(text, pagesNumber);
        for (int32_t i = 0; i < source.entryCount && Ok(); ++i) {
            const VString& key = source.keys[i];
            if (key == "Type" || key == "Pages" || (!opt.keepOutline && key == "Outlines")) continue;
            Add(text, " ");
            AddName(text, key);
            Add(text, " ");
            Copy(text, 0, source.values[i], catalog, 1);
        }
        Add(text, " >>");
        return Drain() && WriteObject(catalog, text);
    }

    // The page tree, the information, the encryption and the cross-reference after the catalog.
    VPdfCarryStatus Finish(int32_t catalog, int32_t pagesNumber, int32_t info) {
        VString kids;
        Add(kids, VString::Format("<< /Type /Pages /Count %d /Kids [", w.pages_.Count()));
        for (int32_t k = 0; k < w.pages_.Count(); ++k) {
            Add(kids, " ");
            AddRef(kids, pageNumbers[k]);
        }
        Add(kids, " ] >>");
        if (!WriteObject(pagesNumber, kids) || !WriteInfo(info) || !Drain()) return status;
        if (encrypt && !WriteEncryptDictionary()) return status;
        if (packing ? !WriteXrefStream(catalog, info) : !WriteTail(catalog, info)) return status;
        if (mem == nullptr && !FlushPending()) return status;
        report.bytes = Offset();
        return status;
    }
};

bool VPdfCarrySetTokenCopyForTesting(bool on) { return g_tokenCopy.exchange(on); }

VPdfCarryStatus VPdfCarryWriter::Write(int64_t fd, VByteBuffer* out, const VPdfCarryOptions& options,
                                       VPdfCarryReport* report) {
    Impl impl(*this, options, fd, out);
    const VPdfCarryStatus status = impl.Run();
    if (report != nullptr) *report = impl.report;
    return status;
}

VPdfCarryStatus VPdfCarryWriter::WriteToHandle(int64_t handle, const VPdfCarryOptions& options,
                                               VPdfCarryReport* report) {
    if (handle < 0) return VPdfCarryStatus::kWriteFailed;
    return Write(handle, nullptr, options, report);
}

VPdfCarryStatus VPdfCarryWriter::WriteToBuffer(VByteBuffer& out, const VPdfCarryOptions& options,
                                               VPdfCarryReport* report) {
    out.Reset();
    const VPdfCarryStatus status = Write(-1, &out, options, report);
    if (status != VPdfCarryStatus::kOk) out.Reset();
    return status;
}

VPdfCarryStatus VPdfCarryWriter::WriteToFile(const char* path, const VPdfCarryOptions& options,
                                             VPdfCarryReport* report) {
    if (path == nullptr || *path == '\0') return VPdfCarryStatus::kWriteFailed;
    struct Job {
        VPdfCarryWriter* writer;
        const VPdfCarryOptions* options;
        VPdfCarryReport* report;
        VPdfCarryStatus status;
    } job{this, &options, report, VPdfCarryStatus::kWriteFailed};
    // The temporary beside the target is written as the objects are made, then renamed over it.
    const bool written = VAtomicWriteStream(
        path,
        [](void* context, VFile& file) {
            auto* j = static_cast<Job*>(context);
            j->status = j->writer->Write(file.Handle(), nullptr, *j->options, j->report);
            return j->status == VPdfCarryStatus::kOk;
        },
        &job, false, 0, options.flushNewFile ? VAtomicNewFileSync::kFlush : VAtomicNewFileSync::kSkip);
    if (!written && job.status == VPdfCarryStatus::kOk) return VPdfCarryStatus::kWriteFailed;
    return job.status;
}
