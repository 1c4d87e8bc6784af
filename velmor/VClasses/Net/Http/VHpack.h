// HPACK header compression for HTTP/2 (RFC 7541): integer and string literals, the Huffman code,
// field representations and the checks of received fields. The encoder's choices: indexed fields
// for exact matches, literals with incremental indexing otherwise, credentials and cookies never
// put in the table, strings sent raw. The decoder refuses anything malformed or oversized, and a
// block either decodes whole or not at all.
#pragma once

#include "Net/Http/VHpackTable.h"
#include "Base/Buffer/VByteBuffer.h"
#include "Base/String/VString.h"

#include <cstdint>

struct VHpackField {
    VString name;
    VString value;
    bool sensitive = false;  // sent or received as never indexed
};

// Where an encoder writes: the bytes so far end at `position`, `room` is the whole buffer.
struct VHpackOutput {
    uint8_t* data = nullptr;
    int32_t room = 0;
    int32_t position = 0;
    bool huffman = false;  // Huffman-code string literals
};

// What the field check remembers within one received block.
struct VHpackBlockState {
    bool regularSeen = false;  // a field that is not a pseudo-header came already
};

inline constexpr int32_t kHpackMaxStringLength = 0x100000;  // 1 MiB, a received literal's limit

// Writes `value` with the representation bits `pattern` above an N-bit prefix (1..8). Returns the
// bytes written, 0 when they do not fit in `room` or the prefix size is out of range.
[[nodiscard]] int32_t VHpackEncodeInteger(uint8_t pattern, int prefixBits, uint32_t value, uint8_t* output,
                                          int32_t room);
// Appends a string literal (raw, or Huffman-coded when the output asks); false when it does not fit.
[[nodiscard]] bool VHpackWriteString(VHpackOutput& output, const VString& text);
// Writes the dynamic table size updates the encoder table owes the peer and clears them.
[[nodiscard]] bool VHpackWriteSizeUpdates(VHpackTable& table, uint8_t* output, int32_t room,
                                          int32_t& position);
// Writes one field at `position` and advances it; false when it does not fit (nothing is added
// to the table then). Indexing is also refused for credentials and cookies, whatever the flag.
[[nodiscard]] bool VHpackEncodeField(VHpackTable& table, const VString& name, const VString& value,
                                     bool indexAllowed, bool huffman, uint8_t* output, int32_t room,
                                     int32_t& position);

// Decodes a whole header block into fields[0..count). False, with no field delivered, on any
// malformed representation, unknown index, refused field, late or oversized size update, or
// more fields than `capacity`.
[[nodiscard]] bool VHpackDecodeBlock(VHpackTable& table, const uint8_t* block, int32_t length,
                                     VHpackField* fields, int32_t capacity, int32_t* count);
// Decodes one string literal at the start of `bytes`; `used` gets the bytes it took.
[[nodiscard]] bool VHpackDecodeString(const uint8_t* bytes, int32_t length, VString* text, int32_t* used);
// The rules a received field must follow (lower-case token name, no CR/LF/NUL in the value,
// pseudo-headers first, no connection-specific fields, "te" only as "trailers").
[[nodiscard]] bool VHpackCheckField(const VString& name, const VString& value, VHpackBlockState& state);

// The Huffman code of RFC 7541 Appendix B, padded with 1 bits to whole bytes.
[[nodiscard]] VByteBuffer VHpackHuffmanEncode(const VString& text);
// Decodes into output[0..room); false on an overlong result, bad padding or the end-of-string code.
[[nodiscard]] bool VHpackHuffmanDecode(const uint8_t* bytes, int32_t length, uint8_t* output, int32_t room,
                                       int32_t* outLength);
