// VExifReader: reads the TIFF-structured EXIF data of a JPEG APP1 "Exif" segment (or of a whole TIFF
// or camera RAW file) far enough to answer the EXIF ColorSpace value, and finds the largest embedded
// JPEG preview of a TIFF-based camera RAW file by walking its IFD tree (TIFF 6.0 §2, EXIF 2.32 §4.6).
// The IFD records and readers here are the small subset this needs; they check every offset
// against the data and never follow an IFD twice.
//
// Ownership: the reader owns a copy of the TIFF-structured data; one thread at a time.
#pragma once

#include "Base/Buffer/VByteBuffer.h"
#include "Base/Memory/VMemory.h"

#include <cstdint>

struct VExifEntry {
    uint16_t tag = 0;
    uint16_t type = 0;
    uint32_t count = 0;
    uint32_t value = 0;  // the 4-byte value field as a 32-bit number in the file's byte order
    uint8_t raw[4] = {0, 0, 0, 0};
};

class VExifReader {
public:
    VExifReader();
    ~VExifReader();
    VELMOR_HEAP_OPERATORS
    VExifReader(const VExifReader&) = delete;
    VExifReader& operator=(const VExifReader&) = delete;

    int32_t Clear();
    [[nodiscard]] bool ParseJpeg(const uint8_t* data, int32_t length);
    [[nodiscard]] bool ParseTiff(const uint8_t* data, int32_t length);
    // ColorSpace (tag 40961) of the Exif IFD: 1 sRGB, 2 Adobe RGB (DCF option), 0 when absent.
    [[nodiscard]] int32_t GetColorSpace() const;
    [[nodiscard]] static bool ExtractRawPreviewJpeg(const uint8_t* data, int32_t length, VByteBuffer& out);

    bool IsParsed() const { return parsed_; }
    bool IsBigEndian() const { return bigEndian_; }
    int32_t Ifd0Count() const { return ifd0Count_; }
    int32_t ExifCount() const { return exifCount_; }
    int32_t GpsCount() const { return gpsCount_; }
    const VExifEntry* Ifd0() const { return ifd0_; }
    const VExifEntry* ExifIfd() const { return exif_; }
    const VExifEntry* GpsIfd() const { return gps_; }
    const VByteBuffer& Data() const { return data_; }

    // TIFF header: "II*\0" or "MM\0*" with a first IFD offset of at least 8 inside the data.
    [[nodiscard]] static bool HasTiffMagic(const uint8_t* data, int32_t length);
    [[nodiscard]] static bool ParseHeader(const uint8_t* data, int32_t length, bool* bigEndian,
                                          uint32_t* firstIfd);
    // The entries of the IFD at offset; false when it has none, more than maxEntries or does not fit.
    [[nodiscard]] static bool ReadIfd(const uint8_t* data, int32_t length, uint32_t offset, bool bigEndian,
                                      VExifEntry* entries, int32_t maxEntries, int32_t* count,
                                      uint32_t* next);
    // The value of a count-1 BYTE, SHORT or LONG entry.
    [[nodiscard]] static bool ReadInlineValue(const VExifEntry& entry, bool bigEndian, uint32_t* value);
    [[nodiscard]] static const VExifEntry* FindTag(const VExifEntry* entries, int32_t count, uint16_t tag);

private:
    VByteBuffer data_;
    bool bigEndian_ = false;
    bool parsed_ = false;
    VExifEntry ifd0_[256];
    int32_t ifd0Count_ = 0;
    VExifEntry exif_[128];
    int32_t exifCount_ = 0;
    VExifEntry gps_[64];
    int32_t gpsCount_ = 0;
};
