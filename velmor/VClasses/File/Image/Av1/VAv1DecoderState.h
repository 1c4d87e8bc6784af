// The AV1 decoder's one state block: a copy of the sequence header, the frame header's fields and
// derived values, the current tile's working fields, and the per-frame arrays with the plane
// layout. One decode call owns one state; the arrays are remade for every frame header.
#pragma once

#include "Base/Buffer/VByteBuffer.h"
#include "File/Image/Av1/VAv1CdfContext.h"
#include "File/Image/Av1/VAv1SequenceHeader.h"

#include <cstdint>

inline constexpr int kAv1MaxTileCols = 64;
inline constexpr int kAv1MaxTileRows = 64;
inline constexpr int kAv1MaxSegments = 8;
inline constexpr int kAv1SegLvlMax = 8;
// Frame arrays are refused above these sizes: MI positions (MiStride x MiRowsAlloc) and samples
// per plane (PlaneStride x PlaneAllocHeight).
inline constexpr int64_t kAv1MaxMiPositions = int64_t(1) << 25;
inline constexpr int64_t kAv1MaxPlaneSamples = int64_t(1) << 29;
inline constexpr int32_t kAv1MaxFrameDimension = 65536;

enum : uint8_t { kAv1KeyFrame = 0, kAv1InterFrame = 1, kAv1IntraOnlyFrame = 2, kAv1SwitchFrame = 3 };
enum : uint8_t {
    kAv1RestoreNone = 0,
    kAv1RestoreWiener = 1,
    kAv1RestoreSgrproj = 2,
    kAv1RestoreSwitchable = 3
};
enum : uint8_t { kAv1Only4x4 = 0, kAv1TxModeLargest = 1, kAv1TxModeSelect = 2 };

struct VAv1DecoderState {
    VAv1SequenceHeader seq;  // copied in before every frame header

    // Frame type and flags.
    uint8_t SeenFrameHeader;
    uint8_t show_frame;
    uint8_t showable_frame;
    uint8_t frame_type;
    uint8_t FrameIsIntra;
    uint8_t disable_cdf_update;
    uint8_t disable_frame_end_update_cdf;
    uint8_t allow_screen_content_tools;
    uint8_t force_integer_mv;
    uint8_t allow_intrabc;

    // Sizes.
    int32_t FrameWidth;
    int32_t FrameHeight;
    int32_t UpscaledWidth;
    int32_t RenderWidth;
    int32_t RenderHeight;
    uint8_t use_superres;
    int32_t SuperresDenom;
    int32_t MiCols;
    int32_t MiRows;
    int32_t MiStride;  // set by VAv1AllocFrameBuffers
    int32_t MiRowsAlloc;

    // Tiles.
    int32_t TileCols;
    int32_t TileRows;
    int32_t TileColsLog2;
    int32_t TileRowsLog2;
    int32_t TileSizeBytes;
    int32_t context_update_tile_id;
    int32_t MiColStarts[kAv1MaxTileCols + 1];
    int32_t MiRowStarts[kAv1MaxTileRows + 1];

    // Quantiser.
    int32_t base_q_idx;
    int32_t DeltaQYDc;
    int32_t DeltaQUDc;
    int32_t DeltaQUAc;
    int32_t DeltaQVDc;
    int32_t DeltaQVAc;
    uint8_t using_qmatrix;
    int32_t qm_y;
    int32_t qm_u;
    int32_t qm_v;
    int32_t SegQMLevel[3][kAv1MaxSegments];

    // Segmentation.
    uint8_t segmentation_enabled;
    uint8_t segmentation_update_map;
    uint8_t SegIdPreSkip;
    int32_t LastActiveSegId;
    uint8_t FeatureEnabled[kAv1MaxSegments][kAv1SegLvlMax];
    int16_t FeatureData[kAv1MaxSegments][kAv1SegLvlMax];
    uint8_t LosslessArray[kAv1MaxSegments];
    uint8_t CodedLossless;
    uint8_t AllLossless;

    // Block-level quantiser and loop-filter deltas.
    uint8_t delta_q_present;
    int32_t delta_q_res;
    uint8_t delta_lf_present;
    int32_t delta_lf_res;
    uint8_t delta_lf_multi;

    // Loop filter.
    int32_t loop_filter_level[4];
    int32_t loop_filter_sharpness;
    uint8_t loop_filter_delta_enabled;
    int32_t loop_filter_ref_deltas[8];
    int32_t loop_filter_mode_deltas[2];

    // CDEF.
    int32_t CdefDamping;
    int32_t cdef_bits;
    int32_t cdef_y_pri_strength[8];
    int32_t cdef_y_sec_strength[8];
    int32_t cdef_uv_pri_strength[8];
    int32_t cdef_uv_sec_strength[8];

    // Loop restoration.
    uint8_t UsesLr;
    int32_t FrameRestorationType[3];
    int32_t LoopRestorationSize[3];

    int32_t TxMode;
    uint8_t reduced_tx_set;

    // The current tile.
    int32_t MiRowStart;
    int32_t MiRowEnd;
    int32_t MiColStart;
    int32_t MiColEnd;
    int32_t CurrentQIndex;
    uint8_t ReadDeltas;
    int32_t DeltaLF[4];
    int32_t RefSgrXqd[3][2];
    int32_t RefLrWiener[3][2][3];
    // BlockDecoded[plane][row + 1][col + 1] for the current superblock's units, rows and columns
    // -1 to 34 of the plane's 4x4 units.
    uint8_t BlockDecoded[3][36][36];

    // The current block; every block overwrites these.
    int32_t MiRow;
    int32_t MiCol;
    int32_t MiSize;
    uint8_t HasChroma;
    uint8_t AvailU;
    uint8_t AvailL;
    uint8_t AvailUChroma;
    uint8_t AvailLChroma;
    int32_t segment_id;
    uint8_t Lossless;
    uint8_t skip;
    uint8_t is_inter;
    uint8_t use_intrabc;
    int32_t YMode;
    int32_t UVMode;
    int32_t AngleDeltaY;
    int32_t AngleDeltaUV;
    int32_t CflAlphaU;
    int32_t CflAlphaV;
    int32_t PaletteSizeY;
    int32_t PaletteSizeUV;
    uint16_t palette_colors_y[8];  // ascending
    uint16_t palette_colors_u[8];  // ascending
    uint16_t palette_colors_v[8];
    // Colour indices of the block's luma and chroma samples, row stride 64.
    uint8_t ColorMapY[64 * 64];
    uint8_t ColorMapUV[64 * 64];
    uint8_t use_filter_intra;
    int32_t filter_intra_mode;
    int32_t TxSize;
    int16_t Mv[2];  // intra block copy vector: row, column in 1/8 samples
    // The horizontal pass of an intra block copy prediction: (h + 1) rows of w values.
    int32_t BlockCopyRows[129 * 128];
    int32_t PlaneTxType;
    int32_t MaxLumaW;
    int32_t MaxLumaH;
    // Dequantised coefficients and the inverse transform's output, 64 x 64 each with a row stride
    // of 64; only the top-left 32 x 32 of Dequant is ever coded. The coefficient reader writes
    // Dequant: its nonzero coefficients, dequantised as their signs are read, into rows it has
    // cleared across the block's coded width.
    int32_t Dequant[64 * 64];
    // The rows of Dequant, from the top, the inverse transform reads (a multiple of 4): the rows
    // below are taken as zero without being read or written. The coefficient reader sets it to the
    // last coefficient's row rounded up to four (within the block); rows below keep an earlier
    // block's values.
    int32_t DequantRows = 32;
    int32_t Residual[64 * 64];

    // Per-frame arrays (VAv1AllocFrameBuffers).
    VAv1CdfContext* FrameCdfs;
    VAv1CdfContext* TileCdfs;
    VAv1CdfContext* SavedCdfs;
    // MiStride x MiRowsAlloc entries each.
    uint8_t* MiSizes;
    uint8_t* Skips;
    uint8_t* SegmentIds;
    uint8_t* IsInters;
    uint8_t* YModes;
    uint8_t* UVModes;
    uint8_t* InterTxSizes;
    uint8_t* TxTypes;
    uint8_t* CdefIdx;  // 0xFF: not yet read
    uint32_t* DeltaLFs;
    uint32_t* Mvs;
    uint8_t* PaletteSizes[2];   // with allow_screen_content_tools only
    uint8_t* PaletteColors[2];  // 16 bytes per MI
    uint8_t* LoopfilterTxSizes[3];
    // Entropy contexts per plane: MiStride bytes above, MiRowsAlloc bytes left.
    uint8_t* AboveLevelContext[3];
    uint8_t* AboveDcContext[3];
    uint8_t* LeftLevelContext[3];
    uint8_t* LeftDcContext[3];
    // Loop-restoration units per plane in use.
    int32_t LrUnitRows[3];
    int32_t LrUnitCols[3];
    uint8_t* LrType[3];
    int8_t* LrWiener[3];  // 6 per unit: pass x 3 + index
    uint8_t* LrSgrSet[3];
    int8_t* LrSgrXqd[3];  // 2 per unit
    // Planes of 16-bit samples; sample (x, y) is at y x PlaneStride + x. Each plane is the data of
    // a VByteBuffer block (VAv1AllocPlane), so the finished frame can become the picture's.
    int32_t PlaneStride[3];
    int32_t PlaneAllocHeight[3];
    uint16_t* CurrFrame[3];
    uint16_t* FilteredFrame[3];  // only with CDEF, loop restoration or superres in effect
};

// Makes the frame's arrays for the frame header in the state, freeing earlier ones first; false
// (with nothing allocated) for too many MI positions or samples, or when memory runs out.
[[nodiscard]] bool VAv1AllocFrameBuffers(VAv1DecoderState& state);
// Frees every frame array and nulls its pointer.
void VAv1FreeFrameBuffers(VAv1DecoderState& state);

// A plane of samples (zeroed when zero is set) as the data of a VByteBuffer block with one
// reference; null when memory runs out or samples is not in 1 .. kAv1MaxPlaneSamples.
[[nodiscard]] uint16_t* VAv1AllocPlane(int64_t samples, bool zero);
// Frees a plane from VAv1AllocPlane (null is fine) and nulls the pointer.
void VAv1FreePlane(uint16_t*& plane);
// Hands a plane from VAv1AllocPlane to out (which drops what it held) and nulls the pointer.
void VAv1TakePlane(uint16_t*& plane, VByteBuffer& out);
// Tests: every plane VAv1AllocPlane makes without zeroing starts filled with marker (0 .. 65535),
// so that a sample the decoder never wrote, or read before writing, shows; -1 turns it off.
void VAv1SetPlaneMarkerForTesting(int32_t marker);
