/*
 * Decodes palette blocks in three steps that build on each other: the mode info step reads palette
 * sizes and colours into the decoder state, the token step reads one colour index per sample into
 * a map, and prediction turns the map into samples, one transform block at a time. Colours of the
 * neighbours above and to the left are merged into a cache, so reusing one costs a flag instead of
 * a full literal. The sizes are written only when a palette is present, so they must be zero
 * before the mode info step.
 */
#include "File/Image/Av1/VAv1Palette.h"

#include "File/Image/Av1/VAv1BlockSizes.h"
#include "File/Image/Av1/VAv1LookupTables.h"

#include <atomic>
#include <cstring>

namespace {

constexpr int kAv1PaletteMaxColors = 8;
constexpr int kAv1PaletteCacheSize = 2 * kAv1PaletteMaxColors;
// Fixed row pitch of both colour maps; rows of a block wider than 64 would overlap.
constexpr int kAv1ColorMapStride = 64;
// Palette_Color_Context: the neighbour score hash to the index context; -1 never occurs.
constexpr int8_t kAv1PaletteColorContext[9] = {-1, -1, 0, -1, -1, 4, 3, 2, 1};

std::atomic<uint64_t> gAv1PaletteBlocks[2][kAv1BlockSizes];

// The smallest i with 2^i >= x, and 0 for x below 2, which includes zero and negative ranges: 5
// gives 3 and 8 gives 3.
[[nodiscard]] int Av1PaletteCeilLog2(int x) {
    if (x < 2) return 0;
    int i = 1;
    int p = 2;
    while (p < x) {
        ++i;
        p <<= 1;
    }
    return i;
}

void Av1PaletteSort(uint16_t* colors, int n) {
    for (int i = 1; i < n; ++i) {
        const uint16_t v = colors[i];
        int j = i;
        for (; j > 0 && colors[j - 1] > v; --j) colors[j] = colors[j - 1];
        colors[j] = v;
    }
}

[[nodiscard]] const uint16_t* Av1PaletteColorsAt(const VAv1DecoderState& s, int plane, int64_t at) {
    return reinterpret_cast<const uint16_t*>(s.PaletteColors[plane] + at * 16);
}

// Luma (chroma false) or U colours: cached colours flagged in use, one literal colour, then
// increasing deltas whose width shrinks with the range left above the last colour.
void Av1ReadPaletteColors(VAv1DecoderState& s, VAv1SymbolDecoder& d, int plane, int size, uint16_t* colors) {
    uint16_t cache[kAv1PaletteCacheSize];
    const int cacheN = VAv1GetPaletteCache(s, plane, cache);
    int idx = 0;
    // Flags stop once the palette is full; reading one for each remaining cache entry would put
    // the decoder out of step with the stream.
    for (int i = 0; i < cacheN && idx < size; ++i)
        if (VAv1ReadLiteral(d, 1)) colors[idx++] = cache[i];
    const int bitDepth = s.seq.BitDepth;
    const int maxValue = (1 << bitDepth) - 1;
    if (idx < size) colors[idx++] = uint16_t(VAv1ReadLiteral(d, bitDepth));
    if (idx < size) {
        // Luma deltas are at least 1 (colours never repeat); chroma deltas may be 0.
        const int extra = plane == 0 ? 1 : 0;
        // At 8 bits the first delta is 5 to 8 bits wide.
        int paletteBits = bitDepth - 3 + int(VAv1ReadLiteral(d, 2));
        for (; idx < size; ++idx) {
            const int v = int(colors[idx - 1]) + int(VAv1ReadLiteral(d, paletteBits)) + extra;
            colors[idx] = uint16_t(v > maxValue ? maxValue : v);
            // Counts the values the next delta can still take: for 8-bit luma after colour 250
            // that is 256 - 250 - 1 = 5, so three bits are enough. A range of 1 or less brings the
            // width down to 0.
            const int range = (1 << bitDepth) - int(colors[idx]) - extra;
            const int bits = Av1PaletteCeilLog2(range);
            if (bits < paletteBits) paletteBits = bits;
        }
    }
    // The reused and the newly coded colours are two ascending runs. They must become one, because
    // the merge in VAv1GetPaletteCache relies on ascending neighbour palettes.
    Av1PaletteSort(colors, size);
}

// V colours stay in coded order: U and V share one index map, so entry i of this list belongs to
// entry i of the sorted U list, and sorting here would break the pairs.
void Av1ReadPaletteColorsV(VAv1DecoderState& s, VAv1SymbolDecoder& d) {
    const int bitDepth = s.seq.BitDepth;
    const int maxVal = 1 << bitDepth;
    uint16_t* v = s.palette_colors_v;
    if (VAv1ReadLiteral(d, 1)) {
        const int paletteBits = bitDepth - 4 + int(VAv1ReadLiteral(d, 2));
        v[0] = uint16_t(VAv1ReadLiteral(d, bitDepth));
        for (int idx = 1; idx < s.PaletteSizeUV; ++idx) {
            int delta = int(VAv1ReadLiteral(d, paletteBits));
            // A sign bit follows only a nonzero delta.
            if (delta && VAv1ReadLiteral(d, 1)) delta = -delta;
            int val = int(v[idx - 1]) + delta;
            // Values wrap modulo 2^bitDepth: at 8 bits 250 + 10 becomes 4 and 3 - 5 becomes 254.
            // One correction is enough because a delta is shorter than bitDepth bits.
            if (val < 0) val += maxVal;
            if (val >= maxVal) val -= maxVal;
            v[idx] = uint16_t(val < 0 ? 0 : (val > maxVal - 1 ? maxVal - 1 : val));
        }
    } else {
        for (int idx = 0; idx < s.PaletteSizeUV; ++idx) v[idx] = uint16_t(VAv1ReadLiteral(d, bitDepth));
    }
}

[[nodiscard]] uint16_t* Av1PaletteIndexCdf(VAv1CdfContext& c, bool chroma, int n, int ctx) {
    switch (n) {
    case 2: return chroma ? c.PaletteSize2UVColorCdf[ctx] : c.PaletteSize2YColorCdf[ctx];
    case 3: return chroma ? c.PaletteSize3UVColorCdf[ctx] : c.PaletteSize3YColorCdf[ctx];
    case 4: return chroma ? c.PaletteSize4UVColorCdf[ctx] : c.PaletteSize4YColorCdf[ctx];
    case 5: return chroma ? c.PaletteSize5UVColorCdf[ctx] : c.PaletteSize5YColorCdf[ctx];
    case 6: return chroma ? c.PaletteSize6UVColorCdf[ctx] : c.PaletteSize6YColorCdf[ctx];
    case 7: return chroma ? c.PaletteSize7UVColorCdf[ctx] : c.PaletteSize7YColorCdf[ctx];
    default: return chroma ? c.PaletteSize8UVColorCdf[ctx] : c.PaletteSize8YColorCdf[ctx];
    }
}

// One colour index map: the first index as NS(n), the onscreen area along anti-diagonals, then
// the off-screen columns and rows copied from the last onscreen ones.
void Av1ReadColorMap(VAv1DecoderState& s, VAv1SymbolDecoder& d, uint8_t* map, int n, bool chroma,
                     int blockWidth, int blockHeight, int onscreenWidth, int onscreenHeight) {
    VAv1CdfContext& c = *s.TileCdfs;
    const bool adapt = !d.noAdaptation;
    map[0] = uint8_t(VAv1ReadNs(d, uint32_t(n)));
    uint8_t order[kAv1PaletteMaxColors];
    // Each i is one anti-diagonal, walked from its top right end down to the left, so the left,
    // above and above-left neighbours of a sample are decoded before it. For 8 x 4 onscreen
    // samples, i = 5 runs j from 5 down to 2, which is rows 0 to 3.
    for (int i = 1; i < onscreenHeight + onscreenWidth - 1; ++i) {
        const int jEnd = i - onscreenHeight + 1 > 0 ? i - onscreenHeight + 1 : 0;
        for (int j = i < onscreenWidth - 1 ? i : onscreenWidth - 1; j >= jEnd; --j) {
            const int ctx = VAv1PaletteColorContext(map, i - j, j, n, order);
            uint16_t* cdf = Av1PaletteIndexCdf(c, chroma, n, ctx);
            const int symbol = VAv1DecodeSymbol(d, cdf, n);
            if (adapt) VAv1AdaptCdf(cdf, symbol, n);
            // The symbol is a rank in the neighbour-based order, not a colour index; order
            // translates it.
            map[(i - j) * kAv1ColorMapStride + j] = order[symbol];
        }
    }
    // Columns are filled before rows, so the last onscreen row is complete across the block width
    // when it is copied downwards.
    for (int i = 0; i < onscreenHeight; ++i) {
        uint8_t* row = map + i * kAv1ColorMapStride;
        std::memset(row + onscreenWidth, row[onscreenWidth - 1], size_t(blockWidth - onscreenWidth));
    }
    for (int i = onscreenHeight; i < blockHeight; ++i)
        std::memcpy(map + i * kAv1ColorMapStride, map + (onscreenHeight - 1) * kAv1ColorMapStride,
                    size_t(blockWidth));
}

}  // namespace

// A two-way merge of ascending lists. Above {10, 20} and left {10, 30} give {10, 20, 30}: the
// equal pair advances both lists, and take drops a value equal to the last one written, which also
// removes repeats within one list.
int VAv1GetPaletteCache(const VAv1DecoderState& s, int plane, uint16_t* cache) {
    const int64_t stride = s.MiStride;
    const int64_t at = int64_t(s.MiRow) * stride + s.MiCol;
    int aboveN = 0;
    int leftN = 0;
    const uint16_t* above = nullptr;
    const uint16_t* left = nullptr;
    // The above row is kept only inside a 64-row band; a band's first row does not look above it.
    if (s.MiRow > 0 && (s.MiRow * 4) % 64) {
        aboveN = s.PaletteSizes[plane][at - stride];
        above = Av1PaletteColorsAt(s, plane, at - stride);
    }
    if (s.AvailL) {
        leftN = s.PaletteSizes[plane][at - 1];
        left = Av1PaletteColorsAt(s, plane, at - 1);
    }
    // Two lists of at most eight colours cannot overrun the 16-entry cache.
    if (aboveN > kAv1PaletteMaxColors) aboveN = kAv1PaletteMaxColors;
    if (leftN > kAv1PaletteMaxColors) leftN = kAv1PaletteMaxColors;
    int a = 0;
    int l = 0;
    int n = 0;
    auto take = [&](uint16_t v) {
        if (n == 0 || v != cache[n - 1]) cache[n++] = v;
    };
    while (a < aboveN && l < leftN) {
        const uint16_t aboveC = above[a];
        const uint16_t leftC = left[l];
        if (leftC < aboveC) {
            take(leftC);
            ++l;
        } else {
            take(aboveC);
            ++a;
            if (leftC == aboveC) ++l;
        }
    }
    while (a < aboveN) take(above[a++]);
    while (l < leftN) take(left[l++]);
    return n;
}

void VAv1ReadPaletteModeInfo(VAv1DecoderState& s, VAv1SymbolDecoder& d) {
    VAv1CdfContext& c = *s.TileCdfs;
    // An 8 x 8 block gives 1 + 1 - 2 = 0. A 4 x 4 or 4 x 8 block would make the index negative, so
    // the caller must not come here with one.
    const int bsizeCtx = vav1::Mi_Width_Log2[s.MiSize] + vav1::Mi_Height_Log2[s.MiSize] - 2;
    const int64_t stride = s.MiStride;
    const int64_t at = int64_t(s.MiRow) * stride + s.MiCol;
    if (s.YMode == kAv1DcPred) {
        int ctx = 0;
        if (s.AvailU && s.PaletteSizes[0][at - stride]) ++ctx;
        if (s.AvailL && s.PaletteSizes[0][at - 1]) ++ctx;
        if (VAv1ReadSymbolOf<2>(d, c.PaletteYModeCdf[bsizeCtx][ctx])) {
            s.PaletteSizeY = VAv1ReadSymbolOf<7>(d, c.PaletteYSizeCdf[bsizeCtx]) + 2;
            Av1ReadPaletteColors(s, d, 0, s.PaletteSizeY, s.palette_colors_y);
        }
    }
    if (s.HasChroma && s.UVMode == kAv1DcPred) {
        // The context is whether luma has just received a palette, so the luma half must come
        // first.
        if (VAv1ReadSymbolOf<2>(d, c.PaletteUVModeCdf[s.PaletteSizeY > 0 ? 1 : 0])) {
            s.PaletteSizeUV = VAv1ReadSymbolOf<7>(d, c.PaletteUVSizeCdf[bsizeCtx]) + 2;
            Av1ReadPaletteColors(s, d, 1, s.PaletteSizeUV, s.palette_colors_u);
            Av1ReadPaletteColorsV(s, d);
        }
    }
}

// Scores each colour by the neighbours that use it, left and above counting 2 and above-left 1,
// and ranks the colours by score. Position (0, 0) has no neighbours and would hash to an entry of
// -1, which is why Av1ReadColorMap reads that index separately.
int VAv1PaletteColorContext(const uint8_t* map, int row, int col, int n, uint8_t* order) {
    int scores[kAv1PaletteMaxColors] = {};
    for (int i = 0; i < kAv1PaletteMaxColors; ++i) order[i] = uint8_t(i);
    if (col > 0) scores[map[row * kAv1ColorMapStride + col - 1]] += 2;
    if (row > 0 && col > 0) scores[map[(row - 1) * kAv1ColorMapStride + col - 1]] += 1;
    if (row > 0) scores[map[(row - 1) * kAv1ColorMapStride + col]] += 2;
    // The three best colours move to the front; a later colour passes only a strictly lower score.
    for (int i = 0; i < 3; ++i) {
        int maxScore = scores[i];
        int maxIdx = i;
        for (int j = i + 1; j < n; ++j) {
            if (scores[j] > maxScore) {
                maxScore = scores[j];
                maxIdx = j;
            }
        }
        if (maxIdx != i) {
            const uint8_t maxOrder = order[maxIdx];
            // Shifting rather than swapping keeps the colours that were passed in their relative
            // order, which the meaning of later symbols depends on.
            for (int k = maxIdx; k > i; --k) {
                scores[k] = scores[k - 1];
                order[k] = order[k - 1];
            }
            scores[i] = maxScore;
            order[i] = maxOrder;
        }
    }
    // Three equal neighbours score 5, 0, 0 and hash to 5, context 4; three different ones score 2,
    // 2, 1 and hash to 2 + 4 + 2 = 8, context 1.
    return kAv1PaletteColorContext[scores[0] + scores[1] * 2 + scores[2] * 2];
}

void VAv1ReadPaletteTokens(VAv1DecoderState& s, VAv1SymbolDecoder& d) {
    int blockWidth = 4 * vav1::Num_4x4_Blocks_Wide[s.MiSize];
    int blockHeight = 4 * vav1::Num_4x4_Blocks_High[s.MiSize];
    const int leftW = (s.MiCols - s.MiCol) * 4;
    const int leftH = (s.MiRows - s.MiRow) * 4;
    // Samples past the frame's last column or row have no coded index, so the onscreen size is cut
    // to what is left of the frame.
    int onscreenWidth = blockWidth < leftW ? blockWidth : leftW;
    int onscreenHeight = blockHeight < leftH ? blockHeight : leftH;
    if (s.PaletteSizeY) {
        gAv1PaletteBlocks[0][s.MiSize].fetch_add(1, std::memory_order_relaxed);
        Av1ReadColorMap(s, d, s.ColorMapY, s.PaletteSizeY, false, blockWidth, blockHeight, onscreenWidth,
                        onscreenHeight);
    }
    if (s.PaletteSizeUV) {
        gAv1PaletteBlocks[1][s.MiSize].fetch_add(1, std::memory_order_relaxed);
        const int ssx = s.seq.subsampling_x;
        const int ssy = s.seq.subsampling_y;
        blockWidth >>= ssx;
        blockHeight >>= ssy;
        onscreenWidth >>= ssx;
        onscreenHeight >>= ssy;
        // A 4-wide (or 4-high) block's 2-sample chroma side codes 4 indices, as its transform does.
        if (blockWidth < 4) {
            blockWidth += 2;
            onscreenWidth += 2;
        }
        if (blockHeight < 4) {
            blockHeight += 2;
            onscreenHeight += 2;
        }
        Av1ReadColorMap(s, d, s.ColorMapUV, s.PaletteSizeUV, true, blockWidth, blockHeight, onscreenWidth,
                        onscreenHeight);
    }
}

void VAv1PredictPalette(VAv1DecoderState& s, int plane, int startX, int startY, int x, int y, int txSz) {
    const int w = vav1::Tx_Width[txSz];
    const int h = vav1::Tx_Height[txSz];
    const uint16_t* palette =
        plane == 0 ? s.palette_colors_y : (plane == 1 ? s.palette_colors_u : s.palette_colors_v);
    // The map is addressed from the block's corner, the output from the plane's corner.
    const uint8_t* map = (plane == 0 ? s.ColorMapY : s.ColorMapUV) + (y * 4) * kAv1ColorMapStride + x * 4;
    const int64_t stride = s.PlaneStride[plane];
    uint16_t* out = s.CurrFrame[plane] + int64_t(startY) * stride + startX;
    for (int i = 0; i < h; ++i)
        for (int j = 0; j < w; ++j) out[int64_t(i) * stride + j] = palette[map[i * kAv1ColorMapStride + j]];
}

uint64_t VAv1PaletteBlocksForTesting(int planeType, int blockSize) {
    if (planeType < 0 || planeType > 1 || blockSize < 0 || blockSize >= kAv1BlockSizes) return 0;
    return gAv1PaletteBlocks[planeType][blockSize].load(std::memory_order_relaxed);
}
