// libx264 through its C interface, one thread, no B pictures and no
// weighted prediction (tools the TROV decoder does not take).
#include <cstring>

#include "conformance_harness.h"

// x264 names NAL unit types that other codec headers name too.
namespace x264lib {
extern "C" {
#include <x264.h>
}
} // namespace x264lib

namespace conformance {

// Settings are applied in a fixed order: preset, then the fields, then the profile, then the tools
// that the profile call may change. Success means one access unit for each input picture, which is
// checked at the end.
Stream encodeX264(const std::vector<Picture> &seq, const X264Options &o)
{
    using namespace x264lib;
    Stream s;
    s.name = "x264";
    if (seq.empty()) {
        s.error = "empty sequence";
        return s;
    }
    const int w = seq[0].width, h = seq[0].height;
    x264_param_t p;
    if (x264_param_default_preset(&p, "medium", nullptr) < 0) {
        s.error = "x264_param_default_preset failed";
        return s;
    }
    // One thread and deterministic mode make the same input and options give the same stream on
    // each run.
    p.i_threads = 1;
    p.i_lookahead_threads = 1;
    p.b_sliced_threads = 0;
    p.b_deterministic = 1;
    p.i_width = w;
    p.i_height = h;
    p.i_csp = X264_CSP_I420;
    p.i_fps_num = 25;
    p.i_fps_den = 1;
    p.i_keyint_max = o.keyint;
    // Only switching off is written; otherwise the preset's threshold stays.
    if (!o.scenecut)
        p.i_scenecut_threshold = 0;
    p.i_frame_reference = o.refs;
    // QP 0 is a valid constant QP, so the unset value is negative: -1 selects the CRF. x264
    // applies adaptive quantisation only outside constant QP, so the CRF branch is the one where
    // the QP changes inside a picture.
    if (o.qp >= 0) {
        p.rc.i_rc_method = X264_RC_CQP;
        p.rc.i_qp_constant = o.qp;
        p.rc.i_qp_min = 0;
        p.rc.i_qp_max = 51;
    } else {
        p.rc.i_rc_method = X264_RC_CRF;
        p.rc.f_rf_constant = static_cast<float>(o.crf);
    }
    // Macroblock tree works on lookahead data, so both are turned off together; this also keeps
    // the encoder from holding pictures back for analysis.
    p.rc.i_lookahead = 0;
    p.rc.b_mb_tree = 0;
    p.i_slice_count = o.sliceCount;
    p.i_slice_max_size = o.sliceMaxSize;
    p.crop_rect.i_left = static_cast<unsigned>(o.cropLeft);
    p.crop_rect.i_top = static_cast<unsigned>(o.cropTop);
    p.crop_rect.i_right = static_cast<unsigned>(o.cropRight);
    p.crop_rect.i_bottom = static_cast<unsigned>(o.cropBottom);
    if (o.jvtMatrices)
        p.i_cqm_preset = X264_CQM_JVT;
    p.b_deblocking_filter = o.deblock ? 1 : 0;
    p.i_deblocking_filter_alphac0 = o.deblockAlpha;
    p.i_deblocking_filter_beta = o.deblockBeta;
    p.analyse.i_chroma_qp_offset = o.chromaQpOffset;
    p.b_intra_refresh = o.intraRefresh ? 1 : 0;
    p.b_constrained_intra = o.constrainedIntra ? 1 : 0;
    // Start codes and parameter sets go into the stream itself, so the access units can be decoded
    // without separately delivered headers.
    p.b_annexb = 1;
    p.b_repeat_headers = 1;
    p.b_aud = 0;
    p.i_log_level = X264_LOG_NONE;
    if (x264_param_apply_profile(&p, o.profile) < 0) {
        s.error = std::string("x264_param_apply_profile ") + o.profile + " failed";
        return s;
    }
    // After the profile, which would set them back for baseline.
    p.i_bframe = o.bframes;
    p.analyse.i_weighted_pred = o.weightp;
    p.b_cabac = o.cabac ? 1 : 0;
    p.i_cabac_init_idc = o.cabacInitIdc;
    p.analyse.b_transform_8x8 = o.transform8x8 ? 1 : 0;
    // Intra 8x8 needs the 8x8 transform, so the two are enabled together.
    p.analyse.intra = X264_ANALYSE_I4x4 | (o.transform8x8 ? X264_ANALYSE_I8x8 : 0);
    p.analyse.inter = X264_ANALYSE_I4x4 | X264_ANALYSE_PSUB16x16 | (o.transform8x8 ? X264_ANALYSE_I8x8 : 0);
    // P8x8 sub-partitions build on the 16x16 partitions already enabled above, so this flag is
    // added to them and does not replace them.
    if (o.allPartitions)
        p.analyse.inter |= X264_ANALYSE_PSUB8x8;
    x264_t *enc = x264_encoder_open(&p);
    if (!enc) {
        s.error = "x264_encoder_open failed";
        return s;
    }
    // The encoder is fed the full picture and the crop is only signalled in the SPS. The stream
    // therefore records what a decoder shows: width 176 with cropRight 6 becomes 170.
    s.width = w - o.cropLeft - o.cropRight;
    s.height = h - o.cropTop - o.cropBottom;
    x264_picture_t in, out;
    // The picture is initialised but not allocated: its planes point into seq, so there is nothing
    // to release with x264_picture_clean.
    x264_picture_init(&in);
    in.img.i_csp = X264_CSP_I420;
    in.img.i_plane = 3;
    const int cw = (w + 1) / 2, ch = (h + 1) / 2;
    in.img.i_stride[0] = w;
    in.img.i_stride[1] = in.img.i_stride[2] = cw;
    // x264 places the payloads of one call back to back and returns their total size, so the first
    // pointer and that size cover the whole access unit. Zero bytes mean the picture is still held
    // in the encoder, and no unit is added.
    auto collect = [&](x264_nal_t *nals, int count, int bytes) {
        if (bytes > 0 && count > 0)
            s.accessUnits.emplace_back(nals[0].p_payload, nals[0].p_payload + bytes);
    };
    for (size_t t = 0; t < seq.size(); ++t) {
        uint8_t *d = const_cast<uint8_t *>(seq[t].planes.data());
        in.img.plane[0] = d;
        in.img.plane[1] = d + static_cast<size_t>(w) * h;
        in.img.plane[2] = in.img.plane[1] + static_cast<size_t>(cw) * ch;
        // Presentation times have to increase from picture to picture; the index does that.
        in.i_pts = static_cast<int64_t>(t);
        x264_nal_t *nals = nullptr;
        int count = 0;
        const int bytes = x264_encoder_encode(enc, &nals, &count, &in, &out);
        if (bytes < 0) {
            s.error = "x264_encoder_encode failed";
            break;
        }
        collect(nals, count, bytes);
    }
    // B pictures can leave frames inside the encoder, and a null input picture brings them out.
    // After an error the flush is skipped, and an error inside it ends the loop.
    while (s.error.empty() && x264_encoder_delayed_frames(enc) > 0) {
        x264_nal_t *nals = nullptr;
        int count = 0;
        const int bytes = x264_encoder_encode(enc, &nals, &count, nullptr, &out);
        if (bytes < 0) {
            s.error = "x264_encoder_encode (flush) failed";
            break;
        }
        collect(nals, count, bytes);
    }
    x264_encoder_close(enc);
    // The count is compared only when nothing failed before, so an earlier and more exact error
    // text is kept.
    if (s.error.empty() && s.accessUnits.size() != seq.size())
        s.error = "x264 wrote " + std::to_string(s.accessUnits.size()) + " access units for " +
                  std::to_string(seq.size()) + " pictures";
    return s;
}

} // namespace conformance
