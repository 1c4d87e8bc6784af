// Embedded TrueType subsets (see VPdfFontSubset.h). Table layouts follow OpenType 1.9 ("head",
// "hhea", "hmtx", "loca", "glyf", "maxp", "post", "OS/2", the collection header); the PDF objects
// ISO 32000-1 §9.7.4 (CIDFonts), §9.7.5.2 (Identity-H), §9.8 (descriptors), §9.10.3 (ToUnicode).
#include "File/Document/VPdfFile/VPdfFontSubset.h"

#include "Base/Buffer/VByteOrder.h"
#include "Base/File/VFile.h"
#include "Base/Path/VPath.h"
#include "Base/Text/VUtf.h"
#include "Crypto/VMd5.h"

#include <cmath>
#include <cstring>

namespace {

// Builds TrueType subsets for embedding in a PDF, with the text operators and font objects that
// use them. A font set opens installed faces as they are needed and chooses one for a text, or one
// per character. Showing a text gives each new character a two-byte code in its face's subset
// font, counting from 1. Build then writes the font program, widths and ToUnicode map, placing the
// glyph of code n at glyph index n. It must therefore run after the last text is shown, since
// later codes would be absent from its result.
bool Fits(int64_t offset, int64_t bytes, int64_t length) {
    // Compares against length - offset rather than adding, so large values cannot overflow the
    // sum.
    return offset >= 0 && bytes >= 0 && offset <= length && bytes <= length - offset;
}

constexpr uint32_t kNoGlyph = 0xFFFFFFFFu;  // a looked-up character the face lacks

// Composite glyph flags (OpenType "glyf").
constexpr uint16_t kArgsAreWords = 0x0001;
constexpr uint16_t kHaveScale = 0x0008;
constexpr uint16_t kMoreComponents = 0x0020;
constexpr uint16_t kHaveXYScale = 0x0040;
constexpr uint16_t kHaveTwoByTwo = 0x0080;

// The bytes of a glyph in the face; false when the glyph or its place is damaged (an empty glyph
// is true with length 0).
bool GlyphBytes(const VPdfTrueTypeFace& face, uint32_t glyph, int64_t* start, int64_t* length) {
    // The length of a glyph is the distance to the next loca entry, so two entries must lie within
    // the table, even for the last glyph.
    if (glyph >= face.glyphCount) return false;
    const int64_t entry = face.longLoca ? 4 : 2;
    if (!Fits(entry * int64_t(glyph), 2 * entry, face.loca.length)) return false;
    const uint8_t* at = face.font + face.loca.offset + entry * int64_t(glyph);
    // Short entries store half the offset: a stored 50 means byte 100.
    const int64_t from = face.longLoca ? int64_t(VLoadBe32(at)) : 2 * int64_t(VLoadBe16(at));
    const int64_t to = face.longLoca ? int64_t(VLoadBe32(at + 4)) : 2 * int64_t(VLoadBe16(at + 2));
    if (to < from || !Fits(from, to - from, face.glyf.length)) return false;
    // Both passes of Build come through here, so a glyph over the budget ends the build as
    // damaged.
    if (to - from > VPdfSubsetBudget::kMaxGlyphBytes) return false;
    *start = face.glyf.offset + from;
    *length = to - from;
    return true;
}

// Calls visit(offset of the component's glyph index within data) for each component of a
// composite glyph; false when the component list runs past the data.
template <typename Visit> bool ForEachComponent(const uint8_t* data, int64_t length, Visit visit) {
    // A glyph starts with a 10-byte header whose first field, the contour count, is negative for
    // composites.
    if (length < 10 || VLoadBeI16(data) >= 0) return true;  // empty or simple: no components
    int64_t at = 10;
    for (;;) {
        if (!Fits(at, 4, length)) return false;
        const uint16_t flags = VLoadBe16(data + at);
        // A visitor that returns false also makes the whole walk false, so a caller that must tell
        // its own stop from damaged data keeps a flag of its own.
        if (!visit(at + 2)) return false;
        // The record length depends on its flags. Word arguments with a single scale take 4 + 4 +
        // 2 = 10 bytes. The scale flags are tested in order and at most one of them counts.
        at += 4 + ((flags & kArgsAreWords) ? 4 : 2);
        if (flags & kHaveScale) at += 2;
        else if (flags & kHaveXYScale) at += 4;
        else if (flags & kHaveTwoByTwo) at += 8;
        // Ending exactly at length is valid for the last component; a further one would fail the
        // check at the top of the loop.
        if (at > length) return false;
        if (!(flags & kMoreComponents)) return true;
    }
}

// The advance and left side bearing of a glyph in font units (hhea/hmtx; 0 when absent).
void Metrics(const VPdfTrueTypeFace& face, uint32_t glyph, uint16_t* advance, int16_t* bearing) {
    *advance = 0;
    *bearing = 0;
    if (face.hhea.length < 36 || face.hmtx.length < 4) return;
    const uint32_t metrics = VLoadBe16(face.font + face.hhea.offset + 34);
    if (metrics == 0) return;
    const uint8_t* hmtx = face.font + face.hmtx.offset;
    const int64_t last = int64_t(metrics) - 1;
    // Glyphs past the full pairs share the last advance and have just a bearing of their own. With
    // 3 pairs, glyph 5 takes its advance from byte 8 and its bearing from byte 4 * 3 + 2 * 2 = 16.
    const int64_t pair = glyph < metrics ? int64_t(glyph) : last;
    if (Fits(4 * pair, 4, face.hmtx.length)) *advance = VLoadBe16(hmtx + 4 * pair);
    else if (Fits(4 * last, 4, face.hmtx.length)) *advance = VLoadBe16(hmtx + 4 * last);
    if (glyph < metrics) {
        if (Fits(4 * pair, 4, face.hmtx.length)) *bearing = VLoadBeI16(hmtx + 4 * pair + 2);
    } else {
        const int64_t at = 4 * int64_t(metrics) + 2 * (int64_t(glyph) - metrics);
        if (Fits(at, 2, face.hmtx.length)) *bearing = VLoadBeI16(hmtx + at);
    }
}

// A false result covers both the size budget and a failed resize; callers choose which status to
// report.
bool Append(VByteBuffer& out, const void* bytes, int64_t length) {
    // Returns before memcpy, as an empty buffer may have no data pointer to copy from.
    if (length == 0) return true;
    const uint32_t size = out.Size();
    if (int64_t(size) + length > VPdfSubsetBudget::kMaxSubsetBytes) return false;
    if (!out.Resize(size + uint32_t(length))) return false;
    memcpy(out.MutableData() + size, bytes, size_t(length));
    return true;
}

// Used for padding to four bytes, where the count is 0 to 3.
bool AppendZeros(VByteBuffer& out, int64_t count) {
    static const uint8_t kZeros[4] = {};
    return count <= 4 && Append(out, kZeros, count);
}

// Sums big-endian words modulo 2^32, as sfnt tables require. A short tail is read as if
// zero-padded, so bytes 01 02 count as 0x01020000, and the sum is the same with or without the
// padding in the file.
uint32_t Checksum(const uint8_t* data, uint32_t length) {
    uint32_t sum = 0;
    uint32_t i = 0;
    for (; i + 4 <= length; i += 4) sum += VLoadBe32(data + i);
    if (i < length) {
        uint8_t tail[4] = {};
        memcpy(tail, data + i, length - i);
        sum += VLoadBe32(tail);
    }
    return sum;
}

struct Table {
    char tag[4];
    VByteBuffer data;
};

// Text assembly that notices memory running short: expected counts the bytes that should be
// there, so a piece that was not added (or a formatted one that came out empty) shows.
struct Text {
    // Refers to the caller's string, which must be empty at the start for the length comparison in
    // Ok to hold.
    VString& text;
    int64_t expected = 0;
    void Add(const char* bytes, int32_t length) {
        text.AppendBytes(bytes, length);
        expected += length;
    }
    void Add(const char* bytes) { Add(bytes, int32_t(strlen(bytes))); }
    void Add(const VString& piece) {
        // Counting a byte that was not added makes Ok false from here on, so one check at the end
        // is enough.
        if (piece.IsEmpty()) expected += 1;
        else Add(piece.Data(), piece.Length());
    }
    // Four hex digits of a 16-bit value.
    void Hex16(uint32_t value) {
        static const char kDigits[] = "0123456789ABCDEF";
        char digits[4];
        // Takes the nibbles from the top down by shifting 12, 8, 4 and 0 bits: 0xE9 becomes 00E9.
        for (int32_t i = 0; i < 4; ++i) digits[i] = kDigits[(value >> (12 - 4 * i)) & 15];
        Add(digits, 4);
    }
    // The UTF-16BE units of a code point as hex digits.
    void HexUtf16(uint32_t codePoint) {
        if (codePoint > 0xFFFF) {
            // U+1F600 leaves 0xF600, whose upper bits give D83D and lower ten bits DE00, written
            // as D83DDE00.
            const uint32_t v = codePoint - 0x10000;
            Hex16(0xD800 + (v >> 10));
            Hex16(0xDC00 + (v & 0x3FF));
        } else {
            Hex16(codePoint);
        }
    }
    bool Ok() const { return text.Length() == expected; }
};

// The order is the preference: an earlier face that has the character is chosen before a later
// one.
const VPdfFaceFile kRegularFaces[] = {
    {"/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", "DejaVuSans"},
    {"/usr/share/fonts/truetype/wqy/wqy-zenhei.ttc", "WenQuanYiZenHei"},
    {"/usr/share/fonts/truetype/wqy/wqy-microhei.ttc", "WenQuanYiMicroHei"},
    {"/usr/share/fonts/truetype/droid/DroidSansFallbackFull.ttf", "DroidSansFallbackFull"},
};
const VPdfFaceFile kBoldFace = {"/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf", "DejaVuSans-Bold"};
// Helvetica's widths in a face that can be embedded: text laid out with the standard font's
// metrics keeps its line breaks when every character is shown from the subset.
const VPdfFaceFile kLatinFace = {"/usr/share/fonts/truetype/liberation2/LiberationSans-Regular.ttf",
                                 "LiberationSans"};

}  // namespace

const char* VPdfSubsetStatusText(VPdfSubsetStatus status) {
    switch (status) {
    case VPdfSubsetStatus::kOk: return "";
    case VPdfSubsetStatus::kNotFound: return "no installed font could be read";
    case VPdfSubsetStatus::kTooLarge: return "the font is too large to embed";
    case VPdfSubsetStatus::kDamaged: return "the installed font is damaged";
    case VPdfSubsetStatus::kNoMemory: return "out of memory";
    case VPdfSubsetStatus::kNotCovered: return "no installed font has every character";
    }
    return "";
}

// ---- VPdfSubsetObjects ----

VString VPdfSubsetObjects::Type0Font(const char* descendant, const char* toUnicodeMap) const {
    // Identity-H reads two bytes per character and uses them directly as the CID, matching the
    // four hex digits Showing writes. The descendant and the map are inserted as given, normally
    // as object references.
    return VString::Format("<< /Type /Font /Subtype /Type0 /BaseFont /%s /Encoding /Identity-H "
                           "/DescendantFonts [ %s ] /ToUnicode %s >>",
                           baseFont.Data(), descendant, toUnicodeMap);
}

VString VPdfSubsetObjects::CidFont(const char* descriptor, const char* registry, const char* ordering) const {
    // The identity CIDToGIDMap is right because Build gives code n the glyph index n. Registry and
    // ordering are inserted without delimiters, so the caller supplies complete PDF strings.
    VString text = VString::Format("<< /Type /Font /Subtype /CIDFontType2 /BaseFont /%s /CIDSystemInfo "
                                   "<< /Registry %s /Ordering %s /Supplement 0 >> "
                                   "/FontDescriptor %s /CIDToGIDMap /Identity /DW 1000 /W ",
                                   baseFont.Data(), registry, ordering, descriptor);
    // The width list grows with the number of codes and is appended whole.
    text.Append(widths);
    text.AppendCStr(" >>");
    return text;
}

// Filled from a finished Build. The measures are in thousandths of an em, the italic angle in
// whole degrees.
VString VPdfSubsetObjects::Descriptor(const char* fontFile) const {
    // Flags: Symbolic (bit 3), as the glyphs are reached by code, not by a standard encoding.
    return VString::Format("<< /Type /FontDescriptor /FontName /%s /Flags 4 /FontBBox [ %d %d %d %d ] "
                           "/ItalicAngle %d /Ascent %d /Descent %d /CapHeight %d /StemV 80 /FontFile2 %s >>",
                           baseFont.Data(), bbox[0], bbox[1], bbox[2], bbox[3], italicAngle, ascent, descent,
                           capHeight, fontFile);
}

// Length1 is the size of the font program before any stream compression.
VString VPdfSubsetObjects::FontFileEntries() const { return VString::Format("/Length1 %u", program.Size()); }

// ---- VPdfSubsetFont ----

VPdfSubsetStatus VPdfSubsetFont::OpenFile(const char* path, int32_t faceIndex, const char* name) {
    int64_t size = 0;
    {
        VFile file;
        if (!file.OpenRead(path)) return VPdfSubsetStatus::kNotFound;
        // The size is taken first so that an oversized file is refused before its bytes are read.
        size = file.Size();
    }
    if (size > VPdfSubsetBudget::kMaxFontFileBytes) return VPdfSubsetStatus::kTooLarge;
    const VByteBuffer bytes = VReadFileBytes(path);
    // A file that has bytes but gave none: the read could not be had (memory).
    if (bytes.IsEmpty()) return size == 0 ? VPdfSubsetStatus::kDamaged : VPdfSubsetStatus::kNoMemory;
    return OpenBytes(bytes, faceIndex, name);
}

VPdfSubsetStatus VPdfSubsetFont::OpenBytes(const VByteBuffer& bytes, int32_t faceIndex, const char* name) {
    // The codes and cached glyphs belong to the old face and are dropped before anything can fail.
    face_ = VPdfTrueTypeFace();
    codes_.Clear();
    otherGlyphs_.Clear();
    if (int64_t(bytes.Size()) > VPdfSubsetBudget::kMaxFontFileBytes) return VPdfSubsetStatus::kTooLarge;
    // The parsed face works on these bytes, so bytes_ has to stay in place and unchanged while the
    // font is open.
    bytes_ = bytes;
    const int64_t length = bytes_.Size();
    const uint8_t* data = bytes_.Data();
    directory_ = 0;
    if (length >= 12 && memcmp(data, "ttcf", 4) == 0) {
        // A collection: its header lists each face's table directory.
        const int64_t faces = VLoadBe32(data + 8);
        // Face offsets start at byte 12, four bytes each: face 1 is at byte 16.
        if (faceIndex < 0 || faceIndex >= faces || !Fits(12 + 4 * int64_t(faceIndex), 4, length))
            return VPdfSubsetStatus::kDamaged;
        // The tables of a collection are addressed from the start of the file, so the whole buffer
        // is still handed on with this directory offset.
        directory_ = VLoadBe32(data + 12 + 4 * faceIndex);
    } else if (faceIndex != 0) {
        return VPdfSubsetStatus::kDamaged;
    }
    if (!face_.Open(data, length, directory_)) {
        face_ = VPdfTrueTypeFace();
        return VPdfSubsetStatus::kDamaged;
    }
    // Outlines must be TrueType quadratics: a face whose glyf is empty has none to subset.
    if (face_.glyf.length == 0 || face_.hhea.length < 36 || face_.hmtx.length < 4) {
        face_ = VPdfTrueTypeFace();
        return VPdfSubsetStatus::kDamaged;
    }
    name_ = VString(name);
    // One slot per BMP character: four bytes for its glyph and two for its code, 384 KiB in total.
    if (name_.IsEmpty() || !bmpGlyph_.Allocate(0x10000 * 4) || !bmpCode_.Allocate(0x10000 * 2)) {
        face_ = VPdfTrueTypeFace();
        return VPdfSubsetStatus::kNoMemory;
    }
    // Zero means not looked up yet in the first table and no code given in the second.
    memset(bmpGlyph_.MutableData(), 0, 0x10000 * 4);
    memset(bmpCode_.MutableData(), 0, 0x10000 * 2);
    return VPdfSubsetStatus::kOk;
}

uint32_t VPdfSubsetFont::Glyph(uint32_t codePoint) {
    if (!IsOpen() || codePoint > 0x10FFFF) return kNoGlyph;
    if (codePoint <= 0xFFFF) {
        uint8_t* slot = bmpGlyph_.MutableData() + 4 * codePoint;
        uint32_t known = VLoadBe32(slot);
        // A slot holds the glyph plus 1, so that 0 can mean unknown: glyph 36 is stored as 37. A
        // character the face lacks is stored as kNoGlyph and is not searched for again.
        if (known == 0) {
            const uint32_t glyph = face_.GlyphIndex(codePoint);
            known = glyph == 0 ? kNoGlyph : glyph + 1;
            VStoreBe32(slot, known);
        }
        return known == kNoGlyph ? kNoGlyph : known - 1;
    }
    // Characters beyond the BMP are kept in a list searched from the start; misses are recorded
    // there too.
    for (int32_t i = 0; i < otherGlyphs_.Count(); ++i)
        if (otherGlyphs_[i].codePoint == codePoint) return otherGlyphs_[i].glyph;
    const uint32_t glyph = face_.GlyphIndex(codePoint);
    const uint32_t result = glyph == 0 ? kNoGlyph : glyph;
    if (!otherGlyphs_.Push(Used{codePoint, result})) {
        // The answer looks like a missing character; this flag lets the owner tell that memory ran
        // out instead.
        memoryFailed_ = true;
        return kNoGlyph;
    }
    return result;
}

bool VPdfSubsetFont::Has(uint32_t codePoint) { return Glyph(codePoint) != kNoGlyph; }

// Codes go to characters, not glyphs: two characters drawn with the same glyph get two codes, so
// the ToUnicode map can tell them apart. A result of 0 means that no code could be given.
uint16_t VPdfSubsetFont::Code(uint32_t codePoint) {
    const uint32_t glyph = Glyph(codePoint);
    if (glyph == kNoGlyph) return 0;
    if (codePoint <= 0xFFFF) {
        const uint16_t known = VLoadBe16(bmpCode_.Data() + 2 * codePoint);
        if (known != 0) return known;
    } else {
        // The place in codes_ is the code less 1, so entries must not be removed or reordered.
        for (int32_t i = 0; i < codes_.Count(); ++i)
            if (codes_[i].codePoint == codePoint) return uint16_t(i + 1);
    }
    if (codes_.Count() >= VPdfSubsetBudget::kMaxCodes) return 0;
    if (!codes_.Push(Used{codePoint, glyph})) {
        memoryFailed_ = true;
        return 0;
    }
    // Read after the push, so the first character gets code 1 and 0 stays with .notdef.
    const uint16_t code = uint16_t(codes_.Count());
    if (codePoint <= 0xFFFF) VStoreBe16(bmpCode_.MutableData() + 2 * codePoint, code);
    return code;
}

// Measuring fills the glyph cache but gives no code, so it does not enlarge the subset.
float VPdfSubsetFont::Advance(uint32_t codePoint) {
    const uint32_t glyph = Glyph(codePoint);
    if (glyph == kNoGlyph) return 0;
    uint16_t advance = 0;
    int16_t bearing = 0;
    Metrics(face_, glyph, &advance, &bearing);
    return float(advance) * face_.scale;
}

VPdfSubsetStatus VPdfSubsetFont::Build(VPdfSubsetObjects& out) const {
    // The result starts empty, which the text checks further down depend on. After a failure it
    // may be partly filled and must not be used.
    out = VPdfSubsetObjects();
    if (!IsOpen()) return VPdfSubsetStatus::kNotFound;
    const VPdfTrueTypeFace& f = face_;
    // The subset's glyphs: .notdef, one per code, then components no code brought in.
    VGrowArray<uint32_t> glyphs;
    VByteBuffer remap;  // per glyph of the face: its first id in the subset + 1, 0 when absent
    if (!remap.Allocate(f.glyphCount * 4)) return VPdfSubsetStatus::kNoMemory;
    memset(remap.MutableData(), 0, f.glyphCount * 4);
    uint32_t* firstId = reinterpret_cast<uint32_t*>(remap.MutableData());
    if (!glyphs.Push(0)) return VPdfSubsetStatus::kNoMemory;
    // .notdef takes index 0, stored as 1 because 0 marks an absent glyph.
    firstId[0] = 1;
    for (int32_t i = 0; i < codes_.Count(); ++i) {
        const uint32_t g = codes_[i].glyph;
        // A glyph used by two codes is listed twice to keep code and index equal, while components
        // refer to its first place. If codes 1 and 2 both use glyph 40, the list is 0, 40, 40 and
        // firstId[40] is 2, meaning index 1.
        if (firstId[g] == 0) firstId[g] = uint32_t(glyphs.Count()) + 1;
        if (!glyphs.Push(g)) return VPdfSubsetStatus::kNoMemory;
    }
    // The list grows during the loop, so components added here are scanned in turn and nested
    // composites are completed. firstId keeps a glyph from being added again, which also ends
    // cycles.
    for (int32_t i = 0; i < glyphs.Count(); ++i) {
        int64_t start = 0, length = 0;
        if (!GlyphBytes(f, glyphs[i], &start, &length)) return VPdfSubsetStatus::kDamaged;
        bool ok = true;
        const bool complete = ForEachComponent(f.font + start, length, [&](int64_t at) {
            const uint32_t component = VLoadBe16(f.font + start + at);
            if (component >= f.glyphCount) return false;
            if (firstId[component] == 0) {
                // Glyph indices and the glyph count are 16-bit fields in the tables written below.
                if (glyphs.Count() >= 0xFFFF) return false;
                firstId[component] = uint32_t(glyphs.Count()) + 1;
                ok = glyphs.Push(component);
            }
            return ok;
        });
        // Tested first, because a failed push also makes the walk report false.
        if (!ok) return VPdfSubsetStatus::kNoMemory;
        if (!complete)
            return glyphs.Count() >= 0xFFFF ? VPdfSubsetStatus::kTooLarge : VPdfSubsetStatus::kDamaged;
    }
    const uint32_t count = uint32_t(glyphs.Count());

    // glyf (each glyph padded to four bytes) and its long loca.
    Table glyf{{'g', 'l', 'y', 'f'}, {}}, loca{{'l', 'o', 'c', 'a'}, {}}, hmtx{{'h', 'm', 't', 'x'}, {}};
    // loca has one entry more than there are glyphs, and hmtx gets a full advance and bearing pair
    // for each glyph.
    if (!loca.data.Allocate((count + 1) * 4) || !hmtx.data.Allocate(count * 4))
        return VPdfSubsetStatus::kNoMemory;
    for (uint32_t i = 0; i < count; ++i) {
        int64_t start = 0, length = 0;
        if (!GlyphBytes(f, glyphs[int32_t(i)], &start, &length)) return VPdfSubsetStatus::kDamaged;
        // The offset is recorded before the glyph is appended; an empty glyph therefore has the
        // same offset as its successor.
        VStoreBe32(loca.data.MutableData() + 4 * i, glyf.data.Size());
        const uint32_t at = glyf.data.Size();
        // A glyph of 13 bytes gets 3 zeros and one of 16 bytes none.
        if (!Append(glyf.data, f.font + start, length) || !AppendZeros(glyf.data, (4 - length % 4) % 4))
            return VPdfSubsetStatus::kTooLarge;
        // Taken after the append, as growing the buffer may move its bytes.
        uint8_t* copy = glyf.data.MutableData() + at;
        (void)ForEachComponent(copy, length, [&](int64_t offset) {
            // Component numbers of the original face are replaced in the copy. The first pass has
            // given each component an index, so the subtraction cannot wrap.
            VStoreBe16(copy + offset, uint16_t(firstId[VLoadBe16(copy + offset)] - 1));
            return true;
        });
        uint16_t advance = 0;
        int16_t bearing = 0;
        Metrics(f, glyphs[int32_t(i)], &advance, &bearing);
        VStoreBe16(hmtx.data.MutableData() + 4 * i, advance);
        VStoreBe16(hmtx.data.MutableData() + 4 * i + 2, uint16_t(bearing));
    }
    // The closing entry gives the last glyph its end.
    VStoreBe32(loca.data.MutableData() + 4 * count, glyf.data.Size());

    // The full maxp has 32 bytes; the short form has just a version and the glyph count.
    const int64_t maxpLength = f.maxp.length >= 32 ? 32 : 6;
    // post version 3: no glyph names, the rest of the original header.
    uint8_t post[32] = {};
    const VPdfTableSpan sourcePost = f.Table("post", 32);
    // Without a source table the remaining fields stay 0, including the italic angle.
    if (sourcePost.length >= 32) memcpy(post, f.font + sourcePost.offset, 32);
    VStoreBe32(post, 0x00030000);
    // A (3, 1) cmap that maps nothing: codes reach glyphs through /CIDToGIDMap, but readers
    // (ours among them) expect the table to be there. Format 4 with only the closing segment.
    static const uint8_t kCmap[36] = {
        0,    0,    0, 1,  0,    3,    0, 1, 0, 0, 0, 12,        // header, one record
        0,    4,    0, 24, 0,    0,    0, 2, 0, 2, 0, 0,  0, 0,  // format 4, one segment
        0xFF, 0xFF, 0, 0,  0xFF, 0xFF, 0, 1, 0, 0};              // end, pad, start, delta, range
    // These are copies because their fields are changed next, while the face's own bytes are still
    // read for the metrics.
    Table head{{'h', 'e', 'a', 'd'}, VByteBuffer::FromBytes(f.font + f.head.offset, 54)};
    Table hhea{{'h', 'h', 'e', 'a'}, VByteBuffer::FromBytes(f.font + f.hhea.offset, 36)};
    Table maxp{{'m', 'a', 'x', 'p'}, VByteBuffer::FromBytes(f.font + f.maxp.offset, uint32_t(maxpLength))};
    Table postTable{{'p', 'o', 's', 't'}, VByteBuffer::FromBytes(post, 32)};
    Table cmap{{'c', 'm', 'a', 'p'}, VByteBuffer::FromBytes(kCmap, sizeof kCmap)};
    if (head.data.IsEmpty() || hhea.data.IsEmpty() || maxp.data.IsEmpty() || postTable.data.IsEmpty() ||
        cmap.data.IsEmpty())
        return VPdfSubsetStatus::kNoMemory;
    // Has to be 0 while the checksums are computed, since the table's own sum and the sum of the
    // whole file both cover this field.
    VStoreBe32(head.data.MutableData() + 8, 0);   // checkSumAdjustment, set below
    VStoreBe16(head.data.MutableData() + 50, 1);  // indexToLocFormat: long offsets
    // hmtx was written with full pairs throughout, so the number of pairs is the number of glyphs.
    VStoreBe16(hhea.data.MutableData() + 34, uint16_t(count));
    if (maxpLength == 6) VStoreBe32(maxp.data.MutableData(), 0x00005000);  // version 0.5: 6 bytes
    VStoreBe16(maxp.data.MutableData() + 4, uint16_t(count));

    // Tables in tag order (ASCII), as the directory's binary search expects.
    Table* tables[11];
    // Eight tables are always written and up to three hinting tables join them, which makes the
    // eleven places.
    int32_t tableCount = 0;
    // Glyph instructions are copied unchanged and can rely on these tables, so they are taken over
    // whole. A table the face lacks is left out of the directory.
    Table hinting[3] = {{{'c', 'v', 't', ' '}, {}}, {{'f', 'p', 'g', 'm'}, {}}, {{'p', 'r', 'e', 'p'}, {}}};
    for (Table& t : hinting) {
        char tag[5] = {t.tag[0], t.tag[1], t.tag[2], t.tag[3], 0};
        const VPdfTableSpan span = f.Table(tag, 1);
        if (span.length > VPdfSubsetBudget::kMaxGlyphBytes * 4) return VPdfSubsetStatus::kTooLarge;
        if (span.length > 0) {
            t.data = VByteBuffer::FromBytes(f.font + span.offset, uint32_t(span.length));
            if (t.data.IsEmpty()) return VPdfSubsetStatus::kNoMemory;
        }
    }
    tables[tableCount++] = &cmap;
    if (!hinting[0].data.IsEmpty()) tables[tableCount++] = &hinting[0];
    if (!hinting[1].data.IsEmpty()) tables[tableCount++] = &hinting[1];
    tables[tableCount++] = &glyf;
    tables[tableCount++] = &head;
    tables[tableCount++] = &hhea;
    tables[tableCount++] = &hmtx;
    tables[tableCount++] = &loca;
    tables[tableCount++] = &maxp;
    tables[tableCount++] = &postTable;
    if (!hinting[2].data.IsEmpty()) tables[tableCount++] = &hinting[2];

    uint8_t header[12] = {};
    VStoreBe32(header, 0x00010000);
    VStoreBe16(header + 4, uint16_t(tableCount));
    // Finds the largest power of two not above the table count. With 11 tables it is 8 and its log
    // 3, so the search range is 128 and the range shift 176 - 128 = 48.
    uint16_t power = 1, log = 0;
    while (power * 2 <= tableCount) power = uint16_t(power * 2), ++log;
    VStoreBe16(header + 6, uint16_t(power * 16));
    VStoreBe16(header + 8, log);
    VStoreBe16(header + 10, uint16_t(tableCount * 16 - power * 16));
    VByteBuffer program;
    if (!Append(program, header, 12)) return VPdfSubsetStatus::kNoMemory;
    // The data follows the directory: with 11 tables the first one starts at 12 + 176 = 188.
    uint32_t offset = 12 + 16 * uint32_t(tableCount);
    for (int32_t t = 0; t < tableCount; ++t) {
        uint8_t record[16];
        memcpy(record, tables[t]->tag, 4);
        VStoreBe32(record + 4, Checksum(tables[t]->data.Data(), tables[t]->data.Size()));
        VStoreBe32(record + 8, offset);
        VStoreBe32(record + 12, tables[t]->data.Size());
        if (!Append(program, record, 16)) return VPdfSubsetStatus::kTooLarge;
        // Rounds up to four, so a table of 54 bytes advances by 56. The record keeps the unpadded
        // size, and the padding written in the next loop must agree with this rounding.
        offset += (tables[t]->data.Size() + 3) & ~3u;
    }
    uint32_t headAt = 0;
    for (int32_t t = 0; t < tableCount; ++t) {
        // Remembers where head lands so that its adjustment field can be filled in once the file
        // is complete.
        if (tables[t] == &head) headAt = program.Size();
        const uint32_t size = tables[t]->data.Size();
        if (!Append(program, tables[t]->data.Data(), size) || !AppendZeros(program, (4 - size % 4) % 4))
            return VPdfSubsetStatus::kTooLarge;
    }
    // Unsigned arithmetic wraps, so the finished file, with this field in it, sums to the
    // constant.
    VStoreBe32(program.MutableData() + headAt + 8, 0xB1B0AFBAu - Checksum(program.Data(), program.Size()));
    // Hands the finished bytes over; the pieces below work from the face and the codes.
    out.program.Swap(program);

    // The name: a tag of six capitals drawn from the face and the glyphs it keeps, so the same
    // subset gets the same name and different ones differ.
    VByteBuffer seed = VByteBuffer::FromBytes(name_.Data(), uint32_t(name_.Length()));
    if (seed.IsEmpty()) return VPdfSubsetStatus::kNoMemory;
    // Glyphs enter in code order, so the same characters met in another order can give another
    // tag.
    for (int32_t i = 0; i < codes_.Count(); ++i) {
        uint8_t pair[4];
        VStoreBe32(pair, codes_[i].glyph);
        if (!Append(seed, pair, 4)) return VPdfSubsetStatus::kNoMemory;
    }
    uint8_t digest[16];
    VMd5::Hash(seed.Data(), seed.Size(), digest);
    char tag[8];
    // Maps a digest byte to a letter by its remainder: 27 gives B.
    for (int32_t i = 0; i < 6; ++i) tag[i] = char('A' + digest[i] % 26);
    tag[6] = '+';
    tag[7] = 0;
    Text name{out.baseFont};
    name.Add(tag);
    name.Add(name_);
    // Metrics in thousandths of an em.
    const double unit = double(f.scale) * 1000.0;
    const uint8_t* h = f.font + f.head.offset;
    for (int32_t i = 0; i < 4; ++i) out.bbox[i] = int32_t(std::lround(VLoadBeI16(h + 36 + 2 * i) * unit));
    const uint8_t* hh = f.font + f.hhea.offset;
    out.ascent = int32_t(std::lround(VLoadBeI16(hh + 4) * unit));
    out.descent = int32_t(std::lround(VLoadBeI16(hh + 6) * unit));
    // The ascent stands in for the cap height unless an OS/2 table of version 2 or later supplies
    // one.
    out.capHeight = out.ascent;
    const VPdfTableSpan os2 = f.Table("OS/2", 90);
    if (os2.length >= 90 && VLoadBe16(f.font + os2.offset) >= 2)
        out.capHeight = int32_t(std::lround(VLoadBeI16(f.font + os2.offset + 88) * unit));
    // Reads the integer half of a 16.16 number, which rounds downwards: -11.5 gives -12.
    if (sourcePost.length >= 32) out.italicAngle = int32_t(VLoadBeI16(f.font + sourcePost.offset + 4));

    Text widths{out.widths};
    // The array starts at CID 1, the first code. CID 0 has no entry and falls back to the default
    // width.
    widths.Add("[ 1 [");
    for (int32_t i = 0; i < codes_.Count(); ++i) {
        uint16_t advance = 0;
        int16_t bearing = 0;
        Metrics(f, codes_[i].glyph, &advance, &bearing);
        // A line break after every 16 widths keeps the lines short; the order must be that of the
        // codes.
        widths.Add(VString::Format(i % 16 == 15 ? " %ld\n" : " %ld", std::lround(advance * unit)));
    }
    widths.Add(" ] ]");

    Text map{out.toUnicode};
    map.Add("/CIDInit /ProcSet findresource begin\n12 dict begin\nbegincmap\n"
            "/CIDSystemInfo << /Registry (Adobe) /Ordering (UCS) /Supplement 0 >> def\n"
            "/CMapName /Adobe-Identity-UCS def\n/CMapType 2 def\n"
            "1 begincodespacerange\n<0000> <FFFF>\nendcodespacerange\n");
    // A bfchar block may hold at most 100 entries, so 250 codes make blocks of 100, 100 and 50.
    for (int32_t i = 0; i < codes_.Count(); i += 100) {
        const int32_t block = codes_.Count() - i < 100 ? codes_.Count() - i : 100;
        map.Add(VString::Format("%d beginbfchar\n", block));
        for (int32_t k = i; k < i + block; ++k) {
            map.Add("<");
            // Again the code is the place in codes_ plus 1, the same number that Showing writes.
            map.Hex16(uint32_t(k + 1));
            map.Add("> <");
            map.HexUtf16(codes_[k].codePoint);
            map.Add(">\n");
        }
        map.Add("endbfchar\n");
    }
    map.Add("endcmap\nCMapName currentdict /CMap defineresource pop\nend\nend\n");
    // The texts were assembled without checking each append; a shortfall in any of them shows
    // here.
    if (!name.Ok() || !widths.Ok() || !map.Ok()) return VPdfSubsetStatus::kNoMemory;
    return VPdfSubsetStatus::kOk;
}

// ---- VPdfEmbeddedFontSet ----

VPdfEmbeddedFontSet::VPdfEmbeddedFontSet(bool bold, const VPdfFaceFile* faces, int32_t count) {
    if (faces != nullptr) {
        // Given faces replace the built-in list, bold setting included; those past kMaxSlots are
        // dropped.
        for (int32_t i = 0; i < count && count_ < kMaxSlots; ++i) faces_[count_++] = faces[i];
        return;
    }
    // Placed first so that bold is preferred; characters it lacks fall through to the regular
    // faces.
    if (bold) faces_[count_++] = kBoldFace;
    for (const VPdfFaceFile& face : kRegularFaces)
        if (count_ < kMaxSlots) faces_[count_++] = face;
}

VPdfEmbeddedFontSet::~VPdfEmbeddedFontSet() {
    for (VPdfSubsetFont*& font : fonts_) {
        VDelete(font);
        font = nullptr;
    }
}

VPdfSubsetFont* VPdfEmbeddedFontSet::Font(int32_t slot) {
    if (slot < 0 || slot >= count_) return nullptr;
    // One attempt per slot: after a failure this gives null without touching the file again.
    if (tried_[slot]) return fonts_[slot];
    tried_[slot] = true;
    // A face that is not installed is no error, and error_ stays as it was.
    if (!VPathExists(faces_[slot].path)) return nullptr;
    VPdfSubsetFont* font = VNew<VPdfSubsetFont>();
    if (font == nullptr) {
        // The first error is kept; later ones do not replace it.
        if (error_ == VPdfSubsetStatus::kOk) error_ = VPdfSubsetStatus::kNoMemory;
        return nullptr;
    }
    const VPdfSubsetStatus status = font->OpenFile(faces_[slot].path, 0, faces_[slot].name);
    if (status != VPdfSubsetStatus::kOk) {
        if (error_ == VPdfSubsetStatus::kOk) error_ = status;
        VDelete(font);
        return nullptr;
    }
    // The set owns the font from here on and deletes it in its destructor.
    fonts_[slot] = font;
    return font;
}

// Puts the Latin face in front of the others. It has to be called before any text is shown,
// because slot numbers appear in the operators already written.
void VPdfEmbeddedFontSet::ShowAllText() {
    if (showsAll_) return;
    showsAll_ = true;
    for (int32_t slot = 0; slot < count_; ++slot)
        if (tried_[slot]) return;  // the slots are fixed once a face is open: the order stays
    // With the slots full, the last face is given up to make room.
    const int32_t kept = count_ < kMaxSlots ? count_ : kMaxSlots - 1;
    // Runs from the top down so that a face is copied before its place is overwritten.
    for (int32_t slot = kept; slot > 0; --slot) faces_[slot] = faces_[slot - 1];
    faces_[0] = kLatinFace;
    count_ = kept + 1;
}

// Covers both a face that could not be opened for lack of memory and an open one that ran short
// later.
bool VPdfEmbeddedFontSet::MemoryFailed() const {
    if (error_ == VPdfSubsetStatus::kNoMemory) return true;
    for (int32_t slot = 0; slot < count_; ++slot)
        if (fonts_[slot] != nullptr && fonts_[slot]->MemoryFailed()) return true;
    return false;
}

// An open font without codes has been searched but shows nothing.
bool VPdfEmbeddedFontSet::Used(int32_t slot) const {
    return slot >= 0 && slot < count_ && fonts_[slot] != nullptr && fonts_[slot]->CodeCount() > 0;
}

// Faces are opened as the search reaches them, so later ones stay closed while an earlier one has
// the character.
int32_t VPdfEmbeddedFontSet::SlotFor(uint32_t codePoint) {
    for (int32_t slot = 0; slot < count_; ++slot) {
        VPdfSubsetFont* font = Font(slot);
        if (font != nullptr && font->Has(codePoint)) return slot;
    }
    return -1;
}

// Finds one face for the whole text, which avoids mixing designs within it. An empty text gets the
// first face that opens.
int32_t VPdfEmbeddedFontSet::SlotForAll(const VString& utf8) {
    for (int32_t slot = 0; slot < count_; ++slot) {
        VPdfSubsetFont* font = Font(slot);
        if (font == nullptr) continue;
        bool all = true;
        for (int32_t i = 0; i < utf8.Length() && all;) {
            uint32_t cp = 0;
            const int used = VUtf8DecodeCharLenient(utf8.Data() + i, utf8.Length() - i, &cp);
            // Without progress the loop would not end, so decoding stops here.
            if (used <= 0) break;
            i += used;
            all = font->Has(cp);
        }
        if (all) return slot;
    }
    return -1;
}

VString VPdfEmbeddedFontSet::Showing(const VString& utf8, const char* prefix, float size, float* width,
                                     VPdfSubsetStatus* status) {
    if (width) *width = 0;
    *status = VPdfSubsetStatus::kOk;
    VGrowArray<uint32_t> characters;
    for (int32_t i = 0; i < utf8.Length();) {
        uint32_t cp = 0;
        const int used = VUtf8DecodeCharLenient(utf8.Data() + i, utf8.Length() - i, &cp);
        if (used <= 0) break;
        i += used;
        if (!characters.Push(cp)) {
            *status = VPdfSubsetStatus::kNoMemory;
            return VString();
        }
    }
    VGrowArray<int32_t> slots;
    // Falls back to a choice per character only when no single face covers the text.
    const int32_t all = SlotForAll(utf8);
    for (int32_t i = 0; i < characters.Count(); ++i) {
        const int32_t slot = all >= 0 ? all : SlotFor(characters[i]);
        // An error met while opening faces is reported in preference to missing coverage, since
        // the failed face might have had the character.
        if (slot < 0) {
            *status = error_ != VPdfSubsetStatus::kOk ? error_ : VPdfSubsetStatus::kNotCovered;
            return VString();
        }
        if (!slots.Push(slot)) {
            *status = VPdfSubsetStatus::kNoMemory;
            return VString();
        }
    }
    VString out;
    Text piece{out};
    float advance = 0;
    // Each round handles a run of neighbours in the same slot: slots 0, 0, 1 give two font changes
    // and two strings.
    for (int32_t i = 0; i < characters.Count();) {
        const int32_t slot = slots[i];
        // Not null, as a slot is chosen only after its font has opened.
        VPdfSubsetFont* font = fonts_[slot];
        VString codes;
        Text hex{codes};
        for (; i < characters.Count() && slots[i] == slot; ++i) {
            // Codes given before a failure stay in the subset, though the text is not returned.
            const uint16_t code = font->Code(characters[i]);
            if (code == 0) {
                *status = VPdfSubsetStatus::kTooLarge;
                return VString();
            }
            hex.Hex16(code);
            // Advances are in ems, so the sum is in the same units as size.
            advance += font->Advance(characters[i]) * size;
        }
        if (!hex.Ok()) {
            *status = VPdfSubsetStatus::kNoMemory;
            return VString();
        }
        // With prefix F, slot 0 and size 12, two new characters give /F0 12.00 Tf <00010002> Tj.
        // The caller's font resources must use the same prefix and slot numbers.
        piece.Add(VString::Format("/%s%d %.2f Tf <%s> Tj ", prefix, slot, double(size), codes.Data()));
    }
    if (!piece.Ok()) {
        *status = VPdfSubsetStatus::kNoMemory;
        return VString();
    }
    // Set on success only; after a failure the width stays 0.
    if (width) *width = advance;
    return out;
}
