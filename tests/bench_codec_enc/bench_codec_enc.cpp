// bench_codec_enc: the TROV encoder in the camera configuration against
// OpenH264 (real-time mode) and libx264 (ultrafast and veryfast, zerolatency,
// no B-frames, slices of at most 960 bytes), one thread each, on the same
// 640x480 and 1280x720 sequences.
//
// First a fixed-QP sweep (22 to 42): bit rate and PSNR-Y of each encoder,
// measured on what libavcodec decodes, and the BD-rate of each peer against
// TROV, on each scene: our own camera-like pan, and standard sequences that
// ffmpeg's lavfi sources make (mandelbrot, testsrc2, a pan over gradients,
// cellauto), so that the comparison does not rest on one scene; then the
// mean BD-rate over the scenes. Then the speed of each encoder at QP 30 on
// the camera-like pan as Google Benchmark cases (frames per second in the
// "fps" counter), each encoder new for every pass and kept across passes,
// and TROV's ratio to each peer; --speed-only runs only these.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
}
// x264 and OpenH264 both name the NAL unit types; x264 lives in a namespace
// of its own here.
namespace x264lib {
extern "C" {
#include <x264.h>
}
} // namespace x264lib
using namespace x264lib;
#include <wels/codec_api.h>

#include "frame_enc.h"

namespace {

constexpr int kFrameRate = 25;
constexpr int kFrames = 50;

// Camera-like moving content: a panning texture with a moving object and
// mild noise.
std::vector<std::vector<uint8_t>> makeSequence(int w, int h, int frames)
{
    std::vector<std::vector<uint8_t>> seq;
    const int cw = w / 2, ch = h / 2;
    uint32_t seed = 12345;
    for (int t = 0; t < frames; ++t) {
        std::vector<uint8_t> f(static_cast<size_t>(w) * h * 3 / 2);
        std::vector<double> su(w), cv(h);
        for (int i = 0; i < w; ++i)
            su[i] = std::sin((i + 1.5 * t) * 0.05) + 0.5 * std::sin((i + 1.5 * t) * 0.21);
        for (int j = 0; j < h; ++j)
            cv[j] = std::cos((j + 0.7 * t) * 0.04) + 0.5 * std::cos((j + 0.7 * t) * 0.17);
        for (int j = 0; j < h; ++j)
            for (int i = 0; i < w; ++i) {
                seed = seed * 1664525u + 1013904223u;
                int s = 120 + static_cast<int>(40 * su[i] * cv[j]) + static_cast<int>((seed >> 28) & 3);
                const double dx = i - (w / 2 + w / 4 * std::sin(t * 0.08)),
                             dy = j - (h / 2 + h / 5 * std::cos(t * 0.06));
                if (dx * dx + dy * dy < (h / 6.0) * (h / 6.0))
                    s = 200 + static_cast<int>(20 * std::sin((dx + dy) * 0.3));
                f[static_cast<size_t>(j) * w + i] = static_cast<uint8_t>(std::min(255, std::max(0, s)));
            }
        uint8_t *cb = f.data() + static_cast<size_t>(w) * h;
        uint8_t *cr = cb + static_cast<size_t>(cw) * ch;
        for (int j = 0; j < ch; ++j)
            for (int i = 0; i < cw; ++i) {
                cb[j * cw + i] = static_cast<uint8_t>(128 + 30 * std::sin((i + t) * 0.03));
                cr[j * cw + i] = static_cast<uint8_t>(128 + 30 * std::cos((j - t) * 0.035));
            }
        seq.push_back(std::move(f));
    }
    return seq;
}

// A standard sequence from one of ffmpeg's lavfi sources, as tight I420
// frames (sources that draw at random get a fixed seed and fixed colours,
// so every run and every encoder sees the same pictures). The filter texts are this program's own table (no outside
// input reaches the command). An empty result means ffmpeg failed.
std::vector<std::vector<uint8_t>> lavfiSequence(const std::string &filter, int w, int h, int frames)
{
    std::vector<std::vector<uint8_t>> seq;
    const std::string cmd = "ffmpeg -nostdin -loglevel error -f lavfi -i \"" + filter + "\" -frames:v " +
                            std::to_string(frames) + " -pix_fmt yuv420p -f rawvideo - 2>/dev/null";
    FILE *p = popen(cmd.c_str(), "r");
    if (!p)
        return seq;
    const size_t bytes = static_cast<size_t>(w) * h * 3 / 2;
    for (int t = 0; t < frames; ++t) {
        std::vector<uint8_t> f(bytes);
        if (std::fread(f.data(), 1, bytes, p) != bytes)
            break;
        seq.push_back(std::move(f));
    }
    if (pclose(p) != 0 || seq.size() != static_cast<size_t>(frames))
        seq.clear();
    return seq;
}

struct Scene {
    const char *name;
    // The lavfi source for a w x h picture; empty: the camera-like pan.
    std::function<std::string(int w, int h)> filter;
};

const std::vector<Scene> &scenes()
{
    auto size = [](int w, int h) { return std::to_string(w) + "x" + std::to_string(h); };
    static const std::vector<Scene> list = {
        {"camera-like pan", nullptr},
        {"mandelbrot", [=](int w, int h) { return "mandelbrot=size=" + size(w, h) + ":rate=25"; }},
        {"testsrc2", [=](int w, int h) { return "testsrc2=size=" + size(w, h) + ":rate=25"; }},
        // A window panning diagonally over a field of slowly turning
        // gradients twice the picture's size.
        {"gradients pan",
         [=](int w, int h) {
             return "gradients=size=" + size(2 * w, 2 * h) +
                    ":rate=25:speed=0.02:seed=1:n=3:c0=0x3060a0:c1=0xe0c040:c2=0x20a050,crop=" + std::to_string(w) +
                    ":" + std::to_string(h) + ":x='min(t*" + std::to_string(w / 6) + "\\," + std::to_string(w) +
                    ")':y='min(t*" + std::to_string(h / 10) + "\\," + std::to_string(h) + ")'";
         }},
        {"cellauto",
         [=](int w, int h) { return "cellauto=size=" + size(w, h) + ":rate=25:rule=110:scroll=1:full=1:seed=1"; }},
    };
    return list;
}

const std::vector<std::vector<uint8_t>> &sequence(int w, int h)
{
    static std::vector<std::vector<uint8_t>> s640 = makeSequence(640, 480, kFrames);
    static std::vector<std::vector<uint8_t>> s720 = makeSequence(1280, 720, kFrames);
    return w == 640 ? s640 : s720;
}

// An encoder under test, made once: each pass codes a whole sequence from a
// key frame, appending its Annex-B stream. A call makes its encoder once and
// keeps it, so the speed cases also time passes of one encoder that has run
// before (its memory already touched), beside passes of a new encoder.
class EncoderRun {
public:
    virtual ~EncoderRun() = default;
    virtual void pass(const std::vector<std::vector<uint8_t>> &seq, std::vector<uint8_t> &out) = 0;
};

using OpenFn = std::function<std::unique_ptr<EncoderRun>(int w, int h, int qp)>;

class TrovRun : public EncoderRun {
public:
    TrovRun(int w, int h, int qp)
        : qp_(qp),
          // The output room is left uninitialised, as a caller's would be:
          // the encoder writes only what it codes, and clearing megabytes
          // here would charge TROV for work (and page faults) the peers'
          // libraries never do.
          room_(static_cast<size_t>(w) * h * 4 + 65536), buffer_(new uint8_t[room_]),
          enc_(trovEncCreate(trovEncPresetSettings(TROV_ENC_CAMERA, w, h, kFrameRate)))
    { }
    ~TrovRun() override { trovEncDestroy(enc_); }
    void pass(const std::vector<std::vector<uint8_t>> &seq, std::vector<uint8_t> &out) override
    {
        for (size_t t = 0; t < seq.size(); ++t) {
            const int *sizes = nullptr;
            int total = 0;
            const uint8_t *recon = nullptr;
            // The first two pictures are key frames, as the camera sender
            // codes them at every start.
            if (trovEncodeFrame(enc_, seq[t].data(), qp_, t < 2 ? 1 : 0, nullptr, 2, 960, 0, 0, buffer_.get(), room_,
                                &sizes, &total, &recon) >= 0)
                out.insert(out.end(), buffer_.get(), buffer_.get() + total);
        }
    }

private:
    int qp_;
    size_t room_;
    std::unique_ptr<uint8_t[]> buffer_;
    TrovEncoderInstance *enc_;
};

class OpenH264Run : public EncoderRun {
public:
    OpenH264Run(int w, int h, int qp) : w_(w), h_(h)
    {
        if (WelsCreateSVCEncoder(&enc_) != 0 || !enc_) {
            enc_ = nullptr;
            return;
        }
        int quiet = WELS_LOG_QUIET;
        enc_->SetOption(ENCODER_OPTION_TRACE_LEVEL, &quiet);
        SEncParamExt p;
        enc_->GetDefaultParams(&p);
        p.iUsageType = CAMERA_VIDEO_REAL_TIME;
        p.iPicWidth = w;
        p.iPicHeight = h;
        p.fMaxFrameRate = kFrameRate;
        p.iRCMode = RC_OFF_MODE;
        p.iMultipleThreadIdc = 1;
        p.iSpatialLayerNum = 1;
        p.iTemporalLayerNum = 1;
        p.bEnableFrameSkip = false;
        p.uiIntraPeriod = 0;
        p.sSpatialLayers[0].iVideoWidth = w;
        p.sSpatialLayers[0].iVideoHeight = h;
        p.sSpatialLayers[0].fFrameRate = kFrameRate;
        p.sSpatialLayers[0].iDLayerQp = qp;
        p.sSpatialLayers[0].sSliceArgument.uiSliceMode = SM_SIZELIMITED_SLICE;
        p.sSpatialLayers[0].sSliceArgument.uiSliceSizeConstraint = 960;
        p.iMinQp = qp;
        p.iMaxQp = qp;
        if (enc_->InitializeExt(&p) != 0) {
            WelsDestroySVCEncoder(enc_);
            enc_ = nullptr;
        }
    }
    ~OpenH264Run() override
    {
        if (enc_) {
            enc_->Uninitialize();
            WelsDestroySVCEncoder(enc_);
        }
    }
    void pass(const std::vector<std::vector<uint8_t>> &seq, std::vector<uint8_t> &out) override
    {
        if (!enc_)
            return;
        SSourcePicture pic{};
        pic.iColorFormat = videoFormatI420;
        pic.iPicWidth = w_;
        pic.iPicHeight = h_;
        pic.iStride[0] = w_;
        pic.iStride[1] = pic.iStride[2] = w_ / 2;
        // A new encoder starts with an IDR by itself; later passes ask for one.
        if (frames_ > 0)
            enc_->ForceIntraFrame(true);
        for (size_t t = 0; t < seq.size(); ++t, ++frames_) {
            uint8_t *d = const_cast<uint8_t *>(seq[t].data());
            pic.pData[0] = d;
            pic.pData[1] = d + w_ * h_;
            pic.pData[2] = d + w_ * h_ + (w_ / 2) * (h_ / 2);
            pic.uiTimeStamp = frames_ * 1000 / kFrameRate;
            SFrameBSInfo info{};
            if (enc_->EncodeFrame(&pic, &info) != cmResultSuccess)
                continue;
            for (int l = 0; l < info.iLayerNum; ++l) {
                const SLayerBSInfo &li = info.sLayerInfo[l];
                int len = 0;
                for (int n = 0; n < li.iNalCount; ++n)
                    len += li.pNalLengthInByte[n];
                out.insert(out.end(), li.pBsBuf, li.pBsBuf + len);
            }
        }
    }

private:
    int w_, h_;
    ISVCEncoder *enc_ = nullptr;
    long long frames_ = 0;
};

class X264Run : public EncoderRun {
public:
    X264Run(const char *preset, int w, int h, int qp) : w_(w), h_(h)
    {
        x264_param_t p;
        if (x264_param_default_preset(&p, preset, "zerolatency") < 0)
            return;
        p.i_threads = 1;
        p.i_lookahead_threads = 1;
        p.b_sliced_threads = 0;
        p.i_width = w;
        p.i_height = h;
        p.i_csp = X264_CSP_I420;
        p.i_bframe = 0;
        p.i_fps_num = kFrameRate;
        p.i_fps_den = 1;
        p.i_slice_max_size = 960;
        p.rc.i_rc_method = X264_RC_CQP;
        p.rc.i_qp_constant = qp;
        p.b_annexb = 1;
        p.b_repeat_headers = 1;
        p.i_log_level = X264_LOG_NONE;
        enc_ = x264_encoder_open(&p);
    }
    ~X264Run() override
    {
        if (enc_)
            x264_encoder_close(enc_);
    }
    void pass(const std::vector<std::vector<uint8_t>> &seq, std::vector<uint8_t> &out) override
    {
        if (!enc_)
            return;
        x264_picture_t in, outPic;
        x264_picture_init(&in);
        in.img.i_csp = X264_CSP_I420;
        in.img.i_plane = 3;
        in.img.i_stride[0] = w_;
        in.img.i_stride[1] = in.img.i_stride[2] = w_ / 2;
        for (size_t t = 0; t < seq.size(); ++t, ++frames_) {
            uint8_t *d = const_cast<uint8_t *>(seq[t].data());
            in.img.plane[0] = d;
            in.img.plane[1] = d + w_ * h_;
            in.img.plane[2] = d + w_ * h_ + (w_ / 2) * (h_ / 2);
            in.i_pts = frames_;
            in.i_type = t == 0 ? X264_TYPE_IDR : X264_TYPE_AUTO;
            x264_nal_t *nals = nullptr;
            int n = 0;
            const int bytes = x264_encoder_encode(enc_, &nals, &n, &in, &outPic);
            if (bytes > 0)
                out.insert(out.end(), nals[0].p_payload, nals[0].p_payload + bytes);
        }
        // Zero latency: nothing is held back, but a pass ends with all of
        // its pictures out.
        while (x264_encoder_delayed_frames(enc_) > 0) {
            x264_nal_t *nals = nullptr;
            int n = 0;
            const int bytes = x264_encoder_encode(enc_, &nals, &n, nullptr, &outPic);
            if (bytes <= 0)
                break;
            out.insert(out.end(), nals[0].p_payload, nals[0].p_payload + bytes);
        }
    }

private:
    int w_, h_;
    x264_t *enc_ = nullptr;
    int64_t frames_ = 0;
};

// Mean PSNR-Y of what libavcodec decodes from the stream against the source.
double psnrY(const std::vector<uint8_t> &stream, const std::vector<std::vector<uint8_t>> &seq, int w, int h)
{
    const AVCodec *codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    AVCodecContext *ctx = avcodec_alloc_context3(codec);
    ctx->thread_count = 1;
    avcodec_open2(ctx, codec, nullptr);
    AVCodecParserContext *parser = av_parser_init(AV_CODEC_ID_H264);
    AVPacket *pkt = av_packet_alloc();
    AVFrame *frame = av_frame_alloc();
    std::vector<uint8_t> padded(stream);
    padded.resize(stream.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
    double sum = 0;
    size_t count = 0;
    auto drain = [&]() {
        while (avcodec_receive_frame(ctx, frame) == 0) {
            if (count < seq.size()) {
                double se = 0;
                const uint8_t *s = seq[count].data();
                for (int y = 0; y < h; ++y)
                    for (int x = 0; x < w; ++x) {
                        const int d = frame->data[0][y * frame->linesize[0] + x] - s[y * w + x];
                        se += d * d;
                    }
                const double mse = se / (static_cast<double>(w) * h);
                sum += mse > 0 ? 10.0 * std::log10(255.0 * 255.0 / mse) : 100.0;
            }
            ++count;
            av_frame_unref(frame);
        }
    };
    const uint8_t *data = padded.data();
    size_t left = stream.size();
    while (left > 0) {
        uint8_t *o = nullptr;
        int os = 0;
        const int used =
            av_parser_parse2(parser, ctx, &o, &os, data, static_cast<int>(left), AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
        if (used < 0)
            break;
        data += used;
        left -= static_cast<size_t>(used);
        if (os > 0) {
            pkt->data = o;
            pkt->size = os;
            avcodec_send_packet(ctx, pkt);
            drain();
        }
    }
    uint8_t *o = nullptr;
    int os = 0;
    av_parser_parse2(parser, ctx, &o, &os, nullptr, 0, AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
    if (os > 0) {
        pkt->data = o;
        pkt->size = os;
        avcodec_send_packet(ctx, pkt);
        drain();
    }
    avcodec_send_packet(ctx, nullptr);
    drain();
    av_frame_free(&frame);
    av_packet_free(&pkt);
    av_parser_close(parser);
    avcodec_free_context(&ctx);
    return count ? sum / static_cast<double>(std::min(count, seq.size())) : 0.0;
}

struct Peer {
    const char *name;
    OpenFn open;
};

const std::vector<Peer> &peers()
{
    static const std::vector<Peer> list = {
        {"TROV camera", [](int w, int h, int qp) { return std::unique_ptr<EncoderRun>(new TrovRun(w, h, qp)); }},
        {"OpenH264 real-time",
         [](int w, int h, int qp) { return std::unique_ptr<EncoderRun>(new OpenH264Run(w, h, qp)); }},
        {"x264 ultrafast",
         [](int w, int h, int qp) { return std::unique_ptr<EncoderRun>(new X264Run("ultrafast", w, h, qp)); }},
        {"x264 veryfast",
         [](int w, int h, int qp) { return std::unique_ptr<EncoderRun>(new X264Run("veryfast", w, h, qp)); }},
    };
    return list;
}

// One sequence through a new encoder.
std::vector<uint8_t> encodeOnce(const Peer &peer, const std::vector<std::vector<uint8_t>> &seq, int w, int h, int qp)
{
    std::vector<uint8_t> out;
    peer.open(w, h, qp)->pass(seq, out);
    return out;
}

// Least-squares cubic of y over x; returns the coefficients c0..c3.
void cubicFit(const std::vector<double> &x, const std::vector<double> &y, double c[4])
{
    double a[4][5] = {};
    for (size_t k = 0; k < x.size(); ++k) {
        double p[7];
        p[0] = 1;
        for (int i = 1; i < 7; ++i)
            p[i] = p[i - 1] * x[k];
        for (int i = 0; i < 4; ++i) {
            for (int j = 0; j < 4; ++j)
                a[i][j] += p[i + j];
            a[i][4] += p[i] * y[k];
        }
    }
    for (int i = 0; i < 4; ++i) {
        int piv = i;
        for (int r = i + 1; r < 4; ++r)
            if (std::fabs(a[r][i]) > std::fabs(a[piv][i]))
                piv = r;
        for (int j = 0; j < 5; ++j)
            std::swap(a[i][j], a[piv][j]);
        for (int r = 0; r < 4; ++r) {
            if (r == i || a[i][i] == 0)
                continue;
            const double f = a[r][i] / a[i][i];
            for (int j = 0; j < 5; ++j)
                a[r][j] -= f * a[i][j];
        }
    }
    for (int i = 0; i < 4; ++i)
        c[i] = a[i][i] != 0 ? a[i][4] / a[i][i] : 0;
}

double integrate(const double c[4], double lo, double hi)
{
    auto F = [&](double x) { return c[0] * x + c[1] * x * x / 2 + c[2] * x * x * x / 3 + c[3] * x * x * x * x / 4; };
    return F(hi) - F(lo);
}

// Bjontegaard delta rate of test against reference, in percent (negative:
// test needs fewer bits for the same PSNR).
double bdRate(const std::vector<double> &rRef, const std::vector<double> &pRef, const std::vector<double> &rTest,
              const std::vector<double> &pTest)
{
    std::vector<double> lr1, lr2;
    for (double r : rRef)
        lr1.push_back(std::log(r));
    for (double r : rTest)
        lr2.push_back(std::log(r));
    double c1[4], c2[4];
    cubicFit(pRef, lr1, c1);
    cubicFit(pTest, lr2, c2);
    const double lo =
        std::max(*std::min_element(pRef.begin(), pRef.end()), *std::min_element(pTest.begin(), pTest.end()));
    const double hi =
        std::min(*std::max_element(pRef.begin(), pRef.end()), *std::max_element(pTest.begin(), pTest.end()));
    if (hi <= lo)
        return NAN;
    const double avg = (integrate(c2, lo, hi) - integrate(c1, lo, hi)) / (hi - lo);
    return (std::exp(avg) - 1.0) * 100.0;
}

// The fixed-QP sweep on every scene; false when a scene could not be made.
bool rateDistortionReport()
{
    const int qps[] = {22, 27, 32, 37, 42};
    for (int size = 0; size < 2; ++size) {
        const int w = size ? 1280 : 640, h = size ? 720 : 480;
        std::vector<std::vector<double>> bd(peers().size());
        std::vector<std::string> gains;
        for (const Scene &scene : scenes()) {
            std::vector<std::vector<uint8_t>> made;
            if (scene.filter) {
                made = lavfiSequence(scene.filter(w, h), w, h, kFrames);
                if (made.empty()) {
                    std::fprintf(stderr,
                                 "bench_codec_enc: ffmpeg could not make the %s sequence (is ffmpeg installed?)\n",
                                 scene.name);
                    return false;
                }
            }
            const auto &seq = scene.filter ? made : sequence(w, h);
            std::printf("\n%s, %dx%d, %d frames at %d fps, fixed QP\n", scene.name, w, h, kFrames, kFrameRate);
            std::printf("%-20s %4s %12s %9s\n", "encoder", "QP", "kbit/s", "PSNR-Y");
            std::vector<std::vector<double>> rates(peers().size()), psnrs(peers().size());
            for (size_t e = 0; e < peers().size(); ++e)
                for (int qp : qps) {
                    const std::vector<uint8_t> s = encodeOnce(peers()[e], seq, w, h, qp);
                    const double kbit = s.size() * 8.0 / 1000.0 / (kFrames / static_cast<double>(kFrameRate));
                    const double p = psnrY(s, seq, w, h);
                    rates[e].push_back(kbit);
                    psnrs[e].push_back(p);
                    std::printf("%-20s %4d %12.1f %9.3f\n", peers()[e].name, qp, kbit, p);
                }
            for (size_t e = 1; e < peers().size(); ++e) {
                const double r = bdRate(rates[0], psnrs[0], rates[e], psnrs[e]);
                bd[e].push_back(r);
                std::printf("BD-rate of %-20s against TROV: %+7.1f %%\n", peers()[e].name, r);
            }
            char line[160];
            std::snprintf(line, sizeof line, "  %-16s TROV %+5.2f dB, OpenH264 %+5.2f dB", scene.name,
                          psnrs[0][0] - psnrs[0][1], psnrs[1][0] - psnrs[1][1]);
            gains.push_back(line);
        }
        std::printf("\n%dx%d over %zu scenes\n", w, h, scenes().size());
        for (size_t e = 1; e < peers().size(); ++e) {
            double sum = 0;
            int n = 0;
            for (double r : bd[e])
                if (std::isfinite(r)) {
                    sum += r;
                    ++n;
                }
            std::printf("mean BD-rate of %-20s against TROV: %+7.1f %% (%d of %zu scenes overlap)\n", peers()[e].name,
                        n ? sum / n : NAN, n, bd[e].size());
        }
        std::printf("PSNR-Y gained from QP 27 to QP 22:\n");
        for (const std::string &g : gains)
            std::printf("%s\n", g.c_str());
    }
    std::printf("\n");
    return true;
}

// The speed cases: a new encoder for every pass, as the fixed-QP sweep uses
// them, or one kept encoder, after one pass that is not timed.
const char *const kKinds[2] = {"new encoder", "kept encoder"};

void speed(benchmark::State &state, size_t peer, int w, int h, bool kept)
{
    const auto &seq = sequence(w, h);
    size_t frames = 0;
    std::unique_ptr<EncoderRun> run;
    std::vector<uint8_t> s;
    if (kept) {
        run = peers()[peer].open(w, h, 30);
        run->pass(seq, s);
    }
    for (auto _ : state) {
        if (kept) {
            s.clear();
            run->pass(seq, s);
        } else {
            s = encodeOnce(peers()[peer], seq, w, h, 30);
        }
        benchmark::DoNotOptimize(s.data());
        frames += seq.size();
    }
    state.counters["fps"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
}

std::string caseName(size_t peer, int w, int h, int kind)
{
    return std::string(peers()[peer].name) + "/" + std::to_string(w) + "x" + std::to_string(h) + "/" + kKinds[kind];
}

// The thread's processor time in seconds.
double threadSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// TROV's speed against each peer's as the median over rounds of the ratio
// of one kept-encoder pass each, the two passes of a round run back to back:
// on a shared machine whose speed drifts from second to second, the ratio of
// two neighbouring passes holds where the frame rates of cases run a minute
// apart do not.
void pairedRatios(int rounds)
{
    std::printf("\nTROV camera's speed against its peers, kept encoders at QP 30 on the camera-like pan\n"
                "(median over %d rounds of the ratio of back-to-back passes, processor time of this thread):\n",
                rounds);
    for (int size = 0; size < 2; ++size) {
        const int w = size ? 1280 : 640, h = size ? 720 : 480;
        const auto &seq = sequence(w, h);
        std::vector<std::unique_ptr<EncoderRun>> runs;
        std::vector<uint8_t> out;
        for (const Peer &p : peers()) {
            runs.push_back(p.open(w, h, 30));
            runs.back()->pass(seq, out); // the first pass touches the encoder's memory
            out.clear();
        }
        for (size_t e = 1; e < peers().size(); ++e) {
            std::vector<double> ratios, trovFps, peerFps;
            for (int r = 0; r < rounds; ++r) {
                double seconds[2];
                // Which goes first alternates, so neither always follows the other.
                for (int k = 0; k < 2; ++k) {
                    const size_t which = (k == (r & 1)) ? 0 : e;
                    const double start = threadSeconds();
                    runs[which]->pass(seq, out);
                    seconds[which == 0 ? 0 : 1] = threadSeconds() - start;
                    benchmark::DoNotOptimize(out.data());
                    out.clear();
                }
                ratios.push_back(seconds[1] / seconds[0]);
                trovFps.push_back(seq.size() / seconds[0]);
                peerFps.push_back(seq.size() / seconds[1]);
            }
            auto median = [](std::vector<double> v) {
                std::sort(v.begin(), v.end());
                const size_t n = v.size();
                return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
            };
            std::printf("  %dx%d against %-20s %.2f (median %.1f against %.1f fps; ratios %.2f to %.2f)\n", w, h,
                        peers()[e].name, median(ratios), median(trovFps), median(peerFps),
                        *std::min_element(ratios.begin(), ratios.end()),
                        *std::max_element(ratios.begin(), ratios.end()));
        }
    }
}

} // namespace

int main(int argc, char **argv)
{
    // --speed-only leaves out the fixed-QP sweep and runs only the speed
    // cases (for profiling and for repeated timing runs).
    // --pair-rounds=N sets the rounds of the paired ratios (9; 0 leaves
    // them out).
    bool speedOnly = false;
    int pairRounds = 9;
    for (int i = 1; i < argc;) {
        const char *a = argv[i];
        bool ours = true;
        if (std::strcmp(a, "--speed-only") == 0) {
            speedOnly = true;
        } else if (std::strncmp(a, "--pair-rounds=", 14) == 0) {
            char *end = nullptr;
            const long n = std::strtol(a + 14, &end, 10);
            if (end == a + 14 || *end || n < 0 || n > 1000) {
                std::fprintf(stderr, "bench_codec_enc: --pair-rounds takes a number from 0 to 1000, not \"%s\"\n",
                             a + 14);
                return 2;
            }
            pairRounds = static_cast<int>(n);
        } else {
            ours = false;
        }
        if (!ours) {
            ++i;
            continue;
        }
        for (int j = i; j + 1 < argc; ++j)
            argv[j] = argv[j + 1];
        --argc;
    }
    // Noisy scenes at low QPs fill a picture with more than 32 slices of 960
    // bytes, and libavcodec warns of that at every such picture, thousands
    // of lines that bury the tables; errors still show.
    av_log_set_level(AV_LOG_ERROR);
    if (!speedOnly && !rateDistortionReport())
        return 1;
    for (int kind = 0; kind < 2; ++kind)
        for (size_t e = 0; e < peers().size(); ++e)
            for (int size = 0; size < 2; ++size) {
                const int w = size ? 1280 : 640, h = size ? 720 : 480;
                benchmark::RegisterBenchmark(caseName(e, w, h, kind).c_str(),
                                             [e, w, h, kind](benchmark::State &s) { speed(s, e, w, h, kind == 1); })
                    ->Unit(benchmark::kMillisecond)
                    ->UseRealTime();
            }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (pairRounds > 0)
        pairedRatios(pairRounds);
    return 0;
}
