/*
 * Reads the AV1 sequence header bit by bit into a local struct and copies it to the caller once
 * the whole header has proved acceptable. The fields have no markers of their own, so each read
 * depends on the ones before it having taken exactly the right number of bits, and unused values
 * must still be read. Fields that aren't coded keep the struct's defaults, which a reduced
 * still-picture header relies on heavily. Av1ReadColorConfig handles the colour part, whose layout
 * depends on the profile read at the start.
 */
#include "File/Image/Av1/VAv1SequenceHeader.h"

#include "File/Image/Av1/VAv1BitReader.h"

namespace {

// Together these three codes mark sRGB content stored as RGB planes, which has a shorter colour
// layout below.
constexpr uint8_t kAv1CpBt709 = 1;
constexpr uint8_t kAv1TcSrgb = 13;
constexpr uint8_t kAv1McIdentity = 0;

void Av1ReadColorConfig(VAv1BitReader& r, VAv1SequenceHeader& s) {
    const uint32_t highBitdepth = VAv1ReadHeaderBit(r);
    // The second depth bit exists only in profile 2 with the first one set: bits 1,1 give 12 and
    // 1,0 give 10. Elsewhere a single bit picks 8 or 10.
    if (s.seq_profile == 2 && highBitdepth) {
        s.BitDepth = VAv1ReadHeaderBit(r) ? 12 : 10;
    } else {
        s.BitDepth = highBitdepth ? 10 : 8;
    }
    s.mono_chrome = s.seq_profile == 1 ? 0 : uint8_t(VAv1ReadHeaderBit(r));
    s.NumPlanes = s.mono_chrome ? 1 : 3;
    if (VAv1ReadHeaderBit(r)) {  // color_description_present_flag
        s.color_primaries = uint8_t(VAv1ReadHeaderBits(r, 8));
        s.transfer_characteristics = uint8_t(VAv1ReadHeaderBits(r, 8));
        s.matrix_coefficients = uint8_t(VAv1ReadHeaderBits(r, 8));
    } else {
        s.color_primaries = 2;
        s.transfer_characteristics = 2;
        s.matrix_coefficients = 2;
    }
    // Monochrome ends here, before the separate_uv_delta_q bit, which isn't coded without chroma.
    // Both subsampling flags are set although there are no chroma planes.
    if (s.mono_chrome) {
        s.color_range = uint8_t(VAv1ReadHeaderBit(r));
        s.subsampling_x = 1;
        s.subsampling_y = 1;
        s.chroma_sample_position = 0;
        s.separate_uv_delta_q = 0;
        return;
    }
    // RGB implies full range and 4:4:4, so neither is coded and no range bit may be read here.
    if (s.color_primaries == kAv1CpBt709 && s.transfer_characteristics == kAv1TcSrgb &&
        s.matrix_coefficients == kAv1McIdentity) {
        s.color_range = 1;
        s.subsampling_x = 0;
        s.subsampling_y = 0;
    } else {
        s.color_range = uint8_t(VAv1ReadHeaderBit(r));
        // Profile 0 is 4:2:0 and profile 1 is 4:4:4. Profile 2 is 4:2:2 at 8 or 10 bits, and at 12
        // bits codes its subsampling; the vertical bit follows only when the horizontal one is
        // set.
        if (s.seq_profile == 0) {
            s.subsampling_x = 1;
            s.subsampling_y = 1;
        } else if (s.seq_profile == 1) {
            s.subsampling_x = 0;
            s.subsampling_y = 0;
        } else if (s.BitDepth == 12) {
            s.subsampling_x = uint8_t(VAv1ReadHeaderBit(r));
            s.subsampling_y = s.subsampling_x ? uint8_t(VAv1ReadHeaderBit(r)) : 0;
        } else {
            s.subsampling_x = 1;
            s.subsampling_y = 0;
        }
        if (s.subsampling_x && s.subsampling_y) s.chroma_sample_position = uint8_t(VAv1ReadHeaderBits(r, 2));
    }
    s.separate_uv_delta_q = uint8_t(VAv1ReadHeaderBit(r));
}

}  // namespace

bool VAv1ParseSequenceHeader(const uint8_t* payload, uint64_t length, VAv1SequenceHeader& out) {
    if (!payload || length == 0) return false;
    VAv1BitReader r;
    VAv1InitBitReader(r, payload, length);
    // All fields go into a local copy, so a refusal at any point below leaves out untouched.
    VAv1SequenceHeader s;
    s.seq_profile = uint8_t(VAv1ReadHeaderBits(r, 3));
    if (s.seq_profile > 2) return false;
    s.still_picture = uint8_t(VAv1ReadHeaderBit(r));
    s.reduced_still_picture_header = uint8_t(VAv1ReadHeaderBit(r));
    if (s.reduced_still_picture_header && !s.still_picture) return false;
    uint32_t bufferDelayLength = 0;
    if (s.reduced_still_picture_header) {
        (void)VAv1ReadHeaderBits(r, 5);  // seq_level_idx[0]
    } else {
        if (VAv1ReadHeaderBit(r)) {           // timing_info_present_flag
            (void)VAv1ReadHeaderBits(r, 32);  // num_units_in_display_tick
            (void)VAv1ReadHeaderBits(r, 32);  // time_scale
            s.equal_picture_interval = uint8_t(VAv1ReadHeaderBit(r));
            if (s.equal_picture_interval) (void)VAv1ReadHeaderUvlc(r);
            s.decoder_model_info_present_flag = uint8_t(VAv1ReadHeaderBit(r));
            if (s.decoder_model_info_present_flag) {
                // From 1 to 32 bits. The operating point loop needs this length to step over its
                // two delay fields.
                bufferDelayLength = VAv1ReadHeaderBits(r, 5) + 1;
                (void)VAv1ReadHeaderBits(r, 32);  // num_units_in_decoding_tick
                s.buffer_removal_time_length_minus_1 = uint8_t(VAv1ReadHeaderBits(r, 5));
                s.frame_presentation_time_length_minus_1 = uint8_t(VAv1ReadHeaderBits(r, 5));
            }
        }
        const uint32_t initialDisplayDelayPresent = VAv1ReadHeaderBit(r);
        // Five bits give at most 31, so the loop runs at most 32 times and stays inside the
        // kAv1MaxOperatingPoints arrays.
        s.operating_points_cnt_minus_1 = uint8_t(VAv1ReadHeaderBits(r, 5));
        for (int i = 0; i <= s.operating_points_cnt_minus_1; ++i) {
            s.operating_point_idc[i] = uint16_t(VAv1ReadHeaderBits(r, 12));
            const uint32_t seqLevelIdx = VAv1ReadHeaderBits(r, 5);
            // The tier bit is coded only for level indices above 7; reading it otherwise would
            // shift every later field.
            if (seqLevelIdx > 7) (void)VAv1ReadHeaderBit(r);  // seq_tier
            if (s.decoder_model_info_present_flag) {
                s.decoder_model_present_for_this_op[i] = uint8_t(VAv1ReadHeaderBit(r));
                if (s.decoder_model_present_for_this_op[i]) {
                    (void)VAv1ReadHeaderBits(r, int(bufferDelayLength));  // decoder_buffer_delay
                    (void)VAv1ReadHeaderBits(r, int(bufferDelayLength));  // encoder_buffer_delay
                    (void)VAv1ReadHeaderBit(r);                           // low_delay_mode_flag
                }
            }
            // The short circuit matters: the per-point bit is read only when the header-wide flag
            // is set, and the 4-bit delay only when that bit is set too.
            if (initialDisplayDelayPresent && VAv1ReadHeaderBit(r)) (void)VAv1ReadHeaderBits(r, 4);
        }
    }
    // The sizes are coded in 1 to 16 bits, less one: with frame_width_bits 11, a coded 1919 means
    // a width of 1920. The largest value, 65536, needs more than 16 bits, hence the uint32_t
    // fields.
    s.frame_width_bits = uint8_t(VAv1ReadHeaderBits(r, 4) + 1);
    s.frame_height_bits = uint8_t(VAv1ReadHeaderBits(r, 4) + 1);
    s.max_frame_width = VAv1ReadHeaderBits(r, s.frame_width_bits) + 1;
    s.max_frame_height = VAv1ReadHeaderBits(r, s.frame_height_bits) + 1;
    if (!s.reduced_still_picture_header) s.frame_id_numbers_present_flag = uint8_t(VAv1ReadHeaderBit(r));
    if (s.frame_id_numbers_present_flag) {
        s.delta_frame_id_length = uint8_t(VAv1ReadHeaderBits(r, 4) + 2);
        s.additional_frame_id_length = uint8_t(VAv1ReadHeaderBits(r, 3) + 1);
    }
    s.use_128x128_superblock = uint8_t(VAv1ReadHeaderBit(r));
    s.enable_filter_intra = uint8_t(VAv1ReadHeaderBit(r));
    s.enable_intra_edge_filter = uint8_t(VAv1ReadHeaderBit(r));
    // A reduced header codes none of these: the inter tools stay 0 and both force fields stay 2.
    if (!s.reduced_still_picture_header) {
        s.enable_interintra_compound = uint8_t(VAv1ReadHeaderBit(r));
        s.enable_masked_compound = uint8_t(VAv1ReadHeaderBit(r));
        s.enable_warped_motion = uint8_t(VAv1ReadHeaderBit(r));
        s.enable_dual_filter = uint8_t(VAv1ReadHeaderBit(r));
        s.enable_order_hint = uint8_t(VAv1ReadHeaderBit(r));
        if (s.enable_order_hint) {
            s.enable_jnt_comp = uint8_t(VAv1ReadHeaderBit(r));
            s.enable_ref_frame_mvs = uint8_t(VAv1ReadHeaderBit(r));
        }
        // seq_choose_screen_content_tools, else seq_force_screen_content_tools.
        s.seq_force_screen_content_tools = VAv1ReadHeaderBit(r) ? 2 : uint8_t(VAv1ReadHeaderBit(r));
        if (s.seq_force_screen_content_tools > 0) {
            s.seq_force_integer_mv = VAv1ReadHeaderBit(r) ? 2 : uint8_t(VAv1ReadHeaderBit(r));
        } else {
            s.seq_force_integer_mv = 2;
        }
        // This length comes after the screen content fields in the stream, so it can't be moved up
        // into the enable_order_hint branch above.
        if (s.enable_order_hint) s.OrderHintBits = uint8_t(VAv1ReadHeaderBits(r, 3) + 1);
    }
    s.enable_superres = uint8_t(VAv1ReadHeaderBit(r));
    s.enable_cdef = uint8_t(VAv1ReadHeaderBit(r));
    s.enable_restoration = uint8_t(VAv1ReadHeaderBit(r));
    Av1ReadColorConfig(r, s);
    s.film_grain_params_present = uint8_t(VAv1ReadHeaderBit(r));
    // Overrun is tested once, after the last field, so nothing read above counts as valid until
    // this point.
    if (r.overrun) return false;
    // The identity matrix carries RGB, which has no subsampled (or single-plane) form.
    if (s.matrix_coefficients == kAv1McIdentity && (s.subsampling_x || s.subsampling_y)) return false;
    out = s;
    return true;
}
