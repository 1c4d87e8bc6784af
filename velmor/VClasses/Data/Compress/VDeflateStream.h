// A raw deflate stream (RFC 1951) of bytes handed over piece by piece, compressed on worker threads
// while the caller makes the next piece, with the CRC-32 and the length of the bytes. The pieces are
// compressed by VDeflatePieceEncoder and joined in order; a stream of one piece is compressed on the
// caller's thread and starts no thread.
//
// Memory stays bounded whatever the length: a few piece buffers (workers + 2) are reused in turn,
// and only the compressed stream grows. The caller's thread is the only one that calls in; while it
// waits for a piece it compresses queued pieces itself.
#pragma once

#include "Base/Buffer/VByteBuffer.h"

#include <cstdint>

class VDeflateStream {
public:
    // level 1..9; workers: threads to start at most (0 or less: every piece on the caller's thread);
    // pieceBytes: the room of each piece (at least 1).
    VDeflateStream(int32_t level, int32_t workers, int32_t pieceBytes);
    ~VDeflateStream();  // ends the work and joins the workers
    VDeflateStream(const VDeflateStream&) = delete;
    VDeflateStream& operator=(const VDeflateStream&) = delete;

    // Room for the next piece (PieceBytes() writable bytes), waiting while every buffer is in use;
    // null once the stream has failed.
    uint8_t* NextPiece();
    // Hands over the piece from NextPiece holding its first n bytes; last ends the input. False once
    // the stream has failed.
    bool Submit(int32_t n, bool last);
    // After the last piece: waits for every piece, ends the workers and gives back the piece
    // buffers. False when anything failed (memory, misuse, more than 2 GiB of output).
    [[nodiscard]] bool Finish();
    // The raw deflate stream after a successful Finish (null and 0 before), kept until destruction.
    const uint8_t* Data() const { return finished_ ? output_ : nullptr; }
    int64_t Size() const { return finished_ ? outputLength_ : 0; }

    int32_t PieceBytes() const { return pieceBytes_; }
    // The CRC-32 and the count of the bytes handed over so far.
    uint32_t Crc32() const { return crc_; }
    int64_t Length() const { return length_; }

    // Worker threads for the machine: one per processor, at most max.
    static int32_t DefaultWorkers(int32_t max);

private:
    struct Shared;
    struct Slot;

    bool Collect(int32_t slot);
    void StartWorkers();
    // Ends the workers and frees the piece buffers; the stream takes no more pieces.
    void ReleaseWork();

    int32_t level_;
    int32_t workers_;
    int32_t pieceBytes_;
    Shared* shared_ = nullptr;
    int32_t slotCount_ = 0;
    int64_t next_ = 0;       // sequence number of the next piece
    int64_t collected_ = 0;  // pieces joined into the output
    bool open_ = false;      // a piece was handed out and not yet submitted
    bool started_ = false;   // workers were asked for
    bool ended_ = false;     // the last piece was submitted
    bool finished_ = false;  // Finish succeeded
    uint32_t crc_ = 0;
    int64_t length_ = 0;
    void* outputBlock_ = nullptr;  // the allocation holding output_
    uint8_t* output_ = nullptr;    // on a 2 MiB boundary
    int64_t outputLength_ = 0;
    int64_t outputCapacity_ = 0;
};

// A zlib stream (RFC 1950) of data[0, length) at the level, its pieces of pieceBytes compressed on
// up to workers threads (VDeflateStream; 0 or less: on the caller's thread). It decompresses to the
// same bytes as VZlibCompressLevel's and is a few bytes longer per piece. Empty on failure.
[[nodiscard]] VByteBuffer VZlibCompressOnWorkers(const uint8_t* data, int32_t length, int32_t level,
                                                 int32_t workers, int32_t pieceBytes);

// Writes the next n bytes of a stream's input to out (n is at most the piece size); false fails
// the stream.
using VZlibPieceSource = bool (*)(void* context, uint8_t* out, int32_t n);
// The same for input that source makes piece by piece as the workers ask for it (length bytes in
// all, at most 2^31 - 1), so that it need not exist whole: the caller's thread fills the next piece
// while the workers compress the last ones.
[[nodiscard]] VByteBuffer VZlibCompressOnWorkers(int64_t length, int32_t level, int32_t workers,
                                                 int32_t pieceBytes, VZlibPieceSource source, void* context);
