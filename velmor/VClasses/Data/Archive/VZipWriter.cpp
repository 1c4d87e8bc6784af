// ZIP writer: local headers with the data, then the central directory and its end record, laid
// out as PKWARE APPNOTE sections 4.3.7, 4.3.12 and 4.3.16 describe them.
#include "Data/Archive/VZipFile.h"

#include "Base/Buffer/VByteOrder.h"
#include "Base/Container/VGrowArray.h"
#include "Base/Memory/VMemory.h"
#include "Data/Checksum/VChecksum.h"
#include "Data/Compress/VDeflate.h"

#include <cstring>

namespace {

constexpr int64_t kMaxLength = 0xFFFFFFFFll;
constexpr uint16_t kVersion = 20;
constexpr uint16_t kDosDate = 0x0021;  // 1980-01-01
// APPNOTE 4.4.4 bit 11: the name is UTF-8. Set only for names with bytes of 0x80 or more, so
// that readers decode them as UTF-8 rather than as code page 437.
constexpr uint16_t kFlagUtf8 = 0x0800;

bool HasHighBytes(const char* name, int64_t length) {
    for (int64_t i = 0; i < length; ++i) {
        if (uint8_t(name[i]) >= 0x80) return true;
    }
    return false;
}

}  // namespace

VZipOutputBuffer::~VZipOutputBuffer() { VFree(bytes); }

bool VZipOutputBuffer::Reserve(int64_t count) {
    if (failed) return false;
    const int64_t need = length + count;
    if (count < 0 || need > kMaxLength) {
        failed = true;
        return false;
    }
    if (need <= capacity) return true;
    int64_t grown = capacity ? capacity * 2 : 4096;
    if (grown < need) grown = need + 4096;
    if (grown >= (int64_t(1) << 32)) grown = need;
    uint8_t* block = static_cast<uint8_t*>(VRealloc(bytes, uint64_t(grown)));
    if (!block) {
        failed = true;
        return false;
    }
    bytes = block;
    capacity = grown;
    return true;
}

void VZipOutputBuffer::AppendU16(uint16_t value) {
    uint8_t le[2];
    VStoreLe16(le, value);
    AppendBytes(le, 2);
}

void VZipOutputBuffer::AppendU32(uint32_t value) {
    uint8_t le[4];
    VStoreLe32(le, value);
    AppendBytes(le, 4);
}

void VZipOutputBuffer::AppendBytes(const uint8_t* data, int64_t count) {
    if (!Reserve(count)) return;
    if (count) std::memcpy(bytes + length, data, size_t(count));
    length += count;
}

namespace {

// One entry as it will be stored: checked, its CRC taken and its data deflated when that is smaller.
struct PreparedEntry {
    VByteBuffer deflated;  // the payload when method is 8
    const uint8_t* payload = nullptr;
    uint32_t payloadLength = 0;
    uint32_t crc = 0;
    uint32_t inflatedLength = 0;
    uint16_t method = 0;
    uint16_t flags = 0;
    uint16_t nameLength = 0;
};

void Put16(uint8_t*& p, uint32_t v) {
    VStoreLe16(p, uint16_t(v));
    p += 2;
}

void Put32(uint8_t*& p, uint32_t v) {
    VStoreLe32(p, v);
    p += 4;
}

// The fields the local header and the central-directory record share, from the flags to the name
// length (APPNOTE 4.3.7 and 4.3.12): the time is 00:00 of the fixed date.
void PutCommonFields(uint8_t*& p, const PreparedEntry& entry) {
    Put16(p, entry.flags);
    Put16(p, entry.method);
    Put16(p, 0);
    Put16(p, kDosDate);
    Put32(p, entry.crc);
    Put32(p, entry.payloadLength);
    Put32(p, entry.inflatedLength);
    Put16(p, entry.nameLength);
}

}  // namespace

// Every entry is prepared first, so that the archive's size is known and it is written once, in
// place: no part of it is copied or grown on the way.
VByteBuffer VZipFile::BuildArchive(const VZipWriteEntry* entries, uint32_t count) {
    if (count > 65535 || (count && !entries)) return VByteBuffer();
    VGrowArray<PreparedEntry> prepared;
    if (!prepared.Reserve(count)) return VByteBuffer();
    int64_t localLength = 0, centralLength = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const VZipWriteEntry& e = entries[i];
        if (!e.name || !e.name[0] || (e.length && !e.data) || e.length > 0x7FFFFFFFu) return VByteBuffer();
        const int64_t nameLength = int64_t(std::strlen(e.name));
        if (nameLength > 65535) return VByteBuffer();
        PreparedEntry* entry = prepared.Emplace();
        if (!entry) return VByteBuffer();
        entry->payload = e.data;
        entry->payloadLength = e.length;
        if (e.deflated) {
            if (!e.length) return VByteBuffer();
            entry->crc = e.crc;
            entry->inflatedLength = e.inflatedLength;
            entry->method = 8;
        } else {
            entry->crc = e.length ? VCrc32Update(e.data, int32_t(e.length), 0) : 0;
            entry->inflatedLength = e.length;
        }
        if (e.compress && e.length && !e.deflated) {
            entry->deflated = VDeflateRaw(e.data, int32_t(e.length), 6);
            if (!entry->deflated.IsEmpty() && entry->deflated.Size() < e.length) {
                entry->method = 8;
                entry->payload = entry->deflated.Data();
                entry->payloadLength = entry->deflated.Size();
            } else {
                entry->deflated = VByteBuffer();
            }
        }
        entry->flags = HasHighBytes(e.name, nameLength) ? kFlagUtf8 : 0;
        entry->nameLength = uint16_t(nameLength);
        // Each local header's offset must fit its 32-bit field.
        if (localLength > kMaxLength) return VByteBuffer();
        localLength += 30 + nameLength + int64_t(entry->payloadLength);
        centralLength += 46 + nameLength;
    }
    const int64_t total = localLength + centralLength + 22;
    if (total > kMaxLength || total > int64_t(VByteBuffer::kMaxSize)) return VByteBuffer();
    VByteBuffer archive;
    if (!archive.Allocate(uint32_t(total))) return VByteBuffer();
    uint8_t* out = archive.MutableData();
    uint8_t* central = out + localLength;
    uint32_t offset = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const PreparedEntry& entry = prepared[int32_t(i)];
        const uint8_t* name = reinterpret_cast<const uint8_t*>(entries[i].name);
        Put32(out, 0x04034B50u);
        Put16(out, kVersion);
        PutCommonFields(out, entry);
        Put16(out, 0);
        std::memcpy(out, name, entry.nameLength);
        out += entry.nameLength;
        if (entry.payloadLength) std::memcpy(out, entry.payload, entry.payloadLength);
        out += entry.payloadLength;

        Put32(central, 0x02014B50u);
        Put16(central, kVersion);
        Put16(central, kVersion);
        PutCommonFields(central, entry);
        Put16(central, 0);  // extra field
        Put16(central, 0);  // comment
        Put16(central, 0);  // disk number start
        Put16(central, 0);  // internal attributes
        Put32(central, 0);  // external attributes
        Put32(central, offset);
        std::memcpy(central, name, entry.nameLength);
        central += entry.nameLength;
        offset += 30u + entry.nameLength + entry.payloadLength;
    }
    Put32(central, 0x06054B50u);
    Put16(central, 0);
    Put16(central, 0);
    Put16(central, count);
    Put16(central, count);
    Put32(central, uint32_t(centralLength));
    Put32(central, uint32_t(localLength));
    Put16(central, 0);
    return archive;
}
