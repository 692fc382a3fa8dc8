// Parameter-set parser of the TROV decoder.
//
// A set is parsed into a temporary record and stored only when every field
// lies within the standard's limits and the decoder's own (picture size,
// reference count); a refused set leaves the stores as they were.
#include <cstdio>

#include "codec_context.h"
#include "parset.h"
#include "vlc_dec.h"

namespace {

// Readers that fail the set as soon as an element is missing or too large.
struct Reader {
    // Borrowed, not owned. Readers built on the same bit reader share its position but not the ok
    // flag.
    TrovBitReader *br;
    // Sticky: once false, every further call returns 0 and leaves the bit reader alone. Callers
    // may therefore read a run of fields and test ok once at its end, provided a 0 does no harm in
    // between.
    bool ok = true;

    // Unsigned Exp-Golomb value in 0..maxValue. The 64-bit type holds limits up to 0xFFFFFFFE and
    // still leaves negative values free to signal a failed read.
    int64_t ue(int64_t maxValue)
    {
        if (!ok)
            return 0;
        const int64_t v = trovReadUeSyntaxElement(br);
        if (v < 0 || v > maxValue) {
            ok = false;
            return 0;
        }
        return v;
    }
    // Signed counterpart of ue(); both bounds are inclusive. A result of 0 may be a real value or
    // a failure, so ok is what decides.
    int se(int minValue, int maxValue)
    {
        if (!ok)
            return 0;
        int32_t v = 0;
        if (trovReadSe(br, &v) < 0 || v < minValue || v > maxValue) {
            ok = false;
            return 0;
        }
        return v;
    }
    // The bound is checked before reading because the zero bytes behind the RBSP would otherwise
    // pass as field values. With length 10 and position 76, a request for 8 bits ends at bit 84,
    // beyond 80, and fails.
    int64_t u(int n)
    {
        if (!ok)
            return 0;
        // Fixed-length elements must lie inside the RBSP itself.
        if (static_cast<int64_t>(br->position) + n > static_cast<int64_t>(br->length) * 8) {
            ok = false;
            return 0;
        }
        const int64_t v = trovReadBits(n, br);
        if (v < 0) {
            ok = false;
            return 0;
        }
        return v;
    }
    int flag() { return static_cast<int>(u(1)); }
};

// Returns -1 whatever the code is, so that a caller can report and leave in one statement. The
// code goes only into the report.
int refuse(const char *text, int code)
{
    trovReportError(__FILE__, __LINE__, text, code);
    return -1;
}

// Fills one HRD record in stream order and returns the reader's state. After a failure the record
// is partly filled and must be dropped, which the temporary SPS takes care of.
bool readHrd(Reader &r, TrovHrd *h)
{
    // The coded value is at most 31, so the count is 1..32 and cannot pass the end of the three
    // arrays. A failed read gives 1, but the loop tests ok first.
    h->cpb_cnt = static_cast<int>(r.ue(TROV_MAX_CPB_CNT - 1)) + 1;
    h->bit_rate_scale = static_cast<int>(r.u(4));
    h->cpb_size_scale = static_cast<int>(r.u(4));
    for (int i = 0; r.ok && i < h->cpb_cnt; ++i) {
        h->bit_rate_value_minus1[i] = static_cast<uint32_t>(r.ue(0xFFFFFFFEll));
        h->cpb_size_value_minus1[i] = static_cast<uint32_t>(r.ue(0xFFFFFFFEll));
        h->cbr_flag[i] = r.flag();
    }
    // Three of the lengths are stored one higher than coded, giving 1..32. time_offset_length is
    // kept as coded, 0..31, so 0 remains possible there.
    h->initial_cpb_removal_delay_length = static_cast<int>(r.u(5)) + 1;
    h->cpb_removal_delay_length = static_cast<int>(r.u(5)) + 1;
    h->dpb_output_delay_length = static_cast<int>(r.u(5)) + 1;
    h->time_offset_length = static_cast<int>(r.u(5));
    return r.ok;
}

// Reads the optional groups in stream order, each behind its own flag. Groups that are absent keep
// the zero defaults of the record, and a failed flag reads as 0, so its group is skipped and the
// final ok reports the failure.
bool readVui(Reader &r, TrovVui *v)
{
    v->aspect_ratio_info_present_flag = r.flag();
    if (v->aspect_ratio_info_present_flag) {
        v->aspect_ratio_idc = static_cast<int>(r.u(8));
        // Only the value 255 is followed by an explicit width and height. Reading them for another
        // value would shift all later fields.
        if (v->aspect_ratio_idc == 255) {
            v->sar_width = static_cast<int>(r.u(16));
            v->sar_height = static_cast<int>(r.u(16));
        }
    }
    v->overscan_info_present_flag = r.flag();
    if (v->overscan_info_present_flag)
        v->overscan_appropriate_flag = r.flag();
    v->video_signal_type_present_flag = r.flag();
    if (v->video_signal_type_present_flag) {
        v->video_format = static_cast<int>(r.u(3));
        v->video_full_range_flag = r.flag();
        v->colour_description_present_flag = r.flag();
        if (v->colour_description_present_flag) {
            v->colour_primaries = static_cast<int>(r.u(8));
            v->transfer_characteristics = static_cast<int>(r.u(8));
            v->matrix_coefficients = static_cast<int>(r.u(8));
        }
    }
    v->chroma_loc_info_present_flag = r.flag();
    if (v->chroma_loc_info_present_flag) {
        v->chroma_sample_loc_type_top_field = static_cast<int>(r.ue(5));
        v->chroma_sample_loc_type_bottom_field = static_cast<int>(r.ue(5));
    }
    v->timing_info_present_flag = r.flag();
    if (v->timing_info_present_flag) {
        // The reader's 64-bit result keeps values with the top bit set positive, so the cast to 32
        // bits loses nothing.
        v->num_units_in_tick = static_cast<uint32_t>(r.u(32));
        v->time_scale = static_cast<uint32_t>(r.u(32));
        v->fixed_frame_rate_flag = r.flag();
    }
    v->nal_hrd_parameters_present_flag = r.flag();
    if (v->nal_hrd_parameters_present_flag && !readHrd(r, &v->nal_hrd))
        return false;
    v->vcl_hrd_parameters_present_flag = r.flag();
    if (v->vcl_hrd_parameters_present_flag && !readHrd(r, &v->vcl_hrd))
        return false;
    // This bit exists in the stream only when at least one of the two HRD records was sent.
    if (v->nal_hrd_parameters_present_flag || v->vcl_hrd_parameters_present_flag)
        v->low_delay_hrd_flag = r.flag();
    v->pic_struct_present_flag = r.flag();
    v->bitstream_restriction_flag = r.flag();
    if (v->bitstream_restriction_flag) {
        v->motion_vectors_over_pic_boundaries_flag = r.flag();
        v->max_bytes_per_pic_denom = static_cast<int>(r.ue(16));
        v->max_bits_per_mb_denom = static_cast<int>(r.ue(16));
        v->log2_max_mv_length_horizontal = static_cast<int>(r.ue(16));
        v->log2_max_mv_length_vertical = static_cast<int>(r.ue(16));
        v->num_reorder_frames = static_cast<int>(r.ue(16));
        v->max_dec_frame_buffering = static_cast<int>(r.ue(16));
        // Frames held back for reordering need room in the decoded frame buffer. Two reorder
        // frames with a buffering value of 1 are refused, while equal values pass.
        if (r.ok && v->max_dec_frame_buffering < v->num_reorder_frames)
            r.ok = false;
    }
    return r.ok;
}

} // namespace

// Decodes the deltas in scan order and stores the list in raster order. *bits is written only on
// success; after a failure the list may be partly overwritten, so the caller must discard its
// record. When the default list is asked for, the entries stay untouched and only the default bit
// tells.
int trovReadScalingList(TrovScalingLists *lists, int index, TrovBitReader *br, uint32_t *bits)
{
    if (index < 0 || index >= TROV_SCALING_LISTS)
        return -1;
    const int size = index < 6 ? 16 : 64;
    const uint8_t *scan = size == 16 ? trovZigzag4x4 : trovZigzag8x8;
    uint8_t *list = index < 6 ? lists->list4x4[index] : lists->list8x8[index - 6];
    // This reader starts with ok true whatever the state of the caller's reader, so the caller
    // must check its own flag before calling.
    Reader r{br};
    int lastScale = 8, nextScale = 8;
    bool useDefault = false;
    for (int j = 0; j < size; ++j) {
        if (nextScale != 0) {
            const int delta = r.se(-128, 127);
            if (!r.ok)
                return -1;
            // Values wrap modulo 256, and the added 256 keeps the dividend from going negative.
            // From 8, a delta of -128 gives 136; from 250, a delta of 10 gives 516 % 256 = 4.
            nextScale = (lastScale + delta + 256) % 256;
            // A zero has two meanings: at the first position it selects the default list, later it
            // ends the deltas.
            if (j == 0 && nextScale == 0) {
                useDefault = true;
                break;
            }
        }
        // Once nextScale is 0 it stays 0, so no more deltas are read and the last value fills the
        // rest. After 16 and 18, a delta of -18 at position 2 makes entries 2..15 all 18.
        const int stored = nextScale == 0 ? lastScale : nextScale;
        list[scan[j]] = static_cast<uint8_t>(stored);
        lastScale = stored;
    }
    // Present and default bits: lists 0..7 in the standard layout, the
    // 4:4:4 chroma 8x8 lists 8..11 in the extra word (same bit positions
    // counted from 0).
    uint32_t b = 0;
    // List 3 with the default request gives 8 + 4096 = 0x1008. List 10 counts as 2 in the extra
    // word and gives 4 + 2048 = 0x804. Bit 8 is never set here, as it belongs to the caller.
    if (index < 8)
        b = (1u << index) | (useDefault ? 1u << (index + 9) : 0u);
    else
        b = (1u << (index - 8)) | (useDefault ? 1u << (index - 8 + 9) : 0u);
    *bits = b;
    return 0;
}

// Reads count presence flags, each followed by its list when set. Results are OR-ed in, which
// preserves the bit 8 the caller has already set. A list that was not sent keeps its zero entries
// and has no bit.
static bool readScalingLists(Reader &r, int count, TrovScalingLists *lists, uint32_t *bits, uint32_t *extra)
{
    for (int i = 0; r.ok && i < count; ++i) {
        // A failed flag read also lands here as 0; the loop condition then ends the loop and the
        // return value reports it.
        if (!r.flag())
            continue;
        uint32_t b = 0;
        // The list reader works on its own ok flag, so its failure arrives through the return
        // value and not through r.ok.
        if (!r.ok || trovReadScalingList(lists, i, r.br, &b) < 0)
            return false;
        if (i < 8)
            *bits |= b;
        else
            *extra |= b;
    }
    return r.ok;
}

// Reads fields strictly in stream order, since each position depends on all choices before it.
// *out is assigned only at the very end, so a refused set leaves the caller's record unchanged.
int trovParseSps(TrovBitReader *br, TrovSps *out)
{
    TrovSps s;
    Reader r{br};
    s.profile_idc = static_cast<int>(r.u(8));
    if (!r.ok)
        return -1;
    if (s.profile_idc != 66 && s.profile_idc != 100 && s.profile_idc != 144)
        return refuse("SPS: profile not supported", 1000);
    s.constrained_set0_flag = r.flag();
    s.constrained_set1_flag = r.flag();
    s.constrained_set2_flag = r.flag();
    s.constrained_set3_flag = r.flag();
    // The reserved bits are consumed to keep the position right; their value is not checked.
    r.u(4);
    s.level_idc = static_cast<int>(r.u(8));
    s.seq_parameter_set_id = static_cast<int>(r.ue(TROV_MAX_SPS_ID));
    if (!r.ok)
        return refuse("SPS: seq_parameter_set_id out of range", -1);
    // Profile 66 carries none of these fields and keeps the record's defaults: 4:2:0, 8 bits per
    // sample, no matrices.
    if (s.profile_idc >= 100) {
        s.chroma_format_idc = static_cast<int>(r.ue(3));
        // The decoder reconstructs 4:2:0 and 4:4:4 only.
        if (r.ok && s.chroma_format_idc != 1 && s.chroma_format_idc != 3)
            return refuse("SPS: chroma_format_idc not supported", -1);
        // The short circuit matters: the extra flag is in the stream only for 4:4:4, so it must
        // not be read for 4:2:0.
        if (s.chroma_format_idc == 3 && r.flag())
            return refuse("SPS: separate colour planes not supported", -1);
        s.bit_depth_luma_minus8 = static_cast<int>(r.ue(6));
        s.bit_depth_chroma_minus8 = static_cast<int>(r.ue(6));
        s.lossless_qpprime_y_zero_flag = r.flag();
        s.seq_scaling_matrix_present_flag = r.flag();
        if (r.ok && s.seq_scaling_matrix_present_flag) {
            // Bit 8 is set even when not one list follows, which keeps "matrices present" apart
            // from "lists sent".
            s.scalingBits = 256;
            if (!readScalingLists(r, s.chroma_format_idc == 3 ? 12 : 8, &s.scalingLists, &s.scalingBits,
                                  &s.scalingBitsExtra))
                return refuse("SPS: bad scaling list", -1);
        }
    }
    s.log2_max_frame_num_minus4 = static_cast<int>(r.ue(12));
    s.pic_order_cnt_type = static_cast<int>(r.ue(2));
    if (s.pic_order_cnt_type == 0) {
        s.log2_max_pic_order_cnt_lsb_minus4 = static_cast<int>(r.ue(12));
    } else if (s.pic_order_cnt_type == 1) {
        s.delta_pic_order_always_zero_flag = r.flag();
        // The lower bound leaves out -2147483648, so every stored offset can be negated without
        // overflow.
        s.offset_for_non_ref_pic = r.se(-2147483647, 2147483647);
        s.offset_for_top_to_bottom_field = r.se(-2147483647, 2147483647);
        // At most 255 offsets follow, which stays inside the 256-entry array.
        s.num_ref_frames_in_pic_order_cnt_cycle = static_cast<int>(r.ue(255));
        for (int i = 0; r.ok && i < s.num_ref_frames_in_pic_order_cnt_cycle; ++i)
            s.offset_for_ref_frame[i] = r.se(-2147483647, 2147483647);
    }
    s.num_ref_frames = static_cast<int>(r.ue(TROV_MAX_NUM_REF_FRAMES));
    s.gaps_in_frame_num_value_allowed_flag = r.flag();
    s.pic_width_in_mbs_minus1 = static_cast<int>(r.ue(TROV_MAX_MB_DIMENSION - 1));
    s.pic_height_in_map_units_minus1 = static_cast<int>(r.ue(TROV_MAX_MB_DIMENSION - 1));
    // Checked before the sizes are used, because failed reads leave zeros that would look like a
    // picture of one macroblock.
    if (!r.ok)
        return refuse("SPS: value out of range", -1);
    s.frame_mbs_only_flag = r.flag();
    if (r.ok && !s.frame_mbs_only_flag)
        return refuse("MB adaptive frame field decoding not supported in this profile\n", 400);
    // Limits on each side alone do not bound the area, so the product is checked as well. It is
    // formed in long after the first operand is widened.
    const long mbs = static_cast<long>(s.pic_width_in_mbs_minus1 + 1) * (s.pic_height_in_map_units_minus1 + 1);
    if (mbs > TROV_MAX_MB_COUNT)
        return refuse("SPS: picture too large", -1);
    s.direct_8x8_inference_flag = r.flag();
    s.frame_cropping_flag = r.flag();
    if (s.frame_cropping_flag) {
        // A coarse bound on the syntax value in crop units; the test against the actual picture
        // size follows once all four are read.
        const int64_t maxOffset = TROV_MAX_MB_DIMENSION * 16;
        s.frame_cropping_rect_left_offset = static_cast<int>(r.ue(maxOffset));
        s.frame_cropping_rect_right_offset = static_cast<int>(r.ue(maxOffset));
        s.frame_cropping_rect_top_offset = static_cast<int>(r.ue(maxOffset));
        s.frame_cropping_rect_bottom_offset = static_cast<int>(r.ue(maxOffset));
        if (r.ok) {
            // At least one luma column and row must remain. For a 4:2:0 picture 16 samples wide,
            // left 4 and right 4 remove 2 x 8 = 16 and are refused.
            const int unit = s.chroma_format_idc == 3 ? 1 : 2;
            const long width = 16L * (s.pic_width_in_mbs_minus1 + 1);
            const long height = 16L * (s.pic_height_in_map_units_minus1 + 1);
            if (unit * static_cast<long>(s.frame_cropping_rect_left_offset + s.frame_cropping_rect_right_offset) >=
                    width ||
                unit * static_cast<long>(s.frame_cropping_rect_top_offset + s.frame_cropping_rect_bottom_offset) >=
                    height)
                return refuse("SPS: cropping larger than the picture", -1);
        }
    }
    s.vui_parameters_present_flag = r.flag();
    if (r.ok && s.vui_parameters_present_flag && !readVui(r, &s.vui))
        return refuse("SPS: bad VUI", -1);
    if (!r.ok)
        return refuse("SPS: truncated or out of range", -1);
    // Only frame-coded sets get this far, so map units and macroblocks are the same count.
    s.picSizeInMapUnits = static_cast<int>(mbs);
    s.valid = 1;
    *out = s;
    return 0;
}

// Shared by trovParsePps and trovProcessPps. The referenced SPS need not be stored for the parse
// to succeed; it only decides how many 8x8 lists are expected.
static int parsePps(TrovBitReader *br, const TrovSps *spsSlots, TrovPps *out)
{
    TrovPps p;
    Reader r{br};
    p.pic_parameter_set_id = static_cast<int>(r.ue(TROV_MAX_PPS_ID));
    p.seq_parameter_set_id = static_cast<int>(r.ue(TROV_MAX_SPS_ID));
    if (!r.ok)
        return refuse("PPS: parameter set id out of range", -1);
    p.entropy_coding_mode_flag = r.flag();
    p.pic_order_present_flag = r.flag();
    p.num_slice_groups_minus1 = static_cast<int>(r.ue(7));
    // More than one slice group would bring map fields that are not parsed here, and everything
    // after them would be misread.
    if (r.ok && p.num_slice_groups_minus1 != 0)
        return refuse("FMO decoding is not supported in this profile\n", 400);
    p.num_ref_idx_l0_active_minus1 = static_cast<int>(r.ue(31));
    p.num_ref_idx_l1_active_minus1 = static_cast<int>(r.ue(31));
    p.weighted_pred_flag = r.flag();
    // Two bits can also hold 3, which has no meaning for this field.
    p.weighted_bipred_idc = static_cast<int>(r.u(2));
    if (r.ok && p.weighted_bipred_idc > 2)
        return refuse("PPS: weighted_bipred_idc out of range", -1);
    // Added to 26 this gives a start QP of 0..51.
    p.pic_init_qp_minus26 = r.se(-26, 25);
    p.pic_init_qs_minus26 = r.se(-26, 25);
    p.chroma_qp_index_offset = r.se(-12, 12);
    p.deblocking_filter_control_present_flag = r.flag();
    p.constrained_intra_pred_flag = r.flag();
    p.redundant_pic_cnt_present_flag = r.flag();
    if (!r.ok)
        return refuse("PPS: truncated or out of range", -1);
    // The second offset follows the first unless the optional tail replaces it, so this must come
    // after the first is read and before the tail.
    p.second_chroma_qp_index_offset = p.chroma_qp_index_offset;
    // The fields below are optional at the end of the set, and only the remaining data shows
    // whether they were sent.
    if (trovMoreRbspData(br)) {
        const TrovSps *sps = spsSlots ? &spsSlots[p.seq_parameter_set_id] : nullptr;
        // For a 4:4:4 stream the SPS must be stored before its PPS. Otherwise 4:2:0 is assumed,
        // and with 8x8 lists the count would be 8 in place of 12.
        const int chromaFormat = sps && sps->valid ? sps->chroma_format_idc : 1;
        p.transform_8x8_mode_flag = r.flag();
        p.pic_scaling_matrix_present_flag = r.flag();
        if (r.ok && p.pic_scaling_matrix_present_flag) {
            p.scalingBits = 256;
            // Without the 8x8 transform only the six 4x4 lists are coded. With it the count is 8
            // for 4:2:0 and 12 for 4:4:4.
            const int count = 6 + (chromaFormat == 3 ? 6 : 2) * p.transform_8x8_mode_flag;
            if (!readScalingLists(r, count, &p.scalingLists, &p.scalingBits, &p.scalingBitsExtra))
                return refuse("PPS: bad scaling list", -1);
        }
        p.second_chroma_qp_index_offset = r.se(-12, 12);
        if (!r.ok)
            return refuse("PPS: truncated or out of range", -1);
    }
    p.valid = 1;
    *out = p;
    return 0;
}

int trovProcessSps(TrovContext *ctx, TrovBitReader *br)
{
    TrovSps s;
    if (trovParseSps(br, &s) != 0)
        return -1;
    // The id was limited to 31 by the parser, so it is a valid index. A set with the same id
    // replaces the earlier one.
    ctx->spsStore[s.seq_parameter_set_id] = s;
    return 0;
}

int trovProcessPps(TrovContext *ctx, TrovBitReader *br)
{
    TrovPps p;
    if (parsePps(br, ctx->spsStore, &p) != 0)
        return -1;
    ctx->ppsStore[p.pic_parameter_set_id] = p;
    // Points into the store, not at the local record, which ends with this call. The PPS parsed
    // last becomes current whatever its id.
    ctx->currentPps = &ctx->ppsStore[p.pic_parameter_set_id];
    ctx->lastPpsTransform8x8Flag = p.transform_8x8_mode_flag;
    ctx->lastPpsConstrainedIntraPredFlag = p.constrained_intra_pred_flag;
    return 0;
}

int trovParsePps(TrovBitReader *br, const TrovSps *spsSlots, TrovPps *out) { return parsePps(br, spsSlots, out); }

// Converts crop units to luma samples; without cropping the rectangle is all zero. It does no
// range checks and relies on those made by trovParseSps.
TrovCropRect trovSpsCropRect(const TrovSps *sps)
{
    TrovCropRect c;
    if (!sps->frame_cropping_flag)
        return c;
    const int unitX = sps->chroma_format_idc == 3 ? 1 : 2;
    // The second factor is 1 for frame-coded sets and 2 otherwise. A 4:2:0 frame set with a bottom
    // offset of 4 loses 8 luma rows.
    const int unitY = (sps->chroma_format_idc == 3 ? 1 : 2) * (2 - sps->frame_mbs_only_flag);
    c.left = unitX * sps->frame_cropping_rect_left_offset;
    c.right = unitX * sps->frame_cropping_rect_right_offset;
    c.top = unitY * sps->frame_cropping_rect_top_offset;
    c.bottom = unitY * sps->frame_cropping_rect_bottom_offset;
    return c;
}

int trovSpsWidth(const TrovSps *sps)
{
    const TrovCropRect c = trovSpsCropRect(sps);
    return 16 * (sps->pic_width_in_mbs_minus1 + 1) - c.left - c.right;
}

// Takes map units as macroblock rows, which holds for the frame-coded sets the parser accepts. For
// 68 rows and a 4:2:0 bottom offset of 4 the result is 1088 - 8 = 1080.
int trovSpsHeight(const TrovSps *sps)
{
    const TrovCropRect c = trovSpsCropRect(sps);
    return 16 * (sps->pic_height_in_map_units_minus1 + 1) - c.top - c.bottom;
}
