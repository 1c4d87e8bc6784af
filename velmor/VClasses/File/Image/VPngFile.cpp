/*
 * Splits PNG bytes into a list of CRC-checked chunks, turns the joined IDAT data into plain rows
 * and those into RGBA, and goes the other way from pixels to a complete file. Parse fills the
 * chunk list, header fields and palette but does not inflate; DecodeRgba does that on first need
 * and keeps the rows in imageData_. SetPixels starts a new image with IHDR and IEND, and
 * EncodeImageData then filters and compresses imageData_ into a single IDAT between them.
 * Serialize writes the chunks as they stand, stored CRCs included, so a change to the rows reaches
 * the file through EncodeImageData first.
 */
#include "File/Image/VPngFile.h"

#include "Base/Buffer/VByteOrder.h"
#include "Base/Container/VVariantMap.h"
#include "Base/Memory/VMemory.h"
#include "Data/Checksum/VChecksum.h"
#include "Base/Platform/VCpu.h"
#include "Base/Thread/VThread.h"
#include "Data/Compress/VDeflate.h"
#include "Data/Compress/VInflate.h"
#include "Data/Compress/VPngFilter.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>

namespace {

constexpr uint8_t kSignature[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
// 2^30 fits in int32_t, so a size checked against this limit can be narrowed to int32_t or
// uint32_t without loss.
constexpr int64_t kMaxBytes = int64_t(1) << 30;
// At four bytes a pixel this is 2^28 bytes of RGBA. DecodeRgba and SetPixels apply it; Parse
// accepts larger headers.
constexpr int64_t kMaxPixels = int64_t(1) << 26;
constexpr int32_t kMaxChunks = 65536;
constexpr int64_t kInflateSlack = int64_t(1) << 20;
constexpr int32_t kMaxEncodeWorkers = 8;  // threads that compress one large image
// Also sets the threshold in EncodeImageData: two pieces' worth of filtered rows is where striping
// begins.
constexpr int32_t kEncodePieceBytes = 512 << 10;

constexpr int64_t kEncodeStripeBytes = int64_t(1) << 20;
// Above 256 MiB of filtered rows the stripe count stays here and the stripes grow longer instead.
constexpr int32_t kMaxEncodeStripes = 256;

// A large image's rows are compressed in stripes of about a megabyte, which threads take one after
// the other, so that a stripe of photo (slow to compress) holds up only its own thread. A stripe's
// rows are filtered a piece at a time into a buffer that keeps the filtered bytes before the piece
// (for its first piece those of the rows above the stripe, filtered again), and each piece is
// compressed with them as history into deflate blocks that end on a byte boundary. The stripes'
// blocks joined in order make one deflate stream, and their Adler-32 sums combine into the
// stream's. A thread's buffers take about a megabyte and a half, whatever the image's size.
struct EncodedStripe {
    VByteBuffer output;  // the stripe's deflate blocks
    // 1 is the Adler-32 of no bytes, so the sum can be extended piece by piece from here.
    uint32_t adler = 1;  // of the stripe's filtered rows
    // Stays false for a stripe that no thread took, for instance when every Work call failed to
    // get its buffer; the joining loop then reports failure.
    bool ok = false;
    VELMOR_HEAP_OPERATORS
};

// The job shared by the threads. The inputs are set before any thread starts and are read without
// a lock; a stripe's result is written by the one thread that drew its index and read by the
// caller after the joins. The count must be at least 1, since FirstRow divides by it.
struct StripeEncoding {
    const uint8_t* pixels = nullptr;
    int32_t rowBytes = 0;
    int32_t rows = 0;
    int32_t bpp = 0;
    int32_t count = 0;  // stripes
    EncodedStripe* stripes = nullptr;
    // The next stripe to hand out. fetch_add gives each index to one thread; the value runs past
    // count, once for each thread that finds nothing left.
    std::atomic<int32_t> next{0};

    // Spreads the rows evenly and without gaps: 10 rows in 4 stripes start at 0, 2, 5 and 7, and
    // FirstRow(4) is 10, the end of the last. The product is taken in 64 bits because rows times
    // stripe can exceed 32.
    int32_t FirstRow(int32_t stripe) const { return int32_t(int64_t(rows) * stripe / count); }

    // Adds size bytes at out's end (its growth leaves room, so appends stay linear).
    static bool Append(VByteBuffer& out, const uint8_t* data, int64_t size) {
        // The old size is where the new bytes go, so it has to be read before Resize changes it.
        const uint32_t at = out.Size();
        if (int64_t(at) + size > int64_t(VByteBuffer::kMaxSize) || !out.Resize(at + uint32_t(size)))
            return false;
        if (size > 0) std::memcpy(out.MutableData() + at, data, size_t(size));
        return true;
    }

    // Takes stripes until none is left.
    void Work() {
        constexpr int32_t kHistory = 32768;  // RFC 1951: the farthest a match reaches back
        // Each filtered row carries one filter-type byte before its pixels.
        const int64_t filteredRow = int64_t(rowBytes) + 1;
        // Room for the whole rows that hold the last 32 KiB before a piece.
        const int64_t historyRows = (kHistory + filteredRow - 1) / filteredRow;
        // For 3000-byte rows filteredRow is 3001, historyRows is 35768 / 3001 = 11 and the room is
        // 33011 bytes, enough for the 32768 that a match can reach.
        const int64_t historyRoom = historyRows * filteredRow;
        // With 3001-byte filtered rows a piece is 524288 / 3001 = 174 rows. The lower bound of 1
        // lets a row longer than a whole piece still be processed.
        const int32_t pieceRows = int32_t(std::max<int64_t>(1, kEncodePieceBytes / filteredRow));
        const int64_t pieceRoom = pieceRows * filteredRow;
        // One block in three parts: history, the current piece directly behind it, and one row of
        // scratch for the filter. The encoder looks for history right before the piece pointer, so
        // the first two must stay adjacent.
        auto* buffer = static_cast<uint8_t*>(VMalloc(uint64_t(historyRoom + pieceRoom + rowBytes)));
        // A thread without a buffer takes no stripe, which leaves all of them to the other
        // threads.
        if (buffer == nullptr) return;
        uint8_t* const scratch = buffer + historyRoom + pieceRoom;
        uint8_t* const piece = buffer + historyRoom;
        VDeflatePieceEncoder encoder;
        for (int32_t i = next.fetch_add(1); i < count; i = next.fetch_add(1)) {
            EncodedStripe& stripe = stripes[i];
            const int32_t first = FirstRow(i), end = FirstRow(i + 1);
            // The first stripe has no rows above it and so starts with no history; a stripe near
            // the top has fewer rows than the history could hold.
            const int32_t above = int32_t(std::min<int64_t>(first, historyRows));
            // The rows above are written so that they end exactly at piece. They must come out
            // byte for byte as the previous stripes filtered them, because a decoder's window will
            // hold those bytes when this stripe's matches refer back to them.
            VPngFilterRowRange(pixels, rowBytes, first - above, above, bpp, piece - above * filteredRow,
                               scratch);
            int64_t held =
                std::min<int64_t>(kHistory, above * filteredRow);  // history bytes before the piece
            bool good = true;
            for (int32_t row = first; good && row < end;) {
                const int32_t take = std::min(pieceRows, end - row);
                // Fits in 32 bits: a piece is at most 512 KiB, or else a single row.
                const int32_t length = int32_t(take * filteredRow);
                VPngFilterRowRange(pixels, rowBytes, row, take, bpp, piece, scratch);
                row += take;
                // Covers the stripe's own rows and not the history, which is already counted in
                // the sums of the stripes above.
                stripe.adler = VAdler32Core(stripe.adler, piece, uint64_t(length));
                // row was advanced just before, so the last argument is true for the final piece
                // of the final stripe alone. Ending the deflate stream any earlier would make a
                // decoder stop there and drop the following stripes.
                good = encoder.Encode(piece, int32_t(held), length, 6, i + 1 == count && row == end) &&
                       Append(stripe.output, encoder.Data(), encoder.Size());
                // The last bytes of history and piece move to the front: the next piece's history.
                std::memmove(buffer, buffer + length, size_t(historyRoom));
                // After a full piece of 522174 bytes this is 32768. After a short piece the moved
                // block still holds older rows in front of it, so the history grows by length
                // until it reaches the limit.
                held = std::min<int64_t>(kHistory, held + length);
            }
            // Failure is recorded per stripe and the thread goes on to the next one; the caller
            // discards the whole result if one stripe failed.
            stripe.ok = good;
        }
        VFree(buffer);
    }
    // Thread entry point. The argument is the job on the caller's stack, which outlives the thread
    // because the caller joins it before returning.
    static int64_t Main(void* argument) {
        static_cast<StripeEncoding*>(argument)->Work();
        return 0;
    }
};

// The zlib stream of a large image's filtered rows, compressed in stripes on up to workers
// threads (the calling one among them); empty when memory runs out.
VByteBuffer FilterAndCompressOnWorkers(const uint8_t* pixels, int32_t rowBytes, int32_t rows, int32_t bpp,
                                       int32_t workers) {
    const int64_t filtered = (int64_t(rowBytes) + 1) * rows;
    StripeEncoding job;
    job.pixels = pixels;
    job.rowBytes = rowBytes;
    job.rows = rows;
    job.bpp = bpp;
    // About one stripe per megabyte, but at least one per worker, and no more than there are rows
    // so that no stripe is empty. A 4000 x 3000 RGB image has 12001 * 3000 = 36003000 filtered
    // bytes and gets 35 stripes.
    job.count = int32_t(
        std::min<int64_t>(rows, std::clamp<int64_t>((filtered + kEncodeStripeBytes - 1) / kEncodeStripeBytes,
                                                    workers, kMaxEncodeStripes)));
    job.stripes = new EncodedStripe[job.count];
    if (job.stripes == nullptr) return {};
    // The array bounds the helpers: workers must not exceed kMaxEncodeWorkers, which
    // EncodeImageData sees to. The calling thread needs no entry.
    uint32_t threads[kMaxEncodeWorkers];
    int32_t started = 0;
    // One less than the workers, as the caller is one of them, and no more threads than there are
    // stripes to take.
    const int32_t helpers = std::min(workers, job.count) - 1;
    while (started < helpers && VThread::Start(StripeEncoding::Main, &job, &threads[started])) ++started;
    // The calling thread takes stripes too: with no thread started it compresses them all.
    job.Work();
    // The joins must come before the stripes are read or deleted and before job goes out of scope,
    // since the helpers work directly on both.
    for (int32_t i = 0; i < started; ++i) (void)VThread::Join(threads[i], -1);
    // The later stripes' blocks follow the first's in its buffer.
    VByteBuffer& raw = job.stripes[0].output;
    uint32_t adler = job.stripes[0].adler;
    bool ok = job.stripes[0].ok;
    // Runs in stripe order, because both the joined blocks and the combined checksum depend on it.
    for (int32_t i = 1; ok && i < job.count; ++i) {
        const EncodedStripe& stripe = job.stripes[i];
        // Combining two Adler-32 sums needs the byte length of the second part: this stripe's rows
        // with their filter bytes.
        const int64_t length = (int64_t(rowBytes) + 1) * (job.FirstRow(i + 1) - job.FirstRow(i));
        adler = VAdler32Combine(adler, stripe.adler, length);
        ok = stripe.ok && StripeEncoding::Append(raw, stripe.output.Data(), stripe.output.Size());
    }
    // raw refers to the first stripe's buffer, so the finished stream has to be built before the
    // stripes are deleted.
    VByteBuffer compressed = ok ? VZlibFromRaw(raw.Data(), raw.Size(), 6, adler) : VByteBuffer();
    delete[] job.stripes;
    return compressed;
}

// Adam7 passes as {x0, y0, dx, dy} (ISO/IEC 15948 §8.2).
constexpr int32_t kAdam7[7][4] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                                  {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};

// Compares exactly four bytes, so the chunk's type needs no terminator; the name passed in must
// have at least four characters.
bool TypeIs(const VPngChunk& c, const char* type) { return std::memcmp(c.type, type, 4) == 0; }

// Valid colour type and bit depth pairs (ISO/IEC 15948 §11.2.2, Table 11.1).
bool ValidDepth(uint8_t colourType, uint8_t depth) {
    switch (colourType) {
    case 0: return depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16;
    case 2:
    case 4:
    case 6: return depth == 8 || depth == 16;
    case 3: return depth == 1 || depth == 2 || depth == 4 || depth == 8;
    default: return false;
    }
}

}  // namespace

// Takes over the other chunk's contents and leaves it blank. A chunk must not be moved onto
// itself: the clearing at the end would wipe its own type and CRC.
void VPngChunk::MoveFrom(VPngChunk& other) {
    std::memcpy(type, other.type, sizeof type);
    data = static_cast<VByteBuffer&&>(other.data);
    crc = other.crc;
    std::memset(other.type, 0, sizeof other.type);
    other.crc = 0;
}

VPngFile::VPngFile() { Reset(); }

VPngFile::~VPngFile() { FreeChunks(); }

void VPngFile::FreeChunks() { chunks_.Free(); }

// Brings the object back to its empty state, the error included, so an error that should survive
// must be set after this call.
void VPngFile::Reset() {
    width_ = height_ = 0;
    bitDepth_ = colourType_ = compressionMethod_ = filterMethod_ = interlaceMethod_ = 0;
    FreeChunks();
    std::memset(palette_, 0, sizeof palette_);
    // Palette entries are opaque until a tRNS chunk says otherwise, and a tRNS shorter than the
    // palette relies on this default for the rest.
    std::memset(paletteAlpha_, 255, sizeof paletteAlpha_);
    paletteCount_ = 0;
    transparency_ = false;
    greyKey_ = redKey_ = greenKey_ = blueKey_ = 0;
    imageData_.Reset();
    SetLoaded(false);
    ClearError();
}

// Drops everything read so far, so a failed Parse leaves no half-filled image. Reset comes first
// because it clears the error. References into the chunk list are dead afterwards.
bool VPngFile::Fail(int32_t code, const char* message) {
    Reset();
    SetError(code, message);
    return false;
}

bool VPngFile::HasSignature(const uint8_t* data, int32_t length) {
    return data && length > 7 && std::memcmp(data, kSignature, 8) == 0;
}

// A quick test that looks at no chunk: at least 45 bytes beginning with the signature. Parse can
// still reject such data.
bool VPngFile::ProbeBytes(const uint8_t* data, int32_t length) {
    return length > 44 && HasSignature(data, length);
}

// Capacity 8 first, then doubling, as the shared growable array does it.
bool VPngFile::GrowChunkList() { return chunks_.EnsureRoom(); }

// The CRC runs over the type and then the data, the second call continuing from the first; the
// length field is not part of it. Call this after a change to either, as Serialize writes the
// stored value without computing it again.
uint32_t VPngFile::UpdateChunkCrc(VPngChunk& chunk) {
    uint32_t crc = VCrc32Buffer(reinterpret_cast<const uint8_t*>(chunk.type), 4, 0);
    crc = VCrc32Buffer(chunk.data.Data(), int32_t(chunk.data.Size()), crc);
    chunk.crc = crc;
    return crc;
}

// Gives the first chunk of that type, or null when there is none. The pointer leads into the chunk
// list and must not be kept across a change to the list.
const VPngChunk* VPngFile::FindChunk(const char* type) const {
    if (!type) return nullptr;
    for (int32_t i = 0; i < chunks_.Count(); ++i)
        if (std::strncmp(chunks_[i].type, type, 4) == 0) return &chunks_[i];
    return nullptr;
}

int32_t VPngFile::ChannelCount() const {
    switch (colourType_) {
    case 0: return 1;
    case 2: return 3;
    case 3: return 1;
    case 4: return 2;
    case 6: return 4;
    default: return 0;
    }
}

// Packed rows are rounded up to whole bytes: 10 pixels of 1-bit grey take (10 + 7) / 8 = 2 bytes.
// The result 0 means an empty image or a row over 1 GiB, and the callers treat it as failure.
int32_t VPngFile::RowBytes() const {
    const int64_t bits = int64_t(width_) * ChannelCount() * bitDepth_;
    const int64_t bytes = (bits + 7) / 8;
    return bytes >= 1 && bytes <= kMaxBytes ? int32_t(bytes) : 0;
}

// The distance at which PNG filters look for the byte to the left. 16-bit RGB gives 3 * 16 / 8 =
// 6; pixels smaller than a byte count as 1, as the PNG standard requires.
int32_t VPngFile::BytesPerPixel() const {
    const int32_t channels = ChannelCount();
    if (channels == 0) return 0;
    const int32_t bytes = channels * bitDepth_ / 8;
    return bytes < 1 ? 1 : bytes;
}

// Walks the chunks, copying each and checking its CRC, then validates header and palette. The
// pixels are not inflated here, so success says nothing about the contents of IDAT. The walk stops
// at IEND or at the exact end of the data; bytes behind IEND are not read.
bool VPngFile::Parse(const uint8_t* data, int32_t length) {
    Reset();
    if (!HasSignature(data, length)) return Fail(kErrorNotThisFormat, "not a PNG (signature mismatch)");
    if (length <= 19) return Fail(kErrorTruncated, "PNG too small for sig + IEND");
    if (length > 0x40000000) return Fail(kErrorLimit, "PNG exceeds 1GB limit");

    int64_t offset = 8;
    for (;;) {
        if (length - offset < 8) return Fail(kErrorCorrupt, "chunk header truncated");
        const uint32_t size = VLoadBe32(data + offset);
        // With the top bit clear the size fits in int32_t, which the CRC call below needs.
        if (size & 0x80000000u) return Fail(kErrorLimit, "chunk length > 2^31 (spec violation)");
        // A chunk has 12 bytes besides its data: length, type and CRC, four each. The sum is taken
        // in 64 bits so that a huge size cannot wrap round. An IHDR at offset 8 with 13 data bytes
        // ends at 8 + 12 + 13 = 33.
        if (offset + 12 + int64_t(size) > length) return Fail(kErrorCorrupt, "chunk data truncated");
        if (chunks_.Count() >= kMaxChunks) return Fail(kErrorLimit, "too many chunks (> 65536)");
        VPngChunk* chunk = chunks_.Emplace();  // counted now so that a failure below releases it
        if (!chunk) return Fail(kErrorOutOfMemory, "alloc failed");
        std::memcpy(chunk->type, data + offset + 4, 4);
        // InitFromBytes shows failure by an empty buffer, so a chunk without data, such as IEND,
        // has to skip it or it would look like a failed allocation.
        if (size > 0) {
            chunk->data.InitFromBytes(data + offset + 8, size);
            if (chunk->data.IsEmpty()) return Fail(kErrorOutOfMemory, "alloc failed for chunk data");
        }
        chunk->crc = VLoadBe32(data + offset + 8 + size);
        // The check covers type and data as they lie in the input, the same span that
        // UpdateChunkCrc uses.
        uint32_t crc = VCrc32Buffer(data + offset + 4, 4, 0);
        crc = VCrc32Buffer(data + offset + 8, int32_t(size), crc);
        if (crc != chunk->crc) return Fail(kErrorCorrupt, "chunk CRC32 mismatch");
        offset += 12 + int64_t(size);
        if (TypeIs(*chunk, "IEND") || offset >= length) break;
    }

    if (chunks_.Count() < 2 || !TypeIs(chunks_[0], "IHDR"))
        return Fail(kErrorCorrupt, "first chunk must be IHDR");
    // ParseHeader has already set the error and reset the object when it returns false.
    if (!ParseHeader(chunks_[0])) return false;
    if (!FindChunk("IDAT")) return Fail(kErrorCorrupt, "no IDAT chunk (PNG spec requires pixel data)");
    const VPngChunk* plte = FindChunk("PLTE");
    if (plte && (colourType_ == 0 || colourType_ == 4))
        return Fail(kErrorLimit, "PLTE not allowed for grayscale (colorType 0/4)");
    if (plte) {
        const uint32_t size = plte->data.Size();
        if (size == 0 || size % 3 != 0 || size / 3 > 256)
            return Fail(kErrorLimit, "PLTE size invalid (1..256 RGB triplets)");
        // Indices of n bits reach 2^n entries: at bit depth 2 a palette may have 4 colours, and a
        // fifth is refused.
        if (colourType_ == 3 && size / 3 > (1u << bitDepth_))
            return Fail(kErrorLimit, "PLTE has more entries than bitDepth allows");
    }
    // Must follow ParseHeader, because the layout of tRNS depends on the colour type.
    ReadPaletteAndTransparency();
    SetLoaded(true);
    return true;
}

// Checks every field before storing any. Width and height are big-endian in bytes 0 to 7; one byte
// each follows for bit depth, colour type, compression, filter and interlace.
bool VPngFile::ParseHeader(const VPngChunk& ihdr) {
    if (ihdr.data.Size() != 13) return Fail(kErrorCorrupt, "IHDR must be 13 bytes");
    const uint8_t* p = ihdr.data.Data();
    const uint32_t width = VLoadBe32(p);
    const uint32_t height = VLoadBe32(p + 4);
    if (width == 0 || height == 0) return Fail(kErrorCorrupt, "IHDR width/height cannot be 0");
    // Keeps both values within int32_t. Their product is not limited here; Unfilter and DecodeRgba
    // check the image size before they allocate for it.
    if (width > (1u << 30) || height > (1u << 30)) return Fail(kErrorLimit, "width/height > 2^30");
    if (!ValidDepth(p[9], p[8]))
        return Fail(kErrorLimit, "invalid ColorType \xC3\x97 BitDepth combination (PNG spec Table 11.1)");
    if (p[10] != 0) return Fail(kErrorLimit, "compressionMethod must be 0 (PNG spec)");
    if (p[11] != 0) return Fail(kErrorLimit, "filterMethod must be 0 (PNG spec)");
    if (p[12] > 1) return Fail(kErrorLimit, "interlaceMethod must be 0 or 1");
    width_ = int32_t(width);
    height_ = int32_t(height);
    bitDepth_ = p[8];
    colourType_ = p[9];
    compressionMethod_ = p[10];
    filterMethod_ = p[11];
    interlaceMethod_ = p[12];
    return true;
}

// Uses the first non-empty PLTE and the first non-empty tRNS; later ones are ignored. Expects the
// defaults from Reset to be in place.
void VPngFile::ReadPaletteAndTransparency() {
    for (int32_t i = 0; i < chunks_.Count(); ++i) {
        if (!TypeIs(chunks_[i], "PLTE") || chunks_[i].data.IsEmpty()) continue;
        uint32_t n = chunks_[i].data.Size() / 3;
        if (n > 256) n = 256;
        std::memcpy(palette_, chunks_[i].data.Data(), n * 3);
        paletteCount_ = int32_t(n);
        break;
    }
    for (int32_t i = 0; i < chunks_.Count(); ++i) {
        if (!TypeIs(chunks_[i], "tRNS") || chunks_[i].data.IsEmpty()) continue;
        const uint8_t* p = chunks_[i].data.Data();
        const uint32_t size = chunks_[i].data.Size();
        if (colourType_ == 3) {
            // A tRNS may be shorter than the palette: with 2 bytes for 4 colours, entries 2 and 3
            // keep the alpha 255 set by Reset.
            std::memcpy(paletteAlpha_, p, size > 256 ? 256 : size);
            transparency_ = true;
        } else if (colourType_ == 2 && size >= 6) {
            // The keys are 16-bit big-endian whatever the bit depth and are compared with samples
            // before scaling. For an 8-bit image the bytes 00 FF make the key 255.
            redKey_ = uint16_t((p[0] << 8) | p[1]);
            greenKey_ = uint16_t((p[2] << 8) | p[3]);
            blueKey_ = uint16_t((p[4] << 8) | p[5]);
            transparency_ = true;
        } else if (colourType_ == 0 && size >= 2) {
            greyKey_ = uint16_t((p[0] << 8) | p[1]);
            transparency_ = true;
        }
        break;
    }
}

// Joins the IDAT data, inflates it and passes it to Unfilter, which fills imageData_. Failures are
// set with SetError rather than Fail, so the parsed chunks and header remain.
bool VPngFile::InflateImageData() {
    if (!IsLoaded()) {
        SetError(kErrorNotLoaded, "VPngFile not loaded");
        return false;
    }
    int64_t total = 0;
    for (int32_t i = 0; i < chunks_.Count(); ++i)
        if (TypeIs(chunks_[i], "IDAT")) total += chunks_[i].data.Size();
    if (total == 0) {
        SetError(kErrorCorrupt, "no IDAT chunks");
        return false;
    }
    if (total > kMaxBytes) {
        SetError(kErrorLimit, "IDAT concat exceeds 1GB limit");
        return false;
    }
    VByteBuffer joined;
    int32_t idatCount = 0;
    for (int32_t i = 0; i < chunks_.Count(); ++i)
        if (TypeIs(chunks_[i], "IDAT") && !chunks_[i].data.IsEmpty()) ++idatCount;
    // The common single chunk is used as it is. Several have to be joined, since together they
    // form one zlib stream whose cuts may fall at any byte.
    if (idatCount == 1) {
        for (int32_t i = 0; i < chunks_.Count(); ++i)
            if (TypeIs(chunks_[i], "IDAT") && !chunks_[i].data.IsEmpty()) joined = chunks_[i].data;  // shared
    } else {
        if (!joined.Allocate(uint32_t(total))) {
            SetError(kErrorOutOfMemory, "OOM concatenating IDAT");
            return false;
        }
        uint8_t* w = joined.MutableData();
        for (int32_t i = 0; i < chunks_.Count(); ++i) {
            if (!TypeIs(chunks_[i], "IDAT") || chunks_[i].data.IsEmpty()) continue;
            std::memcpy(w, chunks_[i].data.Data(), chunks_[i].data.Size());
            w += chunks_[i].data.Size();
        }
    }
    // A few compressed bytes can inflate to gigabytes; nothing past the filtered rows is ever used,
    // so the output is bounded by their size plus a generous margin for trailing data.
    int64_t limit = 0;
    const int64_t filtered = FilteredSize();
    if (filtered > 0) limit = filtered + kInflateSlack;
    VByteBuffer inflated = VZlibDecompressBuffer(joined, limit);
    // The compressed bytes are let go before Unfilter may allocate the image, which lowers the
    // peak memory.
    joined.Reset();
    if (inflated.IsEmpty()) {
        SetError(kErrorLimit, "IDAT inflate failed (bad zlib header / Adler-32 mismatch / reserved BTYPE)");
        return false;
    }
    // The inflated buffer is local and not needed afterwards, so its memory may become the image.
    return Unfilter(inflated, true);
}

// The size of the inflated rows with one filter byte each. Adam7 adds up its passes, each with its
// own rows: a 3 x 3 image of 8-bit grey takes 2 + 2 + 3 + 4 + 4 = 15 bytes, against 3 * 4 = 12
// without interlacing. Zero means the dimensions are unusable.
int64_t VPngFile::FilteredSize() const {
    const int32_t rowBytes = RowBytes();
    if (rowBytes <= 0 || height_ <= 0) return 0;
    if (interlaceMethod_ == 0) return int64_t(height_) * (int64_t(rowBytes) + 1);
    const int64_t bits = int64_t(ChannelCount()) * bitDepth_;
    int64_t total = 0;
    for (const auto& pass : kAdam7) {
        // A pass that starts beyond the right or bottom edge has no rows, and so not even filter
        // bytes, in the stream.
        if (width_ <= pass[0] || height_ <= pass[1]) continue;
        const int64_t passWidth = (width_ - pass[0] + pass[2] - 1) / pass[2];
        const int64_t passHeight = (height_ - pass[1] + pass[3] - 1) / pass[3];
        total += passHeight * ((passWidth * bits + 7) / 8 + 1);
    }
    return total;
}

// For a caller that has inflated the data itself. The false keeps Unfilter from reusing that
// buffer, so the caller's bytes stay as they are.
bool VPngFile::UnfilterImageData(const VByteBuffer& inflated) {
    VByteBuffer shared = inflated;
    return Unfilter(shared, false);
}

// Undoes the row filters and leaves plain, full-width rows in imageData_, by one of three ways: in
// place, into a new buffer, or pass by pass for Adam7. A failure after the size checks leaves
// imageData_ empty.
bool VPngFile::Unfilter(VByteBuffer& inflated, bool inPlace) {
    const int32_t rowBytes = RowBytes();
    const int32_t bpp = BytesPerPixel();
    if (rowBytes <= 0 || bpp <= 0) {
        SetError(kErrorLimit, "unsupported color type / bit depth");
        return false;
    }
    const int64_t imageBytes = int64_t(rowBytes) * height_;
    if (imageBytes < 1 || imageBytes > kMaxBytes) {
        SetError(kErrorLimit, "decoded pixel size exceeds 1GB limit or zero");
        return false;
    }
    imageData_.Reset();
    // Plain rows from a buffer we hold alone are unfiltered where they lie: row r moves r + 1
    // bytes towards the start, so every write lands on bytes already read, and the rows above
    // stay untouched.
    const int64_t filteredSize = int64_t(height_) * (int64_t(rowBytes) + 1);
    // A count above 1 means someone else holds the same bytes. The exact size matters too: a
    // stream with extra bytes at the end takes the copying way below.
    if (inPlace && interlaceMethod_ == 0 && inflated.GetHeader()->count == 1 &&
        int64_t(inflated.Size()) == filteredSize) {
        if (!VPngUnfilterRows(inflated.Data(), int32_t(inflated.Size()), rowBytes, height_, bpp,
                              inflated.MutableData())) {
            SetError(kErrorCorrupt, "row unfilter failed (length mismatch / bad filter type)");
            return false;
        }
        // Without the filter bytes the rows end height_ bytes earlier, so the tail is cut off.
        inflated.Truncate(uint32_t(imageBytes));
        imageData_ = static_cast<VByteBuffer&&>(inflated);
        return true;
    }
    // Plain rows are written whole by the unfilter; only Adam7 places pixels into zeroed rows.
    VByteBuffer image;
    image.InitSized(uint32_t(imageBytes), interlaceMethod_ != 0);
    if (image.IsEmpty()) {
        SetError(kErrorOutOfMemory, "OOM allocating decoded pixel buffer");
        return false;
    }
    if (interlaceMethod_ == 0) {
        if (!VPngUnfilterRows(inflated.Data(), int32_t(inflated.Size()), rowBytes, height_, bpp,
                              image.MutableData())) {
            SetError(kErrorCorrupt, "row unfilter failed (length mismatch / bad filter type)");
            return false;
        }
        imageData_ = static_cast<VByteBuffer&&>(image);
        return true;
    }

    // Bits per whole pixel here, not per sample: 16-bit RGB has 48.
    const int32_t bits = ChannelCount() * bitDepth_;
    const uint8_t* src = inflated.Data();
    int64_t remaining = inflated.Size();
    uint8_t* dst = image.MutableData();
    // Each pass is a small image of its own, unfiltered into scratch and then spread over the full
    // grid. A pass does not refer to rows of the one before.
    for (const auto& pass : kAdam7) {
        const int32_t x0 = pass[0], y0 = pass[1], dx = pass[2], dy = pass[3];
        if (width_ <= x0 || height_ <= y0) continue;
        // Counts the grid columns inside the image, rounding up: at width 10 the second pass (x0
        // 4, dx 8) has (10 - 4 + 7) / 8 = 1 column, x = 4.
        const int32_t passWidth = (width_ - x0 + dx - 1) / dx;
        const int32_t passHeight = (height_ - y0 + dy - 1) / dy;
        const int32_t passRowBytes = int32_t((int64_t(passWidth) * bits + 7) / 8);
        const int64_t need = int64_t(passHeight) * (passRowBytes + 1);
        // Tested before src is read, so a short stream cannot lead past its end. Bytes left over
        // after the last pass are ignored.
        if (need > remaining) {
            SetError(kErrorCorrupt, "Adam7: IDAT \xE6\x95\xB0\xE6\x8D\xAE\xE4\xB8\x8D\xE5\xA4\x9F\xE8\xBF\x99"
                                    "\xE4\xB8\x80\xE9\x81\x8D\xE7\x94\xA8");
            return false;
        }
        VByteBuffer scratch;
        if (!scratch.Allocate(uint32_t(int64_t(passHeight) * passRowBytes))) {
            SetError(kErrorOutOfMemory, "Adam7: OOM");
            return false;
        }
        if (!VPngUnfilterRows(src, int32_t(need), passRowBytes, passHeight, bpp, scratch.MutableData())) {
            SetError(kErrorCorrupt, "Adam7: \xE5\xAD\x90\xE5\x9B\xBE unfilter \xE5\xA4\xB1\xE8\xB4\xA5");
            return false;
        }
        src += need;
        remaining -= need;
        const uint8_t* s = scratch.Data();
        for (int32_t r = 0; r < passHeight; ++r) {
            const uint8_t* srow = s + int64_t(r) * passRowBytes;
            uint8_t* drow = dst + int64_t(y0 + r * dy) * rowBytes;
            if (bits >= 8) {
                const int32_t pixelBytes = bits / 8;
                for (int32_t i = 0; i < passWidth; ++i)
                    std::memcpy(drow + int64_t(x0 + i * dx) * pixelBytes, srow + int64_t(i) * pixelBytes,
                                pixelBytes);
            } else {
                // Pixels below 8 bits occur with grey and palette images alone. These have one
                // channel, so bits equals the bit depth and ReadSample can be used with a pixel
                // index.
                const uint32_t mask = (1u << bits) - 1;
                for (int32_t i = 0; i < passWidth; ++i) {
                    const uint32_t value = ReadSample(srow, uint32_t(i), bits);
                    const int64_t bit = int64_t(x0 + i * dx) * bits;
                    // The leftmost pixel sits in the highest bits. For 2-bit pixels x = 5 starts
                    // at bit 10: byte 1, shift 8 - 2 - 2 = 4.
                    const int32_t shift = 8 - bits - int32_t(bit % 8);
                    uint8_t& b = drow[bit / 8];
                    // Replaces this pixel's bits and keeps the others in the byte, which earlier
                    // passes may have set already.
                    b = uint8_t((b & ~(mask << shift)) | (value << shift));
                }
            }
        }
    }
    imageData_ = static_cast<VByteBuffer&&>(image);
    return true;
}

// Returns the raw sample, not scaled to 8 bits. The index counts samples, so callers multiply x by
// the channel count. At depth 4, index 3 is bit 12: byte 1, shift 0, the low half of the byte.
// 16-bit samples are big-endian.
uint32_t VPngFile::ReadSample(const uint8_t* row, uint32_t index, int32_t bitDepth) {
    switch (bitDepth) {
    case 8: return row[index];
    case 16: return (uint32_t(row[index * 2]) << 8) | row[index * 2 + 1];
    case 1:
    case 2:
    case 4: {
        const uint32_t bit = index * uint32_t(bitDepth);
        const int32_t shift = 8 - bitDepth - int32_t(bit % 8);
        return (row[bit / 8] >> shift) & ((1u << bitDepth) - 1);
    }
    default: return 0;
    }
}

// One row of unfiltered data to RGBA8 by the rules of GetPixel, with the common 8-bit forms done
// without per-sample calls.
void VPngFile::ConvertRow(const uint8_t* row, uint8_t* out) const {
    const int32_t depth = bitDepth_;
    const uint32_t w = uint32_t(width_);
    // The high byte of a 16-bit sample comes first, so reading one byte at this stride reduces it
    // to 8 bits: 0x12FF becomes 0x12.
    const int32_t hi = depth == 16 ? 2 : 1;  // stride in bytes of one 8- or 16-bit sample
    switch (colourType_) {
    case 6:
        if (depth == 8) {
            std::memcpy(out, row, size_t(w) * 4);
        } else {
            for (uint32_t x = 0; x < w; ++x)
                for (int c = 0; c < 4; ++c) out[x * 4 + c] = row[(x * 4 + c) * 2];
        }
        return;
    case 2:
        for (uint32_t x = 0; x < w; ++x) {
            const uint8_t* p = row + size_t(x) * 3 * hi;
            uint8_t* o = out + size_t(x) * 4;
            o[0] = p[0];
            o[1] = p[hi];
            o[2] = p[2 * hi];
            uint8_t alpha = 255;
            // Compares the full samples rather than the reduced bytes: in a 16-bit image 0x1234
            // and 0x12FF both turn into 0x12, yet one alone may be the transparent colour.
            if (transparency_) {
                const uint32_t r = ReadSample(row, x * 3, depth), g = ReadSample(row, x * 3 + 1, depth),
                               b = ReadSample(row, x * 3 + 2, depth);
                if (r == redKey_ && g == greenKey_ && b == blueKey_) alpha = 0;
            }
            o[3] = alpha;
        }
        return;
    case 4:
        for (uint32_t x = 0; x < w; ++x) {
            const uint8_t* p = row + size_t(x) * 2 * hi;
            uint8_t* o = out + size_t(x) * 4;
            o[0] = o[1] = o[2] = p[0];
            o[3] = p[hi];
        }
        return;
    case 0:
        for (uint32_t x = 0; x < w; ++x) {
            const uint32_t v = ReadSample(row, x, depth);
            uint8_t grey;
            // The factors stretch each range to 0..255: 255 / 3 = 85 for two bits and 255 / 15 =
            // 17 for four, so the 2-bit value 2 becomes 170 and the highest value 255.
            switch (depth) {
            case 1: grey = uint8_t(v * 255); break;
            case 2: grey = uint8_t(v * 85); break;
            case 4: grey = uint8_t(v * 17); break;
            case 8: grey = uint8_t(v); break;
            default: grey = uint8_t(v >> 8); break;
            }
            uint8_t* o = out + size_t(x) * 4;
            o[0] = o[1] = o[2] = grey;
            // The key is tested against the unscaled v, in the units in which tRNS stores it.
            o[3] = (transparency_ && v == greyKey_) ? 0 : 255;
        }
        return;
    case 3:
        for (uint32_t x = 0; x < w; ++x) {
            const uint32_t index = ReadSample(row, x, depth);
            uint8_t* o = out + size_t(x) * 4;
            // An index without a palette entry gives transparent black, matching the 0 that
            // GetPixel returns. With no PLTE at all the whole row comes out this way.
            if (index >= uint32_t(paletteCount_)) {
                o[0] = o[1] = o[2] = o[3] = 0;
            } else {
                o[0] = palette_[index][0];
                o[1] = palette_[index][1];
                o[2] = palette_[index][2];
                o[3] = transparency_ ? paletteAlpha_[index] : 255;
            }
        }
        return;
    default: std::memset(out, 0, size_t(w) * 4); return;
    }
}

// Returns alpha, red, green, blue from the top byte down, so opaque red is 0xFFFF0000, while
// ConvertRow writes the bytes as R, G, B, A. It does not inflate: before decoding, and outside the
// image, the result is 0, the same as a transparent black pixel.
uint32_t VPngFile::GetPixel(uint32_t x, uint32_t y) const {
    if (imageData_.IsEmpty() || x >= uint32_t(width_) || y >= uint32_t(height_)) return 0;
    const int32_t rowBytes = RowBytes();
    if (rowBytes <= 0 || (uint64_t(y) + 1) * uint64_t(rowBytes) > imageData_.Size()) return 0;
    const uint8_t* row = imageData_.Data() + uint64_t(y) * uint64_t(rowBytes);
    const int32_t channels = ChannelCount();
    const int32_t depth = bitDepth_;
    uint8_t rgba[4];
    auto sample = [&](int32_t c) { return ReadSample(row, x * uint32_t(channels) + uint32_t(c), depth); };
    // The same scaling as in ConvertRow; a change to one has to be made in the other, or single
    // pixels and whole images will differ.
    auto scale = [&](uint32_t v) -> uint8_t {
        switch (depth) {
        case 1: return uint8_t(v * 255);
        case 2: return uint8_t(v * 85);
        case 4: return uint8_t(v * 17);
        case 16: return uint8_t(v >> 8);
        default: return uint8_t(v);
        }
    };
    switch (colourType_) {
    case 0: {
        const uint32_t v = sample(0);
        rgba[0] = rgba[1] = rgba[2] = scale(v);
        rgba[3] = (transparency_ && v == greyKey_) ? 0 : 255;
        break;
    }
    case 2: {
        const uint32_t r = sample(0), g = sample(1), b = sample(2);
        rgba[0] = scale(r);
        rgba[1] = scale(g);
        rgba[2] = scale(b);
        rgba[3] = (transparency_ && r == redKey_ && g == greenKey_ && b == blueKey_) ? 0 : 255;
        break;
    }
    case 3: {
        const uint32_t index = sample(0);
        if (index >= uint32_t(paletteCount_)) return 0;
        rgba[0] = palette_[index][0];
        rgba[1] = palette_[index][1];
        rgba[2] = palette_[index][2];
        rgba[3] = transparency_ ? paletteAlpha_[index] : 255;
        break;
    }
    case 4:
        rgba[0] = rgba[1] = rgba[2] = scale(sample(0));
        rgba[3] = scale(sample(1));
        break;
    case 6:
        for (int c = 0; c < 4; ++c) rgba[c] = scale(sample(c));
        break;
    default: return 0;
    }
    return (uint32_t(rgba[3]) << 24) | (uint32_t(rgba[0]) << 16) | (uint32_t(rgba[1]) << 8) | rgba[2];
}

// Inflates if that has not been done yet, then converts row by row. out is assigned on success
// alone. The size tests at the top return false without setting an error.
bool VPngFile::DecodeRgba(VByteBuffer& out) {
    if (width_ <= 0 || height_ <= 0) return false;
    const int64_t pixels = int64_t(width_) * height_;
    // Tested before inflating, so an image that is too large costs no decoding work.
    if (pixels > kMaxPixels || pixels * 4 > kMaxBytes) return false;
    if (imageData_.IsEmpty() && !InflateImageData()) return false;
    const int32_t rowBytes = RowBytes();
    // ConvertRow checks no bounds, so the rows must be known to be complete before the loop.
    if (rowBytes <= 0 || int64_t(rowBytes) * height_ > imageData_.Size()) return false;
    if (colourType_ == 6 && bitDepth_ == 8 && int64_t(imageData_.Size()) == pixels * 4) {
        out = imageData_;  // already RGBA8: shared, copied only if someone writes to it
        return true;
    }
    VByteBuffer rgba;
    if (!rgba.Allocate(uint32_t(pixels * 4))) return false;
    const uint8_t* src = imageData_.Data();
    uint8_t* dst = rgba.MutableData();
    for (int32_t y = 0; y < height_; ++y)
        ConvertRow(src + int64_t(y) * rowBytes, dst + int64_t(y) * width_ * 4);
    out = static_cast<VByteBuffer&&>(rgba);
    return true;
}

// Gives an empty buffer for every kind of failure; call DecodeRgba to tell success by its result.
VByteBuffer VPngFile::ToRgba() {
    VByteBuffer out;
    if (!DecodeRgba(out)) return VByteBuffer();
    return out;
}

// Replaces the whole image by tightly packed 8-bit RGB or RGBA rows and encodes them at once. The
// arguments are checked before Reset, so a refused call changes nothing but the error.
bool VPngFile::SetPixels(uint32_t width, uint32_t height, int32_t colourType, int32_t bitDepth,
                         const VByteBuffer& pixels) {
    ClearError();
    if (width == 0 || height == 0) {
        SetError(kErrorInvalidArgument, "width/height must be > 0");
        return false;
    }
    if (bitDepth != 8) {
        SetError(kErrorLimit, "only bitDepth=8 supported in Phase 5");
        return false;
    }
    if (colourType != 2 && colourType != 6) {
        SetError(kErrorLimit, "only RGB(2)/RGBA(6) supported in Phase 5");
        return false;
    }
    const uint64_t count = uint64_t(width) * height;
    const uint64_t channels = colourType == 6 ? 4 : 3;
    if (count > uint64_t(kMaxPixels)) {
        SetError(kErrorLimit, "image dimensions exceed maximum limit (2^26 pixels)");
        return false;
    }
    if (count * channels > uint64_t(kMaxBytes)) {
        SetError(kErrorLimit, "pixel buffer size exceeds 1GB limit");
        return false;
    }
    // Rows have no padding: 10 x 10 RGB must be exactly 300 bytes.
    if (pixels.Size() != count * channels) {
        SetError(kErrorInvalidArgument, "pixels length mismatch");
        return false;
    }
    const VByteBuffer shared = pixels;  // the caller may pass our own image data, which Reset drops
    Reset();
    if (!GrowChunkList()) {
        SetError(kErrorOutOfMemory, "alloc failed");
        return false;
    }
    width_ = int32_t(width);
    height_ = int32_t(height);
    bitDepth_ = 8;
    colourType_ = uint8_t(colourType);
    // ihdr is still used after the second Emplace, so the list must not grow between the two; this
    // is why GrowChunkList ran first.
    VPngChunk* ihdr = chunks_.Emplace();
    VPngChunk* iend = chunks_.Emplace();  // room for both was made above
    std::memcpy(ihdr->type, "IHDR", 4);
    std::memcpy(iend->type, "IEND", 4);
    if (!ihdr->data.Allocate(13)) {
        // Reset before SetError, as it would clear the message.
        Reset();
        SetError(kErrorOutOfMemory, "OOM building IHDR");
        return false;
    }
    uint8_t* h = ihdr->data.MutableData();
    VStoreBe32(h, width);
    VStoreBe32(h + 4, height);
    h[8] = 8;
    h[9] = uint8_t(colourType);
    // Compression, filter and interlace method. Interlace has to be 0, since EncodeImageData
    // refuses anything else.
    h[10] = h[11] = h[12] = 0;
    UpdateChunkCrc(*ihdr);
    UpdateChunkCrc(*iend);
    // Both this and the loaded flag must be set before EncodeImageData, which tests them first.
    imageData_ = shared;
    SetLoaded(true);
    return EncodeImageData();
}

// Builds one IDAT from imageData_ in place of all the old ones and keeps the other chunks in
// order. Compression is finished before the chunk list is touched, so if it fails the old IDAT
// chunks are still there.
bool VPngFile::EncodeImageData() {
    if (!IsLoaded()) {
        SetError(kErrorNotLoaded, "VPngFile not loaded");
        return false;
    }
    if (imageData_.IsEmpty()) {
        SetError(kErrorInvalidArgument, "no pixels to encode (DecodePixels/SetPixels first)");
        return false;
    }
    const int32_t rowBytes = RowBytes();
    const int32_t bpp = BytesPerPixel();
    if (rowBytes < 1 || bpp < 1) {
        SetError(kErrorLimit, "unsupported color type / bit depth");
        return false;
    }
    // The image data hold plain rows; under an IHDR that says Adam7 they would make a corrupt file.
    if (interlaceMethod_ != 0) {
        SetError(kErrorLimit, "interlaced image data cannot be re-encoded");
        return false;
    }
    // The filters read rowBytes * height_ bytes, so the buffer has to match the header exactly.
    const int64_t size = int64_t(rowBytes) * height_;
    if (size > kMaxBytes || size != int64_t(imageData_.Size())) {
        SetError(kErrorInvalidArgument, "decoded pixels size mismatch");
        return false;
    }
    // A large image (a rendered page) is compressed in stripes on every processor the process may
    // use: the same pixels, a few bytes more per stripe.
    const int32_t processors = VCpuUsableCount();
    const int32_t workers = processors < kMaxEncodeWorkers ? processors : kMaxEncodeWorkers;
    VByteBuffer compressed;
    // Striping starts at 1 MiB of filtered rows: 600 x 600 RGBA has 2401 * 600 = 1440600 bytes and
    // qualifies, 500 x 500 has 1000500 and is compressed on the calling thread.
    if (workers > 1 && int64_t(rowBytes + 1) * height_ >= 2 * int64_t(kEncodePieceBytes)) {
        compressed = FilterAndCompressOnWorkers(imageData_.Data(), rowBytes, height_, bpp, workers);
    } else {
        VByteBuffer filtered = VPngFilterRows(imageData_, rowBytes, height_, bpp);
        if (filtered.IsEmpty()) {
            SetError(kErrorOutOfMemory, "filter failed");
            return false;
        }
        compressed = VZlibCompressBuffer(filtered);
    }
    if (compressed.IsEmpty()) {
        SetError(kErrorOutOfMemory, "deflate failed");
        return false;
    }
    // The new IDAT takes the place of the first old one, so that PLTE and tRNS stay before it as
    // PNG requires; without an old one it goes directly after IHDR.
    int32_t kept = 0;
    // Index of the first old IDAT once the list is closed up, or -1. For IHDR, PLTE, IDAT, IDAT,
    // IEND it becomes 2, IEND moves to slot 2 and three chunks are kept.
    int32_t at = -1;
    for (int32_t i = 0; i < chunks_.Count(); ++i) {
        if (TypeIs(chunks_[i], "IDAT")) {
            if (at < 0) at = kept;
            continue;
        }
        // The test is needed because MoveFrom on the same chunk would erase its type and CRC.
        if (kept != i) chunks_[kept].MoveFrom(chunks_[i]);
        ++kept;
    }
    chunks_.Truncate(kept);
    if (!GrowChunkList()) {
        SetError(kErrorOutOfMemory, "alloc failed");
        return false;
    }
    // Index 1 is the place behind IHDR, as after SetPixels, where the list is just IHDR and IEND.
    if (at < 0) at = chunks_.Count() > 0 ? 1 : 0;
    const int32_t last = chunks_.Count();
    (void)chunks_.Emplace();  // room was made above
    // Goes from the back so that each chunk is moved on before its slot is overwritten. In the
    // example above IEND goes from 2 to 3 and slot 2 is left blank for the new IDAT.
    for (int32_t i = last; i > at; --i) chunks_[i].MoveFrom(chunks_[i - 1]);
    VPngChunk& idat = chunks_[at];
    // Five bytes, to bring the terminator along: HeaderFields passes the type on as a C string.
    std::memcpy(idat.type, "IDAT", 5);
    idat.data = static_cast<VByteBuffer&&>(compressed);
    // Comes last, since the sum covers the type and data set just above.
    UpdateChunkCrc(idat);
    return true;
}

// Writes the signature and then each chunk as big-endian length, type, data and stored CRC.
// Nothing is encoded here. The result is empty when nothing is loaded, the file would exceed 1 GiB
// or memory runs out.
VByteBuffer VPngFile::Serialize() {
    if (!IsLoaded() || chunks_.Count() == 0) return VByteBuffer();
    int64_t total = 8;
    for (int32_t i = 0; i < chunks_.Count(); ++i) total += 12 + int64_t(chunks_[i].data.Size());
    // Checked before the total is narrowed to 32 bits for the allocation.
    if (total > kMaxBytes) return VByteBuffer();
    VByteBuffer out;
    if (!out.Allocate(uint32_t(total))) return VByteBuffer();
    uint8_t* w = out.MutableData();
    std::memcpy(w, kSignature, 8);
    w += 8;
    for (int32_t i = 0; i < chunks_.Count(); ++i) {
        const VPngChunk& c = chunks_[i];
        const uint32_t size = c.data.Size();
        VStoreBe32(w, size);
        std::memcpy(w + 4, c.type, 4);
        if (size) std::memcpy(w + 8, c.data.Data(), size);
        VStoreBe32(w + 8 + size, c.crc);
        w += 12 + size;
    }
    return out;
}

// Describes the header and chunks as a map with numeric keys. The caller receives a new map and
// has to release it; null means it could not be built.
VVariantMap* VPngFile::HeaderFields() {
    // Chunk i has key 100 + i for its data and 200 + i for its type, so only the first 100
    // chunks fit: from chunk 100 on the data keys would overwrite the type keys. Key 8 still
    // gives the full count.
    constexpr int32_t kChunkKeys = 100;
    const int32_t described = chunks_.Count() < kChunkKeys ? chunks_.Count() : kChunkKeys;
    // Two entries for each described chunk, and 16 more that cover the fixed keys 1 to 9.
    const int64_t entries = 2 * int64_t(described) + 16;
    VVariantMap* map = VNew<VVariantMap>(int32_t(entries));
    if (!map) return nullptr;
    bool ok = map->SetUInt32(1, uint32_t(width_)) && map->SetUInt32(2, uint32_t(height_)) &&
              map->SetBool(3, bitDepth_) && map->SetBool(4, colourType_) &&
              map->SetBool(5, compressionMethod_) && map->SetBool(6, filterMethod_) &&
              map->SetBool(7, interlaceMethod_) && map->SetUInt32(8, uint32_t(chunks_.Count()));
    // Key 9 holds the data of the first chunk, which is IHDR after a successful Parse or
    // SetPixels.
    if (ok && chunks_.Count() > 0) ok = map->SetBytes(9, chunks_[0].data);
    for (int32_t i = 0; ok && i < described; ++i)
        ok = map->SetBytes(100 + uint32_t(i), chunks_[i].data) &&
             map->SetCString(200 + uint32_t(i), chunks_[i].type);
    // One failed insertion discards the map, so a caller does not get a partly filled one.
    if (!ok) {
        VVariantMap::Release(map);
        return nullptr;
    }
    return map;
}
