#include "File/Image/Av1/VAv1Decode.h"

#include "Base/Memory/VMemory.h"
#include "Base/Platform/VCpu.h"
#include "Base/Thread/VThread.h"
#include "File/Image/Av1/VAv1BitReader.h"
#include "File/Image/Av1/VAv1FrameHeader.h"
#include "File/Image/Av1/VAv1Obu.h"
#include "File/Image/Av1/VAv1PostFilters.h"
#include "File/Image/Av1/VAv1SymbolDecoder.h"
#include "File/Image/Av1/VAv1Tile.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>

namespace {

// A picture plane's bytes must fit one buffer.
constexpr uint64_t kAv1MaxPictureBytes = (uint64_t(1) << 31) - 2;

// One OBU located in a buffer: its header and payload.
struct Av1ObuSpan {
    VAv1ObuHeader header;
    const uint8_t* payload = nullptr;
    uint64_t size = 0;
};

// Reads the OBU at pos; without a size field the payload runs to the end of the data. False when
// the header cannot be read or the payload runs past the data.
[[nodiscard]] bool Av1NextObu(const uint8_t* data, uint64_t length, uint64_t pos, Av1ObuSpan& obu) {
    if (!VAv1ReadObuHeader(data + pos, length - pos, obu.header)) return false;
    const uint64_t left = length - pos - obu.header.headerLength;
    if (obu.header.obu_has_size_field && obu.header.obu_size > left) return false;
    obu.payload = data + pos + obu.header.headerLength;
    obu.size = obu.header.obu_has_size_field ? obu.header.obu_size : left;
    return true;
}

enum class Av1TileGroupResult { Refused, Partial, FrameDone };

// Tiles of one group are decoded on several threads when there are several and the frame has
// more samples than this (below it, starting threads costs more than it saves).
constexpr int64_t kAv1ThreadedTileMinMis = 64 * 64;
constexpr int kAv1MaxTileThreads = 8;
std::atomic<int> gAv1TileThreads{0};  // 0: by the processors this thread may run on
thread_local VAv1PictureObserver tAv1PictureObserver = nullptr;
thread_local void* tAv1PictureObserverContext = nullptr;

// One tile of a group: where its bytes are, and whether it decoded and passed the exit check.
struct Av1TileSpan {
    int tileNum = 0;
    const uint8_t* data = nullptr;
    uint64_t size = 0;
    bool ok = false;
};

// The tile fields and CDFs at the start of tile tileNum.
void Av1BeginTile(VAv1DecoderState& st, int tileNum) {
    const int tileRow = tileNum / st.TileCols;
    const int tileCol = tileNum % st.TileCols;
    st.MiRowStart = st.MiRowStarts[tileRow];
    st.MiRowEnd = st.MiRowStarts[tileRow + 1];
    st.MiColStart = st.MiColStarts[tileCol];
    st.MiColEnd = st.MiColStarts[tileCol + 1];
    st.CurrentQIndex = st.base_q_idx;
    std::memcpy(st.TileCdfs, st.FrameCdfs, sizeof(VAv1CdfContext));
}

// Decodes one tile into the frame arrays with the tile fields, CDFs and entropy contexts of st;
// the tile named by context_update_tile_id leaves its CDFs in saved.
[[nodiscard]] bool Av1DecodeOneTile(VAv1DecoderState& st, const Av1TileSpan& tile, VAv1CdfContext* saved) {
    Av1BeginTile(st, tile.tileNum);
    VAv1SymbolDecoder symbols;
    VAv1InitSymbolDecoder(symbols, tile.data, tile.size, st.disable_cdf_update != 0);
    VAv1DecodeTile(st, symbols);
    if (!VAv1ExitSymbolDecoder(symbols)) return false;
    if (!st.disable_frame_end_update_cdf && tile.tileNum == st.context_update_tile_id)
        std::memcpy(saved, st.TileCdfs, sizeof(VAv1CdfContext));
    return true;
}

// A helper thread's own copy of the state: the frame arrays are shared (tiles write disjoint
// areas of them and read only inside their own tile), while the tile fields, the CDFs and the
// above and left entropy contexts (shared by tiles of one column or one row) are its own.
struct Av1TileWorker {
    VAv1DecoderState* state = nullptr;
    struct Av1TileJob* job = nullptr;
    uint32_t thread = 0;
};

struct Av1TileJob {
    Av1TileSpan* tiles = nullptr;
    int count = 0;
    VAv1CdfContext* saved = nullptr;
    std::atomic<int> next{0};

    void Work(VAv1DecoderState& st) {
        for (int i = next.fetch_add(1); i < count; i = next.fetch_add(1))
            tiles[i].ok = Av1DecodeOneTile(st, tiles[i], saved);
    }
    static int64_t Main(void* argument) {
        Av1TileWorker* worker = static_cast<Av1TileWorker*>(argument);
        worker->job->Work(*worker->state);
        return 0;
    }
};

void Av1FreeWorkerState(VAv1DecoderState* st) {
    if (!st) return;
    VFree(st->TileCdfs);
    for (int p = 0; p < 3; ++p) {
        VFree(st->AboveLevelContext[p]);
        VFree(st->AboveDcContext[p]);
        VFree(st->LeftLevelContext[p]);
        VFree(st->LeftDcContext[p]);
    }
    st->~VAv1DecoderState();
    VFree(st);
}

// A copy of s with its own tile CDFs and entropy contexts; null when memory runs out.
[[nodiscard]] VAv1DecoderState* Av1MakeWorkerState(const VAv1DecoderState& s) {
    void* block = VMalloc(sizeof(VAv1DecoderState));
    if (!block) return nullptr;
    VAv1DecoderState* st = new (block) VAv1DecoderState(s);
    st->TileCdfs = nullptr;
    for (int p = 0; p < 3; ++p)
        st->AboveLevelContext[p] = st->AboveDcContext[p] = st->LeftLevelContext[p] = st->LeftDcContext[p] =
            nullptr;
    bool ok = (st->TileCdfs = static_cast<VAv1CdfContext*>(VMalloc(sizeof(VAv1CdfContext)))) != nullptr;
    for (int p = 0; ok && p < s.seq.NumPlanes; ++p) {
        ok = (st->AboveLevelContext[p] = static_cast<uint8_t*>(VCalloc(size_t(s.MiStride), 1))) &&
             (st->AboveDcContext[p] = static_cast<uint8_t*>(VCalloc(size_t(s.MiStride), 1))) &&
             (st->LeftLevelContext[p] = static_cast<uint8_t*>(VCalloc(size_t(s.MiRowsAlloc), 1))) &&
             (st->LeftDcContext[p] = static_cast<uint8_t*>(VCalloc(size_t(s.MiRowsAlloc), 1)));
    }
    if (!ok) {
        Av1FreeWorkerState(st);
        return nullptr;
    }
    return st;
}

// How many threads decode a group of count tiles; 1 keeps the tiles on the calling thread.
[[nodiscard]] int Av1TileThreadCount(const VAv1DecoderState& s, int count) {
    // Intra block copy predicts from the frame decoded so far; its tiles stay in order.
    if (count < 2 || s.allow_intrabc) return 1;
    int threads = gAv1TileThreads.load(std::memory_order_relaxed);
    if (threads <= 0) {
        if (int64_t(s.MiRows) * s.MiCols <= kAv1ThreadedTileMinMis) return 1;
        threads = int(VCpuUsableCount());
    }
    return std::clamp(std::min(threads, count), 1, kAv1MaxTileThreads);
}

// Decodes the group's tiles on up to threads threads (the calling one among them, with s as its
// state); true when every tile decoded and passed its exit check. Tiles share no symbols or
// contexts, so the frame comes out the same whatever the order.
[[nodiscard]] bool Av1DecodeTilesOnThreads(VAv1DecoderState& s, Av1TileSpan* tiles, int count, int threads) {
    Av1TileJob job;
    job.tiles = tiles;
    job.count = count;
    job.saved = s.SavedCdfs;
    Av1TileWorker workers[kAv1MaxTileThreads];
    int helpers = 0;
    for (int i = 0; i < threads - 1; ++i) {
        workers[helpers].state = Av1MakeWorkerState(s);
        if (!workers[helpers].state) break;
        workers[helpers].job = &job;
        ++helpers;
    }
    int started = 0;
    while (started < helpers && VThread::Start(Av1TileJob::Main, &workers[started], &workers[started].thread))
        ++started;
    job.Work(s);
    for (int i = 0; i < started; ++i) (void)VThread::Join(workers[i].thread, -1);
    for (int i = 0; i < helpers; ++i) Av1FreeWorkerState(workers[i].state);
    for (int i = 0; i < count; ++i)
        if (!tiles[i].ok) return false;
    return true;
}

// Walks one tile group: its header, then each tile's bytes. The frame is done when the group
// ends with the frame's last tile.
[[nodiscard]] Av1TileGroupResult Av1WalkTileGroup(VAv1DecoderState& s, const uint8_t* data, uint64_t size,
                                                  const VAv1DecodeHooks* hooks) {
    const int numTiles = s.TileCols * s.TileRows;
    if (numTiles < 1) return Av1TileGroupResult::Refused;
    const bool headersOnly = hooks && hooks->headersOnly;
    VAv1BitReader r;
    VAv1InitBitReader(r, data, size);
    int tgStart = 0;
    int tgEnd = numTiles - 1;
    if (numTiles > 1 && VAv1ReadHeaderBit(r)) {  // tile_start_and_end_present_flag
        const int tileBits = s.TileColsLog2 + s.TileRowsLog2;
        tgStart = int(VAv1ReadHeaderBits(r, tileBits));
        tgEnd = int(VAv1ReadHeaderBits(r, tileBits));
    }
    if (!VAv1AlignHeaderReader(r) || r.overrun) return Av1TileGroupResult::Refused;
    if (tgStart < 0 || tgEnd < tgStart || tgEnd >= numTiles) return Av1TileGroupResult::Refused;
    uint64_t pos = r.bitPos >> 3;
    const bool observed = hooks && (headersOnly || hooks->onTile || hooks->onTileDone);
    const bool threaded = !observed && Av1TileThreadCount(s, tgEnd - tgStart + 1) > 1;
    if (threaded) {
        // Every tile's bytes are found first, then the tiles decode side by side.
        const int count = tgEnd - tgStart + 1;
        Av1TileSpan* tiles = static_cast<Av1TileSpan*>(VCalloc(size_t(count), sizeof(Av1TileSpan)));
        if (!tiles) return Av1TileGroupResult::Refused;
        bool sized = true;
        for (int i = 0; sized && i < count; ++i) {
            const int tileNum = tgStart + i;
            uint64_t tileSize = size - pos;
            if (tileNum != tgEnd) {
                const uint64_t sizeBytes = uint64_t(s.TileSizeBytes);
                if (sizeBytes > size - pos) {
                    sized = false;
                    break;
                }
                uint64_t sizeMinus1 = 0;
                for (uint64_t b = 0; b < sizeBytes; ++b) sizeMinus1 |= uint64_t(data[pos + b]) << (8 * b);
                pos += sizeBytes;
                sized = sizeMinus1 < size - pos;
                tileSize = sizeMinus1 + 1;
            } else {
                sized = tileSize >= 1;
            }
            tiles[i].tileNum = tileNum;
            tiles[i].data = data + pos;
            tiles[i].size = tileSize;
            pos += tileSize;
        }
        const bool decoded = sized && Av1DecodeTilesOnThreads(s, tiles, count, Av1TileThreadCount(s, count));
        VFree(tiles);
        if (!decoded) return Av1TileGroupResult::Refused;
    }
    for (int tileNum = threaded ? tgEnd + 1 : tgStart; tileNum <= tgEnd; ++tileNum) {
        uint64_t tileSize = size - pos;
        if (tileNum != tgEnd) {
            const uint64_t sizeBytes = uint64_t(s.TileSizeBytes);
            if (sizeBytes > size - pos) return Av1TileGroupResult::Refused;
            uint64_t sizeMinus1 = 0;
            for (uint64_t i = 0; i < sizeBytes; ++i) sizeMinus1 |= uint64_t(data[pos + i]) << (8 * i);
            pos += sizeBytes;
            if (sizeMinus1 >= size - pos) return Av1TileGroupResult::Refused;
            tileSize = sizeMinus1 + 1;
        } else if (tileSize < 1) {
            return Av1TileGroupResult::Refused;
        }
        Av1BeginTile(s, tileNum);
        VAv1SymbolDecoder symbols;
        VAv1InitSymbolDecoder(symbols, data + pos, tileSize, s.disable_cdf_update != 0);
        if (hooks && hooks->onTile) hooks->onTile(hooks->context, s, tileNum, data + pos, tileSize);
        if (headersOnly) {
            pos += tileSize;
            continue;
        }
        VAv1DecodeTile(s, symbols);
        if (hooks && hooks->onTileDone) hooks->onTileDone(hooks->context, s, tileNum, symbols);
        if (!VAv1ExitSymbolDecoder(symbols)) return Av1TileGroupResult::Refused;
        if (!s.disable_frame_end_update_cdf && tileNum == s.context_update_tile_id)
            std::memcpy(s.SavedCdfs, s.TileCdfs, sizeof(VAv1CdfContext));
        pos += tileSize;
    }
    if (tgEnd != numTiles - 1) return Av1TileGroupResult::Partial;
    if (!s.disable_frame_end_update_cdf) std::memcpy(s.FrameCdfs, s.SavedCdfs, sizeof(VAv1CdfContext));
    if (!headersOnly && !VAv1ApplyPostFilters(s, hooks ? hooks->filterStages : uint8_t(kAv1StagesAll)))
        return Av1TileGroupResult::Refused;
    s.SeenFrameHeader = 0;
    return Av1TileGroupResult::FrameDone;
}

// The configuration pass: every sequence header that parses replaces the one kept; nothing here
// fails the decode, a damaged OBU only ends the pass.
void Av1ReadConfigObus(const uint8_t* config, int64_t configLength, VAv1SequenceHeader& seq, bool& seqSeen) {
    if (!config || configLength <= 0) return;
    const uint64_t length = uint64_t(configLength);
    uint64_t pos = 0;
    while (pos < length) {
        Av1ObuSpan obu;
        if (!Av1NextObu(config, length, pos, obu)) return;
        if (obu.header.obu_type == kAv1ObuSequenceHeader && obu.size > 0 &&
            VAv1ParseSequenceHeader(obu.payload, obu.size, seq))
            seqSeen = true;
        pos += obu.header.headerLength + obu.size;
    }
}

// The item pass over a fresh state; true when the walk ended with a walked frame.
[[nodiscard]] bool Av1WalkItem(VAv1DecoderState& s, const uint8_t* data, uint64_t length,
                               VAv1SequenceHeader& seq, bool seqSeen, const VAv1DecodeHooks* hooks) {
    bool frameDone = false;
    uint64_t pos = 0;
    while (pos < length) {
        Av1ObuSpan obu;
        if (!Av1NextObu(data, length, pos, obu)) return false;
        pos += obu.header.headerLength + obu.size;
        const VAv1ObuHeader& h = obu.header;
        Av1TileGroupResult group = Av1TileGroupResult::Partial;
        switch (h.obu_type) {
        case kAv1ObuSequenceHeader:
            if (!VAv1ParseSequenceHeader(obu.payload, obu.size, seq)) return false;
            seqSeen = true;
            continue;
        case kAv1ObuTemporalDelimiter: s.SeenFrameHeader = 0; continue;
        case kAv1ObuFrameHeader:
        case kAv1ObuRedundantFrameHeader: {
            if (!seqSeen) return false;
            if (s.SeenFrameHeader) continue;  // a copy of the header already read
            s.seq = seq;
            VAv1BitReader r;
            VAv1InitBitReader(r, obu.payload, obu.size);
            if (!VAv1ParseFrameHeader(s, r, h.temporal_id, h.spatial_id)) return false;
            continue;
        }
        case kAv1ObuFrame: {
            if (!seqSeen) return false;
            s.seq = seq;
            VAv1BitReader r;
            VAv1InitBitReader(r, obu.payload, obu.size);
            if (!VAv1ParseFrameHeader(s, r, h.temporal_id, h.spatial_id)) return false;
            if (!VAv1AlignHeaderReader(r) || r.overrun) return false;
            const uint64_t headerBytes = r.bitPos >> 3;
            if (headerBytes >= obu.size) return false;
            group = Av1WalkTileGroup(s, obu.payload + headerBytes, obu.size - headerBytes, hooks);
            break;
        }
        case kAv1ObuTileGroup:
            if (!seqSeen || !s.SeenFrameHeader || obu.size == 0) return false;
            group = Av1WalkTileGroup(s, obu.payload, obu.size, hooks);
            break;
        default: continue;  // metadata, tile lists, padding and reserved types
        }
        if (group == Av1TileGroupResult::Refused) return false;
        if (group == Av1TileGroupResult::FrameDone) {
            frameDone = true;
            if (hooks && hooks->onFrame) hooks->onFrame(hooks->context, s);
            // A hidden frame lets a later one replace it; a shown one ends the walk.
            if (s.show_frame) break;
        }
    }
    return frameDone;
}

// Hands the decoded frame's planes (their blocks, with the decoder's stride) and the sequence
// header's description to the picture; false when a plane is too large for a picture.
[[nodiscard]] bool Av1OutputPicture(VAv1DecoderState& s, VAv1Picture& picture) {
    const VAv1SequenceHeader& seq = s.seq;
    picture.width = uint32_t(s.UpscaledWidth);
    picture.height = uint32_t(s.FrameHeight);
    picture.RenderWidth = uint32_t(s.RenderWidth);
    picture.RenderHeight = uint32_t(s.RenderHeight);
    picture.BitDepth = seq.BitDepth;
    picture.mono_chrome = seq.mono_chrome;
    picture.subsampling_x = seq.mono_chrome ? 0 : seq.subsampling_x;
    picture.subsampling_y = seq.mono_chrome ? 0 : seq.subsampling_y;
    picture.chroma_sample_position = seq.chroma_sample_position;
    picture.color_primaries = seq.color_primaries;
    picture.transfer_characteristics = seq.transfer_characteristics;
    picture.matrix_coefficients = seq.matrix_coefficients;
    picture.color_range = seq.color_range;
    for (int p = 0; p < seq.NumPlanes; ++p) {
        const int ssx = p ? seq.subsampling_x : 0;
        const int ssy = p ? seq.subsampling_y : 0;
        const uint32_t w = uint32_t((s.UpscaledWidth + ssx) >> ssx);
        const uint32_t h = uint32_t((s.FrameHeight + ssy) >> ssy);
        const uint64_t bytes = uint64_t(w) * h * 2;
        if (bytes > kAv1MaxPictureBytes) return false;
        picture.PlaneWidth[p] = w;
        picture.PlaneHeight[p] = h;
        picture.PlaneStride[p] = uint32_t(s.PlaneStride[p]);
        VAv1TakePlane(s.FilteredFrame[p] ? s.FilteredFrame[p] : s.CurrFrame[p], picture.planes[p]);
    }
    return true;
}

[[nodiscard]] bool Av1Run(const uint8_t* data, int64_t length, const uint8_t* config, int64_t configLength,
                          const VAv1DecodeHooks* hooks, VAv1Picture* picture) {
    if (!data || length <= 0) return false;
    VAv1SequenceHeader seq;
    bool seqSeen = false;
    Av1ReadConfigObus(config, configLength, seq, seqSeen);
    void* block = VCalloc(1, sizeof(VAv1DecoderState));
    if (!block) return false;
    VAv1DecoderState* state = new (block) VAv1DecoderState();
    bool result = Av1WalkItem(*state, data, uint64_t(length), seq, seqSeen, hooks);
    if (result && picture) {
        result = Av1OutputPicture(*state, *picture);
        if (!result) picture->Reset();
    }
    VAv1FreeFrameBuffers(*state);
    state->~VAv1DecoderState();
    VFree(block);
    return result;
}

}  // namespace

bool VAv1Decode(const uint8_t* data, int64_t length, VAv1Picture* picture, const uint8_t* config,
                int64_t configLength) {
    if (!picture) return false;
    picture->Reset();
    const bool decoded = data && length > 0 && Av1Run(data, length, config, configLength, nullptr, picture);
    if (tAv1PictureObserver) tAv1PictureObserver(tAv1PictureObserverContext, decoded, *picture);
    return decoded;
}

void VAv1SetPictureObserverForTesting(VAv1PictureObserver observer, void* context) {
    tAv1PictureObserver = observer;
    tAv1PictureObserverContext = context;
}

void VAv1SetTileThreadsForTesting(int threads) { gAv1TileThreads.store(threads, std::memory_order_relaxed); }

bool VAv1DecodeForTesting(const uint8_t* data, int64_t length, const uint8_t* config, int64_t configLength,
                          const VAv1DecodeHooks& hooks) {
    return Av1Run(data, length, config, configLength, &hooks, nullptr);
}
