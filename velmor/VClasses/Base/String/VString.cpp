#include "Base/String/VString.h"

#include "Base/Memory/VMemory.h"
#include "Base/String/VPrintf.h"

#include <cstring>

// Read-only: a stray write through an empty handle faults instead of corrupting every empty string.
constinit const VSharedEmptyBlock kVSharedEmptyBlock = {{-1, 0, 0}, 0};
static_assert(offsetof(VSharedEmptyBlock, zeros) == sizeof(VStringHeader));

namespace {

inline int32_t LoadCount(const VStringHeader* h) { return __atomic_load_n(&h->count, __ATOMIC_RELAXED); }

inline bool IsSpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

inline unsigned char Fold(unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; }

// Appends grow to one and a half times the new length while that stays within the limit.
inline int32_t GrownCapacity(int32_t n) {
    const int64_t grown = int64_t(n) + n / 2;
    return grown <= VString::kMaxLength ? int32_t(grown) : n;
}

}  // namespace

size_t VCStrLen(const char* text) { return text ? std::strlen(text) : 0; }

char* VString::NewBlock(int32_t capacity) {
    if (capacity < 0 || capacity > kMaxLength) return nullptr;
    auto* h = static_cast<VStringHeader*>(VMalloc(sizeof(VStringHeader) + uint64_t(capacity) + 1));
    if (!h) return nullptr;
    h->count = 1;
    h->length = 0;
    h->capacity = capacity;
    char* data = reinterpret_cast<char*>(h + 1);
    data[0] = '\0';
    return data;
}

void VString::ReleaseData(char* data) {
    VStringHeader* h = HeaderOf(data);
    // A count of 1 means no other handle exists that could copy the block meanwhile, so the
    // sole owner frees without the locked decrement; the acquire load pairs with the releases of
    // the handles that dropped it to 1.
    if (__atomic_load_n(&h->count, __ATOMIC_ACQUIRE) <= 1 ||
        __atomic_fetch_sub(&h->count, 1, __ATOMIC_ACQ_REL) <= 1)
        VFree(h);
}

bool VString::IsExclusive() const { return !IsSharedEmpty() && LoadCount(Header()) <= 1; }

// Prepare-for-write: keep an exclusive block that is large enough, else take a new exact one; a
// block that may not be shared keeps its mark.
bool VString::CopyIn(const char* bytes, int32_t n) {
    if (IsExclusive() && Header()->capacity >= n) {
        if (n) std::memmove(data_, bytes, size_t(n));
        data_[n] = '\0';
        Header()->length = n;
        return true;
    }
    char* fresh = NewBlock(n);
    if (!fresh) return false;
    if (n) std::memcpy(fresh, bytes, size_t(n));
    fresh[n] = '\0';
    HeaderOf(fresh)->length = n;
    if (!IsSharedEmpty() && LoadCount(Header()) < 0) HeaderOf(fresh)->count = LoadCount(Header());
    Release();
    data_ = fresh;
    return true;
}

// ---- construction ----

void VString::InitFromCStr(const char* text) {
    if (!text) {
        Reset();
        return;
    }
    const size_t n = std::strlen(text);
    if (n > size_t(kMaxLength)) {
        Reset();
        return;
    }
    InitFromBytes(text, int32_t(n));
}

void VString::InitFromBytes(const void* bytes, int32_t length) {
    char* fresh = (bytes && length >= 0) ? NewBlock(length) : nullptr;
    if (fresh) {
        if (length) std::memcpy(fresh, bytes, size_t(length));
        fresh[length] = '\0';
        HeaderOf(fresh)->length = length;
    }
    Release();
    data_ = fresh ? fresh : SharedEmptyData();
}

void VString::InitFilled(char byte, int32_t count) {
    char* fresh = count > 0 ? NewBlock(count) : nullptr;
    if (fresh) {
        std::memset(fresh, static_cast<unsigned char>(byte), size_t(count));
        fresh[count] = '\0';
        HeaderOf(fresh)->length = count;
    }
    Release();
    data_ = fresh ? fresh : SharedEmptyData();
}

void VString::InitCopy(const VString& other) {
    if (&other == this) return;
    if (other.IsSharedEmpty()) {
        Reset();
        return;
    }
    if (LoadCount(other.Header()) > 0) {
        __atomic_fetch_add(&other.Header()->count, 1, __ATOMIC_RELAXED);
        Release();
        data_ = other.data_;
        return;
    }
    // The source may not be shared: a private exact copy.
    InitFromBytes(other.data_, other.Length());
}

void VString::InitMove(VString& other) {
    if (&other == this) return;
    Release();
    data_ = other.data_;
    other.data_ = SharedEmptyData();
}

void VString::InitConcat(int32_t length1, const void* bytes1, int32_t length2, const void* bytes2) {
    char* fresh = nullptr;
    const int64_t n = int64_t(length1) + length2;
    if (length1 >= 0 && length2 >= 0 && n > 0 && n <= kMaxLength && (bytes1 || !length1) &&
        (bytes2 || !length2)) {
        const int32_t cap = GrownCapacity(int32_t(n));
        fresh = NewBlock(cap);
        if (!fresh && cap > n) fresh = NewBlock(int32_t(n));
        if (fresh) {
            if (length1) std::memcpy(fresh, bytes1, size_t(length1));
            if (length2) std::memcpy(fresh + length1, bytes2, size_t(length2));
            fresh[n] = '\0';
            HeaderOf(fresh)->length = int32_t(n);
        }
    }
    Release();
    data_ = fresh ? fresh : SharedEmptyData();
}

VString VString::Concat(const VString& a, const VString& b) {
    VString s;
    s.InitConcat(a.Length(), a.Data(), b.Length(), b.Data());
    return s;
}

VString operator+(const VString& a, const VString& b) { return VString::Concat(a, b); }

VString operator+(const VString& a, const char* b) {
    VString s;
    const size_t n = VCStrLen(b);
    if (n <= size_t(VString::kMaxLength)) s.InitConcat(a.Length(), a.Data(), int32_t(n), b);
    return s;
}

VString operator+(const char* a, const VString& b) {
    VString s;
    const size_t n = VCStrLen(a);
    if (n <= size_t(VString::kMaxLength)) s.InitConcat(int32_t(n), a, b.Length(), b.Data());
    return s;
}

VString operator+(const VString& a, char b) {
    VString s;
    s.InitConcat(a.Length(), a.Data(), 1, &b);
    return s;
}

// ---- assignment ----

void VString::Assign(const VString& other) {
    if (other.data_ == data_) return;
    const bool targetShareable = IsSharedEmpty() || LoadCount(Header()) > 0;
    if (targetShareable && !other.IsSharedEmpty() && LoadCount(other.Header()) > 0) {
        __atomic_fetch_add(&other.Header()->count, 1, __ATOMIC_RELAXED);
        Release();
        data_ = other.data_;
        return;
    }
    (void)CopyIn(other.data_, other.Length());
}

void VString::AssignCStr(const char* text) {
    if (!text) {
        Reset();
        return;
    }
    const size_t n = std::strlen(text);
    if (n > size_t(kMaxLength)) return;
    if (!IsSharedEmpty() && text >= data_ && text <= data_ + Header()->capacity) {
        // A suffix of this very string: copy out before the block goes.
        char* fresh = NewBlock(int32_t(n));
        if (!fresh) return;
        std::memcpy(fresh, text, n + 1);
        HeaderOf(fresh)->length = int32_t(n);
        Release();
        data_ = fresh;
        return;
    }
    (void)CopyIn(text, int32_t(n));
}

// ---- access ----

bool VString::Equals(const VString& a, const VString& b) {
    const int32_t n = a.Length();
    return n == b.Length() && (a.data_ == b.data_ || std::memcmp(a.data_, b.data_, size_t(n)) == 0);
}

int VString::Compare(const char* text) const {
    if (!text) return data_[0] ? 1 : 0;
    const int r = std::strcmp(data_, text);
    return r < 0 ? -1 : (r > 0 ? 1 : 0);
}

int VString::CompareNoCase(const char* text) const {
    if (!text) return Compare(text);
    const auto* a = reinterpret_cast<const unsigned char*>(data_);
    const auto* b = reinterpret_cast<const unsigned char*>(text);
    for (;; ++a, ++b) {
        const int d = int(Fold(*a)) - int(Fold(*b));
        if (d || !*a) return d;
    }
}

// ---- search ----

int32_t VString::FindChar(char byte) const {
    if (IsEmpty()) return -1;
    const char* p = std::strchr(data_, byte);
    return p ? int32_t(p - data_) : -1;
}

int32_t VString::FindCharFrom(char byte, int32_t start) const {
    if (start < 0 || start >= Length()) return -1;
    const char* p = std::strchr(data_ + start, byte);
    return p ? int32_t(p - data_) : -1;
}

int32_t VString::ReverseFindChar(char byte) const {
    const char* p = std::strrchr(data_, byte);
    return p ? int32_t(p - data_) : -1;
}

int32_t VString::Find(const char* text) const {
    if (!text) return -1;
    if (!*text) return 0;
    return int32_t(VFindBytes(data_, int64_t(std::strlen(data_)), text, int64_t(std::strlen(text))));
}

int32_t VString::FindFrom(const char* text, int32_t start) const {
    if (!text || start < 0 || start > Length()) return -1;
    if (!*text) return start;
    const int64_t r =
        VFindBytes(data_ + start, int64_t(std::strlen(data_ + start)), text, int64_t(std::strlen(text)));
    return r < 0 ? -1 : int32_t(r + start);
}

int32_t VString::FindNoCase(const char* text, int32_t start) const {
    if (!text || start < 0 || start > Length()) return -1;
    if (!*text) return start;
    const int64_t r = VFindBytesNoCase(data_ + start, int64_t(std::strlen(data_ + start)), text,
                                       int64_t(std::strlen(text)));
    return r < 0 ? -1 : int32_t(r + start);
}

// ---- substrings ----

VString VString::Left(int32_t n) const { return Substr(0, n); }

VString VString::SubstrFrom(int32_t start) const { return Substr(start, kMaxLength); }

VString VString::Substr(int32_t start, int32_t count) const {
    const int32_t len = Length();
    if (start < 0) start = 0;
    if (start > len) start = len;
    if (count < 0) count = 0;
    if (count > len - start) count = len - start;
    VString s;
    if (count > 0) s.InitFromBytes(data_ + start, count);
    return s;
}

void VString::CopyRange(const VString& source, int32_t count, int32_t offset) {
    const int32_t len = source.Length();
    if (offset < 0) offset = 0;
    if (offset > len) offset = len;
    if (count < 0) count = 0;
    if (count > len - offset) count = len - offset;
    if (count == 0) {
        Reset();
        return;
    }
    InitFromBytes(source.data_ + offset, count);
}

// ---- modification ----

bool VString::MakeUnique() {
    if (IsSharedEmpty()) {
        char* fresh = NewBlock(0);
        if (!fresh) return false;
        data_ = fresh;
        return true;
    }
    if (LoadCount(Header()) <= 1) return true;
    const int32_t n = Length();
    char* fresh = NewBlock(n);
    if (!fresh) return false;
    std::memcpy(fresh, data_, size_t(n) + 1);
    HeaderOf(fresh)->length = n;
    ReleaseData(data_);
    data_ = fresh;
    return true;
}

void VString::AppendCore(int32_t count, const void* bytes) {
    if (count <= 0 || !bytes) return;
    const auto* src = static_cast<const char*>(bytes);
    const int32_t len = Length();
    if (IsExclusive() && Header()->capacity - len >= count) {
        std::memmove(data_ + len, src, size_t(count));
        data_[len + count] = '\0';
        Header()->length = len + count;
        return;
    }
    const int64_t n64 = int64_t(len) + count;
    if (n64 >= 0x7fffffff) return;
    const int32_t n = int32_t(n64);
    const int32_t cap = GrownCapacity(n);
    char* fresh = NewBlock(cap);
    if (!fresh && cap > n) fresh = NewBlock(n);
    if (!fresh) return;
    std::memcpy(fresh, data_, size_t(len));
    std::memcpy(fresh + len, src, size_t(count));
    fresh[n] = '\0';
    HeaderOf(fresh)->length = n;
    // Released only now: the source may lie inside the old block.
    Release();
    data_ = fresh;
}

void VString::Append(const VString& other) { AppendCore(other.Length(), other.data_); }

void VString::AppendCStr(const char* text) {
    const size_t n = VCStrLen(text);
    if (n > 0 && n <= size_t(kMaxLength)) AppendCore(int32_t(n), text);
}

void VString::AppendChar(char byte) {
    const int32_t len = Length();
    if (IsExclusive() && Header()->capacity > len) {
        data_[len] = byte;
        data_[len + 1] = '\0';
        Header()->length = len + 1;
        return;
    }
    AppendCore(1, &byte);
}

void VString::AppendBytes(const void* bytes, int32_t length) {
    if (bytes && length > 0) AppendCore(length, bytes);
}

void VString::Clear() {
    if (IsEmpty()) return;
    if (LoadCount(Header()) < 0) {
        data_[0] = '\0';
        Header()->length = 0;
        return;
    }
    Reset();
}

void VString::SetAt(int32_t index, char byte) {
    if (index < 0 || index >= Length() || !MakeUnique()) return;
    data_[index] = byte;
}

void VString::MakeLower() {
    if (IsEmpty() || !MakeUnique()) return;
    for (char* p = data_; *p; ++p) *p = char(Fold(static_cast<unsigned char>(*p)));
}

void VString::TrimLeft() {
    if (IsEmpty() || !MakeUnique()) return;
    const int32_t len = Length();
    int32_t i = 0;
    while (i < len && IsSpace(static_cast<unsigned char>(data_[i]))) ++i;
    if (i == 0) return;
    std::memmove(data_, data_ + i, size_t(len - i));
    data_[len - i] = '\0';
    Header()->length = len - i;
}

void VString::TrimRight() {
    if (IsEmpty() || !MakeUnique()) return;
    const int32_t len = Length();
    // Only a run that ends the text is trailing: bytes after an embedded NUL are kept as they are.
    if (int32_t(std::strlen(data_)) != len) return;
    int32_t end = len;
    while (end > 0 && IsSpace(static_cast<unsigned char>(data_[end - 1]))) --end;
    data_[end] = '\0';
    Header()->length = end;
}

void VString::Trim() {
    TrimRight();
    TrimLeft();
}

void VString::SecureClear() {
    if (IsSharedEmpty()) return;
    VStringHeader* h = Header();
    if (LoadCount(h) <= 1) {
        VSecureZero(data_, size_t(h->capacity) + 1);
        h->length = 0;
        return;
    }
    if (__atomic_fetch_sub(&h->count, 1, __ATOMIC_ACQ_REL) <= 1) {
        VSecureZero(data_, size_t(h->capacity) + 1);
        VFree(h);
    }
    data_ = SharedEmptyData();
}

// ---- printf ----

int32_t VString::Printf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int32_t r = PrintfV(format, args);
    va_end(args);
    return r;
}

int32_t VString::PrintfV(const char* format, va_list args) {
    if (!format) return -1;
    VFormatOutput out;
    if (!VFormatToBuffer(out, format, args)) return -1;
    const int32_t n = out.Length();
    const int32_t oldCount = IsSharedEmpty() ? 0 : LoadCount(Header());
    // Arguments may point into this string: keep the old block alive until the copy is made.
    char* old = data_;
    if (oldCount > 0) {
        __atomic_fetch_add(&Header()->count, 1, __ATOMIC_RELAXED);
    } else if (oldCount < 0) {
        // A block that may not be shared: write into a new block that keeps the mark.
        char* fresh = NewBlock(n > Length() ? n : Length());
        if (!fresh) return -1;
        std::memcpy(fresh, out.Data(), size_t(n) + 1);
        HeaderOf(fresh)->length = n;
        HeaderOf(fresh)->count = oldCount;
        ReleaseData(old);
        data_ = fresh;
        return n;
    }
    // Empty output on the shared empty block leaves it as it is.
    if (n == 0 && IsSharedEmpty()) return 0;
    char* buffer = GetBuffer(n);
    if (!buffer) {
        if (oldCount > 0) ReleaseData(old);
        return -1;
    }
    std::memcpy(buffer, out.Data(), size_t(n) + 1);
    if (oldCount > 0) ReleaseData(old);
    Header()->length = n;
    return n;
}

VString VString::Format(const char* format, ...) {
    va_list args;
    va_start(args, format);
    VString s = FormatV(format, args);
    va_end(args);
    return s;
}

VString VString::FormatV(const char* format, va_list args) {
    VString s;
    if (!format) return s;
    VFormatOutput out;
    if (!VFormatToBuffer(out, format, args) || out.Length() == 0) return s;
    s.InitFromBytes(out.Data(), out.Length());
    return s;
}

// ---- direct buffer access ----

void VString::Reserve(int32_t n) {
    if (n < 0 || n > kMaxLength) return;
    if (IsExclusive() && Header()->capacity >= n) return;
    const int32_t len = Length();
    char* fresh = NewBlock(n > len ? n : len);
    if (!fresh) return;
    std::memcpy(fresh, data_, size_t(len) + 1);
    HeaderOf(fresh)->length = len;
    Release();
    data_ = fresh;
}

char* VString::GetBuffer(int32_t n) {
    if (n < 0 || n > kMaxLength) return nullptr;
    if (IsExclusive() && Header()->capacity >= n) return data_;
    const int32_t len = Length();
    char* fresh = NewBlock(n > len ? n : len);
    if (!fresh) return nullptr;
    std::memcpy(fresh, data_, size_t(len) + 1);
    HeaderOf(fresh)->length = len;
    Release();
    data_ = fresh;
    return data_;
}

char* VString::GetBufferSetLength(int32_t n) {
    char* p = GetBuffer(n);
    if (!p || p == SharedEmptyData()) return nullptr;
    Header()->length = n;
    p[n] = '\0';
    return p;
}

void VString::ReleaseBuffer(int32_t n) {
    if (IsSharedEmpty()) return;
    const int32_t cap = Header()->capacity;
    if (n == -1) n = int32_t(strnlen(data_, size_t(cap)));
    if (n < 0) n = 0;
    if (n > cap) n = cap;
    Header()->length = n;
    data_[n] = '\0';
}

// ---- block level ----

VStringHeader* VString::RetainHeader() {
    if (!IsSharedEmpty()) __atomic_fetch_add(&Header()->count, 1, __ATOMIC_RELAXED);
    return Header();
}

void VString::Attach(char* data) {
    Release();
    data_ = data ? data : SharedEmptyData();
}

bool VString::PrepareWrite(int32_t n) {
    if (n < 0 || n > kMaxLength) return false;
    if (IsExclusive() && Header()->capacity >= n) {
        data_[n] = '\0';
        Header()->length = n;
        return true;
    }
    char* fresh = NewBlock(n);
    if (!fresh) return false;
    fresh[n] = '\0';
    HeaderOf(fresh)->length = n;
    Release();
    data_ = fresh;
    return true;
}

bool VString::AllocExact(int32_t n) {
    if (n < 0 || n > kMaxLength) return false;
    char* fresh = NewBlock(n);
    if (!fresh) return false;
    fresh[n] = '\0';
    HeaderOf(fresh)->length = n;
    Release();
    data_ = fresh;
    return true;
}
