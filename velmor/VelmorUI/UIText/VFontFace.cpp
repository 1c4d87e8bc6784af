// Readers of the OpenType tables the text engine uses. Field layouts follow OpenType
// version 1.9 (table directory; cmap formats 4, 6 and 12; head, hhea, hmtx, maxp, loca,
// glyf; COLR version 0 and CPAL; sbix; CBLC/CBDT).
#include "velmor/VelmorUI/UIText/VFontFace.h"

#include "Base/Buffer/VByteOrder.h"
#include "Base/Memory/VMemory.h"

#include <cmath>
#include <cstring>

namespace {

// Packs four characters into the value VLoadBe32 gives for the same bytes, so tags compare as
// integers and work as case labels: 'c', 'm', 'a', 'p' gives 0x636D6170. The uint8_t casts keep a
// negative char from spreading its sign over the other bytes.
constexpr uint32_t Tag(char a, char b, char c, char d) {
    return (uint32_t(uint8_t(a)) << 24) | (uint32_t(uint8_t(b)) << 16) | (uint32_t(uint8_t(c)) << 8) |
           uint32_t(uint8_t(d));
}

// True when [offset, offset + size) lies inside a range of `length` bytes.
bool Inside(int64_t offset, int64_t size, int64_t length) {
    // Subtracting from length avoids the overflow that offset + size could cause. With length 100
    // and offset 96, size 4 passes and size 5 fails; an empty range at offset 100 passes.
    return offset >= 0 && size >= 0 && offset <= length && size <= length - offset;
}

// Rank of a cmap subtable format in the loader's order of preference; 0: unusable.
int CmapRank(uint16_t format) {
    // Format 12 leads because it can map code points above 0xFFFF, which the 16-bit fields of
    // formats 4 and 6 cannot hold.
    switch (format) {
    case 12: return 3;
    case 4: return 2;
    case 6: return 1;
    default: return 0;
    }
}

// On platform 3 (Windows), encoding 1 is the Basic Multilingual Plane and 10 is full Unicode. Its
// other encodings are refused because lookups are made by Unicode code point.
bool IsUnicodeEncoding(uint16_t platform, uint16_t encoding) {
    // Platform 0 encoding 5 is the variation-sequence subtable (format 14), not a character map.
    return (platform == 0 && encoding != 5) || (platform == 3 && (encoding == 1 || encoding == 10));
}

// Format 6 is one dense array of glyph numbers behind a 10-byte header. With first 32, code point
// 65 is read at 10 + 2 * 33 = 76. Codes outside the array give 0, the missing glyph.
uint32_t CmapFormat6Lookup(const uint8_t* sub, int32_t length, int32_t codePoint) {
    if (length < 10) return 0;
    const int64_t first = VLoadBe16(sub + 6), count = VLoadBe16(sub + 8);
    if (codePoint < first || codePoint >= first + count) return 0;
    const int64_t at = 10 + 2 * (codePoint - first);
    if (!Inside(at, 2, length)) return 0;
    return VLoadBe16(sub + at);
}

// Binary search over 12-byte groups of start code, end code and first glyph. It relies on the
// groups being sorted and not overlapping. The caller must have refused negative code points,
// since the cast below would make them large.
uint32_t CmapFormat12Lookup(const uint8_t* sub, int32_t length, int32_t codePoint) {
    if (length < 16) return 0;
    uint32_t groups = VLoadBe32(sub + 12);
    const uint32_t fit = uint32_t(length - 16) / 12;
    // A group count larger than the bytes present is cut to what fits: a length of 40 leaves room
    // for (40 - 16) / 12 = 2 groups.
    if (groups > fit) groups = fit;
    const uint32_t cp = uint32_t(codePoint);
    uint32_t lo = 0, hi = groups;
    while (lo < hi) {
        const uint32_t mid = lo + (hi - lo) / 2;
        const uint8_t* g = sub + 16 + size_t(mid) * 12;
        const uint32_t start = VLoadBe32(g), end = VLoadBe32(g + 4);
        if (cp < start) {
            hi = mid;
        } else if (cp > end) {
            lo = mid + 1;
        } else {
            const uint32_t startGlyph = VLoadBe32(g + 8);
            if (startGlyph & 0x80000000u) return 0;
            // Glyphs run in step with the codes: a group starting at 0x1F600 with glyph 500 maps
            // 0x1F602 to 502. The 64-bit sum cannot wrap round to a small glyph number.
            const uint64_t glyph = uint64_t(startGlyph) + (cp - start);
            return glyph > 0x7FFFFFFF ? 0 : uint32_t(glyph);
        }
    }
    return 0;
}

// Growable vertex array of a composite glyph.
struct VertexList {
    VFontVertex* items = nullptr;
    int32_t count = 0;
    int32_t capacity = 0;

    // Makes room for `extra` more vertices without changing count; the caller appends them. On
    // false the old items stay valid and still belong to the caller.
    bool Reserve(int32_t extra) {
        const int64_t need = int64_t(count) + extra;
        if (need > VFontFace::kMaxCompositeVertices) return false;
        if (need <= capacity) return true;
        // Growing beyond the need keeps repeated appends cheap. With count 10, capacity 64 and
        // extra 100, need is 110 and grown is 110 + 128 = 238.
        int64_t grown = int64_t(need) + (capacity ? int64_t(capacity) * 2 : 64);
        if (grown > VFontFace::kMaxCompositeVertices) grown = VFontFace::kMaxCompositeVertices;
        // The result goes to a separate pointer so that a failed call does not lose the old block.
        auto* bigger = static_cast<VFontVertex*>(VRealloc(items, uint64_t(grown) * sizeof(VFontVertex)));
        if (!bigger) return false;
        items = bigger;
        capacity = int32_t(grown);
        return true;
    }
};

// Signed fixed point with 14 fraction bits, from -2 to just under 2: 0x4000 is 1.0 and 0xE000 is
// -0.5.
double F2Dot14(const uint8_t* p) { return VLoadBeI16(p) / 16384.0; }

int16_t RoundToUnit(double v) {
    const double r = v < 0 ? -std::floor(-v + 0.5) : std::floor(v + 0.5);
    // Results outside int16 wrap as the 16-bit coordinates of the format do.
    return int16_t(uint16_t(int32_t(r)));
}

// Decodes the flags and the x and y deltas into scratch memory, then turns each contour into move,
// line and control vertices. Returns the vertex count and hands the caller an array to release
// with VFree. Malformed data or a failed allocation returns 0 and leaves *out untouched.
int32_t ParseSimpleGlyph(const uint8_t* g, int32_t length, int32_t contours, VFontVertex** out) {
    // The 10-byte header, two bytes per contour and the two-byte instruction length must be
    // present before they are read.
    if (int64_t(contours) * 2 + 12 > length) return 0;
    const uint8_t* endPts = g + 10;
    const int32_t instructionLength = VLoadBe16(endPts + 2 * contours);
    // The hinting instructions are skipped, not run; the flags start right after them.
    int32_t p = 12 + 2 * contours + instructionLength;
    if (p >= length) return 0;
    // Point numbers start at 0, so a last end point of 3 means four points in the whole glyph.
    const int32_t lastEnd = VLoadBe16(endPts + 2 * (contours - 1));
    const int32_t points = lastEnd + 1;

    // Flags and coordinates of every point, then the vertices.
    alignas(8) uint8_t local[2048];
    // One flag byte and two 16-bit coordinates per point, plus one byte to align xs when the count
    // is odd. Five points take 26 bytes: flags at 0, xs at 6, ys at 16. The local buffer serves up
    // to 409 points.
    const uint64_t scratchBytes = uint64_t(points) * 5 + 1;
    auto* scratch = scratchBytes <= sizeof local ? local : static_cast<uint8_t*>(VMalloc(scratchBytes));
    if (!scratch) return 0;
    uint8_t* flags = scratch;
    auto* xs = reinterpret_cast<int16_t*>(scratch + ((points + 1) & ~1));  // after the flags, aligned
    int16_t* ys = xs + points;
    bool ok = true;
    for (int32_t i = 0; i < points && ok;) {
        if (p >= length) {
            ok = false;
            break;
        }
        const uint8_t f = g[p++];
        flags[i++] = f;
        // Bit 0x08 says the next byte counts further points with the same flag: 0x09 followed by 3
        // describes four points. The loop stops at the last point, so an oversized count cannot
        // write past the flags.
        if (f & 0x08) {
            if (p >= length) {
                ok = false;
                break;
            }
            for (int32_t repeat = g[p++]; repeat > 0 && i < points; --repeat) flags[i++] = f;
        }
    }
    // X coordinates (short flag 0x02, same-or-positive 0x10), then Y (0x04, 0x20).
    for (int axis = 0; axis < 2 && ok; ++axis) {
        const uint8_t shortBit = axis ? 0x04 : 0x02, sameBit = axis ? 0x20 : 0x10;
        int16_t* coord = axis ? ys : xs;
        // Coordinates are stored as differences from the previous point, starting at 0 on each
        // axis. Unsigned 16-bit arithmetic makes a sum beyond the range wrap in a defined way.
        uint16_t value = 0;
        for (int32_t i = 0; i < points; ++i) {
            const uint8_t f = flags[i];
            // A short delta is one unsigned byte whose sign comes from sameBit. Without shortBit,
            // sameBit means the coordinate repeats and takes no bytes; with neither bit set, a
            // signed 16-bit delta follows. Reading a wrong width would shift everything after it.
            if (f & shortBit) {
                if (p >= length) {
                    ok = false;
                    break;
                }
                const uint16_t d = g[p++];
                value = uint16_t((f & sameBit) ? value + d : value - d);
            } else if (!(f & sameBit)) {
                if (p + 2 > length) {
                    ok = false;
                    break;
                }
                value = uint16_t(value + VLoadBe16(g + p));
                p += 2;
            }
            coord[i] = int16_t(value);
        }
    }
    // A contour of k points gives at most 2k + 1 vertices, so the glyph needs at most 2 * (lastEnd
    // + 1) + contours. This leaves four to spare. A change that emits more per point must raise
    // it, because vertices beyond capacity are dropped silently.
    const int32_t capacity = 2 * lastEnd + contours + 6;
    VFontVertex* v =
        ok ? static_cast<VFontVertex*>(VMalloc(uint64_t(capacity) * sizeof(VFontVertex))) : nullptr;
    int32_t n = 0;
    auto emit = [&](int32_t point, uint8_t type) {
        if (n < capacity) v[n++] = VFontVertex{xs[point], ys[point], type, 0};
    };
    int32_t start = 0;
    for (int32_t c = 0; c < contours && v; ++c) {
        const int32_t end = VLoadBe16(endPts + 2 * c);
        // End points may not go backwards or pass the last point, or the reads below would leave
        // the decoded arrays. An end of start - 1 is let through as an empty contour.
        if (end < start - 1 || end >= points) {
            ok = false;
            break;
        }
        const int32_t k = end - start + 1;
        if (k <= 0) continue;  // an empty contour (repeated end point)
        int32_t s = 0;         // position of the first on-curve point inside the contour
        while (s < k && !(flags[start + s] & 0x01)) ++s;
        const bool startOnCurve = s < k;
        auto emitMidpoint = [&](int32_t a, int32_t b, uint8_t type) {
            if (n < capacity)
                v[n++] = VFontVertex{int16_t((xs[a] + xs[b]) / 2), int16_t((ys[a] + ys[b]) / 2), type, 0};
        };
        if (!startOnCurve) {
            // Only off-curve points: the contour starts at the implied on-curve point between its
            // last and first points (TrueType Reference Manual, "glyf"), and every point is a
            // control point followed by the implied point after it.
            emitMidpoint(end, start, VFontVertex::kMoveTo);
            // Three control points give the move plus three pairs, seven vertices. The last
            // implied point lies between the last and first points, where the contour began, so no
            // closing vertex is needed.
            for (int32_t i = 0; i < k; ++i) {
                emit(start + i, VFontVertex::kQuadControl);
                emitMidpoint(start + i, start + (i + 1) % k, VFontVertex::kLineTo);
            }
            start = end + 1;
            continue;
        }
        emit(start + s, VFontVertex::kMoveTo);
        // Walks the remaining points from the one after s and wraps at the end of the contour:
        // with k = 4 and s = 2, the positions visited are 3, 0 and 1.
        for (int32_t i = 1; i < k; ++i) {
            const int32_t point = start + (s + i) % k;
            if (flags[point] & 0x01) {
                emit(point, VFontVertex::kLineTo);
                continue;
            }
            // A control vertex is followed by the end of its curve, which is also typed kLineTo,
            // so a reader must look at the vertex before it to tell a curve from a line. On-curve
            // A, control B, on-curve C becomes move A, control B, line C, line A.
            emit(point, VFontVertex::kQuadControl);
            const int32_t next = start + (s + i + 1) % k;
            // Implied on-curve point between two off-curve points.
            if (!(flags[next] & 0x01)) emitMidpoint(point, next, VFontVertex::kLineTo);
        }
        // Closes the contour, and is also the end of the last curve when the walk finished on a
        // control point.
        emit(start + s, VFontVertex::kLineTo);
        start = end + 1;
    }
    if (scratch != local) VFree(scratch);
    // Covers a glyph whose contours are all empty as well as the failures, so a caller never
    // receives an array with a count of 0.
    if (!ok || !v || n == 0) {
        VFree(v);
        return 0;
    }
    *out = v;
    return n;
}

// Builds a glyph from other glyphs: each component is parsed through ParseGlyf, transformed and
// appended to one list. Components without vertices are skipped, and a truncated record ends the
// loop with what was gathered so far. The caller owns *out and releases it with VFree; it is set
// only when the count returned is above 0.
int32_t ParseCompositeGlyph(const VFontFace* face, int32_t glyph, const uint8_t* g, int32_t length,
                            int32_t depth, VFontVertex** out) {
    if (length < 14) return 0;
    VertexList list;
    int32_t p = 10;
    bool more = true;
    while (more && p + 4 <= length) {
        const uint16_t flags = VLoadBe16(g + p);
        const int32_t component = VLoadBe16(g + p + 2);
        p += 4;
        double dx, dy;
        // Bit 0x0001 selects two 16-bit arguments instead of two signed bytes. p must advance by
        // the matching width, or the transform and the next record are read from the wrong place.
        if (flags & 0x0001) {
            if (p + 4 > length) break;
            dx = VLoadBeI16(g + p);
            dy = VLoadBeI16(g + p + 2);
            p += 4;
        } else {
            if (p + 2 > length) break;
            dx = int8_t(g[p]);
            dy = int8_t(g[p + 1]);
            p += 2;
        }
        // x' = a x + c y + dx, y' = b x + d y + dy.
        double a = 1, b = 0, c = 0, d = 1;
        bool transformed = true;
        // At most one transform form follows: one scale for both axes, a scale for each axis, or a
        // full 2x2 matrix. Without any, the identity stays and the vertices are only moved.
        if (flags & 0x0008) {
            if (p + 2 > length) break;
            a = d = F2Dot14(g + p);
            p += 2;
        } else if (flags & 0x0040) {
            if (p + 4 > length) break;
            a = F2Dot14(g + p);
            d = F2Dot14(g + p + 2);
            p += 4;
        } else if (flags & 0x0080) {
            if (p + 8 > length) break;
            a = F2Dot14(g + p);
            b = F2Dot14(g + p + 2);
            c = F2Dot14(g + p + 4);
            d = F2Dot14(g + p + 6);
            p += 8;
        } else {
            transformed = false;
        }
        // Read before the skips below, so that a `continue` moves on to the next component or ends
        // the loop correctly.
        more = (flags & 0x0020) != 0;
        // A glyph that names itself is skipped here. Longer cycles, such as A using B and B using
        // A, end at the depth limit in ParseGlyf.
        if (component == glyph) continue;
        VFontVertex* part = nullptr;
        const int32_t n = VFontFace::ParseGlyf(face, component, &part, depth + 1);
        if (n <= 0) continue;
        // The offset itself goes through the matrix only when the font asks for it with 0x0800 and
        // does not also set 0x1000. At a scale of 0.5, an offset of 100 then moves the component
        // by 50.
        if (transformed && (flags & 0x0800) && !(flags & 0x1000)) {
            const double tx = a * dx + c * dy, ty = b * dx + d * dy;
            dx = tx;
            dy = ty;
        }
        // Exceeding the vertex limit or running out of memory drops the whole glyph, not just this
        // component. Both the part and the list are released here, as neither has reached the
        // caller.
        if (!list.Reserve(n)) {
            VFree(part);
            VFree(list.items);
            return 0;
        }
        for (int32_t i = 0; i < n; ++i) {
            const VFontVertex& s = part[i];
            VFontVertex& t = list.items[list.count++];
            t.type = s.type;
            t.spare = 0;
            if (transformed) {
                // Both results are computed from the untouched source vertex, so the new x does
                // not leak into y. With a = 0.5, c = 0 and dx = 10, an x of 101 gives 60.5 and is
                // stored as 61.
                t.x = RoundToUnit(a * s.x + c * s.y + dx);
                t.y = RoundToUnit(b * s.x + d * s.y + dy);
            } else {
                t.x = RoundToUnit(s.x + dx);
                t.y = RoundToUnit(s.y + dy);
            }
        }
        VFree(part);
    }
    if (list.count == 0) {
        VFree(list.items);
        return 0;
    }
    *out = list.items;
    return list.count;
}

// The glyph data of one sbix strike: PNG bytes (following a dupe record once), or null.
const uint8_t* SbixGlyph(const VFontFace* face, int64_t strike, int32_t glyph, bool followDupe,
                         int32_t* dataLength, int32_t* originX, int32_t* originY) {
    const uint8_t* t = face->data + face->sbixOffset;
    const int64_t len = face->sbixLength;
    if (glyph < 0 || glyph >= face->glyphCount) return nullptr;
    // A strike starts with four bytes (ppem and ppi), then one offset per glyph plus a final one.
    // Entries g and g + 1 bound the data of glyph g, hence the eight bytes checked; for glyph 7
    // they start at strike + 32.
    const int64_t entry = strike + 4 + 4 * int64_t(glyph);
    if (!Inside(entry, 8, len)) return nullptr;
    const int64_t start = strike + VLoadBe32(t + entry), end = strike + VLoadBe32(t + entry + 4);
    // A record needs its 8-byte header of two origin offsets and a type. Equal offsets mark a
    // glyph with no picture in this strike and are refused by the same test.
    if (start > end || !Inside(start, end - start, len) || end - start < 8) return nullptr;
    const uint8_t* record = t + start;
    const uint32_t type = VLoadBe32(record + 4);
    const int32_t size = int32_t(end - start - 8);
    if (type == Tag('p', 'n', 'g', ' ')) {
        *dataLength = size;
        *originX = VLoadBeI16(record);
        *originY = VLoadBeI16(record + 2);
        return record + 8;
    }
    // A dupe record holds the number of the glyph whose picture to use. Passing false for
    // followDupe ends a chain or loop of dupes with null instead of endless recursion.
    if (type == Tag('d', 'u', 'p', 'e') && followDupe && size >= 2)
        return SbixGlyph(face, strike, VLoadBe16(record + 8), false, dataLength, originX, originY);
    return nullptr;
}

// Picks the entry with the smallest ppem not below the request, else the largest (earlier wins on
// a tie). Returns false when no candidate was offered.
struct StrikeChoice {
    int32_t request;
    int64_t best = -1;
    int32_t bestPpem = 0;
    // The first offer is taken whatever its size, so best stays -1 only when nothing was offered;
    // both strike choosers test for that.
    void Offer(int64_t index, int32_t ppem) {
        if (best < 0) {
            best = index;
            bestPpem = ppem;
            return;
        }
        // A fitting strike beats one that is too small, and among fitting ones the smaller wins.
        // For a request of 20, offers of 16, 32 and 24 select 16, then 32, then 24. For a request
        // of 40, the same offers end at 32.
        const bool fits = ppem >= request, bestFits = bestPpem >= request;
        if (fits && (!bestFits || ppem < bestPpem)) {
            best = index;
            bestPpem = ppem;
        } else if (!fits && !bestFits && ppem > bestPpem) {
            best = index;
            bestPpem = ppem;
        }
    }
};

}  // namespace

// Indexes the font without copying it: data points into `bytes`, which must outlive the face. Only
// a bad header or table directory returns false. Missing tables do not, so each reader checks for
// the tables it needs.
bool VFontFace::Load(const uint8_t* bytes, int32_t length) {
    *this = VFontFace();
    if (!bytes || length < 12) return false;
    const uint32_t version = VLoadBe32(bytes);
    if (version != 0x00010000 && version != Tag('t', 'r', 'u', 'e') && version != Tag('O', 'T', 'T', 'O'))
        return false;
    const int32_t tables = VLoadBe16(bytes + 4);
    // The directory has 16 bytes per table after the 12-byte header. All of it must fit before the
    // loop reads any record.
    if (!Inside(12, int64_t(tables) * 16, length)) return false;
    data = bytes;
    dataLength = length;
    int32_t maxpOffset = 0, maxpLength = 0, cmapTableOffset = 0, cmapTableLength = 0;
    for (int32_t i = 0; i < tables; ++i) {
        const uint8_t* record = bytes + 12 + 16 * i;
        const uint32_t tag = VLoadBe32(record);
        const int64_t offset = VLoadBe32(record + 8), size = VLoadBe32(record + 12);
        // Tables outside the file are ignored as if absent, which lets the readers add offsets
        // within a table to its start. Offset 0 must be skipped because it stands for "not found"
        // in the slots.
        if (offset == 0 || !Inside(offset, size, length)) continue;
        int32_t* slot = nullptr;
        int32_t* slotLength = nullptr;
        switch (tag) {
        case Tag('m', 'a', 'x', 'p'): slot = &maxpOffset, slotLength = &maxpLength; break;
        case Tag('c', 'm', 'a', 'p'): slot = &cmapTableOffset, slotLength = &cmapTableLength; break;
        case Tag('h', 'e', 'a', 'd'): slot = &headOffset, slotLength = &headLength; break;
        case Tag('l', 'o', 'c', 'a'): slot = &locaOffset, slotLength = &locaLength; break;
        case Tag('g', 'l', 'y', 'f'): slot = &glyfOffset, slotLength = &glyfLength; break;
        case Tag('h', 'h', 'e', 'a'): slot = &hheaOffset, slotLength = &hheaLength; break;
        case Tag('h', 'm', 't', 'x'): slot = &hmtxOffset, slotLength = &hmtxLength; break;
        case Tag('s', 'b', 'i', 'x'): slot = &sbixOffset, slotLength = &sbixLength; break;
        case Tag('C', 'O', 'L', 'R'): slot = &colrOffset, slotLength = &colrLength; break;
        case Tag('C', 'P', 'A', 'L'): slot = &cpalOffset, slotLength = &cpalLength; break;
        case Tag('C', 'B', 'L', 'C'): slot = &cblcOffset, slotLength = &cblcLength; break;
        case Tag('C', 'B', 'D', 'T'): slot = &cbdtOffset, slotLength = &cbdtLength; break;
        default: break;
        }
        // The first usable record of a tag wins; later duplicates are ignored.
        if (slot && *slot == 0) {
            *slot = int32_t(offset);
            *slotLength = int32_t(size);
        }
    }
    // Without a usable maxp the count is not set here. Several readers take a glyphCount of 0 as
    // "unknown" and then skip their upper check on glyph numbers.
    if (maxpLength >= 6) glyphCount = VLoadBe16(bytes + maxpOffset + 4);
    if (headLength >= 54) locaFormat = VLoadBeI16(bytes + headOffset + 50);

    // The cmap subtable: format 12 over 4 over 6 among the Unicode encodings; the first wins a tie.
    if (cmapTableLength >= 4) {
        const uint8_t* cmap = bytes + cmapTableOffset;
        const int32_t count = VLoadBe16(cmap + 2);
        int bestRank = 0;
        for (int32_t i = 0; i < count && Inside(4 + 8 * int64_t(i), 8, cmapTableLength); ++i) {
            const uint8_t* record = cmap + 4 + 8 * i;
            if (!IsUnicodeEncoding(VLoadBe16(record), VLoadBe16(record + 2))) continue;
            const int64_t offset = VLoadBe32(record + 4);
            if (offset == 0 || !Inside(offset, 2, cmapTableLength)) continue;
            const uint16_t format = VLoadBe16(cmap + offset);
            const int rank = CmapRank(format);
            // Strictly greater, so an unusable format with rank 0 is never chosen and the earlier
            // of two equal subtables stays.
            if (rank > bestRank) {
                bestRank = rank;
                cmapOffset = cmapTableOffset + int32_t(offset);
                // Runs to the end of the cmap table, not to the subtable's declared length. The
                // lookups bound themselves by this value together with their own counts.
                cmapLength = cmapTableLength - int32_t(offset);
                cmapFormat = format;
            }
        }
    }
    return true;
}

// Format 4 keeps four parallel arrays, one entry per segment: end codes, start codes, deltas and
// range offsets. The search finds the first segment ending at or after the code point, then the
// start code tells whether it lies inside or in a gap. Returns 0 for unmapped codes.
uint32_t VFontFace::CmapFormat4Lookup(const uint8_t* sub, int32_t length, int32_t codePoint) {
    if (!sub || codePoint < 0 || codePoint > 0xFFFF || length < 16) return 0;
    const int32_t declared = VLoadBe16(sub + 2);
    // The declared length may only shrink the range, never extend it past the bytes of the table.
    // A declared 0 is ignored.
    if (declared != 0 && declared < length) length = declared;
    const int32_t segCountX2 = VLoadBe16(sub + 6);
    if (segCountX2 == 0 || (segCountX2 & 1)) return 0;
    // Fourteen header bytes, the two-byte pad and four arrays of segCountX2 bytes each: one
    // segment needs 24 bytes. After this check the array reads below need no further bounds test.
    if (int64_t(segCountX2) * 4 + 16 > length) return 0;
    const int32_t segments = segCountX2 / 2;
    const uint8_t* endCodes = sub + 14;
    const uint8_t* startCodes = endCodes + segCountX2 + 2;  // after the reserved pad
    const uint8_t* deltas = startCodes + segCountX2;
    const uint8_t* rangeOffsets = deltas + segCountX2;
    int32_t lo = 0, hi = segments;
    // Finds the lowest segment whose end code is not below the code point, which relies on end
    // codes in ascending order. lo equals segments when the code point lies beyond them all.
    while (lo < hi) {
        const int32_t mid = (lo + hi) / 2;
        if (VLoadBe16(endCodes + 2 * mid) < codePoint) lo = mid + 1;
        else hi = mid;
    }
    if (lo == segments) return 0;
    const int32_t start = VLoadBe16(startCodes + 2 * lo);
    if (codePoint < start) return 0;
    const uint16_t delta = VLoadBe16(deltas + 2 * lo);
    const int32_t rangeOffset = VLoadBe16(rangeOffsets + 2 * lo);
    // The sum is taken modulo 65536, which is how a delta can be negative: 0xFFE3 stands for -29,
    // so code 65 gives glyph 36.
    if (rangeOffset == 0) return uint16_t(codePoint + delta);
    // The range offset is counted in bytes from its own slot in the array, not from the start of
    // the subtable. With start 0x41, code 0x43 and a range offset of 8, the glyph is read 8 + 2 *
    // 2 = 12 bytes after that slot.
    const int64_t at = (rangeOffsets + 2 * lo - sub) + rangeOffset + 2 * int64_t(codePoint - start);
    if (!Inside(at, 2, length)) return 0;
    const uint16_t glyph = VLoadBe16(sub + at);
    // A stored 0 means no glyph and must stay 0; adding the delta would turn it into an unrelated
    // glyph.
    return glyph == 0 ? 0 : uint16_t(glyph + delta);
}

// Sends the code point to the reader for the format that Load picked. Every failure gives 0, the
// missing glyph, so callers cannot tell an unmapped character from a font without a usable cmap.
uint32_t VFontFace::CmapLookup(const VFontFace* face, int32_t codePoint) {
    if (!face || !face->data || codePoint < 0 || face->cmapOffset <= 0) return 0;
    const uint8_t* sub = face->data + face->cmapOffset;
    uint32_t glyph = 0;
    switch (face->cmapFormat) {
    case 4: glyph = CmapFormat4Lookup(sub, face->cmapLength, codePoint); break;
    case 6: glyph = CmapFormat6Lookup(sub, face->cmapLength, codePoint); break;
    case 12: glyph = CmapFormat12Lookup(sub, face->cmapLength, codePoint); break;
    default: return 0;
    }
    // A cmap may name glyphs the font does not have; these become 0 so that later table reads are
    // not given them.
    if (face->glyphCount > 0 && glyph >= uint32_t(face->glyphCount)) return 0;
    return glyph;
}

// Returns 0 when the head table is missing or too short, and also when the font itself stores 0,
// so a caller must test the result before dividing by it.
int32_t VFontFace::UnitsPerEm(const VFontFace* face) {
    if (!face || !face->data || face->headOffset <= 0 || face->headLength < 20) return 0;
    return VLoadBe16(face->data + face->headOffset + 18);
}

// Both results are written on every path, as 0 when the tables are missing or too short. Either
// pointer may be null.
void VFontFace::GetHMetrics(const VFontFace* face, int32_t glyph, int16_t* advance,
                            int16_t* leftSideBearing) {
    int16_t a = 0, l = 0;
    if (face && face->data && face->hheaLength > 35 && face->hmtxLength > 3 && glyph >= 0 &&
        (face->glyphCount == 0 || glyph < face->glyphCount)) {
        const int64_t n = VLoadBe16(face->data + face->hheaOffset + 34);
        const uint8_t* hmtx = face->data + face->hmtxOffset;
        const int64_t len = face->hmtxLength;
        // The first n glyphs have a four-byte record each, holding advance and bearing.
        if (n > 0 && glyph < n) {
            if (Inside(4 * int64_t(glyph), 4, len)) {
                a = VLoadBeI16(hmtx + 4 * glyph);
                l = VLoadBeI16(hmtx + 4 * glyph + 2);
            }
        } else if (n > 0) {
            // Glyphs from n on share the advance of the last full record, which lets monospaced
            // fonts store it once.
            if (Inside(4 * (n - 1), 2, len)) a = VLoadBeI16(hmtx + 4 * (n - 1));
            // Bearings alone follow the n full records: 4n + 2(glyph - n) = 2(n + glyph). With n =
            // 3, glyph 5 is read at 16. A missing bearing leaves 0 but keeps the advance.
            const int64_t at = 2 * (n + glyph);
            if (Inside(at, 2, len)) l = VLoadBeI16(hmtx + at);
        }
    }
    if (advance) *advance = a;
    if (leftSideBearing) *leftSideBearing = l;
}

// Returns the glyph's offset from the start of the font data, not of the glyf table, or -1 when it
// has no outline. A blank glyph such as a space also gives -1, so this is not always a sign of
// damage.
int32_t VFontFace::LocateGlyph(const VFontFace* face, int32_t glyph, int32_t* length) {
    if (length) *length = 0;
    if (!face || !face->data || glyph < 0 || (face->glyphCount > 0 && glyph >= face->glyphCount)) return -1;
    if (face->locaOffset <= 0 || face->locaLength <= 0 || face->glyfOffset <= 0 || face->glyfLength <= 0)
        return -1;
    const uint8_t* loca = face->data + face->locaOffset;
    int64_t start, end;
    if (face->locaFormat == 0) {
        // Both this glyph's entry and the next are needed, since the next one marks the end. Glyph
        // 0 in the short format needs four bytes.
        if (2 * (int64_t(glyph) + 1) + 2 > face->locaLength) return -1;
        // The short format stores half the real offset: an entry of 50 means byte 100 of the glyf
        // table.
        start = int64_t(VLoadBe16(loca + 2 * glyph)) * 2;
        end = int64_t(VLoadBe16(loca + 2 * glyph + 2)) * 2;
    } else if (face->locaFormat == 1) {
        if (4 * (int64_t(glyph) + 1) + 4 > face->locaLength) return -1;
        start = VLoadBe32(loca + 4 * int64_t(glyph));
        end = VLoadBe32(loca + 4 * int64_t(glyph) + 4);
    } else {
        return -1;
    }
    if (start >= end || end > face->glyfLength) return -1;
    if (length) *length = int32_t(end - start);
    return face->glyfOffset + int32_t(start);
}

// Entry point for outlines and also the recursion step for composites. *vertices is cleared first,
// so a return of 0 leaves null there; otherwise the caller owns the array and releases it with
// VFree.
int32_t VFontFace::ParseGlyf(const VFontFace* face, int32_t glyph, VFontVertex** vertices, int32_t depth) {
    if (!vertices) return 0;
    *vertices = nullptr;
    // Bounds the recursion when composite glyphs refer to each other in a cycle.
    if (depth > kMaxCompositeDepth) return 0;
    int32_t length = 0;
    const int32_t offset = LocateGlyph(face, glyph, &length);
    if (offset < 0 || length < 10) return 0;
    const uint8_t* g = face->data + offset;
    // The sign selects the layout: positive is the number of contours of a simple glyph, negative
    // marks a composite, and 0 means nothing to draw.
    const int32_t contours = VLoadBeI16(g);
    if (contours > 0) return ParseSimpleGlyph(g, length, contours, vertices);
    if (contours < 0) return ParseCompositeGlyph(face, glyph, g, length, depth, vertices);
    return 0;
}

// Finds the glyph by binary search among the 6-byte base records, which must be sorted by glyph
// number. Returns the full layer count even when it exceeds capacity, so a caller can ask with
// null arrays first, and must not read more than capacity entries afterwards.
int32_t VFontFace::FindColrGlyph(const VFontFace* face, int32_t glyph, uint16_t* layerGlyphs,
                                 uint16_t* paletteIndices, int32_t capacity) {
    if (!face || !face->data || face->colrOffset <= 0 || face->colrLength < 14 || glyph < 0) return 0;
    const uint8_t* colr = face->data + face->colrOffset;
    const int64_t len = face->colrLength;
    const int64_t baseCount = VLoadBe16(colr + 2), baseOffset = VLoadBe32(colr + 4);
    const int64_t layerOffset = VLoadBe32(colr + 8), layerCount = VLoadBe16(colr + 12);
    if (!Inside(baseOffset, baseCount * 6, len)) return 0;
    int64_t lo = 0, hi = baseCount;
    while (lo < hi) {
        const int64_t mid = (lo + hi) / 2;
        const uint8_t* record = colr + baseOffset + mid * 6;
        const int32_t id = VLoadBe16(record);
        if (id < glyph) {
            lo = mid + 1;
        } else if (id > glyph) {
            hi = mid;
        } else {
            const int64_t first = VLoadBe16(record + 2), count = VLoadBe16(record + 4);
            // The layer range is checked as a whole, so a glyph with some layers out of bounds is
            // refused instead of being drawn in part.
            if (first + count > layerCount || !Inside(layerOffset + first * 4, count * 4, len)) return 0;
            if (layerGlyphs && paletteIndices) {
                const uint8_t* layer = colr + layerOffset + first * 4;
                for (int64_t i = 0; i < count && i < capacity; ++i) {
                    layerGlyphs[i] = VLoadBe16(layer + 4 * i);
                    paletteIndices[i] = VLoadBe16(layer + 4 * i + 2);
                }
            }
            return int32_t(count);
        }
    }
    return 0;
}

// Reads a colour from the first palette as four bytes in blue, green, red, alpha order. Entry
// 0xFFFF, which COLR uses for the text colour, returns false because entries is at most 65535; the
// caller has to supply that colour.
bool VFontFace::GetPaletteColor(const VFontFace* face, int32_t entry, uint8_t* bgra) {
    if (!face || !face->data || !bgra || face->cpalOffset <= 0 || face->cpalLength < 14 || entry < 0)
        return false;
    const uint8_t* cpal = face->data + face->cpalOffset;
    const int32_t entries = VLoadBe16(cpal + 2), palettes = VLoadBe16(cpal + 4);
    const int32_t records = VLoadBe16(cpal + 6);
    const int64_t recordsOffset = VLoadBe32(cpal + 8);
    if (palettes < 1 || entry >= entries) return false;
    // Palettes share one array of colour records, and the value at offset 12 is where the first
    // palette begins in it. With a start of 10, entry 3 is record 13.
    const int32_t index = VLoadBe16(cpal + 12) + entry;
    if (index >= records || !Inside(recordsOffset + int64_t(index) * 4, 4, face->cpalLength)) return false;
    std::memcpy(bgra, cpal + recordsOffset + int64_t(index) * 4, 4);
    return true;
}

// Picks the strike by size alone and only then looks for the glyph in it. A glyph missing from the
// chosen strike gives null even if another strike has it. The result points into the font data and
// is not to be freed.
const uint8_t* VFontFace::ChooseSbixStrike(const VFontFace* face, int32_t glyph, int32_t pixelSize,
                                           int32_t* dataLength, int32_t* strikePpem, int32_t* originX,
                                           int32_t* originY) {
    if (!face || !face->data || face->sbixOffset <= 0 || face->sbixLength < 8 || face->glyphCount <= 0)
        return nullptr;
    const uint8_t* sbix = face->data + face->sbixOffset;
    const int64_t len = face->sbixLength;
    const int64_t strikes = VLoadBe32(sbix + 4);
    if (strikes == 0 || !Inside(8, strikes * 4, len)) return nullptr;
    StrikeChoice choice{pixelSize};
    int64_t chosenOffset = 0;
    for (int64_t i = 0; i < strikes; ++i) {
        const int64_t offset = VLoadBe32(sbix + 8 + 4 * i);
        if (!Inside(offset, 4, len)) continue;
        const int32_t ppem = VLoadBe16(sbix + offset);
        if (ppem == 0) continue;
        const int64_t before = choice.best;
        choice.Offer(i, ppem);
        // A changed best means this strike was just taken, as every index is offered once. Its
        // offset is kept so that it need not be read again.
        if (choice.best != before) chosenOffset = offset;
    }
    if (choice.best < 0) return nullptr;
    int32_t size = 0, x = 0, y = 0;
    const uint8_t* png = SbixGlyph(face, chosenOffset, glyph, true, &size, &x, &y);
    if (!png) return nullptr;
    if (dataLength) *dataLength = size;
    if (strikePpem) *strikePpem = choice.bestPpem;
    if (originX) *originX = x;
    if (originY) *originY = y;
    return png;
}

// Goes from strike to index subtable to image record: CBLC says where the glyph's picture lies in
// CBDT, and the picture's format says where its metrics and PNG bytes are. The outputs are written
// only on success, and the returned pointer lies inside the font data.
const uint8_t* VFontFace::ChooseCblcStrike(const VFontFace* face, int32_t glyph, int32_t pixelSize,
                                           int32_t* dataLength, int32_t* strikePpem, int32_t* width,
                                           int32_t* height, int32_t* bearingX, int32_t* bearingY) {
    if (!face || !face->data || face->cblcOffset <= 0 || face->cbdtOffset <= 0 || face->cblcLength < 8 ||
        glyph < 0)
        return nullptr;
    const uint8_t* cblc = face->data + face->cblcOffset;
    const int64_t len = face->cblcLength;
    const int64_t sizes = VLoadBe32(cblc + 4);
    StrikeChoice choice{pixelSize};
    for (int64_t i = 0; i < sizes && Inside(8 + i * 48, 48, len); ++i) {
        const uint8_t* record = cblc + 8 + i * 48;
        const int32_t first = VLoadBe16(record + 40), last = VLoadBe16(record + 42);
        const int32_t ppemY = record[45], bitDepth = record[46];
        // Only strikes whose range covers the glyph and that hold 32-bit colour compete, so a
        // closer size without this glyph cannot win. The range may still have gaps, which the
        // index subtable settles below.
        if (glyph >= first && glyph <= last && bitDepth == 32 && ppemY != 0) choice.Offer(i, ppemY);
    }
    if (choice.best < 0) return nullptr;
    const uint8_t* strike = cblc + 8 + choice.best * 48;
    const int64_t arrayOffset = VLoadBe32(strike), subtables = VLoadBe32(strike + 8);

    int64_t sub = -1;
    int32_t firstGlyph = 0;
    for (int64_t j = 0; j < subtables && Inside(arrayOffset + j * 8, 8, len); ++j) {
        const uint8_t* entry = cblc + arrayOffset + j * 8;
        const int32_t first = VLoadBe16(entry), last = VLoadBe16(entry + 2);
        if (glyph < first || glyph > last) continue;
        // The entry's offset counts from the start of the subtable array, not of the CBLC table.
        sub = arrayOffset + VLoadBe32(entry + 4);
        firstGlyph = first;
        break;
    }
    if (sub < 0 || !Inside(sub, 8, len)) return nullptr;
    const uint8_t* s = cblc + sub;
    const int64_t available = len - sub;
    const int32_t indexFormat = VLoadBe16(s), imageFormat = VLoadBe16(s + 2);
    const int64_t imageDataOffset = VLoadBe32(s + 4);
    const int64_t index = glyph - firstGlyph;
    int64_t offset = 0, size = 0;
    const uint8_t* bigMetrics = nullptr;  // index formats 2 and 5 carry the metrics of every glyph
    switch (indexFormat) {
    case 1:
    case 3: {
        // Formats 1 and 3 differ only in the width of their offsets, four or two bytes. The
        // glyph's own offset and the next one bound the image, so both are checked; equal offsets
        // mean no picture.
        const int64_t width4 = indexFormat == 1 ? 4 : 2;
        if (!Inside(8 + index * width4, 2 * width4, available)) return nullptr;
        const uint8_t* at = s + 8 + index * width4;
        const int64_t o0 = indexFormat == 1 ? VLoadBe32(at) : VLoadBe16(at);
        const int64_t o1 = indexFormat == 1 ? VLoadBe32(at + 4) : VLoadBe16(at + 2);
        if (o1 <= o0) return nullptr;
        offset = o0;
        size = o1 - o0;
        break;
    }
    case 2:
        if (available < 20) return nullptr;
        size = VLoadBe32(s + 8);
        bigMetrics = s + 12;
        // In format 2 every image has the same size, so the position follows by multiplication:
        // index 3 with size 500 starts at 1500.
        offset = index * size;
        break;
    case 4: {
        if (available < 12) return nullptr;
        const int64_t count = VLoadBe32(s + 8);
        // Format 4 has one closing pair after the `count` glyph and offset pairs, and the size
        // calculation reads it. With 24 bytes available, (24 - 12) / 4 = 3 pairs fit, so count may
        // be at most 2.
        if (count >= (available - 12) / 4) return nullptr;
        int64_t k = 0;
        while (k < count && VLoadBe16(s + 12 + 4 * k) != glyph) ++k;
        if (k == count) return nullptr;
        const int64_t o0 = VLoadBe16(s + 12 + 4 * k + 2), o1 = VLoadBe16(s + 12 + 4 * (k + 1) + 2);
        if (o1 <= o0) return nullptr;
        offset = o0;
        size = o1 - o0;
        break;
    }
    case 5: {
        if (available < 24) return nullptr;
        size = VLoadBe32(s + 8);
        bigMetrics = s + 12;
        const int64_t count = VLoadBe32(s + 20);
        if (!Inside(24, count * 2, available)) return nullptr;
        int64_t k = 0;
        while (k < count && VLoadBe16(s + 24 + 2 * k) != glyph) ++k;
        if (k == count) return nullptr;
        // Format 5 lists the glyphs it holds, so the position in that list, not the distance from
        // the first glyph, selects the equally sized image.
        offset = k * size;
        break;
    }
    default: return nullptr;
    }
    // The offsets come from CBLC but point into CBDT, so the range is checked against the length
    // of that other table.
    if (!Inside(imageDataOffset + offset, size, face->cbdtLength)) return nullptr;
    const uint8_t* image = face->data + face->cbdtOffset + imageDataOffset + offset;
    const uint8_t* metrics = nullptr;
    int64_t header = 0, pngLength = 0;
    switch (imageFormat) {
    case 17:
        // Five bytes of small metrics, then the four-byte PNG length.
        header = 9;
        if (size < header) return nullptr;
        metrics = image;
        pngLength = VLoadBe32(image + 5);
        break;
    case 18:
        // Eight bytes of big metrics, then the four-byte PNG length.
        header = 12;
        if (size < header) return nullptr;
        metrics = image;
        pngLength = VLoadBe32(image + 8);
        break;
    case 19:
        header = 4;
        // This image format stores no metrics of its own, so it works only with an index format
        // that supplied them.
        if (size < header || !bigMetrics) return nullptr;
        metrics = bigMetrics;
        pngLength = VLoadBe32(image);
        break;
    default: return nullptr;
    }
    // The PNG may be shorter than its record, which allows for padding, but never longer. The
    // upper limit keeps the cast to int32_t exact.
    if (pngLength == 0 || pngLength > size - header || pngLength >= (int64_t(1) << 31)) return nullptr;
    // Small and big metrics both start with height, width, bearing x, bearing y.
    if (dataLength) *dataLength = int32_t(pngLength);
    if (strikePpem) *strikePpem = choice.bestPpem;
    if (height) *height = metrics[0];
    if (width) *width = metrics[1];
    // Bearings are signed bytes, unlike height and width: 0xFE means -2.
    if (bearingX) *bearingX = int8_t(metrics[2]);
    if (bearingY) *bearingY = int8_t(metrics[3]);
    return image + header;
}
