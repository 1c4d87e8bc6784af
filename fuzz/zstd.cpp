// Zstandard decoding against the reference library: when both decode the input, the bytes must
// be the same. Either may refuse what the other takes on malformed input (the reference lets a
// sequence bitstream run past its start and caps blocks at 128 KiB; we do the opposite), so a
// one-sided refusal is not a finding; crashes and leaks are (the sanitizers watch).
#include "Data/Compress/VZstd.h"

#include <zstd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

constexpr size_t kCap = size_t(4) << 20;

// The reference's result for the whole input, or false when it refuses it or the output would
// pass kCap.
bool Reference(const uint8_t* data, size_t size, uint8_t* out, size_t* outSize) {
    ZSTD_DCtx* dctx = ZSTD_createDCtx();
    if (!dctx) return false;
    ZSTD_DCtx_setParameter(dctx, ZSTD_d_windowLogMax, 31);
    ZSTD_inBuffer in = {data, size, 0};
    ZSTD_outBuffer ob = {out, kCap, 0};
    bool ok = true;
    size_t hint = 1;
    while (ok && (in.pos < in.size || hint != 0)) {
        const size_t before = in.pos, produced = ob.pos;
        hint = ZSTD_decompressStream(dctx, &ob, &in);
        if (ZSTD_isError(hint)) ok = false;
        else if (ob.pos == kCap && hint != 0) ok = false;
        else if (in.pos == before && ob.pos == produced) ok = hint == 0 && in.pos == in.size;
    }
    ZSTD_freeDCtx(dctx);
    *outSize = ob.pos;
    return ok && in.pos == in.size;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (size_t(1) << 20)) return 0;
    VZstdFrameHeader header;
    (void)VZstdReadFrameHeader(data, int32_t(size), &header);

    static uint8_t* ref = static_cast<uint8_t*>(std::malloc(kCap));
    size_t refSize = 0;
    const bool refOk = Reference(data, size, ref, &refSize);
    const VByteBuffer ours = VZstdDecompress(data, int32_t(size), int64_t(kCap));
    if (refOk && !ours.IsEmpty()) {
        if (ours.Size() != refSize || std::memcmp(ours.Data(), ref, refSize) != 0) std::abort();
    }
    // A limit below the decoded size must fail, one at it must succeed.
    if (ours.Size() > 1) {
        if (!VZstdDecompress(data, int32_t(size), int64_t(ours.Size()) - 1).IsEmpty()) std::abort();
        if (VZstdDecompress(data, int32_t(size), int64_t(ours.Size())).Size() != ours.Size()) std::abort();
    }
    return 0;
}
