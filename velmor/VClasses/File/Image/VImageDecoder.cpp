/*
 * Routes the bytes of an image file to one codec class per format and brings each result to the
 * same pixel layout. Decode and DecodeWithInfo settle on a format and hand over to DecodeFormat,
 * which reads the declared size first, refuses one past the limits and only then calls the
 * format's decoder. The decoders keep an order: parse, decode, check that the buffer covers width
 * x height, and convert colours last, since that step writes to the pixels in place.
 * DecodeJpegSampled and DecodeJpegForDrawing stand beside this route and parse the JPEG themselves
 * to get fewer pixels. The shared state is one atomic pixel limit, read by each size check.
 */
#include "File/Image/VImageDecoder.h"

#include "Base/Buffer/VByteOrder.h"
#include "File/Image/VAvifFile.h"
#include "File/Image/VBmpFile.h"
#include "File/Image/VColorFileData.h"
#include "File/Image/VColorManagement.h"
#include "File/Image/VExifReader.h"
#include "File/Image/VGifFile.h"
#include "File/Image/VIcoFile.h"
#include "File/Image/VJpegFile.h"
#include "File/Image/VPngFile.h"
#include "File/Image/VPsdDecoder.h"
#include "File/Image/VQoiFile.h"
#include "File/Image/VRawDecoder.h"
#include "File/Image/VRiff.h"
#include "File/Image/VSvgRasterizer.h"
#include "File/Image/VTgaFile.h"
#include "File/Image/VTiffFile.h"
#include "File/Image/VWebpFile.h"

#include <algorithm>
#include <atomic>
#include <cstring>

namespace {

// 0 stands for no override, so that PixelLimit falls back to kMaxPixels. Relaxed access is enough
// because no other data is published through this value.
std::atomic<int64_t> gPixelLimit{0};

// The override can only lower the limit: a setting at or above kMaxPixels gives kMaxPixels, which
// keeps the 32-bit byte counts used by the decoders valid.
int64_t PixelLimit() {
    const int64_t limit = gPixelLimit.load(std::memory_order_relaxed);
    return limit > 0 && limit < VImageDecoder::kMaxPixels ? limit : VImageDecoder::kMaxPixels;
}

// Screen and frame sizes that fit the decoded-image limits.
bool FitsLimits(int64_t width, int64_t height) {
    // Each side first, so that the product of any two declared 32-bit sides cannot overflow.
    const int64_t limit = PixelLimit();
    // Zero and negative sides fail as well as large ones. With the default limit, 16384 x 16384 is
    // exactly 2^28 pixels and 2^30 bytes and passes; 16385 x 16384 does not.
    return width > 0 && height > 0 && width <= limit && height <= limit && width * height <= limit &&
           width * height * 4 <= VImageDecoder::kMaxImageBytes;
}

// The frame size a JPEG's first start-of-frame segment holds; the markers before it are walked
// by their lengths, and the scan data is not searched.
bool JpegDeclaredSize(const uint8_t* d, uint32_t n, int64_t* width, int64_t* height) {
    // Starts behind the two-byte start-of-image marker, which the caller has already matched.
    uint32_t at = 2;
    // Four bytes are the marker and its length field; fewer than that left means no frame header
    // can follow.
    while (at + 4 <= n) {
        if (d[at] != 0xFF) return false;
        const uint8_t marker = d[at + 1];
        // A run of FF bytes before a marker is legal padding, so it moves on one byte and looks
        // again.
        if (marker == 0xFF) {
            ++at;
            continue;
        }
        // These markers stand alone without a length field; reading the next two bytes as a length
        // would throw the walk off.
        if (marker == 0xD8 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
            at += 2;
            continue;
        }
        const uint32_t length = VLoadBe16(d + at + 2);
        // Start of frame: every SOFn but DHT (C4), JPG (C8) and DAC (CC).
        if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) {
            // The segment is FF, marker, two length bytes, one precision byte, then height and
            // width of two bytes each, so the last byte read is at + 8.
            if (at + 9 > n) return false;
            *height = VLoadBe16(d + at + 5);
            *width = VLoadBe16(d + at + 7);
            return true;
        }
        // Once the scan starts, entropy-coded data follows that cannot be walked by lengths. A
        // length below 2 is invalid because the field counts its own two bytes.
        if (marker == 0xDA || length < 2) return false;
        // The length leaves out the two marker bytes. A segment at 2 with length 16 puts the next
        // marker at 2 + 2 + 16 = 20.
        at += 2 + length;
    }
    return false;
}

// The entry an icon is decoded from: the largest (then deepest) by its real size; -1 when no
// entry can be read.
int32_t IcoBestEntry(const VIcoFile& ico, int64_t* width, int64_t* height);

}  // namespace

// Gives back the raw setting, which is 0 when no override was active, so passing the result back
// in restores the earlier state. Negative values are stored as 0.
int64_t VImageDecoder::SetPixelLimitForTesting(int64_t pixels) {
    return gPixelLimit.exchange(pixels > 0 ? pixels : 0, std::memory_order_relaxed);
}

bool VImageDecoder::DeclaredSize(const uint8_t* d, int32_t length, const VString& extension, int64_t* width,
                                 int64_t* height) {
    if (!d || length < kMinFileBytes || length > kMaxFileBytes || !width || !height) return false;
    // Uses the same order as DecodeWithInfo, so the size reported belongs to the format that would
    // be decoded. The extension counts only when the content says nothing, as with a TGA, which
    // has no signature at its start.
    VImageFormat kind = SniffFormat(d, length);
    if (kind == kVImageFormatUnknown) kind = FormatFromExtension(extension);
    return DeclaredSizeOfKind(kind, d, length, width, height);
}

bool VImageDecoder::DeclaredSizeOfKind(VImageFormat kind, const uint8_t* d, int32_t length, int64_t* width,
                                       int64_t* height) {
    if (!d || length < kMinFileBytes || length > kMaxFileBytes || !width || !height) return false;
    // The content is tried first whatever kind says: PNG bytes passed with the TGA kind report the
    // PNG's size. The switch therefore needs no cases for the formats that probe covers.
    if (DeclaredSize(d, length, width, height)) return true;
    switch (kind) {
    case kVImageFormatWebp: {
        VWebpProbeInfo info;
        if (!VWebpFile::ProbeHeader(d, length, info)) return false;
        *width = info.width;
        *height = info.height;
        return true;
    }
    case kVImageFormatAvif: {
        uint32_t w = 0, h = 0;
        if (!VAvifFile::DeclaredSize(d, length, &w, &h)) return false;
        *width = w;
        *height = h;
        return true;
    }
    case kVImageFormatTiff: {
        // The first image is what a TIFF decodes to; a camera RAW's may be a small thumbnail
        // beside a full-size JPEG preview, which then decodes instead.
        int64_t w = 0, h = 0;
        VTiffFile tiff;
        if (tiff.Parse(d, length)) {
            w = tiff.ImageWidth();
            h = tiff.ImageHeight();
        }
        // Both sizes are gathered because DecodeTiffChain may end up with either image. With a 160
        // x 120 first image and a 6000 x 4000 preview the answer is 6000 x 4000, so the limit
        // check sees the larger of the two.
        VByteBuffer preview;
        int64_t pw = 0, ph = 0;
        // The preview's size is compared with kMaxFileBytes before the cast to int32_t, which
        // keeps the cast from wrapping to a negative length.
        if (VExifReader::ExtractRawPreviewJpeg(d, length, preview) &&
            preview.Size() <= uint32_t(kMaxFileBytes) &&
            DeclaredSize(preview.Data(), int32_t(preview.Size()), &pw, &ph) && pw * ph > w * h) {
            w = pw;
            h = ph;
        }
        // Both are still zero when the TIFF did not parse and no preview with a readable size was
        // found.
        if (w == 0 && h == 0) return false;
        *width = w;
        *height = h;
        return true;
    }
    case kVImageFormatPsd: {
        VPsdHeader header;
        if (!VPsdDecoder::ParseHeader(d, length, &header)) return false;
        *width = header.width;
        *height = header.height;
        return true;
    }
    case kVImageFormatIco: {
        VIcoFile ico;
        // Goes through the same selection as DecodeIco, so the declared size and the entry decoded
        // first agree.
        return ico.Parse(d, length) && IcoBestEntry(ico, width, height) >= 0;
    }
    case kVImageFormatTga: {
        VTgaHeader header;
        if (!VTgaFile::ParseHeader(d, length, &header)) return false;
        *width = header.width;
        *height = header.height;
        return true;
    }
    // SVG and unknown kinds end here. DecodeFormat takes false as "size not known" and still calls
    // the decoder.
    default: return false;
    }
}

// Each branch tests the length before it touches the header bytes, so a short file falls through
// to false. width and height are written without a null check and must be valid; the other
// overloads check them before they call this one.
bool VImageDecoder::DeclaredSize(const uint8_t* d, int32_t length, int64_t* width, int64_t* height) {
    if (!d || length < 0) return false;
    const uint32_t n = uint32_t(length);
    // A PNG starts with 8 signature bytes, a 4-byte chunk length and the chunk type at 12; the
    // big-endian sides at 16 and 20 end at byte 24.
    if (n >= 24 && VPngFile::HasSignature(d, length) && std::memcmp(d + 12, "IHDR", 4) == 0) {
        *width = VLoadBe32(d + 16);
        *height = VLoadBe32(d + 20);
        return true;
    }
    if (n >= 4 && d[0] == 0xFF && d[1] == 0xD8 && d[2] == 0xFF) return JpegDeclaredSize(d, n, width, height);
    if (n >= 10 && (std::memcmp(d, "GIF87a", 6) == 0 || std::memcmp(d, "GIF89a", 6) == 0)) {
        *width = VLoadLe16(d + 6);
        *height = VLoadLe16(d + 8);
        return true;
    }
    if (n >= 26 && d[0] == 'B' && d[1] == 'M') {
        // The sides are signed, and a negative height marks a top-down bitmap. The sign is dropped
        // in 64 bits because -INT32_MIN does not fit in 32.
        const int32_t w = int32_t(VLoadLe32(d + 18)), h = int32_t(VLoadLe32(d + 22));
        *width = w < 0 ? -int64_t(w) : w;
        *height = h < 0 ? -int64_t(h) : h;
        return true;
    }
    if (n >= 12 && std::memcmp(d, "qoif", 4) == 0) {
        *width = VLoadBe32(d + 4);
        *height = VLoadBe32(d + 8);
        return true;
    }
    return false;
}

// The buffer may be larger than needed but not smaller: 100 x 50 needs at least 20000 bytes. Code
// that walks width x height pixels, such as the colour conversion, relies on this having passed.
bool VImageDecoder::IsValidOutput(const VByteBuffer& pixels, int32_t width, int32_t height) {
    if (width <= 0 || height <= 0 || pixels.Data() == nullptr) return false;
    if (!FitsLimits(width, height)) return false;
    return int64_t(pixels.Size()) >= int64_t(width) * height * 4;
}

bool VImageDecoder::Decode(const uint8_t* data, int32_t length, const VString& extension, int32_t* width,
                           int32_t* height, VByteBuffer* pixels) {
    return DecodeWithInfo(data, length, extension, width, height, pixels, nullptr);
}

bool VImageDecoder::DecodeWithInfo(const uint8_t* data, int32_t length, const VString& extension,
                                   int32_t* width, int32_t* height, VByteBuffer* pixels, bool* progressive) {
    // Cleared ahead of the argument checks, so the flag is defined even when the call fails.
    if (progressive) *progressive = false;
    if (!data || length < kMinFileBytes || length > kMaxFileBytes || !width || !height || !pixels)
        return false;
    VImageFormat kind = SniffFormat(data, length);
    if (kind == kVImageFormatUnknown) kind = FormatFromExtension(extension);
    if (kind == kVImageFormatUnknown) return false;
    return DecodeFormat(kind, data, length, width, height, pixels, progressive);
}

void VImageDecoder::ApplyJpegIccProfile(const uint8_t* data, int32_t length, uint8_t* pixels, int32_t width,
                                        int32_t height) {
    VColorApplyJpegIccProfile(data, length, pixels, width, height);
}

void VImageDecoder::ApplyPngColorChunks(const VPngFile& png, uint8_t* pixels, int32_t width, int32_t height) {
    VColorApplyPngColorChunks(png, pixels, width, height);
}

void VImageDecoder::ApplyPsdIccProfile(const uint8_t* data, int32_t length, uint8_t* pixels, int32_t width,
                                       int32_t height) {
    VColorApplyPsdIccProfile(data, length, pixels, width, height);
}

void VImageDecoder::ApplyTiffIccProfile(const uint8_t* data, int32_t length, uint8_t* pixels, int32_t width,
                                        int32_t height) {
    VColorApplyTiffIccProfile(data, length, pixels, width, height);
}

// progressive is passed on but not cleared here, and only the JPEG decoder writes it. A direct
// caller must set it to false first to be able to read it for other formats.
bool VImageDecoder::DecodeFormat(VImageFormat kind, const uint8_t* data, int32_t length, int32_t* width,
                                 int32_t* height, VByteBuffer* pixels, bool* progressive) {
    if (!data || length <= 0 || !width || !height || !pixels) return false;
    // A declared size past the limits is refused before the codec makes anything for it.
    int64_t declaredWidth = 0, declaredHeight = 0;
    // Only a size that was read and is too large stops the decode. A header the probe cannot read
    // goes on to the codec, whose own parsing then decides.
    if (DeclaredSizeOfKind(kind, data, length, &declaredWidth, &declaredHeight) &&
        !FitsLimits(declaredWidth, declaredHeight))
        return false;
    switch (kind) {
    case kVImageFormatBmp: return DecodeBmp(data, length, width, height, pixels);
    case kVImageFormatJpeg: return DecodeJpeg(data, length, width, height, pixels, progressive);
    case kVImageFormatQoi: return DecodeQoi(data, length, width, height, pixels);
    case kVImageFormatTiff: return DecodeTiffChain(data, length, width, height, pixels, progressive);
    case kVImageFormatPsd: return DecodePsd(data, length, width, height, pixels);
    case kVImageFormatTga: return DecodeTga(data, length, width, height, pixels);
    case kVImageFormatIco: return DecodeIco(data, length, width, height, pixels);
    // An SVG has no size probe, so its limits are checked here, on the finished rendering.
    case kVImageFormatSvg:
        if (!VSvgRasterizer::Render(reinterpret_cast<const char*>(data), length, width, height, pixels))
            return false;
        return IsValidOutput(*pixels, *width, *height);
    case kVImageFormatPng: return DecodePng(data, length, width, height, pixels);
    case kVImageFormatGif: return DecodeGif(data, length, width, height, pixels);
    case kVImageFormatWebp: return DecodeWebp(data, length, width, height, pixels);
    case kVImageFormatAvif: return DecodeAvif(data, length, width, height, pixels);
    default:
        // Formats whose codec is not part of this build are undecodable here.
        return false;
    }
}

bool VImageDecoder::DecodePng(const uint8_t* data, int32_t length, int32_t* width, int32_t* height,
                              VByteBuffer* pixels) {
    VPngFile png;
    if (!png.Parse(data, length)) return false;
    if (!png.DecodeRgba(*pixels)) return false;
    *width = png.Width();
    *height = png.Height();
    // Must come before the colour step, which writes width x height pixels through the raw
    // pointer.
    if (!IsValidOutput(*pixels, *width, *height)) return false;
    // The parsed file is handed over rather than the bytes, so png has to stay alive until the
    // conversion is done.
    ApplyPngColorChunks(png, pixels->MutableData(), *width, *height);
    return true;
}

bool VImageDecoder::DecodeBmp(const uint8_t* data, int32_t length, int32_t* width, int32_t* height,
                              VByteBuffer* pixels) {
    VBmpFile bmp;
    if (!bmp.Parse(data, length)) return false;
    // A short file may declare a huge bitmap (missing rows read as zero): refuse what the output
    // check would refuse anyway before a gigabyte is allocated and filled for nothing.
    const int64_t declaredHeight = bmp.Height() < 0 ? -int64_t(bmp.Height()) : int64_t(bmp.Height());
    // Also refuses a zero or negative width, since only the height's sign carries a meaning.
    if (!FitsLimits(bmp.Width(), declaredHeight)) return false;
    *pixels = bmp.ToRgba();
    if (pixels->IsEmpty()) return false;
    // Bottom-up files store a positive height, top-down ones a negative height.
    const int64_t h = bmp.Height() < 0 ? -int64_t(bmp.Height()) : int64_t(bmp.Height());
    if (h > INT32_MAX) return false;
    *width = bmp.Width();
    *height = int32_t(h);
    return IsValidOutput(*pixels, *width, *height);
}

bool VImageDecoder::DecodeJpeg(const uint8_t* data, int32_t length, int32_t* width, int32_t* height,
                               VByteBuffer* pixels, bool* progressive) {
    VJpegFile jpeg;
    if (!jpeg.Parse(data, length)) return false;
    if (!jpeg.DecodeRgba(*pixels)) return false;
    *width = jpeg.width;
    *height = jpeg.height;
    // C2 is the start-of-frame marker of progressive Huffman-coded JPEGs; C0 and C1 are the
    // sequential ones.
    if (progressive) *progressive = jpeg.sofMarker == 0xc2;
    if (!IsValidOutput(*pixels, *width, *height)) return false;
    // Takes the whole file, not the decoded image, because the profile sits in the file's own
    // segments.
    ApplyJpegIccProfile(data, length, pixels->MutableData(), *width, *height);
    return true;
}

namespace {

// The colour conversion works pixel by pixel, so converting some pixels alone gives what
// converting them all would, provided it runs on as many pixels as picks its method: a small pick
// from a larger image is converted padded to that count.
bool ApplyJpegIccProfilePadded(const uint8_t* data, int32_t length, const VJpegFile& jpeg, VByteBuffer& out,
                               int32_t w, int32_t h) {
    // Padding is needed only when the pick lies below the threshold and the full image does not.
    // If both lie on the same side, the conversion picks the same method for them anyway.
    const int64_t picked = int64_t(w) * h;
    if (picked < kVColorTablePixels && int64_t(jpeg.width) * jpeg.height >= kVColorTablePixels) {
        // The zeroed tail exists just to reach the pixel count; it is converted along with the
        // rest and cut off again below.
        VByteBuffer padded = VByteBuffer::Zeroed(uint32_t(kVColorTablePixels) * 4);
        if (padded.IsEmpty()) return false;
        // Relies on out holding at least picked * 4 bytes, which both callers establish with
        // IsValidOutput beforehand.
        memcpy(padded.MutableData(), out.Data(), size_t(picked) * 4);
        // The pixels are passed as a single row. The shape does not matter to a conversion that
        // treats each pixel alone.
        VImageDecoder::ApplyJpegIccProfile(data, length, padded.MutableData(), kVColorTablePixels, 1);
        padded.Truncate(uint32_t(picked) * 4);
        out = padded;
    } else {
        VImageDecoder::ApplyJpegIccProfile(data, length, out.MutableData(), w, h);
    }
    return true;
}

}  // namespace

// Tries 8, 4 and 2 in turn, so the first fit is the strongest reduction that never needs
// enlarging. For 4000 x 3000 drawn at 900 x 700, 8 gives a width of 500, which is too small; 4
// gives 1000 x 750 and is chosen. Both sides must fit, so one long drawn side is enough to rule a
// reduction out.
int32_t VImageDecoder::JpegReductionForDrawing(int32_t width, int32_t height, int32_t drawnWidth,
                                               int32_t drawnHeight) {
    for (int32_t reduction = 8; reduction > 1; reduction /= 2)
        if (VJpegFile::ReducedSide(width, reduction) >= drawnWidth &&
            VJpegFile::ReducedSide(height, reduction) >= drawnHeight)
            return reduction;
    return 1;
}

bool VImageDecoder::DecodeJpegForDrawing(const uint8_t* data, int32_t length, int32_t drawnWidth,
                                         int32_t drawnHeight, int32_t* width, int32_t* height,
                                         VByteBuffer* pixels, bool* whole) {
    if (!data || length < kMinFileBytes || length > kMaxFileBytes || !width || !height || !pixels ||
        drawnWidth < 1 || drawnHeight < 1)
        return false;
    VJpegFile jpeg;
    if (!jpeg.Parse(data, length) || jpeg.width == 0 || jpeg.height == 0) return false;
    const int32_t reduction = JpegReductionForDrawing(jpeg.width, jpeg.height, drawnWidth, drawnHeight);
    // Reached when even half size would be too small. DecodeJpegSampled parses the file again and
    // caps the result at the image's size, so a drawing larger than the image gets the whole
    // image.
    if (reduction == 1)
        return DecodeJpegSampled(data, length, drawnWidth, drawnHeight, width, height, pixels, whole);
    // Decodes into a local buffer, so the caller's pixels and sizes stay as they were if a later
    // step fails.
    VByteBuffer out;
    if (!jpeg.DecodeRgba(out, nullptr, reduction)) return false;
    const int32_t w = VJpegFile::ReducedSide(jpeg.width, reduction);
    const int32_t h = VJpegFile::ReducedSide(jpeg.height, reduction);
    if (!IsValidOutput(out, w, h) || !ApplyJpegIccProfilePadded(data, length, jpeg, out, w, h)) return false;
    *pixels = out;
    *width = w;
    *height = h;
    // A reduced image does not hold all pixels of the file, so a caller must not keep it as the
    // full picture.
    if (whole) *whole = false;
    return true;
}

bool VImageDecoder::DecodeJpegSampled(const uint8_t* data, int32_t length, int32_t maxWidth,
                                      int32_t maxHeight, int32_t* width, int32_t* height, VByteBuffer* pixels,
                                      bool* whole) {
    if (!data || length < kMinFileBytes || length > kMaxFileBytes || !width || !height || !pixels ||
        maxWidth < 1 || maxHeight < 1)
        return false;
    VJpegFile jpeg;
    if (!jpeg.Parse(data, length) || jpeg.width == 0 || jpeg.height == 0) return false;
    // Each side is capped on its own, so the result need not keep the image's proportions: 1000 x
    // 100 asked for at most 200 x 200 gives 200 x 100.
    const int32_t w = std::min<int32_t>(maxWidth, jpeg.width);
    const int32_t h = std::min<int32_t>(maxHeight, jpeg.height);
    const bool all = w == jpeg.width && h == jpeg.height;
    VByteBuffer out;
    // At full size every index would map to itself, so the plain decode gives the same pixels
    // without the index tables.
    if (all) {
        if (!jpeg.DecodeRgba(out)) return false;
    } else {
        // One block holds both tables, with the rows behind the columns, so there is a single
        // allocation to check and a single one to free.
        int32_t* columns = static_cast<int32_t*>(VMalloc((size_t(w) + size_t(h)) * sizeof(int32_t)));
        if (columns == nullptr) return false;
        int32_t* rows = columns + w;
        // Rounds down, so the indices do not decrease and stay below the image width: 10 pixels
        // sampled to 4 give columns 0, 2, 5 and 7. The product is formed in 64 bits because two
        // 16-bit sides can exceed INT32_MAX.
        for (int32_t u = 0; u < w; u++) columns[u] = int32_t(int64_t(u) * jpeg.width / w);
        for (int32_t v = 0; v < h; v++) rows[v] = int32_t(int64_t(v) * jpeg.height / h);
        // The grid only points into the block above, so the block must outlive the DecodeRgba
        // call. It is freed before the result is tested, which covers the failing path too.
        const VJpegOutputGrid grid{columns, w, rows, h};
        const bool decoded = jpeg.DecodeRgba(out, &grid);
        VFree(columns);
        if (!decoded) return false;
    }
    if (!IsValidOutput(out, w, h)) return false;
    if (!ApplyJpegIccProfilePadded(data, length, jpeg, out, w, h)) return false;
    *pixels = out;
    *width = w;
    *height = h;
    if (whole) *whole = all;
    return true;
}

bool VImageDecoder::DecodeQoi(const uint8_t* data, int32_t length, int32_t* width, int32_t* height,
                              VByteBuffer* pixels) {
    VQoiFile qoi;
    if (!qoi.Parse(data, length)) return false;
    const int64_t w = qoi.Width(), h = qoi.Height();
    // Comes before the allocation and also makes the narrowing below lossless: w * h * 4 is at
    // most 2^30 and fits in uint32_t.
    if (!FitsLimits(w, h)) return false;
    VByteBuffer out;
    out.InitZeroed(uint32_t(w * h * 4));
    // A size other than the one asked for means the buffer was not made, and the loop below would
    // write past it.
    if (int64_t(out.Size()) != w * h * 4) return false;
    uint8_t* dst = out.MutableData();
    for (int64_t y = 0; y < h; ++y)
        for (int64_t x = 0; x < w; ++x, dst += 4) {
            // The pixel arrives packed as ARGB with alpha in the top byte, while the output wants
            // R, G, B, A in memory order: 0x80FF1020 becomes FF 10 20 80.
            const uint32_t argb = qoi.GetPixel(uint32_t(x), uint32_t(y));
            dst[0] = uint8_t(argb >> 16);
            dst[1] = uint8_t(argb >> 8);
            dst[2] = uint8_t(argb);
            dst[3] = uint8_t(argb >> 24);
        }
    *pixels = static_cast<VByteBuffer&&>(out);
    *width = int32_t(w);
    *height = int32_t(h);
    return true;
}

bool VImageDecoder::DecodeTiffChain(const uint8_t* data, int32_t length, int32_t* width, int32_t* height,
                                    VByteBuffer* pixels, bool* progressive) {
    {
        // Scoped in its own block so that the parsed TIFF and its pixels are released before the
        // preview or the sensor data is decoded.
        VTiffFile tiff;
        if (tiff.Parse(data, length)) {
            VByteBuffer rgba = tiff.ToRgba();
            if (!rgba.IsEmpty()) {
                // A TIFF that decodes is final: a result outside the limits is not retried below.
                const uint32_t w = tiff.ImageWidth(), h = tiff.ImageHeight();
                // The sides are unsigned here; without this test a large one would turn negative
                // in the cast.
                if (w > uint32_t(INT32_MAX) || h > uint32_t(INT32_MAX)) return false;
                *width = int32_t(w);
                *height = int32_t(h);
                *pixels = static_cast<VByteBuffer&&>(rgba);
                if (!IsValidOutput(*pixels, *width, *height)) return false;
                ApplyTiffIccProfile(data, length, pixels->MutableData(), *width, *height);
                return true;
            }
        }
    }
    // A camera RAW that is not readable as a plain TIFF usually carries a full-size JPEG
    // preview; that preview brings its own colour data.
    VByteBuffer preview;
    // Going back through DecodeFormat gives the preview the same limit checks and JPEG profile
    // handling as a separate file. Its result is final: if the preview fails to decode, the sensor
    // data is not tried.
    if (VExifReader::ExtractRawPreviewJpeg(data, length, preview) && preview.Size() >= 2 &&
        preview.Size() <= uint32_t(kMaxFileBytes))
        return DecodeFormat(kVImageFormatJpeg, preview.Data(), int32_t(preview.Size()), width, height, pixels,
                            progressive);
    // Reached only when neither the plain TIFF nor a preview was available. Any profile then comes
    // from the RAW container itself, hence the TIFF variant of the conversion below.
    if (!DecodeCameraRaw(data, length, width, height, pixels)) return false;
    if (!IsValidOutput(*pixels, *width, *height)) return false;
    ApplyTiffIccProfile(data, length, pixels->MutableData(), *width, *height);
    return true;
}

bool VImageDecoder::DecodeCameraRaw(const uint8_t* data, int32_t length, int32_t* width, int32_t* height,
                                    VByteBuffer* pixels) {
    return VRawDecoder::Decode(data, length, width, height, pixels);
}

bool VImageDecoder::DecodeTga(const uint8_t* data, int32_t length, int32_t* width, int32_t* height,
                              VByteBuffer* pixels) {
    VTgaFile tga;
    if (!tga.Parse(data, length)) return false;
    if (!FitsLimits(tga.Header().width, tga.Header().height)) return false;  // before the output is made
    *pixels = tga.ToRgba();
    if (pixels->IsEmpty()) return false;
    *width = tga.Header().width;
    *height = tga.Header().height;
    return IsValidOutput(*pixels, *width, *height);
}

namespace {

// The size and bit count an icon entry really has: the directory's bytes are often stale, so a
// PNG header or a DIB header inside the entry overrides them when it is plausible.
void IcoEntrySize(const VIcoEntry& entry, const VByteBuffer& bytes, int64_t* width, int64_t* height,
                  int64_t* bits) {
    *width = entry.width == 0 ? 256 : entry.width;
    *height = entry.height == 0 ? 256 : entry.height;
    *bits = entry.bitCount;
    const uint8_t* d = bytes.Data();
    // The directory stores each side in one byte, so 256 is written as 0.
    const int64_t n = bytes.Size();
    if (n >= 24 && VPngFile::HasSignature(d, int32_t(n < INT32_MAX ? n : INT32_MAX)) &&
        std::memcmp(d + 12, "IHDR", 4) == 0) {
        // Read as signed, so values from 2^31 up turn negative and fail the range test, which
        // leaves the directory's size in place.
        const int64_t w = int32_t(VLoadBe32(d + 16)), h = int32_t(VLoadBe32(d + 20));
        if (w > 0 && w <= 4096 && h > 0 && h <= 4096) {
            *width = w;
            *height = h;
            if (*bits == 0) *bits = 32;
        }
    } else if (n >= 40) {
        // A DIB begins with its own header size. Below 40 the fields read next are not laid out
        // this way, and beyond n the entry is cut short.
        const int64_t header = VLoadLe32(d);
        if (header >= 40 && header <= n) {
            const int64_t w = int32_t(VLoadLe32(d + 4));
            // A 32 x 32 icon stores a height of 64, and 64 / 2 gives the real 32 rows. A negative
            // height marks top-down rows and is made positive after the halving.
            int64_t h = int32_t(VLoadLe32(d + 8)) / 2;  // colour rows plus the mask rows
            if (h < 0) h = -h;
            if (w > 0 && w <= 4096 && h > 0 && h <= 4096) {
                *width = w;
                *height = h;
                const uint32_t dibBits = uint32_t(d[14]) | uint32_t(d[15]) << 8;
                if (*bits == 0 && dibBits != 0) *bits = dibBits;
            }
        }
    }
}

}  // namespace

namespace {

int32_t IcoBestEntry(const VIcoFile& ico, int64_t* width, int64_t* height) {
    int32_t best = -1;
    int64_t bestScore = -1;
    for (int32_t i = 0; i < ico.Count(); ++i) {
        VIcoEntry entry;
        if (!ico.GetEntryInfo(i, &entry)) continue;
        int64_t w = 0, h = 0, bits = 0;
        IcoEntrySize(entry, ico.GetEntryBytes(i), &w, &h, &bits);
        // Area weighs 256 times as much as depth, so for bit counts below 256 the depth only
        // settles ties: 32 x 32 scores 262176 at 32 bits and 262152 at 8, while 48 x 48 at 8 bits
        // scores 589832.
        const int64_t score = w * h * 256 + bits;
        // A strict comparison, so the first of several equal entries wins.
        if (score > bestScore) {
            bestScore = score;
            best = i;
            *width = w;
            *height = h;
        }
    }
    return best;
}

}  // namespace

bool VImageDecoder::DecodeIco(const uint8_t* data, int32_t length, int32_t* width, int32_t* height,
                              VByteBuffer* pixels) {
    VIcoFile ico;
    if (!ico.Parse(data, length) || ico.Count() == 0) return false;
    const int32_t count = ico.Count();
    int64_t bestW = 0, bestH = 0;
    const int32_t best = IcoBestEntry(ico, &bestW, &bestH);
    // An entry whose declared size is over the limits could not pass the output check: it is not
    // decoded at all, so a small file cannot make us fill a gigabyte first.
    if (best >= 0 && FitsLimits(bestW, bestH)) {
        *pixels = ico.DecodeEntryRgba(best);
        *width = int32_t(bestW);
        *height = int32_t(bestH);
        if (IsValidOutput(*pixels, *width, *height)) return true;
    }
    // The best entry did not decode: the first other entry that does, at its directory size.
    for (int32_t j = 0; j < count; ++j) {
        // The best entry was either tried above or refused for its size, so it is not attempted a
        // second time.
        if (j == best) continue;
        VIcoEntry entry;
        if (!ico.GetEntryInfo(j, &entry)) continue;
        const int64_t w = entry.width == 0 ? 256 : entry.width;
        const int64_t h = entry.height == 0 ? 256 : entry.height;
        if (!FitsLimits(w, h)) continue;
        VByteBuffer rgba = ico.DecodeEntryRgba(j);
        // The directory's size may be stale. If it asks for more bytes than were decoded, the
        // entry is skipped and the search goes on.
        if (rgba.Data() == nullptr || int64_t(rgba.Size()) < w * h * 4) continue;
        *pixels = static_cast<VByteBuffer&&>(rgba);
        *width = int32_t(w);
        *height = int32_t(h);
        return true;
    }
    return false;
}

bool VImageDecoder::DecodePsd(const uint8_t* data, int32_t length, int32_t* width, int32_t* height,
                              VByteBuffer* pixels) {
    if (!VPsdDecoder::Decode(data, length, width, height, pixels)) return false;
    if (!IsValidOutput(*pixels, *width, *height)) return false;
    ApplyPsdIccProfile(data, length, pixels->MutableData(), *width, *height);
    return true;
}

bool VImageDecoder::DecodeGif(const uint8_t* data, int32_t length, int32_t* width, int32_t* height,
                              VByteBuffer* pixels) {
    VGifFile gif;
    if (!gif.Parse(data, length)) return false;
    const int32_t screenW = gif.ScreenWidth();
    const int32_t screenH = gif.ScreenHeight();
    // The output has the size of the logical screen, not of the first frame, so the screen is what
    // must fit.
    if (!FitsLimits(screenW, screenH)) return false;

    int32_t left = 0, top = 0;
    uint16_t frameW = 0, frameH = 0;
    if (!gif.GetFrameRect(0, &left, &top, &frameW, &frameH)) return false;
    // A frame larger than the screen is refused, but one that fits may still hang over an edge
    // because of its offset; the copy loop clips that part.
    if (frameW == 0 || frameH == 0 || frameW > screenW || frameH > screenH) return false;
    VByteBuffer frame = gif.RenderFrameRgba(0);
    const int64_t frameBytes = int64_t(frameW) * frameH * 4;
    if (frame.Data() == nullptr || int64_t(frame.Size()) < frameBytes) return false;

    *width = screenW;
    *height = screenH;
    // A frame that covers the screen exactly is moved over without a copy. Its transparent pixels
    // then keep whatever colour the renderer gave them.
    if (left == 0 && top == 0 && frameW == screenW && frameH == screenH) {
        *pixels = static_cast<VByteBuffer&&>(frame);
        return IsValidOutput(*pixels, *width, *height);
    }

    // The frame sits somewhere on a transparent black screen; its transparent pixels and any
    // part off the screen are dropped.
    VByteBuffer canvas;
    canvas.InitZeroed(uint32_t(int64_t(screenW) * screenH * 4));
    if (int64_t(canvas.Size()) != int64_t(screenW) * screenH * 4) return false;
    uint8_t* dst = canvas.MutableData();
    const uint8_t* src = frame.Data();
    for (int32_t y = 0; y < frameH; ++y) {
        // Computed in 64 bits, so an offset plus a row index cannot overflow. On a 100 x 100
        // screen, a 60 x 60 frame at (50, 50) keeps its rows and columns 0 to 49.
        const int64_t sy = int64_t(top) + y;
        if (sy < 0 || sy >= screenH) continue;
        for (int32_t x = 0; x < frameW; ++x) {
            const int64_t sx = int64_t(left) + x;
            if (sx < 0 || sx >= screenW) continue;
            // The source is addressed by the frame's width and the target by the screen's; mixing
            // the two would shear the picture.
            const uint8_t* p = src + (int64_t(y) * frameW + x) * 4;
            // Skipping these leaves the canvas at transparent black instead of copying a colour
            // with zero alpha.
            if (p[3] == 0) continue;
            std::memcpy(dst + (sy * screenW + sx) * 4, p, 4);
        }
    }
    *pixels = static_cast<VByteBuffer&&>(canvas);
    return IsValidOutput(*pixels, *width, *height);
}

bool VImageDecoder::DecodeWebp(const uint8_t* data, int32_t length, int32_t* width, int32_t* height,
                               VByteBuffer* pixels) {
    VWebpFile webp;
    if (!webp.Parse(data, length)) return false;
    // The canvas a header declares must fit before anything is decoded for it.
    if (!FitsLimits(webp.CanvasWidth(), webp.CanvasHeight())) return false;
    if (!webp.DecodeRgba(*pixels, *width, *height)) return false;
    // A decoder result outside the limits is refused like every other format's.
    if (!IsValidOutput(*pixels, *width, *height)) return false;
    // 20 bytes are the 12-byte RIFF header and one 8-byte chunk header, the least that can hold a
    // chunk. The product test keeps the pixel count passed below within int32_t.
    if (length >= 20 && int64_t(*width) * *height <= INT32_MAX) {
        VRiffChunk icc;
        // 128 bytes is the fixed ICC header, so anything shorter cannot be a profile. The end of
        // the chunk is added up in 64 bits and held against the file length before the payload is
        // read. A conversion that fails is ignored, and the image still counts as decoded.
        if (VRiffFindChunk(data, length, "ICCP", &icc) && icc.payloadOffset >= 0 && icc.payloadSize >= 128 &&
            icc.payloadSize <= 16777216 && int64_t(icc.payloadOffset) + icc.payloadSize <= length)
            (void)VIccConvertToSrgb(data + icc.payloadOffset, int32_t(icc.payloadSize), pixels->MutableData(),
                                    *width * *height);
    }
    return true;
}

bool VImageDecoder::DecodeAvif(const uint8_t* data, int32_t length, int32_t* width, int32_t* height,
                               VByteBuffer* pixels) {
    uint32_t declaredWidth = 0, declaredHeight = 0;
    // Stricter than DecodeFormat, which lets an unreadable size pass: an AVIF whose size cannot be
    // read is refused before the parser and decoder run.
    if (!VAvifFile::DeclaredSize(data, length, &declaredWidth, &declaredHeight) ||
        !FitsLimits(declaredWidth, declaredHeight))
        return false;
    VAvifFile avif;
    if (!avif.Parse(data, length)) return false;
    if (!avif.DecodeRgba(*pixels, *width, *height)) return false;
    // The size the decoder reports is checked again, because it need not match the one declared by
    // the container.
    return IsValidOutput(*pixels, *width, *height);
}
