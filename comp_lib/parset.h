// Sequence and picture parameter sets of the TROV codec: the records, the
// writers and the parsers.
//
// Frame crop offsets are the syntax values of the standard, in crop units
// (two luma samples per unit for 4:2:0); the parser also gives the crop in
// luma samples. Every parsed value that later becomes a bit count, shift,
// table index or size is checked against the standard's limits, and a set
// outside them is refused.
#pragma once

#include <cstddef>
#include <cstdint>

struct TrovBitWriter;
struct TrovBitReader;
struct TrovContext;
struct TrovNalList;

enum : int {
    TROV_MAX_SPS_ID = 31,
    TROV_MAX_PPS_ID = 127,
    TROV_MAX_NUM_REF_FRAMES = 12,
    TROV_MAX_CPB_CNT = 32, // HRD entries
    TROV_SCALING_LISTS = 12,
};

struct TrovHrd {
    int cpb_cnt = 0; // cpb_cnt_minus1 + 1
    int bit_rate_scale = 0;
    int cpb_size_scale = 0;
    uint32_t bit_rate_value_minus1[TROV_MAX_CPB_CNT] = {};
    uint32_t cpb_size_value_minus1[TROV_MAX_CPB_CNT] = {};
    int cbr_flag[TROV_MAX_CPB_CNT] = {};
    int initial_cpb_removal_delay_length = 0; // value + 1
    int cpb_removal_delay_length = 0;
    int dpb_output_delay_length = 0;
    int time_offset_length = 0;
};

struct TrovVui {
    int aspect_ratio_info_present_flag = 0;
    int aspect_ratio_idc = 0;
    int sar_width = 0;
    int sar_height = 0;
    int overscan_info_present_flag = 0;
    int overscan_appropriate_flag = 0;
    int video_signal_type_present_flag = 0;
    int video_format = 0;
    int video_full_range_flag = 0;
    int colour_description_present_flag = 0;
    int colour_primaries = 0;
    int transfer_characteristics = 0;
    int matrix_coefficients = 0;
    int chroma_loc_info_present_flag = 0;
    int chroma_sample_loc_type_top_field = 0;
    int chroma_sample_loc_type_bottom_field = 0;
    int timing_info_present_flag = 0;
    uint32_t num_units_in_tick = 0;
    uint32_t time_scale = 0;
    int fixed_frame_rate_flag = 0;
    int nal_hrd_parameters_present_flag = 0;
    TrovHrd nal_hrd;
    int vcl_hrd_parameters_present_flag = 0;
    TrovHrd vcl_hrd;
    int low_delay_hrd_flag = 0;
    int pic_struct_present_flag = 0;
    int bitstream_restriction_flag = 0;
    int motion_vectors_over_pic_boundaries_flag = 0;
    int max_bytes_per_pic_denom = 0;
    int max_bits_per_mb_denom = 0;
    int log2_max_mv_length_horizontal = 0;
    int log2_max_mv_length_vertical = 0;
    int num_reorder_frames = 0;
    int max_dec_frame_buffering = 0;
};

// Scaling lists of one set: six 4x4 lists (16 bytes) then up to six 8x8
// lists (64 bytes), each in raster order.
struct TrovScalingLists {
    uint8_t list4x4[6][16] = {};
    uint8_t list8x8[6][64] = {};
};

struct TrovSps {
    int valid = 0;
    int profile_idc = 0;
    int constrained_set0_flag = 0;
    int constrained_set1_flag = 0;
    int constrained_set2_flag = 0;
    int constrained_set3_flag = 0;
    int level_idc = 0;
    int seq_parameter_set_id = 0;
    int chroma_format_idc = 1;
    int bit_depth_luma_minus8 = 0;
    int bit_depth_chroma_minus8 = 0;
    int lossless_qpprime_y_zero_flag = 0;
    int seq_scaling_matrix_present_flag = 0;
    int scalingListPresent[TROV_SCALING_LISTS] = {}; // encoder: lists to send
    // Decoder: bit 8 when the set carries matrices, bit i (0..7) when list i
    // was sent, bit i + 9 when list i asked for the default list.
    uint32_t scalingBits = 0;
    // Lists 8..11 (the 4:4:4 chroma 8x8 lists): sent and default bits.
    uint32_t scalingBitsExtra = 0;
    TrovScalingLists scalingLists;
    int log2_max_frame_num_minus4 = 0;
    int pic_order_cnt_type = 0;
    int log2_max_pic_order_cnt_lsb_minus4 = 0;
    int delta_pic_order_always_zero_flag = 0;
    int offset_for_non_ref_pic = 0;
    int offset_for_top_to_bottom_field = 0;
    int num_ref_frames_in_pic_order_cnt_cycle = 0;
    int offset_for_ref_frame[256] = {};
    int num_ref_frames = 0;
    int gaps_in_frame_num_value_allowed_flag = 0;
    int pic_width_in_mbs_minus1 = 0;
    int pic_height_in_map_units_minus1 = 0;
    int frame_mbs_only_flag = 1;
    int mb_adaptive_frame_field_flag = 0;
    int direct_8x8_inference_flag = 0;
    int frame_cropping_flag = 0;
    int frame_cropping_rect_left_offset = 0; // crop units
    int frame_cropping_rect_right_offset = 0;
    int frame_cropping_rect_top_offset = 0;
    int frame_cropping_rect_bottom_offset = 0;
    int vui_parameters_present_flag = 0;
    TrovVui vui;
    int picSizeInMapUnits = 0;
};

struct TrovPps {
    int valid = 0;
    int pic_parameter_set_id = 0;
    int seq_parameter_set_id = 0;
    int entropy_coding_mode_flag = 0;
    int pic_order_present_flag = 0;
    int num_slice_groups_minus1 = 0;
    int num_ref_idx_l0_active_minus1 = 0;
    int num_ref_idx_l1_active_minus1 = 0;
    int weighted_pred_flag = 0;
    int weighted_bipred_idc = 0;
    int pic_init_qp_minus26 = 0;
    int pic_init_qs_minus26 = 0;
    int chroma_qp_index_offset = 0;
    int deblocking_filter_control_present_flag = 0;
    int constrained_intra_pred_flag = 0;
    int redundant_pic_cnt_present_flag = 0;
    int transform_8x8_mode_flag = 0;
    int pic_scaling_matrix_present_flag = 0;
    int scalingListPresent[TROV_SCALING_LISTS] = {}; // encoder
    uint32_t scalingBits = 0; // decoder, as in TrovSps
    uint32_t scalingBitsExtra = 0;
    TrovScalingLists scalingLists;
    int second_chroma_qp_index_offset = 0;
};

// Crop of a parsed SPS in luma samples.
struct TrovCropRect {
    int left = 0;
    int right = 0;
    int top = 0;
    int bottom = 0;
};

// Frame zig-zag scans: raster position of scan position j.
extern const uint8_t trovZigzag4x4[16];
extern const uint8_t trovZigzag8x8[64];
// The standard's default lists (raster order).
extern const uint8_t trovDefault4x4Intra[16];
extern const uint8_t trovDefault4x4Inter[16];
extern const uint8_t trovDefault8x8Intra[64];
extern const uint8_t trovDefault8x8Inter[64];

// Encoder records from the instance's configuration; the lists to send are
// taken from the quantisation matrices already read.
void trovInitParameterSetsEnc(TrovContext *ctx);

// Encoder records from explicit values.
struct TrovParameterSetConfig {
    int width = 0;
    int height = 0;
    int yuvFormat = 0; // 0 4:2:0, 1 4:4:4
    int entropyMode = 0;
    int transform8x8 = 0;
    int scalingMatrices = 0;
    int numRefFrames = 1;
    int temporalLevels = 1;
    int baseLayerStep = 0; // the pattern's base-layer frame_num step value
    int constrainedIntraPred = 0;
};
void trovFillParameterSets(const TrovParameterSetConfig &cfg, TrovSps *sps, TrovPps *pps);

// Writers: the RBSP with trailing bits; the byte length, or -1 when the
// writer ran out of room.
int trovWriteSps(const TrovSps *sps, TrovBitWriter *bw);
int trovWritePps(const TrovPps *pps, TrovBitWriter *bw, int profileIdc, int chromaFormatIdc);
// One scaling_list(); returns the bits written.
int trovWriteScalingList(const uint8_t *list, uint8_t *coded, int size, int *useDefault, TrovBitWriter *bw);

// Both sets as NAL units into a frame's output and unit list: 0, -1 or -10.
int trovWriteParameterSetNalus(const TrovSps *sps, const TrovPps *pps, TrovNalList *list);
// Both sets as NAL units into a buffer: the byte count, or -1.
long trovWriteParameterSetsToBuffer(const TrovSps *sps, const TrovPps *pps, uint8_t *buffer, size_t capacity);

// One scaling_list() read into lists (raster order) at index i (0..11):
// the present bit (and the default bit) as in scalingBits, or -1.
int trovReadScalingList(TrovScalingLists *lists, int index, TrovBitReader *br, uint32_t *bits);

// Parsers over an RBSP reader (RBSP with TROV_RBSP_SLACK zero bytes behind
// it). They parse into a temporary record: 0 and *out filled, or -1.
int trovParseSps(TrovBitReader *br, TrovSps *out);
// spsSlots: the SPS store (TROV_MAX_SPS_ID + 1 records) that gives the
// chroma format of the referenced SPS, or null (4:2:0 assumed).
int trovParsePps(TrovBitReader *br, const TrovSps *spsSlots, TrovPps *out);

// Parse and store into the context's stores; 0 or -1 (nothing stored).
int trovProcessSps(TrovContext *ctx, TrovBitReader *br);
int trovProcessPps(TrovContext *ctx, TrovBitReader *br);

TrovCropRect trovSpsCropRect(const TrovSps *sps);
int trovSpsWidth(const TrovSps *sps); // displayed luma width
int trovSpsHeight(const TrovSps *sps);
