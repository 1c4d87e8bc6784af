// The AV1 frame header of the two intra frame types (KEY and INTRA_ONLY): reads the uncompressed
// header into the decoder state, derives the sizes, tile layout, quantiser, segmentation and
// filter settings, then makes the frame's arrays and loads the default CDFs. There are no
// reference frames, so every frame starts from the defaults a frame without a primary reference
// frame has.
#pragma once

#include "File/Image/Av1/VAv1BitReader.h"
#include "File/Image/Av1/VAv1DecoderState.h"

// Parses the header on the reader (the sequence header already copied into the state) for an OBU
// with the given extension ids; true when the header was read, the arrays made and the CDFs
// loaded, which also sets SeenFrameHeader.
[[nodiscard]] bool VAv1ParseFrameHeader(VAv1DecoderState& state, VAv1BitReader& r, int temporalId,
                                        int spatialId);
// read_delta_q: delta_coded, then su(1+6); 0 when not coded or when the value does not fit the
// rest of the payload (the reader's overrun flag is then set).
[[nodiscard]] int32_t VAv1ReadDeltaQ(VAv1BitReader& r);
