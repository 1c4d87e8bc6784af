// VWString: the UTF-16 twin of VString, used where text crosses into UTF-16 APIs. Same block layout
// (count, length, capacity before the units; lengths count 16-bit units), same reference counting
// and copy-before-write rules, and the very same shared empty block, so an empty VString and an empty
// VWString point at one address. Conversions live in Base/Text.
//
// It has no search, case, trim, substring or printf operations and is copied only by moving;
// callers convert to VString for such work.
#pragma once

#include "Base/String/VString.h"

#include <cstdint>

class VWString {
public:
    static constexpr int32_t kMaxLength = 0x3ffffffd;

    VWString() : data_(SharedEmptyData()) {}
    explicit VWString(const char16_t* text) : data_(SharedEmptyData()) { InitFromWCStr(text); }
    VWString(VWString&& other) noexcept : data_(other.data_) { other.data_ = SharedEmptyData(); }
    VWString(const VWString&) = delete;
    VWString& operator=(const VWString&) = delete;
    VWString& operator=(VWString&& other) noexcept {
        if (this != &other) {
            Reset();
            data_ = other.data_;
            other.data_ = SharedEmptyData();
        }
        return *this;
    }
    VWString& operator=(const char16_t* text) {
        AssignWCStr(text);
        return *this;
    }
    ~VWString() { Release(); }

    void Reset() {
        Release();
        data_ = SharedEmptyData();
    }
    void InitMove(VWString& other) {
        if (&other == this) return;
        Reset();
        data_ = other.data_;
        other.data_ = SharedEmptyData();
    }
    void InitFromWCStr(const char16_t* text);  // null: shared empty; empty text: a block of length 0
    // UTF-8 to UTF-16 up to the first NUL byte; ill-formed input becomes U+FFFD per maximal
    // ill-formed subpart. Null, length 0 or length > 0x7ffffffe: the empty string.
    void InitFromUtf8(const char* bytes, uint32_t length);
    void AssignWCStr(const char16_t* text);
    void Swap(VWString& other) {
        char16_t* t = data_;
        data_ = other.data_;
        other.data_ = t;
    }

    const char16_t* Data() const { return data_; }
    int32_t Length() const { return Header()->length; }
    bool IsEmpty() const { return Header()->length == 0; }
    bool IsSharedEmpty() const { return data_ == SharedEmptyData(); }
    VStringHeader* Header() const {
        return reinterpret_cast<VStringHeader*>(reinterpret_cast<char*>(const_cast<char16_t*>(data_)) -
                                                sizeof(VStringHeader));
    }
    char16_t CharAt(int32_t index) const { return index >= 0 && index < Length() ? data_[index] : u'\0'; }
    int Compare(const char16_t* text) const;

    void AppendWCStr(const char16_t* text);
    void AppendChar(char16_t unit);
    void AppendCore(int32_t count, const char16_t* units);

    char16_t* GetBuffer(int32_t n);
    char16_t* GetBufferSetLength(int32_t n);
    void ReleaseBuffer(int32_t n = -1);

    [[nodiscard]] bool MakeUnique();
    [[nodiscard]] bool PrepareWrite(int32_t n);
    [[nodiscard]] bool AllocExact(int32_t n);
    void CopyRange(const VWString& source, int32_t count, int32_t offset);
    void Attach(char16_t* data) {
        Release();
        data_ = data ? data : SharedEmptyData();
    }
    void Forget() { data_ = SharedEmptyData(); }

    VWString Right(int32_t n) const;
    VString ToUtf8() const;

    static char16_t* SharedEmptyData() {
        return const_cast<char16_t*>(reinterpret_cast<const char16_t*>(&kVSharedEmptyBlock.zeros));
    }

private:
    static char16_t* NewBlock(int32_t capacity);
    static void ReleaseData(char16_t* data);
    bool IsExclusive() const;
    void Release() {
        if (data_ != SharedEmptyData()) ReleaseData(data_);
    }
    void InitFromUnits(const char16_t* units, int32_t n);

    char16_t* data_;  // first unit of the block, never null
};
