// Brotli decoder against the reference decoder: neither may crash, and whenever both accept a
// stream they must give the same bytes. One-sided refusals are expected where the decoders
// deliberately differ (fill bits, zero high nibbles, literals past the end of a meta-block,
// empty transformed dictionary words).
#include "Data/Compress/VBrotli.h"

#include <brotli/decode.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

constexpr size_t kOutputCap = 1 << 20;

// The reference decoder's output, or false when it refuses the stream or its output passes the cap.
bool ReferenceDecode(const uint8_t* data, size_t size, std::vector<uint8_t>& out) {
    BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (!st) return false;
    size_t availableIn = size;
    const uint8_t* next = data;
    uint8_t chunk[16384];
    bool ok = false;
    for (;;) {
        size_t availableOut = sizeof chunk;
        uint8_t* dst = chunk;
        const BrotliDecoderResult r =
            BrotliDecoderDecompressStream(st, &availableIn, &next, &availableOut, &dst, nullptr);
        out.insert(out.end(), chunk, dst);
        if (out.size() > kOutputCap) break;
        if (r == BROTLI_DECODER_RESULT_SUCCESS) {
            ok = true;
            break;
        }
        if (r != BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) break;
    }
    BrotliDecoderDestroyInstance(st);
    return ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size > (1u << 20)) return 0;
    const VByteBuffer ours = VBrotliDecompress(data, int32_t(size), int64_t(kOutputCap));
    std::vector<uint8_t> theirs;
    const bool referenceOk = ReferenceDecode(data, size, theirs);
    // An empty result is failure or an empty stream; compare only when both produced bytes.
    if (!ours.IsEmpty() && referenceOk) {
        if (ours.Size() != theirs.size() || std::memcmp(ours.Data(), theirs.data(), theirs.size()) != 0)
            __builtin_trap();
    }
    return 0;
}
