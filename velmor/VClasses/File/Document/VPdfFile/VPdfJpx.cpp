// JPEG 2000 through OpenJPEG; see VPdfJpx.h.
#include "File/Document/VPdfFile/VPdfJpx.h"

#include "File/Document/VPdfFile/VPdfLimits.h"

#include <cstring>

#include <openjpeg.h>

namespace {

// The data in memory as the library's stream reads it.
struct Source {
    // Borrowed from the caller, who must keep the bytes alive for as long as the session reads
    // them.
    const uint8_t* data;
    int64_t length;
    // Stays within 0 .. length; Read, Skip and Seek all rely on that.
    int64_t position = 0;
};

// Gives what is left when less than count remains, and -1, OpenJPEG's end-of-stream mark, once
// nothing is. At position 90 of 100, a request for 64 returns 10 and the next one -1.
OPJ_SIZE_T Read(void* buffer, OPJ_SIZE_T count, void* user) {
    auto* s = static_cast<Source*>(user);
    const int64_t left = s->length - s->position;
    if (left <= 0) return OPJ_SIZE_T(-1);
    const int64_t n = int64_t(count) < left ? int64_t(count) : left;
    memcpy(buffer, s->data + s->position, size_t(n));
    s->position += n;
    return OPJ_SIZE_T(n);
}

// Clamps the target to the data and returns the distance really moved: skipping 20 from position
// 90 of 100 returns 10.
OPJ_OFF_T Skip(OPJ_OFF_T count, void* user) {
    auto* s = static_cast<Source*>(user);
    int64_t to = s->position + count;
    if (to < 0) to = 0;
    if (to > s->length) to = s->length;
    const OPJ_OFF_T moved = OPJ_OFF_T(to - s->position);
    s->position = to;
    return moved;
}

// A target outside the data is refused and the position stays; the end itself is a valid target.
OPJ_BOOL Seek(OPJ_OFF_T to, void* user) {
    auto* s = static_cast<Source*>(user);
    if (to < 0 || to > s->length) return OPJ_FALSE;
    s->position = to;
    return OPJ_TRUE;
}

// Drops the library's messages; failures are seen through the return values of its calls.
void Quiet(const char*, void*) {}

// A JP2 file starts with its signature box (ISO/IEC 15444-1 §I.5.1); anything else is read as a
// bare codestream.
bool IsJp2(const uint8_t* data, int32_t length) {
    static const uint8_t kSignature[] = {0, 0, 0, 0x0C, 'j', 'P', ' ', ' ', 0x0D, 0x0A, 0x87, 0x0A};
    // The length is tested first so that memcmp does not read past shorter data.
    return length >= 12 && memcmp(data, kSignature, sizeof kSignature) == 0;
}

// Scales a sample of c.prec bits to 0 .. 255. Convert has checked that the precision is 1 .. 31,
// so the shifts are defined and top is at least 1.
uint8_t ToByte(int32_t v, const opj_image_comp_t& c) {
    int64_t value = v;
    // Signed samples are moved up by half their range: at 8 bits, -128 becomes 0 and 127 becomes
    // 255.
    if (c.sgnd && c.prec >= 1) value += int64_t(1) << (c.prec - 1);
    const int64_t top = (int64_t(1) << c.prec) - 1;
    if (value < 0) value = 0;
    if (value > top) value = top;
    // Deeper samples keep their top 8 bits: at 12 bits, 4095 >> 4 is 255.
    if (c.prec > 8) return uint8_t(value >> (c.prec - 8));
    if (c.prec == 8) return uint8_t(value);
    // Shallower samples are stretched so that the largest value reaches 255: at 4 bits, 7 becomes
    // 7 * 255 / 15 = 119.
    return uint8_t(value * 255 / top);
}

// Writes the decoded components as interleaved bytes at the size of the first component. Colours
// are not converted; out->space only records which space the samples are in.
bool Convert(const opj_image_t& image, int64_t limit, VPdfJpxPicture* out) {
    if (image.numcomps < 1 || image.numcomps > 5 || image.comps == nullptr) return false;
    const opj_image_comp_t& first = image.comps[0];
    const int64_t width = first.w, height = first.h;
    if (width < 1 || height < 1 || width > VPdfLimits::kMaxImageSide || height > VPdfLimits::kMaxImageSide)
        return false;
    const int32_t n = int32_t(image.numcomps);
    for (int32_t c = 0; c < n; ++c) {
        const opj_image_comp_t& comp = image.comps[c];
        // Checked for all components before any sample is touched: the loops below divide by dx
        // and dy, and clamp to w - 1 and h - 1, which needs at least one sample each way.
        if (comp.data == nullptr || comp.prec < 1 || comp.prec > 31 || comp.w < 1 || comp.h < 1 ||
            comp.dx < 1 || comp.dy < 1 || comp.dx > 255 || comp.dy > 255)
            return false;
    }
    const int64_t size = width * height * n;
    if (size > limit || !out->samples.Allocate(uint32_t(size))) return false;
    uint8_t* o = out->samples.MutableData();
    for (int32_t c = 0; c < n; ++c) {
        const opj_image_comp_t& comp = image.comps[c];
        // A subsampled component has one sample for dx x dy of the first one's (ISO/IEC 15444-1
        // §B.2); each is repeated over its area.
        const int64_t sx = int64_t(comp.dx) * 1, fx = first.dx;
        const int64_t sy = int64_t(comp.dy), fy = first.dy;
        for (int64_t y = 0; y < height; ++y) {
            // Maps an output row to the component's own row: with fy 1 and sy 2, rows 4 and 5 both
            // read row 2. The clamp repeats the last row where the component has fewer than the
            // mapping asks for; columns work the same way.
            int64_t cy = y * fy / sy;
            if (cy >= comp.h) cy = comp.h - 1;
            for (int64_t x = 0; x < width; ++x) {
                int64_t cx = x * fx / sx;
                if (cx >= comp.w) cx = comp.w - 1;
                // Components lie side by side in each pixel: with width 4 and n 3, pixel x 1, y 2
                // starts at byte (2 * 4 + 1) * 3 = 27.
                o[(y * width + x) * n + c] = ToByte(comp.data[cy * comp.w + cx], comp);
            }
        }
        // The first component marked as alpha wins, since the index is no longer negative for
        // later ones.
        if (comp.alpha != 0 && out->alphaComponent < 0) out->alphaComponent = c;
    }
    switch (image.color_space) {
    case OPJ_CLRSPC_GRAY: out->space = VPdfJpxSpace::kGray; break;
    case OPJ_CLRSPC_SRGB: out->space = VPdfJpxSpace::kRgb; break;
    case OPJ_CLRSPC_SYCC:
    case OPJ_CLRSPC_EYCC: out->space = VPdfJpxSpace::kYcc; break;
    case OPJ_CLRSPC_CMYK: out->space = VPdfJpxSpace::kCmyk; break;
    default: out->space = VPdfJpxSpace::kUnspecified; break;
    }
    out->width = int32_t(width);
    out->height = int32_t(height);
    out->components = n;
    return true;
}

}  // namespace

namespace {

// One decoding session: the data as the library's stream, its codec and the header's picture.
struct Session {
    // The stream holds a pointer to this member, which is why a session must not be copied.
    Source source;
    opj_stream_t* stream = nullptr;
    opj_codec_t* codec = nullptr;
    opj_image_t* image = nullptr;

    Session(const uint8_t* data, int32_t length) : source{data, length} {}
    // Open can stop at any step, so each handle is freed only if it was made.
    ~Session() {
        if (codec != nullptr) opj_destroy_codec(codec);
        if (image != nullptr) opj_image_destroy(image);
        if (stream != nullptr) opj_stream_destroy(stream);
    }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Reads the headers; false when the data is not JPEG 2000 the library takes.
    bool Open() {
        stream = opj_stream_create(OPJ_SIZE_T(1) << 16, OPJ_TRUE);
        if (stream == nullptr) return false;
        // No free function is given, because the source belongs to the session and not to the
        // stream.
        opj_stream_set_user_data(stream, &source, nullptr);
        opj_stream_set_user_data_length(stream, OPJ_UINT64(source.length));
        opj_stream_set_read_function(stream, Read);
        opj_stream_set_skip_function(stream, Skip);
        opj_stream_set_seek_function(stream, Seek);
        codec =
            opj_create_decompress(IsJp2(source.data, int32_t(source.length)) ? OPJ_CODEC_JP2 : OPJ_CODEC_J2K);
        if (codec == nullptr) return false;
        // The handlers are set before the header is read, so that its messages are dropped too.
        opj_set_error_handler(codec, Quiet, nullptr);
        opj_set_warning_handler(codec, Quiet, nullptr);
        opj_set_info_handler(codec, Quiet, nullptr);
        opj_dparameters_t parameters;
        opj_set_default_decoder_parameters(&parameters);
        return opj_setup_decoder(codec, &parameters) && opj_read_header(stream, codec, &image) &&
               image != nullptr;
    }
    // Whether the size the header gives is within the limits, checked before the library
    // allocates the picture.
    bool Fits(int64_t limit) const {
        // Widened to 64 bits before subtracting: the grid bounds are unsigned, and an x1 below x0
        // would otherwise wrap to a huge width instead of a negative one.
        const int64_t width = int64_t(image->x1) - image->x0;
        const int64_t height = int64_t(image->y1) - image->y0;
        return width >= 1 && height >= 1 && width <= VPdfLimits::kMaxImageSide &&
               height <= VPdfLimits::kMaxImageSide && image->numcomps >= 1 && image->numcomps <= 5 &&
               width * height * image->numcomps <= limit;
    }
};

}  // namespace

// The steps depend on their order: the header must be read before the size can be judged, and the
// reduction set before decoding. Each reduction level halves the sides, yet Fits judges the full
// size, so a picture over the limit is refused whatever reduce is.
bool VPdfJpxDecode(const uint8_t* data, int32_t length, int64_t limit, VPdfJpxPicture* out, bool* overLimit,
                   int32_t reduce) {
    *out = VPdfJpxPicture();
    if (overLimit != nullptr) *overLimit = false;
    if (data == nullptr || length <= 0 || limit <= 0 || reduce < 0 || reduce > 31) return false;
    Session session(data, length);
    bool ok = false;
    if (session.Open()) {
        const bool fits = session.Fits(limit);
        // Set only when the header was read and its size refused; data that does not open leaves
        // it false.
        if (!fits && overLimit != nullptr) *overLimit = true;
        // The library refuses a factor of as many levels as the data's components have or more.
        ok = fits && (reduce == 0 || opj_set_decoded_resolution_factor(session.codec, OPJ_UINT32(reduce))) &&
             opj_decode(session.codec, session.stream, session.image) &&
             opj_end_decompress(session.codec, session.stream) && Convert(*session.image, limit, out);
    }
    // Convert may fail after decoding, so out is emptied again on every failure.
    if (!ok) *out = VPdfJpxPicture();
    return ok;
}

// Reads the headers without decoding any samples. width and height are written only on success.
bool VPdfJpxReadSize(const uint8_t* data, int32_t length, int64_t limit, int32_t* width, int32_t* height) {
    if (data == nullptr || length <= 0 || limit <= 0) return false;
    Session session(data, length);
    if (!session.Open() || !session.Fits(limit)) return false;
    const opj_image_t& image = *session.image;
    const opj_image_comp_t* first = image.comps;
    if (first == nullptr || first->dx < 1 || first->dy < 1) return false;
    // The first component's samples on the reference grid (ISO/IEC 15444-1 §B.2).
    const auto side = [](uint32_t from, uint32_t to, uint32_t step) {
        // Rounds both ends up to the component's grid and subtracts: from 1 to 101 with step 2
        // gives 51 - 1 = 50 samples. The 64-bit sums keep bounds near the 32-bit maximum from
        // wrapping.
        return int64_t((uint64_t(to) + step - 1) / step) - int64_t((uint64_t(from) + step - 1) / step);
    };
    const int64_t w = side(image.x0, image.x1, first->dx), h = side(image.y0, image.y1, first->dy);
    if (w < 1 || h < 1) return false;
    *width = int32_t(w);
    *height = int32_t(h);
    return true;
}
