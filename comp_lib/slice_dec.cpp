// Slice header parsing, picture order count and the new-picture test.
#include "slice_dec.h"

#include "trov_types.h"
#include "vlc_dec.h"

namespace {

// Reads with range checks; the first failure sticks.
struct HeaderReader {
    TrovBitReader *br;
    // Once this turns false, each further read returns 0 without consuming bits. A run of fields
    // can therefore be parsed unchecked and tested once at the end, but a 0 from these methods
    // proves nothing until ok has been looked at.
    bool ok = true;

    // The bound max is inclusive. The value stays in 64 bits until it has passed the range test,
    // so callers can narrow it to int without losing bits as long as their max fits an int.
    int64_t ue(int64_t max)
    {
        if (!ok)
            return 0;
        const int64_t v = trovReadUeSyntaxElement(br);
        if (v < 0 || v > max) {
            ok = false;
            return 0;
        }
        return v;
    }
    int se(int min, int max)
    {
        if (!ok)
            return 0;
        int32_t v = 0;
        if (trovReadSe(br, &v) != 0 || v < min || v > max) {
            ok = false;
            return 0;
        }
        return v;
    }
    // Fixed-length read of n bits. A negative result from trovReadBits is taken as failure, which
    // is why the value is held in 64 bits before the cast.
    int u(int n)
    {
        if (!ok)
            return 0;
        const int64_t v = trovReadBits(n, br);
        if (v < 0) {
            ok = false;
            return 0;
        }
        return static_cast<int>(v);
    }
    int flag() { return u(1); }
};

// Reports the text and yields -1, so a parser can refuse a header in a single return statement.
int refuse(const char *text, int code)
{
    TROV_REPORT_ERROR(text, code);
    return -1;
}

} // namespace

// Derives hdr->poc from the parsed header and the state left by earlier pictures, by one of three
// methods the SPS selects. The state is only read here; picOrderCntMsb and frameNumOffset are
// stored in the header so that trovUpdatePocState can carry them forward once the picture counts
// as previous.
void trovComputePoc(const TrovSps *sps, const TrovPocState *state, TrovSliceHeader *hdr)
{
    const int64_t maxFrameNum = int64_t(1) << (sps->log2_max_frame_num_minus4 + 4);
    switch (sps->pic_order_cnt_type) {
    case 0: {
        // Only the low bits of the count are transmitted, so the high part is inferred from the
        // previous reference picture by assuming the shorter way round. With maxLsb 16, prevMsb 0
        // and prevLsb 14, an lsb of 2 is 12 below, at least 8, so msb becomes 16 and poc 18. With
        // prevMsb 16 and prevLsb 2, an lsb of 14 lies more than 8 above, so msb drops to 0 and poc
        // is 14.
        const int maxLsb = 1 << (sps->log2_max_pic_order_cnt_lsb_minus4 + 4);
        int prevMsb = state->prevPicOrderCntMsb;
        int prevLsb = state->prevPicOrderCntLsb;
        if (hdr->idrFlag)
            prevMsb = prevLsb = 0;
        const int lsb = hdr->pic_order_cnt_lsb;
        int msb = prevMsb;
        if (lsb < prevLsb && prevLsb - lsb >= maxLsb / 2)
            msb = prevMsb + maxLsb;
        else if (lsb > prevLsb && lsb - prevLsb > maxLsb / 2)
            msb = prevMsb - maxLsb;
        if (hdr->idrFlag)
            msb = 0;
        hdr->picOrderCntMsb = msb;
        // The picture's count is its top field's count.
        hdr->poc = msb + lsb;
        hdr->frameNumOffset = 0;
        break;
    }
    case 1: {
        // frameNumOffset accumulates the wraps of frame_num. With maxFrameNum 16, a step from
        // frame_num 15 to 0 adds 16 to the offset, so offset + frame_num keeps rising. After
        // operation 5 both previous values count as 0.
        int64_t prevOffset = state->lastHadOperation5 ? 0 : state->prevFrameNumOffset;
        const int prevFrameNum = state->lastHadOperation5 ? 0 : state->prevFrameNum;
        int64_t offset = 0;
        if (!hdr->idrFlag)
            offset = hdr->frame_num < prevFrameNum ? prevOffset + maxFrameNum : prevOffset;
        const int cycle = sps->num_ref_frames_in_pic_order_cnt_cycle;
        // An empty cycle forces absFrameNum to 0, which skips the block below and with it the
        // division by cycle.
        int64_t absFrameNum = cycle != 0 ? offset + hdr->frame_num : 0;
        if (hdr->nal_ref_idc == 0 && absFrameNum > 0)
            --absFrameNum;
        int64_t expected = 0;
        // Whole cycles are added by multiplication and the started one entry by entry. With a
        // cycle of 2, offsets 2 and 4 and absFrameNum 5, cycleCount is 2 and inCycle 0, so
        // expected is 2 * 6 + 2 = 14.
        if (absFrameNum > 0) {
            int64_t deltaPerCycle = 0;
            for (int i = 0; i < cycle; ++i)
                deltaPerCycle += sps->offset_for_ref_frame[i];
            const int64_t cycleCount = (absFrameNum - 1) / cycle;
            const int64_t inCycle = (absFrameNum - 1) % cycle;
            expected = cycleCount * deltaPerCycle;
            for (int64_t i = 0; i <= inCycle; ++i)
                expected += sps->offset_for_ref_frame[i];
        }
        if (hdr->nal_ref_idc == 0)
            expected += sps->offset_for_non_ref_pic;
        const int64_t top = expected + hdr->delta_pic_order_cnt[0];
        hdr->poc = hdr->idrFlag ? 0 : static_cast<int>(top);
        hdr->frameNumOffset = static_cast<int>(offset);
        hdr->picOrderCntMsb = 0;
        break;
    }
    default: {
        int64_t prevOffset = state->lastHadOperation5 ? 0 : state->prevFrameNumOffset;
        const int prevFrameNum = state->lastHadOperation5 ? 0 : state->prevFrameNum;
        int64_t offset = 0;
        if (!hdr->idrFlag)
            offset = hdr->frame_num < prevFrameNum ? prevOffset + maxFrameNum : prevOffset;
        // Here output order equals decoding order, so the count follows from frame_num alone. At
        // offset 0 and frame_num 3 a reference picture gets 6 and a non-reference one 5, which
        // places it just before a reference picture with the same frame_num.
        int64_t count = 0;
        if (!hdr->idrFlag) {
            count = 2 * (offset + hdr->frame_num);
            if (hdr->nal_ref_idc == 0)
                --count;
        }
        hdr->poc = static_cast<int>(count);
        hdr->frameNumOffset = static_cast<int>(offset);
        hdr->picOrderCntMsb = 0;
        break;
    }
    }
}

namespace {

// ref_pic_list_reordering() commands after a set flag; 0, or -1 refused.
int readReordering(HeaderReader &r, TrovSliceHeader *hdr, int maxFrameNum, int maxLongTermIdx)
{
    // At most one command per active reference, then the final 3.
    int n = 0;
    while (true) {
        // The index n may equal num_ref_idx_active, since that slot is still needed for the
        // closing 3. With 2 active references, entries 0 and 1 can hold commands and entry 2 the
        // end mark.
        if (n > hdr->num_ref_idx_active || n >= TROV_MAX_REORDERING)
            return refuse("Error while reference picture list reordering reading in SH", 400);
        const int idc = static_cast<int>(r.ue(3));
        // This test has to come before idc is used: a failed read returns 0, which would pass for
        // a real command. It also catches a failed argument read from the round before.
        if (!r.ok)
            return refuse("Error while reference picture list reordering reading in SH", 400);
        hdr->reordering.idc[n] = idc;
        if (idc == 0 || idc == 1)
            hdr->reordering.absDiffPicNumMinus1[n] = static_cast<int>(r.ue(maxFrameNum - 1));
        else if (idc == 2)
            hdr->reordering.longTermPicNum[n] = static_cast<int>(r.ue(maxLongTermIdx));
        ++n;
        if (idc == 3)
            break;
    }
    // The count includes the closing 3, so a list with one command has count 2.
    hdr->reordering.count = n;
    return 0;
}

// The memory management operations of dec_ref_pic_marking() after a set
// adaptive_ref_pic_buffering_flag; 0, or -1 refused.
int readMarking(HeaderReader &r, TrovSliceHeader *hdr, int maxFrameNum, int maxLongTermIdx)
{
    // A failed read ends the loop but still returns 0; the caller finds it through r.ok at the end
    // of the header. Only an overlong list is refused here.
    while (r.ok) {
        const int op = static_cast<int>(r.ue(6));
        if (!r.ok || op == 0)
            break;
        // Tested after the end mark, so a list that fills the arrays exactly and then ends with 0
        // is accepted. The 0 itself is not stored: operations 1, 3, 0 leave a count of 2.
        if (hdr->marking.count >= TROV_MAX_MMCO)
            return refuse("Slice header: too many memory management operations", 400);
        const int k = hdr->marking.count++;
        hdr->marking.operation[k] = op;
        switch (op) {
        case 1: // difference_of_pic_nums_minus1
            hdr->marking.arg1[k] = static_cast<int>(r.ue(maxFrameNum - 1));
            break;
        case 2: // long_term_pic_num
            hdr->marking.arg1[k] = static_cast<int>(r.ue(maxLongTermIdx));
            break;
        case 3: // difference_of_pic_nums_minus1, long_term_frame_idx
            hdr->marking.arg1[k] = static_cast<int>(r.ue(maxFrameNum - 1));
            hdr->marking.arg2[k] = static_cast<int>(r.ue(maxLongTermIdx));
            break;
        case 4: // max_long_term_frame_idx_plus1
            // One more than the largest index is allowed because the value is an index plus 1,
            // with 0 meaning that no long-term indices are in use.
            hdr->marking.arg1[k] = static_cast<int>(r.ue(maxLongTermIdx + 1));
            break;
        case 5: hdr->marking.hasOperation5 = 1; break;
        default: // 6: long_term_frame_idx
            hdr->marking.arg1[k] = static_cast<int>(r.ue(maxLongTermIdx));
            break;
        }
    }
    return 0;
}

} // namespace

// Parses one slice header and tells whether it belongs to the open picture; returns -1 when
// refused, else one of the TROV_SLICE_ results. The caller must have set hdr->idrFlag and
// hdr->nal_ref_idc beforehand, since they decide which fields are present. Fields are read in
// bitstream order, so no read can be moved.
int trovReadSliceHeader(TrovBitReader *br, const TrovSps *spsStore, const TrovPps *ppsStore,
                        const TrovPocState *pocState, TrovOpenPictureId *open, TrovSliceHeader *hdr)
{
    HeaderReader r{br};
    // Optional fields get their absent values first, so nothing from an earlier use of hdr
    // survives when the stream omits them.
    hdr->reordering = TrovReordering{};
    hdr->marking = TrovMarking{};
    hdr->delta_pic_order_cnt_bottom = 0;
    hdr->delta_pic_order_cnt[0] = hdr->delta_pic_order_cnt[1] = 0;
    hdr->no_output_of_prior_pics_flag = hdr->long_term_reference_flag = 0;
    hdr->adaptive_ref_pic_buffering_flag = 0;
    hdr->cabac_init_idc = 0;
    // Both stay null until every check has passed, so a refused header does not point to parameter
    // sets.
    hdr->sps = nullptr;
    hdr->pps = nullptr;

    hdr->first_mb_in_slice = static_cast<int>(r.ue(TROV_MAX_MB_COUNT));
    int sliceType = static_cast<int>(r.ue(9));
    const int ppsId = static_cast<int>(r.ue(1u << 30));
    if (!r.ok)
        return refuse("Slice header: first values unreadable", 400);
    // Types 5 to 9 carry the same meaning as 0 to 4, so 7 becomes 2.
    if (sliceType > 4)
        sliceType -= 5;
    hdr->slice_type = sliceType;
    if (sliceType != TROV_SLICE_P && sliceType != TROV_SLICE_I)
        return refuse("Slice header: B, SP and SI slices are not supported", 400);
    // The range test must precede the array access, because the read above lets ids up to 2^30
    // through.
    if (ppsId > TROV_MAX_PPS_ID || !ppsStore[ppsId].valid)
        return refuse("Slice header: no valid PPS with this id", 400);
    const TrovPps *pps = &ppsStore[ppsId];
    if (pps->seq_parameter_set_id > TROV_MAX_SPS_ID || !spsStore[pps->seq_parameter_set_id].valid)
        return refuse("Slice header: the PPS names no valid SPS", 400);
    const TrovSps *sps = &spsStore[pps->seq_parameter_set_id];
    hdr->pic_parameter_set_id = ppsId;

    if (!sps->frame_mbs_only_flag || sps->bit_depth_luma_minus8 != 0 || sps->bit_depth_chroma_minus8 != 0 ||
        (sps->chroma_format_idc != 1 && sps->chroma_format_idc != 3))
        return refuse("Slice header: stream format not supported", 400);
    if (sps->chroma_format_idc == 3 && pps->entropy_coding_mode_flag)
        return refuse("Slice header: 4:4:4 with CABAC is not supported", 400);
    if (pps->num_slice_groups_minus1 != 0 || pps->redundant_pic_cnt_present_flag ||
        (sliceType == TROV_SLICE_P && pps->weighted_pred_flag))
        return refuse("Slice header: slice groups, redundant pictures and weighted prediction are not supported", 400);
    if (hdr->idrFlag && sliceType != TROV_SLICE_I)
        return refuse("Slice header: an IDR picture holds only I slices", 400);

    // Also the exclusive bound for picture number differences in reordering and marking; a
    // log2_max_frame_num_minus4 of 0 gives 16.
    const int maxFrameNum = 1 << (sps->log2_max_frame_num_minus4 + 4);
    // Long-term indices and long_term_pic_num of frames stay below
    // num_ref_frames (MaxLongTermFrameIdx is at most num_ref_frames - 1).
    const int maxLongTermIdx = sps->num_ref_frames > 0 ? sps->num_ref_frames - 1 : 0;
    hdr->frame_num = r.u(sps->log2_max_frame_num_minus4 + 4);
    if (hdr->idrFlag) {
        hdr->idr_pic_id = static_cast<int>(r.ue(65535));
        if (r.ok && hdr->frame_num != 0)
            return refuse("Slice header: IDR picture with frame_num other than 0", 400);
    }
    if (sps->pic_order_cnt_type == 0) {
        hdr->pic_order_cnt_lsb = r.u(sps->log2_max_pic_order_cnt_lsb_minus4 + 4);
        if (pps->pic_order_present_flag)
            hdr->delta_pic_order_cnt_bottom = r.se(-2147483647, 2147483647);
    } else if (sps->pic_order_cnt_type == 1 && !sps->delta_pic_order_always_zero_flag) {
        hdr->delta_pic_order_cnt[0] = r.se(-2147483647, 2147483647);
        if (pps->pic_order_present_flag)
            hdr->delta_pic_order_cnt[1] = r.se(-2147483647, 2147483647);
    }

    // The PPS default stands unless a P slice overrides it.
    hdr->num_ref_idx_active = pps->num_ref_idx_l0_active_minus1 + 1;
    if (sliceType == TROV_SLICE_P) {
        if (r.flag())
            hdr->num_ref_idx_active = static_cast<int>(r.ue(31)) + 1;
        hdr->reordering.flag = r.flag();
        // readReordering has already reported its failure, so no second report is made.
        if (r.ok && hdr->reordering.flag && readReordering(r, hdr, maxFrameNum, maxLongTermIdx) != 0)
            return -1;
    }

    if (hdr->nal_ref_idc != 0) {
        if (hdr->idrFlag) {
            hdr->no_output_of_prior_pics_flag = r.flag();
            hdr->long_term_reference_flag = r.flag();
        } else {
            hdr->adaptive_ref_pic_buffering_flag = r.flag();
            if (hdr->adaptive_ref_pic_buffering_flag && readMarking(r, hdr, maxFrameNum, maxLongTermIdx) != 0)
                return -1;
        }
    }
    if (pps->entropy_coding_mode_flag && sliceType != TROV_SLICE_I)
        hdr->cabac_init_idc = static_cast<int>(r.ue(2));
    hdr->slice_qp_delta = r.se(-100, 100);
    // Example: pic_init_qp_minus26 of 2 and a delta of -5 give 26 + 2 - 5 = 23. The range test
    // asks for r.ok because a failed read leaves a delta of 0 and is reported further down as
    // truncation.
    hdr->sliceQp = 26 + pps->pic_init_qp_minus26 + hdr->slice_qp_delta;
    if (r.ok && (hdr->sliceQp < 0 || hdr->sliceQp > TROV_MAX_QP))
        return refuse("Slice header: slice QP out of range", 400);
    hdr->disable_deblocking_filter_idc = 0;
    hdr->sliceAlphaOffset = hdr->sliceBetaOffset = 0;
    if (pps->deblocking_filter_control_present_flag) {
        hdr->disable_deblocking_filter_idc = static_cast<int>(r.ue(2));
        // With the filter off (1) the stream carries no offsets, so reading them would consume the
        // bits that follow. They are coded in halves: -3 becomes -6, and the results lie within
        // -12 to 12.
        if (hdr->disable_deblocking_filter_idc != 1) {
            hdr->sliceAlphaOffset = 2 * r.se(-6, 6);
            hdr->sliceBetaOffset = 2 * r.se(-6, 6);
        }
    }
    // The one check for all reads since the first three values that were not tested on the spot.
    // It must come before the header is used for the count and the picture test.
    if (!r.ok)
        return refuse("Slice header: value out of range or truncated", 400);
    // The first read could only be held against TROV_MAX_MB_COUNT, as the picture size was not
    // known until the SPS had been found.
    if (hdr->first_mb_in_slice >= sps->picSizeInMapUnits)
        return refuse("Slice header: first_mb_in_slice outside the picture", 400);

    // These point into the caller's stores, so the entries must stay in place and unchanged while
    // the header is in use.
    hdr->sps = sps;
    hdr->pps = pps;
    // Has to run before the test below, which compares hdr->poc with that of the open picture.
    trovComputePoc(sps, pocState, hdr);

    // First VCL unit of a new picture (clause 7.4.1.2.4).
    const bool newPicture = !open->open || open->newPictureHint || hdr->poc != open->poc ||
                            hdr->frame_num != open->frameNum || hdr->idrFlag != open->idrFlag ||
                            (hdr->idrFlag && hdr->idr_pic_id != open->idrPicId) ||
                            (hdr->nal_ref_idc != 0) != (open->nalRefIdcNonZero != 0) || ppsId != open->ppsId;
    // A new picture that does not begin at macroblock 0 gets its own result, so the caller can
    // tell that its start is not in this slice. The open record is left as it was; trovOpenPicture
    // replaces it.
    if (newPicture)
        return hdr->first_mb_in_slice == 0 ? TROV_SLICE_NEW_PICTURE : TROV_SLICE_NEW_PICTURE_LATER;
    ++open->sliceCount;
    return TROV_SLICE_SAME_PICTURE;
}

// Records the values that trovReadSliceHeader compares later slices with, so it must run for a new
// picture before its next slice header is parsed.
void trovOpenPicture(TrovOpenPictureId *open, const TrovSliceHeader *hdr)
{
    open->open = 1;
    open->poc = hdr->poc;
    open->frameNum = hdr->frame_num;
    open->idrFlag = hdr->idrFlag;
    open->idrPicId = hdr->idr_pic_id;
    open->nalRefIdcNonZero = hdr->nal_ref_idc != 0;
    open->ppsId = hdr->pic_parameter_set_id;
    // Counts the slices after the first one: trovReadSliceHeader adds 1 for each further header it
    // assigns to this picture.
    open->sliceCount = 0;
    open->newPictureHint = 0;
}

// Makes a picture the previous one for trovComputePoc. It needs the header after its count was
// computed, and must run before the next picture's header is parsed.
void trovUpdatePocState(TrovPocState *state, const TrovSliceHeader *hdr, int hadOperation5)
{
    state->lastHadOperation5 = hadOperation5;
    if (hadOperation5) {
        state->prevPicOrderCntMsb = 0;
        state->prevPicOrderCntLsb = 0;
        state->prevFrameNum = 0;
        state->prevFrameNumOffset = 0;
        if (hdr->nal_ref_idc != 0)
            state->prevRefFrameNum = 0;
        return;
    }
    // Only reference pictures move the msb and lsb base. A non-reference picture leaves it alone,
    // so the next count is still measured from the last reference picture.
    if (hdr->nal_ref_idc != 0) {
        state->prevRefFrameNum = hdr->frame_num;
        if (hdr->sps && hdr->sps->pic_order_cnt_type == 0) {
            state->prevPicOrderCntMsb = hdr->picOrderCntMsb;
            state->prevPicOrderCntLsb = hdr->pic_order_cnt_lsb;
        }
    }
    // Unlike the base above, these follow each picture, reference or not, because the wrap test
    // for types 1 and 2 compares with the picture directly before.
    state->prevFrameNum = hdr->frame_num;
    state->prevFrameNumOffset = hdr->frameNumOffset;
}
