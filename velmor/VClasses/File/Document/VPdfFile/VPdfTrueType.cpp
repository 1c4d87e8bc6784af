// TrueType table directory, cmap, hmtx and glyf reading for glyph outlines (see VPdfTrueType.h).
// Table layouts follow OpenType 1.9 ("cmap", "head", "hhea", "hmtx", "loca",
// "glyf", "maxp"), which carries the Apple TrueType format unchanged.
#include "File/Document/VPdfFile/VPdfTrueType.h"

#include "Base/Buffer/VByteOrder.h"
#include "Base/Memory/VMemory.h"

#include <cstring>

namespace {

// True when bytes [offset, offset + bytes) lie inside [0, length).
bool Fits(int64_t offset, int64_t bytes, int64_t length) {
    // Comparing bytes with length - offset, once offset is known to lie within length, avoids the
    // sum offset + bytes, which could overflow int64_t for large inputs.
    return offset >= 0 && bytes >= 0 && offset <= length && bytes <= length - offset;
}

// The first table record with this tag that lies inside the program, when it has at least
// minimum bytes; false otherwise.
bool FindTable(const uint8_t* font, int64_t length, int64_t directory, uint32_t tables, const char* tag,
               int64_t minimum, VPdfTableSpan* span) {
    for (uint32_t t = 0; t < tables; ++t) {
        // A record is 16 bytes: tag, checksum, offset, length. The records follow the 12-byte
        // header, and the caller must already have checked that all of them lie inside the
        // program.
        const uint8_t* record = font + directory + 12 + 16 * int64_t(t);
        if (memcmp(record, tag, 4) != 0) continue;
        const int64_t offset = VLoadBe32(record + 8);
        const int64_t bytes = VLoadBe32(record + 12);
        // A record pointing outside the program is passed over, so a later one with the same tag
        // can still be used. One that fits but is shorter than minimum ends the search instead.
        // The span is written only on success.
        if (!Fits(offset, bytes, length)) continue;
        if (bytes < minimum) return false;
        span->offset = offset;
        span->length = bytes;
        return true;
    }
    return false;
}

// Glyph of a format 12 subtable (segmented coverage); false when no group holds the code.
bool LookupFormat12(const uint8_t* font, int64_t at, int64_t end, uint32_t code, uint32_t* glyph) {
    if (!Fits(at, 16, end)) return false;
    const int64_t groups = VLoadBe32(font + at + 12);
    // Dividing the room left by the 12 bytes of a group bounds the count before the loop, so no
    // group read below can pass the end of the cmap table.
    if (groups > (end - at - 16) / 12) return false;
    // The groups are scanned in file order, and the first one holding the code wins; nothing here
    // depends on their being sorted. The resulting glyph number is not checked here: GlyphIndex
    // compares it with glyphCount.
    for (int64_t g = 0; g < groups; ++g) {
        const uint8_t* group = font + at + 16 + 12 * g;
        const uint32_t start = VLoadBe32(group);
        const uint32_t last = VLoadBe32(group + 4);
        if (start <= code && code <= last) {
            *glyph = VLoadBe32(group + 8) + (code - start);
            return true;
        }
    }
    return false;
}

// Glyph of a format 4 subtable (segment mapping to delta values); false when no segment holds the
// code or the subtable is malformed.
bool LookupFormat4(const uint8_t* font, int64_t at, int64_t end, uint32_t code, uint32_t* glyph) {
    // This format holds 16-bit codes only, so a code such as 0x1F600 can be found by format 12
    // alone.
    if (code > 0xFFFF || !Fits(at, 14, end)) return false;
    const int64_t declared = VLoadBe16(font + at + 2);
    if (declared != 0 && !Fits(at, declared, end)) return false;
    const int64_t segments = VLoadBe16(font + at + 6) / 2;
    // The fixed part is 14 bytes of header plus a 2-byte pad after the end codes, and each segment
    // has 2 bytes in each of four arrays, hence 16 + 8 * segments. Once this passes, the entries
    // of those arrays need no further check; only positions reached through a range offset do.
    if (segments == 0 || !Fits(at, 16 + 8 * segments, end)) return false;
    const uint8_t* ends = font + at + 14;
    const uint8_t* starts = font + at + 16 + 2 * segments;
    const uint8_t* deltas = font + at + 16 + 4 * segments;
    const int64_t rangeOffsets = at + 16 + 6 * segments;
    for (int64_t s = 0; s < segments; ++s) {
        const uint32_t last = VLoadBe16(ends + 2 * s);
        const uint32_t first = VLoadBe16(starts + 2 * s);
        if (code > last || code < first) continue;
        const uint32_t delta = VLoadBe16(deltas + 2 * s);
        const int64_t entry = rangeOffsets + 2 * s;
        const uint32_t rangeOffset = VLoadBe16(font + entry);
        // With no range offset the glyph is code plus delta modulo 65536, which is how a negative
        // delta works: code 65 with delta 0xFFE4 gives 65573, and masking leaves 37.
        if (rangeOffset == 0) {
            *glyph = (code + delta) & 0xFFFF;
            return true;
        }
        // idRangeOffset counts bytes from its own entry into glyphIdArray.
        const int64_t position = entry + rangeOffset + 2 * int64_t(code - first);
        // The range offset comes from the file and can point past the table, so the position is
        // tested before the read. If it does not fit, the search goes on with the next segment.
        if (!Fits(position, 2, end)) continue;
        // A stored id of 0 means no glyph and must stay 0; adding the delta to it would turn a
        // missing character into some unrelated glyph.
        const uint32_t id = VLoadBe16(font + position);
        *glyph = id == 0 ? 0 : (id + delta) & 0xFFFF;
        return true;
    }
    return false;
}

// Glyph of a format 6 subtable (trimmed table mapping).
bool LookupFormat6(const uint8_t* font, int64_t at, int64_t end, uint32_t code, uint32_t* glyph) {
    if (!Fits(at, 10, end)) return false;
    const uint32_t firstCode = VLoadBe16(font + at + 6);
    const uint32_t entries = VLoadBe16(font + at + 8);
    // The order of the tests matters: code - firstCode is unsigned and would wrap to a huge number
    // if the code lay below firstCode.
    if (code < firstCode || code - firstCode >= entries) return false;
    const int64_t position = at + 10 + 2 * int64_t(code - firstCode);
    if (!Fits(position, 2, end)) return false;
    *glyph = VLoadBe16(font + position);
    return true;
}

// Glyph of a format 0 subtable (byte encoding table).
bool LookupFormat0(const uint8_t* font, int64_t at, int64_t end, uint32_t code, uint32_t* glyph) {
    // The table has a fixed size: 6 bytes of header and 256 one-byte glyph numbers make 262.
    if (code > 255 || !Fits(at, 262, end)) return false;
    *glyph = font[at + 6 + code];
    return true;
}

// A glyph point after scaling and shifting, in ems rather than font units: with 2048 units per em,
// a coordinate of 1024 is stored as 0.5.
struct Point {
    float x;
    float y;
};

Point Midpoint(Point a, Point b) { return {(a.x + b.x) * 0.5f, (a.y + b.y) * 0.5f}; }

// One glyph's point arrays, freed on every way out.
struct PointArrays {
    uint8_t* flags = nullptr;
    Point* points = nullptr;
    ~PointArrays() {
        VFree(flags);
        VFree(points);
    }
};

// Appends the contours first .. last of a simple glyph's points (skipping any with fewer than two
// points) as move, line, curve and close segments. On-curve points are bit 0 of the flags; two
// off-curve points in a row imply the on-curve point halfway between them.
void AppendContours(const uint8_t* glyphData, int32_t contours, int32_t pointCount, const uint8_t* flags,
                    const Point* points, VPdfPath& path) {
    int32_t previousEnd = -1;
    for (int32_t c = 0; c < contours; ++c) {
        const int32_t first = previousEnd + 1;
        const int32_t last = int32_t(VLoadBe16(glyphData + 10 + 2 * c));
        previousEnd = last;
        // The end points come from the file and may be too large or run backwards. Such a contour
        // is skipped, but its end has already been stored in previousEnd, so the next contour
        // starts after it.
        if (first < 0 || last >= pointCount || last - first < 1) continue;
        const auto on = [&](int32_t i) { return (flags[i] & 0x01) != 0; };
        Point current;
        // The contour must start on the curve. If its first point is off the curve, the start is
        // the last point when that one is on the curve, otherwise the point halfway between the
        // two, where the closing curve will arrive.
        if (on(first)) current = points[first];
        else if (on(last)) current = points[last];
        else current = Midpoint(points[first], points[last]);
        if (!path.MoveTo(current.x, current.y)) return;
        // An off-curve first point has not been used up by the MoveTo: it is still the control
        // point of the first curve, so the loop begins with it.
        int32_t i = on(first) ? first + 1 : first;
        while (i <= last) {
            if (on(i)) {
                current = points[i];
                if (!path.LineTo(current.x, current.y)) return;
                ++i;
                continue;
            }
            const Point control = points[i];
            // After the last point the contour wraps to its first one, so a trailing control point
            // curves back to the start.
            const int32_t next = i == last ? first : i + 1;
            if (on(next)) {
                VPdfQuadToCubic(path, current.x, current.y, control.x, control.y, points[next].x,
                                points[next].y);
                current = points[next];
                // Both the control point and the on-curve end point are consumed. When the control
                // is the last point, i moves past last and the loop ends without drawing the first
                // point again.
                i += 2;
            } else {
                const Point middle = Midpoint(control, points[next]);
                VPdfQuadToCubic(path, current.x, current.y, control.x, control.y, middle.x, middle.y);
                current = middle;
                // Only the control point is consumed, because the next off-curve point is the
                // control of the following curve. For controls at x = 0 and x = 4, this curve ends
                // at x = 2 and the next one starts there.
                ++i;
            }
        }
        if (!path.Close()) return;
    }
}

// Reads n coordinates of one axis as deltas (short: one unsigned byte, sign by `sameOrPositive`;
// long: int16; not short with `sameOrPositive`: repeat). False when the data runs out.
bool ReadCoordinates(const uint8_t* data, int64_t length, int64_t* at, const uint8_t* flags, int32_t n,
                     uint8_t shortBit, uint8_t sameOrPositive, float scale, float offset, Point* points,
                     bool xAxis) {
    // The running sum stays in whole font units and is scaled afresh for each point, so rounding
    // errors do not build up along the glyph.
    int32_t value = 0;
    for (int32_t i = 0; i < n; ++i) {
        const uint8_t flag = flags[i];
        if (flag & shortBit) {
            if (!Fits(*at, 1, length)) return false;
            const int32_t delta = data[*at];
            *at += 1;
            // With shortBit set, sameOrPositive is the sign: a byte of 5 moves by +5 when it is
            // set and by -5 when it is clear.
            value += (flag & sameOrPositive) ? delta : -delta;
        } else if (!(flag & sameOrPositive)) {
            if (!Fits(*at, 2, length)) return false;
            value += VLoadBeI16(data + *at);
            *at += 2;
        }
        const float mapped = float(value) * scale + offset;
        if (xAxis) points[i].x = mapped;
        else points[i].y = mapped;
    }
    return true;
}

// Decodes a glyph that has its own points: contour ends, instructions, flags, all x deltas, then
// all y deltas. contours must be at least 1, since the last end point is read at index contours -
// 1; VPdfDecodeGlyf sends zero and negative counts elsewhere. Nothing is appended to path until
// all the data has been read, so damaged data leaves path as it was.
bool DecodeSimple(const uint8_t* glyphData, int64_t glyphLength, int32_t contours, float scale, float xOffset,
                  float yOffset, VPdfPath& path) {
    const int64_t endPoints = 10;
    if (!Fits(endPoints, 2 * int64_t(contours) + 2, glyphLength)) return false;
    // The last contour's end index plus one is the number of points. It is held to kMaxGlyphPoints
    // before any allocation, as the value comes from the file.
    const int64_t pointCount = int64_t(VLoadBe16(glyphData + endPoints + 2 * (contours - 1))) + 1;
    if (pointCount > VPdfLimits::kMaxGlyphPoints) return false;
    const int32_t n = int32_t(pointCount);
    const int64_t instructionLength = VLoadBe16(glyphData + endPoints + 2 * int64_t(contours));
    int64_t at = endPoints + 2 * int64_t(contours) + 2;
    if (!Fits(at, instructionLength, glyphLength)) return false;
    // The instructions are not run, only stepped over to reach the flags.
    at += instructionLength;

    PointArrays arrays;
    arrays.flags = static_cast<uint8_t*>(VMalloc(uint64_t(n)));
    arrays.points = static_cast<Point*>(VMalloc(uint64_t(n) * sizeof(Point)));
    if (!arrays.flags || !arrays.points) return false;

    // Flags are run-length coded: a repeat byte of 3 stands for four equal points in all. The
    // inner loop also stops at n, so an overlong repeat cannot write past the array.
    for (int32_t i = 0; i < n;) {
        if (!Fits(at, 1, glyphLength)) return false;
        const uint8_t flag = glyphData[at++];
        arrays.flags[i++] = flag;
        if (flag & 0x08) {  // REPEAT_FLAG: the next byte counts further copies
            if (!Fits(at, 1, glyphLength)) return false;
            int32_t repeat = glyphData[at++];
            while (repeat-- > 0 && i < n) arrays.flags[i++] = flag;
        }
    }
    // The x pass must come first and leave at where the y deltas begin, because the data stores no
    // offset for them. The two passes also fill both members of every point, which VMalloc does
    // not initialise.
    if (!ReadCoordinates(glyphData, glyphLength, &at, arrays.flags, n, 0x02, 0x10, scale, xOffset,
                         arrays.points, true) ||
        !ReadCoordinates(glyphData, glyphLength, &at, arrays.flags, n, 0x04, 0x20, scale, yOffset,
                         arrays.points, false))
        return false;
    AppendContours(glyphData, contours, n, arrays.flags, arrays.points, path);
    return true;
}

}  // namespace

// Reads the table spans, scale, glyph count and cmap subtables that the other methods work from.
// The bytes are not copied, so the program must outlive the face. False is returned when a table
// needed for outlines is absent or too short, or when there are no glyphs.
bool VPdfTrueTypeFace::Open(const uint8_t* program, int64_t length, int64_t directoryOffset) {
    *this = VPdfTrueTypeFace();
    if (program == nullptr || length < 64 || !Fits(directoryOffset, 12, length)) return false;
    const uint32_t tableCount = VLoadBe16(program + directoryOffset + 4);
    if (!Fits(directoryOffset + 12, 16 * int64_t(tableCount), length)) return false;
    VPdfTableSpan cmap;
    // The minimum lengths cover the fields read below without further checks: head up to the loca
    // format at offset 50, maxp up to the glyph count at offset 4. An empty glyf table is
    // accepted, as in a font whose glyphs are all blank.
    if (!FindTable(program, length, directoryOffset, tableCount, "head", 54, &head) ||
        !FindTable(program, length, directoryOffset, tableCount, "maxp", 6, &maxp) ||
        !FindTable(program, length, directoryOffset, tableCount, "cmap", 4, &cmap) ||
        !FindTable(program, length, directoryOffset, tableCount, "loca", 4, &loca) ||
        !FindTable(program, length, directoryOffset, tableCount, "glyf", 0, &glyf))
        return false;
    // The metrics tables are optional. Both spans are cleared if either one is missing, and
    // Advance then returns its fallback while outlines still work.
    if (!FindTable(program, length, directoryOffset, tableCount, "hhea", 36, &hhea) ||
        !FindTable(program, length, directoryOffset, tableCount, "hmtx", 4, &hmtx))
        hhea = hmtx = VPdfTableSpan();

    const uint32_t unitsPerEm = VLoadBe16(program + head.offset + 18);
    // Multiplying by scale turns font units into ems. A zero unitsPerEm is taken as 1000 to avoid
    // dividing by zero.
    scale = 1.0f / float(unitsPerEm == 0 ? 1000 : unitsPerEm);
    longLoca = VLoadBeI16(program + head.offset + 50) != 0;
    glyphCount = VLoadBe16(program + maxp.offset + 4);
    if (glyphCount == 0) return false;

    // cmap subtable directory: records of (platformID, encodingID, offset32) from offset 4.
    cmapEnd = cmap.offset + cmap.length;
    int64_t records = VLoadBe16(program + cmap.offset + 2);
    if (!Fits(cmap.offset + 4, 8 * records, cmapEnd)) records = 0;  // no directory: every code is .notdef
    for (int64_t r = 0; r < records; ++r) {
        const int64_t record = cmap.offset + 4 + 8 * r;
        const int64_t subtable = cmap.offset + int64_t(VLoadBe32(program + record + 4));
        // Only the 4 bytes needed to read the format are checked here; each lookup function checks
        // its own subtable further before using it.
        if (!Fits(subtable, 4, cmapEnd)) continue;
        int64_t* slot = nullptr;
        switch (VLoadBe16(program + subtable)) {
        case 12: slot = &cmap12; break;
        case 4: slot = &cmap4; break;
        case 6: slot = &cmap6; break;
        case 0: slot = &cmap0; break;
        default: break;
        }
        // A negative slot is still free, so the first subtable of each format in directory order
        // is kept, whatever its platform and encoding.
        if (slot && *slot < 0) *slot = subtable;
    }
    // The program pointer is stored only after every check has passed, since the other methods
    // test it before they read anything.
    font = program;
    fontLength = length;
    directory = directoryOffset;
    tables = tableCount;
    return true;
}

// Gives access to any other table by tag. An empty span stands for a table that is absent or
// shorter than minimum, and for a face that is not open.
VPdfTableSpan VPdfTrueTypeFace::Table(const char* tag, int64_t minimum) const {
    VPdfTableSpan span;
    if (font == nullptr || !FindTable(font, fontLength, directory, tables, tag, minimum, &span))
        return VPdfTableSpan();
    return span;
}

// Tries the subtables from format 12, with the widest range of codes, down to format 0, and moves
// on only when one does not hold the code. A subtable that maps the code to glyph 0 ends the
// search. Glyph 0 is also the answer for an unknown code or a glyph number beyond the font, so
// callers cannot tell these cases apart.
uint32_t VPdfTrueTypeFace::GlyphIndex(uint32_t codePoint) const {
    if (font == nullptr) return 0;
    uint32_t glyph = 0;
    const bool found = (cmap12 >= 0 && LookupFormat12(font, cmap12, cmapEnd, codePoint, &glyph)) ||
                       (cmap4 >= 0 && LookupFormat4(font, cmap4, cmapEnd, codePoint, &glyph)) ||
                       (cmap6 >= 0 && LookupFormat6(font, cmap6, cmapEnd, codePoint, &glyph)) ||
                       (cmap0 >= 0 && LookupFormat0(font, cmap0, cmapEnd, codePoint, &glyph));
    if (!found || glyph >= glyphCount) return 0;
    return glyph;
}

// The width is in ems, so fallback must be in ems too; it is returned unscaled.
float VPdfTrueTypeFace::Advance(uint32_t glyph, float fallback) const {
    if (font == nullptr || hhea.length < 36 || hmtx.length < 4) return fallback;
    const uint32_t metrics = VLoadBe16(font + hhea.offset + 34);  // numberOfHMetrics
    if (metrics == 0) return fallback;
    // Glyphs past the last full record share its width, as in fixed-pitch fonts that store just
    // one. With 3 records, glyph 10 reads record 2, at byte 8.
    const int64_t at = 4 * int64_t(glyph < metrics - 1 ? glyph : metrics - 1);
    if (!Fits(at, 2, hmtx.length)) return fallback;
    return float(VLoadBe16(font + hmtx.offset + at)) * scale;
}

bool VPdfTrueTypeFace::DecodeGlyph(uint32_t glyph, VPdfPath& path) const {
    if (font == nullptr) return false;
    // One budget is shared by the whole tree of components, while depth limits only the nesting: a
    // few levels with many components each would otherwise multiply into a huge number of calls.
    int32_t budget = VPdfLimits::kMaxGlyphComponents;
    return VPdfDecodeGlyf(font, fontLength, glyph, glyphCount, longLoca, scale, loca, glyf, 0, 0, path, 0,
                          &budget);
}

// Appends one glyph to path, calling itself for the parts of a composite. The offsets are in ems
// and add up through the levels. True with nothing appended means a glyph without an outline;
// false means a bad index, an exhausted limit or damaged data.
bool VPdfDecodeGlyf(const uint8_t* font, int64_t fontLength, uint32_t glyph, uint32_t glyphCount,
                    bool longLoca, float scale, VPdfTableSpan loca, VPdfTableSpan glyf, float xOffset,
                    float yOffset, VPdfPath& path, int32_t depth, int32_t* budget) {
    if (font == nullptr || budget == nullptr || glyph >= glyphCount || depth > VPdfLimits::kMaxGlyphDepth ||
        *budget <= 0)
        return false;
    --*budget;
    if (!Fits(loca.offset, loca.length, fontLength) || !Fits(glyf.offset, glyf.length, fontLength))
        return false;

    int64_t start, end;
    if (longLoca) {
        // A glyph's data ends where the next one's begins, so two neighbouring loca entries are
        // needed, also for the last glyph.
        if (!Fits(4 * int64_t(glyph), 8, loca.length)) return false;
        start = VLoadBe32(font + loca.offset + 4 * int64_t(glyph));
        end = VLoadBe32(font + loca.offset + 4 * int64_t(glyph) + 4);
    } else {
        if (!Fits(2 * int64_t(glyph), 4, loca.length)) return false;
        // The short form stores half the byte offset: entries 100 and 150 mean bytes 200 to 300 of
        // glyf.
        start = 2 * int64_t(VLoadBe16(font + loca.offset + 2 * int64_t(glyph)));
        end = 2 * int64_t(VLoadBe16(font + loca.offset + 2 * int64_t(glyph) + 2));
    }
    if (start >= end) return true;  // no outline (a space)
    // The 10 bytes are the contour count and the bounding box. They are checked against the table,
    // not this glyph's own length, which may be shorter; the decoding below checks that length
    // itself.
    if (!Fits(start, 10, glyf.length) || end > glyf.length) return false;

    const uint8_t* data = font + glyf.offset + start;
    const int64_t length = end - start;
    const int32_t contours = VLoadBeI16(data);
    if (contours == 0) return true;
    if (contours > 0) return DecodeSimple(data, length, contours, scale, xOffset, yOffset, path);

    // Composite glyph: component records from offset 10 (flags, glyphIndex, arguments, transform).
    int64_t at = 10;
    // A truncated record ends the loop with success, keeping the components already drawn. Each
    // pass advances by at least 6 bytes, so the loop ends.
    while (at + 4 <= length) {
        const uint32_t flags = VLoadBe16(data + at);
        const uint32_t component = VLoadBe16(data + at + 2);
        int32_t arg1, arg2;
        int64_t size;
        if (flags & 0x0001) {  // ARG_1_AND_2_ARE_WORDS
            if (at + 8 > length) return true;
            arg1 = VLoadBeI16(data + at + 4);
            arg2 = VLoadBeI16(data + at + 6);
            size = 8;
        } else {
            if (at + 6 > length) return true;
            arg1 = int8_t(data[at + 4]);
            arg2 = int8_t(data[at + 5]);
            size = 6;
        }
        float dx = 0, dy = 0;
        if (flags & 0x0002) {  // ARGS_ARE_XY_VALUES; point matching is not supported (offset 0)
            dx = float(arg1) * scale;
            dy = float(arg2) * scale;
        }
        // A damaged or missing component leaves the others standing.
        (void)VPdfDecodeGlyf(font, fontLength, component, glyphCount, longLoca, scale, loca, glyf,
                             xOffset + dx, yOffset + dy, path, depth + 1, budget);
        // The optional transform lengthens the record and must be counted to find the next one:
        // word arguments with a two-by-two matrix take 8 + 8 = 16 bytes.
        if (flags & 0x0008) size += 2;       // WE_HAVE_A_SCALE
        else if (flags & 0x0040) size += 4;  // WE_HAVE_AN_X_AND_Y_SCALE
        else if (flags & 0x0080) size += 8;  // WE_HAVE_A_TWO_BY_TWO
        if (!(flags & 0x0020)) return true;  // MORE_COMPONENTS
        at += size;
    }
    return true;
}

// A quadratic curve is exactly a cubic whose control points lie two thirds of the way from each
// end to the quadratic control. On one axis, start 0, control 3 and end 6 give cubic controls 2
// and 4.
void VPdfQuadToCubic(VPdfPath& path, float startX, float startY, float controlX, float controlY, float endX,
                     float endY) {
    const float twoThirds = 0.6666667f;
    (void)path.CurveTo(startX + twoThirds * (controlX - startX), startY + twoThirds * (controlY - startY),
                       endX + twoThirds * (controlX - endX), endY + twoThirds * (controlY - endY), endX,
                       endY);
}

// Does the whole job for one character: opens the font, maps the code, reads the width and decodes
// the outline. path is cleared first, so earlier contents are lost even on failure. The font is
// opened anew on each call; code drawing many characters can keep a VPdfTrueTypeFace instead.
bool VPdfTrueTypeGlyphOutline(const VByteBuffer& fontProgram, uint32_t codePoint, VPdfPath& path,
                              float* advance) {
    path.Clear();
    path.stroke = false;
    path.fill = true;
    // The width is set before anything can fail, so the caller gets 0.6 em when the font does not
    // open or has no usable metrics.
    if (advance) *advance = 0.6f;
    VPdfTrueTypeFace face;
    if (!face.Open(fontProgram.Data(), fontProgram.Size())) return false;
    const uint32_t glyph = face.GlyphIndex(codePoint);
    if (advance) *advance = face.Advance(glyph, *advance);
    return face.DecodeGlyph(glyph, path);
}

VString VPdfStripSubsetPrefix(const VString& name) {
    const char* s = name.Data();
    // At least one character must follow the plus sign, so "ABCDEF+" is returned whole, while
    // "ABCDEF+Body" becomes "Body". The length test also makes reading s[6] valid.
    if (name.Length() <= 7 || s[6] != '+') return name;
    for (int32_t i = 0; i < 6; ++i)
        if (s[i] < 'A' || s[i] > 'Z') return name;
    return name.SubstrFrom(7);
}

// Returns an index into fonts, or -1. Prefixes are removed on both sides, so "ABCDEF+Body" finds
// "GHIJKL+Body"; the first entry that matches either way wins.
int32_t VPdfFindEmbeddedFont(const VPdfFontInfo* fonts, int32_t count, const VString& name) {
    if (fonts == nullptr || count <= 0 || name.IsEmpty()) return -1;
    const VString stripped = VPdfStripSubsetPrefix(name);
    for (int32_t i = 0; i < count; ++i) {
        const VPdfFontInfo& font = fonts[i];
        // An entry without an embedded program is skipped even if its name matches, so a later
        // entry of the same name that has one can be found.
        if (font.fontProgram.IsEmpty() || font.name.IsEmpty()) continue;
        if (VString::Equals(font.name, name) || VString::Equals(VPdfStripSubsetPrefix(font.name), stripped))
            return i;
    }
    return -1;
}
