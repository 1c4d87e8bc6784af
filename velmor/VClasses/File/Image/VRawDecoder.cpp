#include "File/Image/VRawDecoder.h"

#include <cstring>

namespace {

struct Reader {
    const uint8_t* data;
    uint64_t length;
    bool be;
    uint16_t U16(uint64_t at) const {
        const uint8_t* p = data + at;
        return be ? uint16_t((p[0] << 8) | p[1]) : uint16_t((p[1] << 8) | p[0]);
    }
    uint32_t U32(uint64_t at) const {
        const uint8_t* p = data + at;
        return be ? (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3]
                  : (uint32_t(p[3]) << 24) | (uint32_t(p[2]) << 16) | (uint32_t(p[1]) << 8) | p[0];
    }
};

// One IFD entry (TIFF 6.0 §2): where its 4-byte value field is, and what it says.
struct Entry {
    bool present = false;
    uint16_t type = 4;
    uint32_t count = 0;
    uint32_t value = 0;  // SHORT count 1: the 16-bit value; otherwise the 32-bit field
    uint64_t field = 0;  // file offset of the value field
};

constexpr uint16_t kShort = 3, kLong = 4;

// The i-th element of a SHORT or LONG array at offset, which must lie inside the file.
bool ArrayValue(const Reader& r, uint16_t type, uint64_t offset, uint32_t i, uint32_t* out) {
    uint64_t size = type == kShort ? 2 : 4;
    if (offset + (uint64_t(i) + 1) * size > r.length) return false;
    *out = type == kShort ? r.U16(offset + i * size) : r.U32(offset + i * size);
    return true;
}

}  // namespace

bool VRawDecoder::Decode(const uint8_t* data, int32_t length, int32_t* width, int32_t* height,
                         VByteBuffer* pixels) {
    if (!data || length < 16 || !width || !height || !pixels) return false;
    Reader r{data, uint64_t(length), !(data[0] == 'I' && data[1] == 'I')};
    uint64_t ifd = r.U32(4);
    if (ifd < 8 || ifd + 2 > r.length) return false;
    uint32_t entries = r.U16(ifd);
    if (entries < 1 || entries > 512 || ifd + 2 + uint64_t(entries) * 12 > r.length) return false;

    Entry e[9];  // width, height, bits, compression, photometric, offsets, samples, counts, (unused)
    uint8_t pattern[4] = {0, 1, 1, 2};
    uint32_t whiteTag = 0;
    for (uint32_t i = 0; i < entries; ++i) {
        uint64_t at = ifd + 2 + uint64_t(i) * 12;
        uint16_t tag = r.U16(at);
        Entry x;
        x.present = true;
        x.type = r.U16(at + 2);
        x.count = r.U32(at + 4);
        x.field = at + 8;
        x.value = (x.type == kShort && x.count == 1) ? r.U16(at + 8) : r.U32(at + 8);
        int slot = -1;
        switch (tag) {
        case 256: slot = 0; break;
        case 257: slot = 1; break;
        case 258: slot = 2; break;
        case 259: slot = 3; break;
        case 262: slot = 4; break;
        case 273: slot = 5; break;
        case 277: slot = 6; break;
        case 279: slot = 7; break;
        case 33422:
            if (x.count == 4) std::memcpy(pattern, data + at + 8, 4);
            break;
        case 50717:
            // DNG WhiteLevel: inline when single, else the first SHORT or LONG it points to.
            whiteTag = 0;
            if (x.count == 1) whiteTag = x.value;
            else if ((x.type == kShort || x.type == kLong) && !ArrayValue(r, x.type, x.value, 0, &whiteTag))
                whiteTag = 0;
            break;
        default: break;
        }
        if (slot >= 0) e[slot] = x;
    }
    uint64_t w = e[0].present ? e[0].value : 0;
    uint64_t h = e[1].present ? e[1].value : 0;
    uint32_t bits = 8;
    if (e[2].present) {
        if (e[2].count == 1) bits = e[2].value;
        else if (!(e[2].type == kShort && ArrayValue(r, kShort, e[2].value, 0, &bits))) bits = 8;
    }
    uint32_t compression = e[3].present ? e[3].value : 1;
    uint32_t photometric = e[4].present ? e[4].value : 0;
    uint32_t samples = e[6].present ? e[6].value : 1;
    Entry offsets = e[5];
    if (!offsets.present) offsets.type = kLong;
    Entry counts = e[7];
    if (!counts.present) counts.type = kLong;

    // TIFF/EP CFA (32803) and DNG LinearRaw (34892), uncompressed.
    bool cfa = photometric == 32803, linear = photometric == 34892;
    if (compression != 1 || (!cfa && !linear) || w < 2 || h < 2) return false;
    if (w * h > (uint64_t(1) << 28) || w * h * 4 > (uint64_t(1) << 30)) return false;
    if (bits != 8 && bits != 16) return false;
    if (cfa && samples != 1) return false;
    if (linear && !(samples == 1 || (samples >= 3 && samples <= 8))) return false;
    uint64_t bytesPerSample = bits / 8;
    uint64_t rawSize = w * h * samples * bytesPerSample;
    if (rawSize < 1 || rawSize > (uint64_t(1) << 29)) return false;
    uint32_t strips = offsets.count;
    if (strips < 1) return false;

    const uint8_t* raw = nullptr;
    VByteBuffer copy;
    if (strips == 1) {
        uint64_t start = offsets.value;
        if (start == 0 || start + rawSize > r.length) return false;
        raw = data + start;
    } else {
        if (strips > 65536 || counts.count != strips) return false;
        if (offsets.type != kShort && offsets.type != kLong) return false;
        if (counts.type != kShort && counts.type != kLong) return false;
        auto strip = [&](uint32_t i, uint32_t* start, uint32_t* size) {
            // Two SHORTs fit in the value field itself.
            if (offsets.type == kShort && strips == 2) *start = r.U16(offsets.field + 2 * i);
            else if (!ArrayValue(r, offsets.type, offsets.value, i, start)) return false;
            if (counts.type == kShort && strips == 2) *size = r.U16(counts.field + 2 * i);
            else if (!ArrayValue(r, counts.type, counts.value, i, size)) return false;
            return *size != 0 && uint64_t(*start) + *size <= r.length;
        };
        // The strips are checked before the sample buffer is made, so that a file whose strips
        // cannot fill it fails without a large allocation.
        uint64_t filled = 0;
        uint32_t used = 0;
        for (uint32_t start, size; used < strips && filled < rawSize; ++used) {
            if (!strip(used, &start, &size)) return false;
            filled += size;
        }
        if (filled < rawSize) return false;
        copy = VByteBuffer::Zeroed(uint32_t(rawSize));
        if (copy.Size() != rawSize) return false;
        uint8_t* dst = copy.MutableData();
        filled = 0;
        for (uint32_t i = 0, start, size; i < used; ++i) {
            if (!strip(i, &start, &size)) return false;
            uint64_t take = size < rawSize - filled ? size : rawSize - filled;
            std::memcpy(dst + filled, data + start, take);
            filled += take;
        }
        raw = dst;
    }

    uint64_t sampleCount = w * h * samples;
    auto sample16 = [&](uint64_t i) {
        return r.be ? uint32_t((raw[2 * i] << 8) | raw[2 * i + 1])
                    : uint32_t((raw[2 * i + 1] << 8) | raw[2 * i]);
    };
    uint32_t white = 65535;
    if (bits == 16) {
        if (whiteTag >= 255 && whiteTag <= 65535) {
            white = whiteTag;
        } else {
            // Estimate the sensor's range from a sparse sample of the data.
            uint64_t step = sampleCount / 16384 > 1 ? sampleCount / 16384 : 1;
            uint32_t m = 0;
            for (uint64_t i = 0; i < sampleCount; i += step) m = sample16(i) > m ? sample16(i) : m;
            if (m < 255 || m > 32767) white = 65535;
            else if (m <= 4095) white = 4095;
            else if (m <= 16383) white = 16383;
            else white = m;
        }
    }
    auto value8 = [&](uint64_t i) -> uint32_t {
        if (bits == 8) return raw[i];
        uint32_t v = sample16(i);
        if (white == 65535) return v >> 8;
        uint32_t s = (v * 255 + white / 2) / white;
        return s > 255 ? 255 : s;
    };

    VByteBuffer out = VByteBuffer::Zeroed(uint32_t(w * h * 4));
    if (out.Size() != w * h * 4) return false;
    uint8_t* o = out.MutableData();
    if (linear && samples >= 3) {
        for (uint64_t i = 0; i < w * h; ++i) {
            for (uint32_t c = 0; c < 3; ++c) {
                uint64_t s = i * samples + c;
                o[i * 4 + c] = bits == 8 ? raw[s] : uint8_t(sample16(s) >> 8);
            }
            o[i * 4 + 3] = 255;
        }
    } else {
        static constexpr uint32_t kWeights[3][3] = {{1, 2, 1}, {2, 4, 2}, {1, 2, 1}};
        for (uint64_t y = 0; y < h; ++y) {
            for (uint64_t x = 0; x < w; ++x) {
                uint32_t sum[3] = {0, 0, 0}, weight[3] = {0, 0, 0};
                for (int dy = -1; dy <= 1; ++dy) {
                    uint64_t ny = (y == 0 && dy < 0) ? 0 : (y + 1 == h && dy > 0) ? y : y + dy;
                    for (int dx = -1; dx <= 1; ++dx) {
                        uint64_t nx = (x == 0 && dx < 0) ? 0 : (x + 1 == w && dx > 0) ? x : x + dx;
                        uint8_t colour = pattern[(ny % 2) * 2 + (nx % 2)];
                        if (colour > 2) continue;
                        uint32_t wt = kWeights[dy + 1][dx + 1];
                        sum[colour] += wt * value8(ny * w + nx);
                        weight[colour] += wt;
                    }
                }
                uint8_t* p = o + (y * w + x) * 4;
                for (int c = 0; c < 3; ++c) p[c] = uint8_t(weight[c] ? sum[c] / weight[c] : 0);
                p[3] = 255;
            }
        }
    }
    *pixels = static_cast<VByteBuffer&&>(out);
    *width = int32_t(w);
    *height = int32_t(h);
    return true;
}
