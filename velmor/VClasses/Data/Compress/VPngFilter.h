// The five PNG row filters (filter method 0 of the PNG standard, ISO/IEC 15948 §9: None,
// Sub, Up, Average, Paeth) in both directions: undoing them on a whole image of filtered rows, and
// choosing and applying one filter per row for the encoder.
//
// Filtered data are rows of 1 + rowBytes bytes (the filter type, then the filtered bytes);
// unfiltered data are rows of rowBytes bytes. bytesPerPixel is the distance to the byte a byte is
// predicted from on the left (1 for pixels of fewer than 8 bits). The row above the first row and
// the bytes left of the first pixel count as zero. Vector paths, chosen at run time, give exactly
// the bytes of the byte-by-byte rules.
#pragma once

#include "Base/Buffer/VByteBuffer.h"

#include <cstdint>

// The Paeth predictor (ISO/IEC 15948 §9.4): the neighbour nearest to left + up - upperLeft, ties
// going to left, then up.
[[nodiscard]] int32_t VPaethPredictor(int32_t left, int32_t up, int32_t upperLeft);

// Undoes the filters of all rows into out (rows x rowBytes bytes). False when a pointer is null, a
// size is 0 or less, the sizes pass 2^30, length is not exactly rows x (rowBytes + 1), or a row's
// filter type is not 0..4; rows before a failing one are already written.
[[nodiscard]] bool VPngUnfilterRows(const uint8_t* filtered, int32_t length, int32_t rowBytes, int32_t rows,
                                    int32_t bytesPerPixel, uint8_t* out);

// Undoes the Paeth filter of one row (previous: the unfiltered row above, or null for the first).
void VPngUnfilterPaethRow(const uint8_t* filtered, const uint8_t* previous, uint8_t* out, int32_t rowBytes,
                          int32_t bytesPerPixel);

// Applies filter type 0..4 to one row (types above 4 act as Paeth).
void VPngFilterRow(int32_t type, const uint8_t* row, const uint8_t* previous, int32_t rowBytes,
                   int32_t bytesPerPixel, uint8_t* out);

// Filters one row for the encoder with the first filter type whose output has the smallest sum of
// absolute values (bytes read as signed): out receives the type byte and rowBytes filtered bytes;
// scratch holds rowBytes bytes. previous: the row above, or null for the first.
void VPngFilterRowBest(const uint8_t* row, const uint8_t* previous, int32_t rowBytes, int32_t bytesPerPixel,
                       uint8_t* out, uint8_t* scratch);

// VPngFilterRowBest for rows [first, first + count) of an image whose rows lie rowBytes apart from
// pixels on (the row above the first is read unless it is row 0), written one after the other from
// out on; scratch holds rowBytes bytes.
void VPngFilterRowRange(const uint8_t* pixels, int32_t rowBytes, int32_t first, int32_t count,
                        int32_t bytesPerPixel, uint8_t* out, uint8_t* scratch);

// Filters a whole image for the encoder, choosing per row the first filter whose output has the
// smallest sum of absolute values (bytes read as signed). Returns rows x (rowBytes + 1) bytes, or
// an empty buffer for sizes that are 0 or less, pass 2^30 or disagree with pixels, or when memory
// runs out.
[[nodiscard]] VByteBuffer VPngFilterRows(const VByteBuffer& pixels, int32_t rowBytes, int32_t rows,
                                         int32_t bytesPerPixel);
