// Stream filters of PDF (ISO 32000-1 §7.4): the ASCII and run-length decoders and the TIFF and PNG
// predictors. FlateDecode and LZWDecode use the framework's inflate and LZW decoders; the filter
// chain of a stream is run by VPdfParser::LoadStreamData (VPdfXref.h). Filters other than
// FlateDecode, LZWDecode, ASCIIHexDecode, ASCII85Decode and RunLengthDecode pass their data
// through unchanged, so that image readers receive the encoded bytes (DCT, JPX, CCITT, JBIG2).
//
// Tolerance: nothing reports an error; an empty result means the data could not be decoded and
// ends a filter chain. FlateDecode keeps the output decoded before damage in its data (a cut
// stream, a wrong check value, trailing bytes), so a damaged page shows what it can.
#pragma once

#include "Base/Buffer/VByteBuffer.h"

#include <cstdint>

// ASCIIHexDecode (§7.4.2): hex digit pairs up to ">" or the end; other bytes are ignored and a final
// unpaired digit is completed with 0.
[[nodiscard]] VByteBuffer VPdfAsciiHexDecode(const uint8_t* data, int32_t length);
// ASCII85Decode (§7.4.3): a leading "<~" is skipped, "~" ends the data; "z" inside a group or a
// group above 2^32 - 1 ends it too, keeping the bytes decoded before.
[[nodiscard]] VByteBuffer VPdfAscii85Decode(const uint8_t* data, int32_t length);
// RunLengthDecode (§7.4.5).
[[nodiscard]] VByteBuffer VPdfRunLengthDecode(const uint8_t* data, int32_t length);
// Undoes predictor 2 (TIFF, samples of any depth up to 32 bits) or 10..15 (PNG, each row's own
// filter type decides) (§7.4.4.4). A last row cut short is completed with zero bytes and decoded
// whole. Other predictors return the input; oversized parameters give an empty result.
[[nodiscard]] VByteBuffer VPdfApplyPredictor(const uint8_t* data, int32_t length, int32_t predictor,
                                             int32_t columns, int32_t colors, int32_t bitsPerComponent);
