// VPngFile: the PNG format class (ISO/IEC 15948). Parse keeps every chunk in file order with its
// data and stored CRC and checks the structure; the image data of every colour type and bit depth,
// interlaced or not, decode on request into 8-bit RGBA (16-bit samples by their high byte, tRNS as
// alpha, grey spread to RGB; no gamma or colour-space conversion). The encoder takes 8-bit RGB or
// RGBA pixels and makes IHDR, one IDAT and IEND. Colour chunks stay in the chunk list for colour
// management to read.
//
// Ownership: the object owns its chunk list and image data; results are new buffers (sharing
// blocks where noted) and HeaderFields hands the caller a new map. One thread at a time.
#pragma once

#include "Base/Buffer/VByteBuffer.h"
#include "Base/Container/VGrowArray.h"
#include "Base/File/VFormatFile.h"

#include <cstdint>

struct VPngChunk {
    char type[5] = {0, 0, 0, 0, 0};  // four ASCII letters and a terminator
    VByteBuffer data;
    uint32_t crc = 0;  // as stored in the file, or computed for a chunk we made

    // Takes over other's record, leaving other empty.
    void MoveFrom(VPngChunk& other);
};

class VPngFile : public VFormatFile {
public:
    VPngFile();
    ~VPngFile() override;
    VELMOR_HEAP_OPERATORS

    void Reset();
    // The eight signature bytes at the start (ISO/IEC 15948 §5.2).
    [[nodiscard]] static bool HasSignature(const uint8_t* data, int32_t length);

    [[nodiscard]] bool Parse(const uint8_t* data, int32_t length) override;
    [[nodiscard]] VByteBuffer Serialize() override;
    [[nodiscard]] bool ProbeBytes(const uint8_t* data, int32_t length) override;
    const char* FormatName() const override { return "PNG"; }
    const char* MimeType() const override { return "image/png"; }
    [[nodiscard]] VVariantMap* HeaderFields() override;

    // The first chunk of that type, or null.
    [[nodiscard]] const VPngChunk* FindChunk(const char* type) const;
    int32_t ChunkCount() const { return chunks_.Count(); }
    const VPngChunk* ChunkAt(int32_t index) const {
        return index >= 0 && index < chunks_.Count() ? &chunks_[index] : nullptr;
    }

    // The image as RGBA8, red first, top row first; the image data are decoded first when empty.
    [[nodiscard]] bool DecodeRgba(VByteBuffer& out);
    [[nodiscard]] VByteBuffer ToRgba();
    // One pixel as 0xAARRGGBB from the decoded image data; 0 when there is none.
    [[nodiscard]] uint32_t GetPixel(uint32_t x, uint32_t y) const;

    [[nodiscard]] bool InflateImageData();
    [[nodiscard]] bool UnfilterImageData(const VByteBuffer& inflated);

    // The encoder's entry: 8-bit RGB (colour type 2) or RGBA (6), width x channels bytes per row.
    // The pixel buffer is shared, not copied.
    [[nodiscard]] bool SetPixels(uint32_t width, uint32_t height, int32_t colourType, int32_t bitDepth,
                                 const VByteBuffer& pixels);
    // Replaces the IDAT chunks by one made from the image data.
    [[nodiscard]] bool EncodeImageData();

    // Sample index of a row of unfiltered data (big-endian 16-bit; sub-byte samples packed from the
    // most significant bits).
    [[nodiscard]] static uint32_t ReadSample(const uint8_t* row, uint32_t index, int32_t bitDepth);
    // CRC-32 over the type letters and the data, stored in the chunk and returned.
    static uint32_t UpdateChunkCrc(VPngChunk& chunk);

    int32_t Width() const { return width_; }
    int32_t Height() const { return height_; }
    uint8_t BitDepth() const { return bitDepth_; }
    uint8_t ColourType() const { return colourType_; }
    uint8_t InterlaceMethod() const { return interlaceMethod_; }
    int32_t PaletteCount() const { return paletteCount_; }
    bool HasTransparency() const { return transparency_; }
    const VByteBuffer& ImageData() const { return imageData_; }

    int32_t ChannelCount() const;
    int32_t RowBytes() const;
    int32_t BytesPerPixel() const;

private:
    [[nodiscard]] bool GrowChunkList();
    [[nodiscard]] bool ParseHeader(const VPngChunk& ihdr);
    void ReadPaletteAndTransparency();
    [[nodiscard]] bool Fail(int32_t code, const char* message);
    void FreeChunks();
    // Bytes of filtered rows the header calls for (all seven passes when interlaced); 0 when the
    // header gives no valid row size.
    int64_t FilteredSize() const;
    // Fills the image data from the inflated rows; with inPlace a buffer held by no one else is
    // unfiltered where it lies.
    [[nodiscard]] bool Unfilter(VByteBuffer& inflated, bool inPlace);
    void ConvertRow(const uint8_t* row, uint8_t* out) const;

    int32_t width_ = 0;
    int32_t height_ = 0;
    uint8_t bitDepth_ = 0;
    uint8_t colourType_ = 0;
    uint8_t compressionMethod_ = 0;
    uint8_t filterMethod_ = 0;
    uint8_t interlaceMethod_ = 0;
    VGrowArray<VPngChunk> chunks_;
    VByteBuffer imageData_;  // unfiltered rows, height x RowBytes bytes
    uint8_t palette_[256][3];
    uint8_t paletteAlpha_[256];
    int32_t paletteCount_ = 0;
    bool transparency_ = false;
    uint16_t greyKey_ = 0;
    uint16_t redKey_ = 0;
    uint16_t greenKey_ = 0;
    uint16_t blueKey_ = 0;
};
