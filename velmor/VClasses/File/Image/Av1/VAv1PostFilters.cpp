#include "File/Image/Av1/VAv1PostFilters.h"

#include "File/Image/Av1/VAv1Cdef.h"
#include "File/Image/Av1/VAv1LoopFilter.h"
#include "File/Image/Av1/VAv1LoopRestoration.h"
#include "File/Image/Av1/VAv1Superres.h"

#include <cstring>
#include <utility>

bool VAv1ApplyPostFilters(VAv1DecoderState& s, uint8_t stages) {
    if (stages & kAv1StageDeblock) VAv1LoopFilterFrame(s);
    if (!s.FilteredFrame[0]) return true;
    const bool superres = (stages & kAv1StageSuperres) && s.use_superres;
    if ((stages & kAv1StageCdef) && VAv1CdefInEffect(s) && !superres) {
        // CDEF filters CurrFrame in place (no whole-plane copy into a fresh plane); the planes
        // then swap, so FilteredFrame holds the filtered frame and CurrFrame the deblocked rows
        // restoration reads beyond its stripes, copied before CDEF (the rest of it is never
        // read). Upscaling reads whole planes, so superres frames keep the copy below.
        if (s.UsesLr) VAv1LrCopyStripeEdges(s, s.FilteredFrame);
        if (!VAv1CdefFrameInPlace(s)) return false;
        for (int plane = 0; plane < s.seq.NumPlanes; ++plane)
            std::swap(s.CurrFrame[plane], s.FilteredFrame[plane]);
    } else if (stages & kAv1StageCdef) {
        VAv1CdefFrame(s);
    } else {
        for (int plane = 0; plane < s.seq.NumPlanes; ++plane)
            std::memcpy(s.FilteredFrame[plane], s.CurrFrame[plane],
                        size_t(s.PlaneStride[plane]) * size_t(s.PlaneAllocHeight[plane]) * sizeof(uint16_t));
    }
    // Both plane sets are upscaled: restoration reads the deblocked frame beyond each stripe.
    if ((stages & kAv1StageSuperres) && s.use_superres) {
        for (int plane = 0; plane < s.seq.NumPlanes; ++plane) {
            if (!VAv1SuperresUpscale(s, plane, s.CurrFrame[plane])) return false;
        }
        for (int plane = 0; plane < s.seq.NumPlanes; ++plane) {
            if (!VAv1SuperresUpscale(s, plane, s.FilteredFrame[plane])) return false;
        }
    }
    return !(stages & kAv1StageRestoration) || VAv1LoopRestorationFrame(s);
}
