// The AV1 tile walk: superblocks in raster order, the per-tile and per-superblock contexts, the
// loop-restoration parameters of the units that start in each superblock, and the partition tree
// down to the leaf blocks, which go to VAv1DecodeBlock.
#pragma once

#include "File/Image/Av1/VAv1DecoderState.h"
#include "File/Image/Av1/VAv1SymbolDecoder.h"

// Decodes the tile whose bounds are set in the state, through the started symbol decoder. The walk
// refuses nothing: damaged data shows as bits read past the tile's end, caught at its exit.
void VAv1DecodeTile(VAv1DecoderState& s, VAv1SymbolDecoder& d);
// Zeroes every plane's above level and DC contexts over the tile's columns.
void VAv1ClearAboveContext(VAv1DecoderState& s);
// Zeroes every plane's left level and DC contexts over the tile's rows.
void VAv1ClearLeftContext(VAv1DecoderState& s);
// Marks the row above and the column left of the superblock at (miRow, miCol) as decoded as far
// as the tile reaches; everything inside is not yet decoded.
void VAv1ClearBlockDecodedFlags(VAv1DecoderState& s, int miRow, int miCol, int sbSize4);
// Reads the restoration type and coefficients of one loop-restoration unit of a plane.
void VAv1ReadLrUnit(VAv1DecoderState& s, VAv1SymbolDecoder& d, int plane, int unitRow, int unitCol);
// Reads the partition of the square block bSize at (miRow, miCol) and decodes its leaves.
void VAv1DecodePartition(VAv1DecoderState& s, VAv1SymbolDecoder& d, int miRow, int miCol, int bSize);
