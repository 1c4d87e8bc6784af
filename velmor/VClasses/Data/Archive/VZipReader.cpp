// ZIP reader: end-record search (classic, ZIP64, behind a prefix), central-directory walk, entry
// names, and extraction with decryption (PKWARE APPNOTE sections 4.3, 4.4, 4.5 and 6.1; WinZip
// AES as its AE-1/AE-2 description gives it).
#include "Data/Archive/VZipFile.h"

#include "Base/Buffer/VByteOrder.h"
#include "Base/Memory/VMemory.h"
#include "Base/Text/VGb18030.h"
#include "Base/Text/VUtf.h"
#include "Crypto/VAes.h"
#include "Crypto/VConstantTime.h"
#include "Crypto/VHmac.h"
#include "Crypto/VPbkdf2.h"
#include "Data/Checksum/VChecksum.h"
#include "Data/Checksum/VCrc32Tables.h"
#include "Data/Compress/VInflate.h"
#include "Data/Compress/VZstd.h"

#include <cstring>
#include <utility>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// Finds the end record of a ZIP archive held in memory, walks the central directory it points to,
// describes entries and extracts their contents. VZipFile's static calls repeat the search and the
// walk on each call, while VZipIndex::Open does both once and keeps the header positions. Either
// way a header goes through DescribeHeader, and its VZipEntry then goes to ExtractDescribed, which
// decrypts, decompresses and checks the CRC. The index holds the caller's pointer to the archive,
// so those bytes must stay in place and unchanged until Close or the next Open.
constexpr uint32_t kEndSignature = 0x06054B50u;
constexpr uint32_t kZip64LocatorSignature = 0x07064B50u;
constexpr uint32_t kZip64EndSignature = 0x06064B50u;
constexpr uint32_t kCentralSignature = 0x02014B50u;
constexpr uint32_t kLocalSignature = 0x04034B50u;
constexpr uint64_t kMaxExtract = 0x20000000u;  // 512 MiB

// Header at pos (46 fixed bytes, signature, and its variable part) within bound; its size or 0.
uint64_t CentralHeaderSize(const uint8_t* data, uint64_t pos, uint64_t bound) {
    // The fixed part must fit before any field is read, since the three lengths lie inside it. A
    // name of 9 bytes with no extra field or comment gives 46 + 9 = 55.
    if (pos + 46 > bound || VLoadLe32(data + pos) != kCentralSignature) return 0;
    const uint64_t size =
        46 + uint64_t(VLoadLe16(data + pos + 28)) + VLoadLe16(data + pos + 30) + VLoadLe16(data + pos + 32);
    return pos + size <= bound ? size : 0;
}

// One step of the walk over extra-field records {id, size, data}: the record at *at when its
// header and data fit (then *at moves past it); false at the end or at the first that does not.
bool NextExtra(const uint8_t* extra, int64_t length, int64_t* at, uint32_t* id, uint32_t* size,
               const uint8_t** data) {
    if (!extra || *at + 4 > length) return false;
    *id = VLoadLe16(extra + *at);
    *size = VLoadLe16(extra + *at + 2);
    // A record that overruns the field ends the walk with *at unmoved, but *id and *size already
    // hold its values, so callers may use the outputs only after a true return.
    if (*at + 4 + *size > length) return false;
    *data = extra + *at + 4;
    *at += 4 + *size;
    return true;
}

// First extra record with the id whose data fit; null when there is none.
const uint8_t* FindExtra(const uint8_t* extra, int64_t length, uint16_t id, uint32_t* size) {
    int64_t at = 0;
    uint32_t recordId = 0;
    const uint8_t* r = nullptr;
    // On a null result *size may hold the size of some other record, so test the pointer first.
    while (NextExtra(extra, length, &at, &recordId, size, &r))
        if (recordId == id) return r;
    return nullptr;
}

// The WinZip AES record (0x9901) when it is well formed.
const uint8_t* FindAesExtra(const uint8_t* extra, int64_t length) {
    int64_t at = 0;
    uint32_t recordId = 0, recordSize = 0;
    const uint8_t* r = nullptr;
    while (NextExtra(extra, length, &at, &recordId, &recordSize, &r))
        if (recordId == 0x9901 && recordSize > 6 && r[2] == 'A' && r[3] == 'E' &&
            (VLoadLe16(r) == 1 || VLoadLe16(r) == 2))
            return r;
    return nullptr;
}

bool TryZip64(const uint8_t* data, int64_t length, int64_t i, VZipEndRecord& out) {
    // The position i is that of the classic end record. A 20-byte locator must sit directly before
    // it and a ZIP64 record of at least 56 bytes before that, hence 76.
    if (i < 76) return false;
    const int64_t locator = i - 20;
    if (VLoadLe32(data + locator) != kZip64LocatorSignature) return false;
    const uint64_t r = VLoadLe64(data + locator + 8);
    const int64_t below = locator - 56;
    int64_t p;
    uint64_t prefix;
    // The stored offset is tried as it stands first. Failing that, the record is looked for right
    // against the locator, and the difference is the length of whatever precedes the archive:
    // found at 1100 with a stored offset of 1000, the prefix is 100.
    if (r <= uint64_t(below) && VLoadLe32(data + r) == kZip64EndSignature) {
        p = int64_t(r);
        prefix = 0;
    } else if (VLoadLe32(data + below) == kZip64EndSignature && uint64_t(below) >= r) {
        p = below;
        prefix = uint64_t(below) - r;
    } else {
        return false;
    }
    const uint64_t recordSize = VLoadLe64(data + p + 4);
    const uint64_t count = VLoadLe64(data + p + 32);
    const uint64_t directorySize = VLoadLe64(data + p + 40);
    const uint64_t directoryOffset = VLoadLe64(data + p + 48);
    // The stored record size leaves out its own first 12 bytes, so the smallest record of 56 bytes
    // states 44, and the largest allowed one ends exactly at the locator.
    if (recordSize < 44 || recordSize > uint64_t(locator - p - 12)) return false;
    // The order of the tests matters: prefix is compared with p before p - prefix is formed,
    // because the unsigned subtraction would otherwise wrap. The count limit lets it fit the
    // int32_t that GetEntryCount returns.
    if (count >= (uint64_t(1) << 31) || prefix > uint64_t(p) || directoryOffset > uint64_t(p) - prefix)
        return false;
    const uint64_t start = directoryOffset + prefix;
    if (directorySize > uint64_t(p) - start) return false;
    if (count != 0 && (start + 4 > uint64_t(length) || VLoadLe32(data + start) != kCentralSignature))
        return false;
    out.position = int32_t(i);
    out.prefix = uint32_t(prefix);
    out.directoryStart = uint32_t(start);
    out.directorySize = uint32_t(directorySize);
    out.directoryEnd = uint32_t(p);
    out.count = uint32_t(count);
    out.zip64 = true;
    return true;
}

bool TryClassic(const uint8_t* data, int64_t length, int64_t i, VZipEndRecord& out) {
    const uint64_t size = VLoadLe32(data + i + 12);
    const uint64_t offset = VLoadLe32(data + i + 16);
    const uint32_t count = VLoadLe16(data + i + 10);
    // Testing size first keeps i - size from wrapping. Together the tests ensure that offset +
    // size ends at or before the end record.
    if (size > uint64_t(i) || offset > uint64_t(i) - size) return false;
    uint64_t start, prefix;
    // An offset that already leads to a central header means no prefix. An empty archive has no
    // header to look for, so its offset is accepted unchecked.
    if ((offset + 4 <= uint64_t(length) && VLoadLe32(data + offset) == kCentralSignature) || count == 0) {
        start = offset;
        prefix = 0;
    } else if (VLoadLe32(data + (i - int64_t(size))) == kCentralSignature) {
        start = uint64_t(i) - size;
        prefix = start - offset;
    } else {
        return false;
    }
    out.position = int32_t(i);
    out.prefix = uint32_t(prefix);
    out.directoryStart = uint32_t(start);
    out.directorySize = uint32_t(size);
    // Walks are bounded by the end record's position and not by the declared directory size, which
    // is tested for fit only.
    out.directoryEnd = uint32_t(i);
    out.count = count;
    out.zip64 = false;
    return true;
}

// Position of central header index, or -1.
int64_t WalkTo(const uint8_t* data, const VZipEndRecord& end, int64_t index) {
    // Headers vary in length, so reaching one means stepping over all those before it. The target
    // is checked as well, so a returned position can be read in full by DescribeHeader.
    uint64_t pos = end.directoryStart;
    for (int64_t k = 0; k < index; ++k) {
        const uint64_t size = CentralHeaderSize(data, pos, end.directoryEnd);
        if (!size) return -1;
        pos += size;
    }
    return CentralHeaderSize(data, pos, end.directoryEnd) ? int64_t(pos) : -1;
}

VByteBuffer Fail(VString* error, const char* text) {
    if (error) *error = text;
    return VByteBuffer();
}

}  // namespace

void VZipEntry::Reset() {
    // The old strings are swapped into the local entry and released when it goes out of scope.
    VZipEntry empty;
    MoveFrom(empty);
}

// Strings are swapped and the other fields copied, so the source ends up with this entry's former
// strings. A field added to VZipEntry must be added here too, or Reset would leave its old value
// behind.
void VZipEntry::MoveFrom(VZipEntry& other) {
    name.Swap(other.name);
    rawName.Swap(other.rawName);
    comment.Swap(other.comment);
    method = other.method;
    rawMethod = other.rawMethod;
    flags = other.flags;
    modTime = other.modTime;
    modDate = other.modDate;
    crc32 = other.crc32;
    compressedSize32 = other.compressedSize32;
    uncompressedSize32 = other.uncompressedSize32;
    externalAttributes = other.externalAttributes;
    localHeaderOffset32 = other.localHeaderOffset32;
    compressedSize = other.compressedSize;
    uncompressedSize = other.uncompressedSize;
    localHeaderOffset = other.localHeaderOffset;
    zip64 = other.zip64;
    directory = other.directory;
    encrypted = other.encrypted;
    encryption = other.encryption;
}

bool VZipFile::HasZipSignature(const uint8_t* data, uint32_t length) {
    if (!data || length <= 3 || data[0] != 0x50 || data[1] != 0x4B) return false;
    // Accepts a local header, a central header or an end record, the last being how an empty
    // archive begins. Data with something in front of the archive fails here even though
    // FindEndOfCentralDirectory can open it.
    return (data[2] == 3 && data[3] == 4) || (data[2] == 1 && data[3] == 2) || (data[2] == 5 && data[3] == 6);
}

bool VZipFile::FindEndOfCentralDirectory(const uint8_t* data, int32_t length, VZipEndRecord* result) {
    VZipEndRecord found;
    if (result) *result = found;
    if (!data || length < 22) return false;
    // The end record is 22 bytes plus a comment of at most 65535, so it can start no earlier than
    // 65557 bytes from the end. For 100000 bytes the scan runs from 99978 down to 34443.
    const int64_t lowest = length - 65557 > 0 ? length - 65557 : 0;
    for (int64_t i = length - 22; i >= lowest; --i) {
        // The comment has to fit, but bytes after it are tolerated. Scanning backwards makes the
        // last acceptable record win.
        if (VLoadLe32(data + i) != kEndSignature || i + 22 + VLoadLe16(data + i + 20) > length) continue;
        // ZIP64 comes first because its classic record may hold only placeholder values. When both
        // refuse, the scan continues, so signature bytes that happen to occur in a comment do not
        // end the search by themselves.
        if (TryZip64(data, length, i, found) || TryClassic(data, length, i, found)) {
            if (result) *result = found;
            return true;
        }
    }
    return false;
}

VString VZipFile::DecodeEntryName(const uint8_t* bytes, int32_t length, bool utf8Flag) {
    if (!bytes || length <= 0) return VString();
    const char* text = reinterpret_cast<const char*>(bytes);
    bool ascii = true, wide = false;
    for (int32_t i = 0; i < length; ++i) {
        ascii &= bytes[i] < 0x80;
        // Bytes from 0xE0 up lead UTF-8 sequences of three or four bytes. They serve as evidence
        // of UTF-8 when the flag is not set.
        wide |= bytes[i] >= 0xE0;
    }
    if (ascii) return VString(text, length);
    // Text with only two-byte sequences is ambiguous: C4 A3 is valid UTF-8 for U+0123 and also a
    // valid GB18030 pair. Without the flag such a name is read as GB18030; with a byte of 0xE0 or
    // more, or with the flag, it stays UTF-8.
    if (VIsValidUtf8(text, uint64_t(length)) && (utf8Flag || wide)) return VString(text, length);
    const size_t units = VGb18030Utf16Length(text, size_t(length));
    VString decoded;
    if (units > 0 && units < 0x40000000u) {
        char16_t* buffer = static_cast<char16_t*>(VMalloc(uint64_t(units) * 2));
        if (buffer) {
            VGb18030ToUtf16(text, size_t(length), buffer, units);
            decoded = VUtf16ToUtf8(buffer, uint32_t(units * 2));
            VFree(buffer);
        }
    }
    // If the conversion yields nothing, the raw bytes are returned unchanged, so the result is not
    // certain to be valid UTF-8.
    return decoded.Length() > 0 ? decoded : VString(text, length);
}

bool VZipFile::ReadUnicodeExtraField(const uint8_t* extra, int32_t extraLength, uint16_t id,
                                     const uint8_t* raw, int32_t rawLength, VString* target) {
    // A record needs a 4-byte header, a version byte, a 4-byte CRC and at least one byte of text,
    // so 8 bytes or fewer cannot hold one.
    if (!extra || extraLength <= 8) return false;
    int64_t at = 0;
    uint32_t recordId = 0, recordSize = 0;
    const uint8_t* r = nullptr;
    while (NextExtra(extra, extraLength, &at, &recordId, &recordSize, &r)) {
        if (recordId != id || recordSize <= 5 || r[0] != 1) continue;
        const uint32_t crc = raw && rawLength > 0 ? VCrc32Update(raw, rawLength, 0) : 0;
        // The CRC is that of the name or comment bytes in the header. A record left over from a
        // different name does not match and is passed over; target is written only when a record
        // passes every test.
        if (VLoadLe32(r + 1) != crc) continue;
        const char* text = reinterpret_cast<const char*>(r + 5);
        if (!VIsValidUtf8(text, recordSize - 5)) continue;
        if (target) *target = VString(text, int32_t(recordSize - 5));
        return true;
    }
    return false;
}

bool VZipFile::ReadZip64ExtraField(const uint8_t* extra, int32_t extraLength, uint32_t uncompressed32,
                                   uint32_t compressed32, uint32_t offset32, uint64_t* uncompressed,
                                   uint64_t* compressed, uint64_t* offset) {
    // The 32-bit values are set first, so the outputs are filled in even when there is no record
    // or it is too short.
    if (uncompressed) *uncompressed = uncompressed32;
    if (compressed) *compressed = compressed32;
    if (offset) *offset = offset32;
    uint32_t size = 0;
    const uint8_t* r = FindExtra(extra, extraLength, 0x0001, &size);
    if (!r) return false;
    // Values are present only for fields holding 0xFFFFFFFF, in the order uncompressed,
    // compressed, offset. If just the last two are saturated, compressed is at 0 and offset at 8.
    // The position advances even when an output is null, so that later values are still read from
    // their own places.
    if (uncompressed32 == 0xFFFFFFFFu || compressed32 == 0xFFFFFFFFu || offset32 == 0xFFFFFFFFu) {
        uint32_t at = 0;
        if (uncompressed32 == 0xFFFFFFFFu) {
            if (at + 8 <= size && uncompressed) *uncompressed = VLoadLe64(r + at);
            at += 8;
        }
        if (compressed32 == 0xFFFFFFFFu) {
            if (at + 8 <= size && compressed) *compressed = VLoadLe64(r + at);
            at += 8;
        }
        if (offset32 == 0xFFFFFFFFu && at + 8 <= size && offset) *offset = VLoadLe64(r + at);
    } else {
        if (size >= 8 && uncompressed) *uncompressed = VLoadLe64(r);
        if (size >= 16 && compressed) *compressed = VLoadLe64(r + 8);
        if (size >= 24 && offset) *offset = VLoadLe64(r + 16);
    }
    // True says that a record exists, not that a value was taken from it. DescribeHeader uses this
    // to set its zip64 flag.
    return true;
}

namespace {

// The end record of data, checked as counting checks it: false when the archive is invalid.
bool OpenDirectory(const uint8_t* data, uint32_t length, VZipEndRecord* end) {
    if (length > 0x7FFFFFFFu || !VZipFile::FindEndOfCentralDirectory(data, int32_t(length), end))
        return false;
    return uint64_t(end->directoryStart) + end->directorySize <= end->directoryEnd;
}

VString ArchiveComment(const uint8_t* data, uint32_t length, const VZipEndRecord& end) {
    // The end record must come from a successful search of the same data, which ensures its 22
    // bytes are present. The archive comment has no UTF-8 flag of its own, hence the false passed
    // below.
    const uint32_t commentLength = VLoadLe16(data + end.position + 20);
    if (commentLength && uint64_t(end.position) + 22 + commentLength <= length)
        return VZipFile::DecodeEntryName(data + end.position + 22, int32_t(commentLength), false);
    return VString();
}

// Describes the central header at pos (already walked to and checked); a null entry only
// validates the local header offset.
bool DescribeHeader(const uint8_t* data, uint32_t length, const VZipEndRecord& end, uint64_t pos,
                    VZipEntry* entry) {
    const uint8_t* h = data + pos;
    const uint32_t nameLength = VLoadLe16(h + 28), extraLength = VLoadLe16(h + 30),
                   commentLength = VLoadLe16(h + 32);
    const uint8_t* name = h + 46;
    const uint8_t* extra = name + nameLength;
    const uint8_t* commentBytes = extra + extraLength;

    const uint32_t compressed32 = VLoadLe32(h + 20), uncompressed32 = VLoadLe32(h + 24),
                   offset32 = VLoadLe32(h + 42);
    uint64_t compressed, uncompressed, offset;
    bool zip64 = VZipFile::ReadZip64ExtraField(extra, int32_t(extraLength), uncompressed32, compressed32,
                                               offset32, &uncompressed, &compressed, &offset);
    zip64 |= end.zip64;
    // Stored offsets count from the start of the archive proper. Adding the prefix turns this one
    // into an index into data, and that is the form kept in the entry.
    const uint64_t localOffset = offset + end.prefix;
    if (localOffset > end.directoryEnd) return false;
    const uint8_t* local = nullptr;
    uint32_t localExtraLength = 0;
    // A missing local header is no error here: the entry can still be listed, and ExtractDescribed
    // reports the damage if it is extracted.
    if (localOffset + 30 <= length && VLoadLe32(data + localOffset) == kLocalSignature) {
        local = data + localOffset;
        localExtraLength = VLoadLe16(local + 28);
        const uint64_t extraStart = localOffset + 30 + VLoadLe16(local + 26);
        uint32_t size = 0;
        if (localExtraLength > 3 && extraStart + localExtraLength <= length &&
            FindExtra(data + extraStart, localExtraLength, 0x0001, &size))
            zip64 = true;
    }
    if (!entry) return true;

    VZipEntry& e = *entry;
    e.rawName = VString(reinterpret_cast<const char*>(name), int32_t(nameLength));
    const uint16_t flags = uint16_t(VLoadLe16(h + 8));
    bool named = VZipFile::ReadUnicodeExtraField(extra, int32_t(extraLength), 0x7075, name,
                                                 int32_t(nameLength), &e.name);
    // The name is sought in the central Unicode record, then in the local one, whose CRC is
    // checked against the local name bytes, and last in the header bytes themselves.
    if (!named && local) {
        const uint32_t localNameLength = VLoadLe16(local + 26);
        const uint64_t extraStart = localOffset + 30 + localNameLength;
        if (localExtraLength > 8 && extraStart + localExtraLength <= length)
            named = VZipFile::ReadUnicodeExtraField(data + extraStart, int32_t(localExtraLength), 0x7075,
                                                    local + 30, int32_t(localNameLength), &e.name);
    }
    if (!named) e.name = VZipFile::DecodeEntryName(name, int32_t(nameLength), (flags & 0x0800) != 0);
    if (commentLength && !VZipFile::ReadUnicodeExtraField(extra, int32_t(extraLength), 0x6375, commentBytes,
                                                          int32_t(commentLength), &e.comment))
        e.comment = VZipFile::DecodeEntryName(commentBytes, int32_t(commentLength), (flags & 0x0800) != 0);

    e.rawMethod = e.method = uint16_t(VLoadLe16(h + 10));
    e.flags = flags;
    e.modTime = uint16_t(VLoadLe16(h + 12));
    e.modDate = uint16_t(VLoadLe16(h + 14));
    e.crc32 = VLoadLe32(h + 16);
    e.externalAttributes = VLoadLe32(h + 38);
    e.compressedSize = compressed;
    e.uncompressedSize = uncompressed;
    e.localHeaderOffset = localOffset;
    // The 32-bit copies saturate rather than truncate: a size of 0x100000005 becomes 0xFFFFFFFF
    // and not 5.
    e.compressedSize32 = compressed > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(compressed);
    e.uncompressedSize32 = uncompressed > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(uncompressed);
    e.localHeaderOffset32 = localOffset > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(localOffset);
    e.zip64 = zip64;
    const char last = e.name.Length() ? e.name.Data()[e.name.Length() - 1] : '\0';
    // The slash is looked for in the decoded name because the second byte of a GB18030 pair can be
    // 0x5C, a backslash. The directory attribute 0x10 counts only when the entry is empty.
    e.directory = last == '/' || last == '\\' || ((e.externalAttributes & 0x10) && uncompressed == 0);
    e.encrypted = flags & 1;
    if (e.encrypted) {
        // Encryption 2 means WinZip AES, and method is then replaced by the one in the record
        // while rawMethod stays 99. Without a usable record encryption is 1, which is why
        // extraction tests rawMethod as well.
        const uint8_t* aes = e.rawMethod == 99 ? FindAesExtra(extra, extraLength) : nullptr;
        if (aes) {
            e.method = uint16_t(VLoadLe16(aes + 5));
            e.encryption = 2;
        } else {
            e.encryption = 1;
        }
    }
    return true;
}

// Declared ahead so that both ExtractEntry methods can call it; the body follows the decryption
// helpers it needs.
VByteBuffer ExtractDescribed(const uint8_t* data, uint32_t length, const VZipEntry& e, const char* password,
                             bool* ok, VString* error);

}  // namespace

// Returns -1 for an invalid archive and 0 for an empty one. The prefix is written as soon as an
// end record is found, even if a later check fails.
int32_t VZipFile::GetEntryCount(const uint8_t* data, uint32_t length, VString* comment, int32_t* prefix) {
    if (comment) comment->Clear();
    if (length > 0x7FFFFFFFu) return -1;
    VZipEndRecord end;
    if (!FindEndOfCentralDirectory(data, int32_t(length), &end)) return -1;
    if (prefix) *prefix = int32_t(end.prefix);
    if (uint64_t(end.directoryStart) + end.directorySize > end.directoryEnd) return -1;
    if (comment) *comment = ArchiveComment(data, length, end);
    if (end.count == 0) return 0;
    // Reaching the last header proves that the stated count is really there.
    return WalkTo(data, end, int64_t(end.count) - 1) >= 0 ? int32_t(end.count) : -1;
}

// The entry is reset even on failure. Each call repeats the search and the walk, so listing a
// whole archive this way takes time quadratic in its entries; VZipIndex avoids that.
bool VZipFile::GetEntry(const uint8_t* data, uint32_t length, int32_t index, VZipEntry* entry) {
    if (entry) entry->Reset();
    if (index < 0 || !data || length > 0x7FFFFFFFu) return false;
    VZipEndRecord end;
    if (!FindEndOfCentralDirectory(data, int32_t(length), &end) || uint32_t(index) >= end.count) return false;
    const int64_t pos = WalkTo(data, end, index);
    return pos >= 0 && DescribeHeader(data, length, end, uint64_t(pos), entry);
}

// ---- Index -------------------------------------------------------------------------------------

VZipIndex::~VZipIndex() { Close(); }

void VZipIndex::Close() {
    data_ = nullptr;
    length_ = 0;
    end_ = VZipEndRecord();
    comment_.Clear();
    headers_.Free();
}

bool VZipIndex::Open(const uint8_t* data, uint32_t length) {
    Close();
    // The members describing the archive are set only after every header has passed, so a failed
    // Open leaves data_ null and GetEntry refuses.
    VZipEndRecord end;
    if (!OpenDirectory(data, length, &end)) return false;
    // Every header takes at least 46 bytes of the directory, which bounds the table.
    const uint64_t room = (uint64_t(end.directoryEnd) - end.directoryStart) / 46;
    // The count is checked before memory is reserved for it. A directory region of 460 bytes has
    // room for 10 headers at most, whatever count the record claims.
    if (end.count > room || !headers_.Reserve(int64_t(end.count))) return false;
    uint64_t pos = end.directoryStart;
    for (uint32_t k = 0; k < end.count; ++k) {
        const uint64_t size = CentralHeaderSize(data, pos, end.directoryEnd);
        if (!size) {
            headers_.Free();
            return false;
        }
        if (!headers_.Push(uint32_t(pos))) return false;
        pos += size;
    }
    data_ = data;
    length_ = length;
    end_ = end;
    comment_ = ArchiveComment(data, length, end);
    return true;
}

bool VZipIndex::GetEntry(int32_t index, VZipEntry* entry) const {
    if (entry) entry->Reset();
    if (!data_ || index < 0 || index >= headers_.Count()) return false;
    // The header was bounds-checked by Open, so no walk is needed.
    return DescribeHeader(data_, length_, end_, headers_[index], entry);
}

VByteBuffer VZipIndex::ExtractEntry(int32_t index, const char* password, bool* ok, VString* error) const {
    VZipEntry e;
    if (!GetEntry(index, &e)) {
        if (ok) *ok = false;
        if (error) *error = "Invalid archive or entry index";
        return VByteBuffer();
    }
    return ExtractDescribed(data_, length_, e, password, ok, error);
}

// ---- Decryption --------------------------------------------------------------------------------

namespace {

// One byte of the CRC-32 register without the pre- and post-inversion (APPNOTE 6.1.5 calls it
// crc32(pval, char)), from the byte-wise table of the checksum code.
inline uint32_t CrcStep(uint32_t crc, uint8_t byte) {
    return vcrc32::kTables[0][(crc ^ byte) & 0xFF] ^ (crc >> 8);
}

// Reads the keys without advancing them, so each call must be followed by ZipCryptoUpdateKeys with
// the plain byte. Masking to 16 bits keeps the product within 32 bits, at most 65535 * 65534. With
// the initial keys[2] of 0x34567890, t is 0x7892 and the result is 171.
uint8_t ZipCryptoStreamByte(const uint32_t keys[3]) {
    const uint32_t t = (keys[2] | 2) & 0xFFFF;
    return uint8_t((t * (t ^ 1)) >> 8);
}

}  // namespace

// The three steps form a chain: keys[1] takes the low byte of the new keys[0], and keys[2] the top
// byte of the new keys[1]. Reordering them changes the keystream. The multiplication relies on
// 32-bit wraparound.
void VZipFile::ZipCryptoUpdateKeys(uint32_t keys[3], uint8_t plainByte) {
    keys[0] = CrcStep(keys[0], plainByte);
    keys[1] = (keys[1] + (keys[0] & 0xFF)) * 134775813u + 1;
    keys[2] = CrcStep(keys[2], uint8_t(keys[1] >> 24));
}

void VZipFile::ZipCryptoInitKeys(uint32_t keys[3], const char* password) {
    keys[0] = 0x12345678u;
    keys[1] = 0x23456789u;
    keys[2] = 0x34567890u;
    // A null or empty password leaves the three starting values as they are.
    for (const char* p = password; p && *p; ++p) ZipCryptoUpdateKeys(keys, uint8_t(*p));
}

void VZipFile::AesCtrCrypt(const uint8_t* key, int32_t keyLength, const uint8_t* input, int32_t count,
                           uint8_t* output) {
    if (count < 1 || !key || !input || !output) return;
    // One key schedule for the whole entry; the keystream is made a batch of counter blocks at a
    // time through the bulk ECB path. The counter is WinZip's 128-bit little-endian integer.
    VAes aes;
    if (!aes.SetEncryptKey(key, keyLength)) return;
    constexpr int32_t kBatch = 64 * 16;
    alignas(16) uint8_t stream[kBatch];
    // The counter starts at 1 on every call, so an entry must be passed whole: a second call for
    // its remainder would repeat the keystream.
    uint64_t low = 1, high = 0;
    for (int32_t at = 0; at < count; at += kBatch) {
        const int32_t n = count - at < kBatch ? count - at : kBatch;
        // A partial last block is still generated in full: 20 bytes take 2 blocks, of which the
        // final 12 bytes go unused.
        const int32_t blocks = (n + 15) / 16;
        for (int32_t b = 0; b < blocks; ++b) {
            VStoreLe64(stream + 16 * b, low);
            VStoreLe64(stream + 16 * b + 8, high);
            if (++low == 0) ++high;
        }
        if (!aes.EncryptEcb(stream, blocks * 16, stream)) break;
        // Sixteen bytes at a time; the output may be the input itself.
        int32_t i = 0;
#if defined(__SSE2__)
        for (; i + 16 <= n; i += 16) {
            const __m128i in = _mm_loadu_si128(reinterpret_cast<const __m128i*>(input + at + i));
            // The aligned load depends on stream being aligned to 16 and on i moving in steps of
            // 16. Input and output carry no such requirement.
            const __m128i key = _mm_load_si128(reinterpret_cast<const __m128i*>(stream + i));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(output + at + i), _mm_xor_si128(in, key));
        }
#endif
        for (; i < n; ++i) output[at + i] = uint8_t(input[at + i] ^ stream[i]);
    }
    VSecureZero(stream, sizeof stream);
}

VByteBuffer VZipFile::ExtractEntry(const uint8_t* data, uint32_t length, int32_t index, const char* password,
                                   bool* ok, VString* error) {
    VZipEntry e;
    if (!GetEntry(data, length, index, &e)) {
        if (ok) *ok = false;
        return Fail(error, "Invalid archive or entry index");
    }
    return ExtractDescribed(data, length, e, password, ok, error);
}

namespace {

VByteBuffer ExtractDescribed(const uint8_t* data, uint32_t length, const VZipEntry& e, const char* password,
                             bool* ok, VString* error) {
    // Starting from false lets every Fail below return without touching ok.
    if (ok) *ok = false;
    if (error) error->Clear();
    if (e.directory) {
        // A directory succeeds with an empty buffer, as an empty file does, so ok and not the
        // buffer tells success from failure.
        if (ok) *ok = true;
        return VByteBuffer();
    }
    // The caps are applied to the 64-bit sizes: a ZIP64 entry stores 0xFFFFFFFF in the 32-bit
    // fields even when it is small.
    if (e.uncompressedSize > kMaxExtract || e.compressedSize > length)
        return Fail(error, "Entry exceeds maximum safe extraction size (512 MB)");
    const uint64_t at = e.localHeaderOffset;
    if (at + 30 > length || VLoadLe32(data + at) != kLocalSignature)
        return Fail(error, "Corrupt local file header");
    const uint8_t* local = data + at;
    // The local name and extra field may differ in length from the central ones, so the payload
    // start is computed from the local header. The sizes still come from the entry.
    const uint32_t localNameLength = VLoadLe16(local + 26), localExtraLength = VLoadLe16(local + 28);
    const uint64_t payloadStart = at + 30 + localNameLength + localExtraLength;
    if (payloadStart + e.compressedSize > length) return Fail(error, "Truncated entry payload");
    const uint8_t* payload = data + payloadStart;
    int64_t payloadLength = int64_t(e.compressedSize);

    uint16_t method = e.method;
    uint32_t vendorVersion = 1;
    VByteBuffer plain;  // the decrypted payload; wiped before it is dropped
    if (e.encrypted) {
        if (!password || !password[0]) return Fail(error, "PASSWORD_REQUIRED");
        const int32_t passwordLength = int32_t(std::strlen(password));
        if (e.encryption == 2 || e.rawMethod == 99) {
            // The payload check above puts the local name and extra field inside the data.
            const uint8_t* aes = FindAesExtra(local + 30 + localNameLength, localExtraLength);
            // AES-256 is assumed unless the record names strength 1 or 2.
            int32_t keyLength = 32, saltLength = 16;
            if (aes) {
                method = uint16_t(VLoadLe16(aes + 5));
                vendorVersion = VLoadLe16(aes);
                if (aes[4] == 1) keyLength = 16, saltLength = 8;
                else if (aes[4] == 2) keyLength = 24, saltLength = 12;
            }
            // The payload is salt, 2 verifier bytes, ciphertext and a 10-byte authentication code.
            // For AES-256, 100 bytes split into 16 + 2 + 72 + 10.
            if (payloadLength < saltLength + 12) return Fail(error, "Truncated WinZip AES payload");
            uint8_t derived[66] = {};
            // The derived bytes are the cipher key, the HMAC key and the 2-byte verifier, in that
            // order. A 32-byte key gives 66, exactly the size of the buffer.
            const int32_t derivedLength = 2 * keyLength + 2;
            if (!VPbkdf2::DeriveSha1(password, passwordLength, payload, saltLength, 1000, derived,
                                     derivedLength)) {
                VSecureZero(derived, sizeof derived);
                return Fail(error, "PBKDF2 key derivation failed");
            }
            // The verifier rejects most wrong passwords early, yet about one in 65536 gets past it
            // and is left to the authentication code.
            if (derived[2 * keyLength] != payload[saltLength] ||
                derived[2 * keyLength + 1] != payload[saltLength + 1]) {
                VSecureZero(derived, sizeof derived);
                return Fail(error, "WRONG_PASSWORD");
            }
            const uint8_t* encrypted = payload + saltLength + 2;
            const int32_t encryptedLength = int32_t(payloadLength - saltLength - 12);
            uint8_t mac[20];
            // The code covers the ciphertext, so it is checked before anything is decrypted.
            // WinZip stores just the first 10 of the 20 HMAC bytes.
            VHmacSha1(derived + keyLength, keyLength, encrypted, encryptedLength, mac);
            const bool authentic = VConstTimeEqual(mac, encrypted + encryptedLength, 10) != 0;
            VSecureZero(mac, sizeof mac);
            if (!authentic) {
                VSecureZero(derived, sizeof derived);
                return Fail(error, "WRONG_PASSWORD");
            }
            if (encryptedLength > 0) {
                if (!plain.Allocate(uint32_t(encryptedLength))) {
                    VSecureZero(derived, sizeof derived);
                    return Fail(error, "Out of memory");
                }
                VZipFile::AesCtrCrypt(derived, keyLength, encrypted, encryptedLength, plain.MutableData());
            }
            VSecureZero(derived, sizeof derived);
        } else {
            if (payloadLength < 12) return Fail(error, "Truncated ZipCrypto header");
            uint32_t keys[3];
            VZipFile::ZipCryptoInitKeys(keys, password);
            uint8_t header[12];
            // The 12 header bytes are decrypted for more than the check: they bring the keys to
            // the state in which the data begins.
            for (int i = 0; i < 12; ++i) {
                header[i] = uint8_t(payload[i] ^ ZipCryptoStreamByte(keys));
                VZipFile::ZipCryptoUpdateKeys(keys, header[i]);
            }
            // With flag bit 3 the CRC was not yet known when the header was written, so the high
            // byte of the time takes its place. One byte lets about one wrong password in 256
            // through, to be caught later by decompression or the CRC.
            const uint8_t check = (e.flags & 8) ? uint8_t(e.modTime >> 8) : uint8_t(e.crc32 >> 24);
            const bool match = header[11] == check;
            VSecureZero(header, sizeof header);
            if (!match) {
                VSecureZero(keys, sizeof keys);
                return Fail(error, "WRONG_PASSWORD");
            }
            if (payloadLength > 12) {
                if (!plain.Allocate(uint32_t(payloadLength - 12))) {
                    VSecureZero(keys, sizeof keys);
                    return Fail(error, "Out of memory");
                }
                uint8_t* out = plain.MutableData();
                // The keys depend on every preceding plain byte, so this loop must run in order.
                for (int64_t i = 0; i < payloadLength - 12; ++i) {
                    out[i] = uint8_t(payload[12 + i] ^ ZipCryptoStreamByte(keys));
                    VZipFile::ZipCryptoUpdateKeys(keys, out[i]);
                }
            }
            VSecureZero(keys, sizeof keys);
        }
        // From here payload points into plain, which must therefore live until decoding is done.
        payload = plain.Data();
        payloadLength = plain.Size();
    }

    const char* decodeError = nullptr;
    VByteBuffer output;
    const int64_t size = int64_t(e.uncompressedSize);
    switch (method) {
    case 0:
        // The length here is without encryption overhead: a stored ZipCrypto entry of 100 bytes
        // has a compressedSize of 112 but arrives as 100.
        if (payloadLength != size) {
            decodeError = "Stored size mismatch";
        } else if (size > 0 && !plain.IsEmpty()) {
            output = std::move(plain);  // the decrypted bytes are the entry
        } else if (size > 0) {
            output = VByteBuffer::FromBytes(payload, uint32_t(size));
            if (output.IsEmpty()) decodeError = "Out of memory";
        }
        break;
    case 8: {
        bool finalReached = false;
        output = VInflateRawChecked(payload, int32_t(payloadLength), size, finalReached);
        // Both tests count: the stream has to reach its final block and also yield exactly the
        // declared size.
        if (!finalReached || int64_t(output.Size()) != size) decodeError = "Deflate decompression failed";
        break;
    }
    case 93:
        if (!VZstdReadFrameHeader(payload, int32_t(payloadLength), nullptr)) {
            decodeError = "Zstd decompression failed";
        } else {
            // A declared size of 0 is passed as 1, and the size test that follows still requires
            // an empty result.
            output = VZstdDecompress(payload, int32_t(payloadLength), size ? size : 1);
            if (int64_t(output.Size()) != size) decodeError = "Zstd decompression failed";
        }
        break;
    default: decodeError = "Unsupported compression method"; break;
    }
    // AE-2 entries store a CRC of 0 and rely on the authentication code. An AE-1 entry, or an AE-2
    // entry with a nonzero CRC, is still checked.
    const bool skipCrc = vendorVersion == 2 && e.crc32 == 0 && (e.encryption == 2 || e.rawMethod == 99);
    if (!decodeError && !skipCrc && VCrc32Update(output.Data(), int32_t(output.Size()), 0) != e.crc32)
        decodeError = "CRC32 checksum mismatch";
    plain.SecureRelease();
    if (decodeError) {
        output.SecureRelease();
        // A wrong ZipCrypto password can pass the check byte and show up only as broken data, so
        // decode and CRC errors of encrypted entries are reported as a wrong password. The three
        // exceptions are matched by their text, so rewording one where it is set means changing it
        // here too.
        const bool masked = e.encrypted && std::strcmp(decodeError, "Stored size mismatch") != 0 &&
                            std::strcmp(decodeError, "Unsupported compression method") != 0 &&
                            std::strcmp(decodeError, "Out of memory") != 0;
        return Fail(error, masked ? "WRONG_PASSWORD" : decodeError);
    }
    if (ok) *ok = true;
    return output;
}

}  // namespace
