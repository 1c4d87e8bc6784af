#include "File/Image/VColorFileData.h"

#include "Base/Buffer/VByteOrder.h"
#include "Base/Memory/VMemory.h"
#include "Data/Compress/VInflate.h"
#include "File/Image/VColorManagement.h"
#include "File/Image/VExifReader.h"
#include "File/Image/VPngFile.h"

#include <cstring>

namespace {

constexpr uint32_t kMaxProfile = 16777216;

int32_t PixelCount(const uint8_t* pixels, int32_t width, int32_t height) {
    if (!pixels || width <= 0 || height <= 0 || int64_t(width) * height > 0x7FFFFFFF) return -1;
    return width * height;
}

struct JpegChunk {
    const uint8_t* data;
    uint32_t size;
    uint8_t seq;
    uint8_t total;
};

}  // namespace

void VColorApplyJpegIccProfile(const uint8_t* file, int32_t length, uint8_t* pixels, int32_t width,
                               int32_t height) {
    int32_t count = PixelCount(pixels, width, height);
    if (count < 0 || !file || length < 20) return;

    // ICC.1:2010 Annex B.4: a profile too large for one APP2 segment is split into numbered chunks.
    JpegChunk* chunks = static_cast<JpegChunk*>(VMalloc(sizeof(JpegChunk) * 256));
    int32_t chunkCount = 0;
    bool haveFirst = false;
    uint8_t total = 0;
    if (chunks) {
        int64_t pos = 2;
        while (pos + 4 <= length) {
            if (file[pos] != 0xFF) break;
            while (pos < length && file[pos] == 0xFF) ++pos;
            if (pos >= length) break;
            uint8_t marker = file[pos++];
            if (marker == 0xD9 || marker == 0xDA) break;
            if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) continue;
            if (pos + 2 > length) break;
            uint32_t segment = (uint32_t(file[pos]) << 8) | file[pos + 1];
            if (segment < 2 || pos + int64_t(segment) > length) break;
            const uint8_t* payload = file + pos + 2;
            if (marker == 0xE2 && segment > 16 && std::memcmp(payload, "ICC_PROFILE", 12) == 0) {
                uint8_t s = payload[12], t = payload[13];
                if (s != 0 && t != 0 && s <= t) {
                    if (!haveFirst) {
                        haveFirst = true;
                        total = t;
                    }
                    if (t == total && chunkCount < 256)
                        chunks[chunkCount++] = {payload + 14, segment - 16, s, t};
                }
            }
            pos += segment;
        }
    }
    bool used = false;
    if (haveFirst && total == 1) {
        (void)VIccConvertToSrgb(chunks[0].data, int32_t(chunks[0].size), pixels, count);
        used = true;
    } else if (haveFirst) {
        const JpegChunk* ordered[256];
        uint64_t size = 0;
        bool complete = true;
        for (int32_t k = 1; k <= total && complete; ++k) {
            ordered[k - 1] = nullptr;
            for (int32_t i = 0; i < chunkCount && !ordered[k - 1]; ++i)
                if (chunks[i].seq == k) ordered[k - 1] = &chunks[i];
            if (!ordered[k - 1]) complete = false;
            else size += ordered[k - 1]->size;
        }
        if (complete && size >= 128 && size <= kMaxProfile) {
            uint8_t* joined = static_cast<uint8_t*>(VCalloc(1, size));
            if (joined) {
                uint64_t at = 0;
                for (int32_t k = 0; k < total; ++k) {
                    std::memcpy(joined + at, ordered[k]->data, ordered[k]->size);
                    at += ordered[k]->size;
                }
                (void)VIccConvertToSrgb(joined, int32_t(size), pixels, count);
                VFree(joined);
                used = true;
            }
        }
    }
    VFree(chunks);
    if (used) return;

    VExifReader* exif = VNew<VExifReader>();
    if (!exif) return;
    if (exif->ParseJpeg(file, length) && exif->GetColorSpace() == 2)
        // Adobe RGB (1998) primaries, D65 white and its 563/256 gamma.
        (void)VConvertChromaticitiesToSrgb(0.3127f, 0.329f, 0.64f, 0.33f, 0.21f, 0.71f, 0.15f, 0.06f,
                                           2.19921875f, pixels, count);
    VDelete(exif);
}

void VColorApplyPngColorChunks(const VPngFile& png, uint8_t* pixels, int32_t width, int32_t height) {
    int32_t count = PixelCount(pixels, width, height);
    if (count < 0) return;

    // ISO/IEC 15948 §11.3.3.3: profile name, NUL, compression method 0, zlib data.
    const VPngChunk* iccp = png.FindChunk("iCCP");
    if (iccp && iccp->data.Size() >= 4) {
        const uint8_t* d = iccp->data.Data();
        uint32_t n = iccp->data.Size();
        uint32_t nul = 0;
        while (nul < n && nul < 81 && d[nul] != 0) ++nul;
        if (nul < n && nul < 81 && d[nul] == 0 && nul + 1 < n && d[nul + 1] == 0 && nul + 2 < n) {
            VByteBuffer profile = VZlibDecompress(d + nul + 2, int32_t(n - nul - 2), kMaxProfile);
            if (profile.Size() >= 128) {
                (void)VIccConvertToSrgb(profile.Data(), int32_t(profile.Size()), pixels, count);
                return;
            }
        }
    }
    // cICP (PNG third edition): primaries 12 are Display P3 (ITU-T H.273 Table 2); transfer 1, 6 and 13
    // are curves close enough to the sRGB one that is used for them.
    const VPngChunk* cicp = png.FindChunk("cICP");
    if (cicp && cicp->data.Size() >= 4) {
        const uint8_t* d = cicp->data.Data();
        if (d[0] == 12 && (d[1] == 1 || d[1] == 6 || d[1] == 13)) {
            (void)VConvertDisplayP3ToSrgb(pixels, count);
            return;
        }
    }
    if (png.FindChunk("sRGB")) return;
    const VPngChunk* chrm = png.FindChunk("cHRM");
    if (!chrm || chrm->data.Size() < 32) return;
    float v[8];
    for (int i = 0; i < 8; ++i) v[i] = float(VLoadBe32(chrm->data.Data() + 4 * i)) / 100000.0f;
    float gamma = 0;
    const VPngChunk* gama = png.FindChunk("gAMA");
    if (gama && gama->data.Size() >= 4) {
        uint32_t g = VLoadBe32(gama->data.Data());
        // A stored gamma near 1/2.2 stands for the sRGB curve.
        if (g >= 10000 && g <= 1000000 && !(g >= 44500 && g <= 46500)) gamma = 100000.0f / float(g);
    }
    (void)VConvertChromaticitiesToSrgb(v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], gamma, pixels, count);
}

void VColorApplyPsdIccProfile(const uint8_t* file, int32_t length, uint8_t* pixels, int32_t width,
                              int32_t height) {
    int32_t count = PixelCount(pixels, width, height);
    if (count < 0 || !file || length < 34 || std::memcmp(file, "8BPS", 4) != 0) return;
    uint64_t c = VLoadBe32(file + 26);
    uint64_t start = 34 + c;
    if (start > uint64_t(length)) return;
    uint64_t r = VLoadBe32(file + 30 + c);
    uint64_t end = start + r < uint64_t(length) ? start + r : uint64_t(length);
    if (end < 46 + c) return;
    uint64_t pos = start;
    while (pos + 12 <= end) {
        if (std::memcmp(file + pos, "8BIM", 4) != 0) return;
        uint32_t id = (uint32_t(file[pos + 4]) << 8) | file[pos + 5];
        uint64_t name = 1 + uint64_t(file[pos + 6]);
        name += name & 1;
        uint64_t sizeAt = pos + 6 + name;
        if (sizeAt + 4 > end) return;
        uint64_t size = VLoadBe32(file + sizeAt);
        uint64_t dataAt = sizeAt + 4;
        if (dataAt + size > end) return;
        if (id == 0x040F && size >= 128 && size <= kMaxProfile) {
            (void)VIccConvertToSrgb(file + dataAt, int32_t(size), pixels, count);
            return;
        }
        pos = dataAt + size + (size & 1);
    }
}

void VColorApplyTiffIccProfile(const uint8_t* file, int32_t length, uint8_t* pixels, int32_t width,
                               int32_t height) {
    int32_t count = PixelCount(pixels, width, height);
    if (count < 0 || !file || length < 16) return;
    bool be = false;
    uint32_t first = 0;
    if (!VExifReader::ParseHeader(file, length, &be, &first)) return;
    VExifEntry* entries = static_cast<VExifEntry*>(VMalloc(sizeof(VExifEntry) * 256));
    if (!entries) return;
    int32_t n = 0;
    if (VExifReader::ReadIfd(file, length, first, be, entries, 256, &n, nullptr)) {
        for (int32_t i = 0; i < n; ++i) {
            const VExifEntry& e = entries[i];
            // TIFF tag 34675 holds an embedded ICC profile (ICC.1:2010 Annex B.5).
            if (e.tag != 34675 || e.count < 128 || e.count > kMaxProfile) continue;
            if (uint64_t(e.value) + e.count > uint64_t(length)) continue;
            (void)VIccConvertToSrgb(file + e.value, int32_t(e.count), pixels, count);
            break;
        }
    }
    VFree(entries);
}
