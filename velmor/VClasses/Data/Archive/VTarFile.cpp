// TAR reader. Header layout and checksum rule as POSIX.1-2008 (pax, "ustar Interchange Format")
// gives them; numeric fields are octal text.
#include "Data/Archive/VTarFile.h"

#include "Base/Container/VVariantMap.h"
#include "Base/Path/VPath.h"

#include <cstring>

namespace {

// Octal text: leading spaces skipped, then digits up to the first other byte or the field's end.
uint64_t ReadOctal(const uint8_t* field, int32_t width) {
    int32_t i = 0;
    while (i < width && field[i] == ' ') ++i;
    uint64_t value = 0;
    for (; i < width && field[i] >= '0' && field[i] <= '7'; ++i)
        value = (value << 3) | uint64_t(field[i] - '0');
    return value;
}

}  // namespace

VTarFile::~VTarFile() { ReleaseTables(); }

void VTarFile::ReleaseTables() {
    entries_.Reset();
    offsets_.Reset();
    archive_.Reset();
    count_ = 0;
}

uint64_t VTarFile::EntrySpan(uint64_t size) {
    if (size > UINT64_MAX - 511 - 512) return 0;
    return ((size + 511) & ~uint64_t(511)) + 512;
}

bool VTarFile::IsZeroBlock(const uint8_t* block, int64_t length) {
    if (!block || length < 512) return false;
    for (int i = 0; i < 512; ++i) {
        if (block[i]) return false;
    }
    return true;
}

bool VTarFile::IsValidHeaderBlock(const uint8_t* block, int64_t length) {
    if (!block || length < 512 || IsZeroBlock(block, length)) return false;
    uint64_t sum = 0;
    for (int i = 0; i < 512; ++i) sum += (i >= 148 && i < 156) ? 0x20 : block[i];
    return sum == ReadOctal(block + 148, 8);
}

bool VTarFile::ParseHeader(const uint8_t* block, int64_t length, VTarEntry* entry) {
    if (entry) std::memset(entry, 0, sizeof *entry);
    if (!entry || !IsValidHeaderBlock(block, length)) return false;
    std::memcpy(entry->name, block, 100);
    entry->name[99] = 0;
    entry->mode = int32_t(ReadOctal(block + 100, 8));
    entry->uid = int32_t(ReadOctal(block + 108, 8));
    entry->gid = int32_t(ReadOctal(block + 116, 8));
    entry->size = ReadOctal(block + 124, 12);
    entry->modificationTime = int64_t(ReadOctal(block + 136, 12));
    entry->typeFlag = char(block[156]);
    entry->ustar = std::memcmp(block + 257, "ustar", 5) == 0;
    return true;
}

bool VTarFile::HasSafePath(const VTarEntry& entry) {
    return entry.name[0] != 0 && VIsSafeRelativePath(VString(entry.name));
}

bool VTarFile::Parse(const uint8_t* data, int32_t length) {
    ClearError();
    SetLoaded(false);
    ReleaseTables();
    if (!data || length < 512) {
        SetError(kErrorTruncated, "TAR needs \xE2\x89\xA5 512-byte first block");
        return false;
    }
    if (length > 0x40000000) {
        SetError(kErrorLimit, "TAR exceeds maximum allowed size");
        return false;
    }
    if (!IsValidHeaderBlock(data, length)) {
        SetError(kErrorCorrupt, "TAR first block checksum mismatch");
        return false;
    }
    VByteBuffer entries, offsets;
    if (!entries.Allocate(uint32_t(sizeof(VTarEntry)) * kMaxEntries) ||
        !offsets.Allocate(uint32_t(sizeof(int64_t)) * kMaxEntries)) {
        SetError(kErrorCorrupt, "out of memory");
        return false;
    }
    VTarEntry* table = reinterpret_cast<VTarEntry*>(entries.MutableData());
    int64_t* positions = reinterpret_cast<int64_t*>(offsets.MutableData());
    int64_t position = 0;
    int32_t i = 0;
    for (;;) {
        if (i == kMaxEntries) {
            if (length - position >= 512 && !IsZeroBlock(data + position, length - position)) {
                SetError(kErrorCorrupt, "TAR archive exceeds maximum entry count");
                return false;
            }
            break;
        }
        const uint8_t* block = data + position;
        if (IsZeroBlock(block, length - position)) break;
        VTarEntry& e = table[i];
        if (!ParseHeader(block, length - position, &e)) {
            SetError(kErrorCorrupt, "TAR mid-archive header parse failed");
            return false;
        }
        if (!HasSafePath(e)) {
            SetError(kErrorCorrupt, "TAR entry has unsafe path");
            return false;
        }
        if (e.typeFlag == '1' || e.typeFlag == '2') {
            char link[101];
            std::memcpy(link, block + 157, 100);
            link[100] = 0;
            if (link[0] && !VIsSafeRelativePath(VString(link))) {
                SetError(kErrorCorrupt, "TAR symlink/hardlink has unsafe target");
                return false;
            }
        }
        const uint64_t span = EntrySpan(e.size);
        const uint64_t remaining = uint64_t(length - position);
        if (span < 512 || span > remaining || e.size > remaining - 512 || e.size > 0x7FFFFFFFu) {
            SetError(kErrorCorrupt, "TAR entry exceeds archive bounds");
            return false;
        }
        positions[i] = position + 512;
        position += int64_t(span);
        ++i;
        if (length - position < 512) break;
    }
    entries.Truncate(uint32_t(sizeof(VTarEntry)) * uint32_t(i));
    offsets.Truncate(uint32_t(sizeof(int64_t)) * uint32_t(i));
    VByteBuffer archive = VByteBuffer::FromBytes(data, uint32_t(length));
    if (archive.Size() != uint32_t(length) || entries.Size() != sizeof(VTarEntry) * uint32_t(i) ||
        offsets.Size() != sizeof(int64_t) * uint32_t(i)) {
        SetError(kErrorOutOfMemory, "TAR buffer OOM");
        return false;
    }
    entries_.Swap(entries);
    offsets_.Swap(offsets);
    archive_.Swap(archive);
    count_ = i;
    SetLoaded(true);
    return true;
}

VByteBuffer VTarFile::Serialize() { return IsLoaded() ? archive_ : VByteBuffer(); }

bool VTarFile::ProbeBytes(const uint8_t* data, int32_t length) { return IsValidHeaderBlock(data, length); }

VVariantMap* VTarFile::HeaderFields() {
    VVariantMap* map = new VVariantMap();
    if (!map) return nullptr;
    (void)map->SetUInt32(1, uint32_t(count_));
    (void)map->SetBytes(2, archive_);
    return map;
}

bool VTarFile::GetEntryInfo(int32_t index, VTarEntry* entry) const {
    if (!entry || !IsLoaded() || index < 0 || index >= count_) return false;
    std::memcpy(entry, entries_.Data() + sizeof(VTarEntry) * uint32_t(index), sizeof(VTarEntry));
    return true;
}

VByteBuffer VTarFile::GetEntryData(int32_t index) const {
    if (!IsLoaded() || index < 0 || index >= count_) return VByteBuffer();
    VTarEntry e;
    std::memcpy(&e, entries_.Data() + sizeof(VTarEntry) * uint32_t(index), sizeof e);
    int64_t offset;
    std::memcpy(&offset, offsets_.Data() + sizeof(int64_t) * uint32_t(index), sizeof offset);
    const uint64_t total = archive_.Size();
    if (e.size == 0 || offset < 0 || uint64_t(offset) > total || e.size > total - uint64_t(offset) ||
        e.size > 0x7FFFFFFFu || uint64_t(offset) + e.size > 0x7FFFFFFFu)
        return VByteBuffer();
    return VByteBuffer::FromBytes(archive_.Data() + offset, uint32_t(e.size));
}
