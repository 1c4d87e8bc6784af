/*
 * Wraps libpng so that the tests can decode and encode whole PNG files in memory, and builds
 * single chunks for files put together by hand. Decode feeds libpng from a Reader cursor and turns
 * the supported forms into 8-bit RGBA, while Encode gathers the output through a write callback.
 * libpng reports errors by jumping instead of returning, so both set a jump point right after
 * creating their structs, and ErrorFn jumps there.
 */
#include "PngReference.h"

#include <png.h>
#include <zlib.h>

#include <csetjmp>
#include <cstring>

namespace pngref {
namespace {

// Serves as both the I/O pointer and the error pointer of one decode. The data is borrowed and has
// to outlive it.
struct Reader {
    const Bytes* data;
    size_t pos;
    std::string error;
};

void ReadFn(png_structp p, png_bytep out, size_t n) {
    auto* r = static_cast<Reader*>(png_get_io_ptr(p));
    // libpng expects exactly n bytes or an error. png_error does not return, so pos never passes
    // the end.
    if (r->pos + n > r->data->size()) png_error(p, "read past end");
    std::memcpy(out, r->data->data() + r->pos, n);
    r->pos += n;
}

void ErrorFn(png_structp p, png_const_charp message) {
    // Null when encoding, since Encode passes no error pointer; the message is then dropped.
    auto* r = static_cast<Reader*>(png_get_error_ptr(p));
    if (r) r->error = message;
    png_longjmp(p, 1);
}

void WarnFn(png_structp, png_const_charp) {}

void WriteFn(png_structp p, png_bytep data, size_t n) {
    auto* out = static_cast<Bytes*>(png_get_io_ptr(p));
    out->insert(out->end(), data, data + n);
}

void FlushFn(png_structp) {}

}  // namespace

bool Decode(const Bytes& file, Image& out, std::string* error) {
    Reader reader{&file, 0, {}};
    png_structp p = png_create_read_struct(PNG_LIBPNG_VER_STRING, &reader, ErrorFn, WarnFn);
    png_infop info = png_create_info_struct(p);
    // Declared ahead of setjmp, so that a jump back does not skip their destructors.
    std::vector<png_bytep> rows;
    Image image;
    if (setjmp(png_jmpbuf(p))) {
        png_destroy_read_struct(&p, &info, nullptr);
        if (error) *error = reader.error;
        return false;
    }
    png_set_read_fn(p, &reader, ReadFn);
    png_set_crc_action(p, PNG_CRC_ERROR_QUIT, PNG_CRC_ERROR_QUIT);
    png_read_info(p, info);
    png_set_expand(p);
    png_set_strip_16(p);
    png_set_gray_to_rgb(p);
    png_set_add_alpha(p, 0xFF, PNG_FILLER_AFTER);
    png_set_interlace_handling(p);
    // Has to follow the transformation calls: it fixes the output row layout, 4 bytes per pixel,
    // which the row pointers below rely on.
    png_read_update_info(p, info);
    image.width = png_get_image_width(p, info);
    image.height = png_get_image_height(p, info);
    image.rgba.resize(size_t(image.width) * image.height * 4);
    rows.resize(image.height);
    for (uint32_t y = 0; y < image.height; ++y) rows[y] = image.rgba.data() + size_t(y) * image.width * 4;
    png_read_image(p, rows.data());
    png_read_end(p, nullptr);
    png_destroy_read_struct(&p, &info, nullptr);
    out = std::move(image);
    return true;
}

Bytes Encode(const EncodeInput& in) {
    Bytes out;
    png_structp p = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, ErrorFn, WarnFn);
    png_infop info = png_create_info_struct(p);
    if (setjmp(png_jmpbuf(p))) {
        png_destroy_write_struct(&p, &info);
        return {};
    }
    png_set_write_fn(p, &out, WriteFn, FlushFn);
    png_set_IHDR(p, info, in.width, in.height, in.bitDepth, in.colourType,
                 in.interlace ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    if (!in.palette.empty())
        png_set_PLTE(p, info, reinterpret_cast<png_const_colorp>(in.palette.data()),
                     int(in.palette.size() / 3));
    if (!in.trns.empty()) {
        png_color_16 key{};
        // tRNS keys are 16-bit, high byte first: the bytes 1, 2 give 258.
        if (in.colourType == 0) key.gray = png_uint_16((in.trns[0] << 8) | in.trns[1]);
        if (in.colourType == 2) {
            key.red = png_uint_16((in.trns[0] << 8) | in.trns[1]);
            key.green = png_uint_16((in.trns[2] << 8) | in.trns[3]);
            key.blue = png_uint_16((in.trns[4] << 8) | in.trns[5]);
        }
        png_set_tRNS(p, info, in.colourType == 3 ? in.trns.data() : nullptr,
                     in.colourType == 3 ? int(in.trns.size()) : 0, &key);
    }
    png_set_filter(p, 0, PNG_ALL_FILTERS);
    png_write_info(p, info);
    // Needs a height above 0 and rows of equal length.
    const size_t rowBytes = in.rows.size() / in.height;
    std::vector<png_bytep> rows(in.height);
    for (uint32_t y = 0; y < in.height; ++y) rows[y] = const_cast<png_bytep>(in.rows.data() + y * rowBytes);
    png_write_image(p, rows.data());
    png_write_end(p, nullptr);
    png_destroy_write_struct(&p, &info);
    return out;
}

Bytes PngChunk(const char* type, const Bytes& data) {
    Bytes c;
    const auto be32 = [&c](uint32_t v) {
        for (int i = 3; i >= 0; --i) c.push_back(uint8_t(v >> (8 * i)));
    };
    be32(uint32_t(data.size()));
    c.insert(c.end(), type, type + 4);
    c.insert(c.end(), data.begin(), data.end());
    uLong crc = crc32(0, reinterpret_cast<const Bytef*>(type), 4);
    // Skipped for empty data: its pointer may be null, and for a null buffer crc32 returns the
    // initial value, losing the CRC of the type.
    if (!data.empty()) crc = crc32(crc, data.data(), uInt(data.size()));
    be32(uint32_t(crc));
    return c;
}

}  // namespace pngref
