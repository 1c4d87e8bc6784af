// Host names with non-ASCII characters in their ASCII form for the wire: each non-ASCII label
// becomes "xn--" and its Punycode encoding (RFC 3492). No mapping or normalisation is applied.
#pragma once

#include "Base/String/VString.h"

#include <cstdint>

// The ASCII form of a UTF-8 host, labels split at every "." and joined again (empty labels and a
// trailing dot stay). Empty when any label is invalid UTF-8, has more than 256 code points, or
// encodes to more than 63 characters; empty for a null text.
[[nodiscard]] VString VIdnaToAscii(const char* host);
// The Punycode encoding of one label without the "xn--" prefix, or empty on failure: a code point
// above 0x10FFFF or a surrogate, or a count that overflows 32 bits.
[[nodiscard]] VString VPunycodeEncode(const uint32_t* codePoints, int32_t count);
// Decodes one strict UTF-8 sequence into *codePoint and returns its length (1 to 4), or -1 when
// the sequence is invalid (overlong, surrogate, above 0x10FFFF, bad continuation) or truncated.
[[nodiscard]] int VIdnaDecodeUtf8(const uint8_t* bytes, int32_t length, uint32_t* codePoint);
