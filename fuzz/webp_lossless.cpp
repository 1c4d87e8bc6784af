// Fuzzes the lossless WebP decoder and the alpha-plane decoder against libwebp. Byte 0 picks the
// decoder: even bytes run DecodeVp8l on the rest; odd bytes take bytes 1 and 2 as width - 1 and
// height - 1 and run DecodeAlpha on the rest, which libwebp sees as the "ALPH" chunk of an
// extended file around a lossy frame of that size. Wherever both decode the input, the pixels
// must be identical. Each side also accepts inputs the other refuses, by design, so those are not
// compared: only we accept incomplete prefix codes, a copy running past the end of the image, bits
// missing after the last green symbol, reserved alpha bits and a whole lossless bitstream inside
// "ALPH" (the table in WebpLosslessCasesTest); only libwebp accepts a simple prefix code whose
// second symbol lies outside the alphabet (it drops the symbol; we refuse the code) and meta
// prefix codes naming more groups than the entropy image has pixels.
#include "File/Image/VWebpFile.h"

#include <webp/decode.h>
#include <webp/encode.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <utility>
#include <vector>

namespace {

using FuzzBytes = std::vector<uint8_t>;

// Images above this many pixels are skipped: both decoders would spend the run allocating.
constexpr int64_t kFuzzMaxPixels = int64_t(1) << 20;

void FuzzCheck(bool condition) {
    if (!condition) std::abort();
}

void FuzzPutLe32(FuzzBytes& b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
}

void FuzzPutChunk(FuzzBytes& b, const char* id, const uint8_t* payload, size_t size) {
    b.insert(b.end(), id, id + 4);
    FuzzPutLe32(b, uint32_t(size));
    b.insert(b.end(), payload, payload + size);
    if (size & 1) b.push_back(0);
}

FuzzBytes FuzzRiff(const FuzzBytes& chunks) {
    FuzzBytes b = {'R', 'I', 'F', 'F'};
    FuzzPutLe32(b, uint32_t(chunks.size() + 4));
    b.insert(b.end(), {'W', 'E', 'B', 'P'});
    b.insert(b.end(), chunks.begin(), chunks.end());
    return b;
}

// libwebp's RGBA of a whole file; empty when it refuses.
FuzzBytes FuzzReference(const FuzzBytes& file) {
    int w = 0, h = 0;
    uint8_t* rgba = WebPDecodeRGBA(file.data(), file.size(), &w, &h);
    if (!rgba) return {};
    FuzzBytes out(rgba, rgba + size_t(w) * size_t(h) * 4);
    WebPFree(rgba);
    return out;
}

// The "VP8 " chunk payload of a grey lossy frame of the given size, made once per size.
const FuzzBytes& FuzzLossyFrame(int32_t width, int32_t height) {
    static std::map<std::pair<int32_t, int32_t>, FuzzBytes> frames;
    FuzzBytes& frame = frames[{width, height}];
    if (!frame.empty()) return frame;
    const FuzzBytes grey(size_t(width) * size_t(height) * 3, 0x80);
    uint8_t* out = nullptr;
    const size_t size = WebPEncodeRGB(grey.data(), width, height, width * 3, 75.0f, &out);
    // Simple file: 12-byte header, then the "VP8 " chunk header and payload.
    if (size > 20 && std::memcmp(out + 12, "VP8 ", 4) == 0) {
        const uint32_t n =
            uint32_t(out[16]) | uint32_t(out[17]) << 8 | uint32_t(out[18]) << 16 | uint32_t(out[19]) << 24;
        if (20 + size_t(n) <= size) frame.assign(out + 20, out + 20 + n);
    }
    WebPFree(out);
    return frame;
}

void FuzzLossless(const uint8_t* data, size_t size) {
    if (size >= 5) {
        const uint32_t bits =
            uint32_t(data[1]) | uint32_t(data[2]) << 8 | uint32_t(data[3]) << 16 | uint32_t(data[4]) << 24;
        if (int64_t((bits & 0x3FFF) + 1) * int64_t(((bits >> 14) & 0x3FFF) + 1) > kFuzzMaxPixels) return;
    }
    // libwebp reads a simple file's bitstream up to the end of the file, pad byte included, so
    // ours is given the same bytes.
    FuzzBytes padded(data, data + size);
    if (size & 1) padded.push_back(0);
    VByteBuffer pixels;
    int32_t width = 0, height = 0;
    const bool ours = VWebpFile::DecodeVp8l(padded.data(), int32_t(padded.size()), pixels, width, height);
    FuzzBytes chunks;
    FuzzPutChunk(chunks, "VP8L", data, size);
    const FuzzBytes ref = FuzzReference(FuzzRiff(chunks));
    if (ref.empty() || !ours) return;
    FuzzCheck(pixels.Size() == ref.size() && std::memcmp(pixels.Data(), ref.data(), ref.size()) == 0);
}

void FuzzAlpha(const uint8_t* data, size_t size) {
    if (size < 2) return;
    const int32_t width = data[0] + 1, height = data[1] + 1;
    data += 2;
    size -= 2;
    FuzzBytes ours(size_t(width) * size_t(height) * 4, 0x5A);
    const bool ok = VWebpFile::DecodeAlpha(data, int32_t(size), width, height, ours.data());
    if (!ok)
        for (uint8_t b : ours) FuzzCheck(b == 0x5A);  // untouched on failure
    const FuzzBytes& frame = FuzzLossyFrame(width, height);
    if (frame.empty() || size == 0) return;
    FuzzBytes chunks;
    uint8_t vp8x[10] = {0x10, 0, 0, 0, uint8_t(width - 1), 0, 0, uint8_t(height - 1), 0, 0};
    FuzzPutChunk(chunks, "VP8X", vp8x, sizeof vp8x);
    FuzzPutChunk(chunks, "ALPH", data, size);
    FuzzPutChunk(chunks, "VP8 ", frame.data(), frame.size());
    const FuzzBytes ref = FuzzReference(FuzzRiff(chunks));
    if (ref.empty() || !ok) return;
    for (size_t i = 3; i < ref.size(); i += 4) FuzzCheck(ours[i] == ref[i]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > (size_t(1) << 16)) return 0;
    if (data[0] & 1) FuzzAlpha(data + 1, size - 1);
    else FuzzLossless(data + 1, size - 1);
    return 0;
}
