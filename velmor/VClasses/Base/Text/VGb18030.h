// GB18030 to UTF-16, for legacy archive entry names. Single bytes 0x80 and 0xFF give U+20AC and
// U+F8F5; two-byte codes use the GB18030-2000 mapping with the GBK Private Use Area values for the
// codes GB18030 later assigned to characters; four-byte codes follow the GB18030 ranges (the
// decoding of the WHATWG Encoding Standard, index 7457 giving U+E7C7). Bad input becomes U+FFFD.
#pragma once

#include <cstddef>
#include <cstdint>

// Decodes up to the first NUL byte or the end of input, writing at most capacity units; a
// supplementary character is written only when both of its units fit. Returns the pointer just
// past the last unit written (out itself when null input/output or capacity 0).
char16_t* VGb18030ToUtf16(const char* bytes, size_t length, char16_t* out, size_t capacity);
// The number of units VGb18030ToUtf16 writes for the same bytes with unlimited room; null gives 0.
size_t VGb18030Utf16Length(const char* bytes, size_t length);
