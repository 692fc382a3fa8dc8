/*
 * Makes test pictures with libavfilter, encodes them with x264 and decodes streams with
 * libavcodec. A Pictures value holds tightly packed frames with their size and an error text, and
 * passes from one step to the next: lavfiPictures() fills it and encodeX264() refuses it if the
 * error is set. Encoding turns ffmpeg-style options into an X264Setup, applies that to x264's
 * parameters in a fixed order, feeds the pictures and then drains the encoder. The decoding
 * functions run a whole stream through TestH264Decoder in one go.
 */
#include "stream_makers.h"

#include "decode_helper.h"

#include <cstdlib>
#include <cstring>
#include <sstream>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavfilter/avfilter.h>
#include <libavfilter/buffersink.h>
#include <libavutil/frame.h>
#include <libavutil/mem.h>
}

// x264 names NAL unit types that libavcodec's headers name too.
namespace x264lib {
extern "C" {
#include <x264.h>
}
} // namespace x264lib

namespace codec_streams {

namespace {

// The visible planes of a yuv420p or yuv444p frame, rows packed: a tight
// planar picture: luma, then the chroma planes of half the size
// (4:2:0, rounded up) or of the full size (4:4:4).
std::vector<uint8_t> tightPlanar(const AVFrame *f, bool fullChroma)
{
    const int w = f->width, h = f->height;
    const int cw = fullChroma ? w : (w + 1) / 2, ch = fullChroma ? h : (h + 1) / 2;
    // Odd sizes round up for chroma: 5x3 in 4:2:0 has 3x2 chroma planes, so 15 + 2 * 6 = 27 bytes.
    std::vector<uint8_t> out(static_cast<size_t>(w) * h + 2 * static_cast<size_t>(cw) * ch);
    uint8_t *d = out.data();
    for (int p = 0; p < 3; ++p) {
        const int pw = p ? cw : w, ph = p ? ch : h;
        // Copied row by row because linesize may be larger than the visible width; d runs on
        // through the three planes without gaps.
        for (int y = 0; y < ph; ++y, d += pw)
            std::memcpy(d, f->data[p] + static_cast<ptrdiff_t>(y) * f->linesize[p], static_cast<size_t>(pw));
    }
    return out;
}

std::string avError(int rc)
{
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(rc, text, sizeof text);
    return text;
}

// The encoder settings ffmpeg's libx264 encoder derives from its options.
struct X264Setup {
    std::string preset = "medium";
    std::string tune;
    std::string profile;
    std::string params; // -x264-params, key=value:key=value
    // -1 means not given, since 0 is a valid value for both qp and crf.
    int qp = -1;
    float crf = -1;
    int64_t bitrate = 0; // bits per second
};

// Expects pairs separated by white space, so a value cannot contain a space. A repeated option
// overrides the earlier one, and an unknown option is an error rather than being ignored. On
// failure the setup may be partly filled.
bool parseFfmpegOptions(const std::string &text, X264Setup *s, std::string *error)
{
    std::istringstream in(text);
    std::string option, value;
    while (in >> option) {
        if (!(in >> value)) {
            *error = "option " + option + " has no value";
            return false;
        }
        if (option == "-preset")
            s->preset = value;
        else if (option == "-tune")
            s->tune = value;
        else if (option == "-profile:v")
            s->profile = value;
        else if (option == "-x264-params")
            s->params = value;
        else if (option == "-qp")
            s->qp = std::atoi(value.c_str());
        else if (option == "-crf")
            s->crf = static_cast<float>(std::atof(value.c_str()));
        else if (option == "-b:v") {
            // ffmpeg's SI suffixes as the tables use them.
            double v = std::atof(value.c_str());
            // atof() stops at the suffix, so "500k" gives 500 and the last character scales it to
            // 500000.
            const char unit = value.empty() ? 0 : value.back();
            v *= unit == 'k' ? 1e3 : unit == 'M' ? 1e6 : 1;
            s->bitrate = static_cast<int64_t>(v);
        } else {
            *error = "option " + option + " is not one the stream maker sets";
            return false;
        }
    }
    return true;
}

// ffmpeg's libx264 encoder: preset and tune, then the fields it fills from
// its context, then -x264-params one by one, then the profile's limits.
bool setupX264(x264lib::x264_param_t *p, const X264Setup &s, const Pictures &pictures, std::string *error)
{
    using namespace x264lib;
    // Has to come first: it fills the whole struct, and the settings below override what preset
    // and tune chose.
    if (x264_param_default_preset(p, s.preset.c_str(), s.tune.empty() ? nullptr : s.tune.c_str()) < 0) {
        *error = "unknown preset or tune " + s.preset + "/" + s.tune;
        return false;
    }
    p->i_log_level = X264_LOG_ERROR;
    p->i_csp = X264_CSP_I420;
    p->i_width = pictures.width;
    p->i_height = pictures.height;
    // ffmpeg passes its input's sample aspect ratio on (lavfi's sources say
    // 1:1, raw files nothing).
    p->vui.i_sar_width = pictures.sarNum;
    p->vui.i_sar_height = pictures.sarDen;
    // With 25 pictures per second and a time base of 1/25, picture i has the time stamp i, which
    // is what encodeX264() sets.
    p->i_fps_num = 25;
    p->i_fps_den = 1;
    p->i_timebase_num = 1;
    p->i_timebase_den = 25;
    // One thread: the stream no longer depends on the machine's core count.
    p->i_threads = 1;
    // The zerolatency tune switches sliced threads on, so this is set after the tune.
    p->b_sliced_threads = 0;
    p->b_annexb = 1;
    // Puts SPS and PPS into the stream in front of each keyframe; the headers are not requested
    // separately anywhere here.
    p->b_repeat_headers = 1;
    // x264 counts in kilobits, so 500000 becomes 500. If crf or qp is given too, the code below
    // replaces the rate control method, with crf going before qp.
    if (s.bitrate > 0) {
        p->rc.i_bitrate = static_cast<int>(s.bitrate / 1000);
        p->rc.i_rc_method = X264_RC_ABR;
    }
    if (s.crf >= 0) {
        p->rc.i_rc_method = X264_RC_CRF;
        p->rc.f_rf_constant = s.crf;
    } else if (s.qp >= 0) {
        p->rc.i_rc_method = X264_RC_CQP;
        p->rc.i_qp_constant = s.qp;
    }
    std::string rest = s.params;
    // Takes one pair per round. A key without "=" gets the value "1": "keyint=10:aud" sets keyint
    // to 10 and aud to 1.
    while (!rest.empty()) {
        const size_t end = rest.find(':');
        const std::string pair = rest.substr(0, end);
        rest = end == std::string::npos ? std::string() : rest.substr(end + 1);
        const size_t eq = pair.find('=');
        const std::string key = pair.substr(0, eq), value = eq == std::string::npos ? "1" : pair.substr(eq + 1);
        if (x264_param_parse(p, key.c_str(), value.c_str()) != 0) {
            *error = "x264 refuses " + pair;
            return false;
        }
    }
    // Comes last so that the profile's limits also apply to what the parameters above switched on.
    if (!s.profile.empty() && x264_param_apply_profile(p, s.profile.c_str()) < 0) {
        *error = "x264 refuses profile " + s.profile;
        return false;
    }
    return true;
}

// The payloads belong to the encoder and are valid only until its next call, so they are copied at
// once. With Annex-B output they already include their start codes.
void appendNals(std::vector<uint8_t> *out, x264lib::x264_nal_t *nals, int count)
{
    for (int i = 0; i < count; ++i)
        out->insert(out->end(), nals[i].p_payload, nals[i].p_payload + nals[i].i_payload);
}

} // namespace

// Pulls exactly the requested number of pictures, so a graph may be endless, while one that ends
// early is an error. A result with an error has no frames, because fail() clears them.
Pictures lavfiPictures(const std::string &graph, int frames, bool yuv444)
{
    Pictures r;
    AVFilterGraph *g = avfilter_graph_alloc();
    AVFilterInOut *inputs = nullptr;
    AVFilterInOut *outputs = nullptr;
    AVFilterContext *sink = nullptr;
    AVFrame *f = av_frame_alloc();
    auto fail = [&](const std::string &why) {
        r.error = why + " (" + graph + ")";
        r.frames.clear();
    };
    // The ffmpeg program's scaler flags for its pixel-format conversion.
    g->scale_sws_opts = av_strdup("flags=bicubic");
    g->nb_threads = 1;
    int rc = avfilter_graph_create_filter(&sink, avfilter_get_by_name("buffersink"), "out", nullptr, nullptr, g);
    // The appended format filter makes libavfilter convert to the plane layout that tightPlanar()
    // expects. Pads the graph leaves open come back in inputs and outputs.
    if (rc >= 0)
        rc = avfilter_graph_parse2(g, (graph + (yuv444 ? ",format=yuv444p" : ",format=yuv420p")).c_str(), &inputs,
                                   &outputs);
    if (rc < 0) {
        fail("lavfi refuses the graph: " + avError(rc));
    } else if (inputs || !outputs || outputs->next) {
        // Only a graph that is its own source and leaves a single open pad can be linked to the
        // one sink.
        fail("the graph needs no input and has one output");
    } else if ((rc = avfilter_link(outputs->filter_ctx, static_cast<unsigned>(outputs->pad_idx), sink, 0)) < 0 ||
               (rc = avfilter_graph_config(g, nullptr)) < 0) {
        fail("lavfi cannot configure the graph: " + avError(rc));
    } else {
        while (static_cast<int>(r.frames.size()) < frames) {
            rc = av_buffersink_get_frame(sink, f);
            if (rc < 0) {
                fail("the graph ended after " + std::to_string(r.frames.size()) + " pictures: " + avError(rc));
                break;
            }
            r.width = f->width;
            r.height = f->height;
            r.sarNum = f->sample_aspect_ratio.num;
            r.sarDen = f->sample_aspect_ratio.den;
            r.frames.push_back(tightPlanar(f, yuv444));
            // Gives the buffers back before the frame is reused; tightPlanar() has already copied
            // the pixels.
            av_frame_unref(f);
        }
    }
    av_frame_free(&f);
    // The pad lists are not owned by the graph and are freed on their own. The sink goes with the
    // graph.
    avfilter_inout_free(&inputs);
    avfilter_inout_free(&outputs);
    avfilter_graph_free(&g);
    return r;
}

// Expects 4:2:0 pictures, since the plane offsets and the colour space are fixed to that. On
// failure the stream is empty and the reason goes to error, which may be null; on success error is
// set to an empty text.
std::vector<uint8_t> encodeX264(const Pictures &pictures, const std::string &ffmpegOptions, std::string *error)
{
    using namespace x264lib;
    std::string why;
    std::vector<uint8_t> out;
    X264Setup s;
    x264_param_t p;
    // An error from making the pictures is passed on as it is, before any option is parsed.
    if (!pictures.error.empty())
        why = pictures.error;
    else if (pictures.frames.empty())
        why = "no pictures";
    else if (parseFfmpegOptions(ffmpegOptions, &s, &why) && setupX264(&p, s, pictures, &why)) {
        x264_t *enc = x264_encoder_open(&p);
        if (!enc) {
            why = "x264 does not open with " + ffmpegOptions;
        } else {
            const int w = pictures.width, h = pictures.height, cw = (w + 1) / 2, ch = (h + 1) / 2;
            x264_nal_t *nals = nullptr;
            int count = 0;
            x264_picture_t out_pic;
            for (size_t i = 0; i < pictures.frames.size() && why.empty(); ++i) {
                x264_picture_t in;
                x264_picture_init(&in);
                in.img.i_csp = X264_CSP_I420;
                in.img.i_plane = 3;
                // x264's picture struct takes pointers to writable bytes, hence the cast. The
                // planes lie packed one behind the other, as tightPlanar() wrote them.
                uint8_t *base = const_cast<uint8_t *>(pictures.frames[i].data());
                in.img.plane[0] = base;
                in.img.plane[1] = base + static_cast<size_t>(w) * h;
                in.img.plane[2] = in.img.plane[1] + static_cast<size_t>(cw) * ch;
                in.img.i_stride[0] = w;
                in.img.i_stride[1] = in.img.i_stride[2] = cw;
                in.i_pts = static_cast<int64_t>(i);
                // A call may return no units while the encoder holds pictures back for lookahead
                // or B pictures.
                if (x264_encoder_encode(enc, &nals, &count, &in, &out_pic) < 0)
                    why = "x264 fails on picture " + std::to_string(i);
                else
                    appendNals(&out, nals, count);
            }
            // A null picture asks for what is still held back; without this loop the last pictures
            // would be missing from the stream.
            while (why.empty() && x264_encoder_delayed_frames(enc) > 0) {
                if (x264_encoder_encode(enc, &nals, &count, nullptr, &out_pic) < 0)
                    why = "x264 fails on a delayed picture";
                else
                    appendNals(&out, nals, count);
            }
            x264_encoder_close(enc);
        }
    }
    // Units from before a failure are dropped, so a cut-off stream is not taken for a complete
    // one.
    if (!why.empty())
        out.clear();
    if (error)
        *error = why;
    return out;
}

std::vector<uint8_t> x264FromLavfi(const std::string &graph, int frames, const std::string &ffmpegOptions,
                                   std::string *error)
{
    return encodeX264(lavfiPictures(graph, frames), ffmpegOptions, error);
}

namespace {

// The ffmpeg program's decoding: concealing, every picture handed out.
struct ConcealingDecode {
    // The constructor feeds the stream and finishes, so the pictures and the error count are
    // complete once the object exists.
    explicit ConcealingDecode(const std::vector<uint8_t> &annexB)
    {
        d.feed(annexB.data(), annexB.size());
        d.finish();
    }
    // Initialised before the constructor's body runs, so concealment is chosen before the first
    // byte is fed.
    TestH264Decoder d{TestH264Decoder::Checks::Conceal};
};

} // namespace

// Decoding errors do not remove pictures: frames and an error text can come back together, unlike
// in lavfiPictures(). encodeX264() would refuse such a result.
Pictures decodeLibav(const std::vector<uint8_t> &annexB, int *errors)
{
    Pictures r;
    ConcealingDecode run(annexB);
    TestH264Decoder &d = run.d;
    for (DecodedPicture &p : d.pictures) {
        r.width = p.width;
        r.height = p.height;
        // Moves the planes out of the decoder, which is discarded on return.
        r.frames.push_back(std::move(p.planes));
    }
    if (errors)
        *errors = d.errors;
    if (d.errors)
        r.error = std::to_string(d.errors) + " calls refused";
    return r;
}

std::string libavProfileName(const std::vector<uint8_t> &annexB)
{
    // The temporary decoder is gone after this statement, but the name is a constant string inside
    // libavcodec. A profile it does not know yields null, returned as an empty text.
    const char *name = avcodec_profile_name(AV_CODEC_ID_H264, ConcealingDecode(annexB).d.profile());
    return name ? name : "";
}

} // namespace codec_streams
