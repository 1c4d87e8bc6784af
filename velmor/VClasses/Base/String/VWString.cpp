#include "Base/String/VWString.h"

#include "Base/Memory/VMemory.h"

#include <cstring>

namespace {

inline int32_t LoadCount(const VStringHeader* h) { return __atomic_load_n(&h->count, __ATOMIC_RELAXED); }

size_t UnitLength(const char16_t* text) {
    size_t n = 0;
    while (text[n]) ++n;
    return n;
}

inline VStringHeader* HeaderOf(char16_t* data) {
    return reinterpret_cast<VStringHeader*>(reinterpret_cast<char*>(data) - sizeof(VStringHeader));
}

inline void CopyUnits(char16_t* to, const char16_t* from, int32_t n) {
    if (n > 0) std::memmove(to, from, size_t(n) * 2);
}

}  // namespace

char16_t* VWString::NewBlock(int32_t capacity) {
    if (capacity < 0 || capacity > kMaxLength) return nullptr;
    auto* h = static_cast<VStringHeader*>(VMalloc(sizeof(VStringHeader) + (uint64_t(capacity) + 1) * 2));
    if (!h) return nullptr;
    h->count = 1;
    h->length = 0;
    h->capacity = capacity;
    auto* data = reinterpret_cast<char16_t*>(h + 1);
    data[0] = 0;
    return data;
}

void VWString::ReleaseData(char16_t* data) {
    VStringHeader* h = HeaderOf(data);
    // A count of 1 means no other handle exists that could copy the block meanwhile, so the
    // sole owner frees without the locked decrement; the acquire load pairs with the releases of
    // the handles that dropped it to 1.
    if (__atomic_load_n(&h->count, __ATOMIC_ACQUIRE) <= 1 ||
        __atomic_fetch_sub(&h->count, 1, __ATOMIC_ACQ_REL) <= 1)
        VFree(h);
}

bool VWString::IsExclusive() const { return !IsSharedEmpty() && LoadCount(Header()) <= 1; }

void VWString::InitFromUnits(const char16_t* units, int32_t n) {
    char16_t* fresh = NewBlock(n);
    if (fresh) {
        CopyUnits(fresh, units, n);
        fresh[n] = 0;
        HeaderOf(fresh)->length = n;
    }
    Release();
    data_ = fresh ? fresh : SharedEmptyData();
}

void VWString::InitFromWCStr(const char16_t* text) {
    if (!text) {
        Reset();
        return;
    }
    const size_t n = UnitLength(text);
    if (n > size_t(kMaxLength)) {
        Reset();
        return;
    }
    InitFromUnits(text, int32_t(n));
}

void VWString::AssignWCStr(const char16_t* text) {
    if (!text) {
        Reset();
        return;
    }
    const size_t n = UnitLength(text);
    if (n > size_t(kMaxLength)) return;
    const bool inside = !IsSharedEmpty() && text >= data_ && text <= data_ + Header()->capacity;
    if (!inside && IsExclusive() && Header()->capacity >= int32_t(n)) {
        CopyUnits(data_, text, int32_t(n));
        data_[n] = 0;
        Header()->length = int32_t(n);
        return;
    }
    char16_t* fresh = NewBlock(int32_t(n));
    if (!fresh) return;
    CopyUnits(fresh, text, int32_t(n));
    fresh[n] = 0;
    HeaderOf(fresh)->length = int32_t(n);
    Release();
    data_ = fresh;
}

int VWString::Compare(const char16_t* text) const {
    if (!text) return data_[0] ? 1 : 0;
    for (const char16_t* a = data_;; ++a, ++text) {
        if (*a != *text) return *a < *text ? -1 : 1;
        if (!*a) return 0;
    }
}

bool VWString::MakeUnique() {
    if (IsSharedEmpty()) {
        char16_t* fresh = NewBlock(0);
        if (!fresh) return false;
        data_ = fresh;
        return true;
    }
    if (LoadCount(Header()) <= 1) return true;
    const int32_t n = Length();
    char16_t* fresh = NewBlock(n);
    if (!fresh) return false;
    CopyUnits(fresh, data_, n + 1);
    HeaderOf(fresh)->length = n;
    ReleaseData(data_);
    data_ = fresh;
    return true;
}

void VWString::AppendCore(int32_t count, const char16_t* units) {
    if (count <= 0 || !units) return;
    const int32_t len = Length();
    if (IsExclusive() && Header()->capacity - len >= count) {
        CopyUnits(data_ + len, units, count);
        data_[len + count] = 0;
        Header()->length = len + count;
        return;
    }
    const int64_t n64 = int64_t(len) + count;
    if (n64 > kMaxLength) return;
    const int32_t n = int32_t(n64);
    const int64_t grown = n64 + n64 / 2;
    const int32_t cap = grown <= kMaxLength ? int32_t(grown) : n;
    char16_t* fresh = NewBlock(cap);
    if (!fresh && cap > n) fresh = NewBlock(n);
    if (!fresh) return;
    CopyUnits(fresh, data_, len);
    CopyUnits(fresh + len, units, count);
    fresh[n] = 0;
    HeaderOf(fresh)->length = n;
    Release();  // only now: the source may lie in the old block
    data_ = fresh;
}

void VWString::AppendWCStr(const char16_t* text) {
    if (!text) return;
    const size_t n = UnitLength(text);
    if (n > 0 && n <= size_t(kMaxLength)) AppendCore(int32_t(n), text);
}

void VWString::AppendChar(char16_t unit) { AppendCore(1, &unit); }

char16_t* VWString::GetBuffer(int32_t n) {
    if (n < 0 || n > kMaxLength) return nullptr;
    if (IsExclusive() && Header()->capacity >= n) return data_;
    const int32_t len = Length();
    char16_t* fresh = NewBlock(n > len ? n : len);
    if (!fresh) return nullptr;
    CopyUnits(fresh, data_, len + 1);
    HeaderOf(fresh)->length = len;
    Release();
    data_ = fresh;
    return data_;
}

char16_t* VWString::GetBufferSetLength(int32_t n) {
    char16_t* p = GetBuffer(n);
    if (!p || p == SharedEmptyData()) return nullptr;
    Header()->length = n;
    p[n] = 0;
    return p;
}

void VWString::ReleaseBuffer(int32_t n) {
    if (IsSharedEmpty()) return;
    const int32_t cap = Header()->capacity;
    if (n == -1) {
        n = 0;
        while (n < cap && data_[n]) ++n;
    }
    if (n < 0) n = 0;
    if (n > cap) n = cap;
    Header()->length = n;
    data_[n] = 0;
}

bool VWString::PrepareWrite(int32_t n) {
    if (n < 0 || n > kMaxLength) return false;
    if (IsExclusive() && Header()->capacity >= n) {
        data_[n] = 0;
        Header()->length = n;
        return true;
    }
    return AllocExact(n);
}

bool VWString::AllocExact(int32_t n) {
    if (n < 0 || n > kMaxLength) return false;
    char16_t* fresh = NewBlock(n);
    if (!fresh) return false;
    fresh[n] = 0;
    HeaderOf(fresh)->length = n;
    Release();
    data_ = fresh;
    return true;
}

void VWString::CopyRange(const VWString& source, int32_t count, int32_t offset) {
    const int32_t len = source.Length();
    if (offset < 0) offset = 0;
    if (offset > len) offset = len;
    if (count < 0) count = 0;
    if (count > len - offset) count = len - offset;
    if (count == 0) {
        Reset();
        return;
    }
    InitFromUnits(source.data_ + offset, count);
}

VWString VWString::Right(int32_t n) const {
    VWString r;
    const int32_t len = Length();
    if (n <= 0) return r;
    if (n > len) n = len;
    r.InitFromUnits(data_ + len - n, n);
    return r;
}
