#include "File/Image/VPsdDecoder.h"

#include "Base/Buffer/VByteOrder.h"

#include <cstring>

namespace {

constexpr int64_t kMaxInput = int64_t(1) << 30;

enum Mode : uint16_t {
    kBitmap = 0,
    kGray = 1,
    kIndexed = 2,
    kRgb = 3,
    kCmyk = 4,
    kMulti = 7,
    kDuotone = 8,
    kLab = 9
};

// PackBits: n 0..127 copies n + 1 bytes, 128 is a no-op, -1..-127 repeats the next byte 1 - n times.
// The row must come out exactly rowBytes long from exactly its stored bytes.
bool UnpackRow(const uint8_t* in, uint32_t inLength, uint8_t* out, uint32_t rowBytes) {
    uint32_t i = 0, o = 0;
    while (i < inLength) {
        int8_t n = int8_t(in[i++]);
        if (n == -128) continue;
        if (n >= 0) {
            uint32_t run = uint32_t(n) + 1;
            if (i + run > inLength || o + run > rowBytes) return false;
            std::memcpy(out + o, in + i, run);
            i += run;
            o += run;
        } else {
            uint32_t run = uint32_t(1 - n);
            if (i >= inLength || o + run > rowBytes) return false;
            std::memset(out + o, in[i++], run);
            o += run;
        }
    }
    return o == rowBytes;
}

}  // namespace

bool VPsdDecoder::IsPsd(const uint8_t* data, int32_t length) {
    if (!data || length < 6 || length > kMaxInput || std::memcmp(data, "8BPS", 4) != 0) return false;
    uint16_t version = VLoadBe16(data + 4);
    return version == 1 || version == 2;
}

bool VPsdDecoder::ParseHeader(const uint8_t* data, int32_t length, VPsdHeader* out) {
    if (!IsPsd(data, length) || length < 26) return false;
    for (int i = 6; i < 12; ++i)
        if (data[i] != 0) return false;
    VPsdHeader h;
    h.version = VLoadBe16(data + 4);
    h.channels = VLoadBe16(data + 12);
    h.height = VLoadBe32(data + 14);
    h.width = VLoadBe32(data + 18);
    h.depth = VLoadBe16(data + 22);
    h.colorMode = VLoadBe16(data + 24);
    uint32_t maxSide = h.version == 1 ? 30000 : 300000;
    if (h.channels < 1 || h.channels > 56) return false;
    if (h.height == 0 || h.width == 0 || h.height > maxSide || h.width > maxSide) return false;
    if (h.depth != 1 && h.depth != 8 && h.depth != 16 && h.depth != 32) return false;
    if (h.colorMode == 5 || h.colorMode == 6 || h.colorMode >= 10) return false;
    if (out) *out = h;
    return true;
}

bool VPsdDecoder::Decode(const uint8_t* data, int32_t length, int32_t* width, int32_t* height,
                         VByteBuffer* pixels) {
    VPsdHeader h;
    if (!data || length < 30 || !width || !height || !pixels || !ParseHeader(data, length, &h)) return false;
    if (h.depth != 8 && h.depth != 16) return false;
    uint64_t w = h.width, ht = h.height, pixelCount = w * ht;
    if (pixelCount > (uint64_t(1) << 26)) return false;

    uint64_t len = uint64_t(length);
    uint64_t colorData = VLoadBe32(data + 26);
    if (30 + colorData > len) return false;
    const uint8_t* palette = nullptr;
    if (h.colorMode == kIndexed) {
        if (colorData < 768) return false;
        palette = data + 30;
    }
    uint64_t pos = 30 + colorData;
    if (pos + 4 > len) return false;
    pos += 4 + uint64_t(VLoadBe32(data + pos));
    if (pos > len) return false;
    uint32_t lengthBytes = h.version == 1 ? 4 : 8;
    if (pos + lengthBytes > len) return false;
    uint64_t layers = h.version == 1 ? VLoadBe32(data + pos) : VLoadBe64(data + pos);
    if (layers > len) return false;
    pos += lengthBytes + layers;
    if (pos + 2 > len) return false;
    uint16_t compression = VLoadBe16(data + pos);
    if (compression > 1) return false;
    pos += 2;

    uint32_t want, minimum;
    switch (h.colorMode) {
    case kCmyk:
        want = 4;
        minimum = 4;
        break;
    case kRgb:
        want = 3;
        minimum = 3;
        break;
    case kGray:
    case kDuotone:
    case kIndexed:
        want = 1;
        minimum = 1;
        break;
    default: return false;
    }
    if (h.channels < minimum) return false;
    uint32_t decoded = h.channels > want ? want + 1 : want;
    uint64_t bytesPerSample = h.depth / 8;
    uint64_t rowBytes = w * bytesPerSample;
    uint64_t planeSize = w * ht;
    if (decoded * planeSize > 0x7FFFFFFF) return false;
    // Data that cannot fill the planes is refused before they are made: a raw plane takes its
    // full size, a PackBits row at least two bytes for every 128 of its bytes.
    const uint64_t least = compression == 1 ? uint64_t(h.channels) * ht * (h.version == 1 ? 2 : 4) +
                                                  uint64_t(decoded) * ht * 2 * ((rowBytes + 127) / 128)
                                            : uint64_t(decoded) * ht * rowBytes;
    if (least > len - pos) return false;
    VByteBuffer planes;
    planes.InitSized(uint32_t(decoded * planeSize), false);
    if (planes.Size() != decoded * planeSize) return false;
    uint8_t* plane = planes.MutableData();
    std::memset(plane, 255, decoded * planeSize);

    VByteBuffer rowBuffer;
    rowBuffer.InitSized(uint32_t(rowBytes), false);
    if (rowBuffer.Size() != rowBytes) return false;
    uint8_t* row = rowBuffer.MutableData();
    // 16-bit samples keep their high (first) byte.
    auto store = [&](uint32_t channel, uint64_t y, const uint8_t* src) {
        uint8_t* dst = plane + channel * planeSize + y * w;
        if (bytesPerSample == 1) std::memcpy(dst, src, w);
        else
            for (uint64_t x = 0; x < w; ++x) dst[x] = src[2 * x];
    };

    if (compression == 1) {
        uint64_t countSize = h.version == 1 ? 2 : 4;
        uint64_t rows = uint64_t(h.channels) * ht;
        if (pos + rows * countSize > len) return false;
        const uint8_t* counts = data + pos;
        uint64_t at = pos + rows * countSize;
        for (uint32_t c = 0; c < h.channels; ++c) {
            for (uint64_t y = 0; y < ht; ++y) {
                uint64_t index = uint64_t(c) * ht + y;
                uint64_t n = countSize == 2 ? VLoadBe16(counts + 2 * index) : VLoadBe32(counts + 4 * index);
                if (at + n > len) return false;
                if (c < decoded) {
                    if (!UnpackRow(data + at, uint32_t(n), row, uint32_t(rowBytes))) return false;
                    store(c, y, row);
                }
                at += n;
            }
        }
    } else {
        if (pos + decoded * ht * rowBytes > len) return false;
        for (uint32_t c = 0; c < decoded; ++c)
            for (uint64_t y = 0; y < ht; ++y) store(c, y, data + pos + (uint64_t(c) * ht + y) * rowBytes);
    }

    VByteBuffer out;
    out.InitSized(uint32_t(pixelCount * 4), false);
    if (out.Size() != pixelCount * 4) return false;
    uint8_t* o = out.MutableData();
    const uint8_t* p0 = plane;
    const uint8_t* p1 = plane + planeSize;
    const uint8_t* p2 = plane + 2 * planeSize;
    const uint8_t* p3 = plane + 3 * planeSize;
    for (uint64_t i = 0; i < pixelCount; ++i, o += 4) {
        switch (h.colorMode) {
        case kIndexed:
            o[0] = palette[p0[i]];
            o[1] = palette[256 + p0[i]];
            o[2] = palette[512 + p0[i]];
            o[3] = 255;
            break;
        case kRgb:
            o[0] = p0[i];
            o[1] = p1[i];
            o[2] = p2[i];
            o[3] = decoded == 4 ? p3[i] : 255;
            break;
        case kCmyk: {
            // Stored inverted: 255 means no ink, so K x C / 255 gives the remaining light.
            uint32_t k = p3[i];
            o[0] = uint8_t((k * p0[i] + 127) / 255);
            o[1] = uint8_t((k * p1[i] + 127) / 255);
            o[2] = uint8_t((k * p2[i] + 127) / 255);
            o[3] = decoded == 5 ? plane[4 * planeSize + i] : 255;
            break;
        }
        default:
            o[0] = o[1] = o[2] = p0[i];
            o[3] = decoded == 2 ? p1[i] : 255;
            break;
        }
    }
    *pixels = static_cast<VByteBuffer&&>(out);
    *width = int32_t(w);
    *height = int32_t(ht);
    return true;
}
