// The framework's printf core. It implements the standard C conversions (d i u o x X c s p % and
// f F e E g G with the flags - + space # 0, width, precision, '*' and the length modifiers
// hh h l ll j z t L) without consulting the C library's locale; doubles go through the number text
// (ties round away from zero, zero has no sign). %n is not supported: its argument is consumed and
// nothing is written through it, so a format can never write to memory.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstring>

// A growable output buffer that starts on the stack.
class VFormatOutput {
public:
    static constexpr size_t kMaxLength = 0x7ffffffe;

    VFormatOutput() = default;
    ~VFormatOutput();
    VFormatOutput(const VFormatOutput&) = delete;
    VFormatOutput& operator=(const VFormatOutput&) = delete;

    // NUL-terminated after VFormatToBuffer succeeded.
    const char* Data() const { return buf_; }
    int32_t Length() const { return int32_t(len_); }

    bool Append(const char* bytes, size_t n) {
        if (n > cap_ - len_ && !Grow(n)) return false;
        std::memcpy(buf_ + len_, bytes, n);
        len_ += n;
        return true;
    }
    bool Fill(char c, size_t n);
    bool Terminate() {
        if (cap_ == len_ && !Grow(1)) return false;
        buf_[len_] = '\0';
        return true;
    }

private:
    bool Grow(size_t more);

    char inline_[512];
    char* buf_ = inline_;
    size_t len_ = 0;
    size_t cap_ = sizeof(inline_);
};

// Formats into out; false when the output would pass 0x7ffffffe bytes or memory runs out.
[[nodiscard]] bool VFormatToBuffer(VFormatOutput& out, const char* format, va_list args);

// snprintf/vsnprintf: the full output length (as if the buffer were unlimited), or -1 on failure;
// at most capacity - 1 bytes and a NUL are written when capacity > 0.
int VVsnprintf(char* buffer, size_t capacity, const char* format, va_list args);
int VSnprintf(char* buffer, size_t capacity, const char* format, ...) __attribute__((format(printf, 3, 4)));
