// VTiffFile: TIFF files (TIFF 6.0). Parse reads the header, the first IFD with its entries' values,
// the stored strips or tiles and the chain of further IFDs; ToRgba decodes the first image to
// 8-bit RGBA for the subset this reader handles (grey with or without alpha at 1, 8 and 16 bits,
// RGB and RGBA at 8 and 16 bits; uncompressed, LZW, Deflate and PackBits; horizontal predictor);
// Serialize gives the file back. The static tag readers also serve EXIF and colour-profile lookup.
//
// Ownership: the object owns its entry arrays, value buffers and strip buffers; results are new
// buffers (Serialize shares the loaded file) and HeaderFields hands the caller a new map.
// One thread at a time.
#pragma once

#include "Base/Buffer/VByteBuffer.h"
#include "Base/File/VFormatFile.h"

#include <cstdint>

struct VTiffHeader {
    bool bigEndian = false;  // "MM"
    uint32_t firstIfdOffset = 0;
};

// One IFD entry. value is the entry's last four bytes read as one number in the file's byte order,
// so a value shorter than four bytes sits in the high bits of a big-endian file's number.
struct VTiffEntry {
    uint16_t tag = 0;
    uint16_t type = 0;
    uint32_t count = 0;
    uint32_t value = 0;
};

class VTiffFile : public VFormatFile {
public:
    static constexpr int32_t kMaxEntries = 200;
    static constexpr int32_t kMaxFurtherIfds = 64;

    enum Tag : uint16_t {
        kImageWidth = 256,
        kImageLength = 257,
        kBitsPerSample = 258,
        kCompression = 259,
        kPhotometric = 262,
        kStripOffsets = 273,
        kSamplesPerPixel = 277,
        kStripByteCounts = 279,
        kPlanarConfiguration = 284,
        kPredictor = 317,
        kTileWidth = 322,
        kTileLength = 323,
        kTileOffsets = 324,
        kTileByteCounts = 325,
    };

    VTiffFile();
    ~VTiffFile() override;
    VELMOR_HEAP_OPERATORS

    void Reset();

    [[nodiscard]] static bool HasTiffMagic(const uint8_t* data, int32_t length);
    [[nodiscard]] static bool ParseHeader(const uint8_t* data, int32_t length, VTiffHeader* out);
    // Entries of the IFD at offset: 0 when unreadable or empty, -1 when more than maxEntries.
    [[nodiscard]] static int32_t ReadIfd(const uint8_t* data, int32_t length, int64_t offset, bool bigEndian,
                                         VTiffEntry* entries, int32_t maxEntries, uint32_t* nextIfd);
    [[nodiscard]] static bool FindTag(const VTiffEntry* entries, int32_t count, uint16_t tag,
                                      VTiffEntry* out);
    // A single BYTE/SBYTE/UNDEFINED, SHORT/SSHORT or LONG/SLONG value, without sign extension.
    [[nodiscard]] static bool ReadInlineValue(const VTiffEntry& entry, bool bigEndian, uint32_t* out);
    [[nodiscard]] static uint32_t ReadU32(const uint8_t* p, bool bigEndian);
    [[nodiscard]] static uint32_t TypeSize(uint32_t type);
    [[nodiscard]] static VByteBuffer DecompressStrip(const VByteBuffer& stored, uint32_t compression,
                                                     int64_t limit);
    static void UndoPredictor(uint8_t* buffer, uint32_t width, uint32_t rows, uint64_t rowBytes,
                              uint32_t samplesPerPixel, uint32_t bitsPerSample, bool bigEndian);

    [[nodiscard]] bool Parse(const uint8_t* data, int32_t length) override;
    [[nodiscard]] VByteBuffer Serialize() override;
    [[nodiscard]] bool ProbeBytes(const uint8_t* data, int32_t length) override;
    const char* FormatName() const override { return "TIFF"; }
    const char* MimeType() const override { return "image/tiff"; }
    [[nodiscard]] VVariantMap* HeaderFields() override;

    // The first image as RGBA8, top row first; empty on failure.
    [[nodiscard]] VByteBuffer ToRgba() const;
    // A new single-IFD file in the loaded byte order; empty on failure.
    [[nodiscard]] VByteBuffer Rebuild() const;
    // count values of the SHORT or LONG entry at index, in the file's byte order.
    [[nodiscard]] bool ReadTagValues(int32_t index, uint32_t* out, uint32_t count) const;

    uint32_t ImageWidth() const { return TagValue(kImageWidth); }
    uint32_t ImageHeight() const { return TagValue(kImageLength); }
    uint32_t BitsPerSample() const;
    uint32_t Compression() const { return TagValue(kCompression); }
    uint32_t Photometric() const { return TagValue(kPhotometric); }
    uint32_t SamplesPerPixel() const { return TagValue(kSamplesPerPixel); }
    uint32_t PlanarConfiguration() const { return TagValue(kPlanarConfiguration); }

    bool BigEndian() const { return header_.bigEndian; }
    int32_t EntryCount() const { return entryCount_; }
    const VTiffEntry* Entries() const { return entries_; }
    int32_t StripCount() const { return stripCount_; }
    bool Tiled() const { return tiled_; }
    int32_t FurtherIfdCount() const { return furtherCount_; }

private:
    bool Fail(int32_t code, const char* message);
    int32_t FindIndex(uint16_t tag) const;
    uint32_t TagValue(uint16_t tag) const;
    [[nodiscard]] bool CollectStrips();
    [[nodiscard]] bool ReadFurtherIfds(uint32_t next);
    void FreeAll();

    VTiffHeader header_;
    VTiffEntry* entries_ = nullptr;
    int32_t entryCount_ = 0;
    int32_t entryCapacity_ = 0;
    VByteBuffer* entryData_ = nullptr;  // per entry: value bytes that do not fit in four bytes
    VByteBuffer file_;
    bool modified_ = false;
    VTiffEntry** furtherIfds_ = nullptr;
    int32_t* furtherCounts_ = nullptr;
    int32_t furtherCount_ = 0;
    VByteBuffer* strips_ = nullptr;  // stored (compressed) bytes of each strip or tile
    int32_t stripCount_ = 0;
    bool stripsCollected_ = false;
    bool tiled_ = false;
};
