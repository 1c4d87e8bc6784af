#include "File/Image/VAvifFile.h"

#include "Base/Buffer/VByteOrder.h"

#include <cstring>

namespace {

constexpr int32_t kMaxFile = 0x40000000;
constexpr int64_t kMaxPixels = int64_t(1) << 28;

// One box inside [begin, end): the header is read and the box must end inside the range.
struct Box {
    char type[4];
    int64_t body;  // first byte after the header
    int64_t end;
};

// Reads the box at *pos and advances past it; false when the header or body does not fit.
bool NextBox(const uint8_t* data, int64_t* pos, int64_t end, Box* box) {
    const int64_t at = *pos;
    if (at + 8 > end) return false;
    uint64_t size = VLoadBe32(data + at);
    int64_t header = 8;
    if (size == 1) {
        if (at + 16 > end) return false;
        size = uint64_t(VLoadBe32(data + at + 8)) << 32 | VLoadBe32(data + at + 12);
        header = 16;
    } else if (size == 0) {
        size = uint64_t(end - at);
    }
    if (size < uint64_t(header) || size > uint64_t(end - at)) return false;
    std::memcpy(box->type, data + at + 4, 4);
    box->body = at + header;
    box->end = at + int64_t(size);
    *pos = box->end;
    return true;
}

bool IsType(const Box& b, const char* t) { return std::memcmp(b.type, t, 4) == 0; }

// The properties the displayed size depends on.
struct Property {
    enum Kind { kOther, kIspe, kClap, kIrot } kind = kOther;
    uint32_t width = 0, height = 0;  // ispe
    uint32_t clap[8] = {};           // clap: width N/D, height N/D, offsets (unused here)
    uint32_t angle = 0;              // irot: multiples of 90 degrees anticlockwise
};

constexpr int32_t kMaxProperties = 256;

}  // namespace

bool VAvifFile::HasAvifBrand(const uint8_t* data, int32_t length) {
    if (!data || length < 16 || length > kMaxFile) return false;
    if (std::memcmp(data + 4, "ftyp", 4) != 0) return false;
    const uint32_t size = VLoadBe32(data);
    if (size == 1) return false;
    const int64_t end = size >= 16 && size <= uint32_t(length) ? int64_t(size) : int64_t(length);
    auto isBrand = [](const uint8_t* p) {
        return std::memcmp(p, "avif", 4) == 0 || std::memcmp(p, "avis", 4) == 0;
    };
    if (isBrand(data + 8)) return true;
    for (int64_t off = 16; off + 4 <= end; off += 4)
        if (isBrand(data + off)) return true;
    return false;
}

void VAvifFile::Reset() {
    SetLoaded(false);
    bytes_.Reset();
    width_ = height_ = 0;
}

bool VAvifFile::Fail(int32_t code, const char* message) {
    Reset();
    SetError(code, message);
    return false;
}

bool VAvifFile::Parse(const uint8_t* data, int32_t length) {
    Reset();
    ClearError();
    if (!data || length < 16 || length > kMaxFile)
        return Fail(kErrorNotThisFormat, "not AVIF (invalid buffer size or NULL)");
    if (!HasAvifBrand(data, length)) return Fail(kErrorNotThisFormat, "not AVIF (ftyp brand mismatch)");
    const char* treeFailed = "AVIF box tree parse failed (meta/iprp/ipco/ispe)";

    // Top level: the "meta" box (a full box: 4 bytes of version and flags before its children).
    int64_t pos = 0;
    Box box{};
    bool haveMeta = false;
    Box meta{};
    while (NextBox(data, &pos, length, &box)) {
        if (IsType(box, "meta")) {
            meta = box;
            haveMeta = true;
            break;
        }
    }
    if (!haveMeta || meta.body + 4 > meta.end) return Fail(kErrorCorrupt, treeFailed);

    uint32_t primary = 0;
    bool havePrimary = false;
    Box ipco{}, ipma{};
    bool haveIpco = false, haveIpma = false;
    pos = meta.body + 4;
    while (NextBox(data, &pos, meta.end, &box)) {
        if (IsType(box, "pitm")) {
            // Full box; the item id is 16-bit in version 0 and 32-bit after.
            if (box.body + 4 > box.end) continue;
            const uint8_t version = data[box.body];
            if (version == 0 && box.body + 6 <= box.end) {
                primary = VLoadBe16(data + box.body + 4);
                havePrimary = true;
            } else if (version != 0 && box.body + 8 <= box.end) {
                primary = VLoadBe32(data + box.body + 4);
                havePrimary = true;
            }
        } else if (IsType(box, "iprp")) {
            int64_t p = box.body;
            Box child{};
            while (NextBox(data, &p, box.end, &child)) {
                if (IsType(child, "ipco") && !haveIpco) {
                    ipco = child;
                    haveIpco = true;
                } else if (IsType(child, "ipma") && !haveIpma) {
                    ipma = child;
                    haveIpma = true;
                }
            }
        }
    }
    if (!haveIpco) return Fail(kErrorCorrupt, treeFailed);

    // Properties are numbered from 1 in ipco order.
    Property props[kMaxProperties];
    int32_t propCount = 0;
    pos = ipco.body;
    while (propCount < kMaxProperties && NextBox(data, &pos, ipco.end, &box)) {
        Property& pr = props[propCount++];
        const int64_t n = box.end - box.body;
        if (IsType(box, "ispe") && n >= 12) {
            pr.kind = Property::kIspe;
            pr.width = VLoadBe32(data + box.body + 4);
            pr.height = VLoadBe32(data + box.body + 8);
        } else if (IsType(box, "clap") && n >= 32) {
            pr.kind = Property::kClap;
            for (int i = 0; i < 8; ++i) pr.clap[i] = VLoadBe32(data + box.body + 4 * i);
        } else if (IsType(box, "irot") && n >= 1) {
            pr.kind = Property::kIrot;
            pr.angle = data[box.body] & 3;
        }
    }

    // Properties associated with the primary item (ipma); without them, the first ispe stands.
    const Property* ispe = nullptr;
    const Property* clap = nullptr;
    const Property* irot = nullptr;
    if (havePrimary && haveIpma && ipma.body + 8 <= ipma.end) {
        const uint8_t version = data[ipma.body];
        const bool wideIndex = (data[ipma.body + 3] & 1) != 0;
        const uint32_t entries = VLoadBe32(data + ipma.body + 4);
        int64_t p = ipma.body + 8;
        for (uint32_t e = 0; e < entries; ++e) {
            const int64_t idBytes = version < 1 ? 2 : 4;
            if (p + idBytes + 1 > ipma.end) break;
            const uint32_t item = version < 1 ? VLoadBe16(data + p) : VLoadBe32(data + p);
            p += idBytes;
            const uint32_t count = data[p++];
            const int64_t each = wideIndex ? 2 : 1;
            if (p + each * count > ipma.end) break;
            if (item == primary) {
                for (uint32_t a = 0; a < count; ++a) {
                    const uint32_t index =
                        wideIndex ? (VLoadBe16(data + p + 2 * a) & 0x7fff) : (data[p + a] & 0x7fu);
                    if (index == 0 || index > uint32_t(propCount)) continue;
                    const Property* pr = &props[index - 1];
                    if (pr->kind == Property::kIspe && !ispe) ispe = pr;
                    if (pr->kind == Property::kClap && !clap) clap = pr;
                    if (pr->kind == Property::kIrot && !irot) irot = pr;
                }
                break;
            }
            p += each * count;
        }
    }
    if (!ispe) {
        for (int32_t i = 0; i < propCount && !ispe; ++i)
            if (props[i].kind == Property::kIspe) ispe = &props[i];
    }
    if (!ispe || ispe->width == 0 || ispe->height == 0) return Fail(kErrorCorrupt, treeFailed);

    int64_t w = ispe->width, h = ispe->height;
    if (clap) {
        // Clean aperture width and height are fractions; a usable one crops, anything else is ignored.
        if (clap->clap[1] != 0 && clap->clap[3] != 0) {
            const int64_t cw = int64_t(clap->clap[0]) / clap->clap[1];
            const int64_t ch = int64_t(clap->clap[2]) / clap->clap[3];
            if (cw > 0 && cw <= w && ch > 0 && ch <= h) {
                w = cw;
                h = ch;
            }
        }
    }
    if (irot && (irot->angle & 1)) {
        const int64_t t = w;
        w = h;
        h = t;
    }
    if (w * h > kMaxPixels) return Fail(kErrorCorrupt, treeFailed);

    bytes_.InitFromBytes(data, uint32_t(length));
    if (bytes_.Size() != uint32_t(length)) return Fail(kErrorOutOfMemory, "AVIF raw buffer OOM");
    width_ = int32_t(w);
    height_ = int32_t(h);
    SetLoaded(true);
    return true;
}

VByteBuffer VAvifFile::Serialize() {
    if (!IsLoaded()) return VByteBuffer();
    return bytes_;
}

bool VAvifFile::DecodeRgba(VByteBuffer& pixels, int32_t& width, int32_t& height) {
    (void)pixels;
    width = 0;
    height = 0;
    if (!IsLoaded() || width_ <= 0 || height_ <= 0) return false;
    // No AV1 decoder is built in: every body is reported as undecodable.
    return false;
}
