#include "File/Image/Av1/VAv1DecoderState.h"

#include "Base/Memory/VMemory.h"

#include <algorithm>
#include <atomic>
#include <cstring>

namespace {

// The sample every plane made without zeroing starts with, for tests; -1 leaves it as the
// allocator returns it.
std::atomic<int32_t> gAv1PlaneMarker{-1};

template <typename T> [[nodiscard]] bool Av1AllocArray(T*& out, int64_t count) {
    out = static_cast<T*>(VCalloc(1, uint64_t(count) * sizeof(T)));
    return out != nullptr;
}

template <typename T> void Av1FreeArray(T*& p) {
    VFree(p);
    p = nullptr;
}

[[nodiscard]] int32_t Av1RoundUp32(int32_t v) { return (v + 31) & ~31; }

// count_units_in_frame: restoration units along a side, at least one.
[[nodiscard]] int32_t Av1CountUnitsInFrame(int32_t unitSize, int32_t frameSize) {
    const int32_t units = (frameSize + (unitSize >> 1)) / unitSize;
    return units > 1 ? units : 1;
}

// The plane layout; false when a plane would hold more samples than the limit.
[[nodiscard]] bool Av1LayOutPlanes(VAv1DecoderState& s) {
    const VAv1SequenceHeader& seq = s.seq;
    const int32_t width = 4 * s.MiStride > s.UpscaledWidth ? 4 * s.MiStride : s.UpscaledWidth;
    for (int p = 0; p < seq.NumPlanes; ++p) {
        const int ssx = p ? seq.subsampling_x : 0;
        const int ssy = p ? seq.subsampling_y : 0;
        s.PlaneStride[p] = (width >> ssx) + 64;
        s.PlaneAllocHeight[p] = ((4 * s.MiRowsAlloc) >> ssy) + 64;
        if (int64_t(s.PlaneStride[p]) * s.PlaneAllocHeight[p] > kAv1MaxPlaneSamples) return false;
    }
    return true;
}

// Zeroes the part of CurrFrame's plane p that lies outside the MI area (4 MiCols x 4 MiRows
// luma samples): the columns right of it in every row, and the rows below it.
void Av1ZeroOutsideMiArea(VAv1DecoderState& s, int p) {
    const int ssx = p ? s.seq.subsampling_x : 0;
    const int ssy = p ? s.seq.subsampling_y : 0;
    const int64_t stride = s.PlaneStride[p];
    const int64_t width = std::min<int64_t>(stride, (4 * int64_t(s.MiCols) + ssx) >> ssx);
    const int64_t height = std::min<int64_t>(s.PlaneAllocHeight[p], (4 * int64_t(s.MiRows) + ssy) >> ssy);
    uint16_t* plane = s.CurrFrame[p];
    for (int64_t y = 0; y < height; ++y)
        std::memset(plane + y * stride + width, 0, size_t(stride - width) * sizeof(uint16_t));
    std::memset(plane + height * stride, 0,
                size_t((s.PlaneAllocHeight[p] - height) * stride) * sizeof(uint16_t));
}

[[nodiscard]] bool Av1AllocPlanes(VAv1DecoderState& s) {
    const bool cdefInEffect = s.seq.enable_cdef && !s.CodedLossless && !s.allow_intrabc;
    const bool filtered = cdefInEffect || s.UsesLr || s.use_superres;
    for (int p = 0; p < s.seq.NumPlanes; ++p) {
        const int64_t samples = int64_t(s.PlaneStride[p]) * s.PlaneAllocHeight[p];
        // A decoded frame has written every sample of the MI area before anything reads it: the
        // partition walk covers every MI position with a block, every block predicts and
        // reconstructs each of its transform blocks that starts inside the area (they tile it),
        // and prediction reads only samples of blocks decoded before (AV1 7.11.2: the edges'
        // availability follows decode order). A frame that fails is never handed out.
        // Outside the area the decoder writes only parts (transform blocks reaching past it), yet
        // the picture hands the whole plane out, so that part is zeroed. With intra block copy the
        // plane is zeroed whole: a vector out of range reads samples not decoded yet.
        // Av1FrameBuffers.PicturesHoldOnlySamplesTheDecoderWrote pins both.
        s.CurrFrame[p] = VAv1AllocPlane(samples, s.allow_intrabc != 0);
        if (!s.CurrFrame[p]) return false;
        if (!s.allow_intrabc) Av1ZeroOutsideMiArea(s, p);
        // FilteredFrame is written whole before anything reads it: VAv1ApplyPostFilters starts
        // by filling every sample of the allocation (padding too) from CurrFrame, in the CDEF
        // pass or by a plain copy, or filters CurrFrame in place and swaps the two planes (the
        // plane then in CurrFrame is read only at the stripe-edge rows copied into it first); a
        // frame whose post filters did not run is never handed out.
        // Av1FrameBuffers.PicturesHoldOnlySamplesTheDecoderWrote pins it.
        if (filtered && !(s.FilteredFrame[p] = VAv1AllocPlane(samples, false))) return false;
    }
    return true;
}

[[nodiscard]] bool Av1AllocRestorationUnits(VAv1DecoderState& s) {
    const VAv1SequenceHeader& seq = s.seq;
    for (int p = 0; p < seq.NumPlanes; ++p) {
        const int32_t unitSize = s.LoopRestorationSize[p];
        if (s.FrameRestorationType[p] == kAv1RestoreNone || unitSize <= 0) continue;
        const int ssx = p ? seq.subsampling_x : 0;
        const int ssy = p ? seq.subsampling_y : 0;
        // Round2(v, n) of a positive size.
        const int32_t height = ssy ? (s.FrameHeight + 1) >> 1 : s.FrameHeight;
        const int32_t width = ssx ? (s.UpscaledWidth + 1) >> 1 : s.UpscaledWidth;
        s.LrUnitRows[p] = Av1CountUnitsInFrame(unitSize, height);
        s.LrUnitCols[p] = Av1CountUnitsInFrame(unitSize, width);
        const int64_t units = int64_t(s.LrUnitRows[p]) * s.LrUnitCols[p];
        if (!Av1AllocArray(s.LrType[p], units) || !Av1AllocArray(s.LrWiener[p], units * 6) ||
            !Av1AllocArray(s.LrSgrSet[p], units) || !Av1AllocArray(s.LrSgrXqd[p], units * 2))
            return false;
    }
    return true;
}

[[nodiscard]] bool Av1AllocAll(VAv1DecoderState& s) {
    s.MiStride = Av1RoundUp32(s.MiCols) + 8;
    s.MiRowsAlloc = Av1RoundUp32(s.MiRows) + 8;
    const int64_t mis = int64_t(s.MiStride) * s.MiRowsAlloc;
    // Both limits are checked before anything is allocated.
    if (mis > kAv1MaxMiPositions || !Av1LayOutPlanes(s)) return false;
    s.FrameCdfs = static_cast<VAv1CdfContext*>(VMalloc(sizeof(VAv1CdfContext)));
    s.TileCdfs = static_cast<VAv1CdfContext*>(VMalloc(sizeof(VAv1CdfContext)));
    s.SavedCdfs = static_cast<VAv1CdfContext*>(VMalloc(sizeof(VAv1CdfContext)));
    if (!s.FrameCdfs || !s.TileCdfs || !s.SavedCdfs) return false;
    if (!Av1AllocArray(s.MiSizes, mis) || !Av1AllocArray(s.Skips, mis) || !Av1AllocArray(s.SegmentIds, mis) ||
        !Av1AllocArray(s.IsInters, mis) || !Av1AllocArray(s.YModes, mis) || !Av1AllocArray(s.UVModes, mis) ||
        !Av1AllocArray(s.InterTxSizes, mis) || !Av1AllocArray(s.TxTypes, mis) ||
        !Av1AllocArray(s.CdefIdx, mis) || !Av1AllocArray(s.DeltaLFs, mis) || !Av1AllocArray(s.Mvs, mis))
        return false;
    std::memset(s.CdefIdx, 0xff, size_t(mis));
    if (s.allow_screen_content_tools) {
        for (int i = 0; i < 2; ++i) {
            if (!Av1AllocArray(s.PaletteSizes[i], mis) || !Av1AllocArray(s.PaletteColors[i], mis * 16))
                return false;
        }
    }
    for (int p = 0; p < s.seq.NumPlanes; ++p) {
        if (!Av1AllocArray(s.LoopfilterTxSizes[p], mis) ||
            !Av1AllocArray(s.AboveLevelContext[p], s.MiStride) ||
            !Av1AllocArray(s.AboveDcContext[p], s.MiStride) ||
            !Av1AllocArray(s.LeftLevelContext[p], s.MiRowsAlloc) ||
            !Av1AllocArray(s.LeftDcContext[p], s.MiRowsAlloc))
            return false;
    }
    return Av1AllocPlanes(s) && Av1AllocRestorationUnits(s);
}

}  // namespace

bool VAv1AllocFrameBuffers(VAv1DecoderState& state) {
    VAv1FreeFrameBuffers(state);
    if (Av1AllocAll(state)) return true;
    VAv1FreeFrameBuffers(state);
    return false;
}

void VAv1FreeFrameBuffers(VAv1DecoderState& s) {
    Av1FreeArray(s.FrameCdfs);
    Av1FreeArray(s.TileCdfs);
    Av1FreeArray(s.SavedCdfs);
    Av1FreeArray(s.MiSizes);
    Av1FreeArray(s.Skips);
    Av1FreeArray(s.SegmentIds);
    Av1FreeArray(s.IsInters);
    Av1FreeArray(s.YModes);
    Av1FreeArray(s.UVModes);
    Av1FreeArray(s.InterTxSizes);
    Av1FreeArray(s.TxTypes);
    Av1FreeArray(s.CdefIdx);
    Av1FreeArray(s.DeltaLFs);
    Av1FreeArray(s.Mvs);
    for (int i = 0; i < 2; ++i) {
        Av1FreeArray(s.PaletteSizes[i]);
        Av1FreeArray(s.PaletteColors[i]);
    }
    for (int p = 0; p < 3; ++p) {
        Av1FreeArray(s.LoopfilterTxSizes[p]);
        Av1FreeArray(s.AboveLevelContext[p]);
        Av1FreeArray(s.AboveDcContext[p]);
        Av1FreeArray(s.LeftLevelContext[p]);
        Av1FreeArray(s.LeftDcContext[p]);
        Av1FreeArray(s.LrType[p]);
        Av1FreeArray(s.LrWiener[p]);
        Av1FreeArray(s.LrSgrSet[p]);
        Av1FreeArray(s.LrSgrXqd[p]);
        VAv1FreePlane(s.CurrFrame[p]);
        VAv1FreePlane(s.FilteredFrame[p]);
        s.LrUnitRows[p] = 0;
        s.LrUnitCols[p] = 0;
        s.PlaneStride[p] = 0;
        s.PlaneAllocHeight[p] = 0;
    }
}

uint16_t* VAv1AllocPlane(int64_t samples, bool zero) {
    if (samples <= 0 || samples > kAv1MaxPlaneSamples) return nullptr;
    VByteBuffer block;
    block.InitSized(uint32_t(samples * 2), zero);
    if (block.Size() != uint32_t(samples * 2)) return nullptr;
    auto* plane = reinterpret_cast<uint16_t*>(block.MutableData());
    if (const int32_t marker = gAv1PlaneMarker.load(std::memory_order_relaxed); marker >= 0 && !zero)
        std::fill(plane, plane + samples, uint16_t(marker));
    block.Forget();  // the one reference is now the plane pointer's
    return plane;
}

void VAv1FreePlane(uint16_t*& plane) {
    VByteBuffer block;
    if (plane) block.Attach(reinterpret_cast<uint8_t*>(plane));
    plane = nullptr;
}

void VAv1TakePlane(uint16_t*& plane, VByteBuffer& out) {
    out.Attach(reinterpret_cast<uint8_t*>(plane));
    plane = nullptr;
}

void VAv1SetPlaneMarkerForTesting(int32_t marker) {
    gAv1PlaneMarker.store(marker >= 0 && marker <= 0xffff ? marker : -1, std::memory_order_relaxed);
}
