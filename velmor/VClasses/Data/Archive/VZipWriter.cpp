// ZIP writer: local headers with the data, then the central directory and its end record, laid
// out as PKWARE APPNOTE sections 4.3.7, 4.3.12 and 4.3.16 describe them.
#include "Data/Archive/VZipFile.h"

#include "Base/Buffer/VByteOrder.h"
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

VByteBuffer VZipFile::BuildArchive(const VZipWriteEntry* entries, uint32_t count) {
    if (count > 65535 || (count && !entries)) return VByteBuffer();
    VZipOutputBuffer local;
    VZipOutputBuffer central;
    for (uint32_t i = 0; i < count; ++i) {
        const VZipWriteEntry& e = entries[i];
        if (!e.name || !e.name[0] || (e.length && !e.data) || e.length > 0x7FFFFFFFu) return VByteBuffer();
        const int64_t nameLength = int64_t(std::strlen(e.name));
        if (nameLength > 65535) return VByteBuffer();
        const uint32_t crc = e.length ? VCrc32Update(e.data, int32_t(e.length), 0) : 0;

        uint16_t method = 0;
        const uint8_t* payload = e.data;
        uint32_t payloadLength = e.length;
        VByteBuffer deflated;
        if (e.compress && e.length) {
            const VByteBuffer copy = VByteBuffer::FromBytes(e.data, e.length);
            if (copy.Size() != e.length) return VByteBuffer();
            deflated = VDeflateRawBuffer(copy);
            if (!deflated.IsEmpty() && deflated.Size() < e.length) {
                method = 8;
                payload = deflated.Data();
                payloadLength = deflated.Size();
            }
        }
        if (local.length > kMaxLength) return VByteBuffer();
        const uint32_t offset = uint32_t(local.length);
        const uint16_t flags = HasHighBytes(e.name, nameLength) ? kFlagUtf8 : 0;
        const uint8_t* name = reinterpret_cast<const uint8_t*>(e.name);

        local.AppendU32(0x04034B50u);
        local.AppendU16(kVersion);
        local.AppendU16(flags);
        local.AppendU16(method);
        local.AppendU16(0);
        local.AppendU16(kDosDate);
        local.AppendU32(crc);
        local.AppendU32(payloadLength);
        local.AppendU32(e.length);
        local.AppendU16(uint16_t(nameLength));
        local.AppendU16(0);
        local.AppendBytes(name, nameLength);
        local.AppendBytes(payload, payloadLength);

        central.AppendU32(0x02014B50u);
        central.AppendU16(kVersion);
        central.AppendU16(kVersion);
        central.AppendU16(flags);
        central.AppendU16(method);
        central.AppendU16(0);
        central.AppendU16(kDosDate);
        central.AppendU32(crc);
        central.AppendU32(payloadLength);
        central.AppendU32(e.length);
        central.AppendU16(uint16_t(nameLength));
        central.AppendU16(0);  // extra field
        central.AppendU16(0);  // comment
        central.AppendU16(0);  // disk number start
        central.AppendU16(0);  // internal attributes
        central.AppendU32(0);  // external attributes
        central.AppendU32(offset);
        central.AppendBytes(name, nameLength);
        if (local.failed || central.failed) return VByteBuffer();
    }
    const int64_t total = local.length + central.length + 22;
    if (total > kMaxLength || total > int64_t(VByteBuffer::kMaxSize)) return VByteBuffer();
    VByteBuffer archive;
    if (!archive.Allocate(uint32_t(total))) return VByteBuffer();
    uint8_t* out = archive.MutableData();
    if (local.length) std::memcpy(out, local.bytes, size_t(local.length));
    if (central.length) std::memcpy(out + local.length, central.bytes, size_t(central.length));
    uint8_t* end = out + local.length + central.length;
    auto put16 = [](uint8_t* p, uint32_t v) {
        p[0] = uint8_t(v);
        p[1] = uint8_t(v >> 8);
    };
    auto put32 = [](uint8_t* p, uint32_t v) {
        p[0] = uint8_t(v);
        p[1] = uint8_t(v >> 8);
        p[2] = uint8_t(v >> 16);
        p[3] = uint8_t(v >> 24);
    };
    put32(end, 0x06054B50u);
    put16(end + 4, 0);
    put16(end + 6, 0);
    put16(end + 8, count);
    put16(end + 10, count);
    put32(end + 12, uint32_t(central.length));
    put32(end + 16, uint32_t(local.length));
    put16(end + 20, 0);
    return archive;
}
