// One-shot decoders of deflate data (RFC 1951) in three framings: raw deflate, zlib (RFC 1950) and
// one gzip member (RFC 1952). The whole input is in memory and the whole output comes back in one
// VByteBuffer owned by the caller; calls share no state and may run on any thread at once.
//
// Tolerance: none but in VZlibDecompressSalvage. Any refusal or decoding fault, a failed check value, or
// output that would pass the limit gives an empty buffer: output is never truncated or partial. An empty
// buffer is also the result of a stream that decodes to nothing; only VInflateRawChecked tells the two apart.
// Incomplete Huffman codes are accepted (reading a symbol outside them fails); over-subscribed
// codes are refused. Input after the final block of a raw stream is ignored.
//
// Limits: in every function but VInflateRawChecked a negative limit is refused, 0 means none and a
// positive limit bounds the output size. Output never exceeds VByteBuffer::kMaxSize bytes.
#pragma once

#include "Base/Buffer/VByteBuffer.h"

#include <cstdint>

// overLimit (may be null) tells whether the output was refused for passing the limit, so that a
// caller can count the work a refused stream cost.
[[nodiscard]] VByteBuffer VInflateRaw(const uint8_t* data, int32_t length, int64_t limit,
                                      bool* overLimit = nullptr);
[[nodiscard]] VByteBuffer VInflateRawBuffer(const VByteBuffer& input, int64_t limit);
// For the ZIP reader: the limit goes to the core as it is (negative: none; 0: only empty output),
// and finalReached tells whether the block marked final was decoded without error.
[[nodiscard]] VByteBuffer VInflateRawChecked(const uint8_t* data, int32_t length, int64_t limit,
                                             bool& finalReached);

// A zlib stream filling the whole input: header, deflate data, Adler-32 of the output in the last
// four bytes. A preset dictionary is refused.
[[nodiscard]] VByteBuffer VZlibDecompress(const uint8_t* data, int32_t length, int64_t limit);
[[nodiscard]] VByteBuffer VZlibDecompressBuffer(const VByteBuffer& input, int64_t limit);
// The start of a zlib stream's output, for readers that need only its first count bytes (count
// 1..kMaxSize - 258): decoding stops once more than count bytes are out, and the check value is
// read only when the stream ends before that (complete then tells it ended and matched). Gives at
// least count bytes, or the whole output of a shorter stream, or an empty buffer on any fault
// met before.
[[nodiscard]] VByteBuffer VZlibDecompressPrefix(const uint8_t* data, int32_t length, int64_t count,
                                                bool& complete);
// As VZlibDecompress; expected (0: unknown) is the output size the caller foresees, such as an
// image's sample bytes, and sizes the first allocation. Only a hint: the result is the same.
// overLimit as for VInflateRaw.
[[nodiscard]] VByteBuffer VZlibDecompressSized(const uint8_t* data, int32_t length, int64_t limit,
                                               int64_t expected, bool* overLimit = nullptr);

// For readers that show what they can of damaged data: a zlib stream (or, without a zlib header,
// raw deflate data) decoded as far as it goes. A fault mid-stream, a missing or wrong check value
// and bytes after the final block are not errors: the output of every complete symbol before the
// fault comes back. complete (may be null) tells that the final block was reached and, for zlib
// data, that the Adler-32 after it matched. Output past the limit still gives an empty buffer with
// overLimit set; expected as for VZlibDecompressSized.
[[nodiscard]] VByteBuffer VZlibDecompressSalvage(const uint8_t* data, int32_t length, int64_t limit,
                                                 int64_t expected = 0, bool* overLimit = nullptr,
                                                 bool* complete = nullptr);
// Exactly one gzip member filling the whole input; its trailer is read from the last eight bytes.
// The optional header CRC is skipped without comparison.
[[nodiscard]] VByteBuffer VGunzip(const uint8_t* data, int32_t length, int64_t limit);
[[nodiscard]] VByteBuffer VGunzipBuffer(const VByteBuffer& input, int64_t limit);

// The engine behind all of them. history (may be null when historyLength is 0) is output already
// produced that distances may reach into; it is not part of the result. limit: negative none, else
// the most bytes of new output. With stopAtInputEnd, running out of input at a block boundary
// (with at most seven zero bits left) ends the stream as if the last block had been final.
[[nodiscard]] VByteBuffer VInflateCore(const uint8_t* data, int32_t length, int64_t limit,
                                       const uint8_t* history, int32_t historyLength, bool stopAtInputEnd,
                                       bool& finalReached);
