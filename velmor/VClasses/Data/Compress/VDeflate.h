// One-shot deflate encoder (RFC 1951) with a zlib wrapper (RFC 1950) and a stored-only form. The
// whole input is in memory and the whole output comes back in one VByteBuffer owned by the caller;
// there is no preset dictionary and no gzip writer. Calls share no state. VDeflatePieceEncoder makes
// one stream in pieces that can be compressed apart (on several threads) and joined.
//
// The output is always a valid stream, and its exact bytes are fixed by the choices in
// VDeflate.cpp (hash chains of three-byte prefixes, lazy matching by level, blocks of at most 32768
// symbols, fixed codes unless dynamic ones are strictly smaller). An empty buffer means refusal or
// an allocation failure; a valid input, even an empty one, always gives a non-empty stream.
// Levels: 0 and below store, 1..9 trade speed for size, above 9 act as 9.
#pragma once

#include "Base/Buffer/VByteBuffer.h"

#include <cstdint>

// Raw deflate. Refuses a null pointer with a positive length and lengths outside 0..2^30-1.
[[nodiscard]] VByteBuffer VDeflateCompress(const uint8_t* data, int64_t length, int32_t level);
// Raw deflate that falls back to stored blocks when compressing fails or would be more than five
// bytes longer than storing.
[[nodiscard]] VByteBuffer VDeflateRaw(const uint8_t* data, int32_t length, int32_t level);
[[nodiscard]] VByteBuffer VDeflateRawBuffer(const VByteBuffer& input);  // level 6
// Stored blocks of at most 65535 bytes (one block for empty input).
[[nodiscard]] VByteBuffer VDeflateStored(const uint8_t* data, uint32_t length);

// zlib stream: header 78 01 (levels below 2), 78 9C (2..6) or 78 DA (7 and above), the raw stream
// of VDeflateRaw, and the Adler-32 of the input, big-endian.
[[nodiscard]] VByteBuffer VZlibCompressLevel(const uint8_t* data, int32_t length, int32_t level);
// The zlib framing around a raw deflate stream made at level, with the Adler-32 of its input.
[[nodiscard]] VByteBuffer VZlibFromRaw(const uint8_t* raw, int64_t rawLength, int32_t level, uint32_t adler);
// The quickest setting, below level 1: one match candidate per position (header 78 01).
[[nodiscard]] VByteBuffer VZlibCompressFastest(const uint8_t* data, int32_t length);
[[nodiscard]] VByteBuffer VZlibCompress(const uint8_t* data, int32_t length);  // level 6
[[nodiscard]] VByteBuffer VZlibCompressBuffer(const VByteBuffer& input);       // level 6

// One raw deflate stream made of pieces compressed one by one, in any order or on several threads,
// and joined by concatenating their outputs in input order. A piece is compressed with the bytes
// before it (up to 32 KiB) as history, so its matches reach back into the previous piece as in a
// one-pass stream; a piece that is not the last ends with an empty stored block (the "sync flush"),
// so that every piece starts on a byte boundary. The stream differs from the one-pass stream only
// around the joins: a few bytes more per piece. A piece that would not get smaller is stored.
// One encoder per thread; it keeps its working memory (about 400 KiB) from piece to piece.
class VDeflatePieceEncoder {
public:
    VDeflatePieceEncoder() = default;
    ~VDeflatePieceEncoder();
    VDeflatePieceEncoder(const VDeflatePieceEncoder&) = delete;
    VDeflatePieceEncoder& operator=(const VDeflatePieceEncoder&) = delete;

    // Compresses data[0, length) at the level (1..9; others act as the nearest); data[-history, 0)
    // are the bytes before it in the stream (history at most 32768). The last piece carries the
    // final block. False on refusal or when memory runs out.
    [[nodiscard]] bool Encode(const uint8_t* data, int32_t history, int32_t length, int32_t level, bool last);
    // The output of the last successful Encode (valid until the next call).
    const uint8_t* Data() const;
    int32_t Size() const;

    // The working memory an encoder needs. Encode allocates it on first use, unless UseMemory gave
    // it a block of the caller's (MemoryBytes() bytes, 64-aligned, alive while the encoder is),
    // for example one taken together with other buffers from large pages.
    static int64_t MemoryBytes();
    void UseMemory(void* block);

private:
    struct State;
    State* state_ = nullptr;
    bool external_ = false;
};
