// Differential fuzzing of the AV1 decoder: the input is one temporal unit of OBUs. Where the
// reference decoder (libdav1d, in-loop filters on, film grain off) and ours both decode its first
// shown frame, every sample of every plane of the filtered picture must be equal. The one accepted
// difference is a frame in which our decoder bounded a value outside the conforming range (a
// saturated transform value, a clamped segment id): the reference decoder handles those
// otherwise, and such inputs are kept in the reconstruction test's table.
#include "File/Image/Av1/VAv1Decode.h"
#include "File/Image/Av1/VAv1DecoderState.h"
#include "File/Image/Av1/VAv1OutOfRange.h"
#include "File/Image/Av1/VAv1PixelLimit.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

// Frames of at most 65,536 samples (the largest seed is 256 x 256) in both decoders, inputs of
// at most 64 KiB, so that each run stays short.
constexpr int64_t kAv1DiffPixels = int64_t(1) << 16;
constexpr size_t kAv1DiffBytes = size_t(1) << 16;

#if VELMOR_HAVE_DAV1D
#include <dav1d/dav1d.h>

namespace {

struct Av1DiffFrame {
    bool seen = false;
    bool comparable = false;
    int width = 0;
    int height = 0;
    int planes = 0;
    int ssx = 0;
    int ssy = 0;
    int bitDepth = 8;
    std::vector<uint16_t> samples[3];
};

void Av1DiffOnFrame(void* context, const VAv1DecoderState& s) {
    auto* f = static_cast<Av1DiffFrame*>(context);
    if (f->seen) return;
    f->seen = true;
    // Hidden frames are not what the reference outputs.
    f->comparable = s.show_frame != 0;
    if (!f->comparable) return;
    f->width = s.UpscaledWidth;
    f->height = s.FrameHeight;
    f->planes = s.seq.NumPlanes;
    f->ssx = s.seq.subsampling_x;
    f->ssy = s.seq.subsampling_y;
    f->bitDepth = s.seq.BitDepth;
    for (int p = 0; p < f->planes; ++p) {
        const int w = p ? (f->width + f->ssx) >> f->ssx : f->width;
        const int h = p ? (f->height + f->ssy) >> f->ssy : f->height;
        f->samples[p].resize(size_t(w) * size_t(h));
        for (int y = 0; y < h; ++y)
            std::memcpy(f->samples[p].data() + size_t(y) * size_t(w),
                        (s.FilteredFrame[p] ? s.FilteredFrame[p] : s.CurrFrame[p]) +
                            int64_t(y) * s.PlaneStride[p],
                        size_t(w) * 2);
    }
}

// The reference decoder's first picture; false when it decodes none.
bool Av1DiffReference(const uint8_t* data, size_t size, Dav1dPicture& picture) {
    Dav1dSettings settings;
    dav1d_default_settings(&settings);
    settings.n_threads = 1;
    settings.max_frame_delay = 1;
    settings.apply_grain = 0;
    settings.inloop_filters = DAV1D_INLOOPFILTER_ALL;
    settings.frame_size_limit = unsigned(kAv1DiffPixels);
    settings.logger.callback = nullptr;
    Dav1dContext* c = nullptr;
    if (dav1d_open(&c, &settings) < 0) return false;
    Dav1dData in;
    uint8_t* buffer = dav1d_data_create(&in, size);
    bool got = false;
    if (buffer) {
        std::memcpy(buffer, data, size);
        int sent = dav1d_send_data(c, &in);
        for (int round = 0; round < 4 && !got; ++round) {
            std::memset(&picture, 0, sizeof picture);
            const int r = dav1d_get_picture(c, &picture);
            if (r == 0) got = true;
            if (r < 0 && r != DAV1D_ERR(EAGAIN)) break;
            if (sent == DAV1D_ERR(EAGAIN)) sent = dav1d_send_data(c, &in);
        }
        if (in.sz) dav1d_data_unref(&in);
    }
    dav1d_close(&c);
    return got;
}

}  // namespace
#endif

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool limited = (VAv1SetPixelLimitForTesting(kAv1DiffPixels), true);
    (void)limited;
    if (size < 2 || size > kAv1DiffBytes) return 0;
#if VELMOR_HAVE_DAV1D
    Av1DiffFrame ours;
    VAv1DecodeHooks hooks;
    hooks.context = &ours;
    hooks.onFrame = Av1DiffOnFrame;
    const uint64_t outOfRangeBefore = VAv1OutOfRangeCountForTesting();
    const bool decoded = VAv1DecodeForTesting(data, int64_t(size), nullptr, 0, hooks);
    if (!decoded || !ours.comparable) return 0;
    const bool outOfRange = VAv1OutOfRangeCountForTesting() != outOfRangeBefore;
    Dav1dPicture ref;
    if (!Av1DiffReference(data, size, ref)) return 0;
    bool same = ref.p.w == ours.width && ref.p.h == ours.height && ref.p.bpc == ours.bitDepth &&
                (ref.p.layout == DAV1D_PIXEL_LAYOUT_I400) == (ours.planes == 1);
    for (int p = 0; same && p < ours.planes; ++p) {
        const int w = p ? (ours.width + ours.ssx) >> ours.ssx : ours.width;
        const int h = p ? (ours.height + ours.ssy) >> ours.ssy : ours.height;
        const ptrdiff_t stride = ref.stride[p ? 1 : 0];
        const uint8_t* base = static_cast<const uint8_t*>(ref.data[p]);
        for (int y = 0; same && y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                const uint16_t v = ref.p.bpc > 8 ? reinterpret_cast<const uint16_t*>(base + y * stride)[x]
                                                 : base[y * stride + x];
                if (v != ours.samples[p][size_t(y) * size_t(w) + size_t(x)]) {
                    if (!outOfRange)
                        std::fprintf(stderr, "plane %d (%d, %d): ours %u, reference %u\n", p, x, y,
                                     unsigned(ours.samples[p][size_t(y) * size_t(w) + size_t(x)]),
                                     unsigned(v));
                    same = false;
                    break;
                }
            }
        }
    }
    dav1d_picture_unref(&ref);
    if (!same && !outOfRange) std::abort();
#else
    (void)data;
#endif
    return 0;
}
