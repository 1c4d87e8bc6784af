/*
 * Reads the AVIF container and turns its primary image into RGBA8. ParseBoxes walks the box tree
 * into a VAvifParseState of items, properties and references, which point into the caller's bytes;
 * probing and decoding both start from it. Decoding then goes from DecodeImage through DecodeItem,
 * which assembles grids, to DecodeAv1Item, which fetches the coded bytes and runs the AV1 decoder.
 * Alpha, the ICC profile, crop, rotation and mirroring follow in that order. A loaded VAvifFile
 * keeps the file's bytes and its probed info, and decodes afresh on each request.
 */
#include "File/Image/VAvifFile.h"

#include "Base/Buffer/VByteOrder.h"
#include "Base/Memory/VMemory.h"
#include "Base/Container/VVariantMap.h"
#include "File/Image/Av1/VAv1Decode.h"
#include "File/Image/Av1/VAv1ToRgba.h"
#include "File/Image/VColorManagement.h"
#include "File/Image/VIsoBoxReader.h"

#include <algorithm>
#include <atomic>
#include <cstring>

namespace {

// HasBrand reads the first 12 bytes with no other length check, so this minimum has to stay at 12
// or more. The maximum keeps file offsets within 32 signed bits.
constexpr int64_t kAvifMinFile = 16;
constexpr int64_t kAvifMaxFile = 0x40000000;
constexpr int64_t kAvifMaxBytes = 0x7fffffff;             // one item's data, one RGBA image
constexpr uint32_t kAvifMaxTableEntries = kAvifMaxItems;  // iloc and ipma entries read per box

// 0 stands for the default; decodes on any thread read it.
std::atomic<int64_t> gAvifPixelLimit{0};

// The parse state holds a property table of some kilobytes; it lives on the heap for one call.
class AvifStateHolder {
public:
    // The allocation can fail, so users test Get() before they parse. Copying is disabled because
    // two holders would delete the same state.
    AvifStateHolder() : state_(VNew<VAvifParseState>()) {}
    ~AvifStateHolder() { VDelete(state_); }
    AvifStateHolder(const AvifStateHolder&) = delete;
    AvifStateHolder& operator=(const AvifStateHolder&) = delete;
    VAvifParseState* Get() const { return state_; }

private:
    VAvifParseState* state_;
};

// Reads an unsigned big-endian field of 0, 2, 4 or 8 bytes at *pos within end.
bool ReadSized(const uint8_t* data, int64_t* pos, int64_t end, int bytes, uint64_t* value) {
    // *pos moves only on success. A width of 0 yields the value 0 and consumes nothing, which is
    // how ParseItemLocations handles fields that a file leaves out.
    if (end - *pos < bytes) return false;
    const uint8_t* p = data + *pos;
    switch (bytes) {
    case 0: *value = 0; break;
    case 2: *value = VLoadBe16(p); break;
    case 4: *value = VLoadBe32(p); break;
    case 8: *value = uint64_t(VLoadBe32(p)) << 32 | VLoadBe32(p + 4); break;
    default: return false;
    }
    *pos += bytes;
    return true;
}

// The n bytes need no terminator, and whatever follows the prefix is ignored.
bool StartsWith(const uint8_t* p, int64_t n, const char* prefix) {
    const int64_t len = int64_t(std::strlen(prefix));
    return n >= len && std::memcmp(p, prefix, size_t(len)) == 0;
}

// The clean aperture's width and height when usable on a w x h image.
bool ApertureSize(const VAvifProperty& clap, uint32_t w, uint32_t h, uint32_t* cw, uint32_t* ch) {
    // The offset denominators are tested here as well, because ApertureOrigin divides by them. The
    // sizes are cut to whole pixels: 1001/2 gives 500. On false the callers carry on as if there
    // were no aperture.
    if (!clap.widthD || !clap.heightD || !clap.horizOffD || !clap.vertOffD) return false;
    *cw = clap.widthN / clap.widthD;
    *ch = clap.heightN / clap.heightD;
    return *cw != 0 && *ch != 0 && *cw <= w && *ch <= h;
}

// (whole - part) / 2 + offN / offD, rounded half away from zero.
int64_t ApertureOrigin(uint32_t whole, uint32_t part, int32_t offN, uint32_t offD) {
    // Both terms are put over the denominator 2 * offD to stay in integers. With whole 100, part
    // 50 and offset -5/2, n is 90 and d is 4, so 22.5 becomes 23. A negative n is negated before
    // and after the division, since C++ division truncates towards zero.
    const int64_t n = (int64_t(whole) - part) * offD + 2 * int64_t(offN);
    const int64_t d = 2 * int64_t(offD);
    return n >= 0 ? (n + d / 2) / d : -((-n + d / 2) / d);
}

// Replaces the image by its cw x ch region at (x0, y0), which lies inside it.
bool CropRgba(VByteBuffer& pixels, int32_t& width, int32_t& height, int32_t x0, int32_t y0, int32_t cw,
              int32_t ch) {
    VByteBuffer out;
    out.InitSized(uint32_t(cw) * uint32_t(ch) * 4, false);
    if (out.Size() != uint32_t(cw) * uint32_t(ch) * 4) return false;
    for (int32_t y = 0; y < ch; ++y)
        std::memcpy(out.MutableData() + size_t(y) * size_t(cw) * 4,
                    pixels.Data() + (size_t(y0 + y) * size_t(width) + size_t(x0)) * 4, size_t(cw) * 4);
    // The copy above still needs the old width as its row stride, so width and height change only
    // now. On the failure path before it, the image and its size are left as they were.
    pixels.Swap(out);
    width = cw;
    height = ch;
    return true;
}

// Whether a width x height image fits the pixel limit. Sides are 32-bit and may be anything a
// file declares: their product is formed in 64 unsigned bits, where it cannot wrap.
bool WithinPixelLimit(uint64_t width, uint64_t height) {
    return width != 0 && height != 0 && width <= UINT32_MAX && height <= UINT32_MAX &&
           width * height <= uint64_t(VAvifPixelLimit());
}

// The primary item's "ispe", else the first one in the file.
const VAvifProperty* PrimaryIspe(const VAvifParseState& state, const VAvifItem* primary) {
    const VAvifProperty* ispe = state.ItemProperty(primary, kAvifPropertyIspe);
    return ispe ? ispe : state.FirstProperty(kAvifPropertyIspe);
}

// Divides the colours by alpha, which takes premultiplied pixels to straight ones: a colour of 64
// at alpha 128 becomes (64 * 255 + 64) / 128 = 128. Alpha 0 is skipped because it would divide by
// zero, and 255 because it changes nothing. The cap catches colours larger than their alpha.
void Premultiply(uint8_t* px, int64_t count) {
    for (int64_t i = 0; i < count; ++i, px += 4) {
        const uint32_t a = px[3];
        if (a == 0 || a == 255) continue;
        for (int c = 0; c < 3; ++c) px[c] = uint8_t(std::min<uint32_t>(255, (px[c] * 255u + a / 2) / a));
    }
}

// Axis 1 swaps left and right, any other value swaps top and bottom. Rows are reversed in 32-bit
// steps so that the four channels of a pixel keep their order. With an odd height the middle row
// stays in place.
void Mirror(uint8_t* px, int32_t width, int32_t height, int axis) {
    if (axis == 1) {
        for (int32_t y = 0; y < height; ++y) {
            uint32_t* row = reinterpret_cast<uint32_t*>(px + size_t(y) * size_t(width) * 4);
            std::reverse(row, row + width);
        }
        return;
    }
    const size_t stride = size_t(width) * 4;
    for (int32_t top = 0, bottom = height - 1; top < bottom; ++top, --bottom)
        std::swap_ranges(px + size_t(top) * stride, px + size_t(top + 1) * stride,
                         px + size_t(bottom) * stride);
}

}  // namespace

int64_t VAvifPixelLimit() {
    const int64_t limit = gAvifPixelLimit.load(std::memory_order_relaxed);
    return limit < 1 ? kAvifDefaultPixelLimit : limit;
}

// Returns the stored value, which is 0 while the default applies; passing it back in restores the
// earlier state.
int64_t VAvifSetPixelLimitForTesting(int64_t pixels) {
    return gAvifPixelLimit.exchange(pixels < 1 ? 0 : pixels, std::memory_order_relaxed);
}

bool VAvifFile::HasBrand(const uint8_t* data, int32_t length, const char* brand) {
    if (!data || !brand || length < kAvifMinFile || length > kAvifMaxFile) return false;
    if (std::memcmp(data + 4, "ftyp", 4) != 0) return false;
    const uint32_t size = VLoadBe32(data);
    // A size of 1 announces a 64-bit size field, which would move the brands; such a file is
    // refused.
    if (size == 1) return false;
    // A declared size below 16 or beyond the data is not used, and the scan then runs to the end
    // of the buffer.
    const int64_t end = size >= 16 && size <= uint32_t(length) ? int64_t(size) : int64_t(length);
    if (std::memcmp(data + 8, brand, 4) == 0) return true;
    // Compatible brands start at 16, after the major brand at 8 and the minor version at 12.
    for (int64_t off = 16; off + 4 <= end; off += 4)
        if (std::memcmp(data + off, brand, 4) == 0) return true;
    return false;
}

bool VAvifFile::HasAvifBrand(const uint8_t* data, int32_t length) {
    return HasBrand(data, length, "avif") || HasBrand(data, length, "avis");
}

void VAvifFile::ParseItemInfo(const uint8_t* data, int64_t begin, int64_t end, VAvifParseState& state) {
    if (end - begin < 4) return;
    // The entry count takes 2 bytes in version 0 and 4 in later ones. It is skipped, not used: the
    // loop takes entries until the reader finds no more.
    const int64_t skip = data[begin] == 0 ? 2 : 4;
    VIsoBoxReader reader(data, end, begin + 4 + skip, end);
    VIsoBoxHeader box;
    while (reader.Next(box)) {
        if (!box.Is("infe") || box.payloadSize < 12) continue;
        const uint8_t* p = data + box.payloadOffset;
        uint32_t id;
        const uint8_t* type;
        // Version 2 has a 16-bit id and its type at 8, version 3 a 32-bit id and its type at 10.
        // That is why version 3 needs 14 bytes where version 2 needs 12.
        if (p[0] == 2) {
            id = VLoadBe16(p + 4);
            type = p + 8;
        } else if (p[0] == 3 && box.payloadSize >= 14) {
            id = VLoadBe32(p + 4);
            type = p + 10;
        } else {
            continue;
        }
        // The item may already exist from an "iloc" or "ipma" box read earlier, so only its type
        // is set. An id that gets no slot is passed over.
        if (VAvifItem* item = state.FindOrAddItem(id)) std::memcpy(item->type, type, 4);
    }
}

void VAvifFile::ParseItemLocations(const uint8_t* data, int64_t begin, int64_t end, VAvifParseState& state) {
    if (end - begin < 6) return;
    const uint8_t version = data[begin];
    if (version > 2) return;
    // Each half byte holds a field width in bytes: 0x44 means 4-byte offsets and 4-byte lengths.
    // The low half of the second byte counts as the index width only from version 1 on.
    const int offsetSize = data[begin + 4] >> 4, lengthSize = data[begin + 4] & 15;
    const int baseSize = data[begin + 5] >> 4, indexSize = version >= 1 ? data[begin + 5] & 15 : 0;
    // ReadSized would also accept 2, so this check is what limits the widths to 0, 4 and 8.
    auto valid = [](int s) { return s == 0 || s == 4 || s == 8; };
    if (!valid(offsetSize) || !valid(lengthSize) || !valid(baseSize) || !valid(indexSize)) return;
    int64_t pos = begin + 6;
    uint64_t count = 0;
    if (!ReadSized(data, &pos, end, version == 2 ? 4 : 2, &count)) return;
    count = std::min<uint64_t>(count, kAvifMaxTableEntries);
    for (uint64_t e = 0; e < count; ++e) {
        // The entry is read whole before it changes the item, so a cut entry leaves no trace.
        VAvifItem entry{};
        uint64_t id = 0, method = 0, skipped = 0, extents = 0;
        if (!ReadSized(data, &pos, end, version == 2 ? 4 : 2, &id)) return;
        if (version >= 1) {
            if (!ReadSized(data, &pos, end, 2, &method)) return;
            method &= 15;
        }
        // The 2-byte data reference index and, further down, the extent index are read only to
        // move past them.
        if (!ReadSized(data, &pos, end, 2, &skipped) ||
            !ReadSized(data, &pos, end, baseSize, &entry.baseOffset) ||
            !ReadSized(data, &pos, end, 2, &extents))
            return;
        for (uint64_t x = 0; x < extents; ++x) {
            VAvifExtent extent{};
            if (!ReadSized(data, &pos, end, indexSize, &skipped) ||
                !ReadSized(data, &pos, end, offsetSize, &extent.offset) ||
                !ReadSized(data, &pos, end, lengthSize, &extent.length))
                return;
            // Extents beyond the cap are still read, because pos has to arrive at the next entry.
            if (entry.extentCount < kAvifMaxExtents) entry.extents[entry.extentCount++] = extent;
        }
        // A later entry for the same id replaces the earlier location. With no slot for the item,
        // the loop goes on to the next entry, whose position is already reached.
        VAvifItem* item = state.FindOrAddItem(uint32_t(id));
        if (!item) continue;
        item->hasLocation = 1;
        item->constructionMethod = uint8_t(method);
        item->baseOffset = entry.baseOffset;
        item->extentCount = entry.extentCount;
        std::memcpy(item->extents, entry.extents, sizeof(entry.extents));
    }
}

void VAvifFile::ParseProperties(const uint8_t* data, int64_t begin, int64_t end, VAvifParseState& state) {
    VIsoBoxReader reader(data, end, begin, end);
    VIsoBoxHeader box;
    while (state.propertyCount < kAvifMaxProperties && reader.Next(box)) {
        // Associations name properties by position counted from 1, so a box that is unknown or too
        // short still uses up a slot. Skipping it would shift the index of every property after
        // it. Slot 0 is left unused, since index 0 means no property.
        VAvifProperty& pr = state.properties[++state.propertyCount];
        const uint8_t* p = data + box.payloadOffset;
        const int64_t n = box.payloadSize;
        if (box.Is("ispe") && n >= 12) {
            pr.kind = kAvifPropertyIspe;
            pr.width = VLoadBe32(p + 4);
            pr.height = VLoadBe32(p + 8);
        } else if (box.Is("pixi") && n >= 5) {
            const uint8_t channels = p[4];
            if (channels != 0 && n >= 5 + int64_t(channels)) {
                pr.kind = kAvifPropertyPixi;
                // The depth of the first channel stands for all of them.
                pr.bitDepth = p[5];
                pr.monochrome = channels == 1;
            }
        } else if (box.Is("av1C") && n >= 3) {
            pr.kind = kAvifPropertyAv1C;
            const uint8_t flags = p[2];
            // Bit 0x40 marks high bit depth, and 0x20 matters only along with it: 0x60 gives 12,
            // 0x40 gives 10 and 0x20 alone gives 8.
            pr.bitDepth = (flags & 0x40) ? ((flags & 0x20) ? 12 : 10) : 8;
            pr.monochrome = (flags & 0x10) != 0;
            if (n >= 5) {
                // The configuration units after the 4 header bytes are not copied. The payload
                // points into the caller's data, so the state must not be used after that data is
                // gone; the same holds for ICC payloads.
                pr.payload = p + 4;
                pr.payloadLength = uint32_t(n - 4);
            }
        } else if (box.Is("auxC") && n >= 5) {
            pr.kind = kAvifPropertyAuxC;
            // An auxiliary type other than alpha is recorded too, with isAlpha false.
            // ParseItemReferences relies on that to drop an auxiliary item that isn't alpha.
            pr.isAlpha = StartsWith(p + 4, n - 4, "urn:mpeg:mpegB:cicp:systems:auxiliary:alpha") ||
                         StartsWith(p + 4, n - 4, "urn:mpeg:hevc:2015:auxid:1");
        } else if (box.Is("colr") && n >= 4) {
            if (std::memcmp(p, "nclx", 4) == 0 && n > 10) {
                pr.kind = kAvifPropertyNclx;
                pr.colourPrimaries = VLoadBe16(p + 4);
                pr.transferCharacteristics = VLoadBe16(p + 6);
                pr.matrixCoefficients = VLoadBe16(p + 8);
                pr.fullRange = (p[10] & 0x80) != 0;
            } else if ((std::memcmp(p, "prof", 4) == 0 || std::memcmp(p, "rICC", 4) == 0) && n >= 5) {
                pr.kind = kAvifPropertyIcc;
                pr.payload = p + 4;
                pr.payloadLength = uint32_t(n - 4);
            }
        } else if (box.Is("clap") && n >= 32) {
            pr.kind = kAvifPropertyClap;
            pr.widthN = VLoadBe32(p);
            pr.widthD = VLoadBe32(p + 4);
            pr.heightN = VLoadBe32(p + 8);
            pr.heightD = VLoadBe32(p + 12);
            // The offsets are signed, since the aperture's centre may lie on either side of the
            // image's centre; the other fields are read as unsigned.
            pr.horizOffN = int32_t(VLoadBe32(p + 16));
            pr.horizOffD = VLoadBe32(p + 20);
            pr.vertOffN = int32_t(VLoadBe32(p + 24));
            pr.vertOffD = VLoadBe32(p + 28);
        } else if (box.Is("irot") && n >= 1) {
            pr.kind = kAvifPropertyIrot;
            pr.rotation = p[0] & 3;
        } else if (box.Is("imir") && n >= 1) {
            pr.kind = kAvifPropertyImir;
            pr.mirrorAxis = p[0] & 1;
        }
    }
}

void VAvifFile::ParsePropertyAssociations(const uint8_t* data, int64_t begin, int64_t end,
                                          VAvifParseState& state) {
    if (end - begin < 8) return;
    const uint8_t version = data[begin];
    const bool wide = (data[begin + 3] & 1) != 0;
    const uint32_t count = std::min<uint32_t>(VLoadBe32(data + begin + 4), kAvifMaxTableEntries);
    int64_t pos = begin + 8;
    for (uint32_t e = 0; e < count; ++e) {
        uint64_t id = 0, n = 0;
        if (!ReadSized(data, &pos, end, version == 0 ? 2 : 4, &id)) return;
        if (end - pos < 1) return;
        n = data[pos++];
        const int64_t each = wide ? 2 : 1;
        // The whole list is checked against the box once, so the loop below can read its entries
        // without further tests.
        if (end - pos < int64_t(n) * each) return;
        VAvifItem* item = state.FindOrAddItem(uint32_t(id));
        for (uint64_t a = 0; a < n; ++a, pos += each) {
            // The top bit is the essential flag and is masked off: 0x83 refers to property 3, and
            // in wide form 0x8102 refers to property 258.
            const uint16_t index =
                wide ? uint16_t(VLoadBe16(data + pos) & 0x7fff) : uint16_t(data[pos] & 0x7f);
            // The loop header still advances pos here, so a dropped association doesn't disturb
            // the entries after it.
            if (index == 0 || !item || item->associationCount >= kAvifMaxAssociations) continue;
            item->associations[item->associationCount++] = index;
        }
    }
}

// Needs the primary id and the property associations to be in place already, which is why
// ParseBoxes calls it last.
void VAvifFile::ParseItemReferences(const uint8_t* data, int64_t begin, int64_t end, VAvifParseState& state) {
    if (end - begin < 4) return;
    const int idBytes = data[begin] == 0 ? 2 : 4;
    VIsoBoxReader reader(data, end, begin + 4, end);
    VIsoBoxHeader box;
    bool alphaSeen = false;
    while (reader.Next(box)) {
        int64_t pos = box.payloadOffset;
        const int64_t boxEnd = box.nextOffset;
        uint64_t from = 0, count = 0;
        // This also proves that all count ids lie inside the box, which toId doesn't check for
        // itself. A reference that fails is passed over and the next one is tried.
        if (!ReadSized(data, &pos, boxEnd, idBytes, &from) || !ReadSized(data, &pos, boxEnd, 2, &count) ||
            boxEnd - pos < int64_t(count) * idBytes)
            continue;
        const int64_t ids = pos;
        auto toId = [&](uint64_t i) {
            const uint8_t* p = data + ids + int64_t(i) * idBytes;
            return idBytes == 2 ? uint32_t(VLoadBe16(p)) : uint32_t(VLoadBe32(p));
        };
        if (box.Is("auxl")) {
            for (uint64_t i = 0; i < count; ++i) {
                if (!state.hasPrimary || toId(i) != state.primaryId) continue;
                // The first auxiliary item that refers to the primary one is taken as alpha. A
                // later one replaces it only if it has an "auxC" property of its own.
                if (!alphaSeen) {
                    alphaSeen = true;
                    state.hasAlpha = 1;
                    state.alphaId = uint32_t(from);
                } else if (state.ItemProperty(state.FindItem(uint32_t(from)), kAvifPropertyAuxC)) {
                    state.alphaId = uint32_t(from);
                }
            }
        } else if (box.Is("prem")) {
            // The primary item may stand on either side of the reference. With no primary item
            // declared, one such reference is enough.
            bool primary = !state.hasPrimary || from == state.primaryId;
            for (uint64_t i = 0; i < count && !primary; ++i) primary = toId(i) == state.primaryId;
            if (primary) state.premultiplied = 1;
        } else if (box.Is("dimg")) {
            const bool ofPrimary = state.hasPrimary && from == state.primaryId;
            // Two tile lists are kept: one for the primary item and one for the first other item
            // that has such a reference, which DecodeItem uses when the alpha item is a grid.
            VAvifTileList* list = ofPrimary ? &state.primaryTiles : &state.secondaryTiles;
            // A reference box counts at most 65,535 ids, so a grid of 256 x 256 cells lists its
            // tiles in more than one "dimg" box of the same item; they follow each other in order.
            if (list->Count() != 0 && list->fromId != uint32_t(from)) continue;
            list->fromId = uint32_t(from);
            for (uint64_t i = 0; i < count && list->Count() < kAvifMaxTiles; ++i)
                if (!list->toIds.Push(toId(i))) {
                    // A list that cannot grow ends the parse with overCap, and ParseBoxes then
                    // reports failure. Decoding a partial list would leave tiles out.
                    state.overCap = 1;
                    return;
                }
        }
    }
    // Runs after all references, when alphaId is final. An item with no "auxC" property is kept as
    // alpha; only one that declares another type is dropped.
    if (state.hasAlpha) {
        const VAvifProperty* aux = state.ItemProperty(state.FindItem(state.alphaId), kAvifPropertyAuxC);
        if (aux && !aux->isAlpha) state.hasAlpha = 0;
    }
}

bool VAvifFile::ParseBoxes(const uint8_t* data, int64_t length, VAvifParseState& state) {
    state.Reset();
    if (!data || length < kAvifMinFile || length > kAvifMaxFile) return false;
    if (!HasAvifBrand(data, int32_t(length))) return false;

    VIsoBoxReader top(data, length, 0, length);
    VIsoBoxHeader box, meta;
    bool haveMeta = false;
    while (top.Next(box)) {
        // The first "meta" box and the first non-empty "mdat" box count, and later ones are
        // ignored. "mdat" may stand before or after "meta"; it is kept for items that have no
        // location.
        if (box.Is("meta") && !haveMeta) {
            meta = box;
            haveMeta = true;
        } else if (box.Is("mdat") && !state.mdat && box.payloadSize > 0) {
            state.mdat = data + box.payloadOffset;
            state.mdatLength = uint32_t(std::min<int64_t>(box.payloadSize, kAvifMaxBytes));
        }
    }
    if (!haveMeta || meta.payloadSize <= 3) return false;

    bool haveIref = false;
    VIsoBoxHeader iref;
    // The children begin after the 4 bytes of version and flags, so the size test above asks for
    // at least those.
    VIsoBoxReader children(data, meta.nextOffset, meta.payloadOffset + 4, meta.nextOffset);
    while (children.Next(box)) {
        const uint8_t* p = data + box.payloadOffset;
        // The id has 16 bits in version 0 and 32 bits in later versions, which therefore need 8
        // bytes of payload. A box that is too short leaves the file without a primary item.
        if (box.Is("pitm") && box.payloadSize >= 6) {
            if (p[0] == 0) {
                state.primaryId = VLoadBe16(p + 4);
                state.hasPrimary = 1;
            } else if (box.payloadSize >= 8) {
                state.primaryId = VLoadBe32(p + 4);
                state.hasPrimary = 1;
            }
        } else if (box.Is("idat")) {
            state.idat = p;
            state.idatLength = uint32_t(std::min<int64_t>(box.payloadSize, kAvifMaxBytes));
        } else if (box.Is("iinf")) {
            ParseItemInfo(data, box.payloadOffset, box.nextOffset, state);
        } else if (box.Is("iloc")) {
            ParseItemLocations(data, box.payloadOffset, box.nextOffset, state);
        } else if (box.Is("iref")) {
            // Only remembered here: "pitm" and "iprp" may come later among the children, and the
            // references depend on both.
            iref = box;
            haveIref = true;
        } else if (box.Is("iprp")) {
            VIsoBoxReader props(data, box.nextOffset, box.payloadOffset, box.nextOffset);
            VIsoBoxHeader child;
            while (props.Next(child)) {
                if (child.Is("ipco")) ParseProperties(data, child.payloadOffset, child.nextOffset, state);
                else if (child.Is("ipma"))
                    ParsePropertyAssociations(data, child.payloadOffset, child.nextOffset, state);
            }
        }
    }
    if (haveIref) ParseItemReferences(data, iref.payloadOffset, iref.nextOffset, state);
    // Without a single property there is no image size, so the file counts as unusable.
    return state.propertyCount > 0 && !state.overCap;
}

// Works from the boxes alone and decodes no pixels. The result is meant to match the size
// DecodeImage delivers, so crop comes before rotation here too; mirroring is left out because it
// keeps the size. On failure info holds its default values.
bool VAvifFile::ProbeInfo(const uint8_t* data, int32_t length, VAvifInfo& info) {
    info = VAvifInfo{};
    AvifStateHolder holder;
    VAvifParseState* state = holder.Get();
    if (!state || !ParseBoxes(data, length, *state)) return false;
    const VAvifItem* primary = state->hasPrimary ? state->FindItem(state->primaryId) : nullptr;

    const VAvifProperty* ispe = PrimaryIspe(*state, primary);
    if (!ispe || !WithinPixelLimit(ispe->width, ispe->height)) return false;
    uint32_t w = ispe->width, h = ispe->height;
    if (primary) {
        const VAvifProperty* clap = state->ItemProperty(primary, kAvifPropertyClap);
        uint32_t cw, ch;
        if (clap && ApertureSize(*clap, w, h, &cw, &ch)) {
            w = cw;
            h = ch;
        }
        const VAvifProperty* irot = state->ItemProperty(primary, kAvifPropertyIrot);
        // Odd quarter turns swap the sides: 4000 x 3000 with rotation 1 is reported as 3000 x
        // 4000.
        if (irot && (irot->rotation & 1)) std::swap(w, h);
    }
    info.width = w;
    info.height = h;

    // The depth is sought from the closest source outwards: the item's own "av1C", that of its
    // first tile, since a grid item need not have one, the first in the file, then "pixi", and at
    // last 8 bits.
    const VAvifProperty* depth = state->ItemProperty(primary, kAvifPropertyAv1C);
    if (!depth && state->primaryTiles.Count() > 0)
        depth = state->ItemProperty(state->FindItem(state->primaryTiles.toIds[0]), kAvifPropertyAv1C);
    if (!depth) depth = state->FirstProperty(kAvifPropertyAv1C);
    if (!depth) {
        const VAvifProperty* pixi = state->ItemProperty(primary, kAvifPropertyPixi);
        if (pixi && pixi->bitDepth != 0) depth = pixi;
    }
    info.bitDepth = depth ? depth->bitDepth : 8;
    info.monochrome = depth && depth->monochrome;

    info.hasAlpha = state->hasAlpha != 0;
    // Alpha is also reported when some property in the file declares it, even if no reference ties
    // it to the primary item. Properties are counted from 1.
    for (int32_t i = 1; i <= state->propertyCount && !info.hasAlpha; ++i)
        info.hasAlpha = state->properties[i].kind == kAvifPropertyAuxC && state->properties[i].isAlpha;
    info.sequence = HasBrand(data, length, "avis");
    return true;
}

// Differs from ProbeInfo in two ways: the clean aperture is not applied, and the pixel limit is
// not checked. It can therefore still name the size of an image that ProbeInfo refuses as too
// large.
bool VAvifFile::DeclaredSize(const uint8_t* data, int32_t length, uint32_t* width, uint32_t* height) {
    if (!data || !width || !height || !HasAvifBrand(data, length)) return false;
    AvifStateHolder holder;
    VAvifParseState* state = holder.Get();
    if (!state || !ParseBoxes(data, length, *state)) return false;
    const VAvifItem* primary = state->hasPrimary ? state->FindItem(state->primaryId) : nullptr;
    const VAvifProperty* ispe = PrimaryIspe(*state, primary);
    if (!ispe || ispe->width == 0 || ispe->height == 0) return false;
    *width = ispe->width;
    *height = ispe->height;
    const VAvifProperty* irot = primary ? state->ItemProperty(primary, kAvifPropertyIrot) : nullptr;
    if (irot && (irot->rotation & 1)) std::swap(*width, *height);
    return true;
}

void VAvifFile::Reset() {
    SetLoaded(false);
    bytes_.Reset();
    info_ = VAvifInfo{};
}

// Drops the loaded file along with its info, so a failed Parse doesn't leave the previous file's
// contents behind.
bool VAvifFile::Fail(int32_t code, const char* message) {
    Reset();
    SetError(code, message);
    return false;
}

// Checks and stores the file without decoding it, so broken AV1 data shows up only in DecodeRgba.
bool VAvifFile::Parse(const uint8_t* data, int32_t length) {
    Reset();
    ClearError();
    if (!data || length < kAvifMinFile || length > kAvifMaxFile)
        return Fail(kErrorNotThisFormat, "not AVIF (invalid buffer size or NULL)");
    if (!HasAvifBrand(data, length)) return Fail(kErrorNotThisFormat, "not AVIF (ftyp brand mismatch)");
    VAvifInfo info;
    // ProbeInfo gives no reason for its false, so the boxes are parsed a second time, on this path
    // only, to tell too many items from a damaged file.
    if (!ProbeInfo(data, length, info)) {
        AvifStateHolder holder;
        if (holder.Get() && !ParseBoxes(data, length, *holder.Get()) && holder.Get()->overCap)
            return Fail(kErrorLimit, "AVIF file lists more items than are supported");
        return Fail(kErrorCorrupt, "AVIF box tree parse failed (meta/iprp/ipco/ispe)");
    }
    // A size that doesn't match is taken as a failed allocation. info_ and the loaded flag are set
    // only after this check.
    bytes_.InitFromBytes(data, uint32_t(length));
    if (bytes_.Size() != uint32_t(length)) return Fail(kErrorOutOfMemory, "AVIF raw buffer OOM");
    info_ = info;
    SetLoaded(true);
    return true;
}

// Returns the stored file bytes as they were parsed; nothing is encoded again.
VByteBuffer VAvifFile::Serialize() {
    if (!IsLoaded()) return VByteBuffer();
    return bytes_;
}

VVariantMap* VAvifFile::HeaderFields() {
    VVariantMap* map = VNew<VVariantMap>(7);
    if (!map) return nullptr;
    const bool ok = map->SetUInt32(1, info_.width) && map->SetUInt32(2, info_.height) &&
                    map->SetBool(3, info_.bitDepth) && map->SetBool(4, info_.monochrome) &&
                    map->SetBool(5, info_.hasAlpha) && map->SetBool(6, info_.sequence) &&
                    map->SetBytes(7, bytes_);
    // A map that could not be filled completely is released here, so the caller gets either all
    // seven entries or null.
    if (!ok) {
        VVariantMap::Release(map);
        return nullptr;
    }
    return map;
}

bool VAvifFile::DecodeRgba(VByteBuffer& pixels, int32_t& width, int32_t& height) {
    width = 0;
    height = 0;
    if (!IsLoaded() || info_.width == 0 || info_.height == 0) return false;
    return DecodeBuffer(bytes_, pixels, width, height);
}

bool VAvifFile::DecodeBuffer(const VByteBuffer& buffer, VByteBuffer& pixels, int32_t& width,
                             int32_t& height) {
    width = 0;
    height = 0;
    if (buffer.IsEmpty()) return false;
    return DecodeImage(buffer.Data(), int32_t(buffer.Size()), pixels, width, height);
}

// Finds the coded bytes of an item. With a single extent or the "mdat" fallback, out points into
// the file's data and nothing is copied; with several extents they are joined in owned. Both data
// and owned must therefore outlive the use of out.
bool VAvifFile::ReadItemData(const uint8_t* data, int64_t length, const VAvifParseState& state,
                             const VAvifItem* item, VByteBuffer& owned, const uint8_t*& out,
                             int64_t& outLength) {
    out = nullptr;
    outLength = 0;
    // An item without a location, or no item at all, gets the whole payload of the first "mdat"
    // box.
    if (!item || !item->hasLocation || item->extentCount < 1) {
        if (!state.mdat) return false;
        out = state.mdat;
        outLength = state.mdatLength;
        return true;
    }
    const uint8_t* source;
    uint64_t sourceLength;
    // Method 0 counts offsets from the start of the file, method 1 from the start of "idat". Other
    // methods are refused.
    if (item->constructionMethod == 0) {
        source = data;
        sourceLength = uint64_t(length);
    } else if (item->constructionMethod == 1) {
        if (!state.idat) return false;
        source = state.idat;
        sourceLength = state.idatLength;
    } else {
        return false;
    }
    if (item->extentCount == 1) {
        const VAvifExtent& e = item->extents[0];
        // The sum is unsigned and can wrap, which shows as a start below baseOffset.
        const uint64_t start = item->baseOffset + e.offset;
        if (start < item->baseOffset || start >= sourceLength) return false;
        uint64_t n = e.length;
        // A length of 0 means up to the end of the source: a start of 400 in 1000 bytes gives 600.
        if (n == 0) n = sourceLength - start;
        if (n > sourceLength - start || n > uint64_t(kAvifMaxBytes)) return false;
        out = source + start;
        outLength = int64_t(n);
        return true;
    }
    // The first pass checks every extent and adds up the lengths, so that the second can copy
    // without tests. A change to the checks here has to keep covering what the copy reads. An
    // extent of length 0 adds nothing in this case, unlike a single one.
    uint64_t total = 0;
    for (int32_t i = 0; i < item->extentCount; ++i) {
        const VAvifExtent& e = item->extents[i];
        const uint64_t start = item->baseOffset + e.offset;
        if (start < item->baseOffset || start > sourceLength || e.length > sourceLength - start) return false;
        total += e.length;
        if (total > uint64_t(kAvifMaxBytes)) return false;
    }
    if (total == 0) return false;
    owned.InitSized(uint32_t(total), false);
    if (owned.Size() != uint32_t(total)) return false;
    uint8_t* dst = owned.MutableData();
    for (int32_t i = 0; i < item->extentCount; ++i) {
        const VAvifExtent& e = item->extents[i];
        std::memcpy(dst, source + item->baseOffset + e.offset, size_t(e.length));
        dst += e.length;
    }
    out = owned.Data();
    outLength = int64_t(total);
    return true;
}

bool VAvifFile::DecodeAv1Item(const uint8_t* data, int64_t length, const VAvifParseState& state,
                              const VAvifItem* item, const VAvifProperty* fallbackNclx, VByteBuffer& pixels,
                              int32_t& width, int32_t& height) {
    width = height = 0;
    VByteBuffer owned;
    const uint8_t* coded = nullptr;
    int64_t codedLength = 0;
    if (!ReadItemData(data, length, state, item, owned, coded, codedLength)) return false;
    // The configuration units of "av1C" go to the decoder along with the item's data. An item
    // without its own property borrows the first one in the file.
    const VAvifProperty* config = state.ItemProperty(item, kAvifPropertyAv1C);
    if (!config) config = state.FirstProperty(kAvifPropertyAv1C);
    VAv1Picture picture;
    if (!VAv1Decode(coded, codedLength, &picture, config ? config->payload : nullptr,
                    config ? config->payloadLength : 0))
        return false;

    // The container's colour description wins over the stream's, except for an identity-coded
    // stream (its planes are not YCbCr) and an unspecified container matrix.
    const VAvifProperty* nclx = state.ItemProperty(item, kAvifPropertyNclx);
    if (!nclx) nclx = fallbackNclx;
    // -1 makes VAv1ToRgba use the picture's own value. With a container matrix of 2 the stream's
    // matrix stays in force, while the container's range flag still applies.
    int matrix = -1, fullRange = -1;
    if (nclx && picture.matrix_coefficients != 0) {
        if (nclx->matrixCoefficients != 2) matrix = nclx->matrixCoefficients;
        fullRange = nclx->fullRange;
    }
    if (!VAv1ToRgba(picture, pixels, matrix, fullRange)) return false;
    width = int32_t(picture.width);
    height = int32_t(picture.height);

    // The coded picture may be larger than the declared size, and the surplus is then cut off at
    // the right and bottom. A declared size that exceeds the picture on either side is ignored.
    const VAvifProperty* ispe = state.ItemProperty(item, kAvifPropertyIspe);
    if (ispe && ispe->width != 0 && ispe->height != 0 && ispe->width <= uint32_t(width) &&
        ispe->height <= uint32_t(height) &&
        (ispe->width < uint32_t(width) || ispe->height < uint32_t(height))) {
        if (!CropRgba(pixels, width, height, 0, 0, int32_t(ispe->width), int32_t(ispe->height))) {
            width = height = 0;
            return false;
        }
    }
    return true;
}

bool VAvifFile::DecodeItem(const uint8_t* data, int64_t length, VAvifParseState& state, const VAvifItem* item,
                           bool primary, VByteBuffer& pixels, int32_t& width, int32_t& height) {
    width = height = 0;
    // With no item known, ReadItemData falls back on the "mdat" payload, which is decoded as one
    // picture.
    if (!item) return DecodeAv1Item(data, length, state, nullptr, nullptr, pixels, width, height);
    const VAvifProperty* nclx = state.ItemProperty(item, kAvifPropertyNclx);
    if (std::memcmp(item->type, "grid", 4) != 0)
        return DecodeAv1Item(data, length, state, item, nclx, pixels, width, height);

    VByteBuffer owned;
    const uint8_t* p = nullptr;
    int64_t n = 0;
    // A grid's data is a version, flags, rows less one, columns less one, and the output size.
    // That makes 8 bytes with 16-bit sizes and 12 with 32-bit ones.
    if (!ReadItemData(data, length, state, item, owned, p, n) || n < 8 || p[0] != 0) return false;
    const bool wideSizes = (p[1] & 1) != 0;
    if (wideSizes && n < 12) return false;
    const int32_t rows = p[2] + 1, columns = p[3] + 1;
    const int64_t outWidth = wideSizes ? VLoadBe32(p + 4) : VLoadBe16(p + 4);
    const int64_t outHeight = wideSizes ? VLoadBe32(p + 8) : VLoadBe16(p + 6);
    const VAvifTileList& tiles = primary ? state.primaryTiles : state.secondaryTiles;
    // The tile count and the output size are checked before the canvas is allocated, because the
    // file can declare any size. The byte limit also keeps the 32-bit size below from overflowing.
    if (!WithinPixelLimit(uint64_t(outWidth), uint64_t(outHeight)) || rows * columns > tiles.Count() ||
        outWidth * outHeight * 4 > kAvifMaxBytes)
        return false;

    VByteBuffer canvas;
    // Starts at zero, so places that no tile covers stay transparent black.
    canvas.InitZeroed(uint32_t(outWidth * outHeight * 4));
    if (canvas.Size() != uint32_t(outWidth * outHeight * 4)) return false;
    int64_t pitchX = 0, pitchY = 0;
    for (int32_t t = 0; t < rows * columns; ++t) {
        const VAvifItem* tileItem = state.FindItem(tiles.toIds[t]);
        if (!tileItem) return false;
        VByteBuffer tile;
        int32_t tw = 0, th = 0;
        // Tiles go to DecodeAv1Item and not back to this method, so a grid inside a grid is not
        // expanded and the depth of calls stays fixed. The grid's colour description serves tiles
        // that have none.
        if (!DecodeAv1Item(data, length, state, tileItem, nclx, tile, tw, th)) return false;
        // The first tile sets the spacing for the whole grid; the others are placed by it whatever
        // their own size.
        if (t == 0) {
            pitchX = tw;
            pitchY = th;
        }
        const int64_t x0 = (t % columns) * pitchX, y0 = (t / columns) * pitchY;
        if (x0 >= outWidth || y0 >= outHeight) continue;
        // Tiles are cut at the canvas edge: with an output width of 1000 and tiles 512 wide, the
        // second column starts at 512 and copies 488 pixels per row.
        const int64_t cw = std::min<int64_t>(tw, outWidth - x0), ch = std::min<int64_t>(th, outHeight - y0);
        for (int64_t y = 0; y < ch; ++y)
            std::memcpy(canvas.MutableData() + ((y0 + y) * outWidth + x0) * 4, tile.Data() + y * tw * 4,
                        size_t(cw) * 4);
    }
    pixels.Swap(canvas);
    width = int32_t(outWidth);
    height = int32_t(outHeight);
    return true;
}

// Turns the image counter-clockwise by rotation quarter turns. On failure the image and its size
// stay unchanged.
bool VAvifFile::RotateImage(VByteBuffer& pixels, int32_t& width, int32_t& height, int rotation) {
    rotation &= 3;
    if (rotation == 0) return true;
    const int32_t w = width, h = height;
    const int32_t ow = rotation == 2 ? w : h, oh = rotation == 2 ? h : w;
    VByteBuffer out;
    out.InitSized(uint32_t(ow) * uint32_t(oh) * 4, false);
    if (out.Size() != uint32_t(ow) * uint32_t(oh) * 4) return false;
    const uint32_t* in = reinterpret_cast<const uint32_t*>(pixels.Data());
    uint32_t* dst = reinterpret_cast<uint32_t*>(out.MutableData());
    for (int32_t y = 0; y < oh; ++y) {
        for (int32_t x = 0; x < ow; ++x) {
            int32_t sx, sy;
            // The loop runs over the output and looks up the source of each pixel. For a 3 x 2
            // image and rotation 1 the output is 2 x 3, and its top left pixel comes from (2, 0),
            // the source's top right.
            if (rotation == 1) {
                sx = w - 1 - y;
                sy = x;
            } else if (rotation == 2) {
                sx = w - 1 - x;
                sy = h - 1 - y;
            } else {
                sx = y;
                sy = h - 1 - x;
            }
            std::memcpy(dst + int64_t(y) * ow + x, in + int64_t(sy) * w + sx, 4);
        }
    }
    pixels.Swap(out);
    width = ow;
    height = oh;
    return true;
}

// Works on a local image and swaps it into pixels at the very end, so on failure pixels keeps its
// former contents while width and height are 0.
bool VAvifFile::DecodeImage(const uint8_t* data, int32_t length, VByteBuffer& pixels, int32_t& width,
                            int32_t& height) {
    width = height = 0;
    if (!data || length < kAvifMinFile) return false;
    AvifStateHolder holder;
    VAvifParseState* state = holder.Get();
    if (!state || !ParseBoxes(data, length, *state)) return false;
    // Without a declared primary item the first item is used. If there are no items either,
    // primary stays null, and the properties applied further down are skipped.
    const VAvifItem* primary = nullptr;
    if (state->hasPrimary) primary = state->FindItem(state->primaryId);
    else if (state->ItemCount() > 0) primary = &state->Item(0);

    VByteBuffer image;
    int32_t w = 0, h = 0;
    if (!DecodeItem(data, length, *state, primary, true, image, w, h)) return false;

    // A missing alpha item leaves the image's alpha as it is, but one that is present and cannot
    // be decoded fails the whole image.
    if (state->hasAlpha) {
        if (const VAvifItem* alphaItem = state->FindItem(state->alphaId)) {
            VByteBuffer alpha;
            int32_t aw = 0, ah = 0;
            if (!DecodeItem(data, length, *state, alphaItem, false, alpha, aw, ah)) return false;
            // Alpha is taken from the red channel of the decoded alpha picture. If the two sizes
            // differ, only the shared top left area is filled; nothing is scaled.
            const int32_t cw = std::min(w, aw), ch = std::min(h, ah);
            for (int32_t y = 0; y < ch; ++y)
                for (int32_t x = 0; x < cw; ++x)
                    image.MutableData()[(int64_t(y) * w + x) * 4 + 3] =
                        alpha.Data()[(int64_t(y) * aw + x) * 4];
            // Has to follow the alpha copy, since it divides by the new values, and to precede the
            // profile conversion, which then works on straight colours.
            if (state->premultiplied) Premultiply(image.MutableData(), int64_t(w) * h);
        }
    }

    if (primary) {
        // The result is ignored on purpose: a profile that cannot be applied doesn't fail the
        // decoding.
        const VAvifProperty* icc = state->ItemProperty(primary, kAvifPropertyIcc);
        if (icc && icc->payloadLength > 0)
            (void)VIccConvertToSrgb(icc->payload, int32_t(icc->payloadLength), image.MutableData(), w * h);
        const VAvifProperty* clap = state->ItemProperty(primary, kAvifPropertyClap);
        uint32_t cw = 0, ch = 0;
        if (clap && ApertureSize(*clap, uint32_t(w), uint32_t(h), &cw, &ch)) {
            int64_t x0 = ApertureOrigin(uint32_t(w), cw, clap->horizOffN, clap->horizOffD);
            int64_t y0 = ApertureOrigin(uint32_t(h), ch, clap->vertOffN, clap->vertOffD);
            // The offset may push the region past an edge, so the origin is clamped: 80 columns
            // out of 100 can start at 0 to 20. ApertureSize has made sure that cw and ch fit, as
            // std::clamp needs a lower bound no greater than the upper.
            x0 = std::clamp<int64_t>(x0, 0, w - int64_t(cw));
            y0 = std::clamp<int64_t>(y0, 0, h - int64_t(ch));
            if ((int64_t(cw) != w || int64_t(ch) != h) &&
                !CropRgba(image, w, h, int32_t(x0), int32_t(y0), int32_t(cw), int32_t(ch)))
                return false;
        }
        // Crop, rotation and mirroring run in this fixed order, whatever order the file lists them
        // in. Swapping them would give another picture, because the aperture refers to the
        // unrotated image and the mirror axis to the rotated one.
        const VAvifProperty* irot = state->ItemProperty(primary, kAvifPropertyIrot);
        if (irot && irot->rotation != 0 && !RotateImage(image, w, h, irot->rotation)) return false;
        const VAvifProperty* imir = state->ItemProperty(primary, kAvifPropertyImir);
        if (imir) Mirror(image.MutableData(), w, h, imir->mirrorAxis);
    }
    pixels.Swap(image);
    width = w;
    height = h;
    return true;
}
