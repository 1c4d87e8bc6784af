/*
 * Reads one AV1 frame header, bit by bit, into the decoder state and then makes the frame's
 * buffers and default CDFs. Only intra frames get through; the rest are refused. The helpers run
 * in bitstream order, and each decides which fields are present from values that earlier helpers
 * stored, so neither their order nor a read whose value is dropped can change without shifting
 * every later field. Running out of bits is recorded in the reader and tested once after the last
 * field, before memory is taken.
 */
#include "File/Image/Av1/VAv1FrameHeader.h"

#include "File/Image/Av1/VAv1PixelLimit.h"

#include <algorithm>
#include <cstring>

namespace {

// Tile limits in luma samples. Av1ReadTileInfo shifts them down to superblocks: 4096 wide is 64
// superblocks of 64 samples or 32 of 128, and the area is 2304 or 576 superblocks.
constexpr int kAv1MaxTileWidth = 4096;
constexpr int kAv1MaxTileArea = 4096 * 2304;
// An enabled feature at this index or above sets SegIdPreSkip.
constexpr int kAv1SegLvlRefFrame = 5;
constexpr int kAv1MaxLoopFilter = 63;
// This table and the next two are indexed by feature number. Widths leave out the sign bit, and
// the last two features have no data: their enabled bit is all they carry.
constexpr int kAv1SegmentationFeatureBits[kAv1SegLvlMax] = {8, 6, 6, 6, 6, 3, 0, 0};
constexpr int kAv1SegmentationFeatureSigned[kAv1SegLvlMax] = {1, 1, 1, 1, 1, 0, 0, 0};
// Signed features are clamped to both signs of the limit. A 9-bit signed value spans -256 to 255,
// so only -256 changes, to -255.
constexpr int kAv1SegmentationFeatureMax[kAv1SegLvlMax] = {
    255, kAv1MaxLoopFilter, kAv1MaxLoopFilter, kAv1MaxLoopFilter, kAv1MaxLoopFilter, 7, 0, 0};
// Indexed by the two-bit type in the stream, whose order differs from the enum's: coded 1 is
// switchable (3), coded 2 is Wiener (1) and coded 3 is self-guided (2).
constexpr uint8_t kAv1RemapLrType[4] = {kAv1RestoreNone, kAv1RestoreSwitchable, kAv1RestoreWiener,
                                        kAv1RestoreSgrproj};
// Every frame starts from these, as no reference frame's deltas are inherited. Entry 0 belongs to
// intra blocks.
constexpr int32_t kAv1DefaultRefDeltas[8] = {1, 0, 0, 0, -1, 0, -1, -1};

// tile_log2: the smallest k with blkSize << k >= target.
[[nodiscard]] int Av1TileLog2(int blkSize, int target) {
    // The 64-bit shift cannot overflow for the sizes used here, and blkSize must be positive or
    // the loop would not end. For blkSize 1 and target 5 the result is 3, since 1 << 2 is only 4.
    int k = 0;
    while ((int64_t(blkSize) << k) < target) ++k;
    return k;
}

// The frame header's opening: frame type, flags, ids and order hints, up to the frame size.
[[nodiscard]] bool Av1ReadFrameTypeAndFlags(VAv1DecoderState& s, VAv1BitReader& r, int temporalId,
                                            int spatialId) {
    const VAv1SequenceHeader& seq = s.seq;
    // Stays 1 for reduced still headers and shown key frames, which imply it without a bit. It is
    // used only to decide whether the reference order hints are present.
    uint32_t errorResilientMode = 1;
    if (seq.reduced_still_picture_header) {
        s.frame_type = kAv1KeyFrame;
        s.show_frame = 1;
        s.showable_frame = 0;
    } else {
        if (VAv1ReadHeaderBit(r)) return false;  // show_existing_frame: nothing is kept to show
        s.frame_type = uint8_t(VAv1ReadHeaderBits(r, 2));
        // Inter and switch frames end here, so everything below may assume an intra frame.
        if (s.frame_type != kAv1KeyFrame && s.frame_type != kAv1IntraOnlyFrame) return false;
        s.show_frame = uint8_t(VAv1ReadHeaderBit(r));
        if (s.show_frame && seq.decoder_model_info_present_flag && !seq.equal_picture_interval)
            (void)VAv1ReadHeaderBits(r, seq.frame_presentation_time_length_minus_1 + 1);
        if (s.show_frame) {
            // A shown frame carries no bit for this: the value is 0 for a key frame and 1 for an
            // intra-only one. Av1SkipFilmGrainParams needs it later.
            s.showable_frame = s.frame_type != kAv1KeyFrame;
        } else {
            s.showable_frame = uint8_t(VAv1ReadHeaderBit(r));
        }
        if (!(s.frame_type == kAv1KeyFrame && s.show_frame)) errorResilientMode = VAv1ReadHeaderBit(r);
    }
    s.FrameIsIntra = 1;
    s.disable_cdf_update = uint8_t(VAv1ReadHeaderBit(r));
    // The sequence value 2 leaves the choice to each frame; 0 or 1 fixes it for all of them.
    if (seq.seq_force_screen_content_tools == 2) {
        s.allow_screen_content_tools = uint8_t(VAv1ReadHeaderBit(r));
    } else {
        s.allow_screen_content_tools = seq.seq_force_screen_content_tools;
    }
    // The bit's value is dropped because intra frames force the result to 1, but it still has to
    // be consumed.
    if (s.allow_screen_content_tools && seq.seq_force_integer_mv == 2) (void)VAv1ReadHeaderBit(r);
    s.force_integer_mv = 1;  // always for intra frames
    if (seq.frame_id_numbers_present_flag)
        (void)VAv1ReadHeaderBits(r, seq.additional_frame_id_length + seq.delta_frame_id_length);
    // Without the override the frame takes the sequence's maximum size.
    uint32_t frameSizeOverride = 0;
    if (!seq.reduced_still_picture_header) frameSizeOverride = VAv1ReadHeaderBit(r);
    (void)VAv1ReadHeaderBits(r, seq.OrderHintBits);                     // order_hint
    if (seq.decoder_model_info_present_flag && VAv1ReadHeaderBit(r)) {  // buffer_removal_time_present_flag
        for (int op = 0; op <= seq.operating_points_cnt_minus_1; ++op) {
            if (!seq.decoder_model_present_for_this_op[op]) continue;
            // The low eight bits of idc name temporal layers and the bits from 8 up spatial ones;
            // 0 covers everything. With idc 0x103, temporal layer 1 and spatial layer 0 hit bits 1
            // and 8, so the removal time is present.
            const uint32_t idc = seq.operating_point_idc[op];
            const bool inTemporal = (idc >> temporalId) & 1;
            const bool inSpatial = (idc >> (spatialId + 8)) & 1;
            if (idc == 0 || (inTemporal && inSpatial))
                (void)VAv1ReadHeaderBits(r, seq.buffer_removal_time_length_minus_1 + 1);
        }
    }
    // A shown key frame refreshes all eight reference slots and codes no mask. Any other mask than
    // 0xff can bring one order hint per slot, read past below.
    uint32_t refreshFrameFlags = 0xff;
    if (!(s.frame_type == kAv1KeyFrame && s.show_frame)) refreshFrameFlags = VAv1ReadHeaderBits(r, 8);
    if (refreshFrameFlags != 0xff && errorResilientMode && seq.enable_order_hint) {
        for (int i = 0; i < 8; ++i) (void)VAv1ReadHeaderBits(r, seq.OrderHintBits);  // ref_order_hint
    }

    // frame_size with superres_params, then the limits before anything is made for the frame.
    int64_t width = seq.max_frame_width;
    int64_t height = seq.max_frame_height;
    if (frameSizeOverride) {
        width = int64_t(VAv1ReadHeaderBits(r, seq.frame_width_bits)) + 1;
        height = int64_t(VAv1ReadHeaderBits(r, seq.frame_height_bits)) + 1;
    }
    s.use_superres = seq.enable_superres ? uint8_t(VAv1ReadHeaderBit(r)) : 0;
    // The denominator is 9 to 16 over a fixed 8, so 16 halves the coded width; 8 means no scaling.
    s.SuperresDenom = s.use_superres ? int32_t(VAv1ReadHeaderBits(r, 3)) + 9 : 8;
    // Testing each side first bounds the product below to 2^32, well within 64 bits.
    if (width < 1 || height < 1 || width > kAv1MaxFrameDimension || height > kAv1MaxFrameDimension)
        return false;
    if (width * height > VAv1PixelLimit()) return false;
    s.UpscaledWidth = int32_t(width);
    s.FrameHeight = int32_t(height);
    // The coded width never drops below 16 samples, or below the upscaled width when that is
    // narrower: the lower bound of superres_params (AV1 5.9.8), which the reference decoders keep.
    const int64_t minWidth = std::min<int64_t>(16, width);
    // Division rounded to nearest: width 1920 with denominator 16 gives 960. Width 20 would give
    // 10 and is raised to 16. With denominator 8 the width comes back unchanged.
    s.FrameWidth = int32_t(std::max(minWidth, (width * 8 + s.SuperresDenom / 2) / s.SuperresDenom));
    // MI units are 4 samples, but the counts are rounded up to whole 8-sample steps and so are
    // even: a width of 100 gives 26 units, covering 104 samples.
    s.MiCols = 2 * ((s.FrameWidth + 7) >> 3);
    s.MiRows = 2 * ((s.FrameHeight + 7) >> 3);
    // render_size
    if (VAv1ReadHeaderBit(r)) {
        // The render size is only recorded; VAv1AllocFrameBuffers lays out the planes from the MI
        // counts and UpscaledWidth.
        s.RenderWidth = int32_t(VAv1ReadHeaderBits(r, 16)) + 1;
        s.RenderHeight = int32_t(VAv1ReadHeaderBits(r, 16)) + 1;
    } else {
        s.RenderWidth = s.UpscaledWidth;
        s.RenderHeight = s.FrameHeight;
    }
    // Intra block copy is read on frames coded without superres. Frames at most 16 wide keep
    // their width under superres, so a test of the two widths would read the flag there as
    // well; the reference decoders test use_superres, which decides how every later field lines up.
    s.allow_intrabc = 0;
    // Has to be settled before the delta, loop filter, CDEF and restoration helpers run, since
    // each of them leaves out fields when it is set.
    if (s.allow_screen_content_tools && !s.use_superres) s.allow_intrabc = uint8_t(VAv1ReadHeaderBit(r));
    // In these two cases the flag is implied to be 1 and no bit is present.
    if (seq.reduced_still_picture_header || s.disable_cdf_update) {
        s.disable_frame_end_update_cdf = 1;
    } else {
        s.disable_frame_end_update_cdf = uint8_t(VAv1ReadHeaderBit(r));
    }
    return true;
}

// Splits the frame into tiles, either evenly or with explicit sizes. Both ways fill MiColStarts
// and MiRowStarts with ascending MI positions plus one closing entry, so tile i spans entry i up
// to entry i + 1.
[[nodiscard]] bool Av1ReadTileInfo(VAv1DecoderState& s, VAv1BitReader& r) {
    const bool sb128 = s.seq.use_128x128_superblock;
    // Rounded up, so a partial superblock at the right or bottom edge counts as one.
    const int sbCols = sb128 ? (s.MiCols + 31) >> 5 : (s.MiCols + 15) >> 4;
    const int sbRows = sb128 ? (s.MiRows + 31) >> 5 : (s.MiRows + 15) >> 4;
    const int sbShift = sb128 ? 5 : 4;
    // Log2 of the superblock's side in samples: an MI unit is 4 samples, hence 2 more than the
    // shift in MI units.
    const int sbSize = sbShift + 2;
    const int maxTileWidthSb = kAv1MaxTileWidth >> sbSize;
    int maxTileAreaSb = kAv1MaxTileArea >> (2 * sbSize);
    // The fewest column doublings that keep a tile within the width limit: 100 superblocks of 64
    // samples need 1, since 64 << 1 covers them.
    const int minLog2TileCols = Av1TileLog2(maxTileWidthSb, sbCols);
    const int maxLog2TileCols = Av1TileLog2(1, std::min(sbCols, kAv1MaxTileCols));
    const int maxLog2TileRows = Av1TileLog2(1, std::min(sbRows, kAv1MaxTileRows));
    // The total split must satisfy the area limit, and can't be smaller than the column split
    // already required.
    const int minLog2Tiles = std::max(minLog2TileCols, Av1TileLog2(maxTileAreaSb, sbRows * sbCols));
    if (VAv1ReadHeaderBit(r)) {  // uniform_tile_spacing_flag
        // Each 1 bit doubles the column count and a 0 stops. At the maximum no stop bit is
        // present, so the limit must be tested before the read.
        s.TileColsLog2 = minLog2TileCols;
        while (s.TileColsLog2 < maxLog2TileCols && VAv1ReadHeaderBit(r)) ++s.TileColsLog2;
        // Rounding up may leave fewer tiles than 1 << TileColsLog2: 5 superblocks with log2 2 give
        // width 2 and three tiles. TileColsLog2 still stays 2, because it sets the width of the
        // tile id read below.
        const int tileWidthSb = (sbCols + (1 << s.TileColsLog2) - 1) >> s.TileColsLog2;
        if (tileWidthSb < 1) return false;
        int i = 0;
        for (int startSb = 0; startSb < sbCols; startSb += tileWidthSb) {
            // Keeps the last array slot free for the closing entry.
            if (i >= kAv1MaxTileCols) return false;
            s.MiColStarts[i++] = startSb << sbShift;
        }
        // The last tile ends at the frame's MI count, not at a superblock multiple.
        s.MiColStarts[i] = s.MiCols;
        s.TileCols = i;
        // Rows only have to supply the part of the minimum split that the columns have not.
        s.TileRowsLog2 = std::max(minLog2Tiles - s.TileColsLog2, 0);
        while (s.TileRowsLog2 < maxLog2TileRows && VAv1ReadHeaderBit(r)) ++s.TileRowsLog2;
        const int tileHeightSb = (sbRows + (1 << s.TileRowsLog2) - 1) >> s.TileRowsLog2;
        if (tileHeightSb < 1) return false;
        i = 0;
        for (int startSb = 0; startSb < sbRows; startSb += tileHeightSb) {
            if (i >= kAv1MaxTileRows) return false;
            s.MiRowStarts[i++] = startSb << sbShift;
        }
        s.MiRowStarts[i] = s.MiRows;
        s.TileRows = i;
    } else {
        // The widest column is tracked because the height limit below is derived from it.
        int widestTileSb = 0;
        int i = 0;
        for (int startSb = 0; startSb < sbCols; ++i) {
            if (i >= kAv1MaxTileCols) return false;
            s.MiColStarts[i] = startSb << sbShift;
            // The coded value is below maxWidth, so sizeSb is 1 to maxWidth: the loop always
            // advances and never passes sbCols.
            const int maxWidth = std::min(sbCols - startSb, maxTileWidthSb);
            const int sizeSb = int(VAv1ReadHeaderNs(r, uint32_t(maxWidth))) + 1;
            widestTileSb = std::max(sizeSb, widestTileSb);
            startSb += sizeSb;
        }
        s.MiColStarts[i] = s.MiCols;
        s.TileCols = i;
        s.TileColsLog2 = Av1TileLog2(1, s.TileCols);
        if (minLog2Tiles > 0) {
            // The area limit here follows the frame's size. For 100 x 60 superblocks of 64 samples
            // minLog2Tiles is 2, so the limit is 6000 >> 3 = 750; with a widest column of 50,
            // tiles may be 15 superblocks high.
            maxTileAreaSb = (sbRows * sbCols) >> (minLog2Tiles + 1);
        } else {
            maxTileAreaSb = sbRows * sbCols;
        }
        // At least one superblock, so that the row loop always has a size to read.
        const int maxTileHeightSb = std::max(maxTileAreaSb / widestTileSb, 1);
        i = 0;
        for (int startSb = 0; startSb < sbRows; ++i) {
            if (i >= kAv1MaxTileRows) return false;
            s.MiRowStarts[i] = startSb << sbShift;
            const int maxHeight = std::min(sbRows - startSb, maxTileHeightSb);
            startSb += int(VAv1ReadHeaderNs(r, uint32_t(maxHeight))) + 1;
        }
        s.MiRowStarts[i] = s.MiRows;
        s.TileRows = i;
        s.TileRowsLog2 = Av1TileLog2(1, s.TileRows);
    }
    // A frame with a single tile codes neither field; the zeros stand for that case.
    s.context_update_tile_id = 0;
    s.TileSizeBytes = 0;
    if (s.TileColsLog2 > 0 || s.TileRowsLog2 > 0) {
        s.context_update_tile_id = int32_t(VAv1ReadHeaderBits(r, s.TileRowsLog2 + s.TileColsLog2));
        s.TileSizeBytes = int32_t(VAv1ReadHeaderBits(r, 2)) + 1;
    }
    return true;
}

// Reads the base index and the per-plane offsets. Av1DeriveLossless needs all of them, as one
// nonzero offset rules out lossless coding.
void Av1ReadQuantizationParams(VAv1DecoderState& s, VAv1BitReader& r) {
    const VAv1SequenceHeader& seq = s.seq;
    s.base_q_idx = int32_t(VAv1ReadHeaderBits(r, 8));
    s.DeltaQYDc = VAv1ReadDeltaQ(r);
    // Monochrome frames keep these zeros, so the absent planes cannot spoil the lossless test.
    s.DeltaQUDc = s.DeltaQUAc = s.DeltaQVDc = s.DeltaQVAc = 0;
    if (seq.NumPlanes > 1) {
        // Without a separate V delta, V copies U's two offsets.
        const uint32_t diffUvDelta = seq.separate_uv_delta_q ? VAv1ReadHeaderBit(r) : 0;
        s.DeltaQUDc = VAv1ReadDeltaQ(r);
        s.DeltaQUAc = VAv1ReadDeltaQ(r);
        if (diffUvDelta) {
            s.DeltaQVDc = VAv1ReadDeltaQ(r);
            s.DeltaQVAc = VAv1ReadDeltaQ(r);
        } else {
            s.DeltaQVDc = s.DeltaQUDc;
            s.DeltaQVAc = s.DeltaQUAc;
        }
    }
    s.using_qmatrix = uint8_t(VAv1ReadHeaderBit(r));
    s.qm_y = s.qm_u = s.qm_v = 0;
    if (s.using_qmatrix) {
        s.qm_y = int32_t(VAv1ReadHeaderBits(r, 4));
        s.qm_u = int32_t(VAv1ReadHeaderBits(r, 4));
        // Whether V has its own matrix level depends on the sequence flag alone, not on
        // diffUvDelta.
        s.qm_v = seq.separate_uv_delta_q ? int32_t(VAv1ReadHeaderBits(r, 4)) : s.qm_u;
    }
}

void Av1ReadSegmentationParams(VAv1DecoderState& s, VAv1BitReader& r) {
    // Cleared for every frame, since the state may still hold an earlier frame's features and the
    // derivation at the end scans them even with segmentation off.
    std::memset(s.FeatureEnabled, 0, sizeof s.FeatureEnabled);
    std::memset(s.FeatureData, 0, sizeof s.FeatureData);
    s.segmentation_enabled = uint8_t(VAv1ReadHeaderBit(r));
    s.segmentation_update_map = 0;
    if (s.segmentation_enabled) {
        // Without a primary reference frame the map and the data are always sent.
        s.segmentation_update_map = 1;
        for (int i = 0; i < kAv1MaxSegments; ++i) {
            for (int j = 0; j < kAv1SegLvlMax; ++j) {
                const uint32_t enabled = VAv1ReadHeaderBit(r);
                s.FeatureEnabled[i][j] = uint8_t(enabled);
                int32_t clipped = 0;
                if (enabled) {
                    const int bits = kAv1SegmentationFeatureBits[j];
                    const int limit = kAv1SegmentationFeatureMax[j];
                    if (kAv1SegmentationFeatureSigned[j]) {
                        // The extra bit is the sign.
                        clipped = std::clamp(VAv1ReadHeaderSu(r, 1 + bits), -limit, limit);
                    } else {
                        // For the features without data the limit is 0, so the stored value is 0.
                        clipped = std::clamp(int32_t(VAv1ReadHeaderBits(r, bits)), 0, limit);
                    }
                }
                s.FeatureData[i][j] = int16_t(clipped);
            }
        }
    }
    // Segments are scanned upwards, so the last hit is the highest segment with a feature: with
    // features in 0 and 3 the result is 3.
    s.SegIdPreSkip = 0;
    s.LastActiveSegId = 0;
    for (int i = 0; i < kAv1MaxSegments; ++i) {
        for (int j = 0; j < kAv1SegLvlMax; ++j) {
            if (!s.FeatureEnabled[i][j]) continue;
            s.LastActiveSegId = i;
            if (j >= kAv1SegLvlRefFrame) s.SegIdPreSkip = 1;
        }
    }
}

void Av1ReadDeltaParams(VAv1DecoderState& s, VAv1BitReader& r) {
    s.delta_q_res = 0;
    s.delta_q_present = 0;
    // A base index of 0 codes no block-level deltas, and the loop-filter deltas are present only
    // along with the quantiser's.
    if (s.base_q_idx > 0) s.delta_q_present = uint8_t(VAv1ReadHeaderBit(r));
    if (s.delta_q_present) s.delta_q_res = int32_t(VAv1ReadHeaderBits(r, 2));
    s.delta_lf_present = 0;
    s.delta_lf_res = 0;
    s.delta_lf_multi = 0;
    if (s.delta_q_present) {
        // With intra block copy the loop filter is off, so its deltas are not coded.
        if (!s.allow_intrabc) s.delta_lf_present = uint8_t(VAv1ReadHeaderBit(r));
        if (s.delta_lf_present) {
            s.delta_lf_res = int32_t(VAv1ReadHeaderBits(r, 2));
            s.delta_lf_multi = uint8_t(VAv1ReadHeaderBit(r));
        }
    }
}

// The lossless derivations: LosslessArray, CodedLossless, AllLossless and SegQMLevel.
void Av1DeriveLossless(VAv1DecoderState& s) {
    // Holds until one segment turns out not to be lossless. All eight are tested even without
    // segmentation, when each simply has base_q_idx.
    s.CodedLossless = 1;
    std::memset(s.SegQMLevel, 0, sizeof s.SegQMLevel);
    const bool noDeltas =
        s.DeltaQYDc == 0 && s.DeltaQUAc == 0 && s.DeltaQUDc == 0 && s.DeltaQVAc == 0 && s.DeltaQVDc == 0;
    for (int seg = 0; seg < kAv1MaxSegments; ++seg) {
        // get_qindex(1, seg): the segment's alternative quantiser applies on top of base_q_idx.
        int32_t qindex = s.base_q_idx;
        // Feature 0 is an offset: base 10 with data -20 clamps to 0, which makes that segment
        // lossless if no plane has an offset.
        if (s.segmentation_enabled && s.FeatureEnabled[seg][0])
            qindex = std::clamp(s.base_q_idx + s.FeatureData[seg][0], 0, 255);
        s.LosslessArray[seg] = qindex == 0 && noDeltas;
        if (!s.LosslessArray[seg]) s.CodedLossless = 0;
        if (s.using_qmatrix) {
            // Level 15 means that no matrix is applied, as lossless segments require.
            s.SegQMLevel[0][seg] = s.LosslessArray[seg] ? 15 : s.qm_y;
            s.SegQMLevel[1][seg] = s.LosslessArray[seg] ? 15 : s.qm_u;
            s.SegQMLevel[2][seg] = s.LosslessArray[seg] ? 15 : s.qm_v;
        }
    }
    // Superres keys this on use_superres too (see allow_intrabc): a narrow lossless frame coded
    // with superres still reads its restoration parameters.
    s.AllLossless = s.CodedLossless && !s.use_superres;
}

void Av1ReadLoopFilterParams(VAv1DecoderState& s, VAv1BitReader& r) {
    // The defaults are stored before the early return, so a frame without these fields ends up
    // with level 0, which is no filtering, and not with an earlier frame's values.
    std::memset(s.loop_filter_level, 0, sizeof s.loop_filter_level);
    std::memcpy(s.loop_filter_ref_deltas, kAv1DefaultRefDeltas, sizeof s.loop_filter_ref_deltas);
    s.loop_filter_mode_deltas[0] = s.loop_filter_mode_deltas[1] = 0;
    s.loop_filter_sharpness = 0;
    s.loop_filter_delta_enabled = 0;
    if (s.CodedLossless || s.allow_intrabc) return;
    s.loop_filter_level[0] = int32_t(VAv1ReadHeaderBits(r, 6));
    s.loop_filter_level[1] = int32_t(VAv1ReadHeaderBits(r, 6));
    // Chroma levels are coded only if a luma level is nonzero; otherwise they stay 0.
    if (s.seq.NumPlanes > 1 && (s.loop_filter_level[0] || s.loop_filter_level[1])) {
        s.loop_filter_level[2] = int32_t(VAv1ReadHeaderBits(r, 6));
        s.loop_filter_level[3] = int32_t(VAv1ReadHeaderBits(r, 6));
    }
    s.loop_filter_sharpness = int32_t(VAv1ReadHeaderBits(r, 3));
    s.loop_filter_delta_enabled = uint8_t(VAv1ReadHeaderBit(r));
    if (s.loop_filter_delta_enabled && VAv1ReadHeaderBit(r)) {  // loop_filter_delta_update
        // Only flagged entries are replaced; the others keep the defaults set above.
        for (int i = 0; i < 8; ++i) {
            if (VAv1ReadHeaderBit(r)) s.loop_filter_ref_deltas[i] = VAv1ReadHeaderSu(r, 7);
        }
        for (int i = 0; i < 2; ++i) {
            if (VAv1ReadHeaderBit(r)) s.loop_filter_mode_deltas[i] = VAv1ReadHeaderSu(r, 7);
        }
    }
}

void Av1ReadCdefParams(VAv1DecoderState& s, VAv1BitReader& r) {
    std::memset(s.cdef_y_pri_strength, 0, sizeof s.cdef_y_pri_strength);
    std::memset(s.cdef_y_sec_strength, 0, sizeof s.cdef_y_sec_strength);
    std::memset(s.cdef_uv_pri_strength, 0, sizeof s.cdef_uv_pri_strength);
    std::memset(s.cdef_uv_sec_strength, 0, sizeof s.cdef_uv_sec_strength);
    s.cdef_bits = 0;
    // A frame that skips these fields keeps one strength set of zeros and the smallest damping;
    // coded damping is 3 to 6.
    s.CdefDamping = 3;
    if (s.CodedLossless || s.allow_intrabc || !s.seq.enable_cdef) return;
    s.CdefDamping = int32_t(VAv1ReadHeaderBits(r, 2)) + 3;
    s.cdef_bits = int32_t(VAv1ReadHeaderBits(r, 2));
    // cdef_bits is the width of an index into the sets, so there are 1, 2, 4 or 8 of them.
    for (int i = 0; i < (1 << s.cdef_bits); ++i) {
        s.cdef_y_pri_strength[i] = int32_t(VAv1ReadHeaderBits(r, 4));
        s.cdef_y_sec_strength[i] = int32_t(VAv1ReadHeaderBits(r, 2));
        // The two bits stand for strengths 0, 1, 2 and 4; there is no strength 3.
        if (s.cdef_y_sec_strength[i] == 3) s.cdef_y_sec_strength[i] = 4;
        if (s.seq.NumPlanes > 1) {
            s.cdef_uv_pri_strength[i] = int32_t(VAv1ReadHeaderBits(r, 4));
            s.cdef_uv_sec_strength[i] = int32_t(VAv1ReadHeaderBits(r, 2));
            if (s.cdef_uv_sec_strength[i] == 3) s.cdef_uv_sec_strength[i] = 4;
        }
    }
}

void Av1ReadLrParams(VAv1DecoderState& s, VAv1BitReader& r) {
    const VAv1SequenceHeader& seq = s.seq;
    for (int p = 0; p < 3; ++p) {
        s.FrameRestorationType[p] = kAv1RestoreNone;
        s.LoopRestorationSize[p] = 0;
    }
    s.UsesLr = 0;
    // Tests AllLossless where the two filters before it test CodedLossless: a losslessly coded
    // frame that is upscaled may still be restored.
    if (s.AllLossless || s.allow_intrabc || !seq.enable_restoration) return;
    bool usesChromaLr = false;
    for (int p = 0; p < seq.NumPlanes; ++p) {
        s.FrameRestorationType[p] = kAv1RemapLrType[VAv1ReadHeaderBits(r, 2)];
        if (s.FrameRestorationType[p] != kAv1RestoreNone) {
            s.UsesLr = 1;
            if (p > 0) usesChromaLr = true;
        }
    }
    // Sizes stay 0 when no plane is restored, and Av1AllocRestorationUnits makes nothing.
    if (!s.UsesLr) return;
    // With 64-sample superblocks the shift is 0, 1 or 2, for units of 64, 128 or 256 samples. With
    // 128-sample ones it is 1 or 2, so a unit is never smaller than a superblock.
    int lrUnitShift = int(VAv1ReadHeaderBit(r));
    if (seq.use_128x128_superblock) {
        ++lrUnitShift;
    } else if (lrUnitShift) {
        lrUnitShift += int(VAv1ReadHeaderBit(r));  // lr_unit_extra_shift
    }
    s.LoopRestorationSize[0] = 256 >> (2 - lrUnitShift);
    int lrUvShift = 0;
    // Chroma units can be halved only when both directions are subsampled and a chroma plane is
    // restored. The sizes below are set for unrestored planes too; those are told apart by their
    // type.
    if (seq.subsampling_x && seq.subsampling_y && usesChromaLr) lrUvShift = int(VAv1ReadHeaderBit(r));
    s.LoopRestorationSize[1] = s.LoopRestorationSize[0] >> lrUvShift;
    s.LoopRestorationSize[2] = s.LoopRestorationSize[0] >> lrUvShift;
}

// film_grain_params, read past: the decoded picture carries no grain.
void Av1SkipFilmGrainParams(const VAv1DecoderState& s, VAv1BitReader& r) {
    const VAv1SequenceHeader& seq = s.seq;
    // A frame that is neither shown now nor showable later carries no grain fields.
    if (!seq.film_grain_params_present || (!s.show_frame && !s.showable_frame)) return;
    if (!VAv1ReadHeaderBit(r)) return;  // apply_grain
    (void)VAv1ReadHeaderBits(r, 16);    // grain_seed; update_grain is 1 for intra frames
    const uint32_t numYPoints = VAv1ReadHeaderBits(r, 4);
    // Each point is a pair of bytes, a position and its scaling.
    for (uint32_t i = 0; i < numYPoints; ++i) (void)VAv1ReadHeaderBits(r, 16);
    const uint32_t chromaScalingFromLuma = seq.mono_chrome ? 0 : VAv1ReadHeaderBit(r);
    uint32_t numCbPoints = 0;
    uint32_t numCrPoints = 0;
    // When chroma has no points of its own the counts are not coded and stay 0, which also decides
    // whether the coefficient and multiplier fields below are present.
    if (!(seq.mono_chrome || chromaScalingFromLuma ||
          (seq.subsampling_x == 1 && seq.subsampling_y == 1 && numYPoints == 0))) {
        numCbPoints = VAv1ReadHeaderBits(r, 4);
        for (uint32_t i = 0; i < numCbPoints; ++i) (void)VAv1ReadHeaderBits(r, 16);
        numCrPoints = VAv1ReadHeaderBits(r, 4);
        for (uint32_t i = 0; i < numCrPoints; ++i) (void)VAv1ReadHeaderBits(r, 16);
    }
    (void)VAv1ReadHeaderBits(r, 2);  // grain_scaling_minus_8
    const uint32_t arCoeffLag = VAv1ReadHeaderBits(r, 2);
    // The number of already generated neighbours within the lag: lag 3 gives 2 * 3 * 4 = 24.
    const uint32_t numPosLuma = 2 * arCoeffLag * (arCoeffLag + 1);
    uint32_t numPosChroma = numPosLuma;
    if (numYPoints) {
        // Chroma has one more coefficient, for the luma grain, when luma has points; lag 3 then
        // gives 25.
        numPosChroma = numPosLuma + 1;
        for (uint32_t i = 0; i < numPosLuma; ++i) (void)VAv1ReadHeaderBits(r, 8);
    }
    if (chromaScalingFromLuma || numCbPoints) {
        for (uint32_t i = 0; i < numPosChroma; ++i) (void)VAv1ReadHeaderBits(r, 8);
    }
    if (chromaScalingFromLuma || numCrPoints) {
        for (uint32_t i = 0; i < numPosChroma; ++i) (void)VAv1ReadHeaderBits(r, 8);
    }
    (void)VAv1ReadHeaderBits(r, 2);                    // ar_coeff_shift_minus_6
    (void)VAv1ReadHeaderBits(r, 2);                    // grain_scale_shift
    // 8 + 8 + 9 bits, skipped in one read.
    if (numCbPoints) (void)VAv1ReadHeaderBits(r, 25);  // cb_mult, cb_luma_mult, cb_offset
    if (numCrPoints) (void)VAv1ReadHeaderBits(r, 25);  // cr_mult, cr_luma_mult, cr_offset
    (void)VAv1ReadHeaderBits(r, 2);                    // overlap_flag, clip_to_restricted_range
}

}  // namespace

// A presence bit followed by a 7-bit signed value, -64 to 63; an absent delta is 0.
int32_t VAv1ReadDeltaQ(VAv1BitReader& r) {
    if (!VAv1ReadHeaderBit(r)) return 0;
    // A value cut off by the end of the data is not read in part: the reader is marked and moved
    // to the end, and 0 is returned. The caller goes on, and VAv1ParseFrameHeader refuses the
    // header at its overrun test.
    if (r.bitPos + 7 > r.bitEnd) {
        r.overrun = true;
        r.bitPos = r.bitEnd;
        return 0;
    }
    return VAv1ReadHeaderSu(r, 7);
}

bool VAv1ParseFrameHeader(VAv1DecoderState& state, VAv1BitReader& r, int temporalId, int spatialId) {
    VAv1DecoderState& s = state;
    // Cleared first and set again only at the very end, so after any failure the flag shows that
    // the state holds no usable header.
    s.SeenFrameHeader = 0;
    if (!Av1ReadFrameTypeAndFlags(s, r, temporalId, spatialId)) return false;
    if (!Av1ReadTileInfo(s, r)) return false;
    Av1ReadQuantizationParams(s, r);
    Av1ReadSegmentationParams(s, r);
    Av1ReadDeltaParams(s, r);
    // Must follow the quantiser and segmentation fields it combines, and come before the filter
    // parameters and TxMode, whose presence depends on its results.
    Av1DeriveLossless(s);
    Av1ReadLoopFilterParams(s, r);
    Av1ReadCdefParams(s, r);
    Av1ReadLrParams(s, r);
    // Lossless frames use 4x4 transforms only and have no bit here.
    s.TxMode = s.CodedLossless ? kAv1Only4x4 : (VAv1ReadHeaderBit(r) ? kAv1TxModeSelect : kAv1TxModeLargest);
    s.reduced_tx_set = uint8_t(VAv1ReadHeaderBit(r));
    Av1SkipFilmGrainParams(s, r);
    // Until this test the fields may come from reads past the end, so nothing is allocated for a
    // truncated header.
    if (r.overrun) return false;
    if (!VAv1AllocFrameBuffers(s)) return false;
    // Possible only after the allocation, which makes FrameCdfs without initialising it;
    // base_q_idx picks the set of coefficient CDFs.
    VAv1InitDefaultCdfs(*s.FrameCdfs, s.base_q_idx);
    s.SeenFrameHeader = 1;
    return true;
}
