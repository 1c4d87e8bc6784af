// Image XObjects (ISO 32000-1 §8.9) as RGBA8 pixels: VPdfParser::DecodeImage.
//
// Two roads lead to pixels. The stream's data after its filters is first offered to the image
// decoders (VImageDecoder), which take complete image files such as the JPEG data DCTDecode leaves
// as it is. Otherwise the data is read as raw samples by the image dictionary: DeviceGray, CalGray,
// DeviceRGB, DeviceCMYK, ICCBased (by its /N) and Indexed over gray or RGB, at 1, 2, 4, 8 or 16
// bits. JPEG 2000, CCITT fax and JBIG2 data are decoded by neither and give no image.
// A soft mask (/SMask) becomes the alpha channel, stretched by nearest neighbour. /Mask, /Matte,
// /Interpolate and /Intent are not applied; an image mask becomes black and white pixels.
//
// Bounds: /Width and /Height 1 .. VPdfLimits::kMaxImageSide; short data is never an error (missing
// samples take fixed values), so the result is width x height x 4 bytes whenever it succeeds.
#pragma once

#include "File/Document/VPdfFile/VPdfXref.h"
