// Parameter-set writer of the TROV encoder.
#include <cstring>

#include "bit_writer.h"
#include "codec_context.h"
#include "nalu.h"
#include "parset.h"

namespace {

// One row of the level table. The rows must stay in ascending order, because levelFor takes the
// first that fits.
struct LevelLimit {
    int levelIdc;
    int maxFrameMbs;
};
// Maximum frame size in macroblocks by level (Table A-1).
const LevelLimit kLevels[] = {
    {31, 3600}, {32, 5120}, {40, 8192}, {42, 8704}, {50, 22080}, {51, 36864},
};

// The smallest level from `start` on whose frame size holds the picture:
// both the macroblock count and each dimension (at most sqrt(8 x MaxFS)).
int levelFor(int start, int mbWidth, int mbHeight)
{
    const long mbs = static_cast<long>(mbWidth) * mbHeight;
    for (const LevelLimit &l : kLevels) {
        // Levels below the requested one are passed over even when they would hold the picture, so
        // the result can rise above start but not fall below it.
        if (l.levelIdc < start)
            continue;
        // Comparing squares avoids a square root. A picture of 200 x 10 macroblocks has only 2000
        // and fits level 31 by count, but 200 x 200 = 40000 exceeds 3600 x 8 = 28800. Level 32
        // allows 40960 and is chosen.
        const long side = static_cast<long>(l.maxFrameMbs) * 8;
        if (mbs <= l.maxFrameMbs && static_cast<long>(mbWidth) * mbWidth <= side &&
            static_cast<long>(mbHeight) * mbHeight <= side)
            return l.levelIdc;
    }
    // A picture too large for every row still gets the highest level; no error is raised here.
    return 51;
}

} // namespace

// Builds both records from cfg alone, after resetting them, so nothing of an earlier configuration
// survives. Only the matrix flag is set here: the lists and their present flags stay zero until
// trovInitParameterSetsEnc fills them.
void trovFillParameterSets(const TrovParameterSetConfig &cfg, TrovSps *sps, TrovPps *pps)
{
    *sps = TrovSps{};
    *pps = TrovPps{};
    // Rounds up to whole macroblocks: 1080 rows give 1095 / 16 = 68, that is 1088 coded rows.
    const int mbWidth = (cfg.width + 15) / 16;
    const int mbHeight = (cfg.height + 15) / 16;

    // 4:4:4 is tested first because it needs its own profile whatever other tools are on. Of the
    // rest, CABAC, the 8x8 transform or matrices each force 100, as profile 66 has none of them.
    int profile = 66;
    if (cfg.yuvFormat == 1)
        profile = 144;
    else if (cfg.entropyMode > 0 || cfg.transform8x8 || cfg.scalingMatrices)
        profile = 100;
    sps->profile_idc = profile;
    sps->constrained_set0_flag = profile == 100 ? 0 : 1;
    // The level the configuration asks for, raised when the picture is
    // larger than that level allows.
    sps->level_idc = levelFor(profile == 100 ? 40 : 31, mbWidth, mbHeight);
    sps->seq_parameter_set_id = 0;
    sps->chroma_format_idc = cfg.yuvFormat == 1 ? 3 : 1;
    sps->seq_scaling_matrix_present_flag = cfg.scalingMatrices ? 1 : 0;
    // The stored value is four below the bit count, so frame_num has 8 bits and wraps at 256. The
    // picture order count below uses 8 bits in the same way.
    sps->log2_max_frame_num_minus4 = 4;
    sps->pic_order_cnt_type = 0;
    sps->log2_max_pic_order_cnt_lsb_minus4 = 4;
    sps->num_ref_frames = cfg.numRefFrames;
    // Both conditions are needed: several temporal levels and a base-layer step that is not zero.
    // Only then does the stream announce that frame_num may skip values.
    sps->gaps_in_frame_num_value_allowed_flag = (cfg.temporalLevels > 1 && cfg.baseLayerStep != 0) ? 1 : 0;
    sps->pic_width_in_mbs_minus1 = mbWidth - 1;
    sps->pic_height_in_map_units_minus1 = mbHeight - 1;
    sps->frame_mbs_only_flag = 1;
    // levelFor starts at 31 or 40 here, so this comes out as 1 for every configuration.
    sps->direct_8x8_inference_flag = sps->level_idc > 29 ? 1 : 0;
    // Crop offsets in crop units: two luma samples each way for 4:2:0.
    const int cropUnit = cfg.yuvFormat == 1 ? 1 : 2;
    // The padding lies on the right and bottom only. At 1920 x 1080 in 4:2:0, the width needs none
    // and the height gives (1088 - 1080) / 2 = 4.
    const int cropRight = (mbWidth * 16 - cfg.width) / cropUnit;
    const int cropBottom = (mbHeight * 16 - cfg.height) / cropUnit;
    // Without padding the flag stays 0 and the writer leaves out all four offsets.
    if (cfg.width % 16 || cfg.height % 16) {
        sps->frame_cropping_flag = 1;
        sps->frame_cropping_rect_right_offset = cropRight;
        sps->frame_cropping_rect_bottom_offset = cropBottom;
    }
    sps->picSizeInMapUnits = mbWidth * mbHeight;
    sps->valid = 1;

    pps->pic_parameter_set_id = 0;
    pps->seq_parameter_set_id = 0;
    pps->entropy_coding_mode_flag = cfg.entropyMode > 0 ? 1 : 0;
    // With one temporal level, three reference frames give 2; with more levels the default is a
    // single reference. The guard for zero frames avoids -1, which the writer would cast to a huge
    // unsigned value.
    pps->num_ref_idx_l0_active_minus1 = cfg.temporalLevels < 2 ? (cfg.numRefFrames > 0 ? cfg.numRefFrames - 1 : 0) : 0;
    pps->deblocking_filter_control_present_flag = 1;
    pps->constrained_intra_pred_flag = cfg.constrainedIntraPred ? 1 : 0;
    // A request for the 8x8 transform has already forced profile 100 or 144 above, so trovWritePps
    // does write this flag.
    pps->transform_8x8_mode_flag = cfg.transform8x8 ? 1 : 0;
    pps->valid = 1;
}

// Inverse of trovReadScalingList: takes a raster-order list and codes the differences in scan
// order. coded may be null; otherwise it receives the values a decoder rebuilds from the deltas,
// except for a default request.
int trovWriteScalingList(const uint8_t *list, uint8_t *coded, int size, int *useDefault, TrovBitWriter *bw)
{
    const uint8_t *scan = size == 16 ? trovZigzag4x4 : trovZigzag8x8;
    int lastScale = 8, nextScale = 8, bits = 0;
    *useDefault = 0;
    for (int j = 0; j < size; ++j) {
        const int value = list[scan[j]];
        if (nextScale != 0) {
            // The difference is brought into -128..127, relying on the reader's modulo 256. From 8
            // to 200 the difference is 192 and is sent as -64; the reader computes (8 - 64 + 256)
            // % 256 = 200.
            int delta = value - lastScale;
            if (delta < -128)
                delta += 256;
            else if (delta > 127)
                delta -= 256;
            bits += trovWriteSeVEnc("QM: delta_scale", delta, bw);
            // A value of 0 acts as the end mark, so no further deltas are written after it. Lists
            // meant to be sent in full must hold 1..255.
            nextScale = value;
            // With a zero in first place the decoder takes its default list. coded is then filled
            // with 8, the starting value, so the caller has to look at *useDefault.
            if (j == 0 && nextScale == 0)
                *useDefault = 1;
        }
        // After the end mark the last value repeats, just as the reader fills its list.
        const int stored = nextScale == 0 ? lastScale : nextScale;
        if (coded)
            coded[scan[j]] = static_cast<uint8_t>(stored);
        lastScale = stored;
    }
    return bits;
}

// Maps the common index 0..11 to the two arrays: 0..5 are 4x4 lists, 6..11 are 8x8 lists.
static const uint8_t *listFor(const TrovScalingLists &lists, int i)
{
    return i < 6 ? lists.list4x4[i] : lists.list8x8[i - 6];
}

// Writes count presence flags, each with its list when set. The count must match the one the
// parser derives from chroma format and 8x8 flag, or the following fields are read shifted. The
// return value is always 0; lack of room shows up in the bit writer.
static int writeScalingLists(const int *present, const TrovScalingLists &lists, int count, TrovBitWriter *bw)
{
    for (int i = 0; i < count; ++i) {
        trovWriteFlagEnc("SPS: seq_scaling_list_present_flag", present[i], bw);
        if (present[i]) {
            int useDefault = 0;
            trovWriteScalingList(listFor(lists, i), nullptr, i < 6 ? 16 : 64, &useDefault, bw);
        }
    }
    return 0;
}

// Common end of both writers. The individual writes are not checked; overflow is tested once here,
// after the trailing bits, which may themselves run out of room.
static int finish(TrovBitWriter *bw)
{
    trovWriteRbspTrailingBits(bw);
    return bw->overflow ? -1 : bw->length;
}

// The order of the calls is the syntax and has to stay in step with trovParseSps. Values are
// written as they stand in the record, with a clamp only on the picture order count cycle.
int trovWriteSps(const TrovSps *sps, TrovBitWriter *bw)
{
    trovWriteBitsEnc(8, "SPS: profile_idc", static_cast<uint32_t>(sps->profile_idc), bw);
    trovWriteFlagEnc("SPS: constrained_set0_flag", sps->constrained_set0_flag, bw);
    trovWriteFlagEnc("SPS: constrained_set1_flag", sps->constrained_set1_flag, bw);
    trovWriteFlagEnc("SPS: constrained_set2_flag", sps->constrained_set2_flag, bw);
    trovWriteFlagEnc("SPS: constrained_set3_flag", sps->constrained_set3_flag, bw);
    trovWriteBitsEnc(4, "SPS: reserved_zero_4bits", 0, bw);
    trovWriteBitsEnc(8, "SPS: level_idc", static_cast<uint32_t>(sps->level_idc), bw);
    trovWriteSyntaxElementEnc("SPS: seq_parameter_set_id", static_cast<uint32_t>(sps->seq_parameter_set_id), bw);
    const int p = sps->profile_idc;
    // This condition decides whether a decoder expects the chroma, bit depth and matrix fields. It
    // covers more profiles than trovParseSps accepts, which are 66, 100 and 144.
    if (p >= 100 || p == 83 || p == 86 || p == 44) {
        trovWriteSyntaxElementEnc("SPS: chroma_format_idc", static_cast<uint32_t>(sps->chroma_format_idc), bw);
        // 4:4:4 carries one more bit here (separate_colour_plane_flag, 0:
        // the planes are coded together); without it every other decoder
        // reads the fields after it shifted.
        if (sps->chroma_format_idc == 3)
            trovWriteFlagEnc("SPS: separate_colour_plane_flag", 0, bw);
        trovWriteSyntaxElementEnc("SPS: bit_depth_luma_minus8", static_cast<uint32_t>(sps->bit_depth_luma_minus8), bw);
        trovWriteSyntaxElementEnc("SPS: bit_depth_chroma_minus8", static_cast<uint32_t>(sps->bit_depth_chroma_minus8),
                                  bw);
        trovWriteFlagEnc("SPS: lossless_qpprime_y_zero_flag", sps->lossless_qpprime_y_zero_flag, bw);
        trovWriteFlagEnc("SPS: seq_scaling_matrix_present_flag", sps->seq_scaling_matrix_present_flag, bw);
        // Flags of lists 8..11 are ignored for 4:2:0, where only eight are coded.
        if (sps->seq_scaling_matrix_present_flag)
            writeScalingLists(sps->scalingListPresent, sps->scalingLists, sps->chroma_format_idc == 3 ? 12 : 8, bw);
    }
    trovWriteSyntaxElementEnc("SPS: log2_max_frame_num_minus4", static_cast<uint32_t>(sps->log2_max_frame_num_minus4),
                              bw);
    trovWriteSyntaxElementEnc("SPS: pic_order_cnt_type", static_cast<uint32_t>(sps->pic_order_cnt_type), bw);
    // Type 2 adds no fields, so neither branch applies to it.
    if (sps->pic_order_cnt_type == 0) {
        trovWriteSyntaxElementEnc("SPS: log2_max_pic_order_cnt_lsb_minus4",
                                  static_cast<uint32_t>(sps->log2_max_pic_order_cnt_lsb_minus4), bw);
    } else if (sps->pic_order_cnt_type == 1) {
        trovWriteFlagEnc("SPS: delta_pic_order_always_zero_flag", sps->delta_pic_order_always_zero_flag, bw);
        trovWriteSeVEnc("SPS: offset_for_non_ref_pic", sps->offset_for_non_ref_pic, bw);
        trovWriteSeVEnc("SPS: offset_for_top_to_bottom_field", sps->offset_for_top_to_bottom_field, bw);
        // The clamped count is used both for the coded field and for the loop. The number of
        // offsets thus matches what was announced and stays inside the 256-entry array.
        const int n = sps->num_ref_frames_in_pic_order_cnt_cycle < 0     ? 0
                      : sps->num_ref_frames_in_pic_order_cnt_cycle > 255 ? 255
                                                                         : sps->num_ref_frames_in_pic_order_cnt_cycle;
        trovWriteSyntaxElementEnc("SPS: num_ref_frames_in_pic_order_cnt_cycle", static_cast<uint32_t>(n), bw);
        for (int i = 0; i < n; ++i)
            trovWriteSeVEnc("SPS: offset_for_ref_frame", sps->offset_for_ref_frame[i], bw);
    }
    trovWriteSyntaxElementEnc("SPS: num_ref_frames", static_cast<uint32_t>(sps->num_ref_frames), bw);
    trovWriteFlagEnc("SPS: gaps_in_frame_num_value_allowed_flag", sps->gaps_in_frame_num_value_allowed_flag, bw);
    trovWriteSyntaxElementEnc("SPS: pic_width_in_mbs_minus1", static_cast<uint32_t>(sps->pic_width_in_mbs_minus1), bw);
    trovWriteSyntaxElementEnc("SPS: pic_height_in_map_units_minus1",
                              static_cast<uint32_t>(sps->pic_height_in_map_units_minus1), bw);
    trovWriteFlagEnc("SPS: frame_mbs_only_flag", sps->frame_mbs_only_flag, bw);
    // The flag has a place in the stream only for sets that are not frame-only.
    if (!sps->frame_mbs_only_flag)
        trovWriteFlagEnc("SPS: mb_adaptive_frame_field_flag", sps->mb_adaptive_frame_field_flag, bw);
    trovWriteFlagEnc("SPS: direct_8x8_inference_flag", sps->direct_8x8_inference_flag, bw);
    trovWriteFlagEnc("SPS: frame_cropping_flag", sps->frame_cropping_flag, bw);
    if (sps->frame_cropping_flag) {
        trovWriteSyntaxElementEnc("SPS: frame_cropping_rect_left_offset",
                                  static_cast<uint32_t>(sps->frame_cropping_rect_left_offset), bw);
        trovWriteSyntaxElementEnc("SPS: frame_cropping_rect_right_offset",
                                  static_cast<uint32_t>(sps->frame_cropping_rect_right_offset), bw);
        trovWriteSyntaxElementEnc("SPS: frame_cropping_rect_top_offset",
                                  static_cast<uint32_t>(sps->frame_cropping_rect_top_offset), bw);
        trovWriteSyntaxElementEnc("SPS: frame_cropping_rect_bottom_offset",
                                  static_cast<uint32_t>(sps->frame_cropping_rect_bottom_offset), bw);
    }
    // The encoder sends no VUI.
    trovWriteFlagEnc("SPS: vui_parameters_present_flag", 0, bw);
    return finish(bw);
}

// The PPS does not carry the profile or chroma format, yet its layout depends on them, so the
// caller must pass those of the SPS it refers to.
int trovWritePps(const TrovPps *pps, TrovBitWriter *bw, int profileIdc, int chromaFormatIdc)
{
    trovWriteSyntaxElementEnc("PPS: pic_parameter_set_id", static_cast<uint32_t>(pps->pic_parameter_set_id), bw);
    trovWriteSyntaxElementEnc("PPS: seq_parameter_set_id", static_cast<uint32_t>(pps->seq_parameter_set_id), bw);
    trovWriteFlagEnc("PPS: entropy_coding_mode_flag", pps->entropy_coding_mode_flag, bw);
    trovWriteFlagEnc("PPS: pic_order_present_flag", pps->pic_order_present_flag, bw);
    // Always one slice group, whatever the record says, because no slice group map is written
    // after it.
    trovWriteSyntaxElementEnc("PPS: num_slice_groups_minus1", 0, bw);
    trovWriteSyntaxElementEnc("PPS: num_ref_idx_l0_active_minus1",
                              static_cast<uint32_t>(pps->num_ref_idx_l0_active_minus1), bw);
    trovWriteSyntaxElementEnc("PPS: num_ref_idx_l1_active_minus1",
                              static_cast<uint32_t>(pps->num_ref_idx_l1_active_minus1), bw);
    trovWriteFlagEnc("PPS: weighted_pred_flag", pps->weighted_pred_flag, bw);
    trovWriteBitsEnc(2, "PPS: weighted_bipred_idc", static_cast<uint32_t>(pps->weighted_bipred_idc), bw);
    trovWriteSeVEnc("PPS: pic_init_qp_minus26", pps->pic_init_qp_minus26, bw);
    trovWriteSeVEnc("PPS: pic_init_qs_minus26", pps->pic_init_qs_minus26, bw);
    trovWriteSeVEnc("PPS: chroma_qp_index_offset", pps->chroma_qp_index_offset, bw);
    trovWriteFlagEnc("PPS: deblocking_filter_control_present_flag", pps->deblocking_filter_control_present_flag, bw);
    trovWriteFlagEnc("PPS: constrained_intra_pred_flag", pps->constrained_intra_pred_flag, bw);
    trovWriteFlagEnc("PPS: redundant_pic_cnt_present_flag", pps->redundant_pic_cnt_present_flag, bw);
    // For other profiles the set ends before these fields. A parser notices that no data is left
    // and takes the first chroma offset for the second as well.
    if (profileIdc == 86 || profileIdc >= 100) {
        trovWriteFlagEnc("PPS: transform_8x8_mode_flag", pps->transform_8x8_mode_flag, bw);
        trovWriteFlagEnc("PPS: pic_scaling_matrix_present_flag", pps->pic_scaling_matrix_present_flag, bw);
        if (pps->pic_scaling_matrix_present_flag)
            writeScalingLists(pps->scalingListPresent, pps->scalingLists,
                              6 + (chromaFormatIdc == 3 ? 6 : 2) * pps->transform_8x8_mode_flag, bw);
        trovWriteSeVEnc("PPS: second_chroma_qp_index_offset", pps->second_chroma_qp_index_offset, bw);
    }
    return finish(bw);
}

namespace {

// One parameter set as a NAL unit into a slot: RBSP into scratch, then
// start code, header and the escaped RBSP.
int writeSetUnit(const TrovSps *sps, const TrovPps *pps, TrovNalSlot *slot)
{
    // Twelve full lists make 480 deltas of at most 17 bits, 1020 bytes, so the sets built by
    // trovFillParameterSets fit. A record with many long picture order offsets can exceed the
    // array, and the writer then returns -1.
    uint8_t rbsp[2048];
    TrovBitWriter bw;
    trovBitWriterInit(&bw, rbsp, sizeof rbsp);
    // The RBSP is written unescaped; the escaping happens on the copy.
    bw.escape = 0;
    // A null pps selects the SPS. sps is needed in both cases, since it determines the PPS layout.
    const int len = pps ? trovWritePps(pps, &bw, sps->profile_idc, sps->chroma_format_idc) : trovWriteSps(sps, &bw);
    if (len < 0)
        return -1;
    trovWriteStartCode(slot, 4);
    trovWriteNalHeader(slot, pps ? TROV_NAL_PPS : TROV_NAL_SPS, 3);
    // Checked before the remaining room is computed, so the escaping step is not started on a slot
    // that has already run out.
    if (slot->overflow)
        return -1;
    // Appends behind the start code and header, with only the room still left as limit. The
    // escaped copy can be longer than len, so fitting the RBSP length alone is not enough.
    const long n =
        trovRbspToEbsp(slot->start + slot->length, slot->capacity - slot->length, rbsp, static_cast<size_t>(len));
    if (n < 0) {
        // The failure is recorded in the slot too, so its owner can see the reason after the -1.
        slot->overflow = 1;
        return -1;
    }
    slot->length += static_cast<size_t>(n);
    return 0;
}

} // namespace

// The SPS goes first because the PPS refers to it and a decoder needs it to parse a 4:4:4 PPS. A
// failure on the second unit does not take back the first, which has already been ended.
int trovWriteParameterSetNalus(const TrovSps *sps, const TrovPps *pps, TrovNalList *list)
{
    for (int which = 0; which < 2; ++which) {
        TrovNalSlot slot;
        const int rc = trovBeginNalUnit(list, &slot);
        // Passed on unchanged, so the caller can tell the different begin failures apart; later
        // failures all become -1.
        if (rc != 0)
            return rc;
        if (writeSetUnit(sps, which ? pps : nullptr, &slot) != 0)
            return -1;
        if (trovEndNalUnit(list, &slot) != 0)
            return -1;
    }
    return 0;
}

long trovWriteParameterSetsToBuffer(const TrovSps *sps, const TrovPps *pps, uint8_t *buffer, size_t capacity)
{
    if (!buffer)
        return -1;
    // One slot serves both sets: its length grows with the SPS, and the PPS is placed directly
    // behind it. After a failure the buffer may hold part of the output.
    TrovNalSlot slot;
    slot.start = buffer;
    slot.capacity = capacity;
    if (writeSetUnit(sps, nullptr, &slot) != 0 || writeSetUnit(sps, pps, &slot) != 0)
        return -1;
    return static_cast<long>(slot.length);
}

// Expects the configuration, the temporal pattern and the quantisation matrices to be in place
// already. It fills encSps and encPps and writes the derived profile and level back to the
// configuration.
void trovInitParameterSetsEnc(TrovContext *ctx)
{
    const TrovEncoderConfig &c = ctx->config;
    TrovParameterSetConfig cfg;
    cfg.width = c.width;
    cfg.height = c.height;
    cfg.yuvFormat = c.yuvFormat;
    cfg.entropyMode = c.entropyMode;
    cfg.transform8x8 = c.transform8x8Mode;
    cfg.scalingMatrices = c.scalingMatrixPresent;
    cfg.numRefFrames = c.refCount;
    cfg.temporalLevels = c.temporalLevels;
    // The step is one less than the base layer's reference distance. A distance of 2 gives 1 and
    // can enable the frame_num gap flag; a distance of 1, or a single level, gives 0 and leaves it
    // off.
    cfg.baseLayerStep = ctx->pattern.levels > 1 ? ctx->pattern.refStep[0] - 1 : 0;
    cfg.constrainedIntraPred = c.constrainedIntraPred;
    trovFillParameterSets(cfg, &ctx->encSps, &ctx->encPps);
    if (cfg.scalingMatrices) {
        // The lists the matrix reader left (raster order, 1 .. 255 for every
        // list marked as used) travel in the SPS; the quantiser tables are
        // derived from the SPS, so encoder and decoder weigh alike.
        TrovScalingLists &lists = ctx->encSps.scalingLists;
        for (int i = 0; i < TROV_SCALING_LISTS; ++i) {
            // The 8x8 lists count as used only when the 8x8 transform is on.
            const bool used = c.scalingListFlags[i] && (i < 6 || c.transform8x8Mode);
            const int16_t *values = i < 6 ? ctx->qmatrix4x4[i] : ctx->qmatrix8x8[i - 6];
            uint8_t *out = i < 6 ? lists.list4x4[i] : lists.list8x8[i - 6];
            // An unused list skips the check and stays invalid; a used one becomes invalid at the
            // first value outside 1..255. A 0 would end the list early in the writer, and larger
            // values do not fit in a byte.
            bool valid = used;
            for (int k = 0; k < (i < 6 ? 16 : 64) && valid; ++k)
                valid = values[k] >= 1 && values[k] <= 255;
            // Lists that will not be sent are filled with 16, the flat weight, so that the record
            // never holds zero weights once matrices are on.
            for (int k = 0; k < (i < 6 ? 16 : 64); ++k)
                out[k] = valid ? static_cast<uint8_t>(values[k]) : 16;
            ctx->encSps.scalingListPresent[i] = valid ? 1 : 0;
        }
    }
    // Done last, so that the configuration carries the profile really chosen and the level after
    // any raise for picture size.
    ctx->config.profileIdc = ctx->encSps.profile_idc;
    ctx->config.levelIdc = ctx->encSps.level_idc;
}
