// VAvifFile: an AVIF still image on the format-file base. Parse checks the "ftyp" brand and walks
// the box tree (ISO/IEC 14496-12 boxes, ISO/IEC 23008-12 items and properties) far enough to know
// the primary image's displayed size, depth and alpha; the file bytes are kept for DecodeRgba,
// which decodes the primary item's AV1 data (or its grid of tiles), adds the alpha auxiliary
// image, and applies premultiplication, the ICC profile, clean aperture, rotation and mirroring.
#pragma once

#include "Base/Buffer/VByteBuffer.h"
#include "Base/File/VFormatFile.h"
#include "File/Image/VAvifParseState.h"

#include <cstdint>

inline constexpr int64_t kAvifDefaultPixelLimit = int64_t(1) << 28;

// The largest image (an ispe, a grid's output) an AVIF file may announce: 2^28 unless a test
// lowered it. One process-wide setting, read by every parse and decode.
[[nodiscard]] int64_t VAvifPixelLimit();
// For tests and fuzz targets only: sets the limit (a value below 1 restores the default) and
// gives the previous setting.
int64_t VAvifSetPixelLimitForTesting(int64_t pixels);

// What the box tree says about the displayed image, without decoding it.
struct VAvifInfo {
    uint32_t width = 0;  // after the clean-aperture crop and a quarter-turn swap
    uint32_t height = 0;
    uint8_t bitDepth = 0;
    bool monochrome = false;
    bool hasAlpha = false;
    bool sequence = false;  // the file lists the "avis" brand
};

class VAvifFile : public VFormatFile {
public:
    VAvifFile() = default;
    ~VAvifFile() override = default;
    VELMOR_HEAP_OPERATORS

    [[nodiscard]] bool Parse(const uint8_t* data, int32_t length) override;
    [[nodiscard]] VByteBuffer Serialize() override;  // the kept file bytes; empty when not loaded
    [[nodiscard]] bool ProbeBytes(const uint8_t* data, int32_t length) override {
        return HasAvifBrand(data, length);
    }
    const char* FormatName() const override { return "AVIF"; }
    const char* MimeType() const override { return "image/avif"; }
    // 1 width, 2 height, 3 bit depth, 4 monochrome, 5 has alpha, 6 sequence, 7 the file bytes.
    [[nodiscard]] VVariantMap* HeaderFields() override;

    // Sets width and height to 0, then decodes the primary image to RGBA8. False on any failure.
    [[nodiscard]] bool DecodeRgba(VByteBuffer& pixels, int32_t& width, int32_t& height);
    [[nodiscard]] static bool DecodeBuffer(const VByteBuffer& buffer, VByteBuffer& pixels, int32_t& width,
                                           int32_t& height);
    [[nodiscard]] static bool DecodeImage(const uint8_t* data, int32_t length, VByteBuffer& pixels,
                                          int32_t& width, int32_t& height);

    [[nodiscard]] static bool ProbeInfo(const uint8_t* data, int32_t length, VAvifInfo& info);
    // The primary image's size as its "ispe" declares it (sides swapped by a quarter-turn "irot"),
    // read without decoding and not checked against any limit; false when none is declared.
    [[nodiscard]] static bool DeclaredSize(const uint8_t* data, int32_t length, uint32_t* width,
                                           uint32_t* height);
    // True for a leading "ftyp" box whose major or a compatible brand is brand.
    [[nodiscard]] static bool HasBrand(const uint8_t* data, int32_t length, const char* brand);
    // True for the brand "avif" or "avis".
    [[nodiscard]] static bool HasAvifBrand(const uint8_t* data, int32_t length);

    // Walks the box tree into state (reset first); false when it is not an AVIF tree with at
    // least one property, or when it lists more items than the tables hold (state.overCap).
    [[nodiscard]] static bool ParseBoxes(const uint8_t* data, int64_t length, VAvifParseState& state);
    // The coded bytes of item: a pointer into the file or idat for one extent, else gathered into
    // owned; an absent or unlocated item takes the mdat payload.
    [[nodiscard]] static bool ReadItemData(const uint8_t* data, int64_t length, const VAvifParseState& state,
                                           const VAvifItem* item, VByteBuffer& owned, const uint8_t*& out,
                                           int64_t& outLength);
    [[nodiscard]] static bool DecodeItem(const uint8_t* data, int64_t length, VAvifParseState& state,
                                         const VAvifItem* item, bool primary, VByteBuffer& pixels,
                                         int32_t& width, int32_t& height);
    [[nodiscard]] static bool DecodeAv1Item(const uint8_t* data, int64_t length, const VAvifParseState& state,
                                            const VAvifItem* item, const VAvifProperty* fallbackNclx,
                                            VByteBuffer& pixels, int32_t& width, int32_t& height);
    // Quarter turns anticlockwise; width and height are swapped for odd turns.
    [[nodiscard]] static bool RotateImage(VByteBuffer& pixels, int32_t& width, int32_t& height, int rotation);

    int32_t Width() const { return int32_t(info_.width); }
    int32_t Height() const { return int32_t(info_.height); }
    const VAvifInfo& Info() const { return info_; }
    const VByteBuffer& Bytes() const { return bytes_; }

private:
    static void ParseItemInfo(const uint8_t* data, int64_t begin, int64_t end, VAvifParseState& state);
    static void ParseItemLocations(const uint8_t* data, int64_t begin, int64_t end, VAvifParseState& state);
    static void ParseProperties(const uint8_t* data, int64_t begin, int64_t end, VAvifParseState& state);
    static void ParsePropertyAssociations(const uint8_t* data, int64_t begin, int64_t end,
                                          VAvifParseState& state);
    static void ParseItemReferences(const uint8_t* data, int64_t begin, int64_t end, VAvifParseState& state);

    void Reset();
    [[nodiscard]] bool Fail(int32_t code, const char* message);

    VByteBuffer bytes_;
    VAvifInfo info_;
};
