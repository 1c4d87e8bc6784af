// Fuzzes the WebP container and decode entry: probing, the animation walk and the decode of still
// pictures and first frames. Whatever parses must give a self-consistent picture, decode the same
// way twice, and parse again from the object's own bytes to the same header.
//
// The VP8 key frame that DecodeRgba decodes (the "VP8 " chunk of a still image, or the first
// animation frame's) is also given to libwebp, wrapped in a simple file of its own. Wherever both
// decoders accept it, the loop-filtered Y, U and V planes must be byte for byte those of
// WebPDecodeYUV. Each side accepts frames the other refuses, by design, so those are not compared:
// we refuse colour space 1 and a partition size running past the data (libwebp clamps it), and
// accept an empty last partition and a token partition that ends early (libwebp refuses both).
// Frames holding what no encoder writes are not compared either (OutsideEncoderRange): libwebp
// wraps a transform that leaves 16 bits in 16-bit lanes where we keep the values whole, and a
// token partition starting with 0xFF puts the boolean decoders outside their range, where each
// reads its own way.
#include "Base/Container/VVariantMap.h"
#include "File/Image/VRiff.h"
#include "File/Image/VVp8Decoder.h"
#include "File/Image/VWebpFile.h"

#include <webp/decode.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace {

// Pictures above this many pixels are skipped: the decoders would spend the run allocating.
constexpr int64_t kWebpFuzzMaxPixels = int64_t(1) << 18;

void WebpFuzzCheck(bool condition) {
    if (!condition) std::abort();
}

struct WebpFuzzBitstream {
    const uint8_t* data = nullptr;
    int32_t length = 0;
    bool lossy = false;
};

// The bitstream DecodeRgba decodes, found the way it finds it; empty when there is none.
WebpFuzzBitstream WebpFuzzFindBitstream(const uint8_t* data, int32_t length, bool animation) {
    WebpFuzzBitstream out;
    VRiffChunk chunk;
    if (!animation) {
        for (const char* id : {"VP8L", "VP8 "}) {
            if (!VRiffFindChunk(data, length, id, &chunk)) continue;
            if (chunk.payloadOffset < 0 || chunk.payloadOffset > length) return out;
            out.data = data + chunk.payloadOffset;
            out.length = int32_t(std::min<int64_t>(chunk.payloadSize, int64_t(length) - chunk.payloadOffset));
            out.lossy = id[3] == ' ';
            return out;
        }
    }
    VWebpAnimInfo anim;
    VWebpFrameInfo frame;
    if (!VWebpFile::ParseAnimation(data, length, anim, &frame, 1) || anim.frameCount < 1 ||
        frame.bitstreamKind == 0 || uint64_t(frame.bitstreamOffset) + frame.bitstreamSize > uint64_t(length))
        return out;
    out.data = data + frame.bitstreamOffset;
    out.length = int32_t(frame.bitstreamSize);
    out.lossy = frame.bitstreamKind == 1;
    return out;
}

// The picture size a bitstream declares, from its frame header; 0 when it has none.
int64_t WebpFuzzDeclaredPixels(const WebpFuzzBitstream& b) {
    if (b.lossy) {
        if (b.length < 10) return 0;
        return int64_t((b.data[6] | b.data[7] << 8) & 0x3fff) * ((b.data[8] | b.data[9] << 8) & 0x3fff);
    }
    if (b.length < 5) return 0;
    const uint32_t bits = uint32_t(b.data[1]) | uint32_t(b.data[2]) << 8 | uint32_t(b.data[3]) << 16 |
                          uint32_t(b.data[4]) << 24;
    return int64_t((bits & 0x3fff) + 1) * int64_t(((bits >> 14) & 0x3fff) + 1);
}

void WebpFuzzPutLe32(std::vector<uint8_t>& b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
}

// Our planes against libwebp's for one "VP8 " payload.
void WebpFuzzComparePlanes(const uint8_t* payload, int32_t length) {
    std::vector<uint8_t> file = {'R', 'I', 'F', 'F'};
    const uint32_t padded = uint32_t(length) + (uint32_t(length) & 1);
    WebpFuzzPutLe32(file, 12 + padded);
    file.insert(file.end(), {'W', 'E', 'B', 'P', 'V', 'P', '8', ' '});
    WebpFuzzPutLe32(file, uint32_t(length));
    file.insert(file.end(), payload, payload + length);
    if (length & 1) file.push_back(0);

    int width = 0, height = 0, stride = 0, uvStride = 0;
    uint8_t *u = nullptr, *v = nullptr;
    uint8_t* y = WebPDecodeYUV(file.data(), file.size(), &width, &height, &u, &v, &stride, &uvStride);
    if (!y) return;
    VVp8Decoder ours;
    if (ours.Decode(payload, size_t(length)) && !ours.OutsideEncoderRange()) {
        ours.Filter();
        WebpFuzzCheck(ours.Width() == width && ours.Height() == height);
        const auto same = [](const uint8_t* a, int aStride, const uint8_t* b, int bStride, int w, int h) {
            for (int row = 0; row < h; ++row)
                if (!std::equal(a + int64_t(row) * aStride, a + int64_t(row) * aStride + w,
                                b + int64_t(row) * bStride))
                    return false;
            return true;
        };
        const int uvWidth = (width + 1) / 2, uvHeight = (height + 1) / 2;
        WebpFuzzCheck(same(ours.YPlane(), ours.YStride(), y, stride, width, height));
        WebpFuzzCheck(same(ours.UPlane(), ours.UvStride(), u, uvStride, uvWidth, uvHeight));
        WebpFuzzCheck(same(ours.VPlane(), ours.UvStride(), v, uvStride, uvWidth, uvHeight));
    }
    WebPFree(y);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 22)) return 0;
    VWebpAnimInfo anim;
    VWebpFrameInfo frames[4];
    if (VWebpFile::ParseAnimation(data, int32_t(size), anim, frames, 4)) {
        for (int32_t i = 0; i < anim.frameCount && i < 4; ++i) {
            const VWebpFrameInfo& f = frames[i];
            if (f.bitstreamSize && (uint64_t(f.bitstreamOffset) + f.bitstreamSize > size)) abort();
            if (f.alphaSize && (uint64_t(f.alphaOffset) + f.alphaSize > size)) abort();
        }
    }
    VWebpFile webp;
    if (!webp.Parse(data, int32_t(size))) return 0;
    if (webp.CanvasWidth() <= 0 || webp.CanvasHeight() <= 0) abort();
    VVariantMap::Release(webp.HeaderFields());
    const VWebpProbeInfo info = webp.Info();
    // Bound the work per input: large canvases and frames are the bomb tests' business.
    if (int64_t(info.width) * info.height > kWebpFuzzMaxPixels) return 0;
    const WebpFuzzBitstream bitstream = WebpFuzzFindBitstream(data, int32_t(size), info.animation != 0);
    if (WebpFuzzDeclaredPixels(bitstream) > kWebpFuzzMaxPixels) return 0;
    if (bitstream.lossy) WebpFuzzComparePlanes(bitstream.data, bitstream.length);
    VByteBuffer pixels;
    int32_t width = 0, height = 0;
    if (webp.DecodeRgba(pixels, width, height)) {
        if (width <= 0 || height <= 0 || pixels.Size() != uint32_t(width) * uint32_t(height) * 4) abort();
        VByteBuffer again;
        int32_t w2 = 0, h2 = 0;
        if (!webp.DecodeRgba(again, w2, h2) || w2 != width || h2 != height || !(again == pixels)) abort();
    }
    const VByteBuffer own = webp.Bytes();
    if (!webp.Parse(own.Data(), int32_t(own.Size()))) abort();
    const VWebpProbeInfo& same = webp.Info();
    if (same.kind != info.kind || same.width != info.width || same.height != info.height ||
        same.alpha != info.alpha || same.animation != info.animation || same.icc != info.icc ||
        same.exif != info.exif || same.xmp != info.xmp)
        abort();
    return 0;
}
