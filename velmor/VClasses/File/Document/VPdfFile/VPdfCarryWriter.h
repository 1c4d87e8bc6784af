// The carrying writer: pages of one or more PDF files written into a new file with every object
// they reach (content streams, resources, fonts and their programs, pictures, shadings, patterns,
// form XObjects, annotations and their appearances, the fields behind widgets), each renumbered
// and each written once however many pages share it. Streams are copied as stored (decrypted
// from an encrypted source, encrypted again for an encrypted output) unless recompression is
// asked for. Merged sources keep their outlines under one entry per source, their named
// destinations and their form fields, renamed where two sources use the same name. Overlays (a
// watermark, a stamp, a page number) are added as a form XObject drawn after the page's own
// content, which is left as it was.
//
// The output goes to a file as it is made (or to a buffer for callers that want the bytes), so
// that what the writer holds is the table of object numbers and the largest single object, not
// the file. Sources are read in place: their bytes must live until the writer has finished.
//
// Tolerance: references to missing objects are written as null; a page reached from a carried
// object but not itself carried (a link to a page left out) becomes null; the page tree and the
// source catalog are never followed. Refusals (VPdfCarryStatus): a source that is not a PDF, a
// password that opens nothing, a page index outside its source, direct nesting deeper than
// VPdfLimits::kMaxParseDepth, more objects than VPdfLimits::kMaxObjectNumber, an output past
// kVPdfCarryMaxOutputBytes, no memory, or a failed write. Nothing is left at the target on a
// refusal. One thread per writer; sources are not shared between threads while written.
#pragma once

#include "Base/Buffer/VByteBuffer.h"
#include "Base/Container/VGrowArray.h"
#include "Base/Memory/VMemory.h"
#include "Base/String/VString.h"
#include "File/Document/VPdfFile/VPdfLoader.h"
#include "File/Document/VPdfFile/VPdfRedact.h"
#include "File/Document/VPdfFile/VPdfSecurity.h"

#include <cstdint>

class VPdfObject;
class VPdfParser;
struct VPdfOutlineEntry;

// Largest output the carrying writer makes (its cross-reference offsets take ten digits).
constexpr int64_t kVPdfCarryMaxOutputBytes = int64_t(64) << 30;

enum class VPdfCarryStatus : int32_t {
    kOk = 0,
    kNotPdf = 1,          // no header, no objects, no catalog or no pages
    kPassword = 2,        // encrypted, and the password opens nothing
    kPageOutOfRange = 3,  // a page index its source does not have
    kTooDeep = 4,         // direct values nested past the parse depth
    kTooManyObjects = 5,  // more objects than an output may number
    kTooLarge = 6,        // the output would pass kVPdfCarryMaxOutputBytes
    kNoMemory = 7,
    kWriteFailed = 8,      // the target could not be created, written, flushed or renamed
    kPictureNotFound = 9,  // a picture edit names a picture the page's own content does not draw
};

// Test seam: while cleared, every carried object takes the tree path (parsed into values and
// written from them) instead of the token copy of objects that need only their references
// renumbered. Returns the previous setting.
bool VPdfCarrySetTokenCopyForTesting(bool on);

// A short English word for a status ("ok", "password", ...), for logs and tests.
const char* VPdfCarryStatusName(VPdfCarryStatus status);

// One source document opened for carrying: its cross-reference, its security handler and its
// page list. Reads the caller's bytes in place.
class VPdfCarrySource {
public:
    VELMOR_HEAP_OPERATORS

    VPdfCarrySource();
    ~VPdfCarrySource();
    VPdfCarrySource(const VPdfCarrySource&) = delete;
    VPdfCarrySource& operator=(const VPdfCarrySource&) = delete;

    // Opens data[0 .. length) (which must outlive this source) with a password (NUL-terminated,
    // null for none; the empty password is tried after a wrong one, as the loader does).
    [[nodiscard]] VPdfCarryStatus Open(const uint8_t* data, int32_t length, const char* password);
    int32_t PageCount() const { return list_.count; }
    // The page's effective crop box (else media box; 0 0 612 792 without either) as x0 y0 x1 y1
    // in default user space, normalised so that x0 <= x1 and y0 <= y1, and its /Rotate in 0 .. 270.
    // False for an index out of range.
    bool PageGeometry(int32_t pageIndex, float box[4], int32_t* rotate) const;
    // Items of the outline (at most 65536 are counted).
    int32_t OutlineCount() const;
    // Whether the source was encrypted.
    bool Encrypted() const { return encrypted_; }
    // Whether the page's content can be carried as stored: /Contents is absent, or a stream or an
    // array of streams, each of which decodes, and the whole lexes as content (every operator
    // one of ISO 32000-1 Annex A's, outside BX ... EX; strings, arrays, dictionaries and inline
    // images closed). For a damaged file, whose pages are carried only when all are sound. False
    // for an index out of range.
    [[nodiscard]] bool PageContentSound(int32_t pageIndex);

private:
    friend class VPdfCarryWriter;
    VPdfParser* parser_ = nullptr;         // owned
    VPdfSecurityHandler handler_;          // the source's security handler, when encrypted
    bool encrypted_ = false;               // the source has an /Encrypt dictionary
    VPdfPageList list_;                    // pages in document order
    const VPdfObject* catalog_ = nullptr;  // the source's catalog (owned by the parser)
    int32_t catalogNumber_ = 0;            // its object number (0: not known)
};

// One page of the output.
struct VPdfCarryPage {
    int32_t source = 0;               // index into the writer's sources
    int32_t pageIndex = 0;            // page of that source, 0-based
    int32_t addRotation = 0;          // degrees added to the page's rotation (a multiple of 90)
    bool setCropBox = false;          // cropBox replaces the page's crop box
    float cropBox[4] = {0, 0, 0, 0};  // x0 y0 x1 y1 in default user space
    int32_t overlay = -1;             // an overlay from AddOverlay drawn over the page; -1: none
    int32_t sheet = -1;               // a new page from AddSheet (source and pageIndex unused)
    int32_t redaction = -1;           // a redaction from AddRedaction applied to the page; -1: none
    int32_t pictures = -1;            // picture edits from AddPictureEdits applied to the page; -1: none
};

// A source page a sheet draws (as a form, see VPdfCarryWriter::AddSheet): its annotations go onto
// the sheet with their geometry (/Rect, /QuadPoints, /Vertices, /InkList, /L, /CL, /RD) mapped by
// matrix, their appearances turned with it when it turns the page; references to the page (link
// and outline destinations, their coordinates mapped too) lead to the sheet.
struct VPdfCarryPlacement {
    int32_t source = 0;
    int32_t pageIndex = 0;
    double matrix[6] = {1, 0, 0, 1, 0, 0};  // the page's default user space to the sheet's
    float clip[4] = {0, 0, 0, 0};           // x0 y0 x1 y1 of the sheet the page shows in; an
                                            // annotation outside it is left out. All 0: no clip
};

// Re-encodes one picture for a smaller output: given its pixels (width x height RGBA8, opaque),
// gives JPEG bytes of a picture of *outWidth x *outHeight pixels and true, or false to keep the
// picture as it is. Called on the writing thread, one picture at a time.
struct VPdfCarryPictureCoder {
    bool (*encode)(void* context, const uint8_t* rgba, int32_t width, int32_t height, VByteBuffer* jpeg,
                   int32_t* outWidth, int32_t* outHeight) = nullptr;
    void* context = nullptr;
};

// What the writer does besides carrying the pages.
struct VPdfCarryOptions {
    // One title per source: each source's outline goes under an entry of that title which opens
    // its first page. Null: the outline of the first source is carried as it stands.
    const VString* sourceTitles = nullptr;
    // False: no outline is written.
    bool keepOutline = true;
    // Not null: this outline (entries in depth-first order with their levels, each pageIndex an
    // output page, clamped to the output's pages) is written in place of the sources' outlines;
    // none when outlineCount is 0. Not with wholeDocument.
    const VPdfOutlineEntry* outline = nullptr;
    int32_t outlineCount = 0;
    // With one source and no titles: the outline keeps only the items that lead to a carried
    // page, with the items above them (a part of a split keeps its own chapters).
    bool outlineOfCarriedPages = false;
    // A reference to a page of a source that the output does not carry leads to the output's
    // last page (an outline kept through a reordering); otherwise it is null.
    bool droppedPagesToLast = false;
    // Information entries written over those of the first source's /Info (empty: kept).
    VString title;
    VString author;
    VString producer;
    // The output is encrypted with these settings when they are active (null: not encrypted).
    const VPdfEncryptionSettings* encryption = nullptr;
    // 0: streams copied as stored. 1 .. 9: Flate streams without a predictor, and streams without
    // a filter, are compressed again at that level and kept when smaller.
    int32_t flateLevel = 0;
    // Pictures (image XObjects of 8 bits a sample, without a stencil, a colour-key mask, a soft
    // mask or a /Decode array) are offered to this coder, and its JPEG replaces the picture when
    // it is smaller than the picture as stored. Null: pictures as stored.
    const VPdfCarryPictureCoder* pictures = nullptr;
    // Streams of identical dictionaries and bytes are written once.
    bool mergeDuplicateStreams = false;
    // Objects other than streams go into compressed object streams, and the cross-reference is
    // a stream (ISO 32000-1 §7.5.7, §7.5.8); left out for an encrypted output.
    bool objectStreams = true;
    // One source, every page in its order: the source's catalog is carried whole (every entry
    // but the page tree: outline, names, form, structure, page labels, metadata, actions ...) and
    // destinations and field names as they are, in place of the parts a merge joins.
    bool wholeDocument = false;
    // The output's version; empty: the highest of the sources' headers, at least 1.4.
    VString version;
    // WriteToFile: false when the output is new and can be made again from inputs that stay (a
    // tool's result): it is then not flushed to the device before its rename. An existing file
    // it replaces is flushed first whatever this says (see VAtomicNewFileSync).
    bool flushNewFile = true;
};

// Counts a finished write reports.
struct VPdfCarryReport {
    int32_t pages = 0;                // pages written
    int32_t objects = 0;              // objects written
    int64_t bytes = 0;                // bytes of the output
    int32_t renamedDestinations = 0;  // named destinations renamed on a clash
    int32_t renamedFields = 0;        // top-level fields renamed on a clash
    int32_t mergedStreams = 0;        // streams written once for several objects
    int32_t recodedPictures = 0;      // pictures replaced by the picture coder's JPEG
    // Redactions: glyphs taken out of shown text, paths and pictures (image XObjects, inline
    // images, forms) no longer drawn, pictures whose covered pixels were blanked, pictures partly
    // under a box that could not be decoded and were replaced whole by blank ones, and
    // annotations dropped.
    int32_t redactedGlyphs = 0;
    int32_t redactedPaths = 0;
    int32_t redactedImages = 0;
    int32_t blankedPictures = 0;
    int32_t replacedPictures = 0;
    int32_t removedAnnotations = 0;
};

class VPdfCarryWriter {
public:
    VELMOR_HEAP_OPERATORS

    // The writer reads sources[0 .. count); they must outlive it and stay unchanged.
    VPdfCarryWriter(VPdfCarrySource* const* sources, int32_t count);
    ~VPdfCarryWriter();
    VPdfCarryWriter(const VPdfCarryWriter&) = delete;
    VPdfCarryWriter& operator=(const VPdfCarryWriter&) = delete;

    // Appends a page; false (nothing appended) for a source or page out of range, an overlay
    // not added, or no memory.
    [[nodiscard]] bool AddPage(const VPdfCarryPage& page);
    // Appends every page of a source in order, as they are; false as AddPage.
    [[nodiscard]] bool AddAllPages(int32_t source);
    // An overlay: content (uncompressed content-stream bytes in the page's default user space)
    // with its resources (a PDF dictionary as text, such as "<< /Font << /F1 ... >> >>"; may hold
    // no references) over the box x0 y0 x1 y1. Its index for VPdfCarryPage::overlay, or -1.
    [[nodiscard]] int32_t AddOverlay(const VByteBuffer& content, const VString& resources,
                                     const float box[4]);
    // An object an overlay's resources share (a font, its program): written once, on first use,
    // wherever "@ObjectN@" (N the index returned) stands in an overlay's resources or in a shared
    // object of a higher index. With streamData the object is a stream whose dictionary holds
    // text's entries (without << >>) and those bytes (compressed when that makes them smaller);
    // without, text is the object's whole value. asStored: the bytes are already encoded as
    // text's /Filter says (a JPEG) and are written as they are. Its index, or -1 without memory.
    [[nodiscard]] int32_t AddSharedObject(const VString& text, const VByteBuffer* streamData = nullptr,
                                          bool asStored = false);

    // A redaction: on a page that names it, whatever the page draws under boxes[0 .. count) (its
    // source page's default user space) is taken out of its content (VPdfRedact.h), pictures
    // partly under a box are written again with the covered pixels white (blank paper) in their
    // own colour space and depth where their samples can be written back so, else as 8-bit RGB;
    // a picture that cannot be decoded is replaced whole by a blank one of its size, and
    // pictures and forms the page drew only wholly under the boxes by blank ones, so that none
    // of their bytes stays in the output; annotations whose /Rect meets a box are dropped, and
    // the boxes are filled with colour over the page. With textOnly, only the glyphs under the boxes are
    // taken out (an edit that draws new text there through an overlay): no fill, pictures, paths and
    // annotations stay. Fonts, other pictures and the rest of the page are carried as stored. Its index for
    // VPdfCarryPage::redaction, or -1 (no box, or no memory). A page with a redaction may also
    // take an overlay, drawn last.
    [[nodiscard]] int32_t AddRedaction(const VPdfRedactBox* boxes, int32_t count, uint32_t colour,
                                       bool textOnly = false);
    // After a write: how many pictures the redaction replaced whole by blank ones, as they could
    // not be decoded (0 for an index out of range).
    int32_t ReplacedPictures(int32_t redaction) const;

    // Changes to pictures a page draws (VPdfEditPictures): on a page that names them, its content
    // is written again with only those pictures' operators changed, and the XObjects that
    // replacements draw (shared objects, VPdfPictureEdit::object) are added to its resources
    // under free names; fonts, other pictures, annotations and the rest are carried as stored. A
    // picture inside a form the page draws once is changed in a copy of the form that only this
    // page draws (not in forms within forms). An edit whose picture is not found so fails the
    // write with kPictureNotFound (nothing written), so that a caller can take another way. Its
    // index for VPdfCarryPage::pictures, or -1 (no edit, a replacement without its object, no
    // memory). A page may take a redaction (applied first) and an overlay (drawn last) as well.
    [[nodiscard]] int32_t AddPictureEdits(const VPdfPictureEdit* edits, int32_t count);

    // A source page as a form XObject: its content streams joined, its resources, its crop box
    // (else media box) as /BBox in its own default user space; written once, on first use,
    // wherever "@PageN@" (N the index returned) stands in a sheet's resources. -1 for a page out
    // of range or without memory.
    [[nodiscard]] int32_t AddPageForm(int32_t source, int32_t pageIndex);
    // Appends a new page of width x height points (0 0 width height) drawing content
    // (uncompressed content-stream bytes) with resources (a PDF dictionary as text, where
    // "@ObjectN@" names a shared object and "@PageN@" a page form). Pages from sources and sheets
    // may be mixed. With placed, the sheet carries that page's annotations (VPdfCarryPlacement):
    // an annotation of a page placed on several sheets stands on the first; the others get a copy
    // of each but widgets (one field, one place) and pop-ups. False for a size that is not
    // positive and finite, a placed page out of range, or without memory.
    [[nodiscard]] bool AddSheet(float width, float height, const VByteBuffer& content,
                                const VString& resources, const VPdfCarryPlacement* placed = nullptr);

    // Writes the output to path atomically (a temporary beside it, flushed, then renamed).
    [[nodiscard]] VPdfCarryStatus WriteToFile(const char* path, const VPdfCarryOptions& options,
                                              VPdfCarryReport* report = nullptr);
    // Writes the output to a file open for writing, from its start (the caller's own temporary:
    // a writer that chooses between outputs keeps one on disk at a time, never the whole file in
    // memory).
    [[nodiscard]] VPdfCarryStatus WriteToHandle(int64_t handle, const VPdfCarryOptions& options,
                                                VPdfCarryReport* report = nullptr);
    // Writes the output into out (emptied first).
    [[nodiscard]] VPdfCarryStatus WriteToBuffer(VByteBuffer& out, const VPdfCarryOptions& options,
                                                VPdfCarryReport* report = nullptr);

private:
    struct Impl;
    VPdfCarrySource* const* sources_;
    int32_t sourceCount_;
    VGrowArray<VPdfCarryPage> pages_;
    struct Overlay {
        VByteBuffer content;
        VString resources;
        float box[4];
    };
    VGrowArray<Overlay> overlays_;
    struct Embedded {
        VByteBuffer data;  // stream bytes
        VString text;      // the stream's entries, or the object's value
        bool stream;       // a stream object
        bool asStored;     // its bytes written as they are, never compressed again
    };
    VGrowArray<Embedded> embedded_;
    struct PageForm {
        int32_t source;
        int32_t pageIndex;
    };
    VGrowArray<PageForm> pageForms_;
    struct Sheet {
        float width;
        float height;
        VByteBuffer content;
        VString resources;
        bool placed;
        VPdfCarryPlacement placement;
    };
    VGrowArray<Sheet> sheets_;
    struct Redaction {
        int32_t first;  // boxes [first, first + count) of redactionBoxes_
        int32_t count;
        uint32_t colour;
        bool textOnly;
        int32_t replaced;  // pictures replaced whole in the last write
    };
    VGrowArray<Redaction> redactions_;
    VGrowArray<VPdfRedactBox> redactionBoxes_;
    struct PictureEdits {
        int32_t first;  // edits [first, first + count) of pictureEdits_
        int32_t count;
    };
    VGrowArray<PictureEdits> pictureSets_;
    VGrowArray<VPdfPictureEdit> pictureEdits_;

    VPdfCarryStatus Write(int64_t fd, VByteBuffer* out, const VPdfCarryOptions& options,
                          VPdfCarryReport* report);
};
