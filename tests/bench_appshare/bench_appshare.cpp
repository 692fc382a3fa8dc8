// Prints what one share picture costs on this machine, for a 1280 x 720
// window on the in-memory screen:
//  - conversion of the whole window to I420: ours against libswscale
//    (BGRA to YUV420P, the same picture), as a ratio;
//  - per picture, for a typing-sized change (a 24 x 16 glyph block
//    repainted) and for a full repaint: grab + convert + encode + fragment,
//    in milliseconds, beside libx264 (ultrafast, zerolatency, one slice per
//    960 bytes is not available there: plain single-slice) encoding the
//    same pictures, as a ratio; aim: at most 40 ms per typing-sized picture;
//  - grab-to-tile latency: from the grab of a typing-sized change to the
//    decoded picture in the share tile (reassembly and decode included,
//    no network).
// Exits non-zero when a step fails.
#include "trov.h"

#include "CaptureEngine.h"
#include "Costrel.h"
#include "ParticipantTable.h"
#include "Rgb2bmp.h"
#include "ShareStream.h"
#include "VideoSink.h"
#include "colorconv.h"
#include "screengrab.h"
#include "screengrab_fake.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

// Runs three measurements in sequence over one grabber, one I420 picture and one share encoder,
// each relying on what the step before left behind. The conversion loop fills the picture that
// both encoders start from. The per-picture loop then patches that picture from the changed screen
// area and sends the encoder's output to a callback that only adds up bytes. The last loop swaps
// that callback for one that feeds the receiver, and a counting sink tells whether a picture came
// through.
constexpr int W = 1280, H = 720;
using Clock = std::chrono::steady_clock;

// Elapsed time rather than processor time, so waits and other threads' work inside the measured
// span count too.
double msSince(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// A desktop-like window: gradients and text-sized blocks.
void paintWindow(int frame)
{
    fakeScreenReset(W, H);
    // 45 bands of 16 rows cover all 720 lines. Green climbs with y, from 0 in the top band to 704
    // * 255 / 720 = 249 in the last.
    for (int y = 0; y < H; y += 16)
        fakeScreenFill(0, y, W, 16, 0xFF000000u | uint32_t(y * 255 / H) << 8 | 0xE0u);
    // The moduli keep every 24 x 16 block inside the screen, and frame moves the blocks sideways
    // by 13 pixels a step: block 1 of frame 1 lands at (110, 53). The shift by 8 leaves the hash
    // in the low 24 bits, so alpha stays opaque.
    for (int i = 0; i < 400; ++i)
        fakeScreenFill((i * 97 + frame * 13) % (W - 24), (i * 53) % (H - 16), 24, 16,
                       0xFF000000u | uint32_t(i * 2654435761u) >> 8);
}

// Ignores the pixels, as only the arrival of a picture matters here. The count is atomic, so it
// holds whichever thread delivers.
struct TileCounter : VideoSink {
    void pushYuvData(const uint8_t *, int, int, bool) override { pictures.fetch_add(1); }
    std::atomic<int> pictures{0};
};

// encode() may be called only after open() returned true. The destructor also copes with a failed
// open(), because the libav free functions accept null pointers.
struct X264 {
    AVCodecContext *ctx = nullptr;
    AVFrame *frame = nullptr;
    AVPacket *packet = nullptr;
    bool open()
    {
        const AVCodec *codec = avcodec_find_encoder_by_name("libx264");
        if (!codec)
            return false;
        ctx = avcodec_alloc_context3(codec);
        ctx->width = W;
        ctx->height = H;
        ctx->pix_fmt = AV_PIX_FMT_YUV420P;
        ctx->time_base = {1, 25};
        // Longer than the 121 pictures fed in one run (1 + 2 * 60), so no periodic key picture
        // falls into the timings.
        ctx->gop_size = 250;
        ctx->max_b_frames = 0;
        ctx->thread_count = 1;
        // Private options take effect only when set before avcodec_open2.
        av_opt_set(ctx->priv_data, "preset", "ultrafast", 0);
        av_opt_set(ctx->priv_data, "tune", "zerolatency", 0);
        av_opt_set(ctx->priv_data, "qp", "34", 0);
        if (avcodec_open2(ctx, codec, nullptr) < 0)
            return false;
        frame = av_frame_alloc();
        frame->format = AV_PIX_FMT_YUV420P;
        frame->width = W;
        frame->height = H;
        av_frame_get_buffer(frame, 32);
        packet = av_packet_alloc();
        return true;
    }
    void encode(const uint8_t *i420, int64_t pts)
    {
        // The encoder may still hold a reference to the last buffer; this gives the frame one of
        // its own before it is overwritten.
        av_frame_make_writable(frame);
        // Copied plane by plane because the frame's line sizes may be padded beyond the packed
        // source. U starts at byte 921600 and V at 1152000.
        av_image_copy_plane(frame->data[0], frame->linesize[0], i420, W, W, H);
        av_image_copy_plane(frame->data[1], frame->linesize[1], i420 + W * H, W / 2, W / 2, H / 2);
        av_image_copy_plane(frame->data[2], frame->linesize[2], i420 + W * H * 5 / 4, W / 2, W / 2, H / 2);
        frame->pts = pts;
        avcodec_send_frame(ctx, frame);
        // Takes out every packet that is ready and drops it, so the encoder's output queue never
        // fills.
        while (avcodec_receive_packet(ctx, packet) == 0)
            av_packet_unref(packet);
    }
    ~X264()
    {
        av_packet_free(&packet);
        av_frame_free(&frame);
        avcodec_free_context(&ctx);
    }
};

} // namespace

int main()
{
    setenv("KORVALIN_SCREEN", "fake", 1);
    initColorTables();
    // Above the paced rates: pieces go out without waiting for audio frames.
    totalBitRate.store(2048.0f);
    std::unique_ptr<ScreenGrabber> grabber = createScreenGrabber();
    if (!grabber) {
        std::fprintf(stderr, "bench_appshare: no screen grabber\n");
        return 1;
    }
    paintWindow(0);
    GrabbedImage grabbed;
    if (!grabber->grab(0, 0, W, H, grabbed)) {
        std::fprintf(stderr, "bench_appshare: the grab failed\n");
        return 1;
    }
    // 1382400 bytes each. The first buffer lives through all three steps and carries unchanged
    // areas from one picture to the next.
    std::vector<uint8_t> picture(size_t(W) * H * 3 / 2), peerPicture(picture.size());

    // 1. Conversion of the whole window.
    const int conversions = 200;
    Clock::time_point t = Clock::now();
    for (int i = 0; i < conversions; ++i)
        argbToI420Rect(picture.data(), W, H, 0, 0, grabbed.pixels.data(), W, H);
    const double oursConvert = msSince(t) / conversions;
    // Source and target sizes are equal, so nothing is scaled. BGRA is the byte order of a
    // 0xAARRGGBB word on a little-endian machine.
    SwsContext *sws =
        sws_getContext(W, H, AV_PIX_FMT_BGRA, W, H, AV_PIX_FMT_YUV420P, SWS_POINT, nullptr, nullptr, nullptr);
    if (!sws) {
        std::fprintf(stderr, "bench_appshare: libswscale refused the conversion\n");
        return 1;
    }
    const uint8_t *src[1] = {reinterpret_cast<const uint8_t *>(grabbed.pixels.data())};
    const int srcStride[1] = {W * 4};
    uint8_t *dst[3] = {peerPicture.data(), peerPicture.data() + W * H, peerPicture.data() + W * H * 5 / 4};
    const int dstStride[3] = {W, W / 2, W / 2};
    t = Clock::now();
    for (int i = 0; i < conversions; ++i)
        sws_scale(sws, src, srcStride, 0, H, dst, dstStride);
    const double swsConvert = msSince(t) / conversions;
    sws_freeContext(sws);
    // A ratio above 1 means our conversion is the slower one.
    std::printf("convert 1280x720 RGB32 to I420: ours %.3f ms, libswscale %.3f ms, ratio %.2f\n", oursConvert,
                swsConvert, oursConvert / swsConvert);

    // 2. Per picture: grab + convert + encode + fragment (sent nowhere).
    std::atomic<long> sentBytes{0};
    setAppShareTransport([&](const uint8_t *, size_t n, int, bool) { sentBytes.fetch_add(long(n)); });
    TrovHandle encoder = createShareEncoder(W, H);
    if (!encoder) {
        std::fprintf(stderr, "bench_appshare: no share encoder\n");
        return 1;
    }
    X264 peer;
    const bool havePeer = peer.open();
    if (!havePeer)
        std::printf("libx264 is not available through libavcodec: no encoder ratio\n");
    // Both encoders get their first picture outside the timed loop, and its bytes are cleared from
    // the count before the first case.
    sendAppShareFrame(encoder, W, H, picture.data(), SHARE_MODE_NEW_SIZE, 0, 0, 0);
    if (havePeer)
        peer.encode(picture.data(), 0);
    const int pictures = 60;
    struct Case {
        const char *name;
        int width, height;
    };
    for (const Case &c : {Case{"typing-sized change (24x16)", 24, 16}, Case{"full repaint", W, H}}) {
        double ours = 0, x264 = 0, worst = 0;
        sentBytes.store(0);
        for (int i = 1; i <= pictures; ++i) {
            // The full-size case must skip the modulo, which would divide by zero. Even positions
            // keep the rectangle on whole 2 x 2 chroma cells. For the small block, i = 32 wraps to
            // x = 1280 % 1256 = 24 and y = 768 % 704 = 64.
            const int x = c.width == W ? 0 : (i * 40) % (W - c.width) & ~1,
                      y = c.height == H ? 0 : (i * 24) % (H - c.height) & ~1;
            // The product stays below 24 bits (60 * 40503 = 2430180), so each picture gets a
            // different opaque colour.
            fakeScreenFill(x, y, c.width, c.height, 0xFF000000u | uint32_t(i * 40503u));
            // Paints over the plain fill above, so the full repaint encodes the detailed window.
            // This happens before the clock starts.
            if (c.width == W)
                paintWindow(i);
            t = Clock::now();
            if (!grabber->grab(x, y, c.width, c.height, grabbed)) {
                std::fprintf(stderr, "bench_appshare: the grab failed\n");
                return 1;
            }
            // Converts just the changed rectangle into the kept picture, while the encoder is
            // still handed the whole frame.
            argbToI420Rect(picture.data(), W, H, x, y, grabbed.pixels.data(), c.width, c.height);
            sendAppShareFrame(encoder, W, H, picture.data(), SHARE_MODE_NORMAL, 0, 0, 0);
            const double ms = msSince(t);
            ours += ms;
            worst = std::max(worst, ms);
            // The peer encodes the identical picture on its own clock, without grab or conversion,
            // so the ratio sets our whole chain against its encoding alone.
            if (havePeer) {
                t = Clock::now();
                peer.encode(picture.data(), i);
                x264 += msSince(t);
            }
        }
        ours /= pictures;
        x264 /= pictures;
        // The aim is only printed; missing it does not change the exit code.
        std::printf("%s: grab+convert+encode+fragment %.2f ms per picture (worst %.2f, %ld bytes each)%s", c.name, ours,
                    worst, sentBytes.load() / pictures, c.width == 24 ? ", aim <= 40 ms" : "");
        if (havePeer)
            std::printf("; libx264 encode alone %.2f ms, ratio %.2f", x264, ours / x264);
        std::printf("\n");
    }

    // 3. Grab-to-tile: the receiver decodes into the share tile.
    resetParticipants("me");
    const int sharer = addParticipant("alice");
    prepareShareReceiver();
    noteShareAnnouncement(sharer, true);
    TileCounter tile;
    registerAppShareVideoItem(&tile);
    // Loops each piece back into the receiver as if the participant added above had sent it.
    setAppShareTransport([&](const uint8_t *m, size_t n, int, bool) { receiveShareMessage(sharer, m, int(n)); });
    // Earlier pictures went to the byte counter, so the receiver has seen none of them and is
    // given a complete start before timing begins.
    sendAppShareFrame(encoder, W, H, picture.data(), SHARE_MODE_NEW_SIZE, 0, 0, 0);
    double latency = 0, worstLatency = 0;
    int shown = 0;
    for (int i = 1; i <= pictures; ++i) {
        const int x = (i * 40) % (W - 24) & ~1, y = (i * 24) % (H - 16) & ~1;
        fakeScreenFill(x, y, 24, 16, 0xFF000000u | uint32_t(i * 7919u));
        const int before = tile.pictures.load();
        t = Clock::now();
        grabber->grab(x, y, 24, 16, grabbed);
        argbToI420Rect(picture.data(), W, H, x, y, grabbed.pixels.data(), 24, 16);
        sendAppShareFrame(encoder, W, H, picture.data(), SHARE_MODE_NORMAL, 0, 0, 0);
        // Only a picture that reached the tile by the time the send call returned is timed; others
        // are left out of the mean and show up as a lower shown count.
        if (tile.pictures.load() > before) {
            const double ms = msSince(t);
            latency += ms;
            worstLatency = std::max(worstLatency, ms);
            ++shown;
        }
    }
    // The callback and the sink refer to locals of main, so both are detached before those go out
    // of scope.
    setAppShareTransport(nullptr);
    unregisterVideoSink(&tile);
    trovEncoderDestroy(encoder);
    // Also guards the division by shown below.
    if (shown == 0) {
        std::fprintf(stderr, "bench_appshare: no picture reached the tile\n");
        return 1;
    }
    std::printf("grab-to-tile, typing-sized change: %.2f ms mean, %.2f ms worst (%d of %d pictures shown)\n",
                latency / shown, worstLatency, shown, pictures);
    return 0;
}
