// Fuzzes the raw, zlib and gzip decoders on the same bytes and checks each against zlib: where zlib
// decodes the whole input to its end, ours gives the same bytes; where zlib fails, ours is empty.
// Known, intended differences are let through: incomplete Huffman codes (zlib refuses them, we
// accept them), the gzip header CRC (zlib compares it, we skip it), and bytes after a raw stream.
// The portable and the BMI2 build of the fast decoding loop must agree on every input.
// The same bytes, compressed by our deflater at a level taken from the first byte, must come back
// through zlib and through our inflater.
#include "Base/Platform/VCpu.h"
#include "Data/Compress/VDeflate.h"
#include "Data/Compress/VInflate.h"

#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr size_t kLimit = size_t(1) << 20;

struct Reference {
    bool ok = false;         // stream ended within the limit
    bool overLimit = false;  // more than kLimit bytes came out
    size_t consumed = 0;     // input taken up to the end of the stream
    std::string message;     // zlib's message on failure
    std::vector<uint8_t> out;
};

Reference ZlibDecode(const uint8_t* data, size_t size, int windowBits) {
    Reference r;
    z_stream z{};
    if (inflateInit2(&z, windowBits) != Z_OK) return r;
    z.next_in = const_cast<Bytef*>(data);
    z.avail_in = uInt(size);
    // Not zero-filled: the buffer is large and most inputs use little of it.
    static uint8_t* const buffer = static_cast<uint8_t*>(std::malloc(kLimit + 1));
    z.next_out = buffer;
    z.avail_out = uInt(kLimit + 1);
    const int rc = inflate(&z, Z_FINISH);
    r.ok = rc == Z_STREAM_END && z.total_out <= kLimit;
    r.overLimit = z.total_out > kLimit;
    r.consumed = z.total_in;
    if (z.msg) r.message = z.msg;
    r.out.assign(buffer, buffer + z.total_out);
    inflateEnd(&z);
    return r;
}

void Check(bool condition) {
    if (!condition) std::abort();
}

bool Same(const VByteBuffer& ours, const std::vector<uint8_t>& ref) {
    return ours.Size() == ref.size() &&
           (ref.empty() || std::memcmp(ours.Data(), ref.data(), ref.size()) == 0);
}

bool TableRefusal(const Reference& r) { return r.message.find(" set") != std::string::npos; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (size_t(1) << 16)) return 0;
    const int32_t n = int32_t(size);

    // Raw deflate: input after the final block is ignored on both sides.
    {
        const Reference ref = ZlibDecode(data, size, -15);
        const VByteBuffer ours = VInflateRaw(data, n, int64_t(kLimit));
        // The portable build of the fast decoding loop agrees with the BMI2 one, valid input or not.
        const uint32_t previous = VCpuSetFeatureMaskForTesting(1u << kVCpuBmi2);
        const VByteBuffer portable = VInflateRaw(data, n, int64_t(kLimit));
        VCpuSetFeatureMaskForTesting(previous);
        Check(portable.Size() == ours.Size() &&
              (ours.IsEmpty() || std::memcmp(portable.Data(), ours.Data(), ours.Size()) == 0));
        if (ref.ok) {
            Check(Same(ours, ref.out));
            // The limit is exact: the output size passes, one byte less fails the whole call.
            bool finalReached = false;
            const VByteBuffer exact = VInflateRawChecked(data, n, int64_t(ref.out.size()), finalReached);
            Check(finalReached && Same(exact, ref.out));
            if (!ref.out.empty()) {
                const VByteBuffer shorter =
                    VInflateRawChecked(data, n, int64_t(ref.out.size()) - 1, finalReached);
                Check(!finalReached && shorter.IsEmpty());
            }
        } else if (!TableRefusal(ref)) {
            Check(ours.IsEmpty());
        }
    }
    // zlib and gzip: the stream must fill the whole input.
    for (int windowBits : {15, 31}) {
        const Reference ref = ZlibDecode(data, size, windowBits);
        const VByteBuffer ours =
            windowBits == 15 ? VZlibDecompress(data, n, int64_t(kLimit)) : VGunzip(data, n, int64_t(kLimit));
        if (ref.ok && ref.consumed == size) {
            Check(Same(ours, ref.out));
        } else if (!TableRefusal(ref) && ref.message != "header crc mismatch") {
            Check(ours.IsEmpty());
        } else if (!ours.IsEmpty() && ref.message == "header crc mismatch") {
            Check(Same(ours, ref.out) || ref.out.empty());
        }
    }
    // Our deflater: whatever the input, zlib and we inflate it back.
    const int32_t level = size ? int32_t(data[0] % 11) - 1 : 6;
    const VByteBuffer z = VZlibCompressLevel(data, n, level);
    Check(!z.IsEmpty());
    const Reference back = ZlibDecode(z.Data(), z.Size(), 15);
    Check(back.ok && back.consumed == z.Size() && back.out.size() == size &&
          (size == 0 || std::memcmp(back.out.data(), data, size) == 0));
    const VByteBuffer ours = VZlibDecompress(z.Data(), int32_t(z.Size()), int64_t(size));
    Check(ours.Size() == size && (size == 0 || std::memcmp(ours.Data(), data, size) == 0));
    return 0;
}
