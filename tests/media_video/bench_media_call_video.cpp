// What the video half of a call costs on this machine, each stage against a
// peer library measured in the same run on the same pictures, one thread
// each, in microseconds per picture (median of the runs):
//  - YUY2 640x480 to I420: ours against libswscale;
//  - crop-and-scale 1280x720 to 640x384: ours against libswscale's area
//    filter on the same crop;
//  - MJPEG 1280x720 4:2:2 (as a UVC camera sends it) to I420: ours against
//    libavcodec's mjpeg decoder (aim: at most 3x);
//  - encoding 640x480 at the call's settings: TROV against libx264
//    (veryfast, zerolatency) at the same rate;
//  - decoding that TROV stream: ours against libavcodec's h264 decoder.
// Then calls of two headless clients over the test relay, A sending its
// synthetic camera at 640x480, at the client's default bit rate (320 kbit/s,
// 15 pictures a second: the aims are for this one) and at 1000 kbit/s (30 a
// second): the time from the camera to B's tile of
// every picture B shows (median and 95th percentile, on the media clock
// both processes share), and the CPU time of A and B in % of one core
// (aims: B at most 5 % per participant, A at most 15 %).
// Exits non-zero when a stage or the call fails; the aims only print.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include "trov.h"
#include "rate_control.h"

#include "YuvCropScaler.h"
#include "camera.h"
#include "colorconv.h"
#include "video_support.h"

#include "bench_call.h"

#include <QCoreApplication>
#include <QDir>
#include <QRegularExpression>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Median microseconds of one call of `work(i)` over `runs` calls.
double medianUs(int runs, const std::function<bool(int)> &work, bool *failed)
{
    // Each call of work(i) is timed on its own and i runs once from 0 to runs - 1, so a stage may
    // index its pictures by i or carry state from one call to the next. runs must be at least 1,
    // since the median is read from a non-empty list.
    std::vector<double> us;
    us.reserve(size_t(runs));
    for (int i = 0; i < runs; ++i) {
        const auto t0 = Clock::now();
        if (!work(i)) {
            *failed = true;
            // The first failing call ends the series and its time is dropped. *failed is only set
            // here, never cleared, so a caller can pass one flag to several measurements and test
            // it once after them.
            return 0;
        }
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    std::sort(us.begin(), us.end());
    // With an even number of runs this is the upper of the two middle values: for 200 runs index
    // 100, the 101st smallest. A few slow outliers leave it unmoved, where a mean would shift.
    return us[us.size() / 2];
}

// Raised by fail() alone and turned into the exit code by main(). A missed aim leaves it as it is.
int g_failures = 0;

void report(const char *stage, double ours, const char *peer, double theirs, double aim)
{
    // A peer time of 0 gives ratio 0 instead of a division by zero. Above 1 ours is the slower:
    // 300 us against 100 us prints 3.00, which still meets an aim of 3.0.
    const double ratio = theirs > 0 ? ours / theirs : 0;
    std::printf("%-34s ours %9.1f us  %-22s %9.1f us  ratio %5.2f", stage, ours, peer, theirs, ratio);
    // An aim of 0 means the stage has none, and the line then ends after the ratio.
    if (aim > 0)
        std::printf("  (aim <= %.1f%s)", aim, ratio <= aim ? "" : ", MISSED");
    std::printf("\n");
}

// Returns void so that a stage can leave with "return fail(...)". It only counts and prints, so
// the stages after it still run.
void fail(const char *what)
{
    std::fprintf(stderr, "bench_media_call_video: %s\n", what);
    ++g_failures;
}

std::vector<std::vector<uint8_t>> cameraPictures(int w, int h, int count)
{
    // An I420 picture takes w * h luma bytes and a quarter of that for each chroma plane: 640x480
    // gives 307200 + 2 x 76800 = 460800 bytes.
    std::vector<std::vector<uint8_t>> pictures(size_t(count), std::vector<uint8_t>(size_t(w) * h * 3 / 2));
    for (int i = 0; i < count; ++i)
        syntheticPicture(uint32_t(i * 3), w, h, pictures[size_t(i)].data());
    return pictures;
}

// I420 to packed YUY2, as a camera delivers it.
std::vector<uint8_t> toYuy2(const std::vector<uint8_t> &i420, int w, int h)
{
    std::vector<uint8_t> out(size_t(w) * h * 2);
    // The planes lie one after another without padding, so w and h must be even for these offsets
    // and for the pairwise loop below to stay inside the picture.
    const uint8_t *y = i420.data(), *u = y + w * h, *v = u + (w / 2) * (h / 2);
    for (int r = 0; r < h; ++r)
        for (int c = 0; c < w; c += 2) {
            // Four bytes carry two pixels. For r = 1, c = 2 at width 640 they start at (640 + 2) *
            // 2 = 1284 and take chroma sample 1 of chroma row 0, since rows 0 and 1 share one
            // chroma row.
            uint8_t *p = &out[(size_t(r) * w + c) * 2];
            p[0] = y[r * w + c];
            p[1] = u[(r / 2) * (w / 2) + c / 2];
            p[2] = y[r * w + c + 1];
            p[3] = v[(r / 2) * (w / 2) + c / 2];
        }
    return out;
}

void benchConversion()
{
    const int w = 640, h = 480;
    const std::vector<uint8_t> yuy2 = toYuy2(cameraPictures(w, h, 1)[0], w, h);
    std::vector<uint8_t> dst(size_t(w) * h * 3 / 2);
    // Done before the timing starts, so that setting up the tables is not counted in the
    // conversion.
    initColorTables();
    bool failed = false;
    const double ours = medianUs(
        200,
        [&](int) {
            yuy2ToI420(dst.data(), w, yuy2.data(), yuy2.size(), w, h);
            return true;
        },
        &failed);
    // Source and target have the same size, so the point filter keeps libswscale from spending
    // time on interpolation. The context is made outside the timed calls.
    SwsContext *sws =
        sws_getContext(w, h, AV_PIX_FMT_YUYV422, w, h, AV_PIX_FMT_YUV420P, SWS_POINT, nullptr, nullptr, nullptr);
    if (!sws)
        return fail("libswscale refused YUYV to I420");
    const double theirs = medianUs(
        200,
        [&](int) {
            const uint8_t *src[1] = {yuy2.data()};
            const int srcStride[1] = {w * 2};
            // Y, U and V start at 0, 307200 and 384000 of the same buffer our converter wrote to,
            // so both sides write the same packed layout.
            uint8_t *d[3] = {dst.data(), dst.data() + w * h, dst.data() + w * h + w * h / 4};
            const int dstStride[3] = {w, w / 2, w / 2};
            // sws_scale returns the number of output rows, so anything but the full height counts
            // as a failure.
            return sws_scale(sws, src, srcStride, 0, h, d, dstStride) == h;
        },
        &failed);
    sws_freeContext(sws);
    if (failed)
        return fail("YUY2 conversion failed");
    report("YUY2 640x480 -> I420", ours, "libswscale", theirs, 0);
}

void benchScaling()
{
    // Scaling 720 rows to 384 takes 1280 columns to 1280 * 384 / 720 = 682.67, cut to 682. That is
    // wider than the 640 wanted, so the surplus is cropped at the sides.
    const int sw = 1280, sh = 720, tw = 640, th = 384, mid = 682;
    const std::vector<uint8_t> src = cameraPictures(sw, sh, 1)[0];
    const int cw = mid / 2 + 1; // libswscale rounds the chroma width up
    std::vector<uint8_t> dst(size_t(tw) * th * 3 / 2), wide(size_t(mid) * th + size_t(2 * cw) * (th / 2));
    YuvCropScaler scaler;
    // The scaler is set to its target size once, and each timed call then passes only the source
    // size and the two pictures.
    scaler.init(tw, th);
    bool failed = false;
    const double ours = medianUs(
        100, [&](int) { return scaler.process(sw, sh, src.data(), dst.data()); }, &failed);
    // The same work in libswscale: scale to 682x384 by area, keep the middle.
    SwsContext *sws =
        sws_getContext(sw, sh, AV_PIX_FMT_YUV420P, mid, th, AV_PIX_FMT_YUV420P, SWS_AREA, nullptr, nullptr, nullptr);
    if (!sws)
        return fail("libswscale refused the area scaler");
    const double theirs = medianUs(
        100,
        [&](int) {
            const uint8_t *s[3] = {src.data(), src.data() + sw * sh, src.data() + sw * sh + sw * sh / 4};
            const int ss[3] = {sw, sw / 2, sw / 2};
            // The scaled picture needs a buffer of its own because it is wider than the target.
            // Its chroma planes follow the luma with a stride of cw bytes each.
            uint8_t *d[3] = {wide.data(), wide.data() + mid * th, wide.data() + mid * th + cw * (th / 2)};
            const int ds[3] = {mid, cw, cw};
            if (sws_scale(sws, s, ss, 0, sh, d, ds) != th)
                return false;
            // The 682 - 640 = 42 surplus columns are split evenly, so each luma row starts at
            // column 21. This copy is inside the timed call because our scaler crops within its
            // own call.
            for (int r = 0; r < th; ++r)
                std::memcpy(&dst[size_t(r) * tw], d[0] + size_t(r) * mid + 21, size_t(tw));
            // Chroma is cropped at half the luma offset, 10.5 cut to 10, and 320 samples are taken
            // per row. The target's U plane starts at 640 * 384 = 245760 and its V plane at
            // 307200.
            for (int plane = 1; plane < 3; ++plane)
                for (int r = 0; r < th / 2; ++r)
                    std::memcpy(&dst[size_t(tw) * th + size_t(plane - 1) * (tw / 2) * (th / 2) + size_t(r) * (tw / 2)],
                                d[plane] + size_t(r) * cw + 10, size_t(tw / 2));
            return true;
        },
        &failed);
    sws_freeContext(sws);
    if (failed)
        return fail("crop-and-scale failed");
    report("crop-scale 1280x720 -> 640x384", ours, "libswscale area", theirs, 0);
}

// A one-thread libavcodec decoder of the named codec.
AVCodecContext *openDecoder(AVCodecID id)
{
    const AVCodec *codec = avcodec_find_decoder(id);
    AVCodecContext *ctx = codec ? avcodec_alloc_context3(codec) : nullptr;
    if (!ctx)
        return nullptr;
    // Must be set before avcodec_open2, which decides the threading.
    ctx->thread_count = 1;
    // avcodec_free_context also sets ctx to null, so a codec that does not open is returned as
    // nullptr, like one that is not found. Otherwise the caller owns the context and has to free
    // it.
    if (avcodec_open2(ctx, codec, nullptr) < 0)
        avcodec_free_context(&ctx);
    return ctx;
}

// Decodes one packet; true when a picture came out.
bool avDecode(AVCodecContext *ctx, AVPacket *pkt, AVFrame *frame, const uint8_t *data, int size)
{
    // The packet only borrows the bytes: it holds no buffer reference, so freeing it later leaves
    // the vector's memory alone. The cast is needed because AVPacket's data pointer is not const.
    pkt->data = const_cast<uint8_t *>(data);
    pkt->size = size;
    if (avcodec_send_packet(ctx, pkt) < 0)
        return false;
    // Only one picture is asked for, and a decoder that wants more input first counts as failed.
    // That suits MJPEG, where every packet is a whole picture; the H.264 stage has its own loop.
    return avcodec_receive_frame(ctx, frame) == 0;
}

void benchMjpeg()
{
    const int w = 1280, h = 720, count = 8;
    std::vector<std::vector<uint8_t>> frames;
    videotest::JpegOptions o;
    o.width = w;
    o.height = h;
    // Chroma halved across but not down is 4:2:2. Ours therefore also has to reduce the chroma
    // rows to reach I420, while the libavcodec time ends with the decoded frame.
    o.hSampling = 2;
    o.vSampling = 1;
    o.quality = 85;
    for (int i = 0; i < count; ++i)
        frames.push_back(videotest::makeJpeg(o));
    std::vector<uint8_t> dst(size_t(w) * h * 3 / 2);
    initColorTables();
    bool failed = false;
    const double ours = medianUs(
        80,
        [&](int i) {
            // The 80 runs go round the eight frames ten times, so making the JPEGs stays out of
            // the measured time.
            const std::vector<uint8_t> &f = frames[size_t(i % count)];
            mjpegToI420(dst.data(), w, f.data(), f.size(), w, h);
            return true;
        },
        &failed);
    AVCodecContext *ctx = openDecoder(AV_CODEC_ID_MJPEG);
    AVPacket *pkt = av_packet_alloc();
    AVFrame *frame = av_frame_alloc();
    if (!ctx || !pkt || !frame) {
        fail("libavcodec has no mjpeg decoder");
    } else {
        const double theirs = medianUs(
            80,
            [&](int i) {
                const std::vector<uint8_t> &f = frames[size_t(i % count)];
                return avDecode(ctx, pkt, frame, f.data(), int(f.size()));
            },
            &failed);
        if (failed)
            fail("an MJPEG frame did not decode");
        else
            report("MJPEG 1280x720 4:2:2 -> I420", ours, "libavcodec mjpeg", theirs, 3.0);
    }
    // Reached on success and on failure alike. The libav free functions accept pointers to null,
    // so it does not matter which of the three allocations failed.
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&ctx);
}

void benchCodec()
{
    const int w = 640, h = 480, count = 90, kbps = 900, fps = 15;
    const auto pictures = cameraPictures(w, h, count);
    // The byte budget of one picture: 900 * 1000 / 8 / 15 = 7500.
    const int bytesPerFrame = kbps * 1000 / 8 / fps;

    // TROV at the camera stream's settings (three levels, CABAC).
    TrovEncoderParams params;
    // Zeroed first, so that every parameter not set below is 0 and not stack garbage.
    std::memset(&params, 0, sizeof params);
    params.entropyMode = 1;
    const int ratios[2] = {1, 2};
    TrovHandle enc =
        trovEncoderCreate(w, h, 1, 1, 4, 16, 5, 9, 0, &params, 0, 1, 1, fps * 15 / 3, 3, ratios, -1, 12, 20);
    if (!enc)
        return fail("the TROV encoder was not created");
    trovRateControlInit(bytesPerFrame, w, h);
    std::vector<uint8_t> out(1500000);
    std::vector<std::vector<uint8_t>> units;
    // Used for the first picture only. Every later value is held to 22..28 by the clamp in the
    // loop.
    int qp = 34;
    long trovBytes = 0;
    bool failed = false;
    const double ours = medianUs(
        count,
        [&](int i) {
            int intra = 0, total = 0;
            const int *sizes = nullptr;
            const uint8_t *recon = nullptr;
            if (trovEncoderEncode(enc, pictures[size_t(i)].data(), qp, i == 0, &intra, 2, 960, 0, 0, out.data(),
                                  out.size(), &sizes, &total, &recon) < 0)
                return false;
            // The size just produced sets the quantiser of the next picture, so the pictures must
            // be encoded in order. An answer of 31 becomes 28 and one of 20 becomes 22.
            qp = std::max(22, std::min(28, trovRateControlUpdate(qp, total, intra)));
            // The next encode overwrites the output buffer, so each access unit is copied out. The
            // decoding stages below index units by picture number and need one entry for each of
            // the count pictures.
            units.emplace_back(out.begin(), out.begin() + total);
            trovBytes += total;
            return true;
        },
        &failed);
    // Destroyed before the flag is tested, so a failed encode does not leak the encoder.
    trovEncoderDestroy(enc);
    if (failed)
        return fail("TROV encoding failed");

    const AVCodec *x264 = avcodec_find_encoder_by_name("libx264");
    AVCodecContext *xc = x264 ? avcodec_alloc_context3(x264) : nullptr;
    AVFrame *frame = av_frame_alloc();
    AVPacket *pkt = av_packet_alloc();
    long x264Bytes = 0;
    if (!xc || !frame || !pkt) {
        fail("libavcodec has no libx264 encoder");
    } else {
        xc->width = w;
        xc->height = h;
        xc->pix_fmt = AV_PIX_FMT_YUV420P;
        // One tick per picture, which lets the picture number serve as pts below.
        xc->time_base = AVRational{1, fps};
        xc->bit_rate = kbps * 1000;
        // 15 * 15 / 3 = 75 pictures, the same expression as is passed to the TROV encoder.
        xc->gop_size = fps * 15 / 3;
        xc->max_b_frames = 0;
        xc->thread_count = 1;
        // Private options of the encoder have to be set before it is opened, or they have no
        // effect on it.
        av_opt_set(xc->priv_data, "preset", "veryfast", 0);
        av_opt_set(xc->priv_data, "tune", "zerolatency", 0);
        // av_frame_get_buffer sizes its planes from format, width and height, so these three come
        // first.
        frame->format = AV_PIX_FMT_YUV420P;
        frame->width = w;
        frame->height = h;
        if (avcodec_open2(xc, x264, nullptr) < 0 || av_frame_get_buffer(frame, 0) < 0) {
            fail("libx264 did not open");
        } else {
            const double theirs = medianUs(
                count,
                [&](int i) {
                    // The encoder may still hold a reference to the picture sent last. This gives
                    // the frame a fresh buffer in that case, so that the copy below does not
                    // change a picture in use.
                    if (av_frame_make_writable(frame) < 0)
                        return false;
                    const uint8_t *p = pictures[size_t(i)].data();
                    // Copied row by row because linesize may be larger than the width; one copy of
                    // the whole plane would then shear the picture.
                    for (int r = 0; r < h; ++r)
                        std::memcpy(frame->data[0] + r * frame->linesize[0], p + r * w, size_t(w));
                    for (int r = 0; r < h / 2; ++r) {
                        std::memcpy(frame->data[1] + r * frame->linesize[1], p + w * h + r * (w / 2), size_t(w / 2));
                        std::memcpy(frame->data[2] + r * frame->linesize[2], p + w * h * 5 / 4 + r * (w / 2),
                                    size_t(w / 2));
                    }
                    frame->pts = i;
                    if (avcodec_send_frame(xc, frame) < 0)
                        return false;
                    // Takes out every packet that is ready, since one picture may yield none or
                    // several. Their sizes add up to the total printed beside TROV's.
                    while (avcodec_receive_packet(xc, pkt) == 0) {
                        x264Bytes += pkt->size;
                        av_packet_unref(pkt);
                    }
                    return true;
                },
                &failed);
            if (failed)
                fail("libx264 encoding failed");
            else
                report("encode 640x480 (TROV vs libx264)", ours, "libx264 veryfast", theirs, 0);
            // Speed alone says little when one encoder spends more bits, so both totals are shown.
            // At 7500 bytes a picture, 90 pictures would come to 675000.
            std::printf("%-34s TROV %ld bytes, libx264 %ld bytes for %d pictures at %d kbit/s\n", "", trovBytes,
                        x264Bytes, count, kbps);
        }
    }
    av_packet_free(&pkt);
    av_frame_free(&frame);
    avcodec_free_context(&xc);

    // Decoding the TROV stream, access unit by access unit.
    TrovHandle dec = trovDecoderCreate(0);
    if (!dec)
        return fail("the TROV decoder was not created");
    int pics = 0;
    const double oursDec = medianUs(
        count,
        [&](int i) {
            const std::vector<uint8_t> &u = units[size_t(i)];
            const uint8_t *picture = nullptr;
            int pw = 0, ph = 0, format = 0, sliceType = 0;
            int status = trovDecoderDecode(dec, u.data(), int(u.size()), &picture, &pw, &ph, &format, &sliceType);
            // After a call that reports a picture the same unit is passed once more, and the
            // status of that second call is the one judged. A unit adds at most one to the count.
            if (status > 0 && (status & TROV_DECODE_PICTURE)) {
                ++pics;
                status = trovDecoderDecode(dec, u.data(), int(u.size()), &picture, &pw, &ph, &format, &sliceType);
            }
            return status != TROV_DECODE_ERROR;
        },
        &failed);
    trovDecoderDestroy(dec);
    AVCodecContext *hc = openDecoder(AV_CODEC_ID_H264);
    AVPacket *hp = av_packet_alloc();
    AVFrame *hf = av_frame_alloc();
    int avPics = 0;
    if (failed || !hc || !hp || !hf) {
        fail("decoding the TROV stream failed, or libavcodec has no h264 decoder");
    } else {
        const double theirsDec = medianUs(
            count,
            [&](int i) {
                const std::vector<uint8_t> &u = units[size_t(i)];
                hp->data = const_cast<uint8_t *>(u.data());
                hp->size = int(u.size());
                if (avcodec_send_packet(hc, hp) < 0)
                    return false;
                // The decoder may hold pictures back, so a packet that yields none is no failure
                // here; the total is checked after the run instead.
                while (avcodec_receive_frame(hc, hf) == 0)
                    ++avPics;
                return true;
            },
            &failed);
        // Neither decoder is flushed at the end, so up to two pictures may still be inside: 88 of
        // the 90 are enough.
        if (failed || avPics < count - 2 || pics < count - 2)
            fail("a decoder lost pictures of the TROV stream");
        else
            report("decode 640x480 TROV stream", oursDec, "libavcodec h264", theirsDec, 0);
    }
    av_frame_free(&hf);
    av_packet_free(&hp);
    avcodec_free_context(&hc);
}

long cpuMs(ChildProcess &c)
{
    // The client answers on its output with a line such as "CPU 1234", which gives 1234. A reply
    // that does not match gives -1, which benchCall() treats as a failure.
    c.send("cpu");
    const auto m = QRegularExpression("^CPU (\\d+)").match(c.expect("^CPU ", 10000));
    return m.hasMatch() ? m.captured(1).toLong() : -1;
}

// aims: whether this call is the one the CPU aims are for (the client's
// default bit rate) or only told beside it.
void benchCall(int kbps, bool aims)
{
    // The process id in the path keeps two benchmarks running at the same time out of each other's
    // directory.
    BenchCall call(QDir::tempPath() + "/korvalin-bench-call-" + QString::number(QCoreApplication::applicationPid()),
                   QProcessEnvironment::systemEnvironment(), kbps);
    if (const char *failed = call.start())
        return fail(failed);
    call.readFor(500);
    if (!call.startVideo())
        return fail("the call's video did not start");
    // Lets the start of the video pass before the first readings, so that its cost is not spread
    // over the measured span.
    call.readFor(3000);
    const long a0 = cpuMs(*call.a), b0 = cpuMs(*call.b);
    const int shown0 = call.picturesShown();
    const auto t0 = Clock::now();
    call.readFor(20000);
    const long a1 = cpuMs(*call.a), b1 = cpuMs(*call.b);
    const int shown = call.picturesShown() - shown0;
    // The span is measured, not taken as 20000 ms, because asking both clients for their CPU time
    // takes a while too.
    const double spanMs = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    call.finish();

    const std::vector<double> latencies = call.cameraToTileMs();
    // 15 pictures a second over 20 s would be about 300, so fewer than 50 means the call did not
    // really run, and percentiles of so few would say little.
    if (latencies.size() < 50 || a0 < 0 || a1 < 0 || b0 < 0 || b1 < 0)
        return fail("the call showed too few pictures, or a client did not tell its CPU time");
    std::printf("call 640x480 at %d kbit/s over the relay, %.1f pictures a second: camera to tile median %.0f ms, "
                "95th percentile %.0f ms over %zu pictures\n",
                kbps, shown * 1000.0 / spanMs, percentile(latencies, 0.5), percentile(latencies, 0.95),
                latencies.size());
    // CPU milliseconds over elapsed milliseconds: 3000 ms of CPU in 20000 ms is 15 % of one core.
    // A client busy on several cores can exceed 100.
    const double aCpu = 100.0 * double(a1 - a0) / spanMs, bCpu = 100.0 * double(b1 - b0) / spanMs;
    if (aims)
        std::printf("CPU of one core: sender A %.1f %% (aim <= 15%s), receiver B %.1f %% for one participant "
                    "(aim <= 5%s)\n",
                    aCpu, aCpu <= 15 ? "" : ", MISSED", bCpu, bCpu <= 5 ? "" : ", MISSED");
    else
        std::printf("CPU of one core: sender A %.1f %%, receiver B %.1f %% for one participant\n", aCpu, bCpu);
}

} // namespace

int main(int argc, char **argv)
{
    // Has to exist before benchCall(), which asks it for the process id and runs the clients as
    // child processes.
    QCoreApplication app(argc, argv);
    std::printf("video stages, microseconds per picture, one thread each (median)\n");
    benchConversion();
    benchScaling();
    benchMjpeg();
    benchCodec();
    benchCall(320, true);
    benchCall(1000, false);
    // Any number of failures becomes 1, because a raw count could wrap to 0 where the system keeps
    // only the low byte of the exit code.
    return g_failures == 0 ? 0 : 1;
}
