// JPEG parsing and decoding of arbitrary bytes: truncated and mutated files must never crash,
// leak or read out of bounds (the sanitizers watch). A parsed file must serialise, and a
// decoded image must have exactly width x height x 4 bytes and survive a re-encode, a decode
// of every other row and column must give the whole decode's pixels there, and the decodes reduced
// 2, 4 and 8 times must succeed with their sizes.
#include "Base/Container/VVariantMap.h"
#include "File/Image/VJpegFile.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (size_t(1) << 20)) return 0;
    VJpegFile jpeg;
    if (!jpeg.Parse(data, int32_t(size))) {
        if (jpeg.IsLoaded() || jpeg.ErrorCode() == 0) std::abort();
        return 0;
    }
    VVariantMap* map = jpeg.HeaderFields();
    if (map != nullptr) VVariantMap::Release(map);
    VByteBuffer again = jpeg.Serialize();
    if (!again.IsEmpty()) {
        VJpegFile second;
        if (!second.Parse(again.Data(), int32_t(again.Size()))) std::abort();
        if (second.width != jpeg.width || second.height != jpeg.height ||
            second.SegmentCount() != jpeg.SegmentCount()) {
            std::abort();
        }
    }
    // Keep each run fast: the decoders touch every pixel.
    if (int64_t(jpeg.width) * jpeg.height > (int64_t(1) << 22)) return 0;
    VByteBuffer rgba;
    if (!jpeg.DecodeRgba(rgba)) return 0;
    if (rgba.Size() != uint32_t(jpeg.width) * jpeg.height * 4) std::abort();
    std::vector<int32_t> columns, rows;
    for (int32_t x = 0; x < jpeg.width; x += 2) columns.push_back(x);
    for (int32_t y = 0; y < jpeg.height; y += 2) rows.push_back(y);
    const VJpegOutputGrid grid{columns.data(), int32_t(columns.size()), rows.data(), int32_t(rows.size())};
    VByteBuffer picked;
    if (!jpeg.DecodeRgba(picked, &grid) || picked.Size() != columns.size() * rows.size() * 4) std::abort();
    for (size_t v = 0; v < rows.size(); v++) {
        for (size_t u = 0; u < columns.size(); u++) {
            const uint8_t* want = rgba.Data() + (size_t(rows[v]) * jpeg.width + size_t(columns[u])) * 4;
            if (memcmp(picked.Data() + (v * columns.size() + u) * 4, want, 4) != 0) std::abort();
        }
    }
    for (int32_t reduction : {2, 4, 8}) {
        VByteBuffer reduced;
        if (!jpeg.DecodeRgba(reduced, nullptr, reduction) ||
            reduced.Size() != uint32_t(VJpegFile::ReducedSide(jpeg.width, reduction)) *
                                  uint32_t(VJpegFile::ReducedSide(jpeg.height, reduction)) * 4)
            std::abort();
    }
    if (int64_t(jpeg.width) * jpeg.height <= 4096) {
        VByteBuffer encoded = VJpegFile::EncodeRgba(rgba.Data(), jpeg.width, jpeg.height, 62, 1);
        if (encoded.IsEmpty()) std::abort();
        VJpegFile back;
        VByteBuffer decoded;
        if (!back.Parse(encoded.Data(), int32_t(encoded.Size())) || !back.DecodeRgba(decoded) ||
            decoded.Size() != rgba.Size()) {
            std::abort();
        }
    }
    return 0;
}
