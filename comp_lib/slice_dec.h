// Slice header parsing of the TROV decoder (clause 7.3.3 of H.264 with the
// reference-list reordering and the reference marking), the picture order
// count (clause 8.2.1) and the test whether a slice starts a new picture.
//
// Headers of slices the decoder cannot decode are refused here, so the
// caller reports an error instead of producing a garbage picture: B, SP and
// SI slices, weighted prediction, redundant pictures, interlaced streams,
// bit depths above 8 and 4:4:4 with CABAC. Long-term indices beyond
// num_ref_frames - 1 are refused as out of range.
#pragma once

#include <cstdint>

#include "frame_buffer.h"
#include "parset.h"

struct TrovBitReader;

// Results of trovReadSliceHeader.
enum : int {
    TROV_SLICE_NEW_PICTURE = 1, // first slice of a new picture at macroblock 0
    TROV_SLICE_SAME_PICTURE = 2, // a further slice of the open picture
    TROV_SLICE_NEW_PICTURE_LATER = 3, // first slice of a new picture, starting later
};

struct TrovSliceHeader {
    // Set by the caller from the NAL unit header before parsing.
    int idrFlag = 0;
    int nal_ref_idc = 0;

    int first_mb_in_slice = 0;
    int slice_type = 0; // 0 P, 2 I
    int pic_parameter_set_id = 0;
    int frame_num = 0;
    int idr_pic_id = 0;
    int pic_order_cnt_lsb = 0;
    int delta_pic_order_cnt_bottom = 0;
    int delta_pic_order_cnt[2] = {};
    int num_ref_idx_active = 1;
    TrovReordering reordering;
    int no_output_of_prior_pics_flag = 0;
    int long_term_reference_flag = 0;
    int adaptive_ref_pic_buffering_flag = 0;
    TrovMarking marking;
    int cabac_init_idc = 0;
    int slice_qp_delta = 0;
    int sliceQp = 26;
    int disable_deblocking_filter_idc = 0;
    int sliceAlphaOffset = 0; // slice_alpha_c0_offset_div2 x 2
    int sliceBetaOffset = 0;

    // Derived.
    int poc = 0;
    int picOrderCntMsb = 0;
    int frameNumOffset = 0;
    const TrovSps *sps = nullptr; // the sets the slice names
    const TrovPps *pps = nullptr;
};

// Order-count predecessors, updated at the end of each picture.
struct TrovPocState {
    int prevPicOrderCntMsb = 0;
    int prevPicOrderCntLsb = 0;
    int prevFrameNum = 0;
    int prevFrameNumOffset = 0;
    int prevRefFrameNum = 0; // for frame_num gap detection
    int lastHadOperation5 = 0;
};

// What identifies the open picture, for the new-picture test.
struct TrovOpenPictureId {
    int open = 0; // 0 when no picture was started yet
    int poc = 99999999;
    int frameNum = 0;
    int idrFlag = 0;
    int idrPicId = 0;
    int nalRefIdcNonZero = 0;
    int ppsId = 0;
    int sliceCount = 0;
    int newPictureHint = 0; // a parameter set or SEI arrived since
};

// Parses one slice header from the slice's RBSP (behind the NAL header
// byte). spsStore and ppsStore hold TROV_MAX_SPS_ID + 1 and
// TROV_MAX_PPS_ID + 1 records. Returns 1, 2 or 3 (above), or -1 with the
// reason sent to the error sink.
int trovReadSliceHeader(TrovBitReader *br, const TrovSps *spsStore, const TrovPps *ppsStore, const TrovPocState *poc,
                        TrovOpenPictureId *open, TrovSliceHeader *hdr);

// The picture order count of a parsed header (fills poc, picOrderCntMsb
// and frameNumOffset).
void trovComputePoc(const TrovSps *sps, const TrovPocState *state, TrovSliceHeader *hdr);

// Records a started picture in the new-picture state.
void trovOpenPicture(TrovOpenPictureId *open, const TrovSliceHeader *hdr);

// End of a picture: the order-count predecessors.
void trovUpdatePocState(TrovPocState *state, const TrovSliceHeader *hdr, int hadOperation5);
