// VString: the system's text type. A handle is one pointer to the first byte of a reference-counted,
// copy-on-write block; the bytes are UTF-8 by convention (nothing here checks the encoding) and are
// always followed by a NUL, so Data() can be passed as a C string. The text may hold NUL bytes.
//
// Block layout: VStringHeader (count, length, capacity; three signed 32-bit fields) directly before
// the bytes, then capacity bytes and one more for the NUL, taken with VMalloc. Every empty handle
// that owns nothing points at one static read-only block (count -1) which is also VWString's empty
// block; it is never written, counted or freed.
//
// Counts: 1 or more for an ordinary block (changed atomically, so handles sharing a block may live
// on different threads); a negative count marks a block that may not be shared. One handle is not
// for concurrent use when either side writes. Copy-before-write keeps writes private to a handle.
//
// Failures never abort: constructors leave the shared empty block, modifiers leave the text
// unchanged, and functions answer null, false or -1.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

class VWString;

struct VStringHeader {
    int32_t count;     // references; negative: may not be shared
    int32_t length;    // bytes (VWString: 16-bit units) in use
    int32_t capacity;  // bytes (units) the block holds before its terminator
};
static_assert(sizeof(VStringHeader) == 12);

// The one block every empty VString and VWString points at.
struct VSharedEmptyBlock {
    VStringHeader header;
    uint32_t zeros;  // the terminator of both string kinds
};
extern const VSharedEmptyBlock kVSharedEmptyBlock;

// Length of a NUL-terminated text; 0 for null.
size_t VCStrLen(const char* text);

// First index of needle in haystack, or -1. A needle length below 1 gives 0; a null haystack or
// needle, or a haystack shorter than the needle, gives -1.
int64_t VFindBytes(const void* haystack, int64_t haystackLength, const void* needle, int64_t needleLength);
// The same with A-Z folded to a-z on both sides.
int64_t VFindBytesNoCase(const void* haystack, int64_t haystackLength, const void* needle,
                         int64_t needleLength);
// Crochemore-Perrin Two-Way matching: linear time, constant space.
int64_t VTwoWaySearch(const void* haystack, int64_t haystackLength, const void* needle, int64_t needleLength);

class VString {
public:
    static constexpr int32_t kMaxLength = 0x7ffffffe;

    VString() : data_(SharedEmptyData()) {}
    VString(const char* text) : data_(SharedEmptyData()) {
        InitFromCStr(text);
    }  // NOLINT: implicit on purpose
    VString(const char* bytes, int32_t length) : data_(SharedEmptyData()) { InitFromBytes(bytes, length); }
    VString(const VString& other) : data_(SharedEmptyData()) { InitCopy(other); }
    VString(VString&& other) noexcept : data_(other.data_) { other.data_ = SharedEmptyData(); }
    ~VString() { Release(); }

    VString& operator=(const VString& other) {
        Assign(other);
        return *this;
    }
    VString& operator=(VString&& other) noexcept {
        if (this != &other) {
            Release();
            data_ = other.data_;
            other.data_ = SharedEmptyData();
        }
        return *this;
    }
    VString& operator=(const char* text) {
        AssignCStr(text);
        return *this;
    }
    VString& operator+=(const VString& other) {
        Append(other);
        return *this;
    }
    VString& operator+=(const char* text) {
        AppendCStr(text);
        return *this;
    }
    VString& operator+=(char c) {
        AppendChar(c);
        return *this;
    }

    // Construction. Each releases what the handle held and leaves the shared empty block when it
    // cannot allocate.
    void InitFromCStr(const char* text);                    // null: shared empty; "": a block of length 0
    void InitFromBytes(const void* bytes, int32_t length);  // null or length < 0: shared empty
    void InitFilled(char byte, int32_t count);              // count <= 0: shared empty
    void InitCopy(const VString& other);                    // shares when other's count is positive
    void InitMove(VString& other);                          // other is left at the shared empty block
    void InitConcat(int32_t length1, const void* bytes1, int32_t length2, const void* bytes2);
    static VString Concat(const VString& a, const VString& b);
    static VString FromBytes(const void* bytes, int32_t length) {
        VString s;
        s.InitFromBytes(bytes, length);
        return s;
    }
    void Reset() {
        Release();
        data_ = SharedEmptyData();
    }
    void Swap(VString& other) {
        char* t = data_;
        data_ = other.data_;
        other.data_ = t;
    }

    // Assignment.
    void Assign(const VString& other);
    void AssignCStr(const char* text);  // null empties; the text may lie inside this string

    // Access.
    const char* Data() const { return data_; }
    int32_t Length() const { return Header()->length; }
    bool IsEmpty() const { return Header()->length == 0; }
    bool IsSharedEmpty() const { return data_ == SharedEmptyData(); }
    VStringHeader* Header() const { return HeaderOf(data_); }
    char CharAt(int32_t index) const { return index >= 0 && index < Length() ? data_[index] : '\0'; }
    static bool Equals(const VString& a, const VString& b);
    int Compare(const char* text) const;        // -1, 0 or 1, unsigned bytes up to the first NUL
    int CompareNoCase(const char* text) const;  // difference of the first differing folded bytes

    // Search: byte indexes into the whole string, -1 when absent. These follow C-string rules
    // although the string may hold NUL bytes: FindChar, FindCharFrom, ReverseFindChar, Find and
    // FindFrom look only at the bytes before the first NUL (from start, for the From forms), and
    // searching for byte 0 finds that first NUL (the length when there is none inside). Callers
    // that treat the string as binary use VFindBytes over Data() and Length().
    int32_t FindChar(char byte) const;
    int32_t FindCharFrom(char byte, int32_t start) const;
    int32_t ReverseFindChar(char byte) const;
    int32_t Find(const char* text) const;
    int32_t FindFrom(const char* text, int32_t start) const;
    int32_t FindNoCase(const char* text, int32_t start = 0) const;

    // Substrings: exact capacity; an empty result is the shared empty block.
    VString Left(int32_t n) const;
    VString SubstrFrom(int32_t start) const;
    VString Substr(int32_t start, int32_t count) const;

    // Modification: each first makes the block exclusive and does nothing when that fails.
    void Append(const VString& other);
    void AppendCStr(const char* text);
    void AppendChar(char byte);
    void AppendBytes(const void* bytes, int32_t length);
    void AppendCore(int32_t count, const void* bytes);
    void Clear();
    void SetAt(int32_t index, char byte);
    // C-string rules here too: MakeLower folds A-Z only up to the first NUL, and TrimRight (so
    // also Trim) removes trailing white space only when no NUL lies inside the text, since white
    // space after an embedded NUL does not end the C string.
    void MakeLower();
    void Trim();
    void TrimLeft();
    void TrimRight();
    void SecureClear();
    // Replaces the text with printf output; the new length, or -1 (string unchanged) on failure.
    int32_t Printf(const char* format, ...) __attribute__((format(printf, 2, 3)));
    int32_t PrintfV(const char* format, va_list args);
    // A new string of printf output; null format, failure or empty output give the shared empty block.
    static VString Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
    static VString FormatV(const char* format, va_list args);

    // Direct buffer access.
    void Reserve(int32_t n);
    // A writable block of capacity >= n (null for n < 0 or on failure); its byte n (the NUL)
    // may be written. GetBuffer(0) on the shared empty block gives a private block of length 0.
    char* GetBuffer(int32_t n);
    char* GetBufferSetLength(int32_t n);
    void ReleaseBuffer(int32_t n = -1);

    // Block-level operations for the variant containers and in-place builders.
    VStringHeader* RetainHeader();
    void Attach(char* data);  // takes over the reference the caller holds on that block
    void Forget() { data_ = SharedEmptyData(); }
    [[nodiscard]] bool PrepareWrite(int32_t n);
    [[nodiscard]] bool AllocExact(int32_t n);
    void CopyRange(const VString& source, int32_t count, int32_t offset);
    [[nodiscard]] bool MakeUnique();

    // Number text.
    static VString FromInt(int32_t value);
    static VString FromUInt(uint32_t value);
    static VString FromUInt64(uint64_t value);

    // Text encodings.
    VWString ToUtf16() const;
    VWString DecodeGb18030() const;

    static char* SharedEmptyData() {
        return const_cast<char*>(reinterpret_cast<const char*>(&kVSharedEmptyBlock.zeros));
    }

private:
    static VStringHeader* HeaderOf(const char* data) {
        return reinterpret_cast<VStringHeader*>(const_cast<char*>(data) - sizeof(VStringHeader));
    }
    static char* NewBlock(int32_t capacity);
    static void ReleaseData(char* data);
    bool IsExclusive() const;
    void Release() {
        if (data_ != SharedEmptyData()) ReleaseData(data_);
    }
    bool CopyIn(const char* bytes, int32_t n);

    char* data_;  // first byte of the block, never null
};

inline bool operator==(const VString& a, const VString& b) { return VString::Equals(a, b); }
inline bool operator!=(const VString& a, const VString& b) { return !VString::Equals(a, b); }
inline bool operator==(const VString& a, const char* b) {
    return b && VCStrLen(b) == size_t(a.Length()) && a.Compare(b) == 0;
}
inline bool operator!=(const VString& a, const char* b) { return !(a == b); }

VString operator+(const VString& a, const VString& b);
VString operator+(const VString& a, const char* b);
VString operator+(const char* a, const VString& b);
VString operator+(const VString& a, char b);
