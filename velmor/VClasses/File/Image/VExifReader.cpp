#include "File/Image/VExifReader.h"

#include "Base/Buffer/VByteOrder.h"

#include <cstring>

namespace {

constexpr int64_t kMaxInput = int64_t(1) << 30;

}  // namespace

VExifReader::VExifReader() = default;
VExifReader::~VExifReader() = default;

int32_t VExifReader::Clear() {
    data_.Reset();
    bigEndian_ = false;
    parsed_ = false;
    ifd0Count_ = exifCount_ = gpsCount_ = 0;
    return 0;
}

bool VExifReader::HasTiffMagic(const uint8_t* data, int32_t length) {
    if (!data || length < 8) return false;
    return (data[0] == 'I' && data[1] == 'I' && data[2] == 42 && data[3] == 0) ||
           (data[0] == 'M' && data[1] == 'M' && data[2] == 0 && data[3] == 42);
}

bool VExifReader::ParseHeader(const uint8_t* data, int32_t length, bool* bigEndian, uint32_t* firstIfd) {
    if (!HasTiffMagic(data, length)) return false;
    bool be = data[0] == 'M';
    uint32_t first = VLoad32(data + 4, be);
    if (first < 8 || uint64_t(first) + 2 > uint64_t(length)) return false;
    if (bigEndian) *bigEndian = be;
    if (firstIfd) *firstIfd = first;
    return true;
}

bool VExifReader::ReadIfd(const uint8_t* data, int32_t length, uint32_t offset, bool bigEndian,
                          VExifEntry* entries, int32_t maxEntries, int32_t* count, uint32_t* next) {
    if (count) *count = 0;
    if (next) *next = 0;
    if (!data || length <= 0 || !entries || uint64_t(offset) + 2 > uint64_t(length)) return false;
    uint32_t n = VLoad16(data + offset, bigEndian);
    if (n == 0 || int64_t(n) > maxEntries) return false;
    uint64_t end = uint64_t(offset) + 2 + uint64_t(12) * n;
    if (end > uint64_t(length)) return false;
    for (uint32_t i = 0; i < n; ++i) {
        const uint8_t* p = data + offset + 2 + 12 * i;
        VExifEntry& e = entries[i];
        e.tag = VLoad16(p, bigEndian);
        e.type = VLoad16(p + 2, bigEndian);
        e.count = VLoad32(p + 4, bigEndian);
        std::memcpy(e.raw, p + 8, 4);
        e.value = VLoad32(p + 8, bigEndian);
    }
    if (count) *count = int32_t(n);
    if (next && end + 4 <= uint64_t(length)) *next = VLoad32(data + end, bigEndian);
    return true;
}

bool VExifReader::ReadInlineValue(const VExifEntry& entry, bool bigEndian, uint32_t* value) {
    if (entry.count != 1) return false;
    uint32_t v;
    switch (entry.type) {
    case 1: v = entry.raw[0]; break;
    case 3: v = VLoad16(entry.raw, bigEndian); break;
    case 4: v = entry.value; break;
    default: return false;
    }
    if (value) *value = v;
    return true;
}

const VExifEntry* VExifReader::FindTag(const VExifEntry* entries, int32_t count, uint16_t tag) {
    for (int32_t i = 0; entries && i < count; ++i)
        if (entries[i].tag == tag) return &entries[i];
    return nullptr;
}

bool VExifReader::ParseTiff(const uint8_t* data, int32_t length) {
    Clear();
    bool be = false;
    uint32_t first = 0;
    if (!data || length < 8 || length > kMaxInput || !ParseHeader(data, length, &be, &first)) return false;
    bigEndian_ = be;
    data_ = VByteBuffer::FromBytes(data, uint32_t(length));
    if (data_.Size() != uint32_t(length)) {
        Clear();
        return false;
    }
    const uint8_t* d = data_.Data();
    if (!ReadIfd(d, length, first, be, ifd0_, 256, &ifd0Count_, nullptr)) {
        Clear();
        return false;
    }
    uint32_t offset;
    const VExifEntry* e = FindTag(ifd0_, ifd0Count_, 34665);
    if (e && ReadInlineValue(*e, be, &offset) &&
        !ReadIfd(d, length, offset, be, exif_, 128, &exifCount_, nullptr))
        exifCount_ = 0;
    e = FindTag(ifd0_, ifd0Count_, 34853);
    if (e && ReadInlineValue(*e, be, &offset) &&
        !ReadIfd(d, length, offset, be, gps_, 64, &gpsCount_, nullptr))
        gpsCount_ = 0;
    parsed_ = true;
    return true;
}

bool VExifReader::ParseJpeg(const uint8_t* data, int32_t length) {
    Clear();
    if (!data || length < 4 || length > kMaxInput || data[0] != 0xFF || data[1] != 0xD8) return false;
    int64_t pos = 2;
    while (pos + 2 <= length) {
        if (data[pos] != 0xFF) {
            ++pos;
            continue;
        }
        while (pos < length && data[pos] == 0xFF) ++pos;
        if (pos >= length) return false;
        uint8_t marker = data[pos++];
        if (marker == 0xD9 || marker == 0xDA) return false;
        if (marker == 0x00 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8)) continue;
        if (pos + 2 > length) return false;
        uint32_t segment = (uint32_t(data[pos]) << 8) | data[pos + 1];
        if (segment < 2 || pos + int64_t(segment) > length) return false;
        const uint8_t* payload = data + pos + 2;
        if (marker == 0xE1 && segment >= 8 && std::memcmp(payload, "Exif\0\0", 6) == 0 &&
            ParseTiff(payload + 6, int32_t(segment - 8)))
            return true;
        pos += segment;
    }
    return false;
}

int32_t VExifReader::GetColorSpace() const {
    if (!parsed_) return 0;
    const VExifEntry* e = FindTag(exif_, exifCount_, 40961);
    uint32_t v = 0;
    if (!e || !ReadInlineValue(*e, bigEndian_, &v)) return 0;
    return int32_t(v);
}

bool VExifReader::ExtractRawPreviewJpeg(const uint8_t* data, int32_t length, VByteBuffer& out) {
    if (!data || length < 8 || length > kMaxInput) return false;
    VExifReader* reader = VNew<VExifReader>();
    if (!reader) return false;
    bool ok = reader->ParseTiff(data, length) && reader->data_.Size() > 7;
    bool be = reader->bigEndian_;
    VDelete(reader);
    uint32_t first = 0;
    if (!ok || !ParseHeader(data, length, &be, &first)) return false;

    VExifEntry* entries = static_cast<VExifEntry*>(VMalloc(sizeof(VExifEntry) * 256));
    if (!entries) return false;
    uint32_t queue[64];
    uint32_t done[64];
    int32_t queued = 0, read = 0;
    queue[queued++] = first;
    uint32_t bestOffset = 0, bestLength = 0;
    auto push = [&](uint32_t offset) {
        if (queued < 64) queue[queued++] = offset;
    };
    for (int32_t q = 0; q < queued && read < 64; ++q) {
        uint32_t offset = queue[q];
        if (offset == 0 || uint64_t(offset) + 2 > uint64_t(length)) continue;
        bool seen = false;
        for (int32_t i = 0; i < read; ++i) seen |= done[i] == offset;
        if (seen) continue;
        done[read++] = offset;
        int32_t count = 0;
        uint32_t next = 0;
        if (!ReadIfd(data, length, offset, be, entries, 256, &count, &next)) continue;
        auto consider = [&](const VExifEntry* oe, const VExifEntry* le) {
            uint32_t o, l;
            if (!oe || !le || !ReadInlineValue(*oe, be, &o) || !ReadInlineValue(*le, be, &l)) return;
            if (l < 2 || uint64_t(o) + l > uint64_t(length) || data[o] != 0xFF || data[o + 1] != 0xD8) return;
            if (l > bestLength) {
                bestLength = l;
                bestOffset = o;
            }
        };
        consider(FindTag(entries, count, 513), FindTag(entries, count, 514));
        uint32_t compression = 0;
        const VExifEntry* ce = FindTag(entries, count, 259);
        if (ce && ReadInlineValue(*ce, be, &compression) && (compression == 6 || compression == 7))
            consider(FindTag(entries, count, 273), FindTag(entries, count, 279));
        if (next != 0) push(next);
        const VExifEntry* sub = FindTag(entries, count, 330);
        if (sub && sub->count >= 1 && sub->count <= 64) {
            if (sub->count == 1) {
                push(sub->value);
            } else if (uint64_t(sub->value) + uint64_t(4) * sub->count <= uint64_t(length)) {
                for (uint32_t i = 0; i < sub->count; ++i) {
                    uint32_t o = VLoad32(data + sub->value + 4 * i, be);
                    if (o != 0) push(o);
                }
            }
        }
    }
    VFree(entries);
    if (bestLength < 2) return false;
    VByteBuffer copy = VByteBuffer::FromBytes(data + bestOffset, bestLength);
    if (copy.Size() != bestLength) return false;
    out = static_cast<VByteBuffer&&>(copy);
    return true;
}
