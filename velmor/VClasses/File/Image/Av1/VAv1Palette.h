// AV1 palette mode: a block codes its luma or chroma samples as indices into 2 to 8 colours. The
// colours come partly from a cache of the neighbours' palettes and partly from the stream; the
// colour index map is coded along anti-diagonals, each index in a context of its decoded
// neighbours; prediction looks each sample's colour up in the map.
#pragma once

#include "File/Image/Av1/VAv1DecoderState.h"
#include "File/Image/Av1/VAv1SymbolDecoder.h"

#include <cstdint>

// The palette sizes and colours of the current block (luma when YMode is DC_PRED, chroma when the
// block has chroma and UVMode is DC_PRED).
void VAv1ReadPaletteModeInfo(VAv1DecoderState& s, VAv1SymbolDecoder& d);
// The above and left neighbours' colours of plane 0 or 1 merged ascending without repeats into
// cache (16 entries); returns their count. The above row counts only inside a 64-row band.
[[nodiscard]] int VAv1GetPaletteCache(const VAv1DecoderState& s, int plane, uint16_t* cache);
// The colour index maps of the current block's palettes, onscreen part read and the rest copied.
void VAv1ReadPaletteTokens(VAv1DecoderState& s, VAv1SymbolDecoder& d);
// The context (0..4) of the index at (row, col) of a map with row stride 64 and n colours; order
// (8 entries) receives the colour order the coded symbol indexes.
[[nodiscard]] int VAv1PaletteColorContext(const uint8_t* map, int row, int col, int n, uint8_t* order);
// Writes the palette colours of a w x h transform block of the plane at (startX, startY), whose
// position inside the block is (x, y) in 4-sample units.
void VAv1PredictPalette(VAv1DecoderState& s, int plane, int startX, int startY, int x, int y, int txSz);

// Test-only tallies of palette blocks decoded since the process started, by plane type (0 luma,
// 1 chroma) and block size code (0..21).
[[nodiscard]] uint64_t VAv1PaletteBlocksForTesting(int planeType, int blockSize);
