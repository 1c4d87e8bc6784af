// VPdfParser: the load context of one PDF file. It reads the cross-reference data (classic tables
// and their trailers, cross-reference streams, hybrid files; ISO 32000-1 §7.5.4 to §7.5.8), keeps
// one table entry per object number, parses indirect objects at their offsets or out of object
// streams, caches every object after its first fetch, and re-scans the whole file for object headers
// and trailers so that damaged or hand-edited files still load. Stream data is decoded by the
// members defined in VPdfFilters.cpp.
//
// Ownership: the parser reads the caller's buffer in place and never owns it; the buffer must
// outlive the parser. When the buffer is a reference-counted block handed to ShareStreamsFrom, the
// parser holds a share of it and stream bytes stored as is are handed out as shares too. Values returned by
// GetObject belong to the parser and stay valid (at the same address) until the parser is destroyed or
// RebuildXrefByScan re-locates that object.
//
// Tolerance: nothing here reports an error. Unreadable sections end early, unlocatable objects are
// fetched as none, and a failed fetch is remembered so that a broken object is parsed once only.
// Table entries, chains, depths and decoded sizes are bounded by VPdfLimits.
#pragma once

#include "Base/Buffer/VByteBuffer.h"
#include "Base/Container/VGrowArray.h"
#include "Base/Thread/VCondition.h"
#include "Base/Thread/VMutex.h"
#include "Base/Memory/VMemory.h"
#include "Base/String/VString.h"
#include "File/Document/VPdfFile/VPdfLimits.h"
#include "File/Document/VPdfFile/VPdfFonts.h"
#include "File/Document/VPdfFile/VPdfObject.h"
#include "File/Document/VPdfFile/VPdfPageModel.h"

#include <atomic>
#include <cstdint>

// The standard security handler (decrypts strings and streams per object); null means none.
class VPdfSecurityHandler;
class VPdfFile;
class VPdfNamedDestinations;
class VPdfPage;
struct VPdfPageList;
struct VPdfPageRef;
struct VPdfImageBudget;
struct VPdfImage;
struct VPdfImageSource;

enum VPdfXrefType : int32_t {
    kVPdfXrefFree = 0,        // not located (free or unset)
    kVPdfXrefOffset = 1,      // at a byte offset of the file
    kVPdfXrefCompressed = 2,  // inside an object stream
};

// Object streams decoded by the parsers of one threaded page import, handed from each to the
// others, so that a stream many pages reach into is decoded once for the load rather than once per
// thread. A record, once published, never changes until the store goes; any thread may publish or
// read at any time. The store owns its records; parsers that take one copy its pair lists and
// share its data block. It must outlive every parser given it.
// The work of one load shared by the parsers that do it together (the threads of a threaded page
// import): decoded bytes, refused decoding and interpreted content, counted once for the document
// rather than once per thread, so that a bomb costs the load its caps whatever the thread count.
struct VPdfLoadWork {
    std::atomic<int64_t> decoded{0};
    std::atomic<int64_t> refused{0};
    std::atomic<int64_t> content{0};

    VPdfLoadWork() : changed(lock) {}
    VPdfLoadWork(const VPdfLoadWork&) = delete;
    VPdfLoadWork& operator=(const VPdfLoadWork&) = delete;
    // Content stream object number is about to be decoded by one thread: waits while another
    // thread decodes it, then false when a thread refused it (past its cap) — it is then not
    // decoded again, as one thread's content cache would not decode it again either.
    [[nodiscard]] bool BeginContent(int32_t number);
    // The decode BeginContent allowed is over; refused tells whether it passed its cap.
    void EndContent(int32_t number, bool refused);

    // Held by the one thread of the load whose decode went past VPdfLimits::kDecodeAloneBytes: a
    // stream that large (a bomb, most often, refused at its cap) is decoded by one thread at a
    // time, so the threads of a load never hold more such buffers at once than one thread would.
    VMutex largeDecode;

private:
    VMutex lock;
    VCondition changed;
    VGrowArray<int32_t> busy;            // content streams being decoded
    VGrowArray<int32_t> refusedContent;  // content streams refused
};

class VPdfSharedObjectStreams {
public:
    struct Record {
        VByteBuffer data;             // decoded stream data (shared with the parsers that took it)
        int64_t first = 0;            // /First: offset of the first object in data
        int32_t pairCount = 0;        // pairs read
        int32_t* numbers = nullptr;   // object number of each pair (owned)
        int64_t* offsets = nullptr;   // relative offset of each pair (owned)
        int32_t* byNumber = nullptr;  // pair positions sorted by (object number, position) (owned)

        Record() = default;
        ~Record() {
            VFree(numbers);
            VFree(offsets);
            VFree(byNumber);
        }
        Record(const Record&) = delete;
        Record& operator=(const Record&) = delete;
    };

    VPdfSharedObjectStreams() = default;
    ~VPdfSharedObjectStreams();
    VPdfSharedObjectStreams(const VPdfSharedObjectStreams&) = delete;
    VPdfSharedObjectStreams& operator=(const VPdfSharedObjectStreams&) = delete;

    // Room for streams numbered 1 .. highest; false without memory (the store then stays empty
    // and every Publish declines).
    [[nodiscard]] bool Reserve(int32_t highest);
    // The record of stream number, or null when none was published.
    const Record* Find(int32_t number) const;
    // Publishes a copy of a decoded stream (its data shared); nothing happens when the number is
    // out of range, a record is there already, or memory runs short.
    void Publish(int32_t number, const VByteBuffer& data, int64_t first, int32_t pairCount,
                 const int32_t* numbers, const int64_t* offsets, const int32_t* byNumber);

private:
    std::atomic<Record*>* records_ = nullptr;  // one per object number 0 .. capacity_ - 1 (owned)
    int32_t capacity_ = 0;                     // slots in records_
};

struct VPdfXrefEntry {
    int32_t objectNumber;  // 1 .. VPdfLimits::kMaxObjectNumber, unique in the table
    int32_t generation;    // generation number
    int32_t type;          // a VPdfXrefType
    int32_t location;      // offset of the object header (type 1) or object stream number (type 2)
    int32_t index;         // position among the objects of its object stream (type 2)
    uint8_t loaded;        // 1 once the object has been fetched, successfully or not
    uint16_t streamSlot;   // for an object stream: 1 + its slot in the parser's cache, when cached
    int32_t contentSlot;   // for a content stream: 1 + its slot in the parser's content cache
    // The fetched object, made in the parser's arena on the first fetch (null before) and kept at
    // that address while the parser lives: a large file's table holds tens of thousands of entries
    // that no load ever fetches, and every thread of a load copies the parts it meets.
    VPdfObject* value;
};

// The whole-file scan of a large file runs on several threads, one for every so many bytes (32 MiB
// unless a test lowered it). For tests only: sets that size (a value below 1 restores the default)
// and gives the previous setting; while it is lowered, up to eight threads share a file whatever
// the number of processors.
int64_t VPdfSetScanStretchForTesting(int64_t bytes);
// Test seam: while cleared, every link annotation and every node of a name tree of named
// destinations goes to the general reading, so that a test can set what the direct readings
// (VPdfParser::ImportLinkDirect, VPdfNamedDestinations) give beside it. Returns the previous
// setting.
bool VPdfSetDirectReadingForTesting(bool direct);
// Whether the direct readings are on: always, unless a test has cleared them.
bool VPdfDirectReadingOn();

class VPdfParser {
public:
    VELMOR_HEAP_OPERATORS

    // A parser over data[0 .. length), with an empty table and no trailer. The bytes are not copied.
    VPdfParser(const uint8_t* data, int32_t length);
    ~VPdfParser();
    VPdfParser(const VPdfParser&) = delete;
    VPdfParser& operator=(const VPdfParser&) = delete;

    const uint8_t* Data() const { return data_; }
    int32_t Length() const { return length_; }

    // ---- The whole cross-reference reading of a file, for callers without a loader ----------
    // The number after the last usable "startxref" in the last 4096 bytes (searching backwards and
    // passing tokens that are not digits), or 0 when there is none or it lies outside the file.
    int32_t FindStartXref() const;
    // Reads the sections from FindStartXref, then runs the whole-file scan. When startxref gave no
    // entry (a wrong or missing number, a damaged section), RecoverFromStreams follows the scan.
    // Without alwaysScan the scan is left out for a sound table (TableIsSound), so that a reader
    // of a few objects of a large file reads only those; the first fetch of an object the table
    // does not locate then scans for the objects it lacks. Returns the offset of the section
    // read from startxref, 0 when it gave no entry (the scan located the objects).
    int32_t ReadCrossReference(bool alwaysScan = true);
    // The sections read so far name a catalog in the trailer and locate objects, and every object
    // they place at an offset starts there with its own "N G obj" header. The pages of a mapped
    // view it read in place are handed back when it is done (VSysDropMappedPages).
    [[nodiscard]] bool TableIsSound();
    // Up to capacity bytes of the file from offset copied to window, read from the file itself,
    // when the bytes are a mapped view (VSysReadMappedBytes) of a file whose located objects lie
    // kFarObjectBytes or more apart on average (a scan: each page's objects beside its picture).
    // Each read of such a file in place maps the view's pages around the byte (64 KiB or the
    // whole cached folio), which no other object's read shares: a pass over the objects would
    // hold most of the file resident. Returns the bytes copied; 0 when the bytes are best read in
    // place (bytes in memory, objects close together, offset outside the file, a failed read).
    int32_t CopyFarObjectBytes(int32_t offset, uint8_t* window, int32_t capacity) const;
    static constexpr int32_t kFarObjectBytes = 64 * 1024;

    // ---- Table --------------------------------------------------------------------------------
    // Entries in the order their numbers were first met.
    int32_t XrefCount() const { return count_; }
    VPdfXrefEntry* XrefEntryAt(int32_t i) const;
    // The entry of an object number, or null.
    VPdfXrefEntry* FindXrefEntry(int32_t objectNumber) const;
    // The entry of an object number, created (type 0) when absent; null when the number is outside
    // 1 .. VPdfLimits::kMaxObjectNumber or the table cannot grow.
    VPdfXrefEntry* FindOrAddXrefEntry(int32_t objectNumber);
    // The largest object number in the table (0 when empty).
    int32_t HighestObjectNumber() const { return highest_; }

    // ---- Reading cross-reference data ----------------------------------------------------------
    // The section at offset (a classic table, or a stream by delegation) and the /Prev chain behind
    // it; the first call passes depth 0.
    void ReadXrefTable(int32_t offset, int32_t depth);
    // The cross-reference stream object at offset. followPrev: also read the older section its
    // /Prev names (at depth + 1); false for the stream a hybrid file's /XRefStm names.
    void ReadXrefStream(int32_t offset, int32_t depth = 0, bool followPrev = true);
    // The whole-file scan for "N G obj" headers and "trailer" dictionaries; the last of each wins.
    // onlyUnlocated: only objects the table does not locate are added, and the trailer is left as
    // it is (so that values fetched so far stay valid).
    void RebuildXrefByScan(bool onlyUnlocated = false);
    // How many whole-file scans this parser has run (a sound table needs none).
    int32_t WholeFileScans() const { return wholeFileScans_; }
    // After the scan, for a file whose sections could not be reached: the cross-reference streams
    // among the scanned objects (newest first) add the entries the scan cannot see, those of
    // objects inside object streams, and their trailer keys; then every object stream adds its
    // objects still unlocated. Entries already in the table stay.
    void RecoverFromStreams();

    // ---- Objects --------------------------------------------------------------------------------
    // The value at offset with its stream extent filled in; null outside the file.
    VPdfObject ParseIndirectObject(int32_t offset, int32_t objectNumber);
    // The cached object n, or null. depth 1 for an ordinary fetch (0 from whole-file searches);
    // more than VPdfLimits::kMaxFetchDepth gives null.
    const VPdfObject* GetObject(int32_t objectNumber, int32_t depth = 1);
    // value itself, or the object it refers to (fetched at depth); null for null or a missing object.
    const VPdfObject* Resolve(const VPdfObject* value, int32_t depth = 1);
    // Resolve for an object read once and then done with (an annotation, say): one not cached yet
    // is parsed into scratch and left out of the cache, so that a load of many thousands of them
    // does not hold them all until it ends. The result stays valid while scratch does (a cached
    // object: while the parser does).
    const VPdfObject* ResolveForOneUse(const VPdfObject* value, VPdfObject& scratch, int32_t depth = 1);
    // Where the object value refers to starts in its object stream, when ResolveForOneUse would
    // parse it from there (not cached yet): true and *lexer at its first byte; false otherwise.
    bool LocateForOneUse(const VPdfObject* value, VPdfLexer* lexer);
    // The plain bytes of a string value (decrypted when the document is encrypted); empty otherwise.
    VByteBuffer GetStringBytes(const VPdfObject& value) const;
    // A name's text or a string's text (ISO 32000-1 §7.9.2.2) as UTF-8; references are fetched.
    VString GetTextString(const VPdfObject& value);

    // ---- Stream data (VPdfFilters.cpp) -------------------------------------------------------
    // The decoded bytes of a stream value; empty when it is not a usable stream, decoding failed,
    // or the data would pass the stream's cap or the load's remaining total.
    VByteBuffer LoadStreamData(const VPdfObject& stream);
    // The same bytes as LoadStreamData, with the same caps and charge against the load's total, as
    // a share of the block given to ShareStreamsFrom when the stream is stored as is (not
    // decrypted, and only filters that pass bytes through, such as /DCTDecode); otherwise, or
    // without such a block, a share of LoadStreamData's own buffer.
    VPdfSharedBytes LoadStreamBytes(const VPdfObject& stream);
    // Whether every filter of the stream (none at all counts) is one LoadStreamData decodes, so
    // that its result is the stream's plain data (an image's raw samples) rather than coded bytes.
    bool FiltersAllDecode(const VPdfObject& stream);
    // Whether every filter of the stream is one the engine reads: those LoadStreamData decodes
    // and the picture codings (DCT, JPX, JBIG2, CCITT fax). Data under another name cannot be
    // told apart, as whatever it holds may stand anywhere in what it encodes.
    bool FiltersKnown(const VPdfObject& stream);
    // The stored bytes of a stream whose only filter is a plain /FlateDecode (no parameters) and
    // that is not encrypted, as a share of the block given to ShareStreamsFrom, for data inflated
    // later, when (and if) it is used; empty for any other stream or without such a block. The
    // stored length is charged against the load's total.
    VPdfSharedBytes LoadFlateStreamStored(const VPdfObject& stream);
    // Lets LoadStreamBytes hand out shares of block, which must hold exactly the parser's bytes
    // (the same address and length); any other block is ignored. The parser keeps a share of it.
    void ShareStreamsFrom(const VByteBuffer& block);
    // Decodes data through one filter and its predictor; unknown filters pass the data through.
    // params may be null. limit: the largest output allowed (0: the per-stream cap).
    VByteBuffer DecodeFilters(const VString& filter, const VPdfObject* params, const VByteBuffer& data,
                              int64_t limit = 0);
    // At least the first count bytes of LoadStreamData's result (all of it when shorter), for
    // readers that look only at the start: a plain /FlateDecode stream stored in the clear is
    // decoded only that far and charged for what was decoded; any other stream goes through
    // LoadStreamData.
    VByteBuffer LoadStreamPrefix(const VPdfObject& stream, int64_t count);
    // The same from bytes the caller holds (such as the file's own), so that no copy is made first.
    VByteBuffer DecodeFilters(const VString& filter, const VPdfObject* params, const uint8_t* in,
                              int32_t length, int64_t limit);
    // Caps for decoded data: one stream, one image stream, and all streams of this parser together.
    // The defaults are VPdfLimits' kMaxStreamDecodedBytes, kMaxImageDecodedBytes, kMaxLoadDecodedBytes.
    void SetDecodeLimits(int64_t perStream, int64_t perImage, int64_t total);
    int64_t DecodedBytesTotal() const { return decodedTotal_; }
    // Decoded bytes allowed for one image (the picture codecs are held to it too).
    int64_t ImageDecodeLimit() const { return imageCap_; }
    // Decoded bytes refused so far for passing a stream's cap (the cap's worth for each refusal).
    int64_t RefusedBytesTotal() const { return refusedTotal_; }

    // ---- Work of one load ---------------------------------------------------------------------
    // The decoded data of a content stream (a page's /Contents part or a form XObject), as
    // LoadStreamData gives it, decoded once per parser: later calls for the same stream object
    // share the first result, an empty one included. Streams past the cache's room
    // (VPdfLimits::kSharedContentCacheBytes) are decoded at every call. Without keep a stream
    // not in the cache yet is decoded and left out of it (a stream that a single page names).
    VByteBuffer LoadContentData(const VPdfObject& stream, bool keep = true);
    // Charges one run of bytes of content about to be interpreted (at least
    // VPdfLimits::kContentRunCost); false, with tooComplex set, once the load has interpreted
    // VPdfLimits::kMaxLoadContentBytes (or had already stopped).
    [[nodiscard]] bool ChargeContentWork(int64_t bytes);
    int64_t ContentWorkTotal() const { return contentWork_; }
    int64_t ContentWorkLeft() const { return contentCap_ - contentWork_; }
    // The caps of refused decoding and of interpreted content (0: the VPdfLimits defaults).
    void SetWorkLimits(int64_t refused, int64_t content);
    // Charges this parser's work to work as well, and checks the caps against work's totals
    // instead of its own (null: its own alone). work must outlive the parser's use.
    void ShareWorkWith(VPdfLoadWork* work) { sharedWork_ = work; }

    // ---- Pages imported on several threads (VPdfLoader.cpp) -------------------------------------
    // Makes this parser, made over source's bytes and not used yet, read the file as source does:
    // a copy of source's table (every entry located as there, none fetched), trailer, caps and
    // positions of "endstream". Objects are then parsed afresh, so that threads never share a
    // parser's caches. The table's blocks are copied when first used, so source must stay
    // unchanged (and alive) as long as this parser is used. False without memory.
    [[nodiscard]] bool CopyTableFrom(const VPdfParser& source);
    // CopyTableFrom with every block copied at once: this parser reads nothing of source
    // afterwards, so source may go on (fetching, adding entries) while others copy from this one.
    [[nodiscard]] bool CopyWholeTableFrom(const VPdfParser& source);
    // Decodes object stream number into this parser's cache, publishing it to sharedObjectStreams;
    // false when it cannot be decoded.
    bool DecodeObjectStream(int32_t number);
    // A block of the table that CopyTableFrom left to copy on first use could not be allocated:
    // the entries of that block read as absent, so what this parser found is not to be trusted.
    bool TableCopyFailed() const { return tableCopyFailed_; }
    // Whether this parser's totals of decoded, refused and interpreted bytes, with these added,
    // stay within its caps; and the adding itself.
    [[nodiscard]] bool WorkFits(int64_t decoded, int64_t refused, int64_t content) const;
    void ChargeWork(int64_t decoded, int64_t refused, int64_t content);
    // What the caches of decoded streams took in: content streams' bytes, and whether either
    // cache had to leave a stream out or drop one for room.
    struct CacheUse {
        int64_t contentBytes = 0;
        bool dropped = false;
    };
    CacheUse CacheUsage() const;
    // The decoded object streams held, one value each: the stream's object number times 2^32
    // plus the bytes the cache counts for it. False without memory.
    [[nodiscard]] bool HeldObjectStreams(VGrowArray<int64_t>& out) const;

    // ---- Document loading (VPdfLoader.cpp) and interactive features (VPdfInteractive.cpp) ------
    // Appends the pages under node (a reference or a dictionary) to list, with the inherited
    // /MediaBox, /CropBox, /Resources (each may be null) and /Rotate; the first call passes depth 0.
    void WalkPageTree(const VPdfObject* node, const VPdfObject* mediaBox, const VPdfObject* cropBox,
                      const VPdfObject* resources, int32_t rotate, VPdfPageList& list, int32_t depth);
    // A link annotation read straight from its object stream, without making its dictionary: true
    // when it was imported (or passed over) as ImportAnnotations imports it; false, with nothing
    // changed, for anything but the common form, which ImportAnnotations then reads in full.
    // *appearance tells whether the link has an /AP key (set when true is returned).
    bool ImportLinkDirect(const VPdfObject* element, const VPdfPageRef* pages, int32_t pageCount,
                          VPdfPage& page, VPdfFile& document, bool* appearance);
    // The markup annotations, links and widget fields of one page's /Annots value. When
    // plainLinks is given, it gets one entry per /Annots item, 1 for a link read directly that has
    // no appearance (VPdfImportAppearances passes those over); left empty when memory runs short.
    void ImportAnnotations(const VPdfObject* annots, const VPdfPageRef* pages, int32_t pageCount,
                           VPdfPage& page, VPdfFile& document, VGrowArray<uint8_t>* plainLinks = nullptr);
    // The target page index of an action or destination (-1 for none); targetY and uri are set.
    int32_t ResolveLinkAction(const VPdfObject* value, const VPdfPageRef* pages, int32_t pageCount,
                              float pageHeight, float& targetY, VString& uri, int32_t hops);
    // Outline items from first and its /Next siblings at level, with their /First children.
    void ImportOutline(const VPdfObject* first, int32_t level, const VPdfPageRef* pages, int32_t pageCount,
                       VPdfFile& document, int32_t& visits);
    // The terminal fields of an AcroForm /Fields (or /Kids) array.
    void ImportAcroForm(const VPdfObject* fields, const VPdfPageRef* pages, int32_t pageCount,
                        VPdfFile& document, const VString& parentName, const VString& parentType,
                        int32_t parentFlags, int32_t depth);
    // The document's budget for decoded image pixels (not owned; null: no budget). Image import
    // consults it before keeping pixels (VPdfImageBudget::Admit).
    VPdfImageBudget* imageBudget = nullptr;
    // The document's named destinations, which links and outline items may name (not owned; null:
    // a named target goes nowhere).
    VPdfNamedDestinations* namedDestinations = nullptr;
    // Image XObjects are left out of the pages, undecoded (a load for text and information).
    bool leavePicturesOut = false;
    // The fonts decoded so far in this load (not owned; null: each page decodes its own fonts).
    VPdfFontCache* fontCache = nullptr;
    // Object streams other parsers of this load decoded (not owned; null: none). A stream found
    // there is taken from it rather than decoded again, and one decoded here is published to it.
    VPdfSharedObjectStreams* sharedObjectStreams = nullptr;
    // Publishes the object streams this parser holds decoded to store.
    void PublishObjectStreams(VPdfSharedObjectStreams& store) const;
    // Object streams that threads decoded ahead of this parser from a copy of its table (not
    // owned; null: none). A stream found there is taken rather than decoded again and charged to
    // this parser's budget as decoding it here would be; one that would pass a limit here is
    // decoded as usual, so that the outcome is the same either way.
    const VPdfSharedObjectStreams* prefetchedObjectStreams = nullptr;
    // Streams taken from prefetchedObjectStreams so far.
    int32_t PrefetchedTaken() const { return prefetchedTaken_; }
    // Set where memory ran short for part of the model (a page, its content or an item of it):
    // the load then fails rather than report success with that part missing. Damaged input
    // never sets it.
    bool memoryShort = false;
    // Set once the load passed one of its work budgets (refused decoding or interpreted content):
    // further content is neither decoded nor interpreted, and the load fails as too complex.
    bool tooComplex = false;
    // Array elements the annotation import, then the field-tree import, may still examine.
    int64_t importElementsLeft = VPdfLimits::kMaxAnnotationElements;
    // The block a page's text runs gather in while its content is read, kept from page to page
    // (InterpretContentStream).
    VPdfTextRunArray runScratch;
    // The glyph records of the page being read (VPdfGlyphRun.h), gathered in a block kept from page
    // to page while gatheringGlyphs and copied to the page at their size when it is done; runs
    // place theirs at glyphBase (the page's bytes before) plus their offset in the block.
    VGrowArray<uint8_t> glyphScratch;
    bool gatheringGlyphs = false;
    uint32_t glyphBase = 0;

    // ---- Page content (VPdfFonts.cpp, VPdfInterpreter.cpp, VPdfImages.cpp) ---------------------
    // The fonts of a page's resources (may be null), one entry per /Font entry in dictionary order;
    // fonts is emptied first. Each font dictionary is decoded once per cache (by object number);
    // the entries point into the cache. New font names are added to document's font list (document
    // may be null).
    void LoadPageFonts(const VPdfObject* resources, VPdfPageFontArray& fonts, VPdfFile* document,
                       VPdfFontCache& cache);
    // Interprets one content stream into page (see VPdfInterpreter.h). depth 0 for a page.
    void InterpretContentStream(const uint8_t* data, int32_t length, const VPdfObject* resources,
                                const VPdfPageFont* fonts, int32_t fontCount, VPdfPage& page, int32_t depth);
    // Interprets an annotation's appearance stream (a form XObject) into page, placed on the
    // annotation's /Rect (x1 y1 x2 y2 in the file's user space) as ISO 32000-1 §12.5.5 asks.
    // content, when set, is the form's content in place of its stream data (an appearance made in
    // memory for a widget that has none).
    void InterpretAppearance(const VPdfObject& form, const float* rect, VPdfPage& page,
                             const VByteBuffer* content = nullptr);
    // The interpreter over data, or over form drawn under the matrix start when form is set
    // (formContent, when set, in place of the form's stream data).
    void Interpret(const uint8_t* data, int32_t length, const VPdfObject* resources,
                   const VPdfPageFont* fonts, int32_t fontCount, VPdfPage& page, int32_t depth,
                   const VPdfObject* form, const float* start, const VByteBuffer* formContent = nullptr);
    // One image XObject as RGBA8 pixels (see VPdfImages.h). jpeg and source may be null; source
    // receives the Flate stream of plain 8-bit gray or RGB samples (else it is cleared). samples,
    // when given, are the image's data with its filters already applied (an inline image's, which
    // lies in a content stream rather than in the file) and are read in place of the stream's.
    // coded, when given, receives the coded picture of a CCITT, JBIG2 or JPEG 2000 image that can
    // be written again as it stands (else it is cleared).
    [[nodiscard]] bool DecodeImage(const VPdfObject& image, int32_t* width, int32_t* height,
                                   VByteBuffer& pixels, VPdfSharedBytes* jpeg, bool softMask,
                                   VPdfImageSource* source = nullptr,
                                   const VPdfSharedBytes* samples = nullptr, VPdfImageCoded* coded = nullptr);
    // A JPEG image without a soft mask keeps only its bytes, with the size of its frame: it is
    // decoded when drawn (VPdfPixelCache), not at import. False: decode as usual.
    [[nodiscard]] bool KeepJpegUndecoded(const VPdfObject& image, VPdfImage& out);
    // The same for a JPEG 2000 image in a device colour space (or none) without masks, /Decode or
    // /SMaskInData: it keeps its bytes (VPdfImage::jpx) and the size of its whole picture, and is
    // decoded when drawn, at a reduced resolution when drawn small. False: decode as usual.
    [[nodiscard]] bool KeepJpxUndecoded(const VPdfObject& image, VPdfImage& out);

    // ---- Trailer and security ------------------------------------------------------------------
    VPdfObject trailer;  // the merged trailer dictionary (null until one has been read)
    // Not owned; set by the loader once the /Encrypt dictionary has been read. Null: no decryption.
    VPdfSecurityHandler* securityHandler = nullptr;

private:
    struct ObjectStreamSlot;

    // Decryption of a string's or stream's bytes for object (number, generation).
    VByteBuffer DecryptObjectBytes(const uint8_t* bytes, int32_t length, int32_t number,
                                   int32_t generation) const;
    bool SecurityActive() const;
    void ReadClassicSection(int32_t start, int32_t depth);
    void MergeSectionTrailer(const VPdfObject& section);
    // The object of entry, taken from its object stream into out (with its containers from arena,
    // or its own blocks when arena is null).
    const VPdfObject* FetchCompressed(VPdfXrefEntry& entry, int32_t depth, VPdfObject& out,
                                      VPdfValueArena* arena);
    // Where entry's object starts in its object stream: 1 and *lexer there, 0 when the stream has no
    // usable pair for it, -1 when the stream cannot be read.
    int32_t LocateCompressed(VPdfXrefEntry& entry, int32_t depth, VPdfLexer* lexer);
    // ParseIndirectObject into out; with an arena, out's containers come from it.
    void ParseIndirectInto(int32_t offset, int32_t objectNumber, VPdfObject& out, VPdfValueArena* arena);
    ObjectStreamSlot* LoadObjectStream(int32_t streamNumber, int32_t depth);
    // Whether ahead, a decoding of stream made by another parser, stands for decoding it here (at
    // depth): true, with its bytes charged, when decoding here would give them too.
    bool TakesPrefetched(const VPdfObject& stream, const VPdfSharedObjectStreams::Record& ahead,
                         int32_t depth);
    // A slot holding a stream another parser published; null without memory.
    ObjectStreamSlot* TakeSharedObjectStream(int32_t streamNumber,
                                             const VPdfSharedObjectStreams::Record& shared);
    // Puts a decoded stream into the cache (a fresh slot, or the least recently used one), taking
    // data and the three pair lists (owned from then on).
    ObjectStreamSlot* PlaceObjectStream(int32_t streamNumber, VByteBuffer& data, int64_t first, int32_t pairs,
                                        int32_t* numbers, int64_t* offsets, int32_t* byNumber);
    void DropObjectStreamCache();
    // Block b of the table, copied from tableSource_ when not yet made; null without memory.
    VPdfXrefEntry* CopyBlockOnFirstUse(int32_t b) const;
    int32_t FindEndstream(int32_t from);
    bool AddToBudget(int64_t bytes);
    // Counts a stream refused for passing its cap of limit bytes; sets tooComplex past the cap.
    void ChargeRefused(int64_t limit);
    int64_t StreamLimit(const VPdfObject& stream, bool* crossReference);
    bool DecryptsStream(const VPdfObject& stream, bool crossReference);
    bool FiltersPassThrough(const VPdfObject& stream);

    const uint8_t* data_;  // the file, not owned
    int32_t length_;       // bytes of the file
    VByteBuffer shared_;   // the block holding data_ when stream bytes may be shared, else empty

    // The containers of the cached objects (entries' values), which never leave the parser. The
    // destructor's body destroys the entries, before the arena goes with the members.
    VPdfValueArena arena_;

    // Entries live in fixed blocks so that their addresses never move.
    VPdfXrefEntry** blocks_ = nullptr;  // owned blocks of 1 << blockShift_ entries
    int32_t blockCount_ = 0;            // blocks allocated
    int32_t blockCapacity_ = 0;         // slots in blocks_
    int32_t blockShift_ = 12;           // log2 of a block's entries (a copied table's: smaller)
    int32_t count_ = 0;                 // entries in use
    int32_t* slotOfNumber_ = nullptr;   // table position of each object number, -1 when absent
    int32_t numberCapacity_ = 0;        // object numbers slotOfNumber_ covers
    int32_t highest_ = 0;               // largest object number in the table
    // The table CopyTableFrom copies from: blocks still null are copied from it on first use.
    const VPdfParser* tableSource_ = nullptr;
    mutable bool tableCopyFailed_ = false;  // a block copy on first use found no memory

    ObjectStreamSlot* streamSlots_ = nullptr;  // decoded object streams (owned)
    int32_t streamSlotCount_ = 0;              // slots constructed so far (they are made on demand)
    int64_t streamCacheBytes_ = 0;             // bytes the slots hold together
    uint64_t streamClock_ = 0;                 // use counter for replacing the oldest slot
    bool cacheDropped_ = false;                // a cache left a stream out or dropped one

    int32_t* endstreamPositions_ = nullptr;  // every "endstream" of the file, ascending (owned)
    int32_t endstreamCount_ = -1;            // -1: not searched yet
    // ReadCrossReference left the scan out for a sound table; the first fetch of an object the
    // table does not locate runs it then, for such objects only.
    bool scanPending_ = false;
    int32_t wholeFileScans_ = 0;  // whole-file scans run so far (for every object or the unlocated)
    int32_t prefetchedTaken_ = 0;

    int64_t streamCap_;                                      // decoded bytes allowed for one stream
    int64_t imageCap_;                                       // decoded bytes allowed for one image stream
    int64_t decodedTotal_;                                   // decoded bytes produced so far
    int64_t totalCap_;                                       // decoded bytes allowed for the whole load
    int64_t refusedTotal_ = 0;                               // refused decoding so far
    int64_t refusedCap_ = VPdfLimits::kMaxLoadRefusedBytes;  // refused decoding allowed
    int64_t contentWork_ = 0;                                // content bytes interpreted so far
    int64_t contentCap_ = VPdfLimits::kMaxLoadContentBytes;  // content bytes allowed
    VPdfLoadWork* sharedWork_ = nullptr;                     // the load's totals when shared
    VByteBuffer* contentCache_ = nullptr;                    // decoded content streams (owned)
    int32_t contentCacheCount_ = 0;                          // slots in use
    int32_t contentCacheCapacity_ = 0;                       // slots allocated
    int64_t contentCacheBytes_ = 0;                          // bytes the slots hold together
    // Decoded size of the next Flate stream as an image foresees it (0: none); sizes the inflate
    // output once instead of letting it double. Used and cleared by the next DecodeFilters.
    int64_t flateHint_ = 0;
};
