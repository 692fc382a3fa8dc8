// Rewrites the reference syntax of the slice headers of an H.264 stream:
// the IDR's long_term_reference_flag, the memory-management operations of
// dec_ref_pic_marking() and the commands of ref_pic_list_modification().
// The slice data is carried over unchanged, so a stream from an encoder
// that never writes long-term references (libx264) becomes one that uses
// them; its pictures then predict from whatever the new lists hold, and the
// reference decoder says what they must decode to.
//
// The stream must be progressive, without slice groups, redundant pictures
// or weighted prediction, with one SPS and one PPS (libx264 with B pictures
// and weightp off). The parameter sets are read with libavcodec's header
// trace.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace codec_support {

// modification_of_pic_nums_idc with its value: abs_diff_pic_num_minus1 for
// 0 and 1, long_term_pic_num for 2 (3 is appended).
struct ListCommand {
    int idc = 0;
    int value = 0;
};

// memory_management_control_operation with its arguments in syntax order
// (1: difference_of_pic_nums_minus1; 2: long_term_pic_num; 3:
// difference_of_pic_nums_minus1, long_term_frame_idx; 4:
// max_long_term_frame_idx_plus1; 6: long_term_frame_idx). 0 is appended.
struct MarkingOp {
    int op = 0;
    int arg1 = 0;
    int arg2 = 0;
};

// What every slice of one picture gets.
struct PictureReferenceSyntax {
    bool longTermIdr = false; // IDR pictures: long_term_reference_flag
    std::vector<MarkingOp> marking; // reference non-IDR pictures: adaptive marking when not empty
    std::vector<ListCommand> list0; // P slices: list modification when not empty
};

// One entry of plan per access unit (missing entries: sliding window, no
// modification). Empty text on success, else what stopped the rewrite.
std::string rewriteReferenceSyntax(const std::vector<std::vector<uint8_t>> &accessUnits,
                                   const std::vector<PictureReferenceSyntax> &plan,
                                   std::vector<std::vector<uint8_t>> *out);

} // namespace codec_support
