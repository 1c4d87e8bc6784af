// VImageDecoder: the one entry point that turns the bytes of an image file into a decoded image:
// RGBA8 (R, G, B, A), rows top-down, stride exactly width x 4, straight alpha, sRGB colours.
// It recognises the format by its leading bytes (failing that by the file-name extension the
// caller passes), hands the bytes to that format's codec class, checks the result against the
// decoded-image limits and converts embedded colour data to sRGB. No state is kept between calls.
//
// Limits: input files of 4..2^30 bytes; decoded images of at most 2^28 pixels and 2^30 bytes.
// Every failure is the result false; the out-parameters are then not to be used.
#pragma once

#include "Base/Buffer/VByteBuffer.h"
#include "Base/String/VString.h"
#include "File/Image/VImageFormat.h"

#include <cstdint>

class VPngFile;

class VImageDecoder {
public:
    static constexpr int32_t kMinFileBytes = 4;
    static constexpr int32_t kMaxFileBytes = 0x40000000;
    static constexpr int64_t kMaxPixels = int64_t(1) << 28;
    static constexpr int64_t kMaxImageBytes = int64_t(1) << 30;

    [[nodiscard]] static bool Decode(const uint8_t* data, int32_t length, const VString& extension,
                                     int32_t* width, int32_t* height, VByteBuffer* pixels);
    // As Decode; progressive (may be null) is cleared first and set only for a progressive JPEG.
    [[nodiscard]] static bool DecodeWithInfo(const uint8_t* data, int32_t length, const VString& extension,
                                             int32_t* width, int32_t* height, VByteBuffer* pixels,
                                             bool* progressive);
    // The format by content; kVImageFormatUnknown when nothing matches.
    [[nodiscard]] static VImageFormat SniffFormat(const uint8_t* data, int32_t length);
    // The format an extension (".tga", ".ICO", ...) names when content sniffing found nothing.
    [[nodiscard]] static VImageFormat FormatFromExtension(const VString& extension);
    [[nodiscard]] static bool IsCameraRawExtension(const VString& extension);
    // Decodes with the codec of the given kind; kinds outside 0..11 give false.
    [[nodiscard]] static bool DecodeFormat(VImageFormat kind, const uint8_t* data, int32_t length,
                                           int32_t* width, int32_t* height, VByteBuffer* pixels,
                                           bool* progressive);
    // A JPEG file as a drawing at most maxWidth x maxHeight pixels large samples it by nearest
    // neighbour: with w = min(maxWidth, image width) and h = min(maxHeight, image height), pixel
    // (u, v) of the w x h result is image pixel (u * width / w, v * height / h), byte for byte
    // what DecodeFormat gives there. whole (may be null) tells whether that is the whole image.
    [[nodiscard]] static bool DecodeJpegSampled(const uint8_t* data, int32_t length, int32_t maxWidth,
                                                int32_t maxHeight, int32_t* width, int32_t* height,
                                                VByteBuffer* pixels, bool* whole);
    // The pixels a drawing drawnWidth x drawnHeight pixels large needs of a JPEG file: when a
    // reduced decode (VJpegFile::DecodeRgba's reduction 8, 4 or 2, the largest whose result is
    // still at least the drawn size in both sides) applies, that decode (whole false), colour
    // profile applied; otherwise what DecodeJpegSampled gives. The drawing then resamples it.
    [[nodiscard]] static bool DecodeJpegForDrawing(const uint8_t* data, int32_t length, int32_t drawnWidth,
                                                   int32_t drawnHeight, int32_t* width, int32_t* height,
                                                   VByteBuffer* pixels, bool* whole);
    // The reduction DecodeJpegForDrawing uses for an image width x height drawn at that size: 8,
    // 4, 2, or 1 for none.
    [[nodiscard]] static int32_t JpegReductionForDrawing(int32_t width, int32_t height, int32_t drawnWidth,
                                                         int32_t drawnHeight);
    [[nodiscard]] static bool IsValidOutput(const VByteBuffer& pixels, int32_t width, int32_t height);
    // The width and height a file's header declares (PNG, JPEG, GIF, BMP, QOI), read without
    // decoding and not checked against the limits; false for other formats or a header that
    // cannot be read.
    [[nodiscard]] static bool DeclaredSize(const uint8_t* data, int32_t length, int64_t* width,
                                           int64_t* height);
    // As above for every format Decode reads but SVG, found as Decode finds it (by content, else
    // by the extension): the canvas of a WebP, the primary image of an AVIF, the first image of a
    // TIFF or camera RAW (or its JPEG preview when that is larger), a PSD's header, the icon
    // entry Decode would pick, a TGA's header. Callers check it against their limits before
    // decoding; the decoders refuse a size their data cannot fill.
    [[nodiscard]] static bool DeclaredSize(const uint8_t* data, int32_t length, const VString& extension,
                                           int64_t* width, int64_t* height);
    // The same for a known format (DecodeFormat checks it against the limits before decoding).
    [[nodiscard]] static bool DeclaredSizeOfKind(VImageFormat kind, const uint8_t* data, int32_t length,
                                                 int64_t* width, int64_t* height);
    // Lowers the pixel limit (fuzzing keeps every run in memory); 0 or less restores kMaxPixels.
    // Returns the previous setting.
    static int64_t SetPixelLimitForTesting(int64_t pixels);

    // Colour data of image files, converted in place to sRGB; each leaves the pixels alone when it
    // cannot convert.
    static void ApplyJpegIccProfile(const uint8_t* data, int32_t length, uint8_t* pixels, int32_t width,
                                    int32_t height);
    static void ApplyPngColorChunks(const VPngFile& png, uint8_t* pixels, int32_t width, int32_t height);
    static void ApplyPsdIccProfile(const uint8_t* data, int32_t length, uint8_t* pixels, int32_t width,
                                   int32_t height);
    static void ApplyTiffIccProfile(const uint8_t* data, int32_t length, uint8_t* pixels, int32_t width,
                                    int32_t height);
    // Last resort of the TIFF chain: uncompressed sensor data of the first IFD.
    [[nodiscard]] static bool DecodeCameraRaw(const uint8_t* data, int32_t length, int32_t* width,
                                              int32_t* height, VByteBuffer* pixels);

private:
    [[nodiscard]] static bool DecodeBmp(const uint8_t* data, int32_t length, int32_t* width, int32_t* height,
                                        VByteBuffer* pixels);
    [[nodiscard]] static bool DecodeJpeg(const uint8_t* data, int32_t length, int32_t* width, int32_t* height,
                                         VByteBuffer* pixels, bool* progressive);
    [[nodiscard]] static bool DecodeQoi(const uint8_t* data, int32_t length, int32_t* width, int32_t* height,
                                        VByteBuffer* pixels);
    [[nodiscard]] static bool DecodeTiffChain(const uint8_t* data, int32_t length, int32_t* width,
                                              int32_t* height, VByteBuffer* pixels, bool* progressive);
    [[nodiscard]] static bool DecodeTga(const uint8_t* data, int32_t length, int32_t* width, int32_t* height,
                                        VByteBuffer* pixels);
    [[nodiscard]] static bool DecodeIco(const uint8_t* data, int32_t length, int32_t* width, int32_t* height,
                                        VByteBuffer* pixels);
    [[nodiscard]] static bool DecodePsd(const uint8_t* data, int32_t length, int32_t* width, int32_t* height,
                                        VByteBuffer* pixels);
    [[nodiscard]] static bool DecodePng(const uint8_t* data, int32_t length, int32_t* width, int32_t* height,
                                        VByteBuffer* pixels);
    [[nodiscard]] static bool DecodeGif(const uint8_t* data, int32_t length, int32_t* width, int32_t* height,
                                        VByteBuffer* pixels);
    [[nodiscard]] static bool DecodeWebp(const uint8_t* data, int32_t length, int32_t* width, int32_t* height,
                                         VByteBuffer* pixels);
    [[nodiscard]] static bool DecodeAvif(const uint8_t* data, int32_t length, int32_t* width, int32_t* height,
                                         VByteBuffer* pixels);
};
