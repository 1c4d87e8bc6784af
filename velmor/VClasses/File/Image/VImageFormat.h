// VImageFormat: the format kinds the image front end recognises. The values are fixed: callers
// store and compare them as plain integers.
#pragma once

#include <cstdint>

enum VImageFormat : int32_t {
    kVImageFormatUnknown = -1,
    kVImageFormatBmp = 0,
    kVImageFormatJpeg = 1,
    kVImageFormatPng = 2,
    kVImageFormatGif = 3,
    kVImageFormatQoi = 4,
    kVImageFormatTga = 5,
    kVImageFormatTiff = 6,  // also TIFF-based camera RAW
    kVImageFormatWebp = 7,
    kVImageFormatIco = 8,  // ICO and CUR
    kVImageFormatPsd = 9,  // PSD and PSB
    kVImageFormatSvg = 10,
    kVImageFormatAvif = 11,
};
