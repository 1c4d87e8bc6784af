// VIcoFile: Windows icon (.ico) and cursor (.cur) files. Parse checks the header and the directory
// and keeps the whole file; DecodeEntryRgba turns one entry into 8-bit RGBA, whether it holds a PNG
// image, a complete BMP file or the classic bitmap without file header whose height covers the
// colour rows and a 1-bit transparency mask.
//
// Ownership: the object owns its directory and its copy of the file; results are new buffers and
// HeaderFields hands the caller a new map. One thread at a time.
#pragma once

#include "Base/Buffer/VByteBuffer.h"
#include "Base/File/VFormatFile.h"

#include <cstdint>

struct VIcoEntry {
    int32_t width = 0;   // 0 in the file means 256
    int32_t height = 0;  // 0 in the file means 256
    int32_t colourCount = 0;
    uint16_t planes = 0;    // hot-spot x in a cursor
    uint16_t bitCount = 0;  // hot-spot y in a cursor
    uint32_t dataSize = 0;
    uint32_t dataOffset = 0;
    uint8_t payloadKind = 0;  // 2 PNG, 1 bitmap, 0 neither (or outside the file)
};

class VIcoFile : public VFormatFile {
public:
    static constexpr int32_t kMaxImages = 256;

    VIcoFile();
    ~VIcoFile() override;
    VELMOR_HEAP_OPERATORS

    [[nodiscard]] static bool HasIcoHeader(const uint8_t* data, int32_t length);
    [[nodiscard]] static bool ParseHeader(const uint8_t* data, int32_t length, uint16_t* type,
                                          uint16_t* count);
    // Entries read (count clipped to capacity); 0 for bad arguments or a directory past the end.
    [[nodiscard]] static int32_t ReadDirectory(const uint8_t* data, int32_t length, int32_t count,
                                               VIcoEntry* entries, int32_t capacity);

    [[nodiscard]] bool Parse(const uint8_t* data, int32_t length) override;
    [[nodiscard]] VByteBuffer Serialize() override;
    [[nodiscard]] bool ProbeBytes(const uint8_t* data, int32_t length) override;
    const char* FormatName() const override { return type_ == 2 ? "CUR" : "ICO"; }
    const char* MimeType() const override {
        return type_ == 2 ? "image/x-win-bitmap" : "image/vnd.microsoft.icon";
    }
    [[nodiscard]] VVariantMap* HeaderFields() override;

    [[nodiscard]] bool GetEntryInfo(int32_t index, VIcoEntry* out) const;
    [[nodiscard]] VByteBuffer GetEntryBytes(int32_t index) const;
    // The entry as RGBA8, top row first; empty on failure.
    [[nodiscard]] VByteBuffer DecodeEntryRgba(int32_t index) const;

    uint16_t Type() const { return type_; }
    uint16_t Count() const { return count_; }

private:
    bool Fail(int32_t code, const char* message);
    void Clear();

    uint16_t type_ = 0;
    uint16_t count_ = 0;
    VIcoEntry* entries_ = nullptr;
    VByteBuffer bytes_;
};
