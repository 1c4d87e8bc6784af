// Base64 encoding (RFC 4648 section 4: standard alphabet with '+' and '/', '=' padding, no line
// breaks) into a caller's character buffer, with an SSSE3 kernel chosen at run time.
#pragma once

#include "Base/String/VString.h"

#include <cstdint>

// Characters produced for n input bytes: 4 x ceil(n / 3).
constexpr uint64_t VBase64EncodedLength(uint64_t n) { return 4 * ((n + 2) / 3); }

// Encodes n bytes into out, which has room for VBase64EncodedLength(n) characters (no terminator
// is written). Inputs of 16 bytes and more go through VBase64EncodeSsse3 when the processor has
// SSSE3; both paths give the same characters. Returns the number of characters written.
uint64_t VBase64Encode(const uint8_t* input, uint64_t n, char* out);

// The Base64 text of n bytes; empty for no bytes, or when the text would not fit a VString or
// cannot be allocated. VByteBuffer::ToBase64 is this over the buffer's bytes.
VString VBase64Text(const uint8_t* input, uint32_t n);

// The vector kernel: 12 input bytes to 16 characters per step while more than 15 input bytes
// remain (each step loads 16 bytes, so it never reads past the input). Returns the input bytes
// consumed, 12 x floor((n - 4) / 12) for n > 15 and 0 otherwise; the caller encodes the rest.
// Only for a processor with SSSE3.
uint64_t VBase64EncodeSsse3(const uint8_t* input, char* out, uint64_t n);
