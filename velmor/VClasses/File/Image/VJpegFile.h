// VJpegFile: the JPEG codec class (ITU-T T.81). Parse splits a file into its marker segments and
// keeps them verbatim; Serialize writes them back; DecodeRgba decodes sequential (SOF0, SOF1) and
// progressive (SOF2) Huffman files with 8-bit samples to RGBA8; EncodeRgba writes a baseline JFIF
// file. Arithmetic-coded, lossless, hierarchical and 12-bit files are parsed but not decoded.
// Ownership: the object owns its segments; HeaderFields hands the caller a new map.
#pragma once

#include "Base/Buffer/VByteBuffer.h"
#include "Base/Container/VGrowArray.h"
#include "Base/File/VFormatFile.h"
#include "Base/Memory/VMemory.h"

#include <cstdint>

struct VJpegSegment {
    uint8_t marker = 0;     // the byte after 0xFF
    VByteBuffer payload;    // the bytes after the two length bytes
    VByteBuffer scanBytes;  // SOS only: the entropy-coded data as in the file (stuffing, RSTn)
};

// A frame component with its decoding state.
struct VJpegComponent {
    int32_t id = 0;
    int32_t h = 1;
    int32_t v = 1;
    int32_t quantTable = 0;
    int32_t dcTable = 0;
    int32_t acTable = 0;
    int32_t dcPredictor = 0;
    uint8_t* plane = nullptr;
    int32_t planeWidth = 0;
    int32_t planeHeight = 0;
    int32_t blockSize = 8;  // samples per block side in the plane (below 8 in a reduced decode)
};

// The pixels a decode produces when not the whole image: output pixel (u, v) is image pixel
// (columns[u], rows[v]). Every entry lies inside the image and rows never go back up
// (rows[v] <= rows[v + 1]). The arrays stay the caller's and must outlive the decode.
struct VJpegOutputGrid {
    const int32_t* columns = nullptr;
    int32_t width = 0;  // entries in columns: the output's width
    const int32_t* rows = nullptr;
    int32_t height = 0;  // entries in rows: the output's height
};

// Removes byte stuffing from raw scan bytes and finds the restart intervals. On success returns
// the number of intervals n and fills out (unstuffed bytes) and offsets (n + 1 int32 byte
// offsets, from VMalloc, freed by the caller with VFree); 0 when memory runs out.
int32_t VJpegPrepareScanData(const VByteBuffer& scan, VByteBuffer& out, int32_t*& offsets);

class VJpegFile : public VFormatFile {
public:
    static constexpr int32_t kMaxSegments = 65536;

    VJpegFile();
    ~VJpegFile() override;
    VELMOR_HEAP_OPERATORS

    void Reset();
    [[nodiscard]] bool Parse(const uint8_t* data, int32_t length) override;
    [[nodiscard]] VByteBuffer Serialize() override;
    [[nodiscard]] bool ProbeBytes(const uint8_t* data, int32_t length) override;
    const char* FormatName() const override { return "JPEG"; }
    const char* MimeType() const override { return "image/jpeg"; }
    [[nodiscard]] VVariantMap* HeaderFields() override;

    // The first segment with that marker, or null.
    [[nodiscard]] const VJpegSegment* FindSegment(uint8_t marker) const;
    int32_t SegmentCount() const { return segments_.Count(); }
    const VJpegSegment* SegmentAt(int32_t index) const {
        return index >= 0 && index < segments_.Count() ? &segments_[index] : nullptr;
    }
    const VByteBuffer& FirstScanBytes() const { return firstScan_; }

    // Width x height x 4 bytes of R G B A (A = 255), rows top first. On failure out is untouched.
    // With a grid, only its pixels: grid->width x grid->height x 4 bytes, converted from the
    // samples the whole decode would convert, so each is byte for byte that decode's pixel; false
    // for a grid that breaks its rules.
    // With a reduction of 2, 4 or 8 (and no grid), the image scaled down that many times in the
    // DCT domain (T.81 A.3.3's transform evaluated on the lowest 4 x 4, 2 x 2 or DC coefficients
    // alone): ReducedSide(width) x ReducedSide(height) pixels, each close to the mean of the
    // reduction x reduction pixels it covers, for a fraction of the inverse DCT's work. Other
    // reductions give false.
    [[nodiscard]] bool DecodeRgba(VByteBuffer& out, const VJpegOutputGrid* grid = nullptr,
                                  int32_t reduction = 1);
    [[nodiscard]] VByteBuffer ToRgba();
    // The SOF2 decoder, reached through DecodeRgba.
    [[nodiscard]] bool DecodeProgressive(VByteBuffer& out, const VJpegOutputGrid* grid = nullptr,
                                         int32_t reduction = 1);
    // A side of the image decoded with a reduction: side / reduction rounded up.
    static int32_t ReducedSide(int32_t side, int32_t reduction) { return (side + reduction - 1) / reduction; }

    // Baseline JFIF from RGBA8 (alpha ignored): quality 1..100, subsample non-zero for 4:2:0,
    // zero for 4:4:4. Empty on any failure.
    [[nodiscard]] static VByteBuffer EncodeRgba(const uint8_t* pixels, int32_t width, int32_t height,
                                                int32_t quality, int32_t subsample);
    [[nodiscard]] static bool EncodeCore(int32_t width, int32_t height, const VByteBuffer& pixels,
                                         int32_t quality, VByteBuffer& out, int32_t subsample);
    static void ScaleQuantTable(const int32_t base[64], int32_t quality, int32_t out[64]);
    static int32_t WriteDhtSegment(uint8_t* output, int32_t position, uint8_t classId, const uint8_t bits[16],
                                   const uint8_t* huffval, int32_t count);

    uint16_t width = 0;
    uint16_t height = 0;
    uint8_t precision = 0;
    uint8_t componentCount = 0;
    uint8_t sofMarker = 0;  // 0xC0..0xC2, 0 when no frame header was seen

private:
    [[nodiscard]] bool GrowSegments();
    bool Fail(int32_t code, const char* message);

    VGrowArray<VJpegSegment> segments_;
    VByteBuffer firstScan_;
};
