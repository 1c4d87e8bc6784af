#include "Base/Container/VVariantMap.h"

#include "Base/Buffer/VByteBuffer.h"
#include "Base/String/VString.h"

namespace {

constexpr bool IsPrime(uint32_t n) {
    if (n < 2) return false;
    for (uint32_t d = 2; d * d <= n; ++d) {
        if (n % d == 0) return false;
    }
    return true;
}

// Bucket counts for maps sized below 250 entries: 5 up to 5, then the smallest prime above n.
struct BucketTable {
    uint8_t counts[250];
};
constexpr BucketTable MakeBucketTable() {
    BucketTable t{};
    for (uint32_t n = 0; n < 250; ++n) {
        uint32_t b = n + 1;
        while (!IsPrime(b)) ++b;
        t.counts[n] = uint8_t(n <= 5 ? 5 : b);
    }
    return t;
}
constexpr BucketTable kBucketTable = MakeBucketTable();
static_assert(kBucketTable.counts[6] == 7 && kBucketTable.counts[10] == 11 &&
              kBucketTable.counts[249] == 251);

uint32_t BucketsFor(int32_t n) { return n < 250 ? kBucketTable.counts[n] : uint32_t(n); }

}  // namespace

VVariantMap::VVariantMap(int32_t n) { (void)Reserve(n); }

VVariantMap::VVariantMap() { (void)InitDefault(); }

VVariantMap::~VVariantMap() { ReleaseAll(); }

void VVariantMap::ReleaseAll() {
    for (int32_t i = 0; i < keys_.Count(); ++i) VVariant::Release(values_.Get(uint32_t(keys_.At(i))));
    keys_.Free();
    values_.Reinit(0);
}

bool VVariantMap::Size(uint32_t buckets, int32_t keys) {
    // Re-sizing a map that holds values would drop their references.
    if (keys_.Count() > 0 || values_.Count() > 0) return false;
    if (!values_.Init(buckets)) return false;
    keys_.Free();
    if (!keys_.Init(keys)) {
        values_.Reinit(0);
        return false;
    }
    return true;
}

bool VVariantMap::Reserve(int32_t n) {
    if (n < 0 || n > kMaxEntries) return false;
    return Size(BucketsFor(n), n);
}

bool VVariantMap::InitDefault() { return Size(16, 16); }

bool VVariantMap::Set(uint32_t key, VVariant cell) {
    if (values_.Insert(key, cell)) {
        if (keys_.Push(int32_t(key))) return true;
        (void)values_.Remove(key);
        VVariant::Release(cell);
        return false;
    }
    if (values_.Contains(key)) {
        VVariant::Release(values_.Replace(key, cell));
        return true;
    }
    VVariant::Release(cell);
    return false;
}

bool VVariantMap::SetBool(uint32_t key, uint32_t value) {
    return Set(key, VVariant{kVVariantByte, value & 0xFFu});
}

bool VVariantMap::SetUInt16(uint32_t key, uint16_t value) {
    return Set(key, VVariant{kVVariantUInt16, value});
}

bool VVariantMap::SetInt32(uint32_t key, int32_t value) {
    return Set(key, VVariant{kVVariantInt32, uint64_t(uint32_t(value))});
}

bool VVariantMap::SetUInt32(uint32_t key, uint32_t value) {
    return Set(key, VVariant{kVVariantUInt32, value});
}

bool VVariantMap::SetString(uint32_t key, VString text) {
    VVariant cell{kVVariantString, 0};
    if (!text.IsSharedEmpty()) {
        text.RetainHeader();
        cell.payload = VVariant::FromPointer(text.Data());
    }
    return Set(key, cell);
}

bool VVariantMap::SetCString(uint32_t key, const char* text) { return SetString(key, VString(text)); }

bool VVariantMap::SetBytes(uint32_t key, VByteBuffer bytes) {
    VVariant cell{kVVariantBytes, 0};
    if (!bytes.IsEmpty()) {
        bytes.RetainHeader();
        cell.payload = VVariant::FromPointer(bytes.Data());
    }
    return Set(key, cell);
}

VString VVariantMap::GetString(uint32_t key) const {
    const VVariant cell = values_.Get(key);
    VString result;
    if (cell.type != kVVariantString || cell.payload == 0) return result;
    VString borrowed;
    borrowed.Attach(static_cast<char*>(cell.Pointer()));
    result = borrowed;
    borrowed.Forget();  // the map keeps its own reference
    return result;
}

VByteBuffer VVariantMap::GetBytes(uint32_t key) const {
    const VVariant cell = values_.Get(key);
    VByteBuffer result;
    if (cell.type != kVVariantBytes || cell.payload == 0) return result;
    VByteBuffer borrowed;
    borrowed.Attach(static_cast<uint8_t*>(cell.Pointer()));
    result = borrowed;
    borrowed.Forget();
    return result;
}

void VVariantMap::Retain(VVariantMap* map) {
    if (map) ++map->refCount_;
}

void VVariantMap::Release(VVariantMap* map) {
    if (!map) return;
    // A map nobody retained (count 0) is freed by its first Release too: its receiver owns it.
    if (map->refCount_-- > 1) return;
    delete map;
}
