// The AV1 sequence header: the stream-wide coding tools, sizes and colour description that every
// frame header reads. Only the fields the decoder uses are kept; timing, level and buffer values
// are read past, apart from the few the frame header needs to find its own fields.
#pragma once

#include <cstdint>

inline constexpr int kAv1MaxOperatingPoints = 32;

struct VAv1SequenceHeader {
    uint8_t seq_profile = 0;
    uint8_t still_picture = 0;
    uint8_t reduced_still_picture_header = 0;
    uint8_t BitDepth = 8;
    uint8_t mono_chrome = 0;
    uint8_t NumPlanes = 3;
    uint8_t color_primaries = 2;
    uint8_t transfer_characteristics = 2;
    uint8_t matrix_coefficients = 2;
    uint8_t color_range = 0;
    uint8_t subsampling_x = 1;
    uint8_t subsampling_y = 1;
    uint8_t chroma_sample_position = 0;
    uint8_t separate_uv_delta_q = 0;
    uint8_t frame_width_bits = 16;
    uint8_t frame_height_bits = 16;
    uint32_t max_frame_width = 0;
    uint32_t max_frame_height = 0;
    uint8_t frame_id_numbers_present_flag = 0;
    uint8_t delta_frame_id_length = 0;       // delta_frame_id_length_minus_2 + 2
    uint8_t additional_frame_id_length = 0;  // additional_frame_id_length_minus_1 + 1
    uint8_t use_128x128_superblock = 0;
    uint8_t enable_filter_intra = 0;
    uint8_t enable_intra_edge_filter = 0;
    uint8_t enable_interintra_compound = 0;
    uint8_t enable_masked_compound = 0;
    uint8_t enable_warped_motion = 0;
    uint8_t enable_dual_filter = 0;
    uint8_t enable_order_hint = 0;
    uint8_t enable_jnt_comp = 0;
    uint8_t enable_ref_frame_mvs = 0;
    uint8_t seq_force_screen_content_tools = 2;
    uint8_t seq_force_integer_mv = 2;
    uint8_t OrderHintBits = 0;
    uint8_t enable_superres = 0;
    uint8_t enable_cdef = 0;
    uint8_t enable_restoration = 0;
    uint8_t film_grain_params_present = 0;
    // What the frame header needs to skip its timing and buffer fields.
    uint8_t equal_picture_interval = 0;
    uint8_t decoder_model_info_present_flag = 0;
    uint8_t buffer_removal_time_length_minus_1 = 0;
    uint8_t frame_presentation_time_length_minus_1 = 0;
    uint8_t operating_points_cnt_minus_1 = 0;
    uint16_t operating_point_idc[kAv1MaxOperatingPoints] = {};
    uint8_t decoder_model_present_for_this_op[kAv1MaxOperatingPoints] = {};
};

// Parses a sequence header OBU's payload into out; out changes only on success. Refuses an empty
// payload, seq_profile above 2, a reduced header on a non-still stream, the identity matrix with
// subsampled (or monochrome) chroma, and a payload too short for its fields.
[[nodiscard]] bool VAv1ParseSequenceHeader(const uint8_t* payload, uint64_t length, VAv1SequenceHeader& out);
