#include "File/Image/Av1/VAv1PostFilters.h"

#include "File/Image/Av1/VAv1Cdef.h"
#include "File/Image/Av1/VAv1LoopFilter.h"

#include <cstring>

bool VAv1ApplyPostFilters(VAv1DecoderState& s, uint8_t stages) {
    if (stages & kAv1StageDeblock) VAv1LoopFilterFrame(s);
    if (!s.FilteredFrame[0]) return true;
    if (stages & kAv1StageCdef) {
        VAv1CdefFrame(s);
    } else {
        for (int plane = 0; plane < s.seq.NumPlanes; ++plane)
            std::memcpy(s.FilteredFrame[plane], s.CurrFrame[plane],
                        size_t(s.PlaneStride[plane]) * size_t(s.PlaneAllocHeight[plane]) * sizeof(uint16_t));
    }
    return true;
}

bool VAv1PostFiltersSupported(const VAv1DecoderState& s) {
    // Super-resolution and loop restoration are not decoded yet.
    return !s.use_superres && !s.UsesLr;
}
