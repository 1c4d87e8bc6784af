// TAR archives (POSIX ustar and the older pre-POSIX layout) loaded whole into memory: headers are
// validated, unsafe member paths and link targets refused, and entries read back by index.
#pragma once

#include "Base/Buffer/VByteBuffer.h"
#include "Base/File/VFormatFile.h"

#include <cstdint>

struct VTarEntry {
    char name[100];  // the header's name field, last byte forced to 0
    int32_t mode;
    int32_t uid;
    int32_t gid;
    uint64_t size;
    int64_t modificationTime;
    char typeFlag;  // as stored: '0', '5', '1', '2', 'x', 'L' ... all become entries
    bool ustar;     // bytes 257..261 read "ustar"
};

class VTarFile : public VFormatFile {
public:
    static constexpr int32_t kMaxEntries = 4096;

    VTarFile() = default;
    ~VTarFile() override;

    [[nodiscard]] bool Parse(const uint8_t* data, int32_t length) override;
    [[nodiscard]] VByteBuffer Serialize() override;
    [[nodiscard]] bool ProbeBytes(const uint8_t* data, int32_t length) override;
    const char* FormatName() const override { return "TAR"; }
    const char* MimeType() const override { return "application/x-tar"; }
    [[nodiscard]] VVariantMap* HeaderFields() override;

    int32_t EntryCount() const { return count_; }
    [[nodiscard]] bool GetEntryInfo(int32_t index, VTarEntry* entry) const;
    [[nodiscard]] VByteBuffer GetEntryData(int32_t index) const;

    // Size rounded up to whole 512-byte blocks, plus the header block; 0 on overflow.
    static uint64_t EntrySpan(uint64_t size);
    static bool IsZeroBlock(const uint8_t* block, int64_t length);
    static bool IsValidHeaderBlock(const uint8_t* block, int64_t length);
    static bool ParseHeader(const uint8_t* block, int64_t length, VTarEntry* entry);
    static bool HasSafePath(const VTarEntry& entry);

private:
    void ReleaseTables();

    VByteBuffer entries_;  // count_ VTarEntry records
    VByteBuffer offsets_;  // count_ int64 data positions
    int32_t count_ = 0;
    VByteBuffer archive_;
};
