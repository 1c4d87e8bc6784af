// zlib as the reference for the compression tests: one-shot inflate in each framing with zlib's own
// verdict and message, and generated inputs of the kinds the system compresses.
#pragma once

#include "support/TestSupport.h"

#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

namespace ztest {

using vtest::Bytes;

enum class Wrap { Raw, Zlib, Gzip };

inline int WindowBitsFor(Wrap wrap, int bits = 15) {
    return wrap == Wrap::Raw ? -bits : wrap == Wrap::Zlib ? bits : bits + 16;
}

struct ZResult {
    bool ok = false;      // the stream ended properly (Z_STREAM_END)
    Bytes out;            // what zlib produced (also when it failed)
    size_t consumed = 0;  // input bytes zlib took up to the end of the stream
    std::string message;  // zlib's message on failure
};

inline ZResult ZlibInflate(const uint8_t* data, size_t size, Wrap wrap) {
    ZResult r;
    z_stream z{};
    if (inflateInit2(&z, WindowBitsFor(wrap)) != Z_OK) return r;
    z.next_in = const_cast<Bytef*>(data);
    z.avail_in = uInt(size);
    Bytes buf(1 << 16);
    int rc = Z_OK;
    while (rc == Z_OK) {
        z.next_out = buf.data();
        z.avail_out = uInt(buf.size());
        rc = inflate(&z, Z_NO_FLUSH);
        r.out.insert(r.out.end(), buf.data(), buf.data() + (buf.size() - z.avail_out));
        if (rc == Z_BUF_ERROR && z.avail_in == 0) break;  // truncated
        if (rc == Z_OK && z.avail_in == 0 && z.avail_out != 0) {
            rc = Z_BUF_ERROR;
            break;
        }
    }
    r.ok = rc == Z_STREAM_END;
    r.consumed = z.total_in;
    if (z.msg) r.message = z.msg;
    inflateEnd(&z);
    return r;
}

inline Bytes ZlibDeflate(const Bytes& in, Wrap wrap, int level, int strategy = Z_DEFAULT_STRATEGY,
                         int windowBits = 15, int memLevel = 8) {
    z_stream z{};
    Bytes out;
    if (deflateInit2(&z, level, Z_DEFLATED, WindowBitsFor(wrap, windowBits), memLevel, strategy) != Z_OK)
        return out;
    out.resize(deflateBound(&z, uLong(in.size())) + 64);
    z.next_in = const_cast<Bytef*>(in.data());
    z.avail_in = uInt(in.size());
    z.next_out = out.data();
    z.avail_out = uInt(out.size());
    const int rc = deflate(&z, Z_FINISH);
    out.resize(rc == Z_STREAM_END ? z.total_out : 0);
    deflateEnd(&z);
    return out;
}

// Pseudo-English text: words from a small vocabulary with punctuation and line breaks.
inline Bytes MakeText(size_t n, uint64_t seed) {
    static const char* const kWords[] = {"the",      "of",    "and",         "stream",  "page",     "object",
                                         "reader",   "font",  "compression", "a",       "to",       "in",
                                         "document", "image", "zlib",        "data",    "table",    "is",
                                         "for",      "with",  "Huffman",     "literal", "distance", "window"};
    Bytes rnd = vtest::RandomBytes(n + 16, seed);
    Bytes out;
    out.reserve(n);
    size_t i = 0;
    while (out.size() < n) {
        const char* w = kWords[rnd[i++ % rnd.size()] % (sizeof(kWords) / sizeof(kWords[0]))];
        while (*w && out.size() < n) out.push_back(uint8_t(*w++));
        if (out.size() < n) out.push_back((rnd[i++ % rnd.size()] & 15) == 0 ? '\n' : ' ');
    }
    return out;
}

// Page-description-like operators with numbers, as in PDF content streams.
inline Bytes MakeContentStream(size_t n, uint64_t seed) {
    Bytes rnd = vtest::RandomBytes(n + 16, seed);
    std::string s;
    size_t i = 0;
    while (s.size() < n) {
        const int x = rnd[i++ % rnd.size()] * 3, y = rnd[i++ % rnd.size()] * 2;
        switch (rnd[i++ % rnd.size()] % 4) {
        case 0:
            s += "BT /F1 12 Tf " + std::to_string(x) + " " + std::to_string(y) + " Td (Hello page) Tj ET\n";
            break;
        case 1:
            s += std::to_string(x) + " " + std::to_string(y) + " m " + std::to_string(y) + " " +
                 std::to_string(x) + " l S\n";
            break;
        case 2: s += "q 1 0 0 1 " + std::to_string(x) + " " + std::to_string(y) + " cm /Im1 Do Q\n"; break;
        default:
            s += "0." + std::to_string(x % 10) + " g " + std::to_string(x) + " " + std::to_string(y) +
                 " 20 10 re f\n";
            break;
        }
    }
    s.resize(n);
    return Bytes(s.begin(), s.end());
}

// Filtered image rows as a PNG encoder hands them to deflate: RGB gradients with noise, a filter
// byte per row.
inline Bytes MakeImageRows(size_t width, size_t height, uint64_t seed) {
    Bytes rnd = vtest::RandomBytes(width * height * 3 + 1, seed);
    Bytes out;
    for (size_t y = 0; y < height; ++y) {
        out.push_back(uint8_t(y % 5));
        for (size_t x = 0; x < width; ++x) {
            const uint8_t noise = rnd[(y * width + x) % rnd.size()] & 3;
            out.push_back(uint8_t(x + noise));
            out.push_back(uint8_t(y * 2 + noise));
            out.push_back(uint8_t((x ^ y) & 0xF0));
        }
    }
    return out;
}

}  // namespace ztest
