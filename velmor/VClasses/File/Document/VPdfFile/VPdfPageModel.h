// The page model: the plain records a PDF document is held in once it is loaded or built in
// memory (pages with their text runs, paths, images, links and annotations; the document's
// information, outline, font list and form fields), and the growable record array they live in.
//
// Units and axes: lengths are 32-bit floats in points, page coordinates have their origin at the
// top-left corner with y growing downwards; colours are 0xRRGGBBAA words (alpha in the low byte).
//
// Ownership and copies: a record owns its strings and buffers by reference (VString and VByteBuffer
// are shared on copy, so copying a record copies no text or pixel bytes). A page owns its item
// arrays and a path its segments; copying either builds arrays of its own, which can fail for want
// of memory, so pages and paths are copied only through Assign, which reports that and leaves the
// target untouched. Records handed to an append are copied in; the caller keeps its own.
// Pointers into an array stay valid until the next operation that adds or removes its records.
// Not locked: one thread at a time.
#pragma once

#include "Base/Buffer/VByteBuffer.h"
#include "Base/Memory/VMemory.h"
#include "Base/String/VString.h"
#include "File/Document/VPdfFile/VPdfLimits.h"

#include <cstdint>
#include <new>
#include <type_traits>
#include <utility>

// A growable array of records: `count` live records at the front of one block of `capacity`
// slots. When an append finds it full, the block grows to kInitial slots (from none) or to twice
// its capacity; growth past kMaximum, an allocation size that overflows, or a failed allocation
// refuses the append and leaves the array as it was. Growth moves the records into the new block
// (moves never allocate), so it either succeeds whole or changes nothing.
template <class T, int32_t kInitial, int32_t kMaximum> class VPdfArray {
    static_assert(std::is_nothrow_move_constructible_v<T> && std::is_nothrow_move_assignable_v<T>);
    static_assert(kInitial > 0 && kInitial <= kMaximum);

public:
    static constexpr int32_t kInitialCapacity = kInitial;
    static constexpr int32_t kMaximumCount = kMaximum;

    VPdfArray() = default;
    ~VPdfArray() { Clear(); }
    VPdfArray(const VPdfArray&) = delete;
    VPdfArray& operator=(const VPdfArray&) = delete;
    VPdfArray(VPdfArray&& other) noexcept { Swap(other); }
    VPdfArray& operator=(VPdfArray&& other) noexcept {
        if (this != &other) {
            Clear();
            Swap(other);
        }
        return *this;
    }

    int32_t Count() const { return count_; }
    int32_t Capacity() const { return capacity_; }
    bool IsEmpty() const { return count_ == 0; }
    // Record i, or null when i is outside 0 .. count - 1.
    T* At(int32_t i) { return uint32_t(i) < uint32_t(count_) ? items_ + i : nullptr; }
    const T* At(int32_t i) const { return uint32_t(i) < uint32_t(count_) ? items_ + i : nullptr; }
    // Unchecked access for loops over 0 .. count - 1.
    T& operator[](int32_t i) { return items_[i]; }
    const T& operator[](int32_t i) const { return items_[i]; }
    T* begin() { return items_; }
    T* end() { return items_ + count_; }
    const T* begin() const { return items_; }
    const T* end() const { return items_ + count_; }

    // Room for one more record under the growth rule; true at once when count < capacity.
    [[nodiscard]] bool Grow() {
        if (count_ < capacity_) return true;
        int64_t wanted = capacity_ == 0 ? int64_t(kInitial) : int64_t(capacity_) * 2;
        if (wanted > kMaximum) return false;
        return Reallocate(int32_t(wanted));
    }

    // Appends a copy of item (which may be a record of this array); false, with the array
    // unchanged, when it cannot grow or the copy cannot be made.
    [[nodiscard]] bool Append(const T& item) {
        if (count_ == capacity_) {
            // item may live in the block that growth frees: copy it out first.
            if constexpr (std::is_copy_constructible_v<T>) {
                T held(item);
                if (!Grow()) return false;
                ::new (static_cast<void*>(items_ + count_)) T(std::move(held));
                ++count_;
                return true;
            } else {
                T held;
                if (!held.Assign(item) || !Grow()) return false;
                ::new (static_cast<void*>(items_ + count_)) T(std::move(held));
                ++count_;
                return true;
            }
        }
        if constexpr (std::is_copy_constructible_v<T>) {
            ::new (static_cast<void*>(items_ + count_)) T(item);
        } else {
            T* slot = ::new (static_cast<void*>(items_ + count_)) T();
            if (!slot->Assign(item)) {
                slot->~T();
                return false;
            }
        }
        ++count_;
        return true;
    }

    // Room for count records in all (within the maximum), so that appending up to it allocates no
    // more; false, with the array unchanged, when memory runs out or count is past the maximum.
    [[nodiscard]] bool Reserve(int32_t count) {
        if (count <= capacity_) return true;
        return count <= kMaximum && Reallocate(count);
    }

    // Moves item in at the end; false (item untouched) when the array cannot grow.
    [[nodiscard]] bool AppendMove(T& item) {
        if (!Grow()) return false;
        ::new (static_cast<void*>(items_ + count_)) T(std::move(item));
        ++count_;
        return true;
    }

    // A record with its defaults at the end; null when the array cannot grow.
    [[nodiscard]] T* AppendDefault() {
        if (!Grow()) return nullptr;
        T* slot = ::new (static_cast<void*>(items_ + count_)) T();
        ++count_;
        return slot;
    }

    // Removes record i: every later record moves down one place. False when i is out of range.
    bool RemoveAt(int32_t i) {
        if (uint32_t(i) >= uint32_t(count_)) return false;
        for (int32_t k = i; k + 1 < count_; ++k) items_[k] = std::move(items_[k + 1]);
        items_[count_ - 1].~T();
        --count_;
        return true;
    }

    // Drops the last records down to n (n >= count does nothing); capacity stays.
    void Truncate(int32_t n) {
        if (n < 0) n = 0;
        while (count_ > n) items_[--count_].~T();
    }

    // Makes this array a copy of source with exactly source's count as capacity (none when the
    // source is empty). False, with this array unchanged, when memory runs out.
    [[nodiscard]] bool AssignExact(const VPdfArray& source) {
        if (&source == this) return true;
        VPdfArray fresh;
        if (source.count_ > 0) {
            if (!fresh.Reallocate(source.count_)) return false;
            for (const T& item : source) {
                if (!fresh.Append(item)) return false;
            }
        }
        Swap(fresh);
        return true;
    }

    // Moves source's records into this array's new block of exactly their count, leaving source
    // with no records and its block. False, with both unchanged, when memory runs out.
    [[nodiscard]] bool TakeExact(VPdfArray& source) {
        VPdfArray fresh;
        if (source.count_ > 0 && !fresh.Reallocate(source.count_)) return false;
        for (int32_t k = 0; k < source.count_; ++k)
            ::new (static_cast<void*>(fresh.items_ + k)) T(std::move(source.items_[k]));
        fresh.count_ = source.count_;
        source.Truncate(0);
        Clear();
        Swap(fresh);
        return true;
    }

    // Destroys every record and frees the block: count and capacity 0.
    void Clear() {
        Truncate(0);
        VFree(items_);
        items_ = nullptr;
        capacity_ = 0;
    }

    void Swap(VPdfArray& other) noexcept {
        std::swap(items_, other.items_);
        std::swap(count_, other.count_);
        std::swap(capacity_, other.capacity_);
    }

private:
    bool Reallocate(int32_t capacity) {
        if (uint64_t(capacity) > kVAllocMaxRequest / sizeof(T)) return false;
        T* fresh = static_cast<T*>(VMalloc(uint64_t(capacity) * sizeof(T)));
        if (!fresh) return false;
        for (int32_t k = 0; k < count_; ++k) {
            ::new (static_cast<void*>(fresh + k)) T(std::move(items_[k]));
            items_[k].~T();
        }
        VFree(items_);
        items_ = fresh;
        capacity_ = capacity;
        return true;
    }

    T* items_ = nullptr;    // block of capacity_ slots, the first count_ constructed
    int32_t count_ = 0;     // records in use
    int32_t capacity_ = 0;  // slots in the block
};

// A rectangle in page coordinates: top-left corner and size, points.
struct VPdfRect {
    float x = 0;       // left edge
    float y = 0;       // top edge
    float width = 0;   // extent to the right
    float height = 0;  // extent downwards
};

// The colour theme of a rendering; the page's colour modes use the same numbers. Any other value
// renders as kVPdfThemeNormal.
enum VPdfTheme : int32_t {
    kVPdfThemeNormal = 0,
    kVPdfThemeNight = 1,
    kVPdfThemeSepia = 2,
    kVPdfThemeGreen = 3,
};

// Annotation kinds shared by the engine, the document layer and the page.
enum VPdfAnnotType : int32_t {
    kVPdfAnnotHighlight = 0,
    kVPdfAnnotUnderline = 1,
    kVPdfAnnotStrikeOut = 2,
    kVPdfAnnotSquiggly = 3,
    kVPdfAnnotText = 4,  // shown as a note
    kVPdfAnnotFreeText = 5,
    kVPdfAnnotSquare = 6,  // shown as a rectangle
    kVPdfAnnotCircle = 7,
    kVPdfAnnotStamp = 8,
    kVPdfAnnotInk = 9,
};

// The PDF /Subtype name of a type: "Highlight" .. "Ink"; any other value gives "Highlight".
const char* VPdfAnnotTypeName(int32_t type);
// Exact, case-sensitive: the ten subtype names plus "Note" (Text) and "Rect" (Square). False, with
// type untouched, for any other name (null included).
[[nodiscard]] bool VPdfAnnotTypeFromName(const char* name, int32_t* type);

// The width in points given to a run of UTF-8 text when no font metrics are used: per character
// 0.96 em for non-ASCII, 0.3 em plus wordSpacing for a space, 0.28 em for , . : ; I i l, 0.76 em for
// M W m w, 0.62 em for other capitals, 0.52 em otherwise, each plus letterSpacing; the sum scaled
// by horizontalScale percent. Null or empty text or a size of 0 or less gives 0.
float VPdfEstimateTextWidth(const char* text, float fontSize, float letterSpacing, float wordSpacing,
                            float horizontalScale);
// The ems of that estimate by the first byte of a character's UTF-8 (the space's before the word
// spacing), by table: a page's text passes through it character by character, and the interpreter
// measures shown text as it decodes it.
struct VPdfLeadWidthFactors {
    float of[256];
    constexpr VPdfLeadWidthFactors() : of() {
        for (int32_t c = 0; c < 256; ++c) of[c] = c >= 0x80 ? 0.96f : c >= 'A' && c <= 'Z' ? 0.62f : 0.52f;
        for (const char* c = ",.:;Iil"; *c != 0; ++c) of[int32_t(*c)] = 0.28f;
        for (const char* c = "MWmw"; *c != 0; ++c) of[int32_t(*c)] = 0.76f;
        of[int32_t(' ')] = 0.3f;
    }
};
inline constexpr VPdfLeadWidthFactors kVPdfLeadWidthFactors;

// The document information (the /Info entries and what the loader found out about the file).
struct VPdfDocumentInfo {
    VString version = "1.7";          // PDF version of the header
    VString title;                    // /Title, UTF-8
    VString author;                   // /Author
    VString subject;                  // /Subject
    VString keywords;                 // /Keywords
    VString creator;                  // /Creator
    VString producer;                 // /Producer
    VString creationDate;             // /CreationDate as written in the file
    VString modDate;                  // /ModDate as written in the file
    VString encryptionName = "None";  // "None" or the loader's name of the method
    int32_t permissions = -4;         // the loaded file's /P
    int32_t pageCount = 0;            // always the number of page records
    int32_t xrefEntryCount = 0;       // objects the loader found
    int64_t fileSize = 0;             // byte length of the loaded file
    bool encrypted = false;           // the file uses the standard security handler
    bool unlocked = true;             // false while an encrypted file's password is not known
    bool linearized = false;          // "/Linearized" occurs in the first 2048 bytes
    bool reserved1 = false;           // reserved, no operation sets it
    bool reserved2 = false;           // reserved, no operation sets it
    // What the load left out at one of its limits (VPdfCut bits; 0: nothing). The file holds more
    // than such a model, so the writers refuse it (VPdfFile::IsIncomplete).
    uint32_t cutAtLimit = 0;
    int32_t declaredPageCount = 0;  // the page tree's own /Count when pages were cut, else 0
    int32_t pageLimit = 0;          // the most pages the load could list, when pages were cut
    bool picturesLeftOut = false;   // loaded without its pictures (VPdfFile::LoadWithoutPictures)
    bool xrefRescanned = false;     // the whole-file scan located objects (a damaged or incomplete table)
};

// What a load can leave out at a limit: pages past the page tree's limits, links or markup
// annotations past a page's maximum or the load's budget of /Annots elements, and form fields past
// the field tree's budget of elements; and, for a document converted from pictures (a comic), the
// pictures past the decoded-image budget or the page cap, declaredPageCount then being the
// pictures found; for one converted from an e-book, text past the converter's budgets; and, after
// a page-first load, the pages left pending because the mapped file changed under the document.
enum VPdfCut : uint32_t {
    kVPdfCutPages = 1,
    kVPdfCutLinks = 2,
    kVPdfCutAnnotations = 4,
    kVPdfCutFields = 8,
    kVPdfCutPictures = 16,
    kVPdfCutText = 32,
    kVPdfCutFileChanged = 64,
};

// One piece of text in one font at one position.
struct VPdfTextRun {
    float x = 0;                  // left edge
    float y = 0;                  // top of the line box; the baseline is about 0.85 em below
    float width = 0;              // advance width of the whole run
    float lineHeight = 12;        // height of the line box
    float fontSize = 12;          // em size, points
    uint32_t color = 0x1E293BFF;  // 0xRRGGBBAA
    bool bold = false;            // drawn in a bold face
    bool italic = false;          // drawn in an italic face
    // Degrees (0, 90, 180 or 270) the baseline is turned counter-clockwise on the page: a text
    // layer laid over a turned page's picture. A turned run's x and y are the start of its
    // baseline; the writers place it so, other readers of the model take it as unturned.
    int32_t turn = 0;
    // How the document turns, slants or mirrors the glyphs about the start of the baseline, in
    // page orientation (y down), as the a, b, c, d of an SVG matrix: the baseline's unit direction
    // (a, b) and the glyphs' downward axis (c, d) per em. Identity for level upright text. The
    // SVG renderer draws the run so. The box x, y, width stays level: from the start point, or
    // ending there when the baseline runs leftwards (a negative a).
    float glyphMatrix[4] = {1, 0, 0, 1};
    // Vertical writing (ISO 32000-1 §9.7.4.3): the glyphs stand upright one below the other, and
    // the box is the column (x the left edge, width the glyphs' breadth, y the top, lineHeight its
    // length down the page); text and hit boxes read it top to bottom.
    bool vertical = false;
    VString fontName = "Helvetica";  // base font name as the PDF names it, subset prefix included
    VString text;                    // UTF-8
    // The glyphs the document shows for this run: bytes [glyphStart, glyphStart + glyphBytes) of
    // the page's glyphData (VPdfGlyphRun.h reads them); glyphBytes 0 when the run has none (made in
    // memory, or the font is unknown). They stand for the run only while its text is the one they
    // were recorded with, which they carry a hash of.
    int32_t glyphStart = 0;
    int32_t glyphBytes = 0;
    int32_t clip = -1;       // the clipping region it is drawn in (VPdfPage::clips), -1 for none
    int32_t paintIndex = 0;  // where it comes in the page's painting order (VPdfPage::AddTextRun)
    // Text the document gives in place of the glyphs (/ActualText of a marked-content sequence, ISO
    // 32000-1 §14.9.4): the first run the sequence covers holds it, the others an empty one, and
    // actualFor the text each run had then. Page text, search and the selectable layer read it while
    // the run's text is still that one: a run edited or redacted since reads as its own text.
    VString actualText;
    VString actualFor;

    bool HasActualText() const { return !actualFor.IsEmpty() && actualFor == text; }
    // The run's text as readers take it (page text, search, copy).
    const VString& ReadText() const { return HasActualText() ? actualText : text; }
};

// The blend modes: the separable ones (ISO 32000-1 §11.3.5.2, Table 136) in that table's order, then
// the non-separable ones (§11.3.5.3, Table 137).
enum VPdfBlendMode : int32_t {
    kVPdfBlendNormal = 0,
    kVPdfBlendMultiply,
    kVPdfBlendScreen,
    kVPdfBlendOverlay,
    kVPdfBlendDarken,
    kVPdfBlendLighten,
    kVPdfBlendColorDodge,
    kVPdfBlendColorBurn,
    kVPdfBlendHardLight,
    kVPdfBlendSoftLight,
    kVPdfBlendDifference,
    kVPdfBlendExclusion,
    kVPdfBlendHue,
    kVPdfBlendSaturation,
    kVPdfBlendColor,
    kVPdfBlendLuminosity,
    kVPdfBlendCount,
};
// The first mode that is not separable.
inline constexpr int32_t kVPdfBlendFirstNonSeparable = kVPdfBlendHue;
// The PDF name of a mode ("Normal" .. "Luminosity"); its mode from a name, kVPdfBlendNormal for
// names not in the tables.
const char* VPdfBlendModeName(int32_t mode);
int32_t VPdfBlendModeFromName(const char* name);
// A separable mode's result for backdrop b and source s, both 0 .. 255 (a non-separable mode gives s).
uint8_t VPdfBlendChannel(int32_t mode, uint8_t b, uint8_t s);
// Any mode's result for backdrop and source colours (red, green, blue; 0 .. 255) into out.
void VPdfBlendColors(int32_t mode, const uint8_t* backdrop, const uint8_t* source, uint8_t* out);

// A transparency group (ISO 32000-1 §11.4): items of the page drawn together into a layer of their
// own, which is then composited over what lies under it with the group's opacity, blend mode and
// soft mask. The group holds the items [first, end) of each of the page's three item arrays; groups
// nest (a group's ranges lie within its parent's) and come in the order they were opened. A form
// XObject with a transparency /Group makes one; so does a stroke or text drawn under a soft mask, so
// that the mask can apply to it.
struct VPdfGroup {
    int32_t parent = -1;  // the group it lies in (an earlier one), -1 for none
    int32_t pathFirst = 0, pathEnd = 0;
    int32_t imageFirst = 0, imageEnd = 0;
    int32_t textFirst = 0, textEnd = 0;
    uint8_t alpha = 255;    // the opacity the layer is composited with
    int32_t blend = 0;      // the VPdfBlendMode it is composited in
    bool isolated = false;  // /I: the layer starts transparent, not from what lies under it
    bool knockout = false;  // /K: kept; drawn as an ordinary group
    // The soft mask the layer is composited through: maskWidth x maskHeight values (0 .. 255) from
    // value (maskLeft, maskTop) of the page's grid at maskScale values a point, maskOutside
    // everywhere else. Empty: none. Shared between groups.
    VByteBuffer maskValues;
    int32_t maskWidth = 0;
    int32_t maskHeight = 0;
    int32_t maskLeft = 0;
    int32_t maskTop = 0;
    float maskScale = 1;
    uint8_t maskOutside = 0;

    // Its items of one kind (0 paths, 1 images, 2 text runs) as written: [*first, *end).
    void Range(int32_t kind, int32_t* first, int32_t* end) const {
        *first = kind == 0 ? pathFirst : kind == 1 ? imageFirst : textFirst;
        *end = kind == 0 ? pathEnd : kind == 1 ? imageEnd : textEnd;
    }
    // The mask value at a page point (255 without a mask).
    uint8_t MaskAt(float x, float y) const {
        if (maskValues.IsEmpty()) return 255;
        const float px = x * maskScale, py = y * maskScale;
        if (!(px >= 0 && py >= 0 && px < 1e9f && py < 1e9f)) return maskOutside;
        const int64_t col = int64_t(px) - maskLeft, row = int64_t(py) - maskTop;
        if (col < 0 || row < 0 || col >= maskWidth || row >= maskHeight) return maskOutside;
        const int64_t at = row * maskWidth + col;
        return at < int64_t(maskValues.Size()) ? maskValues.Data()[at] : maskOutside;
    }
};

// How the operands of a path segment are read.
enum VPdfSegmentKind : int32_t {
    kVPdfSegmentMove = 0,   // (a, b) the point; starts a subpath
    kVPdfSegmentLine = 1,   // (a, b) the end point
    kVPdfSegmentCurve = 2,  // (a, b), (c, d) control points, (e, f) end point
    kVPdfSegmentRect = 3,   // a, b top-left corner, c width, d height; a closed subpath of its own
    kVPdfSegmentClose = 4,  // no operands; back to the subpath's start
};

// One segment of a path; producers write only the five kinds, readers skip any other value.
struct VPdfPathSegment {
    int32_t kind = kVPdfSegmentMove;                 // a VPdfSegmentKind
    float a = 0, b = 0, c = 0, d = 0, e = 0, f = 0;  // operands, meaning by kind
};

// A fill that is an axial or radial gradient (ISO 32000-1 §8.7.4.5.3, §8.7.4.5.4) whose colour
// changes linearly between stops, as writers that draw gradients take it (the SVG); the path's
// fillPixels hold the same fill as a picture for the others. Radial gradients here start from a point
// inside the end circle or are concentric; the colours pad beyond both ends.
struct VPdfGradient {
    int32_t kind = 0;                      // 0 none, 2 axial, 3 radial
    float coords[6] = {};                  // axial: x0 y0 x1 y1; radial: start x y, end x y r
    float matrix[6] = {1, 0, 0, 1, 0, 0};  // gradient space to page coordinates (a b c d e f)
    // The stops: pairs of a float offset (0 .. 1, rising) and a uint32 0xRRGGBBAA colour.
    VByteBuffer stops;
};

using VPdfSegmentArray = VPdfArray<VPdfPathSegment, VPdfLimits::kSegmentsInitial, VPdfLimits::kSegmentsMax>;

// One painted vector path, or one clipping region of a page (VPdfPage::clips). No cap or join
// is kept.
class VPdfPath {
public:
    bool stroke = true;                 // the outline is painted
    bool fill = false;                  // the inside is painted
    float lineWidth = 1.0f;             // points
    uint32_t strokeColor = 0x334155FF;  // 0xRRGGBBAA
    uint32_t fillColor = 0xE2E8F0FF;    // 0xRRGGBBAA
    float dashOn = 0;                   // dash length painted, points; 0 with dashOff 0 is solid
    float dashOff = 0;                  // gap between dashes, points
    // The fill rule (ISO 32000-1 §8.5.3.3): even-odd, else non-zero winding. Paths made in memory
    // fill even-odd; the content interpreter sets the rule of each painting operator.
    bool evenOdd = true;
    // The clipping region the path is drawn in (VPdfPage::clips), -1 for none. For a clipping
    // region itself: the region it lies within (always an earlier one), -1 for the page.
    int32_t clip = -1;
    // A fill drawn from a picture rather than in fillColor (a shading, ISO 32000-1 §8.7.4.5): RGBA
    // pixels, rows top to bottom, placed over fillBox in page coordinates and painted where the
    // path's inside covers them; fillColor then holds their mean colour for readers that draw flat
    // colours. Empty: none.
    VByteBuffer fillPixels;
    int32_t fillPixelWidth = 0;
    int32_t fillPixelHeight = 0;
    VPdfRect fillBox{0, 0, 0, 0};
    // For a clipping region set by text (render modes 4 to 7, ISO 32000-1 §9.3.6): the region is the
    // inside of the glyphs of the page's text runs [textFirst, textFirst + textCount), not the
    // segments. textFirst -1: an ordinary region.
    int32_t textFirst = -1;
    int32_t textCount = 0;
    int32_t blend = 0;          // the separable blend mode it is painted with (VPdfBlendMode), 0 normal
    int32_t paintIndex = 0;     // where it comes in the page's painting order (VPdfPage::AddPath)
    VPdfGradient gradient;      // the picture fill as a gradient, when it is one exactly
    VPdfSegmentArray segments;  // in drawing order

    VPdfPath() = default;
    VPdfPath(VPdfPath&&) noexcept = default;
    VPdfPath& operator=(VPdfPath&&) noexcept = default;
    VPdfPath(const VPdfPath&) = delete;
    VPdfPath& operator=(const VPdfPath&) = delete;

    // Copies every field; the segments get an array of exactly the source's count (none when the
    // source has none). False, with this path unchanged, when memory runs out.
    [[nodiscard]] bool Assign(const VPdfPath& source);
    // Appends one segment; false when the path holds kSegmentsMax segments or memory runs out.
    [[nodiscard]] bool AddSegment(int32_t kind, float a, float b, float c, float d, float e, float f);
    [[nodiscard]] bool MoveTo(float x, float y) { return AddSegment(kVPdfSegmentMove, x, y, 0, 0, 0, 0); }
    [[nodiscard]] bool LineTo(float x, float y) { return AddSegment(kVPdfSegmentLine, x, y, 0, 0, 0, 0); }
    [[nodiscard]] bool CurveTo(float x1, float y1, float x2, float y2, float x3, float y3) {
        return AddSegment(kVPdfSegmentCurve, x1, y1, x2, y2, x3, y3);
    }
    [[nodiscard]] bool AddRect(float x, float y, float width, float height) {
        return AddSegment(kVPdfSegmentRect, x, y, width, height, 0, 0);
    }
    [[nodiscard]] bool Close() { return AddSegment(kVPdfSegmentClose, 0, 0, 0, 0, 0, 0); }
    // Frees the segments: count and capacity 0.
    void Clear() { segments.Clear(); }
};

// Read-only bytes that lie inside a reference-counted block: a share of the block (VByteBuffer
// counts it) and the range [offset, offset + size) within it. The JPEG data of a loaded image is
// such a range of the loaded file, so the file's bytes are held once, whatever the number of
// images. Copies share the block, which is freed with its last holder: an image keeps the bytes it
// points into alive after the document that loaded it is cleared, edited or destroyed. Nobody
// writes into a shared block (VByteBuffer's copy-on-write rule).
class VPdfSharedBytes {
public:
    VPdfSharedBytes() = default;
    // The whole of buffer, shared (not copied) unless the buffer's block may not be shared. Not
    // explicit: a buffer of its own can be assigned to an image's bytes.
    VPdfSharedBytes(const VByteBuffer& buffer) : block_(buffer), size_(block_.Size()) {}
    VPdfSharedBytes(const VPdfSharedBytes&) = default;
    VPdfSharedBytes& operator=(const VPdfSharedBytes&) = default;
    VPdfSharedBytes(VPdfSharedBytes&& other) noexcept
        : block_(std::move(other.block_)), offset_(other.offset_), size_(other.size_) {
        other.offset_ = 0;
        other.size_ = 0;
    }
    VPdfSharedBytes& operator=(VPdfSharedBytes&& other) noexcept {
        if (this != &other) {
            block_ = std::move(other.block_);
            offset_ = other.offset_;
            size_ = other.size_;
            other.offset_ = 0;
            other.size_ = 0;
        }
        return *this;
    }

    // Bytes [offset, offset + size) of block, sharing it; a block that may not be shared gives a
    // copy of the range. Empty when the range is empty or does not lie inside the block, or
    // without memory for the copy.
    static VPdfSharedBytes Slice(const VByteBuffer& block, uint32_t offset, uint32_t size);

    const uint8_t* Data() const { return block_.Data() + offset_; }
    uint32_t Size() const { return size_; }
    bool IsEmpty() const { return size_ == 0; }
    // The block the bytes lie in (what this share keeps alive).
    const VByteBuffer& Block() const { return block_; }
    // Drops the share.
    void Reset() {
        block_.Reset();
        offset_ = 0;
        size_ = 0;
    }

private:
    VByteBuffer block_;    // the block shared; empty when the bytes are empty
    uint32_t offset_ = 0;  // first byte within the block
    uint32_t size_ = 0;    // bytes from there
};

// The Base64 text an SVG rendering embeds for an image, kept so that drawing a page again does not
// encode its images again. It stands for the image only while the image still holds the very block
// it was made from (its pixels for PNG, its JPEG bytes for JPEG) at the same pixel size: holding a
// reference to that block keeps its address from being reused, and a writer must unshare a shared
// block before changing it, which gives it a new address.
struct VPdfImageDataCache {
    VPdfSharedBytes source;  // the bytes the text was made from (shared, not copied)
    int32_t pixelWidth = 0;  // the image's pixel size when it was made
    int32_t pixelHeight = 0;
    // The shown size a JPEG 2000 picture kept as its bytes was decoded for; 0 x 0 for others.
    int32_t drawnWidth = 0;
    int32_t drawnHeight = 0;
    bool png = false;  // a PNG made from the pixels, else the JPEG bytes
    VString base64;    // the encoded image as Base64; empty: nothing kept
};

// The Flate stream of 8-bit gray or RGB samples an image was read from, kept so that a save can
// write those bytes again instead of compressing the pixels anew (as JPEG bytes are kept). It
// stands for the pixels only while they are the ones it was decoded to: the same block (address
// and size), pixel size and CRC-32 (VPdfImageSourceMatches).
struct VPdfImageSource {
    VPdfSharedBytes data;    // the stream's bytes as stored; empty: none
    int32_t components = 0;  // 1 (DeviceGray) or 3 (DeviceRGB)
    int32_t predictor = 1;   // its /DecodeParms (ISO 32000-1 §7.4.4.4)
    int32_t columns = 1;
    int32_t colors = 1;
    int32_t bitsPerComponent = 8;
    const uint8_t* pixelsAt = nullptr;  // the pixels' address when decoded; compared, never read
    uint32_t pixelsSize = 0;
    int32_t pixelWidth = 0;
    int32_t pixelHeight = 0;
    uint32_t pixelsCrc = 0;  // CRC-32 of those pixels
};

// A picture whose data keeps a picture coding (CCITT fax, JBIG2, JPEG 2000) as the loader read it,
// so that a rewrite can carry the coded stream rather than its pixels while they stay the ones
// decoded from it (VPdfImageCodedMatches). Kept only when every key it needs is a name, number,
// boolean or an array of them (no references), so that it can be written anywhere as it stands.
struct VPdfImageCoded {
    VPdfSharedBytes data;     // what the picture coding reads (earlier filters undone); empty: none
    VString filter;           // "CCITTFaxDecode", "JBIG2Decode" or "JPXDecode"
    VString parameters;       // its /DecodeParms dictionary as PDF text without /JBIG2Globals, or empty
    VPdfSharedBytes globals;  // the /JBIG2Globals stream's data, else empty
    VString dictionary;       // the image's other keys as PDF text: /Width /Height /BitsPerComponent
                              // /ColorSpace /Decode /ImageMask /SMaskInData, those present
    const uint8_t* pixelsAt = nullptr;  // the pixels' address when decoded; compared, never read
    uint32_t pixelsSize = 0;
    uint32_t pixelsCrc = 0;  // CRC-32 of those pixels
};

// One placed raster image.
struct VPdfImage {
    VString name;  // resource name given by the tool box ("ImT%d_%d"), else empty
    float x = 0;   // placement box, points
    float y = 0;
    float width = 0;
    float height = 0;
    int32_t pixelWidth = 0;   // columns of pixels
    int32_t pixelHeight = 0;  // rows of pixels
    VByteBuffer pixels;       // RGBA8, red first, rows top to bottom, pixelWidth * pixelHeight * 4 bytes
    VPdfSharedBytes jpeg;  // the encoded JPEG when the producer supplied it (often in the file), else empty
    // JPEG 2000 bytes kept undecoded (VPdfParser::KeepJpxUndecoded), else empty; pixels, when
    // set, and jpeg come first. jpxColours: samples of the device space the image names, 0 none.
    VPdfSharedBytes jpx;
    int32_t jpxColours = 0;
    VPdfImageSource source;      // the Flate samples the loader read the pixels from, else empty
    VPdfImageCoded coded;        // the coded picture the loader decoded the pixels from, else empty
    VPdfImageDataCache svgData;  // the SVG renderer's Base64 of this image, kept between renderings
    int32_t clip = -1;           // the clipping region it is drawn in (VPdfPage::clips), -1 for none
    int32_t blend = 0;           // the separable blend mode it is painted with (VPdfBlendMode), 0 normal
    int32_t paintIndex = 0;      // where it comes in the page's painting order (VPdfPage::AddImage)
    // /Interpolate (ISO 32000-1 §8.9.5.3): drawn larger than its pixels, the picture is smoothed
    // between them rather than shown as blocks.
    bool interpolate = false;
};

// Colour components (each clamped into [0, 1], scaled by 255 and rounded) as 0xRRGGBBAA.
uint32_t VPdfPackColor(float red, float green, float blue, float alpha);

// The decoded pixels one document keeps, so that a long scanned file does not hold gigabytes of
// RGBA. A picture stored as a plain JPEG keeps only its bytes from the start (decoded when drawn,
// VPdfPixelCache); other images keep their pixels under the budget, and past it are dropped.
struct VPdfImageBudget {
    int64_t limit = VPdfLimits::kDecodedImageBudget;  // pixel bytes a document may keep
    int64_t used = 0;                                 // pixel bytes kept so far
    int32_t declined = 0;                             // images whose pixels did not fit
    int32_t oversized = 0;  // pictures refused for their size: a side past kMaxImageSide, or more
                            // decoded bytes than one image may have
    // Base64 text the SVG renderer keeps between renderings (VPdfImageDataCache). Only ever counts
    // up; past the limit further images are encoded afresh on every rendering.
    int64_t svgLimit = VPdfLimits::kSvgImageCacheBudget;
    int64_t svgUsed = 0;

    // Whether pixels of this many bytes still fit.
    bool Fits(int64_t bytes) const { return bytes >= 0 && bytes <= limit - used; }
    // Applies the rule to an image about to be added to a page and charges what it keeps. False:
    // the image is not to be kept (no JPEG bytes and no room for its pixels).
    [[nodiscard]] bool Admit(VPdfImage& image);
};

// Whether image.source still stands for image.pixels (see VPdfImageSource); reads every pixel once.
[[nodiscard]] bool VPdfImageSourceMatches(const VPdfImage& image);
// Whether image.coded still stands for image.pixels (see VPdfImageCoded); reads every pixel once.
[[nodiscard]] bool VPdfImageCodedMatches(const VPdfImage& image);

// An image's RGBA pixels: its own, else its JPEG or JPEG 2000 bytes decoded. False when it has
// none of them or the bytes do not decode; width and height are then not to be used.
[[nodiscard]] bool VPdfImagePixels(const VPdfImage& image, VByteBuffer& pixels, int32_t* width,
                                   int32_t* height);
// As VPdfImagePixels, for a drawing of the image at drawnWidth x drawnHeight pixels: JPEG bytes
// are decoded for that size (VImageDecoder::DecodeJpegForDrawing: reduced in the DCT domain when
// the drawing is at most half the picture, else straight to the pixels a nearest-neighbour drawing
// reads); JPEG 2000 bytes with the resolution levels left out that the same choice of 8, 4 or 2
// gives (the whole picture otherwise); own pixels are given whole. whole tells which.
[[nodiscard]] bool VPdfImagePixels(const VPdfImage& image, int32_t drawnWidth, int32_t drawnHeight,
                                   VByteBuffer& pixels, int32_t* width, int32_t* height, bool* whole);
// The coded bytes an image without pixels of its own is drawn from (its JPEG, else its JPEG 2000
// bytes); empty when it has pixels or neither.
const VPdfSharedBytes& VPdfImageUndecoded(const VPdfImage& image);

// What a JPEG's frame header says (ITU-T T.81 §B.2.2) and whether it carries the Adobe marker
// (APP14 "Adobe"), whose CMYK data is stored inverted.
struct VPdfJpegFacts {
    int32_t components = 0;
    int32_t width = 0;
    int32_t height = 0;
    bool adobe = false;
};
// Reads them from the markers before the first frame header; false when the bytes are not a JPEG
// with a frame of 1, 3 or 4 components and a non-zero size.
[[nodiscard]] bool VPdfReadJpegFacts(const VPdfSharedBytes& jpeg, VPdfJpegFacts* facts);
// The entries (without << >>) of an image XObject holding such a JPEG as it is: its colour space
// follows its component count, and the Adobe marker's CMYK is read inverted (ISO 32000-1
// §8.6.4.3, /Decode).
VString VPdfJpegImageEntries(const VPdfJpegFacts& facts);

// The scheme of a URI (RFC 3986 §3.1: a letter, then letters, digits, "+", "-" or ".", then ":"),
// lower-cased; empty when the text does not start with one.
VString VPdfUriScheme(const char* uri);
// The schemes the shell may hand to the system opener: "http", "https" and "mailto". Every other
// URI stays data.
bool VPdfUriSchemeOpensExternally(const VString& scheme);

// One link area.
struct VPdfLink {
    float x = 0;  // active area, points
    float y = 0;
    float width = 0;
    float height = 0;
    bool reserved = false;      // reserved flag byte
    VString uri;                // target of a URI action; empty for a link inside the document
    VString uriScheme;          // the URI's scheme, lower-case (VPdfUriScheme); empty when none
    int32_t destPageIndex = 0;  // target page of an internal link; -1 when it has none
    float destY = 0;            // top of the target area on that page
};

// One markup annotation.
struct VPdfAnnotation {
    VString id;                          // unique within its page: the file's /NM or a generated id
    int32_t type = kVPdfAnnotHighlight;  // a VPdfAnnotType
    int32_t pageIndex = 0;               // the page that holds it
    VString subtype = "Highlight";       // the PDF /Subtype name
    float x = 0;                         // rectangle, points
    float y = 0;
    float width = 100;
    float height = 20;
    uint32_t color = 0xFFEB3B99;       // 0xRRGGBBAA, used for drawing and replies
    uint32_t rgb = 0xFFEB3B;           // 0x00RRGGBB, written to files as /C
    float opacity = 0.6f;              // stored and copied only
    VString author = "Orvane Reader";  // /T
    VString contents;                  // /Contents
    VString modifiedDate;              // /M as text
    VString reserved1;                 // reserved
    VString reserved2;                 // reserved
    // The annotation's own object in the loaded file; 0 when made since, -1 for one written
    // inside its page's /Annots (it has no object an update could replace).
    int32_t sourceObjectNumber = 0;

    // Makes type, subtype name and the two colour words agree: a negative page index becomes
    // pageIndex (0 when that is negative too); a recognised subtype other than "Highlight" sets
    // the type, else the type names the subtype; when only the RGB word was set, the RGBA word is
    // made from it (alpha 0x99 for a highlight, 0xEE otherwise), else RGB follows RGBA.
    void Normalize(int32_t pageIndex);
};

// One AcroForm field.
struct VPdfFormField {
    VString name;              // full field name, parts joined with "."
    VString fieldType = "Tx";  // /FT: "Tx", "Btn", "Ch", "Sig"
    VString value;             // the value as text
    int32_t pageIndex = 0;     // page of the widget
    bool readOnly = false;     // bit 1 of /Ff
    float x = 36;              // widget rectangle, points
    float y = 36;
    float width = 180;
    float height = 22;
    int32_t widgetObjectNumber = 0;  // the field's dictionary in the loaded file, 0 when none
    int32_t flags = 0;               // /Ff (ISO 32000-1 §12.7.3.1, §12.7.4): radio is bit 16, combo bit 18
    VString options;                 // a choice field's /Opt, the export values one per line
    VString onStates;                // a button's "on" appearance names, one per widget and line
    // Each widget's box, one per line in the order of onStates: "page x y width height object" (page
    // index, the box in page coordinates, the widget's dictionary number, 0 when direct).
    VString widgets;
};

// One bookmark.
struct VPdfOutlineEntry {
    VString title;          // shown text
    int32_t pageIndex = 0;  // target page
    float targetY = 0;      // top of the target area, page coordinates
    VString uri;            // set for URI actions
    VString uriScheme;      // the URI's scheme, lower-case (VPdfUriScheme); empty when none
    int32_t level = 0;      // 0 for top-level entries, +1 per nesting
    bool open = true;       // children shown
};

// One font of the document's font list.
struct VPdfFontInfo {
    VString name;             // base font name with any subset prefix
    VString subtype;          // "Type1", "TrueType", "Type0" ...
    VString encoding;         // the /Encoding name, empty when none
    bool embedded = false;    // a font program is embedded
    bool subset = false;      // the name carries a subset prefix
    bool hasCodeMap = false;  // a /ToUnicode map is present
    VByteBuffer fontProgram;  // the embedded TrueType program, else empty
};

// One search result.
struct VPdfSearchHit {
    int32_t pageIndex = 0;  // page of the hit
    int32_t offset = 0;     // byte offset in the page's search text
    int32_t length = 0;     // byte length in the page's search text
    float x = 0;            // hit rectangle, points
    float y = 0;
    float width = 0;
    float height = 0;
    VString snippet;            // text around the hit, line breaks as spaces, ligatures as letters
    int32_t snippetOffset = 0;  // byte span of the match in snippet
    int32_t snippetLength = 0;
};

class VPdfPage;

// What one state of an annotation's or widget's normal appearance draws (ISO 32000-1 §12.5.5),
// read into a page of its own that lies over the page's content: the renderers draw it in place
// of the annotation's model and page text reads its text, while the writers never write it (the
// annotation keeps its /AP in the file). A button's widget holds one such record per state; the
// one shown is the state its value selects.
struct VPdfAppearance {
    int32_t objectNumber = 0;   // the annotation or widget dictionary in the loaded file
    int32_t fieldNumber = 0;    // the field the widget belongs to (its dictionary with /T); 0 for none
    VString state;              // the /AP /N state name; empty for a single appearance
    bool shown = true;          // drawn: the state the widget is in (/AS), or a single appearance
    VPdfPage* items = nullptr;  // owned; same size and origin as the page it lies over

    VPdfAppearance() = default;
    ~VPdfAppearance();
    VPdfAppearance(VPdfAppearance&& other) noexcept;
    VPdfAppearance& operator=(VPdfAppearance&& other) noexcept;
    VPdfAppearance(const VPdfAppearance&) = delete;
    VPdfAppearance& operator=(const VPdfAppearance&) = delete;
    // A deep copy; false, with this record unchanged, when memory runs out.
    [[nodiscard]] bool Assign(const VPdfAppearance& source);
};

using VPdfTextRunArray = VPdfArray<VPdfTextRun, VPdfLimits::kTextRunsInitial, VPdfLimits::kTextRunsMax>;
using VPdfPathArray = VPdfArray<VPdfPath, VPdfLimits::kPathsInitial, VPdfLimits::kPathsMax>;
using VPdfImageArray = VPdfArray<VPdfImage, VPdfLimits::kImagesInitial, VPdfLimits::kImagesMax>;
using VPdfLinkArray = VPdfArray<VPdfLink, VPdfLimits::kLinksInitial, VPdfLimits::kLinksMax>;
using VPdfClipArray = VPdfArray<VPdfPath, VPdfLimits::kClipsInitial, VPdfLimits::kClipsMax>;
using VPdfGroupArray = VPdfArray<VPdfGroup, VPdfLimits::kGroupsInitial, VPdfLimits::kGroupsMax>;
using VPdfAnnotationArray =
    VPdfArray<VPdfAnnotation, VPdfLimits::kAnnotationsInitial, VPdfLimits::kAnnotationsMax>;
using VPdfAppearanceArray =
    VPdfArray<VPdfAppearance, VPdfLimits::kAnnotationsInitial, VPdfLimits::kAnnotationsMax>;

// One page: its size and rotation, its text and content box, what was loaded for it, and the
// items drawn on it. Items are added through the Add operations, which keep the limits and the
// changed flag.
class VPdfPage {
public:
    int32_t index = 0;  // position in the document's page array
    // 0 for a page; for the items of one of its annotations' appearances, that appearance's number
    // plus one (drawn pictures name the page's and each appearance's clips apart).
    int32_t layer = 0;
    int32_t sourceObjectNumber = 0;  // page dictionary in the loaded file; 0 when made in memory
    float width = 595;               // crop box (else media box) width, points
    float height = 842;              // crop box (else media box) height, points
    int32_t rotation = 0;            // degrees, 0 .. 359
    // Lower-left corner of that box in the file's user space. Every item of the page is placed
    // relative to the box's top-left corner; the writers add the corner back, so that a rewritten
    // page keeps the coordinates of the file it came from.
    float originX = 0;
    float originY = 0;
    // The loaded /MediaBox in the file's user space (x, y its lower-left corner) when the page
    // also had a crop box; width 0 otherwise.
    VPdfRect mediaBox{0, 0, 0, 0};
    VPdfRect box{0, 0, 595, 842};           // a second box, only copied with the page
    VPdfRect contentBox{36, 36, 523, 770};  // area that holds the content (BuildTextAndContentBox)
    VString text;                           // plain text of the page (BuildTextAndContentBox)
    bool changed = false;                   // gained a run, path or image, or is a copy: write it anew
    VString loadedContents;                 // /Contents as loaded, PDF text; "@NONE" when absent
    VString loadedResources;                // /Resources as loaded (own or inherited), PDF text
    VString loadedOtherKeys;                // every other loaded key as "/Key value " pairs
    VString loadedMediaBox;                 // /MediaBox as loaded (own or inherited), PDF text; empty
                                            // when the file had no usable one
    int32_t loadedAnnotsCount = -1;         // entries of the loaded /Annots array; -1 when none
    // Content, annotations and text not imported yet (VPdfFile::EnsurePage): the load's page-list
    // entry they come from; -1 when the page holds them.
    int32_t pendingEntry = -1;
    // A pending page whose leaf the open did not read (VPdfPageListEntry::provisional): its size,
    // corner and rotation are the ones it inherits or its neighbour's until it comes in, and
    // stubRotation the rotation it was given then. sizeChanged: it came in with a size, corner or
    // rotation other than the stub's (cleared by whoever reports it).
    bool sizePending = false;
    bool sizeChanged = false;
    int32_t stubRotation = 0;
    VPdfTextRunArray textRuns;
    VPdfPathArray paths;
    VPdfImageArray images;
    VPdfLinkArray links;
    VPdfAnnotationArray annotations;
    // The clipping regions items are drawn in (ISO 32000-1 §8.5.4): each the inside of its path
    // by the path's fill rule, within the region its own clip names. Not drawn themselves.
    VPdfClipArray clips;
    // The transparency groups its items are drawn in (VPdfGroup); readers that do not know them draw
    // the items one by one.
    VPdfGroupArray groups;
    // The appearance streams of the loaded annotations and widgets, drawn over the content.
    VPdfAppearanceArray appearances;
    // The shown codes of the text runs, each run's in a stretch of its own (VPdfTextRun::glyphStart);
    // shared with copies of the page.
    VByteBuffer glyphData;

    VPdfPage() = default;
    ~VPdfPage() = default;
    VPdfPage(VPdfPage&&) noexcept = default;
    VPdfPage& operator=(VPdfPage&&) noexcept = default;
    VPdfPage(const VPdfPage&) = delete;
    VPdfPage& operator=(const VPdfPage&) = delete;

    // Copies the fixed fields and strings and rebuilds every item array by appending copies of
    // the source's items (capacities of its own); the changed flag is the source's. Assigning a
    // page to itself does nothing. False, with this page unchanged, when memory runs out.
    [[nodiscard]] bool Assign(const VPdfPage& source);
    // Assign for a page just constructed (the copy constructor that can report failure).
    [[nodiscard]] bool InitCopy(const VPdfPage& source) { return Assign(source); }

    // Append a copy. Text runs, paths and images set the changed flag; links and annotations do
    // not. Text runs, paths and images are stamped with the next paint index (VPdfPaintWalk), so each
    // is painted over every item added before it, of whatever kind. An annotation with an empty id gets
    // "annot_p<page index + 1>_<new count>". False, with the page unchanged, at the array's maximum or when
    // memory runs out.
    [[nodiscard]] bool AddTextRun(const VPdfTextRun& run);
    // The same, moving the run's texts in (run keeps its numbers; its texts are left empty).
    [[nodiscard]] bool AddTextRunMove(VPdfTextRun& run);
    [[nodiscard]] bool AddPath(const VPdfPath& path);
    [[nodiscard]] bool AddImage(const VPdfImage& image);
    [[nodiscard]] bool AddLink(const VPdfLink& link);
    [[nodiscard]] bool AddAnnotation(const VPdfAnnotation& annotation);
    // Appends a clipping region; its clip must name an earlier region or be -1. Its index, or -1
    // (page unchanged) at the maximum, for a bad parent, or when memory runs out.
    [[nodiscard]] int32_t AddClip(const VPdfPath& region);
    // Removes the first annotation whose id is exactly id (bytes and length), and its appearances;
    // false for an empty id or when none matches.
    bool RemoveAnnotation(const char* id);

    // Whether a path, image or group of the page is painted in a blend mode other than Normal.
    bool UsesBlendModes() const;
    // One past the highest paint index of the last path, image and text run (1 on an empty page).
    int32_t NextPaintIndex() const;

    // Whether an appearance of the loaded annotation or widget of that number is drawn.
    bool HasShownAppearance(int32_t objectNumber) const;
    // Drops every appearance of the loaded annotation of that number (removed, or changed so that
    // its appearance no longer shows it: the model draws it then).
    void DropAppearances(int32_t objectNumber);

    // Frees all six item arrays and the appearances, empties the page text and the four loaded
    // strings and clears the changed flag. Size, rotation and boxes stay.
    void ClearItems();

    // Rebuilds the page text from the text runs and the content box from every item (see
    // VPdfPageText.cpp). Does not mark the page changed. False when the text could not be stored
    // for want of memory; the page text is then left as it was and the box is still rebuilt.
    bool BuildTextAndContentBox();
};

// The items of a page, paths, images and text runs, in the order they were painted (their paint
// indexes; equal indexes in that order of kinds), each kind's items in their own order: a picture
// or text the content stream painted before a path lies under it. Walks items [first[k], end[k]) of
// each kind k (0 paths, 1 images, 2 text runs), or all of them.
class VPdfPaintWalk {
public:
    explicit VPdfPaintWalk(const VPdfPage& page);
    VPdfPaintWalk(const VPdfPage& page, const int32_t first[3], const int32_t end[3]);
    // The next item: its kind and index. False when every item was walked.
    bool Next(int32_t* kind, int32_t* index);

private:
    int32_t PaintIndex(int32_t kind, int32_t index) const;

    const VPdfPage& page_;
    int32_t at_[3];
    int32_t end_[3];
};
