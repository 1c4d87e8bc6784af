// The JPEG transform and encoder path over arbitrary bytes. The first byte picks the check:
//   0  64 samples: the forward DCT followed by the inverse gives the samples back within the
//      rounding of the integer transforms; quantising by all ones changes nothing;
//   1  64 coefficients and a 16-bit quantisation table (as a DQT segment may give): the decoders'
//      inverse DCT must stay inside its tables and write exactly one 8x8 block;
//   2  a small RGBA image with quality and subsampling: the baseline encoder's file parses and
//      decodes to an opaque image of the same size.
#include "File/Image/VJpegFile.h"
#include "File/Image/VJpegTransform.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

void DctRoundTrip(const uint8_t* data, size_t size) {
    int16_t block[64] = {};
    for (size_t i = 0; i < 64 && i < size; ++i) block[i] = data[i];
    int16_t samples[64];
    std::memcpy(samples, block, sizeof block);
    VJpegForwardDct(block);
    int16_t quantised[64];
    std::memcpy(quantised, block, sizeof block);
    static constexpr int32_t kOnes[64] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
                                          1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
                                          1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
    VJpegQuantizeBlock(quantised, kOnes);
    if (std::memcmp(quantised, block, sizeof block) != 0) std::abort();
    VJpegInverseDct(block);
    for (int i = 0; i < 64; ++i) {
        if (std::abs(block[i] - samples[i]) > 2) std::abort();
    }
}

void InverseFromFile(const uint8_t* data, size_t size) {
    int16_t coefficients[64] = {};
    int32_t quant[64];
    for (int i = 0; i < 64; ++i) {
        const size_t c = size_t(i) * 2, q = 128 + size_t(i) * 2;
        coefficients[i] = int16_t(c + 1 < size ? (data[c] | (data[c + 1] << 8)) : 0);
        // T.81 B.2.4.1: 8- or 16-bit entries, zero refused by the parser.
        quant[i] = q + 1 < size ? (data[q] | (data[q + 1] << 8)) : 1;
        if (quant[i] == 0) quant[i] = 1;
    }
    VJpegInitRangeLimit();
    const uint8_t* rl = VJpegRangeLimitCentered();
    if (rl == nullptr) std::abort();
    // An exact-size output with a stride wider than the block, so a stray write is caught.
    std::vector<uint8_t> out(7 * 12 + 8);
    VJpegInverseDctTo(coefficients, quant, out.data(), 12, rl);
    int16_t block[64];
    std::memcpy(block, coefficients, sizeof block);
    VJpegInverseDct(block);
    for (int i = 0; i < 64; ++i) {
        if (block[i] < 0 || block[i] > 255) std::abort();
    }
}

void EncodeDecode(const uint8_t* data, size_t size) {
    if (size < 4) return;
    const int32_t width = 1 + data[0] % 48;
    const int32_t height = 1 + data[1] % 48;
    const int32_t quality = 1 + data[2] % 100;
    const int32_t subsample = data[3] & 1;
    data += 4;
    size -= 4;
    std::vector<uint8_t> pixels(size_t(width) * height * 4);
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = size ? data[i % size] : 0;
    const VByteBuffer encoded = VJpegFile::EncodeRgba(pixels.data(), width, height, quality, subsample);
    if (encoded.IsEmpty()) std::abort();
    VJpegFile jpeg;
    VByteBuffer decoded;
    if (!jpeg.Parse(encoded.Data(), int32_t(encoded.Size())) || !jpeg.DecodeRgba(decoded)) std::abort();
    if (jpeg.width != width || jpeg.height != height || decoded.Size() != pixels.size()) std::abort();
    for (size_t i = 3; i < pixels.size(); i += 4) {
        if (decoded.Data()[i] != 255) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 16384) return 0;
    switch (data[0] % 3) {
    case 0: DctRoundTrip(data + 1, size - 1); break;
    case 1: InverseFromFile(data + 1, size - 1); break;
    default: EncodeDecode(data + 1, size - 1); break;
    }
    return 0;
}
