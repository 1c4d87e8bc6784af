// Conversions between UTF-8 (VString) and UTF-16 (VWString), strict and lenient UTF-8 decoding and
// validation. Ill-formed input is never an error: it becomes U+FFFD. Well-formed UTF-8 is exactly
// the Unicode Standard's table of well-formed byte sequences (Unicode 15.0 section 3.9, table 3-7);
// lenient decoding replaces each maximal ill-formed subpart (section 3.9, "U+FFFD substitution of
// maximal subparts") with one U+FFFD.
#pragma once

#include "Base/String/VString.h"
#include "Base/String/VWString.h"

#include <cstddef>
#include <cstdint>

// At most byteCount / 2 units up to the first NUL unit; unpaired surrogates become U+FFFD. Null
// input or a byte count below 2 gives the empty string.
VString VUtf16ToUtf8(const char16_t* units, uint32_t byteCount);
// Text that starts with a UTF-16 byte-order mark (FF FE little-endian, FE FF big-endian): *out is
// the rest as UTF-8 through VUtf16ToUtf8 (to the first NUL unit; an odd last byte is dropped;
// empty without memory) and the answer true. False, *out untouched, without the mark.
bool VUtf16WithMarkToUtf8(const uint8_t* bytes, int64_t length, VString* out);
// Up to the first NUL byte; see VWString::InitFromUtf8.
VWString VUtf8ToUtf16(const char* bytes, uint32_t length);

// Strict: 2-4 and the code point for a well-formed multi-byte sequence, 1 and the byte for ASCII,
// 1 and U+FFFD for anything else. Null input or available <= 0: 0 and code point 0.
int VUtf8DecodeChar(const char* bytes, int64_t available, uint32_t* codePoint);
// The UTF-8 form (1-4 bytes). Surrogates and values above U+10FFFF write one 0 byte and return 0.
int VUtf8EncodeChar(uint32_t codePoint, char* out);
// The code point of a well-formed sequence, else U+FFFD; returns the bytes consumed (the length of
// the maximal ill-formed subpart for bad input; at least 1). Null input or available <= 0: 0.
int VUtf8DecodeCharLenient(const char* bytes, int64_t available, uint32_t* codePoint);
// 1-4 for a well-formed sequence at bytes (1 for any ASCII byte, NUL included); 0 otherwise.
int VUtf8SequenceLength(const char* bytes, int64_t available);
// How many bytes from start were found to be ASCII and not NUL, checked 16 and then 8 at a time
// (never reading past end or across a 4096-byte page); a prefix of the run, not always all of it.
size_t VAsciiRunLength(const char* bytes, size_t start, size_t end);
// True when the bytes up to the first NUL (or length) are well-formed; false for null.
bool VIsValidUtf8(const char* bytes, uint64_t length);
