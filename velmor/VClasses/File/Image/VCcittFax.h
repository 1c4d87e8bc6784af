// Decoder of CCITT fax data: Group 3 one-dimensional (ITU-T T.4 §4.1), Group 3 two-dimensional
// (T.4 §4.2) and Group 4 (ITU-T T.6), as TIFF strips and PDF's CCITTFaxDecode filter hold it. The
// result is packed bilevel rows, most significant bit first, each row padded to whole bytes.
//
// Tolerance: end-of-line codes are accepted before any row whether or not the parameters
// announce them, with any number of fill bits before them; two end-of-line codes in a row (T.4
// RTC, T.6 EOFB) end the data. A row that cannot be decoded ends the picture with the rows before
// it (the rest of that row white) unless end-of-line codes allow a new start at the next one.
// Data that runs out ends the picture the same way; /Rows, when given, pads it with white rows.
// Data of which no row decodes gives no picture.
//
// Ownership: the result is a new buffer owned by the caller; no state is kept between calls.
#pragma once

#include "Base/Buffer/VByteBuffer.h"

#include <cstdint>

struct VCcittFaxParams {
    int32_t k = 0;                  // < 0 Group 4, 0 one-dimensional, > 0 mixed with a tag bit per row
    int32_t columns = 1728;         // pixels in a row
    int32_t rows = 0;               // rows in the picture; 0 when the data says
    bool encodedByteAlign = false;  // each row's code starts on a byte boundary
    bool endOfBlock = true;         // the data may end with RTC or EOFB before /Rows
    bool blackIs1 = false;          // black pixels are 1 bits (else 0 bits)
};

// Largest row the decoder accepts, in pixels.
constexpr int32_t kVCcittMaxColumns = 1 << 20;

// Decodes data into rows of (columns + 7) / 8 bytes; pad bits are white. limit (> 0) bounds the
// output size: a picture that would pass it gives an empty buffer and *overLimit (may be null)
// set. Empty as well when the parameters are out of range or no row decodes.
[[nodiscard]] VByteBuffer VCcittFaxDecode(const uint8_t* data, int32_t length, const VCcittFaxParams& params,
                                          int64_t limit, bool* overLimit = nullptr);
