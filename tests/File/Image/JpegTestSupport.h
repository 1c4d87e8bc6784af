// Helpers of the JPEG tests: the reference library's decoder and encoder, synthetic images and
// running the reference command-line tools.
#pragma once

#include "support/TestSupport.h"

#include <cstdio>
#include <jpeglib.h>

#include <csetjmp>
#include <cstdint>
#include <string>
#include <vector>

namespace jpegtest {

// Rows are packed without padding, top row first, so pixel (x, y) starts at (y * width + x) *
// channels.
struct RefImage {
    int width = 0;
    int height = 0;
    int channels = 0;
    std::vector<uint8_t> pixels;
};

// mgr has to stay the first member: libjpeg only hands back a pointer to mgr, and RefErrorExit
// casts that pointer to RefError to reach jump.
struct RefError {
    jpeg_error_mgr mgr;
    jmp_buf jump;
};

// libjpeg requires that error_exit does not return, so this jumps back to the setjmp in RefDecode.
inline void RefErrorExit(j_common_ptr cinfo) { longjmp(reinterpret_cast<RefError*>(cinfo->err)->jump, 1); }
inline void RefSilent(j_common_ptr, int) {}

// The reference decode with the accurate integer IDCT and replicating upsampling (what the
// command-line decoder does with -dct int -nosmooth). cmyk asks for raw CMYK output.
inline bool RefDecode(const std::vector<uint8_t>& file, RefImage& out, bool cmyk = false) {
    jpeg_decompress_struct cinfo;
    RefError err;
    cinfo.err = jpeg_std_error(&err.mgr);
    err.mgr.error_exit = RefErrorExit;
    err.mgr.emit_message = RefSilent;
    // A libjpeg error in a later call lands here with 1. By then out may already hold the size and
    // some of the rows.
    if (setjmp(err.jump)) {
        jpeg_destroy_decompress(&cinfo);
        return false;
    }
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, file.data(), file.size());
    jpeg_read_header(&cinfo, TRUE);
    // jpeg_read_header sets the defaults and jpeg_start_decompress acts on them, so the options
    // can only be changed between the two.
    cinfo.dct_method = JDCT_ISLOW;
    cinfo.do_fancy_upsampling = FALSE;
    cinfo.do_block_smoothing = FALSE;
    // A one-component file keeps the gray output chosen by jpeg_read_header, which gives channels
    // = 1.
    if (cmyk) {
        cinfo.out_color_space = JCS_CMYK;
    } else if (cinfo.num_components != 1) {
        cinfo.out_color_space = JCS_RGB;
    }
    jpeg_start_decompress(&cinfo);
    out.width = int(cinfo.output_width);
    out.height = int(cinfo.output_height);
    out.channels = cinfo.output_components;
    out.pixels.assign(size_t(out.width) * out.height * out.channels, 0);
    while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW row = out.pixels.data() + size_t(cinfo.output_scanline) * out.width * out.channels;
        jpeg_read_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    return true;
}

// The reference result as RGBA (gray replicated).
inline std::vector<uint8_t> ToRgba(const RefImage& img) {
    std::vector<uint8_t> rgba(size_t(img.width) * img.height * 4, 255);
    for (size_t i = 0; i < size_t(img.width) * img.height; i++) {
        for (int c = 0; c < 3; c++)
            rgba[i * 4 + c] = img.pixels[i * img.channels + (img.channels == 1 ? 0 : c)];
    }
    return rgba;
}

// A photo-like test image: smooth gradients, edges, a ring and some noise.
inline std::vector<uint8_t> MakeRgb(int w, int h, uint64_t seed) {
    std::vector<uint8_t> rgb(size_t(w) * h * 3);
    vtest::Bytes noise = vtest::RandomBytes(size_t(w) * h * 3, seed);
    for (int y = 0; y < h; y++) {
        for (int x = 0; x < w; x++) {
            size_t i = (size_t(y) * w + x) * 3;
            int dx = x - w / 2, dy = y - h / 3;
            // The squared distance is cut into bands of 37 and the odd ones are brighter: dx = 5,
            // dy = 4 gives 41 / 37 = 1, so 60 is added.
            int ring = ((dx * dx + dy * dy) / 37) % 2 ? 60 : 0;
            int edge = x > w / 3 ? 70 : 0;
            // The sum can pass 255 and then wraps, which adds hard edges: 255 + 60 + 15 = 330
            // becomes 74. The w > 1 test avoids a division by zero for images one pixel wide.
            rgb[i] = uint8_t((x * 255 / (w > 1 ? w - 1 : 1) + ring + (noise[i] & 15)) & 255);
            rgb[i + 1] = uint8_t((y * 200 / (h > 1 ? h - 1 : 1) + edge + (noise[i + 1] & 31)) & 255);
            rgb[i + 2] = uint8_t(((x ^ y) * 3 + ring + (noise[i + 2] & 7)) & 255);
        }
    }
    return rgb;
}

// Binary PPM, a text header followed by the raw samples: a 2 x 1 image gives 11 header bytes and 6
// samples.
inline std::vector<uint8_t> Ppm(int w, int h, const std::vector<uint8_t>& rgb) {
    std::string head = "P6\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
    std::vector<uint8_t> out(head.begin(), head.end());
    out.insert(out.end(), rgb.begin(), rgb.end());
    return out;
}

inline std::vector<uint8_t> RgbToRgba(const std::vector<uint8_t>& rgb) {
    std::vector<uint8_t> rgba(rgb.size() / 3 * 4, 255);
    for (size_t i = 0; i < rgb.size() / 3; i++) {
        for (int c = 0; c < 3; c++) rgba[i * 4 + c] = rgb[i * 3 + c];
    }
    return rgba;
}

// Encodes with the reference library; colorspace in (JCS_RGB or JCS_CMYK) and file space.
inline std::vector<uint8_t> RefEncode(const std::vector<uint8_t>& pixels, int w, int h, J_COLOR_SPACE in,
                                      J_COLOR_SPACE fileSpace, int quality, bool progressive = false) {
    jpeg_compress_struct cinfo;
    jpeg_error_mgr jerr;
    cinfo.err = jpeg_std_error(&jerr);
    jpeg_create_compress(&cinfo);
    // With a null buffer and size 0 the library allocates the output itself, and it has to be
    // freed here.
    unsigned char* mem = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&cinfo, &mem, &size);
    cinfo.image_width = JDIMENSION(w);
    cinfo.image_height = JDIMENSION(h);
    cinfo.input_components = in == JCS_CMYK ? 4 : 3;
    cinfo.in_color_space = in;
    // Needs in_color_space to be set and picks a file colour space from it, which the next call
    // replaces with fileSpace.
    jpeg_set_defaults(&cinfo);
    jpeg_set_colorspace(&cinfo, fileSpace);
    jpeg_set_quality(&cinfo, quality, TRUE);
    if (progressive) jpeg_simple_progression(&cinfo);
    jpeg_start_compress(&cinfo, TRUE);
    while (cinfo.next_scanline < cinfo.image_height) {
        JSAMPROW row =
            const_cast<uint8_t*>(pixels.data()) + size_t(cinfo.next_scanline) * w * cinfo.input_components;
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    // mem and size are only final once jpeg_finish_compress has flushed the output.
    std::vector<uint8_t> out(mem, mem + size);
    free(mem);
    jpeg_destroy_compress(&cinfo);
    return out;
}

}  // namespace jpegtest
