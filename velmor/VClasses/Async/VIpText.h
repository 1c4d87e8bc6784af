// Strict IPv4 and IPv6 address text, read without the platform's parser so that every system
// accepts the same forms. The host store keeps IP literals out of its table with the literal tests.
#pragma once

#include "Base/Buffer/VByteBuffer.h"

#include <cstdint>

// The dotted quad's value with the first number in the lowest byte (network order in memory), or 0
// when the text is not a dotted quad. 0.0.0.0 also gives 0: test with VIsIpv4Literal first.
[[nodiscard]] uint32_t VParseIpv4(const char* text);
[[nodiscard]] bool VIsIpv4Literal(const char* text);
// The 16 address bytes in network order, or an empty buffer when the text is rejected. A zone after
// "%" must not be empty and is not kept.
[[nodiscard]] VByteBuffer VParseIpv6(const char* text);
[[nodiscard]] bool VIsIpv6Literal(const char* text);
