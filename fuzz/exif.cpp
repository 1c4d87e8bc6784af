// Fuzzes the EXIF reader, the RAW preview search, the camera RAW decoder and the colour data of
// JPEG and TIFF files, including the ICC reader on whatever profile bytes they find.
#include "File/Image/VColorFileData.h"
#include "File/Image/VColorManagement.h"
#include "File/Image/VExifReader.h"
#include "File/Image/VRawDecoder.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (size_t(1) << 20)) return 0;
    const int32_t n = int32_t(size);
    std::unique_ptr<VExifReader> reader(new VExifReader());
    if (reader->ParseJpeg(data, n) || reader->ParseTiff(data, n)) (void)reader->GetColorSpace();
    else if (reader->GetColorSpace() != 0) std::abort();

    VByteBuffer preview;
    if (VExifReader::ExtractRawPreviewJpeg(data, n, preview)) {
        if (preview.Size() < 2 || preview.Data()[0] != 0xFF || preview.Data()[1] != 0xD8) std::abort();
    }
    int32_t w = 0, h = 0;
    VByteBuffer pixels;
    if (VRawDecoder::Decode(data, n, &w, &h, &pixels)) {
        if (w < 2 || h < 2 || uint64_t(pixels.Size()) != uint64_t(w) * uint64_t(h) * 4) std::abort();
    }
    uint8_t px[4 * 300];
    for (size_t i = 0; i < sizeof px; ++i) px[i] = uint8_t(i * 7);
    VColorApplyJpegIccProfile(data, n, px, 20, 15);
    VColorApplyTiffIccProfile(data, n, px, 3, 1);
    (void)VIccConvertToSrgb(data, n, px, 300);
    for (size_t i = 3; i < sizeof px; i += 4)
        if (px[i] != uint8_t(i * 7)) std::abort();  // alpha is never touched
    return 0;
}
