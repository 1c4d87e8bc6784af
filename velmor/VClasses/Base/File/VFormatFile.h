// VFormatFile: the base of every class that reads (and where supported writes) one file format.
// It owns the loading paths with their size limits, the probe, the save through a temporary file
// and a rename, and one last-error record that every subclass reports through.
//
// Error codes (subclasses keep these meanings and supply their own messages):
//   0 no error, 1 not loaded, 2 input missing or empty, 3 truncated or too short, 4 not this
//   format, 5 corrupt data, 6 over a size limit or unsupported, 7 out of memory, 8 invalid path
//   or argument.
// Ownership: the object owns its error message; HeaderFields hands the caller a new map.
#pragma once

#include "Base/Buffer/VByteBuffer.h"
#include "Base/Memory/VMemory.h"
#include "Base/String/VString.h"

#include <cstdint>

class VVariantMap;

class VFormatFile {
public:
    enum ErrorCode : int32_t {
        kErrorNone = 0,
        kErrorNotLoaded = 1,
        kErrorInputMissing = 2,
        kErrorTruncated = 3,
        kErrorNotThisFormat = 4,
        kErrorCorrupt = 5,
        kErrorLimit = 6,
        kErrorOutOfMemory = 7,
        kErrorInvalidArgument = 8,
    };

    VFormatFile() = default;
    virtual ~VFormatFile() = default;
    VFormatFile(const VFormatFile&) = delete;
    VFormatFile& operator=(const VFormatFile&) = delete;
    VELMOR_HEAP_OPERATORS

    // Runs the destructors; bit 0 of flags also frees an object that was created with new.
    VFormatFile* Destroy(uint32_t flags);
    [[nodiscard]] virtual bool Load(const VByteBuffer& buffer) { return LoadBuffer(buffer); }
    [[nodiscard]] virtual bool LoadFile(const char* path);
    // Parses the bytes; on success the object is loaded, on failure reset with an error.
    [[nodiscard]] virtual bool Parse(const uint8_t* data, int32_t length) = 0;
    [[nodiscard]] virtual bool LoadBuffer(const VByteBuffer& buffer);
    // Writes Serialize's bytes to path through path + ".tmp" and a rename; the result alone
    // reports the outcome (the error record is not touched).
    [[nodiscard]] virtual bool SaveFile(const char* path);
    [[nodiscard]] virtual VByteBuffer Serialize() = 0;
    [[nodiscard]] virtual bool Probe(const VByteBuffer& buffer);
    [[nodiscard]] virtual bool ProbeBytes(const uint8_t* data, int32_t length) = 0;
    virtual const char* FormatName() const = 0;
    virtual const char* MimeType() const = 0;
    // The parsed header fields keyed 1, 2, 3 ...; a new map the caller owns, or null.
    [[nodiscard]] virtual VVariantMap* HeaderFields() = 0;

    bool IsLoaded() const { return loaded_ != 0; }
    int32_t ErrorCode() const { return errorCode_; }
    const VString& ErrorMessage() const { return errorMessage_; }
    void ClearError();
    void SetError(int32_t code, const char* message);

protected:
    void SetLoaded(bool loaded) { loaded_ = loaded ? 1 : 0; }

private:
    uint8_t loaded_ = 0;     // set by a successful Parse, cleared before every load
    int32_t errorCode_ = 0;  // 0 when there is no error
    VString errorMessage_;   // empty when there is no error
};
