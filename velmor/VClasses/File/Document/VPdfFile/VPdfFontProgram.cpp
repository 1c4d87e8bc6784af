// The FreeType adapter; see VPdfFontProgram.h.
#include "File/Document/VPdfFile/VPdfFontProgram.h"

#include "Base/File/VFile.h"
#include "File/Document/VPdfFile/VPdfTrueType.h"

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H
#include FT_TRUETYPE_TABLES_H

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

// Loads font bytes into a FreeType face and answers glyph lookups, outlines and advances from it
// in em units. Opening a program sorts the face's character maps into slots, and the code lookups
// pass a slot to one shared routine that switches FreeType's active map when needed. Outlines
// travel through four callbacks that share a sink and append to the caller's path. Vertical
// substitutes are parsed from the GSUB table on first request, then found by binary search. The
// substitute path function stands apart: it picks an installed file from a font's name and flags.
FT_Library AsLibrary(void* handle) { return static_cast<FT_Library>(handle); }
FT_Face AsFace(void* handle) { return static_cast<FT_Face>(handle); }

// FT_Outline_Decompose's callbacks append to the path in em units; the first failed append stops
// the walk.
struct OutlineSink {
    VPdfPath* path;
    // Ems per font unit: with 0.001, a coordinate of 500 becomes 0.5.
    float scale;
    float x = 0, y = 0;  // the current point, font units
    bool open = false;   // a contour has been started
};

// FreeType announces the start of a contour but not its end, so the previous contour is closed
// here and the last one in Outline. A nonzero return stops the decomposition.
int MoveTo(const FT_Vector* to, void* user) {
    OutlineSink& s = *static_cast<OutlineSink*>(user);
    if (s.open && !s.path->Close()) return 1;
    s.open = true;
    s.x = float(to->x);
    s.y = float(to->y);
    return s.path->MoveTo(s.x * s.scale, s.y * s.scale) ? 0 : 1;
}

int LineTo(const FT_Vector* to, void* user) {
    OutlineSink& s = *static_cast<OutlineSink*>(user);
    s.x = float(to->x);
    s.y = float(to->y);
    return s.path->LineTo(s.x * s.scale, s.y * s.scale) ? 0 : 1;
}

int ConicTo(const FT_Vector* control, const FT_Vector* to, void* user) {
    OutlineSink& s = *static_cast<OutlineSink*>(user);
    // The conversion's success is read from the segment count: no growth means that nothing was
    // appended.
    const int32_t before = s.path->segments.Count();
    VPdfQuadToCubic(*s.path, s.x * s.scale, s.y * s.scale, float(control->x) * s.scale,
                    float(control->y) * s.scale, float(to->x) * s.scale, float(to->y) * s.scale);
    // Updated after the conversion, which still needs the old point as the start of the curve.
    s.x = float(to->x);
    s.y = float(to->y);
    return s.path->segments.Count() > before ? 0 : 1;
}

int CubicTo(const FT_Vector* c1, const FT_Vector* c2, const FT_Vector* to, void* user) {
    OutlineSink& s = *static_cast<OutlineSink*>(user);
    // The path knows its own start point here; the sink's copy is kept current for a conic that
    // may follow.
    s.x = float(to->x);
    s.y = float(to->y);
    return s.path->CurveTo(float(c1->x) * s.scale, float(c1->y) * s.scale, float(c2->x) * s.scale,
                           float(c2->y) * s.scale, s.x * s.scale, s.y * s.scale)
               ? 0
               : 1;
}

bool NameHas(const VString& name, const char* word) { return name.Find(word) >= 0; }

}  // namespace

// FT_Done_FreeType also destroys faces still open, so programs must be closed before their library
// goes.
VPdfFontLibrary::~VPdfFontLibrary() {
    if (library_ != nullptr) FT_Done_FreeType(AsLibrary(library_));
}

void* VPdfFontLibrary::Handle() {
    if (library_ == nullptr && !failed_) {
        FT_Library library = nullptr;
        if (FT_Init_FreeType(&library) == 0) library_ = library;
        else failed_ = true;
    }
    return library_;
}

// Any earlier face is closed first, so a failed call leaves the object closed rather than on its
// old program.
bool VPdfFontProgram::Open(VPdfFontLibrary& library, const VByteBuffer& program) {
    Close();
    void* handle = library.Handle();
    if (handle == nullptr || program.IsEmpty() || int64_t(program.Size()) > VPdfFontBudget::kMaxProgramBytes)
        return false;
    // FT_New_Memory_Face does not copy the bytes, so the share is taken first and the face is
    // opened on program_, not on the caller's buffer.
    program_ = program;
    FT_Face face = nullptr;
    if (FT_New_Memory_Face(AsLibrary(handle), program_.Data(), FT_Long(program_.Size()), 0, &face) != 0 ||
        face == nullptr) {
        program_.Reset();
        return false;
    }
    // Stored before the checks so that Close can release the face when one of them fails.
    face_ = face;
    // Bitmap-only faces are refused as well, and a nonzero em is what makes the division for
    // unitScale_ valid.
    if (face->num_glyphs <= 0 || face->num_glyphs > VPdfFontBudget::kMaxGlyphs ||
        (FT_IS_SCALABLE(face) && face->units_per_EM == 0) || !FT_IS_SCALABLE(face)) {
        Close();
        return false;
    }
    glyphCount_ = int32_t(face->num_glyphs);
    cidKeyed_ = FT_IS_CID_KEYED(face);
    unitScale_ = 1.0f / float(face->units_per_EM);
    // The first map of each kind is kept and later ones of that kind change nothing. Slots with no
    // match stay null, which the lookups answer with glyph 0.
    for (FT_Int i = 0; i < face->num_charmaps; ++i) {
        FT_CharMap map = face->charmaps[i];
        if (map->encoding == FT_ENCODING_UNICODE && unicodeMap_ == nullptr) unicodeMap_ = map;
        else if (map->platform_id == 3 && map->encoding_id == 0 && symbolMap_ == nullptr) symbolMap_ = map;
        else if (map->platform_id == 1 && map->encoding_id == 0 && macMap_ == nullptr) macMap_ = map;
        else if ((map->encoding == FT_ENCODING_ADOBE_CUSTOM || map->encoding == FT_ENCODING_ADOBE_STANDARD ||
                  map->encoding == FT_ENCODING_ADOBE_EXPERT) &&
                 builtInMap_ == nullptr)
            builtInMap_ = map;
    }
    // FreeType may already have chosen a map while opening; recording it spares a needless switch.
    // It can be null.
    selected_ = face->charmap;
    return true;
}

// The face goes before the bytes because FreeType reads from them. Clearing the vertical pairs
// keeps the next program from answering with this one's. Calling it twice does no harm, since
// face_ is null by then.
void VPdfFontProgram::Close() {
    if (face_ != nullptr) FT_Done_Face(AsFace(face_));
    face_ = nullptr;
    program_.Reset();
    glyphCount_ = 0;
    cidKeyed_ = false;
    unicodeMap_ = symbolMap_ = macMap_ = builtInMap_ = selected_ = nullptr;
    vertical_.Clear();
    verticalRead_ = false;
}

namespace {

// Big-endian reads within a table; 0 past its end.
struct TableReader {
    const uint8_t* data;
    int64_t length;
    // A count read past the end is 0, so loops over a truncated table do not start.
    uint32_t U16(int64_t at) const {
        return at >= 0 && at + 2 <= length ? uint32_t(data[at]) << 8 | data[at + 1] : 0;
    }
    uint32_t U32(int64_t at) const { return U16(at) << 16 | U16(at + 2); }
    bool Within(int64_t at, int64_t bytes) const { return at >= 0 && bytes >= 0 && at + bytes <= length; }
};

// Every glyph of the coverage table at at, handed to take with its coverage index.
template <typename Take> void EachCovered(const TableReader& t, int64_t at, Take take) {
    // Format 1 lists glyphs, the position being the coverage index. Format 2 lists ranges of first
    // glyph, last glyph and the index of the first.
    const uint32_t format = t.U16(at), count = t.U16(at + 2);
    if (format == 1) {
        for (uint32_t i = 0; i < count && t.Within(at + 4 + 2 * i, 2); ++i)
            take(t.U16(at + 4 + 2 * i), int64_t(i));
    } else if (format == 2) {
        for (uint32_t i = 0; i < count && t.Within(at + 4 + 6 * i, 6); ++i) {
            const int64_t r = at + 4 + 6 * i;
            // A range 10 to 12 with start index 5 gives glyph 11 the index 6. The 32-bit counter
            // can pass 0xFFFF, so a range ending there still terminates.
            for (uint32_t g = t.U16(r); g <= t.U16(r + 2) && g <= 0xFFFF; ++g)
                if (!take(g, int64_t(t.U16(r + 4)) + (g - t.U16(r)))) return;
        }
    }
}

}  // namespace

void VPdfReadVerticalSubstitutions(const uint8_t* gsub, int32_t length, VGrowArray<uint32_t>& pairs) {
    pairs.Clear();
    if (gsub == nullptr || length < 10) return;
    const TableReader t{gsub, length};
    // The script list is not consulted: matching features count whatever script or language refers
    // to them.
    const int64_t features = t.U16(6), lookups = t.U16(8);
    const uint32_t featureCount = t.U16(features), lookupCount = t.U16(lookups);
    // 'vrt2' (vertical alternates and rotation), else 'vert': the form other readers draw.
    VGrowArray<uint32_t> chosen;  // lookup indexes of the features, in order
    const uint32_t tags[2] = {0x76727432u, 0x76657274u};
    // The second pass runs only when the first chose no lookup, so the two features are not mixed.
    for (int32_t pass = 0; pass < 2 && chosen.IsEmpty(); ++pass) {
        for (uint32_t f = 0; f < featureCount && t.Within(features + 2 + 6 * f, 6); ++f) {
            const int64_t record = features + 2 + 6 * f;
            if (t.U32(record) != tags[pass]) continue;
            const int64_t feature = features + t.U16(record + 4);
            const uint32_t count = t.U16(feature + 2);
            for (uint32_t i = 0; i < count && t.Within(feature + 4 + 2 * i, 2); ++i) {
                const uint32_t index = t.U16(feature + 4 + 2 * i);
                bool known = false;
                // Several feature records can name the same lookup; it is taken once, at its first
                // place.
                for (int32_t k = 0; k < chosen.Count() && !known; ++k) known = chosen[k] == index;
                if (!known && index < lookupCount && !chosen.Push(index)) return;
            }
        }
    }
    for (int32_t c = 0; c < chosen.Count(); ++c) {
        const int64_t lookup = lookups + t.U16(lookups + 2 + 2 * int64_t(chosen[c]));
        const uint32_t type = t.U16(lookup), subtables = t.U16(lookup + 4);
        for (uint32_t s = 0; s < subtables && t.Within(lookup + 6 + 2 * s, 2); ++s) {
            int64_t table = lookup + t.U16(lookup + 6 + 2 * s);
            uint32_t kind = type;
            // The 32-bit offset counts from the extension subtable itself, so table is moved on
            // from its present value.
            if (kind == 7 && t.U16(table) == 1) {  // an extension: the real subtable further on
                kind = t.U16(table + 2);
                table += t.U32(table + 4);
            }
            if (kind != 1 || !t.Within(table, 6)) continue;
            const uint32_t format = t.U16(table);
            const int64_t coverage = table + t.U16(table + 2);
            EachCovered(t, coverage, [&](uint32_t glyph, int64_t index) {
                uint32_t to = 0;
                // Format 1 adds a delta modulo 65536: glyph 100 with delta 0xFFFE gives 98. Format
                // 2 instead picks the substitute by coverage index.
                if (format == 1) to = (glyph + t.U16(table + 4)) & 0xFFFF;
                else if (format == 2 && index < int64_t(t.U16(table + 4)) &&
                         t.Within(table + 6 + 2 * index, 2))
                    to = t.U16(table + 6 + 2 * index);
                else return true;
                // The array holds two values per pair, hence twice the limit.
                if (pairs.Count() >= 2 * kVPdfMaxVerticalPairs) return false;
                return pairs.Push(glyph) && pairs.Push(to);
            });
        }
    }
    // Sorted by glyph, the first substitution of each kept.
    const int32_t n = pairs.Count() / 2;
    VGrowArray<uint64_t> keyed;
    // Room for n keys is reserved up front, which is why the pushes below ignore their results.
    if (!keyed.Reserve(n)) {
        pairs.Clear();
        return;
    }
    // The key holds the glyph from bit 40, the order of arrival from bit 16 and the substitute in
    // the low 16 bits. Sorting thus groups by glyph and keeps arrival order within a group; the
    // pair limit keeps i below 65536, so it fits its field.
    for (int32_t i = 0; i < n; ++i)
        (void)keyed.Push(uint64_t(pairs[2 * i]) << 40 | uint64_t(i) << 16 | pairs[2 * i + 1]);
    std::sort(keyed.Data(), keyed.Data() + n);
    pairs.Clear();
    for (int32_t i = 0; i < n; ++i) {
        const uint32_t glyph = uint32_t(keyed[i] >> 40);
        // An equal glyph just before means that an earlier substitution has been kept already.
        if (i > 0 && uint32_t(keyed[i - 1] >> 40) == glyph) continue;
        (void)pairs.Push(glyph);
        (void)pairs.Push(uint32_t(keyed[i] & 0xFFFF));
    }
}

uint32_t VPdfFontProgram::VerticalGlyph(uint32_t glyph) {
    if (face_ == nullptr) return glyph;
    if (!verticalRead_) {
        // Set before the attempt, so a face without a usable table is not asked again until it is
        // reopened.
        verticalRead_ = true;
        FT_ULong length = 0;
        const FT_ULong tag = FT_MAKE_TAG('G', 'S', 'U', 'B');
        // With a null buffer FreeType reports just the table's length; the second call fetches the
        // bytes. A font that is not in sfnt form fails here and keeps an empty pair list.
        if (FT_Load_Sfnt_Table(AsFace(face_), tag, 0, nullptr, &length) == 0 && length > 0 &&
            length <= FT_ULong(VPdfFontBudget::kMaxProgramBytes)) {
            VByteBuffer table;
            if (table.Allocate(uint32_t(length)) &&
                FT_Load_Sfnt_Table(AsFace(face_), tag, 0, table.MutableData(), &length) == 0)
                VPdfReadVerticalSubstitutions(table.Data(), int32_t(length), vertical_);
        }
    }
    const uint32_t* begin = vertical_.Data();
    // Finds the first pair whose glyph is not below the one asked for. With pairs (5, 90) and (8,
    // 91), glyph 8 ends at index 1 and gives 91, while glyph 6 ends there too but does not match
    // and is returned unchanged.
    int32_t low = 0, high = vertical_.Count() / 2;
    while (low < high) {
        const int32_t mid = (low + high) / 2;
        if (begin[2 * mid] < glyph) low = mid + 1;
        else high = mid;
    }
    return low < vertical_.Count() / 2 && begin[2 * low] == glyph ? begin[2 * low + 1] : glyph;
}

uint32_t VPdfFontProgram::Lookup(void* map, uint32_t code) const {
    if (face_ == nullptr || map == nullptr) return 0;
    // A face has one active map at a time. If the switch fails, selected_ still names the map that
    // was active before.
    if (selected_ != map) {
        if (FT_Set_Charmap(AsFace(face_), static_cast<FT_CharMap>(map)) != 0) return 0;
        selected_ = map;
    }
    return FT_Get_Char_Index(AsFace(face_), code);
}

uint32_t VPdfFontProgram::GlyphForName(const char* name) const {
    if (face_ == nullptr || name == nullptr || name[0] == 0 || !FT_HAS_GLYPH_NAMES(AsFace(face_))) return 0;
    return FT_Get_Name_Index(AsFace(face_), name);
}

uint32_t VPdfFontProgram::GlyphForUnicode(uint32_t codePoint) const { return Lookup(unicodeMap_, codePoint); }

uint32_t VPdfFontProgram::GlyphForSymbolCode(uint32_t code) const {
    if (symbolMap_ == nullptr) return 0;
    // Code 0x41 is tried as 0x41, 0xF041, 0xF141 and 0xF241, and the first nonzero glyph wins.
    for (uint32_t page : {0u, 0xF000u, 0xF100u, 0xF200u}) {
        // A larger code would spill into the next page: 0x141 added to 0xF000 is 0xF141, the place
        // of code 0x41.
        if (page != 0 && code > 0xFF) break;
        if (const uint32_t glyph = Lookup(symbolMap_, page + code)) return glyph;
    }
    return 0;
}

uint32_t VPdfFontProgram::GlyphForMacCode(uint32_t code) const { return Lookup(macMap_, code); }

uint32_t VPdfFontProgram::GlyphForBuiltInCode(uint32_t code) const { return Lookup(builtInMap_, code); }

bool VPdfFontProgram::Outline(uint32_t glyph, VPdfPath& path) const {
    if (face_ == nullptr) return false;
    FT_Face face = AsFace(face_);
    // FT_LOAD_NO_SCALE leaves coordinates in font units, which is what unitScale_ expects. The
    // load overwrites the face's single glyph slot.
    if (FT_Load_Glyph(face, glyph, FT_LOAD_NO_SCALE | FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP) != 0)
        return false;
    if (face->glyph->format != FT_GLYPH_FORMAT_OUTLINE) return false;
    const FT_Outline& outline = face->glyph->outline;
    if (outline.n_points > VPdfFontBudget::kMaxOutlinePoints) return false;
    OutlineSink sink{&path, unitScale_};
    // Zeroed so that shift and delta are 0 and the coordinates reach the callbacks unchanged.
    FT_Outline_Funcs funcs{};
    funcs.move_to = MoveTo;
    funcs.line_to = LineTo;
    funcs.conic_to = ConicTo;
    funcs.cubic_to = CubicTo;
    FT_Outline copy = outline;
    // On failure the segments appended so far remain in path, so the caller must discard them.
    if (FT_Outline_Decompose(&copy, &funcs, &sink) != 0) return false;
    // A glyph with no contours, such as a space, started none: nothing is appended and the result
    // is still true.
    if (sink.open && !path.Close()) return false;
    return true;
}

float VPdfFontProgram::Advance(uint32_t glyph) const {
    if (face_ == nullptr) return 0;
    FT_Face face = AsFace(face_);
    if (FT_Load_Glyph(face, glyph, FT_LOAD_NO_SCALE | FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP) != 0) return 0;
    // An advance of 1024 units in a 2048-unit em gives 0.5.
    return float(face->glyph->metrics.horiAdvance) * unitScale_;
}

VString VPdfSubstituteFacePath(const VString& fontName, uint32_t flags, bool bold, bool italic, bool cjk) {
    if (cjk) {
        static const char* const kCjk[] = {"/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc",
                                           "/usr/share/fonts/truetype/wqy/wqy-microhei.ttc",
                                           "/usr/share/fonts/truetype/wqy/wqy-zenhei.ttc"};
        // The first installed file wins; name, flags and style play no part for CJK.
        for (const char* path : kCjk)
            if (VPathExists(path)) return VString(path);
        return VString();
    }
    const VString name = VPdfStripSubsetPrefix(fontName);
    // ISO 32000-1 §9.8.2, Table 123: bit positions counted from 1.
    const bool fixed = (flags & 1u) != 0;
    const bool serif = (flags & 2u) != 0;
    // Position n is the mask 1 << (n - 1), so Italic at 7 is bit 6 and ForceBold at 19 is bit 18.
    const bool flagItalic = (flags & (1u << 6)) != 0;
    const bool forceBold = (flags & (1u << 18)) != 0;
    const bool isBold = bold || forceBold || NameHas(name, "Bold") || NameHas(name, "Black") ||
                        NameHas(name, "Heavy") || NameHas(name, "Semibold") || NameHas(name, "Demi") ||
                        NameHas(name, "Medi");
    const bool isItalic =
        italic || flagItalic || NameHas(name, "Italic") || NameHas(name, "Oblique") || NameHas(name, "Ital");
    const char* face = nullptr;
    // These two faces have one style, so a match skips the family and style choice below.
    if (NameHas(name, "Symbol")) face = "StandardSymbolsPS";
    else if (NameHas(name, "Dingbat")) face = "D050000L";
    const bool mono = fixed || NameHas(name, "Courier") || NameHas(name, "Mono") ||
                      NameHas(name, "Typewriter") || NameHas(name, "Consol") || NameHas(name, "Inconsolata");
    const bool sans = NameHas(name, "Arial") || NameHas(name, "Helvetica") || NameHas(name, "Sans") ||
                      NameHas(name, "Verdana") || NameHas(name, "Tahoma") || NameHas(name, "Calibri") ||
                      NameHas(name, "Gothic");
    // The Serif flag counts only when the name has no sans word: Arial flagged as serif still
    // becomes NimbusSans.
    const bool roman = NameHas(name, "Times") || NameHas(name, "Roman") || NameHas(name, "Serif") ||
                       NameHas(name, "Georgia") || NameHas(name, "Cambria") || NameHas(name, "Garamond") ||
                       NameHas(name, "Book") || (serif && !sans);
    static const char* const kStyles[2][2] = {{"Regular", "Italic"}, {"Bold", "BoldItalic"}};
    char file[128];
    if (face == nullptr) {
        // Fixed pitch comes before roman, and sans is the fallback. TimesNewRoman-BoldItalic with
        // no flags gives NimbusRoman-BoldItalic.
        const char* family = mono ? "NimbusMonoPS" : roman ? "NimbusRoman" : "NimbusSans";
        snprintf(file, sizeof file, "%s-%s", family, kStyles[isBold ? 1 : 0][isItalic ? 1 : 0]);
        face = file;
    }
    static const char* const kFolders[] = {"/usr/share/fonts/opentype/urw-base35/",
                                           "/usr/share/fonts/type1/urw-base35/"};
    static const char* const kExtensions[] = {".otf", ".t1"};
    // Folder and extension go in step: .otf is sought in the opentype folder and .t1 in the type1
    // folder.
    for (int32_t i = 0; i < 2; ++i) {
        char path[256];
        snprintf(path, sizeof path, "%s%s%s", kFolders[i], face, kExtensions[i]);
        if (VPathExists(path)) return VString(path);
    }
    return VString();
}
