// ZIP archives (PKWARE APPNOTE) held wholly in memory: reading entries (stored, deflate and
// Zstandard, ZIP64, Info-ZIP Unicode names, traditional and WinZip AES encryption) and building a
// complete archive. The static functions of VZipFile keep no state between calls, so each one
// walks the central directory again from its end record (reaching entry i costs i header steps);
// a reader of many entries opens a VZipIndex once and reaches every entry in constant time.
#pragma once

#include "Base/Buffer/VByteBuffer.h"
#include "Base/Container/VGrowArray.h"
#include "Base/String/VString.h"

#include <cstdint>

// One entry handed to the writer.
struct VZipWriteEntry {
    const char* name = nullptr;     // NUL-terminated UTF-8, written byte for byte
    const uint8_t* data = nullptr;  // may be null when length is 0
    uint32_t length = 0;
    bool compress = false;  // deflate when that makes the entry smaller
    // The data is already a raw deflate stream (length its size) of inflatedLength bytes whose
    // CRC-32 is crc: it is stored as it is, with method 8.
    bool deflated = false;
    uint32_t crc = 0;
    uint32_t inflatedLength = 0;
};

// Growing byte vector for the writer's local and central parts. Lengths stay at most 0xFFFFFFFF;
// an append that would pass that, or that cannot allocate, sets failed and is dropped.
struct VZipOutputBuffer {
    uint8_t* bytes = nullptr;
    int64_t length = 0;
    int64_t capacity = 0;
    bool failed = false;

    VZipOutputBuffer() = default;
    VZipOutputBuffer(const VZipOutputBuffer&) = delete;
    VZipOutputBuffer& operator=(const VZipOutputBuffer&) = delete;
    ~VZipOutputBuffer();

    void AppendU16(uint16_t value);
    void AppendU32(uint32_t value);
    void AppendBytes(const uint8_t* data, int64_t count);

private:
    bool Reserve(int64_t count);
};

// One central-directory entry.
struct VZipEntry {
    VString name;            // UTF-8
    VString rawName;         // the name bytes as stored
    VString comment;         // UTF-8
    uint16_t method = 0;     // for WinZip AES the method from its extra field
    uint16_t rawMethod = 0;  // as stored (99 for WinZip AES)
    uint16_t flags = 0;
    uint16_t modTime = 0;
    uint16_t modDate = 0;
    uint32_t crc32 = 0;
    uint32_t compressedSize32 = 0;  // 0xFFFFFFFF when the 64-bit value does not fit
    uint32_t uncompressedSize32 = 0;
    uint32_t externalAttributes = 0;
    uint32_t localHeaderOffset32 = 0;  // prefix included
    uint64_t compressedSize = 0;
    uint64_t uncompressedSize = 0;
    uint64_t localHeaderOffset = 0;  // prefix included
    bool zip64 = false;
    bool directory = false;
    bool encrypted = false;
    int32_t encryption = 0;  // 0 none, 1 traditional PKWARE, 2 WinZip AES

    void Reset();
    void MoveFrom(VZipEntry& other);
};

// Where the end-record search found the archive.
struct VZipEndRecord {
    int32_t position = -1;        // of the end record
    uint32_t prefix = 0;          // bytes before the archive proper
    uint32_t directoryStart = 0;  // prefix included
    uint32_t directorySize = 0;
    uint32_t directoryEnd = 0;  // the end record or the ZIP64 end record
    uint32_t count = 0;
    bool zip64 = false;
};

class VZipFile {
public:
    [[nodiscard]] static bool HasZipSignature(const uint8_t* data, uint32_t length);
    // Number of entries, or -1 for an invalid archive. comment and prefix may be null.
    [[nodiscard]] static int32_t GetEntryCount(const uint8_t* data, uint32_t length, VString* comment,
                                               int32_t* prefix);
    // Describes entry index; a null entry only validates.
    [[nodiscard]] static bool GetEntry(const uint8_t* data, uint32_t length, int32_t index, VZipEntry* entry);
    // The entry's bytes. ok (true also for a directory) and error may be null.
    [[nodiscard]] static VByteBuffer ExtractEntry(const uint8_t* data, uint32_t length, int32_t index,
                                                  const char* password, bool* ok, VString* error);
    [[nodiscard]] static bool FindEndOfCentralDirectory(const uint8_t* data, int32_t length,
                                                        VZipEndRecord* result);
    [[nodiscard]] static VString DecodeEntryName(const uint8_t* bytes, int32_t length, bool utf8Flag);
    [[nodiscard]] static bool ReadUnicodeExtraField(const uint8_t* extra, int32_t extraLength, uint16_t id,
                                                    const uint8_t* raw, int32_t rawLength, VString* target);
    [[nodiscard]] static bool ReadZip64ExtraField(const uint8_t* extra, int32_t extraLength,
                                                  uint32_t uncompressed32, uint32_t compressed32,
                                                  uint32_t offset32, uint64_t* uncompressed,
                                                  uint64_t* compressed, uint64_t* offset);

    // Traditional PKWARE encryption (APPNOTE 6.1).
    static void ZipCryptoInitKeys(uint32_t keys[3], const char* password);
    static void ZipCryptoUpdateKeys(uint32_t keys[3], uint8_t plainByte);
    // WinZip AES counter mode (little-endian counter from 1); its own inverse.
    static void AesCtrCrypt(const uint8_t* key, int32_t keyLength, const uint8_t* input, int32_t count,
                            uint8_t* output);

    // The archive of the entries in order (classic records only, fixed timestamps, no extra
    // fields), or an empty buffer on any failure. No entries give the 22-byte end record alone.
    [[nodiscard]] static VByteBuffer BuildArchive(const VZipWriteEntry* entries, uint32_t count);
};

// The central directory of one archive buffer, walked once: after Open, describing or extracting
// any entry costs no directory walk, so listing and extracting all n entries is linear in the
// archive. Results, error texts and checks are those of the VZipFile static functions. The index
// borrows the bytes: they must stay alive and unchanged while it is open. Open once, then any
// number of threads may read through the const functions.
class VZipIndex {
public:
    VZipIndex() = default;
    ~VZipIndex();
    VZipIndex(const VZipIndex&) = delete;
    VZipIndex& operator=(const VZipIndex&) = delete;

    // Finds the end record and records where every central header starts. False (index closed)
    // where VZipFile::GetEntryCount gives -1, or when the table cannot be allocated.
    [[nodiscard]] bool Open(const uint8_t* data, uint32_t length);
    void Close();
    bool IsOpen() const { return data_ != nullptr; }

    // Entries; 0 when closed.
    int32_t Count() const { return headers_.Count(); }
    // Bytes before the archive proper.
    int32_t Prefix() const { return int32_t(end_.prefix); }
    // The decoded archive comment (empty when there is none).
    const VString& Comment() const { return comment_; }
    const VZipEndRecord& EndRecord() const { return end_; }

    // As VZipFile::GetEntry and VZipFile::ExtractEntry for entry index.
    [[nodiscard]] bool GetEntry(int32_t index, VZipEntry* entry) const;
    [[nodiscard]] VByteBuffer ExtractEntry(int32_t index, const char* password, bool* ok,
                                           VString* error) const;

private:
    const uint8_t* data_ = nullptr;
    uint32_t length_ = 0;
    VZipEndRecord end_;
    VString comment_;
    VGrowArray<uint32_t> headers_;  // position of each central header
};
